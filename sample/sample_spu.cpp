// The sample title's lifted SPU image in the generated form: one host function
// per SPU code entry point, and the image's registration list. The checksum routine
// has none: it runs in the dispatcher's stepper and the interpreter.
#include "sample/sample_spu_image.h"
#include "spu/spu_context.h"

using namespace sample;

static void spu_1B400A33_0020C(spu_context* ctx);
static void spu_1B400A33_00264(spu_context* ctx);
static void spu_1B400A33_002AC(spu_context* ctx);
static void spu_1B400A33_002E8(spu_context* ctx);
static void spu_1B400A33_00334(spu_context* ctx);
static void spu_1B400A33_00344(spu_context* ctx);
static void spu_1B400A33_00358(spu_context* ctx);

static inline void set_words(spu_context* ctx, int r, uint32_t v) {
  for (int i = 0; i < 4; i++) ctx->gpr[r][i] = v;
}
static inline void wrch(spu_context* ctx, uint32_t ch, int r) { spu_wrch(ctx, ch, ctx->gpr[r]); }
static inline void rdch(spu_context* ctx, int r, uint32_t ch) { spu_rdch(ctx->gpr[r], ctx, ch); }

// 0x200 _start: ori $7,$4,0 / il $4,0 / ori $5,$3,0, then falls into the loop.
static void spu_1B400A33_00200(spu_context* ctx) {
  for (int i = 0; i < 4; i++) ctx->gpr[7][i] = ctx->gpr[4][i] | 0;
  set_words(ctx, 4, 0);
  for (int i = 0; i < 4; i++) ctx->gpr[5][i] = ctx->gpr[3][i] | 0;
  spu_gen_branch(ctx, spu_1B400A33_0020C, kSpuLoop, 0);
}

// 0x20C loop: brsl $0,square / a $4,$4,$6 / ai $5,$5,-1 / brnz $5,loop; then 0x21C-0x25C:
// stqa $4,0x1000, the GET on tag 0 and its wait, and the arguments of the checksum
// routine; 0x260 brsl $0,checksum, whose target has no lifted function.
static void spu_1B400A33_0020C(spu_context* ctx) {
  spu_gen_call(ctx, spu_1B400A33_002E8, 0x210);
  for (int i = 0; i < 4; i++) ctx->gpr[4][i] = ctx->gpr[4][i] + ctx->gpr[6][i];
  for (int i = 0; i < 4; i++) ctx->gpr[5][i] = ctx->gpr[5][i] + uint32_t(-1);
  if (ctx->gpr[5][0] != 0) return spu_gen_branch(ctx, spu_1B400A33_0020C, kSpuLoop, 1);
  spu_gen_stq(ctx, kSpuResult, ctx->gpr[4]);
  set_words(ctx, 8, kSpuGetLs);
  set_words(ctx, 9, 0);
  set_words(ctx, 10, 128);
  set_words(ctx, 11, 0x40);
  wrch(ctx, 16, 8);
  wrch(ctx, 17, 9);
  wrch(ctx, 18, 7);
  wrch(ctx, 19, 10);
  wrch(ctx, 20, 9);
  wrch(ctx, 21, 11);
  set_words(ctx, 13, 1);
  wrch(ctx, 22, 13);
  wrch(ctx, 23, 9);
  rdch(ctx, 14, 24);
  set_words(ctx, 20, kSpuGetLs);
  set_words(ctx, 21, 8);
  spu_gen_call_unbound(ctx, kSpuChecksum, kSpuSummed);
  spu_gen_branch(ctx, spu_1B400A33_00264, kSpuSummed, 2);
}

// 0x264 summed (the checksum call's return site): stqa $22,0x1010, the PUT of LS
// 0x1000-0x101F on tag 0 and its wait, the mailbox write and the set-up of the counter
// loop; falls into atom.
static void spu_1B400A33_00264(spu_context* ctx) {
  spu_gen_stq(ctx, kSpuChecksumLs, ctx->gpr[22]);
  set_words(ctx, 8, kSpuResult);
  for (int i = 0; i < 4; i++) ctx->gpr[12][i] = ctx->gpr[7][i] + kSpuBlockOut;
  set_words(ctx, 10, 32);
  set_words(ctx, 11, 0x20);
  wrch(ctx, 16, 8);
  wrch(ctx, 18, 12);
  wrch(ctx, 19, 10);
  wrch(ctx, 21, 11);
  wrch(ctx, 22, 13);
  wrch(ctx, 23, 9);
  rdch(ctx, 14, 24);
  wrch(ctx, 28, 4);
  for (int i = 0; i < 4; i++) ctx->gpr[12][i] = ctx->gpr[7][i] + kSpuBlockCounter;
  set_words(ctx, 8, kSpuAtomLs);
  // il $16,1 / shlqbyi $16,$16,12: 1 in the preferred word only.
  ctx->gpr[16][0] = 1;
  ctx->gpr[16][1] = ctx->gpr[16][2] = ctx->gpr[16][3] = 0;
  for (int i = 0; i < 4; i++) ctx->gpr[5][i] = ctx->gpr[3][i] | 0;
  spu_gen_branch(ctx, spu_1B400A33_002AC, kSpuAtom, 3);
}

