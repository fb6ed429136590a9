// The video decoder's picture output: conversion of a planar YUV 4:2:0 picture into
// the guest's four picture formats, and the black picture written when no decoder
// backend runs. Called by cellVdec; the benchmark calls the conversion directly.
#pragma once
#include <cstddef>
#include <cstdint>

// Format types of the guest's picture format record.
enum : uint32_t { kVdecArgb = 0, kVdecRgba = 1, kVdecUyvy422 = 2, kVdecYuv420Planar = 3 };

// Bytes of a planar 4:2:0 picture: Y plane, then U and V planes of ((w+1)/2) x ((h+1)/2).
inline size_t vdec_planar_bytes(uint32_t width, uint32_t height) {
  return size_t(width) * height + 2 * (size_t(width + 1) / 2) * ((height + 1) / 2);
}

// Writes the converted picture at guest address dst, rows tightly packed. Colour
// matrix 1 is BT.709, every other value BT.601; alpha fills the A byte of the RGB
// formats. Writes nothing when the destination span leaves the guest space or the
// row buffer cannot be had.
void vdec_copy_picture(uint32_t dst, const uint8_t* src, uint32_t width, uint32_t height, uint32_t format,
                       uint32_t matrix, uint8_t alpha);
// A black picture of the size in the format (nothing when its span leaves the guest space).
void vdec_write_black_picture(uint32_t dst, uint32_t width, uint32_t height, uint32_t format, uint8_t alpha);
