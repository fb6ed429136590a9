// The window family over SDL2's video. Every SDL video call runs on the video thread;
// other threads post a request and wait for it. Window records are kept for the life
// of the process, so a stale handle only ever reads as gone.
#include "host/window.h"

#include <SDL2/SDL.h>
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/sdl.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "host/window_x11_class.h"

// The record outlives its SDL window: unmake_window clears alive and sdl but never frees it. Code
// that runs on a posted request must therefore look at alive or sdl again, since the window may
// have gone while the request waited.
struct host_window {
  SDL_Window* sdl = nullptr;  // video thread only
  uint32_t id = 0;
  std::string class_name;
  uint32_t owner = 0;  // thread whose queue takes the messages
  // Goes from true to false once, under g_lock. A bare load is enough for an early way out, but
  // whoever queues a message must check it while holding g_lock, or the message could land after
  // host_wm_destroy.
  std::atomic<bool> alive{true};
  std::atomic<bool> focused{false};
  bool keep_awake = false;
  // Under g_lock.
  host_rect rect;
  bool minimized = false, visible = true;
};

namespace {
// The messages waiting for one thread, and the condition variable host_window_wait sleeps on when
// that thread is not the video thread.
struct thread_queue {
  std::deque<host_window_msg> msgs;
  host_condvar cv;
};

// A call posted to the video thread. Under g_lock it goes either from waiting to running to done,
// or from waiting to abandoned; a running request is never abandoned, and an abandoned one is
// never run.
struct request {
  std::function<void()> fn;
  bool running = false, done = false, abandoned = false;
};

std::mutex g_lock;  // everything below but the atomics
host_condvar g_done_cv;
// Never destroyed: a pumping thread may still take its messages while the process exits.
std::map<uint32_t, thread_queue>& g_queues = *new std::map<uint32_t, thread_queue>;  // by owner thread id
std::vector<host_window*>& g_windows = *new std::vector<host_window*>;  // every window ever made, in order
std::map<uint32_t, host_window*>& g_by_id = *new std::map<uint32_t, host_window*>;  // live windows by SDL id
std::deque<std::shared_ptr<request>>& g_requests = *new std::deque<std::shared_ptr<request>>;
// Thread id of the video thread; 0 means that nobody holds the role.
std::atomic<uint32_t> g_video_tid{0};
bool g_video_implicit = false;  // the role came with a first window, not a claim
// Touched only while making and unmaking windows on the video thread, so it needs no lock.
uint32_t g_keep_awake_windows = 0;
std::atomic<uint8_t> g_keys[256];
std::atomic<host_window*> g_focus{nullptr};
// Held buttons as host_mk_* bits, kept from button events because wheel events do not carry them.
std::atomic<uint32_t> g_mouse_buttons{0};
thread_local std::string t_error;

// Adds SDL's own error text when there is some. Failures found by this code itself set t_error
// directly, since SDL's text would then belong to some earlier call.
void fail(const char* what) {
  t_error = what;
  const char* e = SDL_GetError();
  if (e && *e) t_error += std::string(": ") + e;
}

bool on_video_thread() {
  uint32_t v = g_video_tid.load(std::memory_order_acquire);
  return v && v == host_thread_id();
}

// g_lock held.
void queue_msg(uint32_t owner, const host_window_msg& m) {
  // Indexing creates the queue on first use, so a message sent to a thread that has never looked
  // for one is kept until it does.
  thread_queue& q = g_queues[owner];
  q.msgs.push_back(m);
  q.cv.notify_all();
}

uint32_t held_mods() {
  return (host_key_down(host_vk_shift) ? host_mk_shift : 0) | (host_key_down(host_vk_control) ? host_mk_control : 0);
}

void route(host_window* w, host_window_msg m) {
  m.window = w;
  // The modifiers as this event found them: the owner takes it later, when the key
  // state may have moved on.
  m.mods = held_mods();
  // The alive check and the queueing share one hold of the lock. unmake_window clears alive and
  // queues host_wm_destroy under the same lock, so nothing routed here can follow a window's
  // destroy message.
  std::lock_guard<std::mutex> g(g_lock);
  if (!w->alive.load()) return;
  queue_msg(w->owner, m);
}

host_window* window_by_id(uint32_t id) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_by_id.find(id);
  return it == g_by_id.end() ? nullptr : it->second;
}

// Runs fn on the video thread: here when this is it (or when there is none yet),
// else posted and waited for up to timeout_ms. False when it did not run.
bool run_video(const std::function<void()>& fn, uint32_t timeout_ms = 2000) {
  // Running in place on the video thread is required, not just quicker: a request posted to itself
  // would wait for a pump that cannot happen while it waits.
  if (on_video_thread() || !g_video_tid.load(std::memory_order_acquire)) {
    fn();
    return true;
  }
  // Shared by this waiter and the queue, so the request stays valid for serve_requests even when
  // the waiter leaves first.
  auto r = std::make_shared<request>();
  r->fn = fn;
  std::unique_lock<std::mutex> lk(g_lock);
  g_requests.push_back(r);
  int64_t deadline = int64_t(host_tick_ms()) + timeout_ms;
  while (!r->done) {
    int64_t left = deadline - int64_t(host_tick_ms());
    // Only a request that has not started may be given up. Once fn is running it may be using the
    // caller's locals, as display_area's does by reference, so the caller must stay until done is
    // set.
    if (left <= 0 && !r->running) {
      r->abandoned = true;
      t_error = "the video thread did not serve the request in time";
      return false;
    }
    // No limit once the request is running; before that, the milliseconds left times 1000. A
    // wake-up proves nothing by itself, because g_done_cv is shared by all waiters, so the loop
    // checks its own request again.
    g_done_cv.wait(lk, r->running ? -1 : left * 1000);
  }
  return true;
}

// Runs posted requests in the order they came until none is left, including those posted in the
// meantime.
void serve_requests() {
  for (;;) {
    std::shared_ptr<request> r;
    {
      std::lock_guard<std::mutex> g(g_lock);
      while (!g_requests.empty() && g_requests.front()->abandoned) g_requests.pop_front();
      if (g_requests.empty()) return;
      r = g_requests.front();
      g_requests.pop_front();
      // Set under the same lock as the abandoned check above, so a caller timing out at this
      // moment sees either a request it can still withdraw or one it must wait for.
      r->running = true;
    }
    // Called without g_lock: the functions posted here, such as make_window and unmake_window,
    // take that lock themselves, and std::mutex cannot be locked twice by one thread.
    r->fn();
    std::lock_guard<std::mutex> g(g_lock);
    r->done = true;
    g_done_cv.notify_all();
  }
}

