// The on-screen keyboard: a preset text answers at once; otherwise a window on a
// thread of its own collects the entry. The game hears of it through the status
// events 0x0502 (loaded), 0x0503 (result ready, at the pump after) and 0x0504
// (unloaded), each to slots 0-3.
//
// The window thread shares with the guest side only osk_state and, under g_lock,
// the result. It publishes under the lock and only while its own dialog's window is
// still marked open (1 -> 2): an unload that gave up on it, or an abort, has moved
// on, and a late result must neither reach the game nor overwrite a newer dialog's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/thread.h"
#include "host/time.h"
#include "system/cell_dialogs.h"
#include "system/cell_sysutil.h"

osk_window_backend g_osk_window;

namespace {
constexpr uint32_t kNotInitialised = 0x8002b301, kInitialised = 0x8002b302, kBadParam = 0x8002b303,
                   kNotLoaded = 0x8002b304, kBusy = 0x8002b105;
constexpr uint32_t kLoaded = 0x0502, kFinished = 0x0503, kUnloaded = 0x0504;
constexpr size_t kTextUnits = 512, kLogBytes = 255;
constexpr int32_t kStatusEntered = 0, kStatusCancelled = 1, kStatusAborted = 2, kStatusNoText = 3;
constexpr auto kCloseWait = std::chrono::seconds(1);

std::atomic<int> osk_state{0};  // 0 idle, 1 window open, 2 result ready, 3 delivered
std::atomic<uint32_t> g_threads_running{0};

std::mutex g_lock;
// A window thread published (or gave up). Never destroyed: a window that answers after
// its dialog went notifies unseen, and the process may exit just after.
std::condition_variable& g_window_done = *new std::condition_variable;
bool g_initialised = false, g_loaded = false;
bool g_has_default = false;
std::string g_default;
uint64_t g_dialog_id = 0;  // counts loads; a window belongs to one
std::u16string g_result;
int32_t g_status = 0;

double seconds_now() { return double(host_clock_us()) / 1e6; }

void post(uint32_t status) {
  for (uint32_t slot = 0; slot < kSysutilSlots; slot++) cellSysutilQueueEvent(slot, status, 0);
}

// A zero-ended UTF-16 guest text, at most max units, ending also where the guest
// space does.
std::u16string read_utf16(uint32_t ea, size_t max) {
  std::u16string s;
  if (!ea) return s;
  for (size_t i = 0; i < max; i++) {
    uint64_t p = uint64_t(ea) + 2 * i;
    if (!guest_range_ok(p, 2)) break;
    char16_t u = char16_t(guest_read16(uint32_t(p)));
    if (!u) break;
    s.push_back(u);
  }
  return s;
}

// For the log: at most 255 bytes, units above 127 as '?'.
std::string shown(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) {
    if (out.size() >= kLogBytes) break;
    out.push_back(u > 127 ? '?' : char(u));
  }
  return out;
}

std::u16string bytes_as_units(const std::string& s, size_t max) {
  std::u16string u;
  for (size_t i = 0; i < s.size() && i < max; i++) u.push_back(char16_t(uint8_t(s[i])));
  return u;
}

// Waits, lock held, while the window of the current dialog is open: a close request
// first, then up to a second for its thread to publish.
void close_window(std::unique_lock<std::mutex>& l) {
  if (osk_state.load() != 1) return;
  if (auto close = g_osk_window.close) close(g_dialog_id);
  g_window_done.wait_for(l, kCloseWait, [] { return osk_state.load() != 1; });
}

// The result record {s32 status; s32 capacity; u32 buffer}: the status, and the
// text with a zero unit when the status carries one. Everything is checked before
// anything is written. Lock held.
uint64_t write_result(uint32_t rec, int32_t status) {
  if (!guest_range_ok(rec, 12)) return lv2_err(kBadParam);
  int32_t capacity = int32_t(guest_read32(rec + 4));
  uint32_t buffer = guest_read32(rec + 8);
  if (capacity < 0) return lv2_err(kBadParam);
  bool text = buffer && (status == kStatusEntered || status == kStatusNoText);
  size_t n = std::min<size_t>({g_result.size(), size_t(capacity), kTextUnits - 1});
  if (text && !guest_range_ok(buffer, 2 * (n + 1))) return lv2_err(kBadParam);
  guest_write32(rec, uint32_t(status));
  if (text) {
    for (size_t i = 0; i < n; i++) guest_write16(uint32_t(buffer + 2 * i), uint16_t(g_result[i]));
    guest_write16(uint32_t(buffer + 2 * n), 0);
  }
  return 0;
}

