// Depth per zeta buffer on the CPU driver: sizes and rebuilds of the depth buffers
// and snapshots, the table's limits, the 2D engine's zeta test, depth resolves with
// their packed bytes and width rule, the snapshot cycle, and one pipeline drawn
// into both depth formats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/env.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm2d.h"
#include "gcm/gcm_state.h"
#include "render_live/ld_bind.h"
#include "render_live/ld_depth.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_pso.h"
#include "render_live/ld_surfaces.h"
#include "render_live/ld_textures.h"
#include "render_live/ld_window.h"
#include "render_live/live_draw.h"
#include "tests/render_live/draw_fixture.h"
#include "tests/render_live/surface_pixel.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/stderr_watch.h"

namespace fs = std::filesystem;

namespace {

using tw_draw::feed;
using tw_draw::Memory;

// Drives the live-draw engine on a null window with hand-fed register writes and checks the
// zeta-buffer table, the resolved pixels and the log text. Each test calls start() first; most
// then either call track() to enter a buffer in the table directly, or build a scene with
// depth_scene() and draw into it. Draws, resolves, snapshot copies and texture binds all act on
// the same global engine state, so the order of steps inside a test matters. These offsets lie
// inside the fixture's 1 MiB guest memory, clear of its vertex, program and index areas: a 64 x 64
// buffer at 4 bytes a pixel takes 0x4000 bytes, so kZeta's ends at 0x84000.
constexpr uint32_t kZeta = 0x80000, kResolved = 0xC0000, kTexcoords = 0x48000;

// Shared set-up and drawing helpers. SetUp only prepares the environment, so a test can add
// variables of its own before start() brings the engine up. mem_ has to outlive the engine's use
// of it, because start() installs its address as the resolver context.
class LiveDepth : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tw_offscreen_video_env("depth");
    setenv("RSX_LIVE_DRAW", "1", 1);
    setenv("RSX_D3D_DEBUG", "1", 1);
    setenv("RSX_SHADER_CACHE_DIR", (dir_ / "cache").c_str(), 1);
  }
  // The engine in a 1280 x 720 window; its start-up lines.
  std::string start() {
    // Drops cached environment values so that the variables set by SetUp and by the test are the
    // ones start-up reads.
    env_cache_reset();
    tw_stderr_watch err;
    int rc = null_backend_init(1280, 720, nullptr);
    if (rc == 0) rc = live_draw_init(gcm_live_draw.window_handle(), 1280, 720, guest_addr_resolver, 0);
    std::string out = err.stop();
    EXPECT_EQ(rc, 0) << out;
    // Comes after live_draw_init, which was given the ordinary guest resolver: from here on the
    // engine's guest reads land in mem_ instead.
    mem_.install();
    return out;
  }
  // Disarms the failure hook first, then flushes outstanding work, so that the debug-error check
  // also covers what the flush submits. The flush is skipped when the engine never came up. The
  // variables are cleared because the environment is shared by the whole process and would carry
  // over into the next test.
  void TearDown() override {
    gpu_test_hooks().fail_texture_at = 0;
    if (ld_engine_up.load()) live_draw_flush(kFlushRetire);
    EXPECT_EQ(ld.debug_errors, 0u);
    unsetenv("RSX_SHADER_CACHE_DIR");
    unsetenv("RSX_NO_ZETA_TRACK");
    unsetenv("LD_ZETA_TEX_LOG");
    tw_offscreen_video_cleanup(dir_);
  }
  // Looks up or creates the zeta buffer in location 0 and returns its table index plus one; 0
  // means no tracked buffer, so the window depth is used. The captured text replaces what out
  // held, so one string can serve several calls.
  uint32_t track(uint32_t offset, uint32_t w, uint32_t h, std::string* out = nullptr) {
    tw_stderr_watch err;
    uint32_t z = ld_zeta_track(0, offset, w, h);
    std::string text = err.stop();
    if (out) *out = text;
    return z;
  }
  std::vector<int> pixel(uint32_t offset, uint32_t x, uint32_t y) { return tw_draw::surface_pixel(dir_, offset, x, y); }
  // A 64 x 64 target with its zeta buffer at kZeta, depth cleared to 1.0, and the
  // pass-through programs with depth test (always) and write on.
  void depth_scene() {
    tw_draw::surface(64, 64);
    feed(0x214, kZeta);
    feed(0x1D8C, 0);
    // Clears colour and depth together. It acts on the buffers bound at that moment, so the
    // surface and the zeta offset have to be fed before it.
    feed(0x1D94, 0xF3);
    tw_draw::passthrough_programs(&mem_);
    feed(0xA74, 1);
    feed(0xA70, 1);
    // 0x207 is the "always" comparison: later quads land whatever depth is already there, so a
    // test can redraw at any z.
    feed(0xA6C, 0x207);
  }
  // The left half of the target at depth z.
  void left_half_at(float z) {
    std::vector<float> xy = {-1, -1, 0, -1, -1, 1, 0, 1};
    tw_draw::positions(&mem_, xy);
    // positions() has just written z = 0 for the four vertices; this overwrites the third float
    // (byte 8) of each 16-byte vertex, so it must follow that call.
    for (uint32_t v = 0; v < 4; v++) mem_.put_float(Memory::kPositions + v * 16 + 8, z);
    tw_draw::colours(&mem_, 4, 1, 1, 1);
    tw_draw::draw_arrays(6, 0, 4);
  }
  // A textured full-target quad at depth 0 sampling the 64 x 64 texture at local
  // offset, with the draw's own zeta buffer at zeta and depth writes on or off; the
  // left and right halves it drew.
  std::vector<std::vector<int>> sample_texture(uint32_t format, uint32_t offset, uint32_t zeta, bool writes) {
    tw_draw::textured_quad_programs(&mem_, kTexcoords);
    feed(0x214, zeta);
    feed(0xA70, writes ? 1 : 0);
    tw_draw::TextureUnit t;
    t.local = 1, t.offset = offset, t.format = format, t.width = t.height = 64, t.pitch = 256;
    tw_draw::texture_unit0(t);
    tw_draw::draw_arrays(8, 0, 4);
    EXPECT_STREQ(ld_last_outcome, "execute");
    return {pixel(0, 10, 10), pixel(0, 50, 10)};
  }
  fs::path dir_;
  Memory mem_;
};

