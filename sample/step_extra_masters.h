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
// It shares the game-layer step's blocks (text from +0xA00, data from +0x300) and
// keeps its records in the title's record segment.
constexpr uint32_t kText = text_block(kBlockGameLayer) + 0xA00;
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnSaveFile = kText + 0x300;  // (r3 callback result, r4 file get, r5 file set)
constexpr uint32_t kFnLoadFile = kText + 0x400;
constexpr uint32_t kFnStubAutoSave2 = kText + 0x500;
constexpr uint32_t kFnStubAutoLoad2 = kText + 0x520;
constexpr uint32_t kFunctions[] = {kFnStep, kFnSaveFile, kFnLoadFile, kFnStubAutoSave2, kFnStubAutoLoad2};
// The title's replaced functions and the continuation of the library copy.
constexpr uint32_t kFnClear = 0x004C8764;
constexpr uint32_t kFnSave = 0x00522030;
constexpr uint32_t kFnUserTeamFlags = 0x0052F810;
constexpr uint32_t kFnCopyBody = 0x0052F8D4;
constexpr uint32_t kFnCopy = 0x0053440C;

constexpr uint32_t kData = data_block(kBlockGameLayer) + 0x300;
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kOpdSaveFile = kData + 0x08;
constexpr uint32_t kOpdLoadFile = kData + 0x10;
constexpr uint32_t kStrDirName = kData + 0x40;   // 0x20 bytes
constexpr uint32_t kStrFileName = kData + 0x60;  // 0x20 bytes
constexpr uint32_t kStrLine = kData + 0x80;      // 0xC0 bytes
constexpr uint32_t kStrFailed = kData + 0x140;   // 0x40 bytes
static_assert(kStrFailed + 0x40 <= data_block(kBlockGameLayer) + kDataBlockSize);
constexpr const char* kDirName = "TRUV58310-EDIT3";
constexpr const char* kFileName = "MAIN00.DAT";
constexpr const char* kLine =
    "sample: extra masters: a library player became ID 7FFB beside 7FFF, MAIN00.DAT's sidecar was written and both "
    "records came back on load";

// What the step keeps, in the record segment below (addresses the title leaves free).
constexpr uint32_t kLibrary = 0x00F00000;    // the library player, 536 bytes (also MAIN00.DAT)
constexpr uint32_t kLibMaster = 0x00F00220;  // its master record, 424 bytes
constexpr uint32_t kSeenEntry = 0x00F003D0;  // u32 r3 the copy's continuation saw
constexpr uint32_t kFileCalls = 0x00F003D4;  // u32 calls of the current file callback
constexpr uint32_t kFaults = 0x00F003D8;     // u32 bits the callbacks set when something was off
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

void func_0001BA00(ppu_context* ctx);
void func_0001BD00(ppu_context* ctx);
void func_0001BE00(ppu_context* ctx);
void func_0001BF00(ppu_context* ctx);
void func_0001BF20(ppu_context* ctx);
void func_004C8764(ppu_context* ctx);
void func_00522030(ppu_context* ctx);
void func_0052F810(ppu_context* ctx);
void func_0052F8D4(ppu_context* ctx);
void func_0053440C(ppu_context* ctx);
