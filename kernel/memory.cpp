// Placeholder until the memory family lands.
#include "kernel/memory.h"

#include "core/syscall.h"

// Answers the memory services with fixed results: allocations and range commits fail with
// 0x80010004, id sizes and address kinds read as 0, and the two installers leave the system-call
// table as they found it.
static uint64_t (*g_occupied)(uint64_t, uint64_t) = nullptr;
void guest_addr_alloc_hook_set(uint64_t (*q)(uint64_t, uint64_t)) { g_occupied = q; }
uint64_t sys_mmapper_allocate_address(ppu_context*) { return lv2_err(0x80010004); }
uint32_t mmapper_id_size(uint32_t) { return 0; }
uint32_t mmapper_commit_range(uint32_t, uint32_t, uint32_t*) { return 0x80010004; }
uint64_t lv2_address_kind(uint64_t, uint64_t) { return 0; }
uint64_t sys_memory_allocate(ppu_context*) { return lv2_err(0x80010004); }
void lv2_install_memory_syscalls(lv2_syscall_fn*) {}
void lv2_install_vm_syscalls(lv2_syscall_fn*) {}
