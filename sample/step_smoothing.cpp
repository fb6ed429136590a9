// The smoothing step's guest functions in the generated form, with the patch-point
// calls the recompiler emits at the title's sites.
#include <cstring>

#include "core/vm.h"
#include "game/patch_points.h"
#include "sample/sample_title.h"
#include "sample/step_smoothing.h"

using namespace sample;
using namespace sample::smoothing;

static_assert(smoothing::kFnStep == 0x0001D000);

namespace {
// lfs / stfs of the generated form.
float ld_float(uint32_t ea) {
  uint32_t b = uint32_t(vm_ld32(ea));
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
void st_float(uint32_t ea, float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  vm_st32(ea, b);
}
// A float times ten, rounded, as fctiw would give it after fmuls.
uint32_t tenths(double v) { return uint32_t(int32_t(v * 10.0 + 0.5)); }
void line_str(ppu_context* ctx, uint32_t str, uint32_t lr) {
  ctx->gpr[3] = ctx->gpr[2] + toc(str);
  ctx->lr = lr;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
}
void line_u32(ppu_context* ctx, uint32_t v, uint32_t lr) {
  ctx->gpr[3] = v;
  ctx->lr = lr;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
}
}  // namespace

// 0x0001D000: step_smoothing
void func_0001D000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r28..r31 / stdu r1,-144(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  for (int r = 28; r < 32; ++r) vm_st64(ea(ctx->gpr[1]) - 8 * (32 - r), ctx->gpr[r]);
  vm_st64(ea(ctx->gpr[1]) - 144, ctx->gpr[1]);
  ctx->gpr[1] -= 144;

  // The ticks of one frame: 2 at 30 Hz, 1 at 60 Hz; the stretch is 8 / ticks ticks.
  ctx->lr = 0x0001D030;
  func_0019442C(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[28] = uint32_t(ctx->gpr[3]);
  vm_st32(ea(ctx->gpr[2] + toc(kTicks)), uint32_t(ctx->gpr[28]));
  if (ctx->gpr[28] == 0) goto fail;
  ctx->gpr[30] = 8 / ctx->gpr[28];
  ctx->gpr[31] = 0;
loc_0001D050:
  // A logic tick: its start, the match update, an animation time read, the ball drawn.
  ctx->gpr[28] = ctx->gpr[2] + toc(kTickState);
  ctx->lr = 0x0001D058;
  func_00634CF0(ctx);
  ppu_drain_tail(ctx);
  vm_st32(ea(ctx->gpr[2] + toc(kPeriodUs)), uint32_t(ctx->gpr[4]));
  ctx->lr = 0x0001D068;
  func_001F65AC(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kAnimObj);
  ctx->lr = 0x0001D074;
  func_001F2D94(ctx);
  ppu_drain_tail(ctx);
  // The odd logic ticks (the stretch's first, third...) keep what they read.
  if ((ctx->gpr[31] & 1) != 0) goto loc_0001D0A0;
  vm_st32(ea(ctx->gpr[2] + toc(kAnimOdd)), tenths(ctx->fpr[1]));
  vm_st32(ea(ctx->gpr[2] + toc(kAnimRaw)), tenths(ld_float(ea(ctx->gpr[2] + toc(kAnimObj)) + 0x74)));
loc_0001D0A0:
  // The ball rests at the origin and hops 2.0 on the last tick.
  st_float(ea(ctx->gpr[2] + toc(kBallObj)), ctx->gpr[31] + 1 == ctx->gpr[30] ? 2.0f : 0.0f);
  ctx->gpr[31] += 1;
  ctx->gpr[29] = ctx->gpr[2] + toc(kBallObj);
  ctx->lr = 0x0001D0C0;
  func_0017CB30(ctx);
  ppu_drain_tail(ctx);
  if (ctx->gpr[31] < ctx->gpr[30]) goto loc_0001D050;
  vm_st32(ea(ctx->gpr[2] + toc(kBallX)), tenths(ld_float(ea(ctx->gpr[2] + toc(kBallObj)) + 0x10)));

  // The line of the rate the frame took.
  ctx->gpr[3] = ctx->gpr[2] + (vm_ld32(ea(ctx->gpr[2] + toc(kTicks))) == 1 ? toc(kStrOn) : toc(kStrOff));
  ctx->lr = 0x0001D0F0;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  line_u32(ctx, vm_ld32(ea(ctx->gpr[2] + toc(kTicks))), 0x0001D0F8);
  line_str(ctx, vm_ld32(ea(ctx->gpr[2] + toc(kTicks))) == 1 ? kStrPeriodOne : kStrPeriod, 0x0001D108);
  line_u32(ctx, vm_ld32(ea(ctx->gpr[2] + toc(kPeriodUs))), 0x0001D118);
  line_str(ctx, kStrUs, 0x0001D120);
  line_u32(ctx, vm_ld32(ea(ctx->gpr[2] + toc(kRan))), 0x0001D128);
  line_str(ctx, kStrOf, 0x0001D130);
  line_u32(ctx, uint32_t(ctx->gpr[30]), 0x0001D138);
  if (vm_ld32(ea(ctx->gpr[2] + toc(kTicks))) != 1) {
    // At 30 Hz the times and the ball stay as the game left them.
    if (vm_ld32(ea(ctx->gpr[2] + toc(kAnimOdd))) != vm_ld32(ea(ctx->gpr[2] + toc(kAnimRaw)))) goto fail;
    if (vm_ld32(ea(ctx->gpr[2] + toc(kBallX))) != 20) goto fail;
    line_str(ctx, kStrRanOff, 0x0001D160);
  } else {
    line_str(ctx, kStrRanOn, 0x0001D168);
    line_u32(ctx, vm_ld32(ea(ctx->gpr[2] + toc(kAnimOdd))) / 10, 0x0001D170);
    line_str(ctx, kStrDot, 0x0001D178);
    line_u32(ctx, vm_ld32(ea(ctx->gpr[2] + toc(kAnimOdd))) % 10, 0x0001D180);
    line_str(ctx, kStrOdd, 0x0001D188);
    ctx->gpr[29] = 20 - vm_ld32(ea(ctx->gpr[2] + toc(kBallX)));
    line_u32(ctx, uint32_t(ctx->gpr[29]) / 10, 0x0001D194);
    line_str(ctx, kStrDot, 0x0001D19C);
    line_u32(ctx, uint32_t(ctx->gpr[29]) % 10, 0x0001D1A4);
    line_str(ctx, kStrBehind, 0x0001D1AC);
  }
  ctx->lr = 0x0001D1B0;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  ctx->gpr[1] += 144;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  for (int r = 28; r < 32; ++r) ctx->gpr[r] = vm_ld64(ea(ctx->gpr[1]) - 8 * (32 - r));
  ctx->lr = ctx->gpr[0];
}

// 0x0019442C: ticks_per_frame: r3 = 1 at 60 Hz, else 2
void func_0019442C(ppu_context* ctx) { ctx->gpr[3] = logic_rate() ? 1 : 2; }

// 0x00634CF0: tick_start (r28 state record): r3 stored at +0xC0; the frame period in r4
void func_00634CF0(ppu_context* ctx) {
  ctx->gpr[3] = 2;
  if (logic_rate()) {
    ctx->gpr[3] = 1;
    pose_track();
  }
  vm_st32(ea(ctx->gpr[28]) + 0xC0, uint32_t(ctx->gpr[3]));
  ctx->gpr[4] = 0;
  ctx->gpr[4] |= logic_rate() ? 0x411B : 0x8235;
}

// 0x001F65AC: match_update: skipped on in-between ticks; advances the animated
// object's time by 1.0 and counts itself
void func_001F65AC(ppu_context* ctx) {
  if (match_tick_skip()) {
    ctx->gpr[3] = 1;
    return;
  }
  match_tick_begin();
  uint32_t obj = uint32_t(ctx->gpr[2] + toc(kAnimObj));
  st_float(ea(obj) + 0x74, ld_float(ea(obj) + 0x74) + 1.0f);
  vm_st32(ea(ctx->gpr[2] + toc(kRan)), vm_ld32(ea(ctx->gpr[2] + toc(kRan))) + 1);
  ctx->gpr[3] = 0;
  // b pose_stats
  pose_stats();
}

// 0x001F2D94: anim_time (r3 object): f1 = the time at +0x74
void func_001F2D94(ppu_context* ctx) {
  ctx->fpr[1] = ld_float(ea(ctx->gpr[3]) + 0x74);
  // b anim60_time_ctx
  anim60_time_ctx(ctx, uint32_t(ctx->gpr[3]));
}

// 0x0017CB30: ball_draw (r29 ball): v29 = its position; the drawn position at +0x10
void func_0017CB30(ppu_context* ctx) {
  // std r31,-8(r1) / mr r31,r29
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  ctx->gpr[31] = ctx->gpr[29];
  for (int i = 0; i < 3; ++i) {
    uint32_t w = __builtin_bswap32(uint32_t(vm_ld32(ea(ctx->gpr[29]) + 4 * i)));
    std::memcpy(&ctx->vr[29][4 * i], &w, 4);
  }
  ball_smooth(ctx);
  for (int i = 0; i < 3; ++i) {
    uint32_t w;
    std::memcpy(&w, &ctx->vr[29][4 * i], 4);
    vm_st32(ea(ctx->gpr[29]) + 0x10 + 4 * i, __builtin_bswap32(w));
  }
  // ld r31,-8(r1)
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
}
