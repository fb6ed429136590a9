// The training tab: the slot lines from the game's slots and training.txt, the
// choices filled once, and the lines its buttons write.
#include <gtest/gtest.h>

#include "core/guest_mem.h"
#include "overlay/players_roster.h"
#include "overlay/tab_panels.h"
#include "overlay/training_tab.h"
#include "tests/overlay/settings_tab_fixture.h"
#include "tests/support/test_util.h"

namespace {

class TrainingTab : public SettingsTab {
 protected:
  TrainingTab() : SettingsTab(trainingPanel) {}
  void SetUp() override {
    SettingsTab::SetUp();
    training_tab_reset();
    // Club records: 0 and 20000 are no players; the list is Son, Kim, Yu.
    const uint32_t ids[] = {12, 0, 123, 20000, 32765};
    for (int i = 0; i < 5; ++i) guest_write32(playerSlotAddress(i), ids[i]);
    playerNames[12] = "Son";
    playerNames[123] = "Kim";
    playerNames[32765] = "Yu";
    spCourseNames = {{0, "zero"}, {1, "Pass"}, {2, "なし"}, {3, "총数"}, {4, "슈팅 総数"}, {5, "Shot"}};
    traitCourseNames = {{1, "Lead"}, {2, "Grit"}};
    awakenCourseNames = {{1, "Wake"}, {7, "Deep"}};
    // sp slot 0: Kim on Shot, 3 weeks; hizo slot 1: Yu, awakening course 7, 2 weeks.
    guest_write32(kTrainingSpAddr, 123);
    guest_write32(kTrainingSpAddr + 4, 5);
    guest_write8(kTrainingSpAddr + 8, 3);
    guest_write32(kTrainingHizoAddr + 32, 32765);
    guest_write8(kTrainingHizoAddr + 32 + 4, 1);
    guest_write32(kTrainingHizoAddr + 32 + 8, 7);
    guest_write8(kTrainingHizoAddr + 32 + 12, 2);
  }
  std::string file() { return game_test_get("cheats/training.txt"); }
  // Opens slot s's combo named combo and picks the item label in it.
  void choose(int s, const char* combo, const char* label) {
    click_in(s, combo);
    pick({label});
  }
};

TEST_F(TrainingTab, slot_lines_show_the_game_slot_and_the_last_saved_edit) {
  game_test_put("cheats/training.txt",
                "sp\t1\t12\t0\t1\t0\nsp\t1\t32765\t0\t5\nhizo\t0\t99\t0\t1\t1\nsp\t2\n");
  const std::string text = frame();
  for (const char* shown : {"1번  지금: Kim  · Shot  · 남은 3주\n", "2번  지금: (비어 있음)  [고정: Yu]\n",
                            "3번  지금: (비어 있음)\n", "1번  지금: (비어 있음)  [고정: #99]\n",
                            "2번  지금: Yu  · 능력각성 Deep  · 남은 2주\n"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  // The combos start from the saved edit, else from the game's slot.
  EXPECT_EQ(trainingChoices[0].player, 1);
  EXPECT_EQ(trainingChoices[0].course, 5);
  EXPECT_EQ(trainingChoices[1].player, 2);  // Yu from the later line
  EXPECT_EQ(trainingChoices[1].course, 5);
  EXPECT_EQ(trainingChoices[3].player, -1);  // 99 is not in the club
  EXPECT_EQ(trainingChoices[4].kind, 1);
  EXPECT_EQ(trainingChoices[4].course, 7);
}

TEST_F(TrainingTab, apply_replaces_the_slots_lines_and_keeps_the_others_in_order) {
  game_test_put("cheats/training.txt", "sp\t1\t12\t0\t1\t0\nhizo\t1\t12\t1\t7\t1\nsp\t1\t32765\t0\t5\nxx\t1\t1\t1\t1\n");
  frame();
  choose(1, "##player", "Son##p0");
  choose(1, "##course", "Pass (1)");
  click_in(1, "고정");
  click_in(1, "적용");
  EXPECT_EQ(file(), "hizo\t1\t12\t1\t7\t1\r\nxx\t1\t1\t1\t1\t1\r\nsp\t1\t12\t0\t1\t0\r\n");
  EXPECT_EQ(statusState.lastText, "특별연습 2번: Son · Pass (한 번)");
  // The player list skips ids 0 and 20000: index 2 is Yu.
  choose(5, "##player", "Yu##p2");
  choose(5, "##course", "Lead (1)");
  click_in(5, "적용");
  EXPECT_NE(file().find("hizo\t2\t32765\t0\t1\t1\r\n"), std::string::npos) << file();
}

TEST_F(TrainingTab, a_new_kind_resets_the_course_and_unoffered_courses_cannot_be_picked) {
  frame();
  ASSERT_EQ(trainingChoices[4].course, 7);
  choose(4, "##sub", "개성강화");
  EXPECT_EQ(trainingChoices[4].kind, 0);
  EXPECT_EQ(trainingChoices[4].course, 0);
  EXPECT_NE(frame().find("{ 코스 고르기 }"), std::string::npos);
  for (const char* hidden : {"zero (0)", "なし (2)", "슈팅 総数 (4)"}) {
    choose(2, "##course", hidden);
    EXPECT_EQ(trainingChoices[2].course, 0) << hidden;
  }
  choose(2, "##course", "총数 (3)");  // another script's character is a name like any other
  EXPECT_EQ(trainingChoices[2].course, 3);
}

TEST_F(TrainingTab, apply_needs_a_player_and_a_course) {
  frame();
  click_in(2, "적용");
  EXPECT_EQ(statusState.lastText, "특별연습 3번: 선수와 코스를 고르세요");
  EXPECT_EQ(statusState.lastError, 1);
  EXPECT_FALSE(std::filesystem::exists("cheats/training.txt"));
}

TEST_F(TrainingTab, release_rewrites_the_file_and_leaves_the_game_slot) {
  game_test_put("cheats/training.txt", "hizo\t0\t12\t0\t1\n");
  frame();
  click_in(0, "해제");
  EXPECT_EQ(file(), "hizo\t0\t12\t0\t1\t1\r\n");
  EXPECT_EQ(statusState.lastText, "특별연습 1번: 해제 (지금 칸의 코스는 끝까지 그대로)");
  EXPECT_EQ(guest_read32(kTrainingSpAddr), 123u);
  click_in(3, "해제");
  EXPECT_EQ(file(), "");
}

TEST_F(TrainingTab, a_hand_edit_changes_the_slot_line_but_not_the_choice) {
  frame();
  game_test_put("cheats/training.txt", "sp\t0\t12\t0\t1\n");
  const std::string text = frame();
  EXPECT_NE(text.find("1번  지금: Kim  · Shot  · 남은 3주  [고정: Son]"), std::string::npos) << text;
  EXPECT_NE(text.find("{ Kim }"), std::string::npos) << text;
  EXPECT_EQ(trainingChoices[0].course, 5);
}

TEST_F(TrainingTab, an_unreadable_file_is_kept_and_a_failed_write_is_a_warning) {
  make_unreadable("cheats/training.txt");
  frame();
  click_in(0, "해제");
  EXPECT_EQ(statusState.lastText, "읽을 수 없는 파일이라 쓰지 않음: cheats/training.txt");
  EXPECT_TRUE(std::filesystem::is_directory("cheats/training.txt"));
  SaveSet.store(3);
  frame();
  click_in(0, "적용");  // Kim on Shot, from the game's slot
  EXPECT_EQ(statusState.lastText, "저장 실패: cheats/saves/MAIN03/training.txt");
  EXPECT_EQ(status_count("특별연습 1번: Kim · Shot (고정)"), 0);
}

}  // namespace
