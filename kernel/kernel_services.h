// The kernel's system-call families, and its installer into the core's seams.
// Each lv2_install_*_syscalls resets one family and stores its rows into a table
// (tests build small tables with them).
#pragma once
#include "core/syscall.h"

extern const lv2_syscall_family lv2_process_family;
extern const lv2_syscall_family lv2_mutex_family;
extern const lv2_syscall_family lv2_cond_family;
extern const lv2_syscall_family lv2_semaphore_family;
extern const lv2_syscall_family lv2_rwlock_family;
extern const lv2_syscall_family lv2_timer_family;
extern const lv2_syscall_family lv2_event_family;
extern const lv2_syscall_family lv2_memory_family;
extern const lv2_syscall_family lv2_vm_family;
extern const lv2_syscall_family lv2_identity_family;
extern const lv2_syscall_family lv2_spu_stub_family;

void lv2_install_mutex_syscalls(lv2_syscall_fn* table);
void lv2_install_cond_syscalls(lv2_syscall_fn* table);
void lv2_install_semaphore_syscalls(lv2_syscall_fn* table);
void lv2_install_rwlock_syscalls(lv2_syscall_fn* table);
void lv2_install_event_syscalls(lv2_syscall_fn* table);
void lv2_install_memory_syscalls(lv2_syscall_fn* table);
void lv2_install_vm_syscalls(lv2_syscall_fn* table);

// Stores the kernel's families in lv2_syscall_families and the memory-mapper
// calls that ppu_syscall answers ahead of the table.
void kernel_install();
