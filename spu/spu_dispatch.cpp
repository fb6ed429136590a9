// The SPU dispatcher: interrupt returns, the host kernel's fixed entry points,
// resolution of pc to a lifted function, job ends, and code without a lifted
// function (micro-stepped, interpreted or ended with a report).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "host/backtrace.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spu_thread_state.h"
#include "spu/spurs_hooks.h"

namespace {
// Resolves an SPU's pc to something that can run. spu_dispatch tries a short path to a cached
// lifted function and otherwise runs dispatch_full, which tests interrupt return, the fixed kernel
// addresses, the function cache, stop words and special images in a fixed order. What remains goes
// to micro_step, which runs simple instructions itself and passes the first unknown one to the
// interpreter. Control usually goes on through the thread's next-function slot: branches put
// spu_dispatch there, and spu_unresolved clears it. The trace switches here are read from the
// environment on first use.
int g_irqtrace = -1, g_pm_trace = -1, g_interp_unlifted = -1, g_polltrace = -1, g_poltrace = -1, g_ibcov = -1;

// A negative slot means undecided. Threads racing on the first call each read the environment and
// store the same kind of answer, so no lock is needed.
int cached_set(int* slot, const char* name) {
  int v = __atomic_load_n(slot, __ATOMIC_RELAXED);
  if (v < 0) __atomic_store_n(slot, v = env_set(name) ? 1 : 0, __ATOMIC_RELAXED);
  return v;
}

// The first 16 distinct unlifted PCs reported (claimed slot by slot).
std::atomic<uint32_t> g_unlifted[16];
std::atomic<uint32_t> g_unlifted_n{0};
// Answers true when pc is new and one of the 16 places is free; once they are taken, new addresses
// go unreported. Entries hold pc + 1, so 0 marks an empty place and address 0 can still be
// recorded.
bool unlifted_first_time(uint32_t pc) {
  uint32_t n = g_unlifted_n.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n && i < 16; i++)
    if (g_unlifted[i].load(std::memory_order_relaxed) == pc + 1) return false;
  if (n >= 16) return false;
  uint32_t slot = g_unlifted_n.fetch_add(1, std::memory_order_acq_rel);
  // Several threads can pass the check above with one place left, and only the one that got an
  // index below 16 may store.
  if (slot >= 16) return false;
  g_unlifted[slot].store(pc + 1, std::memory_order_relaxed);
  return true;
}

std::atomic<uint32_t> g_unresolved_per_image[64];
std::atomic<uint32_t> g_dspdesc_done{0};
std::atomic<uint32_t> g_miss_dumps{0};

void print_ls_words(const spu_context* ctx, const char* label, uint32_t at) {
  at &= 0x3FFFC;
  std::fprintf(stderr, "      LS[0x%05X]:", at);
  // Stops at the end of local store: from 0x3FFFC only one word is printed.
  for (uint32_t i = 0; i < 8 && at + 4 * i + 4 <= kSpuLsSize; i++) {
    const uint8_t* p = ctx->ls_ptr + at + 4 * i;
    std::fprintf(stderr, " %02X%02X%02X%02X", p[0], p[1], p[2], p[3]);
  }
  std::fprintf(stderr, "\n");
  (void)label;
}

