// The NP step, through the game's import names: the player's online id, the network
// state, the EULA status delivered at the next callback check, and trophy 1 unlocked
// and found again in its file by a fresh context's registration.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::np {
// This step keeps to the upper parts of the network block (the socket step has the lower ones).
constexpr uint32_t kText = text_block(kBlockNet) + 0xA00;
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnEulaCallback = kText + 0x100;    // (r3 status, r4 error, r5 accepted, r6 arg)
constexpr uint32_t kFnTrophyCallback = kText + 0x180;  // (r3 context, r4 status, ...) -> 0
// Import stubs, one every 0x20 bytes, in the order of kStubNids.
constexpr uint32_t kFnStubs = kText + 0x200;
constexpr uint32_t kNidNpInit = 0xBD28FDBF;                 // sceNpInit
constexpr uint32_t kNidManagerGetOnlineId = 0xBE07C708;     // sceNpManagerGetOnlineId
constexpr uint32_t kNidNetCtlInit = 0xBD5A59FC;             // cellNetCtlInit
constexpr uint32_t kNidNetCtlGetState = 0x8B3EBA69;         // cellNetCtlGetState
constexpr uint32_t kNidEulaCheck = 0x59D1629A;              // sceNpEulaCheckEulaStatus
constexpr uint32_t kNidCheckCallback = 0x189A74DA;          // cellSysutilCheckCallback
constexpr uint32_t kNidTrophyInit = 0x39567781;             // sceNpTrophyInit
constexpr uint32_t kNidTrophyCreateContext = 0xE3BF9A28;    // sceNpTrophyCreateContext
constexpr uint32_t kNidTrophyCreateHandle = 0x1C25470D;     // sceNpTrophyCreateHandle
constexpr uint32_t kNidTrophyRegisterContext = 0x1197B52C;  // sceNpTrophyRegisterContext
constexpr uint32_t kNidTrophyUnlock = 0x8CEEDD21;           // sceNpTrophyUnlockTrophy
constexpr uint32_t kNidTrophyDestroyContext = 0x3741ECC7;   // sceNpTrophyDestroyContext
constexpr uint32_t kNidTrophyUnlockState = 0xB3AC3478;      // sceNpTrophyGetTrophyUnlockState
constexpr uint32_t kNidTrophyTerm = 0xA7FABF4D;             // sceNpTrophyTerm
constexpr uint32_t kNidNetCtlTerm = 0x105EE2CB;             // cellNetCtlTerm
constexpr uint32_t kNidNpTerm = 0x4885AA18;                 // sceNpTerm
constexpr uint32_t kStubNids[] = {kNidNpInit,         kNidManagerGetOnlineId,    kNidNetCtlInit,
                                  kNidNetCtlGetState, kNidEulaCheck,             kNidCheckCallback,
                                  kNidTrophyInit,     kNidTrophyCreateContext,   kNidTrophyCreateHandle,
                                  kNidTrophyRegisterContext, kNidTrophyUnlock,   kNidTrophyDestroyContext,
                                  kNidTrophyUnlockState, kNidTrophyTerm,         kNidNetCtlTerm,
                                  kNidNpTerm};
constexpr uint32_t kStubCount = sizeof kStubNids / sizeof kStubNids[0];
constexpr uint32_t stub(uint32_t i) { return kFnStubs + 0x20 * i; }
constexpr uint32_t kFunctions[] = {kFnStep,  kFnEulaCallback, kFnTrophyCallback, stub(0),  stub(1),  stub(2),
                                   stub(3),  stub(4),         stub(5),           stub(6),  stub(7),  stub(8),
                                   stub(9),  stub(10),        stub(11),          stub(12), stub(13), stub(14),
                                   stub(15)};

constexpr uint32_t kData = data_block(kBlockNet) + 0x200;
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kOpdEulaCallback = kData + 0x08;
constexpr uint32_t kOpdTrophyCallback = kData + 0x10;
constexpr uint32_t kCommId = kData + 0x20;        // 16 bytes: nine characters, a zero, the number
constexpr uint32_t kStrLine = kData + 0x40;       // 0x20 bytes
constexpr uint32_t kStrNetCtl = kData + 0x60;     // 0x20 bytes
constexpr uint32_t kStrIpObtained = kData + 0x80; // 0x20 bytes
constexpr uint32_t kStrOffline = kData + 0xA0;    // 0x20 bytes
constexpr uint32_t kStrEula = kData + 0xC0;       // 0x20 bytes
constexpr uint32_t kStrAccepted = kData + 0xE0;   // 0x20 bytes
constexpr uint32_t kStrTrophy = kData + 0x100;    // 0x40 bytes
constexpr uint32_t kStrFailed = kData + 0x140;    // 0x40 bytes
constexpr const char* kCommIdText = "SAMP00001";
constexpr const char* kLine = "sample: NP id ";
constexpr const char* kNetCtl = ", cellNetCtl ";
constexpr const char* kIpObtained = "IPObtained";
constexpr const char* kOffline = "offline";
constexpr const char* kEula = ", NpEula ";
constexpr const char* kAccepted = "already accepted";
constexpr const char* kTrophy = "; trophy 1 unlocked and listed in its file";
constexpr const char* kFailed = "sample: NP check failed\n";

constexpr uint32_t kBss = bss_block(kBlockNet) + 0x100;
constexpr uint32_t kOnlineId = kBss + 0x00;    // 20-byte online id record
constexpr uint32_t kState = kBss + 0x20;       // u32 network state
constexpr uint32_t kEulaStatus = kBss + 0x24;  // u32 the EULA callback's status, ~0 before it ran
constexpr uint32_t kContext = kBss + 0x28;     // u32
constexpr uint32_t kHandle = kBss + 0x2C;      // u32
constexpr uint32_t kPlatinum = kBss + 0x30;    // u32
constexpr uint32_t kCount = kBss + 0x34;       // u32 trophy count
constexpr uint32_t kFlags = kBss + 0x40;       // 16-byte unlock-state flags

constexpr uint32_t kNetStateIpObtained = 3;
constexpr uint32_t kEulaAccepted = 2;
constexpr uint32_t kTrophyId = 1;
constexpr uint32_t kAlreadyUnlocked = 0x8055160A;
}  // namespace sample::np

void func_0001CA00(ppu_context* ctx);
void func_0001CB00(ppu_context* ctx);
void func_0001CB80(ppu_context* ctx);
void func_0001CC00(ppu_context* ctx);
void func_0001CC20(ppu_context* ctx);
void func_0001CC40(ppu_context* ctx);
void func_0001CC60(ppu_context* ctx);
void func_0001CC80(ppu_context* ctx);
void func_0001CCA0(ppu_context* ctx);
void func_0001CCC0(ppu_context* ctx);
void func_0001CCE0(ppu_context* ctx);
void func_0001CD00(ppu_context* ctx);
void func_0001CD20(ppu_context* ctx);
void func_0001CD40(ppu_context* ctx);
void func_0001CD60(ppu_context* ctx);
void func_0001CD80(ppu_context* ctx);
void func_0001CDA0(ppu_context* ctx);
void func_0001CDC0(ppu_context* ctx);
void func_0001CDE0(ppu_context* ctx);
