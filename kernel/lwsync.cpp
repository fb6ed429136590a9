// Lightweight mutexes, lightweight condition variables and spinlocks. The guest owns
// the records (big-endian, in its own memory); blocking happens on host slots the
// guest never sees: one three-state futex word per mutex address, and one process-wide
// generation for every lightweight condition.
#include "kernel/lwsync.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/ppu_thread.h"
#include "core/resv.h"
#include "core/syscall.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"

void (*lwsync_raw_registrar)(uint32_t, const char*, hle_raw_fn) = hle_register_raw;
void (*lwsync_fast_registrar)(uint32_t, hle_fast_fn) = hle_register_fastpath;

namespace {
// Stands for a holder whose guest thread id is 0, so that "free" stays 0.
constexpr uint32_t kOwnerTidZero = 0x7FFFFFFE;
// The guest word 1 as a little-endian host exchanges it.
constexpr uint32_t kSpinHeld = 0x01000000;

// Record offsets (every field a big-endian u32).
constexpr uint32_t kOwner = 0, kWaiter = 4, kAttr = 8, kRecursion = 12, kSleepQueue = 16, kPad = 20;
constexpr uint32_t kLwmutexSize = 24, kLwcondSize = 8;

struct lwmutex_slot {
  std::atomic<uint32_t> address{0};  // 0: free; bound for the life of the process
  std::atomic<uint32_t> state{0};    // 0 free, 1 held, 2 held and a thread may sleep
  // The owner value written at the last acquisition, cleared before every release.
  // The recursion test looks here first, so that a thread reads the guest record's
  // owner word only when it wrote it itself.
  std::atomic<uint32_t> holder{0};
  uint32_t pad = 0;
};

lwmutex_slot g_slots[kLwmutexSlots];
std::atomic<uint32_t> g_slot_lock{0};
std::atomic<uint32_t> g_slots_bound{0};

std::atomic<int64_t> g_creates{0}, g_destroys{0};
std::atomic<uint32_t> g_contended{0};
std::atomic<uint32_t> g_cond_id{0x4C000000};

// The lightweight-condition generation.
std::mutex g_gen_lock;
// Never destroyed: the vblank timer kicks it while exit() runs static destructors.
std::condition_variable& g_gen_cv = *new std::condition_variable;
uint32_t g_generation = 0;

env_cached_flag g_poll{"PS3_LWCOND_POLL", 1};
env_cached_flag g_trace{"PS3_LWMUTEX_TRACE", 0};
env_cached_flag g_count{"LWM_COUNT", 0};

// Spinlock takers, kept for the stuck report only.
struct spin_owner {
  uint32_t address;
  uint32_t host_tid;
};
std::mutex g_spin_owner_lock;
spin_owner g_spin_owners[64];
std::atomic<uint32_t> g_spin_stuck{0};

inline void set_r3(ppu_context* ctx, uint32_t code) { ctx->gpr[3] = lv2_err(code); }

inline uint32_t me(const ppu_context* ctx) {
  uint32_t t = uint32_t(ctx->tid);
  return t ? t : kOwnerTidZero;
}

int64_t now_us() {
  int64_t c = host_perf_counter(), f = host_perf_frequency();
  return (c / f) * 1000000 + (c % f) * 1000000 / f;
}

void slot_lock() {
  while (g_slot_lock.exchange(1, std::memory_order_acquire)) host_cpu_pause();
}
void slot_unlock() { g_slot_lock.exchange(0, std::memory_order_release); }

// Finds the slot of an address, claiming the first free one on its probe sequence.
// Null when every slot is bound to another address.
lwmutex_slot* slot_probe(uint32_t addr) {
  const uint32_t home = addr * 31153u;
  for (uint32_t i = 0; i < kLwmutexSlots; i++) {
    lwmutex_slot& s = g_slots[(home + i) & (kLwmutexSlots - 1)];
    uint32_t a = s.address.load(std::memory_order_acquire);
    if (a == addr) return &s;
    if (a != 0) continue;
    slot_lock();
    a = s.address.load(std::memory_order_relaxed);
    if (a == 0) {
      s.state.store(0, std::memory_order_relaxed);
      s.holder.store(0, std::memory_order_relaxed);
      s.address.store(addr, std::memory_order_release);
      g_slots_bound.fetch_add(1, std::memory_order_relaxed);
      slot_unlock();
      return &s;
    }
    slot_unlock();
    if (a == addr) return &s;
  }
  return nullptr;
}

// A slot stays bound to its address for the life of the process, so the last one a
// thread found answers its next lookup of the same address without a probe (a lock
// and its unlock look the same address up).
struct slot_memo {
  uint32_t addr;
  lwmutex_slot* slot;
};
constinit thread_local slot_memo t_slot_memo{0, nullptr};

inline lwmutex_slot* slot_find(uint32_t addr) {
  slot_memo& m = t_slot_memo;
  if (m.addr == addr && m.slot) return m.slot;
  lwmutex_slot* s = slot_probe(addr);
  if (s) m = {addr, s};
  return s;
}

// Releases the slot: a state of 2 means a thread may sleep, so wake one.
inline void slot_release(lwmutex_slot* s) {
  s->holder.store(0, std::memory_order_relaxed);
  if (s->state.exchange(0, std::memory_order_release) == 2) host_futex_wake(&s->state, 1);
}

inline bool slot_try(lwmutex_slot* s) {
  uint32_t expected = 0;
  return s->state.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

// The usual three-state discipline: a thread that may sleep leaves 2 behind.
void slot_wait_forever(lwmutex_slot* s) {
  while (s->state.exchange(2, std::memory_order_acquire) != 0) host_futex_wait(&s->state, 2, -1);
}

// False when the deadline passed first (the state stays 2, the mutex is not taken).
bool slot_wait_until(lwmutex_slot* s, int64_t deadline_us) {
  if (s->state.exchange(2, std::memory_order_acquire) == 0) return true;
  for (;;) {
    int64_t remaining = deadline_us - now_us();
    if (remaining <= 0) return false;
    host_futex_wait(&s->state, 2, remaining);
    if (s->state.exchange(2, std::memory_order_acquire) == 0) return true;
  }
}

// The owner is the only writer of its record while it holds the slot.
inline bool owned_by(lwmutex_slot* s, uint32_t addr, uint32_t who) {
  return s->holder.load(std::memory_order_relaxed) == who && guest_read32(addr + kOwner) == who &&
         guest_read32(addr + kRecursion) != 0;
}

// The owner and recursion words, [addr, addr + 16), written in place when no store
// diagnostic is on and neither end of the range lies on a reserved line (what the
// guest-store sequence itself tests first); otherwise each word goes through it.
inline bool record_plain(uint32_t addr) {
  return !guest_store_diverted() && !guest_store_marked(addr, kRecursion + 4, guest_line_rule::both_ends);
}
inline void put_word(uint32_t ea, uint32_t v, bool plain) {
  if (plain) guest_store_raw(ea, v, 4);
  else guest_write32(ea, v);
}
// Owner first, then the count, as every acquisition writes them.
inline void put_taken(uint32_t addr, uint32_t owner, uint32_t count) {
  const bool plain = record_plain(addr);
  put_word(addr + kOwner, owner, plain);
  put_word(addr + kRecursion, count, plain);
}
// Count first, then the owner, as every release writes them.
inline void put_released(uint32_t addr) {
  const bool plain = record_plain(addr);
  put_word(addr + kRecursion, 0, plain);
  put_word(addr + kOwner, 0, plain);
}

inline void take_record(lwmutex_slot* s, uint32_t addr, uint32_t who) {
  s->holder.store(who, std::memory_order_relaxed);
  put_taken(addr, who, 1);
}

inline bool record_ok(uint32_t addr, uint32_t size) { return guest_range_ok(addr, size); }

// The contention report reads another thread's record while that thread may write it;
// the value is informational only.
__attribute__((no_sanitize("thread"))) uint32_t peek32(uint32_t addr) {
  uint32_t v;
  std::memcpy(&v, guest_host_ptr(addr), 4);
  return __builtin_bswap32(v);
}

void lwmutex_lock_body(ppu_context* ctx) {
  const uint32_t addr = uint32_t(ctx->gpr[3]);
  const uint64_t timeout = ctx->gpr[4];
  // A null record names no slot; its stores would land on the dropped null page.
  if (addr == 0) return set_r3(ctx, CELL_OK);
  if (!record_ok(addr, kLwmutexSize)) return set_r3(ctx, CELL_EFAULT);
  lwmutex_slot* s = slot_find(addr);
  if (!s) return set_r3(ctx, CELL_EAGAIN);
  const uint32_t who = me(ctx);
  if (owned_by(s, addr, who)) {
    guest_write32(addr + kRecursion, guest_read32(addr + kRecursion) + 1);
    return set_r3(ctx, CELL_OK);
  }
  if (slot_try(s)) {
    take_record(s, addr, who);
    return set_r3(ctx, CELL_OK);
  }
  const bool report = g_contended.fetch_add(1, std::memory_order_relaxed) < 40;
  if (report)
    std::fprintf(stderr, "[LWM-BLOCK] tid=%llu lwm=0x%08X owner=%u recur=%u tmo=%lluus\n",
                 (unsigned long long)ctx->tid, addr, peek32(addr + kOwner), peek32(addr + kRecursion),
                 (unsigned long long)timeout);
  const bool trace = g_trace.get();
  if (trace)
    std::fprintf(stderr, "[LWM-CONVOY] tid=%llu blocks on lwm=0x%08X tmo=%lluus\n", (unsigned long long)ctx->tid,
                 addr, (unsigned long long)timeout);
  ppu_thread_mark_blocked(ctx->tid);
  if (!slot_try(s)) {
    if (timeout == 0) {
      slot_wait_forever(s);
    } else {
      const uint64_t cap = uint64_t(INT64_MAX / 2);
      if (!slot_wait_until(s, now_us() + int64_t(timeout > cap ? cap : timeout))) {
        if (trace)
          std::fprintf(stderr, "[LWM-CONVOY] tid=%llu timed out on lwm=0x%08X\n", (unsigned long long)ctx->tid, addr);
        return set_r3(ctx, CELL_ETIMEDOUT);
      }
    }
  }
  if (report) std::fprintf(stderr, "[LWM-GOT] tid=%llu lwm=0x%08X\n", (unsigned long long)ctx->tid, addr);
  if (trace)
    std::fprintf(stderr, "[LWM-CONVOY] tid=%llu acquired lwm=0x%08X after waiting\n", (unsigned long long)ctx->tid,
                 addr);
  take_record(s, addr, who);
  set_r3(ctx, CELL_OK);
}

__attribute__((always_inline)) inline void lwmutex_unlock_body(ppu_context* ctx) {
  const uint32_t addr = uint32_t(ctx->gpr[3]);
  if (addr == 0) return set_r3(ctx, CELL_OK);
  if (!record_ok(addr, kLwmutexSize)) return set_r3(ctx, CELL_EFAULT);
  const uint32_t count = guest_read32(addr + kRecursion);
  if (count >= 2) {
    guest_write32(addr + kRecursion, count - 1);
    return set_r3(ctx, CELL_OK);
  }
  // Both record fields go before the slot, so the next taker finds the record free.
  put_released(addr);
  // Unlock does not compare the caller with the owner: any thread releases it.
  if (lwmutex_slot* s = slot_find(addr)) slot_release(s);
  set_r3(ctx, CELL_OK);
}

void count_line(std::atomic<int64_t>& counter, const char* what, uint32_t addr, uint32_t a, uint32_t b, bool two) {
  int64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!g_count.get() || !(n <= 24 || n % 50000 == 0)) return;
  if (two)
    std::fprintf(stderr, "[LWM] %s #%lld lwm=0x%08X r4=0x%08X r5=0x%08X\n", what, (long long)n, addr, a, b);
  else
    std::fprintf(stderr, "[LWM] %s #%lld lwm=0x%08X attr=0x%08X\n", what, (long long)n, addr, a);
}

void spin_record_taker(uint32_t addr) {
  std::lock_guard<std::mutex> g(g_spin_owner_lock);
  for (auto& o : g_spin_owners)
    if (o.address == 0 || o.address == addr) {
      o.address = addr;
      o.host_tid = host_thread_id();
      return;
    }
}

inline uint32_t* spin_word(uint32_t addr) { return reinterpret_cast<uint32_t*>(guest_host_ptr(addr)); }

// The word is exchanged in place. On a line that an SPU reserved or watches, a change
// is made under the coherence lock and breaks those reservations, as every runtime
// store does; an exchange that leaves the word as it was (a spin on a held lock)
// changes nothing and breaks nothing.
uint32_t spin_xchg(uint32_t addr, uint32_t v) {
  uint32_t* w = spin_word(addr);
  if (!resv_line_test(addr)) return __atomic_exchange_n(w, v, __ATOMIC_SEQ_CST);
  guest_store_lock();
  const uint32_t old = __atomic_exchange_n(w, v, __ATOMIC_SEQ_CST);
  if (old != v) resv_notify_write(addr);
  guest_store_unlock();
  return old;
}

void spin_stuck_report(ppu_context* ctx, uint32_t addr) {
  uint32_t holder = 0;
  {
    std::lock_guard<std::mutex> g(g_spin_owner_lock);
    for (auto& o : g_spin_owners)
      if (o.address == addr) {
        holder = o.host_tid;
        break;
      }
  }
  const uint32_t self = host_thread_id();
  const char* suffix = holder == self ? "  <== SELF-DEADLOCK: this thread already holds it"
                       : holder == 0  ? "  (holder unknown -- released without us seeing it?)"
                                      : "";
  std::fprintf(stderr, "[spinlock] STUCK on 0x%08X after 200k spins: guest lr=0x%08X, held by tid %lu, this is tid %lu%s\n",
               addr, uint32_t(ctx->lr), (unsigned long)holder, (unsigned long)self, suffix);
}

}  // namespace

