// The extra-masters step's guest functions in the generated form, and the title's
// four replaced functions as the generated set lists them.
#include "core/func_table.h"
#include "core/hle.h"
#include "core/vm.h"
#include "game/patch_points.h"
#include "sample/sample_coach_names.h"
#include "sample/sample_title.h"
#include "sample/step_extra_masters.h"
#include "sample/step_save_data.h"

using namespace sample;
using namespace sample::extra_masters;

static_assert(kFnStep == 0x0001BA00 && kFnSaveFile == 0x0001BD00 && kFnLoadFile == 0x0001BE00);
static_assert(kFnStubAutoSave2 == 0x0001BF00 && kFnStubAutoLoad2 == 0x0001BF20);

namespace {
// lwz r12,faults(r2) / ori r12,r12,bit / stw r12,faults(r2)
void fault(ppu_context* ctx, uint32_t bit) {
  ctx->gpr[12] = vm_ld32(kFaults) | bit;
  vm_st32(kFaults, uint32_t(ctx->gpr[12]));
}
// mtctr / bctrl through the function table
void icall(ppu_context* ctx, uint32_t target, uint32_t lr) {
  ctx->ctr = target;
  ctx->lr = lr;
  ppu_icall(ctx);
  ppu_drain_tail(ctx);
}
// The body of func_00522030 (its table row names the wrapper): it uses the game's
// record of 7FFF and clears the saved id's entries through func_004C8764.
void func_00522030_body(ppu_context* ctx) {
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 112, ctx->gpr[1]);
  ctx->gpr[1] -= 112;
  // lis r9,0xEF / li r10,-1 / stw r10,-0x5058(r9)
  vm_st32(kOwnMaster, 0xFFFFFFFF);
  icall(ctx, kFnClear, 0x0052204C);
  ctx->gpr[3] = 0;
  ctx->gpr[1] += 112;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->lr = ctx->gpr[0];
}
// The two file callbacks' shared body: the first call asks for op (1 write, 0
// read) of the normal file (type 1) MAIN00.DAT from or into the library player;
// the second checks that all of it moved and ends.
void file_request(ppu_context* ctx, uint32_t op, uint32_t fault_bit) {
  if (vm_ld32(ea(ctx->gpr[3]) + 16) != save_data::kUserdata) fault(ctx, fault_bit);
  ctx->gpr[9] = vm_ld32(kFileCalls);
  vm_st32(kFileCalls, uint32_t(ctx->gpr[9]) + 1);
  if (uint32_t(ctx->gpr[9]) == 0) {
    vm_st32(ea(ctx->gpr[5]), op);
    vm_st32(ea(ctx->gpr[5]) + 8, 1);
    vm_st32(ea(ctx->gpr[5]) + 28, uint32_t(ctx->gpr[2] + toc(kStrFileName)));
    vm_st32(ea(ctx->gpr[5]) + 32, 0);
    vm_st32(ea(ctx->gpr[5]) + 36, kRecordSize);
    vm_st32(ea(ctx->gpr[5]) + 40, kRecordSize);
    vm_st32(ea(ctx->gpr[5]) + 44, kLibrary);
    vm_st32(ea(ctx->gpr[3]), 0);
    return;
  }
  if (vm_ld32(ea(ctx->gpr[4])) != kRecordSize) fault(ctx, fault_bit << 1);
  vm_st32(ea(ctx->gpr[3]), 1);
}
}  // namespace

