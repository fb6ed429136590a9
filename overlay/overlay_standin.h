// Values of the overlay's start-up, input hooks and per-frame draw that the
// windows read and write; stand-ins until that start-up is in the tree.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<bool> menuOpen;
extern std::atomic<bool> cheatModelStale;
// Overlay-clock milliseconds of the last speed change and F6 press.
extern std::atomic<int64_t> speedChangedAt, superPlayKeyAt;
extern std::atomic<int> superPlayKeyArmed;
extern float textZoom;  // 0.6..2.0

// The overlay's clock (tests replace it).
extern uint64_t (*overlay_tick_ms)();
extern uint64_t (*overlay_clock_ns)();

// Opens or closes the menu, printing "[overlay] opened" / "closed" on a change.
void setOverlayOpen(bool open);
