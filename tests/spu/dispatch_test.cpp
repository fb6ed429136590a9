// The dispatcher: kernel entry points, job ends, stop words, unlifted code and
// the micro-stepper, on fixture images and assembled code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "tests/spu/spu_fixture.h"

namespace {
// Runs small lifted blocks and raw instruction words through spu_run_lifted, then checks the
// result, the context and the log text. Blocks append their LS address to g_trace, so a test can
// compare the order in which they ran. Functions are registered under the image last given to
// spu_fn_set_current_image, so that call comes before spu_fn_register. Several tests compare the
// trace, counters or log caps without resetting them, and so need to start from fresh process
// state. Environment switches are set before the first dispatch that depends on them.
constexpr int32_t kImg = 0x10000001;
std::vector<uint32_t> g_trace;
uint32_t g_r3_seen;

// Saves r3 before stopping, so a test can tell what the call in front of it answered. A stop made
// by spu_gen_stop ends the run with result 0, unlike a stop word found by the dispatcher, which
// gives 1.
void back_at_link(spu_context* ctx) {  // 0x208: the caller's continuation
  g_trace.push_back(0x208);
  g_r3_seen = ctx->gpr[3][0];
  spu_gen_stop(ctx, 0x101);
}
void poll_kernel(spu_context* ctx) {  // 0x200: "brsl $0,0x9D0", a call the lifter left unbound
  g_trace.push_back(0x200);
  // Two lanes are filled with 0x55 so that the zeros checked later can only come from the served
  // poll.
  ctx->gpr[3][0] = ctx->gpr[3][1] = 0x55;
  spu_gen_call_unbound(ctx, kSpuKernelPoll, 0x208);
  back_at_link(ctx);
}
// Reaches the exit entry by an indirect branch and leaves no continuation, since the run is
// expected to end there.
void exit_kernel(spu_context* ctx) {
  g_trace.push_back(0x300);
  spu_gen_branch_indirect(ctx, kSpuKernelExit);
}

// Points the LS dump at a scratch file below the test binaries. Call it before the run, as the
// tests that reach the interpreter or an unresolved branch do.
void quiet_dumps() {
  setenv("QOWR_SPU_LSDUMP", (std::string(TW_BIN_DIR) + "/test_tmp/spu_ls_dump.bin").c_str(), 1);
}
}  // namespace

// The same two lifted blocks behave differently by pm_mode alone, so each context sets it before
// its run. A served poll comes back to the caller and the run ends with 0; the exit entry ends the
// run with 1.
TEST(SpuDispatch, PolicyModulePollAndExit) {
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x208, back_at_link);
  auto ctx = tw_spu_context(kImg);
  ctx->pm_mode = 1;
  EXPECT_EQ(spu_run_lifted(poll_kernel, ctx.get()), 0);
  // 0x208 appears once: the continuation ran exactly one time, although it is both registered and
  // called directly by poll_kernel.
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{0x200, 0x208}));
  EXPECT_EQ(g_r3_seen, 0u);
  EXPECT_EQ(ctx->gpr[3][1], 0u);
  EXPECT_EQ(spu_pm_poll_count(), 1u);
  // A poll must not raise the exit flag; only the exit run below does.
  EXPECT_EQ(spu_pm_exit_flag_take(), 0u);

  auto pm = tw_spu_context(kImg);
  pm->pm_mode = 1;
  EXPECT_EQ(spu_run_lifted(exit_kernel, pm.get()), 1);
  EXPECT_EQ(pm->run_state, kSpuStopped);
  EXPECT_EQ(spu_pm_exit_flag_take(), 1u);
  EXPECT_EQ(spu_pm_exit_flag_take(), 0u);  // read and cleared
  // Outside policy-module mode 0x9D0 is ordinary code (a stop word here).
  auto plain = tw_spu_context(kImg);
  // A stop instruction has a zero opcode and its code in the low 14 bits, so the word 0x00000123
  // is stop 0x123. Had the poll been served instead, back_at_link would have left 0x101.
  tw_spu_put32(plain.get(), kSpuKernelPoll, 0x00000123);
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(poll_kernel, plain.get()), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(plain->stop_code, 0x123u);
}

