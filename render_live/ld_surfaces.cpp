// The surface table, blits, resolves, the scaled blit and downsample, PPM read-back.
#include "render_live/ld_surfaces.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/env.h"
#include "core/report.h"
#include "gcm/rsx_machine.h"
#include "host/gpu_shader.h"
#include "render_live/ld_draw_trace.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"
#include "render_live/live_draw.h"

// Keeps the table of GPU textures that stand for guest render targets and moves pixels between
// them by plain copy, scaled draw or box downsample. A surface's slot also fixes its views: shader
// view slot + 1 and render-target view slot + 2. Between operations a surface rests in the
// render-target state; a helper that needs another state moves it there and back. Writes into
// table surfaces go through ld_record_write, whose shared serial puts them in order. Commands are
// only recorded into ld.list, so ld_write_ppm has to flush before it can read pixels back.
LdSurface ld_surfaces[kLdSurfaces]{};
uint32_t ld_surface_count = 0;
uint32_t ld_write_serial = 0, ld_create_serial = 0;
FILE* ld_capture_stream = nullptr;

namespace {

unsigned long hex32(GpuResult r) { return static_cast<unsigned long>(uint32_t(r)); }

// One cached pipeline per target format. A null pso marks a free entry; the arrays fill from the
// front and entries are not evicted.
struct FormatPipe {
  uint32_t format;
  GpuPipelineState* pso;
};
FormatPipe g_blit_pipes[4], g_down_pipes[4];
// The two signatures differ: the blit's constants are read by the vertex shader and it needs a
// sampler, while the downsample reads its constants in the pixel shader and loads texels directly.
GpuRootSignature* g_blit_root = nullptr;
GpuRootSignature* g_down_root = nullptr;

// One triangle covers the whole viewport. Vertex ids 0, 1, 2 give q = (0,0), (2,0), (0,2), hence
// corners (-1,1), (3,1), (-1,-3). Within the viewport q runs from 0 to 1, so uv runs exactly from
// r.xy to r.zw.
#define LD_BLIT_COMMON                                                                                \
  "cbuffer C : register(b0) { float4 r; };\n"                                                         \
  "Texture2D t0 : register(t0);\n"                                                                    \
  "SamplerState s0 : register(s0);\n"                                                                 \
  "struct V { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"                                   \
  "V vs(uint id : SV_VertexID) {\n"                                                                   \
  "  float2 q = float2((id << 1) & 2, id & 2);\n"                                                     \
  "  V o; o.pos = float4(q.x * 2 - 1, 1 - q.y * 2, 0, 1); o.uv = r.xy + (r.zw - r.xy) * q; return o;\n" \
  "}\n"
const char kScaledBlit[] = LD_BLIT_COMMON "float4 ps(V i) : SV_Target { return t0.SampleLevel(s0, i.uv, 0); }\n";

// Averages a k by k block of source texels per target pixel. With so = (10,20), dorg = (4,4) and k
// = 2, pixel (5,4) starts at (12,20) and averages columns 12 to 13 and rows 20 to 21.
const char kDownsample[] =
    "Texture2D<float4> s : register(t0);\n"
    "cbuffer c : register(b0) { int2 so; int2 dorg; int k; };\n"
    "float4 vs(uint id : SV_VertexID) : SV_Position {\n"
    "  float2 q = float2((id << 1) & 2, id & 2);\n"
    "  return float4(q.x * 2 - 1, 1 - q.y * 2, 0, 1);\n"
    "}\n"
    "float4 ps(float4 p : SV_Position) : SV_Target {\n"
    "  int2 b = so + (int2(p.xy) - dorg) * k;\n"
    "  float4 sum = 0;\n"
    "  for (int y = 0; y < k; y++) for (int x = 0; x < k; x++) sum += s.Load(int3(b + int2(x, y), 0));\n"
    "  return sum / (k * k);\n"
    "}\n";

// Whether the rectangle at offset (pitch, width, height) lies in the surface; its
// origin in texels.
bool contains(const LdSurface& s, uint32_t loc, uint32_t offset, uint32_t pitch, uint32_t w, uint32_t h, uint32_t* x,
              uint32_t* y) {
  // The pitch must not be zero, as it divides below; the callers check that.
  if (!s.color || s.location != loc || s.offset > offset) return false;
  uint32_t d = offset - s.offset;
  // With a pitch of 5120, an offset 10256 bytes into the surface is row 2 with 16 bytes left over,
  // which is column 4. The caller's pitch is used, not one stored in the surface.
  uint32_t sx = (d % pitch) / 4, sy = d / pitch;
  if (sx + w > s.width || sy + h > s.height) return false;
  *x = sx;
  *y = sy;
  return true;
}

// Both surfaces to their copy states, the region copied, both back.
void copy_region(uint32_t src, uint32_t sx, uint32_t sy, uint32_t dst, uint32_t dx, uint32_t dy, uint32_t w,
                 uint32_t h) {
  // The surfaces must differ and share a format: one texture cannot be copy source and destination
  // as a whole at once, and a region copy does not convert. Callers also clip the rectangle
  // beforehand.
  GpuResource* a = ld_surfaces[src].color;
  GpuResource* b = ld_surfaces[dst].color;
  GpuBarrier in[2] = {{a, kAllSubresources, kStateRenderTarget, kStateCopySource},
                      {b, kAllSubresources, kStateRenderTarget, kStateCopyDest}};
  ld.list->ResourceBarrier(2, in);
  GpuCopyLocation to{b, false, 0, {}}, from{a, false, 0, {}};
  GpuBox box{sx, sy, 0, sx + w, sy + h, 1};
  ld.list->CopyTextureRegion(&to, dx, dy, 0, &from, &box);
  // Put back at once, because the other code here assumes the render-target state when it issues
  // its own barriers.
  GpuBarrier out[2] = {{a, kAllSubresources, kStateCopySource, kStateRenderTarget},
                       {b, kAllSubresources, kStateCopyDest, kStateRenderTarget}};
  ld.list->ResourceBarrier(2, out);
  ld_record_write(ld_surfaces[dst], kWriteCopied);
}

}  // namespace

