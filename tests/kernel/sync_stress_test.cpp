// Short stress runs across the synchronisation and event families: several threads
// mix their calls while others destroy the objects under them. Every call must answer
// one of its own codes, no wake-up may be lost (bounded waits stand in for a hang),
// and exclusion must hold. Each run lasts about a second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/syscall.h"
#include "kernel/event.h"
#include "kernel/kernel_services.h"
#include "kernel/lwsync.h"
#include "kernel/sync.h"
#include "kernel/timer.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/test_util.h"

namespace {

// Per-thread guest scratch for out-parameters.
constexpr uint32_t kScratch = 0x00600000;
// Gives each guest thread a 0x100-byte window picked by its tid: tid 1 writes from 0x00600100, tid
// 70 from 0x00604600. The threads running together in a test have distinct tids, so their
// out-parameters do not overlap. A new tid must stay clear of the running ones, and low enough not
// to reach the objects placed at 0x00680000.
uint32_t scratch(const ppu_context* c) { return kScratch + uint32_t(c->tid) * 0x100; }

using clk = std::chrono::steady_clock;


// Collects every answer a call gave that its family does not allow.
struct code_check {
  std::mutex lock;
  std::vector<std::string> bad;
  // Workers call this concurrently. An allowed answer returns before the lock is touched, so
  // passing calls add no serialisation that would hide a race. A wrong answer is recorded rather
  // than asserted, and the main thread turns the list into a test failure.
  void expect(const char* what, uint64_t rc, std::initializer_list<uint64_t> allowed) {
    for (uint64_t a : allowed)
      if (rc == a) return;
    char line[96];
    std::snprintf(line, sizeof line, "%s -> 0x%llX", what, (unsigned long long)rc);
    std::lock_guard<std::mutex> g(lock);
    // One broken call can repeat thousands of times in a run, so the list stops growing at 16
    // entries.
    if (bad.size() < 16) bad.emplace_back(line);
  }
  std::string text() {
    std::string s;
    for (auto& b : bad) s += b + "\n";
    return s;
  }
};

struct Stress : ::testing::Test {
  ppu_context* me = nullptr;
  void SetUp() override {
    setenv("PS3_VERBOSE", "0", 1);
    tw_test_guest_space();
    lv2_install_mutex_syscalls(lv2_syscall_table);
    lv2_install_cond_syscalls(lv2_syscall_table);
    lv2_install_semaphore_syscalls(lv2_syscall_table);
    lv2_install_rwlock_syscalls(lv2_syscall_table);
    lv2_install_event_syscalls(lv2_syscall_table);
    lv2_timer_install(lv2_syscall_table);
    me = tw_main_context(1);
  }
  void TearDown() override { lv2_timer_install(lv2_syscall_table); }
  // Creates an object from the main thread and returns its id. The arguments after the out address
  // go into gpr[4] upward before the call, which itself passes the out address alone: {0, 0, 4}
  // for a semaphore becomes gpr[4] = 0, gpr[5] = 0, gpr[6] = 4. It works through the main context
  // and its scratch window, so worker threads must not call it. A failed create is reported, but
  // the function still returns whatever the window holds.
  uint32_t make(int slot, std::initializer_list<uint64_t> rest) {
    const uint32_t out = scratch(me);
    int r = 4;
    for (uint64_t v : rest) me->gpr[r++] = v;
    EXPECT_EQ(tw_test_syscall(me, slot, {out}), 0u) << "create slot " << slot;
    return guest_read32(out);
  }
};

// Mutex, condition, semaphore and rwlock: workers mix every call while the main thread
// tears each round's objects down under them.
TEST_F(Stress, kernel_sync_families_under_racing_destroys) {
  code_check cc;
  std::atomic<int> overlap{0};
  int rounds = 0;
  const auto t0 = clk::now();
  while (tw_ms_since(t0) < 900) {
    rounds++;
    const uint32_t m = make(lv2sc::sys_mutex_create, {0});
    const uint32_t c = make(lv2sc::sys_cond_create, {m, 0});
    // Starts empty with a maximum of 4, so four workers that post and take can find it either full
    // or drained.
    const uint32_t s = make(lv2sc::sys_semaphore_create, {0, 0, 4});
    const uint32_t rw = make(lv2sc::sys_rwlock_create, {0});
    std::atomic<bool> stop{false};
    // Counts threads that believe they hold m. The holder raises it from 0 to 1, so a previous
    // value other than 0 means two holders at once, which is added to overlap.
    std::atomic<int> inside{0};
    std::vector<std::unique_ptr<tw_guest_thread>> ts;
    for (int w = 0; w < 4; w++)
      ts.push_back(std::make_unique<tw_guest_thread>(10 + w, [&, w](ppu_context* x) {
        for (int i = 0; !stop; i++) {
          // Odd passes wait without a limit, even ones for 2000 microseconds, so both kinds of
          // sleeper queue on the same mutex.
          uint64_t r = tw_test_syscall(x, lv2sc::sys_mutex_lock, {m, uint64_t((i & 1) ? 0 : 2000)});
          cc.expect("mutex lock", r, {0, lv2_err(CELL_ESRCH), lv2_err(CELL_ETIMEDOUT)});
          if (r == 0) {
            if (inside.fetch_add(1) != 0) overlap++;
            // The count drops before the condition call because a wait gives the mutex up, and
            // another worker may then rightly enter. Staying counted through the wait would report
            // a false overlap.
            inside.fetch_sub(1);
            if (w == 0) {
              uint64_t wr = tw_test_syscall(x, lv2sc::sys_cond_wait, {c, 1500});
              cc.expect("cond wait", wr, {0, lv2_err(CELL_ESRCH), lv2_err(CELL_ETIMEDOUT)});
            } else {
              // Workers 1 to 3 call slot 108 or 109 by the parity of i, while worker 0 is the one
              // that waits. ESRCH is allowed because the condition is destroyed while the workers
              // still run.
              cc.expect("cond signal", tw_test_syscall(x, 108 + (i & 1), {c}), {0, lv2_err(CELL_ESRCH)});
            }
            // Whatever the wait answered, even a timeout or ESRCH, the caller must hold m again
            // here. The second overlap check and the unlock, which may answer nothing but 0, both
            // depend on that.
            if (inside.fetch_add(1) != 0) overlap++;
            inside.fetch_sub(1);
            cc.expect("mutex unlock", tw_test_syscall(x, lv2sc::sys_mutex_unlock, {m}), {0});
          }
          cc.expect("sem post", tw_test_syscall(x, lv2sc::sys_semaphore_post, {s, 1}), {0, lv2_err(CELL_ESRCH), lv2_err(CELL_EBUSY)});
          // The limit is 3000 microseconds when i is a multiple of 3 and 500 otherwise. The
          // trywait below can take a second unit in the same pass, so another worker may find none
          // left and time out legitimately.
          cc.expect("sem wait", tw_test_syscall(x, lv2sc::sys_semaphore_wait, {s, uint64_t((i % 3) ? 500 : 3000)}), {0, lv2_err(CELL_ESRCH), lv2_err(CELL_ETIMEDOUT)});
          cc.expect("sem trywait", tw_test_syscall(x, lv2sc::sys_semaphore_trywait, {s}), {0, lv2_err(CELL_ESRCH), lv2_err(CELL_EBUSY)});
          if (i & 1) {
            uint64_t rr = tw_test_syscall(x, lv2sc::sys_rwlock_rlock, {rw, 0});
            cc.expect("rw rlock", rr, {0, lv2_err(CELL_ESRCH)});
            if (rr == 0) cc.expect("rw runlock", tw_test_syscall(x, lv2sc::sys_rwlock_runlock, {rw}), {0, lv2_err(CELL_ESRCH)});
          } else {
            uint64_t wr = tw_test_syscall(x, lv2sc::sys_rwlock_wlock, {rw, 0});
            cc.expect("rw wlock", wr, {0, lv2_err(CELL_ESRCH)});
            // A write unlock may answer nothing but 0, so a destroy must not succeed while a
            // writer holds the lock. The read unlock above may also answer ESRCH.
            if (wr == 0) cc.expect("rw wunlock", tw_test_syscall(x, lv2sc::sys_rwlock_wunlock, {rw}), {0});
          }
        }
      }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Tear down in an order that meets busy objects: each destroy retries until it
    // succeeds, and a busy answer is allowed only while threads still use the object.
    auto destroy = [&](int slot, uint32_t id, const char* what) {
      const auto d0 = clk::now();
      for (;;) {
        uint64_t r = tw_test_syscall(me, slot, {id});
        cc.expect(what, r, {0, lv2_err(CELL_EBUSY)});
        if (r == 0) return;
        // EBUSY is an allowed answer inside the loop, so an object that stays busy would never be
        // recorded. After 10 seconds the last answer is checked again with 0 as the sole allowed
        // value, which turns the endless wait into a failure.
        if (tw_ms_since(d0) > 10000) {
          cc.expect(what, r, {0});
          return;
        }
        std::this_thread::yield();
      }
    };
    destroy(91, s, "sem destroy");
    destroy(106, c, "cond destroy");
    destroy(121, rw, "rw destroy");
    // Set after the three destroys, so the workers keep calling with dead ids for a while and have
    // to get ESRCH instead of hanging. The mutex outlives them because they may still hold it.
    stop = true;
    for (auto& t : ts) t->join();
    // The mutex can be busy until every worker has let it go; then it must go.
    cc.expect("mutex destroy", tw_test_syscall(me, lv2sc::sys_mutex_destroy, {m}), {0});
    ASSERT_TRUE(cc.bad.empty()) << "round " << rounds << "\n" << cc.text();
  }
  EXPECT_EQ(overlap, 0);
  EXPECT_GT(rounds, 1);
}

// Untimed waits lose no wake-up: producers post a semaphore and signal a condition
// (under its mutex) while consumers take with waits without a limit. A lost wake-up
// leaves a consumer asleep with work pending; the main thread notices (bounded) and
// then releases it so the test ends either way.
TEST_F(Stress, untimed_semaphore_and_condition_waits_lose_no_wake_up) {
  // Two producers of 30000 items give kTotal = 60000 units on the semaphore and as many on the
  // condition side.
  constexpr int kPer = 30000, kProducers = 2, kConsumers = 3, kTotal = kPer * kProducers;
  const uint32_t s = make(lv2sc::sys_semaphore_create, {0, 0, 0x7FFFFFFF});
  const uint32_t m = make(lv2sc::sys_mutex_create, {0});
  const uint32_t c = make(lv2sc::sys_cond_create, {m, 0});
  std::atomic<int> other{0}, taken{0}, handed{0}, sem_done{0}, cond_done{0};
  int64_t pending = 0;  // under the kernel mutex m
  std::vector<std::unique_ptr<tw_guest_thread>> ts;
  for (int p = 0; p < kProducers; p++)
    ts.push_back(std::make_unique<tw_guest_thread>(20 + p, [&](ppu_context* x) {
      for (int i = 0; i < kPer; i++) {
        if (tw_test_syscall(x, lv2sc::sys_semaphore_post, {s, 1}) != 0) other++;
        if (tw_test_syscall(x, lv2sc::sys_mutex_lock, {m, 0}) != 0) other++;
        pending++;
        // Signalled with m held. A consumer tests pending and goes to sleep under the same mutex,
        // so the signal cannot fall between its test and its wait.
        if (tw_test_syscall(x, lv2sc::sys_cond_signal, {c}) != 0) other++;
        if (tw_test_syscall(x, lv2sc::sys_mutex_unlock, {m}) != 0) other++;
      }
    }));
  for (int k = 0; k < kConsumers; k++)
    ts.push_back(std::make_unique<tw_guest_thread>(30 + k, [&](ppu_context* x) {
      // Units beyond the total are the main thread's release posts.
      for (;;) {
        if (tw_test_syscall(x, lv2sc::sys_semaphore_wait, {s, 0}) != 0) {
          other++;
          break;
        }
        // fetch_add returns the earlier count: 0 to 59999 are real units and the loop goes on,
        // while 60000, 60001 and 60002 are the three release posts. Each consumer therefore leaves
        // after exactly one release unit.
        if (taken.fetch_add(1) >= kTotal) break;
      }
      sem_done++;
      if (tw_test_syscall(x, lv2sc::sys_mutex_lock, {m, 0}) != 0) other++;
      // Both handed and pending are tested again under m after each wake-up, so a consumer woken
      // with nothing to take goes back to sleep.
      while (handed.load() < kTotal) {
        if (pending > 0) {
          pending--;
          // Just one consumer sees the count reach 60000. The others may be asleep with pending at
          // 0 and no producer left to signal them, so this one wakes them to notice the end.
          if (handed.fetch_add(1) + 1 == kTotal) tw_test_syscall(x, lv2sc::sys_cond_signal_all, {c});
          continue;
        }
        if (tw_test_syscall(x, lv2sc::sys_cond_wait, {c, 0}) != 0) other++;
      }
      if (tw_test_syscall(x, lv2sc::sys_mutex_unlock, {m}) != 0) other++;
      cond_done++;
    }));
  // Polls a counter each millisecond for up to 10 seconds and tells whether it got there, so a
  // lost wake-up shows as a failed expectation and not as a hang.
  auto settle = [&](const std::atomic<int>& what, int want) {
    const auto t0 = clk::now();
    while (what.load() < want && tw_ms_since(t0) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return what.load() >= want;
  };
  EXPECT_TRUE(settle(taken, kTotal)) << "semaphore units still asleep: taken " << taken.load();
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_post, {s, uint64_t(kConsumers)}), 0u);
  EXPECT_TRUE(settle(sem_done, kConsumers));
  EXPECT_TRUE(settle(handed, kTotal)) << "condition hand-offs stuck at " << handed.load();
  // The failure is noted first, then signals are repeated until the consumers have left; without
  // them the join below would block on a sleeping thread.
  if (!settle(cond_done, kConsumers)) {
    ADD_FAILURE() << "a condition waiter slept through its signal";
    while (cond_done.load() < kConsumers) {
      tw_test_syscall(me, lv2sc::sys_cond_signal_all, {c});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (auto& t : ts) t->join();
  EXPECT_EQ(other, 0);
  // The books must balance: 60000 units and 3 releases posted, 60003 taken, leaving 0.
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_semaphore_get_value, {s, scratch(me)}), 0u);
  EXPECT_EQ(guest_read32(scratch(me)), 0u);
}

// Queues, ports, flags and a timer: producers, consumers and waiters race destroys and
// re-creations of the queue and the flag.
TEST_F(Stress, event_families_under_racing_destroys) {
  code_check cc;
  // The ids are atomic because the main thread replaces the queue and the flag while workers load
  // them before each call. A worker may still use an id that has just died, which is why ESRCH is
  // allowed in the loops below.
  std::atomic<uint32_t> qid{make(lv2sc::sys_event_queue_create, {0, 0x5157, 8})};
  std::atomic<uint32_t> fid{make(lv2sc::sys_event_flag_create, {0, 0})};
  const uint32_t port = make(lv2sc::sys_event_port_create, {1, 0xAB});
  cc.expect("port connect", tw_test_syscall(me, lv2sc::sys_event_port_connect_local, {port, qid.load()}), {0});
  const uint32_t tm = make(lv2sc::sys_timer_create, {});
  cc.expect("timer connect", tw_test_syscall(me, lv2sc::sys_timer_connect_event_queue, {tm, qid.load(), 7, 8, 9}), {0});
  cc.expect("timer start", tw_test_syscall(me, lv2sc::sys_timer_start, {tm, 0, 500}), {0});
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<tw_guest_thread>> ts;
  // Consumers.
  for (int k = 0; k < 3; k++)
    ts.push_back(std::make_unique<tw_guest_thread>(40 + k, [&, k](ppu_context* x) {
      const uint32_t out = scratch(x);
      for (int i = 0; !stop; i++) {
        // Odd passes hand over an out address and even ones 0. Consumer 0 waits without a limit on
        // odd passes; the other waits last 500, 2000 or 3500 microseconds for i % 3 of 0, 1 and 2.
        uint64_t r = tw_test_syscall(x, lv2sc::sys_event_queue_receive, {qid.load(), (i & 1) ? out : 0, (k == 0 && (i & 1)) ? 0 : uint64_t(500 + 1500 * (i % 3))});
        cc.expect("receive", r, {0, lv2_err(CELL_ESRCH), lv2_err(CELL_ETIMEDOUT), lv2_err(CELL_ECANCELED)});
        if (r == lv2_err(CELL_ESRCH)) std::this_thread::yield();
        // Asks for up to two events. The second out address lies 0x80 into the same scratch
        // window, which keeps both inside this thread's 0x100 bytes.
        cc.expect("tryreceive", tw_test_syscall(x, lv2sc::sys_event_queue_tryreceive, {qid.load(), out, 2, out + 0x80}), {0, lv2_err(CELL_ESRCH)});
      }
      done++;
    }));
  // Producers: by port and by direct send.
  for (int p = 0; p < 2; p++)
    ts.push_back(std::make_unique<tw_guest_thread>(50 + p, [&, p](ppu_context* x) {
      for (uint64_t i = 0; !stop; i++) {
        // ENOTCONN belongs to the gap in which the main thread has disconnected the port and not
        // yet connected it to the new queue. EBUSY is accepted for a queue that cannot take more.
        if (p == 0)
          cc.expect("port send", tw_test_syscall(x, lv2sc::sys_event_port_send, {port, i, 2, 3}), {0, lv2_err(CELL_ESRCH), lv2_err(CELL_EBUSY), lv2_err(CELL_ENOTCONN)});
        else
          (void)lv2_event_queue_send(qid.load(), 1, i, 2, 3);
        if ((i & 63) == 0) std::this_thread::yield();
      }
      done++;
    }));
  // Flag waiters and a setter.
  for (int w = 0; w < 3; w++)
    ts.push_back(std::make_unique<tw_guest_thread>(60 + w, [&, w](ppu_context* x) {
      const uint32_t out = scratch(x);
      for (int i = 0; !stop; i++) {
        const uint64_t bits = uint64_t(1) << w;
        const uint64_t mode = (i & 1) ? 0x11 : 0x20;
        // Waiter w asks for bit w alone. Waiter 0 sleeps without a limit on odd passes; otherwise
        // even passes wait 300 microseconds and odd ones 2300.
        uint64_t r = tw_test_syscall(x, lv2sc::sys_event_flag_wait, {fid.load(), bits, mode, out, (w == 0 && (i & 1)) ? 0 : uint64_t(300 + 2000 * (i % 2))});
        cc.expect("flag wait", r, {0, lv2_err(CELL_ESRCH), lv2_err(CELL_ETIMEDOUT)});
        if (r == lv2_err(CELL_ESRCH)) std::this_thread::yield();
        cc.expect("flag trywait", tw_test_syscall(x, lv2sc::sys_event_flag_trywait, {fid.load(), bits, 0, out}), {0, lv2_err(CELL_ESRCH), lv2_err(CELL_EBUSY)});
      }
      done++;
    }));
  ts.push_back(std::make_unique<tw_guest_thread>(70, [&](ppu_context* x) {
    for (uint64_t i = 0; !stop; i++) {
      cc.expect("flag set", tw_test_syscall(x, lv2sc::sys_event_flag_set, {fid.load(), uint64_t(1) << (i % 3)}), {0, lv2_err(CELL_ESRCH)});
      // The mask is 0xFFFFFFFFFFFFFFF8, which is every bit except the three that the waiters ask
      // for and the setter raises.
      cc.expect("flag clear", tw_test_syscall(x, lv2sc::sys_event_flag_clear, {fid.load(), ~uint64_t(0) << 3}), {0, lv2_err(CELL_ESRCH)});
      std::this_thread::yield();
    }
    done++;
  }));

  // The main thread destroys and re-creates, cancels, and restarts the timer.
  const auto t0 = clk::now();
  for (int round = 0; tw_ms_since(t0) < 900; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const uint32_t oq = qid.load(), of = fid.load();
    // Four kinds of disturbance take turns, at least 3 ms apart: cancel the queue, replace the
    // flag, replace the queue, restart the timer.
    switch (round % 4) {
      case 0:
        lv2_event_queue_cancel(oq);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lv2_event_queue_uncancel(oq);
        break;
      case 1: {
        // Must succeed at the first try even if waiters sleep on the flag, unlike the semaphore
        // and condition destroys above, which may answer busy. The waiters see ESRCH until the new
        // id is stored.
        cc.expect("flag destroy", tw_test_syscall(me, lv2sc::sys_event_flag_destroy, {of}), {0});
        fid = make(lv2sc::sys_event_flag_create, {0, 0});
        break;
      }
      case 2: {
        cc.expect("port disconnect", tw_test_syscall(me, lv2sc::sys_event_port_disconnect, {port}), {0});
        cc.expect("queue destroy", tw_test_syscall(me, lv2sc::sys_event_queue_destroy, {oq}), {0});
        // The last argument runs through 1 to 9 as rounds pass: round 2 gives 3, round 6 gives 7
        // and round 10 gives 2.
        const uint32_t nq = make(lv2sc::sys_event_queue_create, {0, 0x5157, uint64_t(1 + round % 9)});
        qid = nq;
        cc.expect("port connect", tw_test_syscall(me, lv2sc::sys_event_port_connect_local, {port, nq}), {0});
        cc.expect("timer connect", tw_test_syscall(me, lv2sc::sys_timer_connect_event_queue, {tm, nq, 7, 8, 9}), {0});
        break;
      }
      case 3:
        cc.expect("timer stop", tw_test_syscall(me, lv2sc::sys_timer_stop, {tm}), {0});
        cc.expect("timer start", tw_test_syscall(me, lv2sc::sys_timer_start, {tm, 0, uint64_t(500 + round)}), {0});
        // The timer has just been started, so a second start without a stop must be refused.
        cc.expect("timer start again", tw_test_syscall(me, lv2sc::sys_timer_start, {tm, 0, 1000}), {lv2_err(CELL_EBUSY)});
        lv2_event_flag_wake_all();
        break;
    }
    ASSERT_TRUE(cc.bad.empty()) << cc.text();
  }
  stop = true;
  // Wake whoever still sleeps without a limit (a clear-all waiter may have emptied the
  // pattern again after a wake).
  while (done.load() < int(ts.size())) {
    lv2_event_queue_cancel(qid.load());
    lv2_event_flag_wake_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& t : ts) t->join();
  cc.expect("timer destroy", tw_test_syscall(me, lv2sc::sys_timer_destroy, {tm}), {0});
  cc.expect("timer destroy again", tw_test_syscall(me, lv2sc::sys_timer_destroy, {tm}), {lv2_err(CELL_ESRCH)});
  EXPECT_TRUE(cc.bad.empty()) << cc.text();
}

// Lightweight mutexes and conditions: exact counting under the mutex while waiters,
// signallers and the vblank kick race, with re-creations of a second mutex.
TEST_F(Stress, lightweight_mutex_and_condition_count_exactly) {
  constexpr uint32_t kMutex = 0x00680000, kCond = 0x00680100, kOther = 0x00680200, kCounter = 0x00680300;
  tw_raw(sys_lwmutex_create, me, kMutex, 0);
  tw_raw(sys_lwmutex_create, me, kOther, 0);
  tw_raw(sys_lwcond_create, me, kCond, kMutex);
  guest_write32(kCounter, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, overlap{0}, inside{0};
  std::atomic<uint64_t> adds{0};
  std::vector<std::unique_ptr<tw_guest_thread>> ts;
  for (int w = 0; w < 4; w++)
    ts.push_back(std::make_unique<tw_guest_thread>(80 + w, [&, w](ppu_context* x) {
      for (int i = 0; !stop; i++) {
        const uint64_t tmo = (i % 4 == 0) ? 300 : 0;
        uint64_t r = tw_raw(sys_lwmutex_lock, x, kMutex, tmo);
        // A timeout is acceptable just for the passes that asked for one, where i is a multiple of
        // 4. From an untimed lock it falls through and counts as bad.
        if (r == lv2_err(CELL_ETIMEDOUT) && tmo) continue;
        if (r != 0) {
          bad++;
          break;
        }
        if (inside.fetch_add(1) != 0) overlap++;
        // A nested lock and a condition wait hand the mutex round with its depth.
        if (tw_raw(sys_lwmutex_lock, x, kMutex, 0) != 0) bad++;
        // Leaves the count before a possible wait, which lets another worker in although this one
        // holds the mutex twice.
        inside.fetch_sub(1);
        if (w & 1) {
          if (tw_raw(sys_lwcond_wait, x, kCond, 0) != 0) bad++;
        } else {
          tw_raw(sys_lwcond_signal, x, kCond);
        }
        if (inside.fetch_add(1) != 0) overlap++;
        // The word at offset 12 must read 2 and the first word must be this thread's tid. After a
        // wait this proves that both the owner and the nested depth were put back.
        if (guest_read32(kMutex + 12) != 2 || guest_read32(kMutex) != uint32_t(x->tid)) bad++;
        // A plain read and write of guest memory: two threads inside together would lose an
        // increment, and the total would fall short of the atomic adds.
        guest_write32(kCounter, guest_read32(kCounter) + 1);
        adds++;
        inside.fetch_sub(1);
        if (tw_raw(sys_lwmutex_unlock, x, kMutex) != 0) bad++;
        if (tw_raw(sys_lwmutex_unlock, x, kMutex) != 0) bad++;
        // The other mutex is re-created under contention now and then.
        if (tw_raw(sys_lwmutex_trylock, x, kOther) == 0) tw_raw(sys_lwmutex_unlock, x, kOther);
      }
    }));
  const auto t0 = clk::now();
  while (tw_ms_since(t0) < 900) {
    // Half of the workers wait without a limit, so this kick every 2 ms races with the signals
    // from the other half.
    lwcond_kick();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& t : ts) t->join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(overlap, 0);
  EXPECT_EQ(uint64_t(guest_read32(kCounter)), adds.load());
  EXPECT_GT(adds.load(), 0u);
  EXPECT_EQ(guest_read32(kMutex), 0u);
  EXPECT_EQ(guest_read32(kMutex + 12), 0u);
}
}  // namespace
