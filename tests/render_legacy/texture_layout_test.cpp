// Guest texture layouts, Morton order, texel conversion, the component remap and the
// 24-bit BMP form of a texture read back.
#include "render_legacy/texture_layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "host/gpu.h"

namespace {

TextureLayout layout(uint32_t format, uint32_t w, uint32_t h, uint32_t pitch = 0) {
  TextureLayout l;
  rsx_texture_layout(format, w, h, pitch, &l);
  return l;
}

std::vector<uint8_t> convert(uint32_t code, std::vector<uint8_t> in, int rgba = 0) {
  TextureLayout l = layout(code, 1, 1);
  std::vector<uint8_t> out(l.host_bytes);
  rsx_texture_copy_linear(l, in.data(), out.data(), rgba);
  return out;
}

using Bytes = std::vector<uint8_t>;

TEST(TextureLayout, sizes_pitches_and_swizzle_follow_format_and_size) {
  struct Case {
    uint32_t format, w, h, pitch;
    uint32_t kind, compressed, swizzled, src_pitch, rows;
    uint64_t total;
    uint32_t host_row, host_format;
  } cases[] = {
      {0x85, 16, 8, 0, 2, 0, 1, 64, 8, 512, 64, kFmtR8G8B8A8Unorm},
      {0x85 | 0x20, 16, 8, 256, 2, 0, 0, 256, 8, 2048, 64, kFmtR8G8B8A8Unorm},
      {0x85 | 0x20, 16, 8, 32, 2, 0, 0, 64, 8, 512, 64, kFmtR8G8B8A8Unorm},  // pitch below the row bytes
      {0x85, 256, 100, 0, 2, 0, 0, 1024, 100, 102400, 1024, kFmtR8G8B8A8Unorm},  // 100 no power of two
      {0x85 | 0x40, 4, 4, 0, 2, 0, 1, 16, 4, 64, 16, kFmtR8G8B8A8Unorm},        // unnormalised bit ignored
      {0x86, 6, 6, 0, 3, 1, 0, 16, 2, 32, 16, kFmtBC1Unorm},
      {0x88, 6, 6, 0, 5, 1, 0, 32, 2, 64, 32, kFmtBC3Unorm},
      {0x87 | 0x20, 8, 4, 999, 4, 1, 0, 32, 1, 32, 32, kFmtBC2Unorm},
      {0x82, 8, 8, 0, 2, 0, 1, 16, 8, 128, 32, kFmtR8G8B8A8Unorm},
      {0x8B, 4, 2, 0, 1, 0, 1, 8, 2, 16, 8, kFmtR8G8Unorm},
      {0x94, 2, 2, 0, 6, 0, 1, 4, 2, 8, 4, kFmtR16Unorm},
      {0x95, 2, 2, 0, 7, 0, 1, 8, 2, 16, 8, kFmtR16G16Unorm},
      {0x9A, 2, 2, 0, 9, 0, 1, 16, 2, 32, 16, kFmtR16G16B16A16Float},
      {0x9B, 2, 2, 0, 11, 0, 1, 32, 2, 64, 32, kFmtR32G32B32A32Float},
      {0x9B, 16384, 16384, 0, 11, 0, 1, 262144, 16384, 1ull << 32, 262144, kFmtR32G32B32A32Float},  // 4 GiB
      {0x90, 2, 2, 0, 10, 0, 1, 8, 2, 16, 8, kFmtR32Float},
      {0x9F, 2, 2, 0, 8, 0, 1, 8, 2, 16, 8, kFmtR16G16Float},
      {0x99, 4, 4, 0, 0, 0, 1, 4, 4, 16, 4, kFmtR8Unorm},  // unknown code: one byte
      {0x85, 0, 4, 0, 2, 0, 0, 0, 4, 0, 0, kFmtR8G8B8A8Unorm},
  };
  for (const Case& c : cases) {
    TextureLayout l = layout(c.format, c.w, c.h, c.pitch);
    SCOPED_TRACE(testing::Message() << std::hex << c.format << std::dec << " " << c.w << "x" << c.h);
    EXPECT_EQ(l.code, c.format & 0x9F);
    EXPECT_EQ(l.kind, c.kind);
    EXPECT_EQ(l.compressed, c.compressed);
    EXPECT_EQ(l.swizzled, c.swizzled);
    EXPECT_EQ(l.src_pitch, c.src_pitch);
    EXPECT_EQ(l.rows, c.rows);
    EXPECT_EQ(l.total, c.total);
    EXPECT_EQ(l.host_row_bytes, c.host_row);
    EXPECT_EQ(rsx_texture_host_format(l), c.host_format);
  }
  rsx_texture_layout_basic(0x85, 4, 4, nullptr);  // a null output does nothing
}

// The order as the RSX defines it, built bit by bit from the named pattern.
uint32_t reference_index(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  uint32_t idx = 0, bit = 0;
  for (uint32_t xs = w, ys = h; xs > 1 || ys > 1; xs >>= 1, ys >>= 1) {
    if (xs > 1) idx |= (x & 1) << bit++, x >>= 1;
    if (ys > 1) idx |= (y & 1) << bit++, y >>= 1;
  }
  return idx;
}

TEST(TextureLayout, morton_order_interleaves_x_first_and_continues_the_longer_side) {
  EXPECT_EQ(rsx_morton_index(1, 0, 16, 8), 1u);
  EXPECT_EQ(rsx_morton_index(0, 1, 16, 8), 2u);
  EXPECT_EQ(rsx_morton_index(8, 0, 16, 8), 64u);  // x3 above x0 y0 x1 y1 x2 y2
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{16, 8}, {1, 8}, {256, 16}, {8, 1}, {4, 32}};
  for (auto [w, h] : sizes) {
    std::vector<bool> seen(w * h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t i = rsx_morton_index(x, y, w, h);
        ASSERT_EQ(i, reference_index(x, y, w, h)) << w << "x" << h << " at " << x << "," << y;
        seen[i] = true;
      }
    for (bool s : seen) EXPECT_TRUE(s);
  }
}

