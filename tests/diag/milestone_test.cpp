// The milestone log: keys in the order first seen, count buckets, the table's limit.
// Every case runs in a child of its own (one log per process).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "diag/milestone.h"
#include "tests/diag/diag_fixture.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

// Each case gets its own log path inside the temporary directory that the base fixture provides,
// and reads the log back through file().
class Milestone : public DiagTempDir {
 protected:
  // The base SetUp has to come first, because path_ is built from its dir_.
  void SetUp() override {
    DiagTempDir::SetUp();
    path_ = (dir_ / "ms.txt").string();
  }
  // This overload hides the base class's file(path), so the call must be qualified to reach it.
  std::string file() const { return DiagTempDir::file(path_); }
  std::string path_;
};

// milestone_vhit takes a va_list, which only a variadic function can build from its own arguments;
// this wrapper lets a case pass a format and values directly.
void milestone_vhit_test(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  milestone_vhit(fmt, ap);
  va_end(ap);
}

// Seconds reported by fake_clock. Cases move it forward by hand inside their child process, so a
// change never reaches another case.
uint64_t g_now_s = 100;
uint64_t fake_clock() { return g_now_s; }

// Both edges of several buckets are probed: 9 is still "2-9" while 10 opens "10-99", and 1000 and
// 9999 share "1k-9k". Zero has a bucket of its own.
TEST(MilestoneBuckets, hit_counts_fall_into_their_buckets) {
  const std::pair<uint32_t, const char*> cases[] = {{0, "0"},         {1, "1"},       {9, "2-9"},
                                                    {10, "10-99"},    {999, "100-999"}, {1000, "1k-9k"},
                                                    {9999, "1k-9k"},  {100000, "100k+"}};
  for (const auto& [hits, bucket] : cases) EXPECT_STREQ(milestone_bucket(hits), bucket) << hits;
}

// The clock stands still at 100, so the first key brings a count section and the second key does
// not. The exit call writes a section regardless of time, then the end mark. By then sys:141 has
// two hits ("2-9") and hle:cellFsOpen has 999 ("100-999"), listed in the order first seen.
TEST_F(Milestone, keys_are_logged_once_in_order_with_counts_at_exit) {
  EXPECT_EXIT(
      {
        milestone_clock_s = fake_clock;
        set_switch("PS3_MILESTONE_OUT", path_.c_str());
        milestone_hit("sys:141");
        milestone_hit("");  // ignored
        milestone_hit(nullptr);
        for (int i = 0; i < 999; i++) milestone_hit("hle:cellFsOpen");
        milestone_hit("sys:141");
        milestone_atexit();
        milestone_hit("sys:1");  // after the end: counted, not written
        std::string f = file();
        bool ok = f ==
                  "# tarnwheel milestone log v1\n1\tsys:141\n# counts\ncount\tsys:141\t1\n2\thle:cellFsOpen\n"
                  "# counts\ncount\tsys:141\t2-9\ncount\thle:cellFsOpen\t100-999\n# end\n";
        if (!ok) std::fputs(f.c_str(), stderr);
        child_exit(ok, "log");
      },
      ::testing::ExitedWithCode(0), "^log: ok\n$");
}

// The first section is written at second 100. The 4096 hits at 100 and the 1024 at 101 add none,
// since less than 2 seconds have passed; the 1024 hits at 102 add exactly one.
TEST_F(Milestone, count_sections_from_events_are_at_least_2_seconds_apart) {
  EXPECT_EXIT(
      {
        milestone_clock_s = fake_clock;
        set_switch("PS3_MILESTONE_OUT", path_.c_str());
        milestone_hit("a");  // the first section comes with the first key
        for (int i = 0; i < 4096; i++) milestone_hit("a");
        g_now_s += 1;
        for (int i = 0; i < 1024; i++) milestone_hit("a");
        bool ok = tw_count_of(file(), "# counts\n") == 1;
        g_now_s += 1;
        for (int i = 0; i < 1024; i++) milestone_hit("a");
        ok = ok && tw_count_of(file(), "# counts\n") == 2;
        child_exit(ok, "spaced");
      },
      ::testing::ExitedWithCode(0), "spaced: ok");
}

// Numbering starts at 1, so k2047 is entry 2048 and the last to fit; k2048 and k2049 are dropped.
// The pattern is anchored at both ends, so a second message for k2049, or one for the known key
// k5, would fail the case.
TEST_F(Milestone, a_full_table_drops_new_keys_with_one_message) {
  EXPECT_EXIT(
      {
        set_switch("PS3_MILESTONE_OUT", path_.c_str());
        for (int i = 0; i < 2050; i++) milestone_vhit_test("k%d", i);
        milestone_hit("k5");
        std::string f = file();
        child_exit(f.find("\n2048\tk2047\n") != std::string::npos && f.find("k2048") == std::string::npos, "full");
      },
      ::testing::ExitedWithCode(0),
      "^\\[milestone\\] table full at 2048 keys -- dropping this key and later ones; raise MS_CAP\nfull: ok\n$");
}

TEST_F(Milestone, two_threads_with_one_new_key_log_one_line_and_two_hits) {
  EXPECT_EXIT(
      {
        set_switch("PS3_MILESTONE_OUT", path_.c_str());
        milestone_hit("first");
        std::atomic<int> ready{0};
        auto hit = [&] {
          // Each thread announces itself and then spins until both have arrived, so the two hits
          // on the new key come as close together as possible.
          ready.fetch_add(1);
          while (ready.load() < 2) {
          }
          milestone_hit("rsx:draw_arrays");
        };
        std::thread a(hit);
        std::thread b(hit);
        a.join();
        b.join();
        milestone_atexit();
        std::string f = file();
        child_exit(tw_count_of(f, "\trsx:draw_arrays\n") == 1 && f.find("count\trsx:draw_arrays\t2-9\n# end\n") != std::string::npos,
                   "race");
      },
      ::testing::ExitedWithCode(0), "race: ok");
}

// An unset switch must leave the directory empty and stderr without a message.
TEST_F(Milestone, without_its_switch_or_with_an_unopenable_path_nothing_is_written) {
  EXPECT_EXIT(
      {
        set_switch("PS3_MILESTONE_OUT", nullptr);
        milestone_hit("sys:1");
        child_exit(milestone_open() == 0 && fs::is_empty(dir_), "none");
      },
      ::testing::ExitedWithCode(0), "^none: ok\n$");
  // The parent directory "no" does not exist, so opening fails. Two keys are hit, yet the anchored
  // pattern allows one message: the failed open is not reported again.
  EXPECT_EXIT(
      {
        set_switch("PS3_MILESTONE_OUT", (dir_ / "no" / "ms.txt").c_str());
        milestone_hit("sys:1");
        milestone_hit("sys:2");
        child_exit(milestone_open() == 0, "unopenable");
      },
      ::testing::ExitedWithCode(0), "^\\[milestone\\] cannot open [^\n]*/no/ms.txt -- log disabled\nunopenable: ok\n$");
}

}  // namespace
