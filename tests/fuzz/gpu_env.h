// The GPU layer of the renderer targets: Mesa's CPU Vulkan driver, SDL's offscreen
// video driver and the shader caches in a folder of the run's own (what the caller's
// environment already says is kept).
#pragma once
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_support.h"

inline void fuzz_gpu_env(const char* tag) {
  const std::string dir = fuzz_temp_dir();
  setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
  setenv("RSX_D3D12_SHADER_CACHE_DIR", (dir + "/" + tag + "_shaders").c_str(), 0);
  setenv("RSX_SHADER_CACHE_DIR", (dir + "/" + tag + "_shaders").c_str(), 0);
}
