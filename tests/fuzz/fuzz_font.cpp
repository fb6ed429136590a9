// A damaged font file from guest memory and guest scales through cellFont: open,
// scale, layout, glyph metrics (both directions) and one rendered glyph.
// Input: scale x and y (big-endian floats), a character code (32 bits), the glyph
// position x and y (floats), then the font file.
#include "core/guest_mem.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
constexpr uint32_t kRec = 0x00A00100, kSurf = 0x00A00200, kMetrics = 0x00A00300, kTrans = 0x00A00400,
                   kFontData = 0x00B00000, kPixels = 0x01000000;
constexpr uint32_t kSurfaceSide = 64;
constexpr size_t kMaxFont = 0x00400000;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  fuzz_require({"cellFontInit", "cellFontEnd", "cellFontOpenFontMemory", "cellFontCloseFont", "cellFontSetScalePixel",
                "cellFontGetHorizontalLayout", "cellFontGetRenderCharGlyphMetrics",
                "cellFontGetRenderCharGlyphMetricsVertical", "cellFontRenderCharGlyphImage"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  float sx = in.f32(), sy = in.f32();
  uint32_t code = in.u32();
  float x = in.f32(), y = in.f32();
  std::string font = in.take(kMaxFont);
  if (font.empty()) return 0;
  guest_write_bytes(kFontData, font.data(), font.size());
  fuzz_call("cellFontInit", {0});
  if (fuzz_call("cellFontOpenFontMemory", {kRec, kFontData, font.size()}) == 0) {
    fuzz_fcall("cellFontSetScalePixel", {kRec}, sx, sy);
    fuzz_call("cellFontGetHorizontalLayout", {kRec, kMetrics});
    fuzz_call("cellFontGetRenderCharGlyphMetrics", {kRec, code, kMetrics});
    fuzz_call("cellFontGetRenderCharGlyphMetricsVertical", {kRec, code, kTrans});
    guest_fill(kSurf, 0, 20);
    guest_write32(kSurf, kPixels);
    guest_write32(kSurf + 4, kSurfaceSide);
    guest_write32(kSurf + 8, 1);
    guest_write32(kSurf + 12, kSurfaceSide);
    guest_write32(kSurf + 16, kSurfaceSide);
    fuzz_fcall("cellFontRenderCharGlyphImage", {kRec, code, kSurf, 0, 0, kMetrics, kTrans}, x, y);
    fuzz_call("cellFontCloseFont", {kRec});
  }
  fuzz_call("cellFontEnd", {});
  fuzz_guest_drop(kFontData, kMaxFont);
  return 0;
}
