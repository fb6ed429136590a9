// The code-switch step's guest function in the generated form, with the patch-point
// calls where the game's sites make them.
#include "core/func_table.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "game/patch_points.h"
#include "sample/sample_title.h"
#include "sample/step_code_switches.h"

using namespace sample;
using namespace sample::code_switches;

static_assert(code_switches::kFnStep == 0x00048000);

namespace {
uint32_t stand_sum() {
  uint32_t u = 0;
  for (uint32_t i = 0; i < kStandCount; ++i) u += vm_ld32(kStands + 4 * i);
  return u;
}
// The colour rules: every colour untakeable and without requirements but colour 1,
// which wants style 5 in any position; the combination count goes in last, so the
// cheat thread never reads a half-written table.
void lay_out_rules() {
  for (uint32_t c = 1; c <= 70; ++c) {
    const uint32_t r = kRecords + kRecordSize * c;
    for (uint32_t i = 0; i < 5; ++i) vm_st32(r + 4 + 8 * i, 0x3D);
    for (uint32_t i = 0; i < 5; ++i) vm_st8(r + 45 + 2 * i, 255);
    vm_st8(r + 55, 4);
    vm_st8(r + 57, 4);
    vm_st32(r + 64, c == kColour ? 0 : 1);
  }
  vm_st32(kRecords + kRecordSize * kColour + 4, 0);
  vm_st32(kRecords + kRecordSize * kColour + 8, kAllPositions);
  vm_st32(kLists, kColourStyle);
  vm_st32(kOrder, kColour);
  for (uint32_t g = 0; g < 11; ++g) vm_st16(kGroups + 4 * g + 2, uint16_t(1u << g));
  vm_st16(kGroups + 4 * kAllPositions + 2, 0x7FF);
  const uint32_t styles[][3] = {{kOwnStyle, 1, 1}, {kColourStyle, 4, 3}, {6, 7, 1}};
  for (const auto& s : styles) {
    vm_st32(kStyles + kStyleSize * s[0] + 4, s[1]);
    vm_st32(kStyles + kStyleSize * s[0] + 8, s[2]);
    vm_st32(kStyles + kStyleSize * s[0] + 16, 3);
  }
  // Eleven starters of the own style in positions 0..10, no key player.
  for (uint32_t j = 0; j < kStarters; ++j) {
    const uint32_t r = kSlots + kSlotSize * j;
    vm_st32(r, 100 + j);
    vm_st32(r + 8, j);
    vm_st32(r + 0x10C, kOwnStyle);
    vm_st32(r + 0x10C + 4, 50);
    vm_st32(kPositions + 4 * j, j);
  }
  vm_st32(kKeyPlayer, 99);
  vm_st32(kClubFlag, 1);
  vm_st32(kComboSeg + 4, kCombos);
  vm_st32(kComboPtr, kComboSeg);
  vm_st32(kComboSeg, kComboCount);
}
}  // namespace

// 0x00048000: step_code_switches: a training gain and an attendance through their
// patch points, then the colour fit on the cheat thread, polled in 100 ms sleeps
void func_00048000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r26..r31,-48..-8(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  for (int r = 26; r <= 31; ++r) vm_st64(ea(ctx->gpr[1]) - 8 * (32 - r), ctx->gpr[r]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // li r3,0 (no player record) / li r5,120 / the training site's patch point / mr r31,r5
  ctx->gpr[3] = 0;
  ctx->gpr[5] = kGain;
  patchTrainingFactor(ctx, kTrainingSite);
  ctx->gpr[31] = ctx->gpr[5];
  if (uint32_t(ctx->gpr[31]) != kGain * kFactor) goto fail;

  // The five stands hold 200 each; the ticket income is 0. The attendance site.
  for (uint32_t i = 0; i < kStandCount; ++i) vm_st32(kStands + 4 * i, kStand);
  vm_st32(kTicketIncome, 0);
  ctx->gpr[30] = stand_sum();
  patchAttendance(ctx);
  ctx->gpr[29] = stand_sum();
  if (uint32_t(ctx->gpr[29]) != kWanted) goto fail;

  lay_out_rules();
  ctx->gpr[28] = 0;
loc_00048080:
  // lis r3,kPollUs / li r11,141 / sc  (sys_timer_usleep)
  ctx->gpr[3] = kPollUs;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  ctx->gpr[28] += 1;
  if (uint32_t(ctx->gpr[28]) >= kMaxPolls) goto fail;
  // r27 = the starters whose style is no longer their own; r26 = those of style 5
  ctx->gpr[27] = ctx->gpr[26] = 0;
  for (uint32_t j = 0; j < kStarters; ++j) {
    const uint32_t s = vm_ld32(kSlots + kSlotSize * j + 0x10C);
    if (s != kOwnStyle) ctx->gpr[27] += 1;
    if (s == kColourStyle) ctx->gpr[26] += 1;
  }
  if (ctx->gpr[26] == 0) goto loc_00048080;

  // "sample: code switches: training x<f> turned <gain> into <r5>, attendance <u> -> <sum>;
  //  the colour fit gave colour <c> with <n> style changed"
  ctx->gpr[3] = kStrLine;
  call(ctx, func_00010700, 0x00048100);
  line_u32_then(ctx, uint32_t(ctx->gpr[31]) / kGain, kStrTurned, 0x00048108);
  line_u32_then(ctx, kGain, kStrInto, 0x00048118);
  line_u32_then(ctx, ctx->gpr[31], kStrAttend, 0x00048128);
  line_u32_then(ctx, ctx->gpr[30], kStrArrow, 0x00048138);
  line_u32_then(ctx, ctx->gpr[29], kStrFit, 0x00048148);
  line_u32_then(ctx, kColour, kStrWith, 0x00048158);
  line_u32_then(ctx, ctx->gpr[27], kStrChanged, 0x00048168);
  call(ctx, func_00010880, 0x00048178);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = kStrFailed;
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r26..r31,-48..-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  for (int r = 26; r <= 31; ++r) ctx->gpr[r] = vm_ld64(ea(ctx->gpr[1]) - 8 * (32 - r));
  ctx->lr = ctx->gpr[0];
}
