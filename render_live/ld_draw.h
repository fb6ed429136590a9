// Draw building: one RSX begin/end pair into one draw on the engine's command list
// (vertex fetch, index list, uploads, programs and pipeline, constants, targets,
// recording), or a named drop. Frame-clock thread only.
#pragma once
#include <cstdint>

struct LdDrawStats {
  uint64_t groups_seen, empty, fetch, degen, prim, pso, ring, surface, exec, implicit_z, divider, missing_txl;
};
extern LdDrawStats ld_draw_stats;
// The outcome of the latest draw that got one ("execute" or the drop's name; null
// for drops without a row).
extern const char* ld_last_outcome;
// Vertex-constant ring wraps: in the run, and in this frame (the present resets it).
extern uint64_t ld_vconst_wraps;
extern uint32_t ld_vconst_wraps_frame;

int ld_state_cache_enabled();

// The draw's vertex stage results, for the index stage.
uint32_t ld_index_count(uint32_t primitive);
void ld_write_indices(uint32_t primitive, uint32_t* destination);
uint32_t* ld_index_scratch(uint32_t count);

// Test seam: the vertex stage's index-position stream for ld_index_count and
// ld_write_indices (positions, restart cuts, and an optional remap).
void ld_test_set_positions(uint32_t count, const uint32_t* cuts, uint32_t cut_count, const uint32_t* remap);

// The vertex stage of one draw: a vertex-cache hit, or the fetch, with the
// triangle-list counts.
struct LdVertexCacheEntry;
struct VertexFetchHeader;
struct LdVpMemo;
struct LdVertexStage {
  const VertexFetchHeader* layout;
  bool packed;
  uint32_t primitive, indexed, index_count, vertex_count, stride;
  const uint8_t* vertices;
  const LdVertexCacheEntry* hit;
  LdVertexCacheEntry* store;  // to be filled after the fetch
  bool verify;
  const LdVpMemo* vp;  // the vertex-program memo entry the stage found, or null
};
// Null, or the counter of ld_draw_stats the draw drops under.
uint64_t* ld_vertex_stage(uint32_t primitive, LdVertexStage* out);
// The stage's vertices and triangle-list indices into the destinations; a draw the
// cache asked for is stored.
void ld_vertex_upload(const LdVertexStage& stage, uint8_t* vertices, uint32_t* indices);

// Start-up: counters, caches and memos back to empty.
void ld_draw_reset();
