// The HTTP step's guest functions in the generated form.
#include "core/hle.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_http.h"
#include "sample/step_net.h"

using namespace sample;
using namespace sample::http;

// Runs one guest thread as both ends of an HTTP exchange: it opens a loopback listener, sends a
// cellHttp GET to it, answers that request by hand through the accepted socket, then reads the
// response back and checks it. Arguments and results travel in guest registers, out values land in
// the block's bss words, and each import is reached through a small stub. The order matters
// because nothing runs in parallel: listening comes before the request, and the answer is sent
// before the response is read. Base64 and URI escape round trips follow.
static_assert(http::kFnStep == 0x0001E000 && http::stub(0) == 0x0001E800 && http::stub(13) == 0x0001E9A0);

// 0x0001E000: step_http (buffers on the stack: the request at +0x100, the body at +0x1100)
void func_0001E000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r28..r31 / stdu r1,-0x2200(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  // r28 goes to -32 and r31 to -8 from the caller's r1, so these stores come before r1 moves; the
  // exit reads the same offsets once r1 is back.
  for (int r = 28; r < 32; ++r) vm_st64(ea(ctx->gpr[1]) - 8 * (32 - r), ctx->gpr[r]);
  vm_st64(ea(ctx->gpr[1]) - 0x2200, ctx->gpr[1]);
  ctx->gpr[1] -= 0x2200;

  // The socket library answered offline: "would block" stands in its errno word.
  call(ctx, func_0001C800, 0x0001E030);
  // A zero pointer is ruled out before the errno word is read. Offline is no failure: the step
  // prints its skipped line and returns 0, with nothing initialized yet to undo.
  if (uint32_t(ctx->gpr[3]) != 0 && vm_ld32(ea(ctx->gpr[3])) == net::kWouldBlock) goto loc_skipped;
  call(ctx, func_0001C820, 0x0001E040);  // sys_net_initialize_network_ex
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // r30 = socket(AF_INET, SOCK_STREAM, 0); bind 127.0.0.1:0; getsockname; listen(r30, 1)
  ctx->gpr[3] = 2, ctx->gpr[4] = 1, ctx->gpr[5] = 0;
  call(ctx, func_0001C840, 0x0001E058);
  if (int32_t(ctx->gpr[3]) < 0) goto fail;
  ctx->gpr[30] = uint32_t(ctx->gpr[3]);
  // Big-endian bytes 10 02 00 00: length 16, family 2 (AF_INET), port 0, so the system picks a
  // free port.
  vm_st32(ea(ctx->gpr[2] + toc(kSockaddr)), 0x10020000);
  vm_st32(ea(ctx->gpr[2] + toc(kSockaddr)) + 4, 0x7F000001);
  vm_st64(ea(ctx->gpr[2] + toc(kSockaddr)) + 8, 0);
  ctx->gpr[3] = ctx->gpr[30], ctx->gpr[4] = ctx->gpr[2] + toc(kSockaddr), ctx->gpr[5] = 16;
  call(ctx, func_0001C860, 0x0001E080);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // getsockname takes the buffer's size through this word, so it is set to 16 before the call; the
  // chosen port then comes back in the sockaddr.
  vm_st32(ea(ctx->gpr[2] + toc(kAddrLen)), 16);
  ctx->gpr[3] = ctx->gpr[30], ctx->gpr[4] = ctx->gpr[2] + toc(kSockaddr), ctx->gpr[5] = ctx->gpr[2] + toc(kAddrLen);
  call(ctx, func_0001C880, 0x0001E098);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[30], ctx->gpr[4] = 1;
  // The listen queue lets the client connect before this same thread gets to accept.
  call(ctx, func_0001C8E0, 0x0001E0A8);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // cellHttpInit; CreateClient; the URI record {http, 127.0.0.1, /sample, port}; CreateTransaction
  ctx->gpr[3] = 0, ctx->gpr[4] = 0;
  call(ctx, func_0001E800, 0x0001E0B8);
  // Up to here a failure leaves by fail; once cellHttpInit has succeeded it leaves by fail_end,
  // which calls cellHttpEnd first.
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[2] + toc(kClient);
  call(ctx, func_0001E840, 0x0001E0C4);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_end;
  vm_st32(ea(ctx->gpr[2] + toc(kUri)), uint32_t(ctx->gpr[2] + toc(kStrScheme)));
  vm_st32(ea(ctx->gpr[2] + toc(kUri)) + 4, uint32_t(ctx->gpr[2] + toc(kStrHost)));
  vm_st32(ea(ctx->gpr[2] + toc(kUri)) + 16, uint32_t(ctx->gpr[2] + toc(kStrPath)));
  // The port getsockname stored at sockaddr + 2 is widened from 16 to 32 bits for the record, so
  // the request goes to the listener above.
  vm_st32(ea(ctx->gpr[2] + toc(kUri)) + 20, uint32_t(vm_ld16(ea(ctx->gpr[2] + toc(kSockaddr)) + 2)));
  ctx->gpr[3] = ctx->gpr[2] + toc(kTrans);
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kClient)));
  ctx->gpr[5] = ctx->gpr[2] + toc(kStrGet);
  ctx->gpr[6] = ctx->gpr[2] + toc(kUri);
  call(ctx, func_0001E860, 0x0001E108);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_end;
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kTrans)));

  // SendRequest: the connection completes in the listen queue, the head waits there.
  ctx->gpr[3] = ctx->gpr[31], ctx->gpr[4] = 0, ctx->gpr[5] = 0, ctx->gpr[6] = 0;
  call(ctx, func_0001E880, 0x0001E120);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_end;

  // The title's server: r29 = accept(r30); recv the request; send head and body; close
  ctx->gpr[3] = ctx->gpr[30], ctx->gpr[4] = 0, ctx->gpr[5] = 0;
  call(ctx, func_0001C920, 0x0001E134);
  // Only a negative value is an error here, as 0 could be a descriptor; the recv below also
  // rejects 0, which means the peer closed.
  if (int32_t(ctx->gpr[3]) < 0) goto fail_end;
  ctx->gpr[29] = uint32_t(ctx->gpr[3]);
  ctx->gpr[3] = ctx->gpr[29], ctx->gpr[4] = ctx->gpr[1] + 0x100, ctx->gpr[5] = 0x1000, ctx->gpr[6] = 0;
  call(ctx, func_0001C960, 0x0001E14C);
  if (int32_t(ctx->gpr[3]) <= 0) goto fail_end;
  // 41 is the head's length without its ending zero: 17 for the status line, 22 for
  // Content-Length, 2 for the blank line. A partial send counts as failure, with no retry.
  ctx->gpr[3] = ctx->gpr[29], ctx->gpr[4] = ctx->gpr[2] + toc(kStrHead), ctx->gpr[5] = 41, ctx->gpr[6] = 0;
  call(ctx, func_0001C940, 0x0001E164);
  if (uint32_t(ctx->gpr[3]) != 41) goto fail_end;
  ctx->gpr[9] = 0;
