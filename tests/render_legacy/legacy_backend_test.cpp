// The legacy renderer's start-up, present gate, window procedure and GPU wait on the
// CPU driver and SDL's offscreen video, with saved frames read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/env.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_flip.h"
#include "host/gpu.h"
#include "host/sdl.h"
#include "host/window.h"
#include "render_legacy/legacy_backend.h"
#include "tests/support/expect_lines.h"
#include "tests/support/frame_check.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {

LegacyState& S = g_legacy;

// A record of the frame with only the fields the gate reads.
void set_record(uint32_t i, uint32_t is_clear, uint32_t rt, uint32_t is_vp) {
  S.records[i] = {};
  S.records[i].is_clear = is_clear;
  S.records[i].rt = rt;
  S.records[i].is_vp = is_vp;
}

// Start-up through the frame clock's seam, with its standard output.
std::string start(int* rc) {
  tw_stderr_watch out(1);
  *rc = gcm_legacy_renderer.backend_init(1280, 720, "gate test");
  return out.stop();
}

class LegacyBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = tw_offscreen_video_env("legacy"); }
  void SetUp() override { env_cache_reset(); }
  static std::filesystem::path dir_;
};
std::filesystem::path LegacyBackend::dir_;

TEST_F(LegacyBackend, start_up_prints_its_lines_in_order_and_registers_the_table) {
  int rc = -1;
  std::string out = start(&rc);
  ASSERT_EQ(rc, 0) << out;
  tw_expect_in_order(out, {"[D3D12] Device created on default adapter (feature level 11.0)\n",
                        "[D3D12] Depth buffer created (1280x720 D24S8)\n",
                        "[D3D12] Pipeline state created (triangle class)\n",
                        "[D3D12] Pipeline state created (line class)\n",
                        "[D3D12] Pipeline state created (point class)\n",
                        "[D3D12] Pipeline state created (textured class)\n",
                        "[D3D12] Vertex buffer created (13824 KB)\n", "[D3D12] VP path resources: rootsig=0x",
                        "[D3D12] Initialization complete (1280x720, 2 buffers, pipeline=ready)\n",
                        "[D3D12] Backend ready: 1280x720\n"});
  EXPECT_EQ(out.find("tearing"), std::string::npos);
  EXPECT_EQ(out.find("[rdoc]"), std::string::npos);
  RsxBackendOps* ops = rsx_get_backend();
  ASSERT_EQ(ops, &S.ops);
  EXPECT_EQ(ops->ctx, &S);
  EXPECT_TRUE(ops->present && ops->set_render_target && ops->set_shader && ops->set_vertex_attribs);
  EXPECT_TRUE(ops->clear && ops->draw_arrays && ops->draw_indexed && ops->bind_texture);
  EXPECT_FALSE(ops->set_color_mask || ops->set_alpha_test);
  EXPECT_EQ(S.samplers_used, 2u);
  EXPECT_TRUE(S.vp_root && S.vp_vb && S.vp_ib && S.vp_cb && S.vp_cb2 && S.fixed_ready);
  EXPECT_EQ(S.ready, 1u);
}

