// The sample title's null-page step as a process: the dropped store's report and
// its guest stack, and the host frames of a guard-page report checked against the
// runner's own symbols.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "sample/step_null_write.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

// Quoted once here because the tests splice these paths into shell command strings, after the
// environment assignments.
const std::string kRunner = tw_sh_quote(TW_TARNWHEEL);
const std::string kSample = tw_sh_quote(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN");

// Gives each test its own game data root, which the runner inherits through the environment.
class NullWriteStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock's tick count keeps the directory names of successive tests apart.
    dir_ = fs::temp_directory_path() /
           ("tw_e2e_nw_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    ::setenv("PS3_GAMEDATA_ROOT", (dir_ / "gamedata").c_str(), 1);
  }
  void TearDown() override {
    // With an error code, a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(NullWriteStep, the_store_is_dropped_and_reported_with_the_guest_stack_of_its_function) {
  std::string out;
  // Exit status 0 shows that the title carried on to its normal end after the write to 0x100.
  ASSERT_EQ(tw_test_run("PS3_STDIO_UNBUFFERED=1 " + kRunner + " " + kSample, &out), 0) << out;
  EXPECT_NE(out.find(std::string(sample::null_write::kLine) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[null-write] guest wrote32 0x12345678 to 0x00000100 (NULL+0x100) by guest-fn=0x0001A000 -- "
                     "DROPPED\n"),
            std::string::npos)
      << out;
  size_t head = out.find("[GSTACK:nw] sp=0x");
  ASSERT_NE(head, std::string::npos) << out;
  // The prefix is 17 characters long, so this takes the 8 hex digits right after its "0x".
  const std::string sp_text = out.substr(head + 17, 8);
  EXPECT_EQ(tw_count_of(out, "[GSTACK:nw] sp=0x" + sp_text + " cia="), 1u) << out;
  // r1 of the step, below the main thread's stack top, as the scan line repeats it.
  uint32_t sp = uint32_t(std::stoul(sp_text, nullptr, 16));
  EXPECT_TRUE(sp > 0x0FE00000 && sp < 0x0FF00000 && sp % 16 == 0) << sp_text;
  EXPECT_NE(out.find("[GSTACK:nw] sp=0x" + sp_text + ":"), std::string::npos) << out;
  EXPECT_NE(out.find("sample: all checks passed\n"), std::string::npos) << out;
}

// nm's view of the runner: function name -> {start, size}.
std::map<std::string, std::pair<uint64_t, uint64_t>> runner_functions() {
  std::string out;
  // The exit status is not checked here: if nm fails, the map lacks func_0001A000 and the caller's
  // assertion stops the test.
  tw_test_run("nm -S -C --defined-only " + kRunner, &out);
  std::map<std::string, std::pair<uint64_t, uint64_t>> fns;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long start, size;
    char kind, name[32];
    // The 13 characters are "func_" plus 8 hex digits. sscanf still returns 4 when the text after
    // the name differs, so the line's last 14 characters are compared as well; that drops symbols
    // with anything after the parameter list.
    if (std::sscanf(line.c_str(), "%llx %llx %c %13[func_0-9A-F](ppu_context*)", &start, &size, &kind, name) == 4 &&
        (kind == 'T' || kind == 't') && line.size() > 14 && line.compare(line.size() - 14, 14, "(ppu_context*)") == 0)
      fns[name] = {start, size};
  }
  return fns;
}

TEST_F(NullWriteStep, guard_page_callstacks_name_only_functions_that_hold_the_frames) {
  char guard[64];
  std::snprintf(guard, sizeof guard, "PPU_GUARD_EA=%08X ", sample::null_write::kKept);
  std::string out;
  ASSERT_EQ(tw_test_run(std::string(guard) + kRunner + " " + kSample, &out), 0) << out;
  const auto fns = runner_functions();
  ASSERT_TRUE(fns.count("func_0001A000"));
  const std::string rva_head = "[GCS:guard-clear] host rva:", guest_head = "[GCS:guard-clear] host-bt->guest:";
  size_t at = out.find(rva_head);
  ASSERT_NE(at, std::string::npos) << out;
  std::string rva = out.substr(at, out.find('\n', at) - at);
  // Searching from the rva line on pairs it with a guest line that follows it.
  size_t g = out.find(guest_head, at);
  ASSERT_NE(g, std::string::npos) << out;
  std::string guest = out.substr(g, out.find('\n', g) - g);
  int named = 0;
  std::istringstream rva_words(rva.substr(rva_head.size()));
  for (std::string w; rva_words >> w;) {
    unsigned long long r;
    char g[9];
    // Words without a guest function name are skipped; only named frames are checked.
    if (std::sscanf(w.c_str(), "%llX(f_%8[0-9A-F])", &r, g) != 2) continue;
    auto fn = fns.find(std::string("func_") + g);
    ASSERT_NE(fn, fns.end()) << w;
    // The end is inclusive because a return address can lie just past a call that is the
    // function's last instruction.
    EXPECT_TRUE(r >= fn->second.first && r <= fn->second.first + fn->second.second) << w << "\n" << rva;
    named++;
  }
  EXPECT_GT(named, 0) << rva;
  EXPECT_NE(rva.find("(f_0001A000)"), std::string::npos) << rva;
  int frames = 0;
  std::istringstream guest_words(guest.substr(guest_head.size()));
  for (std::string w; guest_words >> w;) {
    char g[9];
    unsigned long long off;
    // Stricter than the loop above: every word must parse, so "func_0001A000+0x1C" gives g =
    // "0001A000" and off = 0x1C, which is then held against that function's size.
    ASSERT_EQ(std::sscanf(w.c_str(), "func_%8[0-9A-F]+0x%llX", g, &off), 2) << w;
    auto fn = fns.find(std::string("func_") + g);
    ASSERT_NE(fn, fns.end()) << w;
    EXPECT_LE(off, fn->second.second) << w;
    frames++;
  }
  EXPECT_GT(frames, 0) << guest;
}

}  // namespace
