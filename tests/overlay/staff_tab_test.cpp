// The staff tab: the hired coach's and scout's rows, the clamps of the inputs, and
// the lines of staff.txt its buttons write.
#include <gtest/gtest.h>

#include "core/guest_mem.h"
#include "overlay/lists_tab.h"
#include "overlay/staff_tab.h"
#include "overlay/tab_panels.h"
#include "tests/overlay/settings_tab_fixture.h"
#include "tests/support/test_util.h"

namespace {

// The ids pick the master records: the coach's lies 5 * 100 = 500 bytes past its base, the scout's
// 7 * 60 = 420 past its own.
constexpr uint32_t kCoachId = 5, kScoutId = 7;
constexpr uint32_t kCoachMaster = kCoachMasterBase + kCoachId * 100;
constexpr uint32_t kScoutMaster = kScoutMasterBase + kScoutId * 60;

// Passes staffPanel to the base, so frame() and the clicks draw this tab. Integer ID scope 0 holds
// the coach's rows and 1 the scout's.
class StaffTab : public SettingsTab {
 protected:
  StaffTab() : SettingsTab(staffPanel) {}
  // The base SetUp must run first, because it resets the game data and text tables that the lines
  // below fill.
  void SetUp() override {
    SettingsTab::SetUp();
    staff_tab_reset();
    // The hire record holds the id at +0, age at +4, years left at +5, salary at +8 and the
    // not-to-renew mark at +15.
    guest_write32(kCoachHireAddr, kCoachId);
    guest_write8(kCoachHireAddr + 4, 12);  // below the range the tab writes
    guest_write8(kCoachHireAddr + 5, 2);
    guest_write32(kCoachHireAddr + 8, 3000);
    guest_write8(kCoachHireAddr + 15, 1);  // not to renew
    // Zeroes the whole record first, so the systems and abilities not set below read as 0.
    guest_fill(kCoachMaster, 0, 100);
    // Master fields: country at +4, grade at +9, policy position at +10, one byte per system from
    // +24 and the first ability at +44.
    guest_write32(kCoachMaster + 4, 3);
    guest_write8(kCoachMaster + 9, 13);
    guest_write8(kCoachMaster + 10, 4);
    guest_write8(kCoachMaster + 24 + 3, 1);  // 4-3-3
    guest_write32(kCoachMaster + 44, 9);
    // The scout gets only an id and an age here; the not-to-renew mark stays 0, so his section has
    // no button to clear it. His grade byte is at +8, not +9 as for the coach.
    guest_write32(kScoutHireAddr, kScoutId);
    guest_write8(kScoutHireAddr + 4, 40);
    guest_fill(kScoutMaster, 0, 60);
    guest_write32(kScoutMaster + 4, 3);
    guest_write8(kScoutMaster + 8, 13);
    coachNames[5] = "Okada";
    scoutNames[7] = "Mori";
    countryNames[3] = "일본";
    // Ids 11 and 256 are here to be left out of the ability list: one for its name, the other for
    // not fitting in a byte.
    staffSpNames = {{9, "Eye"}, {10, "Voice"}, {11, "능력 総数"}, {256, "Over"}};
  }
  std::string file() { return game_test_get("cheats/staff.txt"); }
};

TEST_F(StaffTab, grade_labels_by_value) {
  struct {
    int32_t value;
    bool numeric;
    const char* label;
  } cases[] = {{13, false, "A(13)"}, {13, true, "13"}, {7, false, "D(7)"}, {-1, false, "?"},   {-1, true, "?"},
               {20, false, "SS(20)"}, {14, false, "S(14)"}, {12, false, "B(12)"}, {9, false, "C(9)"}, {0, false, "E(0)"}};
  for (const auto& c : cases) EXPECT_EQ(gradeLabel(c.value, c.numeric), c.label) << c.value << c.numeric;
}

// Both grade bytes are 13, but the coach's row shows A(13) and the scout's the bare number; the
// line break after 13 in the expected text pins that.
TEST_F(StaffTab, sections_show_the_hired_people_and_only_the_coach_has_policy_rows) {
  const std::string text = frame();
  for (const char* shown : {"Okada  (ID 5)  · 일본", "나이: 12세", "계약 남은 해: 2년 (재계약 안 함 표시)", "연봉 (만엔): 3000만",
                            "등급: A(13)", "Mori  (ID 7)  · 일본", "등급: 13\n", "[x] 4-3-3", "정책 위치 (0~24): 4"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  EXPECT_EQ(tw_count_of(text, "정책 위치"), 1u);
  EXPECT_EQ(tw_count_of(text, "잘하는 시스템"), 1u);
  EXPECT_EQ(tw_count_of(text, "떠나지 않게"), 1u);  // the scout's bit is clear
  EXPECT_EQ(staffEditInputs.at("coach.age"), 12);  // shown unclamped
}

// The first frame fills the inputs from the game. A click then changes the value and clamps the
// result: age 12 + 1 becomes 15, years 1 - 1 returns to 1, and salary 200000 drops to 100000.
TEST_F(StaffTab, inputs_are_clamped_on_change) {
  frame();
  click_in(0, {"age", "##v", "+"});
  EXPECT_EQ(staffEditInputs.at("coach.age"), 15);
  staffEditInputs["coach.years"] = 1;
  click_in(0, {"years", "##v", "-"});
  EXPECT_EQ(staffEditInputs.at("coach.years"), 1);
  staffEditInputs["scout.salary"] = 200000;
  click_in(1, {"salary", "##v", "+"});
  EXPECT_EQ(staffEditInputs.at("scout.salary"), 100000);
}

// Applying removes the old coach age line and appends the new one, so the second click adds no
// duplicate. Rewriting also gives the other lines CRLF ends and the scout's line its missing
// fourth field, 1. The age goes out as 12, since the input was never changed and so never clamped.
TEST_F(StaffTab, apply_twice_leaves_one_line_at_the_end) {
  game_test_put("cheats/staff.txt", "coach\tage\t30\t0\nscout\trank\t3\nother\tx\t1\t1\n");
  frame();
  click_in(0, {"age", "적용"});
  click_in(0, {"age", "적용"});
  EXPECT_EQ(file(), "scout\trank\t3\t1\r\nother\tx\t1\t1\r\ncoach\tage\t12\t1\r\n");
  EXPECT_EQ(statusState.lastText, "코치 나이 = 12 (고정)");
  EXPECT_NE(frame().find("[고정 12]"), std::string::npos);
  click_in(1, {"years", "해제"});  // no such line: written unchanged
  EXPECT_EQ(file(), "scout\trank\t3\t1\r\nother\tx\t1\t1\r\ncoach\tage\t12\t1\r\n");
  EXPECT_EQ(statusState.lastText, "스카우트 계약 남은 해: 해제");
  click_in(0, {"떠나지 않게 (재계약 가능으로)"});
  EXPECT_NE(file().find("coach\tkeep\t1\t1\r\n"), std::string::npos);
  EXPECT_EQ(statusState.lastText, "코치: 재계약 안 함 표시를 지움 (고정)");
}

// Each message must appear twice, once per section. 826 and 428 are already refused, as are ids
// with the top bit set, while coach 825 is still shown, with numbers in place of his missing name
// and country.
TEST_F(StaffTab, unusual_staff_ids_are_not_edited) {
  struct {
    uint32_t coach, scout;
    const char* text;
  } cases[] = {{0, 0, "고용한 사람이 없습니다."},
               {826, 428, "직접 만든 코치는 아직 편집하지 않습니다."},
               {0x80000001u, 0x80000001u, "직접 만든 코치는 아직 편집하지 않습니다."}};
  for (const auto& c : cases) {
    guest_write32(kCoachHireAddr, c.coach);
    guest_write32(kScoutHireAddr, c.scout);
    const std::string text = frame();
    EXPECT_EQ(tw_count_of(text, c.text), 2u) << text;
    EXPECT_EQ(text.find("나이:"), std::string::npos);
  }
  guest_write32(kCoachHireAddr, 825);
  const std::string text = frame();
  EXPECT_NE(text.find("#825  (ID 825)  · #"), std::string::npos) << text;
}

// Ticking 5-4-1 adds to the 4-3-3 box already set from the master record, so sys3 and sys7 are 1.
// All eight lines are written, zeros included, and releasing removes all eight.
TEST_F(StaffTab, systems_and_abilities_apply_and_release) {
  frame();
  click_in(0, {"5-4-1"});
  click_in(0, {"적용##sys"});
  EXPECT_EQ(file(),
            "coach\tsys0\t0\t1\r\ncoach\tsys1\t0\t1\r\ncoach\tsys2\t0\t1\r\ncoach\tsys3\t1\t1\r\ncoach\tsys4\t0\t1\r\n"
            "coach\tsys5\t0\t1\r\ncoach\tsys6\t0\t1\r\ncoach\tsys7\t1\t1\r\n");
  click_in(0, {"해제##sys"});
  EXPECT_EQ(file(), "");
  EXPECT_EQ(statusState.lastText, "코치 시스템: 해제");
  EXPECT_TRUE(staffSystemChoices.good[7]) << "the boxes stay";
  // Abilities: ids above 255 and 総数 names are not offered; (없음) sets 0.
  {
    // The ability combo sits under two integer scopes, the coach's 0 and then 100, which click_in
    // cannot express, so its ID is hashed by hand.
    int r = 0, u = 100;
    ImGuiID id = ImHashData(&r, sizeof r, imgui_headless::window("T")->ID);
    id = ImHashStr("##ab", 0, ImHashData(&u, sizeof u, id));
    for (const char* label : {"Over (256)", "능력 総数 (11)", "(없음)", "Voice (10)"}) {
      imgui_headless::click(id);
      frame();
      pick({label});
    }
  }
  EXPECT_EQ(staffAbilityChoices[0].ids[0], 10);
  EXPECT_NE(frame().find("{ Voice  * }"), std::string::npos);
  click_in(0, {"특능 적용"});
  EXPECT_NE(file().find("coach\tab0\t10\t1\r\ncoach\tab1\t0\t1\r\n"), std::string::npos) << file();
  EXPECT_EQ(statusState.lastText, "코치 특능 적용");
  click_in(0, {"특능 해제"});
  EXPECT_EQ(file(), "");
  // Another frame is drawn before the check; the choice is then 9 again, the ability at +44 of the
  // master record, unlike the system boxes, which keep their ticks.
  frame();
  EXPECT_EQ(staffAbilityChoices[0].ids[0], 9) << "back to the game's ability";
}

// A file that exists but cannot be read is refused rather than replaced, as its lines would be
// lost. Changing the save set moves the path to that set's folder, where the write itself fails;
// the release message must then not be logged beside the warning.
TEST_F(StaffTab, an_unreadable_file_is_kept_and_a_failed_write_is_a_warning) {
  make_unreadable("cheats/staff.txt");
  frame();
  click_in(0, {"age", "적용"});
  EXPECT_EQ(statusState.lastText, "읽을 수 없는 파일이라 쓰지 않음: cheats/staff.txt");
  EXPECT_TRUE(std::filesystem::is_directory("cheats/staff.txt"));
  SaveSet.store(3);
  frame();
  click_in(1, {"rank", "해제"});
  EXPECT_EQ(statusState.lastText, "저장 실패: cheats/saves/MAIN03/staff.txt");
  EXPECT_EQ(status_count("스카우트 등급: 해제"), 0);
}

}  // namespace
