// The picture step: SAMPLE.PNG read from the disc with cellFs, decoded from guest
// memory by cellPngDec into RGBA rows, and its pixels hashed (FNV-1a, 64 bits).
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::picture {
// Fixes the guest addresses, strings and picture parameters of the picture step, whose code, data
// and zero-start storage each sit in a block picked by kBlockPicture. The file's bytes and the
// decoded pixels share one separate buffer, file first, pixels 0x800 bytes later. The pixel
// function defines the expected image, so the hash of the decoded rows can be worked out without
// decoding. The functions declared at the end carry their guest address in their names.
constexpr uint32_t kText = text_block(kBlockPicture);
constexpr uint32_t kFnStep = kText + 0x000;
// Import stubs.
constexpr uint32_t kFnStubFsOpen = kText + 0x800;
constexpr uint32_t kFnStubFsRead = kText + 0x820;
constexpr uint32_t kFnStubFsClose = kText + 0x840;
constexpr uint32_t kFnStubPngCreate = kText + 0x860;
constexpr uint32_t kFnStubPngOpen = kText + 0x880;
constexpr uint32_t kFnStubPngReadHeader = kText + 0x8A0;
constexpr uint32_t kFnStubPngSetParameter = kText + 0x8C0;
constexpr uint32_t kFnStubPngDecodeData = kText + 0x8E0;
constexpr uint32_t kFnStubPngClose = kText + 0x900;
constexpr uint32_t kFnStubPngDestroy = kText + 0x920;
constexpr uint32_t kFnStubSnprintf = kText + 0x940;
// Kept by hand: a function constant added above has to be added here as well.
constexpr uint32_t kFunctions[] = {kFnStep,           kFnStubFsOpen,          kFnStubFsRead,
                                   kFnStubFsClose,    kFnStubPngCreate,       kFnStubPngOpen,
                                   kFnStubPngReadHeader, kFnStubPngSetParameter, kFnStubPngDecodeData,
                                   kFnStubPngClose,   kFnStubPngDestroy,      kFnStubSnprintf};

constexpr uint32_t kData = data_block(kBlockPicture);
constexpr uint32_t kOpdStep = kData + 0x00;
// The room must hold the terminating zero too; kPath takes 37 of the 64 bytes.
constexpr uint32_t kStrPath = kData + 0x40;    // 0x40 bytes
constexpr uint32_t kStrFormat = kData + 0x80;  // 0x80 bytes
constexpr uint32_t kStrFailed = kData + 0x100;  // 0x40 bytes
constexpr const char* kPath = "/dev_bdvd/PS3_GAME/USRDIR/SAMPLE.PNG";
constexpr const char* kFormat = "sample: cellPngDec decoded SAMPLE.PNG %ux%u RGBA, FNV-1a 64 0x%016llX";
// Repeats kFormat with the size already filled in, so it must change along with kFormat, kWidth
// and kHeight. The 16 zero-padded uppercase hex digits of the hash follow it.
constexpr const char* kLinePrefix = "sample: cellPngDec decoded SAMPLE.PNG 32x16 RGBA, FNV-1a 64 0x";

constexpr uint32_t kBss = bss_block(kBlockPicture);
constexpr uint32_t kFd = kBss + 0x00;       // u32
constexpr uint32_t kRead = kBss + 0x08;     // u64 bytes read
constexpr uint32_t kMain = kBss + 0x10;     // u32 decoder handle
constexpr uint32_t kSub = kBss + 0x14;      // u32 sub-handle
constexpr uint32_t kSource = kBss + 0x20;   // PngDecSource, 28 bytes
constexpr uint32_t kHeader = kBss + 0x40;   // PngDecHeader, 28 bytes
constexpr uint32_t kInParam = kBss + 0x60;  // PngDecInParams, 28 bytes
// Ends at 0xA4, short of kResult at 0xB0; a larger record would need the later offsets moved.
constexpr uint32_t kOutParam = kBss + 0x80;  // PngDecOutParams, 36 bytes
constexpr uint32_t kResult = kBss + 0xB0;   // PngDecDataResult, 16 bytes
constexpr uint32_t kLine = kBss + 0x100;    // 0x100 bytes: the formatted line
constexpr uint32_t kFile = kPictureBuf;             // the PNG bytes
// Equals the distance from kFile to kPixels, so a longer read would run into the pixel area.
constexpr uint32_t kFileMax = 0x800;
constexpr uint32_t kPixels = kPictureBuf + 0x800;   // 32 x 16 RGBA
constexpr uint32_t kWidth = 32, kHeight = 16;
// 32 * 16 * 4 is 2048 bytes, so the buffer needs at least 0x1000 bytes in total.
static_assert(kWidth * kHeight * 4 <= kPictureBufSize - 0x800);

constexpr uint32_t kRgba = 10;  // outputColorSpace
// FNV-1a starts from the basis and, for each byte, xors it in and then multiplies by the prime
// modulo 2^64, so byte order matters.
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull, kFnvPrime = 0x100000001B3ull;

// The picture make_eboot writes: RGBA, alpha varying too.
inline void pixel(uint32_t x, uint32_t y, uint8_t* rgba) {
  // No channel wraps at this size: the last pixel (31, 15) gives 248, 240, 230, 131. A larger
  // picture could wrap in the casts.
  rgba[0] = uint8_t(x * 8);
  rgba[1] = uint8_t(y * 16);
  rgba[2] = uint8_t((x + y) * 5);
  rgba[3] = uint8_t(255 - x * 4);
}

constexpr uint32_t kNidPngDecCreate = 0x157D30C5;
constexpr uint32_t kNidPngDecOpen = 0xD2BC5BFD;
constexpr uint32_t kNidPngDecReadHeader = 0x9CCDCC95;
constexpr uint32_t kNidPngDecSetParameter = 0xE97C9BD4;
constexpr uint32_t kNidPngDecDecodeData = 0x2310F155;
constexpr uint32_t kNidPngDecClose = 0x5B3D1FF1;
constexpr uint32_t kNidPngDecDestroy = 0x820DAE1A;
}  // namespace sample::picture

void func_0001A000(ppu_context* ctx);
void func_0001A800(ppu_context* ctx);
void func_0001A820(ppu_context* ctx);
void func_0001A840(ppu_context* ctx);
void func_0001A860(ppu_context* ctx);
void func_0001A880(ppu_context* ctx);
void func_0001A8A0(ppu_context* ctx);
void func_0001A8C0(ppu_context* ctx);
void func_0001A8E0(ppu_context* ctx);
void func_0001A900(ppu_context* ctx);
void func_0001A920(ppu_context* ctx);
void func_0001A940(ppu_context* ctx);