void miss_dumps(spu_context* ctx) {
  const char* desc = env_str("SPU_DSPDESC");
  // This dump happens once per process and comes before the image and pc filters, which do not
  // apply to it.
  if (desc && g_dspdesc_done.exchange(1) == 0) {
    uint32_t ea = uint32_t(env_hex("SPU_DSPDESC", 0));
    std::fprintf(stderr, "[dspdesc] RAM[0x%08X]:", ea);
    for (uint32_t i = 0; i < 24; i++)
      if (guest_range_ok(uint64_t(ea) + 4 * i, 4) && guest_is_committed(ea + 4 * i, 4))
        std::fprintf(stderr, " %08X", guest_read32(ea + 4 * i));
    std::fprintf(stderr, "\n");
  }
  const char* img = env_str("SPU_MISS_DUMP_IMG");
  if (img && int32_t(env_c_number("SPU_MISS_DUMP_IMG", 0)) != ctx->image_id) return;
  if ((ctx->pc & kSpuLsMask) < uint32_t(env_c_number("SPU_MISS_DUMP_PCMIN", 0))) return;
  // Counted after the filters, so misses they reject do not use up the two full dumps.
  if (g_miss_dumps.fetch_add(1, std::memory_order_relaxed) >= 2) return;
  std::fprintf(stderr, "[SPU] branch-to-0 lr=0x%05X r1=0x%05X\n", ctx->gpr[0][0] & kSpuLsMask,
               ctx->gpr[1][0] & kSpuLsMask);
  void* frames[24];
  int n = host_backtrace(frames, 24);
  std::fprintf(stderr, "[SPU] host bt RVAs:");
  for (int i = 0; i < n; i++) std::fprintf(stderr, " 0x%zX", size_t(host_module_offset(frames[i])));
  std::fprintf(stderr, "\n");
  const char* path = env_str("QOWR_SPU_LSDUMP");
  if (!path || !*path) path = "recomp_spu_ls.bin";
  // The mode truncates the file, so a second dump to the same path replaces the first.
  if (FILE* f = std::fopen(path, "wb")) {
    size_t w = std::fwrite(ctx->ls_ptr, 1, kSpuLsSize, f);
    std::fclose(f);
    if (w == kSpuLsSize) std::fprintf(stderr, "[SPU] dumped 256KB LS -> %s\n", path);
  }
  std::fprintf(stderr,
               "[SPU] image_id=%d  GPR dump (r0..r127, hi64:lo64 of each quadword, preferred slot = _u32[0]):\n",
               ctx->image_id);
  for (int r = 0; r < 128; r++)
    std::fprintf(stderr, " r%-3d=%08X %08X %08X %08X%s", r, ctx->gpr[r][0], ctx->gpr[r][1], ctx->gpr[r][2],
                 ctx->gpr[r][3], (r & 1) ? "\n" : "");
  std::fprintf(stderr, "[SPU] LS[0xBEC0].w0=0x%08X  LS[0x2d4e0:16]=", spu_ls_word(ctx, 0xBEC0));
  const uint8_t* p = ctx->ls_ptr + 0x2D4E0;
  for (int g = 0; g < 4; g++) std::fprintf(stderr, "%s%02X%02X%02X%02X", g ? " " : "", p[4 * g], p[4 * g + 1],
                                          p[4 * g + 2], p[4 * g + 3]);
  std::fprintf(stderr, "\n");
}

inline void set_all(uint32_t r[4], uint32_t v) { r[0] = r[1] = r[2] = r[3] = v; }
// Moves the field's sign bit to bit 31 and shifts back arithmetically, dropping anything above the
// field. With 10 bits, 0x3FF gives -1 and 0x1FF gives 511.
inline int32_t sext(uint32_t v, int bits) { return int32_t(v << (32 - bits)) >> (32 - bits); }

// Leaves the micro-stepper for a new pc.
inline void branch_to(spu_context* ctx, uint32_t target) {
  ctx->pc = target & 0x3FFFC;
  spu_slot_set(spu_dispatch);
}
// The two bits turn interrupts on or off as part of a branch. The enable bit wins if both are set,
// and with neither the state stays as it was.
inline void apply_ed(spu_context* ctx, uint32_t w) {
  if (w & 0x00040000) ctx->int_enabled = 1;
  else if (w & 0x00080000) ctx->int_enabled = 0;
}

