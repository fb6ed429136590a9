// The window family: top-level windows with a class name and a title, their messages
// (close, destroy, quit, keys by virtual-key code, typed text as code points, mouse in
// client coordinates, focus), a drawable surface that shows RGBA8 images, the key
// state and focus readable from any thread, and the clipboard.
//
// Video is driven by one thread, the video thread: the first thread that makes a
// window (the frame clock with the game window) or that claims the role. Its pump
// takes the window events from SDL and leaves joystick and controller events
// (0x600-0x6FF) queued for the pads. A window asked for by another thread (the
// on-screen keyboard) is made, drawn and pumped by the video thread on a posted
// request; its messages queue for the thread that asked for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct host_window;  // opaque

// Message meanings and numbers as the game's window procedures know them.
enum : uint32_t {
  host_wm_destroy = 0x0002,      // the window is gone (after host_window_destroy)
  host_wm_setfocus = 0x0007,     // the window got the keyboard focus
  host_wm_killfocus = 0x0008,    // the window lost the keyboard focus
  host_wm_close = 0x0010,        // close button (or the system) asks the window to close
  host_wm_quit = 0x0012,         // host_window_post_quit, or the session ends; wparam = exit code
  host_wm_keydown = 0x0100,      // wparam = virtual key; lparam: bit 30 set for an auto-repeat
  host_wm_keyup = 0x0101,        // wparam = virtual key; lparam bits 30 and 31 set
  host_wm_char = 0x0102,         // wparam = typed code point below 128
  host_wm_syskeydown = 0x0104,   // as keydown, for F10 and keys typed with Alt held
  host_wm_syskeyup = 0x0105,
  host_wm_ime_composition = 0x010F,  // text = the composition (UTF-8), wparam = caret
  host_wm_ime_char = 0x0286,     // wparam = typed code point of 128 and above
  host_wm_mousemove = 0x0200,    // x, y; wparam = buttons held (host_mk_*)
  host_wm_lbuttondown = 0x0201,
  host_wm_lbuttonup = 0x0202,
  host_wm_rbuttondown = 0x0204,
  host_wm_rbuttonup = 0x0205,
  host_wm_mbuttondown = 0x0207,
  host_wm_mbuttonup = 0x0208,
  host_wm_mousewheel = 0x020A,   // wheel = notches x 120 (positive away from the user)
};
// Mouse buttons held (wparam of the mouse messages).
constexpr uint32_t host_mk_lbutton = 0x1, host_mk_rbutton = 0x2, host_mk_mbutton = 0x10;
// Key-message lparam bits.
constexpr uint32_t host_key_repeat_bit = 1u << 30;  // the key was already down
constexpr uint32_t host_key_release_bit = 1u << 31;

// Virtual-key codes the runtime names (letters and digits are their ASCII capitals).
enum : uint32_t {
  host_vk_back = 0x08, host_vk_tab = 0x09, host_vk_return = 0x0D, host_vk_shift = 0x10,
  host_vk_control = 0x11, host_vk_menu = 0x12, host_vk_pause = 0x13, host_vk_capital = 0x14,
  host_vk_escape = 0x1B, host_vk_space = 0x20, host_vk_prior = 0x21, host_vk_next = 0x22,
  host_vk_end = 0x23, host_vk_home = 0x24, host_vk_left = 0x25, host_vk_up = 0x26,
  host_vk_right = 0x27, host_vk_down = 0x28, host_vk_snapshot = 0x2C, host_vk_insert = 0x2D,
  host_vk_delete = 0x2E, host_vk_numpad0 = 0x60, host_vk_f1 = 0x70, host_vk_f10 = 0x79,
  host_vk_f12 = 0x7B, host_vk_lshift = 0xA0, host_vk_rshift = 0xA1, host_vk_lcontrol = 0xA2,
  host_vk_rcontrol = 0xA3, host_vk_lmenu = 0xA4, host_vk_rmenu = 0xA5,
};

struct host_window_msg {
  host_window* window = nullptr;  // null for quit
  uint32_t message = 0;           // host_wm_*
  uint32_t wparam = 0;            // see the message
  uint32_t lparam = 0;            // keys: repeat count 1, the host's scan code in bits 16-23, bits 30/31
  int32_t x = 0, y = 0;           // mouse messages: client coordinates
  int32_t wheel = 0;              // host_wm_mousewheel
  uint32_t mods = 0;              // host_mk_shift / host_mk_control held when the event came
  char text[32] = {};             // host_wm_ime_composition
};

// A message's (wparam, lparam) as the game's window procedures take them: mouse
// messages carry the client position in lparam (x low, y high, 16 bits each, signed)
// and the held buttons with Shift (0x4) and Control (0x8) in wparam, the wheel's
// delta in wparam's high 16 bits; other messages keep their wparam and lparam.
void host_window_msg_params(const host_window_msg& m, uint64_t* wparam, int64_t* lparam);
constexpr uint32_t host_mk_shift = 0x4, host_mk_control = 0x8;

struct host_rect {
  int32_t x = 0, y = 0;
  int32_t w = 0, h = 0;
};

