// The SPU runtime is not built yet: the image calls answer 0 and load nothing.
#include "spu/spu_image_calls.h"

uint64_t sys_spu_image_import(ppu_context* ctx) {
  ctx->gpr[3] = 0;
  return 0;
}
uint64_t sys_spu_image_open(ppu_context* ctx) {
  ctx->gpr[3] = 0;
  return 0;
}
