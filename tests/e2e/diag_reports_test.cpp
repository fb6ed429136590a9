// The diagnostics of the runner as a process: the sample title's null-page step (the
// dropped store's report and its guest stack), the host frames of a guard-page report
// checked against the runner's own symbols, and the span tracer and milestone log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "sample/step_null_write.h"
#include "tests/e2e/sample_working_dir.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

// Quoted once here because every test splices both strings into shell command lines.
const std::string kRunner = tw_sh_quote(TW_TARNWHEEL);
const std::string kSample = tw_sh_quote(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN");

class DiagReports : public ::testing::Test {
 protected:
  // Each test gets its own directory, named from the steady clock's tick count. The variables go
  // into this process's environment, so each command started later inherits them, and saves land
  // under dir_ where TearDown removes them.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tw_e2e_nw_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    ::setenv("PS3_GAMEDATA_ROOT", (dir_ / "gamedata").c_str(), 1);
    ::setenv("RSX_D3D12_SHADER_CACHE_DIR", TW_BIN_DIR "/shader_cache_tests", 1);
  }
  void TearDown() override {
    // The error_code overload reports failure through ec instead of throwing, so a leftover file
    // does not fail a test that passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(DiagReports, the_store_is_dropped_and_reported_with_the_guest_stack_of_its_function) {
  std::string out;
  ASSERT_EQ(tw_test_run("PS3_STDIO_UNBUFFERED=1 " + kRunner + " " + kSample, &out), 0) << out;
  EXPECT_NE(out.find(std::string(sample::null_write::kLine) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[null-write] guest wrote32 0x12345678 to 0x00000100 (NULL+0x100) by guest-fn=0x0001A400 -- "
                     "DROPPED\n"),
            std::string::npos)
      << out;
  size_t head = out.find("[GSTACK:nw] sp=0x");
  ASSERT_NE(head, std::string::npos) << out;
  // The searched prefix is 17 characters long, so the 8 hex digits of the stack pointer start at
  // head + 17.
  const std::string sp_text = out.substr(head + 17, 8);
  // The closing "cia=" ties the count to the report's first line. The scan line repeats the same
  // sp followed by a colon and is looked for separately below.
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
  // The exit status is not looked at: if nm fails, the map comes back empty and the caller's check
  // for func_0001A400 stops the test.
  tw_test_run("nm -S -C --defined-only " + kRunner, &out);
  std::map<std::string, std::pair<uint64_t, uint64_t>> fns;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long start, size;
    char kind, name[32];
    // sscanf counts conversions only, so a result of 4 does not prove that the literal
    // "(ppu_context*)" matched; comparing the last 14 characters does. The width 13 is "func_"
    // plus 8 hex digits. A line "0000000000401000 0000000000000120 T func_0001A400(ppu_context*)"
    // is stored as func_0001A400 -> {0x401000, 0x120}. Kinds T and t are global and local code
    // symbols.
    if (std::sscanf(line.c_str(), "%llx %llx %c %13[func_0-9A-F](ppu_context*)", &start, &size, &kind, name) == 4 &&
        (kind == 'T' || kind == 't') && line.size() > 14 && line.compare(line.size() - 14, 14, "(ppu_context*)") == 0)
      fns[name] = {start, size};
  }
  return fns;
}

TEST_F(DiagReports, guard_page_callstacks_name_only_functions_that_hold_the_frames) {
  char guard[64];
  // The trailing space makes this a shell assignment in front of the runner, so the guard is set
  // for this one process and does not reach other tests.
  std::snprintf(guard, sizeof guard, "PPU_GUARD_EA=%08X ", sample::null_write::kKept);
  std::string out;
  ASSERT_EQ(tw_test_run(std::string(guard) + kRunner + " " + kSample, &out), 0) << out;
  const auto fns = runner_functions();
  ASSERT_TRUE(fns.count("func_0001A400"));
  const std::string rva_head = "[GCS:guard-clear] host rva:", guest_head = "[GCS:guard-clear] host-bt->guest:";
  size_t at = out.find(rva_head);
  ASSERT_NE(at, std::string::npos) << out;
  // If no newline follows, find gives npos and the huge length is clamped by substr, so the text
  // runs to the end of the output.
  std::string rva = out.substr(at, out.find('\n', at) - at);
  // The search starts at the rva line, so a guest line printed before it is not picked up.
  size_t g = out.find(guest_head, at);
  ASSERT_NE(g, std::string::npos) << out;
  std::string guest = out.substr(g, out.find('\n', g) - g);
  int named = 0;
  std::istringstream rva_words(rva.substr(rva_head.size()));
  for (std::string w; rva_words >> w;) {
    unsigned long long r;
    char g[9];
    // Frames without a guest name convert only the address and are skipped. "1A2B3C(f_0001A400)"
    // gives r = 0x1A2B3C and g = "0001A400", which is looked up as func_0001A400.
    if (std::sscanf(w.c_str(), "%llX(f_%8[0-9A-F])", &r, g) != 2) continue;
    auto fn = fns.find(std::string("func_") + g);
    ASSERT_NE(fn, fns.end()) << w;
    // The address is compared with nm's value directly, so both must count from the same base. The
    // upper bound is inclusive because a return address can lie just past the last byte when a
    // function ends in a call.
    EXPECT_TRUE(r >= fn->second.first && r <= fn->second.first + fn->second.second) << w << "\n" << rva;
    named++;
  }
  // Unnamed frames are skipped above, so without this a report that names nothing would pass.
  EXPECT_GT(named, 0) << rva;
  EXPECT_NE(rva.find("(f_0001A400)"), std::string::npos) << rva;
  int frames = 0;
  std::istringstream guest_words(guest.substr(guest_head.size()));
  for (std::string w; guest_words >> w;) {
    char g[9];
    unsigned long long off;
    // Stricter than the host list: each word must parse, so one malformed frame ends the test.
    // "func_0001A400+0x5C" gives g = "0001A400" and off = 0x5C, which may not exceed the
    // function's size.
    ASSERT_EQ(std::sscanf(w.c_str(), "func_%8[0-9A-F]+0x%llX", g, &off), 2) << w;
    auto fn = fns.find(std::string("func_") + g);
    ASSERT_NE(fn, fns.end()) << w;
    EXPECT_LE(off, fn->second.second) << w;
    frames++;
  }
  EXPECT_GT(frames, 0) << guest;
}

