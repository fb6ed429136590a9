// The save-data step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_save_data.h"

using namespace sample;
using namespace sample::save_data;

static_assert(kFnStep == 0x00013000 && kFnSaveStat == 0x00013400 && kFnSaveFile == 0x00013500);
static_assert(kFnLoadStat == 0x00013600 && kFnLoadFile == 0x00013700 && kFnStubAutoLoad2 == 0x00013820);

namespace {
// lwz r12,faults(r2) / ori r12,r12,bit / stw r12,faults(r2)
void fault(ppu_context* ctx, uint32_t bit) {
  ctx->gpr[12] = vm_ld32(ea(ctx->gpr[2] + toc(kFaults))) | bit;
  vm_st32(ea(ctx->gpr[2] + toc(kFaults)), uint32_t(ctx->gpr[12]));
}
}  // namespace

// 0x00013000: step_save_data: the secure file's bytes in a block from the memory
// call, an automatic save of them with ICON0.PNG, an automatic load of both into
// the same block, and the bytes compared; the line says whether the save was new
void func_00013000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // sys_memory_allocate(64 KiB, 64 KiB pages, &mem_addr); r31 = the block
  ctx->gpr[3] = kMemBlockSize;
  ctx->gpr[4] = kMemPage64K;
  ctx->gpr[5] = ctx->gpr[2] + toc(kBlockAddr);
  ctx->gpr[11] = 348;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kBlockAddr)));

  // byte i of the secure file = i * 31 + (i >> 8) + 7
  ctx->gpr[9] = 0;
loc_0001303C:
  ctx->gpr[10] = uint32_t(ctx->gpr[9]) * 31 + (uint32_t(ctx->gpr[9]) >> 8) + 7;
  vm_st8(ea(ctx->gpr[31] + ctx->gpr[9]), uint8_t(ctx->gpr[10]));
  ctx->gpr[9] += 1;
  if (uint32_t(ctx->gpr[9]) < kFileSize) goto loc_0001303C;

  // cellSaveDataAutoSave2(version, dir, 0, setBuf, save_stat, save_file, 0, userdata)
  vm_st32(ea(ctx->gpr[2] + toc(kFileCalls)), 0);
  ctx->gpr[3] = kVersion;
  ctx->gpr[4] = ctx->gpr[2] + toc(kStrDirName);
  ctx->gpr[5] = 0;
  ctx->gpr[6] = ctx->gpr[2] + toc(kSetBuf);
  ctx->gpr[7] = ctx->gpr[2] + toc(kOpdSaveStat);
  ctx->gpr[8] = ctx->gpr[2] + toc(kOpdSaveFile);
  ctx->gpr[9] = 0;
  ctx->gpr[10] = kUserdata;
  ctx->lr = 0x00013090;
  func_00013800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kFileCalls))) != 3) goto fail;

  // cellSaveDataAutoLoad2(version, dir, 0, setBuf, load_stat, load_file, 0, userdata)
  vm_st32(ea(ctx->gpr[2] + toc(kFileCalls)), 0);
  ctx->gpr[3] = kVersion;
  ctx->gpr[4] = ctx->gpr[2] + toc(kStrDirName);
  ctx->gpr[5] = 0;
  ctx->gpr[6] = ctx->gpr[2] + toc(kSetBuf);
  ctx->gpr[7] = ctx->gpr[2] + toc(kOpdLoadStat);
  ctx->gpr[8] = ctx->gpr[2] + toc(kOpdLoadFile);
  ctx->gpr[9] = 0;
  ctx->gpr[10] = kUserdata;
  ctx->lr = 0x000130E0;
  func_00013820(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kFileCalls))) != 3) goto fail;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kFaults))) != 0) goto fail;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kStatCalls))) != 2) goto fail;

  // the loaded secure file equals the saved bytes
  ctx->gpr[9] = 0;
loc_00013110:
  ctx->gpr[10] = vm_ld8(ea(ctx->gpr[31] + ctx->gpr[9]));
  ctx->gpr[11] = vm_ld8(ea(ctx->gpr[31] + kLoadFileAt + ctx->gpr[9]));
  if (ctx->gpr[10] != ctx->gpr[11]) goto fail;
  ctx->gpr[9] += 1;
  if (uint32_t(ctx->gpr[9]) < kFileSize) goto loc_00013110;
  // and the loaded icon the saved one
  ctx->gpr[9] = 0;
  ctx->gpr[12] = ctx->gpr[2] + toc(kIcon);
