// The live-draw engine on the CPU driver and SDL's offscreen video: start-up and its
// failures, clears and presents read back, device loss, pacing, the surface table,
// blits and the captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "host/gpu.h"
#include "host/time.h"
#include "host/window.h"
#include "render_live/ld_captures.h"
#include "render_live/ld_depth.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"
#include "render_live/ld_surfaces.h"
#include "render_live/ld_window.h"
#include "render_live/live_draw.h"
#include "tests/support/expect_lines.h"
#include "tests/support/frame_check.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/stderr_watch.h"

namespace fs = std::filesystem;

namespace {

// Colour target A at offset 0 of local memory, 1280 x 720, format fmt.
void set_surface(uint32_t offset, uint32_t width, uint32_t height, uint32_t fmt = 8, uint32_t pitch = 5120) {
  // The width and height go in the upper 16 bits of their words with the lower half left 0, so
  // 1280 is fed as 0x05000000. The default pitch of 5120 bytes is 1280 pixels of 4 bytes; a caller
  // with another width or pixel size passes its own.
  ld_feed_machine(0x208, fmt);
  ld_feed_machine(0x200, width << 16);
  ld_feed_machine(0x204, height << 16);
  ld_feed_machine(0x210, offset);
  ld_feed_machine(0x20C, pitch);
}
// The value must be fed before the mask: the write to 0x1D94 is what performs the clear, using the
// value set by then. The mask 0xF0 selects the four colour channels; the depth test below feeds
// 0x03 instead.
void clear_to(uint32_t argb, uint32_t mask = 0xF0) {
  ld_feed_machine(0x1D90, argb);
  ld_feed_machine(0x1D94, mask);
}

// The PPM written by a capture: its size and pixels.
struct Ppm {
  uint32_t w = 0, h = 0;
  // Three bytes a pixel, row after row without padding, so pixel (x, y) starts at (y * w + x) * 3.
  std::vector<uint8_t> rgb;
};
// Accepts only the binary form with 8-bit samples. On false the contents of out are partly filled
// and must not be used, which is why callers assert the result first.
bool read_ppm(const fs::path& p, Ppm* out) {
  std::ifstream f(p, std::ios::binary);
  std::string magic;
  int maxv = 0;
  if (!(f >> magic >> out->w >> out->h >> maxv) || magic != "P6" || maxv != 255) return false;
  // One whitespace byte separates the header from the pixels. Left unread, it would become the
  // first red value and shift every channel by one byte.
  f.get();
  out->rgb.resize(size_t(out->w) * out->h * 3);
  f.read(reinterpret_cast<char*>(out->rgb.data()), std::streamsize(out->rgb.size()));
  // A file with fewer bytes than its header promises sets the stream's fail bit, so truncation
  // also answers false.
  return bool(f);
}
// Matches are exact, with no tolerance for rounding; a frame of a single colour gives w * h.
uint32_t count_colour(const Ppm& p, uint8_t r, uint8_t g, uint8_t b) {
  uint32_t n = 0;
  for (size_t i = 0; i < p.rgb.size(); i += 3) n += p.rgb[i] == r && p.rgb[i + 1] == g && p.rgb[i + 2] == b;
  return n;
}

// A surface of its own, cleared to colour on the GPU; its slot.
int cleared_surface(uint32_t offset, uint32_t w, uint32_t h, uint32_t fmt, const float colour[4]) {
  // A refused surface gives a negative slot, which is handed back for the caller to assert on, and
  // nothing is recorded. The views of the table's surfaces begin at index 2, hence slot + 2. The
  // clear is only recorded on the open command list and takes effect when a later flush or present
  // submits it.
  int slot = surface_table_find_or_create(0, offset, w, h, fmt);
  if (slot >= 0) ld.list->ClearRenderTargetView(ld_rtv(uint32_t(slot) + 2), colour, 0, nullptr);
  return slot;
}

// Shared fixture: each test gets its own directory and environment, but the engine's state is
// global to the process. The engine is not started in SetUp, so that a test can first set the
// variables that start-up reads, or make start-up fail.
class LiveEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tw_offscreen_video_env("live");
    setenv("RSX_LIVE_DRAW", "1", 1);
    setenv("RSX_D3D_DEBUG", "1", 1);
    // Draws keep their shaders in the test's directory, not the working directory's.
    setenv("RSX_SHADER_CACHE_DIR", (dir_ / "shader_cache").c_str(), 1);
    // Comes after the variables are set: values cached by an earlier test would otherwise hide the
    // new ones.
    env_cache_reset();
  }
  // The flush is left out when the engine is down, as after a failed start-up or a lost device. It
  // runs before the error count is read, so that findings raised while the last commands are
  // submitted still count.
  void TearDown() override {
    // Whatever the test recorded ran without a finding of the validation layer.
    if (ld_engine_up.load()) live_draw_flush(kFlushRetire);
    EXPECT_EQ(ld.debug_errors, 0u);
    tw_offscreen_video_cleanup(dir_);
  }
  // Window and engine through the frame clock's seams; the start-up lines.
  std::string start(int* rc) {
    // The watch opens before the window is made, so the returned text covers both steps. The
    // engine needs the window's handle and is tried only when the window exists; rc then holds the
    // result of the last step that ran.
    tw_stderr_watch err;
    *rc = null_backend_init(1280, 720, nullptr);
    if (*rc == 0) *rc = live_draw_init(gcm_live_draw.window_handle(), 1280, 720, guest_addr_resolver, 0);
    return err.stop();
  }
  // A fatal assertion in here leaves this helper only: the test is marked as failed, but its body
  // goes on.
  void start_ok() {
    int rc = -1;
    std::string out = start(&rc);
    ASSERT_EQ(rc, 0) << out;
    ASSERT_TRUE(ld_engine_up.load());
  }
  // Root of what a test writes: the shader cache, the frame dumps and the PPM captures.
  fs::path dir_;
};

