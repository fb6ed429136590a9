// The picture step's guest functions in the generated form.
#include "core/hle.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_picture.h"

using namespace sample;
using namespace sample::picture;

static_assert(picture::kFnStep == 0x0001A000 && picture::kFnStubFsOpen == 0x0001A800 &&
              picture::kFnStubSnprintf == 0x0001A940);

// 0x0001A000: step_picture: SAMPLE.PNG read whole, decoded from memory to RGBA,
// the pixels hashed and the line printed
void func_0001A000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r29..r31 / stdu r1,-144(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 24, ctx->gpr[29]);
  vm_st64(ea(ctx->gpr[1]) - 144, ctx->gpr[1]);
  ctx->gpr[1] -= 144;

  // cellFsOpen(path, read-only, &fd, 0, 0); cellFsRead(fd, file, max, &read); cellFsClose(fd)
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrPath);
  ctx->gpr[4] = 0;
  ctx->gpr[5] = ctx->gpr[2] + toc(kFd);
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  ctx->lr = 0x0001A040;
  func_0001A800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kFd)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kFile);
  ctx->gpr[5] = kFileMax;
  ctx->gpr[6] = ctx->gpr[2] + toc(kRead);
  ctx->lr = 0x0001A060;
  func_0001A820(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kFd)));
  ctx->lr = 0x0001A070;
  func_0001A840(ctx);
  ppu_drain_tail(ctx);
  // A file that filled the whole buffer may have been cut.
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[2] + toc(kRead)));
  if (ctx->gpr[31] == 0 || ctx->gpr[31] >= kFileMax) goto fail;

  // cellPngDecCreate(&main, 0, 0)
  ctx->gpr[3] = ctx->gpr[2] + toc(kMain);
  ctx->gpr[4] = 0;
  ctx->gpr[5] = 0;
  ctx->lr = 0x0001A098;
  func_0001A860(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // The source: a buffer in guest memory {1, 0, 0, 0, file, read}.
  vm_st32(ea(ctx->gpr[2] + toc(kSource)), 1);
  vm_st32(ea(ctx->gpr[2] + toc(kSource)) + 20, uint32_t(ctx->gpr[2] + toc(kFile)));
  vm_st32(ea(ctx->gpr[2] + toc(kSource)) + 24, uint32_t(ctx->gpr[31]));
  // cellPngDecOpen(main, &sub, &source, 0)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kMain)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kSub);
  ctx->gpr[5] = ctx->gpr[2] + toc(kSource);
  ctx->gpr[6] = 0;
  ctx->lr = 0x0001A0D8;
  func_0001A880(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_destroy;

  // cellPngDecReadHeader(main, sub, &header): 32 x 16
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kMain)));
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kSub)));
  ctx->gpr[5] = ctx->gpr[2] + toc(kHeader);
  ctx->lr = 0x0001A0F4;
  func_0001A8A0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_destroy;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kHeader))) != kWidth) goto fail_destroy;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kHeader)) + 4) != kHeight) goto fail_destroy;

  // cellPngDecSetParameter(main, sub, &in {outputColorSpace RGBA}, &out): 4 components
  vm_st32(ea(ctx->gpr[2] + toc(kInParam)) + 8, kRgba);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kMain)));
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kSub)));
  ctx->gpr[5] = ctx->gpr[2] + toc(kInParam);
  ctx->gpr[6] = ctx->gpr[2] + toc(kOutParam);
  ctx->lr = 0x0001A138;
  func_0001A8C0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_destroy;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kOutParam)) + 16) != 4) goto fail_destroy;

  // cellPngDecDecodeData(main, sub, pixels, 0, &result): status 0
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kMain)));
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kSub)));
  ctx->gpr[5] = ctx->gpr[2] + toc(kPixels);
  ctx->gpr[6] = 0;
  ctx->gpr[7] = ctx->gpr[2] + toc(kResult);
  ctx->lr = 0x0001A16C;
  func_0001A8E0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_destroy;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kResult)) + 12) != 0) goto fail_destroy;

  // FNV-1a over the rows: r31 hash, r30 byte address, r29 bytes left
  ctx->gpr[31] = kFnvBasis;
  ctx->gpr[30] = ctx->gpr[2] + toc(kPixels);
  ctx->gpr[29] = kWidth * kHeight * 4;
loc_0001A1A0:
  ctx->gpr[0] = vm_ld8(ea(ctx->gpr[30]));
  ctx->gpr[31] ^= ctx->gpr[0];
  ctx->gpr[31] *= kFnvPrime;
  ctx->gpr[30] += 1;
  ctx->gpr[29] -= 1;
  if (ctx->gpr[29] != 0) goto loc_0001A1A0;

  // cellPngDecClose(main, sub); cellPngDecDestroy(main)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kMain)));
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kSub)));
  ctx->lr = 0x0001A1D0;
  func_0001A900(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_destroy;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kMain)));
  ctx->lr = 0x0001A1E0;
  func_0001A920(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // _sys_snprintf(line, 0x100, format, width, height, hash); the line printed
  ctx->gpr[3] = ctx->gpr[2] + toc(kLine);
  ctx->gpr[4] = 0x100;
  ctx->gpr[5] = ctx->gpr[2] + toc(kStrFormat);
  ctx->gpr[6] = kWidth;
  ctx->gpr[7] = kHeight;
  ctx->gpr[8] = ctx->gpr[31];
  ctx->lr = 0x0001A208;
  func_0001A940(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kLine);
  ctx->lr = 0x0001A214;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001A218;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail_destroy:
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kMain)));
  ctx->lr = 0x0001A228;
  func_0001A920(ctx);
  ppu_drain_tail(ctx);
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,144 / ld r0,16(r1) / ld r29..r31 / mtlr r0 / blr
  ctx->gpr[1] += 144;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->gpr[29] = vm_ld64(ea(ctx->gpr[1]) - 24);
  ctx->lr = ctx->gpr[0];
}

// Import stubs.
// 0x0001A800: cellFsOpen
void func_0001A800(ppu_context* ctx) { hle_call(kNidFsOpen, ctx); }
// 0x0001A820: cellFsRead
void func_0001A820(ppu_context* ctx) { hle_call(kNidFsRead, ctx); }
// 0x0001A840: cellFsClose
void func_0001A840(ppu_context* ctx) { hle_call(kNidFsClose, ctx); }
// 0x0001A860: cellPngDecCreate
void func_0001A860(ppu_context* ctx) { hle_call(kNidPngDecCreate, ctx); }
// 0x0001A880: cellPngDecOpen
void func_0001A880(ppu_context* ctx) { hle_call(kNidPngDecOpen, ctx); }
// 0x0001A8A0: cellPngDecReadHeader
void func_0001A8A0(ppu_context* ctx) { hle_call(kNidPngDecReadHeader, ctx); }
// 0x0001A8C0: cellPngDecSetParameter
void func_0001A8C0(ppu_context* ctx) { hle_call(kNidPngDecSetParameter, ctx); }
// 0x0001A8E0: cellPngDecDecodeData
void func_0001A8E0(ppu_context* ctx) { hle_call(kNidPngDecDecodeData, ctx); }
// 0x0001A900: cellPngDecClose
void func_0001A900(ppu_context* ctx) { hle_call(kNidPngDecClose, ctx); }
// 0x0001A920: cellPngDecDestroy
void func_0001A920(ppu_context* ctx) { hle_call(kNidPngDecDestroy, ctx); }
// 0x0001A940: _sys_snprintf
void func_0001A940(ppu_context* ctx) { hle_call(kNidSysSnprintf, ctx); }
