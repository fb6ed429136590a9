// The null-page step's guest function in the generated form.
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_null_write.h"

using namespace sample;
using namespace sample::null_write;

static_assert(kFnStep == 0x0001A400);

// 0x0001A400: step_null_write: 0x12345678 stored at 0x100 and into the step's own
// word; the null page still reads 0, the own word the value
void func_0001A400(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / stdu r1,-112(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 112, ctx->gpr[1]);
  ctx->gpr[1] -= 112;

  // lis r9,0x1234 / ori r9,r9,0x5678 / li r10,0x100 / stw r9,0(r10) / stw r9,kept(r2)
  ctx->gpr[9] = kWord;
  ctx->gpr[10] = kNullAddr;
  vm_st32(ea(ctx->gpr[10]), uint32_t(ctx->gpr[9]));
  vm_st32(ea(ctx->gpr[2] + toc(kKept)), uint32_t(ctx->gpr[9]));
  // lwz r11,0(r10) / cmpwi r11,0 / bne fail
  ctx->gpr[11] = vm_ld32(ea(ctx->gpr[10]));
  if (uint32_t(ctx->gpr[11]) != 0) goto fail;
  // lwz r11,kept(r2) / cmpw r11,r9 / bne fail
  ctx->gpr[11] = vm_ld32(ea(ctx->gpr[2] + toc(kKept)));
  if (uint32_t(ctx->gpr[11]) != uint32_t(ctx->gpr[9])) goto fail;

  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x0001A440;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001A444;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,112 / ld r0,16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 112;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->lr = ctx->gpr[0];
}