// ---- lightweight mutex -------------------------------------------------------

void sys_lwmutex_create(ppu_context* ctx) {
  const uint32_t addr = uint32_t(ctx->gpr[3]), attr_ptr = uint32_t(ctx->gpr[4]);
  uint32_t attr = 0;
  if (attr_ptr) {
    if (!guest_range_ok(attr_ptr, 4)) return set_r3(ctx, CELL_EFAULT);
    attr = guest_read32(attr_ptr);
  }
  count_line(g_creates, "create", addr, attr, 0, false);
  if (addr == 0) return set_r3(ctx, CELL_OK);
  if (!record_ok(addr, kLwmutexSize)) return set_r3(ctx, CELL_EFAULT);
  lwmutex_slot* s = slot_find(addr);
  if (!s) return set_r3(ctx, CELL_EAGAIN);
  guest_write32(addr + kOwner, 0);
  guest_write32(addr + kWaiter, 0);
  guest_write32(addr + kAttr, attr);  // stored only, never consulted
  guest_write32(addr + kRecursion, 0);
  guest_write32(addr + kSleepQueue, 0);
  guest_write32(addr + kPad, 0);
  // A thread still sleeping on a re-created mutex wakes and competes again.
  slot_release(s);
  set_r3(ctx, CELL_OK);
}

