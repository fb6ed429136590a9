/*
 * Lets registered SPU contexts run one at a time by passing a single token round a ring of 32
 * slots. A context enters and waits for the token, offers it onward after each quantum of steps,
 * gives it up around blocking waits and leaves at the end. The ring, the holder and the grant time
 * are shared under g_lock, and g_cv wakes the waiters when the token moves. Block and unblock must
 * be paired, and a context must leave before its memory goes away.
 */
#include "spu/spu_lockstep.h"

#include <cstdio>
#include <mutex>

#include "core/env.h"
#include "core/report.h"
#include "host/sync.h"
#include "host/time.h"
#include "spu/spu_context.h"

// -1 until spu_lockstep_decide has read the environment, then 0 for off or 1 for on.
int32_t spu_lockstep_state = -1;

namespace {
struct ring_slot {
  spu_context* ctx;
  uint32_t in_use;
  // Cleared while the context is blocked, so the token passes it by; a waiting context keeps it
  // set.
  uint32_t runnable;
};
std::atomic<int32_t> g_claim{0};
uint64_t g_quantum = 0x10000;
std::mutex g_lock;
host_condvar g_cv;
ring_slot g_ring[32];
// One past the highest slot ever used. It never shrinks; freed slots below it are reused.
uint32_t g_high;
spu_context* g_holder;
uint64_t g_grant_ns;
uint64_t g_passes;

uint64_t now_ns() {
  int64_t c = host_perf_counter(), f = host_perf_frequency();
  // The 128-bit product avoids overflow: at 10 MHz a signed 64-bit one would overflow after about
  // 15 minutes.
  return uint64_t((__int128)c * 1000000000 / f);
}

int slot_of(spu_context* ctx) {
  for (uint32_t i = 0; i < g_high; i++)
    if (g_ring[i].in_use && g_ring[i].ctx == ctx) return int(i);
  return -1;
}
// The first other slot after i, in ring order, that is in use and runnable.
int next_runnable(int i) {
  // Starting at 1 leaves out slot i itself: with i = 2 and four slots the order is 3, 0, 1.
  for (uint32_t k = 1; k < g_high; k++) {
    uint32_t j = (uint32_t(i) + k) % g_high;
    if (g_ring[j].in_use && g_ring[j].runnable) return int(j);
  }
  return -1;
}
void wait_for_token(std::unique_lock<std::mutex>& lk, spu_context* ctx) {
  while (g_holder && g_holder != ctx) g_cv.wait(lk, -1);
}
void take_token(spu_context* ctx) {
  uint64_t t = now_ns();
  // The stamp dates from entering or from the last yield, so time spent blocked counts as waiting
  // too.
  ctx->lockstep_wait_ns += t - ctx->lockstep_stamp_ns;
  g_holder = ctx;
  g_grant_ns = t;
}

// Needs g_lock held. Returns true only if the token went to another context. The runnable flag and
// stamp are updated even when ctx is not the holder.
bool yield_locked(spu_context* ctx, int slot, bool runnable) {
  uint64_t t = now_ns();
  if (g_holder == ctx && t - g_grant_ns > 5000000000ull) {
    bool other = false;
    for (uint32_t i = 0; i < g_high; i++) other |= g_ring[i].in_use && int(i) != slot;
    static report_cap cap{10};
    if (other && cap.take())
      std::fprintf(stderr, "[lockstep] STARVATION token held >5s by spu=%X pc=0x%05X (pass #%llu)\n", ctx->spu_id,
                   ctx->pc & 0x3FFFF, (unsigned long long)g_passes);
  }
  g_ring[slot].runnable = runnable ? 1 : 0;
  ctx->lockstep_stamp_ns = t;
  if (g_holder != ctx) return false;
  int next = next_runnable(slot);
  if (next >= 0) {
    g_holder = g_ring[next].ctx;
    g_grant_ns = t;
    __atomic_store_n(&g_passes, g_passes + 1, __ATOMIC_RELAXED);
    g_cv.notify_all();
    return true;
  }
  // Waiters are marked runnable before they wait, so finding none means nobody needs waking.
  g_holder = nullptr;
  return false;
}
}  // namespace

