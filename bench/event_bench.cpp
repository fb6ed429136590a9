// Event-queue wake latency and throughput against host baselines.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/ppu_context.h"
#include "core/syscall.h"
#include "kernel/event.h"
#include "kernel/kernel_services.h"
#include "tests/support/guest_fixture.h"

namespace {

lv2_syscall_fn g_table[kSyscallSlots];

void setup_events() {
  static bool once = [] {
    setenv("PS3_VERBOSE", "0", 1);
    tw_test_guest_space();
    return true;
  }();
  (void)once;
  lv2_install_event_syscalls(g_table);
}

uint64_t receive(ppu_context& c, uint32_t q) {
  c.gpr[3] = q;
  c.gpr[4] = 0;
  c.gpr[5] = 0;
  return g_table[130](&c);
}

// One round trip: main sends on q1, the echo thread receives it and sends on q2,
// main receives on q2. Time per iteration is two send-to-receive hand-offs.
void BM_EventQueuePingPong(benchmark::State& state) {
  setup_events();
  uint32_t q1 = lv2_event_queue_create_direct(0, 127), q2 = lv2_event_queue_create_direct(0, 127);
  std::thread echo([&] {
    ppu_context c{};
    c.tid = 2;
    ppu_tb.current = &c;
    for (;;) {
      if (receive(c, q1) != 0) break;
      if (c.gpr[5] == 1) break;
      lv2_event_queue_send(q2, 0, 0, 0, 0);
    }
  });
  ppu_context c{};
  c.tid = 1;
  ppu_tb.current = &c;
  for (auto _ : state) {
    lv2_event_queue_send(q1, 0, 0, 0, 0);
    receive(c, q2);
  }
  lv2_event_queue_send(q1, 0, 1, 0, 0);
  echo.join();
  ppu_tb.current = nullptr;
}
BENCHMARK(BM_EventQueuePingPong)->UseRealTime();

// The host baseline: the same round trip through two mutex + condition-variable slots.
void BM_CondvarPingPong(benchmark::State& state) {
  struct slot {
    std::mutex m;
    std::condition_variable cv;
    int n = 0;
    void put() {
      { std::lock_guard<std::mutex> g(m); n++; }
      cv.notify_one();
    }
    void take() {
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return n > 0; });
      n--;
    }
  };
  slot a, b;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    for (;;) {
      a.take();
      if (stop.load()) break;
      b.put();
    }
  });
  for (auto _ : state) {
    a.put();
    b.take();
  }
  stop = true;
  a.put();
  echo.join();
}
BENCHMARK(BM_CondvarPingPong)->UseRealTime();

// One producer, one consumer, one queue: events per second.
void BM_EventQueueThroughput(benchmark::State& state) {
  setup_events();
  uint32_t q = lv2_event_queue_create_direct(0, 127);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    uint64_t i = 0;
    while (!stop.load(std::memory_order_relaxed))
      if (lv2_event_queue_send(q, 0, ++i, 0, 0) != 0) std::this_thread::yield();
  });
  ppu_context c{};
  c.tid = 1;
  ppu_tb.current = &c;
  for (auto _ : state) receive(c, q);
  state.SetItemsProcessed(state.iterations());
  stop = true;
  producer.join();
  ppu_tb.current = nullptr;
}
BENCHMARK(BM_EventQueueThroughput)->UseRealTime();

// Baseline: a bounded ring of the same depth under one mutex and two condition variables.
void BM_CondvarQueueThroughput(benchmark::State& state) {
  std::mutex m;
  std::condition_variable not_empty;
  uint64_t ring[127];
  int head = 0, tail = 0, count = 0;
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    uint64_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      bool ok;
      {
        std::lock_guard<std::mutex> g(m);
        ok = count < 127;
        if (ok) {
          ring[tail] = ++i;
          tail = (tail + 1) % 127;
          count++;
        }
      }
      if (ok) not_empty.notify_one();
      else std::this_thread::yield();
    }
    std::lock_guard<std::mutex> g(m);
    count = 1 << 20;  // lets a last waiting take finish
    not_empty.notify_all();
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lk(m);
    not_empty.wait(lk, [&] { return count > 0; });
    benchmark::DoNotOptimize(ring[head]);
    head = (head + 1) % 127;
    count--;
  }
  state.SetItemsProcessed(state.iterations());
  stop = true;
  producer.join();
}
BENCHMARK(BM_CondvarQueueThroughput)->UseRealTime();

}  // namespace
