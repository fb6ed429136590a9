/*
 * Exercises a cooperative fiber scheduler that works on guest memory. Guest functions are
 * registered by code address and reached through descriptors. Each test creates fibers on the
 * scheduler that SetUp starts, runs them, then compares a shared text log, exit codes and error
 * codes. The fiber bodies append one character per step, so the log shows the order in which the
 * scheduler switched between them. A fiber must be created before the run, and its exit code is
 * read back by joining it, from another fiber or after the run has ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/func_table.h"
#include "core/ppu_thread.h"
#include "tests/support/guest_fixture.h"

// The calls take eight 64-bit register arguments, so unused ones are passed as 0. Errors come back
// sign-extended to 64 bits, as the 0xFFFFFFFF80760002 check on RunFibers shows, which is why most
// checks cast to uint32_t first.
#define HLE8(name) uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
HLE8(cellFiberPpuInitializeScheduler);
HLE8(cellFiberPpuFinalizeScheduler);
HLE8(cellFiberPpuCreateFiber);
HLE8(cellFiberPpuRunFibers);
HLE8(cellFiberPpuWaitSignal);
HLE8(cellFiberPpuSendSignal);
HLE8(cellFiberPpuYield);
HLE8(cellFiberPpuExit);
HLE8(cellFiberPpuSelf);
HLE8(cellFiberPpuJoinFiber);
HLE8(_cellFiberPpuSchedulerAttributeInitialize);

namespace {
// Guest address layout. Fiber blocks lie 128 bytes apart from 0x11000, so 32 of them fit before
// the descriptors at 0x12000. The tests place their out words from 0x13000 up.
constexpr uint32_t kSched = 0x10000, kFibers = 0x11000, kStacks = 0x200000, kOpds = 0x12000;
std::string g_log;
std::atomic<int> g_waiting{0};

uint32_t fiber_at(int i) { return kFibers + 128 * uint32_t(i); }
// Reads r3 as the fiber's argument, so it must run before a body overwrites r3 with its return
// value: argument 2 logs 'C'.
void log_self(ppu_context* ctx) { g_log += char('A' + ctx->gpr[3]); }

// Guest fixtures in the generated form; r3 is the fiber's argument.
void func_00020000(ppu_context* ctx) {  // runs, yields once, runs again, returns 10 + arg
  // Kept in a local so that the second letter and the return value don't depend on r3 across the
  // yield. Argument 1 logs 'B', then 'b', and returns 11.
  uint64_t arg = ctx->gpr[3];
  log_self(ctx);
  cellFiberPpuYield(0, 0, 0, 0, 0, 0, 0, 0);
  g_log += char('a' + arg);
  ctx->gpr[3] = 10 + arg;
}
void func_00020100(ppu_context* ctx) {  // waits for a signal, then exits with 77
  log_self(ctx);
  // Raised before the wait, so another thread may send its signal before this fiber has blocked.
  // That is harmless because a signal sent early stays pending for the next wait.
  g_waiting++;
  cellFiberPpuWaitSignal(0, 0, 0, 0, 0, 0, 0, 0);
  g_log += '!';
  cellFiberPpuExit(77, 0, 0, 0, 0, 0, 0, 0);
  g_log += '?';  // never runs
}
void func_00020200(ppu_context* ctx) {  // joins fiber 0
  log_self(ctx);
  uint32_t out = 0x13000;
  cellFiberPpuJoinFiber(fiber_at(0), out, 0, 0, 0, 0, 0, 0);
  // Logs the last digit of the joined exit code: 10 gives '0'.
  g_log += char('0' + guest_read32(out) % 10);
}
// Results gathered inside the fiber and checked by the test once the run is over.
std::atomic<uint32_t> g_finalize_inside{0}, g_join_self{0}, g_self{0};
void func_00020400(ppu_context* ctx) {  // asks for what a fiber may not do to itself
  g_self = uint32_t(cellFiberPpuSelf(0, 0, 0, 0, 0, 0, 0, 0));
  g_finalize_inside = uint32_t(cellFiberPpuFinalizeScheduler(kSched, 0, 0, 0, 0, 0, 0, 0));
  g_join_self = uint32_t(cellFiberPpuJoinFiber(g_self, 0, 0, 0, 0, 0, 0, 0));
  ctx->gpr[3] = 3;
}
void func_00020600(ppu_context*) { cellFiberPpuExit(9, 0, 0, 0, 0, 0, 0, 0); }
void func_00020500(ppu_context* ctx) {  // exits from inside an indirect call
  // The target goes in ctr, so the exit happens one guest call deeper than the fiber's entry
  // function.
  ctx->ctr = 0x20600;
  ppu_icall_dispatch(ctx);
}
void func_00020700(ppu_context* ctx) {  // signals itself while running, then waits
  log_self(ctx);
  cellFiberPpuSendSignal(uint32_t(cellFiberPpuSelf(0, 0, 0, 0, 0, 0, 0, 0)), 0, 0, 0, 0, 0, 0, 0);
  cellFiberPpuWaitSignal(0, 0, 0, 0, 0, 0, 0, 0);
  g_log += '.';
}
void func_00020800(ppu_context* ctx) {  // signals fiber 0
  log_self(ctx);
  cellFiberPpuSendSignal(fiber_at(0), 0, 0, 0, 0, 0, 0, 0);
}
void func_00020300(ppu_context*) {  // ends the whole guest thread from inside a fiber
  g_log += 'X';
  throw ppu_thread_exit_unwind{5};
}

class Fibers : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    g_log.clear();
    const uint32_t codes[] = {0x20000, 0x20100, 0x20200, 0x20300, 0x20400, 0x20500};
    ppu_fn fns[] = {func_00020000, func_00020100, func_00020200, func_00020300, func_00020400, func_00020500};
    // 0x20600 gets no descriptor, since it is reached through ctr and not as a fiber entry.
    // Descriptor slot 6 therefore stays unset, while slots 7 and 8 are filled by hand and 0 to 5
    // by the loop.
    ppu_func_register(0x20600, func_00020600);
    ppu_func_register(0x20700, func_00020700);
    tw_test_put_opd(kOpds + 8 * 7, 0x20700, 0);
    ppu_func_register(0x20800, func_00020800);
    tw_test_put_opd(kOpds + 8 * 8, 0x20800, 0);
    for (int i = 0; i < 6; i++) {
      ppu_func_register(codes[i], fns[i]);
      tw_test_put_opd(kOpds + 8 * i, codes[i], 0);
    }
    ASSERT_EQ(cellFiberPpuInitializeScheduler(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
  }
  // Index i picks the fiber block, its argument and its own 64 KiB stack, so different indexes
  // never overlap. The opd index picks the body: create(2, 0, 5) runs func_00020000 with argument
  // 2 at priority 5.
  uint32_t create(int i, int opd, uint32_t prio) {
    return uint32_t(cellFiberPpuCreateFiber(kSched, fiber_at(i), kOpds + 8 * opd, uint64_t(i), prio,
                                            kStacks + 0x10000 * uint32_t(i), 0x10000, 0));
  }
};
}  // namespace

// A lower number runs first. Fiber 1 yields but is alone at priority 1, so it resumes at once:
// "Bb". Fibers 0 and 2 share priority 5, so each yield lets the other in: "AC", then "ac".
TEST_F(Fibers, run_in_priority_then_creation_order_and_yield_goes_behind) {
  ASSERT_EQ(create(0, 0, 5), 0u);
  ASSERT_EQ(create(1, 0, 1), 0u);
  ASSERT_EQ(create(2, 0, 5), 0u);
  EXPECT_EQ(cellFiberPpuRunFibers(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(g_log, "BbACac");
  EXPECT_EQ(cellFiberPpuFinalizeScheduler(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
}

TEST_F(Fibers, join_returns_exit_codes_and_exit_skips_the_rest) {
  ASSERT_EQ(create(0, 0, 5), 0u);
  ASSERT_EQ(create(1, 2, 1), 0u);  // joins fiber 0 first
  ASSERT_EQ(create(2, 1, 9), 0u);  // waits for a signal
  // Started after all three fibers exist, so the signal has a valid target however early it is
  // sent.
  std::thread signaller([] {
    while (g_waiting.load() == 0) std::this_thread::yield();
    cellFiberPpuSendSignal(fiber_at(2), 0, 0, 0, 0, 0, 0, 0);
  });
  EXPECT_EQ(cellFiberPpuRunFibers(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
  signaller.join();
  EXPECT_EQ(g_log.find('?'), std::string::npos);
  EXPECT_NE(g_log.find('!'), std::string::npos);
  EXPECT_NE(g_log.find('0'), std::string::npos) << g_log;  // fiber 0 returned 10
  const uint32_t out = 0x13100;
  EXPECT_EQ(cellFiberPpuJoinFiber(fiber_at(2), out, 0, 0, 0, 0, 0, 0), 0u) << "an exited fiber joins at once";
  EXPECT_EQ(guest_read32(out), 77u);
}

TEST_F(Fibers, a_pending_signal_makes_the_next_wait_return_at_once) {
  ASSERT_EQ(create(0, 1, 1), 0u);
  ASSERT_EQ(cellFiberPpuSendSignal(fiber_at(0), 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(cellFiberPpuRunFibers(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(g_log, "A!");
}

// Fiber 0 has the better priority and throws before fiber 1 gets a turn, so the log holds just
// 'X'. The exception must surface from RunFibers in the caller with its status intact.
TEST_F(Fibers, a_guest_thread_exit_inside_a_fiber_ends_the_thread_on_its_own_stack) {
  ASSERT_EQ(create(0, 3, 1), 0u);
  ASSERT_EQ(create(1, 0, 9), 0u);
  uint64_t status = 0;
  try {
    cellFiberPpuRunFibers(kSched, 0, 0, 0, 0, 0, 0, 0);
  } catch (const ppu_thread_exit_unwind& e) {
    status = e.status;
  }
  EXPECT_EQ(status, 5u);
  EXPECT_EQ(g_log, "X");
  EXPECT_EQ(cellFiberPpuFinalizeScheduler(kSched, 0, 0, 0, 0, 0, 0, 0), 0u) << "the scheduler is no longer running";
}

// Outside a fiber, Self reports 0 instead of an error, and Exit returns an error instead of ending
// anything. The later checks cover a fiber block already in use, a stack size of 1023, a
// misaligned block and a scheduler address already in use.
TEST_F(Fibers, calls_outside_a_fiber_and_bad_arguments) {
  EXPECT_EQ(uint32_t(cellFiberPpuYield(0, 0, 0, 0, 0, 0, 0, 0)), 0x80760009u);
  EXPECT_EQ(uint32_t(cellFiberPpuWaitSignal(0, 0, 0, 0, 0, 0, 0, 0)), 0x80760009u);
  EXPECT_EQ(uint32_t(cellFiberPpuExit(0, 0, 0, 0, 0, 0, 0, 0)), 0x80760009u);
  EXPECT_EQ(cellFiberPpuSelf(0, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(cellFiberPpuRunFibers(0x20000 * 4, 0, 0, 0, 0, 0, 0, 0), 0x80760002u | 0xFFFFFFFF00000000ull);
  ASSERT_EQ(create(0, 0, 1), 0u);
  EXPECT_EQ(create(0, 0, 1), 0x8076000Fu);
  EXPECT_EQ(uint32_t(cellFiberPpuCreateFiber(kSched, fiber_at(1), kOpds, 0, 1, kStacks, 1023, 0)), 0x80760002u);
  EXPECT_EQ(uint32_t(cellFiberPpuCreateFiber(kSched, fiber_at(1) + 8, kOpds, 0, 1, kStacks, 4096, 0)), 0x80760010u);
  EXPECT_EQ(uint32_t(cellFiberPpuInitializeScheduler(kSched, 0, 0, 0, 0, 0, 0, 0)), 0x8076000Fu);
}

TEST_F(Fibers, an_empty_scheduler_runs_and_returns_at_once) {
  EXPECT_EQ(cellFiberPpuRunFibers(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
}

TEST_F(Fibers, a_running_scheduler_cannot_be_finalised_and_a_fiber_cannot_join_itself) {
  ASSERT_EQ(create(3, 4, 1), 0u);
  EXPECT_EQ(cellFiberPpuRunFibers(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(g_self.load(), fiber_at(3));
  EXPECT_EQ(g_finalize_inside.load(), 0x8076000Fu);
  EXPECT_EQ(g_join_self.load(), 0x80760002u);
  const uint32_t out = 0x13200;
  EXPECT_EQ(cellFiberPpuJoinFiber(fiber_at(3), out, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read32(out), 3u) << "the exit code is r3 at the entry's return";
}

// Fiber 0 is still suspended in its wait when fiber 1 throws. Finalising must drop it, so a later
// signal finds no fiber there and a second finalise finds no scheduler.
TEST_F(Fibers, finalising_after_a_thread_exit_keeps_suspended_fibers_out_of_reach) {
  ASSERT_EQ(create(0, 1, 1), 0u);  // waits for a signal, mid-run when the thread ends
  ASSERT_EQ(create(1, 3, 2), 0u);  // ends the guest thread
  try {
    cellFiberPpuRunFibers(kSched, 0, 0, 0, 0, 0, 0, 0);
  } catch (const ppu_thread_exit_unwind&) {
  }
  EXPECT_EQ(g_log, "AX");
  EXPECT_EQ(cellFiberPpuFinalizeScheduler(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(uint32_t(cellFiberPpuSendSignal(fiber_at(0), 0, 0, 0, 0, 0, 0, 0)), 0x80760002u);
  EXPECT_EQ(uint32_t(cellFiberPpuFinalizeScheduler(kSched, 0, 0, 0, 0, 0, 0, 0)), 0x80760002u);
  // The addresses are free again: a new scheduler runs a new fiber at the old place.
  g_log.clear();
  ASSERT_EQ(cellFiberPpuInitializeScheduler(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
  ASSERT_EQ(create(0, 0, 1), 0u);
  EXPECT_EQ(cellFiberPpuRunFibers(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(g_log, "Aa");
}

TEST_F(Fibers, send_signal_clears_its_out_word_and_create_checks_its_arguments) {
  ASSERT_EQ(create(0, 1, 1), 0u);
  const uint32_t out = 0x13300;
  guest_write32(out, 0xFFFFFFFF);
  EXPECT_EQ(cellFiberPpuSendSignal(fiber_at(0), out, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read32(out), 0u);
  EXPECT_EQ(uint32_t(cellFiberPpuSendSignal(0, 0, 0, 0, 0, 0, 0, 0)), 0x80760011u);
  EXPECT_EQ(uint32_t(cellFiberPpuSendSignal(fiber_at(7), 0, 0, 0, 0, 0, 0, 0)), 0x80760002u);
  // Null addresses give 0x80760011, while non-null but unusable ones give 0x80760002. In the last
  // row 0xFFFFF000 + 0x2000 wraps to 0x1000 in 32 bits, so a range check on the wrapped end would
  // miss it.
  struct {
    uint32_t sched, fiber, entry, stack, size, want;
  } cases[] = {
      {0, fiber_at(1), kOpds, kStacks, 4096, 0x80760011u},
      {kSched, 0, kOpds, kStacks, 4096, 0x80760011u},
      {kSched, fiber_at(1), 0, kStacks, 4096, 0x80760011u},
      {kSched, fiber_at(1), kOpds, 0, 4096, 0x80760011u},
      {kSched + 128, fiber_at(1), kOpds, kStacks, 4096, 0x80760002u},  // no scheduler there
      {kSched, fiber_at(1), kOpds, 0xFFFFF000u, 0x2000, 0x80760002u},  // stack past the space's end
  };
  for (auto& c : cases)
    EXPECT_EQ(uint32_t(cellFiberPpuCreateFiber(c.sched, c.fiber, c.entry, 0, 1, c.stack, c.size, 0)), c.want)
        << c.sched << " " << c.fiber << " " << c.stack;
  EXPECT_EQ(uint32_t(cellFiberPpuFinalizeScheduler(0, 0, 0, 0, 0, 0, 0, 0)), 0x80760011u);
  EXPECT_EQ(uint32_t(cellFiberPpuInitializeScheduler(kSched + 64, 0, 0, 0, 0, 0, 0, 0)), 0x80760010u);
}

// Each fiber exits inside ppu_icall_dispatch, which therefore doesn't return to its caller in the
// usual way. The depth counter must still match its value from before the run.
TEST_F(Fibers, fibers_that_exit_from_nested_calls_leave_the_threads_call_depth_alone) {
  const int32_t before = ppu_tb.call_depth;
  for (int i = 0; i < 3; i++) ASSERT_EQ(create(i, 5, 1), 0u);
  EXPECT_EQ(cellFiberPpuRunFibers(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(ppu_tb.call_depth, before);
  const uint32_t out = 0x13400;
  EXPECT_EQ(cellFiberPpuJoinFiber(fiber_at(2), out, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read32(out), 9u);
}

TEST_F(Fibers, attribute_initialise_zeroes_exactly_256_bytes) {
  const uint32_t attr = 0x14000;
  // Fills 264 bytes, two words more than the 256 to be cleared, so the word at offset 256 reveals
  // a write past the end.
  for (uint32_t i = 0; i < 264; i += 4) guest_write32(attr + i, 0xA5A5A5A5);
  EXPECT_EQ(_cellFiberPpuSchedulerAttributeInitialize(attr, 0, 0, 0, 0, 0, 0, 0), 0u);
  for (uint32_t i = 0; i < 256; i += 4) ASSERT_EQ(guest_read32(attr + i), 0u) << i;
  EXPECT_EQ(guest_read32(attr + 256), 0xA5A5A5A5u);
  EXPECT_EQ(uint32_t(_cellFiberPpuSchedulerAttributeInitialize(0, 0, 0, 0, 0, 0, 0, 0)), 0x80760011u);
}

// Had the wait blocked, fiber 1 would have run before the dot was logged, giving "AB." instead of
// "A.B".
TEST_F(Fibers, a_signal_to_the_running_fiber_makes_its_next_wait_return_at_once) {
  ASSERT_EQ(create(0, 7, 1), 0u);
  ASSERT_EQ(create(1, 8, 2), 0u);  // would release fiber 0 if its wait had blocked
  EXPECT_EQ(cellFiberPpuRunFibers(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(g_log, "A.B") << "the wait gave up the fiber's turn";
}
