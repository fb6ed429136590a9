/*
 * Checks the guest clock, the deadline helpers and the timer system calls against the host's
 * performance counter. Handlers are called directly with r3 and r4 set, so neither the dispatcher
 * nor the table takes part except in the install case. Lower bounds on a sleep apply to each run,
 * because a guest must never wake early, while upper bounds in the short sleep cases apply to the
 * fastest run, since a busy host can delay any single one. Results that go to guest memory are
 * preset to a pattern, so that an unwritten word shows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <vector>
#include <thread>
#include <atomic>
#include <ctime>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/syscall.h"
#include "core/timebase.h"
#include "host/time.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"

namespace {

constexpr uint32_t kOut = 0x10300000;

// Rounding both ends down cannot make a sleep of whole microseconds look too short: from 1.9 to
// 2.9 reads as 1 to 2, still a difference of 1.
uint64_t now_us() { return host_clock_ns() / 1000; }

class TimeBase : public ::testing::Test {
 protected:
  void SetUp() override { tw_test_guest_space(); }
  ppu_context ctx{};
  // Arguments left out are passed as 0, which is also a null address. Only r3 and r4 are set, so
  // tid and lr keep what the case stored in the context.
  uint64_t call(uint64_t (*fn)(ppu_context*), uint64_t r3 = 0, uint64_t r4 = 0) {
    ctx.gpr[3] = r3;
    ctx.gpr[4] = r4;
    return fn(&ctx);
  }
};

TEST_F(TimeBase, one_second_of_host_time_is_79_8_million_ticks) {
  // Has to be the first read of the time base in the process: it fixes the origin and therefore
  // returns exactly 0.
  EXPECT_EQ(guest_time_base(), 0u) << "the first read sets the origin";
  int64_t f = host_perf_frequency();
  // The host counter is read outside the two guest reads, before the first and after the last. The
  // guest interval lies within the host's, so its ticks cannot exceed the host time x 79.8
  // million, plus 1 for rounding.
  int64_t p0 = host_perf_counter();
  uint64_t t0 = guest_time_base();
  host_sleep_us(1000000);
  uint64_t t1 = guest_time_base();
  int64_t p1 = host_perf_counter();
  double host_s = double(p1 - p0) / double(f);
  double ticks = double(t1 - t0);
  EXPECT_GE(ticks, 79800000.0);
  EXPECT_LE(ticks, host_s * 79800000.0 + 1);
  EXPECT_LT(ticks, 1.5 * 79800000.0);
  EXPECT_EQ(call(sys_time_get_timebase_frequency), 79800000u);
}

TEST_F(TimeBase, the_time_base_is_monotonic_across_reads) {
  uint64_t last = guest_time_base();
  for (int i = 0; i < 100000; i++) {
    uint64_t t = guest_time_base();
    // Equal values are allowed: a tick lasts about 12.5 ns, so two quick reads can fall into the
    // same one.
    ASSERT_GE(t, last);
    last = t;
  }
}

TEST_F(TimeBase, deadlines_from_zero_pass_at_once_and_long_ones_never_expire_early) {
  // A timeout of 0 gives a deadline that has already passed at the first look, so a wait that uses
  // it polls once and does not block.
  int64_t d0 = lv2_deadline_from_us(0);
  EXPECT_TRUE(lv2_deadline_passed(d0));
  EXPECT_EQ(lv2_deadline_remaining_us(d0), 0u);
  int64_t d = lv2_deadline_from_us(200000);
  EXPECT_FALSE(lv2_deadline_passed(d));
  uint64_t left = lv2_deadline_remaining_us(d);
  EXPECT_GT(left, 100000u);
  EXPECT_LE(left, 200000u);
  // Timeouts whose tick count overflows 64 bits when multiplied naively.
  for (uint64_t us : {uint64_t(1) << 34, uint64_t(1) << 40, uint64_t(INT64_MAX), ~uint64_t(0)}) {
    int64_t far = lv2_deadline_from_us(us);
    EXPECT_FALSE(lv2_deadline_passed(far)) << us;
    // A huge timeout may be shortened, but at least 2^33 microseconds, about 2.4 hours, must
    // remain. The smaller of the two values is taken so that a shorter request would be held to
    // its own length.
    EXPECT_GE(lv2_deadline_remaining_us(far), std::min<uint64_t>(us, uint64_t(1) << 33)) << us;
  }
}

// Timed waits end on a remaining time of 0: it must not come before the deadline,
// also when less than a microsecond is left.
TEST_F(TimeBase, remaining_time_is_zero_only_once_the_deadline_has_passed) {
  // With a counter of 1 GHz this is 500 ticks. The lower limit of 1 keeps the deadline ahead of
  // the clock when the counter runs below 2 MHz.
  const int64_t sub_us = std::max<int64_t>(1, host_perf_frequency() / 2000000);  // half a microsecond
  int early = 0;
  for (int i = 0; i < 2000; i++) {
    int64_t d = host_perf_counter() + sub_us;
    uint64_t left = lv2_deadline_remaining_us(d);
    // The counter is read again after the answer. If it is still below the deadline then, the 0
    // was certainly given too soon, so the check raises no false alarm.
    if (left == 0 && host_perf_counter() < d) early++;
  }
  EXPECT_EQ(early, 0);
  int64_t d = lv2_deadline_from_us(1500);
  uint64_t left = lv2_deadline_remaining_us(d);
  EXPECT_GE(left, 1u);
  EXPECT_LE(left, 1500u);
}

TEST_F(TimeBase, usleep_takes_the_path_of_its_length) {
  struct row {
    uint64_t us;
    // Both limits are in microseconds. The lower one is the requested time itself, and the upper
    // one leaves wide room for scheduling.
    uint64_t at_least, below;
  } rows[] = {
      {0, 0, 20000},  // at once
      {1, 1, 50000},
      {999, 999, 100000},  // spins with yields
      {1000, 1000, 200000},  // timer
      {25000, 25000, 500000},
  };
  ctx.tid = 5;
  testing::internal::CaptureStderr();
  for (const row& r : rows) {
    // The lower bound is checked inside the body and so in each run. The upper bound is held only
    // against the fastest one.
    double fastest = tw_fastest_ms(r.below / 1000.0, [&] {
      uint64_t t0 = now_us();
      EXPECT_EQ(call(sys_timer_usleep, r.us), 0u);
      uint64_t took = now_us() - t0;
      EXPECT_GE(took, r.at_least) << r.us;
      return took / 1000.0;
    });
    EXPECT_LT(fastest, r.below / 1000.0) << r.us;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("timer_usleep(999 us)"), std::string::npos) << err;
}

// Many guest threads sleeping on every path of system call 141 (and one in 142)
// while as many host threads keep every processor busy: no sleep ends early.
TEST_F(TimeBase, sleeps_under_load_never_end_before_their_time) {
  // hardware_concurrency may return 0 when the count is unknown, so at least two threads keep the
  // processors busy.
  const unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
  // 999, 1000 and 1001 sit around the length where spinning gives way to the timer.
  const uint64_t lengths[] = {1, 37, 500, 999, 1000, 1001, 2500, 12000};
  const int64_t f = host_perf_frequency();
  std::atomic<bool> stop{false};
  std::atomic<int> early{0}, calls{0};
  std::atomic<uint64_t> worst_early_ticks{0};
  testing::internal::CaptureStderr();
  std::vector<std::thread> hogs, sleepers;
  for (unsigned i = 0; i < cpus; i++)
    hogs.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  auto check = [&](int64_t took, uint64_t us) {
    // The wanted time in counter ticks, rounded down: 37 microseconds at 1 GHz are 37000 ticks.
    int64_t want = int64_t(us) * f / 1000000;
    if (took < want) {
      early++;
      uint64_t by = uint64_t(want - took), w = worst_early_ticks.load();
      // Keeps the maximum over all threads. A failed exchange loads the current value into w, so
      // the loop ends as soon as another thread has stored a larger one.
      while (by > w && !worst_early_ticks.compare_exchange_weak(w, by)) {
      }
    }
  };
  for (unsigned t = 0; t < cpus + 8; t++)
    sleepers.emplace_back([&, t] {
      ppu_context c{};
      c.tid = 0x100 + t;
      c.lr = 0x10000 + t * 4;
      for (int round = 0; round < 6; round++)
        for (size_t k = 0; k < std::size(lengths); k++) {
          // The start in the list is shifted by the thread's number, so different lengths are
          // asleep at the same moment.
          uint64_t us = lengths[(k + t) % std::size(lengths)];
          c.gpr[3] = us;
          int64_t t0 = host_perf_counter();
          uint64_t r = sys_timer_usleep(&c);
          check(host_perf_counter() - t0, us);
          // Adds 1000 to the same counter, so in the failure message a wrong result stands out
          // from a few early wake-ups.
          if (r != 0) early += 1000;
          calls++;
        }
    });
  // One sleeper uses call 142, which counts in seconds. It does not add to calls, so the total
  // expected below leaves it out.
  sleepers.emplace_back([&] {
    ppu_context c{};
    c.gpr[3] = 1;  // seconds
    int64_t t0 = host_perf_counter();
    EXPECT_EQ(sys_timer_sleep(&c), 0u);
    check(host_perf_counter() - t0, 1000000);
  });
  int64_t t0 = host_perf_counter();
  for (auto& t : sleepers) t.join();
  // The load stops only after the last sleeper has finished, so every sleep ran against busy
  // processors.
  stop = true;
  for (auto& t : hogs) t.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(early.load(), 0) << "worst by " << worst_early_ticks.load() << " ticks";
  // Each thread makes 6 rounds of 8 lengths. With 4 processors that is 12 x 48 = 576 calls.
  EXPECT_EQ(calls.load(), int(cpus + 8) * 6 * int(std::size(lengths)));
  EXPECT_LT(host_perf_counter() - t0, 60 * f) << "a sleep that never ends";
}

TEST_F(TimeBase, usleep_reports_only_its_first_sixty_calls) {
  testing::internal::CaptureStderr();
  // A length of 0 returns at once but still uses up one of the sixty reports.
  for (int i = 0; i < 70; i++) call(sys_timer_usleep, 0);
  std::string err = testing::internal::GetCapturedStderr();
  size_t n = 0;
  for (size_t p = err.find("[WAIT]"); p != std::string::npos; p = err.find("[WAIT]", p + 1)) n++;
  EXPECT_EQ(n, 60u);
}

TEST_F(TimeBase, polltop_prints_the_busiest_sleep_sites) {
  setenv("PS3_POLLTOP", "1", 1);
  testing::internal::CaptureStderr();
  uint64_t t0 = now_us();
  // Runs for 1.3 seconds so that a full one-second window closes and its report is printed.
  for (int i = 0; now_us() - t0 < 1300000; i++) {
    // The sleep sites are told apart by lr. Two calls in three come from 0x1000 and one from
    // 0x2000, so 0x1000 must be listed first.
    ctx.lr = i % 3 ? 0x1000 : 0x2000;
    call(sys_timer_usleep, 1000);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("--- usleep poll sites (last 1s) ---"), std::string::npos) << err.substr(0, 2000);
  size_t a = err.find("lr=0x00001000\n"), b = err.find("lr=0x00002000\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b) << "busiest first";
}

TEST_F(TimeBase, sleep_142_of_zero_seconds_returns_at_once) {
  // The argument is in seconds, so a zero mistaken for even one second would go far beyond the 50
  // ms limit.
  double fastest = tw_fastest_ms(50, [&] {
    uint64_t t0 = now_us();
    EXPECT_EQ(call(sys_timer_sleep, 0), 0u);
    return (now_us() - t0) / 1000.0;
  });
  EXPECT_LT(fastest, 50);
}

// Zone and summer-time words in minutes. The summer column is checked through
// lv2_time_zone_words at a July date; December (today) through system call 144.
TEST_F(TimeBase, time_zone_words_follow_tz) {
  const int64_t july = 1784000000;  // 2026-07-14 UTC
  const int64_t january = 1768400000;  // 2026-01-14 UTC
  struct row {
    const char* tz;
    int32_t zone, summer_july, summer_january;
  } rows[] = {
      {"UTC", 0, 0, 0},
      {"Asia/Tokyo", 540, 0, 0},
      {"Europe/Berlin", 60, 60, 0},
      {"America/New_York", -300, 60, 0},
      {"Australia/Sydney", 600, 0, 60},
      {"Asia/Kolkata", 330, 0, 0},
      {"Europe/Dublin", 0, 60, 0},  // tzdata marks its winter offset as the daylight one
  };
  const char* saved = getenv("TZ");
  for (const row& r : rows) {
    setenv("TZ", r.tz, 1);
    // The summer word starts at -1, a value no row expects, so a call that left it alone would
    // fail.
    int32_t zone = 0, summer = -1;
    ASSERT_TRUE(lv2_time_zone_words(july, &zone, &summer)) << r.tz;
    // The zone word is the standard offset in both months, and summer time is kept apart: New York
    // in July is -300 and 60, together four hours behind UTC. In Sydney the 60 belongs to January.
    EXPECT_EQ(zone, r.zone) << r.tz;
    EXPECT_EQ(summer, r.summer_july) << r.tz;
    ASSERT_TRUE(lv2_time_zone_words(january, &zone, &summer)) << r.tz;
    EXPECT_EQ(zone, r.zone) << r.tz;
    EXPECT_EQ(summer, r.summer_january) << r.tz;

    // The system call, today.
    int32_t z_now, s_now;
    // Today's summer word depends on the date of the run, so it is computed here instead of taken
    // from the table. The zone word does not change and is compared with the row.
    ASSERT_TRUE(lv2_time_zone_words(int64_t(std::time(nullptr)), &z_now, &s_now));
    guest_write32(kOut, 0xAAAAAAAA);
    guest_write32(kOut + 4, 0xAAAAAAAA);
    EXPECT_EQ(call(sys_time_get_timezone, kOut, kOut + 4), 0u) << r.tz;
    EXPECT_EQ(int32_t(guest_read32(kOut)), r.zone) << r.tz;
    EXPECT_EQ(int32_t(guest_read32(kOut + 4)), s_now) << r.tz;
  }
  if (saved) setenv("TZ", saved, 1);
  else unsetenv("TZ");
}

// Each row has at least one bad address: null, or so close to the top that a 4-byte word would run
// past 32 bits. Where the other address is kOut, its unchanged word shows that both are checked
// before either is written.
TEST_F(TimeBase, sc_144_rejects_bad_addresses_without_writing) {
  guest_write32(kOut, 0x55555555);
  struct row {
    uint64_t r3, r4;
  } rows[] = {{0xFFFFFFFE, kOut}, {kOut, 0xFFFFFFFD}, {0, kOut}, {kOut, 0}, {0xFFFFFFFC, 0}};
  for (const row& r : rows) {
    EXPECT_EQ(call(sys_time_get_timezone, r.r3, r.r4), lv2_err(CELL_EFAULT)) << std::hex << r.r3 << " " << r.r4;
    EXPECT_EQ(guest_read32(kOut), 0x55555555u);
  }
}

TEST_F(TimeBase, sc_145_writes_seconds_and_only_the_wanted_nanoseconds) {
  guest_write64(kOut, ~0ull);
  guest_write64(kOut + 8, ~0ull);
  EXPECT_EQ(call(sys_time_get_current_time, kOut, 0), 0u);
  uint64_t sec = guest_read64(kOut);
  // Read after the call, so it can be one second ahead when a second ends in between. The call
  // counts seconds of the host's performance counter, not calendar time.
  uint64_t host_sec = uint64_t(host_perf_counter() / host_perf_frequency());
  EXPECT_LE(sec, host_sec);
  EXPECT_GE(sec + 1, host_sec);
  EXPECT_EQ(guest_read64(kOut + 8), ~0ull) << "r4 = 0 writes no nanoseconds";
  EXPECT_EQ(call(sys_time_get_current_time, kOut, kOut + 8), 0u);
  EXPECT_LT(guest_read64(kOut + 8), 1000000000u);
}

TEST_F(TimeBase, install_fills_the_time_slots) {
  // A table of null pointers instead of the full install: 143 and 146 must stay null, so this
  // function writes its own slots and puts no marker into the gaps.
  static lv2_syscall_fn table[kSyscallSlots] = {};
  lv2_install_timer_syscalls(table);
  EXPECT_EQ(table[141], &sys_timer_usleep);
  EXPECT_EQ(table[142], &sys_timer_sleep);
  EXPECT_EQ(table[144], &sys_time_get_timezone);
  EXPECT_EQ(table[145], &sys_time_get_current_time);
  EXPECT_EQ(table[147], &sys_time_get_timebase_frequency);
  EXPECT_EQ(table[143], nullptr);
  EXPECT_EQ(table[146], nullptr);
}

}  // namespace
