// System-call round trip through the entry of generated code against a direct
// call of the same handler.
#include <benchmark/benchmark.h>

#include "core/syscall.h"
#include "tests/support/guest_fixture.h"

namespace {

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  tw_test_guest_space();
  lv2_install_syscalls(lv2_syscall_table);
}

void BM_direct_handler_call(benchmark::State& st) {
  setup();
  ppu_context ctx{};
  ctx.tid = 1;
  lv2_syscall_fn volatile f = lv2_syscall_table[1];
  for (auto _ : st) {
    ctx.gpr[3] = f(&ctx);
    benchmark::DoNotOptimize(ctx.gpr[3]);
  }
}
BENCHMARK(BM_direct_handler_call);

void BM_ppu_syscall_getpid(benchmark::State& st) {
  setup();
  ppu_context ctx{};
  ctx.tid = 1;
  for (auto _ : st) {
    ctx.gpr[11] = 1;
    ppu_syscall(&ctx);
    benchmark::DoNotOptimize(ctx.gpr[3]);
  }
}
BENCHMARK(BM_ppu_syscall_getpid);

}  // namespace
