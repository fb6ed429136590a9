// The video decoder's picture conversion against hand-worked values and against
// ffmpeg's scaler on a 720p test frame, and cellVpost's checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/guest_mem.h"
#include "media/vdec_picture.h"
#include "tests/gcm/gcm_test_util.h"

using gcm_test::call;
using gcm_test::sext;

namespace {
// Guest addresses: kDst receives pictures, kOut takes the word a call writes back, and kRec, with
// small offsets, serves as a non-null record pointer.
constexpr uint32_t kDst = 0x01000000, kRec = 0x00A00000, kOut = 0x00A00100;

class VdecPicture : public ::testing::Test {
 protected:
  void SetUp() override { gcm_test::setup(); }
  // The destination is filled with 0xA5 over 16 bytes more than the picture needs, and the whole
  // span is returned. Callers compare out[bytes] with 0xA5 to catch a write past the end, so bytes
  // must be the exact size of the picture in the chosen format.
  static std::vector<uint8_t> convert(const std::vector<uint8_t>& src, uint32_t w, uint32_t h, uint32_t type,
                                      uint32_t matrix, uint8_t alpha, size_t bytes) {
    guest_fill(kDst, 0xA5, bytes + 16);
    vdec_copy_picture(kDst, src.data(), w, h, type, matrix, alpha);
    std::vector<uint8_t> out(bytes + 16);
    guest_read_bytes(kDst, out.data(), out.size());
    return out;
  }
  // A 2 x 2 picture of one colour.
  static std::vector<uint8_t> flat(uint8_t y, uint8_t u, uint8_t v) { return {y, y, y, y, u, v}; }
};

// A file that cannot be opened gives an empty vector, which the callers' size checks then report.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// Worked case {100, 60, 200} with matrix 0: red is (76309 * 100 + 104597 * 72 - 1188176) >> 16 =
// 213, while blue comes out negative and clamps to 0. Matrix 1 gives red 227. Matrix values 2 and
// 0xFFFFFFFF expect the results of 0, so only 1 selects the other coefficients here.
TEST_F(VdecPicture, rgb_formats_follow_the_fixed_point_matrices_with_clamps) {
  struct {
    uint8_t y, u, v;
    uint32_t matrix;
    uint8_t r, g, b;
  } cases[] = {
      {16, 128, 128, 0, 0, 0, 0},       {16, 128, 128, 1, 0, 0, 0},       {235, 128, 128, 0, 255, 255, 255},
      {235, 128, 128, 1, 255, 255, 255}, {255, 128, 255, 0, 255, 175, 255}, {255, 128, 255, 1, 255, 211, 255},
      {0, 128, 128, 0, 0, 0, 0},         {0, 128, 128, 1, 0, 0, 0},         {100, 60, 200, 0, 213, 66, 0},
      {100, 60, 200, 1, 227, 74, 0},     {100, 60, 200, 2, 213, 66, 0},     {100, 60, 200, 0xFFFFFFFF, 213, 66, 0},
      {17, 128, 128, 1, 1, 1, 1},
  };
  for (auto& c : cases) {
    // Type 0 puts the alpha byte before red, green and blue; type 1 puts it after them. Both come
    // from the same picture, so a swapped channel shows up in one of the two comparisons.
    std::vector<uint8_t> argb = convert(flat(c.y, c.u, c.v), 2, 2, 0, c.matrix, 0x40, 16);
    std::vector<uint8_t> rgba = convert(flat(c.y, c.u, c.v), 2, 2, 1, c.matrix, 0x40, 16);
    for (int p = 0; p < 4; ++p) {
      EXPECT_EQ(std::vector<uint8_t>(argb.begin() + 4 * p, argb.begin() + 4 * p + 4),
                (std::vector<uint8_t>{0x40, c.r, c.g, c.b}))
          << int(c.y) << "," << int(c.u) << "," << int(c.v) << " matrix " << c.matrix;
      EXPECT_EQ(std::vector<uint8_t>(rgba.begin() + 4 * p, rgba.begin() + 4 * p + 4),
                (std::vector<uint8_t>{c.r, c.g, c.b, 0x40}));
    }
    // Four pixels of 4 bytes end at 15, so byte 16 must still hold the fill.
    EXPECT_EQ(argb[16], 0xA5);
  }
}

// Rows use chroma row i / 2 and pixels chroma column j / 2; an odd width's last
// pair is cut to the row's width x 2 bytes.
TEST_F(VdecPicture, uyvy_rows_pair_luma_around_the_shared_chroma) {
  // Nine luma bytes, then a 2 x 2 U plane (10 to 13) and a 2 x 2 V plane (20 to 23). A row is 6
  // bytes, so row 0 is 10 1 20 2 11 3: the second pair loses its V (21) and second luma. Row 2
  // moves on to chroma row 1 and starts with 12.
  std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 20, 21, 22, 23};
  std::vector<uint8_t> got = convert(src, 3, 3, 2, 0, 0, 18);
  EXPECT_EQ(got, (std::vector<uint8_t>{10, 1, 20, 2, 11, 3, 10, 4, 20, 5, 11, 6, 12, 7, 22, 8, 13, 9,
                                       0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                                       0xA5, 0xA5, 0xA5, 0xA5}));
}

