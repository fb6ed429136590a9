// Diagnostics that the core calls: memory-check reports, printers, the milestone
// log, the span tracer and the diagnostic threads. Each only reports or records.
#pragma once
#include <cstdint>

struct ppu_context;

int vm_oob_report(uint32_t ea, uint32_t width);  // -> 1; the caller returns 0 or drops
void vm_read_watch(uint32_t ea, uint32_t width, const void* host_ra);
// The write hook runs while vm_write_hook_flag != 0; the first call settles the flag.
extern volatile int32_t vm_write_hook_flag;
void vm_write_hook(uint32_t ea, uint32_t value, uint32_t width, const void* host_ra);
int vm_null_write(uint32_t ea, uint32_t value, uint32_t width, const void* host_ra);
int vm_null_sweep_end(uint32_t ea);

void gstack_dump(const ppu_context* ctx, const char* label);
void guest_callstack_dump(const char* label);
void guest_chain_dump(const char* label);
void breadcrumb_dump(const char* label);
void symbolize_host_pc(char* out, unsigned size);

void milestone_hitf(const char* fmt, ...);

// Span tracer.
struct ftrace_span {
  uint64_t start_ns, end_ns;
  uint32_t a, b, tid, kind;
};
int ftrace_arm();  // 1 while recording
void ftrace_add(const ftrace_span& s);  // applies the hand-off rules
void ftrace_write();
uint64_t ftrace_merge_us();
void ftrace_set_thread_name(uint32_t tid, const char* name);

// Threads and hooks that main starts or registers.
void pc_sampler_start();
void host_sampler_thread(void*);
void freeze_watchdog_thread(void*);
void spurs_dump_thread(void* level);
void loader_cb_trace_hook(ppu_context* ctx);
void decode_create_hook(ppu_context* ctx);
void decode_join_hook(ppu_context* ctx);
void jq_trace_hook(ppu_context* ctx);
