/*
 * Supplies the function table and base fixtures that the diagnostics tests build on. The table
 * mixes functions that really run and call back through one hook pointer with addresses inside an
 * array that is only pointed into. Registering it also installs a replacement for the lookup of
 * function starts, which answers for the array and passes other addresses on. The fixture classes
 * then give a test its folder and forget diagnostic state on both sides of it.
 */
#include "tests/diag/diag_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "core/env.h"
#include "core/func_table.h"
#include "core/vm.h"
#include "diag/match_diag.h"
#include "diag/printers.h"
#include "host/backtrace.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/temp_dir.h"

alignas(4096) char tw_fake_code[0x200000];
void (*g_fixture_call)() = nullptr;

namespace {
// Keeps a call from becoming a tail call, so the caller's frame stays on the stack.
inline void keep_frame() { asm volatile("" ::: "memory"); }
}  // namespace

__attribute__((noinline)) void func_00015000(ppu_context*) {
  if (g_fixture_call) g_fixture_call();
  keep_frame();
}
__attribute__((noinline)) void func_00015100(ppu_context* ctx) {
  // The post-decrement makes r3 the recursion depth: with r3 = 1 the first call sees 1 and
  // recurses, the second sees 0 and calls the hook.
  if (ctx->gpr[3]-- > 0) func_00015100(ctx);
  else if (g_fixture_call) g_fixture_call();
  keep_frame();
}
__attribute__((noinline)) void func_00016000(ppu_context* ctx) {
  vm_write32(uint32_t(ctx->gpr[4]), ctx->gpr[5]);
  keep_frame();
}
__attribute__((noinline)) void func_00016100(ppu_context* ctx) {
  vm_st32(uint32_t(ctx->gpr[4]), ctx->gpr[5]);
  keep_frame();
}

namespace {

ppu_fn fake_fn(uint32_t off) { return reinterpret_cast<ppu_fn>(reinterpret_cast<void*>(tw_fake_code + off)); }

const ppu_func_row* rows() {
  static const ppu_func_row r[] = {
      {0x00012000, fake_fn(kFakeA), "func_00012000"},
      {0x00012800, fake_fn(kFakeA), "func_00012800"},
      {0x00013000, fake_fn(kFakeB), "func_00013000"},
      {0x00014000, fake_fn(kFakeC), "func_00014000"},
      {0x00015000, func_00015000, "func_00015000"},
      {0x00015100, func_00015100, "func_00015100"},
      {0x00016000, func_00016000, "func_00016000"},
      {0x00016100, func_00016100, "func_00016100"},
      {0, nullptr, nullptr},
  };
  return r;
}

// The unwind starts of the made-up code; real code asks the unwinder.
const void* fake_start(const void* pc) {
  auto p = static_cast<const char*>(pc);
  if (p < tw_fake_code || p >= tw_fake_code + sizeof tw_fake_code) return host_function_start(pc);
  // Starts are tried from the highest down, so the nearest one at or below pc wins: offset
  // 0x100010 is under 0x104000 and answers kFakeC. Offsets below 0x1000 match none.
  for (uint32_t s : {kFakeRuntime, kFakeC, kFakeB, kFakeA})
    if (p >= tw_fake_code + s) return tw_fake_code + s;
  return nullptr;
}

}  // namespace

void diag_test_table() {
  static std::once_flag once;
  std::call_once(once, [] {
    tw_test_guest_space();
    ppu_func_hash_clear();
    ppu_func_rows = rows();
    // Counts the closing null row too, and must change whenever rows() does.
    ppu_func_row_count = 9;
    ppu_func_table_fill();
    diag_function_start = fake_start;
  });
}

void set_switch(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
  env_cache_reset();
}

void child_exit(bool ok, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, ok ? "ok" : "FAILED");
  std::fflush(stderr);
  // Skips exit handlers and static destructors, so nothing is printed after the verdict line.
  std::_Exit(ok ? 0 : 1);
}

void use_fresh_children() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

void DiagTempDir::SetUp() {
  use_fresh_children();
  dir_ = tw_test_temp_dir("tw_diag_");
}
void DiagTempDir::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}
std::string DiagTempDir::file(const std::string& path) const {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void MatchTempDir::SetUp() {
  DiagTempDir::SetUp();
  diag_test_table();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  match_diag_reset();
}
void MatchTempDir::TearDown() {
  for (const char* n : switches_) set_switch(n, nullptr);
  match_diag_reset();
  DiagTempDir::TearDown();
}
