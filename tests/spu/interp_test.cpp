// The interpreter's instruction families against plain host C++, and its runs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/event.h"
#include "spu/spu_interp.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "tests/spu/spu_fixture.h"

namespace {

using be16 = std::array<uint8_t, 16>;

// The architecture's big-endian bytes of a register, derived without the interpreter's
// byte mapping.
be16 bytes_of(const uint32_t r[4]) {
  be16 b{};
  // Byte 0 is the top byte of word 0, so r[0] = 0x01020304 starts the array with 01 02 03 04.
  for (int i = 0; i < 16; i++) b[i] = uint8_t(r[i / 4] >> (24 - 8 * (i % 4)));
  return b;
}
// Packs a register-form instruction word: the opcode from bit 21, then three 7-bit register
// fields. The fields are not masked, so a register number above 127 would spill into its
// neighbour.
uint32_t rr(uint32_t op11, uint32_t rb, uint32_t ra, uint32_t rt) { return op11 << 21 | rb << 14 | ra << 7 | rt; }
uint32_t ri7(uint32_t op11, uint32_t i7, uint32_t ra, uint32_t rt) { return op11 << 21 | (i7 & 0x7F) << 14 | ra << 7 | rt; }
uint32_t ri10(uint32_t op8, int32_t i10, uint32_t ra, uint32_t rt) {
  return op8 << 24 | (uint32_t(i10) & 0x3FF) << 14 | ra << 7 | rt;
}
// Branch tests below pass word offsets or word addresses here: bra to 0x27100 is encoded with
// 0x27100 >> 2 = 0x9C40, which fits the 16 bits.
uint32_t ri16(uint32_t op9, int32_t i16, uint32_t rt) { return op9 << 23 | (uint32_t(i16) & 0xFFFF) << 7 | rt; }
uint32_t rrr(uint32_t op4, uint32_t rt, uint32_t rb, uint32_t ra, uint32_t rc) {
  return op4 << 28 | rt << 21 | rb << 14 | ra << 7 | rc;
}

// Executes one word at LS 0x1000 with r1, r2, r3 (and r4 as the old target) given; r4 out.
struct one {
  spu_ctx_ptr ctx = tw_spu_context(-1);
  uint32_t run(uint32_t w, const uint32_t a[4], const uint32_t b[4], const uint32_t c[4], uint32_t out[4],
               const uint32_t t[4] = nullptr) {
    std::memcpy(ctx->gpr[1], a, 16);
    std::memcpy(ctx->gpr[2], b, 16);
    std::memcpy(ctx->gpr[3], c, 16);
    // Instructions such as addx read the old target as a third operand; with no t given, r4 is
    // cleared so nothing from the previous run leaks in.
    if (t) std::memcpy(ctx->gpr[4], t, 16);
    else std::memset(ctx->gpr[4], 0, 16);
    tw_spu_put32(ctx.get(), 0x1000, w);
    ctx->pc = 0x1000;
    int r = spu_interp_step(ctx.get());
    std::memcpy(out, ctx->gpr[4], 16);
    return uint32_t(r);
  }
};

struct rng_words {
  std::mt19937 g{1809};
  uint32_t next() {
    // Mix small, edge and random values so carries and counts hit their boundaries.
    switch (g() % 6) {
      case 0: return 0;
      case 1: return 0xFFFFFFFF;
      case 2: return g() & 0xFF;
      case 3: return 0x80000000u >> (g() % 32);
      default: return g();
    }
  }
  void fill(uint32_t r[4]) {
    for (int i = 0; i < 4; i++) r[i] = next();
  }
};

using word_ref = std::function<uint32_t(uint32_t a, uint32_t b, uint32_t t)>;

// An instruction and its reference for one 32-bit lane: a from r1, b from r2 and t the old r4. It
// suits instructions whose word lanes do not affect each other, since ref sees a single lane.
struct word_case {
  const char* name;
  uint32_t op11;
  word_ref ref;
};

int16_t lo(uint32_t v) { return int16_t(v & 0xFFFF); }
int16_t hi(uint32_t v) { return int16_t(v >> 16); }

TEST(SpuInterp, WordFamiliesMatchHostArithmetic) {
  const word_case cases[] = {
      {"clz", 0x2A5, [](uint32_t a, uint32_t, uint32_t) { uint32_t n = 0; while (n < 32 && !(a & (0x80000000u >> n))) n++; return n; }},
      {"cntb", 0x2B4, [](uint32_t a, uint32_t, uint32_t) {
         uint32_t r = 0;
         for (int k = 0; k < 4; k++) { uint32_t x = (a >> (8 * k)) & 0xFF, c = 0; for (; x; x &= x - 1) c++; r |= c << (8 * k); }
         return r; }},
      {"mpy", 0x3C4, [](uint32_t a, uint32_t b, uint32_t) { return uint32_t(int32_t(lo(a)) * lo(b)); }},
      {"mpyu", 0x3CC, [](uint32_t a, uint32_t b, uint32_t) { return (a & 0xFFFF) * (b & 0xFFFF); }},
      {"mpyh", 0x3C5, [](uint32_t a, uint32_t b, uint32_t) { return uint32_t(uint64_t(a >> 16) * (b & 0xFFFF) << 16); }},
      {"mpys", 0x3C7, [](uint32_t a, uint32_t b, uint32_t) { return uint32_t(int32_t(lo(a)) * lo(b) >> 16); }},
      {"mpyhh", 0x3C6, [](uint32_t a, uint32_t b, uint32_t) { return uint32_t(int32_t(hi(a)) * hi(b)); }},
      {"mpyhhu", 0x3CE, [](uint32_t a, uint32_t b, uint32_t) { return (a >> 16) * (b >> 16); }},
      {"mpyhha", 0x346, [](uint32_t a, uint32_t b, uint32_t t) { return uint32_t(int32_t(hi(a)) * hi(b)) + t; }},
      {"mpyhhau", 0x34E, [](uint32_t a, uint32_t b, uint32_t t) { return (a >> 16) * (b >> 16) + t; }},
      {"cg", 0x0C2, [](uint32_t a, uint32_t b, uint32_t) { return uint32_t(a + b < a); }},
      {"bg", 0x042, [](uint32_t a, uint32_t b, uint32_t) { return uint32_t(!(b < a)); }},
      {"addx", 0x340, [](uint32_t a, uint32_t b, uint32_t t) { return a + b + (t & 1); }},
      {"sfx", 0x341, [](uint32_t a, uint32_t b, uint32_t t) { return b - a - (1 - (t & 1)); }},
      {"cgx", 0x342, [](uint32_t a, uint32_t b, uint32_t t) {
         // The sum is made in 64 bits so that the carry-out lands in bit 32, with the carry-in
         // already counted: 0xFFFFFFFF + 0 + 1 gives 1.
         uint64_t s = uint64_t(a) + b + (t & 1); return uint32_t(s >> 32); }},
      {"bgx", 0x343, [](uint32_t a, uint32_t b, uint32_t t) {
         // Bit 0 of t set means no borrow came in. With a = b = 5 it gives d = 0 and result 1;
         // with the bit clear, d = -1 and the result is 0, a borrow.
         int64_t d = int64_t(b) - int64_t(a) - int64_t(1 - (t & 1)); return uint32_t(d >= 0); }},
      {"sumb", 0x253, [](uint32_t a, uint32_t b, uint32_t) {
         uint32_t sa = 0, sb = 0;
         for (int k = 0; k < 4; k++) sa += (a >> (8 * k)) & 0xFF, sb += (b >> (8 * k)) & 0xFF;
         return sb << 16 | sa; }},
      {"avgb", 0x0D3, [](uint32_t a, uint32_t b, uint32_t) {
         uint32_t r = 0;
         for (int k = 0; k < 4; k++) r |= (((a >> (8 * k)) & 0xFF) + ((b >> (8 * k)) & 0xFF) + 1) / 2 << (8 * k);
         return r; }},
      {"absdb", 0x053, [](uint32_t a, uint32_t b, uint32_t) {
         uint32_t r = 0;
         for (int k = 0; k < 4; k++) {
           int x = int((a >> (8 * k)) & 0xFF), y = int((b >> (8 * k)) & 0xFF);
           r |= uint32_t(x > y ? x - y : y - x) << (8 * k);
         }
         return r; }},
      {"shl", 0x05B, [](uint32_t a, uint32_t b, uint32_t) { uint32_t n = b & 0x3F; return n > 31 ? 0 : a << n; }},
      {"rot", 0x058, [](uint32_t a, uint32_t b, uint32_t) { uint32_t n = b & 31; return n ? a << n | a >> (32 - n) : a; }},
      {"rotm", 0x059, [](uint32_t a, uint32_t b, uint32_t) { uint32_t n = (64 - (b & 0x3F)) & 0x3F; return n > 31 ? 0 : a >> n; }},
      {"rotma", 0x05A, [](uint32_t a, uint32_t b, uint32_t) {
         // The count is negated modulo 64: b = 0x3F shifts by 1 and b = 1 by 63. Amounts above 31
         // are clamped to 31, which fills the lane with the sign and stays inside what C++ defines
         // for a shift.
         uint32_t n = (64 - (b & 0x3F)) & 0x3F; return uint32_t(int32_t(a) >> (n > 31 ? 31 : n)); }},
      {"shlh", 0x05F, [](uint32_t a, uint32_t b, uint32_t) {
         uint32_t r = 0;
         for (int k = 0; k < 2; k++) { uint32_t x = (a >> (16 * k)) & 0xFFFF, n = (b >> (16 * k)) & 0x1F; r |= (n > 15 ? 0 : (x << n) & 0xFFFF) << (16 * k); }
         return r; }},
      {"rothm", 0x05D, [](uint32_t a, uint32_t b, uint32_t) {
         uint32_t r = 0;
         // As in rotm the count is negated, here modulo 32: a field of 0x1F shifts right by 1, 0
         // leaves the halfword alone and 1 asks for 31, which clears it.
         for (int k = 0; k < 2; k++) { uint32_t x = (a >> (16 * k)) & 0xFFFF, n = (32 - ((b >> (16 * k)) & 0x1F)) & 0x1F; r |= (n > 15 ? 0 : x >> n) << (16 * k); }
         return r; }},
      {"rotmah", 0x05E, [](uint32_t a, uint32_t b, uint32_t) {
         uint32_t r = 0;
         for (int k = 0; k < 2; k++) {
           int32_t x = int16_t((a >> (16 * k)) & 0xFFFF); uint32_t n = (32 - ((b >> (16 * k)) & 0x1F)) & 0x1F;
           r |= (uint32_t(x >> (n > 15 ? 15 : n)) & 0xFFFF) << (16 * k);
         }
         return r; }},
      {"roth", 0x05C, [](uint32_t a, uint32_t b, uint32_t) {
         uint32_t r = 0;
         // No special case for n = 0 is needed, unlike the 32-bit rotate: x is held in 32 bits, so
         // x >> 16 is defined and gives 0.
         for (int k = 0; k < 2; k++) { uint32_t x = (a >> (16 * k)) & 0xFFFF, n = (b >> (16 * k)) & 0xF; r |= (((x << n) | (x >> (16 - n))) & 0xFFFF) << (16 * k); }
         return r; }},
      {"xsbh", 0x2B6, [](uint32_t a, uint32_t, uint32_t) {
         return (uint32_t(int16_t(int8_t(a >> 16))) & 0xFFFF) << 16 | (uint32_t(int16_t(int8_t(a))) & 0xFFFF); }},
      {"xshw", 0x2AE, [](uint32_t a, uint32_t, uint32_t) { return uint32_t(int32_t(lo(a))); }},
  };
  rng_words rng;
  one x;
  for (const word_case& c : cases) {
    for (int n = 0; n < 400; n++) {
      uint32_t a[4], b[4], t[4], z[4] = {}, out[4];
      rng.fill(a), rng.fill(b), rng.fill(t);
      if (n % 3 == 0) for (int i = 0; i < 4; i++) b[i] &= 0x7F;  // counts inside and just past the width
      ASSERT_EQ(x.run(rr(c.op11, 2, 1, 4), a, b, z, out, t), 0u);
      for (int i = 0; i < 4; i++)
        ASSERT_EQ(out[i], c.ref(a[i], b[i], t[i])) << c.name << " lane " << i << std::hex << " a=" << a[i] << " b=" << b[i] << " t=" << t[i];
    }
  }
}

TEST(SpuInterp, QuadwordShiftsAndRotatesMoveBytesAcrossLanes) {
  rng_words rng;
  one x;
  // imm tells whether the count is encoded in the instruction or read from r2. ref works on the
  // sixteen bytes as one string, since these instructions carry bits across word lanes.
  struct quad_case {
    const char* name;
    uint32_t op11;
    bool imm;
    std::function<be16(const be16&, uint32_t)> ref;
  };
  auto shl_bits = [](const be16& a, uint32_t n) {
    be16 r{};
    // Each byte is filled from the top bits of the one after it, and the last with zeros: 0x01
    // followed by 0x80, shifted by 1, gives 0x03.
    for (int i = 0; i < 16; i++) r[i] = uint8_t(a[i] << n | (i < 15 && n ? a[i + 1] >> (8 - n) : 0));
    return r;
  };
  auto shr_bits = [](const be16& a, uint32_t n) {
    be16 r{};
    for (int i = 0; i < 16; i++) r[i] = uint8_t(a[i] >> n | (i > 0 && n ? a[i - 1] << (8 - n) : 0));
    return r;
  };
  auto rot_bits = [](const be16& a, uint32_t n) {
    be16 r{};
    for (int i = 0; i < 16; i++) r[i] = uint8_t(a[i] << n | (n ? a[(i + 1) % 16] >> (8 - n) : 0));
    return r;
  };
  auto shl_by = [](const be16& a, uint32_t n) { be16 r{}; for (uint32_t i = 0; i + n < 16; i++) r[i] = a[i + n]; return r; };
  auto shr_by = [](const be16& a, uint32_t n) { be16 r{}; for (uint32_t i = n; i < 16; i++) r[i] = a[i - n]; return r; };
  auto rot_by = [](const be16& a, uint32_t n) { be16 r{}; for (int i = 0; i < 16; i++) r[i] = a[(i + n) % 16]; return r; };
  // Byte shifts use five count bits and byte rotates four. The rotqm forms shift right by the
  // negated count. For rotqmbybi the >> 3 comes before the negation: a count of -1 then moves one
  // byte, while negating first would give 1 >> 3 = 0.
  const quad_case cases[] = {
      {"shlqbi", 0x1DB, false, [&](const be16& a, uint32_t c) { return shl_bits(a, c & 7); }},
      {"shlqbii", 0x1FB, true, [&](const be16& a, uint32_t c) { return shl_bits(a, c & 7); }},
      {"shlqby", 0x1DF, false, [&](const be16& a, uint32_t c) { return shl_by(a, c & 0x1F); }},
      {"shlqbyi", 0x1FF, true, [&](const be16& a, uint32_t c) { return shl_by(a, c & 0x1F); }},
      {"shlqbybi", 0x1CF, false, [&](const be16& a, uint32_t c) { return shl_by(a, (c >> 3) & 0x1F); }},
      {"rotqbi", 0x1D8, false, [&](const be16& a, uint32_t c) { return rot_bits(a, c & 7); }},
      {"rotqbii", 0x1F8, true, [&](const be16& a, uint32_t c) { return rot_bits(a, c & 7); }},
      {"rotqby", 0x1DC, false, [&](const be16& a, uint32_t c) { return rot_by(a, c & 0xF); }},
      {"rotqbyi", 0x1FC, true, [&](const be16& a, uint32_t c) { return rot_by(a, c & 0xF); }},
      {"rotqbybi", 0x1CC, false, [&](const be16& a, uint32_t c) { return rot_by(a, (c >> 3) & 0xF); }},
      {"rotqmbi", 0x1D9, false, [&](const be16& a, uint32_t c) { return shr_bits(a, (0u - c) & 7); }},
      {"rotqmbii", 0x1F9, true, [&](const be16& a, uint32_t c) { return shr_bits(a, (0u - c) & 7); }},
      {"rotqmby", 0x1DD, false, [&](const be16& a, uint32_t c) { return shr_by(a, (0u - c) & 0x1F); }},
      {"rotqmbyi", 0x1FD, true, [&](const be16& a, uint32_t c) { return shr_by(a, (0u - c) & 0x1F); }},
      {"rotqmbybi", 0x1CD, false, [&](const be16& a, uint32_t c) { return shr_by(a, (0u - (c >> 3)) & 0x1F); }},
  };
  for (const quad_case& c : cases) {
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t a[4], b[4] = {}, z[4] = {}, out[4];
      rng.fill(a);
      // Immediate forms go through the 128 seven-bit counts twice, with fresh data. Register forms
      // take n itself on odd rounds and an edge or random word on even ones, so unused high count
      // bits get set as well.
      uint32_t count = c.imm ? n & 0x7F : (n % 2 ? n : rng.next());
      // The count sits in word 0 of r2 and the other words are zero, so an instruction that read
      // another lane would act as if the count were 0.
      b[0] = count;
      uint32_t w = c.imm ? ri7(c.op11, count, 1, 4) : rr(c.op11, 2, 1, 4);
      // The immediate forms see the sign-extended 7-bit count.
      uint32_t eff = c.imm ? uint32_t(int32_t(count << 25) >> 25) : count;
      x.run(w, a, b, z, out);
      ASSERT_EQ(bytes_of(out), c.ref(bytes_of(a), eff)) << c.name << " count " << count;
    }
  }
}

