// Guest addresses of the sample title, shared by its functions and the tool that
// writes its executable.
#pragma once
#include <cstdint>

namespace sample {

// Text segment: one function every 0x100 bytes.
constexpr uint32_t kText = 0x00010000;
constexpr uint32_t kFnEntry = 0x00010000;
constexpr uint32_t kFnCheckArgs = 0x00010100;
constexpr uint32_t kFnCheckTls = 0x00010200;
constexpr uint32_t kFnCheckMemory = 0x00010300;
constexpr uint32_t kFnDoubleThenTail = 0x00010400;
constexpr uint32_t kFnAddTwo = 0x00010480;
constexpr uint32_t kFnMultiply = 0x00010500;
constexpr uint32_t kFnPuts = 0x00010600;
constexpr uint32_t kTextSize = 0x700;

// Data segment: OPDs, a word table, strings, the TLS template, then BSS.
constexpr uint32_t kData = 0x00020000;
constexpr uint32_t kToc = kData + 0x8000;  // r2: data is reached as r2 - 0x8000 + offset
constexpr uint32_t kOpdEntry = 0x00020000;
constexpr uint32_t kOpdMultiply = 0x00020008;
constexpr uint32_t kFnPtrTable = 0x00020010;  // u32 OPD addresses reached indirectly
constexpr uint32_t kWordTable = 0x00020040;   // 1..8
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
constexpr uint32_t kDataFileSize = 0x410;   // up to the end of the TLS template's file part
constexpr uint32_t kBss = 0x00020440;
constexpr uint32_t kDataMemSize = 0x9000;

// A segment above the inline window: every access to it takes the slow paths.
constexpr uint32_t kHigh = 0xFFFF0000;
constexpr uint32_t kHighWord0 = 0xC0DEFACE;
constexpr uint32_t kHighWord1 = 0x12345678;
constexpr uint32_t kHighFileSize = 8;
constexpr uint32_t kHighMemSize = 0x1000;

}  // namespace sample