// ---- keys ----

struct key_row {
  SDL_Scancode sc;
  uint8_t vk;
};
// Layout-independent: a key is named by its place, as on a US keyboard.
constexpr key_row kKeys[] = {
    {SDL_SCANCODE_RETURN, 0x0D}, {SDL_SCANCODE_ESCAPE, 0x1B}, {SDL_SCANCODE_BACKSPACE, 0x08},
    {SDL_SCANCODE_TAB, 0x09}, {SDL_SCANCODE_SPACE, 0x20}, {SDL_SCANCODE_MINUS, 0xBD},
    {SDL_SCANCODE_EQUALS, 0xBB}, {SDL_SCANCODE_LEFTBRACKET, 0xDB}, {SDL_SCANCODE_RIGHTBRACKET, 0xDD},
    {SDL_SCANCODE_BACKSLASH, 0xDC}, {SDL_SCANCODE_NONUSHASH, 0xDC}, {SDL_SCANCODE_SEMICOLON, 0xBA},
    {SDL_SCANCODE_APOSTROPHE, 0xDE}, {SDL_SCANCODE_GRAVE, 0xC0}, {SDL_SCANCODE_COMMA, 0xBC},
    {SDL_SCANCODE_PERIOD, 0xBE}, {SDL_SCANCODE_SLASH, 0xBF}, {SDL_SCANCODE_CAPSLOCK, 0x14},
    {SDL_SCANCODE_PRINTSCREEN, 0x2C}, {SDL_SCANCODE_SCROLLLOCK, 0x91}, {SDL_SCANCODE_PAUSE, 0x13},
    {SDL_SCANCODE_INSERT, 0x2D}, {SDL_SCANCODE_HOME, 0x24}, {SDL_SCANCODE_PAGEUP, 0x21},
    {SDL_SCANCODE_DELETE, 0x2E}, {SDL_SCANCODE_END, 0x23}, {SDL_SCANCODE_PAGEDOWN, 0x22},
    {SDL_SCANCODE_RIGHT, 0x27}, {SDL_SCANCODE_LEFT, 0x25}, {SDL_SCANCODE_DOWN, 0x28},
    {SDL_SCANCODE_UP, 0x26}, {SDL_SCANCODE_NUMLOCKCLEAR, 0x90}, {SDL_SCANCODE_KP_DIVIDE, 0x6F},
    {SDL_SCANCODE_KP_MULTIPLY, 0x6A}, {SDL_SCANCODE_KP_MINUS, 0x6D}, {SDL_SCANCODE_KP_PLUS, 0x6B},
    {SDL_SCANCODE_KP_ENTER, 0x0D}, {SDL_SCANCODE_KP_0, 0x60}, {SDL_SCANCODE_KP_PERIOD, 0x6E},
    {SDL_SCANCODE_NONUSBACKSLASH, 0xE2}, {SDL_SCANCODE_APPLICATION, 0x5D}, {SDL_SCANCODE_LCTRL, 0xA2},
    {SDL_SCANCODE_LSHIFT, 0xA0}, {SDL_SCANCODE_LALT, 0xA4}, {SDL_SCANCODE_LGUI, 0x5B},
    {SDL_SCANCODE_RCTRL, 0xA3}, {SDL_SCANCODE_RSHIFT, 0xA1}, {SDL_SCANCODE_RALT, 0xA5},
    {SDL_SCANCODE_RGUI, 0x5C},
};

// Turns a key's place into a virtual-key code, by arithmetic for the runs that are consecutive on
// both sides and by kKeys for the rest. Keypad 7, for example, is 0x61 + 6 = 0x67.
uint32_t vk_of(SDL_Scancode sc) {
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return 'A' + (sc - SDL_SCANCODE_A);
  if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return '1' + (sc - SDL_SCANCODE_1);
  // SDL numbers the digit row 1 to 9 and then 0, while ASCII puts 0 first, so 0 cannot join the
  // range above.
  if (sc == SDL_SCANCODE_0) return '0';
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return 0x70 + (sc - SDL_SCANCODE_F1);
  if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F24) return 0x7C + (sc - SDL_SCANCODE_F13);
  if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) return 0x61 + (sc - SDL_SCANCODE_KP_1);
  for (const key_row& r : kKeys)
    if (r.sc == sc) return r.vk;
  // 0 stands for a key without a code; translate_key then neither records nor reports it.
  return 0;
}

// The reverse of vk_of, for injected keys. Where two keys share a code the first row of kKeys
// wins: 0x0D gives the main Return key rather than the keypad's Enter, and 0xDC the backslash key.
SDL_Scancode scancode_of(uint32_t vk) {
  if (vk >= 'A' && vk <= 'Z') return SDL_Scancode(SDL_SCANCODE_A + (vk - 'A'));
  if (vk >= '1' && vk <= '9') return SDL_Scancode(SDL_SCANCODE_1 + (vk - '1'));
  if (vk == '0') return SDL_SCANCODE_0;
  if (vk >= 0x70 && vk <= 0x7B) return SDL_Scancode(SDL_SCANCODE_F1 + (vk - 0x70));
  if (vk >= 0x7C && vk <= 0x87) return SDL_Scancode(SDL_SCANCODE_F13 + (vk - 0x7C));
  if (vk >= 0x61 && vk <= 0x69) return SDL_Scancode(SDL_SCANCODE_KP_1 + (vk - 0x61));
  // The plain modifier codes have no row in kKeys, so they are given the left key. The pump later
  // turns that key back into the plain code for wparam.
  if (vk == host_vk_shift) return SDL_SCANCODE_LSHIFT;
  if (vk == host_vk_control) return SDL_SCANCODE_LCTRL;
  if (vk == host_vk_menu) return SDL_SCANCODE_LALT;
  for (const key_row& r : kKeys)
    if (r.vk == vk) return r.sc;
  return SDL_SCANCODE_UNKNOWN;
}

