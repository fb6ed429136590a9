// The window family's X11 class hint (inside host/ only).
#pragma once
struct SDL_Window;

// Sets WM_CLASS (name and class) of an X11 window; false on other drivers.
bool host_x11_set_window_class(SDL_Window* window, const char* class_name);