void sys_lwmutex_destroy(ppu_context* ctx) {
  count_line(g_destroys, "destroy", uint32_t(ctx->gpr[3]), uint32_t(ctx->gpr[4]), uint32_t(ctx->gpr[5]), true);
  set_r3(ctx, CELL_OK);
}

void sys_lwmutex_lock(ppu_context* ctx) { lwmutex_lock_body(ctx); }

void sys_lwmutex_trylock(ppu_context* ctx) {
  const uint32_t addr = uint32_t(ctx->gpr[3]);
  if (addr == 0) return set_r3(ctx, CELL_OK);
  if (!record_ok(addr, kLwmutexSize)) return set_r3(ctx, CELL_EFAULT);
  lwmutex_slot* s = slot_find(addr);
  if (!s) return set_r3(ctx, CELL_EAGAIN);
  const uint32_t who = me(ctx);
  if (owned_by(s, addr, who)) {
    guest_write32(addr + kRecursion, guest_read32(addr + kRecursion) + 1);
    return set_r3(ctx, CELL_OK);
  }
  // The platform answers "timed out" here, not "busy".
  if (!slot_try(s)) return set_r3(ctx, CELL_ETIMEDOUT);
  take_record(s, addr, who);
  set_r3(ctx, CELL_OK);
}