// Records a key and, for a sided modifier, works out the plain code again from both sides. With
// both Shift keys held, releasing the left one clears 0xA0 but leaves 0x10 set, because 0xA1 is
// still down.
void set_key(uint32_t vk, bool down) {
  // The mask keeps the index inside the 256 entries.
  g_keys[vk & 0xFF].store(down ? 1 : 0, std::memory_order_relaxed);
  auto both = [](uint32_t plain, uint32_t l, uint32_t r) {
    g_keys[plain].store(g_keys[l].load(std::memory_order_relaxed) | g_keys[r].load(std::memory_order_relaxed),
                        std::memory_order_relaxed);
  };
  if (vk == host_vk_lshift || vk == host_vk_rshift) both(host_vk_shift, host_vk_lshift, host_vk_rshift);
  if (vk == host_vk_lcontrol || vk == host_vk_rcontrol) both(host_vk_control, host_vk_lcontrol, host_vk_rcontrol);
  if (vk == host_vk_lmenu || vk == host_vk_rmenu) both(host_vk_menu, host_vk_lmenu, host_vk_rmenu);
}

void translate_key(const SDL_KeyboardEvent& e) {
  host_window* w = window_by_id(e.windowID);
  uint32_t vk = vk_of(e.keysym.scancode);
  bool down = e.type == SDL_KEYDOWN;
  // Done before the window check, so the key state stays right even for events whose window is no
  // longer known, and before the system-key test below, which reads that state.
  if (vk) set_key(vk, down);
  if (!w || !vk) return;
  host_window_msg m;
  // Alt's own key, keys typed with Alt (not AltGr's Control+Alt) and F10 are system keys.
  bool sys = vk == host_vk_lmenu || vk == host_vk_rmenu || vk == host_vk_f10 ||
             (host_key_down(host_vk_menu) && !host_key_down(host_vk_control));
  // When Alt itself is released, set_key has already cleared the plain Alt state, so it is the
  // test on vk above that still makes this a system key-up.
  m.message = down ? (sys ? host_wm_syskeydown : host_wm_keydown) : (sys ? host_wm_syskeyup : host_wm_keyup);
  // The plain code for Shift, Control and Alt, as the game's procedures expect.
  m.wparam = vk == host_vk_lshift || vk == host_vk_rshift       ? host_vk_shift
             : vk == host_vk_lcontrol || vk == host_vk_rcontrol ? host_vk_control
             : vk == host_vk_lmenu || vk == host_vk_rmenu       ? host_vk_menu
                                                                : vk;
  // Repeat count 1 in the low bits and the scan code in bits 16 to 23. The A key, SDL scan code 4,
  // gives 0x00040001 when pressed and 0xC0040001 when released.
  m.lparam = 1u | (uint32_t(e.keysym.scancode & 0xFF) << 16);
  if (!down)
    m.lparam |= host_key_repeat_bit | host_key_release_bit;
  else if (e.repeat)
    m.lparam |= host_key_repeat_bit;
  route(w, m);
}

// Next code point of UTF-8 at *p (advanced); malformed bytes read as U+FFFD one at a time.
uint32_t next_code_point(const unsigned char*& p) {
  // One byte is consumed here whatever follows; the continuation bytes are skipped only after the
  // whole sequence has proved valid. After a malformed lead byte the next call therefore starts at
  // the very next byte.
  uint32_t c = *p++;
  if (c < 0x80) return c;
  // n is the number of continuation bytes. 0x80 to 0xC1 cannot start a sequence and give -1; 0xF5
  // and above fall into the two-byte case and are turned away on the next line.
  int n = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
  if (n < 0 || c >= 0xF5) return 0xFFFD;
  // Keeps the lead byte's payload bits: five for n = 1, four for n = 2, three for n = 3. For E2 82
  // AC this starts at 2, then becomes 0x82 and finally 0x20AC.
  uint32_t cp = c & (0x3F >> n);
  for (int i = 0; i < n; ++i) {
    // A terminating zero fails this test too, so a sequence cut off at the end of the string is
    // not read past its end.
    if ((p[i] & 0xC0) != 0x80) return 0xFFFD;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, values beyond Unicode and surrogates. E0 80 80, for example, decodes
  // to 0, below the 0x800 that a three-byte form must reach.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0xFFFD;
  p += n;
  return cp;
}

// One SDL event can hold several characters; each code point becomes its own message, in order.
// Code points below 128 go out as host_wm_char and the others as host_wm_ime_char.
void translate_text(const SDL_TextInputEvent& e) {
  host_window* w = window_by_id(e.windowID);
  if (!w) return;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(e.text);
  const unsigned char* end = p + strnlen(e.text, sizeof e.text);
  while (p < end) {
    host_window_msg m;
    m.wparam = next_code_point(p);
    m.message = m.wparam < 128 ? host_wm_char : host_wm_ime_char;
    route(w, m);
  }
}

void translate_composition(const SDL_TextEditingEvent& e) {
  host_window* w = window_by_id(e.windowID);
  if (!w) return;
  host_window_msg m;
  m.message = host_wm_ime_composition;
  m.wparam = uint32_t(std::max(0, e.start));
  std::memcpy(m.text, e.text, std::min(sizeof m.text, sizeof e.text));
  // Keeps the text terminated even if the copy filled the whole array.
  m.text[sizeof m.text - 1] = 0;
  route(w, m);
}

uint32_t buttons_of(uint32_t sdl_state) {
  return (sdl_state & SDL_BUTTON_LMASK ? host_mk_lbutton : 0) | (sdl_state & SDL_BUTTON_RMASK ? host_mk_rbutton : 0) |
         (sdl_state & SDL_BUTTON_MMASK ? host_mk_mbutton : 0);
}

// Builds one message from a motion, button or wheel event. An event for a window that is not live
// is dropped at the end, but a button change has been recorded in g_mouse_buttons by then.
void translate_mouse(const SDL_Event& e) {
  host_window_msg m;
  host_window* w = nullptr;
  if (e.type == SDL_MOUSEMOTION) {
    w = window_by_id(e.motion.windowID);
    m.message = host_wm_mousemove;
    m.x = e.motion.x;
    m.y = e.motion.y;
    m.wparam = buttons_of(e.motion.state);
  } else if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) {
    w = window_by_id(e.button.windowID);
    bool down = e.type == SDL_MOUSEBUTTONDOWN;
    uint32_t bit = e.button.button == SDL_BUTTON_LEFT    ? host_mk_lbutton
                   : e.button.button == SDL_BUTTON_RIGHT ? host_mk_rbutton
                   : e.button.button == SDL_BUTTON_MIDDLE ? host_mk_mbutton
                                                          : 0;
    // Buttons other than left, right and middle have no message.
    if (!bit) return;
    // fetch_or and fetch_and return the value from before the change, so the bit is applied once
    // more to get the state after this event. A press thus reports its own button as held and a
    // release does not.
    uint32_t held = down ? g_mouse_buttons.fetch_or(bit) | bit : g_mouse_buttons.fetch_and(~bit) & ~bit;
    static constexpr uint32_t kDown[] = {host_wm_lbuttondown, host_wm_rbuttondown, host_wm_mbuttondown};
    int i = bit == host_mk_lbutton ? 0 : bit == host_mk_rbutton ? 1 : 2;
    // Each button's up message is its down message plus one: right is 0x0204 down and 0x0205 up.
    m.message = down ? kDown[i] : kDown[i] + 1;
    m.x = e.button.x;
    m.y = e.button.y;
    m.wparam = held;
  } else if (e.type == SDL_MOUSEWHEEL) {
    w = window_by_id(e.wheel.windowID);
    m.message = host_wm_mousewheel;
    // With flipped scrolling SDL reports the opposite sign, so it is turned back to keep positive
    // meaning away from the user.
    float y = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.preciseY : e.wheel.preciseY;
    // One notch is 120, and finer wheels give fractions of it: a preciseY of 0.5 becomes 60.
    m.wheel = int32_t(y * 120.0f);
    m.x = e.wheel.mouseX;
    m.y = e.wheel.mouseY;
    m.wparam = g_mouse_buttons.load();
  }
  if (w && m.message) route(w, m);
}

