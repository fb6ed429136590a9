// The 2D engine: inline pixel writes, the swizzled destination against a Morton order
// computed here, scaled and clipped linear copies, pixel sizes by format pair, the
// live-draw offers, reservation coherence of the row copy and hostile registers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/resv.h"
#include "gcm/gcm2d.h"
#include "gcm/gcm_state.h"
#include "host/time.h"
#include "tests/gcm/gcm_test_util.h"
#include "tests/support/stderr_watch.h"

namespace {

// The base the tests add to a register offset to get a local-memory address. It lies 1 GiB below 4
// GiB, so an offset of 0x40000000 sums to exactly 2^32, which the hostile test uses.
constexpr uint32_t kLocal = 0xC0000000;
// Pages are 1 MiB, so this is page 0x301. IO offsets from 0x100000 to 0x1FFFFF reach it through
// the two tables filled in SetUp.
constexpr uint32_t kMainEa = 0x30100000;  // IO page 1
constexpr uint32_t kMain = 0xFEED0001, kLocalDma = 0xFEED0000;

// Feeds one register write straight to the engine, with no command buffer between, so the engine
// sees the writes in the order the test makes them.
void m2d(uint32_t sub, uint32_t m, uint32_t v) { gcm2d_subchannel_method(sub, m, v); }

// One blit as register values. The defaults give a 4-byte-pixel copy within local memory at scale
// 1 with no clip, so a test names only what it changes. Designated initializers must follow the
// order of the fields here.
struct BlitSpec {
  uint32_t src_dma = kLocalDma, src_off = 0, in_pitch = 0, u = 0, v = 0;  // u, v in pixels
  uint32_t fmt = 3;
  uint32_t dst_dma = kLocalDma, dst_off = 0, dst_pitch = 0, dst_format = 0xA;
  uint32_t out_x = 0, out_y = 0, w = 0, h = 0;
  // Source steps per destination pixel in 12.20 fixed point: 0x100000 is one source pixel, and
  // 0x80000 is half of one, so source pixels are read twice.
  uint32_t ds = 0x100000, dt = 0x100000;
  // A clip width or height of 0 means no limit on that axis, so the default clips nothing.
  uint32_t clip_x = 0, clip_y = 0, clip_w = 0, clip_h = 0;
};
// Sets the destination on subchannel 3 and the source, clip, size and scale on the blit
// subchannel. The write to 0x40C has to stay last: it carries the source point and launches the
// blit from the registers set before it.
void run_blit(const BlitSpec& b, uint32_t sub = 6) {
  m2d(3, 0x184, b.dst_dma);
  m2d(3, 0x300, b.dst_format);
  // Both pitches share one word with 16 bits each, so a value above 0xFFFF would spill into the
  // other. The widest image here, 8192 pixels, needs 32768 bytes and still fits.
  m2d(3, 0x304, b.dst_pitch << 16 | b.in_pitch);
  m2d(3, 0x30C, b.dst_off);
  m2d(sub, 0x184, b.src_dma);
  m2d(sub, 0x300, b.fmt);
  m2d(sub, 0x308, b.clip_y << 16 | b.clip_x);
  m2d(sub, 0x30C, b.clip_h << 16 | b.clip_w);
  m2d(sub, 0x310, b.out_y << 16 | b.out_x);
  m2d(sub, 0x314, b.h << 16 | b.w);
  m2d(sub, 0x318, b.ds);
  m2d(sub, 0x31C, b.dt);
  m2d(sub, 0x400, b.h << 16 | b.w);
  m2d(sub, 0x404, b.in_pitch);
  m2d(sub, 0x408, b.src_off);
  // The source point is in 12.4 fixed point, hence the shift by 4: u = 3, v = 2 is written as
  // 0x00200030.
  m2d(sub, 0x40C, (b.v << 4) << 16 | (b.u << 4));
}
// Encodes the coordinates, so a wrong pixel shows where it came from: pixel(3, 1) is 0xA5010003.
// The XOR keeps pixel(0, 0) from being 0, which the tests read as "not written".
uint32_t pixel(uint32_t x, uint32_t y) { return (y << 16 | x) ^ 0xA5000000u; }
// A w x h image of 4-byte pixels at ea with the given pitch.
void put_image(uint32_t ea, uint32_t w, uint32_t h, uint32_t pitch) {
  // The pitch is in bytes and has to be at least 4 * w, or a row would overwrite the end of the
  // one before.
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) guest_write32(ea + y * pitch + 4 * x, pixel(x, y));
}

