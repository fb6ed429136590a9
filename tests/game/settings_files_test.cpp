// The settings files: what the cheat thread takes from each line of players.txt,
// lists.txt, training.txt, staff.txt, teamcolor.txt and teamcolor_backup.txt, and
// the overlay's readings and rewrites of the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "game/settings_files.h"
#include "tests/game/game_test_dir.h"
#include "tests/support/stderr_watch.h"

namespace fs = std::filesystem;
namespace {
// Feeds short texts through the cheat-thread readers and checks what lands in the globals
// cheatSettings and playerFactors, then drives the overlay's own read and write functions over the
// same formats and compares the written bytes. The tables are shared by the whole process, so
// SetUp resets them before each test. Within a test, a new read of a file replaces what the
// previous read of that file stored. The helper read also returns what the reader printed to
// stderr, so a test can check both the table and the message.
class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_files_reset();
    dir_ = std::make_unique<game_test_dir>("tw_settings_");
  }
  void TearDown() override { dir_.reset(); }
  static void put(const std::string& p, const std::string& text) { game_test_put(p, text); }
  static std::string get(const std::string& p) { return game_test_get(p); }
  // Reads one file through a cheat-thread reader and answers its report.
  static std::string read(void (*reader)(const char*), const std::string& text) {
    put("f.txt", text);
    // The watch starts after the file is written and ends right after the reader, so the returned
    // text is compared whole, down to the newline.
    tw_stderr_watch w;
    reader("f.txt");
    return w.stop();
  }
  // Held by pointer so that the directory's lifetime runs from SetUp to TearDown, not that of the
  // fixture object.
  std::unique_ptr<game_test_dir> dir_;
};

TEST_F(SettingsFiles, player_lines_become_edits_with_their_limits) {
  struct Case {
    const char* line;
    bool taken;
    char kind = 0;
    // Digits after w, h and b are hexadecimal, so w1c is 0x1C, while those after a and l are
    // decimal, so l45 is 45.
    uint16_t offset = 0;
    uint8_t width = 0;
    uint32_t value = 0;
    // The optional last field: 1 when it is left out, 0 for 0, and 1 for another number such as 5.
    uint8_t keep = 0;
  };
  // An edit must end within a record of 536 bytes. Offset 0x216 is 534, so two bytes end exactly
  // at 536 and h216 is taken, while w216 would end at 538. Values for a are limited instead of
  // refused: 120 is stored as 100.
  const Case cases[] = {
      {"1234\tw1c\t0x00010000", true, 'w', 0x1C, 4, 0x10000, 1},
      {"1234\tw216\t1", false},    // 534 + 4 bytes leave the record
      {"1234\th216\t1", true, 'h', 0x216, 2, 1, 1},
      {"1234\tb217\t7\t0", true, 'b', 0x217, 1, 7, 0},
      {"1234\tb218\t7", false},    // offset 536
      {"1234\tw10000\t1", false},  // no offset beyond the record's, never cut to 0
      {"1234\tbzz\t1", false},
      {"1234\ta3\t120", true, 'a', 3, 1, 100, 1},
      {"1234\tl45\t0X40\t5", true, 'l', 45, 1, 64, 1},
      {"1234\ta46\t1", false},
      {"1234\tq1\t1", false},
      {"4294967296\tb0\t1", false},   // an id past 32 bits
      {"1234\tb0\t4294967296", false},  // a value past 32 bits
      {"1234\tb0", false},
      {"  \xEF\xBB\xBF" "7\tb1\t2\r\n", false},  // the mark comes before the spaces
      {"\xEF\xBB\xBF  7\tb1\t2 \r\n", true, 'b', 1, 1, 2, 1},
  };
  for (const Case& c : cases) {
    std::string report = read(readPlayersFile, std::string(c.line) + "\n");
    // Stops the test on a wrong count, because the checks below read players[0], which is
    // meaningful only after a line was taken.
    ASSERT_EQ(cheatSettings.playerCount, c.taken ? 1 : 0) << c.line;
    EXPECT_EQ(report, c.taken ? "[cheats] 1 player edits\n" : "[cheats] 0 player edits\n");
    if (!c.taken) continue;
    const PlayerEdit& e = cheatSettings.players[0];
    EXPECT_EQ(e.kind, c.kind) << c.line;
    EXPECT_EQ(e.offset, c.offset) << c.line;
    EXPECT_EQ(e.width, c.width) << c.line;
    EXPECT_EQ(e.value, c.value) << c.line;
    EXPECT_EQ(e.keep, c.keep) << c.line;
    EXPECT_EQ(e.applied, 0);
  }
}

