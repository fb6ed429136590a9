// Texture and sampler binding.
#include "render_live/ld_bind.h"

#include <cfloat>
#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "core/report.h"
#include "host/gpu.h"
#include "render_live/ld_depth.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_surfaces.h"
#include "render_live/ld_texture_formats.h"
#include "render_live/ld_textures.h"
#include "render_live/live_draw.h"

LdBindCounters ld_bind_counters;

namespace {

uint64_t g_sampler_keys[kLdSamplerKeys];
uint32_t g_sampler_count = 0;
// Row i holds the 16 sampler slots that table i in the GPU heap was filled from. Rows from
// ld.sampler_tables upward are not in use.
uint32_t g_table_keys[kLdSamplerTables][16];

// A texture holding the top-left part of a surface. copied is the surface's write_count at the
// last copy, so a difference means the window is stale; stamp orders the windows by last use.
struct SurfaceWindow {
  GpuResource* texture;
  GpuResource* source;  // the surface texture it was made from
  uint32_t width, height, copied, stamp;
};
// Each surface has room for two window sizes, so a surface read at two sizes in turn does not
// recreate textures on each draw.
SurfaceWindow g_windows[kLdSurfaces][2];
uint32_t g_window_clock = 0;

// The first six fields are the key. An entry with a null texture records a failed creation, which
// keeps vertex_unit from trying again on each draw.
struct VtexEntry {
  uint32_t location, offset, format, width, height, pitch;
  GpuResource* texture;
  uint64_t hash;
  uint32_t frame;
};
VtexEntry g_vtex[kLdVtexEntries];
uint32_t g_vtex_count = 0;

// The enabled fragment units, kept while no texture register was written and the
// sampler cache was not reset.
struct UnitDecode {
  uint64_t instance, serial, generation;
  uint32_t units;
};
UnitDecode g_decode;
// Starting at 1 makes the zero-filled g_decode and g_units count as out of date, so the first use
// decodes them.
uint64_t g_bind_generation = 1;

// Each fragment unit's words as last decoded, with the decode and its sampler slot:
// draws mostly write a unit's registers again with what they held, or move only its
// offset, and neither needs another decode or sampler lookup.
constexpr uint32_t kUnitWords = 9;  // the unit's eight registers, then its third control word
struct UnitRecord {
  uint32_t words[kUnitWords];
  uint64_t generation;  // of the sampler cache that gave the slot; 0: nothing decoded yet
  RsxTextureInfo info;
  uint32_t sampler;
};
UnitRecord g_units[16];

// Answers the decoded unit and leaves its sampler slot in the record. There are three costs: an
// unchanged unit or a moved offset needs only the compare, other changes need a decode, and a
// sampler lookup follows only if the sampler's words changed.
const RsxTextureInfo& unit_record(uint32_t u) {
  UnitRecord& r = g_units[u];
  uint32_t w[kUnitWords];
#pragma GCC unroll 8
  // Units lie 32 bytes apart and words 4 bytes apart: word 3 of unit 2 is read at 0x1A00 + 64 + 12
  // = 0x1A4C. The ninth word sits in a separate array with 4 bytes per unit.
  for (uint32_t k = 0; k < 8; k++) w[k] = rsx_machine_reg(&rsx_machine, 0x1A00 + 32 * u + 4 * k);
  w[8] = rsx_machine_reg(&rsx_machine, 0x1840 + 4 * u);
  const bool known = r.generation == g_bind_generation;
  if (known && std::memcmp(w + 1, r.words + 1, sizeof w - 4) == 0) {
    // Only the offset moved: word 0 holds it and nothing else.
    r.words[0] = w[0], r.info.offset = w[0] & 0x7FFFFFFF;
    return r.info;
  }
  // The sampler key's words: the address (2), control 0 (3) and the filter (5).
  const bool same_sampler = known && w[2] == r.words[2] && w[3] == r.words[3] && w[5] == r.words[5];
  // same_sampler compares against the old words, so they may be overwritten only after it has been
  // worked out.
  std::memcpy(r.words, w, sizeof w);
  rsx_machine_get_texture(&rsx_machine, u, &r.info);
  if (!same_sampler) r.sampler = ld_sampler_slot(r.info.filter, r.info.address, r.info.control0);
  r.generation = g_bind_generation;
  return r.info;
}

uint32_t address_mode(uint32_t wrap) {
  switch (wrap) {
    case 1: return kAddrWrap;
    case 2: return kAddrMirror;
    case 4: return kAddrBorder;
    case 6: case 7: case 8: return kAddrMirrorOnce;
    default: return kAddrClamp;
  }
}

bool is_target(const int* targets, uint32_t n, int slot) {
  for (uint32_t k = 0; k < n; k++)
    if (targets[k] == slot) return true;
  return false;
}

// Keeps each surface slot once, since several units can read the same surface. The bound of 16
// protects the array; a slot beyond it is not recorded.
void add_sampled(LdTextureBinding* out, uint32_t slot) {
  for (uint32_t i = 0; i < out->sampled_count; i++)
    if (out->sampled[i] == slot) return;
  if (out->sampled_count < 16) out->sampled[out->sampled_count++] = slot;
}

// The surface a texture at (location, offset) reads, none of the draw's own targets:
// the one of the texture's exact size, else the most recently drawn.
int find_surface(uint32_t location, uint32_t offset, uint32_t width, uint32_t height, const int* targets,
                 uint32_t target_count) {
  int best = -1;
  for (uint32_t i = 0; i < ld_surface_count; i++) {
    const LdSurface& s = ld_surfaces[i];
    if (!s.color || s.location != location || s.offset != offset || is_target(targets, target_count, int(i))) continue;
    if (s.width == width && s.height == height) return int(i);
    // On equal drawn_at the earlier surface stays. The search runs on even with a candidate in
    // hand, because a later surface may still match the size exactly.
    if (best < 0 || s.drawn_at > ld_surfaces[best].drawn_at) best = int(i);
  }
  return best;
}

bool alias_debug() {
  static const env_cached<int> on{[] { return env_set("LD_ALIAS_DBG") ? 1 : 0; }};
  return on.get() != 0;
}

bool windows_on() {
  static const env_cached<int> on{[] {
    // Only the exact value "0" turns windows off. Unset, or any longer value such as "01", leaves
    // them on.
    int v = env_begins("LD_SWIN", '0') && env_str("LD_SWIN")[1] == 0 ? 0 : 1;
    std::fprintf(stderr, "[swin] %s (LD_SWIN)\n", v ? "on" : "off");
    return v;
  }};
  return on.get() != 0;
}

// An unlisted code gives 0, which equals neither of the surface sizes 4 and 8, so surface_window
// refuses such a texture.
uint32_t window_texel_bytes(uint32_t code) {
  switch (code) {
    case 0x81: return 1;
    case 0x82: case 0x83: case 0x84: case 0x8B: return 2;
    case 0x85: case 0x90: case 0x9C: case 0x9F: return 4;
    case 0x9A: return 8;
    case 0x9B: return 16;
    default: return 0;
  }
}

// A window of surface s for a texture smaller than it; the view slot, or 0 for the
// whole surface.
uint32_t surface_window(uint32_t s, const RsxTextureInfo& t) {
  LdSurface& surf = ld_surfaces[s];
  if (!surf.color || !t.width || !t.height) return 0;
  if (t.width == surf.width && t.height == surf.height) return 0;
  if (t.width > surf.width || (t.height > surf.height) || (t.width == surf.width && t.height > surf.height)) return 0;
  const uint32_t code = ld_format_code(t.format), tb = window_texel_bytes(code);
  const uint32_t sb = surf.format == kFmtR16G16B16A16Float ? 8 : 4;
  // With equal pitch and texel size, a texel lies at the same byte offset in both images, so the
  // texture is the surface's top-left corner. At pitch 5120 and 4 bytes, texel (10, 2) is at 2 *
  // 5120 + 40 = 10280 either way. If either differs, that no longer holds and the whole surface is
  // used.
  if (t.dimension != 2 || !(t.format & 0x20) || t.cube_map || !surf.pitch || t.pitch != surf.pitch || tb != sb) {
    static report_cap cap{24};
    if (alias_debug() && cap.take())
      std::fprintf(stderr,
                   "[alias-subrect] keep whole surface: tex %u:0x%08X fmt=0x%02X %ux%u pitch=%u (%u B/texel) vs "
                   "surface[%u] %ux%u pitch=%u (%u B/texel)\n",
                   t.in_main, t.offset, t.format, t.width, t.height, t.pitch, tb, s, surf.width, surf.height,
                   surf.pitch, sb);
    return 0;
  }
  SurfaceWindow* ws = g_windows[s];
  int w = -1;
  for (int k = 0; k < 2 && w < 0; k++)
    if (ws[k].texture && ws[k].source == surf.color && ws[k].width == t.width && ws[k].height == t.height) w = k;
  for (int k = 0; k < 2 && w < 0; k++)
    if (!ws[k].texture) w = k;
  // Neither window has this size and both are taken, so the one used longest ago is replaced.
  if (w < 0) w = ws[0].stamp <= ws[1].stamp ? 0 : 1;
  SurfaceWindow& win = ws[w];
  const uint32_t slot = kLdWindowSlotBase + 2 * s + uint32_t(w);
  if (!(win.texture && win.source == surf.color && win.width == t.width && win.height == t.height)) {
    // Commands already recorded may still read the old window, so its release is deferred until
    // they can no longer need it.
    ld_defer_release(win.texture);
    win = {};
    // Taking the surface's own description and changing only the size keeps the formats equal, as
    // the texture copy requires.
    GpuResourceDesc d = surf.color->GetDesc();
    d.Width = t.width, d.Height = t.height;
    GpuClearValue cv{d.Format, {0, 0, 0, 0}, 0, 0};
    if (gpu_failed(ld.device->CreateCommittedResource(kHeapDefault, &d, kStatePixelShaderResource, &cv, &win.texture))) {
      win.texture = nullptr;
      static report_cap cap{8};
      if (cap.take())
        std::fprintf(stderr, "[swin] create failed %u:0x%X %ux%u: whole surface bound\n", t.in_main, t.offset, t.width,
                     t.height);
      return 0;
    }
    // One less than the current count can never match below, so a new window is filled before its
    // first use.
    win.source = surf.color, win.width = t.width, win.height = t.height, win.copied = surf.write_count - 1;
    ld_write_srv(slot, win.texture);
    static report_cap made{16};
    if (made.take())
      std::fprintf(stderr, "[swin] %u:0x%X surface %ux%u pitch=%u -> window %ux%u (slot %u.%d)\n", t.in_main, t.offset,
                   surf.width, surf.height, surf.pitch, t.width, t.height, s, w);
  }
  static report_cap used{24};
  if (alias_debug() && used.take())
    std::fprintf(stderr,
                 "[alias-subrect] tex %u:0x%08X fmt=0x%02X %ux%u pitch=%u -> surface[%u] %ux%u texels [0,%u)x[0,%u) "
                 "(window %d)\n",
                 t.in_main, t.offset, t.format, t.width, t.height, t.pitch, s, surf.width, surf.height, t.width,
                 t.height, w);
  win.stamp = ++g_window_clock;
  // A surface that was not written since the last copy needs no new one, so repeated reads cost
  // only the lookup.
  if (win.copied != surf.write_count) {
    GpuBarrier b[2] = {{surf.color, kAllSubresources, kStateRenderTarget, kStateCopySource},
                       {win.texture, kAllSubresources, kStatePixelShaderResource, kStateCopyDest}};
    ld.list->ResourceBarrier(2, b);
    GpuCopyLocation dst{win.texture, false, 0, {}}, src{surf.color, false, 0, {}};
    GpuBox box{0, 0, 0, t.width, t.height, 1};
    ld.list->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
    // Swapping the two states in place turns the same barriers into their reverse. The surface is
    // a render target again and the window is readable before the next draw.
    std::swap(b[0].StateBefore, b[0].StateAfter);
    std::swap(b[1].StateBefore, b[1].StateAfter);
    ld.list->ResourceBarrier(2, b);
    // The copy was put into the list between draws, so the engine is told not to rely on the
    // bindings it remembers.
    ld_bindings_lost();
    win.copied = surf.write_count;
    // Prints at copy 1, 16385, 32769 and so on, since the remainder is 1 only there.
    if (++ld_bind_counters.window_copies % 16384 == 1)
      std::fprintf(stderr, "[swin] copies=%llu frame=%u\n",
                   static_cast<unsigned long long>(ld_bind_counters.window_copies), ld_frame_counter);
  }
  return slot;
}

// A 24-bit depth, 8-bit stencil texture over a tracked zeta buffer that holds or
// owes a snapshot.
bool is_depth_texture(uint32_t location, const RsxTextureInfo& t) {
  if (ld_format_code(t.format) != 0x90) return false;
  for (uint32_t i = 0; i < ld_zeta_count; i++) {
    const LdZetaBuffer& z = ld_zeta[i];
    // The first buffer at the address decides, even if a later one at the same address holds a
    // snapshot.
    if (z.location == location && z.offset == t.offset) return z.snapshot_stale || z.snapshot_valid;
  }
  return false;
}

// The snapshot view of the first zeta buffer at the address that the draw may read:
// it does not write depth, or the buffer is not its own depth target (a buffer the
// draw writes would be read and written at once). 0: none, or no snapshot to be had.
uint32_t depth_snapshot_view(uint32_t location, uint32_t offset, LdDrawDepth depth) {
  for (uint32_t i = 0; i < ld_zeta_count; i++) {
    const LdZetaBuffer& z = ld_zeta[i];
    // zslot counts from 1, so buffer i is the draw's own when zslot is i + 1. A draw that only
    // tests depth may still read its own buffer.
    if (z.location != location || z.offset != offset || (depth.writes && depth.zslot == i + 1)) continue;
    if (ld_zeta_snapshot_ring(i + 1)) {
      ld_bind_counters.depth_srv++;
      return kLdZetaSnapshotView + i;
    }
    // A buffer that fits but yields no snapshot ends the search. The caller then falls back to
    // guest memory.
    ld_bind_counters.reject_z++;
    return 0;
  }
  return 0;
}

struct ZetaTexKey {
  uint32_t location, offset, format, remap, width, height, pitch;
  bool operator==(const ZetaTexKey&) const = default;
};
constexpr uint32_t kZetaTexKeys = 256;
ZetaTexKey g_zetatex_keys[kZetaTexKeys];
uint32_t g_zetatex_count = 0;

// With LD_ZETA_TEX_LOG=1: where a texture within 16 MiB after a zeta buffer's offset
// was read from, once per distinct texture.
void zeta_tex_log(uint32_t u, const RsxTextureInfo& t, uint32_t location, bool snapshot) {
  static const env_cached<int> on{[] {
    const char* v = env_str("LD_ZETA_TEX_LOG");
    return v && std::strcmp(v, "1") == 0 ? 1 : 0;
  }};
  if (!on.get() || g_zetatex_count >= kZetaTexKeys) return;
  int nearest = -1;
  for (uint32_t i = 0; i < ld_zeta_count; i++) {
    const LdZetaBuffer& z = ld_zeta[i];
    // Testing z.offset > t.offset first keeps the unsigned subtraction from wrapping. Of the
    // buffers left, the highest offset wins: for a texture at 0x500000, a buffer at 0x400000 beats
    // one at 0x100000.
    if (z.location != location || z.offset > t.offset || t.offset - z.offset >= (16u << 20)) continue;
    if (nearest < 0 || z.offset > ld_zeta[nearest].offset) nearest = int(i);
  }
  if (nearest < 0) return;
  const ZetaTexKey key{location, t.offset, t.format, t.control1, t.width, t.height, t.pitch};
  for (uint32_t k = 0; k < g_zetatex_count; k++)
    if (g_zetatex_keys[k] == key) return;
  g_zetatex_keys[g_zetatex_count++] = key;
  const LdZetaBuffer& z = ld_zeta[nearest];
  std::fprintf(stderr,
               "[zetatex] unit %u tex %u:0x%X (+0x%X) fmt=0x%02X remap=0x%04X %ux%u pitch=%u -> zeta #%u %u:0x%X "
               "draws=%llu dwrite=%llu snap=%d: %s\n",
               u, location, t.offset, t.offset - z.offset, t.format, t.control1, t.width, t.height, t.pitch,
               uint32_t(nearest), z.location, z.offset, static_cast<unsigned long long>(z.draws),
               static_cast<unsigned long long>(z.depth_written), int(z.snapshot_valid),
               snapshot ? "host depth snapshot" : "guest memory");
}

// A texture over surface s: a window of it, or the whole surface.
uint32_t surface_unit(int s, const RsxTextureInfo& t, LdTextureBinding* out) {
  static report_cap hits{24};
  if (alias_debug() && hits.take())
    std::fprintf(stderr, "[alias-hit] tex %u:0x%08X fmt=0x%02X %ux%u -> surface[%d] %u:0x%08X %ux%u\n", t.in_main,
                 t.offset, t.format, t.width, t.height, s, ld_surfaces[s].location, ld_surfaces[s].offset,
                 ld_surfaces[s].width, ld_surfaces[s].height);
  ld_bind_counters.binds_surf++;
  // A window is a texture of its own, so the surface is not listed as sampled and can stay a
  // render target. Without a window the draw reads the surface itself, and add_sampled reports it.
  if (windows_on())
    if (uint32_t w = surface_window(uint32_t(s), t)) return w;
  add_sampled(out, uint32_t(s));
  // Surface views start at slot 1, so surface 0 answers 1 and the answer 0 keeps its separate
  // meaning.
  return uint32_t(s) + 1;
}

uint32_t fragment_unit(uint32_t u, RsxTextureInfo t, const int* targets, uint32_t target_count, LdDrawDepth depth,
                       LdTextureBinding* out) {
  static const env_cached<int> buf0{[] { return env_set("LD_PS1_BUF0") ? 1 : 0; }};
  // t is a copy, so the changed offset holds for this call only and never reaches the unit's
  // record in g_units.
  if (buf0.get() && t.in_main && t.offset == 0x4003C0) t.offset = 0x400000;
  const uint32_t location = t.in_main ? 1 : 0;
  // Surfaces, shadows and depth snapshots have 2D views; a unit that samples a cube
  // reads cube views only.
  const bool cube = t.cube_map != 0;
  const bool depth_texture = !cube && is_depth_texture(location, t);
  if (!depth_texture && !cube) {
    int s = find_surface(location, t.offset, t.width, t.height, targets, target_count);
    if (s >= 0) return surface_unit(s, t, out);
    // Reached only when no other surface matches. A draw cannot sample a texture it is rendering
    // to, so its own target is read through a copy taken just before the draw.
    for (uint32_t k = 0; k < target_count; k++) {
      const LdSurface& own = ld_surfaces[targets[k]];
      if (own.location == location && own.offset == t.offset) {
        ld_bind_counters.binds_surf++;
        return ld_surface_shadow_copy(uint32_t(targets[k]));
      }
    }
  }
  const uint32_t snapshot = depth_texture ? depth_snapshot_view(location, t.offset, depth) : 0;
  // Logs after the snapshot was tried but before returning, so that both outcomes are recorded.
  zeta_tex_log(u, t, location, snapshot != 0);
  if (snapshot) return snapshot;
  // Everything else, a depth snapshot that cannot be had included, reads guest memory.
  uint32_t view = texture_cache_bind(&t);
  (view ? ld_bind_counters.binds_real : ld_bind_counters.binds_white)++;
  // The cache's views of cube descriptions are cubes; the white default stands in as one.
  return view || !cube ? view : kLdWhiteCubeSlot;
}

bool vertex_supported(const RsxVertexTextureInfo& t) {
  return t.dimension == 2 && !t.cube_map && ld_float_gpu_format(ld_format_code(t.format)) != kFmtUnknown;
}

bool vtex_trace() {
  static const env_cached<int> on{[] { return env_set("RSX_VTEX_TRACE") ? 1 : 0; }};
  return on.get() != 0;
}

uint32_t vertex_unit(uint32_t u, const RsxVertexTextureInfo& t, const int* targets, uint32_t target_count,
                     LdTextureBinding* out) {
  const uint32_t location = t.in_main ? 1 : 0;
  int best = -1;
  for (uint32_t i = 0; i < ld_surface_count; i++) {
    const LdSurface& s = ld_surfaces[i];
    // Size plays no part here, unlike in find_surface: the latest drawn surface at the address is
    // taken. The draw's own targets are skipped and get no shadow copy, so such a texture is read
    // through the float texture cache below.
    if (!s.color || s.location != location || s.offset != t.offset || is_target(targets, target_count, int(i))) continue;
    if (best < 0 || s.drawn_at > ld_surfaces[best].drawn_at) best = int(i);
  }
  if (best >= 0) {
    add_sampled(out, uint32_t(best));
    ld_bind_counters.vtex_binds++;
    ld_bind_counters.vtex_surf++;
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[vtex] unit %u %u:0x%08X fmt=0x%02X %ux%u -> render surface[%d] %ux%u\n", u, t.in_main,
                   t.offset, t.format, t.width, t.height, best, ld_surfaces[best].width, ld_surfaces[best].height);
    return uint32_t(best) + 1;
  }
  uint32_t i = 0;
  for (; i < g_vtex_count; i++) {
    const VtexEntry& e = g_vtex[i];
    if (e.location == location && e.offset == t.offset && e.format == t.format && e.width == t.width &&
        e.height == t.height && e.pitch == t.pitch)
      break;
  }
  if (i < g_vtex_count) {
    VtexEntry& e = g_vtex[i];
    if (!e.texture) {
      ld_bind_counters.vtex_unsupported++;
      return 0;
    }
    // Guest memory is hashed once a frame for each entry, however many draws use it. The frame is
    // stored before the check, so a failed refresh is not repeated until the next frame.
    if (e.frame != ld_frame_counter) {
      e.frame = ld_frame_counter;
      uint64_t h = ld_float_texture_hash(&t, nullptr, nullptr), fresh_hash = 0;
      // A zero hash or an unchanged one keeps the current texture. If creating the new one fails,
      // the old texture also stays bound, with its old hash.
      if (h && h != e.hash)
        if (GpuResource* fresh = ld_float_texture_create(&t, &fresh_hash)) {
          ld_defer_release(e.texture);
          e.texture = fresh;
          e.hash = fresh_hash;
          ld_float_texture_srv(i, fresh);
          ld_bind_counters.vtex_refresh++;
        }
    }
  } else {
    if (g_vtex_count >= kLdVtexEntries) {
      ld_bind_counters.vtex_unsupported++;
      return 0;
    }
    VtexEntry& e = g_vtex[g_vtex_count];
    e = {location, t.offset, t.format, t.width, t.height, t.pitch, nullptr, 0, ld_frame_counter};
    e.texture = ld_float_texture_create(&t, &e.hash);
    // The count must grow before ld_float_texture_srv is called, because that function rejects an
    // index at or past g_vtex_count. It grows for a failed creation too, which is how the failure
    // is remembered.
    i = g_vtex_count++;
    if (!e.texture) {
      ld_bind_counters.vtex_unsupported++;
      return 0;
    }
    ld_float_texture_srv(i, e.texture);
    ld_bind_counters.vtex_uploads++;
    if (vtex_trace())
      std::fprintf(stderr, "[vtex] upload unit-data %u:0x%08X fmt=0x%02X %ux%u pitch=%u\n", t.in_main, t.offset,
                   t.format, t.width, t.height, t.pitch);
  }
  ld_bind_counters.vtex_binds++;
  return kLdVtexSlotBase + i;
}

}  // namespace

