// The HTTP step: the title serves one response from its own loopback socket (the
// socket library's rows on host sockets) and fetches it through cellHttp; then a
// Base64 and a URI escape round trip through cellHttpUtil. Offline it is skipped.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::http {
constexpr uint32_t kText = text_block(kBlockHttp);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnStubs = kText + 0x800;
constexpr uint32_t kStubNids[] = {
    0x250C386C,  // cellHttpInit
    0xD276FF1F,  // cellHttpEnd
    0x4E4EE53A,  // cellHttpCreateClient
    0x052A80D9,  // cellHttpCreateTransaction
    0xA755B005,  // cellHttpSendRequest
    0x61C90691,  // cellHttpRecvResponse
    0x10D0D7FC,  // cellHttpResponseGetStatusCode
    0x464FF889,  // cellHttpResponseGetContentLength
    0x32F5CAE2,  // cellHttpDestroyTransaction
    0x980855AC,  // cellHttpDestroyClient
    0x2F34D43A,  // cellHttpUtilBase64Encode
    0xE2F97027,  // cellHttpUtilBase64Decode
    0x9003B1F2,  // cellHttpUtilEscapeUri
    0x2763FD66,  // cellHttpUtilUnescapeUri
};
enum stub_index : uint32_t { kInit, kEnd, kCreateClient, kCreateTransaction, kSendRequest, kRecvResponse,
                             kGetStatusCode, kGetContentLength, kDestroyTransaction, kDestroyClient, kB64Encode,
                             kB64Decode, kEscape, kUnescape, kStubCount };
constexpr uint32_t stub(uint32_t i) { return kFnStubs + 0x20 * i; }
constexpr uint32_t kFunctions[] = {kFnStep,  stub(0),  stub(1),  stub(2),  stub(3),  stub(4),  stub(5), stub(6),
                                   stub(7),  stub(8),  stub(9),  stub(10), stub(11), stub(12), stub(13)};
static_assert(sizeof kStubNids / sizeof kStubNids[0] == kStubCount);

constexpr uint32_t kData = data_block(kBlockHttp);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kStrScheme = kData + 0x10;   // "http"
constexpr uint32_t kStrHost = kData + 0x20;     // "127.0.0.1"
constexpr uint32_t kStrPath = kData + 0x30;     // "/sample"
constexpr uint32_t kStrGet = kData + 0x38;      // "GET"
constexpr uint32_t kStrHead = kData + 0x40;     // 0x40 bytes: the response head
constexpr uint32_t kStrPlain = kData + 0x80;    // 0x20 bytes: the round-trip text
constexpr uint32_t kStrLine = kData + 0xA0;     // 0x100 bytes
constexpr uint32_t kStrSkipped = kData + 0x1A0;  // 0x40 bytes
constexpr uint32_t kStrFailed = kData + 0x1E0;   // 0x40 bytes
constexpr const char* kHead = "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n";
constexpr const char* kPlain = "tarnwheel & co/1";
constexpr const char* kLine =
    "sample: cellHttp GET from the title's own loopback server: status 200, Content-Length 4096, 4096 bytes match; "
    "Base64 and URI escapes round-trip";
constexpr const char* kSkipped = "sample: cellHttp skipped: sys_net offline";

constexpr uint32_t kBss = bss_block(kBlockHttp);
constexpr uint32_t kSockaddr = kBss + 0x00;  // 16-byte sockaddr_in
constexpr uint32_t kAddrLen = kBss + 0x10;   // u32
constexpr uint32_t kClient = kBss + 0x14;    // u32
constexpr uint32_t kTrans = kBss + 0x18;     // u32
constexpr uint32_t kWord = kBss + 0x1C;      // u32 an out word
constexpr uint32_t kLength = kBss + 0x20;    // u64
constexpr uint32_t kUri = kBss + 0x40;       // 24-byte URI record
constexpr uint32_t kCoded = kBss + 0x80;     // 0x80 bytes: encoded text
constexpr uint32_t kBack = kBss + 0x100;     // 0x80 bytes: decoded text
constexpr uint32_t kBodyBytes = 4096;
constexpr uint8_t body_byte(uint32_t i) { return uint8_t(i * 13 + 1); }
}  // namespace sample::http

void func_0001E000(ppu_context* ctx);
void func_0001E800(ppu_context* ctx);
void func_0001E820(ppu_context* ctx);
void func_0001E840(ppu_context* ctx);
void func_0001E860(ppu_context* ctx);
void func_0001E880(ppu_context* ctx);
void func_0001E8A0(ppu_context* ctx);
void func_0001E8C0(ppu_context* ctx);
void func_0001E8E0(ppu_context* ctx);
void func_0001E900(ppu_context* ctx);
void func_0001E920(ppu_context* ctx);
void func_0001E940(ppu_context* ctx);
void func_0001E960(ppu_context* ctx);
void func_0001E980(ppu_context* ctx);
void func_0001E9A0(ppu_context* ctx);
