// The guest-texture cache on the CPU driver: upload once, re-check once per frame,
// re-upload on a sampled change, the full table, refused formats and ranges, and the
// units served by offscreen targets.
#include "render_legacy/texture_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "render_legacy/state_keys.h"
#include "render_legacy/texture_layout.h"
#include "tests/render_legacy/recording_fixture.h"

namespace {

LegacyState& S = g_legacy;
LegacyTextureCache& C = legacy_texture_cache;

class TextureCache : public LegacyOpenListGpu {
 protected:
  static LegacyTexBinding tex(uint32_t ea, uint32_t w, uint32_t h, uint32_t format = 0x85) {
    LegacyTexBinding b{};
    b.bound = 1, b.ea = ea, b.offset = ea, b.width = w, b.height = h, b.format = format;
    return b;
  }
  // Records that each sample the binding at unit 0.
  void records(uint32_t n, const LegacyTexBinding& b) {
    for (uint32_t i = 0; i < n; ++i) {
      S.records[i] = {};
      S.records[i].is_vp = 1;
      S.records[i].tex[0] = b;
      for (int32_t& z : S.records[i].tex_zeta) z = -1;
    }
    S.record_count = n;
  }
  // Level 0 of a texture as host texels.
  std::vector<uint8_t> read_back(GpuResource* t, uint32_t w, uint32_t h) {
    tw_readback r = tw_record_readback(t, w, h, kFmtR8G8B8A8Unorm, 4, kStatePixelShaderResource);
    submit();
    open();
    return tw_take_rows(r);
  }
};

TEST_F(TextureCache, one_texture_on_many_records_is_uploaded_once_and_rechecked_once_a_frame) {
  const uint32_t ea = 0x00300000;
  // 4x4 swizzled A8R8G8B8: texel at Morton index i holds A=0xFF, R=i, G=2i, B=3i.
  for (uint32_t i = 0; i < 16; ++i) tw_put_u32s(ea + 4 * i, {0xFF000000u | i << 16 | (2 * i) << 8 | 3 * i});
  records(100, tex(ea, 4, 4));
  legacy_texture_prepass();
  EXPECT_EQ(C.uploads, 1u);
  EXPECT_EQ(C.checks, 0u);
  LegacyTextureEntry* e = legacy_texture_lookup(tex(ea, 4, 4), 0);
  ASSERT_TRUE(e);
  std::vector<uint8_t> px = read_back(e->texture, 4, 4);
  // (1, 0) is Morton index 1, (0, 1) index 2, (3, 3) index 15.
  EXPECT_EQ(std::vector<uint8_t>(px.begin() + 4, px.begin() + 8), (std::vector<uint8_t>{1, 2, 3, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(px.begin() + 16, px.begin() + 20), (std::vector<uint8_t>{2, 4, 6, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(px.end() - 4, px.end()), (std::vector<uint8_t>{15, 30, 45, 0xFF}));

  legacy_texture_prepass();  // next frame, unchanged: one check, no upload
  EXPECT_EQ(C.uploads, 1u);
  EXPECT_EQ(C.checks, 1u);
  guest_write32(ea + 4 * 15, 0xFF0A0B0C);  // a sampled word changes
  legacy_texture_prepass();
  EXPECT_EQ(C.uploads, 2u);
  px = read_back(e->texture, 4, 4);
  EXPECT_EQ(std::vector<uint8_t>(px.end() - 4, px.end()), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0xFF}));
}

TEST_F(TextureCache, refused_formats_and_ranges_get_no_entry) {
  for (uint32_t format : {0x82u, 0x9Au}) {
    records(1, tex(0x00300000, 4, 4, format));
    legacy_texture_prepass();
  }
  EXPECT_EQ(C.uploads, 0u);
  EXPECT_EQ(legacy_texture_lookup(tex(0xFFFFFF00u, 64, 64), 0), nullptr);  // runs off the space
  EXPECT_EQ(legacy_texture_lookup(tex(0x00300000, 0, 64), 0), nullptr);
  EXPECT_EQ(C.uploads, 0u);
  for (const LegacyTextureEntry& e : C.entries) EXPECT_FALSE(e.validated);
}

TEST_F(TextureCache, a_full_frame_refuses_the_193rd_texture_until_the_next_frame_takes_the_oldest) {
  legacy_texture_cache_new_frame();
  ++C.frame_count;
  for (uint32_t i = 0; i < kLegacyTextureEntries; ++i)
    ASSERT_TRUE(legacy_texture_lookup(tex(0x00300000 + i * 0x100, 4, 4), 0)) << i;
  const LegacyTexBinding extra = tex(0x00400000, 4, 4);
  EXPECT_EQ(legacy_texture_lookup(extra, 0), nullptr);
  legacy_texture_cache_new_frame();
  ++C.frame_count;
  for (uint32_t i = 1; i < kLegacyTextureEntries; ++i) legacy_texture_lookup(tex(0x00300000 + i * 0x100, 4, 4), 0);
  LegacyTextureEntry* e = legacy_texture_lookup(extra, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e, &C.entries[0]);  // the entry of the texture not used in this frame
}

TEST_F(TextureCache, units_at_an_offscreen_target_sample_it_and_name_its_slots) {
  const uint32_t off = 0x00500000;
  legacy_create_offscreen_target(off, 8, 8, 8);
  records(2, tex(off, 8, 8));
  S.records[1].tex[0].offset = 0;  // the guest texture itself
  legacy_ensure_zeta_target(off, 8, 8);
  legacy_texture_prepass();
  EXPECT_EQ(S.records[0].tex_rt[0], legacy_offscreen_slot(off));
  EXPECT_EQ(S.records[0].tex_zeta[0], legacy_zeta_slot(off));
  EXPECT_EQ(S.records[0].tex_rt[1], -1);
  EXPECT_EQ(S.records[1].tex_rt[0], -1);
  EXPECT_EQ(C.uploads, 1u);  // only the record without the offset read guest memory
}

TEST_F(TextureCache, screen_sized_units_sample_the_frame_copy_unless_a_depth_copy_serves_them) {
  GpuResource* bb = S.back_buffers[0];
  GpuBarrier to{bb, kAllSubresources, kStatePresent, kStateRenderTarget};
  S.list->ResourceBarrier(1, &to);
  GpuCpuHandle rtv = S.rtv_heap->GetCPUDescriptorHandleForHeapStart();
  const float colour[4] = {1.0f, 0.0f, 1.0f, 1.0f};
  S.list->ClearRenderTargetView(rtv, colour, 0, nullptr);
  legacy_screen_as_texture(0);
  GpuBarrier back{bb, kAllSubresources, kStateRenderTarget, kStatePresent};
  S.list->ResourceBarrier(1, &back);
  ASSERT_TRUE(C.frame_copy);
  std::vector<uint8_t> px = read_back(C.frame_copy, S.width, S.height);
  EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), (std::vector<uint8_t>{255, 0, 255, 255}));

  const uint32_t off = 0x00600000, zoff = 0x00700000;
  legacy_create_offscreen_target(off, 0, 0, 8);
  legacy_create_offscreen_target(zoff, 0, 0, 8);
  legacy_ensure_zeta_target(zoff, S.width, S.height);
  records(2, tex(off, S.width, S.height));
  S.records[1].tex[0] = tex(zoff, S.width, S.height);
  legacy_texture_prepass();
  EXPECT_EQ(S.records[0].tex_rt[0], -1);  // the frame copy, over the target at the offset
  EXPECT_EQ(S.records[1].tex_rt[0], legacy_offscreen_slot(zoff));  // the depth copy wins
  EXPECT_EQ(S.records[1].tex_zeta[0], legacy_zeta_slot(zoff));
  EXPECT_EQ(C.uploads, 0u);
}

}  // namespace
