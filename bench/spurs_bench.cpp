// SPURS: the latency from an SPU atomic store on the CellSpurs line to the entry of
// the policy module it wakes, against a std::condition_variable wake of a waiting
// thread in the same run; and empty jobs per second through a job chain.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "kernel/event.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spurs.h"
#include "tests/support/guest_fixture.h"

namespace {
using clk = std::chrono::steady_clock;
// Fixed guest addresses, spaced so that the SPURS object, the output word and the module image
// don't overlap.
constexpr uint32_t kSpurs = 0x11000000, kOut = 0x11001000, kPm = 0x11010000;
constexpr uint32_t kList = 0x0C100000, kDesc = 0x0C200000, kBin = 0x0C300000, kChain = 0x0C400000;  // job binaries lie below 0x10000000
constexpr uint32_t kJobs = 256;

uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args); }

// Raised with release order by the module entry and polled with acquire order by the timing loop.
std::atomic<uint64_t> g_entries{0};
void pm_entry(spu_context* ctx) {
  g_entries.fetch_add(1, std::memory_order_release);
  spu_gen_return(ctx);
}
void job_entry(spu_context* ctx) { spu_gen_return(ctx); }

// A channel write takes its value from word 0 of the register; the other three words are zero.
void wr(spu_context* c, uint32_t ch, uint32_t v) {
  const uint32_t r[4] = {v, 0, 0, 0};
  spu_wrch(c, ch, r);
}
// Issues one 128-byte MFC command. Channels 16 to 20 set the local address, the high and low
// effective address, the size and the tag; the write to channel 21 starts the command, so it must
// come last.
void mfc(spu_context* c, uint32_t op, uint32_t lsa, uint32_t ea) {
  wr(c, 16, lsa);
  wr(c, 17, 0);
  wr(c, 18, ea);
  wr(c, 19, 128);
  wr(c, 20, 0);
  wr(c, 21, op);
}

void setup_tables() {
  tw_test_guest_space();
  hle_tables_reset();
  ppu_hle_register_all();
}

// The waiter always wants seen + 1. With seen at 4 the main thread sets asked to 5, and the waiter
// wakes and stores 5. Because the request is a counter and not a flag, a notify that arrives
// before the wait begins isn't lost.
void host_condvar_wake(benchmark::State& st) {
  std::mutex m;
  std::condition_variable cv;
  uint64_t asked = 0;
  bool stop = false;
  std::atomic<uint64_t> seen{0};
  std::thread t([&] {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      uint64_t want = seen.load(std::memory_order_relaxed) + 1;
      cv.wait(lk, [&] { return stop || asked >= want; });
      if (stop) return;
      seen.store(want, std::memory_order_release);
    }
  });
  for (auto _ : st) {
    // Untimed: the waiter is back asleep, as the kernel is between passes.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Taken before the request is made, so the change to look for can't be missed.
    uint64_t before = seen.load(std::memory_order_acquire);
    auto t0 = clk::now();
    {
      std::lock_guard<std::mutex> g(m);
      asked = before + 1;
    }
    cv.notify_one();
    // Spins instead of sleeping, so the time holds one thread wake and not a second one for the
    // main thread.
    while (seen.load(std::memory_order_acquire) == before) {
    }
    st.SetIterationTime(std::chrono::duration<double>(clk::now() - t0).count());
  }
  {
    std::lock_guard<std::mutex> g(m);
    stop = true;
  }
  cv.notify_one();
  t.join();
}
BENCHMARK(host_condvar_wake)->UseManualTime();

