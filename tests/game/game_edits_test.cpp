// The game data edits: player records, the candidate and European lists, training
// slots, the hired staff and the play-style writer, on guest fixtures at the
// title's addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/guest_mem.h"
#include "game/cheat_list.h"
#include "game/extra_masters.h"
#include "game/game_edits.h"
#include "game/settings_files.h"
#include "tests/game/game_test_dir.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"

namespace {
constexpr uint32_t kEuro = 0x00EE70E8, kSecond = 0x00EE7340;
constexpr uint32_t kMasterHeads = 0x008D4AA0;
constexpr uint32_t kCoachHire = 0x00EE2940, kCoachMasters = 0x00BBA60C;

class GameEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    settings_files_reset();
    cheat_list_reset();
    // The game's data areas, committed and clear.
    for (uint32_t a : {0x00EE0000u, 0x00F00000u, 0x008D0000u, 0x00BB0000u, 0x00E10000u})
      guest_fill(a, 0, 0x10000);
    dir_ = std::make_unique<game_test_dir>("tw_edits_");
  }
  void TearDown() override { dir_.reset(); }
  void load(void (*reader)(const char*), const std::string& text) {
    std::ofstream("f.txt", std::ios::binary) << text;
    tw_stderr_watch w;
    reader("f.txt");
    w.stop();
  }
  static uint32_t slot(uint32_t k) { return k < 23 ? kClubSlotsAddr + 536 * k : kYouthSlotsAddr + 536 * k; }
  // The two master tables: 100 records in the first (at 0x008D5000), 10 in the second.
  static void masters() {
    guest_write32(kMasterHeads, 0x008D4B00);
    guest_write32(kMasterHeads + 4, 0x008D4B10);
    guest_write32(0x008D4B00, 100);
    guest_write32(0x008D4B04, 0x008D5000);
    guest_write32(0x008D4B10, 10);
    guest_write32(0x008D4B14, 0x008DA000);
  }
  std::unique_ptr<game_test_dir> dir_;
};

TEST_F(GameEdits, player_edits_find_the_player_in_club_and_youth_slots) {
  guest_write32(slot(0), 1234);
  guest_write32(slot(30), 777);
  // The ability table: pointer -> {?, table}; the entry of value 100.
  guest_write32(0x008D4BD0, 0x008D4C00);
  guest_write32(0x008D4C04, 0x008D6000);
  guest_write16(0x008D6000 + 2 * 100, 0xBEEF);
  load(readPlayersFile, "1234\ta3\t120\n777\tw1c\t0x00010000\n1234\tl2\t7\t0\n555\tb0\t1\n");
  applyPlayerEdits();
  EXPECT_EQ(guest_read8(slot(0) + 0x0F), 100);
  EXPECT_EQ(guest_read16(slot(0) + 0x70), 0xBEEF);
  EXPECT_EQ(guest_read8(slot(0) + 0x3B + 2), 7);
  EXPECT_EQ(guest_read32(0x00EE56B8 + 30 * 536 + 0x1C), 0x00010000u);
  // Once-only edits wait for their next reading; kept ones are renewed; a player
  // who is not there stays pending.
  guest_write8(slot(0) + 0x3B + 2, 1);
  guest_write8(slot(0) + 0x0F, 1);
  applyPlayerEdits();
  EXPECT_EQ(guest_read8(slot(0) + 0x3B + 2), 1);
  EXPECT_EQ(guest_read8(slot(0) + 0x0F), 100);
  EXPECT_EQ(cheatSettings.players[3].applied, 0);
  guest_write32(slot(5), 555);
  applyPlayerEdits();
  EXPECT_EQ(cheatSettings.players[3].applied, 1);
  EXPECT_EQ(guest_read8(slot(5)), 1);  // the id's top byte
}

