// The matching step's guest functions in the generated form.
#include "core/hle.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "sample/sample_title.h"
#include "sample/step_matching.h"

using namespace sample;
using namespace sample::matching;

static_assert(kFnStep == 0x00043000 && kFnWait == 0x00043600 && kFnContextCb == 0x00043800 &&
              kFnRequestCb == 0x00043880 && stub(0) == 0x00043C00 && stub(kStubCount - 1) == 0x00043EE0);

namespace {
void (*const kStubFns[])(ppu_context*) = {
    func_00043C00, func_00043C20, func_00043C40, func_00043C60, func_00043C80, func_00043CA0,
    func_00043CC0, func_00043CE0, func_00043D00, func_00043D20, func_00043D40, func_00043D60,
    func_00043D80, func_00043DA0, func_00043DC0, func_00043DE0, func_00043E00, func_00043E20,
    func_00043E40, func_00043E60, func_00043E80, func_00043EA0, func_00043EC0, func_00043EE0};
static_assert(sizeof kStubFns / sizeof kStubFns[0] == kStubCount);

// bl stub / the caller's return address in lr
void bl_stub(ppu_context* ctx, uint32_t i, uint32_t ret) { call(ctx, kStubFns[i], ret); }
void line_str(ppu_context* ctx, uint32_t s, uint32_t ret) {
  ctx->gpr[3] = s;  // lis/ori
  call(ctx, func_00010780, ret);
}
void line_u32(ppu_context* ctx, uint32_t v, uint32_t ret) {
  ctx->gpr[3] = v;
  call(ctx, func_00010800, ret);
}
}  // namespace

// 0x00043000: step_matching
void func_00043000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-0x100(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 0x100, ctx->gpr[1]);
  ctx->gpr[1] -= 0x100;

  // sock = socket(AF_INET, SOCK_DGRAM_P2P, 0); bind(sock, &addr, 16): its hello reaches the relay
  ctx->gpr[3] = 2;
  ctx->gpr[4] = 6;
  ctx->gpr[5] = 0;
  bl_stub(ctx, kSocket, 0x00043020);
  vm_st32(kSock, uint32_t(ctx->gpr[3]));
  ctx->gpr[4] = kSockaddr;
  ctx->gpr[5] = 16;
  bl_stub(ctx, kBind, 0x00043030);
  // sceNpInit(0x10000, 0): 0 or already initialised
  ctx->gpr[3] = 0x10000;
  ctx->gpr[4] = 0;
  bl_stub(ctx, kNpInit, 0x00043040);
  // sceNpMatching2Init(0, 0, 0); CreateContext(0, comm_id, 0, &ctx)
  ctx->gpr[3] = 0;
  ctx->gpr[4] = 0;
  ctx->gpr[5] = 0;
  bl_stub(ctx, kInit, 0x00043050);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = 0;
  ctx->gpr[4] = kCommId;
  ctx->gpr[5] = 0;
  ctx->gpr[6] = kCtx;
  bl_stub(ctx, kCreateContext, 0x00043060);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // RegisterContextCallback(ctx, context_cb, 0); SetDefaultRequestOptParam(ctx, &opt)
  ctx->gpr[3] = vm_ld16(kCtx);
  ctx->gpr[4] = kOpdContextCb;
  ctx->gpr[5] = 0;
  bl_stub(ctx, kRegisterContextCb, 0x00043070);
  ctx->gpr[3] = vm_ld16(kCtx);
  ctx->gpr[4] = kOptParam;
  bl_stub(ctx, kSetDefaultOpt, 0x00043078);
  // ContextStart(ctx); the context event arrives at the next callback check
  ctx->gpr[3] = vm_ld16(kCtx);
  bl_stub(ctx, kContextStart, 0x00043080);
  bl_stub(ctx, kCheckCallback, 0x00043088);
  // sceNpScoreInit(); title and transaction contexts
  bl_stub(ctx, kScoreInit, 0x00043090);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = kCommId;
  ctx->gpr[4] = 0;
  ctx->gpr[5] = 0;
  bl_stub(ctx, kScoreTitle, 0x000430A0);
  if (int32_t(ctx->gpr[3]) <= 0) goto fail;
  vm_st32(kTitle, uint32_t(ctx->gpr[3]));
  bl_stub(ctx, kScoreTransaction, 0x000430A8);
  if (int32_t(ctx->gpr[3]) <= 0) goto fail;
  vm_st32(kTransaction, uint32_t(ctx->gpr[3]));
  if (vm_ld32(kCtxEvent) == kEventStarted) goto online;
  if (vm_ld32(kCtxEvent) != kEventStartFailed) goto fail;

  // Offline: RecordScore(t, board, score, 0, 0, &temp_rank) ends with the server error
  ctx->gpr[3] = vm_ld32(kTransaction);
  ctx->gpr[4] = kBoard;
  ctx->gpr[5] = kScore;
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  ctx->gpr[8] = kTempRank;
  bl_stub(ctx, kScoreRecord, 0x000430C0);
  if (uint32_t(ctx->gpr[3]) != kServerError) goto fail;
  ctx->gpr[3] = kStrOffline;
  call(ctx, func_00010600, 0x000430C8);
  goto cleanup;

