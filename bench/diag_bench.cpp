// The symbolizer against the host stack capture it starts with, on a table of the
// game's size (31,859 rows), 24 frames deep, each frame within reach of a row so that
// every frame pays its lookup and its unwind-record test; a slow-path store with the
// diagnostics installed (no switch set) against the same store with the seam empty;
// the system-call entry with the diagnostics installed and their switches off against
// the entry with their hooks null (and, for scale, with the hooks present but off); a
// recorded span against its two clock reads; a known milestone key against a
// formatted key counted in a locked hash map.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/diag_hooks.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/env.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "diag/ftrace.h"
#include "diag/milestone.h"
#include "host/backtrace.h"
#include "host/time.h"
#include "bench/syscall_loop.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr int kDepth = 24;
constexpr size_t kRows = 31859;
alignas(64) char g_filler_code[kRows * 64];
std::vector<ppu_func_row> g_rows;

// Runs body kDepth frames down, so that both captures walk the same stack.
__attribute__((noinline)) void deep(int n, void (*body)(void*), void* arg) {
  if (n > 0) deep(n - 1, body, arg);
  else body(arg);
  asm volatile("" ::: "memory");
}

// Rows 0x40 below each frame of the benchmark's stack (none is a function start: the
// unwind-record test rejects them all, so the symbolizer visits every frame), then
// filler rows elsewhere up to the game's count.
void table_once() {
  if (!g_rows.empty()) return;
  struct capture {
    void* f[kDepth];
    int n;
  } c{};
  deep(kDepth - 4, [](void* p) {
    auto* c = static_cast<capture*>(p);
    c->n = host_backtrace(c->f, kDepth);
  }, &c);
  void* const* f = c.f;
  const int n = c.n;
  uint32_t guest = 0x00010000;
  for (int i = 0; i < n; i++)
    g_rows.push_back({guest += 0x100, reinterpret_cast<ppu_fn>(static_cast<char*>(f[i]) - 0x40), "row"});
  for (size_t i = g_rows.size(); i < kRows; i++)
    g_rows.push_back({guest += 0x100, reinterpret_cast<ppu_fn>(static_cast<void*>(g_filler_code + 64 * i)), "row"});
  g_rows.push_back({0, nullptr, nullptr});
  ppu_func_rows = g_rows.data();
  ppu_func_row_count = g_rows.size();
}

void BM_diag_backtrace_24_frames(benchmark::State& st) {
  table_once();
  deep(kDepth - 4, [](void* s) {
    void* f[kDepth];
    for (auto _ : *static_cast<benchmark::State*>(s)) benchmark::DoNotOptimize(host_backtrace(f, kDepth));
  }, &st);
}
BENCHMARK(BM_diag_backtrace_24_frames);

void BM_diag_symbolize_host_pc(benchmark::State& st) {
  table_once();
  deep(kDepth - 4, [](void* s) {
    char out[64];
    for (auto _ : *static_cast<benchmark::State*>(s)) {
      symbolize_host_pc(out, sizeof out);
      benchmark::DoNotOptimize(out[0]);
    }
  }, &st);
}
BENCHMARK(BM_diag_symbolize_host_pc);

constexpr uint32_t kStoreEa = 0x07800000;

void slow_stores(benchmark::State& st) {
  tw_test_guest_space();
  guest_write32(kStoreEa, 0);
  uint32_t v = 0;
  for (auto _ : st) vm_write32(kStoreEa, ++v);
}
void BM_diag_slow_store_installed(benchmark::State& st) { slow_stores(st); }
BENCHMARK(BM_diag_slow_store_installed);

void BM_diag_slow_store_seam_empty(benchmark::State& st) {
  const core_diag_hooks saved = g_core_diag;
  g_core_diag = core_diag_hooks{};
  slow_stores(st);
  g_core_diag = saved;
}
BENCHMARK(BM_diag_slow_store_seam_empty);

// ---- the system-call entry ----

