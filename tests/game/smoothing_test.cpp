// The 60 Hz logic, the ball and the pose tracking as their patch points see them:
// called in frame order on fixture objects in guest memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "game/game_services.h"
#include "game/logic60.h"
#include "game/patch_points.h"
#include "gcm/frame_clock.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kMatchObj = 0x00C00000;

void fput(uint32_t ea, float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  guest_write32(ea, b);
}
float fget(uint32_t ea) {
  uint32_t b = guest_read32(ea);
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

class Smoothing : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    for (const char* v : {"VESK_LOGIC60", "VESK_LOGIC60_MATCH30", "VESK_ANIM60", "VESK_BALL_SMOOTH", "VESK_POSE_INTERP",
                          "VESK_SIMTICK_SHOT", "LD_SURF_DUMP_GATE", "VESK_BALL_DUMP_GATE", "VESK_BALL_DUMP_SLOW"})
      unsetenv(v);
    env_cache_reset();
  }
  static void logic60(bool on) {
    if (on) {
      setenv("VESK_LOGIC60", "1", 1);
    } else {
      unsetenv("VESK_LOGIC60");
    }
    env_cache_reset();
  }
  // One logic tick as the game's frame runs it: the tick count, then the match update
  // on the ticks it is not skipped.
  static void tick(bool* ran = nullptr) {
    pose_track();
    bool run = !match_tick_skip();
    if (run) {
      match_tick_begin();
      pose_stats();
    }
    if (ran) *ran = run;
  }
};

TEST_F(Smoothing, switch_matrix_sets_the_modes_and_prints_them) {
  struct row {
    const char *l60, *m30, *a60;
    uint32_t rate, skip_odd, anim;
    const char* line;
  } rows[] = {
      {nullptr, nullptr, nullptr, 0, 0, 0, "[vesk] logic rate: 30 ticks/s"},
      {"1", nullptr, nullptr, 1, 1, 1, "half a step ahead (VESK_ANIM60=0 = as the match tick left it)"},
      {"1", "0", nullptr, 1, 0, 0, "[vesk] match simulation: every tick"},
      {"1", nullptr, "0", 1, 1, 0, "as the match tick left it (VESK_ANIM60=0)"},
  };
  for (const row& r : rows) {
    for (auto [name, v] : {std::pair{"VESK_LOGIC60", r.l60}, {"VESK_LOGIC60_MATCH30", r.m30}, {"VESK_ANIM60", r.a60}})
      if (v) {
        setenv(name, v, 1);
      } else {
        unsetenv(name);
      }
    env_cache_reset();
    tw_stderr_watch w;
    EXPECT_EQ(logic_rate(), r.rate);
    EXPECT_EQ(anim60_mode(), r.anim);
    logicTickCount = 1;
    EXPECT_EQ(match_tick_skip(), r.skip_odd);
    std::string text = w.stop();
    EXPECT_NE(text.find(r.line), std::string::npos) << text;
  }
}

TEST_F(Smoothing, match_tick_begin_transforms_the_object_and_the_end_restores_it_exactly) {
  logic60(true);
  guest_write32(0x00E93E70, kMatchObj);
  guest_write32(kMatchObj + 0xC0, 1);
  for (uint32_t off = 0x150; off < 0x184; off += 4) fput(kMatchObj + off, float(off) / 16.0f);
  std::vector<uint8_t> before(0xC4);
  guest_read_bytes(kMatchObj + 0xC0, before.data(), before.size());
  match_tick_begin();
  EXPECT_EQ(guest_read32(kMatchObj + 0xC0), 2u);
  EXPECT_FLOAT_EQ(fget(kMatchObj + 0x150), 0x150 / 8.0f);
  EXPECT_FLOAT_EQ(fget(kMatchObj + 0x160), 0x178 / 16.0f);
  EXPECT_FLOAT_EQ(fget(kMatchObj + 0x170), (0x17C / 16.0f) * (0x17C / 16.0f));
  pose_stats();
  std::vector<uint8_t> after(before.size());
  guest_read_bytes(kMatchObj + 0xC0, after.data(), after.size());
  EXPECT_EQ(after, before);
  // Off, or a state other than 1: nothing changes.
  guest_write32(kMatchObj + 0xC0, 3);
  match_tick_begin();
  EXPECT_EQ(guest_read32(kMatchObj + 0xC0), 3u);
  logic60(false);
  guest_write32(kMatchObj + 0xC0, 1);
  match_tick_begin();
  EXPECT_EQ(guest_read32(kMatchObj + 0xC0), 1u);
}

