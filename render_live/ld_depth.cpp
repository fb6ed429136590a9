// Depth tracking per zeta buffer, its snapshots, depth resolves and the 2D engine's
// zeta-buffer test.
#include "render_live/ld_depth.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/env.h"
#include "core/report.h"
#include "render_live/ld_draw_trace.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_surfaces.h"
#include "render_live/live_draw.h"

// Gives each guest zeta buffer, known by location and offset, its own depth texture and a snapshot
// of it that shaders can sample. ld_zeta_track finds or builds the entry and returns its index
// plus 1, with 0 meaning the caller must use the shared depth. That number also picks the
// depth-stencil view, while the shader views are placed by the plain index. ld_zeta_snapshot_ring
// refreshes the snapshot by a compute pass when it is marked stale, and ld_resolve_depth_impl
// draws from the snapshot into a colour surface. Entries stay in place until ld_depth_reset.
LdZetaBuffer ld_zeta[kLdZetaSlots]{};
// Raised only after an entry's depth texture exists, so a failed first creation leaves no entry
// behind.
uint32_t ld_zeta_count = 0;

namespace {

int g_tracking = -1;  // -1 not read yet
GpuPipelineState* g_resolve_pso = nullptr;
// Limits the resolve log to the first four.
uint32_t g_resolves = 0;

unsigned long hex32(GpuResult r) { return static_cast<unsigned long>(uint32_t(r)); }

// The depth-resolve pixel shader: the snapshot's depth as 24 bits, most significant
// byte in red, as the bytes of an RGBA8 pixel. In 32-bit floats 1.0 x 16777215 + 0.5
// rounds up to 2^24, whose low 24 bits are 0: the value is capped at 0xFFFFFF.
const char kDepthResolvePs[] =
    "float4 ps(V i) : SV_Target {\n"
    "  float z = saturate(t0.SampleLevel(s0, i.uv, 0).r);\n"
    "  uint d = min((uint)(z * 16777215.0 + 0.5), 16777215u);\n"
    "  return float4((d >> 16) & 255, (d >> 8) & 255, d & 255, 0) / 255.0;\n"
    "}\n";

bool tracking_on() {
  if (g_tracking < 0) {
    g_tracking = env_set("RSX_NO_ZETA_TRACK") ? 0 : 1;
    std::fprintf(stderr, "[zetatrack] live per-zeta depth %s\n", g_tracking ? "ON" : "OFF (legacy shared target)");
  }
  return g_tracking == 1;
}

GpuResult make_depth(uint32_t w, uint32_t h, GpuResource** out) {
  // Typeless, because the same texture is written through a depth-stencil view and read through a
  // float view by the snapshot pass.
  GpuResourceDesc d{kDimTexture2D, 0, w, h, 1, 1, kFmtR32G8X24Typeless, 1, 0, kLayoutUnknown,
                    kResFlagAllowDepthStencil};
  // Matches the 1.0 and 0 that ld_zeta_track clears to, which lets the driver use its fast clear.
  GpuClearValue cv{kFmtD32FloatS8X24Uint, {0, 0, 0, 0}, 1.0f, 0};
  return ld.device->CreateCommittedResource(kHeapDefault, &d, kStateDepthWrite, &cv, out);
}

GpuResult make_snapshot(uint32_t w, uint32_t h, GpuResource** out) {
  // The compute pass writes this texture, so it needs unordered access. It takes no clear value,
  // which is allowed only for render targets and depth buffers.
  GpuResourceDesc d{kDimTexture2D, 0, w, h, 1, 1, kFmtR32Float, 1, 0, kLayoutUnknown, kResFlagAllowUnorderedAccess};
  return ld.device->CreateCommittedResource(kHeapDefault, &d, kStateUnorderedAccess, nullptr, out);
}

// The snapshot's two views: what shaders sample (red in every colour channel, alpha
// one) and the snapshot pass's output.
void snapshot_views(uint32_t i) {
  LdZetaBuffer& z = ld_zeta[i];
  GpuSrvDesc srv{kFmtR32Float, 0x1A00, 0, 1, 0};
  // The descriptor places depend only on i, so a rebuilt snapshot overwrites the views of the one
  // it replaces. This must run after each snapshot creation.
  ld.device->CreateShaderResourceView(z.snapshot, &srv, ld_srv_cpu(kLdZetaSnapshotView + i));
  GpuUavDesc uav{kFmtR32Float};
  ld.device->CreateUnorderedAccessView(z.snapshot, &uav, ld_srv_cpu(kLdZetaUavView + i));
}

// Each side only grows: 1280x720 asked for 1024x768 becomes 1280x768. If creation fails, the old
// snapshot and its views stay in use.
void grow_snapshot(uint32_t i, uint32_t w, uint32_t h) {
  LdZetaBuffer& z = ld_zeta[i];
  uint32_t nw = std::max(z.clip_width, w), nh = std::max(z.clip_height, h);
  GpuResource* fresh = nullptr;
  if (gpu_failed(make_snapshot(nw, nh, &fresh))) {
    std::fprintf(stderr, "[zetatrack] snapshot grow failed %u:0x%X %ux%u\n", z.location, z.offset, nw, nh);
    return;
  }
  std::fprintf(stderr, "[zetatrack] snapshot %u:0x%X grown %ux%u -> %ux%u\n", z.location, z.offset, z.clip_width,
               z.clip_height, nw, nh);
  // Commands already recorded may still read the old texture, so its release is deferred.
  ld_defer_release(z.snapshot);
  z.snapshot = fresh;
  z.clip_width = nw;
  z.clip_height = nh;
  z.snapshot_state = kStateUnorderedAccess;
  snapshot_views(i);
  // The new texture is empty. A snapshot that was valid becomes stale, so the next request copies
  // the depth again.
  if (z.snapshot_valid) {
    z.snapshot_stale = 1;
    z.snapshot_valid = 0;
  }
}

// The size a zeta buffer covers: its clip, a zero side taken from the backing.
void covered(const LdZetaBuffer& z, uint32_t* w, uint32_t* h) {
  *w = z.clip_width ? z.clip_width : z.backing_width;
  *h = z.clip_height ? z.clip_height : z.backing_height;
}

bool inside(const LdZetaBuffer& z, uint32_t location, uint32_t offset) {
  if (!z.depth || z.location != location || z.offset > offset) return false;
  uint32_t w, h;
  covered(z, &w, &h);
  // The end is exclusive and computed in 64 bits. A 1280x720 buffer covers 0x384000 bytes, so an
  // address exactly that far past its start is outside.
  return uint64_t(offset) < uint64_t(z.offset) + uint64_t(w) * h * 4;
}

GpuPipelineState* resolve_pipeline() {
  if (g_resolve_pso) return g_resolve_pso;
  // The scaled-blit pipeline is asked for but not used here. A failure anywhere in this function
  // leaves the cached pointer null, so the next resolve tries again.
  if (!ld_scaled_blit_pso(kFmtR8G8B8A8Unorm) || !ld_blit_root_signature()) return nullptr;
  const std::string text = std::string(kLdBlitCommonHlsl) + kDepthResolvePs;
  GpuBlob *vs = nullptr, *ps = nullptr;
  std::string why;
  if (!ld_compile_stage(text.data(), text.size(), "depth_resolve", "vs", "vs_5_0", 0, &vs, &why) ||
      !ld_compile_stage(text.data(), text.size(), "depth_resolve", "ps", "ps_5_0", 0, &ps, &why)) {
    std::fprintf(stderr, "[depth-resolve] shader compile failed: %s\n", why.empty() ? "?" : why.c_str());
    // When the pixel stage is the one that failed, the vertex blob already exists and must be
    // released.
    if (vs) vs->Release();
    return nullptr;
  }
  GpuResult r = ld_make_blit_pipe(ld_blit_root_signature(), vs, ps, kFmtR8G8B8A8Unorm, true, &g_resolve_pso);
  vs->Release();
  ps->Release();
  if (gpu_failed(r)) {
    std::fprintf(stderr, "[depth-resolve] PSO failed hr=0x%08lX\n", hex32(r));
    g_resolve_pso = nullptr;
  }
  return g_resolve_pso;
}

}  // namespace

