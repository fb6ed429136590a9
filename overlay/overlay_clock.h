// The overlay's one clock: the millisecond tick of its elapsed-time tests (hot keys,
// notices) and the nanosecond steady clock of ImGui's frame delta. Both read the
// host's monotonic clock unless a test has put its own in place.
#pragma once
#include <cstdint>

uint64_t overlay_tick_ms();
uint64_t overlay_clock_ns();

// Tests: any pair of sources (null: the host's), or a manual clock that stands at
// start_ms and moves only by overlay_clock_advance_ms (both readings move together).
void overlay_clock_set(uint64_t (*tick_ms)(), uint64_t (*clock_ns)());
void overlay_clock_manual(uint64_t start_ms);
void overlay_clock_advance_ms(uint64_t ms);
