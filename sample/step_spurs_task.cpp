// The SPURS taskset step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_spurs.h"
#include "sample/step_spurs_task.h"

using namespace sample;
using namespace sample::spurs_task;

static_assert(kFnStep == 0x00019300 && kFnStubCreateTaskset == 0x00019A00 && kFnStubSendSignal == 0x00019A80);
static_assert(kFnStubInitialize == spurs::kFnStubInitialize && kFnStubFinalize == spurs::kFnStubFinalize);
static_assert(kOpdStep >= spurs::kStrFailed + 0x40 && kBlockAddr >= spurs::kIndexes + 4);

// 0x00019300: step_spurs_task: an instance and a taskset in a block from the memory
// call, an event flag, three tasks of the task ELF with their arguments; once tasks 1
// and 2 have exited, the signal to task 0 and a wait for its flag bit; then its exit,
// the checks and the instance finalized. The block stays allocated: task threads
// may still be leaving the taskset when the step ends.
void func_00019300(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / std r30,-16(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // sys_memory_allocate(64 KiB, 64 KiB pages, &block); r31 = the block
  ctx->gpr[3] = kMemBlockSize;
  ctx->gpr[4] = kMemPage64K;
  ctx->gpr[5] = ctx->gpr[2] + toc(kBlockAddr);
  ctx->gpr[11] = 348;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kBlockAddr)));

  // cellSpursInitialize(spurs, 1 SPU, SPU priority 100, PPU priority 1000, no exit event)
  ctx->gpr[3] = ctx->gpr[31] + kSpursAt;
  ctx->gpr[4] = 1;
  ctx->gpr[5] = 100;
  ctx->gpr[6] = 1000;
  ctx->gpr[7] = 0;
  ctx->lr = 0x00019354;
  func_00019800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // cellSpursCreateTaskset(spurs, taskset, argument 0)
  ctx->gpr[3] = ctx->gpr[31] + kSpursAt;
  ctx->gpr[4] = ctx->gpr[31] + kTasksetAt;
  ctx->gpr[5] = 0;
  ctx->lr = 0x0001936C;
  func_00019A00(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // _cellSpursEventFlagInitialize(-, taskset, flag, clear mode 0 (automatic), direction 1)
  ctx->gpr[4] = ctx->gpr[31] + kTasksetAt;
  ctx->gpr[5] = ctx->gpr[31] + kFlagAt;
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 1;
  ctx->lr = 0x00019384;
  func_00019A40(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // three tasks: arguments {tag 0x100 + i, block, 0, 0}; cellSpursCreateTask(taskset,
  // &ids[i], elf, no context, 0, no pattern, arguments)
  ctx->gpr[30] = 0;
loc_00019390:
  ctx->gpr[9] = ctx->gpr[31] + kArgsAt + (ctx->gpr[30] << 4);
  vm_st32(ea(ctx->gpr[9]), uint32_t(kTagBase + ctx->gpr[30]));
  vm_st32(ea(ctx->gpr[9]) + 4, uint32_t(ctx->gpr[31]));
  vm_st64(ea(ctx->gpr[9]) + 8, 0);
  ctx->gpr[3] = ctx->gpr[31] + kTasksetAt;
  ctx->gpr[4] = ctx->gpr[2] + toc(kIds) + (ctx->gpr[30] << 2);
  ctx->gpr[5] = ctx->gpr[2] + toc(kTaskElf);
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  ctx->gpr[8] = 0;
  ctx->gpr[9] = ctx->gpr[31] + kArgsAt + (ctx->gpr[30] << 4);
  ctx->lr = 0x000193D0;
  func_00019A20(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[30] += 1;
  if (uint32_t(ctx->gpr[30]) < kTasks) goto loc_00019390;

  // _cellSpursSendSignal(taskset, ids[i]) for tasks 1 and 2: every task waits for its
  // signal first, so none exits (and frees its id for reuse) before all three exist
  ctx->gpr[30] = 1;
loc_000193D8:
  ctx->gpr[3] = ctx->gpr[31] + kTasksetAt;
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kIds)) + (uint32_t(ctx->gpr[30]) << 2));
  ctx->lr = 0x000193E4;
  func_00019A80(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[30] += 1;
  if (uint32_t(ctx->gpr[30]) < kTasks) goto loc_000193D8;

  // until tasks 1 and 2 have exited: sys_timer_usleep(1000), at most kWaitTries times
  ctx->gpr[30] = 0;
loc_000193EC:
  if (vm_ld32(ea(ctx->gpr[31] + kExitAt)) == kTasks - 1) goto loc_00019420;
  ctx->gpr[3] = 1000;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  ctx->gpr[30] += 1;
  if (uint32_t(ctx->gpr[30]) < kWaitTries) goto loc_000193EC;
  goto fail;
loc_00019420:
  // _cellSpursSendSignal(taskset, task 0), then cellSpursEventFlagWait(flag, &pattern
  // = 0x0001, AND)
  ctx->gpr[3] = ctx->gpr[31] + kTasksetAt;
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kIds)));
  ctx->lr = 0x0001942C;
  func_00019A80(ctx);
  ppu_drain_tail(ctx);
  vm_st16(ea(ctx->gpr[2] + toc(kPattern)), kFlagBit);
  ctx->gpr[3] = ctx->gpr[31] + kFlagAt;
  ctx->gpr[4] = ctx->gpr[2] + toc(kPattern);
  ctx->gpr[5] = 1;
  ctx->lr = 0x00019448;
  func_00019A60(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld16(ea(ctx->gpr[2] + toc(kPattern))) != kFlagBit) goto fail;
  // the wait took the bit (automatic clear)
  if (vm_ld16(ea(ctx->gpr[31] + kFlagAt)) != 0) goto fail;

  // until task 0 has exited too
  ctx->gpr[30] = 0;
