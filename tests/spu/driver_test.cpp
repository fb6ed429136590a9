// The execution driver on fixture lifted images written in the generated form.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "host/thread.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spu_thread_state.h"
#include "tests/spu/spu_fixture.h"
#include "tests/support/guest_fixture.h"

namespace {
// Runs hand-written blocks under spu_run_lifted to check how control moves between them. A block
// leaves by setting pc and filling the slot, by a direct tail call, or by a nested lifted call
// that drains blocks until pc is back at the return address. The tests then check stops, halts,
// interrupts, the depth limit, LS probes and several threads at once. The slot and driver state
// belong to the host thread, whereas the registry, the switches and g_trace are shared. Tests that
// compare g_trace or a probe flag without a reset need a fresh process.
constexpr int32_t kImg = 0x10000001;
// A second image number, used to show that a change made inside a call does not leak to the
// caller.
constexpr int32_t kOther = 0x10000002;
std::vector<uint32_t> g_trace;  // LS addresses of the blocks that ran, in order

// A chain of eight blocks at 0x400, 0x410, ...; the last stops with code 0x102.
template <uint32_t N>
void chain(spu_context* ctx) {
  g_trace.push_back(0x400 + 0x10 * N);
  // Must be if constexpr: a plain if would still instantiate chain<N + 1> in the last block, and
  // the templates would never end.
  if constexpr (N == 7) {
    spu_gen_stop(ctx, 0x102);
  } else {
    spu_gen_branch(ctx, chain<N + 1>, 0x400 + 0x10 * (N + 1), N);
  }
}

// Callee at 0x200: two blocks, changes the image, returns through r0.
void callee_tail(spu_context* ctx) {
  g_trace.push_back(0x210);
  // Turns the caller's 41 into 42, which shows that the second block of the callee ran before the
  // call came back.
  ctx->gpr[3][0] += 1;
  spu_gen_return(ctx);
}
// Leaves a different image set on purpose; the call has to put the caller's image back. pc is set
// along with the slot because the drain compares pc with the return address to know when the call
// is over.
void callee(spu_context* ctx) {
  g_trace.push_back(0x200);
  EXPECT_EQ(ctx->lifted_call_depth, 1u);
  spu_set_image_id(ctx, kOther);
  ctx->pc = 0x210;
  spu_slot_set(callee_tail);  // a block exit through the slot
}
void caller(spu_context* ctx) {
  g_trace.push_back(0x100);
  ctx->gpr[3][0] = 41;
  // An ordinary host call: it returns here only once the callee's blocks have been drained and pc
  // is 0x108. The lines below then check that depth and image are those from before the call.
  spu_gen_call(ctx, callee, 0x108);
  g_trace.push_back(0x108);
  EXPECT_EQ(ctx->lifted_call_depth, 0u);
  EXPECT_EQ(ctx->image_id, kImg);
  EXPECT_EQ(ctx->gpr[0][0], 0x108u);
  spu_gen_stop(ctx, 0x101);
}

// Only entries that are looked up by address are registered; 0x210 and the later chain blocks are
// reached through function pointers. The current image is set back to 0 so that later
// registrations do not fall into kImg.
void register_image() {
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x100, caller);
  spu_fn_register(0x200, callee);
  spu_fn_register(0x400, chain<0>);
  spu_fn_set_current_image(0);
}
}  // namespace

// An entry that leaves the slot empty ends the run at once, with result 0.
TEST(SpuDriver, EmptySlotEndsWithZero) {
  auto ctx = tw_spu_context(kImg);
  EXPECT_EQ(spu_run_lifted([](spu_context*) {}, ctx.get()), 0);
  EXPECT_EQ(spu_slot(), nullptr);
}

// The run starts at the dispatcher, so the caller is found by pc and image. Reaching a stop
// through spu_gen_stop still counts as result 0; the stop shows in run_state and stop_code.
TEST(SpuDriver, CallAndReturnRestoreDepthAndImage) {
  register_image();
  auto ctx = tw_spu_context(kImg);
  ctx->pc = 0x100;
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0);
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{0x100, 0x200, 0x210, 0x108}));
  EXPECT_EQ(ctx->gpr[3][0], 42u);
  EXPECT_EQ(ctx->run_state, kSpuStopped);
  EXPECT_EQ(ctx->stop_code, 0x101u);
  EXPECT_EQ(ctx->lifted_return, 0u);
}

TEST(SpuDriver, DirectTailCallsSkipTheSlot) {
  register_image();
  auto ctx = tw_spu_context(kImg);
  ctx->pc = 0x400;
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0);
  EXPECT_EQ(g_trace.size(), 8u);
  // This is a switch, not a count: it reads 1 although seven branches were made.
  EXPECT_EQ(spu_direct_calls, 1);
  // The first exit leaves the entry call through the slot (no step yet); the rest
  // are direct, so one step was drained.
  EXPECT_EQ(ctx->steps, 1u);
  EXPECT_EQ(ctx->stop_code, 0x102u);
}

