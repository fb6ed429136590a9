// Guest addresses of the sample title, shared by its functions and the tool that
// writes its executable.
#pragma once
#include <cstdint>

namespace sample {

// Text segment: one function every 0x100 bytes (small helpers every 0x80).
constexpr uint32_t kText = 0x00010000;
constexpr uint32_t kFnEntry = 0x00010000;
constexpr uint32_t kFnCheckArgs = 0x00010100;
constexpr uint32_t kFnCheckTls = 0x00010200;
constexpr uint32_t kFnCheckMemory = 0x00010300;
constexpr uint32_t kFnDoubleThenTail = 0x00010400;
constexpr uint32_t kFnAddTwo = 0x00010480;
constexpr uint32_t kFnMultiply = 0x00010500;
constexpr uint32_t kFnPuts = 0x00010600;
// A line is built in a buffer piece by piece, then written in one terminal write.
constexpr uint32_t kFnLineBegin = 0x00010700;
constexpr uint32_t kFnLineStr = 0x00010780;
constexpr uint32_t kFnLineU32 = 0x00010800;
constexpr uint32_t kFnLineEnd = 0x00010880;
// One step per subsystem; each prints one line and answers 0 or its failure line.
constexpr uint32_t kFnStepThreads = 0x00010900;
constexpr uint32_t kFnCounterWorker = 0x00010A00;
constexpr uint32_t kFnStepEvents = 0x00010B00;
constexpr uint32_t kFnReceiveEvent = 0x00010C00;
constexpr uint32_t kFnEventProducer = 0x00010D00;
constexpr uint32_t kFnStepImport = 0x00010E00;
constexpr uint32_t kFnStepCallback = 0x00010F00;
constexpr uint32_t kFnOnceInit = 0x00011000;
constexpr uint32_t kFnStepPrintf = 0x00011100;
constexpr uint32_t kFnStepSync = 0x00011200;
constexpr uint32_t kFnSyncWorker = 0x00011400;
constexpr uint32_t kFnStepGcm = 0x00011500;
constexpr uint32_t kFnStepFs = 0x00011700;
constexpr uint32_t kFnStepSysutil = 0x00011800;
constexpr uint32_t kFnSysutilCallback = 0x00011900;  // (r3 status, r4 param, r5 userdata)
// Import stubs of firmware functions, one every 0x20 bytes: each hands its NID to hle_call.
constexpr uint32_t kFnStubGetpid = 0x00011C00;
constexpr uint32_t kFnStubThreadOnce = 0x00011C20;
constexpr uint32_t kFnStubSnprintf = 0x00011C40;
constexpr uint32_t kFnStubProcessExit = 0x00011C60;
constexpr uint32_t kFnStubLwmutexCreate = 0x00011C80;
constexpr uint32_t kFnStubLwmutexLock = 0x00011CA0;
constexpr uint32_t kFnStubLwmutexUnlock = 0x00011CC0;
constexpr uint32_t kFnStubLwmutexDestroy = 0x00011CE0;
constexpr uint32_t kFnStubLwcondCreate = 0x00011D00;
constexpr uint32_t kFnStubLwcondWait = 0x00011D20;
constexpr uint32_t kFnStubLwcondSignalAll = 0x00011D40;
constexpr uint32_t kFnStubLwcondDestroy = 0x00011D60;
constexpr uint32_t kFnStubGcmInitBody = 0x00011D80;
constexpr uint32_t kFnStubGcmGetConfiguration = 0x00011DA0;
constexpr uint32_t kFnStubGcmAddressToOffset = 0x00011DC0;
constexpr uint32_t kFnStubGcmSetDisplayBuffer = 0x00011DE0;
constexpr uint32_t kFnStubVideoOutGetResolution = 0x00011E00;
constexpr uint32_t kFnStubFsOpen = 0x00011E20;
constexpr uint32_t kFnStubFsFstat = 0x00011E40;
constexpr uint32_t kFnStubFsRead = 0x00011E60;
constexpr uint32_t kFnStubFsLseek = 0x00011E80;
constexpr uint32_t kFnStubFsClose = 0x00011EA0;
constexpr uint32_t kFnStubFsOpendir = 0x00011EC0;
constexpr uint32_t kFnStubFsReaddir = 0x00011EE0;
constexpr uint32_t kFnStubFsClosedir = 0x00011F00;
constexpr uint32_t kFnStubGameBootCheck = 0x00011F20;
constexpr uint32_t kFnStubGameGetParamString = 0x00011F40;
constexpr uint32_t kFnStubSysutilRegisterCallback = 0x00011F60;
constexpr uint32_t kFnStubSysutilCheckCallback = 0x00011F80;
constexpr uint32_t kTextSize = 0x10000;

// Steps added later each own one block of text, of data-file bytes and of BSS,
// so that their functions, stubs, OPDs, strings and records never collide. A
// step keeps its own addresses in its own header, as offsets inside its block.
constexpr uint32_t kTextBlockSize = 0x1000;
constexpr uint32_t kDataBlockSize = 0x600;
constexpr uint32_t kBssBlockSize = 0x400;
enum sample_block : uint32_t {
  kBlockFrameClock = 0,  // frame pacing
  kBlockSaveData,        // automatic save and load
  kBlockDraw,            // shader programs and a draw
  kBlockSpuGroup,        // SPU thread group, raw SPU
  kBlockBlit,            // 2D engine image upload and blit
  kBlockDrain,           // command drain diagnostics
  kBlockUtility,         // system utility libraries and dialogs
  kBlockSpurs,           // SPURS
  kBlockPicture,         // picture decoding
  kBlockGameLayer,       // game-layer hooks and overrides
  kBlockNet,             // guest sockets
  kBlockSmoothing,       // 60 Hz logic patch points
  kBlockHttp,            // HTTP client and utilities
  kBlockCount = 13,
};
constexpr uint32_t text_block(uint32_t b) { return 0x00012000 + b * kTextBlockSize; }

// Data segment: OPDs, a word table, strings, the TLS template, records, strings, then BSS.
constexpr uint32_t kData = 0x00020000;
constexpr uint32_t kToc = kData + 0x8000;  // r2: data is reached as r2 - 0x8000 + offset
constexpr uint32_t kOpdEntry = 0x00020000;
constexpr uint32_t kOpdMultiply = 0x00020008;
constexpr uint32_t kFnPtrTable = 0x00020010;  // u32 OPD addresses reached indirectly
constexpr uint32_t kOpdCounterWorker = 0x00020018;
constexpr uint32_t kOpdEventProducer = 0x00020020;
constexpr uint32_t kOpdOnceInit = 0x00020028;
constexpr uint32_t kOpdSyncWorker = 0x00020030;
constexpr uint32_t kWordTable = 0x00020040;  // 1..8
constexpr uint32_t kWordTableCount = 8;
constexpr uint32_t kStrBootPath = 0x00020080;
constexpr uint32_t kStrPassed = 0x00020100;
constexpr uint32_t kStrArgsFailed = 0x00020140;
constexpr uint32_t kStrTlsFailed = 0x00020180;
constexpr uint32_t kStrMemoryFailed = 0x000201C0;
constexpr uint32_t kStrCallsFailed = 0x00020200;
constexpr uint32_t kTlsTemplate = 0x00020400;
constexpr uint32_t kTlsFileSize = 0x10;
constexpr uint32_t kTlsMemSize = 0x30;
constexpr uint32_t kTlsMagic = 0x54574C53;  // "TWLS"

// Read-only records of the steps (big-endian, as the kernel reads them).
// u32 OPD addresses of the steps, then 0 (after the last data block).
constexpr uint32_t kStepTable = 0x00021000 + kBlockCount * kDataBlockSize;
constexpr uint32_t kStepTableRows = 48;
constexpr uint32_t kOpdStepThreads = 0x00020480;  // the steps' OPDs
constexpr uint32_t kOpdStepEvents = 0x00020488;
constexpr uint32_t kOpdStepImport = 0x00020490;
constexpr uint32_t kOpdStepCallback = 0x00020498;
constexpr uint32_t kOpdStepPrintf = 0x000204A0;
constexpr uint32_t kOpdStepSync = 0x000204A8;
constexpr uint32_t kOpdStepGcm = 0x000204B0;
constexpr uint32_t kOpdStepFs = 0x000204B8;
constexpr uint32_t kOpdStepSysutil = 0x000204C0;
constexpr uint32_t kOpdSysutilCallback = 0x000204C8;
constexpr uint32_t kEventQueueAttr = 0x00020500;  // {u32 protocol, u32 type, char name[8]}
constexpr uint32_t kLwMutexAttr = 0x00020510;     // {u32 protocol, u32 recursive, char name[8]}
constexpr uint32_t kLwCondAttr = 0x00020520;      // {char name[8]}
constexpr uint32_t kSemaphoreAttr = 0x00020530;   // {u32 protocol, u32 shared, char name[8]}

// The game-content and system-utility step's strings.
constexpr uint32_t kStrSysutilLine = 0x00020540;
constexpr uint32_t kStrSysutilLineId = 0x00020580;
constexpr uint32_t kStrSysutilWaiting = 0x000205C0;
constexpr uint32_t kStrSysutilQuit = 0x00020600;
constexpr uint32_t kStrSysutilFailed = 0x00020640;
constexpr uint32_t kStrWaitQuit = 0x00020680;
// Strings of the steps, one every 0x40 bytes.
constexpr uint32_t kStrings = 0x00020800;
constexpr uint32_t kStrWorkerName = kStrings + 0x000;
constexpr uint32_t kStrThreadsLine = kStrings + 0x040;
constexpr uint32_t kStrThreadsFailed = kStrings + 0x080;
constexpr uint32_t kStrProducerName = kStrings + 0x0C0;
constexpr uint32_t kStrEventsLine = kStrings + 0x100;
constexpr uint32_t kStrEventTimer = kStrings + 0x140;
constexpr uint32_t kStrEventThread = kStrings + 0x180;
constexpr uint32_t kStrEventsFailed = kStrings + 0x1C0;
constexpr uint32_t kStrImportLine = kStrings + 0x200;
constexpr uint32_t kStrImportFailed = kStrings + 0x240;
constexpr uint32_t kStrCallbackLine = kStrings + 0x280;
constexpr uint32_t kStrCallbackLineEnd = kStrings + 0x2C0;
constexpr uint32_t kStrCallbackFailed = kStrings + 0x300;
constexpr uint32_t kStrPrintfFormat = kStrings + 0x340;  // 0x80 bytes
constexpr uint32_t kStrPrintfFailed = kStrings + 0x3C0;
constexpr uint32_t kStrSyncWorkerName = kStrings + 0x400;
constexpr uint32_t kStrSyncLine = kStrings + 0x440;
constexpr uint32_t kStrSyncLineMid = kStrings + 0x480;
constexpr uint32_t kStrSyncLineSum = kStrings + 0x4C0;
constexpr uint32_t kStrSyncFailed = kStrings + 0x500;
constexpr uint32_t kStrGcmLine = kStrings + 0x540;
constexpr uint32_t kStrGcmLineIo = kStrings + 0x580;
constexpr uint32_t kStrGcmLineBuffers = kStrings + 0x5C0;
constexpr uint32_t kStrGcmLineResolution = kStrings + 0x600;
constexpr uint32_t kStrGcmLineBy = kStrings + 0x640;
constexpr uint32_t kStrGcmFailed = kStrings + 0x680;
constexpr uint32_t kStrFsPath = kStrings + 0x6C0;
constexpr uint32_t kStrFsDir = kStrings + 0x700;     // 0x20 bytes
constexpr uint32_t kStrFsFailed = kStrings + 0x720;  // 0x20 bytes
constexpr uint32_t kStrFsLine = kStrings + 0x740;
constexpr uint32_t kStrFsLinePieces = kStrings + 0x780;
constexpr uint32_t kStrFsLineList = kStrings + 0x7C0;
constexpr uint32_t kDataFileSize = 0x6000;  // the file part ends where the BSS starts
constexpr uint32_t data_block(uint32_t b) { return 0x00021000 + b * kDataBlockSize; }

// BSS: zero at start. Everything from kData to kData + kDataMemSize is reached
// TOC-relative (signed 16-bit displacements from r2).
constexpr uint32_t kBss = 0x00026000;
constexpr uint32_t kLineLen = kBss + 0x080;  // u32
constexpr uint32_t kArgc = kBss + 0x084;     // u32 the entry's argc
constexpr uint32_t kArgv = kBss + 0x088;     // u32 the entry's argv
constexpr uint32_t kLineBuf = kBss + 0x100;  // 256 bytes
constexpr uint32_t kLineMax = 0xF0;          // room for the newline and the zero
constexpr uint32_t kCounter = kBss + 0x200;  // a reservation line of its own
constexpr uint32_t kThreadIds = kBss + 0x280;    // u64 x 2
constexpr uint32_t kThreadStatus = kBss + 0x290;  // u64
constexpr uint32_t kQueueId = kBss + 0x300;  // u32
constexpr uint32_t kPortId = kBss + 0x304;   // u32
constexpr uint32_t kTimerId = kBss + 0x308;  // u32
constexpr uint32_t kEventOut = kBss + 0x320;  // {u64 source, data1, data2, data3}
constexpr uint32_t kOnceCtrl = kBss + 0x340;    // u32 control word of sys_ppu_thread_once
constexpr uint32_t kOnceCount = kBss + 0x344;   // u32 runs of the init function
constexpr uint32_t kOnceStack = kBss + 0x348;   // u32 r1 the init function ran on
constexpr uint32_t kMemAddr = kBss + 0x34C;     // u32 block from sys_memory_allocate
constexpr uint32_t kTtyWritten = kBss + 0x350;  // u32 count the terminal write reports
constexpr uint32_t kLwMutex = kBss + 0x380;      // 24-byte lightweight mutex record
constexpr uint32_t kLwCond = kBss + 0x3A0;       // 8-byte lightweight condition record
constexpr uint32_t kSemaphoreId = kBss + 0x3A8;  // u32
constexpr uint32_t kSemaphoreValue = kBss + 0x3AC;  // u32
// The shared work, guarded by the lightweight mutex.
constexpr uint32_t kWorkLeft = kBss + 0x3B0;    // u32 items not taken yet; the next item is this number
constexpr uint32_t kWorkClosed = kBss + 0x3B4;  // u32 1 once no more work comes
constexpr uint32_t kWorkSum = kBss + 0x3B8;     // u32 sum of the items taken
// The graphics step's out-records.
constexpr uint32_t kGcmContextPtr = kBss + 0x600;  // u32 the context record's address
constexpr uint32_t kGcmConfig = kBss + 0x610;      // 24-byte configuration record
constexpr uint32_t kGcmOffset = kBss + 0x630;      // u32 offset out of AddressToOffset
constexpr uint32_t kVideoResolution = kBss + 0x634;  // {u16 width, u16 height}
// The file step's out-records and buffer.
constexpr uint32_t kFsFd = kBss + 0x680;       // u32
constexpr uint32_t kFsDirFd = kBss + 0x684;    // u32
constexpr uint32_t kFsCount = kBss + 0x688;    // u64 bytes read / new position
constexpr uint32_t kFsStat = kBss + 0x6C0;     // 52-byte status record
constexpr uint32_t kFsDirent = kBss + 0x700;   // 258-byte directory entry
// The game-content and system-utility step's out-records.
constexpr uint32_t kGameType = kBss + 0x900;      // u32
constexpr uint32_t kGameAttr = kBss + 0x904;      // u32
constexpr uint32_t kGameSize = kBss + 0x910;      // {s32 free KiB, size KiB, system KiB}
constexpr uint32_t kGameDirName = kBss + 0x920;   // 32 bytes
constexpr uint32_t kGameTitleId = kBss + 0x940;   // 16 bytes
constexpr uint32_t kSysutilStatus = kBss + 0x960;  // u32 the last status the callback saw
constexpr uint32_t kSysutilUserdata = 0x5A;
constexpr uint32_t kFsBuf = kBss + 0x1000;     // the file's bytes
constexpr uint32_t kFsBufSize = 0x4000;
constexpr uint32_t bss_block(uint32_t b) { return kBss + 0x5000 + b * kBssBlockSize; }
constexpr uint32_t kDataMemSize = 0x10000;
static_assert(text_block(kBlockCount) <= kText + kTextSize);
static_assert(kStepTable + 4 * kStepTableRows <= kBss);
static_assert(bss_block(kBlockCount) <= kData + kDataMemSize);
// Past the last block's text: the keyboard step's functions (its records share the
// HTTP block's spare room).
constexpr uint32_t kTextSpare = text_block(kBlockCount);
static_assert(kTextSpare + kTextBlockSize <= kText + kTextSize);
// Past the blocks: the picture step's file bytes and decoded pixels.
constexpr uint32_t kPictureBuf = bss_block(kBlockCount);
constexpr uint32_t kPictureBufSize = 0x1000;
static_assert(kPictureBuf + kPictureBufSize <= kToc + 0x8000);

// The extension area, for steps that found no room in the blocks above: a text
// segment and a read-write data segment of their own, one 0x1000-byte block of
// each per step. Out of TOC reach, so these steps build their data addresses
// whole, as lis/ori pairs do.
constexpr uint32_t kExtBlockSize = 0x1000;
enum sample_ext_block : uint32_t {
  kExtAtrac = 0,     // ATRAC decoding
  kExtVdec,          // video decoder, picture conversion, media player
  kExtPad,           // pads, keyboard, mouse
  kExtMatching,      // NP matching, rooms, scores over the relay
  kExtCheats,        // cheats and game edits
  kExtLiveDraw,      // live-draw renderer
  kExtLegacyDraw,    // legacy renderer draws
  kExtWriteWatch,    // diagnostics' write watch
  kExtCodeSwitches,  // code-switch patch points and the team colour fit
  kExtLiveDrawDraws, // live-draw draws
  kExtLiveTextures,  // live-draw textures
  kExtLiveDepth,     // live-draw depth and vertex cache
  kExtLegacyDiag,    // legacy renderer diagnostics
  kExtOverlay,       // overlay
  kExtCount = 16,
};
constexpr uint32_t kExtText = 0x00040000;
constexpr uint32_t kExtData = 0x00050000;
constexpr uint32_t kExtTextSize = kExtCount * kExtBlockSize;
constexpr uint32_t kExtDataSize = kExtCount * kExtBlockSize;
constexpr uint32_t ext_text(uint32_t b) { return kExtText + b * kExtBlockSize; }
constexpr uint32_t ext_data(uint32_t b) { return kExtData + b * kExtBlockSize; }
static_assert(kExtText + kExtTextSize <= kExtData);

// Constants of the steps.
constexpr uint32_t kCounterIterations = 50000;  // per thread
constexpr uint32_t kThreadStackSize = 0x10000;
constexpr uint32_t kThreadPriority = 1000;
constexpr uint64_t kQueueKey = 0x53414D5000000001ull;   // "SAMP" 1
constexpr uint64_t kPortName = 0x5448524541440000ull;   // "THREAD": the source of port events
constexpr uint64_t kTimerSource = 0x54494D4552000000ull;  // "TIMER"
constexpr uint32_t kTimerPeriodUs = 10000;
constexpr uint32_t kReceiveTimeoutUs = 10000000;  // a lost event fails the step instead of hanging (roomy: race-checked builds run slowly)

// NIDs of the imported firmware functions, as their import stubs carry them.
constexpr uint32_t kNidSysProcessGetpid = 0x75ACD353;
constexpr uint32_t kNidSysPpuThreadOnce = 0xA3E3BE68;
constexpr uint32_t kNidSysSnprintf = 0x06574237;  // _sys_snprintf
constexpr uint32_t kNidSysProcessExit = 0xE6F2C1E7;
constexpr uint32_t kNidSysLwmutexCreate = 0x2F85C0EF;
constexpr uint32_t kNidSysLwmutexLock = 0x1573DC3F;
constexpr uint32_t kNidSysLwmutexUnlock = 0x1BC200F4;
constexpr uint32_t kNidSysLwmutexDestroy = 0xC3476D0C;
constexpr uint32_t kNidSysLwcondCreate = 0xDA0EB71A;
constexpr uint32_t kNidSysLwcondWait = 0x2A6D9D51;
constexpr uint32_t kNidSysLwcondSignalAll = 0xE9A1BD84;
constexpr uint32_t kNidSysLwcondDestroy = 0x1C9A942C;
constexpr uint32_t kNidGcmInitBody = 0x15BAE46B;  // _cellGcmInitBody
constexpr uint32_t kNidGcmGetConfiguration = 0xE315A0B2;
constexpr uint32_t kNidGcmAddressToOffset = 0x21AC3697;
constexpr uint32_t kNidGcmSetDisplayBuffer = 0xA53D12AE;
constexpr uint32_t kNidVideoOutGetResolution = 0xE558748D;
constexpr uint32_t kNidFsOpen = 0x718BF5F8;
constexpr uint32_t kNidFsFstat = 0xEF3EFA34;
constexpr uint32_t kNidFsRead = 0x4D5FF8E2;
constexpr uint32_t kNidFsLseek = 0xA397D042;
constexpr uint32_t kNidFsClose = 0x2CB51F0D;
constexpr uint32_t kNidFsOpendir = 0x3F61245C;
constexpr uint32_t kNidFsReaddir = 0x5C74903D;
constexpr uint32_t kNidFsClosedir = 0xFF42DCC3;
constexpr uint32_t kNidGameBootCheck = 0xF52639EA;
constexpr uint32_t kNidGameGetParamString = 0x3A5D726A;
constexpr uint32_t kNidSysutilRegisterCallback = 0x9D98AFA0;
constexpr uint32_t kNidSysutilCheckCallback = 0x189A74DA;
// The title id the boot configuration reads its PARAM.SFO for.
constexpr const char* kSampleTitleId = "TRUV58310";

// The data file the file step reads: written beside EBOOT.BIN as "Data/Sample.DAT"
// and opened in other letter case, as the game's own paths are.
constexpr uint32_t kSampleDatSize = 3000;
constexpr uint8_t sample_dat_byte(uint32_t i) { return uint8_t(i * 7 + (i >> 8) * 13 + 3); }
// Its checksum as the step prints it: 32-bit FNV-1a over the bytes.
inline uint32_t sample_checksum(const uint8_t* p, uint32_t n) {
  uint32_t h = 0x811C9DC5u;
  for (uint32_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x01000193u;
  return h;
}

// The graphics step: a 512 KiB command buffer in a 1 MiB I/O area the runtime
// allocates; two 1280 x 720 display buffers 4 MiB apart in local memory.
constexpr uint32_t kGcmCmdSize = 0x80000;
constexpr uint32_t kGcmIoSize = 0x100000;
constexpr uint32_t kGcmLocalBase = 0xC0000000;
constexpr uint32_t kGcmDisplayPitch = 5120, kGcmDisplayWidth = 1280, kGcmDisplayHeight = 720;
constexpr uint32_t kGcmDisplayStride = 0x400000;

// The sync step: items kWorkItems..1 are shared out; each taken item is posted once.
constexpr uint32_t kWorkItems = 100;
constexpr uint32_t kSemaphoreTimeoutUs = 2000000;

// The memory step's block: 64 KiB of 64 KiB pages.
constexpr uint32_t kMemBlockSize = 0x10000;
constexpr uint32_t kMemPage64K = 0x200;
constexpr uint32_t kPrintfBufSize = 0x80;
// Host-to-guest calls run on the callback stacks, not on a thread stack.
constexpr uint32_t kCallbackStacks = 0xDF000000;
constexpr uint32_t kCallbackStacksEnd = 0xE0000000;

// A segment above the inline window: every access to it takes the slow paths.
constexpr uint32_t kHigh = 0xFFFF0000;
constexpr uint32_t kHighWord0 = 0xC0DEFACE;
constexpr uint32_t kHighWord1 = 0x12345678;
constexpr uint32_t kHighFileSize = 8;
constexpr uint32_t kHighMemSize = 0x1000;

// The sample's shader programs. The vertex program transforms input 0 by the
// constant rows c[0]..c[3] and passes input 3 on as colour 0; its words are host
// integers, as the transform-program methods deliver them.
constexpr uint32_t kVertexProgram[] = {
    0x401F8000, 0x01C0000D, 0x8106C0C0, 0x00011F80,  // DP4 o[0].x, v[0], c[0]
    0x401F8000, 0x01C0100D, 0x8106C0C0, 0x00009F80,  // DP4 o[0].y, v[0], c[1]
    0x401F8000, 0x01C0200D, 0x8106C0C0, 0x00005F80,  // DP4 o[0].z, v[0], c[2]
    0x401F8000, 0x01C0300D, 0x8106C0C0, 0x00003F80,  // DP4 o[0].w, v[0], c[3]
    0x401F8000, 0x0040030D, 0x81000000, 0x0001FF85,  // MOV o[1], v[3]; end
};
constexpr uint32_t kVertexProgramInstructions = 5;
constexpr float kVertexConstants[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// The fragment program tints colour 0 by an inline constant (1, 0.5, 0.25, 1); its
// bytes are in guest order, as the program lies in mapped memory.
constexpr uint8_t kFragmentProgram[] = {
    0x3E, 0x01, 0x02, 0x00, 0xC8, 0x01, 0x1C, 0x9D,  // MUL r0, col0, constant; end
    0xC8, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x3F, 0x80, 0x00, 0x00, 0x3F, 0x00,  // 1.0, 0.5
    0x00, 0x00, 0x3E, 0x80, 0x00, 0x00, 0x3F, 0x80,  // 0.25, 1.0
};
constexpr uint32_t kFragmentProgramInstructions = 1;

}  // namespace sample
