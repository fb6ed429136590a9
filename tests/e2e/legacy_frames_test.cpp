// The sample title through the legacy renderer: its start-up lines, its draw, and
// every frame it presented, saved by SDL's offscreen driver, shows a screen clear
// colour: the start-up's until the sample's colour clear, then that clear's.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/sample_working_dir.h"
#include "tests/support/expect_lines.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/frame_check.h"
#include "tests/support/offscreen_video.h"

namespace {

TEST(LegacyFrames, sample_presents_frames_of_the_screen_clear_colour) {
  auto dir = tw_offscreen_video_env("e2e_frames");
  tw_sample_cheats_into(dir);
  setenv("PS3_GAMEDATA_ROOT", (dir / "gamedata").c_str(), 1);
  std::string out;
  std::string cmd = "PS3_STDIO_UNBUFFERED=1 " + tw_sh_quote(TW_TARNWHEEL) + " " +
                    tw_sh_quote(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN");
  ASSERT_EQ(tw_test_run(cmd, &out), 0) << out;
  tw_expect_in_order(out, {"[D3D12] Device created on default adapter (feature level 11.0)",
                           "[D3D12] Backend ready: 1280x720", "[D3D12] draw_arrays #1 prim=5 first=0 count=3\n",
                           "[RSX] CLEAR_SURFACE mask=0xF3 color=0xFF204080\n", "sample: all checks passed"});
  // The game window is the process's first.
  auto frames = tw_saved_frames(1);
  ASSERT_FALSE(frames.empty()) << out;
  // The process may end while SDL writes its last frame: that one only when it is
  // complete (a 24-bit image of the window's size).
  constexpr uintmax_t kFrameFile = 54 + 1280 * 720 * 3;
  size_t cleared = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    if (i + 1 == frames.size() && std::filesystem::file_size(frames[i]) != kFrameFile) continue;
    tw_rgb_image img;
    ASSERT_TRUE(tw_read_image(frames[i], &img)) << frames[i];
    const uint8_t* p = img.at(0, 0);
    // 0xFF204080 once the sample cleared; until then the start-up's (0, 0, 0.1).
    bool sample_colour = p[0] == 32 && p[1] == 64 && p[2] == 128;
    if (sample_colour) cleared++;
    EXPECT_TRUE(sample_colour || cleared == 0) << frames[i] << " after a frame of the sample's clear colour";
    tw_expect_frame_colour(frames[i], 1280, 720, sample_colour ? std::vector<int>{32, 64, 128} : std::vector<int>{0, 0, 26});
  }
  EXPECT_GT(cleared, 0u);
}

}  // namespace