loc_00019470:
  if (vm_ld32(ea(ctx->gpr[31] + kExitAt)) == kTasks) goto loc_000194A4;
  ctx->gpr[3] = 1000;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  ctx->gpr[30] += 1;
  if (uint32_t(ctx->gpr[30]) < kWaitTries) goto loc_00019470;
  goto fail;
loc_000194A4:
  // the ids 0, 1, 2; each record {id, tag, block, "TASK"}; task 0 exited last
  ctx->gpr[30] = 0;
loc_000194A8:
  if (vm_ld32(ea(ctx->gpr[2] + toc(kIds)) + (uint32_t(ctx->gpr[30]) << 2)) != ctx->gpr[30]) goto fail;
  ctx->gpr[9] = ctx->gpr[31] + kRecordAt + (ctx->gpr[30] << 4);
  if (vm_ld32(ea(ctx->gpr[9])) != ctx->gpr[30]) goto fail;
  if (vm_ld32(ea(ctx->gpr[9]) + 4) != kTagBase + ctx->gpr[30]) goto fail;
  if (vm_ld32(ea(ctx->gpr[9]) + 8) != uint32_t(ctx->gpr[31])) goto fail;
  if (vm_ld32(ea(ctx->gpr[9]) + 12) != kRecordMagic) goto fail;
  ctx->gpr[30] += 1;
  if (uint32_t(ctx->gpr[30]) < kTasks) goto loc_000194A8;
  if (vm_ld32(ea(ctx->gpr[31] + kExitAt) + 4 * kTasks) != 0) goto fail;
  if (vm_ld32(ea(ctx->gpr[31] + kExitAt) + 4) + vm_ld32(ea(ctx->gpr[31] + kExitAt) + 8) != 3) goto fail;

  // cellSpursFinalize(spurs)
  ctx->gpr[3] = ctx->gpr[31] + kSpursAt;
  ctx->lr = 0x00019540;
  func_00019880(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // "sample: SPURS taskset ran 3 tasks; task 0 took its signal and set flag bits <b>
  // from the SPU; it exited last of <n>"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x00019554;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld16(ea(ctx->gpr[2] + toc(kPattern)));
  ctx->lr = 0x0001955C;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLineMid);
  ctx->lr = 0x00019564;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[31] + kExitAt));
  ctx->lr = 0x0001956C;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLineEnd);
  ctx->lr = 0x00019574;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x00019578;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / ld r30,-16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->lr = ctx->gpr[0];
}

// Import stubs.
// 0x00019A00: cellSpursCreateTaskset
void func_00019A00(ppu_context* ctx) { hle_call(kNidCreateTaskset, ctx); }
// 0x00019A20: cellSpursCreateTask
void func_00019A20(ppu_context* ctx) { hle_call(kNidCreateTask, ctx); }
// 0x00019A40: _cellSpursEventFlagInitialize
void func_00019A40(ppu_context* ctx) { hle_call(kNidEventFlagInitialize, ctx); }
// 0x00019A60: cellSpursEventFlagWait
void func_00019A60(ppu_context* ctx) { hle_call(kNidEventFlagWait, ctx); }
// 0x00019A80: _cellSpursSendSignal
void func_00019A80(ppu_context* ctx) { hle_call(kNidSendSignal, ctx); }
