// sys_memory allocate + free of 64 KiB blocks against host malloc + zero-fill + free.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/syscall.h"
#include "kernel/kernel_services.h"
#include "kernel/memory.h"
#include "tests/support/guest_fixture.h"

namespace {

lv2_syscall_fn g_table[kSyscallSlots];

void quiet_stderr() {
  // The allocation line goes to stderr on every success; the runtime buffers its
  // streams, so do the same here and drop the text.
  static bool done = false;
  if (done) return;
  done = true;
  static char buf[65536];
  if (!std::freopen("/dev/null", "w", stderr)) return;
  std::setvbuf(stderr, buf, _IOFBF, sizeof buf);
}

// With st.range(0) blocks of 64 KiB live below the one that comes and goes: the
// first fit has to find its way past them.
void BM_sys_memory_allocate_free_64k(benchmark::State& st) {
  tw_test_guest_space();
  quiet_stderr();
  lv2_install_memory_syscalls(g_table);
  ppu_context ctx{};
  for (int64_t i = 0; i < st.range(0); i++) {
    ctx.gpr[3] = 0x10000;
    ctx.gpr[4] = 0x200;
    ctx.gpr[5] = 0x00100000;
    if (sys_memory_allocate(&ctx) != 0) st.SkipWithError("allocate failed");
  }
  for (auto _ : st) {
    ctx.gpr[3] = 0x10000;
    ctx.gpr[4] = 0x200;
    ctx.gpr[5] = 0x00100000;
    if (sys_memory_allocate(&ctx) != 0) st.SkipWithError("allocate failed");
    ctx.gpr[3] = guest_read32(0x00100000);
    if (g_table[349](&ctx) != 0) st.SkipWithError("free failed");
  }
}
BENCHMARK(BM_sys_memory_allocate_free_64k)->Arg(0)->Arg(10)->Arg(1000);

void BM_host_malloc_zero_free_64k(benchmark::State& st) {
  for (auto _ : st) {
    void* p = std::malloc(0x10000);
    std::memset(p, 0, 0x10000);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_host_malloc_zero_free_64k);

}  // namespace