namespace {
void taskset_call(spu_context* ctx) {  // brsl $0,0xA70 with the link at 0x208
  ctx->gpr[3][0] = 0x55;
  spu_gen_call_unbound(ctx, kSpuTasksetCall, 0x208);
  back_at_link(ctx);
}
}  // namespace

// The marker is a word in LS that holds the call address itself. With it the dispatcher answers
// the call and r3 becomes 0; without it the instruction at the call address runs and r3 keeps
// 0x55. Both ways continue at 0x208 exactly once.
TEST(SpuDispatch, TasksetCallNeedsTheMarkerOutsidePolicyMode) {
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x208, back_at_link);
  for (bool marker : {true, false}) {
    g_trace.clear();
    auto ctx = tw_spu_context(kImg);
    tw_spu_put32(ctx.get(), kSpuTasksetCall, 0x35000000);  // bi $0: the code there returns unserved
    if (marker) tw_spu_put32(ctx.get(), kSpuTasksetMarker, kSpuTasksetCall);
    EXPECT_EQ(spu_run_lifted(taskset_call, ctx.get()), 0) << marker;
    EXPECT_EQ(g_trace, (std::vector<uint32_t>{0x208})) << marker;
    EXPECT_EQ(g_r3_seen, marker ? 0u : 0x55u) << marker;  // served: the placeholder answers 0
  }
  // A lifted function at 0xA70 runs instead, marker or not, outside policy mode.
  static bool lifted_ran;
  // Registered only after the loop, because a lifted function here would run in place of both
  // cases above. The lambda must be captureless to convert to a function pointer, which is why the
  // flag it sets is static.
  spu_fn_register(kSpuTasksetCall, [](spu_context* c) {
    lifted_ran = true;
    spu_gen_return(c);
  });
  auto ctx = tw_spu_context(kImg);
  // The marker is present here, so this run shows that the lifted function wins over the served
  // call.
  tw_spu_put32(ctx.get(), kSpuTasksetMarker, kSpuTasksetCall);
  spu_run_lifted(taskset_call, ctx.get());
  EXPECT_TRUE(lifted_ran);
}

TEST(SpuDispatch, AssembledStopWordAtAnUnliftedPc) {
  auto ctx = tw_spu_context(kImg);
  std::string err;
  // The two words land at 0x6000 and 0x6004. 0x3FFF is the largest code that fits the 14-bit
  // field, so it shows that no bit of the code is dropped.
  ASSERT_TRUE(tw_spu_assemble_load(ctx.get(), ".text\n  stop 0x2345\n  stop 0x3FFF\n", 0x6000, &err)) << err;
  ctx->pc = 0x6000;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 1);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx->stop_code, 0x2345u);
  EXPECT_NE(out.find("[spu] img=268435457 exit: synthesised stop 0x2345 at LS 0x06000\n"), std::string::npos) << out;
  // The stopped context is run again with nothing but its pc changed.
  ctx->pc = 0x6004;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx->stop_code, 0x3FFFu);
}

// Both addresses end the run with 1 outside policy-module mode. The expected texts differ after
// "job manager", which tells the two ends apart.
TEST(SpuDispatch, JobEnds) {
  struct {
    const char* what;
    uint32_t pc;
    uint32_t pm;
    const char* line;
  } cases[] = {
      {"job manager return", kSpuJobManagerReturn, 0, "[spurs-job] img=268435457 returned to the job manager \n"},
      {"branch to LS 0", 0, 0,
       "[spurs-job] img=268435457 returned to the job manager (branch to LS 0) -- job complete\n"},
  };
  for (auto& c : cases) {
    auto ctx = tw_spu_context(kImg);
    // Without this word the zeroed LS would read as stop 0 at address 0, and the stop would be
    // reported in place of the job end.
    tw_spu_put32(ctx.get(), 0, 0x40200000);  // nop: no stop word at LS 0
    ctx->pc = c.pc;
    testing::internal::CaptureStderr();
    EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 1) << c.what;
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(c.line), std::string::npos) << c.what << out;
  }
}