// Finds or creates the sampler for these register words and answers its slot, counted from 1. Slot
// 0 is the answer when the cache is full, so callers need no separate error path.
uint32_t ld_sampler_slot(uint32_t filter, uint32_t address, uint32_t control0) {
  const uint64_t minf = (filter >> 16) & 7, magf = (filter >> 24) & 7;
  const uint64_t ws = address & 15, wt = (address >> 8) & 15, wr = (address >> 16) & 15;
  const uint64_t max_lod = (control0 >> 7) & 0xFFF, min_lod = (control0 >> 19) & 0xFFF;
  // The fields take 3, 3, 4, 4, 4, 12 and 12 bits, 42 in all, and do not overlap. Register bits
  // outside them do not affect the sampler, so words that differ only there share one slot.
  const uint64_t key = minf | magf << 3 | ws << 6 | wt << 10 | wr << 14 | max_lod << 18 | min_lod << 30;
  for (uint32_t i = 0; i < g_sampler_count; i++)
    if (g_sampler_keys[i] == key) return i + 1;
  if (g_sampler_count >= kLdSamplerKeys) return 0;
  GpuSamplerDesc sd{};
  // The three terms select linear minification, magnification and mip filtering. minf 6 with magf
  // 2 gives 0x10 + 0x4 + 0x1 = 0x15, linear in all three; minf 1 with magf 1 gives 0, point
  // sampling.
  sd.Filter = (minf == 2 || minf == 4 || minf == 6 ? 0x10u : 0u) | (magf == 2 ? 0x4u : 0u) |
              (minf == 5 || minf == 6 ? 0x1u : 0u);
  sd.AddressU = address_mode(uint32_t(ws));
  sd.AddressV = address_mode(uint32_t(wt));
  sd.AddressW = address_mode(uint32_t(wr));
  sd.MaxAnisotropy = 1;
  sd.ComparisonFunc = 0;
  // The LOD fields have 8 fraction bits, so 384 means 1.5. With minf below 3 the maximum is 0,
  // which keeps sampling at the top level, unless the minimum is higher and the next step raises
  // it.
  sd.MinLOD = float(min_lod) / 256.0f;
  sd.MaxLOD = minf >= 3 ? float(max_lod) / 256.0f : 0.0f;
  if (sd.MaxLOD < sd.MinLOD) sd.MaxLOD = sd.MinLOD;
  g_sampler_keys[g_sampler_count++] = key;
  // The count has already been raised, so it is the new sampler's slot: key index 0 lives in slot
  // 1.
  ld.device->CreateSampler(&sd, ld_sampler_cpu(g_sampler_count));
  return g_sampler_count;
}