loc_00013138:
  ctx->gpr[10] = vm_ld8(ea(ctx->gpr[12] + ctx->gpr[9]));
  ctx->gpr[11] = vm_ld8(ea(ctx->gpr[31] + kLoadIconAt + ctx->gpr[9]));
  if (ctx->gpr[10] != ctx->gpr[11]) goto fail;
  ctx->gpr[9] += 1;
  if (uint32_t(ctx->gpr[9]) < kIconSize) goto loc_00013138;

  // "sample: cellSaveData AutoSave2 wrote a <n>-byte secure file and ICON0.PNG (new
  // save: yes|no), AutoLoad2 read both back and the bytes match"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x00013168;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = kFileSize;
  ctx->lr = 0x00013170;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLineNew);
  ctx->lr = 0x00013178;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrYes);
  if (vm_ld32(ea(ctx->gpr[2] + toc(kWasNew))) == 0) ctx->gpr[3] = ctx->gpr[2] + toc(kStrNo);
  ctx->lr = 0x0001318C;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLineEnd);
  ctx->lr = 0x00013194;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x00013198;
  func_00010880(ctx);
  ppu_drain_tail(ctx);

  // sys_memory_free(block)
  ctx->gpr[3] = ctx->gpr[31];
  ctx->gpr[11] = 349;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->lr = ctx->gpr[0];
}

// 0x00013400: save_stat (r3 callback result, r4 status get, r5 status set): keeps
// isNewData, sets the title in the parameter record it was handed and stores that
// record
void func_00013400(ppu_context* ctx) {
  // stat_calls += 1
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kStatCalls))) + 1;
  vm_st32(ea(ctx->gpr[2] + toc(kStatCalls)), uint32_t(ctx->gpr[9]));
  // lwz r9,16(r3) / cmplwi r9,userdata / bne fault
  if (vm_ld32(ea(ctx->gpr[3]) + 16) != kUserdata) fault(ctx, 0x1);
  // lwz r9,4(r4) / stw r9,was_new(r2)
  vm_st32(ea(ctx->gpr[2] + toc(kWasNew)), vm_ld32(ea(ctx->gpr[4]) + 4));
  // addi r10,r2,title / addi r11,r4,64: copy the title with its zero
  ctx->gpr[10] = ctx->gpr[2] + toc(kStrTitle);
  ctx->gpr[11] = ctx->gpr[4] + 64;
loc_00013430:
  ctx->gpr[12] = vm_ld8(ea(ctx->gpr[10]));
  vm_st8(ea(ctx->gpr[11]), uint8_t(ctx->gpr[12]));
  ctx->gpr[10] += 1;
  ctx->gpr[11] += 1;
  if (ctx->gpr[12] != 0) goto loc_00013430;
  // addi r9,r4,64 / stw r9,0(r5): the parameters to store / li r9,0 / stw r9,0(r3): go on
  vm_st32(ea(ctx->gpr[5]), uint32_t(ctx->gpr[4] + 64));
  vm_st32(ea(ctx->gpr[3]), 0);
}

// 0x00013500: save_file (r3 callback result, r4 file get, r5 file set): writes the
// secure file, then ICON0.PNG, then ends
void func_00013500(ppu_context* ctx) {
  if (vm_ld32(ea(ctx->gpr[3]) + 16) != kUserdata) fault(ctx, 0x2);
  // r9 = file_calls++ / r10 = the previous request's result
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kFileCalls)));
  vm_st32(ea(ctx->gpr[2] + toc(kFileCalls)), uint32_t(ctx->gpr[9]) + 1);
  ctx->gpr[10] = vm_ld32(ea(ctx->gpr[4]));
  if (uint32_t(ctx->gpr[9]) == 0) {
    // write (1) the secure file (type 0) from the block
    vm_st32(ea(ctx->gpr[5]), 1);
    vm_st32(ea(ctx->gpr[5]) + 8, 0);
    vm_st32(ea(ctx->gpr[5]) + 28, uint32_t(ctx->gpr[2] + toc(kStrFileName)));
    vm_st32(ea(ctx->gpr[5]) + 36, kFileSize);
    vm_st32(ea(ctx->gpr[5]) + 40, kFileSize);
    vm_st32(ea(ctx->gpr[5]) + 44, vm_ld32(ea(ctx->gpr[2] + toc(kBlockAddr))));
    vm_st32(ea(ctx->gpr[3]), 0);
    return;
  }
  if (uint32_t(ctx->gpr[9]) == 1) {
    if (uint32_t(ctx->gpr[10]) != kFileSize) fault(ctx, 0x4);
    // write (1) ICON0.PNG (type 2) from the data
    vm_st32(ea(ctx->gpr[5]), 1);
    vm_st32(ea(ctx->gpr[5]) + 8, 2);
    vm_st32(ea(ctx->gpr[5]) + 36, kIconSize);
    vm_st32(ea(ctx->gpr[5]) + 40, kIconSize);
    vm_st32(ea(ctx->gpr[5]) + 44, uint32_t(ctx->gpr[2] + toc(kIcon)));
    vm_st32(ea(ctx->gpr[3]), 0);
    return;
  }
  if (uint32_t(ctx->gpr[10]) != kIconSize) fault(ctx, 0x8);
  // li r9,1 / stw r9,0(r3): done
  vm_st32(ea(ctx->gpr[3]), 1);
}

