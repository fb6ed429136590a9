#include "render_legacy/texture_cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/guest_mem.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/legacy_diag.h"
#include "render_legacy/replay_probes.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/texture_layout.h"
#include "render_legacy/texture_units.h"
#include "render_legacy/vp_draw.h"

LegacyTextureCache legacy_texture_cache{};

namespace {

LegacyState& S = g_legacy;
LegacyTextureCache& C = legacy_texture_cache;

const env_cached<bool> kScreenAsTex{[] {
  const char* v = env_str("SCREEN_AS_TEX");
  return !v || std::atoi(v) != 0;
}};

GpuCpuHandle srv_at(uint32_t index) {
  GpuCpuHandle h = S.srv_heap->GetCPUDescriptorHandleForHeapStart();
  h.ptr += uint64_t(index) * S.srv_increment;
  return h;
}

void null_view(uint32_t index) {
  GpuSrvDesc d{kFmtR8G8B8A8Unorm, kDefaultComponentMapping, 0, 1, 0};
  S.device->CreateShaderResourceView(nullptr, &d, srv_at(index));
}

bool served_format(uint32_t code) {
  return code == 0x81 || code == 0x85 || code == 0x86 || code == 0x87 || code == 0x88 || code == 0x8B;
}

void barrier(GpuResource* r, uint32_t before, uint32_t after) {
  GpuBarrier b{r, kAllSubresources, before, after};
  S.list->ResourceBarrier(1, &b);
}

// Converts and copies the unit's guest texture into entry e; false leaves it
// unvalidated (the unit gets the null view).
bool upload(LegacyTextureEntry& e, const LegacyTexBinding& b, const TextureLayout& l, uint32_t cube) {
  e.last_used = C.frame_count;
  uint32_t faces = cube ? 6 : 1;
  uint64_t stride = legacy_face_stride(b, l, cube);
  uint32_t a = b.ea;
  // Every face is read from guest memory: the whole range must be there first.
  if (!vm_base || !guest_range_ok(a, stride * (faces - 1) + l.total)) return false;
  uint64_t pitch = (uint64_t(l.host_row_bytes) + 255) & ~uint64_t(255);
  uint64_t bytes = faces * pitch * l.rows;
  uint32_t host_format = rsx_texture_host_format(l);
  bool kept = e.texture && e.width == b.width && e.height == b.height && e.format == b.format && e.cube == cube;
  if (!kept) {
    if (e.texture) e.texture->Release(), e.texture = nullptr;
    if (e.upload) e.upload->Release(), e.upload = nullptr;
    e.validated = 0;
    GpuResourceDesc d{kDimTexture2D, 0, b.width, b.height, uint16_t(faces), 1, host_format, 1, 0, kLayoutUnknown, 0};
    if (gpu_failed(S.device->CreateCommittedResource(kHeapDefault, &d, kStateCopyDest, nullptr, &e.texture))) {
      e.texture = nullptr;
      return false;
    }
  }
  if (!C.shared_upload) {
    GpuResourceDesc d{kDimBuffer, 0, kLegacyTexUploadBytes, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
    void* p = nullptr;
    if (!gpu_failed(S.device->CreateCommittedResource(kHeapUpload, &d, kStateGenericRead, nullptr, &C.shared_upload))) {
      if (gpu_failed(C.shared_upload->Map(0, nullptr, &p)) || !p) C.shared_upload->Release(), C.shared_upload = nullptr;
      else C.shared_ptr = static_cast<uint8_t*>(p);
    } else {
      C.shared_upload = nullptr;
    }
  }
  uint32_t slot = S.frame_index & 1;
  uint64_t place = (C.fill[slot] + 511) & ~uint64_t(511);
  GpuResource* src = nullptr;
  uint8_t* mem = nullptr;
  uint64_t base = 0;
  bool own = false;
  if (C.shared_upload && place + bytes <= kLegacyTexUploadBytes / 2) {
    C.fill[slot] = place + bytes;
    base = slot * (kLegacyTexUploadBytes / 2) + place;
    src = C.shared_upload, mem = C.shared_ptr + base;
  } else {
    if (e.upload && e.upload->GetDesc().Width != bytes) e.upload->Release(), e.upload = nullptr;
    GpuResourceDesc d{kDimBuffer, 0, bytes, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
    if (!e.upload && gpu_failed(S.device->CreateCommittedResource(kHeapUpload, &d, kStateGenericRead, nullptr, &e.upload))) {
      e.upload = nullptr;
      return false;
    }
    void* p = nullptr;
    if (gpu_failed(e.upload->Map(0, nullptr, &p)) || !p) return false;
    src = e.upload, mem = static_cast<uint8_t*>(p), own = true;
  }
  legacy_set_debug_name(e.texture, "gtex 0x%08X fmt %02X %ux%u%s", a, b.format, b.width, b.height, cube ? " cube" : "");
  int rgba = rsx_tex_rgba_mode();
  for (uint32_t f = 0; f < faces; ++f)
    texture_unswizzle(mem + f * pitch * l.rows, uint32_t(pitch), vm_base + a + f * stride, b.width, b.height, l, rgba);
  if (own) e.upload->Unmap(0, nullptr);
  if (kept) barrier(e.texture, kStatePixelShaderResource, kStateCopyDest);
  for (uint32_t f = 0; f < faces; ++f) {
    GpuCopyLocation dst{e.texture, false, f, {}};
    GpuCopyLocation from{src, true, 0, {base + f * pitch * l.rows, host_format, b.width, b.height, 1, uint32_t(pitch)}};
    S.list->CopyTextureRegion(&dst, 0, 0, 0, &from, nullptr);
  }
  barrier(e.texture, kStateCopyDest, kStatePixelShaderResource);
  e.data_address = a, e.ea = b.ea, e.width = b.width, e.height = b.height, e.format = b.format, e.cube = cube;
  e.validated = 1;
  legacy_texture_hash(a, l.total, &e.hash);
  ++C.uploads;
  return true;
}

bool screen_sized(const LegacyTexBinding& b) {
  return C.frame_copy && kScreenAsTex.get() && b.width == S.width && b.height == S.height;
}

void frame_copy_view(const DrawRecord& r, uint32_t u, uint32_t index) {
  GpuSrvDesc d{kFmtR8G8B8A8Unorm, kDefaultComponentMapping, 0, 1, 0};
  S.device->CreateShaderResourceView(C.frame_copy, &d, srv_at(index));
  if (C.screentex_lines < 3) {
    ++C.screentex_lines;
    std::fprintf(stderr, "[SCREENTEX] bound frame copy at unit %d for fp=0x%X (%ux%u)\n", int(u), r.fp, r.tex[u].width,
                 r.tex[u].height);
  }
}

}  // namespace

void legacy_screen_as_texture(uint32_t back_index) {
  if (!kScreenAsTex.get() || !S.device || !S.list || back_index > 1 || !S.back_buffers[back_index]) return;
  if (!C.frame_copy) {
    GpuResourceDesc d{kDimTexture2D, 0, S.width, S.height, 1, 1, kFmtR8G8B8A8Unorm, 1, 0, kLayoutUnknown, 0};
    if (gpu_failed(S.device->CreateCommittedResource(kHeapDefault, &d, kStatePixelShaderResource, nullptr, &C.frame_copy))) {
      C.frame_copy = nullptr;
      return;
    }
  }
  GpuResource* bb = S.back_buffers[back_index];
  GpuBarrier to[2] = {{bb, kAllSubresources, kStateRenderTarget, kStateCopySource},
                      {C.frame_copy, kAllSubresources, kStatePixelShaderResource, kStateCopyDest}};
  S.list->ResourceBarrier(2, to);
  GpuCopyLocation dst{C.frame_copy, false, 0, {}};
  GpuCopyLocation src{bb, false, 0, {}};
  S.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  GpuBarrier back[2] = {{bb, kAllSubresources, kStateCopySource, kStateRenderTarget},
                        {C.frame_copy, kAllSubresources, kStateCopyDest, kStatePixelShaderResource}};
  S.list->ResourceBarrier(2, back);
}

void legacy_texture_cache_new_frame() {
  for (LegacyTextureEntry& e : C.entries) e.validated = 0;
}

namespace {

LegacyTextureEntry* lookup(const LegacyTexBinding& b, uint32_t cube) {
  if (!b.width || !b.height || !vm_base || !S.srv_heap || !S.device || !S.list) return nullptr;
  TextureLayout l;
  rsx_texture_layout_basic(b.format, b.width, b.height, &l);
  LegacyTextureEntry* victim = nullptr;
  for (LegacyTextureEntry& e : C.entries) {
    if (e.texture && e.ea == b.ea && e.width == b.width && e.height == b.height && e.format == b.format &&
        e.cube == cube) {
      e.last_used = C.frame_count;
      if (e.validated) return &e;
      uint32_t h = 0;
      ++C.checks;
      if (legacy_texture_hash(e.data_address, l.total, &h) && h == e.hash) {
        e.validated = 1;
        return &e;
      }
      return upload(e, b, l, cube) ? &e : nullptr;
    }
    if (e.validated) continue;
    if (!victim || (victim->texture && (!e.texture || e.last_used < victim->last_used))) victim = &e;
  }
  if (!victim) return nullptr;
  return upload(*victim, b, l, cube) ? victim : nullptr;
}

}  // namespace

// PERF's "tex" bucket: the time of the guest-texture path and its calls.
LegacyTextureEntry* legacy_texture_lookup(const LegacyTexBinding& b, uint32_t cube) {
  if (!legacy_perf_enabled()) return lookup(b, cube);
  int64_t t0 = legacy_diag_counter();
  LegacyTextureEntry* e = lookup(b, cube);
  legacy_perf.tex += legacy_perf_seconds_since(t0);
  legacy_perf.tex_calls++;
  return e;
}

void legacy_resolve_unit(DrawRecord& r, uint32_t position, uint32_t u) {
  uint32_t index = kLegacyRecordSrvBase + 16 * position + u;
  r.tex_rt[u] = -1;
  const LegacyTexBinding& b = r.tex[u];
  if (!b.bound) return null_view(index);
  if (b.offset) {
    int z = legacy_zeta_slot(b.offset);
    int t = legacy_offscreen_slot(b.offset);
    bool depth_copy = t >= 0 && z >= 0;
    if (!depth_copy && screen_sized(b)) return frame_copy_view(r, u, index);
    // A depth copy, or render to texture (the sub-viewport captures, when they exist,
    // come before the latter).
    if (t >= 0) {
      if (depth_copy) r.tex_zeta[u] = z;
      r.tex_rt[u] = t;
      GpuSrvDesc d{S.color_targets[t].format, kDefaultComponentMapping, 0, 1, 0};
      return S.device->CreateShaderResourceView(S.color_targets[t].resource, &d, srv_at(index));
    }
  } else if (screen_sized(b)) {
    return frame_copy_view(r, u, index);
  }
  if (b.ea && served_format(b.format & 0x9F)) {
    uint32_t cube = b.cube && (legacy_cube_texture(r) >> u & 1);
    if (LegacyTextureEntry* e = legacy_texture_lookup(b, cube)) {
      TextureLayout l;
      rsx_texture_layout_basic(b.format, b.width, b.height, &l);
      GpuSrvDesc d{rsx_texture_host_format(l), legacy_texture_view_mapping(b.remap, b.format), 0, 1, 0};
      return S.device->CreateShaderResourceView(e->texture, &d, srv_at(index));
    }
  }
  null_view(index);
}

void legacy_texture_prepass() {
  legacy_texture_cache_new_frame();
  ++C.frame_count;
  uint32_t n = S.record_count < kLegacyRecords ? S.record_count : kLegacyRecords;
  bool timed = legacy_perf_enabled();
  int64_t t0 = timed ? legacy_diag_counter() : 0;
  for (uint32_t r = 0; r < n; ++r) {
    DrawRecord& rec = S.records[r];
    if (!rec.is_vp || rec.is_clear) continue;
    for (uint32_t u = 0; u < 16; ++u) legacy_resolve_unit(rec, r, u);
  }
  if (timed) legacy_perf.srv += legacy_perf_seconds_since(t0);
}
