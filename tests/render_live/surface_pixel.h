// The test side's read-back of one pixel of a live-draw surface.
#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

#include "render_live/ld_surfaces.h"
#include "tests/support/offscreen_video.h"

namespace tw_draw {

// RGB at (x, y) of the surface at offset once the recorded work ran, read back
// through a PPM in dir; empty when there is no such surface or pixel.
inline std::vector<int> surface_pixel(const std::filesystem::path& dir, uint32_t offset, uint32_t x, uint32_t y) {
  for (uint32_t i = 0; i < ld_surface_count; i++) {
    if (ld_surfaces[i].offset != offset || !ld_surfaces[i].color) continue;
    std::filesystem::path p = dir / "s.ppm";
    if (ld_write_ppm(p.c_str(), &ld_surfaces[i]) < 0) return {};
    tw_rgb_image img;
    if (!tw_read_image(p, &img) || x >= img.width || y >= img.height) return {};
    const uint8_t* q = img.at(x, y);
    return {q[0], q[1], q[2]};
  }
  return {};
}

}  // namespace tw_draw