// 0x00013600: load_stat (r3 callback result, r4 status get, r5 status set): the save
// must exist and carry the title; nothing is stored
void func_00013600(ppu_context* ctx) {
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kStatCalls))) + 1;
  vm_st32(ea(ctx->gpr[2] + toc(kStatCalls)), uint32_t(ctx->gpr[9]));
  if (vm_ld32(ea(ctx->gpr[3]) + 16) != kUserdata) fault(ctx, 0x10);
  if (vm_ld32(ea(ctx->gpr[4]) + 4) != 0) fault(ctx, 0x20);
  // compare the title at 64(r4) with ours, up to and with its zero
  ctx->gpr[10] = ctx->gpr[2] + toc(kStrTitle);
  ctx->gpr[11] = ctx->gpr[4] + 64;
loc_00013640:
  ctx->gpr[12] = vm_ld8(ea(ctx->gpr[10]));
  if (vm_ld8(ea(ctx->gpr[11])) != ctx->gpr[12]) {
    fault(ctx, 0x40);
    goto loc_00013670;
  }
  ctx->gpr[10] += 1;
  ctx->gpr[11] += 1;
  if (ctx->gpr[12] != 0) goto loc_00013640;
loc_00013670:
  vm_st32(ea(ctx->gpr[3]), 0);
}

// 0x00013700: load_file (r3 callback result, r4 file get, r5 file set): reads the
// secure file, then ICON0.PNG, into the block, then ends
void func_00013700(ppu_context* ctx) {
  if (vm_ld32(ea(ctx->gpr[3]) + 16) != kUserdata) fault(ctx, 0x80);
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kFileCalls)));
  vm_st32(ea(ctx->gpr[2] + toc(kFileCalls)), uint32_t(ctx->gpr[9]) + 1);
  ctx->gpr[10] = vm_ld32(ea(ctx->gpr[4]));
  ctx->gpr[11] = vm_ld32(ea(ctx->gpr[2] + toc(kBlockAddr)));
  if (uint32_t(ctx->gpr[9]) == 0) {
    // read (0) the secure file (type 0)
    vm_st32(ea(ctx->gpr[5]), 0);
    vm_st32(ea(ctx->gpr[5]) + 8, 0);
    vm_st32(ea(ctx->gpr[5]) + 28, uint32_t(ctx->gpr[2] + toc(kStrFileName)));
    vm_st32(ea(ctx->gpr[5]) + 36, kFileSize);
    vm_st32(ea(ctx->gpr[5]) + 40, kFileSize);
    vm_st32(ea(ctx->gpr[5]) + 44, uint32_t(ctx->gpr[11]) + kLoadFileAt);
    vm_st32(ea(ctx->gpr[3]), 0);
    return;
  }
  if (uint32_t(ctx->gpr[9]) == 1) {
    if (uint32_t(ctx->gpr[10]) != kFileSize) fault(ctx, 0x100);
    // read (0) ICON0.PNG (type 2), as much as the room holds
    vm_st32(ea(ctx->gpr[5]), 0);
    vm_st32(ea(ctx->gpr[5]) + 8, 2);
    vm_st32(ea(ctx->gpr[5]) + 36, kIconRoom);
    vm_st32(ea(ctx->gpr[5]) + 40, kIconRoom);
    vm_st32(ea(ctx->gpr[5]) + 44, uint32_t(ctx->gpr[11]) + kLoadIconAt);
    vm_st32(ea(ctx->gpr[3]), 0);
    return;
  }
  if (uint32_t(ctx->gpr[10]) != kIconSize) fault(ctx, 0x200);
  vm_st32(ea(ctx->gpr[3]), 1);
}

// Import stubs.
// 0x00013800: cellSaveDataAutoSave2
void func_00013800(ppu_context* ctx) { hle_call(kNidAutoSave2, ctx); }
// 0x00013820: cellSaveDataAutoLoad2
void func_00013820(ppu_context* ctx) { hle_call(kNidAutoLoad2, ctx); }
