// The game-content library as the guest reaches it: through hle_call, with the
// boot configuration's rows in front, on host directories built per case.
#include "system/cell_game.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/elf_loader.h"
#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_call.h"
#include "core/hle.h"
#include "core/nid.h"
#include "core/ppu_run.h"
#include "game/game_services.h"
#include "system/vfs.h"
#include "tests/support/guest_fixture.h"

namespace fs = std::filesystem;

namespace {
// kA to kD are guest scratch blocks 0x100 bytes apart, for records and texts. Filling 0x400 bytes
// from kA covers all four, and a record at kA longer than 0x100 bytes would run into kB.
constexpr uint32_t kStack = 0x18000, kA = 0x00A00000, kB = 0x00A00100, kC = 0x00A00200, kD = 0x00A00300;
const std::string kTool = std::string(TW_SOURCE_DIR) + "/tests/tools/param_sfo.py";
// Cleared before every case so that settings of the host shell cannot leak in. SetUp gives two of
// them new values under base_ and leaves PS3_VFS_ROOT unset, because it writes vfs_root directly.
const char* kEnv[] = {"PS3_HDD0_ROOT", "PS3_VFS_ROOT", "VESK_PRX_DIR"};

// Gives each case an empty host tree, a guest memory space and freshly reset library state.
// Booting is left to the test, since some cases need work done before it or no boot at all. SetUp
// and TearDown must stay repeatable: the first test also calls them by hand for each title
// category, on top of the framework's own calls.
class CellGame : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kEnv) unsetenv(v);
    tw_test_guest_space();
    // The process id keeps test processes that run side by side apart; remove_all then clears what
    // an earlier SetUp or a killed run left under the same name.
    base_ = fs::temp_directory_path() / ("tw_cellgame_" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "vfs");
    // canonical() needs an existing path, so it follows create_directories. It resolves symbolic
    // links in the temporary path, so later comparisons and joins work on the real location.
    base_ = fs::canonical(base_);
    fs::current_path(base_);
    // The general root and the hdd0 root are separate directories, so a test can tell under which
    // of them a directory was made.
    std::snprintf(vfs_root, sizeof vfs_root, "%s", (base_ / "vfs").c_str());
    setenv("PS3_HDD0_ROOT", (base_ / "hdd0").c_str(), 1);
    setenv("VESK_PRX_DIR", (base_ / "no_images").c_str(), 1);
    // The resets come after the environment and vfs_root are set, so that whatever is read again
    // afterwards sees this case's directories.
    env_cache_reset();
    vfs_reset_for_tests();
    cellgame_reset_for_tests();
    g_guest_call_hook = nullptr;
  }
  void TearDown() override {
    // The hook is a global, so it is dropped here to keep one case's callback from answering guest
    // calls in the next.
    g_guest_call_hook = nullptr;
    ppu_tb.current = nullptr;
    // The process stands inside base_ since SetUp. It has to move out before the tree is removed,
    // or it would be left with a deleted working directory.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(base_);
  }
  // Installs the title's PARAM.SFO where the boot configuration looks, then boots.
  void boot(const std::string& category) {
    fs::path dir = base_ / "hdd0" / "game" / "TRUV58310";
    fs::create_directories(dir);
    std::string spec = (base_ / "sfo.json").string();
    // The stream is a temporary and closes at the end of this statement, so the JSON is complete
    // on disk before the tool reads it. Only the category varies; the title id matches the
    // directory name above.
    std::ofstream(spec) << R"({"entries":[{"key":"TITLE_ID","text":"TRUV58310"},{"key":"CATEGORY","text":")"
                        << category << R"("},{"key":"TITLE","text":"Test Title"},{"key":"APP_VER","text":"01.03"}]})";
    std::string log;
    // A failed ASSERT returns from boot() but not from the test that called it, so the tool's
    // output in log is the first thing to read when later checks fail too.
    ASSERT_EQ(tw_test_run("python3 " + tw_sh_quote(kTool) + " build " + tw_sh_quote((dir / "PARAM.SFO").string()) +
                              " " + tw_sh_quote(spec),
                          &log),
              0)
        << log;
    // The order decides who answers a call: the tables are emptied, the boot configuration puts in
    // its rows, and the library's own rows follow behind them. Registering first would change
    // which row is found in front.
    hle_tables_reset();
    boot_config();
    ppu_hle_register_all();
  }
  static uint64_t call(const char* name, std::initializer_list<uint64_t> args) {
    return tw_test_hle_call(name, args, kStack);
  }
  static std::string text(uint32_t ea) { return guest_read_string(ea, 256); }
  // Error codes come back sign-extended to the 64-bit return register: 0x80010006 is compared as
  // 0xFFFFFFFF80010006. Without this an expected error would never equal the result of call().
  static uint64_t sext(uint32_t v) { return uint64_t(int64_t(int32_t(v))); }
  fs::path base_;
};
}  // namespace

