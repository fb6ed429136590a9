/*
 * Watches guest loads and stores and reports matches on stderr, with the guest function behind the
 * access. A store given to vm_write_hook_impl goes through the step census, the value watch and
 * the window watch when vm_write_hook_flag is set, and through the sync-write check either way.
 * Stores into the null page have their own entry, which leaves the last address and thread for
 * vm_null_sweep_end_impl to follow. Settings come from environment switches; hit counters are
 * relaxed atomics shared by all threads, while the census tables belong to whichever thread wins a
 * lock that is only tried.
 */
#include "diag/mem_checks.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/guest_mem.h"
#include "core/ppu_context.h"
#include "core/ppu_thread.h"
#include "core/report.h"
#include "core/resv.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "diag/printers.h"
#include "host/file.h"
#include "host/time.h"

namespace {

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// The number that starts at s (base 0: decimal, 0x hexadecimal or leading-0 octal;
// base 16: hexadecimal with or without 0x) and where it ends; null when none starts
// there or it does not fit in 32 bits.
const char* read_number(const char* s, int base, uint32_t* out) {
  // A null s is accepted so that the answer of env_str can be passed straight in.
  if (!s) return nullptr;
  // strtoull would skip leading blanks and take a sign, so "-1" would wrap to a huge number;
  // asking for a digit first rules both out.
  bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(*s)) : std::isdigit(static_cast<unsigned char>(*s));
  if (!digit) return nullptr;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale error would
  // otherwise reject a good number.
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, base);
  if (errno || end == s || v > 0xFFFFFFFFull) return nullptr;
  *out = uint32_t(v);
  return end;
}
// A whole switch as a number: def when unset or empty; false when malformed.
bool switch_number(const char* name, int base, uint32_t def, uint32_t* out) {
  const char* s = env_str(name);
  if (!s || !*s) {
    *out = def;
    return true;
  }
  const char* end = read_number(s, base, out);
  // Text left after the number makes the switch malformed, but *out has already been written:
  // "12ab" in base 10 stores 12 and answers false. Callers therefore parse into temporaries and
  // copy them only on success.
  return end && !*end;
}

const ppu_context* current() { return ppu_tb.current; }

// The guest function of a slow-path accessor's return address. A census store asks
// at every store from the same few sites: the last answer is kept per thread.
uint32_t guest_fn_of_ra(const void* ra) {
  thread_local const void* last_ra = nullptr;
  thread_local uint32_t last_fn = 0;
  // A null ra before the first lookup of a thread matches the initial null and answers 0 without a
  // search.
  if (ra != last_ra) {
    last_fn = guest_fn_of_host_pc(ra);
    last_ra = ra;
  }
  return last_fn;
}

// A guest word that a check reads but does not load: 0 when never touched.
bool peek_n(uint32_t ea, uint32_t n, uint32_t* v) {
  // On false *v is left as it was, so callers set it to 0 beforehand.
  if (!vm_peek_ok(ea, n)) return false;
  *v = n == 1 ? guest_read8(ea) : n == 2 ? guest_read16(ea) : guest_read32(ea);
  return true;
}

// ---- read watch ----

struct rwatch_cfg {
  bool on;
  uint32_t addr, len;
};
// Accepts "addr", "addr," and "addr,len", the address in hexadecimal. "10000" watches 16 bytes
// from 0x10000 and "10000,0x20" watches 32; a length of 0 becomes 16. Any other text leaves the
// watch off.
rwatch_cfg rwatch_fill() {
  rwatch_cfg c{false, 0, 16};
  const char* s = env_str("PPU_RWATCH");
  const char* p = read_number(s, 16, &c.addr);
  if (!p) return c;
  if (*p == ',' && p[1]) {
    const char* q = read_number(p + 1, 0, &c.len);
    if (!q || *q) return c;
    if (!c.len) c.len = 16;
  } else if (*p && !(*p == ',' && !p[1])) {
    return c;
  }
  c.on = true;
  return c;
}
const env_cached<rwatch_cfg> g_rwatch{rwatch_fill};
std::atomic<uint64_t> g_rwatch_hits{0};

// ---- write watches ----

