// cellKb, cellMouse and cellKey2Char: per-device state fed by the host through the
// event entry points (nothing feeds them yet, so keyboard 0 reads as connected with
// no keys and the mice as absent), and USB HID usage codes to a US layout.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "media/cell_kb_mouse.h"
#include "media/media_hle.h"

namespace {
// Emulates the guest's keyboard, mouse and key-conversion libraries on fixed tables: two
// keyboards, two mice and four conversion handles, each table behind its own mutex. The event
// entry points fold host input into a slot and mark that device connected. The guest's data calls
// then check the init flag, the arguments and the connection, write a record into guest memory and
// clear the queue or motion they delivered. Init has to come first, since until then events are
// dropped and the other keyboard and mouse calls return an error. The two code conversions use no
// shared state and need no lock.
uint64_t err(uint32_t code) { return lv2_err(code); }

constexpr uint32_t kQueueMax = 62;
// A 12-byte header (LED, modifier and count words) plus 62 codes of two bytes makes 136 bytes.
constexpr uint32_t kKbDataSize = 12 + 2 * kQueueMax;

// The mask takes bits 1 and 5, which cellKb_keyEvent sets for usage codes 225 and 229, the left
// and right shift keys.
bool shift_held(uint32_t mods) { return (mods & 0x22) != 0; }

// ---- keyboard ----
constexpr uint32_t kKbBadArg = 0x80121202, kKbAlreadyInit = 0x80121203, kKbNotInit = 0x80121204,
                   kKbNoDevice = 0x80121205;
// State of one keyboard, guarded by g_kb_lock. Key events update held in both read modes, but the
// queue fills only in mode 1.
struct KbSlot {
  uint32_t connected;
  uint32_t read_mode;  // 1 event queue, 0 held keys
  uint32_t code_type;  // 1 characters, 0 raw codes
  // One bit per modifier key: usage code 224 + n is bit n, so code 225 gives 0x02.
  uint32_t modifiers;
  uint32_t led;
  uint8_t held[256];
  uint16_t queue[kQueueMax];
  // Number of valid entries at the front of queue. It stays at or below kQueueMax, and
  // cellKbGetData relies on that when it copies into a buffer of the same size.
  uint32_t queued;
};
std::mutex g_kb_lock;
KbSlot g_kb[2];
bool g_kb_init = false;
uint32_t g_kb_count = 0;

// ---- mouse ----
constexpr uint32_t kMouseBadArg = 0x80121302, kMouseAlreadyInit = 0x80121303, kMouseNotInit = 0x80121304,
                   kMouseNoDevice = 0x80121305;
// The info record has 12 header bytes, room for 127 two-byte values from 12 and again from 266,
// then 127 status bytes from 520: 520 + 127 = 647. The list is a count word and eight 8-byte
// entries, 68 bytes.
constexpr uint32_t kMouseInfoSize = 647, kMouseListSize = 4 + 8 * 8;
struct MouseEntry {
  uint8_t update, buttons;
  int8_t x, y, wheel, tilt;
};
// State of one mouse, guarded by g_mouse_lock. Motion adds up here between reads, while the button
// mask persists across them.
struct MouseSlot {
  uint32_t connected;
  uint32_t tablet_mode;
  uint32_t buttons;
  int32_t x, y, wheel;
  // Set by each accepted event and cleared together with the motion, so it tells whether something
  // happened since the last read.
  uint32_t updated;
  MouseEntry ring[8];
  uint32_t write_index;
  uint32_t count;
};
std::mutex g_mouse_lock;
MouseSlot g_mouse[2];
bool g_mouse_init = false;
uint32_t g_mouse_count = 0;

// Limits an accumulated total to what one signed byte of the record can hold, since a plain cast
// would wrap: 200 would come out as -56 instead of 127.
int8_t clamp8(int32_t v) { return int8_t(std::clamp(v, -128, 127)); }
void put_mouse_entry(uint32_t ea, const MouseEntry& e) {
  // Signed motion goes out as its two's complement byte, so -1 is written as 0xFF. The last three
  // bytes of the 8-byte entry are zero.
  const uint8_t bytes[8] = {e.update, e.buttons, uint8_t(e.x), uint8_t(e.y), uint8_t(e.wheel), 0, 0, 0};
  guest_write_bytes(ea, bytes, 8);
}

// ---- key to character ----
constexpr uint32_t kK2cNoHandle = 0x80121601, kK2cBadHandle = 0x80121602, kK2cNullAddr = 0x80121603;
struct Key2CharSlot {
  uint32_t in_use, arrangement, mode;
};
std::mutex g_k2c_lock;
// The index into this table is the handle the guest receives, so valid handles are 0 to 3.
Key2CharSlot g_k2c[4];
}  // namespace

