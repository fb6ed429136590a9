// The blit step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_blit.h"

using namespace sample;
using namespace sample::blit;

static_assert(kFnStep == 0x00016000 && kFnStubAddressToOffset == 0x00016800 &&
              kFnStubGetControlRegister == 0x00016820 && kFnStubGetLabelAddress == 0x00016840);

// 0x00016000: step_blit: both surfaces cleared, their RSX offsets taken, the step's
// commands copied to the context's current position with the offsets filled in, the
// label cleared, put moved past the commands, then 1 ms sleeps until the label holds
// its value; the second buffer's pixels are compared with the image's
void func_00016000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31..r26,-8..-48(r1) / stdu r1,-144(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 24, ctx->gpr[29]);
  vm_st64(ea(ctx->gpr[1]) - 32, ctx->gpr[28]);
  vm_st64(ea(ctx->gpr[1]) - 40, ctx->gpr[27]);
  vm_st64(ea(ctx->gpr[1]) - 48, ctx->gpr[26]);
  vm_st64(ea(ctx->gpr[1]) - 144, ctx->gpr[1]);
  ctx->gpr[1] -= 144;

  // r31 = the context record, r30 = its current position, r29 = its begin (the I/O area)
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kGcmContextPtr)));
  if (uint32_t(ctx->gpr[31]) == 0) goto fail;
  ctx->gpr[30] = vm_ld32(ea(ctx->gpr[31]) + 8);
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[31]) + 4);
  if (uint32_t(ctx->gpr[30]) + kCommandBytes > uint32_t(ctx->gpr[9])) goto fail;
  ctx->gpr[29] = vm_ld32(ea(ctx->gpr[31]));

  // both surfaces cleared, word by word
  ctx->gpr[9] = 0;
loc_00016048:
  ctx->gpr[10] = ctx->gpr[29] + ctx->gpr[9];
  vm_st32(ea(ctx->gpr[10] + kSourceAt), 0);
  vm_st32(ea(ctx->gpr[10] + kDestinationAt), 0);
  ctx->gpr[9] += 4;
  if (uint32_t(ctx->gpr[9]) < kPixels * 4) goto loc_00016048;

  // cellGcmAddressToOffset(begin + source, &source_offset), likewise the destination
  ctx->gpr[3] = ctx->gpr[29] + kSourceAt;
  ctx->gpr[4] = ctx->gpr[2] + toc(kSourceOffset);
  ctx->lr = 0x00016070;
  func_00016800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[29] + kDestinationAt;
  ctx->gpr[4] = ctx->gpr[2] + toc(kDestinationOffset);
  ctx->lr = 0x00016084;
  func_00016800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // the commands to the command buffer at current
  ctx->gpr[9] = 0;
  ctx->gpr[10] = ctx->gpr[2] + toc(kCommandRec);
loc_00016098:
  vm_st32(ea(ctx->gpr[30] + ctx->gpr[9]), vm_ld32(ea(ctx->gpr[10] + ctx->gpr[9])));
  ctx->gpr[9] += 4;
  if (uint32_t(ctx->gpr[9]) < kCommandBytes) goto loc_00016098;
  // the surfaces' offsets into their words
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kSourceOffset)));
  vm_st32(ea(ctx->gpr[30] + 4 * kCommands.slots.source_offset[0]), uint32_t(ctx->gpr[9]));
  vm_st32(ea(ctx->gpr[30] + 4 * kCommands.slots.source_offset[1]), uint32_t(ctx->gpr[9]));
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kDestinationOffset)));
  vm_st32(ea(ctx->gpr[30] + 4 * kCommands.slots.destination_offset), uint32_t(ctx->gpr[9]));

  // r28 = cellGcmGetLabelAddress(index); the label starts cleared
  ctx->gpr[3] = kLabelIndex;
  ctx->lr = 0x000160D0;
  func_00016840(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[28] = uint32_t(ctx->gpr[3]);
  if (uint32_t(ctx->gpr[28]) == 0) goto fail;
  vm_st32(ea(ctx->gpr[28]), 0);

  // current += the commands' bytes; cellGcmAddressToOffset(current, &put)
  ctx->gpr[30] += kCommandBytes;
  vm_st32(ea(ctx->gpr[31]) + 8, uint32_t(ctx->gpr[30]));
  ctx->gpr[3] = ctx->gpr[30];
  ctx->gpr[4] = ctx->gpr[2] + toc(kPutOffset);
  ctx->lr = 0x000160F4;
  func_00016800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // r27 = cellGcmGetControlRegister(): {put, get, reference}; stw put,0(r27)
  ctx->lr = 0x00016100;
  func_00016820(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[27] = uint32_t(ctx->gpr[3]);
  if (uint32_t(ctx->gpr[27]) == 0) goto fail;
  vm_st32(ea(ctx->gpr[27]), vm_ld32(ea(ctx->gpr[2] + toc(kPutOffset))));

  // r26 counts the sleeps until the label holds its value
  ctx->gpr[26] = 0;
loc_00016118:
  if (vm_ld32(ea(ctx->gpr[28])) == kLabelValue) goto loc_00016144;
  if (uint32_t(ctx->gpr[26]) >= kSleepsMax) goto fail;
  ctx->gpr[3] = kSleepUs;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  ctx->gpr[26] += 1;
  goto loc_00016118;

loc_00016144:
  // r26 = pixels of the second buffer equal to the image's; r10 walks the pixel values
  ctx->gpr[26] = 0;
  ctx->gpr[9] = 0;
  ctx->gpr[10] = kPixelBase;
loc_00016150:
  if (vm_ld32(ea(ctx->gpr[29] + kDestinationAt + ctx->gpr[9])) == uint32_t(ctx->gpr[10])) ctx->gpr[26] += 1;
  ctx->gpr[10] = uint32_t(ctx->gpr[10] + kPixelStep);
  ctx->gpr[9] += 4;
  if (uint32_t(ctx->gpr[9]) < kPixels * 4) goto loc_00016150;

  // "sample: the 2D engine uploaded an image inline and blitted it 1:1 into a second
  // buffer: <n> of 64 pixels match"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x00016178;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[26];
  ctx->lr = 0x00016180;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLineEnd);
  ctx->lr = 0x00016188;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001618C;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[26]) != kPixels) goto fail;
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,144 / ld r0,16(r1) / ld r31..r26,-8..-48(r1) / mtlr r0 / blr
  ctx->gpr[1] += 144;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->gpr[29] = vm_ld64(ea(ctx->gpr[1]) - 24);
  ctx->gpr[28] = vm_ld64(ea(ctx->gpr[1]) - 32);
  ctx->gpr[27] = vm_ld64(ea(ctx->gpr[1]) - 40);
  ctx->gpr[26] = vm_ld64(ea(ctx->gpr[1]) - 48);
  ctx->lr = ctx->gpr[0];
}

// Import stubs.
// 0x00016800: cellGcmAddressToOffset
void func_00016800(ppu_context* ctx) { hle_call(kNidAddressToOffset, ctx); }
// 0x00016820: cellGcmGetControlRegister
void func_00016820(ppu_context* ctx) { hle_call(kNidGetControlRegister, ctx); }
// 0x00016840: cellGcmGetLabelAddress
void func_00016840(ppu_context* ctx) { hle_call(kNidGetLabelAddress, ctx); }