void ld_depth_reset() {
  std::memset(ld_zeta, 0, sizeof ld_zeta);
  ld_zeta_count = 0;
  // Back to unread, so the next track call looks at RSX_NO_ZETA_TRACK again.
  g_tracking = -1;
  g_resolve_pso = nullptr;
  g_resolves = 0;
}

uint32_t ld_zeta_track(uint32_t location, uint32_t offset, uint32_t cw, uint32_t ch) {
  // 1.
  if (!tracking_on() || !ld.device) return 0;
  // 2.
  uint32_t bw = std::max(cw, ld.width), bh = std::max(ch, ld.height);
  // 3.
  uint32_t i = 0;
  while (i < ld_zeta_count && !(ld_zeta[i].location == location && ld_zeta[i].offset == offset)) i++;
  const bool is_new = i == ld_zeta_count;
  if (!is_new) {
    LdZetaBuffer& z = ld_zeta[i];
    if (z.depth && z.backing_width >= bw && z.backing_height >= bh) {
      if (z.snapshot) {
        // Capped to the backing, so the snapshot is never asked to cover pixels the depth texture
        // lacks.
        uint32_t w = std::min(cw, z.backing_width), h = std::min(ch, z.backing_height);
        if (z.clip_width < w || z.clip_height < h) grow_snapshot(i, w, h);
      }
      z.last_frame = ld_frame_counter;
      return i + 1;
    }
    // Outgrown, or left without depth by a failed rebuild: made again, never answered
    // with a view of what was released.
    uint32_t nw = std::max(z.backing_width, bw), nh = std::max(z.backing_height, bh);
    if (z.depth)
      std::fprintf(stderr, "[zetatrack] live zeta %u:0x%X outgrown %ux%u -> %ux%u\n", location, offset,
                   z.backing_width, z.backing_height, nw, nh);
    ld_defer_release(z.depth);
    ld_defer_release(z.snapshot);
    // If the rebuild below fails, the entry keeps its address but has no depth. inside() then
    // rejects it, and the next track call builds it again.
    z.depth = z.snapshot = nullptr;
    bw = nw;
    bh = nh;
  } else if (ld_zeta_count >= kLdZetaSlots) {
    // No entry is evicted: a new address gets the shared depth once the table is full.
    std::fprintf(stderr, "[zetatrack] live cache full; shared fallback\n");
    return 0;
  }
  LdZetaBuffer& z = ld_zeta[i];
  // 4.
  GpuResource* depth = nullptr;
  GpuResult r = make_depth(bw, bh, &depth);
  if (gpu_failed(r)) {
    std::fprintf(stderr, "[zetatrack] live create failed %u:0x%X hr=0x%08lX; shared fallback\n", location, offset,
                 hex32(r));
    return 0;
  }
  if (is_new) z = LdZetaBuffer{};
  z.location = location;
  z.offset = offset;
  z.depth = depth;
  z.backing_width = bw;
  z.backing_height = bh;
  // With both marks at 0 a snapshot request returns 0 until the buffer is marked stale.
  z.snapshot_stale = z.snapshot_valid = 0;
  // A zero clip side means the whole backing: cw = 0 with bw = 1280 gives 1280.
  z.clip_width = std::min(cw ? cw : bw, bw);
  z.clip_height = std::min(ch ? ch : bh, bh);
  GpuDsvDesc dsv{kFmtD32FloatS8X24Uint};
  ld.device->CreateDepthStencilView(depth, &dsv, ld_dsv(i + 1));
  ld_bindings_lost();
  // 5.
  r = make_snapshot(z.clip_width, z.clip_height, &z.snapshot);
  if (gpu_failed(r)) {
    // The entry still serves depth testing, but snapshot requests return 0. Later track calls do
    // not retry the snapshot unless the depth is outgrown.
    z.snapshot = nullptr;
    std::fprintf(stderr, "[zetatrack] live snapshot create failed %u:0x%X %ux%u hr=0x%08lX; guest fallback\n",
                 location, offset, z.clip_width, z.clip_height, hex32(r));
  } else {
    z.snapshot_state = kStateUnorderedAccess;
    GpuSrvDesc dview{kFmtR32FloatX8X24Typeless, kDefaultComponentMapping, 0, 1, 0};
    ld.device->CreateShaderResourceView(depth, &dview, ld_srv_cpu(kLdZetaDepthView + i));
    snapshot_views(i);
  }
  // 7.
  ld.list->ClearDepthStencilView(ld_dsv(i + 1), kClearDepth | kClearStencil, 1.0f, 0, 0, nullptr);
  z.cleared = 1;
  std::fprintf(stderr, "[zetatrack] live new #%u %u:0x%X backing=%ux%u clip=%ux%u canvas=%ux%u\n", i, location, offset,
               bw, bh, cw, ch, ld.width, ld.height);
  if (is_new) ld_zeta_count = i + 1;
  z.last_frame = ld_frame_counter;
  return i + 1;
}

