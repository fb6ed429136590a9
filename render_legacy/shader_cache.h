// The legacy renderer's one way to compile HLSL: a process-wide memory table and a
// disk cache of ".dxbc" files in front of the GPU layer's compiler. Frame-clock
// thread only (no locks).
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/gpu.h"

// 0 with a bytecode reference the caller owns; else the compiler's negative result
// (or E_FAIL) and a null bytecode. errors (may be null) receives the error blob.
int32_t compile_shader_cached(const char* text, size_t length, const char* source_name, const char* profile,
                              GpuBlob** bytecode, GpuBlob** errors);
// The disk cache directory, decided at the first call; null when off or unusable.
const char* legacy_shader_disk_cache_init();

// The key of (profile, text): FNV-1a 64 from a fixed basis, never 0.
uint64_t legacy_shader_key(const char* profile, const char* text, size_t length);

struct LegacyShaderStats {
  uint32_t compiled, failed, from_disk, repeats, cached;
  double compile_ms;
};
LegacyShaderStats legacy_shader_stats();
// Benchmarks: empties the memory table only (the next run's view of the disk).
void legacy_shader_cache_forget();
// Tests: forgets the table, the counters and the disk decision (blobs released).
void legacy_shader_cache_reset();
