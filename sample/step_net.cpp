// The socket step's guest functions in the generated form.
#include "core/hle.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_net.h"

using namespace sample;
using namespace sample::net;

// Runs a guest socket self-test as register-level code: arguments and results travel in gpr[3]
// upward, locals sit in the guest stack frame, and lr is set before each call. The step first
// reads the errno word to choose between a loopback exchange and a single receive that must fail.
// Both paths meet at one exit that returns 0, or the address of the failure text. The stubs below
// only forward the context to hle_call under their import's id. Their names carry fixed addresses,
// so the assert ties those to the header: 14 stubs 0x20 apart run from 0x0001C800 to 0x0001C9A0.
static_assert(kFnStep == 0x0001C000 && stub(0) == 0x0001C800 && stub(kStubCount - 1) == 0x0001C9A0);

// 0x0001C000: step_net: the errno word first; the offline stubs keep "would block"
// in it. With host sockets: a datagram between two bound sockets, then 4096 bytes
// over a listener's accepted connection, each compared with what was sent.
// Frame: 0x2200 bytes; send buffer at r1+0x100, receive buffer at r1+0x1100.
void func_0001C000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r26..r31,-48..-8(r1) / stdu r1,-0x2200(r1)
  ctx->gpr[0] = ctx->lr;
  // The saves go below the caller's r1 before it moves, so the epilogue finds them at the same
  // offsets once r1 is restored.
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 48, ctx->gpr[26]);
  vm_st64(ea(ctx->gpr[1]) - 40, ctx->gpr[27]);
  vm_st64(ea(ctx->gpr[1]) - 32, ctx->gpr[28]);
  vm_st64(ea(ctx->gpr[1]) - 24, ctx->gpr[29]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  // The old r1 is stored at the bottom of the new frame before r1 changes; together the two lines
  // act as the single stdu.
  vm_st64(ea(ctx->gpr[1]) - 0x2200, ctx->gpr[1]);
  ctx->gpr[1] -= 0x2200;

  // r31 = _sys_net_errno_loc()
  ctx->lr = 0x0001C030;
  func_0001C800(ctx);
  ppu_drain_tail(ctx);
  // Kept in r31, which is preserved across calls, because the offline path reads the errno word
  // again after its receive.
  ctx->gpr[31] = uint32_t(ctx->gpr[3]);
  // A null errno pointer goes to the online path without being dereferenced.
  if (uint32_t(ctx->gpr[31]) == 0) goto loc_online;
  if (vm_ld32(ea(ctx->gpr[31])) == kWouldBlock) goto loc_offline;

// From here r30 is the datagram receiver, r29 the sender, r28 the listener, r27 the connecting end
// and r26 the accepted end.
loc_online:
  // sys_net_initialize_network_ex()
  ctx->lr = 0x0001C050;
  func_0001C820(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // r30 = socket(AF_INET, SOCK_DGRAM, 0); r29 likewise
  ctx->gpr[3] = 2;
  ctx->gpr[4] = 2;
  ctx->gpr[5] = 0;
  ctx->lr = 0x0001C06C;
  func_0001C840(ctx);
  ppu_drain_tail(ctx);
  // The test is signed: negative results are errors, while descriptor 0 is accepted.
  if (int32_t(ctx->gpr[3]) < 0) goto fail;
  ctx->gpr[30] = uint32_t(ctx->gpr[3]);
  ctx->gpr[3] = 2;
  ctx->gpr[4] = 2;
  ctx->gpr[5] = 0;
  ctx->lr = 0x0001C08C;
  func_0001C840(ctx);
  ppu_drain_tail(ctx);
  if (int32_t(ctx->gpr[3]) < 0) goto fail;
  ctx->gpr[29] = uint32_t(ctx->gpr[3]);
  // sockaddr_in {16, AF_INET, port 0, 127.0.0.1}; bind(r30); getsockname(r30)
  vm_st32(ea(ctx->gpr[2] + toc(kSockaddr)), 0x10020000);
  // The word before this one packs length 0x10, family 2 and port 0, which puts the port in the
  // halfword at offset 2.
  vm_st32(ea(ctx->gpr[2] + toc(kSockaddr)) + 4, 0x7F000001);
  vm_st64(ea(ctx->gpr[2] + toc(kSockaddr)) + 8, 0);
  ctx->gpr[3] = ctx->gpr[30];
  ctx->gpr[4] = ctx->gpr[2] + toc(kSockaddr);
  ctx->lr = 0x0001C0BC;
  func_0001C860(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // getsockname takes the buffer size through this word, so it must be set before the call.
  vm_st32(ea(ctx->gpr[2] + toc(kAddrLen)), 16);
  ctx->gpr[3] = ctx->gpr[30];
  ctx->gpr[4] = ctx->gpr[2] + toc(kSockaddr);
  ctx->gpr[5] = ctx->gpr[2] + toc(kAddrLen);
  ctx->lr = 0x0001C0DC;
  // Binding to port 0 lets the stack pick a free port. This call writes the chosen one back into
  // kSockaddr, which then serves as the sendto destination.
  func_0001C880(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sendto(r29, datagram, 16, 0, &sockaddr) == 16
  ctx->gpr[3] = ctx->gpr[29];
  ctx->gpr[4] = ctx->gpr[2] + toc(kStrDatagram);
  ctx->gpr[5] = 16;
  ctx->gpr[6] = 0;
  ctx->gpr[7] = ctx->gpr[2] + toc(kSockaddr);
  ctx->lr = 0x0001C104;
  func_0001C8A0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 16) goto fail;
  // recvfrom(r30, r1+0x1100, 64, 0, 0, 0) == 16, and the bytes are the datagram's
  ctx->gpr[3] = ctx->gpr[30];
  ctx->gpr[4] = ctx->gpr[1] + 0x1100;
  // The capacity exceeds the 16 bytes expected, so a longer datagram shows up as a wrong count
  // instead of being cut to a matching one.
  ctx->gpr[5] = 64;
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  ctx->gpr[8] = 0;
  ctx->lr = 0x0001C130;
  func_0001C8C0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 16) goto fail;
  // The 16 bytes are compared as two 8-byte halves.
  if (vm_ld64(ea(ctx->gpr[1]) + 0x1100) != vm_ld64(ea(ctx->gpr[2] + toc(kStrDatagram)))) goto fail;
  if (vm_ld64(ea(ctx->gpr[1]) + 0x1108) != vm_ld64(ea(ctx->gpr[2] + toc(kStrDatagram)) + 8)) goto fail;

  // r28 = socket(AF_INET, SOCK_STREAM, 0); bind to port 0; listen; getsockname
  ctx->gpr[3] = 2;
  ctx->gpr[4] = 1;
  ctx->gpr[5] = 0;
  ctx->lr = 0x0001C16C;
  func_0001C840(ctx);
  ppu_drain_tail(ctx);
  if (int32_t(ctx->gpr[3]) < 0) goto fail;
  ctx->gpr[28] = uint32_t(ctx->gpr[3]);
  // kSockaddr still holds the datagram socket's port, so it is cleared to ask for a fresh one; the
  // loopback address stays in place.
  vm_st16(ea(ctx->gpr[2] + toc(kSockaddr)) + 2, 0);
  ctx->gpr[3] = ctx->gpr[28];
  ctx->gpr[4] = ctx->gpr[2] + toc(kSockaddr);
  ctx->lr = 0x0001C18C;
  func_0001C860(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[28];
  // A backlog of 1 covers the one connection made below.
  ctx->gpr[4] = 1;
  ctx->lr = 0x0001C19C;
  func_0001C8E0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[28];
  ctx->gpr[4] = ctx->gpr[2] + toc(kSockaddr);
  ctx->gpr[5] = ctx->gpr[2] + toc(kAddrLen);
  ctx->lr = 0x0001C1B0;
  func_0001C880(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // r27 = socket(AF_INET, SOCK_STREAM, 0); connect(r27, &sockaddr); r26 = accept(r28, 0, 0)
  ctx->gpr[3] = 2;
  ctx->gpr[4] = 1;
  ctx->gpr[5] = 0;
  ctx->lr = 0x0001C1CC;
  func_0001C840(ctx);
  ppu_drain_tail(ctx);
  if (int32_t(ctx->gpr[3]) < 0) goto fail;
  ctx->gpr[27] = uint32_t(ctx->gpr[3]);
  ctx->gpr[3] = ctx->gpr[27];
  ctx->gpr[4] = ctx->gpr[2] + toc(kSockaddr);
  ctx->lr = 0x0001C1E4;
  // The same thread connects and then accepts. This works because the listener's queue completes
  // the connection before accept is called, so listen has to come first.
  func_0001C900(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[28];
  ctx->gpr[4] = 0;
  ctx->gpr[5] = 0;
  ctx->lr = 0x0001C1FC;
  func_0001C920(ctx);
  ppu_drain_tail(ctx);
  if (int32_t(ctx->gpr[3]) < 0) goto fail;
  ctx->gpr[26] = uint32_t(ctx->gpr[3]);

  // The send buffer: byte i is i * 7. r9 counts.
  ctx->gpr[9] = 0;
loc_0001A210:
  // Only the low byte is kept: byte 36 is 252 and byte 37 is 259 - 256 = 3. The pattern repeats
  // every 256 bytes, so data shifted by less than that fails the comparison.
  vm_st8(ea(ctx->gpr[1] + 0x100 + ctx->gpr[9]), uint8_t(ctx->gpr[9] * 7));
  ctx->gpr[9] += 1;
  // kStreamBytes is 0x1000, so the send buffer ends exactly where the receive buffer starts at
  // 0x1100, and that one ends at 0x2100, below the saved registers at 0x21D0. A larger count needs
  // a larger frame and new offsets.
  if (uint32_t(ctx->gpr[9]) < kStreamBytes) goto loc_0001A210;
  // send(r27, r1+0x100, 4096, 0) == 4096; recv(r26, r1+0x1100, 4096, MSG_WAITALL) == 4096
  ctx->gpr[3] = ctx->gpr[27];
  ctx->gpr[4] = ctx->gpr[1] + 0x100;
  ctx->gpr[5] = kStreamBytes;
  ctx->gpr[6] = 0;
  ctx->lr = 0x0001C240;
  // Nothing reads the other end until this returns, so the whole block has to fit in the socket
  // buffers.
  func_0001C940(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != kStreamBytes) goto fail;
  ctx->gpr[3] = ctx->gpr[26];
  ctx->gpr[4] = ctx->gpr[1] + 0x1100;
  ctx->gpr[5] = kStreamBytes;
  // 0x40 is MSG_WAITALL. Without it recv may return part of the stream, and the exact count check
  // would fail.
  ctx->gpr[6] = 0x40;
  ctx->lr = 0x0001C260;
  func_0001C960(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != kStreamBytes) goto fail;
  ctx->gpr[9] = 0;
loc_0001A270:
  // The expected byte is computed again from the index, so the check does not depend on the send
  // buffer.
  if (vm_ld8(ea(ctx->gpr[1] + 0x1100 + ctx->gpr[9])) != uint8_t(ctx->gpr[9] * 7)) goto fail;
  ctx->gpr[9] += 1;
  if (uint32_t(ctx->gpr[9]) < kStreamBytes) goto loc_0001A270;

  // socketclose r26..r30; sys_net_finalize_network()
  ctx->gpr[3] = ctx->gpr[26];
  ctx->lr = 0x0001C2A0;
  // The two connected ends close first, then the listener, then the datagram pair; a nonzero
  // result from any of them fails the step.
  func_0001C980(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[27];
  ctx->lr = 0x0001C2B0;
  func_0001C980(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[28];
  ctx->lr = 0x0001C2C0;
  func_0001C980(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[29];
  ctx->lr = 0x0001C2D0;
  func_0001C980(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[30];
  ctx->lr = 0x0001C2E0;
  func_0001C980(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->lr = 0x0001C2C0;
  func_0001C9A0(ctx);
  ppu_drain_tail(ctx);
  // "sample: sys_net on host sockets: ..."
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  ctx->lr = 0x0001C2CC;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001C2D0;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  // Zero reports success; the failure exit leaves a string address here instead.
  ctx->gpr[3] = 0;
  goto out;

loc_offline:
  // r30 = socket(AF_INET, SOCK_DGRAM, 0); recvfrom(r30, buf, 64, MSG_DONTWAIT, 0, 0) fails
  ctx->gpr[3] = 2;
  ctx->gpr[4] = 2;
  ctx->gpr[5] = 0;
  ctx->lr = 0x0001C2F0;
  func_0001C840(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[30] = uint32_t(ctx->gpr[3]);
  ctx->gpr[3] = ctx->gpr[30];
  ctx->gpr[4] = ctx->gpr[1] + 0x1100;
  ctx->gpr[5] = 64;
  // 0x80 is MSG_DONTWAIT, so the receive answers at once instead of waiting for a datagram nobody
  // sends.
  ctx->gpr[6] = 0x80;
  ctx->gpr[7] = 0;
  ctx->gpr[8] = 0;
  ctx->lr = 0x0001C318;
  func_0001C8C0(ctx);
  ppu_drain_tail(ctx);
  if (int32_t(ctx->gpr[3]) >= 0) goto fail;
  // A negative result alone is not enough: the errno word must also read 35, the value that
  // selected this path.
  if (vm_ld32(ea(ctx->gpr[31])) != kWouldBlock) goto fail;
  // "sample: sys_net offline: the receive answered errno <errno>"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrOffline);
  ctx->lr = 0x0001C334;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[31]));
  ctx->lr = 0x0001C33C;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x0001C340;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  // Failed checks on both paths end here. The text is not printed but handed back as the nonzero
  // result in r3.
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  // addi r1,r1,0x2200 / ld r0,16(r1) / ld r26..r31 / mtlr r0 / blr
  ctx->gpr[1] += 0x2200;
  // These offsets count from the caller's r1, so the frame has to be released before the loads.
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[26] = vm_ld64(ea(ctx->gpr[1]) - 48);
  ctx->gpr[27] = vm_ld64(ea(ctx->gpr[1]) - 40);
  ctx->gpr[28] = vm_ld64(ea(ctx->gpr[1]) - 32);
  ctx->gpr[29] = vm_ld64(ea(ctx->gpr[1]) - 24);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  // Each call above overwrote lr, so the caller's return address comes back from the stack.
  ctx->lr = ctx->gpr[0];
}

// Import stubs.
// 0x0001C800: _sys_net_errno_loc
void func_0001C800(ppu_context* ctx) { hle_call(kNidErrnoLoc, ctx); }
// 0x0001C820: sys_net_initialize_network_ex
void func_0001C820(ppu_context* ctx) { hle_call(kNidInitialize, ctx); }
// 0x0001C840: socket
void func_0001C840(ppu_context* ctx) { hle_call(kNidSocket, ctx); }
// 0x0001C860: bind
void func_0001C860(ppu_context* ctx) { hle_call(kNidBind, ctx); }
// 0x0001C880: getsockname
void func_0001C880(ppu_context* ctx) { hle_call(kNidGetsockname, ctx); }
// 0x0001C8A0: sendto
void func_0001C8A0(ppu_context* ctx) { hle_call(kNidSendto, ctx); }
// 0x0001C8C0: recvfrom
void func_0001C8C0(ppu_context* ctx) { hle_call(kNidRecvfrom, ctx); }
// 0x0001C8E0: listen
void func_0001C8E0(ppu_context* ctx) { hle_call(kNidListen, ctx); }
// 0x0001C900: connect
void func_0001C900(ppu_context* ctx) { hle_call(kNidConnect, ctx); }
// 0x0001C920: accept
void func_0001C920(ppu_context* ctx) { hle_call(kNidAccept, ctx); }
// 0x0001C940: send
void func_0001C940(ppu_context* ctx) { hle_call(kNidSend, ctx); }
// 0x0001C960: recv
void func_0001C960(ppu_context* ctx) { hle_call(kNidRecv, ctx); }
// 0x0001C980: socketclose
void func_0001C980(ppu_context* ctx) { hle_call(kNidSocketclose, ctx); }
// 0x0001C9A0: sys_net_finalize_network
void func_0001C9A0(ppu_context* ctx) { hle_call(kNidFinalize, ctx); }