// Translates by usage code range. With code 4, the result is 'a', or 'A' under shift; a code
// outside the handled ranges comes back as its own number, cut to 16 bits.
uint16_t kb_code_to_char(uint32_t code, uint32_t mods) {
  bool shift = shift_held(mods);
  if (code >= 4 && code <= 29) return uint16_t((shift ? 'A' : 'a') + (code - 4));
  if (code >= 30 && code <= 38) return uint16_t(shift ? "!@#$%^&*("[code - 30] : '1' + (code - 30));
  // On a US keyboard 0 follows 9, so code 39 cannot continue the '1' + n sequence used for codes
  // 30 to 38.
  if (code == 39) return shift ? ')' : '0';
  // Codes 40 to 44 are Enter, Escape, Backspace, Tab and Space, in that order.
  static constexpr uint8_t kControl[] = {10, 27, 8, 9, 32};
  if (code >= 40 && code <= 44) return kControl[code - 40];
  return uint16_t(code);
}

// Differs from kb_code_to_char in taking caps lock into account, in covering the punctuation keys
// and in reporting an unhandled code as false with *out left untouched.
bool key2char_convert(uint32_t code, uint32_t mods, uint32_t leds, uint16_t* out) {
  bool shift = shift_held(mods), caps = (leds & 0x02) != 0;
  if (code >= 4 && code <= 29) {
    *out = uint16_t((shift != caps ? 'A' : 'a') + (code - 4));
    return true;
  }
  if (code >= 30 && code <= 39) {
    *out = uint8_t(shift ? "!@#$%^&*()"[code - 30] : "1234567890"[code - 30]);
    return true;
  }
  static constexpr uint8_t kControl[] = {10, 27, 8, 9, 32};
  if (code >= 40 && code <= 44) {
    *out = kControl[code - 40];
    return true;
  }
  // Both strings hold twelve characters, one for each code from 45 to 56. Code 51, for example,
  // picks index 6: ';' or, with shift, ':'.
  if (code >= 45 && code <= 56) {
    *out = uint8_t(shift ? "_+{}|~:\"~<>?"[code - 45] : "-=[]\\#;'`,./"[code - 45]);
    return true;
  }
  return false;
}

// ---- cellKb ----

uint64_t cellKbInit(MEDIA_HLE_ARGS) {
  uint32_t n = uint32_t(r3);
  std::printf("[cellKb] Init(max_connect=%u)\n", n);
  std::lock_guard<std::mutex> g(g_kb_lock);
  if (g_kb_init) return err(kKbAlreadyInit);
  if (n != 1 && n != 2) return err(kKbBadArg);
  // Clears what an earlier session left behind, because cellKbEnd drops only the init flag.
  // Clearing also selects read mode 0, held keys.
  std::memset(g_kb, 0, sizeof g_kb);
  g_kb[0].connected = 1;
  g_kb[0].code_type = 1;
  g_kb_count = n;
  g_kb_init = true;
  return 0;
}
TW_HLE_MAIN(cellKbInit, cellKbInit);

// Leaves the slots as they are. They can't be read until the next cellKbInit, which clears them.
uint64_t cellKbEnd(MEDIA_HLE_ARGS) {
  std::printf("[cellKb] End()\n");
  std::lock_guard<std::mutex> g(g_kb_lock);
  if (!g_kb_init) return err(kKbNotInit);
  g_kb_init = false;
  return 0;
}
TW_HLE_MAIN(cellKbEnd, cellKbEnd);