struct wval_cfg {
  uint32_t value, lo, hi;
  const char* gate;
};
// The three numbers are taken together: if one is malformed, value stays 0, which value_watch
// treats as off. For the same reason a store of 0 cannot be watched for. hi is exclusive.
wval_cfg wval_fill() {
  wval_cfg c{0, 0, 0xFFFFFFFFu, env_str("PPU_WVAL_GATE")};
  uint32_t v, lo, hi;
  if (switch_number("PPU_WVAL", 0, 0, &v) && switch_number("PPU_WVAL_LO", 0, 0, &lo) &&
      switch_number("PPU_WVAL_HI", 0, 0xFFFFFFFFu, &hi))
    c = {v, lo, hi, c.gate};
  if (c.gate && !*c.gate) c.gate = nullptr;
  return c;
}
const env_cached<wval_cfg> g_wval{wval_fill};
std::atomic<uint32_t> g_wval_prints{0};

struct wwatch_cfg {
  uint32_t addr;
  uint64_t base, end;
  bool guard;
  uint32_t cap;
};
// The window starts at the address rounded down to 16 and spans at least 32 bytes: 12345 with the
// default length covers 0x12340 up to, not including, 0x12360. addr keeps the exact address
// because the guard option compares against it. An address of 0 or a malformed number leaves addr
// 0, meaning off, and publishes no window.
wwatch_cfg wwatch_fill() {
  wwatch_cfg c{0, 0, 0, env_set("PPU_WW_GUARD"), 64};
  uint32_t a, len, cap;
  if (!switch_number("PPU_WWATCH", 16, 0, &a) || !switch_number("PPU_WWATCH_LEN", 0, 32, &len) ||
      !switch_number("PPU_WWATCH_MAX", 10, 64, &cap) || !a)
    return c;
  c.addr = a;
  c.base = a & ~0xFu;
  c.end = c.base + std::max<uint32_t>(len, 32);
  c.cap = cap;
  // The store-conditional paths test the window too; an end past the top of the
  // space is published as the top, never wrapped (an end of 0 reads as no window).
  __atomic_store_n(&vm_wwatch_lo, uint32_t(c.base), __ATOMIC_RELAXED);
  __atomic_store_n(&vm_wwatch_hi, uint32_t(std::min<uint64_t>(c.end, 0xFFFFFFFFu)), __ATOMIC_RELAXED);
  return c;
}
const env_cached<wwatch_cfg> g_wwatch{wwatch_fill};
std::atomic<uint64_t> g_wwatch_hits{0};
std::atomic<bool> g_guard_armed{false};

const env_cached_flag g_census_on{"PPU_STEP_CENSUS", 1};

// A negative flag means undecided. Threads that get here together work out the same answer from
// the same switches, so it does not matter whose store lands last.
void settle_write_flag() {
  if (__atomic_load_n(&vm_write_hook_flag, __ATOMIC_RELAXED) >= 0) return;
  bool on = env_set("PPU_WVAL") || env_set("PPU_WWATCH") || env_set("PPU_STEP_CENSUS");
  // Stores of every thread read the flag: settle it with an atomic store.
  __atomic_store_n(&vm_write_hook_flag, on ? 1 : 0, __ATOMIC_RELAXED);
}

void value_watch(uint32_t ea, uint32_t v, uint32_t w, const void* ra) {
  const wval_cfg& c = g_wval.get();
  if (!c.value || v != c.value || ea < c.lo || ea >= c.hi) return;
  // Comes after the value and range tests because it goes to the file system; in this order only
  // matching stores pay for it.
  if (c.gate && !host_file_exists(c.gate)) return;
  uint32_t k = g_wval_prints.load(kRelaxed);
  if (k >= 24) return;
  g_wval_prints.store(k + 1, kRelaxed);
  std::fprintf(stderr, "[wv] 0x%08X <- 0x%X (w%d) guest-fn=0x%08X\n", ea, v, int(w), guest_fn_of_ra(ra));
  if (k < 3)
    if (const ppu_context* ctx = current()) gstack_dump(ctx, "wv");
  std::fflush(stderr);
}