uint32_t ld_sampler_cache_count() { return g_sampler_count; }
uint32_t ld_vtex_cache_count() { return g_vtex_count; }

uint32_t ld_vertex_texture_mask() {
  uint32_t mask = 0;
  static uint32_t printed = 0;
  for (uint32_t u = 0; u < 4; u++) {
    // Reading one register costs less than decoding the unit, and this check runs for all four
    // units on each call.
    if (!(rsx_machine_reg(&rsx_machine, 0x90C + 32 * u) >> 31)) continue;  // the enable bit, before the decode
    RsxVertexTextureInfo t;
    rsx_machine_get_vertex_texture(&rsx_machine, u, &t);
    if (!t.enabled) continue;
    ld_bind_counters.vtex_enabled++;
    if (vertex_supported(t)) {
      mask |= 1u << u;
      continue;
    }
    ld_bind_counters.vtex_unsupported++;
    if (printed < 8 || (vtex_trace() && printed < 16)) {
      printed++;
      std::fprintf(stderr,
                   "[vtex] enabled but unsupported unit=%u off=0x%08X fmt=0x%02X dim=%u cube=%u %ux%u pitch=%u "
                   "ctl=0x%08X\n",
                   u, t.offset, t.format, t.dimension, t.cube_map, t.width, t.height, t.pitch, t.control0);
    }
  }
  return mask;
}

