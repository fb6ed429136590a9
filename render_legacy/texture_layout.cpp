#include "render_legacy/texture_layout.h"

#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/env.h"
#include "host/cpu.h"
#include "host/file.h"
#include "host/gpu.h"
#include "host/time.h"
#include "render_legacy/legacy_backend.h"

namespace {

struct FormatRow {
  uint32_t kind, src_bytes, host_bytes;
};

FormatRow format_row(uint32_t code) {
  switch (code) {
    case 0x81: return {0, 1, 1};
    case 0x82: case 0x83: case 0x84: case 0x97: case 0x9D: return {2, 2, 4};
    case 0x85: case 0x9E: return {2, 4, 4};
    case 0x86: return {3, 8, 0};
    case 0x87: return {4, 16, 0};
    case 0x88: return {5, 16, 0};
    case 0x8B: case 0x8C: case 0x8D: return {1, 2, 2};
    case 0x90: case 0x9C: return {10, 4, 4};
    case 0x92: case 0x94: return {6, 2, 2};
    case 0x95: return {7, 4, 4};
    case 0x9A: return {9, 8, 8};
    case 0x9B: return {11, 16, 16};
    case 0x9F: return {8, 4, 4};
    default: return {0, 1, 1};
  }
}

bool pow2(uint32_t v) { return v && !(v & (v - 1)); }

uint32_t ceil_log2(uint32_t v) {
  uint32_t l = 0;
  while (l < 32 && (uint64_t(1) << l) < v) ++l;
  return l;
}

uint8_t e5(uint32_t x) { return uint8_t(x * 255 / 31); }
uint8_t e6(uint32_t x) { return uint8_t(x * 255 / 63); }

void put4(uint8_t* d, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  d[0] = r;
  d[1] = g;
  d[2] = b;
  d[3] = a;
}

// Byte-swaps n-byte lanes of a texel of total bytes.
void swap_lanes(const uint8_t* s, uint8_t* d, uint32_t total, uint32_t lane) {
  for (uint32_t i = 0; i < total; i += lane)
    for (uint32_t j = 0; j < lane; ++j) d[i + j] = s[i + lane - 1 - j];
}

const env_cached<int> kTexRgba{[] { return int(env_u64("TEX_RGBA", 0)); }};

float half_value(uint16_t h) {
  uint32_t e = (h >> 10) & 31, m = h & 1023;
  float v;
  if (e == 0) v = std::ldexp(float(m), -24);
  else if (e == 31) v = m ? NAN : INFINITY;
  else v = std::ldexp(float(m | 1024), int(e) - 25);
  return (h & 0x8000) ? -v : v;
}

uint8_t channel_byte(float v) {
  v = std::fabs(v);
  if (!(v <= 1.0f)) v = std::isnan(v) ? 0.0f : 1.0f;  // NaN has no brightness
  return uint8_t(int(v * 255.0f));
}

}  // namespace

void rsx_texture_layout(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch, TextureLayout* out) {
  if (!out) return;
  TextureLayout l{};
  l.code = format & 0x9F;
  FormatRow r = format_row(l.code);
  l.kind = r.kind;
  if (l.code >= 0x86 && l.code <= 0x88) {
    l.compressed = 1;
    l.block_bytes = r.src_bytes;
    l.src_pitch = l.block_bytes * ((width + 3) / 4);
    l.rows = (height + 3) / 4;
    l.host_row_bytes = l.src_pitch;
  } else {
    l.src_bytes = r.src_bytes;
    l.host_bytes = r.host_bytes;
    bool linear = format & 0x20;
    l.swizzled = !linear && pow2(width) && pow2(height);
    uint64_t row = uint64_t(width) * l.src_bytes;
    l.src_pitch = uint32_t(linear && pitch >= row ? pitch : row);
    l.rows = height;
    l.host_row_bytes = width * l.host_bytes;
  }
  l.total = uint64_t(l.rows) * l.src_pitch;
  *out = l;
}

void rsx_texture_layout_basic(uint32_t format, uint32_t width, uint32_t height, TextureLayout* out) {
  rsx_texture_layout(format, width, height, 0, out);
}

