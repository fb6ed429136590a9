// The memory checks: the read, value and window watches, null-page stores and
// sweeps, and the step census. Every case runs in a child of its own: switches are
// read once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/diag_hooks.h"
#include "core/guest_mem.h"
#include "core/resv.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "diag/mem_checks.h"
#include "tests/diag/diag_fixture.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

class MemChecks : public DiagTempDir {
 protected:
  void SetUp() override {
    DiagTempDir::SetUp();
    diag_test_table();
  }
};

// Switches set, then the inline paths closed as start-up would close them.
void switches(std::initializer_list<std::pair<const char*, const char*>> s) {
  // The switches have to be set before vm_fast_flags_init, which decides from them whether stores
  // and loads may stay on the inline paths past the checks.
  for (const auto& [name, value] : s) set_switch(name, value);
  vm_fast_flags_init();
}

// A store made by the fixture guest function func_00016000 on a context.
ppu_context g_ctx{};
// A tid already set is kept and 0 becomes 1, so a test can choose its thread number beforehand.
// gpr[1] is the guest stack pointer that the [GSTACK] lines print as sp, gpr[4] the address and
// gpr[5] the value.
void guest_store(uint32_t ea, uint32_t v) {
  g_ctx.tid = g_ctx.tid ? g_ctx.tid : 1;
  g_ctx.gpr[1] = 0x00300000;
  g_ctx.gpr[4] = ea;
  g_ctx.gpr[5] = v;
  ppu_tb.current = &g_ctx;
  func_00016000(&g_ctx);
}

// ---- read watch ----

TEST_F(MemChecks, read_watch_covers_16_bytes_without_a_length) {
  // No length, a length of 0 and an empty length all mean 16 bytes: 0x10000 up to but not
  // including 0x10010. The read at 0x1000C is the last word inside. The pattern allows one line
  // only, so a hit at 0x10010 would fail it.
  for (const char* value : {"10000", "0x10000,0", "10000,"}) {
    SCOPED_TRACE(value);
    EXPECT_EXIT(
        {
          switches({{"PPU_RWATCH", value}});
          guest_write32(0x1000C, 0xAABBCCDD);
          vm_ld32(0x1000C);
          vm_ld8(0x10010);  // just past the 16 bytes
          child_exit(true, "rwatch");
        },
        ::testing::ExitedWithCode(0), "^\\[rwatch\\] n=1 read4 0x0001000C = 0xAABBCCDD guest-fn=0x00000000\nrwatch: ok\n$");
  }
}

TEST_F(MemChecks, read_watch_prints_hits_1_to_24_then_every_4096th) {
  EXPECT_EXIT(
      {
        switches({{"PPU_RWATCH", "20000,0x40"}});
        ppu_context c{};
        c.gpr[1] = 0x00300000;
        ppu_tb.current = &c;
        for (int i = 0; i < 8200; i++) vm_ld16(0x2003E);
        child_exit(true, "hits");
      },
      ::testing::ExitedWithCode(0),
      "n=24 read2 0x0002003E[^\n]*\n\\[rwatch\\] n=4096 read2[^\n]*\n\\[rwatch\\] n=8192 read2[^\n]*\nhits: ok");
}

TEST_F(MemChecks, read_watch_with_a_malformed_number_is_off) {
  // A bad length spoils the whole setting: "10000,12q" watches nothing although its address is
  // fine. The pattern allows no output but the child's own last line.
  for (const char* value : {"zz", "10000,12q", "-1"}) {
    SCOPED_TRACE(value);
    EXPECT_EXIT(
        {
          switches({{"PPU_RWATCH", value}});
          vm_ld32(0x10000);
          child_exit(true, "off");
        },
        ::testing::ExitedWithCode(0), "^off: ok\n$");
  }
}

// ---- window watch ----

struct window_case {
  const char* addr;
  const char* len;
  // The bounds the watch is expected to publish; hi is the first address past the window, except
  // where the window is cut at the top of the address space.
  uint32_t lo, hi;
};

