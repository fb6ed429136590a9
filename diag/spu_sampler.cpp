/*
 * Runs a single detached thread that sleeps for a fixed period, calls the report it was given and
 * flushes stderr, without end.
 */
#include "diag/spu_sampler.h"

#include <atomic>
#include <cstdio>

#include "host/thread.h"
#include "host/time.h"

namespace {
struct sampler_args {
  uint32_t period_s;
  void (*report)();
};
sampler_args g_args;
std::atomic<int> g_started{0};
std::atomic<uint32_t> g_period{0};

void spu_pc_sampler(void*) {
  for (;;) {
    // Whole seconds as 64-bit microseconds: a long period would overflow milliseconds.
    host_sleep_us(uint64_t(g_args.period_s) * 1000000u);
    g_args.report();
    std::fflush(stderr);
  }
}
}  // namespace

void spu_pc_sampler_start(uint32_t period_s, void (*report)()) {
  // Bad arguments return before the exchange, so they do not use up the one start.
  if (!period_s || !report || g_started.exchange(1)) return;
  // Filled in before the thread starts, since it reads them unlocked.
  g_args = {period_s, report};
  g_period.store(period_s, std::memory_order_release);
  host_thread_detach(host_thread_start(spu_pc_sampler, nullptr, 256 * 1024, "spu pc sampler"));
}

uint32_t spu_pc_sampler_period() { return g_period.load(std::memory_order_acquire); }