const char kLdBlitCommonHlsl[] = LD_BLIT_COMMON;

bool ld_compile_stage(const char* text, size_t n, const char* name, const char* entry, const char* profile,
                      uint32_t flags, GpuBlob** code, std::string* why) {
  GpuBlob* err = nullptr;
  GpuResult r = gpu_compile_hlsl(text, n, name, entry, profile, flags, 0, code, &err);
  if (gpu_failed(r) && why) *why = err ? static_cast<const char*>(err->GetBufferPointer()) : "?";
  // The compiler may hand back warnings on success as well, so the message blob is released either
  // way.
  if (err) err->Release();
  return !gpu_failed(r);
}

namespace {

GpuRootSignature* make_root(uint32_t constants, uint32_t const_vis, bool sampler) {
  // Parameter 0 is the constants and parameter 1 the texture table; ld_draw_cover binds by these
  // numbers. The result is null when serializing or creating fails.
  GpuDescriptorRange srv{kRangeSrv, 1, 0, 0, 0};
  GpuRootParameter p[2] = {{kRootConstants, 0, nullptr, 0, 0, constants, const_vis},
                           {kRootTable, 1, &srv, 0, 0, 0, kVisPixel}};
  GpuStaticSampler st{kFilterMinMagMipLinear, kAddrClamp, kAddrClamp, kAddrClamp, 0, 1, kCmpNever, 0, 0, FLT_MAX,
                      0, 0, kVisPixel};
  GpuRootSignatureDesc d{2, p, sampler ? 1u : 0u, &st, 0};
  GpuBlob *blob = nullptr, *err = nullptr;
  GpuRootSignature* root = nullptr;
  if (!gpu_failed(gpu_serialize_root_signature(&d, kRootSigVersion1_0, &blob, &err)))
    ld.device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), &root);
  if (blob) blob->Release();
  if (err) err->Release();
  return root;
}

}  // namespace

GpuResult ld_make_blit_pipe(GpuRootSignature* root, GpuBlob* vs, GpuBlob* ps, uint32_t format, bool depth_clip,
                            GpuPipelineState** out) {
  GpuPipelineDesc pd{};
  pd.pRootSignature = root;
  pd.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
  pd.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
  // In a zeroed description the write mask and the sample mask would both suppress all output, so
  // these two have to be set.
  pd.BlendState.RenderTarget[0].RenderTargetWriteMask = 15;
  pd.SampleMask = 0xFFFFFFFFu;
  pd.RasterizerState.FillMode = kFillSolid;
  pd.RasterizerState.CullMode = kCullNone;
  pd.RasterizerState.DepthClipEnable = depth_clip;
  pd.PrimitiveTopologyType = kTopoTypeTriangle;
  pd.NumRenderTargets = 1;
  pd.RTVFormats[0] = format;
  pd.SampleCount = 1;
  return ld.device->CreateGraphicsPipelineState(&pd, out);
}

namespace {

// The table: entry 0 the given CPU view slot, the rest the default texture.
uint64_t single_table(uint32_t slot) {
  // A table has sixteen entries and the zeros left here select the default texture. Callers take a
  // returned table of 0 as failure.
  uint32_t slots[16] = {};
  slots[0] = slot;
  return ld_descriptor_alloc(slots);
}

}  // namespace

uint64_t ld_single_view_table(uint32_t slot) { return single_table(slot); }