uint64_t cellKbGetData(MEDIA_HLE_ARGS) {
  uint32_t kb = uint32_t(r3);
  guest_ptr<uint8_t> data(r4);
  std::lock_guard<std::mutex> g(g_kb_lock);
  if (!g_kb_init) return err(kKbNotInit);
  // Tested against the count given to Init, not the table size: after Init(1), keyboard 1 is a bad
  // argument here.
  if (!data || !data.valid(kKbDataSize) || kb >= g_kb_count) return err(kKbBadArg);
  uint32_t a = data.addr();
  KbSlot& s = g_kb[kb];
  if (!s.connected) {
    // An absent keyboard still gets its three header words zeroed, so a caller that ignores the
    // error finds no keys.
    for (uint32_t i = 0; i < 3; ++i) guest_write32(a + 4 * i, 0);
    return err(kKbNoDevice);
  }
  guest_write32(a, s.led);
  guest_write32(a + 4, s.modifiers);
  uint16_t codes[kQueueMax];
  uint32_t n = 0;
  // Reading the queue empties it, so each press is delivered once. Held keys are listed again on
  // later reads until released, in ascending code order and at most 62 of them.
  if (s.read_mode == 1) {
    n = s.queued;
    std::copy(s.queue, s.queue + n, codes);
    s.queued = 0;
  } else {
    for (uint32_t c = 0; c < 256 && n < kQueueMax; ++c)
      if (s.held[c]) codes[n++] = uint16_t(c);
  }
  guest_write32(a + 8, n);
  // Characters are worked out at read time from the current modifiers. Code n lands at offset 12 +
  // 2n, and memory past the last code is not written.
  for (uint32_t i = 0; i < n; ++i)
    guest_write16(a + 12 + 2 * i, s.code_type == 1 ? kb_code_to_char(codes[i], s.modifiers) : codes[i]);
  return 0;
}
TW_HLE_MAIN(cellKbGetData, cellKbGetData);

uint64_t cellKbGetInfo(MEDIA_HLE_ARGS) {
  guest_ptr<uint8_t> info(r3);
  std::lock_guard<std::mutex> g(g_kb_lock);
  if (!g_kb_init) return err(kKbNotInit);
  // The record grows with the number of keyboards, one status byte each after the 12-byte header:
  // 14 bytes for two.
  if (!info || !info.valid(12 + g_kb_count)) return err(kKbBadArg);
  uint32_t a = info.addr(), connected = 0;
  for (uint32_t i = 0; i < g_kb_count; ++i) connected += g_kb[i].connected != 0;
  guest_write32(a, g_kb_count);
  guest_write32(a + 4, connected);
  guest_write32(a + 8, 0);
  for (uint32_t i = 0; i < g_kb_count; ++i) guest_write8(a + 12 + i, g_kb[i].connected ? 1 : 0);
  return 0;
}
TW_HLE_MAIN(cellKbGetInfo, cellKbGetInfo);

namespace {
// SetReadMode and SetCodeType: the same checks, one field each.
uint64_t kb_set(const char* what, uint64_t kb, uint64_t value, uint32_t KbSlot::*field) {
  // The member pointer names the field to store into and also selects the label for the log line.
  std::printf("[cellKb] %s(port=%u, %s=%u)\n", what, uint32_t(kb),
              field == &KbSlot::read_mode ? "rmode" : "codetype", uint32_t(value));
  std::lock_guard<std::mutex> g(g_kb_lock);
  if (!g_kb_init) return err(kKbNotInit);
  if (kb > 1 || value > 1) return err(kKbBadArg);
  g_kb[kb].*field = uint32_t(value);
  return 0;
}
}  // namespace

uint64_t cellKbSetReadMode(MEDIA_HLE_ARGS) { return kb_set("SetReadMode", r3, r4, &KbSlot::read_mode); }
TW_HLE_MAIN(cellKbSetReadMode, cellKbSetReadMode);
uint64_t cellKbSetCodeType(MEDIA_HLE_ARGS) { return kb_set("SetCodeType", r3, r4, &KbSlot::code_type); }
TW_HLE_MAIN(cellKbSetCodeType, cellKbSetCodeType);

uint64_t cellKbClearBuf(MEDIA_HLE_ARGS) {
  std::lock_guard<std::mutex> g(g_kb_lock);
  if (!g_kb_init) return err(kKbNotInit);
  if (r3 > 1) return err(kKbBadArg);
  // Drops held keys and queued presses but keeps modifiers, LED state and both modes.
  std::memset(g_kb[r3].held, 0, sizeof g_kb[r3].held);
  g_kb[r3].queued = 0;
  return 0;
}
TW_HLE_MAIN(cellKbClearBuf, cellKbClearBuf);