void window_watch(uint32_t ea, uint32_t v, uint32_t w, const void* ra) {
  const wwatch_cfg& c = g_wwatch.get();
  if (!c.addr || ea < c.base || ea >= c.end) return;
  // The exchange stands last in the chain, so the one-time arming is used up only by a nonzero
  // store to the exact address.
  if (c.guard && v && ea == c.addr && !g_guard_armed.exchange(true)) {
    std::fprintf(stderr, "[GUARD] arming after first set of 0x%08X = 0x%X\n", ea, v);
    vm_guardpage_arm(ea);
  }
  // m is the number of earlier hits. With a cap of 64, hits 0 to 63 are printed, hit 64 prints the
  // notice and later ones are silent; a cap of 0 prints them all.
  uint64_t m = g_wwatch_hits.fetch_add(1, kRelaxed);
  const ppu_context* ctx = current();
  if (!c.cap || m < c.cap) {
    std::fprintf(stderr, "[ww] 0x%08X <- 0x%X (w%d) guest-fn=0x%08X lr=0x%08X tid=%u\n", ea, v, int(w),
                 guest_fn_of_ra(ra), ctx ? uint32_t(ctx->lr) : 0, ctx ? unsigned(ctx->tid) : 0);
    if (m == 0 && ctx) gstack_dump(ctx, "ww");
  } else if (m == c.cap) {
    std::fprintf(stderr,
                 "[ww] --- print cap %ld reached; further writes to this window are NOT shown (raise "
                 "PPU_WWATCH_MAX, 0 = unlimited) ---\n",
                 long(c.cap));
    std::fflush(stderr);
  }
}

// Reports stores into the 128 bytes that begin 64 bytes after the published address: for 0x1000
// that is 0x1040 to 0x10BF. The sums are 64-bit so that an address near the top of the space does
// not wrap. An address of 0 turns the check off.
void sync_write(uint32_t ea, uint32_t v, uint32_t w, const void* ra) {
  uint32_t line = __atomic_load_n(&vm_divert_spu_atom, __ATOMIC_RELAXED);
  if (!line || uint64_t(ea) < uint64_t(line) + 64 || uint64_t(ea) >= uint64_t(line) + 192) return;
  static report_cap cap{48};
  if (cap.take())
    std::fprintf(stderr, "[sync-write] +0x%02X <- 0x%X (w%d) guest-fn=0x%08X\n", ea - line, v, int(w),
                 guest_fn_of_ra(ra));
}

// ---- null page ----

std::atomic<uint32_t> g_null_reports{0};
// Starts at a value other than 0 because an unresolved function can be 0 and should still get its
// first stack dump.
std::atomic<uint32_t> g_null_dumped_fn{0xFFFFFFFFu};
std::atomic<uint32_t> g_sweep_high{0};
std::atomic<uint64_t> g_sweep_tid{0};
std::atomic<bool> g_sweep_end_told{false};

}  // namespace

void vm_read_watch_impl(uint32_t ea, uint32_t n, const void* ra) {
  const rwatch_cfg& c = g_rwatch.get();
  // The unsigned subtraction tests both ends at once: with addr 0x10000, a read at 0xFFFC gives
  // 0xFFFFFFFC, which is not below len.
  if (!c.on || ea - c.addr >= c.len) return;
  uint64_t h = g_rwatch_hits.fetch_add(1, kRelaxed) + 1;
  // Prints the first 24 hits, then each 4096th, so a polling loop stays visible without flooding
  // the log.
  if (h > 24 && h % 4096) return;
  uint32_t v = 0;
  // An address past the limit is reported and not peeked, so the line below shows 0 for it.
  if (vm_fast_limit && uint64_t(ea) + n > vm_fast_limit) vm_oob_report(ea, n);
  else peek_n(ea, n, &v);
  std::fprintf(stderr, "[rwatch] n=%lu read%d 0x%08X = 0x%X guest-fn=0x%08X\n", (unsigned long)h, int(n), ea, v,
               guest_fn_of_ra(ra));
  if (h == 1)
    if (const ppu_context* ctx = current()) gstack_dump(ctx, "rw");
}

// Has to run before the store reaches memory: the census peeks the old word to work out the
// change.
void vm_write_hook_impl(uint32_t ea, uint32_t v, uint32_t w, const void* ra) {
  settle_write_flag();
  if (__atomic_load_n(&vm_write_hook_flag, __ATOMIC_RELAXED)) {
    if (g_census_on.get()) step_census_tick(ea, v, w, ra);
    value_watch(ea, v, w, ra);
    window_watch(ea, v, w, ra);
  }
  sync_write(ea, v, w, ra);
}

