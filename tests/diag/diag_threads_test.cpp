// The freeze watchdog on an injected clock, the host sampler's switch and file, the
// SPURS instance dump of a fixture instance and the policy-module watch.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/guest_mem.h"
#include "core/ppu_run.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "diag/diag_threads.h"
#include "host/thread.h"
#include "host/time.h"
#include "tests/diag/diag_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {
// Shared by the tests below, which set it back to 0 along with a zeroed freeze_watch.
std::atomic<uint32_t> g_flips{0};
uint32_t flips() { return g_flips.load(); }

// Runs the watchdog every 200 ms of a made-up clock: flips every 200 ms until stop_ms,
// none until resume_ms, then flips again until end_ms; the frame clock beats while
// beating is set. Answers what it printed.
std::string run_watchdog(uint64_t stop_ms, uint64_t resume_ms, uint64_t end_ms, bool beating, freeze_watch* w) {
  g_diag_sources.flip_requests = flips;
  tw_stderr_watch out;
  for (uint64_t now = 200; now <= end_ms; now += 200) {
    // Only multiples of 200 are visited, so a freeze starts one step before stop_ms: with stop
    // 1000 the last flip is at 800. With resume 2100 the next comes at 2200, and the longest
    // silence the watchdog sees is 1.2 s, at 2000.
    if (now < stop_ms || now >= resume_ms) g_flips.fetch_add(1);
    if (beating) frame_clock_beats.fetch_add(1);
    freeze_watchdog_check(w, now);
  }
  return out.stop();
}
}  // namespace

TEST(FreezeWatchdog, ReportsFreezesByTheirLength) {
  struct {
    uint64_t stop, resume;
    size_t reports;
    bool over;
  } cases[] = {
      {1000, 2100, 0, false},   // 1.1 s without flips
      {1000, 3000, 1, true},    // 2 s
      {1000, 8500, 3, true},    // 7.5 s: at 1.4, 4.4 and 7.4 s
  };
  // Lengths count from the last flip at 800 ms: the first report is due at 2200 (1.4 s), the next
  // at 5200 and 8200, 3 s apart. The extra second after resume leaves room for the "over" line.
  for (auto& c : cases) {
    freeze_watch w{};
    g_flips = 0;
    std::string out = run_watchdog(c.stop, c.resume, c.resume + 1000, true, &w);
    EXPECT_EQ(tw_count_of(out, "[freeze] no frame for"), c.reports) << out;
    EXPECT_EQ(tw_count_of(out, "[freeze] over after"), c.over ? 1u : 0u) << out;
    if (c.reports) {
      EXPECT_NE(out.find("frame clock running); guest threads:"), std::string::npos) << out;
    }
  }
}

TEST(FreezeWatchdog, QuietBeforeTheFirstFlipAndStuckWhenTheClockStops) {
  freeze_watch w{};
  g_flips = 0;
  // A source stuck at 0 never shows a first flip, so 19.8 s of checks must stay silent.
  // run_watchdog puts the counting source back for the second half.
  g_diag_sources.flip_requests = [] { return 0u; };
  tw_stderr_watch quiet;
  for (uint64_t now = 200; now < 20000; now += 200) freeze_watchdog_check(&w, now);
  EXPECT_EQ(quiet.stop(), "");
  freeze_watch s{};
  std::string out = run_watchdog(1000, 4000, 4000, false, &s);
  EXPECT_NE(out.find("[freeze] no frame for 1.4 s"), std::string::npos) << out;
  EXPECT_NE(out.find("frame clock STUCK (GPU wait / Present?)"), std::string::npos) << out;
}

// Each round flips three times and then stays quiet for eight checks, 1.6 s, which is enough for
// the report at 1.4 s but not for a second one at 4.4 s. Of the 42 rounds, the last two must print
// neither a report nor an "over" line.
TEST(FreezeWatchdog, FortyReportsAtMostThenSilence) {
  freeze_watch w{};
  g_flips = 0;
  // 41 short freezes of one report each, then one more with its "over" line.
  std::string out;
  uint64_t t = 0;
  g_diag_sources.flip_requests = flips;
  tw_stderr_watch cap;
  for (int f = 0; f < 42; f++) {
    // The flip comes before its check, so the first of the three ends the previous round's freeze.
    for (int i = 0; i < 3; i++) g_flips.fetch_add(1), freeze_watchdog_check(&w, t += 200);
    for (int i = 0; i < 8; i++) freeze_watchdog_check(&w, t += 200);
  }
  // No further round follows to end the last freeze, so this flip does it.
  g_flips.fetch_add(1);
  freeze_watchdog_check(&w, t += 200);
  out = cap.stop();
  EXPECT_EQ(tw_count_of(out, "[freeze] no frame for"), 40u);
  EXPECT_EQ(tw_count_of(out, "[freeze] over after"), 40u);
}