// Copies the window's place and state from SDL into the record, which is what lets
// host_window_rect, host_window_minimized and host_window_find_other answer on any thread without
// calling SDL. Runs on the video thread with g_lock free, as it takes the lock for the copy.
void update_rect(host_window* w) {
  int x = 0, y = 0, cw = 0, ch = 0;
  SDL_GetWindowPosition(w->sdl, &x, &y);
  SDL_GetWindowSize(w->sdl, &cw, &ch);
  uint32_t f = SDL_GetWindowFlags(w->sdl);
  std::lock_guard<std::mutex> g(g_lock);
  w->rect = {x, y, cw, ch};
  w->minimized = f & SDL_WINDOW_MINIMIZED;
  w->visible = (f & SDL_WINDOW_SHOWN) && !(f & SDL_WINDOW_HIDDEN);
}

void set_focus(host_window* w, bool gained) {
  w->focused.store(gained);
  if (gained) {
    g_focus.store(w);
  } else {
    host_window* expected = w;
    // Clears the focus only if it still belongs to this window. When the gain of window B is
    // handled before the loss of window A, B stays the focused one.
    g_focus.compare_exchange_strong(expected, nullptr);
  }
}

// Close and focus events become messages. Changes of place, size or visibility only refresh the
// cached state and send nothing to the owner.
void translate_window(const SDL_WindowEvent& e) {
  host_window* w = window_by_id(e.windowID);
  if (!w) return;
  host_window_msg m;
  switch (e.event) {
    case SDL_WINDOWEVENT_CLOSE:
      m.message = host_wm_close;
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_FOCUS_LOST:
      set_focus(w, e.event == SDL_WINDOWEVENT_FOCUS_GAINED);
      m.message = e.event == SDL_WINDOWEVENT_FOCUS_GAINED ? host_wm_setfocus : host_wm_killfocus;
      break;
    case SDL_WINDOWEVENT_MOVED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_MINIMIZED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_HIDDEN:
      // An injected event names a window SDL does not know is moving; read it back.
      if (w->sdl) update_rect(w);
      return;
    default:
      return;
  }
  route(w, m);
}

void translate(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT: {
      host_window_msg m;
      m.message = host_wm_quit;
      std::lock_guard<std::mutex> g(g_lock);
      // A quit belongs to no window, so it goes to the video thread's queue with a null window and
      // exit code 0.
      queue_msg(g_video_tid.load(), m);
      break;
    }
    case SDL_WINDOWEVENT:
      translate_window(e.window);
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      translate_key(e.key);
      break;
    case SDL_TEXTINPUT:
      translate_text(e.text);
      break;
    case SDL_TEXTEDITING:
      translate_composition(e.edit);
      break;
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
      translate_mouse(e);
      break;
    default:
      break;  // display, touch, gesture, clipboard and drop events: nothing for the windows
  }
}

// The window's own event ranges: below the joysticks and controllers (0x600-0x6FF,
// the pads'), and touch through drop; audio-device, sensor, render and user events
// stay for their owners.
constexpr uint32_t kRanges[][2] = {{SDL_FIRSTEVENT, 0x5FF}, {0x700, 0x10FF}};

// Lets SDL collect the system's events, then takes those in kRanges and hands them to translate.
// It returns the number of events taken, including those translate ignores.
int pump_events() {
  if (!(host_sdl_running() & host_sdl_video)) return 0;
  host_sdl_locked([] { SDL_PumpEvents(); });
  int routed = 0;
  SDL_Event batch[32];
  for (const auto& r : kRanges) {
    int n;
    // Takes up to 32 events at a time until the range is empty. Taking by type range is what
    // leaves the events outside kRanges in SDL's queue.
    while ((n = SDL_PeepEvents(batch, 32, SDL_GETEVENT, r[0], r[1])) > 0) {
      for (int i = 0; i < n; ++i) translate(batch[i]);
      routed += n;
    }
  }
  return routed;
}

// Removes the oldest message of the calling thread's queue. It uses find rather than indexing, so
// merely asking does not create a queue.
bool take(host_window_msg* out) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_queues.find(host_thread_id());
  if (it == g_queues.end() || it->second.msgs.empty()) return false;
  *out = it->second.msgs.front();
  it->second.msgs.pop_front();
  return true;
}

