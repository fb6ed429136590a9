// RSX fragment-program microcode to ps_5_0 HLSL text, with the program-level
// services the renderers need around it: length, inline constants, keys, the
// alpha-test rewrite, texel-coordinate scaling and constant-ring fits. Called on
// the frame-clock thread only; not reentrant.
#pragma once
#include <cstdint>

constexpr uint32_t kFpMaxConstants = 2048;
constexpr uint64_t kFpHashBasis = 0x14650FB0739D0383ull;

struct FpConstants {
  uint32_t count;
  float v[kFpMaxConstants][4];
};

struct FpTextureSize {
  uint32_t width, height, depth;
};

// Program bytes are read exactly as the guest stored them.
uint32_t fp_word(const void* p);
const char* fp_opcode_name(uint32_t opcode);
uint32_t fp_program_length(const uint8_t* bytes, uint32_t length);
int fp_collect_constants(const uint8_t* bytes, uint32_t length, FpConstants* out);
uint64_t fp_program_hash(const uint8_t* bytes, uint32_t length, uint64_t basis);
// The two programs' first length bytes hold the same instruction words (their inline
// constants may differ): fp_program_hash answers the same for both. With constants,
// b's program also ends within length and its inline constants are collected there,
// as fp_collect_constants collects them.
bool fp_same_instructions(const uint8_t* a, const uint8_t* b, uint32_t length, FpConstants* constants = nullptr);
uint32_t fp_microcode_hash(const uint8_t* bytes, uint32_t length);
// Inline-constant components replaced by 0 so far (over 3e38 in magnitude, or NaN).
uint64_t fp_constant_fixup_count();

// shader_control: the RSX register, or 0xFFFFFFFF to decide the outputs from the program.
int fp_translate(const uint8_t* bytes, uint32_t length, uint32_t shader_control, uint32_t cube_mask, char* text,
                 uint32_t capacity);
int fp_translate_with_constants(const uint8_t* bytes, uint32_t length, uint32_t shader_control,
                                uint32_t cube_mask, char* text, uint32_t capacity, uint32_t* constant_count);
int fp_to_hlsl(const uint8_t* bytes, uint32_t length, uint32_t shader_control, uint32_t cube_mask, char* text,
               uint32_t capacity, bool buffered, uint32_t* constant_count);

// func = 0x200 | RSX alpha function.
int fp_alpha_test_epilogue(char* text, uint32_t capacity, uint32_t func, float reference);
int fp_alpha_test_epilogue_dynamic(char* text, uint32_t capacity, uint32_t func);
int fp_emit_texture_sample(char* text, uint32_t capacity, uint32_t unit_mask, const FpTextureSize sizes[16],
                           uint32_t excluded_mask, uint32_t third_dim_mask);
float rsx_component_to_float(uint32_t value, uint32_t format);
int fp_fit_range_rounded(uint32_t start, uint32_t window_end, uint32_t length, uint32_t* out_start,
                         uint32_t* out_length);
int fp_fit_range_256(uint32_t start, uint32_t window_end, uint32_t length, uint32_t* out_start);