// Runs this program again as a child, so that the variable is in its environment from the start.
// The filter names the child test alone, which keeps the parent from starting itself again.
TEST(SpuDriver, DirectCallsOffDrainsEveryBlock) {
  struct {
    const char* name;
    const char* value;
    const char* line;
  } cases[] = {
      {"PS3_SPU_DIRECT", "0", "[spu] direct tail calls off (PS3_SPU_DIRECT=0)\n"},
      {"SPU_STEPTRACE", "5", "[spu] direct tail calls off (SPU_STEPTRACE)\n"},
  };
  for (auto& c : cases) {
    std::string out;
    int rc = tw_test_run(std::string(c.name) + "=" + c.value + " " + tw_sh_quote(TW_BIN_DIR "/tests/" TW_TEST_EXE) +
                             " --gtest_filter=SpuDriver.DirectCallsOffChild",
                         &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // A skipped test also exits with 0 but prints "0 tests" on this line, so this proves that the
    // child's checks really ran.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  }
}

// Run by DirectCallsOffDrainsEveryBlock in a child with a switch set.
TEST(SpuDriver, DirectCallsOffChild) {
  // In a normal run neither variable is set and direct calls are on, so the checks below would not
  // hold.
  if (!getenv("PS3_SPU_DIRECT") && !getenv("SPU_STEPTRACE")) GTEST_SKIP();
  register_image();
  auto ctx = tw_spu_context(kImg);
  ctx->pc = 0x400;
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0);
  EXPECT_EQ(spu_direct_calls, 0);
  EXPECT_EQ(g_trace.size(), 8u);
  EXPECT_EQ(ctx->steps, 7u);  // every block after the entry was drained
}

namespace {
// Interrupts. LS 0 holds "br 0x1000", the vector.
bool g_after_inner_call = false;
// Makes an interrupt due: enabled, and an event bit set in both mask and status. It is not taken
// here but when the block has left through the slot, so the caller must set pc to the resume
// address.
void pend_irq(spu_context* ctx) {
  ctx->int_enabled = 1;
  ctx->event_mask = 0x2;
  __atomic_fetch_or(&ctx->event_status, 0x2, __ATOMIC_RELAXED);
}
// r7 was 77 when the interrupt was taken and deep_iret cleared it, so seeing 77 here shows that
// the registers were put back.
void resume_point(spu_context* ctx) {  // 0x210, where the interrupt was taken
  g_trace.push_back(0x210);
  EXPECT_EQ(ctx->gpr[7][0], 77u);  // restored by the return
  spu_gen_return(ctx);
}
// Returns from the interrupt one lifted call deeper than where it was taken. The return consists
// of enabling interrupts, setting pc to srr0 and dispatching; the host frames of the handler and
// of its call must be dropped, not resumed.
void deep_iret(spu_context* ctx) {  // 0x1100, a lifted call inside the handler
  g_trace.push_back(0x1100);
  ctx->gpr[7][0] = 0;  // clobbered; the return restores it
  ctx->int_enabled = 1;  // iret with E: back to srr0
  ctx->pc = ctx->srr0;
  spu_slot_set(spu_dispatch);
}
// Taking the interrupt has switched interrupts off. The event bit has to be cleared before the
// return enables them again, or the same event would be due once more.
void handler(spu_context* ctx) {  // 0x1000
  g_trace.push_back(0x1000);
  EXPECT_EQ(ctx->int_enabled, 0u);
  __atomic_fetch_and(&ctx->event_status, ~0x2u, __ATOMIC_RELAXED);
  spu_gen_call(ctx, deep_iret, 0x1008);
  g_after_inner_call = true;  // never: the return unwinds to the taking frame
}
// Takes the interrupt at depth 1. pc is 0x210 when the block exits, and that becomes srr0.
void take_site(spu_context* ctx) {  // 0x200, first block of a lifted call
  g_trace.push_back(0x200);
  ctx->gpr[7][0] = 77;
  pend_irq(ctx);
  ctx->pc = 0x210;
  spu_slot_set(resume_point);
}
void irq_caller(spu_context* ctx) {  // 0x100
  g_trace.push_back(0x100);
  spu_set_image_id(ctx, kImg);
  spu_gen_call(ctx, take_site, 0x108);
  g_trace.push_back(0x108);
  EXPECT_EQ(ctx->lifted_call_depth, 0u);
  EXPECT_EQ(ctx->image_id, kImg);
  spu_gen_stop(ctx, 0x101);
}
// 0x210 has to be registered here, unlike in register_image, because the interrupt return reaches
// it through the dispatcher by address and not through a function pointer.
void register_irq_image() {
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x100, irq_caller);
  spu_fn_register(0x200, take_site);
  spu_fn_register(0x210, resume_point);
  spu_fn_register(0x1000, handler);
  spu_fn_register(0x1100, deep_iret);
  spu_fn_set_current_image(0);
}
}  // namespace

