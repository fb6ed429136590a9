// Lock and wake costs of the guest synchronisation objects against host baselines
// measured in the same run: std::mutex for uncontended lock+unlock, and a
// std::condition_variable ping-pong for post-to-wake latency (one round trip each).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/syscall.h"
#include "kernel/kernel_services.h"
#include "kernel/lwsync.h"
#include "kernel/sync.h"
#include "tests/support/guest_fixture.h"

namespace {
constexpr uint32_t kMutex = 0x00200000, kIdOut = 0x00200100;
// Handlers indexed by system-call number. Slots start null and setup() fills them, so it must run
// before sc().
lv2_syscall_fn g_sc[kSyscallSlots];

// Calls the handler directly, without the system-call entry. All four argument registers are
// written each time, so an omitted argument is 0 and not a leftover from the last call.
uint64_t sc(ppu_context* c, int n, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0) {
  c->gpr[3] = r3;
  c->gpr[4] = r4;
  c->gpr[5] = r5;
  c->gpr[6] = r6;
  return g_sc[n](c);
}

// Once a process has started a second thread the C library stops taking its
// single-thread shortcuts; guest code always runs in such a process.
void multithreaded() {
  // The benchmarks share one process and may be filtered or run in any order, so each calls this
  // itself and only the first call has an effect.
  static bool done = false;
  if (done) return;
  done = true;
  std::thread([] {}).join();
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("PS3_VERBOSE", "0", 1);
  tw_test_guest_space();
  lv2_install_mutex_syscalls(g_sc);
  lv2_install_cond_syscalls(g_sc);
  lv2_install_semaphore_syscalls(g_sc);
  lv2_install_rwlock_syscalls(g_sc);
  lv2_pump_event_provider = nullptr;
  multithreaded();
}

void BM_StdMutexLockUnlock(benchmark::State& st) {
  // This baseline skips setup(), so it has to start the extra thread itself; otherwise its lock
  // could be timed on the single-thread path.
  multithreaded();
  std::mutex m;
  for (auto _ : st) {
    m.lock();
    m.unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

// The lightweight mutex as the dispatcher answers it: the two fast paths.
void BM_LwmutexLockUnlock(benchmark::State& st) {
  setup();
  ppu_context ctx{};
  ctx.tid = 1;
  ctx.gpr[3] = kMutex;
  ctx.gpr[4] = 0;
  sys_lwmutex_create(&ctx);
  for (auto _ : st) {
    // gpr[3] is both the first argument and the result register, so the address is loaded again
    // before each call.
    ctx.gpr[3] = kMutex;
    lwmutex_lock_fastpath(&ctx);
    ctx.gpr[3] = kMutex;
    lwmutex_unlock_fastpath(&ctx);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LwmutexLockUnlock);

void BM_Lv2MutexLockUnlock(benchmark::State& st) {
  setup();
  ppu_context ctx{};
  ctx.tid = 1;
  // In this table 100 creates a mutex, 102 locks, 104 unlocks and 101 destroys. The new id comes
  // back through guest memory at kIdOut.
  sc(&ctx, 100, kIdOut, 0);
  const uint32_t id = guest_read32(kIdOut);
  for (auto _ : st) {
    sc(&ctx, 102, id, 0);
    sc(&ctx, 104, id);
    benchmark::ClobberMemory();
  }
  sc(&ctx, 101, id);
}
BENCHMARK(BM_Lv2MutexLockUnlock);

// The same pair as generated code makes it: through the system-call entry.
void BM_Lv2MutexLockUnlockThroughEntry(benchmark::State& st) {
  setup();
  static bool installed = false;
  if (!installed) {
    installed = true;
    // Fills the global table used by the system-call entry; setup() filled only g_sc.
    lv2_install_syscalls(lv2_syscall_table);
  }
  ppu_context ctx{};
  ctx.tid = 1;
  // Follows the guest convention: number in gpr[11], arguments from gpr[3] up, result in gpr[3].
  // The extra cost over the direct benchmark is the entry and its dispatch.
  auto entry = [&](uint64_t n, uint64_t r3, uint64_t r4) {
    ctx.gpr[11] = n;
    ctx.gpr[3] = r3;
    ctx.gpr[4] = r4;
    ppu_syscall(&ctx);
    return ctx.gpr[3];
  };
  entry(lv2sc::sys_mutex_create, kIdOut, 0);
  const uint32_t id = guest_read32(kIdOut);
  for (auto _ : st) {
    entry(lv2sc::sys_mutex_lock, id, 0);
    entry(lv2sc::sys_mutex_unlock, id, 0);
    benchmark::ClobberMemory();
  }
  entry(lv2sc::sys_mutex_destroy, id, 0);
}
BENCHMARK(BM_Lv2MutexLockUnlockThroughEntry);

void BM_StdCondvarPingPong(benchmark::State& st) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: ping's turn, 1: pong's turn, 2: stop
  std::thread pong([&] {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      cv.wait(lk, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      cv.notify_all();
    }
  });
  {
    // The mutex is held through the whole loop and released only inside wait, so pong runs only
    // while this side waits.
    std::unique_lock<std::mutex> lk(m);
    for (auto _ : st) {
      turn = 1;
      cv.notify_all();
      cv.wait(lk, [&] { return turn == 0; });
    }
    turn = 2;
    cv.notify_all();
  }
  // Has to stay outside the block above: pong needs the mutex to see turn == 2, and joining with
  // it held would deadlock.
  pong.join();
}
BENCHMARK(BM_StdCondvarPingPong)->UseRealTime();

void BM_Lv2SemaphorePingPong(benchmark::State& st) {
  setup();
  ppu_context a{};
  a.tid = 1;
  // Initial count 0 and maximum 1, so the first wait blocks until a post arrives.
  sc(&a, 90, kIdOut, 0, 0, 1);
  const uint32_t ping = guest_read32(kIdOut);
  // Reuses kIdOut, which is why the first id was read out beforehand.
  sc(&a, 90, kIdOut, 0, 0, 1);
  const uint32_t pong_id = guest_read32(kIdOut);
  // Atomic because pong reads it without a lock.
  std::atomic<bool> stop{false};
  std::thread pong([&] {
    ppu_context b{};
    b.tid = 2;
    for (;;) {
      sc(&b, 92, ping, 0);
      if (stop) return;
      sc(&b, 94, pong_id, 1);
    }
  });
  for (auto _ : st) {
    sc(&a, 94, ping, 1);
    sc(&a, 92, pong_id, 0);
  }
  // Set before the final post, so that pong, once woken, sees it and leaves without answering.
  stop = true;
  sc(&a, 94, ping, 1);
  pong.join();
  sc(&a, 91, ping);
  sc(&a, 91, pong_id);
}
BENCHMARK(BM_Lv2SemaphorePingPong)->UseRealTime();

// turn is 1 for a ping, 0 once answered and 2 to stop. Call 105 creates the condition variable,
// 107 waits on it and releases the mutex meanwhile, and 108 signals it.
void BM_Lv2CondPingPong(benchmark::State& st) {
  setup();
  ppu_context a{};
  a.tid = 1;
  sc(&a, 100, kIdOut, 0);
  const uint32_t m = guest_read32(kIdOut);
  sc(&a, 105, kIdOut, m, 0);
  const uint32_t c = guest_read32(kIdOut);
  int turn = 0;  // guarded by the LV2 mutex
  std::thread pong([&] {
    ppu_context b{};
    b.tid = 2;
    // If pong gets the mutex only after turn was set to 1, its while test skips the wait, so a
    // signal sent before it was waiting does no harm.
    sc(&b, 102, m, 0);
    for (;;) {
      while (turn == 0) sc(&b, 107, c, 0);
      if (turn == 2) break;
      turn = 0;
      sc(&b, 108, c);
    }
    // The loop is left with the mutex held, since the wait takes it again before returning.
    sc(&b, 104, m);
  });
  sc(&a, 102, m, 0);
  for (auto _ : st) {
    turn = 1;
    sc(&a, 108, c);
    while (turn != 0) sc(&a, 107, c, 0);
  }
  turn = 2;
  sc(&a, 108, c);
  // Must come before the join, as pong needs the mutex to get out of its wait and see turn == 2.
  sc(&a, 104, m);
  pong.join();
}
BENCHMARK(BM_Lv2CondPingPong)->UseRealTime();
}  // namespace
