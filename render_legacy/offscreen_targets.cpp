/*
 * Keeps two small pools of GPU textures in the global renderer state, colour targets and depth
 * targets, each found again by the guest offset of its surface. At the start of a replay the used
 * flags are cleared, then the target pass walks the records and creates, resizes or evicts slots.
 * Later, a draw that samples depth has the depth texture unpacked by a shader into the colour
 * target paired with it. Creation, seeding, copies and conversions are recorded on the open
 * command list, so each slot's stored state must follow the recorded barriers exactly. Descriptor
 * positions derive from slot numbers.
 */
#include "render_legacy/offscreen_targets.h"

#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "core/guest_mem.h"
#include "gcm/gcm_state.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/legacy_diag.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/vp_draw.h"

namespace {

LegacyState& S = g_legacy;

const env_cached<bool> kForceRgba8{[] { return env_u64("RT_FORCE_RGBA8", 0) != 0; }};
const env_cached<bool> kDisplayZeta{[] { return env_begins("RSX_DISPLAY_ZETA", '1'); }};

GpuCpuHandle cpu_at(GpuDescriptorHeap* heap, uint32_t index, uint32_t increment) {
  GpuCpuHandle h = heap->GetCPUDescriptorHandleForHeapStart();
  h.ptr += uint64_t(index) * increment;
  return h;
}

template <typename T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

void release_color(LegacyColorTarget& t) {
  // Work already submitted may still use these resources, and D3D12 does not keep them alive for
  // it, so the wait has to come before the releases. Only the pointers are nulled; offset and size
  // stay behind, which is why lookups test the resource first.
  wait_for_gpu();
  release(t.resource);
  release(t.upload);
  release(t.copy);
}

// Records a transition of the whole resource but leaves the owner's state field alone; the caller
// has to update it, or go through move_to, which does both.
void barrier(GpuResource* r, uint32_t before, uint32_t after) {
  GpuBarrier b{r, kAllSubresources, before, after};
  S.list->ResourceBarrier(1, &b);
}

// Fills the target from guest memory at the surface's address; a range outside the
// space, or not all committed (never written: nothing to seed, and the renderer commits
// no guest memory), leaves it unseeded.
void seed_color(LegacyColorTarget& t, uint32_t bpp) {
  if (!vm_base) return;
  uint64_t row = uint64_t(t.width) * bpp;
  uint64_t ea = cellGcmResolveOffset(t.offset);
  uint64_t bytes = row * t.height;
  // The size is tested in 64 bits before it is narrowed for the peek: 16384 x 16384 at 16 bytes is
  // exactly 2^32 and would otherwise become 0.
  if (bytes >> 32 || !guest_range_ok(ea, bytes) || !vm_peek_ok(uint32_t(ea), uint32_t(bytes))) return;
  // D3D12 wants the rows of a buffer-to-texture copy 256-byte aligned: 1000 pixels of 4 bytes are
  // 4000 bytes, rounded up to 4096.
  uint64_t pitch = (row + 255) & ~uint64_t(255);
  GpuResourceDesc d{kDimBuffer, 0, pitch * t.height, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  // The copy is only recorded here and runs when the list is executed, so the buffer stays in the
  // slot until release_color frees it.
  if (gpu_failed(S.device->CreateCommittedResource(kHeapUpload, &d, kStateGenericRead, nullptr, &t.upload))) {
    t.upload = nullptr;
    return;
  }
  void* p = nullptr;
  if (gpu_failed(t.upload->Map(0, nullptr, &p)) || !p) return;
  for (uint32_t i = 0; i < t.height; ++i)
    legacy_convert_target_row(static_cast<uint8_t*>(p) + i * pitch, vm_base + ea + i * row, uint32_t(row), t.format);
  GpuRange none{0, 0};
  t.upload->Unmap(0, &none);
  // The destination must be in the copy-dest state at this point, which is the state its creation
  // gave it; the caller moves it on afterwards.
  GpuCopyLocation dst{t.resource, false, 0, {}};
  GpuCopyLocation src{t.upload, true, 0, {0, t.format, t.width, t.height, 1, uint32_t(pitch)}};
  S.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
}

}  // namespace

bool legacy_display_zeta() { return kDisplayZeta.get(); }

// Format and pixel size are chosen together because the seeding uses both. For example, a surface
// format whose low five bits are 0x0B gives 16-bit float RGBA at 8 bytes, and values without a
// case fall back to RGBA8 at 4. The size pointer may be null.
uint32_t legacy_color_target_format(uint32_t rsx_format, uint32_t* bytes_per_pixel) {
  uint32_t f = kFmtR8G8B8A8Unorm, bpp = 4;
  if (!kForceRgba8.get()) {
    switch (rsx_format & 0x1F) {
      case 0x0B: f = kFmtR16G16B16A16Float, bpp = 8; break;
      case 0x0C: f = kFmtR32G32B32A32Float, bpp = 16; break;
      case 0x0D: f = kFmtR32Float; break;
      default: break;
    }
  }
  if (bytes_per_pixel) *bytes_per_pixel = bpp;
  return f;
}

// Reverses the bytes of each float component: a half-float 1.0 stored as 3C 00 becomes 00 3C. In
// the RGBA8 case FF 10 20 30 becomes 10 20 30 FF. Source and destination must not overlap, since
// bytes are written before their neighbours are read. Trailing bytes that do not fill a whole unit
// are left unwritten.
void legacy_convert_target_row(uint8_t* dst, const uint8_t* src, uint32_t bytes, uint32_t format) {
  if (format == kFmtR16G16B16A16Float) {
    for (uint32_t i = 0; i + 2 <= bytes; i += 2) dst[i] = src[i + 1], dst[i + 1] = src[i];
  } else if (format == kFmtR32G32B32A32Float || format == kFmtR32Float) {
    for (uint32_t i = 0; i + 4 <= bytes; i += 4)
      dst[i] = src[i + 3], dst[i + 1] = src[i + 2], dst[i + 2] = src[i + 1], dst[i + 3] = src[i];
  } else {  // A, R, G, B become R, G, B, A
    for (uint32_t i = 0; i + 4 <= bytes; i += 4)
      dst[i] = src[i + 1], dst[i + 1] = src[i + 2], dst[i + 2] = src[i + 3], dst[i + 3] = src[i];
  }
}

int legacy_offscreen_slot(uint32_t offset) {
  // The resource test matters because a freed slot, or one whose creation failed, can still carry
  // an old offset.
  for (uint32_t i = 0; i < kLegacyColorTargets; ++i)
    if (S.color_targets[i].resource && S.color_targets[i].offset == offset) return int(i);
  return -1;
}

GpuResource* legacy_color_target_copy(int slot) {
  if (slot < 0 || slot >= int(kLegacyColorTargets) || !S.device || !S.list) return nullptr;
  LegacyColorTarget& t = S.color_targets[slot];
  if (!t.resource) return nullptr;
  // A new copy is created in the copy-dest state, so its first barrier must be left out; later
  // calls find it in the pixel-shader state that the closing barriers leave.
  bool fresh = !t.copy;
  if (fresh) {
    GpuResourceDesc d{kDimTexture2D, 0, t.width, t.height, 1, 1, t.format, 1, 0, kLayoutUnknown, 0};
    if (gpu_failed(S.device->CreateCommittedResource(kHeapDefault, &d, kStateCopyDest, nullptr, &t.copy))) {
      t.copy = nullptr;
      return nullptr;
    }
  }
  GpuBarrier to[2] = {{t.resource, kAllSubresources, t.state, kStateCopySource},
                      {t.copy, kAllSubresources, kStatePixelShaderResource, kStateCopyDest}};
  S.list->ResourceBarrier(fresh ? 1 : 2, to);
  S.list->CopyResource(t.copy, t.resource);
  // The target returns to the state it came from, so its stored state stays right without an
  // update.
  GpuBarrier back[2] = {{t.resource, kAllSubresources, kStateCopySource, t.state},
                        {t.copy, kAllSubresources, kStateCopyDest, kStatePixelShaderResource}};
  S.list->ResourceBarrier(2, back);
  return t.copy;
}

int legacy_zeta_slot(uint32_t offset) {
  for (uint32_t i = 0; i < kLegacyZetaTargets; ++i)
    if (S.zeta_targets[i].resource && S.zeta_targets[i].offset == offset) return int(i);
  return -1;
}

void legacy_create_offscreen_target(uint32_t offset, uint32_t width, uint32_t height, uint32_t rsx_format) {
  if (!offset || !S.offscreen_rtv_heap || !S.srv_heap || !S.device || !S.list) return;
  if (!width) width = S.width;
  if (!height) height = S.height;
  uint32_t bpp = 4;
  uint32_t format = legacy_color_target_format(rsx_format, &bpp);
  int slot = legacy_offscreen_slot(offset);
  if (slot >= 0) {
    LegacyColorTarget& t = S.color_targets[slot];
    // Any difference in size or format, even a smaller size, rebuilds the target in the same slot,
    // seeded from guest memory again.
    if (t.width == width && t.height == height && t.format == format) {
      t.used = 1;
      return;
    }
    release_color(t);
  } else {
    // Free slots come first, because evicting costs a GPU wait. Only a slot not yet asked for this
    // frame may be evicted; with all 16 in use the request is dropped and the offset has no
    // target.
    for (uint32_t i = 0; i < kLegacyColorTargets && slot < 0; ++i)
      if (!S.color_targets[i].resource) slot = int(i);
    for (uint32_t i = 0; i < kLegacyColorTargets && slot < 0; ++i)
      if (!S.color_targets[i].used) slot = int(i), release_color(S.color_targets[i]);
    if (slot < 0) return;  // every slot was asked for in this frame
  }
  LegacyColorTarget& t = S.color_targets[slot];
  GpuResourceDesc d{kDimTexture2D, 0, width, height, 1, 1, format, 1, 0, kLayoutUnknown, kResFlagAllowRenderTarget};
  GpuClearValue clear{format, {0, 0, 0, 0}, 0, 0};
  // Starting in copy-dest lets the seeding record its copy without a barrier.
  if (gpu_failed(S.device->CreateCommittedResource(kHeapDefault, &d, kStateCopyDest, &clear, &t.resource))) {
    t.resource = nullptr;
    return;
  }
  t.offset = offset, t.width = width, t.height = height, t.format = format;
  t.state = kStateCopyDest;
  t.used = 1;
  legacy_set_debug_name(t.resource, "rt 0x%08X %ux%u rsxfmt %02X", offset, width, height, rsx_format);
  seed_color(t, bpp);
  // This transition is needed whether or not seeding recorded a copy, as the texture was created
  // in copy-dest either way.
  barrier(t.resource, kStateCopyDest, kStatePixelShaderResource);
  t.state = kStatePixelShaderResource;
  uint32_t rtv_inc = S.device->GetDescriptorHandleIncrementSize(kHeapRtv);
  S.device->CreateRenderTargetView(t.resource, nullptr, cpu_at(S.offscreen_rtv_heap, uint32_t(slot), rtv_inc));
  // The view index follows the slot: colour slot 3 uses descriptor 8. The 16 colour views fill 5
  // to 20, right up to the first zeta view at 21, so raising the slot count means moving the zeta
  // range too.
  GpuSrvDesc srv{format, kDefaultComponentMapping, 0, 1, 0};
  S.device->CreateShaderResourceView(t.resource, &srv,
                                     cpu_at(S.srv_heap, kLegacyColorTargetSrv + uint32_t(slot), S.srv_increment));
  if (S.offscreen_messages < 8) {
    ++S.offscreen_messages;
    std::printf("[D3D12] offscreen RT %d: off=0x%X %ux%u (render-to-texture)\n", slot, offset, width, height);
  }
}

void legacy_ensure_zeta_target(uint32_t offset, uint32_t width, uint32_t height) {
  if (!offset || !width || !height || !S.device || !S.srv_heap) return;
  int slot = legacy_zeta_slot(offset);
  if (slot >= 0) {
    LegacyZetaTarget& z = S.zeta_targets[slot];
    // Stamped before the size check, so a target that is already large enough is also protected
    // from eviction this frame.
    z.last_used_frame = S.frame_counter;
    if (z.width >= width && z.height >= height) return;
    // Each side grows on its own: a 1280x720 target asked for at 1024x1024 becomes 1280x1024. The
    // replacement is a new texture, and the old depth is not carried over.
    width = width > z.width ? width : z.width;  // grow only
    height = height > z.height ? height : z.height;
  } else {
    for (uint32_t i = 0; i < kLegacyZetaTargets && slot < 0; ++i)
      if (!S.zeta_targets[i].resource) slot = int(i);
    // A slot stamped with the current frame is never taken; when all six are, the request is
    // dropped.
    for (uint32_t i = 0; i < kLegacyZetaTargets && slot < 0; ++i)
      if (S.zeta_targets[i].last_used_frame != S.frame_counter) slot = int(i);
    if (slot < 0) return;
  }
  LegacyZetaTarget& z = S.zeta_targets[slot];
  if (z.resource) {
    wait_for_gpu();
    release(z.resource);
  }
  if (!S.zeta_dsv_heap &&
      gpu_failed(S.device->CreateDescriptorHeap(kHeapDsv, kLegacyZetaTargets, kHeapFlagNone, &S.zeta_dsv_heap))) {
    S.zeta_dsv_heap = nullptr;
    return;
  }
  // The typeless format lets one texture carry a depth-stencil view for drawing as well as
  // separate shader views of its depth and its stencil.
  GpuResourceDesc d{kDimTexture2D, 0, width, height, 1, 1, kFmtR24G8Typeless, 1, 0, kLayoutUnknown,
                    kResFlagAllowDepthStencil};
  GpuClearValue clear{kFmtD24UnormS8Uint, {0, 0, 0, 0}, 1.0f, 0};
  if (gpu_failed(S.device->CreateCommittedResource(kHeapDefault, &d, kStateDepthWrite, &clear, &z.resource))) {
    z.resource = nullptr;
    return;
  }
  z.offset = offset, z.width = width, z.height = height;
  z.state = kStateDepthWrite;
  z.cleared = 0;
  // The two generations start out different, so the first draw that samples this target converts
  // it even if nothing has been written to it yet.
  z.write_generation = 0;
  z.converted_generation = 0xFFFFFFFFu;
  z.last_used_frame = S.frame_counter;
  GpuDsvDesc dsv{kFmtD24UnormS8Uint};
  S.device->CreateDepthStencilView(z.resource, &dsv,
                                   cpu_at(S.zeta_dsv_heap, uint32_t(slot), S.device->GetDescriptorHandleIncrementSize(kHeapDsv)));
  GpuSrvDesc depth{kFmtR24UnormX8Typeless, kDefaultComponentMapping, 0, 1, 0};
  // Stencil is the second plane of the texture, hence plane slice 1, and its value arrives in the
  // green channel. The depth and stencil views sit side by side, so one two-entry table covers
  // both: zeta slot 2 uses descriptors 25 and 26.
  GpuSrvDesc stencil{kFmtX24TypelessG8Uint, kDefaultComponentMapping, 0, 1, 1};
  S.device->CreateShaderResourceView(z.resource, &depth, cpu_at(S.srv_heap, kLegacyZetaSrv + 2 * slot, S.srv_increment));
  S.device->CreateShaderResourceView(z.resource, &stencil,
                                     cpu_at(S.srv_heap, kLegacyZetaSrv + 2 * slot + 1, S.srv_increment));
}

void legacy_clear_target_used_flags() {
  // Without this at the start of each replay, every slot would keep counting as in use, and once
  // the pool filled no new offset could get a target.
  for (LegacyColorTarget& t : S.color_targets) t.used = 0;
}

// Works in two passes. The first creates the surfaces the records draw into; the second finds
// textures whose offset is a zeta target and gives each a colour target at the same offset. The
// order matters because a later record can still enlarge a zeta target, and the pair takes its
// size.
void legacy_prepare_targets() {
  uint32_t n = S.record_count < kLegacyRecords ? S.record_count : kLegacyRecords;
  for (uint32_t i = 0; i < n; ++i) {
    DrawRecord& r = S.records[i];
    if (r.is_vp) {
      if (r.rt) {
        legacy_create_offscreen_target(r.rt, r.rt_width, r.rt_height, r.surface_format);
        // Additional colour targets share the size and format of the first one.
        for (uint32_t m : r.mrt)
          if (m) legacy_create_offscreen_target(m, r.rt_width, r.rt_height, r.surface_format);
      }
      if (r.zeta) {
        // Offscreen and depth-only records size the depth target from their own surface; screen
        // draws get one, at back-buffer size, only with the display-zeta switch on.
        if (r.rt || r.zeta_only) legacy_ensure_zeta_target(r.zeta, r.rt_width, r.rt_height);
        else if (kDisplayZeta.get()) legacy_ensure_zeta_target(r.zeta, S.width, S.height);
      }
    }
    // Reset for every record, so no zeta slot number from earlier use survives; -1 makes the
    // conversion skip that texture unit.
    for (int32_t& z : r.tex_zeta) z = -1;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const DrawRecord& r = S.records[i];
    if (!r.is_vp || r.is_clear) continue;
    for (const LegacyTexBinding& b : r.tex) {
      if (!b.bound || !b.offset) continue;
      int m = legacy_zeta_slot(b.offset);
      if (m < 0) continue;
      LegacyZetaTarget& z = S.zeta_targets[m];
      z.last_used_frame = S.frame_counter;
      // Format 8 has no case of its own in the format choice and so yields RGBA8, the one
      // render-target format the depth-copy pipeline is built for.
      legacy_create_offscreen_target(b.offset, z.width, z.height, 8);
    }
  }
}

namespace {

// Builds one oversized triangle from the vertex number alone, with no vertex buffer: ids 0, 1 and
// 2 land at (-1, 1), (3, 1) and (-1, -3), which covers the whole viewport.
const char kDepthCopyVs[] =
    "float4 main(uint id : SV_VertexID) : SV_Position {\n"
    "    float2 p = float2((id << 1) & 2, id & 2);\n"
    "    return float4(p * float2(2, -2) + float2(-1, 1), 0, 1);\n"
    "}\n";
// Turns depth into a 24-bit integer and spreads its bytes over the channels, with stencil in blue.
// Depth 0x123456 gives red 0x34, green 0x56 and alpha 0x12.
const char kDepthCopyPs[] =
    "Texture2D<float> dz : register(t0);\n"
    "Texture2D<uint2> dst : register(t1);\n"
    "float4 main(float4 pos : SV_Position) : SV_Target {\n"
    "    int3 p = int3(pos.xy, 0);\n"
    "    uint d = (uint)round(saturate(dz.Load(p)) * 16777215.0);\n"
    "    uint s = dst.Load(p).y;\n"
    "    return float4((d >> 8) & 255u, d & 255u, s & 255u, d >> 16) / 255.0;\n"
    "}\n";

// Success is judged by the pipeline alone, so a failure at any earlier step also returns false.
// The shader blobs are released on every path, since D3D12 no longer needs them once the pipeline
// has been created.
bool build_depth_copy() {
  GpuBlob* vs = legacy_compile_fixed(kDepthCopyVs, "dsconv_vs", "vs_5_0", "[D3D12] depth copy shader: %s\n", "?");
  GpuBlob* ps = legacy_compile_fixed(kDepthCopyPs, "dsconv_ps", "ps_5_0", "[D3D12] depth copy shader: %s\n", "?");
  if (vs && ps) {
    GpuDescriptorRange range{kRangeSrv, 2, 0, 0, 0};
    GpuRootParameter param{kRootTable, 1, &range, 0, 0, 0, kVisPixel};
    GpuRootSignatureDesc rd{1, &param, 0, nullptr, 0};
    bool serialize_failed = false;
    S.depth_copy_root = legacy_make_root(rd, "[D3D12] depth copy root signature: %s\n", "?", &serialize_failed);
    if (S.depth_copy_root) {
      GpuPipelineDesc d{};
      d.pRootSignature = S.depth_copy_root;
      d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
      d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
      GpuRenderTargetBlend& b = d.BlendState.RenderTarget[0];
      b.RenderTargetWriteMask = 0xF;
      b.SrcBlend = b.SrcBlendAlpha = kBlendOne;
      b.DestBlend = b.DestBlendAlpha = kBlendZero;
      b.BlendOp = b.BlendOpAlpha = kBlendOpAdd;
      d.SampleMask = 0xFFFFFFFF;
      d.RasterizerState.FillMode = kFillSolid;
      d.RasterizerState.CullMode = kCullNone;
      d.RasterizerState.DepthClipEnable = 1;
      d.PrimitiveTopologyType = kTopoTypeTriangle;
      d.NumRenderTargets = 1;
      d.RTVFormats[0] = kFmtR8G8B8A8Unorm;
      d.SampleCount = 1;
      if (gpu_failed(S.device->CreateGraphicsPipelineState(&d, &S.depth_copy_pso))) S.depth_copy_pso = nullptr;
    }
  }
  if (vs) vs->Release();
  if (ps) ps->Release();
  return S.depth_copy_pso != nullptr;
}

void move_to(GpuResource* r, uint32_t& state, uint32_t want) {
  // D3D12 rejects a transition whose before and after states are equal, so a resource already in
  // place records nothing.
  if (state == want) return;
  barrier(r, state, want);
  state = want;
}

// Puts the vertex-program pass's root signature and heaps back after a conversion.
void restore_pass_state() {
  // Only the root signature and heaps come back. Pipeline, render target, viewport, scissor and
  // topology stay as the conversion set them, and the caller has to set its own before drawing.
  S.list->SetGraphicsRootSignature(S.vp_root);
  GpuDescriptorHeap* heaps[2] = {S.srv_heap, S.sampler_heap};
  S.list->SetDescriptorHeaps(S.sampler_heap ? 2 : 1, heaps);
}

}  // namespace

bool legacy_convert_sampled_depth(const DrawRecord& r, int bound_zeta) {
  bool restored = false;
  for (uint32_t u = 0; u < 16; ++u) {
    int m = r.tex_zeta[u];
    // The depth target bound for this draw is skipped, because converting it would take it out of
    // the depth-write state.
    if (m < 0 || m >= int(kLegacyZetaTargets) || m == bound_zeta) continue;
    LegacyZetaTarget& z = S.zeta_targets[m];
    if (!z.resource || z.converted_generation == z.write_generation) continue;
    int c = r.tex_rt[u];
    bool ready = c >= 0 && c < int(kLegacyColorTargets) && S.color_targets[c].resource;
    if (ready && !S.depth_copy_pso) {
      // The flag stays set after a failed build, so shaders are not compiled again on every draw;
      // success clears it.
      if (S.depth_copy_attempted) {
        ready = false;
      } else {
        S.depth_copy_attempted = 1;
        ready = build_depth_copy();
        if (ready) S.depth_copy_attempted = 0;
      }
    }
    if (ready) {
      LegacyColorTarget& t = S.color_targets[c];
      // Depth becomes readable and the colour target writable before the draw. Depth goes back to
      // depth-write afterwards, while the colour target stays a render target, as its stored state
      // says, and needs a transition before it is sampled.
      move_to(z.resource, z.state, kStatePixelShaderResource);
      move_to(t.resource, t.state, kStateRenderTarget);
      GpuCpuHandle rtv = cpu_at(S.offscreen_rtv_heap, uint32_t(c), S.device->GetDescriptorHandleIncrementSize(kHeapRtv));
      S.list->OMSetRenderTargets(1, &rtv, false, nullptr);
      GpuViewport vp{0, 0, float(t.width), float(t.height), 0, 1};
      GpuRect sc{0, 0, int32_t(t.width), int32_t(t.height)};
      S.list->RSSetViewports(1, &vp);
      S.list->RSSetScissorRects(1, &sc);
      S.list->SetGraphicsRootSignature(S.depth_copy_root);
      S.list->SetPipelineState(S.depth_copy_pso);
      S.list->SetDescriptorHeaps(1, &S.srv_heap);
      GpuGpuHandle table = S.srv_heap->GetGPUDescriptorHandleForHeapStart();
      table.ptr += uint64_t(kLegacyZetaSrv + 2 * m) * S.srv_increment;
      S.list->SetGraphicsRootDescriptorTable(0, table);
      S.list->IASetPrimitiveTopology(kTopoTriangleList);
      S.list->DrawInstanced(3, 1, 0, 0);
      move_to(z.resource, z.state, kStateDepthWrite);
      // Marks this content as converted, so later draws skip the work until the write generation
      // changes. When the copy was not possible the generations stay apart and the next sampling
      // draw comes here again.
      z.converted_generation = z.write_generation;
    }
    restore_pass_state();
    restored = true;
  }
  return restored;
}
