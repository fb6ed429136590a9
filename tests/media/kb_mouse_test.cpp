// cellKb, cellMouse and cellKey2Char as the guest reaches them, fed through the
// host's event entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/pad.h"
#include "host/sdl.h"
#include "media/cell_kb_mouse.h"
#include "tests/support/guest_fixture.h"

namespace {
constexpr uint32_t kStack = 0x18000, kData = 0x00B00000, kInfo = 0x00B01000, kOut = 0x00B02000,
                   kOut2 = 0x00B02010;
// The result is kept at 64 bits, so failures are compared with lv2_err(code) and not with the bare
// 32-bit code.
uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args, kStack); }

// Host copy of one keyboard record: three 32-bit words at +0, +4 and +8, then n 16-bit codes from
// +12.
struct kb_data {
  uint32_t led, mods, n;
  std::u16string codes;
};

class KbMouse : public ::testing::Test {
 protected:
  // The environment cache and the call tables are reset before the calls are registered, so every
  // test starts from fresh tables. Tests find the calls by name, so registration has to come
  // before the first call().
  void SetUp() override {
    tw_test_guest_space();
    env_cache_reset();
    hle_tables_reset();
    ppu_hle_register_all();
    kb_mouse_reset_for_tests();
  }
  static void key(uint32_t code, bool down, uint32_t kb = 0) { call("cellKb_keyEvent", {kb, code, down ? 1u : 0u}); }
  // Copies at most 62 codes even if the guest record claims more, but returns n as it was read, so
  // a test still sees a wrong count. It uses EXPECT because the ASSERT macros need a function that
  // returns void.
  static kb_data kb_read(uint32_t kb = 0) {
    EXPECT_EQ(call("cellKbGetData", {kb, kData}), 0u);
    kb_data d{guest_read32(kData), guest_read32(kData + 4), guest_read32(kData + 8), {}};
    for (uint32_t i = 0; i < d.n && i < 62; ++i) d.codes += char16_t(guest_read16(kData + 12 + 2 * i));
    return d;
  }
  // The motion bytes are signed: a stored 200 reads back as -56.
  struct mouse_data {
    uint8_t update, buttons;
    int8_t x, y, wheel;
  };
  // Takes an address because the same five bytes sit at kData for cellMouseGetData and at kData +
  // 4, behind the count, for the list call.
  static mouse_data mouse_at(uint32_t ea) {
    return {guest_read8(ea), guest_read8(ea + 1), int8_t(guest_read8(ea + 2)), int8_t(guest_read8(ea + 3)),
            int8_t(guest_read8(ea + 4))};
  }
};

TEST_F(KbMouse, a_fresh_keyboard_is_connected_with_no_keys) {
  ASSERT_EQ(call("cellKbInit", {1}), 0u);
  // Filling with 0xEE first proves that the zeros below were written by the call and were not left
  // over in guest memory.
  guest_fill(kData, 0xEE, 16);
  kb_data d = kb_read();
  EXPECT_EQ(d.led, 0u);
  EXPECT_EQ(d.mods, 0u);
  EXPECT_EQ(d.n, 0u);
  ASSERT_EQ(call("cellKbGetInfo", {kInfo}), 0u);
  EXPECT_EQ(guest_read32(kInfo), 1u);
  EXPECT_EQ(guest_read32(kInfo + 4), 1u);
  EXPECT_EQ(guest_read8(kInfo + 12), 1);
}

