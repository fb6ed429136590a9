// The SPU execution driver and dispatcher as the rest of the SPU runtime uses them
// (owners of contexts, channels, MFC, interpreter, SPURS).
#pragma once
#include <atomic>
#include <cstdint>

#include "spu/spu_context.h"

// The non-local exits (see spu/spu_context.h). Value 1: halt; 2: unwind and dispatch pc;
// 3: the context stopped inside a lifted call, the run ends with 0.
struct spu_driver_jump {
  int value;
};
struct spu_irq_frame {
  spu_irq_frame* prev;
  uint32_t depth;  // lifted_call_depth at the take
  int32_t image;   // image_id at the take
};
struct spu_irq_jump {
  spu_irq_frame* frame;
};

// Runs ctx from entry until nothing is left to drain: 1 when a halt ended it, else 0.
int spu_run_lifted(spu_fn entry, spu_context* ctx);
[[noreturn]] void spu_unwind_to_driver_jump(spu_context* ctx);
void spu_unwind_to_driver(spu_context* ctx);
bool spu_channel_ready(spu_context* ctx, uint32_t channel);
void spu_ls_store_probed(spu_context* ctx, uint32_t lsa, const uint32_t value[4]);
void spu_ls_load_probed(uint32_t value[4], spu_context* ctx, uint32_t lsa);
uint32_t spu_recent_pcs_copy(uint32_t* dst, uint32_t n);
int spu_sn_defer();

spu_fn spu_take_interrupt(spu_context* ctx, spu_fn f);
bool spu_iret(spu_context* ctx);
bool spu_direct_calls_enabled();

// The interrupt deferral target {context, count}, written by the MFC.
void spu_irq_defer(spu_context* ctx, uint32_t count);
// The flow-trace target, claimed by SPURS with a compare-and-swap.
extern std::atomic<spu_context*> spu_flow_target;
uint32_t spu_flow_trace_copy(uint32_t* dst, uint32_t n);

// Per-thread policy-module flags (read and cleared by the policy-module runs).
uint32_t spu_pm_exit_flag_take();
uint32_t spu_pm_poll_count();
void spu_pm_poll_count_clear();

// Code that nothing can run: report, halt the context, leave the slot empty.
void spu_unresolved(spu_context* ctx);
// Code without a lifted function: the interpreter and the taskset system call.
uint32_t spu_interp_enter(spu_context* ctx, uint32_t pc);
int spu_interp_run(spu_context* ctx, uint32_t pc, uint32_t return_lsa);
void spu_taskset_syscall(spu_context* ctx);

// The host SPURS kernel's fixed LS entry points.
constexpr uint32_t kSpuKernelExit = 0x9C0;
constexpr uint32_t kSpuKernelPoll = 0x9D0;
constexpr uint32_t kSpuPolicyEntry = 0xA00;
constexpr uint32_t kSpuTasksetCall = 0xA70;
constexpr uint32_t kSpuTasksetMarker = 0x27C4;
constexpr uint32_t kSpuRuntimeCodeBase = 0x15000;
constexpr uint32_t kSpuJobManagerReturn = 0x3FF00;

inline uint32_t spu_ls_word(const spu_context* ctx, uint32_t lsa) {
  const uint8_t* p = ctx->ls_ptr + (lsa & 0x3FFFC);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
