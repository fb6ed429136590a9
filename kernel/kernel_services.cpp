#include "kernel/kernel_services.h"

#include "kernel/memory.h"
#include "kernel/process.h"
#include "kernel/timer.h"

void kernel_install() {
  lv2_syscall_families[kLv2FamilyProcess] = lv2_install_process_syscalls;
  lv2_syscall_families[kLv2FamilyMutex] = lv2_install_mutex_syscalls;
  lv2_syscall_families[kLv2FamilyCond] = lv2_install_cond_syscalls;
  lv2_syscall_families[kLv2FamilySemaphore] = lv2_install_semaphore_syscalls;
  lv2_syscall_families[kLv2FamilyRwlock] = lv2_install_rwlock_syscalls;
  lv2_syscall_families[kLv2FamilyTimer] = lv2_timer_install;
  lv2_syscall_families[kLv2FamilyEvent] = lv2_install_event_syscalls;
  lv2_syscall_families[kLv2FamilyMemory] = lv2_install_memory_syscalls;
  lv2_syscall_families[kLv2FamilyVm] = lv2_install_vm_syscalls;
  g_lv2_mmapper_allocate_address = sys_mmapper_allocate_address;
  g_lv2_mmapper_search_and_map = sys_mmapper_search_and_map;
}