// One covering triangle into the render-target view over (x, y, w, h).
void ld_draw_cover(GpuCpuHandle rtv, GpuPipelineState* pso, GpuRootSignature* root, const void* consts, uint32_t n,
                uint64_t table, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // Binds its whole state itself. The order matters: the heaps come before the table that points
  // into them, and the root signature before its arguments, since setting a new signature drops
  // the old ones.
  ld.list->OMSetRenderTargets(1, &rtv, false, nullptr);
  GpuDescriptorHeap* heaps[2] = {ld.srv_heap, ld.sampler_heap};
  ld.list->SetDescriptorHeaps(2, heaps);
  ld.list->SetPipelineState(pso);
  ld.list->SetGraphicsRootSignature(root);
  ld.list->SetGraphicsRoot32BitConstants(0, n, consts, 0);
  ld.list->SetGraphicsRootDescriptorTable(1, {table});
  // The viewport is the target rectangle itself, so the shader's 0 to 1 range lands exactly on it.
  GpuViewport vp{float(x), float(y), float(w), float(h), 0, 1};
  ld.list->RSSetViewports(1, &vp);
  // The triangle reaches past the viewport on two sides; the scissor keeps pixels outside the
  // rectangle untouched.
  GpuRect sc{int32_t(x), int32_t(y), int32_t(x + w), int32_t(y + h)};
  ld.list->RSSetScissorRects(1, &sc);
  ld.list->IASetPrimitiveTopology(kTopoTriangleList);
  ld.list->DrawInstanced(3, 1, 0, 0);
  // The list no longer holds the bindings of the draws before, so these must be set again.
  ld_bindings_lost();
}

namespace {

bool scaled_draw(uint32_t src, float sx, float sy, float sw, float sh, GpuCpuHandle rtv, uint32_t format, uint32_t x,
                 uint32_t y, uint32_t w, uint32_t h) {
  // Pipeline and table are fetched before the barrier, so a failure returns with the source still
  // in its resting state.
  GpuPipelineState* pso = ld_scaled_blit_pso(format);
  if (!pso) return false;
  uint64_t table = single_table(src + 1);
  if (!table) return false;
  const LdSurface& s = ld_surfaces[src];
  float W = float(s.width), H = float(s.height);
  // Texels to normalized coordinates: the region at (320,180) of size 640x360 in a 1280x720
  // surface becomes (0.25, 0.25, 0.75, 0.75).
  float r[4] = {sx / W, sy / H, (sx + sw) / W, (sy + sh) / H};
  // The source must not be the surface behind rtv, since it is read as a texture while the draw
  // writes its target.
  ld_transition(s.color, kStateRenderTarget, kStatePixelShaderResource);
  ld_draw_cover(rtv, pso, g_blit_root, r, 4, table, x, y, w, h);
  ld_transition(s.color, kStatePixelShaderResource, kStateRenderTarget);
  return true;
}

}  // namespace

// With the count at zero the next surface takes slot 0 again, and with the pipelines and root
// signatures cleared the next blit or downsample builds its own anew.
void ld_surfaces_reset() {
  std::memset(ld_surfaces, 0, sizeof ld_surfaces);
  ld_surface_count = 0;
  ld_write_serial = ld_create_serial = 0;
  std::memset(g_blit_pipes, 0, sizeof g_blit_pipes);
  std::memset(g_down_pipes, 0, sizeof g_down_pipes);
  g_blit_root = g_down_root = nullptr;
}

void ld_record_write(LdSurface& s, uint32_t kind) {
  s.write_count++;
  // One counter serves all surfaces, so comparing two serials tells which surface was written
  // later.
  uint32_t serial = ++ld_write_serial;
  s.write_serial = serial;
  s.write_kind = kind;
  switch (kind) {
    case kWriteCreated: s.created_at = serial; break;
    case kWriteDrawn: s.drawn_at = serial; break;
    case kWriteCleared: s.cleared_at = serial; break;
    // Copies, resolves and blits end up here.
    default: s.copied_at = serial; break;
  }
}

