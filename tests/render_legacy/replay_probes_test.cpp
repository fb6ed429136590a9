// The replay's probes: [PERF] windows on an injected clock, MEMPEEK and VRAMSCAN
// (also near the top of the guest space), the frame budget, the draw tracker, the
// fixed pass's lines, the RTT_SAVERT read-back and the info-queue dump.
#include "render_legacy/replay_probes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/vm.h"
#include "render_legacy/legacy_diag.h"
#include "render_legacy/legacy_replay_diag.h"
#include "render_legacy/recording.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/texture_cache.h"
#include "tests/render_legacy/recording_fixture.h"
#include "tests/support/expect_lines.h"
#include "tests/support/frame_check.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;
LegacyState& S = g_legacy;

// With the frequency fixed at 1000, one step of this counter is one millisecond. Time stands still
// unless a test moves it.
int64_t g_now = 0;
int64_t fake_counter() { return g_now; }
int64_t fake_frequency() { return 1000; }

// Both fixtures unset these in TearDown, so a test can leave its switches set when it returns. A
// newly used switch has to be added here.
const char* const kSwitches[] = {"PERF",          "MEMPEEK",      "VRAMSCAN",   "VRAMSCAN_BASE", "FRAME_BUDGET",
                                 "RSX_DBG_TRACK", "D3D12_IQ",     "RTT_SAVERT", "RTT_SAVERT_SKIP",
                                 "RTT_SAVEA"};

// Setting the variable alone is not enough, because the code under test reads switches through a
// cache that may already hold the old answer.
void set(const char* name, const char* value) {
  setenv(name, value, 1);
  env_cache_reset();
}

class ReplayProbes : public LegacyRecordingBase {
 protected:
  void SetUp() override {
    LegacyRecordingBase::SetUp();
    // The probes keep counts across replays, such as the six MEMPEEK lines or the first VRAMSCAN
    // pass, and a test that inherited them would start in the middle.
    legacy_probes_reset();
    // The hooks take the place of the real clock, which makes the frame rates and percentages
    // below exact numbers rather than measurements.
    legacy_diag_counter = fake_counter;
    legacy_diag_frequency = fake_frequency;
    g_now = 1000;
  }
  void TearDown() override {
    for (const char* s : kSwitches) unsetenv(s);
    env_cache_reset();
  }
};

TEST_F(ReplayProbes, perf_prints_on_every_twentieth_timed_frame_and_starts_the_next_window_at_zero) {
  set("PERF", "1");
  auto frame = [] {
    g_now += 10;  // 10 ms a frame, 4 of them in the replay
    legacy_texture_cache.tex_seconds += 0.001, legacy_texture_cache.tex_calls += 2;
    legacy_diag_frame_end(0.004, 0.001);
  };
  tw_stderr_watch early;
  // Nineteen frames stay one short of the window, so no line may appear yet.
  for (int f = 1; f < 20; f++) frame();
  EXPECT_EQ(early.stop(), "");
  tw_stderr_watch err;
  // Starts at frame 20 and ends on frame 40, so it closes two windows and leaves no partial one
  // behind.
  for (int f = 20; f <= 40; f++) frame();
  std::string out = err.stop();
  // First window: 19 gaps of 10 ms make 0.19 s, so 20 frames give 105.26 fps. The replay's 20 * 4
  // ms = 0.08 s is 42% of it, and the other 0.11 s is counted as guest time. Second window: 20
  // gaps make 0.20 s, hence 100 fps and 40%. Two texture calls a frame give 40 in either.
  EXPECT_EQ(tw_count_of(out, "[PERF]"), 2u) << out;
  // The first window has 19 measured gaps (the first frame has no earlier end).
  tw_expect_in_order(out, {"[PERF] 105.26 fps | tex 0.02s (11%, 40 calls) | vtx 0.00s (0%, 0k verts) | render_frame "
                           "0.08s (42%) | prepass 0.02s (11%) [srv 0.00s 0% | pso 0.00s 0% 0 calls 0 MISS 0KB hashed] "
                           "| guest 0.11s (58%)\n",
                           "[PERF] 100.00 fps | tex 0.02s (10%, 40 calls) | vtx 0.00s (0%, 0k verts) | render_frame "
                           "0.08s (40%) | prepass 0.02s (10%)"});
  // The texture cache's own counters belong to the window too. Were they not zeroed with it, the
  // second line would show 0.04 s and 80 calls.
  EXPECT_EQ(legacy_texture_cache.tex_seconds, 0.0);
  EXPECT_EQ(legacy_perf.frames, 0u);
}

