// The method streams of the renderer targets: a pattern byte, then records of a
// big-endian 16-bit register index (times 4: the method offset) and a big-endian
// 32-bit value. Sizes the methods give to surfaces, viewports, scissors and
// textures are bounded here, so that an input draws small frames; and the memory the
// streams draw from: the pattern byte everywhere, a pass-through triangle strip's
// positions and colours and a pass-through fragment program at fixed offsets.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/gcm/shader_asm.h"

namespace rsx_fuzz {

constexpr uint32_t kMemorySize = 0x100000;
constexpr uint32_t kPositions = 0x10000, kColours = 0x20000, kFp = 0x30000, kFpTextured = 0x30100;
constexpr uint32_t kMaxSide = 1024;
constexpr size_t kMaxRecords = 4096;

struct method {
  uint32_t offset, value;
};

// Size halves in the upper 16 bits (surface clip, viewport, scissor).
inline bool sized_upper(uint32_t m) {
  return m == 0x200 || m == 0x204 || m == 0xA00 || m == 0xA04 || m == 0x8C0 || m == 0x8C4;
}
// Width and height halves (a texture's image rectangle, fragment or vertex unit).
inline bool sized_both(uint32_t m) {
  return (m >= 0x1A00 && m < 0x1C00 && (m & 0x1F) == 0x18) || (m >= 0x900 && m < 0x980 && (m & 0x1F) == 0x18);
}

inline uint32_t bounded(uint32_t m, uint32_t v) {
  if (sized_upper(m)) return std::min(v >> 16, kMaxSide) << 16 | (v & 0xFFFF);
  if (sized_both(m)) return std::min(v >> 16, kMaxSide) << 16 | std::min(v & 0xFFFF, kMaxSide);
  return v;
}

inline std::vector<method> decode(fuzz_input& in, uint8_t* pattern) {
  *pattern = in.u8();
  std::vector<method> out;
  while (in.n >= 6 && out.size() < kMaxRecords) {
    uint32_t m = uint32_t(in.u16()) * 4;
    out.push_back({m, bounded(m, in.u32())});
  }
  return out;
}

inline void put_be(uint8_t* b, uint32_t v) {
  b[0] = uint8_t(v >> 24), b[1] = uint8_t(v >> 16), b[2] = uint8_t(v >> 8), b[3] = uint8_t(v);
}
inline void put_float(uint8_t* b, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  put_be(b, v);
}

// Fills kMemorySize bytes at mem: the pattern, four float4 corners of a full-screen
// strip at kPositions, white float4 colours at kColours (read as texture coordinates
// too), the pass-through program at kFp and one sampling unit 0 with texture
// coordinate 0 at kFpTextured.
inline void fill_memory(uint8_t* mem, uint8_t pattern) {
  std::memset(mem, pattern, kMemorySize);
  const float xy[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  for (uint32_t v = 0; v < 4; v++) {
    uint8_t* p = mem + kPositions + 16 * v;
    put_float(p, xy[v][0]), put_float(p + 4, xy[v][1]), put_float(p + 8, 0.5f), put_float(p + 12, 1.0f);
    uint8_t* c = mem + kColours + 16 * v;
    for (int k = 0; k < 4; k++) put_float(c + 4 * k, 1.0f);
  }
  std::vector<uint8_t> fp = fpa::assemble({fpa::I(1).dst(0).in(1).s0(fpa::src(fpa::kInput))}, true);
  std::memcpy(mem + kFp, fp.data(), fp.size());
  std::vector<uint8_t> tex = fpa::assemble({fpa::I(0x17).dst(0).in(4).tex(0).s0(fpa::src(fpa::kInput))}, true);
  std::memcpy(mem + kFpTextured, tex.data(), tex.size());
}

}  // namespace rsx_fuzz
