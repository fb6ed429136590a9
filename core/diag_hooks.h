// What the core and the kernel report to the diagnostics.
//
// Seams: a lower layer reaches a higher one only through hooks it owns. Each hook
// is a pointer (or a record of pointers) declared in the lower layer's header,
// null while the higher subsystem is absent, and installed by that subsystem's
// `xxx_install()`, which the runner calls at start-up. A null hook means "not
// handled": the caller does what it does when nobody answers.
//
// The diagnostics subsystem fills g_core_diag (diag_install). The functions below
// are the calls that the core and the kernel make; each passes on to its hook, or
// answers as stated while the hook is null.
#pragma once
#include <cstdarg>
#include <cstdint>

struct ppu_context;

// Span tracer record.
struct ftrace_span {
  uint64_t start_ns, end_ns;
  uint32_t a, b, tid, kind;
};

struct core_diag_hooks {
  int (*oob_report)(uint32_t ea, uint32_t width);
  void (*read_watch)(uint32_t ea, uint32_t width, const void* host_ra);
  void (*write_hook)(uint32_t ea, uint32_t value, uint32_t width, const void* host_ra);
  int (*null_write)(uint32_t ea, uint32_t value, uint32_t width, const void* host_ra);
  int (*null_sweep_end)(uint32_t ea);
  void (*gstack_dump)(const ppu_context* ctx, const char* label);
  void (*guest_callstack_dump)(const char* label);
  void (*guest_chain_dump)(const char* label);
  void (*breadcrumb_dump)(const char* label);
  void (*symbolize_host_pc)(char* out, unsigned size);
  void (*milestone)(const char* fmt, va_list ap);
  int (*ftrace_arm)();
  void (*ftrace_add)(const ftrace_span& s);
  void (*ftrace_write)();
  uint64_t (*ftrace_merge_us)();
  void (*ftrace_set_thread_name)(uint32_t tid, const char* name);
  uint64_t (*ftrace_min_ns)();  // the shortest span a producer hands over
};
extern core_diag_hooks g_core_diag;

// Out-of-bounds guest access: 1 (the caller returns 0 or drops the store).
inline int vm_oob_report(uint32_t ea, uint32_t width) {
  return g_core_diag.oob_report ? g_core_diag.oob_report(ea, width) : 1;
}
inline void vm_read_watch(uint32_t ea, uint32_t width, const void* host_ra) {
  if (g_core_diag.read_watch) g_core_diag.read_watch(ea, width, host_ra);
}
// The write hook runs while vm_write_hook_flag != 0 (-1: not settled yet); the
// first call settles the flag, to 0 while no hook watches stores.
extern volatile int32_t vm_write_hook_flag;
void vm_write_hook(uint32_t ea, uint32_t value, uint32_t width, const void* host_ra);
// Stores into the null page: 1 when the store is dropped (0 while nobody answers).
inline int vm_null_write(uint32_t ea, uint32_t value, uint32_t width, const void* host_ra) {
  return g_core_diag.null_write ? g_core_diag.null_write(ea, value, width, host_ra) : 0;
}
inline int vm_null_sweep_end(uint32_t ea) { return g_core_diag.null_sweep_end ? g_core_diag.null_sweep_end(ea) : 0; }

inline void gstack_dump(const ppu_context* ctx, const char* label) {
  if (g_core_diag.gstack_dump) g_core_diag.gstack_dump(ctx, label);
}
inline void guest_callstack_dump(const char* label) {
  if (g_core_diag.guest_callstack_dump) g_core_diag.guest_callstack_dump(label);
}
inline void guest_chain_dump(const char* label) {
  if (g_core_diag.guest_chain_dump) g_core_diag.guest_chain_dump(label);
}
inline void breadcrumb_dump(const char* label) {
  if (g_core_diag.breadcrumb_dump) g_core_diag.breadcrumb_dump(label);
}
// "?" while nobody symbolizes.
void symbolize_host_pc(char* out, unsigned size);
// The milestone log.
void milestone_hitf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Span tracer: 1 while recording.
inline int ftrace_arm() { return g_core_diag.ftrace_arm ? g_core_diag.ftrace_arm() : 0; }
inline void ftrace_add(const ftrace_span& s) {  // applies the hand-off rules
  if (g_core_diag.ftrace_add) g_core_diag.ftrace_add(s);
}
inline void ftrace_write() {
  if (g_core_diag.ftrace_write) g_core_diag.ftrace_write();
}
// The tracer's default minimum (20 us) while nobody answers.
inline uint64_t ftrace_min_ns() { return g_core_diag.ftrace_min_ns ? g_core_diag.ftrace_min_ns() : 20000; }
inline uint64_t ftrace_merge_us() { return g_core_diag.ftrace_merge_us ? g_core_diag.ftrace_merge_us() : 0; }
inline void ftrace_set_thread_name(uint32_t tid, const char* name) {
  if (g_core_diag.ftrace_set_thread_name) g_core_diag.ftrace_set_thread_name(tid, name);
}
