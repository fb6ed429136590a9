// Trophies: contexts, registration with its two status callbacks, unlocks saved in
// the file of the communication id (format, reload in a new process, bad files,
// a save stopped midway), and the storage directory's confinement.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/fs.h"
#include "tests/net/np_test_util.h"

namespace fs = std::filesystem;

namespace {

// Runs the sceNpTrophy firmware calls against a temporary storage root and compares guest memory,
// printed lines and the saved JSON file. The usual path is init, a context for a communication id,
// a handle, registration, then unlocks; registration reads the id's file if there is one, and each
// successful unlock rewrites it. Contexts, handles and unlocks live in the library's own state, so
// helpers pass plain numbers and reuse fixed guest addresses. Child processes check what a real
// restart loads and what a killed save leaves behind. The guest callback is not run but recorded
// in g_np_calls.
constexpr uint32_t kComm = 0x30003000, kCtxOut = 0x30003100, kHandleOut = 0x30003104, kCb = 0x4400;

// Binary mode keeps the bytes as they are, since callers compare whole files. A file that cannot
// be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The helpers that open a context and unlock are static and public, so that NpTrophyChild can use
// them without this fixture's set-up.
struct NpTrophy : NpFixture {
  fs::path root;
  void SetUp() override {
    NpFixture::SetUp();
    // The process id and the test name keep the roots of tests apart when several processes run at
    // once.
    root = fs::temp_directory_path() / ("tw_trophy_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    // The base set-up has unset this variable, so it is set afterwards, and the environment cache
    // and file system state are reset before a firmware call can use old values.
    setenv("PS3_GAMEDATA_ROOT", root.c_str(), 1);
    env_cache_reset();
    vfs_reset_for_tests();
  }
  void TearDown() override {
    NpFixture::TearDown();
    // The probe is global. Left in place it would fire during the saves of later tests in this
    // process.
    host_fs_replace_probe = nullptr;
    fs::remove_all(root);
  }
  fs::path file(const char* id = "NPWR00001") const { return root / "trophies" / (std::string(id) + ".json"); }
  static void put_comm(const char* id) {
    // The zeros after the id end it; the previous id might otherwise show through behind a shorter
    // one.
    guest_fill(kComm, 0, 16);
    guest_write_bytes(kComm, id, std::strlen(id));
  }
  // Init, a context for id, a handle and the registration; answers the context.
  static uint32_t open_context(const char* id = "NPWR00001") {
    // Expects a library that is not yet initialised, because a second init answers 0x80551602. One
    // test can therefore call this helper once, unless it terminates the library in between.
    EXPECT_EQ(call("sceNpTrophyInit"), 0u);
    put_comm(id);
    EXPECT_EQ(call("sceNpTrophyCreateContext", {kCtxOut, kComm, 0, 0}), 0u);
    EXPECT_EQ(call("sceNpTrophyCreateHandle", {kHandleOut}), 0u);
    uint32_t ctx = guest_read32(kCtxOut), h = guest_read32(kHandleOut);
    EXPECT_EQ(call("sceNpTrophyRegisterContext", {ctx, h, kCb, 0x99, 0}), 0u);
    return ctx;
  }
  // Handle 1 is the first one open_context creates. The call also writes a word to kNpOut, so
  // values kept there do not survive an unlock.
  static uint64_t unlock(uint32_t ctx, uint32_t id) { return call("sceNpTrophyUnlockTrophy", {ctx, 1, id, kNpOut}); }
  // Asks for the second record alone, whose first 8 bytes are the unlock time: 0 for a locked
  // trophy. Overwrites kNpOut2.
  static uint64_t time_of(uint32_t ctx, uint32_t id) {
    EXPECT_EQ(call("sceNpTrophyGetTrophyInfo", {ctx, 1, id, 0, kNpOut2}), 0u);
    return guest_read64(kNpOut2);
  }
};

TEST_F(NpTrophy, checks_before_init_and_on_contexts_and_handles) {
  EXPECT_EQ(call("sceNpTrophyCreateContext", {kCtxOut, kComm}), np_err(0x80551601));
  EXPECT_EQ(call("sceNpTrophyTerm"), np_err(0x80551601));
  EXPECT_EQ(call("sceNpTrophyInit"), 0u);
  EXPECT_EQ(call("sceNpTrophyInit"), np_err(0x80551602));
  put_comm("NPWR00001");
  EXPECT_EQ(call("sceNpTrophyCreateContext", {0, kComm}), np_err(0x80551603));
  EXPECT_EQ(call("sceNpTrophyCreateContext", {kCtxOut, 0}), np_err(0x80551603));
  std::string out;
  // Four contexts can exist at once, numbered from 1 in order of creation; the fifth is refused,
  // and handles have the same limit.
  for (uint32_t i = 1; i <= 4; i++) {
    ASSERT_EQ(call_out("sceNpTrophyCreateContext", {kCtxOut, kComm}, &out), 0u);
    EXPECT_EQ(guest_read32(kCtxOut), i);
    EXPECT_EQ(out, "[sceNpTrophy] CreateContext(commId=\"NPWR00001\") -> ctx=" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(call("sceNpTrophyCreateContext", {kCtxOut, kComm}), np_err(0x80551604));
  for (uint32_t i = 1; i <= 4; i++) ASSERT_EQ(call("sceNpTrophyCreateHandle", {kHandleOut}), 0u);
  EXPECT_EQ(call("sceNpTrophyCreateHandle", {kHandleOut}), np_err(0x80551604));
  EXPECT_EQ(call("sceNpTrophyCreateHandle", {0}), np_err(0x80551603));
  EXPECT_EQ(call_out("sceNpTrophyDestroyHandle", {4}, &out), 0u);
  EXPECT_EQ(out, "[sceNpTrophy] DestroyHandle(handle=4)\n");
  // A destroyed handle and a number past the table get the same error.
  EXPECT_EQ(call("sceNpTrophyDestroyHandle", {4}), np_err(0x80551606));
  EXPECT_EQ(call("sceNpTrophyDestroyHandle", {5}), np_err(0x80551606));

  EXPECT_EQ(call("sceNpTrophyRegisterContext", {5, 1, kCb, 0}), np_err(0x80551605));
  EXPECT_EQ(call("sceNpTrophyRegisterContext", {1, 4, kCb, 0}), np_err(0x80551606));
  EXPECT_EQ(call("sceNpTrophyRegisterContext", {1, 1, 0, 0}), np_err(0x80551603));
  // With no hook the status callback cannot be called, so registration fails. Context 1 stays
  // unregistered, which the loop below depends on.
  g_guest_call_hook = nullptr;
  EXPECT_EQ(call("sceNpTrophyRegisterContext", {1, 1, kCb, 0}), np_err(0x805516FF));
  // Unregistered contexts answer 0x80551607 in every information call.
  for (const char* name : {"sceNpTrophyGetGameInfo", "sceNpTrophyGetTrophyInfo", "sceNpTrophyUnlockTrophy",
                           "sceNpTrophyGetTrophyUnlockState", "sceNpTrophyGetGameProgress"}) {
    EXPECT_EQ(call(name, {1, 1, kNpOut, kNpOut2}), np_err(0x80551607)) << name;
    // The context number is checked before its registration: 0 is no context, while 1 exists but
    // is not registered.
    EXPECT_EQ(call(name, {0, 1, kNpOut, kNpOut2}), np_err(0x80551605)) << name;
  }
  // Works on a context that is not registered, unlike the information calls above. 1048576 bytes
  // are 1024 * 1024, printed as 1MB.
  EXPECT_EQ(call_out("sceNpTrophyGetRequiredDiskSpace", {1, 1, kNpOut}, &out), 0u);
  EXPECT_EQ(guest_read64(kNpOut), 1048576u);
  EXPECT_EQ(out, "[sceNpTrophy] GetRequiredDiskSpace(ctx=1) -> 1MB\n");
  EXPECT_EQ(call("sceNpTrophyGetRequiredDiskSpace", {1, 1, 0}), np_err(0x80551603));
  EXPECT_EQ(call_out("sceNpTrophyDestroyContext", {2}, &out), 0u);
  EXPECT_EQ(out, "[sceNpTrophy] DestroyContext(ctx=2)\n");
  EXPECT_EQ(call("sceNpTrophyDestroyContext", {2}), np_err(0x80551605));
  EXPECT_FALSE(fs::exists(root / "trophies"));  // nothing registered, nothing saved
}

TEST_F(NpTrophy, communication_ids_name_one_file_beneath_the_storage_directory) {
  call("sceNpTrophyInit");
  // Separators of both kinds, dots, a space and an empty id are refused at creation, before a file
  // name can be built from them.
  for (const char* bad : {"../x", "a/b", "..", "", "x y", "..\\x"}) {
    put_comm(bad);
    EXPECT_EQ(call("sceNpTrophyCreateContext", {kCtxOut, kComm}), np_err(0x80551603)) << bad;
  }
  // Fourteen bytes without a zero: read no further.
  guest_write_bytes(kComm, "ABCDEFGHIJKLMN/../../x", 22);
  std::string out;
  ASSERT_EQ(call_out("sceNpTrophyCreateContext", {kCtxOut, kComm}, &out), 0u);
  EXPECT_EQ(out, "[sceNpTrophy] CreateContext(commId=\"ABCDEFGHIJKLMN\") -> ctx=1\n");
  // The record at the top of the guest space.
  EXPECT_EQ(call("sceNpTrophyCreateContext", {kCtxOut, 0xFFFFFFF8}), np_err(0x80551603));
}

TEST_F(NpTrophy, registration_calls_the_status_callback_now_and_queues_it) {
  std::string out;
  testing::internal::CaptureStdout();
  uint32_t ctx = open_context();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[sceNpTrophy] RegisterContext(ctx=1, handle=1, statusCb=0x00004400, arg=0x00000099) -> "
                     "loaded saved data\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Loaded trophy data"), std::string::npos);  // no file yet: silent
  ASSERT_EQ(g_np_calls.size(), 1u);
  // Each record is the function followed by its eight arguments. This status 3 arrives during the
  // registration call itself.
  EXPECT_EQ(g_np_calls[0], (std::vector<uint64_t>{kCb, ctx, 3, 0, 0, 0x99, 0, 0, 0}));
  // The second callback, with status 8, waits in the queue until the guest checks for callbacks.
  pump();
  ASSERT_EQ(g_np_calls.size(), 2u);
  EXPECT_EQ(g_np_calls[1], (std::vector<uint64_t>{kCb, ctx, 8, 0, 0, 0x99, 0, 0, 0}));
  EXPECT_EQ(call("sceNpTrophyRegisterContext", {ctx, 1, kCb, 0x99}), np_err(0x8055160C));
}

TEST_F(NpTrophy, unlocks_are_saved_in_the_files_format_and_counted) {
  uint32_t ctx = open_context();
  std::string out;
  // Cleared first, so that the 0xFFFFFFFF below must come from the call.
  guest_write32(kNpOut, 0);
  EXPECT_EQ(call_out("sceNpTrophyUnlockTrophy", {ctx, 1, 5, kNpOut}, &out), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0xFFFFFFFFu);
  const std::string stars(60, '*');
  EXPECT_EQ(out, stars + "\n*  TROPHY UNLOCKED!  Trophy #5                            \n"
                         "*  Context: 1  CommId: NPWR00001                                 \n" + stars + "\n");
  uint64_t t5 = time_of(ctx, 5);
  // The lower bound rules out zero and a count from the start of the program.
  EXPECT_GT(t5, 1600000000u);
  std::string one = "{\n  \"trophies\": [\n    { \"id\": 5, \"timestamp\": " + std::to_string(t5) + " }\n  ]\n}\n";
  EXPECT_EQ(slurp(file()), one);

  // A second unlock of 5 refuses and leaves the file alone.
  static int replaces;
  replaces = 0;
  // The lambda captures nothing, so its counter has to be static. Point 2 is passed once per
  // replaced file, which makes the counter the number of saves.
  host_fs_replace_probe = [](int p) { replaces += p == 2; };
  EXPECT_EQ(unlock(ctx, 5), np_err(0x8055160A));
  EXPECT_EQ(replaces, 0);
  EXPECT_EQ(unlock(ctx, 128), np_err(0x80551603));
  EXPECT_EQ(unlock(ctx, uint32_t(-1)), np_err(0x80551603));
  // Only two bytes remain at this address for a four-byte output. The refusal comes before any
  // change: trophy 7 is missing from the state words below.
  EXPECT_EQ(call("sceNpTrophyUnlockTrophy", {ctx, 1, 7, kNpTop + 2}), np_err(0x80551603));
  EXPECT_EQ(replaces, 0);
  for (uint32_t id : {0u, 31u, 32u}) ASSERT_EQ(unlock(ctx, id), 0u);
  EXPECT_EQ(replaces, 3);

  guest_fill(kNpOut, 0xEE, 16);
  EXPECT_EQ(call("sceNpTrophyGetTrophyUnlockState", {ctx, 1, kNpOut, kNpOut2}), 0u);
  // Trophy id sits at bit id % 32 of word id / 32: 0x1 + 0x20 + 0x80000000. Trophy 32 is therefore
  // bit 0 of the next word.
  EXPECT_EQ(guest_read32(kNpOut), 0x80000021u);  // 0, 5 and 31
  EXPECT_EQ(guest_read32(kNpOut + 4), 0x00000001u);
  EXPECT_EQ(guest_read32(kNpOut + 8) | guest_read32(kNpOut + 12), 0u);
  EXPECT_EQ(guest_read32(kNpOut2), 128u);
  EXPECT_EQ(call("sceNpTrophyGetTrophyUnlockState", {ctx, 1, 0, kNpOut2}), np_err(0x80551603));
  EXPECT_EQ(call("sceNpTrophyGetTrophyUnlockState", {ctx, 1, kNpOut, 0}), np_err(0x80551603));
  EXPECT_EQ(call_out("sceNpTrophyGetGameProgress", {ctx, 1, kNpOut}, &out), 0u);
  // 4 * 100 / 128 is 3.125, and the fraction is dropped.
  EXPECT_EQ(guest_read32(kNpOut), 3u);  // 4 of 128
  EXPECT_EQ(out, "[sceNpTrophy] GetGameProgress(ctx=1) -> 3%\n");
  EXPECT_EQ(call("sceNpTrophyGetGameProgress", {ctx, 1, 0}), np_err(0x80551603));

  // The file: python's json reads it, and it is the format byte for byte.
  std::string expect = "{\n  \"trophies\": [";
  const char* sep = "";
  // The file lists ids in ascending order, although 5 was unlocked first. The comma goes before
  // each entry but the first, so none trails at the end.
  for (uint32_t id : {0u, 5u, 31u, 32u}) {
    expect += std::string(sep) + "\n    { \"id\": " + std::to_string(id) + ", \"timestamp\": " +
              std::to_string(time_of(ctx, id)) + " }";
    sep = ",";
  }
  expect += "\n  ]\n}\n";
  EXPECT_EQ(slurp(file()), expect);
  std::string py;
  ASSERT_EQ(tw_test_run("python3 -c " +
                            tw_sh_quote("import json,sys; d=json.load(open(sys.argv[1])); "
                                        "print([t['id'] for t in d['trophies']], d['trophies'][1]['timestamp'])") +
                            " " + tw_sh_quote(file().string()),
                        &py),
            0)
      << py;
  // Entry 1 of the list is trophy 5, whose time has to be the same after three more saves.
  EXPECT_EQ(py, "[0, 5, 31, 32] " + std::to_string(t5) + "\n");
}

TEST_F(NpTrophy, information_records_are_fixed_placeholders) {
  uint32_t ctx = open_context();
  unlock(ctx, 9);
  const uint32_t details = 0x30100000, data = 0x30101000;
  guest_fill(details, 0xEE, 1200);
  guest_fill(data, 0xEE, 24);
  std::string out;
  EXPECT_EQ(call_out("sceNpTrophyGetGameInfo", {ctx, 1, details, data}, &out), 0u);
  EXPECT_EQ(out, "[sceNpTrophy] GetGameInfo(ctx=1)\n");
  // The first number is the sum of the other four: 1 + 2 + 8 + 21 = 32.
  const uint32_t counts[5] = {32, 1, 2, 8, 21};
  for (int i = 0; i < 5; i++) EXPECT_EQ(guest_read32(details + 4 * i), counts[i]);
  EXPECT_EQ(np_guest_text(details + 20, 128), "PS3 Game");
  // The text fields have fixed sizes: 20 + 128 puts the end of the first at 147, and 148 + 1024
  // ends the record at 1172, where the filler must begin.
  EXPECT_EQ(guest_read8(details + 147), 0);
  EXPECT_EQ(np_guest_text(details + 148, 1024), "Trophy set");
  EXPECT_EQ(guest_read8(details + 1171), 0);
  EXPECT_EQ(guest_read8(details + 1172), 0xEE);
  // The one unlocked trophy is counted in the first word and again in the fifth; the words between
  // stay 0.
  EXPECT_EQ(guest_read32(data), 1u);
  EXPECT_EQ(guest_read32(data + 16), 1u);
  EXPECT_EQ(guest_read32(data + 4) | guest_read32(data + 8) | guest_read32(data + 12), 0u);
  EXPECT_EQ(guest_read8(data + 20), 0xEE);
  // Both output addresses may be 0. An address that is given must have room for the whole record,
  // and 0xFFFFFE00 leaves 512 bytes of the 1172 needed.
  EXPECT_EQ(call("sceNpTrophyGetGameInfo", {ctx, 1, 0, 0}), 0u);
  EXPECT_EQ(call("sceNpTrophyGetGameInfo", {ctx, 1, 0xFFFFFE00, 0}), np_err(0x80551603));

  guest_fill(details, 0xEE, 400);
  guest_fill(data, 0xEE, 20);
  EXPECT_EQ(call("sceNpTrophyGetTrophyInfo", {ctx, 1, 9, details, data}), 0u);
  EXPECT_EQ(guest_read32(details), 9u);
  EXPECT_EQ(guest_read32(details + 4), 4u);
  EXPECT_EQ(np_guest_text(details + 8, 128), "Trophy 9");
  EXPECT_EQ(np_guest_text(details + 136, 256), "Trophy #9 description");
  // The last word of the record: 8 + 128 + 256 = 392, so 396 bytes are written in all.
  EXPECT_EQ(guest_read32(details + 392), 0u);
  EXPECT_EQ(guest_read8(details + 396), 0xEE);
  EXPECT_GT(guest_read64(data), 0u);
  EXPECT_EQ(guest_read32(data + 8), 9u);
  EXPECT_EQ(guest_read8(data + 12), 1u);
  EXPECT_EQ(guest_read8(data + 13) | guest_read8(data + 14) | guest_read8(data + 15), 0);
  EXPECT_EQ(guest_read8(data + 16), 0xEE);
  EXPECT_EQ(call("sceNpTrophyGetTrophyInfo", {ctx, 1, 10, 0, data}), 0u);
  EXPECT_EQ(guest_read64(data), 0u);  // locked
  EXPECT_EQ(guest_read8(data + 12), 0u);
  // Outside 0-127: refused, nothing written.
  guest_fill(details, 0xEE, 400);
  EXPECT_EQ(call("sceNpTrophyGetTrophyInfo", {ctx, 1, 128, details, data}), np_err(0x80551603));
  EXPECT_EQ(call("sceNpTrophyGetTrophyInfo", {ctx, 1, 5000, details, data}), np_err(0x80551603));
  EXPECT_EQ(guest_read8(details), 0xEE);
}

// A second process with the same root reads what the first one saved.
TEST_F(NpTrophy, unlocks_survive_a_new_process) {
  uint32_t ctx = open_context();
  // These ids fall in words 0, 1 and 3 of the unlock state, the last one on the highest bit.
  for (uint32_t id : {1u, 40u, 127u}) ASSERT_EQ(unlock(ctx, id), 0u);
  std::string want = std::to_string(time_of(ctx, 40));
  // The context and the library are closed before the child starts, so the file is in its final
  // state when the child reads it.
  EXPECT_EQ(call("sceNpTrophyDestroyContext", {ctx}), 0u);
  EXPECT_EQ(call("sceNpTrophyTerm"), 0u);
  std::string out;
  // The child's fixture clears PS3_GAMEDATA_ROOT, so the root travels in a variable of its own,
  // along with the expected time of trophy 40.
  int st = tw_test_run("TW_TROPHY_CHILD=" + want + " TW_TROPHY_ROOT=" + tw_sh_quote(root.string()) + " " +
                           tw_sh_quote(TW_BIN_DIR "/tests/" TW_TEST_EXE) +
                           " --gtest_filter=NpTrophyChild.reads_the_saved_unlocks",
                       &out);
  EXPECT_EQ(st, 0) << out;
  // The exit status alone proves little: a run whose filter matches no test, or whose test is
  // skipped, also ends with 0.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

// Uses the plain fixture because that of NpTrophy would create an empty root of its own and delete
// it at the end.
struct NpTrophyChild : NpFixture {};

TEST_F(NpTrophyChild, reads_the_saved_unlocks) {
  const char* want = std::getenv("TW_TROPHY_CHILD");
  if (!want) GTEST_SKIP() << "the second process of unlocks_survive_a_new_process";
  const char* root = std::getenv("TW_TROPHY_ROOT");  // the fixture cleared PS3_GAMEDATA_ROOT
  ASSERT_NE(root, nullptr);
  setenv("PS3_GAMEDATA_ROOT", root, 1);
  env_cache_reset();
  std::string out;
  testing::internal::CaptureStdout();
  uint32_t ctx = NpTrophy::open_context();
  out = testing::internal::GetCapturedStdout();
  // This line is printed when a file was found; the registration test checks that it is absent
  // without one.
  EXPECT_NE(out.find("[sceNpTrophy] Loaded trophy data from "), std::string::npos) << out;
  EXPECT_EQ(call("sceNpTrophyGetTrophyUnlockState", {ctx, 1, kNpOut, kNpOut2}), 0u);
  EXPECT_EQ(guest_read32(kNpOut), 0x2u);
  // Trophy 40 is bit 40 - 32 = 8 of word 1, hence 0x100.
  EXPECT_EQ(guest_read32(kNpOut + 4), 0x100u);
  EXPECT_EQ(guest_read32(kNpOut + 8), 0u);
  EXPECT_EQ(guest_read32(kNpOut + 12), 0x80000000u);
  EXPECT_EQ(std::to_string(NpTrophy::time_of(ctx, 40)), want);
  call("sceNpTrophyGetGameProgress", {ctx, 1, kNpOut});
  // 3 * 100 / 128 is 2.34, cut to 2.
  EXPECT_EQ(guest_read32(kNpOut), 2u);
  EXPECT_EQ(NpTrophy::unlock(ctx, 40), np_err(0x8055160A));
}

TEST_F(NpTrophy, bad_lines_are_skipped_and_entries_without_time_load_as_zero) {
  fs::create_directories(root / "trophies");
  // Lines are read in pieces of 255 characters, so the first piece is all x and the next holds the
  // remaining 45 with the entry for trophy 7, which is then loaded.
  std::string junk(300, 'x');
  std::ofstream(file()) << "{\n  \"trophies\": [\n"
                        << "    { \"id\": 200, \"timestamp\": 5 },\n"
                        << "    { \"id\": 128 },\n"
                        << "    { \"id\": -1 },\n"
                        << "    { \"id\": 3 },\n"
                        << "    { \"id\": 4, \"timestamp\": junk },\n"
                        << "    { \"id\": 6, \"timestamp\": 77 },\n"
                        << junk << "\"id\": 7, \"timestamp\": 8 }\n"  // past 255 characters: a line of its own
                        << "\x01\x02 not json at all }}}\n"
                        << "  ]\n}\n";
  uint32_t ctx = open_context();
  call("sceNpTrophyGetTrophyUnlockState", {ctx, 1, kNpOut, kNpOut2});
  // Ids 200, 128 and -1 lie outside 0-127 and are dropped. Trophies 3 and 4 count as unlocked even
  // though one has no time and the other an unreadable one; both load with time 0.
  EXPECT_EQ(guest_read32(kNpOut), (1u << 3) | (1u << 4) | (1u << 6) | (1u << 7));
  EXPECT_EQ(guest_read32(kNpOut + 4) | guest_read32(kNpOut + 8) | guest_read32(kNpOut + 12), 0u);
  EXPECT_EQ(time_of(ctx, 3), 0u);
  EXPECT_EQ(time_of(ctx, 4), 0u);
  EXPECT_EQ(time_of(ctx, 6), 77u);
  EXPECT_EQ(time_of(ctx, 7), 8u);
  // Saving writes the clean form of what was loaded.
  ASSERT_EQ(unlock(ctx, 1), 0u);
  std::string py;
  ASSERT_EQ(tw_test_run("python3 -c " + tw_sh_quote("import json,sys; print([t['id'] for t in json.load(open(sys.argv[1]))['trophies']])") +
                            " " + tw_sh_quote(file().string()),
                        &py),
            0)
      << py;
  EXPECT_EQ(py, "[1, 3, 4, 6, 7]\n");
}

TEST_F(NpTrophy, a_context_without_unlocks_saves_an_empty_list) {
  open_context();
  EXPECT_EQ(call("sceNpTrophyTerm"), 0u);  // saves registered contexts
  // With no entries the closing bracket follows straight on the next line, so the list is still
  // valid JSON.
  EXPECT_EQ(slurp(file()), "{\n  \"trophies\": [\n  ]\n}\n");
}

TEST_F(NpTrophy, a_save_stopped_midway_leaves_the_old_file_whole) {
  uint32_t ctx = open_context();
  ASSERT_EQ(unlock(ctx, 2), 0u);
  const std::string old = slurp(file());
  // Both points of the replacement that the probe reports are tried, each in a child of its own.
  for (int point : {1, 2}) {
    // Output still in the buffers would be copied into the child by fork and could be printed
    // twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static int stop_at;
      stop_at = point;
      // SIGKILL cannot be caught, so no clean-up code runs, just as in a sudden end of the
      // process.
      host_fs_replace_probe = [](int p) {
        if (p == stop_at) raise(SIGKILL);
      };
      unlock(ctx, 3);
      // Reached if the probe never fires; the normal exit then fails the WIFSIGNALED check in the
      // parent. _exit skips the exit handlers and buffers inherited from the parent.
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << point;
    EXPECT_EQ(slurp(file()), old) << point;
  }
  // The next save clears nothing it should keep: both unlocks are in the file.
  ASSERT_EQ(unlock(ctx, 3), 0u);
  EXPECT_NE(slurp(file()).find("\"id\": 3"), std::string::npos);
  EXPECT_NE(slurp(file()).find("\"id\": 2"), std::string::npos);
}

TEST_F(NpTrophy, an_unwritable_directory_keeps_the_unlock_in_memory) {
  uint32_t ctx = open_context();
  fs::remove_all(root / "trophies");
  // A plain file under the directory's name stops the save even for a user whom permission bits
  // would not hold back.
  std::ofstream(root / "trophies") << "a file where the directory should be";
  std::string out;
  // A failed save prints a warning, but the call still answers 0. The second unlock below is
  // refused, which shows that the first was kept in memory. The output address may be 0.
  EXPECT_EQ(call_out("sceNpTrophyUnlockTrophy", {ctx, 1, 4, 0}, &out), 0u);
  EXPECT_NE(out.find("[sceNpTrophy] WARNING: Could not save trophies to "), std::string::npos) << out;
  EXPECT_EQ(unlock(ctx, 4), np_err(0x8055160A));
}

TEST_F(NpTrophy, a_storage_path_is_a_confined_guest_path) {
  // Lies beneath root, so the fixture's clean-up removes it as well.
  fs::path hdd = root / "hdd0";
  fs::create_directories(hdd);
  setenv("PS3_HDD0_ROOT", hdd.c_str(), 1);
  env_cache_reset();
  vfs_reset_for_tests();
  // Climbs above the guest root, so it is refused; a null path is accepted.
  tw_test_put_string(kNpText, "/../x");
  EXPECT_EQ(call("sceNpTrophySetStoragePath", {kNpText}), np_err(0x80551603));
  EXPECT_EQ(call("sceNpTrophySetStoragePath", {0}), 0u);
  tw_test_put_string(kNpText, "/dev_hdd0/t");
  // Set before sceNpTrophyInit, which open_context calls; the path has to survive it. /dev_hdd0/t
  // becomes the directory t under the host folder named by PS3_HDD0_ROOT.
  EXPECT_EQ(call("sceNpTrophySetStoragePath", {kNpText}), 0u);
  uint32_t ctx = open_context();
  ASSERT_EQ(unlock(ctx, 1), 0u);
  EXPECT_TRUE(fs::exists(hdd / "t" / "NPWR00001.json"));
  // The chosen path replaces the default directory, so no second copy appears under trophies.
  EXPECT_FALSE(fs::exists(file()));
  // A refused path later leaves the directory as it was.
  tw_test_put_string(kNpText, "/../x");
  EXPECT_EQ(call("sceNpTrophySetStoragePath", {kNpText}), np_err(0x80551603));
  ASSERT_EQ(unlock(ctx, 2), 0u);
  EXPECT_NE(slurp(hdd / "t" / "NPWR00001.json").find("\"id\": 2"), std::string::npos);
}

}  // namespace
