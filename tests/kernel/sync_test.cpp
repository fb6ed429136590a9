/*
 * Drives the kernel's semaphore, mutex, condition and reader-writer lock calls through the syscall
 * table and checks their answers, their timing and the exclusion they give. The fixture runs the
 * registrars before each test, and its helpers create an object on the main context and read the
 * id back from guest memory. Other guest threads run on host threads with contexts of their own;
 * atomics and waiter counts bring them to a known point before the main thread acts. The last test
 * leaves the fixture and uses threads started by syscall, which share counters in guest memory.
 */
#include "core/error_codes.h"
#include "kernel/lwsync.h"
#include "kernel/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/ppu_thread.h"
#include "core/syscall.h"
#include "kernel/kernel_services.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/test_util.h"

namespace {
// The create helpers share kIdOut, so each reads its id out before returning; a later create
// overwrites the cell. They are meant for the main thread.
constexpr uint32_t kIdOut = 0x00300000, kAttr = 0x00300100, kValue = 0x00300200;

using clk = std::chrono::steady_clock;


struct Sync : ::testing::Test {
  ppu_context* me = nullptr;
  // Running the registrars again empties the semaphore table, so a test can count on its first
  // semaphore having id 1 whatever ran before it.
  void SetUp() override {
    tw_test_guest_space();
    lv2_install_mutex_syscalls(lv2_syscall_table);
    lv2_install_cond_syscalls(lv2_syscall_table);
    lv2_install_semaphore_syscalls(lv2_syscall_table);
    lv2_install_rwlock_syscalls(lv2_syscall_table);
    me = tw_main_context(1);
  }
  uint32_t sem(int32_t init, int32_t max) {
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_create, kIdOut, 0, uint64_t(init), uint64_t(max)), 0u);
    return guest_read32(kIdOut);
  }
  // The 32 attribute bytes are cleared on each call because the area is reused; otherwise the 0x10
  // written at offset 4 for a recursive mutex would leak into the next plain one.
  uint32_t mutex(bool recursive = false) {
    guest_fill(kAttr, 0, 32);
    if (recursive) guest_write32(kAttr + 4, 0x10);
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_create, kIdOut, kAttr), 0u);
    return guest_read32(kIdOut);
  }
  uint32_t cond(uint32_t m) {
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_create, kIdOut, m, 0), 0u);
    return guest_read32(kIdOut);
  }
  uint32_t rwlock() {
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_create, kIdOut, 0), 0u);
    return guest_read32(kIdOut);
  }
  int32_t sem_value(uint32_t id) {
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_get_value, id, kValue), 0u);
    return int32_t(guest_read32(kValue));
  }
};

// ---- semaphores ----

TEST_F(Sync, semaphore_with_max_1_takes_one_post_and_refuses_the_second) {
  uint32_t s = sem(0, 1);
  // Ids start at 1, which leaves 0 free to serve as a bad id in the argument test.
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_post, s, 1), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_post, s, 1), lv2_err(CELL_EBUSY));
  // The refused post must leave the count as it was, neither raised to 2 nor lost.
  EXPECT_EQ(sem_value(s), 1);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_wait, s, 0), 0u);
  EXPECT_EQ(sem_value(s), 0);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_trywait, s), lv2_err(CELL_EBUSY));
}

// A create is refused when the maximum is below 1, when the initial value is negative, or when it
// exceeds the maximum; 4 of 4 is the accepted limit case. Negative values are sign-extended to 64
// bits, so -1 arrives as 0xFFFFFFFFFFFFFFFF.
TEST_F(Sync, semaphore_arguments_are_checked) {
  struct {
    int32_t init, max;
    uint64_t want;
  } creates[] = {{0, 0, lv2_err(CELL_EINVAL)}, {-1, 4, lv2_err(CELL_EINVAL)}, {5, 4, lv2_err(CELL_EINVAL)}, {0, -3, lv2_err(CELL_EINVAL)}, {4, 4, 0}};
  for (auto& c : creates) EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_create, kIdOut, 0, uint64_t(c.init), uint64_t(c.max)), c.want) << c.init << "/" << c.max;
  uint32_t s = sem(0, 10);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_post, s, 0), lv2_err(CELL_EINVAL));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_post, s, uint64_t(-2)), lv2_err(CELL_EINVAL));
  // Three kinds of bad id: 0 lies below the first id, 257 is one past the 256 records, and 99 is
  // in range but was not created.
  for (uint32_t bad : {0u, 257u, 99u}) {
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_post, bad, 1), lv2_err(CELL_ESRCH)) << bad;
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_wait, bad, 1000), lv2_err(CELL_ESRCH)) << bad;
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_trywait, bad), lv2_err(CELL_ESRCH)) << bad;
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_get_value, bad, kValue), lv2_err(CELL_ESRCH)) << bad;
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_destroy, bad), lv2_err(CELL_ESRCH)) << bad;
  }
}

