// Policy-module runs: one context per instance, workload and SPU slot, kept from
// run to run so that a module's local-store state survives while its workload's
// parameters stay the same. The module runs as a lifted image with the kernel's
// exit (0x9C0) and poll (0x9D0) entries served by the dispatcher in policy mode.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/env.h"
#include "core/report.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "spu/spu_mfc.h"
#include "spu/spu_runtime.h"
#include "spu/spurs.h"

namespace {
// Finds or claims the record of a SPURS instance, picks the entry for the workload and slot, and
// runs the policy module in that entry's context. A run counts itself in under the state lock,
// then holds only its entry's lock while it prepares the context, runs the module and reports.
// Those counts keep the record alive: freeing one workload is refused while it has runs, and
// freeing a whole instance waits for them to end. Where both locks are held together, the state
// lock is taken first.
struct pm_record;

// The fields arg, bytes, size, entry and image describe the run that last used ctx, and a later
// run keeps the local store only if all five match. The lock is held for the whole of a run.
struct pm_entry {
  host_shared_lock lock;
  spu_context* ctx = nullptr;
  uint64_t arg = 0;
  pm_record* owner = nullptr;
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint32_t wid = 0;
  spu_fn entry = nullptr;
  int32_t image = 0;
};

// The total in runs equals the sum of wid_runs, since both change together under the state lock. A
// set closing flag refuses new runs while the old ones drain.
struct pm_record {
  uint32_t in_use = 0, closing = 0;
  uint32_t runs = 0;
  uint32_t wid_runs[kSpursWorkloads] = {};
  uint32_t ea = 0;
  pm_entry entries[kSpursWorkloads][kSpursMaxSpus];
};

struct pm_state {
  host_shared_lock lock;  // the records and their counters
  host_condvar cv;        // a run ended
  pm_record rec[kSpursInstances];
};

pm_state& P() {
  static pm_state* p = new pm_state;  // never destroyed: workers may run at exit
  return *p;
}

using excl = std::unique_lock<host_shared_lock>;

const env_cached<bool> sw_fresh{[] { return env_set("SPURS_PM_FRESH"); }};
const env_cached<bool> sw_trace{[] { return env_set("SPURS_PM_TRACE"); }};
const env_cached<bool> sw_claimlog{[] { return env_set("SPURS_PM_CLAIMLOG"); }};
const env_cached<bool> sw_ctx_log{[] { return env_set("SPU_CTX_LOG"); }};

void put_be(uint8_t* ls, uint32_t lsa, uint32_t v, int width) {
  // Writes the highest byte first, as SPU code reads words: the value 8 with width 4 becomes 00 00
  // 00 08.
  for (int i = 0; i < width; i++) ls[lsa + i] = uint8_t(v >> (8 * (width - 1 - i)));
}
// Clears the words not given as well, so a retained context carries nothing over from its last run
// in these registers.
void set_reg(spu_context* ctx, int r, uint32_t w0, uint32_t w1 = 0) {
  ctx->gpr[r][0] = w0;
  ctx->gpr[r][1] = w1;
  ctx->gpr[r][2] = ctx->gpr[r][3] = 0;
}

// The caller holds the entry's lock. With ctx null again, the next run in this slot allocates and
// loads from scratch.
void release_context(pm_entry& e) {
  if (e.ctx) {
    spu_ctx_release(e.ctx);
    std::free(e.ctx);
  }
  e.ctx = nullptr;
  e.arg = 0;
  e.owner = nullptr;
  e.bytes = nullptr;
  e.size = e.wid = 0;
  e.entry = nullptr;
  e.image = 0;
}

// The caller holds the state lock. Testing in_use keeps a free record, whose ea is 0, from
// matching a lookup of 0.
pm_record* record_of(uint32_t ea) {
  for (pm_record& r : P().rec)
    if (r.in_use && r.ea == ea) return &r;
  return nullptr;
}

// The kernel's words and the module's registers, written before every run.
void kernel_words(spu_context* ctx, uint32_t ea, uint32_t wid, uint32_t slot, uint64_t arg) {
  uint8_t* ls = ctx->ls;
  // Covers 0x1C0 to 0x1E7, so it has to come before the writes below, which all fall in that
  // range.
  std::memset(ls + 0x1C0, 0, 0x28);
  put_be(ls, 0x1C4, ea, 4);
  // Sets the low byte of the big-endian word at 0x1C8; the clear above left its other three bytes
  // zero.
  ls[0x1CB] = uint8_t(slot);
  put_be(ls, 0x1CC, 8, 4);
  ls[0x1D6] = 0x0A;
  ls[0x1DB] = uint8_t(wid);
  ls[0x1DF] = uint8_t(wid);
  put_be(ls, 0x1E0, kSpuKernelExit, 4);
  put_be(ls, 0x1E4, kSpuKernelPoll, 4);
  // Register 0 is the SPU link register, so a module that simply returns from its entry lands on
  // the kernel's exit.
  set_reg(ctx, 0, kSpuKernelExit);
  set_reg(ctx, 1, 0x3FFB0);
  set_reg(ctx, 3, 0x100);
  // The high half goes first: 0x1122334455667788 gives the words 0x11223344 and 0x55667788.
  set_reg(ctx, 4, uint32_t(arg >> 32), uint32_t(arg));
  set_reg(ctx, 5, 0);
}

// ---- the hang watchdog (SPURS_PM_FLOW) ----
// One slot-0 run at a time is armed: its context becomes the flow-trace target, and
// a watch thread reports, five seconds after the first arming, whether that run is
// still going. The lock keeps a disarmed context (which may then be freed) out of
// the watcher's reads.
std::mutex g_flow_lock;
// Never set back, so at most one watch thread is started in the life of the process.
std::atomic<bool> g_watch_started{false};

// Prints at most 64 bytes, in whole words; n should be a multiple of 4, or the last word would
// include bytes that were not copied.
void print_window(const spu_context* ctx, const char* name, uint32_t lsa, uint32_t n) {
  uint8_t b[64];
  if (n > sizeof b) n = sizeof b;
  spu_guest_copy(b, ctx->ls + lsa, n);  // the run is still writing its local store
  std::fprintf(stderr, "[pm-flow]   %s@0x%05X:", name, lsa);
  for (uint32_t i = 0; i < n; i += 4)
    std::fprintf(stderr, " %02X%02X%02X%02X", b[i], b[i + 1], b[i + 2], b[i + 3]);
  std::fprintf(stderr, "\n");
}

void hang_watch(void*) {
  host_sleep_ms(5000);
  std::lock_guard<std::mutex> g(g_flow_lock);
  spu_context* ctx = spu_flow_target.load(std::memory_order_acquire);
  if (!ctx) {
    std::fprintf(stderr, "[pm-flow] watchdog: run returned (no hang)\n");
    return;
  }
  uint32_t pc;
  spu_guest_copy(&pc, &ctx->pc, 4);
  std::fprintf(stderr, "[pm-flow] HUNG-RUN PARTIAL: pc=0x%05X transfers:", pc & kSpuLsMask);
  // Static because 8192 words take 32 KiB of stack; only the single watch thread uses the buffer.
  static uint32_t pcs[8192];
  uint32_t n = spu_flow_trace_copy(pcs, 8192);
  for (uint32_t i = 0; i < n;) {
    uint32_t j = i + 1;
    while (j < n && pcs[j] == pcs[i]) j++;
    // Repeats are folded: A00, A10, A10, A10 prints as 00A00 00A10 x3.
    if (j - i > 1) std::fprintf(stderr, " %05X x%u", pcs[i], j - i);
    else std::fprintf(stderr, " %05X", pcs[i]);
    i = j;
  }
  std::fprintf(stderr, "\n");
  static const struct {
    const char* name;
    uint32_t lsa;
  } windows[] = {{"cmds", 0xC00},   {"rec", 0xDF0},    {"ring", 0xEB0},   {"mark", 0x11B0},    {"sched", 0x1270},
                 {"state", 0x12C0}, {"qvar", 0x13B0}, {"qcache", 0x14A0}, {"batchrec", 0x1440}};
  for (const auto& w : windows) print_window(ctx, w.name, w.lsa, 64);
}

// Answers true only if this context became the target, and the caller must then disarm it once the
// run ends.
bool flow_arm(spu_context* ctx, uint32_t wid, uint32_t slot, uint64_t arg) {
  static const env_cached<bool> on{[] { return env_set("SPURS_PM_FLOW"); }};
  static const env_cached<bool> all{[] { return env_set("SPURS_PM_FLOW_ALL"); }};
  if (!on.get() || slot != 0) return false;
  uint32_t atom = spu_atom_ea_switch();
  // Without SPURS_PM_FLOW_ALL, only a run whose low argument word equals a nonzero watched address
  // is armed.
  if (!all.get() && !(atom && uint32_t(arg) == atom)) return false;
  spu_context* none = nullptr;
  // The exchange succeeds only from null, so a run that finds another one armed goes ahead
  // untraced.
  if (!spu_flow_target.compare_exchange_strong(none, ctx)) return false;
  static thread_local uint32_t arms = 0;
  if (arms++ < 8) std::fprintf(stderr, "[pm-flow] ARM wid=%u spu=%u (watch=0x%08X)\n", wid, slot, atom);
  if (!g_watch_started.exchange(true))
    if (host_thread* t = host_thread_start(hang_watch, nullptr, 1u << 20, "spurs pm watch")) host_thread_detach(t);
  return true;
}

void flow_disarm(spu_context* ctx) {
  {
    // Waits for a watcher that is partway through printing this context; the caller may let go of
    // the context only after that.
    std::lock_guard<std::mutex> g(g_flow_lock);
    spu_flow_target.store(nullptr, std::memory_order_release);
  }
  auto any = [&](uint32_t lsa, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
      if (ctx->ls[lsa + i]) return true;
    return false;
  };
  static thread_local int dumps = 0;
  if ((any(0xC00, 0x5F) || any(0xDF0, 0x1F)) && dumps < 6) {
    std::fprintf(stderr, "[pm-flow] dump#%d\n", ++dumps);
    // The mask rounds down to whole words: 0x5F becomes 92 bytes, which print_window cuts to 64,
    // and 0x1F below becomes 28.
    print_window(ctx, "cmds", 0xC00, 0x5F & ~3u);
    print_window(ctx, "rec", 0xDF0, 0x1F & ~3u);
  }
}

void end_report(spu_context* ctx, uint32_t slot, int halted) {
  static report_cap cap{64};
  if (!cap.take()) return;
  uint32_t pcs[32];
  uint32_t n = spu_recent_pcs_copy(pcs, 32);
  std::fprintf(stderr,
               "[pm-end] lane %u ctx=%p halted=%d status=0x%X pc=0x%05X lr=0x%05X r3=0x%08X depth=%u recent:", slot,
               static_cast<void*>(ctx), halted, uint32_t(ctx->run_state), ctx->pc & kSpuLsMask,
               ctx->gpr[0][0] & kSpuLsMask, ctx->gpr[3][0], ctx->lifted_call_depth);
  for (uint32_t i = 0; i < n; i++) std::fprintf(stderr, " %05X", pcs[i]);
  std::fprintf(stderr, "\n");
}
}  // namespace

