/*
 * Checks how guest loads and stores split between an inline path straight to guest memory and a
 * slow path that adds hooks, reports and special cases. The fixture prepares the guest space and
 * opens both fast flags, then a test makes accesses and judges them by guest memory, by the
 * per-width spin slots that slow loads leave behind, or by captured stderr. Cases that must not
 * leak a switch, or that end in a signal, run in a death-test child judged by its exit status and
 * output. The window limit, line bitmap and raw-SPU hooks are shared by the whole process, so
 * tests that set them put them back.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "host/memory.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"

namespace {

// Switches are read once per process, so cases that set one run in a fresh process.
// Children re-execute this binary, so that they start with every switch unread.
void use_fresh_children() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// The order matters: the variable is set first, then the cached values are dropped, then the fast
// flags are computed again from the new environment. A test that adds a second variable with a
// plain setenv has to call env_cache_reset itself.
void set_switch(const char* name, const char* value) {
  setenv(name, value, 1);
  env_cache_reset();
  vm_fast_flags_init();
}

// Ends a death-test child with a verdict the parent matches by text and exit code. _Exit skips
// atexit handlers, static destructors and stdio flushing, hence the explicit flush before it.
[[noreturn]] void child_exit(bool ok, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, ok ? "ok" : "FAILED");
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

class Vm : public ::testing::Test {
 protected:
  void SetUp() override {
    use_fresh_children();
    tw_test_guest_space();
    vm_read_fast = vm_write_fast = 1;
    // Follows the flag writes because the fixture sets the flags directly instead of going through
    // vm_fast_flags_init.
    vm_fast_window_sync();
  }
};

}  // namespace

// An access is inline only if all its bytes lie from 0x00010000 up to, but not including,
// 0xE0000000. Four bytes at 0xDFFFFFFC end exactly at the top and pass; at 0xDFFFFFFD the last
// byte falls outside. The exception is the word at 0x20002008: a 4-byte load there goes slow,
// while a store or a load of another width stays inline.
TEST_F(Vm, fast_window_decides_inline_or_slow_at_its_edges) {
  struct row {
    uint32_t ea;
    int n;
    bool load_inline, store_inline;
  } rows[] = {
      {0xDFFFFFFC, 4, true, true},   {0xDFFFFFFD, 4, false, false}, {0xDFFFFFF8, 8, true, true},
      {0xDFFFFFF9, 8, false, false}, {0xDFFFFFFF, 1, true, true},   {0xE0000000, 1, false, false},
      {0x00010000, 4, true, true},   {0x0000FFFF, 1, false, false}, {0x0000FFFF, 4, false, false},
      {0x00000000, 4, false, false}, {0x00001000, 2, false, false}, {0x20002008, 4, false, true},
      {0x20002008, 2, true, true},   {0x20002008, 8, true, true},   {0x20002004, 4, true, true},
      {0xE0040000, 4, false, false}, {0xFFFFFFFC, 4, false, false}, {0x0FE00000, 8, true, true},
  };
  for (const row& r : rows) {
    EXPECT_EQ(vm_load_inline(r.ea, r.n), r.load_inline) << std::hex << r.ea << " n=" << r.n;
    EXPECT_EQ(vm_store_inline(r.ea, r.n), r.store_inline) << std::hex << r.ea << " n=" << r.n;
  }
}

// The limit can lower the top of the window but not raise it: 0xF0000000 still ends it at
// 0xE0000000. A limit of 0x8000 lies below the 0x10000 floor, so the window is empty.
TEST_F(Vm, bound_moves_the_window_top) {
  struct row {
    uint32_t limit, ea;
    int n;
    bool inline_;
  } rows[] = {
      {0x20000000, 0x1FFFFFFC, 4, true}, {0x20000000, 0x1FFFFFFD, 4, false}, {0x00008000, 0x00010000, 1, false},
      {0x00010004, 0x00010000, 4, true}, {0x00010004, 0x00010001, 4, false},
      {0x00020000, 0x0001FFF8, 8, true}, {0x00020000, 0x0001FFF9, 8, false}, {0x00020000, 0x0000FFF8, 8, false},
      {0xF0000000, 0xDFFFFFFC, 4, true}, {0xF0000000, 0xDFFFFFFD, 4, false}, {0xDFFFFFFF, 0xDFFEFFFB, 4, true},
  };
  for (const row& r : rows) {
    vm_set_fast_limit(r.limit);
    EXPECT_EQ(vm_load_inline(r.ea, r.n), r.inline_) << std::hex << r.limit << " " << r.ea;
  }
  // Zero restores the default top. The stored value is relative to the floor: 0xE0000000 - 0x10000
  // = 0xDFFF0000, so a check can compare ea - 0x10000 with the top minus the access width.
  vm_set_fast_limit(0);
  EXPECT_EQ(vm_window_top, 0xDFFF0000);
}

TEST_F(Vm, out_of_line_copies_follow_the_same_rule) {
  guest_write32(0x00123450, 0xCAFEF00D);
  // The out-of-line helpers take the base and the highest allowed start offset as arguments, so
  // each call passes the window top less its own width.
  int64_t w = vm_window_top;
  EXPECT_EQ(vm_ool_load32(vm_base, w - 4, 0x00123450), 0xCAFEF00Du);
  vm_ool_store16(vm_base, w - 2, 0x00123454, 0xBEEF);
  EXPECT_EQ(guest_read16(0x00123454), 0xBEEF);
  vm_ool_store64(vm_base, w - 8, 0x00123458, 0x0102030405060708ull);
  EXPECT_EQ(vm_ool_load64(vm_base, w - 8, 0x00123458), 0x0102030405060708ull);
  // The loaded value does not matter here; the address left in the spin slot proves the path.
  // Slots go by width: 0 for 8 bits, 1 for 16, 2 for 32 and 3 for 64.
  vm_ool_load32(vm_base, w - 4, kGcmRefRegister);
  EXPECT_EQ(ppu_tb.spin[2].last_ea, kGcmRefRegister);  // took the slow path
  vm_ool_load8(vm_base, w - 1, 0xFFFF);
  EXPECT_EQ(ppu_tb.spin[0].last_ea, 0xFFFFu);
}

TEST_F(Vm, reference_register_reaches_the_slow_path_only_for_word_loads) {
  guest_write32(kGcmRefRegister, 0x00000007);
  // Guest memory is big-endian, so the upper half of the word 0x00000007 is 0. The 16-bit slot
  // still holding 0xFFFFFFFF shows that this load did not pass through the slow path.
  EXPECT_EQ(vm_ld16(kGcmRefRegister), 0u);
  EXPECT_EQ(ppu_tb.spin[1].last_ea, 0xFFFFFFFFu);
  EXPECT_EQ(vm_ld32(kGcmRefRegister), 7u);
  EXPECT_EQ(ppu_tb.spin[2].last_ea, kGcmRefRegister);
}

TEST_F(Vm, every_diagnostic_switch_closes_its_direction) {
  const char* reads[] = {"PPU_RWATCH", "PPU_FORCE_READ_ADDR", "QOWR_RWATCH", "PPU_RVAL",
                         "PPU_RVAL64", "PPU_HOTMAP",          "PPU_HOTREAD", "PPU_SPINBT"};
  const char* writes[] = {"PPU_WVAL", "PPU_WWATCH", "PT", "PPU_STEP_CENSUS"};
  for (const char* n : reads) {
    set_switch(n, "");
    EXPECT_EQ(vm_read_fast, 0u) << n;
    EXPECT_EQ(vm_write_fast, 1u) << n;
    EXPECT_FALSE(vm_store_inline(0x00100000, 4)) << n;  // stores need both flags
    // Removing the variable does not change the flags by itself. The next set_switch computes them
    // again with only its own name set, so each switch is judged alone.
    unsetenv(n);
  }
  for (const char* n : writes) {
    set_switch(n, "1");
    EXPECT_EQ(vm_read_fast, 1u) << n;
    EXPECT_EQ(vm_write_fast, 0u) << n;
    unsetenv(n);
  }
  // A name that is not a diagnostic switch forces one more computation, which shows both
  // directions open again and leaves them open for later tests.
  set_switch("TW_UNRELATED", "1");
  EXPECT_EQ(vm_read_fast, 1u);
  EXPECT_EQ(vm_write_fast, 1u);
}

// The store lies well outside the watched range 0x100000 to 0x100100 and still goes slow, because
// the flag closes the whole direction instead of testing addresses inline. It must still reach
// memory.
TEST_F(Vm, write_watch_sends_every_store_to_the_slow_path_and_keeps_loads_inline) {
  EXPECT_EXIT(
      {
        set_switch("PPU_WWATCH", "0x100000:0x100100");
        bool ok = !vm_store_inline(0x00200000, 4) && vm_load_inline(0x00200000, 4) && vm_write_fast == 0;
        vm_st32(0x00200000, 0x11223344);
        ok = ok && guest_read32(0x00200000) == 0x11223344 && vm_write_hook_flag == 1;
        child_exit(ok, "wwatch");
      },
      ::testing::ExitedWithCode(0), "wwatch: ok");
}

TEST_F(Vm, divert_words_and_marked_lines_close_the_store_window) {
  // Either divert word closes the inline store path while it is non-zero, and loads ignore both.
  // Each word has to be cleared before stores go inline again.
  vm_divert_set_null_sweep(1);
  EXPECT_FALSE(vm_store_inline(0x00100000, 4));
  EXPECT_TRUE(vm_load_inline(0x00100000, 4));
  vm_divert_set_spu_atom(0x00300000);
  vm_divert_set_null_sweep(0);  // the other word still diverts
  EXPECT_FALSE(vm_store_inline(0x00100000, 1));
  vm_divert_set_spu_atom(0);
  EXPECT_TRUE(vm_store_inline(0x00100000, 1));
  // One bit for each 128-byte line of the 4 GiB guest space: 2^32 / 128 / 8 is 4 MiB.
  std::vector<uint8_t> bitmap(4u << 20);
  uint32_t line = 0x00100080;
  // Each byte covers 1 KiB, that is eight lines. For 0x00100080 the byte index is 0x400 and the
  // bit is 0x2001 & 7 = 1.
  bitmap[line >> 10] |= uint8_t(1u << ((line >> 7) & 7));
  resv_line_bitmap = bitmap.data();
  // Offset 0x7C is the last word of the marked line, so it goes slow, while the words directly
  // after and before the line stay inline. A mark must not spill onto its neighbours.
  EXPECT_FALSE(vm_store_inline(line + 0x7C, 4));
  EXPECT_TRUE(vm_store_inline(line + 0x80, 4));
  EXPECT_TRUE(vm_store_inline(line - 4, 4));
  vm_st32(line + 8, 0xA5A5A5A5);  // marked line: written under the coherence lock
  EXPECT_EQ(guest_read32(line + 8), 0xA5A5A5A5u);
  // The global pointer only borrows the vector's storage. It has to be cleared before the vector
  // goes out of scope, or later stores would consult freed memory.
  resv_line_bitmap = nullptr;
  EXPECT_TRUE(vm_store_inline(line, 4));
}

// The per-function form keeps base and bounds in locals; it must decide as the
// global form does, see a bitmap published after it was made, and see the sweep
// its own slow-path store raised.
TEST_F(Vm, function_window_follows_the_global_rules) {
  vm_window w;
  const uint32_t edges[] = {0xDFFFFFFC, 0xDFFFFFFD, 0x00010000, 0x0000FFFF, 0x20002008, 0x20002004};
  for (uint32_t ea : edges) {
    // The bounds test of the per-function form is not relied on to exclude the reference register,
    // so the comparison adds that exclusion itself.
    EXPECT_EQ(w.load_ok(ea, 4) && ea != kGcmRefRegister, vm_load_inline(ea, 4)) << std::hex << ea;
    EXPECT_EQ(w.store_ok(ea, 4), vm_store_inline(ea, 4)) << std::hex << ea;
  }
  w.st32(0x00100010, 0x01020304);
  w.st16(0x00100014, 0x0506);
  w.st8(0x00100016, 0x07);
  w.st64(0x00100018, 0x08090A0B0C0D0E0Full);
  EXPECT_EQ(w.ld32(0x00100010), 0x01020304u);
  EXPECT_EQ(w.ld16(0x00100014), 0x0506u);
  EXPECT_EQ(w.ld8(0x00100016), 0x07u);
  EXPECT_EQ(w.ld64(0x00100018), 0x08090A0B0C0D0E0Full);
  std::vector<uint8_t> bitmap(4u << 20);
  uint32_t line = 0x00100080;
  bitmap[line >> 10] |= uint8_t(1u << ((line >> 7) & 7));
  // Published after w was built, so w passes only if it looks at the global pointer at the time of
  // the store instead of keeping a copy.
  resv_line_bitmap = bitmap.data();
  EXPECT_FALSE(w.store_ok(line + 4, 4));
  EXPECT_TRUE(w.store_ok(line + 0x80, 4));
  resv_line_bitmap = nullptr;
  // The window object exists before the sweep starts. Stores climb from 0x1400 in steps of 0x800
  // to 0xFC00, each within 4 KiB of the one before, so the sweep stays alive. The next one, at
  // 0x10100, is only 0x500 further on: it lies inside the inline window, yet it has to be diverted
  // and dropped.
  EXPECT_EXIT(
      {
        set_switch("PS3_NULL_SWEEP", "1");
        ppu_context ctx{};
        ctx.tid = 7;
        ppu_tb.current = &ctx;
        vm_window fw;
        fw.st32(0x0FF0, 1);  // into the null page: raises the sweep
        for (uint32_t ea = 0x1400; ea < 0x10000; ea += 0x800) fw.st32(ea, 1);  // the sweep climbs
        bool ok = !fw.store_ok(0x00010100, 4);
        fw.st32(0x00010100, 2);  // within 4 KiB of the last: dropped
        ok = ok && guest_read32(0x00010100) == 0;
        child_exit(ok, "window sweep");
      },
      ::testing::ExitedWithCode(0), "window sweep: ok");
}

namespace {
// A flat log with three entries per hook call: address, value, width in bytes.
std::vector<uint32_t> g_rawspu_writes;
// Answers a single register. Returning false leaves *v untouched and makes the load take its value
// from guest memory.
bool rawspu_read(uint32_t ea, uint32_t* v) {
  if (ea != 0xE0040010) return false;
  *v = 0x5A5A0001;
  return true;
}
void rawspu_write(uint32_t ea, uint32_t v, uint32_t width) {
  g_rawspu_writes.push_back(ea);
  g_rawspu_writes.push_back(v);
  g_rawspu_writes.push_back(width);
}
}  // namespace

TEST_F(Vm, raw_spu_problem_area_forwards_word_accesses_after_the_memory_write) {
  vm_rawspu_read_hook = rawspu_read;
  vm_rawspu_write_hook = rawspu_write;
  vm_st32(0xE0040000, 0x11223344);
  EXPECT_EQ(guest_read32(0xE0040000), 0x11223344u);
  ASSERT_EQ(g_rawspu_writes, (std::vector<uint32_t>{0xE0040000, 0x11223344, 4}));
  g_rawspu_writes.clear();
  vm_st32(0xE0000010, 0x55667788);  // local store: memory only
  vm_st16(0xE0140000, 0x1234);      // only word stores reach the writer
  EXPECT_EQ(guest_read32(0xE0000010), 0x55667788u);
  EXPECT_TRUE(g_rawspu_writes.empty());
  EXPECT_EQ(vm_ld32(0xE0040010), 0x5A5A0001u);
  guest_write32(0xE0040014, 0x42);
  EXPECT_EQ(vm_ld32(0xE0040014), 0x42u);  // not handled: memory
  guest_write32(0xE0000020, 0x99);
  EXPECT_EQ(vm_ld32(0xE0000020), 0x99u);
  // Both hooks are process-wide; left in place, they would answer raw-SPU accesses made by later
  // tests.
  vm_rawspu_read_hook = nullptr;
  vm_rawspu_write_hook = nullptr;
}

TEST_F(Vm, never_touched_memory_reads_zero_and_commits_one_granule) {
  // The granule has to be one that nothing else in this process touches, since a commit lasts
  // beyond the test. The assertion below stops the test if that no longer holds.
  const uint32_t granule = 0x6A120000;
  ASSERT_FALSE(guest_is_committed(granule, 0x10000));
  EXPECT_EQ(vm_ld32(granule + 0x3454), 0u);
  EXPECT_TRUE(guest_is_committed(granule, 0x10000));
  EXPECT_FALSE(guest_is_committed(granule - 0x10000, 0x10000));
  EXPECT_FALSE(guest_is_committed(granule + 0x10000, 0x10000));
  EXPECT_EQ(vm_read64(0xE0500000), 0u);  // slow path too
  EXPECT_TRUE(guest_is_committed(0xE0500000, 0x10000));
  EXPECT_FALSE(guest_is_committed(0xE0510000, 1));
  // The two first touches above account for at least two faults. The check is a lower bound
  // because the counter belongs to the process and may already hold earlier ones.
  EXPECT_GE(vm_access_violation_count, 2u);
}

TEST_F(Vm, threads_racing_on_a_fresh_granule_all_resume) {
  // The loser of a commit race faults on a granule that is committed by the time its
  // handler looks; it must resume, not pass the fault on.
  constexpr int kThreads = 8, kGranules = 256;
  const uint32_t base = 0x70000000;
  std::atomic<int> go{0};
  std::atomic<uint64_t> sum{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      // A start gate: no thread goes on until all eight have arrived, which makes them likely to
      // hit the first fresh granule together.
      go.fetch_add(1);
      while (go.load() < kThreads) {
      }
      uint64_t s = 0;
      for (int g = 0; g < kGranules; g++) {
        // Each thread owns eight bytes per granule, loading the first word and storing the second.
        // No load ever sees a store, so the sum must stay 0.
        uint32_t ea = base + uint32_t(g) * 0x10000 + uint32_t(t) * 8;
        s += vm_ld32(ea);
        vm_st32(ea + 4, 1);
      }
      sum.fetch_add(s);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(sum.load(), 0u);
  EXPECT_TRUE(guest_is_committed(base, uint64_t(kGranules) * 0x10000));
  // Spot check of the store by thread 3 in granule 17, at 0x7011001C.
  EXPECT_EQ(guest_read32(base + 0x10000 * 17 + 3 * 8 + 4), 1u);
}

// The address is volatile so that the compiler cannot treat the write as a known bad access and
// change it. The fault handler has to pass this fault on, leaving the process to die by SIGSEGV.
TEST_F(Vm, faults_outside_the_guest_space_are_not_swallowed) {
  EXPECT_EXIT(
      {
        static volatile uintptr_t where = 16;
        *reinterpret_cast<volatile int*>(where) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

// The counterpart of the commit race: here too the page is already committed when the fault
// arrives, but resuming would only fault again forever. The handler has to tell a protected page
// from a lost race.
TEST_F(Vm, a_write_to_a_read_only_committed_page_is_not_swallowed) {
  EXPECT_EXIT(
      {
        guest_write32(0x6A300000, 1);
        host_mem_protect(vm_base + 0x6A300000, 0x1000, HOST_PROT_READ);
        vm_base[0x6A300010] = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

namespace {
// Runs in the faulting child; its line on stderr is what shows that the fault was recognised as a
// guard hit and at which address.
void guard_hit(uint32_t ea, void*) { std::fprintf(stderr, "guard hit 0x%08X\n", ea); }
}  // namespace

TEST_F(Vm, guard_pages_stay_closed_whatever_touches_their_granule) {
  const uint32_t guard = 0x6B011000;  // granule 0x6B010000, never touched before
  ASSERT_FALSE(guest_is_committed(0x6B010000, 1));
  ASSERT_TRUE(vm_guard_pages(guard, 0x1000));
  EXPECT_TRUE(vm_is_guard_page(guard));
  EXPECT_TRUE(vm_is_guard_page(guard + 0xFFF));
  EXPECT_FALSE(vm_is_guard_page(guard - 1));
  EXPECT_FALSE(vm_is_guard_page(guard + 0x1000));
  // The words directly below and above the guard page, at 0x6B010FFC and 0x6B012000. Touching them
  // commits the granule around the guard, and that must not open the guard page itself.
  vm_st32(guard - 4, 0x01020304);
  vm_st32(guard + 0x1000, 0x05060708);
  EXPECT_EQ(vm_ld32(guard - 4), 0x01020304u);
  EXPECT_EQ(vm_ld32(guard + 0x1000), 0x05060708u);
  // An explicit commit of the whole granule succeeds although it includes the guard page, which
  // has to stay closed.
  EXPECT_TRUE(guest_commit_range(0x6B010000, 0x10000));
  vm_guard_fault_hook = guard_hit;
  // The re-executed child runs this test from its start up to the death test, so the guard, the
  // neighbouring stores and the hook are set up there again.
  EXPECT_EXIT({ vm_st32(guard + 0x10, 1); }, ::testing::KilledBySignal(SIGSEGV), "guard hit 0x6B011010");
  EXPECT_EXIT(
      {
        [[maybe_unused]] static volatile uint64_t sink;
        sink = vm_ld8(guard + 0xFFF);
      },
      ::testing::KilledBySignal(SIGSEGV), "guard hit 0x6B011FFF");
}

// The first touch at 0x6B020000 commits a granule whose last page is already guarded, and the
// commit that follows covers two granules. The final write must still hit the guard, or committing
// would have undone the protection.
TEST_F(Vm, guard_page_of_a_fresh_granule_survives_a_neighbour_first_touch) {
  // Another thread may touch the granule for the first time after the guard exists.
  EXPECT_EXIT(
      {
        vm_guard_fault_hook = guard_hit;
        vm_guard_pages(0x6B02F000, 0x1000);  // last page of granule 0x6B020000
        vm_base[0x6B020000] = 7;
        guest_commit_range(0x6B020000, 0x20000);
        vm_base[0x6B02F000] = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "guard hit 0x6B02F000");
}

TEST_F(Vm, spin_detector_reports_at_the_200000th_repeat_and_starts_again) {
  struct row {
    uint64_t (*load)(uint32_t);
    uint32_t ea;
    int slot;
    const char* line;
  } rows[] = {
      {vm_read16, 0xE0000100, 1, "[HOTREAD16] spinning on 0xE0000100\n"},
      {vm_read8, 0xE0000104, 0, "[HOTREAD8] spinning on 0xE0000104 val=0x00 tid="},
      {vm_read32, kGcmRefRegister, 2, "[HOTREAD] GCM control spin: put=0x00000001 get=0x00000002 ref=0x00000003 (addr 0x20002008)"},
      {vm_read32, 0xE0000108, 2, "[HOTREAD] spinning on 0xE0000108 (=0x00000000) guest cia=0x00000000 lr=0x00000000"},
      {vm_read64, 0xE0000110, 3, "[HOTREAD64] spinning on 0xE0000110 (=0x0000000000000000) guest-fn="},
  };
  guest_write32(0x20002000, 1);
  guest_write32(0x20002004, 2);
  guest_write32(0x20002008, 3);
  for (const row& r : rows) {
    testing::internal::CaptureStderr();
    // The first load only records the address, so 200000 loads make 199999 repeats and no report.
    // One more load makes the 200000th repeat, which reports and sets the count back to 0.
    for (int i = 0; i < 200000; i++) r.load(r.ea);
    std::string before = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tw_count_of(before, "spin"), 0) << r.line;
    testing::internal::CaptureStderr();
    r.load(r.ea);
    std::string at = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tw_count_of(at, r.line), 1) << at;
    EXPECT_EQ(ppu_tb.spin[r.slot].repeats, 0u);
    r.load(r.ea + 0x10);  // another address starts over
    EXPECT_EQ(ppu_tb.spin[r.slot].last_ea, r.ea + 0x10);
  }
}

// Twenty word loads start at 0x10. The sixteenth, at 0x10 + 4 * 15 = 0x4C, carries the closing
// note, and the remaining four are silent.
TEST_F(Vm, null_page_loads_are_reported_sixteen_times) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 20; i++) vm_ld32(0x10 + 4 * i);
  vm_ld16(0x20);  // 16-bit loads are not reported
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(out, "[null-read] guest read32 from 0x"), 16);
  EXPECT_NE(out.find("[null-read] guest read32 from 0x00000010 (NULL+0x10) by guest-fn=0x"), std::string::npos);
  EXPECT_NE(out.find("from 0x0000004C (NULL+0x4C) by guest-fn=0x00000000  [further NULL reads not reported]\n"),
            std::string::npos);
  EXPECT_EQ(tw_count_of(out, "further NULL reads"), 1);
  EXPECT_EQ(tw_count_of(out, "read16"), 0);
}

// The pattern is anchored at both ends, so any report from either load would make the test fail.
TEST_F(Vm, null_read_switch_0_silences_the_report) {
  EXPECT_EXIT(
      {
        set_switch("PS3_NULL_READ", "0");
        vm_ld32(0x10);
        vm_ld8(0x11);
        child_exit(true, "done");
      },
      ::testing::ExitedWithCode(0), "^done: ok\n$");
}

// The value variable is set after set_switch, so the cache is dropped a second time. The word load
// gets the forced value and the byte load its low byte 0xEF, while the 16-bit load and the
// neighbouring word still read memory.
TEST_F(Vm, forced_read_answers_the_value_without_reading_memory) {
  EXPECT_EXIT(
      {
        set_switch("PPU_FORCE_READ_ADDR", "00100000");
        setenv("PPU_FORCE_READ_VAL", "0xDEADBEEF", 1);
        env_cache_reset();
        guest_write32(0x00100000, 0x01020304);
        guest_write32(0x00100004, 0x05060708);
        bool ok = vm_read_fast == 0 && vm_ld32(0x00100000) == 0xDEADBEEF && vm_ld8(0x00100000) == 0xEF &&
                  vm_ld32(0x00100004) == 0x05060708 && vm_ld16(0x00100000) == 0x0102;
        child_exit(ok, "forced");
      },
      ::testing::ExitedWithCode(0), "forced: ok");
}

TEST_F(Vm, bound_drops_stores_and_reads_zero_past_it) {
  guest_write32(0x1FFFFFF8, 0x77);
  vm_set_fast_limit(0x20000000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vm_ld32(0x1FFFFFFE), 0u);
  vm_st32(0x1FFFFFFC, 1);  // ends exactly at the bound: stored
  vm_st32(0x1FFFFFFE, 2);  // crosses it: dropped
  // Eight bytes from 0x1FFFFFFC end at 0x20000004, past the bound. The store is dropped whole: the
  // first four bytes would fit, yet the word there still reads 1 afterwards.
  vm_st64(0x1FFFFFFC, 3);
  EXPECT_EQ(vm_ld32(0x1FFFFFF8), 0x77u);
  EXPECT_EQ(vm_ld32(0x1FFFFFFC), 1u);
  std::string out = testing::internal::GetCapturedStderr();
  vm_set_fast_limit(0);
  EXPECT_NE(out.find("[vm] OOB access 0x1FFFFFFE (+4)\n"), std::string::npos);
  EXPECT_NE(out.find("[vm] OOB access 0x1FFFFFFE (+4)\n"), std::string::npos);
  EXPECT_NE(out.find("[vm] OOB access 0x1FFFFFFC (+8)\n"), std::string::npos);
  // One line each for the crossing load and the two crossing stores; accesses that end at or below
  // the bound report nothing.
  EXPECT_EQ(tw_count_of(out, "[vm] OOB access"), 3);
  EXPECT_EQ(guest_read32(0x1FFFFFFC), 1u);
}

TEST_F(Vm, stores_into_the_null_page_are_dropped_and_sweeps_contained) {
  vm_st32(0x100, 5);
  vm_st8(0xFFF, 5);
  EXPECT_EQ(guest_read32(0x100), 0u);
  EXPECT_EQ(guest_read8(0xFFF), 0u);
  vm_st32(0x1000, 6);  // above the null page
  EXPECT_EQ(guest_read32(0x1000), 6u);
  // The sweep follows the last dropped address. 0x1400 is 0x410 above 0x0FF0 and 0x2300 is 0xF00
  // above 0x1400, both under 4 KiB, so they are dropped. 0x5000 is 0x2D00 further on, which ends
  // the sweep; the report names 0x2300, the last address dropped.
  EXPECT_EXIT(
      {
        set_switch("PS3_NULL_SWEEP", "1");
        ppu_context ctx{};
        ctx.tid = 7;
        ppu_tb.current = &ctx;
        vm_st32(0x10, 1);
        bool ok = vm_divert_null_sweep != 0;
        vm_st32(0x0FF0, 1);  // the null page itself: dropped, the sweep goes on
        vm_st32(0x1400, 2);  // within 4 KiB of the last: dropped, becomes the last
        vm_st32(0x2300, 3);
        ok = ok && guest_read32(0x1400) == 0 && guest_read32(0x2300) == 0;
        vm_st32(0x5000, 4);  // far away: the sweep ends, the store goes through
        ok = ok && vm_divert_null_sweep == 0 && guest_read32(0x5000) == 4;
        child_exit(ok, "sweep");
      },
      ::testing::ExitedWithCode(0), "sweep contained, ended at 0x00002300\n(.|\n)*sweep: ok");
}

// With the switch at 0 a null-page store is written like any other, so the child reads its 5 back.
TEST_F(Vm, null_write_switch_0_lets_the_store_through) {
  EXPECT_EXIT(
      {
        set_switch("PS3_NULL_WRITE", "0");
        vm_st32(0x100, 5);
        child_exit(guest_read32(0x100) == 5, "through");
      },
      ::testing::ExitedWithCode(0), "through: ok");
}

namespace {
char g_bt[300];
uint32_t g_fn_seen;
// Both queries have to run inside this function, while its own frame is on the host stack to be
// found.
void func_00012340(ppu_context* ctx) {
  ppu_backtrace_text(g_bt);
  g_fn_seen = ppu_guest_fn_of_caller();
  ctx->gpr[3] = 1;
}
}  // namespace

TEST_F(Vm, backtraces_name_the_generated_functions_on_the_stack) {
  ppu_func_register(0x00012340, func_00012340);
  ppu_context ctx{};
  ctx.ctr = 0x00012340;
  ppu_icall(&ctx);
  EXPECT_EQ(ctx.gpr[3], 1u);
  EXPECT_NE(std::string(g_bt).find(" func_00012340+0x"), std::string::npos) << g_bt;
  EXPECT_EQ(g_fn_seen, 0x00012340u);
  // An address a few bytes into the host code must map back to the guest start of the function,
  // since return addresses never point at the entry.
  EXPECT_EQ(host_pc_to_guest(reinterpret_cast<const char*>(&func_00012340) + 4), 0x00012340u);
  uint32_t start = 0;
  EXPECT_EQ(ppu_guest_fn_at(0x00012350, 0x4000, &start), 0x00012340u);
  EXPECT_EQ(start, 0x00012340u);
  // 0x00016340 is exactly 0x4000 past the start. The span is exclusive, so no function is found.
  EXPECT_EQ(ppu_guest_fn_at(0x00016340, 0x4000, &start), 0u);
}

TEST_F(Vm, guard_page_diagnostic_reports_writes_and_clearing) {
  const uint32_t ea = 0x6D000100;
  guest_write32(ea, 0x12345678);
  testing::internal::CaptureStderr();
  vm_guardpage_arm(ea);
  vm_guardpage_arm(ea + 0x1000);  // one guard only
  // All three stores fall on the guarded page and are reported, but only the two at the armed
  // address are marked as watched. Each store also takes effect, and only the change from
  // 0x12345678 to 0 counts as clearing.
  vm_st32(ea + 0x40, 0xAAAA5555);
  vm_st32(ea, 0);
  vm_st32(ea, 9);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(guest_read32(ea + 0x40), 0xAAAA5555u);
  EXPECT_EQ(guest_read32(ea), 9u);
  EXPECT_EQ(tw_count_of(out, "[GUARD] armed on guest 0x6D000100 (host page 0x"), 1);
  EXPECT_EQ(tw_count_of(out, "[GUARD] armed"), 1);
  EXPECT_NE(out.find("[GUARD] WRITE guest=0x6D000140 from RIP rva=0x"), std::string::npos);
  EXPECT_EQ(tw_count_of(out, "<<< watched addr!"), 2);
  EXPECT_EQ(tw_count_of(out, "[GUARD] WRITE"), 3);
  EXPECT_EQ(tw_count_of(out, "[GUARD] CLEARED 0x6D000100: 0x12345678 -> 0\n"), 1);
}

TEST_F(Vm, hle_store_report_prints_sixty_four_times) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 70; i++) vm_hle_store_report(0x100000, 0xAB, 4);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(out, "[ww-hle] 0x00100000 <- 0xAB (w4) from an HLE (libs/)\n"), 64);
}

TEST_F(Vm, trace_switches_report_what_they_watch) {
  // Storing 0 into the lowest byte turns 0x12345678 into the watched 0x12345600, and the first
  // read back reports it. The full word store then writes the same value but drops the record, so
  // the second read prints nothing.
  EXPECT_EXIT(
      {
        set_switch("PT", "0x12345600");
        guest_write32(0x00100000, 0x12345678);
        vm_st8(0x00100003, 0x00);  // the byte store that makes the word equal the value
        vm_read32(0x00100000);     // read back: reported
        vm_st32(0x00100000, 0x12345600);
        vm_read32(0x00100000);  // a full store rewrote it: forgotten
        child_exit(true, "pt");
      },
      ::testing::ExitedWithCode(0),
      "^\\[PT-HIT\\] persistent trunc \\[0x00100000\\]=0x12345600\n  TRUNCATED-BY:[^\n]*\n  READ-BACK-BY:[^\n]*\npt: ok\n$");
  // The watch covers the 128 bytes from 0x00100000. The word at 0x0010007C is the last one inside;
  // the reads at 0x00100080 and 0x000FFFFC fall just outside on either side and stay silent.
  EXPECT_EXIT(
      {
        set_switch("QOWR_RWATCH", "0x00100000");
        guest_write32(0x0010007C, 0xFEED);
        vm_read32(0x0010007C);
        vm_read32(0x00100080);
        vm_read32(0x000FFFFC);
        child_exit(vm_read_fast == 0, "qowr");
      },
      ::testing::ExitedWithCode(0), "^\\[QOWR_RWATCH\\] read32 \\[0x0010007C\\] = 0x0000FEED by[^\n]*\nqowr: ok\n$");
  // Ten matching 32-bit loads give eight lines, so the report has a limit; the 64-bit switch
  // reports separately.
  EXPECT_EXIT(
      {
        set_switch("PPU_RVAL", "0x55");
        setenv("PPU_RVAL64", "0x5500000000", 1);
        env_cache_reset();
        guest_write32(0x00100000, 0x55);
        guest_write64(0x00100008, 0x5500000000ull);
        for (int i = 0; i < 10; i++) vm_ld32(0x00100000);
        vm_ld64(0x00100008);
        child_exit(true, "rval");
      },
      ::testing::ExitedWithCode(0),
      "^(\\[PPU_RVAL\\] read32 \\[0x00100000\\] = 0x00000055 by guest-fn=0x[0-9A-F]{8}\n){8}"
      "\\[PPU_RVAL64\\] read64 \\[0x00100008\\] = 0x0000005500000000 by[^\n]*\nrval: ok\n$");
}

TEST_F(Vm, hot_read_map_names_the_two_busiest_addresses) {
  // The loops make 6000000 and 1999998 loads and one more brings 7999999, so the report comes with
  // the load after "before". By then 0x00100000 has 3000000 + 999999 + 1 = 4000000 loads,
  // 0x00100010 has 3000000 and 0x00100020 has 1000000.
  EXPECT_EXIT(
      {
        set_switch("PPU_HOTMAP", "1");
        // Interleaved, so that no spin detector speaks.
        for (int i = 0; i < 3000000; i++) {
          vm_ld16(0x00100000);
          vm_ld16(0x00100010);
        }
        for (int i = 0; i < 999999; i++) {
          vm_ld16(0x00100000);
          vm_ld16(0x00100020);
        }
        vm_ld16(0x00100000);
        std::fprintf(stderr, "before\n");
        vm_ld16(0x00100020);  // the 8,000,000th
        child_exit(true, "hotmap");
      },
      ::testing::ExitedWithCode(0),
      "^before\n\\[HOTMAP\\] hottest read: 0x00100000 \\(4000000x\\) \\| 2nd 0x00100010 \\(3000000x\\) \\[w=16\\]\n"
      "hotmap: ok\n$");
}

TEST_F(Vm, spin_backtrace_is_printed_once_for_the_named_address) {
  // After the first load, 400000 repeats give two reports for the named address, and only the
  // first is followed by a backtrace. The other address reports once, without one.
  EXPECT_EXIT(
      {
        set_switch("PPU_SPINBT", "E0000100");
        for (int i = 0; i < 400001; i++) vm_ld32(0xE0000100);
        for (int i = 0; i < 200001; i++) vm_ld32(0xE0000200);
        child_exit(true, "spinbt");
      },
      ::testing::ExitedWithCode(0),
      "^\\[HOTREAD\\] spinning on 0xE0000100 [^\n]*\n\\[SPINBT32 0xE0000100\\] rva:( 0x[0-9A-F]+)+\n"
      "\\[HOTREAD\\] spinning on 0xE0000100 [^\n]*\n\\[HOTREAD\\] spinning on 0xE0000200 [^\n]*\nspinbt: ok\n$");
}

namespace {
// A generated loop whose load goes to the slow path every other step (the word above
// the window, in the raw-SPU local store): the values the loop keeps in registers
// across that cold call, integer and floating point, come out as a plain host loop
// computes them.
constexpr uint32_t kInWindow = 0x00100000, kAbove = 0xE0000FF0;
__attribute__((noinline)) void func_0001A400(ppu_context* ctx) {
loop:
  ctx->gpr[6] = vm_ld32(uint32_t(ctx->gpr[4]));
  ctx->gpr[3] += ctx->gpr[6] ^ ctx->gpr[7];
  ctx->gpr[7] = ctx->gpr[7] * 3 + 1;
  ctx->fpr[1] = ctx->fpr[1] * 1.25 + ctx->fpr[2];
  // The XOR swaps one address for the other at each step, so inline and slow loads take turns.
  ctx->gpr[4] ^= kInWindow ^ kAbove;
  ctx->gpr[5] -= 1;
  if (ctx->gpr[5] != 0) goto loop;
}
// A null-page load made by a generated function: its report names that function.
__attribute__((noinline)) void func_0001A500(ppu_context* ctx) { ctx->gpr[3] = vm_ld32(0x40); }
}  // namespace

TEST_F(Vm, a_slow_load_in_a_generated_loop_keeps_the_loops_registers) {
  guest_write32(kInWindow, 0x01020304);
  guest_write32(kAbove, 0xA0B0C0D0);
  ppu_context ctx{};
  ctx.gpr[4] = kInWindow;
  ctx.gpr[5] = 1000;
  ctx.gpr[7] = 5;
  ctx.fpr[1] = 1.0;
  ctx.fpr[2] = -0.75;
  func_0001A400(&ctx);
  // The same loop on host locals, reading through guest_read32 so that the expected values do not
  // depend on the load path under test.
  uint64_t r3 = 0, r7 = 5, r4 = kInWindow;
  double f1 = 1.0;
  for (int i = 0; i < 1000; i++) {
    r3 += guest_read32(uint32_t(r4)) ^ r7;
    r7 = r7 * 3 + 1;
    f1 = f1 * 1.25 + -0.75;
    r4 ^= kInWindow ^ kAbove;
  }
  EXPECT_EQ(ctx.gpr[3], r3);
  EXPECT_EQ(ctx.gpr[7], r7);
  // Exact equality is meant: both loops do the same operations in the same order. The value after
  // n steps is 3 - 2 * 1.25^n, which stays finite over 1000 steps, so no infinity can hide a lost
  // register.
  EXPECT_EQ(ctx.fpr[1], f1);
  EXPECT_EQ(ctx.gpr[4], r4);
  EXPECT_EQ(ctx.gpr[5], 0u);
}

TEST_F(Vm, a_slow_load_names_the_generated_function_that_made_it) {
  // The function is called directly below, not through ppu_icall, so the registration serves only
  // to let the report turn the host caller into a guest address.
  ppu_func_register(0x0001A500, func_0001A500);
  ppu_context ctx{};
  testing::internal::CaptureStderr();
  func_0001A500(&ctx);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[null-read] guest read32 from 0x00000040 (NULL+0x40) by guest-fn=0x0001A500"), std::string::npos)
      << out;
}
