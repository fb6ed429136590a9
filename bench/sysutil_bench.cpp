// The system-utility pump: with nothing pending and with one queued guest callback,
// against calling the guest-call hook directly.
#include <benchmark/benchmark.h>

#include "core/guest_call.h"
#include "system/cell_sysutil.h"

namespace {
// Gives the hook a visible effect: each call with fn 0x1000 and a0 1 adds 0x1001.
uint64_t g_sink;
uint64_t counting_hook(uint32_t fn, uint64_t a0, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                       uint64_t) {
  g_sink += fn + a0;
  return 0;
}
// Volatile, so the pointer is loaded again on each call and the compiler can't inline the hook
// into the baseline.
guest_call_fn volatile g_hook = counting_hook;

void BM_DirectHookCall(benchmark::State& state) {
  for (auto _ : state) {
    g_hook(0x1000, 1, 0, 0, 0, 0, 0, 0, 0);
    benchmark::DoNotOptimize(g_sink);
  }
}
BENCHMARK(BM_DirectHookCall);

void BM_PumpNothingPending(benchmark::State& state) {
  sysutil_reset_for_tests();
  g_guest_call_hook = counting_hook;
  // One untimed pump keeps any first-call work out of the figures.
  sysutil_pump();
  for (auto _ : state) sysutil_pump();
  g_guest_call_hook = nullptr;
}
BENCHMARK(BM_PumpNothingPending);

void BM_PumpOneFifoNode(benchmark::State& state) {
  sysutil_reset_for_tests();
  g_guest_call_hook = counting_hook;
  sysutil_pump();
  for (auto _ : state) {
    // Each pass queues exactly one callback and then pumps, so the time includes the queueing.
    cellSysutilQueueGuestCallback(0x1000, 1, 0);
    sysutil_pump();
  }
  benchmark::DoNotOptimize(g_sink);
  g_guest_call_hook = nullptr;
}
BENCHMARK(BM_PumpOneFifoNode);
}  // namespace
