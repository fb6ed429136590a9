// The guest PC sampler's map, tables and report, its start switches, and the poke.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/resv.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "diag/pc_sampler.h"
#include "host/thread.h"
#include "tests/diag/diag_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {

// One lifted SPU function above every generated one, so it is the map's last entry.
uintptr_t g_spu_host;
uint32_t one_spu() { return 1; }
// Describes the single SPU function: its host address and its local-store address 0x1234, which
// the sampler turns into the key 0x80001234, with the top bit marking SPU code.
int spu_entry(uint32_t, uintptr_t* host, uint32_t* lsa) {
  *host = g_spu_host;
  *lsa = 0x1234;
  return 1;
}

// Puts the sampler into a known state for a case. The SPU source must be in place before
// pc_sampler_map() runs, since the map is built from it, and the reset drops samples left by
// earlier cases in the same process.
void sampler_table() {
  diag_test_table();
  uintptr_t top = 0;
  // Finds the highest generated PPU function; the SPU entry goes 0x1000 above it, so it sorts last
  // whatever order the linker chose.
  for (size_t i = 0; i < ppu_func_row_count; i++)
    top = std::max(top, reinterpret_cast<uintptr_t>(ppu_func_rows[i].fn));
  g_spu_host = top + 0x1000;
  g_diag_sources.spu_fn_count = one_spu;
  g_diag_sources.spu_fn_entry = spu_entry;
  pc_sampler_map();
  pc_sampler_reset();
}

// Host address of an offset into the made-up code, in the integer form the sampler takes.
uint64_t pc(uint32_t off) { return reinterpret_cast<uint64_t>(fake_pc(off)); }

}  // namespace

// An address belongs to the closest entry at or below it. The last entry has no successor to end
// it, so it gets a window of 0x20000 bytes: 0x1FFFF past its start still matches, 0x20000 gives
// key 0. Address 0x10 lies below every entry and gives 0 too.
TEST(PcSamplerMap, KeysFollowTheNearestEntryAndTheLastEntrysWindow) {
  sampler_table();
  struct {
    uint64_t at;
    uint32_t key;
  } cases[] = {
      {pc(kFakeB), 0x00013000},
      {pc(kFakeB) + 0x100, 0x00013000},
      {pc(kFakeC) + 0x10, 0x00014000},
      {g_spu_host, 0x80001234},
      {g_spu_host + 0x1FFFF, 0x80001234},
      {g_spu_host + 0x20000, 0},
      {0x10, 0},
  };
  for (auto& c : cases) EXPECT_EQ(pc_sampler_key(c.at), c.key) << std::hex << c.at;
}

// Five samples: three in func_00013000, one in the SPU function, one in libc. Guest code has 4 of
// 5, or 80%. Function and thread shares are taken of the guest samples (3 of 4 is 75%), while the
// host module's share is taken of all samples (1 of 5 is 20%).
TEST(PcSamplerReport, RanksFunctionsModulesAndThreadsAndCarriesUnprintedOnes) {
  sampler_table();
  for (int i = 0; i < 3; i++) pc_sampler_sample(7, pc(kFakeB), nullptr, 0);
  // Four bytes past the entry, so the report has to name the function's start, 0x1234, and not the
  // sampled address.
  pc_sampler_sample(7, g_spu_host + 4, nullptr, 0);
  // A libc function, and runtime code of the executable that no map entry covers.
  pc_sampler_sample(9, uint64_t(reinterpret_cast<uintptr_t>(&::getpid)), nullptr, 0);
  tw_stderr_watch w;
  pc_sampler_report();
  std::string out = w.stop();
  EXPECT_NE(out.find("[samp] 5 samples, 4 in guest code (80.0%)"), std::string::npos) << out;
  EXPECT_NE(out.find("[samp]    75.0%  func_00013000  (3)"), std::string::npos) << out;
  EXPECT_NE(out.find("[samp]    25.0%  spu_LS_00001234  (1)"), std::string::npos) << out;
  EXPECT_NE(out.find("[samp] host  20.0%  libc.so.6"), std::string::npos) << out;
  EXPECT_NE(out.find("[samp] guest-tid 7: 4 samples (100.0% of guest)"), std::string::npos) << out;

  // The next period restarted its counters: a share of no samples is 0.0.
  tw_stderr_watch w2;
  // No samples arrived since the first report, so this also covers the division by a zero total.
  pc_sampler_report();
  out = w2.stop();
  EXPECT_NE(out.find("[samp] 0 samples, 0 in guest code (0.0%)"), std::string::npos) << out;
}