// Each pass uses its own address, from 0x15000 for i = 0 to 0x15F00 for i = 15, so the first 16
// are reported. The runs at 0x16000 and 0x16100 must still end with 1, only silently.
TEST(SpuDispatch, UnliftedRuntimeCodeEndsTheJobWithCappedReports) {
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < 18; i++) {
    auto ctx = tw_spu_context(kImg);
    uint32_t pc = 0x15000 + 0x100 * i;
    // A nop, because a zero word would be taken as stop 0 rather than as unlifted code.
    tw_spu_put32(ctx.get(), pc, 0x40200000);
    ctx->pc = pc;
    ctx->gpr[0][0] = 0x1234;
    EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 1) << i;
  }
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count(out, "branched into unlifted LS"), 16u);
  // The list of dispatched PCs is empty here, since the first context was dispatched straight to
  // 0x15000 without a drained block before it.
  EXPECT_NE(out.find("[spu] img=268435457 branched into unlifted LS 0x15000 (lr=0x01234) -- ending the job\n"
                     "      last dispatched PCs (oldest first):\n"
                     "      LS[0x15000]: 40200000 00000000"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("LS 0x16000"), std::string::npos);  // the 17th
}

// With the switch set, the same kind of address that ends a job with 1 in the test above is
// interpreted instead, and the run ends with 0.
TEST(SpuDispatch, InterpretUnliftedHandsTheCodeOver) {
  setenv("SPU_INTERP_UNLIFTED", "1", 1);
  quiet_dumps();
  auto ctx = tw_spu_context(kImg);
  tw_spu_put32(ctx.get(), 0x20000, 0x40200000);
  ctx->pc = 0x20000;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[spu] img=268435457 interpreting unlifted LS 0x20000 (runtime-loaded code)\n"),
            std::string::npos);
  // The interpreter runs the nop and the zero word after it, which is stop 0.
  EXPECT_EQ(out.find("unresolved"), std::string::npos) << out;
  EXPECT_EQ(ctx->run_state, kSpuStopped);
  EXPECT_EQ(ctx->stop_code, 0u);
  // The nop is at 0x20000 and the stop at 0x20004; the pc is left behind the stop word, at
  // 0x20008.
  EXPECT_EQ(ctx->pc, 0x20008u);
}

// The interpreted run ends the drain where it ends: at a hand-over PC (a lifted
// function there is not entered), at a stop, or at a halt, always with an empty slot.
TEST(SpuDispatch, InterpretedUnliftedCodeEndsTheRunWhereTheInterpreterStops) {
  setenv("SPU_INTERP_UNLIFTED", "1", 1);
  quiet_dumps();
  spu_fn_set_current_image(kImg);
  static int lifted_runs = 0;
  // Must stay uncalled: the hand-over case ends with pc at 0x208, and lifted_runs shows that the
  // driver did not go on into it.
  spu_fn_register(0x208, [](spu_context* c) {
    lifted_runs++;
    spu_gen_stop(c, 0x101);
  });
  // The second instruction is at 0x20004 in each case. A stop leaves pc after itself, at 0x20008,
  // while a halt leaves it on the halting instruction, at 0x20004. heqi halts because il has just
  // put 1 in r3.
  struct {
    const char* what;
    const char* code;
    int32_t run_state;
    uint32_t pc;
  } cases[] = {
      {"hand-over at a lifted PC", "  il $3,1\n  bra 0x208\n", kSpuRunning, 0x208},
      {"stop", "  il $3,1\n  stop 0x55\n", kSpuStopped, 0x20008},
      {"halt", "  il $3,1\n  heqi $3,1\n", kSpuHalted, 0x20004},
  };
  for (auto& k : cases) {
    auto ctx = tw_spu_context(kImg);
    std::string err;
    ASSERT_TRUE(tw_spu_assemble_load(ctx.get(), k.code, 0x20000, &err)) << err;
    ctx->pc = 0x20000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0) << k.what;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx->run_state, k.run_state) << k.what;
    EXPECT_EQ(ctx->pc & kSpuLsMask, k.pc) << k.what;
    EXPECT_EQ(lifted_runs, 0) << k.what;
    // Shows that the first instruction was executed before the run ended, whatever ended it.
    EXPECT_EQ(ctx->gpr[3][0], 1u) << k.what;
  }
}

