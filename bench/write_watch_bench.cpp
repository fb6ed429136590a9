// The guest write watch's two candidate mechanisms on one round of a watched range
// (reset, one store into each of its pages, harvest), against the same stores into
// pages that nothing watches:
//   write_protect: the watch as built (read-only pages, a fault per first write);
//   soft_dirty: the kernel's soft-dirty bits (cleared for the whole process, read back
//   through the page map).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/guest_mem.h"
#include "core/vm.h"
#include "core/write_watch.h"
#include "host/memory.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr uint32_t kWatched = 0x07000000;

void prepare(uint64_t pages) {
  tw_test_guest_space();
  if (!vm_write_watch_on()) vm_write_watch_arm();
  guest_fill(kWatched, 1, size_t(pages * kHostPage));
}

void touch(uint64_t pages, uint32_t v) {
  for (uint64_t p = 0; p < pages; p++) vm_st32(uint32_t(kWatched + p * kHostPage), v);
}

void BM_ww_baseline_stores(benchmark::State& st) {
  const uint64_t pages = uint64_t(st.range(0));
  prepare(pages);
  uint32_t v = 0;
  for (auto _ : st) touch(pages, ++v);
  st.SetItemsProcessed(int64_t(st.iterations() * pages));
}
BENCHMARK(BM_ww_baseline_stores)->Arg(256)->Arg(4096);

void BM_ww_write_protect(benchmark::State& st) {
  const uint64_t pages = uint64_t(st.range(0));
  prepare(pages);
  std::vector<uint32_t> out(pages);
  uint32_t v = 0;
  for (auto _ : st) {
    vm_write_watch_reset(kWatched, pages * kHostPage);
    touch(pages, ++v);
    benchmark::DoNotOptimize(vm_write_watch_query(kWatched, pages * kHostPage, out.data(), pages, false));
  }
  vm_write_watch_open(kWatched, pages * kHostPage);
  st.SetItemsProcessed(int64_t(st.iterations() * pages));
}
BENCHMARK(BM_ww_write_protect)->Arg(256)->Arg(4096);

void BM_ww_soft_dirty(benchmark::State& st) {
  const uint64_t pages = uint64_t(st.range(0));
  prepare(pages);
  if (!host_write_record_available()) {
    st.SkipWithError("no soft-dirty record in this kernel");
    return;
  }
  std::vector<uint64_t> bits((pages + 63) / 64);
  uint32_t v = 0;
  for (auto _ : st) {
    host_write_record_clear();
    touch(pages, ++v);
    std::memset(bits.data(), 0, bits.size() * 8);
    benchmark::DoNotOptimize(host_write_record_read(vm_base + kWatched, size_t(pages), bits.data()));
  }
  st.SetItemsProcessed(int64_t(st.iterations() * pages));
}
BENCHMARK(BM_ww_soft_dirty)->Arg(256)->Arg(4096);

}  // namespace
