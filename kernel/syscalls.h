// The kernel's system-call families and their registration with core's table.
// kernel_syscalls_register (start-up) registers every family below in its place
// of the fixed order, and installs the kernel's hook for call 337. The
// lv2_install_*_syscalls helpers reset one family and store its rows into a table
// (tests build small tables with them).
#pragma once
#include "core/syscall.h"

extern const lv2_syscall_family lv2_process_family;
extern const lv2_syscall_family lv2_mutex_family;
extern const lv2_syscall_family lv2_cond_family;
extern const lv2_syscall_family lv2_sem_family;
extern const lv2_syscall_family lv2_rwlock_family;
extern const lv2_syscall_family lv2_timer_family;
extern const lv2_syscall_family lv2_event_family;
extern const lv2_syscall_family lv2_memory_family;
extern const lv2_syscall_family lv2_vm_family;
extern const lv2_syscall_family lv2_identity_family;
extern const lv2_syscall_family lv2_spu_stub_family;

void kernel_syscalls_register();

// The online ID that call 872 derives the open PSID from; installed by the
// network layer (null, or a null answer: no online ID).
extern const char* (*lv2_online_id_hook)();

void lv2_install_process_syscalls(lv2_syscall_fn* table);
void lv2_install_mutex_syscalls(lv2_syscall_fn* table);
void lv2_install_cond_syscalls(lv2_syscall_fn* table);
void lv2_install_sem_syscalls(lv2_syscall_fn* table);
void lv2_install_rwlock_syscalls(lv2_syscall_fn* table);
void lv2_install_event_syscalls(lv2_syscall_fn* table);
void lv2_install_memory_syscalls(lv2_syscall_fn* table);
void lv2_install_vm_syscalls(lv2_syscall_fn* table);