TEST_F(LiveEngine, start_up_prints_its_modes_and_brings_the_engine_up_without_validation_errors) {
  // Both modes are chosen at start-up, so they are set before it. The short "h" and the
  // capitalised "Literal" show that the setting need not be spelt as the printed mode is.
  setenv("RSX_VERTEX_MODE", "h", 1);
  setenv("RSX_FP_CONSTANT_MODE", "Literal", 1);
  int rc = -1;
  std::string out = start(&rc);
  ASSERT_EQ(rc, 0) << out;
  tw_expect_in_order(out, {"[rsx-fp-constants] mode=literal (startup-selected)", "[rsx-vertex] mode=H-hoist features=0x1",
                           "[d3d-debug] validation layer enabled\n",
                           "[live-draw] frame pipelining: on (2 frame contexts; LD_PIPELINE=0 = synchronous present)\n"});
  EXPECT_TRUE(ld.default_texture && ld.depth_snapshot_pso && ld.draw_root_signature && ld.window_depth);
  // A second start-up does nothing.
  EXPECT_EQ(live_draw_init(gcm_live_draw.window_handle(), 1280, 720, guest_addr_resolver, 0), 0);
  // Submits what start-up recorded and waits for it, so that an error in that work is printed
  // while the watch is open.
  tw_stderr_watch err;
  live_draw_flush(kFlushRetire);
  std::string later = err.stop();
  EXPECT_EQ(later.find("severity=error"), std::string::npos) << later;
}

TEST_F(LiveEngine, the_switch_reads_set_and_not_beginning_with_0) {
  struct Case {
    const char* value;
    int on;
  } cases[] = {{"0", 0}, {"0abc", 0}, {"1", 1}, {"yes", 1}, {"", 1}, {nullptr, 0}};
  // The unset case stands last on purpose: the variable is still unset when start-up is called
  // after the loop. An empty value counts as on, since it is set and its first character is not 0.
  for (const Case& c : cases) {
    if (c.value)
      setenv("RSX_LIVE_DRAW", c.value, 1);
    else
      unsetenv("RSX_LIVE_DRAW");
    // Without a reset in each round, a cached answer could be returned for the following cases.
    env_cache_reset();
    EXPECT_EQ(ld_live_draw_enabled(), c.on) << (c.value ? c.value : "unset");
  }
  // Off: start-up answers 0 and does nothing.
  EXPECT_EQ(live_draw_init(nullptr, 1280, 720, guest_addr_resolver, 0), 0);
  EXPECT_FALSE(ld_engine_up.load());
}

TEST_F(LiveEngine, every_failed_start_up_step_answers_minus_1_and_a_later_start_up_succeeds) {
  // One window serves every attempt below; only the engine is started again and again.
  ASSERT_EQ(null_backend_init(1280, 720, "t"), 0);
  // Each number makes one step of start-up fail. Step 15 is missing from this list because it is
  // not fatal, and is tried separately after the loop.
  for (uint32_t step : {7u, 9u, 10u, 11u, 12u, 123u, 13u, 16u, 17u, 18u, 19u}) {
    ld_test_fail_step = step;
    tw_stderr_watch err;
    int rc = live_draw_init(gcm_live_draw.window_handle(), 1280, 720, guest_addr_resolver, 0);
    std::string out = err.stop();
    EXPECT_EQ(rc, -1) << "step " << step << out;
    EXPECT_FALSE(ld_engine_up.load());
    // A null device shows that the failed attempt released what it had built, so that the next
    // round begins from nothing.
    EXPECT_EQ(ld.device, nullptr) << "step " << step;
    if (step == 13) {
      EXPECT_NE(out.find("[live-draw] descriptor heap alloc failed (srv_cpu="), std::string::npos);
    }
    if (step == 18) {
      EXPECT_NE(out.find("[zetatrack] depth snapshot shader compile failed hr=0x80004005: <no diagnostics>"),
                std::string::npos);
    }
  }
  // Context 1 failing only turns pipelining off.
  ld_test_fail_step = 15;
  tw_stderr_watch err;
  ASSERT_EQ(live_draw_init(gcm_live_draw.window_handle(), 1280, 720, guest_addr_resolver, 0), 0);
  EXPECT_NE(err.stop().find("[live-draw] frame pipelining: off (context 1 allocation failed)\n"), std::string::npos);
  EXPECT_FALSE(ld.pipelining);
  // The injected failure is a global that outlives the test; 0 turns it off for the tests that
  // follow.
  ld_test_fail_step = 0;
}

TEST_F(LiveEngine, a_cleared_surface_reaches_the_window_and_the_frame_dump) {
  setenv("LD_FRAME_DUMP", (dir_ / "dump").c_str(), 1);
  setenv("LD_FRAME_DUMP_EVERY", "1", 1);
  fs::create_directories(dir_ / "dump");
  start_ok();
  // The display buffer and the colour target share offset 0x100000, which is how flipping buffer 0
  // finds the surface that was cleared.
  ld_register_display_buffer(0, 0, 0x100000, 5120, 1280, 720);
  set_surface(0x100000, 1280, 720);
  // The bytes are alpha, red, green, blue: 0xFF204080 must come out as red 0x20, green 0x40, blue
  // 0x80 in both the dump and the window.
  clear_to(0xFF204080);
  tw_stderr_watch err;
  live_draw_flip(0);
  std::string out = err.stop();
  EXPECT_NE(out.find("[frame-dump] "), std::string::npos) << out;
  // 921600 is 1280 * 720, so every pixel of the dump was covered.
  EXPECT_NE(out.find("1280x720 nonblack=921600"), std::string::npos) << out;
  Ppm p;
  ASSERT_TRUE(read_ppm(dir_ / "dump" / "frame_000000.ppm", &p));
  EXPECT_EQ(count_colour(p, 0x20, 0x40, 0x80), 1280u * 720u);
  auto frames = tw_saved_frames(host_window_id(static_cast<host_window*>(gcm_live_draw.window_handle())));
  ASSERT_FALSE(frames.empty());
  tw_expect_frame_colour(frames.back(), 1280, 720, {0x20, 0x40, 0x80});
  EXPECT_EQ(ld_present_count, 1u);
  EXPECT_EQ(ld_frame_counter, 1u);
}