TEST_F(KbMouse, keyboard_calls_answer_their_codes) {
  const uint32_t bad = 0x80121202, again = 0x80121203, not_init = 0x80121204, none = 0x80121205;
  struct row {
    const char* name;
    std::initializer_list<uint64_t> args;
    uint32_t want;
  };
  // The two refused Init calls must leave the library uninitialised, otherwise the Init with 2
  // further down would answer "again".
  const row before[] = {{"cellKbGetData", {0, kData}, not_init}, {"cellKbGetInfo", {kInfo}, not_init},
                        {"cellKbSetReadMode", {0, 1}, not_init}, {"cellKbClearBuf", {0}, not_init},
                        {"cellKbEnd", {}, not_init},             {"cellKbInit", {0}, bad},
                        {"cellKbInit", {3}, bad}};
  for (const row& r : before) EXPECT_EQ(call(r.name, r.args), lv2_err(r.want)) << r.name;
  ASSERT_EQ(call("cellKbInit", {2}), 0u);
  // With two keyboards allowed, index 2 is out of range and answers bad. Index 1 is in range but
  // has had no event yet, so it answers none.
  const row after[] = {{"cellKbInit", {1}, again},          {"cellKbGetData", {2, kData}, bad},
                       {"cellKbGetData", {0, 0}, bad},      {"cellKbGetInfo", {0}, bad},
                       {"cellKbSetReadMode", {2, 0}, bad},  {"cellKbSetReadMode", {0, 2}, bad},
                       {"cellKbSetCodeType", {0, 2}, bad},  {"cellKbClearBuf", {2}, bad},
                       {"cellKbGetData", {1, kData}, none}};
  for (const row& r : after) EXPECT_EQ(call(r.name, r.args), lv2_err(r.want)) << r.name;
  // End keeps the slots; the calls answer not initialised again.
  EXPECT_EQ(call("cellKbEnd", {}), 0u);
  EXPECT_EQ(call("cellKbGetData", {0, kData}), lv2_err(not_init));
}

TEST_F(KbMouse, keyboard_reports_held_keys_or_the_event_queue) {
  ASSERT_EQ(call("cellKbInit", {2}), 0u);
  key(225, true);  // left shift
  key(31, true);   // '2'
  key(4, true);    // 'a'
  // Held keys come back in code order, not press order: 225, 31, 4 were pressed and 4, 31, 225 are
  // read. Shift turns the first two into 'A' and '@'. Key 225 has no character, so it stays a
  // number, and it also sets bit 0x02 of mods.
  kb_data d = kb_read();
  EXPECT_EQ(d.mods, 0x02u);
  EXPECT_EQ(d.codes, (std::u16string{u'A', u'@', char16_t(225)}));
  ASSERT_EQ(call("cellKbSetCodeType", {0, 0}), 0u);
  // No event came in between, so this also shows that a read in this mode leaves the held keys in
  // place.
  EXPECT_EQ(kb_read().codes, (std::u16string{4, 31, 225}));
  key(225, false);
  EXPECT_EQ(kb_read().mods, 0u);
  // Queue mode: presses in order, emptied by each read; codes above 255 cut to 16 bits.
  ASSERT_EQ(call("cellKbSetReadMode", {0, 1}), 0u);
  // Keys 4 and 31 are still held here. After the clear, the next read must show just the presses
  // that follow it.
  ASSERT_EQ(call("cellKbClearBuf", {0}), 0u);
  key(5, true);
  key(5, false);
  key(0x12345, true);
  key(224, true);
  key(224, false);
  // Releases add nothing to the queue: 5 and 224 were each pressed and released but appear once.
  // 0x12345 loses its top digit and becomes 0x2345.
  EXPECT_EQ(kb_read().codes, (std::u16string{5, 0x2345, 224}));
  EXPECT_EQ(kb_read().n, 0u);
  // Repeated presses without a release each take a place, so 70 presses fill the 62 places and the
  // last 8 are lost.
  for (int i = 0; i < 70; ++i) key(6, true);
  EXPECT_EQ(kb_read().n, 62u);  // further presses dropped
  // Keyboard 1 connects by its first event, with raw codes (Init gives only
  // keyboard 0 characters); devices 2 and above are ignored.
  EXPECT_EQ(call("cellKbGetData", {1, kData}), lv2_err(0x80121205));
  key(7, true, 2);
  EXPECT_EQ(call("cellKbGetData", {1, kData}), lv2_err(0x80121205));
  key(7, true, 1);
  EXPECT_EQ(kb_read(1).codes, (std::u16string{7}));
}

