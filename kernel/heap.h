// The guest heap arena behind the runtime library's heap functions, and the
// simple-heap library over game-provided buffers.
#pragma once
#include <cstdint>

constexpr uint32_t kGuestHeapBase = 0x50000000;
constexpr uint32_t kGuestHeapEnd = 0x58000000;

uint32_t guest_heap_alloc(uint32_t size, uint32_t alignment);  // 0 when it cannot
void guest_heap_free(uint32_t user);
void guest_heap_reset();  // tests
