// The graphics library's raw rows that the kernel's registration order places:
// the context set-up and the command-buffer callback at the control block.
#include <cstdio>

#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "kernel/process.h"

void sysprx_cellGcmInitBody(ppu_context* ctx) {
  uint32_t out = uint32_t(ctx->gpr[3]), cmd = uint32_t(ctx->gpr[4]);
  uint32_t io_size = uint32_t(ctx->gpr[5]), io_addr = uint32_t(ctx->gpr[6]);
  std::fprintf(stderr, "[HLE] _cellGcmInitBody(ctx_out=0x%08X, cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%X)\n", out, cmd,
               io_size, io_addr);
  cellGcmSetupContext(out, cmd, io_size, io_addr, guest_bump_alloc, gcm_store_u32);
  ctx->gpr[3] = 0;
}

void gcm_context_callback(ppu_context* ctx) {
  cellGcm_fifo_recycle(uint32_t(ctx->gpr[3]));
  ctx->gpr[3] = 0;
}

TW_HLE_RAW(gcm_init_body, _cellGcmInitBody, sysprx_cellGcmInitBody);
void gcm_init_body_register_row() { hle_register_group("gcm_init_body"); }
void gcm_context_callback_register() { ppu_func_register(0x20000000 + 0x2F00, gcm_context_callback); }
