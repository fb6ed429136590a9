// Recording of clears and draws on the backend up on the CPU driver: the records
// field by field, the vertices in the mapped buffers, room, merging, the index
// window, primitive restart, the record limit, the fixed buffer's fence wait and the
// frame boundary of screen colour clears.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "gcm/gcm_flip.h"
#include "render_legacy/draw_tracking.h"
#include "render_legacy/recording.h"
#include "render_legacy/replay_probes.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/vertex_fetch.h"
#include "tests/render_legacy/recording_fixture.h"
#include "tests/support/expect_lines.h"
#include "tests/support/test_util.h"

namespace {

LegacyState& S = g_legacy;
constexpr uint32_t kVerts = 0x10000000;  // vertex k: (k, k + 0.5, 0, 1), colour (k / 1024, 0, 0, 1)
constexpr uint32_t kIndex = 0x0F000000;
constexpr uint32_t kVertexCount = 0x400;

uint32_t g_flips = 0;
uint32_t injected_flips() { return g_flips; }

class Recording : public LegacyRecordingGpu {
 protected:
  void SetUp() override {
    LegacyRecordingGpu::SetUp();
    static bool filled = [] {
      for (uint32_t k = 0; k < kVertexCount; k++) {
        tw_put_floats(kVerts + 16 * k, {float(k), float(k) + 0.5f, 0, 1});
        tw_put_floats(kVerts + 0x100000 + 16 * k, {float(k) / 1024, 0, 0, 1});
      }
      return true;
    }();
    (void)filled;
    tw_set_array(&st_, 0, 2, 4, 16, kVerts);
    tw_set_array(&st_, 3, 2, 4, 16, kVerts + 0x100000);
    st_.program_high_water = 16;
    st_.begin_count = 1;
    st_.shader_program = 0x800001;
    st_.index_array_address = kIndex;
    st_.index_array_format = 0;  // local, 32-bit
    g_flips = 0;
    legacy_flip_request_count = injected_flips;
    ready_ = S.ready;
    S.ready = 0;  // the frame boundary drops records without a replay unless a test wants one
  }
  void TearDown() override { legacy_flip_request_count = cellGcm_flip_request_count; }
  void arrays(uint32_t prim, uint32_t first, uint32_t count) { legacy_draw_arrays(&S, prim, first, count); }
  void indexed(uint32_t prim, uint32_t first, uint32_t count) { legacy_draw_indexed(&S, prim, first, count); }
  void indices(std::initializer_list<uint32_t> v, uint32_t at = 0) {
    if (st_.index_array_format == 0x10)
      tw_put_u16s(kIndex + 2 * at, v);
    else
      tw_put_u32s(kIndex + 4 * at, v);
  }
  // The x of attribute 0 of n vertex-program vertices from vertex slot `from`.
  std::vector<float> xs(uint32_t from, uint32_t n) {
    std::vector<float> v;
    const uint8_t* half = S.vp_vb_ptr + size_t(S.parity) * 0x6000000;
    for (uint32_t i = 0; i < n; i++) v.push_back(tw_vp_at(half + 256 * size_t(from + i)).a[0][0]);
    return v;
  }
  std::vector<uint32_t> ib(uint32_t from, uint32_t n) {
    const uint32_t* p = reinterpret_cast<const uint32_t*>(S.vp_ib_ptr) + size_t(S.parity) * 0x200000 + from;
    return std::vector<uint32_t>(p, p + n);
  }
  uint32_t ready_ = 0;
};

using F = std::vector<float>;
using U = std::vector<uint32_t>;

TEST_F(Recording, vertex_program_record_carries_the_state_field_by_field) {
  st_.shader_control = 0xFFFFFFFF;
  st_.alpha_test_enable = 1, st_.alpha_func = 0x206, st_.alpha_ref = 0x180;
  st_.begin_count = 42;
  st_.cull_face_enable = 1, st_.cull_face = 0x408, st_.front_face = 0x901;
  st_.depth_test_enable = 1, st_.depth_func = 0x203, st_.depth_write_enable = 1;
  st_.stencil_ref = 0x77;
  st_.color_mask = 0x01000100;  // A and G
  st_.blend_enable = 1, st_.blend_sfactor = 0x3020302, st_.blend_dfactor = 0x3030303, st_.blend_equation = 0x80068006;
  st_.surface_format = 0x121;  // a depth format
  st_.zeta_offset = 0x500000;
  st_.color_target = 0;
  st_.color_offset[0] = 0x300000, st_.clip_width = 640, st_.clip_height = 360;
  st_.viewport_x = 1, st_.viewport_y = 2, st_.viewport_width = 640, st_.viewport_height = 360;
  S.tex_units[2] = {0x1000, 0x1000, 8, 8, 0x86, 0, 1, 0, 1, 0, 0, 0, 0};
  S.atlas_bound = 1;
  S.vp_vb_offset = 256 * 5;
  arrays(kPrimTriangles, 10, 3);
  ASSERT_EQ(S.record_count, 1u);
  const DrawRecord& r = S.records[0];
  EXPECT_EQ(U({r.vbofs, r.cnt, r.topo, r.atlas, r.is_vp, r.fp, r.ctrl, r.alpha_test, r.batch, r.cull}),
            U({256 * 5, 3, 4, 1, 1, 0x800001, 0x4E, 0x10680, 42, 7}));
  EXPECT_EQ(r.zs, legacy_depth_stencil_key(&st_));
  EXPECT_EQ(U({r.stencil_ref, r.cmask, uint32_t(r.rt_slot), uint32_t(r.vs_idx), r.blend_enable, r.blend, r.rt}),
            U({0x77, 0xA, ~0u, 0, 1, legacy_blend_key(&st_, 1), 0x300000}));  // the first program cached
  EXPECT_EQ(U({r.cb_slot, r.mrt[0], r.rt_width, r.rt_height, r.surface_format, r.zeta, r.zeta_only}),
            U({0, 0, 640, 360, 0x121, 0x500000, 1}));
  EXPECT_EQ(U(r.viewport, r.viewport + 4), U({1, 2, 640, 360}));
  EXPECT_EQ(U({r.is_clear, r.indexed, r.first_index, r.index_count}), U({0, 0, 0, 0}));
  EXPECT_EQ(r.tex[2].ea, 0x1000u);
  for (int k = 0; k < 16; k++) EXPECT_EQ(r.tex_rt[k], -1);
  // The vertices: all sixteen attributes of each, at the write offset of the parity half.
  EXPECT_EQ(xs(5, 3), F({10, 11, 12}));
  const uint8_t* half = S.vp_vb_ptr + size_t(S.parity) * 0x6000000;
  tw_vp_vertex v = tw_vp_at(half + 256 * 6);
  EXPECT_EQ(F(v.a[0], v.a[0] + 4), F({11, 11.5f, 0, 1}));
  EXPECT_EQ(F(v.a[3], v.a[3] + 4), F({11 / 1024.0f, 0, 0, 1}));
  EXPECT_EQ(F(v.a[7], v.a[7] + 4), F({0, 0, 0, 1}));
  EXPECT_EQ(S.vp_vb_offset, 256u * 8);
  // Without state the defaults: the recording never saw a state operation.
  S.state = nullptr;
  legacy_draw_arrays(&S, kPrimQuads, 0, 4);  // quads need the state
  EXPECT_EQ(S.record_count, 1u);
}

TEST_F(Recording, method_handler_draws_clears_and_bindings_arrive_as_records) {
  S.state = nullptr;  // taken from the begin's first state operation
  rsx_method(&st_, 0x1A00 + 2 * 0x20 + 0x00, 0x40000);        // texture 2 offset
  rsx_method(&st_, 0x1A00 + 2 * 0x20 + 0x04, 0x00038601);     // DXT1, three mipmaps, local
  rsx_method(&st_, 0x1A00 + 2 * 0x20 + 0x18, 64u << 16 | 32);  // 64 x 32
  rsx_method(&st_, 0x1808, kPrimTriangles);
  rsx_method(&st_, 0x1814, 2u << 24 | 6);  // first 6, count 3
  rsx_method(&st_, 0x1808, 0);
  EXPECT_EQ(S.state, &st_);
  st_.color_offset[0] = 0x300000;
  rsx_method(&st_, 0x1D8C, 0x80000012);
  rsx_method(&st_, 0x1D90, 0xFF204080);
  rsx_method(&st_, 0x1D94, 0xF3);
  ASSERT_EQ(S.record_count, 2u);
  const DrawRecord& d = S.records[0];
  EXPECT_EQ(U({d.is_vp, d.cnt, d.batch, d.tex[2].offset, d.tex[2].width, d.tex[2].format, d.tex[2].mipmaps}),
            U({1, 3, st_.begin_count, 0x40000, 64, 0x86, 3}));
  EXPECT_EQ(xs(0, 3), F({6, 7, 8}));
  const DrawRecord& c = S.records[1];
  EXPECT_EQ(U({c.is_clear, c.rt, c.clear_mask, c.clear_stencil}), U({1, 0x300000, 0xF3, 0x12}));
  EXPECT_FLOAT_EQ(c.clear_depth, float(0x800000) / 16777215.0f);
  EXPECT_EQ(F(c.clear_rgba, c.clear_rgba + 4), F({32 / 255.0f, 64 / 255.0f, 128 / 255.0f, 1.0f}));
}

TEST_F(Recording, colour_mask_bytes_become_direct3d_bits) {
  struct Case {
    uint32_t mask, bits;
  } cases[] = {{0x01010101, 0xF}, {0, 0}, {0x000000FF, 4}, {0x0000FF00, 2}, {0x00FF0000, 1}, {0x80000000, 8},
               {0x00010001, 5}};
  for (const Case& c : cases) {
    st_.color_mask = c.mask;
    st_.begin_count++;  // no merge
    arrays(kPrimTriangles, 0, 3);
    EXPECT_EQ(S.records[S.record_count - 1].cmask, c.bits) << std::hex << c.mask;
  }
}

TEST_F(Recording, clear_records_zero_every_field_they_do_not_set) {
  st_.color_offset[0] = 0x300000, st_.color_target = 0x13, st_.color_offset[1] = 0x380000;
  st_.clip_width = 256, st_.clip_height = 128;
  st_.surface_format = 0x28, st_.zeta_offset = 0x600000;
  std::memset(&S.records[0], 0xCD, sizeof(DrawRecord));
  legacy_clear(&S, 0xF3, 0x80FF4000, 0.5f, 7);  // an offscreen colour clear
  ASSERT_EQ(S.record_count, 1u);
  DrawRecord want;
  std::memset(&want, 0, sizeof want);
  want.is_vp = 1, want.is_clear = 1, want.rt_slot = -1, want.rt = 0x300000, want.mrt[0] = 0x380000;
  want.rt_width = 256, want.rt_height = 128, want.surface_format = 0x28, want.zeta = 0x600000;
  want.clear_rgba[0] = 1.0f, want.clear_rgba[1] = 64 / 255.0f, want.clear_rgba[2] = 0, want.clear_rgba[3] = 128 / 255.0f;
  want.clear_mask = 0xF3, want.clear_depth = 0.5f, want.clear_stencil = 7;
  EXPECT_EQ(std::memcmp(&S.records[0], &want, sizeof want), 0);
  // A depth-only clear of the screen is recorded too.
  st_.color_target = 1, st_.color_offset[0] = 0;
  legacy_clear(&S, 0x03, 0, 1.0f, 0);
  ASSERT_EQ(S.record_count, 2u);
  EXPECT_EQ(U({S.records[1].rt, S.records[1].clear_mask, S.records[1].zeta_only}), U({0, 3, 0}));
  // CLEAR_RGB replaces the colour of every clear (read at the first clear after start-up).
  setenv("CLEAR_RGB", "0.25,0.5,0.75", 1);
  env_cache_reset();
  S.clear_override_read = 0;
  st_.color_offset[0] = 0x300000;
  legacy_clear(&S, 0xF0, 0xFF000000, 1.0f, 0);
  unsetenv("CLEAR_RGB");
  EXPECT_EQ(F(S.records[2].clear_rgba, S.records[2].clear_rgba + 4), F({0.25f, 0.5f, 0.75f, 1.0f}));
}

// The boundary of screen colour clears: a sequence of frames on an injected flip count.
TEST_F(Recording, screen_colour_clears_end_frames_as_flips_and_frame_sizes_allow) {
  S.ready = ready_;
  struct Step {
    uint32_t flips;
    uint32_t screen_draws, offscreen_draws, clears;  // records before the clear
    bool ends;
    const char* note;
  } steps[] = {
      {0, 0, 0, 0, false, "nothing recorded"},
      {0, 0, 2, 1, false, "only clears and offscreen draws"},
      {0, 3, 0, 0, true, "before the first flip request"},
      {0, 3, 0, 0, true, "again before the first flip request"},
      {1, 100, 0, 0, true, "a new flip"},
      {1, 5, 0, 0, false, "a second clear within the flip"},
      {2, 20, 0, 0, false, "far smaller than the peak, one flip on"},
      {4, 20, 0, 0, true, "two flips on: the peak becomes 20"},
      {5, 10, 0, 0, true, "within a quarter of the new peak"},
  };
  uint32_t presents = S.clear_presents;
  for (const Step& s : steps) {
    g_flips = s.flips;
    uint32_t n = 0;
    for (uint32_t k = 0; k < s.clears; k++, n++) S.records[n] = {}, S.records[n].is_clear = 1, S.records[n].is_vp = 1;
    for (uint32_t k = 0; k < s.offscreen_draws; k++, n++) S.records[n] = {}, S.records[n].rt = 0x200000;
    for (uint32_t k = 0; k < s.screen_draws; k++, n++) S.records[n] = {}, S.records[n].indexed = 1;
    S.record_count = n;
    uint64_t frames = S.frame_counter;
    legacy_clear(&S, 0xF0, 0xFF204080, 1.0f, 0);
    EXPECT_EQ(S.frame_counter, frames + (s.ends ? 1 : 0)) << s.note;
    EXPECT_EQ(S.record_count, s.ends ? 0u : n) << s.note;
    if (s.ends) {
      presents++;
      EXPECT_EQ(S.flips_at_clear, s.flips) << s.note;
      EXPECT_EQ(S.records[n - 1].indexed, 0u) << s.note;  // reset at the boundary
    }
    EXPECT_EQ(S.clear_presents, presents) << s.note;
    S.record_count = 0;
  }
  EXPECT_EQ(S.peak_records, 20u);
  EXPECT_EQ(F(S.clear_color, S.clear_color + 4), F({32 / 255.0f, 64 / 255.0f, 128 / 255.0f, 1.0f}));
  // The gate does not replay a frame the clear already replayed.
  uint64_t frames = S.frame_counter;
  gcm_legacy_renderer.present_gate();
  EXPECT_EQ(S.frame_counter, frames);
  // RSX_ACCUM_FRAME: the frame keeps accumulating.
  setenv("RSX_ACCUM_FRAME", "1", 1);
  env_cache_reset();
  g_flips = 9;
  S.records[0] = {};
  S.record_count = 1;
  legacy_clear(&S, 0xF0, 0, 1.0f, 0);
  EXPECT_EQ(S.record_count, 1u);
  EXPECT_EQ(S.frame_counter, frames);
  unsetenv("RSX_ACCUM_FRAME");
  // Without a ready backend the boundary drops the records.
  env_cache_reset();
  S.ready = 0;
  g_flips = 10;
  legacy_clear(&S, 0xF0, 0, 1.0f, 0);
  EXPECT_EQ(S.record_count, 0u);
  EXPECT_EQ(S.frame_counter, frames);
  S.record_count = 0;
}

TEST_F(Recording, fixed_draws_write_seven_fields_and_their_vertices) {
  // A slot that last held a vertex-program draw keeps its other fields.
  st_.begin_count = 9;
  arrays(kPrimTriangles, 0, 3);
  DrawRecord before = S.records[0];
  legacy_start_new_frame();
  S.vp_root = nullptr;  // the fixed path for everything
  S.atlas_bound = 1;
  struct Case {
    uint32_t prim, first, count, topo, cnt, atlas;
  } cases[] = {
      {kPrimLineLoop, 4, 5, 3, 5, 0},       // an open strip
      {kPrimTriangleFan, 0, 5, 4, 5, 0},    // the vertices as a list
      {kPrimPoints, 0, 2, 1, 2, 0},         {kPrimLines, 0, 4, 2, 4, 0},
      {kPrimLineStrip, 0, 3, 3, 3, 0},      {kPrimTriangles, 0, 6, 4, 6, 0},
      {kPrimTriangleStrip, 0, 4, 5, 4, 0},  {kPrimQuadStrip, 0, 4, 4, 4, 0},
      {kPrimPolygon, 0, 5, 4, 5, 0},        {kPrimQuads, 0, 9, 4, 12, 1},  // two whole quads, six vertices each
  };
  uint32_t offset = 0;
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
    const Case& c = cases[k];
    arrays(c.prim, c.first, c.count);
    ASSERT_EQ(S.record_count, k + 1) << c.prim;
    const DrawRecord& r = S.records[k];
    EXPECT_EQ(U({r.vbofs, r.cnt, r.topo, r.atlas, r.is_vp, r.is_clear, r.rt}), U({offset, c.cnt, c.topo, c.atlas, 0, 0, 0}))
        << c.prim;
    // The 36-byte vertices as the fixed fetch makes them.
    std::vector<uint32_t> order;
    if (c.prim == kPrimQuads)
      order = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    else
      for (uint32_t i = 0; i < c.count; i++) order.push_back(i);
    for (uint32_t i = 0; i < order.size(); i++) {
      uint8_t want[36];
      legacy_fetch_vertex36(&st_, c.first + order[i], want);
      EXPECT_EQ(std::memcmp(S.fixed_vb_ptr + offset + 36 * i, want, 36), 0) << c.prim << " vertex " << i;
    }
    offset += 36 * c.cnt;
  }
  EXPECT_EQ(S.fixed_write_offset, offset);
  // The first slot: the seven fields changed, the rest as the earlier draw left it.
  DrawRecord mixed = before;
  const DrawRecord& r = S.records[0];
  mixed.vbofs = r.vbofs, mixed.cnt = r.cnt, mixed.topo = r.topo, mixed.atlas = r.atlas, mixed.is_vp = 0;
  mixed.is_clear = 0, mixed.rt = 0;
  EXPECT_EQ(std::memcmp(&mixed, &r, sizeof r), 0);
  EXPECT_EQ(r.batch, 9u);
  // Other primitive values draw nothing.
  tw_stderr_watch out(1);
  arrays(0, 0, 3);
  arrays(11, 0, 3);
  std::string text = out.stop();
  EXPECT_NE(text.find("[D3D12] draw_arrays: skipping prim=11 (needs index conversion)\n"), std::string::npos) << text;
  EXPECT_EQ(S.record_count, sizeof cases / sizeof cases[0]);
}

