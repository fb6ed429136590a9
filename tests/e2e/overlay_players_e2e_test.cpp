// The players tab over the sample title: the runner with the live renderer and the
// menu open on that tab draws it every frame and ends cleanly; then the club records
// the run left in the cheat engine's live state are put in this process's guest
// memory and the tab drawn over them shows their roster.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "game/extra_masters.h"
#include "game/game_text.h"
#include "overlay/players_panel.h"
#include "overlay/players_roster.h"
#include "tests/e2e/overlay_sample_run.h"
#include "tests/overlay/imgui_headless.h"

namespace {

bool has(const std::string& out, const std::string& s) { return out.find(s) != std::string::npos; }

TEST(OverlayPlayersSample, the_players_tab_draws_over_the_sample_and_shows_its_club) {
  tw_overlay_sample_run("VESK_OVERLAY_TAB=1 VESK_OVERLAY_OPEN_ALL=1");
  const std::string state = tw_overlay_live_state();
  ASSERT_FALSE(state.empty());
  gameTextLoaded = 1;  // names from the records alone (the edited player's from his master)

  // What the records hold, counted here from the bytes.
  int n = 0, groups[4] = {};
  static const int kGroupOf[11] = {0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3};
  int first = -1;
  for (int s = 0; s < 23; ++s) {
    const size_t rec = tw_live_state_at(0x00EE2954) + size_t(s) * 536;
    const uint32_t id = tw_be32(state, rec), pos = tw_be32(state, rec + 0x204);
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
  const size_t rec = tw_live_state_at(0x00EE2954) + size_t(first) * 536;
  const uint32_t id = tw_be32(state, rec), pos = tw_be32(state, rec + 0x204);
  const std::string name = gameTextName(playerNames, int32_t(id));
  char row[256];
  std::snprintf(row, sizeof row, "%02d  %-3s  %s  ·  %u세  ·  ", first + 1, pos <= 10 ? kPositionNames[pos] : "?",
                name.c_str(), unsigned(uint8_t(state[rec + 5])));
  EXPECT_TRUE(has(text, row)) << row << "\n" << text;
  EXPECT_TRUE(has(text, "(선수 ID " + std::to_string(id) + ", " + std::to_string(first + 1) + "번 칸)"))
      << text;
}

}  // namespace
