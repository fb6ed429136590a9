// Save sets: the slot hook, the labels and directories, and the follow step as
// the game starts, saves and loads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/guest_mem.h"
#include "game/cheat_list.h"
#include "game/extra_masters.h"
#include "game/save_sets.h"
#include "tests/game/game_test_dir.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"

namespace fs = std::filesystem;
namespace {
class SaveSets : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    save_sets_reset();
    cheat_list_reset();
    extra_masters_reset();
    roster(0);
    dir_ = std::make_unique<game_test_dir>("tw_sets_");
    fs::create_directories("cheats");
  }
  void TearDown() override { dir_.reset(); }
  // The 23 club slots: ids base, base + 1, ... (0: no club).
  static void roster(uint32_t base) {
    for (uint32_t i = 0; i < kClubSlots; ++i) guest_write32(kClubSlotsAddr + i * kPlayerRecordSize, base ? base + i : 0);
  }
  static void put(const std::string& p, const std::string& text) { game_test_put(p, text); }
  static std::string get(const std::string& p) { return game_test_get(p); }
  std::string follow() {
    tw_stderr_watch w;
    saveSetFollow();
    return w.stop();
  }
  std::unique_ptr<game_test_dir> dir_;
};

TEST_F(SaveSets, the_slot_hook_takes_only_the_titles_slot_files) {
  struct Case {
    const char* dir;
    const char* file;
    uint32_t op;
    int32_t result;
    int32_t loaded, saved;
  };
  const Case cases[] = {
      {"TRUV58310-SAVE", "MAIN03.DAT", 0, 100, 3, -2}, {"TRUV58310X", "MAIN7.DAT", 1, 0, -2, 7},
      {"TRUV58310", "MAIN12.DAT", 3, 0, -2, 12},       {"TRUV58310", "MAIN12.DAT", 2, 0, -2, -2},
      {"TRUV58310", "MAIN12.DAT", 1, -1, -2, -2},      {"BLUS00000", "MAIN12.DAT", 1, 0, -2, -2},
      {"TRUV58310", "MAIN100.DAT", 1, 0, -2, -2},      {"TRUV58310", "MAIN05.DAT.BAK", 1, 0, -2, -2},
      {"TRUV5831", "MAIN05.DAT", 1, 0, -2, -2},
  };
  for (const Case& c : cases) {
    loadedSlot = savedSlot = -2;
    saveSlotHook(c.dir, c.file, c.op, c.result);
    EXPECT_EQ(loadedSlot.load(), c.loaded) << c.dir << " " << c.file;
    EXPECT_EQ(savedSlot.load(), c.saved) << c.dir << " " << c.file;
  }
  saveSlotHook(nullptr, "MAIN01.DAT", 0, 0);
  saveSlotHook("TRUV58310", nullptr, 0, 0);
}

TEST_F(SaveSets, labels_and_directories_of_each_set) {
  struct Case {
    int32_t set;
    const char *dir, *label;
  };
  const Case cases[] = {{-2, "cheats/", "타이틀·에디트 (공통 설정)"},
                        {-1, "cheats/saves/new/", "새 게임 (아직 저장 안 함)"},
                        {0, "cheats/saves/MAIN00/", "세이브 1 (MAIN00.DAT)"},
                        {3, "cheats/saves/MAIN03/", "세이브 4 (MAIN03.DAT)"}};
  for (const Case& c : cases) {
    SaveSet = c.set;
    saveSetGeneration = c.set + 10;
    char dir[64], label[64];
    EXPECT_EQ(saveSetLabel(dir, sizeof dir, label, sizeof label), c.set + 10);
    EXPECT_STREQ(dir, c.dir);
    EXPECT_STREQ(label, c.label);
    EXPECT_EQ(saveSetDir("values.txt"), std::string(c.dir) + "values.txt");
  }
}

// Switch k stores set k % 100, then counts generation k, as a switch does; the
// switches wait for the reader between them. A label read under generation g must
// name a set of switch g or later: the overlay keeps the label until the next
// generation it sees.
TEST_F(SaveSets, the_label_is_never_older_than_its_generation) {
  constexpr int32_t kSwitches = 20000;
  std::atomic<int32_t> reads{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int32_t k = 1; k <= kSwitches; ++k) {
      const int32_t seen = reads.load();
      SaveSet.exchange(k % 100);
      saveSetGeneration.fetch_add(1);
      while (reads.load() == seen) std::this_thread::yield();
    }
    done = true;
  });
  int32_t stale = 0;
  while (!done.load()) {
    char dir[64];
    const int32_t g = saveSetLabel(dir, sizeof dir, nullptr, 0);
    int n = -1;
    if (std::sscanf(dir, "cheats/saves/MAIN%02d/", &n) == 1 && g > 0) {
      const int32_t behind = (g - n) % 100;  // switches between the set read and g
      stale += behind > 0 && behind < 50;
    }
    reads.fetch_add(1);
  }
  writer.join();
  EXPECT_EQ(stale, 0);
}

