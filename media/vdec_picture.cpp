// Picture formats of the video decoder and cellVpost. cellVpost keeps its four
// instances and checks its calls; it processes no pixels.
#include "media/vdec_picture.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/cpu.h"
#include "media/image_source.h"
#include "media/media_hle.h"

namespace {
struct yuv_coeffs {
  int32_t kr, kgu, kgv, kb;
};
constexpr yuv_coeffs kBt601{104597, -25675, -53279, 132201}, kBt709{117489, -13954, -34925, 138438};
// 16 x 76309 - 32768: removes the luma floor of 16 and rounds to nearest.
constexpr int32_t kLumaScale = 76309, kOffset = 1188176;

inline uint32_t clamp8(int32_t v) {
  v >>= 16;
  return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v);
}
// One 4-byte pixel in host order; the shifts place R, G, B and A in guest byte order.
template <int RS, int GS, int BS>
inline uint32_t rgb_pixel(int32_t g, int32_t rt, int32_t gt, int32_t bt, uint32_t a) {
  return (clamp8(g + rt) << RS) | (clamp8(g + gt) << GS) | (clamp8(g + bt) << BS) | a;
}

// One row of pixels from a luma row and its chroma rows; a is the alpha byte in place.
// Written per pair of pixels sharing a chroma sample, so that the compiler vectorises it.
template <int RS, int GS, int BS>
void rgb_row(uint32_t* __restrict out, const uint8_t* __restrict y, const uint8_t* __restrict u,
             const uint8_t* __restrict v, uint32_t width, yuv_coeffs c, uint32_t a) {
  const uint32_t pairs = width / 2;
  for (uint32_t k = 0; k < pairs; ++k) {
    int32_t uu = int32_t(u[k]) - 128, vv = int32_t(v[k]) - 128;
    int32_t rt = c.kr * vv - kOffset, gt = c.kgv * vv + c.kgu * uu - kOffset, bt = c.kb * uu - kOffset;
    int32_t g0 = kLumaScale * int32_t(y[2 * k]), g1 = kLumaScale * int32_t(y[2 * k + 1]);
    out[2 * k] = rgb_pixel<RS, GS, BS>(g0, rt, gt, bt, a);
    out[2 * k + 1] = rgb_pixel<RS, GS, BS>(g1, rt, gt, bt, a);
  }
  if (width & 1) {
    int32_t uu = int32_t(u[pairs]) - 128, vv = int32_t(v[pairs]) - 128;
    out[width - 1] = rgb_pixel<RS, GS, BS>(kLumaScale * int32_t(y[width - 1]), c.kr * vv - kOffset,
                                           c.kgv * vv + c.kgu * uu - kOffset, c.kb * uu - kOffset, a);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The same arithmetic, 32 pixels at a time where the processor has AVX2. Each
// coefficient c is split as a * 65536 + b with b a signed 16-bit value; then
// (65536 * n + x) >> 16 = n + (x >> 16) gives every channel exactly as the scalar
// form: n = y + a * chroma in 16 bits, x from 16-bit multiply-adds in 32 bits. The
// 16-bit packs clamp as the scalar form does.
#define TW_AVX2 __attribute__((target("avx2")))
constexpr int16_t split_a(int32_t c) { return int16_t((c + 32768) >> 16); }
constexpr int16_t split_b(int32_t c) { return int16_t(c - split_a(c) * 65536); }
static_assert(split_a(kLumaScale) == 1);
// n + A * x in 16 bits; the multiples of this arithmetic are small.
template <int A>
TW_AVX2 inline __m256i add_multiple(__m256i n, __m256i x) {
  static_assert(A >= -1 && A <= 2);
  if constexpr (A == -1) return _mm256_sub_epi16(n, x);
  if constexpr (A == 0) return n;
  if constexpr (A == 1) return _mm256_add_epi16(n, x);
  if constexpr (A == 2) return _mm256_add_epi16(n, _mm256_add_epi16(x, x));
}
struct avx2_coeffs {
  __m256i yv_r, yv_g, yu_g, yu_b;  // (luma, chroma) multiply-add pairs
};
TW_AVX2 inline __m256i pair(int16_t lo, int16_t hi) {
  return _mm256_set1_epi32(int32_t(uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16));
}
// One channel of 16 pixels: the 16-bit part n and the two halves' multiply-adds.
TW_AVX2 inline __m256i channel(__m256i n, __m256i x_lo, __m256i x_hi, __m256i off) {
  x_lo = _mm256_srai_epi32(_mm256_add_epi32(x_lo, off), 16);
  x_hi = _mm256_srai_epi32(_mm256_add_epi32(x_hi, off), 16);
  return _mm256_add_epi16(n, _mm256_packs_epi32(x_lo, x_hi));
}
// 16 pixels in lane order [0-7 | 16-23] or [8-15 | 24-31] of a 32-pixel run, as
// 4-byte pixels with channels c0..c3 in guest byte order: [0-3 | 16-19], [4-7 | 20-23].
TW_AVX2 inline void interleave(__m256i c0, __m256i c1, __m256i c2, __m256i c3, __m256i* lo, __m256i* hi) {
  __m256i p = _mm256_packus_epi16(c0, c2), q = _mm256_packus_epi16(c1, c3);
  __m256i x = _mm256_unpacklo_epi8(p, q), y = _mm256_unpackhi_epi8(p, q);
  *lo = _mm256_unpacklo_epi16(x, y);
  *hi = _mm256_unpackhi_epi16(x, y);
}
struct rgb16 {
  __m256i r, g, b;
};
// Luma (16-bit) and its duplicated chroma u, v (centred) to R, G, B.
template <bool Bt709>
TW_AVX2 inline rgb16 convert16(__m256i y, __m256i u, __m256i v, const avx2_coeffs& k, __m256i off) {
  constexpr yuv_coeffs c = Bt709 ? kBt709 : kBt601;
  __m256i yv_lo = _mm256_unpacklo_epi16(y, v), yv_hi = _mm256_unpackhi_epi16(y, v);
  __m256i yu_lo = _mm256_unpacklo_epi16(y, u), yu_hi = _mm256_unpackhi_epi16(y, u);
  rgb16 o;
  o.r = channel(add_multiple<split_a(c.kr)>(y, v), _mm256_madd_epi16(yv_lo, k.yv_r), _mm256_madd_epi16(yv_hi, k.yv_r),
                off);
  __m256i gn = add_multiple<split_a(c.kgv)>(add_multiple<split_a(c.kgu)>(y, u), v);
  o.g = channel(gn, _mm256_add_epi32(_mm256_madd_epi16(yv_lo, k.yv_g), _mm256_madd_epi16(yu_lo, k.yu_g)),
                _mm256_add_epi32(_mm256_madd_epi16(yv_hi, k.yv_g), _mm256_madd_epi16(yu_hi, k.yu_g)), off);
  o.b = channel(add_multiple<split_a(c.kb)>(y, u), _mm256_madd_epi16(yu_lo, k.yu_b), _mm256_madd_epi16(yu_hi, k.yu_b),
                off);
  return o;
}
// Pixels [0, width & ~31) of a row; answers how many it did. Argb: bytes A, R, G, B,
// else R, G, B, A.
template <bool Argb, bool Bt709>
TW_AVX2 uint32_t rgb_row_avx2(uint32_t* __restrict out, const uint8_t* __restrict y, const uint8_t* __restrict u,
                              const uint8_t* __restrict v, uint32_t width, uint8_t alpha) {
  constexpr yuv_coeffs c = Bt709 ? kBt709 : kBt601;
  constexpr int16_t ly = split_b(kLumaScale);
  const avx2_coeffs k{pair(ly, split_b(c.kr)), pair(ly, split_b(c.kgv)), pair(0, split_b(c.kgu)),
                      pair(ly, split_b(c.kb))};
  const __m256i zero = _mm256_setzero_si256(), c128 = _mm256_set1_epi16(128), off = _mm256_set1_epi32(-kOffset);
  const __m256i a16 = _mm256_set1_epi16(alpha);
  uint32_t j = 0;
  for (; j + 32 <= width; j += 32) {
    // Lanes: luma [0-7 | 16-23] and [8-15 | 24-31]; chroma [0-3 | 8-11] and [4-7 | 12-15], each twice.
    __m256i y8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + j));
    __m256i ya = _mm256_unpacklo_epi8(y8, zero), yb = _mm256_unpackhi_epi8(y8, zero);
    __m256i uu = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + j / 2))), c128);
    __m256i vv = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + j / 2))), c128);
    rgb16 pa = convert16<Bt709>(ya, _mm256_unpacklo_epi16(uu, uu), _mm256_unpacklo_epi16(vv, vv), k, off);
    rgb16 pb = convert16<Bt709>(yb, _mm256_unpackhi_epi16(uu, uu), _mm256_unpackhi_epi16(vv, vv), k, off);
    __m256i a_lo, a_hi, b_lo, b_hi;
    if (Argb) {
      interleave(a16, pa.r, pa.g, pa.b, &a_lo, &a_hi);
      interleave(a16, pb.r, pb.g, pb.b, &b_lo, &b_hi);
    } else {
      interleave(pa.r, pa.g, pa.b, a16, &a_lo, &a_hi);
      interleave(pb.r, pb.g, pb.b, a16, &b_lo, &b_hi);
    }
    __m256i* o = reinterpret_cast<__m256i*>(out + j);
    _mm256_storeu_si256(o + 0, _mm256_permute2x128_si256(a_lo, a_hi, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(b_lo, b_hi, 0x20));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(a_lo, a_hi, 0x31));
    _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(b_lo, b_hi, 0x31));
  }
  return j;
}
#endif

