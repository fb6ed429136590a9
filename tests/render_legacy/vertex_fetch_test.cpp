// Vertex fetch: the attribute types and sizes, half floats against numpy, the
// frequency divider, the fixed form's screen vertices, the vertex cache, and reads
// that fall outside guest memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "render_legacy/vertex_fetch.h"
#include "tests/render_legacy/recording_fixture.h"

namespace {

// Fills guest memory with raw bytes, points arrays of the RSX state at them and compares what the
// fetch functions return, for single attributes, the nine-float fixed vertex and the cached
// vertex-program vertex. Half floats are converted directly and held against numpy. Cached
// vertices last until legacy_vertex_cache_advance, so a test that rewrites memory has to advance
// before it sees the new data. Settings are cached as well and need env_cache_reset to change.
constexpr uint32_t kData = 0x10100000;

class VertexFetch : public LegacyRecordingBase {
 protected:
  void SetUp() override {
    LegacyRecordingBase::SetUp();
    // None of the conversions tested yields 9, so a component that reads 9 was left at its current
    // value.
    for (auto& v : st_.attrib_value) v[0] = v[1] = v[2] = v[3] = 9.0f;
  }
  std::vector<float> fetch(uint32_t a, uint32_t i) {
    float out[4];
    vertex_fetch_attribute(&st_, a, i, out);
    return {out[0], out[1], out[2], out[3]};
  }
};

bool same_bits(float a, float b) { return tw_fbits(a) == tw_fbits(b); }

TEST_F(VertexFetch, each_type_converts_its_components_and_keeps_the_rest) {
  const float kNegZero = -0.0f;
  const float kInf = INFINITY;
  struct Case {
    uint32_t type, size;
    // Guest order is big-endian: 7F FF is 32767 and 80 01 is -32767, which over 32767 give 1 and
    // -1. Components past the array's size keep the current 9.
    std::vector<uint8_t> bytes;
    std::vector<float> want;
  } cases[] = {
      {1, 2, {0x7F, 0xFF, 0x80, 0x01}, {1.0f, -1.0f, 9, 9}},                                   // snorm16
      {2, 3, {0x3F, 0xC0, 0, 0, 0xC0, 0, 0, 0, 0x40, 0x40, 0, 0}, {1.5f, -2.0f, 3.0f, 9}},       // float32
      {3, 4, {0x3C, 0x00, 0xC0, 0x00, 0x80, 0x01, 0x7C, 0x00}, {1.0f, -2.0f, kNegZero, kInf}},  // float16
      {4, 1, {0xFF, 0x33}, {1.0f, 9, 9, 9}},                                                    // ubyte
      {5, 4, {0xFF, 0xFD, 0x00, 0x07, 0, 0, 0x7F, 0xFF}, {-3.0f, 7.0f, 0.0f, 32767.0f}},        // s16 as it stands
      {7, 5, {0, 128, 255, 1}, {0.0f, 128.0f, 255.0f, 1.0f}},                                   // size 5 reads four
      {9, 2, {0x40, 0x80, 0, 0, 0xBF, 0x80, 0, 0}, {4.0f, -1.0f, 9, 9}},                         // other types as float32
  };
  for (const Case& c : cases) {
    for (size_t k = 0; k < c.bytes.size(); k++) guest_write8(kData + uint32_t(k), c.bytes[k]);
    tw_set_array(&st_, 1, c.type, c.size, 16, kData);
    std::vector<float> got = fetch(1, 0);
    for (int k = 0; k < 4; k++)
      EXPECT_TRUE(same_bits(got[k], c.want[k]) || got[k] == c.want[k])
          << "type " << c.type << " size " << c.size << " component " << k << ": " << got[k];
  }
}

TEST_F(VertexFetch, packed_type_always_yields_w_one) {
  // x = 1023, y = -1023 (11 bits), z = -511 (10 bits).
  uint32_t w = 0x3FFu | 0x401u << 11 | 0x201u << 22;
  // x and y are divided by 1023 and z by 511, so the three come to 1, -1 and -1. The size makes no
  // difference: the word holds three components whatever it says.
  for (uint32_t size : {1u, 3u, 4u}) {
    guest_write32(kData, w);
    tw_set_array(&st_, 2, 6, size, 4, kData);
    EXPECT_EQ(fetch(2, 0), (std::vector<float>{1.0f, -1.0f, -1.0f, 1.0f})) << size;
  }
}

TEST_F(VertexFetch, half_floats_match_numpy_but_for_flushed_subnormals_and_kept_nan_payloads) {
  std::string out;
  std::string script =
      "import numpy as np, sys\n"
      "h = np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16)\n"
      "sys.stdout.write('\\n'.join('%08X' % v for v in h.astype(np.float32).view(np.uint32)))\n";
  ASSERT_EQ(tw_test_run("/usr/bin/python3 -c " + tw_sh_quote(script), &out), 0) << out;
  std::istringstream lines(out);
  uint32_t checked = 0;
  for (uint32_t h = 0; h < 65536; h++) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << h;
    uint32_t numpy_bits = uint32_t(std::stoul(line, nullptr, 16));
    uint32_t got = tw_fbits(legacy_half_to_float(uint16_t(h)));
    uint32_t sign = (h >> 15) << 31, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    if (exp == 0)
      ASSERT_EQ(got, sign) << std::hex << h;  // subnormals flushed to a signed zero
    else if (exp == 31 && mant)
      ASSERT_EQ(got, sign | 0x7F800000u | mant << 13) << std::hex << h;  // payload kept, not quieted
    else {
      ASSERT_EQ(got, numpy_bits) << std::hex << h;
      checked++;
    }
  }
  // Exponent 0 covers 2 * 1024 halves and the NaNs are 2 * 1023, both handled apart above; the
  // remaining 61442 must equal numpy bit for bit.
  EXPECT_EQ(checked, 65536u - 2048u - 2046u);
  EXPECT_EQ(tw_fbits(legacy_half_to_float(0x7C01)), 0x7F802000u);
  EXPECT_EQ(tw_fbits(legacy_half_to_float(0x0001)), 0u);
}