// A try-wait on a free record says what the record still holds; the registrar clears it.
TEST_F(Sync, semaphore_try_wait_on_a_free_record_reports_its_value_and_maximum) {
  uint32_t s = sem(3, 9);
  // The destroy frees the record without wiping it, so the log text checked below still shows
  // value 3 and maximum 9.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_destroy, s), 0u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_trywait, s), lv2_err(CELL_ESRCH));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_trywait, 200), lv2_err(CELL_ESRCH));  // never used
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sem] post(id=" + std::to_string(s) + ") -> ESRCH: slot inactive (value=3 max=9)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[sem] post(id=200) -> ESRCH: slot inactive (value=0 max=0)\n"), std::string::npos) << err;
  lv2_install_semaphore_syscalls(lv2_syscall_table);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_trywait, s), lv2_err(CELL_ESRCH));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("slot inactive (value=0 max=0)"), std::string::npos) << err;
}

TEST_F(Sync, semaphore_post_sums_in_64_bits) {
  uint32_t s = sem(0x7FFFFFFF, 0x7FFFFFFF);
  // The sum is 0xFFFFFFFE, which a signed 32-bit addition would turn into -2 and so let pass the
  // test against the maximum. The post of 1 below gives 0x80000000, negative in the same way.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_post, s, 0x7FFFFFFF), lv2_err(CELL_EBUSY));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_post, s, 1), lv2_err(CELL_EBUSY));
  EXPECT_EQ(sem_value(s), 0x7FFFFFFF);
}

TEST_F(Sync, semaphore_ids_take_the_lowest_free_record_and_the_table_holds_256) {
  for (uint32_t i = 1; i <= kLv2SemaphoreSlots; i++) EXPECT_EQ(sem(0, 1), i);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_create, kIdOut, 0, 0, 1), lv2_err(CELL_EAGAIN));
  // Freed as 7 and then 3, but handed out as 3 and then 7: the lowest free record wins, not the
  // one freed first.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_destroy, 7), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_destroy, 3), 0u);
  EXPECT_EQ(sem(0, 1), 3u);
  EXPECT_EQ(sem(0, 1), 7u);
  // A registrar starts from an empty table.
  lv2_install_semaphore_syscalls(lv2_syscall_table);
  EXPECT_EQ(sem(0, 1), 1u);
}

TEST_F(Sync, semaphore_timed_wait_times_out_within_its_band) {
  uint32_t s = sem(0, 1);
  auto t0 = clk::now();
  // The limit is in microseconds, so 2000 means 2 ms. The lower bound of 1.9 ms leaves a little
  // room for clock rounding, and the wide upper one allows for a busy machine.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_wait, s, 2000), lv2_err(CELL_ETIMEDOUT));
  double waited = tw_ms_since(t0);
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 500.0);
  EXPECT_EQ(sem_value(s), 0);
}

TEST_F(Sync, semaphore_post_wakes_a_sleeping_waiter) {
  uint32_t s = sem(0, 5);
  std::atomic<int> woke{0};
  std::vector<std::unique_ptr<tw_guest_thread>> ts;
  for (int i = 0; i < 3; i++)
    ts.push_back(std::make_unique<tw_guest_thread>(2 + i, [&, s, i](ppu_context* c) {
      // Thread 0 waits without a limit and the other two for 5 seconds, so the posts have to serve
      // both kinds of wait.
      EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_semaphore_wait, s, i == 0 ? 0 : 5000000), 0u);
      woke++;
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke, 0);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_post, s, 2), 0u);
  while (woke < 2) std::this_thread::yield();
  // Gives the third waiter time to wake wrongly: a post of 2 must release exactly two of the
  // three.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke, 2);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_post, s, 1), 0u);
  // The count is read right after the clear, so the test relies on destroying a guest thread to
  // join it.
  ts.clear();
  EXPECT_EQ(woke, 3);
  EXPECT_EQ(sem_value(s), 0);
}