TEST_F(ReplayProbes, perf_off_accumulates_nothing_and_prints_nothing) {
  tw_stderr_watch err;
  // Twenty-five frames go past the twentieth, where a line would be due if PERF were set.
  for (int f = 0; f < 25; f++) legacy_diag_frame_end(0.5, 0.1);
  EXPECT_EQ(err.stop(), "");
  EXPECT_EQ(legacy_perf.frames, 0u);
}

TEST_F(ReplayProbes, mempeek_counts_the_words_it_can_read_for_six_replays) {
  constexpr uint32_t kAt = 0x10280000;
  // Three words are nonzero, 1.0, infinity and -2.0. Infinity counts as nonzero but is kept out of
  // the range, which therefore reads [-2..1].
  tw_put_u32s(kAt, {0, tw_fbits(1.0f), 0x7F800000u, tw_fbits(-2.0f), 0, 0, 0, 0});
  struct Case {
    // A hex address, then optionally a colon and a word count. A missing count and a negative one
    // both become 8. An address that does not parse, or that is 0, turns the probe off.
    const char* value;
    const char* want;  // null: no line
  } cases[] = {
      {"10280000:4", "[MEMPEEK] 0x10280000 n=4 nonzero=3 range[-2..1]\n"},
      {"10280000", "[MEMPEEK] 0x10280000 n=8 nonzero=3 range[-2..1]\n"},
      {"10280000:-3", "[MEMPEEK] 0x10280000 n=8 nonzero=3"},
      // Near 4 GiB: the words past the space and the uncommitted ones are left out.
      {"FFFFFFF0:64", "[MEMPEEK] 0xFFFFFFF0 n=64 nonzero=0 range[1e+30..-1e+30]\n"},
      {"zz:4", nullptr},
      {"0:4", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Starts the count of six again; otherwise the first row would use up the lines of the rows
    // after it.
    legacy_probes_reset();
    set("MEMPEEK", c.value);
    tw_stderr_watch err;
    // Eight replays against a limit of six, so the check below also proves that the lines stop.
    for (int r = 0; r < 8; r++) legacy_diag_frame_end(0, 0);
    std::string out = err.stop();
    if (!c.want) {
      EXPECT_EQ(out.find("[MEMPEEK]"), std::string::npos);
      continue;
    }
    EXPECT_EQ(tw_count_of(out, "[MEMPEEK]"), 6u);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
  // The row at 0xFFFFFFF0 asked for 64 words where four fit below 4 GiB. With none of them
  // readable the range kept its starting values, 1e+30 and -1e+30, and looking did not make the
  // page readable.
  EXPECT_FALSE(vm_peek_ok(0xFFFFFFF0u, 4));  // nothing was committed
}

TEST_F(ReplayProbes, vramscan_reports_changed_blocks_from_the_second_scan_on) {
  set("VRAMSCAN", "1");
  set("VRAMSCAN_BASE", "0x10400000");
  // These bytes are in place before the first scan, so they belong to the remembered state and do
  // not count as changes.
  for (uint32_t b : {0u, 0x20000u, 0x50000u}) guest_write8(0x10400000 + b + 5, 1);
  tw_stderr_watch err;
  legacy_diag_frame_end(0, 0);  // the first scan only remembers
  legacy_diag_frame_end(0, 0);  // nothing changed: no line
  // Offset 61 * 3 = 183 within its block is one of the bytes the scan samples. The write at offset
  // 1 of the other block falls between samples, so +0x20000 is the one block reported although two
  // were written.
  guest_write8(0x10400000 + 0x20000 + 61 * 3, 7);
  guest_write8(0x10400000 + 0x50000 + 1, 7);  // not a sampled byte
  legacy_diag_frame_end(0, 0);
  std::string out = err.stop();
  EXPECT_EQ(tw_count_of(out, "[VRAMSCAN]"), 1u) << out;
  EXPECT_NE(out.find("[VRAMSCAN] base=0x10400000 1/512 blocks changed: +0x20000\n"), std::string::npos) << out;
}

TEST_F(ReplayProbes, vramscan_near_the_top_of_the_space_ends_no_run_and_commits_nothing) {
  set("VRAMSCAN", "1");
  // Two bases lie so high that the scanned range would run past 4 GiB, and the third is not a
  // number.
  for (const char* base : {"0xFF000000", "0xFFFF0000", "not-a-number"}) {
    SCOPED_TRACE(base);
    legacy_probes_reset();
    set("VRAMSCAN_BASE", base);
    tw_stderr_watch err;
    legacy_diag_frame_end(0, 0);
    // The first scan merely remembers, so a second replay is needed before a line could appear at
    // all.
    legacy_diag_frame_end(0, 0);
    EXPECT_EQ(err.stop().find("[VRAMSCAN]"), std::string::npos);
  }
  // The first address lies inside the range scanned from 0xFF000000, the second is the other base
  // itself. Both must still be unreadable after the scans.
  EXPECT_FALSE(vm_peek_ok(0xFF800000u, 4));
  EXPECT_FALSE(vm_peek_ok(0xFFFF0000u, 4));
}

TEST_F(ReplayProbes, frame_budget_reports_recorded_frames_and_resets_every_frame) {
  // The recording calls work on the guest state this points to. It belongs to the fixture, so the
  // pointer is cleared again at the end of the test, before st_ goes away.
  g_legacy.state = &st_;
  legacy_draw_arrays(nullptr, kPrimTriangles, 0, 30);  // no backend: counted, not drawn
  legacy_draw_indexed(nullptr, kPrimTriangles, 0, 12);
  EXPECT_EQ(legacy_frame_budget.requested_draws, 2u);
  tw_stderr_watch quiet;
  legacy_diag_frame_end(0, 0);  // without the switch: reset only
  EXPECT_EQ(quiet.stop().find("[BUDGET]"), std::string::npos);
  EXPECT_EQ(legacy_frame_budget.requested_draws, 0u);
  set("FRAME_BUDGET", "1");
  legacy_draw_arrays(nullptr, kPrimTriangles, 0, 30);
  tw_stderr_watch err;
  legacy_diag_frame_end(0, 0);
  legacy_diag_frame_end(0, 0);  // a frame without draws prints nothing
  std::string out = err.stop();
  EXPECT_EQ(tw_count_of(out, "[BUDGET]"), 1u);
  // The 30 vertices and one draw are those recorded since the reset. Had the two earlier draws
  // survived it, the line would read 72 verts and 3 draws.
  EXPECT_NE(out.find("[BUDGET] frame: requested 30 verts / 1 draws, buffer holds 393216 verts, 0 draws truncated\n"),
            std::string::npos);
  g_legacy.state = nullptr;
}

TEST_F(ReplayProbes, draw_tracker_averages_the_tracked_draws_of_each_frame) {
  set("RSX_DBG_TRACK", "1");
  LegacyDrawTracker& t = legacy_draw_tracker;
  // Stands in for two tracked draws: the frame end divides the sums by the count, 1.0 / 2 = 0.5
  // and -0.5 / 2 = -0.25, and then sets the count back to 0.
  t.sum_x = 1.0, t.sum_y = -0.5, t.count = 2;
  tw_stderr_watch err;
  legacy_diag_frame_end(0, 0);
  EXPECT_EQ(t.recorded, 1);
  EXPECT_FLOAT_EQ(t.pos[0], 0.5f);
  EXPECT_FLOAT_EQ(t.pos[1], -0.25f);
  EXPECT_EQ(t.count, 0u);
  // None of these frames has a tracked draw. The position must keep its last value rather than
  // become 0 / 0, and of the nineteen just frame 20 prints a line.
  for (int f = 2; f <= 20; f++) legacy_diag_frame_end(0, 0);
  std::string out = err.stop();
  EXPECT_FLOAT_EQ(t.pos[0], 0.5f);  // the last frame that had any
  tw_expect_in_order(out, {"[RSX_DBG_TRACK] frame 1: 2 duck draws, ndc=(0.500,-0.250)\n",
                           "[RSX_DBG_TRACK] frame 20: NO duck draws\n"});
  EXPECT_EQ(tw_count_of(out, "[RSX_DBG_TRACK]"), 2u);
}

TEST_F(ReplayProbes, fixed_pass_lines_cover_the_first_three_replays) {
  set("D3D12_IQ", "1");
  // Sixteen floats printed four to a row, so the 0.5 at index 12 opens the fourth row.
  const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 0, 0, 1};
  // Three vertices of nine floats, 36 bytes each and 108 in all. The position is in floats 0 to 2
  // and the colour in 3 to 6, which is why verts[6] shows up as the last colour value.
  float verts[27] = {};
  verts[0] = 1, verts[1] = 2, verts[2] = 3, verts[3] = 1, verts[6] = 0.5f;
  DrawRecord r[2]{};
  // A byte offset of 72 is two whole vertices of 36 bytes, printed as startv=2.
  r[1].cnt = 6, r[1].vbofs = 72, r[1].topo = 4;
  tw_stderr_watch err;
  for (int i = 0; i < 4; i++)
    legacy_diag_fixed_pass_lines(m, true, r, 2, reinterpret_cast<const uint8_t*>(verts), 108);
  std::string out = err.stop();
  EXPECT_EQ(tw_count_of(out, "have_mvp"), 3u);
  tw_expect_in_order(out, {"[D3D12-DBG] have_mvp=1 draw_count=2 vb_offset=108\n",
                           "[D3D12-DBG] mvp rows: [1.00 0.00 0.00 0.00][0.00 1.00 0.00 0.00][0.00 0.00 1.00 "
                           "0.00][0.50 0.00 0.00 1.00]\n",
                           "[D3D12-DBG]  hostvert[0] pos=(1.000,2.000,3.000) col=(1.00,0.00,0.00,0.50)\n",
                           "[D3D12-DBG]  draw[1] is_vp=0 is_clear=0 topo=4 cnt=6 vbofs=72 startv=2 rt=0\n"});
}

// Works on a real command list. The read-back takes three steps in this order: queue the copy on
// an open list, submit the list, then write the file from the copied bytes.
class ReplayProbesGpu : public LegacyRecordingGpu {
 protected:
  void SetUp() override {
    LegacyRecordingGpu::SetUp();
    legacy_probes_reset();
  }
  void TearDown() override {
    for (const char* s : kSwitches) unsetenv(s);
    env_cache_reset();
  }
  void open() {
    // The allocator is reset before the list, because resetting the list starts recording into the
    // allocator's memory.
    ASSERT_FALSE(gpu_failed(S.allocators[0]->Reset()));
    ASSERT_FALSE(gpu_failed(S.list->Reset(S.allocators[0], nullptr)));
  }
  void submit() {
    S.list->Close();
    S.queue->ExecuteCommandLists(1, &S.list);
  }
};

TEST_F(ReplayProbesGpu, savert_without_a_target_prints_slot_minus_one_in_each_due_replay) {
  set("RTT_SAVERT", "150000");
  S.frame_counter = 60;
  tw_stderr_watch err;
  // Descriptor 1 is watched separately because the probe splits its output: the rt= lines go to
  // stderr and the due: line to stdout.
  tw_stderr_watch out(1);
  legacy_diag_rtt_savert_copy(S.list);  // frame 60: not yet due
  S.frame_counter = 61;
  legacy_diag_rtt_savert_copy(S.list);
  S.frame_counter = 62;
  legacy_diag_rtt_savert_copy(S.list);
  legacy_diag_rtt_savert_write(false);  // nothing pending
  std::string o = out.stop(), e = err.stop();
  EXPECT_EQ(tw_count_of(e, "[RTT_SAVERT] rt=-1 res="), 2u) << e;
  // The value is read as hex without a prefix. Frames 61 and 62 both print the rt=-1 line, while
  // the due: text for frame 61 must appear once.
  EXPECT_EQ(tw_count_of(o, "[RTT_SAVERT] due: want=0x150000 found_rt=-1 frame=61\n"), 1u) << o;
  EXPECT_FALSE(fs::exists("rt_save.bmp"));
}

TEST_F(ReplayProbesGpu, savert_reads_its_target_back_once_into_rt_save_bmp) {
  const uint32_t off = 0x00160000;
  // Fills 8 x 4 texels of four bytes, 128 bytes in all, with one colour. The target made from this
  // address should therefore read back as a single flat colour.
  for (uint32_t i = 0; i < 4 * 8 * 4; i += 4) tw_put_u32s(off + i, {0xFF204060u});  // ARGB in guest order
  set("RTT_SAVERT", "160000");
  S.frame_counter = 100;
  // The second round repeats the copy, submit and write with the target still there, to show that
  // a finished read-back is not started again.
  for (int round = 0; round < 2; round++) {
    open();
    if (round == 0) legacy_create_offscreen_target(off, 8, 4, 8);
    tw_stderr_watch err;
    tw_stderr_watch out(1);
    legacy_diag_rtt_savert_copy(S.list);
    submit();
    legacy_diag_rtt_savert_write(false);
    std::string o = out.stop(), e = err.stop();
    if (round == 0) {
      // A row holds 8 * 4 = 32 bytes, but D3D12 wants the rows of a buffer copy aligned to 256.
      // Hence pitch=256, and 256 * 4 rows = 1024 bytes.
      tw_expect_in_order(e, {"[RTT_SAVERT] rt=0 res=", "[RTT_SAVERT] rt=0 w=8 h=4 bpp=4 pitch=256 dxgi=28 bytes=1024\n",
                             "[RTT_SAVERT] copy queued: rt=0 8x4 pitch=256\n",
                             "[RTT_SAVERT] writing rt_save.bmp 8x4\n"});
      EXPECT_NE(o.find("[D3D12] wrote rt_save.bmp (8x4 dxgi=28)\n"), std::string::npos) << o;
    } else {
      EXPECT_EQ(e.find("[RTT_SAVERT]"), std::string::npos);  // one read-back per run
    }
  }
  // The alpha byte 0xFF of 0xFF204060 is dropped, and red, green and blue must come out in this
  // order; a swapped channel order would give 0x60 first.
  tw_expect_frame_colour("rt_save.bmp", 8, 4, {0x20, 0x40, 0x60});
  fs::remove("rt_save.bmp");
}

TEST_F(ReplayProbesGpu, info_queue_prints_provoked_refusals_and_stops_at_eighty) {
  // Empties the queue, so messages left by the fixture's setup do not use up part of the eighty.
  S.device->TakeInfoMessages();
  tw_stderr_watch quiet;
  for (int i = 0; i < 50; i++) S.list->Close();  // the list is closed: each one is refused
  legacy_diag_info_queue();  // without the switch: nothing taken or printed
  EXPECT_EQ(quiet.stop().find("[D3D12-IQ]"), std::string::npos);
  set("D3D12_IQ", "1");
  for (int i = 0; i < 50; i++) S.list->Close();
  tw_stderr_watch err;
  legacy_diag_info_queue();
  for (int i = 0; i < 10; i++) S.list->Close();
  legacy_diag_info_queue();
  std::string out = err.stop();
  EXPECT_EQ(tw_count_of(out, "[D3D12-IQ]"), 80u);
  EXPECT_NE(out.find("[D3D12-IQ][sev=1 id=0] Close on a closed command list\n"), std::string::npos) << out;
  // 110 refusals were provoked and 80 printed. The ones past the limit are still taken off the
  // queue, so it does not keep growing once printing has stopped.
  EXPECT_TRUE(S.device->TakeInfoMessages().empty());
}

}  // namespace