// Each replayed and presented frame lands as a saved frame of the screen clear colour.
TEST_F(LegacyBackend, present_gate_replays_as_the_frame_and_its_records_ask) {
  int rc = -1;
  start(&rc);
  ASSERT_EQ(rc, 0);
  uint32_t id = host_window_id(S.window);
  auto frames = [&] { return tw_saved_frames(id).size(); };
  auto gate = [&] { gcm_legacy_renderer.present_gate(); };
  host_window_pump();

  // Before any content: every call presents an empty frame.
  size_t f0 = frames();
  uint64_t n0 = S.frame_counter;
  gate();
  gate();
  EXPECT_EQ(S.frame_counter, n0 + 2);
  host_window_pump();
  EXPECT_EQ(frames(), f0 + 2);

  // A frame that draws on the screen: replayed, presented, content seen, count published.
  S.record_count = 3;
  set_record(0, 1, 0, 0);
  set_record(1, 0, 0, 0);
  set_record(2, 0, 0x100000, 1);
  uint32_t index = S.frame_index;
  gate();
  EXPECT_EQ(S.content_seen, 1);
  EXPECT_EQ(gcm_legacy_renderer.draw_count(), 3u);
  EXPECT_EQ(S.record_count, 0u);
  EXPECT_NE(S.frame_index, index);
  // No records once content was seen: nothing replayed.
  uint64_t n1 = S.frame_counter;
  gate();
  EXPECT_EQ(S.frame_counter, n1);
  // Only offscreen records: replayed without a present (the back buffer stays).
  S.record_count = 1;
  set_record(0, 0, 0x200000, 1);
  index = S.frame_index;
  gate();
  EXPECT_EQ(S.frame_counter, n1 + 1);
  EXPECT_EQ(S.frame_index, index);
  EXPECT_EQ(S.record_count, 0u);
  // A flip whose frame a screen clear already replayed.
  S.clear_presents = 1;
  S.flips_at_clear = cellGcm_flip_request_count();
  S.record_count = 1;
  set_record(0, 0, 0, 0);
  gate();
  EXPECT_EQ(S.frame_counter, n1 + 1);
  EXPECT_EQ(S.record_count, 1u);
  S.clear_presents = 0;
  S.record_count = 0;
  // GCM_GUEST_FB: every call presents.
  setenv("GCM_GUEST_FB", "0,1280,720,5120", 1);
  env_cache_reset();
  gate();
  EXPECT_EQ(S.frame_counter, n1 + 2);
  unsetenv("GCM_GUEST_FB");
  env_cache_reset();

  // Every saved frame shows the clear colour (0, 0, 0.1) as (0, 0, 26).
  host_window_pump();
  auto saved = tw_saved_frames(id);
  ASSERT_GE(saved.size(), f0 + 4);
  for (const auto& f : saved) tw_expect_frame_colour(f, 1280, 720, {0, 0, 26});
}