TEST_F(Recording, triangles_without_a_loaded_program_take_the_fixed_path) {
  st_.program_high_water = 12;
  arrays(kPrimTriangles, 0, 3);
  st_.program_high_water = 16;
  arrays(kPrimTriangles, 0, 3);
  ASSERT_EQ(S.record_count, 2u);
  EXPECT_EQ(U({S.records[0].is_vp, S.records[1].is_vp}), U({0, 1}));
}

TEST_F(Recording, strips_fans_and_quads_of_arrays_become_lists_of_their_winding) {
  struct Case {
    uint32_t prim, first, count;
    std::vector<float> xs;
  } cases[] = {
      {kPrimTriangleStrip, 10, 6, {10, 11, 12, 11, 13, 12, 12, 13, 14, 13, 15, 14}},
      {kPrimTriangleFan, 20, 5, {20, 21, 22, 20, 22, 23, 20, 23, 24}},
      {kPrimQuads, 30, 9, {30, 31, 32, 30, 32, 33, 34, 35, 36, 34, 36, 37}},
      {kPrimTriangleStrip, 0, 2, {}},
  };
  for (const Case& c : cases) {
    uint32_t at = S.vp_vb_offset / 256, records = S.record_count;
    st_.begin_count++;
    arrays(c.prim, c.first, c.count);
    EXPECT_EQ(S.record_count, records + (c.xs.empty() ? 0 : 1)) << c.prim;
    EXPECT_EQ(xs(at, uint32_t(c.xs.size())), c.xs) << c.prim;
    EXPECT_EQ(S.vp_vb_offset / 256 - at, c.xs.size()) << c.prim;
  }
}

