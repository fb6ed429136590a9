// The game text tables built from fixture files: the archive and table formats,
// their bounds, the user lists, the name fall-backs and the data paths; and the
// text file helpers beneath them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "game/extra_masters.h"
#include "game/game_text.h"
#include "game/patch_points.h"
#include "game/text_files.h"
#include "tests/game/game_test_dir.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;
namespace {
using bytes = std::vector<uint8_t>;

// Low byte first, whatever the host's byte order. Bits above 16 are dropped, so counts and byte
// lengths passed here must stay within 65535.
void le16(bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void le32(bytes& b, uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}
// Overwrites four bytes in place, low byte first, to spoil a field of a finished fixture. at + 3
// must already lie inside b, since the index is unchecked.
void set32(bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> 8 * i);
}

struct rec {
  int32_t id;
  std::u16string text;
};
// A text table: records in order, each string a u16 length and its units.
bytes table(const std::vector<rec>& recs) {
  // Layout: two zero bytes, a u16 record count, 8-byte records (id, string offset), then the
  // string area. Record i sits at 4 + 8 * i and the area at 4 + 8 * n; the bounds cases below
  // patch bytes by these positions.
  bytes b{0, 0};
  le16(b, uint32_t(recs.size()));
  bytes area;
  for (const rec& r : recs) {
    le32(b, uint32_t(r.id));
    // Taken before the string is appended, so the offset counts from the start of the string area,
    // not of the file.
    le32(b, uint32_t(area.size()));
    // The length is in bytes, not units: "abc" stores 6.
    le16(area, uint32_t(2 * r.text.size()));
    for (char16_t u : r.text) le16(area, u);
  }
  b.insert(b.end(), area.begin(), area.end());
  return b;
}
// An archive of n tables (slots without a table are empty tables).
bytes archive(uint32_t n, const std::vector<std::pair<uint32_t, bytes>>& tables) {
  bytes b;
  le32(b, n);
  // The count is padded with zeros to 16 bytes, then n u32 offsets follow. Table data starts at 16
  // + 4 * n, which is 60 for eleven tables.
  b.resize(16 + 4 * n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    bytes t = table({});
    // There is no break, so the last pair given for a slot wins.
    for (auto& [slot, tb] : tables)
      if (slot == i) t = tb;
    // Must run before the insert, while b.size() is still where this table begins. Offsets count
    // from the end of the offset list: with slot 0 empty (4 bytes), slot 1 gets 4.
    set32(b, 16 + 4 * i, uint32_t(b.size() - (16 + 4 * n)));
    b.insert(b.end(), t.begin(), t.end());
  }
  return b;
}

void write_file(const fs::path& p, const bytes& b) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the bytes are written out
  // before a following load. An existing file is replaced whole.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
void write_text(const fs::path& p, const std::string& s) { write_file(p, bytes(s.begin(), s.end())); }
std::string read_all(const fs::path& p) {
  // A file that can't be opened also reads as "", so an expected empty file needs its own check
  // that it exists.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class GameText : public ::testing::Test {
 protected:
  // The directory comes first because all three roots are built from it, which keeps lookups
  // inside the test's own tree. setenv copies its value, so the temporary path strings may die at
  // once.
  void SetUp() override {
    tmp_ = std::make_unique<game_test_dir>("tw_text_");
    dir_ = tmp_->path;
    setenv("PS3_HDD0_ROOT", (dir_ / "hdd0").c_str(), 1);
    setenv("PS3_VFS_ROOT", (dir_ / "bdvd").c_str(), 1);
    setenv("PS3_GAMEDATA_ROOT", (dir_ / "gamedata").c_str(), 1);
    env_cache_reset();
    game_text_reset();
    tw_test_guest_space();
    extra_masters_reset();
  }
  // Destroying the directory object restores the working directory and removes the tree. The root
  // variables keep their values until the next SetUp overwrites them.
  void TearDown() override { tmp_.reset(); }
  fs::path disc(const std::string& rel) { return dir_ / "bdvd/PS3_GAME/USRDIR/data" / rel; }
  fs::path patch(const std::string& rel) { return dir_ / "hdd0/game/TRUV58310/USRDIR/data" / rel; }
  std::unique_ptr<game_test_dir> tmp_;
  fs::path dir_;
};

TEST_F(GameText, tables_keep_the_last_record_of_an_id_and_empty_strings) {
  // Strings with zero units are built with an explicit length, because a bare literal would end at
  // its first zero.
  bytes b = table({{1, u"하나"}, {2, u"two"}, {1, u"one"}, {3, std::u16string(2, u'\0')}, {4, std::u16string(u"ab\0\0", 4)},
                   {-5, u"neg"}, {6, std::u16string(u"a\0b", 3)}, {7, u"\U0001F600"}});
  game_text_map m = parseTextTable(b, 0);
  // Eight records, but id 1 comes twice, so seven entries remain.
  EXPECT_EQ(m.size(), 7u);
  EXPECT_EQ(m[1], "one");
  EXPECT_EQ(m[3], "");  // zero units only
  EXPECT_EQ(m[4], "ab");
  EXPECT_EQ(m[-5], "neg");
  EXPECT_EQ(m[6], std::string("a\0b", 3));  // inner zero units are converted
  EXPECT_EQ(m[7], "\xF0\x9F\x98\x80");
  // Id 3 is in the map with an empty name, and still gets the same numbered fall-back as the
  // absent -12.
  EXPECT_EQ(gameTextName(m, 3), "#3");
  EXPECT_EQ(gameTextName(m, -12), "#-12");
  EXPECT_EQ(gameTextName(m, 2), "two");
}

TEST_F(GameText, table_bounds_end_or_skip_records) {
  bytes b = table({{1, u"abc"}, {2, u"de"}});
  // An odd length reads floor(L / 2) units.
  bytes odd = b;
  // Two records take 4 + 16 bytes, so the string area starts at 20 with the length of "abc".
  // Changing 6 to 5 leaves two whole units.
  odd[4 + 16] = 5;  // the first string's length: 5 bytes
  odd.push_back(0);
  EXPECT_EQ(parseTextTable(odd, 0)[1], "ab");
  // A string running past the end skips only its record.
  bytes past = b;
  // Record 2 starts at 12 and its offset field at 16. Added to the area start of 20 in 32 bits,
  // this offset would wrap to 4, back inside the file, so the sum has to be made wider or checked
  // first.
  set32(past, 4 + 8 + 4, 0xFFFFFFF0);  // record 2's string offset
  game_text_map m = parseTextTable(past, 0);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m[1], "abc");
  bytes longlen = table({{1, u"abc"}, {9, u"z"}});
  // The file ends with the two length bytes of "z" and its one unit, hence the positions 4 and 3
  // from the end.
  longlen[longlen.size() - 4] = 0xFF;  // record 9's L = 0xFFFF at the end of the file
  longlen[longlen.size() - 3] = 0xFF;
  longlen.pop_back();
  m = parseTextTable(longlen, 0);
  EXPECT_EQ(m.count(9), 0u);
  EXPECT_EQ(m[1], "abc");
  // A record count beyond the records: the table ends at the last whole record,
  // and the string area it implies lies past the end.
  bytes cut = table({{1, u"x"}, {2, u"y"}, {3, u"z"}});
  // 200 records would put the string area at 4 + 8 * 200 = 1604, in a file of 40 bytes.
  cut[2] = 200;
  EXPECT_EQ(parseTextTable(cut, 0).size(), 0u);
  // Leaves one whole record and three bytes of the second, with the count still claiming 200.
  cut.resize(4 + 8 + 3);
  EXPECT_EQ(parseTextTable(cut, 0).size(), 0u);
  // Only three bytes remain from this start, fewer than the 4-byte table header.
  EXPECT_TRUE(parseTextTable(b, b.size() - 3).empty());
  EXPECT_TRUE(parseTextTable(b, 0xFFFFFFFFFFFFFFF0ull).empty());
  EXPECT_TRUE(parseTextTable({}, 0).empty());
}

