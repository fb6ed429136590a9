#include "render_legacy/texture_layout.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/env.h"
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
  l.total = l.rows * l.src_pitch;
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

void texture_unswizzle(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, uint32_t width, uint32_t height,
                       const TextureLayout& l, int rgba_mode) {
  if (!dst || !src || !width || !height) return;
  if (l.compressed) {
    for (uint32_t i = 0; i < l.rows; ++i)
      std::memcpy(dst + size_t(i) * dst_pitch, src + size_t(i) * l.src_pitch, l.src_pitch);
    return;
  }
  // Morton indices split into the bits of x and those of y (they never overlap): a
  // column table and one value per row.
  std::vector<uint32_t> column;
  if (l.swizzled) {
    column.resize(width);
    for (uint32_t x = 0; x < width; ++x) column[x] = rsx_morton_index(x, 0, width, height);
  }
  // A8R8G8B8 in the default order is a byte rotation of each stored word. Square
  // tiles of 16 x 16 texels are 1 KiB runs of the guest data: tile by tile, reads
  // stay within one run and writes within 16 rows.
  bool rotate = l.swizzled && l.code == 0x85 && !rgba_mode && l.src_bytes == 4 && l.host_bytes == 4;
  constexpr uint32_t kTile = 16;
  if (rotate && width % kTile == 0 && height % kTile == 0) {
    std::vector<uint32_t> rows(height);
    for (uint32_t y = 0; y < height; ++y) rows[y] = rsx_morton_index(0, y, width, height);
    // Each 2 x 2 quad at even (x, y) is 16 contiguous bytes: (x, y), (x + 1, y),
    // (x, y + 1), (x + 1, y + 1).
    for (uint32_t ty = 0; ty < height; ty += kTile)
      for (uint32_t tx = 0; tx < width; tx += kTile)
        for (uint32_t y = ty; y < ty + kTile; y += 2) {
          uint8_t* top = dst + size_t(y) * dst_pitch + size_t(tx) * 4;
          uint8_t* bottom = top + dst_pitch;
          for (uint32_t x = 0; x < kTile; x += 2) {
            __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(column[tx + x] | rows[y]) * 4));
            q = _mm_or_si128(_mm_srli_epi32(q, 8), _mm_slli_epi32(q, 24));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(top + size_t(x) * 4), q);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(bottom + size_t(x) * 4), _mm_srli_si128(q, 8));
          }
        }
    return;
  }
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = dst + size_t(y) * dst_pitch;
    if (l.swizzled) {
      uint32_t ry = rsx_morton_index(0, y, width, height);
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

bool legacy_write_bmp24(const char* path, const uint8_t* texels, uint32_t row_pitch, uint32_t width, uint32_t height,
                        uint32_t format) {
  if (!path || !texels || !width || !height) return false;
  uint64_t row_bytes = (uint64_t(width) * 3 + 3) & ~uint64_t(3);
  uint64_t image = row_bytes * height;
  if (image + 54 > 0xFFFFFFFFull) return false;  // the header's sizes are 32-bit
  std::vector<uint8_t> file(size_t(image + 54), 0);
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
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = texels + size_t(height - 1 - y) * row_pitch;
    uint8_t* d = file.data() + 54 + size_t(y) * row_bytes;
    for (uint32_t x = 0; x < width; ++x, d += 3) {
      const uint8_t* t = src + size_t(x) * tb;
      uint8_t c[3];
      for (int i = 0; i < 3; ++i) {
        if (format == kFmtR16G16B16A16Float) {
          uint16_t h;
          std::memcpy(&h, t + 2 * i, 2);
          c[i] = channel_byte(half_value(h));
        } else if (format == kFmtR32G32B32A32Float) {
          float f;
          std::memcpy(&f, t + 4 * i, 4);
          c[i] = channel_byte(f);
        } else {
          c[i] = t[i];
        }
      }
      d[0] = c[2];
      d[1] = c[1];
      d[2] = c[0];
    }
  }
  return host_write_file(path, file.data(), file.size());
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
