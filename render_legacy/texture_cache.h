// The replay's guest-texture cache (192 host textures re-checked once per frame) and
// the texture prepass that gives every unit of every record its view. Frame-clock
// thread only.
#pragma once
#include <cstdint>

#include "render_legacy/legacy_backend.h"

struct GpuResource;

constexpr uint32_t kLegacyTextureEntries = 192;
constexpr uint64_t kLegacyTexUploadBytes = 0x4000000;  // two halves, one per frame slot
constexpr uint32_t kLegacyRecordSrvBase = 40;           // + 16 x record + unit

struct LegacyTextureEntry {
  GpuResource* texture;
  GpuResource* upload;  // own buffer, when the shared one could not take an upload
  uint32_t data_address;
  uint32_t width, height, format, hash, cube;
  uint32_t ea;
  uint32_t validated;
  uint32_t last_used;
};

struct LegacyTextureCache {
  LegacyTextureEntry entries[kLegacyTextureEntries];
  GpuResource* shared_upload;
  uint8_t* shared_ptr;
  uint64_t fill[2];  // per frame slot
  uint32_t frame_count;
  uint32_t uploads, checks;  // counters for tests and reports
  GpuResource* frame_copy;   // the back buffer's copy that screen-sized units sample
  uint32_t screentex_lines;
  uint32_t budget_used;      // guest-texture units of this frame (TEX_BUDGET)
  uint32_t marked_ea;        // the texture recognised by its content, 0 for none
  // [PERF] buckets, in seconds, while PERF is on; the report resets them.
  double tex_seconds, srv_seconds, pso_seconds;
  uint32_t tex_calls;
  // The units of each record whose view is of a texture, as a cube or as 2D (a null
  // view has no type).
  uint16_t cube_views[kLegacyRecords], flat_views[kLegacyRecords];
};
extern LegacyTextureCache legacy_texture_cache;

// Forgets the validated marks: the frame's first lookups re-check their entries.
void legacy_texture_cache_new_frame();
// The entry serving unit u of a record (uploading or re-checking it), or null.
LegacyTextureEntry* legacy_texture_lookup(const LegacyTexBinding& b, uint32_t cube);
// Resolves unit u of record r into its descriptor, setting tex_rt and tex_zeta.
void legacy_resolve_unit(DrawRecord& r, uint32_t position, uint32_t u);
// Copies back buffer `back_index` into the frame copy (made on first use).
void legacy_screen_as_texture(uint32_t back_index);
// Writes a 2D view of texture r (null: a null view) into unit u of record `position`.
void legacy_unit_view(uint32_t position, uint32_t u, GpuResource* r, uint32_t format);
// Makes every view of record `position` of the type its draw's shader samples: a unit
// of cube_units samples a cube, any other a 2D texture. A view of the other type is
// replaced by a null view of the sampled type.
void legacy_match_unit_views(uint32_t position, uint32_t cube_units);
// The prepass over the frame's records.
void legacy_texture_prepass();