TEST(SpuInterp, ShufbSelectsBytesAndConstants) {
  rng_words rng;
  one x;
  for (int n = 0; n < 500; n++) {
    uint32_t a[4], b[4], c[4], out[4];
    rng.fill(a), rng.fill(b), rng.fill(c);
    x.run(rrr(0xB, 4, 2, 1, 3), a, b, c, out);
    be16 ba = bytes_of(a), bb = bytes_of(b), bc = bytes_of(c), want{};
    for (int i = 0; i < 16; i++) {
      uint8_t s = bc[i];
      // The ranges nest, so the highest threshold is tested first. Below 0x80 the low five bits
      // pick from the 32 bytes of a followed by b: 0x65 reduces to 5 and takes byte 5 of a, 0x72
      // to 18 and takes byte 2 of b.
      if (s >= 0xE0) want[i] = 0x80;
      else if (s >= 0xC0) want[i] = 0xFF;
      else if (s >= 0x80) want[i] = 0x00;
      else want[i] = (s & 0x1F) < 16 ? ba[s & 0xF] : bb[s & 0xF];
    }
    ASSERT_EQ(bytes_of(out), want) << n;
  }
}

TEST(SpuInterp, InsertionControlsAndMasks) {
  one x;
  const struct {
    uint32_t op11;
    int size;
    bool indexed;
  } forms[] = {{0x1F4, 1, false}, {0x1F5, 2, false}, {0x1F6, 4, false}, {0x1F7, 8, false},
               {0x1D4, 1, true},  {0x1D5, 2, true},  {0x1D6, 4, true},  {0x1D7, 8, true}};
  for (const auto& f : forms) {
    // The strides of 3 and 13 share no factor with 16, so misaligned addresses and sums past the
    // quadword both occur. An off of 64 or more is negative in the 7-bit field, which changes
    // nothing here because 128 is a multiple of 16.
    for (uint32_t base = 0; base < 40; base += 3) {
      for (uint32_t off = 0; off < 128; off += 13) {
        uint32_t a[4] = {base, 0x55, 0x66, 0x77}, b[4] = {off, 0, 0, 0}, z[4] = {}, out[4];
        x.run(f.indexed ? rr(f.op11, 2, 1, 4) : ri7(f.op11, off, 1, 4), a, b, z, out);
        be16 want{};
        // 0x10 to 0x1F are the shufb selectors for the second source, byte for byte, so the
        // untouched part of the pattern keeps that operand.
        for (int i = 0; i < 16; i++) want[i] = uint8_t(0x10 + i);
        // The address is reduced to the quadword and aligned down to the element: base 3 and off
        // 26 give 29, which is 13 within the quadword, and 12 for a four-byte element.
        uint32_t at = (base + off) & 0xF & ~uint32_t(f.size - 1);
        // The element at the address is the identity of a preferred slot of its size.
        for (int k = 0; k < f.size; k++) want[at + k] = uint8_t((f.size >= 4 ? 0 : 4 - f.size) + k);
        ASSERT_EQ(bytes_of(out), want) << std::hex << f.op11 << " base " << base << " off " << off;
      }
    }
  }
  // fsmbi, fsmb, fsmh, fsm, gbb, gbh, gb.
  rng_words rng;
  for (int n = 0; n < 200; n++) {
    uint32_t a[4], z[4] = {}, out[4];
    rng.fill(a);
    be16 ba = bytes_of(a);
    uint32_t bits = a[0] & 0xFFFF;
    x.run(ri16(0x065, int32_t(bits), 4), z, z, z, out);
    be16 want{};
    for (int i = 0; i < 16; i++) want[i] = (bits >> (15 - i)) & 1 ? 0xFF : 0;
    ASSERT_EQ(bytes_of(out), want);
    // The register form gets the whole of a[0], yet the same mask is expected, so its upper 16
    // bits must be ignored.
    x.run(rr(0x1B6, 0, 1, 4), a, z, z, out);
    ASSERT_EQ(bytes_of(out), want);
    x.run(rr(0x1B5, 0, 1, 4), a, z, z, out);
    for (int i = 0; i < 16; i++) want[i] = (a[0] >> (7 - i / 2)) & 1 ? 0xFF : 0;
    ASSERT_EQ(bytes_of(out), want);
    x.run(rr(0x1B4, 0, 1, 4), a, z, z, out);
    for (int i = 0; i < 16; i++) want[i] = (a[0] >> (3 - i / 4)) & 1 ? 0xFF : 0;
    ASSERT_EQ(bytes_of(out), want);
    uint32_t g = 0;
    for (int i = 0; i < 16; i++) g = g << 1 | (ba[i] & 1);
    x.run(rr(0x1B2, 0, 1, 4), a, z, z, out);
    EXPECT_EQ(out[0], g);
    EXPECT_EQ(out[1] | out[2] | out[3], 0u);
    g = 0;
    // Starting at 1 in steps of 2 visits the low byte of each big-endian halfword, which yields
    // eight bits; the word form below starts at 3 in steps of 4.
    for (int i = 1; i < 16; i += 2) g = g << 1 | (ba[i] & 1);
    x.run(rr(0x1B1, 0, 1, 4), a, z, z, out);
    EXPECT_EQ(out[0], g);
    g = 0;
    for (int i = 3; i < 16; i += 4) g = g << 1 | (ba[i] & 1);
    x.run(rr(0x1B0, 0, 1, 4), a, z, z, out);
    EXPECT_EQ(out[0], g);
  }
}

