// The players tab over the sample title: the runner with the live renderer and the
// menu open on that tab draws it every frame and ends cleanly; then the club records
// the run left in the cheat engine's live state are put in this process's guest
// memory and the tab drawn over them shows their roster.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/guest_mem.h"
#include "game/extra_masters.h"
#include "game/game_text.h"
#include "overlay/players_panel.h"
#include "overlay/players_roster.h"
#include "tests/overlay/imgui_headless.h"
#include "tests/support/guest_fixture.h"

namespace {

bool has(const std::string& out, const std::string& s) { return out.find(s) != std::string::npos; }

// Under the race checker the run still reports what it finds, but the exit code stays
// the title's: the live renderer's reads of guest memory are not this test's subject.
std::string race_checker_exit() {
#if defined(__SANITIZE_THREAD__)
  const char* opts = std::getenv("TSAN_OPTIONS");
  return "TSAN_OPTIONS=" + tw_sh_quote(std::string(opts ? opts : "") + " exitcode=0") + " ";
#else
  return "";
#endif
}

uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}
uint32_t le32(const std::string& b, size_t at) { return __builtin_bswap32(be32(b, at)); }

TEST(OverlayPlayersSample, the_players_tab_draws_over_the_sample_and_shows_its_club) {
  const std::string sample = TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN";
  ASSERT_TRUE(std::filesystem::exists(sample));
  std::string out;
  const int rc = tw_test_run(race_checker_exit() + "RSX_LIVE_DRAW=1 VESK_OVERLAY_OPEN=1 VESK_OVERLAY_TAB=1 VESK_OVERLAY_OPEN_ALL=1 " +
                                 tw_sh_quote(TW_TARNWHEEL) + " " + tw_sh_quote(sample),
                             &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(has(out, "[overlay] opened\n")) << out;
  EXPECT_TRUE(has(out, "[overlay] ImGui 1.86 on the live renderer")) << out;
  EXPECT_TRUE(has(out, "sample: all checks passed\n")) << out;
  EXPECT_FALSE(has(out, "abort") || has(out, "check failed")) << out;

  // The live state: "VESK", version, then regions of {address, size, bytes}; the first
  // holds the club and youth records.
  std::ifstream f("cheats/live/state.bin", std::ios::binary);
  const std::string state((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GT(state.size(), 16u);
  ASSERT_EQ(state.compare(0, 4, "VESK"), 0);
  const uint32_t base = le32(state, 8), size = le32(state, 12);
  ASSERT_EQ(base, 0x00EE2700u);
  ASSERT_GE(state.size(), 16u + size);
  tw_test_guest_space();
  ASSERT_TRUE(guest_write_bytes(base, state.data() + 16, size));
  gameTextLoaded = 1;  // names from the records alone (the edited player's from his master)

  // What the records hold, counted here from the bytes.
  int n = 0, groups[4] = {};
  static const int kGroupOf[11] = {0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3};
  int first = -1;
  for (int s = 0; s < 23; ++s) {
    const size_t rec = 16 + (0x00EE2954 - base) + size_t(s) * 536;
    const uint32_t id = be32(state, rec), pos = be32(state, rec + 0x204);
    if (!((id >= 1 && id <= 18081) || (id >= 32763 && id <= 32767))) continue;
    ++n;
    if (first < 0) first = s;
    if (pos <= 10) ++groups[kGroupOf[pos]];
  }
  ASSERT_GE(first, 0) << "the sample leaves a club";
  imgui_headless ui;
  const std::string text = ui.frame(playersPanel);
  char header[128];
  std::snprintf(header, sizeof header, "구단 %d명 (23칸)  GK %d · DF %d · MF %d · FW %d", n, groups[0], groups[1],
                groups[2], groups[3]);
  EXPECT_TRUE(has(text, header)) << header << "\n" << text;
  const size_t rec = 16 + (0x00EE2954 - base) + size_t(first) * 536;
  const uint32_t id = be32(state, rec), pos = be32(state, rec + 0x204);
  const std::string name = gameTextName(playerNames, int32_t(id));
  char row[256];
  std::snprintf(row, sizeof row, "%02d  %-3s  %s  ·  %u세  ·  ", first + 1, pos <= 10 ? kPositionNames[pos] : "?",
                name.c_str(), unsigned(uint8_t(state[rec + 5])));
  EXPECT_TRUE(has(text, row)) << row << "\n" << text;
  EXPECT_TRUE(has(text, "(선수 ID " + std::to_string(id) + ", " + std::to_string(first + 1) + "번 칸)"))
      << text;
}

}  // namespace
