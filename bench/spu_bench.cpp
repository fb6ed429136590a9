// SPU block exits: resolved by the dispatcher (slot, cache hit, tail call) and
// drained through the slot, against direct calls and direct tail calls.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"

namespace {
constexpr int32_t kImg = 0x10000001;
constexpr uint32_t kBlocks = 1000;  // blocks per driver run

spu_context* make_ctx() {
  auto* c = static_cast<spu_context*>(std::aligned_alloc(64, sizeof(spu_context)));
  std::memset(static_cast<void*>(c), 0, sizeof(spu_context));
  c->ls_ptr = c->ls;
  c->image_id = kImg;
  c->run_state = kSpuRunning;
  return c;
}

// One block of work: count down r3; stop at zero.
[[gnu::noinline]] void block_direct(spu_context* ctx) {
  ctx->gpr[3][0] -= 1;
  asm volatile("" ::: "memory");
}

// The block as it exits through the dispatcher (an indirect branch to itself).
void block_dispatched(spu_context* ctx) {
  if (--ctx->gpr[3][0] == 0) return spu_gen_stop(ctx, 0x102);
  spu_gen_branch_indirect(ctx, 0x100);
}
// The block as it exits to a known lifted function (itself): direct or through the slot.
void block_known(spu_context* ctx) {
  if (--ctx->gpr[3][0] == 0) return spu_gen_stop(ctx, 0x102);
  spu_gen_branch(ctx, block_known, 0x200, 7);
}

void BM_spu_direct_call(benchmark::State& st) {
  spu_context* c = make_ctx();
  for (auto _ : st) {
    c->gpr[3][0] = kBlocks;
    for (uint32_t i = 0; i < kBlocks; i++) block_direct(c);
  }
  benchmark::DoNotOptimize(c->gpr[3][0]);
  st.SetItemsProcessed(st.iterations() * kBlocks);
  std::free(c);
}
BENCHMARK(BM_spu_direct_call);

void BM_spu_exit_via_dispatcher(benchmark::State& st) {
  spu_fn_set_current_image(kImg);
  spu_fn_register(0x100, block_dispatched);
  spu_fn_set_current_image(0);
  spu_context* c = make_ctx();
  for (auto _ : st) {
    c->gpr[3][0] = kBlocks;
    c->pc = 0x100;
    spu_run_lifted(spu_dispatch, c);
  }
  st.SetItemsProcessed(st.iterations() * kBlocks);
  std::free(c);
}
BENCHMARK(BM_spu_exit_via_dispatcher);

void run_known(benchmark::State& st, int32_t direct) {
  spu_direct_calls = direct;
  spu_context* c = make_ctx();
  for (auto _ : st) {
    c->gpr[3][0] = kBlocks;
    c->pc = 0x200;
    spu_run_lifted(block_known, c);
  }
  st.SetItemsProcessed(st.iterations() * kBlocks);
  std::free(c);
  spu_direct_calls = -1;
}
void BM_spu_direct_tail_calls(benchmark::State& st) { run_known(st, 1); }
void BM_spu_drained_through_slot(benchmark::State& st) { run_known(st, 0); }
BENCHMARK(BM_spu_direct_tail_calls);
BENCHMARK(BM_spu_drained_through_slot);
}  // namespace
