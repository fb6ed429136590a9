// Text drawn into RGBA8 images with the user-interface font: ink where the text is,
// cut at the clip rectangle, Japanese covered, bad calls refused.
#include "host/window_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct canvas {
  uint32_t w, h;
  std::vector<uint8_t> px;
  canvas(uint32_t w, uint32_t h) : w(w), h(h), px(size_t(w) * h * 4) {
    host_image_fill(image(), {0, 0, int32_t(w), int32_t(h)}, 0xFFFFFF);
  }
  host_image image() { return {px.data(), w, h, w * 4}; }
  // Pixels darker than mid-grey inside r.
  int ink(const host_rect& r) const {
    int n = 0;
    for (int32_t y = r.y; y < r.y + r.h; ++y)
      for (int32_t x = r.x; x < r.x + r.w; ++x) n += px[(size_t(y) * w + x) * 4] < 128;
    return n;
  }
};

class WindowText : public ::testing::Test {
 protected:
  void SetUp() override {
    font = host_font_open_ui(20);
    ASSERT_NE(font, nullptr) << "IPA Gothic (fonts-ipafont-gothic) is not installed";
  }
  void TearDown() override { host_font_close(font); }
  host_font* font = nullptr;
};

TEST_F(WindowText, TextInksOnlyItsOwnBoxAndCoversJapanese) {
  for (const char* text : {"Name?", "\xE5\x90\x8D\xE5\x89\x8D"}) {  // "名前"
    SCOPED_TRACE(text);
    canvas c(200, 40);
    int width = host_text_width(font, text);
    ASSERT_GT(width, 10);
    int lh = host_font_line_height(font);
    ASSERT_GE(lh, 20);
    ASSERT_EQ(host_text_draw(font, text, 0x000000, 10, 5, {0, 0, 200, 40}, c.image()), 0);
    EXPECT_GT(c.ink({10, 5, width, lh}), 20);
    EXPECT_EQ(c.ink({0, 0, 200, 40}), c.ink({10, 5, width, lh}));  // nothing outside the text's box
    for (size_t i = 3; i < c.px.size(); i += 4) ASSERT_EQ(c.px[i], 255);  // the image stays opaque
  }
  EXPECT_EQ(host_text_width(font, ""), 0);
  for (uint32_t cp : {0x540Du, 0x524Du, 0x3042u, 0x30A2u, 0xFF21u, uint32_t('A')})
    EXPECT_TRUE(host_font_covers(font, cp)) << cp;  // kanji, kana, full-width Latin
  EXPECT_FALSE(host_font_covers(font, 0x10FFFD));  // a private-use code point has no glyph
}

TEST_F(WindowText, TextIsCutAtTheClipAndTheImageEdges) {
  canvas c(100, 40);
  ASSERT_EQ(host_text_draw(font, "WWWWWWWWWW", 0x000000, 0, 5, {0, 0, 30, 40}, c.image()), 0);
  EXPECT_GT(c.ink({0, 0, 30, 40}), 0);
  EXPECT_EQ(c.ink({30, 0, 70, 40}), 0);
  // Partly or wholly outside the image: drawn where it overlaps, never past the buffer.
  ASSERT_EQ(host_text_draw(font, "WWWW", 0x000000, -15, -8, {-1000, -1000, 3000, 3000}, c.image()), 0);
  ASSERT_EQ(host_text_draw(font, "WWWW", 0x000000, 95, 35, {0, 0, 100, 40}, c.image()), 0);
  ASSERT_EQ(host_text_draw(font, "WWWW", 0x000000, 5000, 5000, {0, 0, 100, 40}, c.image()), 0);
}

TEST_F(WindowText, BadCallsAreRefused) {
  canvas c(10, 10);
  host_image img = c.image();
  EXPECT_EQ(host_text_draw(nullptr, "x", 0, 0, 0, {0, 0, 10, 10}, img), -1);
  EXPECT_EQ(host_text_draw(font, nullptr, 0, 0, 0, {0, 0, 10, 10}, img), -1);
  host_image narrow = img;
  narrow.pitch = 39;  // below a row of 10 pixels
  EXPECT_EQ(host_text_draw(font, "x", 0, 0, 0, {0, 0, 10, 10}, narrow), -1);
  EXPECT_EQ(host_text_width(nullptr, "x"), -1);
  EXPECT_EQ(host_font_open("/nonexistent/font.ttf", 20), nullptr);
  EXPECT_EQ(host_font_open_ui(0), nullptr);
  EXPECT_EQ(host_text_draw(font, "", 0, 0, 0, {0, 0, 10, 10}, img), 0);  // nothing to draw
}

}  // namespace
