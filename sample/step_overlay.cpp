// The overlay fixture's guest functions in the generated form.
#include "core/func_table.h"
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_overlay.h"
#include "sample/step_pad.h"

using namespace sample;
using namespace sample::overlay;

static_assert(kFnFlipLoop == 0x0004D000 && kFnStubSetFlipImmediate == 0x0004D800 && kFnStubExit == 0x0004D820);

// 0x0004D000: flip_loop: the GCM step, then kFlips times cellGcmSetFlipImmediate(0) and a frame's
// sleep, each frame also kPadReads times cellPadGetData(0) after one cellPadInit(1),
// then sys_process_exit(0)
void func_0004D000(ppu_context* ctx) {
  // The graphics library and its display buffers, as the title's GCM step sets them up:
  // lis r9,kOpdStepGcm / lwz r0,0(r9) / std r2,40(r1) / mtctr r0 / lwz r2,4(r9) / bctrl / ld r2,40(r1)
  ctx->gpr[9] = kOpdStepGcm;
  ctx->gpr[0] = vm_ld32(ea(ctx->gpr[9]));
  vm_st64(ea(ctx->gpr[1]) + 40, ctx->gpr[2]);
  ctx->ctr = ctx->gpr[0];
  ctx->gpr[2] = vm_ld32(ea(ctx->gpr[9]) + 4);
  ctx->lr = 0x0004D01C;
  ppu_icall(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[2] = vm_ld64(ea(ctx->gpr[1]) + 40);
  // li r3,1 / bl cellPadInit (the pad step's stub)
  ctx->gpr[3] = 1;
  call(ctx, func_00042800, 0x0004D028);
  // li r31,0
  ctx->gpr[31] = 0;
loc_0004D02C:
  // li r3,0 / bl cellGcmSetFlipImmediate
  ctx->gpr[3] = 0;
  call(ctx, func_0004D800, 0x0004D034);
  // li r30,0
  ctx->gpr[30] = 0;
loc_0004D038:
  // li r3,0 / lis r4,kPadData@h / ori r4,r4,kPadData@l / bl cellPadGetData (the pad step's stub)
  ctx->gpr[3] = 0;
  ctx->gpr[4] = kPadData;
  call(ctx, func_00042840, 0x0004D048);
  // addi r30,r30,1 / cmplwi r30,kPadReads / blt loc_0004D038
  ctx->gpr[30] += 1;
  if (uint32_t(ctx->gpr[30]) < kPadReads) goto loc_0004D038;
  // lis r3,kFrameUs / li r11,141 / sc (sys_timer_usleep)
  ctx->gpr[3] = kFrameUs;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  // addi r31,r31,1 / cmplwi r31,kFlips / blt loc_0004D02C
  ctx->gpr[31] += 1;
  if (uint32_t(ctx->gpr[31]) < kFlips) goto loc_0004D02C;
  // li r3,0 / bl sys_process_exit (does not return)
  ctx->gpr[3] = 0;
  call(ctx, func_0004D820, 0x0004D078);
}

// 0x0004D800: cellGcmSetFlipImmediate
void func_0004D800(ppu_context* ctx) { hle_call(kNidSetFlipImmediate, ctx); }
// 0x0004D820: sys_process_exit
void func_0004D820(ppu_context* ctx) { hle_call(kNidSysProcessExit, ctx); }