// Answers 0 when the check is switched off and 1 when the store was taken here. The first eight
// stores are reported, the ninth announces the silence, and the count goes on without output.
int vm_null_write_impl(uint32_t ea, uint32_t v, uint32_t w, const void* ra) {
  static const env_cached_flag on{"PS3_NULL_WRITE", 2};
  static const env_cached_flag sweep{"PS3_NULL_SWEEP", 0};
  if (!on.get()) return 0;
  const ppu_context* ctx = current();
  if (sweep.get()) {
    // Address and thread are recorded before the sweep is switched on, so vm_null_sweep_end_impl
    // has something to compare with.
    g_sweep_high.store(ea, kRelaxed);
    g_sweep_tid.store(ctx ? ctx->tid : 0, kRelaxed);
    vm_divert_set_null_sweep(1);
  }
  uint32_t k = g_null_reports.fetch_add(1, kRelaxed);
  if (k <= 7) {
    uint32_t fn = guest_fn_of_ra(ra);
    std::fprintf(stderr, "[null-write] guest wrote%d 0x%X to 0x%08X (NULL+0x%X) by guest-fn=0x%08X -- DROPPED\n",
                 int(8 * w), v, ea, ea, fn);
    // The stack is dumped only when the function differs from the one reported just before, so a
    // loop in one function gives a single dump.
    if (ctx && g_null_dumped_fn.exchange(fn, kRelaxed) != fn) gstack_dump(ctx, "nw");
    std::fflush(stderr);
  } else if (k == 8) {
    std::fprintf(stderr, "[null-write] further stores into the null page are dropped without a word\n");
    std::fflush(stderr);
  }
  return 1;
}

// Decides whether a store still belongs to the running sweep; only the thread that began it can
// continue or end it. With the mark at 0xFFFC, a store to 0x10000 is 4 bytes away, answers 1 and
// moves the mark up; a following store to 0x12000 is more than 0x1000 away, ends the sweep and
// answers 0.
int vm_null_sweep_end_impl(uint32_t ea) {
  if (!__atomic_load_n(&vm_divert_null_sweep, __ATOMIC_ACQUIRE)) return 0;
  const ppu_context* ctx = current();
  if (!ctx || ctx->tid != g_sweep_tid.load(kRelaxed)) return 0;
  uint32_t high = g_sweep_high.load(kRelaxed);
  if ((ea > high ? ea - high : high - ea) <= 0x1000) {
    if (ea > high) g_sweep_high.store(ea, kRelaxed);
    return 1;
  }
  vm_divert_set_null_sweep(0);
  if (!g_sweep_end_told.exchange(true)) {
    std::fprintf(stderr, "[null-write] sweep contained, ended at 0x%08X\n", high);
    std::fflush(stderr);
  }
  return 0;
}

// ---- step census ----

