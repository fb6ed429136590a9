// Test-side assemblers of RSX vertex and fragment microcode, so that fixtures read
// as mnemonics; and the shader-compiler oracle.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vpa {

// Register types of a vertex source operand.
constexpr uint32_t kTemp = 1, kInput = 2, kConst = 3;

// Swizzle selectors in operand layout: x at bits 14-15, y 12-13, z 10-11, w 8-9.
inline uint32_t swz_bits(const char* s) {
  uint32_t v = 0;
  for (int c = 0; c < 4; ++c) v |= uint32_t(std::strchr("xyzw", s[c]) - "xyzw") << (14 - 2 * c);
  return v;
}
inline uint32_t src(uint32_t type, uint32_t reg = 0, const char* swz = "xyzw", bool neg = false) {
  return type | (reg << 2) | swz_bits(swz) | (neg ? 1u << 16 : 0);
}
// Mask letters to bits: x at bit 3 ... w at bit 0, placed from `lo`.
inline uint32_t mask_bits(const char* m, int lo) {
  uint32_t v = 0;
  for (; *m; ++m) v |= 1u << (lo + 3 - int(std::strchr("xyzw", *m) - "xyzw"));
  return v;
}

struct I {
  uint32_t d0 = 63u << 15, d1 = 0, d2 = 0, d3 = (31u << 2) | (63u << 7);
  I& vec(uint32_t op) { d1 |= op << 22; return *this; }
  I& sca(uint32_t op) { d1 |= op << 27; return *this; }
  I& s0(uint32_t v) { d1 |= (v >> 9) & 0xFF; d2 |= (v & 0x1FF) << 23; return *this; }
  I& s1(uint32_t v) { d2 |= (v & 0x1FFFF) << 6; return *this; }
  I& s2(uint32_t v) { d2 |= (v >> 11) & 63; d3 |= (v & 0x7FF) << 21; return *this; }
  I& vmask(const char* m) { d3 |= mask_bits(m, 13); return *this; }
  I& smask(const char* m) { d3 |= mask_bits(m, 17); return *this; }
  I& vtemp(uint32_t n) { d0 = (d0 & ~(63u << 15)) | (n << 15); return *this; }
  I& stemp(uint32_t n) { d3 = (d3 & ~(63u << 7)) | (n << 7); return *this; }
  // Output register; the vector result goes there unless `scalar`.
  I& out(uint32_t n, bool scalar = false) {
    d3 = (d3 & ~(31u << 2)) | (n << 2);
    if (!scalar) d0 |= 1u << 30;
    return *this;
  }
  I& in(uint32_t n) { d1 |= n << 8; return *this; }
  I& cidx(uint32_t n) { d1 |= (n & 0x3FF) << 12; return *this; }
  I& rel(uint32_t areg, uint32_t comp) { d3 |= 2; d0 |= comp | (areg << 24); return *this; }
  I& abs(int s) { d0 |= 1u << (21 + s); return *this; }
  I& sat() { d0 |= 1u << 26; return *this; }
  I& cond(uint32_t c, bool test, uint32_t reg = 0, const char* swz = "xyzw") {
    d0 |= (c << 10) | (test ? 1u << 13 : 0) | (reg << 25);
    for (int i = 0; i < 4; ++i) d0 |= uint32_t(std::strchr("xyzw", swz[i]) - "xyzw") << (8 - 2 * i);
    return *this;
  }
  I& ccupdate(uint32_t reg = 0) { d0 |= (1u << 14) | (1u << 29) | (reg << 25); return *this; }
  I& target(uint32_t t) {
    d0 |= ((t >> 9) & 1) << 23;
    d2 |= (t >> 3) & 63;
    d3 |= (t & 7) << 29;
    return *this;
  }
  I& bbit(uint32_t idx, uint32_t val) { d3 |= (idx << 23) | (val << 28); return *this; }
  I& tex(uint32_t u) { d2 |= u << 8; return *this; }
  I& end() { d3 |= 1; return *this; }
};

// Host-order words; the last instruction gets the end bit.
inline std::vector<uint32_t> assemble(std::vector<I> prog, bool mark_end = true) {
  if (mark_end && !prog.empty()) prog.back().end();
  std::vector<uint32_t> w;
  for (auto& i : prog) w.insert(w.end(), {i.d0, i.d1, i.d2, i.d3});
  return w;
}

}  // namespace vpa