void sys_lwmutex_unlock(ppu_context* ctx) { lwmutex_unlock_body(ctx); }

int lwmutex_lock_fastpath(ppu_context* ctx) {
  if (g_trace.get()) return 0;
  const uint32_t addr = uint32_t(ctx->gpr[3]);
  if (addr == 0 || !record_ok(addr, kLwmutexSize)) return 0;
  lwmutex_slot* s = slot_find(addr);
  if (!s) return 0;
  const uint32_t who = me(ctx);
  if (owned_by(s, addr, who)) {
    guest_write32(addr + kRecursion, guest_read32(addr + kRecursion) + 1);
    set_r3(ctx, CELL_OK);
    return 1;
  }
  if (!slot_try(s)) return 0;
  take_record(s, addr, who);
  set_r3(ctx, CELL_OK);
  return 1;
}

int lwmutex_unlock_fastpath(ppu_context* ctx) {
  if (g_trace.get()) return 0;
  lwmutex_unlock_body(ctx);
  return 1;
}

uint32_t lwmutex_slots_bound() { return g_slots_bound.load(std::memory_order_relaxed); }

bool lwmutex_has_sleeper(uint32_t addr) {
  const uint32_t home = addr * 31153u;
  for (uint32_t i = 0; i < kLwmutexSlots; i++) {
    const lwmutex_slot& s = g_slots[(home + i) & (kLwmutexSlots - 1)];
    uint32_t a = s.address.load(std::memory_order_acquire);
    if (a == addr) return s.state.load(std::memory_order_acquire) == 2;
    if (a == 0) return false;
  }
  return false;
}