TEST_F(KbMouse, code_type_1_converts_to_characters) {
  struct row {
    uint32_t code, mods;
    char16_t want;
  };
  // Codes 4 to 29 are the letters, so 29 gives 'Z' with a shift. 0x02 and 0x20 are the two shift
  // bits, and either or both (0x22) shift. Code 45 equals the ASCII hyphen, so 300 is the row that
  // clearly shows a code passed through unchanged.
  const row rows[] = {{4, 0, u'a'},  {29, 0x20, u'Z'}, {30, 0, u'1'},  {38, 0x02, u'('}, {39, 0, u'0'},
                      {39, 0x22, u')'}, {40, 0, 10},   {41, 0, 27},    {42, 0, 8},       {43, 0, 9},
                      {44, 0, 32},   {45, 0, 45},      {31, 0x02, u'@'}, {300, 0, 300}};
  for (const row& r : rows) EXPECT_EQ(kb_code_to_char(r.code, r.mods), r.want) << r.code;
}

TEST_F(KbMouse, a_fresh_mouse_is_absent) {
  ASSERT_EQ(call("cellMouseInit", {1}), 0u);
  guest_fill(kData, 0xEE, 8);
  // The call fails, yet it still clears all 8 bytes of the record, so a guest that ignores the
  // error reads no motion.
  EXPECT_EQ(call("cellMouseGetData", {0, kData}), lv2_err(0x80121305));
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(guest_read8(kData + i), 0) << i;
  guest_fill(kData, 0xEE, 4);
  EXPECT_EQ(call("cellMouseGetDataList", {0, kData}), lv2_err(0x80121305));
  EXPECT_EQ(guest_read32(kData), 0u);
  // The record is 647 bytes: a 12-byte head, 127 two-byte ids at +12, 127 more at +266 and 127
  // status bytes at +520. The fill of 700 reaches past its end, so an overrun would show.
  guest_fill(kInfo, 0xEE, 700);
  ASSERT_EQ(call("cellMouseGetInfo", {kInfo}), 0u);
  EXPECT_EQ(guest_read32(kInfo), 1u);
  EXPECT_EQ(guest_read32(kInfo + 4), 0u);
  EXPECT_EQ(guest_read8(kInfo + 520), 0);
  EXPECT_EQ(guest_read8(kInfo + 646), 0);     // zeroed first
  EXPECT_EQ(guest_read8(kInfo + 647), 0xEE);  // and no further
}

TEST_F(KbMouse, mouse_deltas_count_by_their_low_byte_and_clamp) {
  ASSERT_EQ(call("cellMouseInit", {2}), 0u);
  // The first event also connects the mouse. Each value is cut to a signed byte: 200 - 256 = -56,
  // 0x105 leaves buttons 0x05, and 0x1FF leaves 0xFF, which is -1.
  call("cellMouse_moveEvent", {0, 200, 0});  // -56
  call("cellMouse_buttonEvent", {0, 0x105, 1});
  call("cellMouse_wheelEvent", {0, 0x1FF});  // -1
  ASSERT_EQ(call("cellMouseGetData", {0, kData}), 0u);
  mouse_data m = mouse_at(kData);
  EXPECT_EQ(m.update, 1);
  EXPECT_EQ(m.buttons, 0x05);
  EXPECT_EQ(m.x, -56);
  EXPECT_EQ(m.y, 0);
  EXPECT_EQ(m.wheel, -1);
  ASSERT_EQ(call("cellMouseGetData", {0, kData}), 0u);  // motion was cleared
  m = mouse_at(kData);
  EXPECT_EQ(m.update, 0);
  EXPECT_EQ(m.x, 0);
  // The cut is made per event, but the sum is kept wider and clamped when read: 3 * 100 = 300
  // gives 127, and 3 * -128 = -384 gives -128. A sum that wrapped in a byte would give 44 for x.
  for (int i = 0; i < 3; ++i) call("cellMouse_moveEvent", {0, 100, 0x80});
  ASSERT_EQ(call("cellMouseGetData", {0, kData}), 0u);
  m = mouse_at(kData);
  EXPECT_EQ(m.x, 127);   // 300 accumulated
  EXPECT_EQ(m.y, -128);  // -384
  ASSERT_EQ(call("cellMouseGetInfo", {kInfo}), 0u);
  EXPECT_EQ(guest_read32(kInfo + 4), 1u);
  EXPECT_EQ(guest_read16(kInfo + 12), 0x054C);
  EXPECT_EQ(guest_read16(kInfo + 266), 1);
  EXPECT_EQ(guest_read8(kInfo + 520), 1);
  EXPECT_EQ(guest_read8(kInfo + 521), 0);
}