// Feeds one press or release from the host. An event for an unknown keyboard, or one before Init,
// is dropped and still returns 0.
uint64_t cellKb_keyEvent(MEDIA_HLE_ARGS) {
  uint32_t kb = uint32_t(r3), code = uint32_t(r4);
  bool pressed = r5 != 0;
  std::lock_guard<std::mutex> g(g_kb_lock);
  if (kb > 1 || !g_kb_init) return 0;
  KbSlot& s = g_kb[kb];
  // The first event is what makes keyboard 1 appear connected, as Init connects keyboard 0 alone.
  s.connected = 1;
  if (code <= 255) s.held[code] = pressed ? 1 : 0;
  // Modifier keys also keep their bit in the mask. Code 229 shifts by 5 to give 0x20, which
  // shift_held tests.
  if (code >= 224 && code <= 231) {
    uint32_t bit = 1u << (code - 224);
    s.modifiers = pressed ? s.modifiers | bit : s.modifiers & ~bit;
    if (!pressed) return 0;
  }
  // Codes above 255 are queued as they come, cut to 16 bits.
  if (pressed && s.read_mode == 1 && s.queued < kQueueMax) s.queue[s.queued++] = uint16_t(code);
  return 0;
}
TW_HLE_MAIN(cellKb_keyEvent, cellKb_keyEvent);

// ---- cellMouse ----

uint64_t cellMouseInit(MEDIA_HLE_ARGS) {
  uint32_t n = uint32_t(r3);
  std::printf("[cellMouse] Init(max_connect=%u)\n", n);
  std::lock_guard<std::mutex> g(g_mouse_lock);
  if (g_mouse_init) return err(kMouseAlreadyInit);
  if (n != 1 && n != 2) return err(kMouseBadArg);
  // Both mice start disconnected; the first accepted event connects one.
  std::memset(g_mouse, 0, sizeof g_mouse);
  g_mouse_count = n;
  g_mouse_init = true;
  return 0;
}
TW_HLE_MAIN(cellMouseInit, cellMouseInit);

uint64_t cellMouseEnd(MEDIA_HLE_ARGS) {
  std::printf("[cellMouse] End()\n");
  std::lock_guard<std::mutex> g(g_mouse_lock);
  if (!g_mouse_init) return err(kMouseNotInit);
  g_mouse_init = false;
  return 0;
}
TW_HLE_MAIN(cellMouseEnd, cellMouseEnd);

namespace {
void mouse_clear_motion(MouseSlot& m) {
  m.x = m.y = m.wheel = 0;
  m.updated = 0;
}
// The checks of GetData and GetDataList (lock held): 0 when they pass.
uint32_t mouse_check(uint32_t mouse, guest_ptr<uint8_t> out, uint32_t size) {
  // The init test comes first, so an uninitialised library is reported even when the other
  // arguments are bad too.
  if (!g_mouse_init) return kMouseNotInit;
  if (!out || !out.valid(size) || mouse >= g_mouse_count) return kMouseBadArg;
  return 0;
}
}  // namespace

uint64_t cellMouseGetData(MEDIA_HLE_ARGS) {
  guest_ptr<uint8_t> data(r4);
  std::lock_guard<std::mutex> g(g_mouse_lock);
  if (uint32_t e = mouse_check(uint32_t(r3), data, 8)) return err(e);
  MouseSlot& m = g_mouse[r3];
  if (!m.connected) {
    put_mouse_entry(data.addr(), MouseEntry{});
    return err(kMouseNoDevice);
  }
  // Delivers the motion summed since the last read. The clear that follows keeps the next read
  // from repeating it, while the buttons stay as they are.
  put_mouse_entry(data.addr(), {uint8_t(m.updated), uint8_t(m.buttons), clamp8(m.x), clamp8(m.y), clamp8(m.wheel), 0});
  mouse_clear_motion(m);
  return 0;
}
TW_HLE_MAIN(cellMouseGetData, cellMouseGetData);

uint64_t cellMouseGetDataList(MEDIA_HLE_ARGS) {
  guest_ptr<uint8_t> list(r4);
  std::lock_guard<std::mutex> g(g_mouse_lock);
  if (uint32_t e = mouse_check(uint32_t(r3), list, kMouseListSize)) return err(e);
  MouseSlot& m = g_mouse[r3];
  uint32_t a = list.addr();
  if (!m.connected) {
    guest_write32(a, 0);
    return err(kMouseNoDevice);
  }
  // Pending motion becomes one ring entry first, so a poll without new events adds none and the
  // list can be empty.
  if (m.updated) {
    m.ring[m.write_index % 8] = {1, uint8_t(m.buttons), clamp8(m.x), clamp8(m.y), clamp8(m.wheel), 0};
    m.write_index++;
    m.count = std::min(m.count + 1, 8u);
    mouse_clear_motion(m);
  }
  guest_write32(a, m.count);
  // Finds the oldest entry still in the ring: with write_index 3 it is 0, and with 10 it would be
  // 2.
  uint32_t first = m.write_index >= 8 ? m.write_index - 8 : 0;
  for (uint32_t i = 0; i < m.count; ++i) put_mouse_entry(a + 4 + 8 * i, m.ring[(first + i) % 8]);
  m.write_index = m.count = 0;
  return 0;
}
TW_HLE_MAIN(cellMouseGetDataList, cellMouseGetDataList);