loc_0001E170:
  // The pattern starts 1, 14, 27 and repeats every 256 bytes; a lost 1000-byte piece would shift
  // it by 232 and show in the compare.
  vm_st8(ea(ctx->gpr[1] + 0x1100 + ctx->gpr[9]), body_byte(uint32_t(ctx->gpr[9])));
  ctx->gpr[9] += 1;
  if (uint32_t(ctx->gpr[9]) < kBodyBytes) goto loc_0001E170;
  ctx->gpr[3] = ctx->gpr[29], ctx->gpr[4] = ctx->gpr[1] + 0x1100, ctx->gpr[5] = kBodyBytes, ctx->gpr[6] = 0;
  call(ctx, func_0001C940, 0x0001E1A0);
  if (uint32_t(ctx->gpr[3]) != kBodyBytes) goto fail_end;
  ctx->gpr[3] = ctx->gpr[29];
  // Closing is possible before the client reads: bytes already sent stay readable on its side.
  call(ctx, func_0001C980, 0x0001E1AC);
  ctx->gpr[3] = ctx->gpr[30];
  call(ctx, func_0001C980, 0x0001E1B4);

  // Status 200 and Content-Length 4096, then the body in pieces until none is left.
  ctx->gpr[3] = ctx->gpr[31], ctx->gpr[4] = ctx->gpr[2] + toc(kWord);
  call(ctx, func_0001E8C0, 0x0001E1C4);
  if (uint32_t(ctx->gpr[3]) != 0 || vm_ld32(ea(ctx->gpr[2] + toc(kWord))) != 200) goto fail_end;
  ctx->gpr[3] = ctx->gpr[31], ctx->gpr[4] = ctx->gpr[2] + toc(kLength);
  call(ctx, func_0001E8E0, 0x0001E1DC);
  if (uint32_t(ctx->gpr[3]) != 0 || vm_ld64(ea(ctx->gpr[2] + toc(kLength))) != kBodyBytes) goto fail_end;
  // The receive reuses the buffer that still holds the sent body. Byte 0 must be 1, so clearing
  // the start makes the compare fail if nothing is written there.
  vm_st64(ea(ctx->gpr[1] + 0x1100), 0);
  ctx->gpr[28] = 0;
