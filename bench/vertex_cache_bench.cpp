// The live-draw vertex stage of an indexed draw of 10,000 vertices (a 100 x 100 grid,
// position and colour, 58,806 indices) repeated frame after frame: served by the
// vertex cache against its fresh fetch, de-duplication and index generation in the
// same run. Both write the draw's vertices and indices into the same host buffers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "core/write_watch.h"
#include "gcm/frame_clock.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"
#include "render_live/ld_textures.h"
#include "render_live/ld_vcache.h"
#include "render_live/live_draw.h"
#include "tests/render_live/draw_fixture.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr uint32_t kGuest = 0x00A00000, kSide = 100, kVerts = kSide * kSide;
constexpr uint32_t kPos = 0x10000, kCol = 0x40000, kIdx = 0x80000;
uint32_t g_indices = 0;
tw_draw::Memory g_mem;
std::vector<uint8_t> g_vb(kVerts * 64), g_ib(1u << 20);

bool start() {
  static bool up = [] {
    // The watch needs the space reserved with it (a benchmark run before may have
    // reserved it without).
    lazy_commit_install();
    if (!vm_base) vm_reserve(true);
    tw_test_guest_space();
    if (!vm_base || !guest_fill(kGuest, 0, 0x200000)) return false;
    setenv("RSX_LIVE_DRAW", "1", 1);
    env_cache_reset();
    if (live_draw_init(nullptr, 1280, 720, guest_addr_resolver, 0) != 0) return false;
    if (!ld_tex_write_watch_enabled()) return false;
    g_mem.base = vm_base + kGuest;
    g_mem.size = 0x200000;
    g_mem.install();
    tw_draw::surface(64, 64);
    tw_draw::passthrough_programs(&g_mem);
    for (uint32_t v = 0; v < kVerts; v++) {
      float x = float(v % kSide) / (kSide - 1) * 2 - 1, y = float(v / kSide) / (kSide - 1) * 2 - 1;
      g_mem.put_float(kPos + 16 * v, x), g_mem.put_float(kPos + 16 * v + 4, y);
      g_mem.put_float(kPos + 16 * v + 8, 0), g_mem.put_float(kPos + 16 * v + 12, 1);
      for (uint32_t c = 0; c < 4; c++) g_mem.put_float(kCol + 16 * v + 4 * c, 0.5f);
    }
    for (uint32_t r = 0; r + 1 < kSide; r++)
      for (uint32_t c = 0; c + 1 < kSide; c++) {
        uint32_t a = r * kSide + c;
        for (uint32_t v : {a, a + 1, a + kSide, a + 1, a + kSide + 1, a + kSide}) g_mem.put_be(kIdx + 4 * g_indices++, v);
      }
    tw_draw::float4_array(0, kPos);
    tw_draw::float4_array(3, kCol);
    tw_draw::feed(0x181C, kIdx);
    tw_draw::feed(0x1820, 0);
    return true;
  }();
  return up;
}

// One frame's draw through the vertex stage; false when it was dropped.
bool vertex_stage() {
  ld_frame_counter++;
  LdDrawInputs& in = ld_draw_inputs;
  in.array_count = in.indexed_count = 0;
  in.inline_data = nullptr;
  in.success = 1;
  for (uint32_t first = 0; first < g_indices; first += 256)
    in.indexed_ranges[in.indexed_count++] = {first, g_indices - first < 256 ? g_indices - first : 256};
  in.range_calls = in.indexed_count;
  LdVertexStage s;
  if (ld_vertex_stage(5, &s)) return false;
  ld_vertex_upload(s, g_vb.data(), reinterpret_cast<uint32_t*>(g_ib.data()));
  return true;
}

void run(benchmark::State& st, bool cached) {
  if (!start()) return st.SkipWithError("no engine or no write watch");
  setenv("LD_VTX_CACHE", cached ? "1" : "0", 1);
  env_cache_reset();
  ld_vcache_reset();
  for (int i = 0; i < 2; i++) vertex_stage();  // seen, then stored
  for (auto _ : st)
    if (!vertex_stage()) return st.SkipWithError("the draw dropped");
  st.counters["hits"] = double(ld_vc_stats.hits);
  unsetenv("LD_VTX_CACHE");
}

void BM_vertex_stage_fetch(benchmark::State& st) { run(st, false); }
void BM_vertex_stage_cache_hit(benchmark::State& st) { run(st, true); }
BENCHMARK(BM_vertex_stage_fetch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_vertex_stage_cache_hit)->Unit(benchmark::kMicrosecond);

}  // namespace