TEST_F(VdecPicture, odd_sizes_convert_every_pixel_and_stop_at_the_picture) {
  // 3 x 3 RGB: the last column uses the last chroma column, the last row the last chroma row.
  std::vector<uint8_t> src = {16, 16, 235, 16, 16, 235, 235, 235, 16, 128, 128, 128, 128, 128, 128, 128, 128};
  // Type 1 puts red at byte 4 * p. With both chroma values at 128, luma 16 becomes 0 and luma 235
  // becomes 255, so red alone tells which luma sample each pixel used.
  std::vector<uint8_t> got = convert(src, 3, 3, 1, 0, 0xFF, 36);
  for (int p = 0; p < 9; ++p) EXPECT_EQ(got[4 * p], src[p] == 16 ? 0 : 255) << p;
  EXPECT_EQ(got[36], 0xA5);
  // Planar: the whole picture as it is.
  EXPECT_EQ(convert(src, 3, 3, 3, 0, 0, 17), ([&] {
              // The planar size for 3 x 3 is 9 + 4 + 4 = 17 bytes, because the chroma sides round
              // up to 2. The 16 added bytes are the untouched fill that convert returns.
              std::vector<uint8_t> w = src;
              w.insert(w.end(), 16, 0xA5);
              return w;
            }()));
}

TEST_F(VdecPicture, destinations_leaving_the_guest_space_get_nothing) {
  std::vector<uint8_t> src(vdec_planar_bytes(64, 64), 0x50);
  // Only 4096 bytes remain from this address to the end of the 32-bit space. The smallest 64 x 64
  // format, planar, needs 4096 + 2048 = 6144, so every type overruns. The luma plane alone would
  // fit, which is why the whole page is checked for partial writes.
  guest_fill(0xFFFFF000u, 0xA5, 0x1000);
  for (uint32_t type : {0u, 1u, 2u, 3u}) {
    vdec_copy_picture(0xFFFFF000u, src.data(), 64, 64, type, 0, 0);
    vdec_write_black_picture(0xFFFFF000u, 64, 64, type, 0);
    // One byte is left at this address, so the end of the span wraps around 32 bits.
    vdec_copy_picture(0xFFFFFFFFu, src.data(), 64, 64, type, 0, 0);
  }
  std::vector<uint8_t> top(0x1000);
  guest_read_bytes(0xFFFFF000u, top.data(), top.size());
  EXPECT_TRUE(std::all_of(top.begin(), top.end(), [](uint8_t b) { return b == 0xA5; }));
}

// The fixed-point arithmetic pixel by pixel, as a reference for the whole-row forms.
uint32_t reference_pixel(uint8_t y, uint8_t u, uint8_t v, bool bt709) {
  // Coefficients are scaled by 65536; for example 104597 stands for about 1.596.
  const int32_t kr = bt709 ? 117489 : 104597, kgu = bt709 ? -13954 : -25675, kgv = bt709 ? -34925 : -53279,
                kb = bt709 ? 138438 : 132201;
  // The constant 1188176 is 16 * 76309 - 32768: it removes the luma offset of 16 and adds one half
  // for rounding. Luma 17 with neutral chroma leaves 109077, which shifts down to 1.
  const int32_t g = 76309 * y, uu = u - 128, vv = v - 128;
  auto c = [](int32_t x) { return uint32_t(std::clamp(x >> 16, 0, 255)); };
  // Red, green and blue fill the top three bytes and the low byte stays 0, leaving room for the
  // caller to add alpha in either order.
  return c(g + kr * vv - 1188176) << 24 | c(g + kgv * vv + kgu * uu - 1188176) << 16 | c(g + kb * uu - 1188176) << 8;
}

