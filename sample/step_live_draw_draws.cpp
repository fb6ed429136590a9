// The live-draw triangle step's guest functions in the generated form.
#include <cstring>

#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_live_draw_draws.h"

using namespace sample::live_draw_draws;
using sample::call;
using sample::ea;
using sample::kGcmContextPtr;
using sample::kGcmLocalBase;
using sample::toc;

static_assert(kFnStep == 0x00049000 && kFnOpenIn == 0x00049400 && kFnNewestDump == 0x00049600);
static_assert(kFnStubFsOpendir == 0x00049800 && kFnStubAddressToOffset == 0x00049940);
static_assert(kFnSubmit == 0x00049A00 && kFnReadPixel == 0x00049C00 && kFnWaitNewer == 0x00049E00);

namespace {
// lfs: a big-endian float of guest memory.
double lfs(uint32_t a) { return double(vm_ldf32(a)); }
// The fragment program's constant lanes lie with their 16-bit halves swapped.
double lfs_swapped(uint32_t a) {
  uint32_t w = uint32_t(vm_ld32(a));
  w = (w << 16) | (w >> 16);
  float f;
  std::memcpy(&f, &w, 4);
  return double(f);
}
}  // namespace

// 0x00049000: step_live_draw_draws: no dump directory, nothing to do; else the
// triangle drawn into display buffer 0 and flipped; once a newer frame dump than
// before holds its centre pixel, that pixel and the corner are checked; then the
// shader cache's files are counted by stage
void func_00049000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31..r26,-8..-48(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  for (uint32_t r = 26; r < 32; r++) vm_st64(ea(ctx->gpr[1]) - 8 * (32 - r), ctx->gpr[r]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // r27 = newest_dump(): -2 without the dump directory (not the live-draw run)
  call(ctx, func_00049600, 0x00049034);
  ctx->gpr[27] = ctx->gpr[3];
  if (int32_t(ctx->gpr[27]) == -2) goto none;
  // the fragment program and the vertices to local memory, word by word
  for (ctx->gpr[9] = 0; uint32_t(ctx->gpr[9]) < sizeof sample::kFragmentProgram; ctx->gpr[9] += 4)
    vm_st32(ea(kGcmLocalBase + kFragmentOffset + ctx->gpr[9]), vm_ld32(ea(kFragmentRec + ctx->gpr[9])));
  for (ctx->gpr[9] = 0; uint32_t(ctx->gpr[9]) < sizeof kVertices; ctx->gpr[9] += 4)
    vm_st32(ea(kGcmLocalBase + kVertexOffset + ctx->gpr[9]), vm_ld32(ea(kVertexRec + ctx->gpr[9])));
  // submit(commands)
  ctx->gpr[3] = kCommandRec;
  call(ctx, func_00049A00, 0x00049060);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // wait_newer until a dump newer than r27 reads back whole and shows the triangle
  // (a late present of an earlier flip only moves r27 on)
  vm_st32(ea(kSleeps), 0);
  goto loc_000490F4;
loc_000490F0:
  ctx->gpr[27] = vm_ld32(ea(kSeen));
loc_000490F4:
  ctx->gpr[3] = ctx->gpr[27];
  call(ctx, func_00049E00, 0x00049110);
  if (int32_t(ctx->gpr[3]) < 0) goto fail;
  // open "dir/name"; r26 = 0 while everything read back as far as the centre pixel
  ctx->gpr[3] = kStrDumpDir;
  ctx->gpr[4] = kBestName;
  call(ctx, func_00049400, 0x00049128);
  if (uint32_t(ctx->gpr[3]) != 0) goto loc_000490F4;
  ctx->gpr[26] = 0;
  ctx->gpr[3] = vm_ld32(ea(kFd));
  ctx->gpr[4] = kBuf;
  ctx->gpr[5] = kHeaderBytes + 3;
  ctx->gpr[6] = kCount;
  call(ctx, func_00049880, 0x0004915C);
  if (uint32_t(ctx->gpr[3]) != 0 || vm_ld64(ea(kCount)) != kHeaderBytes + 3) ctx->gpr[26] = 1;
  // cellFsLseek(fd, header + 3 x (row x width + column) of the centre, SEEK_SET, &pos); 3 bytes
  ctx->gpr[3] = vm_ld32(ea(kFd));
  ctx->gpr[4] = kHeaderBytes + 3 * ((kHeight / 2) * kWidth + kWidth / 2);
  ctx->gpr[5] = 0;
  ctx->gpr[6] = kCount;
  call(ctx, func_000498A0, 0x00049184);
  if (uint32_t(ctx->gpr[3]) != 0) ctx->gpr[26] = 1;
  ctx->gpr[3] = vm_ld32(ea(kFd));
  ctx->gpr[4] = kPixel;
  ctx->gpr[5] = 3;
  ctx->gpr[6] = kCount;
  call(ctx, func_00049880, 0x0004919C);
  if (uint32_t(ctx->gpr[3]) != 0 || vm_ld64(ea(kCount)) != 3) ctx->gpr[26] = 1;
  ctx->gpr[3] = vm_ld32(ea(kFd));
  call(ctx, func_000498C0, 0x000491AC);
  // still being written: once more
  if (uint32_t(ctx->gpr[26]) != 0) goto loc_000490F4;

  // the header the target's; the corner the clear colour exactly
  for (ctx->gpr[9] = 0; uint32_t(ctx->gpr[9]) < kHeaderBytes; ctx->gpr[9] += 1)
    if (vm_ld8(ea(kBuf + ctx->gpr[9])) != vm_ld8(ea(kStrHeader + ctx->gpr[9]))) goto loc_000490F0;
  if (vm_ld8(ea(kBuf + kHeaderBytes)) != ((kClearColor >> 16) & 0xFF) ||
      vm_ld8(ea(kBuf + kHeaderBytes + 1)) != ((kClearColor >> 8) & 0xFF) ||
      vm_ld8(ea(kBuf + kHeaderBytes + 2)) != (kClearColor & 0xFF))
    goto loc_000490F0;
  // the centre as computed: per channel c, 255 x tint[c] x sum of weight[i] x colour[i][c]
  // (lfs / fmadds / fmuls / fctiwz), within the tolerance of what was read
  for (ctx->gpr[9] = 0; uint32_t(ctx->gpr[9]) < 3; ctx->gpr[9] += 1) {
    ctx->fpr[1] = 0.0;
    for (ctx->gpr[10] = 0; uint32_t(ctx->gpr[10]) < 3; ctx->gpr[10] += 1)
      ctx->fpr[1] = float(lfs(ea(kWeightRec + 4 * ctx->gpr[10])) *
                              lfs(ea(kVertexRec + 32 * ctx->gpr[10] + 16 + 4 * ctx->gpr[9])) +
                          ctx->fpr[1]);
    ctx->fpr[1] = float(ctx->fpr[1] * lfs_swapped(ea(kFragmentRec + 16 + 4 * ctx->gpr[9])));
    ctx->fpr[1] = float(ctx->fpr[1] * 255.0 + 0.5);
    ctx->gpr[11] = uint32_t(int32_t(ctx->fpr[1]));
    vm_st8(ea(kExpected + ctx->gpr[9]), ctx->gpr[11]);
    ctx->gpr[12] = vm_ld8(ea(kPixel + ctx->gpr[9]));
    if (int32_t(ctx->gpr[12]) - int32_t(ctx->gpr[11]) > int32_t(kTolerance) ||
        int32_t(ctx->gpr[11]) - int32_t(ctx->gpr[12]) > int32_t(kTolerance))
      goto loc_000490F0;
  }

  // The shader cache: r29 counts 'V' files, r30 'P' files; each must begin "QJSC"
  ctx->gpr[29] = 0;
  ctx->gpr[30] = 0;
  ctx->gpr[3] = kStrCacheDir;
  ctx->gpr[4] = kDirFd;
  call(ctx, func_00049800, 0x00049290);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
loc_00049298:
  ctx->gpr[3] = vm_ld32(ea(kDirFd));
  ctx->gpr[4] = kDirent;
  ctx->gpr[5] = kCount;
  call(ctx, func_00049820, 0x000492AC);
  if (uint32_t(ctx->gpr[3]) != 0 || vm_ld64(ea(kCount)) == 0) goto loc_00049350;
  // "V_" or "P_" names only (the pipeline library and temporaries are not shaders)
  ctx->gpr[10] = vm_ld8(ea(kDirent) + 2);
  if ((uint32_t(ctx->gpr[10]) != 'V' && uint32_t(ctx->gpr[10]) != 'P') || vm_ld8(ea(kDirent) + 3) != '_')
    goto loc_00049298;
  ctx->gpr[3] = kStrCacheDir;
  ctx->gpr[4] = kDirent + 2;
  call(ctx, func_00049400, 0x000492E8);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(ea(kFd));
  ctx->gpr[4] = kBuf;
  ctx->gpr[5] = 4;
  ctx->gpr[6] = kCount;
  call(ctx, func_00049880, 0x00049318);
  ctx->gpr[26] = uint32_t(ctx->gpr[3]) != 0 || vm_ld64(ea(kCount)) != 4 || vm_ld32(ea(kBuf)) != 0x514A5343;  // "QJSC"
  ctx->gpr[3] = vm_ld32(ea(kFd));
  call(ctx, func_000498C0, 0x00049330);
  if (uint32_t(ctx->gpr[26]) != 0) goto fail;
  if (uint32_t(ctx->gpr[10]) == 'V')
    ctx->gpr[29] += 1;
  else
    ctx->gpr[30] += 1;
  goto loc_00049298;
loc_00049350:
  ctx->gpr[3] = vm_ld32(ea(kDirFd));
  call(ctx, func_00049840, 0x00049358);
  if (uint32_t(ctx->gpr[29]) == 0 || uint32_t(ctx->gpr[30]) == 0) goto fail;

  // the step's line
  ctx->gpr[3] = kStrLine;
  call(ctx, func_00010700, 0x00049368);
  call(ctx, func_00010880, 0x0004936C);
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

// 0x00049400: open_in (r3 directory, r4 name): "directory/name" built in path and
// opened for reading into fd; r3 = cellFsOpen's result
void func_00049400(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / stdu r1,-64(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 64, ctx->gpr[1]);
  ctx->gpr[1] -= 64;
  ctx->gpr[6] = kPath;
  // lbz r7,0(r3) / stb r7,0(r6) / addi: the directory up to its zero
  for (ctx->gpr[7] = vm_ld8(ea(ctx->gpr[3])); ctx->gpr[7] != 0; ctx->gpr[7] = vm_ld8(ea(ctx->gpr[3]))) {
    vm_st8(ea(ctx->gpr[6]), ctx->gpr[7]);
    ctx->gpr[3] += 1;
    ctx->gpr[6] += 1;
  }
  vm_st8(ea(ctx->gpr[6]), '/');
  ctx->gpr[6] += 1;
  // then the name with its zero (bounded by the 0x100-byte buffer)
  do {
    ctx->gpr[7] = vm_ld8(ea(ctx->gpr[4]));
    vm_st8(ea(ctx->gpr[6]), ctx->gpr[7]);
    ctx->gpr[4] += 1;
    ctx->gpr[6] += 1;
  } while (ctx->gpr[7] != 0 && ctx->gpr[6] - kPath < 0xFF);
  vm_st8(ea(kPath + 0xFF), 0);
  // cellFsOpen(path, read-only, &fd, 0, 0)
  ctx->gpr[3] = kPath;
  ctx->gpr[4] = 0;
  ctx->gpr[5] = kFd;
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  call(ctx, func_00049860, 0x00049478);
  // addi r1,r1,64 / ld r0,16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 64;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->lr = ctx->gpr[0];
}

// 0x00049600: newest_dump: r3 = the highest frame number among the dump directory's
// "frame_NNNNNN.ppm" (its name left in best_name), -1 without any, -2 without the
// directory
void func_00049600(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-64(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 64, ctx->gpr[1]);
  ctx->gpr[1] -= 64;
  // cellFsOpendir(dump dir, &fd)
  ctx->gpr[3] = kStrDumpDir;
  ctx->gpr[4] = kDirFd;
  call(ctx, func_00049800, 0x00049628);
  ctx->gpr[31] = uint32_t(-2);
  if (uint32_t(ctx->gpr[3]) != 0) goto out;
  ctx->gpr[31] = uint32_t(-1);
loc_00049638:
  // cellFsReaddir(fd, &dirent, &count): 0 bytes, the end
  ctx->gpr[3] = vm_ld32(ea(kDirFd));
  ctx->gpr[4] = kDirent;
  ctx->gpr[5] = kCount;
  call(ctx, func_00049820, 0x0004964C);
  if (uint32_t(ctx->gpr[3]) != 0 || vm_ld64(ea(kCount)) == 0) goto loc_000496B0;
  // d_namlen 16, "frame_" then six digits into r10
  if (vm_ld8(ea(kDirent) + 1) != 16 || vm_ld8(ea(kDirent) + 2) != 'f' || vm_ld8(ea(kDirent) + 7) != '_')
    goto loc_00049638;
  ctx->gpr[10] = 0;
  for (ctx->gpr[9] = 8; uint32_t(ctx->gpr[9]) < 14; ctx->gpr[9] += 1) {
    ctx->gpr[11] = vm_ld8(ea(kDirent + ctx->gpr[9]));
    if (uint32_t(ctx->gpr[11]) < '0' || uint32_t(ctx->gpr[11]) > '9') goto loc_00049638;
    ctx->gpr[10] = ctx->gpr[10] * 10 + (ctx->gpr[11] - '0');
  }
  if (int32_t(ctx->gpr[10]) <= int32_t(ctx->gpr[31])) goto loc_00049638;
  ctx->gpr[31] = ctx->gpr[10];
  for (ctx->gpr[9] = 0; uint32_t(ctx->gpr[9]) < 16; ctx->gpr[9] += 1)
    vm_st8(ea(kBestName + ctx->gpr[9]), vm_ld8(ea(kDirent + 2 + ctx->gpr[9])));
  vm_st8(ea(kBestName + 16), 0);
  goto loc_00049638;
loc_000496B0:
  ctx->gpr[3] = vm_ld32(ea(kDirFd));
  call(ctx, func_00049840, 0x000496B8);
out:
  ctx->gpr[3] = ctx->gpr[31];
  // addi r1,r1,64 / ld r0,16(r1) / ld r31,-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 64;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->lr = ctx->gpr[0];
}

// 0x00049A00: submit (r3 a command record): its words at the context's current if
// they fit before end, then _cellGcmSetFlipCommand(ctx, 0), and put = the offset of
// the new current; r3 = 0, else 1
void func_00049A00(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31..r26,-8..-48(r1) / stdu r1,-96(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  for (uint32_t r = 26; r < 32; r++) vm_st64(ea(ctx->gpr[1]) - 8 * (32 - r), ctx->gpr[r]);
  vm_st64(ea(ctx->gpr[1]) - 96, ctx->gpr[1]);
  ctx->gpr[1] -= 96;
  ctx->gpr[29] = ctx->gpr[3];
  // r28 = cellGcmGetControlRegister()
  call(ctx, func_00049900, 0x00049A24);
  ctx->gpr[28] = uint32_t(ctx->gpr[3]);
  if (uint32_t(ctx->gpr[28]) == 0) goto fail;
  // r31 = the context record, r30 = its current; the r26 words go there if they fit
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kGcmContextPtr)));
  if (uint32_t(ctx->gpr[31]) == 0) goto fail;
  ctx->gpr[30] = vm_ld32(ea(ctx->gpr[31]) + 8);
  ctx->gpr[26] = vm_ld32(ea(ctx->gpr[29]));
  if (uint32_t(ctx->gpr[30]) + 4 * uint32_t(ctx->gpr[26]) + 16 > vm_ld32(ea(ctx->gpr[31]) + 4)) goto fail;
  for (ctx->gpr[9] = 0; uint32_t(ctx->gpr[9]) < uint32_t(ctx->gpr[26]); ctx->gpr[9] += 1)
    vm_st32(ea(ctx->gpr[30] + 4 * ctx->gpr[9]), vm_ld32(ea(ctx->gpr[29] + 4 + 4 * ctx->gpr[9])));
  ctx->gpr[30] += 4 * ctx->gpr[26];
  vm_st32(ea(ctx->gpr[31]) + 8, uint32_t(ctx->gpr[30]));
  // _cellGcmSetFlipCommand(ctx, 0); cellGcmAddressToOffset(current, &offset); put = offset
  ctx->gpr[3] = ctx->gpr[31];
  ctx->gpr[4] = 0;
  call(ctx, func_00049920, 0x00049AA0);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[31]) + 8);
  ctx->gpr[4] = kOffset;
  call(ctx, func_00049940, 0x00049AB0);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  vm_st32(ea(ctx->gpr[28]), vm_ld32(ea(kOffset)));
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = 1;
out:
  // addi r1,r1,96 / ld r0,16(r1) / ld r31..r26 / mtlr r0 / blr
  ctx->gpr[1] += 96;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  for (uint32_t r = 26; r < 32; r++) ctx->gpr[r] = vm_ld64(ea(ctx->gpr[1]) - 8 * (32 - r));
  ctx->lr = ctx->gpr[0];
}