// Fills out with views, samplers and masks for one draw. Register decoding is cached across draws,
// but views are looked up each time, because the surfaces, targets and depth use can change while
// the registers stay the same.
void ld_bind_textures(const int* targets, uint32_t target_count, uint32_t vertex_mask, LdDrawDepth depth,
                      LdTextureBinding* out) {
  *out = LdTextureBinding{};
  UnitDecode& d = g_decode;
  // All three must match: another machine instance, a texture register write or a reset of the
  // sampler cache each makes the stored unit mask out of date.
  if (d.instance != rsx_machine.instance || d.serial != rsx_machine.texture_serial || d.generation != g_bind_generation) {
    d.instance = rsx_machine.instance, d.serial = rsx_machine.texture_serial, d.generation = g_bind_generation;
    d.units = 0;
    // left &= left - 1 drops the lowest set bit, so a mask of 0b10010 visits unit 1, then unit 4,
    // and skips the rest.
    for (uint32_t left = rsx_machine_texture_units(&rsx_machine); left; left &= left - 1) {
      const uint32_t u = uint32_t(__builtin_ctz(left));
      if (unit_record(u).enabled) d.units |= 1u << u;
    }
  }
  out->unit_mask = d.units;
  for (uint32_t left = d.units; left; left &= left - 1) {
    const uint32_t u = uint32_t(__builtin_ctz(left));
    out->samplers[u] = g_units[u].sampler;
    out->views[u] = fragment_unit(u, g_units[u].info, targets, target_count, depth, out);
  }
  out->vertex_mask = vertex_mask;
  for (uint32_t u = 0; u < 4; u++) {
    if (!((vertex_mask >> u) & 1)) continue;
    RsxVertexTextureInfo t;
    rsx_machine_get_vertex_texture(&rsx_machine, u, &t);
    out->vertex_views[u] = vertex_unit(u, t, targets, target_count, out);
  }
}

