// The system-utility step's guest functions in the generated form.
#include "core/hle.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_utility.h"

using namespace sample;
using namespace sample::utility;

static_assert(kFnStep == 0x00018000 && kFnDialogCallback == 0x00018400 && kFnStubMsgDialogOpen2 == 0x00018800);
static_assert(kFnStubFormatRfc3339 == 0x000188C0);

// 0x00018000: step_utility: a YES/NO dialog whose callback answers at the next
// pump, the RTC module marked loaded and unloaded again, and the current tick
// printed as RFC 3339 in UTC
void func_00018000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // cellMsgDialogOpen2(YES/NO, message, callback, userdata)
  vm_st32(ea(ctx->gpr[2] + toc(kAnswer)), 0);
  ctx->gpr[3] = kDialogYesNo;
  ctx->gpr[4] = ctx->gpr[2] + toc(kStrMessage);
  ctx->gpr[5] = ctx->gpr[2] + toc(kOpdDialogCallback);
  ctx->gpr[6] = kUserdata;
  ctx->lr = 0x00018034;
  func_00018800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // Pump until the callback saw the answer; r31 counts the pumps.
  ctx->gpr[31] = 0;
loc_00018044:
  ctx->lr = 0x00018048;
  func_00018820(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[31] += 1;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kAnswer))) != 0) goto loc_00018064;
  if (uint32_t(ctx->gpr[31]) < kPumpsMax) goto loc_00018044;
  goto fail;
loc_00018064:
  if (vm_ld32(ea(ctx->gpr[2] + toc(kAnswer))) != 1) goto fail;
  if (uint32_t(ctx->gpr[31]) != 1) goto fail;

  // cellSysmoduleLoadModule(RTC), IsLoaded: 0; UnloadModule, IsLoaded: not loaded
  ctx->gpr[3] = kModuleRtc;
  ctx->lr = 0x0001807C;
  func_00018840(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = kModuleRtc;
  ctx->lr = 0x0001808C;
  func_00018860(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = kModuleRtc;
  ctx->lr = 0x0001809C;
  func_00018880(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = kModuleRtc;
  ctx->lr = 0x000180AC;
  func_00018860(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != kNotLoaded) goto fail;

  // "sample: cellMsgDialog YES/NO answered <answer> at the next pump; ..."
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrDialogLine);
  ctx->lr = 0x000180C0;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kAnswer)));
  ctx->lr = 0x000180CC;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrDialogEnd);
  ctx->lr = 0x000180D4;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x000180D8;
  func_00010880(ctx);
  ppu_drain_tail(ctx);

  // cellRtcGetCurrentTick(&tick); cellRtcFormatRfc3339(text, &tick, 0 minutes)
  ctx->gpr[3] = ctx->gpr[2] + toc(kTick);
  ctx->lr = 0x000180E4;
  func_000188A0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[2] + toc(kRfcText);
  ctx->gpr[4] = ctx->gpr[2] + toc(kTick);
  ctx->gpr[5] = 0;
  ctx->lr = 0x000180FC;
  func_000188C0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // "sample: cellRtc now <text>"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrRtcLine);
  ctx->lr = 0x00018110;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kRfcText);
  ctx->lr = 0x00018118;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001811C;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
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

// 0x00018400: dialog_callback (r3 button, r4 userdata): keeps the button
void func_00018400(ppu_context* ctx) {
  // cmplwi r4,userdata / bnelr / stw r3,answer(r2) / blr
  if (uint32_t(ctx->gpr[4]) != kUserdata) return;
  vm_st32(ea(ctx->gpr[2] + toc(kAnswer)), uint32_t(ctx->gpr[3]));
}

// Import stubs.
// 0x00018800: cellMsgDialogOpen2
void func_00018800(ppu_context* ctx) { hle_call(kNidMsgDialogOpen2, ctx); }
// 0x00018820: cellSysutilCheckCallback
void func_00018820(ppu_context* ctx) { hle_call(kNidCheckCallback, ctx); }
// 0x00018840: cellSysmoduleLoadModule
void func_00018840(ppu_context* ctx) { hle_call(kNidSysmoduleLoadModule, ctx); }
// 0x00018860: cellSysmoduleIsLoaded
void func_00018860(ppu_context* ctx) { hle_call(kNidSysmoduleIsLoaded, ctx); }
// 0x00018880: cellSysmoduleUnloadModule
void func_00018880(ppu_context* ctx) { hle_call(kNidSysmoduleUnloadModule, ctx); }
// 0x000188A0: cellRtcGetCurrentTick
void func_000188A0(ppu_context* ctx) { hle_call(kNidRtcGetCurrentTick, ctx); }
// 0x000188C0: cellRtcFormatRfc3339
void func_000188C0(ppu_context* ctx) { hle_call(kNidRtcFormatRfc3339, ctx); }
