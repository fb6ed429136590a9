// The graphics front end's installer into the lower layers' seams.
#include "gcm/gcm_services.h"

#include "core/service_hooks.h"
#include "core/syscall.h"
#include "diag/diag.h"
#include "gcm/gcm_flip.h"
#include "gcm/rsx_fifo.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "gcm/sys_rsx.h"
#include "kernel/memory.h"
#include "kernel/process.h"
#include "kernel/sync.h"
#include "spu/spu_services.h"

// Connects the graphics front end to hooks that the lower layers own, so that they reach it
// through pointers. gcm_install stores the pump, the reference poll, the system-call family, the
// raw rows and the counters for diagnostics. The drain writes rsx_park_addr, and SPU threads read
// it through park_addr_read.
uint32_t gcm_control_base = 0x20000000;
volatile uint32_t rsx_park_addr = 0;

namespace {
// Read on SPU threads while the drain thread writes it.
uint32_t park_addr_read() { return __atomic_load_n(&rsx_park_addr, __ATOMIC_RELAXED); }
}  // namespace

void gcm_install() {
  g_gcm_pump = gcm_pump;
  g_gcm_pump_wanted.store(1, std::memory_order_seq_cst);
  g_gcm_ref_on_poll = cellGcm_ref_on_poll;
  lv2_pump_event_provider = gcm_pump_event;
  // The address of the base is handed over rather than its value, so a later change to it shows
  // through the pointer.
  g_gcm_control_base = &gcm_control_base;
  lv2_syscall_families[kLv2FamilyRsx] = &sys_rsx_family;
  g_sysprx_hooks.gcm_init_body_row = gcm_init_body_register_row;
  g_sysprx_hooks.gamma_rows = cellAvconfExt_register_gamma_handler;
  g_sysprx_hooks.gcm_context_callback = gcm_context_callback_register;
  spu_rsx_park_addr_hook = park_addr_read;
  g_diag_sources.flip_requests = cellGcm_flip_request_count;
  g_diag_sources.legacy_draws = legacy_draw_count;
  g_diag_sources.live_draws = ld_draw_count;
  g_diag_sources.drain_thread = [] { return __atomic_load_n(&fifo_drain.rsx_thread_id, __ATOMIC_RELAXED); };
}
