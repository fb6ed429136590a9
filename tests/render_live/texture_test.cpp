// Live-draw textures on the CPU driver: guest textures written into a guest space
// reserved with the write watch, sampled by draws and read back through the GPU
// layer; the cache's change test, its failures and its eviction; the texture ring's
// flush; surfaces sampled as textures; samplers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "core/write_watch.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "render_live/ld_bind.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"
#include "render_live/ld_pso.h"
#include "render_live/ld_surfaces.h"
#include "render_live/ld_texture_formats.h"
#include "render_live/ld_textures.h"
#include "render_live/live_draw.h"
#include "tests/gcm/shader_asm.h"
#include "tests/render_live/draw_fixture.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/stderr_watch.h"

namespace fs = std::filesystem;

namespace {

using tw_draw::feed;

// Textures written to guest memory, or surfaces drawn earlier, are bound through
// texture_cache_bind or by a whole draw, and the result is judged from pixels, subresource bytes
// and the renderer's counters. Tex describes a unit; info() turns it into the cache's descriptor,
// while unit0() sets it up for draw(). resolve() sends offsets from kTexBase up to the guest space
// that put() fills, and lower ones to mem_. A cached texture is compared with guest memory at most
// once a frame, so a test that rewrites one must advance ld_frame_counter before it expects the
// change.
constexpr uint32_t kIdentity = 0xAAE4;
// RSX offsets from kTexBase on resolve into the guest space at kGuestArea.
constexpr uint32_t kTexBase = 0x00100000, kGuestArea = 0x02000000, kGuestLen = 0x00800000;
// This lies below kTexBase, so resolve() looks for the texture coordinates in mem_ and not in the
// guest space.
constexpr uint32_t kTexcoords = 0x48000;

// The tests rely on the inherited defaults: Tex{} is an 8 x 8 swizzled A8R8G8B8 texture of 256
// bytes with the identity remap.
struct Tex : tw_draw::TextureUnit {
  Tex() { offset = kTexBase; }
};

// Builds by hand the descriptor that a bind takes, so a cache test needs no registers, programs or
// draw. in_main is the inverse of the unit's local flag, and bit 31 of control0 is set along with
// enabled.
RsxTextureInfo info(const Tex& t) {
  RsxTextureInfo d{};
  d.enabled = 1, d.offset = t.offset, d.in_main = !t.local, d.format = t.format, d.dimension = 2;
  d.cube_map = t.cube, d.mip_levels = t.mips, d.width = t.width, d.height = t.height, d.pitch = t.pitch;
  d.control1 = t.remap, d.filter = t.filter, d.address = t.address, d.control0 = (1u << 31) | t.control0;
  return d;
}

class LiveTextures : public ::testing::Test {
 protected:
  void SetUp() override {
    lazy_commit_install();
    ASSERT_TRUE(vm_reserve(true));
    tw_test_guest_space();
    // Zeroing the whole area keeps texels of an earlier test from being sampled or hashed by this
    // one.
    ASSERT_TRUE(guest_fill(kGuestArea, 0, kGuestLen));
    dir_ = tw_offscreen_video_env("textures");
    ld_write_watch_test_reset();
    // start_engine answers with an empty string on success; otherwise the text shows up in the
    // failed assertion.
    ASSERT_EQ(tw_draw::start_engine(dir_), "");
    // The resolver is a plain function pointer, so the static resolve() gets at this test's mem_
    // through the context pointer.
    ld.resolver = &LiveTextures::resolve;
    ld.resolver_ctx = &mem_;
  }
  void TearDown() override {
    // The flush lets the last recorded work finish before the debug errors are counted and the
    // directory is cleaned up. It is skipped when SetUp failed before the engine came up.
    if (ld_engine_up.load()) live_draw_flush(kFlushRetire);
    EXPECT_EQ(ld.debug_errors, 0u);
    // A failed ASSERT leaves a test before its own clean-up, so the harvest switch is put back
    // here as well.
    ld_ww_test_fail_harvest = false;
    unsetenv("RSX_SHADER_CACHE_DIR");
    tw_offscreen_video_cleanup(dir_);
  }
  // Offsets from kTexBase on go to the guest space whatever is_main says. The sum is taken in 64
  // bits so that it cannot wrap. A 256-byte texture 64 bytes before the end gives 0x7FFFC0 + 0x100
  // = 0x8000C0, which is past 0x800000, and so null.
  static void* resolve(void* ctx, uint32_t is_main, uint32_t offset, uint32_t size) {
    if (offset < kTexBase) return tw_draw::Memory::resolve(ctx, is_main, offset, size);
    const uint64_t at = uint64_t(offset - kTexBase);
    if (at + size > kGuestLen) return nullptr;
    return vm_base + kGuestArea + at;
  }
  // Gives the guest address of the same byte that resolve() returns a host pointer to. The offset
  // must be at least kTexBase, or the unsigned subtraction wraps.
  static uint32_t guest(uint32_t offset) { return kGuestArea + (offset - kTexBase); }
  // Writes with the guest write call and not through a host pointer from resolve(). There is no
  // bounds check here, so callers keep within kGuestLen.
  static void put(uint32_t offset, const std::vector<uint8_t>& bytes) {
    guest_write_bytes(guest(offset), bytes.data(), bytes.size());
  }

