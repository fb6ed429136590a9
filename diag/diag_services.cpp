// The least of the diagnostics that the core needs before the diagnostics
// subsystem is built: the reports that change what a store does. The recorders,
// samplers and threads are placeholders: their hooks stay null.
#include <cstdarg>
#include <cstdio>

#include <atomic>

#include "core/env.h"
#include "core/ppu_context.h"
#include "core/report.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "host/backtrace.h"

namespace {

int oob_report(uint32_t ea, uint32_t width) {
  static report_cap cap{40};
  uint32_t k = cap.take_n();
  if (!k) return 1;
  std::fprintf(stderr, "[vm] OOB access 0x%08X (+%u)\n", ea, width);
  if (k <= 3) {
    void* f[16];
    int n = host_backtrace(f, 16);
    std::fprintf(stderr, "[vm]   host bt:");
    for (int i = 0; i < n; i++) std::fprintf(stderr, " 0x%llX", (unsigned long long)host_module_offset(f[i]));
    std::fputc('\n', stderr);
  }
  return 1;
}
void write_hook(uint32_t, uint32_t, uint32_t, const void*) {
  // Stores of every thread read the flag: settle it with an atomic store.
  if (__atomic_load_n(&vm_write_hook_flag, __ATOMIC_RELAXED) < 0) {
    bool on = env_set("PPU_WVAL") || env_set("PPU_WWATCH") || env_set("PPU_STEP_CENSUS");
    __atomic_store_n(&vm_write_hook_flag, on ? 1 : 0, __ATOMIC_RELAXED);
  }
}

// The sweep that PS3_NULL_SWEEP follows: its guest thread and its last address.
std::atomic<uint64_t> g_sweep_tid{0};
std::atomic<uint32_t> g_sweep_last{0};

int null_write(uint32_t ea, uint32_t value, uint32_t width, const void*) {
  if (!env_on_unless_0("PS3_NULL_WRITE")) return 0;
  static report_cap cap{9};
  uint32_t n = cap.take_n();
  if (n >= 1 && n <= 8)
    std::fprintf(stderr, "[null-write] guest store%u 0x%X to 0x%08X dropped\n", width * 8, value, ea);
  else if (n == 9)
    std::fprintf(stderr, "[null-write] further stores into the null page are dropped without a word\n");
  if (env_set("PS3_NULL_SWEEP")) {
    const ppu_context* c = ppu_tb.current;
    g_sweep_tid.store(c ? c->tid : 0, std::memory_order_relaxed);
    g_sweep_last.store(ea, std::memory_order_relaxed);
    vm_divert_set_null_sweep(1);
  }
  return 1;
}

int null_sweep_end(uint32_t ea) {
  if (!__atomic_load_n(&vm_divert_null_sweep, __ATOMIC_ACQUIRE)) return 0;
  const ppu_context* c = ppu_tb.current;
  if (!c || c->tid != g_sweep_tid.load(std::memory_order_relaxed)) return 0;
  uint32_t last = g_sweep_last.load(std::memory_order_relaxed);
  uint32_t dist = ea > last ? ea - last : last - ea;
  if (dist <= 0x1000) {
    if (ea > last) g_sweep_last.store(ea, std::memory_order_relaxed);
    return 1;
  }
  vm_divert_set_null_sweep(0);
  static report_cap cap{1};
  if (cap.take()) std::fprintf(stderr, "[null-write] sweep contained, ended at 0x%08X\n", last);
  return 0;
}

}  // namespace

void host_backtrace_dump(const char* tag) {
  void* f[32];
  int n = host_backtrace(f, 32);
  std::fprintf(stderr, "[%s] host bt:", tag ? tag : "bt");
  for (int i = 0; i < n; i++) std::fprintf(stderr, " 0x%llX", (unsigned long long)host_module_offset(f[i]));
  std::fputc('\n', stderr);
}

std::atomic<uint32_t> step_census_frame{0};

void diag_install() {
  g_core_diag.oob_report = oob_report;
  g_core_diag.write_hook = write_hook;
  g_core_diag.null_write = null_write;
  g_core_diag.null_sweep_end = null_sweep_end;
}

void pc_sampler_start() {}
void host_sampler_thread(void*) {}
void freeze_watchdog_thread(void*) {}
void spurs_dump_thread(void*) {}
void mem_dump_gate(uint32_t, uint32_t) {}
void write_watch_tick(uint32_t) {}
int write_watch_auto_enabled() { return 0; }
void write_watch_request(uint32_t) {}
uint32_t pos_scan(uint32_t, uint32_t) { return 0; }
void loader_cb_trace_hook(ppu_context*) {}
void decode_create_hook(ppu_context*) {}
void decode_join_hook(ppu_context*) {}
void jq_trace_hook(ppu_context*) {}
