/*
 * Drives the system-call layer the way guest code does: a number in r11, arguments from r3 up, one
 * dispatch, then checks on the r3 result, on guest memory and on captured stdout and stderr. The
 * fixture installs the real table before each case, and many cases then overwrite single slots
 * with tiny handlers of fixed result, so that only the dispatcher and its logging are under test.
 * Switches are read through an environment cache, so a case that sets one resets the cache before
 * its first call. Exact line counts, such as thirty stub lines, rely on each case starting with
 * fresh counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/func_table.h"
#include "core/ppu_thread.h"
#include "core/syscall.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"

namespace {

// Text goes in at kBuf and results come back at kOut. The gap of 0x80000 bytes keeps the longest
// text used here, 20000 bytes, clear of the result word.
constexpr uint32_t kBuf = 0x00400000, kOut = 0x00480000;


// Both halves of this value are non-zero and differ, so a result cut to 32 bits on its way to r3
// would show.
uint64_t answer_big(ppu_context*) { return 0x123456789ABCDEF0ull; }
// The 32-bit error code reaches r3 sign-extended: 0x80010005 becomes 0xFFFFFFFF80010005.
uint64_t answer_esrch(ppu_context*) { return lv2_err(CELL_ESRCH); }
uint64_t answer_einval(ppu_context*) { return lv2_err(CELL_EINVAL); }

// Four nested guest functions in the generated form; the innermost makes the call.
volatile int g_sink = 0;
// The trace case walks the host stack, so each function needs a frame of its own: noinline keeps
// it separate, and the volatile write after the call stops the compiler from turning that call
// into a tail jump that would drop the frame.
[[gnu::noinline]] void func_00020300(ppu_context* ctx) {
  ctx->gpr[11] = 601;
  ppu_syscall(ctx);
  g_sink = 1;
}
[[gnu::noinline]] void func_00020200(ppu_context* ctx) {
  func_00020300(ctx);
  g_sink = 2;
}
[[gnu::noinline]] void func_00020100(ppu_context* ctx) {
  func_00020200(ctx);
  g_sink = 3;
}
// The fourth and outermost frame exists so that the trace case can show that the list stops after
// three.
[[gnu::noinline]] void func_00020000(ppu_context* ctx) {
  func_00020100(ctx);
  g_sink = 4;
}

// Cases may overwrite slots of the shared table freely because SetUp installs it again. The
// context is a member, so registers keep their values between the calls of one case.
struct Syscalls : ::testing::Test {
  ppu_context ctx{};
  void SetUp() override {
    tw_test_guest_space();
    lv2_install_syscalls(lv2_syscall_table);
    // These two values come back in the log lines as tid=1 and as lr= or glr=0x00012344.
    ctx.tid = 1;
    ctx.lr = 0x00012344;
  }
  // Writes text at kBuf and sends it through the terminal call; answers the count written.
  uint32_t tty(const std::string& text, uint64_t n = 403) {
    guest_write_bytes(kBuf, text.data(), text.size());
    // All ones beforehand, so a count read back must have been written by the call itself.
    guest_write32(kOut, 0xFFFFFFFF);
    // The terminal call takes the buffer in r4, the length in r5 and the address of the written
    // count in r6. Its own result must be 0 in each use of this helper.
    EXPECT_EQ(tw_test_syscall(&ctx, n, 0, kBuf, text.size(), kOut), 0u);
    return guest_read32(kOut);
  }
};

// 9999 lies beyond the table and 500 is an empty slot inside it. Both give the guest 0, although
// the marker stored in an empty slot returns an error when it is called itself.
TEST_F(Syscalls, an_empty_slot_or_a_number_beyond_the_table_answers_zero_after_its_stub_line) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(tw_test_syscall(&ctx, 9999, 0x1234), 0u);
  EXPECT_EQ(tw_test_syscall(&ctx, 500, 0x1234), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ppu] lv2_syscall 9999 (stub)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ppu] lv2_syscall 500 (stub)\n"), std::string::npos) << err;
}

// The limit counts calls, not distinct numbers: 40 calls of the same number still print 30 lines.
TEST_F(Syscalls, only_the_first_thirty_stub_calls_are_reported) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 40; i++) tw_test_syscall(&ctx, 777);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(err, "(stub)"), 30u);
}

TEST_F(Syscalls, a_handler_result_reaches_r3_unchanged) {
  // No family owns 600 or 601, so these test handlers displace nothing real.
  lv2_syscall_table[600] = answer_big;
  lv2_syscall_table[601] = answer_esrch;
  EXPECT_EQ(tw_test_syscall(&ctx, 600), 0x123456789ABCDEF0ull);
  EXPECT_EQ(tw_test_syscall(&ctx, 601), 0xFFFFFFFF80010005ull);
  // The dispatcher looks at the low word of r11 only.
  EXPECT_EQ(tw_test_syscall(&ctx, 0x100000000ull + 601), 0xFFFFFFFF80010005ull);
}

TEST_F(Syscalls, the_marker_answers_not_implemented_when_called_directly) {
  testing::internal::CaptureStderr();
  // The marker takes the number for its message from r11, here 77, printed in decimal and as 0x4D.
  // A direct call has to set it by hand.
  ctx.gpr[11] = 77;
  EXPECT_EQ(lv2_syscall_table[77](&ctx), 0xFFFFFFFF80010003ull);
  // With 77 in r11 the dispatcher meets the same empty slot and returns 0 instead of the marker's
  // error.
  EXPECT_EQ(lv2_syscall_dispatch(&ctx), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[LV2] unimplemented syscall 77 (0x4D)"), std::string::npos) << err;
}

// Three failing calls of 601 and one of 602 give two lines, since the repeats of 601 carry the
// same error.
TEST_F(Syscalls, the_error_log_reports_each_pair_of_call_and_error_once) {
  setenv("LV2_ERRDBG", "1", 1);
  // Without this the value cached before setenv could still be in force and the log would stay
  // off.
  env_cache_reset();
  lv2_syscall_table[601] = answer_esrch;
  lv2_syscall_table[602] = answer_einval;
  testing::internal::CaptureStderr();
  // The arguments are three different values, so the expected line also proves that r3, r4 and r5
  // are printed in their order.
  for (int i = 0; i < 3; i++) tw_test_syscall(&ctx, 601, 0x11, 0x22, 0x33);
  tw_test_syscall(&ctx, 602, 1);
  tw_test_syscall(&ctx, lv2sc::sys_tty_read);  // a zero result is never logged
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(err, "[lv2err]"), 2u) << err;
  EXPECT_NE(err.find("[lv2err] syscall 601(r3=0x00000011 r4=0x00000022 r5=0x00000033) -> 0x80010005 lr=0x00012344"),
            std::string::npos)
      << err;
}

// Copies 1 to 4 reach stdout, and copies 2 to 4 also leave a mark on stderr. Copies 5 to 7 are
// only counted, yet each call still reports 12 bytes written, so the guest cannot tell that its
// output was held back.
TEST_F(Syscalls, a_repeated_terminal_line_is_written_four_times_and_then_counted) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::string line = "hello world\n";
  ASSERT_EQ(line.size(), 12u);
  for (int i = 0; i < 7; i++) EXPECT_EQ(tty(line), 12u) << i;
  // A different line ends the run and brings out the summary. Its 7 is the total number of copies,
  // the first included, not the number suppressed.
  EXPECT_EQ(tty("another one\n"), 12u);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(out, line), 4u) << out;
  EXPECT_EQ(tw_count_of(out, "another one\n"), 1u);
  EXPECT_EQ(tw_count_of(err, "[tty] (x2) "), 1u) << err;
  EXPECT_EQ(tw_count_of(err, "[tty] (x3) "), 1u);
  EXPECT_EQ(tw_count_of(err, "[tty] (x4) "), 1u);
  EXPECT_EQ(tw_count_of(err, "(x5)"), 0u);
  EXPECT_NE(err.find("[tty] previous line repeated 7 times\n"), std::string::npos) << err;
}

// Call 988 continues the run that 403 began, which the single (x2) mark proves. A run of two has
// lost no output, so the line that follows prints no summary.
TEST_F(Syscalls, a_short_repeat_is_not_summarised_and_both_terminal_numbers_share_the_state) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  tty("abc\n", 403);
  tty("abc\n", 988);
  tty("xyz\n", 403);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "abc\nabc\nxyz\n");
  EXPECT_EQ(tw_count_of(err, "(x2)"), 1u);
  EXPECT_EQ(tw_count_of(err, "previous line repeated"), 0u);
}

// Of 20000 bytes only 16384 are written, but the guest is told 20000. A guest that loops until all
// its bytes are accepted therefore does not send the rest again.
TEST_F(Syscalls, a_terminal_write_beyond_16384_bytes_is_clamped_but_reports_the_asked_length) {
  std::string big(20000, 'q');
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tty(big), 20000u);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.size(), 16384u);
  EXPECT_NE(err.find("[tty] suspicious len=20000 (buf=0x00400000) clamped"), std::string::npos) << err;
}

// A long run stays visible: besides the first four copies, those whose number is a multiple of
// 1000 are written and marked. Copy 999 leaves no mark.
TEST_F(Syscalls, every_thousandth_copy_of_a_repeated_line_is_written_again) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2500; i++) ASSERT_EQ(tty("tick\n"), 5u) << i;
  // Ends the run so that the summary with the total of 2500 is printed while stderr is still
  // captured.
  tty("tock\n");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(out, "tick\n"), 6u) << out;  // copies 1-4, 1000 and 2000
  EXPECT_EQ(tw_count_of(err, "[tty] (x1000) "), 1u);
  EXPECT_EQ(tw_count_of(err, "[tty] (x2000) "), 1u);
  EXPECT_EQ(tw_count_of(err, "(x999)"), 0u);
  EXPECT_NE(err.find("[tty] previous line repeated 2500 times\n"), std::string::npos);
}

// The total of two writes cannot tell all the cases apart: 2 x 16384 and two clamped writes of
// 16385 both give 32768 bytes. The marks on stderr settle it, (x2) for deduplication, which
// reaches up to 127 bytes, and the suspicious-length line for the clamp, which starts at 16385.
TEST_F(Syscalls, the_length_bounds_of_deduplication_and_of_the_clamp) {
  struct row {
    size_t len;
    size_t written_of_two;  // bytes written by two identical writes
    bool clamped;
  } rows[] = {{127, 254, false}, {128, 256, false}, {16384, 32768, false}, {16385, 32768, true}};
  for (const row& r : rows) {
    // The letter depends on the length, so neighbouring rows differ in content too: 127 % 26 is
    // 23, which gives 'x', and 128 gives 'y'.
    std::string text(r.len, char('a' + r.len % 26));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tty(text), uint32_t(r.len));
    EXPECT_EQ(tty(text), uint32_t(r.len));
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.size(), r.written_of_two) << r.len;
    EXPECT_EQ(err.find("(x2)") != std::string::npos, r.len <= 127) << r.len << err;
    EXPECT_EQ(err.find("suspicious len=") != std::string::npos, r.clamped) << r.len;
  }
}

TEST_F(Syscalls, terminal_bytes_beyond_the_guest_bound_are_not_read) {
  // The count word has to lie below the lowered bound, so it sits under kBuf instead of at kOut.
  constexpr uint32_t kLowOut = 0x00300000;
  guest_write_bytes(kBuf, "abcdefgh", 8);
  guest_write32(kLowOut, 0);
  // The bound falls in the middle of the eight bytes: "abcd" lies below it and "efgh" does not.
  // The call asks for 200 bytes and still reports 200.
  vm_set_fast_limit(kBuf + 4);
  testing::internal::CaptureStdout();
  EXPECT_EQ(tw_test_syscall(&ctx, lv2sc::sys_tty_write, 0, kBuf, 200, kLowOut), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  vm_set_fast_limit(0);
  EXPECT_EQ(out, "abcd");
  EXPECT_EQ(guest_read32(kLowOut), 200u);
}

// Four threads send different lines at once. How many copies are suppressed depends on their
// interleaving, so the checks fix the shape of each line and a range for the number of lines, not
// an exact output.
TEST_F(Syscalls, concurrent_terminal_writes_share_one_repeat_state) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int k = 0; k < 4; k++) {
    // Each thread's text is stored before any thread starts, in a buffer 0x1000 bytes from the
    // next, so the threads share no guest bytes.
    std::string line = "thread line " + std::to_string(k) + "\n";
    guest_write_bytes(kBuf + 0x1000 * (k + 1), line.data(), line.size());
  }
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; k++)
    ts.emplace_back([k] {
      // Registers belong to one guest thread, so each host thread needs its own context. The count
      // words are 8 bytes apart for the same reason.
      ppu_context c{};
      uint32_t buf = kBuf + 0x1000 * (k + 1), out = kOut + 0x100 + 8 * k;
      std::string line = "thread line " + std::to_string(k) + "\n";
      for (int i = 0; i < 200; i++) {
        c.gpr[11] = 403;
        c.gpr[4] = buf;
        c.gpr[5] = line.size();
        c.gpr[6] = out;
        ppu_syscall(&c);
        // A wrong count ends the process at once. A fatal gtest assertion would only return from
        // this lambda and let the other threads go on.
        if (guest_read32(out) != line.size()) std::abort();
      }
    });
  for (auto& t : ts) t.join();
  std::string out = testing::internal::GetCapturedStdout();
  // Ends the capture and drops the text: the repeat marks depend on the interleaving and cannot be
  // predicted.
  testing::internal::GetCapturedStderr();
  // Whole lines only: the writes never interleave inside a line.
  size_t lines = 0;
  for (size_t p = 0; p < out.size();) {
    size_t e = out.find('\n', p);
    ASSERT_NE(e, std::string::npos);
    EXPECT_EQ(out.compare(p, 12, "thread line "), 0);
    // "thread line " has 12 characters and the digit makes 13. A longer or shorter piece would
    // mean that two writes were mixed.
    EXPECT_EQ(e - p, 13u);
    p = e + 1;
    lines++;
  }
  EXPECT_GE(lines, 4u);
  // 4 threads x 200 calls, reached only if no copy is suppressed.
  EXPECT_LE(lines, 800u);
}

// The getpid call returns 1001, which is not zero but is no error either, so this also shows that
// a non-zero result alone does not count as a failure.
TEST_F(Syscalls, the_call_trace_with_fail_prints_only_failing_calls) {
  setenv("PS3_SCTRACE", "fail", 1);
  env_cache_reset();
  lv2_syscall_table[601] = answer_esrch;
  testing::internal::CaptureStderr();
  tw_test_syscall(&ctx, lv2sc::sys_process_getpid, 3, 4, 5, 6);
  tw_test_syscall(&ctx, 601, 3, 4, 5, 6);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(err, "[sc] "), 1u) << err;
  EXPECT_NE(err.find("[sc] 601(0x3, 0x4, 0x5, 0x6) -> 0xFFFFFFFF80010005 tid=1 glr=0x00012344 from "),
            std::string::npos)
      << err;
}

TEST_F(Syscalls, the_trace_and_the_stub_line_end_with_the_calls_name) {
  setenv("PS3_SCTRACE", "1", 1);
  env_cache_reset();
  // The install fills this slot, so the marker is put back to take the stub path with a number
  // that has a name.
  lv2_syscall_table[lv2sc::sys_timer_create] = lv2_unimplemented_syscall;
  testing::internal::CaptureStderr();
  tw_test_syscall(&ctx, lv2sc::sys_process_getpid, 3, 4, 5, 6);
  tw_test_syscall(&ctx, lv2sc::sys_timer_create);
  std::string err = testing::internal::GetCapturedStderr();
  // Result 0x3E9 is the process id 1001. The caller list after "from" varies with the build, so
  // the search stops there.
  size_t at = err.find("[sc] 1(0x3, 0x4, 0x5, 0x6) -> 0x3E9 tid=1 glr=0x00012344 from ");
  ASSERT_NE(at, std::string::npos) << err;
  // The name must be the last thing on the line. " sys_process_getpid" has 19 characters, so the
  // piece starts 19 before the newline and takes 20 to include it.
  EXPECT_EQ(err.substr(err.find('\n', at) - 19, 20), " sys_process_getpid\n") << err;
  EXPECT_NE(err.find("[ppu] lv2_syscall 70 (stub) sys_timer_create\n"), std::string::npos) << err;
}

TEST_F(Syscalls, the_call_trace_names_the_three_innermost_guest_functions) {
  // Registration ties a guest address to its host function, which lets the trace turn a host
  // return address into a name and an offset.
  ppu_func_register(0x00020000, func_00020000);
  ppu_func_register(0x00020100, func_00020100);
  ppu_func_register(0x00020200, func_00020200);
  ppu_func_register(0x00020300, func_00020300);
  setenv("PS3_SCTRACE", "1", 1);
  env_cache_reset();
  lv2_syscall_table[601] = answer_esrch;
  testing::internal::CaptureStderr();
  func_00020000(&ctx);
  std::string err = testing::internal::GetCapturedStderr();
  size_t at = err.find(" from func_00020300+0x");
  ASSERT_NE(at, std::string::npos) << err;
  // Skips the six characters of " from " and stops at the newline, so the arrows counted below
  // belong to this one line.
  std::string from = err.substr(at + 6, err.find('\n', at) - at - 6);
  // Two arrows join three names. The outermost function, func_00020000, must no longer appear.
  EXPECT_EQ(tw_count_of(from, "<-"), 2u) << from;
  EXPECT_NE(from.find("<-func_00020200+0x"), std::string::npos) << from;
  EXPECT_NE(from.find("<-func_00020100+0x"), std::string::npos) << from;
  EXPECT_EQ(from.find("func_00020000"), std::string::npos) << from;
}

// The always-on caller lines and the blocking profile name the calling generated
// function, not "?".
[[gnu::noinline]] void func_00020400(ppu_context* ctx) {
  // The number comes through r20, so this one function can issue several different calls and still
  // be the caller named in each line.
  ctx->gpr[11] = ctx->gpr[20];
  ppu_syscall(ctx);
  g_sink = 5;
}
// Returns zero, so that in the case below the call's duration, and no error, is what gets it
// reported.
uint64_t answer_after_a_block(ppu_context*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(160));  // the blocked call being profiled
  return 0;
}
TEST_F(Syscalls, caller_lines_name_the_calling_guest_function) {
  ppu_func_register(0x00020400, func_00020400);
  setenv("PS3_SCBLOCK_PROF", "1", 1);
  env_cache_reset();
  // Stand in for the real handlers of 138 and 141, so no event port is touched and no sleep is
  // made. The caller lines must appear all the same.
  lv2_syscall_table[138] = answer_big;
  lv2_syscall_table[141] = answer_big;
  lv2_syscall_table[602] = answer_after_a_block;
  testing::internal::CaptureStderr();
  struct {
    uint64_t n, r3;
  } calls[] = {{138, 1}, {141, 100}, {602, 0}};
  for (auto c : calls) {
    ctx.gpr[20] = c.n;
    ctx.gpr[3] = c.r3;
    ctx.gpr[4] = 0x44;
    func_00020400(&ctx);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sc-caller] port_send(port=1) from func_00020400+0x"), std::string::npos) << err;
  EXPECT_NE(err.find("[sc-caller] flag=100 syscall from func_00020400+0x"), std::string::npos) << err;
  EXPECT_NE(err.find("[BLOCK] syscall 602 blocked "), std::string::npos) << err;
  EXPECT_NE(err.find("ms from func_00020400+0x"), std::string::npos) << err;
  EXPECT_EQ(err.find("from ?"), std::string::npos) << err;
}

// The terminal trace's backtrace is a list of offsets from the executable's load address.
TEST_F(Syscalls, the_pssg_trace_prints_host_offsets_from_the_executable) {
  setenv("MUNE_PSSGTRACE", "1", 1);
  env_cache_reset();
  testing::internal::CaptureStderr();
  tty("PSSG Init failed\n");
  std::string err = testing::internal::GetCapturedStderr();
  size_t at = err.find("[pssg-bt] PSSG Init failed\n (from 0x");
  ASSERT_NE(at, std::string::npos) << err;
  // The message ends in a newline of its own, so the list follows on the next line. The 29
  // characters skipped are "[pssg-bt] ", the 16 of the text, its newline and " (".
  std::string list = err.substr(at + 29, err.find(")\n", at) - at - 29);
  EXPECT_GE(tw_count_of(list, " 0x"), 2u) << list;
}

// With the switch set the repeat logic is off as a whole: all seven copies are written, and
// neither marks nor a summary appear.
TEST_F(Syscalls, without_deduplication_every_identical_line_is_written) {
  setenv("TTY_NO_DEDUPE", "1", 1);
  env_cache_reset();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 7; i++) tty("same line\n");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count_of(out, "same line\n"), 7u);
  EXPECT_EQ(tw_count_of(err, "[tty]"), 0u);
}

TEST_F(Syscalls, sdk_version_default_and_null_pointer) {
  // A null pointer for the result gives an error, unlike the open PSID call below, which accepts
  // one and answers 0.
  EXPECT_EQ(tw_test_syscall(&ctx, lv2sc::sys_process_get_sdk_version, 0, 0), 0xFFFFFFFF8001000Dull);
  guest_write32(kOut, 0);
  EXPECT_EQ(tw_test_syscall(&ctx, lv2sc::sys_process_get_sdk_version, 0, kOut), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x00350001u);
}

// The prefix chooses the base: 0x is hexadecimal, a leading 0 is octal, so "010" is 8, and
// anything else here is decimal. 4587521 is 0x00460001 again, written in decimal.
TEST_F(Syscalls, sdk_version_from_the_switch_with_its_base_prefix) {
  struct row {
    const char* value;
    uint32_t want;
  } rows[] = {{"0x00460001", 0x00460001}, {"4587521", 4587521}, {"010", 8}};
  for (const row& r : rows) {
    setenv("PS3_SDK_VERSION", r.value, 1);
    // Needed in each round, or the value cached for the previous row could be answered again.
    env_cache_reset();
    EXPECT_EQ(tw_test_syscall(&ctx, lv2sc::sys_process_get_sdk_version, 0, kOut), 0u);
    EXPECT_EQ(guest_read32(kOut), r.want) << r.value;
  }
}

// The 32 hex digits may mix upper and lower case and land in guest memory in the order they are
// written, so the first word is 0x01234567.
TEST_F(Syscalls, open_psid_from_the_switch_as_four_big_endian_words) {
  setenv("PS3_OPEN_PSID", "0123456789ABCDEFfedcba9876543210", 1);
  env_cache_reset();
  EXPECT_EQ(tw_test_syscall(&ctx, lv2sc::sys_ss_get_open_psid, kOut), 0u);
  const uint8_t want[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                            0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  uint8_t got[16];
  guest_read_bytes(kOut, got, 16);
  // Compared as raw bytes, because guest_read32 would convert the words and hide a wrong byte
  // order.
  EXPECT_EQ(0, std::memcmp(got, want, 16));
}

TEST_F(Syscalls, open_psid_without_switch_or_online_id_is_zero) {
  // A non-zero fill shows that the call writes all sixteen zeros and does not just leave the
  // memory alone.
  guest_fill(kOut, 0xCC, 16);
  EXPECT_EQ(tw_test_syscall(&ctx, lv2sc::sys_ss_get_open_psid, kOut), 0u);
  for (int i = 0; i < 16; i++) EXPECT_EQ(guest_read8(kOut + i), 0) << i;
  EXPECT_EQ(tw_test_syscall(&ctx, lv2sc::sys_ss_get_open_psid, 0), 0u);
}

TEST_F(Syscalls, memory_size_answers_256_mib_total_and_192_mib_available) {
  // The answer is two adjacent 32-bit words, the total first and the available size 4 bytes after
  // it.
  EXPECT_EQ(tw_test_syscall(&ctx, lv2sc::sys_memory_get_user_memory_size, kOut), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x10000000u);
  EXPECT_EQ(guest_read32(kOut + 4), 0x0C000000u);
}

TEST_F(Syscalls, small_process_calls) {
  EXPECT_EQ(tw_test_syscall(&ctx, lv2sc::sys_process_getpid), 1001u);
  // The 7 must be replaced: a terminal read succeeds but reports 0 bytes read.
  guest_write32(kOut, 7);
  EXPECT_EQ(tw_test_syscall(&ctx, lv2sc::sys_tty_read, 0, kBuf, 10, kOut), 0u);
  EXPECT_EQ(guest_read32(kOut), 0u);
  // The two results are 64-bit words addressed by r4 and r6. All ones beforehand show that both
  // halves of each are cleared.
  guest_write64(kOut, ~0ull);
  guest_write64(kOut + 8, ~0ull);
  EXPECT_EQ(tw_test_syscall(&ctx, lv2sc::lv2_clear_outs_and_pause, 0, kOut, 0, kOut + 8), 0u);
  EXPECT_EQ(guest_read64(kOut), 0u);
  EXPECT_EQ(guest_read64(kOut + 8), 0u);
  for (uint64_t n : {158, 174, 175, 176, 192, 193, 194}) EXPECT_EQ(tw_test_syscall(&ctx, n, 5), 0u) << n;
}

TEST_F(Syscalls, the_install_fills_the_thread_and_identity_slots) {
  for (int n : {1, 3, 14, 22, 25, 41, 42, 43, 44, 45, 46, 47, 48, 49, 56, 158, 174, 175, 176, 192, 193, 194, 402, 403,
                540, 872, 988})
    EXPECT_NE(lv2_syscall_table[n], lv2_unimplemented_syscall) << n;
  for (int n : {0, 2, 50, 999, 1023}) EXPECT_EQ(lv2_syscall_table[n], lv2_unimplemented_syscall) << n;
}

TEST_F(Syscalls, the_install_fills_only_the_slots_of_the_families_and_all_slots_of_the_built_ones) {
  // The numbers that may be filled. This direction only catches a handler in a slot outside the
  // list, so a listed slot that is empty passes here and is left to the second list.
  std::vector<int> all = {1,   3,   14,  22,  25,  158, 174, 175, 176, 192, 193, 194, 402, 403, 540, 872, 988,
                          41,  42,  43,  44,  45,  46,  47,  48,  49,  56,  70,  71,  73,  74,  75,  76,  141,
                          142, 144, 145, 147, 82,  83,  85,  86,  87,  118, 128, 129, 130, 131, 133, 134, 135,
                          136, 137, 138, 139, 84,  88,  89,  150, 151, 152, 153, 154, 160, 161, 163, 90,  91,
                          92,  93,  94,  114, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 120, 121,
                          122, 123, 124, 125, 127, 148, 156, 157, 165, 166, 169, 170, 171, 172, 173, 177, 178,
                          181, 182, 184, 185, 186, 187, 188, 190, 191, 251, 313, 324, 325, 330, 331, 332, 334,
                          341, 342, 343, 348, 349, 351, 352, 801, 802, 803, 804, 805, 806, 807, 808, 809, 811,
                          812, 813, 814, 818, 820};
  for (int n = 300; n <= 310; n++) all.push_back(n);
  for (int n = 666; n <= 677; n++) all.push_back(n);
  std::sort(all.begin(), all.end());
  // A number listed twice could hide a missing one while the total still came to 164, so
  // duplicates are ruled out before the size is checked. The sort above puts equal numbers side by
  // side.
  ASSERT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  ASSERT_EQ(all.size(), 164u);
  for (int n = 0; n < kSyscallSlots; n++) {
    bool filled = lv2_syscall_table[n] && lv2_syscall_table[n] != lv2_unimplemented_syscall;
    if (filled) {
      EXPECT_TRUE(std::binary_search(all.begin(), all.end(), n)) << n << " is no family's slot";
    }
  }
  // The families that are built fill every slot they own.
  std::vector<int> built = {1,   3,   14,  22,  25,  158, 174, 175, 176, 192, 193, 194, 402, 403, 540, 872, 988,
                            41,  42,  43,  44,  45,  46,  47,  48,  49,  56,  70,  71,  73,  74,  75,  76,  141,
                            142, 144, 145, 147, 82,  83,  85,  86,  87,  118, 128, 129, 130, 131, 133, 134, 135,
                            136, 137, 138, 139, 90,  91,  92,  93,  94,  114, 100, 101, 102, 103, 104, 105, 106,
                            107, 108, 109, 110, 120, 121, 122, 123, 124, 125, 127, 148, 313, 324, 325, 330, 331,
                            332, 334, 341, 342, 343, 348, 349, 351};  // 352 is answered before the table
  for (int n = 300; n <= 310; n++) built.push_back(n);
  // Numbers that are only in the first list, such as 84 or 801, may be filled but are not demanded
  // here.
  for (int n : built) EXPECT_NE(lv2_syscall_table[n], lv2_unimplemented_syscall) << n;
}

TEST_F(Syscalls, process_exit_ends_the_process_with_the_code_in_r3) {
  // The call never returns, so gtest runs it in a child process and checks that child's exit code.
  EXPECT_EXIT(tw_test_syscall(&ctx, lv2sc::_sys_process_exit, 9), testing::ExitedWithCode(9), "");
}

}  // namespace
