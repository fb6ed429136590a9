// The live-draw texture step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_drain.h"
#include "sample/step_live_textures.h"

using namespace sample::live_textures;
using sample::call;
using sample::ea;
using sample::kGcmContextPtr;
using sample::kGcmLocalBase;
using sample::toc;

static_assert(kFnStep == 0x0004A000 && kFnSubmit == 0x0004A400 && kFnProbe == 0x0004A600);
static_assert(kFnStubFsOpen == 0x0004A800 && kFnStubSetFlipCommand == 0x0004A8C0);

namespace {
// stw/lwz word copies of n bytes from a data record to local memory, as the loops below do.
void copy_words(ppu_context* ctx, uint32_t from, uint32_t to, uint32_t n) {
  ctx->gpr[9] = 0;
  ctx->gpr[10] = from;
  ctx->gpr[11] = kGcmLocalBase + to;
  while (uint32_t(ctx->gpr[9]) < n) {
    vm_st32(ea(ctx->gpr[11] + ctx->gpr[9]), vm_ld32(ea(ctx->gpr[10] + ctx->gpr[9])));
    ctx->gpr[9] += 4;
  }
}
// The prologue and epilogue of the three functions: LR and r31..r27 saved.
void enter(ppu_context* ctx) {
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  for (uint32_t r = 0; r < 5; r++) vm_st64(ea(ctx->gpr[1]) - 8 * (r + 1), ctx->gpr[31 - r]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;
}
void leave(ppu_context* ctx) {
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  for (uint32_t r = 0; r < 5; r++) ctx->gpr[31 - r] = vm_ld64(ea(ctx->gpr[1]) - 8 * (r + 1));
  ctx->lr = ctx->gpr[0];
}
// sys_timer_usleep(1 ms)
void sleep_once(ppu_context* ctx) {
  ctx->gpr[3] = kSleepUs;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
}
}  // namespace

// 0x0004A000: step_live_textures: the frame dumps so far counted (none: done, nothing
// printed), the DXT1 file read and the programs, vertices and textures put in local
// memory; the commands run and the next dump probed; the DXT1 blocks rewritten, the
// commands run again and the dump after it probed
void func_0004A000(ppu_context* ctx) {
  enter(ctx);
  ctx->gpr[27] = kData;
  // r31 = the first dump index that does not exist yet
  ctx->gpr[31] = 0;
loc_0004A020:
  ctx->gpr[3] = kStrFrames + ctx->gpr[31] * kFramePathBytes;
  ctx->gpr[4] = 0;
  ctx->gpr[5] = kFd;
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  call(ctx, func_0004A800, 0x0004A040);
  if (uint32_t(ctx->gpr[3]) != 0) goto loc_0004A070;
  ctx->gpr[3] = vm_ld32(kFd);
  call(ctx, func_0004A860, 0x0004A050);
  ctx->gpr[31] += 1;
  if (uint32_t(ctx->gpr[31]) + 2 * kTries > kFrames) goto fail;
  goto loc_0004A020;
loc_0004A070:
  // no dump at all: not the run with the frame dumps
  if (uint32_t(ctx->gpr[31]) == 0) goto none;

  // cellFsOpen(texture path) / cellFsRead(fd, buf, 32, &count) / cellFsClose(fd)
  ctx->gpr[3] = kStrTexPath;
  ctx->gpr[4] = 0;
  ctx->gpr[5] = kFd;
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  call(ctx, func_0004A800, 0x0004A094);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(kFd);
  ctx->gpr[4] = kBuf;
  ctx->gpr[5] = kDxtBytes;
  ctx->gpr[6] = kCount;
  call(ctx, func_0004A820, 0x0004A0B0);
  ctx->gpr[30] = ctx->gpr[3];
  ctx->gpr[3] = vm_ld32(kFd);
  call(ctx, func_0004A860, 0x0004A0BC);
  if (uint32_t(ctx->gpr[30]) != 0 || vm_ld64(kCount) != kDxtBytes) goto fail;

  // the fragment program, the vertices and both textures to local memory
  copy_words(ctx, kFragmentRec, kFragmentOffset, sizeof kFragmentProgram);
  copy_words(ctx, kVertexRec, kVertexOffset, kVertexFloats * 4);
  copy_words(ctx, kArgbRec, kArgbOffset, 64);
  copy_words(ctx, kBuf, kDxtOffset, kDxtBytes);

  // the commands and a flip; r29 = exact probes of the dump that shows them (a flip
  // may be presented twice, so a dump of the frame before may come first: up to
  // kTries dumps are looked at)
  call(ctx, func_0004A400, 0x0004A110);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[30] = ctx->gpr[31] + kTries;
loc_0004A118:
  ctx->gpr[3] = kStrFrames + ctx->gpr[31] * kFramePathBytes;
  ctx->gpr[4] = kProbeRec;
  ctx->gpr[5] = 8;
  call(ctx, func_0004A600, 0x0004A12C);
  ctx->gpr[29] = ctx->gpr[3];
  ctx->gpr[31] += 1;
  if (uint32_t(ctx->gpr[29]) == 8) goto loc_0004A140;
  if (uint32_t(ctx->gpr[31]) >= uint32_t(ctx->gpr[30]) || uint32_t(ctx->gpr[31]) >= kFrames) goto fail;
  goto loc_0004A118;
loc_0004A140:
  // the DXT1 blocks rewritten in place; the same commands; r28 = exact probes of a
  // following dump
  copy_words(ctx, kRewriteRec, kDxtOffset, kDxtBytes);
  call(ctx, func_0004A400, 0x0004A150);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[30] = ctx->gpr[31] + kTries;
loc_0004A158:
  if (uint32_t(ctx->gpr[31]) >= uint32_t(ctx->gpr[30]) || uint32_t(ctx->gpr[31]) >= kFrames) goto fail;
  ctx->gpr[3] = kStrFrames + ctx->gpr[31] * kFramePathBytes;
  ctx->gpr[4] = kRewrittenRec;
  ctx->gpr[5] = 4;
  call(ctx, func_0004A600, 0x0004A16C);
  ctx->gpr[28] = ctx->gpr[3];
  ctx->gpr[31] += 1;
  if (uint32_t(ctx->gpr[28]) != 4) goto loc_0004A158;

  // "sample: live-draw sampled ... texture: <n> of 8 probe pixels exact; ..."
  ctx->gpr[3] = kStrLine;
  call(ctx, func_00010700, 0x0004A190);
  ctx->gpr[3] = ctx->gpr[29];
  call(ctx, func_00010800, 0x0004A198);
  ctx->gpr[3] = kStrLineEnd;
  call(ctx, func_00010780, 0x0004A1A0);
  call(ctx, func_00010880, 0x0004A1A4);
none:
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = kStrFailed;
out:
  leave(ctx);
}

// 0x0004A400: submit: the commands copied to the context's current, a flip word
// through _cellGcmSetFlipCommand, put moved to the new current, then 1 ms sleeps until
// get reached it; r3 = 0, or 1 when something failed
void func_0004A400(ppu_context* ctx) {
  enter(ctx);
  // r31 = the context record, r30 = its current; the commands must fit before end
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kGcmContextPtr)));
  if (uint32_t(ctx->gpr[31]) == 0) goto fail;
  ctx->gpr[30] = vm_ld32(ea(ctx->gpr[31]) + 8);
  if (uint32_t(ctx->gpr[30]) + kCommandBytes + 64 > vm_ld32(ea(ctx->gpr[31]) + 4)) goto fail;
  ctx->gpr[9] = 0;
