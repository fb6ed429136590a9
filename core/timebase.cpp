// The guest time base, microsecond deadlines, sleeps and the time system calls.
#include "core/timebase.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/guest_mem.h"
#include "core/ppu_thread.h"
#include "core/report.h"
#include "core/syscall.h"
#include "host/thread.h"
#include "host/time.h"
#include "host/timezone.h"

namespace {
// Derives guest time from the host performance counter and serves the guest's sleep and time
// calls. Relative times in microseconds become absolute counter ticks, which callers then poll or
// convert back into the time left. Conversions share the cached counter frequency and use 128-bit
// products, saturating where a result may not fit. The guest time base also shares one origin,
// fixed by the first reading. The system-call handlers read their arguments from the guest
// registers, run the optional diagnostics before they sleep, and reach the dispatch table through
// the family at the end.
std::atomic<int64_t> g_freq{0};
// Counter value at which the guest time base reads 0; written once, by the first caller of
// guest_time_base.
std::atomic<int64_t> g_origin{0};
// Tells that g_origin is final. It is set after g_origin, so a thread that sees true also sees the
// origin.
std::atomic<bool> g_origin_set{false};

// Threads may race through the first call without a lock: each asks the host and stores its
// answer. Callers divide by the result, so it must not be 0; here 0 only means not asked yet.
int64_t freq() {
  int64_t f = g_freq.load(std::memory_order_relaxed);
  if (!f) {
    f = host_perf_frequency();
    g_freq.store(f, std::memory_order_relaxed);
  }
  return f;
}

// a * b / c without overflow; saturates at the top of u64.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  // The product of two 64-bit values always fits in 128 bits, so only the quotient can be too
  // large. c must not be 0.
  unsigned __int128 r = (unsigned __int128)a * b / c;
  return r > ~uint64_t(0) ? ~uint64_t(0) : uint64_t(r);
}

// Performance-counter ticks of us microseconds, saturating.
int64_t us_to_ticks(uint64_t us) {
  // Rounds down: at 10,000,000 ticks per second, 1500 us are 15,000 ticks.
  uint64_t t = mul_div(us, uint64_t(freq()), 1000000);
  return t > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(t);
}

// Meant for operands that are not negative: every overflow answers the top value, even one that
// went below the range.
int64_t add_sat(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

// ---- PS3_POLLTOP ----
struct poll_site {
  // The guest return address identifies a site, so calls from different threads at one address
  // share an entry.
  uint32_t lr;
  uint32_t calls;
  uint64_t us;
  // The thread that made the site's first call in this period; later callers do not change it.
  uint32_t tid;
};
// Guards the table, its count and the period start below.
std::mutex g_poll_lock;
poll_site g_poll[128];
int g_poll_n = 0;
uint64_t g_poll_start_us = 0;

// Adds one usleep to its call site and prints the busiest sites once the period is over. There is
// no timer behind it: the report comes with the first usleep after the period ends, and that call
// is counted in it.
void polltop_note(const ppu_context* ctx, uint64_t us) {
  static const env_cached<long> period{[] {
    const char* s = env_str("PS3_POLLTOP");
    long v = s ? std::strtol(s, nullptr, 10) : 0;
    return v > 0 ? std::min(v, 1L << 32) : 0;  // N x 10^6 stays within 64 bits
  }};
  const long period_s = period.get();
  if (!period_s) return;
  // The lock is taken before the clock is read, so a thread that had to wait does not bring a time
  // older than the period start, which would wrap the unsigned difference below.
  std::lock_guard<std::mutex> g(g_poll_lock);
  uint64_t now = host_clock_us();
  if (!g_poll_start_us) g_poll_start_us = now;
  uint32_t lr = uint32_t(ctx->lr);
  int i = 0;
  while (i < g_poll_n && g_poll[i].lr != lr) i++;
  // When all 128 entries are in use, calls from new sites are left out until the report empties
  // the table.
  if (i == g_poll_n && g_poll_n < 128) g_poll[g_poll_n++] = {lr, 0, 0, uint32_t(ctx->tid)};
  if (i < g_poll_n) {
    g_poll[i].calls++;
    // This is the time asked for, not the time that really passed.
    g_poll[i].us += us;
  }
  if (now - g_poll_start_us < uint64_t(period_s) * 1000000) return;
  // Sorting in place is fine because the table is emptied right after the report. The order is by
  // number of calls, not by time slept.
  std::sort(g_poll, g_poll + g_poll_n, [](const poll_site& a, const poll_site& b) { return a.calls > b.calls; });
  std::fprintf(stderr, "--- usleep poll sites (last %lds) ---\n", period_s);
  for (int k = 0; k < std::min(8, g_poll_n); k++)
    std::fprintf(stderr, "  %8u calls  %6llums slept  tid=%-3u lr=0x%08X\n", g_poll[k].calls,
                 (unsigned long long)(g_poll[k].us / 1000), g_poll[k].tid, g_poll[k].lr);
  g_poll_n = 0;
  g_poll_start_us = now;
}

// For sleeps from the one call site given in PS3_WAIT_OBJ, prints registers that may hold the
// address of the object being polled, with the first four words behind each plausible pointer.
void wait_obj_note(const ppu_context* ctx, uint64_t us) {
  static const env_cached<uint64_t> wait_site{[] { return env_hex("PS3_WAIT_OBJ", 0); }};
  const uint64_t site = wait_site.get();
  // Only the low 32 bits are compared, and a site of 0 turns the report off.
  if (!site || uint32_t(ctx->lr) != uint32_t(site)) return;
  static report_cap cap{8};
  if (!cap.take()) return;
  char line[1024];
  int n = std::snprintf(line, sizeof line, "[wait-obj] lr=0x%08X sleep=%lluus", uint32_t(ctx->lr),
                        (unsigned long long)us);
  // Five registers add at most 53 characters each, so the line stays far below its 1024 bytes and
  // the remaining size passed to snprintf cannot wrap.
  for (int r : {28, 29, 30, 31, 3}) {
    uint32_t v = uint32_t(ctx->gpr[r]);
    n += std::snprintf(line + n, sizeof line - n, " r%d=0x%08X", r, v);
    // Values up to 0xFFFF are taken for plain numbers; others are read only if all 16 bytes are in
    // range.
    if (v > 0xFFFF && guest_range_ok(v, 16))
      n += std::snprintf(line + n, sizeof line - n, " [%08X %08X %08X %08X]", guest_read32(v), guest_read32(v + 4),
                         guest_read32(v + 8), guest_read32(v + 12));
  }
  std::fprintf(stderr, "%s\n", line);
}
}  // namespace

