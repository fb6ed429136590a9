// The window family over SDL (first stand-in: nothing is made yet).
#include "host/window.h"

bool host_window_claim_video_thread() { return false; }
bool host_window_on_video_thread() { return false; }
host_window* host_window_create(const host_window_desc& desc, uint32_t timeout_ms) { return nullptr; }
const char* host_window_error() { return ""; }
void host_window_destroy(host_window* w) {}
bool host_window_request_close(host_window* w) { return false; }
void host_window_post_quit(int code) {}
bool host_window_peek(host_window_msg* out) { return false; }
bool host_window_wait(host_window_msg* out, int64_t timeout_ms) { return false; }
int host_window_pump() { return -1; }
int host_window_present_rgba8(host_window* w, const void* pixels, uint32_t width, uint32_t height, uint32_t pitch) { return -1; }
void host_window_set_title(host_window* w, const char* title) {}
void host_window_raise(host_window* w) {}
bool host_window_alive(host_window* w) { return false; }
host_window* host_window_find(const char* class_name) { return nullptr; }
host_window* host_window_find_other(const host_window* except) { return nullptr; }
bool host_window_rect(host_window* w, host_rect* out) { return false; }
bool host_window_minimized(host_window* w) { return false; }
uint32_t host_window_id(host_window* w) { return 0; }
const char* host_window_class(host_window* w) { return ""; }
bool host_display_usable_area(int32_t x, int32_t y, host_rect* out) { return false; }
bool host_key_down(uint32_t vk) { return false; }
bool host_window_app_focused() { return false; }
bool host_window_has_focus(host_window* w) { return false; }
bool host_clipboard_get(std::string* out) { return false; }
bool host_clipboard_set(const char* utf8) { return false; }
bool host_window_inject_close(host_window* w) { return false; }
bool host_window_inject_key(host_window* w, uint32_t vk, bool down, bool repeat) { return false; }
bool host_window_inject_text(host_window* w, const char* utf8) { return false; }
bool host_window_inject_composition(host_window* w, const char* utf8, int32_t caret) { return false; }
bool host_window_inject_mouse_move(host_window* w, int32_t x, int32_t y) { return false; }
bool host_window_inject_mouse_button(host_window* w, int button, bool down, int32_t x, int32_t y) { return false; }
bool host_window_inject_focus(host_window* w, bool gained) { return false; }
bool host_window_inject_quit() { return false; }
bool host_window_inject_controller_added(int32_t joystick_index) { return false; }
