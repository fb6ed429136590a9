// Lifted SPU image registries: functions by (LS address, image), workloads by
// program fingerprint, task regions by guest source, and the per-thread caches
// that turn a context's PC into a host function.
#pragma once
#include <cstddef>
#include <cstdint>

#include "spu/spu_context.h"

constexpr uint32_t SPU_FN_REGISTRY_MAX = 0x40000;
constexpr uint32_t kSpuWorkloadMax = 256;
constexpr uint32_t kSpuTaskRegionMax = 128;
constexpr uint64_t kSpuFingerprintStart = 0x14650FB0739D0383ull;
constexpr uint64_t kFnv64Prime = 0x100000001B3ull;

// 64-bit FNV-1a from the given start value.
uint64_t spu_fnv1a64(const void* bytes, size_t n, uint64_t start);
uint64_t spu_program_fingerprint(const void* bytes, size_t n);
uint64_t spu_fingerprint_cached(const void* bytes, size_t n);

spu_fn spu_fn_lookup(uint32_t lsa, int32_t image);
int32_t spu_fn_image_of(uint32_t lsa);
bool spu_fn_is_registered(uint32_t lsa);
uint32_t spu_fn_registry_count();
int spu_fn_registry_entry(uint32_t i, spu_fn* fn, uint32_t* lsa);

spu_fn spu_workload_lookup(uint64_t fingerprint, int32_t* image);
void spu_workload_miss(const char* kind, uint64_t fingerprint, uint32_t size, uint32_t owner);

size_t spu_elf_extent(const uint8_t* elf, size_t size);
bool spu_elf_load_ls(const uint8_t* elf, size_t size, uint8_t* ls, uint32_t* entry);

struct spu_task_piece {
  uint32_t lsa;
  uint32_t size;
  const uint8_t* bytes;
};
struct spu_task_region_row {
  uint32_t source;
  int32_t image_id;
  uint32_t size;
  uint32_t ls_base;
  uint32_t count;
  spu_task_piece* pieces;  // owned copies
};
int spu_task_region_register(uint32_t source, uint32_t ls_base, uint32_t size, int32_t image,
                             const spu_task_piece* pieces, uint32_t count);
uint32_t spu_task_region_count();
const spu_task_region_row* spu_task_region_at(uint32_t row);
bool spu_task_source_known(uint32_t source);

spu_fn spu_resolve(spu_context* ctx, uint32_t lsa);
spu_fn spu_dispatch_cache(spu_context* ctx, uint32_t lsa);

// Tests: forget every registration and cached switch of this module.
void spu_registry_reset_for_tests();