TEST_F(LiveEngine, a_1920x1080_and_a_half_float_surface_are_scaled_onto_the_back_buffer) {
  start_ok();
  uint32_t id = host_window_id(static_cast<host_window*>(gcm_live_draw.window_handle()));
  struct Case {
    uint32_t width, height, fmt, argb;
    std::vector<int> rgb;
  } cases[] = {{1920, 1080, 8, 0xFF336699, {0x33, 0x66, 0x99}}, {1280, 720, 0x0B, 0xFFFFFFFF, {255, 255, 255}}};
  // Each case gets an offset of its own, 0x1000000 bytes further on. The larger surface takes 1920
  // * 1080 * 4 = 8294400 bytes, about half of that step, so the two don't overlap and the second
  // case makes a new table entry.
  uint32_t offset = 0x200000;
  for (const Case& c : cases) {
    set_surface(offset, c.width, c.height, c.fmt, c.width * 4);
    clear_to(c.argb);
    live_draw_flip(9);  // no display buffer: the current target
    auto frames = tw_saved_frames(id);
    ASSERT_FALSE(frames.empty());
    tw_expect_frame_colour(frames.back(), 1280, 720, c.rgb);
    offset += 0x1000000;
  }
  // The second case's surface sits in slot 1, after the first case's in slot 0; colour format 0x0B
  // must have become half floats there.
  EXPECT_EQ(ld_surfaces[1].format, uint32_t(kFmtR16G16B16A16Float));
}

TEST_F(LiveEngine, flip_method_0xE944_presents_once_and_0xE920_leaves_it_to_the_frame_clock) {
  start_ok();
  set_surface(0x100000, 1280, 720);
  clear_to(0xFF000000);
  // This method only notes the requested buffer id; the present itself is left to a later flip.
  ld_feed_machine(0xE920, 1);
  EXPECT_EQ(ld_present_count, 0u);
  EXPECT_EQ(ld_present_state.requested, 1);
  // 0x0A & 7 is 2, so bits above the low three must not reach the buffer id.
  ld_feed_machine(0xE944, 0x0A);
  EXPECT_EQ(ld_present_count, 1u);
  EXPECT_EQ(ld_present_state.requested, 2);  // the id is value & 7
  // Both methods count as flip calls although only the second presented.
  EXPECT_EQ(ld_present_state.flip_calls, 2u);
}

TEST_F(LiveEngine, an_injected_device_loss_reports_once_and_takes_the_engine_down) {
  start_ok();
  set_surface(0x100000, 1280, 720);
  clear_to(0xFF000000);
  ld_feed_machine(0x1814, 0x02000000);  // a range: the packet count grows
  // A good frame first, so the failure below is reported with frame=1.
  live_draw_flip(0);
  // The next flip fails when it closes its command list. The second flip and the direct report
  // after it must stay silent, since the report is given once for a loss.
  gpu_test_fail_next(ld.device);
  tw_stderr_watch err;
  live_draw_flip(0);
  live_draw_flip(0);
  ld_dred_report("again", kGpuFail);
  std::string out = err.stop();
  EXPECT_FALSE(ld_engine_up.load());
  // No draw was queued, so the history is empty; its retained range is printed as 1..0, the first
  // number above the last.
  tw_expect_in_order(out, {"[d3d-fail] command-list Close hr=0x887A0005 frame=1\n", "[draw-history] total=0 retained=1..0\n",
                           "[dred] trigger=Close hr=0x887A0005 removed=0x887A0006 frame=1 surfaces=1",
                           "[dred] breadcrumbs hr=0x00000000\n", "[dred] node=0 list=rsx-live-list queue=rsx-live-queue",
                           "[dred] page-fault hr=0x887A0004"});
  // The search resumes one character past the first report, so finding nothing means there is no
  // second one.
  size_t first = out.find("[dred] trigger=");
  EXPECT_EQ(out.find("[dred] trigger=", first + 1), std::string::npos) << out;
  // Down is final: feeds and presents do nothing.
  uint64_t presents = ld_present_count;
  // With the engine up, this method presents at once, so an unchanged count shows that the hook
  // ignores it.
  ld_feed_machine(0xE944, 0);
  EXPECT_EQ(ld_present_count, presents);
}

// A clock that moves only when the test adds to it, which makes the pacing independent of the
// machine's speed.
int64_t g_ticks = 0;
int64_t fake_ticks() { return g_ticks; }

TEST_F(LiveEngine, fast_forward_presents_1_120_s_apart_reach_the_swap_chain_every_other_time_all_counted) {
  start_ok();
  ld_clock_ticks = fake_ticks;
  g_ticks = 1000000000;
  set_surface(0x100000, 1280, 720);
  clear_to(0xFF000000);
  gcm_live_draw.set_fast_forward(1);
  for (int i = 0; i < 8; i++) {
    live_draw_flip(0);
    // The division drops the fraction, and the extra tick makes up for it. At 1000000000 ticks a
    // second a step is 8333334, and two steps are 16666668, just over 1/60 s. Flips 0, 2, 4 and 6
    // therefore get through and the ones between are held back.
    g_ticks += ld.perf_freq / 120 + 1;
  }
  // Only this counter follows the swap chain; the next two advance with every flip, including
  // those that were held back.
  EXPECT_EQ(ld_present_state.presents_made, 4u);
  EXPECT_EQ(ld_present_count, 8u);
  EXPECT_EQ(ld_frame_counter, 8u);
  // The clock hook is global, so the real clock is put back for later tests.
  ld_clock_ticks = host_perf_counter;
}

