// The replay's record filters as one table over one record list, and RTT_DUMP's
// listing of the records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "render_legacy/draw_record.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/legacy_replay_diag.h"
#include "render_legacy/replay_filters.h"
#include "tests/support/expect_lines.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {

// A switch one of these tests sets has to be listed here: clear() unsets what the table names, so
// a name left out would stay set and change the result of the next test or table row.
const char* const kSwitches[] = {"RTT_DUMP",      "RTT_PASS",         "RTT_VIEWRT",      "DRAW_LIMIT",
                                 "DRAW_SKIP_TEX", "DRAW_KEEP_TEX",    "DRAW_KEEP_BLEND", "DRAW_KEEP_NOCLEAR",
                                 "DRAW_LAST_TEX", "RSX_DBG_VTX"};

// Each record's fp is its position + 1, so a result reads as the list of fps.
//   1 clear   2 draw A -> rt   3 draw B   4 fixed   5 clear   6 draw A blend   7 draw C
std::vector<DrawRecord> frame() {
  std::vector<DrawRecord> v(7);
  auto make = [&](int i, bool clear, bool vp, uint32_t tex, uint32_t rt, uint32_t blend) {
    DrawRecord& r = v[i];
    r.fp = uint32_t(i + 1), r.is_clear = clear, r.is_vp = vp, r.tex[0].offset = tex, r.rt = rt;
    // The first colour slot follows rt, so record 1 with rt 0x100000 gets mrt[0] 0x101000, and a
    // record without a target gets 0. The listing test below expects exactly that pair in its
    // text.
    r.mrt[0] = rt ? rt + 0x1000 : 0, r.blend_enable = blend;
  };
  make(0, true, true, 0, 0x100000, 0);
  make(1, false, true, 0xA000, 0x100000, 0);
  make(2, false, true, 0xB000, 0, 0);
  make(3, false, false, 0, 0, 0);
  make(4, true, true, 0, 0, 0);
  make(5, false, true, 0xA000, 0, 1);
  make(6, false, true, 0xC000, 0, 0);
  return v;
}

// Clears on both sides of a test, so switches from the calling shell do not reach the first one
// and nothing set here outlives the last.
class ReplayFilters : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  void clear() {
    // The variables go first: dropping the cached lookups before unsetting them would let a lookup
    // in between remember the old value.
    for (const char* s : kSwitches) unsetenv(s);
    env_cache_reset();
    legacy_filters_reset();
  }
};

TEST_F(ReplayFilters, each_filter_drops_keeps_or_reorders_the_frame_records) {
  // One row is the switches to set and the fps expected afterwards, in order. RTT_PASS values
  // follow the vp draws that are not clears, counted from 0 (fps 2, 3, 6, 7): "0" ends the list at
  // 2, and "1" ends it at 3. With RTT_VIEWRT, row "1" gains fp 6, the next vp draw without a
  // target, past the fixed record 4 and the clear 5. DRAW_KEEP_TEX moves the clears to the front,
  // hence {1, 5, 2, 6}.
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<uint32_t> want;
  } cases[] = {
      {{}, {1, 2, 3, 4, 5, 6, 7}},
      {{{"DRAW_LIMIT", "1"}}, {1}},
      {{{"DRAW_LIMIT", "0"}}, {1, 2, 3, 4, 5, 6, 7}},
      {{{"DRAW_SKIP_TEX", "A000"}}, {1, 3, 4, 5, 7}},
      {{{"DRAW_SKIP_TEX", "0"}}, {1, 2, 3, 4, 5, 6, 7}},
      {{{"DRAW_KEEP_TEX", "0xA000"}}, {1, 5, 2, 6}},
      {{{"DRAW_KEEP_TEX", "A000"}, {"DRAW_KEEP_BLEND", "1"}}, {1, 5, 6}},
      {{{"DRAW_KEEP_TEX", "A000"}, {"DRAW_KEEP_NOCLEAR", "1"}}, {2, 6}},
      {{{"DRAW_KEEP_TEX", "FF0000"}}, {1, 5}},
      {{{"DRAW_KEEP_TEX", "FF0000"}, {"DRAW_KEEP_NOCLEAR", "1"}}, {}},
      {{{"DRAW_KEEP_TEX", "zz"}}, {1, 2, 3, 4, 5, 6, 7}},
      {{{"DRAW_LAST_TEX", "A000"}}, {1, 3, 4, 5, 7, 2, 6}},
      {{{"DRAW_LAST_TEX", "dup"}, {"RSX_DBG_VTX", "A000"}}, {1, 3, 4, 5, 7, 2, 6}},
      {{{"RTT_PASS", "0"}}, {1, 2}},
      {{{"RTT_PASS", "0"}, {"RTT_VIEWRT", "1"}}, {1, 2, 3}},
      {{{"RTT_PASS", "3"}, {"RTT_VIEWRT", "1"}}, {1, 2, 3, 4, 5, 6, 7}},
      {{{"RTT_PASS", "1"}, {"RTT_VIEWRT", "1"}}, {1, 2, 3, 6}},
      {{{"RTT_PASS", "9"}}, {1, 2, 3, 4, 5, 6, 7}},
      {{{"RTT_PASS", "0"}, {"DRAW_LIMIT", "1"}}, {1}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& [k, v] : c.env) label += std::string(k) + "=" + v + " ";
    SCOPED_TRACE(label);
    // SetUp runs once for the whole table, so each row has to drop the switches of the row before
    // it.
    clear();
    for (auto& [k, v] : c.env) setenv(k, v, 1);
    // clear() reset the cache before this row's switches were set; a second reset makes the filter
    // see them.
    env_cache_reset();
    std::vector<DrawRecord> v = frame();
    uint32_t n = uint32_t(v.size());
    // The filter works in place: it reorders the array and lowers n, so just the first n entries
    // mean anything afterwards.
    legacy_diag_filter_records(v.data(), &n);
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < n; i++) got.push_back(v[i].fp);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ReplayFilters, a_render_pass_draw_goes_to_the_screen_unless_its_target_is_viewed) {
  setenv("RTT_PASS", "0", 1);
  env_cache_reset();
  std::vector<DrawRecord> v = frame();
  uint32_t n = 7;
  legacy_diag_filter_records(v.data(), &n);
  ASSERT_EQ(n, 2u);
  // Record 2 went in with rt 0x100000 and mrt[0] 0x101000. Both come back as 0, which is how a
  // draw is sent to the screen when RTT_VIEWRT is not set.
  EXPECT_EQ(v[1].rt, 0u);
  EXPECT_EQ(v[1].mrt[0], 0u);
  setenv("RTT_PASS", "1", 1);
  setenv("RTT_VIEWRT", "1", 1);
  env_cache_reset();
  // The frame is built again because the first call has already zeroed the target of a record in
  // the old one.
  v = frame();
  n = 7;
  legacy_diag_filter_records(v.data(), &n);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(v[2].rt, 0u);    // the chosen draw keeps its (screen) target
  EXPECT_EQ(v[3].fp, 6u);    // the next screen draw copied right behind it
}