// Returns 1 when the snapshot can be sampled. n is the number ld_zeta_track returned, not an
// index.
int ld_zeta_snapshot_ring(uint32_t n) {
  // 1.
  ld_bindings_lost();
  if (n == 0 || n > ld_zeta_count) return 0;
  const uint32_t i = n - 1;
  LdZetaBuffer& z = ld_zeta[i];
  if (!z.snapshot || !z.depth || !ld.depth_snapshot_pso || !ld.depth_snapshot_root) return 0;
  // 2.
  if (!z.snapshot_stale) return int(z.snapshot_valid);
  // 3.
  uint32_t slots[16] = {};
  // The order matters: the depth input comes first and the output second, which the root table at
  // table + ld.srv_inc relies on.
  slots[0] = kLdZetaDepthView + i;
  slots[1] = kLdZetaUavView + i;
  uint64_t table = ld_descriptor_alloc(slots);
  if (!table) {
    std::fprintf(stderr, "[zetatrack] depth snapshot descriptor ring exhausted at frame %u\n", ld_frame_counter);
    // The stale mark stays, so the copy is tried again next time. Until then an older valid
    // snapshot is still offered.
    return int(z.snapshot_valid);
  }
  // 4.
  GpuBarrier in[2] = {{z.depth, kAllSubresources, kStateDepthWrite, kStateNonPixelShaderResource},
                      {z.snapshot, kAllSubresources, z.snapshot_state, kStateUnorderedAccess}};
  // A new snapshot is already in the unordered-access state, and a transition to the same state is
  // invalid, so only the depth barrier is sent.
  ld.list->ResourceBarrier(z.snapshot_state == kStateUnorderedAccess ? 1 : 2, in);
  GpuDescriptorHeap* heaps[2] = {ld.srv_heap, ld.sampler_heap};
  ld.list->SetDescriptorHeaps(2, heaps);
  ld.list->SetPipelineState(ld.depth_snapshot_pso);
  ld.list->SetComputeRootSignature(ld.depth_snapshot_root);
  ld.list->SetComputeRootDescriptorTable(0, {table});
  ld.list->SetComputeRootDescriptorTable(1, {table + ld.srv_inc});
  // Rounded up so that a partial block of eight pixels is still covered: 1280 gives 160 groups and
  // 1283 gives 161.
  ld.list->Dispatch((z.clip_width + 7) / 8, (z.clip_height + 7) / 8, 1);
  // 5.
  ld.list->UavBarrier(z.snapshot);
  GpuBarrier out[2] = {{z.depth, kAllSubresources, kStateNonPixelShaderResource, kStateDepthWrite},
                       {z.snapshot, kAllSubresources, kStateUnorderedAccess, kStatePixelShaderResource}};
  ld.list->ResourceBarrier(2, out);
  // Must agree with the barrier just recorded, since the next refresh uses it as the before state.
  z.snapshot_state = kStatePixelShaderResource;
  z.snapshot_stale = 0;
  z.snapshot_valid = 1;
  return 1;
}