// Every chroma pair (u, v) of the 65536, with luma varied around it, and a noisy
// picture of odd width whose rows end in pixels past the last whole run.
TEST_F(VdecPicture, rgb_rows_equal_the_per_pixel_arithmetic_everywhere) {
  struct shape {
    uint32_t w, h;
  };
  // At 512 x 512 the chroma planes are 256 x 256, so using the row as u and the column as v meets
  // each pair once, shared by four luma samples.
  for (shape sh : {shape{512, 512}, shape{1283, 9}, shape{7, 3}}) {
    const uint32_t cw = (sh.w + 1) / 2, ch = (sh.h + 1) / 2;
    std::vector<uint8_t> src(vdec_planar_bytes(sh.w, sh.h));
    uint32_t seed = 12345;
    // A generator with a fixed seed, so that a failure repeats with the same picture. Its unsigned
    // arithmetic wraps at 32 bits and bits 16 to 23 are taken.
    auto next = [&] { return uint8_t((seed = seed * 1103515245u + 12345u) >> 16); };
    for (uint32_t i = 0; i < sh.h; ++i)
      for (uint32_t j = 0; j < sh.w; ++j) src[i * sh.w + j] = next();
    for (uint32_t i = 0; i < ch; ++i)
      for (uint32_t j = 0; j < cw; ++j) {
        bool grid = sh.w == 512;
        src[sh.w * sh.h + i * cw + j] = grid ? uint8_t(i) : next();
        src[sh.w * sh.h + cw * ch + i * cw + j] = grid ? uint8_t(j) : next();
      }
    for (uint32_t matrix : {0u, 1u})
      for (uint32_t type : {0u, 1u}) {
        const size_t bytes = size_t(sh.w) * sh.h * 4;
        std::vector<uint8_t> got = convert(src, sh.w, sh.h, type, matrix, 0x5C, bytes);
        size_t bad = 0;
        for (uint32_t i = 0; i < sh.h; ++i)
          for (uint32_t j = 0; j < sh.w; ++j) {
            // The chroma index uses the rounded-up width cw as its stride; sh.w / 2 would shift
            // the rows of the odd shapes.
            const size_t c = (i / 2) * cw + j / 2;
            uint32_t rgb = reference_pixel(src[i * sh.w + j], src[sh.w * sh.h + c], src[sh.w * sh.h + cw * ch + c],
                                           matrix == 1);
            // For type 1 alpha goes into the free low byte; for type 0 the colours move down 8
            // bits and alpha takes the top byte.
            uint32_t want = type == 1 ? rgb | 0x5C : rgb >> 8 | 0x5C000000u;
            const uint8_t* p = &got[(size_t(i) * sh.w + j) * 4];
            // Mismatches are counted and checked once per picture, since an expectation per pixel
            // could print 262144 failures.
            bad += (uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]) != want;
          }
        EXPECT_EQ(bad, 0u) << sh.w << "x" << sh.h << " type " << type << " matrix " << matrix;
        EXPECT_EQ(got[bytes], 0xA5);
      }
  }
}

