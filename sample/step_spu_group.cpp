// The SPU thread-group step's guest functions in the generated form.
#include "core/resv.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_spu_image.h"
#include "sample/sample_title.h"
#include "sample/step_spu_group.h"

using namespace sample;
using namespace sample::spu_group;

static_assert(kFnStep == 0x00015000 && kFnPpuCounter == 0x00015400);

// li r11,n / sc
static inline void syscall_n(ppu_context* ctx, uint32_t n) {
  ctx->gpr[11] = n;
  ppu_syscall(ctx);
}

// 0x00015000: step_spu_group
void func_00015000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / std r30,-16(r1) / std r29,-24(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 24, ctx->gpr[29]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // sys_memory_allocate(64 KiB, 64 KiB pages, &mem): the threads' blocks; r31 = mem
  ctx->gpr[3] = kMemSize;
  ctx->gpr[4] = kMemPage64K;
  ctx->gpr[5] = ctx->gpr[2] + toc(kMem);
  syscall_n(ctx, 348);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kMem)));
  // the table: word k at block(k / 32) + 4 (k % 32); r9 = k
  ctx->gpr[9] = 0;
loc_00015040:
  ctx->gpr[10] = uint32_t(ctx->gpr[9] + 1) * 0x9E3779B9u;
  ctx->gpr[11] = ctx->gpr[31] + (uint32_t(ctx->gpr[9]) >> 5) * kBlockStride + (uint32_t(ctx->gpr[9]) & 31) * 4;
  vm_st32(ea(ctx->gpr[11]), uint32_t(ctx->gpr[10]));
  ctx->gpr[9] += 1;
  if (uint32_t(ctx->gpr[9]) < 32 * kThreads) goto loc_00015040;

  // sys_spu_image_import(&image, spu_elf)
  ctx->gpr[3] = ctx->gpr[2] + toc(kImage);
  ctx->gpr[4] = kSpuImageEa;
  syscall_n(ctx, 157);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_event_queue_create(&queue, &attr, key, 16)
  ctx->gpr[3] = ctx->gpr[2] + toc(kGroupQueue);
  ctx->gpr[4] = ctx->gpr[2] + toc(kEventQueueAttr);
  ctx->gpr[5] = kGroupQueueKey;
  ctx->gpr[6] = 16;
  syscall_n(ctx, 128);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_spu_thread_group_create(&group, 2, 100, &attr)
  ctx->gpr[3] = ctx->gpr[2] + toc(kGroupId);
  ctx->gpr[4] = kThreads;
  ctx->gpr[5] = 100;
  ctx->gpr[6] = ctx->gpr[2] + toc(kGroupAttr);
  syscall_n(ctx, 170);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // r30 = i
  ctx->gpr[30] = 0;