// The order to expect is caller, call, handler, the handler's call, then 0x210 back in the first
// call and 0x108 in the caller. The handler's own continuation is missing because its frame was
// unwound.
TEST(SpuDriver, IretAtADeeperDepthResumesTheTakingFrame) {
  register_irq_image();
  auto ctx = tw_spu_context(kImg);
  // The shift binds tighter than the |, so the word offset 0x400 goes into the immediate field and
  // the result is 0x32020000. br is relative, but from LS 0 that equals the absolute address.
  tw_spu_put32(ctx.get(), 0, 0x32000000 | (0x1000 / 4) << 7);  // br 0x1000
  ctx->pc = 0x100;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(spu_dispatch, ctx.get()), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{0x100, 0x200, 0x1000, 0x1100, 0x210, 0x108}));
  EXPECT_FALSE(g_after_inner_call);
  // The record of the taken interrupt must be gone after the return, or a later one would find
  // stale state.
  EXPECT_EQ(ctx->irq_frame, nullptr);
  EXPECT_EQ(ctx->irq_saved, 0u);
  EXPECT_EQ(ctx->stop_code, 0x101u);
  EXPECT_NE(err.find("[spu-int] TAKEN img=268435457 events=0x2&0x2 vector->0x01000 (srr0=0x00210)"),
            std::string::npos)
      << err;
}

namespace {
void driver_level_resume(spu_context* ctx) {  // 0x110
  g_trace.push_back(0x110);
  spu_gen_stop(ctx, 0x102);
}
// Takes the interrupt in the entry block, at depth 0, so the return has to resume in the driver
// itself and not in a lifted call.
void driver_level_take(spu_context* ctx) {  // 0x100, the entry
  g_trace.push_back(0x100);
  pend_irq(ctx);
  ctx->pc = 0x110;
  spu_slot_set(driver_level_resume);
}
// Returns at the depth at which the interrupt was taken, so there is no frame to unwind.
void shallow_handler(spu_context* ctx) {  // 0x1000: returns at once
  g_trace.push_back(0x1000);
  __atomic_fetch_and(&ctx->event_status, ~0x2u, __ATOMIC_RELAXED);
  ctx->int_enabled = 1;
  ctx->pc = ctx->srr0;
  spu_slot_set(spu_dispatch);
}
void calling_handler(spu_context* ctx) {  // 0x1000: returns inside a lifted call
  g_trace.push_back(0x1000);
  __atomic_fetch_and(&ctx->event_status, ~0x2u, __ATOMIC_RELAXED);
  spu_gen_call(ctx, deep_iret, 0x1008);
  g_after_inner_call = true;
}
}  // namespace

// Covers a handler that returns directly and one that returns from inside a lifted call. The
// registry is reset on each pass because both handlers are registered at 0x1000 for the same
// image.
TEST(SpuDriver, InterruptTakenAtDriverLevel) {
  for (spu_fn h : {shallow_handler, calling_handler}) {
    spu_registry_reset_for_tests();
    g_trace.clear();
    spu_fn_set_current_image(kImg);
    spu_fn_register(0x110, driver_level_resume);
    spu_fn_register(0x1000, h);
    spu_fn_register(0x1100, deep_iret);
    spu_fn_set_current_image(0);
    auto ctx = tw_spu_context(kImg);
    // The absolute form of the branch, where the test above uses the relative one; the driver has
    // to accept both as a vector.
    tw_spu_put32(ctx.get(), 0, 0x30000000 | (0x1000 / 4) << 7);  // bra 0x1000
    testing::internal::CaptureStderr();
    EXPECT_EQ(spu_run_lifted(driver_level_take, ctx.get()), 0);
    testing::internal::GetCapturedStderr();
    std::vector<uint32_t> want = {0x100, 0x1000, 0x110};
    if (h == calling_handler) want = {0x100, 0x1000, 0x1100, 0x110};
    EXPECT_EQ(g_trace, want);
    EXPECT_EQ(ctx->lifted_call_depth, 0u);
    EXPECT_EQ(ctx->stop_code, 0x102u);
  }
  EXPECT_FALSE(g_after_inner_call);
}

