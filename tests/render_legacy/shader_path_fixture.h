// Shared pieces of the shader-path tests: transform programs and fragment programs
// put where the backend reads them, with the backend up on the CPU driver.
#pragma once
#include <cmath>
#include <cstring>
#include <vector>

#include "gcm/fp_translate.h"
#include "render_legacy/shader_cache.h"
#include "render_legacy/vp_draw.h"
#include "tests/gcm/shader_asm.h"
#include "tests/render_legacy/recording_fixture.h"

inline float tw_fat(const uint8_t* base, uint32_t float_index) {
  float f;
  std::memcpy(&f, base + 4 * float_index, 4);
  return f;
}

class ShaderPathTest : public LegacyRecordingGpu {
 protected:
  static constexpr uint32_t kFpAddr = 0x00200000;  // local memory sits at guest 0
  void SetUp() override {
    LegacyRecordingGpu::SetUp();
    legacy_shader_path_reset();
    legacy_shader_cache_reset();
  }
  void TearDown() override {
    legacy_shader_path_reset();
    legacy_shader_cache_reset();
  }
  // Position from attribute 0; colour 0 from constant `k` (distinct k, distinct programs).
  static std::vector<uint32_t> program(uint32_t k) {
    using namespace vpa;
    return assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                     I().vec(1).s0(src(kConst)).cidx(k).vmask("xyzw").out(1)});
  }
  // Puts words at start slot `slot` of the program store.
  void load(const std::vector<uint32_t>& words, uint32_t slot = 0) {
    std::memcpy(st_.transform_program + slot * 4, words.data(), words.size() * 4);
    st_.transform_program_start = slot;
    st_.program_high_water = uint32_t(slot * 16 + words.size() * 4);
  }
  // A fragment program at guest ea: colour 0 from an inline constant.
  static std::vector<uint8_t> fp_constant_program(float r, float g, float b, float a) {
    return fpa::assemble({fpa::I(1).dst(0).s0(fpa::src(fpa::kConst)).constant(r, g, b, a)});
  }
  static std::vector<uint8_t> fp_colour_program() {
    return fpa::assemble({fpa::I(1).dst(0).in(1).s0(fpa::src(fpa::kInput))});
  }
  static void put_fp(uint32_t ea, const std::vector<uint8_t>& bytes) {
    std::memcpy(guest_host_ptr(ea), bytes.data(), bytes.size());
  }
  static constexpr uint32_t fp_word(uint32_t ea) { return ea | 1; }  // local memory
  const uint8_t* vp_slot(uint32_t slot) const {
    return S.vp_cb_ptr + uint64_t(S.parity * kLegacyRecords + slot) * kLegacyVpSlotBytes;
  }
  const uint8_t* fp_slot(uint32_t slot) const {
    return S.vp_cb2_ptr + uint64_t(S.parity * kLegacyRecords + slot) * kLegacyFpSlotBytes;
  }
  LegacyState& S = g_legacy;
  LegacyShaderPath& P = g_legacy_shaders;
};