// Runs code without a lifted function, instruction by instruction, for at most 4096 steps.
void micro_step(spu_context* ctx) {
  // The position is kept in the local pc, and ctx->pc is written only on the way out. A taken
  // branch always leaves through branch_to, so a lifted function at the target gets its chance,
  // and the step limit counts only straight-line code.
  uint32_t start = ctx->pc & 0x3FFFC;
  uint32_t pc = start;
  for (int n = 0; n < 4096; n++, pc = (pc + 4) & 0x3FFFC) {
    uint32_t w = spu_ls_word(ctx, pc);
    uint32_t rt = w & 0x7F, ra = (w >> 7) & 0x7F, rb = (w >> 14) & 0x7F;
    uint32_t next = (pc + 4) & kSpuLsMask;
    uint32_t op11 = w >> 21, op9 = w >> 23, op8 = w >> 24, op7 = w >> 25;
    int32_t i16 = sext((w >> 7) & 0xFFFF, 16);
    int32_t i10 = sext((w >> 14) & 0x3FF, 10);
    uint32_t q[4];
    switch (op11) {
      case 0x1A8:  // bi
        apply_ed(ctx, w);
        return branch_to(ctx, ctx->gpr[ra][0]);
      case 0x1A9: {  // bisl
        // The target is read before the link is written, because rt and ra may be the same
        // register.
        uint32_t t = ctx->gpr[ra][0];
        apply_ed(ctx, w);
        set_all(ctx->gpr[rt], next);
        return branch_to(ctx, t);
      }
      case 0x1AA:  // iret
        apply_ed(ctx, w);
        return branch_to(ctx, ctx->srr0);
      case 0x1AB:  // bisled
        if (spu_event_status(ctx) & ctx->event_mask) {
          // As in bisl, the target has to be saved before the link can overwrite it.
          uint32_t t = ctx->gpr[ra][0];
          apply_ed(ctx, w);
          set_all(ctx->gpr[rt], next);
          return branch_to(ctx, t);
        }
        continue;
      case 0x128: case 0x129: case 0x12A: case 0x12B: {  // biz binz bihz bihnz
        uint32_t v = ctx->gpr[rt][0];
        // Bit 1 of the opcode selects the halfword test and bit 0 the non-zero form. For binz
        // (0x129) with value 5, zero is false and so is !(op11 & 1), so the branch is taken.
        bool half = op11 & 2;
        bool zero = half ? (v & 0xFFFF) == 0 : v == 0;
        if (zero == !(op11 & 1)) {
          apply_ed(ctx, w);
          return branch_to(ctx, ctx->gpr[ra][0]);
        }
        continue;
      }
      case 0x0C0:  // a
        for (int i = 0; i < 4; i++) q[i] = ctx->gpr[ra][i] + ctx->gpr[rb][i];
        std::memcpy(ctx->gpr[rt], q, 16);
        continue;
      case 0x040:  // sf
        // Subtract-from takes ra away from rb, not the other way round.
        for (int i = 0; i < 4; i++) q[i] = ctx->gpr[rb][i] - ctx->gpr[ra][i];
        std::memcpy(ctx->gpr[rt], q, 16);
        continue;
      case 0x201: case 0x001: case 0x002: case 0x003: case 0x1AC:  // nop lnop sync dsync hbr
        continue;
      default: break;
    }
    switch (op9) {
      // Absolute target: the immediate counts words, so -1 becomes 0x3FFFC once branch_to has
      // masked it.
      case 0x060: return branch_to(ctx, uint32_t(i16) << 2);                                   // bra
      case 0x062: set_all(ctx->gpr[rt], next); return branch_to(ctx, uint32_t(i16) << 2);     // brasl
      // Relative to this instruction: at pc 0x100 an immediate of -2 leads to 0xF8.
      case 0x064: return branch_to(ctx, pc + (uint32_t(i16) << 2));                            // br
      case 0x066: set_all(ctx->gpr[rt], next); return branch_to(ctx, pc + (uint32_t(i16) << 2));  // brsl
      case 0x040: case 0x042: case 0x044: case 0x046: {  // brz brnz brhz brhnz
        uint32_t v = ctx->gpr[rt][0];
        // The same test as for the indirect forms, one bit higher in the opcode: 4 selects the
        // halfword, 2 the non-zero form.
        bool zero = (op9 & 4) ? (v & 0xFFFF) == 0 : v == 0;
        if (zero == !(op9 & 2)) return branch_to(ctx, pc + (uint32_t(i16) << 2));
        continue;
      }
      case 0x061: spu_ls_load_probed(ctx->gpr[rt], ctx, (uint32_t(i16) << 2) & kSpuQuadMask); continue;   // lqa
      case 0x041: spu_ls_store_probed(ctx, (uint32_t(i16) << 2) & kSpuQuadMask, ctx->gpr[rt]); continue;  // stqa
      // Load relative to pc, cut down to the quadword: pc 0x1008 with immediate 3 gives 0x1014 and
      // reads 0x1010.
      case 0x067: spu_ls_load_probed(ctx->gpr[rt], ctx, (pc + (uint32_t(i16) << 2)) & kSpuQuadMask); continue;
      case 0x047: spu_ls_store_probed(ctx, (pc + (uint32_t(i16) << 2)) & kSpuQuadMask, ctx->gpr[rt]); continue;
      case 0x081: set_all(ctx->gpr[rt], uint32_t(i16)); continue;                          // il
      // Sets the upper half and clears the lower, which a following iohl fills in: 0x1234 and then
      // 0x5678 give 0x12345678.
      case 0x082: set_all(ctx->gpr[rt], ((w >> 7) & 0xFFFF) << 16); continue;              // ilhu
      case 0x0C1: for (auto& l : ctx->gpr[rt]) l |= (w >> 7) & 0xFFFF; continue;           // iohl
      default: break;
    }
    switch (op8) {
      case 0x34: {  // lqd
        // The displacement counts quadwords. With -1 and a base of 0x1008 the sum is 0xFF8, which
        // reads the quadword at 0xFF0.
        uint32_t a = (uint32_t(i10) * 16 + ctx->gpr[ra][0]) & kSpuQuadMask;
        spu_ls_load_probed(ctx->gpr[rt], ctx, a);
        continue;
      }
      case 0x24: {  // stqd
        uint32_t a = (uint32_t(i10) * 16 + ctx->gpr[ra][0]) & kSpuQuadMask;
        spu_ls_store_probed(ctx, a, ctx->gpr[rt]);
        continue;
      }
      case 0x1C: for (int i = 0; i < 4; i++) ctx->gpr[rt][i] = ctx->gpr[ra][i] + uint32_t(i10); continue;  // ai
      case 0x44: for (int i = 0; i < 4; i++) ctx->gpr[rt][i] = ctx->gpr[ra][i] ^ uint32_t(i10); continue;  // xori
      default: break;
    }
    if (op7 == 0x21) {  // ila
      set_all(ctx->gpr[rt], (w >> 7) & 0x3FFFF);
      continue;
    }
    if (op7 == 0x08 || op7 == 0x09) continue;  // hbra hbrr
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr,
                   "[spu-smc] microstep img=%d pc=0x%05X word 0x%08X not in the microstep set -- handing to the "
                   "interpreter (steps=%d)\n",
                   ctx->image_id, pc, w, n);
    // The interpreter starts at the unknown instruction. ctx->pc still names the place where
    // micro-stepping began, so it is brought up to date first.
    ctx->pc = pc;
    int r = spu_interp_run(ctx, pc, ctx->lifted_return);
    uint32_t now = ctx->pc & kSpuLsMask;
    // If the interpreter stopped while still running at an address with a lifted function, the
    // dispatcher takes over again. The return address of the open lifted call is excepted, because
    // there control belongs to the waiting caller.
    if (ctx->image_id >= 0 && (ctx->run_state & 1) && !(ctx->lifted_return != 0 && now == ctx->lifted_return) &&
        spu_dispatch_cache(ctx, now)) {
      spu_slot_set(spu_dispatch);
      return;
    }
    // A non-zero result leaves the context as the interpreter left it; zero without a lifted
    // function to go on with ends as unresolved.
    if (r) return;
    return spu_unresolved(ctx);
  }
  static report_cap runaway{4};
  if (runaway.take())
    std::fprintf(stderr, "[spu-smc] microstep img=%d runaway (4096 steps from 0x%05X)\n", ctx->image_id, start);
  spu_unresolved(ctx);
}
void print_bytes16(const uint8_t* p) {
  for (int g = 0; g < 4; g++) std::fprintf(stderr, "%s%02X%02X%02X%02X", g ? " " : "", p[4 * g], p[4 * g + 1],
                                          p[4 * g + 2], p[4 * g + 3]);
}

