// The overlay's clock and its test stand-ins.
#include "overlay/overlay_clock.h"

#include <atomic>

#include "host/time.h"

namespace {

std::atomic<uint64_t (*)()> g_tick{host_tick_ms};
std::atomic<uint64_t (*)()> g_ns{host_clock_ns};
// Both manual readings derive from this one counter, so they cannot drift apart; milliseconds are
// cut, not rounded (1,999,999 ns reads as 1 ms).
std::atomic<uint64_t> g_manual_ns{0};

uint64_t manual_ms() { return g_manual_ns.load(std::memory_order_acquire) / 1000000; }
uint64_t manual_ns() { return g_manual_ns.load(std::memory_order_acquire); }

}  // namespace

uint64_t overlay_tick_ms() { return g_tick.load(std::memory_order_acquire)(); }
uint64_t overlay_clock_ns() { return g_ns.load(std::memory_order_acquire)(); }

void overlay_clock_set(uint64_t (*tick_ms)(), uint64_t (*clock_ns)()) {
  g_tick.store(tick_ms ? tick_ms : host_tick_ms, std::memory_order_release);
  g_ns.store(clock_ns ? clock_ns : host_clock_ns, std::memory_order_release);
}

void overlay_clock_manual(uint64_t start_ms) {
  // The start time is stored before the sources are switched, so the first manual reading is
  // already start_ms.
  g_manual_ns.store(start_ms * 1000000, std::memory_order_release);
  overlay_clock_set(manual_ms, manual_ns);
}

// Moves only the manual counter; the host's sources are unaffected.
void overlay_clock_advance_ms(uint64_t ms) { g_manual_ns.fetch_add(ms * 1000000, std::memory_order_acq_rel); }
