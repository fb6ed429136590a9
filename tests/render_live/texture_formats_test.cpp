// RSX texture formats on the CPU: texel conversion with the remap, swizzled indices,
// byte spans of every layout, the block-compressed remap as a view mapping, and the
// source hash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "host/gpu.h"
#include "render_live/ld_texture_formats.h"

namespace {

// Tables of hand-worked cases pin down the functions that turn guest texture descriptions and
// bytes into sizes, indices, colours, view mappings and hashes. A table row holds the input and
// the expected value, so a new case is a new row. texture() builds the descriptors for the size
// tests, while the other tests pass plain values. No engine or guest space is set up; the state
// shared between tests is the environment cache, which the LD_FORCE_A1_OPAQUE test changes and
// puts back.
constexpr uint32_t kIdentity = 0xAAE4;

// bytes hold a texel in guest order, high byte first. A4R4G4B4 0x8F10, for example, splits into A
// 8, R 15, G 1, B 0, and each nibble times 17 gives the expected 136, 255, 17, 0.
struct Texel {
  const char* what;
  uint32_t code;
  std::vector<uint8_t> bytes;
  uint32_t remap;
  uint8_t r, g, b, a;
};

TEST(LiveTextureFormats, texels_convert_to_rgba_with_the_remap_applied) {
  const Texel cases[] = {
      {"B8 replicates", 0x81, {0x40}, kIdentity, 0x40, 0x40, 0x40, 255},
      {"A1R5G5B5 clear alpha bit", 0x82, {0x7F, 0xFF}, kIdentity, 255, 255, 255, 0},
      {"A1R5G5B5 set alpha bit", 0x82, {0x80, 0x1F}, kIdentity, 0, 0, 255, 255},
      {"A4R4G4B4", 0x83, {0x8F, 0x10}, kIdentity, 255, 17, 0, 136},
      {"R5G6B5 green", 0x84, {0x07, 0xE0}, kIdentity, 0, 255, 0, 255},
      {"A8R8G8B8 in memory order", 0x85, {0x11, 0x22, 0x33, 0x44}, kIdentity, 0x22, 0x33, 0x44, 0x11},
      {"G8B8", 0x8B, {0x12, 0x34}, kIdentity, 0x12, 0x12, 0x34, 255},
      {"DEPTH24_D8 top byte", 0x90, {0xAB, 0xCD, 0xEF, 0x01}, kIdentity, 0xAB, 0xAB, 0xAB, 255},
      // 1.0, 0.5, -1.0, 2.0 as big-endian halves.
      {"four halves", 0x9A, {0x3C, 0x00, 0x38, 0x00, 0xBC, 0x00, 0x40, 0x00}, kIdentity, 255, 128, 0, 255},
      {"half exponent 31 is 1.0", 0x9A, {0x7C, 0x00, 0x7E, 0x00, 0x00, 0x00, 0x00, 0x00}, kIdentity, 255, 255, 0, 0},
      {"all operations 1", 0x85, {0x11, 0x22, 0x33, 0x44}, 0x55E4, 255, 255, 255, 255},
      {"all operations 0", 0x85, {0x11, 0x22, 0x33, 0x44}, 0x0000, 0, 0, 0, 0},
      // R from B, G from A, B from R, A from G.
      {"swapped sources", 0x85, {0x11, 0x22, 0x33, 0x44}, 0xAA00 | (3 << 2) | (0 << 4) | (1 << 6) | 2, 0x44, 0x11,
       0x22, 0x33},
      {"an unknown code copies A, R, G, B", 0x99, {1, 2, 3, 4}, kIdentity, 2, 3, 4, 1},
  };
  for (const Texel& c : cases) {
    uint8_t out[4];
    // The remap's low byte names the sources of A, R, G and B, two bits each from bit 0, where 0
    // to 3 stand for A, R, G, B. The high byte holds their operations in the same order: 0 gives
    // zero, 1 gives full, 2 takes the source.
    texel_to_rgba(c.code, c.bytes.data(), c.remap, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{c.r, c.g, c.b, c.a})) << c.what;
  }
}

