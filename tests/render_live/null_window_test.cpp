// The null backend's window: its procedure with the overlay's first refusal, Esc and
// the close box, the painted status, the title with the frame rate, and the clear
// colour of its backend table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/env.h"
#include "gcm/frame_clock.h"
#include "gcm/rsx_backend.h"
#include "host/window.h"
#include "render_live/ld_window.h"
#include "tests/support/frame_check.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {

// Milliseconds that stand still unless a test adds to them. The value carries over between tests,
// so only differences matter.
uint64_t g_ms = 100000;
uint64_t fake_ms() { return g_ms; }

class NullWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tw_offscreen_video_env("nullwin");
    env_cache_reset();
    // Replaces the window's time source, so the title's one-second period can be stepped by hand.
    null_tick_ms = fake_ms;
  }
  void TearDown() override { tw_offscreen_video_cleanup(dir_); }
  host_window* open(const char* title = "t") {
    // Watches descriptor 1, standard output, where this backend prints; the watch's default is
    // standard error.
    tw_stderr_watch out(1);
    int rc = null_backend_init(1280, 720, title);
    std::string text = out.stop();
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("[RSX null] Window created: 1280x720\n"), std::string::npos) << text;
    return static_cast<host_window*>(gcm_live_draw.window_handle());
  }
  // Pumps until the window's messages are taken (the injected ones go through SDL).
  int pump_a_while() {
    // Stops early at the first nonzero answer, which means that the window was closed. The limit
    // of 20 keeps a window that stays open from looping forever.
    int rc = 0;
    for (int i = 0; i < 20 && rc == 0; i++) rc = gcm_live_draw.pump_messages();
    return rc;
  }
  std::filesystem::path dir_;
};

int64_t g_consumed = 0;
// A nonzero answer keeps the message from the window; 0 passes it on.
int64_t consume_close(void*, uint32_t message, uint64_t, int64_t) {
  if (message != host_wm_close) return 0;
  g_consumed++;
  return 1;
}
std::vector<uint32_t> g_seen_keys;
int64_t watch_keys(void*, uint32_t message, uint64_t wparam, int64_t) {
  if (message == host_wm_keydown) g_seen_keys.push_back(uint32_t(wparam));
  return 0;
}

TEST_F(NullWindow, esc_closes_the_window_other_keys_reach_the_overlay_first_and_are_swallowed) {
  host_window* w = open();
  ASSERT_TRUE(w);
  overlay_msg_hook = watch_keys;
  host_window_inject_key(w, 'A', true, false);
  EXPECT_EQ(pump_a_while(), 0);
  EXPECT_TRUE(host_window_alive(w));
  host_window_inject_key(w, host_vk_escape, true, false);
  EXPECT_NE(pump_a_while(), 0);
  EXPECT_FALSE(host_window_alive(w));
  // Esc is in the list too, so the overlay saw it before the window acted on it.
  EXPECT_EQ(g_seen_keys, std::vector<uint32_t>({'A', host_vk_escape}));
  overlay_msg_hook = nullptr;
}

TEST_F(NullWindow, an_overlay_answering_for_the_close_box_keeps_the_window_open) {
  host_window* w = open();
  overlay_msg_hook = consume_close;
  host_window_inject_close(w);
  EXPECT_EQ(pump_a_while(), 0);
  EXPECT_EQ(g_consumed, 1);
  EXPECT_TRUE(host_window_alive(w));
  overlay_msg_hook = nullptr;
  // With the hook gone, the same message now reaches the window and closes it.
  host_window_inject_close(w);
  EXPECT_NE(pump_a_while(), 0);
  EXPECT_FALSE(host_window_alive(w));
}

TEST_F(NullWindow, the_title_defaults_and_is_refreshed_at_most_once_a_second) {
  host_window* w = open(nullptr);
  EXPECT_EQ(host_window_title(w), "tarnwheel");
  // The first pump only starts the period. At 999 ms the title is unchanged, and at exactly 1000
  // it is rewritten.
  gcm_live_draw.pump_messages();
  EXPECT_EQ(host_window_title(w), "tarnwheel");
  g_ms += 999;
  gcm_live_draw.pump_messages();
  EXPECT_EQ(host_window_title(w), "tarnwheel");
  g_ms += 1;
  gcm_live_draw.pump_messages();
  // No present yet, no frame counted: the null frame count's rate, 0.
  EXPECT_EQ(host_window_title(w), "tarnwheel | FPS: 0.00 | draws: 0 | 1280x720");
}

TEST_F(NullWindow, a_null_clear_paints_the_status_background_in_exactly_that_colour) {
  host_window* w = open();
  RsxBackendOps* ops = rsx_get_backend();
  ASSERT_EQ(ops, &null_backend_ops);
  ops->clear(ops->ctx, 0xF0, 0x7F112233, 1.0f, 0);
  // The input is alpha, red, green, blue, while the stored value has blue highest and red lowest,
  // with alpha dropped: 0x7F112233 becomes 0x332211.
  EXPECT_EQ(g_null.clear_color, 0x332211u);
  ops->present(ops->ctx);
  gcm_live_draw.pump_messages();
  auto frames = tw_saved_frames(host_window_id(w));
  ASSERT_FALSE(frames.empty());
  tw_rgb_image img;
  ASSERT_TRUE(tw_read_image(frames.back(), &img));
  // The corner is background; the text's white is somewhere in its first line.
  const uint8_t* p = img.at(img.width - 1, img.height - 1);
  EXPECT_EQ(std::vector<int>({p[0], p[1], p[2]}), std::vector<int>({0x11, 0x22, 0x33}));
  bool white = false;
  // The background's red is 0x11 and its blue 0x33, so a pixel with both above 200 can only come
  // from the text.
  for (uint32_t y = 10; y < 26 && !white; y++)
    for (uint32_t x = 10; x < 300 && !white; x++) white = img.at(x, y)[0] > 200 && img.at(x, y)[2] > 200;
  EXPECT_TRUE(white);
  // Owned by the live-draw engine, the window is no longer repainted.
  gcm_live_draw.set_window_owned(1);
  ops->present(ops->ctx);
  gcm_live_draw.pump_messages();
  // An unchanged number of saved frames shows that nothing was painted after the handover.
  EXPECT_EQ(tw_saved_frames(host_window_id(w)).size(), frames.size());
}

TEST_F(NullWindow, the_draw_calls_log_their_first_20) {
  open();
  RsxBackendOps* ops = rsx_get_backend();
  tw_stderr_watch out(1);
  // The loop number is passed as the first vertex, so each line names its call: 19 is the
  // twentieth and last to be logged.
  for (int i = 0; i < 25; i++) ops->draw_arrays(ops->ctx, 5, uint32_t(i), 3);
  std::string text = out.stop();
  EXPECT_NE(text.find("[RSX null] draw_arrays(prim=5, first=19, count=3)\n"), std::string::npos);
  EXPECT_EQ(text.find("first=20,"), std::string::npos);
}

}  // namespace
