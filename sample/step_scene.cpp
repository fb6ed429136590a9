// The scene step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_scene.h"

using sample::ea;
using sample::kGcmContextPtr;
using sample::kGcmLocalBase;
using sample::toc;
using namespace sample::scene;

static_assert(kFnStep == 0x00046000 && kFnStubAddressToOffset == 0x00046800 && kFnStubGetControlRegister == 0x00046820);

// 0x00046000: step_scene: each row of the copy table copied word by word into local
// memory, the commands copied to the context's current position, put moved past
// them, then 1 ms sleeps until the drain's get has reached put
void func_00046000(ppu_context* ctx) {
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

  // lis r27,data@h / ori r27,r27,data@l: the step's data block, out of TOC reach
  ctx->gpr[27] = kData;
  // r31 = the context record, r30 = its current position; the commands must fit before end
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kGcmContextPtr)));
  if (uint32_t(ctx->gpr[31]) == 0) goto fail;
  ctx->gpr[30] = vm_ld32(ea(ctx->gpr[31]) + 8);
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[31]) + 4);
  if (uint32_t(ctx->gpr[30]) + kCommandBytes > uint32_t(ctx->gpr[9])) goto fail;

  // r8 walks the copy table: r10 = source, r11 = local memory, r12 = bytes
  ctx->gpr[8] = ctx->gpr[27] + (kCopyTable - kData);
  ctx->gpr[7] = 0;
loc_00046058:
  ctx->gpr[10] = vm_ld32(ea(ctx->gpr[8]));
  ctx->gpr[11] = kGcmLocalBase + vm_ld32(ea(ctx->gpr[8]) + 4);
  ctx->gpr[12] = vm_ld32(ea(ctx->gpr[8]) + 8);
  ctx->gpr[9] = 0;
loc_00046068:
  vm_st32(ea(ctx->gpr[11] + ctx->gpr[9]), vm_ld32(ea(ctx->gpr[10] + ctx->gpr[9])));
  ctx->gpr[9] += 4;
  if (uint32_t(ctx->gpr[9]) < uint32_t(ctx->gpr[12])) goto loc_00046068;
  ctx->gpr[8] += 12;
  ctx->gpr[7] += 1;
  if (uint32_t(ctx->gpr[7]) < kCopyRows) goto loc_00046058;
  // the commands to the command buffer at current
  ctx->gpr[9] = 0;
  ctx->gpr[10] = ctx->gpr[27] + (kCommandRec - kData);
loc_00046094:
  vm_st32(ea(ctx->gpr[30] + ctx->gpr[9]), vm_ld32(ea(ctx->gpr[10] + ctx->gpr[9])));
  ctx->gpr[9] += 4;
  if (uint32_t(ctx->gpr[9]) < kCommandBytes) goto loc_00046094;
  // current += the commands' bytes
  ctx->gpr[30] += kCommandBytes;
  vm_st32(ea(ctx->gpr[31]) + 8, uint32_t(ctx->gpr[30]));

  // cellGcmAddressToOffset(current, &offset): r29 = the new put
  ctx->gpr[3] = ctx->gpr[30];
  ctx->gpr[4] = ctx->gpr[27] + (kOffset - kData);
  ctx->lr = 0x000460C8;
  func_00046800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[29] = vm_ld32(ea(ctx->gpr[27] + (kOffset - kData)));
  // r28 = cellGcmGetControlRegister(): {put, get, reference}; stw r29,0(r28)
  ctx->lr = 0x000460DC;
  func_00046820(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[28] = uint32_t(ctx->gpr[3]);
  if (uint32_t(ctx->gpr[28]) == 0) goto fail;
  vm_st32(ea(ctx->gpr[28]), uint32_t(ctx->gpr[29]));

  // r31 counts the sleeps until get == put
  ctx->gpr[31] = 0;
loc_000460F4:
  if (vm_ld32(ea(ctx->gpr[28]) + 4) == uint32_t(ctx->gpr[29])) goto loc_00046120;
  if (uint32_t(ctx->gpr[31]) >= kSleepsMax) goto fail;
  ctx->gpr[3] = kSleepUs;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  ctx->gpr[31] += 1;
  goto loc_000460F4;

loc_00046120:
  // puts("sample: the RSX drained a textured quad, ...")
  ctx->gpr[3] = ctx->gpr[27] + (kStrLine - kData);
  ctx->lr = 0x00046128;
  func_00010600(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[27] + (kStrFailed - kData);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31..r27 / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->gpr[29] = vm_ld64(ea(ctx->gpr[1]) - 24);
  ctx->gpr[28] = vm_ld64(ea(ctx->gpr[1]) - 32);
  ctx->gpr[27] = vm_ld64(ea(ctx->gpr[1]) - 40);
  ctx->lr = ctx->gpr[0];
}

// Import stubs.
// 0x00046800: cellGcmAddressToOffset
void func_00046800(ppu_context* ctx) { hle_call(kNidAddressToOffset, ctx); }
// 0x00046820: cellGcmGetControlRegister
void func_00046820(ppu_context* ctx) { hle_call(kNidGetControlRegister, ctx); }