TEST_F(SaveSets, club_present_needs_a_player_id) {
  EXPECT_FALSE(clubPresent());
  guest_write32(kClubSlotsAddr + 5 * kPlayerRecordSize, 18082);
  EXPECT_FALSE(clubPresent());
  guest_write32(kClubSlotsAddr + 5 * kPlayerRecordSize, 32765);
  EXPECT_TRUE(clubPresent());
  roster(100);
  EXPECT_TRUE(clubPresent());
}

TEST_F(SaveSets, a_new_game_then_saves_and_loads) {
  put("cheats/enabled.txt", "title cheat\n");
  put("cheats/saves/new/enabled.txt", "old new-game cheat\n");
  put("cheats/saves/new/training.txt", "kept\n");
  // The title menu with its demo roster, then a new club.
  roster(100);
  resetToTitleSet();
  EXPECT_EQ(follow(), "");
  EXPECT_EQ(SaveSet.load(), -2);
  roster(200);
  EXPECT_EQ(follow(), "[cheats] settings of: 새 게임 (아직 저장 안 함)\n");
  EXPECT_EQ(SaveSet.load(), -1);
  EXPECT_EQ(saveSetGeneration.load(), 1);
  EXPECT_TRUE(cheatSetSwitched.load());
  EXPECT_FALSE(fs::exists("cheats/saves/new/enabled.txt"));
  EXPECT_EQ(get("cheats/saves/new/training.txt"), "kept\n");
  // Saved into slot 5: the new-game files go along, targets without a source go.
  put("cheats/saves/new/players.txt", "1\ta3\t99\t1\n");
  put("cheats/saves/MAIN05/values.txt", "stale\n");
  saveSlotHook("TRUV58310-S", "MAIN05.DAT", 1, 10);
  EXPECT_EQ(follow(), "[cheats] settings of: 세이브 6 (MAIN05.DAT)\n");
  EXPECT_EQ(get("cheats/saves/MAIN05/players.txt"), "1\ta3\t99\t1\n");
  EXPECT_EQ(get("cheats/saves/MAIN05/training.txt"), "kept\n");
  EXPECT_FALSE(fs::exists("cheats/saves/MAIN05/values.txt"));
  // The first slot set: seeded from the title set (missing files only), once.
  EXPECT_EQ(get("cheats/saves/MAIN05/enabled.txt"), "title cheat\n");
  EXPECT_EQ(get("cheats/saves/from_cheats.txt"), "MAIN05\n");
  // Slot 5 into slot 5 again copies nothing.
  put("cheats/saves/MAIN05/lists.txt", "coach\t0\t1\t1\n");
  saveSlotHook("TRUV58310-S", "MAIN05.DAT", 1, 10);
  EXPECT_EQ(follow(), "");
  EXPECT_EQ(get("cheats/saves/MAIN05/lists.txt"), "coach\t0\t1\t1\n");
  // Loading slot 3 during the game moves to its set, unseeded now.
  saveSlotHook("TRUV58310-S", "MAIN03.DAT", 0, 10);
  EXPECT_EQ(follow(), "[cheats] settings of: 세이브 4 (MAIN03.DAT)\n");
  EXPECT_TRUE(fs::is_directory("cheats/saves/MAIN03"));
  EXPECT_FALSE(fs::exists("cheats/saves/MAIN03/enabled.txt"));
}

TEST_F(SaveSets, loading_from_the_title_takes_the_slot_once_the_club_changes) {
  roster(100);
  uint8_t rec[kMasterSize];
  resetToTitleSet();
  follow();
  saveSlotHook("TRUV58310-S", "MAIN03.DAT", 0, 10);
  EXPECT_EQ(follow(), "");  // the title roster is still there
  roster(300);
  EXPECT_EQ(follow(), "[cheats] settings of: 세이브 4 (MAIN03.DAT)\n");
  EXPECT_EQ(awaitingGameStart.load(), 0);
  // A save while the title set is current is dropped.
  resetToTitleSet();
  EXPECT_EQ(follow(), "[cheats] settings of: 타이틀·에디트 (공통 설정)\n");
  saveSlotHook("TRUV58310-S", "MAIN08.DAT", 1, 10);
  EXPECT_EQ(follow(), "");
  EXPECT_EQ(SaveSet.load(), -2);
  EXPECT_FALSE(fs::exists("cheats/saves/MAIN08"));
  EXPECT_TRUE(readExtraMaster(0x7FFB, rec));
  EXPECT_EQ(rec[0], 0);
}
}  // namespace
