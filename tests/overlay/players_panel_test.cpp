// The players tab drawn by ImGui in the test's own context: the roster, the player
// panel's head buttons, edit rows with their verdicts, the multiplier, basic and
// ability sections, and the play-style editor, each checked through the text a
// frame draws and the players.txt it writes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/env.h"
#include "core/vm.h"
#include "overlay/imgui_compat_layout.h"
#include "overlay/overlay_clock.h"
#include "overlay/players_panel.h"
#include "tests/overlay/imgui_headless.h"
#include "tests/overlay/players_fixture.h"
#include "tests/support/test_util.h"

namespace {

// Tests set up records and players.txt, press an item by its id path, and then look at the drawn
// text, the status log and the file. The clock is set by hand, so the waits before a verdict pass
// only when a test advances it.
class PlayersPanel : public PlayersTab {
 protected:
  void SetUp() override {
    // Must come first: it resets the tables and the game data that the lines below fill.
    PlayersTab::SetUp();
    overlay_clock_manual(1000000);
    countryNames[5] = "한국";
    put_player({0, 12, 0, 27, 5, 4, "Son"});
    put_player({1, 123, 3, 22, 5, 2, "Kim"});
    put_player({4, 40, 10, 30, 5, 3, "Lee"});
    // Slot 23 is the first youth slot; the club has slots 0 to 22.
    put_player({23, 700, 4, 17, 5, 1, "Yu"});
  }
  std::string frame() { return ui.frame(playersPanel); }
  // The window is looked up by name, so a frame must have drawn the panel before an item in it can
  // be clicked.
  ImGuiID player_item(std::initializer_list<const char*> path) {
    return imgui_headless::id(imgui_headless::window("T/player_"), path);
  }
  // Clicks the item and draws the frame in which it is pressed.
  std::string click(std::initializer_list<const char*> path) {
    imgui_headless::click(player_item(path));
    return frame();
  }
  std::string file() { return game_test_get("cheats/players.txt"); }
  std::string last_status() { return statusState.lastText; }
  int status_count(const std::string& text) {
    int n = 0;
    for (const status_entry& e : statusState.history) n += e.text == text;
    return n;
  }
  imgui_headless ui;
};

TEST_F(PlayersPanel, the_roster_lists_both_groups_and_selects_the_first_player) {
  const std::string text = frame();
  // Positions are grouped for the totals: Kim's 3 shows as CB and counts under DF, Yu's 4 as DM
  // under MF.
  EXPECT_NE(text.find("구단 3명 (23칸)  GK 1 · DF 1 · MF 0 · FW 1"), std::string::npos) << text;
  EXPECT_NE(text.find("GK 1 · CB 1 · FW 1"), std::string::npos);
  EXPECT_NE(text.find("01  GK   Son  ·  27세  ·  한국  ·  등급 4"), std::string::npos);
  EXPECT_NE(text.find("03  (빈 칸)"), std::string::npos);
  EXPECT_NE(text.find("유스 1명 (15칸)  GK 0 · DF 0 · MF 1 · FW 0"), std::string::npos);
  EXPECT_NE(text.find("유스 01  DM   Yu"), std::string::npos);
  // SetUp left this at -1; the first frame picked the slot.
  EXPECT_EQ(selectedSlot, 0);
  EXPECT_NE(text.find("Son  (선수 ID 12, 1번 칸)"), std::string::npos);
  EXPECT_NE(text.find("이 선수의 편집 0개:"), std::string::npos);
  // A selected slot whose player left shows no panel and picks no other row.
  guest_write32(playerSlotAddress(0), 0);
  const std::string left = frame();
  EXPECT_EQ(selectedSlot, 0);
  EXPECT_EQ(left.find("선수 ID"), std::string::npos);
  EXPECT_NE(left.find("01  (빈 칸)"), std::string::npos);
}

TEST_F(PlayersPanel, without_game_data_only_the_message_is_drawn) {
  // Runs in a child process, so the guarded page stays readable for the tests that follow. The
  // child can report only through its exit code, and _Exit leaves without running static
  // destructors.
  EXPECT_EXIT(
      {
        vm_guard_pages(0x00EE4000, 0x1000);
        game_test_put("cheats/players.txt", "12\tb5\t30\t1\r\n");
        const std::string text = frame();
        const bool ok = text.find("게임 데이터가 아직 없습니다 (세이브를 불러온 뒤).") != std::string::npos &&
                        text.find("구단") == std::string::npos;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PlayersPanel, without_the_youth_block_the_roster_stops_after_the_club) {
  // Also in a child process. The guard lies further on than in the test above, so the club's
  // records can still be read while the youth block cannot.
  EXPECT_EXIT(
      {
        vm_guard_pages(0x00EE9000, 0x1000);
        const std::string text = frame();
        const bool ok = text.find("구단 3명") != std::string::npos && text.find("유스 1명") == std::string::npos &&
                        text.find("유스 01") == std::string::npos;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The default is 330 at a font size of 19 and scales with the font. Width 0 stands for unset and
// is replaced by this default in the first frame.
TEST_F(PlayersPanel, the_default_size_button_puts_the_roster_width_back) {
  imgui_compat::layoutWidths.roster = 0;
  frame();
  const float fs = ImGui::GetFontSize();
  EXPECT_FLOAT_EQ(imgui_compat::layoutWidths.roster, 330 * fs / 19);
  imgui_compat::layoutWidths.roster = 500;
  frame();
  // The tolerance of 1 allows for ImGui putting window sizes on whole pixels.
  EXPECT_NEAR(imgui_headless::window("T/roster_")->Size.x, 500, 1);
  // A request for the next frame, which restores the width and clears the flag.
  rosterWidthReset = true;
  frame();
  EXPECT_FALSE(rosterWidthReset);
  EXPECT_FLOAT_EQ(imgui_compat::layoutWidths.roster, 330 * fs / 19);
  EXPECT_NEAR(imgui_headless::window("T/roster_")->Size.x, 330 * fs / 19, 1);
}

TEST_F(PlayersPanel, an_apply_clamps_the_entry_while_the_box_keeps_the_number) {
  frame();
  playerEditInputs["12a0"] = 500;
  click({"a0", "적용"});
  // 500 is limited to 100 in the file alone. The final 0 marks a once-only edit, as the keep box
  // was not ticked.
  EXPECT_EQ(file(), "12\ta0\t100\t0\r\n");
  EXPECT_EQ(playerEditInputs["12a0"], 500);
  EXPECT_EQ(last_status(), "Son · 능력 0 = 100");
  // The game took it: green for five seconds, then nothing.
  guest_write8(playerSlotAddress(0) + 12, 100);
  // Field a0 is the byte at offset 12 of the record; the verdict comes from comparing it with the
  // entry in each frame.
  EXPECT_NE(frame().find("게임에 들어감"), std::string::npos);
  overlay_clock_advance_ms(5000);
  EXPECT_EQ(frame().find("게임에 들어감"), std::string::npos);
  // Released: the entry is gone and the row has no verdict.
  click({"a0", "해제"});
  EXPECT_EQ(file(), "");
  EXPECT_EQ(last_status(), "능력 0: 해제");
}

// The wait before a miss counts starts at the apply: nothing is said after 1000 ms, and the red
// verdict is there after 1600 ms. editWarned remembers that the log entry was made, since the
// verdict is worked out again in every frame.
TEST_F(PlayersPanel, a_kept_edit_the_game_does_not_take_turns_red_and_warns_once) {
  game_test_put("cheats/players.txt", "12\tb5\t40\t1\r\n");
  frame();
  // The box was filled from the file's entry, so this applies 40 without any typing.
  click({"b5", "적용"});
  EXPECT_EQ(last_status(), "Son · 나이 = 40");
  overlay_clock_advance_ms(1000);
  EXPECT_EQ(frame().find("안 들어감"), std::string::npos);
  overlay_clock_advance_ms(600);
  std::string text = frame();
  EXPECT_NE(text.find("안 들어감: 게임 값 27 (고정인데 안 바뀜)"), std::string::npos) << text;
  // More frames with the same miss must not add to the log.
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(status_count("Son · 나이: 게임에 안 들어감 (게임 값 27, 넣은 값 40)"), 1);
  EXPECT_EQ(last_status(), "Son · 나이: 게임에 안 들어감 (게임 값 27, 넣은 값 40)");
  EXPECT_EQ(statusState.lastError, 1);
  // Taken at last: the warning may come again after the next miss.
  guest_write8(playerSlotAddress(0) + 5, 40);
  frame();
  EXPECT_FALSE(editWarned.count("12b5"));
}

// No apply was made in this run, so there is no wait to judge by, and a once-only value may since
// have been changed by the game. The difference is therefore shown without a warning. Field hc6 is
// the 16-bit value at 0xC6; read as signed, 65535 would show as -1.
TEST_F(PlayersPanel, a_once_only_edit_long_ago_is_a_plain_note) {
  game_test_put("cheats/players.txt", "12\thc6\t65535\t0\r\n");
  const std::string text = frame();
  EXPECT_NE(text.find("게임 값 0 (한 번만 쓴 값 65535)"), std::string::npos) << text;
  guest_write16(playerSlotAddress(0) + 0xC6, 0xFFFF);
  EXPECT_NE(frame().find("지금 65535"), std::string::npos) << "16-bit fields are unsigned";
}

TEST_F(PlayersPanel, the_head_buttons_rewrite_the_players_edits) {
  // Two entries for the selected player 12, one for the club player 123 and one for 700, who is in
  // a youth slot.
  game_test_put("cheats/players.txt", "12\tb5\t30\t0\r\n12\txt\t5\t1\r\n123\tb5\t20\t0\r\n700\tb7\t3\t0\r\n");
  EXPECT_NE(frame().find("이 선수의 편집 2개:"), std::string::npos);
  playerEditInputs["12b7"] = 9;
  playerEditInputs["123b7"] = 9;
  click({"새로고침"});
  // The same frame may fill the box again from the game, so the key can be back; what matters is
  // that the typed 9 is gone.
  EXPECT_FALSE(playerEditInputs.count("12b7") && playerEditInputs["12b7"] == 9);
  EXPECT_EQ(playerEditInputs["123b7"], 9);
  EXPECT_EQ(last_status(), "새로고침: 지금 게임 값을 다시 읽고, 한 번만 쓰는 편집을 다시 씀");

  click({"전부 고정"});
  EXPECT_EQ(file(), "12\tb5\t30\t1\r\n12\txt\t5\t1\r\n123\tb5\t20\t0\r\n700\tb7\t3\t0\r\n");
  EXPECT_TRUE(playerEditFixed["12b5"]);
  EXPECT_EQ(last_status(), "Son: 편집 전부 고정");
  click({"전부 한 번만"});
  EXPECT_EQ(file(), "12\tb5\t30\t0\r\n12\txt\t5\t0\r\n123\tb5\t20\t0\r\n700\tb7\t3\t0\r\n");

  click({"전체 선수에 적용"});
  EXPECT_EQ(last_status(), "편집 2개를 선수 2명에게 적용");
  // Copies are added at the end in slot order, 123 in slot 1 before 40 in slot 4. The earlier b5
  // of 123 gives way to the copy, and both copies take over the once-only flag.
  EXPECT_EQ(file(),
            "12\tb5\t30\t0\r\n12\txt\t5\t0\r\n700\tb7\t3\t0\r\n123\tb5\t30\t0\r\n123\txt\t5\t0\r\n40\tb5\t30\t0\r\n"
            "40\txt\t5\t0\r\n");

  click({"전부 해제"});
  EXPECT_EQ(last_status(), "Son: 편집 전부 해제");
  // The tab ends the id, so lines of player 123 do not match.
  EXPECT_EQ(file().find("12\t"), std::string::npos);
  EXPECT_NE(file().find("700\tb7"), std::string::npos) << "youth slots are left alone";
}

// The panel keeps the entries it has read between frames and must notice each kind of change: its
// own write, another writer's, and the file's removal.
TEST_F(PlayersPanel, the_shown_list_follows_the_file_and_the_tabs_own_writes) {
  game_test_put("cheats/players.txt", "12\tb5\t30\t0\r\n");
  EXPECT_NE(frame().find("게임 값 27 (한 번만 쓴 값 30)"), std::string::npos);
  // Same size, rewritten by the tab within the clock's resolution: still seen.
  click({"전부 고정"});
  overlay_clock_advance_ms(1600);
  frame();
  // The red verdict needs the keep flag, so it proves that the rewritten file was read; the old
  // entry would still give the once-only note.
  EXPECT_NE(frame().find("안 들어감: 게임 값 27 (고정인데 안 바뀜)"), std::string::npos);
  // Another writer's change is seen at the next frame.
  game_test_put("cheats/players.txt", "12\tb5\t30\t1\r\n12\tb7\t3\t1\r\n");
  EXPECT_NE(frame().find("이 선수의 편집 2개:"), std::string::npos);
  std::filesystem::remove("cheats/players.txt");
  EXPECT_NE(frame().find("이 선수의 편집 0개:"), std::string::npos);
}

TEST_F(PlayersPanel, an_unreadable_players_file_is_never_written) {
  // Draws the panel while the path is still free, so the items can be found.
  frame();
  std::filesystem::create_directories("cheats/players.txt");
  // Four different ways to change the list, and each has to stop when the read fails.
  for (auto path : {std::initializer_list<const char*>{"전부 해제"}, {"b5", "적용"}, {"xt", "적용"},
                    {"능력 전부 100 고정"}}) {
    // Emptied for each button, so the single entry expected below is this click's own.
    statusState = status_log_state{};
    click(path);
    ASSERT_EQ(statusState.history.size(), 1u) << *path.begin();
    EXPECT_EQ(statusState.lastError, 1);
    // The directory stands in for a file that exists but cannot be read; it must still be there.
    EXPECT_TRUE(std::filesystem::is_directory("cheats/players.txt"));
  }
}

// A multiplier is held between 1 and 100 and is written as kept. Unlike an ability's box, its box
// takes over the limited number: 250 typed becomes 100 in both places.
TEST_F(PlayersPanel, multipliers_apply_clamped_and_the_all_row_replaces_four_fields) {
  game_test_put("cheats/players.txt", "123\txt\t7\t1\r\n12\tb5\t30\t1\r\n12\txp\t9\t0\r\n");
  std::string text = frame();
  EXPECT_NE(text.find("지금 x9"), std::string::npos);
  EXPECT_NE(text.find("전체 설정 따름"), std::string::npos);
  // A row without an entry starts at 2.
  EXPECT_EQ(playerEditInputs["12xt"], 2);
  const struct {
    int typed, applied;
  } cases[] = {{0, 1}, {-5, 1}, {250, 100}, {37, 37}};
  for (const auto& c : cases) {
    playerEditInputs["12xt"] = c.typed;
    click({"xt", "적용"});
    EXPECT_EQ(playerEditInputs["12xt"], c.applied) << c.typed;
    EXPECT_NE(file().find("12\txt\t" + std::to_string(c.applied) + "\t1\r\n"), std::string::npos) << c.typed;
    EXPECT_EQ(last_status(), "Son · 기본 연습 (全体練習) 배수 x" + std::to_string(c.applied));
  }
  playerEditInputs["12xall"] = 250;
  click({"xall", "전부 적용"});
  EXPECT_EQ(playerEditInputs["12xall"], 100);
  // xt, xp, xh and xa are taken out and added again as a group at the end, so the once-only xp 9
  // is replaced and b5 keeps its place.
  EXPECT_EQ(file(), "123\txt\t7\t1\r\n12\tb5\t30\t1\r\n12\txt\t100\t1\r\n12\txp\t100\t1\r\n12\txh\t100\t1\r\n12\txa\t100\t1\r\n");
  EXPECT_EQ(playerEditInputs["12xa"], 100);
  EXPECT_EQ(last_status(), "Son · 훈련 배수 4가지 모두 x100");
  click({"xall", "전부 해제"});
  EXPECT_EQ(file(), "123\txt\t7\t1\r\n12\tb5\t30\t1\r\n");
  // Lets the rows be drawn without their entries before the click below.
  frame();
  click({"xp", "해제"});  // no entry any more: no button, nothing written
  EXPECT_EQ(file(), "123\txt\t7\t1\r\n12\tb5\t30\t1\r\n");
}

// Fields a0 to a45 are replaced as a block, the old a3 included. l3 has the same number but
// another letter, so it stays, as do b5 and player 123's a3.
TEST_F(PlayersPanel, abilities_at_100_replace_the_ability_edits_and_keep_the_limits) {
  game_test_put("cheats/players.txt", "12\ta3\t50\t0\r\n12\tl3\t60\t0\r\n12\tb5\t30\t0\r\n123\ta3\t1\t0\r\n");
  frame();
  click({"능력 전부 100 고정"});
  std::vector<PlayerEditLine> e = readPlayerEdits("cheats/players.txt");
  // The three entries that stay, then the 46 new ones.
  ASSERT_EQ(e.size(), 3u + 46u);
  EXPECT_EQ(e[0].field, "l3");
  EXPECT_EQ(e[1].field, "b5");
  EXPECT_EQ(e[2].id, 123u);
  for (int i = 0; i < 46; ++i) {
    EXPECT_EQ(e[3 + i].field, "a" + std::to_string(i));
    EXPECT_EQ(e[3 + i].value, 100);
    EXPECT_TRUE(e[3 + i].keep);
  }
  EXPECT_EQ(playerEditInputs["12a45"], 100);
  EXPECT_TRUE(playerEditFixed["12a45"]);
  EXPECT_EQ(last_status(), "Son: 능력 전부 100 (고정)");
  click({"이 선수 수정 전부 해제"});
  // This button takes out every field of the player, l3 and b5 too.
  EXPECT_EQ(file(), "123\ta3\t1\t0\r\n");
}

// styleEdit is a working copy: it is read once per player, changed by the user, and written only
// on apply. styleValuesFor holds the id it was read for, and 0 means none.
TEST_F(PlayersPanel, the_style_editor_loads_applies_and_checks_the_block) {
  const uint32_t r = playerSlotAddress(0);
  guest_write32(r + 0x10C, 21);
  for (uint32_t k = 0; k < 5; ++k)
    for (uint32_t j = 0; j < 5; ++j) guest_write8(r + 0x118 + 48 * k + 8 * j, 255);  // empty skills
  frame();
  EXPECT_EQ(styleValuesFor, 0u) << "a closed header loads nothing";
  click({"플레이스타일·스킬"});
  // The click opens the header; this frame draws what is inside.
  frame();
  EXPECT_EQ(styleValuesFor, 12u);
  EXPECT_EQ(styleEdit.styleIds[0], 21);
  EXPECT_EQ(styleEdit.skillLevels[0][0], 1) << "a level outside 1..7 becomes 1 when drawn";
  // The same player keeps the user's choices until asked to read again.
  styleEdit.styleIds[0] = 5;
  frame();
  EXPECT_EQ(styleEdit.styleIds[0], 5);
  click({"게임 값 다시 읽기"});
  frame();
  EXPECT_EQ(styleEdit.styleIds[0], 21);
  styleEdit.styleIds[0] = 6;
  // A request that the next frame carries out and clears.
  styleReloadRequest = true;
  frame();
  EXPECT_FALSE(styleReloadRequest);
  EXPECT_EQ(styleEdit.styleIds[0], 21) << "the main window's refresh reloads";

  // Apply, once-only: six entries differ from the game (the slot in use, two skills
  // with their levels, an orig skill).
  styleEdit.skillTypes[0][0] = 3;
  styleEdit.skillTypes[1][0] = 4;
  styleEdit.origSkills[2] = 130;
  styleEdit.activeSlot = 2;
  click({"스타일·스킬 적용"});
  EXPECT_EQ(last_status(), "Son: 플레이스타일·스킬 적용 (한 번)");
  // The whole block is written, 61 entries, not just the changed ones. Skills of type 0 are
  // written with level 255 although the drawn copy holds 1, so the untouched empty skills agree
  // with the game and do not count as differences.
  EXPECT_EQ(countPlayerEdits(readPlayerEdits("cheats/players.txt"), 12), 61);
  std::string text = frame();
  EXPECT_NE(text.find("스타일·스킬 편집 61칸"), std::string::npos) << text;
  // Right after the apply the panel shows the number of entries; the comparison with the game
  // appears once this wait is over.
  overlay_clock_advance_ms(3100);
  text = frame();
  // The six are named in block order and the text stops after three; the status line below gives
  // the full count.
  EXPECT_NE(text.find("안 들어간 칸 6개: 쓰는 칸 게임 0 / 넣은 값 2, 1번 칸 스킬1 게임 0 / 넣은 값 3, "
                      "1번 칸 스킬1 Lv 게임 255 / 넣은 값 1"),
            std::string::npos)
      << text;
  EXPECT_EQ(last_status(), "Son: 플레이스타일·스킬 6칸이 게임에 안 들어감");
  EXPECT_EQ(statusState.lastError, 1);
  // Applying again replaces the block; other fields of the player stay.
  game_test_put("cheats/players.txt", game_test_get("cheats/players.txt") + "12\tb5\t30\t1\r\n");
  styleEdit.styleKeep = true;
  click({"스타일·스킬 적용"});
  std::vector<PlayerEditLine> e = readPlayerEdits("cheats/players.txt");
  // The old block is taken out before the new one is added, so b5, appended after it in the file,
  // is now first: 1 + 61 entries.
  EXPECT_EQ(e.size(), 62u);
  EXPECT_EQ(e[0].field, "b5");
  EXPECT_TRUE(e[1].keep);
  EXPECT_EQ(last_status(), "Son: 플레이스타일·스킬 적용 (고정)");
  click({"스타일·스킬 수정 해제"});
  EXPECT_EQ(file(), "12\tb5\t30\t1\r\n");
  EXPECT_EQ(styleEdit.skillTypes[0][0], 3) << "a release keeps the working copy";
}

// The setting forces the header open in the first frame only; if it did so each time, the user
// could not close it.
TEST_F(PlayersPanel, open_all_opens_the_style_header_once) {
  setenv("VESK_OVERLAY_OPEN_ALL", "1", 1);
  // The environment is read through a cache, so it has to be dropped after each change of the
  // variable.
  env_cache_reset();
  frame();
  EXPECT_EQ(styleValuesFor, 12u);
  click({"플레이스타일·스킬"});  // the user closes it
  // Cleared so that a load in the next frame would show.
  styleValuesFor = 0;
  frame();
  EXPECT_EQ(styleValuesFor, 0u);
  // Put back, or later tests in this process would start with the header open.
  unsetenv("VESK_OVERLAY_OPEN_ALL");
  env_cache_reset();
}

}  // namespace