namespace fpa {

constexpr uint32_t kTemp = 0, kInput = 1, kConst = 2;

inline uint32_t src(uint32_t type, uint32_t idx = 0, const char* swz = "xyzw", bool neg = false, bool half = false) {
  uint32_t v = type | (idx << 2) | (half ? 1u << 8 : 0) | (neg ? 1u << 17 : 0);
  for (int c = 0; c < 4; ++c) v |= uint32_t(std::strchr("xyzw", swz[c]) - "xyzw") << (9 + 2 * c);
  return v;
}

// Execute-if bits: less 1, equal 2, greater 4.
constexpr uint32_t kNever = 0, kLt = 1, kEq = 2, kLe = 3, kGt = 4, kNe = 5, kGe = 6, kAlways = 7;

struct I {
  uint32_t w[4];
  float c[4] = {0, 0, 0, 0};
  bool with_constant = false;
  explicit I(uint32_t op) {
    w[0] = op << 24;
    w[1] = (kAlways << 18) | (0u << 21) | (1u << 23) | (2u << 25) | (3u << 27);
    w[2] = 0;
    w[3] = 0;
  }
  I& dst(uint32_t reg, const char* mask = "xyzw", bool half = false) {
    w[0] |= (reg << 1) | (half ? 1u << 7 : 0);
    for (; *mask; ++mask) w[0] |= 1u << (9 + int(std::strchr("xyzw", *mask) - "xyzw"));
    return *this;
  }
  I& nodest() { w[0] |= 1u << 30; return *this; }
  I& setcc(uint32_t reg = 0) { w[0] |= 1u << 8; w[1] |= reg << 30; return *this; }
  I& in(uint32_t n) { w[0] |= n << 13; return *this; }
  I& tex(uint32_t u) { w[0] |= u << 17; return *this; }
  I& expand() { w[0] |= 1u << 21; return *this; }
  I& sat() { w[0] |= 1u << 31; return *this; }
  I& scale(uint32_t s) { w[2] |= s << 28; return *this; }
  I& s0(uint32_t v) { w[1] |= v & 0x3FFFF; return *this; }
  I& s1(uint32_t v) { w[2] |= v & 0x3FFFF; return *this; }
  I& s2(uint32_t v) { w[3] |= v & 0x3FFFF; return *this; }
  I& abs0() { w[1] |= 1u << 29; return *this; }
  I& abs1() { w[2] |= 1u << 18; return *this; }
  I& persp() { w[3] |= 1u << 31; return *this; }
  I& exec(uint32_t bits, uint32_t tested = 0, const char* swz = "xyzw") {
    w[1] &= ~((7u << 18) | (0xFFu << 21) | (1u << 31));
    w[1] |= (bits << 18) | (tested << 31);
    for (int i = 0; i < 4; ++i) w[1] |= uint32_t(std::strchr("xyzw", swz[i]) - "xyzw") << (21 + 2 * i);
    return *this;
  }
  I& constant(float x, float y, float z, float ww) {
    c[0] = x; c[1] = y; c[2] = z; c[3] = ww;
    with_constant = true;
    return *this;
  }
  I& end() { w[0] |= 1; return *this; }
};

// Flow-control instructions; offsets count instructions of 16 bytes (4 words each).
inline I flow(uint32_t op) { I i(op); i.w[2] |= 1u << 31; return i; }
inline I ife(uint32_t else_insn, uint32_t end_insn) {
  I i = flow(2);
  i.w[2] |= else_insn * 4;
  i.w[3] |= end_insn * 4;
  return i;
}
inline I loop(uint32_t op, uint32_t start, uint32_t endv, uint32_t step, uint32_t end_insn) {
  I i = flow(op);
  i.w[2] |= (endv << 2) | (start << 10) | (step << 19);
  i.w[3] |= end_insn * 4;
  return i;
}

// A word in guest byte order: the translator's load yields b2 b3 b0 b1.
inline void put_word(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
}
inline void put_float(std::vector<uint8_t>& out, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  put_word(out, v);
}

inline std::vector<uint8_t> assemble(std::vector<I> prog, bool mark_end = true) {
  if (mark_end && !prog.empty()) prog.back().end();
  std::vector<uint8_t> b;
  for (auto& i : prog) {
    for (uint32_t v : i.w) put_word(b, v);
    if (i.with_constant)
      for (float f : i.c) put_float(b, f);
  }
  return b;
}

}  // namespace fpa

// Compiles HLSL text to SPIR-V with glslang and validates it; `log` receives the
// compiler's and validator's output. `stage` is "vert" or "frag".
bool hlsl_compiles(const std::string& text, const char* stage, std::string* log = nullptr,
                   const char* define = nullptr, std::string* disassembly = nullptr);
// A scratch file path unique to this process.
std::string scratch_path(const char* name);
