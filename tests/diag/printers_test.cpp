// The error printers: frames mapped to guest functions, the guest view of a thread,
// breadcrumbs and the report of accesses past the bound.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/diag_hooks.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "diag/printers.h"
#include "host/backtrace.h"
#include "tests/diag/diag_fixture.h"
#include "tests/support/test_util.h"

namespace {

// Installs the made-up function table before every case, so frame addresses map to known guest
// functions.
class Printers : public ::testing::Test {
 protected:
  void SetUp() override {
    use_fresh_children();
    diag_test_table();
  }
};

// One list of frames, innermost first, and what each printer must make of it. An empty string
// means that the line appears with its head alone.
struct frames_case {
  const char* what;
  std::vector<uint32_t> offs;  // offsets into the made-up code; ~0u: a frame outside every row
  const char* symbol;          // symbolize_host_pc
  const char* chain;           // the [CHAIN:t] line's rest
  const char* hostbt;          // the [HOSTBT t] line's rest
  const char* guest;           // the second [GCS:t] line's rest
};

// The printers accept different distances from a function's start. The symbolizer takes 0x1FFFF
// and refuses 0x20000, while the chain line still names the function there. The two backtrace
// lines take 0x13FF but leave out 0x8000 and beyond. The symbolizer and the guest line name just
// the innermost match; the others list every frame they accept.
TEST_F(Printers, frames_are_attributed_within_each_printers_bound) {
  const frames_case cases[] = {
      {"offset 0", {kFakeA}, "func_00012000+0x0", " 00012000", " 00012000+0", " func_00012000+0x0"},
      {"0x1FFFF past the start", {kFakeB + 0x1FFFF}, "func_00013000+0x1FFFF", " 00013000", "", ""},
      {"0x20000 past the start", {kFakeB + 0x20000}, "?", " 00013000", "", ""},
      {"runtime code right after a generated function", {kFakeRuntime + 0x10}, "?", "", "", ""},
      {"no generated function", {~0u, ~0u}, "?", "", "", ""},
      {"two frames of one function", {kFakeB + 0x10, kFakeB + 0x20}, "func_00013000+0x10", " 00013000 00013000",
       " 00013000+10 00013000+20", " func_00013000+0x10"},
      {"innermost generated frame first", {~0u, kFakeC + 0x13FF, kFakeA + 0x8000}, "func_00014000+0x13FF",
       " 00014000 00012000", " 00014000+13FF", " func_00014000+0x13FF"},
  };
  for (const frames_case& c : cases) {
    SCOPED_TRACE(c.what);
    int on_the_stack = 0;  // far from every row and without an unwind record
    std::vector<void*> f;
    // ~0u in the table stands for the local variable's address; other values are offsets into the
    // made-up code.
    for (uint32_t o : c.offs) f.push_back(o == ~0u ? static_cast<void*>(&on_the_stack) : fake_pc(o));
    char sym[64];
    symbolize_frames(f.data(), int(f.size()), sym, sizeof sym);
    EXPECT_STREQ(sym, c.symbol);
    testing::internal::CaptureStderr();
    guest_chain_frames("t", f.data(), int(f.size()));
    host_backtrace_frames("t", f.data(), int(f.size()));
    guest_callstack_frames("t", f.data(), int(f.size()));
    std::string out = testing::internal::GetCapturedStderr();
    // The newline is part of the searched text, so extra entries at the end of a line fail the
    // check as well.
    EXPECT_NE(out.find(std::string("[CHAIN:t]") + c.chain + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("[HOSTBT t]") + c.hostbt + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("[GCS:t] host-bt->guest:") + c.guest + "\n"), std::string::npos) << out;
  }
}

// Every frame is printed as an offset from the executable's base, but only the one in kFakeC gets
// a guest name. The null tag is printed as "?".
TEST_F(Printers, callstack_rva_line_names_only_functions_whose_unwind_record_starts_there) {
  void* f[] = {fake_pc(kFakeRuntime + 4), fake_pc(kFakeC + 4)};
  testing::internal::CaptureStderr();
  guest_callstack_frames(nullptr, f, 2);
  std::string out = testing::internal::GetCapturedStderr();
  // The executable may be loaded at a different address in each run, so the expected offsets are
  // computed from its actual base.
  const uintptr_t base = host_executable_base();
  char want[200];
  std::snprintf(want, sizeof want, "[GCS:?] host rva: %llX %llX(f_00014000)\n",
                (unsigned long long)(reinterpret_cast<uintptr_t>(f[0]) - base),
                (unsigned long long)(reinterpret_cast<uintptr_t>(f[1]) - base));
  EXPECT_NE(out.find(want), std::string::npos) << out;
}

// The address 8 bytes in must resolve to the function's start, and to the lower guest address of
// the rows that share it.
TEST_F(Printers, ties_between_rows_of_one_host_address_go_to_the_first_row) {
  uint32_t g;
  uintptr_t h;
  ASSERT_TRUE(nearest_guest_function(reinterpret_cast<uintptr_t>(fake_pc(kFakeA + 8)), &g, &h));
  EXPECT_EQ(g, 0x00012000u);
  EXPECT_EQ(h, reinterpret_cast<uintptr_t>(fake_pc(kFakeA)));
}

// The real stack: fixture functions that call the printers.
std::string g_seen;
// Called from inside a generated function. The symbolizer fills a buffer and prints nothing, so
// its result is kept in g_seen for the case to check; the other three write to stderr.
void print_all() {
  char sym[64];
  symbolize_host_pc(sym, sizeof sym);
  g_seen = sym;
  guest_chain_dump("real");
  guest_callstack_dump("real");
  host_backtrace_dump(nullptr);
}

TEST_F(Printers, a_real_call_stack_names_the_generated_functions_on_it) {
  g_fixture_call = print_all;
  ppu_context ctx{};
  // One self-call puts two frames of func_00015100 on the stack. The chain line and the offset
  // line show both, while the guest line names the function once.
  ctx.gpr[3] = 1;  // func_00015100 calls itself once
  testing::internal::CaptureStderr();
  func_00015100(&ctx);
  std::string out = testing::internal::GetCapturedStderr();
  // The hook is global and would otherwise run print_all for later cases that call a fixture
  // function.
  g_fixture_call = nullptr;
  // rfind with position 0 matches only at the start of the string; the offset after it depends on
  // the build, so it is left open.
  EXPECT_EQ(g_seen.rfind("func_00015100+0x", 0), 0u) << g_seen;
  EXPECT_NE(out.find("[CHAIN:real] 00015100 00015100\n"), std::string::npos) << out;
  EXPECT_EQ(tw_count_of(out, "func_00015100+0x"), 1u) << out;  // the second GCS line names it once
  EXPECT_EQ(tw_count_of(out, "(f_00015100)"), 2u) << out;
  EXPECT_NE(out.find("[HOSTBT ] 00015100+"), std::string::npos) << out;
}

// The test body is called by the test framework alone, so no frame maps to a guest function. The
// lines are still printed, which tells "nothing found" apart from "not run".
TEST_F(Printers, without_generated_code_on_the_stack_lines_hold_only_their_heads) {
  char sym[64];
  symbolize_host_pc(sym, sizeof sym);
  EXPECT_STREQ(sym, "?");
  testing::internal::CaptureStderr();
  guest_chain_dump(nullptr);
  guest_callstack_dump("none");
  breadcrumb_dump("semwait");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[CHAIN:?]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[GCS:none] host-bt->guest:\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("(f_"), std::string::npos) << out;
  EXPECT_NE(out.find("[BC:semwait]:\n"), std::string::npos) << out;
}