int surface_table_find_or_create(uint32_t location, uint32_t offset, uint32_t width, uint32_t height, uint32_t format) {
  // Zero means the window's size. It is replaced before the search, so that a later call with zero
  // finds the same surface again.
  if (width == 0) width = ld.width;
  if (height == 0) height = ld.height;
  for (uint32_t i = 0; i < ld_surface_count; i++) {
    const LdSurface& s = ld_surfaces[i];
    // All five values make up the identity: the same address with another size or format gets a
    // surface of its own, and both stay in the table.
    if (s.location == location && s.offset == offset && s.width == width && s.height == height && s.format == format)
      return int(i);
  }
  if (width > kLdSurfaceMaxSide || height > kLdSurfaceMaxSide) {
    static report_cap cap{32};
    if (cap.take())
      std::fprintf(stderr, "[surface-guard] rejected implausible surface 0x%X %ux%u; preserving slot=%s\n", offset,
                   width, height, "none");
    return -1;
  }
  if (ld_surface_count >= kLdSurfaces) {
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[surfsz] surface table full (%u); dropping %u:0x%X %ux%u\n", kLdSurfaces, location, offset,
                   width, height);
    return -1;
  }
  // Only reserved at this point. The count is raised at the very end, so a failed creation leaves
  // the table as it was.
  uint32_t slot = ld_surface_count;
  static report_cap news{24};
  if (news.take())
    std::fprintf(stderr, "[surfsz] new live surface %u:0x%X %ux%u (slot %u)\n", location, offset, width, height, slot);
  GpuResourceDesc d{kDimTexture2D, 0, width, height, 1, 1, format, 1, 0, kLayoutUnknown, kResFlagAllowRenderTarget};
  // The clear colour is declared in the texture's own format, as the platform requires.
  GpuClearValue cv{format, {0, 0, 0, 0}, 0, 0};
  GpuResource* tex = nullptr;
  GpuResult r = ld.device->CreateCommittedResource(kHeapDefault, &d, kStateRenderTarget, &cv, &tex);
  if (gpu_failed(r)) {
    static report_cap cap{32};
    if (cap.take())
      std::fprintf(stderr, "[surface-fail] color %u:0x%X %ux%u hr=0x%08lX removed=0x%08lX slot=%u count=%u\n", location,
                   offset, width, height, hex32(r), hex32(ld.device->GetDeviceRemovedReason()), slot, ld_surface_count);
    return -1;
  }
  LdSurface& s = ld_surfaces[slot];
  // Clears what the slot held, so it has to come before the fields and before the creation is
  // recorded as the first write.
  s = {};
  s.location = location;
  s.offset = offset;
  s.width = width;
  s.height = height;
  s.format = format;
  s.color = tex;
  s.create_serial = ++ld_create_serial;
  ld_record_write(s, kWriteCreated);
  ld.device->CreateRenderTargetView(tex, nullptr, ld_rtv(slot + 2));
  ld_write_srv(slot + 1, tex);
  // Called here too, so the draw builder sets its bindings again after a new surface has appeared.
  ld_bindings_lost();
  ld_surface_count = slot + 1;
  return int(slot);
}

int ld_current_color_target() {
  RsxSurfaceInfo si;
  rsx_machine_get_surface(&rsx_machine, &si);
  return ld_current_color_target(si);
}

int ld_current_color_target(const RsxSurfaceInfo& si) {
  int slot = surface_table_find_or_create(si.color_in_main[0], si.color_offset[0], si.clip_width, si.clip_height,
                                          si.color_format == 0x0B ? kFmtR16G16B16A16Float : kFmtR8G8B8A8Unorm);
  // The pitch is not part of the lookup, so an existing surface takes over the value the registers
  // hold now.
  if (slot >= 0) ld_surfaces[slot].pitch = si.color_pitch[0];
  return slot;
}

void ld_target_trace(const char* event, uint32_t slot, uint32_t mask) {
  if (!env_set("RSX_TARGET_TRACE")) return;
  // The registers are read afresh, so the line shows their state at the time of the trace and not
  // that of an earlier draw.
  RsxSurfaceInfo si;
  rsx_machine_get_surface(&rsx_machine, &si);
  std::fprintf(stderr,
               "[rsx-target] frame=%u event=%s target=%u loc=%u off=0x%08X fmt=0x%X pitch=%u clip=%u,%u+%ux%u "
               "mask=0x%02X\n",
               ld_frame_counter, event, slot, si.color_in_main[0], si.color_offset[0], si.color_format,
               si.color_pitch[0], si.clip_x, si.clip_y, si.clip_width, si.clip_height, mask);
}

namespace {
int holding(uint32_t loc, uint32_t offset, uint32_t pitch, uint32_t w, uint32_t h, uint32_t* x, uint32_t* y) {
  // Where several surfaces contain the rectangle, the lowest slot wins, which is the one created
  // first.
  for (uint32_t i = 0; i < ld_surface_count; i++)
    if (contains(ld_surfaces[i], loc, offset, pitch, w, h, x, y)) return int(i);
  return -1;
}
}  // namespace

int ld_surface_holding(uint32_t location, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height) {
  uint32_t x, y;
  // A zero pitch is answered here because the search divides by it.
  return pitch ? holding(location, offset, pitch, width, height, &x, &y) : -1;
}

