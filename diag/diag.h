// The diagnostics: the reports of the core and the kernel (through the seam of
// core/diag_hooks.h, which diag_install fills), and the threads and hooks that the
// runner starts or the game layer installs.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/diag_hooks.h"

struct ppu_context;

void pc_sampler_start();
void host_sampler_thread(void*);
void freeze_watchdog_thread(void*);
void spurs_dump_thread(void* level);
void loader_cb_trace_hook(ppu_context* ctx);
void decode_create_hook(ppu_context* ctx);
void decode_join_hook(ppu_context* ctx);
void jq_trace_hook(ppu_context* ctx);

// Prints the host call stack to standard error under the tag (offsets inside the
// loaded module, what llvm-symbolizer --obj takes).
void host_backtrace_dump(const char* tag);

// The step census's frame number (the frame clock publishes the flip count each loop).
extern std::atomic<uint32_t> step_census_frame;

// Match-time diagnostics, driven by the game layer's tick patch points (the match
// and logic tick counts come as arguments). Each does nothing and answers 0 until
// the match-time diagnostics are built.
void mem_dump_gate(uint32_t match_tick, uint32_t odd_tick);
void write_watch_tick(uint32_t match_tick);
int write_watch_auto_enabled();
void write_watch_request(uint32_t addr);
uint32_t pos_scan(uint32_t logic_tick, uint32_t match_tick);

// Fills g_core_diag.
void diag_install();
