// Offscreen colour targets seeded from guest memory, their slots and eviction, the
// zeta targets' growth and eviction, and the replay's target pass, on the CPU driver.
#include "render_legacy/offscreen_targets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "render_legacy/state_keys.h"
#include "render_legacy/texture_layout.h"
#include "tests/render_legacy/recording_fixture.h"

namespace {

LegacyState& S = g_legacy;

class OffscreenTargets : public LegacyOpenListGpu {
 protected:
  // The bytes of colour target slot, read back through a copy.
  std::vector<uint8_t> read_back(int slot, uint32_t bpp) {
    LegacyColorTarget& t = S.color_targets[slot];
    tw_readback r = tw_record_readback(t.resource, t.width, t.height, t.format, bpp, t.state);
    submit();
    open();
    return tw_take_rows(r);
  }
};

TEST_F(OffscreenTargets, new_target_is_seeded_from_guest_memory_in_host_byte_order) {
  struct Case {
    uint32_t rsx_format, bpp, format;
    std::vector<uint8_t> guest, host;  // one 2x1 surface
  } cases[] = {
      {0x08, 4, kFmtR8G8B8A8Unorm, {0x80, 1, 2, 3, 0xFF, 4, 5, 6}, {1, 2, 3, 0x80, 4, 5, 6, 0xFF}},
      {0x0B, 8, kFmtR16G16B16A16Float, {0x3C, 0x00, 0x38, 0x00, 0, 1, 0, 2, 0xBC, 0, 0, 3, 0, 4, 0, 5},
       {0x00, 0x3C, 0x00, 0x38, 1, 0, 2, 0, 0, 0xBC, 3, 0, 4, 0, 5, 0}},
      {0x0D, 4, kFmtR32Float, {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0}, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}},
  };
  const uint32_t base = 0x00100000;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    uint32_t off = base + uint32_t(i) * 0x1000;
    for (size_t b = 0; b < c.guest.size(); ++b) guest_write8(off + uint32_t(b), c.guest[b]);
    tw_stderr_watch out(1);
    legacy_create_offscreen_target(off, 2, 1, c.rsx_format);
    std::string text = out.stop();
    int slot = legacy_offscreen_slot(off);
    ASSERT_EQ(slot, int(i));
    EXPECT_EQ(text, "[D3D12] offscreen RT " + std::to_string(i) + ": off=0x" +
                        (std::stringstream() << std::hex << std::uppercase << off).str() + " 2x1 (render-to-texture)\n");
    const LegacyColorTarget& t = S.color_targets[slot];
    EXPECT_EQ(t.format, c.format);
    EXPECT_EQ(t.state, uint32_t(kStatePixelShaderResource));
    EXPECT_TRUE(t.upload);
    EXPECT_EQ(read_back(slot, c.bpp), c.host) << std::hex << c.rsx_format;
  }
  // RT_FORCE_RGBA8 makes a float surface an RGBA8 target.
  setenv("RT_FORCE_RGBA8", "1", 1);
  env_cache_reset();
  uint32_t bpp = 0;
  EXPECT_EQ(legacy_color_target_format(0x0B, &bpp), uint32_t(kFmtR8G8B8A8Unorm));
  EXPECT_EQ(bpp, 4u);
  unsetenv("RT_FORCE_RGBA8");
  env_cache_reset();
}

TEST_F(OffscreenTargets, slots_are_reused_recreated_and_evicted_by_frame_use) {
  legacy_create_offscreen_target(0, 4, 4, 8);  // offset 0 is the screen
  EXPECT_EQ(S.color_targets[0].resource, nullptr);
  legacy_create_offscreen_target(0x10000, 0, 0, 8);  // clip size 0: the back buffer's
  ASSERT_EQ(legacy_offscreen_slot(0x10000), 0);
  EXPECT_EQ(S.color_targets[0].width, 1280u);
  EXPECT_EQ(S.color_targets[0].height, 720u);
  legacy_create_offscreen_target(0x10000, 8, 4, 8);  // another size: same slot, new texture
  ASSERT_EQ(legacy_offscreen_slot(0x10000), 0);
  EXPECT_EQ(S.color_targets[0].width, 8u);
  GpuResource* kept = S.color_targets[0].resource;
  legacy_create_offscreen_target(0x10000, 8, 4, 8);
  EXPECT_EQ(S.color_targets[0].resource, kept);  // looked up, not re-created
  for (uint32_t i = 1; i < 16; ++i) legacy_create_offscreen_target(0x10000 + i * 0x1000, 4, 4, 8);
  legacy_create_offscreen_target(0x90000, 4, 4, 8);  // the 17th in one frame
  EXPECT_EQ(legacy_offscreen_slot(0x90000), -1);
  legacy_clear_target_used_flags();
  legacy_create_offscreen_target(0x13000, 4, 4, 8);   // asked for again in the next frame
  legacy_create_offscreen_target(0x90000, 4, 4, 8);
  EXPECT_EQ(legacy_offscreen_slot(0x90000), 0);  // the first slot not asked for
  EXPECT_EQ(legacy_offscreen_slot(0x10000), -1);
  EXPECT_EQ(legacy_offscreen_slot(0x13000), 3);
}

