// The legacy replay: the unswizzle of a 1024 x 1024 A8R8G8B8 texture against memcpy of
// its bytes; a cached 1 MiB texture's per-frame re-check against its re-upload; and
// 1,000 vertex-program records replayed against the same draws recorded straight on
// the GPU layer (both submitted and waited for, neither presented).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/texture_cache.h"
#include "render_legacy/texture_layout.h"
#include "render_legacy/vp_draw.h"
#include "tests/gcm/shader_asm.h"
#include "tests/support/guest_fixture.h"
// The define has to come before the include below it, because offscreen_video.h uses the macro to
// find the source tree.
#define TW_SOURCE_DIR TW_BENCH_SOURCE_DIR
#include "tests/support/offscreen_video.h"

namespace {

constexpr uint32_t kSide = 1024;

// Times the unswizzle alone: the layout, both buffers and the input pattern are made before the
// loop. The input is sized by l.total, the output as tight rows of kSide * 4 bytes.
void BM_UnswizzleA8R8G8B8_1024(benchmark::State& st) {
  TextureLayout l;
  rsx_texture_layout_basic(0x85, kSide, kSide, &l);
  std::vector<uint8_t> in(l.total, 0x5A), out(size_t(kSide) * kSide * 4);
  // Replaces the constant fill with a pattern that varies from byte to byte; the cast keeps the
  // low 8 bits, so byte 37 becomes 259 - 256 = 3.
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 7);
  for (auto _ : st) {
    texture_unswizzle(out.data(), kSide * 4, in.data(), kSide, kSide, l, 0);
    // Makes the compiler treat the output as read, so it cannot drop the writes of a buffer that
    // nothing else looks at.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * l.total);
}
BENCHMARK(BM_UnswizzleA8R8G8B8_1024)->Unit(benchmark::kMillisecond);

void BM_MemcpyTexture_1024(benchmark::State& st) {
  std::vector<uint8_t> in(size_t(kSide) * kSide * 4, 0x5A), out(in.size());
  for (auto _ : st) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * in.size());
}
BENCHMARK(BM_MemcpyTexture_1024)->Unit(benchmark::kMillisecond);

// The backend on the CPU driver with the sample-like shader path: position from
// attribute 0, colour from attribute 3; a fragment program of constant colour.
constexpr uint32_t kFpAddr = 0x00200000;
constexpr uint32_t kTexAddr = 0x00400000;  // 512 x 512 x 4 = 1 MiB
// Allocated once and never freed, since g_legacy.state keeps pointing at the state member after
// setup.
struct Backend {
  RsxState state{};
  GpuPipelineState* pso = nullptr;
};
// Runs the setup on the first call and returns the same object afterwards, so the benchmarks share
// one backend. A failed step aborts the process, as no later benchmark could run without it.
Backend& backend() {
  static Backend* b = [] {
    tw_offscreen_video_env("bench_replay");
    unsetenv("SDL_VIDEO_OFFSCREEN_SAVE_FRAMES");
    tw_test_guest_space();
    gcm_state.config.local_address = 0;
    setenv("RSX_D3D12_SHADER_DISK_CACHE", "0", 1);
    // Comes after the environment changes and before backend_init, so that values cached earlier
    // are not used in place of the new ones.
    env_cache_reset();
    if (gcm_legacy_renderer.backend_init(1280, 720, "bench") != 0) std::abort();
    auto* x = new Backend;
    rsx_state_reset(&x->state);
    g_legacy.state = &x->state;
    using namespace vpa;
    auto w = assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                       I().vec(1).s0(src(kInput)).in(3).vmask("xyzw").out(1)});
    std::memcpy(x->state.transform_program, w.data(), w.size() * 4);
    x->state.program_high_water = uint32_t(w.size() * 4);
    // The return value is the program's index in the cache. It must be 0, because fill_records
    // writes vs_idx 0 into each record.
    if (vp_translate_per_draw(&x->state) != 0) std::abort();
    legacy_vp_pipeline_init();
    auto fp = fpa::assemble({fpa::I(1).dst(0).s0(fpa::src(fpa::kConst)).constant(0, 1, 0, 1)});
    std::memcpy(guest_host_ptr(kFpAddr), fp.data(), fp.size());
    // The program word, 0x40 and 0xF repeat what fill_records stores in fp, ctrl and cmask, so the
    // replayed and the direct draws use the same settings. Change them together.
    x->pso = fp_translate_legacy(0, kFpAddr | 1, 0, 1, kFmtR8G8B8A8Unorm, 0x40, 0xF, 0, 0, 0, 0);
    if (!x->pso) std::abort();
    return x;
  }();
  return *b;
}

