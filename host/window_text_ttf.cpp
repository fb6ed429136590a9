// Text drawing over SDL2_ttf.
#include "host/window_text.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

#include <algorithm>
#include <mutex>

// Opens TrueType fonts through SDL2_ttf, measures text, and blends single lines of it into RGBA8
// images in memory. Opening a font starts the library on first use, under a lock; the handle then
// owns its TTF_Font until host_font_close. Drawing renders the whole line to a temporary surface,
// converts that to a fixed pixel layout, cuts it to the clip and the image, and blends what is
// left pixel by pixel. Filling uses the same cutting step and needs no font.
struct host_font {
  TTF_Font* ttf;
};

namespace {
std::mutex g_ttf_lock;
bool g_ttf_up = false;

bool ttf_start() {
  std::lock_guard<std::mutex> g(g_ttf_lock);
  // A failed start leaves the flag false, so the next open tries again.
  if (!g_ttf_up) g_ttf_up = TTF_Init() == 0;
  return g_ttf_up;
}

// IPA Gothic: Debian's fonts-ipafont-gothic, under its own name and its alternative.
constexpr const char* kUiFonts[] = {"/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf",
                                    "/usr/share/fonts/truetype/fonts-japanese-gothic.ttf"};

// The part of r inside the image and inside clip.
host_rect cut(const host_rect& r, const host_rect& clip, const host_image& img) {
  int32_t x0 = std::max({r.x, clip.x, 0}), y0 = std::max({r.y, clip.y, 0});
  // The sums are 64-bit so that a rectangle near the int32_t limit cannot wrap. With r.x -5, r.w
  // 20, a clip of 0 to 100 and an image 10 wide, x0 is 0 and x1 is min(15, 100, 10) = 10.
  int64_t x1 = std::min<int64_t>({int64_t(r.x) + r.w, int64_t(clip.x) + clip.w, img.width});
  int64_t y1 = std::min<int64_t>({int64_t(r.y) + r.h, int64_t(clip.y) + clip.h, img.height});
  // No overlap gives a zero size, so the callers' loops run no rounds.
  if (x1 <= x0 || y1 <= y0) return {0, 0, 0, 0};
  return {x0, y0, int32_t(x1 - x0), int32_t(y1 - y0)};
}
}  // namespace

host_font* host_font_open(const char* path, int pixel_size) {
  if (!path || pixel_size <= 0 || !ttf_start()) return nullptr;
  // At SDL_ttf's 72 dots per inch a point is a pixel.
  TTF_Font* t = TTF_OpenFont(path, pixel_size);
  if (!t) return nullptr;
  TTF_SetFontHinting(t, TTF_HINTING_LIGHT);
  return new host_font{t};
}

host_font* host_font_open_ui(int pixel_size) {
  for (const char* p : kUiFonts)
    if (host_font* f = host_font_open(p, pixel_size)) return f;
  return nullptr;
}

void host_font_close(host_font* f) {
  if (!f) return;
  TTF_CloseFont(f->ttf);
  delete f;
}

int host_font_line_height(host_font* f) { return f ? TTF_FontHeight(f->ttf) : 0; }

bool host_font_covers(host_font* f, uint32_t code_point) {
  return f && TTF_GlyphIsProvided32(f->ttf, code_point) != 0;
}

int host_text_width(host_font* f, const char* utf8) {
  if (!f || !utf8) return -1;
  if (!*utf8) return 0;
  int w = 0, h = 0;
  return TTF_SizeUTF8(f->ttf, utf8, &w, &h) == 0 ? w : -1;
}

void host_image_fill(const host_image& img, const host_rect& r, uint32_t rgb) {
  if (!img.rgba) return;
  host_rect c = cut(r, {0, 0, int32_t(img.width), int32_t(img.height)}, img);
  for (int32_t y = c.y; y < c.y + c.h; ++y) {
    uint8_t* p = img.rgba + size_t(y) * img.pitch + size_t(c.x) * 4;
    for (int32_t x = 0; x < c.w; ++x, p += 4) {
      p[0] = uint8_t(rgb >> 16);
      p[1] = uint8_t(rgb >> 8);
      p[2] = uint8_t(rgb);
      p[3] = 255;
    }
  }
}

int host_text_draw(host_font* f, const char* utf8, uint32_t rgb, int32_t x, int32_t y, const host_rect& clip,
                   const host_image& img) {
  if (!f || !utf8 || !img.rgba || img.pitch < img.width * 4) return -1;
  if (!*utf8) return 0;
  SDL_Color colour{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255};
  SDL_Surface* s = TTF_RenderUTF8_Blended(f->ttf, utf8, colour);
  if (!s) return -1;
  // In ARGB8888 each uint32_t holds alpha in its top byte, then red, green and blue; the shifts
  // below depend on it.
  SDL_Surface* argb = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(s);
  if (!argb) return -1;
  host_rect c = cut({x, y, argb->w, argb->h}, clip, img);
  for (int32_t py = c.y; py < c.y + c.h; ++py) {
    // Skips the rows and columns cut off at the top and left: text at x = -3 cut at 0 starts at
    // source column 3.
    const uint32_t* src = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(argb->pixels) +
                                                            size_t(py - y) * argb->pitch) +
                          (c.x - x);
    uint8_t* d = img.rgba + size_t(py) * img.pitch + size_t(c.x) * 4;
    for (int32_t px = 0; px < c.w; ++px, d += 4) {
      uint32_t v = src[px], a = v >> 24;
      if (!a) continue;
      uint32_t sc[3] = {(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF};
      // Adding 127 rounds to nearest: white at alpha 128 over black gives (255 * 128 + 127) / 255
      // = 128.
      for (int k = 0; k < 3; ++k) d[k] = uint8_t((sc[k] * a + d[k] * (255 - a) + 127) / 255);
      d[3] = 255;
    }
  }
  SDL_FreeSurface(argb);
  return 0;
}
