// The raw-SPU step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_raw_spu.h"

using namespace sample;
using namespace sample::raw_spu;

static_assert(kFnStep == 0x00015800 && kFnHandler == 0x00015900);
static_assert(kFnStubSpuImageImport == 0x00015C00 && kFnStubRawSpuImageLoad == 0x00015C20);

namespace {
// li r11,n / sc
void sc(ppu_context* ctx, uint32_t n) {
  ctx->gpr[11] = n;
  ppu_syscall(ctx);
}
}  // namespace

// 0x00015800: step_raw_spu: imports the raw SPU program, creates raw SPU n with an
// interrupt tag whose mask takes the outbound interrupt mailbox, and a PPU thread
// established for the tag; loads the program, starts the SPU through SPU_RunCntl,
// waits for the handler's value and for SPU_Status to read the stop, then
// disestablishes and joins the thread and destroys the SPU
void func_00015800(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / std r30,-16(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // _sys_spu_image_import(&image, elf, 0, 0)
  ctx->gpr[3] = ctx->gpr[2] + toc(kImage);
  ctx->gpr[4] = ctx->gpr[2] + toc(kElf);
  ctx->gpr[5] = 0;
  ctx->gpr[6] = 0;
  ctx->lr = 0x0001582C;
  func_00015C00(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_raw_spu_create(&n, 0)
  ctx->gpr[3] = ctx->gpr[2] + toc(kSpuNumber);
  ctx->gpr[4] = 0;
  sc(ctx, 160);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_raw_spu_create_interrupt_tag(n, class, 0, &tag)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSpuNumber)));
  ctx->gpr[4] = kClass;
  ctx->gpr[5] = 0;
  ctx->gpr[6] = ctx->gpr[2] + toc(kTag);
  sc(ctx, 150);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_raw_spu_set_int_mask(n, class, mailbox)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSpuNumber)));
  ctx->gpr[4] = kClass;
  ctx->gpr[5] = kIntrMailbox;
  sc(ctx, 151);
  // sys_semaphore_create(&go, 0, 0, 1) / sys_semaphore_create(&done, 0, 0, 1)
  ctx->gpr[3] = ctx->gpr[2] + toc(kSemGo);
  ctx->gpr[4] = 0;
  ctx->gpr[5] = 0;
  ctx->gpr[6] = 1;
  sc(ctx, 90);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[2] + toc(kSemDone);
  ctx->gpr[4] = 0;
  ctx->gpr[5] = 0;
  ctx->gpr[6] = 1;
  sc(ctx, 90);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_ppu_thread_create(&tid, &handler, 0, prio, stack, joinable, name)
  ctx->gpr[3] = ctx->gpr[2] + toc(kThreadId);
  ctx->gpr[4] = ctx->gpr[2] + toc(kOpdHandler);
  ctx->gpr[5] = 0;
  ctx->gpr[6] = kThreadPriority;
  ctx->gpr[7] = kThreadStackSize;
  ctx->gpr[8] = 1;
  ctx->gpr[9] = ctx->gpr[2] + toc(kStrThreadName);
  sc(ctx, 41);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_interrupt_thread_establish(&handle, tag, tid) / sys_semaphore_post(go, 1)
  ctx->gpr[3] = ctx->gpr[2] + toc(kHandle);
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kTag)));
  ctx->gpr[5] = vm_ld64(ea(ctx->gpr[2] + toc(kThreadId)));
  sc(ctx, 84);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSemGo)));
  ctx->gpr[4] = 1;
  sc(ctx, 94);

  // sys_raw_spu_image_load(n, &image)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSpuNumber)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kImage);
  ctx->lr = 0x0001593C;
  func_00015C20(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // r31 = the window (0xE0000000 | n << 20); li r9,1 / stw r9,SPU_RunCntl(r31)
  ctx->gpr[31] = kWindowBase | vm_ld32(ea(ctx->gpr[2] + toc(kSpuNumber))) << 20;
  vm_st32(ea(ctx->gpr[31] + kRunCntl), 1);
  // sys_semaphore_wait(done, timeout); the handler's value
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSemDone)));
  ctx->gpr[4] = kSemTimeoutUs;
  sc(ctx, 92);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kValue))) != kSpuValue) goto fail;
  // Sleeps until SPU_Status reads the stop (r30 counts them).
  ctx->gpr[30] = 0;