// Morton order over the square part, the longer side's remaining bits above it:
// walks the bit positions of both coordinates in turn.
uint32_t morton(uint32_t x, uint32_t y, uint32_t U, uint32_t V) {
  // bit is the next free position in the index. It advances only for a coordinate that still has
  // bits, so once the shorter side runs out the longer one fills the rest without gaps. With U =
  // 2, V = 1, the point (3, 1) sets bits 0, 1 and 2 and gives 7, while (2, 0) sets only bit 2 and
  // gives 4.
  uint32_t r = 0, bit = 0;
  for (uint32_t i = 0; i < (U > V ? U : V); i++) {
    if (i < U) r |= ((x >> i) & 1) << bit++;
    if (i < V) r |= ((y >> i) & 1) << bit++;
  }
  return r;
}

// Gives a test a reset engine, one mapped IO page and cleared memory. Tests that loop over cases
// call SetUp again themselves, so it has to work when repeated and must undo whatever a case
// changed.
struct TwoD : ::testing::Test {
  void SetUp() override {
    gcm_test::setup();
    for (const char* v : {"NV309E_SWZ_LOOP", "NV3089_ROWCOPY", "NV309E_BLIT", "NV3089_STATS", "NV3089_CPU_RESOLVE",
                          "NV3089_CPU_DEPTH", "GCM2D_TRACE", "GCM2D_DBG"})
      unsetenv(v);
    // Has to follow the unsetenv calls, since a cached reading would outlive them. For the same
    // reason a test that sets a switch resets the cache again afterwards.
    env_cache_reset();
    gcm2d_reset();
    // The hooks are globals and would otherwise stay connected after the live-draw test.
    gcm2d_live = {};
    gcm_renderer = {};
    gcm_state.config.local_address = kLocal;
    for (uint32_t i = 0; i < kGcmPages; i++) {
      gcm_tables.io_to_ea[i].store(kGcmUnmapped);
      gcm_tables.ea_to_io[i].store(kGcmUnmapped);
    }
    // The two directions are separate tables and have to agree: IO page 1 to page 0x301 and back.
    gcm_tables.io_to_ea[1].store(uint16_t(kMainEa >> 20));
    gcm_tables.ea_to_io[kMainEa >> 20].store(1);
    // Clears 2 MiB of local memory and the mapped main page. Tests rely on this to tell an
    // untouched destination, which reads 0, from a written one.
    std::vector<uint8_t> zero(0x200000);
    guest_write_bytes(kLocal, zero.data(), zero.size());
    guest_write_bytes(kMainEa, zero.data(), 0x100000);
  }
  // Packs the log2 height into the top byte and the log2 width below it, so U = 2, V = 1 gives
  // 0x01020085. The format has to be written first, because it arms the subchannel and so makes
  // the following 0x304 the swizzle offset instead of the inline point.
  void arm_swizzle(uint32_t U, uint32_t V, uint32_t offset, uint32_t sub = 4) {
    m2d(sub, 0x300, V << 24 | U << 16 | 0x85);
    m2d(sub, 0x304, offset);
  }
};

}  // namespace

TEST_F(TwoD, inline_write_lands_at_base_plus_y_pitch_plus_four_x) {
  m2d(2, 0x184, kLocalDma);
  m2d(2, 0x304, 256u << 16);
  m2d(2, 0x30C, 0x1000);
  // The point is y = 3, x = 10. The data goes to 0x404, the second data word, so it lands one
  // pixel further at x = 11: 3 * 256 + 44 bytes past the base.
  m2d(4, 0x304, 3u << 16 | 10);
  m2d(4, 0x404, 0xCAFEF00D);
  EXPECT_EQ(guest_read32(kLocal + 0x1000 + 3 * 256 + 44), 0xCAFEF00Du);
  // Main memory through the IO map.
  m2d(2, 0x188, kMain);
  m2d(2, 0x30C, 0x100000 + 0x40);
  // Sent on subchannel 5 although the point was set on 4: the two share one inline point. 0x400 is
  // the first data word, so x stays 10 and the byte offset is 40.
  m2d(5, 0x400, 0x12345678);
  EXPECT_EQ(guest_read32(kMainEa + 0x40 + 3 * 256 + 40), 0x12345678u);
  // An unmapped IO page falls back to local memory.
  m2d(2, 0x30C, 0x500000);
  m2d(4, 0x400, 0x77);
  EXPECT_EQ(guest_read32(kLocal + 0x500000 + 3 * 256 + 40), 0x77u);
}