// 0x00049C00: read_pixel (r3 x, r4 y): the newest dump (best_name) opened, the 3
// bytes of pixel (x, y) read into pixel; r3 = 0 when they all were, else 1
void func_00049C00(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,r30,-8,-16(r1) / stdu r1,-80(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 80, ctx->gpr[1]);
  ctx->gpr[1] -= 80;
  // r31 = header + 3 x (y x width + x)
  ctx->gpr[31] = kHeaderBytes + 3 * (uint32_t(ctx->gpr[4]) * kWidth + uint32_t(ctx->gpr[3]));
  ctx->gpr[30] = 1;
  ctx->gpr[3] = kStrDumpDir;
  ctx->gpr[4] = kBestName;
  call(ctx, func_00049400, 0x00049C38);
  if (uint32_t(ctx->gpr[3]) != 0) goto out;
  // cellFsLseek(fd, r31, SEEK_SET, &pos); cellFsRead(fd, pixel, 3, &count); close
  ctx->gpr[3] = vm_ld32(ea(kFd));
  ctx->gpr[4] = ctx->gpr[31];
  ctx->gpr[5] = 0;
  ctx->gpr[6] = kCount;
  call(ctx, func_000498A0, 0x00049C58);
  if (uint32_t(ctx->gpr[3]) == 0) {
    ctx->gpr[3] = vm_ld32(ea(kFd));
    ctx->gpr[4] = kPixel;
    ctx->gpr[5] = 3;
    ctx->gpr[6] = kCount;
    call(ctx, func_00049880, 0x00049C70);
    if (uint32_t(ctx->gpr[3]) == 0 && vm_ld64(ea(kCount)) == 3) ctx->gpr[30] = 0;
  }
  ctx->gpr[3] = vm_ld32(ea(kFd));
  call(ctx, func_000498C0, 0x00049C84);
  ctx->gpr[3] = ctx->gpr[30];
out:
  // addi r1,r1,80 / ld r0,16(r1) / ld r31,r30 / mtlr r0 / blr
  ctx->gpr[1] += 80;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->lr = ctx->gpr[0];
}