TEST_F(GameText, utf16_conversion_keeps_zero_units_and_replaces_lone_surrogates) {
  const uint16_t a[] = {'A', 0xD800, 'B', 0xDC00, 0, 0xD83D, 0xDE00, 0xD800};
  // A high surrogate followed by 'B' becomes U+FFFD and 'B' survives; a low one alone and a high
  // one at the end do the same. The literal is split before "B" because B is a hex digit and would
  // join the \xBD escape.
  EXPECT_EQ(utf16ToUtf8(a, 8), std::string("A\xEF\xBF\xBD" "B\xEF\xBF\xBD", 8) + std::string(1, '\0') +
                                   "\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(utf16ToUtf8(a, 0), "");
  EXPECT_EQ(utf16ToUtf8(a, -1), "");
  const uint16_t k[] = {0xC544, 0x7F};
  EXPECT_EQ(utf16ToUtf8(k, 2), "\xEC\x95\x84\x7F");
}

TEST_F(GameText, archives_fill_their_tables_and_bad_ones_stay_empty) {
  // Slots 0, 2, 9 and 10 of this archive feed the player, country, coach and scout tables.
  write_file(disc("text/txt_static_data.arch"),
             archive(11, {{0, table({{12, u"Kim"}, {13, u"Lee"}})}, {2, table({{1, u"Korea"}})},
                          {9, table({{4, u"Coach"}})}, {10, table({{5, u"Scout"}})}}));
  write_file(disc("text/txt_practice_data.arch"),
             archive(7, {{0, table({{1, u"sp"}})}, {2, table({{2, u"trait"}})}, {6, table({{3, u"awake"}})}}));
  write_file(disc("text3/pledit_ability_name.txb"), table({{0, u"Speed"}, {45, u""}, {46, u"x"}}));
  write_file(disc("text2/skill_name.txb"), table({{8, u"Skill"}}));
  loadGameText();
  EXPECT_EQ(playerNames[12], "Kim");
  EXPECT_EQ(countryNames[1], "Korea");
  EXPECT_EQ(coachNames[4], "Coach");
  EXPECT_EQ(scoutNames[5], "Scout");
  EXPECT_EQ(spCourseNames[1], "sp");
  EXPECT_EQ(traitCourseNames[2], "trait");
  EXPECT_EQ(awakenCourseNames[3], "awake");
  EXPECT_EQ(skillNames[8], "Skill");
  // The ability list is a fixed 46 entries: id 46 is ignored, an absent id gets a numbered
  // default, and a record with an empty string stays empty.
  ASSERT_EQ(abilityNames.size(), 46u);
  EXPECT_EQ(abilityNames[0], "Speed");
  EXPECT_EQ(abilityNames[1], "능력 1");
  EXPECT_EQ(abilityNames[45], "");
  EXPECT_TRUE(playStyleNames.empty());
  // Loaded once: a changed file is not read again.
  write_file(disc("text2/skill_name.txb"), table({{8, u"Other"}}));
  loadGameText();
  EXPECT_EQ(skillNames[8], "Skill");

  struct Case {
    const char* what;
    bytes file;
  };
  bytes n_max = archive(11, {{0, table({{1, u"x"}})}});
  // In 32 bits, 16 + 4 * 0xFFFFFFFF wraps to 12, so a bounds check made that way would accept this
  // count.
  set32(n_max, 0, 0xFFFFFFFF);
  bytes far = archive(11, {{0, table({{1, u"x"}})}});
  // Slot 0's offset field is at 16. Added to the data start of 60 in 32 bits, it would wrap to 44.
  set32(far, 16, 0xFFFFFFF0);
  const Case bad[] = {{"ten tables", archive(10, {{0, table({{1, u"x"}})}})},
                      {"32 bytes", bytes(32, 11)},
                      {"N = 0xFFFFFFFF", n_max},
                      {"offset past the end", far},
                      {"offsets cut short", bytes{11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
  for (const Case& c : bad) {
    // Without the reset the load-once rule would skip the bad file and leave the earlier tables in
    // place.
    game_text_reset();
    write_file(disc("text/txt_static_data.arch"), c.file);
    loadGameText();
    EXPECT_TRUE(playerNames.empty()) << c.what;
    EXPECT_EQ(gameTextName(playerNames, 1), "#1") << c.what;
  }
}

// records records, ids 0 up, that all name the one string text.
bytes one_string_table(uint32_t records, const std::u16string& text) {
  bytes b{0, 0};
  le16(b, records);
  for (uint32_t i = 0; i < records; ++i) {
    le32(b, i);
    // Each record has offset 0, so a further record costs 8 bytes of file but names the whole
    // string again. The text may have at most 32767 units, as its byte length is a u16.
    le32(b, 0);
  }
  le16(b, uint32_t(2 * text.size()));
  for (char16_t u : text) le16(b, u);
  return b;
}
// 65535 records that all name one string of 32767 units: a 590 KB file whose
// records read 2.1 G units. Of CJK units it would make 6.4 GB of UTF-8; of zero
// units it makes none.
bytes shared_string_table(char16_t unit = u'\u4E00') { return one_string_table(65535, std::u16string(32767, unit)); }

TEST_F(GameText, a_table_past_twice_its_files_size_is_refused_whole) {
  const bytes bomb = shared_string_table();
  write_file(disc("text2/playstyle_name.txb"), bomb);
  write_file(disc("text2/skill_name.txb"), table({{3, u"Dribble"}}));
  // The oversized table shares an archive with a good one: refusal is per table, so slot 2 must
  // still load.
  write_file(disc("text/txt_static_data.arch"), archive(11, {{0, bomb}, {2, table({{1, u"Korea"}})}}));
  tw_stderr_watch err;
  loadGameText();
  const std::string out = err.stop();
  EXPECT_TRUE(playStyleNames.empty());
  EXPECT_TRUE(playerNames.empty());
  EXPECT_EQ(gameTextName(skillNames, 3), "Dribble");
  EXPECT_EQ(gameTextName(countryNames, 1), "Korea");
  for (const char* file : {"text2/playstyle_name.txb", "text/txt_static_data.arch"}) {
    const std::string line =
        "[gametext] " + disc(file).string() + ": a text table of more than twice the file's size, left empty\n";
    EXPECT_EQ(tw_count_of(out, line), 1u) << out;
  }
  // A table of distinct strings stays whole, whatever its script.
  const bytes korean = table({{1, u"가나다라마바사"}, {2, u"아자차카타파하"}});
  // These 14 units in a 52-byte file are far below the limit of 104, though each takes three bytes
  // of UTF-8.
  EXPECT_EQ(parseTextTable(korean, 0).size(), 2u);
}

TEST_F(GameText, a_table_reads_at_most_twice_its_files_size_in_units_whatever_its_records_name) {
  struct Case {
    const char* what;
    bytes file;
    size_t entries;  // 0: refused
  };
  // 2,000 records naming one eight-unit name, or each its own: real tables share
  // strings this way and stay whole.
  std::vector<rec> distinct;
  // Each record stores its own four-unit string, 18 bytes of file in all, even where the digit
  // repeats.
  for (int32_t i = 0; i < 2000; ++i) distinct.push_back({i, u"선수 " + std::u16string(1, char16_t(u'0' + i % 10))});
  // The shared long string passes the limit at its 37th record: 2 * 589820 = 1179640 units hold
  // only 36 strings of 32767. The short name reads 2000 * 8 = 16000 units from a 16022-byte file,
  // well within it.
  const Case cases[] = {{"one string of zero units", shared_string_table(0), 0},
                        {"one string of CJK units", shared_string_table(), 0},
                        {"one short name", one_string_table(2000, u"이름없는선수입니"), 2000},
                        {"distinct names", table(distinct), 2000}};
  for (const Case& c : cases) {
    tw_stderr_watch err;
    // The counter runs on across calls, so only the difference belongs to this parse. It shows
    // that reading itself stops early; the zero-unit case would slip past a limit on the text
    // produced.
    const uint64_t before = game_text_units_read;
    game_text_map m = parseTextTable(c.file, 0, "t.txb");
    const std::string out = err.stop();
    EXPECT_LE(game_text_units_read - before, 2 * c.file.size()) << c.what;
    EXPECT_EQ(m.size(), c.entries) << c.what;
    EXPECT_EQ(tw_count_of(out, "[gametext] t.txb: a text table of more than twice the file's size, left empty\n"),
              c.entries ? 0u : 1u)
        << c.what << out;
  }
}

TEST_F(GameText, missing_files_give_fallbacks) {
  loadGameText();
  // The load counts as done even when no file was found.
  EXPECT_EQ(gameTextLoaded, 1);
  ASSERT_EQ(abilityNames.size(), 46u);
  EXPECT_EQ(abilityNames[7], "능력 7");
  EXPECT_EQ(gameTextName(coachNames, 3), "#3");
}

TEST_F(GameText, user_lists_annotate_and_complete_the_tables) {
  write_file(disc("text/txt_static_data.arch"),
             archive(11, {{0, table({{12, u"Kim"}, {13, u"Lee"}})}, {9, table({{4, u"Park"}})}, {10, table({{5, u"Cho"}})}}));
  // Both names for 12 are appended in file order, trimmed. A line with no name, a blank name, a
  // leading # or an id not in the player table (99) changes nothing. The literal is split after
  // the byte order mark so that "12" doesn't join the hex escape.
  write_text("cheats/legends.txt",
             "\xEF\xBB\xBF" "12\tA\r\n13\n#13\tX\n13\t   \n12\tB  \n99\tNobody\n\n");
  // The keyword is case-sensitive, and fields after the name are ignored.
  write_text("cheats/staff_models.txt",
             "coach\t4\tReal Coach\textra\nCoach\t4\tCapital\ncoach\t4\nscout\t5\tReal Scout \n#scout\t5\tY\n");
  // A style line needs six fields and a later one replaces an earlier one of the same id; style 4
  // has five and is dropped. A type line needs five, the last being the level text, so type 3 with
  // four is dropped. An orig line needs its name.
  write_text("cheats/playstyles.txt",
             "style\t3\tPoacher \tSecond\t2\t7\nstyle\t3\tTarget\tS2\t3\t8\nstyle\t4\tshort\t1\t1\n"
             "type\t1\tDribble\tignored\tLevel seven\ntype\t2\tfour\tfields\tonly\ntype\t3\ta\tb\n"
             "orig\t9\tOriginal\norig\t10\nother\t1\t2\t3\n");
  loadGameText();
  EXPECT_EQ(playerNames[12], "Kim (레전드: A) (레전드: B)");
  EXPECT_EQ(playerNames[13], "Lee");
  EXPECT_EQ(playerNames.count(99), 0u);
  EXPECT_EQ(coachNames[4], "Park (실존: Real Coach)");
  EXPECT_EQ(scoutNames[5], "Cho (실존: Real Scout)");
  ASSERT_EQ(playStyleInfo.count(3), 1u);
  EXPECT_EQ(playStyleInfo[3].name, "Target");
  EXPECT_EQ(playStyleInfo[3].second_name, "S2");
  EXPECT_EQ(playStyleInfo[3].grade, 3);
  EXPECT_EQ(playStyleInfo[3].type_id, 8);
  EXPECT_EQ(playStyleInfo.count(4), 0u);
  EXPECT_EQ(skillTypeInfo[1].name, "Dribble");
  EXPECT_EQ(skillTypeInfo[1].level7_text, "Level seven");
  EXPECT_EQ(skillTypeInfo[2].level7_text, "only");
  EXPECT_EQ(skillTypeInfo.count(3), 0u);
  EXPECT_EQ(skillOrigNames[9], "Original");
  EXPECT_EQ(skillOrigNames.count(10), 0u);
}

TEST_F(GameText, player_names_of_the_edit_ids_come_from_their_records) {
  write_file(disc("text/txt_static_data.arch"),
             archive(11, {{0, table({{0x7FFB, u"TableB"}, {0x7FFD, u"TableD"}, {0x7FFF, u"TableF"}})}}));
  loadGameText();
  auto put_name = [](uint32_t at, const std::u16string& s) {
    // The name field is 36 bytes at offset 130, room for 18 units. Clearing it first keeps the
    // tail of a longer earlier name from showing after a shorter one.
    guest_fill(at + 130, 0, 36);
    for (size_t i = 0; i < s.size(); ++i) guest_write16(at + 130 + uint32_t(2 * i), s[i]);
  };
  put_name(kEditMasterAddr, u"Edited Player Name");  // 18 units, no terminator
  EXPECT_EQ(gameTextName(playerNames, 0x7FFF), "Edited Player Name");
  put_name(kEditMasterAddr, u"");
  // An empty name in the record falls back to the table's name, not to the number.
  EXPECT_EQ(gameTextName(playerNames, 0x7FFF), "TableF");
  // 7FFB before the buffer exists: its host copy, zero, so the table.
  EXPECT_EQ(gameTextName(playerNames, 0x7FFB), "TableB");
  ppu_context c{};
  c.gpr[1] = 0x18000;
  guest_write32(0x18000 - 16, 0);
  // On PowerPC r3 carries the first argument, here the id; r1 above is the stack pointer.
  c.gpr[3] = 0x7FFB;
  // An ASSERT, because the address used next depends on this call having succeeded.
  ASSERT_EQ(patchExtraMasterInit(&c), 1);
  put_name(extraMasterAddress(0x7FFB), u"박지성");
  EXPECT_EQ(gameTextName(playerNames, 0x7FFB), "박지성");
  EXPECT_EQ(gameTextName(playerNames, 0x7FFD), "TableD");
  EXPECT_EQ(gameTextName(countryNames, 0x7FFB), "#32763");  // only the player table
}

TEST_F(GameText, the_patch_tree_wins_over_the_disc) {
  // With the file in neither tree the disc path is still returned. Backslashes become slashes.
  EXPECT_EQ(gameDataPath("text2\\skill_name.txb"), (dir_ / "bdvd/PS3_GAME/USRDIR/data/text2/skill_name.txb").string());
  write_file(patch("text2/skill_name.txb"), table({{1, u"patched"}}));
  write_file(disc("text2/skill_name.txb"), table({{1, u"disc"}}));
  EXPECT_EQ(gameDataPath("text2\\skill_name.txb"), patch("text2/skill_name.txb").string());
  loadGameText();
  EXPECT_EQ(skillNames[1], "patched");
  // With these roots unset the paths become relative ones, which still land in the test's
  // directory because it is the working directory.
  unsetenv("PS3_HDD0_ROOT");
  unsetenv("PS3_VFS_ROOT");
  EXPECT_EQ(gameDataPath("text\\txt_static_data.arch"), "game/dev_bdvd/PS3_GAME/USRDIR/data/text/txt_static_data.arch");
  fs::create_directories("game/dev_hdd0/game/TRUV58310/USRDIR/data/text");
  EXPECT_EQ(gameDataPath("text"), "game/dev_hdd0/game/TRUV58310/USRDIR/data/text");  // a folder counts
}

// ---- text file helpers ----
TEST_F(GameText, read_lines_drops_line_ends_and_the_first_byte_order_mark) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // Only a complete mark at the very start is dropped; a later or cut one stays as text. All
  // carriage returns before a line end go, and a final line end starts no further line. A file
  // with just the mark gives one empty line, while an empty file gives none.
  const Case cases[] = {{"\xEF\xBB\xBF" "a\r\n\r\nb", {"a", "", "b"}},
                        {"a\n\xEF\xBB\xBF" "b\n", {"a", "\xEF\xBB\xBF" "b"}},
                        {"x\r\r\n\n", {"x", ""}},
                        {"", {}},
                        {"\xEF\xBB", {"\xEF\xBB"}},
                        {"\xEF\xBB\xBF", {""}}};
  for (const Case& c : cases) {
    write_text("cheats/t.txt", c.bytes);
    // Starts at a different value than expected, so the check fails if the call leaves the status
    // alone.
    text_read_status st = text_read_status::missing;
    EXPECT_EQ(readLines("cheats/t.txt", &st), c.lines) << c.bytes;
    EXPECT_EQ(st, text_read_status::ok);
  }
}

TEST_F(GameText, read_lines_tells_missing_from_unreadable) {
  text_read_status st = text_read_status::ok;
  EXPECT_TRUE(readLines("cheats/none.txt", &st).empty());
  EXPECT_EQ(st, text_read_status::missing);
  // A directory under the file's name exists but can't be read as lines, which sets it apart from
  // a missing file.
  fs::create_directories("cheats/dir.txt");
  EXPECT_TRUE(readLines("cheats/dir.txt", &st).empty());
  EXPECT_EQ(st, text_read_status::unreadable);
}

TEST_F(GameText, split_string_keeps_empty_pieces) {
  using v = std::vector<std::string>;
  EXPECT_EQ(splitString("x\ty\tz", '\t'), (v{"x", "y", "z"}));
  // n separators give n + 1 pieces, so the empty string gives one empty piece, and nothing is
  // trimmed.
  EXPECT_EQ(splitString("", '|'), (v{""}));
  EXPECT_EQ(splitString("a|", '|'), (v{"a", ""}));
  EXPECT_EQ(splitString("||b", '|'), (v{"", "", "b"}));
  EXPECT_EQ(splitString(" a ", '|'), (v{" a "}));
}

TEST_F(GameText, write_lines_file_writes_crlf_lines_and_makes_only_cheats) {
  ASSERT_TRUE(writeLinesFile("cheats/out.txt", {"a", "b"}));
  EXPECT_EQ(read_all("cheats/out.txt"), "a\r\nb\r\n");
  ASSERT_TRUE(writeLinesFile("cheats/out.txt", {}));
  EXPECT_TRUE(fs::exists("cheats/out.txt"));
  EXPECT_EQ(read_all("cheats/out.txt"), "");
  // The cheats folder exists here but its saves folder doesn't: the write fails and leaves no new
  // directory.
  EXPECT_FALSE(writeLinesFile("cheats/saves/MAIN01/values.txt", {"x"}));
  EXPECT_FALSE(fs::exists("cheats/saves"));
  fs::remove_all("cheats");
  // The cheats folder is made even though the target lies outside it.
  ASSERT_TRUE(writeLinesFile("top.txt", {"t"}));
  EXPECT_TRUE(fs::is_directory("cheats"));
  EXPECT_EQ(read_all("top.txt"), "t\r\n");
  size_t entries = 0;
  // Adds one for each entry whatever its kind, since the second term is zero.
  for (auto& e : fs::directory_iterator("cheats")) entries += 1 + 0 * e.is_regular_file();
  EXPECT_EQ(entries, 0u);  // no temporary left behind
}
}  // namespace