// The depth buffer takes the larger of window and clip size, while the snapshot has just the clip
// size. 1280 x 720 therefore fits the existing depth buffer and only the snapshot grows; 1920 x
// 1080 exceeds it and forces a new depth resource in the same table slot.
TEST_F(LiveDepth, a_zeta_buffer_is_at_least_window_sized_its_snapshot_follows_the_clip_and_a_larger_one_rebuilds) {
  start();
  std::string out;
  ASSERT_EQ(track(kZeta, 640, 480, &out), 1u);
  EXPECT_NE(out.find("[zetatrack] live per-zeta depth ON\n"), std::string::npos);
  EXPECT_NE(out.find("[zetatrack] live new #0 0:0x80000 backing=1280x720 clip=640x480 canvas=1280x720\n"),
            std::string::npos);
  struct Case {
    uint32_t w, h, backing_w, backing_h, snap_w, snap_h;
    bool same_depth;
    const char* line;
  } cases[] = {
      {640, 480, 1280, 720, 640, 480, true, ""},
      {1280, 720, 1280, 720, 1280, 720, true, "[zetatrack] snapshot 0:0x80000 grown 640x480 -> 1280x720\n"},
      {1920, 1080, 1920, 1080, 1920, 1080, false, "[zetatrack] live zeta 0:0x80000 outgrown 1280x720 -> 1920x1080\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    // Taken before track() so that the pointer comparison below tells a kept depth resource from a
    // rebuilt one.
    GpuResource* before = ld_zeta[0].depth;
    EXPECT_EQ(track(kZeta, c.w, c.h, &out), 1u);
    // The first row's empty line matches any output, so that row checks sizes and identity only.
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(ld_zeta[0].backing_width, c.backing_w);
    EXPECT_EQ(ld_zeta[0].backing_height, c.backing_h);
    EXPECT_EQ(ld_zeta[0].clip_width, c.snap_w);
    EXPECT_EQ(ld_zeta[0].clip_height, c.snap_h);
    EXPECT_EQ(ld_zeta[0].depth == before, c.same_depth);
    EXPECT_EQ(ld_zeta[0].depth->GetDesc().Width, c.backing_w);
  }
  EXPECT_EQ(ld_zeta_count, 1u);
}

// The variable is set before start() because start() is what refreshes the environment cache. The
// second call uses a different address, which shows that the message is given once for the run and
// not once per buffer.
TEST_F(LiveDepth, tracking_switched_off_answers_0_and_says_so_once) {
  setenv("RSX_NO_ZETA_TRACK", "1", 1);
  start();
  std::string first, second;
  EXPECT_EQ(track(kZeta, 64, 64, &first), 0u);
  EXPECT_EQ(track(kZeta + 0x10000, 64, 64, &second), 0u);
  EXPECT_EQ(first, "[zetatrack] live per-zeta depth OFF (legacy shared target)\n");
  EXPECT_EQ(second, "");
  EXPECT_EQ(ld_zeta_count, 0u);
}

// Answers run from 1 to 64 for table indices 0 to 63, which leaves 0 free to mean the window
// depth. A full table evicts nothing: the new address is turned away, with a message on both
// tries, and index 63 still answers 64.
TEST_F(LiveDepth, the_65th_zeta_address_falls_back_to_the_window_depth_each_time) {
  start();
  for (uint32_t i = 0; i < kLdZetaSlots; i++) ASSERT_EQ(track(0x100000 * i, 64, 64), i + 1);
  for (int again = 0; again < 2; again++) {
    std::string out;
    EXPECT_EQ(track(0x100000 * 64, 64, 64, &out), 0u);
    EXPECT_EQ(out, "[zetatrack] live cache full; shared fallback\n");
  }
  EXPECT_EQ(track(0x100000 * 63, 64, 64), 64u);  // the known ones still answer
}

TEST_F(LiveDepth, a_failed_rebuild_answers_0_until_a_later_one_succeeds) {
  start();
  ASSERT_EQ(track(kZeta, 64, 64), 1u);
  // The hook counts texture creations from here: 1 fails the next one, 2 lets the depth buffer
  // through and fails its snapshot. It fires once, which is why it is armed again before each
  // expected failure and the track() after a failure can succeed.
  gpu_test_hooks().fail_texture_at = 1;
  std::string out;
  EXPECT_EQ(track(kZeta, 1920, 1080, &out), 0u);
  EXPECT_NE(out.find("[zetatrack] live create failed 0:0x80000 hr=0x8007000E; shared fallback\n"), std::string::npos);
  // The old depth buffer is gone even though the larger one could not be made, so a slot can be in
  // the table with a null depth.
  EXPECT_EQ(ld_zeta[0].depth, nullptr);
  // Within the old size the slot has nothing left to bind: it is made again first.
  gpu_test_hooks().fail_texture_at = 1;
  EXPECT_EQ(track(kZeta, 64, 64), 0u);
  EXPECT_EQ(track(kZeta, 64, 64, &out), 1u);
  ASSERT_NE(ld_zeta[0].depth, nullptr);
  EXPECT_EQ(ld_zeta[0].backing_width, 1280u);  // the failed size was never taken
  EXPECT_NE(out.find("[zetatrack] live new #0 0:0x80000 backing=1280x720"), std::string::npos);
  EXPECT_EQ(ld_zeta_count, 1u);
  // A failed snapshot leaves the buffer tracked without one.
  gpu_test_hooks().fail_texture_at = 2;
  ASSERT_EQ(track(kZeta + 0x400000, 64, 64, &out), 2u);
  EXPECT_EQ(ld_zeta[1].snapshot, nullptr);
  EXPECT_NE(out.find("[zetatrack] live snapshot create failed 0:0x480000 64x64 hr=0x8007000E; guest fallback\n"),
            std::string::npos);
  EXPECT_EQ(ld_zeta_snapshot_ring(2), 0);
}

// The buffer is last used in frame 10, so frame 12 still finds it and frame 13 does not. Its range
// is half open: 64 * 64 * 4 = 0x4000 bytes, so 0x83FFF is inside and 0x84000 is outside.
TEST_F(LiveDepth, the_2d_engine_sees_a_zeta_buffer_for_two_frames_after_its_last_use) {
  start();
  ld_frame_counter = 10;
  ASSERT_EQ(track(kZeta, 64, 64), 1u);
  struct Case {
    uint32_t frame, offset;
    int found;
  } cases[] = {
      {12, kZeta, 1}, {12, kZeta + 64 * 64 * 4 - 1, 1}, {12, kZeta + 64 * 64 * 4, 0}, {12, kZeta - 4, 0},
      {13, kZeta, 0},
  };
  for (const Case& c : cases) {
    ld_frame_counter = c.frame;
    EXPECT_EQ(ld_find_surface(false, c.offset), c.found) << c.frame << " 0x" << std::hex << c.offset;
  }
  EXPECT_EQ(ld_find_surface(true, kZeta), 0);
}

// Depth becomes a 24-bit integer whose top byte goes to red. 0.5 gives 0x800000, read back as 128,
// 0, 0; the cleared 1.0 gives 0xFFFFFF, read back as 255 three times.
TEST_F(LiveDepth, a_depth_resolve_packs_24_bit_depth_into_rgba_bytes_under_and_beside_a_drawn_quad) {
  start();
  depth_scene();
  left_half_at(0.5f);
  ASSERT_STREQ(ld_last_outcome, "execute");
  // The history is a ring, so the newest entry is at (total - 1) modulo its size. Its depth field
  // holds the table answer: 1 for the first zeta buffer, 0 for the window depth.
  ASSERT_EQ(ld_draw_history[(ld_draw_history_total - 1) % kLdDrawHistory].depth, 1u);
  EXPECT_EQ(ld_zeta[0].snapshot_stale, 1u);
  // Two frames on is the last moment at which the lookup still finds the buffer, so the resolve
  // runs at the edge of that window.
  ld_frame_counter += 2;
  ASSERT_EQ(ld_find_surface(false, kZeta), 1);
  // A 2:1 scaled copy of the whole buffer into a 32 x 32 rectangle.
  EXPECT_EQ(ld_resolve_depth(false, kZeta, 256, 2 << 20, 2 << 20, false, kResolved, 128, 0, 0, 32, 32), 1);
  // At a scale of 2, destination x = 8 reads from around source x = 16, inside the drawn half, and
  // x = 24 from around 48, in the cleared half.
  EXPECT_EQ(pixel(kResolved, 8, 16), std::vector<int>({128, 0, 0}));
  EXPECT_EQ(pixel(kResolved, 24, 16), std::vector<int>({255, 255, 255}));
}

TEST_F(LiveDepth, a_scaled_2d_engine_blit_out_of_a_zeta_buffer_is_a_depth_resolve) {
  start();
  depth_scene();
  left_half_at(0.5f);
  // The 2D engine: destination surface at kResolved (pitch 128), a 2:1 scaled image
  // of the whole 64 x 64 zeta buffer (pitch 256) into 32 x 32.
  auto m2d = [](uint32_t sub, uint32_t m, uint32_t v) { gcm2d_subchannel_method(sub, m, v); };
  m2d(3, 0x184, 0xFEED0000);
  m2d(3, 0x300, 0xA);
  // The destination pitch sits in the upper 16 bits: 32 pixels * 4 bytes = 128.
  m2d(3, 0x304, 128u << 16 | 256u);
  m2d(3, 0x30C, kResolved);
  m2d(6, 0x184, 0xFEED0000);
  m2d(6, 0x300, 3);
  m2d(6, 0x308, 0);
  m2d(6, 0x30C, 32u << 16 | 32u);
  m2d(6, 0x310, 0);
  m2d(6, 0x314, 32u << 16 | 32u);
  // Scales are fixed point with 20 fraction bits, so 0x200000 is 2.0: 32 destination pixels step
  // across 64 source pixels.
  m2d(6, 0x318, 0x200000);
  m2d(6, 0x31C, 0x200000);
  m2d(6, 0x400, 64u << 16 | 64u);
  m2d(6, 0x404, 256);
  m2d(6, 0x408, kZeta);
  uint64_t gpu = nv3089_stats_state.total_count[kBlitGpu];
  // This write launches the copy, so the other registers must already hold their values. The
  // counter is read just before it to tie the increase to this one write.
  m2d(6, 0x40C, 0);
  EXPECT_EQ(nv3089_stats_state.total_count[kBlitGpu], gpu + 1);
  EXPECT_EQ(pixel(kResolved, 8, 16), std::vector<int>({128, 0, 0}));
  EXPECT_EQ(pixel(kResolved, 24, 16), std::vector<int>({255, 255, 255}));
}

// The line records the source address as it was passed, not the start of the buffer that contains
// it: 0x80000 + 4 rows * 256 + 4 pixels * 4 = 0x80410. The CSV path has to be in the environment
// before start() for the engine to see it.
TEST_F(LiveDepth, a_depth_resolve_that_drew_leaves_its_line_in_the_draw_csv) {
  fs::path csv = dir_ / "draws.csv";
  setenv("RSX_DRAW_CSV", csv.c_str(), 1);
  start();
  depth_scene();
  left_half_at(0.5f);
  tw_stderr_watch err;
  // One that finds no zeta buffer leaves nothing; one that drew its line.
  EXPECT_EQ(ld_resolve_depth(false, 0x400000, 256, 2 << 20, 2 << 20, false, kResolved, 128, 0, 0, 32, 32), 0);
  EXPECT_EQ(ld_resolve_depth(false, kZeta + 256 * 4 + 16, 256, 2 << 20, 2 << 20, false, kResolved, 128, 0, 0, 16, 8),
            1);
  err.stop();
  unsetenv("RSX_DRAW_CSV");
  std::ifstream in(csv);
  std::vector<std::string> lines;
  // rfind with position 0 is a prefix test; it keeps only the resolve lines and drops whatever
  // else the draws wrote to the CSV.
  for (std::string l; std::getline(in, l);)
    if (l.rfind("#depth-resolve,", 0) == 0) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "#depth-resolve," + std::to_string(ld_frame_counter) + ",0:0x80410,0:0xC0000,16x8");
}

