// The cheat list: its grammar, the stores and bounds of enabled cheats, the code
// switches, once-only cheats and their carry-over, and codes whose ranges would
// wrap or repeat at one address.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/guest_mem.h"
#include "game/cheat_list.h"
#include "tests/game/game_test_dir.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"

namespace fs = std::filesystem;
namespace {
// The area ends at 0x00F1FFFF, so the word that one test stores at 0x00F0FFFE, across the 0x10000
// boundary, still lies inside it.
constexpr uint32_t kArea = 0x00F00000, kAreaSize = 0x20000;

// Each test writes its files with load, which also reloads the list, and then calls pass for one
// round of stores. Guest memory keeps its contents between loads of one test, so a test that
// expects a new store has to overwrite the old value first.
class CheatList : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    cheat_list_reset();
    guest_fill(kArea, 0, kAreaSize);  // committed, as the game's data is
    dir_ = std::make_unique<game_test_dir>("tw_cheats_");
    fs::create_directories("set");
  }
  void TearDown() override { dir_.reset(); }
  // The unnamed stream closes at the end of the statement, so the file is complete when put
  // returns. Binary mode keeps the carriage returns and byte order marks that the grammar test
  // puts in.
  void put(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }
  // Writes the list and the set's files, reloads, and runs one pass.
  void load(const std::string& list, const std::string& enabled, const std::string& values = "") {
    // The three files are rewritten on each load, so a load without values drops the value lines
    // of the load before it.
    put("list.txt", list);
    put("set/enabled.txt", enabled);
    put("set/values.txt", values);
    tw_stderr_watch w;
    // The watch covers the reload alone, so summary_ holds what the reload printed and nothing
    // from a pass.
    cheatListReload("list.txt", "set/");
    summary_ = w.stop();
  }
  // cheatCodesApply gets this function's address, so it has no object to read from and its answer
  // must come from a static member.
  static bool club() { return club_present_; }
  void pass() {
    cheatSwitchesUpdate();
    cheatCodesApply(&CheatList::club);
  }
  std::unique_ptr<game_test_dir> dir_;
  std::string summary_;
  // SetUp does not set this back: a test that clears it must set it to true again before it ends,
  // or once-only cheats of later tests in the process would keep waiting.
  static inline bool club_present_ = true;
};

TEST_F(CheatList, the_grammar_makes_codes_and_counts_the_skipped_ones) {
  load("$0000 00F00000 01\n"  // before the first cheat: ignored, not counted
       "\xEF\xBB\xBF_V0\xEF\xBB\xBF  Money (max)\r\n"
       "  $0000 00F0C4B8 05\r\n"
       "$0200 00F00010 12345678\n"
       "#@note ignored\n"
       "$D100 00F00100 63\n"
       "#@value 0|x|0|9|t\n"
       "$10 4 0\n"
       "$0300 00F00000 1\n$1000 00F00000 1\n$12345 00F00000 1\n$0000 1 2 3\n$00 zz 1\n"
       "_V1 Switches\n"
       "$F014 0 3\n$F120 0 1\n"
       "_V0 Series\n$4000 00F00200 1\n_V0 cancels the extension\n$0000 00F00300 7\n",
       "Money (max)\nSwitches\nSeries\n");
  // The line "_V0 cancels the extension" is a cheat in its own right, the fourth, although the
  // enabled file does not name it.
  ASSERT_EQ(cheatList.cheatCount, 4);
  EXPECT_STREQ(cheatList.cheats[0].name, "Money (max)");
  EXPECT_EQ(cheatList.cheats[0].codeCount, 4);  // text after the third number is ignored
  // "$00 zz 1" is neither a code nor a skipped one, while "$0000 1 2 3" is the first cheat's
  // fourth code.
  EXPECT_EQ(cheatList.skippedCodes, 3);           // 0300, 1000, 12345
  EXPECT_EQ(cheatList.codeTotal, 4 + 2 + 1 + 1);
  // $D100 gives one code of two bytes with a cap, and the line after it, "$10 4 0", is no code of
  // its own: it fills in repeat 0x10 and stride 4.
  const CheatCode& bound = cheatList.codes[2];
  EXPECT_EQ(bound.width, 2);
  EXPECT_EQ(bound.cap, 1);
  EXPECT_EQ(bound.repeat, 0x10u);
  EXPECT_EQ(bound.stride, 4u);
  // The first cheat owns codes 0 to 3, so index 4 is $F014. Width 0 marks a switch, and the low
  // byte of the type, 0x14, lands in address as switch number 20.
  const CheatCode& sw = cheatList.codes[4];
  EXPECT_EQ(sw.width, 0);
  EXPECT_EQ(sw.address, 0x14u);
  EXPECT_EQ(sw.repeat, 0u);
  EXPECT_EQ(cheatList.codes[6].repeat, 1u);  // the "_V" line ended the series' wait
  EXPECT_EQ(cheatList.codes[7].address, 0x00F00300u);
  EXPECT_NE(summary_.find("[cheats] 4 cheats, 3 on (0 once); 8 codes, 3 skipped (not data writes)\n"),
            std::string::npos)
      << summary_;
}

