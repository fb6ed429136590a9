/*
 * Replays the frame's recorded draws and clears into the open command list, keeping the current
 * targets in a Pass so that an unchanged binding is not set again. legacy_vp_pass resolves a
 * record's targets to slots, has bind switch to them when they differ, then hands the record to
 * clear_record or draw_record. Narrow viewports are remembered on the way, and the next full-width
 * draw to the back buffer triggers capture_subviewports. Target states and sizes live in the
 * shared g_legacy, where the tracked state must follow each barrier. S.parity selects this frame's
 * half of the vertex, index and constant buffers.
 */
#include "render_legacy/vp_pass.h"

#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "core/report.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/texture_cache.h"
#include "render_legacy/texture_units.h"
#include "render_legacy/vp_draw.h"

namespace {

LegacyState& S = g_legacy;

const env_cached<uint32_t> kVpSubmit{[] { return env_u32("VP_SUBMIT", 0); }};
const env_cached<uint32_t> kDrawArgs{[] { return env_u32("DRAWARGS", 0); }};
const env_cached<uint32_t> kRebind{[] { return env_u32("RT_REBIND", 0); }};
const env_cached<uint32_t> kClearDbg{[] { return env_u32("RT_CLEARDBG", 0); }};
const env_cached<uint32_t> kTestTri{[] { return env_u32("VP_TESTTRI", 0); }};
const env_cached<uint32_t> kSubvpRtt{[] { return env_u32("SUBVP_RTT", 0); }};

const float kMagenta[4] = {1, 0, 1, 1};

// What the command list has bound at this point of the pass. Slot -1 means the back buffer in
// color, an empty slot in mrt and the display depth in zeta. The defaults describe the binding the
// pass starts with, so a first record that uses just those needs no bind.
struct Pass {
  uint32_t back_index;
  int color = -1, mrt[3] = {-1, -1, -1}, zeta = -1;
  uint32_t zeta_only = 0;
  GpuCpuHandle dsv{};
  int32_t samplers[16];
  bool index_set = false, subvp_seen = false, captured = false;
  GpuPipelineState* pipeline = nullptr;
};

void barrier(GpuResource* r, uint32_t before, uint32_t after) {
  GpuBarrier b{r, kAllSubresources, before, after};
  S.list->ResourceBarrier(1, &b);
}

// A barrier must name the state the resource is in at that moment, so t.state changes together
// with each transition. The early return avoids a barrier whose two states are equal.
void move_color(int slot, uint32_t want) {
  LegacyColorTarget& t = S.color_targets[slot];
  if (t.state == want) return;
  barrier(t.resource, t.state, want);
  t.state = want;
}

GpuCpuHandle back_rtv(uint32_t back_index) {
  return legacy_cpu_handle(S.rtv_heap, back_index, S.rtv_increment);
}
GpuCpuHandle back_dsv() { return S.dsv_heap->GetCPUDescriptorHandleForHeapStart(); }
GpuCpuHandle color_rtv(int slot) {
  return legacy_cpu_handle(S.offscreen_rtv_heap, uint32_t(slot), S.device->GetDescriptorHandleIncrementSize(kHeapRtv));
}
GpuCpuHandle zeta_dsv(int slot) {
  return legacy_cpu_handle(S.zeta_dsv_heap, uint32_t(slot), S.device->GetDescriptorHandleIncrementSize(kHeapDsv));
}

void full_viewport(uint32_t w, uint32_t h) {
  GpuViewport vp{0, 0, float(w), float(h), 0, 1};
  GpuRect sc{0, 0, int32_t(w), int32_t(h)};
  S.list->RSSetViewports(1, &vp);
  S.list->RSSetScissorRects(1, &sc);
}

void bind_back_buffer(Pass& p) {
  GpuCpuHandle rtv = back_rtv(p.back_index);
  GpuCpuHandle dsv = back_dsv();
  S.list->OMSetRenderTargets(1, &rtv, false, &dsv);
  full_viewport(S.width, S.height);
}

// The views of the current binding: view 0, then the MRT slots up to the first
// missing one. Answers the count.
uint32_t color_views(const Pass& p, GpuCpuHandle views[4]) {
  // Entry n - 1 of mrt feeds view n. With mrt {4, -1, 6} the answer is 2: view 1 is slot 4, the
  // gap ends the list, and slot 6 is not bound.
  views[0] = p.color >= 0 ? color_rtv(p.color) : back_rtv(p.back_index);
  uint32_t n = 1;
  while (n < 4 && p.mrt[n - 1] >= 0) {
    views[n] = color_rtv(p.mrt[n - 1]);
    ++n;
  }
  return n;
}

void target_size(const Pass& p, uint32_t* w, uint32_t* h) {
  // A zeta-only record has no colour target to take a size from, so its depth target gives it.
  // Otherwise the first colour target decides, whatever the size of the depth target, and the
  // screen size is the last resort.
  if (p.zeta_only && p.zeta >= 0) {
    *w = S.zeta_targets[p.zeta].width, *h = S.zeta_targets[p.zeta].height;
  } else if (p.color >= 0) {
    *w = S.color_targets[p.color].width, *h = S.color_targets[p.color].height;
  } else {
    *w = S.width, *h = S.height;
  }
}

void bump_zeta(int slot) {
  LegacyZetaTarget& z = S.zeta_targets[slot];
  // The flag keeps bind from clearing this target again when a later record returns to it. The
  // generation counts clears here and depth-writing draws in draw_record.
  z.cleared = 1;
  z.write_generation++;
}

void test_triangle(const Pass& p) {
  if (!S.vp_vb_ptr) return;
  static const float pos[3][4] = {{-2, -2, 0, 1}, {2, -2, 0, 1}, {0, 2, 0, 1}};
  // The bound vertex view starts at this frame's half, so vertex 1000 of the draw below is found
  // 1000 strides into that half, not into the whole buffer.
  uint8_t* half = S.vp_vb_ptr + uint64_t(S.parity) * (kLegacyVpVbBytes / 2);
  for (uint32_t i = 0; i < 3; ++i) std::memcpy(half + (1000 + i) * kLegacyVpVertex, pos[i], 16);
  S.list->DrawInstanced(3, 1, 1000, 0);
  static uint32_t printed = 0;
  if (printed < 3) {
    ++printed;
    std::fprintf(stderr, "[TESTTRI] issued on rt=%d off=0x%08X%c", p.color, S.color_targets[p.color].offset, '\n');
  }
}

void bind(Pass& p, const int slots[5], uint32_t zeta_only, bool forced) {
  p.color = slots[0], p.mrt[0] = slots[1], p.mrt[1] = slots[2], p.mrt[2] = slots[3], p.zeta = slots[4];
  p.zeta_only = zeta_only;
  if (p.color >= 0) move_color(p.color, kStateRenderTarget);
  // Stops at the first empty slot just as color_views does, so the targets moved are the ones
  // bound. A target that an earlier draw sampled returns from the shader-resource state here.
  for (int m : p.mrt) {
    if (m < 0) break;
    move_color(m, kStateRenderTarget);
  }
  if (p.zeta >= 0) {
    LegacyZetaTarget& z = S.zeta_targets[p.zeta];
    if (z.state != kStateDepthWrite) barrier(z.resource, z.state, kStateDepthWrite), z.state = kStateDepthWrite;
    p.dsv = zeta_dsv(p.zeta);
  } else {
    p.dsv = back_dsv();
  }
  uint32_t w, h;
  target_size(p, &w, &h);
  GpuCpuHandle views[4];
  uint32_t n = color_views(p, views);
  // Slot -1 makes color_views offer the back buffer, and a zeta-only record has that slot. Binding
  // no colour views keeps such a record from drawing on the screen.
  if (zeta_only)
    S.list->OMSetRenderTargets(0, nullptr, false, &p.dsv);
  else
    S.list->OMSetRenderTargets(n, views, false, &p.dsv);
  full_viewport(w, h);
  if (p.zeta >= 0) {
    // An offscreen depth target is cleared here only while its flag is unset. bump_zeta then sets
    // the flag, so leaving the target and coming back keeps its contents.
    if (!S.zeta_targets[p.zeta].cleared) {
      S.list->ClearDepthStencilView(p.dsv, kClearDepth | kClearStencil, 1.0f, 0, 0, nullptr);
      bump_zeta(p.zeta);
    }
  } else if (!forced) {
    // The display depth has no such flag, so each switch to it clears it. A forced rebind, which
    // follows a depth conversion, skips the clear and keeps the depth already drawn.
    S.list->ClearDepthStencilView(p.dsv, kClearDepth | kClearStencil, 1.0f, 0, 0, nullptr);
  }
  if (p.color >= 0 && kClearDbg.get() > 1) S.list->ClearRenderTargetView(views[0], kMagenta, 0, nullptr);
  if (p.color >= 0 && kTestTri.get()) test_triangle(p);
}

void clear_record(const Pass& p, const DrawRecord& r) {
  uint32_t mask = r.clear_mask;
  // The low two bits pass unchanged as the depth-stencil clear flags. A mask of 0xF3 gives flags 3
  // here and then also takes the colour branch below.
  if (mask & 3) {
    S.list->ClearDepthStencilView(p.dsv, mask & 3, r.clear_depth, r.clear_stencil, 0, nullptr);
    if (p.zeta >= 0) bump_zeta(p.zeta);
  }
  if ((mask & 0xF0) && !r.zeta_only) {
    GpuCpuHandle views[4];
    uint32_t n = color_views(p, views);
    bool magenta = kClearDbg.get() && p.color >= 0;
    S.list->ClearRenderTargetView(views[0], magenta ? kMagenta : r.clear_rgba, 0, nullptr);
    for (uint32_t i = 1; i < n; ++i) S.list->ClearRenderTargetView(views[i], r.clear_rgba, 0, nullptr);
  }
}

// Runs ahead of the full-width draw that triggered it, so the copies hold the small views before
// that draw covers them. The screen copy is requested on each call, the separate rectangles only
// with SUBVP_RTT set.
void capture_subviewports(Pass& p, const DrawRecord& r) {
  legacy_screen_as_texture(p.back_index);
  if (kSubvpRtt.get()) {
    GpuResource* bb = S.back_buffers[p.back_index];
    static uint32_t printed = 0;
    for (uint32_t i = 0; i < S.subvp_count; ++i) {
      LegacySubvpCapture& c = S.subvp_captures[i];
      // The texture is made on its first capture, in the shader-resource state that the barriers
      // below expect and restore. After a failure the pointer stays null, so the next capture
      // tries again.
      if (!c.texture) {
        GpuResourceDesc d{kDimTexture2D, 0, c.width, c.height, 1, 1, kFmtR8G8B8A8Unorm, 1, 0, kLayoutUnknown, 0};
        if (gpu_failed(S.device->CreateCommittedResource(kHeapDefault, &d, kStatePixelShaderResource, nullptr,
                                                         &c.texture))) {
          c.texture = nullptr;
          continue;
        }
      }
      // The copy box must stay inside the back buffer. On a screen 1280 wide, a rectangle at x
      // 1200 with width 200 ends at 1280, and only 80 columns are copied.
      uint32_t right = c.x + c.width < S.width ? c.x + c.width : S.width;
      uint32_t bottom = c.y + c.height < S.height ? c.y + c.height : S.height;
      if (c.x >= right || c.y >= bottom) continue;  // the rectangle lies off the screen
      GpuBarrier to[2] = {{bb, kAllSubresources, kStateRenderTarget, kStateCopySource},
                          {c.texture, kAllSubresources, kStatePixelShaderResource, kStateCopyDest}};
      S.list->ResourceBarrier(2, to);
      GpuCopyLocation dst{c.texture, false, 0, {}};
      GpuCopyLocation src{bb, false, 0, {}};
      GpuBox box{c.x, c.y, 0, right, bottom, 1};
      S.list->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
      GpuBarrier back[2] = {{bb, kAllSubresources, kStateCopySource, kStateRenderTarget},
                            {c.texture, kAllSubresources, kStateCopyDest, kStatePixelShaderResource}};
      S.list->ResourceBarrier(2, back);
      if (env_set("SUBVP_DBG") && printed < 8) {
        ++printed;
        std::fprintf(stderr, "[SUBVP] captured %ux%u from (%u,%u)%c", c.width, c.height, c.x, c.y, '\n');
      }
    }
  }
  (void)r;
  GpuCpuHandle rtv = back_rtv(p.back_index);
  GpuCpuHandle dsv = back_dsv();
  S.list->OMSetRenderTargets(1, &rtv, false, &dsv);
  p.captured = true;
}

// Remembers rectangles by size: a second 320x180 viewport at another position moves the existing
// entry instead of adding one. New sizes are dropped once the array is full. A narrow viewport
// with an unusable height still sets subvp_seen, but gets no entry.
void subviewport_bookkeeping(Pass& p, const DrawRecord& r) {
  const uint32_t* v = r.viewport;
  if (v[2] != 0 && v[2] < S.width) {
    p.subvp_seen = true;
    if (v[3] < 1 || v[3] > S.height) return;
    for (uint32_t i = 0; i < S.subvp_count; ++i) {
      LegacySubvpCapture& c = S.subvp_captures[i];
      if (c.width == v[2] && c.height == v[3]) {
        c.x = v[0], c.y = v[1];
        return;
      }
    }
    if (S.subvp_count < kLegacySubvpCaptures) S.subvp_captures[S.subvp_count++] = {nullptr, v[0], v[1], v[2], v[3]};
  } else if (p.subvp_seen && !p.captured && v[2] == S.width && r.rt == 0) {
    // Reached once a pass at most, because the capture sets p.captured. It needs an earlier narrow
    // viewport and a full-width draw whose record names no offscreen target.
    capture_subviewports(p, r);
  }
}

void draw_viewport(const Pass& p, const DrawRecord& r, GpuViewport* out) {
  uint32_t w, h;
  target_size(p, &w, &h);
  float x = float(r.viewport[0]), y = float(r.viewport[1]), vw = float(r.viewport[2]), vh = float(r.viewport[3]);
  // A viewport under 2 pixels in either direction, or one reaching past the target, is replaced by
  // the full target. On 1280x720, x 640 with width 1280 ends at 1920 and is replaced; the half
  // pixel only allows for float rounding.
  if (r.viewport[2] >= 2 && r.viewport[3] >= 2 && x + vw <= float(w) + 0.5f && y + vh <= float(h) + 0.5f)
    *out = {x, y, vw, vh, 0, 1};
  else
    *out = {0, 0, float(w), float(h), 0, 1};
  GpuRect sc{int32_t(out->TopLeftX), int32_t(out->TopLeftY), int32_t(out->TopLeftX + out->Width),
             int32_t(out->TopLeftY + out->Height)};
  S.list->RSSetViewports(1, out);
  S.list->RSSetScissorRects(1, &sc);
}

void draw_record(Pass& p, const DrawRecord& r, uint32_t position) {
  // Every pipeline a draw uses is made for the colour targets bound, not for those the
  // record names; views of two formats have no pipeline, and such a draw is skipped.
  LegacyBoundTargets b = legacy_record_bound_targets(r);
  GpuPipelineState* pso = nullptr;
  if (r.fp && b.uniform)
    pso = fp_translate_legacy(r.vs_idx, r.fp, r.blend, b.nrt, b.rtfmt, r.ctrl, r.cmask, r.cull, legacy_cube_texture(r),
                              r.zs, legacy_alpha_code(r.alpha_test));
  GpuPipelineState* fallback = pso || !b.uniform ? nullptr : legacy_pass_pipeline(p.pipeline, b.nrt, b.rtfmt);
  if (!pso && !fallback) {
    static report_cap cap{8};
    ++S.draws_without_pipeline;
    if (cap.take())
      std::fprintf(stderr, "[VP] draw[%u] skipped: no pipeline for its %u colour target(s) (%u so far)%c", position,
                   b.nrt, S.draws_without_pipeline, '\n');
    return;
  }
  S.list->SetPipelineState(pso ? pso : fallback);
  S.list->OMSetStencilRef(r.stencil_ref & 0xFF);
  // bind has already marked the target cleared, so a draw moves only the generation, and only when
  // one of these two bits of r.zs is set.
  if (p.zeta >= 0 && (r.zs & 0x22)) S.zeta_targets[p.zeta].write_generation++;
  GpuViewport vp;
  draw_viewport(p, r, &vp);
  for (uint32_t u = 0; u < 16; ++u) {
    int t = r.tex_rt[u];
    if (t < 0 || t >= int(kLegacyColorTargets) || !S.color_targets[t].resource) continue;
    // A target the draw renders into stays an attachment: the draw samples a copy of
    // what it held before the draw (a null view when there is none).
    if (t == p.color || t == p.mrt[0] || t == p.mrt[1] || t == p.mrt[2]) {
      legacy_unit_view(position, u, legacy_color_target_copy(t), S.color_targets[t].format);
      continue;
    }
    // The draw does not render into this target, so it can be sampled directly. The tracked state
    // lets bind move it back when a later record draws to it.
    move_color(t, kStatePixelShaderResource);
  }
  // The record's own pipeline samples its cube units as cubes; the pass pipelines
  // sample unit 0 as 2D.
  legacy_match_unit_views(position, pso ? legacy_cube_texture(r) : 0);
  GpuGpuHandle table = S.srv_heap->GetGPUDescriptorHandleForHeapStart();
  // Each record owns 16 consecutive descriptors, one per texture unit: position 3 starts 48
  // descriptors after kLegacyRecordSrvBase. The position is the index in S.records, not a count of
  // draws.
  table.ptr += uint64_t(kLegacyRecordSrvBase + 16 * position) * S.srv_increment;
  S.list->SetGraphicsRootDescriptorTable(1, table);
  legacy_select_samplers(r, p.samplers);
  // Both constant buffers share this slot number. With parity 1 and cb_slot 5 it is kLegacyRecords
  // + 5, which stays clear of the slots used with parity 0.
  uint64_t slot = uint64_t(S.parity) * kLegacyRecords + r.cb_slot;
  S.list->SetGraphicsRootConstantBufferView(0, S.vp_cb->GetGPUVirtualAddress() + slot * kLegacyVpSlotBytes);
  if (S.vp_cb2)
    S.list->SetGraphicsRootConstantBufferView(2, S.vp_cb2->GetGPUVirtualAddress() + slot * kLegacyFpSlotBytes);
  if (kRebind.get()) {
    GpuCpuHandle views[4];
    uint32_t n = color_views(p, views);
    S.list->OMSetRenderTargets(p.zeta_only ? 0 : n, p.zeta_only ? nullptr : views, false, &p.dsv);
  }
  static report_cap submits{kVpSubmit.get()};  // the first draws of the run
  if (submits.take()) {
    std::fprintf(stderr, "[VPSUBMIT] draw[%u] verts=%u pso=%s vp=%ux%u tex0=0x%X(set=%d) tex1=0x%X slot=%d fp=0x%X%c",
                 position, r.cnt, pso ? "guest-fp" : "fallback", r.viewport[2], r.viewport[3], r.tex[0].offset,
                 int(r.tex[0].bound), r.tex[1].offset, r.rt_slot, r.fp, '\n');
    std::fprintf(stderr, "            vs_idx=%d cb_slot=%u vbofs=%u cull=%u blend=%d%c", r.vs_idx, r.cb_slot,
                 r.vbofs / kLegacyVpVertex, r.cull, int(r.blend_enable), '\n');
  }
  static uint32_t drawargs = 0;
  if (drawargs < kDrawArgs.get()) {
    ++drawargs;
    std::fprintf(stderr,
                 "[DRAWARGS] verts=%u start=%u rt=%d rec=0x%08X bound=0x%08X tex0=0x%08X texrt=%d dvp=%.0f,%.0f "
                 "%.0fx%.0f%c",
                 r.cnt, r.vbofs / kLegacyVpVertex, p.color, r.rt, p.color >= 0 ? S.color_targets[p.color].offset : 0u,
                 r.tex[0].offset, r.tex_rt[0], double(vp.TopLeftX), double(vp.TopLeftY), double(vp.Width),
                 double(vp.Height), '\n');
  }
  // The record stores a byte offset, while the draw calls count vertices. Indexed draws add this
  // base to each index; the others start at it.
  uint32_t base = r.vbofs / kLegacyVpVertex;
  if (r.indexed) {
    // The index buffer is bound on the first indexed draw and stays bound for the pass. Its view
    // starts at this frame's half, so first_index counts from there. Without an index buffer,
    // indexed draws issue nothing.
    if (!p.index_set && S.vp_ib) {
      GpuIndexBufferView ib{S.vp_ib->GetGPUVirtualAddress() + uint64_t(S.parity) * (kLegacyVpIbBytes / 2),
                            uint32_t(kLegacyVpIbBytes / 2), kFmtR32Uint};
      S.list->IASetIndexBuffer(&ib);
      p.index_set = true;
    }
    if (p.index_set) S.list->DrawIndexedInstanced(r.index_count, 1, r.first_index, int32_t(base), 0);
  } else {
    S.list->DrawInstanced(r.cnt, 1, base, 0);
  }
}

}  // namespace

