// Placeholder until the time base lands.
#include "core/timebase.h"

#include "core/syscall.h"
#include "host/time.h"

uint64_t guest_time_base() {
  static int64_t origin = host_perf_counter();
  int64_t d = host_perf_counter() - origin, f = host_perf_frequency();
  return uint64_t(d / f) * kTimeBaseHz + uint64_t(d % f) * kTimeBaseHz / uint64_t(f);
}
int64_t lv2_deadline_from_us(uint64_t us) { return host_perf_counter() + int64_t(us) * 1000; }
bool lv2_deadline_passed(int64_t d) { return host_perf_counter() >= d; }
uint64_t lv2_deadline_remaining_us(int64_t d) {
  int64_t n = host_perf_counter();
  return n >= d ? 0 : uint64_t(d - n) / 1000;
}
uint64_t sys_timer_usleep(ppu_context* ctx) {
  host_sleep_us(ctx->gpr[3]);
  return 0;
}
uint64_t lv2_sc_142(ppu_context*) { return 0; }
uint64_t lv2_sc_144(ppu_context*) { return 0; }
uint64_t lv2_sc_145(ppu_context*) { return 0; }
uint64_t lv2_sc_147(ppu_context*) { return kTimeBaseHz; }
void lv2_install_timer_syscalls(lv2_syscall_fn*) {}
