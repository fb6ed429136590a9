// SPURS tasks and event flags: an event-flag ping-pong between two PPU threads (set,
// the waiter runs, it sets the answer flag) against a std::condition_variable
// ping-pong in the same run; and the time from cellSpursCreateTask to the task's
// lifted entry running on its "spu job" thread, against a host thread start.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/thread.h"
#include "spu/spu_registry.h"
#include "spu/spurs_taskset.h"
#include "tests/support/guest_fixture.h"

namespace {
using clk = std::chrono::steady_clock;
// The two flags sit 0x100 bytes apart, so the ping and the pong never touch the same object.
constexpr uint32_t kSpurs = 0x11200000, kTaskset = 0x11210000, kFlagA = 0x11220000, kFlagB = 0x11220100;
constexpr uint32_t kPattern = 0x11230000, kOut = 0x11230100, kElf = 0x11240000;

// Calls made on the second thread pass their own stack value, 0x28000, to keep them apart from the
// main thread's at 0x18000.
uint64_t call(const char* name, std::initializer_list<uint64_t> args, uint32_t stack = 0x18000) {
  return tw_test_hle_call(name, args, stack);
}
void setup_tables() {
  tw_test_guest_space();
  hle_tables_reset();
  ppu_hle_register_all();
}

// ping > pong means a request is unanswered. Both sides share one condition variable and change
// the counters only under the mutex, so each predicate sees a consistent pair.
void condvar_ping_pong(benchmark::State& st) {
  std::mutex m;
  std::condition_variable cv;
  uint64_t ping = 0, pong = 0;
  bool stop = false;
  std::thread t([&] {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      cv.wait(lk, [&] { return stop || ping > pong; });
      if (stop) return;
      pong = ping;
      cv.notify_all();
    }
  });
  for (auto _ : st) {
    std::unique_lock<std::mutex> lk(m);
    uint64_t want = ++ping;
    // The lock is still held here; the peer can go on only once the wait below releases it.
    cv.notify_all();
    cv.wait(lk, [&] { return pong == want; });
  }
  {
    std::lock_guard<std::mutex> g(m);
    stop = true;
  }
  cv.notify_all();
  t.join();
}
BENCHMARK(condvar_ping_pong)->UseRealTime();

// Flag A carries the ping, flag B the pong; both clear what their waiter took.
void event_flag_ping_pong(benchmark::State& st) {
  setup_tables();
  call("cellSpursEventFlagInitialize", {kTaskset, kFlagA, 0, 0});
  call("cellSpursEventFlagInitialize", {kTaskset, kFlagB, 0, 0});
  std::thread t([&] {
    for (;;) {
      // The wait hands back the received bits in the same halfword, so the pattern is written
      // again before each wait. Bit 0x0001 is a ping and 0x0002 means quit. The address differs
      // from the main thread's kPattern, so neither overwrites the other's.
      guest_write16(kPattern + 0x10, 0x0003);
      call("cellSpursEventFlagWait", {kFlagA, kPattern + 0x10, 0}, 0x28000);
      if (guest_read16(kPattern + 0x10) & 0x0002) return;
      call("cellSpursEventFlagSet", {kFlagB, 0x0001}, 0x28000);
    }
  });
  for (auto _ : st) {
    call("cellSpursEventFlagSet", {kFlagA, 0x0001});
    guest_write16(kPattern, 0x0001);
    call("cellSpursEventFlagWait", {kFlagB, kPattern, 1});
  }
  // Wakes the peer from its ordinary wait with the quit bit; without this the join would block for
  // good.
  call("cellSpursEventFlagSet", {kFlagA, 0x0002});
  t.join();
}
BENCHMARK(event_flag_ping_pong)->UseRealTime();

std::atomic<uint64_t> g_thread_runs{0};
void host_thread_body(void*) { g_thread_runs.fetch_add(1, std::memory_order_release); }
void host_thread_start_to_run(benchmark::State& st) {
  for (auto _ : st) {
    uint64_t before = g_thread_runs.load(std::memory_order_acquire);
    // Reserves a 256 MiB stack. The spin below ends when the body has run, not when the thread has
    // exited.
    host_thread* t = host_thread_start(host_thread_body, nullptr, size_t(256) << 20, "bench thread");
    while (g_thread_runs.load(std::memory_order_acquire) == before) {
    }
    // The join is needed on each pass but is not part of start-to-run time.
    st.PauseTiming();
    host_thread_join(t);
    st.ResumeTiming();
  }
}
BENCHMARK(host_thread_start_to_run)->UseRealTime();

std::atomic<uint64_t> g_task_runs{0};
void task_entry(spu_context*) { g_task_runs.fetch_add(1, std::memory_order_release); }
void task_create_to_entry(benchmark::State& st) {
  setup_tables();
  // Starts a 32-bit, big-endian ELF header; bytes not set below stay zero.
  uint8_t h[0x70] = {0x7F, 'E', 'L', 'F', 1, 2, 1};
  h[27] = 0x00, h[26] = 0x30;  // entry 0x3000
  // The program header table starts at byte 52 and holds one 32-byte entry. That entry is a
  // loadable segment at file offset 0x60 and address 0x3000, 16 bytes long in file and memory,
  // readable and executable. File data thus ends at 0x60 + 16 = 0x70, the size of h.
  h[31] = 52, h[43] = 32, h[45] = 1, h[55] = 1, h[59] = 0x60, h[62] = 0x30, h[71] = 16, h[75] = 16, h[79] = 5;
  for (int i = 0; i < 16; i++) h[0x60 + i] = uint8_t(0xB0 + i);
  guest_write_bytes(kElf, h, sizeof h);
  size_t extent = spu_elf_extent(guest_host_ptr(kElf), 0x200000);
  // The fingerprint covers the ELF's computed extent, so the image has to be written to guest
  // memory first.
  spu_workload_register(spu_program_fingerprint(guest_host_ptr(kElf), extent), task_entry, 72, "bench task");
  call("cellSpursInitialize", {kSpurs, 1, 100, 1000, 0});
  call("cellSpursCreateTaskset", {kSpurs, kTaskset, 0});
  for (auto _ : st) {
    // Sampled before the create call, because the task may run before that call returns.
    uint64_t before = g_task_runs.load(std::memory_order_acquire);
    call("cellSpursCreateTask", {kTaskset, kOut, kElf, 0, 0, 0, 0});
    while (g_task_runs.load(std::memory_order_acquire) == before) {
    }
    st.PauseTiming();
    while (spurs_task_threads_alive() != 0) std::this_thread::yield();  // the id is free again
    st.ResumeTiming();
  }
  while (call("cellSpursFinalize", {kSpurs}) != 0) std::this_thread::yield();
}
BENCHMARK(task_create_to_entry)->UseRealTime();
}  // namespace
