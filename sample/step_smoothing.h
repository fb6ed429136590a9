// The smoothing step: fixtures at the title's frame and match functions call the
// 60 Hz patch points as the generated game does; the step runs one stretch of logic
// ticks through them (4 at 30 Hz, 8 at 60 Hz) with an animation time that the match
// update advances by 1.0 and a resting ball that hops 2.0 on the last tick.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::smoothing {
constexpr uint32_t kText = text_block(kBlockSmoothing);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFunctions[] = {kFnStep};
// The title's functions that carry the patch sites.
constexpr uint32_t kFnTicksPerFrame = 0x0019442C;
constexpr uint32_t kFnTickStart = 0x00634CF0;
constexpr uint32_t kFnMatchUpdate = 0x001F65AC;
constexpr uint32_t kFnAnimTime = 0x001F2D94;
constexpr uint32_t kFnBallDraw = 0x0017CB30;

constexpr uint32_t kData = data_block(kBlockSmoothing);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kStrOff = kData + 0x40;        // 0x40
constexpr uint32_t kStrPeriod = kData + 0x80;     // 0x40
constexpr uint32_t kStrUs = kData + 0xC0;         // 0x20
constexpr uint32_t kStrOf = kData + 0xE0;         // 0x10
constexpr uint32_t kStrRanOff = kData + 0xF0;     // 0x60
constexpr uint32_t kStrOn = kData + 0x150;        // 0x40
constexpr uint32_t kStrRanOn = kData + 0x190;     // 0x60
constexpr uint32_t kStrDot = kData + 0x1F0;       // 0x10
constexpr uint32_t kStrOdd = kData + 0x200;       // 0x60
constexpr uint32_t kStrBehind = kData + 0x260;    // 0x10
constexpr uint32_t kStrFailed = kData + 0x270;    // 0x40
constexpr uint32_t kStrPeriodOne = kData + 0x2B0;  // 0x40
constexpr const char* kOff = "sample: 60 Hz logic off: ";
constexpr const char* kPeriod = " logic ticks per frame, frame period ";
constexpr const char* kPeriodOne = " logic tick per frame, frame period ";
constexpr const char* kUs = " us, ";
constexpr const char* kOf = " of ";
constexpr const char* kRanOff = " match updates ran, animation times and ball unchanged";
constexpr const char* kOn = "sample: 60 Hz logic on: ";
constexpr const char* kRanOn = " match updates ran, an animation time read ";
constexpr const char* kDot = ".";
constexpr const char* kOdd = " on an odd tick, a 2.0 hop of the resting ball was drawn ";
constexpr const char* kBehind = " behind";
constexpr const char* kLineOff =
    "sample: 60 Hz logic off: 2 logic ticks per frame, frame period 33333 us, 4 of 4 match updates ran, animation "
    "times and ball unchanged\n";
constexpr const char* kLineOn =
    "sample: 60 Hz logic on: 1 logic tick per frame, frame period 16667 us, 4 of 8 match updates ran, an animation "
    "time read 3.5 on an odd tick, a 2.0 hop of the resting ball was drawn 1.0 behind\n";

constexpr uint32_t kBss = bss_block(kBlockSmoothing);
constexpr uint32_t kTicks = kBss + 0x00;      // u32 logic ticks per frame
constexpr uint32_t kPeriodUs = kBss + 0x04;   // u32 frame period
constexpr uint32_t kRan = kBss + 0x08;        // u32 match updates that ran
constexpr uint32_t kAnimOdd = kBss + 0x0C;    // u32 the last odd tick's time x 10
constexpr uint32_t kAnimRaw = kBss + 0x10;    // u32 the time the game held then x 10
constexpr uint32_t kBallX = kBss + 0x14;      // u32 drawn x of the hop x 10
constexpr uint32_t kTickState = kBss + 0x40;  // the tick function's object: the stored word at +0xC0
constexpr uint32_t kAnimObj = kBss + 0x140;   // the animated object: its time at +0x74
constexpr uint32_t kBallObj = kBss + 0x200;   // the ball: x, y, z
}  // namespace sample::smoothing

void func_0001D000(ppu_context* ctx);
void func_0019442C(ppu_context* ctx);
void func_00634CF0(ppu_context* ctx);
void func_001F65AC(ppu_context* ctx);
void func_001F2D94(ppu_context* ctx);
void func_0017CB30(ppu_context* ctx);