// Video thread.
host_window* make_window(const host_window_desc& d, uint32_t owner) {
  // Called for every window; a failure here ends the attempt before anything has been made that
  // would need undoing.
  if (host_sdl_init(host_sdl_video) != 0) {
    fail("SDL video did not start");
    return nullptr;
  }
  if (!d.width || !d.height || d.width > 16384 || d.height > 16384) {
    t_error = "window size out of range";
    return nullptr;
  }
  uint32_t flags = (d.visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN) | (d.resizable ? SDL_WINDOW_RESIZABLE : 0) |
                   (d.topmost ? SDL_WINDOW_ALWAYS_ON_TOP : 0);
  int x = d.x == host_window_pos_default ? int(SDL_WINDOWPOS_UNDEFINED) : d.x;
  int y = d.y == host_window_pos_default ? int(SDL_WINDOWPOS_UNDEFINED) : d.y;
  SDL_Window* s = SDL_CreateWindow(d.title ? d.title : "", x, y, int(d.width), int(d.height), flags);
  if (!s) {
    fail("SDL_CreateWindow failed");
    return nullptr;
  }
  // Where the system shows a window class (X11), it is the one asked for.
  host_x11_set_window_class(s, d.class_name);
  host_x11_set_window_name(s, d.title ? d.title : "");
  auto* w = new host_window;
  w->sdl = s;
  w->id = SDL_GetWindowID(s);
  w->class_name = d.class_name ? d.class_name : "";
  w->owner = owner;
  w->keep_awake = d.keep_awake;
  // Only the first window that asks to keep the system awake switches the screen saver off;
  // unmake_window switches it on again with the last one.
  if (d.keep_awake && g_keep_awake_windows++ == 0) SDL_DisableScreenSaver();
  if (d.text_input) SDL_StartTextInput();
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Registered only once its fields are filled in, because other threads can find the record as
    // soon as the lock is released.
    g_windows.push_back(w);
    g_by_id[w->id] = w;
  }
  // Must come after the block above has released g_lock, which update_rect takes itself. Without
  // this call the record would show an empty rectangle until the first move or resize event.
  update_rect(w);
  return w;
}

// Video thread.
void unmake_window(host_window* w) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Checked again under the lock: two threads may both have posted a destroy for this window,
    // and the second must find nothing to do.
    if (!w->alive.load()) return;
    w->alive.store(false);
    g_by_id.erase(w->id);
    host_window_msg m;
    m.window = w;
    m.message = host_wm_destroy;
    queue_msg(w->owner, m);
  }
  // The id is already out of g_by_id, so a focus-lost event from SDL would no longer find the
  // window. The focus is therefore given up here, or g_focus would keep naming a window that is
  // gone.
  set_focus(w, false);
  if (w->keep_awake && --g_keep_awake_windows == 0) SDL_EnableScreenSaver();
  SDL_DestroyWindow(w->sdl);
  w->sdl = nullptr;
  // A thread that took the role with its first window gives it up with its last.
  std::lock_guard<std::mutex> g(g_lock);
  // A role taken with host_window_claim_video_thread is kept even when no window is left.
  if (!g_video_implicit || g_video_tid.load() != host_thread_id()) return;
  bool any = std::any_of(g_windows.begin(), g_windows.end(), [](host_window* x) { return x->alive.load(); });
  if (!any) {
    // With the role at 0, the next thread to create a window or to claim it becomes the video
    // thread.
    g_video_tid.store(0, std::memory_order_release);
    g_video_implicit = false;
  }
}

// RGBA8 rows into the surface. The window surfaces of X11 and the offscreen driver
// are 32-bit xRGB; SDL's general converter takes several times as long as this.
int convert_rows(const void* pixels, uint32_t width, uint32_t height, uint32_t pitch, SDL_Surface* dst) {
  // Three cases: the common 32-bit layouts are converted by the loops below, a surface already in
  // RGBA order gets plain row copies, and anything else goes through SDL. Rows are addressed
  // through each side's own pitch, since either may have padding.
  uint32_t f = dst->format->format;
  if (f != SDL_PIXELFORMAT_RGB888 && f != SDL_PIXELFORMAT_ARGB8888 && f != SDL_PIXELFORMAT_RGBA32)
    return SDL_ConvertPixels(int(width), int(height), SDL_PIXELFORMAT_RGBA32, pixels, int(pitch), f, dst->pixels,
                             dst->pitch);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src_row = static_cast<const uint8_t*>(pixels) + size_t(y) * pitch;
    uint8_t* dst_row = static_cast<uint8_t*>(dst->pixels) + size_t(y) * dst->pitch;
    if (f == SDL_PIXELFORMAT_RGBA32) {
      std::memcpy(dst_row, src_row, size_t(width) * 4);
      continue;
    }
    // Bytes R, G, B, A read little-endian: R and B swap places (the 16-bit halves of
    // their mask), alpha becomes opaque. Four pixels at a time with SSE2.
    const __m128i rb = _mm_set1_epi32(0x00FF00FF), g = _mm_set1_epi32(0x0000FF00),
                  a = _mm_set1_epi32(int32_t(0xFF000000u));
    uint32_t x = 0;
    // Whole groups of four only; the scalar loop below finishes the rest. A width of 10 takes two
    // rounds here and two single pixels there.
    for (; x + 4 <= width; x += 4) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src_row + 4 * x));
      __m128i sw = _mm_and_si128(v, rb);
      // Swaps the 16-bit halves of each pixel, first in the low two pixels and then in the high
      // two. The masked value 0x00330011 becomes 0x00110033.
      sw = _mm_shufflehi_epi16(_mm_shufflelo_epi16(sw, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
      __m128i o = _mm_or_si128(_mm_or_si128(sw, _mm_and_si128(v, g)), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_row + 4 * x), o);
    }
    for (; x < width; ++x) {
      uint32_t v;
      std::memcpy(&v, src_row + 4 * x, 4);  // the image's rows need not be 4-byte aligned
      // The same step for one pixel: bytes 11 22 33 44 are read as 0x44332211 and written as
      // 0xFF112233.
      v = 0xFF000000u | (v & 0x0000FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
      std::memcpy(dst_row + 4 * x, &v, 4);
    }
  }
  return 0;
}