TEST_F(KbMouse, the_data_list_holds_at_most_the_one_pending_entry) {
  ASSERT_EQ(call("cellMouseInit", {1}), 0u);
  call("cellMouse_moveEvent", {0, 3, 4});
  ASSERT_EQ(call("cellMouseGetDataList", {0, kData}), 0u);
  EXPECT_EQ(guest_read32(kData), 1u);
  // The entry follows the 32-bit count, hence + 4.
  mouse_data m = mouse_at(kData + 4);
  EXPECT_EQ(m.update, 1);
  EXPECT_EQ(m.x, 3);
  EXPECT_EQ(m.y, 4);
  ASSERT_EQ(call("cellMouseGetDataList", {0, kData}), 0u);
  EXPECT_EQ(guest_read32(kData), 0u);
  // Init allowed one mouse, so index 1 is already out of range.
  EXPECT_EQ(call("cellMouseGetDataList", {1, kData}), lv2_err(0x80121302));
  EXPECT_EQ(call("cellMouseSetTabletMode", {2, 1}), lv2_err(0x80121302));
  EXPECT_EQ(call("cellMouseClearBuf", {0}), 0u);
  EXPECT_EQ(call("cellMouseInit", {1}), lv2_err(0x80121303));
  EXPECT_EQ(call("cellMouseEnd", {}), 0u);
  EXPECT_EQ(call("cellMouseGetData", {0, kData}), lv2_err(0x80121304));
  call("cellMouse_moveEvent", {0, 1, 1});  // ignored while not initialised
}

TEST_F(KbMouse, key2char_follows_the_us_layout) {
  ASSERT_EQ(call("cellKey2CharOpen", {0, kOut}), 0u);
  // The handle has to be taken now, because the loop below reuses kOut for the character count.
  const uint32_t h = guest_read32(kOut);
  struct row {
    uint32_t code, mods, leds;
    int want;  // -1: no character
  };
  // Shift and caps lock (LED bit 0x02) cancel each other for letters, so 4 with both gives 'a' and
  // with either one gives 'A'. Codes 57 and 3 have no character.
  const row rows[] = {
      {4, 0x02, 0x02, 'a'}, {4, 0, 0x02, 'A'}, {4, 0x20, 0, 'A'}, {29, 0, 0, 'z'},  {30, 0, 0, '1'},
      {39, 0, 0, '0'},      {39, 0x02, 0, ')'}, {38, 0x20, 0, '('}, {40, 0, 0, 10},  {44, 0, 0, ' '},
      {45, 0, 0, '-'},      {49, 0, 0, '\\'},  {50, 0x02, 0, '~'}, {53, 0x02, 0, '~'}, {56, 0x02, 0, '?'},
      {52, 0x02, 0, '"'},   {57, 0, 0, -1},    {3, 0, 0, -1},
  };
  for (const row& r : rows) {
    // Both outputs are filled first because they behave differently: without a character the count
    // is written as 0, while the character cell must keep its 0xEEEE. The call itself succeeds
    // either way.
    guest_write16(kOut2, 0xEEEE);
    guest_write32(kOut, 0xEEEEEEEE);
    ASSERT_EQ(call("cellKey2CharKeyCodeToChar", {h, r.mods, r.leds, r.code, kOut2, kOut}), 0u);
    EXPECT_EQ(guest_read32(kOut), r.want < 0 ? 0u : 1u) << r.code;
    EXPECT_EQ(guest_read16(kOut2), r.want < 0 ? 0xEEEE : r.want) << r.code;
  }
  EXPECT_EQ(call("cellKey2CharKeyCodeToChar", {h, 0, 0, 4, 0, kOut}), lv2_err(0x80121603));
  // h + 1 was not opened, so it counts as a bad handle, which has its own code apart from the one
  // for a null address.
  EXPECT_EQ(call("cellKey2CharKeyCodeToChar", {h + 1, 0, 0, 4, kOut2, kOut}), lv2_err(0x80121602));
  EXPECT_EQ(call("cellKey2CharSetMode", {h, 3}), 0u);
  EXPECT_EQ(call("cellKey2CharGetMode", {h, kOut2}), 0u);
  EXPECT_EQ(guest_read32(kOut2), 3u);
  EXPECT_EQ(call("cellKey2CharGetMode", {h, 0}), lv2_err(0x80121603));
}

