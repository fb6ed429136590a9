// The network subsystem's clock: the host's monotonic milliseconds plus an offset
// that tests advance, so that no test waits out the relay's time-outs and timers.
#pragma once
#include <cstdint>

uint64_t net_tick_ms();
inline uint64_t net_seconds() { return net_tick_ms() / 1000; }
void net_clock_advance_ms(uint64_t ms);
// Tests that check a time-out to the millisecond stop the host part of the clock,
// so that only their advances move it.
void net_clock_freeze(bool on);
// A pause of ms on this clock: a real sleep, or with virtual sleeps on (tests) an
// advance of the offset alone, so that a wait of many pauses takes no time.
void net_sleep_ms(uint32_t ms);
void net_clock_virtual_sleep(bool on);
