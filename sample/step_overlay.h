// The overlay's fixture entry: a title that keeps flipping. Run as the entry of a
// copy of the sample's executable, it sets the graphics library up through the
// title's GCM step, requests kFlips flips a frame apart (so that the live-draw
// present draws the overlay over many frames), reads pad port 0 kPadReads times
// a frame (so that a scripted press, held for 40 reads, lasts a few frames: one
// step of the menu's pad navigation) and exits with 0. The sample's own run never
// calls it.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::overlay {
constexpr uint32_t kText = ext_text(kExtOverlay);
constexpr uint32_t kFnFlipLoop = kText + 0x000;
// Import stubs.
constexpr uint32_t kFnStubSetFlipImmediate = kText + 0x800;
constexpr uint32_t kFnStubExit = kText + 0x820;
constexpr uint32_t kFunctions[] = {kFnFlipLoop, kFnStubSetFlipImmediate, kFnStubExit};

constexpr uint32_t kData = ext_data(kExtOverlay);
constexpr uint32_t kOpdFlipLoop = kData + 0x00;  // the fixture's entry OPD
constexpr uint32_t kFlips = 400;
constexpr uint32_t kFrameUs = 16666;
constexpr uint32_t kPadReads = 8;
constexpr uint32_t kPadData = kData + 0x400;  // 132 bytes, zero at start
constexpr uint32_t kNidSetFlipImmediate = 0xACEE8542;
}  // namespace sample::overlay

void func_0004D000(ppu_context* ctx);
void func_0004D800(ppu_context* ctx);
void func_0004D820(ppu_context* ctx);