// The width comes from the pitch, 2560 / 4 = 640, not from the 100-pixel rectangle, and the height
// from the rectangle's 10 rows. The 1280-wide surface at the same offset does not match, so a
// second surface is added beside it and the wide one keeps its created state.
TEST_F(LiveDepth, a_resolve_needs_a_destination_exactly_as_wide_as_its_pitch_says) {
  start();
  depth_scene();
  left_half_at(0.5f);
  int wide = surface_table_find_or_create(0, kResolved, 1280, 64, kFmtR8G8B8A8Unorm);
  ASSERT_GE(wide, 0);
  uint32_t before = ld_surface_count;
  EXPECT_EQ(ld_resolve_depth(false, kZeta, 256, 1 << 20, 1 << 20, false, kResolved, 2560, 0, 0, 100, 10), 1);
  ASSERT_EQ(ld_surface_count, before + 1);
  const LdSurface& s = ld_surfaces[before];
  EXPECT_EQ(s.offset, kResolved);
  EXPECT_EQ(s.width, 640u);
  EXPECT_EQ(s.height, 10u);
  EXPECT_EQ(s.pitch, 2560u);
  EXPECT_EQ(s.write_kind, uint32_t(kWriteCopied));
  EXPECT_EQ(ld_surfaces[wide].write_kind, uint32_t(kWriteCreated));
}

