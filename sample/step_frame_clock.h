// The frame-clock step: a vblank and a flip handler recording into guest words,
// a flip requested at once, and sleeps until the handlers saw the flip through the pump.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::frame_clock {
constexpr uint32_t kText = text_block(kBlockFrameClock);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnVblankHandler = kText + 0x100;
constexpr uint32_t kFnFlipHandler = kText + 0x180;
// Import stubs.
constexpr uint32_t kFnStubSetVBlankHandler = kText + 0x800;
constexpr uint32_t kFnStubSetFlipHandler = kText + 0x820;
constexpr uint32_t kFnStubSetFlipImmediate = kText + 0x840;
constexpr uint32_t kFnStubGetFlipStatus = kText + 0x860;
constexpr uint32_t kFnStubGetVBlankCount = kText + 0x880;
constexpr uint32_t kFunctions[] = {kFnStep,
                                   kFnVblankHandler,
                                   kFnFlipHandler,
                                   kFnStubSetVBlankHandler,
                                   kFnStubSetFlipHandler,
                                   kFnStubSetFlipImmediate,
                                   kFnStubGetFlipStatus,
                                   kFnStubGetVBlankCount};

constexpr uint32_t kData = data_block(kBlockFrameClock);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kOpdVblankHandler = kData + 0x08;
constexpr uint32_t kOpdFlipHandler = kData + 0x10;
constexpr uint32_t kStrLine = kData + 0x40;     // 0xC0 bytes
constexpr uint32_t kStrFailed = kData + 0x100;  // 0x40 bytes
constexpr const char* kLine =
    "sample: flip handler saw 0 then 1, flip status 0, vblank handler saw rising counts, "
    "vblank count rose between two reads";

// What the handlers record.
constexpr uint32_t kBss = bss_block(kBlockFrameClock);
constexpr uint32_t kVblankCalls = kBss + 0x00;  // u32 calls of the vblank handler
constexpr uint32_t kVblankLast = kBss + 0x04;   // u32 the count it was last called with
constexpr uint32_t kVblankRises = kBss + 0x08;  // u32 calls with a count above the last one
constexpr uint32_t kFlipCalls = kBss + 0x0C;    // u32 calls of the flip handler
constexpr uint32_t kFlipArgs = kBss + 0x10;     // u32 x 4: its first arguments

// The step sleeps 1 ms at a time (each sleep runs the graphics pump) until its
// handlers have seen the flip; a lost flip fails the step after about 10 s.
constexpr uint32_t kSleepUs = 1000;
constexpr uint32_t kSleepsMax = 10000;

constexpr uint32_t kNidSetVBlankHandler = 0xA91B0402;
constexpr uint32_t kNidSetFlipHandler = 0xA41EF7E8;
constexpr uint32_t kNidSetFlipImmediate = 0xACEE8542;
constexpr uint32_t kNidGetFlipStatus = 0x72A577CE;
constexpr uint32_t kNidGetVBlankCount = 0x723BBC7E;
}  // namespace sample::frame_clock

void func_00012000(ppu_context* ctx);
void func_00012100(ppu_context* ctx);
void func_00012180(ppu_context* ctx);
void func_00012800(ppu_context* ctx);
void func_00012820(ppu_context* ctx);
void func_00012840(ppu_context* ctx);
void func_00012860(ppu_context* ctx);
void func_00012880(ppu_context* ctx);