namespace {

// The last store seen at one address: its value, its change from the word before it, and its frame
// and function. An ea of 0 marks an empty slot.
struct census_addr {
  uint32_t ea, last;
  int32_t idelta;
  uint32_t frame, fn;
  float fdelta;
};
// Per-function totals since the last report or reset, with the address and change of the latest
// integer and float step as examples.
struct census_fn {
  uint32_t fn, isteps, fsteps, stores, iex_ea;
  int32_t iex_delta;
  float fex_delta;
  uint32_t fex_ea;
};
static_assert(sizeof(census_addr) == 24 && sizeof(census_fn) == 32);
// Both table sizes must stay powers of two: probing wraps with a mask, and the hash shifts 12 and
// 18 keep exactly the 20 and 14 bits the tables need. Changing a size means changing its shift.
constexpr uint32_t kAddrSlots = 1u << 20, kFnSlots = 1u << 14, kChainMax = 24;

struct census_cfg {
  const char* gate;
  uint32_t top, period_ms;
};
census_cfg census_fill() {
  census_cfg c{env_str("PPU_STEP_CENSUS_GATE"), 48, 10000};
  uint32_t top, sec;
  if (switch_number("PPU_STEP_CENSUS_TOP", 10, 48, &top)) c.top = top;
  // The product is 64-bit and capped: 5000000 seconds would be 5000000000 ms, too large for the
  // field. A period of 0 or a malformed one keeps the 10 seconds.
  if (switch_number("PPU_STEP_CENSUS_SEC", 10, 0, &sec) && sec) c.period_ms = uint32_t(std::min<uint64_t>(sec * 1000ull, 0xFFFFFFFFu));
  if (c.gate && !*c.gate) c.gate = nullptr;
  return c;
}
const env_cached<census_cfg> g_census_cfg{census_fill};

// Hexadecimal function addresses separated by commas, at most 24; the list ends at
// the first entry that is not a number.
struct chain_list {
  uint32_t n;
  uint32_t fn[kChainMax];
};
chain_list chain_fill() {
  chain_list l{};
  const char* p = env_str("PPU_STEP_CENSUS_CHAIN");
  while (p && *p && l.n < kChainMax) {
    uint32_t v;
    const char* end = read_number(p, 16, &v);
    // A number followed by anything but a comma is dropped along with the rest: "1000,2000x,3000"
    // keeps only 0x1000.
    if (!end || (*end && *end != ',')) break;
    l.fn[l.n++] = v;
    p = *end ? end + 1 : end;
  }
  return l;
}
const env_cached<chain_list> g_chain{chain_fill};

// The plain fields are touched only under lock. The gate fields are atomic because
// census_gate_open runs before the lock is tried.
struct census_state {
  std::atomic_flag lock = ATOMIC_FLAG_INIT;  // only ever tried
  census_addr* addrs = nullptr;              // one calloc on first use
  bool alloc_failed = false;
  census_fn fns[kFnSlots];
  uint32_t start_frame = 0;
  uint64_t last_report_ms = 0;
  uint32_t stores = 0;
  uint8_t chain_budget[kChainMax];
  bool chain_budget_set = false;
  // The gate file, polled at most every 250 ms.
  std::atomic<int> gate_open{0};
  std::atomic<bool> reset_pending{false};
  std::atomic<uint64_t> next_gate_check{0};
  uint16_t order[kFnSlots];  // the report's sort scratch
} g_census;

uint32_t census_frame() { return step_census_frame.load(kRelaxed); }

bool census_gate_open(const char* gate) {
  uint64_t now = host_tick_ms(), next = g_census.next_gate_check.load(kRelaxed);
  // The compare-and-swap lets one thread per interval ask the file system; the others go on with
  // the last answer.
  if (now >= next && g_census.next_gate_check.compare_exchange_strong(next, now + 250, kRelaxed)) {
    int open = host_file_exists(gate) ? 1 : 0;
    // Only a change from closed to open asks for a reset. The tables are not cleared here because
    // this thread does not hold the lock; census_count does it.
    if (g_census.gate_open.exchange(open, kRelaxed) == 0 && open) g_census.reset_pending.store(true, kRelaxed);
  }
  return g_census.gate_open.load(kRelaxed) != 0;
}

// Linear probing over at most 64 slots. Records are never removed singly, so the first empty slot
// proves that g is absent and can be claimed. When all 64 are taken the answer is null and the
// function goes uncounted.
census_fn* census_fn_record(uint32_t g) {
  if (!g) return nullptr;  // a store outside every generated function has no record
  uint32_t slot = (g * 0x9E3779B1u) >> 18;
  for (uint32_t i = 0; i < 64; i++) {
    census_fn& r = g_census.fns[(slot + i) & (kFnSlots - 1)];
    if (r.fn == g) return &r;
    if (!r.fn) {
      r.fn = g;
      return &r;
    }
  }
  return nullptr;
}

census_addr& census_addr_record(uint32_t ea) {
  uint32_t slot = (ea * 0x9E3779B1u) >> 12;
  for (uint32_t i = 0; i < 8; i++) {
    census_addr& r = g_census.addrs[(slot + i) & (kAddrSlots - 1)];
    if (r.ea == ea || !r.ea) return r;
  }
  // With all eight slots in use the first one is given up, so the record returned may still
  // describe another address; the caller must compare ea before it trusts the history.
  return g_census.addrs[slot];
}

// Small integers read as floats are subnormal, so this keeps counters and flags out of the float
// steps; zero is accepted.
bool usable_float(float f) { return std::isfinite(f) && std::fpclassify(f) != FP_SUBNORMAL; }
float as_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A step of the function from the address record's last store to this one.
bool census_step(census_fn* fr, const census_addr& r, uint32_t ea, uint32_t v, uint32_t o, int32_t d, float fd) {
  // The integer test comes first: a counter that goes 5, 6, 7 repeats the change 1. A float that
  // goes 1.0, 1.5, 2.0 changes its bits by 0x400000 each time, fails the limit of 64 and falls
  // through to the float test, where 0.5 repeats within one part in 10000.
  if (d >= -64 && d <= 64 && d == r.idelta) {
    fr->isteps++;
    fr->iex_ea = ea;
    fr->iex_delta = d;
    return true;
  }
  float fo = as_float(o), fv = as_float(v);
  if (!usable_float(fo) || !usable_float(fv) || fd == 0 || std::fabs(fv) >= 1e8f || std::fabs(fd) >= 1e6f ||
      std::fabs(fd - r.fdelta) > 1e-4f * std::fabs(fd))
    return false;
  fr->fsteps++;
  fr->fex_ea = ea;
  fr->fex_delta = fd;
  return true;
}

void census_chain_step(uint32_t g) {
  const chain_list& l = g_chain.get();
  if (!g_census.chain_budget_set) {
    // Three chains for each listed function; census_reset does not refill the budget.
    std::memset(g_census.chain_budget, 3, sizeof g_census.chain_budget);
    g_census.chain_budget_set = true;
  }
  for (uint32_t i = 0; i < l.n; i++) {
    if (l.fn[i] != g) continue;
    if (g_census.chain_budget[i]) {
      g_census.chain_budget[i]--;
      step_census_chain(g);
    }
    return;
  }
}

void census_reset(uint32_t frame) {
  std::memset(g_census.addrs, 0, sizeof(census_addr) * kAddrSlots);
  std::memset(g_census.fns, 0, sizeof g_census.fns);
  g_census.start_frame = frame;
  g_census.last_report_ms = host_tick_ms();
}

// Under the census lock.
void census_count(uint32_t ea, uint32_t v, const void* ra) {
  if (!g_census.addrs) {
    if (g_census.alloc_failed) return;
    g_census.addrs = static_cast<census_addr*>(std::calloc(kAddrSlots, sizeof(census_addr)));
    if (!g_census.addrs) {
      g_census.alloc_failed = true;
      return;
    }
    g_census.start_frame = census_frame();
    g_census.last_report_ms = host_tick_ms();
  }
  // The exchange consumes the request, so one opening of the gate clears the tables once.
  if (g_census.reset_pending.exchange(false, kRelaxed)) {
    census_reset(census_frame());
    std::fprintf(stderr, "[step-census] gate open: counting from frame %u\n", g_census.start_frame);
  }
  // The word before the store: a store past the bound or onto a no-access page is
  // dropped by the store path (or faults) and is not counted; memory never touched
  // reads 0 without being committed here.
  if (vm_fast_limit && uint64_t(ea) + 4 > vm_fast_limit) return;
  if (!guest_range_ok(ea, 4) || vm_is_guard_page(ea) || vm_is_guard_page(ea + 3) || ppu_stack_guard_page(ea) ||
      ppu_stack_guard_page(ea + 3))
    return;
  uint32_t o = 0;
  peek_n(ea, 4, &o);
  const uint32_t f = census_frame(), g = guest_fn_of_ra(ra);
  census_fn* fr = census_fn_record(g);
  if (fr) fr->stores++;
  census_addr& r = census_addr_record(ea);
  // The subtraction wraps, so going from 0xFFFFFFFF to 0 counts as a change of +1.
  const int32_t d = int32_t(v - o);
  const float fd = as_float(v) - as_float(o);
  // A step needs the same function to have stored here in the frame just before, with its value
  // still in memory. If the word is 5, a store of 6 in frame 10 records the change 1; a store of 7
  // in frame 11 finds 6 in memory and the same change, and counts. A second store within one frame
  // never counts.
  if (fr && v != o && r.ea == ea && r.fn == g && r.last == o && r.frame == f - 1 &&
      census_step(fr, r, ea, v, o, d, fd))
    census_chain_step(g);
  // Written whether or not a step was found, so the next store is always compared with this one.
  r = {ea, v, d, f, g, fd};
  // The clock is read only once per 65536 counted stores, so a report can come later than the
  // period when stores are few.
  if (++g_census.stores % 65536 == 0) {
    uint64_t now = host_tick_ms();
    if (now - g_census.last_report_ms >= g_census_cfg.get().period_ms) {
      g_census.last_report_ms = now;
      step_census_report(f);
    }
  }
}

}  // namespace