namespace {
uint32_t g_regs[8][4];
// Copies r3 to r10, four lanes each, at the moment the stepped code arrives, so g_regs[0] is r3
// and g_regs[7] is r10.
void micro_done(spu_context* ctx) {  // 0x208: where the stepped code branches
  g_trace.push_back(0x208);
  for (int r = 0; r < 8; r++) std::memcpy(g_regs[r], ctx->gpr[3 + r], 16);
  spu_gen_stop(ctx, 0x101);
}
}  // namespace

// Steps straight-line code whose results feed one another, then leaves through bi to a lifted
// function. The stop behind brsl is reached only if that branch is not taken, and would keep 0x208
// out of the trace.
TEST(SpuDispatch, MicroStepperRunsItsSetAndLeavesAtABranch) {
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x208, micro_done);
  auto ctx = tw_spu_context(kImg);
  std::string err;
  const char* prog =
      ".text\n"
      "  ilhu $3,0x1234\n"
      "  iohl $3,0x5678\n"         // r3 = 0x12345678
      "  il $4,-3\n"               // r4 = 0xFFFFFFFD
      "  ila $5,0x23456\n"         // r5 = 0x23456
      "  ai $6,$4,10\n"            // r6 = 7
      "  a $7,$3,$6\n"             // r7 = 0x1234567F
      "  sf $8,$6,$5\n"            // r8 = r5 - r6 = 0x2344F
      "  xori $9,$3,0x1FF\n"       // r9 = 0x12345678 ^ 0x1FF
      "  ila $20,0x7000\n"
      "  stqd $3,16($20)\n"        // LS 0x7010 = r3
      "  lqd $10,16($20)\n"        // r10 = r3
      "  nop\n  lnop\n  sync\n  dsync\n"
      "  ila $11,0x208\n"
      "  bisled $12,$11\n"         // no pending event: falls through
      "  brsl $21,over\n"          // links all four lanes
      "  stop 0x1\n"
      "over:\n"
      "  bi $11\n";
  ASSERT_TRUE(tw_spu_assemble_load(ctx.get(), prog, 0x5000, &err)) << err;
  ctx->pc = 0x5000;
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0);
  ASSERT_EQ(g_trace, (std::vector<uint32_t>{0x208}));
  // In order r3 to r10, matching g_regs. The xori result for r9 is 0x12345787, and r10 repeats r3
  // because it was stored at 0x7000 + 16 and loaded back.
  uint32_t want[8] = {0x12345678, 0xFFFFFFFD, 0x23456, 7, 0x1234567F, 0x2344F, 0x12345678u ^ 0x1FFu, 0x12345678};
  for (int r = 0; r < 8; r++)
    for (int l = 0; l < 4; l++) EXPECT_EQ(g_regs[r][l], want[r]) << "r" << 3 + r << " lane " << l;
  for (int l = 0; l < 4; l++) EXPECT_EQ(ctx->gpr[21][l], 0x5048u) << l;  // brsl at 0x5044
  for (int l = 0; l < 4; l++) EXPECT_EQ(ctx->gpr[12][l], 0u) << l;        // bisled fell through
  // LS is big-endian: r3 = 0x12345678 stored at 0x7010 puts its lowest byte, 0x78, at 0x7013.
  EXPECT_EQ(ctx->ls[0x7013], 0x78);
}

