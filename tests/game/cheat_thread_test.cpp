// The cheat thread's passes, run without the thread: when files are read and
// reports printed, the live state and the snapshot, save-set switches, the card log,
// super play on a timer, and the start-up without the cheat engine.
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
#include "core/syscall.h"
#include "game/cheat_list.h"
#include "game/cheat_thread.h"
#include "game/extra_masters.h"
#include "game/game_services.h"
#include "game/logic60.h"
#include "game/save_sets.h"
#include "game/settings_files.h"
#include "game/text_files.h"
#include "system/cell_save_data.h"
#include "tests/game/game_reset.h"
#include "tests/game/game_test_dir.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"

namespace fs = std::filesystem;
namespace {
// Passes are called directly with their number, and that number decides what a pass does besides
// applying cheats, so the tests choose numbers on or off the tenth, twentieth and hundredth passes
// deliberately.
class CheatThread : public ::testing::Test {
 protected:
  void SetUp() override {
    game_test_reset();
    extra_masters_reset();
    guest_fill(0x00F00000, 0, 0x10000);  // the foreign records
    dir_ = std::make_unique<game_test_dir>("tw_cheat_thread_");
    fs::create_directories("cheats");
  }
  void TearDown() override {
    dir_.reset();
    for (const char* v : {"VESK_CARD_LOG", "VESK_SUPERPLAY_AUTO", "VESK_CHEATS"}) ::unsetenv(v);
    // Must follow the unsetenv calls: settings already cached would otherwise reach the next test.
    env_cache_reset();
  }
  static void put(const std::string& p, const std::string& text) { game_test_put(p, text); }
  static std::string get(const std::string& p) { return game_test_get(p); }
  // A club in the 23 slots, taken as the title menu's roster (the set stays the
  // title set).
  static void title_club() {
    // The order matters: with the club in place first, resetToTitleSet takes it as the title's
    // own. A club that turns up afterwards is taken for a new game and switches the set.
    guest_write32(kClubSlotsAddr, 1234);
    resetToTitleSet();
  }
  static std::string pass(uint32_t n) {
    // The watch lives for this one pass, so the returned text can be compared with an empty string
    // to show that the pass printed nothing.
    tw_stderr_watch w;
    cheatPass(n);
    return w.stop();
  }
  static bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }
  std::unique_ptr<game_test_dir> dir_;
};

TEST_F(CheatThread, files_are_read_every_tenth_pass_and_cheats_applied_every_pass) {
  put("cheats/TRUV58310.txt", "_V0 five\n$0000 00F0C4B8 05\n");
  put("cheats/enabled.txt", "five\n");
  EXPECT_TRUE(has(pass(0), "[cheats] 1 cheats, 1 on (0 once); 1 codes, 0 skipped (not data writes)\n"));
  EXPECT_EQ(guest_read8(0x00F0C4B8), 5);
  put("cheats/TRUV58310.txt", "_V0 five\n$0000 00F0C4B8 006\n");  // a size of its own: coarse clocks
  // Zeroing the byte before each pass shows that the store is made again each time, while the
  // value 5 shows that the changed file has not been read yet.
  for (uint32_t n = 1; n < 10; ++n) {
    guest_write8(0x00F0C4B8, 0);
    EXPECT_EQ(pass(n), "") << n;
    EXPECT_EQ(guest_read8(0x00F0C4B8), 5) << n;  // renewed, from the list read at pass 0
  }
  EXPECT_TRUE(has(pass(10), "[cheats] 1 cheats"));
  EXPECT_EQ(guest_read8(0x00F0C4B8), 6);
  // The use report: every hundredth pass, only when a counter moved.
  codeSwitches.used[1] = 3;
  codeSwitches.used[23] = 2;
  std::string out = pass(100);
  EXPECT_TRUE(has(out, "[cheats] code switches used: youth visit 3, trade chance 0,")) << out;
  EXPECT_TRUE(has(out, "training reports started 0, super plays 2\n")) << out;
  EXPECT_FALSE(has(pass(200), "code switches used"));
  // Pass 150 is not a hundredth pass, so this count stays unreported until pass 300.
  codeSwitches.used[31] = 1;
  EXPECT_FALSE(has(pass(150), "code switches used"));
  EXPECT_TRUE(has(pass(300), "per-player x 1,"));
}

