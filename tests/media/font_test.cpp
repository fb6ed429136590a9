// The font libraries as the guest reaches them, on DejaVu Sans against fontTools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/nid.h"
#include "system/vfs.h"
#include "tests/support/guest_fixture.h"

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_truetype.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;

namespace {
// Guest addresses of the records, paths, font data and pixels. kStack is handed to the call
// helpers along with the arguments of each call.
constexpr uint32_t kStack = 0x18000, kFont = 0x00A00000, kRec = 0x00A00100, kSurf = 0x00A00200,
                   kMetrics = 0x00A00300, kTrans = 0x00A00400, kPath = 0x00A01000, kData = 0x00B00000,
                   kPixels = 0x01000000;
// Host file that must be installed; SetUp copies it into the mapped tree, and some tests also read
// it directly as a reference.
const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kOracle = std::string(TW_SOURCE_DIR) + "/tests/media/pic_oracle.py";

// Error codes come back sign-extended in a 64-bit register: 0x80540004 is returned as
// 0xFFFFFFFF80540004.
uint64_t sext(uint32_t v) { return uint64_t(int64_t(int32_t(v))); }
// Reads a guest float by its bit pattern. Going through guest_read32 takes care of the byte order,
// and memcpy avoids type punning through a pointer.
float fget(uint32_t ea) {
  uint32_t b = guest_read32(ea);
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Gives every test an empty library state and a private host directory mapped at /fonts/. Tests
// call HLE functions by name and read the result records back from guest memory.
class Fonts : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    // The process id keeps test processes running at the same time out of each other's directory;
    // remove_all clears what an aborted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("tw_fonts_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(kDejaVu, dir_ / "dejavu.ttf");
    std::ofstream(dir_ / "text.ttf") << "not a font at all, just some text";
    // Old mappings go first, so that /fonts/ is the only one these tests add. Likewise the HLE
    // tables are emptied before they are filled again.
    vfs_reset_for_tests();
    cellfs_add_path_mapping("/fonts/", dir_.c_str());
    hle_tables_reset();
    ppu_hle_register_all();
  }
  void TearDown() override { fs::remove_all(dir_); }
  static uint64_t call(const char* name, std::initializer_list<uint64_t> args) {
    return tw_test_hle_call(name, args, kStack);
  }
  // A call that also passes f1 and f2.
  static uint64_t fcall(const char* name, std::initializer_list<uint64_t> args, double f1, double f2 = 0) {
    return tw_test_hle_fcall(name, args, f1, f2, kStack);
  }
  // The FontRenderSurface record at kSurf, over the pixels at kPixels.
  static void put_surface(uint32_t bytes_per_line, uint32_t bytes_per_pixel, uint32_t width, uint32_t height) {
    // Five consecutive words: pixel address, bytes per line, bytes per pixel, width and height.
    // The tests later patch the first two in place.
    const uint32_t words[5] = {kPixels, bytes_per_line, bytes_per_pixel, width, height};
    for (int i = 0; i < 5; ++i) guest_write32(kSurf + 4 * i, words[i]);
  }
  // Init and open DejaVu Sans from the mapped tree at 32 x 32.
  void open_dejavu() {
    // A failed ASSERT leaves this helper but not the calling test, which goes on and fails at its
    // own checks.
    ASSERT_EQ(call("cellFontInit", {0}), 0u);
    tw_test_put_string(kPath, "/fonts/dejavu.ttf");
    ASSERT_EQ(call("cellFontOpenFontFile", {kRec, kPath}), 0u);
    ASSERT_EQ(fcall("cellFontSetScalePixel", {kRec}, 32, 32), 0u);
  }
  // Runs the Python script on the same font at size 32 and returns its JSON, an independent source
  // for the expected numbers.
  std::string oracle(const std::string& chars) {
    std::string out;
    EXPECT_EQ(tw_test_run("/usr/bin/python3 " + tw_sh_quote(kOracle) + " font " + tw_sh_quote(kDejaVu) + " 32 " +
                              tw_sh_quote(chars),
                          &out),
              0);
    return out;
  }
  fs::path dir_;
};

