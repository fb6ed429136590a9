// cellVdec's decoder-backend seam: open asks the backend for a decoder; the null
// backend (the default) never yields one, and every AU then gives a placeholder
// picture. A backend hands decoded planar YUV 4:2:0 pictures to the sink.
#pragma once
#include <cstdint>
#include <memory>

struct vdec_decoded_picture {
  std::unique_ptr<uint8_t[]> pixels;  // Y plane, then U and V planes of ((w+1)/2) x ((h+1)/2)
  uint16_t width, height;
  uint32_t au_number;       // the number of the AU the picture came from
  uint32_t coding_type;     // 1-3
  uint32_t key_flag;
  uint32_t frame_duration;  // 90 kHz ticks
};
// Takes the picture (and its pixels); ctx is the handle's record.
void vdec_picture_sink(void* ctx, vdec_decoded_picture&& pic);
using vdec_sink_fn = void (*)(void* ctx, vdec_decoded_picture&& pic);

// The five operations, called under the library's lock.
struct VdecBackend {
  void* (*create)(uint32_t codec_type);  // null: no decoder
  void (*destroy)(void* decoder);
  int (*decode)(void* decoder, const uint8_t* au, uint32_t size, vdec_sink_fn sink, void* ctx);
  void (*drain)(void* decoder, vdec_sink_fn sink, void* ctx);  // hands over every picture still held
  void (*reset)(void* decoder);
};
extern const VdecBackend vdec_null_backend;
// Installs a backend for later opens; null brings back the null backend.
void vdec_set_backend(const VdecBackend* backend);