// A file that cannot be opened reads as an empty string, so callers notice it through their own
// checks on the content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(DiagReports, the_tracer_and_the_milestone_log_are_off_by_default) {
  std::string out;
  tw_sample_cheats_into(dir_);
  // Running from inside dir_ makes a file written to a relative path show up in the listing below.
  // The runner and sample paths must therefore be absolute.
  ASSERT_EQ(tw_test_run("cd " + tw_sh_quote(dir_.string()) + " && " + kRunner + " " + kSample, &out), 0) << out;
  EXPECT_EQ(out.find("[ftrace]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[milestone]"), std::string::npos) << out;
  // Only the saves and the cheat engine's own folder.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_TRUE(e.path().filename() == "gamedata" || e.path().filename() == "cheats") << e.path();
}

TEST_F(DiagReports, a_traced_run_writes_its_spans_during_the_run_and_its_milestones_at_exit) {
  const fs::path ft = dir_ / "ft.txt", seen = dir_ / "ft_before_quit.txt", ms = dir_ / "ms.txt", log = dir_ / "out.txt";
  // A sanitized runner starts slower: the main thread's name must fall inside the window.
  const std::string window = tw_sanitizer_slowdown > 1 ? "0.5" : "0.05";
  // The runner goes to the background and the shell polls until the span file exists and the title
  // is waiting, for at most 1200 * 0.05 s = 60 s of sleep. The span file is copied before the TERM
  // signal, so the copy cannot contain anything written at exit. The final wait hands back the
  // runner's own exit status, which is what the assertion tests.
  const std::string cmd =
      "PS3_ARGV=wait-quit PS3_QUIT_GRACE_MS=60000 PS3_HDD0_ROOT=" + tw_sh_quote(TW_BIN_DIR "/sample_hdd0") +
      " PS3_FTRACE=0:" + window + ":" + tw_sh_quote(ft.string()) + " PS3_FTRACE_MIN_US=0 PS3_MILESTONE_OUT=" +
      tw_sh_quote(ms.string()) + " " + kRunner + " " + kSample + " > " + tw_sh_quote(log.string()) +
      " 2>&1 & pid=$!; i=0; until { [ -f " + tw_sh_quote(ft.string()) + " ] && grep -q 'sample: waiting for the quit "
      "request' " + tw_sh_quote(log.string()) + "; } || [ $i -ge 1200 ]; do sleep 0.05; i=$((i+1)); done; cp " +
      tw_sh_quote(ft.string()) + " " + tw_sh_quote(seen.string()) + "; kill -TERM $pid; wait $pid";
  std::string ignored;
  ASSERT_EQ(tw_test_run(cmd, &ignored), 0) << ignored << read_file(log);
  // The span file was whole before the quit: a producer wrote it when the window passed.
  const std::string f = read_file(seen);
  unsigned spans = 0, dropped = 1;
  // The header repeats the window in microseconds: 0.05 s must appear as 50000.000. The literal
  // text has to match up to the counters, or sscanf returns fewer than 2.
  const std::string head =
      std::string("# ps3_ftrace start_us=0.000 end_us=") + (window == "0.5" ? "500000" : "50000") + ".000 spans=%u dropped=%u";
  ASSERT_EQ(std::sscanf(f.c_str(), head.c_str(), &spans, &dropped), 2) << f;
  std::istringstream in(f);
  std::string line;
  unsigned lines = 0, syscalls = 0;
  bool main_named = false;
  std::getline(in, line);
  // Lines starting with "T " name threads and are not spans. Whatever else follows the header
  // counts as a span, so an additional kind of line would break the comparison with the header's
  // count.
  while (std::getline(in, line)) {
    if (line == "T 1 main") main_named = true;
    if (line.rfind("T ", 0) == 0) continue;
    lines++;
    if (line.rfind("1 ", 0) == 0) syscalls++;
  }
  EXPECT_EQ(spans, lines) << f;
  EXPECT_GT(syscalls, 0u) << f;
  EXPECT_TRUE(main_named) << f;
  EXPECT_NE(read_file(log).find("[ftrace] wrote " + std::to_string(spans) + " spans"), std::string::npos);
  // Keys in the order first seen, then count sections, "# end" last.
  const std::string m = read_file(ms);
  std::istringstream min(m);
  unsigned next = 1;
  bool sys = false, hle = false;
  while (std::getline(min, line)) {
    unsigned order;
    char key[100];
    // Headings such as "# counts" fail the number conversion and are skipped. Any line made of a
    // number, whitespace and a word is taken as a key, so the numbering must run 1, 2, 3 without
    // gaps over all such lines.
    if (std::sscanf(line.c_str(), "%u\t%99s", &order, key) != 2) continue;
    EXPECT_EQ(order, next++) << line;
    sys = sys || std::strncmp(key, "sys:", 4) == 0;
    hle = hle || std::strncmp(key, "hle:", 4) == 0;
  }
  // next is one more than the number of keys read, so this asks for at least three.
  EXPECT_GT(next, 3u) << m;
  EXPECT_TRUE(sys && hle) << m;
  EXPECT_NE(m.find("# counts\n"), std::string::npos) << m;
  EXPECT_EQ(m.substr(m.size() - 6), "# end\n") << m;
}

}  // namespace

