// The draw step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_draw.h"

using namespace sample;
using namespace sample::draw;

static_assert(kFnStep == 0x00014000 && kFnStubAddressToOffset == 0x00014800 && kFnStubGetControlRegister == 0x00014820);

// 0x00014000: step_draw: the fragment program and the vertices copied into local
// memory, the step's commands copied to the context's current position, put moved
// past them, then 1 ms sleeps until the drain's get has reached put
void func_00014000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31..r28,-8..-32(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 24, ctx->gpr[29]);
  vm_st64(ea(ctx->gpr[1]) - 32, ctx->gpr[28]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // r31 = the context record, r30 = its current position; the commands must fit before end
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kGcmContextPtr)));
  if (uint32_t(ctx->gpr[31]) == 0) goto fail;
  ctx->gpr[30] = vm_ld32(ea(ctx->gpr[31]) + 8);
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[31]) + 4);
  if (uint32_t(ctx->gpr[30]) + kCommandBytes > uint32_t(ctx->gpr[9])) goto fail;

  // the fragment program to local memory, word by word
  ctx->gpr[9] = 0;
  ctx->gpr[10] = ctx->gpr[2] + toc(kFragmentRec);
  ctx->gpr[11] = kGcmLocalBase + kFragmentOffset;
loc_00014050:
  vm_st32(ea(ctx->gpr[11] + ctx->gpr[9]), vm_ld32(ea(ctx->gpr[10] + ctx->gpr[9])));
  ctx->gpr[9] += 4;
  if (uint32_t(ctx->gpr[9]) < sizeof kFragmentProgram) goto loc_00014050;
  // the vertices to local memory
  ctx->gpr[9] = 0;
  ctx->gpr[10] = ctx->gpr[2] + toc(kVertexRec);
  ctx->gpr[11] = kGcmLocalBase + kVertexOffset;
loc_00014074:
  vm_st32(ea(ctx->gpr[11] + ctx->gpr[9]), vm_ld32(ea(ctx->gpr[10] + ctx->gpr[9])));
  ctx->gpr[9] += 4;
  if (uint32_t(ctx->gpr[9]) < kVertexFloats * 4) goto loc_00014074;
  // the commands to the command buffer at current
  ctx->gpr[9] = 0;
  ctx->gpr[10] = ctx->gpr[2] + toc(kCommandRec);
loc_00014094:
  vm_st32(ea(ctx->gpr[30] + ctx->gpr[9]), vm_ld32(ea(ctx->gpr[10] + ctx->gpr[9])));
  ctx->gpr[9] += 4;
  if (uint32_t(ctx->gpr[9]) < kCommandBytes) goto loc_00014094;
  // current += the commands' bytes
  ctx->gpr[30] += kCommandBytes;
  vm_st32(ea(ctx->gpr[31]) + 8, uint32_t(ctx->gpr[30]));

  // cellGcmAddressToOffset(current, &offset): r29 = the new put
  ctx->gpr[3] = ctx->gpr[30];
  ctx->gpr[4] = ctx->gpr[2] + toc(kOffset);
  ctx->lr = 0x000140C8;
  func_00014800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[29] = vm_ld32(ea(ctx->gpr[2] + toc(kOffset)));
  // r28 = cellGcmGetControlRegister(): {put, get, reference}; stw r29,0(r28)
  ctx->lr = 0x000140DC;
  func_00014820(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[28] = uint32_t(ctx->gpr[3]);
  if (uint32_t(ctx->gpr[28]) == 0) goto fail;
  vm_st32(ea(ctx->gpr[28]), uint32_t(ctx->gpr[29]));

  // r31 counts the sleeps until get == put
  ctx->gpr[31] = 0;
loc_000140F4:
  if (vm_ld32(ea(ctx->gpr[28]) + 4) == uint32_t(ctx->gpr[29])) goto loc_00014120;
  if (uint32_t(ctx->gpr[31]) >= kSleepsMax) goto fail;
  ctx->gpr[3] = kSleepUs;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  ctx->gpr[31] += 1;
  goto loc_000140F4;

loc_00014120:
  // "sample: the RSX drained a <n>-instruction vertex program with <c> constants, a
  // fragment program in local memory and a DRAW_ARRAYS of <v> vertices"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x00014128;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = kVertexProgramInstructions;
  ctx->lr = 0x00014130;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLineConstants);
  ctx->lr = 0x00014138;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = kVertexConstantCount;
  ctx->lr = 0x00014140;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLineDraw);
  ctx->lr = 0x00014148;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = kVertexCount;
  ctx->lr = 0x00014150;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLineEnd);
  ctx->lr = 0x00014158;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001415C;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31..r28,-8..-32(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->gpr[29] = vm_ld64(ea(ctx->gpr[1]) - 24);
  ctx->gpr[28] = vm_ld64(ea(ctx->gpr[1]) - 32);
  ctx->lr = ctx->gpr[0];
}

// Import stubs.
// 0x00014800: cellGcmAddressToOffset
void func_00014800(ppu_context* ctx) { hle_call(kNidAddressToOffset, ctx); }
// 0x00014820: cellGcmGetControlRegister
void func_00014820(ppu_context* ctx) { hle_call(kNidGetControlRegister, ctx); }
