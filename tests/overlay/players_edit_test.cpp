// The players tab's edits of players.txt: the head's list changes, the inputs a
// refresh forgets, and the play-style block's entries and check.
#include <gtest/gtest.h>

#include "core/guest_mem.h"
#include "tests/overlay/players_fixture.h"

namespace {

using edits_t = std::vector<PlayerEditLine>;

// Keeps the list's order, so a test can compare both which entries a player has and how they
// follow one another.
std::vector<std::string> fields_of(const edits_t& edits, uint32_t id) {
  std::vector<std::string> out;
  for (const PlayerEditLine& e : edits)
    if (e.id == id) out.push_back(e.field);
  return out;
}

// A key is the decimal id with the field's name straight after it. 123b5 also begins with 12 but
// belongs to player 123, so a plain prefix test would erase too much; a bare 12 names no field and
// stays.
TEST_F(PlayersTab, refresh_forgets_the_inputs_of_that_player_only) {
  for (const char* k : {"12b5", "12a3", "12style", "123b5", "1xt", "12"}) {
    playerEditInputs[k] = 1;
    playerEditFixed[k] = true;
  }
  erasePlayerInputs(12);
  std::vector<std::string> left;
  for (const auto& kv : playerEditInputs) left.push_back(kv.first);
  EXPECT_EQ(left, (std::vector<std::string>{"12", "123b5", "1xt"}));
  EXPECT_EQ(playerEditFixed.size(), 3u);
}

// The keep flag lives in two places, the entry and the row's tick box in playerEditFixed, and both
// have to change together or the next apply would write the old choice.
TEST_F(PlayersTab, keep_all_and_once_all_change_every_entry_of_the_player) {
  edits_t e = {{7, "b5", 30, false}, {8, "b5", 31, false}, {7, "a1", 90, false}};
  setPlayerKeep(e, 7, true);
  EXPECT_TRUE(e[0].keep && e[2].keep);
  EXPECT_FALSE(e[1].keep);
  EXPECT_TRUE(playerEditFixed["7b5"] && playerEditFixed["7a1"]);
  // count, because operator[] would create the very key whose absence is checked.
  EXPECT_FALSE(playerEditFixed.count("8b5"));
  setPlayerKeep(e, 7, false);
  EXPECT_FALSE(e[0].keep || e[2].keep || playerEditFixed["7a1"]);
}

TEST_F(PlayersTab, apply_to_all_copies_the_entries_to_every_other_club_player) {
  // Slots holding 0 or 18082 and both slots of player 7 get no copies, which leaves 8, 9 and
  // 32763: three players.
  const std::vector<uint32_t> club = {7, 0, 8, 9, 18082, 7, 32763};
  struct Case {
    edits_t before;
    int n, m;
    edits_t after;
  } cases[] = {
      // 8 had b5 already: replaced, and the copies go to the end in slot order.
      {{{7, "b5", 30, true}, {8, "b5", 20, false}, {8, "a0", 5, false}, {7, "xt", 9, true}},
       2,
       3,
       {{7, "b5", 30, true},
        {8, "a0", 5, false},
        {7, "xt", 9, true},
        {8, "b5", 30, true},
        {8, "xt", 9, true},
        {9, "b5", 30, true},
        {9, "xt", 9, true},
        {32763, "b5", 30, true},
        {32763, "xt", 9, true}}},
      // A player without edits changes nothing, and still counts the others.
      {{{8, "b5", 20, false}}, 0, 3, {{8, "b5", 20, false}}},
  };
  for (Case& c : cases) {
    // Changes the list in place, which is why the loop takes the case by a non-const reference.
    ApplyAllCount n = applyEditsToAll(c.before, 7, club);
    EXPECT_EQ(n.edits, c.n);
    EXPECT_EQ(n.players, c.m);
    // Stops the test on a size mismatch, since the loop below indexes both lists.
    ASSERT_EQ(c.before.size(), c.after.size());
    for (size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(c.before[i].id, c.after[i].id) << i;
      EXPECT_EQ(c.before[i].field, c.after[i].field) << i;
      EXPECT_EQ(c.before[i].value, c.after[i].value) << i;
      EXPECT_EQ(c.before[i].keep, c.after[i].keep) << i;
    }
  }
}

// A failed read must be told apart from a missing file: if it passed for an empty list, the next
// write would replace the player's edits with nothing.
TEST_F(PlayersTab, an_unreadable_players_file_is_not_rewritten) {
  std::filesystem::create_directories("cheats/players.txt");  // present, cannot be read
  edits_t e;
  EXPECT_FALSE(readEditsForChange(&e));
  // The failed read logs its own error, so a caller has only to give up.
  ASSERT_EQ(statusState.history.size(), 1u);
  EXPECT_EQ(statusState.lastError, 1);
  std::filesystem::remove("cheats/players.txt");
  EXPECT_TRUE(readEditsForChange(&e)) << "a missing file is an empty list";
  EXPECT_TRUE(e.empty());
  writeEditsAndLog({{5, "b5", 20, true}}, "ok");
  // One line per entry: id, field, value and keep as 0 or 1, parted by tabs and ended by CR LF.
  EXPECT_EQ(game_test_get("cheats/players.txt"), "5\tb5\t20\t1\r\n");
  EXPECT_EQ(statusState.lastText, "ok");
  EXPECT_EQ(statusState.lastError, 0);
}

// Slot 0's record: player 50 with style values that a test can compare with.
void style_fixture() {
  // The slot in use is a byte at 0x10A. Five style slots follow, 48 bytes apart from 0x10C: a
  // style id, an original skill, then five pairs of a 32-bit type and a level byte, 8 bytes apart.
  const uint32_t r = playerSlotAddress(0);
  guest_write32(r, 50);
  guest_write8(r + 0x10A, 2);
  for (uint32_t k = 0; k < 5; ++k) {
    guest_write32(r + 0x10C + 48 * k, 10 + k);
    guest_write32(r + 0x110 + 48 * k, 120 + k);
    for (uint32_t j = 0; j < 5; ++j) {
      guest_write32(r + 0x114 + 48 * k + 8 * j, j);
      // The first skill of each slot has type 0 and level 255, the empty state; the others have
      // level j + 1, so type and level cannot be mixed up unseen.
      guest_write8(r + 0x118 + 48 * k + 8 * j, j == 0 ? 255 : uint8_t(j + 1));
    }
  }
}

TEST_F(PlayersTab, the_style_copy_takes_the_files_entries_before_the_games_values) {
  style_fixture();
  // A field is a width letter and a hexadecimal offset into the record. Player 51's entry is there
  // to be ignored, and the last value is wider than its field.
  const edits_t e = {{50, "w13c", 7, true}, {50, "b10a", 4, true}, {51, "w10c", 99, true}, {50, "b118", 0x100000006LL, false}};
  loadStyleEdit(50, 0, e);
  EXPECT_EQ(styleValuesFor, 50u);
  EXPECT_EQ(styleEdit.activeSlot, 4);
  EXPECT_EQ(styleEdit.styleIds[0], 10);
  EXPECT_EQ(styleEdit.styleIds[1], 7);  // 0x13C = 268 + 48
  EXPECT_EQ(styleEdit.origSkills[4], 124);
  EXPECT_EQ(styleEdit.skillTypes[2][3], 3);
  EXPECT_EQ(styleEdit.skillLevels[0][0], 6) << "the entry's low bits";
  // Loading takes an empty skill's 255 as it is.
  EXPECT_EQ(styleEdit.skillLevels[3][0], 255);
  EXPECT_EQ(styleEdit.skillLevels[3][4], 5);
}

// Old entries are removed by their offset, not by an exact field name: w1fb lies on the last byte
// of the final level's word (0x1F8 + 3) and goes, while w1fc is just outside and stays.
TEST_F(PlayersTab, applying_the_style_block_writes_61_entries_and_replaces_them_next_time) {
  style_fixture();
  edits_t e = {{50, "b5", 30, true}, {50, "w10c", 1, false}, {50, "w1fb", 1, false}, {50, "w1fc", 1, false},
               {50, "w", 1, false},  {60, "w10c", 3, true}};
  // Loaded without entries, so the copy holds the game's values alone.
  loadStyleEdit(50, 0, {});
  styleEdit.styleKeep = true;
  styleEdit.skillTypes[1][2] = 0;
  styleEdit.skillLevels[1][2] = 4;
  applyStyleEdit(e, 50, styleEdit);
  // The four that stay are b5, w1fc and w of player 50 and w10c of player 60; they keep their
  // order ahead of the new block.
  ASSERT_EQ(e.size(), 4u + 61u);  // the slot in use, then 5 x (style, orig, 5 x (type, level))
  EXPECT_EQ(fields_of(e, 60), std::vector<std::string>{"w10c"});
  EXPECT_EQ(e[0].field, "b5");
  EXPECT_EQ(e[1].field, "w1fc") << "past the block";
  EXPECT_EQ(e[2].field, "w") << "no digits: offset 0";
  EXPECT_EQ(e[4].field, "b10a");
  EXPECT_EQ(e[4].value, 2);
  EXPECT_EQ(e[5].field, "w10c");
  EXPECT_EQ(e[6].field, "w110");
  EXPECT_EQ(e[7].field, "w114");
  EXPECT_EQ(e[8].field, "b118");
  EXPECT_EQ(e.back().field, "b1f8");
  for (size_t i = 4; i < e.size(); ++i) EXPECT_TRUE(e[i].keep);
  // Slot 2, skill 3 is empty: level 255 whatever the copy says.
  const PlayerEditLine* lv = findPlayerEdit(e, 50, "b158");  // 0x118 + 48 + 16
  ASSERT_NE(lv, nullptr);
  EXPECT_EQ(lv->value, 255);
  // The second apply must give the same list again; entries that were added instead of replaced
  // would double the block.
  const edits_t once = e;
  applyStyleEdit(e, 50, styleEdit);
  ASSERT_EQ(e.size(), once.size());
  for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].field, once[i].field);
  removeStyleEdits(e, 50);
  EXPECT_EQ(fields_of(e, 50), (std::vector<std::string>{"b5", "w1fc", "w"}));
}