online:
  // CreateJoinRoom(ctx, &room_req, 0, &req_id); wait for 0x0101 and its event data
  ctx->gpr[3] = vm_ld16(kCtx);
  ctx->gpr[4] = kRoomReq;
  ctx->gpr[5] = 0;
  ctx->gpr[6] = kReqId;
  bl_stub(ctx, kCreateJoinRoom, 0x00043100);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = 0x0101;
  call(ctx, func_00043600, 0x00043108);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // r31 = room record; keep its id, own member id, member and slot counts
  ctx->gpr[31] = vm_ld32(kEventBuf);
  vm_st64(kRoomId, vm_ld64(ea(ctx->gpr[31]) + 16));
  vm_st32(kSlots, vm_ld32(ea(ctx->gpr[31]) + 32));
  vm_st32(kMembers, vm_ld32(ea(ctx->gpr[31]) + 40));
  if (vm_ld32(ea(ctx->gpr[31]) + 44) == 0) goto fail;
  vm_st32(kOwnId, vm_ld16(vm_ld32(ea(ctx->gpr[31]) + 44) + 56));

  // SearchRoom(ctx, &search_req, 0, &req_id); the room must be among the listed ones
  ctx->gpr[3] = vm_ld16(kCtx);
  ctx->gpr[4] = kSearchReq;
  ctx->gpr[5] = 0;
  ctx->gpr[6] = kReqId;
  bl_stub(ctx, kSearchRoom, 0x00043140);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = 0x0106;
  call(ctx, func_00043600, 0x00043148);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[31] = vm_ld32(kEventBuf + 12);
loc_00043160:
  if (uint32_t(ctx->gpr[31]) == 0) goto fail;
  if (vm_ld64(ea(ctx->gpr[31]) + 24) == vm_ld64(kRoomId)) goto loc_00043180;
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[31]));
  goto loc_00043160;

