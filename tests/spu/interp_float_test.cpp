// The interpreter's floating point: single precision against MPFR with the SPU's range,
// truncation and saturation; double precision against host IEEE.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <cstring>
#include <random>

#include "spu/spu_interp.h"

namespace {

// An SPU single as an exact MPFR value (exponent 0 is zero, 255 an ordinary exponent).
void to_mpfr(mpfr_t x, uint32_t a) {
  uint32_t e = (a >> 23) & 0xFF;
  if (e == 0) {
    mpfr_set_zero(x, 1);
    return;
  }
  // The implicit leading bit is added and the 24-bit integer is scaled by 2^(e-150), 150 being the
  // bias 127 plus 23 fraction bits: 0x3F800000 has e = 127 and gives 0x800000 * 2^-23 = 1. An
  // exponent of 255 takes the same path and gives 2^128 or more.
  mpfr_set_ui_2exp(x, (a & 0x7FFFFF) | 0x800000, int(e) - 150, MPFR_RNDN);
  if (a >> 31) mpfr_neg(x, x, MPFR_RNDN);
}
// 24 bits toward zero, +0 below 2^-126, sign|0x7FFFFFFF above (2-2^-23)*2^128, zero is +0.
uint32_t from_mpfr(mpfr_t exact) {
  // Zero has to leave early, because mpfr_get_exp is undefined for it.
  if (mpfr_zero_p(exact)) return 0;
  mpfr_t r;
  mpfr_init2(r, 24);
  // r holds exactly 24 bits, so this one assignment does the truncation, and truncating can't
  // carry into the next exponent.
  mpfr_set(r, exact, MPFR_RNDZ);
  uint32_t s = mpfr_signbit(r) ? 0x80000000u : 0;
  long e = mpfr_get_exp(r) - 1;  // r = m * 2^e with m in [1, 2)
  uint32_t out;
  // The sign is dropped on underflow. At the other end e = 128 is still in range and encodes as
  // exponent 255, so saturation starts at 2^129.
  if (e < -126) out = 0;
  else if (e > 128) out = s | 0x7FFFFFFF;
  else {
    mpfr_abs(r, r, MPFR_RNDN);
    // Scaling by 2^(23-e) turns r into an integer in [2^23, 2^24), which mpfr_get_ui reads without
    // loss. For 3.0, e = 1 and r becomes 0xC00000; the mask drops the leading bit and the result
    // is 0x40400000.
    mpfr_mul_2si(r, r, 23 - e, MPFR_RNDN);
    out = s | uint32_t(e + 127) << 23 | (uint32_t(mpfr_get_ui(r, MPFR_RNDN)) & 0x7FFFFF);
  }
  mpfr_clear(r);
  return out;
}

// Working values for the comparisons. At 2000 bits the sums, products and fused results of SPU
// singles are exact (a fused sum spans fewer than 450 bits), so the one rounding happens in
// from_mpfr. The struct owns the MPFR storage and must not be copied, or it would be cleared
// twice.
struct exact {
  mpfr_t a, b, c, r;
  exact() {
    mpfr_inits2(2000, a, b, c, r, (mpfr_ptr)0);
  }
  ~exact() { mpfr_clears(a, b, c, r, (mpfr_ptr)0); }
};

uint32_t random_single(std::mt19937& g, uint32_t near) {
  uint32_t s = g() & 0x80000000u, f = g() & 0x7FFFFF;
  uint32_t e;
  switch (g() % 8) {
    case 0: e = 0; break;
    case 1: e = 255; break;
    case 2: e = 1 + g() % 3; break;
    // Adding 254 modulo 256 subtracts 2, so the exponent lands in near-2 to near+2 and wraps at
    // the ends: near = 255 can give 253, 254, 255, 0 or 1. A near that wrapped below zero also
    // works, as 2^32 is a multiple of 256.
    case 3: case 4: e = (near + g() % 5 + 254) % 256; break;  // close to the other operand
    default: e = g() % 256; break;
  }
  if (g() % 8 == 0) f = 0;
  return s | e << 23 | f;
}

TEST(SpuInterpFloat, ArithmeticMatchesMpfr) {
  std::mt19937 g(109);
  exact m;
  for (int n = 0; n < 200000; n++) {
    uint32_t a = random_single(g, 127);
    uint32_t b = random_single(g, (a >> 23) & 0xFF);
    // The product of a and b has an exponent near ea + eb - 127, so c is drawn there to make the
    // fused additions overlap.
    uint32_t c = random_single(g, ((a >> 23) & 0xFF) + ((b >> 23) & 0xFF) - 127);
    if (n % 5 == 0) b = a ^ 0x80000000u ^ (g() & 0xF);  // cancellation
    to_mpfr(m.a, a), to_mpfr(m.b, b), to_mpfr(m.c, c);
    mpfr_add(m.r, m.a, m.b, MPFR_RNDN);
    ASSERT_EQ(spu_fa(a, b), from_mpfr(m.r)) << std::hex << "fa " << a << " " << b;
    mpfr_sub(m.r, m.a, m.b, MPFR_RNDN);
    ASSERT_EQ(spu_fs(a, b), from_mpfr(m.r)) << std::hex << "fs " << a << " " << b;
    mpfr_mul(m.r, m.a, m.b, MPFR_RNDN);
    ASSERT_EQ(spu_fm(a, b), from_mpfr(m.r)) << std::hex << "fm " << a << " " << b;
    mpfr_fma(m.r, m.a, m.b, m.c, MPFR_RNDN);
    ASSERT_EQ(spu_fmadd(a, b, c, false, false), from_mpfr(m.r)) << std::hex << "fma " << a << " " << b << " " << c;
    mpfr_fms(m.r, m.a, m.b, m.c, MPFR_RNDN);
    // For singles the flag pair (false, true) is a*b - c and (true, false) is c - a*b. The double
    // version further down gives the same pairs other meanings.
    ASSERT_EQ(spu_fmadd(a, b, c, false, true), from_mpfr(m.r)) << std::hex << "fms " << a << " " << b << " " << c;
    mpfr_fms(m.r, m.a, m.b, m.c, MPFR_RNDN);
    mpfr_neg(m.r, m.r, MPFR_RNDN);
    ASSERT_EQ(spu_fmadd(a, b, c, true, false), from_mpfr(m.r)) << std::hex << "fnms " << a << " " << b << " " << c;
  }
}

TEST(SpuInterpFloat, EdgeCasesOfTheExtendedRange) {
  // In the truncation row for fa, 0x33FFFFFF is just under 2^-23, one unit in the last place of 1,
  // so the sum stays at 1 where rounding to nearest would go up to 0x3F800001.
  const struct {
    const char* what;
    uint32_t got, want;
  } cases[] = {
      {"fa exponent 255 saturates", spu_fa(0x7F800000, 0x7F800000), 0x7FFFFFFF},
      {"fa negative saturates", spu_fa(0xFF800000, 0xFF800000), 0xFFFFFFFF},
      {"fm of a denormal is +0", spu_fm(0x00400000, 0x40000000), 0},
      {"fm of -1 and 0 is +0", spu_fm(0xBF800000, 0), 0},
      {"fs 0 - 1 is -1", spu_fs(0, 0x3F800000), 0xBF800000},
      {"fs of 1 and 0 is 1", spu_fs(0x3F800000, 0), 0x3F800000},
      {"fa -0 + -0 is +0", spu_fa(0x80000000, 0x80000000), 0},
      {"fa with zero keeps the other", spu_fa(0x80000000, 0xC0490FDB), 0xC0490FDB},
      {"fa of zero and a denormal is +0", spu_fa(0, 0x80000001), 0},
      {"fs of a denormal and -0 is +0", spu_fs(0x00000005, 0x80000000), 0},
      {"fa 1 + -1 is +0", spu_fa(0x3F800000, 0xBF800000), 0},
      {"fm underflow is +0", spu_fm(0x00800000, 0x3F000000), 0},
      {"fa truncates", spu_fa(0x3F800000, 0x33FFFFFF), 0x3F800000},
      {"fs truncates toward zero", spu_fs(0x3F800000, 0x33000001), 0x3F7FFFFF},
      {"cflts of 2^31 saturates", spu_cflts(0x4F000000, 173 - 173), 0x7FFFFFFF},
      {"cflts of -2^31 is exact", spu_cflts(0xCF000000, 0), 0x80000000},
      {"cflts of -2^32 saturates", spu_cflts(0xCF800000, 0), 0x80000000},
      {"cflts truncates", spu_cflts(0xBFC00000, 0), 0xFFFFFFFF},
      {"cflts scales", spu_cflts(0x3F800000, 4), 16},
      {"cflts of exponent 0", spu_cflts(0x00400000, 40), 0},
      {"cfltu of a negative", spu_cfltu(0xBF800000, 0), 0},
      {"cfltu saturates", spu_cfltu(0x4F800000, 0), 0xFFFFFFFF},
      {"cfltu of 2^32 - 256", spu_cfltu(0x4F7FFFFF, 0), 0xFFFFFF00},
      {"csflt of -1", spu_csflt(0xFFFFFFFF, 0), 0xBF800000},
      {"csflt truncates", spu_csflt(0x7FFFFFFF, 0), 0x4EFFFFFF},
      {"csflt scales down", spu_csflt(16, 4), 0x3F800000},
      {"csflt below the range", spu_csflt(1, 127), 0},
      {"cuflt of all ones", spu_cuflt(0xFFFFFFFF, 0), 0x4F7FFFFF},
      {"frest of exponent 0", spu_frest(0x00000000), 0x7F800000 | 0x7FFBE0},
      {"frsqest of 1", spu_frsqest(0x3F800000), 126u << 23 | 0x7FFDF4},
      {"frds of a NaN", spu_frds(kSpuDefaultNaN), 0x7FC00000},
      {"frds of 1.5", spu_frds(0x3FF8000000000000ull), 0x3FC00000},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Widening reads exponent 255 as IEEE infinity or NaN, unlike the single arithmetic above, where
  // it is an ordinary number; a denormal widens to a signed zero.
  EXPECT_EQ(spu_fesd(0x7F800000), 0x7FF0000000000000ull);
  EXPECT_EQ(spu_fesd(0xFF800001), kSpuDefaultNaN);
  EXPECT_EQ(spu_fesd(0x80000001), 0x8000000000000000ull);
  EXPECT_EQ(spu_fesd(0x3FC00000), 0x3FF8000000000000ull);
  EXPECT_TRUE(spu_fceq(0x00000001, 0x80000000));
  EXPECT_FALSE(spu_fcgt(0x00000001, 0x80000000));
  EXPECT_TRUE(spu_fcgt(0x7F800000, 0x7F7FFFFF));
  EXPECT_TRUE(spu_fcgt(0x00000000, 0xBF800000));
}

TEST(SpuInterpFloat, ConversionsMatchLdexp) {
  std::mt19937 g(42);
  for (int n = 0; n < 100000; n++) {
    uint32_t a = random_single(g, 150);
    int i8 = int(g() % 256);
    uint32_t e = (a >> 23) & 0xFF;
    double v = e == 0 ? 0 : std::ldexp(double((a & 0x7FFFFF) | 0x800000), int(e) - 150) * ((a >> 31) ? -1 : 1);
    // v has at most 24 significant bits and the scale stays within -82 to 173, so double holds the
    // scaled value exactly and trunc is the sole rounding.
    double s = std::trunc(std::ldexp(v, 173 - i8));
    // The range checks come before the cast because converting an out-of-range double to an
    // integer is undefined. -2^31 itself passes through the cast.
    uint32_t want_s = s >= 2147483648.0 ? 0x7FFFFFFF : s < -2147483648.0 ? 0x80000000 : uint32_t(int32_t(int64_t(s)));
    ASSERT_EQ(spu_cflts(a, 173 - i8), want_s) << std::hex << a << " " << i8;
    uint32_t want_u = s >= 4294967296.0 ? 0xFFFFFFFF : s <= 0 ? 0 : uint32_t(uint64_t(s));
    ASSERT_EQ(spu_cfltu(a, 173 - i8), want_u) << std::hex << a << " " << i8;
    uint32_t x = g();
    double fs = std::ldexp(double(int32_t(x)), -(155 - i8)), fu = std::ldexp(double(x), -(155 - i8));
    // The reference goes through spu_single_of_double, so this compares two SPU routines; the host
    // float comparison below does not depend on it.
    ASSERT_EQ(spu_csflt(x, 155 - i8), spu_single_of_double(fs));
    ASSERT_EQ(spu_cuflt(x, 155 - i8), spu_single_of_double(fu));
    if (fu != 0 && std::fabs(fu) < 0x1p127) {
      float host = float(fu);  // the host rounds, so it is within one unit and never below
      uint32_t hb;
      std::memcpy(&hb, &host, 4);
      uint32_t got = spu_cuflt(x, 155 - i8);
      // The subtraction is unsigned, so a result above the host's wraps to a huge value and fails
      // too. Below 2^-126 the host yields denormals where the SPU gives 0, hence the guard.
      if (std::fabs(fu) >= 0x1p-126) { ASSERT_LE(hb - got, 1u) << std::hex << x << " " << i8; }
    }
  }
}

TEST(SpuInterpFloat, EstimatesRefineWithinTheArchitecturesAccuracy) {
  std::mt19937 g(7);
  for (int n = 0; n < 100000; n++) {
    // Exponents run from 2 to 251, so both x and its reciprocal stay clear of exponent 0 and of
    // saturation.
    uint32_t e = 2 + g() % 250, a = (g() & 0x80000000u) | e << 23 | (g() & 0x7FFFFF);
    double x = std::ldexp(double((a & 0x7FFFFF) | 0x800000), int(e) - 150) * ((a >> 31) ? -1 : 1);
    auto val = [](uint32_t v) {
      uint32_t ve = (v >> 23) & 0xFF;
      return std::ldexp(double((v & 0x7FFFFF) | 0x800000), int(ve) - 150) * ((v >> 31) ? -1 : 1);
    };
    if (e < 253) {
      double r = val(spu_fi(a, spu_frest(a)));
      ASSERT_LT(std::fabs(r * x - 1), 0x1p-12) << std::hex << a;
    }
    uint32_t p = a & 0x7FFFFFFF;
    double rs = val(spu_fi(p, spu_frsqest(p)));
    ASSERT_LT(std::fabs(rs * std::sqrt(std::fabs(x)) - 1), 0x1p-12) << std::hex << p;
  }
}

uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
double dbl(uint64_t b) {
  // Double operands with a zero exponent are read as zeros that keep their sign, so just the sign
  // bit survives. Results are not flushed: want passes a denormal r through unchanged.
  if (((b >> 52) & 0x7FF) == 0) b &= 1ull << 63;
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
// NaN results are compared as the one default pattern, since the host's payload and sign need not
// match it.
uint64_t want(double a, double b, double r) {
  return std::isnan(a) || std::isnan(b) || std::isnan(r) ? kSpuDefaultNaN : bits(r);
}

TEST(SpuInterpFloat, DoublesMatchHostIeee) {
  std::mt19937_64 g(64);
  auto pick = [&]() -> uint64_t {
    uint64_t v = g();
    switch (g() % 8) {
      case 0: return v & 0x800FFFFFFFFFFFFFull;          // zero exponent: a signed zero
      case 1: return v | 0x7FF0000000000000ull;          // infinities and NaNs
      case 2: return (v & 0x800FFFFFFFFFFFFFull) | 0x0010000000000000ull;
      default: return v;
    }
  };
  for (int n = 0; n < 100000; n++) {
    uint64_t a = pick(), b = pick(), c = pick();
    double x = dbl(a), y = dbl(b), z = dbl(c);
    ASSERT_EQ(spu_dfa(a, b), want(x, y, x + y));
    ASSERT_EQ(spu_dfs(a, b), want(x, y, x - y));
    ASSERT_EQ(spu_dfm(a, b), want(x, y, x * y));
    double f = std::fma(x, y, z), fs = std::fma(x, y, -z);
    uint64_t nan3 = std::isnan(z) ? kSpuDefaultNaN : 0;
    ASSERT_EQ(spu_dfmadd(a, b, c, false, false), nan3 ? nan3 : want(x, y, f));
    ASSERT_EQ(spu_dfmadd(a, b, c, true, false), nan3 ? nan3 : want(x, y, fs));
    ASSERT_EQ(spu_dfmadd(a, b, c, true, true), nan3 ? nan3 : want(x, y, -fs));
    ASSERT_EQ(spu_dfmadd(a, b, c, false, true), nan3 ? nan3 : want(x, y, -f));
    ASSERT_EQ(spu_dfceq(a, b), x == y);
    ASSERT_EQ(spu_dfcgt(a, b), x > y);
    ASSERT_EQ(spu_dfcmeq(a, b), std::fabs(x) == std::fabs(y));
    ASSERT_EQ(spu_dfcmgt(a, b), std::fabs(x) > std::fabs(y));
  }
  EXPECT_EQ(spu_dfa(kSpuDefaultNaN | 5, bits(1.0)), kSpuDefaultNaN);
  // The denormal counts as -0, and -0 + -0 keeps its sign, where the single addition above gives
  // +0.
  EXPECT_EQ(spu_dfa(0x8000000000000001ull, 0x8000000000000000ull), 0x8000000000000000ull);
  // Each value is paired with the one mask bit that should match it, and 1.0 matches none.
  // Denormals have classes of their own here even though the arithmetic reads them as zeros.
  const struct {
    uint64_t v;
    uint32_t cls;
  } classes[] = {{0x7FF0000000000001ull, 0x40}, {0xFFF8000000000000ull, 0x40}, {0x7FF0000000000000ull, 0x20},
                 {0xFFF0000000000000ull, 0x10}, {0, 0x08},                      {1ull << 63, 0x04},
                 {1, 0x02},                     {(1ull << 63) | 7, 0x01},       {bits(1.0), 0}};
  for (const auto& c : classes)
    for (uint32_t bit = 1; bit < 0x80; bit <<= 1) EXPECT_EQ(spu_dftsv(c.v, bit), (c.cls & bit) != 0) << std::hex << c.v << " " << bit;
}

}  // namespace
