// The null backend and the live-draw window.
#include "render_live/ld_window.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "host/time.h"
#include "host/window.h"
#include "host/window_text.h"
#include "render_live/ld_present.h"

// Provides a rendering backend that draws no geometry: its callbacks log, count frames and
// remember the clear colour, and a window shows that colour with a status text.
// null_backend_init_impl creates the window and installs the callback table, after which
// null_pump_messages_impl must be called regularly to handle messages, repaint and refresh the
// title. The callbacks and the pump meet in g_null, where null_present marks the picture as
// outdated and the next pump paints it. Once the window is marked as owned, that painting stops,
// and ld_window_show can put finished pixels into a window instead.
overlay_msg_hook_fn overlay_msg_hook = nullptr;
overlay_wanted_hook_fn overlay_wanted_hook = nullptr;
overlay_draw_hook_fn overlay_draw_hook = nullptr;
NullBackendState g_null{};
// Frame timing and title updates read the clock through this pointer, so replacing it controls
// both.
uint64_t (*null_tick_ms)() = host_tick_ms;

namespace {

constexpr const char* kStatusFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

host_window* win() { return static_cast<host_window*>(g_null.window); }

int null_init(void*, uint32_t w, uint32_t h) {
  std::printf("[RSX null] init(%ux%u)\n", w, h);
  return 0;
}
void null_shutdown(void*) { std::puts("[RSX null] shutdown"); }
void null_begin_frame(void*) {}
void null_end_frame(void*) {
  g_null.frame_count++;
  uint64_t now = null_tick_ms();
  if (now - g_null.fps_tick >= 1000) {
    g_null.fps = uint32_t(g_null.frame_count < 60 ? g_null.frame_count : 60);
    g_null.fps_tick = now;
  }
}
void null_present(void*) {
  // Painting is left to the next pump; several presents before it cause a single repaint.
  if (!g_null.window_owned) g_null.invalid = 1;
}
void null_set_render_target(void*, const RsxState* s) {
  if (s && env_ps3_verbose())
    std::printf("[RSX null] set_render_target(format=0x%X, %ux%u)\n", s->surface_format, s->clip_width,
                s->clip_height);
}
void null_set_viewport(void*, const RsxState* s) {
  if (s && env_ps3_verbose())
    std::printf("[RSX null] set_viewport(%u,%u %ux%u)\n", s->viewport_x, s->viewport_y, s->viewport_width,
                s->viewport_height);
}
void null_clear(void*, uint32_t, uint32_t argb, float, uint8_t) {
  // Swaps red and blue and drops alpha: 0xFF102030 is kept as 0x302010. null_paint_image swaps
  // them back.
  g_null.clear_color = ((argb & 0xFF) << 16) | (argb & 0xFF00) | ((argb >> 16) & 0xFF);
}
void null_draw_arrays(void*, uint32_t prim, uint32_t first, uint32_t count) {
  // Only the first 20 calls are logged, so a running program does not flood the output; init
  // clears the counter.
  if (g_null.array_logs < 20) {
    g_null.array_logs++;
    std::printf("[RSX null] draw_arrays(prim=%u, first=%u, count=%u)\n", prim, first, count);
  }
}
void null_draw_indexed(void*, uint32_t prim, uint32_t offset, uint32_t count) {
  if (g_null.indexed_logs < 20) {
    g_null.indexed_logs++;
    std::printf("[RSX null] draw_indexed(prim=%u, offset=%u, count=%u)\n", prim, offset, count);
  }
}

void paint() {
  if (!win()) return;
  std::vector<uint8_t> img(size_t(g_null.width) * g_null.height * 4);
  null_paint_image(img.data(), g_null.width, g_null.height, g_null.width * 4);
  host_window_present_rgba8(win(), img.data(), g_null.width, g_null.height, g_null.width * 4);
}

void close_window() {
  // The window pointer is not cleared, so closed is what the pump tests before its own repaint and
  // title update.
  g_null.closed = 1;
  host_window_destroy(win());
}

}  // namespace

// The entries are positional and must follow the field order of RsxBackendOps. The callbacks
// ignore their void* argument and use g_null directly.
RsxBackendOps null_backend_ops{&g_null,        null_init,        null_shutdown,          null_begin_frame,
                               null_end_frame, null_present,     null_set_render_target, null_set_viewport,
                               nullptr,        nullptr,          nullptr,                nullptr,
                               nullptr,        nullptr,          null_clear,             null_draw_arrays,
                               null_draw_indexed, nullptr};

