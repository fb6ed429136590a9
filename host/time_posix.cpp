/*
 * Measures time from two Linux clocks and the kernel's usage counters. The tick counter counts
 * nanoseconds of the monotonic clock, and the shorter clocks are that count divided down, so they
 * share one origin. Sleeps use the same clock, so a change of the wall time neither shortens nor
 * lengthens them.
 */
#include "host/time.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

int64_t host_perf_counter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
int64_t host_perf_frequency() { return 1000000000; }
uint64_t host_clock_ns() { return uint64_t(host_perf_counter()); }

void host_sleep_us(uint64_t us) {
  timespec ts{time_t(us / 1000000), long((us % 1000000) * 1000)};
  // A signal ends the sleep early and leaves the remaining time in ts, so the next round sleeps
  // only the rest.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
  }
}
void host_sleep_ms(uint32_t ms) { host_sleep_us(uint64_t(ms) * 1000); }

uint64_t host_clock_us() {
  return uint64_t(host_perf_counter()) / uint64_t(host_perf_frequency() / 1000000);
}

uint64_t host_tick_ms() { return uint64_t(host_perf_counter()) / 1000000; }

bool host_sleep_until(int64_t deadline) {
  int64_t now = host_perf_counter();
  if (now >= deadline) return true;
  int64_t target = deadline - now > 100000000 ? now + 100000000 : deadline;
  timespec ts{time_t(target / 1000000000), long(target % 1000000000)};
  // The target is absolute, so a sleep cut short by a signal is simply repeated unchanged.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
  return host_perf_counter() >= deadline;
}

void host_timer_slack_min() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

int64_t host_wall_time_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {
uint64_t tv_100ns(const timeval& t) { return uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_usec) * 10ull; }
}  // namespace

// Fields whose getrusage call fails stay 0.
host_cpu_times host_cpu_times_now() {
  host_cpu_times out{};
  rusage p{}, t{};
  if (getrusage(RUSAGE_SELF, &p) == 0) {
    out.process_kernel_100ns = tv_100ns(p.ru_stime);
    out.process_user_100ns = tv_100ns(p.ru_utime);
  }
  if (getrusage(RUSAGE_THREAD, &t) == 0) {
    out.thread_kernel_100ns = tv_100ns(t.ru_stime);
    out.thread_user_100ns = tv_100ns(t.ru_utime);
  }
  return out;
}
