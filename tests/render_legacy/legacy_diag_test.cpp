// Recording diagnostics: the vertex statistics on an injected clock, the attribute
// listing with its data look, and debug names only while a frame debugger is loaded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "host/gpu.h"
#include "render_legacy/legacy_diag.h"
#include "render_legacy/recording.h"
#include "tests/render_legacy/recording_fixture.h"
#include "tests/support/expect_lines.h"
#include "tests/support/test_util.h"

namespace {

// Time in ticks of the injected clock. At a frequency of 1000 a tick is one millisecond, so tests
// move through the five-second window without sleeping.
int64_t g_now = 0;
int64_t fake_counter() { return g_now; }
int64_t fake_frequency() { return 1000; }

// Fixture that puts the diagnostics on the fake clock and clears what they remember between tests:
// counters, report time and the attribute sets already listed. The clock starts at 1, so a stored
// start time differs from the zero that stands for none stored.
class LegacyDiag : public LegacyRecordingBase {
 protected:
  void SetUp() override {
    LegacyRecordingBase::SetUp();
    legacy_diag_reset();
    legacy_diag_counter = fake_counter;
    legacy_diag_frequency = fake_frequency;
    g_now = 1;
  }
  void TearDown() override {
    for (const char* v : {"VTX_STATS", "VP_ATTRS", "VP_ATTRS_FP", "VP_ATTRS_DUMP"}) unsetenv(v);
    env_cache_reset();
    // The debug name test points this at a local variable, which is gone once the test returns.
    g_legacy.renderdoc = nullptr;
  }
  void set(const char* name, const char* value) {
    setenv(name, value, 1);
    env_cache_reset();
  }
};

TEST_F(LegacyDiag, statistics_report_after_five_seconds_lists_nonzero_counters_and_zeroes_them) {
  tw_stderr_watch err;
  legacy_vtx_stats();  // stores the time only
  tw_set_array(&st_, 0, 2, 3, 12, 0x1000);
  tw_set_array(&st_, 3, 4, 4, 4, 0x2000, 1);
  // Ten draws of 30 vertices over five seconds give prim5=2 and 60 array vertices per second. With
  // the indexed draw, 11 draws use both attributes, and 11 / 5 = 2.2 prints as 2.
  for (int i = 0; i < 10; i++) legacy_vtx_stats_count_draw(&st_, false, kPrimTriangles, 30);
  legacy_vtx_stats_count_draw(&st_, true, kPrimQuads, 8);
  // Six references, four of them distinct, give 1.2 and 0.8 per second, both printed as 1. The
  // range from 5 to 1048576 divided by 5 gives 209714. The one index at 2^20 is 0.2 per second and
  // prints as 0.
  const uint32_t idx[] = {5, 6, 7, 5, 7, 1u << 20};
  legacy_vtx_stats_count_indices(idx, 6);
  legacy_vtx_stats_count_written(600);
  g_now += 4999;
  legacy_vtx_stats();  // 4.999 s: nothing yet
  EXPECT_EQ(err.stop(), "");

  tw_stderr_watch err2;
  g_now += 1;
  legacy_vtx_stats();
  std::string out = err2.stop();
  EXPECT_EQ(tw_count_of(out, "\n"), 3u) << out;
  tw_expect_in_order(out, {
      "[vtx-stats] 5.0 s; indexed draws/s: prim8=0; array draws/s: prim5=2\n",
      "[vtx-stats]   per s: index refs 1, distinct 1, index range 209714, array verts 60, conversions 0, vertices "
      "written 120; indexed upload 0.0 ms/s\n",
      "[vtx-stats]   attributes (type x size, per s): t2x3=2 t4x4=2; draws by enabled count: 2:2; freq-divided 2, "
      "indices >= 2^20 0\n"});
  // A primitive is left out when its counter is zero, not when its rate rounds to zero: the single
  // quad draw still appears as prim8=0.
  EXPECT_EQ(out.find("prim0"), std::string::npos);
  for (uint64_t c : vtx_stats_counters.c) EXPECT_EQ(c, 0u);

  tw_stderr_watch err3;  // the next window starts at the report
  // Nine seconds have passed since the first call but only four since the report, so silence shows
  // that the report restarted the window.
  g_now += 4000;
  legacy_vtx_stats();
  EXPECT_EQ(err3.stop(), "");
}

TEST_F(LegacyDiag, draws_feed_the_statistics_only_while_the_switch_is_set) {
  tw_set_array(&st_, 0, 2, 3, 12, 0x1000);
  // The draw call reads its state through this global pointer. It is cleared at the end because
  // st_ belongs to the fixture and dies with it.
  g_legacy.state = &st_;
  legacy_draw_arrays(nullptr, kPrimTriangles, 0, 6);
  EXPECT_EQ(vtx_stats_counters.c[kVtxStatArrayPrim + kPrimTriangles], 0u);
  set("VTX_STATS", "1");
  legacy_draw_arrays(nullptr, kPrimTriangles, 0, 6);
  legacy_draw_arrays(nullptr, kPrimLines, 0, 4);
  EXPECT_EQ(vtx_stats_counters.c[kVtxStatArrayPrim + kPrimTriangles], 1u);
  EXPECT_EQ(vtx_stats_counters.c[kVtxStatArrayPrim + kPrimLines], 1u);
  // The sum is 6 + 4; the six vertices drawn before the switch was set are missing from it.
  EXPECT_EQ(vtx_stats_counters.c[kVtxStatArrayVertices], 10u);
  // Attribute counters are laid out as type * 5 + size, so type 2 with size 3 is entry 13. Both
  // counted draws used that one attribute.
  EXPECT_EQ(vtx_stats_counters.c[kVtxStatAttributes + 5 * 2 + 3], 2u);
  EXPECT_EQ(vtx_stats_counters.c[kVtxStatByEnabled + 1], 2u);
  EXPECT_NE(vtx_stats_counters.last_report, 0);
  g_legacy.state = nullptr;
}

TEST_F(LegacyDiag, each_set_of_enabled_attributes_is_listed_once_and_at_most_sixteen_sets) {
  set("VP_ATTRS", "1");
  tw_stderr_watch err;
  st_.shader_program = 0x40;
  st_.frequency_divider_mask = 0x2;
  // The expected fmt packs the fields as frequency << 16, stride << 8, size << 4 and type. Stride
  // 16, size 3 and type 2 give 0x1032; the second array, with frequency 3 and size and type 4,
  // gives 0x31044.
  tw_set_array(&st_, 0, 2, 3, 16, 0x1000);
  tw_set_array(&st_, 1, 4, 4, 16, 0x100C, 3);
  legacy_dump_vp_attributes(&st_);
  legacy_dump_vp_attributes(&st_);  // the same set again
  std::string out = err.stop();
  EXPECT_EQ(tw_count_of(out, "[VPATTR] ---"), 1u);
  tw_expect_in_order(out, {"[VPATTR] --- fp=0x40 ---\n", "[VPATTR] divider_op=0x00000002\n",
                           "[VPATTR] a0 off=0x1000 stride=16 size=3 type=2 freq=0 fmt=0x00001032\n",
                           "[VPATTR] a1 off=0x100C stride=16 size=4 type=4 freq=3 fmt=0x00031044\n"});

  tw_stderr_watch err2;
  for (uint32_t a = 0; a < 16; a++) {  // 15 more sets fit, the 16th new one does not
    // Disabling the rest leaves attribute a alone enabled, so each pass forms a set not seen
    // before. The pair listed above already holds one of the sixteen places.
    for (RsxVertexArray& v : st_.vertex_arrays) v.enabled = 0;
    tw_set_array(&st_, a, 2, 2, 8, 0x1000);
    legacy_dump_vp_attributes(&st_);
  }
  EXPECT_EQ(tw_count_of(err2.stop(), "[VPATTR] ---"), 15u);
}

TEST_F(LegacyDiag, program_filter_lists_only_draws_of_that_fragment_program) {
  set("VP_ATTRS", "1");
  set("VP_ATTRS_FP", "0x80");
  tw_set_array(&st_, 0, 2, 3, 16, 0x1000);
  tw_stderr_watch err;
  // Both programs use the same enabled set. A draw rejected by the filter must not mark that set
  // as listed, or the matching draw after it would print nothing.
  st_.shader_program = 0x40;
  legacy_dump_vp_attributes(&st_);
  st_.shader_program = 0x80;
  legacy_dump_vp_attributes(&st_);
  std::string out = err.stop();
  EXPECT_EQ(tw_count_of(out, "[VPATTR] ---"), 1u);
  EXPECT_NE(out.find("fp=0x80"), std::string::npos);
}

TEST_F(LegacyDiag, attribute_dump_reads_the_vertices_and_counts_zero_near_and_differing_ones) {
  set("VP_ATTRS", "1");
  set("VP_ATTRS_DUMP", "1:4");
  constexpr uint32_t kBase = 0x10200000;
  // The fourth float is filler up to the stride of 16 and must not show up in a three-component
  // attribute. The vertex with NAN counts as differing from entry 0, but stays out of the extent,
  // which covers the three finite ones.
  tw_put_floats(kBase, {0, 0, 0, 9});
  tw_put_floats(kBase + 16, {0.05f, 2, -1, 9});
  tw_put_floats(kBase + 32, {1, 2, 3, 9});
  tw_put_floats(kBase + 48, {NAN, 0, 0, 9});
  tw_set_array(&st_, 0, 2, 3, 16, 0x1000);
  tw_set_array(&st_, 1, 2, 3, 16, kBase);
  tw_stderr_watch err;
  legacy_dump_vp_attributes(&st_);
  std::string out = err.stop();
  tw_expect_in_order(out, {"[VPDUMP] a1 off=0x10200000  LOCAL@0x10200000=(0,0,0)",
                           "[VPDUMP] a1[1] = (0.05, 2, -1)\n", "[VPDUMP] a1[3] = (nan, 0, 0)\n",
                           "[VPDUMP] a1 over 4 verts: 1 zero, 1 near (0,0,-1)\n",
                           "[VPDUMP] a1: 3/4 entries differ from entry 0 (0,0,0)\n",
                           "[VPDUMP] a1 extent x[0..1] y[0..2] z[-1..3]  finite=3 nan/inf=1\n"});
}

TEST_F(LegacyDiag, attribute_dump_past_the_guest_space_or_with_a_bad_value_ends_no_run) {
  set("VP_ATTRS", "1");
  struct Case {
    const char* value;
    uint32_t offset, stride;
    const char* want;
  } cases[] = {
      // Entries beyond 4 GiB are left out of the counts.
      {"0:8", 0x7FFFFFF0, 0x40000000, "[VPDUMP] a0 extent x[1e+30..-1e+30] y[1e+30..-1e+30] z[1e+30..-1e+30]  finite=0"},
      // Malformed values keep attribute 0 and 8 vertices.
      {"x:y", 0x1000, 16, "[VPDUMP] a0 over 8 verts"},
      {"99:3", 0x1000, 16, "[VPDUMP] a0 over 8 verts"},
      {"0:-5", 0x1000, 16, "[VPDUMP] a0 over 8 verts"},
  };
  // In the first case no entry is counted, so the extent keeps its starting values, with the
  // minimum 1e+30 above the maximum -1e+30. In 99:3 the attribute is out of range, and the valid
  // count 3 is dropped with it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The cases enable the same attribute set, and a set is listed once, so without the reset the
    // later cases would find it already done.
    legacy_diag_reset();
    set("VP_ATTRS_DUMP", c.value);
    tw_set_array(&st_, 0, 2, 3, c.stride, c.offset);
    tw_stderr_watch err;
    legacy_dump_vp_attributes(&st_);
    EXPECT_NE(err.stop().find(c.want), std::string::npos);
  }
}

