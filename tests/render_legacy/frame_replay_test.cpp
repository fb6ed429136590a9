// The frame replay on the CPU driver: records built as the recording leaves them,
// replayed by render_frame, and the back buffer, offscreen targets and captures read
// back afterwards; no validation error on the way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "render_legacy/legacy_replay_diag.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/texture_cache.h"
#include "tests/render_legacy/shader_path_fixture.h"
#include "host/time.h"
#include "tests/support/stderr_watch.h"

namespace {

struct Rgba {
  float v[4];
};
using Pixel = std::vector<int>;

class FrameReplay : public ShaderPathTest {
 protected:
  static constexpr uint32_t kTexFp = kFpAddr + 0x1000;
  void SetUp() override {
    ShaderPathTest::SetUp();
    load(vs());
    tw_stderr_watch quiet(1);
    legacy_vp_pipeline_init();
    ASSERT_EQ(vp_translate_per_draw(&st_), 0);
    quiet.stop();
    ASSERT_TRUE(P.vp_pipeline_ready);
    put_fp(kFpAddr, fp_colour_program());
    put_fp(kTexFp, fpa::assemble({fpa::I(0x17).dst(0).in(4).s0(fpa::src(fpa::kInput)).tex(0)}));
    S.record_count = 0;
    S.fixed_write_offset = 0;
    S.device->TakeInfoMessages();
  }
  void TearDown() override {
    for (auto& m : S.device->TakeInfoMessages()) EXPECT_LT(m.severity, 2) << m.text;
    S.record_count = 0;
    ShaderPathTest::TearDown();
  }
  // Position from attribute 0, colour 0 from attribute 3, texture coordinate 0 from 8.
  static std::vector<uint32_t> vs() {
    using namespace vpa;
    return assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                     I().vec(1).s0(src(kInput)).in(3).vmask("xyzw").out(1),
                     I().vec(1).s0(src(kInput)).in(8).vmask("xyzw").out(7)});
  }
  DrawRecord& add() {
    DrawRecord& r = S.records[S.record_count];
    r = {};
    r.cb_slot = S.record_count++;
    for (int32_t& z : r.tex_zeta) z = -1;
    for (int32_t& t : r.tex_rt) t = -1;
    return r;
  }
  // A vertex-program quad over NDC (x0, y0)-(x1, y1) at depth z, texture coordinates
  // spanning 0-1, with fragment program fp (0: the pass pipeline).
  DrawRecord& quad(float x0, float y0, float x1, float y1, Rgba c, uint32_t fp, float z = 0.5f) {
    DrawRecord& r = add();
    const float corner[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x0, y1}, {x1, y0}, {x1, y1}};
    uint8_t* half = S.vp_vb_ptr + uint64_t(S.parity) * (kLegacyVpVbBytes / 2);
    for (int v = 0; v < 6; ++v) {
      float a[64] = {};
      a[0] = corner[v][0], a[1] = corner[v][1], a[2] = z, a[3] = 1;
      for (int i = 0; i < 4; ++i) a[12 + i] = c.v[i];
      a[32] = (corner[v][0] - x0) / (x1 - x0), a[33] = (y1 - corner[v][1]) / (y1 - y0);
      std::memcpy(half + uint64_t(next_vertex_ + v) * kLegacyVpVertex, a, sizeof a);
    }
    float* k = reinterpret_cast<float*>(S.vp_cb_ptr + (uint64_t(S.parity) * kLegacyRecords + r.cb_slot) * kLegacyVpSlotBytes);
    std::memset(k, 0, kLegacyVpSlotBytes);
    k[512 * 4 + 0] = k[512 * 4 + 1] = k[512 * 4 + 2] = k[512 * 4 + 3] = 1;
    std::memset(S.vp_cb2_ptr + (uint64_t(S.parity) * kLegacyRecords + r.cb_slot) * kLegacyFpSlotBytes, 0,
                kLegacyFpSlotBytes);
    r.is_vp = 1;
    r.vbofs = next_vertex_ * kLegacyVpVertex;
    r.cnt = 6;
    next_vertex_ += 6;
    r.fp = fp;
    r.ctrl = 0x40;
    r.cmask = 0xF;
    r.vs_idx = 0;
    r.topo = kTopoTriangleList;
    r.viewport[2] = S.width, r.viewport[3] = S.height;
    return r;
  }
  // Unit 0 bound to RSX offset off, a w x h A8R8G8B8 texture, point sampled.
  static void sample(DrawRecord& r, uint32_t off, uint32_t w, uint32_t h) {
    LegacyTexBinding& b = r.tex[0];
    b = {};
    b.bound = 1, b.offset = off, b.ea = off, b.width = w, b.height = h, b.format = 0x85;
    b.filter = 1u << 16 | 1u << 24;
    b.address = 3 | 3 << 8 | 3 << 16;
  }
  DrawRecord& clear(uint32_t mask, Rgba c, float depth = 1.0f, uint8_t stencil = 0) {
    DrawRecord& r = add();
    r.is_vp = 1, r.is_clear = 1, r.clear_mask = mask, r.clear_depth = depth, r.clear_stencil = stencil;
    std::memcpy(r.clear_rgba, c.v, sizeof c.v);
    return r;
  }
  static void target(DrawRecord& r, uint32_t rt, uint32_t w, uint32_t h) {
    r.rt = rt, r.rt_width = w, r.rt_height = h, r.surface_format = 8;
  }
  // A fixed-pipeline draw of n 36-byte vertices (position, colour).
  void fixed(uint32_t topo, std::vector<std::vector<float>> verts) {
    DrawRecord& r = add();
    r.topo = topo;
    r.vbofs = S.fixed_write_offset;
    r.cnt = uint32_t(verts.size());
    for (auto& v : verts) {
      float f[9] = {v[0], v[1], 0, v[2], v[3], v[4], 1, 0, 0};
      std::memcpy(S.fixed_vb_ptr + S.fixed_write_offset, f, sizeof f);
      S.fixed_write_offset += kLegacyFixedVertex;
    }
  }
  // Replays; answers the back buffer that was drawn, read back.
  std::vector<uint8_t> replay() {
    uint32_t slot = S.frame_index;
    next_vertex_ = 0;
    render_frame();
    return read_texture(S.back_buffers[slot], S.width, S.height, kStatePresent);
  }
  std::vector<uint8_t> read_texture(GpuResource* t, uint32_t w, uint32_t h, uint32_t state) {
    wait_for_gpu();
    EXPECT_EQ(S.allocators[S.frame_index]->Reset(), kGpuOk);
    EXPECT_EQ(S.list->Reset(S.allocators[S.frame_index], nullptr), kGpuOk);
    tw_readback r = tw_record_readback(t, w, h, kFmtR8G8B8A8Unorm, 4, state);
    S.list->Close();
    S.queue->ExecuteCommandLists(1, &S.list);
    wait_for_gpu();
    width_ = w;
    return tw_take_rows(r);
  }
  Pixel at(const std::vector<uint8_t>& img, uint32_t x, uint32_t y) const {
    const uint8_t* p = &img[(size_t(y) * width_ + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  uint32_t next_vertex_ = 0;
  uint32_t width_ = 0;
};

const Pixel kClearPixel = {0, 0, 26, 255};

TEST_F(FrameReplay, empty_replay_clears_the_back_buffer_and_ends_the_frame) {
  uint64_t n = S.frame_counter;
  uint32_t parity = S.parity;
  uint32_t index = S.frame_index;
  auto img = replay();
  EXPECT_EQ(at(img, 0, 0), kClearPixel);
  EXPECT_EQ(at(img, 1279, 719), kClearPixel);
  EXPECT_EQ(S.frame_counter, n + 1);
  EXPECT_EQ(S.parity, 1 - parity);
  EXPECT_NE(S.frame_index, index);  // presented: the next back buffer
  // Without the present flag the back buffer stays.
  S.present_flag = 0;
  index = S.frame_index;
  replay();
  S.present_flag = 1;
  EXPECT_EQ(S.frame_index, index);
  // Fast-forward: a replay within 4 ms of the last present is not presented (the
  // last present is placed ahead of now, whatever the replay itself takes).
  S.fast_forward = 1;
  index = S.frame_index;
  S.last_present_ticks = host_perf_counter() + host_perf_frequency();
  clear(0, {{0, 0, 0, 0}});
  replay();
  EXPECT_EQ(S.frame_index, index);
  EXPECT_EQ(S.record_count, 0u);  // consumed all the same
  S.last_present_ticks = host_perf_counter() - host_perf_frequency();
  replay();
  S.fast_forward = 0;
  EXPECT_NE(S.frame_index, index);
}

TEST_F(FrameReplay, fixed_records_draw_before_every_vertex_program_record) {
  // Recorded first: a red quad over the left half; then a green fixed line across the
  // screen and a blue fixed point on the right.
  quad(-1, -1, 0, 1, {{1, 0, 0, 1}}, fp_word(kFpAddr));
  const float y = 1.0f - 2.0f * 360.5f / 720.0f;
  fixed(kTopoLineList, {{-1, y, 0, 1, 0}, {1, y, 0, 1, 0}});
  const float px = 2.0f * 1000.5f / 1280.0f - 1, py = 1.0f - 2.0f * 100.5f / 720.0f;
  fixed(kTopoPointList, {{px, py, 0, 0, 1}});
  uint32_t records = S.record_count;
  auto img = replay();
  EXPECT_EQ(at(img, 320, 360), Pixel({255, 0, 0, 255}));  // the later quad covers the line
  EXPECT_EQ(at(img, 960, 360), Pixel({0, 255, 0, 255}));
  EXPECT_EQ(at(img, 1000, 100), Pixel({0, 0, 255, 255}));
  EXPECT_EQ(at(img, 960, 200), kClearPixel);
  EXPECT_EQ(S.last_frame_records.load(), records);
  EXPECT_EQ(S.record_count, 0u);
  EXPECT_EQ(S.fixed_write_offset, 0u);
}

TEST_F(FrameReplay, fixed_transform_comes_from_the_first_four_constants_unless_all_are_zero) {
  // Constants scaling x by 0.5: the line from -1 to 0 lands on the second quarter.
  const float m[16] = {0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::memcpy(st_.transform_constants, m, sizeof m);
  const float y = 1.0f - 2.0f * 360.5f / 720.0f;
  fixed(kTopoLineList, {{-1, y, 1, 1, 1}, {0, y, 1, 1, 1}});
  auto img = replay();
  EXPECT_EQ(at(img, 100, 360), kClearPixel);
  EXPECT_EQ(at(img, 500, 360), Pixel({255, 255, 255, 255}));
  std::memset(st_.transform_constants, 0, sizeof m);
  fixed(kTopoLineList, {{-1, y, 1, 1, 1}, {0, y, 1, 1, 1}});
  img = replay();
  EXPECT_EQ(at(img, 100, 360), Pixel({255, 255, 255, 255}));
}

TEST_F(FrameReplay, failed_atlas_reupload_leaves_no_freed_atlas_for_the_fixed_pass) {
  // A 16 x 16 atlas of full coverage, then a re-upload that fails after the old atlas
  // went: the fixed quads of this and the next frame draw untextured.
  struct Case {
    const char* what;
    uint32_t addr, fail_texture;
  } cases[] = {{"range past guest memory", 0xFFFFFFF0u, 0}, {"texture creation fails", 0x300000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint32_t i = 0; i < 256; ++i) guest_write8(0x300000 + i, 0xFF);
    S.atlas_bound = 1, S.atlas_dirty = 1, S.atlas_addr = 0x300000, S.atlas_width = 16, S.atlas_height = 16;
    auto atlas_quad = [&](float r, float g) {
      fixed(kTopoTriangleList, {{-1, -1, r, g, 0}, {0, -1, r, g, 0}, {-1, 1, r, g, 0},
                                {-1, 1, r, g, 0}, {0, -1, r, g, 0}, {0, 1, r, g, 0}});
      S.records[S.record_count - 1].atlas = 1;
    };
    atlas_quad(0, 1);
    auto img = replay();
    ASSERT_EQ(S.atlas_uploaded, 1u);
    EXPECT_EQ(at(img, 320, 360), Pixel({0, 255, 0, 255}));
    S.atlas_dirty = 1, S.atlas_addr = c.addr;
    for (int frame = 0; frame < 2; ++frame) {
      gpu_test_hooks().fail_texture_at = c.fail_texture;
      atlas_quad(1, 0);
      img = replay();
      EXPECT_EQ(S.atlas_uploaded, 0u);
      EXPECT_EQ(at(img, 320, 360), Pixel({255, 0, 0, 255})) << frame;
    }
    gpu_test_hooks().fail_texture_at = 0;
  }
}

TEST_F(FrameReplay, render_to_texture_draw_is_sampled_by_a_screen_quad) {
  DrawRecord& c = clear(0xF0, {{0, 0, 0, 1}});
  target(c, 0x300000, 64, 64);
  // Into the target: a green quad over its left half.
  DrawRecord& d = quad(-1, -1, 0, 1, {{0, 1, 0, 1}}, fp_word(kFpAddr));
  target(d, 0x300000, 64, 64);
  d.viewport[2] = 64, d.viewport[3] = 64;
  DrawRecord& s = quad(-1, -1, 1, 1, {{0, 0, 0, 1}}, fp_word(kTexFp));
  sample(s, 0x300000, 64, 64);
  tw_stderr_watch out(1);
  auto img = replay();
  std::string text = out.stop();
  EXPECT_NE(text.find("[D3D12] offscreen RT 0: off=0x300000 64x64 (render-to-texture)\n"), std::string::npos) << text;
  EXPECT_EQ(at(img, 100, 360), Pixel({0, 255, 0, 255}));
  EXPECT_EQ(at(img, 1100, 360), Pixel({0, 0, 0, 255}));
  EXPECT_EQ(S.color_targets[0].state, uint32_t(kStatePixelShaderResource));
}

TEST_F(FrameReplay, clear_of_four_targets_clears_each_and_leaves_the_screen) {
  DrawRecord& c = clear(0xF0, {{1, 0.5f, 0, 1}});
  target(c, 0x310000, 16, 16);
  c.mrt[0] = 0x320000, c.mrt[1] = 0x330000, c.mrt[2] = 0x340000;
  auto img = replay();
  EXPECT_EQ(at(img, 8, 8), kClearPixel);
  for (uint32_t off : {0x310000u, 0x320000u, 0x330000u, 0x340000u}) {
    int slot = legacy_offscreen_slot(off);
    ASSERT_GE(slot, 0) << std::hex << off;
    LegacyColorTarget& t = S.color_targets[slot];
    auto px = read_texture(t.resource, 16, 16, t.state);
    EXPECT_EQ(at(px, 3, 3), Pixel({255, 128, 0, 255})) << std::hex << off;
  }
}

TEST_F(FrameReplay, viewports_that_are_too_small_or_leave_the_target_use_the_whole_target) {
  struct Case {
    uint32_t vp[4];
    bool whole;
  } cases[] = {{{0, 0, 1, 1}, true}, {{0, 0, 1280, 1}, true}, {{700, 0, 640, 360}, true}, {{0, 0, 640, 360}, false}};
  for (const Case& k : cases) {
    DrawRecord& r = quad(-1, -1, 1, 1, {{1, 1, 0, 1}}, fp_word(kFpAddr));
    std::memcpy(r.viewport, k.vp, sizeof k.vp);
    auto img = replay();
    EXPECT_EQ(at(img, 100, 100), Pixel({255, 255, 0, 255})) << k.vp[0] << "," << k.vp[2];
    EXPECT_EQ(at(img, 1200, 700), k.whole ? Pixel({255, 255, 0, 255}) : kClearPixel) << k.vp[0] << "," << k.vp[2];
  }
}

TEST_F(FrameReplay, sub_viewport_is_remembered_and_captured_once_by_the_next_full_width_screen_draw) {
  setenv("SUBVP_RTT", "1", 1);
  setenv("SUBVP_DBG", "1", 1);
  env_cache_reset();
  for (uint32_t i = 0; i < S.subvp_count; ++i) S.subvp_captures[i] = {};
  S.subvp_count = 0;
  tw_stderr_watch out;
  for (int frame = 0; frame < 2; ++frame) {
    DrawRecord& small = quad(-1, -1, 1, 1, {{1, 0, 0, 1}}, fp_word(kFpAddr));
    small.viewport[2] = 640, small.viewport[3] = 360;
    quad(-1, -1, 1, 1, {{0, 1, 0, 1}}, fp_word(kFpAddr)).viewport[3] = 0;  // full width
    quad(-1, -1, 1, 1, {{0, 1, 0, 1}}, fp_word(kFpAddr)).viewport[3] = 0;
    replay();
  }
  std::string all = out.stop(), text;
  for (size_t at = all.find("[SUBVP]"); at != std::string::npos; at = all.find("[SUBVP]", at + 1))
    text += all.substr(at, all.find('\n', at) + 1 - at);
  unsetenv("SUBVP_RTT");
  unsetenv("SUBVP_DBG");
  env_cache_reset();
  ASSERT_EQ(S.subvp_count, 1u);
  EXPECT_EQ(S.subvp_captures[0].width, 640u);
  EXPECT_EQ(text, "[SUBVP] captured 640x360 from (0,0)\n[SUBVP] captured 640x360 from (0,0)\n");
  ASSERT_TRUE(S.subvp_captures[0].texture);
  auto img = read_texture(S.subvp_captures[0].texture, 640, 360, kStatePixelShaderResource);
  EXPECT_EQ(at(img, 320, 180), Pixel({255, 0, 0, 255}));
}

TEST_F(FrameReplay, depth_target_sampled_as_a_texture_reads_depth_bytes_and_stencil) {
  struct Case {
    float depth;
    uint8_t stencil;
    Pixel want;
  } cases[] = {{0.5f, 7, {0, 0, 7, 128}}, {1.0f, 7, {255, 255, 7, 255}}};
  uint32_t off = 0x380000;
  for (const Case& k : cases) {
    DrawRecord& c = clear(0x03, {{0, 0, 0, 0}}, k.depth, k.stencil);
    c.zeta = off, c.zeta_only = 1, c.rt_width = 32, c.rt_height = 32;
    // The conversion skips the bound depth target: a screen draw rebinds first.
    quad(-1, -1, -0.9f, -0.9f, {{0, 0, 0, 1}}, fp_word(kFpAddr));
    DrawRecord& s = quad(-1, -1, 1, 1, {{0, 0, 0, 1}}, fp_word(kTexFp));
    sample(s, off, 32, 32);
    auto img = replay();
    int z = legacy_zeta_slot(off);
    int t = legacy_offscreen_slot(off);
    ASSERT_GE(z, 0);
    ASSERT_GE(t, 0);
    auto px = read_texture(S.color_targets[t].resource, 32, 32, S.color_targets[t].state);
    EXPECT_EQ(at(px, 16, 16), k.want) << k.depth;
    off += 0x10000;
  }
}

TEST_F(FrameReplay, screen_draw_after_an_offscreen_one_binds_the_back_buffer_with_a_cleared_depth) {
  // A near quad on the screen, then an offscreen draw, then a far quad on the screen
  // with a LESS test: the return to the screen cleared depth, so the far quad draws.
  const uint64_t less = 1 | 1ull << 1 | 1ull << 2;
  quad(-1, -1, 1, 1, {{1, 0, 0, 1}}, fp_word(kFpAddr), 0.1f).zs = less;
  DrawRecord& o = quad(-1, -1, 1, 1, {{0, 0, 1, 1}}, fp_word(kFpAddr));
  target(o, 0x390000, 16, 16);
  o.viewport[2] = o.viewport[3] = 16;
  quad(-1, -1, 1, 1, {{0, 1, 0, 1}}, fp_word(kFpAddr), 0.9f).zs = less;
  auto img = replay();
  EXPECT_EQ(at(img, 640, 360), Pixel({0, 255, 0, 255}));
}

TEST_F(FrameReplay, guest_frame_buffer_replaces_the_screen_in_its_rectangle) {
  setenv("GCM_GUEST_FB", "0x100000,4,2,16", 1);
  env_cache_reset();
  S.guest_fb_parsed = 0;
  for (uint32_t i = 0; i < 8; ++i) tw_put_u32s(0xC0100000u + 4 * i, {0x10203040u + (i << 24)});
  tw_stderr_watch out;
  auto img = replay();
  std::string text = out.stop();
  unsetenv("GCM_GUEST_FB");
  env_cache_reset();
  EXPECT_NE(text.find("[GUESTFB] presenting guest 0x00100000 4x2 pitch 16 -> backbuffer\n"), std::string::npos);
  // Guest bytes b0 b1 b2 b3 = 10 20 30 40 become (b2, b1, b0, 255).
  EXPECT_EQ(at(img, 0, 0), Pixel({0x30, 0x20, 0x10, 255}));
  EXPECT_EQ(at(img, 3, 1), Pixel({0x30, 0x20, 0x10 + 7, 255}));
  EXPECT_EQ(at(img, 4, 0), kClearPixel);
  EXPECT_EQ(at(img, 0, 2), kClearPixel);
}

TEST_F(FrameReplay, guest_frame_buffer_larger_than_the_screen_or_past_guest_memory_is_clipped) {
  // Rows past the top of the space stay as the buffer held them; the rectangle is
  // clipped to the back buffer; nothing is refused by the layer.
  for (const char* v : {"0x3FFFF000,2000,3,4096", "0x100000,2000,800,16"}) {
    setenv("GCM_GUEST_FB", v, 1);
    env_cache_reset();
    S.guest_fb_parsed = 0;
    if (S.guest_fb_upload) S.guest_fb_upload->Release(), S.guest_fb_upload = nullptr;
    tw_stderr_watch out(1);
    replay();
    out.stop();
    EXPECT_TRUE(S.guest_fb_upload) << v;
  }
  unsetenv("GCM_GUEST_FB");
  env_cache_reset();
  S.guest_fb_parsed = 0;
  if (S.guest_fb_upload) S.guest_fb_upload->Release(), S.guest_fb_upload = nullptr;
  // A missing pitch or a zero width switch the feature off for the run.
  for (const char* v : {"0x100000,4,2", "0x100000,0,2,16"}) {
    setenv("GCM_GUEST_FB", v, 1);
    env_cache_reset();
    S.guest_fb_parsed = 0;
    replay();
    EXPECT_FALSE(S.guest_fb_upload) << v;
  }
  unsetenv("GCM_GUEST_FB");
  env_cache_reset();
}

TEST_F(FrameReplay, indexed_records_draw_through_the_index_buffer) {
  // Two quads drawn from four vertices each through indices 0 1 2 2 1 3.
  for (int i = 0; i < 2; ++i) {
    float x0 = i ? 0.0f : -1.0f, x1 = i ? 1.0f : 0.0f;
    DrawRecord& r = quad(x0, -1, x1, 1, {{1, 0, 1, 1}}, fp_word(kFpAddr));
    uint8_t* half = S.vp_vb_ptr + uint64_t(S.parity) * (kLegacyVpVbBytes / 2);
    // Vertices 0-3 of the quad are corners 0, 1, 2 and 5 of the list.
    std::memcpy(half + uint64_t(r.vbofs / 256 + 3) * 256, half + uint64_t(r.vbofs / 256 + 5) * 256, 256);
    uint32_t* ib = reinterpret_cast<uint32_t*>(S.vp_ib_ptr + uint64_t(S.parity) * (kLegacyVpIbBytes / 2));
    const uint32_t idx[6] = {0, 1, 2, 2, 1, 3};
    std::memcpy(ib + 6 * i, idx, sizeof idx);
    r.indexed = 1, r.first_index = 6 * i, r.index_count = 6;
  }
  auto img = replay();
  EXPECT_EQ(at(img, 100, 100), Pixel({255, 0, 255, 255}));
  EXPECT_EQ(at(img, 1100, 600), Pixel({255, 0, 255, 255}));
}

TEST_F(FrameReplay, texture_prepass_builds_each_record_pipeline_before_the_draws) {
  quad(-1, -1, 1, 1, {{1, 0, 0, 1}}, fp_word(kFpAddr));
  quad(-1, -1, 1, 1, {{1, 0, 0, 1}}, fp_word(kFpAddr)).cmask = 0x7;
  quad(-1, -1, 1, 1, {{1, 0, 0, 1}}, 0);
  uint32_t before = P.pso_count;
  tw_stderr_watch quiet(1);
  legacy_texture_prepass();
  quiet.stop();
  EXPECT_EQ(P.pso_count, before + 2);
  replay();
  EXPECT_EQ(P.pso_count, before + 2);  // the draws found them built
}

TEST_F(FrameReplay, vp_submit_lists_the_first_draws_of_the_run_and_the_first_passes) {
  setenv("VP_SUBMIT", "3", 1);
  env_cache_reset();
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  tw_stderr_watch err(2);
  for (int frame = 0; frame < 4; ++frame) {
    quad(-1, -1, 0, 1, {{1, 0, 0, 1}}, fp_word(kFpAddr));
    quad(0, -1, 1, 1, {{0, 1, 0, 1}}, 0);
    replay();
  }
  std::string text = err.stop();
  unsetenv("VP_SUBMIT");
  env_cache_reset();
  EXPECT_EQ(count(text, "[VPSUBMIT] draw["), 3u) << text;  // two of the first frame, one of the second
  EXPECT_EQ(count(text, "[VPSUBMIT] draw[1] verts=6 pso=fallback"), 1u) << text;
  EXPECT_EQ(count(text, "            vs_idx=0 cb_slot="), 3u) << text;
  EXPECT_EQ(count(text, "[VPPASS] records=2 is_vp=2 clears=0 any=1"), 3u) << text;
}

}  // namespace
