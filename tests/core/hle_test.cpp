/*
 * Drives hle_call through its routes and checks which one answers and what state the caller gets
 * back. Handlers answer with distinct constants, so r3 alone names the route taken: fast path,
 * export of a loaded image, raw row, main row, or 0 for none. Several handlers also damage r2, r1
 * or the save slot at r1 + 40 on purpose, so the checks afterwards hold only if the dispatcher
 * repairs them. Tests start with fresh(), register rows or load an image, then call. The g_
 * variables carry observations and switches between handlers and tests, so a test that changes a
 * switch has to put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_thread.h"
#include "core/prx.h"
#include "game/game_services.h"
#include "host/thread.h"
#include "host/time.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"

namespace {
constexpr uint32_t kBase = 0x30000000;
constexpr uint32_t kNid = 0xABCDEF12;
constexpr uint32_t kStack = 0x00D00008;  // deliberately not 16-byte aligned
constexpr uint64_t kR2 = 0x0000000000877777ull;
// Differs from kR2, so reading the slot after a call tells whether the dispatcher wrote it.
constexpr uint64_t kSentinel = 0x5E5E5E5E5E5E5E5Eull;

uint64_t g_seen_r1, g_seen_r2;
uint8_t g_seen_args[320];
// Set to false when the export is expected to run directly on the caller's r1, because there the
// damage would not be undone by leaving a frame.
bool g_clobber_r1 = true;
int g_throw_in = 0;  // 1 raw, 2 main, 3 lifted
uint64_t g_main_args[8];
uint64_t g_lifted_r3 = 0xE0E0;
std::vector<std::vector<uint64_t>> g_lifted_calls;  // r3..r7 of each run of the lifted function

// Throws only in the handler whose number is selected; the value 7 lets the catching test
// recognise its own exit.
void throw_exit(int where) {
  if (g_throw_in == where) throw ppu_thread_exit_unwind{7};
}

// Stands in for a lifted export. It records the registers and the 320 argument bytes at r1 + 48
// first, since it then overwrites r1 and r2. The throw comes after the damage, so an exit by
// exception has the same repairs to make as a normal return.
void func_30000200(ppu_context* ctx) {
  g_lifted_calls.push_back({ctx->gpr[3], ctx->gpr[4], ctx->gpr[5], ctx->gpr[6], ctx->gpr[7]});
  g_seen_r1 = ctx->gpr[1];
  g_seen_r2 = ctx->gpr[2];
  guest_read_bytes(uint32_t(ctx->gpr[1] + 48), g_seen_args, sizeof g_seen_args);
  ctx->gpr[2] = 0xBAD;
  if (g_clobber_r1) ctx->gpr[1] = 0x666;
  throw_exit(3);
  ctx->gpr[3] = g_lifted_r3;
}

// Spoils both copies of r2, the register and the save slot, before it may throw. Restoring one
// from the other afterwards would therefore yield 0xBAD; the dispatcher needs a copy of its own.
void raw_handler(ppu_context* ctx) {
  ctx->gpr[2] = 0xBAD;
  guest_write64(uint32_t(ctx->gpr[1] + 40), 0xBAD);
  throw_exit(1);
  ctx->gpr[3] = 0xAAAA;
}
void raw_second(ppu_context* ctx) { ctx->gpr[3] = 0xA2A2; }

uint64_t main_handler(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9,
                      uint64_t r10) {
  uint64_t a[8] = {r3, r4, r5, r6, r7, r8, r9, r10};
  std::memcpy(g_main_args, a, sizeof a);
  throw_exit(2);
  return 0xBBBB;
}
// A 32-bit error code sign-extended to 64 bits; a result cut to 32 bits on the way to r3 would
// lose the upper FFFFFFFF.
uint64_t main_error(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 0xFFFFFFFF80010005ull;
}

int g_fast_calls;
// A fast path that returns 0 passes the call on to the other routes. The counter shows that it was
// asked, and how often.
int fast_declines(ppu_context*) {
  g_fast_calls++;
  return 0;
}
// Returning 1 completes the call. r2 is left at 0x5555 so a test can see that no restore follows a
// completed fast path.
int fast_answers(ppu_context* ctx) {
  ctx->gpr[3] = 0xFFFF;
  ctx->gpr[2] = 0x5555;
  return 1;
}

// Builds a 0x400-byte image whose descriptor at offset 0x100 holds two big-endian words, code
// address and TOC. Both export rows point to that descriptor, so nid and nid2 run the same
// function. At kBase the descriptor lies at 0x30000100.
void load_fixture_image(uint32_t nid, uint32_t nid2 = 0) {
  std::vector<uint8_t> img(0x400, 0);
  const uint8_t opd[8] = {0x30, 0x00, 0x02, 0x00, 0x30, 0x00, 0x80, 0x00};  // code 0x30000200, toc 0x30008000
  std::memcpy(&img[0x100], opd, sizeof opd);
  static const ppu_func_row funcs[] = {{0x30000200, func_30000200, "func_30000200"}};
  prx_export_row exports[] = {{nid, 0x100}, {nid2, 0x100}};
  prx_module_desc desc{"libfixture", kBase, img.data(), uint32_t(img.size()), funcs, 1, exports, 2};
  prx_load_result res;
  prx_load_module(&res, &desc, register_prx_export);
  // ASSERT leaves only this helper, so a failed load is reported here but the calling test goes
  // on.
  ASSERT_EQ(res.loaded, 1u);
}

// Resets the state shared between tests. The variable is set before env_cache_reset so that the
// value read next is the new one, and the tables are reset after that. The variable stays in the
// environment afterwards; a test that must not pass it on, or inherit it, calls unsetenv itself.
void fresh(const char* env_name = nullptr, const char* value = nullptr) {
  tw_test_guest_space();
  ppu_tb.current = nullptr;  // an export's call leaves its context current
  if (env_name) setenv(env_name, value, 1);
  env_cache_reset();
  hle_tables_reset();
  prx_registry_reset();
  ppu_func_hash_clear();
}

// Calls the import on a context with a known r1, r2 and TOC save slot.
ppu_context call(uint32_t nid, uint64_t r1 = kStack) {
  // Seeds r3 with 0x1111 and r4 to r10 with 0x104 to 0x10A, so a handler's argument can be traced
  // back to its register.
  ppu_context ctx{};
  ctx.gpr[1] = r1;
  ctx.gpr[2] = kR2;
  ctx.gpr[3] = 0x1111;
  for (int i = 4; i <= 10; i++) ctx.gpr[i] = 0x100 + i;
  guest_write64(uint32_t(r1 + 40), kSentinel);
  hle_call(nid, &ctx);
  // The context is local to this function, so the current pointer must not go on referring to it
  // after the return.
  ppu_tb.current = nullptr;
  return ctx;
}

// Looks at the slot of kStack only, so it suits contexts whose r1 was kStack and whose r2 was kR2.
void expect_r2_restored(const ppu_context& ctx, const char* what) {
  EXPECT_EQ(ctx.gpr[2], kR2) << what;
  EXPECT_EQ(guest_read64(kStack + 40), kR2) << what;
}

// Only one stderr capture can be active at a time, so fn must not call this helper again.
template <typename F>
std::string capture_stderr_of(F fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace

// The table combines routes so that each expected value rules out the ones behind it: {1, false,
// true, true} gives 0xAAAA because the fast path declines, no image is loaded, and the raw row
// comes before the main row.
TEST(HleCall, answer_follows_fast_path_then_image_then_raw_then_main) {
  struct {
    int fast;  // 0 none, 1 declines, 2 answers
    bool image, raw, main;
    uint64_t r3;
  } cases[] = {
      {2, true, true, true, 0xFFFF}, {1, true, true, true, 0xE0E0}, {1, false, true, true, 0xAAAA},
      {1, false, false, true, 0xBBBB}, {0, true, true, true, 0xE0E0}, {0, false, true, true, 0xAAAA},
      {0, false, false, true, 0xBBBB}, {1, false, false, false, 0}, {0, true, false, true, 0xE0E0},
  };
  for (const auto& c : cases) {
    fresh();
    g_fast_calls = 0;
    if (c.fast == 1) hle_register_fastpath(kNid, fast_declines);
    if (c.fast == 2) hle_register_fastpath(kNid, fast_answers);
    if (c.image) load_fixture_image(kNid);
    if (c.raw) hle_register_raw(kNid, "raw", raw_handler);
    if (c.main) hle_register(kNid, "main", main_handler);
    ppu_context ctx = call(kNid);
    SCOPED_TRACE(::testing::Message() << "fast=" << c.fast << " image=" << c.image << " raw=" << c.raw
                                      << " main=" << c.main);
    EXPECT_EQ(ctx.gpr[3], c.r3);
    // Exactly one call is expected from a declining fast path, also when a later route answers;
    // fast_answers does not count, hence 0 in its case.
    EXPECT_EQ(g_fast_calls, c.fast == 1 ? 1 : 0);
    if (c.fast == 2) {
      // A completed fast path returns before the spill and the end of the call.
      EXPECT_EQ(ctx.gpr[2], 0x5555u);
      EXPECT_EQ(guest_read64(kStack + 40), kSentinel);
    } else {
      expect_r2_restored(ctx, "dispatched call");
      EXPECT_EQ(ctx.gpr[1], kStack);
    }
  }
}

// Raw and main rows keep the first registration of a NID, while the fast-path map keeps the last
// one. Code that registers a NID twice gets opposite results from the two kinds of table.
TEST(HleCall, first_registered_row_wins_and_a_null_main_handler_counts_as_no_row) {
  fresh();
  hle_register_raw(kNid, "first", raw_second);
  hle_register_raw(kNid, "second", raw_handler);
  EXPECT_EQ(call(kNid).gpr[3], 0xA2A2u);
  hle_register(0x1234, "null", nullptr);
  hle_register(0x1234, "later", main_handler);
  // The null row came first and still decides for its NID: the later row with a real handler is
  // not tried and the call answers 0.
  EXPECT_EQ(call(0x1234).gpr[3], 0u);
  hle_register_fastpath(0x77, fast_declines);
  hle_register_fastpath(0x77, fast_answers);  // replaces
  EXPECT_EQ(call(0x77).gpr[3], 0xFFFFu);
}

// The answering row is settled at registration: whatever order the tables are filled
// in, and also for rows registered after calls were made, the search order decides.
TEST(HleCall, a_nid_in_several_tables_reaches_the_row_of_the_search_order_whenever_registered) {
  enum source { kMain, kMainLater, kRaw, kRawLater, kImage };
  // Registration order matters only within one table: {kMainLater, kMain} gives 0x5A5A because
  // that row came first, despite its name. Between tables it does not: {kRaw, kMain} and {kMain,
  // kRaw} both give 0xAAAA.
  struct {
    std::vector<source> order;  // registration order; a call is made after each step
    uint64_t r3;
  } cases[] = {
      {{kMain, kRaw}, 0xAAAA},           {{kRaw, kMain}, 0xAAAA},
      {{kMain, kMainLater}, 0xBBBB},     {{kMainLater, kMain}, 0x5A5A},
      {{kRawLater, kRaw}, 0xA2A2},       {{kMain, kRaw, kImage}, 0xE0E0},
      {{kImage, kRaw, kMain}, 0xE0E0},   {{kRaw, kImage}, 0xE0E0},
  };
  for (const auto& c : cases) {
    fresh();
    std::string trail;
    for (source src : c.order) {
      switch (src) {
        case kMain: hle_register(kNid, "main", main_handler); break;
        case kMainLater: hle_register(kNid, "main later", [](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                             uint64_t, uint64_t) -> uint64_t { return 0x5A5A; }); break;
        case kRaw: hle_register_raw(kNid, "raw", raw_handler); break;
        case kRawLater: hle_register_raw(kNid, "raw later", raw_second); break;
        case kImage: load_fixture_image(kNid); break;
      }
      trail += std::to_string(int(src));
      // Calling after each step lets an answer settle before the next row arrives; a stale one
      // kept from here would show up in the final call.
      call(kNid);
    }
    SCOPED_TRACE("order " + trail);
    ppu_context ctx = call(kNid);
    EXPECT_EQ(ctx.gpr[3], c.r3);
    expect_r2_restored(ctx, "dispatched call");
  }
  // Emptying the export registry gives the call back to the tables; emptying the
  // tables leaves it unresolved.
  fresh();
  hle_register(kNid, "main", main_handler);
  load_fixture_image(kNid);
  EXPECT_EQ(call(kNid).gpr[3], 0xE0E0u);
  // The table row was registered before the image and hidden by it; it must answer again without
  // being registered anew.
  prx_registry_reset();
  EXPECT_EQ(call(kNid).gpr[3], 0xBBBBu);
  hle_tables_reset();
  EXPECT_EQ(call(kNid).gpr[3], 0u);
}

TEST(HleCall, main_handler_gets_r3_to_r10_and_its_64_bit_result_reaches_r3) {
  fresh();
  hle_register(kNid, "main", main_handler);
  hle_register(0x4444, "error", main_error);
  call(kNid);
  EXPECT_EQ(g_main_args[0], 0x1111u);
  // Index i holds register i + 3: i = 1 is r4 with 0x104, i = 7 is r10 with 0x10A.
  for (int i = 1; i < 8; i++) EXPECT_EQ(g_main_args[i], uint64_t(0x100 + i + 3));
  EXPECT_EQ(call(0x4444).gpr[3], 0xFFFFFFFF80010005ull);
}

TEST(HleCall, r2_and_its_save_slot_are_restored_on_every_route_also_without_the_spill) {
  // The cast gives both list elements the type const char*; nullptr and a string literal alone
  // would not deduce to one type for the loop.
  for (const char* nospill : {static_cast<const char*>(nullptr), "1"}) {
    if (nospill) fresh("MUNE_NOSPILL", nospill);
    else fresh();
    load_fixture_image(kNid);
    hle_register_raw(0x2001, "raw", raw_handler);
    hle_register(0x2002, "main", main_handler);
    // 0x2003 has no row, so the unresolved route is held to the same restore as the other three.
    for (uint32_t nid : {kNid, 0x2001u, 0x2002u, 0x2003u}) {
      ppu_context ctx = call(nid);
      SCOPED_TRACE(::testing::Message() << "nid " << std::hex << nid << " nospill " << (nospill ? 1 : 0));
      expect_r2_restored(ctx, "after the call");
    }
  }
  unsetenv("MUNE_NOSPILL");
}

// The selector doubles as the NID offset: where = 1 calls 0x3001 and throws in the raw handler, 2
// in the main handler, 3 in the lifted export.
TEST(HleCall, a_thread_exit_through_the_handler_still_restores_r2_and_its_slot) {
  for (int where : {1, 2, 3}) {
    fresh();
    load_fixture_image(0x3003);
    hle_register_raw(0x3001, "raw", raw_handler);
    hle_register(0x3002, "main", main_handler);
    g_throw_in = where;
    // Declared outside the try block so that the registers can still be examined after the unwind.
    ppu_context ctx{};
    ctx.gpr[1] = kStack;
    ctx.gpr[2] = kR2;
    guest_write64(kStack + 40, kSentinel);
    bool unwound = false;
    try {
      hle_call(0x3000 + where, &ctx);
    } catch (const ppu_thread_exit_unwind& e) {
      unwound = e.status == 7;
    }
    // Cleared before the checks, since a selector left set would make the handlers of later tests
    // throw.
    g_throw_in = 0;
    EXPECT_TRUE(unwound) << where;
    expect_r2_restored(ctx, "after the unwind");
  }
}

// With kStack = 0x00D00008 the frame starts at 0x00D00000 - 0x1000 = 0x00CFF000. The caller's 320
// argument bytes at 0x00D00038 then have to appear at 0x00CFF030, unless the copy is switched off.
TEST(HleCall, export_runs_on_its_own_aligned_frame_with_the_callers_stack_arguments) {
  struct {
    const char* env;
    const char* value;
    uint64_t r1_inside;
    bool copied;
  } cases[] = {
      {nullptr, nullptr, (kStack & ~0xFull) - 0x1000, true},
      {"PRX_STACKARGS_COPY", "0", (kStack & ~0xFull) - 0x1000, false},
      {"QOWR_NO_REENTRY_ISO", "1", kStack, true},
  };
  for (const auto& c : cases) {
    unsetenv("PRX_STACKARGS_COPY");
    unsetenv("QOWR_NO_REENTRY_ISO");
    // The default case still passes a name and a value, so fresh() sets a variable there too,
    // under a name that stands for no switch in the table.
    fresh(c.env ? c.env : "TW_UNUSED", c.value ? c.value : "");
    load_fixture_image(kNid);
    uint8_t pattern[320];
    // The factor 7 is odd, so 256 neighbouring bytes are all different and a copy shifted by a few
    // bytes cannot match.
    for (int i = 0; i < 320; i++) pattern[i] = uint8_t(i * 7 + 1);
    ASSERT_TRUE(guest_write_bytes(kStack + 48, pattern, sizeof pattern));
    // Clears the target of the copy beforehand: with the copy switched off the export must read
    // these zeros, not leftovers.
    ASSERT_TRUE(guest_fill(uint32_t((kStack & ~0xFu) - 0x1000 + 48), 0, 320));
    g_clobber_r1 = c.r1_inside != kStack;  // without the frame the callee keeps r1
    ppu_context ctx = call(kNid);
    g_clobber_r1 = true;
    SCOPED_TRACE(c.env ? c.env : "defaults");
    EXPECT_EQ(g_seen_r1, c.r1_inside);
    EXPECT_EQ(g_seen_r2, 0x30008000u) << "r2 is the export's TOC";
    // In the last row the export runs on the caller's own r1 and sees the pattern in place, so
    // this counts as copied although no bytes move.
    if (c.copied) {
      EXPECT_EQ(std::memcmp(g_seen_args, pattern, sizeof pattern), 0);
    } else {
      uint8_t zero[320] = {};
      EXPECT_EQ(std::memcmp(g_seen_args, zero, sizeof zero), 0);
    }
    EXPECT_EQ(ctx.gpr[1], kStack);
    EXPECT_EQ(ctx.gpr[3], 0xE0E0u);
    expect_r2_restored(ctx, "after the export");
  }
}

TEST(HleCall, forced_hle_in_lower_case_reaches_the_tables_except_for_the_cri_event_flag) {
  // The list mixes forms on purpose: a prefix before the colon, one entry with 0x and one without,
  // both in lower case.
  fresh("QOWR_FORCE_HLE", "libs:0xabcdef12,5ef96465");
  load_fixture_image(kNid);
  hle_register_raw(kNid, "raw", raw_handler);
  EXPECT_EQ(call(kNid).gpr[3], 0xAAAAu);

  fresh("QOWR_FORCE_HLE", "libs:0xabcdef12,5ef96465");
  load_fixture_image(0x5EF96465);
  hle_register_raw(0x5EF96465, "raw", raw_handler);
  // call() puts 0x104 in r4, so this is the ordinary case in which the forced NID goes to the raw
  // row.
  EXPECT_EQ(call(0x5EF96465).gpr[3], 0xAAAAu);
  ppu_context ctx{};
  ctx.gpr[1] = kStack;
  ctx.gpr[4] = 0x6B4600;  // the event flag of the middleware stays on the image
  hle_call(0x5EF96465, &ctx);
  EXPECT_EQ(ctx.gpr[3], 0xE0E0u);

  fresh("QOWR_FORCE_HLE", "11111111");  // another NID: the image answers
  load_fixture_image(kNid);
  hle_register_raw(kNid, "raw", raw_handler);
  EXPECT_EQ(call(kNid).gpr[3], 0xE0E0u);
}

// NIDs 0x7000 to 0x7028 make 41 calls. The 40th is 0x7027, the last to be reported; 0x7028 still
// answers 0 but prints nothing.
TEST(HleCall, unresolved_answers_0_and_only_the_first_40_are_reported) {
  fresh();
  std::string err = capture_stderr_of([] {
    for (uint32_t i = 0; i < 41; i++) EXPECT_EQ(call(0x7000 + i).gpr[3], 0u);
  });
  EXPECT_EQ(tw_count_of(err, "[hle] unresolved NID 0x"), 40);
  EXPECT_NE(err.find("[hle] unresolved NID 0x00007027\n"), std::string::npos);
  EXPECT_EQ(err.find("[hle] unresolved NID 0x00007028"), std::string::npos);
}

TEST(HleCall, offline_network_and_tuner_switches_answer_their_error_codes) {
  // An empty value is enough to turn this switch on; being set is what counts.
  fresh("QOWR_NETOFFLINE", "");
  EXPECT_EQ(call(0x9638F766).gpr[3], CELL_EINVAL);
  // The neighbouring NID shows that the switch does not catch unresolved calls in general.
  EXPECT_EQ(call(0x9638F767).gpr[3], 0u);
  fresh("QOWR_TUNERFIX", "1");
  // A working main row is present, so 0xBBBB in r3 would mean that the switch had not taken
  // effect.
  hle_register(0xE0998DBF, "profiler", main_handler);
  ppu_context ctx = call(0xE0998DBF);
  EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFF8001112Eull);
  expect_r2_restored(ctx, "tuner fix");
}

// Registers two rows more than each table holds, so a second drop has the chance to print a second
// message. The three NID ranges are kept apart so that a dropped row cannot be answered from
// another table.
TEST(HleTables, full_tables_keep_their_rows_and_report_the_drop_once) {
  fresh();
  std::string err = capture_stderr_of([] {
    for (uint32_t i = 1; i <= kHleRawRows + 2; i++) hle_register_raw(i, "raw", raw_second);
    for (uint32_t i = 1; i <= kHleMainRows + 2; i++) hle_register(0x100000 + i, "main", main_handler);
    for (uint32_t i = 1; i <= kHleFastSlots + 2; i++) hle_register_fastpath(0x200000 + i, fast_answers);
  });
  EXPECT_EQ(tw_count_of(err, "[hle] raw table full"), 1) << err;
  EXPECT_EQ(tw_count_of(err, "[hle] main table full"), 1) << err;
  EXPECT_EQ(tw_count_of(err, "[hle] fast-path map full"), 1) << err;
  EXPECT_EQ(hle_raw_count(), kHleRawRows);
  EXPECT_EQ(hle_handler_count(), kHleMainRows);
  EXPECT_EQ(call(kHleRawRows).gpr[3], 0xA2A2u);
  // The fast-path map is full at this point, so a search for an absent NID has to end without
  // meeting an empty slot.
  EXPECT_EQ(call(kHleRawRows + 1).gpr[3], 0u);
  EXPECT_EQ(call(0x100000 + kHleMainRows).gpr[3], 0xBBBBu);
  EXPECT_EQ(call(0x100000 + kHleMainRows + 1).gpr[3], 0u);
  EXPECT_EQ(call(0x200000 + kHleFastSlots).gpr[3], 0xFFFFu);
  EXPECT_EQ(call(0x200000 + kHleFastSlots + 1).gpr[3], 0u);
}

TEST(HleTables, an_empty_registration_list_warns_once_and_a_filled_one_does_not) {
  fresh();
  std::string err = capture_stderr_of([] { hle_check_registered_using([] {}); });
  // rfind with position 0 matches only at the start, so nothing may be printed before the warning.
  EXPECT_EQ(err.rfind("[ps3] WARNING: no HLE handlers are registered.", 0), 0u) << err;
  EXPECT_EQ(tw_count_of(err, "WARNING"), 1);
  fresh();
  err = capture_stderr_of([] { hle_check_registered_using([] { hle_register(1, "one", main_handler); }); });
  EXPECT_EQ(err, "");
}

TEST(HleCall, switches_of_the_export_route_prepare_the_middleware_records) {
  constexpr uint32_t kRec = 0x00A00000;
  fresh("QOWR_FORCEATTR", "1");
  load_fixture_image(0x87630976);
  guest_fill(kRec, 0, 16);
  std::string err = capture_stderr_of([&] {
    ppu_context ctx{};
    ctx.gpr[1] = kStack;
    ctx.gpr[3] = kRec;
    hle_call(0x87630976, &ctx);
  });
  EXPECT_EQ(guest_read8(kRec + 0x0C), 0xFFu);
  EXPECT_EQ(err, "[FORCEATTR] forced struct 0x00A00000 +0xC=0xFF before create-task\n");

  // Removed before the next part, which expects byte +0xC to remain 0x00 after the pre-init.
  unsetenv("QOWR_FORCEATTR");
  // The pre-init runs the other export through a host-to-guest call first.
  fresh("QOWR_GUESTINIT", "1");
  // Both NIDs lead to the same function, so the pre-init and the create call each add one entry to
  // g_lifted_calls, in that order.
  load_fixture_image(0x87630976, 0x22AAB31D);
  guest_fill(kRec, 0, 16);
  g_lifted_calls.clear();
  err = capture_stderr_of([&] {
    ppu_context ctx{};
    ctx.gpr[1] = kStack;
    ctx.gpr[3] = kRec;
    hle_call(0x87630976, &ctx);
  });
  ASSERT_EQ(g_lifted_calls.size(), 2u) << err;
  EXPECT_EQ(g_lifted_calls[0], (std::vector<uint64_t>{kRec, 1, 8, 0x398, 0}));
  EXPECT_NE(err.find("[GUESTINIT] pre-init descriptor 0x00A00000 via 0x22AAB31D (opd=0x30000100) before create-task\n"
                     "[GUESTINIT] after pre-init: descriptor 0x00A00000 +0xC=0x00\n"),
            std::string::npos)
      << err;

  unsetenv("QOWR_GUESTINIT");
  for (const char* dir : {"1", "3"}) {
    fresh("QOWR_EVFLAG_DIR", dir);
    setenv("QOWR_EVFLAG_INIT", "1", 1);
    // fresh() handles one variable; after the second one is set, the cached values and the tables
    // have to be reset again for it to be seen.
    env_cache_reset();
    hle_tables_reset();
    load_fixture_image(0x22AAB31D);
    guest_fill(kRec, 0, 16);
    err = capture_stderr_of([&] {
      ppu_context ctx{};
      ctx.gpr[1] = kStack;
      ctx.gpr[3] = kRec;
      hle_call(0x22AAB31D, &ctx);
    });
    // The stamped byte is the switch's digit as a number. The first line of output appears because
    // the fixture exports only 0x22AAB31D and not the other NID.
    EXPECT_EQ(guest_read8(kRec + 0x0E), dir[0] == '1' ? 1u : 3u);
    EXPECT_EQ(err, std::string("[EVFLAG] 0x5EF96465 not resolvable via the PRX registry\n[EVFLAG] stamped +0E=") +
                       dir + " on 0x00A00000\n");
  }
  unsetenv("QOWR_EVFLAG_INIT");
  unsetenv("QOWR_EVFLAG_DIR");

  fresh("QOWR_CRI_CREATE_OK", "");
  load_fixture_image(0x87630976);
  // Makes the export fail, so the 0 expected in r3 can come only from the switch. The value is put
  // back right after the call for the tests that follow.
  g_lifted_r3 = 0xFFFFFFFF8041090Full;
  ppu_context ctx{};
  ctx.gpr[1] = kStack;
  ctx.gpr[4] = 0x40131000;
  err = capture_stderr_of([&] { hle_call(0x87630976, &ctx); });
  g_lifted_r3 = 0xE0E0;
  EXPECT_EQ(ctx.gpr[3], 0u);
  EXPECT_EQ(err, "[CRI_CREATE_OK] forced cri create return 0 (descriptor pristine) so ELF-init can run\n");
}

TEST(HleCall, diagnostic_lines_of_the_tables) {
  fresh("PS3_HLE_PTRCHECK", "1");
  hle_register(0x4444, "error", main_error);
  hle_register(0xDC09357E, "traced", main_handler);
  // Static, so that the handler below can read it without a capture; a lambda that captures would
  // not convert to a plain function pointer.
  static uint64_t answer = 0x12345678;
  hle_register(0x4445, "leaky", [](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return answer;
  });
  std::string err = capture_stderr_of([] {
    call(0x4444);
    call(0x4445);
    for (int i = 0; i < 9; i++) call(0xDC09357E);
    call(0x27CB8BC2);
  });
  // Only 0x12345678 is reported. The sign-extended error of main_error and the small 0xBBBB of
  // main_handler pass without a line.
  EXPECT_EQ(tw_count_of(err, "[PTRLEAK]"), 1) << err;
  EXPECT_NE(err.find("[PTRLEAK] NID 0x00004445 leaky returned 0x12345678 (out-of-guest-RAM host ptr?)\n"),
            std::string::npos);
  // Nine calls are made but eight lines expected, so the trace stops after eight. The printed
  // values are the seeds from call(), r3 = 0x1111 and r4 to r8 = 0x104 to 0x108.
  EXPECT_EQ(tw_count_of(err, "[hle-trace] traced lr=0x00000000 cia=0x00000000 r3..r8=00001111 00000104 00000105 "
                          "00000106 00000107 00000108\n"),
            8);
  EXPECT_NE(err.find("[SAVEDATA] nid=0x27CB8BC2"), std::string::npos) << err;
  EXPECT_NE(err.find("[hle] unresolved NID 0x27CB8BC2"), std::string::npos) << err;
}

TEST(HleCall, the_exit_chain_lists_code_words_of_the_guest_stack) {
  fresh("PS3_EXIT_CHAIN", "");
  constexpr uint32_t kSp = 0x00C00000;
  // Zeroes the stack area first, so that old contents cannot add words to the list.
  guest_fill(kSp, 0, 0x3000);
  // Of these six words three are listed: the repeated 0x00012340 appears once, and 0x008969A8 and
  // 0x00900000 are left out as not being code.
  const uint32_t words[] = {0x00012340, 0x00012340, 0x008969A8, 0x300000A0, 0x00900000, 0x00010000};
  for (int i = 0; i < 6; i++) guest_write32(kSp + 16 + 4 * i, words[i]);
  std::string err = capture_stderr_of([&] {
    ppu_context ctx{};
    ctx.gpr[1] = kSp;
    ctx.lr = 0x00123458;
    hle_call(0xE6F2C1E7, &ctx);
  });
  EXPECT_NE(err.find("[exit-chain] code=0x0 lr=0x00123458 sp=0x00C00000\n"
                     "[exit-chain] codeptrs: 00012340 300000A0 00010000\n"
                     "[exit-chain] HOST-bt rva: 0x"),
            std::string::npos)
      << err;
}

TEST(HleCall, the_top_list_counts_main_table_calls_per_interval) {
  fresh("PS3_HLE_TOP", "1");
  hle_register(0x4001, "often", main_handler);
  hle_register(0x4002, "rarely", main_handler);
  std::string err = capture_stderr_of([] {
    call(0x4002);
    for (int i = 0; i < 3; i++) call(0x4001);
    // Sleeps past the one-second interval so that the next call prints the list. That call is
    // counted too: 3 + 1 gives the 4 for "often", which is listed before the single "rarely".
    host_sleep_ms(1050);
    call(0x4001);
  });
  EXPECT_NE(err.find("--- HLE calls (last 1s) ---\n"
                     "         4  often                                tid=0   lr=0x00000000\n"
                     "         1  rarely                               tid=0   lr=0x00000000\n"),
            std::string::npos)
      << err;
}

TEST(HleCall, stack_pointers_at_the_ends_of_the_space_never_wrap_the_save_slot_or_the_frame) {
  // r1 near the top: r1 + 40 lies past the space and must not land in the null page.
  for (const char* v : {"QOWR_NO_REENTRY_ISO", "PRX_STACKARGS_COPY", "MUNE_NOSPILL"}) unsetenv(v);
  fresh();
  hle_register(0x5001, "main", main_handler);
  // 0xFFFFFFE0 + 40 is 0x100000008, which cut to 32 bits is address 8. The fill there must survive
  // the call.
  ASSERT_TRUE(guest_fill(0, 0x11, 0x80));
  std::string err = capture_stderr_of([] {
    ppu_context ctx{};
    ctx.gpr[1] = 0xFFFFFFE0;
    ctx.gpr[2] = kR2;
    hle_call(0x5001, &ctx);
    EXPECT_EQ(ctx.gpr[3], 0xBBBBu);
    EXPECT_EQ(ctx.gpr[2], kR2);
  });
  EXPECT_EQ(err.find("[null-write]"), std::string::npos) << err;
  EXPECT_EQ(guest_read64(0x8), 0x1111111111111111ull);

  // An export called with r1 near the top copies only the caller's words that exist.
  fresh();
  load_fixture_image(kNid);
  // From 0xFFFFFF00 + 48 to the end of the space there are 0xD0 = 208 bytes, fewer than the 320 an
  // export normally gets copied.
  constexpr uint32_t kTopR1 = 0xFFFFFF00;
  constexpr uint32_t kFrame = kTopR1 - 0x1000;
  uint8_t pattern[0xD0];
  for (size_t i = 0; i < sizeof pattern; i++) pattern[i] = uint8_t(0x80 | i);
  ASSERT_TRUE(guest_write_bytes(kTopR1 + 48, pattern, sizeof pattern));  // bytes 48 to 255, up to the top
  ASSERT_TRUE(guest_fill(0, 0x22, 0x80));  // what a wrapped read would fetch
  // Three fills tell the sources apart: bytes of 0x80 and above come from the caller, 0x22 from a
  // wrapped read, and 0x33 means the frame was left alone, as expected for the last 112 bytes.
  ASSERT_TRUE(guest_fill(kFrame + 48, 0x33, 320));
  {
    ppu_context ctx{};
    ctx.gpr[1] = kTopR1;
    ctx.gpr[2] = kR2;
    hle_call(kNid, &ctx);
    ppu_tb.current = nullptr;
    EXPECT_EQ(g_seen_r1, kFrame);
    EXPECT_EQ(ctx.gpr[1], kTopR1);
  }
  EXPECT_EQ(std::memcmp(g_seen_args, pattern, sizeof pattern), 0);
  for (size_t i = sizeof pattern; i < sizeof g_seen_args; i++) ASSERT_EQ(g_seen_args[i], 0x33) << i;

  // r1 so low that the frame would fall below 64 KiB or wrap: the export runs on
  // the caller's r1; the lowest stack pointer with room gets its frame.
  for (uint32_t r1 : {0x800u, 0x10FF8u, 0x11000u}) {
    fresh();
    load_fixture_image(kNid);
    bool room = r1 == 0x11000u;
    g_clobber_r1 = room;
    err = capture_stderr_of([r1] {
      ppu_context ctx{};
      ctx.gpr[1] = r1;
      ctx.gpr[2] = kR2;
      hle_call(kNid, &ctx);
      ppu_tb.current = nullptr;
      EXPECT_EQ(ctx.gpr[3], 0xE0E0u);
      EXPECT_EQ(ctx.gpr[1], r1);
    });
    g_clobber_r1 = true;
    SCOPED_TRACE(::testing::Message() << "r1 0x" << std::hex << r1);
    EXPECT_EQ(g_seen_r1, room ? 0x10000u : r1);
    // The message must appear exactly when there is no room, so both a missing and a needless one
    // fail.
    EXPECT_EQ(err.find("leaves no room for the export's own frame") == std::string::npos, room) << err;
  }
}

TEST(HleTables, rows_without_a_handler_are_refused_and_hide_no_other_row) {
  fresh();
  std::string err = capture_stderr_of([] { hle_register_raw(0x6001, "nothing", nullptr); });
  EXPECT_NE(err.find("has no handler"), std::string::npos) << err;
  // The refused row takes up no place, which lets the main row below answer for the same NID.
  EXPECT_EQ(hle_raw_count(), 0u);
  hle_register(0x6001, "main", main_handler);
  EXPECT_EQ(call(0x6001).gpr[3], 0xBBBBu);

  // Two NIDs with one home slot: the second sits one slot further; a null handler
  // written over the first would empty its slot and end the probe before the second.
  uint32_t a = 1, b = 2;
  // Keeps the top 6 bits of the wrapped 32-bit product, a slot from 0 to 63. It has to agree with
  // the table's own hash; otherwise a and b would not share a slot and the test would prove
  // nothing.
  auto home = [](uint32_t n) { return (n * 0x9E3779B1u) >> 26; };
  while (home(b) != home(a)) b++;
  hle_register_fastpath(a, fast_declines);
  hle_register_fastpath(b, fast_answers);
  capture_stderr_of([&] { hle_register_fastpath(a, nullptr); });
  EXPECT_EQ(call(b).gpr[3], 0xFFFFu);
}

TEST(HleCall, an_export_near_a_no_access_stack_page_neither_faults_nor_loses_its_frame) {
  for (const char* v : {"QOWR_NO_REENTRY_ISO", "PRX_STACKARGS_COPY", "MUNE_NOSPILL"}) unsetenv(v);
  constexpr uint32_t kGuard = 0x0C000000;  // a stack ends below it, the next one starts above it
  fresh();
  ASSERT_TRUE(vm_guard_pages(kGuard, 4096));
  load_fixture_image(kNid);

  // The caller's r1 is 48 bytes below its stack's end: the words above that end are
  // not its own and lie on the page that no one may touch.
  uint32_t r1 = kGuard - 48;
  ASSERT_TRUE(guest_fill(r1 - 0x1000 + 48, 0x44, 320));
  ppu_context ctx{};
  ctx.gpr[1] = r1;
  ctx.gpr[2] = kR2;
  hle_call(kNid, &ctx);
  ppu_tb.current = nullptr;
  EXPECT_EQ(ctx.gpr[3], 0xE0E0u);
  EXPECT_EQ(g_seen_r1, r1 - 0x1000u);
  for (uint8_t b : g_seen_args) ASSERT_EQ(b, 0x44);

  // 2 KiB above the page: a frame 4 KiB lower would lie on it; the export keeps the
  // caller's r1 and its 2 KiB instead.
  fresh();
  load_fixture_image(kNid);
  // r1 is 0x0C001800, and 0x1000 lower is 0x0C000800, in the middle of the guarded page.
  r1 = kGuard + 4096 + 0x800;
  g_clobber_r1 = false;
  std::string err = capture_stderr_of([r1] {
    ppu_context c{};
    c.gpr[1] = r1;
    c.gpr[2] = kR2;
    hle_call(kNid, &c);
    ppu_tb.current = nullptr;
    EXPECT_EQ(c.gpr[3], 0xE0E0u);
  });
  g_clobber_r1 = true;
  EXPECT_EQ(g_seen_r1, r1);
  EXPECT_NE(err.find("leaves no room for the export's own frame"), std::string::npos) << err;
}

namespace {
// Thread-safe fixtures for many threads calling at once: each answers from its own
// arguments and frame only.
constexpr uint32_t kStressBase = 0x30010000;
// Reports a wrong frame or TOC through its result, 0xBADF, instead of recording it, because shared
// variables would be raced over by the threads.
void func_30010200(ppu_context* ctx) {
  bool own_frame = (ctx->gpr[1] & 0xF) == 0 && ctx->gpr[2] == 0x30018000;
  ctx->gpr[2] = 0xBAD;
  ctx->gpr[3] = own_frame ? ctx->gpr[4] + 1 : 0xBADF;
}
void raw_from_args(ppu_context* ctx) {
  ctx->gpr[2] = 0xBAD;
  ctx->gpr[3] = ctx->gpr[4] + 2;
}
uint64_t main_from_args(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return r4 + 3;
}
int fast_from_args(ppu_context* ctx) {
  ctx->gpr[3] = ctx->gpr[4] + 4;
  return 1;
}
// Unlike fast_declines it counts nothing: an unsynchronised counter would be a data race here.
int fast_declines_quietly(ppu_context*) { return 0; }
}  // namespace

TEST(HleCall, many_threads_calling_every_route_at_once_each_get_their_own_answer) {
  fresh();
  std::vector<uint8_t> img(0x400, 0);
  const uint8_t opd[8] = {0x30, 0x01, 0x02, 0x00, 0x30, 0x01, 0x80, 0x00};  // code 0x30010200, toc 0x30018000
  std::memcpy(&img[0x100], opd, sizeof opd);
  static const ppu_func_row funcs[] = {{0x30010200, func_30010200, "func_30010200"}};
  prx_export_row exports[] = {{0x6001, 0x100}};
  prx_module_desc desc{"libstress", kStressBase, img.data(), uint32_t(img.size()), funcs, 1, exports, 1};
  prx_load_result res;
  capture_stderr_of([&] { prx_load_module(&res, &desc, register_prx_export); });
  ASSERT_EQ(res.loaded, 1u);
  hle_register_fastpath(0x6004, fast_from_args);
  hle_register_fastpath(0x6002, fast_declines_quietly);
  hle_register_raw(0x6002, "raw", raw_from_args);
  hle_register(0x6003, "main", main_from_args);
  // 0x6002 is in three tables: the fast path declines, the raw row adds 2, and this row would add
  // 3, so a wrong search order shows in the answer.
  hle_register(0x6002, "main_hidden", main_from_args);
  // nid -> what it adds to r4; 0x6005 is unresolved and answers 0.
  static const std::pair<uint32_t, uint64_t> routes[] = {{0x6001, 1}, {0x6002, 2}, {0x6003, 3}, {0x6004, 4}, {0x6005, 0}};
  constexpr int kThreads = 16, kCalls = 3000;
  struct worker {
    int index;
    int wrong = 0;
    host_thread* t = nullptr;
  };
  // Sized once and not grown afterwards, because each thread keeps a pointer to its element.
  std::vector<worker> workers(kThreads);
  std::string err = capture_stderr_of([&] {
    for (int i = 0; i < kThreads; i++) {
      workers[i].index = i;
      workers[i].t = host_thread_start(
          [](void* p) {
            auto* w = static_cast<worker*>(p);
            // Stacks lie 0x8000 apart, which leaves room for the 0x1000 frame step below and the
            // argument bytes above. The trailing 8 keeps r1 unaligned, so the export's alignment
            // check means something.
            const uint64_t r1 = 0x00D00008 + uint64_t(w->index) * 0x8000;
            const uint64_t r2 = 0x877700 + w->index;
            for (int k = 0; k < kCalls; k++) {
              const auto& route = routes[k % 5];
              ppu_context ctx{};
              ctx.gpr[1] = r1;
              ctx.gpr[2] = r2;
              // Thread number and call number together make each argument unique. Thread 2 at k =
              // 5 passes 0x0000000200000005 to 0x6001 and wants 0x0000000200000006; an answer
              // meant for another thread cannot match.
              ctx.gpr[4] = (uint64_t(w->index) << 32) | uint64_t(k);
              hle_call(route.first, &ctx);
              uint64_t want = route.second ? ctx.gpr[4] + route.second : 0;
              // A completed fast path skips the spill, so r2 and its slot are not checked on that
              // route.
              bool fast = route.first == 0x6004;
              if (ctx.gpr[3] != want || ctx.gpr[1] != r1 || (!fast && ctx.gpr[2] != r2) ||
                  (!fast && guest_read64(uint32_t(r1 + 40)) != r2))
                w->wrong++;
            }
            ppu_tb.current = nullptr;
          },
          &workers[i], 1 << 20, "test hle");
      EXPECT_NE(workers[i].t, nullptr);
    }
    // Joining comes before the results are read; wrong is a plain int that its own thread writes
    // until it ends.
    for (auto& w : workers) host_thread_join(w.t);
  });
  for (const auto& w : workers) EXPECT_EQ(w.wrong, 0) << "thread " << w.index;
  // 16 threads make 600 unresolved calls each, 9600 in all, yet the limit of 40 lines must hold
  // exactly even when they race for it.
  EXPECT_EQ(tw_count_of(err, "[hle] unresolved NID 0x00006005"), 40);
}

TEST(HleNidHooks, hooks_answer_on_entry_and_for_unresolved_calls_and_a_later_row_replaces) {
  fresh();
  constexpr uint32_t kHooked = 0x0BADF00D;
  hle_register_raw(kHooked, "raw", raw_handler);
  // The row is filled by position: the function after the NID runs on entry, and returning 1 ends
  // the call with its r3. The last function is the one asked when nothing else resolves.
  hle_nid_hook_register({kHooked, [](ppu_context* c) {
                           c->gpr[3] = 0x5151;
                           return 1;
                         },
                         nullptr, nullptr, nullptr, nullptr});
  EXPECT_EQ(call(kHooked).gpr[3], 0x5151u) << "the entry hook answers before the raw row";
  // A later row of the NID replaces the first: no entry hook, the raw row answers.
  hle_nid_hook_register({kHooked, nullptr, nullptr, nullptr, nullptr, nullptr});
  EXPECT_EQ(call(kHooked).gpr[3], 0xAAAAu);
  constexpr uint32_t kMissing = 0x0BADF00E;
  hle_nid_hook_register({kMissing, nullptr, nullptr, nullptr, nullptr, [](ppu_context*) -> uint64_t { return 0x77; }});
  std::string err = capture_stderr_of([] { EXPECT_EQ(call(kMissing).gpr[3], 0x77u); });
  // The hook supplies the answer but does not silence the report of the unresolved NID.
  EXPECT_NE(err.find("[hle] unresolved NID 0x0BADF00E\n"), std::string::npos) << err;
  hle_nid_hook_register({0, [](ppu_context*) { return 1; }, nullptr, nullptr, nullptr, nullptr});
  EXPECT_EQ(call(0).gpr[3], 0u) << "NID 0 is refused";
}