uint32_t rsx_texture_host_format(const TextureLayout& l) {
  static const uint32_t kFormats[12] = {kFmtR8Unorm,      kFmtR8G8Unorm,     kFmtR8G8B8A8Unorm,      kFmtBC1Unorm,
                                        kFmtBC2Unorm,     kFmtBC3Unorm,      kFmtR16Unorm,           kFmtR16G16Unorm,
                                        kFmtR16G16Float,  kFmtR16G16B16A16Float, kFmtR32Float,       kFmtR32G32B32A32Float};
  return l.kind < 12 ? kFormats[l.kind] : kFmtR8Unorm;
}

uint32_t rsx_morton_index(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  uint32_t lw = ceil_log2(width), lh = ceil_log2(height);
  uint32_t m = lw < lh ? lw : lh;
  uint32_t idx = 0;
  for (uint32_t k = 0; k < m; ++k) idx |= ((x >> k) & 1) << (2 * k) | ((y >> k) & 1) << (2 * k + 1);
  // The longer side's remaining bits go on from bit 2m.
  if (lw > lh) idx |= (x >> m) << (2 * m);
  else if (lh > lw) idx |= (y >> m) << (2 * m);
  return idx;
}

void rsx_texture_copy_linear(const TextureLayout& l, const uint8_t* s, uint8_t* d, int rgba_mode) {
  uint32_t v = uint32_t(s[0]) << 8 | (l.src_bytes > 1 ? s[1] : 0);
  switch (l.code) {
    case 0x82:
    case 0x9D:
      put4(d, e5((v >> 10) & 31), e5((v >> 5) & 31), e5(v & 31), (l.code == 0x9D || (v & 0x8000)) ? 255 : 0);
      return;
    case 0x83:
      put4(d, uint8_t((s[0] & 15) * 17), uint8_t((s[1] >> 4) * 17), uint8_t((s[1] & 15) * 17), uint8_t((s[0] >> 4) * 17));
      return;
    case 0x84: put4(d, e5(v >> 11), e6((v >> 5) & 63), e5(v & 31), 255); return;
    case 0x85:
    case 0x9E:
      if (rgba_mode) put4(d, s[0], s[1], s[2], s[3]);
      else put4(d, s[1], s[2], s[3], s[0]);
      if (l.code == 0x9E) d[3] = 255;
      return;
    case 0x90: {
      float f = float(uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2]) / 16777215.0f;
      std::memcpy(d, &f, 4);
      return;
    }
    case 0x97: put4(d, e5(v >> 11), e5((v >> 6) & 31), e5((v >> 1) & 31), (v & 1) ? 255 : 0); return;
    default: break;
  }
  switch (l.kind) {
    case 6: case 7: case 8: case 9: swap_lanes(s, d, l.host_bytes, 2); return;
    case 10: case 11: swap_lanes(s, d, l.host_bytes, 4); return;
    default: std::memcpy(d, s, l.host_bytes); return;
  }
}

namespace {

#define TW_AVX2 __attribute__((target("avx2")))


// The Morton bits of 0 .. n - 1 along one axis of a power-of-two texture, whose bits
// are those of mask: each is the last plus one carried across the other axis's bits.
void morton_axis(std::vector<uint32_t>& out, uint32_t n, uint32_t mask) {
  out.resize(n);
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i, v = ((v | ~mask) + 1) & mask) out[i] = v;
}

// The 4-byte colour formats, 0x85 and 0x9E, in 4 x 4 blocks: each block is 64
// contiguous guest bytes (one cache line) holding four 2 x 2 quads, (x, y), (x + 1, y),
// (x, y + 1), (x + 1, y + 1) each. A texel is a byte rotation of the stored word in
// the default order, the word itself in rgba mode; alpha is or-ed in for 0x9E.
struct ArgbBlocks {
  uint8_t* dst;
  size_t pitch;
  const uint8_t* src;
  const uint32_t* column;  // Morton bits of each x
  const uint32_t* row;     // and of each y
  bool rotate;
  uint32_t alpha;
};

