// The SPURS taskset step's lifted task image in the generated form: the entry
// (LS 0x3000) records the task, task 0 waits for its signal through the taskset
// system call and sets the flag bit (LS 0x3040); every task notes its exit on the
// exit line (LS 0x3080) and exits through the system call.
#include "sample/step_spurs_task.h"
#include "spu/spu_context.h"

using namespace sample::spurs_task;

static void spu_5441534B_03040(spu_context* ctx);
static void spu_5441534B_03080(spu_context* ctx);

static inline void set_words(spu_context* ctx, int r, uint32_t v) {
  for (int i = 0; i < 4; i++) ctx->gpr[r][i] = v;
}
static inline void wrch(spu_context* ctx, uint32_t ch, int r) { spu_wrch(ctx, ch, ctx->gpr[r]); }
static inline void rdch(spu_context* ctx, int r, uint32_t ch) { spu_rdch(ctx->gpr[r], ctx, ch); }
// il $9,cmd / wrch $MFC_Cmd,$9 after the address channels from $6 (LSA), $7 (EAH),
// $8 (EAL) and $12 (size).
static inline void mfc(spu_context* ctx, uint32_t cmd) {
  wrch(ctx, 16, 6);
  wrch(ctx, 17, 7);
  wrch(ctx, 18, 8);
  wrch(ctx, 19, 12);
  set_words(ctx, 9, 0);
  wrch(ctx, 20, 9);
  set_words(ctx, 9, cmd);
  wrch(ctx, 21, 9);
}

// 0x3000 entry: $20 = the block (r3 word 1), $21 = the task id (LS 0x27D4); the
// record quad {id, tag, block, "TASK"} stored at 0x2000 and PUT to the block's record
// line; tag 0 waited for. Every task then waits for its signal.
static void spu_5441534B_03000(spu_context* ctx) {
  set_words(ctx, 20, ctx->gpr[3][1]);
  spu_gen_lq(ctx, 0x27D0, ctx->gpr[5]);
  set_words(ctx, 21, ctx->gpr[5][1]);
  uint32_t rec[4] = {ctx->gpr[21][0], ctx->gpr[3][0], ctx->gpr[20][0], kRecordMagic};
  spu_gen_stq(ctx, kRecordLs, rec);
  set_words(ctx, 6, kRecordLs);
  set_words(ctx, 7, 0);
  set_words(ctx, 8, ctx->gpr[20][0] + kRecordAt + 16 * ctx->gpr[21][0]);
  set_words(ctx, 12, 16);
  mfc(ctx, 0x20);
  set_words(ctx, 9, 1);
  wrch(ctx, 22, 9);
  set_words(ctx, 9, 2);
  wrch(ctx, 23, 9);
  rdch(ctx, 10, 24);
  // il $3,2 / brsl $0,0xA70: wait for the task's signal
  set_words(ctx, 3, 2);
  spu_gen_call_unbound(ctx, 0xA70, 0x303C);
  spu_gen_branch(ctx, spu_5441534B_03040, 0x3040, 1);
}

// 0x3040 set (task 0; the others go to their exit): GETLLAR of the flag's line;
// events (the first halfword) |= 0x0001; PUTLLC; a lost reservation retries.
static void spu_5441534B_03040(spu_context* ctx) {
  if (ctx->gpr[21][0] != 0) return spu_gen_branch(ctx, spu_5441534B_03080, 0x3080, 0);
  set_words(ctx, 6, kFlagLs);
  set_words(ctx, 7, 0);
  set_words(ctx, 8, ctx->gpr[20][0] + kFlagAt);
  set_words(ctx, 12, 128);
  mfc(ctx, 0xD0);
  rdch(ctx, 11, 27);
  spu_gen_lq(ctx, kFlagLs, ctx->gpr[10]);
  ctx->gpr[10][0] |= kFlagBit << 16;
  spu_gen_stq(ctx, kFlagLs, ctx->gpr[10]);
  mfc(ctx, 0xB4);
  rdch(ctx, 11, 27);
  if (ctx->gpr[11][0] != 0) return spu_gen_branch(ctx, spu_5441534B_03040, 0x3040, 2);
  spu_gen_branch(ctx, spu_5441534B_03080, 0x3080, 3);
}

// 0x3080 exit: GETLLAR of the exit line; {count, ids...}: the id goes to word
// 1 + count, count + 1; PUTLLC, retried when lost; then il $3,0 / brsl $0,0xA70.
static void spu_5441534B_03080(spu_context* ctx) {
  set_words(ctx, 6, kExitLs);
  set_words(ctx, 7, 0);
  set_words(ctx, 8, ctx->gpr[20][0] + kExitAt);
  set_words(ctx, 12, 128);
  mfc(ctx, 0xD0);
  rdch(ctx, 11, 27);
  spu_gen_lq(ctx, kExitLs, ctx->gpr[10]);
  uint32_t n = ctx->gpr[10][0];
  if (n < 3) ctx->gpr[10][1 + n] = ctx->gpr[21][0];
  ctx->gpr[10][0] = n + 1;
  spu_gen_stq(ctx, kExitLs, ctx->gpr[10]);
  mfc(ctx, 0xB4);
  rdch(ctx, 11, 27);
  if (ctx->gpr[11][0] != 0) return spu_gen_branch(ctx, spu_5441534B_03080, 0x3080, 4);
  set_words(ctx, 3, 0);
  spu_gen_call_unbound(ctx, 0xA70, 0x30C0);
}

void sample_spurs_task_spu_register() {
  spu_fn_set_current_image(kTaskImageId);
  spu_fn_register(kTaskEntry, spu_5441534B_03000);
  spu_fn_register(0x3040, spu_5441534B_03040);
  spu_fn_register(0x3080, spu_5441534B_03080);
  spu_workload_register(kTaskFingerprint, spu_5441534B_03000, kTaskImageId, "sample spurs task");
  spu_fn_set_current_image(0);
}

static const int sample_spurs_task_spu_registered = (sample_spurs_task_spu_register(), 0);
