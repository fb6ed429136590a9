// The SPU execution driver: drains the next-function slot, takes interrupts between
// steps, serves halts, unwinds and interrupt returns, and bounds host recursion.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "host/thread.h"
#include "spu/spu_lockstep.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spu_thread_state.h"

// Holds -1 until spu_direct_calls_enabled settles it, then 0 for off or 1 for on.
int32_t spu_direct_calls = -1;
uint8_t spu_direct_veto[1024];
// The one context whose step addresses step_trace records for spu_flow_trace_copy; null records
// nothing.
std::atomic<spu_context*> spu_flow_target{nullptr};

namespace {
// Cached switches: -1 unread.
int g_tailret = -1, g_irqtrace = -1, g_irqwait = -1, g_pchist = -1, g_argwatch = -1, g_stop_halt = -1;
int g_trace_any = -1, g_no_ls0_end = -1, g_jobdrain = -1;
// These slots use -2 for unread, because -1 is already a real value here: the switch is not set.
int64_t g_exittrace = -2, g_steptrace = -2, g_steptrace_from = -2, g_irqwait_ls = -2;
uint32_t g_depth_limit = 0;
int g_depth_limit_read = 0;
int g_sn_defer = -2;

// Two threads may both find the slot unread and both read the environment; they store the same
// answer, so no lock is needed. Changes to the environment after the first read go unseen.
int cached(int* slot, bool (*read)(const char*), const char* name) {
  int v = __atomic_load_n(slot, __ATOMIC_RELAXED);
  if (v < 0) __atomic_store_n(slot, v = read(name) ? 1 : 0, __ATOMIC_RELAXED);
  return v;
}
bool set_nonzero(const char* name) {
  const char* v = env_str(name);
  return v && *v && *v != '0';
}
bool begins1(const char* name) { return env_begins(name, '1'); }
int64_t cached_num(int64_t* slot, const char* name, int64_t def) {
  int64_t v = __atomic_load_n(slot, __ATOMIC_RELAXED);
  if (v == -2) {
    v = env_str(name) ? int64_t(env_c_number(name, uint64_t(def))) : def;
    // A setting that parses to -2 would look unread for ever, so it falls back to the default.
    if (v == -2) v = def;
    __atomic_store_n(slot, v, __ATOMIC_RELAXED);
  }
  return v;
}
// Gives -1 when the name is unset, so callers test for a value of zero or more before using it as
// an address.
int64_t cached_hex(int64_t* slot, const char* name) {
  int64_t v = __atomic_load_n(slot, __ATOMIC_RELAXED);
  if (v == -2) {
    v = env_str(name) ? int64_t(env_hex(name, uint64_t(-1))) : -1;
    __atomic_store_n(slot, v, __ATOMIC_RELAXED);
  }
  return v;
}

uint32_t depth_limit() {
  if (!__atomic_load_n(&g_depth_limit_read, __ATOMIC_ACQUIRE)) {
    // Several SPU threads may read the switch at once: each stores the same value.
    __atomic_store_n(&g_depth_limit, uint32_t(env_c_number("SPU_HOST_DEPTH_MAX", 2000)), __ATOMIC_RELAXED);
    // The release store follows the limit's store and pairs with the acquire load above: a thread
    // that sees 1 here also sees the limit, not the initial 0.
    __atomic_store_n(&g_depth_limit_read, 1, __ATOMIC_RELEASE);
  }
  return __atomic_load_n(&g_depth_limit, __ATOMIC_RELAXED);
}

// Written by every SPU thread: relaxed atomics keep each site whole.
std::atomic<uint32_t> g_depth_sites[24];
// Counts sites ever recorded; taken modulo 24 it gives the next ring slot, so old sites are
// overwritten.
std::atomic<uint32_t> g_depth_site_n{0};
std::atomic<int> g_depth_reported{0};

// Together with g_defer_count, this lets one context at a time pass over a set number of pending
// interrupts.
std::atomic<spu_context*> g_defer_ctx{nullptr};
std::atomic<uint32_t> g_defer_count{0};

// Filled once from the start and not wrapped: after 8192 steps recording stops, so it keeps the
// earliest addresses.
uint32_t g_flow_buf[8192];
std::atomic<uint32_t> g_flow_n{0};

std::atomic<uint64_t> g_pchist_counts[8][8];
std::atomic<uint64_t> g_pchist_total{0};
const char* const kPchistNames[8] = {"BlockClear", "H2L_Body", "Host2Local", "Local2Local",
                                     "main",       "DrawRect", "DrawEdge",   "other"};

// The ranges are half open and their numbers index kPchistNames. For example 0x758 gives 2, while
// 0x100 lies below the first range and gives 7, "other".
int pchist_bucket(uint32_t pc) {
  if (pc >= 0x188 && pc < 0x350) return 0;
  if (pc >= 0x350 && pc < 0x758) return 1;
  if (pc >= 0x758 && pc < 0x928) return 2;
  if (pc >= 0x928 && pc < 0x10F8) return 3;
  if (pc >= 0x10F8 && pc < 0x51E8) return 4;
  if (pc >= 0x51E8 && pc < 0x8700) return 5;
  if (pc >= 0x8700 && pc < 0x1493C) return 6;
  return 7;
}

void pchist_count(const spu_context* ctx) {
  g_pchist_counts[ctx->spu_id & 7][pchist_bucket(ctx->pc & kSpuLsMask)].fetch_add(1, std::memory_order_relaxed);
  uint64_t n = g_pchist_total.fetch_add(1, std::memory_order_relaxed) + 1;
  // fetch_add gives each hop its own number, so just one thread prints at each multiple of
  // 4,000,000. The counts are not reset and keep growing from one report to the next.
  if (n % 4000000) return;
  std::fprintf(stderr, "[pchist] %llu hops\n", (unsigned long long)n);
  for (unsigned s = 0; s < 8; s++) {
    bool any = false;
    for (auto& b : g_pchist_counts[s]) any |= b.load(std::memory_order_relaxed) != 0;
    if (!any) continue;
    std::fprintf(stderr, "   spu%u", s);
    for (int b = 0; b < 8; b++)
      if (uint64_t c = g_pchist_counts[s][b].load(std::memory_order_relaxed))
        std::fprintf(stderr, " %s=%llu", kPchistNames[b], (unsigned long long)c);
    std::fprintf(stderr, "\n");
  }
}

void print_quad(const uint8_t* p) {
  for (int g = 0; g < 4; g++) std::fprintf(stderr, "%s%02X%02X%02X%02X", g ? " " : "", p[4 * g], p[4 * g + 1],
                                          p[4 * g + 2], p[4 * g + 3]);
}

void irqwait_report(spu_context* ctx, spu_thread_state* ts) {
  static std::atomic<int> lines{0};
  // The low 22 bits of the thread's counter are zero once in 4,194,304 calls, which keeps this
  // cheap enough for the driver loop. The 24-line limit below is shared by all threads.
  if ((++ts->irqwait_calls & ((uint64_t(1) << 22) - 1)) != 0) return;
  if (lines.fetch_add(1, std::memory_order_relaxed) >= 24) return;
  std::fprintf(stderr,
               "[irq-wait] img=%d pc=0x%05X dispatches=%llu status=0x%X mask=0x%X list_stall_mask=0x%X "
               "list_stall_stat=0x%X",
               ctx->image_id, ctx->pc & kSpuLsMask, (unsigned long long)ts->irqwait_calls, spu_event_status(ctx),
               ctx->event_mask, ctx->list_stall_parked, ctx->list_stall_status);
  int64_t at = cached_hex(&g_irqwait_ls, "SPU_IRQWAIT_LS");
  if (at >= 0) {
    uint32_t a = uint32_t(at) & kSpuQuadMask;
    std::fprintf(stderr, " LS[%05lX]=", (unsigned long)a);
    print_quad(ctx->ls_ptr + a);
  }
  std::fprintf(stderr, "\n");
}

// Besides tracing, this can change the run: it ends a job that reaches LS 0 and, with
// SPU_JOBDRAIN, writes to local store. It also advances ctx->steps, unless SPU_NO_LS0_END is set.
void step_trace(spu_context* ctx) {
  uint32_t pc = ctx->pc & kSpuLsMask;
  static thread_local uint32_t exit_ring[64];
  static thread_local uint32_t exit_n;
  int64_t exit_img = cached_num(&g_exittrace, "SPU_EXITTRACE", -1);
  bool exit_traced = exit_img >= 0 && ctx->image_id == int32_t(exit_img);
  // The ring index is masked, so the counter may wrap without harm. The ring holds 64 addresses,
  // and the exit report prints at most the last 32.
  if (exit_traced) exit_ring[exit_n++ & 63] = pc;
  if (!cached(&g_no_ls0_end, env_set, "SPU_NO_LS0_END")) {
    uint32_t before = ctx->steps;
    ctx->steps += 1;
    // A run may begin at LS 0, so the first step (before == 0) does not count as a job's end.
    // Contexts in pm_mode and images numbered 0 or below are left out as well.
    if (before != 0 && pc == 0 && ctx->pm_mode == 0 && ctx->image_id > 0) {
      static report_cap cap{8};
      if (cap.take()) std::fprintf(stderr, "[spurs-job] img=%d branched to LS 0 -- job complete\n", ctx->image_id);
      if (exit_traced) {
        std::fprintf(stderr, "[spu-exit] img=%d last PCs:", ctx->image_id);
        uint32_t n = exit_n < 32 ? exit_n : 32;
        for (uint32_t i = exit_n - n; i != exit_n; i++) std::fprintf(stderr, " %05X", exit_ring[i & 63]);
        std::fprintf(stderr, "\n");
      }
      // With an armed driver this throws and the return below is not reached; without one it comes
      // back, and the return skips the remaining traces.
      spu_halt(ctx);
      return;
    }
  }
  int64_t step_img = cached_num(&g_steptrace, "SPU_STEPTRACE", -1);
  if (step_img >= 0 && ctx->image_id == int32_t(step_img)) {
    static thread_local bool started = false;
    int64_t from = cached_hex(&g_steptrace_from, "SPU_STEPTRACE_FROM");
    // Once the start address is met, tracing stays on for this thread, even in later runs. With no
    // start address it is on from the first matching step.
    if (from < 0 || pc == uint32_t(from)) started = true;
    static report_cap cap{40};
    if (started && cap.take())
      std::fprintf(stderr, "[step] pc=0x%05X r1=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n", pc, ctx->gpr[1][0],
                   ctx->gpr[2][0], ctx->gpr[3][0], ctx->gpr[4][0]);
  }
  if (spu_flow_target.load(std::memory_order_relaxed) == ctx) {
    uint32_t n = g_flow_n.load(std::memory_order_relaxed);
    if (n < 8192) {
      // The entry is written before the count is released, so a reader that acquires the count
      // finds all entries below it filled. The plain load and store of the count rely on one
      // thread at a time running the target context.
      __atomic_store_n(&g_flow_buf[n], pc, __ATOMIC_RELAXED);
      g_flow_n.store(n + 1, std::memory_order_release);
    }
  }
  if (cached(&g_jobdrain, env_set, "SPU_JOBDRAIN") && ctx->image_id == 2 && ctx->pm_mode && pc == 0x2318) {
    static thread_local uint32_t hits;
    // Acts on every 4096th arrival of this thread at the address, so a short wait there is left
    // alone.
    if ((++hits & 4095) == 0) {
      int marked = 0;
      for (uint32_t r = 0; r < 16; r++) {
        uint8_t* p = ctx->ls_ptr + 0xDF0 + 4 * r;
        // Takes the four-byte records that are not all zero and have the top bit of the first byte
        // clear, and sets that bit. So 00 00 00 05 becomes 80 00 00 05, while an empty 00 00 00 00
        // stays as it is.
        if (!(p[0] & 0x80) && (p[0] | p[1] | p[2] | p[3])) {
          p[0] |= 0x80;
          marked++;
        }
      }
      static report_cap cap{12};
      if (marked && cap.take())
        std::fprintf(stderr, "[pm-jobdrain] ring-full spin: marked %d pending records done\n", marked);
    }
  }
}

// Runs before each function that the drain loops call, while ctx->pc still names the step about to
// run. Both spu_run_lifted and spu_lifted_call use it, so nested calls are traced too.
inline void step_hook(spu_context* ctx, spu_thread_state* ts) {
  if (__atomic_load_n(&spu_lockstep_state, __ATOMIC_RELAXED) != 0) spu_lockstep_step(ctx);
  spu_recent_pc_push(ts, ctx->pc & kSpuLsMask);
  int trace_any = __atomic_load_n(&g_trace_any, __ATOMIC_RELAXED);
  if (trace_any < 0) {
    trace_any = env_set("SPU_NO_LS0_END") || env_set("SPU_EXITTRACE") || env_set("SPU_STEPTRACE") ||
                env_set("SPU_JOBDRAIN");
    __atomic_store_n(&g_trace_any, trace_any, __ATOMIC_RELAXED);
  }
  if (trace_any || spu_flow_target.load(std::memory_order_relaxed) == ctx) {
    step_trace(ctx);
  } else if (ctx->steps != 0 && (ctx->pc & kSpuLsMask) == 0) {
    step_trace(ctx);
  } else {
    ctx->steps += 1;
  }
}

// Notes call sites from half the limit on and halts at the limit. With the default of 2000, sites
// are kept from depth 1000 and the SPU is halted at depth 2000, before the host stack can grow
// further.
void depth_check_slow(spu_context* ctx) {
  uint32_t limit = depth_limit();
  uint32_t depth = ctx->lifted_call_depth;
  if (limit != 0 && depth < limit / 2) return;
  uint32_t n = g_depth_site_n.fetch_add(1, std::memory_order_relaxed);
  g_depth_sites[n % 24].store(ctx->pc & kSpuLsMask, std::memory_order_relaxed);
  if (depth < limit) return;
  // The exchange lets one thread print, once per process; later overruns still halt, but silently.
  if (g_depth_reported.exchange(1) == 0) {
    std::fprintf(stderr,
                 "[spu-depth] img=%d pc=0x%05X lr=0x%05X host_depth=%u -- lifted call recursion, halting the SPU\n",
                 ctx->image_id, ctx->pc & kSpuLsMask, ctx->gpr[0][0] & kSpuLsMask, depth);
    std::fprintf(stderr, "[spu-depth] recent drain sites (oldest first):");
    uint32_t total = g_depth_site_n.load(std::memory_order_relaxed);
    uint32_t k = total < 24 ? total : 24;
    for (uint32_t i = total - k; i != total; i++)
      std::fprintf(stderr, " %05X", g_depth_sites[i % 24].load(std::memory_order_relaxed));
    std::fprintf(stderr, "\n");
  }
  spu_halt(ctx);
}
inline void depth_check(spu_context* ctx) {
  if (ctx->lifted_call_depth >= depth_limit() / 2) depth_check_slow(ctx);
}

// Pops a lifted call's interrupt record and restores its caller's return address
// however the frame is left, so no record outlives the frame that holds it.
struct lifted_frame_guard {
  spu_context* ctx;
  spu_irq_frame* rec;
  uint32_t saved_return;
  ~lifted_frame_guard() {
    // The record may already have been popped by spu_iret or by a catch block. Popping just when
    // it is still the head keeps an outer frame's record in place.
    if (ctx->irq_frame == rec) ctx->irq_frame = rec->prev;
    ctx->lifted_return = saved_return;
  }
};
}  // namespace

