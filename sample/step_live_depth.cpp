// The live-draw depth step's guest functions in the generated form.
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_live_depth.h"

using namespace sample::live_depth;
using sample::call;
using sample::ea;
using sample::kGcmLocalBase;
namespace ldd = sample::live_draw_draws;

static_assert(kFnStep == 0x0004B000);

// 0x0004B000: step_live_depth: no dump directory, nothing to do; else two frames
// (r31 = 0, then 1 after the vertex moved) of the quad, its depth resolve and a
// flip, each until a newer frame dump than before shows the frame's three pixels
void func_0004B000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31..r26,-8..-48(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  for (uint32_t r = 26; r < 32; r++) vm_st64(ea(ctx->gpr[1]) - 8 * (32 - r), ctx->gpr[r]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // r27 = newest_dump(): -2 without the dump directory (not the live-draw run)
  call(ctx, func_00049600, 0x0004B034);
  ctx->gpr[27] = ctx->gpr[3];
  if (int32_t(ctx->gpr[27]) == -2) goto none;
  // the triangle step's fragment program and this step's vertices to local memory
  for (ctx->gpr[9] = 0; uint32_t(ctx->gpr[9]) < sizeof sample::kFragmentProgram; ctx->gpr[9] += 4)
    vm_st32(ea(kGcmLocalBase + kFragmentOffset + ctx->gpr[9]), vm_ld32(ea(ldd::kFragmentRec + ctx->gpr[9])));
  for (ctx->gpr[9] = 0; uint32_t(ctx->gpr[9]) < sizeof kVertices; ctx->gpr[9] += 4)
    vm_st32(ea(kGcmLocalBase + kVertexOffset + ctx->gpr[9]), vm_ld32(ea(kVertexRec + ctx->gpr[9])));
  ctx->gpr[31] = 0;

loc_0004B070:
  // submit(commands); the sleeps of this frame's waits from 0
  ctx->gpr[3] = kCommandRec;
  call(ctx, func_00049A00, 0x0004B078);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  vm_st32(ea(ldd::kSleeps), 0);
  goto loc_0004B090;
loc_0004B08C:
  // a dump that does not show this frame: wait for a newer one
  ctx->gpr[27] = vm_ld32(ea(ldd::kSeen));
loc_0004B090:
  ctx->gpr[3] = ctx->gpr[27];
  call(ctx, func_00049E00, 0x0004B098);
  if (int32_t(ctx->gpr[3]) < 0) goto fail;
  // r26 = 0..2: the pixel under, beside, moved; each read whole (else once more) and
  // equal to the frame's expectation (else the next dump)
  for (ctx->gpr[26] = 0; uint32_t(ctx->gpr[26]) < 3; ctx->gpr[26] += 1) {
    ctx->gpr[3] = uint32_t(ctx->gpr[26]) == 0 ? kUnderX : uint32_t(ctx->gpr[26]) == 1 ? kBesideX : kMovedPixelX;
    ctx->gpr[4] = kRow;
    call(ctx, func_00049C00, 0x0004B0E0);
    if (uint32_t(ctx->gpr[3]) != 0) goto loc_0004B090;
    ctx->gpr[10] = uint32_t(vm_ld8(ea(ldd::kPixel)) << 16 | vm_ld8(ea(ldd::kPixel + 1)) << 8 | vm_ld8(ea(ldd::kPixel + 2)));
    if (uint32_t(ctx->gpr[10]) != vm_ld32(ea(kExpectRec + 12 * ctx->gpr[31] + 4 * ctx->gpr[26]))) goto loc_0004B08C;
  }
  if (uint32_t(ctx->gpr[31]) != 0) goto loc_0004B160;
  // the vertex moves (one word of the vertex array), and the frame once more
  vm_st32(ea(kGcmLocalBase + kVertexOffset + kMovedVertex * sample::draw::kVertexStride), vm_ld32(ea(kMovedRec)));
  ctx->gpr[31] = 1;
  goto loc_0004B070;

loc_0004B160:
  // the step's line
  ctx->gpr[3] = kStrLine;
  call(ctx, func_00010700, 0x0004B168);
  call(ctx, func_00010880, 0x0004B16C);
none:
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = kStrFailed;
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31..r26 / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  for (uint32_t r = 26; r < 32; r++) ctx->gpr[r] = vm_ld64(ea(ctx->gpr[1]) - 8 * (32 - r));
  ctx->lr = ctx->gpr[0];
}
