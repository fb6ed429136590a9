// The lists tab: the slot rows with their tags, the pick list's rows, the buttons'
// lines of lists.txt, the European-list warning and the start-up presets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/guest_mem.h"
#include "overlay/lists_tab.h"
#include "overlay/players_roster.h"
#include "overlay/staff_tab.h"
#include "overlay/tab_panels.h"
#include "tests/overlay/settings_tab_fixture.h"
#include "tests/support/test_util.h"

namespace {

// A coach record takes 100 bytes and a scout record 60, so coach 2 lies 200 bytes past its base
// and scout 3 lies 180 bytes past its own.
uint32_t coach_master(uint32_t id) { return kCoachMasterBase + id * 100; }
uint32_t scout_master(uint32_t id) { return kScoutMasterBase + id * 60; }

// Runs listsPanel over a small known world: two coaches and one scout with records, and one player
// name whose record is left to the test that needs it. The helpers click a row by its full label
// and read lists.txt back.
class ListsTab : public SettingsTab {
 protected:
  ListsTab() : SettingsTab(listsPanel) {}
  void SetUp() override {
    ::unsetenv("VESK_OVERLAY_LIST");
    ::unsetenv("VESK_OVERLAY_SEARCH");
    // The overlay reads its variables through a cache, so unsetting them is not enough: a value
    // kept from an earlier test would still preset the tab or the search.
    env_cache_reset();
    SettingsTab::SetUp();
    lists_tab_reset();
    // Coach 826 has a name but no record here; it is only there to show that such an id is left
    // out of the pick list.
    coachNames = {{0, "none"}, {1, "ヤマダ"}, {2, "スズキ (실존)"}, {826, "Beyond"}};
    scoutNames = {{3, "タナカ"}};
    playerNames = {{4, "サトウ"}};
    countryNames = {{5, "일본"}, {6, "한국"}};
    // Offset 4 holds the country id, 8 the age and 9 the grade, so coach 1 reads as 일본, 41세 and
    // grade 13.
    for (uint32_t id : {1u, 2u}) {
      guest_fill(coach_master(id), 0, 100);
      guest_write32(coach_master(id) + 4, id == 1 ? 5 : 6);
      guest_write8(coach_master(id) + 8, 40 + id);
      guest_write8(coach_master(id) + 9, 13);
    }
    guest_fill(scout_master(3), 0, 60);
    guest_write32(scout_master(3) + 4, 5);
    // For a scout, offset 8 is the grade, the place where a coach record has the age.
    guest_write8(scout_master(3) + 8, 7);
    guest_write32(kListKinds[0].slot0, 1);  // coach slot 1 holds ヤマダ
  }
  void TearDown() override {
    ::unsetenv("VESK_OVERLAY_LIST");
    ::unsetenv("VESK_OVERLAY_SEARCH");
    env_cache_reset();
  }
  std::string file() { return game_test_get("cheats/lists.txt"); }
  // The open tab's child window whose name begins with part ("T/slots"), or its
  // name list box for "names".
  static ImGuiWindow* pane(const char* part) {
    const bool names = std::strcmp(part, "names") == 0;
    ImGuiWindow* best = nullptr;
    for (ImGuiWindow* w : GImGui->Windows) {
      const char* name = names && w->ParentWindow ? w->ParentWindow->Name : w->Name;
      // The name list box is known by its parent, whose name begins with "T/pick_". The test works
      // both ways: "names" accepts only such children, and any other part skips them.
      if (names != (w->ParentWindow && std::strncmp(w->ParentWindow->Name, "T/pick_", 7) == 0)) continue;
      if (!names && std::strncmp(name, part, std::strlen(part)) != 0) continue;
      // ImGui keeps the windows of tabs drawn earlier in the same list, so the one active last is
      // the open tab's.
      if (!best || w->LastFrameActive > best->LastFrameActive) best = w;
    }
    EXPECT_NE(best, nullptr) << part;
    return best;
  }
  std::string click_row(const char* part, const std::string& label) {
    // The label is hashed whole with the window's id as seed, so it must match the row exactly,
    // including an undrawn "##s1" ending. The press takes effect in the frame run next.
    if (ImGuiWindow* w = pane(part)) imgui_headless::click(ImHashStr(label.c_str(), 0, w->ID));
    return frame();
  }
};

TEST_F(ListsTab, grades_show_as_letters_for_coaches_and_scouts_have_no_age) {
  const std::string text = frame();
  for (const char* shown : {"1번  ヤマダ  · 일본", "2번  (비어 있음)", "ヤマダ  (1)  · 일본  · 등급 A(13)  · 41세",
                            "スズキ (실존)  (2)  · 한국  · 등급 A(13)  · 42세"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  EXPECT_EQ(text.find("Beyond"), std::string::npos) << "ids from the limit on are no candidates";
  listsPresetTab = 1;
  frame();  // the tab bar selects it on the next frame
  const std::string scouts = frame();
  // The line break right after the grade proves that no age follows.
  EXPECT_NE(scouts.find("タナカ  (3)  · 일본  · 등급 7\n"), std::string::npos) << scouts;
}

TEST_F(ListsTab, two_entries_for_a_slot_show_two_tags_and_a_pick_replaces_both) {
  // The fields are the list, the slot counted from 0, the id and a keep flag, where 1 shows as
  // [고정] and 0 as [한 번].
  game_test_put("cheats/lists.txt", "coach\t0\t1\t1\ncoach\t0\t2\t0\ncoach\t7\t2\t1\nscout\t0\t3\t1\n");
  const std::string text = frame();
  EXPECT_NE(text.find("1번  ヤマダ  · 일본  [고정]  [한 번]\n"), std::string::npos) << text;
  click_row("names", "スズキ (실존)  (2)  · 한국  · 등급 A(13)  · 42세");
  // Both lines of slot 0 are gone and the pick is appended with flag 0. The other lines keep their
  // order and gain CR LF ends.
  EXPECT_EQ(file(), "coach\t7\t2\t1\r\nscout\t0\t3\t1\r\ncoach\t0\t2\t0\r\n") << "slot 8 is past the list but kept";
  EXPECT_EQ(statusState.lastText, "코치 후보 1번 = スズキ (실존)");
  click_row("T/slots", "2번  (비어 있음)##s1");
  EXPECT_EQ(listTabs[0].selected, 1);
  // Slot 0 has two lines again and slot 1 has one, so the release must remove both duplicates and
  // leave its neighbour.
  game_test_put("cheats/lists.txt", "coach\t0\t1\t1\ncoach\t0\t2\t0\ncoach\t1\t2\t1\n");
  listTabs[0].selected = 0;
  frame();
  click_row("T/slots", "이 칸 해제");
  EXPECT_EQ(file(), "coach\t1\t2\t1\r\n");
  EXPECT_EQ(statusState.lastText, "코치 후보 1번: 해제");
}

TEST_F(ListsTab, the_all_buttons_write_even_without_entries) {
  frame();
  click_row("T/slots", "전부 고정");
  EXPECT_TRUE(std::filesystem::exists("cheats/lists.txt"));
  EXPECT_EQ(file(), "");
  EXPECT_TRUE(listTabs[0].keepDefault);
  EXPECT_EQ(statusState.lastText, "코치 후보: 전부 고정");
  game_test_put("cheats/lists.txt", "coach\t0\t1\t1\nscout\t0\t3\t1\n");
  frame();
  click_row("T/slots", "전부 한 번만");
  // Only the coach line changes its flag from 1 to 0; the buttons act on the open tab's list, so
  // the scout line stays as it was.
  EXPECT_EQ(file(), "coach\t0\t1\t0\r\nscout\t0\t3\t1\r\n");
  EXPECT_FALSE(listTabs[0].keepDefault);
  click_row("T/slots", "전부 해제");
  EXPECT_EQ(file(), "scout\t0\t3\t1\r\n");
}

TEST_F(ListsTab, the_euro_list_warns_when_every_foreign_record_is_used) {
  // The record of player 4: country at offset 2, age at 16 and grade at 19, as the row picked
  // below shows them.
  const uint32_t master = kMasterLowBase + 4 * kMasterStride;
  guest_fill(master, 0, kMasterStride);
  guest_write8(master + 2, 6);
  guest_write8(master + 16, 25);
  guest_write8(master + 19, 9);
  listsPresetTab = 2;
  frame();
  std::string text = frame();
  EXPECT_NE(text.find("국가를 고르거나 이름을 찾으세요."), std::string::npos) << text;
  EXPECT_EQ(text.find("해외 선수 기록"), std::string::npos);
  // A record is 12 bytes and counts as used when its first word is not zero. Writing i + 1 keeps
  // record 0 from looking free.
  for (uint32_t i = 0; i < 500; ++i) guest_write32(kForeignPlayerRecords + 12 * i, i + 1);
  text = frame();
  EXPECT_NE(text.find("빈 칸: 게임의 해외 선수 기록 500칸이 다 차서"), std::string::npos) << text;
  // This tab lists nobody until a country or a name is given, so a frame with the search set must
  // come before the click.
  std::strcpy(listTabs[2].search, "サト");
  frame();
  click_row("names", "サトウ  (4)  · 한국  · 등급 9  · 25세");
  EXPECT_EQ(file(), "euro\t0\t4\t0\r\n") << "the pick is still written";
  // One free record among the 500 is enough to take the warning away.
  guest_write32(kForeignPlayerRecords + 12 * 77, 0);
  EXPECT_EQ(frame().find("해외 선수 기록"), std::string::npos);
}

TEST_F(ListsTab, a_latin_search_shows_romaji_and_short_queries_find_nothing) {
  std::strcpy(listTabs[0].search, "yamada");
  std::string text = frame();
  EXPECT_NE(text.find("ヤマダ  [yamada]  (1)"), std::string::npos) << text;
  // One letter is too short a query, even though "yamada" begins with it.
  std::strcpy(listTabs[0].search, "y");
  text = frame();
  EXPECT_NE(text.find("해당하는 이름이 없습니다."), std::string::npos) << text;
}

TEST_F(ListsTab, the_environment_presets_the_first_frame_only) {
  ::setenv("VESK_OVERLAY_LIST", "2", 1);
  ::setenv("VESK_OVERLAY_SEARCH", std::string(120, 'a').c_str(), 1);
  env_cache_reset();
  frame();
  // The first frame uses the preset up and sets it to -1, which lets the choice made further down
  // stand.
  EXPECT_EQ(listsPresetTab, -1);
  std::string text = frame();
  // Slot 20 appears in list 2 but not in list 0, so its row tells which tab is open.
  EXPECT_NE(text.find("20번  (비어 있음)"), std::string::npos) << text;
  // The 120 letters are cut to 95 in the search field of every tab, not just the preset one.
  for (const ListTabState& t : listTabs) EXPECT_EQ(std::strlen(t.search), 95u);
  listsPresetTab = 0;  // the user's choice of tab
  frame();
  text = frame();
  EXPECT_EQ(text.find("20번"), std::string::npos) << text;
}

TEST_F(ListsTab, an_unreadable_file_is_kept_and_a_failed_write_is_a_warning) {
  make_unreadable("cheats/lists.txt");
  frame();
  click_row("T/slots", "전부 해제");
  EXPECT_EQ(statusState.lastText, "읽을 수 없는 파일이라 쓰지 않음: cheats/lists.txt");
  EXPECT_TRUE(std::filesystem::is_directory("cheats/lists.txt"));
  // Save set 3 moves the settings to cheats/saves/MAIN03, away from the unreadable file.
  SaveSet.store(3);
  frame();
  click_row("names", "ヤマダ  (1)  · 일본  · 등급 A(13)  · 41세");
  EXPECT_EQ(statusState.lastText, "저장 실패: cheats/saves/MAIN03/lists.txt");
  // A failed write must not log the success line as well.
  EXPECT_EQ(status_count("코치 후보 1번 = ヤマダ"), 0);
}

}  // namespace