// Image 23: the middleware's policy module reads its taskset pointer from LS 0x27B8.
void cri_chain_rule(spu_context* ctx) {
  // The rule acts only when QOWR_CRI_CHAIN is set and QOWR_NO_CRI_R4 is not.
  if (std::getenv("QOWR_NO_CRI_R4") || !std::getenv("QOWR_CRI_CHAIN")) return;  // looked up on every dispatch
  uint32_t spurs = 0, taskset = 0;
  spurs_last_taskset(&spurs, &taskset);
  uint32_t v = taskset ? taskset : 0x0F000000;
  uint8_t* p = ctx->ls_ptr + 0x27B8;
  // Writes an 8-byte big-endian address: the upper word is zero and the lower one holds the
  // taskset, or 0x0F000000 when none is known.
  std::memset(p, 0, 4);
  p[4] = uint8_t(v >> 24), p[5] = uint8_t(v >> 16), p[6] = uint8_t(v >> 8), p[7] = uint8_t(v);
  if ((ctx->pc & kSpuLsMask) == kSpuPolicyEntry) {
    static report_cap cap{4};
    if (cap.take())
      std::fprintf(stderr, "[cri-r4] policy entry pc=0xA00: forced ctxt->taskset LS[0x27B8]=0x0F000000\n");
  }
}

