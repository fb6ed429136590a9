// The sample title's raw SPU program, lifted, in the generated form, and its
// registration list.
#include "sample/step_raw_spu.h"
#include "spu/spu_context.h"

using namespace sample::raw_spu;

// 0x200 _start: ilhu $3,0x80C0 / iohl $3,0xFFEE / wrch $ch30,$3 / stop 0x101
static void spu_1F282B07_00200(spu_context* ctx) {
  for (int i = 0; i < 4; i++) ctx->gpr[3][i] = 0x80C0u << 16;
  for (int i = 0; i < 4; i++) ctx->gpr[3][i] |= 0xFFEEu;
  spu_wrch(ctx, 30, ctx->gpr[3]);
  ctx->pc = 0x20C;
  spu_gen_stop(ctx, kRawSpuStopCode);
}

void sample_raw_spu_register() {
  spu_fn_set_current_image(kRawSpuImageId);
  spu_fn_register(kRawSpuEntry, spu_1F282B07_00200);
  spu_workload_register(kRawSpuFingerprint, spu_1F282B07_00200, kRawSpuImageId,
                        "spu_f282b07fa121db2982d380a45dfb023772e4a7a18e56f3d67e7cc8f1cbdb9f21");
  spu_fn_set_current_image(0);
}