// The platform refuses to destroy an object that threads still wait on.
TEST_F(Sync, destroy_of_a_semaphore_with_a_waiter_answers_busy) {
  uint32_t s = sem(0, 1);
  // The flag says that the thread has started and lv2_semaphore_waiters that it has queued. The
  // destroy needs the second one; before that point it could succeed and leave the thread with a
  // dead id.
  std::atomic<bool> in{false};
  tw_guest_thread t(2, [&](ppu_context* c) {
    in = true;
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_semaphore_wait, s, 0), 0u);
  });
  while (!in || lv2_semaphore_waiters(s) < 1) std::this_thread::yield();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_destroy, s), lv2_err(CELL_EBUSY));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_post, s, 1), 0u);
  t.join();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_destroy, s), 0u);
  // A dead id must answer at once with ESRCH and not run into the 100 microsecond limit.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_wait, s, 100), lv2_err(CELL_ESRCH));
}

// A fake graphics pump: its wake event and a function that records where it ran.
host_event* g_pump_ev = nullptr;
std::atomic<uint64_t> g_pump_tid{0};
std::atomic<int> g_pump_runs{0};
std::atomic<bool> g_waiter_returned{false};
std::atomic<bool> g_returned_during_pump{false};
// Notes the tid of the context it runs under, or 0 when there is none, and whether the waiter had
// already come back. The run counter goes up last, so a test that has seen the new count also sees
// the tid that belongs to it.
void fake_pump() {
  g_pump_tid = ppu_tb.current ? ppu_tb.current->tid : 0;
  if (g_waiter_returned) g_returned_during_pump = true;
  g_pump_runs++;
}
host_event* fake_pump_event(void (**out)()) {
  *out = fake_pump;
  return g_pump_ev;
}

TEST_F(Sync, the_pump_runs_on_the_waiting_thread_while_it_stays_a_waiter) {
  host_event ev(false, false);
  g_pump_ev = &ev;
  // Installed before the waiter starts, so its wait can see the event. The event is a local
  // variable, which is why the provider is set back to null before the test ends.
  lv2_pump_event_provider = fake_pump_event;
  uint32_t s = sem(0, 1);
  std::atomic<bool> in{false};
  tw_guest_thread t(42, [&](ppu_context* c) {
    in = true;
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_semaphore_wait, s, 0), 0u);
    g_waiter_returned = true;
  });
  while (!in || lv2_semaphore_waiters(s) < 1) std::this_thread::yield();
  // A second round shows that the thread went back to sleep after the first pump and can still be
  // reached. In both, the pump must run under tid 42 while the semaphore call has not returned.
  for (int round = 1; round <= 2; round++) {
    ev.set();
    auto t0 = clk::now();
    while (g_pump_runs < round && tw_ms_since(t0) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(g_pump_runs, round);
    EXPECT_EQ(g_pump_tid, 42u);
    EXPECT_FALSE(g_waiter_returned);
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_destroy, s), lv2_err(CELL_EBUSY));  // still a waiter
  }
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_post, s, 1), 0u);
  t.join();
  EXPECT_TRUE(g_waiter_returned);
  EXPECT_FALSE(g_returned_during_pump);
  // A timed wait runs the pump too and still times out.
  ev.set();
  // The first waiter has been joined, so the event can be picked up just by this wait. The third
  // run must therefore carry the main thread's tid 1, and the pump must not count as a unit
  // gained.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_wait, s, 3000), lv2_err(CELL_ETIMEDOUT));
  EXPECT_EQ(g_pump_runs, 3);
  EXPECT_EQ(g_pump_tid, 1u);
  lv2_pump_event_provider = nullptr;
}

// ---- mutexes ----

TEST_F(Sync, mutex_excludes_contending_threads) {
  uint32_t m = mutex();
  constexpr int kThreads = 4, kIters = 20000;
  // Deliberately a plain integer: if two threads got in together, increments would be lost and the
  // sum would miss 4 * 20000 = 80000.
  int64_t counter = 0;
  std::vector<std::unique_ptr<tw_guest_thread>> ts;
  for (int i = 0; i < kThreads; i++)
    ts.push_back(std::make_unique<tw_guest_thread>(10 + i, [&, m](ppu_context* c) {
      for (int k = 0; k < kIters; k++) {
        ASSERT_EQ(tw_test_syscall(c, lv2sc::sys_mutex_lock, m, 0), 0u);
        counter++;
        ASSERT_EQ(tw_test_syscall(c, lv2sc::sys_mutex_unlock, m), 0u);
      }
    }));
  ts.clear();
  EXPECT_EQ(counter, kThreads * kIters);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_destroy, m), 0u);
}

