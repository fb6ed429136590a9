#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/func_table.h"
#include "core/ppu_thread.h"
#include "tests/support/guest_fixture.h"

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

namespace {
constexpr uint32_t kSched = 0x10000, kFibers = 0x11000, kStacks = 0x200000, kOpds = 0x12000;
std::string g_log;
std::atomic<int> g_waiting{0};

uint32_t fiber_at(int i) { return kFibers + 128 * uint32_t(i); }
void log_self(ppu_context* ctx) { g_log += char('A' + ctx->gpr[3]); }

// Guest fixtures in the generated form; r3 is the fiber's argument.
void func_00020000(ppu_context* ctx) {  // runs, yields once, runs again, returns 10 + arg
  uint64_t arg = ctx->gpr[3];
  log_self(ctx);
  cellFiberPpuYield(0, 0, 0, 0, 0, 0, 0, 0);
  g_log += char('a' + arg);
  ctx->gpr[3] = 10 + arg;
}
void func_00020100(ppu_context* ctx) {  // waits for a signal, then exits with 77
  log_self(ctx);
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
  g_log += char('0' + guest_read32(out) % 10);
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
    const uint32_t codes[] = {0x20000, 0x20100, 0x20200, 0x20300};
    ppu_fn fns[] = {func_00020000, func_00020100, func_00020200, func_00020300};
    for (int i = 0; i < 4; i++) {
      ppu_func_register(codes[i], fns[i]);
      tw_test_put_opd(kOpds + 8 * i, codes[i], 0);
    }
    ASSERT_EQ(cellFiberPpuInitializeScheduler(kSched, 0, 0, 0, 0, 0, 0, 0), 0u);
  }
  uint32_t create(int i, int opd, uint32_t prio) {
    return uint32_t(cellFiberPpuCreateFiber(kSched, fiber_at(i), kOpds + 8 * opd, uint64_t(i), prio,
                                            kStacks + 0x10000 * uint32_t(i), 0x10000, 0));
  }
};
}  // namespace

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