// Besides the return value, the surface count must stay put: a refused resolve may not leave a new
// destination behind. In the last row 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass for
// a small right edge, so the refusal has to hold for sums that overflow.
TEST_F(LiveDepth, bad_resolves_draw_nothing) {
  start();
  depth_scene();
  left_half_at(0.5f);
  struct Case {
    const char* name;
    uint32_t src_offset, src_pitch, ds, dt, dst_pitch, x, w, h;
  } cases[] = {
      {"zero source pitch", kZeta, 0, 1 << 20, 1 << 20, 256, 0, 8, 8},
      {"zero destination pitch", kZeta, 256, 1 << 20, 1 << 20, 0, 0, 8, 8},
      {"zero x scale", kZeta, 256, 0, 1 << 20, 256, 0, 8, 8},
      {"zero y scale", kZeta, 256, 1 << 20, 0, 256, 0, 8, 8},
      {"zero width", kZeta, 256, 1 << 20, 1 << 20, 256, 0, 0, 8},
      {"zero height", kZeta, 256, 1 << 20, 1 << 20, 256, 0, 8, 0},
      {"in no zeta buffer", 0x400000, 256, 1 << 20, 1 << 20, 256, 0, 8, 8},
      {"past any surface size", kZeta, 256, 1 << 20, 1 << 20, 256, 0xFFFFFFF0u, 0x20, 8},
  };
  uint32_t surfaces = ld_surface_count;
  for (const Case& c : cases)
    EXPECT_EQ(ld_resolve_depth(false, c.src_offset, c.src_pitch, c.ds, c.dt, false, kResolved, c.dst_pitch, c.x, 0,
                               c.w, c.h),
              0)
        << c.name;
  EXPECT_EQ(ld_surface_count, surfaces);
  setenv("LD_DEPTH_RESOLVE", "0", 1);
  // The engine is already running with cached values, so the switch takes effect only after this
  // reset.
  env_cache_reset();
  EXPECT_EQ(ld_resolve_depth(false, kZeta, 256, 1 << 20, 1 << 20, false, kResolved, 256, 0, 0, 8, 8), 0);
  // TearDown does not clear this variable, so the test does it itself.
  unsetenv("LD_DEPTH_RESOLVE");
}