// One tile of side t at (tx, ty), in 4-row strips; next is the guest data of the tile
// after it, fetched a line ahead for each line read here.
void argb_tile_sse2(const ArgbBlocks& a, uint32_t tx, uint32_t ty, uint32_t t, const char* next) {
  const uint8_t* src = a.src;
  const uint32_t* column = a.column;
  const size_t pitch = a.pitch;
  const bool rotate = a.rotate;
  const __m128i alpha = _mm_set1_epi32(int(a.alpha));
  auto texels = [&](const __m128i* p) {
    __m128i q = _mm_loadu_si128(p);
    if (rotate) q = _mm_or_si128(_mm_srli_epi32(q, 8), _mm_slli_epi32(q, 24));
    return _mm_or_si128(q, alpha);
  };
  for (uint32_t y = ty; y < ty + t; y += 4) {
    uint32_t ry = a.row[y];
    uint8_t* row = a.dst + size_t(y) * pitch;
    for (uint32_t x = tx; x < tx + t; x += 4, next += 64) {
      _mm_prefetch(next, _MM_HINT_T0);
      const __m128i* b = reinterpret_cast<const __m128i*>(src + size_t(column[x] | ry) * 4);
      __m128i q00 = texels(b), q10 = texels(b + 1), q01 = texels(b + 2), q11 = texels(b + 3);
      uint8_t* d = row + size_t(x) * 4;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi64(q00, q10));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + pitch), _mm_unpackhi_epi64(q00, q10));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * pitch), _mm_unpacklo_epi64(q01, q11));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * pitch), _mm_unpackhi_epi64(q01, q11));
    }
  }
}

// The same, two blocks side by side at a time (t at least 8): one 32-byte piece of
// each of the 4 rows.
TW_AVX2 void argb_tile_avx2(const ArgbBlocks& a, uint32_t tx, uint32_t ty, uint32_t t, const char* next) {
  const uint8_t* src = a.src;
  const uint32_t* column = a.column;
  const size_t pitch = a.pitch;
  const __m256i order = a.rotate ? _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5,
                                                    6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12)
                                 : _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4,
                                                    5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i alpha = _mm256_set1_epi32(int(a.alpha));
  auto texels = [&](const __m256i* p) TW_AVX2 {
    return _mm256_or_si256(_mm256_shuffle_epi8(_mm256_loadu_si256(p), order), alpha);
  };
  // Quad pairs (left, right) of the blocks: the 64-bit halves of rows y and y + 1
  // interleave, the lane permute puts each row's four pairs in order.
  auto put = [&](uint8_t* d, __m256i v) TW_AVX2 {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute4x64_epi64(v, 0xD8));
  };
  for (uint32_t y = ty; y < ty + t; y += 4) {
    uint32_t ry = a.row[y];
    uint8_t* row = a.dst + size_t(y) * pitch;
    for (uint32_t x = tx; x < tx + t; x += 8, next += 128) {
      _mm_prefetch(next, _MM_HINT_T0);
      _mm_prefetch(next + 64, _MM_HINT_T0);
      const __m256i* l = reinterpret_cast<const __m256i*>(src + size_t(column[x] | ry) * 4);
      const __m256i* r = reinterpret_cast<const __m256i*>(src + size_t(column[x + 4] | ry) * 4);
      __m256i l0 = texels(l), l1 = texels(l + 1), r0 = texels(r), r1 = texels(r + 1);
      uint8_t* d = row + size_t(x) * 4;
      put(d, _mm256_unpacklo_epi64(l0, r0));
      put(d + pitch, _mm256_unpackhi_epi64(l0, r0));
      put(d + 2 * pitch, _mm256_unpacklo_epi64(l1, r1));
      put(d + 3 * pitch, _mm256_unpackhi_epi64(l1, r1));
    }
  }
}