struct window_job {
  osk_window_request request;
};

void osk_window_thread(void* arg) {
  window_job* job = static_cast<window_job*>(arg);
  const osk_window_request& req = job->request;
  std::u16string text;
  int outcome = g_osk_window.run ? g_osk_window.run(req, &text) : -1;
  if (outcome < 0) {
    std::printf("[cellOskDialog] CreateWindowExW failed (error %lu): answering with the initial text\n",
                (unsigned long)(outcome == -1 ? 0 : -outcome));
    text = req.initial;
    outcome = kOskEntered;
  }
  bool entered = outcome == kOskEntered;
  if (!entered) text.clear();
  if (text.size() > kTextUnits) text.resize(kTextUnits);
  std::printf("[cellOskDialog] %s (%u chars) t=%.3f\n", entered ? "entered" : "cancelled", unsigned(text.size()),
              seconds_now());
  {
    // Notified under the lock: whoever takes the lock next (an unload, the exit that
    // follows it) comes after this thread's last touch of the condition variable.
    std::lock_guard<std::mutex> l(g_lock);
    if (req.id == g_dialog_id && osk_state.load() == 1) {
      g_result = text;
      g_status = entered ? kStatusEntered : kStatusCancelled;
      osk_state.store(2);
    }
    g_window_done.notify_all();
  }
  delete job;
  g_threads_running.fetch_sub(1);
}

uint64_t load_async(uint32_t container, uint32_t field) {
  std::printf("[cellOskDialog] LoadAsync(container=0x%X) t=%.3f\n", container, seconds_now());
  std::unique_lock<std::mutex> l(g_lock);
  g_initialised = true;
  if (!field || !guest_range_ok(field, 12)) return lv2_err(kBadParam);
  if (g_loaded) {
    std::printf("[cellOskDialog] LoadAsync while a dialog is loaded -> BUSY\n");
    return lv2_err(kBusy);
  }
  g_loaded = true;
  uint64_t id = ++g_dialog_id;
  std::u16string prompt = read_utf16(guest_read32(field), kTextUnits);
  uint32_t initial_ea = guest_read32(field + 4);
  std::u16string initial = read_utf16(initial_ea, kTextUnits);
  uint32_t max = guest_read32(field + 8);
  if (guest_read32(field)) std::printf("[cellOskDialog] LoadAsync - Prompt: \"%s\"\n", shown(prompt).c_str());
  else std::printf("[cellOskDialog] LoadAsync - (no prompt)\n");
  if (initial_ea) std::printf("[cellOskDialog] Initial text: \"%s\"\n", shown(initial).c_str());
  if (g_has_default) {
    g_result = bytes_as_units(g_default, kTextUnits);
    std::printf("[cellOskDialog] Returning default response: \"%s\"\n", g_default.c_str());
  } else {
    g_result = initial;
  }
  g_status = kStatusEntered;
  post(kLoaded);
  const char* preset = env_str("PS3_OSK_TEXT");
  if (preset) g_result = osk_utf8_to_utf16(preset, kTextUnits);
  if (preset || g_has_default) {
    osk_state.store(2);
    return 0;
  }
  window_job* job = new window_job{{id, prompt, initial, max >= 1 && max <= 511 ? max : uint32_t(kTextUnits)}};
  osk_state.store(1);
  g_threads_running.fetch_add(1);
  host_thread* t = host_thread_start(osk_window_thread, job, 0, "osk window");
  if (!t) {
    g_threads_running.fetch_sub(1);
    delete job;
    osk_state.store(2);
    return 0;
  }
  host_thread_detach(t);
  return 0;
}
}  // namespace

std::u16string osk_utf8_to_utf16(const std::string& s, size_t max) {
  std::u16string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n && out.size() < max) {
    unsigned c = p[i];
    uint32_t cp = 0xFFFD;
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; k++) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok) {
      cp = len == 1 ? c : c & (0x7F >> len);
      for (size_t k = 1; k < len; k++) cp = (cp << 6) | (p[i + k] & 0x3F);
      static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
      // Overlong forms, surrogates and values past U+10FFFF are malformed.
      if ((len > 1 && cp < least[len]) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) ok = false;
    }
    if (!ok) {
      out.push_back(u'\uFFFD');
      i++;
      continue;
    }
    i += len;
    if (cp < 0x10000) {
      out.push_back(char16_t(cp));
    } else {
      if (out.size() + 2 > max) break;
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

int osk_state_for_tests() { return osk_state.load(); }
uint32_t osk_window_threads_running() { return g_threads_running.load(); }

uint64_t cellOskDialogInit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellOskDialog] Init()\n");
  std::lock_guard<std::mutex> l(g_lock);
  if (g_initialised) return lv2_err(kInitialised);
  g_initialised = true;
  g_loaded = false;
  return 0;
}
TW_HLE_MAIN(cellOskDialogInit, cellOskDialogInit);

