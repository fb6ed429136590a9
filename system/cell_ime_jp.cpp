// The input method: four instances that collect UTF-16 units and convert nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"

namespace {
// Gives the guest up to four input buffers at once, where a handle is simply an index into g_ime.
// Opening claims the lowest free slot, and the other calls reach it through with_open, which
// rejects a stale or out-of-range handle before touching it. Typed units append to or shorten one
// array, and both string getters copy from that same array. All slots share g_lock.
constexpr uint32_t kBadArg = 0x80040603, kFull = 0x80040604;
// kMaxHeld stays one below kUnits, so an append at count 254 fills index 254 and the next one is
// refused.
constexpr uint32_t kInstances = 4, kUnits = 256, kMaxHeld = 255;

struct ime {
  bool open = false;
  uint32_t mode = 0;
  char16_t input[kUnits] = {};
  // Only input[0] up to input[count - 1] is live; Reset and Backspace lower the count and leave
  // the old units in place.
  uint32_t count = 0;
};
std::mutex g_lock;
ime g_ime[kInstances];

// The calls on an open instance: an unknown or closed handle answers kBadArg; fn
// answers the rest. Lock held while fn runs.
template <typename Fn>
uint64_t with_open(uint64_t handle, Fn&& fn) {
  std::lock_guard<std::mutex> l(g_lock);
  if (handle >= kInstances || !g_ime[handle].open) return lv2_err(kBadArg);
  return fn(g_ime[handle]);
}

// len_ea works both ways: on entry it holds the room in units, on return the units copied. With 5
// held and room for 3, three units are copied and 3 is written back. No terminator is added.
uint64_t get_string(uint64_t h, uint64_t buf, uint64_t len_ea) {
  return with_open(h, [&](ime& m) -> uint64_t {
    if (!buf || !len_ea || !guest_range_ok(len_ea, 4)) return lv2_err(kBadArg);
    uint32_t n = std::min(m.count, guest_read32(uint32_t(len_ea)));
    // The check covers the clamped count at two bytes a unit, so 3 units need 6 valid bytes
    // whatever room the caller claimed.
    if (!guest_range_ok(buf, 2ull * n)) return lv2_err(kBadArg);
    for (uint32_t i = 0; i < n; i++) guest_write16(uint32_t(buf + 2 * i), uint16_t(m.input[i]));
    guest_write32(uint32_t(len_ea), n);
    return 0;
  });
}
}  // namespace

uint64_t cellImeJpOpen(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // The handle pointer is required and the mode pointer optional. Both are checked before a slot
  // is claimed, so a bad pointer cannot leave one occupied.
  if (!r4 || !guest_range_ok(r4, 4) || (r3 && !guest_range_ok(r3, 4))) return lv2_err(kBadArg);
  std::lock_guard<std::mutex> l(g_lock);
  uint32_t i = 0;
  while (i < kInstances && g_ime[i].open) i++;
  if (i == kInstances) return lv2_err(kFull);
  std::printf("[cellImeJp] Open()\n");
  // Close clears only the open flag, so the previous user's text and mode are wiped here.
  g_ime[i] = ime{};
  g_ime[i].open = true;
  g_ime[i].mode = r3 ? guest_read32(uint32_t(r3)) : 0;
  guest_write32(uint32_t(r4), i);
  return 0;
}
TW_HLE_MAIN(cellImeJpOpen, cellImeJpOpen);

uint64_t cellImeJpClose(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return with_open(r3, [&](ime& m) -> uint64_t {
    std::printf("[cellImeJp] Close(%u)\n", uint32_t(r3));
    m.open = false;
    return 0;
  });
}
TW_HLE_MAIN(cellImeJpClose, cellImeJpClose);

uint64_t cellImeJpReset(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return with_open(r3, [](ime& m) -> uint64_t {
    // The input mode survives a reset.
    m.count = 0;
    return 0;
  });
}
TW_HLE_MAIN(cellImeJpReset, cellImeJpReset);

uint64_t cellImeJpSetInputMode(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  return with_open(r3, [&](ime& m) -> uint64_t {
    m.mode = uint32_t(r4);
    return 0;
  });
}
TW_HLE_MAIN(cellImeJpSetInputMode, cellImeJpSetInputMode);

uint64_t cellImeJpGetInputMode(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  return with_open(r3, [&](ime& m) -> uint64_t {
    if (!r4 || !guest_range_ok(r4, 4)) return lv2_err(kBadArg);
    guest_write32(uint32_t(r4), m.mode);
    return 0;
  });
}
TW_HLE_MAIN(cellImeJpGetInputMode, cellImeJpGetInputMode);

uint64_t cellImeJpAddChar(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return with_open(r3, [&](ime& m) -> uint64_t {
    if (m.count >= kMaxHeld) return lv2_err(kFull);
    // Only the low 16 bits are kept; a character above U+FFFF takes two calls, one for each
    // surrogate.
    m.input[m.count++] = char16_t(r4);
    return 0;
  });
}
TW_HLE_MAIN(cellImeJpAddChar, cellImeJpAddChar);

uint64_t cellImeJpBackspace(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return with_open(r3, [](ime& m) -> uint64_t {
    // Backspace on an empty buffer still succeeds, and the test keeps the unsigned count from
    // wrapping.
    if (m.count) m.count--;
    return 0;
  });
}
TW_HLE_MAIN(cellImeJpBackspace, cellImeJpBackspace);

uint64_t cellImeJpConfirm(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // Confirming only validates the handle; the text stays held and readable.
  return with_open(r3, [](ime&) -> uint64_t { return 0; });
}
TW_HLE_MAIN(cellImeJpConfirm, cellImeJpConfirm);

uint64_t cellImeJpGetInputString(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  return get_string(r3, r4, r5);
}
TW_HLE_MAIN(cellImeJpGetInputString, cellImeJpGetInputString);

uint64_t cellImeJpGetConvertedString(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  // With no conversion step, the converted text is the raw input.
  return get_string(r3, r4, r5);
}
TW_HLE_MAIN(cellImeJpGetConvertedString, cellImeJpGetConvertedString);
