// Guest memory services: sys_memory, the memory mapper, virtual memory and the
// guest address allocator.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"

uint64_t sys_mmapper_allocate_address(ppu_context* ctx);  // system call 330
uint32_t mmapper_id_size(uint32_t mem_id);                  // 0 when none is recorded
uint32_t mmapper_commit_range(uint32_t start, uint32_t size, uint32_t* out);
uint64_t lv2_address_kind(uint64_t addr, uint64_t flags);  // system call 14
uint64_t sys_memory_allocate(ppu_context* ctx);             // system call 348
// The occupied-range hook: the largest end of a loaded segment overlapping [start, end).
void guest_addr_alloc_hook_set(uint64_t (*query)(uint64_t start, uint64_t end));
