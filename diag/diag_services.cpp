// The diagnostics' seam into the core: the printers, the memory checks, the span
// tracer and the milestone log.
#include <atomic>

#include "core/env.h"
#include "diag/diag.h"
#include "diag/ftrace.h"
#include "diag/milestone.h"
#include "diag/mem_checks.h"
#include "diag/printers.h"

std::atomic<uint32_t> step_census_frame{0};
std::atomic<uint32_t> frame_clock_beats{0};
std::atomic<bool> frame_clock_live_draw{false};

void diag_install() {
  g_core_diag.oob_report = vm_oob_report_impl;
  g_core_diag.read_watch = vm_read_watch_impl;
  g_core_diag.write_hook = vm_write_hook_impl;
  g_core_diag.null_write = vm_null_write_impl;
  g_core_diag.null_sweep_end = vm_null_sweep_end_impl;
  g_core_diag.gstack_dump = gstack_dump_impl;
  g_core_diag.guest_callstack_dump = guest_callstack_dump_impl;
  g_core_diag.guest_chain_dump = guest_chain_dump_impl;
  g_core_diag.breadcrumb_dump = breadcrumb_dump_impl;
  g_core_diag.symbolize_host_pc = symbolize_host_pc_impl;
  // The system-call entry leaves its plain path while either hook is present: both
  // stay null unless their switch asks for them.
  if (env_nonempty("PS3_MILESTONE_OUT")) g_core_diag.milestone = milestone_vhit;
  if (env_nonempty("PS3_FTRACE")) {
    g_core_diag.ftrace_arm = ftrace_arm_impl;
    g_core_diag.ftrace_add = ftrace_add_impl;
    g_core_diag.ftrace_sleep = ftrace_sleep_impl;
    g_core_diag.ftrace_write = ftrace_write_impl;
    g_core_diag.ftrace_merge_us = ftrace_merge_us_impl;
    g_core_diag.ftrace_min_ns = ftrace_min_ns_impl;
    g_core_diag.ftrace_set_thread_name = ftrace_set_thread_name_impl;
  }
}
