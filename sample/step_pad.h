// The pad step: cellPad and cellKb started, port 0 and keyboard 0 read once, and
// what they report printed on one line.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::pad {
// The function names carry guest addresses, so this block must stay at 0x00042000; the
// static_assert in step_pad.cpp stops the build if it moves.
constexpr uint32_t kText = ext_text(kExtPad);
constexpr uint32_t kFnStep = kText + 0x000;
// Import stubs.
constexpr uint32_t kFnStubPadInit = kText + 0x800;
constexpr uint32_t kFnStubPadGetInfo2 = kText + 0x820;
constexpr uint32_t kFnStubPadGetData = kText + 0x840;
constexpr uint32_t kFnStubPadEnd = kText + 0x860;
constexpr uint32_t kFnStubKbInit = kText + 0x880;
constexpr uint32_t kFnStubKbGetInfo = kText + 0x8A0;
constexpr uint32_t kFnStubKbGetData = kText + 0x8C0;
constexpr uint32_t kFnStubKbEnd = kText + 0x8E0;
constexpr uint32_t kFunctions[] = {kFnStep,           kFnStubPadInit, kFnStubPadGetInfo2, kFnStubPadGetData,
                                   kFnStubPadEnd,     kFnStubKbInit,  kFnStubKbGetInfo,   kFnStubKbGetData,
                                   kFnStubKbEnd};

// The step loads these addresses into registers whole, not as offsets from r2 through toc().
constexpr uint32_t kData = ext_data(kExtPad);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kStrPad = kData + 0x40;        // 0x40 bytes each
constexpr uint32_t kStrConnected = kData + 0x80;
constexpr uint32_t kStrDisconnected = kData + 0xC0;
constexpr uint32_t kStrButtons = kData + 0x100;
constexpr uint32_t kStrStick = kData + 0x140;
constexpr uint32_t kStrComma = kData + 0x180;
constexpr uint32_t kStrKb = kData + 0x1C0;
constexpr uint32_t kStrKeys = kData + 0x200;
constexpr uint32_t kStrSep = kData + 0x240;
// Returned in r3 when a library call answers nonzero; success returns 0.
constexpr uint32_t kStrFailed = kData + 0x280;
// Indexed by a four-bit value: 10 reads the byte at +10, 'A'.
constexpr uint32_t kHexDigits = kData + 0x2C0;  // "0123456789ABCDEF"
constexpr const char* kLinePad = "sample: cellPad port 0 ";
constexpr const char* kLineButtons = ", buttons 0x";
constexpr const char* kLineStick = ", left stick ";
constexpr const char* kLineKb = "; cellKb keyboard 0 ";
constexpr const char* kLineKeys = " keys";

// Zero at start: the records the libraries fill.
constexpr uint32_t kPadData = kData + 0x400;  // 132 bytes
// Bit 0 of the word at +12 chooses between connected and disconnected for port 0.
constexpr uint32_t kPadInfo = kData + 0x500;  // 124 bytes
// The byte at +12 is nonzero when keyboard 0 is connected.
constexpr uint32_t kKbInfo = kData + 0x600;   // 19 bytes
// The word at +8 is printed as the number of keys.
constexpr uint32_t kKbData = kData + 0x700;   // 136 bytes
// Filled from the highest digit down by shifts of 12, 8, 4 and 0, so a button word of 0x0140 gives
// "0140".
constexpr uint32_t kHex = kData + 0x800;      // four digits and a zero

constexpr uint32_t kNidPadInit = 0x1CF98800;
constexpr uint32_t kNidPadGetInfo2 = 0xA703A51D;
constexpr uint32_t kNidPadGetData = 0x8B72CDA1;
constexpr uint32_t kNidPadEnd = 0x4D9B75D5;
constexpr uint32_t kNidKbInit = 0x433F6EC0;
constexpr uint32_t kNidKbGetInfo = 0x2F1774D5;
constexpr uint32_t kNidKbGetData = 0x16B5D7AC;
constexpr uint32_t kNidKbEnd = 0xBFCE3285;
}  // namespace sample::pad

void func_00042000(ppu_context* ctx);
// The overlay's flip loop also calls this stub and func_00042840, so both must keep their
// addresses and arguments.
void func_00042800(ppu_context* ctx);
void func_00042820(ppu_context* ctx);
void func_00042840(ppu_context* ctx);
void func_00042860(ppu_context* ctx);
void func_00042880(ppu_context* ctx);
void func_000428A0(ppu_context* ctx);
void func_000428C0(ppu_context* ctx);
void func_000428E0(ppu_context* ctx);