// LS 0 is left zero, so there is no vector to go to. The run goes on at 0x110 with the event still
// pending, and int_enabled stays 1 because only taking the interrupt clears it.
TEST(SpuDriver, VectorThatIsNoBranchIsNotTaken) {
  auto ctx = tw_spu_context(kImg);
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x110, driver_level_resume);
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(driver_level_take, ctx.get()), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{0x100, 0x110}));
  EXPECT_NE(err.find("[spu-int] pending (st=0x2 mask=0x2) but LS0 word 0x00000000 is no branch -- not taken"),
            std::string::npos);
  EXPECT_EQ(ctx->int_enabled, 1u);
}

namespace {
// Halts at depth 3, and nested drivers.
void halt_deep(spu_context* ctx) {
  // Records the depth, then goes one level deeper through the slot until it is 3. The trace is
  // therefore 0, 1, 2, 3, and the halt has three lifted calls to leave.
  g_trace.push_back(ctx->lifted_call_depth);
  if (ctx->lifted_call_depth < 3) {
    ctx->pc = 0x300;
    spu_slot_set([](spu_context* c) { spu_gen_call(c, halt_deep, 0x304); });
    return;
  }
  spu_gen_halt(ctx);
}
spu_context* g_inner;
int g_inner_result = -1;
// Starts a second driver from within a running block. The slot is set only after the inner run,
// because both drivers use the same slot of this host thread.
void outer_entry(spu_context* ctx) {
  g_trace.push_back(0xA);
  // A second driver on this thread runs another context, which halts.
  g_inner_result = spu_run_lifted(halt_deep, g_inner);
  g_trace.push_back(0xB);
  ctx->pc = 0x300;
  spu_slot_set(halt_deep);
}
}  // namespace

// A halt has to get out of all three calls and still leave the thread as it was: empty slot, no
// return address in the context and no armed driver.
TEST(SpuDriver, HaltInsideNestedCallsEndsWithOne) {
  auto ctx = tw_spu_context(kImg);
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(halt_deep, ctx.get()), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(spu_slot(), nullptr);
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(ctx->run_state, kSpuHalted);
  EXPECT_EQ(ctx->lifted_return, 0u);  // every frame left restored its caller's
  EXPECT_NE(err.find("[spu-halt] img=268435457 pc=0x00300 regs: r3=00000000"), std::string::npos) << err;
  EXPECT_EQ(spu_ts()->driver_armed, 0u);
}

// 0xB after the first 0 to 3 shows that the inner halt came back to the inner driver's caller. The
// second 0 to 3 shows that the outer driver could still handle a halt of its own.
TEST(SpuDriver, NestedDriverRestoresTheOuterOne) {
  auto outer = tw_spu_context(kImg);
  auto inner = tw_spu_context(kOther);
  g_inner = inner.get();
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(outer_entry, outer.get()), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_inner_result, 1);
  // The inner run halted at depth 3; the outer went on and halted later at depth 3.
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{0xA, 0, 1, 2, 3, 0xB, 0, 1, 2, 3}));
  EXPECT_EQ(inner->run_state, kSpuHalted);
  EXPECT_EQ(outer->run_state, kSpuHalted);
}

// The branch is made from a block that was itself reached through the slot, with pc at 0x110.
// Outside policy-module mode it ends the run with 1 before LS 0 is looked at.
TEST(SpuDriver, BranchBackToLsZeroIsJobComplete) {
  auto ctx = tw_spu_context(kImg);
  testing::internal::CaptureStderr();
  int r = spu_run_lifted(
      [](spu_context* c) {
        c->pc = 0x110;
        spu_slot_set([](spu_context* c2) { spu_gen_branch_indirect(c2, 0); });
      },
      ctx.get());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 1);
  EXPECT_NE(err.find("[spurs-job] img=268435457 branched to LS 0 -- job complete\n"), std::string::npos) << err;
  // In policy-module mode the same branch is no job end: it dispatches LS 0.
  auto pm = tw_spu_context(kImg);
  pm->pm_mode = 1;
  // In this mode LS 0 is dispatched like other code, so the stop word placed there is what ends
  // the run.
  tw_spu_put32(pm.get(), 0, 0x00000102);  // stop 0x102 at LS 0
  testing::internal::CaptureStderr();
  r = spu_run_lifted(
      [](spu_context* c) {
        c->pc = 0x110;
        spu_slot_set([](spu_context* c2) { spu_gen_branch_indirect(c2, 0); });
      },
      pm.get());
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("job complete"), std::string::npos);
  EXPECT_NE(err.find("synthesised stop 0x0102 at LS 0x00000"), std::string::npos) << err;
  EXPECT_EQ(pm->stop_code, 0x102u);
}