int ld_blit_surfaces_impl(uint32_t src_loc, uint32_t src_offset, uint32_t src_pitch, uint32_t dst_loc,
                          uint32_t dst_offset, uint32_t dst_pitch, uint32_t width, uint32_t height) {
  // Returns 1 when copied and 0 when there is nothing to do. Negative results name the reason: -1
  // no source, -2 no destination could be made, -3 destination too small, -4 same surface, -5
  // formats differ.
  if (!width || !height || !src_pitch || !dst_pitch || !ld_engine_up.load(std::memory_order_acquire)) return 0;
  uint32_t sx = 0, sy = 0, dx = 0, dy = 0;
  int src = holding(src_loc, src_offset, src_pitch, width, height, &sx, &sy);
  if (src < 0) return -1;
  int dst = holding(dst_loc, dst_offset, dst_pitch, width, height, &dx, &dy);
  if (dst < 0) {
    // Nothing holds the target yet, so a surface as wide as the pitch allows is looked up or made:
    // a pitch of 2048 gives 512 texels, and a copy 640 wide then ends with -3.
    dst = surface_table_find_or_create(dst_loc, dst_offset, dst_pitch / 4, height, ld_surfaces[src].format);
    if (dst < 0) return -2;
    dx = dy = 0;
    if (ld_surfaces[dst].width < width || ld_surfaces[dst].height < height) return -3;
  }
  if (src == dst) return -4;
  if (ld_surfaces[src].format != ld_surfaces[dst].format) return -5;
  copy_region(uint32_t(src), sx, sy, uint32_t(dst), dx, dy, width, height);
  return 1;
}

int ld_resolve_into_surface_impl(uint32_t src_loc, uint32_t src_offset, uint32_t src_pitch, uint32_t ds, uint32_t dt,
                                 uint32_t dst_loc, uint32_t dst_offset, uint32_t dst_pitch, uint32_t x, uint32_t y,
                                 uint32_t width, uint32_t height) {
  // ds and dt are source steps per target pixel in fixed point with 20 fraction bits, so 0x100000
  // is one to one. A zero step has no meaning here.
  if (!dt || !ds || !dst_pitch || !src_pitch || !ld_engine_up.load(std::memory_order_acquire) || !ld_surface_count)
    return 0;
  if (!width || !height) return 0;
  int src = -1;
  for (uint32_t i = 0; i < ld_surface_count; i++) {
    const LdSurface& s = ld_surfaces[i];
    if (!s.color || s.location != src_loc || s.offset > src_offset) continue;
    // A surface stays a candidate up to twice its height in rows; the branches below check the
    // exact bounds.
    if ((src_offset - s.offset) / src_pitch >= 2 * s.height) continue;
    // The surface starting closest below the address wins, and on a tie the one with the higher
    // slot.
    if (src < 0 || s.offset >= ld_surfaces[src].offset) src = int(i);
  }
  if (src < 0) return 0;
  uint32_t d = src_offset - ld_surfaces[src].offset;
  uint32_t sx = (d % src_pitch) / 4, sy = d / src_pitch;
  int dst = -1;
  // Display buffers are tried first. An address inside one resolves into a surface with the
  // buffer's full size, made here if needed, so partial resolves gather in a single image.
  for (uint32_t b = 0; b < 8 && dst < 0; b++) {
    const LdDisplayBuffer db = ld_display_buffer(b);
    if (!db.valid || db.location != dst_loc || dst_offset < db.offset ||
        uint64_t(dst_offset) >= uint64_t(db.offset) + uint64_t(db.pitch) * db.height || !db.pitch)
      continue;
    dst = surface_table_find_or_create(dst_loc, db.offset, db.width, db.height, ld_surfaces[src].format);
    if (dst < 0 || dst == src) return 0;
    // x and y arrive relative to dst_offset and become surface coordinates. With a pitch of 5120,
    // an address 5184 bytes into the buffer adds 16 to x and 1 to y.
    x += ((dst_offset - db.offset) % db.pitch) / 4;
    y += (dst_offset - db.offset) / db.pitch;
  }
  if (dst < 0) {
    for (uint32_t i = 0; i < ld_surface_count && dst < 0; i++) {
      const LdSurface& s = ld_surfaces[i];
      if (!s.color || s.location != dst_loc || s.offset > dst_offset) continue;
      uint32_t e = dst_offset - s.offset;
      // Here the whole rectangle must fit. The sums are done in 64 bits so that large values
      // cannot wrap round and pass.
      if (uint64_t(s.width) >= uint64_t(x) + width + (e % dst_pitch) / 4 &&
          uint64_t(s.height) >= uint64_t(y) + height + e / dst_pitch) {
        dst = int(i);
        x += (e % dst_pitch) / 4;
        y += e / dst_pitch;
      }
    }
    if (dst < 0 || dst == src) return 0;
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr,
                   "[live-draw] resolve into surface[%u] %u:0x%08X at %u,%u %ux%u from surface[%d] 0x%08X (ds=0x%X "
                   "dt=0x%X)\n",
                   uint32_t(dst), dst_loc, ld_surfaces[dst].offset, x, y, width, height, src,
                   ld_surfaces[src].offset, ds, dt);
  }
  LdSurface& S = ld_surfaces[src];
  LdSurface& D = ld_surfaces[dst];
  // Takes the scaled blit for unequal steps, enlargements and fractions. ds = dt = 0x180000 is
  // 1.5, so a width of 100 covers 150 source texels; 0x200000 passes on to the box filter with k =
  // 2.
  if (ds != dt || ds < 0x100000 || (ds & 0xFFFFF)) {
    if (x >= D.width || y >= D.height) return 0;
    uint32_t w = std::min(width, D.width - x), h = std::min(height, D.height - y);
    return ld_scaled_blit(uint32_t(src), float(sx), float(sy), float(ds) / 1048576.0f * float(width),
                          float(dt) / 1048576.0f * float(height), uint32_t(dst), x, y, w, h);
  }
  uint32_t k = ds >> 20;
  // The origins are checked before the clipping, as the subtractions below would wrap for an
  // origin outside the surface.
  if (S.format != D.format || x >= D.width || y >= D.height || sx >= S.width || sy >= S.height) return 0;
  uint32_t w = std::min(width, D.width - x);
  // Cut to the whole blocks left in the source: width 1280, sx = 1000, k = 2 and w = 200 would
  // need 400 texels, but 280 remain, so w becomes 140. Fewer than k left gives 0, and the resolve
  // returns.
  if (uint64_t(sx) + uint64_t(k) * w > S.width) w = (S.width - sx) / k;
  uint32_t h = std::min(height, D.height - y);
  if (uint64_t(sy) + uint64_t(k) * h > S.height) h = (S.height - sy) / k;
  if (!w || !h) return 0;
  if (k >= 2) {
    if (!ld_downsample_pipeline(uint32_t(src), sx, sy, k, uint32_t(dst), x, y, w, h)) return 0;
    // ld_downsample_pipeline does not record the write itself, unlike copy_region and
    // ld_scaled_blit.
    ld_record_write(D, kWriteCopied);
    return 1;
  }
  copy_region(uint32_t(src), sx, sy, uint32_t(dst), x, y, w, h);
  if (FILE* f = ld_draw_csv_armed()) {
    std::fprintf(f, "#resolve,%u,%u:0x%X,%u:0x%X,%u,%u,%ux%u\n", ld_frame_counter, src_loc, src_offset, dst_loc,
                 dst_offset, sx, sy, w, h);
    std::fflush(f);
  }
  return 1;
}