TEST_F(LiveDepth, the_snapshot_is_stale_after_depth_writes_and_valid_once_copied) {
  start();
  depth_scene();
  const LdZetaBuffer& z = ld_zeta[0];
  // Both flags are unsigned, so a sum of 0 means that neither is set: there is nothing to copy and
  // nothing copied.
  EXPECT_EQ(z.snapshot_stale + z.snapshot_valid, 0u);
  EXPECT_EQ(ld_zeta_snapshot_ring(1), 0);  // nothing drawn: no copy
  left_half_at(0.5f);
  EXPECT_EQ(z.snapshot_stale, 1u);
  // A snapshot copy takes one descriptor table, so the cursor serves as a copy counter: plus one
  // for the first request, unchanged for the second.
  uint32_t tables = ld.descriptor_cursor;
  EXPECT_EQ(ld_zeta_snapshot_ring(1), 1);
  EXPECT_EQ(ld.descriptor_cursor, tables + 1);
  EXPECT_EQ(z.snapshot_valid, 1u);
  EXPECT_EQ(ld_zeta_snapshot_ring(1), 1);  // current: no second copy
  EXPECT_EQ(ld.descriptor_cursor, tables + 1);
  feed(0xA70, 0);  // a draw that does not write depth keeps the copy
  left_half_at(0.25f);
  EXPECT_EQ(z.snapshot_stale, 0u);
  feed(0xA70, 1);
  left_half_at(0.25f);
  EXPECT_EQ(z.snapshot_stale, 1u);
  // Of the three draws, the middle one had depth writes off, so it counts in draws but not here.
  EXPECT_EQ(z.tested_and_written, 2u);
  EXPECT_EQ(z.draws, 3u);
  feed(0x1D94, 0x01);  // a depth clear: neither stale nor valid
  // Clearing drops the pending copy as well, leaving the buffer as it was before the first draw.
  EXPECT_EQ(z.snapshot_stale + z.snapshot_valid, 0u);
  // Buffer numbers start at 1 and end at 64, so 0 and 65 are both out of range and must be refused
  // without touching the table.
  EXPECT_EQ(ld_zeta_snapshot_ring(0), 0);
  EXPECT_EQ(ld_zeta_snapshot_ring(65), 0);
}

