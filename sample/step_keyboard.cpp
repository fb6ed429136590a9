// The on-screen keyboard step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_keyboard.h"

using namespace sample;
using namespace sample::keyboard;

static_assert(kFnStep == 0x0001F000 && kFnCallback == 0x0001F400 && kFnStubRegisterCallback == 0x0001F800);
static_assert(kFnStubUnregisterCallback == 0x0001F880);

// 0x0001F000: step_keyboard: a text-entry dialog loaded, pumped until its result is
// ready, unloaded with a result record, and its status and text printed
void func_0001F000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // cellSysutilRegisterCallback(slot, callback, userdata)
  vm_st32(ea(ctx->gpr[2] + toc(kStatus)), 0);
  ctx->gpr[3] = kSlot;
  ctx->gpr[4] = ctx->gpr[2] + toc(kOpdCallback);
  ctx->gpr[5] = kUserdata;
  ctx->lr = 0x0001F030;
  func_0001F800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // The input field {prompt, initial text, maximum}; cellOskDialogLoadAsync(0, 0, field)
  vm_st32(ea(ctx->gpr[2] + toc(kField)), uint32_t(ctx->gpr[2] + toc(kPrompt)));
  vm_st32(ea(ctx->gpr[2] + toc(kField + 4)), uint32_t(ctx->gpr[2] + toc(kInitial)));
  vm_st32(ea(ctx->gpr[2] + toc(kField + 8)), kMaxLength);
  ctx->gpr[3] = 0;
  ctx->gpr[4] = 0;
  ctx->gpr[5] = ctx->gpr[2] + toc(kField);
  ctx->lr = 0x0001F064;
  func_0001F840(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // Pump a frame at a time until the callback saw the result ready; r31 counts.
  ctx->gpr[31] = 0;
loc_0001F074:
  ctx->lr = 0x0001F078;
  func_0001F820(ctx);
  ppu_drain_tail(ctx);
  if (vm_ld32(ea(ctx->gpr[2] + toc(kStatus))) == kFinished) goto loc_0001F0A8;
  ctx->gpr[31] += 1;
  // Nobody typed in time: the unload closes the window, and the entry counts as cancelled.
  if (uint32_t(ctx->gpr[31]) >= kPumpsMax) goto loc_0001F0A8;
  // li r3,16666 / li r11,141 / sc (sys_timer_usleep)
  ctx->gpr[3] = 16666;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  goto loc_0001F074;

loc_0001F0A8:
  // The result record {status, capacity, buffer}; cellOskDialogUnloadAsync(record)
  vm_st32(ea(ctx->gpr[2] + toc(kResult)), 0xFFFFFFFF);
  vm_st32(ea(ctx->gpr[2] + toc(kResult + 4)), kCapacity);
  vm_st32(ea(ctx->gpr[2] + toc(kResult + 8)), uint32_t(ctx->gpr[2] + toc(kText16)));
  ctx->gpr[3] = ctx->gpr[2] + toc(kResult);
  ctx->lr = 0x0001F0CC;
  func_0001F860(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // The unload's event comes at the next pump.
  ctx->lr = 0x0001F0D8;
  func_0001F820(ctx);
  ppu_drain_tail(ctx);
  if (vm_ld32(ea(ctx->gpr[2] + toc(kStatus))) != kUnloaded) goto fail;

  // The text as bytes: units above 127 become '?', at most capacity units.
  ctx->gpr[9] = ctx->gpr[2] + toc(kText16);
  ctx->gpr[10] = ctx->gpr[2] + toc(kText8);
  ctx->gpr[8] = 0;
loc_0001F0F4:
  ctx->gpr[11] = vm_ld16(ea(ctx->gpr[9]));
  if (ctx->gpr[11] == 0 || uint32_t(ctx->gpr[8]) >= kCapacity) goto loc_0001F124;
  if (ctx->gpr[11] > 127) ctx->gpr[11] = '?';
  vm_st8(ea(ctx->gpr[10]), uint8_t(ctx->gpr[11]));
  ctx->gpr[9] += 2;
  ctx->gpr[10] += 1;
  ctx->gpr[8] += 1;
  goto loc_0001F0F4;
loc_0001F124:
  vm_st8(ea(ctx->gpr[10]), 0);

  // "sample: cellOskDialog answered status <status>, text <text>"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x0001F134;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kResult)));
  ctx->lr = 0x0001F140;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLineText);
  ctx->lr = 0x0001F148;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kText8);
  ctx->lr = 0x0001F150;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001F154;
  func_00010880(ctx);
  ppu_drain_tail(ctx);

  // cellSysutilUnregisterCallback(slot)
  ctx->gpr[3] = kSlot;
  ctx->lr = 0x0001F160;
  func_0001F880(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->lr = ctx->gpr[0];
}

// 0x0001F400: keyboard_callback (r3 status, r4 param, r5 userdata): keeps the status
void func_0001F400(ppu_context* ctx) {
  // cmplwi r5,userdata / bnelr / stw r3,status(r2) / blr
  if (uint32_t(ctx->gpr[5]) != kUserdata) return;
  vm_st32(ea(ctx->gpr[2] + toc(kStatus)), uint32_t(ctx->gpr[3]));
}

// Import stubs.
// 0x0001F800: cellSysutilRegisterCallback
void func_0001F800(ppu_context* ctx) { hle_call(kNidRegisterCallback, ctx); }
// 0x0001F820: cellSysutilCheckCallback
void func_0001F820(ppu_context* ctx) { hle_call(kNidCheckCallback, ctx); }
// 0x0001F840: cellOskDialogLoadAsync
void func_0001F840(ppu_context* ctx) { hle_call(kNidOskLoadAsync, ctx); }
// 0x0001F860: cellOskDialogUnloadAsync
void func_0001F860(ppu_context* ctx) { hle_call(kNidOskUnloadAsync, ctx); }
// 0x0001F880: cellSysutilUnregisterCallback
void func_0001F880(ppu_context* ctx) { hle_call(kNidUnregisterCallback, ctx); }