  static void unit0(const Tex& t) { tw_draw::texture_unit0(t); }
  void textured_quad_programs() { tw_draw::textured_quad_programs(&mem_, kTexcoords); }
  // Issues one four-vertex draw and checks that exactly one was executed. Without this check a
  // dropped draw would show only as a stale pixel; on failure the renderer's last outcome is
  // printed.
  void draw() {
    uint64_t exec = ld_draw_stats.exec;
    tw_draw::draw_arrays(8, 0, 4);
    EXPECT_EQ(ld_draw_stats.exec, exec + 1) << (ld_last_outcome ? ld_last_outcome : "no outcome");
  }
  // The surface at local offset 0 after the recorded work ran.
  tw_rgb_image image() {
    // The image starts zeroed and stays so when no surface matches or the write fails. Callers
    // therefore check its width before they index into it.
    tw_rgb_image img{};
    for (uint32_t i = 0; i < ld_surface_count; i++)
      if (ld_surfaces[i].offset == 0 && ld_surfaces[i].location == 0 && ld_surfaces[i].color) {
        fs::path p = dir_ / "s.ppm";
        if (ld_write_ppm(p.c_str(), &ld_surfaces[i]) > 0) tw_read_image(p, &img);
      }
    return img;
  }
  std::vector<int> pixel(uint32_t x, uint32_t y) {
    tw_rgb_image img = image();
    // An empty result compares unequal to any expected colour, so a missing surface fails the test
    // instead of reading out of bounds.
    if (x >= img.width || y >= img.height) return {};
    const uint8_t* q = img.at(x, y);
    return {q[0], q[1], q[2]};
  }
  // The bytes of one subresource of a texture, rows of row_bytes.
  std::vector<uint8_t> read_back(GpuResource* tex, uint32_t sub, uint32_t format, uint32_t w, uint32_t h,
                                 uint32_t row_bytes, uint32_t rows, uint32_t state = kStatePixelShaderResource) {
    // Rows in the buffer start at multiples of 256 bytes: a row of 8 or 128 bytes still takes 256.
    // The loop below drops this padding again.
    const uint32_t pitch = (row_bytes + 255) & ~255u;
    GpuResourceDesc bd{kDimBuffer, 0, uint64_t(pitch) * rows, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
    GpuResource* buf = nullptr;
    if (gpu_failed(ld.device->CreateCommittedResource(kHeapReadback, &bd, kStateCopyDest, nullptr, &buf))) return {};
    // The caller names the state the texture is in, since float textures for the vertex units rest
    // in another one than the default. It is put back after the copy so that later draws find it
    // unchanged.
    ld_transition(tex, state, kStateCopySource);
    GpuCopyLocation dst{buf, true, 0, {0, format, w, h, 1, pitch}}, src{tex, false, sub, {}};
    ld.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    ld_transition(tex, kStateCopySource, state);
    // The copy has only been recorded so far; it has to run to its end before the buffer is
    // mapped.
    live_draw_flush(kFlushRetire);
    void* p = nullptr;
    std::vector<uint8_t> out;
    // A failed map leaves the result empty, which the callers notice as a wrong size or content.
    if (!gpu_failed(buf->Map(0, nullptr, &p)) && p)
      for (uint32_t r = 0; r < rows; r++)
        out.insert(out.end(), static_cast<uint8_t*>(p) + r * pitch, static_cast<uint8_t*>(p) + r * pitch + row_bytes);
    buf->Release();
    return out;
  }
  // A 64 x 64 surface at local 0x80000 cleared to argb; target A at 0 then samples a
  // linear side x side texture there, of the surface's pitch.
  Tex sample_a_cleared_surface(uint32_t argb, uint32_t side) {
    // Target A is moved to 0x80000 with a pitch of 256, that is 64 texels of 4 bytes, and target
    // select 1 leaves A alone in use.
    feed(0x208, 8), feed(0x200, 64u << 16), feed(0x204, 64u << 16), feed(0x210, 0x80000), feed(0x20C, 256);
    feed(0x220, 1);
    // The clear has to come before the programs are set up, because from then on target A is the
    // surface at 0 again.
    tw_draw::clear(argb);
    textured_quad_programs();
    Tex t;
    t.local = 1, t.offset = 0x80000, t.format = 0xA5, t.width = t.height = side, t.pitch = 256;
    unit0(t);
    return t;
  }
  // Views from kLdTextureSlotBase on stand for cache entries in order, so the difference is the
  // entry's index. Lower views, among them the default texture's 0, have no entry and give null.
  static GpuResource* cached(uint32_t view) {
    return view >= kLdTextureSlotBase ? ld_texture_cache[view - kLdTextureSlotBase].texture : nullptr;
  }

  fs::path dir_;
  tw_draw::Memory mem_;
};

// An 8 x 8 swizzled A8R8G8B8 texture of texel (x, y) = (32x, 32y, 0x80).
std::vector<uint8_t> swizzled_8x8() {
  std::vector<uint8_t> b(256);
  for (uint32_t y = 0; y < 8; y++)
    for (uint32_t x = 0; x < 8; x++) {
      // The texel goes where the swizzled order puts it: (1, 0) has index 1 and lands at byte 4,
      // (0, 1) has index 2 and lands at byte 8.
      uint8_t* t = b.data() + 4 * ld_swizzle_index(x, y, 8, 8);
      // Guest memory holds A, R, G, B in this order.
      t[0] = 0xFF, t[1] = uint8_t(32 * x), t[2] = uint8_t(32 * y), t[3] = 0x80;
    }
  return b;
}

// A draw that repeats the one before takes that draw's programs but binds its own
// units: the repeats sample the texture, and a texture rewritten before the next frame
// is sampled as it is then.
TEST_F(LiveTextures, repeated_textured_draws_bind_their_texture_and_see_its_rewrite_the_next_frame) {
  textured_quad_programs();
  auto solid = [](uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> t(256);
    for (size_t i = 0; i < t.size(); i += 4) t[i] = 0xFF, t[i + 1] = r, t[i + 2] = g, t[i + 3] = b;
    return t;
  };
  put(kTexBase, solid(0xFF, 0, 0));
  unit0(Tex{});
  // The second and third draw change nothing, so they take the path of a repeated draw and must
  // still bind the texture.
  for (int k = 0; k < 3; k++) draw();
  EXPECT_EQ(pixel(32, 32), (std::vector<int>{0xFF, 0, 0}));
  put(kTexBase, solid(0, 0, 0xFF));
  // Without a new frame the rewritten texels would not be looked at, and the draws would go on
  // showing red.
  ld_frame_counter++;
  for (int k = 0; k < 3; k++) draw();
  EXPECT_EQ(pixel(32, 32), (std::vector<int>{0, 0, 0xFF}));
}

TEST_F(LiveTextures, a_swizzled_a8r8g8b8_texture_is_sampled_texel_for_texel) {
  textured_quad_programs();
  put(kTexBase, swizzled_8x8());
  unit0(Tex{});
  draw();
  tw_rgb_image img = image();
  ASSERT_EQ(img.width, 64u);
  for (uint32_t y = 0; y < 8; y++)
    for (uint32_t x = 0; x < 8; x++) {
      // The 8 x 8 texels fill a 64 x 64 target, so each covers 8 x 8 pixels; reading at its middle
      // keeps clear of the edges between texels.
      const uint8_t* q = img.at(8 * x + 4, 8 * y + 4);
      ASSERT_EQ(std::vector<int>(q, q + 3), (std::vector<int>{int(32 * x), int(32 * y), 0x80})) << x << "," << y;
    }
  // The count shows that the unit was served by a real texture and that the one draw bound it
  // once.
  EXPECT_EQ(ld_bind_counters.binds_real, 1u);
}

// A DXT1 block of one colour: both end points c, all indices 0.
std::vector<uint8_t> dxt1_block(uint16_t c) { return {uint8_t(c), uint8_t(c >> 8), 0, 0, 0, 0, 0, 0}; }

TEST_F(LiveTextures, dxt1_blocks_of_known_end_points_read_back_exactly_and_take_the_remap) {
  textured_quad_programs();
  // 8 x 8: red, green / blue, white.
  std::vector<uint8_t> bytes;
  // The end points are R5G6B5 colours stored low byte first. Four blocks in reading order make up
  // the 8 x 8 texture.
  for (uint16_t c : {0xF800, 0x07E0, 0x001F, 0xFFFF}) {
    std::vector<uint8_t> b = dxt1_block(c);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  put(kTexBase, bytes);
  struct Case {
    const char* what;
    uint32_t remap;
    std::vector<int> quadrants[4];
  } cases[] = {
      {"identity", kIdentity, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}},
      // Blue forced to 1, red forced to 0.
      {"forced", 0xE4 | (0u << 10) | (2u << 12) | (1u << 14) | (2u << 8),
       {{0, 0, 255}, {0, 255, 255}, {0, 0, 255}, {0, 255, 255}}},
  };
  // Both cases draw the same guest bytes, so a difference in the picture comes from the remap
  // alone. The forced one turns green (0, 255, 0) into (0, 255, 255) and red (255, 0, 0) into (0,
  // 0, 255).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tex t;
    t.format = 0x86, t.remap = c.remap;
    unit0(t);
    draw();
    tw_rgb_image img = image();
    ASSERT_EQ(img.width, 64u);
    // A block covers 32 x 32 pixels of the target, so 16 and 48 are the middles of the four
    // quadrants.
    const uint32_t at[4][2] = {{16, 16}, {48, 16}, {16, 48}, {48, 48}};
    for (uint32_t q = 0; q < 4; q++) {
      const uint8_t* p = img.at(at[q][0], at[q][1]);
      EXPECT_EQ(std::vector<int>(p, p + 3), c.quadrants[q]) << "quadrant " << q;
    }
  }
}

TEST_F(LiveTextures, an_18x18_dxt1_keeps_the_guests_full_mip_chain) {
  Tex t;
  t.format = 0x86, t.width = 18, t.height = 18, t.mips = 5;
  // Sides halve and round down, while blocks round up: 18, 9, 4, 2 and 1 texels need 5, 3, 1, 1
  // and 1 blocks a side.
  const uint32_t widths[5] = {18, 9, 4, 2, 1};
  RsxTextureInfo d = info(t);
  std::vector<uint8_t> bytes(texture_byte_size(&d));
  ASSERT_EQ(bytes.size(), 296u);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 13 + 5);
  put(kTexBase, bytes);
  uint32_t view = texture_cache_bind(&d);
  ASSERT_NE(view, 0u);
  GpuResource* tex = cached(view);
  ASSERT_NE(tex, nullptr);
  // The width stays 18 and is not padded to the 20 texels that five blocks would cover.
  EXPECT_EQ(tex->GetDesc().Width, 18u);
  EXPECT_EQ(tex->GetDesc().MipLevels, 5u);
  size_t at = 0;
  for (uint32_t i = 0; i < 5; i++) {
    const uint32_t w = widths[i], blocks = (w + 3) / 4;
    std::vector<uint8_t> level = read_back(tex, i, kFmtBC1Unorm, w, w, blocks * 8, blocks);
    // Levels lie one after another without padding, here at bytes 0, 200, 272, 280 and 288, and
    // each must come back unchanged.
    EXPECT_EQ(level, std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + blocks * blocks * 8)))
        << "level " << i;
    at += blocks * blocks * 8;
  }
}