TEST_F(MemChecks, window_starts_at_the_address_rounded_down_and_is_at_least_32_bytes) {
  // The address is hexadecimal even without 0x, while a length without 0x is decimal. The second
  // case shows it: 40 is 0x28, so the end is 0x10028. In the first case 8 is raised to 32 bytes,
  // and in the third 0xFFFFFFF0 + 0x40 would wrap past 32 bits and is held at 0xFFFFFFFF.
  const window_case cases[] = {
      {"0x10008", "8", 0x10000, 0x10020},
      {"10008", "40", 0x10000, 0x10028},
      {"FFFFFFF4", "0x40", 0xFFFFFFF0, 0xFFFFFFFF},  // past the top: published as the top
  };
  for (const window_case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EXIT(
        {
          switches({{"PPU_WWATCH", c.addr}, {"PPU_WWATCH_LEN", c.len}});
          guest_store(0x00400000, 1);  // the first slow-path store settles the watch
          bool ok = vm_wwatch_lo == c.lo && vm_wwatch_hi == c.hi && vm_write_hook_flag == 1;
          child_exit(ok, "window");
        },
        ::testing::ExitedWithCode(0), "window: ok");
  }
}

TEST_F(MemChecks, window_prints_up_to_its_cap_then_one_cap_line) {
  EXPECT_EXIT(
      {
        switches({{"PPU_WWATCH", "10010"}, {"PPU_WWATCH_MAX", "2"}});
        for (uint32_t i = 0; i < 5; i++) guest_store(0x10010 + 4 * i, i + 1);
        child_exit(true, "cap");
      },
      ::testing::ExitedWithCode(0),
      "^\\[ww\\] 0x00010010 <- 0x1 \\(w4\\) guest-fn=0x00016000 lr=0x00000000 tid=1\n\\[GSTACK:ww\\] "
      "(.|\n)*\\[ww\\] 0x00010014 <- 0x2 \\(w4\\)[^\n]*\n\\[ww\\] --- print cap 2 reached; further writes to this "
      "window are NOT shown \\(raise PPU_WWATCH_MAX, 0 = unlimited\\) ---\ncap: ok\n$");
  // With a cap of 0 the last of the 100 stores, value 0x64, is still printed right before the
  // child ends.
  EXPECT_EXIT(
      {
        switches({{"PPU_WWATCH", "10010"}, {"PPU_WWATCH_MAX", "0"}});
        for (uint32_t i = 0; i < 100; i++) guest_store(0x10010, i + 1);
        child_exit(true, "unlimited");
      },
      ::testing::ExitedWithCode(0), "0x00010010 <- 0x64 \\(w4\\)[^\n]*\nunlimited: ok");
}

TEST_F(MemChecks, window_guard_arms_once_at_the_first_non_zero_store_to_the_address) {
  EXPECT_EXIT(
      {
        switches({{"PPU_WWATCH", "10020"}, {"PPU_WW_GUARD", "1"}});
        testing::internal::CaptureStderr();
        guest_store(0x10024, 5);  // in the window, not the address
        guest_store(0x10020, 0);  // the address, but 0
        guest_store(0x10020, 7);
        guest_store(0x10020, 8);
        std::string out = testing::internal::GetCapturedStderr();
        bool ok = tw_count_of(out, "arming") == 1 &&
                  out.find("[GUARD] arming after first set of 0x00010020 = 0x7\n") != std::string::npos;
        child_exit(ok && guest_read32(0x10020) == 8, "guard");
      },
      ::testing::ExitedWithCode(0), "guard: ok");
}

// ---- value watch ----

