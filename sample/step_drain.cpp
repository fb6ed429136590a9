// The command-drain step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_drain.h"

using namespace sample;
using namespace sample::drain;

static_assert(kFnStep == 0x00017000 && kFnFlipHandler == 0x00017200);
static_assert(kFnStubSetFlipHandler == 0x00017800 && kFnStubAddressToOffset == 0x00017880);

// 0x00017000: step_drain: a flip handler; at the context's current a clear colour,
// CLEAR_SURFACE, SET_REFERENCE 1, a semaphore release to a label, then a flip word
// through _cellGcmSetFlipCommand; put moved to the new current; then 1 ms sleeps
// until the label holds its value, the reference register reads 1 and the flip
// handler was called with 1
void func_00017000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31..r27,-8..-40(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 24, ctx->gpr[29]);
  vm_st64(ea(ctx->gpr[1]) - 32, ctx->gpr[28]);
  vm_st64(ea(ctx->gpr[1]) - 40, ctx->gpr[27]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // cellGcmSetFlipHandler(&flip_handler)
  ctx->gpr[3] = ctx->gpr[2] + toc(kOpdFlipHandler);
  ctx->lr = 0x00017030;
  func_00017800(ctx);
  ppu_drain_tail(ctx);
  // r28 = cellGcmGetControlRegister(): {put, get, reference}
  ctx->lr = 0x00017038;
  func_00017820(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[28] = uint32_t(ctx->gpr[3]);
  if (uint32_t(ctx->gpr[28]) == 0) goto fail;
  // r27 = cellGcmGetLabelAddress(label)
  ctx->gpr[3] = kLabelIndex;
  ctx->lr = 0x0001704C;
  func_00017840(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[27] = uint32_t(ctx->gpr[3]);
  if (uint32_t(ctx->gpr[27]) == 0) goto fail;

  // lwz r31,context_ptr(r2) / lwz r30,8(r31): the commands go at current
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kGcmContextPtr)));
  if (uint32_t(ctx->gpr[31]) == 0) goto fail;
  ctx->gpr[30] = vm_ld32(ea(ctx->gpr[31]) + 8);
  // SET_COLOR_CLEAR_VALUE, CLEAR_SURFACE, SET_REFERENCE, SET_SEMAPHORE_OFFSET, SEMAPHORE_RELEASE
  vm_st32(ea(ctx->gpr[30]) + 0, 0x00041D90);
  vm_st32(ea(ctx->gpr[30]) + 4, kClearColor);
  vm_st32(ea(ctx->gpr[30]) + 8, 0x00041D94);
  vm_st32(ea(ctx->gpr[30]) + 12, kClearMask);
  vm_st32(ea(ctx->gpr[30]) + 16, 0x00040050);
  vm_st32(ea(ctx->gpr[30]) + 20, kReference);
  vm_st32(ea(ctx->gpr[30]) + 24, 0x00040064);
  vm_st32(ea(ctx->gpr[30]) + 28, kLabelIndex << 4);
  vm_st32(ea(ctx->gpr[30]) + 32, 0x0004006C);
  vm_st32(ea(ctx->gpr[30]) + 36, kLabelValue);
  // addi r30,r30,40 / stw r30,8(r31)
  ctx->gpr[30] += 4 * kCommandWords;
  vm_st32(ea(ctx->gpr[31]) + 8, uint32_t(ctx->gpr[30]));
  // _cellGcmSetFlipCommand(ctx, buffer): the flip word follows them
  ctx->gpr[3] = ctx->gpr[31];
  ctx->gpr[4] = kFlipBuffer;
  ctx->lr = 0x000170A8;
  func_00017860(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // cellGcmAddressToOffset(current, &put_offset)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[31]) + 8);
  ctx->gpr[4] = ctx->gpr[2] + toc(kPutOffset);
  ctx->lr = 0x000170BC;
  func_00017880(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sync / lwz r9,put_offset(r2) / stw r9,0(r28): the drain may now read them
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kPutOffset)));
  vm_st32(ea(ctx->gpr[28]), uint32_t(ctx->gpr[9]));

  // r29 counts the sleeps
  ctx->gpr[29] = 0;
loc_000170D4:
  // lwz r9,0(r27) / cmpw r9,value / bne sleep
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[27]));
  if (uint32_t(ctx->gpr[9]) != kLabelValue) goto loc_000170F8;
  // lwz r9,8(r28) / cmpwi r9,1 / bne sleep
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[28]) + 8);
  if (uint32_t(ctx->gpr[9]) != kReference) goto loc_000170F8;
  // lwz r9,flip_saw_one(r2) / cmpwi r9,0 / bne done
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kFlipSawOne)));
  if (uint32_t(ctx->gpr[9]) != 0) goto loc_00017118;
loc_000170F8:
  // cmplwi r29,max / bge fail / li r3,1000 / li r11,141 / sc / addi r29,r29,1 / b loop
  if (uint32_t(ctx->gpr[29]) >= kSleepsMax) goto fail;
  ctx->gpr[3] = kSleepUs;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  ctx->gpr[29] += 1;
  goto loc_000170D4;

loc_00017118:
  // the step's line
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x00017120;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x00017124;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31..r27,-8..-40(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->gpr[29] = vm_ld64(ea(ctx->gpr[1]) - 24);
  ctx->gpr[28] = vm_ld64(ea(ctx->gpr[1]) - 32);
  ctx->gpr[27] = vm_ld64(ea(ctx->gpr[1]) - 40);
  ctx->lr = ctx->gpr[0];
}

// 0x00017200: flip_handler (r3 argument): counts its calls and notes a call with 1
void func_00017200(ppu_context* ctx) {
  // lwz r9,flip_calls(r2) / addi r9,r9,1 / stw r9,flip_calls(r2)
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kFlipCalls))) + 1;
  vm_st32(ea(ctx->gpr[2] + toc(kFlipCalls)), uint32_t(ctx->gpr[9]));
  // cmpwi r3,1 / bnelr / li r9,1 / stw r9,flip_saw_one(r2)
  if (uint32_t(ctx->gpr[3]) != 1) return;
  vm_st32(ea(ctx->gpr[2] + toc(kFlipSawOne)), 1);
}

// Import stubs.
// 0x00017800: cellGcmSetFlipHandler
void func_00017800(ppu_context* ctx) { hle_call(kNidSetFlipHandler, ctx); }
// 0x00017820: cellGcmGetControlRegister
void func_00017820(ppu_context* ctx) { hle_call(kNidGetControlRegister, ctx); }
// 0x00017840: cellGcmGetLabelAddress
void func_00017840(ppu_context* ctx) { hle_call(kNidGetLabelAddress, ctx); }
// 0x00017860: _cellGcmSetFlipCommand
void func_00017860(ppu_context* ctx) { hle_call(kNidSetFlipCommand, ctx); }
// 0x00017880: cellGcmAddressToOffset
void func_00017880(ppu_context* ctx) { hle_call(kNidAddressToOffset, ctx); }