constexpr int32_t host_window_pos_default = INT32_MIN;  // the system places the window

struct host_window_desc {
  const char* class_name = "";  // found again by host_window_find
  const char* title = "";       // UTF-8
  int32_t x = host_window_pos_default, y = host_window_pos_default;  // screen position
  uint32_t width = 0, height = 0;  // client size
  bool visible = true;
  bool resizable = false;
  bool topmost = false;     // stays above the other windows (dialogs)
  bool keep_awake = false;  // neither the system nor the display sleeps while it exists
  bool text_input = true;   // typed text arrives as host_wm_char / host_wm_ime_char
};

// Makes the video thread the calling thread when there is none yet (true), or
// answers whether it already is the calling thread.
bool host_window_claim_video_thread();
bool host_window_on_video_thread();

// Makes a window (starting SDL video when needed). On the video thread (or on the
// first thread to make one, which becomes the video thread) it is made at once; from
// another thread the request is posted to the video thread, which must pump within
// timeout_ms (else null). Null on failure, with host_window_error() telling why.
host_window* host_window_create(const host_window_desc& desc, uint32_t timeout_ms = 2000);
const char* host_window_error();  // the calling thread's last failure text
// Destroys the window (from its owner thread or the video thread) and queues
// host_wm_destroy for its owner. A window already destroyed is left alone.
void host_window_destroy(host_window* w);
// Queues host_wm_close for the window's owner, from any thread, as the close button
// does; false when the window is gone.
bool host_window_request_close(host_window* w);
// Queues host_wm_quit (wparam = code) for the calling thread.
void host_window_post_quit(int code);

// The next message of the calling thread's windows (and its quit), removed from its
// queue; false when none. On the video thread it first serves posted requests and
// takes the window events from SDL.
bool host_window_peek(host_window_msg* out);
// As host_window_peek, waiting up to timeout_ms (-1: no limit) for a message.
bool host_window_wait(host_window_msg* out, int64_t timeout_ms);
// On the video thread: serves posted requests and routes the window events from SDL
// to their owners' queues. Answers the number of messages routed.
int host_window_pump();

// Shows an RGBA8 image (bytes R, G, B, A; pitch bytes per row) in the window,
// converted into its surface (scaled when the sizes differ). From another thread
// than the video thread it is posted and waited for. 0, or -1 on failure.
int host_window_present_rgba8(host_window* w, const void* pixels, uint32_t width, uint32_t height, uint32_t pitch);

void host_window_set_title(host_window* w, const char* title);
std::string host_window_title(host_window* w);  // "" when the window is gone
// Raises the window and gives it the keyboard focus.
void host_window_raise(host_window* w);
bool host_window_alive(host_window* w);
// The first live window of class_name (null when none).
host_window* host_window_find(const char* class_name);
// The first live visible window that is not except (null when none).
host_window* host_window_find_other(const host_window* except);
// Screen rectangle of the client area; false when the window is gone.
bool host_window_rect(host_window* w, host_rect* out);
bool host_window_minimized(host_window* w);
uint32_t host_window_id(host_window* w);  // SDL's id (saved frames carry it); 0 when gone
const char* host_window_class(host_window* w);
// The usable area of the display holding the point (the primary one when none does).
bool host_display_usable_area(int32_t x, int32_t y, host_rect* out);
// The whole display holding the point (the primary one when none does).
bool host_display_bounds(int32_t x, int32_t y, host_rect* out);
// The refresh rate of the display showing the window, in Hz; 0 when it cannot be told
// (the offscreen driver reports none).
uint32_t host_window_refresh_hz(host_window* w);
// Whether a window would be seen by someone: a display is named, or SDL_VIDEODRIVER
// chooses the driver (tests). False when windows would fall back to the offscreen
// driver of an unattended run.
bool host_video_attended();

// Any thread. Keys by virtual-key code (both the sided and the plain code for
// Shift, Control and Alt), as the pump last saw them.
bool host_key_down(uint32_t vk);
// Whether one of this process's windows has the keyboard focus, and which.
bool host_window_app_focused();
bool host_window_has_focus(host_window* w);

// The clipboard as UTF-8 text.
bool host_clipboard_get(std::string* out);
bool host_clipboard_set(const char* utf8);

// Tests: events put into SDL's queue as the system would deliver them, for the
// window's owner to take through the real pump. Any thread.
bool host_window_inject_close(host_window* w);
bool host_window_inject_key(host_window* w, uint32_t vk, bool down, bool repeat);
bool host_window_inject_text(host_window* w, const char* utf8);
bool host_window_inject_composition(host_window* w, const char* utf8, int32_t caret);
bool host_window_inject_mouse_move(host_window* w, int32_t x, int32_t y);
bool host_window_inject_mouse_button(host_window* w, int button, bool down, int32_t x, int32_t y);  // 1 left, 2 middle, 3 right
bool host_window_inject_focus(host_window* w, bool gained);
bool host_window_inject_quit();
bool host_window_inject_controller_added(int32_t joystick_index);
