/*
 * Checks the table that maps guest addresses to host functions, the indirect calls that look their
 * target up in it, and the native memmove on guest memory. Several guest functions push their own
 * address to a shared list, so a test can see which of them ran and in what order. A call test
 * sets CTR and registers in a context, calls, then compares r3, that list, the per-thread call
 * state or the text on stderr. Tests that need a switch set it inside a child process, because the
 * environment and the switch cache belong to the whole process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/resv.h"
#include "core/vm.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_util.h"

namespace {

// Children re-execute this binary, so that they start with every switch unread.
void use_fresh_children() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// The variable is set before the cache is reset, so the next read of the switch finds the new
// value even if an earlier read was already cached. The change lasts for the rest of the process,
// so call this only inside an EXPECT_EXIT child.
void set_switch(const char* name, const char* value) {
  setenv(name, value, 1);
  env_cache_reset();
}

// Gives the parent two things to check: the exit code, and a verdict line for its regex. _Exit
// runs no destructors or atexit handlers and need not flush streams, hence the explicit flush
// before it.
[[noreturn]] void child_exit(bool ok, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, ok ? "ok" : "FAILED");
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

// Guest addresses in the order their functions ran. SetUp empties it, and a test that makes
// several separate checks has to clear it between them.
std::vector<uint32_t> g_ran;

// Fixture guest functions in the generated form.
void func_00012340(ppu_context* ctx) {
  g_ran.push_back(0x00012340);
  ctx->gpr[3] = 0x1234;
}
void func_00012400(ppu_context* ctx) {
  g_ran.push_back(0x00012400);
  ctx->gpr[3] = 0x2400;
}
// A chain of tail branches: 12500 -> 12504 -> 12508.
void func_00012508(ppu_context* ctx) {
  g_ran.push_back(0x00012508);
  ctx->gpr[3] = 0x2508;
}
// A tail branch doesn't call: it leaves the next function in tail_call_slot and returns, and
// whoever made the call runs the slot until it stays empty. The host stack therefore doesn't grow
// along the chain.
void func_00012504(ppu_context* ctx) {
  g_ran.push_back(0x00012504);
  ppu_tb.tail_call_slot = func_00012508;
}
void func_00012500(ppu_context* ctx) {
  g_ran.push_back(0x00012500);
  ppu_tb.tail_call_slot = func_00012504;
}
// Calls itself through bctrl until the runtime refuses.
int g_depth_reached;
// The counter goes up on entry, so it counts the calls that got through and not the refused one.
// CTR is loaded again at each level because ppu_icall takes its target from there.
void func_00012600(ppu_context* ctx) {
  g_depth_reached++;
  ctx->ctr = 0x00012600;
  ctx->lr = 0x00012610;
  ppu_icall(ctx);
  ppu_drain_tail(ctx);
}

// Rebuilds the function table, the run list and the context for each test, so rows registered by
// one test are gone in the next. A threadsafe death test child runs the test again from its start,
// so SetUp has run there too and the statement inside EXPECT_EXIT can use ctx and the registered
// functions.
class Icall : public ::testing::Test {
 protected:
  void SetUp() override {
    use_fresh_children();
    tw_test_guest_space();
    ppu_func_hash_clear();
    ppu_func_register(0x00012340, func_00012340);
    ppu_func_register(0x00012400, func_00012400);
    ppu_func_register(0x00012500, func_00012500);
    ppu_func_register(0x00012504, func_00012504);
    ppu_func_register(0x00012508, func_00012508);
    ppu_func_register(0x00012600, func_00012600);
    g_ran.clear();
    ctx = ppu_context{};
    // The reports print this id, and the expected texts contain tid=1.
    ctx.tid = 1;
  }
  ppu_context ctx{};
};

}  // namespace

// A slot is the low 18 bits of address times an odd multiplier. 227761 leaves 1 when divided by 4,
// so 0x00010000 lands in slot 0x10000. 0x00050000 hashes there too, finds it taken and goes to
// 0x10001.
TEST(FuncHash, slots_follow_the_multiplier_and_probe_linearly) {
  ppu_func_hash_clear();
  EXPECT_EQ(ppu_func_slot(0x00010000), (0x00010000u * 227761u) & 0x3FFFFu);
  uint32_t s = ppu_func_slot(0x00010000);
  ppu_func_register(0x00010000, func_00012340);
  ppu_func_register(0x00050000, func_00012400);  // same slot: 0x40000 * odd keeps the low 18 bits
  ASSERT_EQ(ppu_func_slot(0x00050000), s);
  EXPECT_EQ(ppu_func_hash_addr[s], 0x00010000u);
  EXPECT_EQ(ppu_func_hash_addr[(s + 1) & 0x3FFFF], 0x00050000u);
  EXPECT_EQ(ppu_func_lookup(0x00050000), func_00012400);
  // 0x00090000 hashes to the same slot as well, so this lookup has to pass two rows with other
  // addresses before it may answer that there is none.
  EXPECT_EQ(ppu_func_lookup(0x00090000), nullptr);
  // Replacing keeps the count.
  EXPECT_EQ(ppu_func_hash_count, 2u);
  ppu_func_register(0x00010000, func_00012500);
  EXPECT_EQ(ppu_func_hash_count, 2u);
  EXPECT_EQ(ppu_func_lookup(0x00010000), func_00012500);
  // Probing wraps at the end of the table.
  uint32_t last = 0;
  while (ppu_func_slot(last) != 0x3FFFF) last++;
  // The odd multiplier gives each of the 0x40000 lowest addresses a slot of its own, so the search
  // above ends below 0x40000. Adding 0x40000 keeps the low 18 bits: the second row also starts at
  // slot 0x3FFFF, finds it full and must land in slot 0.
  ppu_func_register(last, func_00012340);
  ppu_func_register(last + 0x40000, func_00012400);
  EXPECT_EQ(ppu_func_hash_addr[0], last + 0x40000);
  EXPECT_EQ(ppu_func_lookup(last + 0x40000), func_00012400);
}

TEST(FuncHash, registering_a_null_function_changes_nothing) {
  ppu_func_hash_clear();
  // Two addresses on one slot: the second row sits behind the first in the probe chain.
  ppu_func_register(0x00010000, func_00012340);
  ppu_func_register(0x00050000, func_00012400);
  // The address already has a function, and a null must not blank it: the lookup of 0x00050000
  // probes past this row. The null for 0x00090000 tests the other case, an address without a row,
  // which must not take a slot or raise the count.
  ppu_func_register(0x00010000, nullptr);
  ppu_func_register(0x00090000, nullptr);
  EXPECT_EQ(ppu_func_lookup(0x00010000), func_00012340);
  EXPECT_EQ(ppu_func_lookup(0x00050000), func_00012400);
  EXPECT_EQ(ppu_func_lookup(0x00090000), nullptr);
  EXPECT_EQ(ppu_func_hash_count, 2u);
}

// Fills all 262144 slots, then registers six more addresses. Each of the six is dropped, but only
// the first four are reported.
TEST(FuncHash, a_full_table_drops_rows_with_four_reports) {
  ppu_func_hash_clear();
  // Consecutive addresses times an odd multiplier reach each slot exactly once, so the table fills
  // up without a single collision and the loop stays fast.
  for (uint32_t i = 0; i < kFuncHashSlots; i++) ppu_func_register(0x01000000 + i, func_00012340);
  ASSERT_EQ(ppu_func_hash_count, kFuncHashSlots);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 6; i++) ppu_func_register(0x00000100 + 4 * i, func_00012400);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(out, "[ppu] function table full (262144/262144) -- raise PPU_HASH_BITS; 0x"), 4);
  EXPECT_NE(out.find("; 0x00000100 dropped\n"), std::string::npos);
  // A full table has no empty slot to stop the probe, so the lookup of an absent address must also
  // end after going round once. The row checked next shows that the drops overwrote nothing there.
  EXPECT_EQ(ppu_func_lookup(0x00000100), nullptr);
  EXPECT_EQ(ppu_func_lookup(0x01000000 + 777), func_00012340);
}

TEST(FuncHash, fill_registers_rows_in_order_until_a_zero_row) {
  ppu_func_hash_clear();
  const ppu_func_row rows[] = {{0x00012340, func_00012340, "func_00012340"},
                               {0x00012400, func_00012400, "func_00012400"},
                               {0x00012340, func_00012500, "func_00012340"},  // later row wins
                               {0, nullptr, nullptr},
                               {0x00012600, func_00012600, "func_00012600"}};
  // The count covers all five rows, so it is the zero row at index 3 that ends the fill, and
  // 0x00012600 behind it stays unregistered. The third row replaces the first, which leaves two
  // rows in the table.
  ppu_func_table_fill_rows(rows, 5);
  EXPECT_EQ(ppu_func_lookup(0x00012340), func_00012500);
  EXPECT_EQ(ppu_func_lookup(0x00012400), func_00012400);
  EXPECT_EQ(ppu_func_lookup(0x00012600), nullptr);
  EXPECT_EQ(ppu_func_hash_count, 2u);
}

// With a count of 0 and a null first row the fill has nothing to add. This holds only while
// QOWR_MEMFIX is off, since that switch makes the same fill install a function.
TEST(FuncHash, the_empty_generated_set_registers_nothing) {
  ppu_func_hash_clear();
  ASSERT_EQ(ppu_func_table_count, 0u);
  ASSERT_EQ(ppu_func_table[0].fn, nullptr);
  ppu_func_table_fill();
  EXPECT_EQ(ppu_func_hash_count, 0u);
}

// The address isn't in the generated set, which is empty here, so the fill itself must add the
// row. This suite has no fixture, so the test asks for fresh children on its own.
TEST(FuncHash, memfix_switch_installs_the_native_memmove) {
  use_fresh_children();
  EXPECT_EXIT(
      {
        set_switch("QOWR_MEMFIX", "1");
        ppu_func_hash_clear();
        ppu_func_table_fill();
        child_exit(ppu_func_lookup(0x0036FA74) == ppu_native_memmove, "memfix");
      },
      ::testing::ExitedWithCode(0), "\\[ppu\\] QOWR_MEMFIX: overrode func_0036FA74 with native memmove\n.*memfix: ok");
}

// Walks the outcomes of an indirect call. A registered target runs; a null one is reported and
// leaves r3 alone; an unregistered CTR with a registered r2 counts as a swapped OPD and runs r2;
// 0x20000000 is skipped with r3 set to 0; another unknown address is reported with r3 untouched.
TEST_F(Icall, targets_resolve_or_fail_as_the_call_contract_says) {
  // The null row points r12 here, and its report must quote the code word. The function at
  // 0x00012400 must still not run, because PPU_OPD_RECOVER is off.
  tw_test_put_opd(0x00300000, 0x00012400, 0x00400000);
  struct row {
    const char* what;
    uint32_t ctr, r2, r12;
    uint32_t want_r3;
    std::vector<uint32_t> want_ran;
    const char* line;
  } rows[] = {
      {"registered", 0x00012340, 0, 0, 0x1234, {0x00012340}, nullptr},
      {"null", 0, 0, 0x00300000, 0x77, {}, "r12(opd)=0x00300000 opd[0]=0x00012400 (r3=0x00000077 r4=0x00000000 tid=1) -- returning with r3 untouched\n"},
      {"swapped opd", 0x00400000, 0x00012340, 0, 0x1234, {0x00012340},
       "[ppu] OPD-swap fixup: ctr=0x00400000 not a func, using r2=0x00012340\n"},
      {"garbage", 0x20000000, 0, 0, 0, {},
       "[ppu] garbage vcall -> 0x20000000 this=0x00000077 (uninit/stale object) -- no-op, r3=0\n"},
      {"unresolved", 0x00A00000, 0, 0, 0x77, {}, "[ppu] unresolved indirect call -> 0x00A00000 (tid=1 lr=0x00012348)\n"},
  };
  for (const row& r : rows) {
    g_ran.clear();
    ctx.ctr = r.ctr;
    ctx.gpr[2] = r.r2;
    ctx.gpr[12] = r.r12;
    // A marker that tells the outcomes apart: 0x77 afterwards means r3 was left alone, 0 that the
    // call was turned into a no-op, 0x1234 that func_00012340 ran.
    ctx.gpr[3] = 0x77;
    ctx.lr = 0x00012348;
    testing::internal::CaptureStderr();
    ppu_icall(&ctx);
    ppu_drain_tail(&ctx);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(uint32_t(ctx.gpr[3]), r.want_r3) << r.what;
    EXPECT_EQ(g_ran, r.want_ran) << r.what;
    if (r.line) {
      EXPECT_NE(out.find(r.line), std::string::npos) << r.what << ": " << out;
    }
    // The refused calls must balance the depth as well. A path that returned without giving its
    // level back would creep towards the recursion cap.
    EXPECT_EQ(ppu_tb.call_depth, 0) << r.what;
    EXPECT_EQ(ppu_tb.current, &ctx) << r.what;
  }
  // The swapped OPD was put right: r2 is the target word, CTR the function.
  ctx.ctr = 0x00400000;
  ctx.gpr[2] = 0x00012340;
  ppu_icall(&ctx);
  EXPECT_EQ(ctx.gpr[2], 0x00400000u);
  EXPECT_EQ(ctx.ctr, 0x00012340u);
}

// With the switch on, a null CTR is replaced by the first word of the OPD in r12. The second OPD
// holds 0x00012402, which is not aligned to an instruction, so that call must run nothing and
// leave r3 at 5.
TEST_F(Icall, opd_recovery_runs_the_code_word_of_r12) {
  EXPECT_EXIT(
      {
        set_switch("PPU_OPD_RECOVER", "1");
        tw_test_put_opd(0x00300000, 0x00012400, 0x00400000);
        tw_test_put_opd(0x00300010, 0x00012402, 0);  // not a multiple of 4
        ctx.gpr[12] = 0x00300000;
        ppu_icall(&ctx);
        bool ok = g_ran == std::vector<uint32_t>{0x00012400} && ctx.gpr[3] == 0x2400;
        ctx.gpr[12] = 0x00300010;
        ctx.gpr[3] = 5;
        ppu_icall(&ctx);
        ok = ok && g_ran.size() == 1 && ctx.gpr[3] == 5;
        child_exit(ok, "recover");
      },
      ::testing::ExitedWithCode(0), "OPD-RECOVER: ctr=0 -> dispatching opd\\[0\\]=0x00012400\n(.|\n)*recover: ok");
}

// The detailed report is limited to four per counter. Seven calls with tid 1 give four reports and
// one closing notice; tid 70 uses another counter, so it is still reported although tid 1 has used
// up its share.
TEST_F(Icall, null_calls_are_reported_four_times_per_thread) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 7; i++) ppu_icall(&ctx);
  ctx.tid = 70;  // ids from 64 on share the counter of id 0
  ppu_icall(&ctx);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(out, "[null-call] guest called a NULL function pointer (near lr=0x00000000, tid=1)"), 4);
  EXPECT_EQ(tw_count_of(out, "[null-call] tid=1: further null calls not shown\n"), 1);
  EXPECT_EQ(tw_count_of(out, "tid=70) r3="), 1);
  // This line has no such limit here: seven calls with tid 1 and one with tid 70 make eight.
  EXPECT_EQ(tw_count_of(out, "[ppu] bctr to NULL"), 8);
}

// Each of the three ways to start a function must run the whole chain before it returns. If one
// left the slot filled, the next call on this thread could run a stale function.
TEST_F(Icall, tail_branches_are_drained_by_every_caller) {
  using caller = void (*)(ppu_context*);
  caller callers[] = {
      [](ppu_context* c) { c->ctr = 0x00012500; ppu_icall(c); },
      [](ppu_context* c) { c->ctr = 0x00012500; ppu_icall_dispatch(c); },
      [](ppu_context* c) { ppu_call_drain(func_00012500, c); },
  };
  for (caller call : callers) {
    g_ran.clear();
    call(&ctx);
    EXPECT_EQ(g_ran, (std::vector<uint32_t>{0x00012500, 0x00012504, 0x00012508}));
    EXPECT_EQ(ppu_tb.tail_call_slot, nullptr);
    EXPECT_EQ(ctx.gpr[3], 0x2508u);
  }
}

// The outer call and the nested ones enter func_00012600 4001 times. The next call is skipped and
// its report gives the same 4001. Every level then returns, so the depth must be back at 0.
TEST_F(Icall, nested_calls_stop_at_the_recursion_cap) {
  ctx.ctr = 0x00012600;
  testing::internal::CaptureStderr();
  ppu_icall(&ctx);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_depth_reached, 4001);
  EXPECT_EQ(tw_count_of(out, "[ppu] recursion cap @0x00012600 depth=4001 -- skipping\n"), 1);
  EXPECT_EQ(ppu_tb.call_depth, 0);
}

// The stuck check counts calls to one target in a row, so a change of target starts it again. Each
// target is called 2500 times here, more than the 2000 that end a run when they come without a
// break.
TEST_F(Icall, alternating_unresolved_targets_never_get_stuck) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5000; i++) {
    ctx.ctr = (i & 1) ? 0x00A00000 : 0x00B00000;
    ppu_icall(&ctx);
  }
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(out, "FATAL"), 0);
  // Unlike the register dump and the notice about missing handlers, this line is printed for each
  // failed call: half of 5000.
  EXPECT_EQ(tw_count_of(out, "[ppu] unresolved indirect call -> 0x00A00000"), 2500);
  EXPECT_EQ(tw_count_of(out, "host_ra="), 3);  // the first three are dumped
  EXPECT_EQ(tw_count_of(out, "no HLE handlers are registered"), 1);
}

// The limit is exact: 2000 calls in a row return, and the next one ends the process with code 3.
// The line printed in between proves that the run didn't stop early.
TEST_F(Icall, a_stuck_target_ends_the_run_with_exit_code_3) {
  EXPECT_EXIT(
      {
        ctx.ctr = 0x00A00000;
        for (int i = 0; i < 2000; i++) ppu_icall(&ctx);
        std::fprintf(stderr, "alive after 2000\n");
        ppu_icall(&ctx);
      },
      ::testing::ExitedWithCode(3),
      "alive after 2000\n\\[ppu\\] FATAL: stuck calling 0x00A00000 \\(2000 times\\) -- aborting run\n"
      "(.|\n)*\\[ppu\\]   tid=1 lr=0x00000000 r2=0x00000000");
}

// The switch accepts a hexadecimal value: five calls return and the sixth ends the run. r9 holds a
// guest address, so the final report must also show what it points at.
TEST_F(Icall, stuck_limit_comes_from_its_switch) {
  EXPECT_EXIT(
      {
        set_switch("PPU_STUCKMAX", "0x5");
        ctx.ctr = 0x00A00000;
        ctx.gpr[9] = 0x00300000;
        for (int i = 0; i < 5; i++) ppu_icall(&ctx);
        std::fprintf(stderr, "alive after 5\n");
        ppu_icall(&ctx);
      },
      ::testing::ExitedWithCode(3), "alive after 5\n.*stuck calling 0x00A00000 \\(5 times\\)(.|\n)*r9=0x00300000 -> ");
}

// With the switch on, an unaligned target, a very low one and 0x40000000 become no-ops with r3 set
// to 0, as 0x20000000 is even without it. The aligned 0x00A00000 must stay an ordinary unresolved
// call, which the r3 of 9 shows.
TEST_F(Icall, noop_bad_vcall_widens_what_counts_as_garbage) {
  EXPECT_EXIT(
      {
        set_switch("PPU_NOOP_BAD_VCALL", "1");
        bool ok = true;
        for (uint32_t t : {0x00A00002u, 0x0000FF00u, 0x40000000u, 0x20000000u}) {
          ctx.ctr = t;
          ctx.gpr[3] = 9;
          ppu_icall(&ctx);
          ok = ok && ctx.gpr[3] == 0;
        }
        ctx.ctr = 0x00A00000;
        ctx.gpr[3] = 9;
        ppu_icall(&ctx);
        child_exit(ok && ctx.gpr[3] == 9, "garbage");
      },
      ::testing::ExitedWithCode(0), "garbage: ok");
  // Without the switch (this process never set it) those are unresolved, r3 untouched.
  for (uint32_t t : {0x00A00002u, 0x0000FF00u, 0x40000000u}) {
    // 0x20000000 is missing from this list because it counts as garbage without the switch too.
    ctx.ctr = t;
    ctx.gpr[3] = 9;
    ppu_icall(&ctx);
    EXPECT_EQ(ctx.gpr[3], 9u) << std::hex << t;
  }
}

namespace {
// Changes r31 and r2 and then branches on to another function. The check must name r31 only, and
// name the address that was called, not the one the tail branch ended in.
void func_00012700(ppu_context* ctx) {
  ctx->gpr[31] = 2;
  ctx->gpr[2] = 0xBAD;
  ppu_tb.tail_call_slot = func_00012340;
}
uint64_t g_r2_seen;
void func_00012704(ppu_context* ctx) { g_r2_seen = ctx->gpr[2]; }
// Spoils r2 ahead of its tail branch, so that func_00012704 sees 0xBAD unless the drain loop puts
// the caller's value back.
void func_00012708(ppu_context* ctx) {
  ctx->gpr[2] = 0xBAD;
  ppu_tb.tail_call_slot = func_00012704;
}
}  // namespace

// The pattern is anchored at both ends, so stderr may hold one report for three calls and nothing
// else.
TEST_F(Icall, callee_saved_check_reports_a_changed_register_once) {
  EXPECT_EXIT(
      {
        set_switch("PPU_CSCHECK", "1");
        ppu_func_register(0x00012700, func_00012700);
        for (int i = 0; i < 3; i++) {
          ctx.ctr = 0x00012700;
          // Set back for each call: r31 would otherwise hold 2 before and after the later calls,
          // and there would be no change left to suppress.
          ctx.gpr[31] = 1;
          ppu_icall(&ctx);
        }
        child_exit(true, "cscheck");
      },
      ::testing::ExitedWithCode(0), "^\\[cscheck\\] target 0x00012700 changed: r31 00000001->00000002\ncscheck: ok\n$");
}

TEST_F(Icall, tocfix_restores_r2_ahead_of_each_drained_function) {
  EXPECT_EXIT(
      {
        set_switch("PPU_TOCFIX", "1");
        ppu_func_register(0x00012708, func_00012708);
        ctx.ctr = 0x00012708;
        ctx.gpr[2] = 0x00400000;
        ppu_icall(&ctx);
        child_exit(g_r2_seen == 0x00400000, "tocfix");
      },
      ::testing::ExitedWithCode(0), "tocfix: ok");
}

// Thread 65 is found at index 1, which is 65 modulo 64. The null call counters differ: there, ids
// from 64 on go to index 0. Two calls leave a count of 2 and the address of the second.
TEST_F(Icall, breadcrumbs_keep_the_last_target_per_thread) {
  EXPECT_EXIT(
      {
        set_switch("PS3_BREADCRUMB", "1");
        ctx.tid = 65;
        ctx.ctr = 0x00012340;
        ppu_icall(&ctx);
        ctx.ctr = 0x00012400;
        ppu_icall(&ctx);
        child_exit(ppu_breadcrumbs[1].last_target == 0x00012400 && ppu_breadcrumbs[1].calls == 2, "crumbs");
      },
      ::testing::ExitedWithCode(0), "crumbs: ok");
}

// The address filter is applied before the count: calls to 0x00012340 print nothing and don't use
// up the two traces. Of four matching calls the first two are shown.
TEST_F(Icall, call_trace_prints_matching_calls_up_to_its_count) {
  EXPECT_EXIT(
      {
        set_switch("PS3_CALLTRACE", "2");
        set_switch("PS3_CALLTRACE_TO", "0x00012400");
        for (int i = 0; i < 4; i++) {
          ctx.ctr = 0x00012340;
          ppu_icall(&ctx);
          ctx.ctr = 0x00012400;
          // The trace prints r5 as a signed number, so this must appear as -3. Its r3 is the
          // 0x1234 left by the call just before.
          ctx.gpr[5] = uint64_t(-3);
          ppu_icall(&ctx);
        }
        child_exit(true, "trace");
      },
      ::testing::ExitedWithCode(0),
      "^(\\[CALL\\] -> 0x00012400 r3=0x00001234 r4=0x00000000 r5=-3 lr=0x00000000 from=[^ ]+ tid=1\n"
      "\\[CALL\\]    r28=[^\n]*\n){2}trace: ok\n$");
}

// While the gate file exists, calls are counted per target. The first call after its removal
// prints the profile, with five calls for 0x00012340, and the pattern allows no further row before
// the verdict.
TEST_F(Icall, gate_profile_is_printed_when_the_gate_file_goes_away) {
  // A folder of this test's own: runs side by side never share the gate file.
  const std::filesystem::path dir = tw_test_temp_dir("tw_icall_gate_");
  std::string gate = (dir / "gate").string();
  EXPECT_EXIT(
      {
        std::ofstream(gate) << "x";
        set_switch("PS3_ICALL_GATE", gate.c_str());
        for (int i = 0; i < 5; i++) {
          ctx.ctr = 0x00012340;
          ppu_icall(&ctx);
        }
        std::filesystem::remove(gate);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ctx.ctr = 0x00012400;
        ppu_icall(&ctx);
        child_exit(true, "gate");
      },
      ::testing::ExitedWithCode(0), "\\[icall\\] tid=1 target=0x00012340 calls=5 ret0=0\ngate: ok");
  // The overload with an error code doesn't throw, so a failed cleanup can't fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(NativeMemmove, copies_overlapping_ranges_and_stays_inside_the_guest_space) {
  tw_test_guest_space();
  ppu_context ctx{};
  for (uint32_t i = 0; i < 16; i++) guest_write8(0x00200000 + i, uint8_t(i));
  ctx.gpr[3] = 0x00200004;
  ctx.gpr[4] = 0x00200000;
  ctx.gpr[5] = 8;
  ppu_native_memmove(&ctx);
  EXPECT_EQ(ctx.gpr[3], 0x00200004u);
  // Source and destination overlap by four bytes. A plain ascending copy would overwrite source
  // byte 4 with 0 before reading it, so index 4 would read 0 instead of 4.
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(guest_read8(0x00200004 + i), i);
  // A count far past the end of the space is cut at the end.
  guest_write32(0x00210000, 0xA1B2C3D4);
  ctx.gpr[3] = 0xFFFFFFFC;
  ctx.gpr[4] = 0x00210000;
  // The low 32 bits are zero, so a count narrowed to 32 bits would copy nothing. Taken whole, it
  // is cut to the four bytes left from 0xFFFFFFFC.
  ctx.gpr[5] = 0xFFFFFFFF00000000ull;
  ppu_native_memmove(&ctx);
  EXPECT_EQ(guest_read32(0xFFFFFFFC), 0xA1B2C3D4u);
  ctx.gpr[3] = 0x00220000;
  ctx.gpr[4] = 0xFFFFFF00;
  // Now the source is what runs out: 0x100 bytes remain from 0xFFFFFF00, so the word at 0xFFFFFFFC
  // is the last one copied and lands at 0x002200FC.
  ctx.gpr[5] = 0x100000;
  ppu_native_memmove(&ctx);
  EXPECT_EQ(guest_read32(0x220000 + 0xFC), 0xA1B2C3D4u);
  EXPECT_FALSE(guest_is_committed(0x00230000, 1));  // nothing past 0x100 bytes was written
}

TEST(NativeMemmove, reports_copies_onto_the_watched_word) {
  tw_test_guest_space();
  ppu_context ctx{};
  guest_write32(0x00200008, 0x0BADF00D);
  ctx.gpr[3] = 0x400240A0;
  ctx.gpr[4] = 0x00200000;
  ctx.gpr[5] = 0x10;
  testing::internal::CaptureStderr();
  ppu_native_memmove(&ctx);
  // This copy starts four bytes past the watched word at 0x400240A8 and so misses it. The exact
  // comparison below fails if it prints anything.
  ctx.gpr[3] = 0x400240AC;
  ppu_native_memmove(&ctx);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "[memfix] copy dst=0x400240A0 src=0x00200000 n=0x10 -> 0x400240A8 gets src[0x00200008]=0x0BADF00D\n");
  EXPECT_EQ(guest_read32(0x400240A8), 0x0BADF00Du);
}

namespace {
uint64_t g_r4_seen;
void func_000DBD84(ppu_context* ctx) { g_r4_seen = ctx->gpr[4]; }
}  // namespace

// Three calls show the order of choice. With r4 at 0 and nothing stored at r29 + 0x18F4, the value
// of the switch is used; a word stored there wins over it; an r4 of 5 is passed through.
TEST_F(Icall, rtcfg_switch_supplies_r4_from_the_config_block_or_its_value) {
  EXPECT_EXIT(
      {
        set_switch("MUNE_FORCE_RTCFG", "0x1234");
        ppu_func_register(0x000DBD84, func_000DBD84);
        ctx.gpr[29] = 0x00300000;
        ctx.ctr = 0x000DBD84;
        ppu_icall(&ctx);
        bool ok = g_r4_seen == 0x1234;
        guest_write32(0x00300000 + 0x18F4, 0x777);
        ctx.gpr[4] = 0;
        ppu_icall(&ctx);
        ok = ok && g_r4_seen == 0x777;
        ctx.gpr[4] = 5;  // only a zero r4 is supplied
        ppu_icall(&ctx);
        child_exit(ok && g_r4_seen == 5, "rtcfg");
      },
      ::testing::ExitedWithCode(0), "r4 <- 0x00001234 \\(forced\\)\n(.|\n)*r4 <- 0x00000777(.|\n)*rtcfg: ok");
}

namespace {
struct test_exit {};
// Leaves by an exception, so the code after the call in ppu_icall isn't reached and the depth must
// be given back during unwinding.
void func_0005F000(ppu_context*) { throw test_exit{}; }
}  // namespace

// The suite is spelled ICall because googletest doesn't allow TEST and TEST_F in one suite.
// Without the fixture, the test sets up the guest space and registers its function itself.
TEST(ICall, an_exit_unwinding_through_indirect_calls_gives_their_depth_back) {
  tw_test_guest_space();
  ppu_func_register(0x0005F000, func_0005F000);
  ppu_context ctx{};
  ctx.ctr = 0x0005F000;
  int before = ppu_tb.call_depth;
  EXPECT_THROW(ppu_icall(&ctx), test_exit);
  EXPECT_EQ(ppu_tb.call_depth, before);
  // The context is a local of this test, so the thread must not keep a pointer to it.
  ppu_tb.current = nullptr;
}

// Three unresolved calls come first because the first three are dumped in full. The expected
// vtable of 00000000 shows that a word on the guard page reads as 0. The last call checks that
// looking at an untouched address doesn't commit its page.
TEST_F(Icall, reports_that_follow_guest_pointers_never_fault_on_a_no_access_page) {
  // r3, r12 and the stack words are whatever the guest left there; a report that reads
  // through them must not end the run when one points at a guard page.
  EXPECT_EXIT(
      {
        const uint32_t guard = 0x6B041000;
        bool ok = vm_guard_pages(guard, 0x1000);
        ctx.gpr[3] = guard + 0x10;  // the object chain of the unresolved-call dump
        ctx.gpr[5] = guard;         // a register scanned for the target word
        ctx.gpr[9] = guard;         // the words the stuck report prints
        ctx.gpr[1] = guard - 0x20;  // stack words run into the guard page
        ctx.ctr = 0x00A00000;
        for (int i = 0; i < 3; i++) ppu_icall(&ctx);
        ctx.ctr = 0;
        ctx.gpr[12] = guard + 0x100;  // a null call's OPD
        ppu_icall(&ctx);
        ok = ok && !guest_is_committed(0x6C000000, 1);
        ctx.gpr[3] = 0x6C000000;  // never touched: reads as 0 and stays uncommitted
        ctx.ctr = 0x00B00000;
        ppu_icall(&ctx);
        child_exit(ok && !guest_is_committed(0x6C000000, 1), "peek");
      },
      ::testing::ExitedWithCode(0), "CHAIN obj=6B041010  \\*\\(obj\\)=vtable=00000000(.|\n)*peek: ok");
}

namespace {
int g_line_broken;
void line_written(void*) { g_line_broken++; }
}  // namespace

// Two copies of 0x100 bytes: the first covers the watched line at 0x00240080 and must call the
// callback once, the second starts just behind that line and must not call it again.
TEST(NativeMemmove, a_copy_onto_a_reserved_line_breaks_the_reservation) {
  tw_test_guest_space();
  resv_watch w{};
  guest_store_lock();
  resv_watch_add(&w, 0x00240080, line_written, nullptr);
  guest_store_unlock();
  ppu_context ctx{};
  guest_write32(0x00250000, 0x11223344);
  ctx.gpr[3] = 0x00240000;  // covers 0x240000-0x2400FF: the watched line and its neighbour
  ctx.gpr[4] = 0x00250000;
  ctx.gpr[5] = 0x100;
  ppu_native_memmove(&ctx);
  EXPECT_EQ(g_line_broken, 1);
  EXPECT_EQ(guest_read32(0x00240000), 0x11223344u);
  ctx.gpr[3] = 0x00240100;  // past the line: nothing to break
  ppu_native_memmove(&ctx);
  EXPECT_EQ(g_line_broken, 1);
  // The watch is a local variable, so it has to be taken off before the test returns; like adding
  // it, this is done under the store lock.
  guest_store_lock();
  resv_watch_remove(&w);
  guest_store_unlock();
}