loc_0004A430:
  vm_st32(ea(ctx->gpr[30] + ctx->gpr[9]), vm_ld32(kCommandRec + uint32_t(ctx->gpr[9])));
  ctx->gpr[9] += 4;
  if (uint32_t(ctx->gpr[9]) < kCommandBytes) goto loc_0004A430;
  ctx->gpr[30] += kCommandBytes;
  vm_st32(ea(ctx->gpr[31]) + 8, uint32_t(ctx->gpr[30]));
  // _cellGcmSetFlipCommand(ctx, buffer)
  ctx->gpr[3] = ctx->gpr[31];
  ctx->gpr[4] = kFlipBuffer;
  call(ctx, func_0004A8C0, 0x0004A468);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // cellGcmAddressToOffset(current, &put): r29 = put
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[31]) + 8);
  ctx->gpr[4] = kPutOffset;
  call(ctx, func_0004A880, 0x0004A47C);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[29] = vm_ld32(kPutOffset);
  // r28 = cellGcmGetControlRegister(): {put, get, reference}; stw r29,0(r28)
  call(ctx, func_0004A8A0, 0x0004A490);
  ctx->gpr[28] = uint32_t(ctx->gpr[3]);
  if (uint32_t(ctx->gpr[28]) == 0) goto fail;
  vm_st32(ea(ctx->gpr[28]), uint32_t(ctx->gpr[29]));
  ctx->gpr[27] = 0;
loc_0004A4A8:
  if (vm_ld32(ea(ctx->gpr[28]) + 4) == uint32_t(ctx->gpr[29])) goto done;
  if (uint32_t(ctx->gpr[27]) >= kSleepsMax) goto fail;
  sleep_once(ctx);
  ctx->gpr[27] += 1;
  goto loc_0004A4A8;
done:
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = 1;
out:
  leave(ctx);
}

