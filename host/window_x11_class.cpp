// The X11 class hint (WM_CLASS) of a window, which SDL takes once per process from its
// environment: set per window after creation, so the keyboard window carries its own.
// libX11 is reached through SDL's loader: nothing links it where X11 is absent.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xutil.h>

#include <string>

#include "host/window_x11_class.h"

bool host_x11_set_window_class(SDL_Window* window, const char* class_name) {
  if (!window || !class_name || !*class_name) return false;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  static void* lib = SDL_LoadObject("libX11.so.6");
  if (!lib) return false;
  using set_fn = int (*)(Display*, Window, XClassHint*);
  using flush_fn = int (*)(Display*);
  static auto set = reinterpret_cast<set_fn>(SDL_LoadFunction(lib, "XSetClassHint"));
  static auto flush = reinterpret_cast<flush_fn>(SDL_LoadFunction(lib, "XFlush"));
  if (!set) return false;
  std::string name = class_name;  // the hint's fields are not const
  XClassHint hint{name.data(), name.data()};
  set(info.info.x11.display, info.info.x11.window, &hint);
  if (flush) flush(info.info.x11.display);
  return true;
}