// A start of 0 and a path with a space are accepted. A missing field, a word, a negative start,
// infinity and NaN are refused; NaN needs care in the parser because every ordered comparison with
// it is false.
TEST(HostSampler, ReadsStartSecondsAndFileOrRefuses) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.5:2:/tmp/x.txt", true}, {"0:0.5:out file", true}, {"1:2", false},       {"x:1:f", false},
      {"inf:1:f", false},         {"-1:1:f", false},        {"nan:1:f", false},   {"1:nan:f", false},
  };
  for (auto& c : cases) {
    double a = 0, b = 0;
    char path[64];
    EXPECT_EQ(host_sample_parse(c.text, &a, &b, path, sizeof path), c.ok) << c.text;
  }
}

// Converting a double beyond the range of uint64_t is undefined, so the limit has to apply before
// the cast. 9.2e12 s is 9.2e18 us, just under 2^63 (about 9.22e18), and stays exact; 9.3e12 s is
// above it and gives 2^63. The largest double overflows to infinity when multiplied by a million
// and must end at the same limit.
TEST(HostSampler, StartDelayOfAHugeStartIsClampedBeforeItsConversion) {
  struct {
    double start_s;
    uint64_t us;
  } cases[] = {{0, 0},
               {1.5, 1500000},
               {9.2e12, 9200000000000000000ull},
               {9.3e12, 1ull << 63},
               {1.8446744073709552e13, 1ull << 63},
               {1e300, 1ull << 63},
               {1.7976931348623157e308, 1ull << 63}};
  for (auto& c : cases) EXPECT_EQ(host_sample_delay_us(c.start_s), c.us) << c.start_s;
}

class HostSamplerFile : public DiagTempDir {};

TEST_F(HostSamplerFile, MalformedSwitchPrintsItsUsage) {
  // The thread function is called directly, on the child's main thread. It has to return after the
  // usage line, or child_exit is not reached and the exit code does not match.
  EXPECT_EXIT(
      {
        set_switch("VESK_HOST_SAMPLE", "soon");
        host_sampler_thread(nullptr);
        child_exit(true, "done");
      },
      ::testing::ExitedWithCode(0), "\\[hostsamp\\] VESK_HOST_SAMPLE=<start s>:<seconds>:<file>");
}

namespace {
std::atomic<bool> g_stop_spin{false};
// Keeps a thread busy until told to stop, so the sampler has running code to look at.
void spin(void*) {
  while (!g_stop_spin.load()) {
  }
}
}  // namespace

TEST_F(HostSamplerFile, SamplesTheFrameClockThreadIntoItsFile) {
  std::string path = (dir_ / "host.txt").string();
  host_thread* t = host_thread_start(spin, nullptr, 0, "spin");
  // The kernel id appears only once the new thread is up, so the test waits up to 5 s for it
  // before offering the thread to the sampler.
  ASSERT_TRUE(tw_wait_until([&] { return host_thread_kernel_id(t) != 0; }, 5000));
  frame_clock_handle = t;
  set_switch("VESK_HOST_SAMPLE", ("0:0.05:" + path).c_str());
  // Unset, so that a value from the environment cannot choose another thread than the one in
  // frame_clock_handle.
  set_switch("VESK_HOST_SAMPLE_THREAD", nullptr);
  tw_stderr_watch w;
  host_sampler_thread(nullptr);
  std::string err = w.stop();
  // The spinning thread must live through the whole sampling, so it is released only after the
  // sampler has returned.
  g_stop_spin = true;
  host_thread_join(t);
  frame_clock_handle = nullptr;
  std::string f = file(path);
  EXPECT_EQ(f.rfind("# host samples of the frame-clock thread: ", 0), 0u) << f;
  EXPECT_NE(err.find("samples of the frame-clock thread -> " + path), std::string::npos) << err;
#if !defined(__SANITIZE_THREAD__)
  // A count of 0 in the heading means that no sample succeeded. That is tolerated only under
  // ThreadSanitizer.
  EXPECT_EQ(f.find("thread: 0 (lost"), std::string::npos) << f;
#endif
}

namespace {
constexpr uint32_t kSpurs = 0x00400080;
void put8(uint32_t ea, uint8_t v) { guest_host_ptr(ea)[0] = v; }
void put32(uint32_t ea, uint32_t v) { guest_store_raw(ea, v, 4); }
}  // namespace

