// The SPURS step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_spurs.h"

using namespace sample;
using namespace sample::spurs;

static_assert(kFnStep == 0x00019000 && kFnStubInitialize == 0x00019800 && kFnStubJoinJobChain == 0x00019900);

// 0x00019000: step_spurs: an instance in a block from the memory call, a workload
// whose policy module takes the counter line's work items, ready count 2 and a wait
// until both are taken; a two-job chain announced on an attached queue, its four
// events received; then the workload removed and the instance finalized
void func_00019000(ppu_context* ctx) {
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
  // the counter line: 2 work items, none taken
  vm_st32(ea(ctx->gpr[31] + kCounterAt), kItems);
  vm_st32(ea(ctx->gpr[31] + kCounterAt + 4), 0);

  // cellSpursInitialize(spurs, 1 SPU, SPU priority 100, PPU priority 1000, no exit event)
  ctx->gpr[3] = ctx->gpr[31] + kSpursAt;
  ctx->gpr[4] = 1;
  ctx->gpr[5] = 100;
  ctx->gpr[6] = 1000;
  ctx->gpr[7] = 0;
  ctx->lr = 0x00019064;
  func_00019800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // cellSpursAddWorkload(spurs, &wid, pm, size, data = the counter line, no priority
  // table, minimum 1, maximum 1)
  ctx->gpr[3] = ctx->gpr[31] + kSpursAt;
  ctx->gpr[4] = ctx->gpr[2] + toc(kWid);
  ctx->gpr[5] = ctx->gpr[2] + toc(kPolicyModule);
  ctx->gpr[6] = kPolicyModuleSize;
  ctx->gpr[7] = ctx->gpr[31] + kCounterAt;
  ctx->gpr[8] = 0;
  ctx->gpr[9] = 1;
  ctx->gpr[10] = 1;
  ctx->lr = 0x00019098;
  func_00019820(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // cellSpursReadyCountStore(spurs, wid, 2)
  ctx->gpr[3] = ctx->gpr[31] + kSpursAt;
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kWid)));
  ctx->gpr[5] = kItems;
  ctx->lr = 0x000190B4;
  func_00019840(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // until both items are taken: sys_timer_usleep(1000), at most kWaitTries times
  ctx->gpr[30] = 0;
loc_000190C4:
  if (vm_ld32(ea(ctx->gpr[31] + kCounterAt + 4)) == kItems) goto loc_000190F8;
  ctx->gpr[3] = 1000;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  ctx->gpr[30] += 1;
  if (uint32_t(ctx->gpr[30]) < kWaitTries) goto loc_000190C4;
  goto fail;
loc_000190F8:
  if (vm_ld32(ea(ctx->gpr[31] + kCounterAt)) != 0) goto fail;

  // sys_event_queue_create(&queue_id, &attr, key, 16)
  ctx->gpr[3] = ctx->gpr[2] + toc(kQueue);
  ctx->gpr[4] = ctx->gpr[2] + toc(kEventQueueAttr);
  ctx->gpr[5] = kEventQueueKey;
  ctx->gpr[6] = 16;
  ctx->gpr[11] = 128;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // cellSpursAttachLv2EventQueue(spurs, queue, &port, dynamic)
  ctx->gpr[3] = ctx->gpr[31] + kSpursAt;
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kQueue)));
  ctx->gpr[5] = ctx->gpr[2] + toc(kPort);
  ctx->gpr[6] = 1;
  ctx->lr = 0x00019140;
  func_000198A0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // cellSpursCreateJobChain(spurs, jc, command list, descriptor size, maximum grab 1,
  // no priorities, maximum contention 1, no automatic requests)
  ctx->gpr[3] = ctx->gpr[31] + kSpursAt;
  ctx->gpr[4] = ctx->gpr[31] + kChainAt;
  ctx->gpr[5] = ctx->gpr[2] + toc(kCommandList);
  ctx->gpr[6] = kJobDescSize;
  ctx->gpr[7] = 1;
  ctx->gpr[8] = 0;
  ctx->gpr[9] = 1;
  ctx->gpr[10] = 0;
  ctx->lr = 0x00019178;
  func_000198C0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // cellSpursRunJobChain(jc) / cellSpursJoinJobChain(jc)
  ctx->gpr[3] = ctx->gpr[31] + kChainAt;
  ctx->lr = 0x00019188;
  func_000198E0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[31] + kChainAt;
  ctx->lr = 0x00019198;
  func_00019900(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // receive the four events: each names the chain; the job indexes go in as bits
  vm_st32(ea(ctx->gpr[2] + toc(kEvents)), 0);
  vm_st32(ea(ctx->gpr[2] + toc(kIndexes)), 0);
loc_000191B0:
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kQueue)));
  ctx->gpr[4] = ctx->gpr[31] + kEventAt;
  ctx->gpr[5] = kEventTimeoutUs;
  ctx->gpr[11] = 130;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld64(ea(ctx->gpr[31] + kEventAt) + 8) != ctx->gpr[31] + kChainAt) goto fail;
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kIndexes))) << 1 | (vm_ld64(ea(ctx->gpr[31] + kEventAt) + 16) & 1);
  vm_st32(ea(ctx->gpr[2] + toc(kIndexes)), uint32_t(ctx->gpr[9]));
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kEvents))) + 1;
  vm_st32(ea(ctx->gpr[2] + toc(kEvents)), uint32_t(ctx->gpr[9]));
  if (uint32_t(ctx->gpr[9]) < 4) goto loc_000191B0;
  // job 0, job 1, job 1 again at the end command, and the end of the walk (0)
  if (vm_ld32(ea(ctx->gpr[2] + toc(kIndexes))) != 0x6) goto fail;

  // cellSpursRemoveWorkload(spurs, wid), asked again while a run keeps it busy
  ctx->gpr[30] = 0;