// Answers 1 only when ld_sampler_table would have no table to give: the heap is full and no
// existing table has these slots. Asking first lets the caller act before it records the draw.
int ld_sampler_table_full(const uint32_t slots[16]) {
  if (ld.sampler_tables < kLdSamplerTables) return 0;
  for (uint32_t i = 0; i < ld.sampler_tables; i++)
    if (std::memcmp(g_table_keys[i], slots, 64) == 0) return 0;
  return 1;
}

uint64_t ld_sampler_table(const uint32_t slots[16]) {
  if (!ld.sampler_heap) return 0;
  const uint64_t base = ld.sampler_heap->GetGPUDescriptorHandleForHeapStart().ptr;
  // Draws mostly repeat the table of the draw before.
  static uint32_t last = 0;
  // The bound on last matters when the table count has been lowered since: an old row could still
  // match although its table is no longer in use.
  if (last < ld.sampler_tables && std::memcmp(g_table_keys[last], slots, 64) == 0)
    return base + uint64_t(16 * last) * ld.sampler_inc;
  for (uint32_t i = 0; i < ld.sampler_tables && i < kLdSamplerTables; i++)
    if (std::memcmp(g_table_keys[i], slots, 64) == 0) return base + uint64_t(16 * (last = i)) * ld.sampler_inc;
  if (ld.sampler_tables >= kLdSamplerTables) return 0;
  const uint32_t n = last = ld.sampler_tables++;
  std::memcpy(g_table_keys[n], slots, 64);
  GpuCpuHandle dst = ld.sampler_heap->GetCPUDescriptorHandleForHeapStart();
  dst.ptr += uintptr_t(16 * n) * ld.sampler_inc;
  GpuCpuHandle src[16];
  uint32_t ones[16], sixteen = 16;
  // The 16 samplers are scattered over the source heap, so the copy takes 16 source ranges of one
  // descriptor into one destination range of 16. A slot beyond the cache is replaced by slot 0.
  for (uint32_t i = 0; i < 16; i++) src[i] = ld_sampler_cpu(slots[i] <= kLdSamplerKeys ? slots[i] : 0), ones[i] = 1;
  ld.device->CopyDescriptors(1, &dst, &sixteen, 16, src, ones, kHeapSampler);
  return base + uint64_t(16 * n) * ld.sampler_inc;
}