// Workload 0 has its state at 0x80, its status at 0x90 and its module and argument at 0xB00 + 4
// and + 12. Workload 17 is the second entry of another group, with states from 0xD0 and 32-byte
// records from 0x1000, hence the + 1 and + 32.
TEST(SpursDump, PrintsLiveWorkloadsAndTheirArguments) {
  diag_test_table();
  ASSERT_TRUE(guest_commit_range(0x00400000, 0x4000));
  put32(kSpurs + 0xB0, 0x80010000);
  put8(kSpurs + 0x76, 6);
  put8(kSpurs + 0x80 + 0, 2);           // workload 0, arg in range
  put8(kSpurs + 0x80 + 5, 0);           // workload 5 idle: not printed
  put8(kSpurs + 0xD0 + 1, 1);           // workload 17, arg too high
  put8(kSpurs + 0x90 + 0, 0x11);
  put32(kSpurs + 0xB00 + 4, 0x00123400);
  // Points back into the range committed above, so the dump can follow it and print the word
  // stored there.
  put32(kSpurs + 0xB00 + 12, 0x00401000);
  put32(0x00401000, 0xDEADBEEF);
  put32(kSpurs + 0x1000 + 32 + 12, 0x40000000);
  tw_stderr_watch w;
  spurs_dump_once(kSpurs);
  std::string out = w.stop();
  EXPECT_NE(out.find("enabled=80010000"), std::string::npos) << out;
  EXPECT_NE(out.find("nSpus=6"), std::string::npos) << out;
  EXPECT_NE(out.find("wid= 0 st=2 status=11"), std::string::npos) << out;
  EXPECT_NE(out.find("pm=0x00123400 arg=0x00401000"), std::string::npos) << out;
  EXPECT_NE(out.find("[spurs]    arg: DEADBEEF"), std::string::npos) << out;
  EXPECT_NE(out.find("wid=17 st=1"), std::string::npos) << out;
  EXPECT_EQ(out.find("wid= 5"), std::string::npos) << out;
  // Workload 17 is listed, but its argument 0x40000000 must not be followed, which leaves workload
  // 0's line as the only one.
  EXPECT_EQ(tw_count_of(out, "arg:"), 1u) << out;
}

// With the page guarded, each field must print as zero instead of the read faulting. Zero states
// also mean that no workload is listed.
TEST(SpursDump, InstanceOnAGuardPageReadsAsZeros) {
  diag_test_table();
  ASSERT_TRUE(vm_guard_pages(0x00500000, 0x2000));
  tw_stderr_watch w;
  spurs_dump_once(0x00500000);
  std::string out = w.stop();
  EXPECT_NE(out.find("enabled=00000000 sig1=0000 sig2=0000 idling=00 flagRecv=00 sysMsg=00 nSpus=0"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("wid="), std::string::npos) << out;
}

class SpursPmWatch : public DiagTempDir {};

TEST_F(SpursPmWatch, ReportsAndSavesAChangedModule) {
  diag_test_table();
  const uint32_t m = 0x00600000;
  ASSERT_TRUE(guest_commit_range(m, 0x3000));
  put32(m + 0x7E4, 0xFFFFFFFF);
  std::filesystem::create_directories(dir_ / "ksw_spu");
  // The module is saved under a relative path, so the working folder has to be the test's own.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The 30 ms delay lets the watch read the old zero first; a store made before that would not
  // show as a change. The word is stored in host order, and the report is expected to show that
  // same value.
  host_thread* t = host_thread_start([](void*) {
    host_sleep_ms(30);
    __atomic_store_n(reinterpret_cast<uint32_t*>(guest_host_ptr(0x00600000 + 0xAF4)), 0x78563412u, __ATOMIC_RELEASE);
  }, nullptr,
                                     0, "writer");
  tw_stderr_watch w;
  spurs_pm_watch_for(m, 0x2200, 5000, 10);
  std::string out = w.stop();
  host_thread_join(t);
  EXPECT_NE(out.find("[pm-watch] PM ASSEMBLED at ~"), std::string::npos) << out;
  // The printed positions are the module offsets plus 0xA00: 0xAF4 becomes 0x14f4 and 0x7E4
  // becomes 0x11e4. The second word keeps its value, so a change of the first is enough for a
  // report.
  EXPECT_NE(out.find("exe@0x14f4 00000000->78563412 hot@0x11e4 FFFFFFFF->FFFFFFFF"), std::string::npos) << out;
  EXPECT_NE(out.find("[pm-watch] wrote ksw_spu/pm_wwsjob_complete.bin (0x2200 bytes)"), std::string::npos) << out;
  EXPECT_EQ(std::filesystem::file_size(dir_ / "ksw_spu/pm_wwsjob_complete.bin"), 0x2200u);
}

TEST_F(SpursPmWatch, AnUnchangedModuleIsReportedAsNeverAssembled) {
  diag_test_table();
  const uint32_t m = 0x00700000;
  ASSERT_TRUE(guest_commit_range(m, 0x3000));
  put32(m + 0x7E4, 0xFFFFFFFF);
  tw_stderr_watch w;
  // Nothing writes to this module, so the watch must give up by itself. The expected line says 60s
  // although the limit passed here is 50.
  spurs_pm_watch_for(m, 0x2200, 50, 10);
  std::string out = w.stop();
  EXPECT_NE(out.find("[pm-watch] PM NEVER assembled in 60s (exe@0x14f4=00000000 hot@0x11e4=FFFFFFFF)"),
            std::string::npos)
      << out;
}
