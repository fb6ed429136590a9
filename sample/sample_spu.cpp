// The sample title's lifted SPU image in the generated form: one host function
// per SPU code entry point, and the image's registration list.
#include "sample/sample_spu_image.h"
#include "spu/spu_context.h"

using namespace sample;

static void spu_17350BF1_00208(spu_context* ctx);
static void spu_17350BF1_00220(spu_context* ctx);

// 0x200 _start: il $4,0 / ori $5,$3,0, then falls into the loop.
static void spu_17350BF1_00200(spu_context* ctx) {
  for (int i = 0; i < 4; i++) ctx->gpr[4][i] = 0;
  for (int i = 0; i < 4; i++) ctx->gpr[5][i] = ctx->gpr[3][i] | 0;
  spu_gen_branch(ctx, spu_17350BF1_00208, kSpuLoop, 0);
}

// 0x208 loop: brsl $0,square / a $4,$4,$6 / ai $5,$5,-1 / brnz $5,loop / stqa $4,0x1000 / stop 0x102
static void spu_17350BF1_00208(spu_context* ctx) {
  spu_gen_call(ctx, spu_17350BF1_00220, 0x20C);
  for (int i = 0; i < 4; i++) ctx->gpr[4][i] = ctx->gpr[4][i] + ctx->gpr[6][i];
  for (int i = 0; i < 4; i++) ctx->gpr[5][i] = ctx->gpr[5][i] + uint32_t(-1);
  if (ctx->gpr[5][0] != 0) return spu_gen_branch(ctx, spu_17350BF1_00208, kSpuLoop, 1);
  spu_gen_stq(ctx, kSpuResult, ctx->gpr[4]);
  ctx->pc = 0x21C;
  spu_gen_stop(ctx, kSpuStopCode);
}

// 0x220 square: mpy $6,$5,$5 (signed 16 x 16 of each word's low halves) / bi $0
static void spu_17350BF1_00220(spu_context* ctx) {
  for (int i = 0; i < 4; i++)
    ctx->gpr[6][i] = uint32_t(int32_t(int16_t(ctx->gpr[5][i])) * int32_t(int16_t(ctx->gpr[5][i])));
  spu_gen_return(ctx);
}

void sample_spu_register() {
  spu_fn_set_current_image(kSpuImageId);
  spu_fn_register(kSpuEntry, spu_17350BF1_00200);
  spu_fn_register(kSpuLoop, spu_17350BF1_00208);
  spu_fn_register(kSpuSquare, spu_17350BF1_00220);
  spu_workload_register(kSpuFingerprintFile, spu_17350BF1_00200, kSpuImageId,
                        "spu_7350bf15670c5b965ea13d2aed3303498165109bbf9e29bb45e8da29eb3f088b");
  spu_workload_register(kSpuFingerprintText, spu_17350BF1_00200, kSpuImageId,
                        "spu_7350bf15670c5b965ea13d2aed3303498165109bbf9e29bb45e8da29eb3f088b.text");
  spu_fn_set_current_image(0);
}