// An allocation past the last table returns 0 and does not wrap by itself; the cursor has to be
// put back to 0 to begin a new cycle. It is also zeroed at the start, so the count does not depend
// on what start-up used.
TEST_F(LiveDepth, the_ring_hands_out_4096_tables_a_cycle) {
  start();
  uint32_t slots[16] = {};
  ld.descriptor_cursor = 0;
  for (uint32_t i = 0; i < kLdDescriptorTables; i++) ASSERT_NE(ld_descriptor_alloc(slots), 0u) << i;
  EXPECT_EQ(ld_descriptor_alloc(slots), 0u);
  ld.descriptor_cursor = 0;
  EXPECT_NE(ld_descriptor_alloc(slots), 0u);
}

// Equal pipeline keys show that the choice of depth buffer is not part of the key, so both depth
// targets have to work with the same pipeline. Green in the second draw tells its pixels from the
// white ones of the first.
TEST_F(LiveDepth, one_pipeline_draws_into_a_zeta_buffer_and_into_the_window_depth) {
  start();
  depth_scene();
  left_half_at(0.5f);
  ASSERT_STREQ(ld_last_outcome, "execute");
  // A zeta buffer that cannot be made: the same draw binds the window depth.
  gpu_test_hooks().fail_texture_at = 1;
  feed(0x214, kZeta + 0x100000);
  tw_draw::colours(&mem_, 4, 0, 1, 0);
  tw_draw::draw_arrays(6, 0, 4);
  ASSERT_STREQ(ld_last_outcome, "execute");
  EXPECT_EQ(ld_draw_history[(ld_draw_history_total - 1) % kLdDrawHistory].depth, 0u);
  EXPECT_EQ(ld_draw_history[(ld_draw_history_total - 1) % kLdDrawHistory].pipeline_key,
            ld_draw_history[(ld_draw_history_total - 2) % kLdDrawHistory].pipeline_key);
  EXPECT_EQ(pixel(0, 16, 32), std::vector<int>({0, 255, 0}));
}