// Each program reaches 0x208 only when its branch decides correctly; the wrong way meets stop 1 or
// 0x200, where nothing is registered. The halfword forms test the low half of the word: ilhu $4,1
// gives 0x00010000, whose low half is 0, so brhz is taken and bihnz is not.
TEST(SpuDispatch, MicroStepperBranchFormsAndInterruptBits) {
  struct {
    const char* what;
    const char* code;
    uint32_t int_enabled_after;
  } cases[] = {
      {"bie enables", "  ila $11,0x208\n  bie $11\n", 1},
      {"bid disables", "  ila $11,0x208\n  bid $11\n", 0},
      {"brz taken", "  il $4,0\n  brz $4,t\n  stop 1\nt:\n  bra 0x208\n", 7},
      {"brnz not taken", "  il $4,0\n  brnz $4,t\n  bra 0x208\nt:\n  stop 1\n", 7},
      {"brhz on the low halfword", "  ilhu $4,1\n  brhz $4,t\n  stop 1\nt:\n  br u\n  stop 1\nu:\n  bra 0x208\n", 7},
      {"brhnz", "  il $4,1\n  brhnz $4,t\n  stop 1\nt:\n  brasl $5,0x208\n", 7},
      {"biz", "  il $4,0\n  ila $11,0x208\n  biz $4,$11\n  stop 1\n", 7},
      {"binz not taken", "  il $4,0\n  ila $11,0x200\n  binz $4,$11\n  bra 0x208\n", 7},
      {"bihnz", "  ilhu $4,1\n  ila $11,0x200\n  bihnz $4,$11\n  bra 0x208\n", 7},
      {"hints", "  hbra 0x40,0x208\n  hbrr 0x40,0x208\n  bra 0x208\n", 7},
  };
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x208, micro_done);
  for (auto& c : cases) {
    g_trace.clear();
    auto ctx = tw_spu_context(kImg);
    ctx->int_enabled = 7;  // a value no branch bit writes
    std::string err;
    ASSERT_TRUE(tw_spu_assemble_load(ctx.get(), std::string(".text\n") + c.code, 0x5000, &err)) << c.what << err;
    ctx->pc = 0x5000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0) << c.what;
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_trace, (std::vector<uint32_t>{0x208})) << c.what << out;
    EXPECT_EQ(ctx->int_enabled, c.int_enabled_after) << c.what;
  }
}

// An event is pending when mask and status share a bit, here 1 & 1. bisled is at 0x5004, so its
// link is 0x5008, and the stop after it is skipped.
TEST(SpuDispatch, BisledWithAPendingEventBranches) {
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x208, micro_done);
  auto ctx = tw_spu_context(kImg);
  ctx->event_mask = 1;
  ctx->event_status = 1;
  std::string err;
  ASSERT_TRUE(tw_spu_assemble_load(ctx.get(), ".text\n  ila $11,0x208\n  bisled $12,$11\n  stop 1\n", 0x5000, &err));
  ctx->pc = 0x5000;
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0);
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{0x208}));
  for (int l = 0; l < 4; l++) EXPECT_EQ(ctx->gpr[12][l], 0x5008u);
}

TEST(SpuDispatch, MicroStepRunawayIsUnresolved) {
  quiet_dumps();
  auto ctx = tw_spu_context(kImg);
  // 5000 instructions reach past the limit of 4096 steps, so the step limit ends the run before
  // the code runs out.
  for (uint32_t a = 0x4000; a < 0x4000 + 4 * 5000; a += 4) tw_spu_put32(ctx.get(), a, 0x1C000204);  // ai $4,$4,0
  ctx->pc = 0x4000;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[spu-smc] microstep img=268435457 runaway (4096 steps from 0x04000)\n"), std::string::npos);
  // The pc reported is 0x4000, where stepping began, not the address reached after 4096 steps.
  EXPECT_NE(out.find("[SPU] BRANCH-TO-0 unresolved pc=0x04000 image=268435457 lr=0x00000\n"), std::string::npos);
  EXPECT_EQ(ctx->run_state, kSpuHalted);
  EXPECT_EQ(spu_slot(), nullptr);
}