TEST_F(Sync, non_recursive_mutex_relock_would_deadlock_but_trylock_nests) {
  uint32_t m = mutex();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), 0u);
  // A blocking lock by the owner of a non-recursive mutex is refused without changing the count.
  // The trylock below does nest, so two unlocks are due before EPERM.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), lv2_err(CELL_EDEADLK));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_trylock, m), 0u);  // count 2
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), lv2_err(CELL_EPERM));
  uint32_t r = mutex(true);
  for (int i = 0; i < 3; i++) EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, r, 0), 0u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, r), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, r), lv2_err(CELL_EPERM));
}

TEST_F(Sync, mutex_unlock_by_a_thread_that_does_not_hold_it_answers_eperm) {
  uint32_t m = mutex();
  // A context with tid 0 asks to unlock a mutex that nobody holds. If a free mutex marks its
  // missing owner as 0, comparing tids alone would accept this caller.
  ppu_context zero{};
  EXPECT_EQ(tw_test_syscall(&zero, lv2sc::sys_mutex_unlock, m), lv2_err(CELL_EPERM));  // tid 0 and a free mutex
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), 0u);
  tw_guest_thread t(2, [&](ppu_context* c) {
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_mutex_unlock, m), lv2_err(CELL_EPERM));
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_mutex_trylock, m), lv2_err(CELL_EBUSY));
  });
  t.join();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), 0u);
}

TEST_F(Sync, mutex_timed_lock_times_out_and_destroy_refuses_a_held_or_awaited_mutex) {
  uint32_t m = mutex();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_destroy, m), lv2_err(CELL_EBUSY));
  std::atomic<bool> waiting{false};
  tw_guest_thread t(2, [&](ppu_context* c) {
    for (uint64_t tmo : {500ull, 5000ull}) {
      auto t0 = clk::now();
      EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_mutex_lock, m, tmo), lv2_err(CELL_ETIMEDOUT));
      double waited = tw_ms_since(t0);
      // The tolerance scales with the limit: 500 microseconds must last at least 0.45 ms and 5000
      // at least 4.5 ms.
      EXPECT_GE(waited, tmo / 1000.0 * 0.9);
      EXPECT_LT(waited, 500.0);
    }
    // Set before the lock call, so it does not prove that the thread is queued. The main thread
    // sleeps 20 ms more to let it block before the unlock that should hand the mutex over.
    waiting = true;
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_mutex_lock, m, 0), 0u);
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_mutex_unlock, m), 0u);
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), 0u);
  t.join();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_destroy, m), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), lv2_err(CELL_ESRCH));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_destroy, m), lv2_err(CELL_ESRCH));
}

TEST_F(Sync, a_recreated_mutex_id_names_the_new_mutex_in_every_thread) {
  uint32_t m = mutex();
  // Handshake between the threads: 1 means the worker has used the first mutex, 2 that a new one
  // with the same id is held, 3 that the worker has probed it, and 4 that it is gone too. A thread
  // that kept state from its first use would answer for the dead mutex.
  std::atomic<int> step{0};
  tw_guest_thread t(2, [&](ppu_context* c) {
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_mutex_lock, m, 0), 0u);
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_mutex_unlock, m), 0u);
    step = 1;
    while (step != 2) std::this_thread::yield();
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_mutex_trylock, m), lv2_err(CELL_EBUSY));  // the new mutex, held by the main thread
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_mutex_unlock, m), lv2_err(CELL_EPERM));
    step = 3;
    while (step != 4) std::this_thread::yield();
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_mutex_lock, m, 0), lv2_err(CELL_ESRCH));
  });
  while (step != 1) std::this_thread::yield();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_destroy, m), 0u);
  // The rest of the test needs the new mutex to get the old id; with a different one the worker
  // would merely probe a dead id.
  EXPECT_EQ(mutex(), m);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), 0u);
  step = 2;
  while (step != 3) std::this_thread::yield();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_destroy, m), 0u);
  step = 4;
  t.join();
}

// Two host threads can carry one guest tid (a host thread calling into guest code has
// a tid made from its host id); the host lock still belongs to the thread that took it.
TEST_F(Sync, mutex_calls_from_another_host_thread_with_the_holder_s_tid_leave_the_lock_alone) {
  uint32_t m = mutex(), c = cond(m);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), 0u);
  // Carries tid 1 like the main thread, so a check by tid alone would take it for the owner. The
  // unlock would then succeed, the trylock would nest and the lock would answer EDEADLK; here they
  // must answer EPERM, EBUSY and ETIMEDOUT.
  tw_guest_thread t(1, [&](ppu_context* cx) {
    EXPECT_EQ(tw_test_syscall(cx, lv2sc::sys_mutex_unlock, m), lv2_err(CELL_EPERM));
    EXPECT_EQ(tw_test_syscall(cx, lv2sc::sys_cond_wait, c, 1000), lv2_err(CELL_EPERM));
    EXPECT_EQ(tw_test_syscall(cx, lv2sc::sys_mutex_trylock, m), lv2_err(CELL_EBUSY));
    EXPECT_EQ(tw_test_syscall(cx, lv2sc::sys_mutex_lock, m, 2000), lv2_err(CELL_ETIMEDOUT));
  });
  t.join();
  // One unlock must be enough and a second refused, which shows that the other host thread left
  // the count at 1.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), lv2_err(CELL_EPERM));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_destroy, m), 0u);
}