loc_000159A0:
  if (vm_ld32(ea(ctx->gpr[31] + kStatus)) == kStopped) goto loc_000159C8;
  if (uint32_t(ctx->gpr[30]) >= kSleepsMax) goto fail;
  ctx->gpr[3] = kSleepUs;
  sc(ctx, 141);
  ctx->gpr[30] += 1;
  goto loc_000159A0;
loc_000159C8:
  // sys_interrupt_thread_disestablish(handle, &scratch) / sys_ppu_thread_join(tid, &scratch)
  ctx->gpr[3] = vm_ld64(ea(ctx->gpr[2] + toc(kHandle)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kScratch);
  sc(ctx, 89);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld64(ea(ctx->gpr[2] + toc(kThreadId)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kScratch);
  sc(ctx, 44);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_raw_spu_destroy(n) / sys_semaphore_destroy(go) / sys_semaphore_destroy(done)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSpuNumber)));
  sc(ctx, 161);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSemGo)));
  sc(ctx, 91);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSemDone)));
  sc(ctx, 91);

  // "sample: a raw SPU ... with value <value>, then stopped with code <status >> 16>"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x00015A34;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kValue)));
  ctx->lr = 0x00015A3C;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLineCode);
  ctx->lr = 0x00015A44;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[31] + kStatus)) >> 16;
  ctx->lr = 0x00015A50;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x00015A58;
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

// 0x00015900: intr_handler, the interrupt thread's entry, run again for every
// interrupt: its first run waits until the thread is established; a run that finds
// the mailbox interrupt takes the value, clears the status bit and posts done
void func_00015900(ppu_context* ctx) {
  // lwz r9,state(r2) / cmpwi r9,0 / bne run / li r9,1 / stw r9,state(r2)
  if (vm_ld32(ea(ctx->gpr[2] + toc(kHandlerState))) != 0) goto loc_00015924;
  vm_st32(ea(ctx->gpr[2] + toc(kHandlerState)), 1);
  // sys_semaphore_wait(go, 0)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSemGo)));
  ctx->gpr[4] = 0;
  sc(ctx, 92);
loc_00015924:
  // sys_raw_spu_get_int_stat(n, class, &status) / andi. r9,status,mailbox / beq out
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSpuNumber)));
  ctx->gpr[4] = kClass;
  ctx->gpr[5] = ctx->gpr[2] + toc(kStatusOut);
  sc(ctx, 154);
  if ((vm_ld64(ea(ctx->gpr[2] + toc(kStatusOut))) & kIntrMailbox) == 0) goto loc_00015978;
  // sys_raw_spu_read_puint_mb(n, &value) / stw value
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSpuNumber)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kMailboxOut);
  sc(ctx, 163);
  vm_st32(ea(ctx->gpr[2] + toc(kValue)), vm_ld32(ea(ctx->gpr[2] + toc(kMailboxOut))));
  // sys_raw_spu_set_int_stat(n, class, mailbox) / sys_semaphore_post(done, 1)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSpuNumber)));
  ctx->gpr[4] = kClass;
  ctx->gpr[5] = kIntrMailbox;
  sc(ctx, 153);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSemDone)));
  ctx->gpr[4] = 1;
  sc(ctx, 94);
loc_00015978:
  // li r3,0 / blr
  ctx->gpr[3] = 0;
}

// Import stubs.
// 0x00015C00: _sys_spu_image_import
void func_00015C00(ppu_context* ctx) { hle_call(kNidSpuImageImport, ctx); }
// 0x00015C20: sys_raw_spu_image_load
void func_00015C20(ppu_context* ctx) { hle_call(kNidRawSpuImageLoad, ctx); }
