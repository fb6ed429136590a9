// Texture and sampler binding of one draw: what each of the 16 fragment texture
// units and the 4 vertex texture units reads (a render surface, a shadow copy of the
// draw's own target, a window of a larger surface, the depth snapshot of a tracked
// zeta buffer, or the texture cache), the cached samplers and shader-visible
// sampler tables, and the surfaces the draw samples.
// Frame-clock thread only.
#pragma once
#include <cstdint>

struct GpuResource;

struct LdTextureBinding {
  uint32_t views[16], samplers[16], vertex_views[4];
  uint32_t unit_mask, vertex_mask;
  uint32_t sampled[16], sampled_count;  // surface slots, no repeats
};

struct LdBindCounters {
  uint64_t depth_srv, reject_z;
  uint64_t vtex_enabled, vtex_binds, vtex_uploads, vtex_refresh, vtex_unsupported, vtex_surf;
  uint64_t binds_white, binds_real, binds_surf;
  uint64_t window_copies;
};
extern LdBindCounters ld_bind_counters;

constexpr uint32_t kLdShadowSlotBase = 1345, kLdWindowSlotBase = 1409, kLdVtexSlotBase = 1153;
constexpr uint32_t kLdSamplerKeys = 128, kLdSamplerTables = 128, kLdVtexEntries = 64;

// The draw's depth target as the texture stage needs it: whether the draw writes
// depth, and its tracked zeta slot + 1 (0: the window depth).
struct LdDrawDepth {
  bool writes;
  uint32_t zslot;
};
// targets: the draw's colour-target slots (target A first); vertex_mask from
// ld_vertex_texture_mask.
void ld_bind_textures(const int* targets, uint32_t target_count, uint32_t vertex_mask, LdDrawDepth depth,
                      LdTextureBinding* out);
uint32_t ld_vertex_texture_mask();
uint64_t ld_sampler_table(const uint32_t slots[16]);
int ld_sampler_table_full(const uint32_t slots[16]);
uint32_t ld_surface_shadow_copy(uint32_t slot);
void ld_float_texture_srv(uint32_t index, GpuResource* texture);
// The sampler slot of the unit's sampler key (0: the default sampler).
uint32_t ld_sampler_slot(uint32_t filter, uint32_t address, uint32_t control0);
uint32_t ld_sampler_cache_count();
uint32_t ld_vtex_cache_count();

// Start-up: every cache of this stage empty (held textures released).
void ld_bind_reset();