TEST_F(CheatThread, a_file_rewritten_within_the_same_second_is_read_again) {
  // The edit lines name player 1234, who must stand in a club slot for the edit to land.
  title_club();
  put("cheats/players.txt", "1234\tb20\t1\n");
  EXPECT_TRUE(has(pass(0), "[cheats] 1 player edits\n"));
  // "b20" is a byte at hexadecimal offset 0x20 of the player's record, and 1234 stands in the
  // first slot, so the record starts at kClubSlotsAddr.
  EXPECT_EQ(guest_read8(kClubSlotsAddr + 0x20), 1);
  // The overlay's writer replaces the file whole: same size, same second.
  ASSERT_TRUE(writeLinesFile("cheats/players.txt", {"1234\tb21\t2"}));
  // The new text is as long as the old one, so the size cannot give the change away.
  EXPECT_TRUE(has(pass(10), "[cheats] 1 player edits\n"));
  EXPECT_EQ(guest_read8(kClubSlotsAddr + 0x21), 2);
  // No write came between passes 10 and 20, so the tenth pass alone does not cause another
  // reading.
  EXPECT_FALSE(has(pass(20), "player edits"));
  // Saving it again without a change reads it again too; a removed file empties the table.
  ASSERT_TRUE(writeLinesFile("cheats/players.txt", {"1234\tb21\t2"}));
  EXPECT_TRUE(has(pass(30), "[cheats] 1 player edits\n"));
  fs::remove("cheats/players.txt");
  EXPECT_TRUE(has(pass(40), "[cheats] 0 player edits\n"));
}

TEST_F(CheatThread, a_file_caught_half_written_is_read_whole_after_its_writer_ends) {
  title_club();
  // The second line ends before its value, so the first reading takes one edit; appending the rest
  // completes it and the next reading finds two.
  put("cheats/lists.txt", "coach\t0\t5\nscout\t0");  // the writer is still at it
  EXPECT_TRUE(has(pass(0), "[cheats] 1 list edits\n"));
  std::ofstream("cheats/lists.txt", std::ios::binary | std::ios::app) << "\t7\n";
  EXPECT_TRUE(has(pass(10), "[cheats] 2 list edits\n"));
}