int present(host_window* w, const void* pixels, uint32_t width, uint32_t height, uint32_t pitch) {
  // Checked here as well as in host_window_present_rgba8, because a posted request may be served
  // after the window was destroyed.
  if (!w->alive.load() || !w->sdl) return -1;
  // Asked for on every call, since SDL makes the old surface invalid when the window changes size.
  SDL_Surface* dst = SDL_GetWindowSurface(w->sdl);
  if (!dst) return -1;
  int rc;
  if (dst->w == int(width) && dst->h == int(height)) {
    if (SDL_MUSTLOCK(dst)) SDL_LockSurface(dst);
    rc = convert_rows(pixels, width, height, pitch, dst);
    if (SDL_MUSTLOCK(dst)) SDL_UnlockSurface(dst);
  } else {
    // The swap chain stretches a back buffer of another size over the window.
    SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<void*>(pixels), int(width), int(height), 32,
                                                          int(pitch), SDL_PIXELFORMAT_RGBA32);
    if (!src) return -1;
    // SDL turns blending on for surfaces with alpha. Without this, pixels that are not opaque
    // would be mixed with the previous picture instead of replacing it.
    SDL_SetSurfaceBlendMode(src, SDL_BLENDMODE_NONE);
    rc = SDL_BlitScaled(src, nullptr, dst, nullptr);
    // Frees only the surface header; the pixels still belong to the caller.
    SDL_FreeSurface(src);
  }
  if (rc != 0) return -1;
  return SDL_UpdateWindowSurface(w->sdl) == 0 ? 0 : -1;
}

// Puts an event into SDL's queue, starting SDL's event part when needed. True only when SDL
// accepted it: SDL_PushEvent answers 0 for a filtered event and a negative value for an error.
bool push(SDL_Event& e) {
  if (host_sdl_init(host_sdl_events) != 0) return false;
  e.common.timestamp = SDL_GetTicks();
  return SDL_PushEvent(&e) == 1;
}

bool push_window_event(host_window* w, uint8_t what) {
  if (!w || !w->alive.load()) return false;
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.windowID = w->id;
  e.window.event = what;
  return push(e);
}
}  // namespace

bool host_window_claim_video_thread() {
  uint32_t me = host_thread_id(), none = 0;
  // The exchange succeeds only while nobody holds the role. When it fails it writes the holder's
  // id into none, which the last line compares with the caller.
  if (g_video_tid.compare_exchange_strong(none, me)) {
    std::lock_guard<std::mutex> g(g_lock);
    g_video_implicit = false;
    return true;
  }
  return none == me;
}

bool host_window_on_video_thread() { return on_video_thread(); }

host_window* host_window_create(const host_window_desc& desc, uint32_t timeout_ms) {
  uint32_t me = host_thread_id(), none = 0;
  // Takes the role if it is free and marks it as implicit, so that it ends with the last window.
  if (g_video_tid.compare_exchange_strong(none, me)) {
    std::lock_guard<std::mutex> g(g_lock);
    g_video_implicit = true;
  }
  if (on_video_thread()) {
    host_window* w = make_window(desc, me);
    if (!w) {
      // A first window that failed leaves no role behind.
      std::lock_guard<std::mutex> g(g_lock);
      if (g_video_implicit && std::none_of(g_windows.begin(), g_windows.end(),
                                           [](host_window* x) { return x->alive.load(); })) {
        g_video_tid.store(0);
        g_video_implicit = false;
      }
    }
    return w;
  }
  // The request carries its own copies: it may run after the caller gave up.
  struct copy {
    std::string cls, title;
    host_window_desc d;
    host_window* w = nullptr;
    std::string error;
  };
  // The description holds plain pointers to the caller's strings, so both are copied and the
  // pointers in d turned to the copies.
  auto c = std::make_shared<copy>();
  c->cls = desc.class_name ? desc.class_name : "";
  c->title = desc.title ? desc.title : "";
  c->d = desc;
  c->d.class_name = c->cls.c_str();
  c->d.title = c->title.c_str();
  if (!run_video(
          [c, me] {
            // Made on the video thread, but owned by the thread that asked, so that the window's
            // messages queue for the asker.
            c->w = make_window(c->d, me);
            if (!c->w) c->error = t_error;
          },
          timeout_ms))
    return nullptr;
  // t_error is separate for each thread, so the video thread's text is carried back for
  // host_window_error to show here.
  if (!c->w) t_error = c->error;
  return c->w;
}

const char* host_window_error() { return t_error.c_str(); }

void host_window_destroy(host_window* w) {
  if (!w || !w->alive.load()) return;
  // Harmless when the window dies between the check above and the request, because unmake_window
  // checks alive again.
  run_video([w] { unmake_window(w); });
}

bool host_window_request_close(host_window* w) {
  if (!w) return false;
  host_window_msg m;
  m.window = w;
  m.message = host_wm_close;
  // Queues directly, without going through SDL, so it needs no pump. The check and the queueing
  // share the lock, so a true answer means the message was queued ahead of any host_wm_destroy.
  std::lock_guard<std::mutex> g(g_lock);
  if (!w->alive.load()) return false;
  queue_msg(w->owner, m);
  return true;
}

void host_window_post_quit(int code) {
  host_window_msg m;
  m.message = host_wm_quit;
  m.wparam = uint32_t(code);
  std::lock_guard<std::mutex> g(g_lock);
  queue_msg(host_thread_id(), m);
}

int host_window_pump() {
  if (!on_video_thread()) return 0;
  serve_requests();
  return pump_events();
}

void host_window_msg_params(const host_window_msg& m, uint64_t* wparam, int64_t* lparam) {
  *wparam = m.wparam;
  *lparam = int64_t(m.lparam);
  // Only mouse messages are repacked. The position x = -5, y = 10 becomes lparam 0x000AFFFB, and
  // one notch towards the user puts -120, that is 0xFF88, into the high half of wparam.
  if (m.message < host_wm_mousemove || m.message > host_wm_mousewheel) return;
  uint32_t mods = held_mods();
  uint32_t low = (m.wparam & 0xFFFF) | mods;
  *wparam = m.message == host_wm_mousewheel ? uint64_t(uint32_t(uint16_t(int16_t(m.wheel))) << 16 | low) : low;
  *lparam = int64_t(uint32_t(uint16_t(int16_t(m.y))) << 16 | uint16_t(int16_t(m.x)));
}