uint64_t cellOskDialogEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellOskDialog] End()\n");
  std::lock_guard<std::mutex> l(g_lock);
  if (!g_initialised) return lv2_err(kNotInitialised);
  g_initialised = g_loaded = false;
  return 0;
}
TW_HLE_MAIN(cellOskDialogEnd, cellOskDialogEnd);

uint64_t cellOskDialogSetDefaultResponse(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
  if (!r3) return 0;
  std::string text = guest_read_string(uint32_t(r3), kTextUnits);
  std::lock_guard<std::mutex> l(g_lock);
  g_default = text;
  g_has_default = true;
  return 0;
}
TW_HLE_MAIN(cellOskDialogSetDefaultResponse, cellOskDialogSetDefaultResponse);

uint64_t cellOskDialogLoadAsync(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  return load_async(uint32_t(r3), uint32_t(r5));
}
TW_HLE_MAIN(cellOskDialogLoadAsync, cellOskDialogLoadAsync);

uint64_t cellOskDialogUnloadAsync(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  std::unique_lock<std::mutex> l(g_lock);
  if (!g_loaded) return lv2_err(kNotLoaded);
  std::printf("[cellOskDialog] UnloadAsync() t=%.3f\n", seconds_now());
  close_window(l);
  if (r3) {
    if (uint64_t r = write_result(uint32_t(r3), g_status)) return r;
  }
  g_loaded = false;
  osk_state.store(0);
  l.unlock();
  post(kUnloaded);
  return 0;
}
TW_HLE_MAIN(cellOskDialogUnloadAsync, cellOskDialogUnloadAsync);

uint64_t cellOskDialogAbort(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::unique_lock<std::mutex> l(g_lock);
  if (!g_loaded) return lv2_err(kNotLoaded);
  std::printf("[cellOskDialog] Abort()\n");
  close_window(l);
  g_status = kStatusAborted;
  osk_state.store(2);
  return 0;
}
TW_HLE_MAIN(cellOskDialogAbort, cellOskDialogAbort);

uint64_t cellOskDialogGetInputText(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  if (!r3) return lv2_err(kBadParam);
  std::lock_guard<std::mutex> l(g_lock);
  return write_result(uint32_t(r3), g_result.empty() ? kStatusNoText : kStatusEntered);
}
TW_HLE_MAIN(cellOskDialogGetInputText, cellOskDialogGetInputText);

uint64_t cellOskDialogGetSize(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  if (!r3 || !r4 || !guest_range_ok(r3, 4) || !guest_range_ok(r4, 4)) return lv2_err(kBadParam);
  guest_write32(uint32_t(r3), 640);
  guest_write32(uint32_t(r4), 240);
  return 0;
}
TW_HLE_MAIN(cellOskDialogGetSize, cellOskDialogGetSize);

uint64_t cellOskDialogSetInitialInputDevice(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellOskDialogSetInitialInputDevice, cellOskDialogSetInitialInputDevice);

uint64_t cellOskDialogSetInitialKeyLayout(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
  std::printf("[cellOskDialog] SetInitialKeyLayout(%u)\n", uint32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellOskDialogSetInitialKeyLayout, cellOskDialogSetInitialKeyLayout);

uint64_t cellOskDialogSetLayoutMode(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  std::printf("[cellOskDialog] SetLayoutMode(%u)\n", uint32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellOskDialogSetLayoutMode, cellOskDialogSetLayoutMode);

uint64_t cellOskDialogSetSeparateWindowOption(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellOskDialogSetSeparateWindowOption, cellOskDialogSetSeparateWindowOption);

void cellOskDialog_tick() {
  int ready = 2;
  if (osk_state.compare_exchange_strong(ready, 3)) post(kFinished);
}

uint64_t hle_cellOskDialog_tick(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  cellOskDialog_tick();
  return 0;
}
TW_HLE_MAIN(cellOskDialog_tick, hle_cellOskDialog_tick);
