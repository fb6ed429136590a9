// The contract between generated (lifted) SPU code and the runtime: the context
// record at fixed offsets, the entry points lifted code calls, and the code
// sequences it is generated in. This is the only SPU header generated code includes.
//
// Non-local exits (halt, unwind to the driver, interrupt return to the taking
// frame) are C++ exceptions of the runtime's own types (spu_driver_jump,
// spu_irq_jump), thrown by spu_halt, spu_unwind_to_driver and spu_iret and caught
// only by spu_run_lifted and spu_lifted_call. They unwind every host frame they
// leave, so runtime frames between a driver and a call that may halt may hold
// locks and RAII objects; SPU_LONGJMP_UNWIND therefore changes nothing. Generated
// code must not catch (...) around runtime calls.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/env.h"
#include "core/ppu_context.h"
#include "core/resv.h"

struct spu_context;
// Every lifted SPU function has this form.
using spu_fn = void (*)(spu_context*);

constexpr uint32_t kSpuLsSize = 0x40000;
constexpr uint32_t kSpuLsMask = 0x3FFFF;
constexpr uint32_t kSpuQuadMask = 0x3FFF0;

// run_state values.
constexpr int32_t kSpuStopRequested = 0;
constexpr int32_t kSpuRunning = 1;
constexpr int32_t kSpuStopped = 2;
constexpr int32_t kSpuHalted = 4;
constexpr int32_t kSpuWaiting = 8;

// A mailbox or signal FIFO (its use belongs to the channels).
struct spu_fifo {
  uint32_t front;  // the word at the head
  uint32_t count;
  uint32_t ring[64];
  uint32_t head;
  uint32_t spin;
};
static_assert(sizeof(spu_fifo) == 0x110);

struct spu_mbox_preload {
  uint32_t values[4];
  uint32_t count;
  uint32_t next;
};

struct spu_ls_region {
  uint32_t start;
  uint32_t size;
  uint32_t source;
  int32_t image_id;     // 0: slot free
  uint32_t check;       // 0 no check, 1 pending, 2 matched, 3 mismatched
  uint32_t row;         // row of the task-region table
};

struct spu_irq_frame;

// One SPU. Owners allocate it zero-filled (some on a host stack); every wait
// primitive in it is a 32-bit futex word, valid at zero.
struct alignas(64) spu_context {
  uint32_t gpr[128][4];          // 0x00000, lane 0 = preferred slot, host order
  uint8_t ls[kSpuLsSize];        // 0x00800, guest byte order
  uint8_t* ls_ptr;               // 0x40800, the active local store
  uint32_t pc;                   // 0x40808, low 18 bits count
  int32_t run_state;             // 0x4080C
  uint32_t stop_code;            // 0x40810, stored with run_state as one 64-bit word
  uint32_t spu_id;               // 0x40814
  uint32_t group_id;             // 0x40818
  int32_t image_id;              // 0x4081C
  uint32_t dec_value;            // 0x40820
  uint32_t pad_40824;
  uint64_t dec_start_ns;         // 0x40828
  uint32_t srr0;                 // 0x40830
  uint32_t event_status;         // 0x40834, updated atomically by other threads
  uint32_t event_mask;           // 0x40838
  spu_fifo out_mbox;             // 0x4083C
  spu_fifo in_mbox;              // 0x4094C
  spu_mbox_preload in_mbox_preload;  // 0x40A5C
  spu_fifo out_intr_mbox;        // 0x40A74
  spu_fifo snr1;                 // 0x40B84
  spu_fifo snr2;                 // 0x40C94
  // MFC state (the reservation itself is in `resv` below).
  uint32_t mfc_lsa;              // 0x40DA4
  uint32_t mfc_eah;
  uint32_t mfc_eal;
  uint32_t mfc_size;
  uint32_t mfc_tag_id;
  uint32_t mfc_tag_mask;         // 0x40DB8
  uint32_t mfc_tag_status;       // 0x40DBC
  uint32_t mfc_atomic_status;    // 0x40DC0
  uint32_t pad_40dc4;
  uint64_t mfc_resv_reads;       // 0x40DC8, repeat counter of reservation reads
  uint8_t mfc_resv_line[128];    // 0x40DD0, copy of the reserved line
  uint8_t pad_40e50[8];
  uint32_t pm_mode;              // 0x40E58
  spu_ls_region ls_regions[4];   // 0x40E5C
  uint32_t serial;               // 0x40EBC
  uint32_t region_gen;           // 0x40EC0
  uint32_t pad_40ec4[2];
  uint32_t lifted_call_depth;    // 0x40ECC
  uint32_t steps;                // 0x40ED0
  uint32_t pad_40ed4;
  uint64_t lockstep_steps;       // 0x40ED8
  uint64_t lockstep_stamp_ns;
  uint64_t lockstep_wait_ns;
  std::atomic<uint32_t> wait_cv;    // 0x40EF0, futex sequence word
  std::atomic<uint32_t> wait_lock;  // 0x40EF4, threads sleeping on wait_cv
  uint32_t pad_40ef8[2];
  uint32_t int_enabled;          // 0x40F00
  uint32_t pad_40f04;
  spu_irq_frame* irq_frame;      // 0x40F08, innermost interrupt frame record
  uint32_t list_stall_parked;
  uint32_t list_stall_status;
  // The DMA list parked on each tag at a stall-and-notify element.
  uint32_t list_next[32];        // LS address of the next element
  uint32_t list_cmd[32];         // command without its list bit
  uint32_t list_dest[32];        // LS destination of the next element
  uint64_t list_hi[32];          // high effective-address word (EAH << 32)
  uint32_t list_left[32];        // elements left
  uint32_t irq_saved;
  uint32_t irq_saved_srr0;
  alignas(16) uint32_t irq_saved_gpr[128][4];
  uint32_t lifted_return;        // return LS address of the innermost open lifted call
  uint32_t stop_request;
  // The reservation holder: holder_flag is "on the holder list", resv_ea and
  // resv_valid are the MFC reservation.
  resv_holder resv;
};