// Leaves the span and milestone hooks as diag_install left them, or null.
struct hooks_as {
  core_diag_hooks saved = g_core_diag;
  explicit hooks_as(bool present) {
    if (present) {
      // Hooks that answer "off" as the real ones do once settled (one load each); the
      // real ones would settle off for good, before the benchmarks below turn them on.
      g_core_diag.milestone = [](const char*, va_list) {};
      g_core_diag.ftrace_arm = [] { return 0; };
      g_core_diag.ftrace_add = [](const ftrace_span&) {};
    } else {
      g_core_diag.milestone = nullptr;
      g_core_diag.ftrace_arm = nullptr;
      g_core_diag.ftrace_add = nullptr;
    }
  }
  ~hooks_as() { g_core_diag = saved; }
};
void BM_diag_syscall_installed_switches_off(benchmark::State& st) {
  diag_install();  // without PS3_FTRACE and PS3_MILESTONE_OUT
  bench_getpid_calls(st);
}
BENCHMARK(BM_diag_syscall_installed_switches_off);
void BM_diag_syscall_hooks_null(benchmark::State& st) {
  hooks_as h(false);
  bench_getpid_calls(st);
}
BENCHMARK(BM_diag_syscall_hooks_null);
void BM_diag_syscall_hooks_present_off(benchmark::State& st) {
  hooks_as h(true);
  bench_getpid_calls(st);
}
BENCHMARK(BM_diag_syscall_hooks_present_off);

// ---- spans ----

constexpr int kSpanIterations = 3000000;  // stays inside the default capacity

void tracer_recording() {
  static bool done = false;
  if (done) return;
  done = true;
  // A path that cannot be opened: the exit handler then writes nothing.
  setenv("PS3_FTRACE", "0:100000:/nonexistent-tw-bench-dir/ft.txt", 1);
  setenv("PS3_FTRACE_MIN_US", "0", 1);
  env_cache_reset();
  g_core_diag.ftrace_arm = ftrace_arm_impl;
  g_core_diag.ftrace_add = ftrace_add_impl;
  g_core_diag.ftrace_write = ftrace_write_impl;
  if (!ftrace_arm()) std::abort();
}

void BM_diag_two_clock_reads(benchmark::State& st) {
  for (auto _ : st) {
    uint64_t a = host_clock_ns();
    uint64_t b = host_clock_ns();
    benchmark::DoNotOptimize(a + b);
  }
}
BENCHMARK(BM_diag_two_clock_reads)->Iterations(kSpanIterations);
BENCHMARK(BM_diag_two_clock_reads)->Threads(8)->Iterations(kSpanIterations / 8);

void BM_diag_recorded_span(benchmark::State& st) {
  if (st.thread_index() == 0) tracer_recording();
  for (auto _ : st) {
    if (!ftrace_arm()) continue;
    uint64_t t0 = host_clock_ns();
    ftrace_add({t0, host_clock_ns(), 1, 2, 3, 10});
  }
}
BENCHMARK(BM_diag_recorded_span)->Iterations(kSpanIterations / 2);
BENCHMARK(BM_diag_recorded_span)->Threads(8)->Iterations(kSpanIterations / 16);

// ---- milestones ----

void milestone_on() {
  static bool done = false;
  if (done) return;
  done = true;
  static std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/tw_bench_ms.txt";
  setenv("PS3_MILESTONE_OUT", path.c_str(), 1);
  env_cache_reset();
  g_core_diag.milestone = milestone_vhit;
  if (!milestone_open()) std::abort();
}

void BM_diag_milestone_known_key(benchmark::State& st) {
  if (st.thread_index() == 0) milestone_on();
  const char* volatile name = "cellFsOpen";
  for (auto _ : st) milestone_hitf("hle:%s", name);
}
BENCHMARK(BM_diag_milestone_known_key);
BENCHMARK(BM_diag_milestone_known_key)->Threads(8);

void BM_diag_snprintf_locked_map(benchmark::State& st) {
  static std::mutex lock;
  static std::unordered_map<std::string, uint64_t> counts;
  const char* volatile name = "cellFsOpen";
  for (auto _ : st) {
    char key[96];
    std::snprintf(key, sizeof key, "hle:%s", name);
    std::lock_guard<std::mutex> g(lock);
    counts[key]++;
  }
}
BENCHMARK(BM_diag_snprintf_locked_map);
BENCHMARK(BM_diag_snprintf_locked_map)->Threads(8);

}  // namespace
