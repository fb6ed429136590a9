// Opt-in traces of chosen guest functions: table hooks that print what the function
// is called with and returns, then run the function the table held before them.
#pragma once
#include <cstdint>

struct ppu_context;

// The installers of the game layer's boot steps; each reads its switch once.
// VESK_LOADER_CB_TRACE: the loader callback at 0x002E1460.
void loader_cb_trace_install();
// VESK_DECODE_TRACE: the task create at 0x300121EC and the task join at 0x30011484.
void decode_trace_install();
// VESK_JQ_TRACE: the 21 job-queue and workload entry points.
void jq_trace_install();

// The number of traced job-queue entry points, and the hook of each (in install order).
constexpr uint32_t kJqTraceRows = 21;
uint32_t jq_trace_addr(uint32_t row);

// Prints a job descriptor's binary once per binary (up to 64 remembered).
void jq_job_dump(uint32_t descriptor);

// The clock the hooks print and the join window measure (host_clock_us; tests replace it).
extern uint64_t (*trace_hook_clock_us)();
