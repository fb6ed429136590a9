// The graphics front end is not built yet: no frame loop, no pump work pending,
// and a context set-up that lays out the records the way the library does.
#include "gcm/gcm_services.h"

#include <cstdio>

#include "core/guest_mem.h"
#include "host/time.h"
#include "kernel/process.h"

uint32_t gcm_control_base = 0x20000000;
void (*gcm_spu_put_hook)(uint32_t, uint32_t) = nullptr;
volatile uint32_t rsx_park_addr = 0;

bool gcm_frame_loop_available() { return false; }
void frame_clock_thread(void*) {}
void boot_phase_probe(const char*) {}
uint64_t host_clock_us() {
  return uint64_t(host_perf_counter()) / uint64_t(host_perf_frequency() / 1000000);
}
void cellGcm_ref_on_poll() {}
void gcm_pump() {}
host_event* gcm_pump_event(void (**pump_out)()) {
  if (pump_out) *pump_out = gcm_pump;
  return nullptr;
}

uint32_t cellGcmSetupContext(uint32_t ctx_out, uint32_t cmd_size, uint32_t io_size, uint32_t io_addr,
                             uint32_t (*alloc)(uint32_t, uint32_t), void (*store32)(uint32_t, uint32_t)) {
  if (!alloc || !store32) return 0;
  if (cmd_size < 65537) cmd_size = 0x10000;
  if (io_addr == 0) io_addr = alloc(io_size ? io_size : 0x100000, 0x100000);
  uint32_t ctx = alloc(16, 16);
  uint32_t desc = alloc(8, 8);
  if (!ctx || !desc) return 0;
  store32(desc, 0x20002F00);
  store32(desc + 4, 0);
  store32(ctx, io_addr);
  store32(ctx + 4, io_addr + cmd_size);
  store32(ctx + 8, io_addr);
  store32(ctx + 12, desc);
  if (ctx_out) store32(ctx_out, ctx);
  return ctx;
}
void cellGcm_fifo_recycle(uint32_t) {}

void sysprx_cellGcmInitBody(ppu_context* ctx) {
  uint32_t out = uint32_t(ctx->gpr[3]), cmd = uint32_t(ctx->gpr[4]);
  uint32_t io_size = uint32_t(ctx->gpr[5]), io_addr = uint32_t(ctx->gpr[6]);
  std::fprintf(stderr, "[HLE] _cellGcmInitBody(ctx_out=0x%08X, cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%X)\n", out, cmd,
               io_size, io_addr);
  cellGcmSetupContext(out, cmd, io_size, io_addr, guest_bump_alloc, guest_store32_callback);
  ctx->gpr[3] = 0;
}
void cellAvconfExt_register_gamma_handler() {}