TEST_F(VertexFetch, disabled_arrays_and_zero_strides_give_the_current_value) {
  st_.attrib_value[4][0] = 0.25f;
  EXPECT_EQ(fetch(4, 3), (std::vector<float>{0.25f, 9, 9, 9}));
  tw_put_floats(kData, {5, 6, 7, 8});
  tw_set_array(&st_, 4, 2, 4, 0, kData);
  EXPECT_EQ(fetch(4, 0), (std::vector<float>{0.25f, 9, 9, 9}));
  // After a reset the current value is (0, 0, 0, 1).
  rsx_state_reset(&st_);
  EXPECT_EQ(fetch(5, 0), (std::vector<float>{0, 0, 0, 1}));
}

TEST_F(VertexFetch, frequency_divides_or_wraps_the_vertex_index) {
  // Vertex k holds the value k, so the fetched float is the index that was used: 7 / 3 is 2 and 7
  // % 3 is 1. A frequency of 0 leaves the index alone even in modulo mode, where it would divide
  // by zero.
  for (uint32_t k = 0; k < 8; k++) tw_put_floats(kData + 4 * k, {float(k)});
  struct Case {
    uint32_t frequency, modulo;
    const char* nofreq;
    uint32_t vertex;
    float want;
  } cases[] = {{3, 0, nullptr, 7, 2}, {3, 1, nullptr, 7, 1}, {1, 0, nullptr, 7, 7}, {1, 1, nullptr, 7, 0},
               {0, 1, nullptr, 7, 7}, {3, 0, "1", 7, 7}, {3, 1, "1", 7, 7}};
  for (const Case& c : cases) {
    if (c.nofreq)
      setenv("VP_NOFREQ", c.nofreq, 1);
    else
      unsetenv("VP_NOFREQ");
    env_cache_reset();
    tw_set_array(&st_, 6, 2, 1, 4, kData, c.frequency);
    // The mask has one bit per attribute, set for modulo and clear for division; this is the bit
    // of attribute 6.
    st_.frequency_divider_mask = c.modulo << 6;
    EXPECT_EQ(fetch(6, c.vertex)[0], c.want) << c.frequency << " mod " << c.modulo << " nofreq " << !!c.nofreq;
  }
  unsetenv("VP_NOFREQ");
}

// Splits the 36 bytes into nine floats: three of position, four of colour, two of texture
// coordinate. A null state is allowed and yields the defaults, the origin in white.
std::vector<float> fixed(const RsxState* s, uint32_t i) {
  float v[9];
  uint8_t out[36];
  legacy_fetch_vertex36(s, i, out);
  std::memcpy(v, out, 36);
  return std::vector<float>(v, v + 9);
}