TEST_F(Recording, room_clamps_keep_whole_primitives) {
  S.vp_vb_offset = 0x6000000 - 256 * 10;  // room for 10 vertices
  uint32_t base = S.vp_vb_offset / 256;
  setenv("VBFULL", "1", 1);
  env_cache_reset();
  tw_stderr_watch out(1);
  arrays(kPrimTriangles, 0, 12);
  std::string text = out.stop();
  EXPECT_NE(text.find("[VBFULL] fp=0x800001 wanted 12 verts, room for 10\n"), std::string::npos) << text;
  unsetenv("VBFULL");
  env_cache_reset();
  EXPECT_EQ(S.records[0].cnt, 9u);
  EXPECT_EQ(xs(base, 9), F({0, 1, 2, 3, 4, 5, 6, 7, 8}));
  S.vp_vb_offset = 0x6000000 - 256 * 10;
  st_.begin_count++;
  arrays(kPrimQuads, 0, 8);  // one of two quads fits
  EXPECT_EQ(S.records[1].cnt, 6u);
  EXPECT_EQ(xs(base, 6), F({0, 1, 2, 0, 2, 3}));
  S.vp_vb_offset = 0x6000000 - 256 * 7;
  arrays(kPrimTriangleStrip, 0, 6);  // two of four triangles
  EXPECT_EQ(S.records[2].cnt, 6u);
  EXPECT_EQ(S.vp_vb_offset, 0x6000000u - 256);
  // Nothing fits: no record.
  S.vp_vb_offset = 0x6000000 - 256 * 2;
  arrays(kPrimTriangles, 0, 3);
  EXPECT_EQ(S.record_count, 3u);
  // The fixed buffer: 0xD80000 bytes.
  S.vp_root = nullptr;
  S.fixed_write_offset = 0xD80000 - 36 * 8;
  arrays(kPrimQuads, 0, 8);
  EXPECT_EQ(S.records[3].cnt, 6u);
  arrays(kPrimLines, 0, 4);
  EXPECT_EQ(S.records[4].cnt, 2u);
  EXPECT_EQ(S.fixed_write_offset, 0xD80000u);
}