TEST(LiveTextureFormats, LD_FORCE_A1_OPAQUE_gives_a1r5g5b5_full_alpha) {
  setenv("LD_FORCE_A1_OPAQUE", "1", 1);
  // The reset makes the new setting visible, and the one at the end keeps it from later tests.
  // 0x7FFF has its alpha bit clear and would give alpha 0 without the setting.
  env_cache_reset();
  const uint8_t t[2] = {0x7F, 0xFF};
  uint8_t out[4];
  texel_to_rgba(0x82, t, kIdentity, out);
  EXPECT_EQ(out[3], 255);
  unsetenv("LD_FORCE_A1_OPAQUE");
  env_cache_reset();
}

TEST(LiveTextureFormats, swizzled_indices_interleave_x_and_y_bits) {
  struct Case {
    uint32_t x, y, w, h, index;
  } cases[] = {{1, 0, 2, 2, 1}, {0, 1, 2, 2, 2}, {1, 1, 2, 2, 3}, {5, 1, 8, 2, 11},
               {7, 1, 8, 2, 15}, {0, 3, 1, 4, 3},  {3, 2, 4, 4, 13}, {2, 0, 4, 1, 2}};
  // Bits of x and y alternate from bit 0, x first, until the shorter side has none left. For (5,
  // 1) of 8 x 2 they are x0 = 1, y0 = 1, x1 = 0, x2 = 1, which makes 11.
  for (const Case& c : cases)
    EXPECT_EQ(ld_swizzle_index(c.x, c.y, c.w, c.h), c.index) << c.x << "," << c.y << " of " << c.w << "x" << c.h;
}

RsxTextureInfo texture(uint32_t format, uint32_t w, uint32_t h, uint32_t mips = 1, uint32_t pitch = 0,
                       uint32_t cube = 0) {
  RsxTextureInfo t{};
  t.enabled = 1, t.format = format, t.dimension = 2, t.width = w, t.height = h, t.mip_levels = mips;
  t.pitch = pitch, t.cube_map = cube, t.control1 = kIdentity;
  return t;
}

TEST(LiveTextureFormats, byte_sizes_of_every_layout) {
  struct Case {
    const char* what;
    RsxTextureInfo d;
    uint32_t size;
  } cases[] = {
      {"swizzled 256x256 A8R8G8B8, 9 levels", texture(0x85, 256, 256, 9), 349524},
      {"its cube map", texture(0x85, 256, 256, 9, 0, 1), 6 * 349568},
      {"mip count 0 is one level", texture(0x85, 4, 4, 0), 64},
      {"the chain stops after 1x1", texture(0x85, 4, 2, 14), 4 * (8 + 2 + 1)},
      {"linear with pitch 0", texture(0xA5, 10, 3), 3 * 40},
      {"linear with a pitch", texture(0xA5, 10, 3, 1, 64), 3 * 64},
      {"linear with a pitch below a row", texture(0xA5, 10, 3, 1, 39), 0},
      {"linear cube faces are not rounded", texture(0xA1, 3, 3, 1, 0, 1), 6 * 9},
      {"DXT1 64x64, one level", texture(0x86, 64, 64, 0), 2048},
      {"DXT1 64x64, 7 levels", texture(0x86, 64, 64, 7), 2048 + 512 + 128 + 32 + 8 + 8 + 8},
      {"DXT1 18x18, full chain", texture(0x86, 18, 18, 5), 200 + 72 + 8 + 8 + 8},
      {"DXT5 16x16 cube: 3 levels at most", texture(0x88, 16, 16, 0, 0, 1), 6 * 384},
      {"DXT1 cube below 8: one level", texture(0x86, 4, 4, 5, 0, 1), 6 * 128},
      {"unsupported code", texture(0x8C, 16, 16), 0},
      {"float formats of the vertex units", texture(0x9B, 16, 16), 0},
      {"width 0", texture(0x85, 0, 16), 0},
      {"height above 4096", texture(0x85, 16, 4097), 0},
  };
  // Faces of swizzled and block-compressed cubes are rounded up to 128 bytes: a DXT5 face of 256 +
  // 64 + 16 = 336 takes 384. A size of 0 marks a descriptor that cannot be used.
  for (const Case& c : cases) EXPECT_EQ(texture_byte_size(&c.d), c.size) << c.what;
  RsxTextureInfo d3 = texture(0x85, 16, 16);
  d3.dimension = 3;
  EXPECT_EQ(texture_byte_size(&d3), 0u) << "a 3D texture";
}