// Image 3: which 4 KiB LS pages indirect branches reach.
void ibcov_rule(uint32_t pc) {
  static std::atomic<uint64_t> pages{0}, hits{0};
  // An 18-bit pc has 64 pages of 4 KiB, one bit each: 0x14400 sets bit 0x14.
  uint64_t bit = uint64_t(1) << (pc >> 12);
  uint64_t n = hits.fetch_add(1, std::memory_order_relaxed) + 1;
  bool fresh = !(pages.fetch_or(bit, std::memory_order_relaxed) & bit);
  // Prints when a page is reached for the first time, and otherwise at every 200000th hit.
  if (!fresh && n % 200000) return;
  uint64_t seen = pages.load(std::memory_order_relaxed);
  std::fprintf(stderr, "[ibcov3] hits=%llu tgt=0x%05X pages:", (unsigned long long)n, pc);
  for (int i = 0; i < 64; i++)
    if (seen >> i & 1) std::fprintf(stderr, " 0x%X", i);
  std::fprintf(stderr, "\n");
}

// Image 2 (the job manager's policy module) without a lifted function below the
// run-time code: answers true when it has dealt with the dispatch.
bool job_manager_rule(spu_context* ctx, uint32_t pc, bool pm) {
  uint32_t word = spu_ls_word(ctx, pc);
  if (pm && pc >= 0x4000 && pc < 0x3E000) {
    if (word != 0) {
      // Code is present here, so a function registered under image 1 for this address may run it.
      // Without one the answer is false and the dispatch goes on to micro_step.
      if (spu_fn f = spu_fn_lookup(pc, 1)) {
        f(ctx);
        return true;
      }
      return false;
    }
    // A zero word means no code has been placed here. The state is reported and the dispatch
    // counts as dealt with, so nothing is executed.
    static report_cap cap{8};
    if (cap.take()) {
      const uint8_t* c = ctx->ls_ptr + 0x14400;
      std::fprintf(stderr,
                   "[pm-jobres] pc=0x%05X lsaJobCodeBuffer(0x1330)=0x%08X runJobNum(0x12E0)=0x%08X "
                   "code@14400:%02X%02X%02X%02X\n           bufferSetArray[0xDF0]: ",
                   pc, spu_ls_word(ctx, 0x1330), spu_ls_word(ctx, 0x12E0), c[0], c[1], c[2], c[3]);
      print_bytes16(ctx->ls_ptr + 0xDF0);
      std::fprintf(stderr, "\n");
    }
    return true;
  }
  if (!pm) return false;  // pc 0 outside policy mode is the job-complete case
  uint32_t lr = ctx->gpr[0][0] & kSpuLsMask;
  // A branch to 0 whose link lies in 0xA00 to 0x36FF is a job returning. Dispatch starts again at
  // the link, and since that is not 0 this case does not repeat for the same pc.
  if (pc == 0 && lr >= 0xA00 && lr < 0x3700) {
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[wws-jobret] staged job returned to kernel (LS 0); resuming PM at link 0x%05X\n", lr);
    ctx->pc = lr;
    spu_dispatch(ctx);
    return true;
  }
  // Only reports the entry. The function still answers false, so the code is micro-stepped.
  if ((pc >= 0x3700 && pc < 0x3FE80) || (pc < 0xA00 && pc != kSpuKernelExit && pc != kSpuKernelPoll)) {
    static report_cap cap{12};
    if (cap.take()) {
      std::fprintf(stderr, "[wws-jobentry] pc=0x%05X lr=0x%05X bytes: ", pc, lr);
      print_bytes16(ctx->ls_ptr + (pc & kSpuQuadMask));
      std::fprintf(stderr, "\n[wws-jobentry]   LS14400: ");
      print_bytes16(ctx->ls_ptr + 0x14400);
      std::fprintf(stderr, " ");
      print_bytes16(ctx->ls_ptr + 0x1320);
      std::fprintf(stderr, " ");
      print_bytes16(ctx->ls_ptr + 0x1440);
      std::fprintf(stderr, "\n");
    }
  }
  return false;
}
}  // namespace

