// A traced job-queue call past its print thresholds (call 13 on, succeeding: no line)
// against ppu_call_drain of the same function; a lifted LS quadword load with the
// load-probe flag settled to 0 against a plain 16-byte load and byte swap.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "core/func_table.h"
#include "core/env.h"
#include "diag/trace_hooks.h"
#include "spu/spu_context.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr uint32_t kOpen = 0x30102E60;  // cellSpursJobQueueOpen: no every-500th line

__attribute__((noinline)) void fx_open(ppu_context* ctx) { ctx->gpr[3] = 0; }

ppu_context* traced_context() {
  static ppu_context ctx{};
  static bool once = [] {
    tw_test_guest_space();
    ppu_func_register(kOpen, fx_open);
    setenv("VESK_JQ_TRACE", "1", 1);
    env_cache_reset();
    jq_trace_install();
    ctx.gpr[1] = 0x00300000;
    guest_commit_range(0x002F0000, 0x20000);
    ppu_fn hook = ppu_func_lookup(kOpen);
    for (int i = 0; i < 13; i++) ppu_call_drain(hook, &ctx);  // past the first 12 lines
    return true;
  }();
  (void)once;
  return &ctx;
}

void BM_jq_hook_past_thresholds(benchmark::State& st) {
  ppu_context* ctx = traced_context();
  ppu_fn hook = ppu_func_lookup(kOpen);
  for (auto _ : st) {
    ppu_call_drain(hook, ctx);
    benchmark::DoNotOptimize(ctx->gpr[3]);
  }
}
BENCHMARK(BM_jq_hook_past_thresholds);

void BM_jq_hook_baseline_call_drain(benchmark::State& st) {
  ppu_context* ctx = traced_context();
  for (auto _ : st) {
    ppu_call_drain(fx_open, ctx);
    benchmark::DoNotOptimize(ctx->gpr[3]);
  }
}
BENCHMARK(BM_jq_hook_baseline_call_drain);

spu_context* spu_ctx() {
  static spu_context* c = [] {
    auto* p = static_cast<spu_context*>(std::aligned_alloc(64, sizeof(spu_context)));
    std::memset(static_cast<void*>(p), 0, sizeof(spu_context));
    p->ls_ptr = p->ls;
    p->image_id = 1;
    for (uint32_t i = 0; i < sizeof p->ls; i++) p->ls[i] = uint8_t(i * 7);
    uint32_t q[4];
    spu_gen_lq(p, 0x100, q);  // the first load settles the flag (no switch: 0)
    return p;
  }();
  return c;
}

void BM_spu_lq_probe_settled(benchmark::State& st) {
  spu_context* c = spu_ctx();
  uint32_t lsa = 0, q[4];
  for (auto _ : st) {
    spu_gen_lq(c, lsa, q);
    benchmark::DoNotOptimize(q);
    lsa = (lsa + 0x10) & 0x3FFF0;
  }
  st.counters["flag"] = spu_ls_load_probe_flag;
}
BENCHMARK(BM_spu_lq_probe_settled);

void BM_spu_lq_baseline_plain_load(benchmark::State& st) {
  spu_context* c = spu_ctx();
  uint32_t lsa = 0, q[4];
  for (auto _ : st) {
    const uint8_t* p = c->ls_ptr + lsa;
    for (int i = 0; i < 4; i++) {
      uint32_t w;
      std::memcpy(&w, p + 4 * i, 4);
      q[i] = __builtin_bswap32(w);
    }
    benchmark::DoNotOptimize(q);
    lsa = (lsa + 0x10) & 0x3FFF0;
  }
}
BENCHMARK(BM_spu_lq_baseline_plain_load);

}  // namespace