bool spu_lockstep_decide() {
  // The first caller decides and the others spin until the state is stored. The release store
  // comes after g_quantum is set, so whoever sees 1 also sees the final quantum.
  if (g_claim.exchange(1) == 0) {
    bool on = env_nonempty("SPU_LOCKSTEP") && !env_begins("SPU_LOCKSTEP", '0');
    if (on) {
      const char* q = env_str("SPU_LOCKSTEP_QUANTUM");
      g_quantum = q && *q ? env_u64("SPU_LOCKSTEP_QUANTUM", 0x10000) : 0x10000;
      if (g_quantum == 0) g_quantum = 1;
      std::fprintf(stderr, "[lockstep] ARMED quantum=%llu (SPU_LOCKSTEP=1; unset to disable)\n",
                   (unsigned long long)g_quantum);
      std::fflush(stderr);
    }
    __atomic_store_n(&spu_lockstep_state, on ? 1 : 0, __ATOMIC_RELEASE);
  }
  int32_t s;
  while ((s = __atomic_load_n(&spu_lockstep_state, __ATOMIC_ACQUIRE)) < 0) host_cpu_pause();
  return s == 1;
}

void spu_lockstep_enter(spu_context* ctx) {
  if (!spu_lockstep_armed()) return;
  std::unique_lock<std::mutex> lk(g_lock);
  ctx->lockstep_steps = 0;
  ctx->lockstep_stamp_ns = now_ns();
  int slot = -1;
  for (uint32_t i = 0; i < g_high; i++)
    if (!g_ring[i].in_use) {
      slot = int(i);
      break;
    }
  if (slot < 0 && g_high < 32) slot = int(g_high++);
  if (slot < 0) {
    static report_cap cap{4};
    if (cap.take()) {
      std::fprintf(stderr, "[lockstep] WARNING ring full -- spu=%X runs UNGATED\n", ctx->spu_id);
      std::fflush(stderr);
    }
    return;
  }
  // Registered as runnable before waiting, since only a slot in the ring can be handed the token.
  g_ring[slot] = {ctx, 1, 1};
  if (g_holder == ctx) return;
  wait_for_token(lk, ctx);
  take_token(ctx);
}

void spu_lockstep_leave(spu_context* ctx) {
  if (!spu_lockstep_armed()) return;
  std::lock_guard<std::mutex> lk(g_lock);
  int slot = slot_of(ctx);
  if (slot < 0) return;
  if (g_holder == ctx) {
    // A pass made on leaving is not counted in g_passes.
    int next = next_runnable(slot);
    g_ring[slot] = {};
    if (next >= 0) {
      g_holder = g_ring[next].ctx;
      g_grant_ns = now_ns();
      g_cv.notify_all();
    } else {
      g_holder = nullptr;
    }
    return;
  }
  g_ring[slot] = {};
}

void spu_lockstep_step_slow(spu_context* ctx) {
  // The counter belongs to the context, so the lock is taken only once per quantum, by default
  // every 65536 calls.
  if (++ctx->lockstep_steps < g_quantum) return;
  ctx->lockstep_steps = 0;
  std::unique_lock<std::mutex> lk(g_lock);
  int slot = slot_of(ctx);
  if (slot < 0) return;  // ungated
  yield_locked(ctx, slot, true);  // when handed on, wait until the token comes back
  wait_for_token(lk, ctx);
  take_token(ctx);
}

// Called before a wait so that a sleeping context does not keep the token from the others.
void spu_lockstep_block(spu_context* ctx) {
  if (!spu_lockstep_armed()) return;
  std::lock_guard<std::mutex> lk(g_lock);
  int slot = slot_of(ctx);
  if (slot >= 0) yield_locked(ctx, slot, false);
}

void spu_lockstep_unblock(spu_context* ctx) {
  if (!spu_lockstep_armed()) return;
  std::unique_lock<std::mutex> lk(g_lock);
  int slot = slot_of(ctx);
  if (slot < 0) return;
  g_ring[slot].runnable = 1;
  wait_for_token(lk, ctx);
  take_token(ctx);
}

uint64_t spu_lockstep_passes() { return __atomic_load_n(&g_passes, __ATOMIC_RELAXED); }
// A snapshot: the token may move as soon as the lock is released.
spu_context* spu_lockstep_holder() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_holder;
}
uint32_t spu_lockstep_ring_count() {
  std::lock_guard<std::mutex> lk(g_lock);
  uint32_t n = 0;
  for (uint32_t i = 0; i < g_high; i++) n += g_ring[i].in_use;
  return n;
}
