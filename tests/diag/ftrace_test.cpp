// The span tracer: its switch, the hand-off rules, sleep runs and the file. Every
// case runs in a child of its own (one tracer per process), on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/diag_hooks.h"
#include "diag/ftrace.h"
#include "tests/diag/diag_fixture.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kOrigin = 1000000000;  // the injected clock at arming
constexpr uint64_t kUs = 1000;
uint64_t fixed_clock() { return kOrigin; }

class Ftrace : public DiagTempDir {
 protected:
  void SetUp() override {
    DiagTempDir::SetUp();
    path_ = (dir_ / "ft.txt").string();
  }
  // Arms a window of [start, start + seconds) after the origin into path_.
  void arm(const std::string& window) {
    ftrace_clock_ns = fixed_clock;
    set_switch("PS3_FTRACE", (window + ":" + path_).c_str());
    if (!ftrace_arm_impl()) child_exit(false, "armed");
  }
  std::string file() const { return DiagTempDir::file(path_); }
  std::string path_;
};

ftrace_span span(uint32_t kind, uint64_t start_us, uint64_t end_us, uint32_t a = 0, uint32_t tid = 1) {
  return {kOrigin + start_us * kUs, kOrigin + end_us * kUs, a, 0, tid, kind};
}

TEST_F(Ftrace, switch_values_that_do_not_give_a_window_print_the_usage_line) {
  for (const char* v : {"10:0:p", "10:5", "10:5:", "inf:5:p", "nan:5:p", "-1:5:p", "1:inf:p", "1:-2:p", "x:5:p",
                        "1e12:5:p"}) {
    SCOPED_TRACE(v);
    EXPECT_EXIT(
        {
          set_switch("PS3_FTRACE", v);
          bool ok = ftrace_arm_impl() == 0 && ftrace_arm_impl() == 0;
          child_exit(ok, "off");
        },
        ::testing::ExitedWithCode(0),
        std::string("^\\[ftrace\\] PS3_FTRACE=<start s>:<seconds>:<path>, got '") + v + "'\noff: ok\n$");
  }
  EXPECT_EXIT(
      {
        set_switch("PS3_FTRACE", "10:5:trace dir/t.txt");
        child_exit(ftrace_arm_impl() == 1, "armed");
      },
      ::testing::ExitedWithCode(0), "^\\[ftrace\\] recording 5.0 s from t=10.0 s into trace dir/t.txt\narmed: ok\n$");
}

