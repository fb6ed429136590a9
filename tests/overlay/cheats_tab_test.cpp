// The cheats tab in driven frames: what each entry shows, the filter and the
// category headers, and what each click writes to enabled.txt and values.txt.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "game/game_text.h"
#include "game/save_sets.h"
#include "overlay/cheat_menu.h"
#include "overlay/cheats_tab.h"
#include "overlay/main_window.h"
#include "overlay/overlay.h"
#include "tests/game/game_test_dir.h"
#include "tests/overlay/overlay_frames.h"
#include "tests/support/test_util.h"

namespace {
// Drives the cheats tab frame by frame and checks both what it draws and what its clicks leave on
// disk. Tests put cheat files in a temporary directory, open the menu over them, then click, type
// or set the filter, and compare screen text, status line and files. The tab's state lives in
// globals such as cheatFilter, valueEdits and cheatMenu, so tests set or read it directly.
// Anything the first load must see has to be in place before the first frames run. Screen text is
// compared with its spaces dropped but its line breaks kept.
class CheatsTab : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay_test_reset();
    dir_ = std::make_unique<game_test_dir>("tw_cheats_tab_");
  }
  void TearDown() override {
    // The frames are destroyed first, while the directory they were opened over still exists.
    f_.reset();
    dir_.reset();
  }
  // Opens the menu over these files (the cheats tab is the first one shown).
  overlay_frames& open(const std::string& list, const std::string& enabled = "", const std::string& values = "") {
    game_test_put("cheats/TRUV58310.txt", list);
    // An empty argument writes no file, so the defaults leave the file missing rather than empty.
    // A test can thus put something else in its place beforehand.
    if (!enabled.empty()) game_test_put("cheats/enabled.txt", enabled);
    if (!values.empty()) game_test_put("cheats/values.txt", values);
    f_ = std::make_unique<overlay_frames>(1920, 1080);
    menuOpen.store(true);
    // These frames run before the return, so callers can read the screen at once.
    f_->frames(3);
    return *f_;
  }
  // The line on screen that holds text (spaces dropped), or "".
  std::string line_with(const std::string& text) {
    // The first line that contains the text wins, so a test must pass a text that no earlier line
    // holds.
    for (const screen_line& l : f_->lines(kMenu))
      if (l.text.find(no_spaces(text)) != std::string::npos) return l.text;
    return "";
  }
  std::unique_ptr<game_test_dir> dir_;
  std::unique_ptr<overlay_frames> f_;
};

