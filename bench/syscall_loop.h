// The system-call round trip that several benchmarks time: getpid through the entry
// of generated code.
#pragma once
#include <benchmark/benchmark.h>

#include "core/syscall.h"
#include "tests/support/guest_fixture.h"

inline void bench_syscall_setup() {
  static bool done = false;
  if (done) return;
  done = true;
  tw_test_guest_space();
  lv2_install_syscalls(lv2_syscall_table);
}

inline void bench_getpid_calls(benchmark::State& st) {
  bench_syscall_setup();
  ppu_context ctx{};
  ctx.tid = 1;
  for (auto _ : st) {
    ctx.gpr[11] = 1;
    ppu_syscall(&ctx);
    benchmark::DoNotOptimize(ctx.gpr[3]);
  }
}