loc_0001E1F0:
  ctx->gpr[3] = ctx->gpr[31], ctx->gpr[4] = ctx->gpr[1] + 0x1100 + ctx->gpr[28], ctx->gpr[5] = 1000;
  ctx->gpr[6] = ctx->gpr[2] + toc(kWord);
  call(ctx, func_0001E8A0, 0x0001E20C);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail_end;
  // r28 is both the running total and the next write offset. With 1000 bytes asked per call, 4096
  // bytes need at least five calls, then a count of 0 ends the loop.
  ctx->gpr[28] += vm_ld32(ea(ctx->gpr[2] + toc(kWord)));
  if (vm_ld32(ea(ctx->gpr[2] + toc(kWord))) != 0 && uint32_t(ctx->gpr[28]) < kBodyBytes + 1000) goto loc_0001E1F0;
  if (uint32_t(ctx->gpr[28]) != kBodyBytes) goto fail_end;
  ctx->gpr[9] = 0;
loc_0001E230:
  if (vm_ld8(ea(ctx->gpr[1] + 0x1100 + ctx->gpr[9])) != body_byte(uint32_t(ctx->gpr[9]))) goto fail_end;
  ctx->gpr[9] += 1;
  if (uint32_t(ctx->gpr[9]) < kBodyBytes) goto loc_0001E230;
  // The transaction goes before the client it was created on.
  ctx->gpr[3] = ctx->gpr[31];
  call(ctx, func_0001E900, 0x0001E254);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kClient)));
  call(ctx, func_0001E920, 0x0001E25C);

  // Base64 there and back, then a URI escape there and back: both give the text again.
  for (int round = 0; round < 2; ++round) {
    // Round 0 is Base64, round 1 the URI escape. The source length 16 leaves out the text's ending
    // zero.
    ctx->gpr[3] = ctx->gpr[2] + toc(kCoded), ctx->gpr[4] = 0x80, ctx->gpr[5] = ctx->gpr[2] + toc(kStrPlain);
    ctx->gpr[6] = 16, ctx->gpr[7] = ctx->gpr[2] + toc(kWord);
    call(ctx, round ? func_0001E980 : func_0001E940, 0x0001E27C);
    if (uint32_t(ctx->gpr[3]) != 0) goto fail_end;
    vm_st64(ea(ctx->gpr[2] + toc(kBack)) + 16, 0);
    ctx->gpr[3] = ctx->gpr[2] + toc(kBack), ctx->gpr[4] = 0x80, ctx->gpr[5] = ctx->gpr[2] + toc(kCoded);
    // The two decoders differ in their fourth argument: Base64 takes the coded length the encoder
    // left in the word, the unescape takes the word's address.
    ctx->gpr[6] = round ? ctx->gpr[2] + toc(kWord) : vm_ld32(ea(ctx->gpr[2] + toc(kWord)));
    ctx->gpr[7] = ctx->gpr[2] + toc(kWord);
    call(ctx, round ? func_0001E9A0 : func_0001E960, 0x0001E2A8);
    if (uint32_t(ctx->gpr[3]) != 0 || vm_ld32(ea(ctx->gpr[2] + toc(kWord))) != 16) goto fail_end;
    // Two 8-byte compares cover the whole 16-byte text.
    if (vm_ld64(ea(ctx->gpr[2] + toc(kBack))) != vm_ld64(ea(ctx->gpr[2] + toc(kStrPlain)))) goto fail_end;
    if (vm_ld64(ea(ctx->gpr[2] + toc(kBack)) + 8) != vm_ld64(ea(ctx->gpr[2] + toc(kStrPlain)) + 8)) goto fail_end;
  }
  // Teardown runs in reverse of setup: cellHttp ends before the network under it.
  call(ctx, func_0001E820, 0x0001E2D0);  // cellHttpEnd
  call(ctx, func_0001C9A0, 0x0001E2D4);  // sys_net_finalize_network
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrLine);
  goto loc_print;
