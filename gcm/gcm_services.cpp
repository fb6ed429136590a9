// The parts of the graphics front end that are not built yet: no frame loop, no
// pump work pending, no command-buffer drain; and a flip request that only records
// which display buffer to show. And the installer into the lower layers' seams.
#include "gcm/gcm_services.h"

#include "core/service_hooks.h"
#include "core/syscall.h"
#include "gcm/gcm_state.h"
#include "gcm/sys_rsx.h"
#include "kernel/memory.h"
#include "kernel/process.h"
#include "kernel/sync.h"

uint32_t gcm_control_base = 0x20000000;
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

void cellGcm_fifo_recycle(uint32_t) {}

uint32_t gcm_flip(uint32_t id, uint32_t kind) {
  GcmState& s = gcm_state;
  if (id >= kGcmDisplayBuffers || !s.display_buffer_set[id]) return 0x80210003;
  if (kind == 0) {
    s.current_buffer = id;
    s.flip_pending = 1;
    s.flip_request_count++;
    s.flip_armed = 1;
  }
  {
    std::lock_guard<host_spinlock> g(s.flip_lock);
    s.flip_status = 1;
    s.flip_request_seq++;
  }
  s.last_flip_time_ns = gcm_now_ns();
  return 0;
}

void gcm_install() {
  g_gcm_pump = gcm_pump;
  g_gcm_ref_on_poll = cellGcm_ref_on_poll;
  lv2_pump_event_provider = gcm_pump_event;
  g_gcm_control_base = &gcm_control_base;
  lv2_syscall_families[kLv2FamilyRsx] = &sys_rsx_family;
  g_sysprx_hooks.gcm_init_body_row = gcm_init_body_register_row;
  g_sysprx_hooks.gamma_rows = cellAvconfExt_register_gamma_handler;
  g_sysprx_hooks.gcm_context_callback = gcm_context_callback_register;
}
