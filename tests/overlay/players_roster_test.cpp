// The players tab's roster: which slots hold players, the master bytes it shows, the
// order of each sort mode, and the row and header texts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/vm.h"
#include "tests/overlay/players_fixture.h"

namespace {

std::vector<uint32_t> ids_in(const std::vector<int>& order) {
  std::vector<uint32_t> out;
  for (int s : order) out.push_back(rosterSlots[s].id);
  return out;
}

TEST_F(PlayersTab, a_slot_holds_a_player_only_for_game_and_special_ids) {
  const struct {
    uint32_t id;
    bool filled;
  } cases[] = {{0, false},      {1, true},      {18081, true}, {18082, false},
               {32762, false},  {32763, true},  {32767, true}, {32768, false}};
  for (const auto& c : cases) {
    guest_write32(playerSlotAddress(4), c.id);
    guest_write32(playerSlotAddress(30), c.id);
    rosterSnapshot(true);
    EXPECT_EQ(rosterSlots[4].filled, c.filled) << c.id;
    EXPECT_EQ(rosterSlots[30].filled, c.filled) << c.id;
  }
}

TEST_F(PlayersTab, slots_lie_at_the_club_and_youth_records) {
  EXPECT_EQ(playerSlotAddress(0), 0x00EE2954u);
  EXPECT_EQ(playerSlotAddress(22), 0x00EE2954u + 22 * 536);
  EXPECT_EQ(playerSlotAddress(23), 0x00EE86E0u);
  EXPECT_EQ(playerSlotAddress(37), 0x00EE86E0u + 14 * 536);
}

TEST_F(PlayersTab, master_bytes_come_from_both_bases_and_unreadable_ones_are_minus_one) {
  put_player({0, 42, 0, 20, 7, 3, "a"});
  put_player({1, 12345, 0, 20, 9, 5, "b"});
  EXPECT_EQ(masterNationality(42), 7);
  EXPECT_EQ(masterGrade(42), 3);
  EXPECT_EQ(masterNationality(12345), 9);
  EXPECT_EQ(masterGrade(12345), 5);
  // id 1268's record crosses into a granule no fixture touches: its nationality byte
  // is readable, its grade byte is not.
  ASSERT_EQ(fixture_master(1268) + 19, 0x00C9000Fu);
  guest_write8(fixture_master(1268) + 2, 4);
  ASSERT_FALSE(vm_peek_ok(0x00C9000F, 1));
  EXPECT_EQ(masterNationality(1268), 4);
  EXPECT_EQ(masterGrade(1268), -1);
  // A record in no committed memory at all.
  EXPECT_EQ(masterGrade(17999), -1);
  EXPECT_EQ(masterNationality(17999), -1);
  // The special ids without the extra buffer have no grade and no nationality.
  EXPECT_EQ(masterGrade(0x7FFB), -1);
  EXPECT_EQ(masterNationality(0x7FFD), -1);
  EXPECT_FALSE(vm_peek_ok(0x00C9000F, 1)) << "the reads committed nothing";
}

TEST_F(PlayersTab, the_edit_masters_grade_is_read_at_its_record) {
  guest_write8(kEditMasterAddr + 19, 6);
  guest_write8(kEditMasterAddr + 2, 11);
  EXPECT_EQ(masterGrade(0x7FFF), 6);
  EXPECT_EQ(masterNationality(0x7FFF), 11);
}

// Slots 0..5 of the club: names, nationalities, grades and ages with ties.
void sort_fixture() {
  put_player({0, 10, 0, 25, 3, 2, "Dan"});
  put_player({1, 11, 3, 30, 1, 4, "Abe (실존 선수)"});
  put_player({2, 0, 0, 0, -1, -1, ""});  // empty
  put_player({3, 13, 8, 25, 3, 4, "Cal"});
  put_player({4, 14, 4, 19, 2, 2, "Abe"});
  put_player({5, 15, 10, 30, 1, 1, "Bo (레전드: X)"});
}

TEST_F(PlayersTab, each_sort_mode_orders_the_players_and_keeps_empty_slots_last) {
  sort_fixture();
  rosterSnapshot(false);
  using v = std::vector<uint32_t>;
  const struct {
    int mode;
    bool reverse;
    v first6;
  } cases[] = {
      {0, false, {10, 11, 0, 13, 14, 15}},
      {1, false, {11, 14, 15, 13, 10, 0}},  // "Abe" ties: slot order
      {1, true, {10, 13, 15, 14, 11, 0}},
      {2, false, {11, 15, 14, 10, 13, 0}},
      {2, true, {13, 10, 14, 15, 11, 0}},
      {3, false, {11, 13, 10, 14, 15, 0}},  // grades descending
      {3, true, {15, 14, 10, 13, 11, 0}},
      {4, false, {11, 15, 10, 13, 14, 0}},  // ages descending
      {4, true, {14, 13, 10, 15, 11, 0}},
  };
  for (const auto& c : cases) {
    rosterSortMode = c.mode;
    rosterReverse = c.reverse;
    std::vector<int> order = rosterOrder(0);
    ASSERT_EQ(order.size(), 23u);
    v got = ids_in(order);
    EXPECT_EQ(v(got.begin(), got.begin() + 6), c.first6) << c.mode << " " << c.reverse;
    if (c.mode != 0) {
      // Slot 2 and the 17 untouched slots are empty and come after the players.
      for (size_t i = 5; i < order.size(); ++i) EXPECT_FALSE(rosterSlots[order[i]].filled);
      std::vector<int> empties(order.begin() + 5, order.end());
      EXPECT_TRUE(std::is_sorted(empties.begin(), empties.end())) << "empty slots in slot order whatever the reverse flag";
    }
  }
  rosterSortMode = 0;
  rosterReverse = true;
  std::vector<int> order = rosterOrder(0);
  EXPECT_EQ(order.front(), 22);
  EXPECT_EQ(order.back(), 0);
  order = rosterOrder(1);
  EXPECT_EQ(order.front(), 37);
  EXPECT_EQ(order.back(), 23);
}

TEST_F(PlayersTab, names_sort_without_their_real_and_legend_notes) {
  const struct {
    const char* name;
    const char* bare;
  } cases[] = {{"Kim (실존 모델)", "Kim"}, {"Lee (레전드: 1990)", "Lee"}, {"A (레전드 (실존", "A"},
               {"Park(실존", "Park(실존"}, {"Cho", "Cho"}};
  for (const auto& c : cases) EXPECT_EQ(rosterSortName(c.name), c.bare);
}

TEST_F(PlayersTab, a_key_changing_during_the_sort_does_not_change_the_order) {
  sort_fixture();
  rosterSortMode = 3;
  rosterSnapshot(false);
  const std::vector<int> before = rosterOrder(0);
  // The game rewrites grades and ages after the frame's copy was taken.
  for (uint32_t id : {10u, 11u, 13u, 14u, 15u}) guest_write8(fixture_master(id) + 19, uint8_t(100 - id));
  EXPECT_EQ(rosterOrder(0), before);
  // The predicate is a strict weak order over the copy: never both ways.
  for (int a = 0; a < 23; ++a)
    for (int b = 0; b < 23; ++b) EXPECT_FALSE(playerSortKey(a, b) && playerSortKey(b, a)) << a << " " << b;
}

TEST_F(PlayersTab, a_row_label_shows_the_edit_and_multiplier_suffixes) {
  put_player({0, 12, 3, 27, 5, 4, "Son"});
  countryNames[5] = "한국";
  rosterSnapshot(false);
  std::vector<PlayerEditLine> edits = {{12, "xt", 5, true}, {99, "b5", 30, false}, {12, "xa", 3, true}};
  EXPECT_EQ(rosterRowLabel(0, edits), "01  CB   Son  ·  27세  ·  한국  ·  등급 4  ·  배수 기본x5 각성x3##slot0");
  edits.push_back({12, "b5", 30, false});
  edits.push_back({12, "a3", 80, true});
  edits.push_back({12, "xp", 7, true});
  EXPECT_EQ(rosterRowLabel(0, edits),
            "01  CB   Son  ·  27세  ·  한국  ·  등급 4  ·  수정 2  ·  배수 기본x5 각성x3 스페셜x7##slot0");
}

TEST_F(PlayersTab, youth_rows_and_unknown_positions_and_grades) {
  put_player({25, 18000, 11, 16, -1, -1, "Yu"});
  rosterSnapshot(true);
  EXPECT_EQ(rosterRowLabel(25, {}), "유스 03  ?    Yu  ·  16세  ·  #-1  ·  등급 -1##slot25");
}

TEST_F(PlayersTab, a_long_name_is_cut_on_a_character_and_keeps_the_row_id) {
  std::string name;
  for (int i = 0; i < 133; ++i) name += "가";  // 399 bytes
  name += "x";
  put_player({7, 77, 0, 20, 1, 1, name});
  rosterSnapshot(false);
  const std::string label = rosterRowLabel(7, {});
  EXPECT_LE(label.size(), 319u);
  ASSERT_GE(label.size(), 7u);
  EXPECT_EQ(label.substr(label.size() - 7), "##slot7");
  const std::string visible = label.substr(0, label.size() - 7);
  // The visible text ends on a whole character: a lead byte of 가 starts every third.
  const size_t nameStart = visible.find("가");
  ASSERT_NE(nameStart, std::string::npos);
  EXPECT_EQ((visible.size() - nameStart) % 3, 0u);
  const struct {
    std::string text;
    size_t max;
    std::string cut;
  } cases[] = {{"abc", 5, "abc"}, {"가나", 5, "가"}, {"가나", 6, "가나"}, {"a가", 3, "a"}, {"가", 2, ""}};
  for (const auto& c : cases) EXPECT_EQ(utf8Cut(c.text, c.max), c.cut) << c.text << " " << c.max;
}

TEST_F(PlayersTab, a_group_header_counts_players_per_group_and_position) {
  const uint32_t positions[] = {0, 3, 3, 1, 4, 7, 8, 10, 10, 12};
  for (int i = 0; i < 10; ++i) put_player({i, uint32_t(100 + i), positions[i], 20, 1, 1, "p"});
  rosterSnapshot(false);
  RosterGroupText t = rosterGroupText(0, 23, "구단", 23);
  EXPECT_EQ(t.title, "구단 10명 (23칸)  GK 1 · DF 3 · MF 2 · FW 3");
  EXPECT_EQ(t.positions, "GK 1 · LSB 1 · CB 2 · DM 1 · OM 1 · LWG 1 · FW 2");
  t = rosterGroupText(23, 38, "유스", 15);
  EXPECT_EQ(t.title, "유스 0명 (15칸)  GK 0 · DF 0 · MF 0 · FW 0");
  EXPECT_EQ(t.positions, "");
}

TEST_F(PlayersTab, without_the_youth_block_only_the_club_is_read) {
  put_player({0, 5, 0, 20, 1, 1, "c"});
  put_player({24, 6, 0, 20, 1, 1, "y"});
  rosterSnapshot(false);
  EXPECT_TRUE(rosterSlots[0].filled);
  EXPECT_FALSE(rosterSlots[24].filled);
  // A page of the youth block made no-access (for good, so in a child): the club
  // stays readable, the youth block is not; a club page likewise hides the club.
  EXPECT_EXIT(
      {
        bool ok = clubRecordsReadable() && youthRecordsReadable();
        vm_guard_pages(0x00EE9000, 0x1000);
        ok = ok && clubRecordsReadable() && !youthRecordsReadable();
        vm_guard_pages(0x00EE4000, 0x1000);
        ok = ok && !clubRecordsReadable();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
