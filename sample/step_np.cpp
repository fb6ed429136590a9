// The NP step's guest functions in the generated form.
#include "core/hle.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_np.h"

using namespace sample;
using namespace sample::np;

static_assert(kFnStep == 0x0001CA00 && kFnEulaCallback == 0x0001CB00 && kFnTrophyCallback == 0x0001CB80 &&
              stub(0) == 0x0001CC00 && stub(kStubCount - 1) == 0x0001CDE0);

// 0x0001CA00: step_np: the online id and network state, the EULA status through the
// first callback check, then trophy 1 unlocked (or already, from an earlier run) and
// read back by a fresh context that loads the file.
void func_0001CA00(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-0x100(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 0x100, ctx->gpr[1]);
  ctx->gpr[1] -= 0x100;

  // sceNpInit(0x10000, 0)
  ctx->gpr[3] = 0x10000;
  ctx->gpr[4] = 0;
  ctx->lr = 0x0001CA20;
  func_0001CC00(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sceNpManagerGetOnlineId(&online_id)
  ctx->gpr[3] = ctx->gpr[2] + toc(kOnlineId);
  ctx->lr = 0x0001CA28;
  func_0001CC20(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // cellNetCtlInit(); cellNetCtlGetState(&state): offline answers an error
  ctx->lr = 0x0001CA30;
  func_0001CC40(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[2] + toc(kState);
  ctx->lr = 0x0001CA38;
  func_0001CC60(ctx);
  ppu_drain_tail(ctx);
  // eula_status = ~0; sceNpEulaCheckEulaStatus(comm_id, 0, 0, eula_callback, 0)
  vm_st32(ea(ctx->gpr[2] + toc(kEulaStatus)), 0xFFFFFFFF);
  ctx->gpr[3] = ctx->gpr[2] + toc(kCommId);
  ctx->gpr[4] = 0;
  ctx->gpr[5] = 0;
  ctx->gpr[6] = ctx->gpr[2] + toc(kOpdEulaCallback);
  ctx->gpr[7] = 0;
  ctx->lr = 0x0001CA40;
  func_0001CC80(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // cellSysutilCheckCallback(): the status arrives in this first check
  ctx->lr = 0x0001CA48;
  func_0001CCA0(ctx);
  ppu_drain_tail(ctx);
  if (vm_ld32(ea(ctx->gpr[2] + toc(kEulaStatus))) == 0xFFFFFFFF) goto fail;
  // sceNpTrophyInit(); a context, a handle, the registration
  ctx->lr = 0x0001CA50;
  func_0001CCC0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[31] = 0;
loc_0001CA60:
  ctx->gpr[3] = ctx->gpr[2] + toc(kContext);
  ctx->gpr[4] = ctx->gpr[2] + toc(kCommId);
  ctx->gpr[5] = 0;
  ctx->gpr[6] = 0;
  ctx->lr = 0x0001CA58;
  func_0001CCE0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (uint32_t(ctx->gpr[31]) != 0) goto loc_0001CA78;
  ctx->gpr[3] = ctx->gpr[2] + toc(kHandle);
  ctx->lr = 0x0001CA60;
  func_0001CD00(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
loc_0001CA78:
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kContext)));
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kHandle)));
  ctx->gpr[5] = ctx->gpr[2] + toc(kOpdTrophyCallback);
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  ctx->lr = 0x0001CA68;
  func_0001CD20(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (uint32_t(ctx->gpr[31]) != 0) goto loc_0001CA98;
  // sceNpTrophyUnlockTrophy(context, handle, 1, &platinum): a later run finds it unlocked
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kContext)));
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kHandle)));
  ctx->gpr[5] = kTrophyId;
  ctx->gpr[6] = ctx->gpr[2] + toc(kPlatinum);
  ctx->lr = 0x0001CA70;
  func_0001CD40(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0 && uint32_t(ctx->gpr[3]) != kAlreadyUnlocked) goto fail;
  // sceNpTrophyDestroyContext(context) saves; then a fresh context loads the file
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kContext)));
  ctx->lr = 0x0001CA78;
  func_0001CD60(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[31] = 1;
  goto loc_0001CA60;
loc_0001CA98:
  // sceNpTrophyGetTrophyUnlockState(context, handle, &flags, &count): bit 1 of word 0
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kContext)));
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kHandle)));
  ctx->gpr[5] = ctx->gpr[2] + toc(kFlags);
  ctx->gpr[6] = ctx->gpr[2] + toc(kCount);
  ctx->lr = 0x0001CA80;
  func_0001CD80(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if ((vm_ld32(ea(ctx->gpr[2] + toc(kFlags))) & (1u << kTrophyId)) == 0) goto fail;
  // sceNpTrophyTerm(); the queued status callbacks run; cellNetCtlTerm(); sceNpTerm()
  ctx->lr = 0x0001CA88;
  func_0001CDA0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->lr = 0x0001CA90;
  func_0001CCA0(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001CA98;
  func_0001CDC0(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001CAA0;
  func_0001CDE0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // "sample: NP id <id>, cellNetCtl <state>, NpEula <status>; trophy 1 unlocked and listed in its file"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x0001CAA8;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kOnlineId);
  ctx->lr = 0x0001CAB0;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrNetCtl);
  ctx->lr = 0x0001CAB8;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(vm_ld32(ea(ctx->gpr[2] + toc(kState))) == kNetStateIpObtained ? kStrIpObtained : kStrOffline);
  ctx->lr = 0x0001CAC0;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrEula);
  ctx->lr = 0x0001CAC8;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(vm_ld32(ea(ctx->gpr[2] + toc(kEulaStatus))) == kEulaAccepted ? kStrAccepted : kStrOffline);
  ctx->lr = 0x0001CAD0;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrTrophy);
  ctx->lr = 0x0001CAD8;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001CAE0;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,0x100 / ld r0,16(r1) / ld r31,-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 0x100;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->lr = ctx->gpr[0];
}

