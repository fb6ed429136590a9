// The game-layer step's guest functions in the generated form.
#include "core/func_table.h"
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_game_layer.h"

using namespace sample;
using namespace sample::game_layer;

static_assert(game_layer::kFnStep == 0x0001B000 && game_layer::kFnTailTarget == 0x0001B400 &&
              game_layer::kFnStubUtf8ToUtf16 == 0x0001B800);

// 0x0001B000: step_game_layer: the loader step and the sound update reached through
// the function table, then a text conversion
void func_0001B000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / std r30,-16(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // The loader object starts idle; an indirect call of the step: mtctr / bctrl
  vm_st32(ea(ctx->gpr[2] + toc(kLoader)) + 4, 0);
  vm_st32(ea(ctx->gpr[2] + toc(kLoader)) + 0x20, 0);
  ctx->gpr[3] = ctx->gpr[2] + toc(kLoader);
  ctx->ctr = kFnLoaderStep;
  ctx->lr = 0x0001B03C;
  ppu_icall(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[31] = ctx->gpr[3];  // the tail target's r3
  if (uint32_t(ctx->gpr[31]) != 7) goto fail;
  ctx->gpr[30] = vm_ld32(ea(ctx->gpr[2] + toc(kLoader)) + 0x20);
  if (uint32_t(ctx->gpr[30]) != kLoaderSteps) goto fail;

  // sys_memory_allocate(64 KiB, 64 KiB pages, &addr): the sound object, lead 3
  ctx->gpr[3] = kSoundObjectSize;
  ctx->gpr[4] = kMemPage64K;
  ctx->gpr[5] = ctx->gpr[2] + toc(kSoundBlock);
  ctx->gpr[11] = 348;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSoundBlock)));
  vm_st32(ea(ctx->gpr[3]) + 0x2008, kLeadBefore);
  // The sound update through the function table, r3 = the object
  ctx->ctr = kFnSoundUpdate;
  ctx->lr = 0x0001B090;
  ppu_icall(ctx);
  ppu_drain_tail(ctx);

  // UTF8stoUTF16s(text, &srcLen, units, &dstLen) with room for 32 units
  vm_st32(ea(ctx->gpr[2] + toc(kSrcLen)), 12);
  vm_st32(ea(ctx->gpr[2] + toc(kDstLen)), 32);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrText);
  ctx->gpr[4] = ctx->gpr[2] + toc(kSrcLen);
  ctx->gpr[5] = ctx->gpr[2] + toc(kUnits);
  ctx->gpr[6] = ctx->gpr[2] + toc(kDstLen);
  ctx->lr = 0x0001B0C0;
  func_0001B800(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // "sample: game layer: ... (r3 <r31>), ... <steps - 1> more times, ... <3> -> <lead> blocks, ... <units> units"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x0001B0D4;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[31];
  ctx->lr = 0x0001B0DC;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrPump);
  ctx->lr = 0x0001B0E4;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[30] - 1;
  ctx->lr = 0x0001B0EC;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLead);
  ctx->lr = 0x0001B0F4;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = kLeadBefore;
  ctx->lr = 0x0001B0FC;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrArrow);
  ctx->lr = 0x0001B104;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(vm_ld32(ea(ctx->gpr[2] + toc(kSoundBlock))) + 0x2008));
  ctx->lr = 0x0001B110;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrUtf);
  ctx->lr = 0x0001B118;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kDstLen)));
  ctx->lr = 0x0001B120;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrEnd);
  ctx->lr = 0x0001B128;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001B12C;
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

// 0x0001B400: tail_target: li r3,7 / blr
void func_0001B400(ppu_context* ctx) { ctx->gpr[3] = 7; }

// 0x002E0030: loader_step (r3 loader): one step; the loader waits for a block (state
// 9, block ready) until its fourth step, then ends in a tail branch
void func_002E0030(ppu_context* ctx) {
  // lwz r9,0x20(r3) / addi r9,r9,1 / stw r9,0x20(r3)
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[3]) + 0x20) + 1;
  vm_st32(ea(ctx->gpr[3]) + 0x20, uint32_t(ctx->gpr[9]));
  // cmplwi r9,4 / bge done
  if (uint32_t(ctx->gpr[9]) >= kLoaderSteps) goto loc_002E0058;
  // li r10,9 / stw r10,4(r3) / li r10,1 / stb r10,0x16(r3) / b next
  vm_st32(ea(ctx->gpr[3]) + 4, kLoaderWaiting);
  vm_st8(ea(ctx->gpr[3]) + 0x16, 1);
  goto loc_002E0060;
loc_002E0058:
  // li r10,0 / stw r10,4(r3)
  vm_st32(ea(ctx->gpr[3]) + 4, 0);
loc_002E0060:
  // b tail_target
  ppu_tb.tail_call_slot = func_0001B400;
}

// 0x0071EB88: sound_update (r3 sound object): blr
void func_0071EB88(ppu_context*) {}

// Import stubs.
// 0x0001B800: UTF8stoUTF16s
void func_0001B800(ppu_context* ctx) { hle_call(kNidUtf8ToUtf16, ctx); }