TEST_F(LiveTextures, bad_input_gets_the_default_texture_and_reads_nothing_outside_its_span) {
  // Starts from the usable default texture and changes only what the case is about, so that the
  // named defect is what makes it fail.
  auto with = [](auto f) {
    Tex t;
    f(t);
    return t;
  };
  // The two range cases depend on sizes: 256 bytes are needed where 64 remain, and a cube's six
  // faces of 256 bytes need 1536 where 1024 remain.
  struct Case {
    const char* what;
    Tex t;
  } cases[] = {
      {"unsupported format", with([](Tex& t) { t.format = 0x8C; })},
      {"non-power-of-two swizzled sides", with([](Tex& t) { t.width = 100, t.height = 64; })},
      {"a linear pitch below a row", with([](Tex& t) { t.format = 0xA5, t.width = 16, t.pitch = 60; })},
      {"unreadable range", with([](Tex& t) { t.offset = kTexBase + kGuestLen - 64; })},
      {"a cube past the space", with([](Tex& t) { t.cube = 1, t.offset = kTexBase + kGuestLen - 1024; })},
      {"a float format of the vertex units", with([](Tex& t) { t.format = 0x9B; })},
  };
  for (const Case& c : cases) {
    RsxTextureInfo d = info(c.t);
    EXPECT_EQ(texture_cache_bind(&d), 0u) << c.what;
  }
  // Each case has a key of its own, so none is answered from an earlier failure and the count
  // reaches six.
  EXPECT_EQ(ld_texture_stats.decode_failures, 6u);
  // The same sides decode in the linear layout.
  Tex linear;
  // This shows that 100 texels of width are refused because of the swizzled layout and not as
  // such.
  linear.format = 0xA5, linear.width = 100, linear.height = 64;
  RsxTextureInfo d = info(linear);
  EXPECT_NE(texture_cache_bind(&d), 0u);
}

TEST_F(LiveTextures, a_full_texture_ring_is_flushed_and_every_level_is_filled) {
  Tex t;
  t.width = t.height = 64, t.mips = 7;
  RsxTextureInfo d = info(t);
  // The seven levels take 4 x (4096 + 1024 + 256 + 64 + 16 + 4 + 1) = 21844 bytes, far more than
  // the 8192 left at the end of the ring.
  std::vector<uint8_t> bytes(texture_byte_size(&d));
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7);
  put(kTexBase, bytes);
  ld.rings[kRingTexture].cursor = kLdRingBytes[kRingTexture] - 8192;  // room for level 0 only
  const uint32_t retires = ld.flush_counts[kFlushRetire];
  uint32_t view = texture_cache_bind(&d);
  ASSERT_NE(view, 0u);
  // The flush has to happen in the middle of the bind, so the levels copied before and after it
  // are both read back below.
  EXPECT_GT(ld.flush_counts[kFlushRetire], retires);
  GpuResource* tex = cached(view);
  // Level 6 (1 x 1) is the last texel of the span; level 1 starts after 64 x 64 texels.
  uint8_t want[4];
  texel_to_rgba(0x85, bytes.data() + bytes.size() - 4, kIdentity, want);
  EXPECT_EQ(read_back(tex, 6, kFmtR8G8B8A8Unorm, 1, 1, 4, 1), std::vector<uint8_t>(want, want + 4));
  // Level 1 starts at byte 16384. Its first texel has swizzled index 0, so it is also the first
  // one of the read-back row.
  texel_to_rgba(0x85, bytes.data() + 64 * 64 * 4, kIdentity, want);
  std::vector<uint8_t> l1 = read_back(tex, 1, kFmtR8G8B8A8Unorm, 32, 32, 128, 32);
  ASSERT_EQ(l1.size(), 128u * 32);
  EXPECT_EQ(std::vector<uint8_t>(l1.begin(), l1.begin() + 4), std::vector<uint8_t>(want, want + 4));
}

