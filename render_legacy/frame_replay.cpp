// The frame replay: one command list per frame, from the wait for the GPU through the
// target and texture passes, the fixed and vertex-program passes, the guest frame
// buffer and the frame dumps to the present, the fence and the window title.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/guest_mem.h"
#include "host/renderdoc.h"
#include "host/time.h"
#include "host/window.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/legacy_replay_diag.h"
#include "render_legacy/texture_cache.h"
#include "render_legacy/vertex_fetch.h"
#include "render_legacy/vp_draw.h"
#include "render_legacy/vp_pass.h"

namespace {

LegacyState& S = g_legacy;
constexpr auto kRelaxed = std::memory_order_relaxed;

const env_cached<uint32_t> kPerf{[] { return env_u32("PERF", 0); }};
// A value of 0 or less, or a variable that is not set, means no minimum.
const env_cached<int32_t> kMinDraws{[] {
  const char* v = env_str("GLINTMOR_DUMP_MINDRAWS");
  return v ? int32_t(std::atoi(v)) : 0;
}};
const env_cached<int32_t> kDumpEvery{[] {
  const char* v = env_str("GLINTMOR_DUMP_EVERY");
  return v ? int32_t(std::atoi(v)) : 0;
}};

double seconds_since(int64_t t0) { return double(host_perf_counter() - t0) / double(host_perf_frequency()); }

// The before state must match the one the resource is in at this point of the list, so each caller
// names both ends of the transition.
void barrier(GpuResource* r, uint32_t before, uint32_t after) {
  GpuBarrier b{r, kAllSubresources, before, after};
  S.list->ResourceBarrier(1, &b);
}

// Leaves *out null on failure, so callers can test the pointer later instead of keeping the
// result.
GpuResult make_buffer(GpuHeapType heap, uint64_t bytes, uint32_t state, GpuResource** out) {
  GpuResourceDesc d{kDimBuffer, 0, bytes, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  GpuResult r = S.device->CreateCommittedResource(heap, &d, state, nullptr, out);
  if (gpu_failed(r)) *out = nullptr;
  return r;
}

// D3D12 wants the rows of a buffer-to-texture copy aligned to 256 bytes: a width of 1366 pixels at
// 4 bytes is 5464 bytes and becomes 5632.
uint32_t pitch256(uint32_t bytes) { return (bytes + 255u) & ~255u; }

// Rebuilds the atlas texture from guest memory when one is bound and it is new or dirty. Every
// early return after the release leaves atlas_uploaded at 0, so fixed_pass draws untextured and
// the next replay tries again.
void atlas_upload() {
  if (!S.atlas_bound || (S.atlas_uploaded && !S.atlas_dirty) || !S.srv_heap || !S.pso_textured) return;
  if (S.atlas) S.atlas->Release(), S.atlas = nullptr;
  if (S.atlas_upload) S.atlas_upload->Release(), S.atlas_upload = nullptr;
  // The old atlas is gone: until an upload succeeds, descriptor 0 is a null view and
  // nothing draws with the atlas.
  S.atlas_uploaded = 0;
  GpuSrvDesc v{kFmtR8Unorm, kDefaultComponentMapping, 0, 1, 0};
  S.device->CreateShaderResourceView(nullptr, &v, S.srv_heap->GetCPUDescriptorHandleForHeapStart());
  uint32_t w = S.atlas_width, h = S.atlas_height, pitch = pitch256(w);
  if (!w || !h || !vm_base) return;
  // The whole atlas must be guest memory before anything is created for it.
  if (!guest_range_ok(S.atlas_addr, uint64_t(w) * h)) return;
  GpuResourceDesc d{kDimTexture2D, 0, w, h, 1, 1, kFmtR8Unorm, 1, 0, kLayoutUnknown, 0};
  if (gpu_failed(S.device->CreateCommittedResource(kHeapDefault, &d, kStateCopyDest, nullptr, &S.atlas))) {
    S.atlas = nullptr;
    return;
  }
  // If this fails, S.atlas stays allocated but unused; the next attempt releases it at the top.
  if (gpu_failed(make_buffer(kHeapUpload, uint64_t(pitch) * h, kStateGenericRead, &S.atlas_upload))) return;
  void* p = nullptr;
  if (gpu_failed(S.atlas_upload->Map(0, nullptr, &p)) || !p) return;
  // Guest rows are packed at w bytes while upload rows are pitch bytes apart, so the copy has to
  // go row by row.
  for (uint32_t y = 0; y < h; ++y)
    std::memcpy(static_cast<uint8_t*>(p) + uint64_t(y) * pitch, vm_base + S.atlas_addr + uint64_t(y) * w, w);
  S.atlas_upload->Unmap(0, nullptr);
  GpuCopyLocation dst{S.atlas, false, 0, {}};
  GpuCopyLocation src{S.atlas_upload, true, 0, {0, kFmtR8Unorm, w, h, 1, pitch}};
  S.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  // The copy leaves the texture as a copy destination; it must change state before the draws later
  // in this list sample it.
  barrier(S.atlas, kStateCopyDest, kStatePixelShaderResource);
  S.device->CreateShaderResourceView(S.atlas, &v, S.srv_heap->GetCPUDescriptorHandleForHeapStart());
  S.atlas_uploaded = 1;
  S.atlas_dirty = 0;
  if (S.atlas_prints < 3) {
    ++S.atlas_prints;
    std::printf("[D3D12] atlas uploaded (%ux%u R8) -> textured\n", w, h);
  }
}

// Draws the fixed-pipeline records in order from the shared vertex buffer, switching pipeline and
// topology just when they change.
void fixed_pass() {
  // The count is clamped to the array's size, so a larger record_count cannot carry the loop past
  // the last record.
  uint32_t n = S.record_count < kLegacyRecords ? S.record_count : kLegacyRecords;
  S.list->SetGraphicsRootSignature(S.fixed_root);
  S.list->IASetVertexBuffers(0, 1, &S.fixed_vb_view);
  if (S.atlas_uploaded && S.srv_heap) {
    S.list->SetDescriptorHeaps(1, &S.srv_heap);
    S.list->SetGraphicsRootDescriptorTable(1, S.srv_heap->GetGPUDescriptorHandleForHeapStart());
  }
  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  bool have = false;
  if (S.state) {
    float c[16];
    std::memcpy(c, S.state->transform_constants, sizeof c);
    // The first four transform constants serve as the matrix if at least one value is not zero; an
    // all-zero block would collapse every vertex, so the identity stays instead.
    for (float v : c) have = have || v != 0.0f;
    if (have) std::memcpy(m, c, sizeof m);
  }
  S.list->SetGraphicsRoot32BitConstants(0, 16, m, 0);
  legacy_diag_fixed_pass_lines(m, have, S.records, S.record_count, S.fixed_vb_ptr, S.fixed_write_offset);
  GpuPipelineState* last = nullptr;
  uint32_t last_topo = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < n; ++i) {
    const DrawRecord& r = S.records[i];
    // Clears carry is_vp 1 as well, so they are skipped here along with the vertex-program draws.
    if (r.is_vp) continue;
    // The triangle pipeline is the fallback: a textured record without an uploaded atlas, or a
    // line or point record whose pipeline is missing, still draws with a valid one.
    GpuPipelineState* pso = S.pso_triangle;
    if (r.atlas && S.atlas_uploaded && S.pso_textured)
      pso = S.pso_textured;
    else if ((r.topo == 2 || r.topo == 3) && S.pso_line)
      pso = S.pso_line;
    else if (r.topo == 1 && S.pso_point)
      pso = S.pso_point;
    if (pso != last) S.list->SetPipelineState(pso), last = pso;
    if (r.topo != last_topo) {
      // Topologies outside 1 to 5 are set as undefined rather than passed through to the API.
      S.list->IASetPrimitiveTopology(r.topo >= 1 && r.topo <= 5 ? r.topo : uint32_t(kTopoUndefined));
      last_topo = r.topo;
    }
    // vbofs is a byte offset, while the draw takes a start vertex, hence the division by the
    // vertex size.
    S.list->DrawInstanced(r.cnt, 1, r.vbofs / kLegacyFixedVertex, 0);
  }
}

// GCM_GUEST_FB: parsed at the first replay, for the run.
void guest_fb_parse() {
  if (S.guest_fb_parsed) return;
  // Set before the parse, so a missing or malformed value is not looked at again. Without an
  // upload buffer guest_fb_copy does nothing.
  S.guest_fb_parsed = 1;
  const char* v = env_str("GCM_GUEST_FB");
  int offset = 0;
  unsigned w = 0, h = 0, pitch = 0;
  // All four numbers are needed. %i lets the offset be written in hexadecimal with 0x, while the
  // other three are decimal.
  if (!v || std::sscanf(v, "%i,%u,%u,%u", &offset, &w, &h, &pitch) != 4 || !w || !h) return;
  S.guest_fb_offset = uint32_t(offset), S.guest_fb_width = w, S.guest_fb_height = h, S.guest_fb_pitch = pitch;
  S.guest_fb_row_pitch = pitch256(w * 4);
  if (gpu_failed(make_buffer(kHeapUpload, uint64_t(S.guest_fb_row_pitch) * h, kStateGenericRead, &S.guest_fb_upload)))
    return;
  std::fprintf(stderr, "[GUESTFB] presenting guest 0x%08X %ux%u pitch %u -> backbuffer%c", S.guest_fb_offset, w, h,
               pitch, '\n');
}

// Copies the guest image over the finished back buffer. It expects the buffer as a render target
// and returns it in that state, which both branches after it in legacy_replay_frame rely on.
void guest_fb_copy(GpuResource* bb) {
  guest_fb_parse();
  if (!S.guest_fb_upload || !vm_base) return;
  void* p = nullptr;
  if (gpu_failed(S.guest_fb_upload->Map(0, nullptr, &p)) || !p) return;
  uint32_t w = S.guest_fb_width, h = S.guest_fb_height;
  for (uint32_t y = 0; y < h; ++y) {
    // Summed in 64 bits, so a large offset or pitch cannot wrap round to a low address before the
    // range check sees it.
    uint64_t row = 0xC0000000ull + S.guest_fb_offset + uint64_t(y) * S.guest_fb_pitch;
    // A row outside guest memory keeps what the buffer held.
    if (!guest_range_ok(row, uint64_t(w) * 4)) continue;
    const uint8_t* src = vm_base + row;
    uint8_t* dst = static_cast<uint8_t*>(p) + uint64_t(y) * S.guest_fb_row_pitch;
    for (uint32_t x = 0; x < w; ++x) {
      // Swaps the first and third bytes and forces full alpha: source bytes 10, 20, 30, 40 become
      // 30, 20, 10, 255.
      dst[4 * x] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x];
      dst[4 * x + 3] = 255;
    }
  }
  S.guest_fb_upload->Unmap(0, nullptr);
  barrier(bb, kStateRenderTarget, kStateCopyDest);
  GpuCopyLocation dst{bb, false, 0, {}};
  GpuCopyLocation src{S.guest_fb_upload, true, 0, {0, kFmtR8G8B8A8Unorm, w, h, 1, S.guest_fb_row_pitch}};
  // A guest image larger than the back buffer is clipped to it.
  GpuBox box{0, 0, 0, w < S.width ? w : S.width, h < S.height ? h : S.height, 1};
  S.list->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
  barrier(bb, kStateCopyDest, kStateRenderTarget);
}