loc_00043180:
  // RecordScore(t, board, score, 0, 0, &temp_rank); then GetRankingByRange(t, board, 1,
  // ranks, 128, 0, 0, 0; info size 0, array size 1, &sort_date, &total)
  ctx->gpr[3] = vm_ld32(kTransaction);
  ctx->gpr[4] = kBoard;
  ctx->gpr[5] = kScore;
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  ctx->gpr[8] = kTempRank;
  bl_stub(ctx, kScoreRecord, 0x00043190);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  vm_st64(ea(ctx->gpr[1]) + 0x70, 0);
  vm_st64(ea(ctx->gpr[1]) + 0x78, 1);
  vm_st64(ea(ctx->gpr[1]) + 0x80, kSortDate);
  vm_st64(ea(ctx->gpr[1]) + 0x88, kTotal);
  ctx->gpr[3] = vm_ld32(kTransaction);
  ctx->gpr[4] = kBoard;
  ctx->gpr[5] = 1;
  ctx->gpr[6] = kRanks;
  ctx->gpr[7] = 128;
  ctx->gpr[8] = 0;
  ctx->gpr[9] = 0;
  ctx->gpr[10] = 0;
  bl_stub(ctx, kScoreRanking, 0x000431A0);
  if (int32_t(ctx->gpr[3]) != 1) goto fail;

  // "sample: relay room <id> created as member <own> (<members>/<slots>) and found by
  // search; score <score> recorded, ranked <rank> of <total>"
  ctx->gpr[3] = kStrRoom;
  call(ctx, func_00010700, 0x000431B0);
  line_u32(ctx, uint32_t(vm_ld64(kRoomId)), 0x000431B8);
  line_str(ctx, kStrAsMember, 0x000431C0);
  line_u32(ctx, vm_ld32(kOwnId), 0x000431C8);
  line_str(ctx, kStrOpen, 0x000431D0);
  line_u32(ctx, vm_ld32(kMembers), 0x000431D8);
  line_str(ctx, kStrSlash, 0x000431E0);
  line_u32(ctx, vm_ld32(kSlots), 0x000431E8);
  line_str(ctx, kStrFound, 0x000431F0);
  line_u32(ctx, uint32_t(vm_ld64(kRanks + 104)), 0x000431F8);
  line_str(ctx, kStrRecorded, 0x00043200);
  line_u32(ctx, vm_ld32(kTempRank), 0x00043208);
  line_str(ctx, kStrOf, 0x00043210);
  line_u32(ctx, vm_ld32(kTotal), 0x00043218);
  call(ctx, func_00010880, 0x00043220);
  // LeaveRoom(ctx, &room_id, 0, &req_id); wait for 0x0103
  ctx->gpr[3] = vm_ld16(kCtx);
  ctx->gpr[4] = kRoomId;
  ctx->gpr[5] = 0;
  ctx->gpr[6] = kReqId;
  bl_stub(ctx, kLeaveRoom, 0x00043230);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = 0x0103;
  call(ctx, func_00043600, 0x00043238);

cleanup:
  // DestroyTransactionCtx, ScoreTerm, DestroyContext, Matching2Term, socketclose, sceNpTerm
  ctx->gpr[3] = vm_ld32(kTransaction);
  bl_stub(ctx, kScoreDestroy, 0x00043300);
  bl_stub(ctx, kScoreTerm, 0x00043308);
  ctx->gpr[3] = vm_ld16(kCtx);
  bl_stub(ctx, kDestroyContext, 0x00043310);
  bl_stub(ctx, kTerm, 0x00043318);
  ctx->gpr[3] = vm_ld32(kSock);
  bl_stub(ctx, kSocketclose, 0x00043320);
  bl_stub(ctx, kNpTerm, 0x00043328);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = kStrFailed;
out:
  // addi r1,r1,0x100 / ld r0,16(r1) / ld r31,-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 0x100;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->lr = ctx->gpr[0];
}

// 0x00043600: wait (r3 request event): checks callbacks every 10 ms until the request
// callback brought that event, then copies its event data into the event buffer; the
// error, or ~0 after kWaitRounds or without data.
void func_00043600(ppu_context* ctx) {
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 0x80, ctx->gpr[1]);
  ctx->gpr[1] -= 0x80;
  ctx->gpr[30] = ctx->gpr[3];
  ctx->gpr[31] = 0;
  vm_st32(kReqDone, 0);
loc_00043620:
  bl_stub(ctx, kCheckCallback, 0x00043624);
  if (vm_ld32(kReqDone) == uint32_t(ctx->gpr[30])) goto loc_00043660;
  ctx->gpr[31] += 1;
  if (uint32_t(ctx->gpr[31]) >= kWaitRounds) goto loc_00043670;
  // li r3,10000 / li r11,141 / sc (sys_timer_usleep)
  ctx->gpr[3] = 10000;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  goto loc_00043620;
