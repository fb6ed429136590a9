// SPU floating point. Single precision uses the extended range and truncation, so it is
// computed on integer mantissas; double precision is the host's IEEE arithmetic.
#include <cmath>
#include <cstring>

#include "spu/spu_interp.h"

namespace {

using u128 = unsigned __int128;

// A value neg * m * 2^e; m == 0 is zero.
struct term {
  bool neg;
  uint64_t m;
  int e;
};

// An exponent field of 0 is zero whatever the fraction says, and its sign is dropped. Field 255 is
// an ordinary large number here, not infinity or NaN. The 150 is the bias 127 plus 23 fraction
// bits: 0x3F800000 gives m = 0x800000 and e = -23, which is 1.0.
term unpack(uint32_t a) {
  uint32_t e = (a >> 23) & 0xFF;
  if (e == 0) return {false, 0, 0};
  return {(a >> 31) != 0, (a & 0x7FFFFF) | 0x800000u, int(e) - 150};
}

// Number of significant bits, 0 for zero. Both halves are tested first because __builtin_clzll is
// undefined for 0.
int bitlen(u128 v) {
  uint64_t hi = uint64_t(v >> 64);
  return hi ? 128 - __builtin_clzll(hi) : (uint64_t(v) ? 64 - __builtin_clzll(uint64_t(v)) : 0);
}

// Truncated to 24 bits; +0 below exponent 1, sign|0x7FFFFFFF above 255, zero is +0.
uint32_t pack(bool neg, u128 m, int e) {
  if (m == 0) return 0;
  int p = bitlen(m) - 1;
  // Puts the leading one at bit 23, where the final mask removes it as the implied bit. For m = 3,
  // e = 0, p is 1, mant is 0xC00000 and biased is 128, giving 0x40400000, which is 3.0.
  uint32_t mant = p > 23 ? uint32_t(m >> (p - 23)) : uint32_t(m << (23 - p));
  int biased = p + e + 127;
  uint32_t s = neg ? 0x80000000u : 0;
  if (biased < 1) return 0;
  if (biased > 255) return s | 0x7FFFFFFF;
  return s | uint32_t(biased) << 23 | (mant & 0x7FFFFF);
}

// The exact, truncated sum of two terms. The smaller term is aligned 120 bits below the
// larger one's top; bits shifted out of it only matter as a borrow when signs differ.
uint32_t add_terms(term x, term y) {
  if (y.m == 0) return pack(x.neg, x.m, x.e);
  if (x.m == 0) return pack(y.neg, y.m, y.e);
  int tx = x.e + bitlen(x.m), ty = y.e + bitlen(y.m);
  // After the swap x has the higher top bit. With equal tops y may still be the larger value,
  // which the small > big test below handles.
  if (ty > tx) std::swap(x, y), std::swap(tx, ty);
  // Places the top bit of big at bit 119, which leaves room in 128 bits for the carry of an
  // addition.
  int base = tx - 120;
  u128 big = u128(x.m) << (x.e - base);
  u128 small = 0;
  bool sticky = false;
  int s = y.e - base;
  if (s >= 0) {
    small = u128(y.m) << s;
  } else if (-s < 64) {
    small = y.m >> -s;
    sticky = (y.m & ((uint64_t(1) << -s) - 1)) != 0;
  } else {
    sticky = true;
  }
  if (x.neg == y.neg) return pack(x.neg, big + small, base);
  if (small > big) return pack(y.neg, small - big, base);
  // Bits lost from small make the true difference slightly less than big - small, so truncation
  // needs one unit less. For 1.0 minus 2^-126 small is 0 and sticky is set; the borrow gives
  // 0x3F7FFFFF where 1.0 would otherwise come out.
  return pack(x.neg, big - small - (sticky ? 1 : 0), base);
}

// Two 24-bit mantissas give at most 48 bits, so the product is exact and spu_fmadd truncates only
// once, after the addition. A zero operand gives zero even against exponent field 255.
term product(uint32_t a, uint32_t b) {
  term x = unpack(a), y = unpack(b);
  if (x.m == 0 || y.m == 0) return {false, 0, 0};
  return {x.neg != y.neg, x.m * y.m, x.e + y.e};
}

const uint32_t frest_table[32] = {
    0x7FFBE0, 0x7F87A6, 0x70EF72, 0x708B40, 0x638B12, 0x633AEA, 0x5792C4, 0x574AA0, 0x4CCA7E, 0x4C9262, 0x430A44,
    0x42D62A, 0x3A2E12, 0x39FDFA, 0x3215E4, 0x31F1D2, 0x2AA9BE, 0x2A85AC, 0x23D59A, 0x23BD8E, 0x1D8576, 0x1D8576,
    0x17AD5A, 0x17AD5A, 0x124543, 0x124543, 0x0D392D, 0x0D392D, 0x08851A, 0x08851A, 0x041D07, 0x041D07};
// The upper half of the index is chosen by the low bit of the operand's exponent field, the place
// within a half by its top five fraction bits.
const uint32_t frsqest_table[64] = {
    0x350160, 0x34E954, 0x2F993D, 0x2F993D, 0x2AA523, 0x2AA523, 0x26190D, 0x26190D, 0x21E4F9, 0x21E4F9, 0x1E00E9,
    0x1E00E9, 0x1A5CD9, 0x1A5CD9, 0x16F8CB, 0x16F8CB, 0x13CCC0, 0x13CCC0, 0x10CCB3, 0x10CCB3, 0x0E00AA, 0x0E00AA,
    0x0B58A1, 0x0B58A1, 0x08D498, 0x08D498, 0x067491, 0x067491, 0x043089, 0x043089, 0x020C83, 0x020C83, 0x7FFDF4,
    0x7FD1DE, 0x7859C8, 0x783DBA, 0x71559C, 0x71559C, 0x6AE57C, 0x6AE57C, 0x64F561, 0x64F561, 0x5F7149, 0x5F7149,
    0x5A4D33, 0x5A4D33, 0x55811F, 0x55811F, 0x51050F, 0x51050F, 0x4CC8FE, 0x4CC8FE, 0x48D0F0, 0x48D0F0, 0x4510E4,
    0x4510E4, 0x4180D7, 0x4180D7, 0x3E24CC, 0x3E24CC, 0x3AF4C3, 0x3AF4C3, 0x37E8BA, 0x37E8BA};

// The magnitude of a * 2^scale truncated to an integer, saturated at 2^40.
uint64_t scaled_magnitude(term t, int scale) {
  int e = t.e + scale;
  // Saturates before the shift could overflow. At e = 16 the value is already at least 2^39,
  // beyond both 32-bit targets. For 1.5 with scale 4, e is -19 and 0xC00000 >> 19 gives 24.
  if (e >= 40 - 24) return uint64_t(1) << 40;
  if (e >= 0) return t.m << e;
  return -e >= 64 ? 0 : t.m >> -e;
}

// Double operands with a zero exponent field become zero with their sign kept.
double dbl(uint64_t bits) {
  if (((bits >> 52) & 0x7FF) == 0) bits &= 0x8000000000000000ull;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}
// Every NaN result leaves as the one default pattern, so host NaN payloads never reach a register.
uint64_t bits_of(double d) {
  if (std::isnan(d)) return kSpuDefaultNaN;
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
uint64_t dresult(double a, double b, double r) {
  return std::isnan(a) || std::isnan(b) ? kSpuDefaultNaN : bits_of(r);
}

}  // namespace

uint32_t spu_fa(uint32_t a, uint32_t b) { return add_terms(unpack(a), unpack(b)); }
uint32_t spu_fs(uint32_t a, uint32_t b) {
  term y = unpack(b);
  y.neg = !y.neg;
  return add_terms(unpack(a), y);
}
uint32_t spu_fm(uint32_t a, uint32_t b) {
  term p = product(a, b);
  return pack(p.neg, p.m, p.e);
}
uint32_t spu_fmadd(uint32_t a, uint32_t b, uint32_t c, bool neg_product, bool neg_addend) {
  term p = product(a, b), y = unpack(c);
  if (neg_product) p.neg = !p.neg;
  if (neg_addend) y.neg = !y.neg;
  return add_terms(p, y);
}

// The fraction is not a finished reciprocal but the base and step that spu_fi interpolates. For
// 3.0 the exponent field 128 becomes 125, the range 0.25 to 0.5 that holds 1/3.
uint32_t spu_frest(uint32_t a) {
  uint32_t e = (a >> 23) & 0xFF;
  uint32_t exp = e == 0 ? 255 : e >= 253 ? 0 : 253 - e;
  return (a & 0x80000000u) | exp << 23 | frest_table[(a >> 18) & 0x1F];
}
// Ignores the operand's sign. Halving the exponent loses its low bit, so that bit picks the table
// half instead. For 2.0, field 128 gives 190 - 64 = 126, the range 0.5 to 1 that holds 0.707.
uint32_t spu_frsqest(uint32_t a) {
  uint32_t e = (a >> 23) & 0xFF;
  uint32_t exp = e == 0 ? 255 : 190 - (e + 1) / 2;
  return exp << 23 | frsqest_table[(e & 1) << 5 | ((a >> 18) & 0x1F)];
}
// The estimate's fraction is a 13-bit base and a 10-bit step; the operand's low 19
// fraction bits interpolate from the start of the table pair's interval.
uint32_t spu_fi(uint32_t a, uint32_t b) {
  uint32_t base = (b >> 10) & 0x1FFF, step = b & 0x3FF, x = a & 0x7FFFF;
  // At mid-interval x is 0x40000, so a step of 2 subtracts 1024, one unit of the base.
  uint32_t frac = (base << 10) - uint32_t((uint64_t(step) * x) >> 9);
  return (b & 0xFF800000u) | (frac & 0x7FFFFF);
}

uint32_t spu_cflts(uint32_t a, int scale) {
  term t = unpack(a);
  if (t.m == 0) return 0;
  uint64_t mag = scaled_magnitude(t, scale);
  // Truncates toward zero and clamps at the 32-bit limits: -1.5 with scale 0 becomes -1.
  if (t.neg) return mag >= 0x80000000ull ? 0x80000000u : uint32_t(-int64_t(mag));
  return mag > 0x7FFFFFFF ? 0x7FFFFFFF : uint32_t(mag);
}
uint32_t spu_cfltu(uint32_t a, int scale) {
  term t = unpack(a);
  if (t.m == 0 || t.neg) return 0;
  uint64_t mag = scaled_magnitude(t, scale);
  return mag > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(mag);
}
uint32_t spu_csflt(uint32_t a, int scale) {
  int32_t v = int32_t(a);
  // Widened to 64 bits before negation so that the most negative int32 has a magnitude. The
  // negative scale in pack divides by 2^scale.
  uint64_t mag = v < 0 ? uint64_t(-int64_t(v)) : uint64_t(v);
  return pack(v < 0, mag, -scale);
}
uint32_t spu_cuflt(uint32_t a, int scale) { return pack(false, a, -scale); }

bool spu_fceq(uint32_t a, uint32_t b) {
  term x = unpack(a), y = unpack(b);
  return x.m == 0 ? y.m == 0 : (x.m == y.m && x.e == y.e && x.neg == y.neg);
}
bool spu_fcgt(uint32_t a, uint32_t b) {
  // Exponent above fraction makes the magnitude bits order like an integer, and every zero
  // exponent maps to the same key 0.
  auto key = [](uint32_t v) -> int64_t {
    if (((v >> 23) & 0xFF) == 0) return 0;
    int64_t m = v & 0x7FFFFFFF;
    return (v >> 31) ? -m : m;
  };
  return key(a) > key(b);
}

uint32_t spu_single_of_double(double d) {
  if (d == 0 || std::isnan(d)) return 0;
  int e;
  double f = std::frexp(std::fabs(d), &e);  // f in [0.5, 1)
  // The 53-bit mantissa is an exact integer, so pack truncates it instead of using the host's
  // rounding.
  uint64_t m = uint64_t(std::ldexp(f, 53));
  return pack(d < 0, m, e - 53);
}

// Here exponent field 255 does mean infinity or NaN, unlike in unpack. Other values widen exactly,
// the fraction moving up by 52 - 23 = 29 bits.
uint64_t spu_fesd(uint32_t a) {
  uint64_t s = uint64_t(a >> 31) << 63;
  uint32_t e = (a >> 23) & 0xFF, f = a & 0x7FFFFF;
  if (e == 0) return s;
  if (e == 255) return f ? kSpuDefaultNaN : s | 0x7FF0000000000000ull;
  return s | uint64_t(e - 127 + 1023) << 52 | uint64_t(f) << 29;
}
uint32_t spu_frds(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  if (std::isnan(d)) return 0x7FC00000u;
  float f = float(d);
  uint32_t r;
  std::memcpy(&r, &f, 4);
  return r;
}

uint64_t spu_dfa(uint64_t a, uint64_t b) {
  double x = dbl(a), y = dbl(b);
  return dresult(x, y, x + y);
}
uint64_t spu_dfs(uint64_t a, uint64_t b) {
  double x = dbl(a), y = dbl(b);
  return dresult(x, y, x - y);
}
uint64_t spu_dfm(uint64_t a, uint64_t b) {
  double x = dbl(a), y = dbl(b);
  return dresult(x, y, x * y);
}
uint64_t spu_dfmadd(uint64_t a, uint64_t b, uint64_t c, bool neg_addend, bool neg_result) {
  double x = dbl(a), y = dbl(b), z = dbl(c);
  if (std::isnan(x) || std::isnan(y) || std::isnan(z)) return kSpuDefaultNaN;
  // std::fma rounds once, and neg_result flips the sign only after that rounding.
  double r = std::fma(x, y, neg_addend ? -z : z);
  if (std::isnan(r)) return kSpuDefaultNaN;
  return bits_of(neg_result ? -r : r);
}
bool spu_dfceq(uint64_t a, uint64_t b) { return dbl(a) == dbl(b); }
bool spu_dfcgt(uint64_t a, uint64_t b) { return dbl(a) > dbl(b); }
bool spu_dfcmeq(uint64_t a, uint64_t b) { return std::fabs(dbl(a)) == std::fabs(dbl(b)); }
bool spu_dfcmgt(uint64_t a, uint64_t b) { return std::fabs(dbl(a)) > std::fabs(dbl(b)); }
// Works on the raw bits because dbl would turn denormals into zero and hide their class. A normal
// number has class 0 and so never matches a mask.
bool spu_dftsv(uint64_t a, uint32_t mask) {
  bool neg = a >> 63;
  uint64_t e = (a >> 52) & 0x7FF, f = a & 0xFFFFFFFFFFFFFull;
  uint32_t cls = 0;
  if (e == 0x7FF) cls = f ? 0x40 : (neg ? 0x10 : 0x20);
  else if (e == 0) cls = f ? (neg ? 0x01 : 0x02) : (neg ? 0x04 : 0x08);
  return (cls & mask) != 0;
}
