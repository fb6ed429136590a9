// The frame clock over its placeholders (headless legacy renderer, absent live-draw
// renderer and game layer): the beat schedules driven with injected counter values,
// the pacing rules, the present sites, the boot-phase probe and the address resolver.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/guest_mem.h"
#include "core/vm.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_flip.h"
#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "host/thread.h"
#include "host/time.h"
#include "tests/gcm/gcm_test_util.h"

using namespace gcm_test;

namespace {

constexpr int64_t kMs = 1000000;  // counter ticks (the counter runs in ns)
constexpr int64_t kT0 = int64_t(1000) * 1000 * kMs;

uint32_t g_draws = 0;
uint32_t draws() { return g_draws; }
uint32_t g_slow = 0;
uint32_t slow_factor() { return g_slow; }
int refuse(uint32_t, uint32_t, const char*) { return 1; }
int g_resets = 0;
void count_reset() { g_resets++; }

struct FrameClock : ::testing::Test {
  frame_loop L;
  void SetUp() override {
    setup();
    // The clock over its headless placeholder, whatever renderer the runner connected.
    gcm_legacy_renderer = {};
    for (const char* v : {"VESK_FPS", "VESK_VBLANK_HZ", "VESK_LOAD_TURBO", "VESK_BOOT_FF", "VESK_PERF_LOG",
                          "VESK_PRESENT_ON_REQUEST"})
      unsetenv(v);
    setenv("VESK_PERF_LOG", "0", 1);
    env_cache_reset();
    ASSERT_EQ(host_perf_frequency(), 1000000000);
  }
  void start() {
    env_cache_reset();
    frame_loop_start(L, false);
    L.deadline = kT0;
  }
  // Loops at now = from, from + every, ... below to; answers the beats given.
  uint32_t run(int64_t from, int64_t to, int64_t every = kMs) {
    uint32_t b0 = vblank_beats.load();
    for (int64_t now = from; now < to; now += every) frame_loop_step(L, now);
    return vblank_beats.load() - b0;
  }
  void stamps(int n, int64_t at, int64_t spacing) {
    for (int i = 0; i < n; i++) loaderStepStamps[i].store(at - i * spacing);
  }
};

TEST_F(FrameClock, the_rate_and_its_period_and_beats_per_second_in_the_loop) {
  struct {
    const char *fps, *hz;
    double rate;
    int64_t period;
    uint32_t beats;
  } cases[] = {{nullptr, nullptr, 60, 16666667, 60},
               {"60", nullptr, 120, 8333333, 120},
               {"59", nullptr, 60, 16666667, 60},
               {nullptr, "50", 50, 20000000, 50},
               {"60", "50", 50, 20000000, 50},
               {nullptr, "-3", 60, 16666667, 60}};
  int64_t t = kT0;
  for (auto& c : cases) {
    c.fps ? setenv("VESK_FPS", c.fps, 1) : unsetenv("VESK_FPS");
    c.hz ? setenv("VESK_VBLANK_HZ", c.hz, 1) : unsetenv("VESK_VBLANK_HZ");
    L = frame_loop{};
    start();
    EXPECT_EQ(vblank_rate_hz(), c.rate);
    EXPECT_EQ(L.period, c.period);
    L.deadline = t;
    EXPECT_EQ(run(t, t + 1000 * kMs), c.beats) << c.rate;
    t += 2000 * kMs;
  }
}

TEST_F(FrameClock, the_timer_beats_at_its_period_and_resumes_a_stall_with_one_beat) {
  vblank_period_ticks = vblank_period_for(60, 1000000000);
  int64_t next = kT0;
  uint32_t beats = 0;
  for (int64_t now = kT0; now < kT0 + 1000 * kMs; now += kMs) beats += vblank_timer_step(next, now);
  EXPECT_EQ(beats, 60u);
  // Stalled for a second: one beat, then the schedule goes on from there.
  int64_t late = kT0 + 2000 * kMs;
  EXPECT_TRUE(vblank_timer_step(next, late));
  EXPECT_FALSE(vblank_timer_step(next, late));
  EXPECT_FALSE(vblank_timer_step(next, late + 16 * kMs));
  EXPECT_TRUE(vblank_timer_step(next, late + 17 * kMs));
  // Less than a quarter second late: it catches up.
  next = kT0;
  int64_t now = kT0 + 200 * kMs;
  beats = 0;
  while (vblank_timer_step(next, now)) beats++;
  EXPECT_EQ(beats, 12u);
  // A resync starts again from now; the period is read each beat.
  next = now + 500 * kMs;
  vblank_resync = 1;
  vblank_period_ticks = 4 * kMs;
  EXPECT_TRUE(vblank_timer_step(next, now));
  EXPECT_EQ(next, now + 4 * kMs);
  vblank_period_ticks = 0;  // not positive: a 60th of a second
  EXPECT_TRUE(vblank_timer_step(next, now + 4 * kMs));
  EXPECT_EQ(next, now + 4 * kMs + 1000000000 / 60);
}

TEST_F(FrameClock, the_loop_catches_up_at_most_240_beats_then_restarts_from_now) {
  start();
  EXPECT_EQ(run(kT0, kT0 + 1), 1u);
  EXPECT_EQ(run(kT0 + 1000 * kMs, kT0 + 1000 * kMs + 1), 59u);  // a second behind: catches up
  int64_t far = kT0 + 20000 * kMs;
  EXPECT_EQ(run(far, far + 1), 240u);
  EXPECT_EQ(L.deadline, far);
  EXPECT_EQ(run(far + 1, far + 2), 1u);
}

TEST_F(FrameClock, game_speed_divides_the_step_and_drives_fast_forward) {
  start();
  gameSpeed = 4;
  frame_loop_step(L, kT0);
  EXPECT_EQ(L.step, L.period / 4);
  EXPECT_EQ(vblank_period_ticks.load(), L.period / 4);
  EXPECT_EQ(legacy_headless_fast_forward.load(), 1);
  EXPECT_EQ(vblank_resync.exchange(0), 1u);
  EXPECT_EQ(run(kT0 + 1, kT0 + 1001 * kMs), 240u);  // four times as fast
  gameSpeed = 1;
  frame_loop_step(L, kT0 + 1000 * kMs);
  EXPECT_EQ(L.step, L.period);
  EXPECT_EQ(legacy_headless_fast_forward.load(), 0);
  struct {
    int32_t set, step_div;
  } clamps[] = {{100, 16}, {-5, 1}, {0, 1}, {16, 16}, {2, 2}};
  for (auto& c : clamps) {
    gameSpeed = c.set;
    frame_loop_step(L, kT0 + 2000 * kMs);
    EXPECT_EQ(L.step, L.period / c.step_div) << c.set;
  }
}

TEST_F(FrameClock, the_slow_motion_factor_stretches_only_the_timer_period) {
  gcm_game.ball_dump_slow_factor = slow_factor;
  start();
  for (uint32_t f : {0u, 1u, 2u, 5u}) {
    g_slow = f;
    frame_loop_step(L, kT0);
    EXPECT_EQ(L.step, L.period);
    EXPECT_EQ(vblank_period_ticks.load(), f >= 2 ? L.period * f : L.period) << f;
  }
  gcm_game.ball_dump_slow_factor = nullptr;
}

TEST_F(FrameClock, boot_logos_set_the_divisor_whatever_the_game_speed) {
  start();
  gameSpeed = 4;
  boot_phase_probe("/dev_hdd0/game/X/USRDIR/sb/attention.par");
  EXPECT_EQ(boot_phase.load(), 1u);
  frame_loop_step(L, kT0);
  EXPECT_TRUE(L.boot_ff_on);
  EXPECT_EQ(L.step, L.period / 16);
  boot_phase_probe("/dev_hdd0/game/X/USRDIR/sb2/bg_top_menu.par");
  EXPECT_EQ(boot_phase.load(), 2u);
  frame_loop_step(L, kT0 + 3000 * kMs);
  EXPECT_FALSE(L.boot_ff_on);
  EXPECT_EQ(L.step, L.period / 4);
  // Switched off below 2.
  setenv("VESK_BOOT_FF", "1", 1);
  L = frame_loop{};
  start();
  boot_phase = 1;
  frame_loop_step(L, kT0);
  EXPECT_FALSE(L.boot_ff_on);
}

TEST_F(FrameClock, the_boot_phase_moves_forward_only_and_top_menus_reset_the_title_set) {
  gcm_game.reset_to_title_set = count_reset;
  struct {
    const char* path;
    uint32_t phase;
    int resets;
  } steps[] = {{"a/sb/top_menu.par", 0, 1},      {"a/sb/attention.par", 1, 1}, {"a/other.par", 1, 1},
               {"a/sb2/bg_top_menu.par", 2, 2}, {"a/sb/attention.par", 2, 2}, {"a/sb/top_menu.par", 2, 3}};
  for (auto& s : steps) {
    boot_phase_probe(s.path);
    EXPECT_EQ(boot_phase.load(), s.phase) << s.path;
    EXPECT_EQ(g_resets, s.resets) << s.path;
  }
  boot_phase = 0;
  boot_phase_probe("x/sb2/bg_top_menu.par");  // 0 -> 2 directly
  EXPECT_EQ(boot_phase.load(), 2u);
  gcm_game.reset_to_title_set = nullptr;
}

TEST_F(FrameClock, load_turbo_follows_the_loader_steps_and_the_draw_ceiling) {
  setenv("VESK_LOAD_TURBO", "4", 1);
  gcm_legacy_renderer.draw_count = draws;
  start();
  EXPECT_EQ(load_turbo_factor(), 4);
  int64_t now = kT0;
  stamps(8, now, 50 * kMs);  // eight steps in half a second: not enough
  frame_loop_step(L, now);
  EXPECT_FALSE(L.turbo_on);
  stamps(9, now, 50 * kMs);
  g_draws = 49;  // above the ceiling
  frame_loop_step(L, now);
  EXPECT_FALSE(L.turbo_on);
  g_draws = 48;
  frame_loop_step(L, now);
  EXPECT_TRUE(L.turbo_on);
  EXPECT_EQ(L.step, L.period / 4);
  EXPECT_EQ(legacy_headless_fast_forward.load(), 1);
  EXPECT_EQ(L.deadline, now + L.step);  // restarted from now
  // On: a single recent step keeps it while the frames stay small ...
  for (auto& s : loaderStepStamps) s = 0;
  loaderStepStamps[0] = now;
  frame_loop_step(L, now + 100 * kMs);
  EXPECT_TRUE(L.turbo_on);
  // ... a frame with more draws ends it ...
  g_draws = 49;
  frame_loop_step(L, now + 100 * kMs);
  EXPECT_FALSE(L.turbo_on);
  EXPECT_EQ(legacy_headless_fast_forward.load(), 0);
  // ... and so do 150 ms without a loader step.
  g_draws = 0;
  stamps(9, now + 200 * kMs, 10 * kMs);
  frame_loop_step(L, now + 200 * kMs);
  EXPECT_TRUE(L.turbo_on);
  frame_loop_step(L, now + 200 * kMs + 151 * kMs);
  EXPECT_FALSE(L.turbo_on);
  // A game speed above the factor wins the divisor.
  gameSpeed = 8;
  stamps(9, now + 400 * kMs, 10 * kMs);
  frame_loop_step(L, now + 400 * kMs);
  EXPECT_TRUE(L.turbo_on);
  EXPECT_EQ(L.step, L.period / 8);
  gcm_legacy_renderer.draw_count = nullptr;
}

TEST_F(FrameClock, the_turbo_factor_is_clamped) {
  struct {
    const char* v;
    int t;
  } cases[] = {{nullptr, 1}, {"1", 1}, {"2", 2}, {"16", 16}, {"40", 16}, {"0", 1}};
  for (auto& c : cases) {
    c.v ? setenv("VESK_LOAD_TURBO", c.v, 1) : unsetenv("VESK_LOAD_TURBO");
    env_cache_reset();
    EXPECT_EQ(load_turbo_factor(), c.t) << (c.v ? c.v : "unset");
  }
  loaderStepStamps[0] = 5;
  loaderStepStamps[1] = 10;
  loaderStepStamps[2] = 0;
  EXPECT_EQ(loader_steps_since(6), 1u);
  EXPECT_EQ(loader_steps_since(-100), 2u);  // empty slots never count
}

TEST_F(FrameClock, a_refused_renderer_leaves_in_line_beats_without_drain_or_present) {
  gcm_legacy_renderer.backend_init = refuse;
  start();
  EXPECT_TRUE(L.skip);
  call("cellGcmInit", {0x10000, 0x100000, 0x10000000});
  call("cellGcmSetDisplayBuffer", {0, 0x100000, 5120, 1280, 720});
  gcm_flip(0, 0);
  EXPECT_EQ(run(kT0, kT0 + 100 * kMs), 6u);
  EXPECT_EQ(L.drains, 0u);
  EXPECT_EQ(presented_frames.load(), 0u);
  EXPECT_EQ(legacy_headless_frames.load(), 0u);
  EXPECT_EQ(gcm_state.flip_done_seq, gcm_state.flip_request_seq);  // the beat still completes flips
  gcm_legacy_renderer.backend_init = nullptr;
}

TEST_F(FrameClock, a_game_that_never_flips_gets_the_gate_every_loop) {
  start();
  run(kT0, kT0 + 10 * kMs);
  EXPECT_EQ(legacy_headless_frames.load(), 10u);
  EXPECT_EQ(presented_frames.load(), 0u);
  EXPECT_EQ(frame_clock_loops.load(), 10u);
  EXPECT_GE(L.drains, 10u);
}

TEST_F(FrameClock, each_loop_publishes_its_beat_and_flip_count_for_the_diagnostics) {
  start();
  uint32_t beats = frame_clock_beats.load();
  gcm_state.flip_request_count = 7;
  run(kT0, kT0 + 4 * kMs);
  EXPECT_EQ(frame_clock_beats.load() - beats, 4u);
  EXPECT_EQ(frame_clock_flip_count.load(), 7u);
  EXPECT_EQ(step_census_frame.load(), 7u);
  EXPECT_FALSE(frame_clock_live_draw.load());  // the legacy renderer runs
  gcm_state.flip_request_count = 0;
}

TEST_F(FrameClock, flips_are_presented_at_the_beat_then_late_presents_wait_a_tenth_of_a_second) {
  start();
  call("cellGcmInit", {0x10000, 0x100000, 0x10000000});
  call("cellGcmSetDisplayBuffer", {0, 0x100000, 5120, 1280, 720});
  gcm_flip(0, 0);
  frame_loop_step(L, kT0);  // the beat takes the flip: site 1
  EXPECT_EQ(L.sites[0], 1u);
  EXPECT_EQ(presented_frames.load(), 1u);
  // A flip found by the drain (kind 1) counts no request; a direct one between beats
  // is taken by site 2.
  gcm_flip(0, 0);
  frame_loop_step(L, kT0 + kMs);
  EXPECT_EQ(L.sites[1], 1u);
  // A request that is not pending (a prepared flip) shows up only in the count:
  // within 0.1 s of the taken present it waits ...
  call("cellGcmSetPrepareFlip", {0, 0});
  frame_loop_step(L, kT0 + 50 * kMs);
  EXPECT_EQ(L.sites[2], 0u);
  // ... and is presented once that has passed.
  frame_loop_step(L, kT0 + 102 * kMs);
  EXPECT_EQ(L.sites[2], 1u);
  EXPECT_EQ(presented_frames.load(), 3u);
  frame_loop_step(L, kT0 + 103 * kMs);
  EXPECT_EQ(presented_frames.load(), 3u);
  // With the switch a new request is presented at once.
  L.present_on_request = true;
  L.last_taken_present = kT0 + 103 * kMs;
  call("cellGcmSetPrepareFlip", {0, 0});
  frame_loop_step(L, kT0 + 104 * kMs);
  EXPECT_EQ(L.sites[2], 2u);
  EXPECT_EQ(legacy_headless_frames.load(), presented_frames.load());
}

TEST_F(FrameClock, the_resolver_answers_only_mapped_ranges_inside_the_space) {
  call("cellGcmInit", {0x10000, 0x100000, 0x10000000});
  struct {
    uint32_t is_main, offset, size;
    int64_t ea;  // -1: null
  } cases[] = {
      {1, 0x100, 16, 0x10000100},                 // IO offset in the window
      {0, 0x100, 16, 0xC0000100},                 // local memory
      {0, 0x0FFFFFF0, 0x10, 0xCFFFFFF0},          // the last bytes of local memory
      {0, 0x3FFFFFF0, 0x20, -1},                  // past 2^32
      {0, 0x3FFFFFFF, 1, -1},                     // 0xFFFFFFFF itself
  };
  for (auto& c : cases) {
    void* p = guest_addr_resolver(nullptr, c.is_main, c.offset, c.size);
    if (c.ea < 0)
      EXPECT_EQ(p, nullptr) << std::hex << c.offset;
    else
      EXPECT_EQ(p, vm_base + c.ea) << std::hex << c.offset;
  }
}

// The real thread with its timer thread: it beats and loops on its own. The clock
// never ends, so it runs in a child that leaves once it has seen the beats.
TEST_F(FrameClock, the_clock_thread_beats_through_its_timer_thread) {
  EXPECT_EXIT(
      {
        host_thread* t = host_thread_start(frame_clock_thread, nullptr, 4u << 20, "frame clock");
        while (t && (vblank_beats.load() < 3 || frame_clock_loops.load() < 3)) host_thread_yield();
        const bool ok = t && vblank_timer_running.load() && legacy_headless_frames.load() > 0;
        if (!ok)
          std::fprintf(stderr, "thread %d, timer running %d, headless frames %u\n", t != nullptr,
                       int(vblank_timer_running.load()), unsigned(legacy_headless_frames.load()));
        std::fflush(nullptr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