void ld_resolve_display_buffer_impl(uint32_t src_loc, uint32_t src_offset, uint32_t dst_loc, uint32_t dst_offset) {
  if (!ld_engine_up.load(std::memory_order_acquire) || !ld_surface_count) return;
  for (uint32_t b = 0; b < 8; b++) {
    const LdDisplayBuffer db = ld_display_buffer(b);
    // Both addresses must match exactly; an address inside a buffer or surface is not enough. No
    // pixels are copied here, the pair is only handed to ld_display_buffer_resolved.
    if (!db.valid || db.location != dst_loc || db.offset != dst_offset) continue;
    for (uint32_t i = 0; i < ld_surface_count; i++) {
      const LdSurface& s = ld_surfaces[i];
      if (!s.color || s.location != src_loc || s.offset != src_offset) continue;
      if (ld_display_buffer_resolved(b, db, i))
        std::fprintf(stderr, "[live-draw] display buffer %u resolves from surface %u (0x%X)\n", b, i, src_offset);
      return;
    }
  }
}

// Null until a scaled blit pipeline has first been asked for.
GpuRootSignature* ld_blit_root_signature() { return g_blit_root; }

GpuPipelineState* ld_scaled_blit_pso(uint32_t format) {
  for (auto& p : g_blit_pipes)
    if (p.pso && p.format == format) return p.pso;
  if (!g_blit_root && !(g_blit_root = make_root(4, kVisAll, true))) return nullptr;
  GpuBlob *vs = nullptr, *ps = nullptr;
  std::string why;
  // The length leaves out the terminating zero of the array.
  if (!ld_compile_stage(kScaledBlit, sizeof kScaledBlit - 1, "scaled_blit", "vs", "vs_5_0", 0, &vs, &why) ||
      !ld_compile_stage(kScaledBlit, sizeof kScaledBlit - 1, "scaled_blit", "ps", "ps_5_0", 0, &ps, &why)) {
    std::fprintf(stderr, "[scaled-blit] shader compile failed: %s\n", why.c_str());
    // The vertex stage may have compiled before the pixel stage failed.
    if (vs) vs->Release();
    return nullptr;
  }
  GpuPipelineState* pso = nullptr;
  GpuResult r = ld_make_blit_pipe(g_blit_root, vs, ps, format, true, &pso);
  vs->Release();
  ps->Release();
  if (gpu_failed(r)) {
    std::fprintf(stderr, "[scaled-blit] PSO failed hr=0x%08lX\n", hex32(r));
    return nullptr;
  }
  // A pipeline placed here stays owned by the array, so callers must not release what this
  // function returns.
  for (auto& p : g_blit_pipes)
    if (!p.pso) {
      p = {format, pso};
      return pso;
    }
  // The release is deferred because the caller is about to record a draw with this pipeline.
  ld_defer_release(pso);  // four formats cached already: this one serves this call only
  return pso;
}

