/*
 * Exercises the host synchronization primitives: semaphore, event, combined wait, futex mutex, raw
 * futex wait and condition variable. Timeouts are passed in microseconds, while elapsed time is
 * checked in milliseconds; -1 waits without a limit and 0 only polls. Single-threaded cases pin
 * down exact counts and return values, and threaded ones compare a final total with the number of
 * operations started. Since several waits have no limit, a lost wake shows up as a hung test
 * rather than a failed expectation.
 */
#include "host/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include "tests/support/test_util.h"

namespace {
using clk = std::chrono::steady_clock;
TEST(HostSemaphore, count_is_exact_and_the_maximum_refuses_a_post_whole) {
  host_semaphore s(2, 5);
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(s.count(), 2);
  EXPECT_TRUE(s.post(3));
  EXPECT_EQ(s.count(), 5);
  EXPECT_FALSE(s.post(1));
  EXPECT_EQ(s.count(), 5);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(s.try_wait());
  EXPECT_FALSE(s.try_wait());
  EXPECT_EQ(s.count(), 0);
  EXPECT_FALSE(s.post(6));  // more than the maximum at once adds nothing
  EXPECT_EQ(s.count(), 0);
  host_semaphore big(0, 0x7FFFFFFF);
  EXPECT_TRUE(big.post(0x7FFFFFFF));
  // The sum would be 0xFFFFFFFE, which reads as -2 in a signed 32-bit int and would slip under a
  // plain comparison with the maximum.
  EXPECT_FALSE(big.post(0x7FFFFFFF));  // no 32-bit wrap
  EXPECT_EQ(big.count(), 0x7FFFFFFF);
  host_semaphore bad(3, 2);
  EXPECT_FALSE(bad.valid());
}

TEST(HostSemaphore, timed_wait_times_out_within_its_band) {
  host_semaphore s(0, 1);
  auto t0 = clk::now();
  EXPECT_FALSE(s.wait(5000));
  double w = tw_ms_since(t0);
  // 5000 us is 5 ms; the lower bound allows half a millisecond of timer slack, and the loose upper
  // one tolerates a busy machine.
  EXPECT_GE(w, 4.5);
  EXPECT_LT(w, 500.0);
}

TEST(HostSemaphore, concurrent_posts_and_waits_balance) {
  // The maximum is far above the 40000 posts made in total, so none is refused even if both
  // posters finish before a waiter runs.
  host_semaphore s(0, 1000000);
  constexpr int kEach = 20000;
  std::atomic<int> taken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; i++)
    ts.emplace_back([&] {
      for (int k = 0; k < kEach; k++) ASSERT_TRUE(s.post(1));
    });
  for (int i = 0; i < 2; i++)
    ts.emplace_back([&] {
      for (int k = 0; k < kEach; k++)
        if (s.wait(-1)) taken++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(taken, 2 * kEach);
  EXPECT_EQ(s.count(), 0);
}

TEST(HostEvent, auto_reset_releases_one_wait_and_manual_reset_stays_set) {
  host_event a(false, false);
  EXPECT_FALSE(a.wait(0));
  a.set();
  // Setting an event that is already set does not add up: one wait succeeds and the next times
  // out.
  a.set();
  EXPECT_TRUE(a.wait(0));
  EXPECT_FALSE(a.wait(1000));
  host_event m(true, true);
  EXPECT_TRUE(m.wait(0));
  EXPECT_TRUE(m.wait(0));
  m.reset();
  EXPECT_FALSE(m.wait(0));
}

TEST(HostWaitAny, answers_which_object_ended_the_wait) {
  host_semaphore s(0, 4);
  host_event ev(false, false);
  // The result is -1 for a timeout, 0 for the semaphore and 1 for the event.
  EXPECT_EQ(host_wait_sem_or_event(&s, &ev, 2000), -1);
  ev.set();
  EXPECT_EQ(host_wait_sem_or_event(&s, &ev, -1), 1);
  EXPECT_FALSE(ev.wait(0));  // the auto-reset event was consumed
  s.post(1);
  ev.set();
  EXPECT_EQ(host_wait_sem_or_event(&s, &ev, -1), 0);  // the semaphore goes first
  EXPECT_EQ(s.count(), 0);
  EXPECT_TRUE(ev.wait(0));  // and the event stays set for the next wait
  EXPECT_EQ(host_wait_sem_or_event(&s, nullptr, 1000), -1);
  // The event was consumed just above, so only this delayed post can end the wait.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.post(1);
  });
  EXPECT_EQ(host_wait_sem_or_event(&s, &ev, -1), 0);
  t.join();
}