// 0x0004A600: probe (r3 dump path, r4 probes {x, y, rgb}, r5 count): 1 ms sleeps until
// the dump is whole (its size that of a 1280 x 720 PPM), then each probe's pixel read
// at its place; r3 = the probes whose pixel matched
void func_0004A600(ppu_context* ctx) {
  enter(ctx);
  ctx->gpr[31] = ctx->gpr[3];
  ctx->gpr[30] = ctx->gpr[4];
  ctx->gpr[29] = ctx->gpr[5];
  ctx->gpr[28] = 0;  // sleeps
  ctx->gpr[27] = 0;  // exact probes
loc_0004A620:
  ctx->gpr[3] = ctx->gpr[31];
  ctx->gpr[4] = 0;
  ctx->gpr[5] = kFd;
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  call(ctx, func_0004A800, 0x0004A638);
  if (uint32_t(ctx->gpr[3]) != 0) goto loc_0004A680;
  // cellFsLseek(fd, 0, SEEK_END, &position): whole once it has every pixel
  ctx->gpr[3] = vm_ld32(kFd);
  ctx->gpr[4] = 0;
  ctx->gpr[5] = 2;
  ctx->gpr[6] = kCount;
  call(ctx, func_0004A840, 0x0004A654);
  if (uint32_t(ctx->gpr[3]) == 0 && vm_ld64(kCount) == kPpmBytes) goto loc_0004A6A0;
  ctx->gpr[3] = vm_ld32(kFd);
  call(ctx, func_0004A860, 0x0004A670);
loc_0004A680:
  if (uint32_t(ctx->gpr[28]) >= kSleepsMax) goto out_count;
  sleep_once(ctx);
  ctx->gpr[28] += 1;
  goto loc_0004A620;
loc_0004A6A0:
  // r26-free loop: r29 counts the probes down, r30 walks them
  if (uint32_t(ctx->gpr[29]) == 0) goto loc_0004A740;
  // cellFsLseek(fd, header + (y * width + x) * 3, SEEK_SET, &position)
  ctx->gpr[3] = vm_ld32(kFd);
  ctx->gpr[4] = kPpmHeader + (uint64_t(vm_ld32(ea(ctx->gpr[30]) + 4)) * kWidth + vm_ld32(ea(ctx->gpr[30]))) * 3;
  ctx->gpr[5] = 0;
  ctx->gpr[6] = kCount;
  call(ctx, func_0004A840, 0x0004A6D0);
  if (uint32_t(ctx->gpr[3]) != 0) goto loc_0004A730;
  // cellFsRead(fd, buf, 3, &count)
  ctx->gpr[3] = vm_ld32(kFd);
  ctx->gpr[4] = kBuf;
  ctx->gpr[5] = 3;
  ctx->gpr[6] = kCount;
  call(ctx, func_0004A820, 0x0004A6EC);
  if (uint32_t(ctx->gpr[3]) != 0 || vm_ld64(kCount) != 3) goto loc_0004A730;
  ctx->gpr[10] = uint32_t(vm_ld8(kBuf)) << 16 | uint32_t(vm_ld8(kBuf + 1)) << 8 | vm_ld8(kBuf + 2);
  if (uint32_t(ctx->gpr[10]) == vm_ld32(ea(ctx->gpr[30]) + 8)) ctx->gpr[27] += 1;
loc_0004A730:
  ctx->gpr[30] += 12;
  ctx->gpr[29] -= 1;
  goto loc_0004A6A0;
loc_0004A740:
  ctx->gpr[3] = vm_ld32(kFd);
  call(ctx, func_0004A860, 0x0004A748);
out_count:
  ctx->gpr[3] = ctx->gpr[27];
  leave(ctx);
}

// Import stubs.
// 0x0004A800: cellFsOpen
void func_0004A800(ppu_context* ctx) { hle_call(sample::kNidFsOpen, ctx); }
// 0x0004A820: cellFsRead
void func_0004A820(ppu_context* ctx) { hle_call(sample::kNidFsRead, ctx); }
// 0x0004A840: cellFsLseek
void func_0004A840(ppu_context* ctx) { hle_call(sample::kNidFsLseek, ctx); }
// 0x0004A860: cellFsClose
void func_0004A860(ppu_context* ctx) { hle_call(sample::kNidFsClose, ctx); }
// 0x0004A880: cellGcmAddressToOffset
void func_0004A880(ppu_context* ctx) { hle_call(sample::drain::kNidAddressToOffset, ctx); }
// 0x0004A8A0: cellGcmGetControlRegister
void func_0004A8A0(ppu_context* ctx) { hle_call(sample::drain::kNidGetControlRegister, ctx); }
// 0x0004A8C0: _cellGcmSetFlipCommand
void func_0004A8C0(ppu_context* ctx) { hle_call(sample::drain::kNidSetFlipCommand, ctx); }
