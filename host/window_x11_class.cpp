// X11 window properties that SDL sets once per process or in the wrong encoding: the
// class hint (WM_CLASS), which SDL takes once from its environment, set per window so
// the keyboard window carries its own; and WM_NAME, where SDL puts the UTF-8 title's
// bytes typed as Latin-1 (STRING), so a window manager that reads only WM_NAME shows a
// garbled title. libX11 is reached through SDL's loader: nothing links it where X11
// is absent.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xutil.h>

#include <string>

#include "host/window_x11_class.h"

namespace {

struct x11_window {
  Display* display;
  Window window;
};

// The window's display and id under the X11 driver; false on other drivers.
bool x11_window_of(SDL_Window* window, x11_window* out) {
  if (!window) return false;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  *out = {info.info.x11.display, info.info.x11.window};
  return true;
}

void* x11_function(const char* name) {
  static void* lib = SDL_LoadObject("libX11.so.6");
  return lib ? SDL_LoadFunction(lib, name) : nullptr;
}

void x11_flush(Display* display) {
  using flush_fn = int (*)(Display*);
  static auto flush = reinterpret_cast<flush_fn>(x11_function("XFlush"));
  if (flush) flush(display);
}

}  // namespace

bool host_x11_set_window_class(SDL_Window* window, const char* class_name) {
  x11_window x;
  if (!class_name || !*class_name || !x11_window_of(window, &x)) return false;
  using set_fn = int (*)(Display*, Window, XClassHint*);
  static auto set = reinterpret_cast<set_fn>(x11_function("XSetClassHint"));
  if (!set) return false;
  std::string name = class_name;  // the hint's fields are not const
  XClassHint hint{name.data(), name.data()};
  set(x.display, x.window, &hint);
  x11_flush(x.display);
  return true;
}

bool host_x11_set_window_name(SDL_Window* window, const char* utf8_title) {
  x11_window x;
  if (!utf8_title || !x11_window_of(window, &x)) return false;
  using convert_fn = int (*)(Display*, char**, int, XICCEncodingStyle, XTextProperty*);
  using set_fn = void (*)(Display*, Window, XTextProperty*);
  using free_fn = int (*)(void*);
  static auto convert = reinterpret_cast<convert_fn>(x11_function("Xutf8TextListToTextProperty"));
  static auto set = reinterpret_cast<set_fn>(x11_function("XSetWMName"));
  static auto release = reinterpret_cast<free_fn>(x11_function("XFree"));
  if (!convert || !set || !release) return false;
  std::string title = utf8_title;  // the list's strings are not const
  char* list[] = {title.data()};
  XTextProperty prop{};
  // The standard style is STRING when every character is Latin-1, else COMPOUND_TEXT;
  // a positive answer counts characters without an encoding, left as default ones.
  if (convert(x.display, list, 1, XStdICCTextStyle, &prop) < 0) return false;
  set(x.display, x.window, &prop);
  if (prop.value) release(prop.value);
  x11_flush(x.display);
  return true;
}
