// Driven overlay frames: a layer device with validation, a back buffer the size of
// a swap chain's, and overlayDraw called the way the live-draw present calls it
// (list open, back buffer in the render-target state), then executed and waited
// for. The process runs in a folder of its own, with the fonts of a fontconfig
// file of the test's choosing, its own cache folder and the overlay's manual clock.
#pragma once
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/gpu.h"
#include "overlay/overlay.h"
#include "overlay/overlay_clock.h"
#include "tests/support/gpu_runner.h"
#include "tests/support/gpu_target.h"

// A fonts.conf naming only these font folders (none: no font at all).
inline void tw_overlay_fonts(const std::filesystem::path& dir, const std::vector<std::string>& font_dirs) {
  std::ofstream f(dir / "fonts.conf");
  f << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n";
  for (const std::string& d : font_dirs) f << "  <dir>" << d << "</dir>\n";
  f << "  <cachedir>" << (dir / "fc-cache").string() << "</cachedir>\n</fontconfig>\n";
  f.close();
  setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
}

struct OverlayFrames : GpuRunner {
  std::filesystem::path dir;
  GpuDescriptorHeap* rtv_heap = nullptr;
  Target* back = nullptr;
  uint32_t width, height;
  float clear[4] = {10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 1};

  // font_dirs: the folders fontconfig may look in.
  explicit OverlayFrames(uint32_t w = 640, uint32_t h = 360, std::vector<std::string> font_dirs = {})
      : width(w), height(h) {
    namespace fs = std::filesystem;
    dir = fs::temp_directory_path() / ("tw_overlay_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "cache");
    fs::current_path(dir);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    tw_overlay_fonts(dir, font_dirs);
    overlay_clock_manual(1000);
    gpu_enable_debug_layer();
    EXPECT_TRUE(create());
    dev->CreateDescriptorHeap(kHeapRtv, 1, 0, &rtv_heap);
    back = new Target(dev, rtv_heap, w, h, 0);
  }
  ~OverlayFrames() {
    delete back;
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    std::filesystem::remove_all(dir, ec);
  }

  // One present's overlay: the game frame (a clear), the draw hook, the copy out.
  void frame(uint32_t advance_ms = 16) {
    overlay_clock_advance_ms(advance_ms);
    EXPECT_TRUE(begin());
    list->ClearRenderTargetView(back->rtv, clear, 0, nullptr);
    overlayDraw(dev, queue, list, back->tex, back->rtv, width, height);
    back->copy_out(list);
    EXPECT_TRUE(finish(20'000'000));
    for (auto& m : dev->TakeInfoMessages()) EXPECT_LT(m.severity, 2) << m.text;
  }

  static void queue_message(uint32_t message, uint64_t wparam, uint64_t lparam) {
    overlayInputLock.lock();
    overlayInputQueue.push_back({message, wparam, lparam});
    overlayInputLock.unlock();
  }
  static uint64_t xy(int x, int y) { return uint64_t(uint16_t(int16_t(y))) << 16 | uint16_t(int16_t(x)); }

  static std::string file_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};
