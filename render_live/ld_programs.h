// The program stage of draw building: the transform program's analysis memo, the
// fragment program read from guest memory (bounded by what one resolver call
// vouched for) and its memo, the pipeline description of the fixed-function
// state, the pipeline key, and the pipeline cache whose misses translate both
// programs and hand them to pso_create. Frame-clock thread only.
#pragma once
#include <cstdint>

#include "gcm/fp_translate.h"
#include "gcm/vertex_fetch.h"
#include "host/gpu.h"

// The fixed-function state a pipeline depends on, in register terms (35 u32 fields).
struct LdPipelineDesc {
  uint32_t alpha_test, alpha_func, alpha_ref, color_format, a2c_samples;
  float slope_bias, depth_bias;
  uint32_t blend_enable, src_color, dst_color, src_alpha, dst_alpha, color_eq, alpha_eq;
  uint32_t depth_test, depth_write, depth_func;
  uint32_t cull_enable, cull_face, front_face, color_mask, float_targets, target_count;
  uint32_t stencil_test, two_sided, front_func, stencil_read_mask, stencil_write_mask;
  uint32_t front_fail, front_zfail, front_pass;
  uint32_t back_func, back_fail, back_zfail, back_pass;
};
static_assert(sizeof(LdPipelineDesc) == 140, "35 fields of 4 bytes");

void ld_pipeline_desc_build(LdPipelineDesc* d);
// The same for the surface registers si read.
void ld_pipeline_desc_build(LdPipelineDesc* d, const RsxSurfaceInfo& si);
uint64_t ld_pipeline_desc_hash(const LdPipelineDesc* d, uint64_t h);

// The live-draw register file by method offset, and the engine's resolver.
uint32_t ld_reg(uint32_t offset);
float ld_reg_float(uint32_t offset);
void* ld_resolve(uint32_t is_main, uint32_t offset, uint32_t size);

constexpr uint64_t kLdFnvPrime = 0x100000001B3ull;
uint64_t ld_fnv(const void* bytes, size_t n, uint64_t h);

struct LdVpMemo {
  uint32_t start, count;  // count 0 = empty
  uint32_t input_mask, tex_mask, lowest, highest, relative;
  uint64_t hash;
  uint64_t built;  // which build filled it (every build takes a new number)
  uint32_t words[544][4];
};
// Null when the program from that slot has no end marker.
const LdVpMemo* ld_vp_memo_lookup(uint32_t start);

// What the program stage hands to the rest of the draw.
struct LdProgramResult {
  const LdVpMemo* vp;
  uint64_t program_hash;
  uint32_t fp_location, fp_offset, fp_length;
  const uint8_t* fp;
  uint32_t fp_window;  // the bytes one resolver call vouched for at fp
  uint32_t shader_control, cube_mask, vtex_mask;
  LdPipelineDesc desc;
  uint64_t key;
  GpuPipelineState* pso;
  const FpConstants* constants;  // buffered mode
  float alpha_ref;
};
// False: the draw drops as "drop_pso".
// found: the memo entry this draw's vertex stage looked up (null: none); si: the
// draw's surface registers.
bool ld_program_stage(const VertexFetchHeader* layout, bool packed, const LdVpMemo* found, const RsxSurfaceInfo& si,
                      LdProgramResult* out);
uint64_t program_key_hash();
// The stage again for a draw that reads the registers the draw before read, whose
// result *r holds: the same result as ld_program_stage, where a fragment program of the
// same instructions at the same place takes only its lookup and its inline constants.
bool ld_program_stage_again(const VertexFetchHeader* layout, bool packed, const LdVpMemo* found,
                            const RsxSurfaceInfo& si, LdProgramResult* r);

void ld_pso_bail(uint32_t* once, const char* message);
int ld_alpha_coverage_epilogue(uint32_t samples);

constexpr uint32_t kLdMaxPsos = 8192;
uint32_t ld_pso_cache_count();
// Test seam: the cache filled up to count entries with failed keys of its own.
void ld_test_fill_pso_cache(uint32_t count);
// Start-up: memos and the pipeline cache empty again (held pipelines released).
void ld_programs_reset();