// Guest memory under every zeta buffer holds 0x40 bytes, so a unit that reads it
// draws grey 64; one that reads the snapshot draws the depth (0.5 on the left of
// kZeta, 1.0 on the right).
TEST_F(LiveDepth, a_depth_texture_reads_the_snapshot_of_a_zeta_buffer_the_draw_does_not_write) {
  setenv("LD_ZETA_TEX_LOG", "1", 1);
  start();
  constexpr uint32_t kClean = kZeta + 0x10000, kNoSnapshot = kZeta + 0x20000;
  // 0x30000 bytes cover all three buffers, which are spaced 0x10000 apart and take 0x4000 each.
  std::memset(mem_.data() + kZeta, 0x40, 0x30000);
  depth_scene();
  left_half_at(0.5f);
  ASSERT_EQ(track(kClean, 64, 64), 2u);
  // Lets the depth buffer be created and fails the snapshot, giving a buffer that can be drawn
  // into but never sampled through a copy.
  gpu_test_hooks().fail_texture_at = 2;
  ASSERT_EQ(track(kNoSnapshot, 64, 64), 3u);
  ASSERT_EQ(ld_zeta[2].snapshot, nullptr);
  // Drawing marks this buffer stale. Without that it would look like the never-drawn one, and its
  // row would not reach the rejection counter.
  feed(0x214, kNoSnapshot);
  left_half_at(0.5f);
  ASSERT_EQ(ld_zeta[2].snapshot_stale, 1u);
  const std::vector<int> grey = {64, 64, 64}, half = {128, 128, 128}, far = {255, 255, 255}, near = {0, 0, 0};
  struct Case {
    const char* what;
    uint32_t format, offset, zeta;
    bool writes;
    std::vector<int> left, right;
    uint64_t depth_srv, reject_z, guest;
  } cases[] = {
      {"a zeta buffer never drawn owes no snapshot", 0xB0, kClean, kZeta, false, grey, grey, 0, 0, 1},
      {"not a depth format", 0xA5, kZeta, kZeta, false, grey, grey, 0, 0, 1},
      {"a zeta buffer without a snapshot", 0xB0, kNoSnapshot, kZeta, false, grey, grey, 0, 1, 1},
      {"its own zeta buffer, depth writes off", 0xB0, kZeta, kZeta, false, half, far, 1, 0, 0},
      {"another zeta buffer's, writing its own", 0xB0, kZeta, kClean, true, half, far, 1, 0, 0},
      {"the zeta buffer it writes", 0xB0, kZeta, kZeta, true, grey, grey, 0, 0, 1},
      {"the depth that draw wrote, copied anew", 0xB0, kZeta, kZeta, false, near, near, 1, 0, 0},
  };
  tw_stderr_watch err;
  // Rows depend on their order. The sixth writes depth 0 across kZeta while sampling it, so it
  // reads guest memory, and the seventh then finds 0 in both halves from a fresh copy. The
  // counters are cumulative, so each row compares against a copy taken just before its draw.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LdBindCounters before = ld_bind_counters;
    std::vector<std::vector<int>> halves = sample_texture(c.format, c.offset, c.zeta, c.writes);
    EXPECT_EQ(halves[0], c.left);
    EXPECT_EQ(halves[1], c.right);
    EXPECT_EQ(ld_bind_counters.depth_srv - before.depth_srv, c.depth_srv);
    EXPECT_EQ(ld_bind_counters.reject_z - before.reject_z, c.reject_z);
    EXPECT_EQ(ld_bind_counters.binds_real + ld_bind_counters.binds_white - before.binds_real - before.binds_white,
              c.guest);
    // The sampled snapshot stays readable, and is where the next copy expects it.
    if (c.depth_srv) EXPECT_EQ(ld_zeta[0].snapshot_state, uint32_t(kStatePixelShaderResource));
  }
  const std::string out = err.stop();
  const char* lines[] = {
      "[zetatex] unit 0 tex 0:0x90000 (+0x0) fmt=0xB0 remap=0xAAE4 64x64 pitch=256 -> zeta #1 0:0x90000 draws=0 "
      "dwrite=0 snap=0: guest memory\n",
      "[zetatex] unit 0 tex 0:0x80000 (+0x0) fmt=0xA5 remap=0xAAE4 64x64 pitch=256 -> zeta #0 0:0x80000 draws=2 "
      "dwrite=1 snap=0: guest memory\n",
      "[zetatex] unit 0 tex 0:0xA0000 (+0x0) fmt=0xB0 remap=0xAAE4 64x64 pitch=256 -> zeta #2 0:0xA0000 draws=1 "
      "dwrite=1 snap=0: guest memory\n",
      "[zetatex] unit 0 tex 0:0x80000 (+0x0) fmt=0xB0 remap=0xAAE4 64x64 pitch=256 -> zeta #0 0:0x80000 draws=4 "
      "dwrite=1 snap=1: host depth snapshot\n",
  };
  size_t at = 0;
  for (const char* line : lines) {
    // Searching on from the previous match checks the order of the lines too. Seven draws give
    // four lines because the last three repeat the address and format of the fourth; the same
    // address with format 0xA5 had its own line.
    at = out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << out;
  }
  size_t count = 0;
  for (size_t p = out.find("[zetatex]"); p != std::string::npos; p = out.find("[zetatex]", p + 1)) count++;
  EXPECT_EQ(count, 4u) << "one line per texture" << out;
}