// A lock that succeeds is never followed by a destroy that succeeds while it is held,
// and a destroy that is refused never makes a lock answer "no such id".
TEST_F(Sync, mutex_destroy_racing_lockers_never_frees_a_held_mutex) {
  for (int round = 0; round < 200; round++) {
    uint32_t m = mutex();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, laps{0};
    tw_guest_thread t(2, [&](ppu_context* cx) {
      for (; !stop; laps++) {
        uint64_t r = tw_test_syscall(cx, lv2sc::sys_mutex_lock, m, 0);
        // ESRCH is the expected end of the race: the destroy got in between an unlock and the next
        // lock. After a successful lock, however, a failed unlock would mean that the mutex
        // vanished while held.
        if (r == lv2_err(CELL_ESRCH)) break;
        if (r != 0) {
          bad++;
          break;
        }
        if (tw_test_syscall(cx, lv2sc::sys_mutex_unlock, m) != 0) {
          bad++;
          break;
        }
      }
    });
    while (laps < 50) std::this_thread::yield();
    // Tries again without a pause for up to a million calls, aiming for the short moments in which
    // the worker has let go. If none succeeds, stop still ends the worker.
    for (int k = 0; k < 1000000 && tw_test_syscall(me, lv2sc::sys_mutex_destroy, m) != 0; k++) {
    }
    stop = true;
    t.join();
    ASSERT_EQ(bad, 0) << "round " << round;
  }
}

TEST_F(Sync, a_refused_mutex_destroy_never_turns_a_waiting_lock_into_esrch) {
  uint32_t m = mutex();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), 0u);
  std::atomic<bool> stop{false};
  std::atomic<int> srch{0}, other{0};
  tw_guest_thread t(2, [&](ppu_context* cx) {
    while (!stop) {
      // The main thread holds m throughout, so each 50 microsecond attempt must time out. ESRCH
      // would mean that a destroy which was then refused had already hidden the id for a moment.
      uint64_t r = tw_test_syscall(cx, lv2sc::sys_mutex_lock, m, 50);
      if (r == lv2_err(CELL_ESRCH)) srch++;
      else if (r != lv2_err(CELL_ETIMEDOUT)) other++;
    }
  });
  auto t0 = clk::now();
  while (tw_ms_since(t0) < 300) EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_destroy, m), lv2_err(CELL_EBUSY));
  stop = true;
  t.join();
  EXPECT_EQ(srch, 0);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), 0u);
}

// ---- condition variables ----

TEST_F(Sync, condition_wait_on_a_mutex_held_three_times_times_out_and_holds_it_again) {
  uint32_t m = mutex(true), c = cond(m);
  for (int i = 0; i < 3; i++) EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), 0u);
  std::atomic<bool> other_got{false};
  tw_guest_thread t(2, [&](ppu_context* cx) {
    EXPECT_EQ(tw_test_syscall(cx, lv2sc::sys_mutex_lock, m, 0), 0u);  // possible only while the waiter released it wholly
    other_got = true;
    EXPECT_EQ(tw_test_syscall(cx, lv2sc::sys_mutex_unlock, m), 0u);
  });
  // The other thread can take the mutex only inside a wait; on a loaded machine it may
  // not run within one, so wait longer until it has (a later wait finds it blocked).
  bool got_in_a_wait = false;
  // The wait doubles from 10 ms to at most 10.24 s, eleven tries in all, and stops as soon as the
  // other thread has had the mutex.
  for (uint64_t us = 10000; us <= 10000u << 10 && !got_in_a_wait; us *= 2) {
    auto t0 = clk::now();
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_wait, c, us), lv2_err(CELL_ETIMEDOUT));
    EXPECT_GE(tw_ms_since(t0), us / 1000.0 - 0.5);
    // The other thread sets its flag before it unlocks, and the wait returns with the mutex held
    // again. A turn taken during this wait is therefore visible here.
    got_in_a_wait = other_got;
  }
  EXPECT_TRUE(got_in_a_wait);
  // Held three times again: three unlocks, then the caller is no owner. The thread is
  // joined after them, so it cannot be left blocked on the mutex.
  for (int i = 0; i < 3; i++) EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), lv2_err(CELL_EPERM));
  t.join();
}