namespace {
// Declared ahead because the two blocks refer to each other.
void recurse_entry(spu_context* ctx);
void recurse_body(spu_context* ctx) { spu_gen_call(ctx, recurse_entry, 0x314); }
// Each round opens one more lifted call that never returns, so host stack use grows until the
// depth limit steps in.
void recurse_entry(spu_context* ctx) {  // 0x300: a block exit through the slot to 0x310
  ctx->pc = 0x310;
  spu_slot_set(recurse_body);
}
}  // namespace

// The limit is lowered to 10 before the first run so that the recursion ends early. Each round
// drains only the block at 0x310, so the listed sites are all the same; lr is the link of the
// call, 0x314.
TEST(SpuDriver, DepthLimitHaltsAndListsDrainSites) {
  setenv("SPU_HOST_DEPTH_MAX", "10", 1);
  auto ctx = tw_spu_context(kImg);
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(recurse_entry, ctx.get()), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(spu_slot(), nullptr);
  EXPECT_NE(err.find("[spu-depth] img=268435457 pc=0x00310 lr=0x00314 host_depth=10 -- lifted call recursion, "
                     "halting the SPU\n[spu-depth] recent drain sites (oldest first): 00310 00310 00310 00310 00310 "
                     "00310\n"),
            std::string::npos)
      << err;
}

// A limit of 0 is taken literally and does not mean "no limit". The entry still runs once, which
// the trace shows, and the check after it halts the context with result 1.
TEST(SpuDriver, DepthLimitZeroHaltsAtTheFirstCheck) {
  setenv("SPU_HOST_DEPTH_MAX", "0", 1);
  auto ctx = tw_spu_context(kImg);
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted([](spu_context* c) { g_trace.push_back(1); }, ctx.get()), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_trace.size(), 1u);
  EXPECT_NE(err.find("host_depth=0 -- lifted call recursion"), std::string::npos);
}

// With no driver on the thread there is nothing to unwind to, so the call marks the context
// halted, logs the pc and comes back to its caller.
TEST(SpuDriver, UnwindOutsideADriverHaltsTheContext) {
  auto ctx = tw_spu_context(kImg);
  ctx->pc = 0x1234;
  testing::internal::CaptureStderr();
  spu_unwind_to_driver(ctx.get());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx->run_state, kSpuHalted);
  EXPECT_NE(err.find("[spu] non-local return outside execution driver at 0x01234\n"), std::string::npos);
  spu_halt(ctx.get());  // no driver: returns
}

namespace {
// Returns with an empty slot and pc at 0x500 rather than 0x108, so the call cannot treat it as
// finished.
void returns_elsewhere(spu_context* ctx) {  // callee that leaves pc at 0x500, not its return address
  ctx->pc = 0x500;
}
void lifted_at_500(spu_context* ctx) {
  g_trace.push_back(0x500);
  ctx->pc = 0x108;  // then returns to the caller's return address
}
// The 0x108 entry in the trace is written only if the lifted call comes back to this host
// function.
void unlifted_return_caller(spu_context* ctx) {
  g_trace.push_back(0x100);
  spu_gen_call(ctx, returns_elsewhere, 0x108);
  g_trace.push_back(0x108);
  spu_gen_stop(ctx, 0x101);
}
}  // namespace

// In the first half 0x500 is a lifted entry, so the open call runs it in place at depth 1; it sets
// pc to 0x108 and the caller continues.
TEST(SpuDriver, DrainResumeAtALiftedEntryThenUnwindAtUnliftedCode) {
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x500, lifted_at_500);
  auto ctx = tw_spu_context(kImg);
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(unlifted_return_caller, ctx.get()), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{0x100, 0x500, 0x108}));
  EXPECT_NE(err.find("[spu] drain-resume return_pc=0x00108 at lifted entry 0x00500 img=268435457 depth=1 ovl=0"),
            std::string::npos)
      << err;
  // Without a function at 0x500 the call unwinds to the driver, which dispatches 0x500:
  // a stop word there ends the run.
  spu_registry_reset_for_tests();
  g_trace.clear();
  auto c2 = tw_spu_context(kImg);
  tw_spu_put32(c2.get(), 0x500, 0x00002001);
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run_lifted(unlifted_return_caller, c2.get()), 1);
  err = testing::internal::GetCapturedStderr();
  // The call was abandoned, so the caller's code after it never ran. The depth must be 0 again all
  // the same.
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{0x100}));
  EXPECT_EQ(c2->stop_code, 0x2001u);
  EXPECT_EQ(c2->lifted_call_depth, 0u);
}