loc_000150C0:
  // args[i] = {n << 32 | event value, block << 32, 0, 0}: the lifted road puts the
  // high halves into the preferred words
  ctx->gpr[29] = ctx->gpr[2] + toc(kArgs) + (ctx->gpr[30] << 5);
  ctx->gpr[9] = uint64_t(kCount[ctx->gpr[30]]) << 32 | (kPort[ctx->gpr[30]] << 24 | kCode[ctx->gpr[30]]);
  vm_st64(ea(ctx->gpr[29]), ctx->gpr[9]);
  vm_st64(ea(ctx->gpr[29]) + 8, uint64_t(uint32_t(ctx->gpr[31] + ctx->gpr[30] * kBlockStride)) << 32);
  vm_st64(ea(ctx->gpr[29]) + 16, 0);
  vm_st64(ea(ctx->gpr[29]) + 24, 0);
  // sys_spu_thread_initialize(&tids[i], group, i, &image, 0, &args[i])
  ctx->gpr[3] = ctx->gpr[2] + toc(kTids) + (ctx->gpr[30] << 2);
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kGroupId)));
  ctx->gpr[5] = ctx->gpr[30];
  ctx->gpr[6] = ctx->gpr[2] + toc(kImage);
  ctx->gpr[7] = 0;
  ctx->gpr[8] = ctx->gpr[29];
  syscall_n(ctx, 172);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_spu_thread_connect_event(tid, queue, user event, port)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kTids) + (ctx->gpr[30] << 2)));
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kGroupQueue)));
  ctx->gpr[5] = 1;
  ctx->gpr[6] = kPort[ctx->gpr[30]];
  syscall_n(ctx, 191);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[30] += 1;
  if (uint32_t(ctx->gpr[30]) < kThreads) goto loc_000150C0;

  // sys_spu_thread_group_connect_event(group, queue): the join's event
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kGroupId)));
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kGroupQueue)));
  syscall_n(ctx, 185);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_ppu_thread_create(&ppu, counter_worker, mem, prio, stack, joinable, name)
  ctx->gpr[3] = ctx->gpr[2] + toc(kPpuThread);
  ctx->gpr[4] = ctx->gpr[2] + toc(kOpdPpuCounter);
  ctx->gpr[5] = ctx->gpr[31];
  ctx->gpr[6] = kThreadPriority;
  ctx->gpr[7] = kThreadStackSize;
  ctx->gpr[8] = 1;
  ctx->gpr[9] = ctx->gpr[2] + toc(kStrPpuName);
  syscall_n(ctx, 41);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_spu_thread_group_start(group)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kGroupId)));
  syscall_n(ctx, 173);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // Two events, in either order; each answered with the thread's mailbox word.
  vm_st32(ea(ctx->gpr[2] + toc(kSeen)), 0);
  ctx->gpr[29] = 0;
loc_000151C0:
  // sys_event_queue_receive(queue, &event, timeout)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kGroupQueue)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kEvent);
  ctx->gpr[5] = kReceiveTimeoutUs;
  syscall_n(ctx, 130);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld64(ea(ctx->gpr[2] + toc(kEvent))) != kUserEventSource) goto fail;
  // r30 = the thread whose tid is data1
  ctx->gpr[9] = vm_ld64(ea(ctx->gpr[2] + toc(kEvent)) + 8);
  ctx->gpr[30] = 0;
  if (uint32_t(ctx->gpr[9]) != vm_ld32(ea(ctx->gpr[2] + toc(kTids)))) ctx->gpr[30] = 1;
  if (uint32_t(ctx->gpr[9]) != vm_ld32(ea(ctx->gpr[2] + toc(kTids) + (ctx->gpr[30] << 2)))) goto fail;
  ctx->gpr[10] = vm_ld32(ea(ctx->gpr[2] + toc(kSeen)));
  if (ctx->gpr[10] & (1u << ctx->gpr[30])) goto fail;
  vm_st32(ea(ctx->gpr[2] + toc(kSeen)), uint32_t(ctx->gpr[10] | (1u << ctx->gpr[30])));
  // data2 = port << 32 | code, data3 = the sum the thread left in its outbound mailbox
  if (vm_ld64(ea(ctx->gpr[2] + toc(kEvent)) + 16) != (uint64_t(kPort[ctx->gpr[30]]) << 32 | kCode[ctx->gpr[30]]))
    goto fail;
  if (vm_ld64(ea(ctx->gpr[2] + toc(kEvent)) + 24) != sum_of_squares(kCount[ctx->gpr[30]])) goto fail;
  // sys_spu_thread_write_spu_mb(tid, word)
  ctx->gpr[3] = ctx->gpr[9];
  ctx->gpr[4] = kWord[ctx->gpr[30]];
  syscall_n(ctx, 190);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[29] += 1;
  if (uint32_t(ctx->gpr[29]) < kThreads) goto loc_000151C0;

  // sys_spu_thread_group_join(group, &cause, &status): cause 2, status min(0, words) = 0
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kGroupId)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kCause);
  ctx->gpr[5] = ctx->gpr[2] + toc(kStatus);
  syscall_n(ctx, 178);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kCause))) != 2 || vm_ld32(ea(ctx->gpr[2] + toc(kStatus))) != 0) goto fail;
  // the join's event: {group, status, cause}
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kGroupQueue)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kEvent);
  ctx->gpr[5] = kReceiveTimeoutUs;
  syscall_n(ctx, 130);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld64(ea(ctx->gpr[2] + toc(kEvent))) != vm_ld32(ea(ctx->gpr[2] + toc(kGroupId)))) goto fail;
  if (vm_ld64(ea(ctx->gpr[2] + toc(kEvent)) + 16) != 2) goto fail;
  // sys_ppu_thread_join(ppu, &status)
  ctx->gpr[3] = vm_ld64(ea(ctx->gpr[2] + toc(kPpuThread)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kPpuStatus);
  syscall_n(ctx, 44);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  ctx->gpr[30] = 0;
loc_00015300:
  // sys_spu_thread_get_exit_status(tid, &status) == the thread's word
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kTids) + (ctx->gpr[30] << 2)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kStatus);
  syscall_n(ctx, 165);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kStatus))) != kWord[ctx->gpr[30]]) goto fail;
  // the PUT (sum of squares, checksum of its half) and the shared count
  ctx->gpr[9] = ctx->gpr[31] + ctx->gpr[30] * kBlockStride;
  if (vm_ld32(ea(ctx->gpr[9]) + 0x80) != sum_of_squares(kCount[ctx->gpr[30]])) goto fail;
  if (vm_ld32(ea(ctx->gpr[9]) + 0x90) != half_checksum(uint32_t(ctx->gpr[30]))) goto fail;
  if (vm_ld32(ea(ctx->gpr[9]) + 0x100) != kCount[ctx->gpr[30]] + kPpuIncrements) goto fail;
  ctx->gpr[30] += 1;
  if (uint32_t(ctx->gpr[30]) < kThreads) goto loc_00015300;

  // sys_spu_thread_group_destroy(group) / sys_event_queue_destroy(queue, 0)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kGroupId)));
  syscall_n(ctx, 171);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kGroupQueue)));
  ctx->gpr[4] = 0;
  syscall_n(ctx, 129);

  // the step's line
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x000153A0;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x000153A4;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / ld r30,-16(r1) / ld r29,-24(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->gpr[29] = vm_ld64(ea(ctx->gpr[1]) - 24);
  ctx->lr = ctx->gpr[0];
}