// 0x304 on the subchannel that armed the swizzle object is its offset; on the other
// one it stays the inline point.
TEST_F(TwoD, the_two_meanings_of_0x304) {
  arm_swizzle(2, 1, 0x8000, 5);
  EXPECT_EQ(gcm2d.swizzle_subchannel, 5u);
  EXPECT_EQ(gcm2d.swizzle_offset, 0x8000u);
  m2d(4, 0x304, 0x00020001);
  EXPECT_EQ(gcm2d.inline_point, 0x00020001u);
  EXPECT_EQ(gcm2d.swizzle_offset, 0x8000u);
  m2d(5, 0x304, 0x9000);
  EXPECT_EQ(gcm2d.swizzle_offset, 0x9000u);
  EXPECT_EQ(gcm2d.inline_point, 0x00020001u);
}

TEST_F(TwoD, swizzle_examples_place_pixels_by_morton_index) {
  struct Case {
    uint32_t U, V, x, y, index;
  } cases[] = {{2, 1, 3, 1, 7}, {2, 1, 2, 0, 4}, {1, 2, 1, 3, 7}, {1, 2, 0, 2, 4}};
  for (const Case& c : cases) {
    // Starting over for each case clears the counters as well as memory, so the expected swizzle
    // count is 1 in each round.
    SetUp();
    uint32_t w = 1 << c.U, h = 1 << c.V;
    put_image(kLocal, w, h, 4 * w);
    // The powers match the blit size exactly, which sends the blit to the swizzle offset instead
    // of dst_off.
    arm_swizzle(c.U, c.V, 0x10000);
    run_blit({.src_off = 0, .in_pitch = 4 * w, .dst_off = 0x20000, .dst_pitch = 64, .w = w, .h = h});
    EXPECT_EQ(guest_read32(kLocal + 0x10000 + 4 * c.index), pixel(c.x, c.y)) << c.U << "x" << c.V;
    EXPECT_EQ(nv3089_stats_state.total_count[kBlitSwizzle], 1u);
    EXPECT_EQ(guest_read32(kLocal + 0x20000), 0u);  // the linear destination is untouched
  }
}

// Whole images against the order computed above: tables and the bit loop, square and
// non-square, and a width past the tables' reach.
TEST_F(TwoD, swizzle_images_follow_non_square_morton_order) {
  struct Case {
    uint32_t U, V;
    const char* loop;
  } cases[] = {{8, 4, "0"}, {4, 8, "0"}, {8, 4, "1"}, {4, 8, "1"}, {5, 5, "0"}, {13, 0, "0"}};
  for (const Case& c : cases) {
    SetUp();
    setenv("NV309E_SWZ_LOOP", c.loop, 1);
    env_cache_reset();
    uint32_t w = 1 << c.U, h = 1 << c.V;
    put_image(kLocal, w, h, 4 * w);
    arm_swizzle(c.U, c.V, 0x100000);
    // The destination pitch of 64 is shorter than a row at U = 8, which takes 1024 bytes. The
    // result still has to be right, because a swizzled destination is addressed by index alone.
    run_blit({.in_pitch = 4 * w, .dst_pitch = 64, .w = w, .h = h});
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++)
        ASSERT_EQ(guest_read32(kLocal + 0x100000 + 4 * morton(x, y, c.U, c.V)), pixel(x, y))
            << w << "x" << h << " at " << x << "," << y << " loop " << c.loop;
  }
}