// Each of the 61 entries is compared with the slot's record. The four bytes changed below touch
// the slot in use, slot 2's style, slot 3's second skill level and slot 5's original skill, and
// the detail text stops before the last.
TEST_F(PlayersTab, the_style_check_counts_every_difference_and_details_three) {
  style_fixture();
  loadStyleEdit(50, 0, {});
  edits_t e;
  applyStyleEdit(e, 50, styleEdit);
  StyleCheck c = checkStyleEdits(50, 0, e);
  EXPECT_EQ(c.entries, 61);
  EXPECT_EQ(c.differing, 0);
  EXPECT_FALSE(c.anyKeep);
  const uint32_t r = playerSlotAddress(0);
  guest_write8(r + 0x10A, 0);
  guest_write32(r + 0x10C + 48, 77);
  guest_write8(r + 0x118 + 48 * 2 + 8, 7);
  guest_write32(r + 0x110 + 48 * 4, 0);
  c = checkStyleEdits(50, 0, e);
  EXPECT_EQ(c.differing, 4);
  // Slots and skills are counted from 1 here: offset 0x118 + 48 * 2 + 8 is slot 3, skill 2, whose
  // entry holds level 2.
  EXPECT_EQ(c.detail, "쓰는 칸 게임 0 / 넣은 값 2, 2번 칸 스타일 게임 77 / 넣은 값 11, 3번 칸 스킬2 Lv 게임 7 / 넣은 값 2");
  const struct {
    uint32_t offset;
    const char* text;
  } names[] = {{0x10A, "쓰는 칸"}, {0x10C, "1번 칸 스타일"}, {0x110, "1번 칸 오리지널"}, {0x114, "1번 칸 스킬1"},
               {0x118, "1번 칸 스킬1 Lv"}, {0x1F4, "5번 칸 스킬5"}, {0x1F8, "5번 칸 스킬5 Lv"}};
  for (const auto& n : names) EXPECT_EQ(styleFieldDescription(n.offset), n.text);
}

