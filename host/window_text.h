// Text drawn into RGBA8 images (the windows' own drawing, e.g. the on-screen
// keyboard's): TrueType fonts at a pixel size, anti-aliased, UTF-8 text. A font is
// used by one thread at a time.
#pragma once
#include <cstdint>

#include "host/window.h"

struct host_font;  // opaque

// The user-interface font that covers Japanese, characters of pixel_size pixels; null
// when it is not installed.
host_font* host_font_open_ui(int pixel_size);
host_font* host_font_open(const char* path, int pixel_size);
void host_font_close(host_font* f);
int host_font_line_height(host_font* f);
// Whether the font has a glyph of its own for the code point (not a stand-in box).
bool host_font_covers(host_font* f, uint32_t code_point);
// Width in pixels of the text drawn in one line (0 for ""; -1 on failure).
int host_text_width(host_font* f, const char* utf8);

struct host_image {
  uint8_t* rgba;  // bytes R, G, B, A
  uint32_t width, height, pitch;
};
// Draws one line of text with its top-left corner at (x, y) in colour 0xRRGGBB,
// blended over the image and cut at clip (and at the image's edges). 0, or -1.
int host_text_draw(host_font* f, const char* utf8, uint32_t rgb, int32_t x, int32_t y, const host_rect& clip,
                   const host_image& img);
// Fills the part of r inside the image with colour 0xRRGGBB (alpha 255).
void host_image_fill(const host_image& img, const host_rect& r, uint32_t rgb);
