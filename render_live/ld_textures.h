// The texture cache of the live-draw renderer (1024 GPU copies of guest textures,
// keyed by their RSX description, re-read only when their guest bytes may have
// changed) and the guest write watch above it: per-page generations harvested from
// the core's write tracking, which the game layer's pose tracker also reads.
// The cache runs on the frame-clock thread; the write-watch calls take their lock.
#pragma once
#include <atomic>
#include <cstdint>

#include "gcm/rsx_machine.h"

struct GpuResource;

struct LdTextureEntry {
  uint32_t location, offset, format, width, height, pitch, remap, cubemap;
  GpuResource* texture;  // null: a key whose decode failed
  uint64_t content_hash;
  uint32_t check_frame;
  uint64_t lru_stamp;
  uint32_t ww_generation;  // 0 = never matched under the watch
  uint32_t skip_count;
};
constexpr uint32_t kLdTextureEntries = 1024;
constexpr uint32_t kLdTextureSlotBase = 129;  // CPU view slot of entry 0
extern LdTextureEntry ld_texture_cache[kLdTextureEntries];
extern uint32_t ld_texture_cache_count;

struct LdTextureStats {
  uint64_t checks, skipped_hash, ww_misses, harvest_failures;  // the 5-second line
  uint64_t full, evictions, decode_failures, refreshes, hashes;
};
extern LdTextureStats ld_texture_stats;

// The CPU view slot of the unit's texture (129 + entry), or 0 for the default texture.
uint32_t texture_cache_bind(const RsxTextureInfo* d);

// 1 when the write watch is on; the first call reads the switch and probes the core.
int ld_tex_write_watch_enabled();
// Takes the written pages of [host, host + length) into the page generations; the
// current generation, or 0 on failure.
uint32_t ld_write_watch_range(const void* host, uint64_t length);
// ld_write_watch_poll and ld_write_watch_list (live_draw.h) walk every committed
// guest region between 64 KiB and 1 GiB, at most 128 of them.
// The generation stamped on the page holding guest address ea (0 = never written).
uint32_t ld_write_watch_page_generation(uint32_t ea);
void ld_ww_stats_report();
uint64_t ld_ww_harvest_failures();

// Engine start-up: the cache empty again (held textures released); the watch stays.
void ld_texture_cache_reset();
// Test seams: harvests that fail; the watch back to "not yet read", its table freed.
extern std::atomic<bool> ld_ww_test_fail_harvest;
void ld_write_watch_test_reset();
