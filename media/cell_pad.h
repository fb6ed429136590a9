// cellPad: up to four host game controllers on guest ports 0-3, the keyboard on
// port 0 without one, hot-plug by device GUID, test input from switches. The
// overlay neutralises the pad through pad_input_filter; tests replace the clock and
// the window state.
#pragma once
#include <cstdint>

// (port, button word = digital2 << 8 | digital1) -> non-zero for a neutral pad.
// Null until the overlay installs it.
extern uint32_t (*pad_input_filter)(uint32_t port, uint32_t buttons);

// The system tick count in milliseconds (host_tick_ms unless a test sets another);
// the process clock counts from the value it had when it was set.
void pad_set_clock(uint64_t (*tick_ms)());

// The keyboard fallback's view of the window family: whether one of our windows has
// the focus, and whether a key (by virtual-key code) is held.
struct pad_keyboard_source {
  bool (*focused)();
  bool (*key_down)(uint32_t vk);
};
void pad_set_keyboard_source(const pad_keyboard_source& s);  // tests; the window family by default

// The device poll (rate-limited to one per 4 ms, skipped while another thread polls).
void pad_poll_devices();
// Tests: back to a fresh process's state (controllers closed, GUIDs forgotten).
void pad_reset_for_tests();

uint64_t cellPadInit(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellPadGetData(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
