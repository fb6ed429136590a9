// VESK_COUNT_CALLS: two guest functions counted, their rates printed every 2 s.
#include <atomic>
#include <cstdio>

#include "core/env.h"
#include "core/ppu_context.h"
#include "game/game_services.h"
#include "host/thread.h"
#include "host/time.h"

namespace {
constexpr uint32_t kCounted[2] = {0x0062C720, 0x006D4410};
std::atomic<uint64_t> g_calls[2];

// The count, then on into the function: a tail jump, so the caller's drain of the
// slot runs the function and its own tail branches.
template <int I>
void call_counter_hook(ppu_context*) {
  g_calls[I].fetch_add(1, std::memory_order_relaxed);
  ppu_tb.tail_call_slot = game_hook_original(kCounted[I]);
}

void call_counter_thread(void*) {
  for (;;) {
    uint64_t a = g_calls[0].load(std::memory_order_relaxed), b = g_calls[1].load(std::memory_order_relaxed);
    int64_t f = host_perf_frequency();
    int64_t deadline = host_perf_counter() + 2 * f;
    while (!host_sleep_until(deadline)) {
    }
    uint64_t a2 = g_calls[0].load(std::memory_order_relaxed), b2 = g_calls[1].load(std::memory_order_relaxed);
    std::fprintf(stderr, "[vesk-count] per second: func_0062C720 %llu, func_006D4410 %llu\n",
                 (unsigned long long)((a2 - a) >> 1), (unsigned long long)((b2 - b) >> 1));
  }
}
}  // namespace

void call_counters_install() {
  if (!env_begins("VESK_COUNT_CALLS", '1')) return;
  game_hook_install(kCounted[0], call_counter_hook<0>);
  game_hook_install(kCounted[1], call_counter_hook<1>);
  if (host_thread* t = host_thread_start(call_counter_thread, nullptr, 0, "vesk count")) host_thread_detach(t);
}

uint64_t call_counter_value(int i) { return g_calls[i & 1].load(std::memory_order_relaxed); }