TEST_F(Sync, condition_wait_without_the_mutex_answers_eperm_and_bad_ids_answer_esrch) {
  uint32_t m = mutex(), c = cond(m);
  // Refused with EPERM at once: a caller that does not own the mutex has nothing to release, so
  // the wait must not begin.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_wait, c, 1000), lv2_err(CELL_EPERM));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_create, kIdOut, 4321, 0), lv2_err(CELL_ESRCH));
  for (uint32_t bad : {0u, 8193u, 77u}) {
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_wait, bad, 1000), lv2_err(CELL_ESRCH));
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_signal, bad), lv2_err(CELL_ESRCH));
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_signal_all, bad), lv2_err(CELL_ESRCH));
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_signal_to, bad), lv2_err(CELL_ESRCH));
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_destroy, bad), lv2_err(CELL_ESRCH));
  }
}

TEST_F(Sync, signal_wakes_the_oldest_waiter_and_signal_all_the_rest) {
  uint32_t m = mutex(), c = cond(m);
  std::atomic<int> order[3] = {{0}, {0}, {0}};
  std::atomic<int> woke{0};
  std::vector<std::unique_ptr<tw_guest_thread>> ts;
  for (int i = 0; i < 3; i++) {
    // Lives for one pass of the loop although the thread refers to it. That holds because the main
    // thread leaves the pass after seeing it set, and the thread does not touch it afterwards.
    std::atomic<bool> locked{false};
    ts.push_back(std::make_unique<tw_guest_thread>(10 + i, [&, i](ppu_context* cx) {
      EXPECT_EQ(tw_test_syscall(cx, lv2sc::sys_mutex_lock, m, 0), 0u);
      locked = true;
      EXPECT_EQ(tw_test_syscall(cx, lv2sc::sys_cond_wait, c, 0), 0u);
      // Numbered while the mutex is held, in the order in which the waiters get it back; order[0]
      // == 1 then says that the first to queue was the first to wake.
      order[i] = ++woke;
      EXPECT_EQ(tw_test_syscall(cx, lv2sc::sys_mutex_unlock, m), 0u);
    }));
    // The waiter has queued once it has let the mutex go.
    while (!locked) std::this_thread::yield();
    // Succeeds when the waiter has released the mutex inside its wait. Doing this before starting
    // the next thread fixes the queue order as 10, 11, 12.
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), 0u);
    EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), 0u);
  }
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_destroy, c), lv2_err(CELL_EBUSY));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_signal, c), 0u);
  while (woke < 1) std::this_thread::yield();
  // Leaves time for a second waiter to wake by mistake; a single signal may release just one.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_signal_all, c), 0u);
  ts.clear();
  EXPECT_EQ(woke, 3);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_destroy, c), 0u);
}

// A condition waiter will take its mutex again: the mutex is still in use.
TEST_F(Sync, destroy_of_a_mutex_whose_condition_has_a_waiter_answers_busy) {
  uint32_t m = mutex(), c = cond(m);
  std::atomic<bool> locked{false};
  tw_guest_thread t(2, [&](ppu_context* cx) {
    EXPECT_EQ(tw_test_syscall(cx, lv2sc::sys_mutex_lock, m, 0), 0u);
    locked = true;
    EXPECT_EQ(tw_test_syscall(cx, lv2sc::sys_cond_wait, c, 0), 0u);
    EXPECT_EQ(tw_test_syscall(cx, lv2sc::sys_mutex_unlock, m), 0u);
  });
  while (!locked) std::this_thread::yield();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), 0u);  // the waiter has let it go
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), 0u);
  // The mutex itself is free at this moment, as the lock and unlock above showed, so the refusal
  // comes from the sleeping waiter alone.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_destroy, m), lv2_err(CELL_EBUSY));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_signal, c), 0u);
  t.join();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_destroy, c), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_destroy, m), 0u);
}

TEST_F(Sync, a_signal_with_no_waiter_is_lost) {
  uint32_t m = mutex(), c = cond(m);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_signal, c), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_signal_all, c), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), 0u);
  // Had either signal been stored, this wait would return 0 at once; it must use up its 3 ms
  // instead.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_wait, c, 3000), lv2_err(CELL_ETIMEDOUT));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), 0u);
}

