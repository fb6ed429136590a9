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

// Family registrars, called by lv2_install_syscalls in this order.
void lv2_install_ppu_thread_syscalls(lv2_syscall_fn* table);
void lv2_install_mutex_syscalls(lv2_syscall_fn* table);
void lv2_install_cond_syscalls(lv2_syscall_fn* table);
void lv2_install_semaphore_syscalls(lv2_syscall_fn* table);
void lv2_install_rwlock_syscalls(lv2_syscall_fn* table);
void lv2_install_timer_syscalls(lv2_syscall_fn* table);  // with the time calls, core/timebase.cpp
void lv2_install_event_syscalls(lv2_syscall_fn* table);
void lv2_install_memory_syscalls(lv2_syscall_fn* table);
void lv2_install_vm_syscalls(lv2_syscall_fn* table);
void sys_fs_install(lv2_syscall_fn* table);
void sys_rsx_init(lv2_syscall_fn* table);
void lv2_install_raw_spu_syscalls(lv2_syscall_fn* table);
void lv2_install_spu_syscalls(lv2_syscall_fn* table);

// Sign-extends a platform error code the way handlers answer them.
constexpr uint64_t lv2_err(uint32_t code) { return uint64_t(int64_t(int32_t(code))); }