TEST_F(KbMouse, a_fifth_key2char_handle_is_refused) {
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(call("cellKey2CharOpen", {1, kOut}), 0u);
    EXPECT_EQ(guest_read32(kOut), i);
  }
  EXPECT_EQ(call("cellKey2CharOpen", {1, kOut}), lv2_err(0x80121601));
  // All four handles are in use here, so the address error shows that the address is checked
  // before a free slot is sought.
  EXPECT_EQ(call("cellKey2CharOpen", {1, 0}), lv2_err(0x80121603));
  EXPECT_EQ(call("cellKey2CharClose", {2}), 0u);
  EXPECT_EQ(call("cellKey2CharClose", {2}), lv2_err(0x80121602));
  EXPECT_EQ(call("cellKey2CharClose", {4}), lv2_err(0x80121602));
  // Slot 2 is the one free slot and is handed out again, so a closed handle's number can return
  // with a new owner.
  ASSERT_EQ(call("cellKey2CharOpen", {1, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 2u);
}

// The unshifted codes against SDL's default keymap; Return is the one difference
// (10 here, '\r' there).
TEST_F(KbMouse, unshifted_codes_match_the_default_keymap) {
  ASSERT_EQ(host_sdl_init(host_sdl_video), 0) << host_sdl_error();
  // The ASSERT requires a character for every code from 4 to 56. Return leaves the loop body early
  // because the two tables differ there by design.
  for (uint32_t code = 4; code <= 56; ++code) {
    uint16_t c = 0;
    ASSERT_TRUE(key2char_convert(code, 0, 0, &c)) << code;
    if (code == 40) {
      EXPECT_EQ(c, 10);
      EXPECT_EQ(host_pad_default_key(code), '\r');
      continue;
    }
    EXPECT_EQ(int32_t(c), host_pad_default_key(code)) << code;
    // kb_code_to_char is held to the same answers up to code 44. Above that, just key2char_convert
    // is compared with the keymap.
    if (code <= 44) EXPECT_EQ(kb_code_to_char(code, 0), c) << code;
  }
}

// A host thread feeds key events while a guest thread reads.
TEST_F(KbMouse, key_events_from_another_thread_meet_the_reader_safely) {
  ASSERT_EQ(call("cellKbInit", {1}), 0u);
  ASSERT_EQ(call("cellKbSetReadMode", {0, 1}), 0u);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int i = 0; i < 2000; ++i) {
      // The feeder calls the host function directly. Going through key() would run on kStack, the
      // guest stack the reader is using at the same time.
      cellKb_keyEvent(0, 4 + i % 26, 1, 0, 0, 0, 0, 0);
      cellKb_keyEvent(0, 4 + i % 26, 0, 0, 0, 0, 0, 0);
    }
    done = true;
  });
  uint32_t total = 0;
  while (!done.load()) total += kb_read().n;
  feeder.join();
  // This last read collects what was queued after the loop's final read. It also keeps the total
  // above 0 if the feeder finished before the loop began.
  total += kb_read().n;
  // Of the 4000 events, only the 2000 presses are queued. The total may be lower, since presses
  // beyond 62 waiting ones are dropped, but a higher one would mean that a press was read twice.
  EXPECT_LE(total, 2000u);
  EXPECT_GT(total, 0u);
}
}  // namespace