TEST_F(CheatThread, live_state_holds_the_regions_and_is_written_only_on_change) {
  title_club();
  // A pattern with a known value at each place: byte 5 holds 5 * 7 = 35, which is looked up in the
  // image below.
  for (uint32_t i = 0; i < 6000; ++i) guest_write8(0x00F0C4B8 + i, uint8_t(i * 7));
  pass(0);
  std::string img = get("cheats/live/state.bin");
  // Stops the test here on a wrong size, since the checks below index the image directly.
  ASSERT_EQ(img.size(), kLiveStateSize);
  auto le32 = [&](size_t at) {
    return uint32_t(uint8_t(img[at])) | uint32_t(uint8_t(img[at + 1])) << 8 | uint32_t(uint8_t(img[at + 2])) << 16 |
           uint32_t(uint8_t(img[at + 3])) << 24;
  };
  EXPECT_EQ(img.substr(0, 4), "VESK");
  EXPECT_EQ(le32(4), 5u);
  // Each region is an address and a size, four little-endian bytes each, then its data, so the
  // next one starts 8 + size further on: 8 + 8 + 47360 = 47376, then 47376 + 8 + 6000 = 53384.
  const struct {
    size_t at;
    uint32_t addr, size;
  } regions[] = {{8, 0x00EE2700, 47360},  {47376, 0x00F0C4B8, 6000}, {53384, 0x00F8E030, 288},
                 {53680, 0x00F8CE28, 4284}, {57972, 0x7FFB0000, 848}};
  for (const auto& r : regions) {
    EXPECT_EQ(le32(r.at), r.addr);
    EXPECT_EQ(le32(r.at + 4), r.size);
  }
  // The headers are little-endian but the data is copied as the guest holds it: 1234 is
  // 0x000004D2, so bytes 1 and 2 of the slot are 0x00 and 0x04.
  EXPECT_EQ(uint8_t(img[8 + 8 + (kClubSlotsAddr - 0x00EE2700) + 1]), 0x00);  // 1234 big-endian
  EXPECT_EQ(uint8_t(img[8 + 8 + (kClubSlotsAddr - 0x00EE2700) + 2]), 0x04);
  EXPECT_EQ(uint8_t(img[47384 + 5]), 35);
  EXPECT_EQ(img.substr(53392, 288), std::string(288, '\0'));  // not committed: zeros
  EXPECT_FALSE(fs::exists("cheats/live/state.tmp"));
  // With the file gone, its return is the sign of a write. Pass 20 is due but finds nothing
  // changed, and the missing file does not count as a change.
  fs::remove("cheats/live/state.bin");
  pass(10);
  pass(20);
  EXPECT_FALSE(fs::exists("cheats/live/state.bin"));  // unchanged: not rewritten
  // From here the state differs from what was last written, yet pass 30 must leave it and pass 40
  // write it.
  guest_write8(0x00F0C4B8, 0xAB);
  pass(30);
  EXPECT_FALSE(fs::exists("cheats/live/state.bin"));  // only every twentieth pass
  pass(40);
  ASSERT_TRUE(fs::exists("cheats/live/state.bin"));
  EXPECT_EQ(uint8_t(get("cheats/live/state.bin")[47384]), 0xAB);
}

TEST_F(CheatThread, the_snapshot_carries_the_fit_settings_and_clears_the_rest_each_pass) {
  uint8_t snap[kGameSnapshotSize];
  // Filled with 0xCC so that the zeros checked next can only have come from readGameSnapshot.
  std::memset(snap, 0xCC, sizeof snap);
  readGameSnapshot(snap);
  EXPECT_EQ(std::vector<uint8_t>(snap, snap + kGameSnapshotSize), std::vector<uint8_t>(kGameSnapshotSize, 0));
  put("cheats/teamcolor.txt", "on\t1\nmode\t1\ncolors\t3\t4\t70\nlevel\t6\nupper\t0\n");
  static int calls;
  // The lambda captures nothing, so the counter has to be static, and a static keeps its count if
  // the test runs again in one process.
  calls = 0;
  teamColorFitPass = [](uint8_t* work) {
    EXPECT_EQ(work[500], 0);  // cleared before every fit
    // Marks the work area in the first call alone. The mark must show in the snapshot of pass 0
    // and be gone from that of pass 1.
    if (calls++ == 0) work[500] = 9;
  };
  pass(0);
  readGameSnapshot(snap);
  auto le32 = [&](size_t at) { return uint32_t(snap[at]) | uint32_t(snap[at + 1]) << 8 | uint32_t(snap[at + 2]) << 16; };
  // Offset and value of each setting from the file: on, mode, the three colours, level, and upper
  // at 1024.
  const uint32_t want[][2] = {{0, 1}, {4, 1}, {8, 3}, {12, 4}, {16, 70}, {20, 6}, {1024, 0}};
  for (const auto& w : want) EXPECT_EQ(le32(w[0]), w[1]) << w[0];
  EXPECT_EQ(snap[500], 9);
  pass(1);  // the fit is on: every pass
  readGameSnapshot(snap);
  EXPECT_EQ(snap[500], 0);
  for (size_t i : {951u, 1022u, 1023u}) EXPECT_EQ(snap[i], 0) << i;
  EXPECT_EQ(calls, 2);
  // The file now leaves out on and level: on falls back to 0 and level to 7.
  put("cheats/teamcolor.txt", "upper\t1\n");
  pass(10);
  pass(11);  // fit off, no backups: no snapshot pass
  // Two calls came from passes 0 and 1 and the third from pass 10, which read the new file; pass
  // 11 made none.
  EXPECT_EQ(calls, 3);
  readGameSnapshot(snap);
  EXPECT_EQ(le32(0), 0u);
  EXPECT_EQ(le32(20), 7u);
  EXPECT_EQ(le32(1024), 1u);
  // The hook is global, so it is cleared here to keep later tests from calling this lambda.
  teamColorFitPass = nullptr;
}