// The SPU sets the workload's wake bit with a PUTLLUC of the first CellSpurs line;
// timed until the policy module runs.
void spurs_kick_to_run(benchmark::State& st) {
  setup_tables();
  // The image must be in guest memory before its fingerprint is taken, as the registration ties
  // pm_entry to these 0x100 bytes.
  for (uint32_t i = 0; i < 0x100; i++) guest_write8(kPm + i, uint8_t(i * 5 + 3));
  spu_workload_register(spu_program_fingerprint(guest_host_ptr(kPm), 0x100), pm_entry, 70, "bench pm");
  call("cellSpursInitialize", {kSpurs, 1, 0, 0, 0});
  call("cellSpursAddWorkload", {kSpurs, kOut, kPm, 0x100, 0, 0, 1, 1});
  uint32_t wid = guest_read32(kOut);
  // This context lets the benchmark thread issue MFC commands as an SPU would; no SPU program runs
  // on it.
  auto* c = static_cast<spu_context*>(std::aligned_alloc(64, sizeof(spu_context)));
  std::memset(static_cast<void*>(c), 0, sizeof(spu_context));
  c->ls_ptr = c->ls;
  c->run_state = kSpuRunning;
  for (auto _ : st) {
    // Untimed: the previous run has left its slot.
    while (__atomic_load_n(guest_host_ptr(kSpurs + 0x20 + wid), __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // GETLLAR brings the current line to local store 0x1000. PUTLLUC later writes back all 128
    // bytes, so the other fields must come from a fresh read.
    mfc(c, 0xD0, 0x1000, kSpurs);
    // The wake bits are a big-endian halfword at offset 0x70 of the line, with workload 0 in the
    // top bit. For wid 3 the mask is 0x1000, which sets 0x10 in the first byte; the OR keeps the
    // other workloads' bits.
    uint16_t wake = uint16_t(c->ls[0x1070] << 8 | c->ls[0x1071]) | uint16_t(0x8000u >> wid);
    c->ls[0x1070] = uint8_t(wake >> 8);
    c->ls[0x1071] = uint8_t(wake);
    // Read before the store: a module that started sooner would already be counted, and the spin
    // below would never end.
    uint64_t before = g_entries.load(std::memory_order_acquire);
    auto t0 = clk::now();
    mfc(c, 0xB0, 0x1000, kSpurs);
    while (g_entries.load(std::memory_order_acquire) == before) {
    }
    st.SetIterationTime(std::chrono::duration<double>(clk::now() - t0).count());
  }
  // Must come before the free, while the context is still valid.
  spu_ctx_release(c);
  std::free(c);
  // The workload's contention limit is dropped to 0 first, then finalising is repeated until it
  // returns 0.
  call("cellSpursSetMaxContention", {kSpurs, wid, 0});
  while (call("cellSpursFinalize", {kSpurs}) != 0) std::this_thread::yield();
}
BENCHMARK(spurs_kick_to_run)->UseManualTime();

void spurs_empty_jobs(benchmark::State& st) {
  setup_tables();
  for (uint32_t i = 0; i < 0x40; i++) guest_write8(kBin + i, uint8_t(i * 9 + 1));
  spu_workload_register(spu_program_fingerprint(guest_host_ptr(kBin), 0x40), job_entry, 71, "bench job");
  // Clearing the descriptor first leaves zero in each field not written below, including the word
  // above the binary's address.
  guest_fill(kDesc, 0, 0x100);
  guest_write32(kDesc + 0x04, kBin);
  guest_write16(kDesc + 0x08, 4);
  // All 256 entries point at the same descriptor, so one binary is run over and over. The end
  // command follows at byte offset 0x800.
  for (uint32_t i = 0; i < kJobs; i++) guest_write64(kList + 8 * i, kDesc);
  guest_write64(kList + 8 * kJobs, 0x7F);
  call("cellSpursCreateJobChain", {kSpurs, kChain, kList, 0, 1, 0, 1, 0});
  for (auto _ : st) {
    // The chain is created once, and each pass runs and joins it, so the time covers 256 jobs plus
    // one start and one join.
    call("cellSpursRunJobChain", {kChain});
    call("cellSpursJoinJobChain", {kChain});
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * kJobs);
}
BENCHMARK(spurs_empty_jobs)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
