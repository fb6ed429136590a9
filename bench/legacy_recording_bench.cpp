// The legacy recording: 100,000 three-attribute vertices fetched into the 256-byte
// form against memcpy of the bytes written, and a 30,000-index list that uses each
// vertex 6 times through the index window against its plain expansion.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "gcm/gcm_state.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/recording.h"
#include "render_legacy/vertex_fetch.h"
#include "tests/support/guest_fixture.h"

namespace {

// The first pair of benchmarks times fetching vertices from guest memory into 256-byte records
// against a memcpy of the same output size. The second pair records one indexed draw per round,
// with VTX_LIST choosing between the index window and the plain expansion. Both the fetch and the
// draws read the single RsxState that state builds on first use, and fake_backend points the
// global g_legacy at it along with host buffers.
constexpr uint32_t kVertices = 100000, kStride = 48, kArrays = 0x10000000, kIndex = 0x0F000000;
constexpr uint32_t kIndices = 30000, kDistinct = 5000;

RsxState& state() {
  static RsxState* s = [] {
    tw_test_guest_space();
    // With a local base of zero, the array offsets below can be the same numbers that
    // guest_write32 takes as addresses.
    gcm_state.config.local_address = 0;
    auto* st = new RsxState{};
    rsx_state_reset(st);
    for (uint32_t a : {0u, 3u, 8u}) {
      RsxVertexArray& v = st->vertex_arrays[a];
      // The three attributes lie side by side in each 48-byte vertex, at bytes 0, 16 and 32.
      v.type = 2, v.size = 4, v.stride = kStride, v.offset = kArrays + 16 * (a == 0 ? 0 : a == 3 ? 1 : 2);
      v.enabled = 1;
    }
    // The last i is 1,199,999, too small to reach the exponent bits, so each word is a different
    // finite float from 1 up to 2.
    for (uint32_t i = 0; i < kVertices * kStride / 4; i++) guest_write32(kArrays + 4 * i, 0x3F800000u + i);
    // 7919 and 5000 share no factor, so every run of 5000 indices visits each vertex once in
    // scattered order (0, 2919, 838, ...), and 30,000 indices use each one 6 times.
    for (uint32_t k = 0; k < kIndices; k++) guest_write32(kIndex + 4 * k, (k * 7919u) % kDistinct);
    st->index_array_address = kIndex;
    st->program_high_water = 16;
    st->begin_count = 1;
    return st;
  }();
  return *s;
}

void BM_FetchVpVertices100k(benchmark::State& st) {
  const RsxState& s = state();
  std::vector<uint8_t> out(size_t(kVertices) * 256);
  for (auto _ : st) {
    for (uint32_t i = 0; i < kVertices; i++) legacy_fetch_vp_vertex_direct(&s, i, out.data() + size_t(i) * 256);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kVertices * 256);
}
BENCHMARK(BM_FetchVpVertices100k)->Unit(benchmark::kMillisecond);

void BM_MemcpyVpBytes100k(benchmark::State& st) {
  std::vector<uint8_t> in(size_t(kVertices) * 256, 0x5A), out(in.size());
  for (auto _ : st) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * kVertices * 256);
}
BENCHMARK(BM_MemcpyVpBytes100k)->Unit(benchmark::kMillisecond);

// The recording on host buffers of its own: the draw paths only test the device
// objects for presence.
void fake_backend() {
  // The address of this byte only makes the pointers non-null; nothing may call through them.
  static char present;
  static std::vector<uint8_t>* vb = new std::vector<uint8_t>(0x6000000);
  static std::vector<uint8_t>* ib = new std::vector<uint8_t>(0x800000);
  LegacyState& S = g_legacy;
  S.pso_triangle = reinterpret_cast<GpuPipelineState*>(&present);
  S.vp_root = reinterpret_cast<GpuRootSignature*>(&present);
  S.vp_vb_ptr = vb->data();
  S.vp_ib_ptr = ib->data();
  S.parity = 0;
  S.ready = 0;
  S.state = &state();
}

void indexed_list(benchmark::State& st, bool window) {
  fake_backend();
  if (window)
    unsetenv("VTX_LIST");
  else
    setenv("VTX_LIST", "1", 1);
  // Settings are cached, so a change to VTX_LIST counts only after this reset. The same pair of
  // steps after the loop keeps the setting from reaching later benchmarks.
  env_cache_reset();
  for (auto _ : st) {
    legacy_draw_indexed(&g_legacy, 5, 0, kIndices);
    benchmark::ClobberMemory();
    // Each draw gets a frame of its own, so rounds do not pile up in one recording. Both variants
    // pay for this call inside the timing.
    legacy_start_new_frame();
  }
  unsetenv("VTX_LIST");
  env_cache_reset();
}
void BM_IndexedListThroughWindow30k(benchmark::State& st) { indexed_list(st, true); }
void BM_IndexedListPlain30k(benchmark::State& st) { indexed_list(st, false); }
BENCHMARK(BM_IndexedListThroughWindow30k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexedListPlain30k)->Unit(benchmark::kMicrosecond);

}  // namespace