// Slot 3 and the last slot, 63, are filled with an address and a call count. The exact comparison
// also proves that slots with a zero count are skipped and that a null tag prints as nothing.
TEST_F(Printers, breadcrumbs_print_the_slots_that_counted_calls) {
  ppu_breadcrumbs[3] = {0x00012340, 2};
  ppu_breadcrumbs[63] = {0x00015000, 7};
  testing::internal::CaptureStderr();
  breadcrumb_dump(nullptr);
  std::string out = testing::internal::GetCapturedStderr();
  // The slots are global, so they are cleared for the cases that follow.
  ppu_breadcrumbs[3] = ppu_breadcrumbs[63] = {};
  EXPECT_EQ(out, "[BC:]: t3=00012340(2) t63=00015000(7)\n");
}

// ---- gstack_dump ----

constexpr uint32_t kStack = 0x00300000;

// Back-chain frames climbing from sp: frame i at sp + 0x100 * i, each saving lr[i].
void put_chain(uint32_t sp, const std::vector<uint32_t>& lrs) {
  for (size_t i = 0; i < lrs.size(); i++) {
    // The links and saved return addresses are 64-bit big-endian values, so their low words sit 4
    // bytes in. With sp 0x00300000, frame 0 stores its link 0x00300100 at 0x00300004, and its
    // return address goes to 0x00300114, which is 20 bytes into the next frame.
    uint32_t f = sp + uint32_t(0x100 * i), b = f + 0x100;
    guest_write32(f + 4, b);
    guest_write32(b + 20, lrs[i]);
  }
}

