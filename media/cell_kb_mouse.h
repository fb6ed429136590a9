// cellKb, cellMouse and cellKey2Char: the keyboard and mouse libraries with the
// event entry points that host code may feed, and the US-layout code conversion.
#pragma once
#include <cstdint>

// A USB HID usage code as cellKbGetData gives it with code type 1 (characters).
uint16_t kb_code_to_char(uint32_t code, uint32_t modifiers);
// cellKey2Char's conversion: false when the code has no character.
bool key2char_convert(uint32_t code, uint32_t modifiers, uint32_t leds, uint16_t* out);

// The host's entry points (also main-table rows under these names).
uint64_t cellKb_keyEvent(uint64_t kb, uint64_t code, uint64_t pressed, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t);
// Tests: every library back to its uninitialised, empty state.
void kb_mouse_reset_for_tests();
