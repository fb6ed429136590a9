// The overlay in the running title: the pad combination opens the menu and blinds
// the pad under the default renderer (unless the overlay is switched off), the
// live-draw present sets ImGui up, and a title that keeps flipping gets its 90th
// overlay frame captured, and the pad alone picks a game speed in the menu.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sample/step_overlay.h"
#include "sample/step_pad.h"
#include "tests/e2e/sample_working_dir.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kSample = tw_sh_quote(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN");

struct TitleRun {
  fs::path dir;
  explicit TitleRun(const char* tag) {
    dir = tw_offscreen_video_env(tag);
    unsetenv("SDL_VIDEO_OFFSCREEN_SAVE_FRAMES");
    tw_sample_cheats_into(dir);
    setenv("PS3_GAMEDATA_ROOT", (dir / "gamedata").c_str(), 1);
    setenv("RSX_D3D12_SHADER_CACHE_DIR", TW_BIN_DIR "/shader_cache_tests", 1);
    // The overlay's fonts: only the Korean and Japanese ones, cached in the run's folder.
    std::ofstream(dir / "fonts.conf") << "<?xml version=\"1.0\"?>\n<fontconfig>\n"
                                         "  <dir>/usr/share/fonts/truetype/nanum</dir>\n"
                                         "  <dir>/usr/share/fonts/opentype/ipafont-gothic</dir>\n"
                                         "  <cachedir>" << (dir / "fc-cache").string() << "</cachedir>\n</fontconfig>\n";
    setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  }
  ~TitleRun() { tw_offscreen_video_cleanup(dir); }
  std::string run(const std::string& env, const std::string& elf, int want = 0) {
    std::string out;
    EXPECT_EQ(tw_test_run("PS3_STDIO_UNBUFFERED=1 " + env + " " + tw_sh_quote(TW_TARNWHEEL) + " " + elf, &out), want)
        << out;
    return out;
  }
};

std::string pad_line(const char* buttons) {
  using namespace sample::pad;
  return std::string(kLinePad) + "connected" + kLineButtons + buttons + kLineStick;
}

TEST(OverlayE2e, l3_r3_opens_the_menu_and_the_title_reads_a_neutral_pad) {
  TitleRun r("e2e_overlay_pad");
  std::string out = r.run("PAD_SCRIPT=0:0x0006", kSample);
  EXPECT_EQ(tw_count_of(out, "[overlay] opened\n"), 1u) << out;
  EXPECT_NE(out.find(pad_line("0000")), std::string::npos) << out;
  EXPECT_NE(out.find("sample: all checks passed"), std::string::npos) << out;
  out = r.run("PAD_SCRIPT=0:0x0006 VESK_OVERLAY=0", kSample);
  EXPECT_EQ(out.find("[overlay]"), std::string::npos) << out;
  EXPECT_NE(out.find(pad_line("0006")), std::string::npos) << out;
}

