// The span tracer (PS3_FTRACE): timed spans of system calls, firmware calls, sleeps,
// SPU waits, drains, flips and presents in one window of time, written to one text
// file for a timeline viewer. Producers reach it through g_core_diag.
#pragma once
#include <cstdint>

#include "core/diag_hooks.h"

int ftrace_arm_impl();
void ftrace_add_impl(const ftrace_span& s);
void ftrace_sleep_impl(uint64_t tid, uint64_t start_ns, uint64_t end_ns, uint32_t lr);
void ftrace_write_impl();
uint64_t ftrace_merge_us_impl();
uint64_t ftrace_min_ns_impl();
void ftrace_set_thread_name_impl(uint32_t tid, const char* name);

// The clock of the tracer's origin (host_clock_ns; tests replace it).
extern uint64_t (*ftrace_clock_ns)();
