/*
 * Runs small guest functions on real host threads and checks the lv2 thread calls for create,
 * join, detach, exit, priority, rename and stack information, along with thread-local blocks,
 * stack placement and guard pages. The fixture builds the guest space, registers the functions and
 * their descriptors, installs the syscall table and enters the test itself as thread 1. Its create
 * and join helpers then pass ids and statuses through fixed words in guest memory. Guest functions
 * report back through file-level atomics: g_started says a thread has recorded its findings,
 * g_release lets parked threads end, and g_after_exit shows whether code ran past a point that
 * should have ended the thread. The tests read these from their zero start values and SetUp does
 * not reset them, so a test counts on having a process to itself. The later stress tests drive the
 * same calls from several host threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/elf_loader.h"
#include "core/env.h"
#include "core/error_codes.h"
#include "core/func_table.h"
#include "core/guest_call.h"
#include "core/ppu_thread.h"
#include "core/resv.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "tests/support/guest_fixture.h"
#include "tools/ppu_elf_builder.h"

namespace {


// Guest scratch: OPDs, out words, names, the TLS template.
constexpr uint32_t kOpdReturn = 0x00100000, kOpdBlock = 0x00100010, kOpdDeep = 0x00100020,
                   kOpdTls = 0x00100030, kOpdStack = 0x00100040, kOpdOverflow = 0x00100050,
                   kOpdSelfJoin = 0x00100060, kOpdMissing = 0x00100070, kOpdTouch = 0x00100080, kOpdUrgent = 0x00100090,
                   kOpdRuntimeOverflow = 0x001000A0;
// create puts the new id at kOut, join the status at kOut + 8, and priority reads go to kOut + 16.
// Code that runs at the same time as those helpers takes other offsets, such as kOut + 0x40 in the
// self-join and kOut + 0x48 in the second joiner.
constexpr uint32_t kOut = 0x00200000, kName = 0x00200100, kStackInfo = 0x00200200, kTls = 0x00300000;

// Functions that should be cut short store a nonzero value here, so 0 is the good result for them.
// func_00010800 is the opposite case: it stores 1 to show that it got to its end.
std::atomic<int> g_after_exit{0};
std::atomic<int> g_release{0};
std::atomic<int> g_started{0};
std::atomic<uint64_t> g_r13[4], g_r1{0}, g_selfjoin{0};
// Plain bytes, not atomics: a writer fills its row before it raises g_started, and the test reads
// the row after it has seen that count, which orders the two accesses. 32 bytes hold the 16
// template bytes of the TLS test and 16 bytes of the zero fill behind them.
uint8_t g_tls_bytes[4][32];


// Polls instead of waiting on a condition, so one store to g_release frees every thread parked
// here, and a thread that comes later passes straight through.
void wait_release() {
  while (!g_release.load()) host_sleep_ms(1);
}

// Fixture guest functions in the generated form.
void func_00010000(ppu_context* ctx) { ctx->gpr[3] = ctx->gpr[3] + 1; }
// Parks until released, which lets a test hold a slot in use for as long as it needs. The 7 is the
// status a join expects afterwards.
void func_00010100(ppu_context* ctx) {
  g_started++;
  wait_release();
  ctx->gpr[3] = 7;
}
// Innermost of three nested guest calls that leave through exit. Each level stores its own nonzero
// mark after the call below it, so a return through all of them would leave g_after_exit at 3 and
// the status at 0x55 instead of 0x77.
void func_00010330(ppu_context* ctx) {
  ctx->gpr[11] = 42;
  ppu_syscall(ctx);
  g_after_exit = 1;
}
void func_00010320(ppu_context* ctx) {
  ctx->gpr[3] = 0x77;
  func_00010330(ctx);
  g_after_exit = 2;
}
void func_00010310(ppu_context* ctx) {
  func_00010320(ctx);
  g_after_exit = 3;
  ctx->gpr[3] = 0x55;
}
// The argument picks the row in g_r13 and g_tls_bytes, so it must stay below 4. r13 points 0x7000
// above the start of the thread's block, hence the subtraction. Raising g_started comes last
// because the test reads both results as soon as the count moves.
void func_00010400(ppu_context* ctx) {
  int k = int(ctx->gpr[3]);
  g_r13[k] = ctx->gpr[13];
  guest_read_bytes(uint32_t(ctx->gpr[13]) - 0x7000, g_tls_bytes[k], sizeof g_tls_bytes[k]);
  g_started++;
  wait_release();
}
// kStackInfo is a single shared place, so a test that starts several of these must wait for one to
// report before it creates the next.
void func_00010500(ppu_context* ctx) {
  g_r1 = ctx->gpr[1];
  tw_test_syscall(ctx, lv2sc::sys_ppu_thread_get_stack_information, kStackInfo);
  g_started++;
  wait_release();
}
// With a base of 0xD0001000 the loop starts at 0xD0001100 and its stores succeed down to the base
// itself. The next one, at 0xD0000FF8, is the first in the guard page, and that is the address the
// test looks for in the report.
void func_00010600(ppu_context* ctx) {
  tw_test_syscall(ctx, lv2sc::sys_ppu_thread_get_stack_information, kStackInfo);
  uint32_t base = guest_read32(kStackInfo);
  // Runs down its stack into the page below it.
  for (uint32_t ea = base + 0x100; ea >= base - 0x100; ea -= 8) vm_st64(ea, 0xDEAD);
  g_after_exit = 1;
}
// Writes one word in each page from the base up to r1, so a page left protected inside the stack
// would stop the thread before it stores 1.
void func_00010800(ppu_context* ctx) {
  tw_test_syscall(ctx, lv2sc::sys_ppu_thread_get_stack_information, kStackInfo);
  uint32_t base = guest_read32(kStackInfo);
  for (uint32_t ea = base; ea < uint32_t(ctx->gpr[1]); ea += 0x1000) vm_st32(ea, ea);
  g_after_exit = 1;
}
std::atomic<int> g_before_block{0};
// The mark is set before the thread reports itself blocked, because that report is what lets a
// waiting creator go on. In the other order the creator could read g_before_block while it is
// still 0.
void func_00010900(ppu_context* ctx) {
  host_sleep_ms(20);
  g_before_block = 1;
  ppu_thread_mark_blocked(ctx->tid);
  wait_release();
}
// Its store into the page below its stack goes through the runtime's slow path, because
// the line is marked by an SPU reservation: the fault comes under the coherence lock.
void func_00010A00(ppu_context* ctx) {
  tw_test_syscall(ctx, lv2sc::sys_ppu_thread_get_stack_information, kStackInfo);
  vm_st64(guest_read32(kStackInfo) - 8, 0xDEAD);
  g_after_exit = 1;
}
// Writes its status word away from kOut + 8, which the test's own join of this thread is using at
// the same time.
void func_00010700(ppu_context* ctx) {
  g_selfjoin = tw_test_syscall(ctx, lv2sc::sys_ppu_thread_join, ctx->tid, kOut + 0x40);
}

// Shared setup and helpers for the tests. main_ctx stands for the guest main thread, so calls made
// through it come from thread 1.
struct PpuThreads : ::testing::Test {
  ppu_context main_ctx{};
  void SetUp() override {
    // The guest space has to exist before the descriptors and the name are written into it, and
    // the function table is emptied before this test's functions go in.
    tw_test_guest_space();
    ppu_func_hash_clear();
    ppu_func_register(0x00010000, func_00010000);
    ppu_func_register(0x00010100, func_00010100);
    ppu_func_register(0x00010310, func_00010310);
    ppu_func_register(0x00010400, func_00010400);
    ppu_func_register(0x00010500, func_00010500);
    ppu_func_register(0x00010600, func_00010600);
    ppu_func_register(0x00010700, func_00010700);
    ppu_func_register(0x00010800, func_00010800);
    ppu_func_register(0x00010900, func_00010900);
    ppu_func_register(0x00010A00, func_00010A00);
    tw_test_put_opd(kOpdReturn, 0x00010000, 0);
    tw_test_put_opd(kOpdBlock, 0x00010100, 0);
    tw_test_put_opd(kOpdDeep, 0x00010310, 0);
    tw_test_put_opd(kOpdTls, 0x00010400, 0);
    tw_test_put_opd(kOpdStack, 0x00010500, 0);
    tw_test_put_opd(kOpdOverflow, 0x00010600, 0);
    tw_test_put_opd(kOpdSelfJoin, 0x00010700, 0);
    // 0x00019990 is left out of the registrations above on purpose: the descriptor is readable,
    // but its entry leads to no function.
    tw_test_put_opd(kOpdMissing, 0x00019990, 0);
    tw_test_put_opd(kOpdTouch, 0x00010800, 0);
    tw_test_put_opd(kOpdUrgent, 0x00010900, 0);
    tw_test_put_opd(kOpdRuntimeOverflow, 0x00010A00, 0);
    tw_test_put_string(kName, "worker");
    g_ppu_thread_entry_trampoline = ppu_thread_entry;
    lv2_install_syscalls(lv2_syscall_table);
    // The main thread takes slot 1, which is why the first create in a test is expected to answer
    // id 2 and why 63 slots remain for created threads.
    ASSERT_EQ(ppu_register_main_thread(), 1);
    main_ctx.tid = 1;
    main_ctx.gpr[2] = 0x8000;
    ppu_tb.current = &main_ctx;
  }
  void TearDown() override {
    // Lets parked threads end even when a failed ASSERT left the test before its own release.
    g_release = 1;
    // main_ctx goes away with the fixture, so the pointer to it must not outlast this call.
    ppu_tb.current = nullptr;
  }
  // Clears the id word first, so a failed create gives the caller 0 and not the id of an earlier
  // thread. The priority is sign-extended to 64 bits, as a guest register would hold it. Flags of
  // 1 make the thread joinable, 0 does not.
  uint64_t create(uint32_t opd, uint64_t arg, uint64_t size, uint64_t flags, uint64_t* tid = nullptr,
                  int32_t prio = 1000) {
    guest_write64(kOut, 0);
    uint64_t r = tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_create, kOut, opd, arg, uint64_t(int64_t(prio)), size, flags, kName);
    if (tid) *tid = guest_read64(kOut);
    return r;
  }
  // Fills the status word with 0xAAAA beforehand, so a join that succeeds without writing a status
  // shows up as a wrong value and not as a plausible 0.
  uint64_t join(uint64_t tid, uint64_t* status = nullptr) {
    guest_write64(kOut + 8, 0xAAAA);
    uint64_t r = tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_join, tid, kOut + 8);
    if (status) *status = guest_read64(kOut + 8);
    return r;
  }
  // Waits until the slot of tid is free (priority read answers "no such thread").
  bool wait_free(uint64_t tid) {
    // Gives up after 5000 polls, at least 5 seconds. The slot must have held a thread before: an
    // id that never had one answers success with priority 1000 instead of CELL_ESRCH, and this
    // loop would then run to its end and return false.
    for (int i = 0; i < 5000; i++) {
      if (tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_get_priority, tid, kOut + 16) == lv2_err(CELL_ESRCH)) return true;
      host_sleep_ms(1);
    }
    return false;
  }
  // Stress rounds last a second, and go on until every slot has been taken at least
  // once (more than 64 creates), however slowly a loaded machine runs them.
  void stress_until_made(const std::atomic<int>& made) {
    // The round ends after 1 second if more than 64 threads were made by then. Otherwise it goes
    // on until that count is reached or 120 seconds have passed, and the callers check made > 64
    // themselves. The count matters because wait_free needs slots that have been used.
    const auto t0 = std::chrono::steady_clock::now();
    auto ms = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); };
    while (ms() < 1000 || (made.load() <= 64 && ms() < 120000)) host_sleep_ms(1);
  }
  void wait_started(int n) {
    // The wait is bounded at 10000 polls. ASSERT_GE then leaves just this helper, so after a
    // time-out the calling test is marked as failed but still goes on.
    for (int i = 0; i < 10000 && g_started.load() < n; i++) host_sleep_ms(1);
    ASSERT_GE(g_started.load(), n);
  }
};

TEST_F(PpuThreads, join_answers_the_entry_r3_once_and_a_second_join_finds_no_thread) {
  uint64_t tid = 0, status = 0;
  // The entry answers its argument plus one, so 41 comes back from the join as 42. The first join
  // frees the slot, and the second therefore finds nothing.
  ASSERT_EQ(create(kOpdReturn, 41, 0, 1, &tid), 0u);
  EXPECT_EQ(tid, 2u);
  EXPECT_EQ(join(tid, &status), 0u);
  EXPECT_EQ(status, 42u);
  EXPECT_EQ(join(tid), lv2_err(CELL_ESRCH));
}

TEST_F(PpuThreads, join_and_detach_answer_their_error_codes) {
  uint64_t plain = 0, detached = 0, joinable = 0;
  // All three threads stay parked while the table below runs. If the plain or the detached one
  // could end, its slot would be freed and the answer would change from CELL_EINVAL to CELL_ESRCH.
  ASSERT_EQ(create(kOpdBlock, 0, 0, 0, &plain), 0u);
  ASSERT_EQ(create(kOpdBlock, 0, 0, 1, &detached), 0u);
  ASSERT_EQ(create(kOpdBlock, 0, 0, 1, &joinable), 0u);
  ASSERT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_detach, detached), 0u);
  struct row {
    const char* what;
    uint32_t call;
    uint64_t id;
    uint64_t want;
  } rows[] = {
      {"join of id 0", 44, 0, lv2_err(CELL_ESRCH)},
      {"join of id 65", 44, 65, lv2_err(CELL_ESRCH)},
      {"join of a free slot", 44, 40, lv2_err(CELL_ESRCH)},
      {"join of a thread created without the joinable flag", 44, plain, lv2_err(CELL_EINVAL)},
      {"join of a detached running thread", 44, detached, lv2_err(CELL_EINVAL)},
      {"join of the main thread", 44, 1, lv2_err(CELL_EINVAL)},
      {"detach of id 0", 45, 0, lv2_err(CELL_ESRCH)},
      {"detach of id 65", 45, 65, lv2_err(CELL_ESRCH)},
      {"priority set of a free slot", 47, 40, lv2_err(CELL_ESRCH)},
      {"rename of id 65", 56, 65, lv2_err(CELL_ESRCH)},
  };
  // kOut + 8 serves as status pointer, priority or name address depending on the call. Slots run
  // from 1 to 64, so 0 and 65 lie just outside and 40 is inside but unused; these give CELL_ESRCH,
  // while a thread that exists but cannot be joined gives CELL_EINVAL.
  for (const row& r : rows) EXPECT_EQ(tw_test_syscall(&main_ctx, r.call, r.id, kOut + 8), r.want) << r.what;
  g_release = 1;
  uint64_t status = 0;
  EXPECT_EQ(join(joinable, &status), 0u);
  EXPECT_EQ(status, 7u);
  EXPECT_TRUE(wait_free(plain));
  EXPECT_TRUE(wait_free(detached));
}

TEST_F(PpuThreads, the_64th_create_fails_while_every_slot_is_in_use) {
  std::vector<uint64_t> tids;
  // The main thread holds one of the 64 slots, so 63 creates fill the table and the next one must
  // fail. The small stacks keep the stack window far from full: 63 times 0x5000 with guard pages
  // is 0x13B000 bytes, so the failure can come from the slots alone.
  for (int i = 0; i < 63; i++) {
    uint64_t tid = 0;
    ASSERT_EQ(create(kOpdBlock, 0, 0x4000, 1, &tid), 0u) << i;
    tids.push_back(tid);
  }
  EXPECT_EQ(create(kOpdBlock, 0, 0x4000, 1), lv2_err(CELL_EAGAIN));
  g_release = 1;
  for (uint64_t t : tids) EXPECT_EQ(join(t), 0u);
  uint64_t again = 0;
  EXPECT_EQ(create(kOpdReturn, 0, 0, 1, &again), 0u);
  EXPECT_EQ(join(again), 0u);
}

TEST_F(PpuThreads, detach_of_an_exited_thread_frees_its_slot) {
  uint64_t tid = 0;
  ASSERT_EQ(create(kOpdDeep, 0, 0, 1, &tid), 0u);
  host_sleep_ms(50);  // usually exited by now; either way the slot must end up free
  // The detach may meet a thread that is still running or one that has ended. In the first case
  // the slot is freed when the thread ends, in the second by the detach itself, so the test polls
  // instead of checking at once.
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_detach, tid), 0u);
  EXPECT_TRUE(wait_free(tid));
  EXPECT_EQ(join(tid), lv2_err(CELL_ESRCH));
}

TEST_F(PpuThreads, exit_from_deep_nesting_ends_the_thread_with_its_status_and_runs_nothing_after_it) {
  uint64_t tid = 0, status = 0;
  ASSERT_EQ(create(kOpdDeep, 0, 0, 1, &tid), 0u);
  EXPECT_EQ(join(tid, &status), 0u);
  EXPECT_EQ(status, 0x77u);
  EXPECT_EQ(g_after_exit.load(), 0);
}

TEST_F(PpuThreads, detach_of_the_running_main_thread_detaches_it_and_keeps_its_slot) {
  // In these tests the state reads 1 while the main thread runs, 3 once it is detached and 2 after
  // it has called exit.
  EXPECT_EQ(ppu_thread_state(1), 1u);
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_detach, 1), 0u);
  EXPECT_EQ(ppu_thread_state(1), 3u);
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_get_priority, 1, kOut + 16), 0u);  // the main thread's slot is never freed
}

TEST_F(PpuThreads, exit_on_the_main_thread_answers_zero_to_its_caller) {
  // The main thread has no created host thread to unwind, so here exit must return to its caller
  // like an ordinary call.
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_exit, 5), 0u);
  EXPECT_EQ(ppu_thread_state(1), 2u);
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_detach, 1), 0u);  // the main thread's slot is never freed
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_get_priority, 1, kOut + 16), 0u);
}

// Without the unwind the guest goes on after exit and its entry returns another r3;
// the status given to exit is the one a join answers, however late the join comes.
std::atomic<int> g_exit_returned{0};
void func_00010E00(ppu_context* ctx) {
  ctx->gpr[3] = 5;
  ctx->gpr[11] = 42;
  ppu_syscall(ctx);
  // Overwrites the status passed to exit. A join that took the entry's final r3 would answer 9
  // instead of 5.
  ctx->gpr[3] = 9;
  g_exit_returned++;
}
TEST_F(PpuThreads, without_the_exit_unwind_the_status_given_to_exit_wins) {
  setenv("PS3_NO_THREAD_EXIT_UNWIND", "1", 1);
  // Settings are read through a cache, so a changed variable takes effect after this reset. The
  // same is done after unsetenv below, to drop the value again.
  env_cache_reset();
  ppu_func_register(0x00010E00, func_00010E00);
  tw_test_put_opd(0x001000E0, 0x00010E00, 0);
  for (int k = 0; k < 50; k++) {
    uint64_t tid = 0, status = 0;
    ASSERT_EQ(create(0x001000E0, 0, 0, 1, &tid), 0u);
    // Even rounds join at once and may be waiting before the thread exits. Odd rounds first wait
    // for the count to pass k, then yield 1000 times so the host routine can finish too. In round
    // 3, for example, the count must go from 3 to 4 before the join is made.
    if (k % 2) {
      // A join that comes after the thread went on and returned.
      while (g_exit_returned.load() <= k) host_thread_yield();
      for (int i = 0; i < 1000; i++) host_thread_yield();
    }
    ASSERT_EQ(join(tid, &status), 0u);
    EXPECT_EQ(status, 5u) << k;
    while (g_exit_returned.load() <= k) host_thread_yield();
  }
  unsetenv("PS3_NO_THREAD_EXIT_UNWIND");
  env_cache_reset();
}

// Guest priorities below 256 run their host threads above normal priority from their
// first instruction on, where the process may raise them; where it may not, one line says so.
std::atomic<int> g_level[2];
// The level is read before anything else in the entry, so a priority raised too late would be
// noticed. The argument picks the place: 0 for the urgent thread, 1 for the normal one.
void func_00010F00(ppu_context* ctx) {
  g_level[ctx->gpr[3]] = host_thread_priority_level();
  g_started++;
}
TEST_F(PpuThreads, urgent_guest_threads_run_above_normal_host_priority) {
  ppu_func_register(0x00010F00, func_00010F00);
  tw_test_put_opd(0x001000F0, 0x00010F00, 0);
  uint64_t urgent = 0, normal = 0;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(create(0x001000F0, 0, 0, 1, &urgent, 100), 0u);
  ASSERT_EQ(create(0x001000F0, 1, 0, 1, &normal, 1000), 0u);
  EXPECT_EQ(join(urgent), 0u);
  EXPECT_EQ(join(normal), 0u);
  std::string err = ::testing::internal::GetCapturedStderr();
  bool refused = err.find("[host] cannot raise thread priority") != std::string::npos;
  // A smaller level means a more urgent host thread. Where the process may not raise priorities,
  // both threads must run at the same level; otherwise the urgent one must be strictly lower and
  // the normal one must match this test's own thread.
  if (refused) {
    EXPECT_EQ(g_level[0].load(), g_level[1].load());
  } else {
    EXPECT_LT(g_level[0].load(), g_level[1].load()) << err;
    EXPECT_EQ(g_level[1].load(), host_thread_priority_level());  // normal threads keep the process's level
  }
}

TEST_F(PpuThreads, each_thread_gets_its_own_tls_block_from_the_template) {
  const uint8_t init[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  guest_write_bytes(kTls, init, sizeof init);
  guest_fill(kTls + 16, 0xEE, 64);  // beyond the file bytes: must not be copied
  // 16 bytes come from the template and the memory size is 0x30, so bytes 16 to 47 of a block must
  // be zero. The 0xEE bytes written behind the template would show up there if too much were
  // copied.
  ppu_tls_template = {kTls, 16, 0x30};
  uint64_t a = 0, b = 0;
  ASSERT_EQ(create(kOpdTls, 0, 0, 1, &a), 0u);
  // Waiting here fixes the order of the two blocks. Both threads then stay parked, so the second
  // cannot be handed the first one's block.
  wait_started(1);
  ASSERT_EQ(create(kOpdTls, 1, 0, 1, &b), 0u);
  wait_started(2);
  // Ids 2 and 3 get blocks at 0x10F01000 and 0x10F02000, and r13 lies 0x7000 above each:
  // 0x10F08000 and 0x10F09000.
  EXPECT_EQ(g_r13[0].load(), 0x10F00000u + 0x1000 + 0x7000);
  EXPECT_EQ(g_r13[1].load(), 0x10F00000u + 0x2000 + 0x7000);
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(0, std::memcmp(g_tls_bytes[k], init, 16)) << k;
    for (int i = 16; i < 32; i++) EXPECT_EQ(g_tls_bytes[k][i], 0) << k << ":" << i;
  }
  g_release = 1;
  EXPECT_EQ(join(a), 0u);
  EXPECT_EQ(join(b), 0u);
}

// A PT_TLS header whose file size is far above its memory size (as in a damaged
// executable): each thread's image takes the memory size and no byte more.
TEST_F(PpuThreads, a_tls_file_size_above_the_memory_size_copies_only_the_memory_size) {
  ppu_image img(0x00300000);
  for (uint32_t i = 0; i < 0x100; i++) img.put8(0x00300000 + i, uint8_t(0x40 + i));
  ppu_elf_builder b;
  b.entry = kOpdTls;
  size_t seg = b.load(img, 0x100);
  // The segment holds 0x100 bytes of a rising pattern, the header claims a file size of
  // 0xADDF4105, and the memory size is 0x30. More pattern bytes exist than a thread may receive,
  // so an overlong copy would leave visible traces.
  b.tls(seg, 0x00300000, 0xADDF4105, 0x30);
  std::string path = (std::filesystem::temp_directory_path() /
                      ("tw_tls_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".elf"))
                         .string();
  ASSERT_TRUE(b.write(path));
  ASSERT_NE(ppu_load_elf(path.c_str()), 0u);
  // The file can go as soon as the load returns, because thread creation takes the template from
  // guest memory.
  std::remove(path.c_str());
  ASSERT_EQ(ppu_tls_template.filesz, 0xADDF4105u);
  // Marks the start of the TLS window after the load and before the create. Bytes the create does
  // not write keep 0xEE, and the check up to 0x2000 also covers the page that belongs to the next
  // block.
  guest_fill(0x10F00000, 0xEE, 0x10000);
  uint64_t a = 0;
  ASSERT_EQ(create(kOpdTls, 0, 0, 1, &a), 0u);
  wait_started(1);
  uint32_t block = uint32_t(g_r13[0].load()) - 0x7000;
  for (uint32_t i = 0; i < 0x30; i++) ASSERT_EQ(vm_base[block + i], uint8_t(0x40 + i)) << i;
  for (uint32_t i = 0x30; i < 0x2000; i++) ASSERT_EQ(vm_base[block + i], 0xEE) << i;
  g_release = 1;
  EXPECT_EQ(join(a), 0u);
}

TEST_F(PpuThreads, a_tls_image_no_window_block_can_hold_fails_creation_with_no_memory) {
  // The first two sizes wrap in 32 bits when rounded up to a page: 0xFFFFF800 + 0xFFF gives 0x7FF,
  // which would pass for a tiny block. The third, 2 MiB, does not wrap but is larger than the
  // window from 0x10F00000 to 0x11000000.
  for (uint32_t memsz : {0xFFFFF800u, 0xFFFFFFFFu, 0x00200000u}) {
    ppu_tls_template = {kTls, 0x10, memsz};
    uint64_t tid = 0xAB;
    EXPECT_EQ(create(kOpdReturn, 0, 0, 1, &tid), lv2_err(CELL_ENOMEM)) << std::hex << memsz;
    EXPECT_EQ(tid, 0u) << std::hex << memsz;  // no id handed out
  }
  ppu_tls_template = {};
}

TEST_F(PpuThreads, stacks_follow_the_size_rules_with_a_guard_page_below_each) {
  // The threads stay parked until all rows are checked, so each stack lies behind the one before,
  // with a guard page between. The bases come out as 0xD0001000, 0xD0006000 and 0xD0107000.
  struct row {
    uint64_t asked, size, base;
  } rows[] = {
      {100, 0x4000, 0xD0001000},                              // small sizes become 16 KiB
      {0, 0x100000, 0xD0001000 + 0x4000 + 0x1000},            // 0 means 1 MiB
      {0x4001, 0x4001, 0xD0001000 + 0x4000 + 0x101000 + 0x1000},  // rounded up to pages for placement
  };
  std::vector<uint64_t> tids;
  int n = 0;
  for (const row& r : rows) {
    uint64_t tid = 0;
    ASSERT_EQ(create(kOpdStack, 0, r.asked, 1, &tid), 0u);
    wait_started(++n);
    EXPECT_EQ(guest_read32(kStackInfo), r.base) << r.asked;
    EXPECT_EQ(guest_read32(kStackInfo + 4), r.size) << r.asked;
    // The top is rounded down to 16 bytes and 48 bytes are left above r1. For the odd size,
    // 0xD0107000 + 0x4001 gives 0xD010B001, rounded to 0xD010B000, so r1 is 0xD010AFD0. The
    // reported size stays 0x4001, since rounding to pages affects placement alone.
    EXPECT_EQ(g_r1.load(), ((r.base + r.size) & ~0xFull) - 48) << r.asked;
    EXPECT_TRUE(ppu_stack_guard_page(uint32_t(r.base) - 0x1000)) << r.asked;
    EXPECT_FALSE(ppu_stack_guard_page(uint32_t(r.base))) << r.asked;
    tids.push_back(tid);
  }
  g_release = 1;
  for (uint64_t t : tids) EXPECT_EQ(join(t), 0u);
}

TEST_F(PpuThreads, a_stack_size_beyond_the_window_answers_no_memory_and_leaves_no_trace) {
  // Adding 0xFFF to this size to round it up gives exactly 2^64, which wraps to 0, so a check made
  // after the rounding would miss it. The second size does not wrap and is simply too large.
  EXPECT_EQ(create(kOpdReturn, 0, 0xFFFFFFFFFFFFF001ull, 1), lv2_err(CELL_ENOMEM));
  EXPECT_EQ(create(kOpdReturn, 0, 0x0F000000, 1), lv2_err(CELL_ENOMEM));
  uint64_t tid = 0;
  ASSERT_EQ(create(kOpdStack, 0, 0x4000, 1, &tid), 0u);
  // Id 2 and the first stack base show that the failed creates kept neither a slot nor a piece of
  // the window.
  EXPECT_EQ(tid, 2u);
  wait_started(1);
  EXPECT_EQ(guest_read32(kStackInfo), 0xD0001000u);
  g_release = 1;
  EXPECT_EQ(join(tid), 0u);
}

TEST_F(PpuThreads, stacks_of_finished_threads_are_reused_so_the_window_never_runs_out) {
  uint64_t tid = 0;
  ASSERT_EQ(create(kOpdStack, 0, 0x10000, 1, &tid), 0u);
  // With the release set up front the threads run straight through. The join makes their stack
  // report complete before it is read.
  g_release = 1;
  ASSERT_EQ(join(tid), 0u);
  uint32_t first = guest_read32(kStackInfo);
  ASSERT_EQ(create(kOpdStack, 0, 0x4000, 1, &tid), 0u);  // smaller: fits the old range
  ASSERT_EQ(join(tid), 0u);
  EXPECT_EQ(guest_read32(kStackInfo), first);
  EXPECT_EQ(guest_read32(kStackInfo + 4), 0x4000u);
  // 400 threads of 1 MiB are far more than the window holds at once.
  for (int i = 0; i < 400; i++) {
    ASSERT_EQ(create(kOpdReturn, i, 0x100000, 1, &tid), 0u) << i;
    uint64_t status = 0;
    ASSERT_EQ(join(tid, &status), 0u) << i;
    ASSERT_EQ(status, uint64_t(i) + 1);
  }
}

TEST_F(PpuThreads, priority_read_of_an_id_that_never_existed_writes_1000) {
  // Here 0 and 65 are outside the table and 50 is inside but has not been used. All three answer
  // success and the value 1000, unlike a slot that was used and then freed, which the last line of
  // this test expects to answer CELL_ESRCH.
  for (uint64_t id : {0ull, 65ull, 50ull}) {
    guest_write32(kOut + 16, 0);
    EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_get_priority, id, kOut + 16), 0u) << id;
    EXPECT_EQ(guest_read32(kOut + 16), 1000u) << id;
  }
  uint64_t tid = 0;
  ASSERT_EQ(create(kOpdBlock, 0, 0, 1, &tid, 300), 0u);
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_get_priority, tid, kOut + 16), 0u);
  EXPECT_EQ(guest_read32(kOut + 16), 300u);
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_set_priority, tid, 12), 0u);
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_get_priority, tid, kOut + 16), 0u);
  EXPECT_EQ(guest_read32(kOut + 16), 12u);
  g_release = 1;
  EXPECT_EQ(join(tid), 0u);
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_get_priority, tid, kOut + 16), lv2_err(CELL_ESRCH));  // freed, but it once had an entry
}

TEST_F(PpuThreads, a_stack_overflow_into_the_guard_page_is_reported_and_ends_only_that_thread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer interposes its own fault delivery";
#endif
  testing::internal::CaptureStderr();
  uint64_t tid = 0;
  ASSERT_EQ(create(kOpdOverflow, 0, 0x4000, 1, &tid), 0u);
  EXPECT_EQ(join(tid), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("guest stack overflow: thread 2 \"worker\" touched the guard page at 0xD0000FF8"),
            std::string::npos)
      << err;
  // Stays 0 because the faulting store is not resumed: the thread ends there, and the join above
  // still returns.
  EXPECT_EQ(g_after_exit.load(), 0);
  // The runtime goes on: the next thread runs normally.
  uint64_t status = 0;
  ASSERT_EQ(create(kOpdReturn, 1, 0, 1, &tid), 0u);
  EXPECT_EQ(join(tid, &status), 0u);
  EXPECT_EQ(status, 2u);
}

TEST_F(PpuThreads, a_stack_overflow_inside_runtime_code_ends_the_run_instead_of_leaving_a_lock_held) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer interposes its own fault delivery";
#endif
  constexpr uint32_t kOtherLine = 0x00500000;
  auto body = [this] {
    // Watchdog for the child process. If the lock stayed held, the store to kOtherLine would block
    // for good, and this thread turns that into exit code 9.
    std::thread([] {
      host_sleep_ms(60000);  // far beyond a loaded machine's delays, well inside the test's time-out
      std::_Exit(9);  // the coherence lock stayed held
    }).detach();
    // Registers reservations on two lines, under the coherence lock. The first makes the guest's
    // store below its stack take the slow path, and the second makes the store to kOtherLine need
    // the same lock.
    guest_store_lock();
    resv_holder_register(nullptr, 0xD0000FF8);
    resv_holder_register(nullptr, kOtherLine);
    guest_store_unlock();
    uint64_t tid = 0;
    if (create(kOpdRuntimeOverflow, 0, 0x4000, 1, &tid) != 0) std::_Exit(10);
    join(tid);
    vm_st32(kOtherLine, 1);  // needs the coherence lock
    // Exit codes tell the outcomes apart: 4 is the wanted end by the runtime, 9 a stuck lock, 10 a
    // failed create, 11 a guest that went on after the store, and 0 a thread that ended alone
    // while the run continued.
    std::_Exit(g_after_exit.load() ? 11 : 0);
  };
  // The body runs in a child process, so ending the whole run there does not end the other tests.
  EXPECT_EXIT(body(), testing::ExitedWithCode(4),
              "guest stack overflow: thread 2 touched the stack guard page at 0xD0000FF8 \\(its own stack, inside "
              "runtime code\\); the run ends");
}

TEST_F(PpuThreads, a_terminal_write_stops_at_a_stack_guard_page) {
  uint64_t tid = 0;
  ASSERT_EQ(create(kOpdReturn, 0, 0x4000, 1, &tid), 0u);  // its guard page lies at 0xD0000000
  ASSERT_EQ(join(tid), 0u);
  const std::string text = "0123456789abcdef";
  // The 16 characters end exactly at 0xD0000000, so the byte after them is the first of the guard
  // page, which stays in place after its thread was joined.
  guest_write_bytes(0xD0000000 - 16, text.data(), text.size());
  testing::internal::CaptureStdout();
  struct row {
    uint32_t len;
  } rows[] = {{40}, {0x3000}};  // a deduplicated line, and a long one
  for (const row& r : rows) {
    guest_write32(kOut, 0);
    EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_tty_write, 0, 0xD0000000 - 16, r.len, kOut), 0u) << r.len;
    // The call reports the full length asked for, although just the 16 readable bytes are printed.
    // Two writes therefore give the text twice.
    EXPECT_EQ(guest_read32(kOut), r.len);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), text + text);
}

TEST_F(PpuThreads, join_of_itself_answers_deadlock_and_two_joins_of_one_thread_never_hang) {
  uint64_t self = 0;
  ASSERT_EQ(create(kOpdSelfJoin, 0, 0, 1, &self), 0u);
  EXPECT_EQ(join(self), 0u);
  EXPECT_EQ(g_selfjoin.load(), lv2_err(CELL_EDEADLK));

  uint64_t tid = 0;
  ASSERT_EQ(create(kOpdBlock, 0, 0, 1, &tid), 0u);
  wait_started(1);
  std::atomic<uint64_t> other{~0ull};
  std::thread t([&] {
    ppu_context c{};
    // Id 0 is no slot of the table, so this host thread takes part as a caller that is not one of
    // the guest threads.
    c.tid = 0;
    other = tw_test_syscall(&c, lv2sc::sys_ppu_thread_join, tid, 0);
  });
  std::thread rel([] {
    host_sleep_ms(100);
    g_release = 1;
  });
  // At 50 ms this thread joins too, while the release comes at about 100 ms, so both joins are
  // normally waiting when the thread ends. Either may win, and the check below accepts both
  // orders.
  host_sleep_ms(50);
  uint64_t mine = join(tid);
  t.join();
  rel.join();
  // One of the two joins takes the thread; the other finds it taken.
  EXPECT_TRUE((mine == 0 && other == lv2_err(CELL_ESRCH)) || (mine == lv2_err(CELL_ESRCH) && other == 0)) << mine << " " << other;
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_detach, tid), lv2_err(CELL_ESRCH));
}

TEST_F(PpuThreads, a_detach_while_a_join_waits_is_refused_and_the_join_still_ends) {
  uint64_t tid = 0;
  ASSERT_EQ(create(kOpdBlock, 0, 0, 1, &tid), 0u);
  wait_started(1);
  std::atomic<uint64_t> joined{~0ull};
  std::thread joiner([&] {
    ppu_context c{};
    c.tid = 0;
    joined = tw_test_syscall(&c, lv2sc::sys_ppu_thread_join, tid, kOut + 0x48);
  });
  host_sleep_ms(50);  // the join is waiting by now, or the detach below comes first
  uint64_t detached = tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_detach, tid);
  g_release = 1;
  joiner.join();
  // If the detach came first, the join finds a detached thread and is refused. If the join was
  // already waiting, the detach is refused and the join frees the slot. Both are right, as the
  // sleep above does not fix the order.
  if (detached == 0) {
    EXPECT_EQ(joined.load(), lv2_err(CELL_EINVAL));
  } else {
    EXPECT_EQ(detached, lv2_err(CELL_EINVAL));
    EXPECT_EQ(joined.load(), 0u);  // the join ends with the thread and frees it
  }
  EXPECT_TRUE(wait_free(tid));
}

TEST_F(PpuThreads, an_unregistered_entry_ends_the_thread_with_its_argument_as_status) {
  testing::internal::CaptureStderr();
  uint64_t tid = 0, status = 0;
  ASSERT_EQ(create(kOpdMissing, 0x1234, 0, 1, &tid), 0u);
  EXPECT_EQ(join(tid, &status), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  // With no function to run, r3 still holds the creation argument when the thread ends, so that
  // becomes the status.
  EXPECT_EQ(status, 0x1234u);
  EXPECT_NE(err.find("[ppu] thread entry 0x00019990 (cia=0x00100070) not registered"), std::string::npos) << err;
}

TEST_F(PpuThreads, the_start_gate_holds_game_threads_until_released) {
  setenv("PPU_THREADGATE", "1", 1);
  env_cache_reset();
  testing::internal::CaptureStderr();
  uint64_t tid = 0;
  ASSERT_EQ(create(kOpdReturn, 4, 0, 1, &tid), 0u);  // the OPD lies in the game's range
  g_release = 1;
  for (int i = 0; i < 30; i++) host_sleep_ms(1);
  guest_write32(kOut + 16, 0);
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_get_priority, tid, kOut + 16), 0u);  // still in use: it has not run
  // The release must come before the join, because the join waits for a thread the gate is still
  // holding. The captured line, which counts 1 pending thread, is the evidence that the gate had
  // held it.
  ppu_thread_gate_release();
  uint64_t status = 0;
  EXPECT_EQ(join(tid, &status), 0u);
  EXPECT_EQ(status, 5u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[THREADGATE] released 1 pending worker thread(s) on first block"), std::string::npos) << err;
  unsetenv("PPU_THREADGATE");
}

TEST_F(PpuThreads, labels_blocked_marks_and_names_belong_to_the_slot) {
  uint64_t tid = 0;
  ASSERT_EQ(create(kOpdBlock, 0, 0, 1, &tid), 0u);
  wait_started(1);
  EXPECT_EQ(ppu_thread_current_label(tid), 0u);
  tw_test_put_string(kName + 0x40, "renamed");
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_rename, tid, kName + 0x40), 0u);
  // main_ctx carries tid 1 but is the fixture's own object, not the context kept in slot 1. The
  // label is therefore expected to be dropped, and slot 1 still reads 0.
  ppu_set_current_label(&main_ctx, 0x1234);  // not a slot's context: not stored
  EXPECT_EQ(ppu_thread_current_label(1), 0u);
  guest_write32(kOut + 16, 5);
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_get_join_state, kOut + 16), 0u);
  EXPECT_EQ(guest_read32(kOut + 16), 0u);  // the main thread is not joinable
  g_release = 1;
  EXPECT_EQ(join(tid), 0u);
  EXPECT_EQ(ppu_thread_cpu_time_us(tid), 0u);
}

TEST_F(PpuThreads, a_new_install_lays_stacks_out_afresh_without_the_old_guard_pages) {
  uint64_t a = 0, b = 0, tid = 0;
  ASSERT_EQ(create(kOpdBlock, 0, 0x4000, 1, &a), 0u);
  // The first stack covers 0xD0001000 to 0xD0005000, which puts the guard page of the second right
  // at its end.
  ASSERT_EQ(create(kOpdBlock, 0, 0x4000, 1, &b), 0u);  // its guard page lies at 0xD0005000
  g_release = 1;
  ASSERT_EQ(join(a), 0u);
  ASSERT_EQ(join(b), 0u);
  ASSERT_TRUE(ppu_stack_guard_page(0xD0005000));
  lv2_install_syscalls(lv2_syscall_table);
  EXPECT_FALSE(ppu_stack_guard_page(0xD0005000));
  // The install starts the thread table afresh, so the main thread has to register again and is
  // expected to get id 1 once more.
  ASSERT_EQ(ppu_register_main_thread(), 1);
  // The 1 MiB stack spans 0xD0001000 to 0xD0101000 and so contains the old guard page at
  // 0xD0005000. The guest touches that page too, and g_after_exit reads 1 if nothing there stops
  // it.
  ASSERT_EQ(create(kOpdTouch, 0, 0x100000, 1, &tid), 0u);
  EXPECT_EQ(join(tid), 0u);
  EXPECT_EQ(g_after_exit.load(), 1);
  EXPECT_EQ(guest_read32(kStackInfo), 0xD0001000u);
}

TEST_F(PpuThreads, with_prio_start_the_creator_waits_until_a_more_urgent_thread_blocks) {
  setenv("PS3_PRIO_START", "1", 1);
  env_cache_reset();
  uint64_t tid = 0;
  ASSERT_EQ(create(kOpdUrgent, 0, 0, 1, &tid, 10), 0u);
  // The thread sleeps 20 ms before it sets this mark, so a create that did not wait would most
  // likely find 0. The thread is still parked at this point, which shows that the creator waited
  // for the block and not for the thread's end.
  EXPECT_EQ(g_before_block.load(), 1);
  g_release = 1;
  EXPECT_EQ(join(tid), 0u);
  unsetenv("PS3_PRIO_START");
}

TEST_F(PpuThreads, suppressed_handler_threads_take_a_slot_but_no_host_thread) {
  setenv("QOWR_NOHDLR", "1", 1);
  env_cache_reset();
  testing::internal::CaptureStderr();
  uint64_t tid = 0;
  ASSERT_EQ(create(0x30000100, 0, 0, 1, &tid), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SYS]   (suppressed libsre handler thread entry=0x30000100)"), std::string::npos) << err;
  EXPECT_EQ(err.find("host thread started"), std::string::npos) << err;
  // There is no join here: no host thread was started that could end this slot's thread.
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_get_priority, tid, kOut + 16), 0u);  // still in use
  unsetenv("QOWR_NOHDLR");
}

TEST_F(PpuThreads, concurrent_creators_and_joiners_keep_the_table_consistent) {
  std::vector<std::thread> creators;
  std::atomic<int> failures{0};
  for (int k = 0; k < 6; k++)
    creators.emplace_back([&, k] {
      ppu_context c{};
      c.tid = 0;
      // Each creator has 16 bytes of its own, the id at +0 and the status at +8, so creators do
      // not overwrite each other's results. A creator has at most one thread alive, so six of them
      // cannot fill the table and any failed create counts.
      uint32_t out = kOut + 0x100 + 16 * k;
      for (int i = 0; i < 40; i++) {
        if (tw_test_syscall(&c, lv2sc::sys_ppu_thread_create, out, kOpdReturn, uint64_t(i), 1000, 0x4000, 1, kName) != 0) {
          failures++;
          continue;
        }
        uint64_t tid = guest_read64(out);
        if (tw_test_syscall(&c, lv2sc::sys_ppu_thread_join, tid, out + 8) != 0 || guest_read64(out + 8) != uint64_t(i) + 1) failures++;
      }
    });
  for (auto& t : creators) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every slot but the main thread's is free again.
  for (uint64_t id = 2; id <= 64; id++) {
    guest_write32(kOut + 16, 0);
    uint64_t r = tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_get_priority, id, kOut + 16);
    EXPECT_TRUE(r == lv2_err(CELL_ESRCH) || guest_read32(kOut + 16) == 1000u) << id;
  }
}


// Records r13 and answers its argument + 1, or leaves through exit deep inside nested calls.
std::atomic<int> g_shared_tls{0}, g_bad_tls{0};
// A block at the very start of the window gives r13 = 0x10F07000 and is counted as shared. The
// blocks of separate threads start one page higher, so their r13 is at least 0x10F08000. The
// template bytes 1, 2, 3, 4 read as 0x01020304 in big-endian guest memory, and another value
// counts as a bad block.
void func_00010B00(ppu_context* ctx) {
  uint64_t r13 = ctx->gpr[13];
  if (r13 == 0x10F07000u) g_shared_tls++;
  else if (r13 < 0x10F08000u || r13 >= 0x11000000u || guest_read32(uint32_t(r13) - 0x7000) != 0x01020304u) g_bad_tls++;
  // Bit 31 of the argument chooses the way out. When set, the thread leaves through the nested
  // exit with status 0x77 and the return below is not reached.
  if (ctx->gpr[3] & 0x80000000u) {
    func_00010310(ctx);
    return;
  }
  ctx->gpr[3] = ctx->gpr[3] + 1;
}

TEST_F(PpuThreads, many_host_threads_creating_joining_detaching_and_renaming_at_once_keep_the_table_sound) {
  constexpr uint32_t kOpdStress = 0x001000B0;
  ppu_func_register(0x00010B00, func_00010B00);
  tw_test_put_opd(kOpdStress, 0x00010B00, 0);
  const uint8_t init[4] = {1, 2, 3, 4};
  guest_write_bytes(kTls, init, sizeof init);
  ppu_tls_template = {kTls, 4, 0x30};
  tw_test_put_string(kName + 0x40, "renamed by another thread");

  std::atomic<int> wrong{0}, made{0}, full{0}, nomem{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int k = 0; k < 8; k++)
    workers.emplace_back([&, k] {
      ppu_context c{};
      c.tid = 0;
      // 32 bytes per worker: id at +0, status at +8, the priority read at +16 and the join state
      // at +20.
      uint32_t out = kOut + 0x400 + 32 * k;
      const uint64_t sizes[] = {0, 100, 0x10000, 0x24000};
      // A different seed for each worker and a 32-bit generator that wraps give each one a
      // repeatable series of choices, though the way the threads interleave still varies.
      uint32_t rnd = 0x9E3779B9u * uint32_t(k + 1);
      for (uint32_t i = 0; !stop.load(); i++) {
        rnd = rnd * 1664525u + 1013904223u;
        uint32_t kind = (rnd >> 8) % 4;
        // The worker number sits above bit 20, so a status that reached the wrong worker would not
        // match. Worker 3 in round 5 passes 0x300005 and expects 0x300006. With k at most 7, bit
        // 31 stays free to select the exit path.
        uint64_t arg = (uint64_t(k) << 20) | (i & 0xFFFFF);
        if (kind == 1) arg |= 0x80000000u;  // ends through exit from deep nesting
        // Kind 0 is joined after a normal return, 1 after an exit, 2 is created without the
        // joinable flag and left alone, and 3 is detached.
        uint64_t flags = kind == 2 ? 0 : 1;
        uint64_t r = tw_test_syscall(&c, lv2sc::sys_ppu_thread_create, out, kOpdStress, arg, (rnd >> 16) % 3000, sizes[(rnd >> 4) % 4], flags, kName);
        // A full table is an expected answer under this load, so the worker just tries again.
        // Running out of stack or TLS space is not: that counts in nomem and, through the next
        // check, in wrong as well.
        if (r == lv2_err(CELL_EAGAIN)) {
          full++;
          std::this_thread::yield();
          continue;
        }
        if (r == lv2_err(CELL_ENOMEM)) nomem++;
        if (r != 0) {
          wrong++;
          continue;
        }
        made++;
        uint64_t tid = guest_read64(out);
        // Another thread's priority and name calls race this thread's create and end.
        uint64_t other = 1 + (rnd >> 12) % 65;
        // The answers are ignored, because other runs from 1 to 65 and may name the main thread,
        // another worker's thread, a free slot or an id outside the table. What matters is that
        // the calls do not disturb the rest.
        tw_test_syscall(&c, lv2sc::sys_ppu_thread_set_priority, other, 5);
        tw_test_syscall(&c, lv2sc::sys_ppu_thread_get_priority, other, out + 16);
        tw_test_syscall(&c, lv2sc::sys_ppu_thread_rename, other, kName + 0x40);
        tw_test_syscall(&c, lv2sc::sys_ppu_thread_get_join_state, out + 20);
        if (kind == 3) {
          // No other worker joins or detaches this id, so an error here or in the join below
          // cannot be the result of a lost race.
          if (tw_test_syscall(&c, lv2sc::sys_ppu_thread_detach, tid) != 0) wrong++;
        } else if (kind != 2) {
          guest_write64(out + 8, 0xAAAA);
          uint64_t want = kind == 1 ? 0x77 : arg + 1;
          if (tw_test_syscall(&c, lv2sc::sys_ppu_thread_join, tid, out + 8) != 0 || guest_read64(out + 8) != want) wrong++;
        }
      }
    });
  stress_until_made(made);
  stop = true;
  for (auto& t : workers) t.join();
  for (uint64_t id = 2; id <= 64; id++) EXPECT_TRUE(wait_free(id)) << id;
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(nomem.load(), 0);  // stacks of ended threads come back
  EXPECT_GT(made.load(), 64);
  EXPECT_EQ(g_after_exit.load(), 0);
  EXPECT_EQ(g_bad_tls.load(), 0);
  EXPECT_EQ(g_shared_tls.load(), 0);  // TLS blocks of ended threads come back too
  // The table is whole afterwards: every slot can be taken again.
  std::vector<uint64_t> tids;
  for (int i = 0; i < 63; i++) {
    uint64_t tid = 0;
    ASSERT_EQ(create(kOpdReturn, 0, 0x4000, 1, &tid), 0u) << i;
    tids.push_back(tid);
  }
  for (uint64_t t : tids) EXPECT_EQ(join(t), 0u);
  std::fprintf(stderr, "created %d threads, %d creates found the table full\n", made.load(), full.load());
}

// A thread that leaves through exit from inside a host-to-guest callback: the callback
// runs on a context of its own, whose r3 is the status, not the thread's.
constexpr uint32_t kOpdExitCb = 0x001000C0, kOpdCallsBack = 0x001000D0;
void func_00010D00(ppu_context* ctx) {
  // Exits with the callback's own r3, 0x99. The thread's context holds 5 at that moment, so a
  // status taken from the wrong context would show. A later g_after_exit of 5 would mean that exit
  // returned into the callback, and 4 that it returned into the thread's entry.
  tw_test_syscall(ctx, lv2sc::sys_ppu_thread_exit, ctx->gpr[3]);
  g_after_exit = 5;
}
void func_00010C00(ppu_context* ctx) {
  ctx->gpr[3] = 5;
  guest_call(kOpdExitCb, 0x99, 0, 0, 0, 0, 0, 0, 0);
  g_after_exit = 4;
}

TEST_F(PpuThreads, exit_from_inside_a_guest_callback_ends_the_thread_with_the_status_given_to_exit) {
  ppu_func_register(0x00010C00, func_00010C00);
  ppu_func_register(0x00010D00, func_00010D00);
  tw_test_put_opd(kOpdCallsBack, 0x00010C00, 0);
  tw_test_put_opd(kOpdExitCb, 0x00010D00, 0);
  // The first round normally has the join waiting when the thread exits, and the second joins a
  // thread that has already finished. The status must survive in both.
  for (bool late : {false, true}) {
    uint64_t tid = 0, status = 0;
    ASSERT_EQ(create(kOpdCallsBack, 0, 0, 1, &tid), 0u);
    if (late) host_sleep_ms(200);  // the host routine has finished by now: the join comes after its end
    EXPECT_EQ(join(tid, &status), 0u) << late;
    EXPECT_EQ(status, 0x99u) << late;
    EXPECT_EQ(g_after_exit.load(), 0) << late;
  }
}

TEST_F(PpuThreads, joins_and_detaches_racing_on_the_same_threads_free_each_slot_once_and_never_hang) {
  constexpr uint32_t kOpdStress = 0x001000B0;
  ppu_func_register(0x00010B00, func_00010B00);
  tw_test_put_opd(kOpdStress, 0x00010B00, 0);
  // Workers publish ids here and pick ids from here at random, so several may join or detach the
  // same thread. A cell starts at 0, which is no thread, and may be overwritten before anyone has
  // dealt with the id it held.
  std::atomic<uint64_t> shared[16];
  for (auto& t : shared) t = 0;
  std::atomic<int> odd{0}, made{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int k = 0; k < 8; k++)
    workers.emplace_back([&, k] {
      ppu_context c{};
      c.tid = 0;
      uint32_t out = kOut + 0x600 + 32 * k;
      uint32_t rnd = 0x85EBCA6Bu * uint32_t(k + 1);
      while (!stop.load()) {
        rnd = rnd * 1664525u + 1013904223u;
        uint64_t arg = (rnd >> 9) & 1 ? 0x80000000u : 3;
        if (tw_test_syscall(&c, lv2sc::sys_ppu_thread_create, out, kOpdStress, arg, 1000, 0x4000, 1, kName) == 0) {
          made++;
          shared[(rnd >> 4) % 16] = guest_read64(out);
        }
        uint64_t tid = shared[(rnd >> 12) % 16].load();
        uint64_t r = (rnd >> 20) & 1 ? tw_test_syscall(&c, lv2sc::sys_ppu_thread_join, tid, out + 8) : tw_test_syscall(&c, lv2sc::sys_ppu_thread_detach, tid);
        // Losing a race gives CELL_ESRCH when the thread is gone and CELL_EINVAL when another
        // worker has already claimed or detached it. An id may also have been reused for a newer
        // thread, so success is accepted without checking the status.
        if (r != 0 && r != lv2_err(CELL_ESRCH) && r != lv2_err(CELL_EINVAL)) odd++;
        // These two reads use an id that may be freed at the same moment; they add load on the
        // slot and their answers are not checked.
        ppu_thread_cpu_time_us(tid);
        ppu_thread_current_label(tid);
      }
    });
  stress_until_made(made);
  stop = true;
  for (auto& t : workers) t.join();
  // Ids overwritten in shared may still have joinable threads behind them, which would keep their
  // slots. Detaching every id lets those go, and errors for slots that are already free are
  // ignored.
  for (uint64_t id = 2; id <= 64; id++) tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_detach, id);
  for (uint64_t id = 2; id <= 64; id++) EXPECT_TRUE(wait_free(id)) << id;
  EXPECT_EQ(odd.load(), 0);
  EXPECT_GT(made.load(), 64);
  EXPECT_EQ(g_after_exit.load(), 0);
}

}  // namespace

TEST_F(PpuThreads, guest_pointers_into_a_stack_guard_page_are_bad_addresses_not_faults) {
  uint64_t tid = 0, status = 0;
  ASSERT_EQ(create(kOpdReturn, 1, 0, 1, &tid), 0u);
  ASSERT_EQ(join(tid, &status), 0u);
  // Thread 2 asked for size 0, and its 1 MiB stack starts at 0xD0001000. The guard page stays in
  // place after the join, so the checks below need no running thread.
  const uint32_t guard = 0xD0000000;  // the first stack's guard page
  EXPECT_FALSE(guest_range_ok(guard, 4));
  // Starts 4 bytes below the page and ends 4 bytes inside it, so checking just the first address
  // would accept it.
  EXPECT_FALSE(guest_range_ok(guard - 4, 8));
  EXPECT_TRUE(guest_range_ok(guard + 0x1000, 4));
  // A name that points at the guard page is read as empty; the create and the run go on.
  uint64_t second = 0;
  guest_write64(kOut, 0);
  // The guard address is passed as the name, and the create must still succeed.
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_create, kOut, kOpdReturn, 1, 1000, 0, 1, guard), 0u);
  second = guest_read64(kOut);
  EXPECT_EQ(join(second, &status), 0u);
  EXPECT_EQ(guest_read_string(guard, 63), "");
  // An out-pointer into it is not written, and the run goes on.
  EXPECT_EQ(tw_test_syscall(&main_ctx, lv2sc::sys_ppu_thread_get_stack_information, guard), 0u);
  // The typed accessors refuse it, whole or partly inside.
  struct pair {
    be<uint32_t> a, b;
  };
  uint32_t word = 0;
  pair rec{};
  EXPECT_FALSE(guest_ptr<uint32_t>(guard).valid());
  EXPECT_FALSE(guest_ptr<uint32_t>(guard + 0xFFC).put(1));
  EXPECT_FALSE(guest_ptr<uint32_t>(guard).get(&word));
  EXPECT_FALSE(guest_ptr<pair>(guard - 4).put({1, 2}));
  EXPECT_FALSE(guest_ptr<pair>(guard - 4).get(&rec));
  EXPECT_FALSE(guest_ptr<uint32_t>(guard).out_ok());
  // The 8 bytes end exactly at the guard page and are therefore accepted. The second field lands
  // at guard - 4, where the next line reads it back as 2.
  EXPECT_TRUE(guest_ptr<pair>(guard - 8).put({1, 2}));
  EXPECT_EQ(guest_read32(guard - 4), 2u);
}