TEST(SpuDispatch, InstructionOutsideTheSetGoesToTheInterpreter) {
  quiet_dumps();
  auto ctx = tw_spu_context(kImg);
  std::string err;
  ASSERT_TRUE(tw_spu_assemble_load(ctx.get(), ".text\n  il $3,1\n  ilhu $5,0x4000\n  fa $4,$5,$5\n  stop 0x101\n", 0x4000,
                                   &err))
      << err;
  ctx->pc = 0x4000;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[spu-smc] microstep img=268435457 pc=0x04008 word 0x58"), std::string::npos) << out;
  EXPECT_NE(out.find("handing to the interpreter (steps=2)\n"), std::string::npos);
  EXPECT_EQ(out.find("unresolved"), std::string::npos) << out;
  EXPECT_EQ(ctx->gpr[3][0], 1u);
  EXPECT_EQ(ctx->gpr[4][0], 0x40800000u);  // 4.0f
  EXPECT_EQ(ctx->run_state, kSpuStopped);
  EXPECT_EQ(ctx->stop_code, 0x101u);
}

// The function is registered for kImg, but the context has image -1, so the lookup misses and the
// word 0x42 at the same address is taken as a stop.
TEST(SpuDispatch, NeverLiftedContextFindsNoFunction) {
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x208, micro_done);
  auto ctx = tw_spu_context(-1);
  tw_spu_put32(ctx.get(), 0x208, 0x00000042);
  ctx->pc = 0x208;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g_trace.empty());
  EXPECT_EQ(ctx->stop_code, 0x42u);
}

namespace {
uint32_t g_ran_at;
// One function stands in for three images, so it records pc to show at which address it was
// entered.
void mark_ran(spu_context* ctx) {
  g_ran_at = ctx->pc;
  spu_gen_stop(ctx, 0x101);
}
}  // namespace

// Each address is registered under a single image: 0x5000 under 1, 0x1000 under 2 and 0xA00 under
// 23. A recorded address therefore also tells whose function ran.
TEST(SpuDispatch, SmallImageRules) {
  setenv("QOWR_CRI_CHAIN", "1", 1);
  spu_fn_set_current_image(1);
  spu_fn_register(0x5000, mark_ran);
  spu_fn_set_current_image(2);
  spu_fn_register(0x1000, mark_ran);
  spu_fn_set_current_image(23);
  spu_fn_register(0xA00, mark_ran);
  spu_fn_set_current_image(0);
  testing::internal::CaptureStderr();
  // Image 23: the taskset pointer slot is forced on every dispatch.
  auto cri = tw_spu_context(23);
  cri->pc = kSpuPolicyEntry;
  EXPECT_EQ(spu_run_lifted(spu_dispatch, cri.get()), 0);
  // The slot is 64 bits wide and big-endian, so the high word at 0x27B8 is 0 and the address is in
  // the low word at 0x27BC.
  EXPECT_EQ(spu_ls_word(cri.get(), 0x27B8), 0u);
  EXPECT_EQ(spu_ls_word(cri.get(), 0x27BC), 0x0F000000u);
  // Image 2 in policy mode: a job at 0x5000 runs image 1's function; an empty one reports.
  auto jm = tw_spu_context(2);
  jm->pm_mode = 1;
  // Gives the job a word that is not zero, so the address does not look empty or like stop 0.
  tw_spu_put32(jm.get(), 0x5000, 0x40200000);
  jm->pc = 0x5000;
  g_ran_at = 0;
  EXPECT_EQ(spu_run_lifted(spu_dispatch, jm.get()), 0);
  EXPECT_EQ(g_ran_at, 0x5000u);
  // A staged job's return to LS 0 resumes the module at its link.
  auto ret = tw_spu_context(2);
  ret->pm_mode = 1;
  // r0 holds the link at which the module is to resume. Outside policy mode a branch to LS 0 ends
  // the job with 1; here the run goes on at 0x1000 and ends with 0.
  ret->gpr[0][0] = 0x1000;
  tw_spu_put32(ret.get(), 0, 0x32000000);  // a branch at LS 0, so no stop word ends the job first
  ret->pc = 0;
  g_ran_at = 0;
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ret.get()), 0);
  EXPECT_EQ(g_ran_at, 0x1000u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cri-r4] policy entry pc=0xA00: forced ctxt->taskset LS[0x27B8]=0x0F000000\n"),
            std::string::npos);
  EXPECT_NE(err.find("[wws-jobret] staged job returned to kernel (LS 0); resuming PM at link 0x01000\n"),
            std::string::npos);
}