TEST_F(Recording, adjacent_triangle_lists_of_one_block_merge) {
  arrays(kPrimTriangles, 0, 3);
  arrays(kPrimTriangles, 3, 6);  // adjacent: merged
  ASSERT_EQ(S.record_count, 1u);
  EXPECT_EQ(S.records[0].cnt, 9u);
  arrays(kPrimTriangles, 12, 3);  // not where the last ended
  EXPECT_EQ(S.record_count, 2u);
  arrays(kPrimTriangleStrip, 15, 4);  // a strip between
  arrays(kPrimTriangles, 19, 3);
  EXPECT_EQ(S.record_count, 4u);
  st_.shader_program = 0x900001;  // another fragment program
  arrays(kPrimTriangles, 22, 3);
  EXPECT_EQ(S.record_count, 5u);
  st_.begin_count++;  // another block
  arrays(kPrimTriangles, 25, 3);
  EXPECT_EQ(S.record_count, 6u);
  arrays(kPrimTriangles, 28, 3);
  EXPECT_EQ(S.record_count, 6u);
  EXPECT_EQ(S.records[5].cnt, 6u);
  // A fixed draw ends merging.
  arrays(kPrimLines, 31, 2);
  arrays(kPrimTriangles, 31, 3);
  EXPECT_EQ(S.record_count, 8u);
  EXPECT_EQ(xs(S.records[5].vbofs / 256, 6), F({25, 26, 27, 28, 29, 30}));
}