// Answers 0 if the module left through the kernel's exit, -2 if the run ended without the exit
// flag, and -1 if nothing was run: bad arguments, no free record, an instance being closed or no
// memory.
int spurs_pm_run(spu_fn entry, int32_t image, const uint8_t* bytes, uint32_t size, uint64_t arg, uint32_t wid,
                 uint32_t ea, uint32_t slot) {
  if (size < 1 || size > kSpursPmMaxSize || !bytes || !entry || wid >= kSpursWorkloads || slot >= kSpursMaxSpus)
    return -1;
  pm_state& p = P();
  pm_record* r = nullptr;
  pm_entry* e = nullptr;
  {
    excl lk(p.lock);
    r = record_of(ea);
    if (!r)
      for (pm_record& c : p.rec)
        if (!c.in_use) {
          r = &c;
          r->in_use = 1;
          r->ea = ea;
          break;
        }
    if (!r || r->closing) return -1;
    e = &r->entries[wid][slot];
    e->owner = r;
    e->wid = wid;
    // Counted before the state lock is dropped; from here until count_out neither free function
    // can release this entry's context.
    r->runs += 1;
    r->wid_runs[wid] += 1;
  }
  // Every return after the counting must pass through here, or spurs_pm_context_free_all would
  // wait forever.
  auto count_out = [&] {
    excl lk(p.lock);
    r->runs -= 1;
    r->wid_runs[wid] -= 1;
    p.cv.notify_all();
  };
  // Two runs for the same workload and slot take turns here, as they share one context.
  excl el(e->lock);
  bool fresh_all = sw_fresh.get();
  spu_context* ctx = e->ctx;
  bool fresh = true;
  // The module image is compared by address and size, not by content.
  if (ctx && !fresh_all && e->arg == arg && e->bytes == bytes && e->size == size && e->entry == entry &&
      e->image == image) {
    fresh = false;
  } else if (ctx) {
    // The allocation itself is kept; only what the runtime holds for the context is released
    // before it is cleared and loaded again.
    spu_ctx_release(ctx);
    static thread_local uint32_t renewals = 0;
    if (!fresh_all && renewals++ < 8)
      std::fprintf(stderr, "[spurs-pm] wid=%u spu=%u workload data changed 0x%llX -> 0x%llX: fresh PM context\n",
                   wid, slot, (unsigned long long)e->arg, (unsigned long long)arg);
  } else {
    ctx = static_cast<spu_context*>(std::aligned_alloc(alignof(spu_context), sizeof(spu_context)));
    if (!ctx) {
      // Unlocked first because count_out takes the state lock, which must not be waited for with
      // an entry's lock held.
      el.unlock();
      count_out();
      return -1;
    }
    e->ctx = ctx;
    if (sw_ctx_log.get())
      std::fprintf(stderr, "[spu-ctx] new POLICY context %p wid=%u spu_num=%u\n", static_cast<void*>(ctx), wid, slot);
  }
  if (fresh) {
    std::memset(static_cast<void*>(ctx), 0, sizeof(spu_context));
    // The clear above wiped this pointer too, so it is set again to the context's own local store.
    ctx->ls_ptr = ctx->ls;
    std::memcpy(ctx->ls + kSpuPolicyEntry, bytes, size);
  }
  e->arg = arg;
  e->bytes = bytes;
  e->size = size;
  e->entry = entry;
  e->image = image;
  ctx->image_id = image;
  ctx->pm_mode = 1;
  // Done for retained contexts as well, since the last run may have changed these words and
  // registers.
  kernel_words(ctx, ea, wid, slot, arg);
  ctx->pc = kSpuPolicyEntry;
  ctx->run_state = kSpuRunning;
  // Drops what an earlier run on this thread may have left, so that the flag read after the run
  // speaks for this run alone.
  spu_pm_exit_flag_take();
  spu_pm_poll_count_clear();
  static thread_local uint64_t runs = 0;
  uint64_t run_no = ++runs;
  // Traces each thread's runs 1 to 64, then every 4096th: 4096, 8192 and so on.
  bool trace = sw_trace.get() && (run_no <= 64 || run_no % 4096 == 0);
  if (trace)
    std::fprintf(stderr, "[spurs-pm] RUN#%lu wid=%u data=0x%llX spurs=0x%08X image=%d entry=0xA00 size=%u\n",
                 (unsigned long)run_no, wid, (unsigned long long)arg, ea, image, size);
  // SPURS_PM_CLAIMLOG: the kernel's claims made while this module ran.
  spurs_kernel_stats claims_before{};
  bool claimlog = sw_claimlog.get() && spurs_kernel_stats_of(ea, &claims_before);
  bool armed = flow_arm(ctx, wid, slot, arg);
  int halted = spu_run_lifted(entry, ctx);
  if (armed) flow_disarm(ctx);
  spurs_kernel_stats claims_after{};
  if (claimlog && spurs_kernel_stats_of(ea, &claims_after) &&
      (claims_after.claims != claims_before.claims || claims_after.ready_claims != claims_before.ready_claims)) {
    static thread_local uint32_t logged = 0;
    if (logged++ < 64)
      std::fprintf(stderr, "[pm-claim] wid=%u spu=%u claims %u->%u ready-claims %u->%u during the run\n", wid, slot,
                   claims_before.claims, claims_after.claims, claims_before.ready_claims, claims_after.ready_claims);
  }
  uint32_t exited = spu_pm_exit_flag_take();
  if (trace)
    std::fprintf(stderr, "[spurs-pm] END wid=%u status=0x%X pc=0x%05X polls=%u exited=%u\n", wid,
                 uint32_t(ctx->run_state), ctx->pc & kSpuLsMask, spu_pm_poll_count(), exited);
  // Has to stay ahead of the unlock, after which another run or a free may change the context.
  if ((ctx->pc & kSpuLsMask) != kSpuKernelExit) end_report(ctx, slot, halted);
  el.unlock();
  count_out();
  return exited ? 0 : -2;
}