int ld_scaled_blit(uint32_t src, float sx, float sy, float sw, float sh, uint32_t dst, uint32_t x, uint32_t y,
                   uint32_t w, uint32_t h) {
  ld_bindings_lost();
  // Written as !(sw > 0) so that NaN is refused along with zero and negative sizes.
  if (src >= ld_surface_count || dst >= ld_surface_count || !ld_surfaces[src].color || !ld_surfaces[dst].color ||
      !(sw > 0) || !(sh > 0) || !w || !h)
    return 0;
  if (!scaled_draw(src, sx, sy, sw, sh, ld_rtv(dst + 2), ld_surfaces[dst].format, x, y, w, h)) return 0;
  ld_record_write(ld_surfaces[dst], kWriteCopied);
  static report_cap cap{4};
  if (cap.take())
    std::fprintf(stderr, "[scaled-blit] surf %u (%.0f,%.0f %.0fx%.0f) -> surf %u (%u,%u %ux%u)\n", src, double(sx),
                 double(sy), double(sw), double(sh), dst, x, y, w, h);
  return 1;
}

// Stretches the whole surface over the given view. The target need not be in the table, so no
// write is recorded, and src must be a valid slot because it is not checked here.
bool ld_scaled_blit_to_rtv(uint32_t src, GpuCpuHandle rtv, uint32_t format, uint32_t width, uint32_t height) {
  const LdSurface& s = ld_surfaces[src];
  return scaled_draw(src, 0, 0, float(s.width), float(s.height), rtv, format, 0, 0, width, height);
}

int ld_downsample_pipeline(uint32_t src, uint32_t sx, uint32_t sy, uint32_t k, uint32_t dst, uint32_t x, uint32_t y,
                           uint32_t w, uint32_t h) {
  ld_bindings_lost();
  uint32_t format = ld_surfaces[dst].format;
  FormatPipe* pair = nullptr;
  for (auto& p : g_down_pipes) {
    // Entries fill from the front, so a pipeline for this format is met before the first free
    // entry. With four other formats stored the downsample gives up and returns 0.
    if (!p.pso || p.format == format) {
      pair = &p;
      break;
    }
  }
  if (!pair) return 0;
  if (!pair->pso) {
    static report_cap cap{8};
    GpuResult r = kGpuFail;
    GpuBlob *vs = nullptr, *ps = nullptr;
    std::string why;
    if (ld_compile_stage(kDownsample, sizeof kDownsample - 1, "ld_downsample", "vs", "vs_5_0", 1u << 15, &vs, &why) &&
        ld_compile_stage(kDownsample, sizeof kDownsample - 1, "ld_downsample", "ps", "ps_5_0", 1u << 15, &ps, &why)) {
      if (!g_down_root) g_down_root = make_root(5, kVisPixel, false);
      if (g_down_root) r = ld_make_blit_pipe(g_down_root, vs, ps, format, false, &pair->pso);
    }
    if (vs) vs->Release();
    if (ps) ps->Release();
    if (gpu_failed(r) || !pair->pso) {
      // The entry stays free after a failure, so the next call tries to build the pipeline again.
      pair->pso = nullptr;
      if (cap.take())
        std::fprintf(stderr, "[live-draw] downsample pipeline for format %u failed hr=0x%08lX\n", format, hex32(r));
      return 0;
    }
    pair->format = format;
  }
  uint64_t table = single_table(src + 1);
  if (!table) return 0;
  const LdSurface& s = ld_surfaces[src];
  // The order must match the cbuffer in kDownsample: source origin, target origin, then k, five
  // values in a row.
  int32_t c[5] = {int32_t(sx), int32_t(sy), int32_t(x), int32_t(y), int32_t(k)};
  ld_transition(s.color, kStateRenderTarget, kStatePixelShaderResource);
  ld_draw_cover(ld_rtv(dst + 2), pair->pso, g_down_root, c, 5, table, x, y, w, h);
  ld_transition(s.color, kStatePixelShaderResource, kStateRenderTarget);
  return 1;
}

