/*
 * Checks that buffered stdout and stderr output survives different ways of ending a process. The
 * parent tests call child(), which runs this same executable again with a mode and settings in the
 * environment and a filter that selects only StdioBufferChild.run. That test turns buffering on,
 * prints numbered lines to both streams and ends as the mode asks. The parent then compares the
 * exit status and searches the captured text. In an ordinary run TW_STDIO_CHILD is unset, so the
 * child test skips itself.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/guest_mem.h"
#include "core/stdio_buffer.h"
#include "host/signals.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr int kLines = 300;

void print_lines() {
  for (int i = 0; i < kLines; i++) {
    std::printf("out line %d\n", i);
    std::fprintf(stderr, "err line %d\n", i);
  }
}

void previous_abort_handler(int) {
  static const char msg[] = "[previous abort handler]\n";
  // Written without stdio, which is not safe to use in a signal handler. The - 1 leaves out the
  // terminating zero.
  host_raw_write(2, msg, sizeof msg - 1);
}

// The child side: runs only when the parent started this executable with
// TW_STDIO_CHILD naming what to do.
TEST(StdioBufferChild, run) {
  const char* mode = std::getenv("TW_STDIO_CHILD");
  if (!mode) GTEST_SKIP() << "runs as a child of the StdioBuffer tests";
  std::string m = mode;
  // Must come before stdio_buffering_init(), so that this handler is already the installed one
  // when buffering starts.
  if (m == "abort") std::signal(SIGABRT, previous_abort_handler);
  if (m == "crash") {
    tw_test_guest_space();
    guest_write32(0x10400000, 1);  // a guest-memory commit fault stays silent
  }
  stdio_buffering_init();
  if (m == "twice") stdio_buffering_init();
  print_lines();
  if (m == "crash") {
    guest_write32(0x10500000, 2);  // resolved by the commit handler, not a crash
    std::printf("after guest fault\n");
    *static_cast<volatile int*>(nullptr) = 1;
  }
  if (m == "abort") std::abort();
  if (m == "quick_exit") {
    // Leaves without the exit handler: only the flush thread delivers.
    std::printf("flushed by the thread\n");
    // With the 20 ms period the parent sets, 400 ms leaves room for about 20 flushes. _Exit() then
    // runs no atexit handlers.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::_Exit(0);
  }
}

// env goes into the shell command as it stands, so a caller must quote its values. A mode the
// child does not test for, such as "print", just prints the lines and returns normally.
std::string child(const std::string& mode, const std::string& env, int* status) {
  // The child crashes on purpose: the sanitizers must leave the fault to us.
  std::string cmd = "TSAN_OPTIONS=handle_segv=0 ASAN_OPTIONS=handle_segv=0:detect_leaks=0 " + env +
                    " TW_STDIO_CHILD=" + mode + " " + tw_sh_quote(TW_BIN_DIR "/tests/" TW_TEST_EXE) +
                    " --gtest_filter=StdioBufferChild.run";
  std::string out;
  *status = tw_test_run(cmd, &out);
  return out;
}

void expect_every_line(const std::string& out) {
  for (int i = 0; i < kLines; i++) {
    ASSERT_NE(out.find("out line " + std::to_string(i) + "\n"), std::string::npos) << i;
    ASSERT_NE(out.find("err line " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

TEST(StdioBuffer, an_abort_still_delivers_every_line_before_the_previous_handler_runs) {
  int st;
  std::string out = child("abort", "", &st);
  // Death by a signal is expected as 128 plus its number, so SIGABRT (6) gives 134.
  EXPECT_EQ(st, 128 + SIGABRT) << out;
  expect_every_line(out);
  size_t prev = out.find("[previous abort handler]");
  ASSERT_NE(prev, std::string::npos) << out;
  EXPECT_LT(out.find("err line " + std::to_string(kLines - 1)), prev);
  EXPECT_LT(out.find("out line " + std::to_string(kLines - 1)), prev);
}

TEST(StdioBuffer, a_crash_outside_guest_memory_still_delivers_every_line) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reports the crash itself and ends the process its own way";
#endif
  int st;
  std::string out = child("crash", "", &st);
  EXPECT_EQ(st, 128 + SIGSEGV) << out.substr(0, 400);
  expect_every_line(out);
  EXPECT_NE(out.find("after guest fault\n"), std::string::npos);
}

TEST(StdioBuffer, the_flush_thread_delivers_without_an_exit_handler) {
  int st;
  std::string out = child("quick_exit", "PS3_STDIO_FLUSH_MS=20", &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(out.find("flushed by the thread\n"), std::string::npos) << out.substr(0, 400);
  expect_every_line(out);
}

TEST(StdioBuffer, a_normal_exit_delivers_every_line_and_one_banner) {
  int st;
  std::string out = child("twice", "", &st);
  EXPECT_EQ(st, 0);
  expect_every_line(out);
  const std::string banner =
      "[stdio] stdout/stderr buffered (64 KB each), flushed every 50 ms (PS3_STDIO_UNBUFFERED=1: unbuffered)\n";
  size_t first = out.find(banner);
  ASSERT_NE(first, std::string::npos) << out.substr(0, 400);
  // Searching from first + 1 skips the banner already found, so any hit is a second one.
  EXPECT_EQ(out.find(banner, first + 1), std::string::npos) << "the second call does nothing";
}

TEST(StdioBuffer, flush_period_values_outside_1_to_10000_are_ignored) {
  // ignored says whether the notice must appear, period what the banner must report: "10001" gives
  // the notice and 50, "000100" no notice and 100, and an empty value no notice and 50.
  struct row {
    const char* value;
    bool ignored;
    unsigned period;
  } rows[] = {
      {"0", true, 50},     {"10001", true, 50}, {"50ms", true, 50}, {"-5", true, 50},
      {"99999999999999999999", true, 50},      {"10000", false, 10000}, {"1", false, 1},
      {"", false, 50},     {"000100", false, 100},
  };
  for (const row& r : rows) {
    int st;
    std::string out = child("print", std::string("PS3_STDIO_FLUSH_MS='") + r.value + "'", &st);
    EXPECT_EQ(st, 0) << r.value;
    std::string ignored = std::string("[stdio] PS3_STDIO_FLUSH_MS=") + r.value + " ignored (1..10000), using 50\n";
    EXPECT_EQ(out.find(ignored) != std::string::npos, r.ignored) << r.value << "\n" << out.substr(0, 300);
    EXPECT_NE(out.find("flushed every " + std::to_string(r.period) + " ms"), std::string::npos) << r.value;
    expect_every_line(out);
  }
}

TEST(StdioBuffer, unbuffered_mode_starts_nothing_and_prints_no_banner) {
  int st;
  std::string out = child("print", "PS3_STDIO_UNBUFFERED=1", &st);
  EXPECT_EQ(st, 0);
  // The bare prefix covers the banner and the ignored-value notice alike.
  EXPECT_EQ(out.find("[stdio]"), std::string::npos);
  expect_every_line(out);
}

}  // namespace
