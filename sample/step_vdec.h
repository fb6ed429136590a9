// The video step: cellVdec without a decoder takes three AUs and answers each with
// the AU-done and picture-out messages to the title's callback, describes a
// 1280x720 picture and reads it out black in the planar format; then a cellSail
// player boots and starts, reporting its events to a second callback.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::vdec {
constexpr uint32_t kText = ext_text(kExtVdec);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnVdecCallback = kText + 0x400;
constexpr uint32_t kFnSailCallback = kText + 0x480;
// Import stubs.
constexpr uint32_t kFnStubVdecOpen = kText + 0x800;
constexpr uint32_t kFnStubVdecStartSeq = kText + 0x820;
constexpr uint32_t kFnStubVdecDecodeAu = kText + 0x840;
constexpr uint32_t kFnStubVdecGetPicItem = kText + 0x860;
constexpr uint32_t kFnStubVdecGetPicture = kText + 0x880;
constexpr uint32_t kFnStubVdecEndSeq = kText + 0x8A0;
constexpr uint32_t kFnStubVdecClose = kText + 0x8C0;
constexpr uint32_t kFnStubSailInitialize2 = kText + 0x8E0;
constexpr uint32_t kFnStubSailBoot = kText + 0x900;
constexpr uint32_t kFnStubSailStart = kText + 0x920;
constexpr uint32_t kFnStubSailDestroy = kText + 0x940;
constexpr uint32_t kFnStubSnprintf = kText + 0x960;
constexpr uint32_t kFunctions[] = {kFnStep,          kFnVdecCallback,       kFnSailCallback,
                                   kFnStubVdecOpen,  kFnStubVdecStartSeq,   kFnStubVdecDecodeAu,
                                   kFnStubVdecGetPicItem, kFnStubVdecGetPicture, kFnStubVdecEndSeq,
                                   kFnStubVdecClose, kFnStubSailInitialize2, kFnStubSailBoot,
                                   kFnStubSailStart, kFnStubSailDestroy,    kFnStubSnprintf};

constexpr uint32_t kData = ext_data(kExtVdec);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kOpdVdecCallback = kData + 0x08;
constexpr uint32_t kOpdSailCallback = kData + 0x10;
constexpr uint32_t kTypeRecord = kData + 0x40;      // {codec type 0}
constexpr uint32_t kCallbackRecord = kData + 0x48;  // {callback OPD, argument}
constexpr uint32_t kAuRecord = kData + 0x60;        // {address, size, PTS, DTS, user data}
constexpr uint32_t kFormatRecord = kData + 0x80;    // {type 3 (planar), matrix 0, alpha 0}
constexpr uint32_t kStrFormat = kData + 0x100;      // 0x100 bytes
constexpr uint32_t kStrFailed = kData + 0x200;      // 0x40 bytes
constexpr uint32_t kCallbackArg = 0x56444543;       // "VDEC"
constexpr uint32_t kAuCount = 3;
constexpr const char* kFormat =
    "sample: cellVdec without a decoder sent %u AU-done and %u picture-out messages, %ux%u item, black planar "
    "picture; cellSail Boot and Start sent %u events";
constexpr const char* kLine =
    "sample: cellVdec without a decoder sent 3 AU-done and 3 picture-out messages, 1280x720 item, black planar "
    "picture; cellSail Boot and Start sent 8 events";

// The rest of the block is zero: the step's own words.
constexpr uint32_t kBss = kData + 0x400;
constexpr uint32_t kAuDone = kBss + 0x00;     // u32, counted by the decoder callback
constexpr uint32_t kPictureOut = kBss + 0x04;  // u32
constexpr uint32_t kEvents = kBss + 0x08;     // u32, counted by the player callback
constexpr uint32_t kHandle = kBss + 0x0C;     // u32
constexpr uint32_t kItem = kBss + 0x10;       // u32 picture item address
constexpr uint32_t kPictureAddr = kBss + 0x14;    // u32 the picture buffer
constexpr uint32_t kLineText = kBss + 0x100;   // 0x100 bytes: the formatted line
constexpr uint32_t kPlayer = kBss + 0x200;    // the player object, 512 bytes
static_assert(kPlayer + 0x200 <= kData + kExtBlockSize);
constexpr uint32_t kWidth = 1280, kHeight = 720;
constexpr uint32_t kLuma = kWidth * kHeight, kChroma = kLuma / 2;
constexpr uint32_t kPictureBytes = 0x160000;  // the planar picture, in 64 KiB pages
static_assert(kLuma + kChroma <= kPictureBytes);

constexpr uint32_t kNidVdecOpen = 0xB6BBCD5D;
constexpr uint32_t kNidVdecStartSeq = 0xC757C2AA;
constexpr uint32_t kNidVdecDecodeAu = 0x2BF4DDD2;
constexpr uint32_t kNidVdecGetPicItem = 0x17C702B9;
constexpr uint32_t kNidVdecGetPicture = 0x807C861A;
constexpr uint32_t kNidVdecEndSeq = 0x824433F0;
constexpr uint32_t kNidVdecClose = 0x16698E83;
constexpr uint32_t kNidSailPlayerInitialize2 = 0x23654375;
constexpr uint32_t kNidSailPlayerBoot = 0xBDF21B0F;
constexpr uint32_t kNidSailPlayerStart = 0xE535B0D3;
constexpr uint32_t kNidSailPlayerDestroy = 0x24F4E900;
}  // namespace sample::vdec

void func_00041000(ppu_context* ctx);
void func_00041400(ppu_context* ctx);
void func_00041480(ppu_context* ctx);
void func_00041800(ppu_context* ctx);
void func_00041820(ppu_context* ctx);
void func_00041840(ppu_context* ctx);
void func_00041860(ppu_context* ctx);
void func_00041880(ppu_context* ctx);
void func_000418A0(ppu_context* ctx);
void func_000418C0(ppu_context* ctx);
void func_000418E0(ppu_context* ctx);
void func_00041900(ppu_context* ctx);
void func_00041920(ppu_context* ctx);
void func_00041940(ppu_context* ctx);
void func_00041960(ppu_context* ctx);