// A plain number is taken as it is when in range: 3 gives 3, while 5 and text give 1. With "auto",
// a rate at or next to a multiple of 60 gives that multiple: 119 and 120 give 2, 181 gives 3, 240
// gives 4. Rates between multiples, such as 144 (2.4 times 60) and 270 (4.5 times), fall back to
// 1, as does an unknown rate of 0.
TEST(LivePresent, sync_interval_from_the_switch_and_the_display_rate) {
  struct Case {
    const char* value;
    uint32_t hz, want;
  } cases[] = {{nullptr, 0, 1}, {"", 0, 1},    {"3", 0, 3},     {"5", 0, 1},     {"x", 0, 1},
               {"auto", 0, 1},  {"auto", 144, 1}, {"auto", 120, 2}, {"auto", 119, 2}, {"auto", 181, 3},
               {"auto", 240, 4}, {"auto", 270, 1}, {"auto", 60, 1}};
  for (const Case& c : cases) EXPECT_EQ(ld_sync_interval_for(c.value, c.hz), c.want) << (c.value ? c.value : "unset") << " " << c.hz;
}

// Needs no engine, only the ring, the count and the frequency. With 1000 ticks a second, the ticks
// 5000, 6000 and 7000 span two intervals in 2 seconds, which is 1 a second.
TEST(LivePresent, three_presents_one_second_apart_give_a_rate_of_1) {
  ld.perf_freq = 1000;
  EXPECT_EQ(ld_presents_per_second(), 0.0);
  for (int i = 0; i < 3; i++) {
    ld_present_ring[i] = {};
    // Presents are numbered from 1, so slot 0 carries number 1. The number tells whether a slot
    // still belongs to the present it is read for.
    ld_present_ring[i].number = uint64_t(i + 1);
    ld_present_ring[i].tick = 5000 + 1000 * i;
  }
  ld_present_count = 3;
  EXPECT_DOUBLE_EQ(ld_presents_per_second(), 1.0);
  ld_present_ring[1].number = 7;  // a slot that no longer carries its present
  // Slot 1 should carry number 2. On a mismatch the answer is 0 rather than a rate taken from an
  // unrelated tick.
  EXPECT_EQ(ld_presents_per_second(), 0.0);
}

TEST(LiveSurfaces, half_float_texels_map_to_bytes) {
  // 1.0, 0.0, -2.0 as little-endian half floats.
  const uint8_t texel[8] = {0x00, 0x3C, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x3C};
  uint8_t out[3];
  ld_ppm_pixel(texel, true, out);
  // In a capture 1.0 becomes 128, not 255, which leaves the upper half of the range for brighter
  // values; negative values clamp to 0. The window differs: there a half-float white is shown as
  // 255.
  EXPECT_EQ(std::vector<int>({out[0], out[1], out[2]}), std::vector<int>({128, 0, 0}));
  // 0x7C00 is positive infinity as a half float. It must saturate at 255 and not reach an
  // undefined conversion to a byte.
  const uint8_t inf[8] = {0x00, 0x7C, 0x00, 0x7C, 0x00, 0x7C, 0, 0};
  ld_ppm_pixel(inf, true, out);
  EXPECT_EQ(out[0], 255);
  const uint8_t rgba[4] = {1, 2, 3, 4};
  // Without the half-float flag the first three bytes pass through unchanged and alpha is dropped.
  ld_ppm_pixel(rgba, false, out);
  EXPECT_EQ(std::vector<int>({out[0], out[1], out[2]}), std::vector<int>({1, 2, 3}));
}

TEST_F(LiveEngine, the_surface_table_guards_sizes_and_refuses_the_65th_key) {
  start_ok();
  tw_stderr_watch err;
  // 8192 is the largest size accepted in either direction; one more is refused, and a refused
  // surface takes no slot.
  EXPECT_GE(surface_table_find_or_create(0, 0x10, 8192, 16, kFmtR8G8B8A8Unorm), 0);
  EXPECT_EQ(surface_table_find_or_create(0, 0x20, 8193, 16, kFmtR8G8B8A8Unorm), -1);
  EXPECT_EQ(surface_table_find_or_create(0, 0x20, 16, 8193, kFmtR8G8B8A8Unorm), -1);
  // A zero size is the window's.
  int w = surface_table_find_or_create(0, 0x30, 0, 0, kFmtR8G8B8A8Unorm);
  ASSERT_GE(w, 0);
  EXPECT_EQ(ld_surfaces[w].width, 1280u);
  // Asking with the size spelt out finds the same slot, so the entry was stored with the window's
  // size and not with zeros.
  EXPECT_EQ(surface_table_find_or_create(0, 0x30, 1280, 720, kFmtR8G8B8A8Unorm), w);
  // Fills the remaining slots with distinct keys in location 1. Counting from the current number
  // of surfaces keeps the total at exactly 64.
  for (uint32_t i = ld_surface_count; i < 64; i++)
    ASSERT_GE(surface_table_find_or_create(1, 0x1000 * i, 8, 8, kFmtR8G8B8A8Unorm), 0);
  EXPECT_EQ(surface_table_find_or_create(1, 0xFFFF000, 8, 8, kFmtR8G8B8A8Unorm), -1);
  // A full table refuses only new keys; one that is already there is still found.
  EXPECT_EQ(surface_table_find_or_create(0, 0x30, 1280, 720, kFmtR8G8B8A8Unorm), w);
  std::string out = err.stop();
  EXPECT_NE(out.find("[surface-guard] rejected implausible surface 0x20 8193x16; preserving slot=none\n"),
            std::string::npos);
  EXPECT_NE(out.find("[surfsz] surface table full (64); dropping 1:0xFFFF000 8x8\n"), std::string::npos);
}