void step_census_tick(uint32_t ea, uint32_t v, uint32_t w, const void* ra) {
  // Refusing addresses below 0x10000 also keeps 0 free as the empty mark of the address table.
  if (w != 4 || (ea & 3) || ea < 0x10000) return;
  const census_cfg& c = g_census_cfg.get();
  if (c.gate && !census_gate_open(c.gate)) return;
  // A busy lock drops the store from the count instead of making a guest thread wait, so with
  // several storing threads the totals are a sample.
  if (g_census.lock.test_and_set(std::memory_order_acquire)) return;
  census_count(ea, v, ra);
  g_census.lock.clear(std::memory_order_release);
}

void step_census_chain(uint32_t g) {
  const ppu_context* ctx = current();
  if (!ctx) return;
  char buf[1400];
  int len = std::snprintf(buf, sizeof buf, "[step-chain] fn=0x%08X:", g);
  uint32_t c = uint32_t(ctx->gpr[1]);
  // One entry takes 19 characters, so stopping at 1360 leaves room for a whole one in the buffer.
  for (int i = 0; i < 28 && len < 1360; i++) {
    // Doublewords of the back chain, low halves; an unreadable word ends the line.
    uint32_t n, lr;
    if (!vm_peek_ok(c, 8) || !peek_n(c + 4, 4, &n)) break;
    // Each frame must lie above the last and within 1 MiB of it; a looping or damaged chain
    // therefore ends the walk.
    if (!(c < n && n - c <= 0x100000)) break;
    if (uint64_t(n) + 24 > 0x100000000ull || !vm_peek_ok(n + 16, 8) || !peek_n(n + 20, 4, &lr)) break;
    int w = std::snprintf(buf + len, sizeof buf - size_t(len), " %08X(%08X)", lr, guest_function_of(lr));
    if (w < 0) break;
    len = std::min<int>(len + w, int(sizeof buf) - 1);
    c = n;
  }
  std::fprintf(stderr, "%s\n", buf);
}