TEST_F(LegacyDiag, debug_names_need_the_frame_debugger_and_are_cut_at_159_characters) {
  GpuObject* o = new GpuObject;
  legacy_set_debug_name(o, "rt 0x%08X %ux%u", 0xC0000u, 64u, 32u);
  EXPECT_EQ(o->GetName(), "");
  // Only the pointer being non-null matters for naming, so the address of a local stands in for
  // the loaded library.
  int stand_in = 0;
  g_legacy.renderdoc = &stand_in;
  legacy_set_debug_name(o, "rt 0x%08X %ux%u", 0xC0000u, 64u, 32u);
  EXPECT_EQ(o->GetName(), "rt 0x000C0000 64x32");
  legacy_set_debug_name(nullptr, "nothing to name");
  std::string long_name(200, 'a');
  legacy_set_debug_name(o, "%s", long_name.c_str());
  EXPECT_EQ(o->GetName(), std::string(159, 'a'));
  // A three-byte character across the cut is left out whole.
  std::string cut = std::string(157, 'b') + "\xE6\x97\xA5";
  // The text is 157 + 3 = 160 bytes. Cutting at 159 would keep two bytes of the last character and
  // leave invalid UTF-8, so the name ends at 157.
  legacy_set_debug_name(o, "%s", cut.c_str());
  EXPECT_EQ(o->GetName(), std::string(157, 'b'));
  o->Release();
}

}  // namespace