// A number of the oracle's JSON for one key after a given position.
double json_num(const std::string& j, const std::string& key, size_t from = 0) {
  // The pattern is the key in quotes plus a colon and a space, hence the 4 added to the key's
  // length to reach the number. from lets a caller start inside one glyph's object.
  size_t at = j.find("\"" + key + "\": ", from);
  EXPECT_NE(at, std::string::npos) << key;
  return std::stod(j.substr(at + key.size() + 4));
}

// The libraries keep separate states. Initializing cellFontFT does not initialize FreeType, so
// GetLibrary still fails until cellFreeTypeInit has run.
TEST_F(Fonts, init_twice_is_refused_by_each_library) {
  EXPECT_EQ(call("cellFontInit", {0}), 0u);
  EXPECT_EQ(call("cellFontInitializeWithRevision", {0}), sext(0x80540004));
  EXPECT_EQ(call("cellFontFTInit", {0, kFont}), 0u);
  EXPECT_EQ(guest_read32(kFont), 1u);
  EXPECT_EQ(call("cellFontFTInit", {0, 0}), sext(0x80540002));
  EXPECT_EQ(call("cellFreeTypeGetLibrary", {kFont}), sext(0x80540101));
  EXPECT_EQ(call("cellFreeTypeInit", {0, 0}), 0u);
  EXPECT_EQ(call("cellFreeTypeInit", {0, 0}), sext(0x80540102));
  EXPECT_EQ(call("cellFreeTypeGetVersion", {kFont}), 0u);
  EXPECT_EQ(guest_read32(kFont), 2u);
  EXPECT_EQ(guest_read32(kFont + 4), 4u);
  EXPECT_EQ(guest_read32(kFont + 8), 12u);
  EXPECT_EQ(call("cellFreeTypeGetVersion", {0}), sext(0x80540103));
  EXPECT_EQ(call("cellFontEnd", {}), 0u);
  // A second end is an error here, in contrast to cellFontFTEnd, which answers 0 both times.
  EXPECT_EQ(call("cellFontEnd", {}), sext(0x80540003));
}

TEST_F(Fonts, layout_and_glyph_metrics_follow_the_fonts_tables) {
  open_dejavu();
  std::string j = oracle("Ag@");
  double asc = json_num(j, "ascender"), desc = json_num(j, "descender"), gap = json_num(j, "line_gap");
  // The scale spans from ascender to descender, and the descender is negative. For this font that
  // is 1901 + 483 = 2384 units, so at 32 pixels the ascender comes to about 25.52.
  double s = 32.0 / (asc - desc);
  ASSERT_EQ(call("cellFontGetHorizontalLayout", {kRec, kMetrics}), 0u);
  EXPECT_NEAR(fget(kMetrics), asc * s, 1e-3);
  // The line height adds the font's line gap, while the third value is just the scale that was
  // set.
  EXPECT_NEAR(fget(kMetrics + 4), (asc - desc + gap) * s, 1e-3);
  EXPECT_NEAR(fget(kMetrics + 8), 32.0, 1e-3);
  for (char ch : std::string("Ag@")) {
    SCOPED_TRACE(ch);
    // Finds the object of this character; the later searches start from here, so they pick up its
    // own values and not those of an earlier glyph.
    size_t at = j.find(std::string("\"") + ch + "\": {");
    ASSERT_NE(at, std::string::npos);
    size_t box = j.find("\"box\": [", at) + 8;
    double x0, y0, x1, y1;
    ASSERT_EQ(std::sscanf(j.c_str() + box, "%lf, %lf, %lf, %lf", &x0, &y0, &x1, &y1), 4);
    ASSERT_EQ(call("cellFontGetRenderCharGlyphMetrics", {kRec, uint64_t(uint8_t(ch)), kMetrics}), 0u);
    EXPECT_FLOAT_EQ(fget(kMetrics), float(std::ceil(x1 * s) - std::floor(x0 * s)));
    // Font units grow upwards and bitmap rows downwards, so the box is negated: its top comes from
    // y1 and its bottom from y0. Floor and ceil widen it to whole pixels.
    EXPECT_FLOAT_EQ(fget(kMetrics + 4), float(std::ceil(-y0 * s) - std::floor(-y1 * s)));
    EXPECT_NEAR(fget(kMetrics + 8), json_num(j, "lsb", at) * s, 1e-3);
    EXPECT_FLOAT_EQ(fget(kMetrics + 12), float(-std::floor(-y1 * s)));
    EXPECT_NEAR(fget(kMetrics + 16), json_num(j, "advance", at) * s, 1e-3);
    EXPECT_FLOAT_EQ(fget(kMetrics + 28), fget(kMetrics + 4));
    // The vertical form exchanges the horizontal and the vertical triples.
    ASSERT_EQ(call("cellFontGetRenderCharGlyphMetricsVertical", {kRec, uint64_t(uint8_t(ch)), kTrans}), 0u);
    EXPECT_FLOAT_EQ(fget(kTrans + 20), fget(kMetrics + 8));
    EXPECT_FLOAT_EQ(fget(kTrans + 24), fget(kMetrics + 12));
    EXPECT_FLOAT_EQ(fget(kTrans + 28), fget(kMetrics + 16));
    EXPECT_FLOAT_EQ(fget(kTrans + 16), fget(kMetrics + 28));
  }
  // A character the font lacks: only the advance, half the scale.
  ASSERT_EQ(call("cellFontGetRenderCharGlyphMetrics", {kRec, 0xE123, kMetrics}), 0u);
  // Index 4 is the advance, 16 at a scale of 32; the other seven floats must be written as 0, not
  // left over from the glyph before.
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(fget(kMetrics + 4 * i), i == 4 ? 16.0f : 0.0f) << i;
  EXPECT_EQ(call("cellFontGetRenderCharGlyphMetrics", {kRec, 'A', 0}), sext(0x80540002));
}