TEST(HostFutex, futex_mutex_excludes_and_a_wait_times_out) {
  host_futex_mutex m;
  // Deliberately not atomic: the total reaches 4 * 50000 only if the mutex keeps the increments
  // apart.
  int64_t counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      for (int k = 0; k < 50000; k++) {
        m.lock();
        counter++;
        m.unlock();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 200000);
  EXPECT_TRUE(m.try_lock());
  // The mutex is not recursive, so even its holder is refused.
  EXPECT_FALSE(m.try_lock());
  m.unlock();

  std::atomic<uint32_t> word{7};
  auto t0 = clk::now();
  // The word still holds the expected 7 and nobody wakes it, so the call sleeps for its full 3 ms.
  EXPECT_FALSE(host_futex_wait(&word, 7, 3000));
  EXPECT_GE(tw_ms_since(t0), 2.5);
  EXPECT_TRUE(host_futex_wait(&word, 8, 3000));  // value differs: no sleep
}

// A timed waiter that gives up leaves the word marked contended; later lockers, timed
// or not, still exclude each other and nobody sleeps through an unlock.
TEST(HostFutex, a_timed_futex_lock_times_out_while_held_and_takes_it_once_released) {
  host_futex_mutex m;
  m.lock();
  std::atomic<bool> timed_out{false};
  std::thread t([&] {
    auto t0 = clk::now();
    EXPECT_FALSE(m.lock_for(3000));
    EXPECT_GE(tw_ms_since(t0), 2.5);
    timed_out = true;
    EXPECT_TRUE(m.lock_for(int64_t(60) * 1000000));  // released by the main thread below
    m.unlock();
  });
  while (!timed_out) std::this_thread::yield();
  m.unlock();
  t.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();

  int64_t counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20000; k++) {
        if (i & 1) {
          // Odd threads alternate a 50 us timeout with a zero one and retry until they own the
          // lock, mixing abandoned waits with the plain lockers.
          while (!m.lock_for(k & 1 ? 0 : 50)) {
          }
        } else {
          m.lock();
        }
        counter++;
        m.unlock();
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(HostCondvar, timed_wait_on_the_monotonic_clock_times_out_and_a_notify_ends_it) {
  std::mutex mu;
  host_condvar cv;
  std::unique_lock<std::mutex> lk(mu);
  auto t0 = clk::now();
  EXPECT_FALSE(cv.wait(lk, 5000));
  EXPECT_GE(tw_ms_since(t0), 4.5);
  bool flag = false;
  // Started while this thread holds mu, so the flag cannot change until cv.wait releases it and
  // the notify cannot be missed.
  std::thread t([&] {
    std::lock_guard<std::mutex> g(mu);
    flag = true;
    cv.notify_all();
  });
  while (!flag) cv.wait(lk, 1000000);
  t.join();
  host_critical_section cs;
  std::unique_lock<host_critical_section> rl(cs);
  EXPECT_FALSE(cv.wait(rl, 1000));
}

// A timeout too long to matter is a wait without end, not one that is already over.
TEST(HostWaits, a_huge_timeout_waits_for_the_wake) {
  // Adding the current time to this, or scaling it to nanoseconds, would overflow and could give a
  // deadline in the past.
  constexpr int64_t kHuge = INT64_MAX - 5;
  std::mutex mu;
  host_condvar cv;
  bool flag = false;
  host_semaphore s(0, 4);
  host_event ev(false, false);
  auto t0 = clk::now();  // before the waker starts: its sleeps all come after it
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard<std::mutex> g(mu);
      flag = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.post(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ev.set();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(cv.wait(lk, kHuge));
    // The waker acts at about 20, 40 and 60 ms; each bound sits 10 ms below its step, so a wait
    // that returns at once is caught.
    EXPECT_GE(tw_ms_since(t0), 10.0);
    while (!flag) EXPECT_TRUE(cv.wait(lk, kHuge));
  }
  EXPECT_TRUE(s.wait(kHuge));
  EXPECT_GE(tw_ms_since(t0), 30.0);
  EXPECT_TRUE(ev.wait(kHuge));
  EXPECT_GE(tw_ms_since(t0), 50.0);
  t.join();
}
}  // namespace
