#include "host/time.h"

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
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
  }
}
void host_sleep_ms(uint32_t ms) { host_sleep_us(uint64_t(ms) * 1000); }

uint64_t host_clock_us() {
  return uint64_t(host_perf_counter()) / uint64_t(host_perf_frequency() / 1000000);
}
