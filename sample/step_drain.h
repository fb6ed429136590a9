// The command-drain step: a clear, a reference, a semaphore release and a flip word
// written at the context's current, put moved past them, and sleeps until the drain
// released the label, the reference register reads 1 and the flip handler saw 1.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::drain {
constexpr uint32_t kText = text_block(kBlockDrain);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnFlipHandler = kText + 0x200;
// Import stubs.
constexpr uint32_t kFnStubSetFlipHandler = kText + 0x800;
constexpr uint32_t kFnStubGetControlRegister = kText + 0x820;
constexpr uint32_t kFnStubGetLabelAddress = kText + 0x840;
constexpr uint32_t kFnStubSetFlipCommand = kText + 0x860;
constexpr uint32_t kFnStubAddressToOffset = kText + 0x880;
constexpr uint32_t kFunctions[] = {kFnStep,
                                   kFnFlipHandler,
                                   kFnStubSetFlipHandler,
                                   kFnStubGetControlRegister,
                                   kFnStubGetLabelAddress,
                                   kFnStubSetFlipCommand,
                                   kFnStubAddressToOffset};

constexpr uint32_t kData = data_block(kBlockDrain);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kOpdFlipHandler = kData + 0x08;
constexpr uint32_t kStrLine = kData + 0x40;     // 0xC0 bytes
constexpr uint32_t kStrFailed = kData + 0x100;  // 0x40 bytes

// What the flip handler records, and the put offset.
constexpr uint32_t kBss = bss_block(kBlockDrain);
constexpr uint32_t kFlipCalls = kBss + 0x00;   // u32 calls of the flip handler
constexpr uint32_t kFlipSawOne = kBss + 0x04;  // u32 1 once it was called with 1 (the flip done)
constexpr uint32_t kPutOffset = kBss + 0x08;   // u32 out of cellGcmAddressToOffset

// The commands.
constexpr uint32_t kClearColor = 0xFF204080;  // ARGB
constexpr uint32_t kClearMask = 0xF3;         // depth, stencil and the four colour channels
constexpr uint32_t kReference = 1;
constexpr uint32_t kLabelIndex = 0x50;
constexpr uint32_t kLabelValue = 0x5A11AB1E;
constexpr uint32_t kFlipBuffer = 1;
constexpr uint32_t kCommandWords = 10;
constexpr const char* kLine =
    "sample: command buffer drained: clear colour 0xFF204080 mask 0xF3, reference 1 read back, "
    "label released, flip handler saw 1";

constexpr uint32_t kSleepUs = 1000;
constexpr uint32_t kSleepsMax = 10000;  // a lost command fails the step after about 10 s

constexpr uint32_t kNidSetFlipHandler = 0xA41EF7E8;
constexpr uint32_t kNidGetControlRegister = 0xA547ADDE;
constexpr uint32_t kNidGetLabelAddress = 0xF80196C1;
constexpr uint32_t kNidSetFlipCommand = 0x21397818;  // _cellGcmSetFlipCommand
constexpr uint32_t kNidAddressToOffset = 0x21AC3697;
}  // namespace sample::drain

void func_00017000(ppu_context* ctx);
void func_00017200(ppu_context* ctx);
void func_00017800(ppu_context* ctx);
void func_00017820(ppu_context* ctx);
void func_00017840(ppu_context* ctx);
void func_00017860(ppu_context* ctx);
void func_00017880(ppu_context* ctx);
