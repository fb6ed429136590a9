// The surface table: every guest colour buffer the game renders to, as a GPU texture
// of its own (never written back to guest memory); the current colour target; the
// GPU copies behind the 2D engine's blits and resolves; the scaled blit and box
// downsample pipelines; and the PPM read-back of a surface.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/gpu.h"

enum SurfaceWriteKind : uint32_t { kWriteCreated = 1, kWriteDrawn = 2, kWriteCleared = 3, kWriteCopied = 4 };

struct LdSurface {
  uint32_t location, offset;
  GpuResource* color;
  uint32_t width, height, format;
  GpuResource* shadow;
  uint32_t pitch;
  uint32_t windows[2];
  uint32_t write_count, create_serial, write_serial, write_kind;
  uint32_t created_at, drawn_at, cleared_at, copied_at, presented_at;
};
constexpr uint32_t kLdSurfaces = 64;
constexpr uint32_t kLdSurfaceMaxSide = 8192;
extern LdSurface ld_surfaces[kLdSurfaces];
extern uint32_t ld_surface_count;
extern uint32_t ld_write_serial, ld_create_serial;

void ld_surfaces_reset();
int surface_table_find_or_create(uint32_t location, uint32_t offset, uint32_t width, uint32_t height, uint32_t format);
int ld_current_color_target();
// The same for the surface registers si read (rsx_machine_get_surface).
struct RsxSurfaceInfo;
int ld_current_color_target(const RsxSurfaceInfo& si);
void ld_record_write(LdSurface& s, uint32_t kind);
void ld_target_trace(const char* event, uint32_t slot, uint32_t mask);

// The first surface holding the rectangle at (location, offset, pitch), -1 for none.
int ld_surface_holding(uint32_t location, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height);
int ld_blit_surfaces_impl(uint32_t src_loc, uint32_t src_offset, uint32_t src_pitch, uint32_t dst_loc,
                          uint32_t dst_offset, uint32_t dst_pitch, uint32_t width, uint32_t height);
int ld_resolve_into_surface_impl(uint32_t src_loc, uint32_t src_offset, uint32_t src_pitch, uint32_t ds, uint32_t dt,
                                 uint32_t dst_loc, uint32_t dst_offset, uint32_t dst_pitch, uint32_t x, uint32_t y,
                                 uint32_t width, uint32_t height);
void ld_resolve_display_buffer_impl(uint32_t src_loc, uint32_t src_offset, uint32_t dst_loc, uint32_t dst_offset);
int ld_scaled_blit(uint32_t src, float sx, float sy, float sw, float sh, uint32_t dst, uint32_t x, uint32_t y,
                   uint32_t w, uint32_t h);
int ld_downsample_pipeline(uint32_t src, uint32_t sx, uint32_t sy, uint32_t k, uint32_t dst, uint32_t x, uint32_t y,
                           uint32_t w, uint32_t h);
GpuPipelineState* ld_scaled_blit_pso(uint32_t format);
// What the scaled blit's relatives (the depth resolve) build on: its root signature
// (made by the first ld_scaled_blit_pso), the HLSL of its constant buffer, texture,
// sampler and covering-triangle vertex shader, a stage compile, its pipeline set-up,
// a one-view table and the covering draw.
GpuRootSignature* ld_blit_root_signature();
extern const char kLdBlitCommonHlsl[];
bool ld_compile_stage(const char* text, size_t n, const char* name, const char* entry, const char* profile,
                      uint32_t flags, GpuBlob** code, std::string* why);
GpuResult ld_make_blit_pipe(GpuRootSignature* root, GpuBlob* vs, GpuBlob* ps, uint32_t format, bool depth_clip,
                            GpuPipelineState** out);
uint64_t ld_single_view_table(uint32_t slot);
void ld_draw_cover(GpuCpuHandle rtv, GpuPipelineState* pso, GpuRootSignature* root, const void* consts, uint32_t n,
                   uint64_t table, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
// Draws a surface over a whole render-target view of width x height (the present of
// a surface of another size or format).
bool ld_scaled_blit_to_rtv(uint32_t src, GpuCpuHandle rtv, uint32_t format, uint32_t width, uint32_t height);

// The capture stream: while set, ld_write_ppm writes into it instead of a file.
extern FILE* ld_capture_stream;
int64_t ld_write_ppm(const char* path, const LdSurface* s);
void ld_ppm_pixel(const uint8_t* texel, bool half_float, uint8_t out[3]);