TEST_F(MemChecks, value_watch_prints_while_its_gate_file_exists) {
  const std::string gate = (dir_ / "gate").string();
  EXPECT_EXIT(
      {
        switches({{"PPU_WVAL", "0x5A5A"}, {"PPU_WVAL_LO", "0x10000"}, {"PPU_WVAL_GATE", gate.c_str()}});
        testing::internal::CaptureStderr();
        guest_store(0x10100, 0x5A5A);  // no gate file: quiet
        std::ofstream(gate).put('1');
        guest_store(0x10104, 0x5A5A);
        guest_store(0x10108, 0x5A5B);  // another value
        fs::remove(gate);
        guest_store(0x1010C, 0x5A5A);
        std::ofstream(gate).put('1');
        for (int i = 0; i < 30; i++) guest_store(0x10110, 0x5A5A);
        std::string out = testing::internal::GetCapturedStderr();
        bool ok = out.rfind("[wv] 0x00010104 <- 0x5A5A (w4) guest-fn=0x00016000\n", 0) == 0 &&
                  tw_count_of(out, "[wv] ") == 24 && tw_count_of(out, "[wv] 0x00010110") == 23 &&
                  tw_count_of(out, "[GSTACK:wv] sp=0x00300000 cia") == 3;
        if (!ok) std::fputs(out.c_str(), stderr);
        child_exit(ok, "gate");
      },
      ::testing::ExitedWithCode(0), "gate: ok");
}

TEST_F(MemChecks, value_watch_stops_after_24_prints_and_respects_its_bounds) {
  EXPECT_EXIT(
      {
        switches({{"PPU_WVAL", "77"}, {"PPU_WVAL_LO", "0x20000"}, {"PPU_WVAL_HI", "0x20010"}});
        testing::internal::CaptureStderr();
        guest_store(0x20010, 77);  // at the high bound: outside
        guest_store(0x1FFFC, 77);
        for (int i = 0; i < 30; i++) guest_store(0x20000, 77);
        std::string out = testing::internal::GetCapturedStderr();
        child_exit(tw_count_of(out, "[wv] 0x00020000 <- 0x4D (w4) guest-fn=0x00016000\n") == 24 &&
                       tw_count_of(out, "[wv] ") == 24,
                   "wv");
      },
      ::testing::ExitedWithCode(0), "wv: ok");
}

// ---- null page ----

TEST_F(MemChecks, null_page_stores_are_dropped_with_eight_reports_and_a_closing_line) {
  EXPECT_EXIT(
      {
        for (uint32_t i = 0; i < 12; i++) guest_store(0x100 + 4 * i, 0x12345678);
        bool ok = guest_read32(0x100) == 0 && guest_read32(0x100 + 44) == 0;
        child_exit(ok, "null");
      },
      ::testing::ExitedWithCode(0),
      "^\\[null-write\\] guest wrote32 0x12345678 to 0x00000100 \\(NULL\\+0x100\\) by guest-fn=0x00016000 -- "
      "DROPPED\n\\[GSTACK:nw\\] sp=0x00300000 (.|\n)*(\\[null-write\\] guest wrote32[^\n]*\n){7}\\[null-write\\] "
      "further stores into the null page are dropped without a word\nnull: ok\n$");
  // Set to 0, the switch turns the check off: the store lands and nothing is printed.
  EXPECT_EXIT(
      {
        switches({{"PS3_NULL_WRITE", "0"}});
        guest_store(0x100, 0x12345678);
        child_exit(guest_read32(0x100) == 0x12345678, "through");
      },
      ::testing::ExitedWithCode(0), "^through: ok\n$");
}

TEST_F(MemChecks, a_null_sweep_drops_its_threads_nearby_stores_until_one_lands_far) {
  EXPECT_EXIT(
      {
        switches({{"PS3_NULL_SWEEP", "1"}});
        g_ctx.tid = 7;
        guest_store(0x0, 1);
        guest_store(0x1000, 2);
        guest_store(0x1F00, 3);
        guest_store(0x2E00, 4);
        bool ok = vm_divert_null_sweep && guest_read32(0x1000) == 0 && guest_read32(0x2E00) == 0;
        // Another thread's store goes through while the sweep goes on.
        std::thread([&] {
          ppu_context other{};
          other.tid = 8;
          ppu_tb.current = &other;
          // This address is only 0x100 past the last dropped store, so its nearness alone would
          // make it part of the sweep; the other thread number is what lets it through.
          other.gpr[4] = 0x2F00;
          other.gpr[5] = 9;
          func_00016000(&other);
        }).join();
        ok = ok && guest_read32(0x2F00) == 9 && vm_divert_null_sweep;
        guest_store(0x9000, 5);  // far: the sweep ends and the store goes through
        guest_store(0x2E04, 6);  // the sweep is over
        ok = ok && !vm_divert_null_sweep && guest_read32(0x9000) == 5 && guest_read32(0x2E04) == 6;
        child_exit(ok, "sweep");
      },
      ::testing::ExitedWithCode(0), "\\[null-write\\] sweep contained, ended at 0x00002E00\nsweep: ok\n$");
}