TEST_F(LegacyBackend, window_procedure_closes_on_close_and_escape_and_captures_f12_once) {
  int rc = -1;
  start(&rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(gcm_legacy_renderer.pump_messages(), 0);
  // F12 held: the first press asks for a capture, its repeats do not.
  ASSERT_TRUE(host_window_inject_key(S.window, host_vk_f12, true, true));
  EXPECT_EQ(gcm_legacy_renderer.pump_messages(), 0);
  EXPECT_EQ(S.capture_request, 0u);
  ASSERT_TRUE(host_window_inject_key(S.window, host_vk_f12, true, false));
  EXPECT_EQ(gcm_legacy_renderer.pump_messages(), 0);
  EXPECT_EQ(S.capture_request, 1u);
  // A controller event stays queued for the pads.
  int before = host_sdl_queued_events(0x600, 0x6FF);
  host_window_inject_controller_added(0);
  gcm_legacy_renderer.pump_messages();
  EXPECT_EQ(host_sdl_queued_events(0x600, 0x6FF), before + 1);
  // Escape closes like the close button: the window goes, the pump answers -1 from now on.
  host_window* w = S.window;
  ASSERT_TRUE(host_window_inject_key(w, host_vk_escape, true, false));
  EXPECT_EQ(gcm_legacy_renderer.pump_messages(), -1);
  EXPECT_EQ(S.close_flag, 1u);
  EXPECT_FALSE(host_window_alive(w));
  EXPECT_EQ(gcm_legacy_renderer.pump_messages(), -1);
}

TEST_F(LegacyBackend, close_button_closes_and_quit_ends_the_pump) {
  int rc = -1;
  start(&rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(host_window_inject_close(S.window));
  EXPECT_EQ(gcm_legacy_renderer.pump_messages(), -1);
  EXPECT_EQ(S.close_flag, 1u);
}

TEST_F(LegacyBackend, vsync_switch_and_renderdoc_library_at_start_up) {
  struct Case {
    const char* vsync;
    bool tearing;
    const char* line;  // null: no tearing line
  } cases[] = {{nullptr, false, nullptr},
               {"1", false, nullptr},
               {"yes", false, nullptr},
               {"0", false, "[D3D12] D3D12_VSYNC=0: tearing not supported\n"},
               {"0", true, "[D3D12] D3D12_VSYNC=0: tearing allowed\n"}};
  for (const Case& c : cases) {
    if (c.vsync)
      setenv("D3D12_VSYNC", c.vsync, 1);
    else
      unsetenv("D3D12_VSYNC");
    gpu_test_hooks().tearing = c.tearing;
    env_cache_reset();
    int rc = -1;
    std::string out = start(&rc);
    EXPECT_EQ(rc, 0) << out;
    if (c.line)
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    else
      EXPECT_EQ(out.find("tearing"), std::string::npos) << (c.vsync ? c.vsync : "unset");
    // Presents: interval 0 with the tearing flag only when the chain was made with it.
    gcm_legacy_renderer.present_gate();
    EXPECT_EQ(S.present_failures, 0u) << (c.vsync ? c.vsync : "unset");
  }
  unsetenv("D3D12_VSYNC");
  gpu_test_hooks().tearing = false;

  setenv("RENDERDOC_DLL", "/nonexistent/librenderdoc.so", 1);
  env_cache_reset();
  int rc = -1;
  std::string out = start(&rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("[rdoc] cannot load RenderDoc from /nonexistent/librenderdoc.so\n"), std::string::npos) << out;
  EXPECT_EQ(S.renderdoc, nullptr);

  setenv("RENDERDOC_DLL", TW_RENDERDOC_STANDIN, 1);
  setenv("RENDERDOC_DIR", "caps", 1);
  setenv("RENDERDOC_MAX", "3", 1);
  env_cache_reset();
  out = start(&rc);
  EXPECT_EQ(rc, 0);
  tw_expect_in_order(out, {"[rdoc-standin] template caps/gcm\n", "[rdoc] RenderDoc loaded; up to 3 captures as caps/gcm_*.rdc\n",
                        "[D3D12] Backend ready"});
  EXPECT_NE(S.renderdoc, nullptr);
  EXPECT_EQ(S.capture_limit, 3);
  unsetenv("RENDERDOC_DLL");
  unsetenv("RENDERDOC_DIR");
  unsetenv("RENDERDOC_MAX");
}

TEST_F(LegacyBackend, gpu_wait_reports_stuck_work_and_a_removed_device_ends_it) {
  int rc = -1;
  start(&rc);
  ASSERT_EQ(rc, 0);
  gpu_test_hold_submissions(S.queue, true);
  tw_stderr_watch out(1);
  wait_for_gpu();
  std::string text = out.stop();
  tw_expect_in_order(text, {"[D3D12] wait_for_gpu STUCK 2s: want ", "[D3D12] wait_for_gpu STUCK 4s: want ",
                         "[D3D12] wait_for_gpu STUCK 6s: want "});
  EXPECT_NE(text.find("removed=0x00000000"), std::string::npos);
  // The next frames find their allocator's work pending: the layer refuses the reset,
  // nothing is recorded or presented, the records are dropped and the parity stays
  // (the GPU may still read that half); one line tells of the run of skipped frames.
  gpu_test_remove_device(S.device);
  const std::string skipped = "[D3D12] replay skipped: ";
  auto frame = [&] {
    S.record_count = 2;
    set_record(0, 0, 0, 1);
    set_record(1, 1, 0, 1);
    tw_stderr_watch w(1);
    render_frame();
    EXPECT_EQ(S.record_count, 0u);
    return w.stop();
  };
  // Frames record until one finds its slot's work still pending.
  bool skipping = false;
  for (int i = 0; i < 4 && !skipping; ++i) {
    uint32_t parity = S.parity;
    text = frame();
    EXPECT_EQ(text.find("STUCK 4s"), std::string::npos) << text;
    skipping = text.find(skipped) != std::string::npos;
    if (skipping) {
      EXPECT_EQ(S.parity, parity);
    }
  }
  ASSERT_TRUE(skipping);
  uint64_t n = S.frame_counter;
  uint32_t parity = S.parity;
  text = frame();
  EXPECT_EQ(text.find(skipped), std::string::npos) << text;  // one line per run
  EXPECT_EQ(S.frame_counter, n + 1);
  EXPECT_EQ(S.parity, parity);
  gpu_test_hold_submissions(S.queue, false);
}

}  // namespace
