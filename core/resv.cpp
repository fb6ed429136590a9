// PPU reservations (registry, stripe locks, store-conditionals), SPU line
// reservations (holder list, line bitmap, watches) and the coherence lock.
#include "core/resv.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <type_traits>

#include "core/env.h"
#include "core/report.h"
#include "core/diag_hooks.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"

volatile uint32_t vm_wwatch_lo = 0, vm_wwatch_hi = 0;
env_cached_flag ppu_resv_store_switch{"PPU_RESV_STORE", 0};

namespace {

constexpr int kRegistrySlots = 128;
constexpr int kStripes = 1024;
constexpr size_t kBitmapBytes = size_t(1) << 22;  // one bit per 128-byte line of 4 GiB

// ---- switches ----
env_cached_flag sw_resv_off{"PPU_RESV_OFF", 0};
env_cached_flag sw_resv_diag{"RESV_DIAG", 0};
env_cached_flag sw_caswatch{"PPU_CASWATCH", 0};
env_cached_flag sw_cas_fail{"PPU_CAS_FAIL", 0};
env_cached_flag sw_putllc_why{"SPU_PUTLLC_WHY", 0};
env_cached_flag sw_coh_stats{"SPU_COH_STATS", 0};
env_cached_flag sw_bctrl_ring{"BCTRL_RING", 0};

// ---- registry ----
// Slots are claimed by compare-and-swap from null, so a slot freed by a finished
// thread serves a later one. g_reg_count is the high-water mark of used slots.
std::atomic<ppu_context*> g_reg[kRegistrySlots];
std::atomic<int32_t> g_reg_count{0};
std::atomic<int64_t> g_reg_attempts{0};  // every registration, counted past 128 too

// Walkers of the registry announce themselves in the counter of the current
// epoch parity; ppu_resv_unregister waits out both parities after clearing the
// slot, so that a context is never written after its thread released it.
std::atomic<uint32_t> g_epoch{0};
struct alignas(64) walker_count {
  std::atomic<int32_t> n{0};
};
walker_count g_walkers[2];
std::mutex g_unreg_lock;

struct walk_guard {
  uint32_t p;
  walk_guard() : p(g_epoch.load(std::memory_order_seq_cst) & 1) { g_walkers[p].n.fetch_add(1, std::memory_order_seq_cst); }
  ~walk_guard() { g_walkers[p].n.fetch_sub(1, std::memory_order_release); }
};

// Walks under a stripe lock need no guard: ppu_resv_unregister passes through
// every stripe lock after clearing the slot.
template <typename F>
inline void registry_walk_in_stripe(F f) {
  int n = std::min(g_reg_count.load(std::memory_order_seq_cst), kRegistrySlots);
  for (int i = 0; i < n; i++)
    if (ppu_context* c = g_reg[i].load(std::memory_order_seq_cst)) f(c);
}

template <typename F>
inline void registry_walk(F f) {
  walk_guard g;
  int n = std::min(g_reg_count.load(std::memory_order_seq_cst), kRegistrySlots);
  for (int i = 0; i < n; i++)
    if (ppu_context* c = g_reg[i].load(std::memory_order_seq_cst)) f(c);
}

inline uint64_t resv_load(const ppu_context* c) { return __atomic_load_n(&c->resv_addr, __ATOMIC_ACQUIRE); }
// Only replaces the reservation that was seen, so that a fresh lwarx of the
// owner in between is not cancelled by mistake.
inline void resv_cancel_seen(ppu_context* c, uint64_t seen) {
  __atomic_compare_exchange_n(&c->resv_addr, &seen, kResvCancelled, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

bool registry_contains(const ppu_context* ctx) {
  bool found = false;
  registry_walk([&](ppu_context* c) { found |= c == ctx; });
  return found;
}

// ---- locks ----
// A stripe is biased to the first thread that takes it: that thread enters and leaves
// with plain stores and loads, so the store-conditional's compare-and-swap is its only
// locked instruction. The first other thread to want the stripe revokes the bias for
// good: it raises `revoking`, runs the process barrier (the heavy side of the fence
// whose light side is the owner's compiler barrier between its `busy` store and its
// `revoking` load), waits for the owner to leave, and from then on every thread takes
// the shared word. Without a process barrier on the host no stripe is ever biased.
constexpr uintptr_t kStripeRevoked = 1;
struct alignas(64) stripe_word {
  std::atomic<uint32_t> w{0};         // the shared lock of a stripe without a bias
  std::atomic<uint32_t> busy{0};      // the biased owner is inside; written by it alone
  std::atomic<uint32_t> revoking{0};  // a revocation has begun
  std::atomic<uintptr_t> owner{0};    // 0 unclaimed, kStripeRevoked, or the owner's tag
};
stripe_word g_stripes[kStripes];
std::atomic<uint32_t> g_coherence{0};
std::mutex g_bias_lock;               // serialises revocations and re-openings
std::atomic<int> g_bias_ok{-1};       // the process barrier: -1 not asked yet, 0 absent, 1 present
std::atomic<uint64_t> g_bias_revocations{0};

inline stripe_word& stripe_of(uint32_t ea) { return g_stripes[(ea >> 4) & 0x3FF]; }
// Unique among live threads.
inline uintptr_t thread_tag() { return reinterpret_cast<uintptr_t>(&ppu_tb); }

inline void word_lock(std::atomic<uint32_t>& w) {
  while (w.exchange(1, std::memory_order_acquire))
    while (w.load(std::memory_order_relaxed)) __builtin_ia32_pause();
}
inline void word_unlock(std::atomic<uint32_t>& w) { w.store(0, std::memory_order_release); }

bool bias_available() {
  int ok = g_bias_ok.load(std::memory_order_acquire);
  if (ok < 0) {
    std::lock_guard<std::mutex> g(g_bias_lock);
    ok = g_bias_ok.load(std::memory_order_relaxed);
    if (ok < 0) g_bias_ok.store(ok = host_process_barrier() ? 1 : 0, std::memory_order_release);
  }
  return ok == 1;
}

// The owner's entry. After a re-opening a stale sight of the owner is caught by
// reading it again: `revoking` is lowered (release) only after the owner moved on.
inline bool stripe_try_biased(stripe_word& s, uintptr_t me) {
  s.busy.store(1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!s.revoking.load(std::memory_order_acquire) && s.owner.load(std::memory_order_relaxed) == me) [[likely]]
    return true;
  s.busy.store(0, std::memory_order_release);
  return false;
}

// g_bias_lock held.
void stripe_revoke_locked(stripe_word& s) {
  uintptr_t o = s.owner.load(std::memory_order_acquire);
  if (o == 0 || o == kStripeRevoked) return;
  s.revoking.store(1, std::memory_order_seq_cst);
  host_process_barrier();
  while (s.busy.load(std::memory_order_acquire)) __builtin_ia32_pause();
  s.owner.store(kStripeRevoked, std::memory_order_release);
  g_bias_revocations.fetch_add(1, std::memory_order_relaxed);
}

// Answers true when the stripe was entered on its bias, false when on its shared word.
__attribute__((noinline)) bool stripe_enter_slow(stripe_word& s) {
  const uintptr_t me = thread_tag();
  for (;;) {
    uintptr_t o = s.owner.load(std::memory_order_acquire);
    if (o == me) {
      if (stripe_try_biased(s, me)) return true;
      // Revoked under this thread: wait until the revoker has moved the stripe on.
      while (s.owner.load(std::memory_order_acquire) == me) __builtin_ia32_pause();
      continue;
    }
    if (o == 0) {
      uintptr_t to = bias_available() ? me : kStripeRevoked;
      s.owner.compare_exchange_strong(o, to, std::memory_order_acq_rel, std::memory_order_relaxed);
      continue;
    }
    if (o != kStripeRevoked) {
      std::lock_guard<std::mutex> g(g_bias_lock);
      stripe_revoke_locked(s);
      continue;
    }
    word_lock(s.w);
    // A re-opening (tests) may have handed the stripe to a new owner meanwhile.
    if (s.owner.load(std::memory_order_acquire) == kStripeRevoked) return false;
    word_unlock(s.w);
  }
}

inline bool stripe_enter(stripe_word& s) {
  const uintptr_t me = thread_tag();
  if (s.owner.load(std::memory_order_relaxed) == me && stripe_try_biased(s, me)) [[likely]]
    return true;
  return stripe_enter_slow(s);
}
inline void stripe_leave(stripe_word& s, bool biased) {
  if (biased) s.busy.store(0, std::memory_order_release);
  else word_unlock(s.w);
}

// ---- bitmap, holders, watches (all changed under the coherence lock) ----
struct holder_node {
  resv_holder* ctx;
  holder_node* next;
};
holder_node* g_holders = nullptr;
resv_watch* g_watches = nullptr;

uint64_t g_coh_marked = 0;  // lines newly marked while SPU_COH_STATS counts

void line_mark(uint32_t ea) {
  uint8_t* bm = __atomic_load_n(&resv_line_bitmap, __ATOMIC_ACQUIRE);
  if (!bm) {
    bm = new (std::nothrow) uint8_t[kBitmapBytes]();
    if (!bm) {
      std::fprintf(stderr, "[spu-coh] cannot allocate the reservation line bitmap\n");
      std::abort();
    }
    __atomic_store_n(&resv_line_bitmap, bm, __ATOMIC_RELEASE);
  }
  uint8_t bit = uint8_t(1u << ((ea >> 7) & 7));
  uint8_t old = __atomic_fetch_or(&bm[ea >> 10], bit, __ATOMIC_SEQ_CST);
  if (!(old & bit) && sw_coh_stats.get()) g_coh_marked++;
}

inline bool same_line(uint64_t a, uint32_t ea) { return a < kResvCancelled && (uint32_t(a) >> 7) == (ea >> 7); }

// ---- trace state ----
struct coh_slot {
  uint32_t page;  // (ea >> 16) + 1, 0 = empty
  uint32_t count;
};
coh_slot g_coh_table[256];
uint64_t g_coh_writes = 0, g_coh_last_ns = 0;
uint32_t g_coh_misses = 0;

void coh_stats_note(uint32_t ea) {
  uint32_t page = ea >> 16;
  uint64_t now = host_clock_ns();
  if (!g_coh_last_ns) g_coh_last_ns = now;
  g_coh_writes++;
  uint32_t slot = uint32_t(page * 0x9E3779B1u) >> 24;
  bool placed = false;
  for (int k = 0; k < 256; k++) {
    coh_slot& s = g_coh_table[(slot + k) & 255];
    if (s.page == page + 1 || s.page == 0) {
      s.page = page + 1;
      s.count++;
      placed = true;
      break;
    }
  }
  if (!placed) g_coh_misses++;
  if (now - g_coh_last_ns < 5000000000ull) return;
  std::fprintf(stderr, "[coh] last 5 s: %llu reserved-line writes, %llu lines marked, top:",
               (unsigned long long)g_coh_writes, (unsigned long long)g_coh_marked);
  coh_slot top[10] = {};
  for (const coh_slot& s : g_coh_table) {
    if (!s.page) continue;
    for (int i = 0; i < 10; i++)
      if (s.count > top[i].count) {
        std::copy_backward(top + i, top + 9, top + 10);
        top[i] = s;
        break;
      }
  }
  for (const coh_slot& s : top)
    if (s.page) std::fprintf(stderr, " %08X:%u", (s.page - 1) << 16, s.count);
  std::fprintf(stderr, " (table misses %u)\n", g_coh_misses);
  std::fill(std::begin(g_coh_table), std::end(g_coh_table), coh_slot{});
  g_coh_writes = 0;
  g_coh_misses = 0;
  g_coh_last_ns = now;
}

std::atomic<uint64_t> g_ppu_steals{0}, g_resv_lost{0};

std::mutex g_cas_fail_lock;
struct cas_fail_row {
  uint32_t ea;
  long count;
};
cas_fail_row g_cas_fail[64];
int g_cas_fail_rows = 0;
long g_cas_fail_total = 0;

void cas_fail_note(uint32_t ea) {
  std::lock_guard<std::mutex> g(g_cas_fail_lock);
  int i = 0;
  while (i < g_cas_fail_rows && g_cas_fail[i].ea != ea) i++;
  if (i < g_cas_fail_rows) g_cas_fail[i].count++;
  else if (g_cas_fail_rows < 64) g_cas_fail[g_cas_fail_rows++] = {ea, 1};
  if (++g_cas_fail_total % 200000) return;
  std::fprintf(stderr, "[cas-fail] %ld failed store-conditionals; top EAs:\n", g_cas_fail_total);
  cas_fail_row rows[64];
  std::copy(g_cas_fail, g_cas_fail + g_cas_fail_rows, rows);
  std::sort(rows, rows + g_cas_fail_rows, [](const cas_fail_row& a, const cas_fail_row& b) { return a.count > b.count; });
  for (int k = 0; k < std::min(5, g_cas_fail_rows); k++)
    std::fprintf(stderr, "[cas-fail]   0x%08X %ld\n", rows[k].ea, rows[k].count);
}

void caswatch_note(uint32_t ea, uint32_t reserved, uint32_t value) {
  static const env_cached<uint32_t> line{[] { return uint32_t(env_hex("PPU_CASWATCH", 0)) & ~127u; }};
  if ((ea & ~127u) != line.get()) return;
  static report_cap cap{200};
  if (!cap.take()) return;
  ppu_context* c = ppu_tb.current;
  std::fprintf(stderr, "[caswatch] 0x%08X %08X -> %08X lr=0x%08X tid=%u\n", ea, reserved, value,
               c ? uint32_t(c->lr) : 0u, c ? uint32_t(c->tid) : 0u);
}

void resv_diag_unregistered(ppu_context* c) {
  static std::mutex lock;
  static const ppu_context* seen[64];
  static int n_seen = 0;
  if (!c || registry_contains(c)) return;
  std::lock_guard<std::mutex> g(lock);
  for (int i = 0; i < n_seen; i++)
    if (seen[i] == c) return;
  if (n_seen >= 64) return;
  seen[n_seen++] = c;
  std::fprintf(stderr, "[RESV-UNREG] stwcx/stdcx by UNREGISTERED ctx=%p tid=%llu (n_reg=%ld)\n", (void*)c,
               (unsigned long long)c->tid, (long)g_reg_attempts.load());
}

inline void write_hook_after(uint32_t ea, uint32_t value) {
  uint32_t hi = __atomic_load_n(&vm_wwatch_hi, __ATOMIC_RELAXED);
  if (hi && ea >= __atomic_load_n(&vm_wwatch_lo, __ATOMIC_RELAXED) && ea < hi &&
      __atomic_load_n(&vm_write_hook_flag, __ATOMIC_RELAXED) != 0)
    vm_write_hook(ea, value, 4, __builtin_return_address(0));
}

inline bool cas32(uint32_t ea, uint32_t expected, uint32_t value) {
  uint32_t e = __builtin_bswap32(expected);
  return __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(vm_base + ea), &e, __builtin_bswap32(value), false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
inline bool cas64(uint32_t ea, uint64_t expected, uint64_t value) {
  uint64_t e = __builtin_bswap64(expected);
  return __atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(vm_base + ea), &e, __builtin_bswap64(value), false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The switches of the store-conditional as one word, 0 on the plain path.
// The test faults join it, so that the plain path tests one word.
enum : uint32_t {
  kScResvOff = 1, kScResvDiag = 2, kScCasFail = 4, kScCasWatch = 8, kScPutllcWhy = 16, kScFault = 32
};
uint32_t g_resv_fault = 0;
const env_cached<uint32_t> sc_switches{[] {
  return (sw_resv_off.get() ? kScResvOff : 0u) | (sw_resv_diag.get() ? kScResvDiag : 0u) |
         (sw_cas_fail.get() ? kScCasFail : 0u) | (sw_caswatch.get() ? kScCasWatch : 0u) |
         (sw_putllc_why.get() ? kScPutllcWhy : 0u) | (__atomic_load_n(&g_resv_fault, __ATOMIC_RELAXED) ? kScFault : 0u);
}};

// Cancels the registered reservations on ea (and ea + 4 for the doubleword), under
// the stripe lock. The calling thread's own context is the only writer of its
// reservation other than cancellers, which only ever write the cancelled value, so
// its own is cancelled with a plain store.
template <bool Wide>
inline void cancel_equal(uint32_t ea, ppu_context* cur, bool in_stripe) {
  auto cancel = [&](ppu_context* c) {
    uint64_t a = resv_load(c);
    if (a != ea && !(Wide && a == uint64_t(ea) + 4)) return;
    if (c == cur) __atomic_store_n(&c->resv_addr, kResvCancelled, __ATOMIC_RELEASE);
    else resv_cancel_seen(c, a);
  };
  if (__builtin_expect(in_stripe, 1)) registry_walk_in_stripe(cancel);
  else registry_walk(cancel);
}

// The store-conditional of both widths; Plain: every switch and fault off, which the
// compiler then leaves out.
template <bool Wide, bool Plain>
int store_conditional(uint32_t ea, uint64_t reserved, uint64_t value, uint32_t sw) {
  if (Plain) sw = 0;
  const uint32_t fault = !Plain && (sw & kScFault) ? __atomic_load_n(&g_resv_fault, __ATOMIC_RELAXED) : 0;
  auto cas = [&] {
    if (__builtin_expect(fault & kResvFaultPlainStore, 0)) {
      if (Wide) __atomic_store_n(reinterpret_cast<uint64_t*>(vm_base + ea), __builtin_bswap64(value), __ATOMIC_SEQ_CST);
      else __atomic_store_n(reinterpret_cast<uint32_t*>(vm_base + ea), __builtin_bswap32(uint32_t(value)), __ATOMIC_SEQ_CST);
      return true;
    }
    return Wide ? cas64(ea, reserved, value) : cas32(ea, uint32_t(reserved), uint32_t(value));
  };
  if (__builtin_expect(sw & kScResvOff, 0)) return cas() ? 1 : 0;
  ppu_context* cur = ppu_tb.current;
  if (__builtin_expect(sw & kScResvDiag, 0)) resv_diag_unregistered(cur);
  // A store-conditional that must fail (cancelled, or the word moved on since the
  // load) fails before the stripe lock, so losers do not hold up the winner.
  if (cur && resv_load(cur) != ea) return 0;
  if (Wide ? __atomic_load_n(reinterpret_cast<uint64_t*>(vm_base + ea), __ATOMIC_RELAXED) != __builtin_bswap64(reserved)
           : __atomic_load_n(reinterpret_cast<uint32_t*>(vm_base + ea), __ATOMIC_RELAXED) !=
                 __builtin_bswap32(uint32_t(reserved))) {
    if (!Wide && (sw & kScCasFail)) cas_fail_note(ea);
    return 0;
  }
  stripe_word& stripe = stripe_of(ea);
  // The faults of the test switch (core/resv.h).
  const bool exclusive = !(fault & kResvFaultNoStripe);
  const bool biased = exclusive && stripe_enter(stripe);
  auto leave = [&] {
    if (exclusive) stripe_leave(stripe, biased);
  };
  if (cur && resv_load(cur) != ea) {
    leave();
    return 0;
  }
  // The broken variants stand still here as a preempted thread would.
  if (__builtin_expect(fault & (kResvFaultNoStripe | kResvFaultPlainStore), 0)) host_thread_yield();
  bool ok;
  if (__builtin_expect(resv_line_test(ea), 0)) {
    guest_store_lock();
    // An SPU store may have cancelled the reservation since the first check.
    if (cur && resv_load(cur) != ea) {
      guest_store_unlock();
      leave();
      return 0;
    }
    ok = cas();
    if (ok) resv_notify_write(ea);
    guest_store_unlock();
    if (!Wide && (sw & kScPutllcWhy)) {
      uint64_t n = g_ppu_steals.fetch_add(1) + 1;
      if (n % 100000 == 0)
        std::fprintf(stderr, "[ppu-steals-resv] %llu: PPU CAS on reserved line 0x%08X\n", (unsigned long long)n,
                     ea & ~127u);
    }
  } else {
    ok = cas();
  }
  if (!ok) {
    leave();
    if (!Wide && (sw & kScCasFail)) cas_fail_note(ea);
    return 0;
  }
  if (!(fault & kResvFaultNoCancel)) cancel_equal<Wide>(ea, cur, exclusive);
  leave();
  if (Wide) {
    write_hook_after(ea, uint32_t(value >> 32));
    write_hook_after(ea + 4, uint32_t(value));
  } else {
    if (sw & kScCasWatch) caswatch_note(ea, uint32_t(reserved), uint32_t(value));
    write_hook_after(ea, uint32_t(value));
  }
  return 1;
}

// ---- indirect-call rings ----
constexpr int kRingClasses = 16, kRingLen = 512;
struct bctrl_ring {
  std::atomic<uint32_t> next{0};
  std::atomic<uint32_t> target[kRingLen];
};
bctrl_ring g_rings[kRingClasses];

}  // namespace

int ppu_resv_store_read() { return ppu_resv_store_switch.get() ? 1 : 0; }

namespace {
// Every case the lean path below does not take: switches on, a stripe without this
// thread's bias, a marked line, a watched store. It starts the store-conditional over.
template <bool Wide>
__attribute__((noinline)) int store_conditional_full(uint32_t ea, uint64_t reserved, uint64_t value) {
  const uint32_t sw = sc_switches.get();
  return sw == 0 ? store_conditional<Wide, true>(ea, reserved, value, 0)
                 : store_conditional<Wide, false>(ea, reserved, value, sw);
}

// The plain store-conditional on a stripe biased to this thread, to an unmarked line,
// outside the write watch: the same steps as store_conditional, written without calls
// (others are reached by a tail call before anything was written, or after the stripe
// was left) so that it needs no saved registers.
template <bool Wide>
[[gnu::always_inline]] inline int store_conditional_lean(uint32_t ea, uint64_t reserved, uint64_t value) {
  using word_t = std::conditional_t<Wide, uint64_t, uint32_t>;
  if (__builtin_expect(!__atomic_load_n(&sc_switches.filled, __ATOMIC_ACQUIRE) || sc_switches.value != 0, 0))
    return store_conditional_full<Wide>(ea, reserved, value);
  ppu_context* cur = ppu_tb.current;
  if (cur && resv_load(cur) != ea) return 0;
  word_t* w = reinterpret_cast<word_t*>(vm_base + ea);
  word_t expected = Wide ? word_t(__builtin_bswap64(reserved)) : word_t(__builtin_bswap32(uint32_t(reserved)));
  if (__atomic_load_n(w, __ATOMIC_RELAXED) != expected) return 0;
  stripe_word& stripe = stripe_of(ea);
  const uintptr_t me = thread_tag();
  if (__builtin_expect(stripe.owner.load(std::memory_order_relaxed) != me || resv_line_test(ea), 0))
    return store_conditional_full<Wide>(ea, reserved, value);
  if (__builtin_expect(!stripe_try_biased(stripe, me), 0)) return store_conditional_full<Wide>(ea, reserved, value);
  if (cur && resv_load(cur) != ea) {
    stripe_leave(stripe, true);
    return 0;
  }
  // A line marked since the test above is a store racing with the marking, which
  // may take either path: the SPU's conditional put compares the line with its copy.
  word_t desired = Wide ? word_t(__builtin_bswap64(value)) : word_t(__builtin_bswap32(uint32_t(value)));
  if (!__atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    stripe_leave(stripe, true);
    return 0;
  }
  cancel_equal<Wide>(ea, cur, true);
  stripe_leave(stripe, true);
  if (__builtin_expect(__atomic_load_n(&vm_wwatch_hi, __ATOMIC_RELAXED) != 0, 0)) {
    if (Wide) {
      write_hook_after(ea, uint32_t(value >> 32));
      write_hook_after(ea + 4, uint32_t(value));
    } else {
      write_hook_after(ea, uint32_t(value));
    }
  }
  return 1;
}
}  // namespace

int ppu_stwcx(uint32_t ea, uint32_t reserved, uint32_t value) { return store_conditional_lean<false>(ea, reserved, value); }
int ppu_stdcx(uint32_t ea, uint64_t reserved, uint64_t value) { return store_conditional_lean<true>(ea, reserved, value); }

void ppu_resv_register(ppu_context* ctx) {
  ppu_resv_store_read();
  if (!ctx) return;
  g_reg_attempts.fetch_add(1);
  if (registry_contains(ctx)) return;
  for (;;) {
    int n = g_reg_count.load(std::memory_order_seq_cst);
    for (int i = 0; i < std::min(n, kRegistrySlots); i++) {
      ppu_context* expected = nullptr;
      if (g_reg[i].compare_exchange_strong(expected, ctx, std::memory_order_seq_cst)) return;
    }
    if (n >= kRegistrySlots) break;
    if (g_reg_count.compare_exchange_strong(n, n + 1, std::memory_order_seq_cst)) {
      ppu_context* expected = nullptr;
      if (g_reg[n].compare_exchange_strong(expected, ctx, std::memory_order_seq_cst)) return;
    }
  }
  static report_cap cap{8};
  if (cap.take())
    std::fprintf(stderr, "[resv] %d threads alive; context %p has no registry slot (its reservations rely on the value)\n",
                 kRegistrySlots, (void*)ctx);
}

void ppu_resv_unregister(ppu_context* ctx) {
  if (!ctx) return;
  std::lock_guard<std::mutex> g(g_unreg_lock);
  bool found = false;
  int n = std::min(g_reg_count.load(), kRegistrySlots);
  for (int i = 0; i < n; i++) {
    ppu_context* expected = ctx;
    if (g_reg[i].compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) found = true;
  }
  if (!found) return;
  for (int phase = 0; phase < 2; phase++) {
    uint32_t old = g_epoch.fetch_add(1, std::memory_order_seq_cst) & 1;
    // seq_cst: against the walker's increment and slot load this is a
    // store-buffer pattern, which acquire alone does not order.
    while (g_walkers[old].n.load(std::memory_order_seq_cst) != 0) host_thread_yield();
  }
  // A biased owner inside its stripe shows `busy` to a reader after the process
  // barrier, or reads the cleared slot itself.
  if (g_bias_ok.load(std::memory_order_acquire) == 1) host_process_barrier();
  for (stripe_word& s : g_stripes) {
    while (s.busy.load(std::memory_order_acquire)) __builtin_ia32_pause();
    word_lock(s.w);
    word_unlock(s.w);
  }
}

int ppu_resv_registered_count() {
  int k = 0;
  registry_walk([&](ppu_context*) { k++; });
  return k;
}

void ppu_resv_kill_word(uint32_t ea) {
  registry_walk([&](ppu_context* c) {
    uint64_t a = resv_load(c);
    if (a < kResvCancelled && (uint32_t(a) >> 2) == (ea >> 2)) resv_cancel_seen(c, a);
  });
}

ppu_context* ppu_resv_kill_line(uint32_t ea) {
  ppu_context* cur = ppu_tb.current;
  registry_walk([&](ppu_context* c) {
    if (c == cur) return;
    uint64_t a = resv_load(c);
    if (same_line(a, ea)) resv_cancel_seen(c, a);
  });
  return cur;
}

void guest_store_lock() {
  if (g_coherence.exchange(1, std::memory_order_acquire) == 0) return;
  uint32_t pauses = 0;
  for (;;) {
    __builtin_ia32_pause();
    if (++pauses % 4096 == 0) host_thread_yield();
    if (g_coherence.load(std::memory_order_relaxed) == 0 && g_coherence.exchange(1, std::memory_order_acquire) == 0)
      return;
  }
}
void guest_store_unlock() { g_coherence.exchange(0, std::memory_order_release); }

int resv_line_test(uint32_t ea) { return vm_line_marked(ea); }

// Steps 2-4 of a write to a marked line; skip is the writing SPU (or null).
static void notify_line(uint32_t ea, resv_holder* skip) {
  ppu_resv_kill_line(ea);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint32_t line = ea & ~127u;
  // A callback may unlink (and release) its own record, as one-shot watches do:
  // the walk steps on only past records that are still listed.
  for (resv_watch** p = &g_watches; resv_watch* w = *p;) {
    if (w->line == line && w->callback) w->callback(w->data);
    if (*p == w) p = &w->next;
  }
  for (holder_node* n = g_holders; n; n = n->next) {
    resv_holder* h = n->ctx;
    if (h == skip || !__atomic_load_n(&h->resv_valid, __ATOMIC_ACQUIRE)) continue;
    if ((__atomic_load_n(&h->resv_ea, __ATOMIC_ACQUIRE) & ~127u) != line) continue;
    if (h->event_status) __atomic_fetch_or(h->event_status, kSpuEventLostReservation, __ATOMIC_SEQ_CST);
    __atomic_store_n(&h->resv_valid, 0, __ATOMIC_SEQ_CST);
    if (sw_putllc_why.get()) {
      uint64_t k = g_resv_lost.fetch_add(1) + 1;
      if (k % 200000 == 0)
        std::fprintf(stderr, "[resv-lost] %llu: line 0x%08X taken from img=%d ctx=%p\n", (unsigned long long)k, line,
                     h->image_id, (void*)h);
    }
    if (h->wake) h->wake(h);
  }
}

void resv_notify_write(uint32_t ea) {
  if (sw_coh_stats.get()) coh_stats_note(ea);
  notify_line(ea, nullptr);
}

void resv_notify_spu_write(uint32_t ea, resv_holder* writer) { notify_line(ea, writer); }

void resv_holder_register(resv_holder* h, uint32_t ea) {
  line_mark(ea);
  if (!h) return;
  for (holder_node* n = g_holders; n; n = n->next)
    if (n->ctx == h) {
      __atomic_store_n(&h->holder_flag, 1, __ATOMIC_RELEASE);
      return;
    }
  auto* n = static_cast<holder_node*>(std::malloc(sizeof(holder_node)));
  if (!n) {
    std::fprintf(stderr, "[spu-coh] cannot register reservation holder %p\n", (void*)h);
    std::fflush(stderr);
    std::abort();
  }
  n->ctx = h;
  n->next = g_holders;
  g_holders = n;
  __atomic_store_n(&h->holder_flag, 1, __ATOMIC_RELEASE);
}

int resv_holder_set(resv_holder* h, uint32_t ea) {
  if (!h || !__atomic_load_n(&h->holder_flag, __ATOMIC_ACQUIRE) || !resv_line_test(ea)) return 0;
  // Invalid while the address changes, so a canceller never takes a half-made
  // reservation for a valid one.
  __atomic_store_n(&h->resv_valid, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&h->resv_ea, ea, __ATOMIC_RELAXED);
  __atomic_store_n(&h->resv_valid, 1, __ATOMIC_RELEASE);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return 1;
}

void resv_holder_unregister(resv_holder* h) {
  if (!h) return;
  guest_store_lock();
  for (holder_node** p = &g_holders; *p; p = &(*p)->next)
    if ((*p)->ctx == h) {
      holder_node* dead = *p;
      *p = dead->next;
      std::free(dead);
      break;
    }
  __atomic_store_n(&h->holder_flag, 0, __ATOMIC_RELEASE);
  guest_store_unlock();
}

void resv_holders_drop_range(const void* host_start, const void* host_end) {
  static report_cap cap{16};
  auto lo = reinterpret_cast<uintptr_t>(host_start), hi = reinterpret_cast<uintptr_t>(host_end);
  guest_store_lock();
  for (holder_node** p = &g_holders; *p;) {
    auto a = reinterpret_cast<uintptr_t>((*p)->ctx);
    if (a < lo || a >= hi) {
      p = &(*p)->next;
      continue;
    }
    holder_node* dead = *p;
    *p = dead->next;
    if (cap.take())
      std::fprintf(stderr, "[spu-coh] leaked ctx %p (img=%d) dropped at thread exit\n", (void*)dead->ctx,
                   dead->ctx->image_id);
    __atomic_store_n(&dead->ctx->holder_flag, 0, __ATOMIC_RELEASE);
    std::free(dead);
  }
  guest_store_unlock();
}

void resv_watch_add(resv_watch* w, uint32_t ea, void (*cb)(void*), void* data) {
  if (!w) return;
  // Pushing a record that is already listed would close the list into a loop
  // that every later store to a marked line walks forever under the lock.
  resv_watch_remove(w);
  line_mark(ea);
  w->line = ea & ~127u;
  w->callback = cb;
  w->data = data;
  w->next = g_watches;
  g_watches = w;
}

void resv_watch_remove(resv_watch* w) {
  for (resv_watch** p = &g_watches; *p; p = &(*p)->next)
    if (*p == w) {
      *p = w->next;
      w->next = nullptr;
      return;
    }
}

void ppu_watchdog_dump() {
  registry_walk([](ppu_context* c) {
    std::fprintf(stderr, "[WATCHDOG]   guest-tid %-3u lr=0x%08X  r3=0x%08X sp=0x%08X\n", uint32_t(c->tid),
                 uint32_t(c->lr), uint32_t(c->gpr[3]), uint32_t(c->gpr[1]));
    if (sw_bctrl_ring.get()) ppu_bctrl_ring_dump(uint32_t(c->tid), "watchdog");
  });
}

void ppu_bctrl_ring_push(uint32_t tid, uint32_t target) {
  bctrl_ring& r = g_rings[tid & 0xF];
  uint32_t i = r.next.fetch_add(1, std::memory_order_relaxed);
  r.target[i % kRingLen].store(target, std::memory_order_relaxed);
}

void ppu_bctrl_ring_dump(uint32_t tid, const char* label) {
  static std::mutex lock;
  static FILE* file = nullptr;
  static bool opened = false;
  std::lock_guard<std::mutex> g(lock);
  if (!opened) {
    opened = true;
    const char* path = env_str("BCTRL_RING");
    if (path && path[0] && path[1]) file = std::fopen(path, "w");
  }
  FILE* out = file ? file : stderr;
  bctrl_ring& r = g_rings[tid & 0xF];
  uint32_t next = r.next.load(std::memory_order_relaxed);
  uint32_t n = std::min<uint32_t>(next, kRingLen);
  std::fprintf(out, "[BCTRL:%s] tid=%u last %u indirect targets:", label ? label : "", tid, n);
  for (uint32_t k = next - n; k != next; k++) std::fprintf(out, " %08X", r.target[k % kRingLen].load());
  std::fputc('\n', out);
  std::fflush(out);
}

void ppu_resv_set_fault(uint32_t faults) {
  __atomic_store_n(&g_resv_fault, faults, __ATOMIC_RELAXED);
  env_cache_reset();
}

uint64_t ppu_resv_stripes_reopen() {
  std::lock_guard<std::mutex> g(g_bias_lock);
  for (stripe_word& s : g_stripes) {
    stripe_revoke_locked(s);
    if (s.owner.load(std::memory_order_relaxed) != kStripeRevoked) continue;
    word_lock(s.w);
    s.revoking.store(0, std::memory_order_release);
    s.owner.store(0, std::memory_order_release);
    word_unlock(s.w);
  }
  return g_bias_revocations.load(std::memory_order_relaxed);
}