TEST_F(LiveTextures, with_the_watch_an_unwritten_texture_is_trusted_for_128_checks_then_hashed) {
  put(kTexBase, swizzled_8x8());
  RsxTextureInfo d = info(Tex{});
  const uint32_t view = texture_cache_bind(&d);
  ASSERT_NE(view, 0u);
  // The first bind may hash too, so the count is taken after it and only later changes are
  // compared.
  const uint64_t hashes = ld_texture_stats.hashes;
  // Bound twice in one frame: compared once.
  EXPECT_EQ(texture_cache_bind(&d), view);
  EXPECT_EQ(ld_texture_stats.hashes, hashes);
  // Each pass is a new frame and therefore a new check, which the write watch answers without
  // reading the texels.
  for (uint32_t f = 1; f <= 128; f++) {
    ld_frame_counter++;
    EXPECT_EQ(texture_cache_bind(&d), view);
  }
  EXPECT_EQ(ld_texture_stats.skipped_hash, 128u);
  EXPECT_EQ(ld_texture_stats.hashes, hashes);
  // After 128 trusted checks the next one hashes although nothing was written, so a write the
  // watch failed to report does not stay hidden for good. ww_misses would count such a case.
  ld_frame_counter++;
  texture_cache_bind(&d);
  EXPECT_EQ(ld_texture_stats.hashes, hashes + 1) << "the 129th check verifies";
  EXPECT_EQ(ld_texture_stats.ww_misses, 0u);
  // One written byte: the next check hashes and decodes anew.
  GpuResource* before = cached(view);
  // Byte 255 is the last of the 256-byte span, so the whole span has to be watched and hashed.
  guest_write8(guest(kTexBase) + 255, 0x11);
  ld_frame_counter++;
  // A refresh keeps the entry and its view number; only the texture behind them is replaced.
  EXPECT_EQ(texture_cache_bind(&d), view);
  EXPECT_EQ(ld_texture_stats.refreshes, 1u);
  EXPECT_NE(cached(view), before);
}

TEST_F(LiveTextures, a_write_into_the_last_page_of_a_texture_across_a_granule_boundary_refreshes_it) {
  // 4 KiB of linear texels from 2 KiB below a 64 KiB boundary: two pages, two granules.
  Tex t;
  // The span runs from guest address 0x0200F800 to 0x020107FF, with the 64 KiB boundary at
  // 0x02010000 in its middle.
  t.offset = kTexBase + 0xF800, t.format = 0xA5, t.width = t.height = 32, t.pitch = 128;
  RsxTextureInfo d = info(t);
  ASSERT_EQ(texture_byte_size(&d), 0x1000u);
  const uint32_t view = texture_cache_bind(&d);
  ASSERT_NE(view, 0u);
  // Three trusted frames show that the watch covers this span, so the hash further down comes from
  // the write and not from a missing watch.
  for (uint32_t f = 0; f < 3; f++) {
    ld_frame_counter++;
    texture_cache_bind(&d);
  }
  EXPECT_EQ(ld_texture_stats.skipped_hash, 3u);
  const uint64_t hashes = ld_texture_stats.hashes;
  GpuResource* before = cached(view);
  // Only the second page is touched here, so a check that looked no further than the page or
  // granule where the span starts would miss it.
  guest_write8(guest(t.offset) + 0xFFF, 0x11);  // the span's last byte
  ld_frame_counter++;
  EXPECT_EQ(texture_cache_bind(&d), view);
  EXPECT_EQ(ld_texture_stats.hashes, hashes + 1);
  EXPECT_EQ(ld_texture_stats.refreshes, 1u);
  EXPECT_EQ(ld_texture_stats.ww_misses, 0u);
  EXPECT_NE(cached(view), before);
}

TEST_F(LiveTextures, the_rewritten_texture_shows_in_the_next_frame) {
  textured_quad_programs();
  put(kTexBase, swizzled_8x8());
  unit0(Tex{});
  draw();
  EXPECT_EQ(pixel(4, 4), (std::vector<int>{0, 0, 0x80}));
  // A guest word is stored high byte first, so 0xFF102030 becomes A = FF, R = 10, G = 20, B = 30.
  guest_write32(guest(kTexBase), 0xFF102030);  // texel (0, 0)
  // This draw falls in the frame that has already compared the texture, so the old texel is still
  // expected.
  draw();
  EXPECT_EQ(pixel(4, 4), (std::vector<int>{0, 0, 0x80})) << "compared once a frame";
  ld_frame_counter++;
  draw();
  EXPECT_EQ(pixel(4, 4), (std::vector<int>{0x10, 0x20, 0x30}));
}

