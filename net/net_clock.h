// The network subsystem's clock: the host's monotonic milliseconds plus an offset
// that tests advance, so that no test waits out the relay's time-outs and timers.
#pragma once
#include <cstdint>

uint64_t net_tick_ms();
inline uint64_t net_seconds() { return net_tick_ms() / 1000; }
void net_clock_advance_ms(uint64_t ms);