TEST_F(CellGame, hdd_and_disc_titles_get_the_override_answers_and_directories) {
  for (const char* cat : {"HG", "DG"}) {
    SCOPED_TRACE(cat);
    // The framework has already run SetUp once; running it again per category gives the DG round a
    // tree and library state without traces of the HG round.
    SetUp();
    boot(cat);
    bool hdd = std::string(cat) == "HG";
    EXPECT_EQ(std::string(cellGame_get_title_id()), "TRUV58310");
    EXPECT_EQ(cellGame_get_hdd_title_id() != nullptr, hdd);
    // The 0xEE pattern makes an output that was not written show up, since none of the values
    // expected below consists of it.
    guest_fill(kA, 0xEE, 0x400);
    // The boot check as the game sees it: a disc game with a patch.
    EXPECT_EQ(call("cellGameBootCheck", {kA, kA + 4, kA + 8, kB}), 0u);
    EXPECT_EQ(guest_read32(kA), 1u);
    EXPECT_EQ(guest_read32(kA + 4), 1u);
    // This fixed number comes from the override row, not from the host disk. The free-space test
    // drops the override rows to see the library's own figure.
    EXPECT_EQ(guest_read32(kA + 8), 41942784u);
    EXPECT_EQ(guest_read32(kA + 12), 0xFFFFFFFFu);
    EXPECT_EQ(guest_read32(kA + 16), 4u);
    EXPECT_EQ(text(kB), "TRUV58310");
    // A content permit without a patch check keeps the library's own answer.
    EXPECT_EQ(call("cellGameContentPermit", {kC, kD}), 0u);
    // A hard-disk title gets its directories made under both host roots, while a disc title is
    // pointed at the disc and nothing is created for it.
    if (hdd) {
      EXPECT_EQ(text(kC), "/dev_hdd0/game/TRUV58310");
      EXPECT_EQ(text(kD), "/dev_hdd0/game/TRUV58310/USRDIR");
      EXPECT_TRUE(fs::is_directory(base_ / "hdd0" / "game" / "TRUV58310" / "USRDIR"));
      EXPECT_TRUE(fs::is_directory(base_ / "vfs" / "game" / "TRUV58310" / "USRDIR"));
    } else {
      EXPECT_EQ(text(kC), "/dev_bdvd/PS3_GAME");
      EXPECT_EQ(text(kD), "/dev_bdvd/PS3_GAME/USRDIR");
      EXPECT_FALSE(fs::exists(base_ / "vfs" / "game"));
    }
    // After a patch check, one content permit goes to the patch directory.
    EXPECT_EQ(call("cellGamePatchCheck", {kA, 0}), 0u);
    // The boot check left 41942784 in this word, so reading 0 shows that the patch check wrote it.
    EXPECT_EQ(guest_read32(kA + 8), 0u);
    EXPECT_EQ(call("cellGameContentPermit", {kC, kD}), 0u);
    EXPECT_EQ(text(kC), "/dev_hdd0/game/TRUV58310");
    EXPECT_EQ(text(kD), "/dev_hdd0/game/TRUV58310/USRDIR");
    // The patch check is used up by the first permit, so this second one falls back to the
    // library's own answer. Only the DG round can show that, because both answers are the same
    // path for HG.
    EXPECT_EQ(call("cellGameContentPermit", {kC, kD}), 0u);
    EXPECT_EQ(text(kC), hdd ? "/dev_hdd0/game/TRUV58310" : "/dev_bdvd/PS3_GAME");
    // The title's parameters from its PARAM.SFO.
    EXPECT_EQ(call("cellGameGetParamString", {100, kA, 32}), 0u);
    EXPECT_EQ(text(kA), "TRUV58310");
    // The size counts the closing zero: 5 bytes hold "Test" and the terminator, and the rest of
    // "Test Title" is cut off.
    EXPECT_EQ(call("cellGameGetParamString", {0, kA, 5}), 0u);
    EXPECT_EQ(text(kA), "Test");
    EXPECT_EQ(call("cellGameGetParamString", {106, kA, 32}), 0u);
    EXPECT_EQ(text(kA), "01.03");
    TearDown();
  }
}

