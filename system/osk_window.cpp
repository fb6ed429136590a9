// The on-screen keyboard's text-entry window, drawn on the host window family: the
// prompt, an edit line with a caret, OK and Cancel. It runs on the keyboard's own
// thread; the family makes, draws and pumps it on the video thread.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/env.h"
#include "host/time.h"
#include "host/window.h"
#include "host/window_text.h"
#include "system/cell_dialogs.h"

uint64_t (*g_osk_clock_ms)() = nullptr;

namespace {
constexpr int32_t kWidth = 620, kHeight = 190, kHalfW = 310, kHalfH = 95;
constexpr int kFontPixels = 20;
constexpr size_t kMaxUnits = 512;
constexpr uint32_t kKeyLogLines = 24;
constexpr uint64_t kKeyFilterMs = 300;
constexpr uint64_t kCaretBlinkMs = 530;  // the platform's default caret blink time
constexpr const char* kClass = "VeskOskDialog";
constexpr const char* kTitle = "\xE5\x85\xA5\xE5\x8A\x9B (Text input)";  // 入力 (Text input)
constexpr const char* kGameClass = "tarnwheel_d3d12";
constexpr uint32_t kFace = 0xF0F0F0, kInk = 0x000000, kPaper = 0xFFFFFF, kEdge = 0x7A7A7A, kSelect = 0x0078D7,
                   kButtonFace = 0xE1E1E1, kButtonEdge = 0xADADAD, kDefaultEdge = 0x0078D7;
constexpr int kButtonOk = 1, kButtonCancel = 2;

uint64_t now_ms() { return g_osk_clock_ms ? g_osk_clock_ms() : host_tick_ms(); }
double seconds_now() { return double(host_clock_us()) / 1e6; }

// The open window, for close requests from guest threads.
std::mutex g_open_lock;
host_window* g_open = nullptr;
uint64_t g_open_id = 0;
uint64_t g_close_pending = 0;  // a close asked for before its window was made
uint64_t g_last_done = 0;      // the last dialog whose window thread finished
std::atomic<bool> g_taking_keys{false};
std::atomic<uint32_t> g_keys_seen{0};

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

bool high_surrogate(char16_t u) { return u >= 0xD800 && u < 0xDC00; }
bool low_surrogate(char16_t u) { return u >= 0xDC00 && u < 0xE000; }

// Units [0, n) of a UTF-16 text as UTF-8; an unpaired surrogate shows as U+FFFD.
std::string utf8_of(const std::u16string& s, size_t n = std::u16string::npos) {
  std::string out;
  n = std::min(n, s.size());
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = s[i];
    if (high_surrogate(s[i]) && i + 1 < n && low_surrogate(s[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (high_surrogate(s[i]) || low_surrogate(s[i])) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

// The edit line: units, a caret between them and a selection from the anchor to the
// caret (the whole text at first).
struct edit_line {
  std::u16string text;
  size_t caret = 0, anchor = 0;
  uint32_t limit = kMaxUnits;

  bool has_selection() const { return caret != anchor; }
  size_t lo() const { return std::min(caret, anchor); }
  size_t hi() const { return std::max(caret, anchor); }
  std::u16string selected() const { return text.substr(lo(), hi() - lo()); }
  void select_all() {
    anchor = 0;
    caret = text.size();
  }
  void erase_selection() {
    text.erase(lo(), hi() - lo());
    caret = anchor = lo();
  }
  // Inserts whole characters of u in place of the selection while they fit the limit
  // (a pasted text is cut, as the platform's edit control cuts it); false when none fit.
  bool insert(const std::u16string& u) {
    size_t room = limit - std::min<size_t>(limit, text.size() - (hi() - lo()));
    size_t n = 0;
    while (n < u.size()) {
      size_t units = high_surrogate(u[n]) && n + 1 < u.size() && low_surrogate(u[n + 1]) ? 2 : 1;
      if (n + units > room) break;
      n += units;
    }
    if (n == 0 && !u.empty()) return false;
    erase_selection();
    text.insert(caret, u, 0, n);
    caret = anchor = caret + n;
    return true;
  }
  void type(uint32_t cp) {
    if (cp < 0x20 || cp == 0x7F || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) return;
    std::u16string u;
    if (cp >= 0x10000) {
      u += char16_t(0xD800 + ((cp - 0x10000) >> 10));
      u += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      u += char16_t(cp);
    }
    insert(u);  // the limit holds whole characters only
  }
  size_t before(size_t at) const {
    if (at == 0) return 0;
    return at >= 2 && low_surrogate(text[at - 1]) && high_surrogate(text[at - 2]) ? at - 2 : at - 1;
  }
  size_t after(size_t at) const {
    if (at >= text.size()) return text.size();
    return at + 1 < text.size() && high_surrogate(text[at]) && low_surrogate(text[at + 1]) ? at + 2 : at + 1;
  }
  void backspace() {
    if (has_selection()) return erase_selection();
    size_t from = before(caret);
    text.erase(from, caret - from);
    caret = anchor = from;
  }
  void erase_forward() {
    if (has_selection()) return erase_selection();
    text.erase(caret, after(caret) - caret);
  }
  // Moves the caret; with extend the anchor stays, so the selection grows or shrinks.
  void move(size_t to, bool extend) {
    caret = std::min(to, text.size());
    if (!extend) anchor = caret;
  }
};

// A pasted text as one line: up to its first line break, without control characters.
std::u16string pasted_line(const std::string& utf8) {
  std::u16string all = osk_utf8_to_utf16(utf8, kMaxUnits * 4), out;
  for (char16_t u : all) {
    if (u == u'\r' || u == u'\n') break;
    if (u >= 0x20 && u != 0x7F) out += u;
  }
  return out;
}

struct layout {
  host_rect prompt, edit, ok, cancel;
};
layout layout_for(int32_t w) {
  return {{16, 12, w - 32, 28}, {16, 46, w - 32, 34}, {w - 236, 96, 104, 36}, {w - 120, 96, 104, 36}};
}
bool inside(const host_rect& r, int32_t x, int32_t y) { return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h; }

// Tab order of the window's controls.
enum { kFocusEdit = 0, kFocusOk = 1, kFocusCancel = 2, kFocusStops = 3 };

host_rect intersect(const host_rect& a, const host_rect& b) {
  int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int32_t x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

struct osk_window {
  host_window* w = nullptr;
  host_font* font = nullptr;
  layout L{};
  int32_t width = kWidth, height = kHeight;
  std::string prompt;
  edit_line edit;
  std::string composition;
  int pressed = 0;  // the button the mouse went down on
  bool dragging = false;  // the mouse went down in the edit line and is still held
  int focus = kFocusEdit;
  uint64_t opened = 0;
  uint64_t caret_epoch = 0;  // the caret shows from here on, then blinks
  bool caret_drawn = false;
  uint32_t keys_logged = 0;
  bool entered = false;
  std::u16string result;
  std::vector<uint8_t> pixels;
  int32_t scroll = 0;  // pixels of the edit text scrolled out on the left
  int32_t text_origin = 0;  // x of the edit text's first unit, as last drawn

  uint64_t elapsed() const { return now_ms() - opened; }
  host_image image() { return {pixels.data(), uint32_t(width), uint32_t(height), uint32_t(width) * 4}; }
  host_rect inner() const { return {L.edit.x + 2, L.edit.y + 2, L.edit.w - 4, L.edit.h - 4}; }
  int32_t width_of(size_t units) const { return std::max(0, host_text_width(font, utf8_of(edit.text, units).c_str())); }

  bool caret_on() const { return focus == kFocusEdit && (now_ms() - caret_epoch) / kCaretBlinkMs % 2 == 0; }
  // Milliseconds until the caret next shows or hides.
  uint64_t until_blink() const { return kCaretBlinkMs - (now_ms() - caret_epoch) % kCaretBlinkMs; }
  void caret_moved() { caret_epoch = now_ms(); }

  // The unit boundary nearest to window x in the edit line.
  size_t unit_at(int32_t x) const {
    size_t best = 0;
    int32_t best_d = INT32_MAX;
    for (size_t i = 0;; i = edit.after(i)) {
      int32_t d = std::abs(text_origin + width_of(i) - x);
      if (d < best_d) best = i, best_d = d;
      if (i >= edit.text.size()) break;
    }
    return best;
  }

  void frame(const host_rect& r, uint32_t edge, int thickness) {
    host_image img = image();
    for (int i = 0; i < thickness; ++i) {
      host_image_fill(img, {r.x + i, r.y + i, r.w - 2 * i, 1}, edge);
      host_image_fill(img, {r.x + i, r.y + r.h - 1 - i, r.w - 2 * i, 1}, edge);
      host_image_fill(img, {r.x + i, r.y + i, 1, r.h - 2 * i}, edge);
      host_image_fill(img, {r.x + r.w - 1 - i, r.y + i, 1, r.h - 2 * i}, edge);
    }
  }
  // The dotted rectangle of the control with the keyboard focus.
  void focus_ring(const host_rect& r) {
    host_image img = image();
    for (int32_t x = r.x; x < r.x + r.w; x += 2) {
      host_image_fill(img, {x, r.y, 1, 1}, kInk);
      host_image_fill(img, {x, r.y + r.h - 1, 1, 1}, kInk);
    }
    for (int32_t y = r.y; y < r.y + r.h; y += 2) {
      host_image_fill(img, {r.x, y, 1, 1}, kInk);
      host_image_fill(img, {r.x + r.w - 1, y, 1, 1}, kInk);
    }
  }
  void button(const host_rect& r, const char* label, bool is_default, bool focused) {
    host_image img = image();
    host_image_fill(img, r, kButtonFace);
    frame(r, is_default ? kDefaultEdge : kButtonEdge, is_default ? 2 : 1);
    if (focused) focus_ring({r.x + 4, r.y + 4, r.w - 8, r.h - 8});
    int tw = std::max(0, host_text_width(font, label));
    int lh = host_font_line_height(font);
    host_text_draw(font, label, kInk, r.x + (r.w - tw) / 2, r.y + (r.h - lh) / 2, r, img);
  }
  void draw() {
    pixels.assign(size_t(width) * height * 4, 0);
    host_image img = image();
    host_image_fill(img, {0, 0, width, height}, kFace);
    host_text_draw(font, prompt.c_str(), kInk, L.prompt.x, L.prompt.y, L.prompt, img);
    // The edit control: a sunken edge, the text scrolled so that the caret shows.
    host_image_fill(img, L.edit, kPaper);
    frame(L.edit, kEdge, 1);
    host_rect in = inner();
    int lh = host_font_line_height(font);
    int32_t ty = L.edit.y + (L.edit.h - lh) / 2;
    std::string shown = utf8_of(edit.text, edit.caret) + composition + utf8_of(edit.text.substr(edit.caret));
    int32_t caret_x = std::max(0, host_text_width(font, (utf8_of(edit.text, edit.caret) + composition).c_str()));
    int32_t room = in.w - 6;
    if (caret_x - scroll > room) scroll = caret_x - room;
    if (caret_x < scroll) scroll = caret_x;
    int32_t tx = in.x + 2 - scroll;
    text_origin = tx;
    // The selection shows while the edit line has the focus: paper on the highlight.
    if (focus == kFocusEdit && edit.has_selection() && composition.empty()) {
      int32_t x0 = tx + width_of(edit.lo()), x1 = tx + width_of(edit.hi());
      host_rect sel = intersect({x0, ty, x1 - x0, lh}, in);
      host_image_fill(img, sel, kSelect);
      host_text_draw(font, shown.c_str(), kInk, tx, ty, intersect(in, {in.x, in.y, x0 - in.x, in.h}), img);
      host_text_draw(font, shown.c_str(), kInk, tx, ty, intersect(in, {x1, in.y, in.x + in.w - x1, in.h}), img);
      host_text_draw(font, shown.c_str(), kPaper, tx, ty, sel, img);
    } else {
      host_text_draw(font, shown.c_str(), kInk, tx, ty, in, img);
    }
    if (!composition.empty()) {
      int32_t from = std::max(0, host_text_width(font, utf8_of(edit.text, edit.caret).c_str()));
      host_rect line{tx + from, ty + lh - 1, caret_x - from, 1};
      host_image_fill(img, {std::max(line.x, in.x), line.y, std::min(line.w, in.x + in.w - line.x), 1}, kInk);
    }
    caret_drawn = caret_on();
    if (caret_drawn && inside(in, tx + caret_x, ty)) host_image_fill(img, {tx + caret_x, ty, 1, lh}, kInk);
    // The focused button is the default one; otherwise OK is.
    bool cancel_default = focus == kFocusCancel;
    button(L.ok, "OK", !cancel_default, focus == kFocusOk);
    button(L.cancel, "Cancel", cancel_default, focus == kFocusCancel);
    host_window_present_rgba8(w, pixels.data(), uint32_t(width), uint32_t(height), uint32_t(width) * 4);
  }

  void command(int id) {
    entered = id == kButtonOk;
    result = edit.text.substr(0, kMaxUnits);
    std::printf("[cellOskDialog] %s pressed after %llu ms\n", entered ? "OK" : "Cancel",
                (unsigned long long)elapsed());
    host_window_destroy(w);
  }
  void close_request() {
    std::printf("[cellOskDialog] window closed after %llu ms\n", (unsigned long long)elapsed());
    entered = false;
    host_window_destroy(w);
  }
  void copy() {
    if (edit.has_selection()) host_clipboard_set(utf8_of(edit.selected()).c_str());
  }
  void cut() {
    copy();
    if (edit.has_selection()) edit.erase_selection();
  }
  void paste() {
    std::string clip;
    if (host_clipboard_get(&clip)) edit.insert(pasted_line(clip));
  }
  // Key-downs: logged, then Enter and Escape filtered, then focus and edit keys.
  void key(const host_window_msg& m) {
    bool repeat = m.lparam & host_key_repeat_bit;
    uint64_t t = elapsed();
    g_keys_seen.fetch_add(1);
    if (keys_logged < kKeyLogLines) {
      keys_logged++;
      std::printf("[cellOskDialog] key 0x%02X%s +%llu ms\n", m.wparam, repeat ? " (repeat)" : "",
                  (unsigned long long)t);
    }
    uint32_t vk = m.wparam;
    if (vk == host_vk_return || vk == host_vk_escape) {
      // A key still held from the game must not close the window at once.
      if (t < kKeyFilterMs || repeat) return;
      if (vk == host_vk_escape) return command(kButtonCancel);
      return command(focus == kFocusCancel ? kButtonCancel : kButtonOk);  // the default button
    }
    if (m.message != host_wm_keydown) return;
    bool shift = m.mods & host_mk_shift, ctrl = m.mods & host_mk_control;
    if (vk == host_vk_tab) {
      focus = (focus + (shift ? kFocusStops - 1 : 1)) % kFocusStops;
      if (focus == kFocusEdit) edit.select_all();  // as a dialog selects an edit line it tabs into
      caret_moved();
      return draw();
    }
    if (focus != kFocusEdit) {
      if (vk == host_vk_space && !repeat) command(focus == kFocusOk ? kButtonOk : kButtonCancel);
      return;
    }
    if (ctrl) {
      switch (vk) {
        case 'A': edit.select_all(); break;
        case 'C':
        case host_vk_insert: copy(); break;
        case 'X': cut(); break;
        case 'V': paste(); break;
        default: return;
      }
    } else {
      switch (vk) {
        case host_vk_back: edit.backspace(); break;
        case host_vk_delete: shift ? cut() : edit.erase_forward(); break;
        case host_vk_insert:
          if (!shift) return;
          paste();
          break;
        case host_vk_home: edit.move(0, shift); break;
        case host_vk_end: edit.move(edit.text.size(), shift); break;
        case host_vk_left:
          edit.move(!shift && edit.has_selection() ? edit.lo() : edit.before(edit.caret), shift);
          break;
        case host_vk_right:
          edit.move(!shift && edit.has_selection() ? edit.hi() : edit.after(edit.caret), shift);
          break;
        default: return;
      }
    }
    caret_moved();
    draw();
  }
  void mouse(const host_window_msg& m) {
    int hit = inside(L.ok, m.x, m.y) ? kButtonOk : inside(L.cancel, m.x, m.y) ? kButtonCancel : 0;
    if (m.message == host_wm_lbuttondown) {
      pressed = hit;
      if (inside(L.edit, m.x, m.y)) {
        // Shift+click extends the selection; a drag from here selects.
        focus = kFocusEdit;
        edit.move(unit_at(m.x), m.mods & host_mk_shift);
        dragging = true;
      } else if (hit) {
        focus = hit == kButtonOk ? kFocusOk : kFocusCancel;
      }
      caret_moved();
      return draw();
    }
    if (m.message == host_wm_mousemove) {
      if (!dragging) return;  // held since it went down in the edit line
      size_t at = unit_at(m.x);
      if (at == edit.caret) return;
      edit.move(at, true);
      caret_moved();
      return draw();
    }
    dragging = false;
    // A button fires when the mouse is let go over the button it went down on.
    int was = pressed;
    pressed = 0;
    if (was && was == hit) command(was);
  }
  // Answers false once the window is gone.
  bool handle(const host_window_msg& m) {
    switch (m.message) {
      case host_wm_keydown:
      case host_wm_syskeydown: key(m); break;
      case host_wm_char:
      case host_wm_ime_char:
        if (focus != kFocusEdit) break;  // a button takes no text
        composition.clear();
        edit.type(m.wparam);
        caret_moved();
        draw();
        break;
      case host_wm_ime_composition:
        if (focus != kFocusEdit) break;
        composition = m.text;
        draw();
        break;
      case host_wm_lbuttondown:
      case host_wm_lbuttonup:
      case host_wm_mousemove: mouse(m); break;
      case host_wm_close: close_request(); break;
      case host_wm_destroy: return false;
      case host_wm_quit: return false;
      default: break;
    }
    return host_window_alive(w);
  }
};

// A scripted user: text as typed, and keys in braces ("{Tab}", "{Shift+Tab}",
// "{Ctrl+V}", "{Space}", "{Left}", ...); braces that name no key are typed.
void osk_play_script(host_window* w, const char* script) {
  static const struct {
    const char* name;
    uint32_t vk;
  } kNames[] = {{"Tab", host_vk_tab},       {"Space", host_vk_space}, {"Left", host_vk_left},
                {"Right", host_vk_right},   {"Home", host_vk_home},   {"End", host_vk_end},
                {"Back", host_vk_back},     {"Delete", host_vk_delete}, {"Insert", host_vk_insert},
                {"Enter", host_vk_return},  {"Escape", host_vk_escape}};
  std::string text;
  auto flush = [&] {
    if (!text.empty()) host_window_inject_text(w, text.c_str());
    text.clear();
  };
  for (const char* p = script; *p;) {
    const char* close = *p == '{' ? std::strchr(p, '}') : nullptr;
    if (!close) {
      text += *p++;
      continue;
    }
    std::string token(p + 1, close);
    std::vector<uint32_t> mods;
    for (;;) {
      if (token.rfind("Shift+", 0) == 0) {
        mods.push_back(host_vk_shift);
        token.erase(0, 6);
      } else if (token.rfind("Ctrl+", 0) == 0) {
        mods.push_back(host_vk_control);
        token.erase(0, 5);
      } else {
        break;
      }
    }
    uint32_t vk = 0;
    for (const auto& n : kNames)
      if (token == n.name) vk = n.vk;
    // A letter or digit is a key only with a modifier ("{Ctrl+V}"); alone it is text.
    if (token.size() == 1 && !mods.empty() && std::isalnum(static_cast<unsigned char>(token[0])))
      vk = uint32_t(std::toupper(static_cast<unsigned char>(token[0])));
    if (!vk) {
      text += *p++;
      continue;
    }
    flush();
    for (uint32_t m : mods) host_window_inject_key(w, m, true, false);
    host_window_inject_key(w, vk, true, false);
    host_window_inject_key(w, vk, false, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) host_window_inject_key(w, *it, false, false);
    p = close + 1;
  }
  flush();
}

// The game window: the renderer's, else any other window of the process.
host_window* game_window() {
  host_window* g = host_window_find(kGameClass);
  return g ? g : host_window_find_other(nullptr);
}

// Centred on the game window (on the display without one), kept inside the usable
// area of the display that holds the centre.
void placement(host_window* game, int32_t* x, int32_t* y) {
  host_rect ref;
  if (!game || host_window_minimized(game) || !host_window_rect(game, &ref)) {
    if (!host_display_bounds(0, 0, &ref)) ref = {};
  }
  int32_t cx = int32_t((int64_t(ref.x) + (int64_t(ref.x) + ref.w)) / 2);
  int32_t cy = int32_t((int64_t(ref.y) + (int64_t(ref.y) + ref.h)) / 2);
  host_rect work;
  if (host_display_usable_area(cx, cy, &work)) {
    cx = std::max(cx, work.x + kHalfW);
    cx = std::min(cx, work.x + work.w - kHalfW);
    cy = std::max(cy, work.y + kHalfH);
    cy = std::min(cy, work.y + work.h - kHalfH);
  }
  *x = cx - kHalfW;
  *y = cy - kHalfH;
}

int osk_window_run(const osk_window_request& req, std::u16string* text) {
  // Nobody would see a window of the offscreen driver: answer as if it could not be made.
  if (!host_video_attended()) return -1;
  host_window* game = game_window();
  host_window_desc d;
  d.class_name = kClass;
  d.title = kTitle;
  placement(game, &d.x, &d.y);
  d.width = kWidth;
  d.height = kHeight;
  d.topmost = true;
  d.text_input = true;
  osk_window win;
  win.w = host_window_create(d, 5000);
  if (!win.w) return -1;
  host_rect r;
  host_window_rect(win.w, &r);
  std::printf("[cellOskDialog] input window at (%d,%d) %dx%d, game window %p t=%.3f\n", r.x, r.y, r.w, r.h,
              static_cast<void*>(game), seconds_now());
  win.width = r.w > 0 ? r.w : kWidth;
  win.height = r.h > 0 ? r.h : kHeight;
  win.L = layout_for(win.width);
  win.font = host_font_open_ui(kFontPixels);
  win.prompt = utf8_of(req.prompt);
  win.edit.text = req.initial;
  win.edit.select_all();
  win.edit.limit = std::clamp<uint32_t>(req.max_length, 1, kMaxUnits);
  win.caret_moved();
  win.draw();
  host_window_raise(win.w);
  win.opened = now_ms();
  bool close_now;
  {
    std::lock_guard<std::mutex> l(g_open_lock);
    g_open = win.w;
    g_open_id = req.id;
    close_now = g_close_pending == req.id;
  }
  g_taking_keys = true;
  if (close_now) host_window_request_close(win.w);
  // Runs of the whole program in tests: a scripted user types the text and its keys,
  // then presses Enter once the filter lets it through.
  const char* scripted = env_str("PS3_OSK_TYPE");
  bool enter_due = scripted != nullptr;
  if (scripted) osk_play_script(win.w, scripted);
  host_window_msg m;
  for (;;) {
    // Checked on every turn: a steady stream of other messages must not hold it back.
    if (enter_due && win.elapsed() > kKeyFilterMs) {
      enter_due = false;
      host_window_inject_key(win.w, host_vk_return, true, false);
    }
    // Wakes for the caret's blink while nothing else comes.
    int64_t wait_ms = enter_due ? 20 : int64_t(std::min<uint64_t>(win.until_blink(), 50));
    if (host_window_wait(&m, wait_ms) && m.window == win.w && !win.handle(m)) break;
    if (win.focus == kFocusEdit && win.caret_on() != win.caret_drawn) win.draw();
  }
  g_taking_keys = false;
  {
    std::lock_guard<std::mutex> l(g_open_lock);
    g_open = nullptr;
    g_last_done = std::max(g_last_done, req.id);
  }
  host_window_destroy(win.w);
  host_font_close(win.font);
  if (host_window_alive(game)) host_window_raise(game);
  if (!win.entered) return kOskCancelled;
  *text = win.result;
  return kOskEntered;
}

void osk_window_close(uint64_t id) {
  std::lock_guard<std::mutex> l(g_open_lock);
  if (g_open && g_open_id == id)
    host_window_request_close(g_open);
  else if (id > g_last_done)
    g_close_pending = id;  // its window is still being made: it closes as it opens
}
}  // namespace

void osk_window_install() {
  g_osk_window.run = osk_window_run;
  g_osk_window.close = osk_window_close;
}

bool osk_window_taking_keys_for_tests() { return g_taking_keys.load(); }
uint32_t osk_window_keys_seen_for_tests() { return g_keys_seen.load(); }