// A source point inside a wider image, and a scaled source: each destination pixel
// comes from the source pixel the 12.20 steps give.
TEST_F(TwoD, swizzle_images_start_at_the_source_point_and_follow_the_scale) {
  struct Case {
    uint32_t U, V, u, v, ds, dt;
  } cases[] = {{5, 3, 3, 2, 0x100000, 0x100000}, {3, 5, 0, 1, 0x100000, 0x100000}, {4, 4, 1, 1, 0x80000, 0x200000},
               {2, 2, 0, 0, 0x100000, 0x100000}, {6, 1, 2, 0, 0x100000, 0x100000}};
  for (const Case& c : cases) {
    SetUp();
    uint32_t w = 1 << c.U, h = 1 << c.V;
    // Large enough for the farthest reads of the cases below: column 2 + 63 = 65 and row 1 + 31 =
    // 32.
    put_image(kLocal, 128, 64, 4 * 128);
    arm_swizzle(c.U, c.V, 0x100000);
    run_blit({.in_pitch = 4 * 128, .u = c.u, .v = c.v, .dst_pitch = 64, .w = w, .h = h, .ds = c.ds, .dt = c.dt});
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) {
        // Shifting the 12.4 point by 16 brings it to 12.20, the format of the step, and the final
        // shift drops the fraction. With u = 1 and ds = 0x80000, x = 3 gives 0x100000 + 0x180000 =
        // 0x280000, so source column 2.
        uint32_t sx = uint32_t(((uint64_t(c.u << 4) << 16) + uint64_t(c.ds) * x) >> 20);
        uint32_t sy = uint32_t(((uint64_t(c.v << 4) << 16) + uint64_t(c.dt) * y) >> 20);
        ASSERT_EQ(guest_read32(kLocal + 0x100000 + 4 * morton(x, y, c.U, c.V)), pixel(sx, sy))
            << w << "x" << h << " at " << x << "," << y;
      }
  }
}

TEST_F(TwoD, swizzle_needs_matching_sizes_format_and_an_offset) {
  {
    // Log2 255 prints as 0 in the format line.
    tw_stderr_watch err;
    m2d(4, 0x300, 0xFF020003);
    EXPECT_NE(err.stop().find("[NV309E] format=0xFF020003 (log2 4x0 fmt=0x3)\n"), std::string::npos);
  }
  // The accepted combination is U = 2, V = 1, format 3, a nonzero offset and a 4x2 blit; the first
  // four cases break one condition each. In the last, 1 << 16 does not fit a 16-bit size, and the
  // width of 1 is what a shift taken modulo 16 would wrongly match.
  struct Case {
    uint32_t U, V, fmt, offset, w, h;
    const char* blit_switch;
  } cases[] = {
      {2, 1, 3, 0x10000, 4, 4, nullptr},   // height differs
      {2, 1, 7, 0x10000, 4, 2, nullptr},   // not A8R8G8B8
      {2, 1, 3, 0, 4, 2, nullptr},         // no offset
      {2, 1, 3, 0x10000, 4, 2, "0"},       // switched off
      {16, 1, 3, 0x10000, 1, 2, nullptr},  // a power past 15 matches no 16-bit size
  };
  for (const Case& c : cases) {
    SetUp();
    // Has to come after SetUp, which removes the switch, and before the cache reset, which makes
    // the engine read it again.
    if (c.blit_switch) setenv("NV309E_BLIT", c.blit_switch, 1);
    env_cache_reset();
    arm_swizzle(c.U, c.V, c.offset);
    run_blit({.in_pitch = 16, .fmt = c.fmt, .dst_off = 0x40000, .dst_pitch = 64, .w = c.w, .h = c.h});
    EXPECT_EQ(nv3089_stats_state.total_count[kBlitSwizzle], 0u) << c.U << " " << c.fmt;
  }
}