TEST_F(CheatThread, a_new_game_and_a_save_switch_sets_and_read_their_files_in_that_pass) {
  // Two files lie in the new game's folder, and the switch treats them differently: the training
  // edits are kept, while the player edits are gone and count 0.
  put("cheats/saves/new/training.txt", "sp\t0\t7\t0\t9\n");  // a new game keeps this one
  put("cheats/saves/new/players.txt", "1\tb0\t1\n");
  put("cheats/players.txt", "1\tb0\t1\n2\tb0\t1\n");
  EXPECT_TRUE(has(pass(0), "[cheats] 2 player edits\n"));
  // Written without title_club after pass 0 saw no club, so pass 10 takes it for a new game.
  guest_write32(kClubSlotsAddr, 1234);  // a club that the title did not have
  std::string out = pass(10);
  EXPECT_TRUE(has(out, "[cheats] settings of: 새 게임 (아직 저장 안 함)\n")) << out;
  EXPECT_TRUE(has(out, "[cheats] 0 player edits\n")) << out;
  EXPECT_TRUE(has(out, "[cheats] 1 training slot edits\n")) << out;
  EXPECT_EQ(get("cheats/live/save.txt"), "new\t새 게임 (아직 저장 안 함)\n");
  // Saving the new game moves its settings along: training.txt turns up under MAIN05, whose label
  // counts from one and therefore reads 6.
  saveSlotHook("TRUV58310-SAVE", "MAIN05.DAT", 1, 0);
  out = pass(20);
  EXPECT_TRUE(has(out, "[cheats] settings of: 세이브 6 (MAIN05.DAT)\n")) << out;
  EXPECT_EQ(get("cheats/live/save.txt"), "MAIN05\t세이브 6 (MAIN05.DAT)\n");
  EXPECT_EQ(get("cheats/saves/MAIN05/training.txt"), "sp\t0\t7\t0\t9\n");
  resetToTitleSet();
  out = pass(30);
  EXPECT_TRUE(has(out, "[cheats] settings of: 타이틀·에디트 (공통 설정)\n")) << out;
  // The title set reads the common players.txt again, whose two lines were untouched by the two
  // switches.
  EXPECT_TRUE(has(out, "[cheats] 2 player edits\n")) << out;
  EXPECT_EQ(get("cheats/live/save.txt"), "\t타이틀·에디트 (공통 설정)\n");
}