// Channel 0 needs a bit common to mask and status, 3 and 4 look at separate signal queues, and 29
// also counts preloaded replies. Only counts are set, without values, since readiness does not
// depend on the data.
TEST(SpuDriver, ChannelReadiness) {
  auto ctx = tw_spu_context(kImg);
  EXPECT_FALSE(spu_channel_ready(ctx.get(), 0));
  ctx->event_mask = 0x2;
  ctx->event_status = 0x2;
  EXPECT_TRUE(spu_channel_ready(ctx.get(), 0));
  EXPECT_FALSE(spu_channel_ready(ctx.get(), 3));
  ctx->snr1.count = 1;
  EXPECT_TRUE(spu_channel_ready(ctx.get(), 3));
  EXPECT_FALSE(spu_channel_ready(ctx.get(), 4));
  EXPECT_FALSE(spu_channel_ready(ctx.get(), 29));
  ctx->in_mbox_preload.count = 1;
  EXPECT_TRUE(spu_channel_ready(ctx.get(), 29));
  EXPECT_TRUE(spu_channel_ready(ctx.get(), 30));
}

TEST(SpuDriver, RecentPcsOldestFirst) {
  register_image();
  // Set before the first run, so that each block goes through the drain and leaves its pc. With
  // direct calls most of the chain would not be recorded.
  setenv("PS3_SPU_DIRECT", "0", 1);
  auto ctx = tw_spu_context(kImg);
  testing::internal::CaptureStderr();
  spu_run_lifted(chain<0>, ctx.get());
  testing::internal::GetCapturedStderr();
  uint32_t pcs[40];
  // Eight blocks run but seven are listed: chain<0> is handed to the driver as the entry and is
  // never drained. The list starts at 0x410 and ends at 0x470.
  ASSERT_EQ(spu_recent_pcs_copy(pcs, 40), 7u);
  for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(pcs[i], 0x410 + 0x10 * i);
  // When the buffer is too small the newest entries are kept, still with the older one first.
  ASSERT_EQ(spu_recent_pcs_copy(pcs, 2), 2u);
  EXPECT_EQ(pcs[0], 0x460u);
  EXPECT_EQ(pcs[1], 0x470u);
}

// Watches work on whole quadwords: 0x1008 in the list covers 0x1000 to 0x100F, so the store at
// 0x1000 and the load at 0x100C are both reported as 0x01000. The variable must be set before the
// first access, which settles the probe flags.
TEST(SpuDriver, LsWatchReportsWatchedQuadwords) {
  setenv("SPU_LS_WATCH", "0x1008, 0x2000", 1);
  auto ctx = tw_spu_context(kImg);
  ctx->pc = 0x300;
  ctx->gpr[0][0] = 0x404;
  uint32_t v[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  testing::internal::CaptureStderr();
  spu_gen_stq(ctx.get(), 0x1000, v);
  uint32_t back[4];
  spu_gen_lq(ctx.get(), 0x100C, back);
  spu_gen_stq(ctx.get(), 0x3000, v);  // not watched
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spu-watch WR 0x01000 pc=0x00300 lr=0x00404] 11223344 55667788 99AABBCC DDEEFF00\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[spu-watch rd 0x01000 pc=0x00300 lr=0x00404]"), std::string::npos);
  EXPECT_EQ(err.find("0x03000"), std::string::npos);
  EXPECT_EQ(std::memcmp(back, v, 16), 0);
  EXPECT_EQ(spu_ls_load_probe_flag, 1);
  EXPECT_EQ(spu_ls_store_probe_flag, 1);
}

// The flags start at -1, meaning undecided, and the first probed access of each kind settles its
// own. The low four address bits are ignored, so 0x2004 and 0x200C both reach the quadword at
// 0x2000.
TEST(SpuDriver, ProbeFlagsSettleToZeroWithoutWatches) {
  auto ctx = tw_spu_context(kImg);
  uint32_t v[4] = {1, 2, 3, 4}, back[4];
  EXPECT_EQ(spu_ls_load_probe_flag, -1);
  spu_ls_store_probed(ctx.get(), 0x2004, v);
  spu_ls_load_probed(back, ctx.get(), 0x200C);
  EXPECT_EQ(std::memcmp(back, v, 16), 0);
  EXPECT_EQ(ctx->ls[0x2003], 1);  // big-endian in the LS
  EXPECT_EQ(spu_ls_load_probe_flag, 0);
  EXPECT_EQ(spu_ls_store_probe_flag, 0);
}

