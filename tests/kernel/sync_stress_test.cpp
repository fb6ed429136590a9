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

#include "core/guest_mem.h"
#include "core/syscall.h"
#include "kernel/kernel_services.h"
#include "kernel/event.h"
#include "kernel/lwsync.h"
#include "kernel/sync.h"
#include "kernel/timer.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/test_util.h"

namespace {
constexpr uint64_t kInval = 0xFFFFFFFF80010002ull;
constexpr uint64_t kSrch = 0xFFFFFFFF80010005ull;
constexpr uint64_t kDeadlk = 0xFFFFFFFF80010008ull;
constexpr uint64_t kPerm = 0xFFFFFFFF80010009ull;
constexpr uint64_t kBusy = 0xFFFFFFFF8001000Aull;
constexpr uint64_t kTimedOut = 0xFFFFFFFF8001000Bull;
constexpr uint64_t kCancelled = 0xFFFFFFFF80010013ull;
constexpr uint64_t kNotConn = 0xFFFFFFFF80010016ull;

// Per-thread guest scratch for out-parameters.
constexpr uint32_t kScratch = 0x00600000;
uint32_t scratch(const ppu_context* c) { return kScratch + uint32_t(c->tid) * 0x100; }

using clk = std::chrono::steady_clock;
lv2_syscall_fn g_sc[kSyscallSlots];

uint64_t sc(ppu_context* c, int n, std::initializer_list<uint64_t> args) {
  int r = 3;
  for (uint64_t a : args) c->gpr[r++] = a;
  return g_sc[n](c);
}

// Collects every answer a call gave that its family does not allow.
struct code_check {
  std::mutex lock;
  std::vector<std::string> bad;
  void expect(const char* what, uint64_t rc, std::initializer_list<uint64_t> allowed) {
    for (uint64_t a : allowed)
      if (rc == a) return;
    char line[96];
    std::snprintf(line, sizeof line, "%s -> 0x%llX", what, (unsigned long long)rc);
    std::lock_guard<std::mutex> g(lock);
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
    lv2_install_mutex_syscalls(g_sc);
    lv2_install_cond_syscalls(g_sc);
    lv2_install_semaphore_syscalls(g_sc);
    lv2_install_rwlock_syscalls(g_sc);
    lv2_install_event_syscalls(g_sc);
    lv2_timer_install(g_sc);
    me = tw_main_context(1);
  }
  void TearDown() override { lv2_timer_install(g_sc); }
  uint32_t make(int slot, std::initializer_list<uint64_t> rest) {
    const uint32_t out = scratch(me);
    std::vector<uint64_t> a{out};
    a.insert(a.end(), rest.begin(), rest.end());
    int r = 3;
    for (uint64_t v : a) me->gpr[r++] = v;
    EXPECT_EQ(g_sc[slot](me), 0u) << "create slot " << slot;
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
    const uint32_t m = make(100, {0});
    const uint32_t c = make(105, {m, 0});
    const uint32_t s = make(90, {0, 0, 4});
    const uint32_t rw = make(120, {0});
    std::atomic<bool> stop{false};
    std::atomic<int> inside{0};
    std::vector<std::unique_ptr<tw_guest_thread>> ts;
    for (int w = 0; w < 4; w++)
      ts.push_back(std::make_unique<tw_guest_thread>(10 + w, [&, w](ppu_context* x) {
        for (int i = 0; !stop; i++) {
          uint64_t r = sc(x, 102, {m, uint64_t((i & 1) ? 0 : 2000)});
          cc.expect("mutex lock", r, {0, kSrch, kTimedOut});
          if (r == 0) {
            if (inside.fetch_add(1) != 0) overlap++;
            inside.fetch_sub(1);
            if (w == 0) {
              uint64_t wr = sc(x, 107, {c, 1500});
              cc.expect("cond wait", wr, {0, kSrch, kTimedOut});
            } else {
              cc.expect("cond signal", sc(x, 108 + (i & 1), {c}), {0, kSrch});
            }
            if (inside.fetch_add(1) != 0) overlap++;
            inside.fetch_sub(1);
            cc.expect("mutex unlock", sc(x, 104, {m}), {0});
          }
          cc.expect("sem post", sc(x, 94, {s, 1}), {0, kSrch, kBusy});
          cc.expect("sem wait", sc(x, 92, {s, uint64_t((i % 3) ? 500 : 3000)}), {0, kSrch, kTimedOut});
          cc.expect("sem trywait", sc(x, 93, {s}), {0, kSrch, kBusy});
          if (i & 1) {
            uint64_t rr = sc(x, 122, {rw, 0});
            cc.expect("rw rlock", rr, {0, kSrch});
            if (rr == 0) cc.expect("rw runlock", sc(x, 124, {rw}), {0, kSrch});
          } else {
            uint64_t wr = sc(x, 125, {rw, 0});
            cc.expect("rw wlock", wr, {0, kSrch});
            if (wr == 0) cc.expect("rw wunlock", sc(x, 127, {rw}), {0});
          }
        }
      }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Tear down in an order that meets busy objects: each destroy retries until it
    // succeeds, and a busy answer is allowed only while threads still use the object.
    auto destroy = [&](int slot, uint32_t id, const char* what) {
      const auto d0 = clk::now();
      for (;;) {
        uint64_t r = sc(me, slot, {id});
        cc.expect(what, r, {0, kBusy});
        if (r == 0) return;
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
    stop = true;
    for (auto& t : ts) t->join();
    // The mutex can be busy until every worker has let it go; then it must go.
    cc.expect("mutex destroy", sc(me, 101, {m}), {0});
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
  constexpr int kPer = 30000, kProducers = 2, kConsumers = 3, kTotal = kPer * kProducers;
  const uint32_t s = make(90, {0, 0, 0x7FFFFFFF});
  const uint32_t m = make(100, {0});
  const uint32_t c = make(105, {m, 0});
  std::atomic<int> other{0}, taken{0}, handed{0}, sem_done{0}, cond_done{0};
  int64_t pending = 0;  // under the kernel mutex m
  std::vector<std::unique_ptr<tw_guest_thread>> ts;
  for (int p = 0; p < kProducers; p++)
    ts.push_back(std::make_unique<tw_guest_thread>(20 + p, [&](ppu_context* x) {
      for (int i = 0; i < kPer; i++) {
        if (sc(x, 94, {s, 1}) != 0) other++;
        if (sc(x, 102, {m, 0}) != 0) other++;
        pending++;
        if (sc(x, 108, {c}) != 0) other++;
        if (sc(x, 104, {m}) != 0) other++;
      }
    }));
  for (int k = 0; k < kConsumers; k++)
    ts.push_back(std::make_unique<tw_guest_thread>(30 + k, [&](ppu_context* x) {
      // Units beyond the total are the main thread's release posts.
      for (;;) {
        if (sc(x, 92, {s, 0}) != 0) {
          other++;
          break;
        }
        if (taken.fetch_add(1) >= kTotal) break;
      }
      sem_done++;
      if (sc(x, 102, {m, 0}) != 0) other++;
      while (handed.load() < kTotal) {
        if (pending > 0) {
          pending--;
          if (handed.fetch_add(1) + 1 == kTotal) sc(x, 109, {c});
          continue;
        }
        if (sc(x, 107, {c, 0}) != 0) other++;
      }
      if (sc(x, 104, {m}) != 0) other++;
      cond_done++;
    }));
  auto settle = [&](const std::atomic<int>& what, int want) {
    const auto t0 = clk::now();
    while (what.load() < want && tw_ms_since(t0) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return what.load() >= want;
  };
  EXPECT_TRUE(settle(taken, kTotal)) << "semaphore units still asleep: taken " << taken.load();
  EXPECT_EQ(sc(me, 94, {s, uint64_t(kConsumers)}), 0u);
  EXPECT_TRUE(settle(sem_done, kConsumers));
  EXPECT_TRUE(settle(handed, kTotal)) << "condition hand-offs stuck at " << handed.load();
  if (!settle(cond_done, kConsumers)) {
    ADD_FAILURE() << "a condition waiter slept through its signal";
    while (cond_done.load() < kConsumers) {
      sc(me, 109, {c});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (auto& t : ts) t->join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(sc(me, 114, {s, scratch(me)}), 0u);
  EXPECT_EQ(guest_read32(scratch(me)), 0u);
}

// Queues, ports, flags and a timer: producers, consumers and waiters race destroys and
// re-creations of the queue and the flag.
TEST_F(Stress, event_families_under_racing_destroys) {
  code_check cc;
  std::atomic<uint32_t> qid{make(128, {0, 0x5157, 8})};
  std::atomic<uint32_t> fid{make(82, {0, 0})};
  const uint32_t port = make(134, {1, 0xAB});
  cc.expect("port connect", sc(me, 136, {port, qid.load()}), {0});
  const uint32_t tm = make(70, {});
  cc.expect("timer connect", sc(me, 75, {tm, qid.load(), 7, 8, 9}), {0});
  cc.expect("timer start", sc(me, 73, {tm, 0, 500}), {0});
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<tw_guest_thread>> ts;
  // Consumers.
  for (int k = 0; k < 3; k++)
    ts.push_back(std::make_unique<tw_guest_thread>(40 + k, [&, k](ppu_context* x) {
      const uint32_t out = scratch(x);
      for (int i = 0; !stop; i++) {
        uint64_t r = sc(x, 130, {qid.load(), (i & 1) ? out : 0, (k == 0 && (i & 1)) ? 0 : uint64_t(500 + 1500 * (i % 3))});
        cc.expect("receive", r, {0, kSrch, kTimedOut, kCancelled});
        if (r == kSrch) std::this_thread::yield();
        cc.expect("tryreceive", sc(x, 131, {qid.load(), out, 2, out + 0x80}), {0, kSrch});
      }
      done++;
    }));
  // Producers: by port and by direct send.
  for (int p = 0; p < 2; p++)
    ts.push_back(std::make_unique<tw_guest_thread>(50 + p, [&, p](ppu_context* x) {
      for (uint64_t i = 0; !stop; i++) {
        if (p == 0)
          cc.expect("port send", sc(x, 138, {port, i, 2, 3}), {0, kSrch, kBusy, kNotConn});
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
        uint64_t r = sc(x, 85, {fid.load(), bits, mode, out, (w == 0 && (i & 1)) ? 0 : uint64_t(300 + 2000 * (i % 2))});
        cc.expect("flag wait", r, {0, kSrch, kTimedOut});
        if (r == kSrch) std::this_thread::yield();
        cc.expect("flag trywait", sc(x, 86, {fid.load(), bits, 0, out}), {0, kSrch, kBusy});
      }
      done++;
    }));
  ts.push_back(std::make_unique<tw_guest_thread>(70, [&](ppu_context* x) {
    for (uint64_t i = 0; !stop; i++) {
      cc.expect("flag set", sc(x, 87, {fid.load(), uint64_t(1) << (i % 3)}), {0, kSrch});
      cc.expect("flag clear", sc(x, 118, {fid.load(), ~uint64_t(0) << 3}), {0, kSrch});
      std::this_thread::yield();
    }
    done++;
  }));

  // The main thread destroys and re-creates, cancels, and restarts the timer.
  const auto t0 = clk::now();
  for (int round = 0; tw_ms_since(t0) < 900; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const uint32_t oq = qid.load(), of = fid.load();
    switch (round % 4) {
      case 0:
        lv2_event_queue_cancel(oq);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lv2_event_queue_uncancel(oq);
        break;
      case 1: {
        cc.expect("flag destroy", sc(me, 83, {of}), {0});
        fid = make(82, {0, 0});
        break;
      }
      case 2: {
        cc.expect("port disconnect", sc(me, 137, {port}), {0});
        cc.expect("queue destroy", sc(me, 129, {oq}), {0});
        const uint32_t nq = make(128, {0, 0x5157, uint64_t(1 + round % 9)});
        qid = nq;
        cc.expect("port connect", sc(me, 136, {port, nq}), {0});
        cc.expect("timer connect", sc(me, 75, {tm, nq, 7, 8, 9}), {0});
        break;
      }
      case 3:
        cc.expect("timer stop", sc(me, 74, {tm}), {0});
        cc.expect("timer start", sc(me, 73, {tm, 0, uint64_t(500 + round)}), {0});
        cc.expect("timer start again", sc(me, 73, {tm, 0, 1000}), {kBusy});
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
  cc.expect("timer destroy", sc(me, 71, {tm}), {0});
  cc.expect("timer destroy again", sc(me, 71, {tm}), {kSrch});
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
        if (r == kTimedOut && tmo) continue;
        if (r != 0) {
          bad++;
          break;
        }
        if (inside.fetch_add(1) != 0) overlap++;
        // A nested lock and a condition wait hand the mutex round with its depth.
        if (tw_raw(sys_lwmutex_lock, x, kMutex, 0) != 0) bad++;
        inside.fetch_sub(1);
        if (w & 1) {
          if (tw_raw(sys_lwcond_wait, x, kCond, 0) != 0) bad++;
        } else {
          tw_raw(sys_lwcond_signal, x, kCond);
        }
        if (inside.fetch_add(1) != 0) overlap++;
        if (guest_read32(kMutex + 12) != 2 || guest_read32(kMutex) != uint32_t(x->tid)) bad++;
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
