// Guest memory services: sys_memory blocks and containers, the memory mapper
// (address reservations, shared memory, memory ids), virtual-memory regions and
// the guest address allocator. The system-call entry and the loader call in here.
#pragma once
#include <cstdint>

#include "core/elf_loader.h"
#include "core/ppu_context.h"

uint64_t sys_memory_allocate(ppu_context* ctx);             // system call 348
uint64_t sys_mmapper_allocate_address(ppu_context* ctx);  // system call 330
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
uint64_t lv2_sc_349(ppu_context* ctx);  // free
// Where system call 348 would place s bytes with page size p now, found by the plain
// scan of every block row (0 when nothing fits): the reference the tests hold the
// allocator's own address-ordered search to.
uint64_t sys_memory_fit_by_row_scan(uint64_t s, uint64_t p);
uint64_t lv2_sc_351(ppu_context* ctx);  // page attribute
uint64_t lv2_sc_324(ppu_context* ctx);  // container create
uint64_t lv2_sc_325(ppu_context* ctx);  // container destroy
uint64_t lv2_sc_343(ppu_context* ctx);  // container info
uint64_t lv2_sc_331(ppu_context* ctx);
uint64_t lv2_sc_332(ppu_context* ctx);  // shared memory create
uint64_t lv2_sc_334(ppu_context* ctx);  // shared memory map
uint64_t lv2_sc_341(ppu_context* ctx);  // allocate memory at a fresh address
uint64_t lv2_sc_342(ppu_context* ctx);
uint64_t lv2_sc_300(ppu_context* ctx);  // sys_vm map (also 313)
uint64_t lv2_sc_301(ppu_context* ctx);  // sys_vm unmap
uint64_t lv2_sc_302(ppu_context* ctx);  // sys_vm append physical memory
uint64_t lv2_sc_303(ppu_context* ctx);  // sys_vm return physical memory
uint64_t lv2_vm_noop(ppu_context* ctx);

// Budget of sys_memory blocks.
constexpr uint32_t kSysMemoryBudget = 0x0D500000;