// Copies a surface that the draw both renders to and samples, and answers the copy's view slot, or
// 0 if there is none. The copy is taken on each call, so it holds what was drawn up to now.
uint32_t ld_surface_shadow_copy(uint32_t slot) {
  if (slot >= ld_surface_count || !ld_surfaces[slot].color) return 0;
  LdSurface& s = ld_surfaces[slot];
  const uint32_t view = kLdShadowSlotBase + slot;
  const bool fresh = !s.shadow;
  if (fresh) {
    GpuResourceDesc d = s.color->GetDesc();
    GpuClearValue cv{d.Format, {0, 0, 0, 0}, 0, 0};
    if (gpu_failed(ld.device->CreateCommittedResource(kHeapDefault, &d, kStateCopyDest, &cv, &s.shadow))) {
      s.shadow = nullptr;
      return 0;
    }
    ld_write_srv(view, s.shadow);
  }
  GpuBarrier b[2] = {{s.color, kAllSubresources, kStateRenderTarget, kStateCopySource},
                     {s.shadow, kAllSubresources, kStatePixelShaderResource, kStateCopyDest}};
  // A new shadow was created in the copy-destination state and needs no transition into it, so
  // only the surface's barrier is issued. Later calls find the shadow readable and issue both.
  ld.list->ResourceBarrier(fresh ? 1 : 2, b);
  GpuCopyLocation dst{s.shadow, false, 0, {}}, src{s.color, false, 0, {}};
  ld.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  GpuBarrier back[2] = {{s.color, kAllSubresources, kStateCopySource, kStateRenderTarget},
                        {s.shadow, kAllSubresources, kStateCopyDest, kStatePixelShaderResource}};
  ld.list->ResourceBarrier(2, back);
  // The copy and barriers went straight into the list, so the engine must bind its state again
  // before the draw.
  ld_bindings_lost();
  return view;
}