TEST_F(LiveEngine, blits_answer_their_named_results_and_copy_only_on_1) {
  start_ok();
  // The two sources differ in format alone. Their pitches follow from it: 64 * 4 = 256 bytes and
  // 64 * 8 = 512.
  const float red[4] = {1, 0, 0, 1};
  ASSERT_GE(cleared_surface(0x100000, 64, 64, kFmtR8G8B8A8Unorm, red), 0);
  ASSERT_GE(cleared_surface(0x400000, 64, 64, kFmtR16G16B16A16Float, red), 0);
  struct Case {
    uint32_t src, spitch, dst, dpitch, w, h;
    int want;
  } cases[] = {
      {0x100000, 0, 0x800000, 256, 8, 8, 0},          // zero pitch
      {0x100000, 256, 0x800000, 256, 0, 8, 0},        // zero width
      {0x900000, 256, 0x800000, 256, 8, 8, -1},       // source in no surface
      {0x100000, 256, 0x100000 + 1024, 256, 8, 8, -4},  // the same surface
      {0x100000, 256, 0x400000, 512, 8, 8, -5},       // formats differ
      {0x100000 + 8 * 256 + 16, 256, 0x800000, 128, 16, 16, 1},  // creates the destination
  };
  // The order matters, as only the last case may create 0x800000. Its source offset, 8 * 256 + 16,
  // is row 8, column 16 / 4 = 4, so the 16 x 16 block lies well inside the 64 x 64 source.
  for (const Case& c : cases)
    EXPECT_EQ(ld_blit_surfaces(false, c.src, c.spitch, false, c.dst, c.dpitch, c.w, c.h), c.want) << std::hex << c.src;
  int d = int(ld_surface_count) - 1;
  EXPECT_EQ(ld_surfaces[d].offset, 0x800000u);
  // The refused cases asked for the same offset with a pitch of 256, which would have given a
  // width of 64. Finding 32 shows that they left no surface behind.
  EXPECT_EQ(ld_surfaces[d].width, 32u);  // destination pitch / 4
  EXPECT_EQ(ld_surfaces[d].height, 16u);
  EXPECT_EQ(ld_surfaces[d].write_kind, uint32_t(kWriteCopied));
  Ppm p;
  // The copied 16 x 16 at the origin; the rest of the new surface was never written.
  ASSERT_GE(ld_write_ppm((dir_ / "d.ppm").c_str(), &ld_surfaces[d]), 16 * 16);
  ASSERT_TRUE(read_ppm(dir_ / "d.ppm", &p));
  uint32_t copied = 0;
  for (uint32_t y = 0; y < 16; y++)
    for (uint32_t x = 0; x < 16; x++) {
      // Rows step by the width of the whole surface, not by the 16 pixels that were copied.
      const uint8_t* px = &p.rgb[(size_t(y) * p.w + x) * 3];
      copied += px[0] == 255 && px[1] == 0 && px[2] == 0;
    }
  EXPECT_EQ(copied, 16u * 16u);
}

// An RGBA8 surface of its own whose texel (x, y) is texel(x, y), copied in on the GPU; its slot.
template <typename Texel>
int filled_surface(uint32_t offset, uint32_t w, uint32_t h, Texel texel) {
  int slot = surface_table_find_or_create(0, offset, w, h, kFmtR8G8B8A8Unorm);
  if (slot < 0) return -1;
  // Texture copies need buffer rows that start on multiples of 256 bytes. A width of 64 gives
  // exactly 256; a width of 65 needs 260 and is rounded up to 512.
  const uint32_t pitch = (w * 4 + 255) & ~255u;
  GpuResourceDesc bd{kDimBuffer, 0, uint64_t(pitch) * h, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  GpuResource* buf = nullptr;
  void* p = nullptr;
  if (gpu_failed(ld.device->CreateCommittedResource(kHeapUpload, &bd, kStateGenericRead, nullptr, &buf))) return -1;
  if (gpu_failed(buf->Map(0, nullptr, &p)) || !p) return buf->Release(), -1;
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      const std::array<uint8_t, 4> t = texel(x, y);
      std::memcpy(static_cast<uint8_t*>(p) + size_t(y) * pitch + 4 * x, t.data(), 4);
    }
  GpuResource* tex = ld_surfaces[slot].color;
  // A surface's colour texture rests in the render-target state. It is moved to the copy state for
  // this one command and then put back, because later clears and draws rely on finding it there.
  ld_transition(tex, kStateRenderTarget, kStateCopyDest);
  GpuCopyLocation dst{tex, false, 0, {}}, src{buf, true, 0, {0, kFmtR8G8B8A8Unorm, w, h, 1, pitch}};
  ld.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  ld_transition(tex, kStateCopyDest, kStateRenderTarget);
  // The copy is only recorded so far and the GPU has yet to read the buffer. Releasing it here
  // would free memory still in use, so the reference is given to the deferred list.
  ld_defer_release(buf);
  return slot;
}