// Waits first, because a command allocator must not be reset while the GPU still runs commands
// recorded from it. The list must be closed at this point, so each call needs a submit_list before
// the next one.
void open_list() {
  LegacyState& S = g_legacy;
  wait_for_gpu();
  S.allocators[S.frame_index]->Reset();
  S.list->Reset(S.allocators[S.frame_index], nullptr);
}
// Closes the list, as only a closed list can be executed, and returns once the GPU has finished,
// so open_list can reuse the allocator.
void submit_list() {
  LegacyState& S = g_legacy;
  S.list->Close();
  S.queue->ExecuteCommandLists(1, &S.list);
  wait_for_gpu();
}

LegacyTexBinding texture_unit() {
  LegacyTexBinding b{};
  b.bound = 1, b.ea = b.offset = kTexAddr, b.width = b.height = 512, b.format = 0x85;
  return b;
}

void BM_CachedTextureRecheck_1MiB(benchmark::State& st) {
  backend();
  // Writes 262,144 words. The product wraps at 32 bits, and as the multiplier is odd, no two words
  // are equal.
  for (uint32_t k = 0; k < (1u << 20); k += 4) guest_write32(kTexAddr + k, k * 2654435761u);
  LegacyTexBinding b = texture_unit();
  open_list();
  legacy_texture_cache_new_frame();
  // The first lookup uploads the texture outside the timing, so the loop measures only checks of
  // unchanged bytes. It needs the open list to record into.
  if (!legacy_texture_lookup(b, 0)) st.SkipWithError("no upload");
  for (auto _ : st) {
    legacy_texture_cache_new_frame();
    benchmark::DoNotOptimize(legacy_texture_lookup(b, 0));
  }
  submit_list();
}
BENCHMARK(BM_CachedTextureRecheck_1MiB)->Unit(benchmark::kMicrosecond);

void BM_CachedTextureReupload_1MiB(benchmark::State& st) {
  backend();
  LegacyTexBinding b = texture_unit();
  open_list();
  uint32_t n = 0;
  for (auto _ : st) {
    guest_write32(kTexAddr, ++n);  // a sampled word changes: the re-check finds it
    legacy_texture_cache_new_frame();
    benchmark::DoNotOptimize(legacy_texture_lookup(b, 0));
    // Sixteen uploads are 16 MiB of texels. The fill counters return to 0 only after submit_list
    // has waited, so no recorded upload is still pending when they start over.
    if (n % 16 == 0) {
      st.PauseTiming();
      submit_list();
      legacy_texture_cache.fill[0] = legacy_texture_cache.fill[1] = 0;
      open_list();
      st.ResumeTiming();
    }
  }
  // Submits what the last incomplete group left, for example 4 uploads when n ends at 20, then
  // clears the counters for the next user of the cache.
  submit_list();
  legacy_texture_cache.fill[0] = legacy_texture_cache.fill[1] = 0;
}
BENCHMARK(BM_CachedTextureReupload_1MiB)->Unit(benchmark::kMicrosecond);

// Must not exceed kLegacyRecords, or the constants written for the first half would run into the
// second. The vertices take 3,000 * 256 = 768,000 bytes of each half.
constexpr uint32_t kRecords = 1000;

// 1,000 small triangles of 3 vertices in both parity halves, constants in both.
void fill_records() {
  LegacyState& S = g_legacy;
  for (uint32_t half = 0; half < 2; ++half) {
    uint8_t* vb = S.vp_vb_ptr + uint64_t(half) * (kLegacyVpVbBytes / 2);
    for (uint32_t i = 0; i < kRecords * 3; ++i) {
      float a[64] = {};
      // Integer division gives all three corners of a triangle one origin in a grid of 40 columns
      // and 25 rows. Vertex 123 belongs to triangle 41, column 1, row 1, so x = -0.95 and y =
      // -0.92.
      float x = -1 + 2.0f * float(i / 3 % 40) / 40, y = -1 + 2.0f * float(i / 120) / 25;
      // Corner 1 moves right by 0.04 and corner 2 up by 0.06, less than the grid steps of 0.05 and
      // 0.08, so neighbours do not overlap.
      a[0] = x + (i % 3 == 1 ? 0.04f : 0), a[1] = y + (i % 3 == 2 ? 0.06f : 0), a[2] = 0.5f, a[3] = 1;
      // Floats 12 to 15 are attribute 3, the colour that the vertex program copies to output 1.
      a[12] = a[13] = a[15] = 1;
      std::memcpy(vb + uint64_t(i) * 256, a, sizeof a);
    }
    for (uint32_t r = 0; r < kRecords; ++r) {
      float* k = reinterpret_cast<float*>(S.vp_cb_ptr + (uint64_t(half) * kLegacyRecords + r) * kLegacyVpSlotBytes);
      // Sets the vector at index 512, which starts 8,192 bytes into the slot, to ones.
      k[512 * 4] = k[512 * 4 + 1] = k[512 * 4 + 2] = k[512 * 4 + 3] = 1;
    }
  }
  for (uint32_t r = 0; r < kRecords; ++r) {
    DrawRecord& d = S.records[r];
    d = {};
    // Offsets are in bytes: record 2 starts at 2 * 3 * 256 = 1536, which is vertex 6, the start
    // vertex the direct draw passes for r = 2.
    d.is_vp = 1, d.vbofs = r * 3 * 256, d.cnt = 3, d.fp = kFpAddr | 1, d.ctrl = 0x40, d.cmask = 0xF;
    d.vs_idx = 0, d.cb_slot = r, d.topo = kTopoTriangleList, d.viewport[2] = S.width, d.viewport[3] = S.height;
    for (int32_t& z : d.tex_zeta) z = -1;
  }
}

