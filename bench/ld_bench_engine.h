// The live-draw engine for the draw benchmarks: started once per process (another
// benchmark may have started it) with a small guest memory behind its resolver.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/env.h"
#include "gcm/frame_clock.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_surfaces.h"
#include "render_live/live_draw.h"
#include "tests/render_live/draw_fixture.h"

// The engine up, m behind its resolver and the fixture's white triangle drawn once
// (programs, pipeline and shaders cached from here on).
inline bool ld_bench_start(tw_draw::Memory* m) {
  if (!ld_engine_up.load()) {
    setenv("RSX_LIVE_DRAW", "1", 1);
    env_cache_reset();
    if (live_draw_init(nullptr, 1280, 720, guest_addr_resolver, 0) != 0) return false;
  }
  m->install();
  tw_draw::white_triangle(m);
  tw_draw::draw_arrays(5, 0, 3);
  return ld_last_outcome && std::strcmp(ld_last_outcome, "execute") == 0;
}

// Work made so far runs; every ring and table starts again.
inline void ld_bench_submit() {
  live_draw_flush(kFlushRetire);
  for (LdRing& r : ld.rings) r.cursor = 0;
  ld.descriptor_cursor = 0;
  ld.sampler_tables = 0;
}

// The RGB rows of the colour surface at offset once the recorded work ran, read back
// through the surface dump into a scratch stream; empty when there is none.
inline std::vector<uint8_t> ld_bench_surface_rgb(uint32_t offset, uint32_t* width, uint32_t* height) {
  const LdSurface* s = nullptr;
  for (uint32_t i = 0; i < ld_surface_count && !s; i++)
    if (ld_surfaces[i].offset == offset && ld_surfaces[i].color) s = &ld_surfaces[i];
  FILE* f = s ? std::tmpfile() : nullptr;
  if (!f) return {};
  ld_capture_stream = f;
  const int64_t n = ld_write_ppm(nullptr, s);
  ld_capture_stream = nullptr;
  std::vector<uint8_t> rgb;
  unsigned w = 0, h = 0;
  std::rewind(f);
  if (n >= 0 && std::fscanf(f, "P6 %u %u 255", &w, &h) == 2 && std::fgetc(f) == '\n') {
    rgb.resize(size_t(w) * h * 3);
    if (std::fread(rgb.data(), 1, rgb.size(), f) != rgb.size()) rgb.clear();
  }
  std::fclose(f);
  *width = w, *height = h;
  return rgb;
}

// Where a direct baseline's RGBA rows and the renderer's RGB rows of the same draw
// part (more than tolerance in a channel at one of the points), or that the draw left
// every point at the clear colour; empty when they agree.
struct ld_bench_point {
  uint32_t x, y;
};
inline std::string ld_bench_pixels_differ(const std::vector<uint8_t>& direct_rgba, const std::vector<uint8_t>& live_rgb,
                                          uint32_t width, uint32_t height, const uint8_t clear_rgb[3],
                                          const std::vector<ld_bench_point>& points, int tolerance) {
  if (direct_rgba.size() != size_t(width) * height * 4 || live_rgb.size() != size_t(width) * height * 3)
    return "no pixels read back";
  bool drawn = false;
  for (const ld_bench_point& p : points) {
    const uint8_t* d = &direct_rgba[(size_t(p.y) * width + p.x) * 4];
    const uint8_t* l = &live_rgb[(size_t(p.y) * width + p.x) * 3];
    for (int c = 0; c < 3; c++) {
      if (std::abs(int(d[c]) - int(l[c])) > tolerance)
        return "pixel (" + std::to_string(p.x) + ", " + std::to_string(p.y) + "): direct " + std::to_string(d[0]) +
               " " + std::to_string(d[1]) + " " + std::to_string(d[2]) + ", renderer " + std::to_string(l[0]) + " " +
               std::to_string(l[1]) + " " + std::to_string(l[2]);
      drawn = drawn || d[c] != clear_rgb[c];
    }
  }
  return drawn ? "" : "the draw left every point at the clear colour";
}
