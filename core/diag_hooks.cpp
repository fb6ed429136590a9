/*
 * Defines the hook record, null until a subsystem fills it, and the out-of-line calls that forward
 * to it or fall back.
 */
#include "core/diag_hooks.h"

#include <cstdarg>
#include <cstdio>

core_diag_hooks g_core_diag{};
volatile int32_t vm_write_hook_flag = -1;

void vm_write_hook(uint32_t ea, uint32_t value, uint32_t width, const void* host_ra) {
  if (g_core_diag.write_hook) {
    g_core_diag.write_hook(ea, value, width, host_ra);
    return;
  }
  // Stores of every thread read the flag: settle it with an atomic store.
  __atomic_store_n(&vm_write_hook_flag, 0, __ATOMIC_RELAXED);
}

void symbolize_host_pc(char* out, unsigned size) {
  // With no hook, size 0 leaves out untouched and size 1 yields an empty string.
  if (g_core_diag.symbolize_host_pc) g_core_diag.symbolize_host_pc(out, size);
  else if (size) std::snprintf(out, size, "?");
}

void milestone_hitf(const char* fmt, ...) {
  if (!g_core_diag.milestone) return;
  va_list ap;
  va_start(ap, fmt);
  g_core_diag.milestone(fmt, ap);
  va_end(ap);
}
