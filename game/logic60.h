// The 60 Hz logic, ball and pose state the smoothing modules share, and the
// counters their 5-second reports read and clear.
#pragma once
#include <cstdint>

extern uint32_t logicTickCount;  // 60 Hz logic ticks so far (pose_track counts them)
extern uint32_t matchTickCount;  // match updates so far (pose_stats counts them)
extern uint64_t anim60Ahead, anim60Left;

uint32_t logic_rate();
uint32_t anim60_mode();
uint32_t pose_interp_mode();
// Puts back the match object that match_tick_begin changed (end of the match update).
void match_tick_restore();

// The ball's counters for the report, and the dump's slow factor for the frame clock.
struct ball_counters {
  uint64_t ahead, left, glide_calls;
  double behind_sum, behind_max;
};
ball_counters ball_counters_take();
uint32_t ball_dump_slow_factor_now();

// A pose matrix: 16 finite floats, the affine shape, rows of length 0.5..2 nearly
// orthogonal, translation within 500.
bool is_pose_matrix(const float* m);

// The live-draw write watch, as the pose rescan reads it: the current generation
// (0 while nothing watches) and the pages written in (from, to]. Tests point them
// at a page source of their own.
extern uint32_t (*game_write_watch_poll)();
extern uint32_t (*game_write_watch_list)(uint32_t from, uint32_t to, uint32_t* pages, uint32_t capacity);
// Tests: the time source of the 5-second reports, in seconds.
extern int64_t (*game_report_seconds)();