TEST(TextureLayout, swizzled_argb_texture_lands_in_host_rows_as_rgba) {
  // A8R8G8B8: texel (x, y) stores A = 0x80, R = x, G = y, B = the Morton index; sizes
  // below, at and beyond 64 x 64 tiles, square and not, down to 4 x 4 blocks and
  // sides of 2 and 1 that have none.
  const std::pair<uint32_t, uint32_t> sizes[] = {{4, 4},  {16, 16}, {64, 32}, {32, 128}, {8, 64},
                                                 {256, 128}, {4, 32}, {2, 8},   {16, 1}};
  for (auto [w, h] : sizes) {
    TextureLayout l = layout(0x85, w, h);
    ASSERT_TRUE(l.swizzled);
    Bytes src(l.total);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t i = reference_index(x, y, w, h);
        std::memcpy(&src[i * 4], Bytes{0x80, uint8_t(x), uint8_t(y), uint8_t(i)}.data(), 4);
      }
    const uint32_t pitch = w * 4 + 4;  // wider than the row: rows land pitch apart
    Bytes dst(pitch * h, 0xEE);
    texture_unswizzle(dst.data(), pitch, src.data(), w, h, l, 0);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* t = &dst[y * pitch + x * 4];
        ASSERT_EQ(Bytes(t, t + 4), (Bytes{uint8_t(x), uint8_t(y), uint8_t(reference_index(x, y, w, h)), 0x80}))
            << w << "x" << h << " at " << x << "," << y;
      }
      EXPECT_EQ(dst[y * pitch + w * 4], 0xEE);  // the padding is left alone
    }
  }
}

// Every uncompressed level through the plain per-texel form: the Morton index built
// bit by bit (or the row pitch), one texel converted at a time.
Bytes reference_unswizzle(const TextureLayout& l, const Bytes& src, uint32_t w, uint32_t h, uint32_t pitch, int rgba) {
  Bytes dst(size_t(pitch) * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      size_t from = l.swizzled ? size_t(reference_index(x, y, w, h)) * l.src_bytes
                               : size_t(y) * l.src_pitch + size_t(x) * l.src_bytes;
      rsx_texture_copy_linear(l, &src[from], &dst[size_t(y) * pitch + size_t(x) * l.host_bytes], rgba);
    }
  return dst;
}