TEST_F(CellGame, data_check_answers_for_the_directory_and_refuses_names_that_are_not_one) {
  boot("DG");
  tw_test_put_string(kB, "NOSUCHDIR");
  guest_fill(kA, 0xEE, 12);
  // For a directory that does not exist, type 2 answers 2 and type 1 answers 0. The size word
  // tells the cases apart as well: 0 when missing, 0xFFFFFFFF when HAVEDIR exists.
  EXPECT_EQ(call("cellGameDataCheck", {2, kB, kA}), 2u);
  EXPECT_EQ(guest_read32(kA + 4), 0u);  // size 0
  EXPECT_EQ(call("cellGameDataCheck", {1, kB, kA}), 0u);
  fs::create_directories(base_ / "hdd0" / "game" / "HAVEDIR");
  tw_test_put_string(kB, "HAVEDIR");
  EXPECT_EQ(call("cellGameDataCheck", {2, kB, kA}), 0u);
  EXPECT_EQ(guest_read32(kA + 4), 0xFFFFFFFFu);
  // Both calls take a name that later becomes one path component, so an empty name, the dot names
  // and both kinds of separator must be refused by each of them.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    tw_test_put_string(kB, bad);
    EXPECT_EQ(call("cellGameDataCheck", {2, kB, kA}), sext(CELL_GAME_ERROR_PARAM)) << bad;
    tw_test_put_string(kB, bad);
    EXPECT_EQ(call("cellGameSetParamString", {100, kB}), sext(CELL_GAME_ERROR_PARAM)) << bad;
  }
  EXPECT_EQ(std::string(cellGame_get_title_id()), "TRUV58310");
  // A data check's directory becomes the booted id that CreateGameData makes.
  tw_test_put_string(kB, "NEWDATA");
  // The size pointer may be null. The answer is not checked, because this call is here just to
  // leave NEWDATA behind for cellGameCreateGameData.
  call("cellGameDataCheck", {2, kB, 0});
  EXPECT_EQ(call("cellGameCreateGameData", {kA, kC, kD}), 0u);
  EXPECT_EQ(text(kC), "/dev_hdd0/game/NEWDATA");
  EXPECT_TRUE(fs::is_directory(base_ / "hdd0" / "game" / "NEWDATA" / "USRDIR"));
  EXPECT_FALSE(fs::exists(base_ / "x"));
}

TEST_F(CellGame, free_space_matches_df_and_walks_up_past_missing_names) {
  fs::create_directories(base_ / "hdd0" / "game");
  std::string out;
  // df prints a heading and then the figure in KiB; tail keeps the figure, and atoll skips the
  // blanks before it.
  ASSERT_EQ(tw_test_run("df -k --output=avail " + tw_sh_quote(base_.string()) + " | tail -1", &out), 0);
  int64_t df = std::atoll(out.c_str());
  int64_t ours = cellgame_free_kb(base_.c_str());
  // None of the three names exists, so the answer has to come from base_, the nearest parent that
  // does, and must agree with df for that file system.
  int64_t missing = cellgame_free_kb((base_ / "no" / "such" / "dir").c_str());
  // Other work on the machine writes meanwhile: a tolerance of 1 GiB.
  EXPECT_LT(std::llabs(ours - df), 1 << 20) << ours << " vs " << df;
  EXPECT_LT(std::llabs(missing - df), 1 << 20) << missing << " vs " << df;
  EXPECT_GT(ours, 0);
  // The boot check writes the same free space.
  boot("DG");
  // boot() put the override rows in front. Emptying the tables and registering the library alone
  // lets its own boot check answer, with free space measured on the host.
  hle_tables_reset();
  ppu_hle_register_all();
  EXPECT_EQ(call("cellGameBootCheck", {kA, kA + 4, kA + 8, 0}), 0u);
  EXPECT_LT(std::llabs(int64_t(int32_t(guest_read32(kA + 8))) - df), 1 << 20);
  EXPECT_EQ(guest_read32(kA + 12), 0xFFFFFFFFu);
}