// On a well-formed font the boxes are those stb_truetype computes.
TEST_F(Fonts, pixel_boxes_equal_stb_truetypes_on_printable_ascii) {
  std::ifstream in(kDejaVu, std::ios::binary);
  std::vector<uint8_t> ttf((std::istreambuf_iterator<char>(in)), {});
  stbtt_fontinfo info;
  // The reference copy of stb_truetype compiled into this test opens the same bytes, so both sides
  // work from identical tables.
  ASSERT_TRUE(stbtt_InitFont(&info, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0)));
  open_dejavu();
  for (double size : {9.0, 16.0, 32.0, 71.5}) {
    ASSERT_EQ(fcall("cellFontSetScalePixel", {kRec}, size, size), 0u);
    int asc, desc, gap;
    stbtt_GetFontVMetrics(&info, &asc, &desc, &gap);
    // Computed in float, as the exact comparisons below leave no room for a rounding difference.
    float s = float(size) / float(asc - desc);
    // Starts after the space, which has no outline and therefore no box to compare.
    for (int ch = 33; ch < 127; ++ch) {
      SCOPED_TRACE(std::to_string(size) + " " + char(ch));
      int x0, y0, x1, y1;
      stbtt_GetCodepointBitmapBox(&info, ch, s, s, &x0, &y0, &x1, &y1);
      ASSERT_EQ(call("cellFontGetRenderCharGlyphMetrics", {kRec, uint64_t(ch), kMetrics}), 0u);
      EXPECT_EQ(fget(kMetrics), float(x1 - x0));
      EXPECT_EQ(fget(kMetrics + 4), float(y1 - y0));
      EXPECT_EQ(fget(kMetrics + 12), float(-y0));
    }
  }
}

// Adds up the coverage of all pixels, each from 0 to 1, and compares the sum with the outline's
// area in square pixels. The glyph has to lie wholly on the surface, since clipped parts would be
// missing from the sum.
TEST_F(Fonts, glyph_coverage_equals_the_outline_area) {
  open_dejavu();
  std::string j = oracle("Ag@");
  put_surface(64, 1, 64, 64);
  for (char ch : std::string("Ag@")) {
    SCOPED_TRACE(ch);
    guest_fill(kPixels, 0, 64 * 64);
    ASSERT_EQ(fcall("cellFontRenderCharGlyphImage", {kRec, uint64_t(uint8_t(ch)), kSurf, 0, 0, kMetrics, kTrans}, 8,
                    40),
              0u);
    std::vector<uint8_t> px(64 * 64);
    guest_read_bytes(kPixels, px.data(), px.size());
    double cov = 0;
    for (uint8_t b : px) cov += b / 255.0;
    double area = json_num(j, "area", j.find(std::string("\"") + ch + "\": {"));
    EXPECT_NEAR(cov, area, area * 0.01);
    // The transfer record repeats the size as integers, the width at offset 4 and the height at
    // 16, and both must agree with the float metrics.
    EXPECT_EQ(guest_read32(kTrans + 4), uint32_t(fget(kMetrics)));
    EXPECT_EQ(guest_read32(kTrans + 16), uint32_t(fget(kMetrics + 4)));
  }
}

