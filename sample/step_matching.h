// The matching step, through the game's import names: a P2P datagram socket bound
// first (so the relay sees its hello), a matching context started against the
// relay, a room created and found again by a search, and a score recorded and
// ranked. Without a relay the context start fails and the score transaction ends
// with the server error; the step reports both.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::matching {
constexpr uint32_t kText = ext_text(kExtMatching);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnWait = kText + 0x600;       // (r3 wanted request event) -> r3 error, or ~0 on time-out
constexpr uint32_t kFnContextCb = kText + 0x800;  // (r3 ctx, r4 event, r5 cause, r6 error, r7 arg)
constexpr uint32_t kFnRequestCb = kText + 0x880;  // (r3 ctx, r4 id, r5 event, r6 key, r7 error, r8 size, r9 arg)
// Import stubs, one every 0x20 bytes, in the order of kStubNids.
constexpr uint32_t kFnStubs = kText + 0xC00;
constexpr uint32_t kNidSocket = 0x9C056962;                 // socket
constexpr uint32_t kNidBind = 0xB0A59804;                   // bind
constexpr uint32_t kNidNpInit = 0xBD28FDBF;                 // sceNpInit
constexpr uint32_t kNidInit = 0x3F62C759;                   // sceNpMatching2Init
constexpr uint32_t kNidCreateContext = 0x9CBCE3F2;          // sceNpMatching2CreateContext
constexpr uint32_t kNidRegisterContextCb = 0x748029A2;      // sceNpMatching2RegisterContextCallback
constexpr uint32_t kNidSetDefaultOpt = 0xDB87B088;          // sceNpMatching2SetDefaultRequestOptParam
constexpr uint32_t kNidContextStart = 0x12D0B0F9;           // sceNpMatching2ContextStart
constexpr uint32_t kNidCreateJoinRoom = 0xE7A3BC7A;         // sceNpMatching2CreateJoinRoom
constexpr uint32_t kNidSearchRoom = 0x0D22867F;             // sceNpMatching2SearchRoom
constexpr uint32_t kNidGetEventData = 0x3C00C9D4;           // sceNpMatching2GetEventData
constexpr uint32_t kNidLeaveRoom = 0x1F372697;              // sceNpMatching2LeaveRoom
constexpr uint32_t kNidDestroyContext = 0x01379FD7;         // sceNpMatching2DestroyContext
constexpr uint32_t kNidTerm = 0x2FE0DA7D;                   // sceNpMatching2Term
constexpr uint32_t kNidScoreInit = 0x32CF311F;              // sceNpScoreInit
constexpr uint32_t kNidScoreTitle = 0xB9F93BBB;             // sceNpScoreCreateTitleCtx
constexpr uint32_t kNidScoreTransaction = 0x6F5E8143;       // sceNpScoreCreateTransactionCtx
constexpr uint32_t kNidScoreRecord = 0x1672170E;            // sceNpScoreRecordScore
constexpr uint32_t kNidScoreRanking = 0xFBC82301;           // sceNpScoreGetRankingByRange
constexpr uint32_t kNidScoreDestroy = 0xC5F4CF82;           // sceNpScoreDestroyTransactionCtx
constexpr uint32_t kNidScoreTerm = 0x9851F805;              // sceNpScoreTerm
constexpr uint32_t kNidNpTerm = 0x4885AA18;                 // sceNpTerm
constexpr uint32_t kNidCheckCallback = 0x189A74DA;          // cellSysutilCheckCallback
constexpr uint32_t kNidSocketclose = 0x6DB6E8CD;            // socketclose
constexpr uint32_t kStubNids[] = {
    kNidSocket,         kNidBind,         kNidNpInit,        kNidInit,          kNidCreateContext,
    kNidRegisterContextCb, kNidSetDefaultOpt, kNidContextStart, kNidCreateJoinRoom, kNidSearchRoom,
    kNidGetEventData,   kNidLeaveRoom,    kNidDestroyContext, kNidTerm,         kNidScoreInit,
    kNidScoreTitle,     kNidScoreTransaction, kNidScoreRecord, kNidScoreRanking, kNidScoreDestroy,
    kNidScoreTerm,      kNidNpTerm,       kNidCheckCallback, kNidSocketclose};
constexpr uint32_t kStubCount = sizeof kStubNids / sizeof kStubNids[0];
constexpr uint32_t stub(uint32_t i) { return kFnStubs + 0x20 * i; }
enum : uint32_t {
  kSocket, kBind, kNpInit, kInit, kCreateContext, kRegisterContextCb, kSetDefaultOpt, kContextStart,
  kCreateJoinRoom, kSearchRoom, kGetEventData, kLeaveRoom, kDestroyContext, kTerm, kScoreInit, kScoreTitle,
  kScoreTransaction, kScoreRecord, kScoreRanking, kScoreDestroy, kScoreTerm, kNpTerm, kCheckCallback,
  kSocketclose
};
static_assert(kSocketclose + 1 == kStubCount);
constexpr uint32_t kFunctions[] = {kFnStep,  kFnWait,  kFnContextCb, kFnRequestCb, stub(0),  stub(1),  stub(2),
                                   stub(3),  stub(4),  stub(5),      stub(6),      stub(7),  stub(8),  stub(9),
                                   stub(10), stub(11), stub(12),     stub(13),     stub(14), stub(15), stub(16),
                                   stub(17), stub(18), stub(19),     stub(20),     stub(21), stub(22), stub(23)};