void uyvy_row(uint8_t* __restrict out, const uint8_t* __restrict y, const uint8_t* __restrict u,
              const uint8_t* __restrict v, uint32_t width) {
  for (uint32_t k = 0; k < width; k += 2) {
    out[2 * k] = u[k / 2];
    out[2 * k + 1] = y[k];
    out[2 * k + 2] = v[k / 2];
    out[2 * k + 3] = k + 1 < width ? y[k + 1] : y[k];  // an odd width repeats the last sample
  }
}

// Rows of words through the guest-store sequence, one word at a time; a row whose
// length is not a multiple of 4 ends in narrower stores of the same pattern.
void fill_rows(uint32_t dst, uint32_t rows, uint32_t row_bytes, uint32_t word) {
  for (uint32_t r = 0; r < rows; ++r, dst += row_bytes) {
    uint32_t i = 0;
    for (; i + 4 <= row_bytes; i += 4) guest_write32(dst + i, word);
    for (; i < row_bytes; ++i) guest_write8(dst + i, uint8_t(word >> (24 - 8 * (i & 3))));
  }
}
}  // namespace

void vdec_copy_picture(uint32_t dst, const uint8_t* src, uint32_t width, uint32_t height, uint32_t format,
                       uint32_t matrix, uint8_t alpha) {
  const size_t cw = (size_t(width) + 1) / 2, ch = (size_t(height) + 1) / 2;
  const uint8_t* yp = src;
  const uint8_t* up = src + size_t(width) * height;
  const uint8_t* vp = up + cw * ch;
  if (format >= kVdecYuv420Planar) {
    size_t n = vdec_planar_bytes(width, height);
    if (image_span_ok(dst, n)) guest_write_bytes(dst, src, n);
    return;
  }
  const size_t out_row = format == kVdecUyvy422 ? size_t(width) * 2 : size_t(width) * 4;
  if (!image_span_ok(dst, (unsigned __int128)out_row * height) || width == 0) return;
  std::unique_ptr<uint32_t[]> row(new (std::nothrow) uint32_t[width]);
  if (!row) return;
  const yuv_coeffs c = matrix == 1 ? kBt709 : kBt601;
  for (uint32_t i = 0; i < height; ++i, dst += uint32_t(out_row)) {
    const uint8_t* y = yp + size_t(i) * width;
    const uint8_t* u = up + (i / 2) * cw;
    const uint8_t* v = vp + (i / 2) * cw;
    if (format <= kVdecRgba) {
      uint32_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
      if (host_cpu_has_avx2()) {
        const bool bt709 = matrix == 1;
        if (format == kVdecArgb)
          done = bt709 ? rgb_row_avx2<true, true>(row.get(), y, u, v, width, alpha)
                       : rgb_row_avx2<true, false>(row.get(), y, u, v, width, alpha);
        else
          done = bt709 ? rgb_row_avx2<false, true>(row.get(), y, u, v, width, alpha)
                       : rgb_row_avx2<false, false>(row.get(), y, u, v, width, alpha);
      }
#endif
      // The rest of the row (all of it without the vector form) from an even column.
      if (format == kVdecArgb)
        rgb_row<8, 16, 24>(row.get() + done, y + done, u + done / 2, v + done / 2, width - done, c, alpha);
      else
        rgb_row<0, 8, 16>(row.get() + done, y + done, u + done / 2, v + done / 2, width - done, c,
                          uint32_t(alpha) << 24);
    } else
      uyvy_row(reinterpret_cast<uint8_t*>(row.get()), y, u, v, width);
    guest_write_bytes(dst, row.get(), out_row);
  }
}