// ---- lightweight condition ---------------------------------------------------

void sys_lwcond_create(ppu_context* ctx) {
  const uint32_t addr = uint32_t(ctx->gpr[3]);
  if (!record_ok(addr, kLwcondSize)) return set_r3(ctx, CELL_EFAULT);
  guest_write32(addr, uint32_t(ctx->gpr[4]));
  guest_write32(addr + 4, g_cond_id.fetch_add(1, std::memory_order_relaxed) + 1);
  set_r3(ctx, CELL_OK);
}

void sys_lwcond_destroy(ppu_context* ctx) { set_r3(ctx, CELL_OK); }

void lwcond_kick() {
  if (g_poll.get()) return;
  {
    std::lock_guard<std::mutex> g(g_gen_lock);
    g_generation++;
  }
  g_gen_cv.notify_all();
}

uint32_t lwcond_generation_now() {
  std::lock_guard<std::mutex> g(g_gen_lock);
  return g_generation;
}

// Every signal form wakes every sleeper of every lightweight condition.
void sys_lwcond_signal(ppu_context* ctx) {
  lwcond_kick();
  set_r3(ctx, CELL_OK);
}
void sys_lwcond_signal_all(ppu_context* ctx) {
  lwcond_kick();
  set_r3(ctx, CELL_OK);
}
void sys_lwcond_signal_to(ppu_context* ctx) {
  lwcond_kick();
  set_r3(ctx, CELL_OK);
}

// A bounded sleep of at most 1 ms that ends early when the generation moved since this
// thread last looked; the guest re-tests its predicate. The timeout in r4 is ignored.
void sys_lwcond_wait(ppu_context* ctx) {
  const uint32_t cond = uint32_t(ctx->gpr[3]);
  if (!record_ok(cond, kLwcondSize)) return set_r3(ctx, CELL_EFAULT);
  const uint32_t addr = guest_read32(cond);
  if (addr == 0) return set_r3(ctx, CELL_OK);
  if (!record_ok(addr, kLwmutexSize)) return set_r3(ctx, CELL_EFAULT);
  lwmutex_slot* s = slot_find(addr);
  if (!s) return set_r3(ctx, CELL_EAGAIN);

  const uint32_t saved_owner = guest_read32(addr + kOwner);
  const uint32_t saved_count = guest_read32(addr + kRecursion);
  put_released(addr);
  ppu_thread_mark_blocked(ctx->tid);
  // Wholly released, whatever the recursion depth.
  slot_release(s);

  if (g_poll.get()) {
    host_sleep_ms(1);
  } else {
    std::unique_lock<std::mutex> lk(g_gen_lock);
    uint32_t gen = g_generation;
    if (gen == uint32_t(ppu_tb.lwcond_gen_seen)) {
      g_gen_cv.wait_for(lk, std::chrono::milliseconds(1));
      gen = g_generation;
    }
    ppu_tb.lwcond_gen_seen = int32_t(gen);
  }

  if (!slot_try(s)) slot_wait_forever(s);
  s->holder.store(saved_owner, std::memory_order_relaxed);
  put_taken(addr, saved_owner, saved_count ? saved_count : 1);
  set_r3(ctx, CELL_OK);
}

