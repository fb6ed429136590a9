// The graphics front end is not built yet: no frame loop, no pump work pending,
// and a context set-up that lays out the records the way the library does.
#include "gcm/gcm_services.h"

#include "core/service_hooks.h"
#include "core/syscall.h"
#include "kernel/memory.h"
#include "kernel/process.h"
#include "kernel/sync.h"

uint32_t gcm_control_base = 0x20000000;
void (*gcm_spu_put_hook)(uint32_t, uint32_t) = nullptr;
volatile uint32_t rsx_park_addr = 0;

bool gcm_frame_loop_available() { return false; }
void frame_clock_thread(void*) {}
void boot_phase_probe(const char*) {}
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
void cellAvconfExt_register_gamma_handler() {}

void gcm_install() {
  g_gcm_pump = gcm_pump;
  g_gcm_ref_on_poll = cellGcm_ref_on_poll;
  lv2_pump_event_provider = gcm_pump_event;
  g_gcm_control_base = &gcm_control_base;
  lv2_syscall_families[kLv2FamilyRsx] = sys_rsx_init;
  g_sysprx_hooks.gcm_init_body_row = gcm_init_body_register_row;
  g_sysprx_hooks.gamma_rows = cellAvconfExt_register_gamma_handler;
  g_sysprx_hooks.gcm_context_callback = gcm_context_callback_register;
}
