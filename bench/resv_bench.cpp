// Store-conditional and guest-store costs against host baselines in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "core/guest_mem.h"
#include "core/resv.h"
#include "tests/support/guest_fixture.h"

namespace {
// Times guest atomics and stores beside host loops doing comparable work. The atomic rows need a
// registered context, which bench_thread supplies for each running thread; the plain store rows
// need only the guest space. Marking is process-wide and nothing here undoes it, so the row that
// wants no marks has to run before the first caller of mark_once(). The default registration order
// gives that.
constexpr uint32_t kWord = 0x10600040, kMarked = 0x10600400;

// Gives the running thread a registered context for its lifetime. The destructor clears the
// current pointer and unregisters before the member frees the context, so neither is left pointing
// at released memory.
struct bench_thread {
  std::unique_ptr<ppu_context> ctx = std::make_unique<ppu_context>();
  bench_thread() {
    tw_test_guest_space();
    ppu_resv_register(ctx.get());
    ppu_tb.current = ctx.get();
  }
  ~bench_thread() {
    ppu_tb.current = nullptr;
    ppu_resv_unregister(ctx.get());
  }
};

void host_cas_increment(benchmark::State& st) {
  std::atomic<uint32_t> w{0};
  for (auto _ : st) {
    uint32_t v = w.load(std::memory_order_relaxed);
    // A failed exchange reloads v with the current value, so the retry needs no separate load.
    while (!w.compare_exchange_weak(v, v + 1)) {
    }
  }
  benchmark::DoNotOptimize(w.load());
}
BENCHMARK(host_cas_increment);

void lwarx_stwcx_increment(benchmark::State& st) {
  bench_thread t;
  ppu_context* c = t.ctx.get();
  for (auto _ : st) {
    do {
      uint32_t v = uint32_t(ppu_lwarx(c, kWord));
      // Bit 0x20000000 is the EQ bit of CR0, which stwcx. sets when the store succeeds. If it is
      // clear, the loop must load again to take a new reservation.
      ppu_stwcx_cr(c, kWord, v + 1);
    } while (!(c->cr & 0x20000000));
  }
  benchmark::DoNotOptimize(guest_read32(kWord));
}
BENCHMARK(lwarx_stwcx_increment);

// Four threads on one word.
std::atomic<uint32_t> g_shared{0};
void host_cas_contended(benchmark::State& st) {
  for (auto _ : st) {
    uint32_t v = g_shared.load(std::memory_order_relaxed);
    while (!g_shared.compare_exchange_weak(v, v + 1)) {
    }
  }
}
BENCHMARK(host_cas_contended)->Threads(4)->UseRealTime();

void lwarx_stwcx_contended(benchmark::State& st) {
  bench_thread t;
  ppu_context* c = t.ctx.get();
  for (auto _ : st) {
    do {
      // 0x10600040 + 64 = 0x10600080, which starts the next 128-byte line, apart from the word of
      // the uncontended row.
      uint32_t v = uint32_t(ppu_lwarx(c, kWord + 64));
      ppu_stwcx_cr(c, kWord + 64, v + 1);
    } while (!(c->cr & 0x20000000));
  }
}
BENCHMARK(lwarx_stwcx_contended)->Threads(4)->UseRealTime();

void host_store_baseline(benchmark::State& st) {
  tw_test_guest_space();
  uint32_t v = 0;
  for (auto _ : st) {
    // Guest memory is big-endian, so the baseline pays for the byte swap too.
    uint32_t s = __builtin_bswap32(v++);
    std::memcpy(vm_base + kWord, &s, 4);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(host_store_baseline);

// Before any line is marked (the bitmap pointer is still null).
void guest_store_before_any_mark(benchmark::State& st) {
  tw_test_guest_space();
  uint32_t v = 0;
  for (auto _ : st) {
    guest_write32(kWord, v++);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(guest_store_before_any_mark);

resv_holder g_holder{};
volatile uint32_t g_events = 0;
void mark_once() {
  // The holder is registered once per process, however many rows call this.
  static bool done = false;
  if (done) return;
  done = true;
  g_holder.event_status = &g_events;
  // Registration happens with the guest store lock held.
  guest_store_lock();
  resv_holder_register(&g_holder, kMarked);
  guest_store_unlock();
}

void guest_store_unmarked_line(benchmark::State& st) {
  tw_test_guest_space();
  mark_once();
  uint32_t v = 0;
  for (auto _ : st) {
    guest_write32(kWord, v++);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(guest_store_unmarked_line);

// The checked out-parameter write of a handler, on a line no SPU holds.
void guest_ptr_put_unmarked(benchmark::State& st) {
  tw_test_guest_space();
  mark_once();
  uint32_t v = 0;
  for (auto _ : st) {
    guest_ptr<uint32_t>(kWord).put(v++);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(guest_ptr_put_unmarked);

void guest_store_marked_line(benchmark::State& st) {
  bench_thread t;
  mark_once();
  uint32_t v = 0;
  for (auto _ : st) {
    resv_holder_set(&g_holder, kMarked);  // an SPU holds the line again
    // Offset 8 is inside the line at kMarked, so the store hits the marked line without touching
    // its first word.
    guest_write32(kMarked + 8, v++);
  }
}
BENCHMARK(guest_store_marked_line);

void holder_set_only(benchmark::State& st) {
  mark_once();
  // The same call is part of each marked-store iteration; this row shows its share of that time.
  for (auto _ : st) resv_holder_set(&g_holder, kMarked);
}
BENCHMARK(holder_set_only);
}  // namespace