// ---- step census ----

struct store {
  // The width is in bytes and defaults to a full word, so just the narrow cases have to name it.
  uint32_t frame, ea, value, width = 4;
};
struct census_case {
  const char* what;
  std::vector<store> stores;
  // Expected counts of integer and float steps. Both at 0 means that the function must not appear
  // in the report at all.
  double isteps, fsteps;  // of func_00016000 (0, 0: not listed)
};

// Gives the float's bit pattern, which is what a guest store of a float hands to the census.
uint32_t f2u(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
// The return address of a store made inside func_00016000.
const void* kRa = reinterpret_cast<const char*>(&func_00016000) + 4;

// Hands each store to the census, then makes it as the store path would.
void census_run(const std::vector<store>& stores) {
  for (const store& s : stores) {
    step_census_frame.store(s.frame);
    // The census is called before the write, while the address still holds the value of the store
    // before.
    step_census_tick(s.ea, s.value, s.width, kRa);
    // Narrow stores and addresses out of range, past the bound or on a guard page reach the census
    // but are not written here. The sum is taken in 64 bits, so an address near the top cannot
    // wrap and pass the bound.
    if (s.width == 4 && guest_range_ok(s.ea, 4) && (!vm_fast_limit || uint64_t(s.ea) + 4 <= vm_fast_limit) &&
        !vm_is_guard_page(s.ea))
      guest_write32(s.ea, s.value);
  }
}

TEST_F(MemChecks, census_counts_equal_steps_from_one_frame_to_the_next) {
  const uint32_t A = 0x00400000;
  const uint32_t one = f2u(1.0f);
  // A step counts when its delta equals the one before and comes exactly one frame later. So 10,
  // 12, 14, 16 has three deltas of 2 but only two counted steps, and 1000, 1064, 1128 has one.
  // Integer deltas count up to 64; with 65 the pattern counts just when the words are plausible
  // floats, as in the case built on 1.0f.
  const census_case cases[] = {
      {"first store", {{1, A, 10}}, 0, 0},
      {"steady step of 2", {{1, A, 10}, {2, A, 12}, {3, A, 14}, {4, A, 16}}, 2, 0},
      {"same frame", {{1, A, 10}, {2, A, 12}, {2, A, 14}, {2, A, 16}}, 0, 0},
      {"skipped frame", {{1, A, 10}, {2, A, 12}, {4, A, 14}, {6, A, 16}}, 0, 0},
      {"delta 64", {{1, A, 1000}, {2, A, 1064}, {3, A, 1128}}, 1, 0},
      {"delta 65 of small integers", {{1, A, 1000}, {2, A, 1065}, {3, A, 1130}, {4, A, 1195}}, 0, 0},
      {"delta 65 of a float", {{1, A, one}, {2, A, one + 65}, {3, A, one + 130}, {4, A, one + 195}}, 0, 2},
      {"float step of 0.5",
       {{1, A, f2u(1.0f)}, {2, A, f2u(1.5f)}, {3, A, f2u(2.0f)}, {4, A, f2u(2.5f)}},
       0,
       2},
      {"float too large", {{1, A, f2u(2e8f)}, {2, A, f2u(2.5e8f)}, {3, A, f2u(3e8f)}}, 0, 0},
      {"float turning NaN", {{1, A, f2u(1.0f)}, {2, A, f2u(1.5f)}, {3, A, 0x7FC00000}}, 0, 0},
      {"8 and 16 bits", {{1, A, 10, 1}, {2, A, 12, 1}, {3, A, 14, 2}, {4, A, 16, 2}}, 0, 0},
      {"unaligned", {{1, A + 2, 10}, {2, A + 2, 12}, {3, A + 2, 14}}, 0, 0},
      {"below 0x10000", {{1, 0x8000, 10}, {2, 0x8000, 12}, {3, 0x8000, 14}}, 0, 0},
  };
  for (const census_case& c : cases) {
    SCOPED_TRACE(c.what);
    char want[200];
    // The report divides by the frames counted, which is 1 here, so the printed rates equal the
    // plain counts of the table.
    if (c.isteps || c.fsteps)
      std::snprintf(want, sizeof want, "fn=0x00016000 steps/frame %7.1f (int %6.1f, float %6.1f)", c.isteps + c.fsteps,
                    c.isteps, c.fsteps);
    else
      std::snprintf(want, sizeof want, "--- 1 frames, 0 stepping functions ---");
    EXPECT_EXIT(
        {
          switches({{"PPU_STEP_CENSUS", "1"}});
          step_census_frame.store(0);
          census_run({{0, 0x00500000, 1}});  // the first use: counting from frame 0
          census_run(c.stores);
          step_census_report(1);
          child_exit(true, "census");
        },
        ::testing::ExitedWithCode(0), std::string("\\[step-census\\] ") + [&] {
          // The expected text is used as a regular expression, so its brackets, dots and plus
          // signs get a backslash; otherwise "(int" would open a group and not match the printed
          // bracket.
          std::string s;
          for (char ch : std::string(want)) {
            if (std::strchr("()+.[]", ch)) s += '\\';
            s += ch;
          }
          return s;
        }());
  }
}

TEST_F(MemChecks, census_skips_stores_past_the_bound_and_on_no_access_pages) {
  EXPECT_EXIT(
      {
        switches({{"PPU_STEP_CENSUS", "1"}});
        const uint32_t guard = 0x00600000;
        bool ok = vm_guard_pages(guard, 0x1000);
        vm_set_fast_limit(0x20000000);
        census_run({{0, 0x00500000, 1}});
        census_run({{1, guard, 10}, {2, guard, 12}, {3, guard, 14}, {4, guard, 16}});
        census_run({{1, 0x20000000, 10}, {2, 0x20000000, 12}, {3, 0x20000000, 14}});
        census_run({{1, 0x6E000000 - 4, 0}});  // never touched: read as 0, not committed
        ok = ok && !guest_is_committed(0x6E000000 - 4, 4);
        step_census_report(1);
        child_exit(ok, "skip");
      },
      ::testing::ExitedWithCode(0), "--- 1 frames, 0 stepping functions ---\nskip: ok");
}

TEST_F(MemChecks, census_through_the_store_path_reports_the_storing_function_and_its_chain) {
  EXPECT_EXIT(
      {
        switches({{"PPU_STEP_CENSUS", "1"}, {"PPU_STEP_CENSUS_CHAIN", "16000,zz,15000"}});
        // A back chain of one frame whose saved LR lies in func_00015100.
        guest_write32(0x00300004, 0x00300100);
        guest_write32(0x00300114, 0x00015124);
        for (uint32_t f = 1; f <= 8; f++) {
          step_census_frame.store(f);
          guest_store(0x00410000, 100 + 3 * f);
        }
        step_census_report(9);
        child_exit(true, "path");
      },
      ::testing::ExitedWithCode(0),
      "^(\\[step-chain\\] fn=0x00016000: 00015124\\(00015100\\)\n){3}\\[step-census\\] --- 8 frames, 1 stepping "
      "functions ---\n\\[step-census\\] fn=0x00016000 steps/frame     0.8 \\(int    0.8, float    0.0\\) stores/frame "
      "     1.0  int ex \\[0x00410000\\] \\+3  float ex \\[0x00000000\\] \\+0\npath: ok\n$");
}

}  // namespace
