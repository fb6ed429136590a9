// The pose rescan over 4 MiB of listed pages holding 2,000 matrices against a memcpy
// of the same pages, and one animation time through anim60_time against an
// unordered_map lookup of its key.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "game/logic60.h"
#include "game/patch_points.h"
#include "tests/support/guest_fixture.h"

namespace {
constexpr uint32_t kBase = 0x01000000, kBytes = 4u << 20, kPages = kBytes / 0x1000;
uint32_t g_gen = 0;
std::vector<uint32_t> g_list;
uint32_t poll() { return g_gen; }
uint32_t list(uint32_t, uint32_t, uint32_t* out, uint32_t cap) {
  uint32_t n = std::min<uint32_t>(uint32_t(g_list.size()), cap);
  std::memcpy(out, g_list.data(), n * 4);
  return n;
}
void put_matrix(uint32_t ea, float tx) {
  const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, tx, 1, 2, 1};
  for (int i = 0; i < 16; ++i) {
    uint32_t b;
    std::memcpy(&b, &m[i], 4);
    guest_write32(ea + 4 * i, b);
  }
}

// Every tick drives one rescan: the requests come every 16 match ticks while no
// record is held, so the records are cleared between rounds by a fresh page list.
void BM_PoseRescan4MiB(benchmark::State& st) {
  tw_test_guest_space();
  setenv("VESK_LOGIC60", "1", 1);
  setenv("VESK_POSE_INTERP", "1", 1);
  env_cache_reset();
  guest_fill(kBase, 0x11, kBytes);  // no matrix but where placed
  for (uint32_t i = 0; i < 2000; ++i) put_matrix(kBase + (i * 2099 % kPages) * 0x1000 + 0x200, float(i % 400));
  for (uint32_t p = 0; p < kPages; ++p) g_list.push_back(kBase + p * 0x1000);
  game_write_watch_poll = poll;
  game_write_watch_list = list;
  g_gen = 1;
  for (auto _ : st) {
    // A request, then the odd tick that rescans: match updates keep the rescan due.
    for (int i = 0; i < 200 && pose_interp_mode(); ++i) {
      pose_stats();
      pose_track();
      if (logicTickCount & 1) break;
    }
  }
}
BENCHMARK(BM_PoseRescan4MiB)->Unit(benchmark::kMillisecond);

void BM_PoseRescanMemcpyBaseline(benchmark::State& st) {
  tw_test_guest_space();
  std::vector<uint8_t> out(kBytes);
  for (auto _ : st) {
    for (uint32_t p = 0; p < kPages; ++p) std::memcpy(out.data() + p * 0x1000, guest_host_ptr(kBase + p * 0x1000), 0x1000);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PoseRescanMemcpyBaseline)->Unit(benchmark::kMillisecond);

void BM_Anim60Time(benchmark::State& st) {
  setenv("VESK_LOGIC60", "1", 1);
  env_cache_reset();
  uint32_t k = 0;
  for (auto _ : st) {
    double v = 1.0 + (k & 7);
    logicTickCount++;
    anim60_time((k++ & 127) << 4, &v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Anim60Time);

void BM_Anim60UnorderedMapBaseline(benchmark::State& st) {
  std::unordered_map<uint32_t, float> m;
  for (uint32_t i = 0; i < 128; ++i) m[i << 4] = float(i);
  uint32_t k = 0;
  for (auto _ : st) {
    auto it = m.find((k++ & 127) << 4);
    benchmark::DoNotOptimize(it->second);
  }
}
BENCHMARK(BM_Anim60UnorderedMapBaseline);
}  // namespace