// A label falls back from the full record to the plain name and then to # with the id. Stars are
// padded to three places, so the ids behind them line up.
TEST_F(PlayersTab, choice_labels_name_known_and_unknown_ids) {
  // The third value is the number of stars.
  playStyleInfo[3] = {"돌파", "드리블러", 3, 1};
  playStyleInfo[4] = {"패스", "", 2, 1};
  playStyleInfo[5] = {"슛", "S", 1, 2};
  playStyleNames[9] = "옛 스타일";
  // 120 is in both skill tables and shows both names; 121 has the plain one alone.
  skillOrigNames[120] = "오리";
  skillNames[120] = "스킬A";
  skillNames[121] = "스킬B";
  skillTypeInfo[2] = {"타입", "최고"};
  skillTypeNames[3] = "타입3";
  // The labels are built together with this array, so the tables must be filled before it.
  const struct {
    std::string got, want;
  } cases[] = {
      {styleComboLabel(0), "0 없음"},
      {styleComboLabel(3), "★★★ 3 돌파 (드리블러)"},
      {styleComboLabel(4), "★★  4 패스 ()"},
      {styleComboLabel(5), "★   5 슛 (S)"},
      {styleComboLabel(9), "9 옛 스타일"},
      {styleComboLabel(10), "10 #10"},
      {origSkillLabel(0), "0 없음"},
      {origSkillLabel(120), "120 오리 (스킬A)"},
      {origSkillLabel(121), "121 스킬B"},
      {skillTypeLabel(0), "0 없음 (빈칸)"},
      {skillTypeLabel(2), "2 타입 (Lv7: 최고)"},
      {skillTypeLabel(3), "3 타입3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