namespace {
uint32_t g_stat_args[3];
int32_t g_stat_result;
// Takes the place of the guest's funcStat. It notes the addresses of the result, status and set
// records, then writes the wanted result into the first word of the result record, where the
// library looks after the call. A nonzero g_stat_args[0] is the sign that it ran.
uint64_t stat_callback(uint32_t, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t, uint64_t, uint64_t, uint64_t,
                       uint64_t) {
  g_stat_args[0] = uint32_t(a0);
  g_stat_args[1] = uint32_t(a1);
  g_stat_args[2] = uint32_t(a2);
  guest_write32(uint32_t(a0), uint32_t(g_stat_result));
  return 0;
}
}  // namespace

TEST_F(CellGame, check_create_fills_the_status_record_and_answers_the_callback) {
  boot("HG");
  g_guest_call_hook = stat_callback;
  tw_test_put_string(kB, "SAVEDIR01");
  // The address 0x1000 only has to be nonzero, as the hook answers in its place. The rows show
  // that the data checks refuse a nonzero version while cellHddGameCheck accepts 5, and that a
  // negative callback result becomes a different error in each family.
  struct {
    const char* fn;
    uint64_t version, dir, stat;
    int32_t cb;
    uint32_t want;
    bool called;
  } cases[] = {
      {"cellGameDataCheckCreate2", 0, kB, 0x1000, 0, 0, true},
      {"cellGameDataCheckCreate", 0, kB, 0x1000, -1, CELL_GAME_ERROR_PARAM, true},
      {"cellGameDataCheckCreate2", 1, kB, 0x1000, 0, CELL_GAME_ERROR_PARAM, false},
      {"cellGameDataCheckCreate2", 0, 0, 0x1000, 0, CELL_GAME_ERROR_PARAM, false},
      {"cellGameDataCheckCreate2", 0, kB, 0, 0, CELL_GAME_ERROR_PARAM, false},
      {"cellHddGameCheck", 5, kB, 0x1000, 0, 0, true},
      {"cellHddGameCheck", 5, kB, 0x1000, -3, CELL_HDDGAME_ERROR_CBRESULT, true},
      {"cellHddGameCheck", 5, 0, 0x1000, 0, CELL_HDDGAME_ERROR_PARAM, false},
  };
  uint32_t base = 0, set = 0;
  for (auto& c : cases) {
    g_stat_args[0] = 0;
    g_stat_result = c.cb;
    EXPECT_EQ(call(c.fn, {c.version, c.dir, 0, c.stat}), sext(c.want)) << c.fn;
    EXPECT_EQ(g_stat_args[0] != 0, c.called) << c.fn;
    if (c.called) {
      EXPECT_EQ(g_stat_args[1], g_stat_args[0] + 0x20);
      // After the loop these hold the last case that reached the callback, cellHddGameCheck with
      // result -3. The record checks below read what that call left in guest memory.
      base = g_stat_args[0];
      set = g_stat_args[2];
    }
  }
  ASSERT_NE(base, 0u);
  // 0x131C is 0x20, where the status record starts, plus its 4860 bytes; the last text in it
  // starts at 4844.
  EXPECT_GE(set, base + 0x131C);  // the set record lies after the status record
  uint32_t get = base + 0x20;
  EXPECT_EQ(text(get + 8), "/dev_hdd0/game/SAVEDIR01");
  EXPECT_EQ(text(get + 1063), "/dev_hdd0/game/SAVEDIR01/USRDIR");
  EXPECT_EQ(text(get + 2144), "Test Title");
  EXPECT_EQ(guest_read32(get + 2972), 0xFFFFFFFFu);
  EXPECT_EQ(text(get + 4832), "SAVEDIR01");
  EXPECT_EQ(text(get + 4844), "01.03");
  // Everything else is zero, the set record included.
  for (uint32_t off = 0x131C; off < 0x2000; off += 4) ASSERT_EQ(guest_read32(base + off), 0u) << off;
}

// Every address the allocator is asked about is taken.
uint64_t nothing_free(uint64_t, uint64_t) { return 0x100000000ull; }

TEST_F(CellGame, check_create_without_guest_memory_for_its_records_answers_no_memory) {
  boot("HG");
  g_guest_call_hook = stat_callback;
  tw_test_put_string(kB, "SAVEDIR01");
  // The hook is global and is put back below. The checks in between are EXPECTs, which do not
  // leave the test early, so the restoring line is reached.
  uint64_t (*was)(uint64_t, uint64_t) = guest_addr_alloc_hook;
  guest_addr_alloc_hook_set(nothing_free);
  for (const char* fn : {"cellGameDataCheckCreate2", "cellGameDataCheckCreate", "cellHddGameCheck"}) {
    g_stat_args[0] = 0;
    g_stat_result = 0;
    EXPECT_EQ(call(fn, {0, kB, 0, 0x1000}), sext(CELL_ENOMEM)) << fn;
    EXPECT_EQ(g_stat_args[0], 0u) << fn << ": funcStat is not called";
  }
  // Room again: the next call allocates and runs the callback.
  guest_addr_alloc_hook_set(was);
  EXPECT_EQ(call("cellGameDataCheckCreate2", {0, kB, 0, 0x1000}), 0u);
  EXPECT_NE(g_stat_args[0], 0u);
}