// An animation time sampled on each match tick (even), read on the tick between.
double anim_read(uint32_t key, double sample) {
  double v = sample;
  anim60_time(key, &v);
  return v;
}

TEST_F(Smoothing, animation_times_move_half_a_step_ahead_only_when_steady) {
  logic60(true);
  struct row {
    std::vector<float> samples;  // one per match tick; the odd tick reads the last
    double odd_value;            // what the odd tick reads (NaN: the last sample)
    double want;
  } rows[] = {
      {{1, 2, 3}, NAN, 3.5},           // steps of 1.0
      {{1, 4, 5}, NAN, 5},             // a step of 1 after 3
      {{5, 4, 3}, NAN, 3},             // decreasing
      {{1, 2, 3}, 3.25, 3.25},         // the game changed it on the odd tick
      {{1, 2, NAN}, NAN, NAN},         // not a number passes through
  };
  uint32_t key = 0x100;
  for (const row& r : rows) {
    key += 0x10;
    logicTickCount = 0;
    for (float s : r.samples) {
      logicTickCount += 2;
      anim_read(key, s);
    }
    logicTickCount++;
    double in = std::isnan(r.odd_value) ? double(r.samples.back()) : r.odd_value;
    double got = anim_read(key, in);
    if (std::isnan(r.want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_DOUBLE_EQ(got, r.want) << key;
    }
  }
  // Odd keys are left alone unless VESK_ANIM60_GK is "1".
  logicTickCount = 0;
  for (float s : {1.0f, 2.0f, 3.0f}) {
    logicTickCount += 2;
    anim_read(0x201, s);
  }
  logicTickCount++;
  EXPECT_DOUBLE_EQ(anim_read(0x201, 3), 3);
}

TEST_F(Smoothing, the_table_probes_neighbouring_slots_and_a_257th_key_is_left_alone) {
  logic60(true);
  // 256 keys whose slots all start at 5: each takes the next slot; the 257th finds none.
  for (uint32_t k = 0; k < 257; ++k) {
    uint32_t key = 0x50 | (k << 12);
    logicTickCount = 0;
    for (float s : {1.0f, 2.0f, 3.0f}) {
      logicTickCount += 2;
      anim_read(key, s);
    }
    logicTickCount++;
    uint64_t ahead = anim60Ahead;
    double got = anim_read(key, 3);
    if (k < 256) {
      EXPECT_DOUBLE_EQ(got, 3.5) << k;
    } else {
      EXPECT_EQ(anim60Ahead, ahead);
      EXPECT_DOUBLE_EQ(got, 3.0);
    }
  }
}

// ---- the ball ----
struct ball_ctx {
  ppu_context c{};
  void put(float x, float y, float z) {
    const float f[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
      uint32_t b;
      std::memcpy(&b, &f[i], 4);
      b = __builtin_bswap32(b);
      std::memcpy(&c.vr[29][4 * i], &b, 4);
    }
  }
  float get(int i) const {
    uint32_t b;
    std::memcpy(&b, &c.vr[29][4 * i], 4);
    b = __builtin_bswap32(b);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
};

// Draws the ball at (x, 0, 0) for n frames, then at x + hop; answers the drawn x of
// the hop frame.
float hop_after(uint32_t key, uint32_t still_frames, float hop) {
  ball_ctx b;
  b.c.gpr[31] = key;
  for (uint32_t i = 0; i <= still_frames; ++i) {
    b.put(10, 0, 0);
    ball_smooth(&b.c);
  }
  b.put(10 + hop, 0, 0);
  ball_smooth(&b.c);
  return b.get(0);
}

TEST_F(Smoothing, ball_hops_glide_by_their_length) {
  setenv("VESK_BALL_SMOOTH", "long", 1);
  env_cache_reset();
  struct row {
    float hop;
    bool glides;
  } rows[] = {{1.0f, false}, {15.0f, true}, {15.5f, false}, {2.0f, true}};
  uint32_t key = 0x1000;
  for (const row& r : rows) {
    key += 0x10;
    float x = hop_after(key, 10, r.hop);
    if (r.glides) {
      EXPECT_LT(x, 10 + r.hop) << r.hop;
    } else {
      EXPECT_FLOAT_EQ(x, 10 + r.hop) << r.hop;
    }
  }
  // In the air: never.
  ball_ctx b;
  b.c.gpr[31] = 0x2000;
  for (int i = 0; i < 5; ++i) {
    b.put(0, 1, 0);
    ball_smooth(&b.c);
  }
  b.put(3, 1, 0);
  ball_smooth(&b.c);
  EXPECT_FLOAT_EQ(b.get(0), 3);
  // Off: never changed.
  setenv("VESK_BALL_SMOOTH", "0", 1);
  env_cache_reset();
  EXPECT_FLOAT_EQ(hop_after(0x3000, 10, 2), 12);
}

TEST_F(Smoothing, long_glides_at_60_hz_need_4_still_frames_and_last_at_most_12_frames) {
  logic60(true);
  setenv("VESK_BALL_SMOOTH", "long", 1);
  env_cache_reset();
  // n = max(still frames + 1, 4), at most 12; after only 2 still frames no glide starts.
  for (auto [still, frames] : {std::pair{4u, 5}, {20u, 12}, {2u, 0}}) {
    ball_ctx b;
    b.c.gpr[31] = 0x4000 + still * 16;
    for (uint32_t i = 0; i <= still; ++i) {
      b.put(0, 0, 0);
      ball_smooth(&b.c);
    }
    // The offset falls to a tenth over n frames: the decay is 0.1^(1/n).
    b.put(2, 0, 0);
    ball_smooth(&b.c);
    float first = 2 - b.get(0);
    float decay = frames ? std::pow(0.1f, 1.0f / float(frames)) : 0.0f;
    EXPECT_NEAR(first, 2 * decay, 1e-4) << still;
  }
}

TEST_F(Smoothing, ball_dump_windows_publish_the_slow_factor_and_a_negative_one_reads_0) {
  fs::path gate = fs::temp_directory_path() / ("tw_ballgate_" + std::to_string(getpid()));
  for (auto [slow, want] : {std::pair{"3", 3u}, {"-1", 0u}}) {
    setenv("VESK_BALL_DUMP_GATE", gate.c_str(), 1);
    setenv("VESK_BALL_DUMP_SLOW", slow, 1);
    env_cache_reset();
    ball_ctx b;
    b.c.gpr[31] = 0x5000;
    b.put(0, 3, 0);  // above the 2.5 dump height
    ball_smooth(&b.c);
    EXPECT_TRUE(fs::exists(gate));
    EXPECT_EQ(gcm_game.ball_dump_slow_factor ? gcm_game.ball_dump_slow_factor() : ball_dump_slow_factor_now(),
              want);
    for (int i = 0; i < 120; ++i) ball_smooth(&b.c);
    EXPECT_FALSE(fs::exists(gate));
    EXPECT_EQ(ball_dump_slow_factor_now(), 0u);
  }
}

// ---- poses ----
std::vector<float> rotation(float angle, float tx) {
  float c = std::cos(angle), s = std::sin(angle);
  return {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, tx, 2, 3, 1};
}

TEST_F(Smoothing, is_pose_matrix_refuses_each_broken_rule) {
  std::vector<float> good = rotation(0.3f, 10);
  EXPECT_TRUE(is_pose_matrix(good.data()));
  struct row {
    int index;
    float value;
  } rows[] = {{0, NAN}, {3, 0.5f}, {15, 0.9f}, {0, 3.0f}, {1, 0.5f}, {12, 501.0f}, {14, -600.0f}};
  for (const row& r : rows) {
    std::vector<float> m = good;
    m[size_t(r.index)] = r.value;
    EXPECT_FALSE(is_pose_matrix(m.data())) << r.index << " = " << r.value;
  }
  std::vector<float> skew = good;  // rows 0 and 1 far from orthogonal
  skew[4] = skew[0], skew[5] = skew[1];
  EXPECT_FALSE(is_pose_matrix(skew.data()));
}

// Page sources of the pose rescan.
uint32_t g_generation = 0;
std::vector<uint32_t> g_pages;
uint32_t fake_poll() { return g_generation; }
uint32_t fake_list(uint32_t, uint32_t, uint32_t* out, uint32_t cap) {
  uint32_t n = std::min<uint32_t>(uint32_t(g_pages.size()), cap);
  std::copy(g_pages.begin(), g_pages.begin() + n, out);
  return n;
}

void put_matrix(uint32_t ea, const std::vector<float>& m) {
  for (int i = 0; i < 16; ++i) fput(ea + 4 * i, m[size_t(i)]);
}

TEST_F(Smoothing, poses_move_ahead_jump_go_back_and_turn_foreign) {
  logic60(true);
  setenv("VESK_POSE_INTERP", "1", 1);
  env_cache_reset();
  game_write_watch_poll = fake_poll;
  game_write_watch_list = fake_list;
  constexpr uint32_t kPage = 0x00D00000, kA = kPage + 0x100, kB = kPage + 0x200, kC = kPage + 0x300;
  guest_fill(kPage, 0, 0x1000);
  put_matrix(kA, rotation(0, 10));
  put_matrix(kB, rotation(0, 10));
  put_matrix(kC, rotation(0, 10));
  g_pages = {kPage, 0x0FD00000};
  guest_fill(0x0FD00000, 0, 0x1000);
  put_matrix(0x0FD00000, rotation(0, 1));  // never scanned
  g_generation = 1;
  logicTickCount = 0;
  matchTickCount = 0;
  // Ticks until the rescan request is taken (16 match ticks without records).
  for (int i = 0; i < 40; ++i) tick();
  ASSERT_EQ(logicTickCount & 1, 0u);
  // A: translation +1 per match tick; B: +2.5 (a jump); C: rewritten by the game.
  float ta = 10, tb = 10;
  for (int m = 0; m < 4; ++m) {
    ta += 1, tb += 2.5f;
    put_matrix(kA, rotation(0, ta));
    put_matrix(kB, rotation(0, tb));
    put_matrix(kC, rotation(0, 10 + m));
    tick();  // odd: extrapolate
    if (m == 2) put_matrix(kC, rotation(0, 40));  // the game writes C on the odd tick
    if (m >= 1) {
      EXPECT_FLOAT_EQ(fget(kA + 48), ta + 0.5f);  // moved ahead
      EXPECT_FLOAT_EQ(fget(kB + 48), tb);           // jumped: left alone
    }
    tick();  // even: put back
    EXPECT_FLOAT_EQ(fget(kA + 48), ta);
    if (m == 2) {
      EXPECT_FLOAT_EQ(fget(kC + 48), 40);  // foreign: the game's value stays
    }
  }
  EXPECT_FLOAT_EQ(fget(kC + 48), 13);  // and is never moved again
  EXPECT_FLOAT_EQ(fget(0x0FD00000 + 48), 1);
}

TEST_F(Smoothing, simtick_shots_write_the_gate_at_0_2_and_4) {
  fs::path gate = fs::temp_directory_path() / ("tw_simtick_" + std::to_string(getpid()));
  setenv("LD_SURF_DUMP_GATE", gate.c_str(), 1);
  setenv("VESK_SIMTICK_SHOT", "100,200", 1);
  env_cache_reset();
  matchTickCount = 99;
  std::vector<std::string> seen;
  for (int i = 0; i < 110; ++i) {
    pose_stats();
    std::ifstream f(gate);
    std::string s;
    if (f && std::getline(f, s)) seen.push_back(s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"100", "102", "104", "200", "202", "204"}));
  EXPECT_FALSE(fs::exists(gate));
}
}  // namespace