// 0x00049E00: wait_newer (r3 the number read last): 1 ms sleeps (counted in sleeps)
// until newest_dump() answers more than r3; r3 = that number, stored in seen, or -1
// once sleeps has reached the limit
void func_00049E00(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-64(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 64, ctx->gpr[1]);
  ctx->gpr[1] -= 64;
  ctx->gpr[31] = ctx->gpr[3];
loc_00049E20:
  ctx->gpr[3] = uint32_t(-1);
  if (vm_ld32(ea(kSleeps)) >= kSleepsMax) goto out;
  ctx->gpr[3] = kSleepUs;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  vm_st32(ea(kSleeps), vm_ld32(ea(kSleeps)) + 1);
  call(ctx, func_00049600, 0x00049E50);
  if (int32_t(ctx->gpr[3]) <= int32_t(ctx->gpr[31])) goto loc_00049E20;
  vm_st32(ea(kSeen), uint32_t(ctx->gpr[3]));
out:
  // addi r1,r1,64 / ld r0,16(r1) / ld r31,-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 64;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->lr = ctx->gpr[0];
}

// Import stubs.
// 0x00049800: cellFsOpendir
void func_00049800(ppu_context* ctx) { hle_call(sample::kNidFsOpendir, ctx); }
// 0x00049820: cellFsReaddir
void func_00049820(ppu_context* ctx) { hle_call(sample::kNidFsReaddir, ctx); }
// 0x00049840: cellFsClosedir
void func_00049840(ppu_context* ctx) { hle_call(sample::kNidFsClosedir, ctx); }
// 0x00049860: cellFsOpen
void func_00049860(ppu_context* ctx) { hle_call(sample::kNidFsOpen, ctx); }
// 0x00049880: cellFsRead
void func_00049880(ppu_context* ctx) { hle_call(sample::kNidFsRead, ctx); }
// 0x000498A0: cellFsLseek
void func_000498A0(ppu_context* ctx) { hle_call(sample::kNidFsLseek, ctx); }
// 0x000498C0: cellFsClose
void func_000498C0(ppu_context* ctx) { hle_call(sample::kNidFsClose, ctx); }
// 0x00049900: cellGcmGetControlRegister
void func_00049900(ppu_context* ctx) { hle_call(sample::drain::kNidGetControlRegister, ctx); }
// 0x00049920: _cellGcmSetFlipCommand
void func_00049920(ppu_context* ctx) { hle_call(sample::drain::kNidSetFlipCommand, ctx); }
// 0x00049940: cellGcmAddressToOffset
void func_00049940(ppu_context* ctx) { hle_call(sample::drain::kNidAddressToOffset, ctx); }