TEST_F(TwoD, row_copy_moves_rows_within_the_clip) {
  put_image(kLocal, 64, 8, 256);
  // Clip values are destination coordinates, while first and last are columns of the blit with
  // last excluded. Clip 6 + 8 with out_x = 4 gives first = 6 - 4 = 2 and last = 14 - 4 = 10. When
  // first is not below last, nothing is copied.
  struct Case {
    uint32_t clip_x, clip_w, clip_y, clip_h, out_x, first, last, rows;
  } cases[] = {
      {0, 0, 0, 0, 4, 0, 16, 6},      // width 0: no column limit
      {6, 8, 0, 0, 4, 2, 10, 6},      // destination columns 6..13
      {0, 3, 0, 0, 4, 0, 0, 0},       // the clip ends left of out_x: nothing
      {0, 0, 2, 3, 4, 0, 16, 3},      // rows 2..4 of the destination
      {30, 0, 0, 0, 4, 26, 16, 0},    // the clip starts past the blit
  };
  for (const Case& c : cases) {
    SetUp();
    put_image(kLocal, 64, 8, 256);
    run_blit({.in_pitch = 256, .u = 3, .v = 1, .dst_off = 0x10000, .dst_pitch = 512, .out_x = c.out_x, .out_y = 0,
              .w = 16, .h = 6, .clip_x = c.clip_x, .clip_y = c.clip_y, .clip_w = c.clip_w, .clip_h = c.clip_h});
    uint32_t copied_rows = 0;
    for (uint32_t r = 0; r < 6; r++) {
      // out_y is 0, so r is also the destination row. A clip height of 0 leaves the rows open at
      // the bottom.
      bool row_in = r >= c.clip_y && (c.clip_h == 0 || r < c.clip_y + c.clip_h);
      copied_rows += row_in && c.first < c.last;
      for (uint32_t col = 0; col < 16; col++) {
        // Columns outside the clip are read too and have to be 0 still, so a copy that runs too
        // far fails as well as one that falls short.
        uint32_t got = guest_read32(kLocal + 0x10000 + 512 * r + 4 * (c.out_x + col));
        bool in = row_in && col >= c.first && col < c.last;
        ASSERT_EQ(got, in ? pixel(col + 3, r + 1) : 0u) << "clip " << c.clip_x << "+" << c.clip_w << " row " << r
                                                        << " col " << col;
      }
    }
    EXPECT_EQ(copied_rows, c.rows);
    // A blit clipped to nothing is not counted as a row copy.
    EXPECT_EQ(nv3089_stats_state.total_count[kBlitRow], c.first < c.last ? 1u : 0u);
  }
}

TEST_F(TwoD, half_scale_reads_every_source_column_twice) {
  put_image(kLocal, 16, 4, 64);
  // Column 5 reads 5 * 0x80000 = 0x280000, which is source column 2. A scaled blit cannot copy
  // whole rows, so it is counted under the pixel path.
  run_blit({.in_pitch = 64, .dst_off = 0x10000, .dst_pitch = 256, .w = 16, .h = 4, .ds = 0x80000});
  for (uint32_t r = 0; r < 4; r++)
    for (uint32_t c = 0; c < 16; c++) ASSERT_EQ(guest_read32(kLocal + 0x10000 + 256 * r + 4 * c), pixel(c / 2, r));
  EXPECT_EQ(nv3089_stats_state.total_count[kBlitPixel], 1u);
  // Rows likewise.
  SetUp();
  put_image(kLocal, 16, 8, 64);
  BlitSpec b{.in_pitch = 64, .dst_off = 0x10000, .dst_pitch = 256, .w = 4, .h = 4, .dt = 0x80000};
  run_blit(b);
  for (uint32_t r = 0; r < 4; r++) EXPECT_EQ(guest_read32(kLocal + 0x10000 + 256 * r), pixel(0, r / 2));
  // Without the row copy a 1:1 blit goes pixel by pixel with the same result.
  SetUp();
  setenv("NV3089_ROWCOPY", "0", 1);
  env_cache_reset();
  put_image(kLocal, 16, 4, 64);
  run_blit({.in_pitch = 64, .u = 2, .dst_off = 0x10000, .dst_pitch = 256, .w = 8, .h = 2});
  // Row 1, column 7 of the destination comes from source column 2 + 7 = 9.
  EXPECT_EQ(guest_read32(kLocal + 0x10000 + 256 + 4 * 7), pixel(9, 1));
  EXPECT_EQ(nv3089_stats_state.total_count[kBlitPixel], 1u);
  EXPECT_EQ(nv3089_stats_state.total_count[kBlitRow], 0u);
}