uint64_t cellMouseGetInfo(MEDIA_HLE_ARGS) {
  guest_ptr<uint8_t> info(r3);
  std::lock_guard<std::mutex> g(g_mouse_lock);
  if (!g_mouse_init) return err(kMouseNotInit);
  if (!info || !info.valid(kMouseInfoSize)) return err(kMouseBadArg);
  uint8_t rec[kMouseInfoSize] = {};
  uint32_t connected = 0;
  // Multi-byte fields are big-endian and the small values fit the last byte, hence offsets such as
  // 3, 7 and 267. Absent mice keep zeros.
  for (uint32_t i = 0; i < 2 && i < g_mouse_count; ++i) {
    if (!g_mouse[i].connected) continue;
    connected++;
    rec[12 + 2 * i] = 0x05;
    rec[13 + 2 * i] = 0x4C;
    rec[267 + 2 * i] = 1;
    rec[520 + i] = 1;
  }
  rec[3] = uint8_t(g_mouse_count);
  rec[7] = uint8_t(connected);
  guest_write_bytes(info.addr(), rec, kMouseInfoSize);
  return 0;
}
TW_HLE_MAIN(cellMouseGetInfo, cellMouseGetInfo);

uint64_t cellMouseSetTabletMode(MEDIA_HLE_ARGS) {
  std::printf("[cellMouse] SetTabletMode(port=%u, mode=%u)\n", uint32_t(r3), uint32_t(r4));
  std::lock_guard<std::mutex> g(g_mouse_lock);
  if (!g_mouse_init) return err(kMouseNotInit);
  if (r3 > 1) return err(kMouseBadArg);
  g_mouse[r3].tablet_mode = uint32_t(r4);
  return 0;
}
TW_HLE_MAIN(cellMouseSetTabletMode, cellMouseSetTabletMode);

uint64_t cellMouseClearBuf(MEDIA_HLE_ARGS) {
  std::lock_guard<std::mutex> g(g_mouse_lock);
  if (!g_mouse_init) return err(kMouseNotInit);
  if (r3 > 1) return err(kMouseBadArg);
  MouseSlot& m = g_mouse[r3];
  // Discards unread motion and list entries; pressed buttons and the connection survive.
  mouse_clear_motion(m);
  m.write_index = m.count = 0;
  return 0;
}
TW_HLE_MAIN(cellMouseClearBuf, cellMouseClearBuf);

namespace {
// The event entry points' guard and common effect: the mouse, or null when ignored.
MouseSlot* mouse_event_target(uint64_t mouse) {
  // Tests the full 64-bit index before it is used. The caller must hold g_mouse_lock, also while
  // it uses the returned pointer.
  if (mouse > 1 || !g_mouse_init) return nullptr;
  MouseSlot* m = &g_mouse[mouse];
  m->connected = 1;
  m->updated = 1;
  return m;
}
}  // namespace

uint64_t cellMouse_moveEvent(MEDIA_HLE_ARGS) {
  std::lock_guard<std::mutex> g(g_mouse_lock);
  if (MouseSlot* m = mouse_event_target(r3)) {
    // The low byte is read as signed, so 0xFF moves by -1.
    m->x += int8_t(r4);
    m->y += int8_t(r5);
  }
  return 0;
}
TW_HLE_MAIN(cellMouse_moveEvent, cellMouse_moveEvent);

uint64_t cellMouse_buttonEvent(MEDIA_HLE_ARGS) {
  std::lock_guard<std::mutex> g(g_mouse_lock);
  if (MouseSlot* m = mouse_event_target(r3)) {
    uint32_t mask = uint32_t(r4) & 0xFF;
    // A nonzero r5 presses the buttons in the mask and zero releases them; buttons outside the
    // mask keep their state.
    m->buttons = r5 ? m->buttons | mask : m->buttons & ~mask;
  }
  return 0;
}
TW_HLE_MAIN(cellMouse_buttonEvent, cellMouse_buttonEvent);