TEST_F(LiveEngine, resolves_copy_downsample_and_scale_between_surfaces) {
  start_ok();
  // A one-texel checker of red and blue; gradients of 10 a texel, red across and green down.
  ASSERT_GE(filled_surface(0x100000, 64, 64,
                           [](uint32_t x, uint32_t y) {
                             return (x + y) % 2 ? std::array<uint8_t, 4>{0, 0, 255, 255}
                                                : std::array<uint8_t, 4>{255, 0, 0, 255};
                           }),
            0);
  ASSERT_GE(filled_surface(0x300000, 64, 64,
                           [](uint32_t x, uint32_t y) {
                             return std::array<uint8_t, 4>{uint8_t(std::min(10 * x, 255u)),
                                                           uint8_t(std::min(10 * y, 255u)), 0, 255};
                           }),
            0);
  const float black[4] = {0, 0, 0, 1};
  // In the calls below the scale factors are fixed point with 20 fraction bits: 0x200000 is 2.0
  // and 0x180000 is 1.5. The destination offset also happens to be 0x200000, so equal numbers in
  // one call don't mean the same thing.
  int d = cleared_surface(0x200000, 32, 32, kFmtR8G8B8A8Unorm, black);
  ASSERT_GE(d, 0);
  // Nothing covers the destination: 0.
  EXPECT_EQ(ld_resolve_into_surface(false, 0x100000, 256, 0x200000, 0x200000, false, 0x900000, 128, 0, 0, 16, 16), 0);
  // A factor of 2 averages each 2 x 2 block: half red, half blue.
  EXPECT_EQ(ld_resolve_into_surface(false, 0x100000, 256, 0x200000, 0x200000, false, 0x200000, 128, 0, 0, 16, 16), 1);
  // 1.5 source texels a pixel filter between texels: pixel i centres on texel 1.5 i + 0.25.
  EXPECT_EQ(ld_resolve_into_surface(false, 0x300000, 256, 0x180000, 0x180000, false, 0x200000, 128, 16, 16, 16, 16), 1);
  // The two resolves wrote separate quarters of the 32 x 32 destination, one from (0, 0) and one
  // from (16, 16), so a single capture serves to check both.
  Ppm p;
  ASSERT_GE(ld_write_ppm((dir_ / "r.ppm").c_str(), &ld_surfaces[d]), 0);
  ASSERT_TRUE(read_ppm(dir_ / "r.ppm", &p));
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* q = &p.rgb[(size_t(y) * p.w + x) * 3];
    return std::vector<int>{q[0], q[1], q[2]};
  };
  for (uint32_t y = 0; y < 16; y++)
    for (uint32_t x = 0; x < 16; x++) {
      std::vector<int> avg = at(x, y);
      // Each block holds two red and two blue texels, so both channels average 2 * 255 / 4 =
      // 127.5. The tolerance of 1 allows either rounding.
      ASSERT_NEAR(avg[0], 128, 1) << x << "," << y;
      ASSERT_EQ(avg[1], 0) << x << "," << y;
      ASSERT_NEAR(avg[2], 128, 1) << x << "," << y;
      // Point sampling would land on whole texels, 2.5 away from these values.
      std::vector<int> scaled = at(16 + x, 16 + y);
      // Pixel 1 centres on texel 1.75, between values 10 and 20, which gives 17.5. The last pixel
      // reads around texel 22.75, below texel 26 where the gradient reaches its cap of 255, so the
      // formula holds over the whole block.
      ASSERT_NEAR(scaled[0], 15.0 * x + 2.5, 1) << x << "," << y;
      ASSERT_NEAR(scaled[1], 15.0 * y + 2.5, 1) << x << "," << y;
      ASSERT_EQ(scaled[2], 0) << x << "," << y;
    }
}

TEST_F(LiveEngine, the_descriptor_ring_hands_out_4096_tables_per_cycle) {
  start_ok();
  uint32_t slots[16] = {};
  uint64_t first = ld_descriptor_alloc(slots);
  ASSERT_NE(first, 0u);
  // Starts at 1 because the first table is already taken. When all are used, the next request
  // answers 0 and does not flush on its own.
  for (uint32_t i = 1; i < kLdDescriptorTables; i++) ASSERT_NE(ld_descriptor_alloc(slots), 0u) << i;
  EXPECT_EQ(ld_descriptor_alloc(slots), 0u);
  set_surface(0x100000, 1280, 720);
  clear_to(0xFF000000);
  live_draw_flip(0);  // the present rewinds the ring
  EXPECT_NE(ld_descriptor_alloc(slots), 0u);
}