TEST_F(LiveTextures, checks_hash_every_time_without_a_working_watch) {
  struct Case {
    const char* what;
    const char* env;
    bool fail_harvest;
  } cases[] = {{"harvests fail", nullptr, true}, {"LD_TEX_WRITE_WATCH=0", "0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases use the same key, so the cache is emptied first; otherwise the second would find
    // the first one's entry.
    ld_draw_reset();
    ld_write_watch_test_reset();
    if (c.env) setenv("LD_TEX_WRITE_WATCH", c.env, 1);
    // The setting is read through a cache that has to be dropped after setenv.
    env_cache_reset();
    ld_ww_test_fail_harvest = c.fail_harvest;
    put(kTexBase, swizzled_8x8());
    RsxTextureInfo d = info(Tex{});
    ASSERT_NE(texture_cache_bind(&d), 0u);
    const uint64_t hashes = ld_texture_stats.hashes;
    for (uint32_t f = 0; f < 5; f++) {
      ld_frame_counter++;
      texture_cache_bind(&d);
    }
    // With no usable watch each new frame costs one hash: five frames, five hashes, and not a
    // single skipped one.
    EXPECT_EQ(ld_texture_stats.hashes, hashes + 5);
    EXPECT_EQ(ld_texture_stats.skipped_hash, 0u);
    unsetenv("LD_TEX_WRITE_WATCH");
    ld_ww_test_fail_harvest = false;
  }
}

TEST_F(LiveTextures, with_RSX_NO_TEX_REFRESH_a_cached_texture_never_changes) {
  setenv("RSX_NO_TEX_REFRESH", "1", 1);
  env_cache_reset();
  put(kTexBase, swizzled_8x8());
  RsxTextureInfo d = info(Tex{});
  const uint32_t view = texture_cache_bind(&d);
  GpuResource* tex = cached(view);
  // The texture really changes and a new frame begins, so only the setting can keep the old one in
  // place.
  guest_write32(guest(kTexBase), 0x12345678);
  ld_frame_counter++;
  EXPECT_EQ(texture_cache_bind(&d), view);
  EXPECT_EQ(cached(view), tex);
  // Not even the first decode hashes, as there will be no later comparison to need it.
  EXPECT_EQ(ld_texture_stats.hashes, 0u);
  unsetenv("RSX_NO_TEX_REFRESH");
  env_cache_reset();
}

TEST_F(LiveTextures, a_key_whose_decode_failed_answers_0_without_another_decode) {
  Tex t;
  t.width = 100;  // swizzled, not a power of two
  RsxTextureInfo d = info(t);
  EXPECT_EQ(texture_cache_bind(&d), 0u);
  // New frames rule out that the 0 comes merely from the once-a-frame shortcut.
  for (uint32_t f = 0; f < 3; f++) {
    ld_frame_counter++;
    EXPECT_EQ(texture_cache_bind(&d), 0u);
  }
  EXPECT_EQ(ld_texture_stats.decode_failures, 1u);
  // The failure takes up an entry of its own, which is how the cache remembers it.
  EXPECT_EQ(ld_texture_cache_count, 1u);
}

TEST_F(LiveTextures, the_1025th_texture_evicts_the_least_recently_used) {
  Tex t;
  t.width = t.height = 1;
  std::vector<uint32_t> views;
  for (uint32_t i = 0; i < kLdTextureEntries; i++) {
    // Textures of one 4-byte texel at offsets 16 bytes apart give distinct keys without
    // overlapping.
    t.offset = kTexBase + 16 * i;
    RsxTextureInfo d = info(t);
    views.push_back(texture_cache_bind(&d));
    // An empty cache hands out its entries in order, which lets the test tell afterwards whose
    // entry was taken.
    ASSERT_EQ(views.back(), kLdTextureSlotBase + i);
  }
  t.offset = kTexBase;  // entry 0 used again: entry 1 is now the oldest
  RsxTextureInfo again = info(t);
  // No frame passes in this test, so recency has to follow the order of the binds; by frame number
  // alone all entries would tie.
  texture_cache_bind(&again);
  t.offset = kTexBase + 16 * kLdTextureEntries;
  RsxTextureInfo d = info(t);
  // The watch starts only now, so the message found must come from this last bind.
  tw_stderr_watch err;
  EXPECT_EQ(texture_cache_bind(&d), kLdTextureSlotBase + 1);
  EXPECT_NE(err.stop().find("[texture-cache] FULL cap=1024 lru-evictions=1\n"), std::string::npos);
  // The new key must be stored in the entry that was freed, not just share its view number.
  EXPECT_EQ(ld_texture_cache[1].offset, kTexBase + 16 * kLdTextureEntries);
}

TEST_F(LiveTextures, an_evicted_key_is_decoded_again_and_every_kept_key_answers_its_own_entry) {
  Tex t;
  t.width = t.height = 1;
  auto bind = [&](uint32_t i) {
    t.offset = kTexBase + 16 * i;
    RsxTextureInfo d = info(t);
    return texture_cache_bind(&d);
  };
  for (uint32_t i = 0; i < kLdTextureEntries; i++) ASSERT_EQ(bind(i), kLdTextureSlotBase + i);
  // Key 1024 takes entry 0 (the oldest), key 0 then takes entry 1, key 1 entry 2.
  EXPECT_EQ(bind(kLdTextureEntries), kLdTextureSlotBase + 0);
  // Key 0 lost its entry to key 1024, so it is decoded again and in turn pushes out key 1, now the
  // oldest. The same then happens to key 2.
  EXPECT_EQ(bind(0), kLdTextureSlotBase + 1);
  EXPECT_EQ(bind(1), kLdTextureSlotBase + 2);
  EXPECT_EQ(ld_texture_stats.evictions, 3u);
  // From here on the binds only look keys up. They have to find every key left after three
  // replacements, and the eviction count checked at the end must stay at 3.
  EXPECT_EQ(bind(kLdTextureEntries), kLdTextureSlotBase + 0);
  for (uint32_t i = 3; i < kLdTextureEntries; i++) ASSERT_EQ(bind(i), kLdTextureSlotBase + i) << i;
  EXPECT_EQ(ld_texture_stats.evictions, 3u);
}

TEST_F(LiveTextures, a_texture_at_the_draws_own_target_reads_a_fresh_shadow_copy) {
  textured_quad_programs();
  Tex own;
  // Offset, size and pitch are those of target A itself, so the draw would read the surface it is
  // writing.
  own.local = 1, own.offset = 0, own.format = 0xA5, own.width = own.height = 64, own.pitch = 256;
  unit0(own);
  // Two colours show that the copy is made for each draw: a shadow kept from the first would give
  // red in the second round. The colours have no alpha bits, so shifting by 16 leaves just red.
  for (uint32_t colour : {0xFF0000u, 0x00FF00u}) {
    tw_draw::clear(colour);
    draw();
    const int r = colour >> 16, g = (colour >> 8) & 0xFF;
    EXPECT_EQ(pixel(10, 10), (std::vector<int>{r, g, 0})) << std::hex << colour;
  }
  EXPECT_EQ(ld_bind_counters.binds_surf, 2u);
  // The texture lies over a live surface, so no cache entry may be made for it.
  EXPECT_EQ(ld_texture_cache_count, 0u) << "never read from guest memory";
}

// Target B is one of the draw's own targets: the searches leave it out and the unit
// reads a fresh shadow copy, so B stays a render target while the draw runs.
TEST_F(LiveTextures, a_target_b_surface_sampled_by_its_own_draw_reads_a_fresh_shadow) {
  sample_a_cleared_surface(0x0000FF, 64);
  // Target select 0x13 turns on A and B together, and B is placed on the surface the unit samples.
  feed(0x218, 0x80000), feed(0x21C, 256), feed(0x220, 0x13);  // targets A (at 0) and B
  draw();
  EXPECT_EQ(pixel(20, 20), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ(ld_bind_counters.binds_surf, 1u);
  // B's surface becomes target A just long enough to be cleared to green, then the two-target
  // setup is restored before the draw.
  feed(0x210, 0x80000), feed(0x220, 1);
  tw_draw::clear(0x00FF00);  // B's surface, as target A for the moment
  feed(0x210, 0), feed(0x218, 0x80000), feed(0x220, 0x13);
  draw();
  EXPECT_EQ(pixel(20, 20), (std::vector<int>{0, 255, 0})) << "the shadow is copied again by each draw";
}

// The draw before left its unit decode behind; each change to a unit's words is drawn
// with its new value.
TEST_F(LiveTextures, a_texture_unit_register_changed_between_two_draws_is_drawn_with_its_new_value) {
  // 16 x 8 texels of red 2 * (their index), green 0x11, blue 0x22; a second texture of one colour.
  std::vector<uint8_t> ramp(512), flat(256);
  // The red value tells which texel was read. Only 8 x 8 are sampled, but a pitch of 64 reaches
  // into all 16 columns: row 1 then starts at texel 16 with red 32, against texel 8 and red 16 at
  // a pitch of 32.
  for (uint32_t i = 0; i < 128; i++)
    ramp[4 * i] = 0xFF, ramp[4 * i + 1] = uint8_t(2 * i), ramp[4 * i + 2] = 0x11, ramp[4 * i + 3] = 0x22;
  for (uint32_t i = 0; i < 64; i++)
    flat[4 * i] = 0xFF, flat[4 * i + 1] = 0x40, flat[4 * i + 2] = 0x50, flat[4 * i + 3] = 0x60;
  // The copy of the ramp gives a case that changes the offset but keeps the colours, so that its
  // filter change can be seen alone.
  constexpr uint32_t kFlat = kTexBase + 0x1000, kRampCopy = kTexBase + 0x2000;
  put(kTexBase, ramp);
  put(kFlat, flat);
  put(kRampCopy, ramp);
  Tex swizzled, linear;
  linear.format = 0xA5, linear.pitch = 32;
  Tex blended = linear;
  // This filter blends neighbouring texels. Pixel (6, 6) lies 0.31 of a texel past the centre of
  // texel (0, 0) both ways, so red comes to about 0.31 x 2 + 0.31 x 16 = 5.6, where the unblended
  // filter gives 0.
  blended.filter = (2u << 16) | (2u << 24);
  // Texel (2, 0) has swizzled index 4, hence red 8; read as linear it is texel 2, hence red 4.
  const int red_swizzled = int(2 * ld_swizzle_index(2, 0, 8, 8));
  struct Case {
    const char* name;
    Tex first;
    std::function<void()> change;
    uint32_t x, y;  // the pixel compared
    std::vector<int> before, after;
  } cases[] = {
      // First, while the first sampler slot is the blend's: the reset empties the slots, so
      // the draw after it, its words unchanged, takes that slot anew, or the next filter's
      // sampler would be written into it under the table that draw made.
      {"filter after the renderer reset", blended,
       [&] {
         ld_draw_reset();
         draw();
         feed(0x1A14, (1u << 16) | (1u << 24));
       },
       6, 6, {}, {0, 0x11, 0x22}},
      {"offset", swizzled, [&] { feed(0x1A00, kFlat); }, 4, 4, {0, 0x11, 0x22}, {0x40, 0x50, 0x60}},
      {"format (and pitch)", swizzled, [] { feed(0x1A04, 2u | (2u << 4) | (0xA5u << 8) | (1u << 16)), feed(0x1840, 32); },
       20, 4, {red_swizzled, 0x11, 0x22}, {4, 0x11, 0x22}},
      {"pitch", linear, [] { feed(0x1840, 64); }, 4, 12, {16, 0x11, 0x22}, {32, 0x11, 0x22}},
      {"filter (the sampler)", blended, [] { feed(0x1A14, (1u << 16) | (1u << 24)); }, 6, 6, {}, {0, 0x11, 0x22}},
      {"offset and filter together", blended, [] { feed(0x1A00, kRampCopy), feed(0x1A14, (1u << 16) | (1u << 24)); },
       6, 6, {}, {0, 0x11, 0x22}},
      {"every word written again, then the filter", blended,
       [&] {
         unit0(blended);
         draw();
         feed(0x1A14, (1u << 16) | (1u << 24));
       },
       6, 6, {}, {0, 0x11, 0x22}},
  };
  textured_quad_programs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole unit is set again for each case, so no change of the case before carries over.
    unit0(c.first);
    draw();
    const std::vector<int> before = pixel(c.x, c.y);
    // An empty expectation stands for a blended colour, whose exact value is left open; it only
    // has to differ from the unblended one.
    if (c.before.empty())
      EXPECT_NE(before, c.after) << "blended with the next texel";
    else
      EXPECT_EQ(before, c.before);
    // Only the words named by the case are fed between the two draws, so a unit decode kept from
    // the first draw would show up as the old colour.
    c.change();
    draw();
    EXPECT_EQ(pixel(c.x, c.y), c.after);
  }
}

// Draws that take turns among three textures read the view table each one got in this
// cycle again, once no texture's view was written after it; a fourth texture's new view
// makes the others copy their tables anew.
TEST_F(LiveTextures, draws_taking_turns_among_textures_read_their_tables_of_this_cycle_again) {
  const std::vector<std::vector<int>> colours = {{0x10, 0x20, 0x30}, {0x40, 0x50, 0x60}, {0x70, 0x80, 0x90},
                                                 {0xA0, 0xB0, 0xC0}};
  for (uint32_t t = 0; t < colours.size(); t++) {
    std::vector<uint8_t> flat(256);
    for (uint32_t i = 0; i < 64; i++)
      flat[4 * i] = 0xFF, flat[4 * i + 1] = uint8_t(colours[t][0]), flat[4 * i + 2] = uint8_t(colours[t][1]),
                flat[4 * i + 3] = uint8_t(colours[t][2]);
    put(kTexBase + 0x1000 * t, flat);
  }
  Tex linear;
  linear.format = 0xA5, linear.pitch = 32;
  textured_quad_programs();
  unit0(linear);
  struct Step {
    uint32_t texture, new_tables;
  } steps[] = {{0, 1}, {1, 1}, {2, 1}, {0, 1}, {1, 1}, {2, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 1}, {0, 1}, {3, 0}};
  // Textures 0 and 1 need a second table because the views of later textures were written after
  // their first. Texture 2 has the newest view, so its table still holds at step six, and from
  // then on all three are reused until texture 3 arrives.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.texture);
    feed(0x1A00, kTexBase + 0x1000 * s.texture);
    // The cursor moves by one for each table copied, so it is read around the draw alone, before
    // pixel() flushes any work.
    const uint32_t tables = ld.descriptor_cursor;
    draw();
    EXPECT_EQ(ld.descriptor_cursor - tables, s.new_tables);
    // The colour check guards the other side: a table reused wrongly would show another texture.
    EXPECT_EQ(pixel(4, 4), colours[s.texture]);
  }
}