bool host_window_peek(host_window_msg* out) {
  // Messages already queued are handed out before SDL is asked again, so the video thread pumps
  // only when its own queue is empty.
  if (take(out)) return true;
  if (!on_video_thread()) return false;
  host_window_pump();
  return take(out);
}

bool host_window_wait(host_window_msg* out, int64_t timeout_ms) {
  int64_t deadline = timeout_ms < 0 ? INT64_MAX : int64_t(host_tick_ms()) + timeout_ms;
  for (;;) {
    if (host_window_peek(out)) return true;
    // -1: no limit. A finite deadline already passed ends the wait, however late.
    int64_t left = -1;
    if (deadline != INT64_MAX) {
      // Computed after the peek, so a timeout of 0 still makes one full attempt before giving up.
      left = deadline - int64_t(host_tick_ms());
      if (left <= 0) return false;
    }
    if (on_video_thread()) {
      // SDL has no wait that also wakes for posted requests: poll in short steps.
      host_sleep_ms(uint32_t(left < 0 ? 2 : std::min<int64_t>(left, 2)));
      continue;
    }
    std::unique_lock<std::mutex> lk(g_lock);
    // Other threads may add queues while this one sleeps; the reference stays valid because
    // std::map does not move its elements and queues are never erased.
    thread_queue& q = g_queues[host_thread_id()];
    // Looks again under the lock: a message queued since the peek has already sent its wake-up,
    // and waiting without this test would sleep through it.
    if (q.msgs.empty()) q.cv.wait(lk, left < 0 ? -1 : left * 1000);
  }
}

int host_window_present_rgba8(host_window* w, const void* pixels, uint32_t width, uint32_t height, uint32_t pitch) {
  // The pitch may exceed width * 4 for padded rows but never be less. The size limit also keeps
  // width * 4 from overflowing.
  if (!w || !pixels || !width || !height || width > 16384 || height > 16384 || pitch < width * 4) return -1;
  if (!w->alive.load()) return -1;
  if (on_video_thread()) return present(w, pixels, width, height, pitch);
  // Copies pitch * height bytes, so the last row must be readable to its full pitch as well. A 640
  // by 480 image with a pitch of 2560 copies 1,228,800 bytes.
  auto copy = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(pixels),
                                                     static_cast<const uint8_t*>(pixels) + size_t(pitch) * height);
  // Starts at -1, and is shared with the request so that the video thread can write the result.
  auto rc = std::make_shared<int>(-1);
  if (!run_video([=] { *rc = present(w, copy->data(), width, height, pitch); })) return -1;
  return *rc;
}

void host_window_set_title(host_window* w, const char* title) {
  if (!w || !w->alive.load()) return;
  std::string t = title ? title : "";
  run_video([w, t] {
    // The window may have been destroyed after the check above, while the request waited its turn.
    if (!w->sdl) return;
    SDL_SetWindowTitle(w->sdl, t.c_str());
    host_x11_set_window_name(w->sdl, t.c_str());
  });
}

std::string host_window_title(host_window* w) {
  auto t = std::make_shared<std::string>();
  if (!w || !w->alive.load()) return *t;
  run_video([w, t] {
    // Copied on the video thread, because the string SDL returns belongs to the window and goes
    // with it.
    if (w->sdl) *t = SDL_GetWindowTitle(w->sdl);
  });
  return *t;
}

void host_window_raise(host_window* w) {
  if (!w || !w->alive.load()) return;
  run_video([w] {
    if (w->sdl) SDL_RaiseWindow(w->sdl);
  });
}

bool host_window_alive(host_window* w) { return w && w->alive.load(); }

// Searches in order of creation, so the oldest match wins. A null class_name finds windows that
// were made without a class.
host_window* host_window_find(const char* class_name) {
  std::lock_guard<std::mutex> g(g_lock);
  for (host_window* w : g_windows)
    if (w->alive.load() && w->class_name == (class_name ? class_name : "")) return w;
  return nullptr;
}

host_window* host_window_find_other(const host_window* except) {
  std::lock_guard<std::mutex> g(g_lock);
  // visible is the cached state from update_rect, as of the last show or hide event the pump
  // handled.
  for (host_window* w : g_windows)
    if (w != except && w->alive.load() && w->visible) return w;
  return nullptr;
}

bool host_window_rect(host_window* w, host_rect* out) {
  if (!w || !out) return false;
  std::lock_guard<std::mutex> g(g_lock);
  if (!w->alive.load()) return false;
  *out = w->rect;
  return true;
}

bool host_window_minimized(host_window* w) {
  if (!w) return false;
  std::lock_guard<std::mutex> g(g_lock);
  return w->alive.load() && w->minimized;
}

uint32_t host_window_id(host_window* w) { return w && w->alive.load() ? w->id : 0; }

// Needs no lock: the class is set before the window is registered and does not change. It stays
// readable after the window is destroyed, because the record is kept.
const char* host_window_class(host_window* w) { return w ? w->class_name.c_str() : ""; }

namespace {
// The display holding the point (the primary one when none does), whole or its usable part.
bool display_area(int32_t x, int32_t y, bool usable, host_rect* out) {
  if (!out) return false;
  bool ok = false;
  host_rect r;
  // Capturing locals by reference is sound here because run_video returns only when the request
  // has finished or will never run.
  run_video([&] {
    if (host_sdl_init(host_sdl_video) != 0) return;
    int n = SDL_GetNumVideoDisplays(), pick = 0;
    for (int i = 0; i < n; ++i) {
      SDL_Rect b;
      SDL_Point p{x, y};
      // The right and bottom edges lie outside a rectangle. With two 1920-wide displays side by
      // side from 0, x = 1920 picks the second.
      if (SDL_GetDisplayBounds(i, &b) == 0 && SDL_PointInRect(&p, &b)) {
        pick = i;
        break;
      }
    }
    SDL_Rect u;
    // Without a display, or when SDL cannot tell the area, ok stays false and the caller's
    // rectangle is left as it was.
    if (n > 0 && (usable ? SDL_GetDisplayUsableBounds(pick, &u) : SDL_GetDisplayBounds(pick, &u)) == 0) {
      r = {u.x, u.y, u.w, u.h};
      ok = true;
    }
  });
  if (ok) *out = r;
  return ok;
}
}  // namespace

bool host_display_usable_area(int32_t x, int32_t y, host_rect* out) { return display_area(x, y, true, out); }

