// The vertex cache: for compact-mode draws, the converted vertices and generated
// indices of a draw kept under a key of everything that decides them, given back
// while the guest write watch says their source memory was not written. A draw is
// stored at its second sighting and served from its third. Frame-clock thread only.
#pragma once
#include <cstdint>

#include "gcm/vertex_fetch.h"

struct LdVcSpan {
  uint64_t host;
  uint32_t length;
};
static_assert(sizeof(LdVcSpan) == 16, "16-byte spans");

struct LdVertexCacheEntry {
  uint64_t key;
  LdVertexCacheEntry* bucket_next;
  LdVertexCacheEntry *prev, *next;  // on the seen list or the stored list
  uint32_t last_use, store_frame;
  uint32_t write_stamp, map_generation;
  uint32_t index_list, index_count, vertex_count, vertex_bytes;
  uint32_t span_count, stored;
  LdVcSpan* spans;
  uint8_t* vertices;
  uint32_t* indices;
  uint64_t accounted;
};
static_assert(sizeof(LdVertexCacheEntry) == 104, "104-byte entries");

struct LdVcStats {
  uint64_t hits, hit_vertices, miss_new, miss_admit, miss_dirty, miss_map, miss_verify, uncacheable;
  uint64_t stored, evicted, verified, vc_miss;
  int64_t lookup_ticks;
};
extern LdVcStats ld_vc_stats;

// The outcome of a lookup: the entry to draw from, or the entry to fill after the
// fetch (verify: it holds data that the fetch is to be compared with).
struct LdVcLookup {
  LdVertexCacheEntry* hit;
  LdVertexCacheEntry* store;
  bool verify;
};

// What a fetched draw produced, for a store.
struct LdVcDraw {
  uint32_t index_list, index_count, vertex_count, vertex_bytes;
  const uint8_t* vertices;
  const uint32_t* indices;
  const VertexFetchPlan* plan;  // filled for this draw
  const VertexRef* refs;        // the de-duplicated vertex list
  uint32_t ref_count;
};

// Reads the switches at the first call (the first compact draw without inline array).
bool ld_vcache_enabled();
// The draw's key from the register file and the packed draw state of layout.
uint64_t ld_vcache_key(const VertexFetchPlan* plan, uint32_t primitive);
LdVcLookup ld_vcache_lookup(uint64_t key);
void ld_vcache_store(LdVertexCacheEntry* e, bool verify, const LdVcDraw& d);
void ld_vcache_entry_free(LdVertexCacheEntry* e);
// The entry of the latest lookup (tests), null when it made none.
LdVertexCacheEntry* ld_vcache_last_entry();
// Entries held, and the bytes of those holding data.
uint32_t ld_vcache_entries();
uint64_t ld_vcache_stored_bytes();
// The reuse statistics (LD_VTX_REUSE_STATS = "1"): every fetched compact draw,
// cached or not, classed by whether its sources and its output were seen before;
// a "[vreuse]" line every 5 seconds.
bool ld_vreuse_enabled();
void ld_vreuse_note(const LdVcDraw& d, bool inline_array, const uint32_t* remap, uint32_t remap_count,
                    int64_t fetch_ticks);

// Start-up and tests: every entry freed and the switches read again.
void ld_vcache_reset();
