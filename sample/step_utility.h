// The system-utility step: a YES/NO message dialog answered through the pump, a
// module loaded, checked and unloaded, and the current tick printed as RFC 3339.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::utility {
constexpr uint32_t kText = text_block(kBlockUtility);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnDialogCallback = kText + 0x400;  // (r3 button, r4 userdata)
// Import stubs.
constexpr uint32_t kFnStubMsgDialogOpen2 = kText + 0x800;
constexpr uint32_t kFnStubCheckCallback = kText + 0x820;
constexpr uint32_t kFnStubLoadModule = kText + 0x840;
constexpr uint32_t kFnStubIsLoaded = kText + 0x860;
constexpr uint32_t kFnStubUnloadModule = kText + 0x880;
constexpr uint32_t kFnStubGetCurrentTick = kText + 0x8A0;
constexpr uint32_t kFnStubFormatRfc3339 = kText + 0x8C0;
constexpr uint32_t kFunctions[] = {kFnStep,           kFnDialogCallback,   kFnStubMsgDialogOpen2,
                                   kFnStubCheckCallback, kFnStubLoadModule, kFnStubIsLoaded,
                                   kFnStubUnloadModule, kFnStubGetCurrentTick, kFnStubFormatRfc3339};

constexpr uint32_t kData = data_block(kBlockUtility);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kOpdDialogCallback = kData + 0x08;
constexpr uint32_t kStrMessage = kData + 0x40;      // 0x40 bytes
constexpr uint32_t kStrDialogLine = kData + 0x80;   // 0x40 bytes
constexpr uint32_t kStrDialogEnd = kData + 0xC0;    // 0x80 bytes
constexpr uint32_t kStrRtcLine = kData + 0x140;     // 0x40 bytes
constexpr uint32_t kStrFailed = kData + 0x180;      // 0x40 bytes
constexpr const char* kMessage = "Carry on with the sample?";
constexpr const char* kDialogLine = "sample: cellMsgDialog YES/NO answered ";
constexpr const char* kDialogEnd = " at the next pump; cellSysmodule marked RTC loaded, then unloaded";
constexpr const char* kRtcLine = "sample: cellRtc now ";

// What the step and its callback keep.
constexpr uint32_t kBss = bss_block(kBlockUtility);
constexpr uint32_t kAnswer = kBss + 0x00;  // u32 the button the callback saw (0 until it ran)
constexpr uint32_t kTick = kBss + 0x08;    // u64 the current tick
constexpr uint32_t kRfcText = kBss + 0x40;  // 0x40 bytes: the formatted tick

constexpr uint32_t kDialogYesNo = 0x10;     // the dialog type's YES/NO buttons
constexpr uint32_t kUserdata = 0x4D44;      // "MD"
constexpr uint32_t kModuleRtc = 0x09;
constexpr uint32_t kNotLoaded = 0x80012003;
constexpr uint32_t kPumpsMax = 100;  // a lost answer fails the step

constexpr uint32_t kNidMsgDialogOpen2 = 0x7603D3DB;
constexpr uint32_t kNidCheckCallback = 0x189A74DA;
constexpr uint32_t kNidSysmoduleLoadModule = 0x32267A31;
constexpr uint32_t kNidSysmoduleIsLoaded = 0x5A59E258;
constexpr uint32_t kNidSysmoduleUnloadModule = 0x112A5EE9;
constexpr uint32_t kNidRtcGetCurrentTick = 0x9DAFC0D9;
constexpr uint32_t kNidRtcFormatRfc3339 = 0xD9C0B463;
}  // namespace sample::utility

void func_00018000(ppu_context* ctx);
void func_00018400(ppu_context* ctx);
void func_00018800(ppu_context* ctx);
void func_00018820(ppu_context* ctx);
void func_00018840(ppu_context* ctx);
void func_00018860(ppu_context* ctx);
void func_00018880(ppu_context* ctx);
void func_000188A0(ppu_context* ctx);
void func_000188C0(ppu_context* ctx);