TEST(TextureLayout, every_size_and_format_matches_the_per_texel_form) {
  // Formats of each conversion, swizzled and linear; sizes of one row or column, below
  // a 4 x 4 block, below, at and beyond a 64 x 64 tile, and not powers of two.
  const uint32_t formats[] = {0x85, 0x9E, 0x85 | 0x20, 0x9E | 0x20, 0x81, 0x8B, 0x82, 0x84, 0x94, 0x9A, 0x9B, 0x90};
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1},  {1, 16},  {16, 1},   {2, 2},   {4, 4},  {8, 4},
                                                 {4, 8},  {8, 8},   {16, 4},   {32, 8},  {128, 16}, {16, 128},
                                                 {64, 64}, {128, 128}, {3, 5}, {100, 7}, {7, 1},  {1, 3}};
  for (uint32_t format : formats)
    for (auto [w, h] : sizes)
      for (int rgba : {0, 1}) {
        TextureLayout l = layout(format, w, h);
        Bytes src(l.total);
        for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 167 + (i >> 8) * 13 + 5);
        const uint32_t pitch = l.host_row_bytes + 8;
        Bytes dst(size_t(pitch) * h, 0xEE);
        texture_unswizzle(dst.data(), pitch, src.data(), w, h, l, rgba);
        ASSERT_EQ(dst, reference_unswizzle(l, src, w, h, pitch, rgba))
            << std::hex << format << std::dec << " " << w << "x" << h << " rgba " << rgba;
      }
}

TEST(TextureLayout, linear_and_compressed_rows_start_at_the_source_pitch) {
  // Linear one-byte texture with a pitch of 8 for 3 texels a row.
  TextureLayout l = layout(0x81 | 0x20, 3, 2, 8);
  Bytes src = {1, 2, 3, 9, 9, 9, 9, 9, 4, 5, 6, 9, 9, 9, 9, 9};
  Bytes dst(6);
  texture_unswizzle(dst.data(), 3, src.data(), 3, 2, l, 0);
  EXPECT_EQ(dst, (Bytes{1, 2, 3, 4, 5, 6}));
  // Linear X8R8G8B8: alpha forced; rgba mode keeps the stored order.
  l = layout(0x9E | 0x20, 2, 1, 0);
  src = {0x00, 1, 2, 3, 0x10, 4, 5, 6};
  dst.assign(8, 0);
  texture_unswizzle(dst.data(), 8, src.data(), 2, 1, l, 0);
  EXPECT_EQ(dst, (Bytes{1, 2, 3, 0xFF, 4, 5, 6, 0xFF}));
  // DXT1 of 8x8: two block rows of 16 bytes copied as stored.
  l = layout(0x86, 8, 8);
  src.resize(l.total);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i);
  dst.assign(2 * 24, 0);
  texture_unswizzle(dst.data(), 24, src.data(), 8, 8, l, 0);
  EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 16), Bytes(src.begin(), src.begin() + 16));
  EXPECT_EQ(Bytes(dst.begin() + 24, dst.begin() + 40), Bytes(src.begin() + 16, src.end()));
  // Nothing happens for an empty size or a null pointer.
  texture_unswizzle(dst.data(), 24, nullptr, 8, 8, l, 0);
  texture_unswizzle(nullptr, 24, src.data(), 8, 8, l, 0);
  texture_unswizzle(dst.data(), 24, src.data(), 0, 8, l, 0);
}

