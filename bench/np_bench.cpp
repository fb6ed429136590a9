// Random numbers for the guest: cellSslGetRandomNumber of 4 KiB (host source, one
// copy into guest memory through a host buffer) against the host source alone
// filling a host buffer of the same size.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/guest_mem.h"
#include "host/random.h"
#include "kernel/process.h"
#include "tests/support/guest_fixture.h"

uint64_t cellSslGetRandomNumber(TW_HLE_ARGS);  // the main-table row

namespace {

constexpr uint32_t kBuf = 0x30000000, kSize = 4096;

void BM_RandomHost4K(benchmark::State& state) {
  alignas(64) uint8_t buf[kSize];
  for (auto _ : state) {
    if (!host_random_bytes(buf, kSize)) state.SkipWithError("source");
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_RandomHost4K);

void BM_SslGetRandomNumber4K(benchmark::State& state) {
  tw_test_guest_space();
  guest_fill(kBuf, 0, kSize);
  for (auto _ : state)
    if (cellSslGetRandomNumber(kBuf, kSize, 0, 0, 0, 0, 0, 0) != 0) state.SkipWithError("call");
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_SslGetRandomNumber4K);

}  // namespace