TEST_F(Sync, spurious_switch_gives_an_untimed_condition_wait_a_timeout) {
  setenv("PS3_COND_SPURIOUS_MS", "5", 1);
  // Drops the cached environment values so that the 5 ms set above is picked up.
  env_cache_reset();
  uint32_t m = mutex(), c = cond(m);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_lock, m, 0), 0u);
  auto t0 = clk::now();
  // A limit of 0 normally means no limit, so without the switch this call would sleep for good:
  // nobody signals.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_cond_wait, c, 0), lv2_err(CELL_ETIMEDOUT));
  EXPECT_GE(tw_ms_since(t0), 4.5);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_mutex_unlock, m), 0u);
}

// ---- reader-writer locks ----

TEST_F(Sync, rwlock_owner_rules) {
  uint32_t r = rwlock();
  // One thread walks through the states: write-held, free, then read-held twice. The owner's own
  // write and read attempts answer EDEADLK, whereas another thread's tries answer EBUSY and its
  // unlock EPERM.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_wlock, r, 0), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_wlock, r, 0), lv2_err(CELL_EDEADLK));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_trywlock, r), lv2_err(CELL_EDEADLK));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_rlock, r, 0), lv2_err(CELL_EDEADLK));  // a read lock by the writer could never be granted
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_destroy, r), lv2_err(CELL_EBUSY));
  tw_guest_thread t(2, [&](ppu_context* c) {
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_rwlock_tryrlock, r), lv2_err(CELL_EBUSY));
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_rwlock_trywlock, r), lv2_err(CELL_EBUSY));
    EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_rwlock_wunlock, r), lv2_err(CELL_EPERM));
  });
  t.join();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_wunlock, r), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_wunlock, r), lv2_err(CELL_EPERM));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_runlock, r), lv2_err(CELL_EPERM));  // nobody reads
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_rlock, r, 0), 0u);
  // A second read lock by the same thread counts separately, so two read unlocks are needed before
  // the destroy can succeed. Until then its own write attempt is EBUSY and not EDEADLK, because it
  // is a reader and no write owner.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_tryrlock, r), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_wunlock, r), lv2_err(CELL_EPERM));  // a write unlock by a reader
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_trywlock, r), lv2_err(CELL_EBUSY));
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_runlock, r), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_runlock, r), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_destroy, r), 0u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_rwlock_rlock, r, 0), lv2_err(CELL_ESRCH));
}

TEST_F(Sync, rwlock_writers_exclude_readers_and_each_other) {
  uint32_t r = rwlock();
  int64_t value = 0;
  std::atomic<int64_t> bad_reads{0};
  std::vector<std::unique_ptr<tw_guest_thread>> ts;
  for (int i = 0; i < 4; i++)
    ts.push_back(std::make_unique<tw_guest_thread>(10 + i, [&, i](ppu_context* c) {
      for (int k = 0; k < 5000; k++) {
        if (i < 2) {
          ASSERT_EQ(tw_test_syscall(c, lv2sc::sys_rwlock_wlock, r, 0), 0u);
          // The two steps leave the value odd in between, so a reader that gets in beside a writer
          // can catch an odd number. Two writers overlapping would lose steps and miss the total
          // of 20000.
          value++;
          value++;
          ASSERT_EQ(tw_test_syscall(c, lv2sc::sys_rwlock_wunlock, r), 0u);
        } else {
          ASSERT_EQ(tw_test_syscall(c, lv2sc::sys_rwlock_rlock, r, 0), 0u);
          if (value % 2) bad_reads++;
          ASSERT_EQ(tw_test_syscall(c, lv2sc::sys_rwlock_runlock, r), 0u);
        }
      }
    }));
  ts.clear();
  EXPECT_EQ(value, 2 * 2 * 5000);
  EXPECT_EQ(bad_reads, 0);
}
}  // namespace

// ---- real PPU threads ----

