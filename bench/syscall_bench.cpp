// System-call round trip through the entry of generated code against a direct
// call of the same handler.
#include <benchmark/benchmark.h>

#include "bench/syscall_loop.h"

namespace {

void BM_direct_handler_call(benchmark::State& st) {
  bench_syscall_setup();
  ppu_context ctx{};
  ctx.tid = 1;
  lv2_syscall_fn volatile f = lv2_syscall_table[1];
  for (auto _ : st) {
    ctx.gpr[3] = f(&ctx);
    benchmark::DoNotOptimize(ctx.gpr[3]);
  }
}
BENCHMARK(BM_direct_handler_call);

void BM_ppu_syscall_getpid(benchmark::State& st) { bench_getpid_calls(st); }
BENCHMARK(BM_ppu_syscall_getpid);

}  // namespace
