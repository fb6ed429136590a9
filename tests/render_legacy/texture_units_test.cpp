// Texture units of the replay: samplers from the RSX words and their key table, the
// cube mask, the content hash, cube face strides and cached views' mappings.
#include "render_legacy/texture_units.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>

#include "render_legacy/texture_layout.h"
#include "tests/render_legacy/recording_fixture.h"

namespace {

// Checks how a texture unit's words become GPU state, calling the conversions on bindings built by
// hand. The sampler key keeps only the bits in use, and the sampler table gives one slot to each
// distinct key. The hash and the cube mask are tested with guest memory and cached settings behind
// them. The last test records on the backend's command list, so it resets that list and sets root
// signature and heaps before selecting samplers.
LegacyState& S = g_legacy;

LegacyTexBinding unit(uint32_t address, uint32_t filter, uint32_t control0 = 0, uint32_t border = 0) {
  LegacyTexBinding b{};
  b.bound = 1, b.address = address, b.filter = filter, b.control0 = control0, b.border_color = border;
  return b;
}

TEST(TextureUnits, sampler_words_become_filter_address_bias_and_border) {
  // The address word holds the wrap codes of U, V and W in the nibbles at bits 0, 8 and 16. The
  // low 13 bits of the filter word are a signed bias in 256ths: 0x1F00 is -256, hence -1.0, and
  // 0x0080 is 128, hence 0.5. Bits 4 to 6 of control0 pick the anisotropy, 7 for 16 and 3 for 6.
  // Codes 0 and 9 come out as wrap.
  struct Case {
    uint32_t address, filter, control0;
    uint32_t want_filter, want_aniso, u, v, w;
    float bias;
  } cases[] = {
      {0x00080501, 0x00000000, 0, 0x00, 1, kAddrWrap, kAddrClamp, kAddrMirrorOnce, 0.0f},  // wrap codes 1, 5, 8
      {0x00040302, 0x02020000, 0, 0x14, 1, kAddrMirror, kAddrClamp, kAddrBorder, 0.0f},    // linear min and mag
      {0x00070603, 0x04070000, 0, 0x15, 1, kAddrClamp, kAddrMirrorOnce, kAddrMirrorOnce, 0.0f},
      {0x00000009, 0x01050000, 0, 0x01, 1, kAddrWrap, kAddrWrap, kAddrWrap, 0.0f},  // mip linear only
      {0, 0x02021F00, 0x70, kFilterAnisotropic, 16, kAddrWrap, kAddrWrap, kAddrWrap, -1.0f},
      {0, 0x02020080, 0x30, kFilterAnisotropic, 6, kAddrWrap, kAddrWrap, kAddrWrap, 0.5f},
      {0, 0x01010000, 0x70, 0x00, 1, kAddrWrap, kAddrWrap, kAddrWrap, 0.0f},  // anisotropy needs linear
  };
  for (const Case& c : cases) {
    GpuSamplerDesc d = legacy_sampler_desc(unit(c.address, c.filter, c.control0));
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.filter);
    EXPECT_EQ(d.Filter, c.want_filter);
    EXPECT_EQ(d.MaxAnisotropy, c.want_aniso);
    EXPECT_EQ(d.AddressU, c.u);
    EXPECT_EQ(d.AddressV, c.v);
    EXPECT_EQ(d.AddressW, c.w);
    EXPECT_EQ(d.MipLODBias, c.bias);
    EXPECT_EQ(d.ComparisonFunc, uint32_t(kCmpNever));
    EXPECT_EQ(d.MinLOD, 0.0f);
    EXPECT_EQ(d.MaxLOD, FLT_MAX);
  }
  GpuSamplerDesc d = legacy_sampler_desc(unit(4, 0, 0, 0x80336699));  // A, R, G, B
  EXPECT_FLOAT_EQ(d.BorderColor[0], 0x33 / 255.0f);
  EXPECT_FLOAT_EQ(d.BorderColor[1], 0x66 / 255.0f);
  EXPECT_FLOAT_EQ(d.BorderColor[2], 0x99 / 255.0f);
  EXPECT_FLOAT_EQ(d.BorderColor[3], 0x80 / 255.0f);
  // All bits set shows which ones the key keeps: the masked filter word in the upper half, the
  // masked address word in the lower. Dropped bits cannot split equal samplers into two slots.
  LegacySamplerKey k = legacy_sampler_key(unit(0xFFFFFFFF, 0xFFFFFFFF, 0xFF, 7));
  EXPECT_EQ(k.words, 0x07071FFF000F0F0Full);
  EXPECT_EQ(k.control0, 0x70u);
  EXPECT_EQ(k.border_color, 7u);
}

TEST(TextureUnits, cube_face_stride_sums_the_levels_rounded_to_128) {
  TextureLayout l;
  LegacyTexBinding b{};
  b.width = 64, b.height = 64, b.mipmaps = 7;
  // The seven levels take 4096 + 1024 + 256 + 64 + 16 + 16 + 16 = 5488 bytes, since a level
  // smaller than a 4x4 block still fills one; rounded up to 128 that is 5504.
  rsx_texture_layout_basic(0x88, 64, 64, &l);
  EXPECT_EQ(legacy_face_stride(b, l, 1), 5504u);
  EXPECT_EQ(legacy_face_stride(b, l, 0), l.total);
  rsx_texture_layout_basic(0x85, 4, 2, &l);
  b.width = 4, b.height = 2, b.mipmaps = 0;  // at least one level
  EXPECT_EQ(legacy_face_stride(b, l, 1), 128u);
  b.mipmaps = 3;  // 32 + 8 + 4 bytes
  EXPECT_EQ(legacy_face_stride(b, l, 1), 128u);
  rsx_texture_layout_basic(0x9B, 16384, 16384, &l);
  // 2^14 * 2^14 * 16 is 2^32, which a 32-bit product would turn into 0.
  b.width = b.height = 16384, b.mipmaps = 1;
  EXPECT_EQ(legacy_face_stride(b, l, 1), 16384ull * 16384 * 16);  // no 32-bit wrap
}