TEST_F(GameEdits, staff_edits_clamp_and_once_only_follows_the_hired_coach) {
  guest_write32(kCoachHire, 12);
  load(readStaffFile,
       "coach\tyears\t0\t0\ncoach\tsalary\t250000\ncoach\tage\t10\ncoach\trank\t99\ncoach\tsys3\t5\n"
       "coach\tab7\t300\ncoach\tab0\t255\ncoach\tkeep\t1\n");
  guest_write8(kCoachHire + 15, 0x03);
  applyStaffEdits();
  const uint32_t m = kCoachMasters + 100 * 12;
  EXPECT_EQ(guest_read8(kCoachHire + 5), 1);
  EXPECT_EQ(guest_read32(kCoachHire + 8), 100000u);
  EXPECT_EQ(guest_read8(kCoachHire + 4), 15);
  EXPECT_EQ(guest_read8(kCoachHire + 15), 0x02);
  EXPECT_EQ(guest_read8(m + 9), 15);
  EXPECT_EQ(guest_read8(m + 24 + 3), 1);
  EXPECT_EQ(guest_read32(m + 44 + 28), 0u);
  EXPECT_EQ(guest_read32(m + 44), 255u);
  EXPECT_EQ(codeSwitches.used[28].load(), 8u);
  guest_write8(kCoachHire + 5, 4);
  applyStaffEdits();
  EXPECT_EQ(guest_read8(kCoachHire + 5), 4);  // same coach: the once-only edit waits
  guest_write32(kCoachHire, 13);
  applyStaffEdits();
  EXPECT_EQ(guest_read8(kCoachHire + 5), 1);  // a new coach gets it again
  // No coach, a self-made one, or an id past the master table: nothing.
  for (uint32_t id : {0u, 0x80000005u, 826u}) {
    guest_write32(kCoachHire, id);
    guest_write8(kCoachHire + 4, 50);
    applyStaffEdits();
    EXPECT_EQ(guest_read8(kCoachHire + 4), 50) << id;
  }
}

TEST_F(GameEdits, training_slots_take_twice_the_course_length_as_weeks) {
  guest_write8(0x00E18A50 + 24 * 9, 200);        // special course 9
  guest_write8(0x00E154A8 + 60 * 3 + 4, 200);    // hizo kind 1 course 3
  guest_write8(0x00E17238 + 60 * 4 + 4, 128);    // hizo kind 0 course 4: 256 mod 256
  load(readTrainingFile, "sp\t0\t7\t0\t9\nsp\t1\t8\t0\t5\nhizo\t2\t9\t1\t3\nhizo\t0\t10\t0\t4\n");
  guest_write32(0x00EE83A8 + 12 + 0, 8);  // slot 1 holds the edit already, weeks left 3
  guest_write32(0x00EE83A8 + 12 + 4, 5);
  guest_write8(0x00EE83A8 + 12 + 8, 3);
  applyTrainingEdits();
  EXPECT_EQ(guest_read32(0x00EE83A8), 7u);
  EXPECT_EQ(guest_read32(0x00EE83A8 + 4), 9u);
  EXPECT_EQ(guest_read8(0x00EE83A8 + 8), 255);
  EXPECT_EQ(guest_read8(0x00EE83A8 + 12 + 8), 3);
  const uint32_t h2 = 0x00EE83CC + 64, h0 = 0x00EE83CC;
  EXPECT_EQ(guest_read32(h2), 9u);
  EXPECT_EQ(guest_read8(h2 + 4), 1);
  EXPECT_EQ(guest_read32(h2 + 8), 3u);
  EXPECT_EQ(guest_read8(h2 + 12), 144);
  EXPECT_EQ(guest_read8(h0 + 12), 1);
  EXPECT_EQ(codeSwitches.used[27].load(), 3u);
}