void spu_unresolved(spu_context* ctx) {
  int32_t img = ctx->image_id;
  // Image ids outside 0 to 63 share the count of image 0, and each count allows 12 messages.
  uint32_t slot = (img >= 0 && img < 64) ? uint32_t(img) : 0;
  if (g_unresolved_per_image[slot].fetch_add(1, std::memory_order_relaxed) < 12)
    std::fprintf(stderr, "[SPU] BRANCH-TO-0 unresolved pc=0x%05X image=%d lr=0x%05X\n", ctx->pc & kSpuLsMask, img,
                 ctx->gpr[0][0] & kSpuLsMask);
  miss_dumps(ctx);
  // Halting and clearing the slot go together: no next function may be left behind for a context
  // that cannot go on.
  ctx->run_state = kSpuHalted;
  spu_slot_set(nullptr);
}

// Every step of a dispatch, in order.
[[gnu::noinline]] static void dispatch_full(spu_context* ctx) {
  ctx->pc &= kSpuLsMask;
  // Has to come first, because a completed interrupt return changes ctx->pc, and every test below
  // uses the restored value.
  if (ctx->irq_saved && spu_iret(ctx) && cached_set(&g_irqtrace, "SPU_IRQTRACE")) {
    static report_cap cap{200};
    if (cap.take()) std::fprintf(stderr, "[irq] IRET restore at srr0=0x%05X\n", ctx->pc);
  }
  uint32_t pc = ctx->pc;
  bool pm = ctx->pm_mode != 0;
  if (pm && pc == kSpuKernelExit) {
    spu_thread_state* ts = spu_ts();
    // Leaving the policy module is noted in the thread state before the halt, which leaves this
    // function by an exception.
    ts->pm_exit_flag = 1;
    if (cached_set(&g_pm_trace, "SPURS_PM_TRACE")) {
      uint64_t n = ++ts->pm_exit_count;
      if (n <= 64 || n % 4096 == 0)
        std::fprintf(stderr, "[spurs-pm] exit-to-kernel#%lu (r3=0x%08X polls=%u)\n", (unsigned long)n,
                     ctx->gpr[3][0], ts->pm_poll_count);
    }
    ctx->run_state = kSpuStopped;
    spu_halt(ctx);
    return;
  }
  if (pm && pc == kSpuKernelPoll) {
    spu_thread_state* ts = spu_ts();
    uint32_t n = ++ts->pm_poll_count;
    if (cached_set(&g_pm_trace, "SPURS_PM_TRACE") && (n < 5 || n % 4096 == 0)) {
      static report_cap cap{64};
      if (cap.take()) std::fprintf(stderr, "[spurs-pm] poll #%u (r3=0x%08X) -> continue\n", n, ctx->gpr[3][0]);
    }
    // A poll is answered here without running kernel code: r3 becomes 0 and pc goes back to the
    // link, as if a called function had returned.
    set_all(ctx->gpr[3], 0);
    ctx->pc = ctx->gpr[0][0] & kSpuLsMask;
    return;
  }
  if (pc == kSpuTasksetCall) {
    uint32_t marker = spu_ls_word(ctx, kSpuTasksetMarker);
    bool lifted = spu_fn_lookup(kSpuTasksetCall, ctx->image_id) != nullptr;
    // Image 22 always takes this route. Others need the marker word to hold the call address
    // itself, and outside policy mode a lifted function at that address is preferred.
    if (ctx->image_id == 22 || (!pm && !lifted && marker == kSpuTasksetCall) || (pm && marker == kSpuTasksetCall)) {
      spu_taskset_syscall(ctx);
      ctx->pc = ctx->gpr[0][0] & kSpuLsMask;
      return;
    }
  }
  if (ctx->image_id == 23) cri_chain_rule(ctx);
  if (ctx->image_id == 3 && cached_set(&g_ibcov, "SPU_IBCOV")) ibcov_rule(pc);
  if (cached_set(&g_polltrace, "SPU_POLLTRACE")) {
    static std::atomic<uint64_t> count{0}, run{0};
    static std::atomic<uint32_t> last{0xFFFFFFFF};
    uint64_t c = count.fetch_add(1, std::memory_order_relaxed) + 1;
    // Counts how often the same target came up in a row, which shows a polling loop; a different
    // target starts again at 1.
    if (last.exchange(pc, std::memory_order_relaxed) == pc) run.fetch_add(1, std::memory_order_relaxed);
    else run.store(1, std::memory_order_relaxed);
    if (c % 2000000 == 0)
      std::fprintf(stderr, "[ibranch] %llu indirect branches; current target=0x%05X run=%llu\n",
                   (unsigned long long)c, pc, (unsigned long long)run.load(std::memory_order_relaxed));
  }
  if (pc == kSpuPolicyEntry && cached_set(&g_poltrace, "QOWR_POLTRACE")) {
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[POLTRACE] policy@0xA00 r3=%08X r4=%08X r80=%08X  LS[r80+0xC0]=%08X\n", ctx->gpr[3][0],
                   ctx->gpr[4][0], ctx->gpr[80][0], spu_ls_word(ctx, ctx->gpr[80][0] + 0xC0));
  }
  spu_fn f = spu_dispatch_cache(ctx, pc);
  // Tested before f is used, so a lifted function at this address does not run outside policy
  // mode.
  if (!pm && pc == kSpuJobManagerReturn) {
    static report_cap cap{4};
    if (cap.take()) std::fprintf(stderr, "[spurs-job] img=%d returned to the job manager \n", ctx->image_id);
    spu_halt(ctx);
    return;
  }
  if (f) return f(ctx);
  // A word read past 0x3FFFC would run over the end of local store, so such a pc gets a filler
  // that cannot pass for a stop word.
  uint32_t word = pc <= 0x3FFFC ? spu_ls_word(ctx, pc) : 0xFFFFFFFF;
  // The stop instruction has zero in its top 11 bits, and so does empty memory. Either ends the
  // run with the low 14 bits as the code: 0x00000101 gives 0x101 and a zero word gives 0.
  if (pc <= 0x3FFFC && (word >> 21) == 0) {
    ctx->stop_code = word & 0x3FFF;
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[spu] img=%d exit: synthesised stop 0x%04X at LS 0x%05X\n", ctx->image_id,
                   ctx->stop_code, pc);
    spu_halt(ctx);
    return;
  }
  if (pc >= kSpuRuntimeCodeBase && !pm) {
    if (unlifted_first_time(pc)) {
      std::fprintf(stderr, "[spu] img=%d branched into unlifted LS 0x%05X (lr=0x%05X) -- ending the job\n",
                   ctx->image_id, pc, ctx->gpr[0][0] & kSpuLsMask);
      spu_thread_state* ts = spu_ts();
      std::fprintf(stderr, "      last dispatched PCs (oldest first):");
      // entry_pc is a ring of 8: with entry_n at 10, entries 2 to 9 are printed from places 2 to
      // 7, then 0 and 1.
      uint32_t k = ts->entry_n < 8 ? ts->entry_n : 8;
      for (uint32_t i = ts->entry_n - k; i != ts->entry_n; i++) std::fprintf(stderr, " 0x%05X", ts->entry_pc[i & 7]);
      std::fprintf(stderr, "\n");
      print_ls_words(ctx, "pc", pc);
      print_ls_words(ctx, "r0", ctx->gpr[0][0]);
      std::fflush(stderr);
    }
    // Code loaded at run time is interpreted only on request; by default the job ends here.
    if (cached_set(&g_interp_unlifted, "SPU_INTERP_UNLIFTED") && word != 0) {
      static report_cap cap{8};
      if (cap.take())
        std::fprintf(stderr, "[spu] img=%d interpreting unlifted LS 0x%05X (runtime-loaded code)\n", ctx->image_id,
                     pc);
      spu_interp_enter(ctx, pc);
      return;
    }
    spu_halt(ctx);
    return;
  }
  if (ctx->image_id == 2 && job_manager_rule(ctx, pc, pm)) return;
  // Reached only when address 0 holds neither a lifted function nor a stop word; for a job image
  // the branch still means it is finished.
  if (!pm && pc == 0 && ctx->image_id > 0) {
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[spurs-job] img=%d returned to the job manager (branch to LS 0) -- job complete\n",
                   ctx->image_id);
    spu_halt(ctx);
    return;
  }
  micro_step(ctx);
}

// The common case first: no interrupt return pending, no policy module, none of the
// fixed entry points or small image ids, no trace, and a cached function.
void spu_dispatch(spu_context* ctx) {
  uint32_t pc = ctx->pc & kSpuLsMask;
  // The unsigned comparison sends ids 0 to 23 to the full path and lets negative ones through.
  // g_polltrace starts at -1, so the short path stays closed until a full dispatch has settled
  // that switch to 0.
  if (!(ctx->irq_saved | ctx->pm_mode) && uint32_t(ctx->image_id) > 23 && pc != kSpuTasksetCall &&
      pc != kSpuPolicyEntry && pc != kSpuJobManagerReturn && __atomic_load_n(&g_polltrace, __ATOMIC_RELAXED) == 0) {
    ctx->pc = pc;
    if (spu_fn f = spu_dispatch_cache(ctx, pc)) return f(ctx);
  }
  // A cache miss ends here too, and the full path repeats the lookup after its other checks.
  dispatch_full(ctx);
}
