// The team colour fit on small colour-rule fixtures at the game's addresses: the
// colour tests, combination levels, the assignment search, picked and auto
// searches, the application with its backup file, and the snapshot fields.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/guest_mem.h"
#include "game/cheat_list.h"
#include "game/cheat_thread.h"
#include "game/extra_masters.h"
#include "game/save_sets.h"
#include "game/settings_files.h"
#include "game/team_color_fit.h"
#include "tests/game/colour_fit_club.h"
#include "tests/game/game_reset.h"
#include "tests/game/game_test_dir.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {
constexpr uint32_t kRecords = 0x008D60A4, kLists = 0x008D5164, kGroups = 0x00EE1E90, kStyles = 0x00E12B08;
constexpr uint32_t kOrder = 0x00E54E70, kCombos = 0x00100010;
constexpr uint32_t kAllPositions = 26;

uint32_t le(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

class TeamColorFit : public ::testing::Test {
 protected:
  void SetUp() override {
    game_test_reset();
    team_color_fit_reset();
    guest_fill(0x008D4000, 0, 0x4000);
    guest_fill(0x00E12000, 0, 0x2000);
    guest_fill(0x00E54000, 0, 0x2000);
    guest_fill(0x00100000, 0, 0x1000);
    for (uint32_t c = 1; c <= 70; ++c) {
      for (uint32_t i = 0; i < 5; ++i) guest_write32(kRecords + 76 * c + 4 + 8 * i, 0x3D);
      for (uint32_t i = 0; i < 5; ++i) guest_write8(kRecords + 76 * c + 45 + 2 * i, 255);
      guest_write8(kRecords + 76 * c + 55, 4);
      guest_write8(kRecords + 76 * c + 57, 4);
      guest_write32(kRecords + 76 * c + 64, 1);  // not takeable unless a test makes it a colour
    }
    for (uint32_t g = 0; g < 11; ++g) guest_write16(kGroups + 4 * g + 2, uint16_t(1u << g));
    guest_write16(kGroups + 4 * kAllPositions + 2, 0x7FF);
    style(1, 1, 1);
    style(5, 4, 3);
    style(6, 7, 1);
    colour_fit_club();
    dir_ = std::make_unique<game_test_dir>("tw_color_fit_");
  }
  void TearDown() override { dir_.reset(); }
  static void style(uint32_t w, uint32_t type, uint32_t grade) {
    guest_write32(kStyles + 60 * w + 4, type);
    guest_write32(kStyles + 60 * w + 8, grade);
    guest_write32(kStyles + 60 * w + 16, 3);  // one skill
  }
  // A takeable colour with requirement pairs {list, group}.
  static void color(uint32_t c, std::vector<std::pair<uint32_t, uint32_t>> pairs) {
    guest_write32(kRecords + 76 * c + 64, 0);
    for (uint32_t i = 0; i < pairs.size(); ++i) {
      guest_write32(kRecords + 76 * c + 4 + 8 * i, pairs[i].first);
      guest_write32(kRecords + 76 * c + 8 + 8 * i, pairs[i].second);
    }
  }
  static void list(uint32_t n, std::vector<uint32_t> styles) {
    for (uint32_t k = 0; k < styles.size(); ++k) guest_write32(kLists + 64 * n + 4 * k, styles[k]);
  }
  static void order(std::vector<uint32_t> ids) {
    for (uint32_t i = 0; i < ids.size(); ++i) guest_write32(kOrder + 4 * i, ids[i]);
  }
  static void combo(uint32_t i, uint32_t a, uint32_t b, uint32_t c, uint8_t bonus) {
    guest_write32(kCombos + 16 * i, a);
    guest_write32(kCombos + 16 * i + 4, b);
    guest_write32(kCombos + 16 * i + 8, c);
    guest_write8(kCombos + 16 * i + 12, bonus);
  }
  // Colour 1 wants style 5 anywhere; colour 2 holds with the own styles (style 1).
  static void two_colors() {
    color(1, {{0, kAllPositions}});
    list(0, {5});
    color(2, {{1, kAllPositions}});
    list(1, {1});
    order({1, 2});
  }
  // The fit on in picked mode with colours a and b.
  static void pick(uint32_t a, uint32_t b) {
    cheatSettings.color.on = 1;
    cheatSettings.color.mode = 1;
    cheatSettings.color.colors[0] = a;
    cheatSettings.color.colors[1] = b;
  }
  // The fit on, picked colour 1, one pass.
  static void picked_colour_1() {
    two_colors();
    cheatSettings.color.on = 1;
    cheatSettings.color.mode = 1;
    cheatSettings.color.colors[0] = 1;
    pass();
  }
  static LineupState lineup() {
    LineupState l{};
    for (uint32_t j = 0; j < 11; ++j) l.starters[j] = {0, 100 + j, 1, 1, true, j, 0, 0};
    return l;
  }
  static uint32_t style_of(uint32_t j) { return guest_read32(kClubSlotsAddr + kPlayerRecordSize * j + 0x10C); }
  static std::vector<uint8_t> pass() {
    std::vector<uint8_t> work(kGameSnapshotSize, 0);
    teamColorFitRun(work.data());
    return work;
  }
  std::unique_ptr<game_test_dir> dir_;
};

TEST_F(TeamColorFit, color_status_names_the_first_failed_condition) {
  two_colors();
  color(3, {});
  guest_write8(kRecords + 76 * 3 + 44, 10);  // tactic 0 at least 10
  color(4, {});
  guest_write8(kRecords + 76 * 4 + 58, 3);   // three starters within policy 2..4
  guest_write8(kRecords + 76 * 4 + 54, 2);
  color(5, {});
  guest_write32(kRecords + 76 * 5 + 60, 77);  // needs key skill 77
  color(6, {});
  guest_write8(kRecords + 76 * 6 + 3, 1);  // locked upper colour
  ASSERT_TRUE(readColorRules());
  struct row {
    uint32_t c;
    bool fitUpper;
    uint32_t status;
  } rows[] = {{2, false, 0}, {1, false, 1}, {3, false, 2}, {4, false, 3}, {5, false, 4},
              {6, false, 5}, {6, true, 0},  {7, false, 5}, {0, false, 5}, {71, false, 5}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.c);
    cheatSettings.color.on = r.fitUpper;
    EXPECT_EQ(colorStatus(lineup(), r.c), r.status);
  }
}