static_assert(offsetof(spu_context, gpr) == 0x00000);
static_assert(offsetof(spu_context, ls) == 0x00800);
static_assert(offsetof(spu_context, ls_ptr) == 0x40800);
static_assert(offsetof(spu_context, pc) == 0x40808);
static_assert(offsetof(spu_context, run_state) == 0x4080C);
static_assert(offsetof(spu_context, stop_code) == 0x40810);
static_assert(offsetof(spu_context, image_id) == 0x4081C);
static_assert(offsetof(spu_context, event_status) == 0x40834);
static_assert(offsetof(spu_context, event_mask) == 0x40838);
static_assert(offsetof(spu_context, pm_mode) == 0x40E58);
static_assert(offsetof(spu_context, lifted_call_depth) == 0x40ECC);
static_assert(offsetof(spu_context, steps) == 0x40ED0);
static_assert(offsetof(spu_context, int_enabled) == 0x40F00);
static_assert(offsetof(spu_context, out_mbox) < offsetof(spu_context, snr2));
static_assert(offsetof(spu_context, mfc_resv_line) + 128 <= offsetof(spu_context, pm_mode));
static_assert(offsetof(spu_context, wait_cv) == 0x40EF0);
static_assert(sizeof(std::atomic<uint32_t>) == 4);
static_assert(alignof(spu_context) == 64);

// Process-wide values that generated code reads (with relaxed atomic loads: other
// threads settle them once).
// The direct-call switch: -1 not yet decided, 0 off, 1 on.
extern int32_t spu_direct_calls;
// One veto byte per direct-call site; the runtime keeps them all 0.
extern uint8_t spu_direct_veto[1024];
// The probe flags: -1 until a probe has run once, then 0 or 1; non-zero means call it.
extern int32_t spu_ls_load_probe_flag;
extern int32_t spu_ls_store_probe_flag;

// Entries generated code calls.
// Channel writes. The MFC parameter latches (16-20) are stored inline while nothing
// else needs to see a write: no lockstep gate and no channel trace (re-read with the
// other cached switches).
extern const env_cached<uint8_t> spu_wrch_latch_inline;
void spu_wrch_channel(spu_context* ctx, uint32_t channel, const uint32_t value[4]);
inline void spu_wrch_latch(spu_context* ctx, uint32_t channel, uint32_t v) {
  switch (channel) {
    case 16: ctx->mfc_lsa = v; break;
    case 17: ctx->mfc_eah = v; break;
    case 18: ctx->mfc_eal = v; break;
    case 19: ctx->mfc_size = v; break;
    default: ctx->mfc_tag_id = v & 0x1F; break;
  }
}
inline void spu_wrch(spu_context* ctx, uint32_t channel, const uint32_t value[4]) {
  if (channel - 16u < 5u && spu_wrch_latch_inline.get()) {
    spu_wrch_latch(ctx, channel, value[0]);
    return;
  }
  spu_wrch_channel(ctx, channel, value);
}
void spu_rdch(uint32_t value[4], spu_context* ctx, uint32_t channel);
uint32_t spu_rchcnt(spu_context* ctx, uint32_t channel);
void spu_lifted_call(spu_context* ctx, uint32_t return_lsa);
void spu_set_image_id(spu_context* ctx, int32_t id);
void spu_dispatch(spu_context* ctx);
void spu_stop(spu_context* ctx);
void spu_halt(spu_context* ctx);
void spu_ls_watch(uint32_t lsa, int is_write, const uint8_t quad[16], uint32_t pc, uint32_t lr);
void spu_ls_load_probe(spu_context* ctx, uint32_t lsa);
void spu_ls_store_probe(spu_context* ctx, uint32_t lsa, const uint32_t value[4]);
// The probes' parts: stores into a watched image's code (SPU_SMC_WATCH), reads of the
// bottom of local store and of the job manager's buffer sets, the job manager's state
// when image 2 stores a job's code address.
void spu_smc_watch(spu_context* ctx, uint32_t lsa, const uint8_t* bytes);
void spu_lowread_check(spu_context* ctx, uint32_t lsa);
void spu_wws_code_dump(spu_context* ctx, const uint32_t value[4]);