// The first probed stores of SPU threads that start together read the watch
// switches once between them; each store into the watched range is reported.
// The low-read and job-manager probes print their lines: low reads by a positive
// image outside a policy module, bufferSetArray reads and the code-address store of
// image 2 inside one.
TEST(SpuDriver, LowReadAndJobManagerProbesReportTheirAccesses) {
  setenv("SPU_LS_LOWREAD", "1", 1);
  setenv("SPU_WWS_PROBE", "1", 1);
  auto job = tw_spu_context(kImg);
  job->gpr[1][0] = 0x3FF80;
  job->gpr[2][0] = 0x22;
  job->gpr[3][0] = 0x33;
  job->gpr[4][0] = 0x44;
  job->pc = 0x480;
  auto pm = tw_spu_context(2);
  pm->pm_mode = 1;
  pm->pc = 0x1A0;
  // Three different values, so that the log line shows which word each field comes from: 0x12D0 is
  // loadJobNum, 0x12C0 nextLoad and 0x12E0 runJobNum.
  tw_spu_put32(pm.get(), 0x12D0, 1);
  tw_spu_put32(pm.get(), 0x12C0, 2);
  tw_spu_put32(pm.get(), 0x12E0, 3);
  tw_spu_put32(pm.get(), 0xE30, 0xABCDEF01);  // job 1's record
  testing::internal::CaptureStderr();
  uint32_t q[4];
  spu_ls_load_probed(q, job.get(), 0x48);
  spu_ls_load_probed(q, pm.get(), 0x48);   // a policy module: no low-read line
  // The offset 0x44 in the log puts the array base at 0xDF0. Job 1's record starts 0x40 after it,
  // at 0xE30, and this read is 4 bytes into that record.
  spu_ls_load_probed(q, pm.get(), 0xE34);
  // The first word is the code address. 0x4C00 / 0x400 is 0x13, the page given in the log.
  const uint32_t code[4] = {0x00004C00, 0, 0, 0};
  spu_ls_store_probed(pm.get(), 0x1320, code);
  std::string err = testing::internal::GetCapturedStderr();
  char low[160];
  std::snprintf(low, sizeof low,
                "[spu-lowread] img=%d read LS 0x048 at pc=0x00480 ctx=%p r1=0x3FF80 r2=0x00000022 r3=0x00000033 "
                "r4=0x00000044\n",
                kImg, static_cast<void*>(job.get()));
  EXPECT_NE(err.find(low), std::string::npos) << err;
  // Exactly one line: the policy module read the same address 0x48 and must not be reported.
  EXPECT_EQ(tw_count(err, "[spu-lowread]"), 1u) << err;
  EXPECT_NE(err.find("[wws-res] bufferSetArray read jobNum=1 logBufSet=1 off=0x44\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[wws-code] codeLS=0x04C00 (page 0x13) loadJobNum=0x1 nextLoad=0x2 runJobNum=0x3\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\n  bufferSetArray[job=0x1 @0xE30]: ABCDEF01 "), std::string::npos) << err;
  EXPECT_EQ(spu_ls_load_probe_flag, 1);
  EXPECT_EQ(spu_ls_store_probe_flag, 1);
}

// Each thread has its own pc, from 0x300 to 0x330, so the four expected lines differ and a missing
// report can be traced to its thread. The range is set through the environment before any thread
// makes its first store.
TEST(SpuDriver, SmcWatchReportsStoresOfThreadsStartingTogether) {
  setenv("SPU_SMC_WATCH", "268435457", 1);  // kImg
  setenv("SPU_SMC_LO", "0x1000", 1);
  setenv("SPU_SMC_HI", "0x2000", 1);
  constexpr int kThreads = 4;
  struct job {
    spu_ctx_ptr ctx;
    std::atomic<int>* gate;
    host_thread* th = nullptr;
  };
  std::atomic<int> gate{0};
  job jobs[kThreads];
  // Capture begins before the first thread starts and ends after the last join, so no thread is
  // still writing when the text is read.
  testing::internal::CaptureStderr();
  for (int i = 0; i < kThreads; i++) {
    jobs[i].ctx = tw_spu_context(kImg);
    jobs[i].ctx->pc = 0x300 + 0x10 * i;
    jobs[i].gate = &gate;
    jobs[i].th = host_thread_start(
        [](void* p) {
          auto* j = static_cast<job*>(p);
          // Relaxed: the gate orders nothing for the race checker.
          j->gate->fetch_add(1, std::memory_order_relaxed);
          // Spins until all four threads have arrived, so that their first probed stores fall
          // close together.
          while (j->gate->load(std::memory_order_relaxed) < kThreads) {
          }
          uint32_t v[4] = {1, 2, 3, 4};
          spu_ls_store_probed(j->ctx.get(), 0x1800, v);
          spu_ls_store_probed(j->ctx.get(), 0x2800, v);  // outside the range
        },
        &jobs[i], 1 << 20, "spu test");
  }
  for (auto& j : jobs) host_thread_join(j.th);
  std::string err = testing::internal::GetCapturedStderr();
  for (int i = 0; i < kThreads; i++) {
    char line[96];
    std::snprintf(line, sizeof line, "[spu-SMC] img=%d WROTE CODE @0x01800 (pc=0x%05X) = 00000001\n", kImg,
                  0x300 + 0x10 * i);
    EXPECT_NE(err.find(line), std::string::npos) << err;
  }
  EXPECT_EQ(err.find("0x02800"), std::string::npos) << err;
  EXPECT_EQ(spu_ls_store_probe_flag, 1);
}