void legacy_vp_pass(uint32_t back_index) {
  LegacyShaderPath& P = g_legacy_shaders;
  if (!P.vp_pipeline_ready || !S.record_count || !S.vp_root || !S.srv_heap || !S.vp_vb || !S.vp_cb) return;
  // record_count may exceed the array, so the loops use the clamped count.
  uint32_t n = S.record_count < kLegacyRecords ? S.record_count : kLegacyRecords;
  uint32_t vp_records = 0, clears = 0;
  for (uint32_t i = 0; i < n; ++i) {
    vp_records += S.records[i].is_vp != 0;
    clears += S.records[i].is_clear != 0;
  }
  bool any = vp_records != 0;
  Pass p;
  p.back_index = back_index;
  // The colour variant is chosen only while the atlas is not uploaded, or when the plain pipeline
  // is missing. Both can be null, which the check after the debug print catches.
  p.pipeline = (S.atlas_uploaded && P.vpso) || !P.vpso_colour ? P.vpso : P.vpso_colour;
  static uint32_t frames_printed = 0;
  if (frames_printed < kVpSubmit.get()) {
    ++frames_printed;
    std::fprintf(stderr, "[VPPASS] records=%u is_vp=%u clears=%u any=%d vpso=%p rootsig=%p\n", S.record_count,
                 vp_records, clears, int(any), static_cast<void*>(p.pipeline), static_cast<void*>(S.vp_root));
  }
  if (!any || !p.pipeline) return;
  for (int32_t& s : p.samplers) s = -1;
  p.dsv = back_dsv();
  S.list->SetGraphicsRootSignature(S.vp_root);
  S.list->SetPipelineState(p.pipeline);
  S.list->IASetPrimitiveTopology(kTopoTriangleList);
  S.list->SetGraphicsRootConstantBufferView(0, S.vp_cb->GetGPUVirtualAddress());
  GpuDescriptorHeap* heaps[2] = {S.srv_heap, S.sampler_heap};
  S.list->SetDescriptorHeaps(S.sampler_heap ? 2 : 1, heaps);
  S.list->SetGraphicsRootDescriptorTable(1, S.srv_heap->GetGPUDescriptorHandleForHeapStart());
  GpuVertexBufferView vb{S.vp_vb->GetGPUVirtualAddress() + uint64_t(S.parity) * (kLegacyVpVbBytes / 2),
                         uint32_t(kLegacyVpVbBytes / 2), kLegacyVpVertex};
  S.list->IASetVertexBuffers(0, 1, &vb);
  for (uint32_t i = 0; i < n; ++i) {
    const DrawRecord& r = S.records[i];
    if (!r.is_vp) continue;
    bool forced = legacy_convert_sampled_depth(r, p.zeta);
    if (forced)
      for (int32_t& s : p.samplers) s = -1;
    if (!r.is_clear) subviewport_bookkeeping(p, r);
    int slots[5];
    slots[0] = r.rt && !r.zeta_only ? legacy_offscreen_slot(r.rt) : -1;
    for (int m = 0; m < 3; ++m) slots[1 + m] = r.mrt[m] && !r.zeta_only ? legacy_offscreen_slot(r.mrt[m]) : -1;
    // A record without depth, or one drawing to the back buffer while legacy_display_zeta() is
    // off, uses the display depth instead of an offscreen zeta slot.
    if (!r.zeta || (slots[0] < 0 && !r.zeta_only && !legacy_display_zeta()))
      slots[4] = -1;
    else
      slots[4] = legacy_zeta_slot(r.zeta);
    // Comparing the whole binding matters beyond speed: bind clears the display depth, so binding
    // equal targets again would lose it between two draws. The forced case is exempt from that
    // clear.
    bool changed = forced || r.zeta_only != p.zeta_only || slots[0] != p.color || slots[1] != p.mrt[0] ||
                   slots[2] != p.mrt[1] || slots[3] != p.mrt[2] || slots[4] != p.zeta;
    if (changed) bind(p, slots, r.zeta_only, forced);
    if (r.is_clear)
      clear_record(p, r);
    else
      draw_record(p, r, i);
  }
  // A pass that ends on an offscreen colour target hands the list back with the back buffer,
  // display depth and full-screen viewport set.
  if (p.color >= 0) bind_back_buffer(p);
}
