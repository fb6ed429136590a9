// The picture decoders' DecodeData on 1280 x 720 pictures against the host codec on
// the same bytes (stb_image for PNG, libjpeg-turbo for JPEG), and a glyph drawn into
// a guest surface against FreeType's rasteriser on the same outline.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include "core/guest_mem.h"
#include "core/ppu_context.h"
#include "media/image_codecs.h"
#include "tests/support/guest_fixture.h"

// Times guest picture and font calls and pairs each with a host loop over the same kind of input.
// A guest benchmark puts its input and parameter records in guest memory, makes the set-up calls
// once in a fixed order, then loops over the decode or draw call alone. Handles travel through
// kRec: the create and open calls are given addresses there, and later calls take what is read
// back from them. Both encoders start from one computed image, so PNG and JPEG carry the same
// scene.
uint64_t cellPngDecCreate(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellPngDecOpen(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellPngDecReadHeader(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellPngDecSetParameter(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellPngDecDecodeData(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellJpgDecCreate(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellJpgDecOpen(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellJpgDecReadHeader(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellJpgDecSetParameter(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellJpgDecDecodeData(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellFontInit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellFontOpenFontMemory(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
void cellFontSetScalePixel(ppu_context*);
void cellFontRenderCharGlyphImage(ppu_context*);

namespace {
constexpr uint32_t kRec = 0x00A00000, kBuf = 0x00B00000, kPic = 0x02000000, kFontData = 0x00D00000;
constexpr int kW = 1280, kH = 720;

// A picture with some texture, so neither codec sees only flat runs.
std::vector<uint8_t> picture() {
  std::vector<uint8_t> px(size_t(kW) * kH * 3);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Three bytes per pixel, row after row: x = 2, y = 1 gives (1280 + 2) * 3 = 3846.
      uint8_t* p = &px[(size_t(y) * kW + x) * 3];
      // The casts keep the low eight bits, so the ramps wrap: at x = 1279, y = 0 the first byte is
      // 1279 mod 256 = 255 and the second is 1918 mod 256 = 126.
      p[0] = uint8_t(x ^ y), p[1] = uint8_t((x * 3 + y) >> 1);
      // The sine swings between 7 and 247, so this channel fits a byte and never wraps.
      p[2] = uint8_t(std::lround(127 + 120 * std::sin(x * 0.05)));
    }
  return px;
}
std::vector<uint8_t> png_bytes() {
  std::vector<uint8_t> px = picture();
  int len = 0;
  uint8_t* s = png_encode(px.data(), kW, kH, 3, &len);
  // The bytes are copied out before image_free releases the encoder's buffer, so the caller owns
  // the vector alone.
  std::vector<uint8_t> v(s, s + len);
  image_free(s);
  return v;
}
std::vector<uint8_t> jpeg_bytes() {
  std::vector<uint8_t> px = picture(), v;
  // The lambda captures nothing and gets the vector through its context pointer. It appends, so
  // output arriving in several pieces still ends up in order.
  jpeg_encode(
      [](void* c, void* d, int n) {
        auto* out = static_cast<std::vector<uint8_t>*>(c);
        out->insert(out->end(), static_cast<uint8_t*>(d), static_cast<uint8_t*>(d) + n);
      },
      &v, kW, kH, 3, px.data(), 90);
  return v;
}

// A buffer source opened and configured once: every DecodeData decodes afresh.
void BM_PngDecodeData(benchmark::State& st) {
  tw_test_guest_space();
  std::vector<uint8_t> png = png_bytes();
  guest_write_bytes(kBuf, png.data(), png.size());
  cellPngDecCreate(kRec, 0, 0, 0, 0, 0, 0, 0);
  // The source record is 28 bytes: a word at 0, the data address at 0x14 and the size at 0x18,
  // which ends at the 28th byte. Clearing it first leaves the other words zero.
  guest_fill(kRec + 0x100, 0, 28);
  guest_write32(kRec + 0x100, 1);
  guest_write32(kRec + 0x114, kBuf);
  guest_write32(kRec + 0x118, uint32_t(png.size()));
  cellPngDecOpen(guest_read32(kRec), kRec + 4, kRec + 0x100, 0, 0, 0, 0, 0);
  uint32_t sub = guest_read32(kRec + 4);
  cellPngDecReadHeader(0, sub, kRec + 0x200, 0, 0, 0, 0, 0);
  guest_fill(kRec + 0x300, 0, 28);
  guest_write32(kRec + 0x308, 2);
  cellPngDecSetParameter(0, sub, kRec + 0x300, kRec + 0x400, 0, 0, 0, 0);
  for (auto _ : st) benchmark::DoNotOptimize(cellPngDecDecodeData(0, sub, kPic, 0, 0, 0, 0, 0));
}
BENCHMARK(BM_PngDecodeData)->Unit(benchmark::kMillisecond);

void BM_PngStbBaseline(benchmark::State& st) {
  std::vector<uint8_t> png = png_bytes();
  std::vector<uint8_t> out(size_t(kW) * kH * 3);
  for (auto _ : st) {
    image_info info;
    std::string why;
    uint8_t* px = png_decode(png.data(), png.size(), 3, &info, &why);
    // The copy of 1280 * 720 * 3 = 2,764,800 bytes makes the baseline also pay for delivering the
    // picture to a separate buffer, not just for decoding it.
    std::memcpy(out.data(), px, out.size());
    image_free(px);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PngStbBaseline)->Unit(benchmark::kMillisecond);

void BM_JpgDecodeData(benchmark::State& st) {
  tw_test_guest_space();
  std::vector<uint8_t> jpg = jpeg_bytes();
  guest_write_bytes(kBuf, jpg.data(), jpg.size());
  cellJpgDecCreate(kRec, 0, 0, 0, 0, 0, 0, 0);
  // This record takes 1064 bytes (0x428), so it sits at 0x1000. At 0x100, as in the PNG case, it
  // would run to 0x528, over the areas used at 0x200 to 0x500.
  guest_fill(kRec + 0x1000, 0, 1064);
  guest_write32(kRec + 0x1000, 1);
  // The address is a 64-bit field here, unlike the 32-bit one in the PNG source record.
  guest_write64(kRec + 0x1000 + 1048, kBuf);
  guest_write32(kRec + 0x1000 + 1056, uint32_t(jpg.size()));
  cellJpgDecOpen(guest_read32(kRec), kRec + 4, kRec + 0x1000, 0, 0, 0, 0, 0);
  uint32_t sub = guest_read32(kRec + 4);
  cellJpgDecReadHeader(0, sub, kRec + 0x200, 0, 0, 0, 0, 0);
  guest_fill(kRec + 0x300, 0, 20);
  guest_write32(kRec + 0x308, 2);
  cellJpgDecSetParameter(0, sub, kRec + 0x300, kRec + 0x400, 0, 0, 0, 0);
  for (auto _ : st) benchmark::DoNotOptimize(cellJpgDecDecodeData(0, sub, kPic, kRec + 0x500, 0, 0, 0, 0));
}
BENCHMARK(BM_JpgDecodeData)->Unit(benchmark::kMillisecond);

void BM_JpgTurboBaseline(benchmark::State& st) {
  std::vector<uint8_t> jpg = jpeg_bytes();
  std::vector<uint8_t> out(size_t(kW) * kH * 3);
  for (auto _ : st) {
    image_info info;
    std::string why;
    uint8_t* px = jpeg_decode(jpg.data(), jpg.size(), 3, &info, &why);
    std::memcpy(out.data(), px, out.size());
    image_free(px);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JpgTurboBaseline)->Unit(benchmark::kMillisecond);

// Reads the whole font file into memory. The result is empty when the file can't be opened, and is
// cut to the bytes really read.
std::vector<uint8_t> dejavu() {
  FILE* f = std::fopen("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "rb");
  std::vector<uint8_t> v;
  if (!f) return v;
  std::fseek(f, 0, SEEK_END);
  v.resize(size_t(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  v.resize(std::fread(v.data(), 1, v.size(), f));
  std::fclose(f);
  return v;
}

void BM_GlyphDraw(benchmark::State& st) {
  tw_test_guest_space();
  std::vector<uint8_t> ttf = dejavu();
  guest_write_bytes(kFontData, ttf.data(), ttf.size());
  cellFontInit(0, 0, 0, 0, 0, 0, 0, 0);
  cellFontOpenFontMemory(kRec, kFontData, ttf.size(), 0, 0, 0, 0, 0);
  ppu_context c{};
  c.gpr[3] = kRec;
  // Floating-point arguments go in fpr[1] and fpr[2]. The draw loop reuses both for other values,
  // so the scale has to be set before it.
  c.fpr[1] = c.fpr[2] = 32;
  cellFontSetScalePixel(&c);
  uint32_t surf = kRec + 0x100;
  // The five words describe the target at kPic with the numbers 64, 1, 64 and 64, in line with the
  // baseline's 64 x 64 byte buffer.
  guest_write32(surf, kPic);
  guest_write32(surf + 4, 64);
  guest_write32(surf + 8, 1);
  guest_write32(surf + 12, 64);
  guest_write32(surf + 16, 64);
  for (auto _ : st) {
    // The call gets the context by pointer and may change its registers, so each pass loads the
    // arguments again.
    c.gpr[3] = kRec, c.gpr[4] = '@', c.gpr[5] = surf, c.gpr[8] = 0, c.gpr[9] = 0;
    c.fpr[1] = 8, c.fpr[2] = 40;
    cellFontRenderCharGlyphImage(&c);
  }
}
BENCHMARK(BM_GlyphDraw)->Unit(benchmark::kMicrosecond);

// The same outline loaded, scaled and rasterised by FreeType alone.
void BM_GlyphFtBaseline(benchmark::State& st) {
  std::vector<uint8_t> ttf = dejavu();
  FT_Library lib;
  FT_Face face;
  FT_Init_FreeType(&lib);
  // FreeType reads from this memory without copying it, so ttf has to outlive the face.
  FT_New_Memory_Face(lib, ttf.data(), FT_Long(ttf.size()), 0, &face);
  FT_UInt gi = FT_Get_Char_Index(face, '@');
  // Maps 1901 + 483 = 2384 font units to 32 pixels, about 0.0134 pixels per unit.
  double s = 32.0 / (1901 + 483);
  std::vector<uint8_t> px(64 * 64);
  for (auto _ : st) {
    // The unscaled outline is reloaded on every pass because the loop below changes its points in
    // place. Without this, the next pass would scale points already scaled.
    FT_Load_Glyph(face, gi, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
    FT_Outline* o = &face->glyph->outline;
    for (int i = 0; i < o->n_points; ++i) {
      o->points[i].x = FT_Pos(std::lround(o->points[i].x * s * 64));
      // FreeType outlines use 1/64 pixel: 1000 units become 859, about 13.4 pixels. The added 8
      // pixels lift parts below the baseline into the bitmap, as 483 units are only about 6.5
      // pixels.
      o->points[i].y = FT_Pos(std::lround(o->points[i].y * s * 64)) + 8 * 64;
    }
    std::memset(px.data(), 0, px.size());
    FT_Bitmap bm{};
    // A 32 x 32 window in the 64-byte-wide buffer: the pitch of 64 steps over the unused half of
    // each row.
    bm.rows = 32, bm.width = 32, bm.pitch = 64, bm.buffer = px.data(), bm.num_grays = 256;
    bm.pixel_mode = FT_PIXEL_MODE_GRAY;
    FT_Outline_Get_Bitmap(lib, o, &bm);
    benchmark::DoNotOptimize(px.data());
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
}
BENCHMARK(BM_GlyphFtBaseline)->Unit(benchmark::kMicrosecond);
}  // namespace