TEST(TextureLayout, texels_convert_to_host_order) {
  struct Case {
    uint32_t code;
    Bytes in;
    int rgba;
    Bytes out;
  } cases[] = {
      {0x85, {0x80, 0x11, 0x22, 0x33}, 0, {0x11, 0x22, 0x33, 0x80}},
      {0x85, {0x80, 0x11, 0x22, 0x33}, 1, {0x80, 0x11, 0x22, 0x33}},
      {0x9E, {0x80, 0x11, 0x22, 0x33}, 0, {0x11, 0x22, 0x33, 0xFF}},
      {0x82, {0xFF, 0xFF}, 0, {255, 255, 255, 255}},
      {0x82, {0x7C, 0x00}, 0, {255, 0, 0, 0}},
      {0x9D, {0x7C, 0x00}, 0, {255, 0, 0, 255}},
      {0x84, {0x07, 0xE0}, 0, {0, 255, 0, 255}},
      {0x84, {0x08, 0x21}, 0, {8, 4, 8, 255}},
      {0x83, {0xA1, 0x2F}, 0, {17, 34, 255, 170}},
      {0x97, {0xF8, 0x01}, 0, {255, 0, 0, 255}},
      {0x97, {0x07, 0xC0}, 0, {0, 255, 0, 0}},
      {0x94, {0x12, 0x34}, 0, {0x34, 0x12}},
      {0x95, {1, 2, 3, 4}, 0, {2, 1, 4, 3}},
      {0x9C, {1, 2, 3, 4}, 0, {4, 3, 2, 1}},
      {0x9A, {1, 2, 3, 4, 5, 6, 7, 8}, 0, {2, 1, 4, 3, 6, 5, 8, 7}},
      {0x9B, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0,
       {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13}},
      {0x8B, {7, 9}, 0, {7, 9}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(convert(c.code, c.in, c.rgba), c.out) << std::hex << c.code << " rgba " << c.rgba;
  Bytes d = convert(0x90, {0xFF, 0xFF, 0xFF, 0x12});
  float f;
  std::memcpy(&f, d.data(), 4);
  EXPECT_EQ(f, 1.0f);
  d = convert(0x90, {0x80, 0x00, 0x00, 0});
  std::memcpy(&f, d.data(), 4);
  EXPECT_NEAR(f, 8388608.0 / 16777215.0, 1e-7);
}

// Every 16-bit value of the 5-5-5 and 5-6-5 formats against the exact widening
// floor(v * 255 / max) computed in doubles.
TEST(TextureLayout, every_sixteen_bit_value_widens_exactly) {
  auto widen = [](uint32_t v, uint32_t max) { return uint8_t(double(v) * 255.0 / double(max) + 1e-9); };
  for (uint32_t code : {0x82u, 0x84u, 0x9Du}) {
    for (uint32_t v = 0; v < 0x10000; ++v) {
      Bytes got = convert(code, {uint8_t(v >> 8), uint8_t(v)});
      Bytes want = code == 0x84 ? Bytes{widen(v >> 11, 31), widen((v >> 5) & 63, 63), widen(v & 31, 31), 255}
                                : Bytes{widen((v >> 10) & 31, 31), widen((v >> 5) & 31, 31), widen(v & 31, 31),
                                        uint8_t(code == 0x9D || (v & 0x8000) ? 255 : 0)};
      ASSERT_EQ(got, want) << std::hex << code << " " << v;
    }
  }
}

TEST(TextureLayout, remap_word_becomes_component_mapping) {
  struct Case {
    uint32_t remap, format;
    Bytes out;  // A, R, G, B
  } cases[] = {
      {0, 0x85, {3, 0, 1, 2}},        // identity
      {0xAAE4, 0x85, {3, 0, 1, 2}},
      {0, 0x81, {5, 0, 0, 0}},        // R, G, B from channel 0, A one
      {0x0000AA1B, 0x85, {2, 1, 0, 3}},  // selectors reversed
      {0x000055E4, 0x85, {5, 5, 5, 5}},  // op 1: one
      {0x000000E4, 0x85, {4, 4, 4, 4}},  // low 16 bits nonzero: not the default, op 0 everywhere
      {0x0000A8E4, 0x85, {4, 0, 1, 2}},  // A op 0: zero
      {0, 0x8B, {1, 0, 1, 0}},
      {0, 0x90, {0, 0, 0, 0}},
      {0, 0x95, {1, 0, 1, 0}},           // E4 becomes 66
      {0x1AAE4, 0x95, {1, 0, 0, 0}},     // E4 becomes 56 with the high word
      {0xAA44, 0x95, {0, 0, 0, 0}},      // 44 becomes 55: all channel R
      {0xAAEE, 0x98, {1, 1, 1, 1}},      // EE becomes AA
  };
  for (const Case& c : cases) {
    uint8_t out[4];
    rsx_texture_remap(c.remap, c.format, out);
    EXPECT_EQ(Bytes(out, out + 4), c.out) << std::hex << c.remap << " " << c.format;
  }
}

TEST(TextureLayout, rgba_mode_reads_its_switch) {
  setenv("TEX_RGBA", "1", 1);
  env_cache_reset();
  EXPECT_EQ(rsx_tex_rgba_mode(), 1);
  unsetenv("TEX_RGBA");
  env_cache_reset();
  EXPECT_EQ(rsx_tex_rgba_mode(), 0);
}

Bytes read_all(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
uint32_t le32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }

TEST(TextureLayout, bmp_is_bottom_up_bgr_with_padded_rows) {
  namespace fs = std::filesystem;
  const std::string path = (fs::temp_directory_path() / ("tw_bmp_" + std::to_string(getpid()) + ".bmp")).string();
  // 3x2 RGBA8, rows 16 bytes apart.
  Bytes tex(32, 0);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) std::memcpy(&tex[y * 16 + x * 4], Bytes{uint8_t(10 * x + y), 100, 200, 7}.data(), 4);
  ASSERT_TRUE(legacy_write_bmp24(path.c_str(), tex.data(), 16, 3, 2, kFmtR8G8B8A8Unorm));
  Bytes b = read_all(path);
  ASSERT_EQ(b.size(), 54u + 24u);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(le32(b, 2), 78u);
  EXPECT_EQ(le32(b, 10), 54u);
  EXPECT_EQ(le32(b, 14), 40u);
  EXPECT_EQ(le32(b, 18), 3u);
  EXPECT_EQ(le32(b, 22), 2u);
  EXPECT_EQ(b[26] | b[27] << 8, 1);
  EXPECT_EQ(b[28] | b[29] << 8, 24);
  EXPECT_EQ(le32(b, 30), 0u);
  EXPECT_EQ(le32(b, 34), 24u);
  // First stored row is the last texture row (y = 1); 9 bytes of pixels, 3 of padding.
  EXPECT_EQ(Bytes(b.begin() + 54, b.begin() + 66), (Bytes{200, 100, 1, 200, 100, 11, 200, 100, 21, 0, 0, 0}));
  EXPECT_EQ(Bytes(b.begin() + 66, b.begin() + 78), (Bytes{200, 100, 0, 200, 100, 10, 200, 100, 20, 0, 0, 0}));

  // Half floats: 1.0, 0.5, a subnormal, -2.0 (clamped by magnitude), NaN as black.
  uint16_t halves[2][4] = {{0x3C00, 0x3800, 0x0001, 0}, {0xC000, 0x7E00, 0x3400, 0}};
  ASSERT_TRUE(legacy_write_bmp24(path.c_str(), reinterpret_cast<uint8_t*>(halves), 8, 1, 2, kFmtR16G16B16A16Float));
  b = read_all(path);
  ASSERT_EQ(b.size(), 54u + 8u);
  EXPECT_EQ(Bytes(b.begin() + 54, b.begin() + 58), (Bytes{63, 0, 255, 0}));  // row y = 1: B 0.25, G NaN, R |-2|
  EXPECT_EQ(Bytes(b.begin() + 58, b.begin() + 62), (Bytes{0, 127, 255, 0}));
  float floats[4] = {0.5f, -0.25f, 3.0f, 1.0f};
  ASSERT_TRUE(legacy_write_bmp24(path.c_str(), reinterpret_cast<uint8_t*>(floats), 16, 1, 1, kFmtR32G32B32A32Float));
  b = read_all(path);
  EXPECT_EQ(Bytes(b.begin() + 54, b.begin() + 57), (Bytes{255, 63, 127}));
  EXPECT_FALSE(legacy_write_bmp24("/nonexistent-dir/x.bmp", tex.data(), 16, 3, 2, kFmtR8G8B8A8Unorm));
  fs::remove(path);
}

// A plain writer of the same file, pixel by pixel, for 8-bit texels.
Bytes reference_bmp(const Bytes& tex, uint32_t pitch, uint32_t w, uint32_t h) {
  uint32_t row = (w * 3 + 3) & ~3u;
  Bytes f(54, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
  };
  f[0] = 'B', f[1] = 'M', f[26] = 1, f[28] = 24;
  put32(2, row * h + 54), put32(10, 54), put32(14, 40), put32(18, w), put32(22, h), put32(34, row * h);
  for (uint32_t y = h; y-- > 0;) {
    for (uint32_t x = 0; x < w; ++x)
      for (int c : {2, 1, 0}) f.push_back(tex[size_t(y) * pitch + x * 4 + c]);
    f.resize(f.size() + (row - w * 3), 0);
  }
  return f;
}

TEST(TextureLayout, bmp_of_any_width_matches_the_per_pixel_form) {
  namespace fs = std::filesystem;
  const std::string path = (fs::temp_directory_path() / ("tw_bmpw_" + std::to_string(getpid()) + ".bmp")).string();
  // Widths around the 4- and 16-texel steps, each padding; a large dump before small
  // ones so that a reused buffer shows nothing of an earlier file.
  const std::pair<uint32_t, uint32_t> sizes[] = {{1280, 72}, {1, 1}, {2, 3}, {3, 2}, {4, 4}, {5, 3},
                                                 {7, 2},     {15, 3}, {16, 2}, {17, 5}, {33, 4}, {64, 1}};
  for (auto [w, h] : sizes) {
    const uint32_t pitch = w * 4 + 12;
    Bytes tex(size_t(pitch) * h);
    for (size_t i = 0; i < tex.size(); ++i) tex[i] = uint8_t(i * 29 + w);
    ASSERT_TRUE(legacy_write_bmp24(path.c_str(), tex.data(), pitch, w, h, kFmtR8G8B8A8Unorm));
    ASSERT_EQ(read_all(path), reference_bmp(tex, pitch, w, h)) << w << "x" << h;
  }
  fs::remove(path);
}

}  // namespace