// The arming thread is held at its origin reading until the second caller answered
// (or for 2 s): the second caller, arriving while the tracer is being set up, records
// nothing and does not wait; later callers record.
std::atomic<int> g_in_setup{0}, g_second{0};
uint64_t held_clock() {
  g_in_setup = 1;
  for (int i = 0; i < 2000 && !g_second.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return kOrigin;
}

TEST_F(Ftrace, a_caller_arriving_while_the_tracer_is_armed_records_nothing) {
  EXPECT_EXIT(
      {
        ftrace_clock_ns = held_clock;
        set_switch("PS3_FTRACE", ("0:5:" + path_).c_str());
        int first = -1;
        std::thread arming([&] { first = ftrace_arm_impl(); });
        while (!g_in_setup.load()) std::this_thread::yield();
        const int second = ftrace_arm_impl();
        g_second = 1 + second;
        arming.join();
        child_exit(first == 1 && second == 0 && ftrace_arm_impl() == 1, "arming");
      },
      ::testing::ExitedWithCode(0), "arming: ok\n$");
}

TEST_F(Ftrace, beyond_the_capacity_spans_are_counted_as_dropped) {
  EXPECT_EXIT(
      {
        set_switch("PS3_FTRACE_CAP", "2");
        arm("0:10");
        for (uint32_t i = 0; i < 5; i++) ftrace_add_impl(span(10, 100 * i, 100 * i + 1, i));
        ftrace_write_impl();
        std::string f = file();
        bool ok = f.rfind("# ps3_ftrace start_us=0.000 end_us=10000000.000 spans=2 dropped=3\n", 0) == 0 &&
                  f.find("10 1 0 0 0.000 1.000\n10 1 1 0 100.000 101.000\n") != std::string::npos &&
                  tw_count_of(f, "\n") == 3;
        child_exit(ok, "cap");
      },
      ::testing::ExitedWithCode(0), "\\[ftrace\\] wrote 2 spans \\(3 dropped\\) to [^\n]*\ncap: ok");
}

TEST_F(Ftrace, short_spans_of_the_kinds_with_a_minimum_are_dropped_and_windows_are_kept) {
  EXPECT_EXIT(
      {
        set_switch("PS3_FTRACE_MIN_US", "50");
        arm("1:1");  // the window is [1 s, 2 s)
        bool ok = ftrace_min_ns_impl() == 50 * kUs;
        const uint64_t w = 1000000;  // 1 s in microseconds
        ftrace_add_impl(span(1, w + 10, w + 40));    // a system call of 30 us: dropped
        ftrace_add_impl(span(15, w + 10, w + 70));   // a firmware call of 60 us: kept
        ftrace_add_impl(span(10, w + 100, w + 101)); // a present of any length: kept
        ftrace_add_impl(span(17, w - 500, w + 5));   // straddles the window start: kept
        ftrace_add_impl(span(17, w - 500, w - 1));   // ends before it: dropped
        ftrace_add_impl(span(17, 2 * w - 5, 2 * w + 9));  // starts inside, ends after: kept
        std::string f = file();
        ok = ok && f.empty();  // the window is not over yet
        ftrace_add_impl(span(17, 2 * w + 10, 2 * w + 11));  // starts after the window: writes the file
        f = file();
        ok = ok && tw_count_of(f, "\n17 ") + (f.rfind("17 ", 0) == 0) == 2 && tw_count_of(f, "\n15 1 ") == 1 &&
             tw_count_of(f, "\n10 1 ") == 1 && f.find("\n1 1 ") == std::string::npos &&
             f.find("spans=4 dropped=0") != std::string::npos;
        child_exit(ok, "kept");
      },
      ::testing::ExitedWithCode(0), "kept: ok");
}

TEST_F(Ftrace, sleeps_of_one_call_site_merge_into_runs) {
  EXPECT_EXIT(
      {
        arm("0:10");
        // 200 us apart: one run; 400 us later: a new run; another call site: a new run.
        ftrace_sleep_impl(3, kOrigin + 1000 * kUs, kOrigin + 2000 * kUs, 0x100);
        ftrace_sleep_impl(3, kOrigin + 2200 * kUs, kOrigin + 3000 * kUs, 0x100);
        ftrace_sleep_impl(3, kOrigin + 3400 * kUs, kOrigin + 4000 * kUs, 0x100);
        ftrace_sleep_impl(3, kOrigin + 4100 * kUs, kOrigin + 5000 * kUs, 0x200);
        ftrace_sleep_impl(300, kOrigin + 4100 * kUs, kOrigin + 5000 * kUs, 0x200);  // above 255: nothing
        ftrace_write_impl();
        std::string f = file();
        bool ok = f.find("\n2 3 2 100 1000.000 3000.000\n2 3 1 100 3400.000 4000.000\n2 3 1 200 4100.000 5000.000\n") !=
                      std::string::npos &&
                  f.find("spans=3 ") != std::string::npos;
        if (!ok) std::fputs(f.c_str(), stderr);
        child_exit(ok, "runs");
      },
      ::testing::ExitedWithCode(0), "runs: ok");
}

TEST_F(Ftrace, sleep_calls_of_the_system_call_entry_reach_the_tracers_runs) {
  EXPECT_EXIT(
      {
        set_switch("PS3_FTRACE_MIN_US", "0");
        set_switch("PS3_FTRACE", ("0:1000:" + path_).c_str());
        tw_test_guest_space();
        g_core_diag.ftrace_arm = ftrace_arm_impl;
        g_core_diag.ftrace_add = ftrace_add_impl;
        g_core_diag.ftrace_sleep = ftrace_sleep_impl;
        ppu_context c{};
        c.tid = 4;
        c.gpr[1] = 0x00300000;
        c.lr = 0x00012340;
        tw_test_syscall(&c, 141, 10);  // sys_timer_usleep
        tw_test_syscall(&c, 141, 10);
        tw_test_syscall(&c, 1);  // a system call of its own
        ftrace_write_impl();
        std::string f = file();
        bool ok = tw_count_of(f, "\n2 4 2 12340 ") == 1 && tw_count_of(f, "\n1 4 1 12340 ") == 1;
        if (!ok) std::fputs(f.c_str(), stderr);
        child_exit(ok, "entry");
      },
      ::testing::ExitedWithCode(0), "entry: ok");
}

TEST_F(Ftrace, a_producer_and_the_exit_handler_racing_write_one_file_with_names_cut_to_27) {
  EXPECT_EXIT(
      {
        arm("0:1");
        ftrace_set_thread_name_impl(1, "main");
        ftrace_set_thread_name_impl(7, "a thread name that is longer than 27 characters");
        ftrace_add_impl(span(10, 10, 11));
        std::vector<std::thread> t;
        for (int i = 0; i < 4; i++) t.emplace_back([] { ftrace_add_impl(span(10, 2000000, 2000001)); });
        ftrace_write_impl();
        for (auto& th : t) th.join();
        std::string f = file();
        bool ok = f.find("\nT 1 main\nT 7 a thread name that is longe\n10 1 0 0 10.000 11.000\n") != std::string::npos;
        child_exit(ok && !fs::exists(path_ + ".tmp"), "once");
      },
      ::testing::ExitedWithCode(0), "^\\[ftrace\\] recording[^\n]*\n\\[ftrace\\] wrote 1 spans \\(0 dropped\\)[^\n]*\nonce: ok\n$");
}

TEST_F(Ftrace, an_unwritable_path_prints_its_line_and_leaves_no_file) {
  EXPECT_EXIT(
      {
        path_ = (dir_ / "missing" / "ft.txt").string();
        arm("0:1");
        ftrace_add_impl(span(10, 10, 11));
        ftrace_write_impl();
        child_exit(!fs::exists(dir_ / "missing"), "unwritable");
      },
      ::testing::ExitedWithCode(0), "\\[ftrace\\] cannot write [^\n]*/missing/ft.txt\nunwritable: ok\n$");
}

TEST_F(Ftrace, a_capacity_that_cannot_be_allocated_turns_the_tracer_off) {
  if (tw_sanitizer_slowdown > 1) GTEST_SKIP() << "sanitizer allocators reserve any size";
  EXPECT_EXIT(
      {
        set_switch("PS3_FTRACE_CAP", "4294967295");
        set_switch("PS3_FTRACE", ("0:1:" + path_).c_str());
        child_exit(ftrace_arm_impl() == 0, "nomem");
      },
      ::testing::ExitedWithCode(0), "^\\[ftrace\\] no memory for 4294967295 spans\nnomem: ok\n$");
}

}  // namespace