// 0x00015400: counter_worker (r3 the threads' blocks), a thread entry: adds 1 to
// each thread's counter line in turn with lwarx/stwcx., kPpuIncrements times each,
// then ends the thread.
void func_00015400(ppu_context* ctx) {
  // mr r31,r3 / li r30,increments
  ctx->gpr[31] = ctx->gpr[3];
  ctx->gpr[30] = kPpuIncrements;
loc_00015408:
  // addi r29,r31,0x100 (thread 0's line), then addi r29,r31,0x300 (thread 1's)
  ctx->gpr[29] = ctx->gpr[31] + 0x100;
loc_0001540C:
  // lwarx r9,0,r29 / addi r9,r9,1 / stwcx. r9,0,r29 / bne- loc_0001540C
  ctx->gpr[9] = ppu_lwarx(ctx, ea(ctx->gpr[29]));
  ctx->gpr[9] += 1;
  ppu_stwcx_cr(ctx, ea(ctx->gpr[29]), uint32_t(ctx->gpr[9]));
  if (!(ctx->cr & 0x20000000)) goto loc_0001540C;
  ctx->gpr[29] += kBlockStride;
  if (uint32_t(ctx->gpr[29]) < uint32_t(ctx->gpr[31] + 0x100 + kThreads * kBlockStride)) goto loc_0001540C;
  // addic. r30,r30,-1 / bne loc_00015408
  ctx->gpr[30] -= 1;
  if (uint32_t(ctx->gpr[30]) != 0) goto loc_00015408;
  // li r3,0 / li r11,42 / sc (thread exit; does not return)
  ctx->gpr[3] = 0;
  ctx->gpr[11] = 42;
  ppu_syscall(ctx);
}
