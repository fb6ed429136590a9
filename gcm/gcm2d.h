// The 2D engine: the registers of the destination-surface, inline-image, swizzled-
// surface and scaled-image objects (subchannels 2-7), the inline pixel write and the
// scaled-image blit on the CPU. The drain calls it under fifo_lock.
#pragma once
#include <cstdint>

struct Gcm2dState {
  // Destination surface (subchannels 2 and 3).
  uint32_t dst_surface_dma, dst_surface_format, dst_surface_pitch, dst_surface_offset;
  // Inline image and swizzled surface (subchannels 4 and 5).
  uint32_t inline_point;
  uint32_t swizzle_format, swizzle_offset, swizzle_armed, swizzle_subchannel;
  // Scaled image (subchannels 6 and 7).
  uint32_t blit_dma, blit_color_format, blit_clip_point, blit_clip_size, blit_out_point, blit_out_size;
  uint32_t blit_ds_dx, blit_dt_dy;  // 12.20 fixed point
  uint32_t blit_in_size, blit_in_format, blit_in_offset, blit_in_point;
};
extern Gcm2dState gcm2d;

// What the blits did, by kind (gpu, swz, row, pix, depth-skip); the 5 s report.
enum { kBlitGpu, kBlitSwizzle, kBlitRow, kBlitPixel, kBlitDepthSkip, kBlitKinds };
struct Nv3089Stats {
  uint32_t count[kBlitKinds];
  uint64_t pixels[kBlitKinds];
  uint64_t last_report_ms;  // 0 = window not started
  // Process totals, never reset (tests and diagnostics).
  uint64_t total_count[kBlitKinds];
  // Pixels and rows skipped because their guest range was out of bounds.
  uint64_t skipped_pixels, skipped_rows;
};
extern Nv3089Stats nv3089_stats_state;

// The live-draw renderer's surface offers (it sits above the front end and fills
// these at start-up). Null means not handled: the blit goes to the CPU.
struct gcm2d_live_hooks {
  int (*blit_surfaces)(bool src_main, uint32_t src_offset, uint32_t src_pitch, bool dst_main, uint32_t dst_offset,
                       uint32_t dst_pitch, uint32_t width, uint32_t height);
  int (*find_surface)(bool is_main, uint32_t offset);
  int (*resolve_depth)(bool src_main, uint32_t src_offset, uint32_t src_pitch, uint32_t ds_dx, uint32_t dt_dy,
                       bool dst_main, uint32_t dst_offset, uint32_t dst_pitch, uint32_t out_x, uint32_t out_y,
                       uint32_t width, uint32_t height);
  int (*resolve_into_surface)(bool src_main, uint32_t src_offset, uint32_t src_pitch, uint32_t ds_dx, uint32_t dt_dy,
                              bool dst_main, uint32_t dst_offset, uint32_t dst_pitch, uint32_t out_x, uint32_t out_y,
                              uint32_t width, uint32_t height);
  int (*resolve_display_buffer)(bool src_main, uint32_t src_offset, bool dst_main, uint32_t dst_offset);
};
extern gcm2d_live_hooks gcm2d_live;

// One 2D method write from the drain (subchannels 2-7, and 1 when GCM_SUBCH1_2D routes it here).
void gcm2d_subchannel_method(uint32_t subchannel, uint32_t method, uint32_t value);
// The scaled-image blit with the registers as they stand.
void nv3089_blit();
void nv3089_stats(uint32_t kind, uint64_t pixels);
// Forgets the registers and statistics (tests).
void gcm2d_reset();
