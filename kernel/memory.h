// Guest memory services: sys_memory blocks and containers, the memory mapper
// (address reservations, shared memory, memory ids), virtual-memory regions and
// the guest address allocator. The system-call entry and the loader call in here.
#pragma once
#include <cstdint>

#include "core/elf_loader.h"
#include "core/ppu_context.h"

uint64_t sys_memory_allocate(ppu_context* ctx);
uint64_t sys_mmapper_allocate_address(ppu_context* ctx);
uint32_t mmapper_id_size(uint32_t mem_id);                  // 0 when none is recorded
uint32_t mmapper_commit_range(uint32_t start, uint32_t size, uint32_t* out);
// System call 337 (answered ahead of the table): maps r4's memory id at r3, the
// mapped address going to r6's word.
uint64_t sys_mmapper_search_and_map(ppu_context* ctx);

// The graphics library's control-block base, which the address allocators keep
// clear: installed by the graphics front end (gcm_install); while null the block
// sits at its default place, 0x20000000.
extern const uint32_t* g_gcm_control_base;
uint64_t lv2_address_kind(uint64_t addr, uint64_t flags);  // system call 14
// First-fit-upward allocation of guest address space in 0x40000000-0xBFFFFFFF,
// committed; 0 when nothing fits. Callers hold lv2_memory_lock.
uint32_t guest_addr_alloc(uint64_t size, uint64_t align);
void lv2_memory_lock_acquire();
void lv2_memory_lock_release();

// Memory ids (raw rows).
void sys_mmapper_allocate_memory(ppu_context* ctx);
void sys_mmapper_allocate_memory_from_container(ppu_context* ctx);

// System-call handlers, exposed for tests.
uint64_t sys_memory_free(ppu_context* ctx);
// Where system call 348 would place s bytes with page size p now, found by the plain
// scan of every block row (0 when nothing fits): the reference the tests hold the
// allocator's own address-ordered search to.
uint64_t sys_memory_fit_by_row_scan(uint64_t s, uint64_t p);
uint64_t sys_memory_get_page_attribute(ppu_context* ctx);
uint64_t sys_memory_container_create(ppu_context* ctx);
uint64_t sys_memory_container_destroy(ppu_context* ctx);
uint64_t sys_memory_container_get_size(ppu_context* ctx);
uint64_t sys_mmapper_free_address(ppu_context* ctx);
uint64_t sys_mmapper_allocate_shared_memory(ppu_context* ctx);
uint64_t sys_mmapper_map_shared_memory(ppu_context* ctx);
uint64_t sys_mmapper_allocate_fresh_address(ppu_context* ctx);
uint64_t lv2_mmapper_answer_zero(ppu_context* ctx);
uint64_t sys_vm_memory_map(ppu_context* ctx);  // also call 313
uint64_t sys_vm_unmap(ppu_context* ctx);
uint64_t sys_vm_append_memory(ppu_context* ctx);
uint64_t sys_vm_return_memory(ppu_context* ctx);
uint64_t lv2_vm_noop(ppu_context* ctx);

// Budget of sys_memory blocks.
constexpr uint32_t kSysMemoryBudget = 0x0D500000;