constexpr uint32_t kData = ext_data(kExtMatching);
constexpr uint32_t kOpdStep = kData + 0x000;
constexpr uint32_t kOpdContextCb = kData + 0x008;
constexpr uint32_t kOpdRequestCb = kData + 0x010;
constexpr uint32_t kOptParam = kData + 0x018;    // {request callback, 0}
constexpr uint32_t kCommId = kData + 0x020;      // nine characters, a zero, the number
constexpr uint32_t kSockaddr = kData + 0x030;    // AF_INET, the P2P port, virtual port 1
constexpr uint32_t kRoomReq = kData + 0x040;     // 0x80 bytes: +16 slot count
constexpr uint32_t kSearchReq = kData + 0x0C0;   // 0x40 bytes: +16 range start, +20 range size
constexpr uint32_t kStrRoom = kData + 0x100;     // strings, 0x40 bytes each
constexpr uint32_t kStrAsMember = kData + 0x140;
constexpr uint32_t kStrOpen = kData + 0x180;
constexpr uint32_t kStrSlash = kData + 0x1C0;
constexpr uint32_t kStrFound = kData + 0x200;
constexpr uint32_t kStrRecorded = kData + 0x240;
constexpr uint32_t kStrOf = kData + 0x280;
constexpr uint32_t kStrOffline = kData + 0x2C0;  // 0x80 bytes
constexpr uint32_t kStrFailed = kData + 0x340;
// One searchable integer attribute {id, value}: a search answer reads no room of
// fewer than 38 bytes, so the room carries one.
constexpr uint32_t kRoomAttr = kData + 0x380;
constexpr uint16_t kRoomAttrId = 0x004C;
constexpr uint32_t kRoomAttrValue = 7;
constexpr const char* kCommIdText = "SAMP00001";
constexpr const char* kRoom = "sample: relay room ";
constexpr const char* kAsMember = " created as member ";
constexpr const char* kOpen = " (";
constexpr const char* kSlash = "/";
constexpr const char* kFound = ") and found by search; score ";
constexpr const char* kRecorded = " recorded, ranked ";
constexpr const char* kOf = " of ";
constexpr const char* kOffline = "sample: matching offline (context start event 0x6F01); score transaction 0x8002A1A1\n";
constexpr const char* kFailed = "sample: matching check failed\n";

// Zero at load: the step's variables.
constexpr uint32_t kBss = kData + 0x400;
constexpr uint32_t kSock = kBss + 0x00;
constexpr uint32_t kCtx = kBss + 0x04;        // u16 context id
constexpr uint32_t kReqId = kBss + 0x08;
constexpr uint32_t kCtxEvent = kBss + 0x0C;
constexpr uint32_t kReqDone = kBss + 0x10;    // the request event that arrived, 0 before
constexpr uint32_t kReqKey = kBss + 0x14;
constexpr uint32_t kReqError = kBss + 0x18;
constexpr uint32_t kRoomId = kBss + 0x20;     // u64: also LeaveRoom's request record
constexpr uint32_t kOwnId = kBss + 0x28;
constexpr uint32_t kMembers = kBss + 0x2C;
constexpr uint32_t kSlots = kBss + 0x30;
constexpr uint32_t kTitle = kBss + 0x34;
constexpr uint32_t kTransaction = kBss + 0x38;
constexpr uint32_t kTempRank = kBss + 0x3C;
constexpr uint32_t kTotal = kBss + 0x40;
constexpr uint32_t kSortDate = kBss + 0x48;   // u64
constexpr uint32_t kRanks = kBss + 0x80;      // one 128-byte rank entry
constexpr uint32_t kEventBuf = kBss + 0x100;  // event data
constexpr uint32_t kEventBufSize = 0x800;
static_assert(kEventBuf + kEventBufSize <= kData + kExtBlockSize);

constexpr uint32_t kRoomSlots = 4;
constexpr uint32_t kBoard = 1;
constexpr uint32_t kScore = 1234;
constexpr uint32_t kWaitRounds = 500;  // 10 ms each
constexpr uint32_t kEventStartFailed = 0x6F01, kEventStarted = 0x6F02;
constexpr uint32_t kServerError = 0x8002A1A1;
}  // namespace sample::matching

void func_00043000(ppu_context* ctx);
void func_00043600(ppu_context* ctx);
void func_00043800(ppu_context* ctx);
void func_00043880(ppu_context* ctx);
// The import stubs, 0x00043C00 + 0x20 * i.
void func_00043C00(ppu_context* ctx);
void func_00043C20(ppu_context* ctx);
void func_00043C40(ppu_context* ctx);
void func_00043C60(ppu_context* ctx);
void func_00043C80(ppu_context* ctx);
void func_00043CA0(ppu_context* ctx);
void func_00043CC0(ppu_context* ctx);
void func_00043CE0(ppu_context* ctx);
void func_00043D00(ppu_context* ctx);
void func_00043D20(ppu_context* ctx);
void func_00043D40(ppu_context* ctx);
void func_00043D60(ppu_context* ctx);
void func_00043D80(ppu_context* ctx);
void func_00043DA0(ppu_context* ctx);
void func_00043DC0(ppu_context* ctx);
void func_00043DE0(ppu_context* ctx);
void func_00043E00(ppu_context* ctx);
void func_00043E20(ppu_context* ctx);
void func_00043E40(ppu_context* ctx);
void func_00043E60(ppu_context* ctx);
void func_00043E80(ppu_context* ctx);
void func_00043EA0(ppu_context* ctx);
void func_00043EC0(ppu_context* ctx);
void func_00043EE0(ppu_context* ctx);