TEST_F(TwoD, pixel_size_by_format_pair) {
  struct Case {
    uint32_t fmt, dst_format, bytes;
  } cases[] = {{7, 4, 2}, {7, 0xA, 4}, {8, 1, 1}, {8, 4, 4}, {3, 4, 4}, {13, 1, 4}};
  for (const Case& c : cases) {
    for (uint32_t ds : {0x100000u, 0x80000u}) {  // row and pixel paths
      SetUp();
      // The source bytes are 1 to 64, never 0, so counting nonzero bytes in the cleared
      // destination gives the number of bytes written.
      for (uint32_t i = 0; i < 64; i++) guest_write8(kLocal + i, uint8_t(i + 1));
      run_blit({.in_pitch = 64, .fmt = c.fmt, .dst_off = 0x1000, .dst_pitch = 64, .dst_format = c.dst_format,
                .out_x = 1, .w = 4, .h = 1, .ds = ds});
      uint32_t moved = 0;
      for (uint32_t i = 0; i < 64; i++) moved += guest_read8(kLocal + 0x1000 + i) != 0;
      EXPECT_EQ(moved, 4 * c.bytes) << "fmt " << c.fmt << " into " << c.dst_format << " ds " << ds;
      // The first source byte, 1, has to sit one pixel into the row. Format 7 into 4 puts it at
      // byte 2, format 7 into 0xA at byte 4.
      EXPECT_EQ(guest_read8(kLocal + 0x1000 + c.bytes), 1u);  // out_x = 1 pixel in
    }
  }
}

TEST_F(TwoD, unsupported_formats_are_reported_and_skipped) {
  put_image(kLocal, 4, 1, 16);
  tw_stderr_watch err;
  // Five different formats, 0x10 to 0x14. The general message appears four times in all, yet the
  // SKIPPED line for the fifth format is still printed.
  for (uint32_t i = 0; i < 5; i++) run_blit({.in_pitch = 16, .fmt = 0x10 + i, .dst_off = 0x1000, .dst_pitch = 16, .w = 4, .h = 1});
  std::string out = err.stop();
  EXPECT_EQ(guest_read32(kLocal + 0x1000), 0u);
  EXPECT_NE(out.find("[NV3089] SKIPPED fmt=0x14  4x1  src=0x00000000(pitch 16,LOCAL) -> dst=0x00001000(pitch 16,LOCAL) at 0,0\n"),
            std::string::npos);
  size_t n = 0;
  // p++ steps past the start of the last match; without it find would return the same place
  // forever.
  for (size_t p = 0; (p = out.find("unsupported colour format", p)) != std::string::npos; p++) n++;
  EXPECT_EQ(n, 4u);
  // Zero sizes or pitches: nothing at all.
  run_blit({.in_pitch = 0, .dst_off = 0x1000, .dst_pitch = 16, .w = 4, .h = 1});
  run_blit({.in_pitch = 16, .dst_off = 0x1000, .dst_pitch = 16, .w = 0, .h = 1});
  EXPECT_EQ(guest_read32(kLocal + 0x1000), 0u);
}

// A 1:1 row copy onto a line an SPU holds breaks the reservation.
TEST_F(TwoD, row_copy_onto_a_reserved_line_breaks_the_reservation) {
  put_image(kLocal, 16, 2, 64);
  // With a pitch of 128, this is where the second destination row starts, so the copy of row 1 has
  // to break the reservation.
  const uint32_t line = kLocal + 0x10000 + 128;
  resv_holder h{};
  volatile uint32_t events = 0;
  h.event_status = &events;
  // A result of 0 means the reservation was not taken. The holder is then registered under the
  // guest store lock, and the second attempt has to succeed.
  if (!resv_holder_set(&h, line)) {
    guest_store_lock();
    resv_holder_register(&h, line);
    guest_store_unlock();
    ASSERT_EQ(resv_holder_set(&h, line), 1);
  }
  ASSERT_EQ(h.resv_valid, 1);
  run_blit({.in_pitch = 64, .dst_off = 0x10000, .dst_pitch = 128, .w = 16, .h = 2});
  EXPECT_EQ(h.resv_valid, 0);
  EXPECT_TRUE(events & kSpuEventLostReservation);
  EXPECT_EQ(guest_read32(line + 4), pixel(1, 1));
  // The holder and its event word live on this stack frame, so the registration has to end before
  // the test returns.
  resv_holder_unregister(&h);
}