// Assembled programs.
struct prog {
  spu_ctx_ptr ctx;
  explicit prog(int32_t image = -1) : ctx(tw_spu_context(image)) {}
  // ASSERT_TRUE returns from the enclosing function, which must therefore be void. The default
  // base equals run's default start, so a test that changes one has to pass the other.
  void load(const std::string& src, uint32_t base = 0x1000) {
    std::string err;
    ASSERT_TRUE(tw_spu_assemble_load(ctx.get(), ".text\n" + src, base, &err)) << err;
  }
  int run(uint32_t start = 0x1000, uint32_t stop_pc = 0) { return spu_interp_run(ctx.get(), start, stop_pc); }
};

TEST(SpuInterpRun, LoopAndCallEndInStop) {
  prog p;
  p.load(
      "  il $3,0\n  il $4,10\n"
      "loop:\n  brsl $0,add\n  ai $4,$4,-1\n  brnz $4,loop\n  stop 0x102\n"
      "add:\n  a $3,$3,$4\n  bi $0\n");
  EXPECT_EQ(p.run(), 0x102);
  EXPECT_EQ(p.ctx->gpr[3][0], 55u);
  EXPECT_EQ(p.ctx->run_state, kSpuStopped);
  // The program starts at 0x1000 and its stop is at 0x1014: pc is left on the word after the stop,
  // while the last PC names the stop itself.
  EXPECT_EQ(p.ctx->pc, 0x1018u);
  EXPECT_EQ(spu_interp_last_pc(), 0x1014u);
  // Two loads, ten turns of five instructions (brsl, a, bi, ai, brnz) and the stop make 53.
  EXPECT_EQ(spu_interp_last_count(), 2u + 10 * 5 + 1);
  uint32_t calls[64];
  ASSERT_EQ(spu_interp_calls_copy(calls, 32), 10u);
  EXPECT_EQ(calls[0], 0x1008u);
  EXPECT_EQ(calls[1], 0x1018u);
}

