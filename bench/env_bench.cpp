// A cached switch read on a hot path, against a plain load of a flag word.
#include <benchmark/benchmark.h>

#include "core/env.h"

namespace {

const env_cached_flag g_switch{"TW_BENCH_SWITCH_UNSET", 0};
int g_plain = 0;

void BM_plain_flag_load(benchmark::State& st) {
  int n = 0;
  for (auto _ : st) {
    n += __atomic_load_n(&g_plain, __ATOMIC_RELAXED) == 1;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_plain_flag_load);

void BM_env_flag_get(benchmark::State& st) {
  int n = 0;
  for (auto _ : st) {
    n += g_switch.get();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_env_flag_get);

}  // namespace
