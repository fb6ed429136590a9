// The ATRAC3plus decoder behind cellAtrac (FFmpeg's), in four entry points.
#pragma once
#include <cstdint>

struct atrac3p_decoder;
// A decoder for 1 or 2 channels and frames of *block_align bytes; null when it cannot be made.
atrac3p_decoder* atrac3p_open(uint32_t channels, const uint32_t* block_align);
void atrac3p_close(atrac3p_decoder* d);
// Leaves the decoder's state as it is: the caller re-primes it with the frame before.
void atrac3p_reset(atrac3p_decoder* d);
// Decodes one frame into two planes of 2048 floats (plane 1 only for stereo) and sets
// *samples to 2048; negative when the decoder refuses the frame (the planes may then
// hold part of it). Planes aligned to 64 bytes are written in place, others by a copy.
int atrac3p_decode(atrac3p_decoder* d, float* plane0, float* plane1, int* samples, const uint8_t* frame,
                   uint32_t size);