TEST_F(OffscreenTargets, surface_outside_or_never_written_in_guest_memory_gets_an_unseeded_target) {
  for (uint32_t off : {0xFFFFFF00u, 0x00E00000u}) {  // the top of the space; memory never written
    legacy_create_offscreen_target(off, 64, 64, 8);
    int slot = legacy_offscreen_slot(off);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(S.color_targets[slot].upload, nullptr);
    EXPECT_EQ(S.color_targets[slot].state, uint32_t(kStatePixelShaderResource));
  }
}

TEST_F(OffscreenTargets, zeta_targets_grow_only_and_evict_by_last_used_frame) {
  legacy_ensure_zeta_target(0x200000, 64, 32);
  int z = legacy_zeta_slot(0x200000);
  ASSERT_EQ(z, 0);
  GpuResource* first = S.zeta_targets[0].resource;
  EXPECT_EQ(S.zeta_targets[0].converted_generation, 0xFFFFFFFFu);
  EXPECT_EQ(S.zeta_targets[0].state, uint32_t(kStateDepthWrite));
  legacy_ensure_zeta_target(0x200000, 16, 16);  // smaller: kept
  EXPECT_EQ(S.zeta_targets[0].resource, first);
  EXPECT_EQ(S.zeta_targets[0].width, 64u);
  legacy_ensure_zeta_target(0x200000, 128, 8);  // wider only: re-created, old height
  EXPECT_EQ(legacy_zeta_slot(0x200000), 0);
  EXPECT_EQ(S.zeta_targets[0].width, 128u);
  EXPECT_EQ(S.zeta_targets[0].height, 32u);
  for (uint32_t i = 1; i < 6; ++i) legacy_ensure_zeta_target(0x200000 + i * 0x10000, 8, 8);
  legacy_ensure_zeta_target(0x300000, 8, 8);  // a seventh in the same frame
  EXPECT_EQ(legacy_zeta_slot(0x300000), -1);
  ++S.frame_counter;
  legacy_ensure_zeta_target(0x210000, 8, 8);
  legacy_ensure_zeta_target(0x300000, 8, 8);
  EXPECT_EQ(legacy_zeta_slot(0x300000), 0);  // the first slot not used this frame
  EXPECT_EQ(legacy_zeta_slot(0x200000), -1);
  legacy_ensure_zeta_target(0x400000, 0, 8);  // a zero size asks for nothing
  EXPECT_EQ(legacy_zeta_slot(0x400000), -1);
}

TEST_F(OffscreenTargets, target_pass_makes_the_frames_targets_and_depth_receivers) {
  auto record = [](uint32_t i, uint32_t rt, uint32_t zeta) {
    DrawRecord& r = S.records[i];
    r = {};
    r.is_vp = 1, r.rt = rt, r.zeta = zeta, r.rt_width = 32, r.rt_height = 16, r.surface_format = 0x0B;
    for (int32_t& z : r.tex_zeta) z = 5;
  };
  record(0, 0x20000, 0x40000);
  S.records[0].mrt[1] = 0x30000;
  record(1, 0, 0x50000);      // the screen with a depth buffer
  record(2, 0, 0);            // samples the zeta surface of record 0
  S.records[2].tex[3].bound = 1, S.records[2].tex[3].offset = 0x40000;
  S.record_count = 3;
  legacy_clear_target_used_flags();
  legacy_prepare_targets();
  int c = legacy_offscreen_slot(0x20000);
  ASSERT_GE(c, 0);
  EXPECT_EQ(S.color_targets[c].format, uint32_t(kFmtR16G16B16A16Float));
  EXPECT_GE(legacy_offscreen_slot(0x30000), 0);
  ASSERT_GE(legacy_zeta_slot(0x40000), 0);
  EXPECT_EQ(legacy_zeta_slot(0x50000), -1);  // the screen keeps the back buffer's depth
  int d = legacy_offscreen_slot(0x40000);     // receives the converted depth
  ASSERT_GE(d, 0);
  EXPECT_EQ(S.color_targets[d].format, uint32_t(kFmtR8G8B8A8Unorm));
  EXPECT_EQ(S.color_targets[d].width, 32u);
  EXPECT_EQ(S.color_targets[d].height, 16u);
  for (uint32_t i = 0; i < 3; ++i)
    for (int32_t z : S.records[i].tex_zeta) EXPECT_EQ(z, -1);

  setenv("RSX_DISPLAY_ZETA", "1", 1);
  env_cache_reset();
  legacy_prepare_targets();
  int s = legacy_zeta_slot(0x50000);
  ASSERT_GE(s, 0);
  EXPECT_EQ(S.zeta_targets[s].width, 1280u);
  EXPECT_EQ(S.zeta_targets[s].height, 720u);
  unsetenv("RSX_DISPLAY_ZETA");
  env_cache_reset();
}

}  // namespace