TEST(OverlayE2e, live_draw_present_sets_imgui_up_over_the_title) {
  TitleRun r("e2e_overlay_live");
  std::string out = r.run("RSX_LIVE_DRAW=1 VESK_OVERLAY_OPEN=1", kSample);
  EXPECT_EQ(tw_count_of(out, "[overlay] opened\n"), 1u) << out;
  EXPECT_NE(out.find("[overlay] ImGui 1.86 on the live renderer, font 19 px\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("ImGui init failed"), std::string::npos) << out;
  EXPECT_NE(out.find("sample: all checks passed"), std::string::npos) << out;
  // Nothing of the overlay's lands outside "cheats".
  EXPECT_FALSE(fs::exists(r.dir / "imgui.ini"));
}

// The sample's executable with the fixture's flip loop as its entry.
std::string flipping_title(const fs::path& dir) {
  std::ifstream in(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN", std::ios::binary);
  std::vector<char> elf((std::istreambuf_iterator<char>(in)), {});
  uint64_t entry = sample::overlay::kOpdFlipLoop;
  for (int i = 0; i < 8; i++) elf[24 + i] = char(entry >> (56 - 8 * i));  // e_entry, big-endian
  fs::path usrdir = dir / "disc/PS3_GAME/USRDIR";
  fs::create_directories(usrdir);
  std::ofstream(usrdir / "EBOOT.BIN", std::ios::binary).write(elf.data(), std::streamsize(elf.size()));
  return tw_sh_quote((usrdir / "EBOOT.BIN").string());
}

// The title quits with the menu open on the players tab while it flips: the flip
// loop at its end, the sample when its live-draw check fails (its shader files are
// looked for where the run left none). The end of the process lingers after exit's
// destructors: a frame clock still drawing then reads the overlay's torn-down objects.
TEST(OverlayE2e, the_title_quits_with_the_menu_open_and_nothing_draws_over_the_torn_down_objects) {
  struct {
    const char* tag;
    bool check_fails;  // else the flip loop
    int want;
  } cases[] = {{"e2e_overlay_quit_flipping", false, 0}, {"e2e_overlay_quit_failing", true, 1}};
  for (const auto& c : cases) {
    TitleRun r(c.tag);
    std::string env = "TW_EXIT_HOLD_MS=1500 RSX_LIVE_DRAW=1 VESK_OVERLAY_OPEN=1 VESK_OVERLAY_TAB=1 "
                      "VESK_OVERLAY_OPEN_ALL=1";
    // Every frame dumped: the presents lag behind the flips up to the end.
    fs::create_directories(r.dir / "hdd0/live_draw");
    const std::string hdd0 = (r.dir / "hdd0").string();
    env += " PS3_HDD0_ROOT=" + tw_sh_quote(hdd0) + " LD_FRAME_DUMP=" + tw_sh_quote(hdd0 + "/live_draw") +
           " LD_FRAME_DUMP_EVERY=1";
    if (c.check_fails) env += " RSX_SHADER_CACHE_DIR=" + tw_sh_quote((r.dir / "elsewhere").string());
    std::string out = r.run(env, c.check_fails ? kSample : flipping_title(r.dir), c.want);
    EXPECT_EQ(tw_count_of(out, "[overlay] opened\n"), 1u) << c.tag << out;
    EXPECT_NE(out.find("[overlay] ImGui 1.86 on the live renderer"), std::string::npos) << c.tag << out;
    if (c.check_fails) {
      EXPECT_NE(out.find("sample: live-draw triangle check failed"), std::string::npos) << out;
    }
    for (const char* fault : {"Sanitizer", "runtime error:", "double free", "free(): ", "corrupted", "[exit]"})
      EXPECT_EQ(out.find(fault), std::string::npos) << c.tag << ": " << fault << "\n" << out;
  }
}

TEST(OverlayE2e, a_flipping_title_gets_its_overlay_frame_captured) {
  TitleRun r("e2e_overlay_shot");
  std::string elf = flipping_title(r.dir);
  std::string shot = (r.dir / "shot.bmp").string();
  std::string out = r.run("RSX_LIVE_DRAW=1 VESK_OVERLAY_OPEN=1 VESK_OVERLAY_SHOT=" + tw_sh_quote(shot), elf);
  EXPECT_NE(out.find("[overlay] shot " + shot + " (1280x720)\n"), std::string::npos) << out;
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_EQ(fs::file_size(shot), 54u + 1280u * 720u * 4u);
  std::string missing = (r.dir / "none" / "shot.bmp").string();
  out = r.run("RSX_LIVE_DRAW=1 VESK_OVERLAY_OPEN=1 VESK_OVERLAY_SHOT=" + tw_sh_quote(missing), elf);
  EXPECT_NE(out.find("[overlay] shot " + missing + " failed: No such file or directory\n"), std::string::npos) << out;
}

// The pad alone, on the flip clock: L3+R3 opens the menu, D-pad right moves from
// "보통" to "x2" and Circle picks it; the frame clock then runs at double speed. The
// title flips on while the live renderer starts (over a second, under the race
// checker about a hundred flips), so the moves wait until well after that.
TEST(OverlayE2e, the_pad_opens_the_menu_and_picks_double_speed) {
  TitleRun r("e2e_overlay_speed");
  std::string elf = flipping_title(r.dir);
  std::string out = r.run("RSX_LIVE_DRAW=1 PAD_CLOCK=flips PAD_SCRIPT=0:0x0006,240:0x0020,300:0x2000", elf);
  EXPECT_EQ(tw_count_of(out, "[overlay] opened\n"), 1u) << out;
  const size_t picked = out.find("[overlay] game speed x2\n");
  ASSERT_NE(picked, std::string::npos) << out;
  EXPECT_NE(out.find("[vesk] game speed x2\n", picked), std::string::npos) << out;
  EXPECT_EQ(tw_count_of(out, "[overlay] game speed"), 1u) << out;
}

}  // namespace