TEST_F(VertexFetch, fixed_vertices_take_position_colour_and_screen_coordinates) {
  using V = std::vector<float>;
  EXPECT_EQ(fixed(nullptr, 0), (V{0, 0, 0, 1, 1, 1, 1, 0, 0}));
  // Clip-space positions stand; colour from float32 array 3.
  tw_put_floats(kData, {0.5f, -1.0f, 0.25f});
  tw_put_floats(kData + 0x100, {0.1f, 0.2f, 0.3f, 0.4f});
  tw_set_array(&st_, 0, 2, 3, 12, kData);
  tw_set_array(&st_, 3, 2, 4, 16, kData + 0x100);
  EXPECT_EQ(fixed(&st_, 0), (V{0.5f, -1.0f, 0.25f, 0.1f, 0.2f, 0.3f, 0.4f, 0, 0}));
  // A screen vertex: fractions to clip space, z 0, the third and fourth float as texture coordinate.
  tw_put_floats(kData, {640.25f, 360.5f, 0.75f, 0.125f});
  tw_set_array(&st_, 0, 2, 4, 16, kData);
  // Stored big-endian, the bytes read FF, 80, 40, C0. Size 3 leaves C0 out, so alpha stays 1.
  guest_write32(kData + 0x100, 0xFF8040C0);
  tw_set_array(&st_, 3, 4, 3, 4, kData + 0x100);
  V got = fixed(&st_, 0);
  // Only the fraction counts: the 0.25 of 640.25 becomes 2 * 0.25 - 1 = -0.5, and the 0.5 of 360.5
  // is the middle, 0.
  EXPECT_EQ(V(got.begin(), got.begin() + 3), (V{-0.5f, 0.0f, 0.0f}));
  EXPECT_EQ(V(got.begin() + 3, got.end()), (V{1.0f, 128 / 255.0f, 64 / 255.0f, 1.0f, 0.75f, 0.125f}));
  // Positions that are not float32 of two or more components leave the default.
  tw_set_array(&st_, 0, 5, 4, 16, kData);
  got = fixed(&st_, 0);
  EXPECT_EQ(V(got.begin(), got.begin() + 3), (V{0, 0, 0}));
}

TEST_F(VertexFetch, cache_is_exact_for_indices_sharing_a_slot_and_sees_new_data_each_draw) {
  setenv("VTX_CACHE_CHECK", "1", 1);
  env_cache_reset();
  for (uint32_t k : {0u, 1u, 0x2000u, 0x2001u}) tw_put_floats(kData + 16 * k, {float(k), 1, 2, 3});
  tw_set_array(&st_, 0, 2, 4, 16, kData);
  uint64_t lookups0, mismatches0;
  legacy_vertex_cache_check_counts(&lookups0, &mismatches0);
  legacy_vertex_cache_advance();
  uint8_t out[256];
  // 0 and 0x2000 compete for one slot, as do 1 and 0x2001, so they displace each other and a hit
  // has to depend on the whole index, not just on the slot.
  for (uint32_t i : {0u, 0x2000u, 0u, 0x2001u, 0x2000u, 1u}) {
    legacy_fetch_vp_vertex(&st_, i, out);
    EXPECT_EQ(tw_vp_at(out).a[0][0], float(i)) << i;
  }
  // Within a draw a hit does not read memory again; the next draw does.
  legacy_fetch_vp_vertex(&st_, 0x2001, out);
  // The fetch just before brought 0x2001 back into the slot that vertex 1 had taken, so the cache
  // holds 8193 when memory changes to 77.
  tw_put_floats(kData + 16 * 0x2001, {77});
  setenv("VTX_CACHE_CHECK", "", 1);
  unsetenv("VTX_CACHE_CHECK");
  // The check is off from here, so the next two fetches are not counted and the total stays at
  // seven, the loop's six and the one after it.
  env_cache_reset();
  legacy_fetch_vp_vertex(&st_, 0x2001, out);
  EXPECT_EQ(tw_vp_at(out).a[0][0], float(0x2001));
  legacy_vertex_cache_advance();
  legacy_fetch_vp_vertex(&st_, 0x2001, out);
  EXPECT_EQ(tw_vp_at(out).a[0][0], 77.0f);
  uint64_t lookups, mismatches;
  legacy_vertex_cache_check_counts(&lookups, &mismatches);
  EXPECT_EQ(lookups - lookups0, 7u);
  EXPECT_EQ(mismatches - mismatches0, 0u);
}

TEST_F(VertexFetch, unreadable_attributes_keep_their_value_and_fixed_vertices_their_defaults) {
  // The end of the space, and a thread stack's guard page.
  tw_guard_page_thread guard;
  gcm_state.config.local_address = 0xC0000000;
  for (uint32_t at : {0xFFFFFFF8u, 0xD0000000u, 0xCFFFFFFCu}) {
    // A vertex takes 16 bytes, so 0xFFFFFFF8 runs over the end of the address space and 0xCFFFFFFC
    // crosses into 0xD0000000 after four bytes. Even then no component is taken over.
    tw_set_array(&st_, 0, 2, 4, 16, at - 0xC0000000);
    EXPECT_EQ(fetch(0, 0), (std::vector<float>{9, 9, 9, 9})) << std::hex << at;
    EXPECT_EQ(fixed(&st_, 0), (std::vector<float>{0, 0, 0, 1, 1, 1, 1, 0, 0})) << std::hex << at;
  }
  EXPECT_EQ(legacy_count_nonzero(0xD0000000u, 4096, 7), 0u);
}

}  // namespace