TEST_F(TeamColorFit, combination_levels_are_capped_at_three) {
  color(1, {});
  color(2, {});
  color(3, {});
  order({0, 99, 1, 2, 3});  // ids outside 1..70 are skipped
  combo(0, 1, 2, 0, 1);     // a pair: +1 to both
  combo(1, 1, 2, 3, 2);     // the triple: +2 to each
  combo(2, 3, 50, 0, 5);    // colour 50 is not taken
  ASSERT_TRUE(readColorRules());
  uint32_t colors[3], levels[3];
  EXPECT_EQ(teamColorTargets(lineup(), colors, levels), 3u + 3u + 3u);
  EXPECT_EQ(colors[0], 1u);
  EXPECT_EQ(colors[2], 3u);
  EXPECT_EQ(levels[2], 3u);  // 1 + 2, capped
  color(3, {{9, 0}});        // no longer holds: list 9 is empty
  ASSERT_TRUE(readColorRules());
  EXPECT_EQ(teamColorTargets(lineup(), colors, levels), 4u);
  EXPECT_EQ(colors[2], 0u);
  EXPECT_EQ(levels[0], 2u);
}

TEST_F(TeamColorFit, assignment_takes_fewest_changes_first_found) {
  list(0, {5});
  list(1, {1});
  ASSERT_TRUE(readColorRules());
  LineupState l = lineup();
  l.starters[4].style = 5;
  const uint32_t nums[] = {0, 1}, groups[] = {kAllPositions, kAllPositions};
  int32_t a[5];
  EXPECT_EQ(minChangeAssignment(l, nums, groups, 2, 0, a), 0);
  EXPECT_EQ(a[0], 4);
  EXPECT_EQ(a[1], 0);
  l.starters[4].style = 1;
  EXPECT_EQ(minChangeAssignment(l, nums, groups, 2, 0, a), 1);
  EXPECT_EQ(a[0], 0);  // the first changeable starter
  EXPECT_EQ(a[1], 1);
  EXPECT_EQ(minChangeAssignment(l, nums, groups, 2, 0x7FF, a), -1);  // nobody may change
  EXPECT_FALSE(requirementsMet(l, nums, groups, 2));
  const uint32_t g5[] = {5};  // only position 5
  EXPECT_EQ(minChangeAssignment(l, nums, g5, 1, 0, a), 1);
  EXPECT_EQ(a[0], 5);
}

