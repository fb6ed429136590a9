// The ATRAC step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_atrac.h"

using namespace sample;
using namespace sample::atrac;

static_assert(atrac::kFnStep == 0x00040000 && atrac::kFnStubFsOpen == 0x00040800 &&
              atrac::kFnStubSnprintf == 0x000408E0);

// 0x00040000: step_atrac: SAMPLE.AT3 read whole into an allocated block, decoded run
// after run until the finish flag, every run's bytes hashed and the line printed
void func_00040000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r27..r31 / stdu r1,-160(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 24, ctx->gpr[29]);
  vm_st64(ea(ctx->gpr[1]) - 32, ctx->gpr[28]);
  vm_st64(ea(ctx->gpr[1]) - 40, ctx->gpr[27]);
  vm_st64(ea(ctx->gpr[1]) - 160, ctx->gpr[1]);
  ctx->gpr[1] -= 160;

  // sys_memory_allocate(64 KiB, 64 KiB pages, &mem_addr): r31 the block
  ctx->gpr[3] = kBlockSize;
  ctx->gpr[4] = kMemPage64K;
  ctx->gpr[5] = kBlockAddr;
  ctx->gpr[11] = 348;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[31] = vm_ld32(ea(kBlockAddr));

  // cellFsOpen(path, read-only, &fd, 0, 0); cellFsRead(fd, block, max, &read); cellFsClose(fd)
  ctx->gpr[3] = kStrPath;
  ctx->gpr[4] = 0;
  ctx->gpr[5] = kFd;
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  ctx->lr = 0x00040060;
  func_00040800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_free;
  ctx->gpr[3] = vm_ld32(ea(kFd));
  ctx->gpr[4] = ctx->gpr[31];
  ctx->gpr[5] = kTrackMax;
  ctx->gpr[6] = kRead;
  ctx->lr = 0x00040080;
  func_00040820(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_free;
  ctx->gpr[3] = vm_ld32(ea(kFd));
  ctx->lr = 0x00040090;
  func_00040840(ctx);
  ppu_drain_tail(ctx);
  // A file that filled the whole buffer may have been cut.
  ctx->gpr[30] = vm_ld64(ea(kRead));
  if (ctx->gpr[30] == 0 || ctx->gpr[30] >= kTrackMax) goto fail_free;

  // cellAtracSetDataAndGetMemSize(handle, track, bytes, bytes, &work_size): 4 KiB
  ctx->gpr[3] = kHandle;
  ctx->gpr[4] = ctx->gpr[31];
  ctx->gpr[5] = ctx->gpr[30];
  ctx->gpr[6] = ctx->gpr[30];
  ctx->gpr[7] = kWorkSize;
  ctx->lr = 0x000400C8;
  func_00040860(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_free;
  if (vm_ld32(ea(kWorkSize)) > 0x4000) goto fail_free;
  // cellAtracCreateDecoder(handle, work, PPU priority, SPU priority)
  ctx->gpr[3] = kHandle;
  ctx->gpr[4] = ctx->gpr[31] + kWorkOffset;
  ctx->gpr[5] = 1000;
  ctx->gpr[6] = 100;
  ctx->lr = 0x000400F0;
  func_00040880(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_free;

  // r29 hash, r28 samples per channel so far
  ctx->gpr[29] = kFnvBasis;
  ctx->gpr[28] = 0;
loc_00040100:
  // cellAtracDecode(handle, pcm, &count, &finish, &remain)
  ctx->gpr[3] = kHandle;
  ctx->gpr[4] = ctx->gpr[31] + kPcmOffset;
  ctx->gpr[5] = kCount;
  ctx->gpr[6] = kFinish;
  ctx->gpr[7] = kRemain;
  ctx->lr = 0x00040118;
  func_000408A0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_delete;
  ctx->gpr[27] = vm_ld32(ea(kCount));
  // A run of nothing before the finish flag would never end.
  if (ctx->gpr[27] == 0 || ctx->gpr[27] > 2048) goto fail_delete;
  ctx->gpr[28] += ctx->gpr[27];
  // FNV-1a over the run: two channels of 4-byte samples. r30 byte address, r27 bytes left
  ctx->gpr[30] = ctx->gpr[31] + kPcmOffset;
  ctx->gpr[27] <<= 3;
loc_00040140:
  ctx->gpr[0] = vm_ld8(ea(ctx->gpr[30]));
  ctx->gpr[29] ^= ctx->gpr[0];
  ctx->gpr[29] *= kFnvPrime;
  ctx->gpr[30] += 1;
  ctx->gpr[27] -= 1;
  if (ctx->gpr[27] != 0) goto loc_00040140;
  if (vm_ld32(ea(kFinish)) == 0) goto loc_00040100;

  // cellAtracDeleteDecoder(handle); sys_memory_free(block)
  ctx->gpr[3] = kHandle;
  ctx->lr = 0x00040170;
  func_000408C0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_free;
  ctx->gpr[3] = ctx->gpr[31];
  ctx->gpr[11] = 349;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // _sys_snprintf(line, 0x100, format, samples, hash); the line printed
  ctx->gpr[3] = kLine;
  ctx->gpr[4] = 0x100;
  ctx->gpr[5] = kStrFormat;
  ctx->gpr[6] = ctx->gpr[28];
  ctx->gpr[7] = ctx->gpr[29];
  ctx->lr = 0x000401A8;
  func_000408E0(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = kLine;
  ctx->lr = 0x000401B0;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x000401B4;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail_delete:
  ctx->gpr[3] = kHandle;
  ctx->lr = 0x000401C8;
  func_000408C0(ctx);
  ppu_drain_tail(ctx);
fail_free:
  ctx->gpr[3] = ctx->gpr[31];
  ctx->gpr[11] = 349;
  ppu_syscall(ctx);
fail:
  ctx->gpr[3] = kStrFailed;
out:
  // addi r1,r1,160 / ld r0,16(r1) / ld r27..r31 / mtlr r0 / blr
  ctx->gpr[1] += 160;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->gpr[29] = vm_ld64(ea(ctx->gpr[1]) - 24);
  ctx->gpr[28] = vm_ld64(ea(ctx->gpr[1]) - 32);
  ctx->gpr[27] = vm_ld64(ea(ctx->gpr[1]) - 40);
  ctx->lr = ctx->gpr[0];
}

// Import stubs.
// 0x00040800: cellFsOpen
void func_00040800(ppu_context* ctx) { hle_call(kNidFsOpen, ctx); }
// 0x00040820: cellFsRead
void func_00040820(ppu_context* ctx) { hle_call(kNidFsRead, ctx); }
// 0x00040840: cellFsClose
void func_00040840(ppu_context* ctx) { hle_call(kNidFsClose, ctx); }
// 0x00040860: cellAtracSetDataAndGetMemSize
void func_00040860(ppu_context* ctx) { hle_call(kNidSetData, ctx); }
// 0x00040880: cellAtracCreateDecoder
void func_00040880(ppu_context* ctx) { hle_call(kNidCreateDecoder, ctx); }
// 0x000408A0: cellAtracDecode
void func_000408A0(ppu_context* ctx) { hle_call(kNidDecode, ctx); }
// 0x000408C0: cellAtracDeleteDecoder
void func_000408C0(ppu_context* ctx) { hle_call(kNidDeleteDecoder, ctx); }
// 0x000408E0: _sys_snprintf
void func_000408E0(ppu_context* ctx) { hle_call(kNidSysSnprintf, ctx); }
