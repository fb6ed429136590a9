// The video step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_vdec.h"

using namespace sample;
using namespace sample::vdec;

static_assert(vdec::kFnStep == 0x00041000 && vdec::kFnVdecCallback == 0x00041400 &&
              vdec::kFnSailCallback == 0x00041480 && vdec::kFnStubVdecOpen == 0x00041800 &&
              vdec::kFnStubSnprintf == 0x00041960);

// 0x00041000: step_vdec: three AUs through cellVdec without a decoder, the picture
// item and the black planar picture checked; a cellSail player booted and started
void func_00041000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r29..r31 / stdu r1,-144(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 24, ctx->gpr[29]);
  vm_st64(ea(ctx->gpr[1]) - 144, ctx->gpr[1]);
  ctx->gpr[1] -= 144;

  // cellVdecOpen(&type, 0, &callback, &handle); cellVdecStartSeq(handle)
  ctx->gpr[3] = kTypeRecord;
  ctx->gpr[4] = 0;
  ctx->gpr[5] = kCallbackRecord;
  ctx->gpr[6] = kHandle;
  ctx->lr = 0x00041048;
  func_00041800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(kHandle);
  ctx->lr = 0x00041058;
  func_00041820(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_close;

  // Three times cellVdecDecodeAu(handle, 0, &au): r31 counts down
  ctx->gpr[31] = kAuCount;
loc_00041064:
  ctx->gpr[3] = vm_ld32(kHandle);
  ctx->gpr[4] = 0;
  ctx->gpr[5] = kAuRecord;
  ctx->lr = 0x00041074;
  func_00041840(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_close;
  ctx->gpr[31] -= 1;
  if (ctx->gpr[31] != 0) goto loc_00041064;

  // cellVdecGetPicItem(handle, &item): r30 width, r29 height of its picture information
  ctx->gpr[3] = vm_ld32(kHandle);
  ctx->gpr[4] = kItem;
  ctx->lr = 0x00041094;
  func_00041860(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_close;
  ctx->gpr[9] = vm_ld32(vm_ld32(kItem) + 0x48);
  ctx->gpr[30] = vm_ld16(ea(ctx->gpr[9]));
  ctx->gpr[29] = vm_ld16(ea(ctx->gpr[9]) + 2);
  if (uint32_t(ctx->gpr[30]) != kWidth || uint32_t(ctx->gpr[29]) != kHeight) goto fail_close;

  // sys_memory_allocate(picture, 64 KiB pages, &mem); cellVdecGetPicture(handle, &format, mem)
  ctx->gpr[3] = kPictureBytes;
  ctx->gpr[4] = kMemPage64K;
  ctx->gpr[5] = kPictureAddr;
  ctx->gpr[11] = 348;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_close;
  ctx->gpr[31] = vm_ld32(kPictureAddr);
  ctx->gpr[3] = vm_ld32(kHandle);
  ctx->gpr[4] = kFormatRecord;
  ctx->gpr[5] = ctx->gpr[31];
  ctx->lr = 0x000410F0;
  func_00041880(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_free;
  // Black: luma 16 to the plane's end, chroma 128 to the picture's end.
  if (vm_ld8(ea(ctx->gpr[31])) != 16 || vm_ld8(ea(ctx->gpr[31]) + kLuma - 1) != 16) goto fail_free;
  if (vm_ld8(ea(ctx->gpr[31]) + kLuma) != 128 || vm_ld8(ea(ctx->gpr[31]) + kLuma + kChroma - 1) != 128)
    goto fail_free;
  // sys_memory_free(mem)
  ctx->gpr[3] = ctx->gpr[31];
  ctx->gpr[11] = 349;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_close;

  // cellVdecEndSeq(handle); cellVdecClose(handle)
  ctx->gpr[3] = vm_ld32(kHandle);
  ctx->lr = 0x00041150;
  func_000418A0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_close;
  ctx->gpr[3] = vm_ld32(kHandle);
  ctx->lr = 0x00041160;
  func_000418C0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // cellSailPlayerInitialize2(&player, 0, callback, arg); Boot(player, 0); Start(player); Destroy(player)
  ctx->gpr[3] = kPlayer;
  ctx->gpr[4] = 0;
  ctx->gpr[5] = kOpdSailCallback;
  ctx->gpr[6] = kCallbackArg;
  ctx->lr = 0x00041180;
  func_000418E0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = kPlayer;
  ctx->gpr[4] = 0;
  ctx->lr = 0x00041190;
  func_00041900(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = kPlayer;
  ctx->lr = 0x0004119C;
  func_00041920(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = kPlayer;
  ctx->lr = 0x000411A8;
  func_00041940(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // _sys_snprintf(line, 0x100, format, AU-done, picture-out, width, height, events); the line printed
  ctx->gpr[3] = kLineText;
  ctx->gpr[4] = 0x100;
  ctx->gpr[5] = kStrFormat;
  ctx->gpr[6] = vm_ld32(kAuDone);
  ctx->gpr[7] = vm_ld32(kPictureOut);
  ctx->gpr[8] = ctx->gpr[30];
  ctx->gpr[9] = ctx->gpr[29];
  ctx->gpr[10] = vm_ld32(kEvents);
  ctx->lr = 0x000411E0;
  func_00041960(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = kLineText;
  ctx->lr = 0x000411EC;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x000411F0;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail_free:
  ctx->gpr[3] = ctx->gpr[31];
  ctx->gpr[11] = 349;
  ppu_syscall(ctx);
fail_close:
  ctx->gpr[3] = vm_ld32(kHandle);
  ctx->lr = 0x00041210;
  func_000418C0(ctx);
  ppu_drain_tail(ctx);
fail:
  ctx->gpr[3] = kStrFailed;
out:
  // addi r1,r1,144 / ld r0,16(r1) / ld r29..r31 / mtlr r0 / blr
  ctx->gpr[1] += 144;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->gpr[29] = vm_ld64(ea(ctx->gpr[1]) - 24);
  ctx->lr = ctx->gpr[0];
}

// 0x00041400: vdec_callback (r3 handle, r4 message, r5, r6 argument): counts the
// AU-done (0) and picture-out (1) messages of the step's handle
void func_00041400(ppu_context* ctx) {
  // lis r9,counts@h / ori r9,r9,counts@l / cmplwi r4,1 / bgt done
  ctx->gpr[9] = kAuDone;
  if (uint32_t(ctx->gpr[6]) != kCallbackArg || uint32_t(ctx->gpr[4]) > 1) goto done;
  // slwi r10,r4,2 / lwzx r11,r9,r10 / addi r11,r11,1 / stwx r11,r9,r10
  ctx->gpr[10] = uint32_t(ctx->gpr[4]) << 2;
  ctx->gpr[11] = vm_ld32(ea(ctx->gpr[9] + ctx->gpr[10]));
  ctx->gpr[11] += 1;
  vm_st32(ea(ctx->gpr[9] + ctx->gpr[10]), uint32_t(ctx->gpr[11]));
done:
  ctx->gpr[3] = 0;
}

// 0x00041480: sail_callback (r3 argument, r4 event word, r5, r6): counts the events
void func_00041480(ppu_context* ctx) {
  if (uint32_t(ctx->gpr[3]) != kCallbackArg) return;
  // lis r9,events@h / ori r9,r9,events@l / lwz r11,0(r9) / addi r11,r11,1 / stw r11,0(r9)
  ctx->gpr[9] = kEvents;
  ctx->gpr[11] = vm_ld32(ea(ctx->gpr[9])) + 1;
  vm_st32(ea(ctx->gpr[9]), uint32_t(ctx->gpr[11]));
}

// Import stubs.
// 0x00041800: cellVdecOpen
void func_00041800(ppu_context* ctx) { hle_call(kNidVdecOpen, ctx); }
// 0x00041820: cellVdecStartSeq
void func_00041820(ppu_context* ctx) { hle_call(kNidVdecStartSeq, ctx); }
// 0x00041840: cellVdecDecodeAu
void func_00041840(ppu_context* ctx) { hle_call(kNidVdecDecodeAu, ctx); }
// 0x00041860: cellVdecGetPicItem
void func_00041860(ppu_context* ctx) { hle_call(kNidVdecGetPicItem, ctx); }
// 0x00041880: cellVdecGetPicture
void func_00041880(ppu_context* ctx) { hle_call(kNidVdecGetPicture, ctx); }
// 0x000418A0: cellVdecEndSeq
void func_000418A0(ppu_context* ctx) { hle_call(kNidVdecEndSeq, ctx); }
// 0x000418C0: cellVdecClose
void func_000418C0(ppu_context* ctx) { hle_call(kNidVdecClose, ctx); }
// 0x000418E0: cellSailPlayerInitialize2
void func_000418E0(ppu_context* ctx) { hle_call(kNidSailPlayerInitialize2, ctx); }
// 0x00041900: cellSailPlayerBoot
void func_00041900(ppu_context* ctx) { hle_call(kNidSailPlayerBoot, ctx); }
// 0x00041920: cellSailPlayerStart
void func_00041920(ppu_context* ctx) { hle_call(kNidSailPlayerStart, ctx); }
// 0x00041940: cellSailPlayerDestroy
void func_00041940(ppu_context* ctx) { hle_call(kNidSailPlayerDestroy, ctx); }
// 0x00041960: _sys_snprintf
void func_00041960(ppu_context* ctx) { hle_call(kNidSysSnprintf, ctx); }
