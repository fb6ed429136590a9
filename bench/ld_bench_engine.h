// The live-draw engine for the draw benchmarks: started once per process (another
// benchmark may have started it) with a small guest memory behind its resolver.
#pragma once
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "gcm/frame_clock.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_engine.h"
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