loc_00019230:
  ctx->gpr[3] = ctx->gpr[31] + kSpursAt;
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kWid)));
  ctx->lr = 0x0001923C;
  func_00019860(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) == 0) goto loc_00019270;
  if (uint32_t(ctx->gpr[3]) != kBusy) goto fail;
  ctx->gpr[3] = 1000;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  ctx->gpr[30] += 1;
  if (uint32_t(ctx->gpr[30]) < kWaitTries) goto loc_00019230;
  goto fail;
loc_00019270:
  // cellSpursFinalize(spurs); it cancels the attached queue, which is destroyed then
  ctx->gpr[3] = ctx->gpr[31] + kSpursAt;
  ctx->lr = 0x00019278;
  func_00019880(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kQueue)));
  ctx->gpr[4] = 0;
  ctx->gpr[11] = 129;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // "sample: SPURS policy module took <n> work items for ready count 2; a job chain of
  // 2 jobs sent <m> events to the attached queue"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x000192A8;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[31] + kCounterAt + 4));
  ctx->lr = 0x000192B0;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLineMid);
  ctx->lr = 0x000192B8;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kEvents)));
  ctx->lr = 0x000192C0;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLineEnd);
  ctx->lr = 0x000192C8;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x000192CC;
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
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / ld r30,-16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->lr = ctx->gpr[0];
}

// Import stubs.
// 0x00019800: cellSpursInitialize
void func_00019800(ppu_context* ctx) { hle_call(kNidInitialize, ctx); }
// 0x00019820: cellSpursAddWorkload
void func_00019820(ppu_context* ctx) { hle_call(kNidAddWorkload, ctx); }
// 0x00019840: cellSpursReadyCountStore
void func_00019840(ppu_context* ctx) { hle_call(kNidReadyCountStore, ctx); }
// 0x00019860: cellSpursRemoveWorkload
void func_00019860(ppu_context* ctx) { hle_call(kNidRemoveWorkload, ctx); }
// 0x00019880: cellSpursFinalize
void func_00019880(ppu_context* ctx) { hle_call(kNidFinalize, ctx); }
// 0x000198A0: cellSpursAttachLv2EventQueue
void func_000198A0(ppu_context* ctx) { hle_call(kNidAttachQueue, ctx); }
// 0x000198C0: cellSpursCreateJobChain
void func_000198C0(ppu_context* ctx) { hle_call(kNidCreateJobChain, ctx); }
// 0x000198E0: cellSpursRunJobChain
void func_000198E0(ppu_context* ctx) { hle_call(kNidRunJobChain, ctx); }
// 0x00019900: cellSpursJoinJobChain
void func_00019900(ppu_context* ctx) { hle_call(kNidJoinJobChain, ctx); }