// 0x0001CB00: eula_callback (r3 status, r4 error, r5 accepted, r6 arg): keeps the status
void func_0001CB00(ppu_context* ctx) {
  // stw r3,eula_status(r2) / blr
  vm_st32(ea(ctx->gpr[2] + toc(kEulaStatus)), uint32_t(ctx->gpr[3]));
}

// 0x0001CB80: trophy_callback (r3 context, r4 status, ...): li r3,0 / blr
void func_0001CB80(ppu_context* ctx) { ctx->gpr[3] = 0; }

// Import stubs.
// 0x0001CC00: sceNpInit
void func_0001CC00(ppu_context* ctx) { hle_call(kNidNpInit, ctx); }
// 0x0001CC20: sceNpManagerGetOnlineId
void func_0001CC20(ppu_context* ctx) { hle_call(kNidManagerGetOnlineId, ctx); }
// 0x0001CC40: cellNetCtlInit
void func_0001CC40(ppu_context* ctx) { hle_call(kNidNetCtlInit, ctx); }
// 0x0001CC60: cellNetCtlGetState
void func_0001CC60(ppu_context* ctx) { hle_call(kNidNetCtlGetState, ctx); }
// 0x0001CC80: sceNpEulaCheckEulaStatus
void func_0001CC80(ppu_context* ctx) { hle_call(kNidEulaCheck, ctx); }
// 0x0001CCA0: cellSysutilCheckCallback
void func_0001CCA0(ppu_context* ctx) { hle_call(kNidCheckCallback, ctx); }
// 0x0001CCC0: sceNpTrophyInit
void func_0001CCC0(ppu_context* ctx) { hle_call(kNidTrophyInit, ctx); }
// 0x0001CCE0: sceNpTrophyCreateContext
void func_0001CCE0(ppu_context* ctx) { hle_call(kNidTrophyCreateContext, ctx); }
// 0x0001CD00: sceNpTrophyCreateHandle
void func_0001CD00(ppu_context* ctx) { hle_call(kNidTrophyCreateHandle, ctx); }
// 0x0001CD20: sceNpTrophyRegisterContext
void func_0001CD20(ppu_context* ctx) { hle_call(kNidTrophyRegisterContext, ctx); }
// 0x0001CD40: sceNpTrophyUnlockTrophy
void func_0001CD40(ppu_context* ctx) { hle_call(kNidTrophyUnlock, ctx); }
// 0x0001CD60: sceNpTrophyDestroyContext
void func_0001CD60(ppu_context* ctx) { hle_call(kNidTrophyDestroyContext, ctx); }
// 0x0001CD80: sceNpTrophyGetTrophyUnlockState
void func_0001CD80(ppu_context* ctx) { hle_call(kNidTrophyUnlockState, ctx); }
// 0x0001CDA0: sceNpTrophyTerm
void func_0001CDA0(ppu_context* ctx) { hle_call(kNidTrophyTerm, ctx); }
// 0x0001CDC0: cellNetCtlTerm
void func_0001CDC0(ppu_context* ctx) { hle_call(kNidNetCtlTerm, ctx); }
// 0x0001CDE0: sceNpTerm
void func_0001CDE0(ppu_context* ctx) { hle_call(kNidNpTerm, ctx); }
