// The audio step: a 2-channel, 8-block port kept a ring ahead with a 1 kHz tone at
// half scale for 48 notify events (one per mixed block), then closed.
#pragma once
#include <cmath>
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::audio {
// In the smoothing block's spare room (past its step function).
constexpr uint32_t kText = text_block(kBlockSmoothing) + 0x400;
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnStubs = kText + 0x400;
constexpr uint32_t kStubNids[] = {
    0x0B168F92,  // cellAudioInit
    0xCA5AC370,  // cellAudioQuit
    0xCD7BC431,  // cellAudioPortOpen
    0x4129FE2D,  // cellAudioPortClose
    0x89BE28F2,  // cellAudioPortStart
    0x5B1E2C73,  // cellAudioPortStop
    0x74A66AF0,  // cellAudioGetPortConfig
    0x04AF134E,  // cellAudioCreateNotifyEventQueue
    0xFF3626FD,  // cellAudioRemoveNotifyEventQueue
};
enum stub_index : uint32_t { kInit, kQuit, kOpen, kClose, kStart, kStop, kConfig, kCreateQueue, kRemoveQueue,
                             kStubCount };
constexpr uint32_t stub(uint32_t i) { return kFnStubs + 0x20 * i; }
constexpr uint32_t kFunctions[] = {kFnStep, stub(0), stub(1), stub(2), stub(3), stub(4),
                                   stub(5), stub(6), stub(7), stub(8)};
static_assert(sizeof kStubNids / sizeof kStubNids[0] == kStubCount);

constexpr uint32_t kData = data_block(kBlockSmoothing) + 0x300;
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kParam = kData + 0x08;    // {u64 channels 2, u64 blocks 8}
constexpr uint32_t kStrLine = kData + 0x20;  // 0x60 bytes
constexpr uint32_t kStrFailed = kData + 0x80;  // 0x40 bytes
constexpr uint32_t kTone = kData + 0xC0;     // 48 big-endian floats: one period of 1 kHz at 48 kHz
constexpr const char* kLine = "sample: cellAudio port 0 mixed 48 blocks of a 1 kHz tone, one notify event each";
constexpr uint32_t kPeriod = 48, kEvents = 48, kBlocks = 8;
inline float tone(uint32_t i) { return 0.5f * float(std::sin(2.0 * 3.14159265358979323846 * double(i) / 48.0)); }

constexpr uint32_t kBss = bss_block(kBlockSmoothing) + 0x240;
constexpr uint32_t kPort = kBss + 0x00;     // u32
constexpr uint32_t kQueue = kBss + 0x04;    // u32
constexpr uint32_t kKey = kBss + 0x08;      // u64
constexpr uint32_t kConfigRec = kBss + 0x20;  // 32-byte port configuration
constexpr uint32_t kEventRec = kBss + 0x40;  // unused receive record
}  // namespace sample::audio

void func_0001D400(ppu_context* ctx);
void func_0001D800(ppu_context* ctx);
void func_0001D820(ppu_context* ctx);
void func_0001D840(ppu_context* ctx);
void func_0001D860(ppu_context* ctx);
void func_0001D880(ppu_context* ctx);
void func_0001D8A0(ppu_context* ctx);
void func_0001D8C0(ppu_context* ctx);
void func_0001D8E0(ppu_context* ctx);
void func_0001D900(ppu_context* ctx);