void null_paint_image(uint8_t* rgba, uint32_t width, uint32_t height, uint32_t pitch) {
  uint32_t bgr = g_null.clear_color;
  uint32_t rgb = ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
  host_image img{rgba, width, height, pitch};
  host_rect all{0, 0, int32_t(width), int32_t(height)};
  host_image_fill(img, all, rgb);
  // No font installed: the fill alone.
  static host_font* font = host_font_open(kStatusFont, 14);
  if (!font) return;
  char line[160];
  std::snprintf(line, sizeof line, "tarnwheel null backend | %u FPS | frame %llu", g_null.fps,
                static_cast<unsigned long long>(g_null.frame_count));
  host_text_draw(font, line, 0xFFFFFF, 10, 10, all, img);
  std::snprintf(line, sizeof line, "Clear: #%06X", g_null.clear_color);
  host_text_draw(font, line, 0xFFFFFF, 10, 30, all, img);
}

int null_backend_init_impl(uint32_t width, uint32_t height, const char* title) {
  // Clears the counters, closed and window_owned, so ownership has to be set after init.
  std::memset(&g_null, 0, sizeof g_null);
  g_null.width = width;
  g_null.height = height;
  g_null.clear_color = 0x400000;
  const char* t = title && *title ? title : "tarnwheel";
  host_window_desc wd;
  wd.class_name = "tarnwheel_null";
  wd.title = t;
  wd.width = width;
  wd.height = height;
  wd.resizable = true;
  wd.keep_awake = true;
  host_window* w = host_window_create(wd);
  // On failure the backend has not been installed yet, so the previous one stays in force.
  if (!w) {
    std::printf("[RSX null] ERROR: CreateWindow failed (%lu)\n", static_cast<unsigned long>(errno));
    std::printf("[RSX null] %s\n", host_window_error());
    return -1;
  }
  g_null.window = w;
  g_null.fps_tick = g_null.title_tick = null_tick_ms();
  std::snprintf(g_null.title, sizeof g_null.title, "%s", t);
  g_null.invalid = 1;
  rsx_set_backend(&null_backend_ops);
  std::printf("[RSX null] Window created: %ux%u\n", width, height);
  return 0;
}

void* ld_window_handle_impl() { return g_null.window; }
void ld_set_window_owned_impl(int owned) {
  // Ownership can only be switched on here; passing 0 changes nothing.
  if (owned) g_null.window_owned = 1;
}

int64_t null_wnd_proc(void* window, uint32_t message, uint64_t wparam, int64_t lparam) {
  // The overlay sees each message first, and a nonzero result keeps it from the window, even a
  // close or a paint.
  if (overlay_msg_hook && overlay_msg_hook(window, message, wparam, lparam) != 0) return 0;
  switch (message) {
    case host_wm_destroy: host_window_post_quit(0); return 0;
    case kNullWmPaint: paint(); return 0;
    case host_wm_keydown:
      if (wparam == host_vk_escape) close_window();
      return 0;
    case host_wm_close: close_window(); return 0;
    default: return 0;  // nothing else needs the system's default handling here
  }
}

int null_pump_messages_impl() {
  host_window_msg m;
  while (host_window_peek(&m)) {
    // Returns at once, leaving out the repaint and the title; -1 tells the caller that the window
    // is finished.
    if (m.message == host_wm_quit) return -1;
    uint64_t wparam;
    int64_t lparam;
    host_window_msg_params(m, &wparam, &lparam);
    null_wnd_proc(m.window, m.message, wparam, lparam);
  }
  if (g_null.invalid && !g_null.closed && !g_null.window_owned) {
    // Cleared before painting, so a request made during the paint is kept for the next pump.
    g_null.invalid = 0;
    null_wnd_proc(g_null.window, kNullWmPaint, 0, 0);
  }
  uint64_t now = null_tick_ms();
  if (g_null.window && !g_null.closed && now - g_null.title_tick >= 1000) {
    double rate = ld_presents_per_second();
    if (rate <= 0)
      rate = double(g_null.frame_count - g_null.title_frames) * 1000.0 / double(now - g_null.title_tick);
    char t[256];
    std::snprintf(t, sizeof t, "%s | FPS: %.2f | draws: %u | %ux%u", g_null.title, rate, ld_draw_count_impl(),
                  g_null.width, g_null.height);
    host_window_set_title(win(), t);
    g_null.title_frames = g_null.frame_count;
    g_null.title_tick = now;
  }
  return g_null.closed ? -1 : 0;
}

bool ld_window_show(void* window, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch) {
  return host_window_present_rgba8(static_cast<host_window*>(window), pixels, width, height, pitch) == 0;
}
