// The on-screen keyboard step: a text-entry dialog loaded with a prompt and an
// initial text, its result awaited through the system-utility status events, then
// unloaded with a result record, and the entered text printed.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::keyboard {
constexpr uint32_t kText = kTextSpare;
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnCallback = kText + 0x400;  // (r3 status, r4 param, r5 userdata)
// Import stubs.
constexpr uint32_t kFnStubRegisterCallback = kText + 0x800;
constexpr uint32_t kFnStubCheckCallback = kText + 0x820;
constexpr uint32_t kFnStubLoadAsync = kText + 0x840;
constexpr uint32_t kFnStubUnloadAsync = kText + 0x860;
constexpr uint32_t kFnStubUnregisterCallback = kText + 0x880;
constexpr uint32_t kFunctions[] = {kFnStep,          kFnCallback,        kFnStubRegisterCallback, kFnStubCheckCallback,
                                   kFnStubLoadAsync, kFnStubUnloadAsync, kFnStubUnregisterCallback};

constexpr uint32_t kData = data_block(kBlockHttp) + 0x280;
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kOpdCallback = kData + 0x08;
constexpr uint32_t kPrompt = kData + 0x40;    // UTF-16, 0x40 bytes
constexpr uint32_t kInitial = kData + 0x80;   // UTF-16, 0x40 bytes
constexpr uint32_t kStrLine = kData + 0xC0;   // 0x40 bytes
constexpr uint32_t kStrLineText = kData + 0x100;  // 0x40 bytes
constexpr uint32_t kStrFailed = kData + 0x140;    // 0x40 bytes
constexpr const char16_t* kPromptText = u"Your name?";
constexpr const char16_t* kInitialText = u"Player";
constexpr const char* kLine = "sample: cellOskDialog answered status ";
constexpr const char* kLineText = ", text ";

constexpr uint32_t kBss = bss_block(kBlockHttp) + 0x180;
constexpr uint32_t kStatus = kBss + 0x00;  // u32 the last status the callback saw
constexpr uint32_t kField = kBss + 0x10;   // {u32 prompt, u32 initial, u32 maximum}
constexpr uint32_t kResult = kBss + 0x20;  // {s32 status, s32 capacity, u32 buffer}
constexpr uint32_t kText16 = kBss + 0x40;  // the entry, UTF-16 (capacity units and a zero)
constexpr uint32_t kText8 = kBss + 0xC0;   // the entry with units above 127 as '?'

constexpr uint32_t kSlot = 1;
constexpr uint32_t kUserdata = 0x4F53;  // "OS"
constexpr uint32_t kMaxLength = 16;
constexpr uint32_t kCapacity = 32;  // units the result buffer takes
constexpr uint32_t kFinished = 0x0503, kUnloaded = 0x0504;
constexpr uint32_t kPumpsMax = 600;  // 10 s of frames for someone to answer a window

constexpr uint32_t kNidRegisterCallback = 0x9D98AFA0;
constexpr uint32_t kNidCheckCallback = 0x189A74DA;
constexpr uint32_t kNidOskLoadAsync = 0x7FCFC915;
constexpr uint32_t kNidOskUnloadAsync = 0x3D1E1931;
constexpr uint32_t kNidUnregisterCallback = 0x02FF3C1B;
}  // namespace sample::keyboard

void func_0001F000(ppu_context* ctx);
void func_0001F400(ppu_context* ctx);
void func_0001F800(ppu_context* ctx);
void func_0001F820(ppu_context* ctx);
void func_0001F840(ppu_context* ctx);
void func_0001F860(ppu_context* ctx);
void func_0001F880(ppu_context* ctx);