TEST_F(ReplayFilters, filters_consider_2048_records_and_never_answer_more) {
  std::vector<DrawRecord> v(kLegacyRecords);
  // Here fp is the position itself, not position + 1. Odd positions carry texture 0xA000 and even
  // ones none, so DRAW_LAST_TEX has to move every second record.
  for (uint32_t i = 0; i < kLegacyRecords; i++) v[i].fp = i, v[i].is_vp = 1, v[i].tex[0].offset = i % 2 ? 0xA000 : 0;
  setenv("DRAW_LAST_TEX", "A000", 1);
  env_cache_reset();
  uint32_t n = kLegacyRecords;
  legacy_diag_filter_records(v.data(), &n);
  EXPECT_EQ(n, kLegacyRecords);
  // The 1024 even records close up in front, ending with 2046 at index 1023. The odd ones follow
  // in their old order, from 1 at index 1024 to 2047 at the end, so the move is stable and fills
  // the array exactly.
  EXPECT_EQ(v[1023].fp, 2046u);
  EXPECT_EQ(v[1024].fp, 1u);
  EXPECT_EQ(v[2047].fp, 2047u);
}

TEST_F(ReplayFilters, record_listing_covers_the_first_frames_with_records_and_changes_nothing) {
  setenv("RTT_DUMP", "2", 1);
  env_cache_reset();
  tw_stderr_watch err;
  for (int f = 0; f < 4; f++) {
    std::vector<DrawRecord> v = frame();
    // Gives op01 values no other record has, so a listing that mixed up the count, mask or
    // viewport columns would not match.
    v[1].cnt = 6, v[1].cmask = 0xF, v[1].viewport[2] = 64, v[1].viewport[3] = 32;
    // Round 0 is empty and must not use up one of the two listings. Rounds 1 and 2 are printed as
    // frames 1 and 2, and round 3 is past the limit.
    uint32_t n = f == 0 ? 0 : 7;  // a replay without records is not counted
    legacy_diag_filter_records(v.data(), &n);
    EXPECT_EQ(n, f == 0 ? 0u : 7u);
  }
  std::string out = err.stop();
  EXPECT_EQ(tw_count_of(out, "[RTT] frame"), 2u);
  // The lines picked cover the three kinds of record: CLR for a clear, draw for a vp draw and leg
  // for one that is neither. The op03 entry stops after its rt, so the rest of that line is not
  // checked.
  tw_expect_in_order(out, {"[RTT] frame 1: 7 ops\n",
                           "[RTT]  op00 CLR  rt=0x100000 mrt=0x101000/0x0/0x0 t0=0x0 fp=0x1 n=0 cmask=0 vp=0,0 0x0 blend=0\n",
                           "[RTT]  op01 draw rt=0x100000 mrt=0x101000/0x0/0x0 t0=0xA000 fp=0x2 n=6 cmask=F vp=0,0 64x32 "
                           "blend=0\n",
                           "[RTT]  op03 leg  rt=0x0", "[RTT] frame 2: 7 ops\n"});
}

}  // namespace