TEST_F(Recording, indexed_lists_upload_each_vertex_once_and_continue_over_draws) {
  indices({7, 8, 9, 9, 8, 10, 10, 8, 11, 7, 11, 12});
  S.vp_vb_offset = 256 * 3;
  S.vp_ib_offset = 5;
  indexed(kPrimTriangles, 0, 6);
  ASSERT_EQ(S.record_count, 1u);
  const DrawRecord& r = S.records[0];
  EXPECT_EQ(U({r.vbofs, r.cnt, r.indexed, r.first_index, r.index_count, r.is_vp, r.topo}), U({256 * 3, 4, 1, 5, 6, 1, 4}));
  EXPECT_EQ(xs(3, 4), F({7, 8, 9, 10}));
  EXPECT_EQ(ib(5, 6), U({0, 1, 2, 2, 1, 3}));
  // The next draw of the block continues the window: vertex 8 and 7 are not uploaded again.
  indexed(kPrimTriangles, 6, 6);
  ASSERT_EQ(S.record_count, 1u);
  EXPECT_EQ(U({r.cnt, r.index_count}), U({6, 12}));
  EXPECT_EQ(xs(3, 6), F({7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(ib(11, 6), U({3, 1, 4, 0, 4, 5}));
  EXPECT_EQ(U({S.vp_vb_offset, S.vp_ib_offset}), U({256 * 9, 17}));
  // Another block opens a new window.
  st_.begin_count++;
  indexed(kPrimTriangles, 0, 3);
  ASSERT_EQ(S.record_count, 2u);
  EXPECT_EQ(U({S.records[1].vbofs, S.records[1].cnt, S.records[1].first_index}), U({256 * 9, 3, 17}));
  // 16-bit indices; VTX_LIST expands plainly.
  st_.index_array_format = 0x10;
  indices({1, 2, 3});
  setenv("VTX_LIST", "1", 1);
  env_cache_reset();
  st_.begin_count++;
  indexed(kPrimTriangles, 0, 3);
  unsetenv("VTX_LIST");
  EXPECT_EQ(U({S.records[2].indexed, S.records[2].cnt}), U({0, 3}));
  EXPECT_EQ(xs(S.records[2].vbofs / 256, 3), F({1, 2, 3}));
}

TEST_F(Recording, large_indices_and_a_full_window_fall_back_to_plain_expansion) {
  // An index of 0x100000: expanded plainly, the index read as it is.
  tw_put_floats(kVerts + 16 * 0x100000, {-5, 0, 0, 1});
  indices({1, 0x100000, 2});
  indexed(kPrimTriangles, 0, 3);
  ASSERT_EQ(S.record_count, 1u);
  EXPECT_EQ(U({S.records[0].indexed, S.records[0].cnt, S.vp_ib_offset}), U({0, 3, 0}));
  EXPECT_EQ(xs(0, 3), F({1, -5, 2}));
  // A window that would pass vertex 0x5FFFF: the whole draw is expanded, clamped to the room.
  st_.begin_count++;
  S.vp_vb_offset = 256 * 0x5FFFD;
  indices({0, 1, 2, 0, 1, 3});
  indexed(kPrimTriangles, 0, 6);
  ASSERT_EQ(S.record_count, 2u);
  EXPECT_EQ(U({S.records[1].indexed, S.records[1].cnt, S.vp_vb_offset}), U({0, 3, 256 * 0x60000}));
  EXPECT_EQ(xs(0x5FFFD, 3), F({0, 1, 2}));
  EXPECT_EQ(S.index_window_open, 0);
}

TEST_F(Recording, restart_indices_cut_strips_and_strips_continue_their_winding) {
  st_.index_array_format = 0x10;
  st_.restart_index_enable = 1;
  st_.restart_index = 0xFFFF;
  indices({0, 1, 2, 3, 0xFFFF, 4, 5, 6});
  indexed(kPrimTriangleStrip, 0, 8);
  ASSERT_EQ(S.record_count, 1u);
  EXPECT_EQ(xs(0, S.records[0].cnt), F({0, 1, 2, 1, 3, 2, 4, 5, 6}));
  // One strip over two draws of the block: the second keeps the winding.
  st_.begin_count++;
  S.vp_vb_offset = 0;
  indices({10, 11, 12, 13, 14});
  indexed(kPrimTriangleStrip, 0, 3);
  indexed(kPrimTriangleStrip, 3, 2);
  EXPECT_EQ(xs(0, 9), F({10, 11, 12, 11, 13, 12, 12, 13, 14}));
  EXPECT_EQ(U({S.records[1].cnt, S.records[2].cnt}), U({3, 6}));
  // The same positions of another index array start a strip of their own.
  tw_put_u16s(kIndex + 0x100 + 2 * 5, {15, 16, 17});
  st_.index_array_address = kIndex + 0x100;
  indexed(kPrimTriangleStrip, 5, 3);
  EXPECT_EQ(S.records[3].cnt, 3u);
  EXPECT_EQ(xs(9, 3), F({15, 16, 17}));
  st_.index_array_address = kIndex;
  // A fan keeps its hub; without restart the restart value is a vertex like any.
  st_.begin_count++;
  S.vp_vb_offset = 0;
  indices({20, 21, 22, 0xFFFF, 23});
  setenv("RSX_NO_RESTART", "1", 1);
  env_cache_reset();
  tw_put_floats(kVerts + 16 * 0xFFFF, {-1, 0, 0, 1});
  indexed(kPrimTriangleFan, 0, 5);
  unsetenv("RSX_NO_RESTART");
  EXPECT_EQ(xs(0, 9), F({20, 21, 22, 20, 22, -1, 20, -1, 23}));
}

TEST_F(Recording, record_past_the_limit_is_dropped_but_its_vertices_are_written) {
  S.record_count = kLegacyRecords;
  for (uint32_t i = 0; i < kLegacyRecords; i++) S.records[i] = {}, S.records[i].is_clear = 1;
  S.merge_allowed = 0;
  arrays(kPrimTriangles, 0, 3);
  EXPECT_EQ(S.record_count, kLegacyRecords);
  EXPECT_EQ(S.vp_vb_offset, 256u * 3);
  indices({0, 1, 2});
  indexed(kPrimTriangles, 0, 3);
  EXPECT_EQ(S.record_count, kLegacyRecords);
  st_.color_offset[0] = 0x300000;
  legacy_clear(&S, 0xF0, 0, 1, 0);  // an offscreen clear is dropped too
  EXPECT_EQ(S.record_count, kLegacyRecords);
  S.record_count = 0;
}

TEST_F(Recording, first_fixed_vertex_waits_for_the_last_replay_and_drops_the_frame_after_six_seconds) {
  S.vp_root = nullptr;
  // A replay in flight: released 100 ms later.
  uint64_t want = S.fence->GetCompletedValue() + 5;
  S.replay_fence = want;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    S.fence->Signal(want);
  });
  auto t0 = std::chrono::steady_clock::now();
  arrays(kPrimTriangles, 0, 3);
  release.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
  EXPECT_EQ(S.record_count, 1u);
  // A fence that never comes: 6 s, then the frame's fixed draws are dropped.
  legacy_start_new_frame();
  S.replay_fence = want + 100;
  tw_stderr_watch out(1);
  t0 = std::chrono::steady_clock::now();
  arrays(kPrimTriangles, 0, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5900));
  arrays(kPrimQuads, 0, 4);  // no second wait
  std::string text = out.stop();
  EXPECT_NE(text.find("[D3D12] fixed vertex buffer still in use after 6 s"), std::string::npos) << text;
  EXPECT_EQ(U({S.record_count, S.fixed_write_offset}), U({0, 0}));
  // A vertex-program draw is not held back.
  S.vp_root = S.fixed_root;
  arrays(kPrimTriangles, 0, 3);
  EXPECT_EQ(S.record_count, 1u);
  S.fence->Signal(want + 100);
}

