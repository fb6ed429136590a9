// Offscreen colour targets and depth (zeta) targets keyed by the RSX offset of their
// surface, and the replay's pass that makes every target of the frame exist before
// any command of it is recorded. Frame-clock thread only.
#pragma once
#include <cstdint>

struct GpuResource;
struct DrawRecord;

struct LegacyColorTarget {
  GpuResource* resource;  // null: the slot is free
  GpuResource* upload;    // the buffer that seeded it, null when none
  uint32_t offset, width, height;
  uint32_t format;  // DXGI format
  uint32_t state;   // resource state as far as the recorded commands go
  uint32_t used;    // asked for during the current frame
  GpuResource* copy;  // what a draw that renders into the target samples of it
};

struct LegacyZetaTarget {
  GpuResource* resource;
  uint32_t offset, width, height;
  uint32_t state;
  uint32_t cleared;
  uint32_t write_generation;
  uint32_t converted_generation;  // 0xFFFFFFFF after creation
  uint64_t last_used_frame;
};

constexpr uint32_t kLegacyColorTargets = 16;
constexpr uint32_t kLegacyZetaTargets = 6;
// Descriptors of the shader-visible heap.
constexpr uint32_t kLegacyColorTargetSrv = 5;  // + colour slot
constexpr uint32_t kLegacyZetaSrv = 21;        // + 2 x zeta slot (depth), + 1 (stencil)

// The host format of an RSX colour format (the low 5 bits of the surface format) and its
// bytes per pixel; RT_FORCE_RGBA8 makes every target RGBA8.
uint32_t legacy_color_target_format(uint32_t rsx_format, uint32_t* bytes_per_pixel);
// RSX_DISPLAY_ZETA beginning with '1': screen draws use their own depth target.
bool legacy_display_zeta();
// Converts one guest row of a colour surface of that host format into host byte order.
void legacy_convert_target_row(uint8_t* dst, const uint8_t* src, uint32_t bytes, uint32_t format);

// Makes sure colour target offset exists with this size and format (0: the back
// buffer's), marks it used this frame; records its seeding on the open list.
void legacy_create_offscreen_target(uint32_t offset, uint32_t width, uint32_t height, uint32_t rsx_format);
// Copies colour target slot, as the commands recorded so far leave it, into its copy
// (made on first use) and answers the copy, in the pixel-shader-resource state: what
// a draw samples of a target it renders into. Null when no copy can be made.
GpuResource* legacy_color_target_copy(int slot);
// The zeta slot holding a target of that offset, -1 when none.
int legacy_zeta_slot(uint32_t offset);
// Makes sure zeta target offset exists and is at least this large; stamps its frame.
void legacy_ensure_zeta_target(uint32_t offset, uint32_t width, uint32_t height);
// The replay's target pass over the frame's records (after the colour targets' used
// flags were cleared).
void legacy_prepare_targets();
void legacy_clear_target_used_flags();
// Writes the depth and stencil of every zeta target the record samples (written since
// its last conversion, and not the one bound) into the paired colour target as 8-bit
// channels. True when it put the pass state back: the caller then forgets its sampler
// tables and binds the record's targets again.
bool legacy_convert_sampled_depth(const DrawRecord& r, int bound_zeta);
