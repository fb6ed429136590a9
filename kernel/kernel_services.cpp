/*
 * Connects the kernel's system calls to the core: each family object's address goes into its own
 * slot of lv2_syscall_families, and two memory-mapper calls go into separate function pointers.
 */
#include "kernel/kernel_services.h"

#include "kernel/memory.h"
#include "kernel/process.h"
#include "kernel/timer.h"

// Stores addresses only, so a second call leaves the same state.
void kernel_install() {
  lv2_syscall_families[kLv2FamilyProcess] = &lv2_process_family;
  lv2_syscall_families[kLv2FamilyMutex] = &lv2_mutex_family;
  lv2_syscall_families[kLv2FamilyCond] = &lv2_cond_family;
  lv2_syscall_families[kLv2FamilySemaphore] = &lv2_semaphore_family;
  lv2_syscall_families[kLv2FamilyRwlock] = &lv2_rwlock_family;
  lv2_syscall_families[kLv2FamilyTimer] = &lv2_timer_family;
  lv2_syscall_families[kLv2FamilyEvent] = &lv2_event_family;
  lv2_syscall_families[kLv2FamilyMemory] = &lv2_memory_family;
  lv2_syscall_families[kLv2FamilyVm] = &lv2_vm_family;
  lv2_syscall_families[kLv2FamilyIdentity] = &lv2_identity_family;
  lv2_syscall_families[kLv2FamilySpuStubs] = &lv2_spu_stub_family;
  g_lv2_mmapper_allocate_address = sys_mmapper_allocate_address;
  g_lv2_mmapper_search_and_map = sys_mmapper_search_and_map;
}
