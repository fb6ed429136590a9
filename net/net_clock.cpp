#include "net/net_clock.h"

#include <atomic>

#include "host/time.h"

namespace {
std::atomic<uint64_t> clock_offset_ms{0};
}

uint64_t net_tick_ms() { return host_tick_ms() + clock_offset_ms.load(std::memory_order_relaxed); }
void net_clock_advance_ms(uint64_t ms) { clock_offset_ms.fetch_add(ms, std::memory_order_relaxed); }