TEST(SpuInterpRun, EdgeCasesOfTheLocalStoreAndStops) {
  {
    prog p;  // brsl at the top of the LS links 0 and wraps its target
    // The offset is 2 words: 0x3FFFC + 8 = 0x40004, which wraps to 4 in the 256 KB store. The
    // link, 0x40000, wraps to 0.
    tw_spu_put32(p.ctx.get(), 0x3FFFC, ri16(0x066, 2, 5));
    tw_spu_put32(p.ctx.get(), 0x4, 0x00002001);
    std::memset(p.ctx->gpr[5], 0xAB, 16);
    EXPECT_EQ(p.run(0x3FFFC), 0x2001);
    EXPECT_EQ(p.ctx->gpr[5][0], 0u);
    EXPECT_EQ(p.ctx->gpr[5][1] | p.ctx->gpr[5][2] | p.ctx->gpr[5][3], 0u);
    EXPECT_EQ(p.ctx->pc, 0x8u);
    EXPECT_EQ(p.ctx->run_state, kSpuStopped);
    uint32_t calls[64];
    // The ring may hold calls of earlier runs, so the test asks for at least one and looks at the
    // newest, which comes last as a pair of branch address and target.
    uint32_t n = spu_interp_calls_copy(calls, 32);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(calls[2 * n - 2], 0x3FFFCu);
    EXPECT_EQ(calls[2 * n - 1], 0x4u);
  }
  {
    prog p;  // lqd 0x3FFF8 + 0x20 reads the quadword at 0x10
    p.ctx->gpr[1][0] = 0x3FFF8;
    for (int i = 0; i < 16; i++) p.ctx->ls[0x10 + i] = uint8_t(i + 1);
    // The displacement counts quadwords, so 2 adds 0x20: 0x3FFF8 + 0x20 = 0x40018 wraps to 0x18
    // and is aligned down to 0x10.
    tw_spu_put32(p.ctx.get(), 0x1000, ri10(0x34, 2, 1, 6));
    EXPECT_EQ(p.run(), 0);  // the zero word after it is stop 0
    EXPECT_EQ(p.ctx->gpr[6][0], 0x01020304u);
    EXPECT_EQ(p.ctx->gpr[6][3], 0x0D0E0F10u);
    EXPECT_EQ(p.ctx->stop_code, 0u);
    EXPECT_EQ(p.ctx->run_state, kSpuStopped);
  }
  {
    prog p;  // stopd
    p.load("  stopd $0,$0,$0\n");
    EXPECT_EQ(p.run(), 0x3FFF);
    EXPECT_EQ(p.ctx->pc, 0x1004u);
  }
  {
    prog p;  // heqi false continues, true halts on itself
    p.load("  il $3,5\n  heqi $3,4\n  heqi $3,5\n  stop 1\n");
    p.ctx->stop_code = 0x77;
    EXPECT_EQ(p.run(), 0x1000);
    EXPECT_EQ(p.ctx->pc, 0x1008u);
    EXPECT_EQ(p.ctx->run_state, kSpuHalted);
  }
  {
    prog p;  // all ones is fms; an unassigned word halts with the report
    tw_spu_put32(p.ctx.get(), 0x1000, 0xFFFFFFFF);
    tw_spu_put32(p.ctx.get(), 0x1004, 0x90000000);
    // For the unassigned word, run hands back the stop code as it already was, which this value
    // makes visible.
    p.ctx->stop_code = 0x55;
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.run(), 0x55);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[spu_interp] unimplemented op '.word' (0x90000000) at LS 0x01004\n");
    EXPECT_EQ(p.ctx->pc, 0x1004u);
    EXPECT_EQ(p.ctx->run_state, kSpuHalted);
  }
}