// census_count calls this with the lock held, and it sorts in the shared g_census.order, so
// another caller would need the lock too.
void step_census_report(uint32_t f) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kFnSlots; i++) {
    const census_fn& r = g_census.fns[i];
    // Functions that stored but never stepped are left out.
    if (r.fn && (r.isteps || r.fsteps)) g_census.order[n++] = uint16_t(i);
  }
  std::sort(g_census.order, g_census.order + n, [](uint16_t a, uint16_t b) {
    uint64_t sa = uint64_t(g_census.fns[a].isteps) + g_census.fns[a].fsteps;
    uint64_t sb = uint64_t(g_census.fns[b].isteps) + g_census.fns[b].fsteps;
    // Equal totals fall back to the slot index, which gives std::sort a strict order and the
    // report a stable one.
    return sa != sb ? sa > sb : a < b;
  });
  const uint32_t frames = f - g_census.start_frame;
  std::fprintf(stderr, "[step-census] --- %u frames, %u stepping functions ---\n", frames, n);
  // A report within the starting frame divides by 1 instead of 0.
  const double d = frames ? double(frames) : 1.0;
  const uint32_t top = g_census_cfg.get().top;
  for (uint32_t i = 0; i < n && i < top; i++) {
    const census_fn& r = g_census.fns[g_census.order[i]];
    std::fprintf(stderr,
                 "[step-census] fn=0x%08X steps/frame %7.1f (int %6.1f, float %6.1f) stores/frame %8.1f  int ex "
                 "[0x%08X] %+d  float ex [0x%08X] %+g\n",
                 r.fn, (double(r.isteps) + r.fsteps) / d, r.isteps / d, r.fsteps / d, r.stores / d, r.iex_ea,
                 r.iex_delta, r.fex_ea, double(r.fex_delta));
  }
  std::fflush(stderr);
  // Only the function totals restart, so the next report covers its own period; the address
  // records stay and steps carry on across the report.
  std::memset(g_census.fns, 0, sizeof g_census.fns);
  g_census.start_frame = f;
}
