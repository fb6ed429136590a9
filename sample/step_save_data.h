// The save-data step: an automatic save through cellSaveDataAutoSave2 (its status
// callback sets the title, its file callback writes a 4 KiB secure file and
// ICON0.PNG), loaded back through cellSaveDataAutoLoad2 and compared.
#pragma once
#include <cstdint>
#include <string>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::save_data {
constexpr uint32_t kText = text_block(kBlockSaveData);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnSaveStat = kText + 0x400;  // the callbacks: (r3 result, r4 get, r5 set)
constexpr uint32_t kFnSaveFile = kText + 0x500;
constexpr uint32_t kFnLoadStat = kText + 0x600;
constexpr uint32_t kFnLoadFile = kText + 0x700;
// Import stubs.
constexpr uint32_t kFnStubAutoSave2 = kText + 0x800;
constexpr uint32_t kFnStubAutoLoad2 = kText + 0x820;
constexpr uint32_t kFunctions[] = {kFnStep,     kFnSaveStat,      kFnSaveFile,     kFnLoadStat,
                                   kFnLoadFile, kFnStubAutoSave2, kFnStubAutoLoad2};

constexpr uint32_t kData = data_block(kBlockSaveData);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kOpdSaveStat = kData + 0x08;
constexpr uint32_t kOpdSaveFile = kData + 0x10;
constexpr uint32_t kOpdLoadStat = kData + 0x18;
constexpr uint32_t kOpdLoadFile = kData + 0x20;
constexpr uint32_t kSetBuf = kData + 0x40;       // {u32 dirs 0, u32 files 8, ..., u32 size 0, u32 buffer 0}
constexpr uint32_t kStrDirName = kData + 0x80;   // 0x20 bytes
constexpr uint32_t kStrFileName = kData + 0xA0;  // 0x20 bytes
constexpr uint32_t kStrTitle = kData + 0xC0;     // 0x40 bytes
constexpr uint32_t kIcon = kData + 0x100;        // ICON0.PNG, 0x80 bytes
constexpr uint32_t kStrLine = kData + 0x180;
constexpr uint32_t kStrLineNew = kData + 0x1C0;
constexpr uint32_t kStrYes = kData + 0x200;
constexpr uint32_t kStrNo = kData + 0x208;
constexpr uint32_t kStrLineEnd = kData + 0x240;
constexpr uint32_t kStrFailed = kData + 0x280;
constexpr uint32_t kSetBufFiles = 8;

constexpr const char* kDirName = "TRUV58310-AUTOSAVE";
constexpr const char* kFileName = "SAMPLE.BIN";
constexpr const char* kTitle = "tarnwheel sample auto save";
constexpr const char* kLine = "sample: cellSaveData AutoSave2 wrote a ";
constexpr const char* kLineNew = "-byte secure file and ICON0.PNG (new save: ";
constexpr const char* kLineEnd = "), AutoLoad2 read both back and the bytes match";
// The line as the step prints it.
inline std::string line(bool was_new) {
  return std::string(kLine) + "4096" + kLineNew + (was_new ? "yes" : "no") + kLineEnd + "\n";
}

// A 1 x 1 PNG image.
constexpr uint8_t kIconBytes[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
    0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x50, 0x70, 0x68, 0xF8, 0x0F, 0x00, 0x03, 0x44, 0x01, 0xE0,
    0xED, 0xF4, 0xAD, 0x94, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82,
};
constexpr uint32_t kIconSize = sizeof kIconBytes;
constexpr uint32_t kIconRoom = 0x80;
static_assert(kIconSize <= kIconRoom);

// What the step and its callbacks keep.
constexpr uint32_t kBss = bss_block(kBlockSaveData);
constexpr uint32_t kBlockAddr = kBss + 0x00;    // u32 the block from the memory call
constexpr uint32_t kWasNew = kBss + 0x04;     // u32 isNewData as the save's status callback saw it
constexpr uint32_t kFileCalls = kBss + 0x08;  // u32 calls of the current file callback
constexpr uint32_t kFaults = kBss + 0x0C;     // u32 bits the callbacks set when something was off
constexpr uint32_t kStatCalls = kBss + 0x10;  // u32 calls of the two status callbacks

// The step's block of 64 KiB: the secure file's bytes, then where the load puts
// them and the icon.
constexpr uint32_t kFileSize = 0x1000;
constexpr uint32_t kLoadFileAt = 0x1000;
constexpr uint32_t kLoadIconAt = 0x2000;
constexpr uint8_t file_byte(uint32_t i) { return uint8_t(i * 31 + (i >> 8) + 7); }
constexpr uint32_t kUserdata = 0x5344;  // "SD"
constexpr uint32_t kVersion = 1;

constexpr uint32_t kNidAutoSave2 = 0x8B7ED64B;
constexpr uint32_t kNidAutoLoad2 = 0xFBD5C856;
}  // namespace sample::save_data

void func_00013000(ppu_context* ctx);
void func_00013400(ppu_context* ctx);
void func_00013500(ppu_context* ctx);
void func_00013600(ppu_context* ctx);
void func_00013700(ppu_context* ctx);
void func_00013800(ppu_context* ctx);
void func_00013820(ppu_context* ctx);