TEST_F(Fonts, drawing_clips_at_the_surface_and_writes_only_covered_first_bytes) {
  open_dejavu();
  // Four bytes a pixel: only the first byte of a covered pixel changes.
  put_surface(64 * 4, 4, 64, 64);
  // Draws one W on a fresh 0x11 background and returns all bytes of the surface. Each call also
  // rewrites kMetrics.
  auto draw = [&](double x) {
    guest_fill(kPixels, 0x11, 64 * 64 * 4);
    EXPECT_EQ(fcall("cellFontRenderCharGlyphImage", {kRec, 'W', kSurf, 0, 0, kMetrics, 0}, x, 40), 0u);
    std::vector<uint8_t> px(64 * 64 * 4);
    guest_read_bytes(kPixels, px.data(), px.size());
    return px;
  };
  // The second position is 13 pixels further left, at -3, so part of the glyph falls off the
  // surface.
  std::vector<uint8_t> at10 = draw(10), left = draw(10 - 13);
  float bx = fget(kMetrics + 8);
  // The conversion to int cuts towards zero, so the distance between the drawn columns need not be
  // 13. With a bearing of 0.5 it would be 10 - (-2) = 12.
  int x0 = int(10 + bx), shift = x0 - int(-3 + bx);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const uint8_t* p = &at10[size_t(y * 64 + x) * 4];
      // Bytes 1 to 3 of a pixel must keep the background value, whether the pixel is covered or
      // not.
      EXPECT_EQ(p[1] | p[2] << 8 | p[3] << 16, 0x111111) << x << "," << y;
      // Left of the surface's edge the glyph lost its columns; the rest moved by the shift.
      if (x + shift < 64) {
        EXPECT_EQ(left[size_t(y * 64 + x) * 4], at10[size_t(y * 64 + x + shift) * 4]) << x << "," << y;
      }
    }
  size_t covered = 0;
  for (size_t i = 0; i < at10.size(); i += 4) covered += at10[i] != 0x11;
  // Ensures that the comparison above was not between two empty surfaces.
  EXPECT_GT(covered, 100u);
  // A surface buffer at the top of the space: bytes past the end are skipped.
  guest_write32(kSurf, 0xFFFFF000);
  // With this line pitch, row addresses run far beyond 32 bits. The call must still answer 0.
  guest_write32(kSurf + 4, 0x7FFFFFFF);
  EXPECT_EQ(fcall("cellFontRenderCharGlyphImage", {kRec, 'W', kSurf, 0, 0, 0, 0}, 8, 40), 0u);
}