namespace ppu {
constexpr uint32_t kOpd = 0x00310000, kOut = 0x00310100, kName = 0x00310200;
// kIds holds the kernel mutex id and, 4 bytes on, the semaphore id. kCounts is laid out alike: the
// count kept under the lightweight mutex, then the one under the kernel mutex.
constexpr uint32_t kLwm = 0x00310300, kIds = 0x00310400, kCounts = 0x00310500;
constexpr int kIters = 3000;

uint64_t call(ppu_context* c, uint64_t n, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
            uint64_t a7 = 0, uint64_t a8 = 0, uint64_t a9 = 0) {
  return tw_test_syscall(c, n, a3, a4, a5, a6, a7, a8, a9);
}

// A worker in the generated form: counts under the lightweight mutex and under the
// kernel mutex, then posts the semaphore once.
void func_00011000(ppu_context* ctx) {
  const uint32_t mutex_id = guest_read32(kIds), sem_id = guest_read32(kIds + 4);
  for (int k = 0; k < kIters; k++) {
    // Register 3 carries the first argument in and the answer out, so it is loaded afresh before
    // each lock and unlock.
    ctx->gpr[3] = kLwm;
    ctx->gpr[4] = 0;
    // The fast path is tried first, and the full call runs when it declines; the unlock follows
    // the same pattern. Contending threads can thus exercise both ways through the mutex.
    if (!lwmutex_lock_fastpath(ctx)) sys_lwmutex_lock(ctx);
    guest_write32(kCounts, guest_read32(kCounts) + 1);
    ctx->gpr[3] = kLwm;
    if (!lwmutex_unlock_fastpath(ctx)) sys_lwmutex_unlock(ctx);
    // A failed lock or unlock returns without posting the semaphore, so the main thread notices it
    // as a wait that times out.
    if (call(ctx, 102, mutex_id, 0) != 0) return;
    guest_write32(kCounts + 4, guest_read32(kCounts + 4) + 1);
    if (call(ctx, 104, mutex_id) != 0) return;
  }
  call(ctx, 94, sem_id, 1);
  ctx->gpr[3] = 0;
}
}  // namespace ppu

TEST(SyncPpuThreads, guest_threads_count_exactly_under_both_mutexes_and_report_through_a_semaphore) {
  using namespace ppu;
  tw_test_guest_space();
  ppu_func_hash_clear();
  ppu_func_register(0x00011000, func_00011000);
  // The descriptor at kOpd names 0x00011000, the address under which the function was registered
  // just above. The thread create call is given the descriptor and not the function.
  tw_test_put_opd(kOpd, 0x00011000, 0);
  tw_test_put_string(kName, "counter");
  g_ppu_thread_entry_trampoline = ppu_thread_entry;
  lv2_install_syscalls(lv2_syscall_table);
  ASSERT_EQ(ppu_register_main_thread(), 1);
  ppu_context main_ctx{};
  main_ctx.tid = 1;
  ppu_tb.current = &main_ctx;

  main_ctx.gpr[3] = kLwm;
  main_ctx.gpr[4] = 0;
  sys_lwmutex_create(&main_ctx);
  ASSERT_EQ(main_ctx.gpr[3], 0u);
  ASSERT_EQ(call(&main_ctx, 100, kIds, 0), 0u);
  // Starts at 0 with room for 16, so the four posts fit even if the main thread has not begun to
  // wait.
  ASSERT_EQ(call(&main_ctx, 90, kIds + 4, 0, 0, 16), 0u);
  guest_write32(kCounts, 0);
  guest_write32(kCounts + 4, 0);

  constexpr int kThreads = 4;
  uint64_t tids[kThreads];
  for (int i = 0; i < kThreads; i++) {
    // Cleared before each create, so an id left from the previous thread cannot pass for a new
    // one.
    guest_write64(kOut, 0);
    ASSERT_EQ(call(&main_ctx, 41, kOut, kOpd, uint64_t(i), 1000, 0x10000, 1, kName), 0u);
    tids[i] = guest_read64(kOut);
    ASSERT_NE(tids[i], 0u);
  }
  const uint32_t sem_id = guest_read32(kIds + 4);
  // One wait per worker, each limited to 30 seconds. All four posts can be taken just when each
  // worker has finished its loop.
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(call(&main_ctx, 92, sem_id, 30000000), 0u) << i;
  // A post comes before its thread has ended, so the threads are joined as well before the mutex
  // and the semaphore are destroyed.
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(call(&main_ctx, 44, tids[i], kOut + 8), 0u);
  // Four threads of 3000 passes make 12000 in each counter. They are plain guest reads and writes,
  // so a gap in either mutex would show as a smaller number.
  EXPECT_EQ(guest_read32(kCounts), uint32_t(kThreads * kIters));
  EXPECT_EQ(guest_read32(kCounts + 4), uint32_t(kThreads * kIters));
  EXPECT_EQ(guest_read32(kLwm), 0u);
  EXPECT_EQ(call(&main_ctx, 101, guest_read32(kIds)), 0u);
  EXPECT_EQ(call(&main_ctx, 91, sem_id), 0u);
  // The context is a local variable, so the thread's pointer to it must not outlive the test.
  ppu_tb.current = nullptr;
}