TEST(LiveTextureFormats, block_compressed_textures_with_the_linear_flag_are_sized_by_their_blocks) {
  // One level of ceil(w / 4) x ceil(h / 4) blocks, whatever the pitch.
  struct Case {
    const char* what;
    RsxTextureInfo d;
    uint32_t size;
  } cases[] = {
      {"DXT1 64x64, pitch 128", texture(0xA6, 64, 64, 1, 128), 2048},
      {"DXT1 64x64, pitch 0", texture(0xA6, 64, 64, 1, 0), 2048},
      {"DXT1 64x64, 7 mips: one level", texture(0xA6, 64, 64, 7, 128), 2048},
      {"DXT1 64x64, pitch 4096", texture(0xA6, 64, 64, 1, 4096), 2048},
      {"DXT23 64x64, pitch 256", texture(0xA7, 64, 64, 1, 256), 4096},
      {"DXT45 30x10, pitch 0", texture(0xA8, 30, 10, 1, 0), 16 * 8 * 3},
      {"DXT45 unnormalised coordinates", texture(0xE8, 16, 16, 1, 64), 256},
  };
  // Format bit 0x20 is the linear flag and 0x40 the unnormalised one, so 0xE8 is sized like 0x88:
  // 4 x 4 blocks of 16 bytes make 256.
  for (const Case& c : cases) EXPECT_EQ(texture_byte_size(&c.d), c.size) << c.what;
}

TEST(LiveTextureFormats, block_compressed_remaps_become_component_mappings) {
  EXPECT_EQ(ld_remap_component_mapping(kIdentity), kDefaultComponentMapping);
  // All sources identical but the operations force R to 0 and B to 1.
  const uint32_t forced = 0xE4 | (0u << 10) | (2u << 12) | (1u << 14) | (2u << 8);
  // The mapping counts R, G, B, A from 0 while the remap counts A, R, G, B, so remap source 1
  // becomes component 0 and source 0 becomes component 3.
  EXPECT_EQ(ld_remap_component_mapping(forced), gpu_component_mapping(kMapForce0, 1, kMapForce1, 3));
  // R from A, G from B, B from G, A from R.
  const uint32_t swapped = 0xAA00 | (0 << 2) | (3 << 4) | (2 << 6) | 1;
  EXPECT_EQ(ld_remap_component_mapping(swapped), gpu_component_mapping(3, 2, 1, 0));
}

TEST(LiveTextureFormats, source_hash_reads_32_byte_blocks_in_four_lanes_and_the_tail_by_bytes) {
  // 100 bytes make three 32-byte blocks and a tail of 4, so the offsets tried below fall in each
  // block and on the last tail byte.
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7 + 1);
  const uint64_t h = ld_source_hash_bytes(bytes.data(), bytes.size());
  // Each byte of a lane and of the tail matters; the lanes do not commute.
  for (size_t at : {0u, 9u, 31u, 63u, 95u, 99u}) {
    std::vector<uint8_t> c = bytes;
    c[at] ^= 1;
    EXPECT_NE(ld_source_hash_bytes(c.data(), c.size()), h) << at;
  }
  std::vector<uint8_t> swapped = bytes;
  // Exchanging the first two 8-byte words hands lanes 0 and 1 each other's input.
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
  EXPECT_NE(ld_source_hash_bytes(swapped.data(), swapped.size()), h);
  // An empty span keeps the four start values folded together.
  const uint64_t P = 0x100000001B3ull;
  auto rotl = [](uint64_t v, unsigned r) { return (v << r) | (v >> (64 - r)); };
  EXPECT_EQ(ld_source_hash_bytes(nullptr, 0), 0x14650FB0739D0383ull ^ rotl(0xC2B2AE3D27D4EB4Full, 31) ^
                                                 rotl(0x165667B19E3779F9ull, 47) ^ rotl(0x9E3779B97F4A7C15ull, 17));
  const uint8_t one = 5;
  // With no whole block before it, the byte is folded straight into the empty span's hash by an
  // xor and a multiplication.
  EXPECT_EQ(ld_source_hash_bytes(&one, 1), (ld_source_hash_bytes(nullptr, 0) ^ 5) * P);
}

}  // namespace
