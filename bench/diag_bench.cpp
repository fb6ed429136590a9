// The symbolizer against the host stack capture it starts with, on a table of the
// game's size (31,859 rows), 24 frames deep, each frame within reach of a row so that
// every frame pays its lookup and its unwind-record test; and a slow-path store with
// the diagnostics installed (no switch set) against the same store with the seam empty.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/diag_hooks.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "host/backtrace.h"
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

}  // namespace
