// SPURS tasksets are not built yet: the taskset system call answers 0.
#include "spu/spu_runtime.h"

void spu_taskset_syscall(spu_context* ctx) {
  ctx->gpr[3][0] = ctx->gpr[3][1] = ctx->gpr[3][2] = ctx->gpr[3][3] = 0;
}
