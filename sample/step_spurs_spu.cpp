// The SPURS step's lifted SPU images in the generated form: the policy module
// (LS 0xA00) and the job (LS 0), with their registration list.
#include "sample/step_spurs.h"
#include "spu/spu_context.h"

using namespace sample::spurs;

static void spu_53505253_00A1C(spu_context* ctx);

static inline void set_words(spu_context* ctx, int r, uint32_t v) {
  for (int i = 0; i < 4; i++) ctx->gpr[r][i] = v;
}
static inline void wrch(spu_context* ctx, uint32_t ch, int r) { spu_wrch(ctx, ch, ctx->gpr[r]); }
static inline void rdch(spu_context* ctx, int r, uint32_t ch) { spu_rdch(ctx->gpr[r], ctx, ch); }

// 0xA00 entry: rotqbyi $5,$4,4 (the argument's low word, the counter line, in the
// preferred slot) / il $6,0x2000 / il $7,0 / il $8,128; falls into take.
static void spu_53505253_00A00(spu_context* ctx) {
  uint32_t w[4] = {ctx->gpr[4][1], ctx->gpr[4][2], ctx->gpr[4][3], ctx->gpr[4][0]};
  for (int i = 0; i < 4; i++) ctx->gpr[5][i] = w[i];
  set_words(ctx, 6, kPmLineLs);
  set_words(ctx, 7, 0);
  set_words(ctx, 8, 128);
  spu_gen_branch(ctx, spu_53505253_00A1C, 0xA1C, 0);
}

// 0xA1C take: GETLLAR of the counter line; brz $10,done when no item is left; else
// a $10,$10,$12 ($12 = {-1, 1, 0, 0}: one item taken) / stqa $10 / PUTLLC; brnz $11,take
// retries a lost reservation; done: bi $0 (to the kernel's exit entry).
static void spu_53505253_00A1C(spu_context* ctx) {
  wrch(ctx, 16, 6);
  wrch(ctx, 17, 7);
  wrch(ctx, 18, 5);
  wrch(ctx, 19, 8);
  set_words(ctx, 9, 0xD0);
  wrch(ctx, 21, 9);
  rdch(ctx, 11, 27);
  spu_gen_lq(ctx, kPmLineLs, ctx->gpr[10]);
  if (ctx->gpr[10][0] == 0) return spu_gen_return(ctx);
  ctx->gpr[10][0] += uint32_t(-1);
  ctx->gpr[10][1] += 1;
  spu_gen_stq(ctx, kPmLineLs, ctx->gpr[10]);
  set_words(ctx, 9, 0xB4);
  wrch(ctx, 21, 9);
  rdch(ctx, 11, 27);
  if (ctx->gpr[11][0] != 0) return spu_gen_branch(ctx, spu_53505253_00A1C, 0xA1C, 1);
  spu_gen_return(ctx);
}

// 0x000 the job: bi $0 (to the job manager at once).
static void spu_4A4F4253_00000(spu_context* ctx) { spu_gen_return(ctx); }

void sample_spurs_spu_register() {
  spu_fn_set_current_image(kPmImageId);
  spu_fn_register(0xA00, spu_53505253_00A00);
  spu_fn_register(0xA1C, spu_53505253_00A1C);
  spu_workload_register(kPmFingerprint, spu_53505253_00A00, kPmImageId, "sample spurs policy module");
  spu_fn_set_current_image(kJobImageId);
  spu_fn_register(0x000, spu_4A4F4253_00000);
  spu_workload_register(kJobFingerprint, spu_4A4F4253_00000, kJobImageId, "sample spurs job");
  spu_fn_set_current_image(0);
}

static const int sample_spurs_spu_registered = (sample_spurs_spu_register(), 0);
