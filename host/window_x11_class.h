// The window family's X11 window properties that SDL sets short (inside host/ only).
#pragma once
struct SDL_Window;

// Sets WM_CLASS (name and class) of an X11 window; false on other drivers.
bool host_x11_set_window_class(SDL_Window* window, const char* class_name);
// Sets WM_NAME of an X11 window to its UTF-8 title as X's conventions allow: STRING
// for Latin-1 text, COMPOUND_TEXT otherwise; false on other drivers.
bool host_x11_set_window_name(SDL_Window* window, const char* utf8_title);
