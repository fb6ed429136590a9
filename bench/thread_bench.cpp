// Guest thread create + join latency against a bare host thread start + join.
#include <benchmark/benchmark.h>

#include "core/func_table.h"
#include "core/ppu_thread.h"
#include "core/syscall.h"
#include "host/thread.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr uint32_t kOpd = 0x00100000, kOut = 0x00200000;

// The guest thread's whole body: it returns its argument plus one.
void func_00010000(ppu_context* ctx) { ctx->gpr[3] = ctx->gpr[3] + 1; }

// Has static lifetime because setup() leaves a pointer to it in ppu_tb.current.
ppu_context g_main{};

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  tw_test_guest_space();
  ppu_func_register(0x00010000, func_00010000);
  // The descriptor at kOpd refers to guest address 0x00010000, which is where the function was
  // registered just above.
  tw_test_put_opd(kOpd, 0x00010000, 0);
  g_ppu_thread_entry_trampoline = ppu_thread_entry;
  lv2_install_syscalls(lv2_syscall_table);
  ppu_register_main_thread();
  g_main.tid = 1;
  ppu_tb.current = &g_main;
}

void BM_host_thread_start_join(benchmark::State& st) {
  for (auto _ : st) {
    // Reserves 0x10000000 bytes, or 256 MiB, of stack for an empty body.
    host_thread* t = host_thread_start([](void*) {}, nullptr, 0x10000000, "bench");
    host_thread_join(t);
  }
}
BENCHMARK(BM_host_thread_start_join)->UseRealTime();

void BM_ppu_thread_create_join(benchmark::State& st) {
  setup();
  for (auto _ : st) {
    ppu_context& c = g_main;
    // The registers are loaded afresh on each pass, since the join below reuses gpr[3], gpr[4] and
    // gpr[11].
    c.gpr[3] = kOut;
    c.gpr[4] = kOpd;
    c.gpr[5] = 1;
    c.gpr[6] = 1000;
    c.gpr[7] = 0x10000;
    c.gpr[8] = 1;
    c.gpr[9] = 0;
    c.gpr[11] = 41;
    ppu_syscall(&c);
    // The create call leaves a 64-bit thread id at kOut; the join writes its result at kOut + 8,
    // just past it.
    uint64_t tid = guest_read64(kOut);
    c.gpr[3] = tid;
    c.gpr[4] = kOut + 8;
    c.gpr[11] = 44;
    ppu_syscall(&c);
    benchmark::DoNotOptimize(c.gpr[3]);
  }
}
BENCHMARK(BM_ppu_thread_create_join)->UseRealTime();

}  // namespace
