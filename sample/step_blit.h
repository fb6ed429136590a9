// The blit step: an inline-image upload (subchannel 4) of a 16 x 4 image into a
// surface in the title's mapped main memory, a 1:1 scaled-image blit (subchannel 6)
// of it into a second buffer, then a semaphore release to a label, all written into
// the command buffer at the context's current position. Once the label holds its
// value the step compares the copied pixels.
#pragma once
#include <array>
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::blit {
constexpr uint32_t kText = text_block(kBlockBlit);
constexpr uint32_t kFnStep = kText + 0x000;
// Import stubs.
constexpr uint32_t kFnStubAddressToOffset = kText + 0x800;
constexpr uint32_t kFnStubGetControlRegister = kText + 0x820;
constexpr uint32_t kFnStubGetLabelAddress = kText + 0x840;
constexpr uint32_t kFunctions[] = {kFnStep, kFnStubAddressToOffset, kFnStubGetControlRegister,
                                   kFnStubGetLabelAddress};

// The image and the second buffer lie in the I/O area past the command buffer.
constexpr uint32_t kWidth = 16, kHeight = 4, kPitch = kWidth * 4, kPixels = kWidth * kHeight;
constexpr uint32_t kSourceAt = 0xC0000;       // from the I/O area's start
constexpr uint32_t kDestinationAt = 0xC1000;  //
static_assert(kDestinationAt + kPitch * kHeight <= kGcmIoSize && kSourceAt >= kGcmCmdSize);
// Pixel i (row-major) of the image.
constexpr uint32_t kPixelBase = 0x80402010, kPixelStep = 0x00010203;
constexpr uint32_t pixel(uint32_t i) { return kPixelBase + i * kPixelStep; }
constexpr uint32_t kLabelIndex = 200;
constexpr uint32_t kLabelValue = 0xB1170001;

constexpr uint32_t kMainMemory = 0xFEED0001;  // the DMA object of mapped main memory
constexpr uint32_t kOne = 0x100000;          // 1.0 in the scale registers' 12.20 form
// A method header on a subchannel: count data words follow for consecutive methods.
constexpr uint32_t header(uint32_t sub, uint32_t method, uint32_t count) { return count << 18 | sub << 13 | method; }

constexpr uint32_t kCommandWords = 2 + 3 + 2 + kHeight * (2 + 1 + kWidth) + 2 + 2 + 2 + 7 + 5 + 2 + 2;
// Words the step fills in at run time: the RSX offsets of the two surfaces.
struct CommandSlots {
  uint32_t source_offset[2], destination_offset;
};
struct Commands {
  std::array<uint32_t, kCommandWords> words;
  CommandSlots slots;
};
constexpr Commands commands() {
  Commands c{};
  auto& w = c.words;
  uint32_t n = 0;
  // Destination surface (subchannel 3): main memory, A8R8G8B8, pitches; its offset = the image
  w[n++] = header(3, 0x184, 1), w[n++] = kMainMemory;
  w[n++] = header(3, 0x300, 2), w[n++] = 0xA, w[n++] = kPitch << 16 | kPitch;
  w[n++] = header(3, 0x30C, 1), c.slots.source_offset[0] = n, w[n++] = 0;
  // Inline image (subchannel 4): one point and one row of pixel words per row
  for (uint32_t y = 0; y < kHeight; y++) {
    w[n++] = header(4, 0x304, 1), w[n++] = y << 16;
    w[n++] = header(4, 0x400, kWidth);
    for (uint32_t x = 0; x < kWidth; x++) w[n++] = pixel(y * kWidth + x);
  }
  // The destination surface becomes the second buffer
  w[n++] = header(3, 0x30C, 1), c.slots.destination_offset = n, w[n++] = 0;
  // Scaled image (subchannel 6): from main memory, A8R8G8B8, clip and output of the
  // whole image, scale 1:1; IMAGE_IN's size, pitch, offset and point (the point starts it)
  w[n++] = header(6, 0x184, 1), w[n++] = kMainMemory;
  w[n++] = header(6, 0x300, 1), w[n++] = 3;
  w[n++] = header(6, 0x308, 6), w[n++] = 0, w[n++] = kHeight << 16 | kWidth, w[n++] = 0,
  w[n++] = kHeight << 16 | kWidth, w[n++] = kOne, w[n++] = kOne;
  w[n++] = header(6, 0x400, 4), w[n++] = kHeight << 16 | kWidth, w[n++] = kPitch;
  c.slots.source_offset[1] = n, w[n++] = 0, w[n++] = 0;
  // Semaphore offset of the label, then its release
  w[n++] = header(0, 0x64, 1), w[n++] = 16 * kLabelIndex;
  w[n++] = header(0, 0x6C, 1), w[n++] = kLabelValue;
  if (n != kCommandWords) throw "the command count is wrong";
  return c;
}
constexpr Commands kCommands = commands();
constexpr uint32_t kCommandBytes = kCommandWords * 4;

constexpr uint32_t kData = data_block(kBlockBlit);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kCommandRec = kData + 0x10;  // the commands, big-endian
constexpr uint32_t kStrLine = kData + 0x400;    // 0x80 bytes
constexpr uint32_t kStrLineEnd = kData + 0x480;
constexpr uint32_t kStrFailed = kData + 0x500;
static_assert(kCommandRec + kCommandBytes <= kStrLine);
constexpr const char* kLine = "sample: the 2D engine uploaded an image inline and blitted it 1:1 into a second buffer: ";
constexpr const char* kLineEnd = " of 64 pixels match";

constexpr uint32_t kBss = bss_block(kBlockBlit);
constexpr uint32_t kSourceOffset = kBss + 0x00;  // u32 RSX offsets out of AddressToOffset
constexpr uint32_t kDestinationOffset = kBss + 0x04;
constexpr uint32_t kPutOffset = kBss + 0x08;

// The step waits 1 ms at a time for the label; about 10 s without it fails the step.
constexpr uint32_t kSleepUs = 1000;
constexpr uint32_t kSleepsMax = 10000;

constexpr uint32_t kNidAddressToOffset = 0x21AC3697;
constexpr uint32_t kNidGetControlRegister = 0xA547ADDE;
constexpr uint32_t kNidGetLabelAddress = 0xF80196C1;
}  // namespace sample::blit

void func_00016000(ppu_context* ctx);
void func_00016800(ppu_context* ctx);
void func_00016820(ppu_context* ctx);
void func_00016840(ppu_context* ctx);
