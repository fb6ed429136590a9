// Error printers: where guest code stood when a report fires, from the calling
// thread's host stack (generated functions are host functions) and from a guest
// context's registers and stack. Called through g_core_diag from every layer, and
// from inside the guard-page fault handler: no heap, fixed buffers, one write per line.
#pragma once
#include <cstdint>

struct ppu_context;

void symbolize_host_pc_impl(char* out, unsigned size);
void guest_chain_dump_impl(const char* tag);
void guest_callstack_dump_impl(const char* tag);
void breadcrumb_dump_impl(const char* tag);
void gstack_dump_impl(const ppu_context* ctx, const char* tag);
int vm_oob_report_impl(uint32_t ea, uint32_t width);

// The same printers over a given frame list (innermost first).
void symbolize_frames(void* const* frames, int n, char* out, unsigned size);
void guest_chain_frames(const char* tag, void* const* frames, int n);
void host_backtrace_frames(const char* tag, void* const* frames, int n);
void guest_callstack_frames(const char* tag, void* const* frames, int n);

// The generated-function row whose host address is the greatest at or below pc (the
// first row in table order among equal ones); false when none, or its guest address is 0.
bool nearest_guest_function(uintptr_t pc, uint32_t* guest, uintptr_t* host_start);
// The guest function whose guest code holds guest address v (0 when none).
uint32_t guest_function_of(uint32_t v);
// Guest words at or above this are not taken for return addresses.
uint64_t guest_code_end();
// The guest function a host return address belongs to, by the function index: only
// when the unwind record covering pc starts at that function's host address (runtime
// code laid out right after a generated function is not guest code); 0 when none.
uint32_t guest_fn_of_host_pc(const void* pc);

// A guest word for a report: past the bound it is reported and reads 0; an uncommitted
// range or a no-access page reads 0 without a word (nothing commits, nothing faults).
uint32_t diag_guest_word(uint64_t ea);
// Whether a report may read [ea, ea+n) under the same rule (past the bound: reported).
bool diag_guest_readable(uint64_t ea, uint32_t n);

// Where the unwind record covering pc starts (host_function_start; tests replace it).
extern const void* (*diag_function_start)(const void* pc);
