// The live-draw step: in the run with the live-draw renderer and its frame dump in
// the internal drive's tree, the dump of the command-drain step's flip (the title's
// second, frame_000001.ppm) is read back through cellFs and its pixels of the drain's
// clear colour are counted. Without that dump (every other run) it does nothing.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::live_draw {
constexpr uint32_t kText = ext_text(kExtLiveDraw);
constexpr uint32_t kFnStep = kText + 0x000;
// Import stubs.
constexpr uint32_t kFnStubFsOpen = kText + 0x800;
constexpr uint32_t kFnStubFsRead = kText + 0x820;
constexpr uint32_t kFnStubFsLseek = kText + 0x840;
constexpr uint32_t kFnStubFsClose = kText + 0x860;
constexpr uint32_t kFunctions[] = {kFnStep, kFnStubFsOpen, kFnStubFsRead, kFnStubFsLseek, kFnStubFsClose};

constexpr uint32_t kData = ext_data(kExtLiveDraw);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kStrPath = kData + 0x40;     // 0x40 bytes
constexpr uint32_t kStrLine = kData + 0x80;     // 0x40 bytes
constexpr uint32_t kStrBy = kData + 0xC0;       // "x"
constexpr uint32_t kStrComma = kData + 0xC8;    // ", "
constexpr uint32_t kStrOf = kData + 0xD0;       // " of "
constexpr uint32_t kStrPixels = kData + 0xE0;   // 0x20 bytes
constexpr uint32_t kStrFailed = kData + 0x100;  // 0x40 bytes
constexpr const char* kPath = "/dev_hdd0/live_draw/frame_000001.ppm";
constexpr const char* kLine = "sample: live-draw presented the cleared surface: ";
constexpr const char* kPixels = " pixels 0x204080";
// Its BSS, in the rest of the data block.
constexpr uint32_t kFd = kData + 0x200;     // u32
constexpr uint32_t kCount = kData + 0x208;  // u64 bytes read, or the position
constexpr uint32_t kBuf = kData + 0x400;    // the file in chunks
constexpr uint32_t kChunk = 0xC00;          // 1024 pixels
static_assert(kBuf + kChunk <= kData + kExtBlockSize);
constexpr uint32_t kHeaderRead = 32;        // the header lies in the first bytes
}  // namespace sample::live_draw

void func_00045000(ppu_context* ctx);
void func_00045800(ppu_context* ctx);
void func_00045820(ppu_context* ctx);
void func_00045840(ppu_context* ctx);
void func_00045860(ppu_context* ctx);