// ffmpeg's scaler with nearest chroma and accurate rounding computes the same
// matrices in more precise arithmetic: no sample may differ by more than 1.
TEST_F(VdecPicture, rgb_and_planar_output_match_ffmpeg_on_a_720p_test_frame) {
  // The process id keeps the temporary files of parallel runs apart.
  const std::string base = "/tmp/tw_vdec_" + std::to_string(getpid());
  std::string log;
  ASSERT_EQ(tw_test_run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720 -frames:v 1 -pix_fmt yuv420p "
                        "-f rawvideo " + base + ".yuv", &log), 0) << log;
  std::vector<uint8_t> src = read_file(base + ".yuv");
  ASSERT_EQ(src.size(), vdec_planar_bytes(1280, 720));
  const size_t bytes = size_t(1280) * 720 * 4;
  for (uint32_t matrix : {0u, 1u}) {
    // in_range=tv and out_range=pc ask for the expansion of luma 16 to 235 into 0 to 255 that the
    // conversion performs.
    const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -i " + base +
                            ".yuv -vf 'scale=in_color_matrix=" + (matrix ? "bt709" : "bt601") +
                            ":in_range=tv:out_range=pc:flags=neighbor+accurate_rnd+full_chroma_int,format=rgba' "
                            "-f rawvideo " + base + ".rgba";
    ASSERT_EQ(tw_test_run(cmd, &log), 0) << log;
    std::vector<uint8_t> ref = read_file(base + ".rgba");
    ASSERT_EQ(ref.size(), bytes);
    std::vector<uint8_t> rgba = convert(src, 1280, 720, 1, matrix, 0xFF, bytes);
    std::vector<uint8_t> argb = convert(src, 1280, 720, 0, matrix, 0xFF, bytes);
    size_t off_by_one = 0, worse = 0, order = 0;
    for (size_t i = 0; i < bytes; ++i) {
      int d = std::abs(int(rgba[i]) - int(ref[i]));
      off_by_one += d == 1;
      worse += d > 1;
      // Finds the same channel in the ARGB picture: within a group of four, RGBA byte 0 (red) is
      // ARGB byte 1, and byte 3 (alpha) wraps to byte 0.
      order += argb[(i & ~size_t(3)) + ((i + 1) & 3)] != rgba[i];
    }
    EXPECT_EQ(worse, 0u) << "matrix " << matrix;
    // Of the 3686400 bytes, fewer than 3686 may differ by one, so a steady bias fails even though
    // no single error is large.
    EXPECT_LT(off_by_one, bytes / 1000) << "matrix " << matrix;
    EXPECT_EQ(order, 0u);
    EXPECT_EQ(rgba[bytes], 0xA5);
  }
  std::vector<uint8_t> planar = convert(src, 1280, 720, 3, 0, 0, src.size());
  EXPECT_TRUE(std::equal(src.begin(), src.end(), planar.begin()));
  EXPECT_EQ(planar[src.size()], 0xA5);
  unlink((base + ".yuv").c_str());
  unlink((base + ".rgba").c_str());
}

// ---- cellVpost ----
TEST_F(VdecPicture, vpost_keeps_four_instances_and_checks_its_pointers_without_touching_pictures) {
  // Three separate codes: a bad pointer, no free instance, and a handle that is not open.
  constexpr uint32_t kArg = 0x80610003, kNoFree = 0x80610004, kHandle = 0x80610005;
  // The result pointer is required, while the first argument may be null, as the next call shows.
  EXPECT_EQ(call("cellVpostQuery", {kRec, 0}), sext(kArg));
  ASSERT_EQ(call("cellVpostQuery", {0, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x100000u);
  EXPECT_EQ(call("cellVpostInit", {0, 0, kOut}), sext(kArg));
  EXPECT_EQ(call("cellVpostInit", {kRec, 0, 0}), sext(kArg));
  // Handles count up from 0, and the fifth Init is refused.
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(call("cellVpostInit", {kRec, 0, kOut}), 0u);
    EXPECT_EQ(guest_read32(kOut), i);
  }
  EXPECT_EQ(call("cellVpostInit", {kRec, 0, kOut}), sext(kNoFree));
  guest_fill(kDst, 0xA5, 64);
  // Exec answers 0 for an open handle with its pointers set, yet the destination keeps its fill.
  EXPECT_EQ(call("cellVpostExec", {2, kRec, kRec + 64, kDst, kRec + 128}), 0u);
  EXPECT_EQ(gcm_test::guest_words(kDst, 2), (std::vector<uint32_t>{0xA5A5A5A5, 0xA5A5A5A5}));
  EXPECT_EQ(call("cellVpostExec", {2, kRec, 0, kDst, kRec + 128}), sext(kArg));
  EXPECT_EQ(call("cellVpostExec", {2, kRec, kRec + 64, kDst, 0}), sext(kArg));
  // Handle 4 is one past the last instance.
  EXPECT_EQ(call("cellVpostExec", {4, kRec, kRec + 64, kDst, kRec + 128}), sext(kHandle));
  ASSERT_EQ(call("cellVpostEnd", {2}), 0u);
  EXPECT_EQ(call("cellVpostEnd", {2}), sext(kHandle));
  EXPECT_EQ(call("cellVpostExec", {2, kRec, kRec + 64, kDst, kRec + 128}), sext(kHandle));
  // With the other three still open, the slot freed by End is the one that Init must hand out
  // again.
  ASSERT_EQ(call("cellVpostInit", {kRec, 0, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 2u);
}
}  // namespace
