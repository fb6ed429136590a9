// SDL's one start-up for every user in the process (windows, audio, pads). Callable
// from any thread; each subsystem starts once and stays up until the process ends.
#pragma once
#include <cstdint>

// Subsystems (the values of SDL's own flags, so they may be handed through unchanged).
constexpr uint32_t host_sdl_audio = 0x00000010u;
constexpr uint32_t host_sdl_video = 0x00000020u;
constexpr uint32_t host_sdl_joystick = 0x00000200u;
constexpr uint32_t host_sdl_haptic = 0x00001000u;
constexpr uint32_t host_sdl_gamecontroller = 0x00002000u;
constexpr uint32_t host_sdl_events = 0x00004000u;

// Starts the subsystems in flags that are not running yet, under one lock. SDL never
// installs signal handlers (the quit-signal watcher owns SIGINT and SIGTERM). Video
// without a display falls back to SDL's offscreen driver. Answers 0, or -1 with
// host_sdl_error() telling why.
int host_sdl_init(uint32_t flags);
// Runs fn under the start-up lock: SDL's event pump and controller updates must not
// meet a subsystem starting on another thread.
void host_sdl_locked(void (*fn)());
// A display server is named in the environment (without one, and without a driver
// chosen through SDL_VIDEODRIVER, video falls back to the offscreen driver).
bool host_sdl_display_named();
// The subsystems running now (a mask of the flags above).
uint32_t host_sdl_running();
// SDL's last error text of the calling thread ("" when none).
const char* host_sdl_error();
// The name of the video driver in use ("" before video started).
const char* host_sdl_video_driver();
// Events of SDL's types [first, last] still queued (0x600-0x6FF: the pads'); not pumped.
int host_sdl_queued_events(uint32_t first, uint32_t last);
