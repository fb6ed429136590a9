/*
 * Drives the timer system calls through the syscall table as a guest thread would, and checks the
 * ticks that arrive on an event queue. The usual path is create a timer and a queue, connect them,
 * start the timer, then receive or drain events. A blocking receive leaves the event in registers
 * 4 to 7 of the fixture's context, while a drain copies events out of guest memory. The last word
 * of an event is the tick's expiry, and its exact steps reveal lost or doubled ticks even when the
 * host runs late.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/ppu_context.h"
#include "core/syscall.h"
#include "kernel/event.h"
#include "kernel/kernel_services.h"
#include "kernel/timer.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"

namespace {

using clk = std::chrono::steady_clock;


// Scratch words for results: the timer id goes here, the queue id at +4 and the drained event
// count at +8, so one call does not overwrite another's answer.
constexpr uint32_t kOut = 0x00300000;
constexpr uint32_t kEvents = 0x00301000;  // 127 events of 32 bytes


class TimerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("PS3_VERBOSE", "0", 1);
    tw_test_guest_space();
  }
  // Installing again before each test has to leave the timer and queue tables empty, because some
  // tests count on ids starting at 1.
  void SetUp() override {
    ctx_.tid = 1;
    ppu_tb.current = &ctx_;
    lv2_install_event_syscalls(lv2_syscall_table);
    lv2_timer_install(lv2_syscall_table);
  }
  // A failed ASSERT leaves the test body before its own stop call, so running timers are ended
  // here. The global pointer is cleared because ctx_ dies with the fixture.
  void TearDown() override {
    lv2_timer_install(lv2_syscall_table);  // stops whatever still runs
    ppu_tb.current = nullptr;
  }
  uint64_t sc(int n, std::initializer_list<uint64_t> args) { return tw_test_syscall(&ctx_, n, args); }
  // Uses EXPECT because ASSERT cannot return from a function with a result; after a failed create
  // the returned id is whatever the word held before.
  uint32_t make_timer() {
    EXPECT_EQ(sc(lv2sc::sys_timer_create, {kOut}), 0u);
    return guest_read32(kOut);
  }
  // The size of 127 matches the room at kEvents, so one drain can empty a full queue.
  uint32_t make_queue() {
    EXPECT_EQ(sc(lv2sc::sys_event_queue_create, {kOut + 4, 0, 0, 127}), 0u);
    return guest_read32(kOut + 4);
  }
  // Takes everything the queue holds now.
  std::vector<lv2_event> take_all(uint32_t q) {
    std::vector<lv2_event> v;
    // Does not block: an empty queue still answers 0, with a count of 0, and gives an empty
    // vector.
    EXPECT_EQ(sc(lv2sc::sys_event_queue_tryreceive, {q, kEvents, 127, kOut + 8}), 0u);
    uint32_t n = guest_read32(kOut + 8);
    for (uint32_t i = 0; i < n; i++) {
      // Events lie back to back as four 64-bit words, so event 2 starts at 0x00301040.
      uint32_t ea = kEvents + 32 * i;
      v.push_back({guest_read64(ea), guest_read64(ea + 8), guest_read64(ea + 16), guest_read64(ea + 24)});
    }
    return v;
  }
  ppu_context ctx_{};
};

TEST_F(TimerTest, install_fills_the_six_slots) {
  for (int n : {70, 71, 73, 74, 75, 76}) EXPECT_NE(lv2_syscall_table[n], nullptr) << n;
}

TEST_F(TimerTest, events_carry_the_connect_words_and_the_expiry_grows_by_the_period) {
  uint32_t t = make_timer(), q = make_queue();
  // Three different words, so that a mix-up between source, data1 and data2 would show.
  ASSERT_EQ(sc(lv2sc::sys_timer_connect_event_queue, {t, q, 0x5055, 0xD1, 0xD2}), 0u);
  constexpr uint64_t kPeriod = 16666;
  auto t0 = clk::now();
  ASSERT_EQ(sc(lv2sc::sys_timer_start, {t, 0, kPeriod}), 0u);
  std::vector<lv2_event> got;
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(sc(lv2sc::sys_event_queue_receive, {q, kEvents, 2'000'000}), 0u);
    got.push_back({ctx_.gpr[4], ctx_.gpr[5], ctx_.gpr[6], ctx_.gpr[7]});
  }
  uint64_t took = tw_ms_since(t0);
  ASSERT_EQ(sc(lv2sc::sys_timer_stop, {t}), 0u);
  // Six periods of 16666 us make 99.996 ms, so 96 ms leaves room for rounding but still fails if
  // the first tick comes at once instead of one period after the start. The upper limit is loose
  // for loaded machines.
  EXPECT_GE(took, 6 * 16u);
  EXPECT_LT(took, 3000u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].source, 0x5055u);
    EXPECT_EQ(got[i].data1, 0xD1u);
    EXPECT_EQ(got[i].data2, 0xD2u);
    if (i) {
      EXPECT_EQ(got[i].data3 - got[i - 1].data3, kPeriod) << i;
    }
  }
}

TEST_F(TimerTest, short_periods_tick_every_millisecond) {
  uint32_t t = make_timer(), q = make_queue();
  ASSERT_EQ(sc(lv2sc::sys_timer_connect_event_queue, {t, q, 0, 0, 0}), 0u);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(sc(lv2sc::sys_timer_start, {t, 0, 500}), 0u);
  std::vector<uint64_t> expiries;
  for (int i = 0; i < 10; i++) {
    // The buffer address can be 0 here because the event is read from the registers.
    ASSERT_EQ(sc(lv2sc::sys_event_queue_receive, {q, 0, 10'000'000}), 0u);
    expiries.push_back(ctx_.gpr[7]);
  }
  ASSERT_EQ(sc(lv2sc::sys_timer_stop, {t}), 0u);
  // Taken after the stop, so the counted ticks fall inside the measured time. For 20 ms the limit
  // is 22 events, where one per 500 us would give about 40.
  auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  for (auto& e : take_all(q)) expiries.push_back(e.data3);
  // A period under 1 ms ticks at most once a millisecond (500 us would give two a
  // millisecond); the expiry word still steps by the period.
  EXPECT_LE(expiries.size(), size_t(elapsed_ms) + 2);
  for (size_t i = 1; i < expiries.size(); i++) ASSERT_EQ(expiries[i] - expiries[i - 1], 500u);
}

TEST_F(TimerTest, start_and_stop_answers) {
  uint32_t t = make_timer();
  // The rows run in order on one timer and depend on the state left by the rows before. Id t + 1
  // is free because a single timer exists, 65 lies past the last slot, and queue 7 is accepted
  // without existing because connect checks just the range.
  struct { const char* what; int slot; std::initializer_list<uint64_t> args; uint64_t rc; } steps[] = {
      {"stop while stopped", 74, {t}, 0},
      {"start with period 0", 73, {t, 0, 0}, lv2_err(CELL_EINVAL)},
      {"start", 73, {t, 0, 10000}, 0},
      {"start again", 73, {t, 0, 10000}, lv2_err(CELL_EBUSY)},
      {"stop", 74, {t}, 0},
      {"stop again", 74, {t}, 0},
      {"start bad id", 73, {0, 0, 1000}, lv2_err(CELL_ESRCH)},
      {"start free id", 73, {t + 1, 0, 1000}, lv2_err(CELL_ESRCH)},
      {"stop bad id", 74, {65}, lv2_err(CELL_ESRCH)},
      {"connect queue 0", 75, {t, 0, 0, 0, 0}, lv2_err(CELL_ESRCH)},
      {"connect queue 129", 75, {t, 129, 0, 0, 0}, lv2_err(CELL_ESRCH)},
      {"connect free queue in range", 75, {t, 7, 0, 0, 0}, 0},
      {"disconnect", 76, {t}, 0},
      {"disconnect bad id", 76, {t + 1}, lv2_err(CELL_ESRCH)},
      {"destroy", 71, {t}, 0},
      {"destroy again", 71, {t}, lv2_err(CELL_ESRCH)},
  };
  for (auto& s : steps) EXPECT_EQ(sc(s.slot, s.args), s.rc) << s.what;
}

TEST_F(TimerTest, a_queue_that_does_not_exist_yet_gets_nothing_until_it_does) {
  uint32_t t = make_timer();
  // Names the queue by the id it will get later; the first queue of a test is number 1, which is
  // asserted below.
  ASSERT_EQ(sc(lv2sc::sys_timer_connect_event_queue, {t, 1, 0xAB, 0, 0}), 0u);
  ASSERT_EQ(sc(lv2sc::sys_timer_start, {t, 0, 2000}), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  uint32_t q = make_queue();
  ASSERT_EQ(q, 1u);
  ASSERT_EQ(sc(lv2sc::sys_event_queue_receive, {q, 0, 10'000'000}), 0u);
  EXPECT_EQ(ctx_.gpr[4], 0xABu);
  // Disconnected, a running timer pushes nothing.
  ASSERT_EQ(sc(lv2sc::sys_timer_disconnect_event_queue, {t}), 0u);
  // Lets a tick that was already under way land and be drained, so the 30 ms wait after it, 15
  // periods long, must time out.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  take_all(q);
  EXPECT_EQ(sc(lv2sc::sys_event_queue_receive, {q, 0, 30'000}), lv2_err(CELL_ETIMEDOUT));
  EXPECT_EQ(sc(lv2sc::sys_timer_stop, {t}), 0u);
}

TEST_F(TimerTest, a_restarted_timer_never_ticks_twice) {
  uint32_t t = make_timer(), q = make_queue();
  ASSERT_EQ(sc(lv2sc::sys_timer_connect_event_queue, {t, q, 0, 0, 0}), 0u);
  // Each stop follows its start well within the 10 ms period, so a thread that missed its stop
  // could live on into the next start.
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(sc(lv2sc::sys_timer_start, {t, 0, 10000}), 0u);
    ASSERT_EQ(sc(lv2sc::sys_timer_stop, {t}), 0u);
  }
  take_all(q);
  auto t0 = clk::now();
  ASSERT_EQ(sc(lv2sc::sys_timer_start, {t, 0, 10000}), 0u);
  // Three ticks at least, then long enough for a leftover thread to show.
  std::vector<lv2_event> got;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(sc(lv2sc::sys_event_queue_receive, {q, 0, 10'000'000}), 0u);
    got.push_back({ctx_.gpr[4], ctx_.gpr[5], ctx_.gpr[6], ctx_.gpr[7]});
  }
  // About 17 more periods, so that doubled ticks would far exceed the slack of two in the limit
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(170));
  ASSERT_EQ(sc(lv2sc::sys_timer_stop, {t}), 0u);
  double elapsed_ms = tw_ms_since(t0);
  for (auto& e : take_all(q)) got.push_back(e);
  // One thread ticks at most once a period of the time it ran, however long the
  // machine kept this thread from stopping it; a leftover thread would double that.
  EXPECT_LE(got.size(), size_t(elapsed_ms / 10) + 2) << elapsed_ms << " ms";
  for (size_t i = 1; i < got.size(); i++) ASSERT_EQ(got[i].data3 - got[i - 1].data3, 10000u);
}

TEST_F(TimerTest, stop_and_destroy_end_the_ticks) {
  uint32_t t = make_timer(), q = make_queue();
  ASSERT_EQ(sc(lv2sc::sys_timer_connect_event_queue, {t, q, 0, 0, 0}), 0u);
  ASSERT_EQ(sc(lv2sc::sys_timer_start, {t, 0, 1000}), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(sc(lv2sc::sys_timer_stop, {t}), 0u);
  // Drained right after the stop: a tick pushed once stop has returned would turn up in the second
  // drain.
  take_all(q);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(take_all(q).empty());

  ASSERT_EQ(sc(lv2sc::sys_timer_start, {t, 0, 1000}), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Destroys the timer while it runs, without a stop first; this must succeed and end the ticks
  // just as stop does.
  ASSERT_EQ(sc(lv2sc::sys_timer_destroy, {t}), 0u);
  take_all(q);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(take_all(q).empty());
  EXPECT_EQ(make_timer(), t);  // the id is free for the next create
}

TEST_F(TimerTest, a_full_queue_drops_ticks_and_the_expiry_still_advances) {
  uint32_t t = make_timer();
  // Holds two events instead of 127, so it is full after about two periods.
  ASSERT_EQ(sc(lv2sc::sys_event_queue_create, {kOut + 4, 0, 0, 2}), 0u);
  uint32_t q = guest_read32(kOut + 4);
  ASSERT_EQ(sc(lv2sc::sys_timer_connect_event_queue, {t, q, 0, 0, 0}), 0u);
  // A drop needs a round of the timer's thread while the ring is full; on a loaded
  // machine that thread may not run in a given wait, so wait longer until one shows.
  bool dropped = false;
  for (int attempt = 1; attempt <= 20 && !dropped; attempt++) {
    ASSERT_EQ(sc(lv2sc::sys_timer_start, {t, 0, 1000}), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 * attempt));
    auto first = take_all(q);
    ASSERT_LE(first.size(), 2u);  // the ring holds two
    // With fewer than two events the ring was not full and nothing can have been dropped, so the
    // next attempt waits longer.
    if (first.size() == 2) {
      ASSERT_EQ(first[1].data3 - first[0].data3, 1000u);
      // The first tick after the drain shows what was lost. If the ring kept expiries 1000 and
      // 2000 and the next to arrive is 31000, the gap is 29000, meaning 28 ticks were dropped. A
      // gap of exactly 1000 proves nothing and leads to another attempt.
      ASSERT_EQ(sc(lv2sc::sys_event_queue_receive, {q, 0, 10'000'000}), 0u);
      // Dropped ticks leave a gap of a whole number of periods above one.
      uint64_t gap = ctx_.gpr[7] - first[1].data3;
      EXPECT_EQ(gap % 1000, 0u);
      dropped = gap > 1000;
    }
    ASSERT_EQ(sc(lv2sc::sys_timer_stop, {t}), 0u);
    take_all(q);
  }
  EXPECT_TRUE(dropped);
}

TEST_F(TimerTest, sixty_four_timers_at_most) {
  // Ids are handed out from 1 upwards with no gaps, and one create beyond the last slot must
  // answer EAGAIN.
  for (uint32_t i = 1; i <= kTimerSlots; i++) ASSERT_EQ(make_timer(), i);
  EXPECT_EQ(sc(lv2sc::sys_timer_create, {kOut}), lv2_err(CELL_EAGAIN));
}

}  // namespace

namespace {

TEST_F(TimerTest, a_timer_and_a_thread_feed_one_queue_that_main_drains_in_order) {
  uint32_t t = make_timer(), q = make_queue();
  ASSERT_EQ(sc(lv2sc::sys_timer_connect_event_queue, {t, q, 0x71, 0, 0}), 0u);
  ASSERT_EQ(sc(lv2sc::sys_timer_start, {t, 0, 2000}), 0u);
  // Sends again until the queue accepts, since a full ring refuses the event and a lost one would
  // break the count main checks. The short pauses stretch the feed over several 2 ms periods, so
  // that ticks mix with it.
  std::thread feeder([&] {
    for (uint64_t i = 0; i < 200; i++) {
      while (lv2_event_queue_send(q, 0x72, i, 0, 0) != 0) std::this_thread::yield();
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  uint64_t next = 0, ticks = 0, last_expiry = 0;
  while (next < 200 || ticks < 5) {
    ASSERT_EQ(sc(lv2sc::sys_event_queue_receive, {q, kEvents, 2'000'000}), 0u);
    if (ctx_.gpr[4] == 0x72) {
      ASSERT_EQ(ctx_.gpr[5], next++);
    } else {
      ASSERT_EQ(ctx_.gpr[4], 0x71u);
      // The first tick has no predecessor to compare with. Later steps may be several periods
      // long, because ticks are dropped while the feeder keeps the ring full.
      if (ticks++) {
        ASSERT_EQ((ctx_.gpr[7] - last_expiry) % 2000, 0u);
      }
      ASSERT_GT(ctx_.gpr[7], last_expiry);
      last_expiry = ctx_.gpr[7];
    }
  }
  feeder.join();
  EXPECT_EQ(sc(lv2sc::sys_timer_stop, {t}), 0u);
}

}  // namespace

namespace {

TEST_F(TimerTest, a_start_that_races_a_destroy_never_revives_the_timer) {
  uint32_t q = make_queue();
  for (int i = 0; i < 500; i++) {
    uint32_t t = make_timer();
    ASSERT_EQ(sc(lv2sc::sys_timer_connect_event_queue, {t, q, 0, 0, 0}), 0u);
    // Running, so a start that comes first answers busy and one that comes after
    // the destroy finds no timer: success is never a right answer.
    ASSERT_EQ(sc(lv2sc::sys_timer_start, {t, 0, 1000}), 0u);
    // Both threads spin on these flags, so the slow creation of the thread is over before the race
    // begins.
    std::atomic<bool> go{false}, ready{false};
    uint64_t rc = 0;
    std::thread starter([&] {
      // Has its own context because main uses ctx_ for the destroy at the same time.
      ppu_context c{};
      ready = true;
      while (!go) {
      }
      rc = tw_test_syscall(&c, lv2sc::sys_timer_start, t, 0, 1000);
    });
    while (!ready) {
    }
    go = true;
    // Spread the destroy over the steps of the start.
    std::atomic<int> spin{0};
    // Delays the destroy by 0 to 63 extra rounds, a pattern that repeats every 64 passes; the
    // atomic counter keeps the loop from being optimised away.
    while (spin.fetch_add(1, std::memory_order_relaxed) < i % 64) {
    }
    ASSERT_EQ(sc(lv2sc::sys_timer_destroy, {t}), 0u);
    // The join also makes it valid to read rc, which is a plain variable written by the other
    // thread.
    starter.join();
    ASSERT_TRUE(rc == lv2_err(CELL_EBUSY) || rc == lv2_err(CELL_ESRCH)) << std::hex << rc;
  }
  take_all(q);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // A timer revived after its destroy would tick on with nobody to stop it.
  EXPECT_TRUE(take_all(q).empty());
}

}  // namespace

namespace {

TEST_F(TimerTest, the_longest_period_never_ticks_and_stops_at_once) {
  uint32_t t = make_timer(), q = make_queue();
  ASSERT_EQ(sc(lv2sc::sys_timer_connect_event_queue, {t, q, 0, 0, 0}), 0u);
  // Adding this period to the current time without a check would wrap to a moment just past, and
  // the timer would tick at once.
  ASSERT_EQ(sc(lv2sc::sys_timer_start, {t, 0, ~0ull}), 0u);
  EXPECT_EQ(sc(lv2sc::sys_event_queue_receive, {q, 0, 100'000}), lv2_err(CELL_ETIMEDOUT));
  // The first measured run stops the timer started above; later runs find it stopped and must
  // start it again, outside the timed part.
  bool started = true;
  double took = tw_fastest_ms(1000, [&] {
    if (!started) {
      EXPECT_EQ(sc(lv2sc::sys_timer_start, {t, 0, ~0ull}), 0u);
    }
    started = false;
    auto t0 = clk::now();
    EXPECT_EQ(sc(lv2sc::sys_timer_stop, {t}), 0u);
    return tw_ms_since(t0);
  });
  // Stop has to wake a thread that is waiting for a practically endless deadline, not sit the wait
  // out.
  EXPECT_LT(took, 1000u);
}

}  // namespace
