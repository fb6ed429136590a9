// The least of the diagnostics that the core needs while the diagnostics
// subsystem is absent: the reports that change what a store does, and no-op
// recorders, samplers and threads.
#include <cstdarg>
#include <cstdio>

#include "core/env.h"
#include "core/report.h"
#include "diag/diag.h"

int vm_oob_report(uint32_t ea, uint32_t width) {
  static report_cap cap{40};
  if (cap.take()) std::fprintf(stderr, "[vm] OOB access 0x%08X (+%u)\n", ea, width);
  return 1;
}
void vm_read_watch(uint32_t, uint32_t, const void*) {}

volatile int32_t vm_write_hook_flag = -1;
void vm_write_hook(uint32_t, uint32_t, uint32_t, const void*) {
  if (vm_write_hook_flag < 0) {
    bool on = env_set("PPU_WVAL") || env_set("PPU_WWATCH") || env_set("PPU_STEP_CENSUS");
    vm_write_hook_flag = on ? 1 : 0;
  }
}

int vm_null_write(uint32_t ea, uint32_t value, uint32_t width, const void*) {
  if (!env_on_unless_0("PS3_NULL_WRITE")) return 0;
  static report_cap cap{9};
  uint32_t n = cap.take_n();
  if (n >= 1 && n <= 8)
    std::fprintf(stderr, "[null-write] guest store%u 0x%X to 0x%08X dropped\n", width * 8, value, ea);
  else if (n == 9)
    std::fprintf(stderr, "[null-write] further stores into the null page are dropped without a word\n");
  return 1;
}
int vm_null_sweep_end(uint32_t) { return 0; }

void gstack_dump(const ppu_context*, const char*) {}
void guest_callstack_dump(const char*) {}
void guest_chain_dump(const char*) {}
void breadcrumb_dump(const char*) {}
void symbolize_host_pc(char* out, unsigned size) {
  if (size) std::snprintf(out, size, "?");
}
void milestone_hitf(const char*, ...) {}

int ftrace_arm() { return 0; }
void ftrace_add(const ftrace_span&) {}
void ftrace_write() {}
uint64_t ftrace_merge_us() { return 0; }
void ftrace_set_thread_name(uint32_t, const char*) {}

void pc_sampler_start() {}
void host_sampler_thread(void*) {}
void freeze_watchdog_thread(void*) {}
void spurs_dump_thread(void*) {}
void loader_cb_trace_hook(ppu_context*) {}
void decode_create_hook(ppu_context*) {}
void decode_join_hook(ppu_context*) {}
void jq_trace_hook(ppu_context*) {}
