// The cheats step's guest function in the generated form.
#include "core/func_table.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_cheats.h"

using namespace sample;
using namespace sample::cheats;

static_assert(cheats::kFnStep == 0x00044000);

// 0x00044000: step_cheats: seeds the data the cheats act on, waits in 100 ms sleeps
// until the cheat thread has stored, bounded and edited it, then prints what it reads
void func_00044000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / std r30,-16(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // li r0,0 / lis r9,byte / stb r0,byte(r9) / stb r0,disabled(r9)
  ctx->gpr[0] = 0;
  vm_st8(kByteAddr, 0);
  vm_st8(kDisabledAddr, 0);
  // The halfwords: 0x100 + k above the bound for even k, k below it for odd k.
  for (uint32_t k = 0; k < kBoundCount; ++k) vm_st16(kBoundAddr + 4 * k, uint16_t(bound_seed(k)));
  // li r9,0x7FFF / stw r9,slot0 / stb r0,ability3
  vm_st32(kSlot0, kPlayerId);
  vm_st8(kAbility3, 0);
  ctx->gpr[31] = 0;

loc_00044060:
  // lis r3,kPollUs / li r11,141 / sc  (sys_timer_usleep)
  ctx->gpr[3] = kPollUs;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  // addi r31,r31,1 / cmplwi r31,max / bge fail / cmplwi r31,min / blt loop
  ctx->gpr[31] += 1;
  if (uint32_t(ctx->gpr[31]) >= kMaxPolls) goto fail;
  if (uint32_t(ctx->gpr[31]) < kMinPolls) goto loc_00044060;
  // lbz r9,byte / cmplwi r9,5 / bne loop; lbz r9,ability3 / cmplwi r9,100 / bne loop
  if (vm_ld8(kByteAddr) != 5) goto loc_00044060;
  if (vm_ld8(kAbility3) != 100) goto loc_00044060;
  // r30 = the halfwords that hold min(seed, 0x63)
  ctx->gpr[30] = 0;
  for (uint32_t k = 0; k < kBoundCount; ++k) {
    uint32_t want = bound_seed(k) > kBound ? kBound : bound_seed(k);
    if (vm_ld16(kBoundAddr + 4 * k) == want) ctx->gpr[30] += 1;
  }
  if (uint32_t(ctx->gpr[30]) != kBoundCount) goto loc_00044060;
  // lbz r9,disabled / cmplwi r9,0 / bne fail
  if (vm_ld8(kDisabledAddr) != 0) goto fail;

  // "sample: cheats: 0x00F0C4B8 reads <byte>, <n> halfwords ... stayed <byte>; ... to <ability>"
  ctx->gpr[3] = kStrLine;
  ctx->lr = 0x00044100;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  line_u32_then(ctx, vm_ld8(kByteAddr), kStrComma, 0x00044108);
  line_u32_then(ctx, ctx->gpr[30], kStrBounded, 0x00044118);
  line_u32_then(ctx, vm_ld8(kDisabledAddr), kStrDisabled, 0x00044128);
  ctx->gpr[3] = vm_ld8(kAbility3);
  ctx->lr = 0x00044138;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x00044140;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = kStrFailed;
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / ld r30,-16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->lr = ctx->gpr[0];
}
