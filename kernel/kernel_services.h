// The kernel's system-call families, and its installer into the core's seams.
#pragma once
#include "core/syscall.h"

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