TEST_F(Recording, fence_waits_woken_by_an_earlier_arm_wait_on_for_their_own_value) {
  // The fence event is auto-reset and shared: a set left by an earlier arm (here set
  // beforehand, or armed for a value reached in the middle) must not end a wait
  // whose value has not come yet. The value comes 300 ms later.
  auto later = [](std::function<void()> f) {
    return std::thread([f] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      f();
    });
  };
  {
    SCOPED_TRACE("wait_for_gpu");
    gpu_test_hold_submissions(S.queue, true);
    S.fence_event->set();
    std::thread t = later([] { gpu_test_hold_submissions(g_legacy.queue, false); });
    wait_for_gpu();
    EXPECT_GE(S.fence->GetCompletedValue(), S.fence_values[S.frame_index]);
    t.join();
  }
  {
    SCOPED_TRACE("the fixed vertex buffer's wait");
    S.vp_root = nullptr;
    uint64_t want = S.fence->GetCompletedValue() + 1000;
    S.replay_fence = want;
    S.fence_event->set();
    std::thread t = later([want] { g_legacy.fence->Signal(want); });
    arrays(kPrimTriangles, 0, 3);
    EXPECT_GE(S.fence->GetCompletedValue(), want);
    t.join();
    legacy_start_new_frame();
  }
  {
    SCOPED_TRACE("the replay's wait for the next back buffer");
    wait_for_gpu();
    uint32_t slot = S.frame_index;
    uint64_t want = S.fence->GetCompletedValue() + 1000;
    S.fence_values[1 - slot] = want;
    // Armed for the value signalled after the replay's list.
    S.fence->SetEventOnCompletion(S.fence_values[slot] + 2, S.fence_event);
    std::thread t = later([want] { g_legacy.fence->Signal(want); });
    render_frame();
    EXPECT_NE(S.frame_index, slot);
    EXPECT_GE(S.fence->GetCompletedValue(), want);
    t.join();
  }
}

TEST_F(Recording, vtx_dump_writes_the_first_quads_of_each_draw_kind_and_the_first_list_into_its_surface) {
  InTempDir in_dir("tw_vtxdump_");
  setenv("VTX_DUMP", "1", 1);
  env_cache_reset();
  arrays(kPrimQuads, 8, 20);  // five quads: four are dumped
  st_.begin_count++;
  indices({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27});
  indexed(kPrimQuads, 0, 28);  // seven quads: six are dumped
  st_.begin_count++;
  arrays(kPrimTriangles, 0, 3);  // not into 0xCC0000
  st_.color_offset[0] = 0xCC0000;
  st_.begin_count++;
  indices({40, 41, 42}, 100);
  indexed(kPrimTriangles, 100, 3);  // the first list into it
  st_.begin_count++;
  arrays(kPrimTriangles, 50, 3);
  unsetenv("VTX_DUMP");
  env_cache_reset();
  std::ifstream f("vtx_dump.txt");
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  auto count = [&](const std::string& head) {
    size_t n = 0;
    for (auto& l : lines) n += l.rfind(head, 0) == 0;
    return n;
  };
  EXPECT_EQ(count("draw_arrays quad "), 4u);
  EXPECT_EQ(count("draw_indexed quad "), 6u);
  EXPECT_EQ(count("draw_indexed triangle list into 0xCC0000"), 1u);
  EXPECT_EQ(count("draw_arrays triangle list"), 0u);
  EXPECT_EQ(count("  v"), 4u * 4 + 6 * 4 + 3);
  ASSERT_EQ(lines.size(), 4u * 5 + 6 * 5 + 4);
  EXPECT_EQ(lines[0], "draw_arrays quad 0");
  EXPECT_EQ(lines[1], "  v0 #8 a0=(8, 8.5, 0, 1) a3=(0.0078125, 0, 0, 1)");
  EXPECT_EQ(lines[19], "  v3 #23 a0=(23, 23.5, 0, 1) a3=(0.0224609, 0, 0, 1)");
  EXPECT_EQ(lines[50], "draw_indexed triangle list into 0xCC0000: first 100, 3 vertices");
  EXPECT_EQ(lines[53], "  v2 #42 a0=(42, 42.5, 0, 1) a3=(0.0410156, 0, 0, 1)");
}