TEST_F(LiveEngine, the_4097th_deferred_object_forces_a_retire_flush_first) {
  start_ok();
  uint32_t before = ld.flush_counts[kFlushRetire];
  std::vector<GpuResource*> objs;
  GpuResourceDesc d{kDimBuffer, 0, 256, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  for (uint32_t i = 0; i < kLdDeferredMax; i++) {
    GpuResource* r = nullptr;
    ASSERT_FALSE(gpu_failed(ld.device->CreateCommittedResource(kHeapUpload, &d, kStateGenericRead, nullptr, &r)));
    // The list takes over the reference, so the test doesn't release the object itself.
    ld_defer_release(r);
  }
  // A list that is exactly full has not flushed yet; only the next object makes it do so.
  EXPECT_EQ(ld.pending_count, kLdDeferredMax);
  EXPECT_EQ(ld.flush_counts[kFlushRetire], before);
  GpuResource* last = nullptr;
  ASSERT_FALSE(gpu_failed(ld.device->CreateCommittedResource(kHeapUpload, &d, kStateGenericRead, nullptr, &last)));
  ld_defer_release(last);
  EXPECT_EQ(ld.flush_counts[kFlushRetire], before + 1);
  // The flush emptied the list before the new object went in, so just that one is waiting.
  EXPECT_EQ(ld.pending_count, 1u);
}

TEST_F(LiveEngine, hooks_cap_ranges_at_256_and_refuse_an_inline_array_shorter_than_a_vertex) {
  start_ok();
  ld_feed_machine(0x1808, 5);
  // The 257th range is dropped and counted at once, before the end of the draw is fed.
  for (int i = 0; i < 257; i++) ld_feed_machine(0x1814, uint32_t(i));
  EXPECT_EQ(ld_draw_inputs.array_count, 256u);
  EXPECT_EQ(ld_hook_counters.qfull, 1u);
  ld_feed_machine(0x1808, 0);
  // One float4 and one float2 attribute: 24 bytes a vertex; 20 bytes of inline data.
  ld_feed_machine(0x1740, 0x42);
  ld_feed_machine(0x1744, 0x22);
  ld_feed_machine(0x1808, 5);
  for (int i = 0; i < 5; i++) ld_feed_machine(0x1818, 0);
  ld_feed_machine(0x1808, 0);
  EXPECT_EQ(ld_hook_counters.qfull, 2u);
  EXPECT_EQ(ld_draw_inputs.array_count, 0u);
  // Nothing may go missing: what the hooks saw was either queued or counted as refused.
  EXPECT_EQ(ld_hook_counters.queued + ld_hook_counters.qfull, ld_hook_counters.seen);
}

TEST_F(LiveEngine, a_clear_value_of_0_clears_depth_to_1) {
  start_ok();
  set_surface(0x100000, 64, 64);
  ld_feed_machine(0x1D8C, 0);
  ld_feed_machine(0x1D94, 0x03);
  // The zeta buffer's own depth took the clear, not the window's.
  ASSERT_EQ(ld_zeta_count, 1u);
  EXPECT_EQ(ld_zeta[0].cleared, 1u);
  EXPECT_FALSE(ld.window_depth_cleared);
  EXPECT_EQ(ld_hook_counters.clears, 1u);
  EXPECT_EQ(ld_hook_counters.badsurf, 0u);
  // An oversize target is no surface: counted, nothing drawn.
  set_surface(0x100000, 9000, 64);
  // The width of 9000 is above the table's limit of 8192, so the clear finds no target.
  clear_to(0xFFFFFFFF);
  EXPECT_EQ(ld_hook_counters.badsurf, 1u);
}

}  // namespace