// Thread 105 has the most samples and thread 100 the fewest, so thread 100 is the one left out of
// the first report. Its count must survive until the second, while the five printed threads start
// again from nothing.
TEST(PcSamplerReport, UnprintedThreadsCarryIntoTheNextReport) {
  sampler_table();
  // Six guest threads, thread 100 + i with i + 1 samples: five lines per report.
  for (uint32_t i = 0; i < 6; i++)
    for (uint32_t n = 0; n <= i; n++) pc_sampler_account(100 + i);
  tw_stderr_watch w;
  pc_sampler_report();
  std::string first = w.stop();
  tw_stderr_watch w2;
  pc_sampler_report();
  std::string second = w2.stop();
  EXPECT_NE(first.find("[samp] guest-tid 105: 6 samples"), std::string::npos) << first;
  EXPECT_EQ(first.find("[samp] guest-tid 100:"), std::string::npos) << first;
  EXPECT_NE(second.find("[samp] guest-tid 100: 1 samples"), std::string::npos) << second;
  EXPECT_EQ(second.find("[samp] guest-tid 105:"), std::string::npos) << second;
}

// Thread 200 + i gets 40 - i samples, so no two threads tie. Thread 231 is the 32nd and last to
// get a slot, with 40 - 31 = 9 samples; thread 232 finds the table full and must not show up in
// any report.
TEST(PcSamplerReport, AFullGuestThreadTableDropsTheThirtyThirdThread) {
  sampler_table();
  for (uint32_t i = 0; i < 33; i++)
    for (uint32_t n = 0; n < 40 - i; n++) pc_sampler_account(200 + i);
  // Five lines a report: the 32 counted threads take seven reports, then nothing is left.
  tw_stderr_watch w;
  // Six reports print 30 threads and the seventh the remaining two; the eighth would expose a
  // thread that should not be there.
  for (int r = 0; r < 8; r++) pc_sampler_report();
  std::string out = w.stop();
  EXPECT_NE(out.find("[samp] guest-tid 231: 9 samples"), std::string::npos) << out;
  EXPECT_EQ(out.find("[samp] guest-tid 232:"), std::string::npos) << out;
}

// The sampled address is in libc, so the stack words are searched from the lowest up. 0x10 and the
// libc address match no generated function; kFakeC + 8 is the first that does and wins over its
// outer caller in kFakeB. The sample then counts as guest code.
TEST(PcSamplerReport, MainModeTakesTheGeneratedFunctionOnTheStack) {
  sampler_table();
  uint64_t stack[4] = {0x10, uint64_t(reinterpret_cast<uintptr_t>(&::getpid)), pc(kFakeC) + 8, pc(kFakeB)};
  pc_sampler_sample(3, uint64_t(reinterpret_cast<uintptr_t>(&::getpid)), stack, 4);
  tw_stderr_watch w;
  pc_sampler_report();
  std::string out = w.stop();
  EXPECT_NE(out.find("[samp] 1 samples, 1 in guest code (100.0%)"), std::string::npos) << out;
  EXPECT_NE(out.find("func_00014000  (1)"), std::string::npos) << out;
}

// Each call comes 3 ms late. While the interval doubles, due times do not inherit that delay: at
// 503 the next is 1000, at 4003 it is 8000. After that, 10 seconds are added to the current time,
// so 8003 gives 18003 and 18006 gives 28006. The variable r carries the schedule's state between
// calls.
TEST(PcSamplerSchedule, ReportsDoubleUntilEightSecondsThenComeEveryTenSeconds) {
  uint32_t r = 1;
  uint64_t due = 500;
  std::vector<uint64_t> seen;
  for (int i = 0; i < 7; i++) {
    seen.push_back(due);
    due = pc_sampler_next_report(0, due + 3, &r);
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{500, 1000, 2000, 4000, 8000, 18003, 28006}));
}

// A value of "0" does not switch the sampler off; it selects the 5 ms default. The self-check line
// has to come before the line that announces sampling.
TEST(PcSamplerStart, ZeroPeriodSamplesEveryFiveMilliseconds) {
  use_fresh_children();
  EXPECT_EXIT(
      {
        sampler_table();
        set_switch("PS3_SAMPLE", "0");
        pc_sampler_start();
        child_exit(true, "started");
      },
      ::testing::ExitedWithCode(0), "\\[samp\\] pdata self-check: func_[0-9A-F]{8} at .*\n\\[samp\\] sampling every 5 ms");
}

// Both switches are cleared in the child, so values inherited from the environment cannot start
// the sampler or the poke.
TEST(PcSamplerStart, UnsetStartsNothingAndPrintsNothing) {
  use_fresh_children();
  EXPECT_EXIT(
      {
        set_switch("PS3_SAMPLE", nullptr);
        set_switch("PPU_POKE_ADDR", nullptr);
        tw_stderr_watch w;
        pc_sampler_start();
        child_exit(w.stop().empty(), "silent");
      },
      ::testing::ExitedWithCode(0), "silent: ok");
}