void vdec_write_black_picture(uint32_t dst, uint32_t width, uint32_t height, uint32_t format, uint8_t alpha) {
  const uint64_t luma = uint64_t(width) * height;
  if (format >= kVdecYuv420Planar) {
    const bool chroma = width >= 8;
    if (!image_span_ok(dst, luma + (chroma ? uint64_t(height) * (width / 2) : 0))) return;
    fill_rows(dst, height, width, 0x10101010);
    if (chroma) fill_rows(dst + uint32_t(luma), height, width / 2, 0x80808080);
    return;
  }
  if (format == kVdecUyvy422) {
    if (image_span_ok(dst, luma * 2)) fill_rows(dst, height, width * 2, 0x80108010);
    return;
  }
  if (image_span_ok(dst, luma * 4)) fill_rows(dst, height, width * 4, format == kVdecArgb ? uint32_t(alpha) << 24 : alpha);
}

// ---- cellVpost ----
namespace {
constexpr uint32_t kVpostArg = 0x80610003, kVpostNoFree = 0x80610004, kVpostHandle = 0x80610005;
struct vpost_instance {
  int32_t in_use;
  uint32_t config[8];
};
vpost_instance g_vpost[4];

vpost_instance* vpost_of(uint64_t h) { return h <= 3 && g_vpost[h].in_use ? &g_vpost[h] : nullptr; }
}  // namespace

