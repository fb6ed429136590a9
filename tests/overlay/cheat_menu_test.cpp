// The cheat menu model: what the cheats tab reads from the cheat list's lines and
// its annotations, and from the save set's enabled.txt and values.txt.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "game/save_sets.h"
#include "game/text_files.h"
#include "overlay/cheat_menu.h"
#include "tests/game/game_test_dir.h"

namespace {
struct FieldCase {
  int codeIndex;
  std::string label, kind;
  int64_t min, max, listValue;
};
struct EntryCase {
  std::string name, displayName, tag, category, note;
  bool onceMark = false, hasSwitch = false, lock = false;
  std::vector<FieldCase> fields = {};
};

void expect_entries(const std::string& text, const std::vector<EntryCase>& want) {
  SCOPED_TRACE(text);
  std::vector<std::string> lines = splitString(text, '\n');
  const std::vector<CheatMenuEntry> got = cheatMenuEntries(lines);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const CheatMenuEntry& g = got[i];
    const EntryCase& w = want[i];
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.displayName, w.displayName);
    EXPECT_EQ(g.tag, w.tag);
    EXPECT_EQ(g.category, w.category);
    EXPECT_EQ(g.note, w.note);
    EXPECT_EQ(g.onceMark, w.onceMark) << w.name;
    EXPECT_EQ(g.hasSwitch, w.hasSwitch) << w.name;
    EXPECT_EQ(g.lock, w.lock) << w.name;
    ASSERT_EQ(g.valueFields.size(), w.fields.size()) << w.name;
    for (size_t f = 0; f < w.fields.size(); ++f) {
      EXPECT_EQ(g.valueFields[f].codeIndex, w.fields[f].codeIndex);
      EXPECT_EQ(g.valueFields[f].label, w.fields[f].label);
      EXPECT_EQ(g.valueFields[f].kind, w.fields[f].kind);
      EXPECT_EQ(g.valueFields[f].min, w.fields[f].min);
      EXPECT_EQ(g.valueFields[f].max, w.fields[f].max);
      EXPECT_EQ(g.valueFields[f].listValue, w.fields[f].listValue) << w.name << " field " << f;
    }
  }
}

TEST(CheatMenu, list_lines_give_entries_with_their_annotations) {
  struct Case {
    std::string text;
    std::vector<EntryCase> want;
  };
  const Case cases[] = {
      // Names and tags.
      {"_V0 Money (PS3)", {{"Money (PS3)", "Money", "PS3", "", ""}}},
      {"_V1A (b) (c)", {{"A (b) (c)", "A", "b) (c", "", ""}}},
      {"_V0 Money (PS3) ", {{"Money (PS3) ", "Money (PS3) ", "", "", ""}}},
      {"_V0 x ()", {{"x ()", "x", "", "", ""}}},
      {"_V0)", {{")", ")", "", "", ""}}},
      {"_V0", {}},  // no more than the three bytes
      {"\t  _V0   Spaced", {{"Spaced", "Spaced", "", "", ""}}},
      // Categories before, between and after cheats; notes only on a cheat.
      {"_V0 A\n#@cat Money\n#@note early\n_V0 B\n#@cat \n_V0 C",
       {{"A", "A", "", "", "early"}, {"B", "B", "", "Money", ""}, {"C", "C", "", "", ""}}},  // "#@cat " clears it
      {"#@cat First\n#@note ignored\n_V0 A\n#@note one\n#@note two\n#@cat Second\n_V0 B\n#@note",
       {{"A", "A", "", "First", "two"}, {"B", "B", "", "Second", ""}}},
      // Once and lock marks only as the exact lines.
      {"_V0 A\n#@once\n#@lock\n_V0 B\n#@once \n#@locked\n  #@once",
       {{"A", "A", "", "", "", true, false, true}, {"B", "B", "", "", "", true}}},
      // Value lines: four pieces ignored, six keep five; numbers read as C does.
      {"_V0 A\n$0000 00EE0000 0000001F\n#@value 0|Money|0|999|num\n#@value 0|Four|0|9\n"
       "#@value 0|Six|-5|5|staff|extra\n#@value x|Zero|abc|12z|\n#@value ",
       {{"A", "A", "", "", "", false, false, false,
         {{0, "Money", "num", 0, 999, 0x1F}, {0, "Six", "staff", -5, 5, 0x1F}, {0, "Zero", "", 0, 12, 0x1F}}}}},
      // A continuation line is not a code line: index 1 is the line after it.
      {"_V0 A\n$4200 00EE0000 00000001\n$0004 00000001 00000002\n$0200 00EE1000 000003E7\n"
       "#@value 1|Next|0|999|num\n#@value 2|None|0|9|num\n#@value -1|Neg|0|9|num",
       {{"A", "A", "", "", "", false, false, false,
         {{1, "Next", "num", 0, 999, 0x3E7}, {2, "None", "num", 0, 9, 0}, {-1, "Neg", "num", 0, 9, 0}}}}},
      // 'D' and 'd' continue as '4' does; a pending continuation crosses other lines.
      {"_V0 A\n$D000 1 2\n# comment\n$0000 3 4\n$d000 5 6\n$0000 7 8\n$0000 9 AB\n#@value 2|V|0|255|num",
       {{"A", "A", "", "", "", false, false, false, {{2, "V", "num", 0, 255, 0xAB}}}}},
      // Switch codes; a short '$' line counts as a code but sets nothing.
      {"_V0 Sw\n$F017 00000001 00000005\n_V0 Short\n$F0\n$0000 1 2\n#@value 1|V|0|9|num\n_V0 Lower\n$f017 1 1",
       {{"Sw", "Sw", "", "", "", false, true},
        {"Short", "Short", "", "", "", false, false, false, {{1, "V", "num", 0, 9, 2}}},
        {"Lower", "Lower", "", "", ""}}},
      // A code line with two words gives no list value; a huge index names no line.
      {"_V0 A\n$0000 00EE0000\n#@value 0|V|0|9|num\n#@value 99999999999|W|0|9|num",
       {{"A", "A", "", "", "", false, false, false, {{0, "V", "num", 0, 9, 0}, {2147483647, "W", "num", 0, 9, 0}}}}},
      // Lines before any cheat and annotation lines cut short are ignored.
      {"$0000 1 2\n#@value 0|V|0|9|num\n#@once\n_V0 A\n#@cat\n#@note \n_V0 B",
       {{"A", "A", "", "", ""}, {"B", "B", "", "", ""}}},
  };
  for (const Case& c : cases) expect_entries(c.text, c.want);
}

class CheatMenuFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    save_sets_reset();
    dir_ = std::make_unique<game_test_dir>("tw_cheat_menu_");
  }
  void TearDown() override { dir_.reset(); }
  std::unique_ptr<game_test_dir> dir_;
};

TEST_F(CheatMenuFiles, reload_reads_the_list_and_the_save_sets_files) {
  game_test_put("cheats/TRUV58310.txt", "\xEF\xBB\xBF_V0 Money (PS3)\r\n$0200 00EE0000 00000010\r\n_V0 Speed\r\n");
  game_test_put("cheats/enabled.txt", "Money (PS3)\r\n\r\n Speed\r\nGone\r\n");
  game_test_put("cheats/values.txt",
                "Money (PS3)\t0\t99\nMoney (PS3)\t0\t100\nMoney (PS3)\tonce\t1\nA\tB\nA\tB\tC\tD\nSpeed\trefresh\t3\n");
  reloadCheatMenu();
  ASSERT_EQ(cheatMenu.entries.size(), 2u);
  EXPECT_EQ(cheatMenu.entries[0].name, "Money (PS3)");
  EXPECT_EQ(cheatMenu.enabledNames, (std::set<std::string>{"Money (PS3)", " Speed", "Gone"}));
  EXPECT_EQ(cheatMenu.valueOverrides, (std::map<std::string, std::string>{
                                          {"Money (PS3)\t0", "100"}, {"Money (PS3)\tonce", "1"}, {"Speed\trefresh", "3"}}));
  EXPECT_FALSE(cheatMenu.enabledUnreadable);
  EXPECT_FALSE(cheatMenu.valuesUnreadable);

  // A later reload starts over: nothing of an earlier entry stays.
  game_test_put("cheats/TRUV58310.txt",
                "#@cat C\n_V0 Full (t)\n#@note n\n#@once\n#@lock\n$F000 1 2\n#@value 0|L|0|9|staff\n_V0 Two\n");
  reloadCheatMenu();
  game_test_put("cheats/TRUV58310.txt", "_V0 Bare\n");
  reloadCheatMenu();
  ASSERT_EQ(cheatMenu.entries.size(), 1u);
  const CheatMenuEntry& bare = cheatMenu.entries[0];
  EXPECT_EQ(bare.name + "|" + bare.displayName + "|" + bare.tag + "|" + bare.category + "|" + bare.note, "Bare|Bare|||");
  EXPECT_FALSE(bare.onceMark || bare.lock || bare.hasSwitch);
  EXPECT_TRUE(bare.valueFields.empty());

  // Missing files read as empty.
  std::filesystem::remove("cheats/TRUV58310.txt");
  std::filesystem::remove("cheats/values.txt");
  reloadCheatMenu();
  EXPECT_TRUE(cheatMenu.entries.empty());
  EXPECT_EQ(cheatMenu.enabledNames.size(), 3u);
  EXPECT_TRUE(cheatMenu.valueOverrides.empty());
  EXPECT_FALSE(cheatMenu.valuesUnreadable);
}

TEST_F(CheatMenuFiles, files_of_a_save_slot_are_read_from_its_directory) {
  game_test_put("cheats/TRUV58310.txt", "_V0 A\n");
  game_test_put("cheats/enabled.txt", "title\n");
  game_test_put("cheats/saves/MAIN03/enabled.txt", "A\n");
  SaveSet.store(3);
  reloadCheatMenu();
  EXPECT_EQ(cheatMenu.enabledNames, (std::set<std::string>{"A"}));
}

TEST_F(CheatMenuFiles, files_present_but_unreadable_are_marked) {
  // A directory in a file's place exists and cannot be read as a file.
  std::filesystem::create_directories("cheats/enabled.txt");
  std::filesystem::create_directories("cheats/values.txt");
  reloadCheatMenu();
  EXPECT_TRUE(cheatMenu.enabledUnreadable);
  EXPECT_TRUE(cheatMenu.valuesUnreadable);
  EXPECT_TRUE(cheatMenu.enabledNames.empty());
}
}  // namespace
