// The ATRAC step: SAMPLE.AT3 (a stereo ATRAC3plus track) read from the disc with
// cellFs into a block of sys_memory_allocate, decoded to its end by cellAtrac, and
// the big-endian PCM it handed out hashed (FNV-1a, 64 bits).
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::atrac {
constexpr uint32_t kText = ext_text(kExtAtrac);
constexpr uint32_t kFnStep = kText + 0x000;
// Import stubs.
constexpr uint32_t kFnStubFsOpen = kText + 0x800;
constexpr uint32_t kFnStubFsRead = kText + 0x820;
constexpr uint32_t kFnStubFsClose = kText + 0x840;
constexpr uint32_t kFnStubSetData = kText + 0x860;
constexpr uint32_t kFnStubCreateDecoder = kText + 0x880;
constexpr uint32_t kFnStubDecode = kText + 0x8A0;
constexpr uint32_t kFnStubDeleteDecoder = kText + 0x8C0;
constexpr uint32_t kFnStubSnprintf = kText + 0x8E0;
constexpr uint32_t kFunctions[] = {kFnStep,        kFnStubFsOpen,         kFnStubFsRead, kFnStubFsClose,
                                   kFnStubSetData, kFnStubCreateDecoder, kFnStubDecode, kFnStubDeleteDecoder,
                                   kFnStubSnprintf};

// Data: reached by whole addresses, as lis/ori pairs build them.
constexpr uint32_t kData = ext_data(kExtAtrac);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kStrPath = kData + 0x40;     // 0x40 bytes
constexpr uint32_t kStrFormat = kData + 0x80;   // 0x80 bytes
constexpr uint32_t kStrFailed = kData + 0x100;  // 0x40 bytes
constexpr const char* kPath = "/dev_bdvd/PS3_GAME/USRDIR/SAMPLE.AT3";
constexpr const char* kFormat = "sample: cellAtrac decoded %u samples per channel from sample 368, FNV-1a 64 0x%016llX";
constexpr const char* kLinePrefix = "sample: cellAtrac decoded ";
constexpr const char* kLineMid = " samples per channel from sample 368, FNV-1a 64 0x";
// The zero part of the block.
constexpr uint32_t kFd = kData + 0x800;        // u32
constexpr uint32_t kRead = kData + 0x808;      // u64 bytes read
constexpr uint32_t kBlockAddr = kData + 0x810;   // u32 the block from sys_memory_allocate
constexpr uint32_t kWorkSize = kData + 0x814;  // u32
constexpr uint32_t kCount = kData + 0x818;     // u32 samples of the last run
constexpr uint32_t kFinish = kData + 0x81C;    // u32
constexpr uint32_t kRemain = kData + 0x820;    // u32
constexpr uint32_t kHandle = kData + 0x880;    // the guest's ATRAC handle object, 0x80 bytes
constexpr uint32_t kLine = kData + 0x900;      // 0x100 bytes: the formatted line
static_assert(kLine + 0x100 <= kData + kExtBlockSize);

// The allocated block: the track's bytes, the decoder's work memory, one run of PCM.
constexpr uint32_t kBlockSize = 0x10000;
constexpr uint32_t kTrackMax = 0x8000;
constexpr uint32_t kWorkOffset = 0x8000;  // 4 KiB
constexpr uint32_t kPcmOffset = 0xC000;   // 2048 samples x 2 channels x 4 bytes
static_assert(kPcmOffset + 2 * 2048 * 4 <= kBlockSize);

constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull, kFnvPrime = 0x100000001B3ull;

constexpr uint32_t kNidSetData = 0x66AFC68E;  // cellAtracSetDataAndGetMemSize
constexpr uint32_t kNidCreateDecoder = 0xFA293E88;
constexpr uint32_t kNidDecode = 0x8EB0E65F;
constexpr uint32_t kNidDeleteDecoder = 0x761CB9BE;
}  // namespace sample::atrac

void func_00040000(ppu_context* ctx);
void func_00040800(ppu_context* ctx);
void func_00040820(ppu_context* ctx);
void func_00040840(ppu_context* ctx);
void func_00040860(ppu_context* ctx);
void func_00040880(ppu_context* ctx);
void func_000408A0(ppu_context* ctx);
void func_000408C0(ppu_context* ctx);
void func_000408E0(ppu_context* ctx);