TEST_F(Recording, index_diagnostics_print_for_their_draws) {
  setenv("IDXDBG", "800001", 1);
  setenv("IDX_DBG", "1", 1);
  setenv("VTX_LIST", "1", 1);
  env_cache_reset();
  indices({4, 9, 6, 7, 8, 5});
  tw_stderr_watch out(1);
  arrays(kPrimTriangles, 2, 3);
  indexed(kPrimTriangles, 0, 6);
  indexed(kPrimTriangles, 3, 3);  // IDX_DBG: one line only
  st_.shader_program = 0x900001;
  indexed(kPrimTriangles, 0, 3);
  std::string text = out.stop();
  unsetenv("IDXDBG");
  unsetenv("IDX_DBG");
  unsetenv("VTX_LIST");
  tw_expect_in_order(text, {"[IDXDBG] tris first=2 count=3 a0off=0x10000000 stride=16\n",
                            "[IDXDBG] first=0 count=6 idx=[4..9] dma=0x0 a0off=0x10000000 stride=16\n",
                            "[IDX] idxoff=0xF000000 idx: 4 9 6 | a0 off=0x10000000(->0x10000000 nz=",
                            "/142) stride=16 size=4 type=2  pos0=(4 4.5 0)\n",
                            "[IDXDBG] first=3 count=3 idx=[5..8] dma=0x0"});
  EXPECT_EQ(text.find("[IDX] idxoff", text.find("[IDX] idxoff") + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("first=0 count=3 idx"), std::string::npos) << text;
}

TEST_F(Recording, bad_guest_arrays_give_short_or_empty_draws) {
  tw_guard_page_thread guard;
  gcm_state.config.local_address = 0xC0000000;
  tw_set_array(&st_, 0, 2, 4, 16, kVerts - 0xC0000000);  // the 32-bit sum wraps to kVerts
  tw_set_array(&st_, 3, 2, 4, 16, 0x10000000);  // colours on the guard page
  // Indices at the end of the space: the four readable ones hold one triangle.
  st_.index_array_address = 0x3FFFFFF0;
  tw_put_u32s(0xFFFFFFF0, {1, 2, 3, 4});
  indexed(kPrimTriangles, 0, 9);
  ASSERT_EQ(S.record_count, 1u);
  EXPECT_EQ(S.records[0].cnt, 3u);
  indexed(kPrimTriangles, 2, 3);  // past the end: nothing
  EXPECT_EQ(S.record_count, 1u);
  indexed(kPrimTriangleStrip, 1, 0x10);  // three readable: one triangle
  indexed(kPrimQuads, 0, 8);             // one whole quad
  ASSERT_EQ(S.record_count, 3u);
  EXPECT_EQ(U({S.records[1].cnt, S.records[2].cnt}), U({3, 6}));
  EXPECT_EQ(xs(S.records[2].vbofs / 256, 6), F({1, 2, 3, 1, 3, 4}));
  // Indices just below a guard page, and on it.
  st_.begin_count++;
  st_.index_array_address = 0x0FFFFFF8;
  tw_put_u32s(0xCFFFFFF8, {5, 6});
  indexed(kPrimTriangleFan, 0, 6);
  st_.index_array_address = 0x10000000;
  indexed(kPrimTriangles, 0, 3);
  EXPECT_EQ(S.record_count, 3u);
  // Counts above 0x60000 draw nothing.
  arrays(kPrimTriangles, 0, 0x60001);
  indexed(kPrimTriangles, 0, 0x60001);
  EXPECT_EQ(S.record_count, 3u);
  // Vertex arrays with the largest stride: past the end of the space (the next
  // vertices' 32-bit sums wrap to the bottom), and on the guard page.
  st_.attrib_value[0][0] = 3;
  for (uint32_t off : {0x3FFFFFF8u, 0x10000000u}) {
    tw_set_array(&st_, 0, 2, 4, 255, off);
    uint32_t at = S.vp_vb_offset / 256;
    st_.begin_count++;
    arrays(kPrimTriangles, 0, 3);
    EXPECT_EQ(xs(at, off == 0x10000000u ? 3 : 1), F(off == 0x10000000u ? 3 : 1, 3.0f)) << std::hex << off;
  }
  S.vp_root = nullptr;
  arrays(kPrimTriangles, 0, 3);
  uint8_t defaults[36];
  legacy_fetch_vertex36(nullptr, 0, defaults);
  EXPECT_EQ(std::memcmp(S.fixed_vb_ptr, defaults, 36), 0);
}

// RSX_DBG_VTX's draws: the recording of draws whose texture unit 0 sits at the
// switch's offset, against an MVP matrix at transform constants 256-259.
class TrackedDraws : public Recording {
 protected:
  static constexpr uint32_t kDuck = 0xABC0;
  void SetUp() override {
    Recording::SetUp();
    legacy_probes_reset();
    legacy_draw_tracking_reset();
    // clip = (0.5 x + 0.5 w, y, z, 2 w): ndc = ((x + 1) / 4, y / 2).
    const float rows[4][4] = {{0.5f, 0, 0, 0.5f}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 2}};
    for (uint32_t r = 0; r < 4; r++)
      for (uint32_t c = 0; c < 4; c++) st_.transform_constants[256 + r][c] = tw_fbits(rows[r][c]);
    S.tex_units[0].offset = kDuck;
  }
  void TearDown() override {
    for (const char* v : kSwitches) unsetenv(v);
    env_cache_reset();
    S.tex_units[0].offset = 0;
    legacy_probes_reset();
    Recording::TearDown();
  }
  using Env = std::vector<std::pair<const char*, const char*>>;
  void switches(const Env& v) {
    for (const char* n : kSwitches) unsetenv(n);
    for (auto& [n, value] : v) setenv(n, value, 1);
    env_cache_reset();
  }
  // The x and y of attribute 0 of n vertex-program vertices from slot `from`.
  std::vector<float> xys(uint32_t from, uint32_t n) {
    std::vector<float> v;
    const uint8_t* half = S.vp_vb_ptr + size_t(S.parity) * 0x6000000;
    for (uint32_t i = 0; i < n; i++) {
      tw_vp_vertex x = tw_vp_at(half + 256 * size_t(from + i));
      v.push_back(x.a[0][0]), v.push_back(x.a[0][1]);
    }
    return v;
  }
  static constexpr const char* kSwitches[] = {"RSX_DBG_VTX",   "RSX_DBG_TRACK",    "RSX_DBG_PICK", "MVP_BASE",
                                              "RSX_DBG_SCALE", "RSX_DBG_RECENTER", "RSX_DBG_SHIFT", "VTX_LIST"};
};

TEST_F(TrackedDraws, tracked_draws_feed_the_tracker_and_the_replay_prints_their_average) {
  switches({{"RSX_DBG_VTX", "abc0"}, {"RSX_DBG_TRACK", "1"}});
  S.ready = ready_;
  indices({10, 11, 12});
  tw_stderr_watch out(1), err(2);
  arrays(kPrimTriangles, 0, 3);   // mean (1, 1.5, 0, 1): ndc (0.5, 0.75)
  indexed(kPrimTriangles, 0, 3);  // through the index window, mean (11, 11.5): ndc (3, 5.75)
  S.tex_units[0].offset = kDuck + 0x100;
  arrays(kPrimTriangles, 30, 3);  // another texture: not tracked
  S.tex_units[0].offset = kDuck;
  uint64_t frames = S.frame_counter;
  legacy_clear(&S, 0xF0, 0, 1.0f, 0);  // the frame boundary replays the frame
  std::string lines = out.stop(), errors = err.stop();
  EXPECT_EQ(S.frame_counter, frames + 1);
  tw_expect_in_order(lines, {"[DUCKVTX] arrays prim=5 first=0 count=3 verts=3 fp=0x800001 batch=1 tex0=0xABC0 "
                             "obj=(1.000,1.500,0.000,1.000) mvp=c[256] ndc=(0.500,0.750) "
                             "tracked avg=(0.500,0.750) n=1\n",
                             "[DUCKVTX] indexed prim=5 first=0 count=3 verts=3",
                             "ndc=(3.000,5.750) tracked avg=(1.750,3.250) n=2\n"});
  EXPECT_EQ(tw_count_of(lines, "[DUCKVTX]"), 2u) << lines;
  EXPECT_NE(errors.find("[RSX_DBG_TRACK] frame 1: 2 duck draws, ndc=(1.750,3.250)\n"), std::string::npos) << errors;
  const LegacyDrawTracker& t = legacy_draw_tracker;
  EXPECT_EQ(t.recorded, 1);
  EXPECT_FLOAT_EQ(t.pos[0], 1.75f);
  EXPECT_FLOAT_EQ(t.pos[1], 3.25f);
  EXPECT_EQ(t.count, 0u);
}