// The guest PC sampler in main mode and the poke thread, beside the freeze watchdog:
// the title waits for its quit request (no more flips), the sampler names its wait
// loop, the watchdog notices the missing frames, and SIGTERM still ends it with 0.
TEST_F(DiagReports, the_sampler_names_the_wait_loop_and_the_watchdog_sees_the_frames_stop) {
  const std::string log = (dir_ / "out.txt").string();
  // In the shell, && and || have equal precedence and group from the left, so the loop ends when
  // both texts are in the log or after 1200 rounds. The TERM signal is sent in either case, and
  // the checks below tell which it was.
  const std::string cmd =
      "PS3_ARGV=wait-quit PS3_QUIT_GRACE_MS=60000 PS3_SAMPLE=1 PS3_SAMPLE_MAIN=1 PPU_POKE_ADDR=0x0E000000 "
      "PPU_POKE_VAL=0xC0FFEE00 PS3_HDD0_ROOT=" +
      tw_sh_quote(TW_BIN_DIR "/sample_hdd0") + " PS3_STDIO_UNBUFFERED=1 " + kRunner + " " + kSample + " > " +
      tw_sh_quote(log) + " 2>&1 & pid=$!; i=0; until grep -q 'func_00011800' " + tw_sh_quote(log) +
      " && grep -q 'no frame for' " + tw_sh_quote(log) +
      " || [ $i -ge 1200 ]; do sleep 0.05; i=$((i+1)); done; kill -TERM $pid; wait $pid";
  std::string ignored;
  // Not fatal, so the log is still read and its checks still run after a bad exit status.
  EXPECT_EQ(tw_test_run(cmd, &ignored), 0) << ignored;
  std::ifstream in(log);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(out.find("[samp] map: "), std::string::npos) << out;
  EXPECT_NE(out.find("[samp] sampling every 1 ms\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[poke] writing 0xC0FFEE00 to guest 0x0E000000 every 10ms (FABRICATED state)\n"),
            std::string::npos)
      << out;
  // The polling accepts any mention of the function; this wants it in a row that gives its
  // percentage.
  EXPECT_NE(out.find("%  func_00011800  ("), std::string::npos) << out;
  EXPECT_NE(out.find("[freeze] no frame for "), std::string::npos) << out;
  EXPECT_NE(out.find("sample: REQUEST_EXITGAME arrived, exiting\n"), std::string::npos) << out;
  // The poke thread keeps writing to guest memory during the run, and the title's own checks must
  // not be disturbed by it.
  EXPECT_EQ(out.find("check failed"), std::string::npos) << out;
}

TEST_F(DiagReports, only_the_watchdog_runs_unless_asked) {
  std::string out;
  ASSERT_EQ(tw_test_run("PS3_STDIO_UNBUFFERED=1 " + kRunner + " " + kSample, &out), 0) << out;
  EXPECT_EQ(out.find("[samp]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[poke]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[hostsamp]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[spurs] t="), std::string::npos) << out;
  // Shows that the run reached its end, so the missing tags above are not just the result of empty
  // output.
  EXPECT_NE(out.find("sample: all checks passed\n"), std::string::npos) << out;
}