// ---- spinlock ----------------------------------------------------------------

void sys_spinlock_initialize(ppu_context* ctx) {
  const uint32_t addr = uint32_t(ctx->gpr[3]);
  if (addr == 0 || !guest_range_ok(addr, 4)) return;
  spin_xchg(addr, 0);
}

void sys_spinlock_lock(ppu_context* ctx) {
  const uint32_t addr = uint32_t(ctx->gpr[3]);
  if (addr == 0 || !guest_range_ok(addr, 4)) return;
  // A retry that finds the word held leaves it alone: spinning stays off the
  // coherence lock and off the line.
  const uint32_t* w = spin_word(addr);
  for (uint32_t i = 0; !(__atomic_load_n(w, __ATOMIC_RELAXED) == 0 && spin_xchg(addr, kSpinHeld) == 0); i++) {
    if (i <= 63)
      host_cpu_pause();
    else
      host_thread_yield();
    if (i == 200000 && g_spin_stuck.fetch_add(1, std::memory_order_relaxed) < 8) spin_stuck_report(ctx, addr);
  }
  spin_record_taker(addr);
}

void sys_spinlock_trylock(ppu_context* ctx) {
  const uint32_t addr = uint32_t(ctx->gpr[3]);
  if (addr == 0 || !guest_range_ok(addr, 4)) return set_r3(ctx, CELL_EBUSY);
  if (spin_xchg(addr, kSpinHeld) != 0) return set_r3(ctx, CELL_EBUSY);
  spin_record_taker(addr);
  set_r3(ctx, CELL_OK);
}

void sys_spinlock_unlock(ppu_context* ctx) {
  const uint32_t addr = uint32_t(ctx->gpr[3]);
  if (addr == 0 || !guest_range_ok(addr, 4)) return;
  {
    std::lock_guard<std::mutex> g(g_spin_owner_lock);
    for (auto& o : g_spin_owners)
      if (o.address == addr) {
        o = {0, 0};
        break;
      }
  }
  spin_xchg(addr, 0);
}

// ---- registration ------------------------------------------------------------

TW_HLE_RAW(lwmutex, sys_lwmutex_create, sys_lwmutex_create);
TW_HLE_RAW(lwmutex, sys_lwmutex_destroy, sys_lwmutex_destroy);
TW_HLE_RAW(lwmutex, sys_lwmutex_lock, sys_lwmutex_lock);
TW_HLE_RAW(lwmutex, sys_lwmutex_unlock, sys_lwmutex_unlock);
TW_HLE_RAW(lwmutex, sys_lwmutex_trylock, sys_lwmutex_trylock);
TW_HLE_FAST(lwmutex, sys_lwmutex_lock, lwmutex_lock_fastpath);
TW_HLE_FAST(lwmutex, sys_lwmutex_unlock, lwmutex_unlock_fastpath);

TW_HLE_RAW(spinlock, sys_spinlock_initialize, sys_spinlock_initialize);
TW_HLE_RAW(spinlock, sys_spinlock_lock, sys_spinlock_lock);
TW_HLE_RAW(spinlock, sys_spinlock_trylock, sys_spinlock_trylock);
TW_HLE_RAW(spinlock, sys_spinlock_unlock, sys_spinlock_unlock);

TW_HLE_RAW(lwcond, sys_lwcond_create, sys_lwcond_create);
TW_HLE_RAW(lwcond, sys_lwcond_destroy, sys_lwcond_destroy);
TW_HLE_RAW(lwcond, sys_lwcond_signal, sys_lwcond_signal);
TW_HLE_RAW(lwcond, sys_lwcond_signal_all, sys_lwcond_signal_all);
TW_HLE_RAW(lwcond, sys_lwcond_signal_to, sys_lwcond_signal_to);
TW_HLE_RAW(lwcond, sys_lwcond_wait, sys_lwcond_wait);

void lwmutex_register_rows() { hle_register_group("lwmutex", lwsync_raw_registrar, lwsync_fast_registrar); }
void spinlock_register_rows() { hle_register_group("spinlock", lwsync_raw_registrar, lwsync_fast_registrar); }
void lwcond_register_rows() { hle_register_group("lwcond", lwsync_raw_registrar, lwsync_fast_registrar); }
