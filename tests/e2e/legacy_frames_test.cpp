// The sample title through the legacy renderer: its start-up lines, its draw, and
// every frame it presented, saved by SDL's offscreen driver, shows a screen clear
// colour (the start-up's until the sample's colour clear, then that clear's) and, in
// the frames of the sample's draw, its triangle over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/sample_working_dir.h"
#include "tests/support/expect_lines.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/offscreen_video.h"

namespace {

TEST(LegacyFrames, sample_presents_frames_of_the_screen_clear_colour) {
  auto dir = tw_offscreen_video_env("e2e_frames");
  tw_sample_cheats_into(dir);
  setenv("PS3_GAMEDATA_ROOT", (dir / "gamedata").c_str(), 1);
  setenv("RSX_D3D12_SHADER_CACHE_DIR", TW_BIN_DIR "/shader_cache_tests", 1);
  std::string out;
  std::string cmd = "PS3_STDIO_UNBUFFERED=1 " + tw_sh_quote(TW_TARNWHEEL) + " " +
                    tw_sh_quote(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN");
  ASSERT_EQ(tw_test_run(cmd, &out), 0) << out;
  tw_expect_in_order(out, {"[D3D12] Device created on default adapter (feature level 11.0)",
                           "[D3D12] Backend ready: 1280x720", "[D3D12] draw_arrays #1 prim=5 first=0 count=3\n",
                           "[VP] per-draw VS cached (hash=0x", ", 5 instrs, slot 0)\n",
                           "[VP] pipeline ready (5 instrs)\n",
                           "[RSX] CLEAR_SURFACE mask=0xF3 color=0xFF204080\n", "sample: all checks passed"});
  // The game window is the process's first.
  auto frames = tw_saved_frames(1);
  ASSERT_FALSE(frames.empty()) << out;
  // The process may end while SDL writes its last frame: that one only when it is
  // complete (a 24-bit image of the window's size).
  constexpr uintmax_t kFrameFile = 54 + 1280 * 720 * 3;
  size_t cleared = 0, triangles = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    if (i + 1 == frames.size() && std::filesystem::file_size(frames[i]) != kFrameFile) continue;
    tw_rgb_image img;
    ASSERT_TRUE(tw_read_image(frames[i], &img)) << frames[i];
    const uint8_t* p = img.at(0, 0);
    // 0xFF204080 once the sample cleared; until then the start-up's (0, 0, 0.1).
    bool sample_colour = p[0] == 32 && p[1] == 64 && p[2] == 128;
    if (sample_colour) cleared++;
    EXPECT_TRUE(sample_colour || cleared == 0) << frames[i] << " after a frame of the sample's clear colour";
    std::vector<int> clear = sample_colour ? std::vector<int>{32, 64, 128} : std::vector<int>{0, 0, 26};
    ASSERT_EQ(img.width, 1280u);
    ASSERT_EQ(img.height, 720u);
    for (auto [x, y] : {std::pair{0u, 0u}, {1279u, 719u}, {100u, 600u}}) {
      const uint8_t* c = img.at(x, y);
      EXPECT_EQ(std::vector<int>({c[0], c[1], c[2]}), clear) << frames[i] << " at " << x << "," << y;
    }
    // The centre shows the clear colour or the sample's triangle: colour 0 there is
    // (0.25, 0.25, 0.5) times the fragment program's constant (1, 0.5, 0.25).
    const uint8_t* m = img.at(640, 360);
    std::vector<int> centre{m[0], m[1], m[2]};
    bool triangle = centre == std::vector<int>{64, 32, 32};
    triangles += triangle;
    EXPECT_TRUE(triangle || centre == clear) << frames[i];
  }
  EXPECT_GT(cleared, 0u);
  EXPECT_GT(triangles, 0u);
}

// The sample's shaders are compiled by its first run; the second finds them on disk
// and writes no file.
TEST(LegacyFrames, a_second_run_of_the_sample_finds_its_shaders_on_disk) {
  namespace fs = std::filesystem;
  auto dir = tw_offscreen_video_env("e2e_shader_cache");
  tw_sample_cheats_into(dir);
  setenv("PS3_GAMEDATA_ROOT", (dir / "gamedata").c_str(), 1);
  setenv("RSX_D3D12_SHADER_CACHE_DIR", (dir / "cache").c_str(), 1);
  std::string cmd = "PS3_STDIO_UNBUFFERED=1 " + tw_sh_quote(TW_TARNWHEEL) + " " +
                    tw_sh_quote(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN");
  std::string out;
  ASSERT_EQ(tw_test_run(cmd, &out), 0) << out;
  EXPECT_NE(out.find("[d3d12-shader] disk cache at " + (dir / "cache").string() + "\n"), std::string::npos) << out;
  auto listing = [&] {
    std::vector<std::pair<std::string, fs::file_time_type>> files;
    for (auto& e : fs::directory_iterator(dir / "cache")) files.emplace_back(e.path().filename(), e.last_write_time());
    std::sort(files.begin(), files.end());
    return files;
  };
  auto first = listing();
  ASSERT_FALSE(first.empty());
  for (auto& f : first) EXPECT_EQ(f.first.size(), 16u + 1 + 8 + 5) << f.first;
  ASSERT_EQ(tw_test_run(cmd, &out), 0) << out;
  EXPECT_NE(out.find("[VP] pipeline ready (5 instrs)"), std::string::npos) << out;
  EXPECT_EQ(listing(), first);
}

}  // namespace