TEST(SpuInterpRun, StepCapNeedsTheTraceSwitch) {
  // Set without the trace variable, the cap of 100 must have no effect: the loop goes through 1 +
  // 200 * 2 + 1 = 402 instructions. setenv lasts for the rest of the process, and nothing here
  // undoes it.
  setenv("SPU_STEPCAP", "100", 1);
  prog p;
  p.load("  il $4,200\nloop:\n  ai $4,$4,-1\n  brnz $4,loop\n  stop 7\n");
  EXPECT_EQ(p.run(), 7);
  EXPECT_EQ(spu_interp_last_count(), 1u + 400 + 1);
}

TEST(SpuInterpRun, StepCapWithTheTrace) {
  setenv("SPU_STEPCAP", "100", 1);
  setenv("QOWR_SPU_TRACE", "1", 1);
  prog p;
  p.load("  il $4,200\nloop:\n  ai $4,$4,-1\n  brnz $4,loop\n  stop 7\n");
  testing::internal::CaptureStderr();
  // Reaching the cap ends run early with a value of its own and leaves the state at running, as
  // the program has not stopped.
  EXPECT_EQ(p.run(), 0x2000);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("step cap"), std::string::npos) << out;
  EXPECT_EQ(p.ctx->run_state, kSpuRunning);
}