// Compares the stored count of the last consumed frame, so it has to be called after
// consume_records to judge the frame being replayed.
bool dump_due() {
  return S.dump_remaining && S.dump_readback && S.dump_skip == 0 &&
         (kMinDraws.get() <= 0 || int64_t(S.last_frame_records.load(kRelaxed)) >= kMinDraws.get());
}

void present_step() {
  int64_t now = host_perf_counter();
  static int64_t freq = host_perf_frequency();
  // Fast forward drops presents that come less than 4 ms after the last one: at 10,000,000 ticks
  // per second the limit is 40,000 ticks. last_present_ticks moves on just for frames that do
  // present.
  if (S.fast_forward && S.last_present_ticks && now - S.last_present_ticks < freq / 250) return;
  S.last_present_ticks = now;
  GpuResult r;
  // The tearing flag goes with a sync interval of 0 alone, and just where the swap chain supports
  // it; the other path waits for one vertical blank.
  if (legacy_vsync_off() || S.fast_forward)
    r = S.swap_chain->Present(0, S.tearing_supported ? uint32_t(kPresentAllowTearing) : 0u);
  else
    r = S.swap_chain->Present(1, 0);
  // Reports four failures at most, so a lost device does not flood the log.
  if (gpu_failed(r) && S.present_failures < 4) {
    S.present_failures++;
    std::printf("[D3D12] Present failed 0x%08lX, device removed reason 0x%08lX\n", static_cast<unsigned long>(uint32_t(r)),
                static_cast<unsigned long>(uint32_t(S.device->GetDeviceRemovedReason())));
    std::fflush(stdout);
  }
}

