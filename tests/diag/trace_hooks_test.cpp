// The trace hooks on guest functions: fixture guest functions stand at the traced
// addresses, each case runs in a child of its own (switches are read once), and the
// hooked functions are reached through the function hash as an indirect call is.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/func_table.h"
#include "core/guest_mem.h"
#include "diag/diag.h"
#include "diag/trace_hooks.h"
#include "tests/diag/diag_fixture.h"
#include "tests/support/test_util.h"

namespace {

// ---- fixture guest functions ----

int g_tail_runs = 0;
// Runs when the drain loop picks up the slot that fx_loader_cb filled. Adding 1 to r3 makes the
// tail visible in the result: a status byte of 0x22 gives 0xAB22 from the callback and 0xAB23
// after the tail.
void fx_tail(ppu_context* ctx) {
  g_tail_runs++;
  ctx->gpr[3] += 1;
}
// Answers 0xAB00 + r4 and leaves a tail call behind, as generated code may.
void fx_loader_cb(ppu_context* ctx) {
  ctx->gpr[3] = 0xAB00 + (ctx->gpr[4] & 0xFF);
  ppu_tb.tail_call_slot = fx_tail;
}
void fx_create(ppu_context* ctx) { ctx->gpr[3] = 0; }

// The injected clock; each join lasts g_join_us.
uint64_t g_now_us = 1000;
uint64_t g_join_us = 0;
// Time stands still between calls: it moves when fx_join runs or when a case sets g_now_us itself.
// The unit is microseconds, so 1500000 prints as t=1.500.
uint64_t fake_clock() { return g_now_us; }
void fx_join(ppu_context* ctx) {
  // The clock advances inside the guest call, so a hook that reads it before and after the call
  // measures exactly g_join_us.
  g_now_us += g_join_us;
  ctx->gpr[3] = 0;
}
uint32_t g_jq_result = 0;
void fx_jq(ppu_context* ctx) { ctx->gpr[3] = g_jq_result; }

constexpr uint32_t kLoaderCb = 0x002E1460, kCreate = 0x300121EC, kJoin = 0x30011484;

class TraceHooks : public DiagTempDir {
 protected:
  void SetUp() override {
    DiagTempDir::SetUp();
    diag_test_table();
  }
};

// One context serves each call made through call(), so registers keep their values from one call
// to the next. A case that relies on an argument register has to set it before the call, and r3 is
// overwritten by the result.
ppu_context g_ctx{};
// One call through the hash, as an indirect call makes it.
uint64_t call(uint32_t addr) {
  // The fixed thread id and link register are what the expected lines spell out as tid=7 and
  // lr=0x00012345.
  g_ctx.tid = 7;
  g_ctx.lr = 0x00012345;
  ppu_tb.current = &g_ctx;
  // The lookup is repeated on each call, so a hook installed in the meantime is the function that
  // runs. With nothing registered at the address the call is skipped and r3 comes back unchanged.
  ppu_fn f = ppu_func_lookup(addr);
  if (f) ppu_call_drain(f, &g_ctx);
  return g_ctx.gpr[3];
}

// Standard error of body, in the child.
template <class F>
std::string captured(F&& body) {
  // GoogleTest allows one stderr capture at a time, so calls to captured must not nest. An install
  // line can be checked only if the install runs inside body.
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// ---- loader callback ----

TEST_F(TraceHooks, loader_callback_samples_calls_1_to_40_and_every_200th) {
  auto body = [&] {
        set_switch("VESK_LOADER_CB_TRACE", "1");
        ppu_func_register(kLoaderCb, fx_loader_cb);
        trace_hook_clock_us = fake_clock;
        g_now_us = 1500000;
        std::string err = captured([] {
          loader_cb_trace_install();
          for (int i = 0; i < 1000; i++) {
            g_ctx.gpr[4] = 0x2222;
            // The upper half is filled with ones to show that the trace prints the low 32 bits
            // alone: task=0x00001111.
            g_ctx.gpr[5] = 0xFFFFFFFF00001111ull;
            if (call(kLoaderCb) != 0xAB23) std::_Exit(3);  // the result and the drained tail
          }
        });
        // 40 first calls plus #200, #400, #600, #800 and #1000 make 45 lines. The trailing space
        // in "#40 " keeps it from matching "#400 ", and a find result of 0 means nothing was
        // printed before the first line.
        bool ok = tw_count_of(err, "[loader-cb]") == 45 &&
                  err.find("[loader-cb] #1 tid=7 lr=0x00012345 task=0x00001111 status=0x00002222 t=1.500\n") == 0 &&
                  err.find("#40 ") != std::string::npos && err.find("#41 ") == std::string::npos &&
                  err.find("#200 ") != std::string::npos && err.find("#1000 ") != std::string::npos &&
                  err.find("#999 ") == std::string::npos && g_tail_runs == 1000 && !ppu_tb.tail_call_slot;
        child_exit(ok, err.substr(0, 200).c_str());
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TraceHooks, loader_callback_switch_values) {
  struct sw_case {
    const char* value;
    size_t lines;  // of 250 calls; 0: not installed
  };
  // With "1", 250 calls print the first 40 and #200, hence 41. A value that starts with "1a"
  // prints each call, while "0" and "a1" leave the function unhooked.
  for (const sw_case& c : {sw_case{"1a", 250}, {"1all", 250}, {"1", 41}, {"0", 0}, {"a1", 0}}) {
    SCOPED_TRACE(c.value);
    auto body = [&] {
          set_switch("VESK_LOADER_CB_TRACE", c.value);
          ppu_func_register(kLoaderCb, fx_loader_cb);
          std::string err = captured([] {
            loader_cb_trace_install();
            for (int i = 0; i < 250; i++) call(kLoaderCb);
          });
          // Installing replaces the table entry, so a lookup that still answers the fixture means
          // no hook was put in.
          bool installed = ppu_func_lookup(kLoaderCb) != fx_loader_cb;
          child_exit(tw_count_of(err, "[loader-cb]") == c.lines && installed == (c.lines != 0), "switch");
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "switch: ok");
  }
}

// An address without a function gets no hook that would call null.
TEST_F(TraceHooks, an_absent_function_gets_no_hook_and_one_line) {
  auto body = [&] {
        set_switch("VESK_DECODE_TRACE", "1");
        set_switch("VESK_JQ_TRACE", "1");
        ppu_func_register(kCreate, fx_create);
        std::string err = captured([] {
          decode_trace_install();
          jq_trace_install();
          call(kCreate);
        });
        // The first count pins the address and the second shows that no other decode address was
        // missing, since kCreate is registered. Both absent addresses must still look up as null
        // after the install, and the create hook must work without its join partner.
        bool ok = tw_count_of(err, "[vesk] decode trace: no function at 0x30011484\n") == 1 &&
                  tw_count_of(err, "[vesk] decode trace: no function") == 1 &&
                  tw_count_of(err, "[vesk] jq trace: no function at 0x") == kJqTraceRows &&
                  err.find("[vesk] jq trace: no function at 0x3000A750\n") != std::string::npos &&
                  err.find("[vesk] job-queue trace on\n") != std::string::npos && !ppu_func_lookup(kJoin) &&
                  !ppu_func_lookup(jq_trace_addr(0)) && tw_count_of(err, "[decode] create#1 ") == 1;
        child_exit(ok, "absent");
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "absent: ok");
}

// ---- decode ----

TEST_F(TraceHooks, decode_create_prints_two_lines_to_6_one_to_12_then_none) {
  auto body = [&] {
        set_switch("VESK_DECODE_TRACE", "1");
        ppu_func_register(kCreate, fx_create);
        ppu_func_register(kJoin, fx_join);
        for (uint32_t i = 0; i < 6; i++) guest_write32(0x20000 + 4 * i, 0xB0 + i);
        for (uint32_t i = 0; i < 4; i++) guest_write32(0x20100 + 4 * i, 0xA0 + i);
        // Replaces the 0xA1 that the loop above stored as the second argument word, so it has to
        // come after that loop. The word now points at the eight words at 0x20200, which the trace
        // prints as *arg[1].
        guest_write32(0x20104, 0x20200);
        for (uint32_t i = 0; i < 8; i++) guest_write32(0x20200 + 4 * i, 0xC0 + i);
        std::string err = captured([] {
          decode_trace_install();
          for (int i = 0; i < 14; i++) {
            g_ctx.gpr[5] = 0x20000;
            g_ctx.gpr[6] = 0x20100;
            call(kCreate);
          }
        });
        // Of 14 calls, #1 to #6 print two lines, #7 to #12 one, and the last two none: 12 create
        // lines and 6 *arg[1] lines.
        bool ok =
            tw_count_of(err, "[decode] create#") == 12 && tw_count_of(err, "*arg[1]") == 6 &&
            err.find("[decode] create#1 lr=0x00012345 tid=7 bin: 000000B0 000000B1 000000B2 000000B3 000000B4 "
                     "000000B5  arg: 000000A0 00020200 000000A2 000000A3\n[decode]   *arg[1] 0x00020200: 000000C0 "
                     "000000C1 000000C2 000000C3 000000C4 000000C5 000000C6 000000C7\n") == 0 &&
            err.find("create#7 ") != std::string::npos && err.find("create#13 ") == std::string::npos;
        child_exit(ok, "create");
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "create: ok");
}

// Argument words past the user range are not followed; words nobody wrote read as 0
// without committing their page.
TEST_F(TraceHooks, decode_create_follows_no_pointer_past_the_user_range_and_commits_nothing) {
  auto body = [&] {
        set_switch("VESK_DECODE_TRACE", "1");
        ppu_func_register(kCreate, fx_create);
        guest_write32(0x20104, 0x40000000);
        std::string err = captured([] {
          decode_trace_install();
          g_ctx.gpr[5] = 0x31000000;  // never touched
          g_ctx.gpr[6] = 0x20100;
          call(kCreate);
        });
        // The pointer word itself is still printed as 40000000; just the line that would follow it
        // is missing. Word 0 at 0x20100 was never written either and reads as 0.
        bool ok = tw_count_of(err, "*arg[1]") == 0 &&
                  err.find("bin: 00000000 00000000 00000000 00000000 00000000 00000000  arg: 00000000 40000000") !=
                      std::string::npos &&
                  !guest_is_committed(0x31000000, 1);
        child_exit(ok, "guard");
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "guard: ok");
}

// The window starts at the end of the first join, and that join counts in it. The check is made
// when a join ends, so the cases set g_now_us to the wanted end minus the join's length.
TEST_F(TraceHooks, decode_join_reports_the_whole_window_once_it_spans_2_s) {
  auto body = [&] {
        set_switch("VESK_DECODE_TRACE", "1");
        ppu_func_register(kCreate, fx_create);
        ppu_func_register(kJoin, fx_join);
        trace_hook_clock_us = fake_clock;
        std::string quiet, report, after;
        quiet = captured([] {
          decode_trace_install();
          g_join_us = 10000;  // opens the window at 11,000 us
          call(kJoin);
          g_join_us = 5000;
          call(kJoin);
          // The join starts at 2,005,999 us and ends at 2,010,999 us, a span of 1,999,999 us, so
          // nothing may be printed yet.
          g_now_us = 11000 + 2000000 - 5000 - 1;  // ends 1 us short of 2 s
          call(kJoin);
        });
        report = captured([] {
          g_join_us = 7000;
          g_now_us = 11000 + 2000000 - 7000;
          call(kJoin);  // ends exactly 2 s after the window start
        });
        after = captured([] { call(kJoin); });
        // The four joins last 10, 5, 5 and 7 ms: 27 / 4 = 6.75, printed as 6.8, with a maximum of
        // 10.0. The join after the report stays silent because a new window has begun.
        bool ok = quiet.empty() && after.empty() &&
                  report == "[decode] last 2 s: 4 joins, 6.8 ms avg, 10.0 ms max (lr=0x00012345)\n";
        child_exit(ok, report.c_str());
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// ---- job queue ----

void jq_fixtures() {
  // Each row of the trace table gets the same fixture, so the install finds a function at every
  // address and g_jq_result decides what any of them answers.
  for (uint32_t r = 0; r < kJqTraceRows; r++) ppu_func_register(jq_trace_addr(r), fx_jq);
}

TEST_F(TraceHooks, jq_prints_the_first_12_failures_to_200_and_every_500th_where_asked) {
  auto body = [&] {
        set_switch("VESK_JQ_TRACE", "1");
        jq_fixtures();
        const uint32_t open = 0x30102E60, ready_add = 0x3000A960;
        std::string err = captured([&] {
          jq_trace_install();
          for (int i = 1; i <= 201; i++) {
            g_jq_result = (i == 13 || i == 150 || i == 201) ? 0x80410001u : 0;
            if (i == 14) g_jq_result = 0;
            call(open);
          }
          g_jq_result = 0;
          for (int i = 0; i < 1000; i++) call(ready_add);
        });
        // Open prints calls 1 to 12 and the failures #13 and #150, which makes 14; the failure at
        // #201 is past the limit of 200. ReadyCountAdd never fails and prints 12 plus #500 and
        // #1000, also 14.
        bool ok = tw_count_of(err, "[jq] cellSpursJobQueueOpen#") == 14 &&
                  err.find("cellSpursJobQueueOpen#13(") != std::string::npos &&
                  err.find("cellSpursJobQueueOpen#150(") != std::string::npos &&
                  err.find("cellSpursJobQueueOpen#201(") == std::string::npos &&
                  tw_count_of(err, "[jq] cellSpursReadyCountAdd#") == 14 &&
                  err.find("cellSpursReadyCountAdd#500(") != std::string::npos &&
                  err.find("cellSpursReadyCountAdd#1000(") != std::string::npos &&
                  err.find("[vesk] job-queue trace on\n") == 0;
        child_exit(ok, "jq");
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "jq: ok");
}

TEST_F(TraceHooks, jq_line_shows_the_arguments_before_the_call_and_the_stack_slots) {
  auto body = [&] {
        set_switch("VESK_JQ_TRACE", "1");
        jq_fixtures();
        trace_hook_clock_us = fake_clock;
        g_now_us = 2250000;
        const uint32_t sp = 0x00300000;
        // Arguments past the eighth lie on the stack in 8-byte slots from sp + 112. The guest is
        // big-endian, so the low word of each slot is 4 bytes further on, at sp + 116 + 8 * i.
        for (uint32_t i = 0; i < 4; i++) guest_write32(sp + 116 + 8 * i, 0x51 + i);
        std::string err = captured([&] {
          jq_trace_install();
          // Each of r3 to r10 gets a different value in both halves, so a swapped or truncated
          // argument would show. The fixture overwrites r3 with its result, so the line can show
          // 0x100000000 only if the hook saved the arguments before the call.
          for (int i = 0; i < 8; i++) g_ctx.gpr[3 + i] = 0x100000000ull * (i + 1) + i;
          g_ctx.gpr[1] = sp;
          g_jq_result = 0x8041000A;
          call(0x30100CF0);
        });
        bool ok = err.find("[jq] cellSpursJoinJobQueue#1(0x100000000, 0x200000001, 0x300000002, 0x400000003, "
                           "0x500000004, 0x600000005, 0x700000006, 0x800000007 | stk 0x51 0x52 0x53 0x54) -> "
                           "0x8041000A lr=0x00012345 tid=7 t=2.250\n") != std::string::npos;
        child_exit(ok, err.c_str());
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// Writes the eight words of a descriptor: the binary's address in word 1 and its size in the upper
// half of word 2, where 0x0012 * 16 = 0x120. The other words carry markers that show the order in
// the dump.
void put_descriptor(uint32_t desc, uint32_t ea) {
  guest_write32(desc + 0, 0xD0);
  guest_write32(desc + 4, ea);
  guest_write32(desc + 8, 0x00120000);  // 0x12 units of 16 bytes
  for (uint32_t i = 3; i < 8; i++) guest_write32(desc + 4 * i, 0xD0 + i);
}

TEST_F(TraceHooks, jq_job_dump_prints_each_binary_once) {
  auto body = [&] {
        set_switch("VESK_JQ_TRACE", "1");
        jq_fixtures();
        put_descriptor(0x21000, 0x00ABC000);
        std::string err = captured([] {
          jq_trace_install();
          for (uint32_t push : {0x30104E48u, 0x30104E0Cu}) {
            g_ctx.gpr[4] = 0xFFFFFFFF00021000ull;
            call(push);
          }
          g_ctx.gpr[4] = 0;  // no descriptor
          call(0x30104E48);
        });
        // Two push functions hand over the same binary, and the second must not dump it again. The
        // call with a null descriptor dumps nothing but still gets its own [jq] line, hence two
        // lines for PushJobBody and one for CopyPushJobBody.
        bool ok = tw_count_of(err, "[jq-job]") == 1 &&
                  err.find("[jq-job] binary ea=0x00ABC000 size=0x120 (desc 0x00021000: 000000D0 00ABC000 00120000 "
                           "000000D3 000000D4 000000D5 000000D6 000000D7)\n") != std::string::npos &&
                  tw_count_of(err, "[jq] _cellSpursJobQueuePort2PushJobBody#") == 2 &&
                  tw_count_of(err, "[jq] _cellSpursJobQueuePort2CopyPushJobBody#") == 1;
        child_exit(ok, "dump");
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "dump: ok");
}

// Racing pushes of 320 distinct binaries: 64 get remembered, the rest print on every push.
TEST_F(TraceHooks, jq_job_dump_remembers_64_binaries_under_racing_pushes) {
  auto body = [&] {
        // The descriptors are written before any thread starts, so the threads only read them.
        // They lie 32 bytes apart, the size of one descriptor, and each names its own binary
        // address.
        for (uint32_t d = 0; d < 320; d++) put_descriptor(0x22000 + 32 * d, 0x01000000 + 0x1000 * d);
        std::string err = captured([] {
          std::vector<std::thread> ts;
          for (uint32_t t = 0; t < 8; t++)
            ts.emplace_back([t] {
              for (int pass = 0; pass < 2; pass++)
                for (uint32_t d = 40 * t; d < 40 * t + 40; d++) jq_job_dump(0x22000 + 32 * d);
            });
          for (auto& t : ts) t.join();
        });
        // Eight threads push 40 binaries each, twice over: 640 pushes. A remembered binary prints
        // on its first push and is silent on its second, so 64 lines drop out and 576 remain. A
        // slot lost or taken twice in the race would change the count.
        child_exit(tw_count_of(err, "[jq-job]") == 640 - 64, "race");
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "race: ok");
}

}  // namespace