TEST_F(CheatList, long_names_and_lines_and_the_table_limits) {
  std::string list = "_V0 " + std::string(600, 'n') + "\n$0000 00F00000 1\n";
  // Together with the long-named cheat these 512 make 513, one more than the table takes.
  for (int i = 1; i < 513; ++i) list += "_V0 c" + std::to_string(i) + "\n";
  // The enabled line has 127 letters, the length the name is cut to, so it matches the stored name
  // and not the 600 letters in the list.
  load(list, std::string(127, 'n') + "\n");
  EXPECT_EQ(cheatList.cheatCount, 512);  // the 513th cheat ends the reading
  EXPECT_EQ(std::strlen(cheatList.cheats[0].name), 127u);
  EXPECT_EQ(cheatList.cheats[0].enabled, 1);
  EXPECT_EQ(cheatList.cheats[0].codeCount, 1);  // the rest of the long line is no code
  std::string codes = "_V0 many\n";
  // One code more than the table holds: the 4097th is not stored but counted as skipped.
  for (int i = 0; i < 4097; ++i) codes += "$0000 00F00000 1\n";
  load(codes, "");
  EXPECT_EQ(cheatList.codeTotal, 4096);
  EXPECT_EQ(cheatList.skippedCodes, 1);
}

TEST_F(CheatList, enabled_cheats_store_and_bound_every_pass) {
  // Halfwords four bytes apart, even ones above the cap of 0x63 and odd ones below it, so the cap
  // must lower eight and leave eight alone.
  for (uint32_t i = 0; i < 16; ++i) guest_write16(kArea + 0x100 + 4 * i, uint16_t(i % 2 ? 0x10 : 0x200));
  guest_write8(kArea + 0x400, 0xFE);
  load("_V0 a\n$0000 00F0C4B8 05\n$0200 00F00010 12345678\n"
       "_V0 b\n$D100 00F00100 63\n$10 4 0\n"
       "_V0 c\n$4000 00F00200 1\n$4 1 1\n"
       "_V0 d\n$C000 00F00400 1FF\n"
       "_V0 off\n$0000 00F00500 09\n",
       "a\nb\nc\nd\n");
  pass();
  EXPECT_EQ(guest_read8(0x00F0C4B8), 5);
  EXPECT_EQ(guest_read32(0x00F00010), 0x12345678u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(guest_read16(kArea + 0x100 + 4 * i), i % 2 ? 0x10 : 0x63) << i;
  // The extension "$4 1 1" means four stores, one byte further and one higher each time: 1, 2, 3,
  // 4, which read as one big-endian word.
  EXPECT_EQ(guest_read32(kArea + 0x200), 0x01020304u);
  EXPECT_EQ(guest_read8(kArea + 0x400), 0xFE);  // no byte exceeds 0x1FF
  EXPECT_EQ(guest_read8(kArea + 0x500), 0);     // not enabled
  guest_write8(0x00F0C4B8, 9);
  pass();
  EXPECT_EQ(guest_read8(0x00F0C4B8), 5);  // renewed
}

TEST_F(CheatList, switches_follow_the_enabled_cheats_and_bump_generations) {
  // 0x14 is 20, hence the index 20 in the checks below.
  load("_V0 s\n$F014 0 3\n$F120 0 1\n", "s\n");
  pass();
  EXPECT_EQ(codeSwitches.on[20].load(), 1);
  EXPECT_EQ(codeSwitches.value[20].load(), 3u);
  EXPECT_EQ(codeSwitches.continuous[20].load(), 1);
  EXPECT_EQ(codeSwitches.generation[20].load(), 1u);
  pass();
  EXPECT_EQ(codeSwitches.generation[20].load(), 1u);  // unchanged: no bump
  // The cheat is still in the list but no longer enabled, and the next pass clears both the flag
  // and the value.
  load("_V0 s\n$F014 0 3\n", "");
  pass();
  EXPECT_EQ(codeSwitches.on[20].load(), 0);
  EXPECT_EQ(codeSwitches.value[20].load(), 0u);
  load("_V0 s\n$F014 0 3\n", "s\n", "s\trefresh\t4\ns\tonce\t1\n");
  pass();
  EXPECT_EQ(codeSwitches.on[20].load(), 1);
  EXPECT_EQ(codeSwitches.continuous[20].load(), 0);
  // Turning the switch off and on again with the same value 3 adds one to the generation in total.
  EXPECT_EQ(codeSwitches.generation[20].load(), 2u);
}

TEST_F(CheatList, once_only_cheats_wait_for_a_club_and_rerun_when_changed) {
  const std::string list = "_V0 once\n$0000 00F00600 05\n_V0 once\n$0000 00F00601 06\n";
  club_present_ = false;
  // Both cheats carry the same name, so the single enabled line and the single once line apply to
  // the two of them.
  load(list, "once\n", "once\tonce\t1\n");
  pass();
  EXPECT_EQ(guest_read8(kArea + 0x600), 0);
  club_present_ = true;
  pass();
  EXPECT_EQ(guest_read8(kArea + 0x600), 5);
  EXPECT_EQ(guest_read8(kArea + 0x601), 6);  // one line reaches both cheats of the name
  // Clearing the byte shows whether the next pass stores again: a done cheat leaves it at 0.
  guest_write8(kArea + 0x600, 0);
  pass();
  EXPECT_EQ(guest_read8(kArea + 0x600), 0);
  // Reloaded unchanged: done carries over.
  load(list, "once\n", "once\tonce\t1\n");
  pass();
  EXPECT_EQ(guest_read8(kArea + 0x600), 0);
  // A changed code value changes the fingerprint: applied once more.
  load(list, "once\n", "once\tonce\t1\nonce\t0\t0x7\n");
  pass();
  EXPECT_EQ(guest_read8(kArea + 0x600), 7);
  // After a save-set switch the done flags start over.
  guest_write8(kArea + 0x600, 0);
  // Set before load, because the done flags have to start over although list and values are the
  // same as in the load before.
  cheatSetSwitched = true;
  load(list, "once\n", "once\tonce\t1\nonce\t0\t0x7\n");
  pass();
  EXPECT_EQ(guest_read8(kArea + 0x600), 7);
  EXPECT_FALSE(cheatSetSwitched.load());
}

TEST_F(CheatList, list_order_holds_across_waiting_once_only_cheats_and_granule_ends) {
  // A waiting once-only cheat between two continuous ones skips only its own codes;
  // at one address the later code wins; a word across a granule's end is stored whole.
  load("_V0 first\n$0000 00F00700 01\n"
       "_V0 once\n$0000 00F00700 02\n$0000 00F00701 02\n$D000 00F00702 00\n"
       "_V0 last\n$0000 00F00701 03\n$0200 00F0FFFE AABBCCDD\n",
       "first\nonce\nlast\n", "once\tonce\t1\n");
  // The waiting cheat's $D000 code caps this byte at 0, so 9 survives while it waits and becomes 0
  // once it is applied.
  guest_write8(kArea + 0x702, 9);
  club_present_ = false;
  pass();
  EXPECT_EQ(guest_read8(kArea + 0x700), 1);
  EXPECT_EQ(guest_read8(kArea + 0x701), 3);
  EXPECT_EQ(guest_read8(kArea + 0x702), 9);
  EXPECT_EQ(guest_read32(0x00F0FFFE), 0xAABBCCDDu);
  club_present_ = true;
  pass();
  EXPECT_EQ(guest_read8(kArea + 0x700), 2);
  EXPECT_EQ(guest_read8(kArea + 0x701), 3);  // the later cheat wins
  EXPECT_EQ(guest_read8(kArea + 0x702), 0);
  pass();
  EXPECT_EQ(guest_read8(kArea + 0x700), 1);  // done: only the continuous cheats
}

TEST_F(CheatList, values_lines_out_of_range_are_skipped) {
  // The list's numbers are hexadecimal, but 200 in the values file is read as decimal. Of the
  // other lines, one names a code index past the cheat's two codes, and the rest hold a negative
  // number or one above 32 bits.
  load("_V0 v\n$0000 00F00700 01\n$0000 00F00701 02\n", "v\n",
       "v\t1\t200\nv\t2\t9\nv\t0\t99999999999\nv\t0\t-1\nv\trefresh\t99999999999\nv\t99999999999\t3\n");
  EXPECT_EQ(cheatList.codes[0].value, 1u);
  EXPECT_EQ(cheatList.codes[1].value, 200u);
  EXPECT_EQ(cheatList.cheats[0].refresh, 0u);
}

TEST_F(CheatList, the_pinned_word_is_the_first_continuous_plain_store) {
  load("_V0 once\n$0200 00EE2844 11\n_V0 bound\n$C200 00EE2844 22\n_V0 plain\n$0200 00EE2844 33\n"
       "_V0 later\n$0200 00EE2844 44\n",
       "once\nbound\nplain\nlater\n", "once\tonce\t1\n");
  pass();
  EXPECT_EQ(pinnedWord.flag.load(), 1);
  // 0x11 belongs to a once-only cheat and 0x22 to a capping code, so both are passed over; 0x33
  // comes before 0x44 in the list.
  EXPECT_EQ(pinnedWord.value.load(), 0x33u);
  load("_V0 plain\n$0200 00EE2844 33\n", "");
  pass();
  EXPECT_EQ(pinnedWord.flag.load(), 0);
  EXPECT_EQ(pinnedWord.value.load(), 0u);
}

uint64_t area_sum() {
  uint64_t h = 1469598103934665603ull;
  // Each byte is mixed in and multiplied on, so the result depends on where a byte stands as well
  // as on its value. The product wraps at 64 bits by design of unsigned arithmetic.
  for (uint32_t i = 0; i < kAreaSize; ++i) h = (h ^ guest_read8(kArea + i)) * 1099511628211ull;
  return h;
}

TEST_F(CheatList, a_code_whose_span_wraps_is_skipped) {
  // In the first cheat the last store would lie 0x100000 * 0x1000 = 0x100000000 bytes on, which in
  // 32 bits is the start address again. The second runs from 0x3FFFFFF0 to 0x4000000F.
  load("_V0 wrap\n$4200 00F00800 1\n$100001 1000 0\n_V0 top\n$4000 3FFFFFF0 1\n$20 1 0\n", "wrap\ntop\n");
  uint64_t before = area_sum();
  pass();
  EXPECT_EQ(area_sum(), before);
}

// The stores of a repeated cheat's loop at one address, walked one by one.
uint32_t walked(uint32_t cur, uint32_t value, uint32_t step, uint32_t repeat, bool cap, uint32_t mask) {
  // The value moves on by step even in rounds that store nothing, and a cap compares with the
  // whole 32-bit value, not the masked one. With start 0xFFFFFFFF, value 0xFFFFFFF0 and step 7 the
  // word goes to 0xFFFFFFF0, skips two rounds, then takes the wrapped value 5 and stays there.
  for (uint32_t k = 0; k < repeat; ++k, value += step)
    if (!cap || cur > value) cur = value & mask;
  return cur;
}

TEST_F(CheatList, stride_zero_codes_end_as_the_loop_ends) {
  struct Case {
    uint32_t type, value, repeat, step, start;
  };
  // Without a cap the last round decides: 0x10 stepped by 1 over 300 rounds ends at 0x13B, stored
  // in a byte as 0x3B.
  const Case cases[] = {
      {0x4200, 5, 1, 3, 0},           {0x4200, 5, 65536, 3, 0},        {0x4000, 0x10, 300, 1, 0x40},
      {0xD200, 100, 65536, 0, 1000},  {0xD200, 100, 65536, 0, 50},     {0xD200, 0xFFFFFFF0, 65536, 7, 0xFFFFFFFF},
      {0xD200, 3000, 65536, 0x9E3779B9, 0xFFFFFFFF},                   {0xD100, 0x50, 1000, 0xFFFF0001, 0xFFFF},
      {0xD000, 0x120, 500, 0xFFFFFFFF, 0xFF}, {0xD200, 1, 65536, 0xFFFFFFFF, 0x80000000},
  };
  for (const Case& c : cases) {
    char list[160];
    // The 0 in the extension line is the stride, so all repeats hit 0x00F00900.
    std::snprintf(list, sizeof list, "_V0 z\n$%04X 00F00900 %X\n$%X 0 %X\n", c.type, c.value, c.repeat, c.step);
    load(list, "z\n");
    // The second hex digit of the type, 0, 1 or 2, gives 1, 2 or 4 bytes. The four-byte mask is
    // written out because shifting a 32-bit value by 32 is undefined.
    const uint32_t w = 1u << ((c.type >> 8) & 0xF), mask = w == 4 ? 0xFFFFFFFFu : (1u << 8 * w) - 1;
    guest_store(kArea + 0x900, c.start & mask, int(w));
    pass();
    const uint32_t got = w == 1 ? guest_read8(kArea + 0x900) : w == 2 ? guest_read16(kArea + 0x900) : guest_read32(kArea + 0x900);
    EXPECT_EQ(got, walked(c.start & mask, c.value, c.step, c.repeat, (c.type >> 12) == 0xD, mask))
        << list;
  }
  // Repeat 0xFFFFFFFF: the known end states, in one pass.
  load("_V0 z\n$4200 00F00900 5\n$FFFFFFFF 0 1\n", "z\n");
  pass();
  // The last of 0xFFFFFFFF rounds adds 0xFFFFFFFE steps of 1, and the sum wraps to 3. walked would
  // need over four billion turns for this, so the end states are given as constants.
  EXPECT_EQ(guest_read32(kArea + 0x900), 5u + 0xFFFFFFFEu);
  guest_write32(kArea + 0x900, 0xFFFFFFFF);
  load("_V0 z\n$D200 00F00900 10\n$FFFFFFFF 0 1\n", "z\n");
  pass();
  EXPECT_EQ(guest_read32(kArea + 0x900), 0u);  // the series passes 0 on its way round
  guest_write32(kArea + 0x900, 0xFFFFFFFF);
  load("_V0 z\n$D200 00F00900 10\n$FFFFFFFF 0 2\n", "z\n");
  pass();
  EXPECT_EQ(guest_read32(kArea + 0x900), 0u);
  guest_write32(kArea + 0x900, 0xFFFFFFFF);
  load("_V0 z\n$D200 00F00900 11\n$FFFFFFFF 0 2\n", "z\n");
  pass();
  // From 0x11 in steps of 2 the value wraps to 1 but never meets 0, so 1 is the lowest value the
  // cap can reach.
  EXPECT_EQ(guest_read32(kArea + 0x900), 1u);  // odd values only
}
}  // namespace