// The value signalled after the frame's list is above every value signalled before
// it (a wait inside the replay signals before the list is submitted), so waiting for
// it waits for the list.
void fence_step(uint32_t slot) {
  uint64_t signalled = ++S.fence_values[slot];
  S.queue->Signal(S.fence, signalled);
  S.replay_fence = signalled;
  // Read after the present, which is what moves the swap chain on to its next back buffer.
  S.frame_index = S.swap_chain->GetCurrentBackBufferIndex();
  uint32_t next = S.frame_index;
  if (S.fence->GetCompletedValue() < S.fence_values[next]) {
    // A timeout is reported and the replay goes on; the allocator reset at the start of the next
    // replay then decides whether that frame is dropped.
    if (!legacy_fence_wait(S.fence_values[next], 2'000'000)) {
      std::printf("[D3D12] FENCE STUCK 2s: want %llu got %llu removed=0x%08lX\n",
                  static_cast<unsigned long long>(S.fence_values[next]),
                  static_cast<unsigned long long>(S.fence->GetCompletedValue()),
                  static_cast<unsigned long>(uint32_t(S.device->GetDeviceRemovedReason())));
    }
  }
  // Carries the count over to the next slot: if this frame signalled 8, the next slot holds 9 and
  // signals 10, so values keep rising across slots.
  S.fence_values[next] = signalled + 1;
}