// Direct calls are on unless PS3_SPU_DIRECT is exactly "0" or one of the listed switches has a
// value that is neither empty nor "0". The first reason found is the one printed.
bool spu_direct_calls_enabled() {
  int32_t v = __atomic_load_n(&spu_direct_calls, __ATOMIC_RELAXED);
  if (v >= 0) return v == 1;
  const char* why = nullptr;
  const char* d = env_str("PS3_SPU_DIRECT");
  if (d && !std::strcmp(d, "0")) why = "PS3_SPU_DIRECT=0";
  static const char* const kTraces[] = {"SPU_LOCKSTEP",  "SPU_TAILRET",  "SPU_PCHIST",    "SPU_NO_LS0_END",
                                        "SPU_EXITTRACE", "SPU_STEPTRACE", "SPU_JOBDRAIN", "SPURS_PM_FLOW"};
  for (const char* name : kTraces) {
    if (why) break;
    const char* v2 = env_str(name);
    if (v2 && *v2 && std::strcmp(v2, "0") != 0) why = name;
  }
  // One thread settles the switch (and prints); the others see its value.
  int32_t expected = -1;
  if (__atomic_compare_exchange_n(&spu_direct_calls, &expected, why ? 0 : 1, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    if (why) std::fprintf(stderr, "[spu] direct tail calls off (%s)\n", why);
    return !why;
  }
  // A failed exchange has loaded the winner's value into expected, so this thread follows that
  // decision and not its own.
  return expected == 1;
}

void spu_set_image_id(spu_context* ctx, int32_t id) { ctx->image_id = id; }

// A count of 2 makes the next two attempts to take an interrupt on ctx do nothing, and the third
// can succeed. Zero cancels, and a new call replaces an earlier one, even one for another context.
void spu_irq_defer(spu_context* ctx, uint32_t count) {
  g_defer_count.store(count, std::memory_order_relaxed);
  g_defer_ctx.store(count ? ctx : nullptr, std::memory_order_relaxed);
}

// Copies from the start of the trace, so a small n gives the oldest addresses. The return value is
// the number copied, which may be less than n.
uint32_t spu_flow_trace_copy(uint32_t* dst, uint32_t n) {
  uint32_t have = g_flow_n.load(std::memory_order_acquire);
  if (n > have) n = have;
  for (uint32_t i = 0; i < n; i++) dst[i] = __atomic_load_n(&g_flow_buf[i], __ATOMIC_RELAXED);
  return n;
}

// Returns the function the caller must run next: f itself if the interrupt is not taken, or
// spu_dispatch with pc moved to the handler. In that case f is dropped, since the code resumes
// later by address through srr0.
spu_fn spu_take_interrupt(spu_context* ctx, spu_fn f) {
  if (g_defer_ctx.load(std::memory_order_relaxed) == ctx) {
    uint32_t c = g_defer_count.load(std::memory_order_relaxed);
    if (c) {
      g_defer_count.store(c - 1, std::memory_order_relaxed);
      if (c == 1) g_defer_ctx.store(nullptr, std::memory_order_relaxed);
      return f;
    }
  }
  uint32_t word = spu_ls_word(ctx, 0);
  // The top nine bits hold the opcode: 0x064 is the relative branch br and 0x060 the absolute
  // branch bra. Anything else at LS 0 is not treated as a handler.
  uint32_t op9 = word >> 23;
  if (op9 != 0x064 && op9 != 0x060) {
    static report_cap cap{4};
    if (cap.take())
      std::fprintf(stderr, "[spu-int] pending (st=0x%X mask=0x%X) but LS0 word 0x%08X is no branch -- not taken\n",
                   spu_event_status(ctx), ctx->event_mask, word);
    return f;
  }
  ctx->srr0 = ctx->pc;
  ctx->int_enabled = 0;
  ctx->irq_saved = 1;
  // A copy apart from srr0, so that spu_iret can recognise the return address even if the handler
  // changes srr0.
  ctx->irq_saved_srr0 = ctx->pc;
  // Saves the whole register file. There is one save area per context, and irq_saved tells whether
  // it holds a live copy.
  std::memcpy(ctx->irq_saved_gpr, ctx->gpr, sizeof ctx->gpr);
  if (cached(&g_irqtrace, env_set, "SPU_IRQTRACE")) {
    static report_cap cap{200};
    if (cap.take())
      std::fprintf(stderr, "[irq] TAKE srr0=0x%05X depth=%d r13=%08X r15=%08X\n", ctx->srr0 & kSpuLsMask,
                   int(ctx->lifted_call_depth), ctx->gpr[13][0], ctx->gpr[15][0]);
  }
  // Extracts the 16-bit word offset already multiplied by four: 0x32000800 gives 0x40. As the
  // branch sits at address 0, the relative and absolute forms reach the same target.
  ctx->pc = (word >> 5) & 0x3FFFC;
  static report_cap taken{16};
  if (taken.take()) {
    std::fprintf(stderr,
                 "[spu-int] TAKEN img=%d events=0x%X&0x%X vector->0x%05X (srr0=0x%05X) stallstat=0x%X parked=0x%X "
                 "loadJobState@12A0=",
                 ctx->image_id, spu_event_status(ctx), ctx->event_mask, ctx->pc, ctx->srr0 & kSpuLsMask,
                 ctx->list_stall_status, ctx->list_stall_parked);
    print_quad(ctx->ls_ptr + 0x12A0);
    std::fprintf(stderr, "\n");
  }
  return spu_dispatch;
}

// True means the interrupt return is complete and the caller is in the right host frame to go on
// at pc. False means this was no such return: no saved state, another address, or interrupts still
// disabled.
bool spu_iret(spu_context* ctx) {
  if (!ctx->irq_saved || ((ctx->pc ^ ctx->irq_saved_srr0) & kSpuLsMask) || !ctx->int_enabled) return false;
  // Puts back every register as it was when the interrupt was taken, so the handler's register
  // changes do not survive.
  std::memcpy(ctx->gpr, ctx->irq_saved_gpr, sizeof ctx->gpr);
  ctx->irq_saved = 0;
  bool trace = cached(&g_irqtrace, env_set, "SPU_IRQTRACE");
  static report_cap cap{200};
  if (spu_irq_frame* rec = ctx->irq_frame) {
    // A record tells which spu_lifted_call frame took the interrupt. At its depth or above, no
    // host frames need dropping; deeper, as at depth 5 for a record of depth 3, the throw below
    // unwinds to that frame.
    if (ctx->lifted_call_depth <= rec->depth) {
      ctx->irq_frame = rec->prev;
      return true;
    }
    if (trace && cap.take())
      std::fprintf(stderr, "[irq] IRET at depth %u unwinds to taking frame depth %u (srr0=0x%05X)\n",
                   ctx->lifted_call_depth, rec->depth, ctx->irq_saved_srr0 & kSpuLsMask);
    throw spu_irq_jump{rec};
  }
  // With no record, the interrupt was taken in the driver's own loop. At depth 0 control is
  // already there; otherwise the frames in between must be dropped.
  if (ctx->lifted_call_depth == 0) return true;
  if (trace && cap.take())
    std::fprintf(stderr, "[irq] IRET at depth %u unwinds to the driver (srr0=0x%05X)\n", ctx->lifted_call_depth,
                 ctx->irq_saved_srr0 & kSpuLsMask);
  spu_unwind_to_driver(ctx);
  // Reached only when no driver is armed, because spu_unwind_to_driver throws otherwise.
  return false;
}

// Drops all host call frames and has spu_run_lifted dispatch again at ctx->pc, so pc must be set
// first. The slot is emptied so that a function left over from a dropped frame is not run.
void spu_unwind_to_driver(spu_context* ctx) {
  spu_slot_set(nullptr);
  if (spu_ts()->driver_armed) throw spu_driver_jump{2};
  std::fprintf(stderr, "[spu] non-local return outside execution driver at 0x%05X\n", ctx->pc & kSpuLsMask);
  ctx->run_state = kSpuHalted;
}
// Throws without testing driver_armed, so it must be called beneath a running spu_run_lifted.
void spu_unwind_to_driver_jump(spu_context* ctx) {
  spu_slot_set(nullptr);
  throw spu_driver_jump{2};
}

// Ends the run by throwing to spu_run_lifted, which then returns 1. With no armed driver it
// returns normally, so callers must cope with both. It does not set run_state; the register dump
// appears just when the state is already halted.
void spu_halt(spu_context* ctx) {
  if (ctx->run_state == kSpuHalted) {
    static report_cap cap{6};
    if (cap.take()) {
      std::fprintf(stderr, "[spu-halt] img=%d pc=0x%05X regs:", ctx->image_id, ctx->pc & kSpuLsMask);
      for (int r = 3; r <= 16; r++) std::fprintf(stderr, " r%d=%08X", r, ctx->gpr[r][0]);
      std::fprintf(stderr, " r80=%08X r85=%08X\n", ctx->gpr[80][0], ctx->gpr[85][0]);
    }
  }
  spu_thread_state* ts = spu_ts();
  if (ts->driver_armed) {
    // Disarmed before the throw, so a second halt during unwinding returns quietly. spu_run_lifted
    // later puts the outer value back.
    ts->driver_armed = 0;
    throw spu_driver_jump{1};
  }
}

// Without QOWR_STOP_HALT this just marks the state and returns; spu_lifted_call looks at run_state
// once its slot is empty and then leaves the run.
void spu_stop(spu_context* ctx) {
  ctx->run_state = kSpuStopped;
  if (cached(&g_stop_halt, env_set, "QOWR_STOP_HALT")) spu_halt(ctx);
}

// Runs a guest call to its end inside one host frame: it drains the slot until pc is back at
// return_lsa. The caller must have set pc or filled the slot for the callee beforehand.
void spu_lifted_call(spu_context* ctx, uint32_t return_lsa) {
  return_lsa &= kSpuLsMask;
  if (__atomic_load_n(&spu_direct_calls, __ATOMIC_RELAXED) < 0) spu_direct_calls_enabled();
  depth_check(ctx);
  spu_thread_state* ts = spu_ts();
  spu_irq_frame rec{};
  lifted_frame_guard guard{ctx, &rec, ctx->lifted_return};
  spu_fn f = spu_slot();
  for (;;) {
    while (f) {
      // A pending dispatch at the return address means the callee has returned. The test comes
      // before the step hook, so the caller's continuation is not counted or interrupted here.
      if (f == spu_dispatch && (ctx->pc & kSpuLsMask) == return_lsa) {
        spu_slot_set(nullptr);
        return;  // the guard pops the record and restores lifted_return
      }
      spu_slot_set(nullptr);
      // Set again on each pass, because the catch block below puts the caller's value back.
      ctx->lifted_return = return_lsa;
      step_hook(ctx, ts);
      if (spu_irq_pending(ctx)) {
        spu_fn g = spu_take_interrupt(ctx, f);
        // spu_take_interrupt clears int_enabled when it takes one, so a deferred or refused
        // interrupt adds no record. The second test prevents linking rec twice, which would make
        // it its own predecessor.
        if (!ctx->int_enabled && ctx->irq_frame != &rec) {
          rec.prev = ctx->irq_frame;
          rec.depth = ctx->lifted_call_depth;
          rec.image = ctx->image_id;
          ctx->irq_frame = &rec;
        }
        f = g;
      }
      try {
        f(ctx);
      } catch (const spu_irq_jump& j) {
        // Another frame's record: pass the jump on up, and let the guard clean up this frame on
        // the way.
        if (j.frame != &rec) throw;
        // The throw skipped the deeper frames, so depth and image go back to what they were when
        // the interrupt was taken. pc already equals the interrupted address, which the dispatch
        // set next resumes, or accepts as the return if it equals return_lsa.
        ctx->lifted_call_depth = rec.depth;
        ctx->image_id = rec.image;
        spu_slot_set(spu_dispatch);
        // spu_iret throws without popping the record, so it is popped here.
        if (ctx->irq_frame == &rec) ctx->irq_frame = rec.prev;
        ctx->lifted_return = guard.saved_return;
      }
      f = spu_slot();
    }
    if ((ctx->pc & kSpuLsMask) == return_lsa) return;
    // A stop or halt inside the call ends the run: resuming at pc would run the
    // stopped block again and again.
    if (!(ctx->run_state & 1) && ts->driver_armed) throw spu_driver_jump{3};
    // The slot ran empty at some other address. If a lifted function starts there, the call is
    // still under way and goes on by dispatch; if not, this frame cannot finish it and the driver
    // takes over.
    if (spu_fn_lookup(ctx->pc & kSpuLsMask, ctx->image_id)) {
      static report_cap cap{8};
      if (cap.take())
        std::fprintf(stderr, "[spu] drain-resume return_pc=0x%05X at lifted entry 0x%05X img=%d depth=%d ovl=%d\n",
                     return_lsa, ctx->pc & kSpuLsMask, ctx->image_id, int(ctx->lifted_call_depth), 0);
      spu_slot_set(spu_dispatch);
      f = spu_dispatch;
      continue;
    }
    if (ctx->irq_frame == &rec) ctx->irq_frame = rec.prev;
    ctx->lifted_return = guard.saved_return;
    spu_unwind_to_driver(ctx);
    return;
  }
}

// Returns 1 if the run was halted and 0 if it drained or stopped. Each function called may fill
// the slot with its successor, and an empty slot ends the run.
int spu_run_lifted(spu_fn entry, spu_context* ctx) {
  spu_thread_state* ts = spu_ts();
  if (ctx->image_id == 1) {
    static report_cap cap{12};
    if (uint32_t n = cap.take_n())
      std::fprintf(stderr, "[rwh] #%d img=1 ctx=%p r3=%08X r4=%08X entry=%p\n", int(n), static_cast<void*>(ctx),
                   ctx->gpr[3][0], ctx->gpr[4][0], reinterpret_cast<void*>(entry));
  }
  if (!ctx->ls_ptr) ctx->ls_ptr = ctx->ls;
  // State from an earlier run must not leak in: a stale irq_saved could satisfy spu_iret, and
  // irq_frame could point into a host frame that is gone.
  ctx->irq_saved = 0;
  ctx->steps = 0;
  if (__atomic_load_n(&spu_direct_calls, __ATOMIC_RELAXED) < 0) spu_direct_calls_enabled();
  ctx->lifted_call_depth = 0;
  ctx->irq_frame = nullptr;
  ctx->lifted_return = 0;
  // A run can start inside another on the same thread, so the outer flag is kept and put back at
  // the end instead of being cleared.
  uint32_t outer_armed = ts->driver_armed;
  ts->driver_armed = 1;
  spu_slot_set(nullptr);
  spu_lockstep_enter(ctx);
  bool tailret = cached(&g_tailret, begins1, "SPU_TAILRET");
  bool irqwait = cached(&g_irqwait, set_nonzero, "SPU_IRQWAIT_DIAG");
  bool pchist = cached(&g_pchist, env_set, "SPU_PCHIST");
  int result = 0;
  // 0 starts at entry; 2 follows an unwind and dispatches at ctx->pc, so entry is not run twice.
  int arrival = 0;
  for (;;) {
    try {
      if (arrival == 0) {
        entry(ctx);
        if (cached(&g_argwatch, env_set, "SPU_ARGWATCH")) {
          static report_cap cap{8};
          if (cap.take())
            std::fprintf(stderr, "[argwatch] after entry(): img=%d pc=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n",
                         ctx->image_id, ctx->pc & kSpuLsMask, ctx->gpr[2][0], ctx->gpr[3][0], ctx->gpr[4][0]);
        }
      } else {
        // The unwind dropped all lifted calls, so the depth starts from zero again.
        ctx->lifted_call_depth = 0;
        spu_slot_set(nullptr);
        spu_dispatch(ctx);
      }
      depth_check(ctx);
      while (spu_fn f = spu_slot()) {
        // With SPU_TAILRET, a pc equal to the link register r0 at nonzero depth is taken as a
        // return and ends the run.
        if (tailret && ctx->lifted_call_depth != 0 && ((ctx->gpr[0][0] ^ ctx->pc) & kSpuLsMask) == 0) {
          spu_slot_set(nullptr);
          break;
        }
        // Emptied before the call, so that f leaving it untouched reads as the end and not as a
        // request to run f again.
        spu_slot_set(nullptr);
        step_hook(ctx, ts);
        if (spu_irq_pending(ctx)) f = spu_take_interrupt(ctx, f);
        else if (irqwait && ctx->int_enabled) irqwait_report(ctx, ts);
        if (pchist) pchist_count(ctx);
        spu_entry_pc_push(ts, ctx->pc & kSpuLsMask);
        f(ctx);
      }
      break;
    } catch (const spu_driver_jump& j) {
      // Value 2 asks for another dispatch. 1 is a halt and gives result 1; 3, thrown after a stop
      // inside a lifted call, gives 0.
      if (j.value != 2) {
        spu_slot_set(nullptr);
        result = j.value == 1 ? 1 : 0;
        break;
      }
      arrival = 2;
    } catch (const spu_irq_jump&) {
      // A return to a frame no longer on this driver's stack: dispatch srr0 afresh.
      ctx->irq_frame = nullptr;
      arrival = 2;
    }
  }
  spu_lockstep_leave(ctx);
  ts->driver_armed = outer_armed;
  return result;
}

// Tells whether a read would find something now. Channels without a case count as ready.
bool spu_channel_ready(spu_context* ctx, uint32_t channel) {
  switch (channel) {
    case 0:
      // Must come before the status is read, so that a reservation lost just now is included in
      // the events.
      spu_lost_reservation_check(ctx);
      return (spu_event_status(ctx) & ctx->event_mask) != 0;
    case 3: return __atomic_load_n(&ctx->snr1.count, __ATOMIC_ACQUIRE) != 0;
    case 4: return __atomic_load_n(&ctx->snr2.count, __ATOMIC_ACQUIRE) != 0;
    case 29:
      // An inbound mailbox value may wait in either place, so both are checked.
      return __atomic_load_n(&ctx->in_mbox_preload.count, __ATOMIC_ACQUIRE) != 0 ||
             __atomic_load_n(&ctx->in_mbox.count, __ATOMIC_ACQUIRE) != 0;
    default: return true;
  }
}

// Gives the calling thread's latest addresses, oldest first. With 40 pushed and n = 4, it reads
// counts 36 to 39, which are ring slots 4 to 7.
uint32_t spu_recent_pcs_copy(uint32_t* dst, uint32_t n) {
  spu_thread_state* ts = spu_ts();
  uint32_t have = ts->recent_n < 32 ? ts->recent_n : 32;
  if (n > have) n = have;
  for (uint32_t i = 0; i < n; i++) dst[i] = ts->recent_pc[(ts->recent_n - n + i) & 31];
  return n;
}

int spu_sn_defer() {
  int v = __atomic_load_n(&g_sn_defer, __ATOMIC_RELAXED);
  if (v == -2) {
    const char* s = env_str("SPU_SN_DEFER");
    v = s ? std::atoi(s) : 0;
    // Unset, non-numeric and negative settings all become 0, which also keeps the unread mark -2
    // out of the slot.
    if (v < 1) v = 0;
    __atomic_store_n(&g_sn_defer, v, __ATOMIC_RELAXED);
  }
  return v;
}

// Reads and clears the calling thread's flag, so a second call gives 0 until it is set again.
uint32_t spu_pm_exit_flag_take() {
  spu_thread_state* ts = spu_ts();
  uint32_t v = ts->pm_exit_flag;
  ts->pm_exit_flag = 0;
  return v;
}
uint32_t spu_pm_poll_count() { return spu_ts()->pm_poll_count; }
void spu_pm_poll_count_clear() { spu_ts()->pm_poll_count = 0; }