TEST_F(TrackedDraws, pick_and_the_matrix_slot_choose_what_the_tracker_adds) {
  struct Case {
    Env env;
    uint32_t count;
    double sum_x, sum_y;
  } cases[] = {
      {{{"RSX_DBG_VTX", "ABC0"}, {"RSX_DBG_TRACK", "1"}}, 2, 0.5 + 1.25, 0.75 + 2.25},
      {{{"RSX_DBG_VTX", "ABC0"}, {"RSX_DBG_TRACK", "1"}, {"RSX_DBG_PICK", "-2"}}, 2, 1.75, 3.0},
      {{{"RSX_DBG_VTX", "ABC0"}, {"RSX_DBG_TRACK", "1"}, {"RSX_DBG_PICK", "3"}}, 1, 1.25, 2.25},
      {{{"RSX_DBG_VTX", "ABC0"}, {"RSX_DBG_TRACK", "1"}, {"RSX_DBG_PICK", "7"}}, 0, 0, 0},
      {{{"RSX_DBG_VTX", "ABC0"}, {"RSX_DBG_TRACK", "0"}}, 0, 0, 0},
      {{{"RSX_DBG_VTX", "ABC0"}}, 0, 0, 0},
      // Rows past the 512 constants: the mean xy as it stands.
      {{{"RSX_DBG_VTX", "ABC0"}, {"RSX_DBG_TRACK", "1"}, {"MVP_BASE", "509"}}, 2, 1.0 + 4.0, 1.5 + 4.5},
      // Another slot: identity rows there.
      {{{"RSX_DBG_VTX", "ABC0"}, {"RSX_DBG_TRACK", "1"}, {"MVP_BASE", "100"}}, 2, 5.0, 6.0},
      // A matrix that gives no finite position adds nothing.
      {{{"RSX_DBG_VTX", "ABC0"}, {"RSX_DBG_TRACK", "1"}, {"MVP_BASE", "300"}}, 0, 0, 0},
  };
  for (uint32_t r = 0; r < 4; r++) st_.transform_constants[100 + r][r] = tw_fbits(1.0f);
  st_.transform_constants[300][0] = tw_fbits(std::numeric_limits<float>::quiet_NaN());
  int row = 0;
  for (const Case& c : cases) {
    switches(c.env);
    legacy_probes_reset();
    st_.begin_count++;
    tw_stderr_watch quiet(1);
    arrays(kPrimTriangles, 0, 3);  // mean (1, 1.5)
    arrays(kPrimTriangleStrip, 3, 3);  // one triangle (3, 4, 5): mean (4, 4.5)
    quiet.stop();
    const LegacyDrawTracker& t = legacy_draw_tracker;
    EXPECT_EQ(t.count, c.count) << row;
    EXPECT_DOUBLE_EQ(t.sum_x, c.sum_x) << row;
    EXPECT_DOUBLE_EQ(t.sum_y, c.sum_y) << row;
    row++;
  }
}

TEST_F(TrackedDraws, scale_recenter_and_shift_move_plainly_expanded_indexed_lists) {
  indices({0, 1, 2, 4, 5, 6});
  struct Case {
    Env env;
    bool plain;       // VTX_LIST: plain expansion
    uint32_t offset;  // texture unit 0
    std::vector<float> first, second;
  };
  const std::vector<float> kFirst = {0, 0.5f, 1, 1.5f, 2, 2.5f}, kSecond = {4, 4.5f, 5, 5.5f, 6, 6.5f};
  // Centre (1, 1.5) of the first draw: (xy - centre) x 2 + (10, 20).
  const std::vector<float> kMovedFirst = {8, 18, 10, 20, 12, 22}, kMovedSecond = {16, 26, 18, 28, 20, 30};
  const Case cases[] = {
      {{{"RSX_DBG_SCALE", "2"}, {"RSX_DBG_SHIFT", "10,20"}}, true, kDuck, kMovedFirst, kMovedSecond},
      {{{"RSX_DBG_SCALE", "2"}, {"RSX_DBG_SHIFT", "10,20"}, {"RSX_DBG_RECENTER", "1"}}, true, kDuck, kMovedFirst,
       kMovedFirst},
      {{{"RSX_DBG_SCALE", "0.5"}}, true, kDuck, {-0.5f, -0.5f, 0, 0, 0.5f, 0.5f}, {1.5f, 1.5f, 2, 2, 2.5f, 2.5f}},
      {{{"RSX_DBG_SCALE", "0"}, {"RSX_DBG_SHIFT", "10,20"}}, true, kDuck, kFirst, kSecond},
      {{{"RSX_DBG_SCALE", "2"}}, true, kDuck + 0x10, kFirst, kSecond},  // not RSX_DBG_VTX's texture
      {{{"RSX_DBG_SCALE", "2"}}, false, kDuck, kFirst, kSecond},        // the index window
  };
  int row = 0;
  for (const Case& c : cases) {
    switches(c.env);
    setenv("RSX_DBG_VTX", "ABC0", 1);
    if (c.plain) setenv("VTX_LIST", "1", 1);
    env_cache_reset();
    legacy_draw_tracking_reset();
    S.tex_units[0].offset = c.offset;
    st_.begin_count++;
    S.vp_vb_offset = 0;
    S.index_window_open = 0;
    tw_stderr_watch quiet(1);
    indexed(kPrimTriangles, 0, 3);
    indexed(kPrimTriangles, 3, 3);
    quiet.stop();
    EXPECT_EQ(xys(0, 3), c.first) << row;
    EXPECT_EQ(xys(3, 3), c.second) << row;
    row++;
  }
  // Arrays are drawn as they stand.
  switches({{"RSX_DBG_VTX", "ABC0"}, {"RSX_DBG_SCALE", "2"}});
  S.tex_units[0].offset = kDuck;
  S.vp_vb_offset = 0;
  tw_stderr_watch quiet(1);
  arrays(kPrimTriangles, 0, 3);
  quiet.stop();
  EXPECT_EQ(xys(0, 3), kFirst);
}

TEST_F(TrackedDraws, draws_of_other_textures_print_and_track_nothing) {
  struct Case {
    const char* dbg_vtx;  // null: unset
    uint32_t offset;
  } cases[] = {{"ABC0", 0xABC1}, {"ABC0", 0}, {nullptr, 0}, {"0", 0}, {nullptr, kDuck}};
  for (const Case& c : cases) {
    switches({{"RSX_DBG_TRACK", "1"}});
    if (c.dbg_vtx) setenv("RSX_DBG_VTX", c.dbg_vtx, 1);
    env_cache_reset();
    legacy_probes_reset();
    S.tex_units[0].offset = c.offset;
    indices({0, 1, 2, 0, 1, 2, 3});
    tw_stderr_watch out(1);
    arrays(kPrimTriangles, 0, 3);
    arrays(kPrimQuads, 0, 4);
    indexed(kPrimTriangles, 0, 3);
    indexed(kPrimTriangleStrip, 0, 4);
    std::string text = out.stop();
    EXPECT_EQ(text.find("[DUCKVTX]"), std::string::npos) << text;
    EXPECT_EQ(legacy_draw_tracker.count, 0u) << (c.dbg_vtx ? c.dbg_vtx : "unset") << " " << c.offset;
  }
}

}  // namespace
