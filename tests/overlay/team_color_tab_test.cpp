// The team colour tab: the colour list, the settings it reads from and writes to
// teamcolor.txt, and the fit's outcome drawn from the game snapshot.
#include <gtest/gtest.h>

#include <cstring>

#include "game/cheat_thread.h"
#include "overlay/tab_panels.h"
#include "overlay/team_color_tab.h"
#include "tests/overlay/settings_tab_fixture.h"
#include "tests/support/test_util.h"

namespace {

// Exercises the team colour panel through a headless UI: each test puts text files or snapshot
// bytes in place, draws a frame, clicks, then checks the drawn text, the status line and the saved
// file. Settings tests go through cheats/teamcolor.txt alone. Outcome tests fill g_snap by byte
// offset and call publish() before frame(), since the panel draws the published copy and not
// g_snap itself.
uint8_t g_snap[kGameSnapshotSize];
void put32(uint32_t at, int32_t v) { std::memcpy(g_snap + at, &v, 4); }  // little-endian host
void fixture_fit_pass(uint8_t* work) { std::memcpy(work, g_snap, kGameSnapshotSize); }

// SetUp zeroes g_snap, so a test sets just the fields it cares about and the rest read as 0.
class TeamColorTab : public SettingsTab {
 protected:
  TeamColorTab() : SettingsTab(teamColorPanel) {}
  void SetUp() override {
    SettingsTab::SetUp();
    team_color_tab_reset();
    std::memset(g_snap, 0, sizeof g_snap);
    game_test_put("cheats/teamcolors.txt",
                  "color\t5\t짧은 카운터\t속공\ttactics\t0\t3\r\n"
                  "color\t9\tFW 라인\t\tline  \t0\t1\n"
                  "color\t30\t티키타카\t점유\tpolicy\t1\t0\n"
                  "color\t31\tSix\tfields\tline\t0\n"
                  "Color\t32\tCase\tx\tline\t0\t0\n"
                  "colors\t33\tLetter\tx\tline\t0\t0\n");
  }
  // The hook is a global pointer; left set, it would keep feeding g_snap to later tests.
  void TearDown() override { teamColorFitPass = nullptr; }
  // Publishes g_snap as the cheat thread's snapshot.
  void publish() {
    teamColorFitPass = fixture_fit_pass;
    cheatPass(0);
  }
  std::string file() { return game_test_get("cheats/teamcolor.txt"); }
};

TEST_F(TeamColorTab, the_colour_list_keeps_seven_field_color_lines_trimmed) {
  frame();
  ASSERT_EQ(teamColorTable.size(), 3u);
  EXPECT_EQ(teamColorTable.at(5).detail, "속공");
  EXPECT_EQ(teamColorTable.at(9).kind, "line");  // trailing spaces gone
  EXPECT_EQ(teamColorTable.at(5).extra, 3);      // CR gone
  EXPECT_TRUE(teamColorTable.at(30).upper);
  // Zero and negative ids both read as none. An empty detail still gets its brackets, and 31,
  // dropped from the list, falls back to its number.
  struct {
    int32_t id;
    bool detail;
    const char* label;
  } cases[] = {{0, true, "(없음)"},        {-3, false, "(없음)"},         {5, false, "짧은 카운터"},
               {5, true, "짧은 카운터 (속공)"}, {9, true, "FW 라인 ()"},      {31, true, "팀컬러 31"}};
  for (const auto& c : cases) EXPECT_EQ(teamColorLabel(c.id, c.detail), c.label) << c.id;
  // Levels pair with colours by slot, not by order of appearance: in {0, 5, 0} colour 5 sits in
  // slot 1 and so takes level 2, while empty slots are skipped.
  const uint8_t levels[3] = {1, 2, 3};
  const int32_t one[3] = {0, 5, 0}, none[3] = {0, 0, 0}, three[3] = {5, 9, 44};
  EXPECT_EQ(teamColorSummary(one, levels), "짧은 카운터 Lv.2");
  EXPECT_EQ(teamColorSummary(none, levels), "(없음)");
  EXPECT_EQ(teamColorSummary(three, levels), "짧은 카운터 Lv.1  ·  FW 라인 Lv.2  ·  팀컬러 44 Lv.3");
}

// The third field is the grade, one star each, but grade 0 still shows one star. An id with no
// entry shows its number.
TEST_F(TeamColorTab, style_labels_show_grade_stars) {
  playStyleInfo[3] = {"Target", "", 3, 0};
  playStyleInfo[4] = {"Wing", "", 2, 0};
  playStyleInfo[6] = {"Anchor", "", 0, 0};
  struct {
    int32_t id;
    const char* label;
  } cases[] = {{3, "Target ★★★"}, {4, "Wing ★★"}, {6, "Anchor ★"}, {0, "(없음)"}, {77, "스타일 77"}};
  for (const auto& c : cases) EXPECT_EQ(styleLabel(c.id), c.label) << c.id;
}

TEST_F(TeamColorTab, settings_are_clamped_and_a_change_writes_all_five_lines) {
  // Colours clamp to 0..70 (-5 to 0, 200 to 70) and level to 1..7, while mode 2 becomes 0. Absent
  // lines or slots take the defaults of the first case, and the unknown line "short" is dropped on
  // writing.
  struct {
    const char* in;
    const char* out;  // after switching the fit on
  } cases[] = {
      {"", "on\t1\r\nmode\t0\r\ncolors\t0\t0\t0\r\nlevel\t7\r\nupper\t1\r\n"},
      {"level\t0\ncolors\t-5\t200\nmode\t2\nupper\t0\n", "on\t1\r\nmode\t0\r\ncolors\t0\t70\t0\r\nlevel\t1\r\nupper\t0\r\n"},
      {"level\t9\nmode\t1\ncolors\t4\nshort\n", "on\t1\r\nmode\t1\r\ncolors\t4\t0\t0\r\nlevel\t7\r\nupper\t1\r\n"},
  };
  for (const auto& c : cases) {
    game_test_put("cheats/teamcolor.txt", c.in);
    frame();
    EXPECT_EQ(file(), c.in) << "drawing alone writes nothing";
    click({"팀컬러 맞춤 켜기"});
    EXPECT_EQ(file(), c.out) << c.in;
    EXPECT_EQ(statusState.lastText, "팀컬러 맞춤: 켬 (" + std::string(strstr(c.out, "mode\t1") ? "지정)" : "자동)"));
  }
}

// Mode 1 is already set, yet clicking it rewrites the file with all five lines and posts the
// status. The duplicate 30 in two slots is kept as it is.
TEST_F(TeamColorTab, a_click_on_the_set_mode_or_colour_counts_as_a_change) {
  game_test_put("cheats/teamcolor.txt", "mode\t1\ncolors\t30\t30\t5\n");
  frame();
  click({"지정"});
  EXPECT_EQ(file(), "on\t0\r\nmode\t1\r\ncolors\t30\t30\t5\r\nlevel\t7\r\nupper\t1\r\n");
  EXPECT_EQ(status_count("팀컬러 맞춤: 끔 (선수들의 원래 스타일·스킬로)"), 1);
  click_in(0, "팀컬러 1");  // opens the first slot's list
  frame();
  ASSERT_NE(imgui_headless::window("##Combo_00"), nullptr);
  // The upper colour chosen again, with its kind and upper notice in the item id.
  pick({"티키타카 (점유)  · 선수 방침  [상위]##c30"});
  // The count rises from 1 to 2, which shows that picking the same colour posted again; the file
  // alone could not tell, as its text is unchanged.
  EXPECT_EQ(status_count("팀컬러 맞춤: 끔 (선수들의 원래 스타일·스킬로)"), 2);
  EXPECT_EQ(file(), "on\t0\r\nmode\t1\r\ncolors\t30\t30\t5\r\nlevel\t7\r\nupper\t1\r\n");
}

TEST_F(TeamColorTab, automatic_mode_draws_no_combos_and_keeps_stored_colours) {
  game_test_put("cheats/teamcolor.txt", "colors\t9\t5\t0\nupper\t0\n");
  const std::string text = frame();
  // A combo is drawn as "{ value } label", so the closing brace before the label tells a combo
  // from other text.
  EXPECT_EQ(text.find("} 팀컬러 1"), std::string::npos) << text;
  click({"상위 팀컬러 사용 (게임이 막아 둔 18개)"});
  EXPECT_EQ(file(), "on\t0\r\nmode\t0\r\ncolors\t9\t5\t0\r\nlevel\t7\r\nupper\t1\r\n");
}

TEST_F(TeamColorTab, an_unreadable_file_is_not_written_and_a_failed_write_posts_no_message) {
  // A directory stands at the file's path, so the check below that it is still one shows nothing
  // replaced it.
  make_unreadable("cheats/teamcolor.txt");
  frame();
  click({"팀컬러 맞춤 켜기"});
  EXPECT_EQ(statusState.lastText, "읽을 수 없는 파일이라 쓰지 않음: cheats/teamcolor.txt");
  EXPECT_TRUE(std::filesystem::is_directory("cheats/teamcolor.txt"));
  // Save set 3 moves the path to cheats/saves/MAIN03/, so this click reaches the write and fails
  // there, instead of being refused as unreadable.
  SaveSet.store(3);  // its directory was never made
  frame();
  click({"팀컬러 맞춤 켜기"});
  EXPECT_EQ(statusState.lastText, "저장 실패: cheats/saves/MAIN03/teamcolor.txt");
  EXPECT_EQ(statusState.lastError, 1);
  EXPECT_EQ(status_count("팀컬러 맞춤: 켬 (자동)"), 0);
}

TEST_F(TeamColorTab, without_game_data_only_the_controls_and_a_notice_show) {
  const std::string text = frame();
  EXPECT_NE(text.find("게임 데이터가 아직 없습니다 (세이브를 불러온 뒤)."), std::string::npos);
  EXPECT_EQ(text.find("지금 팀컬러"), std::string::npos);
}

TEST_F(TeamColorTab, the_fit_outcome_shows_targets_verdicts_and_changed_starters) {
  playerNames[100] = "Son";
  playerNames[200] = "Kim";
  playStyleInfo[3] = {"Target", "", 3, 0};
  skillOrigNames[8] = "Dribble";
  put32(0, 1);   // fit on
  put32(4, 0);   // automatic
  put32(24, 1);  // game data read
  // Colour ids are 4 bytes each and their levels 1 byte each, in separate arrays: current ids from
  // 28 with levels from 40, original-style ids from 44 with levels from 56.
  put32(28, 5);
  g_snap[40] = 2;
  put32(44, 9);
  g_snap[56] = 1;
  // Tactics are stored 0-based and shown plus one, so 0..4 appear as 1..5.
  for (int j = 0; j < 5; ++j) g_snap[236 + j] = uint8_t(j);  // tactics 1..5
  put32(60, 5);
  put32(64, 77);  // outside 1..70
  put32(68, 9);
  // One verdict byte per target: 2 shows as a tactics mismatch, 0 as fitted.
  g_snap[72] = 2;
  g_snap[73] = 2;
  g_snap[74] = 0;
  put32(76, 3);
  // colour 5 needs tactic 0 in 2..3 (0-based 1..2) and tactic 4 in 1..1; the others any
  for (int j = 0; j < 5; ++j) g_snap[241 + 50 + 2 * j + 1] = 4;
  // Stored 1..2 is shown as 2~3, and tactic 0 holds 0, shown as 1, so it misses. Tactic 4 allows
  // 1..1, shown as 2~2, but holds 4, shown as 5.
  g_snap[241 + 50 + 0] = 1, g_snap[241 + 50 + 1] = 2;
  g_snap[241 + 50 + 8] = 1, g_snap[241 + 50 + 9] = 1;
  put32(80, 1);
  // A changed starter is player 100 going from style 0 to 3; the key player entry at 228 pairs
  // player 200 with skill 8.
  put32(84, 100), put32(88, 0), put32(92, 3);
  put32(228, 200), put32(232, 8);
  publish();
  const std::string text = frame();
  // Colour 77 has no range entry, so its mismatch line must end right after the colon.
  for (const char* shown :
       {"지금 팀컬러: 짧은 카운터 Lv.2", "선수들의 원래 스타일이면: FW 라인 Lv.1",
        "전술 값 (작전 화면, 5단계):  수비적⇔공격적 1  중앙⇔사이드 2  점유율⇔속공 3  후퇴 수비⇔프레스 4  커버⇔플랫 5",
        "짧은 카운터 (속공): 전술 값이 맞지 않음 (작전에서 직접 바꿔야 함):  수비적⇔공격적 2~3 필요 (지금 1)  커버⇔플랫 "
        "2~2 필요 (지금 5)\n",
        "팀컬러 77: 전술 값이 맞지 않음 (작전에서 직접 바꿔야 함):\n", "FW 라인 (): 맞춤", "Son:  (없음)  →  Target ★★★",
        "Kim (키 플레이어 KEY): 오리지널 스킬 → Dribble"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  EXPECT_EQ(text.find("바뀐 선수 없음."), std::string::npos);
}

TEST_F(TeamColorTab, with_the_fit_off_no_targets_show_and_an_empty_pick_asks_for_colours) {
  put32(24, 1);
  publish();
  std::string text = frame();
  EXPECT_NE(text.find("전술 값 (작전 화면"), std::string::npos);
  EXPECT_EQ(text.find("맞추는 팀컬러"), std::string::npos);
  EXPECT_EQ(text.find("선수들의 원래 스타일이면"), std::string::npos);
  // Fit on in set mode with all target slots still 0; the second publish() is what brings these
  // two fields to the panel.
  put32(0, 1);
  put32(4, 1);
  publish();
  text = frame();
  EXPECT_NE(text.find("팀컬러를 고르세요."), std::string::npos) << text;
  EXPECT_NE(text.find("바뀐 선수 없음."), std::string::npos) << text;
}

}  // namespace
