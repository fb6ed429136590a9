// The SPU interpreter is not built yet: code that only it could run is unresolved.
#include "spu/spu_runtime.h"

void spu_interp_enter(spu_context* ctx, uint32_t pc) {
  ctx->pc = pc;
  spu_unresolved(ctx);
}
int spu_interp_run(spu_context*, uint32_t, uint32_t) { return 0; }
