// The guest snprintf row on a typical format against host snprintf.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "core/guest_mem.h"
#include "kernel/runtime_lib.h"
#include "tests/support/guest_fixture.h"

namespace {

// Formats the same four values through one shared format string on both sides, so the rows differ
// in how arguments arrive: the guest row takes strings by guest address.
const char* const kFormat = "frame %d: %s at %.2f ms (0x%08x)\n";

void BM_guest_snprintf_row(benchmark::State& st) {
  tw_test_guest_space();
  tw_test_put_string(0x00100000, kFormat);
  tw_test_put_string(0x00101000, "render");
  double ms = 16.67;
  uint64_t bits;
  // The call takes the double as its 64-bit pattern in an integer argument; a numeric cast would
  // turn 16.67 into 16.
  std::memcpy(&bits, &ms, 8);
  for (auto _ : st)
    benchmark::DoNotOptimize(hle_sys_snprintf(0x00110000, 256, 0x00100000, 1234, 0x00101000, bits, 0xBEEF, 0));
}
BENCHMARK(BM_guest_snprintf_row);

void BM_host_snprintf(benchmark::State& st) {
  char buf[256];
  for (auto _ : st) {
    int n = std::snprintf(buf, sizeof buf, kFormat, 1234, "render", 16.67, 0xBEEFu);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_host_snprintf);

}  // namespace