void lifted_at_1008(spu_context*) {}

TEST(SpuInterpRun, HandsOverToLiftedCodeOnlyForImages) {
  // The function is registered while 0x30 is the current image, the number the first two contexts
  // also carry.
  spu_fn_set_current_image(0x30);
  spu_fn_register(0x1008, lifted_at_1008);
  const std::string src = "  il $3,1\n  il $4,2\n  il $5,3\n  stop 9\n";
  {
    prog p(0x30);
    p.load(src);
    // The loads at 0x1000 and 0x1004 are executed, then run returns the registered address before
    // executing the word there, so r5 is still 0.
    EXPECT_EQ(p.run(), 0x1008);
    EXPECT_EQ(p.ctx->pc, 0x1008u);
    EXPECT_EQ(p.ctx->run_state, kSpuRunning);
    EXPECT_EQ(p.ctx->gpr[5][0], 0u);
  }
  {
    prog p(0x30);  // the stop PC comes first
    p.load(src);
    EXPECT_EQ(p.run(0x1000, 0x1004), 0x1004);
  }
  {
    prog p(-1);  // a job context never hands over
    p.load(src);
    EXPECT_EQ(p.run(0x1000, 0x1004), 9);
    EXPECT_EQ(p.ctx->gpr[5][0], 3u);
  }
}