#if !defined(__SANITIZE_THREAD__)
namespace {
// Handshake with the spinning thread: 0 before it arrives, 1 while it spins, 2 to let it go.
std::atomic<int> g_spin_state{0};
void spin_in_guest() {
  g_spin_state.store(1);
  while (g_spin_state.load() != 2) {
  }
}
// Runs on the new thread and reaches the spin loop through func_00015000, so that a generated
// function's return address is on the stack to be found.
void guest_spinner(void*) {
  ppu_context ctx{};
  g_fixture_call = spin_in_guest;
  func_00015000(&ctx);
}
}  // namespace

// The signal the capture uses is deferred by the thread sanitizer: attribution runs
// without it.
TEST(PcSamplerCapture, FindsTheGeneratedFunctionOnACopiedStack) {
  sampler_table();
  host_thread* t = host_thread_start(guest_spinner, nullptr, 0, "spinner");
  // Capturing before the thread is in the loop could copy a stack without the generated caller.
  ASSERT_TRUE(tw_wait_until([] { return g_spin_state.load() == 1; }, 5000));
  uint32_t tid = 0;
  // The kernel id can still read as 0 for a while after the start, so it is polled.
  ASSERT_TRUE(tw_wait_until([&] { return (tid = host_thread_kernel_id(t)) != 0; }, 5000));
  static uint64_t stack[512];
  host_thread_regs regs{};
  // The capture takes the buffer's size in bytes (4096), the sampler below its length in words
  // (512). The sampler is given address 0x10, which no entry covers, so only the copied stack can
  // supply the function.
  ASSERT_TRUE(host_thread_capture(tid, &regs, stack, sizeof stack));
  // The spin loop itself lies in runtime code; the stack holds the generated caller.
  pc_sampler_sample(tid, 0x10, stack, 512);
  // The thread must be released before the join, which would otherwise wait forever.
  g_spin_state.store(2);
  host_thread_join(t);
  tw_stderr_watch w;
  pc_sampler_report();
  std::string out = w.stop();
  EXPECT_NE(out.find("func_00015000  (1)"), std::string::npos) << out;
}
#endif

// One poke has to act like a real store: it changes the word and also cancels a PPU reservation on
// that word and an SPU reservation on the 128-byte line around it.
TEST(PpuPoke, WritesTheWordAndBreaksPpuAndSpuReservations) {
  diag_test_table();
  const uint32_t ea = 0x00200040;
  // The page must be committed first; for 0x00200040 that is the page at 0x00200000.
  ASSERT_TRUE(guest_commit_range(ea & ~0xFFFu, 0x1000));
  ppu_context ctx{};
  ppu_resv_register(&ctx);
  (void)ppu_lwarx(&ctx, ea);
  ASSERT_EQ(ctx.resv_addr, ea);
  // An SPU holding the word's line.
  volatile uint32_t events = 0;
  // The holder reserves the line, not the word: 0x00200040 & ~127 is 0x00200000, so a poke 64
  // bytes into the line must still break it.
  resv_holder h{};
  h.event_status = &events;
  // No thread sleeps on this holder, so its wake callback has nothing to do.
  h.wake = [](resv_holder*) {};
  guest_store_lock();
  resv_holder_register(&h, ea & ~127u);
  guest_store_unlock();
  ASSERT_EQ(resv_holder_set(&h, ea & ~127u), 1);
  EXPECT_TRUE(ppu_poke_once(ea, 0xC0FFEE00));
  EXPECT_EQ(guest_read32(ea), 0xC0FFEE00u);
  EXPECT_NE(ctx.resv_addr, uint64_t(ea));
  EXPECT_EQ(h.resv_valid, 0);
  EXPECT_TRUE(events & kSpuEventLostReservation);
  // The holder and the context live on this function's stack, so both are unregistered before it
  // returns; otherwise the registries would keep pointers to dead objects.
  resv_holder_unregister(&h);
  ppu_resv_unregister(&ctx);
}

// Both pokes must report failure instead of faulting, but only the first prints. The last check
// looks for a second "skipped" after the first one.
TEST(PpuPoke, AWordOnANoAccessPageIsSkippedWithOneMessage) {
  diag_test_table();
  const uint32_t ea = 0x00300000;
  ASSERT_TRUE(vm_guard_pages(ea, 0x1000));
  tw_stderr_watch w;
  EXPECT_FALSE(ppu_poke_once(ea, 1));
  EXPECT_FALSE(ppu_poke_once(ea, 1));
  std::string out = w.stop();
  EXPECT_NE(out.find("[poke] guest 0x00300000 cannot be written: poke skipped"), std::string::npos) << out;
  EXPECT_EQ(out.find("skipped", out.find("skipped") + 1), std::string::npos) << out;
}