// Time base ticks since the first call, which itself answers 0.
uint64_t guest_time_base() {
  int64_t now = host_perf_counter();
  if (!g_origin_set.load(std::memory_order_acquire)) {
    int64_t expected = 0;
    // If several threads arrive first, one exchange succeeds and the others keep its origin, so
    // all measure from the same point.
    g_origin.compare_exchange_strong(expected, now);
    g_origin_set.store(true, std::memory_order_release);
  }
  int64_t d = now - g_origin.load(std::memory_order_relaxed);
  // A thread can read the counter just before another one sets a later origin; without the clamp
  // the difference would turn into a huge unsigned value.
  if (d < 0) d = 0;
  uint64_t f = uint64_t(freq());
  // Whole seconds and the remainder are converted apart, which keeps the result exact without a
  // wide product for the whole. With f = 10,000,000 and d = 25,000,000 this is 2 * kTimeBaseHz
  // plus half of kTimeBaseHz.
  return uint64_t(d) / f * kTimeBaseHz + mul_div(uint64_t(d) % f, kTimeBaseHz, f);
}

// A very long wait saturates at INT64_MAX, a deadline that is in practice never reached, instead
// of wrapping into the past.
int64_t lv2_deadline_from_us(uint64_t us) { return add_sat(host_perf_counter(), us_to_ticks(us)); }
bool lv2_deadline_passed(int64_t deadline) { return host_perf_counter() >= deadline; }
uint64_t lv2_deadline_remaining_us(int64_t deadline) {
  int64_t now = host_perf_counter();
  if (now >= deadline) return 0;
  // Rounded up: waits end when this answers 0, which must not come before the deadline.
  uint64_t f = uint64_t(freq());
  // With f = 10,000,000 and one tick left, (1,000,000 + 9,999,999) / 10,000,000 gives 1, where
  // plain division would give 0.
  unsigned __int128 us = ((unsigned __int128)uint64_t(deadline - now) * 1000000 + f - 1) / f;
  return us > ~uint64_t(0) ? ~uint64_t(0) : uint64_t(us);
}

// On failure both outputs are left untouched. The summer word is 0 outside daylight saving time: a
// delta of 60 is reported as 60 in summer and 0 in winter.
bool lv2_time_zone_words(int64_t unix_seconds, int32_t* zone_min, int32_t* summer_min) {
  host_tz_info tz;
  if (!host_timezone_at(unix_seconds, &tz)) return false;
  *zone_min = tz.std_offset_min;
  *summer_min = tz.dst_in_force ? tz.dst_delta_min : 0;
  return true;
}