TEST_F(CellGame, parameters_exit_parameters_and_the_small_functions) {
  boot("DG");
  EXPECT_EQ(call("cellGameGetParamString", {102, kA, 8}), 0u);
  EXPECT_EQ(text(kA), "");
  guest_fill(kA, 0xEE, 8);
  // With room for one byte only the terminator is written, and the 0xEE behind it must survive.
  EXPECT_EQ(call("cellGameGetParamString", {100, kA, 1}), 0u);
  EXPECT_EQ(guest_read8(kA), 0u);
  EXPECT_EQ(guest_read8(kA + 1), 0xEEu);
  EXPECT_EQ(call("cellGameGetParamString", {100, 0, 8}), sext(CELL_GAME_ERROR_PARAM));
  tw_test_put_string(kB, "NEWID0001");
  // Setting parameter 100 changes the running title id at once; the web content path further down
  // is built from the new one.
  EXPECT_EQ(call("cellGameSetParamString", {100, kB}), 0u);
  EXPECT_EQ(std::string(cellGame_get_title_id()), "NEWID0001");
  EXPECT_EQ(call("cellGameGetParamInt", {102, kA}), 0u);
  EXPECT_EQ(guest_read32(kA), 0u);
  // Nothing has been stored yet, so the read is refused. After cellGameSetExitParam the same call
  // succeeds.
  EXPECT_EQ(call("cellGameGetExitParam", {kA}), sext(0x80010006));
  guest_fill(kC, 0, 52);
  guest_write32(kC, 7);
  tw_test_put_string(kC + 4, "NEXT00001");
  EXPECT_EQ(call("cellGameSetExitParam", {kC}), 0u);
  // Cleared so that the 7 and the text can only come from the stored parameters.
  guest_fill(kA, 0, 52);
  EXPECT_EQ(call("cellGameGetExitParam", {kA}), 0u);
  EXPECT_EQ(guest_read32(kA), 7u);
  EXPECT_EQ(text(kA + 4), "NEXT00001");
  EXPECT_EQ(call("cellGameSetExitParam", {0}), sext(0x80010002));
  EXPECT_EQ(call("cellGameContentErrorDialog", {101, 10, 0}), 0u);  // the title keeps running
  EXPECT_EQ(call("cellGameGetLocalWebContentPath", {kA}), 0u);
  EXPECT_EQ(text(kA), "/dev_hdd0/game/NEWID0001/USRDIR/web");
  EXPECT_EQ(call("cellGameDeleteGameData", {kB}), 0u);
}

TEST_F(CellGame, a_bad_or_missing_param_sfo_keeps_the_defaults) {
  cellGame_init_from_paramsfo((base_ / "missing.sfo").c_str());
  EXPECT_EQ(std::string(cellGame_get_title_id()), "BLES00000");
  // A title id that would name other directories is not taken.
  std::string spec = (base_ / "s.json").string(), sfo = (base_ / "bad.sfo").string(), log;
  std::ofstream(spec) << R"({"entries":[{"key":"TITLE_ID","text":"../../x"},{"key":"CATEGORY","text":"HG"}]})";
  ASSERT_EQ(tw_test_run("python3 " + tw_sh_quote(kTool) + " build " + tw_sh_quote(sfo) + " " + tw_sh_quote(spec),
                        &log),
            0);
  cellGame_init_from_paramsfo(sfo.c_str());
  EXPECT_EQ(std::string(cellGame_get_title_id()), "BLES00000");
  // A refused title id does not discard the rest of the file: category HG still takes effect, so
  // this is the default id rather than null.
  EXPECT_STREQ(cellGame_get_hdd_title_id(), "BLES00000");
  // The resolver's fix-up sees the same id.
  ASSERT_NE(vfs_hdd_title_id_hook, nullptr);
  EXPECT_STREQ(vfs_hdd_title_id_hook(), "BLES00000");
}