// Square tiles of up to 64 x 64 texels are contiguous runs of the guest data: tile by
// tile, reads stay within one run and the rows written stay in cache.
void argb_unswizzle_blocks(const ArgbBlocks& a, uint32_t width, uint32_t height) {
  uint32_t t = width < height ? width : height;
  if (t > 64) t = 64;
  auto tile = t >= 8 && host_cpu_has_avx2() ? argb_tile_avx2 : argb_tile_sse2;
  auto base = [&](uint32_t x, uint32_t y) { return reinterpret_cast<const char*>(a.src) + size_t(a.column[x] | a.row[y]) * 4; };
  for (uint32_t ty = 0; ty < height; ty += t)
    for (uint32_t tx = 0; tx < width; tx += t) {
      // The last tile fetches itself again.
      const char* next = tx + t < width ? base(tx + t, ty) : ty + t < height ? base(0, ty + t) : base(tx, ty);
      tile(a, tx, ty, t, next);
    }
}

}  // namespace

void texture_unswizzle(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, uint32_t width, uint32_t height,
                       const TextureLayout& l, int rgba_mode) {
  if (!dst || !src || !width || !height) return;
  if (l.compressed) {
    for (uint32_t i = 0; i < l.rows; ++i)
      std::memcpy(dst + size_t(i) * dst_pitch, src + size_t(i) * l.src_pitch, l.src_pitch);
    return;
  }
  // Morton indices split into the bits of x and those of y (they never overlap): a
  // column table and a row table.
  std::vector<uint32_t> column, rows;
  if (l.swizzled) {
    morton_axis(column, width, rsx_morton_index(width - 1, 0, width, height));
    morton_axis(rows, height, rsx_morton_index(0, height - 1, width, height));
  }
  bool argb = (l.code == 0x85 || l.code == 0x9E) && l.src_bytes == 4 && l.host_bytes == 4;
  if (argb && l.swizzled && width % 4 == 0 && height % 4 == 0) {
    ArgbBlocks a{dst, dst_pitch, src, column.data(), rows.data(), !rgba_mode, l.code == 0x9E ? 0xFF000000u : 0u};
    argb_unswizzle_blocks(a, width, height);
    return;
  }
  bool rotate = argb && l.code == 0x85 && !rgba_mode;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = dst + size_t(y) * dst_pitch;
    if (l.swizzled) {
      uint32_t ry = rows[y];
      if (rotate) {
        for (uint32_t x = 0; x < width; ++x) {
          uint32_t v;
          std::memcpy(&v, src + size_t(column[x] | ry) * 4, 4);
          v = v >> 8 | v << 24;
          std::memcpy(row + size_t(x) * 4, &v, 4);
        }
        continue;
      }
      for (uint32_t x = 0; x < width; ++x)
        rsx_texture_copy_linear(l, src + size_t(column[x] | ry) * l.src_bytes, row + size_t(x) * l.host_bytes,
                                rgba_mode);
      continue;
    }
    const uint8_t* s = src + size_t(y) * l.src_pitch;
    if (l.kind <= 1) {
      std::memcpy(row, s, size_t(width) * l.src_bytes);
      continue;
    }
    for (uint32_t x = 0; x < width; ++x) rsx_texture_copy_linear(l, s + size_t(x) * l.src_bytes, row + size_t(x) * l.host_bytes, rgba_mode);
  }
}

int rsx_tex_rgba_mode() { return kTexRgba.get(); }

void rsx_texture_remap(uint32_t remap_word, uint32_t format, uint8_t out[4]) {
  uint32_t code = format & 0x9F;
  static const uint8_t kOne[4] = {5, 0, 0, 0}, kPair[4] = {1, 0, 1, 0}, kDepth[4] = {0, 0, 0, 0},
                       kColour[4] = {3, 0, 1, 2};
  const uint8_t* table = (code == 0x81 || code == 0x94) ? kOne
                         : code == 0x8B                 ? kPair
                         : (code >= 0x90 && code <= 0x93) ? kDepth
                                                          : kColour;
  uint32_t remap = (remap_word & 0xFFFF) ? remap_word : 0xAAE4;
  if (code == 0x95 || code == 0x98 || code == 0x99) {
    uint32_t s = remap & 0xFF;
    bool high = remap_word >= 0x10000;
    if (s == 0x44) s = 0x55;
    else if (s == 0x4E) s = high ? 0xA9 : 0x99;
    else if (s == 0xE4) s = high ? 0x56 : 0x66;
    else if (s == 0xEE) s = 0xAA;
    remap = (remap & ~0xFFu) | s;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t op = (remap >> (8 + 2 * i)) & 3, sel = (remap >> (2 * i)) & 3;
    out[i] = op == 0 ? 4 : op == 1 ? 5 : table[sel];
  }
}