TEST(SpuInterpRun, IndirectBranchesApplyInterruptBitsAndIretRestores) {
  prog p;
  p.load("  ila $10,t\n  bie $10\n  stop 1\nt:\n  ila $11,u\n  bid $11\n  stop 2\nu:\n  iret\n  stop 3\n");
  // iret returns to srr0, so a stop 5 is planted there; falling through would end in stop 3
  // instead.
  p.ctx->srr0 = 0x2000;
  tw_spu_put32(p.ctx.get(), 0x2000, 0x00000005);
  p.ctx->irq_saved = 1;
  p.ctx->irq_saved_srr0 = 0x2000;
  // The program does not touch r20, so finding 0x4242 there shows that iret copied the saved
  // registers back.
  p.ctx->irq_saved_gpr[20][0] = 0x4242;
  EXPECT_EQ(p.run(), 5);
  EXPECT_EQ(p.ctx->int_enabled, 0u);
  EXPECT_EQ(p.ctx->gpr[20][0], 0x4242u);
  EXPECT_EQ(p.ctx->irq_saved, 0u);
}

TEST(SpuInterpRun, GateTraceReportsLeavingItsRange) {
  setenv("QOWR_CRI_GATE1TRACE", "1", 1);
  prog p;
  p.load("  il $3,1\n  br out\n.org 0x200\nout:\n  il $4,2\n  bra 0x26E80\n", 0x26E80);
  // Offset 0x204 is the bra at the end, after the il at .org 0x200. Left as assembled it would
  // jump back and cross the range again; at 0x27100 a zero word, stop 0, ends the run.
  tw_spu_put32(p.ctx.get(), 0x26E80 + 0x204, ri16(0x060, 0x27100 >> 2, 0));  // bra 0x27100 instead: leave once
  testing::internal::CaptureStderr();
  EXPECT_EQ(p.run(0x26E80), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count(out, "left 0x26E80-0x26F13 to 0x27080"), 1u) << out;
}

// micro_end is registered as a plain function pointer and gets just the context, so it leaves its
// snapshot in these globals.
uint32_t g_micro_regs[128][4];
uint8_t g_micro_ls[0x400];
void micro_end(spu_context* ctx) {  // 0x1400: where both runs end
  // The copy is made before spu_gen_stop, so it shows registers and store as the program left
  // them. The window from 0x1800 covers the stores at 0x1810 and 0x1840.
  std::memcpy(g_micro_regs, ctx->gpr, sizeof g_micro_regs);
  std::memcpy(g_micro_ls, ctx->ls + 0x1800, sizeof g_micro_ls);
  spu_gen_stop(ctx, 0x101);
}

TEST(SpuInterpRun, MicroStepperAgreesOnItsInstructionSet) {
  const std::string src =
      "  il $3,-7\n  ilhu $4,0x1234\n  iohl $4,0x5678\n  ila $5,0x1800\n  ai $6,$3,100\n  xori $7,$4,0x155\n"
      "  a $8,$6,$7\n  sf $9,$8,$3\n  stqd $8,16($5)\n  lqd $10,16($5)\n  stqa $9,0x1840\n  lqa $11,0x1840\n"
      "  stqr $4,d\n  lqr $12,d\n  hbr l1,$0\n  nop\n  lnop\n  il $13,3\n"
      "l1:\n  ai $13,$13,-1\n  a $14,$14,$8\n  brnz $13,l1\n  brz $13,l2\n  stop 1\n"
      "l2:\n  ilhu $15,1\n  brhz $15,l3\n  stop 2\n"
      "l3:\n  brhnz $6,l4\n  stop 3\n"
      "l4:\n  bra 0x1400\n.align 4\nd:\n  .long 0,0,0,0\n";
  spu_fn_set_current_image(0x31);
  spu_fn_register(0x1400, micro_end);
  std::string err;
  auto a = tw_spu_context(0x31);
  ASSERT_TRUE(tw_spu_assemble_load(a.get(), ".text\n" + src, 0x1000, &err)) << err;
  a->pc = 0x1000;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(spu_dispatch, a.get()), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("interpreter"), std::string::npos) << out;
  EXPECT_EQ(a->stop_code, 0x101u);
  uint32_t micro_regs[128][4];
  uint8_t micro_ls[0x400];
  std::memcpy(micro_regs, g_micro_regs, sizeof micro_regs);
  std::memcpy(micro_ls, g_micro_ls, sizeof micro_ls);

  auto b = tw_spu_context(0x31);
  ASSERT_TRUE(tw_spu_assemble_load(b.get(), ".text\n" + src, 0x1000, &err)) << err;
  // The interpreter returns the registered address 0x1400 on reaching it, so its context is
  // compared at the point where micro_end took its snapshot.
  EXPECT_EQ(spu_interp_run(b.get(), 0x1000, 0), 0x1400);
  for (int r = 0; r < 128; r++)
    for (int i = 0; i < 4; i++) EXPECT_EQ(b->gpr[r][i], micro_regs[r][i]) << "r" << r << " lane " << i;
  // The stqr to d lies below this window; it is covered by r12, which lqr loads back from d.
  EXPECT_EQ(std::memcmp(b->ls + 0x1800, micro_ls, sizeof micro_ls), 0);
  EXPECT_EQ(b->gpr[14][0], 3 * b->gpr[8][0]);
}