int ld_find_zeta_surface(uint32_t location, uint32_t offset) {
  if (!ld_engine_up.load(std::memory_order_acquire)) return 0;
  // Only buffers tracked within the last two frames count: one last tracked in frame 100 still
  // matches in frame 102 but not in 103.
  for (uint32_t i = 0; i < ld_zeta_count; i++)
    if (inside(ld_zeta[i], location, offset) && ld_frame_counter - ld_zeta[i].last_frame <= 2) return 1;
  return 0;
}

// Returns 1 once the draw is recorded and 0 when the depth could not be resolved.
int ld_resolve_depth_impl(uint32_t src_loc, uint32_t src_offset, uint32_t src_pitch, uint32_t ds, uint32_t dt,
                          uint32_t dst_loc, uint32_t dst_offset, uint32_t dst_pitch, uint32_t x, uint32_t y,
                          uint32_t w, uint32_t h) {
  // 1.
  static const env_cached<int> on{[] { return env_on_unless_0("LD_DEPTH_RESOLVE") ? 1 : 0; }};
  if (!on.get() || !ld_engine_up.load(std::memory_order_acquire)) return 0;
  // src_pitch divides further down, and a zero step or size would leave nothing to draw.
  if (!src_pitch || !dst_pitch || !ds || !dt || !w || !h) return 0;
  // 2.
  uint32_t i = 0;
  while (i < ld_zeta_count && !inside(ld_zeta[i], src_loc, src_offset)) i++;
  if (i == ld_zeta_count) return 0;
  // 3.
  GpuPipelineState* pso = resolve_pipeline();
  if (!pso) return 0;
  // 4.
  ld_bindings_lost();
  // Refreshes the snapshot before its view is used, so the resolve sees the depth drawn so far.
  if (!ld_zeta_snapshot_ring(i + 1)) return 0;
  const LdZetaBuffer& z = ld_zeta[i];
  uint32_t W = z.clip_width ? z.clip_width : z.backing_width, H = z.clip_height ? z.clip_height : z.backing_height;
  if (!W || !H) return 0;
  // 5. The destination is exactly as wide as its pitch (or the rectangle) says.
  uint64_t wd = std::max<uint64_t>(uint64_t(x) + w, dst_pitch / 4), hd = uint64_t(y) + h;
  // The sums are 64-bit, so a huge x + w cannot wrap past this limit. A pitch of 5120 makes the
  // surface 1280 wide even when the rectangle ends at 640.
  if (wd > kLdSurfaceMaxSide || hd > kLdSurfaceMaxSide) return 0;
  int dst = -1;
  // The width must match exactly, but a taller surface will do; otherwise the surface table is
  // asked for one.
  for (uint32_t s = 0; s < ld_surface_count && dst < 0; s++) {
    const LdSurface& S = ld_surfaces[s];
    if (S.color && S.location == dst_loc && S.offset == dst_offset && S.width == wd && S.height >= hd &&
        S.format == kFmtR8G8B8A8Unorm)
      dst = int(s);
  }
  if (dst < 0) dst = surface_table_find_or_create(dst_loc, dst_offset, uint32_t(wd), uint32_t(hd), kFmtR8G8B8A8Unorm);
  if (dst < 0) return 0;
  LdSurface& D = ld_surfaces[dst];
  D.pitch = dst_pitch;
  // 6.
  uint32_t d = src_offset - z.offset;
  // inside() has ensured the offset is not negative. With a pitch of 5120, d = 5136 is row 1,
  // column 4.
  float col = float((d % src_pitch) / 4), row = float(d / src_pitch);
  // The steps are fixed point with 20 fraction bits: ds = 0x200000 is 2.0, so a width of 640 reads
  // 1280 source pixels.
  float sw = float(ds) / 1048576.0f * float(w), sh = float(dt) / 1048576.0f * float(h);
  uint64_t table = ld_single_view_table(kLdZetaSnapshotView + i);
  if (!table) return 0;
  // 7.
  float r[4] = {col / float(W), row / float(H), (col + sw) / float(W), (row + sh) / float(H)};
  ld_draw_cover(ld_rtv(uint32_t(dst) + 2), pso, ld_blit_root_signature(), r, 4, table, x, y, w, h);
  // 8.
  ld_record_write(D, kWriteCopied);
  if (g_resolves++ < 4)
    std::fprintf(stderr, "[depth-resolve] zeta %d %u:0x%X (%.0f,%.0f %.0fx%.0f of %ux%u) -> surf %u %u:0x%X (%u,%u %ux%u)\n",
                 int(i), src_loc, z.offset, double(col), double(row), double(sw), double(sh), W, H, uint32_t(dst),
                 dst_loc, dst_offset, x, y, w, h);
  ld_draw_csv_depth_resolve(src_loc, src_offset, dst_loc, dst_offset, w, h);
  return 1;
}