namespace {
void stops_inside(spu_context* ctx) {  // 0x600: a block that stops, inside a lifted call
  g_trace.push_back(0x600);
  spu_gen_stop(ctx, 0x102);
}
// Sets pc by hand because it calls the block by pointer, not through the dispatcher.
void calls_stopper(spu_context* ctx) {
  ctx->pc = 0x600;
  spu_gen_call(ctx, stops_inside, 0x108);
  g_trace.push_back(0x108);  // never: the stop ended the run
}
}  // namespace

// A stop unwinds the open call just as a halt does, but the result is 0 and run_state is
// kSpuStopped.
TEST(SpuDriver, StopInsideALiftedCallEndsTheRun) {
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x600, stops_inside);
  auto ctx = tw_spu_context(kImg);
  EXPECT_EQ(spu_run_lifted(calls_stopper, ctx.get()), 0);
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{0x600}));
  EXPECT_EQ(ctx->run_state, kSpuStopped);
  EXPECT_EQ(ctx->stop_code, 0x102u);
  EXPECT_EQ(spu_ts()->driver_armed, 0u);
}

namespace {
// A counted loop that exits through the dispatcher, loads and stores the LS, and calls.
void count_square(spu_context* ctx) {
  ctx->gpr[6][0] = ctx->gpr[5][0] * ctx->gpr[5][0];
  spu_gen_return(ctx);
}
// Adds r5 squared to the word at LS 0x2000 and counts r5 down, so a start value n leaves 1 + 4 +
// ... + n². It touches nothing but its own context; g_trace is a plain vector and could not be
// shared between the threads that run this.
void count_loop(spu_context* ctx) {  // 0x700
  spu_gen_call(ctx, count_square, 0x704);
  uint32_t q[4];
  spu_gen_lq(ctx, 0x2000, q);
  q[0] += ctx->gpr[6][0];
  spu_gen_stq(ctx, 0x2000, q);
  if (--ctx->gpr[5][0] == 0) return spu_gen_stop(ctx, 0x102);
  // An odd remaining count takes the direct branch and an even one goes through the dispatcher, so
  // the two exits alternate on each round.
  if (ctx->gpr[5][0] & 1) return spu_gen_branch(ctx, count_loop, 0x700, 3);
  spu_gen_branch_indirect(ctx, 0x700);
}
}  // namespace

// The function is registered before the threads start, and they then only look it up. Start values
// from 1000 to 1007 give each thread a different sum, so state mixed up between threads would show
// as a wrong total.
TEST(SpuDriver, ManyThreadsRunAtOnce) {
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x700, count_loop);
  spu_fn_set_current_image(0);
  constexpr int kThreads = 8;
  struct job {
    spu_ctx_ptr ctx;
    int result = -1;
    host_thread* th = nullptr;
  } jobs[kThreads];
  for (int i = 0; i < kThreads; i++) {
    jobs[i].ctx = tw_spu_context(kImg);
    jobs[i].ctx->pc = 0x700;
    jobs[i].ctx->gpr[5][0] = 1000 + i;
    jobs[i].th = host_thread_start(
        [](void* p) {
          auto* j = static_cast<job*>(p);
          j->result = spu_run_lifted(spu_dispatch, j->ctx.get());
        },
        &jobs[i], 1 << 20, "spu test");
  }
  for (auto& j : jobs) host_thread_join(j.th);
  for (int i = 0; i < kThreads; i++) {
    // The closed form for the sum of squares: n = 1000 gives 1000 * 1001 * 2001 / 6 = 333833500,
    // which fits the 32-bit word kept in LS.
    uint64_t n = 1000 + i, want = n * (n + 1) * (2 * n + 1) / 6;
    const uint8_t* r = jobs[i].ctx->ls + 0x2000;
    EXPECT_EQ(jobs[i].result, 0);
    // Puts the word together from its big-endian bytes, independent of the host's byte order.
    EXPECT_EQ(uint32_t(r[0]) << 24 | r[1] << 16 | r[2] << 8 | r[3], uint32_t(want)) << i;
    EXPECT_EQ(jobs[i].ctx->stop_code, 0x102u);
  }
  // The switches are shared by all eight threads and must end up settled: direct calls on, and no
  // load probe because no watch is set.
  EXPECT_EQ(spu_direct_calls, 1);
  EXPECT_EQ(spu_ls_load_probe_flag, 0);
}
