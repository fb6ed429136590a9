// The audio step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_audio.h"

using namespace sample;
using namespace sample::audio;

static_assert(audio::kFnStep == 0x0001D400 && audio::stub(0) == 0x0001D800 && audio::stub(8) == 0x0001D900);

// Fills block r3 (0..7) of the ring at r4 with the tone from frame r5 on: r6 counts
// the 256 frames (generated inline at each use in the title; a helper here).
static void fill_block(ppu_context* ctx) {
  uint32_t ring = uint32_t(ctx->gpr[4]), block = uint32_t(ctx->gpr[3]);
  uint32_t frame = uint32_t(ctx->gpr[5]);
  for (ctx->gpr[6] = 0; ctx->gpr[6] < 256; ctx->gpr[6]++) {
    uint32_t v = uint32_t(vm_ld32(ea(ctx->gpr[2] + toc(kTone)) + 4 * ((frame + uint32_t(ctx->gpr[6])) % kPeriod)));
    uint32_t at = ring + block * 2048 + 8 * uint32_t(ctx->gpr[6]);
    vm_st32(ea(at), v);
    vm_st32(ea(at) + 4, v);
  }
}

// 0x0001D400: step_audio
void func_0001D400(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r28..r31 / stdu r1,-144(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  for (int r = 28; r < 32; ++r) vm_st64(ea(ctx->gpr[1]) - 8 * (32 - r), ctx->gpr[r]);
  vm_st64(ea(ctx->gpr[1]) - 144, ctx->gpr[1]);
  ctx->gpr[1] -= 144;

  call(ctx, func_0001D800, 0x0001D430);  // cellAudioInit
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[2] + toc(kParam), ctx->gpr[4] = ctx->gpr[2] + toc(kPort);
  call(ctx, func_0001D840, 0x0001D444);  // cellAudioPortOpen
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_quit;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kPort))), ctx->gpr[4] = ctx->gpr[2] + toc(kConfigRec);
  call(ctx, func_0001D8C0, 0x0001D458);  // cellAudioGetPortConfig
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_quit;
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kConfigRec)) + 28);  // the ring
  ctx->gpr[30] = vm_ld32(ea(ctx->gpr[2] + toc(kConfigRec)));       // the read index
  ctx->gpr[3] = ctx->gpr[2] + toc(kQueue), ctx->gpr[4] = ctx->gpr[2] + toc(kKey);
  call(ctx, func_0001D8E0, 0x0001D478);  // cellAudioCreateNotifyEventQueue
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_quit;
  // The whole ring before the start; r29 counts the blocks written (frames = 256 x r29).
  for (ctx->gpr[29] = 0; ctx->gpr[29] < kBlocks; ctx->gpr[29]++) {
    ctx->gpr[3] = ctx->gpr[29], ctx->gpr[4] = ctx->gpr[31], ctx->gpr[5] = uint32_t(ctx->gpr[29]) * 256;
    fill_block(ctx);
  }
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kPort)));
  call(ctx, func_0001D880, 0x0001D4A8);  // cellAudioPortStart
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_quit;
  // Each notify event: one block was mixed and is written again, the ring's length ahead
  // (a device with room takes several blocks at once).
  for (ctx->gpr[28] = 0; ctx->gpr[28] < kEvents; ctx->gpr[28]++) {
    ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kQueue))), ctx->gpr[4] = ctx->gpr[2] + toc(kEventRec);
    ctx->gpr[5] = 2000000;
    ctx->gpr[11] = 130;  // sys_event_queue_receive
    ppu_syscall(ctx);
    if (uint32_t(ctx->gpr[3]) != 0 || ctx->gpr[4] != vm_ld64(ea(ctx->gpr[2] + toc(kKey)))) goto fail_quit;
    ctx->gpr[3] = (vm_ld64(ea(ctx->gpr[30])) + kBlocks - 1) % kBlocks, ctx->gpr[4] = ctx->gpr[31];
    ctx->gpr[5] = uint32_t(ctx->gpr[29]) * 256;
    fill_block(ctx);
    ctx->gpr[29] += 1;
  }
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kPort)));
  call(ctx, func_0001D8A0, 0x0001D520);  // cellAudioPortStop
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kPort)));
  call(ctx, func_0001D860, 0x0001D528);  // cellAudioPortClose
  ctx->gpr[3] = vm_ld64(ea(ctx->gpr[2] + toc(kKey)));
  call(ctx, func_0001D900, 0x0001D530);  // cellAudioRemoveNotifyEventQueue
  call(ctx, func_0001D820, 0x0001D534);  // cellAudioQuit
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  call(ctx, func_00010700, 0x0001D540);
  call(ctx, func_00010880, 0x0001D544);
  ctx->gpr[3] = 0;
  goto out;
fail_quit:
  call(ctx, func_0001D820, 0x0001D550);
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  ctx->gpr[1] += 144;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  for (int r = 28; r < 32; ++r) ctx->gpr[r] = vm_ld64(ea(ctx->gpr[1]) - 8 * (32 - r));
  ctx->lr = ctx->gpr[0];
}

// Import stubs.
void func_0001D800(ppu_context* ctx) { hle_call(kStubNids[kInit], ctx); }
void func_0001D820(ppu_context* ctx) { hle_call(kStubNids[kQuit], ctx); }
void func_0001D840(ppu_context* ctx) { hle_call(kStubNids[kOpen], ctx); }
void func_0001D860(ppu_context* ctx) { hle_call(kStubNids[kClose], ctx); }
void func_0001D880(ppu_context* ctx) { hle_call(kStubNids[kStart], ctx); }
void func_0001D8A0(ppu_context* ctx) { hle_call(kStubNids[kStop], ctx); }
void func_0001D8C0(ppu_context* ctx) { hle_call(kStubNids[kConfig], ctx); }
void func_0001D8E0(ppu_context* ctx) { hle_call(kStubNids[kCreateQueue], ctx); }
void func_0001D900(ppu_context* ctx) { hle_call(kStubNids[kRemoveQueue], ctx); }
