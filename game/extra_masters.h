// The two extra edited players (ids 0x7FFB and 0x7FFC beside the game's own
// 0x7FFF): their master records in a guest buffer and a host copy, and the edit3
// sidecar that keeps them beside each save file. Read by the cheat engine, the
// overlay and the game text tables; the patch points are in game/patch_points.h.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"

constexpr int32_t kEditMasterId = 0x7FFF;
constexpr int32_t kExtraMasterIdA = 0x7FFB;
constexpr int32_t kExtraMasterIdB = 0x7FFC;
constexpr uint32_t kEditMasterAddr = 0x00EEAFA8;  // the game's record of 0x7FFF
constexpr uint32_t kMasterSize = 424;
constexpr uint32_t kExtraMastersSize = 2 * kMasterSize;
constexpr uint32_t kPlayerRecordSize = 536;
constexpr uint32_t kClubSlotsAddr = 0x00EE2954;  // 23 club player slots
constexpr uint32_t kClubSlots = 23;
constexpr uint32_t kStagingAddr = 0x00F6D56C;  // the edit library's staging record
constexpr uint32_t kEntryTableAddr = 0x00F6D0E8;  // 3 groups x 11 entries of 24 bytes
constexpr uint32_t kScratchEntryOffset = 2048;  // in the guest buffer
constexpr uint32_t kSidecarSize = 872;

// 0x00EEAFA8 for 0x7FFF; the guest buffer (+424 for 0x7FFC) or 0 while it does not
// exist; 0 for any other id.
uint32_t extraMasterAddress(int32_t id);
// Copies the 424-byte record of a special id (guest buffer, else host copy).
bool readExtraMaster(int32_t id, uint8_t* dst);
void copyExtraMasters(uint8_t* dst);  // 848 bytes
void clearExtraMasters();
// Allocates the guest buffer once (64 KiB through sys_memory_allocate on a copy of
// ctx, the cell at r1 - 16 as its result word) and seeds it from the host copy.
bool allocExtraMasters(ppu_context* ctx);

// The save library's second file hook: writes the sidecar after a write of a
// MAINnn.DAT, restores or rejects it after a read.
int edit3SaveHook(const char* hostSaveDir, const char* fileName, uint32_t op, int32_t result);
void installEdit3SaveHook();
// The id patchExtraMasterSave is running for on this thread (0: none).
int32_t extraMasterSavingId();

// Tests start from no buffer and a zero host copy.
void extra_masters_reset();
