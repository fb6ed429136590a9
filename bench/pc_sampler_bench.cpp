// The guest PC sampler's cost to the sampled thread: a CPU-bound loop in the
// generated form, sampled every 5 ms in main mode (registers and the 4 KiB stack
// copy) against the same loop unsampled; and one capture of a spinning thread
// against BM_diag_backtrace_24_frames (one 24-frame host backtrace of the caller).
#include <benchmark/benchmark.h>

#include <atomic>

#include "core/ppu_context.h"
#include "diag/pc_sampler.h"
#include "host/thread.h"
#include "host/time.h"

namespace {

// Generated form: a guest counting loop over two registers.
__attribute__((noinline)) void func_00080000(ppu_context* ctx) {
loc_00080000:
  ctx->gpr[3] = ctx->gpr[3] * 0x5DEECE66Dull + 11;
  ctx->gpr[4] -= 1;
  asm volatile("" ::: "memory");
  if (ctx->gpr[4] != 0) goto loc_00080000;
}

void run_loop(benchmark::State& st) {
  ppu_context ctx{};
  for (auto _ : st) {
    ctx.gpr[4] = 200000;
    func_00080000(&ctx);
    benchmark::DoNotOptimize(ctx.gpr[3]);
  }
}

void BM_pc_sampler_loop_unsampled(benchmark::State& st) { run_loop(st); }
BENCHMARK(BM_pc_sampler_loop_unsampled)->UseRealTime();

struct sampler_beside {
  uint32_t target;
  std::atomic<bool> stop{false};
  static void run(void* p) {
    auto* s = static_cast<sampler_beside*>(p);
    static uint64_t stack[512];
    while (!s->stop.load()) {
      host_thread_regs regs{};
      if (host_thread_capture(s->target, &regs, stack, sizeof stack)) pc_sampler_sample(s->target, regs.ip, stack, 512);
      host_sleep_ms(5);
    }
  }
};

void BM_pc_sampler_loop_sampled_5ms(benchmark::State& st) {
  sampler_beside s;
  s.target = host_thread_id();
  host_thread* t = host_thread_start(sampler_beside::run, &s, 0, "bench sampler");
  run_loop(st);
  s.stop = true;
  host_thread_join(t);
}
BENCHMARK(BM_pc_sampler_loop_sampled_5ms)->UseRealTime();

std::atomic<uint32_t> g_spinner_tid{0};
std::atomic<bool> g_spinner_stop{false};

void BM_pc_sampler_capture_spinning_thread(benchmark::State& st) {
  g_spinner_stop = false;
  host_thread* t = host_thread_start(
      [](void*) {
        g_spinner_tid = host_thread_id();
        while (!g_spinner_stop.load(std::memory_order_relaxed)) {
        }
      },
      nullptr, 0, "bench spinner");
  while (!g_spinner_tid.load()) host_thread_yield();
  host_thread_regs regs{};
  for (auto _ : st) benchmark::DoNotOptimize(host_thread_capture(g_spinner_tid.load(), &regs, nullptr, 0));
  g_spinner_stop = true;
  host_thread_join(t);
  g_spinner_tid = 0;
}
BENCHMARK(BM_pc_sampler_capture_spinning_thread);

}  // namespace
