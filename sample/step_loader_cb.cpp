// The loader-callback step's guest functions in the generated form.
#include "core/func_table.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_loader_cb.h"

using namespace sample;
using namespace sample::loader_cb;

static_assert(loader_cb::kFnStep == 0x00017C00);

// 0x00017C00: step_loader_cb: 45 indirect calls of the loader callback, each checked
// for status + 1, then the callback's run count printed
void func_00017C00(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-112(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 112, ctx->gpr[1]);
  ctx->gpr[1] -= 112;
  // li r9,0 / stw r9,runs(r2) / li r31,0
  vm_st32(ea(ctx->gpr[2] + toc(kRuns)), 0);
  ctx->gpr[31] = 0;
loc_00017C20:
  // mr r4,r31 / lis r5,task / addi r3,r2,runs / mtctr / bctrl
  ctx->gpr[4] = ctx->gpr[31];
  ctx->gpr[5] = kTask;
  ctx->gpr[3] = ctx->gpr[2] + toc(kRuns);
  ctx->ctr = kFnLoaderCallback;
  ctx->lr = 0x00017C38;
  ppu_icall(ctx);
  ppu_drain_tail(ctx);
  // addi r9,r31,1 / cmpw r3,r9 / bne fail
  ctx->gpr[9] = ctx->gpr[31] + 1;
  if (uint32_t(ctx->gpr[3]) != uint32_t(ctx->gpr[9])) goto fail;
  // mr r31,r9 / cmplwi r31,45 / blt loop
  ctx->gpr[31] = ctx->gpr[9];
  if (uint32_t(ctx->gpr[31]) < kCalls) goto loc_00017C20;
  // lwz r9,runs(r2) / cmplwi r9,45 / bne fail
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kRuns)));
  if (uint32_t(ctx->gpr[9]) != kCalls) goto fail;

  // "sample: the loader callback at 0x002E1460 ran <runs> times ..."
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x00017C68;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kRuns)));
  ctx->lr = 0x00017C70;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrTail);
  ctx->lr = 0x00017C78;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x00017C7C;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,112 / ld r0,16(r1) / ld r31,-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 112;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->lr = ctx->gpr[0];
}

// 0x002E1460: loader_callback (r3 run counter, r4 status, r5 task): counts the run,
// answers status + 1
void func_002E1460(ppu_context* ctx) {
  // lwz r9,0(r3) / addi r9,r9,1 / stw r9,0(r3) / addi r3,r4,1 / blr
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[3])) + 1;
  vm_st32(ea(ctx->gpr[3]), uint32_t(ctx->gpr[9]));
  ctx->gpr[3] = ctx->gpr[4] + 1;
}