TEST_F(TeamColorFit, picked_fit_changes_a_style_backs_it_up_and_restores_it) {
  two_colors();
  cheatSettings.color.on = 1;
  cheatSettings.color.mode = 1;
  cheatSettings.color.colors[0] = cheatSettings.color.colors[1] = cheatSettings.color.colors[2] = 1;
  std::vector<uint8_t> s = pass();
  EXPECT_EQ(le(&s[24]), 1u);
  EXPECT_EQ(le(&s[76]), 1u);  // the same colour three times is one target
  EXPECT_EQ(le(&s[60]), 1u);
  EXPECT_EQ(s[72], 0);
  EXPECT_EQ(style_of(0), 5u);
  EXPECT_EQ(le(&s[80]), 1u);
  EXPECT_EQ(le(&s[84]), 100u);
  EXPECT_EQ(le(&s[88]), 1u);
  EXPECT_EQ(le(&s[92]), 5u);
  EXPECT_EQ(le(&s[28]), 1u);  // current colours: 1 and 2
  EXPECT_EQ(le(&s[32]), 2u);
  EXPECT_EQ(le(&s[44]), 2u);  // the own styles give colour 2 only
  EXPECT_EQ(le(&s[48]), 0u);
  const std::string backup = saveSetDir("teamcolor_backup.txt");
  const std::string text = game_test_get(backup);
  EXPECT_EQ(text.rfind("100\t0\t00000001", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The file reads back as the table.
  readTeamColorBackupFile(backup.c_str());
  ASSERT_EQ(cheatSettings.backupCount, 1);
  EXPECT_EQ(cheatSettings.backups[0].playerId, 100u);
  // Off: the own style is back and the file is gone.
  cheatSettings.color.on = 0;
  s = pass();
  EXPECT_EQ(style_of(0), 1u);
  EXPECT_EQ(cheatSettings.backupCount, 0);
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_EQ(le(&s[76]), 0u);
}

TEST_F(TeamColorFit, substituted_starter_gets_his_own_style_back) {
  picked_colour_1();
  ASSERT_EQ(style_of(0), 5u);
  guest_write32(0x00EE597C, 15);  // slot 15 comes on for slot 0
  guest_write32(kClubSlotsAddr + kPlayerRecordSize * 15, 200);
  guest_write32(kClubSlotsAddr + kPlayerRecordSize * 15 + 0x10C, 1);
  pass();
  EXPECT_EQ(style_of(0), 1u);   // restored
  EXPECT_EQ(style_of(15), 5u);  // the new starter is fitted
  // Sold: the player leaves the club slots and loses his entry.
  guest_write32(kClubSlotsAddr + kPlayerRecordSize * 15, 0);
  guest_write32(0x00EE597C, 0);
  pass();
  for (int32_t i = 0; i < cheatSettings.backupCount; ++i) EXPECT_NE(cheatSettings.backups[i].playerId, 200u);
}

TEST_F(TeamColorFit, level_change_reruns_the_search_and_rewrites_styles) {
  picked_colour_1();
  const uint32_t entry = kClubSlotsAddr + 0x10C;
  EXPECT_EQ(guest_read8(entry + 12), 7u);  // the default skill level
  cheatSettings.color.level = 3;
  pass();
  EXPECT_EQ(guest_read8(entry + 12), 3u);
}

TEST_F(TeamColorFit, auto_mode_gains_or_leaves_styles_alone) {
  two_colors();
  cheatSettings.color.on = 1;
  std::vector<uint8_t> s = pass();
  EXPECT_EQ(le(&s[76]), 1u);  // colour 1 adds a level at one change
  EXPECT_EQ(le(&s[60]), 1u);
  EXPECT_EQ(style_of(0), 5u);
  // No candidate gains: with colour 1 out of reach only the own colour 2 is left.
  team_color_fit_reset();
  cheatSettings.color.on = 0;
  pass();  // the own styles back
  ASSERT_EQ(style_of(0), 1u);
  guest_write32(kRecords + 76 + 64, 1);
  cheatSettings.color.on = 1;
  s = pass();
  EXPECT_EQ(le(&s[76]), 0u);
  EXPECT_EQ(style_of(0), 1u);
}

TEST_F(TeamColorFit, policy_and_upper_refusals_keep_their_status) {
  two_colors();
  color(3, {});
  guest_write8(kRecords + 76 * 3 + 58, 3);
  guest_write8(kRecords + 76 * 3 + 54, 2);
  guest_write8(kRecords + 76 * 1 + 3, 1);  // colour 1 is a locked upper colour
  pick(3, 1);
  cheatSettings.color.upper = 0;
  std::vector<uint8_t> s = pass();
  EXPECT_EQ(le(&s[76]), 2u);
  EXPECT_EQ(s[72], 3);
  EXPECT_EQ(s[73], 5);
  EXPECT_EQ(style_of(0), 1u);
  EXPECT_EQ(s[952], 1);  // locked colours shown while upper colours are off
}

// Colour 3 wants style 5 at position 0 and three starters in a policy range none is
// in; colour 4 wants style 6 anywhere. Inside the fit both count as met, so the
// picked order 3, 4 stands (two changes) and the policy shows on the result; had
// the fit tested the policy, the order 4, 3 (one change, colour 3 unassignable)
// would have won.
TEST_F(TeamColorFit, picked_order_is_fitted_before_the_other_conditions_are_tested) {
  color(3, {{2, 0}});
  list(2, {5});
  guest_write8(kRecords + 76 * 3 + 58, 3);
  guest_write8(kRecords + 76 * 3 + 54, 2);
  color(4, {{3, kAllPositions}});
  list(3, {6});
  order({3, 4});
  ASSERT_TRUE(readColorRules());
  struct row {
    uint32_t c;
    uint32_t status;
  } rows[] = {{3, 0}, {4, 0}, {71, 5}};
  for (const row& r : rows) {
    LineupState l = lineup();
    uint8_t st[3] = {9, 9, 9};
    teamColorFit(l, &r.c, 1, st);
    EXPECT_EQ(st[0], r.status) << r.c;
  }
  pick(3, 4);
  std::vector<uint8_t> s = pass();
  EXPECT_EQ(le(&s[60]), 3u);
  EXPECT_EQ(le(&s[64]), 4u);
  EXPECT_EQ(s[72], 3);
  EXPECT_EQ(s[73], 0);
  EXPECT_EQ(style_of(0), 5u);
  EXPECT_EQ(style_of(1), 6u);
}

TEST_F(TeamColorFit, a_save_set_switch_runs_the_search_again) {
  tw_stderr_watch err;
  picked_colour_1();
  pass();
  saveSetGeneration.fetch_add(1);
  pass();
  pass();
  EXPECT_EQ(tw_count_of(err.stop(), "[cheats] team color fit (picked)"), 2u);
}

TEST_F(TeamColorFit, no_fit_without_readable_rules_or_starters) {
  two_colors();
  cheatSettings.color.on = 1;
  cheatSettings.color.mode = 1;
  cheatSettings.color.colors[0] = 1;
  guest_write32(0x00100000, 108);  // the combination count
  EXPECT_EQ(le(&pass()[24]), 0u);
  guest_write32(0x00100000, 109);
  for (uint32_t j = 4; j < 11; ++j) guest_write32(0x00EE597C + 4 * j, 30);  // five starters left
  EXPECT_EQ(le(&pass()[24]), 0u);
  EXPECT_EQ(style_of(0), 1u);
}
}  // namespace