uint64_t cellVpostQuery(MEDIA_HLE_ARGS) {
  uint32_t out = image_record(r4, 4);
  if (!out) return lv2_err(kVpostArg);
  guest_write32(out, 0x100000);
  return 0;
}
TW_HLE_MAIN(cellVpostQuery, cellVpostQuery);

uint64_t cellVpostInit(MEDIA_HLE_ARGS) {
  std::printf("[cellVpost] Init()\n");
  uint32_t cfg = image_record(r3, 32), out = image_record(r5, 4);
  if (!cfg || !out) return lv2_err(kVpostArg);
  int h = image_lowest_free(g_vpost, 4, [](const vpost_instance& v) { return v.in_use != 0; });
  if (h < 0) return lv2_err(kVpostNoFree);
  g_vpost[h].in_use = 1;
  for (int i = 0; i < 8; ++i) g_vpost[h].config[i] = guest_read32(cfg + 4 * i);
  guest_write32(out, uint32_t(h));
  return 0;
}
TW_HLE_MAIN(cellVpostInit, cellVpostInit);

uint64_t cellVpostEnd(MEDIA_HLE_ARGS) {
  std::printf("[cellVpost] End(%u)\n", uint32_t(r3));
  vpost_instance* v = vpost_of(r3);
  if (!v) return lv2_err(kVpostHandle);
  *v = vpost_instance{};
  return 0;
}
TW_HLE_MAIN(cellVpostEnd, cellVpostEnd);

uint64_t cellVpostExec(MEDIA_HLE_ARGS) {
  if (!vpost_of(r3)) return lv2_err(kVpostHandle);
  if (!image_record(r5, 4) || !image_record(r7, 4)) return lv2_err(kVpostArg);
  return 0;
}
TW_HLE_MAIN(cellVpostExec, cellVpostExec);