TEST(TextureUnits, cached_views_map_components_from_the_remap_word) {
  EXPECT_EQ(legacy_texture_view_mapping(0, 0x81), 0x1000u);
  EXPECT_EQ(legacy_texture_view_mapping(0, 0x85), 0x1688u);  // identity
  // Each output channel has a three-bit source selector, red lowest. Here they read 1, 0, 3, 2,
  // which swaps red with green and blue with alpha.
  EXPECT_EQ(legacy_texture_view_mapping(0xAA1B, 0x85), uint32_t(1 | 0 << 3 | 3 << 6 | 2 << 9 | 0x1000));
}

class TextureUnitsGuest : public LegacyRecordingBase {};

TEST_F(TextureUnitsGuest, content_hash_samples_words_and_refuses_ranges_outside_guest_memory) {
  const uint32_t ea = 0x00200000;
  tw_put_u32s(ea, {0x01020304, 0x05060708});
  uint32_t w0, w1;
  std::memcpy(&w0, vm_base + ea, 4);
  std::memcpy(&w1, vm_base + ea + 4, 4);
  uint32_t h = 0;
  ASSERT_TRUE(legacy_texture_hash(ea, 8, &h));
  // Xor, then multiply, one 32-bit word at a time as it lies in memory; the raw copies above keep
  // byte order out of the expected value.
  EXPECT_EQ(h, ((0x811C9DC5u ^ w0) * 16777619u ^ w1) * 16777619u);
  ASSERT_TRUE(legacy_texture_hash(ea, 3, &h));
  EXPECT_EQ(h, 0x811C9DC5u);
  // A large texture samples n >> 10 apart: a word between samples does not change it.
  uint32_t before = 0, after = 0;
  ASSERT_TRUE(legacy_texture_hash(ea, 1 << 20, &before));
  guest_write32(ea + 1024 + 4, 0xDEADBEEF);
  ASSERT_TRUE(legacy_texture_hash(ea, 1 << 20, &after));
  EXPECT_EQ(before, after);
  guest_write32(ea + 1024, 0xDEADBEEF);
  ASSERT_TRUE(legacy_texture_hash(ea, 1 << 20, &after));
  EXPECT_NE(before, after);
  // The range ends past 2^32; an end kept in 32 bits would wrap to 0xF00.
  EXPECT_FALSE(legacy_texture_hash(0xFFFFFF00u, 0x1000, &h));
}

TEST_F(TextureUnitsGuest, cube_mask_follows_bound_cube_units_and_its_switch) {
  DrawRecord r{};
  r.tex[1].bound = 1, r.tex[1].cube = 1;
  r.tex[4].cube = 1;  // not bound
  r.tex[9].bound = 1, r.tex[9].cube = 1;
  EXPECT_EQ(legacy_cube_texture(r), (1u << 1) | (1u << 9));
  setenv("RSX_CUBE_TEX", "0", 1);
  // Settings are cached, so the changed variable takes hold only after this reset.
  env_cache_reset();
  EXPECT_EQ(legacy_cube_texture(r), 0u);
  unsetenv("RSX_CUBE_TEX");
  env_cache_reset();
}

class TextureSamplers : public LegacyRecordingGpu {};

TEST_F(TextureSamplers, units_share_samplers_by_key_and_tables_are_set_only_on_change) {
  ASSERT_TRUE(S.sampler_heap);
  ASSERT_FALSE(gpu_failed(S.allocators[0]->Reset()));
  ASSERT_FALSE(gpu_failed(S.list->Reset(S.allocators[0], nullptr)));
  S.list->SetGraphicsRootSignature(S.vp_root);
  GpuDescriptorHeap* heaps[2] = {S.srv_heap, S.sampler_heap};
  S.list->SetDescriptorHeaps(2, heaps);
  DrawRecord r{};
  r.tex[2] = unit(0x00080501, 0x02020000);
  r.tex[3] = unit(0x00080501, 0x02020000);  // same key
  r.tex[5] = unit(0x00000004, 0, 0, 0x80336699);
  int32_t current[16];
  for (int32_t& c : current) c = -1;
  legacy_select_samplers(r, current);
  EXPECT_EQ(current[0], 0);  // unbound unit 0: point, clamp
  EXPECT_EQ(current[1], 1);  // other unbound units: linear, wrap
  EXPECT_EQ(current[2], 2);
  EXPECT_EQ(current[3], 2);
  EXPECT_EQ(current[5], 3);
  // Two fixed samplers plus one for each distinct key: units 2 and 3 share theirs, unit 5 adds the
  // other.
  EXPECT_EQ(S.samplers_used, 4u);
  legacy_select_samplers(r, current);  // nothing new
  EXPECT_EQ(S.samplers_used, 4u);
  S.samplers_used = kLegacySamplerKeys;  // a full table falls back to the fixed ones
  r.tex[6] = unit(0x00020202, 0);
  legacy_select_samplers(r, current);
  EXPECT_EQ(current[6], 1);
  S.list->Close();
  for (auto& m : S.device->TakeInfoMessages()) EXPECT_LT(m.severity, 2) << m.text;
}

}  // namespace