TEST_F(TwoD, live_draw_gets_the_blit_first) {
  // The hooks capture nothing, so they reach the log and the answer through statics. Statics keep
  // their contents between runs, hence the clear.
  static std::vector<std::string> calls;
  static int into_answer;
  calls.clear();
  gcm_renderer.live_draw_enabled = [] { return 1; };
  gcm2d_live.blit_surfaces = [](bool sm, uint32_t so, uint32_t sp, bool dm, uint32_t dof, uint32_t dp, uint32_t w,
                                uint32_t h) {
    calls.push_back("blit " + std::to_string(sm) + " " + std::to_string(so) + " " + std::to_string(sp) + " " +
                    std::to_string(dm) + " " + std::to_string(dof) + " " + std::to_string(dp) + " " +
                    std::to_string(w) + "x" + std::to_string(h));
    return 1;
  };
  gcm2d_live.find_surface = [](bool, uint32_t) { return 0; };
  gcm2d_live.resolve_into_surface = [](bool, uint32_t so, uint32_t, uint32_t ds, uint32_t, bool, uint32_t, uint32_t,
                                       uint32_t, uint32_t, uint32_t, uint32_t) {
    calls.push_back("into " + std::to_string(so) + " " + std::to_string(ds));
    return into_answer;
  };
  gcm2d_live.resolve_display_buffer = [](bool, uint32_t, bool, uint32_t) {
    calls.push_back("display");
    return 0;
  };
  put_image(kMainEa, 8, 4, 64);
  // The offsets given to the hook already include the start points: the source is 0x100000 + 2 *
  // 64 + 1 * 4 = 1048708 and the destination 0x1000 + 1 * 256 + 2 * 4 = 4360.
  run_blit({.src_dma = kMain, .src_off = 0x100000, .in_pitch = 64, .u = 1, .v = 2, .dst_off = 0x1000, .dst_pitch = 256,
            .out_x = 2, .out_y = 1, .w = 4, .h = 2});
  // 1:1: offered, and copied on the CPU as well.
  ASSERT_EQ(calls, (std::vector<std::string>{"blit 1 1048708 64 0 4360 256 4x2"}));
  EXPECT_EQ(guest_read32(kLocal + 0x1000 + 256 + 8), pixel(1, 2));
  // Other scales: handled by the resolve, nothing on the CPU.
  calls.clear();
  into_answer = 1;
  run_blit({.src_dma = kMain, .src_off = 0x100000, .in_pitch = 64, .dst_off = 0x2000, .dst_pitch = 256, .w = 4, .h = 2,
            .ds = 0x80000});
  EXPECT_EQ(calls, (std::vector<std::string>{"into 1048576 524288"}));
  EXPECT_EQ(guest_read32(kLocal + 0x2000), 0u);
  EXPECT_EQ(nv3089_stats_state.total_count[kBlitGpu], 1u);
  // Not handled, from the origin: the display-buffer resolve, then the CPU.
  calls.clear();
  into_answer = 0;
  run_blit({.src_dma = kMain, .src_off = 0x100000, .in_pitch = 64, .dst_off = 0x3000, .dst_pitch = 256, .w = 4, .h = 2,
            .ds = 0x80000});
  EXPECT_EQ(calls, (std::vector<std::string>{"into 1048576 524288", "display"}));
  // At half scale destination columns 0 and 1 both read source column 0, so this shows that the
  // CPU copy ran and applied the scale.
  EXPECT_EQ(guest_read32(kLocal + 0x3000 + 4), pixel(0, 0));
}

TEST_F(TwoD, statistics_report_every_five_seconds) {
  tw_stderr_watch err;
  nv3089_stats(kBlitRow, 3000);
  nv3089_stats(kBlitSwizzle, 1024 * 1024);
  EXPECT_EQ(nv3089_stats_state.count[kBlitRow], 1u);
  // Moves the last report five seconds back, so the next call is due to report without the test
  // waiting.
  nv3089_stats_state.last_report_ms = host_tick_ms() - 5000;
  // This call is counted before the report is printed: two row copies with 3000 + 2000 pixels give
  // 2/5kpx. Thousands are cut, not rounded, so 1048576 pixels print as 1048.
  nv3089_stats(kBlitRow, 2000);
  EXPECT_EQ(err.stop(),
            "[nv3089] last 5 s: gpu=0 swz=1/1048kpx row=2/5kpx pix=0/0kpx depth-skip=0/0kpx\n");
  EXPECT_EQ(nv3089_stats_state.count[kBlitRow], 0u);
  setenv("NV3089_STATS", "0", 1);
  env_cache_reset();
  nv3089_stats(kBlitRow, 1);
  EXPECT_EQ(nv3089_stats_state.count[kBlitRow], 0u);
}

