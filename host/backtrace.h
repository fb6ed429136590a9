// Host call-stack capture for reports: return addresses of the calling thread and
// their offsets inside the loaded module (what llvm-symbolizer --obj takes).
#pragma once
#include <cstdint>

// Fills out[] with up to max return addresses of the caller, innermost first
// (this function's own frame is not included); answers the count.
int host_backtrace(void** out, int max);
// Offset of pc inside the module that holds it, or pc itself when none does.
uint64_t host_module_offset(const void* pc);
// Load address of the executable (reports give host addresses relative to it).
uintptr_t host_executable_base();
// Whether pc lies inside the executable itself (not a shared library).
bool host_pc_in_executable(const void* pc);
// Start of the host function whose unwind record covers pc, null when none does
// (the unwinder could not step out of pc either).
const void* host_function_start(const void* pc);
// The caller's backtrace as " 0x%llX" offsets from the executable's load address
// (innermost first, as many as fit); out is always terminated.
void host_backtrace_offsets(char* out, unsigned size);
// The module that holds pc: its file name (last path component) into name, and the
// nearest exported symbol at or below pc into symbol ("?" when none; either out may be
// null). False when no module holds pc.
bool host_module_of(const void* pc, char* name, unsigned name_size, char* symbol, unsigned symbol_size);
// Bytes that the executable's loaded image spans from its load address.
uint64_t host_executable_image_size();
