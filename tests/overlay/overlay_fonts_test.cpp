// The overlay's fonts as fontconfig offers them: a Korean face with Japanese merged
// in; a face that lacks Hangul does not count as Korean; a file that FreeType cannot
// load is skipped for the built-in font.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <imgui.h>

#include "host/font_lookup.h"
#include "tests/overlay/overlay_frame_fixture.h"
#include "tests/support/stderr_watch.h"

namespace {

namespace fs = std::filesystem;
const char kNanum[] = "/usr/share/fonts/truetype/nanum";
const char kIpa[] = "/usr/share/fonts/opentype/ipafont-gothic";

bool has_glyph(ImWchar c) { return ImGui::GetIO().Fonts->Fonts[0]->FindGlyphNoFallback(c) != nullptr; }

TEST(OverlayFonts, korean_face_with_japanese_merged_holds_both_scripts) {
  OverlayFrames f(640, 360, {kNanum, kIpa});
  tw_stderr_watch err;
  f.frame();
  std::string out = err.stop();
  EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
  ASSERT_FALSE(overlayFailed);
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1);  // one font, the Japanese face merged into it
  EXPECT_TRUE(has_glyph(0xD55C));  // 한
  EXPECT_TRUE(has_glyph(0x30A2));  // ア
  EXPECT_TRUE(has_glyph(0x65E5));  // 日
  EXPECT_TRUE(has_glyph('A'));
  EXPECT_FLOAT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 18.0f);
}

TEST(OverlayFonts, a_face_without_hangul_is_not_taken_for_korean) {
  OverlayFrames f(640, 360, {kIpa});
  host_font_match m;
  EXPECT_FALSE(host_font_lookup("sans-serif:lang=ko", 0xAC00, &m));
  ASSERT_TRUE(host_font_lookup("sans-serif:lang=ja", 0x30A2, &m));
  EXPECT_NE(m.path.find("ipag"), std::string::npos) << m.path;
  f.frame();
  EXPECT_FALSE(has_glyph(0xD55C));
  EXPECT_TRUE(has_glyph(0x30A2));  // merged into the built-in font
}

TEST(OverlayFonts, a_damaged_font_file_is_skipped_for_the_built_in_font) {
  OverlayFrames f(640, 360, {});
  fs::create_directories(f.dir / "fonts");
  fs::copy_file(std::string(kNanum) + "/NanumGothic.ttf", f.dir / "fonts/NanumGothic.ttf");
  tw_overlay_fonts(f.dir, {(f.dir / "fonts").string()});
  host_font_match m;
  ASSERT_TRUE(host_font_lookup("sans-serif:lang=ko", 0xAC00, &m));  // indexed while still whole
  std::ofstream(m.path, std::ios::trunc) << "not a font at all";
  tw_stderr_watch err;
  f.frame();
  std::string out = err.stop();
  EXPECT_NE(out.find("[overlay] font " + m.path + ": not a usable font, skipped\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[overlay] ImGui 1.86 on the live renderer"), std::string::npos) << out;
  EXPECT_FALSE(overlayFailed);
  EXPECT_FALSE(has_glyph(0xD55C));
  EXPECT_TRUE(has_glyph('A'));
}

}  // namespace
