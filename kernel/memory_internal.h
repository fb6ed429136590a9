// Shared pieces of the memory family: the family lock and small helpers.
#pragma once
#include <cstdint>
#include <mutex>

#include "core/guest_mem.h"
#include "host/sync.h"

extern host_shared_lock lv2_memory_lock;

inline bool mem_guest_space_ready() { return vm_base != nullptr; }
inline uint64_t mem_round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
// The graphics control block's 16 MiB, kept out of every allocator.
uint64_t mem_gcm_block_start();
inline uint64_t mem_gcm_block_end() { return mem_gcm_block_start() + 0x1000000; }
bool vm_region_contains(uint32_t addr);  // an in-use sys_vm region holds addr
