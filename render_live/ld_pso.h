// Pipeline creation for the draw builder: the two HLSL texts compiled (or found in
// the in-memory caches, or in the shader cache on disk), the description's RSX state
// translated, and the pipeline created; the slow-operation report. Frame-clock thread.
#pragma once
#include <cstdint>
#include <string>

#include "host/gpu.h"

struct LdPipelineDesc;
struct VertexFetchHeader;

constexpr uint32_t kLdHlslBytes = 0x40000;
extern char ld_vs_hlsl[kLdHlslBytes];
extern char ld_ps_hlsl[kLdHlslBytes];

// layout: the fetch layout (its attributes in slot order) or null for all sixteen.
GpuPipelineState* pso_create(const LdPipelineDesc* desc, const VertexFetchHeader* layout, bool packed, uint64_t key);
// The platform pipeline description pso_create would create (tests read the mapping).
void ld_pso_fill_desc(const LdPipelineDesc* d, GpuPipelineDesc* out);

int shader_disk_cache_init();
GpuBlob* shader_disk_cache_read(char stage, const char* source, uint32_t length, uint64_t key);
void shader_disk_cache_write(char stage, const char* source, uint32_t length, uint64_t key, const GpuBlob* blob);
// The file a shader is cached in (empty when the cache is off).
std::string shader_disk_cache_path(char stage, uint64_t key, uint32_t length);

struct LdShaderCacheStats {
  uint64_t hits[2], misses[2], writes[2], rejects;  // [0] vertex, [1] pixel
};
extern LdShaderCacheStats ld_shader_cache_stats;
struct LdPsoCounters {
  uint32_t compiles[2], created, failed;
};
extern LdPsoCounters ld_pso_counters;

void ld_slow_report(const char* label, int64_t start_tick, uint32_t size_value, uint32_t packed_wh);
// Saves the pipeline library when it changed and 10 s passed since the last attempt.
void ld_pso_library_save();
// 0 not tried, 1 unavailable, 2 open; the pipelines loaded from it and built this run.
uint32_t ld_pso_library_state();
void ld_pso_library_counts(uint32_t* loaded, uint32_t* built);

// Start-up (and tests): the shader caches empty, the disk-cache decision taken again.
void ld_pso_reset();
