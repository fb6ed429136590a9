// The window family's present: a 1280 x 720 RGBA8 image converted into the window's
// surface and shown (SDL's offscreen driver), against memcpy of the same 3.5 MiB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/window.h"

namespace {

constexpr uint32_t kW = 1280, kH = 720;

// At file scope because the atexit handler is a captureless lambda and could not reach a local
// path.
std::filesystem::path g_xdg;

host_window* bench_window() {
  // Built on the first call and kept for the process; a null result is kept too, so a failed
  // creation is not retried.
  static host_window* w = [] {
    namespace fs = std::filesystem;
    fs::path xdg = g_xdg = fs::temp_directory_path() / ("tw_bench_xdg_" + std::to_string(getpid()));
    fs::create_directories(xdg);
    std::atexit([] {
      // The error_code overload reports failure without throwing; an exception leaving an atexit
      // handler would terminate the process.
      std::error_code ec;
      std::filesystem::remove_all(g_xdg, ec);
    });
    fs::permissions(xdg, fs::perms::owner_all, fs::perm_options::replace);
    // The environment must be in place before host_window_create, since SDL takes its driver from
    // SDL_VIDEODRIVER when video starts.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    unsetenv("SDL_VIDEO_OFFSCREEN_SAVE_FRAMES");
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    host_window_desc d;
    d.class_name = "tw_bench";
    d.width = kW;
    d.height = kH;
    return host_window_create(d);
  }();
  return w;
}

void BM_WindowPresent1280x720(benchmark::State& st) {
  host_window* w = bench_window();
  if (!w) {
    st.SkipWithError(host_window_error());
    return;
  }
  std::vector<uint8_t> img(size_t(kW) * kH * 4, 0x5A);
  for (auto _ : st) {
    // Each row takes 1280 * 4 = 5120 bytes, so the image is 3,686,400 bytes.
    int rc = host_window_present_rgba8(w, img.data(), kW, kH, kW * 4);
    benchmark::DoNotOptimize(rc);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(img.size()));
}
BENCHMARK(BM_WindowPresent1280x720);

void BM_WindowPresentBaselineMemcpy(benchmark::State& st) {
  std::vector<uint8_t> src(size_t(kW) * kH * 4, 0x5A), dst(src.size());
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as observed, so the memcpy cannot be dropped.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_WindowPresentBaselineMemcpy);

}  // namespace
