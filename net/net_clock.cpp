#include "net/net_clock.h"

#include <atomic>

#include "host/time.h"

namespace {
std::atomic<uint64_t> clock_offset_ms{0};
}

uint64_t net_tick_ms() { return host_tick_ms() + clock_offset_ms.load(std::memory_order_relaxed); }
void net_clock_advance_ms(uint64_t ms) { clock_offset_ms.fetch_add(ms, std::memory_order_relaxed); }

namespace {
std::atomic<bool> virtual_sleep{false};
}

void net_sleep_ms(uint32_t ms) {
  if (virtual_sleep.load(std::memory_order_relaxed)) net_clock_advance_ms(ms);
  else host_sleep_ms(ms);
}
void net_clock_virtual_sleep(bool on) { virtual_sleep.store(on, std::memory_order_relaxed); }
