// The depth-stencil and blend keys against the GL words and Direct3D values of the
// system headers, the colour target of a surface, and texture binding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render_legacy/state_keys.h"
#include "tests/render_legacy/header_values.h"
#include "tests/render_legacy/recording_fixture.h"

namespace {

// Checks how guest render state is turned into compact keys and bindings. Tests write GL words
// into st_ and compare the depth-stencil and blend keys with values assembled from the GL and
// Direct3D headers, so the expected numbers do not come from the code under test. The later tests
// resolve the colour target of a surface and bind texture units, with results in the global S.
// Those also depend on the global display-buffer and address tables and on environment switches,
// which take effect after env_cache_reset.
LegacyState& S = g_legacy;

class StateKeys : public LegacyRecordingBase {
 protected:
  // The header values are loaded once for the suite and shared through the static h_. gl and d3d
  // add the prefix, so the tables below hold short names.
  static void SetUpTestSuite() { h_ = new tw_header_values; }
  static tw_header_values* h_;
  uint32_t gl(const char* n) { return (*h_)[std::string("GL_") + n]; }
  uint32_t d3d(const char* n) { return (*h_)[std::string("D3D12_") + n]; }
};
tw_header_values* StateKeys::h_;

TEST_F(StateKeys, stencil_operations_become_direct3d_codes_in_both_faces) {
  // Makes sure the headers were really read; with an empty table the expected keys would mean
  // nothing.
  ASSERT_GT(h_->size(), 1000u);
  // GL's INCR and DECR clamp, so they map to the saturating operations. The wrapping GL forms map
  // to the plain Direct3D names.
  struct Op {
    const char* gl;
    const char* d3d;
  } ops[] = {{"KEEP", "STENCIL_OP_KEEP"},        {"ZERO", "STENCIL_OP_ZERO"},      {"REPLACE", "STENCIL_OP_REPLACE"},
             {"INCR", "STENCIL_OP_INCR_SAT"},    {"DECR", "STENCIL_OP_DECR_SAT"},  {"INVERT", "STENCIL_OP_INVERT"},
             {"INCR_WRAP", "STENCIL_OP_INCR"},   {"DECR_WRAP", "STENCIL_OP_DECR"}};
  st_.stencil_test_enable = 1;
  st_.stencil_func = gl("GEQUAL");
  st_.back_stencil_func = gl("NOTEQUAL");
  // Both masks have bits above the low byte that must be cut off: 0x1A5 becomes 0xA5 and 0x23C
  // becomes 0x3C.
  st_.stencil_func_mask = 0x1A5;
  st_.stencil_write_mask = 0x23C;
  for (const Op& front : ops) {
    for (int two_sided = 0; two_sided < 2; two_sided++) {
      st_.two_sided_stencil_enable = two_sided;
      st_.stencil_op_fail = st_.stencil_op_zfail = st_.stencil_op_zpass = gl(front.gl);
      st_.back_stencil_op_fail = gl("INVERT"), st_.back_stencil_op_zfail = gl("ZERO"),
      st_.back_stencil_op_zpass = gl("INCR_WRAP");
      // Direct3D numbers the operations from 1, so one is subtracted to fit three bits: REPLACE is
      // 3 and is stored as 2.
      uint64_t code = d3d(front.d3d) - 1;
      // The low three bits of a GL function are its index: GEQUAL is 0x206 and gives 6. With
      // two-sided stencil off, the back face repeats the front's function and operations, and the
      // back registers are ignored.
      uint64_t back_func = two_sided ? gl("NOTEQUAL") & 7 : gl("GEQUAL") & 7;
      uint64_t back = two_sided ? (uint64_t(d3d("STENCIL_OP_INVERT") - 1) | uint64_t(d3d("STENCIL_OP_ZERO") - 1) << 3 |
                                   uint64_t(d3d("STENCIL_OP_INCR") - 1) << 6)
                                : (code | code << 3 | code << 6);
      // Bit 5 enables stencil, the front function starts at bit 6, and the fail, depth-fail and
      // pass operations at 9, 12 and 15. The back face has the same layout from bit 18, and the
      // read and write masks sit at 32 and 40.
      uint64_t want = 1ull << 5 | uint64_t(gl("GEQUAL") & 7) << 6 | code << 9 | code << 12 | code << 15 |
                      back_func << 18 | back << 21 | 0xA5ull << 32 | 0x3Cull << 40;
      EXPECT_EQ(legacy_depth_stencil_key(&st_), want) << front.gl << " two-sided " << two_sided;
    }
  }
  st_.stencil_op_fail = 0x1234;  // unknown words keep
  EXPECT_EQ((legacy_depth_stencil_key(&st_) >> 9) & 7, 0u);
}

TEST_F(StateKeys, depth_bits_and_the_key_without_tests) {
  EXPECT_EQ(legacy_depth_stencil_key(nullptr), 0u);
  EXPECT_EQ(legacy_depth_stencil_key(&st_), 0u);  // both tests off after a reset
  // Listed in the order of the GL codes, so the position k is also the function code in the key.
  const char* funcs[] = {"NEVER", "LESS", "EQUAL", "LEQUAL", "GREATER", "NOTEQUAL", "GEQUAL", "ALWAYS"};
  st_.depth_test_enable = 1;
  for (uint32_t k = 0; k < 8; k++) {
    st_.depth_func = gl(funcs[k]);
    for (uint32_t write = 0; write < 2; write++) {
      st_.depth_write_enable = write;
      // For LEQUAL with writes on, k is 3 and the key is 1 + 2 + 12 = 15. The whole key is
      // compared, so stencil bits must be zero while that test is off.
      EXPECT_EQ(legacy_depth_stencil_key(&st_), 1u | write << 1 | k << 2) << funcs[k];
    }
  }
  // Depth off, stencil on: bits 0-4 clear, bit 5 set.
  st_.depth_test_enable = 0;
  st_.stencil_test_enable = 1;
  // The mask keeps the depth bits and the stencil enable, leaving the function, operations and
  // masks out of the comparison.
  EXPECT_EQ(legacy_depth_stencil_key(&st_) & 0x3F, 0x20u);
}

TEST_F(StateKeys, blend_keys_follow_the_gl_factors_and_equations) {
  // Blending off gives 0 whatever the factors are. Blending on without a state, or with both
  // factor words zero, gives the default key.
  EXPECT_EQ(legacy_blend_key(&st_, 0), 0u);
  EXPECT_EQ(legacy_blend_key(nullptr, 1), kLegacyDefaultBlendKey);
  st_.blend_sfactor = st_.blend_dfactor = 0;
  EXPECT_EQ(legacy_blend_key(&st_, 1), 0x0126118Bu);
  // The default key spelled out from the headers.
  EXPECT_EQ(kLegacyDefaultBlendKey, 1 | d3d("BLEND_SRC_ALPHA") << 1 | d3d("BLEND_INV_SRC_ALPHA") << 6 |
                                        d3d("BLEND_ONE") << 11 | d3d("BLEND_INV_SRC_ALPHA") << 16 |
                                        d3d("BLEND_OP_ADD") << 21 | d3d("BLEND_OP_ADD") << 24);
  // Direct3D takes no colour factors in the alpha equation, so the alpha column replaces them:
  // SRC_COLOR becomes SRC_ALPHA there. The constant colour and constant alpha factors both become
  // the single BLEND_FACTOR.
  struct Factor {
    const char* gl;
    const char* colour;
    const char* alpha;
  } factors[] = {{"ZERO", "ZERO", "ZERO"},
                 {"ONE", "ONE", "ONE"},
                 {"SRC_COLOR", "SRC_COLOR", "SRC_ALPHA"},
                 {"ONE_MINUS_SRC_COLOR", "INV_SRC_COLOR", "INV_SRC_ALPHA"},
                 {"SRC_ALPHA", "SRC_ALPHA", "SRC_ALPHA"},
                 {"ONE_MINUS_SRC_ALPHA", "INV_SRC_ALPHA", "INV_SRC_ALPHA"},
                 {"DST_ALPHA", "DEST_ALPHA", "DEST_ALPHA"},
                 {"ONE_MINUS_DST_ALPHA", "INV_DEST_ALPHA", "INV_DEST_ALPHA"},
                 {"DST_COLOR", "DEST_COLOR", "DEST_ALPHA"},
                 {"ONE_MINUS_DST_COLOR", "INV_DEST_COLOR", "INV_DEST_ALPHA"},
                 {"SRC_ALPHA_SATURATE", "SRC_ALPHA_SAT", "SRC_ALPHA_SAT"},
                 {"CONSTANT_COLOR", "BLEND_FACTOR", "BLEND_FACTOR"},
                 {"CONSTANT_ALPHA", "BLEND_FACTOR", "BLEND_FACTOR"},
                 {"ONE_MINUS_CONSTANT_COLOR", "INV_BLEND_FACTOR", "INV_BLEND_FACTOR"},
                 {"ONE_MINUS_CONSTANT_ALPHA", "INV_BLEND_FACTOR", "INV_BLEND_FACTOR"}};
  struct Equation {
    const char* gl;
    const char* d3d;
  } equations[] = {{"FUNC_ADD", "BLEND_OP_ADD"},
                   {"FUNC_SUBTRACT", "BLEND_OP_SUBTRACT"},
                   {"FUNC_REVERSE_SUBTRACT", "BLEND_OP_REV_SUBTRACT"},
                   {"MIN", "BLEND_OP_MIN"},
                   {"MAX", "BLEND_OP_MAX"}};
  auto blend = [&](const char* n) { return d3d((std::string("BLEND_") + n).c_str()); };
  uint32_t one = gl("ONE");
  for (const Factor& f : factors) {
    for (const Equation& e : equations) {
      // The factor as source colour and destination alpha, ONE in the other places.
      st_.blend_sfactor = one << 16 | gl(f.gl);
      st_.blend_dfactor = gl(f.gl) << 16 | one;
      st_.blend_equation = gl("FUNC_ADD") << 16 | gl(e.gl);
      uint32_t want = 1 | blend(f.colour) << 1 | blend("ONE") << 6 | blend("ONE") << 11 | blend(f.alpha) << 16 |
                      d3d(e.d3d) << 21 | d3d("BLEND_OP_ADD") << 24;
      if (st_.blend_sfactor == 0 && st_.blend_dfactor == 0) want = kLegacyDefaultBlendKey;
      EXPECT_EQ(legacy_blend_key(&st_, 1), want) << f.gl << " " << e.gl;
    }
  }
  // A zero source word with a destination word: the source factor is ZERO.
  st_.blend_sfactor = 0;
  st_.blend_dfactor = gl("ONE_MINUS_SRC_ALPHA");
  st_.blend_equation = 0x1234;  // unlisted: ADD
  EXPECT_EQ(legacy_blend_key(&st_, 1), 1 | blend("ZERO") << 1 | blend("INV_SRC_ALPHA") << 6 | blend("ZERO") << 11 |
                                           blend("ZERO") << 16 | d3d("BLEND_OP_ADD") << 21 | d3d("BLEND_OP_ADD") << 24);
}

TEST_F(StateKeys, colour_target_of_the_surface) {
  S.state = nullptr;
  // The sevens show that the outputs are cleared even when there is no state to read.
  uint32_t w = 7, h = 7, mrt[3] = {7, 7, 7};
  EXPECT_EQ(legacy_resolve_color_target(&w, &h, mrt), 0u);
  EXPECT_EQ(w + h + mrt[0] + mrt[1] + mrt[2], 0u);
  S.state = &st_;
  S.width = 1280, S.height = 720;
  st_.color_offset[0] = 0x100000, st_.color_offset[1] = 0x200000, st_.color_offset[2] = 0x300000,
  st_.color_offset[3] = 0x400000;
  // Sizes from 16 to 2048 pass. One side out of range, 15 or 2049, zeroes both width and height
  // but leaves the target and the further offsets as they are. 0x13, 0x17 and 0x1F add one, two
  // and three further targets.
  struct Case {
    uint32_t target, clip_w, clip_h, rt, w, h, mrt0, mrt1, mrt2;
  } cases[] = {
      {1, 640, 360, 0x100000, 640, 360, 0, 0, 0},           // SURFACE_A
      {2, 640, 360, 0x200000, 640, 360, 0, 0, 0},           // SURFACE_B: the second offset
      {0x13, 16, 2048, 0x100000, 16, 2048, 0x200000, 0, 0}, // A and B; clip sizes at the bounds pass
      {0x17, 15, 100, 0x100000, 0, 0, 0x200000, 0x300000, 0},
      {0x1F, 100, 2049, 0x100000, 0, 0, 0x200000, 0x300000, 0x400000},
      {1, 2048, 16, 0x100000, 2048, 16, 0, 0, 0},
  };
  for (const Case& c : cases) {
    st_.color_target = c.target, st_.clip_width = c.clip_w, st_.clip_height = c.clip_h;
    EXPECT_EQ(legacy_resolve_color_target(&w, &h, mrt), c.rt) << c.target;
    EXPECT_EQ(std::vector<uint32_t>({w, h, mrt[0], mrt[1], mrt[2]}),
              std::vector<uint32_t>({c.w, c.h, c.mrt0, c.mrt1, c.mrt2}))
        << std::hex << c.target << " " << c.clip_w << "x" << c.clip_h;
  }
  // The outputs are optional; the target is returned without them.
  EXPECT_EQ(legacy_resolve_color_target(nullptr, nullptr, nullptr), 0x100000u);
  // A display buffer is the screen, MRT or not; the further offsets are still given.
  gcm_state.display_buffer_set[1] = true;
  // The buffer's offset equals colour offset 0, which makes the surface the screen: the target and
  // size become 0.
  gcm_state.display_buffers[1].offset = 0x100000;
  st_.color_target = 0x17, st_.clip_width = 1280, st_.clip_height = 720;
  EXPECT_EQ(legacy_resolve_color_target(&w, &h, mrt), 0u);
  EXPECT_EQ(std::vector<uint32_t>({w, h, mrt[0], mrt[1]}), std::vector<uint32_t>({0, 0, 0x200000, 0x300000}));
  gcm_state.display_buffer_set[1] = false;
  // RT_DISPLAY_BY_SIZE: a single target of the back-buffer size.
  EXPECT_EQ(legacy_resolve_color_target(&w, &h, mrt), 0x100000u);
  setenv("RT_DISPLAY_BY_SIZE", "1", 1);
  env_cache_reset();
  // The target word is still 0x17, so further targets are present and the size rule does not
  // apply. With the single target below it does.
  EXPECT_EQ(legacy_resolve_color_target(&w, &h, mrt), 0x100000u);  // four targets
  st_.color_target = 1;
  EXPECT_EQ(legacy_resolve_color_target(&w, &h, mrt), 0u);
  unsetenv("RT_DISPLAY_BY_SIZE");
  // Target 0 means the screen, which has no offscreen slot.
  EXPECT_EQ(legacy_offscreen_slot(0), -1);
}

RsxTextureUnit texture(uint32_t fmt, uint32_t w, uint32_t h, uint32_t offset, uint32_t location = 1) {
  RsxTextureUnit t{};
  t.offset = offset;
  // The mipmap count starts at bit 16, the format is the second byte and the low bits give the
  // location. The register values below all differ, so a swapped field in the binding shows.
  t.format = 3u << 16 | fmt << 8 | location;  // three mipmaps
  t.image_rect = w << 16 | h;
  t.address = 0x11, t.filter = 0x22, t.control0 = 0x33, t.control1 = 0x44, t.border_color = 0x55;
  return t;
}

TEST_F(StateKeys, bind_texture_takes_uploadable_formats_and_tracks_the_atlas) {
  S.tex_units[3] = {};
  S.atlas_bound = 0;
  struct Case {
    uint32_t fmt;
    bool bound;
  } cases[] = {{0x81, true},  {0x85, true},  {0xA1, true},  {0xA5, true},  {0xC1, true},  {0x8B, true},
               {0xAB, true},  {0x86, true},  {0x87, true},  {0x88, true},  {0x9A, true},  {0x83, false},
               {0x82, false}, {0x8C, false}, {0x9E, false}, {0x01, false}, {0x8E, false}, {0x9B, false}};
  for (const Case& c : cases) {
    S.tex_units[3] = {};
    // Starting from 1 shows that binding another format clears the flag, even when that format is
    // refused.
    S.atlas_bound = 1;
    RsxTextureUnit t = texture(c.fmt, 64, 32, 0x123000);
    legacy_bind_texture(&S, 3, &t);
    EXPECT_EQ(S.tex_units[3].bound, c.bound ? 1u : 0u) << std::hex << c.fmt;
    // The mask drops both flags: 0xA1 & 0x9F and 0xC1 & 0x9F are 0x81, so they count as the atlas
    // too.
    bool atlas = (c.fmt & 0x9F) == 0x81;
    EXPECT_EQ(S.atlas_bound, atlas ? 1u : 0u) << std::hex << c.fmt;
  }
  // Every field of a binding.
  RsxTextureUnit t = texture(0x86, 256, 128, 0x40000);
  t.format |= 4;  // cube
  legacy_bind_texture(&S, 5, &t);
  const LegacyTexBinding& b = S.tex_units[5];
  // ea equals offset because local memory starts at guest 0. The 0x44 expected for remap is what
  // control1 held.
  EXPECT_EQ(std::vector<uint32_t>({b.ea, b.offset, b.width, b.height, b.format, b.remap, b.mipmaps, b.cube, b.bound,
                                   b.address, b.filter, b.control0, b.border_color}),
            std::vector<uint32_t>({0x40000, 0x40000, 256, 128, 0x86, 0x44, 3, 1, 1, 0x11, 0x22, 0x33, 0x55}));
  // A refused format keeps the earlier binding; a zero size changes nothing at all.
  S.atlas_bound = 1;
  t = texture(0x83, 16, 16, 0x50000);
  legacy_bind_texture(&S, 5, &t);
  EXPECT_EQ(S.tex_units[5].offset, 0x40000u);
  EXPECT_EQ(S.atlas_bound, 0u);
  S.atlas_bound = 1;
  // A zero width is rejected before the atlas flag is touched, unlike a refused format, which
  // clears it.
  t = texture(0x86, 0, 16, 0x60000);
  legacy_bind_texture(&S, 5, &t);
  EXPECT_EQ(S.tex_units[5].offset, 0x40000u);
  EXPECT_EQ(S.atlas_bound, 1u);
  // A unit outside the table is ignored.
  t = texture(0x86, 16, 16, 0x70000);
  // The units run from 0 to 15, so 16 is the first index outside.
  legacy_bind_texture(&S, 16, &t);
  // The glyph atlas: address and size, a new size asks for a new upload.
  S.atlas_uploaded = 1, S.atlas_width = 64, S.atlas_height = 32, S.atlas_dirty = 0;
  t = texture(0x81, 64, 32, 0x80000);
  legacy_bind_texture(&S, 0, &t);
  // At an unchanged size the atlas stays uploaded and is only marked dirty. The new width below
  // clears atlas_uploaded instead.
  EXPECT_EQ(std::vector<uint32_t>({S.atlas_addr, S.atlas_uploaded, S.atlas_bound, S.atlas_dirty}),
            std::vector<uint32_t>({0x80000, 1, 1, 1}));
  t = texture(0x81, 128, 32, 0x90000);
  legacy_bind_texture(&S, 0, &t);
  EXPECT_EQ(std::vector<uint32_t>({S.atlas_addr, S.atlas_uploaded, S.atlas_width, S.atlas_height}),
            std::vector<uint32_t>({0x90000, 0, 128, 32}));
}

TEST_F(StateKeys, bind_texture_resolves_through_the_io_map_and_probes_the_other_location) {
  constexpr uint32_t kIo = 0x00300000, kEa = 0x10300000;
  // The map works in 1 MiB pages: entry 3 receives 0x103, so 0x00300000 leads to 0x10300000.
  gcm_tables.io_to_ea[kIo >> 20].store(uint16_t(kEa >> 20));
  // Main memory (location 2) resolves through the map; local memory (location 1) at guest 0.
  RsxTextureUnit t = texture(0x85, 32, 32, kIo, 2);
  legacy_bind_texture(&S, 1, &t);
  EXPECT_EQ(S.tex_units[1].ea, kEa);
  t = texture(0x85, 32, 32, kIo, 1);
  legacy_bind_texture(&S, 1, &t);
  EXPECT_EQ(S.tex_units[1].ea, kIo);
  setenv("TEX_RESOLVE_AUTO", "1", 1);
  env_cache_reset();
  // The texture still says local memory, but the offset is mapped, so with this switch the mapped
  // address wins.
  legacy_bind_texture(&S, 1, &t);
  EXPECT_EQ(S.tex_units[1].ea, kEa);
  unsetenv("TEX_RESOLVE_AUTO");
  // TEX_PROBE: the local copy is empty and the main one is not.
  for (uint32_t k = 0; k < 0x800; k++) guest_write8(kIo + k, 0), guest_write8(kEa + k, 0);
  // Both copies were just cleared, so this byte is the only non-zero one and the log must count 1.
  guest_write8(kEa + 14, 0x5A);
  setenv("TEX_PROBE", "1", 1);
  // This reset also drops TEX_RESOLVE_AUTO. If it were still active, the main address would be
  // chosen without the probe and the check would prove nothing.
  env_cache_reset();
  tw_stderr_watch out(1);
  legacy_bind_texture(&S, 1, &t);
  std::string text = out.stop();
  EXPECT_EQ(S.tex_units[1].ea, kEa);
  EXPECT_NE(text.find("[TEX_PROBE] 0x00300000: local empty, using main (1 non-zero)\n"), std::string::npos) << text;
  // Both empty: the chosen one stays.
  guest_write8(kEa + 14, 0);
  legacy_bind_texture(&S, 1, &t);
  EXPECT_EQ(S.tex_units[1].ea, kIo);
  unsetenv("TEX_PROBE");
  // The map is global; an entry left behind would redirect this address for later tests.
  gcm_tables.io_to_ea[kIo >> 20].store(0);
}

}  // namespace
