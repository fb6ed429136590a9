// The draw builder's comparison aids and traces: the draw CSV (one row per draw
// outcome, with surface dumps), the program-key, texture-unit and strip traces,
// and the vertex-texture trace of the program stage. Frame-clock thread only; each
// is off unless its switch is set.
#pragma once
#include <cstdint>
#include <cstdio>

struct LdProgramResult;
struct VertexFetchHeader;
struct VertexFetchPlan;
struct VertexRef;

// The current draw's fetched vertices as the vertex stage left them.
struct LdDrawVertices {
  const uint8_t* data;  // records of stride bytes (256: full records)
  uint32_t stride, fetched, positions;
  const uint32_t* remap;  // null: position i is vertex i
  uint32_t remap_count;
  const VertexRef* list;  // the de-duplicated references (hoisted modes)
  const VertexFetchPlan* plan;  // null in mode L
  const VertexFetchHeader* layout;
  bool packed;
};
LdDrawVertices ld_draw_vertices();

// One row for the draw's outcome ("execute" or a drop's name); count is the draw's
// index or vertex count.
void ld_draw_csv_row(uint32_t primitive, uint32_t count, const char* outcome);
// The open CSV while its gates let rows through (the 2D engine's lines join it); null otherwise.
FILE* ld_draw_csv_armed();
// "#blit" line of a surface blit and its result.
void ld_draw_csv_blit(uint32_t src_loc, uint32_t src_offset, uint32_t src_pitch, uint32_t dst_loc,
                      uint32_t dst_offset, uint32_t dst_pitch, uint32_t width, uint32_t height, int result);

// "#clear" line of a clear hook call, whenever the CSV is open (its gates aside).
void ld_draw_csv_clear(uint32_t surface_offset, uint32_t mask);
// "#depth-resolve" line of a depth resolve that drew.
void ld_draw_csv_depth_resolve(uint32_t src_loc, uint32_t src_offset, uint32_t dst_loc, uint32_t dst_offset,
                               uint32_t width, uint32_t height);

// The debug traces of a draw whose program stage succeeded (before its recording).
void ld_draw_traces(const LdProgramResult& programs);
// The strip traces of a recorded draw: the switch's geometry lines and the once-only
// readiness line.
void ld_draw_strip_traces(uint32_t primitive, uint32_t target_slot);
// Test seam: the program key of the readiness line.
extern uint64_t ld_test_world_ready_key;
// Whether the strip geometry trace keeps the vertex cache off.
bool ld_strip_geometry_trace_on();
// The program stage's report of a vertex program sampling units without a binding.
void ld_vtex_trace(uint32_t txl_mask, uint32_t bound_mask, uint32_t start, uint32_t instructions);

// Start-up (and tests): the CSV closed, every trace's counters back to 0.
void ld_draw_trace_reset();
