// The vblank timer's host primitives: the absolute-deadline sleep with its 100 ms cap,
// the millisecond tick, and the time-critical priority that falls back quietly.
#include <gtest/gtest.h>

#include <cstdio>

#include "host/thread.h"
#include "host/time.h"

TEST(HostTime, a_deadline_sleep_ends_at_the_deadline_or_after_at_most_one_capped_wait) {
  int64_t now = host_perf_counter();
  EXPECT_TRUE(host_sleep_until(now - 1));  // passed: at once
  int64_t soon = host_perf_counter() + 2000000;
  EXPECT_TRUE(host_sleep_until(soon));
  EXPECT_GE(host_perf_counter(), soon);
  // An hour away: one wait of at most 100 ms, and the deadline has not passed.
  int64_t far = host_perf_counter() + int64_t(3600) * host_perf_frequency();
  int64_t before = host_perf_counter();
  EXPECT_FALSE(host_sleep_until(far));
  EXPECT_GE(host_perf_counter() - before, host_perf_frequency() / 10);
}

TEST(HostTime, the_tick_and_the_clocks_agree) {
  uint64_t ms = host_tick_ms(), us = host_clock_us(), ns = host_clock_ns();
  EXPECT_LE(ms, us / 1000 + 1);
  EXPECT_LE(us, ns / 1000 + 1);
  EXPECT_GE(host_tick_ms(), ms);
}

TEST(HostTime, time_critical_priority_is_granted_or_left_normal_without_a_word) {
  int before = host_thread_priority_level();
  std::fflush(stderr);
  testing::internal::CaptureStderr();
  int got = host_thread_set_priority_time_critical();
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said.empty()) << said;
  EXPECT_EQ(got, host_thread_priority_level());
  EXPECT_LE(got, before);
  host_timer_slack_min();
}