// The registration contract, run by a static initialiser before main.
void spu_fn_set_current_image(int32_t id);
void spu_fn_register(uint32_t lsa, spu_fn fn);
void spu_workload_register(uint64_t fingerprint, spu_fn fn, int32_t image, const char* name);

// The thread's next-function slot (ppu_thread_block offset 0x1D0).
inline spu_fn spu_slot() { return reinterpret_cast<spu_fn>(ppu_tb.spu_next_fn_slot); }
inline void spu_slot_set(spu_fn f) { ppu_tb.spu_next_fn_slot = reinterpret_cast<void*>(f); }

inline uint32_t spu_event_status(const spu_context* ctx) {
  return __atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED);
}
inline bool spu_irq_pending(const spu_context* ctx) {
  return ctx->int_enabled && (spu_event_status(ctx) & ctx->event_mask);
}

// Generated sequences.

// Lifted call (brsl, and bisl with a known target).
inline void spu_gen_call(spu_context* ctx, spu_fn target, uint32_t return_lsa) {
  ctx->gpr[0][0] = return_lsa;
  ctx->gpr[0][1] = ctx->gpr[0][2] = ctx->gpr[0][3] = 0;
  int32_t saved = ctx->image_id;
  ctx->lifted_call_depth += 1;
  target(ctx);
  spu_lifted_call(ctx, return_lsa);
  ctx->lifted_call_depth -= 1;
  spu_set_image_id(ctx, saved);
}
// Lifted call whose target was not bound at lift time.
inline void spu_gen_call_unbound(spu_context* ctx, uint32_t target_lsa, uint32_t return_lsa) {
  ctx->gpr[0][0] = return_lsa;
  ctx->gpr[0][1] = ctx->gpr[0][2] = ctx->gpr[0][3] = 0;
  int32_t saved = ctx->image_id;
  ctx->lifted_call_depth += 1;
  ctx->pc = target_lsa;
  spu_dispatch(ctx);
  spu_lifted_call(ctx, return_lsa);
  ctx->lifted_call_depth -= 1;
  spu_set_image_id(ctx, saved);
}
// Block exit to a known lifted function; written as the last statement of a block.
// The direct call must compile to a jump (a sibling call): a function whose locals'
// addresses escape cannot make one, and its chains of direct exits would grow the host
// stack, so the generator routes such a site through the slot.
inline void spu_gen_branch(spu_context* ctx, spu_fn target, uint32_t target_lsa, uint32_t site) {
  ctx->pc = target_lsa;
  if (__atomic_load_n(&spu_direct_calls, __ATOMIC_RELAXED) == 1 && ctx->steps != 0 &&
      spu_direct_veto[site & 1023] == 0 && !spu_irq_pending(ctx))
    return target(ctx);
  spu_slot_set(target);
}
// Indirect branch (bi to a register other than the link): the dispatcher resolves pc.
inline void spu_gen_branch_indirect(spu_context* ctx, uint32_t target_lsa) {
  ctx->pc = target_lsa;
  spu_slot_set(spu_dispatch);
}
// Return (bi through r0).
inline void spu_gen_return(spu_context* ctx) {
  ctx->pc = ctx->gpr[0][0];
  if (ctx->lifted_call_depth != 0) return;
  spu_slot_set(spu_dispatch);
}
// stop: run_state 2 and the signal code in one 64-bit store, then the runtime.
inline void spu_gen_stop(spu_context* ctx, uint32_t code) {
  uint64_t w = uint64_t(uint32_t(kSpuStopped)) | (uint64_t(code) << 32);
  __builtin_memcpy(&ctx->run_state, &w, 8);
  spu_stop(ctx);
}
inline void spu_gen_halt(spu_context* ctx) {
  ctx->run_state = kSpuHalted;
  spu_halt(ctx);
}

// LS accesses: quadword-aligned, each word byte-swapped, probes while their flag is set.
inline void spu_gen_lq(spu_context* ctx, uint32_t lsa, uint32_t out[4]) {
  if (__atomic_load_n(&spu_ls_load_probe_flag, __ATOMIC_RELAXED)) spu_ls_load_probe(ctx, lsa);
  const uint8_t* p = ctx->ls_ptr + (lsa & kSpuQuadMask);
  for (int i = 0; i < 4; i++) {
    uint32_t w;
    __builtin_memcpy(&w, p + 4 * i, 4);
    out[i] = __builtin_bswap32(w);
  }
}
inline void spu_gen_stq(spu_context* ctx, uint32_t lsa, const uint32_t v[4]) {
  uint8_t* p = ctx->ls_ptr + (lsa & kSpuQuadMask);
  for (int i = 0; i < 4; i++) {
    uint32_t w = __builtin_bswap32(v[i]);
    __builtin_memcpy(p + 4 * i, &w, 4);
  }
  if (__atomic_load_n(&spu_ls_store_probe_flag, __ATOMIC_RELAXED)) spu_ls_store_probe(ctx, lsa & kSpuQuadMask, v);
}
