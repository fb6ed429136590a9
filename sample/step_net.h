// The socket step, through the socket library's import names: with host sockets a
// 16-byte datagram and 4096 stream bytes go out and come back over loopback;
// answered by the offline stubs, a receive reports "would block" in the errno word.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::net {
constexpr uint32_t kText = text_block(kBlockNet);
constexpr uint32_t kFnStep = kText + 0x000;
// Import stubs, one every 0x20 bytes, in the order of kStubNids.
constexpr uint32_t kFnStubs = kText + 0x800;
constexpr uint32_t kNidErrnoLoc = 0x6005CDE1;        // _sys_net_errno_loc
constexpr uint32_t kNidInitialize = 0x139A9E9B;      // sys_net_initialize_network_ex
constexpr uint32_t kNidSocket = 0x9C056962;          // socket
constexpr uint32_t kNidBind = 0xB0A59804;            // bind
constexpr uint32_t kNidGetsockname = 0x13EFE7F5;     // getsockname
constexpr uint32_t kNidSendto = 0x9647570B;          // sendto
constexpr uint32_t kNidRecvfrom = 0x1F953B9F;        // recvfrom
constexpr uint32_t kNidListen = 0x28E208BB;          // listen
constexpr uint32_t kNidConnect = 0x64F66D35;         // connect
constexpr uint32_t kNidAccept = 0xC94F6939;          // accept
constexpr uint32_t kNidSend = 0xDC751B40;            // send
constexpr uint32_t kNidRecv = 0xFBA04F37;            // recv
constexpr uint32_t kNidSocketclose = 0x6DB6E8CD;     // socketclose
constexpr uint32_t kNidFinalize = 0xB68D5625;        // sys_net_finalize_network
constexpr uint32_t kStubNids[] = {kNidErrnoLoc, kNidInitialize, kNidSocket, kNidBind,    kNidGetsockname,
                                  kNidSendto,   kNidRecvfrom,   kNidListen, kNidConnect, kNidAccept,
                                  kNidSend,     kNidRecv,       kNidSocketclose, kNidFinalize};
constexpr uint32_t kStubCount = sizeof kStubNids / sizeof kStubNids[0];
constexpr uint32_t stub(uint32_t i) { return kFnStubs + 0x20 * i; }
constexpr uint32_t kFunctions[] = {kFnStep,  stub(0), stub(1), stub(2),  stub(3),  stub(4),  stub(5), stub(6),
                                   stub(7),  stub(8), stub(9), stub(10), stub(11), stub(12), stub(13)};

constexpr uint32_t kData = data_block(kBlockNet);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kStrDatagram = kData + 0x40;  // 16 bytes and a zero
constexpr uint32_t kStrLine = kData + 0x80;      // 0x80 bytes
constexpr uint32_t kStrOffline = kData + 0x100;  // 0x40 bytes
constexpr uint32_t kStrFailed = kData + 0x140;   // 0x40 bytes
constexpr const char* kDatagram = "sixteen byte msg";
constexpr const char* kLine =
    "sample: sys_net on host sockets: a 16-byte datagram and 4096 stream bytes came back over loopback";
constexpr const char* kOffline = "sample: sys_net offline: the receive answered errno ";

constexpr uint32_t kBss = bss_block(kBlockNet);
constexpr uint32_t kSockaddr = kBss + 0x00;  // 16-byte sockaddr_in
constexpr uint32_t kAddrLen = kBss + 0x10;   // u32

constexpr uint32_t kStreamBytes = 4096;
constexpr uint32_t kWouldBlock = 35;
}  // namespace sample::net

void func_0001C000(ppu_context* ctx);
void func_0001C800(ppu_context* ctx);
void func_0001C820(ppu_context* ctx);
void func_0001C840(ppu_context* ctx);
void func_0001C860(ppu_context* ctx);
void func_0001C880(ppu_context* ctx);
void func_0001C8A0(ppu_context* ctx);
void func_0001C8C0(ppu_context* ctx);
void func_0001C8E0(ppu_context* ctx);
void func_0001C900(ppu_context* ctx);
void func_0001C920(ppu_context* ctx);
void func_0001C940(ppu_context* ctx);
void func_0001C960(ppu_context* ctx);
void func_0001C980(ppu_context* ctx);
void func_0001C9A0(ppu_context* ctx);
