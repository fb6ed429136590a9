// Firmware-call dispatch: hle_call answered by the fast path, the raw table and
// the main table, each against a direct call of the same handler.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/hle.h"
#include "core/prx.h"
#include "tests/support/guest_fixture.h"

namespace {
// Three handlers do the same trivial work, adding one to gpr[4], so the gap between a hle_call
// benchmark and its direct counterpart is the cost of dispatch. setup fills the tables once for
// the process, and the BM_hle_call instances look up identifiers placed at the start or the end of
// them. The direct benchmarks need no tables and call through a pointer. All of them share the one
// context from bench_ctx.
constexpr uint32_t kFastNid = 0x1E4D0001, kRawNid = 0x1E4D0002, kMainNid = 0x1E4D0003, kRawFirst = 0x1E4D0004,
                   kMainFirst = 0x1E4D0005;

int fast_handler(ppu_context* ctx) {
  ctx->gpr[3] = ctx->gpr[4] + 1;
  return 1;
}
void raw_handler(ppu_context* ctx) { ctx->gpr[3] = ctx->gpr[4] + 1; }
uint64_t main_handler(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return r4 + 1;
}

// Tables of this title's size: 337 firmware exports are scanned before the raw
// table, about 120 raw rows and over a thousand main rows.
void setup() {
  // The tables outlast each benchmark, and a second pass would reset and refill them for nothing.
  static bool done = false;
  if (done) return;
  done = true;
  tw_test_guest_space();
  hle_tables_reset();
  prx_registry_reset();
  static uint8_t image[16];
  std::vector<prx_export_row> exports;
  for (uint32_t i = 0; i < 337; i++) exports.push_back({0x30000 + i, 8});
  prx_module_desc desc{"libbench", 0x30000000, image, sizeof image, nullptr, 0, exports.data(), 337};
  prx_load_result res;
  prx_load_module(&res, &desc, nullptr);
  // Registration order sets the row numbers in the benchmark names: one first row, 100 fillers and
  // then kRawNid make raw row 102, and 1000 fillers put kMainNid at main row 1002. The filler and
  // export identifiers lie between 0x10000 and 0x30150, clear of the measured ones.
  hle_register_raw(kRawFirst, "bench_raw_first", raw_handler);
  hle_register(kMainFirst, "bench_main_first", main_handler);
  for (uint32_t i = 0; i < 100; i++) hle_register_raw(0x10000 + i, "filler", raw_handler);
  for (uint32_t i = 0; i < 1000; i++) hle_register(0x20000 + i, "filler", main_handler);
  hle_register_fastpath(kFastNid, fast_handler);
  hle_register_raw(kRawNid, "bench_raw", raw_handler);
  hle_register(kMainNid, "bench_main", main_handler);
}

// gpr[4] is not reset here, so it goes on counting from one benchmark to the next.
ppu_context* bench_ctx() {
  static ppu_context ctx{};
  ctx.gpr[1] = 0x00E00000;
  ctx.gpr[2] = 0x00888000;
  return &ctx;
}

template <uint32_t Nid>
void BM_hle_call(benchmark::State& state) {
  setup();
  ppu_context* ctx = bench_ctx();
  for (auto _ : state) {
    ctx->gpr[4]++;
    hle_call(Nid, ctx);
    benchmark::DoNotOptimize(ctx->gpr[3]);
  }
}

void BM_direct_fast(benchmark::State& state) {
  ppu_context* ctx = bench_ctx();
  // A volatile pointer is read again each round, which keeps the compiler from inlining the
  // handler and removing the call being measured.
  int (*volatile fn)(ppu_context*) = fast_handler;
  for (auto _ : state) {
    ctx->gpr[4]++;
    benchmark::DoNotOptimize(fn(ctx));
    benchmark::DoNotOptimize(ctx->gpr[3]);
  }
}
void BM_direct_raw(benchmark::State& state) {
  ppu_context* ctx = bench_ctx();
  void (*volatile fn)(ppu_context*) = raw_handler;
  for (auto _ : state) {
    ctx->gpr[4]++;
    fn(ctx);
    benchmark::DoNotOptimize(ctx->gpr[3]);
  }
}
void BM_direct_main(benchmark::State& state) {
  ppu_context* ctx = bench_ctx();
  hle_fn volatile fn = main_handler;
  for (auto _ : state) {
    ctx->gpr[4]++;
    // A main handler takes gpr[3] to gpr[10] as arguments and returns its result, so the baseline
    // includes loading eight registers and storing one.
    const uint64_t* r = ctx->gpr;
    ctx->gpr[3] = fn(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]);
    benchmark::DoNotOptimize(ctx->gpr[3]);
  }
}
}  // namespace

BENCHMARK(BM_direct_fast);
BENCHMARK(BM_hle_call<kFastNid>)->Name("BM_hle_call_fast_path");
BENCHMARK(BM_direct_raw);
BENCHMARK(BM_hle_call<kRawFirst>)->Name("BM_hle_call_raw_row_1");
BENCHMARK(BM_hle_call<kRawNid>)->Name("BM_hle_call_raw_row_102");
BENCHMARK(BM_direct_main);
BENCHMARK(BM_hle_call<kMainFirst>)->Name("BM_hle_call_main_row_1");
BENCHMARK(BM_hle_call<kMainNid>)->Name("BM_hle_call_main_row_1002");
