// The legacy renderer's shader path: per-draw vertex shaders built from the game's
// transform program (cached by program, start slot and branch bits), the per-draw
// constant slots, the two pipelines of the vertex-program pass, and the pipeline
// cache of guest fragment programs with the render state of a record. Frame-clock
// thread only; nothing here takes a lock.
#pragma once
#include <cstdint>
#include <vector>

#include "gcm/rsx_backend.h"
#include "host/gpu.h"
#include "render_legacy/draw_record.h"

constexpr uint32_t kLegacyVsCacheSize = 128;
constexpr uint32_t kLegacyPsoCacheSize = 4096;
constexpr uint32_t kLegacyPsoIndexSlots = 8192;
constexpr uint32_t kLegacyVpSlotBytes = 8448;
constexpr uint32_t kLegacyFpSlotBytes = 1280;
constexpr uint32_t kLegacyFpSlotConstants = 79;
constexpr uint32_t kLegacyFpWindow = 4096;
constexpr uint32_t kLegacyPassVariants = 16;

struct LegacyVsEntry {
  uint32_t vs_hash;  // never 0
  GpuBlob* code;     // one reference
  bool reads_c0_3;
};

struct LegacyPsoEntry {
  uint32_t fp;
  int32_t vs_idx;
  uint32_t vs_hash, gen, blend, nrt, rtfmt, ctrl, ucode_hash, cmask, cull, cube_mask;
  uint64_t zs;
  uint32_t alpha;
  GpuPipelineState* pso;  // one reference
};

// A pass pipeline built for another set of colour targets than the back buffer's one.
struct LegacyPassVariant {
  GpuPipelineState* base;  // vpso or vpso_colour of generation gen
  uint32_t gen, nrt, rtfmt;
  GpuPipelineState* pso;  // one reference
};

struct LegacyShaderPath {
  LegacyVsEntry vs[kLegacyVsCacheSize];
  uint32_t vs_count;
  // The entries' vs_hash values side by side (0 past the count) for the per-draw search.
  uint32_t vs_hashes[kLegacyVsCacheSize];
  bool vp_pipeline_ready;
  GpuPipelineState* vpso;
  GpuPipelineState* vpso_colour;
  GpuBlob* vp_fallback_vs;
  GpuBlob* pass_ps[2];  // the pixel shaders of vpso and vpso_colour
  LegacyPassVariant pass_variants[kLegacyPassVariants];
  uint32_t pass_variant_count;
  uint32_t vp_generation;
  bool vp_reads_c0_3;
  LegacyPsoEntry pso[kLegacyPsoCacheSize];
  uint32_t pso_count;
  int32_t pso_index[kLegacyPsoIndexSlots];  // 0 empty, else entry + 1
  // The [PERF] counters: lookups, misses, program bytes.
  uint32_t perf_lookups, perf_misses;
  uint64_t perf_program_bytes;
  std::vector<GpuObject*> retire[2];  // [current], [older]
};
extern LegacyShaderPath g_legacy_shaders;

// The vs_idx of the current transform program, or -1.
int vp_translate_per_draw(const RsxState* s);
// Fills constant slot `slot` of the current parity for record r (may be null).
void legacy_upload_constants(uint32_t slot, int vs_idx, const DrawRecord* r);
// Builds the vertex-pass pipelines from the current state until it has once succeeded.
void legacy_vp_pipeline_init();
// The record's pipeline, owned by the cache (the caller holds no reference), or null.
GpuPipelineState* fp_translate_legacy(int vs_idx, uint32_t fp, uint32_t blend, uint32_t nrt, uint32_t rtfmt,
                                      uint32_t ctrl, uint32_t cmask, uint32_t cull, uint32_t cube_mask, uint64_t zs,
                                      uint32_t alpha_code);
bool legacy_vp_fp_cache_linear();
// Retires an object the GPU may still use: released at the start of the second
// replay after this one.
void legacy_track_object(GpuObject* object);
// The replay's step after its fence wait: releases the older generation.
void legacy_retire_advance();

// What both pipeline kinds share: the vertex-program root signature, the shaders, the
// sixteen-attribute input layout, solid triangles, D24S8 depth, one sample.
GpuPipelineDesc legacy_vp_pipeline_desc(const GpuBlob* vs, const GpuBlob* ps);

// The arguments of fp_translate_legacy a record implies.
uint32_t legacy_record_nrt(const DrawRecord& r);
uint32_t legacy_record_rtfmt(const DrawRecord& r);
// What the pass binds for a record once its targets exist: a target without a slot
// is not bound (view 0 is then the back buffer and the MRT list ends there), so the
// count and format of the views can fall short of what the record names. uniform:
// every bound view has view 0's format (one format serves all of a pipeline's targets).
struct LegacyBoundTargets {
  uint32_t nrt, rtfmt;
  bool uniform;
};
LegacyBoundTargets legacy_record_bound_targets(const DrawRecord& r);
// The pass pipeline (vpso or vpso_colour) for nrt targets of rtfmt: itself for the
// back buffer's one RGBA8 target, else a variant built once; null when none can be made.
GpuPipelineState* legacy_pass_pipeline(GpuPipelineState* base, uint32_t nrt, uint32_t rtfmt);
uint32_t legacy_alpha_code(uint32_t alpha_test);

// The [d3d12] FNV-1a 32 of the shader path.
uint32_t legacy_fnv1a32(const uint8_t* bytes, uint32_t n);
// Bytes readable from ea, at most kLegacyFpWindow: the window ends at the first byte
// outside the guest space or on a stack guard page.
uint32_t legacy_fp_window(uint32_t ea);
// Resolves a fragment-program word (location in bits 0-1) to its guest address.
uint32_t legacy_fp_address(uint32_t fp);

// The debug rewrites of a fragment text's colour-0 statement (256 KiB text buffer).
void legacy_fp_rewrites(char* text, uint32_t fp, uint32_t cube_mask);

// Tests: releases every cached shader and pipeline and forgets the state.
void legacy_shader_path_reset();
