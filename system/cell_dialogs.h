// The system dialogs: the message dialog (answers by itself, prints its message),
// the on-screen keyboard (a window on a thread of its own, or a preset answer) and
// the input method (collects units, converts nothing). Their turns in the pump are
// cellMsgDialog_tick and cellOskDialog_tick (system/cell_sysutil.h).
#pragma once
#include <cstdint>
#include <string>

// The message dialog's clock for its auto-dismiss deadline, in milliseconds: a seam
// so that tests need not wait. Null: the host's monotonic tick.
extern uint64_t (*g_msg_dialog_clock_ms)();

// The keyboard's window. The host window family plugs in here; while it is absent
// (run null) every window fails to open and the keyboard answers with the initial
// text, as it does for a window that cannot be created.
struct osk_window_request {
  uint64_t id;  // the dialog this window belongs to (close requests name it)
  std::u16string prompt, initial;
  uint32_t max_length;  // 1-512 units
};
constexpr int kOskEntered = 0, kOskCancelled = 1;
struct osk_window_backend {
  // Runs one window on the keyboard's own thread until it closes: kOskEntered with
  // *text the entry (at most max_length units), kOskCancelled, or a negative value,
  // the error of a window that could not be created.
  int (*run)(const osk_window_request& request, std::u16string* text) = nullptr;
  // Asks the open window of dialog id to close, as its close button does (called by
  // unload and abort on a guest thread; the window answers cancelled).
  void (*close)(uint64_t id) = nullptr;
};
extern osk_window_backend g_osk_window;

// The keyboard window drawn on the host window family (system_install puts it in
// g_osk_window). Its clock, in milliseconds, times the Enter/Escape filter and the
// key log: a seam so that tests need not wait; null: the host's monotonic tick.
void osk_window_install();
extern uint64_t (*g_osk_clock_ms)();

// UTF-8 (the keyboard's preset text from the host) to UTF-16, at most max units;
// malformed bytes become U+FFFD, and a pair that would pass max is left out.
std::u16string osk_utf8_to_utf16(const std::string& s, size_t max);

// Tests: the keyboard's state (0 idle, 1 window open, 2 result ready, 3 delivered)
// and the window threads that have not finished.
int osk_state_for_tests();
uint32_t osk_window_threads_running();
// Tests: whether a keyboard window is open and taking keys, and the key-downs it took.
bool osk_window_taking_keys_for_tests();
uint32_t osk_window_keys_seen_for_tests();