TEST_F(GameEdits, european_list_edits_keep_players_unique_and_take_their_age) {
  masters();
  guest_write8(0x008D5000 + 60 * 42 + 16, 30);
  guest_write8(0x008D5000 + 60 * 43 + 16, 3);   // raised to 16
  guest_write32(kEuro + 20 * 7, 44);            // 44 sits in slot 7
  guest_write32(kForeignPlayersAddr + 12 * 0, 99);  // record 0 used, record 1 free
  load(readListsFile, "euro\t3\t44\neuro\t4\t42\neuro\t5\t43\n");
  applyListEdits();
  EXPECT_EQ(guest_read32(kEuro + 20 * 3), 0u);  // no duplicate
  EXPECT_EQ(guest_read32(kEuro + 20 * 4), 42u);
  EXPECT_EQ(guest_read8(kEuro + 20 * 4 + 4), 2);
  EXPECT_EQ(guest_read8(kEuro + 20 * 4 + 5), 30);
  EXPECT_EQ(guest_read32(kForeignPlayersAddr + 12), 42u);
  EXPECT_EQ(guest_read8(kForeignPlayersAddr + 12 + 4), 30);
  EXPECT_EQ(guest_read8(kForeignPlayersAddr + 12 + 5), (42 & 3) + 1);
  EXPECT_EQ(guest_read8(kEuro + 20 * 5 + 5), 16);
  // An id past the second table's count has no record: age 20.
  settings_files_reset();
  load(readListsFile, "euro\t6\t115\n");
  applyListEdits();
  EXPECT_EQ(guest_read32(kEuro + 20 * 6), 115u);
  EXPECT_EQ(guest_read8(kEuro + 20 * 6 + 5), 20);
  // Replacing a player reuses his record.
  load(readListsFile, "euro\t6\t105\n");
  guest_write8(0x008DA000 + 60 * 5 + 16, 50);  // second table's record 5: lowered to 45
  const uint32_t rec = kForeignPlayersAddr + 12 * 3;
  ASSERT_EQ(guest_read32(rec), 115u);
  applyListEdits();
  EXPECT_EQ(guest_read32(rec), 105u);
  EXPECT_EQ(guest_read8(rec + 4), 45);
  EXPECT_EQ(guest_read8(kEuro + 20 * 6 + 5), 45);
  // Coach and scout lists store the id when it differs.
  load(readListsFile, "coach\t2\t800\nscout\t0\t7\n");
  applyListEdits();
  EXPECT_EQ(guest_read32(0x00EE72A4 + 24), 800u);
  EXPECT_EQ(guest_read32(0x00EE72D4), 7u);
  (void)kSecond;
}

TEST_F(GameEdits, play_style_fit_and_restore_keep_the_backup_table) {
  const uint32_t rec = slot(2);
  guest_write32(rec, 321);
  guest_write8(rec + 0x10A, 1);
  const uint32_t entry = rec + 0x10C + 48;
  guest_write32(entry, 4);       // own style 4
  guest_write32(entry + 4, 9);   // key skill 9
  for (uint32_t j = 0; j < 5; ++j) guest_write32(0x00E12B18 + 60 * 7 + 4 * j, j < 2 ? 3 + j : 0);
  cheatSettings.color.level = 5;
  uint8_t own[48];
  guest_read_bytes(entry, own, 48);
  ASSERT_TRUE(setPlayerStyle(rec, 7, 0));
  EXPECT_EQ(guest_read32(entry), 7u);
  EXPECT_EQ(guest_read32(entry + 4), 9u);
  EXPECT_EQ(guest_read8(entry + 8 + 3), 3);
  EXPECT_EQ(guest_read8(entry + 8 + 4), 5);
  EXPECT_EQ(guest_read8(entry + 16 + 3), 4);
  EXPECT_EQ(guest_read8(entry + 24 + 4), 0xFF);
  ASSERT_EQ(cheatSettings.backupCount, 1);
  EXPECT_FALSE(setPlayerStyle(rec, 7, 0));  // nothing left to change
  ASSERT_TRUE(setPlayerStyle(rec, 0, 0));
  uint8_t now[48];
  guest_read_bytes(entry, now, 48);
  EXPECT_EQ(std::memcmp(now, own, 48), 0);
  EXPECT_EQ(cheatSettings.backupCount, 0);
  // A restore after the game changed the fitted entry drops the backup only.
  ASSERT_TRUE(setPlayerStyle(rec, 7, 12));
  guest_write32(entry, 30);
  ASSERT_TRUE(setPlayerStyle(rec, 0, 0));
  EXPECT_EQ(guest_read32(entry), 30u);
  EXPECT_EQ(cheatSettings.backupCount, 0);
  EXPECT_FALSE(setPlayerStyle(rec, 0, 0));
}
}  // namespace