TEST_F(CheatThread, card_log_prints_each_change_while_the_match_area_is_committed) {
  ::setenv("VESK_CARD_LOG", "1", 1);
  env_cache_reset();
  // The passes here avoid multiples of ten, so no file reading adds lines to the output that is
  // compared whole.
  EXPECT_EQ(pass(1), "");  // no match: nothing to read
  guest_fill(0x00F90000, 0, 0x10000);
  guest_write32(0x00F984A4, 77);
  // Entries are 36 bytes long, so slot 2 starts 72 bytes after the team's first entry, at
  // 0x00F984F4.
  const uint32_t entry = 0x00F984AC + 36 * 2;
  guest_write32(entry, 555);
  guest_write8(entry + 0x14, 1);
  guest_write8(entry + 0x1A, 1);
  const std::string tick = "[cards] match tick " + std::to_string(matchTickCount);
  // The printed address lies 0x60C below the entry that was written: 0x00F984F4 becomes
  // 0x00F97EE8, and the same distance holds for the other team below.
  EXPECT_EQ(pass(2), tick + " team 1 club 77 slot 2 id 555 goals 1 yellows 0 red 1 (entry 0x00F97EE8)\n");
  EXPECT_EQ(pass(3), "");
  // An entry of the other team with neither club nor player id set: a change in the yellows alone
  // is enough for a line.
  guest_write8(0x00F98130 + 0x19, 2);
  EXPECT_EQ(pass(4), tick + " team 0 club 0 slot 0 id 0 goals 0 yellows 2 red 0 (entry 0x00F97B24)\n");
}

TEST_F(CheatThread, super_play_timer_arms_only_with_switch_23_and_a_club) {
  ::setenv("VESK_SUPERPLAY_AUTO", "5", 1);
  env_cache_reset();
  put("cheats/TRUV58310.txt", "_V0 super\n$F017 0 1\n");
  title_club();
  // A fixed clock, so that the time kept when the play is armed can be compared exactly.
  game_tick_ms = [] { return uint64_t(4242); };
  int armed = 0;
  // Covers passes 50 and 100, where the timer comes round with the setting 5, to show that it does
  // nothing without the switch.
  for (uint32_t n = 0; n <= 100; ++n)
    armed += has(pass(n), "[cheats] super play armed (F6): the user's team's next play\n");
  EXPECT_EQ(armed, 0);  // switch 23 off
  put("cheats/enabled.txt", "super\n");
  // Starts at 110 because the enabled file is read on a tenth pass.
  for (uint32_t n = 110; n <= 210; ++n)
    armed += has(pass(n), "[cheats] super play armed (F6): the user's team's next play\n");
  EXPECT_EQ(armed, 2);  // passes 150 and 200
  EXPECT_EQ(superPlay.armed.load(), 1);
  EXPECT_EQ(superPlay.armedAt.load(), 4242u);
}

uint64_t fake_slot(ppu_context*) { return 0; }
int g_overlay_starts = 0;

TEST_F(CheatThread, without_the_cheat_engine_only_the_thread_and_the_slot_hook_stay_off) {
  ::setenv("VESK_CHEATS", "0", 1);
  env_cache_reset();
  lv2_syscall_fn saved[3] = {lv2_syscall_table[92], lv2_syscall_table[94], lv2_syscall_table[141]};
  // Known handlers are put in first, so that the comparisons after cheatsStart prove the two
  // entries were replaced.
  lv2_syscall_table[92] = lv2_syscall_table[94] = fake_slot;
  savedata_fileop_hook = nullptr;
  savedata_fileop_hook2 = nullptr;
  g_overlay_starts = 0;
  game_overlay.start = [] { g_overlay_starts++; };
  cheatsStart();
  // The slot hook is left null while the second save hook, the overlay and the semaphore handlers
  // are still installed.
  EXPECT_EQ(savedata_fileop_hook, nullptr);
  EXPECT_EQ(savedata_fileop_hook2, &edit3SaveHook);
  EXPECT_EQ(g_overlay_starts, 1);
  EXPECT_EQ(lv2_syscall_table[94], &sem_post_hook);
  EXPECT_EQ(lv2_syscall_table[92], &sem_wait_hook);
  EXPECT_EQ(SaveSet.load(), -2);
  // The table, the hooks and the overlay's start are shared by the whole process, so they are put
  // back for the tests that follow; entry 141 is restored too, though no check here looks at it.
  game_overlay.start = nullptr;
  savedata_fileop_hook2 = nullptr;
  lv2_syscall_table[92] = saved[0];
  lv2_syscall_table[94] = saved[1];
  lv2_syscall_table[141] = saved[2];
}
}  // namespace