TEST_F(Fonts, fonts_without_outlines_answer_synthetic_metrics) {
  ASSERT_EQ(call("cellFontInit", {0}), 0u);
  tw_test_put_string(kPath, "/fonts/text.ttf");
  testing::internal::CaptureStdout();
  uint64_t r = call("cellFontOpenFontFile", {kRec, kPath});
  std::string out = testing::internal::GetCapturedStdout();
  // Opening succeeds although the outlines could not be parsed. The failure is visible in the
  // printed line and in the made-up metrics that follow.
  EXPECT_EQ(r, 0u);
  EXPECT_NE(out.find("[cellFont] stbtt_InitFont failed for: /fonts/text.ttf"), std::string::npos) << out;
  ASSERT_EQ(fcall("cellFontSetScalePixel", {kRec}, 20, 10), 0u);
  EXPECT_FLOAT_EQ(fget(kRec + 8), 20);
  ASSERT_EQ(call("cellFontGetRenderCharGlyphMetrics", {kRec, 'A', kMetrics}), 0u);
  // Width and advance are both 0.6 of the horizontal scale, 0.6 * 20 = 12; the vertical scale of
  // 10 has no part in them.
  EXPECT_FLOAT_EQ(fget(kMetrics), 12);
  EXPECT_FLOAT_EQ(fget(kMetrics + 16), 12);
  // A font set: the layout from the scale alone.
  guest_write32(kData, 0x12);
  ASSERT_EQ(call("cellFontOpenFontset", {0, kData, kFont}), 0u);
  EXPECT_EQ(guest_read32(kFont + 4), 0x12u);
  ASSERT_EQ(fcall("cellFontSetScalePixel", {kFont}, 10, 10), 0u);
  ASSERT_EQ(call("cellFontGetHorizontalLayout", {kFont, kMetrics}), 0u);
  // Without a face the layout is 0.8, 1.2 and 1.0 times the scale, giving 8, 12 and 10.
  EXPECT_FLOAT_EQ(fget(kMetrics), 8);
  EXPECT_FLOAT_EQ(fget(kMetrics + 4), 12);
  EXPECT_FLOAT_EQ(fget(kMetrics + 8), 10);
  // Random bytes in guest memory: the face is refused, the font still opens.
  for (uint32_t i = 0; i < 4096; i += 4) guest_write32(kData + i, i * 2654435761u);
  // This is the version tag of a TrueType file, so the data passes as a font at first sight and
  // has to be refused for its tables.
  guest_write32(kData, 0x00010000);
  ASSERT_EQ(call("cellFontCloseFont", {kRec}), 0u);
  EXPECT_EQ(call("cellFontOpenFontMemory", {kRec, kData, 4096}), 0u);
  // The range would end 4096 bytes past 4 GiB, so it is refused as an argument before there is any
  // font to open.
  EXPECT_EQ(call("cellFontOpenFontMemory", {kRec, 0xFFFFF000, 0x2000}), sext(0x80540002));
  // Paths are found through the mapping rules: nothing outside them is opened.
  tw_test_put_string(kPath, "/fonts/../../etc/passwd");
  EXPECT_EQ(call("cellFontOpenFontFile", {kRec, kPath}), sext(0x80540007));
  tw_test_put_string(kPath, kDejaVu);
  // This file exists on the host, yet its path matches no mapping, so it is answered like the one
  // above.
  EXPECT_EQ(call("cellFontOpenFontFile", {kRec, kPath}), sext(0x80540007));
}

// A font holds one renderer at a time: a second bind is refused until the first is undone.
TEST_F(Fonts, renderers_bind_once) {
  open_dejavu();
  ASSERT_EQ(call("cellFontCreateRenderer", {0, kFont}), 0u);
  uint32_t renderer = guest_read32(kFont);
  EXPECT_EQ(call("cellFontBindRenderer", {kRec, renderer}), 0u);
  EXPECT_EQ(call("cellFontBindRenderer", {kRec, renderer}), sext(0x80540011));
  EXPECT_EQ(call("cellFontUnbindRenderer", {kRec}), 0u);
  EXPECT_EQ(call("cellFontBindRenderer", {kRec, renderer}), 0u);
  // The font is bound at this point, but the answer is the bad argument code and not 0x80540011,
  // so the renderer handle is checked first.
  EXPECT_EQ(call("cellFontBindRenderer", {kRec, 3}), sext(0x80540002));
  EXPECT_EQ(call("cellFontDestroyRenderer", {renderer}), 0u);
  EXPECT_EQ(call("cellFontDestroyRenderer", {renderer}), sext(0x80540002));
  // Puts a handle that was never given out into the record's first word. The renderer number that
  // stood there was read into a variable earlier.
  guest_write32(kFont, 9);
  EXPECT_EQ(call("cellFontCloseFont", {kFont}), sext(0x80540002));
}

