// One mixing tick over 8 started ports (4 stereo, 4 eight-channel, a hold check
// that never holds) against a memcpy of the same 40 KiB of ring blocks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "media/cell_audio.h"
#include "media/media_services.h"
#include "tests/support/guest_fixture.h"

namespace {
uint64_t frozen() { return 0; }
uint32_t never_hold(uint32_t, uint32_t) { return 0; }

void BM_AudioTick8Ports(benchmark::State& st) {
  tw_test_guest_space();
  setenv("SDL_AUDIODRIVER", "bogus", 1);
  env_cache_reset();
  audio_clock_us = frozen;
  hle_tables_reset();
  ppu_hle_register_all();
  tw_test_hle_call("cellAudioInit", {}, 0x18000);
  for (int p = 0; p < 8; ++p) {
    guest_write64(0x00B00000, p < 4 ? 2 : 8);
    guest_write64(0x00B00008, 8);
    tw_test_hle_call("cellAudioPortOpen", {0x00B00000, 0x00B00010}, 0x18000);
    tw_test_hle_call("cellAudioPortStart", {uint64_t(p)}, 0x18000);
  }
  audio_mixer_hold_check = never_hold;
  for (auto _ : st) audio_mix_tick();
  audio_mixer_hold_check = nullptr;
  tw_test_hle_call("cellAudioQuit", {}, 0x18000);
}
BENCHMARK(BM_AudioTick8Ports);

void BM_AudioTickMemcpyBaseline(benchmark::State& st) {
  // 4 x 2 KiB + 4 x 8 KiB: one block of each port.
  std::vector<uint8_t> src(40 << 10, 1), dst(40 << 10);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_AudioTickMemcpyBaseline);
}  // namespace