TEST_F(LiveTextures, a_surface_drawn_earlier_is_sampled_where_a_texture_lies) {
  sample_a_cleared_surface(0x0000FF, 64);
  draw();
  // Guest memory at 0x80000 was never given blue texels, so the colour can only come from the
  // surface.
  EXPECT_EQ(pixel(20, 20), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ(ld_bind_counters.binds_surf, 1u);
}

TEST_F(LiveTextures, a_smaller_texture_over_a_surface_of_its_pitch_reads_a_window_copied_after_each_write) {
  // The texture is 32 x 32 over a surface of 64 x 64, and with both pitches at 256 its rows line
  // up with the surface's top left part.
  Tex t = sample_a_cleared_surface(0x00FF00, 32);
  draw();
  // The quad spreads the 32 x 32 window over the whole target, so a pixel near the far corner
  // still has to be inside it.
  EXPECT_EQ(pixel(60, 60), (std::vector<int>{0, 255, 0}));
  EXPECT_EQ(ld_bind_counters.window_copies, 1u);
  draw();
  EXPECT_EQ(ld_bind_counters.window_copies, 1u) << "the surface was not written";
  // Another pitch binds the whole surface.
  t.pitch = 512;
  unit0(t);
  draw();
  EXPECT_EQ(ld_bind_counters.window_copies, 1u);
}

TEST_F(LiveTextures, LD_TEXRGBA_DUMP_writes_the_converted_level_0_of_its_format) {
  const fs::path cwd = fs::current_path();
  fs::create_directories(dir_ / "scratch");
  // The dump goes to scratch/ under the working directory, so the test moves into its own
  // directory, where it has created that folder.
  fs::current_path(dir_);
  // The value is a format code in hexadecimal without prefix, matching 0x85.
  setenv("LD_TEXRGBA_DUMP", "85", 1);
  env_cache_reset();
  put(kTexBase, swizzled_8x8());
  RsxTextureInfo d = info(Tex{});
  tw_stderr_watch err;
  EXPECT_NE(texture_cache_bind(&d), 0u);
  Tex other;
  other.format = 0x81, other.offset = kTexBase + 0x1000;  // another format: no dump
  RsxTextureInfo b8 = info(other);
  EXPECT_NE(texture_cache_bind(&b8), 0u);
  const std::string out = err.stop();
  // Setting and working directory are put back before the first ASSERT below, which could leave
  // the test early.
  unsetenv("LD_TEXRGBA_DUMP");
  env_cache_reset();
  fs::current_path(cwd);
  EXPECT_NE(out.find("[tex-rgba] scratch/tex_00_8x8_f85.ppm fmt=0x85 remap=0xAAE4 linear=0 pitch=32 "
                     "nonblack=64/64 alpha>0x1A=64\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(dir_ / "scratch" / "tex_01_8x8_f81.ppm"));
  tw_rgb_image img;
  ASSERT_TRUE(tw_read_image(dir_ / "scratch" / "tex_00_8x8_f85.ppm", &img));
  ASSERT_EQ(img.width, 8u);
  // Texel (7, 2) is (32 x 7, 32 x 2, 0x80), so the file holds the rows in plain order and no
  // longer swizzled.
  EXPECT_EQ(std::vector<int>(img.at(7, 2), img.at(7, 2) + 3), (std::vector<int>{224, 64, 0x80}));
}

TEST_F(LiveTextures, the_129th_sampler_key_gets_the_default_sampler) {
  // Shifting by 19 makes each third argument distinct. The slots count from 1 because 0 is the
  // default sampler.
  for (uint32_t i = 0; i < kLdSamplerKeys; i++)
    EXPECT_EQ(ld_sampler_slot(1u << 16, 3, i << 19), i + 1);
  EXPECT_EQ(ld_sampler_slot(1u << 16, 3, 0), 1u) << "a known key";
  // With the table full, a new key gets slot 0 and is not stored, while known keys keep their
  // slots.
  EXPECT_EQ(ld_sampler_slot(1u << 16, 3, 200u << 19), 0u);
  EXPECT_EQ(ld_sampler_cache_count(), kLdSamplerKeys);
}

TEST_F(LiveTextures, cube_maps_are_six_slices_with_their_mips) {
  // 4 x 4 swizzled A8R8G8B8, 3 levels: faces 128 bytes apart, face f of colour (40f, 0, 255 - 40f).
  Tex t;
  t.width = t.height = 4, t.mips = 3, t.cube = 1;
  RsxTextureInfo d = info(t);
  ASSERT_EQ(texture_byte_size(&d), 6u * 128);
  std::vector<uint8_t> bytes(768);
  // A face holds 16 + 4 + 1 = 21 texels, or 84 bytes, and is padded to 128, so the next face
  // starts 44 bytes after the last texel.
  for (uint32_t f = 0; f < 6; f++)
    for (uint32_t i = 0; i < 21; i++) {
      uint8_t* p = bytes.data() + f * 128 + 4 * i;
      p[0] = 0xFF, p[1] = uint8_t(40 * f), p[2] = 0, p[3] = uint8_t(255 - 40 * f);
    }
  put(kTexBase, bytes);
  GpuResource* tex = cached(texture_cache_bind(&d));
  ASSERT_NE(tex, nullptr);
  EXPECT_EQ(tex->GetDesc().DepthOrArraySize, 6u);
  EXPECT_EQ(tex->GetDesc().MipLevels, 3u);
  for (uint32_t f = 0; f < 6; f++) {
    const std::vector<uint8_t> texel = {uint8_t(40 * f), 0, uint8_t(255 - 40 * f), 0xFF};
    // Subresources count all levels of a face before the next face, so level 0 of face f is f x 3
    // and its 1 x 1 level f x 3 + 2.
    std::vector<uint8_t> top = read_back(tex, f * 3, kFmtR8G8B8A8Unorm, 4, 4, 16, 4);
    ASSERT_EQ(top.size(), 64u);
    // Bytes 60 to 63 are the last texel of the 4 x 4 level, which shows that the level was filled
    // to its end.
    EXPECT_EQ(std::vector<uint8_t>(top.begin() + 60, top.end()), texel) << "face " << f;
    EXPECT_EQ(read_back(tex, f * 3 + 2, kFmtR8G8B8A8Unorm, 1, 1, 4, 1), texel) << "face " << f;
  }
  // DXT1 8 x 8 cube with no mip count: 2 levels (8 and 4), faces 128 bytes apart.
  Tex bc;
  // A mip count of 0 gives a block-compressed cube its chain down to 4 x 4, where a flat texture
  // would get a single level.
  bc.format = 0x86, bc.width = bc.height = 8, bc.mips = 0, bc.cube = 1, bc.offset = kTexBase + 0x1000;
  RsxTextureInfo bd = info(bc);
  ASSERT_EQ(texture_byte_size(&bd), 6u * 128);
  std::vector<uint8_t> blocks(768);
  for (size_t i = 0; i < blocks.size(); i++) blocks[i] = uint8_t(i);
  put(bc.offset, blocks);
  GpuResource* cube = cached(texture_cache_bind(&bd));
  ASSERT_NE(cube, nullptr);
  EXPECT_EQ(cube->GetDesc().MipLevels, 2u);
  // Face 5, level 1 is subresource 11. Level 0 has 2 x 2 blocks of 8 bytes, so level 1 starts 32
  // bytes into the face, at byte 672.
  EXPECT_EQ(read_back(cube, 5 * 2 + 1, kFmtBC1Unorm, 4, 4, 8, 1),
            std::vector<uint8_t>(blocks.begin() + 5 * 128 + 32, blocks.begin() + 5 * 128 + 40));
}

TEST_F(LiveTextures, vertex_units_take_the_four_float_formats_and_count_the_rest_unsupported) {
  struct Case {
    uint32_t format;
    uint32_t mask;
  } cases[] = {{0x9C, 1}, {0x9A, 1}, {0x9B, 1}, {0x9F, 1}, {0x81, 0}, {0x85, 0}};
  for (const Case& c : cases) {
    // These registers describe vertex unit 0: its offset, its format word, the enable bit and the
    // size of 4 x 2.
    feed(0x900, kTexBase);
    feed(0x904, 2u | (2u << 4) | (c.format << 8) | (1u << 16));
    feed(0x90C, 1u << 31);
    feed(0x918, (4u << 16) | 2);
    // The counter runs on from case to case, so each case compares with its own starting value.
    const uint64_t unsupported = ld_bind_counters.vtex_unsupported;
    EXPECT_EQ(ld_vertex_texture_mask(), c.mask) << std::hex << c.format;
    EXPECT_EQ(ld_bind_counters.vtex_unsupported, unsupported + (c.mask ? 0 : 1)) << std::hex << c.format;
  }
  // X32_FLOAT, big-endian in guest memory, reads back as host floats.
  const float values[8] = {1.5f, -2.0f, 0.25f, 1e6f, 0, 3, 4, 5};
  std::vector<uint8_t> bytes;
  for (float v : values) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    // The high byte goes first, so 1.5f, which is 0x3FC00000, is written as 3F C0 00 00.
    for (int k = 3; k >= 0; k--) bytes.push_back(uint8_t(u >> (8 * k)));
  }
  put(kTexBase, bytes);
  RsxVertexTextureInfo vt{};
  vt.enabled = 1, vt.offset = kTexBase, vt.in_main = 1, vt.format = 0x9C, vt.dimension = 2, vt.width = 4, vt.height = 2;
  uint64_t hash = 0;
  GpuResource* tex = ld_float_texture_create(&vt, &hash);
  ASSERT_NE(tex, nullptr);
  EXPECT_NE(hash, 0u);
  // These textures are made for the vertex stage and rest in the non-pixel state, which read_back
  // has to transition from.
  std::vector<uint8_t> back = read_back(tex, 0, kFmtR32Float, 4, 2, 16, 2, kStateNonPixelShaderResource);
  ASSERT_EQ(back.size(), 32u);
  EXPECT_EQ(std::memcmp(back.data(), values, 32), 0);
  // The texture is created outside the cache, so the test has to release it.
  tex->Release();
  // A pitch below a row reads nothing.
  vt.pitch = 12;
  EXPECT_EQ(ld_float_texture_hash(&vt, nullptr, nullptr), 0u);
  EXPECT_EQ(ld_float_texture_create(&vt, &hash), nullptr);
}

}  // namespace

// The (method, value) records of a method stream in tests/render_live/data: a pattern
// byte, then 6-byte records of a big-endian register index (x 4 = the method) and a
// big-endian value.
std::vector<std::pair<uint32_t, uint32_t>> method_stream(const char* name) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  FILE* f = std::fopen((std::string(TW_SOURCE_DIR) + "/tests/render_live/data/" + name).c_str(), "rb");
  // A missing file gives an empty list, which the caller's check of the record count turns into a
  // failure.
  if (!f) return out;
  uint8_t r[6];
  // The leading byte is read and dropped. After it, register bytes 06 80 stand for method 0x0680 x
  // 4 = 0x1A00, and a cut-off last record is ignored.
  if (std::fgetc(f) != EOF)
    while (std::fread(r, 1, 6, f) == 6)
      out.push_back({(uint32_t(r[0]) << 8 | r[1]) * 4,
                     uint32_t(r[2]) << 24 | uint32_t(r[3]) << 16 | uint32_t(r[4]) << 8 | r[5]});
  std::fclose(f);
  return out;
}

