// Legacy diagnostics: a 1280 x 720 frame dump as a 24-bit BMP against writing as
// many bytes with host_write_file, and a replay with PERF=1 against the same replay
// without it (the backend on the CPU driver).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/env.h"
#include "gcm/frame_clock.h"
#include "host/file.h"
#include "host/gpu.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/texture_layout.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr uint32_t kW = 1280, kH = 720;

std::string dump_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("tw_bench_") + std::to_string(getpid()) + name))
      .string();
}

void BM_FrameDumpBmp1280x720(benchmark::State& st) {
  std::vector<uint8_t> frame(size_t(kW) * kH * 4);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(i * 31);
  std::string path = dump_path("_dump.bmp");
  for (auto _ : st)
    if (!legacy_write_bmp24(path.c_str(), frame.data(), kW * 4, kW, kH, kFmtR8G8B8A8Unorm)) st.SkipWithError("write");
  std::filesystem::remove(path);
  st.SetBytesProcessed(int64_t(st.iterations()) * (54 + int64_t(kW) * kH * 3));
}
BENCHMARK(BM_FrameDumpBmp1280x720)->Unit(benchmark::kMillisecond);

// The baseline: the file's bytes, already laid out, through the same file service.
void BM_HostWriteFileBmpBytes(benchmark::State& st) {
  std::vector<uint8_t> bytes(54 + size_t(kW) * kH * 3, 0x5A);
  std::string path = dump_path("_plain.bin");
  for (auto _ : st)
    if (!host_write_file(path.c_str(), bytes.data(), bytes.size())) st.SkipWithError("write");
  std::filesystem::remove(path);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_HostWriteFileBmpBytes)->Unit(benchmark::kMillisecond);

void backend() {
  static const bool up = [] {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    unsetenv("SDL_VIDEO_OFFSCREEN_SAVE_FRAMES");
    tw_test_guest_space();
    env_cache_reset();
    return gcm_legacy_renderer.backend_init(kW, kH, "bench") == 0;
  }();
  if (!up) std::abort();
}

void replays(benchmark::State& st, bool perf) {
  backend();
  if (perf)
    setenv("PERF", "1", 1);
  else
    unsetenv("PERF");
  env_cache_reset();
  // [PERF] prints every 20 frames to standard error; the line is part of the cost.
  for (auto _ : st) render_frame();
  unsetenv("PERF");
  env_cache_reset();
}
void BM_ReplayPlain(benchmark::State& st) { replays(st, false); }
void BM_ReplayWithPerf(benchmark::State& st) { replays(st, true); }
BENCHMARK(BM_ReplayPlain)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ReplayWithPerf)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
