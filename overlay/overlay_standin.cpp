// Stand-ins for the overlay start-up's values.
#include "overlay/overlay_standin.h"

#include <cstdio>

#include "host/time.h"

std::atomic<bool> menuOpen{false};
std::atomic<bool> cheatModelStale{true};
// "Never": far enough back that no elapsed-time window is open at start.
std::atomic<int64_t> speedChangedAt{INT64_MIN / 2}, superPlayKeyAt{INT64_MIN / 2};
std::atomic<int> superPlayKeyArmed{0};
float textZoom = 1.0f;
uint64_t (*overlay_tick_ms)() = host_tick_ms;
uint64_t (*overlay_clock_ns)() = host_clock_ns;

void setOverlayOpen(bool open) {
  if (menuOpen.exchange(open) == open) return;
  if (open) cheatModelStale.store(true);
  std::fprintf(stderr, "[overlay] %s\n", open ? "opened" : "closed");
}