TEST_F(Fonts, freetype_faces_scale_their_synthetic_glyphs) {
  constexpr uint32_t kFace = 0x00A00500, kBitmap = 0x00A00600;
  EXPECT_EQ(call("cellFontFTOpenFontMemory", {0, kData, 16, 0, kFace}), sext(0x80540001));
  ASSERT_EQ(call("cellFontFTInit", {0, 0}), 0u);
  ASSERT_EQ(call("cellFontFTOpenFontMemory", {0, kData, 16, 0, kFace}), 0u);
  EXPECT_EQ(guest_read32(kFace + 4), 2u);
  ASSERT_EQ(fcall("cellFontFTSetFontSize", {kFace}, 32), 0u);
  // The factor is the size divided by 16, so 32 gives 2.0.
  EXPECT_FLOAT_EQ(fget(kFace + 8), 2.0f);
  guest_fill(kPixels, 0x5A, 512);
  guest_write32(kBitmap, kPixels);
  ASSERT_EQ(call("cellFontFTRenderGlyph", {kFace, 0, kBitmap}), 0u);
  EXPECT_EQ(guest_read32(kBitmap + 4), 16u);
  EXPECT_EQ(guest_read32(kBitmap + 8), 25u);
  EXPECT_EQ(guest_read32(kBitmap + 12), 16u);
  // The bitmap takes 16 bytes per row * 25 rows = 400, so byte 399 is the last one cleared and
  // byte 400 keeps its fill.
  EXPECT_EQ(guest_read8(kPixels + 399), 0u);
  EXPECT_EQ(guest_read8(kPixels + 400), 0x5Au);
  ASSERT_EQ(fcall("cellFontFTSetFontSize", {kFace}, 1), 0u);
  ASSERT_EQ(call("cellFontFTRenderGlyph", {kFace, 0, kBitmap}), 0u);
  // At size 1 the factor is 1/16, and the dimensions stop at 1 instead of shrinking to 0.
  EXPECT_EQ(guest_read32(kBitmap + 4), 1u);
  EXPECT_EQ(guest_read32(kBitmap + 8), 1u);
  // A clear past the guest space is a bad argument, as is a record at 0.
  ASSERT_EQ(fcall("cellFontFTSetFontSize", {kFace}, 4000), 0u);
  // Only 256 bytes remain above this address, far fewer than the bitmap at size 4000 needs.
  guest_write32(kBitmap, 0xFFFFFF00);
  EXPECT_EQ(call("cellFontFTRenderGlyph", {kFace, 0, kBitmap}), sext(0x80540003));
  EXPECT_EQ(call("cellFontFTGetFontMetrics", {0, kBitmap}), sext(0x80540003));
  ASSERT_EQ(call("cellFontFTCloseFont", {kFace}), 0u);
  // Closing clears all 28 bytes of the face record.
  for (uint32_t i = 0; i < 28; i += 4) EXPECT_EQ(guest_read32(kFace + i), 0u);
  EXPECT_EQ(call("cellFontFTEnd", {}), 0u);
  EXPECT_EQ(call("cellFontFTEnd", {}), 0u);
}
}  // namespace