uint32_t legacy_readback_texel_bytes(uint32_t format) {
  return format == kFmtR16G16B16A16Float ? 8 : format == kFmtR32G32B32A32Float ? 16 : 4;
}

namespace {

// Rows of RGBA8 texels as BMP pixels: blue, green, red.
void bgr_pixels(const uint8_t* s, uint8_t* d, uint32_t n) {
  for (uint32_t x = 0; x < n; ++x, d += 3, s += 4) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
  }
}

// Four texels a step; each 16-byte store runs 4 bytes past its 12, which the next
// step, the scalar tail or the row padding writes over. The rows go bottom-up, against
// the order a hardware prefetcher follows: ahead (the source row converted next) is
// fetched a line for each line read here. Answers the texels done.
TW_AVX2 uint32_t bgr_pixels_avx2(const uint8_t* s, uint8_t* d, uint32_t n, const char* ahead) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  auto step = [&](uint32_t x) TW_AVX2 {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * size_t(x)),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * size_t(x))), order));
  };
  uint32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    _mm_prefetch(ahead + 4 * size_t(x), _MM_HINT_T0);
    step(x), step(x + 4), step(x + 8), step(x + 12);
  }
  for (; x + 4 <= n; x += 4) step(x);
  return x;
}

void bgr_float_pixels(const uint8_t* s, uint8_t* d, uint32_t n, uint32_t format, uint32_t texel_bytes) {
  for (uint32_t x = 0; x < n; ++x, d += 3, s += texel_bytes) {
    uint8_t c[3];
    for (int i = 0; i < 3; ++i) {
      if (format == kFmtR16G16B16A16Float) {
        uint16_t h;
        std::memcpy(&h, s + 2 * i, 2);
        c[i] = channel_byte(half_value(h));
      } else {
        float f;
        std::memcpy(&f, s + 4 * i, 4);
        c[i] = channel_byte(f);
      }
    }
    d[0] = c[2];
    d[1] = c[1];
    d[2] = c[0];
  }
}

// The file is built in one buffer kept for the thread's next dump (frame dumps come
// frame after frame): a fresh allocation would fault in a new page every 4 KiB, and
// the file goes to the kernel in one write. A buffer beyond this size is not kept.
constexpr size_t kBmpKeep = 16u << 20;
thread_local std::vector<uint8_t> t_bmp_file;

}  // namespace