TEST_F(CheatsTab, filter_shows_matching_entries_and_headers_count_the_whole_category) {
  overlay_frames& f = open(
      "#@cat 돈\n_V0 Money (PS3)\n_V0 Gold\n#@cat 선수\n_V0 Player 돈 boost\n_V0 Speed\n#@note fast\n"
      "_V0 Stamina\n#@note 돈으로\n",
      "Money (PS3)\nSpeed\n");
  // The word is found in three places: Gold matches by its category alone, Player 돈 boost by its
  // name, Stamina by its note. Speed has it nowhere and is hidden, yet it is enabled and still
  // counts in 선수's 1/3.
  std::strcpy(cheatFilter, "돈");
  f.frame();
  const std::string text = f.text(kMenu);
  for (const char* shown : {"Money", "Gold", "Player돈boost", "Stamina", "돈·1/2켜짐", "선수·1/3켜짐"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  EXPECT_EQ(text.find("Speed"), std::string::npos);
  // Byte for byte, case and all.
  std::strcpy(cheatFilter, "money");
  f.frame();
  // With no entry matching, the category headers go too.
  EXPECT_EQ(f.text(kMenu).find("켜짐"), std::string::npos);
  std::strcpy(cheatFilter, "fast");
  f.frame();
  EXPECT_NE(f.text(kMenu).find("선수·1/3켜짐\nSpeed"), std::string::npos) << f.text(kMenu);
}

TEST_F(CheatsTab, a_header_comes_each_time_the_category_changes) {
  overlay_frames& f = open("_V0 Loose\n#@cat A\n_V0 A1\n#@cat B\n_V0 B1\n#@cat A\n_V0 A2\n", "A2\n");
  const std::string text = f.text(kMenu);
  // Each A header counts both A1 and A2, though B stands between them: with only A2 on, both say
  // 1/2.
  EXPECT_NE(text.find("고정\nA·1/2켜짐\nA1"), std::string::npos) << text;  // none before Loose
  EXPECT_NE(text.find("\nB·0/1켜짐\nB1"), std::string::npos) << text;
  EXPECT_NE(text.find("\nA·1/2켜짐\nA2"), std::string::npos) << text;
  EXPECT_EQ(tw_count_of(text, "켜짐"), 3u);
}

TEST_F(CheatsTab, entries_show_their_tag_switch_and_once_controls) {
  overlay_frames& f = open(
      "_V0 Money (PS3)\n#@note 돈 note\n_V0 Coins (Vita 1.01)\n_V0 Plain\n_V0 Sw\n$F017 1 1\n"
      "_V0 Locked\n$F018 1 1\n#@lock\n_V0 Single\n#@once\n");
  struct Case {
    const char* name;
    const char* line;
  };
  // PS3 as a tag becomes a port label; another tag follows "Vita:", which stands alone when there
  // is no tag. A switch code takes away the 고정 box unless the list says #@lock, and a once-only
  // entry gains 갱신.
  const Case cases[] = {{"Money", "MoneyPS3포트고정"},
                        {"Coins", "CoinsVita:Vita1.01고정"},
                        {"Plain", "PlainVita:고정"},
                        {"Sw", "Sw[코드스위치]Vita:"},
                        {"Locked", "Locked[코드스위치]Vita:고정"},
                        {"Single", "SingleVita:고정갱신"}};
  for (const Case& c : cases) EXPECT_EQ(line_with(c.name), c.line) << c.name;
  // The note is the tag's tooltip.
  std::optional<ImVec2> at = f.find(kMenu, "PS3 포트");
  ASSERT_TRUE(at);
  f.hover(*at);
  f.frame();
  EXPECT_EQ(f.text("##Tooltip"), no_spaces("돈 note") + "\n");
}

TEST_F(CheatsTab, boxes_write_enabled_names_in_list_order) {
  overlay_frames& f = open("_V0 Alpha\n_V0 Bravo\n_V0 Charlie\n", "Charlie\nGone\n");
  ASSERT_TRUE(f.click(kMenu, "Alpha"));
  // The file is rewritten from the list: Alpha comes before Charlie, and Gone, which names no
  // entry, is dropped.
  EXPECT_EQ(game_test_get("cheats/enabled.txt"), "Alpha\r\nCharlie\r\n");
  EXPECT_EQ(statusState.lastText, "켰습니다: Alpha");
  ASSERT_TRUE(f.click(kMenu, "Charlie"));
  EXPECT_EQ(game_test_get("cheats/enabled.txt"), "Alpha\r\n");
  EXPECT_EQ(statusState.lastText, "껐습니다: Charlie");
  EXPECT_EQ(statusState.lastError, 0);
  EXPECT_FALSE(std::filesystem::exists("cheats/values.txt"));  // no once line for these
}

TEST_F(CheatsTab, fixed_box_and_refresh_store_the_once_and_refresh_lines) {
  overlay_frames& f = open("_V0 Alpha\n_V0 Bravo\n#@once\n_V0 Charlie\n#@once\n");
  // Alpha runs continuously by default: clearing the box stores once-only.
  ASSERT_TRUE(f.click(kMenu, "고정", "Alpha"));
  EXPECT_EQ(game_test_get("cheats/values.txt"), "Alpha\tonce\t1\r\n");
  EXPECT_EQ(statusState.lastText, "Alpha: 한 번만");
  // Each click adds one to the stored count, so three clicks leave 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.click(kMenu, "갱신", "Alpha"));
  EXPECT_EQ(game_test_get("cheats/values.txt"), "Alpha\tonce\t1\r\nAlpha\trefresh\t3\r\n");
  EXPECT_EQ(statusState.lastText, "Alpha: 갱신 (지금 값을 한 번 더 씀)");
  ASSERT_TRUE(f.click(kMenu, "고정", "Alpha"));
  // Continuous is Alpha's default, so its once line is removed instead of being set to 0. The
  // refresh count stays.
  EXPECT_EQ(game_test_get("cheats/values.txt"), "Alpha\trefresh\t3\r\n");
  EXPECT_EQ(statusState.lastText, "Alpha: 고정");
  EXPECT_EQ(line_with("Alpha"), "AlphaVita:고정");
  // Bravo is once-only by the list; the file says so either way, so the cheat
  // engine (which reads once-only from values.txt alone) applies it as shown.
  ASSERT_TRUE(f.click(kMenu, "고정", "Bravo"));
  EXPECT_EQ(cheatMenu.valueOverrides["Bravo\tonce"], "0");
  ASSERT_TRUE(f.click(kMenu, "고정", "Bravo"));
  EXPECT_EQ(cheatMenu.valueOverrides["Bravo\tonce"], "1");
  EXPECT_EQ(line_with("Bravo"), "BravoVita:고정갱신");
  // Switching Charlie on gives it its once line.
  ASSERT_TRUE(f.click(kMenu, "Charlie"));
  EXPECT_EQ(game_test_get("cheats/enabled.txt"), "Charlie\r\n");
  // Charlie's 고정 box was never touched; its line comes from the list's #@once mark when it is
  // switched on.
  EXPECT_EQ(game_test_get("cheats/values.txt"), "Alpha\trefresh\t3\r\nBravo\tonce\t1\r\nCharlie\tonce\t1\r\n");
  EXPECT_EQ(statusState.lastText, "켰습니다: Charlie");
}

TEST_F(CheatsTab, apply_clamps_and_drops_an_override_equal_to_the_list_value) {
  overlay_frames& f = open(
      "_V0 Alpha\n$0200 00EE0000 0000000A\n$0200 00EE0004 00000005\n#@value 0|Amount|0|50|num\n"
      "#@value 1|Rev|9|3|num\n",
      "", "Alpha\t0\t11\n");
  // An edit starts from the stored override if there is one, here 11 over the list's 0x0A; field 1
  // has none and starts from its list value, 5.
  EXPECT_EQ(valueEdits["Alpha\t0"], 11);
  EXPECT_EQ(valueEdits["Alpha\t1"], 5);
  EXPECT_EQ(line_with("Amount"), "11-+Amount적용(0~50)");
  ASSERT_TRUE(f.click(kMenu, "-", "Amount"));
  EXPECT_EQ(valueEdits["Alpha\t0"], 10);
  ASSERT_TRUE(f.click(kMenu, "적용", "Amount"));
  // 10 equals the list's 0x0A, so the override is removed and the file is left empty.
  EXPECT_EQ(game_test_get("cheats/values.txt"), "");
  EXPECT_EQ(statusState.lastText, "Alpha · Amount = 10");
  // Typed beyond the range: brought into it by the apply.
  valueEdits["Alpha\t0"] = 999;
  ASSERT_TRUE(f.click(kMenu, "적용", "Amount"));
  EXPECT_EQ(game_test_get("cheats/values.txt"), "Alpha\t0\t50\r\n");
  // Bounds written the wrong way round give the smaller one.
  ASSERT_TRUE(f.click(kMenu, "적용", "Rev"));
  // Rev's edit of 5 lies below its first bound, 9, and becomes 9 even though the second bound is
  // 3. That differs from the list's 5, so it is stored.
  EXPECT_EQ(game_test_get("cheats/values.txt"), "Alpha\t0\t50\r\nAlpha\t1\t9\r\n");
  // The edits outlive a reload of the model.
  valueEdits["Alpha\t0"] = 7;
  // The flag makes the next frames reload the model. values.txt still holds 50, so a 7 afterwards
  // shows that the reload did not refill the edit.
  cheatModelStale.store(true);
  f.frames(2);
  EXPECT_EQ(valueEdits["Alpha\t0"], 7);
}

TEST_F(CheatsTab, staff_pick_list_offers_the_coaches_in_range) {
  // The ids sit on and just outside the range 1 to 825: 0 and 826 must be left out, while both
  // ends are offered.
  coachNames = {{0, "Zero"}, {1, "One"}, {500, "Mid"}, {825, "Top"}, {826, "Over"}};
  gameTextLoaded = 1;
  overlay_frames& f = open("_V0 Alpha\n$0200 00EE0000 000001F4\n#@value 0|Coach|1|825|staff\n");
  // 0x1F4 is 500, so the pick list opens on Mid.
  EXPECT_EQ(line_with("Coach"), "500MidCoach적용(1~825)");
  ASSERT_TRUE(f.click(kMenu, "500 Mid"));
  f.frame();
  EXPECT_EQ(f.text("##Combo"), "1One\n500Mid\n825Top\n");
  ASSERT_TRUE(f.click("##Combo", "825 Top"));
  // Picking changes the edit; the file is checked after the apply.
  EXPECT_EQ(valueEdits["Alpha\t0"], 825);
  ASSERT_TRUE(f.click(kMenu, "적용", "Coach"));
  EXPECT_EQ(game_test_get("cheats/values.txt"), "Alpha\t0\t825\r\n");
}

TEST_F(CheatsTab, a_file_present_but_unreadable_is_not_written_back) {
  // Directories in the files' places exist but cannot be read as files. open() gets no text for
  // them, so it does not try to write there.
  std::filesystem::create_directories("cheats/enabled.txt");
  std::filesystem::create_directories("cheats/values.txt");
  overlay_frames& f = open("_V0 Alpha\n");
  ASSERT_TRUE(f.click(kMenu, "Alpha"));
  EXPECT_TRUE(std::filesystem::is_directory("cheats/enabled.txt"));
  // The refused click leaves the names in memory unchanged as well, so the menu does not show a
  // cheat as on that was never saved.
  EXPECT_TRUE(cheatMenu.enabledNames.empty());
  EXPECT_EQ(statusState.lastError, 1);
  EXPECT_NE(statusState.lastText.find("cheats/enabled.txt"), std::string::npos);
  ASSERT_TRUE(f.click(kMenu, "고정", "Alpha"));
  EXPECT_TRUE(std::filesystem::is_directory("cheats/values.txt"));
  EXPECT_TRUE(cheatMenu.valueOverrides.empty());
  EXPECT_NE(statusState.lastText.find("cheats/values.txt"), std::string::npos);
  // No 갱신 appears, so the entry still runs continuously after the refused click.
  EXPECT_EQ(line_with("Alpha"), "AlphaVita:고정");
}

TEST_F(CheatsTab, a_failed_write_is_a_warning) {
  // Slot 3 moves enabled.txt and values.txt to its own directory. They are missing there, not
  // unreadable, so the write is tried and fails.
  SaveSet.store(3);  // its directory was never made
  overlay_frames& f = open("_V0 Alpha\n");
  ASSERT_TRUE(f.click(kMenu, "Alpha"));
  EXPECT_EQ(statusState.lastText, "저장 실패: cheats/saves/MAIN03/enabled.txt");
  EXPECT_EQ(statusState.lastError, 1);
  ASSERT_TRUE(f.click(kMenu, "고정", "Alpha"));
  EXPECT_EQ(statusState.lastText, "저장 실패: cheats/saves/MAIN03/values.txt");
}

TEST_F(CheatsTab, the_sample_titles_cheat_files_show_as_their_category) {
  const std::filesystem::path from = std::filesystem::path(TW_BIN_DIR) / "cheats";
  // copy_file does not create the target's parent directory.
  std::filesystem::create_directories("cheats");
  for (const char* name : {"TRUV58310.txt", "enabled.txt"})
    std::filesystem::copy_file(from / name, std::filesystem::path("cheats") / name);
  // open() is not used here because it would write its own list over the copied one.
  f_ = std::make_unique<overlay_frames>(1920, 1080);
  menuOpen.store(true);
  f_->frames(3);
  const std::string text = f_->text(kMenu);
  // All five entries must follow the header in list order, and the two switch entries have no 고정
  // box.
  EXPECT_NE(text.find(no_spaces("sample  ·  4 / 5 켜짐\nsample byte Vita: 고정\nsample bound Vita: 고정\n"
                                "sample disabled Vita: 고정\nsample training [코드 스위치] Vita:\n"
                                "sample attendance [코드 스위치] Vita:\n")),
            std::string::npos)
      << text;
}
}  // namespace
