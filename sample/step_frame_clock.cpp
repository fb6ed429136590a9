// The frame-clock step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_frame_clock.h"

using namespace sample;
using namespace sample::frame_clock;

static_assert(kFnStep == 0x00012000 && kFnVblankHandler == 0x00012100 && kFnFlipHandler == 0x00012180);
static_assert(kFnStubSetVBlankHandler == 0x00012800 && kFnStubGetVBlankCount == 0x00012880);

// 0x00012000: step_flip: a vblank and a flip handler, a flip of display buffer 0
// requested at once, then 1 ms sleeps (each runs the graphics pump) until the flip
// handler has seen 0 (at the request) and then 1 (the flip done) and the vblank
// handler rising counts; the flip status then reads done, and the vblank count
// rises between two reads
void func_00012000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / std r30,-16(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // cellGcmSetVBlankHandler(&vblank_handler) / cellGcmSetFlipHandler(&flip_handler)
  ctx->gpr[3] = ctx->gpr[2] + toc(kOpdVblankHandler);
  ctx->lr = 0x00012024;
  func_00012800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kOpdFlipHandler);
  ctx->lr = 0x0001202C;
  func_00012820(ctx);
  ppu_drain_tail(ctx);
  // cellGcmSetFlipImmediate(0)
  ctx->gpr[3] = 0;
  ctx->lr = 0x00012034;
  func_00012840(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // r31 counts the sleeps
  ctx->gpr[31] = 0;
loc_0001203C:
  // lwz r9,flip_calls(r2) / cmplwi r9,2 / blt sleep
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kFlipCalls)));
  if (uint32_t(ctx->gpr[9]) < 2) goto loc_00012060;
  // lwz r9,flip_args(r2) / cmpwi r9,0 / bne fail / lwz r9,flip_args+4(r2) / cmpwi r9,1 / bne fail
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kFlipArgs)));
  if (uint32_t(ctx->gpr[9]) != 0) goto fail;
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kFlipArgs)) + 4);
  if (uint32_t(ctx->gpr[9]) != 1) goto fail;
  // lwz r9,vblank_rises(r2) / cmplwi r9,2 / bge seen
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kVblankRises)));
  if (uint32_t(ctx->gpr[9]) >= 2) goto loc_00012080;
loc_00012060:
  // cmplwi r31,max / bge fail / li r3,1000 / li r11,141 / sc / addi r31,r31,1 / b loop
  if (uint32_t(ctx->gpr[31]) >= kSleepsMax) goto fail;
  ctx->gpr[3] = kSleepUs;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  ctx->gpr[31] += 1;
  goto loc_0001203C;

loc_00012080:
  // cellGcmGetFlipStatus() == 0
  ctx->lr = 0x00012084;
  func_00012860(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // r30 = cellGcmGetVBlankCount(); cellGcmGetVBlankCount() - r30 must be 1 or more
  ctx->lr = 0x00012090;
  func_00012880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[30] = uint32_t(ctx->gpr[3]);
  ctx->lr = 0x00012098;
  func_00012880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[9] = uint32_t(uint32_t(ctx->gpr[3]) - uint32_t(ctx->gpr[30]));
  if (uint32_t(ctx->gpr[9]) == 0 || uint32_t(ctx->gpr[9]) >= 0x80000000u) goto fail;

  // the step's line
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x000120B8;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x000120BC;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / ld r30,-16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->lr = ctx->gpr[0];
}

// 0x00012100: vblank_handler (r3 vblank count): counts its calls and the calls whose
// count lies above the one before
void func_00012100(ppu_context* ctx) {
  // lwz r9,vblank_calls(r2) / addi r9,r9,1 / stw r9,vblank_calls(r2)
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kVblankCalls))) + 1;
  vm_st32(ea(ctx->gpr[2] + toc(kVblankCalls)), uint32_t(ctx->gpr[9]));
  // lwz r10,vblank_last(r2) / cmplw r3,r10 / ble keep
  ctx->gpr[10] = vm_ld32(ea(ctx->gpr[2] + toc(kVblankLast)));
  if (uint32_t(ctx->gpr[3]) <= uint32_t(ctx->gpr[10])) goto loc_0001212C;
  // lwz r11,vblank_rises(r2) / addi r11,r11,1 / stw r11,vblank_rises(r2)
  ctx->gpr[11] = vm_ld32(ea(ctx->gpr[2] + toc(kVblankRises))) + 1;
  vm_st32(ea(ctx->gpr[2] + toc(kVblankRises)), uint32_t(ctx->gpr[11]));
loc_0001212C:
  // stw r3,vblank_last(r2) / blr
  vm_st32(ea(ctx->gpr[2] + toc(kVblankLast)), uint32_t(ctx->gpr[3]));
}

// 0x00012180: flip_handler (r3 argument): keeps its first four arguments in order
void func_00012180(ppu_context* ctx) {
  // lwz r9,flip_calls(r2) / cmplwi r9,4 / bge count
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kFlipCalls)));
  if (uint32_t(ctx->gpr[9]) >= 4) goto loc_000121A0;
  // slwi r10,r9,2 / addi r11,r2,flip_args / stwx r3,r11,r10
  ctx->gpr[10] = uint32_t(ctx->gpr[9]) << 2;
  ctx->gpr[11] = ctx->gpr[2] + toc(kFlipArgs);
  vm_st32(ea(ctx->gpr[11] + ctx->gpr[10]), uint32_t(ctx->gpr[3]));
loc_000121A0:
  // addi r9,r9,1 / stw r9,flip_calls(r2) / blr
  vm_st32(ea(ctx->gpr[2] + toc(kFlipCalls)), uint32_t(ctx->gpr[9]) + 1);
}

// Import stubs.
// 0x00012800: cellGcmSetVBlankHandler
void func_00012800(ppu_context* ctx) { hle_call(kNidSetVBlankHandler, ctx); }
// 0x00012820: cellGcmSetFlipHandler
void func_00012820(ppu_context* ctx) { hle_call(kNidSetFlipHandler, ctx); }
// 0x00012840: cellGcmSetFlipImmediate
void func_00012840(ppu_context* ctx) { hle_call(kNidSetFlipImmediate, ctx); }
// 0x00012860: cellGcmGetFlipStatus
void func_00012860(ppu_context* ctx) { hle_call(kNidGetFlipStatus, ctx); }
// 0x00012880: cellGcmGetVBlankCount
void func_00012880(ppu_context* ctx) { hle_call(kNidGetVBlankCount, ctx); }
