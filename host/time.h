// Host time: the performance counter and precise sleeps.
#pragma once
#include <cstdint>

int64_t host_perf_counter();     // monotonic ticks
int64_t host_perf_frequency();   // ticks per second
uint64_t host_clock_ns();
uint64_t host_clock_us();  // the performance counter in microseconds
uint64_t host_tick_ms();   // milliseconds of the monotonic clock
void host_sleep_ms(uint32_t ms);
// Sleeps until the performance counter reaches deadline, but at most 100 ms per call
// (absolute deadline on the monotonic clock: no drift from the time spent waking).
// True when the deadline has passed on return.
bool host_sleep_until(int64_t deadline);
// The calling thread's timer slack at its minimum (1 ns), so short sleeps end on time.
void host_timer_slack_min();
void host_sleep_us(uint64_t us);  // high-resolution relative sleep
// Wall-clock time: milliseconds since 1970-01-01 00:00:00 UTC.
int64_t host_wall_time_ms();
// The process's and the calling thread's kernel and user times, in 100 ns units.
struct host_cpu_times {
  uint64_t process_kernel_100ns, process_user_100ns, thread_kernel_100ns, thread_user_100ns;
};
host_cpu_times host_cpu_times_now();