TEST_F(TwoD, trace_and_unhandled_lines) {
  setenv("GCM2D_TRACE", "1", 1);
  setenv("GCM2D_DBG", "2", 1);
  env_cache_reset();
  tw_stderr_watch err;
  m2d(3, 0x300, 5);
  // The trace prints a subchannel and method pair on its first write only, so this second value
  // must not appear.
  m2d(3, 0x300, 6);
  // With GCM2D_DBG at 2, two of these three identical writes are printed.
  for (int i = 0; i < 3; i++) m2d(1, 0x100, 9);
  std::string out = err.stop();
  EXPECT_NE(out.find("[GCM2D-TRACE] subch=3 method=0x0300 (first, data=0x00000005)\n"), std::string::npos);
  EXPECT_EQ(out.find("data=0x00000006"), std::string::npos);
  size_t n = 0;
  for (size_t p = 0; (p = out.find("[GCM2D-UNH] subch 1 method 0x0100 data=0x00000009\n", p)) != std::string::npos; p++) n++;
  EXPECT_EQ(n, 2u);
}

// Registers chosen to overflow every sum: nothing faults, nothing lands outside the
// guest space or wraps onto low memory.
TEST_F(TwoD, hostile_registers_fault_nowhere) {
  // A 64 KiB zeroed strip of low guest memory that has to be still zero after the random writes,
  // so an address that wraps into it is noticed.
  std::vector<uint8_t> low(0x10000, 0);
  guest_write_bytes(0x100000, low.data(), low.size());
  // The seed is fixed, so a failing sequence repeats on the next run.
  std::mt19937 rng(29);
  const uint32_t picks[] = {0, 1, 0xFFFF, 0xFFFFFFFF, 0x3FFFFFFF, 0x40000000, 0xFFF00000, 0x7FFFFFFC, 0x100000, 0x80000};
  // Two draws in three take a value from the list of edges, the rest any 32-bit value.
  auto pick = [&] { return rng() % 3 ? picks[rng() % 10] : uint32_t(rng()); };
  for (int i = 0; i < 3000; i++) {
    uint32_t sub = 2 + rng() % 6;
    uint32_t methods[] = {0x184, 0x188, 0x300, 0x304, 0x308, 0x30C, 0x310, 0x314, 0x318, 0x31C, 0x400, 0x404, 0x408,
                          0x40C, 0x7FC};
    uint32_t m = methods[rng() % 15];
    uint32_t v = pick();
    // Keep the images small enough to finish: sizes from a few pixels.
    if ((sub >= 6 && (m == 0x314)) || m == 0x400) v &= 0x003F003F;
    // Half the time the log2 height is 255 and the width power 0; otherwise both powers are 0 to
    // 5, small enough to match some of the masked blit sizes.
    if (sub >= 4 && sub <= 5 && m == 0x300) v = (v & 0xFFFF) | (rng() % 2 ? 0xFF000000 : (rng() % 6) << 24 | (rng() % 6) << 16);
    m2d(sub, m, v);
    // Adds extra launches, since a random pick reaches 0x40C only once in 15 and the registers
    // matter only when a blit runs.
    if (rng() % 8 == 0) m2d(6, 0x40C, pick());
  }
  for (uint32_t i = 0; i < low.size(); i++) ASSERT_EQ(guest_read8(0x100000 + i), 0u);
  // An inline write whose sum passes 4 GiB is dropped and counted.
  SetUp();
  m2d(2, 0x184, kLocalDma);
  m2d(2, 0x30C, 0x40000000);  // local + offset = 4 GiB
  m2d(2, 0x304, 0);
  m2d(4, 0x304, 0);
  m2d(4, 0x400, 0xDEADBEEF);
  // A sum cut to 32 bits would have put the pixel at address 0.
  EXPECT_EQ(guest_read32(0), 0u);
  EXPECT_EQ(nv3089_stats_state.skipped_pixels, 1u);
  // A row copy from past the space skips its rows.
  run_blit({.src_off = 0x3FFFFFFC, .in_pitch = 0xFFFF, .dst_off = 0x1000, .dst_pitch = 64, .w = 4, .h = 2});
  // The first source row starts at 0xFFFFFFFC, where only 4 of its 16 bytes fit below 4 GiB, and
  // the second starts past the end. A row that does not fit whole is skipped whole, so not even
  // the first pixel arrives.
  EXPECT_EQ(nv3089_stats_state.skipped_rows, 2u);
  EXPECT_EQ(guest_read32(kLocal + 0x1000), 0u);
}