bool legacy_write_bmp24(const char* path, const uint8_t* texels, uint32_t row_pitch, uint32_t width, uint32_t height,
                        uint32_t format) {
  if (!path || !texels || !width || !height) return false;
  uint64_t row_bytes = (uint64_t(width) * 3 + 3) & ~uint64_t(3);
  uint64_t image = row_bytes * height;
  if (image + 54 > 0xFFFFFFFFull) return false;  // the header's sizes are 32-bit
  std::vector<uint8_t>& buffer = t_bmp_file;
  // 16 bytes beyond the last row for the vector stores' overrun.
  try {
    buffer.resize(size_t(image + 54 + 16));
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* file = buffer.data();
  std::memset(file, 0, 54);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = uint8_t(v >> (8 * i));
  };
  file[0] = 'B';
  file[1] = 'M';
  put32(2, uint32_t(image + 54));
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  put32(22, height);
  file[26] = 1;
  file[28] = 24;
  put32(34, uint32_t(image));
  uint32_t tb = legacy_readback_texel_bytes(format);
  bool bytes8 = format != kFmtR16G16B16A16Float && format != kFmtR32G32B32A32Float;
  bool wide = bytes8 && host_cpu_has_avx2();
  size_t pad = size_t(row_bytes - uint64_t(width) * 3);
  for (uint32_t y = 0; y < height; ++y) {
    // Bottom-up: the file's first row is the texture's last.
    const uint8_t* s = texels + size_t(height - 1 - y) * row_pitch;
    uint8_t* d = file + 54 + size_t(y) * row_bytes;
    if (bytes8) {
      const char* ahead = reinterpret_cast<const char*>(y + 1 < height ? s - row_pitch : s);
      uint32_t x = wide ? bgr_pixels_avx2(s, d, width, ahead) : 0;
      bgr_pixels(s + 4 * size_t(x), d + 3 * size_t(x), width - x);
    } else {
      bgr_float_pixels(s, d, width, format, tb);
    }
    std::memset(d + size_t(width) * 3, 0, pad);
  }
  bool ok = host_write_file(path, file, size_t(image + 54));
  if (buffer.capacity() > kBmpKeep) std::vector<uint8_t>().swap(buffer);
  return ok;
}

namespace {

// TEXUP_DBG's window: calls and bytes read back since it started.
struct TexupWindow {
  uint64_t start_us = 0, calls = 0, bytes = 0;
};
TexupWindow g_texup;
const env_cached_flag kTexupDbg{"TEXUP_DBG", 0};

void count_readback(uint64_t bytes) {
  if (!kTexupDbg.get()) return;
  uint64_t now = host_clock_us();
  if (!g_texup.start_us) g_texup.start_us = now;
  ++g_texup.calls;
  g_texup.bytes += bytes;
  if (now - g_texup.start_us >= 1000000) {
    std::printf("[TEXUP] %lld uploads/s, %.1f MB/s\n", static_cast<long long>(g_texup.calls),
                double(g_texup.bytes) / 1048576.0);
    g_texup = {now, 0, 0};
  }
}

}  // namespace

void legacy_dump_texture_bmp(GpuResource* resource, uint32_t width, uint32_t height, uint32_t format, uint32_t state,
                             uint32_t frame_slot, const char* path) {
  LegacyState& S = g_legacy;
  if (!width || !height || !resource || !S.device || !S.list || frame_slot > 1 || !S.allocators[frame_slot]) return;
  uint64_t pitch = (uint64_t(width) * legacy_readback_texel_bytes(format) + 255) & ~uint64_t(255);
  GpuResourceDesc d{kDimBuffer, 0, pitch * height, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  GpuResource* buffer = nullptr;
  if (gpu_failed(S.device->CreateCommittedResource(kHeapReadback, &d, kStateCopyDest, nullptr, &buffer))) return;
  wait_for_gpu();
  // A reset the layer refuses (the GPU did not finish) records nothing.
  if (gpu_failed(S.allocators[frame_slot]->Reset()) || gpu_failed(S.list->Reset(S.allocators[frame_slot], nullptr))) {
    buffer->Release();
    return;
  }
  bool moved = state != kStateCopySource;
  GpuBarrier to{resource, kAllSubresources, state, kStateCopySource};
  if (moved) S.list->ResourceBarrier(1, &to);
  GpuCopyLocation dst{buffer, true, 0, {0, format, width, height, 1, uint32_t(pitch)}};
  GpuCopyLocation src{resource, false, 0, {}};
  S.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  count_readback(pitch * height);
  GpuBarrier back{resource, kAllSubresources, kStateCopySource, state};
  if (moved) S.list->ResourceBarrier(1, &back);
  S.list->Close();
  S.queue->ExecuteCommandLists(1, &S.list);
  wait_for_gpu();
  void* p = nullptr;
  if (!gpu_failed(buffer->Map(0, nullptr, &p)) && p) {
    legacy_write_bmp24(path, static_cast<const uint8_t*>(p), uint32_t(pitch), width, height, format);
    GpuRange none{0, 0};
    buffer->Unmap(0, &none);
  }
  buffer->Release();
}
