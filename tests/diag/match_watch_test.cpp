// The match-time write watch, driven with a made-up match tick: its switches and
// phases through a double of the host arm call, the real data breakpoints where the
// kernel grants them, and the page-watch stand-in where it refuses them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/guest_mem.h"
#include "core/vm.h"
#include "core/write_watch.h"
#include "diag/diag.h"
#include "diag/match_diag.h"
#include "host/backtrace.h"
#include "host/thread.h"
#include "tests/diag/diag_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace {
// The double of the host arm call: records what each thread was given.
std::atomic<int> g_arm_calls{0};
std::vector<uintptr_t> g_arm_words;  // of the last call
int g_arm_answer = 0;
// Stands in for arming one thread. Only the first call after use_double has zeroed the counter
// keeps the word list, as fetch_add returns the old count; later calls just add to the count. The
// answer is 0 for success or an errno value such as EACCES for a refusal.
int arm_double(uint32_t, const void* const* words, int n) {
  if (g_arm_calls.fetch_add(1) == 0) {
    g_arm_words.clear();
    for (int i = 0; i < n; i++) g_arm_words.push_back(reinterpret_cast<uintptr_t>(words[i]));
  }
  return g_arm_answer;
}

const char* const kSwitches[] = {"VESK_WATCH", "VESK_WATCH_TICK", "VESK_WATCH_FRAMES", "VESK_WATCH_AUTO"};

struct writer_line {
  uint64_t offset;
  long count;
};
// Reads a watch file back: lines that are empty or start with # are skipped, the rest hold a
// hexadecimal offset and a decimal count. "1234 2" becomes offset 0x1234 with count 2.
std::vector<writer_line> writers_of(const std::string& text) {
  std::vector<writer_line> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    writer_line w{};
    std::istringstream ls(line);
    ls >> std::hex >> w.offset >> std::dec >> w.count;
    out.push_back(w);
  }
  return out;
}
}  // namespace

class MatchWatch : public MatchTempDir {
 protected:
  MatchWatch() { switches_.assign(std::begin(kSwitches), std::end(kSwitches)); }
  void SetUp() override {
    MatchTempDir::SetUp();
    use_double(0);
  }
  // The order matters: match_diag_reset puts the host's own arm call back, so the double has to be
  // installed after it. Tests with several cases call this before each one, to drop the watch
  // state and the records of the case before.
  void use_double(int answer) {
    match_diag_reset();
    g_arm_calls = 0;
    g_arm_words.clear();
    g_arm_answer = answer;
    write_watch_host_arm = arm_double;
  }
  void watch(const char* list, const char* tick, const char* frames) {
    // All four switches are cleared first, so that automatic mode or a value from an earlier case
    // cannot leak into this one. A null argument leaves its switch unset.
    for (const char* n : kSwitches) set_switch(n, nullptr);
    set_switch("VESK_WATCH", list);
    set_switch("VESK_WATCH_TICK", tick);
    set_switch("VESK_WATCH_FRAMES", frames);
  }
  std::vector<uint32_t> armed_guest_words() const {
    std::vector<uint32_t> out;
    // The arm call gets host addresses; taking vm_base off gives back the guest address that the
    // switch named.
    for (uintptr_t w : g_arm_words) out.push_back(uint32_t(w - reinterpret_cast<uintptr_t>(vm_base)));
    return out;
  }
};

// Numbers are hexadecimal with or without 0x or 0X. A fifth address is dropped, and the first
// entry that is not a plain number ends the list while those before it stay. Unaligned addresses
// are rounded down to their word, 13 to 10 and 21 to 20, with a single message although both were
// unaligned.
TEST_F(MatchWatch, AddressListTakesFourWordsAlignedAndStopsAtText) {
  struct {
    const char* list;
    std::vector<uint32_t> words;
    bool says_unaligned;
  } cases[] = {
      {"10,14,18,1C,20", {0x10, 0x14, 0x18, 0x1C}, false},
      {"0x100,zz,104", {0x100}, false},
      {"200,-4", {0x200}, false},
      {"13,0X21", {0x10, 0x20}, true},
      {"zz", {}, false},
  };
  for (auto& c : cases) {
    use_double(0);
    watch(c.list, "1", "2");
    tw_stderr_watch w;
    write_watch_tick(1);
    std::string out = w.stop();
    EXPECT_EQ(armed_guest_words(), c.words) << c.list;
    // A list that yields no word must not reach the arm call at all, as "zz" shows.
    EXPECT_EQ(g_arm_calls.load() > 0, !c.words.empty()) << c.list;
    EXPECT_EQ(tw_count_of(out, "is not word-aligned"), c.says_unaligned ? 1u : 0u) << c.list << out;
    if (c.says_unaligned) {
      EXPECT_NE(out.find("[watch] 00000013 is not word-aligned: watching 00000010\n"), std::string::npos) << out;
    }
  }
}