namespace {

// A seeded target read back from the GPU lands in the BMP bottom-up as B, G, R, and
// stays in its state.
TEST_F(OffscreenTargets, texture_dump_writes_the_gpu_texture_as_a_bmp) {
  const uint32_t off = 0x00120000;
  const uint8_t guest[2][2][4] = {{{0xFF, 10, 20, 30}, {0xFF, 40, 50, 60}}, {{0xFF, 70, 80, 90}, {0xFF, 1, 2, 3}}};
  for (uint32_t i = 0; i < 16; ++i) guest_write8(off + i, (&guest[0][0][0])[i]);
  legacy_create_offscreen_target(off, 2, 2, 8);
  int slot = legacy_offscreen_slot(off);
  ASSERT_GE(slot, 0);
  submit();
  const std::string path = (std::filesystem::temp_directory_path() / ("tw_dump_" + std::to_string(getpid()) + ".bmp")).string();
  legacy_dump_texture_bmp(S.color_targets[slot].resource, 2, 2, kFmtR8G8B8A8Unorm, kStatePixelShaderResource, 0,
                          path.c_str());
  open();
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
  ASSERT_EQ(b.size(), 54u + 16u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()),
            (std::vector<uint8_t>{90, 80, 70, 3, 2, 1, 0, 0, 30, 20, 10, 60, 50, 40, 0, 0}));
  std::filesystem::remove(path);
  // The state is as before: the target reads back again.
  EXPECT_EQ(read_back(slot, 4)[0], 10);
  legacy_dump_texture_bmp(nullptr, 2, 2, kFmtR8G8B8A8Unorm, kStatePixelShaderResource, 0, path.c_str());
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace

namespace {

// Depth 0.5 / stencil 7 and depth 1.0 / stencil 7 of a zeta target, converted into the
// colour target at its offset: red depth bits 8-15, green 0-7, blue stencil, alpha 16-23.
TEST_F(OffscreenTargets, sampled_depth_is_converted_once_per_write_into_the_paired_colour_target) {
  const uint32_t off = 0x00140000;
  legacy_ensure_zeta_target(off, 4, 4);
  int m = legacy_zeta_slot(off);
  ASSERT_GE(m, 0);
  legacy_create_offscreen_target(off, 4, 4, 8);
  int c = legacy_offscreen_slot(off);
  ASSERT_GE(c, 0);
  DrawRecord r{};
  for (int32_t& z : r.tex_zeta) z = -1;
  for (int32_t& t : r.tex_rt) t = -1;
  r.tex_zeta[2] = m, r.tex_rt[2] = c;
  GpuCpuHandle dsv = S.zeta_dsv_heap->GetCPUDescriptorHandleForHeapStart();
  dsv.ptr += uint64_t(m) * S.device->GetDescriptorHandleIncrementSize(kHeapDsv);
  struct Case {
    float depth;
    std::vector<uint8_t> rgba;
  } cases[] = {{0.5f, {0, 0, 7, 128}}, {1.0f, {255, 255, 7, 255}}};
  for (const Case& k : cases) {
    S.list->ClearDepthStencilView(dsv, 3, k.depth, 7, 0, nullptr);
    ++S.zeta_targets[m].write_generation;
    EXPECT_TRUE(legacy_convert_sampled_depth(r, -1));
    EXPECT_EQ(S.zeta_targets[m].converted_generation, S.zeta_targets[m].write_generation);
    EXPECT_EQ(S.zeta_targets[m].state, uint32_t(kStateDepthWrite));
    EXPECT_EQ(S.color_targets[c].state, uint32_t(kStateRenderTarget));
    std::vector<uint8_t> px = read_back(c, 4);
    EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), k.rgba) << k.depth;
    EXPECT_EQ(std::vector<uint8_t>(px.end() - 4, px.end()), k.rgba) << k.depth;
  }
  // Not written since: no pass; nor for the zeta target bound as depth.
  EXPECT_FALSE(legacy_convert_sampled_depth(r, -1));
  ++S.zeta_targets[m].write_generation;
  EXPECT_FALSE(legacy_convert_sampled_depth(r, m));
}

}  // namespace