TEST_F(SettingsFiles, factor_lines_fill_the_other_table_and_switch_to_it) {
  std::string text = "5\txt\t250\n5\txs\t30\n6\txh\t0x10\n";  // factor values are decimal only
  // Ids 100 to 227 make 128 more players on top of 5 and 6, 130 in all for 128 rows. The last two,
  // 226 and 227, find no room.
  for (uint32_t id = 100; id < 100 + 128; ++id) text += std::to_string(id) + "\txa\t1\n";
  read(readPlayersFile, text);
  // Table 0 is in use after the reset, so the reader fills table 1 and then makes it current. The
  // next read goes back to table 0.
  EXPECT_EQ(playerFactors.inUse.load(), 1);
  EXPECT_EQ(playerFactors.count[1].load(), 128);  // 5, 6 and 126 more: the rest are skipped
  const PlayerFactorRow* r = playerFactorsOf(5);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->t, 100);
  EXPECT_EQ(r->s, 30);
  ASSERT_NE(playerFactorsOf(6), nullptr);
  // The line for 6 still makes a row, but decimal reading of 0x10 stops at the x and gives 0.
  EXPECT_EQ(playerFactorsOf(6)->h, 0);
  EXPECT_NE(playerFactorsOf(225), nullptr);
  EXPECT_EQ(playerFactorsOf(226), nullptr);
  EXPECT_EQ(cheatSettings.playerCount, 0);  // factor lines are no edits
  // An empty file must switch tables too, or factors deleted from the file would go on applying.
  read(readPlayersFile, "");
  EXPECT_EQ(playerFactors.inUse.load(), 0);
  EXPECT_EQ(playerFactorsOf(5), nullptr);
}

TEST_F(SettingsFiles, list_training_and_staff_lines_out_of_range_are_skipped) {
  struct Case {
    void (*reader)(const char*);
    const char* line;
    bool taken;
  };
  // The pairs sit on both sides of a limit: coach slot 3 and value 825 pass, 4 and 826 do not;
  // euro slots end at 19; sp slots end at 2 and its fifth field runs from 1 to 255. A staff key
  // may have seven characters but not eight, and need not be a known one.
  const Case cases[] = {
      {readListsFile, "coach\t3\t825", true},       {readListsFile, "coach\t4\t1", false},
      {readListsFile, "coach\t0\t826", false},      {readListsFile, "scout\t0\t428", false},
      {readListsFile, "euro\t19\t18081", true},     {readListsFile, "euro\t20\t1", false},
      {readListsFile, "euro\t0\t0", false},         {readListsFile, "asia\t0\t1", false},
      {readListsFile, "euro\t1", false},            {readTrainingFile, "sp\t2\t32767\t1\t255", true},
      {readTrainingFile, "sp\t0\t1\t0\t0", false},  {readTrainingFile, "sp\t0\t1\t0\t256", false},
      {readTrainingFile, "sp\t3\t1\t0\t1", false},  {readTrainingFile, "hizo\t0\t18082\t0\t1", false},
      {readTrainingFile, "hizo\t0\t1\t2\t1", false}, {readTrainingFile, "sp\t0\t1\t0", false},
      {readStaffFile, "coach\tsys7\t1", true},      {readStaffFile, "scout\tsalary\t250000\t0", true},
      {readStaffFile, "coach\tunknown\t1", true},   {readStaffFile, "coach\tlongkey1\t1", false},
      {readStaffFile, "boss\tage\t1", false},       {readStaffFile, "coach\tage", false},
  };
  for (const Case& c : cases) {
    settings_files_reset();
    read(c.reader, std::string(c.line) + "\n");
    // The reader's address tells which count the line should have changed.
    const int32_t n = c.reader == readListsFile      ? cheatSettings.listCount
                      : c.reader == readTrainingFile ? cheatSettings.trainingCount
                                                     : cheatSettings.staffCount;
    EXPECT_EQ(n, c.taken ? 1 : 0) << c.line;
  }
  // Fields are group, slot, player, kind, course and keep. The sp line gives kind 1, which is
  // dropped, and keep 0; the hizo line leaves keep out and gets 1.
  read(readTrainingFile, "sp\t1\t7\t1\t9\t0\nhizo\t2\t8\t1\t3\n");
  ASSERT_EQ(cheatSettings.trainingCount, 2);
  EXPECT_EQ(cheatSettings.training[0].kind, 0);  // sp has no kind
  EXPECT_EQ(cheatSettings.training[0].keep, 0);
  EXPECT_EQ(cheatSettings.training[1].group, 'h');
  EXPECT_EQ(cheatSettings.training[1].kind, 1);
  EXPECT_EQ(cheatSettings.training[1].keep, 1);
  std::string six;
  // Eight identical lines yield six edits: repeats are not merged, and lines past the sixth are
  // dropped.
  for (int i = 0; i < 8; ++i) six += "sp\t0\t1\t0\t1\n";
  EXPECT_EQ(read(readTrainingFile, six), "[cheats] 6 training slot edits\n");
}

