// Host time: the performance counter and precise sleeps.
#pragma once
#include <cstdint>

int64_t host_perf_counter();     // monotonic ticks
int64_t host_perf_frequency();   // ticks per second
uint64_t host_clock_ns();
uint64_t host_clock_us();  // the performance counter in microseconds
void host_sleep_ms(uint32_t ms);
void host_sleep_us(uint64_t us);  // high-resolution relative sleep