// A texture is matched to the closest zeta buffer starting at or below it, even past that buffer's
// end: 0x84000 is reported as +0x4000 from buffer #0. The first bind uses one of the 256 lines,
// and the one below all buffers uses none. The loop gets the other 255, so its last logged offset
// is 0x84000 + 254 * 64 = 0x87F80.
TEST_F(LiveDepth, the_zeta_texture_log_names_the_nearest_zeta_buffer_and_stops_after_256_textures) {
  setenv("LD_ZETA_TEX_LOG", "1", 1);
  start();
  depth_scene();
  left_half_at(0.5f);
  ASSERT_EQ(track(kZeta + 0x8000, 64, 64), 2u);
  tw_draw::TextureUnit t;
  t.local = 1, t.format = 0xA5, t.width = t.height = 1, t.pitch = 64;
  LdTextureBinding tb;
  const int targets[1] = {0};
  tw_stderr_watch err;
  // Binds without drawing, so the draw counts in the log stay as the scene left them; changing
  // only the offset makes each call a new texture to the log.
  auto bind_at = [&](uint32_t offset) {
    t.offset = offset;
    tw_draw::texture_unit0(t);
    ld_bind_textures(targets, 1, 0, LdDrawDepth{false, 0}, &tb);
  };
  bind_at(kZeta + 0x8100);
  bind_at(kZeta - 64);  // before any zeta buffer
  for (uint32_t i = 0; i < 300; i++) bind_at(kZeta + 0x4000 + 64 * i);
  const std::string out = err.stop();
  size_t count = 0;
  for (size_t p = out.find("[zetatex]"); p != std::string::npos; p = out.find("[zetatex]", p + 1)) count++;
  EXPECT_EQ(count, 256u);
  EXPECT_NE(out.find("[zetatex] unit 0 tex 0:0x88100 (+0x100) fmt=0xA5 remap=0xAAE4 1x1 pitch=64 -> zeta #1 0:0x88000 "
                     "draws=0 dwrite=0 snap=0: guest memory\n"),
            std::string::npos)
      << out.substr(0, 2000);
  EXPECT_NE(out.find("tex 0:0x84000 (+0x4000) fmt=0xA5 remap=0xAAE4 1x1 pitch=64 -> zeta #0 0:0x80000"),
            std::string::npos);
  EXPECT_NE(out.find("tex 0:0x87F80 (+0x7F80)"), std::string::npos);
  EXPECT_EQ(out.find("tex 0:0x87FC0"), std::string::npos) << "past the 256th texture";
  EXPECT_EQ(out.find("tex 0:0x7FFC0"), std::string::npos);
}

}  // namespace
