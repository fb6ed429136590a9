// The extra-masters step: a library player copied through the title's replaced
// functions (0x0053440C, 0x0052F810, 0x00522030, 0x004C8764) while the game's own
// edit player 7FFF stands on the roster, so that it becomes 7FFB; then a MAIN00.DAT
// save in a "TRUV58310-EDIT3" directory (which writes its edit3 sidecar), the
// records cleared, and the save loaded back (which restores them).
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::extra_masters {
constexpr uint32_t kText = text_block(kBlockExtraMasters);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnSaveFile = kText + 0x500;  // (r3 callback result, r4 file get, r5 file set)
constexpr uint32_t kFnLoadFile = kText + 0x600;
constexpr uint32_t kFnStubAutoSave2 = kText + 0x800;
constexpr uint32_t kFnStubAutoLoad2 = kText + 0x820;
constexpr uint32_t kFunctions[] = {kFnStep, kFnSaveFile, kFnLoadFile, kFnStubAutoSave2, kFnStubAutoLoad2};
// The title's replaced functions and the continuation of the library copy.
constexpr uint32_t kFnClear = 0x004C8764;
constexpr uint32_t kFnSave = 0x00522030;
constexpr uint32_t kFnUserTeamFlags = 0x0052F810;
constexpr uint32_t kFnCopyBody = 0x0052F8D4;
constexpr uint32_t kFnCopy = 0x0053440C;

constexpr uint32_t kData = data_block(kBlockExtraMasters);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kOpdSaveFile = kData + 0x08;
constexpr uint32_t kOpdLoadFile = kData + 0x10;
constexpr uint32_t kStrDirName = kData + 0x40;   // 0x20 bytes
constexpr uint32_t kStrFileName = kData + 0x60;  // 0x20 bytes
constexpr uint32_t kStrLine = kData + 0x80;      // 0x100 bytes
constexpr uint32_t kStrFailed = kData + 0x180;   // 0x40 bytes
constexpr const char* kDirName = "TRUV58310-EDIT3";
constexpr const char* kFileName = "MAIN00.DAT";
constexpr const char* kLine =
    "sample: extra masters: a library player became ID 7FFB beside 7FFF, MAIN00.DAT's sidecar was written and both "
    "records came back on load";

constexpr uint32_t kBss = bss_block(kBlockExtraMasters);
constexpr uint32_t kLibrary = kBss + 0x000;    // the library player, 536 bytes (also MAIN00.DAT)
constexpr uint32_t kLibMaster = kBss + 0x220;  // its master record, 424 bytes
constexpr uint32_t kSeenEntry = kBss + 0x3D0;  // u32 r3 the copy's continuation saw
constexpr uint32_t kFileCalls = kBss + 0x3D4;  // u32 calls of the current file callback
constexpr uint32_t kFaults = kBss + 0x3D8;     // u32 bits the callbacks set when something was off
constexpr uint32_t kRecordSize = 536;
constexpr uint32_t kMasterSize = 424;
constexpr uint32_t kScratchOffset = 2048;  // of the continuation's entry in the records' block
constexpr uint32_t kOwnMarker = 0x0EDF7FFF;  // in the game's record of 7FFF while 7FFB saves

// The title's records that the replaced functions use.
constexpr uint32_t kGameRecords = 0x00EE0000;  // a read-write segment up to 0x00F70000
constexpr uint32_t kGameRecordsSize = 0x90000;
constexpr uint32_t kClubSlots = 0x00EE2954;
constexpr uint32_t kOwnMaster = 0x00EEAFA8;
constexpr uint32_t kEntryTable = 0x00F6D0E8;
constexpr uint32_t kStaging = 0x00F6D56C;
}  // namespace sample::extra_masters

void func_0001E000(ppu_context* ctx);
void func_0001E500(ppu_context* ctx);
void func_0001E600(ppu_context* ctx);
void func_0001E800(ppu_context* ctx);
void func_0001E820(ppu_context* ctx);
void func_004C8764(ppu_context* ctx);
void func_00522030(ppu_context* ctx);
void func_0052F810(ppu_context* ctx);
void func_0052F8D4(ppu_context* ctx);
void func_0053440C(ppu_context* ctx);