TEST_F(MatchWatch, WatchWithoutItsTickOrAddressesIsOff) {
  // One case has an address but no tick, the other a tick but no address. Each must stay silent
  // for all 40 ticks and not even create the logs folder.
  for (auto sw : {std::pair<const char*, const char*>{"10", nullptr}, {nullptr, "1"}}) {
    use_double(0);
    watch(sw.first, sw.second, nullptr);
    tw_stderr_watch w;
    for (uint32_t t = 0; t < 40; t++) write_watch_tick(t);
    EXPECT_EQ(w.stop(), "");
    EXPECT_EQ(g_arm_calls.load(), 0);
    EXPECT_FALSE(fs::exists("logs"));
  }
}

TEST_F(MatchWatch, ArmsAtItsTickAndWritesOneFilePerWordAfterItsTicks) {
  watch("100,104", "5", "3");
  tw_stderr_watch w;
  write_watch_tick(3);
  write_watch_tick(4);
  EXPECT_EQ(g_arm_calls.load(), 0);
  // The length is counted in calls, not in tick values: after arming, the second call at tick 5 is
  // the first of three, tick 6 the second and tick 7 the third, which writes the files.
  write_watch_tick(5);  // armed here
  const int threads = g_arm_calls.load();
  EXPECT_GE(threads, 1);  // every thread but the arming one: this one at least
  write_watch_tick(5);
  write_watch_tick(6);
  EXPECT_FALSE(fs::exists("logs/watch_0.txt"));
  write_watch_tick(7);  // three calls after arming
  // These later ticks must neither arm again nor write the results a second time; the two counts
  // of 1 below check that.
  for (uint32_t t = 8; t < 40; t++) write_watch_tick(t);
  std::string out = w.stop();
  EXPECT_NE(out.find("[watch] armed on " + std::to_string(threads) + " threads\n"), std::string::npos) << out;
  EXPECT_EQ(tw_count_of(out, "[watch] armed on"), 1u) << out;  // never armed again
  EXPECT_EQ(tw_count_of(out, "[watch] results in logs/watch_*.txt\n"), 1u) << out;
  EXPECT_EQ(file("logs/watch_0.txt"), "# watch 00000100: host writers over 3 ticks from match tick 5\n");
  EXPECT_EQ(file("logs/watch_1.txt"), "# watch 00000104: host writers over 3 ticks from match tick 5\n");
  EXPECT_FALSE(fs::exists("logs/watch_2.txt"));
  for (const auto& e : fs::directory_iterator("logs")) EXPECT_EQ(e.path().extension(), ".txt") << e.path();
}

