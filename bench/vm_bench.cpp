// Inline guest access against a plain host byte-swapped access of the same addresses,
// and the slow-path load and store with every switch off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/ppu_context.h"
#include "core/vm.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr uint32_t kBase = 0x00100000, kSpan = 0x00100000;

const std::vector<uint32_t>& addresses() {
  static std::vector<uint32_t> a = [] {
    tw_test_guest_space();
    // Written data: never-written pages all map the kernel's one zero page, which
    // would make every load an L1 hit on the same 4 KiB.
    for (uint32_t off = 0; off < kSpan; off += 4) guest_write32(kBase + off, off * 2654435761u);
    std::mt19937 rng(7);
    std::vector<uint32_t> v(4096);
    for (auto& x : v) x = kBase + (rng() % (kSpan / 4)) * 4;
    return v;
  }();
  return a;
}

void BM_host_load32(benchmark::State& st) {
  const auto& a = addresses();
  uint8_t* base = vm_base;
  uint32_t sum = 0;
  for (auto _ : st) {
    for (uint32_t ea : a) {
      uint32_t v;
      std::memcpy(&v, base + ea, 4);
      sum += __builtin_bswap32(v);
    }
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * a.size());
}
BENCHMARK(BM_host_load32);

void BM_inline_load32(benchmark::State& st) {
  const auto& a = addresses();
  uint32_t sum = 0;
  for (auto _ : st) {
    for (uint32_t ea : a) sum += uint32_t(vm_ld32(ea));
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * a.size());
}
BENCHMARK(BM_inline_load32);

