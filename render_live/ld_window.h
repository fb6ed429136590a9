// The null backend: the live-draw window (class "tarnwheel_null"), its message pump
// and window procedure (the overlay's hook sees every message first), its title with
// the frame rate, and an RsxBackendOps table that draws nothing. Frame-clock thread.
#pragma once
#include <cstdint>

#include "gcm/rsx_backend.h"
#include "host/gpu.h"

// The platform's message numbers beside the window family's (the window procedure
// takes them as they are).
constexpr uint32_t kNullWmPaint = 0x000F;

// The overlay's hooks: null until the overlay installs them.
using overlay_msg_hook_fn = int64_t (*)(void* window, uint32_t message, uint64_t wparam, int64_t lparam);
extern overlay_msg_hook_fn overlay_msg_hook;
using overlay_wanted_hook_fn = int (*)();
using overlay_draw_hook_fn = void (*)(GpuDevice* device, GpuCommandQueue* queue, GpuCommandList* list,
                                      GpuResource* back_buffer, GpuCpuHandle rtv, uint32_t width, uint32_t height);
extern overlay_wanted_hook_fn overlay_wanted_hook;
extern overlay_draw_hook_fn overlay_draw_hook;

struct NullBackendState {
  void* window;
  uint32_t width, height;
  uint32_t clear_color;  // 0x00BBGGRR
  uint64_t frame_count;
  uint32_t fps;
  uint64_t fps_tick, title_tick, title_frames;
  char title[128];
  uint32_t closed;
  uint32_t window_owned;
  uint32_t invalid;  // the status wants repainting
  uint32_t array_logs, indexed_logs;
};
extern NullBackendState g_null;
extern RsxBackendOps null_backend_ops;
extern uint64_t (*null_tick_ms)();  // tests inject their clock

int null_backend_init_impl(uint32_t width, uint32_t height, const char* title);
void* ld_window_handle_impl();
void ld_set_window_owned_impl(int owned);
int null_pump_messages_impl();
int64_t null_wnd_proc(void* window, uint32_t message, uint64_t wparam, int64_t lparam);
// The status picture (fill, two white lines) into an RGBA8 image.
void null_paint_image(uint8_t* rgba, uint32_t width, uint32_t height, uint32_t pitch);
// Shows an RGBA8 image in the window (the swap chain's target).
bool ld_window_show(void* window, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t pitch);
