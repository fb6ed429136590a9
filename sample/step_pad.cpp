// The pad step's guest functions in the generated form.
#include "core/hle.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_pad.h"

using namespace sample;
using namespace sample::pad;

static_assert(kFnStep == 0x00042000 && kFnStubPadInit == 0x00042800 && kFnStubKbEnd == 0x000428E0);

// 0x00042000: step_pad: cellPad and cellKb started, port 0 and keyboard 0 read,
// "sample: cellPad port 0 <state>, buttons 0x<hex>, left stick <x>,<y>; cellKb
// keyboard 0 <state>, <n> keys" printed, both libraries ended
void func_00042000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // cellPadInit(1); cellKbInit(1)
  ctx->gpr[3] = 1;
  call(ctx, func_00042800, 0x00042018);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = 1;
  call(ctx, func_00042880, 0x00042028);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // cellPadGetInfo2(info); cellPadGetData(0, data)
  ctx->gpr[3] = kPadInfo;
  call(ctx, func_00042820, 0x00042038);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = 0;
  ctx->gpr[4] = kPadData;
  call(ctx, func_00042840, 0x0004204C);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // cellKbGetInfo(info); cellKbGetData(0, data)
  ctx->gpr[3] = kKbInfo;
  call(ctx, func_000428A0, 0x0004205C);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = 0;
  ctx->gpr[4] = kKbData;
  call(ctx, func_000428C0, 0x00042070);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // The button word (digital2 << 8 | digital1) as four hexadecimal digits; r8 counts.
  ctx->gpr[9] = uint32_t(vm_ld16(kPadData + 4 + 2 * 3)) << 8 | vm_ld16(kPadData + 4 + 2 * 2);
  ctx->gpr[8] = 0;
loc_00042090:
  ctx->gpr[10] = (ctx->gpr[9] >> (12 - 4 * ctx->gpr[8])) & 15;
  vm_st8(ea(kHex + ctx->gpr[8]), vm_ld8(ea(kHexDigits + ctx->gpr[10])));
  ctx->gpr[8] += 1;
  if (uint32_t(ctx->gpr[8]) < 4) goto loc_00042090;
  vm_st8(kHex + 4, 0);

  // "sample: cellPad port 0 connected, buttons 0x...., left stick x,y"
  ctx->gpr[3] = kStrPad;
  call(ctx, func_00010700, 0x000420C0);
  ctx->gpr[3] = (vm_ld32(kPadInfo + 12) & 1) ? kStrConnected : kStrDisconnected;
  call(ctx, func_00010780, 0x000420D4);
  ctx->gpr[3] = kStrButtons;
  call(ctx, func_00010780, 0x000420DC);
  ctx->gpr[3] = kHex;
  call(ctx, func_00010780, 0x000420E4);
  ctx->gpr[3] = kStrStick;
  call(ctx, func_00010780, 0x000420EC);
  ctx->gpr[3] = vm_ld16(kPadData + 4 + 2 * 6);
  call(ctx, func_00010800, 0x000420F4);
  ctx->gpr[3] = kStrComma;
  call(ctx, func_00010780, 0x000420FC);
  ctx->gpr[3] = vm_ld16(kPadData + 4 + 2 * 7);
  call(ctx, func_00010800, 0x00042104);
  // "; cellKb keyboard 0 connected, n keys"
  ctx->gpr[3] = kStrKb;
  call(ctx, func_00010780, 0x0004210C);
  ctx->gpr[3] = vm_ld8(kKbInfo + 12) ? kStrConnected : kStrDisconnected;
  call(ctx, func_00010780, 0x00042120);
  ctx->gpr[3] = kStrSep;
  call(ctx, func_00010780, 0x00042128);
  ctx->gpr[3] = vm_ld32(kKbData + 8);
  call(ctx, func_00010800, 0x00042130);
  ctx->gpr[3] = kStrKeys;
  call(ctx, func_00010780, 0x00042138);
  call(ctx, func_00010880, 0x0004213C);

  // cellPadEnd(); cellKbEnd()
  call(ctx, func_00042860, 0x00042140);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  call(ctx, func_000428E0, 0x0004214C);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = kStrFailed;
out:
  // addi r1,r1,128 / ld r0,16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->lr = ctx->gpr[0];
}

// Import stubs.
// 0x00042800: cellPadInit
void func_00042800(ppu_context* ctx) { hle_call(kNidPadInit, ctx); }
// 0x00042820: cellPadGetInfo2
void func_00042820(ppu_context* ctx) { hle_call(kNidPadGetInfo2, ctx); }
// 0x00042840: cellPadGetData
void func_00042840(ppu_context* ctx) { hle_call(kNidPadGetData, ctx); }
// 0x00042860: cellPadEnd
void func_00042860(ppu_context* ctx) { hle_call(kNidPadEnd, ctx); }
// 0x00042880: cellKbInit
void func_00042880(ppu_context* ctx) { hle_call(kNidKbInit, ctx); }
// 0x000428A0: cellKbGetInfo
void func_000428A0(ppu_context* ctx) { hle_call(kNidKbGetInfo, ctx); }
// 0x000428C0: cellKbGetData
void func_000428C0(ppu_context* ctx) { hle_call(kNidKbGetData, ctx); }
// 0x000428E0: cellKbEnd
void func_000428E0(ppu_context* ctx) { hle_call(kNidKbEnd, ctx); }
