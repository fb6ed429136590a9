// System calls: the entry of generated code, the 1024-slot table and its set-up.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"

using lv2_syscall_fn = uint64_t (*)(ppu_context* ctx);
constexpr int kSyscallSlots = 1024;
extern lv2_syscall_fn lv2_syscall_table[kSyscallSlots];

void ppu_syscall(ppu_context* ctx);
int lv2_syscall_dispatch(ppu_context* ctx);
void lv2_install_syscalls(lv2_syscall_fn* table);
void lv2_init();
uint64_t lv2_unimplemented_syscall(ppu_context* ctx);
// The PS3_SCTRACE line of a call (r3..r6 as they were before it).
void ppu_syscall_trace(uint64_t n, ppu_context* ctx, uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6);

// The families of system calls, installed by lv2_install_syscalls in this order.
// A registration table: each family's subsystem stores its installer in its slot
// at start-up; a null slot is a family that is absent (its calls stay
// unimplemented). The core's own families are filled from the start.
enum lv2_syscall_family : int {
  kLv2FamilyProcess,     // kernel: pid, exit, the reservation-address kind, SDK version
  kLv2FamilyPpuThread,   // core
  kLv2FamilyMutex,       // kernel
  kLv2FamilyCond,        // kernel
  kLv2FamilySemaphore,   // kernel
  kLv2FamilyRwlock,      // kernel
  kLv2FamilyTimer,       // kernel: the timer objects
  kLv2FamilyTime,        // core: sleeps and the time calls
  kLv2FamilyEvent,       // kernel
  kLv2FamilyMemory,      // kernel
  kLv2FamilyVm,          // kernel
  kLv2FamilyFs,          // storage services
  kLv2FamilyRsx,         // graphics front end
  kLv2FamilyRawSpu,      // SPU runtime
  kLv2FamilySpu,         // SPU runtime
  kLv2FamilyCount
};
extern void (*lv2_syscall_families[kLv2FamilyCount])(lv2_syscall_fn* table);
void lv2_install_ppu_thread_syscalls(lv2_syscall_fn* table);
void lv2_install_timer_syscalls(lv2_syscall_fn* table);  // the time calls, core/timebase.cpp

// Sees the text of every terminal write (len bytes, zero-terminated), for the
// title's reports on its own messages (game_install; null: none).
extern void (*g_tty_text_hook)(const char* text, uint32_t len);

// The two memory-mapper calls that ppu_syscall answers ahead of the table (the
// kernel installs them; while null they go through the table like any other).
extern lv2_syscall_fn g_lv2_mmapper_allocate_address;
extern lv2_syscall_fn g_lv2_mmapper_search_and_map;

// Sign-extends a platform error code the way handlers answer them.
constexpr uint64_t lv2_err(uint32_t code) { return uint64_t(int64_t(int32_t(code))); }