namespace {

TEST_F(LiveEngine, a_synchronous_present_waits_for_the_gpu_each_time) {
  // Read at start-up, so it must be set before the engine comes up.
  setenv("LD_PIPELINE", "0", 1);
  int rc = -1;
  std::string out = start(&rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[live-draw] frame pipelining: off (LD_PIPELINE=0)\n"), std::string::npos);
  set_surface(0x100000, 1280, 720);
  clear_to(0xFF000000);
  for (int i = 0; i < 3; i++) {
    live_draw_flip(0);
    // The present's flush returned only once the GPU had done the frame.
    EXPECT_EQ(ld.fence->GetCompletedValue(), ld.fence_value) << i;
    // Without pipelining there is no second frame to prepare meanwhile, so the same context is
    // used again each time.
    EXPECT_EQ(ld.current_context, 0u);
  }
}

TEST_F(LiveEngine, flushes_rewind_the_texture_ring_and_presents_every_ring_and_table) {
  start_ok();
  set_surface(0x100000, 1280, 720);
  clear_to(0xFF000000);
  // Puts every cursor at a made-up position other than 0, so that a rewind can be told from a
  // cursor that was never moved.
  auto dirty = [] {
    for (auto& r : ld.rings) r.cursor = 512;
    ld.descriptor_cursor = 7;
    ld.sampler_tables = 3;
  };
  dirty();
  live_draw_flush(kFlushVertexRing);
  // In spite of the flush reason's name, the vertex ring keeps its cursor; a flush within a frame
  // rewinds the texture ring alone.
  EXPECT_EQ(ld.rings[kRingTexture].cursor, 0u);
  for (uint32_t i : {kRingVertex, kRingIndex, kRingVconst, kRingPconst}) EXPECT_EQ(ld.rings[i].cursor, 512u) << i;
  EXPECT_EQ(ld.descriptor_cursor, 7u);
  dirty();
  uint32_t context = ld.current_context;
  live_draw_flip(0);
  EXPECT_NE(ld.current_context, context);  // pipelined: the other frame context
  for (auto& r : ld.rings) EXPECT_EQ(r.cursor, 0u);
  EXPECT_EQ(ld.descriptor_cursor, 0u);
  EXPECT_EQ(ld.sampler_tables, 0u);
}

int64_t g_flush_ticks = 0;
int64_t flush_ticks() { return g_flush_ticks; }

TEST_F(LiveEngine, the_flush_statistics_line_comes_at_the_first_flush_after_5_seconds) {
  start_ok();
  ld_clock_ticks = flush_ticks;
  // The first flush starts the period at this tick. One tick short of 5 seconds the readback flush
  // must stay quiet but is still counted; the next flush, at exactly 5 seconds, prints the line
  // and includes itself.
  g_flush_ticks = 1000;
  tw_stderr_watch err;
  live_draw_flush(kFlushRetire);
  live_draw_flush(kFlushRetire);
  g_flush_ticks += 5 * ld.perf_freq - 1;
  live_draw_flush(kFlushReadback);
  std::string quiet = err.stop();
  EXPECT_EQ(quiet.find("[ld-flush]"), std::string::npos) << quiet;
  tw_stderr_watch err2;
  g_flush_ticks += 1;
  live_draw_flush(kFlushDescriptorRing);
  std::string line = err2.stop();
  EXPECT_NE(line.find("[ld-flush] last 5 s: retire=2 readback=1 descriptor_ring=1  memo vp 0/0 fp 0/0 (hit/miss)\n"),
            std::string::npos)
      << line;
  ld_clock_ticks = host_perf_counter;
}

TEST_F(LiveEngine, display_buffers_above_7_are_ignored_and_a_zero_size_is_invalid) {
  tw_stderr_watch err;
  // Ids run from 0 to 7, so 8 is dropped without a line. Buffer 3 is within range, but its zero
  // width leaves it marked as not valid.
  ld_register_display_buffer(8, 0, 0x1000, 5120, 1280, 720);
  ld_register_display_buffer(3, 0, 0x2000, 5120, 0, 720);
  ld_register_display_buffer(7, 0, 0x3000, 5120, 1280, 720);
  std::string out = err.stop();
  EXPECT_EQ(out.find("display buffer 8"), std::string::npos);
  EXPECT_NE(out.find("[live-draw] display buffer 7 = loc0:0x00003000 pitch=5120 1280x720\n"), std::string::npos);
  EXPECT_FALSE(ld_display_buffer(3).valid);
  EXPECT_TRUE(ld_display_buffer(7).valid);
  // Registered before the engine starts, they stay.
  start_ok();
  EXPECT_TRUE(ld_display_buffer(7).valid);
}

// The game's thread registers display buffers while the frame clock flips and the
// 2D engine resolves into them: every flip reads a whole row, never the offset of one
// registration with the valid flag of another.
TEST_F(LiveEngine, a_flip_beside_display_buffer_registrations_reads_whole_rows) {
  start_ok();
  const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
  const int shown = cleared_surface(0x100000, 64, 64, kFmtR8G8B8A8Unorm, red);
  const int hidden = cleared_surface(0x200000, 64, 64, kFmtR8G8B8A8Unorm, green);
  set_surface(0x300000, 64, 64, 8, 256);
  clear_to(0xFF0000FF);
  // The blue surface is the current target, which a flip falls back to when its display buffer is
  // not valid.
  const int current = ld_current_color_target();
  ASSERT_TRUE(shown >= 0 && hidden >= 0 && current >= 0);
  tw_stderr_watch err;  // a line for each registration
  std::atomic<bool> done{false};
  std::atomic<uint32_t> registrations{0};
  // Until the join, the test uses non-fatal checks only. A fatal one would return while the thread
  // is still joinable, and destroying it in that state ends the process.
  std::thread game([&] {
    // Buffer 0 shows the red surface, or is a buffer of no size over the green one.
    for (uint32_t i = 0; !done.load(); i++) {
      // Odd rounds pair the green offset with a zero size, even rounds the red offset with a real
      // one. Green could only be shown by mixing the offset of one row with the valid flag of the
      // other.
      if (i & 1)
        ld_register_display_buffer(0, 0, 0x200000, 256, 0, 0);
      else
        ld_register_display_buffer(0, 0, 0x100000, 256, 64, 64);
      registrations.fetch_add(1);
    }
  });
  while (registrations.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 48; i++) {
    ld_resolve_display_buffer(false, 0x300000, false, 0x100000);
    live_draw_flip(0);
    const int slot = ld_present_state.last_present_slot;
    // A valid row shows red and an invalid one falls back to the current target; the hidden slot
    // would mean a mixed row. The slot is compared rather than the colour, because the resolves
    // may change what a surface holds.
    EXPECT_TRUE(slot == shown || slot == current) << "flip " << i << " showed surface " << slot;
  }
  // Must be set before the join, or the registering loop would never end.
  done.store(true);
  game.join();
  // Whatever else was said (a race report among it) stays in the test's output.
  std::istringstream said(err.stop());
  for (std::string line; std::getline(said, line);)
    if (line.rfind("[live-draw] display buffer 0 = ", 0) != 0) std::fprintf(stderr, "%s\n", line.c_str());
  EXPECT_EQ(ld_present_count, 48u);
}

}  // namespace

namespace {

int g_overlay_draws = 0;
int overlay_wanted() { return 1; }
void overlay_draw(GpuDevice* device, GpuCommandQueue* queue, GpuCommandList* list, GpuResource* back, GpuCpuHandle rtv,
                  uint32_t width, uint32_t height) {
  g_overlay_draws++;
  EXPECT_EQ(device, ld.device);
  EXPECT_EQ(queue, ld.queue);
  EXPECT_EQ(width, 1280u);
  EXPECT_EQ(height, 720u);
  EXPECT_TRUE(back == ld.back_buffers[0] || back == ld.back_buffers[1]);
  // Over the frame: a green band across the top.
  const float green[4] = {0, 1, 0, 1};
  // The rectangle's lower edge is exclusive, so the band covers rows 0 to 99 and the rest of the
  // frame must show the surface.
  GpuRect band{0, 0, 1280, 100};
  list->ClearRenderTargetView(rtv, green, 1, &band);
}

TEST_F(LiveEngine, the_overlay_draws_over_the_presented_surface_in_the_same_frame) {
  start_ok();
  overlay_wanted_hook = overlay_wanted;
  overlay_draw_hook = overlay_draw;
  set_surface(0x100000, 1280, 720);
  clear_to(0xFF204080);
  live_draw_flip(0);
  EXPECT_EQ(g_overlay_draws, 1);
  auto frames = tw_saved_frames(host_window_id(static_cast<host_window*>(gcm_live_draw.window_handle())));
  ASSERT_FALSE(frames.empty());
  tw_rgb_image img;
  ASSERT_TRUE(tw_read_image(frames.back(), &img));
  // Row 50 lies inside the band and row 400 below it, which proves both that the overlay came last
  // and that it did not replace the frame.
  EXPECT_EQ(std::vector<int>({img.at(640, 50)[0], img.at(640, 50)[1], img.at(640, 50)[2]}), std::vector<int>({0, 255, 0}));
  EXPECT_EQ(std::vector<int>({img.at(640, 400)[0], img.at(640, 400)[1], img.at(640, 400)[2]}),
            std::vector<int>({0x20, 0x40, 0x80}));
  // Without the wanted answer the overlay is not asked to draw.
  overlay_wanted_hook = nullptr;
  live_draw_flip(0);
  EXPECT_EQ(g_overlay_draws, 1);
  // The hooks are global and would otherwise still be called in later tests.
  overlay_draw_hook = nullptr;
}

}  // namespace