// Gives the three colour bytes of one texel and drops alpha. Half floats have no upper limit of 1,
// so they are squeezed by v / (1 + v).
void ld_ppm_pixel(const uint8_t* texel, bool half_float, uint8_t out[3]) {
  if (!half_float) {
    std::memcpy(out, texel, 3);
    return;
  }
  for (int i = 0; i < 3; i++) {
    uint16_t hv = uint16_t(texel[2 * i] | (texel[2 * i + 1] << 8));
    float v;
    uint32_t e = (hv >> 10) & 31, m = hv & 0x3FF;
    // Negative values become 0, which also keeps 1 + v away from zero. Infinity and NaN become
    // 65504, the largest half, which comes out as 255.
    if (hv & 0x8000)
      v = 0;
    else if (e == 31)
      v = 65504.0f;
    else if (e == 0)
      v = std::ldexp(float(m), -24);
    else
      v = std::ldexp(float(m | 0x400), int(e) - 25);
    out[i] = uint8_t(int(v / (1 + v) * 255 + 0.5f));
  }
}

// Returns the number of pixels that are not black, or -1 when nothing could be read back.
int64_t ld_write_ppm(const char* path, const LdSurface* s) {
  if (!s || !s->color || !s->width || !s->height || !ld_engine_up.load(std::memory_order_acquire)) return -1;
  uint32_t texel = s->format == kFmtR16G16B16A16Float ? 8 : 4;
  // The platform wants rows of a texture copy to start at multiples of 256 bytes: 1000 texels of 4
  // bytes take 4096 instead of 4000, while 1280 texels keep their 5120.
  uint32_t pitch = (s->width * texel + 255) & ~255u;
  GpuResourceDesc d{kDimBuffer, 0, uint64_t(pitch) * s->height, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  GpuResource* buf = nullptr;
  if (gpu_failed(ld.device->CreateCommittedResource(kHeapReadback, &d, kStateCopyDest, nullptr, &buf))) return -1;
  ld_transition(s->color, kStateRenderTarget, kStateCopySource);
  GpuCopyLocation dst{buf, true, 0, {0, s->format, s->width, s->height, 1, pitch}};
  GpuCopyLocation src{s->color, false, 0, {}};
  ld.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  ld_transition(s->color, kStateCopySource, kStateRenderTarget);
  // The copy is only recorded so far; the buffer has nothing to show until the list has run.
  live_draw_flush(kFlushReadback);
  void* mapped = nullptr;
  // Checked again because the engine may have gone down during the flush.
  if (!ld_engine_up.load(std::memory_order_acquire) || gpu_failed(buf->Map(0, nullptr, &mapped)) || !mapped) {
    buf->Release();
    return -1;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(mapped);
  // An open capture stream takes the image instead of the path and is left open, so successive
  // images follow one another in it.
  FILE* f = ld_capture_stream;
  bool opened = false;
  if (!f) {
    const uint8_t* probe = bytes + uint64_t(pitch) * (s->height / 4) + uint64_t(s->width / 4) * texel;
    std::fprintf(stderr, "[dump-raw] %s fmt=%d texel=%u bytes:", path ? path : "", int(s->format), texel);
    for (int i = 0; i < 16; i++) std::fprintf(stderr, " %02X", probe[i]);
    std::fputc('\n', stderr);
    // With no path, or a file that cannot be opened, no image is written but the pixels are still
    // counted.
    f = path ? std::fopen(path, "wb") : nullptr;
    opened = f != nullptr;
  }
  if (f) std::fprintf(f, "P6\n%u %u\n255\n", s->width, s->height);
  int64_t count = 0;
  std::vector<uint8_t> row(size_t(s->width) * 3);
  for (uint32_t y = 0; y < s->height; y++) {
    for (uint32_t x = 0; x < s->width; x++) {
      uint8_t* px = &row[size_t(x) * 3];
      // Rows are found by the padded pitch, while the image is written without the padding.
      ld_ppm_pixel(bytes + uint64_t(y) * pitch + uint64_t(x) * texel, texel == 8, px);
      if (px[0] | px[1] | px[2]) count++;
    }
    if (f) std::fwrite(row.data(), 1, row.size(), f);
  }
  if (opened) {
    std::fclose(f);
    std::fprintf(stderr, "[live-draw] wrote %s\n", path);
  }
  // An empty range tells the driver that the CPU changed nothing in the buffer.
  GpuRange none{0, 0};
  buf->Unmap(0, &none);
  buf->Release();
  return count;
}