std::string gstack(const ppu_context* c, const char* tag) {
  testing::internal::CaptureStderr();
  gstack_dump(c, tag);
  return testing::internal::GetCapturedStderr();
}

std::string line_of(const std::string& out, const std::string& head) {
  size_t p = out.find(head);
  if (p == std::string::npos) return "<none>";
  return out.substr(p + head.size(), out.find('\n', p) - p - head.size());
}

// The dump has two ways to find callers: following the back chain, and scanning the stack for
// words that look like return addresses. The chain accepts 0x00015100 at offset 0; the scan leaves
// out offset 0, as with 0x00015000, and repeated words.
TEST_F(Printers, gstack_prints_registers_raw_stack_chain_and_scan) {
  ppu_context c{};
  // The upper halves are all 7, so the expected lines show that only the low 32 bits of a register
  // are printed.
  for (int i = 0; i < 32; i++) c.gpr[i] = 0x100000000ull * 7 + i;
  c.gpr[1] = kStack;
  c.lr = 0x00015044;
  c.tid = 5;
  put_chain(kStack, {0x00013010, 0x00008000, kTestCodeEnd, 0x00015100});
  guest_write32(kStack + 8, 0x00014008);  // a code word on the stack
  guest_write32(kStack + 12, 0x00014008);  // the same again: printed once
  guest_write32(kStack + 16, 0x00015000);  // offset 0: not a return address
  std::string out = gstack(&c, "t");
  EXPECT_NE(out.find("[GSTACK:t] sp=0x00300000 cia=0x00000000 lr=0x00015044 r3=0x00000003 r4=0x00000004 "
                     "r5=0x00000005 r28=0x0000001C r29=0x0000001D r31=0x0000001F r30=0x0000001E r13=0x0000000D tid=5\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("      r8 : 00000008 00000009 0000000A 0000000B 0000000C 0000000D 0000000E 0000000F\n"),
            std::string::npos)
      << out;
  // Each word prints as a space and eight digits, so 36 characters cover four words: the link's
  // upper and lower half, then the two planted code words.
  EXPECT_EQ(line_of(out, "      rawstk:").substr(0, 36), " 00000000 00300100 00014008 00014008");
  // Frames 2 and 3 save words outside the code: they count but add nothing.
  EXPECT_EQ(line_of(out, "[GSTACK:t] chain:"), " func_00013000+0x10 func_00015100+0x0");
  EXPECT_EQ(line_of(out, "[GSTACK:t] sp=0x00300000:"), " func_00014000+0x8 func_00013000+0x10");
}

// Two limits keep a damaged chain from running on: at most 24 of the 30 frames are printed, and a
// link that does not lead upward ends the walk.
TEST_F(Printers, gstack_chain_stops_where_it_stops_climbing_and_after_24_frames) {
  ppu_context c{};
  c.gpr[1] = kStack;
  std::vector<uint32_t> lrs(30);
  // Starting at i + 1 keeps every return address off the function's first instruction and makes
  // them all different.
  for (uint32_t i = 0; i < 30; i++) lrs[i] = 0x00013000 + 4 * (i + 1);
  put_chain(kStack, lrs);
  EXPECT_EQ(tw_count_of(line_of(gstack(&c, "long"), "[GSTACK:long] chain:"), " func_"), 24u);
  // Frames 0 to 2 still climb and give three entries; the link of frame 3 now leads from
  // 0x00300300 back to 0x00300200, which would loop without the check.
  guest_write32(kStack + 0x300 + 4, kStack + 0x200);  // the fourth frame points back down
  EXPECT_EQ(tw_count_of(line_of(gstack(&c, "loop"), "[GSTACK:loop] chain:"), " func_"), 3u);
}

// The three pointers are a no-access page, an address never committed, and one 8 bytes below the
// top of the 32-bit space, where adding an offset can wrap to 0. Each must give lines with heads
// only.
TEST_F(Printers, gstack_never_commits_or_faults_on_a_stale_stack_pointer) {
  const uint32_t guard = 0x00500000;
  ASSERT_TRUE(vm_guard_pages(guard, 0x10000));
  const uint32_t uncommitted = 0x6D000000;
  for (uint32_t sp : {guard, uncommitted, 0xFFFFFFF8u}) {
    ppu_context c{};
    c.gpr[1] = sp;
    std::string out = gstack(&c, "stale");
    EXPECT_EQ(line_of(out, "      rawstk:"), "");
    EXPECT_EQ(line_of(out, "[GSTACK:stale] chain:"), "");
  }
  // Looking at the address must not have committed its page as a side effect.
  EXPECT_FALSE(guest_is_committed(uncommitted, 1));
}

TEST_F(Printers, a_stack_near_the_bound_ends_its_lines_after_one_report) {
  // Written while no bound is set; the word lies 16 bytes below the bound that follows.
  guest_write32(0x1FFFFFF0, 0x00014008);
  vm_set_fast_limit(0x20000000);
  ppu_context c{};
  // From 0x1FFFFFF0 four words fit below 0x20000000. The raw dump prints those four and stops at
  // the fifth, and the scan stops at the same address, so there is one report from each.
  c.gpr[1] = 0x1FFFFFF0;
  std::string out = gstack(&c, "edge");
  // The bound is global, so it is lifted before the checks and for later cases.
  vm_set_fast_limit(0);
  EXPECT_EQ(line_of(out, "      rawstk:"), " 00014008 00000000 00000000 00000000");
  EXPECT_EQ(line_of(out, "[GSTACK:edge] sp=0x1FFFFFF0:"), " func_00014000+0x8");
  EXPECT_EQ(tw_count_of(out, "[vm] OOB access 0x20000000 (+4)\n"), 2u) << out;  // raw stack, scan
}

// The dump must return before it reads a register; not even the line heads appear.
TEST_F(Printers, a_null_context_prints_nothing) { EXPECT_EQ(gstack(nullptr, "x"), ""); }

// All 45 calls return 1, printed or not. The 40th report is for i = 39, address 0x30000027.
TEST_F(Printers, out_of_bounds_reports_stop_at_40_and_the_first_3_carry_host_frames) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 45; i++) EXPECT_EQ(vm_oob_report(0x30000000u + i, 4), 1);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(out, "[vm] OOB access"), 40u);
  EXPECT_NE(out.find("[vm] OOB access 0x30000027 (+4)\n"), std::string::npos);
  // The fourth report splits the output: at least three innermost host frames must come before it,
  // and no host frame line may follow it.
  size_t fourth = out.find("[vm] OOB access 0x30000003");
  ASSERT_NE(fourth, std::string::npos);
  EXPECT_GE(tw_count_of(out.substr(0, fourth), "[vm-oob]   #0  rva=0x"), 3u) << out;
  EXPECT_EQ(out.find("[vm-oob]", fourth), std::string::npos);
}

}  // namespace