// Sleeps for r3 microseconds, all 64 bits of it, in one of three ways: 0 returns at once, 1 to 999
// spin on the counter while yielding, and 1000 or more go to the host sleep. The diagnostics run
// first, so they see zero-length calls too.
uint64_t sys_timer_usleep(ppu_context* ctx) {
  uint64_t t = ctx->gpr[3];
  ppu_thread_mark_blocked(ctx->tid);
  static report_cap wait_cap{60};
  if (wait_cap.take())
    std::fprintf(stderr, "[WAIT] t=%lluus timer_usleep(%llu us) lr=0x%08llX cia=0x%08llX\n",
                 (unsigned long long)host_clock_us(), (unsigned long long)t, (unsigned long long)ctx->lr,
                 (unsigned long long)ctx->entry);
  polltop_note(ctx, t);
  wait_obj_note(ctx, t);
  static const env_cached_flag pollsite{"POLLSITE", 0};
  if (t == 1000 && pollsite.get()) {
    static report_cap site_cap{12};
    if (site_cap.take()) guest_callstack_dump("usleep1ms");
  }
  if (t == 0) return 0;
  if (t < 1000) {
    // Short polls spin: a kernel timer would stretch them to the scheduler's tick.
    int64_t end = add_sat(host_perf_counter(), us_to_ticks(t));
    while (host_perf_counter() < end) host_thread_yield();
    return 0;
  }
  host_sleep_us(t);
  return 0;
}

uint64_t sys_timer_sleep(ppu_context* ctx) {
  ppu_thread_mark_blocked(ctx->tid);
  // Seconds are the low 32 bits of r3; widened before the multiplication, even 4,294,967,295
  // seconds fit in 64 bits as microseconds.
  host_sleep_us(uint64_t(uint32_t(ctx->gpr[3])) * 1000000);
  return 0;
}

uint64_t sys_time_get_timezone(ppu_context* ctx) {
  uint32_t zone_ea = uint32_t(ctx->gpr[3]), summer_ea = uint32_t(ctx->gpr[4]);
  // Four bytes starting above 0xFFFFFFFC would run past the end of the 32-bit address space.
  auto bad = [](uint32_t ea) { return ea == 0 || ea > 0xFFFFFFFCu || !guest_range_ok(ea, 4); };
  // Both addresses are checked before anything is written, so a bad second one does not leave the
  // first word changed.
  if (bad(zone_ea) || bad(summer_ea)) return lv2_err(CELL_EFAULT);
  int32_t zone, summer;
  if (!lv2_time_zone_words(host_unix_time(), &zone, &summer)) return lv2_err(CELL_EAGAIN);
  guest_write32(zone_ea, uint32_t(zone));
  guest_write32(summer_ea, uint32_t(summer));
  return 0;
}

uint64_t sys_time_get_current_time(ppu_context* ctx) {
  uint32_t sec_ea = uint32_t(ctx->gpr[3]), nsec_ea = uint32_t(ctx->gpr[4]);
  // Both words come from one counter reading; two readings could straddle a second and disagree.
  // With f = 10,000,000, a count of 25,000,000 gives 2 seconds and 500,000,000 nanoseconds.
  uint64_t c = uint64_t(host_perf_counter()), f = uint64_t(freq());
  guest_ptr<uint64_t>(sec_ea).put(c / f);
  guest_ptr<uint64_t>(nsec_ea).put(mul_div(c % f, 1000000000, f));
  return 0;
}

uint64_t sys_time_get_timebase_frequency(ppu_context*) { return kTimeBaseHz; }

namespace {
// Fetches the frequency at installation, so the first timed call finds it cached.
void time_reset() { freq(); }

// Each row's first argument must be a name from the system-call list, which supplies the number;
// the second is the handler defined above.
const lv2_syscall_row time_rows[] = {
    TW_LV2_ROW(sys_timer_usleep, sys_timer_usleep),
    TW_LV2_ROW(sys_timer_sleep, sys_timer_sleep),
    TW_LV2_ROW(sys_time_get_timezone, sys_time_get_timezone),
    TW_LV2_ROW(sys_time_get_current_time, sys_time_get_current_time),
    TW_LV2_ROW(sys_time_get_timebase_frequency, sys_time_get_timebase_frequency),
};
}  // namespace

// A const at namespace scope is normally local to its file; the extern declaration in
// core/syscall.h is what lets the registration table refer to this one.
const lv2_syscall_family lv2_time_family = lv2_family_of("sleeps and time", time_rows, time_reset);

// Installs this family alone, its reset included, into the given table.
void lv2_install_timer_syscalls(lv2_syscall_fn* table) { lv2_install_family(table, lv2_time_family); }