uint64_t cellMouse_wheelEvent(MEDIA_HLE_ARGS) {
  std::lock_guard<std::mutex> g(g_mouse_lock);
  if (MouseSlot* m = mouse_event_target(r3)) m->wheel += int8_t(r4);
  return 0;
}
TW_HLE_MAIN(cellMouse_wheelEvent, cellMouse_wheelEvent);

// ---- cellKey2Char ----

uint64_t cellKey2CharOpen(MEDIA_HLE_ARGS) {
  std::printf("[cellKey2char] Open(arrangement=%u)\n", uint32_t(r3));
  guest_ptr<uint32_t> out(r4);
  if (!out || !out.valid()) return err(kK2cNullAddr);
  std::lock_guard<std::mutex> g(g_k2c_lock);
  // Takes the lowest free slot. With four handles open the loop finds none and the call fails
  // without writing to the output.
  for (uint32_t h = 0; h < 4; ++h)
    if (!g_k2c[h].in_use) {
      g_k2c[h] = {1, uint32_t(r3), 0};
      out.store(h);
      return 0;
    }
  return err(kK2cNoHandle);
}
TW_HLE_MAIN(cellKey2CharOpen, cellKey2CharOpen);

namespace {
// Call with g_k2c_lock held. The range test must come first, since it keeps h from indexing past
// the table.
bool k2c_open(uint64_t h) { return h <= 3 && g_k2c[h].in_use; }
}  // namespace

uint64_t cellKey2CharClose(MEDIA_HLE_ARGS) {
  std::printf("[cellKey2char] Close(handle=%u)\n", uint32_t(r3));
  std::lock_guard<std::mutex> g(g_k2c_lock);
  if (!k2c_open(r3)) return err(kK2cBadHandle);
  g_k2c[r3] = {};
  return 0;
}
TW_HLE_MAIN(cellKey2CharClose, cellKey2CharClose);

uint64_t cellKey2CharKeyCodeToChar(MEDIA_HLE_ARGS) {
  guest_ptr<uint16_t> ch(r7);
  guest_ptr<uint32_t> count(r8);
  {
    // The lock covers just the handle check, because the conversion works on its arguments alone.
    std::lock_guard<std::mutex> g(g_k2c_lock);
    if (!k2c_open(r3)) return err(kK2cBadHandle);
  }
  if (!ch || !ch.valid() || !count || !count.valid()) return err(kK2cNullAddr);
  // The count is stored first, so a key without a character reports 0 characters and success, with
  // the character field untouched.
  count.store(0);
  uint16_t c = 0;
  if (key2char_convert(uint32_t(r6), uint32_t(r4), uint32_t(r5), &c)) {
    ch.store(c);
    count.store(1);
  }
  return 0;
}
TW_HLE_MAIN(cellKey2CharKeyCodeToChar, cellKey2CharKeyCodeToChar);

uint64_t cellKey2CharSetMode(MEDIA_HLE_ARGS) {
  std::lock_guard<std::mutex> g(g_k2c_lock);
  if (!k2c_open(r3)) return err(kK2cBadHandle);
  g_k2c[r3].mode = uint32_t(r4);
  return 0;
}
TW_HLE_MAIN(cellKey2CharSetMode, cellKey2CharSetMode);

uint64_t cellKey2CharGetMode(MEDIA_HLE_ARGS) {
  guest_ptr<uint32_t> out(r4);
  std::lock_guard<std::mutex> g(g_k2c_lock);
  if (!k2c_open(r3)) return err(kK2cBadHandle);
  if (!out || !out.valid()) return err(kK2cNullAddr);
  out.store(g_k2c[r3].mode);
  return 0;
}
TW_HLE_MAIN(cellKey2CharGetMode, cellKey2CharGetMode);

void kb_mouse_reset_for_tests() {
  {
    // The three locks are taken one after another, never nested, so this can't deadlock with a
    // call that holds one of them.
    std::lock_guard<std::mutex> g(g_kb_lock);
    std::memset(g_kb, 0, sizeof g_kb);
    g_kb_init = false;
  }
  {
    std::lock_guard<std::mutex> g(g_mouse_lock);
    std::memset(g_mouse, 0, sizeof g_mouse);
    g_mouse_init = false;
  }
  std::lock_guard<std::mutex> g(g_k2c_lock);
  std::memset(g_k2c, 0, sizeof g_k2c);
}