// The wait starts with the first request. Sixteen tick calls pass and the seventeenth arms, which
// leaves time for more addresses to come in. A repeated address is taken once, and four different
// ones fill the list, so the next call arms at once and a fifth request is lost.
TEST_F(MatchWatch, AutomaticModeArmsSixteenCallsAfterOneRequestOrAtOnceAfterFour) {
  struct {
    std::vector<uint32_t> requests;
    int arming_call;  // the tick call that arms, counted from 1
    std::vector<uint32_t> words;
  } cases[] = {
      {{0x200}, 17, {0x200}},
      {{0x200, 0x200, 0x300}, 17, {0x200, 0x300}},
      {{0x10, 0x20, 0x30, 0x40, 0x50}, 1, {0x10, 0x20, 0x30, 0x40}},
  };
  for (auto& c : cases) {
    use_double(0);
    for (const char* n : kSwitches) set_switch(n, nullptr);
    set_switch("VESK_WATCH_AUTO", "1");
    set_switch("VESK_WATCH_FRAMES", "2");
    EXPECT_EQ(write_watch_auto_enabled(), 1);
    tw_stderr_watch w;
    // Five calls before any request must not count towards the sixteen; if they did, the first
    // case would arm at call 12 and not 17.
    for (int i = 0; i < 5; i++) write_watch_tick(100 + uint32_t(i));  // no request yet: waits
    for (uint32_t a : c.requests) write_watch_request(a);
    int armed_at = 0;
    for (int call = 1; call <= 40 && !armed_at; call++) {
      write_watch_tick(1000 + uint32_t(call));
      if (g_arm_calls.load()) armed_at = call;
    }
    // Two more calls end the watch of 2 ticks, and the third shows that nothing goes wrong after
    // the end.
    for (int i = 0; i < 3; i++) write_watch_tick(2000);
    std::string out = w.stop();
    EXPECT_EQ(armed_at, c.arming_call) << out;
    EXPECT_EQ(armed_guest_words(), c.words);
    EXPECT_EQ(tw_count_of(out, "[watch] requested "), c.words.size()) << out;
    char header[96];
    // The header names the tick value passed by the arming call: 1017 in the first two cases, 1001
    // in the last.
    std::snprintf(header, sizeof header, "# watch %08X: host writers over 2 ticks from match tick %d\n", c.words[0],
                  1000 + armed_at);
    EXPECT_EQ(file("logs/watch_0.txt"), header);
  }
}

TEST_F(MatchWatch, RequestsOutsideAutomaticModeAreIgnored) {
  // The switch is present but "0", which has to mean off just as if it were unset. The request is
  // then dropped without a message and no tick call arms.
  set_switch("VESK_WATCH_AUTO", "0");
  EXPECT_EQ(write_watch_auto_enabled(), 0);
  tw_stderr_watch w;
  write_watch_request(0x200);
  for (int i = 0; i < 40; i++) write_watch_tick(uint32_t(i));
  EXPECT_EQ(w.stop(), "");
  EXPECT_EQ(g_arm_calls.load(), 0);
}

TEST_F(MatchWatch, WriterTableCountsEachInstructionAndDropsHitsWhenFull) {
  watch("100,104", "1", "1");
  write_watch_tick(1);
  const uintptr_t base = host_executable_base();
  // Builds the fault record the host would hand over for a data breakpoint: which watched word was
  // hit and the address of the instruction. The default kind is the one the watch accepts.
  auto hit = [&](uint64_t index, uintptr_t pc, host_fault_kind kind = HOST_FAULT_DATA_WATCH) {
    host_fault f{};
    f.kind = kind;
    f.watch_index = index;
    f.pc = reinterpret_cast<void*>(pc);
    return write_watch_veh(&f);
  };
  EXPECT_EQ(hit(0, base + 0x1234), HOST_FAULT_HANDLED);
  EXPECT_EQ(hit(0, base + 0x1234), HOST_FAULT_HANDLED);
  EXPECT_EQ(hit(0, base + 0x2000), HOST_FAULT_HANDLED);
  // These are 600 different instructions on the second word. Its table holds 512, so the last 88
  // are dropped. The two entries of the first word do not reduce that, as each word has a table of
  // its own.
  for (uintptr_t k = 0; k < 600; k++) hit(1, base + 0x10000 + k);  // 512 fit
  // Faults that are not the watch's own must be passed on with HOST_FAULT_CONTINUE and leave no
  // trace: an offset of 10 from these three calls would show up in watch_0.txt and break the exact
  // comparison below.
  EXPECT_EQ(hit(4, base + 0x10), HOST_FAULT_CONTINUE);  // not a watched word
  EXPECT_EQ(hit(0, base + 0x10, HOST_FAULT_SINGLE_STEP), HOST_FAULT_CONTINUE);
  EXPECT_EQ(hit(0, base + 0x10, HOST_FAULT_ACCESS), HOST_FAULT_CONTINUE);
  write_watch_tick(2);
  // Writers are stored as offsets from the executable's base, so the numbers do not depend on
  // where it was loaded. The two hits at 0x1234 share one line with count 2.
  EXPECT_EQ(file("logs/watch_0.txt"), "# watch 00000100: host writers over 1 ticks from match tick 1\n1234 2\n2000 1\n");
  std::vector<writer_line> second = writers_of(file("logs/watch_1.txt"));
  ASSERT_EQ(second.size(), 512u);
  // The last line is 0x10000 + 511, which shows that the first 512 writers were kept and that
  // later ones did not push them out.
  EXPECT_EQ(second.back().offset, 0x10000u + 511);
}