void title_step() {
  S.title_frames++;
  uint64_t now = host_tick_ms();
  if (S.title_tick == 0) S.title_tick = now;
  // Updates about once a second from the real elapsed time: 120 frames over 2000 ms give 60.00.
  // The counters restart after each update.
  if (now - S.title_tick >= 1000 && S.window) {
    char t[256];
    double fps = double(S.title_frames) * 1000.0 / double(now - S.title_tick);
    std::snprintf(t, sizeof t, "%.127s | FPS: %.2f | draws: %u | %ux%u", S.base_title, fps,
                  S.last_frame_records.load(kRelaxed), S.width, S.height);
    host_window_set_title(S.window, t);
    S.title_frames = 0;
    S.title_tick = now;
  }
}

// The frame reset of a replay: the records are consumed.
void consume_records() {
  // The count is saved before the reset, because the dump checks and the title still need it
  // afterwards.
  S.last_frame_records.store(S.record_count, kRelaxed);
  legacy_start_new_frame();
}

}  // namespace

bool legacy_perf_timing() { return kPerf.get() != 0; }

void legacy_replay_frame() {
  bool timed = kPerf.get() != 0;
  int64_t t0 = timed ? host_perf_counter() : 0;
  // Kept for the whole replay: it selects the allocator, the back buffer and the fence value, and
  // S.frame_index moves on in fence_step.
  uint32_t slot = S.frame_index;
  wait_for_gpu();
  legacy_retire_advance();
  auto* rdoc = static_cast<host_renderdoc_api_1_6_0*>(S.renderdoc);
  // An armed capture waits for a frame with enough records and starts before any of that frame's
  // commands are recorded.
  if (rdoc && S.rdoc_armed && int64_t(S.record_count) >= kMinDraws.get()) {
    if (rdoc->StartFrameCapture) rdoc->StartFrameCapture(nullptr, nullptr);
    S.rdoc_armed = 0;
    S.rdoc_capturing = 1;
  }
  if (S.state && !g_legacy_shaders.vp_pipeline_ready && S.state->program_high_water >= 16) legacy_vp_pipeline_init();
  if (S.dump_remaining && !S.dump_readback) {
    S.dump_pitch = pitch256(S.width * 4);
    make_buffer(kHeapReadback, uint64_t(S.dump_pitch) * S.height, kStateCopyDest, &S.dump_readback);
  }
  // After a wait that gave up, the layer refuses the reset while this slot's work is
  // pending: nothing is recorded or presented, the records are dropped, and the
  // parity stays, so the half the GPU may still read is not written next.
  if (gpu_failed(S.allocators[slot]->Reset()) || gpu_failed(S.list->Reset(S.allocators[slot], nullptr))) {
    // Printed once for each run of dropped frames; the flag clears when a reset succeeds again.
    if (!S.skipping)
      std::printf("[D3D12] replay skipped: the GPU still holds this frame slot; frames are dropped until it is free\n");
    S.skipping = 1;
    consume_records();
    // The fence step still runs for a dropped frame, so the slot index and the fence values stay
    // in step with the swap chain.
    fence_step(slot);
    S.frame_counter++;
    title_step();
    return;
  }
  S.skipping = 0;
  // Restarts this slot's half of the texture cache's fill count, which must happen before the
  // prepass below.
  legacy_texture_cache.fill[slot & 1] = 0;
  atlas_upload();
  // Gets the address of the count and so can shorten the list; it runs ahead of every pass that
  // reads the records.
  legacy_diag_filter_records(S.records, &S.record_count);
  legacy_clear_target_used_flags();
  legacy_prepare_targets();
  int64_t tp = timed ? host_perf_counter() : 0;
  legacy_texture_prepass();
  GpuResource* bb = S.back_buffers[slot];
  // From here the back buffer is a render target, and both branches further down must return it to
  // the present state before the list closes.
  barrier(bb, kStatePresent, kStateRenderTarget);
  GpuCpuHandle rtv = legacy_cpu_handle(S.rtv_heap, slot, S.rtv_increment);
  GpuCpuHandle dsv = S.dsv_heap->GetCPUDescriptorHandleForHeapStart();
  double prepass = timed ? seconds_since(tp) : 0;
  S.list->OMSetRenderTargets(1, &rtv, false, &dsv);
  S.list->ClearRenderTargetView(rtv, S.clear_color, 0, nullptr);
  S.list->ClearDepthStencilView(dsv, kClearDepth | kClearStencil, 1.0f, 0, 0, nullptr);
  GpuViewport vp{0, 0, float(S.width), float(S.height), 0, 1};
  GpuRect sc{0, 0, int32_t(S.width), int32_t(S.height)};
  S.list->RSSetViewports(1, &vp);
  S.list->RSSetScissorRects(1, &sc);
  // All fixed draws are recorded before the vertex-program pass, whatever their order among the
  // records.
  if (S.fixed_ready && S.record_count) fixed_pass();
  legacy_vp_pass(slot);
  double rf = timed ? seconds_since(t0) : 0;
  legacy_diag_frame_end(rf, prepass);
  consume_records();
  // The next recording writes the other half of the buffers while the GPU reads this one.
  S.parity = 1 - S.parity;
  legacy_diag_rtt_savert_copy(S.list);
  uint32_t last = S.last_frame_records.load(kRelaxed);
  if ((kMinDraws.get() <= 0 || int64_t(last) >= kMinDraws.get()) && S.dump_skip > 0 && S.dump_remaining)
    S.dump_skip -= 1;
  guest_fb_copy(bb);
  // Decided once and kept, because the branch below may change dump_skip while the code after
  // submission still has to know whether this frame was copied.
  bool dumped = dump_due();
  if (dumped) {
    if (kDumpEvery.get() >= 2) S.dump_skip = uint32_t(kDumpEvery.get() - 1);
    // Arms a capture for a later replay, as the check that starts one has already passed for this
    // frame.
    if (rdoc && !S.rdoc_armed && !S.rdoc_capturing && int(S.rdoc_captures) < S.capture_limit) S.rdoc_armed = 1;
    barrier(bb, kStateRenderTarget, kStateCopySource);
    GpuCopyLocation dst{S.dump_readback, true, 0, {0, kFmtR8G8B8A8Unorm, S.width, S.height, 1, S.dump_pitch}};
    GpuCopyLocation src{bb, false, 0, {}};
    S.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    barrier(bb, kStateCopySource, kStatePresent);
  } else {
    // Runs while the back buffer is still a render target; a dumped frame goes from copy source
    // straight to present and skips this step.
    legacy_screen_as_texture(slot);
    barrier(bb, kStateRenderTarget, kStatePresent);
  }
  S.list->Close();
  S.queue->ExecuteCommandLists(1, &S.list);
  legacy_diag_info_queue();
  if (S.screencopy_request) {
    S.screencopy_request = 0;
    wait_for_gpu();
    legacy_dump_frame_bmp(S.dump_readback, S.dump_pitch, S.width, S.height, "screencopy");
  }
  if (dumped) {
    // The readback buffer holds the image once the GPU has run the list, so the wait must come
    // before the file is written.
    wait_for_gpu();
    legacy_dump_frame_bmp(S.dump_readback, S.dump_pitch, S.width, S.height, "frame");
    S.dump_remaining -= 1;
  }
  legacy_diag_rtt_savert_write(dumped);
  legacy_diag_f12_capture(&S.capture_request, slot, last);
  legacy_diag_rsx_cap(slot, last);
  if (S.present_flag) present_step();
  // Ends the capture after the submission and the present, so both fall inside it.
  if (S.rdoc_capturing) {
    uint32_t ok = rdoc && rdoc->EndFrameCapture ? rdoc->EndFrameCapture(nullptr, nullptr) : 0;
    S.rdoc_capturing = 0;
    S.rdoc_captures += 1;
    std::printf("[rdoc] capture %d %s%c", int(S.rdoc_captures), ok ? "written" : "FAILED", '\n');
  }
  // Signals after the list was submitted and runs even when nothing was presented, since the next
  // replay depends on the slot's fence value.
  fence_step(slot);
  S.frame_counter++;
  title_step();
}