TEST_F(SettingsFiles, team_color_reads_with_defaults_and_clamps) {
  struct Case {
    const char* text;
    const char* report;
  };
  // Keys absent from a text return to their defaults instead of carrying over, as the last case
  // shows: 5 from the case before is gone. Level is clamped to 1 to 7, a colour of 80 becomes 0,
  // and mode 2 counts as auto.
  const Case cases[] = {
      {"on\t1\n", "[cheats] team color fit on (auto; colors 0 0 0; skill level 7; upper colors on)\n"},
      {"colors\t80\t5\nmode\t1\nlevel\t0\nupper\t0\n",
       "[cheats] team color fit off (picked; colors 0 5 0; skill level 1; upper colors off)\n"},
      {"level\t9\nmode\t2\ncolors\t70\n", "[cheats] team color fit off (auto; colors 70 0 0; skill level 7; upper colors on)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(readTeamColorFile, c.text), c.report);
  // Makes sure the next read really meets a missing file, which must give the same settings as
  // defaults.
  EXPECT_EQ(fs::exists("missing.txt"), false);
  tw_stderr_watch w;
  readTeamColorFile("missing.txt");
  EXPECT_EQ(w.stop(), "[cheats] team color fit off (auto; colors 0 0 0; skill level 7; upper colors on)\n");
  put("c.txt", "colors\t80\t5\nlevel\t0\n");
  // The overlay limits a colour of 80 to 70, where the cheat thread's reader above turned it into
  // 0.
  TeamColorLine o = readTeamColorLines("c.txt");
  EXPECT_EQ(o.colors[0], 70);
  EXPECT_EQ(o.colors[1], 5);
  EXPECT_EQ(o.level, 1);
  ASSERT_TRUE(writeTeamColorLines("c.txt", o));
  // The writer puts out all five keys, also those the file did not have, with their defaults.
  EXPECT_EQ(get("c.txt"), "on\t0\r\nmode\t0\r\ncolors\t70\t5\t0\r\nlevel\t1\r\nupper\t1\r\n");
}

TEST_F(SettingsFiles, backup_lines_need_two_blocks_of_96_digits) {
  // Two digits make one byte, so 96 digits are 48 bytes, and the closing FF lands in fitted[47].
  const std::string own(96, 'a'), fitted = std::string(94, '0') + "FF";
  const std::string good = "7\t2\t" + own + "\t" + fitted + "\n";
  // Only the first line is valid. The others have slot 5, a first block of 95 digits and one of
  // 97.
  read(readTeamColorBackupFile, good + "8\t5\t" + own + "\t" + fitted + "\n" + "9\t1\t" + own.substr(1) + "\t" +
                                    fitted + "\n" + "10\t1\t" + own + "0\t" + fitted + "\n");
  ASSERT_EQ(cheatSettings.backupCount, 1);
  const TeamColorBackup& b = cheatSettings.backups[0];
  EXPECT_EQ(b.playerId, 7u);
  EXPECT_EQ(b.slot, 2);
  EXPECT_EQ(b.own[0], 0xAA);
  EXPECT_EQ(b.fitted[47], 0xFF);
  EXPECT_EQ(b.fitted[46], 0x00);
  std::string many;
  // Thirty lines for the same player and slot are not merged, so they fill the table to its limit
  // and the rest are dropped.
  for (int i = 0; i < 30; ++i) many += good;
  read(readTeamColorBackupFile, many);
  EXPECT_EQ(cheatSettings.backupCount, kMaxColorBackups);
}

TEST_F(SettingsFiles, the_overlay_turns_the_combined_factor_into_two_and_writes_crlf_lines) {
  // Player 5 has only xs, which becomes xp and xh with the same value and keep. Player 6 also has
  // his own xp of 1, which wins, so his xs of 40 supplies only xh. The mark at the start and the
  // bad line are not written back, and -2 stays as it is.
  put("players.txt", "\xEF\xBB\xBF" "5\txs\t30\t0\r\n6\txs\t40\n6\txp\t1\n7\ta3\t-2\t0\nbad\n");
  text_read_status st;
  std::vector<PlayerEditLine> e = readPlayerEdits("players.txt", &st);
  EXPECT_EQ(st, text_read_status::ok);
  ASSERT_TRUE(writePlayerEdits("players.txt", e));
  EXPECT_EQ(get("players.txt"),
            "5\txp\t30\t0\r\n5\txh\t30\t0\r\n6\txh\t40\t1\r\n6\txp\t1\t1\r\n7\ta3\t-2\t0\r\n");
  // The status lets a caller tell a missing file from an empty one.
  readListEdits("nothing.txt", &st);
  EXPECT_EQ(st, text_read_status::missing);

  ASSERT_TRUE(writeListEdits("lists.txt", {{"euro", -1, 5, true}, {"coach", 2, 9, false}}));
  EXPECT_EQ(get("lists.txt"), "euro\t-1\t5\t1\r\ncoach\t2\t9\t0\r\n");
  // Slot -1 survives the overlay's round trip.
  EXPECT_EQ(readListEdits("lists.txt")[0].slot, -1);
  ASSERT_TRUE(trainingEdits("training.txt", {{"hizo", 1, 77, 1, 12, true}}));
  EXPECT_EQ(get("training.txt"), "hizo\t1\t77\t1\t12\t1\r\n");
  EXPECT_EQ(readTrainingEdits("training.txt")[0].course, 12);
  ASSERT_TRUE(staffEdits("staff.txt", {{"coach", "age", 40, false}}));
  EXPECT_EQ(get("staff.txt"), "coach\tage\t40\t0\r\n");
  EXPECT_FALSE(readStaffEdits("staff.txt")[0].keep);

  // values.txt: exactly three fields, written in byte order of name, tab, key.
  put("values.txt", "b\tonce\t1\na\t0\t16\nc\t1\nd\t1\t2\t3\n");
  // Name and key joined by a tab form the map key, the third field is the value. The c line has
  // two fields and the d line four, so only a and b remain.
  std::map<std::string, std::string> v = readCheatValues("values.txt");
  EXPECT_EQ(v.size(), 2u);
  v["\xEA\xB0\x80\tonce"] = "0";  // a non-ASCII name sorts after ASCII
  ASSERT_TRUE(cheatValues("values.txt", v));
  EXPECT_EQ(get("values.txt"), "a\t0\t16\r\nb\tonce\t1\r\n\xEA\xB0\x80\tonce\t0\r\n");
  put("enabled.txt", "x\n\ny\r\n");
  // Empty lines are skipped and the carriage return is cut from the name.
  EXPECT_EQ(readEnabledNames("enabled.txt"), (std::vector<std::string>{"x", "y"}));
}
}  // namespace
