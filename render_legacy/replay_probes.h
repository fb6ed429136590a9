// The replay's debug probes: the fixed pass's lines, the memory probes (MEMPEEK,
// VRAMSCAN), the frame budget, the [PERF] line with its accumulators, the draw
// tracker, the read-back of one offscreen target into "rt_save.bmp" (RTT_SAVERT)
// and the info-queue dump. Apart from the draw tracker and the frame-budget reset,
// nothing here runs unless its switch is set. Frame-clock thread only.
#pragma once
#include <cstdint>

// [PERF] accumulators (seconds) and counters of the replay and the recording, while
// legacy_perf_timing(); the texture path keeps its own in legacy_texture_cache.
struct LegacyPerf {
  double render_frame, prepass, wall, vtx;
  uint64_t vtx_vertices;
  int64_t last_end;  // counter value at the previous frame's end, 0 none
  uint32_t frames;
};
extern LegacyPerf legacy_perf;
// Seconds since an earlier value of the diagnostics' counter.
double legacy_perf_seconds_since(int64_t start);

// The recording's frame budget: vertices and draws asked for, draws cut short.
struct LegacyFrameBudget {
  uint64_t requested_vertices, requested_draws, truncated;
};
extern LegacyFrameBudget legacy_frame_budget;

// The draw tracker: the recording adds the positions of the tracked draws; the
// replay averages them into the position the shader path reads.
struct LegacyDrawTracker {
  double sum_x, sum_y;
  uint32_t count;
  float pos[2];
  uint8_t recorded;
  uint32_t frame;  // RSX_DBG_TRACK's frame number
};
extern LegacyDrawTracker legacy_draw_tracker;

// The calls of the replay's steps are in render_legacy/legacy_replay_diag.h.
// Tests: forgets every probe's state.
void legacy_probes_reset();