bool host_display_bounds(int32_t x, int32_t y, host_rect* out) { return display_area(x, y, false, out); }

uint32_t host_window_refresh_hz(host_window* w) {
  auto hz = std::make_shared<uint32_t>(0);
  if (!w || !w->alive.load()) return 0;
  run_video([w, hz] {
    SDL_DisplayMode m{};
    int d = w->sdl ? SDL_GetWindowDisplayIndex(w->sdl) : -1;
    // SDL reports a rate of 0 when it does not know it, and that stays the answer for unknown
    // here.
    if (d >= 0 && SDL_GetCurrentDisplayMode(d, &m) == 0 && m.refresh_rate > 0) *hz = uint32_t(m.refresh_rate);
  });
  return *hz;
}

bool host_video_attended() {
  const char* chosen = std::getenv("SDL_VIDEODRIVER");
  if (chosen && *chosen) return true;
  // Before SDL video runs there is no driver to ask, so the answer rests on whether a display is
  // named. Afterwards the driver in use decides.
  if (!(host_sdl_running() & host_sdl_video)) return host_sdl_display_named();
  std::string d = host_sdl_video_driver();
  return d != "offscreen" && d != "dummy";
}

// The range test comes first and guards the index; codes of 256 and above read as not held.
bool host_key_down(uint32_t vk) { return vk < 256 && g_keys[vk].load(std::memory_order_relaxed); }

bool host_window_app_focused() { return g_focus.load() != nullptr; }

bool host_window_has_focus(host_window* w) { return w && w->alive.load() && w->focused.load(); }

bool host_clipboard_get(std::string* out) {
  if (!out) return false;
  bool ok = false;
  std::string text;
  run_video([&] {
    // A clipboard without text gives false and leaves the caller's string untouched.
    if (host_sdl_init(host_sdl_video) != 0 || !SDL_HasClipboardText()) return;
    char* t = SDL_GetClipboardText();
    if (t) {
      text = t;
      ok = true;
      // SDL allocated the text for the caller, so it must be given back with SDL_free after the
      // copy.
      SDL_free(t);
    }
  });
  if (ok) *out = text;
  return ok;
}

bool host_clipboard_set(const char* utf8) {
  bool ok = false;
  std::string t = utf8 ? utf8 : "";
  run_video([&] { ok = host_sdl_init(host_sdl_video) == 0 && SDL_SetClipboardText(t.c_str()) == 0; });
  return ok;
}

bool host_window_inject_close(host_window* w) { return push_window_event(w, SDL_WINDOWEVENT_CLOSE); }

bool host_window_inject_focus(host_window* w, bool gained) {
  return push_window_event(w, gained ? SDL_WINDOWEVENT_FOCUS_GAINED : SDL_WINDOWEVENT_FOCUS_LOST);
}

bool host_window_inject_key(host_window* w, uint32_t vk, bool down, bool repeat) {
  // Injected keys travel as scan codes, so a code without a key in scancode_of is refused. Plain
  // Shift (0x10) goes in as the left Shift key and comes out of the pump as wparam 0x10, with 0xA0
  // and 0x10 both marked down.
  SDL_Scancode sc = scancode_of(vk);
  if (!w || !w->alive.load() || sc == SDL_SCANCODE_UNKNOWN) return false;
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = w->id;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = repeat ? 1 : 0;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = SDL_SCANCODE_TO_KEYCODE(sc);
  return push(e);
}

bool host_window_inject_text(host_window* w, const char* utf8) {
  if (!w || !w->alive.load() || !utf8) return false;
  // SDL carries at most 31 bytes per event; cut at code-point boundaries.
  const char* p = utf8;
  size_t len = std::strlen(utf8);
  while (len) {
    size_t n = std::min<size_t>(len, SDL_TEXTINPUTEVENT_TEXT_SIZE - 1);
    while (n < len && n > 0 && (static_cast<unsigned char>(p[n]) & 0xC0) == 0x80) --n;
    // Reached with n at 0 only when the text has nothing but continuation bytes to back over. It
    // is then cut at full length anyway, or the loop would never advance.
    if (!n) n = std::min<size_t>(len, SDL_TEXTINPUTEVENT_TEXT_SIZE - 1);
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = w->id;
    // The event was zeroed and n is at most 31, so the text stays terminated. Twenty two-byte
    // characters, 40 bytes, go out as 30 and 10, since byte 31 falls inside a character.
    std::memcpy(e.text.text, p, n);
    // Pieces pushed before a failure stay in SDL's queue.
    if (!push(e)) return false;
    p += n;
    len -= n;
  }
  return true;
}

bool host_window_inject_composition(host_window* w, const char* utf8, int32_t caret) {
  if (!w || !w->alive.load() || !utf8) return false;
  SDL_Event e{};
  e.type = SDL_TEXTEDITING;
  e.edit.windowID = w->id;
  // Copies at most all but the last byte; the zeroed event supplies the terminator for longer
  // text.
  std::strncpy(e.edit.text, utf8, sizeof e.edit.text - 1);
  e.edit.start = caret;
  e.edit.length = 0;
  return push(e);
}

bool host_window_inject_mouse_move(host_window* w, int32_t x, int32_t y) {
  if (!w || !w->alive.load()) return false;
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = w->id;
  e.motion.x = x;
  e.motion.y = y;
  return push(e);
}

bool host_window_inject_mouse_button(host_window* w, int button, bool down, int32_t x, int32_t y) {
  if (!w || !w->alive.load() || button < 1 || button > 3) return false;
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.windowID = w->id;
  // The numbers 1, 2 and 3 are SDL's own for left, middle and right, so no table is needed.
  e.button.button = uint8_t(button);
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = 1;
  e.button.x = x;
  e.button.y = y;
  return push(e);
}

bool host_window_inject_quit() {
  SDL_Event e{};
  // Names no window; translate sends it to whichever thread is the video thread when the event is
  // pumped.
  e.type = SDL_QUIT;
  return push(e);
}

bool host_window_inject_controller_added(int32_t joystick_index) {
  SDL_Event e{};
  // This type lies in the controller range that pump_events leaves alone, so the event stays
  // queued for the pads.
  e.type = SDL_CONTROLLERDEVICEADDED;
  e.cdevice.which = joystick_index;
  return push(e);
}