// Answers 0 also when the instance has no record, and -1 while the workload still has runs or the
// instance is closing. The record itself stays claimed.
int spurs_pm_context_free(uint32_t ea, uint32_t wid) {
  if (wid >= kSpursWorkloads) return -1;
  pm_state& p = P();
  excl lk(p.lock);
  pm_record* r = record_of(ea);
  if (!r) return 0;
  if (r->closing || r->wid_runs[wid]) return -1;
  for (pm_entry& e : r->entries[wid]) {
    excl el(e.lock);
    release_context(e);
  }
  return 0;
}

void spurs_pm_context_free_all(uint32_t ea) {
  pm_state& p = P();
  excl lk(p.lock);
  pm_record* r = record_of(ea);
  if (!r || r->closing) return;
  // Set before waiting so that no new run can join; the wait gives up the state lock, which lets
  // ending runs count themselves out.
  r->closing = 1;
  while (r->runs) p.cv.wait(lk, -1);
  for (auto& row : r->entries)
    for (pm_entry& e : row) {
      excl el(e.lock);
      release_context(e);
    }
  // Only now, with all entries emptied, can the record be claimed for another instance.
  r->in_use = r->closing = 0;
  r->ea = 0;
}

// With no image to load, the context that would hold it is never needed.
int spurs_real_pm_run(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t, uint32_t, uint32_t) { return -1; }

void spurs_taskset_pm_stub(spu_context*) {
  std::fprintf(stderr,
               "[spu] tsp_spu_func_00000A00 stub called -- this port was built without the qowr lifted taskset policy "
               "module\n");
}

// Counts contexts that are kept, whether or not they are running, and gives 0 for an unknown
// instance. Taking each entry's lock means it waits for a run in progress there.
uint32_t spurs_pm_context_count(uint32_t ea) {
  pm_state& p = P();
  excl lk(p.lock);
  pm_record* r = record_of(ea);
  uint32_t n = 0;
  if (r)
    for (auto& row : r->entries)
      for (pm_entry& e : row) {
        excl el(e.lock);
        n += e.ctx != nullptr;
      }
  return n;
}