loc_skipped:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrSkipped);
loc_print:
  call(ctx, func_00010700, 0x0001E2E4);
  call(ctx, func_00010880, 0x0001E2E8);
  ctx->gpr[3] = 0;
  goto out;
fail_end:
  call(ctx, func_0001E820, 0x0001E2F4);
fail:
  // The result in r3 is 0 for success or skipped, else the address of the failure text, which is
  // not printed here.
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFailed);
out:
  ctx->gpr[1] += 0x2200;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  for (int r = 28; r < 32; ++r) ctx->gpr[r] = vm_ld64(ea(ctx->gpr[1]) - 8 * (32 - r));
  ctx->lr = ctx->gpr[0];
}

// Import stubs.
void func_0001E800(ppu_context* ctx) { hle_call(kStubNids[kInit], ctx); }
// Each stub picks its NID by enum name, so stub_index and kStubNids must keep the same order.
// Stubs lie 0x20 apart: index 13 gives 0x0001E800 + 0x1A0 = 0x0001E9A0.
void func_0001E820(ppu_context* ctx) { hle_call(kStubNids[kEnd], ctx); }
void func_0001E840(ppu_context* ctx) { hle_call(kStubNids[kCreateClient], ctx); }
void func_0001E860(ppu_context* ctx) { hle_call(kStubNids[kCreateTransaction], ctx); }
void func_0001E880(ppu_context* ctx) { hle_call(kStubNids[kSendRequest], ctx); }
void func_0001E8A0(ppu_context* ctx) { hle_call(kStubNids[kRecvResponse], ctx); }
void func_0001E8C0(ppu_context* ctx) { hle_call(kStubNids[kGetStatusCode], ctx); }
void func_0001E8E0(ppu_context* ctx) { hle_call(kStubNids[kGetContentLength], ctx); }
void func_0001E900(ppu_context* ctx) { hle_call(kStubNids[kDestroyTransaction], ctx); }
void func_0001E920(ppu_context* ctx) { hle_call(kStubNids[kDestroyClient], ctx); }
void func_0001E940(ppu_context* ctx) { hle_call(kStubNids[kB64Encode], ctx); }
void func_0001E960(ppu_context* ctx) { hle_call(kStubNids[kB64Decode], ctx); }
void func_0001E980(ppu_context* ctx) { hle_call(kStubNids[kEscape], ctx); }
void func_0001E9A0(ppu_context* ctx) { hle_call(kStubNids[kUnescape], ctx); }