loc_00043660:
  if (vm_ld32(kReqError) != 0) {
    ctx->gpr[3] = vm_ld32(kReqError);
    goto loc_00043680;
  }
  // GetEventData(ctx, key, event_buf, size)
  ctx->gpr[3] = vm_ld16(kCtx);
  ctx->gpr[4] = vm_ld32(kReqKey);
  ctx->gpr[5] = kEventBuf;
  ctx->gpr[6] = kEventBufSize;
  bl_stub(ctx, kGetEventData, 0x00043664);
  if (int32_t(ctx->gpr[3]) <= 0) goto loc_00043670;
  ctx->gpr[3] = 0;
  goto loc_00043680;
loc_00043670:
  ctx->gpr[3] = 0xFFFFFFFF;
loc_00043680:
  ctx->gpr[1] += 0x80;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->lr = ctx->gpr[0];
}

// 0x00043800: context_cb (r3 ctx, r4 event, ...): keeps the event
void func_00043800(ppu_context* ctx) { vm_st32(kCtxEvent, uint32_t(ctx->gpr[4])); }

// 0x00043880: request_cb (r3 ctx, r4 id, r5 event, r6 key, r7 error, ...): keeps key
// and error, then the event, which the wait tests
void func_00043880(ppu_context* ctx) {
  vm_st32(kReqKey, uint32_t(ctx->gpr[6]));
  vm_st32(kReqError, uint32_t(ctx->gpr[7]));
  vm_st32(kReqDone, uint32_t(ctx->gpr[5]));
}

// Import stubs.
void func_00043C00(ppu_context* ctx) { hle_call(kNidSocket, ctx); }
void func_00043C20(ppu_context* ctx) { hle_call(kNidBind, ctx); }
void func_00043C40(ppu_context* ctx) { hle_call(kNidNpInit, ctx); }
void func_00043C60(ppu_context* ctx) { hle_call(kNidInit, ctx); }
void func_00043C80(ppu_context* ctx) { hle_call(kNidCreateContext, ctx); }
void func_00043CA0(ppu_context* ctx) { hle_call(kNidRegisterContextCb, ctx); }
void func_00043CC0(ppu_context* ctx) { hle_call(kNidSetDefaultOpt, ctx); }
void func_00043CE0(ppu_context* ctx) { hle_call(kNidContextStart, ctx); }
void func_00043D00(ppu_context* ctx) { hle_call(kNidCreateJoinRoom, ctx); }
void func_00043D20(ppu_context* ctx) { hle_call(kNidSearchRoom, ctx); }
void func_00043D40(ppu_context* ctx) { hle_call(kNidGetEventData, ctx); }
void func_00043D60(ppu_context* ctx) { hle_call(kNidLeaveRoom, ctx); }
void func_00043D80(ppu_context* ctx) { hle_call(kNidDestroyContext, ctx); }
void func_00043DA0(ppu_context* ctx) { hle_call(kNidTerm, ctx); }
void func_00043DC0(ppu_context* ctx) { hle_call(kNidScoreInit, ctx); }
void func_00043DE0(ppu_context* ctx) { hle_call(kNidScoreTitle, ctx); }
void func_00043E00(ppu_context* ctx) { hle_call(kNidScoreTransaction, ctx); }
void func_00043E20(ppu_context* ctx) { hle_call(kNidScoreRecord, ctx); }
void func_00043E40(ppu_context* ctx) { hle_call(kNidScoreRanking, ctx); }
void func_00043E60(ppu_context* ctx) { hle_call(kNidScoreDestroy, ctx); }
void func_00043E80(ppu_context* ctx) { hle_call(kNidScoreTerm, ctx); }
void func_00043EA0(ppu_context* ctx) { hle_call(kNidNpTerm, ctx); }
void func_00043EC0(ppu_context* ctx) { hle_call(kNidCheckCallback, ctx); }
void func_00043EE0(ppu_context* ctx) { hle_call(kNidSocketclose, ctx); }