void ld_float_texture_srv(uint32_t index, GpuResource* texture) {
  // The index must belong to an existing entry, because the view's format comes from that entry
  // and not from the texture.
  if (index >= g_vtex_count || !texture) return;
  const uint32_t format = ld_float_gpu_format(ld_format_code(g_vtex[index].format));
  if (format == kFmtUnknown) return;
  GpuSrvDesc v{};
  v.Format = format;
  v.Shader4ComponentMapping = kDefaultComponentMapping;
  v.MipLevels = 1;
  ld.device->CreateShaderResourceView(texture, &v, ld_srv_cpu(kLdVtexSlotBase + index));
}

void ld_bind_reset() {
  ld_bind_counters = {};
  g_sampler_count = 0;
  // Sampler slots are handed out from 1 again, so those kept in g_units are stale. The new
  // generation makes unit_record look them up afresh.
  g_bind_generation++;
  std::memset(g_table_keys, 0, sizeof g_table_keys);
  // The open command list may still refer to them.
  for (auto& pair : g_windows)
    for (auto& w : pair) ld_defer_release(w.texture);
  // Cleared only after the loop above has passed on the textures, since this wipes the only
  // pointers to them. The same order holds for g_vtex below.
  std::memset(g_windows, 0, sizeof g_windows);
  g_window_clock = 0;
  for (uint32_t i = 0; i < g_vtex_count; i++) ld_defer_release(g_vtex[i].texture);
  std::memset(g_vtex, 0, sizeof g_vtex);
  g_vtex_count = 0;
  g_zetatex_count = 0;
}