// The form generated code takes: base and bound W - n read once per function.
void BM_inline_load32_bound_per_function(benchmark::State& st) {
  const auto& a = addresses();
  uint32_t sum = 0;
  for (auto _ : st) {
    uint8_t* base = vm_base;
    int64_t top = vm_load_top;
    for (uint32_t ea : a) {
      if (vm_in_window(ea, 4, top) && ea != kGcmRefRegister) {
        uint32_t v;
        std::memcpy(&v, base + ea, 4);
        sum += __builtin_bswap32(v);
      } else {
        sum += uint32_t(vm_read32(ea));
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * a.size());
}
BENCHMARK(BM_inline_load32_bound_per_function);

// The per-function form of the contract header.
void BM_inline_load32_function_window(benchmark::State& st) {
  const auto& a = addresses();
  uint32_t sum = 0;
  for (auto _ : st) {
    vm_window w;
    for (uint32_t ea : a) sum += uint32_t(w.ld32(ea));
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * a.size());
}
BENCHMARK(BM_inline_load32_function_window);

void BM_host_store32(benchmark::State& st) {
  const auto& a = addresses();
  uint8_t* base = vm_base;
  uint32_t k = 0;
  for (auto _ : st) {
    for (uint32_t ea : a) {
      uint32_t v = __builtin_bswap32(k++);
      std::memcpy(base + ea, &v, 4);
    }
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * a.size());
}
BENCHMARK(BM_host_store32);

void BM_inline_store32(benchmark::State& st) {
  const auto& a = addresses();
  uint32_t k = 0;
  for (auto _ : st) {
    for (uint32_t ea : a) vm_st32(ea, k++);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * a.size());
}
BENCHMARK(BM_inline_store32);

// Stores as a generated function makes them (base and bounds in its locals).
void BM_inline_store32_function_window(benchmark::State& st) {
  const auto& a = addresses();
  uint32_t k = 0;
  for (auto _ : st) {
    vm_window w;
    for (uint32_t ea : a) w.st32(ea, k++);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * a.size());
}
BENCHMARK(BM_inline_store32_function_window);

void BM_slow_read32(benchmark::State& st) {
  const auto& a = addresses();
  uint32_t sum = 0;
  for (auto _ : st) {
    for (uint32_t ea : a) sum += uint32_t(vm_read32(ea));
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * a.size());
}
BENCHMARK(BM_slow_read32);

void BM_slow_write32(benchmark::State& st) {
  const auto& a = addresses();
  uint32_t k = 0;
  for (auto _ : st) {
    for (uint32_t ea : a) vm_write32(ea, k++);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * a.size());
}
BENCHMARK(BM_slow_write32);

}  // namespace

// Loops as generated code writes them: guest registers live in the context and every
// access is a vm_ld32 / vm_st32 of the contract header. Each is measured against the
// same function with a plain host access (base + ea, byte-swapped, no window test and
// no slow path) in the same run.
namespace {

constexpr uint32_t kArray = 0x00300000, kWords = 4096;  // 16 KiB summed or filled
constexpr uint32_t kChain = 0x00310000, kLinks = 1024;  // a cycle of links 16 bytes apart

inline uint64_t host_ld32(uint32_t ea) {
  uint32_t v;
  std::memcpy(&v, vm_base + ea, 4);
  return __builtin_bswap32(v);
}
inline void host_st32(uint32_t ea, uint64_t v) {
  uint32_t s = __builtin_bswap32(uint32_t(v));
  std::memcpy(vm_base + ea, &s, 4);
}
inline uint32_t ea(uint64_t r) { return uint32_t(r); }

// r3 = sum of r5 words from r4 (lwz r6,0(r4) / add r3,r3,r6 / addi r4,r4,4 / bdnz).
#define TW_GEN_SUM(name, LD)                            \
  __attribute__((noinline)) void name(ppu_context* ctx) { \
  loop:                                                 \
    ctx->gpr[6] = LD(ea(ctx->gpr[4]));                  \
    ctx->gpr[3] = uint32_t(ctx->gpr[3] + ctx->gpr[6]);  \
    ctx->gpr[4] += 4;                                   \
    ctx->gpr[5] -= 1;                                   \
    if (ctx->gpr[5] != 0) goto loop;                    \
  }
// r4 = *r4, r5 times (lwz r4,0(r4) / bdnz).
#define TW_GEN_CHASE(name, LD)                          \
  __attribute__((noinline)) void name(ppu_context* ctx) { \
  loop:                                                 \
    ctx->gpr[4] = LD(ea(ctx->gpr[4]));                  \
    ctx->gpr[5] -= 1;                                   \
    if (ctx->gpr[5] != 0) goto loop;                    \
  }
// r5 words from r4 set to r3, r3 + 1, ... (stw r3,0(r4) / addi r3,r3,1 / addi r4,r4,4 / bdnz).
#define TW_GEN_FILL(name, ST)                           \
  __attribute__((noinline)) void name(ppu_context* ctx) { \
  loop:                                                 \
    ST(ea(ctx->gpr[4]), ctx->gpr[3]);                   \
    ctx->gpr[3] = uint32_t(ctx->gpr[3] + 1);            \
    ctx->gpr[4] += 4;                                   \
    ctx->gpr[5] -= 1;                                   \
    if (ctx->gpr[5] != 0) goto loop;                    \
  }
TW_GEN_SUM(sum_host, host_ld32)
TW_GEN_SUM(sum_inline, vm_ld32)
TW_GEN_CHASE(chase_host, host_ld32)
TW_GEN_CHASE(chase_inline, vm_ld32)
TW_GEN_FILL(fill_host, host_st32)
TW_GEN_FILL(fill_inline, vm_st32)

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  tw_test_guest_space();
  for (uint32_t i = 0; i < kWords; i++) guest_write32(kArray + 4 * i, i * 2654435761u);
  std::vector<uint32_t> order(kLinks);
  for (uint32_t i = 0; i < kLinks; i++) order[i] = i;
  std::shuffle(order.begin() + 1, order.end(), std::mt19937(11));
  for (uint32_t i = 0; i < kLinks; i++) guest_write32(kChain + 16 * order[i], kChain + 16 * order[(i + 1) % kLinks]);
}

template <void (*F)(ppu_context*), int Kind>
void BM_gen(benchmark::State& st) {
  setup();
  ppu_context ctx{};
  uint64_t n = Kind == 1 ? kLinks : kWords;
  for (auto _ : st) {
    ctx.gpr[4] = Kind == 1 ? kChain : kArray;
    ctx.gpr[5] = n;
    F(&ctx);
    benchmark::DoNotOptimize(ctx.gpr[3]);
    benchmark::DoNotOptimize(ctx.gpr[4]);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_gen<sum_host, 0>)->Name("BM_generated_sum_host");
BENCHMARK(BM_gen<sum_inline, 0>)->Name("BM_generated_sum_vm_ld32");
BENCHMARK(BM_gen<chase_host, 1>)->Name("BM_generated_chase_host");
BENCHMARK(BM_gen<chase_inline, 1>)->Name("BM_generated_chase_vm_ld32");
BENCHMARK(BM_gen<fill_host, 2>)->Name("BM_generated_fill_host");
BENCHMARK(BM_gen<fill_inline, 2>)->Name("BM_generated_fill_vm_st32");

}  // namespace
