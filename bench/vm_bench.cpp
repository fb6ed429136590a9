// Inline guest access against a plain host byte-swapped access of the same addresses,
// and the slow-path load and store with every switch off.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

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
