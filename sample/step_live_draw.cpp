// The live-draw step's guest functions in the generated form.
#include "core/hle.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_live_draw.h"

using namespace sample::live_draw;
using sample::ea;
using sample::kNidFsClose;
using sample::kNidFsLseek;
using sample::kNidFsOpen;
using sample::kNidFsRead;

static_assert(kFnStep == 0x00045000 && kFnStubFsClose == 0x00045860);

// 0x00045000: step_live_draw: opens the frame dump (none: done, nothing printed),
// reads its header for the size, seeks past it, and counts in chunks the pixels of
// the clear colour 20 40 80 among all of them
void func_00045000(ppu_context* ctx) {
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
  // cellFsOpen(path, read-only, &fd, 0, 0): no dump, nothing to check
  ctx->gpr[3] = ctx->gpr[27] + (kStrPath - kData);
  ctx->gpr[4] = 0;
  ctx->gpr[5] = ctx->gpr[27] + (kFd - kData);
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  ctx->lr = 0x00045048;
  func_00045800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto none;

  // cellFsRead(fd, buf, 32, &count)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[27] + (kFd - kData)));
  ctx->gpr[4] = ctx->gpr[27] + (kBuf - kData);
  ctx->gpr[5] = kHeaderRead;
  ctx->gpr[6] = ctx->gpr[27] + (kCount - kData);
  ctx->lr = 0x00045070;
  func_00045820(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld64(ea(ctx->gpr[27] + (kCount - kData))) != kHeaderRead) goto fail;

  // "P6\n": r9 walks the header in buf (r8)
  ctx->gpr[8] = ctx->gpr[27] + (kBuf - kData);
  if (vm_ld8(ea(ctx->gpr[8])) != 'P' || vm_ld8(ea(ctx->gpr[8]) + 1) != '6' || vm_ld8(ea(ctx->gpr[8]) + 2) != '\n')
    goto fail;
  ctx->gpr[9] = 3;
  // r31 = width: decimal digits up to ' '
  ctx->gpr[31] = 0;
loc_000450A0:
  ctx->gpr[10] = vm_ld8(ea(ctx->gpr[8] + ctx->gpr[9]));
  ctx->gpr[9] += 1;
  if (uint32_t(ctx->gpr[10]) == ' ') goto loc_000450C8;
  if (uint32_t(ctx->gpr[10]) < '0' || uint32_t(ctx->gpr[10]) > '9' || ctx->gpr[9] >= kHeaderRead) goto fail;
  ctx->gpr[31] = uint32_t(ctx->gpr[31] * 10 + (ctx->gpr[10] - '0'));
  goto loc_000450A0;
loc_000450C8:
  // r30 = height: digits up to '\n'
  ctx->gpr[30] = 0;
loc_000450CC:
  ctx->gpr[10] = vm_ld8(ea(ctx->gpr[8] + ctx->gpr[9]));
  ctx->gpr[9] += 1;
  if (uint32_t(ctx->gpr[10]) == '\n') goto loc_000450F4;
  if (uint32_t(ctx->gpr[10]) < '0' || uint32_t(ctx->gpr[10]) > '9' || ctx->gpr[9] >= kHeaderRead) goto fail;
  ctx->gpr[30] = uint32_t(ctx->gpr[30] * 10 + (ctx->gpr[10] - '0'));
  goto loc_000450CC;
loc_000450F4:
  // "255\n", then the pixels begin
  if (ctx->gpr[9] + 4 > kHeaderRead || vm_ld8(ea(ctx->gpr[8] + ctx->gpr[9])) != '2' ||
      vm_ld8(ea(ctx->gpr[8] + ctx->gpr[9]) + 1) != '5' || vm_ld8(ea(ctx->gpr[8] + ctx->gpr[9]) + 2) != '5' ||
      vm_ld8(ea(ctx->gpr[8] + ctx->gpr[9]) + 3) != '\n')
    goto fail;
  ctx->gpr[9] += 4;

  // cellFsLseek(fd, header, SEEK_SET, &position)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[27] + (kFd - kData)));
  ctx->gpr[4] = ctx->gpr[9];
  ctx->gpr[5] = 0;
  ctx->gpr[6] = ctx->gpr[27] + (kCount - kData);
  ctx->lr = 0x00045148;
  func_00045840(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // r29 = pixels of the clear colour, r28 = all pixels
  ctx->gpr[29] = 0;
  ctx->gpr[28] = 0;
loc_00045158:
  // cellFsRead(fd, buf, chunk, &count): 0 is the end; whole pixels only
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[27] + (kFd - kData)));
  ctx->gpr[4] = ctx->gpr[27] + (kBuf - kData);
  ctx->gpr[5] = kChunk;
  ctx->gpr[6] = ctx->gpr[27] + (kCount - kData);
  ctx->lr = 0x00045174;
  func_00045820(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[7] = vm_ld64(ea(ctx->gpr[27] + (kCount - kData)));
  if (ctx->gpr[7] == 0) goto loc_000451D0;
  if (ctx->gpr[7] % 3 != 0) goto fail;
  ctx->gpr[9] = 0;
loc_00045198:
  // lbzx r10..r12 / cmpwi each: 0x20 0x40 0x80 counts
  ctx->gpr[10] = vm_ld8(ea(ctx->gpr[8] + ctx->gpr[9]));
  ctx->gpr[11] = vm_ld8(ea(ctx->gpr[8] + ctx->gpr[9]) + 1);
  ctx->gpr[12] = vm_ld8(ea(ctx->gpr[8] + ctx->gpr[9]) + 2);
  ctx->gpr[28] += 1;
  if (ctx->gpr[10] == 0x20 && ctx->gpr[11] == 0x40 && ctx->gpr[12] == 0x80) ctx->gpr[29] += 1;
  ctx->gpr[9] += 3;
  if (ctx->gpr[9] < ctx->gpr[7]) goto loc_00045198;
  goto loc_00045158;
loc_000451D0:
  // cellFsClose(fd); the dump must hold width x height pixels
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[27] + (kFd - kData)));
  ctx->lr = 0x000451D8;
  func_00045860(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (uint32_t(ctx->gpr[28]) != uint32_t(ctx->gpr[31] * ctx->gpr[30])) goto fail;

  // "sample: live-draw presented the cleared surface: <w>x<h>, <n> of <all> pixels 0x204080"
  ctx->gpr[3] = ctx->gpr[27] + (kStrLine - kData);
  ctx->lr = 0x000451F4;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[31];
  ctx->lr = 0x000451FC;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[27] + (kStrBy - kData);
  ctx->lr = 0x00045204;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[30];
  ctx->lr = 0x0004520C;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[27] + (kStrComma - kData);
  ctx->lr = 0x00045214;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[29];
  ctx->lr = 0x0004521C;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[27] + (kStrOf - kData);
  ctx->lr = 0x00045224;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[28];
  ctx->lr = 0x0004522C;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[27] + (kStrPixels - kData);
  ctx->lr = 0x00045234;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x00045238;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
none:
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
// 0x00045800: cellFsOpen
void func_00045800(ppu_context* ctx) { hle_call(kNidFsOpen, ctx); }
// 0x00045820: cellFsRead
void func_00045820(ppu_context* ctx) { hle_call(kNidFsRead, ctx); }
// 0x00045840: cellFsLseek
void func_00045840(ppu_context* ctx) { hle_call(kNidFsLseek, ctx); }
// 0x00045860: cellFsClose
void func_00045860(ppu_context* ctx) { hle_call(kNidFsClose, ctx); }
