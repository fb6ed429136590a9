// Indirect calls through the guest-function hash against a direct call, and the fill
// of a generated table of the game's size.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/func_table.h"
#include "tests/support/guest_fixture.h"

namespace {

[[gnu::noinline]] void func_00012340(ppu_context* ctx) {
  ctx->gpr[3]++;
  asm volatile("" ::: "memory");
}

void BM_direct_call(benchmark::State& st) {
  ppu_context ctx{};
  for (auto _ : st) {
    ctx.lr = 0x00012000;
    func_00012340(&ctx);
    ppu_drain_tail(&ctx);
  }
  benchmark::DoNotOptimize(ctx.gpr[3]);
}
BENCHMARK(BM_direct_call);

void BM_icall_registered(benchmark::State& st) {
  ppu_func_hash_clear();
  // A realistic neighbourhood: the game's number of functions around the target.
  for (uint32_t i = 0; i < 31859; i++) ppu_func_register(0x00010000 + 0x40 * i, func_00012340);
  ppu_func_register(0x00012340, func_00012340);
  ppu_context ctx{};
  for (auto _ : st) {
    ctx.lr = 0x00012000;
    ctx.ctr = 0x00012340;
    ppu_icall(&ctx);
    ppu_drain_tail(&ctx);
  }
  benchmark::DoNotOptimize(ctx.gpr[3]);
}
BENCHMARK(BM_icall_registered);

void BM_hash_fill_32000(benchmark::State& st) {
  std::vector<ppu_func_row> rows;
  for (uint32_t i = 0; i < 32000; i++) rows.push_back({0x00010000 + 0x40ull * i, func_00012340, "func"});
  rows.push_back({0, nullptr, nullptr});
  for (auto _ : st) {
    st.PauseTiming();
    ppu_func_hash_clear();
    st.ResumeTiming();
    ppu_func_table_fill_rows(rows.data(), rows.size());
  }
  st.SetItemsProcessed(st.iterations() * 32000);
}
BENCHMARK(BM_hash_fill_32000)->Unit(benchmark::kMicrosecond);

}  // namespace