namespace {
// Scales whose glyph boxes pass int32: the box edges saturate, and width, height and
// bearing y are their differences taken in 64 bits; the drawing path refuses the box.
TEST_F(Fonts, glyph_boxes_past_int32_answer_their_64_bit_extent_and_draw_nothing) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/tests/media/data/font-scale-overflow.ttf", std::ios::binary);
  std::vector<uint8_t> ttf((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(ttf.empty());
  constexpr uint32_t kHostile = 0x00A10000, kDejaVuRec = 0x00A00180;
  guest_write_bytes(kData, ttf.data(), ttf.size());
  ASSERT_EQ(call("cellFontInit", {0}), 0u);
  ASSERT_EQ(call("cellFontOpenFontMemory", {kHostile, kData, ttf.size()}), 0u);
  tw_test_put_string(kPath, "/fonts/dejavu.ttf");
  ASSERT_EQ(call("cellFontOpenFontFile", {kDejaVuRec, kPath}), 0u);
  // Test case with the font's vertical extent and the glyph's box, from which the loop derives the
  // expected metrics on its own. Row 1 has s = 1e6 / 20 = 50000, so x0 lands near -4.13e9 and
  // saturates, while x1 is 22750000. The width is then 22750000 + 2147483648 = 2170233648, more
  // than an int32 holds.
  struct row {
    uint32_t font;
    char ch;
    double scale_y;
    int ascender, descender;
    int x0, y0, x1, y1;  // the glyph's outline box in font units
  } rows[] = {
      {kHostile, 'x', 1e6, 0, 20, -82581, -55550, 455, 13058},
      {kDejaVuRec, 'j', 2384e7, 1901, -483, -37, -426, 377, 1556},
  };
  // Clamps in double because float cannot represent 2147483647 and would round it up to
  // 2147483648.
  auto edge = [](float v) { return int64_t(std::clamp<double>(v, -2147483648.0, 2147483647.0)); };
  put_surface(64, 1, 64, 64);
  for (const row& c : rows) {
    SCOPED_TRACE(c.ch);
    ASSERT_EQ(fcall("cellFontSetScalePixel", {c.font}, 300, c.scale_y), 0u);
    // The box uses the vertical scale for both axes; the horizontal scale of 300 set above does
    // not enter into it.
    const float s = float(c.scale_y) / float(c.ascender - c.descender);
    const int64_t ix0 = edge(std::floor(float(c.x0) * s)), iy0 = edge(std::floor(-float(c.y1) * s));
    // For j the factor is 1e7, so both vertical edges saturate and the height becomes 2147483647 +
    // 2147483648 = 4294967295.
    const int64_t ix1 = edge(std::ceil(float(c.x1) * s)), iy1 = edge(std::ceil(-float(c.y0) * s));
    ASSERT_EQ(call("cellFontGetRenderCharGlyphMetrics", {c.font, uint64_t(c.ch), kMetrics}), 0u);
    EXPECT_EQ(fget(kMetrics), float(ix1 - ix0));
    EXPECT_EQ(fget(kMetrics + 4), float(iy1 - iy0));
    EXPECT_EQ(fget(kMetrics + 12), float(-iy0));
    guest_fill(kPixels, 0x11, 64 * 64);
    // The call answers 0 even though it draws nothing, so the unchanged background is what proves
    // the box was refused.
    ASSERT_EQ(fcall("cellFontRenderCharGlyphImage", {c.font, uint64_t(c.ch), kSurf, 0, 0, 0, kTrans}, 8, 40), 0u);
    std::vector<uint8_t> px(64 * 64);
    guest_read_bytes(kPixels, px.data(), px.size());
    EXPECT_EQ(px, std::vector<uint8_t>(px.size(), 0x11));
  }
}
// A glyph placed far off the surface on either side draws nothing and reads nothing
// outside its coverage (the column range was an int that a position at the int
// limit wrapped).
TEST_F(Fonts, a_glyph_placed_far_off_the_surface_draws_nothing) {
  ASSERT_EQ(call("cellFontInit", {0}), 0u);
  tw_test_put_string(kPath, "/fonts/dejavu.ttf");
  // Hides the file's kRec inside this test and moves the font record to another address.
  constexpr uint32_t kRec = 0x00A00180;
  ASSERT_EQ(call("cellFontOpenFontFile", {kRec, kPath}), 0u);
  ASSERT_EQ(fcall("cellFontSetScalePixel", {kRec}, 100, 3), 0u);
  put_surface(64, 1, 64, 64);
  // Positions at or close to the int32 limits, and others far beyond them that a float can still
  // hold.
  for (double x : {-1.7e38, -2147483648.0, -2147483000.0, 1.7e38, 2147483000.0}) {
    SCOPED_TRACE(x);
    guest_fill(kPixels, 0x11, 64 * 64);
    ASSERT_EQ(fcall("cellFontRenderCharGlyphImage", {kRec, uint64_t('@'), kSurf, 0, 0, 0, kTrans}, x, 2), 0u);
    std::vector<uint8_t> px(64 * 64);
    guest_read_bytes(kPixels, px.data(), px.size());
    EXPECT_EQ(px, std::vector<uint8_t>(px.size(), 0x11));
  }
  // The same glyph on the surface draws.
  guest_fill(kPixels, 0, 64 * 64);
  ASSERT_EQ(fcall("cellFontRenderCharGlyphImage", {kRec, uint64_t('@'), kSurf, 0, 0, 0, kTrans}, 2, 2), 0u);
  std::vector<uint8_t> px(64 * 64);
  guest_read_bytes(kPixels, px.data(), px.size());
  // Some pixel must differ from 0. This ties the blank surfaces above to the position, since font,
  // scale and glyph are the same.
  EXPECT_NE(std::count(px.begin(), px.end(), 0), 64 * 64);
}
}  // namespace
