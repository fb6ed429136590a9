/*
 * Builds the subsystem's clock from a base, either the live host tick or one stored instant, plus
 * a shared offset. Advances and virtual sleeps touch only the offset, so they count whether the
 * base runs or stands still.
 */
#include "net/net_clock.h"

#include <atomic>

#include "host/time.h"

namespace {
std::atomic<uint64_t> clock_offset_ms{0};
std::atomic<uint64_t> frozen_at_ms{0};  // 0: the host clock runs
}

uint64_t net_tick_ms() {
  uint64_t host = frozen_at_ms.load(std::memory_order_relaxed);
  if (!host) host = host_tick_ms();
  return host + clock_offset_ms.load(std::memory_order_relaxed);
}
void net_clock_freeze(bool on) {
  if (!on) {
    // Resume where the frozen clock stood, so that it never runs backwards.
    uint64_t at = frozen_at_ms.exchange(0, std::memory_order_relaxed);
    uint64_t now = host_tick_ms();
    // Frozen at 1000 and released at 1500, the offset drops by 500; unsigned wraparound carries
    // one that falls below zero.
    if (at && now > at) clock_offset_ms.fetch_sub(now - at, std::memory_order_relaxed);
    return;
  }
  uint64_t now = host_tick_ms();
  // 0 marks a running clock, so a host tick of 0 is stored as 1.
  frozen_at_ms.store(now ? now : 1, std::memory_order_relaxed);
}
void net_clock_advance_ms(uint64_t ms) { clock_offset_ms.fetch_add(ms, std::memory_order_relaxed); }

namespace {
std::atomic<bool> virtual_sleep{false};
}

void net_sleep_ms(uint32_t ms) {
  if (virtual_sleep.load(std::memory_order_relaxed)) net_clock_advance_ms(ms);
  else host_sleep_ms(ms);
}
void net_clock_virtual_sleep(bool on) { virtual_sleep.store(on, std::memory_order_relaxed); }