TEST_F(MatchWatch, AWatchFileThatCannotBeMadeIsSaid) {
  { std::ofstream("logs") << "not a folder"; }
  // A plain file already has the name logs, so the folder cannot be made. The watch must report
  // the file it could not write and still finish with its closing line.
  watch("100", "1", "1");
  tw_stderr_watch w;
  write_watch_tick(1);
  write_watch_tick(2);
  std::string out = w.stop();
  EXPECT_NE(out.find("[watch] cannot write logs/watch_0.txt\n[watch] results in logs/watch_*.txt\n"),
            std::string::npos)
      << out;
}

// ---- the kernel's data breakpoints ----

namespace {
constexpr uint32_t kWatched = 0x0B000010;
// Starts at -1, which is no job's turn, so all three threads wait in their loop until the test
// sets it to 0.
std::atomic<int> g_turn{-1};
std::atomic<int> g_ready{0};
// One thread's work: the guest function that stores, how often it is called, and the turn it waits
// for before it starts.
struct store_job {
  void (*fn)(ppu_context*);
  int times;
  int turn;
};
// The threads store in turn (a guest word written by two threads at once is a race of
// its own).
void store_thread(void* arg) {
  auto* job = static_cast<store_job*>(arg);
  g_ready.fetch_add(1);
  while (g_turn.load() != job->turn) host_thread_yield();
  ppu_context ctx{};
  // The fixture functions take the address from gpr[4] and the value from gpr[5]. The values run
  // from 1 to times, so the word ends up holding the last job's count.
  ctx.gpr[4] = kWatched;
  for (int i = 0; i < job->times; i++) {
    ctx.gpr[5] = uint64_t(i + 1);
    job->fn(&ctx);
  }
  // Hands over only after the thread's last store, which keeps the three sets of stores strictly
  // one after another.
  g_turn.store(job->turn + 1);
}
}  // namespace

TEST_F(MatchWatch, StoresFromThreeThreadsAppearInTheWatchFileWithTheirCounts) {
  match_diag_reset();  // the host's own arm call
  ASSERT_TRUE(guest_commit_range(kWatched & ~0xFFFFu, 0x10000));
  watch("B000010", "1", "2");
  // Two threads share func_00016100 with 2 + 3 = 5 stores and the third makes 4 through
  // func_00016000. That is 9 hits in all.
  store_job jobs[3] = {{func_00016100, 2, 0}, {func_00016100, 3, 1}, {func_00016000, 4, 2}};
  g_turn = -1;
  g_ready = 0;
  host_thread* t[3];
  for (int i = 0; i < 3; i++) t[i] = host_thread_start(store_thread, &jobs[i], 1 << 20, "watch store");
  // The threads must exist before the watch is armed, because arming works on the threads running
  // at that moment. Each adds to g_ready once it runs.
  ASSERT_TRUE(tw_wait_until([] { return g_ready.load() == 3; }));
  tw_stderr_watch w;
  write_watch_tick(1);
  // Arming has finished by now, so a refusal is already in the captured text and a wait of 0 is
  // enough. The skip itself comes after the joins, as the threads use jobs and would otherwise be
  // left spinning.
  const bool refused = w.wait_for("[watch] data breakpoints refused", 0);
  g_turn = 0;
  // Joining before the next tick call puts every store inside the two-tick watch, before the file
  // is written.
  for (host_thread* h : t) host_thread_join(h);
  write_watch_tick(2);
  write_watch_tick(3);
  std::string out = w.stop();
  if (refused) GTEST_SKIP() << "the kernel refuses data breakpoints: " << out;
  EXPECT_NE(out.find("[watch] armed on "), std::string::npos) << out;
  std::vector<writer_line> lines = writers_of(file("logs/watch_0.txt"));
  long total = 0;
  for (const writer_line& l : lines) total += l.count;
  EXPECT_EQ(total, 9) << file("logs/watch_0.txt");
  // Where the inline window takes the store, it is the fixture's own instruction.
  if (vm_store_inline(kWatched, 4)) {
    bool inline_writer = false;
    // Both func_00016100 jobs run the same store instruction, so their 2 and 3 hits add up to one
    // line of 5. The recorded offset is turned back into an address and looked up to prove that it
    // lies in that function.
    for (const writer_line& l : lines)
      if (l.count == 5 &&
          host_function_start(reinterpret_cast<void*>(host_executable_base() + l.offset)) ==
              reinterpret_cast<void*>(&func_00016100))
        inline_writer = true;
    EXPECT_TRUE(inline_writer) << file("logs/watch_0.txt");
    EXPECT_EQ(lines.size(), 2u) << file("logs/watch_0.txt");  // and the slow path's store
  }
  // The last turn belongs to the job with 4 stores, so 4 is the final value. It shows that
  // handling the breakpoint does not swallow the store.
  EXPECT_EQ(vm_ld32(kWatched), 4u);  // the stores went through
}