// 0x0001BA00: step_extra_masters
void func_0001BA00(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // The roster holds the game's own edit player; an entry of 7FFB and one of
  // another player in the entry table.
  vm_st32(kClubSlots, 0x7FFF);
  // The first coach candidate: a name of the sample's coach table.
  vm_st32(coach_names::kFirstCoachSlot, coach_names::kFirstSlotCoach);
  vm_st32(kEntryTable + 8, 0x7FFB);
  vm_st32(kEntryTable + 264 + 8, 0x1234);
  // The library player: byte i = i * 7, id 7FFF; its master record: byte i = 0xA0 + i
  ctx->gpr[9] = 0;
loc_0001BA38:
  vm_st8(ea(kLibrary + ctx->gpr[9]), uint8_t(ctx->gpr[9] * 7));
  ctx->gpr[9] += 1;
  if (uint32_t(ctx->gpr[9]) < kRecordSize) goto loc_0001BA38;
  vm_st32(kLibrary, 0x7FFF);
  ctx->gpr[9] = 0;
loc_0001BA5C:
  vm_st8(ea(kLibMaster + ctx->gpr[9]), uint8_t(0xA0 + ctx->gpr[9]));
  ctx->gpr[9] += 1;
  if (uint32_t(ctx->gpr[9]) < kMasterSize) goto loc_0001BA5C;

  // The library copy: func_0053440C(player, master, 0); the staging id is the new one
  ctx->gpr[3] = kLibrary;
  ctx->gpr[4] = kLibMaster;
  ctx->gpr[5] = 0;
  icall(ctx, kFnCopy, 0x0001BA88);
  if (vm_ld32(kStaging) != 0x7FFB) goto fail;
  // r31 = the records' block (the continuation's entry lies 2048 bytes into it)
  ctx->gpr[31] = vm_ld32(kSeenEntry) - kScratchOffset;
  if (vm_ld16(ea(ctx->gpr[31])) != 0x7FFB) goto fail;
  if (vm_ld8(ea(ctx->gpr[31]) + 100) != uint8_t(0xA0 + 100)) goto fail;
  // The staging player is off the roster and flagged (bit 6 of +0xEA): flags 1
  icall(ctx, kFnUserTeamFlags, 0x0001BAC0);
  if (uint32_t(ctx->gpr[3]) != 1) goto fail;
  // Saving 7FFB keeps the game's record of 7FFF and clears 7FFB's entry only
  vm_st32(kOwnMaster, kOwnMarker);
  ctx->gpr[3] = 0x7FFB;
  icall(ctx, kFnSave, 0x0001BAE0);
  if (vm_ld32(kOwnMaster) != kOwnMarker) goto fail;
  if (vm_ld32(kEntryTable + 8) != 0) goto fail;
  if (vm_ld32(kEntryTable + 264 + 8) != 0x1234) goto fail;

  // cellSaveDataAutoSave2(version, dir, 0, setBuf, save_stat, save_file, 0, userdata)
  vm_st32(kFileCalls, 0);
  ctx->gpr[3] = save_data::kVersion;
  ctx->gpr[4] = ctx->gpr[2] + toc(kStrDirName);
  ctx->gpr[5] = 0;
  ctx->gpr[6] = ctx->gpr[2] + toc(save_data::kSetBuf);
  ctx->gpr[7] = ctx->gpr[2] + toc(save_data::kOpdSaveStat);
  ctx->gpr[8] = ctx->gpr[2] + toc(kOpdSaveFile);
  ctx->gpr[9] = 0;
  ctx->gpr[10] = save_data::kUserdata;
  ctx->lr = 0x0001BB3C;
  func_0001BF00(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld32(kFileCalls) != 2) goto fail;

  // Both extra records cleared, as a return to the title menu leaves them
  ctx->gpr[9] = 0;
loc_0001BB60:
  vm_st8(ea(ctx->gpr[31] + ctx->gpr[9]), 0);
  ctx->gpr[9] += 1;
  if (uint32_t(ctx->gpr[9]) < 2 * kMasterSize) goto loc_0001BB60;

  // cellSaveDataAutoLoad2(version, dir, 0, setBuf, load_stat, load_file, 0, userdata)
  vm_st32(kFileCalls, 0);
  ctx->gpr[3] = save_data::kVersion;
  ctx->gpr[4] = ctx->gpr[2] + toc(kStrDirName);
  ctx->gpr[5] = 0;
  ctx->gpr[6] = ctx->gpr[2] + toc(save_data::kSetBuf);
  ctx->gpr[7] = ctx->gpr[2] + toc(save_data::kOpdLoadStat);
  ctx->gpr[8] = ctx->gpr[2] + toc(kOpdLoadFile);
  ctx->gpr[9] = 0;
  ctx->gpr[10] = save_data::kUserdata;
  ctx->lr = 0x0001BBB0;
  func_0001BF20(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld32(kFileCalls) != 2) goto fail;
  if (vm_ld32(kFaults) != 0) goto fail;
  if (vm_ld32(ea(ctx->gpr[2] + toc(save_data::kFaults))) != 0) goto fail;
  // The load brought 7FFB's record back, and 7FFC's (zero) with it
  if (vm_ld16(ea(ctx->gpr[31])) != 0x7FFB) goto fail;
  if (vm_ld8(ea(ctx->gpr[31]) + 100) != uint8_t(0xA0 + 100)) goto fail;
  if (vm_ld32(ea(ctx->gpr[31]) + kMasterSize) != 0) goto fail;

  // "sample: extra masters: ..."
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x0001BC1C;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001BC20;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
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

// 0x0001BD00: save_file: writes MAIN00.DAT (the library player's bytes), then ends
void func_0001BD00(ppu_context* ctx) { file_request(ctx, 1, 0x1); }

// 0x0001BE00: load_file: reads MAIN00.DAT back over the library player, then ends
void func_0001BE00(ppu_context* ctx) { file_request(ctx, 0, 0x4); }

// Import stubs.
// 0x0001BF00: cellSaveDataAutoSave2
void func_0001BF00(ppu_context* ctx) { hle_call(save_data::kNidAutoSave2, ctx); }
// 0x0001BF20: cellSaveDataAutoLoad2
void func_0001BF20(ppu_context* ctx) { hle_call(save_data::kNidAutoLoad2, ctx); }

// The title's replaced functions as the generated set lists them.
// 0x004C8764: the entry-table clear
void func_004C8764(ppu_context* ctx) { patchExtraMasterClear(ctx); }
// 0x00522030: the master save, around its body
void func_00522030(ppu_context* ctx) { patchExtraMasterSave(ctx, func_00522030_body); }
// 0x0052F810: the user-team flags
void func_0052F810(ppu_context* ctx) { ctx->gpr[3] = uint64_t(int64_t(userTeamFlags())); }
// 0x0052F8D4: the library copy's continuation (here it keeps the entry it was given)
void func_0052F8D4(ppu_context* ctx) { vm_st32(kSeenEntry, uint32_t(ctx->gpr[3])); }
// 0x0053440C: the library copy
void func_0053440C(ppu_context* ctx) { patchExtraMasterCopy(ctx, func_0052F8D4); }
