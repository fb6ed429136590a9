// cellPad: a read on the rate-limited path against the plain guest write of its
// record, and a device poll of four virtual controllers against SDL's own update.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include "core/guest_mem.h"
#include "host/pad.h"
#include "media/cell_pad.h"
#include "tests/support/guest_fixture.h"

namespace {
// Exercises pad input on a clock the benchmarks control, so time moves only when a loop advances
// g_now. Each benchmark enters through setup(), which does its work on the first call and leaves
// the virtual pads attached for the rest of the process. The read benchmark leaves the clock
// alone, so its repeated reads see one unchanged time.
constexpr uint32_t kData = 0x00B00000;
std::atomic<uint64_t> g_now{1000};
uint64_t bench_clock() { return g_now.load(std::memory_order_relaxed); }
bool no_focus() { return false; }
bool no_key(uint32_t) { return false; }

void setup() {
  static bool done = false;
  // The library may enter a benchmark function several times; without this flag each entry would
  // attach four more pads.
  if (done) return;
  done = true;
  tw_test_guest_space();
  // The list matches the vendor and products 1 to 4 attached below.
  setenv("SDL_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT", "0x7A57/0x0001,0x7A57/0x0002,0x7A57/0x0003,0x7A57/0x0004", 1);
  pad_set_clock(bench_clock);
  pad_set_keyboard_source({no_focus, no_key});
  host_pad_start();
  for (uint16_t p = 1; p <= 4; ++p) host_pad_virtual_attach(0x7A57, p, "bench pad");
  cellPadInit(4, 0, 0, 0, 0, 0, 0, 0);
}

void BM_PadGetDataRateLimited(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(cellPadGetData(0, kData, 0, 0, 0, 0, 0, 0));
}
BENCHMARK(BM_PadGetDataRateLimited);

void BM_GuestWriteBytes132(benchmark::State& state) {
  setup();
  uint8_t rec[132] = {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(rec);
    guest_write_bytes(kData, rec, sizeof rec);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GuestWriteBytes132);

void BM_PadPollFourControllers(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    // Each poll sees a later time than the last.
    g_now.fetch_add(5, std::memory_order_relaxed);
    pad_poll_devices();
  }
}
BENCHMARK(BM_PadPollFourControllers);

void BM_SdlGameControllerUpdate(benchmark::State& state) {
  setup();
  for (auto _ : state) host_pad_update();
}
BENCHMARK(BM_SdlGameControllerUpdate);
}  // namespace