void BM_Replay1000VertexProgramRecords(benchmark::State& st) {
  backend();
  LegacyState& S = g_legacy;
  fill_records();
  // Keeps the present out of the timing. The flag is shared state, so it is set back to 1 after
  // the loop.
  S.present_flag = 0;
  for (auto _ : st) {
    // Set before each frame, so a round replays all the records whatever the previous one left in
    // the count.
    S.record_count = kRecords;
    render_frame();
  }
  S.present_flag = 1;
}
BENCHMARK(BM_Replay1000VertexProgramRecords)->Unit(benchmark::kMillisecond);

void BM_Direct1000VertexProgramDraws(benchmark::State& st) {
  Backend& b = backend();
  LegacyState& S = g_legacy;
  fill_records();
  for (auto _ : st) {
    uint32_t slot = S.frame_index;
    open_list();
    GpuCommandList* l = S.list;
    // Paired with the barrier after the draws, which returns the buffer to the present state that
    // the next round names as its starting state.
    GpuBarrier to{S.back_buffers[slot], kAllSubresources, kStatePresent, kStateRenderTarget};
    l->ResourceBarrier(1, &to);
    GpuCpuHandle rtv = legacy_cpu_handle(S.rtv_heap, slot, S.rtv_increment);
    GpuCpuHandle dsv = S.dsv_heap->GetCPUDescriptorHandleForHeapStart();
    l->OMSetRenderTargets(1, &rtv, false, &dsv);
    l->ClearRenderTargetView(rtv, S.clear_color, 0, nullptr);
    l->ClearDepthStencilView(dsv, kClearDepth | kClearStencil, 1.0f, 0, 0, nullptr);
    l->SetGraphicsRootSignature(S.vp_root);
    GpuDescriptorHeap* heaps[2] = {S.srv_heap, S.sampler_heap};
    l->SetDescriptorHeaps(2, heaps);
    l->IASetPrimitiveTopology(kTopoTriangleList);
    // Covers only the first half of the vertex buffer, and the constant addresses below likewise
    // use the first set of slots.
    GpuVertexBufferView vb{S.vp_vb->GetGPUVirtualAddress(), uint32_t(kLegacyVpVbBytes / 2), kLegacyVpVertex};
    l->IASetVertexBuffers(0, 1, &vb);
    GpuGpuHandle smp = S.sampler_heap->GetGPUDescriptorHandleForHeapStart();
    for (uint32_t u = 0; u < 16; ++u) l->SetGraphicsRootDescriptorTable(3 + u, smp);
    for (uint32_t r = 0; r < kRecords; ++r) {
      // Pipeline, viewport and scissor are the same for all draws but are set again for each one,
      // so their recording cost is part of the measured draw.
      l->SetPipelineState(b.pso);
      l->OMSetStencilRef(0);
      GpuViewport vp{0, 0, float(S.width), float(S.height), 0, 1};
      GpuRect sc{0, 0, int32_t(S.width), int32_t(S.height)};
      l->RSSetViewports(1, &vp);
      l->RSSetScissorRects(1, &sc);
      GpuGpuHandle t = S.srv_heap->GetGPUDescriptorHandleForHeapStart();
      // Each record owns 16 consecutive descriptors, so record 2 starts 32 after the base.
      t.ptr += uint64_t(kLegacyRecordSrvBase + 16 * r) * S.srv_increment;
      l->SetGraphicsRootDescriptorTable(1, t);
      l->SetGraphicsRootConstantBufferView(0, S.vp_cb->GetGPUVirtualAddress() + uint64_t(r) * kLegacyVpSlotBytes);
      l->SetGraphicsRootConstantBufferView(2, S.vp_cb2->GetGPUVirtualAddress() + uint64_t(r) * kLegacyFpSlotBytes);
      l->DrawInstanced(3, 1, r * 3, 0);
    }
    GpuBarrier back{S.back_buffers[slot], kAllSubresources, kStateRenderTarget, kStatePresent};
    l->ResourceBarrier(1, &back);
    submit_list();
  }
}
BENCHMARK(BM_Direct1000VertexProgramDraws)->Unit(benchmark::kMillisecond);

}  // namespace
