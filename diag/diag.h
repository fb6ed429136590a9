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
// The trace hooks of diag/trace_hooks.h (the job-queue hooks, one per address, live there).
void loader_cb_trace_hook(ppu_context* ctx);
void decode_create_hook(ppu_context* ctx);
void decode_join_hook(ppu_context* ctx);

// Prints the guest functions of the calling host stack under "[HOSTBT tag]".
void host_backtrace_dump(const char* tag);

// The step census's frame number (the frame clock publishes the flip count each loop).
extern std::atomic<uint32_t> step_census_frame;
// What the frame clock (above) publishes for the step census and the freeze watchdog:
// its loop passes, the flip-request count it last read, and whether it started the
// live-draw renderer (1) or runs the legacy one (0).
extern std::atomic<uint32_t> frame_clock_beats;
inline std::atomic<uint32_t>& frame_clock_flip_count = step_census_frame;
extern std::atomic<bool> frame_clock_live_draw;

// Match-time diagnostics, driven by the game layer's tick patch points (the match
// and logic tick counts come as arguments): the position scan, the memory dumps and
// the write watch (logs/watch_%d.txt).
void mem_dump_gate(uint32_t match_tick, uint32_t odd_tick);
void write_watch_tick(uint32_t match_tick);
int write_watch_auto_enabled();
void write_watch_request(uint32_t addr);
uint32_t pos_scan(uint32_t logic_tick, uint32_t match_tick);
// Writes every readable committed guest range below 1 GiB to path (silently nothing when
// the file cannot be made).
void mem_dump_write(const char* path, uint32_t match_tick);

// What the layers above diag publish for the samplers and the freeze watchdog; each
// stays null (read as 0) until gcm_install and spu_install fill it.
struct diag_sources {
  uint32_t (*flip_requests)();   // flip requests so far
  uint32_t (*legacy_draws)();    // draws of the current frame, legacy renderer
  uint32_t (*live_draws)();      // the same, live-draw renderer
  uint64_t (*drain_thread)();    // kernel id of the thread draining the command buffer
  uint32_t (*spu_fn_count)();    // the SPU function registry
  int (*spu_fn_entry)(uint32_t i, uintptr_t* host, uint32_t* lsa);
};
extern diag_sources g_diag_sources;

// The policy-module watch of the SPURS runtime's first module dump (once a process).
void spurs_pm_watch_start(uint32_t address, uint32_t length);

// The trace ring of the renderer's flip and draw paths. frontier_record answers 0
// while the ring is disarmed (it starts so), else a5; frontier_ring_dump writes the
// ring under "scratch/frontier_ring" (.bin and .tsv) and answers 1, or declines with 0.
uint32_t frontier_record(uint32_t type, uint32_t actor, uint32_t pc, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t a4, uint32_t a5);
int frontier_ring_dump(uint32_t reason);

// Fills g_core_diag.
void diag_install();
