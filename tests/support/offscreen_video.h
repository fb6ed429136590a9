// Tests of windows: SDL's offscreen video driver with saved frames, in a folder of the
// test's own (its working directory, where the frames land), and the pixels of a saved
// frame read back through Pillow.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Windows left up until the process ends keep saving frames: their folders go at exit,
// by the process that made them only (a forked child must not take its parent's).
inline void tw_offscreen_video_remove_at_exit(const std::filesystem::path& dir) {
  static std::vector<std::filesystem::path> dirs;
  static const pid_t owner = getpid();
  if (dirs.empty())
    std::atexit([] {
      if (getpid() != owner) return;
      std::error_code ec;
      std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
      for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    });
  dirs.push_back(dir);
}

// Before SDL starts: the offscreen driver saving frames, an XDG_RUNTIME_DIR and a
// working directory of this process's own. Answers that directory.
inline std::filesystem::path tw_offscreen_video_env(const char* tag) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / (std::string("tw_") + tag + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "xdg");
  fs::permissions(dir / "xdg", fs::perms::owner_all, fs::perm_options::replace);
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_VIDEO_OFFSCREEN_SAVE_FRAMES", "1", 1);
  setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
  fs::current_path(dir);
  tw_offscreen_video_remove_at_exit(dir);
  return dir;
}

// After the test: the folder and its saved frames go (the windows are gone by then).
inline void tw_offscreen_video_cleanup(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
  std::filesystem::remove_all(dir, ec);
}

struct tw_rgb_image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // top row first
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

// The pixels of an image file, read by Pillow; false when it could not be read.
inline bool tw_read_image(const std::filesystem::path& file, tw_rgb_image* out) {
  std::string raw = file.string() + ".rgb";
  std::string cmd = "/usr/bin/python3 " TW_SOURCE_DIR "/tests/support/frame_to_rgb.py '" + file.string() + "' '" + raw + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  unsigned w = 0, h = 0;
  int got = std::fscanf(p, "%u %u", &w, &h);
  if (pclose(p) != 0 || got != 2) return false;
  std::ifstream f(raw, std::ios::binary);
  out->rgb.assign(std::istreambuf_iterator<char>(f), {});
  out->width = w;
  out->height = h;
  return out->rgb.size() == size_t(w) * h * 3;
}

// The saved frames of window id, in the order they were saved.
inline std::vector<std::filesystem::path> tw_saved_frames(uint32_t window_id) {
  std::vector<std::filesystem::path> v;
  std::string prefix = "SDL_window" + std::to_string(window_id) + "-";
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path()))
    if (e.path().filename().string().rfind(prefix, 0) == 0 && e.path().extension() == ".bmp") v.push_back(e.path());
  std::sort(v.begin(), v.end());
  return v;
}
