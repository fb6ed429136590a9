// The graphics library's offset conversions against a plain indexed read of a
// 4096-entry table: each is one table read, with no lock.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "gcm/gcm_state.h"
#include "tests/support/guest_fixture.h"

namespace {

// IO offsets over the first 64 pages, half of them mapped to main memory.
const std::vector<uint32_t>& offsets() {
  static std::vector<uint32_t> v = [] {
    tw_test_guest_space();
    cellGcmInit(0x10000, 0x100000, 0x30000000);
    for (uint32_t p = 1; p < 64; p += 2) gcm_map_pages(0x01000000 + (p << 20), p << 20, 0x100000);
    std::mt19937 rng(11);
    std::vector<uint32_t> o(4096);
    for (auto& x : o) x = rng() % (64u << 20);
    return o;
  }();
  return v;
}

uint16_t plain_table[kGcmPages];

void BM_plain_indexed_read(benchmark::State& st) {
  const auto& o = offsets();
  for (uint32_t p = 0; p < kGcmPages; p++) plain_table[p] = uint16_t(p * 7);
  uint32_t sum = 0;
  for (auto _ : st) {
    for (uint32_t off : o) sum += (uint32_t(plain_table[off >> 20]) << 20) | (off & 0xFFFFF);
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * o.size());
}
BENCHMARK(BM_plain_indexed_read);

void BM_resolve_located(benchmark::State& st) {
  const auto& o = offsets();
  uint32_t sum = 0;
  for (auto _ : st) {
    for (uint32_t off : o) sum += cellGcmResolveLocated(0, off);
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * o.size());
}
BENCHMARK(BM_resolve_located);

void BM_io_to_ea_addr(benchmark::State& st) {
  const auto& o = offsets();
  uint32_t sum = 0;
  for (auto _ : st) {
    for (uint32_t off : o) sum += gcm_io_to_ea_addr(off);
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * o.size());
}
BENCHMARK(BM_io_to_ea_addr);

// The unlocated form: the local-page check and the table, out of line.
void BM_resolve_offset(benchmark::State& st) {
  const auto& o = offsets();
  uint32_t sum = 0;
  for (auto _ : st) {
    for (uint32_t off : o) sum += cellGcmResolveOffset(off);
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * o.size());
}
BENCHMARK(BM_resolve_offset);

}  // namespace