// 0x2AC atom: GETLLAR of the counter line into LS 0x1100, add 1 to its first word,
// PUTLLC; brnz $14,atom retries a lost reservation; ai $5,$5,-1 / brnz $5,atom; br finish.
static void spu_1B400A33_002AC(spu_context* ctx) {
  wrch(ctx, 16, 8);
  wrch(ctx, 18, 12);
  set_words(ctx, 11, 0xD0);
  wrch(ctx, 21, 11);
  rdch(ctx, 14, 27);
  spu_gen_lq(ctx, kSpuAtomLs, ctx->gpr[15]);
  for (int i = 0; i < 4; i++) ctx->gpr[15][i] = ctx->gpr[15][i] + ctx->gpr[16][i];
  spu_gen_stq(ctx, kSpuAtomLs, ctx->gpr[15]);
  set_words(ctx, 11, 0xB4);
  wrch(ctx, 21, 11);
  rdch(ctx, 14, 27);
  if (ctx->gpr[14][0] != 0) return spu_gen_branch(ctx, spu_1B400A33_002AC, kSpuAtom, 4);
  for (int i = 0; i < 4; i++) ctx->gpr[5][i] = ctx->gpr[5][i] + uint32_t(-1);
  if (ctx->gpr[5][0] != 0) return spu_gen_branch(ctx, spu_1B400A33_002AC, kSpuAtom, 5);
  spu_gen_branch(ctx, spu_1B400A33_00334, kSpuFinish, 6);
}

// 0x334 finish: rotqbyi $26,$3,4 / brz $26,done / wrch $ch30,$26 / rdch $24,$ch29; falls
// into wait_mb.
static void spu_1B400A33_00334(spu_context* ctx) {
  uint32_t r[4] = {ctx->gpr[3][1], ctx->gpr[3][2], ctx->gpr[3][3], ctx->gpr[3][0]};
  for (int i = 0; i < 4; i++) ctx->gpr[26][i] = r[i];
  if (ctx->gpr[26][0] == 0) return spu_gen_branch(ctx, spu_1B400A33_00358, kSpuDone, 7);
  wrch(ctx, 30, 26);
  rdch(ctx, 24, 29);
  spu_gen_branch(ctx, spu_1B400A33_00344, kSpuWaitMb, 8);
}

// 0x344 wait_mb: rchcnt $25,$ch29 / brz $25,wait_mb / rdch $25,$ch29 / a $25,$25,$24 /
// wrch $ch28,$25; falls into done.
static void spu_1B400A33_00344(spu_context* ctx) {
  ctx->gpr[25][0] = spu_rchcnt(ctx, 29);
  ctx->gpr[25][1] = ctx->gpr[25][2] = ctx->gpr[25][3] = 0;
  if (ctx->gpr[25][0] == 0) return spu_gen_branch(ctx, spu_1B400A33_00344, kSpuWaitMb, 9);
  rdch(ctx, 25, 29);
  for (int i = 0; i < 4; i++) ctx->gpr[25][i] = ctx->gpr[25][i] + ctx->gpr[24][i];
  wrch(ctx, 28, 25);
  spu_gen_branch(ctx, spu_1B400A33_00358, kSpuDone, 10);
}

// 0x358 done: stop 0x102.
static void spu_1B400A33_00358(spu_context* ctx) {
  ctx->pc = kSpuDone;
  spu_gen_stop(ctx, kSpuStopCode);
}

// 0x2E8 square: mpy $6,$5,$5 (signed 16 x 16 of each word's low halves) / bi $0
static void spu_1B400A33_002E8(spu_context* ctx) {
  for (int i = 0; i < 4; i++)
    ctx->gpr[6][i] = uint32_t(int32_t(int16_t(ctx->gpr[5][i])) * int32_t(int16_t(ctx->gpr[5][i])));
  spu_gen_return(ctx);
}

void sample_spu_register() {
  spu_fn_set_current_image(kSpuImageId);
  spu_fn_register(kSpuEntry, spu_1B400A33_00200);
  spu_fn_register(kSpuLoop, spu_1B400A33_0020C);
  spu_fn_register(kSpuSummed, spu_1B400A33_00264);
  spu_fn_register(kSpuAtom, spu_1B400A33_002AC);
  spu_fn_register(kSpuSquare, spu_1B400A33_002E8);
  spu_fn_register(kSpuFinish, spu_1B400A33_00334);
  spu_fn_register(kSpuWaitMb, spu_1B400A33_00344);
  spu_fn_register(kSpuDone, spu_1B400A33_00358);
  spu_workload_register(kSpuFingerprintFile, spu_1B400A33_00200, kSpuImageId,
                        "spu_b400a3301f1b27f63341567b2e04586d27fe5830bf5318567440791d680b1a37");
  spu_workload_register(kSpuFingerprintText, spu_1B400A33_00200, kSpuImageId,
                        "spu_b400a3301f1b27f63341567b2e04586d27fe5830bf5318567440791d680b1a37.text");
  spu_fn_set_current_image(0);
}