TEST(SpuInterpRun, ChannelsCarryMailboxWordsAndEndInStop) {
  prog p;
  p.load(
      "  il $3,0x55\n  wrch $ch28,$3\n  rchcnt $4,$ch28\n  rchcnt $5,$ch29\n"
      "  rdch $6,$ch29\n  rdch $7,$ch29\n  rchcnt $8,$ch29\n  stop 0x102\n");
  spu_fifo_push(&p.ctx->in_mbox, 0x1111);
  spu_fifo_push(&p.ctx->in_mbox, 0x2222);
  std::memset(p.ctx->gpr[6], 0xEE, 16);
  EXPECT_EQ(p.run(), 0x102);
  EXPECT_EQ(spu_fifo_count(&p.ctx->out_mbox), 1u);
  EXPECT_EQ(spu_fifo_pop(&p.ctx->out_mbox), 0x55u);
  EXPECT_EQ(p.ctx->gpr[4][0], 0u);  // the outbound mailbox is full
  EXPECT_EQ(p.ctx->gpr[5][0], 2u);
  EXPECT_EQ(p.ctx->gpr[6][0], 0x1111u);
  EXPECT_EQ(p.ctx->gpr[6][1] | p.ctx->gpr[6][2] | p.ctx->gpr[6][3], 0u);
  EXPECT_EQ(p.ctx->gpr[7][0], 0x2222u);
  EXPECT_EQ(p.ctx->gpr[8][0], 0u);
  EXPECT_EQ(p.ctx->gpr[4][1], 0u);
}

TEST(SpuInterpRun, PendingPortSendAnswersTheReceiveStop) {
  const std::string src =
      "  il $3,7\n  wrch $ch28,$3\n  stop 0x110\n"
      "  rdch $10,$ch29\n  rdch $11,$ch29\n  rdch $12,$ch29\n  rdch $13,$ch29\n  stop 0x102\n";
  {
    prog p;
    p.load(src);
    // The first field marks a send as pending and the other three are its data. run then answers
    // stop 0x110 itself: it takes the word out of the outbound mailbox, queues 0, 5, 6 and 7 for
    // the reads that follow and goes on to stop 0x102.
    lv2_port_send_event = {1, 5, 6, 7};
    EXPECT_EQ(p.run(), 0x102);
    EXPECT_EQ(lv2_port_send_event.pending, 0u);
    EXPECT_EQ(spu_fifo_count(&p.ctx->out_mbox), 0u);
    EXPECT_EQ(p.ctx->gpr[10][0], 0u);
    EXPECT_EQ(p.ctx->gpr[11][0], 5u);
    EXPECT_EQ(p.ctx->gpr[12][0], 6u);
    EXPECT_EQ(p.ctx->gpr[13][0], 7u);
  }
  {
    // The pending mark is global and was cleared by the first block's run, so this block depends
    // on coming second.
    prog p;  // nothing pending: the stop ends the run
    p.load(src);
    EXPECT_EQ(p.run(), 0x110);
    EXPECT_EQ(p.ctx->pc, 0x100Cu);
    EXPECT_EQ(spu_fifo_count(&p.ctx->out_mbox), 1u);
  }
}

TEST(SpuInterpRun, ThreadsShareTheRunStateAndStatistics) {
  // Four threads interpret at once: the last PC, the count, the call ring and the
  // statistics slots are shared (run under the thread sanitizer).
  setenv("SPU_INTERP_STATS", "1000", 1);
  setenv("SPU_CALLTRACE", "1", 1);
  std::vector<spu_ctx_ptr> ctxs;
  for (int t = 0; t < 4; t++) {
    // Each thread gets its own context, image number and load address, 0x100 apart, so what the
    // threads share is the interpreter's global state.
    ctxs.push_back(tw_spu_context(0x40 + t));
    std::string err;
    ASSERT_TRUE(tw_spu_assemble_load(ctxs.back().get(),
                                     ".text\n  il $4,30000\nloop:\n  brsl $0,f\n  ai $4,$4,-1\n  brnz $4,loop\n"
                                     "  stop 0x102\nf:\n  a $3,$3,$4\n  bi $0\n",
                                     0x2000 + 0x100 * t, &err))
        << err;
  }
  std::vector<std::thread> th;
  int results[4] = {};
  for (int t = 0; t < 4; t++)
    th.emplace_back([&, t] { results[t] = spu_interp_run(ctxs[t].get(), 0x2000 + 0x100 * t, 0); });
  for (auto& x : th) x.join();
  for (int t = 0; t < 4; t++) {
    EXPECT_EQ(results[t], 0x102);
    EXPECT_EQ(ctxs[t]->gpr[3][0], 30000u * 30001 / 2);
  }
  // The four runs have the same length, so the count is the same whichever finishes last.
  EXPECT_EQ(spu_interp_last_count(), 2u + 30000 * 5);
  uint32_t calls[64];
  EXPECT_EQ(spu_interp_calls_copy(calls, 32), 32u);
  // f is the sixth word, at offset 0x14, and the load addresses are multiples of 0x100, so the low
  // byte of the target is the same in the four copies.
  EXPECT_EQ(calls[63] & 0xFF, 0x14u);  // every ring entry is a call to f of one of the copies
}

}  // namespace