// ---- the page-watch stand-in ----

TEST_F(MatchWatch, RefusedBreakpointsFallBackToThePageWatch) {
  struct {
    bool live_draw;
    const char* first;   // watch_0.txt, then watch_1.txt
    const char* second;
  } cases[] = {
      {false, "# watch 0C000010: host writers over 2 ticks from match tick 1\n# page 0C000000 written\n",
       "# watch 0C001000: host writers over 2 ticks from match tick 1\n# page 0C001000 not written\n"},
      // The live-draw renderer resets the same record: nothing stands in.
      {true, "# watch 0C000010: host writers over 2 ticks from match tick 1\n",
       "# watch 0C001000: host writers over 2 ticks from match tick 1\n"},
  };
  for (auto& c : cases) {
    auto body = [&] {
      // A process of its own: the page watch sends every later store down the slow path.
      use_double(EACCES);
      // The page watch may already be on in this process, so it is armed only if it is not. A
      // failure here is kept in ok and reported at the end.
      bool ok = guest_commit_range(0x0C000000, 0x10000) && (vm_write_watch_on() || vm_write_watch_arm());
      frame_clock_live_draw = c.live_draw;
      watch("C000010,C001000", "1", "2");
      tw_stderr_watch w;
      write_watch_tick(1);
      ppu_context ctx{};
      ctx.gpr[4] = 0x0C000010;
      ctx.gpr[5] = 7;
      func_00016000(&ctx);
      write_watch_tick(2);
      write_watch_tick(3);
      std::string out = w.stop();
      // Everything is checked in one go because the child can only answer through its exit code.
      // The arm count of 1 shows that the first refusal ends the attempts, and the value 7 that
      // the store went through the page watch unharmed.
      ok = ok && tw_count_of(out, "[watch] data breakpoints refused (" + std::string(std::strerror(EACCES)) + ")\n") == 1 &&
           out.find("[watch] armed on 0 threads\n") != std::string::npos && g_arm_calls.load() == 1 &&
           file("logs/watch_0.txt") == c.first && file("logs/watch_1.txt") == c.second && vm_ld32(0x0C000010) == 7;
      // The parent cannot see the child's files or captured text, so a failure prints them to help
      // find the cause.
      if (!ok) std::fprintf(stderr, "%s---\n%s---\n%s", out.c_str(), file("logs/watch_0.txt").c_str(),
                            file("logs/watch_1.txt").c_str());
      child_exit(ok, "fallback");
    };
    // The body runs in a child process, so the page watch, the live-draw flag and the changed
    // switches end with it and do not reach the next case.
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "fallback: ok") << c.live_draw;
  }
}
