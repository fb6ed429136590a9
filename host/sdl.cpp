// SDL's one start-up.
#include "host/sdl.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

static_assert(host_sdl_audio == SDL_INIT_AUDIO && host_sdl_video == SDL_INIT_VIDEO &&
              host_sdl_joystick == SDL_INIT_JOYSTICK && host_sdl_haptic == SDL_INIT_HAPTIC &&
              host_sdl_gamecontroller == SDL_INIT_GAMECONTROLLER && host_sdl_events == SDL_INIT_EVENTS);

namespace {
std::mutex g_sdl_lock;
// What was started here; SDL's own count is read without its lock, so other threads ask this.
std::atomic<uint32_t> g_running{0};
bool g_hints_set = false;

int start_video() {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return 0;
  // A driver chosen by name stays chosen; a display that cannot be reached falls back too.
  const char* chosen = std::getenv("SDL_VIDEODRIVER");
  if (chosen && *chosen) return -1;
  // SDL's offscreen driver is only ever taken by name.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
  return SDL_InitSubSystem(SDL_INIT_VIDEO);
}
}  // namespace

bool host_sdl_display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

int host_sdl_init(uint32_t flags) {
  if ((g_running.load(std::memory_order_acquire) & flags) == flags) return 0;
  std::lock_guard<std::mutex> g(g_sdl_lock);
  if (!g_hints_set) {
    // The quit-signal watcher owns SIGINT and SIGTERM; SDL must not turn them into SDL_QUIT.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // A window closing is the window's close message, never a quit of the whole program.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // Window surfaces stay plain memory: no renderer behind them.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    g_hints_set = true;
  }
  uint32_t missing = flags & ~SDL_WasInit(0);
  int rc = 0;
  if ((missing & SDL_INIT_VIDEO) && start_video() != 0) rc = -1;
  missing &= ~uint32_t(SDL_INIT_VIDEO);
  if (rc == 0 && missing && SDL_InitSubSystem(missing) != 0) rc = -1;
  g_running.store(SDL_WasInit(0), std::memory_order_release);
  return rc;
}

void host_sdl_locked(void (*fn)()) {
  std::lock_guard<std::mutex> g(g_sdl_lock);
  fn();
}

uint32_t host_sdl_running() { return g_running.load(std::memory_order_acquire); }

const char* host_sdl_error() { return SDL_GetError(); }

const char* host_sdl_video_driver() {
  const char* d = host_sdl_running() & SDL_INIT_VIDEO ? SDL_GetCurrentVideoDriver() : nullptr;
  return d ? d : "";
}

int host_sdl_queued_events(uint32_t first, uint32_t last) {
  if (!(host_sdl_running() & SDL_INIT_EVENTS)) return 0;
  return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, first, last);
}