TEST_F(LiveTextures, a_cube_unit_whose_texture_cannot_be_made_samples_a_white_cube) {
  // The stream draws a quad from positions at local 0x10000 and texture coordinates at
  // 0x20000 with a fragment program at 0x30100 sampling unit 0, a cube of 8 x 4 faces
  // at main 0x50000, then clears.
  const auto stream = method_stream("live-cube-texture-fallback.rsx");
  ASSERT_EQ(stream.size(), 35u);
  tw_draw::positions(&mem_, {-1, 1, 1, 1, 1, -1, -1, -1});
  const float uv[8] = {0, 0, 1, 0, 1, 1, 0, 1};
  for (uint32_t v = 0; v < 4; v++) {
    // Each vertex takes 16 bytes: u, v, a constant 0.5 as the third component and 1 as the fourth.
    mem_.put_float(0x20000 + v * 16, uv[2 * v]), mem_.put_float(0x20000 + v * 16 + 4, uv[2 * v + 1]);
    mem_.put_float(0x20000 + v * 16 + 8, 0.5f), mem_.put_float(0x20000 + v * 16 + 12, 1);
  }
  std::vector<uint8_t> fp = fpa::assemble({fpa::I(0x17).dst(0).in(4).tex(0).s0(fpa::src(fpa::kInput))});
  std::memcpy(mem_.data() + 0x30100, fp.data(), fp.size());
  // Texels that would show if a cube were made: not white.
  std::vector<uint8_t> texels(6 * 8 * 4 * 4, 0x40);
  std::memcpy(mem_.data() + 0x50000, texels.data(), texels.size());
  struct Case {
    const char* what;
    uint32_t method, value;  // replaces the stream's value of that method
    bool surface;            // a render surface lies where the texture does (2D views only)
  } cases[] = {
      {"faces that are not square", 0, 0, false},
      {"an unsupported format", 0x1A04, 0x00018C26, false},
      {"a span that does not resolve", 0x1A00, 0x000FFF00, false},
      {"a render surface at the texture", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The surface stays in the table once it is made, so this case comes last and the others run
    // without it.
    if (c.surface) ASSERT_GE(surface_table_find_or_create(1, 0x50000, 8, 4, kFmtR8G8B8A8Unorm), 0);
    const uint64_t exec = ld_draw_stats.exec;
    for (const auto& [method, value] : stream) {
      // The checks have to come before the clear is fed, since it would wipe the pixels the draw
      // left.
      if (method == 0x1D94) {  // the closing clear: the draw's pixels first
        EXPECT_EQ(ld_draw_stats.exec, exec + 1) << (ld_last_outcome ? ld_last_outcome : "no outcome");
        // White can come neither from the texels, which are 0x40 throughout, nor from a unit left
        // without a cube that samples black.
        EXPECT_EQ(pixel(32, 32), (std::vector<int>{255, 255, 255}));
      }
      feed(method, method == c.method ? c.value : value);
    }
    // The flip ends the frame, so each case plays the stream from the start of a new one, and
    // debug errors are looked at once its work is handed over.
    live_draw_flip(0);
    EXPECT_EQ(ld.debug_errors, 0u);
  }
}
