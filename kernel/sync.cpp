// Placeholder until the semaphore, mutex, condition and rwlock families land.
#include "core/syscall.h"

void lv2_install_mutex_syscalls(lv2_syscall_fn*) {}
void lv2_install_cond_syscalls(lv2_syscall_fn*) {}
void lv2_install_sem_syscalls(lv2_syscall_fn*) {}
void lv2_install_rwlock_syscalls(lv2_syscall_fn*) {}
