/*
 * Decides which image each texture unit of the recorded draws samples, and writes the matching
 * shader resource views. legacy_texture_prepass starts a frame by clearing the entries' validated
 * marks, then sends the units of each draw through legacy_resolve_unit, which prefers images
 * already on the GPU to guest memory. Guest textures go through legacy_texture_lookup, which keeps
 * an entry while the hash of its guest bytes holds and otherwise has upload copy them again
 * through the open command list. Entries validated in this frame are not evicted, since views
 * already written may point at them.
 */
#include "render_legacy/texture_cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "gcm/gcm_state.h"
#include "host/time.h"
#include "render_legacy/draw_tracking.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/legacy_diag.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/texture_layout.h"
#include "render_legacy/texture_units.h"
#include "render_legacy/vertex_fetch.h"
#include "render_legacy/vp_draw.h"

LegacyTextureCache legacy_texture_cache{};

namespace {

LegacyState& S = g_legacy;
LegacyTextureCache& C = legacy_texture_cache;

// On unless the variable is set to a value that reads as 0.
const env_cached<bool> kScreenAsTex{[] {
  const char* v = env_str("SCREEN_AS_TEX");
  return !v || std::atoi(v) != 0;
}};
const env_cached<uint32_t> kScreencopyDump{[] { return env_u32("SCREENCOPY_DUMP", 0); }};
// Kept apart from the value in kViewRt, so that an offset of 0 still counts as set.
const env_cached<bool> kViewRtSet{[] { return env_set("RTT_VIEWRT"); }};
const env_cached<uint32_t> kViewRt{[] { return uint32_t(env_hex("RTT_VIEWRT", 0)); }};
const env_cached<uint32_t> kBudget{[] { return env_u32("TEX_BUDGET", 0); }};
const env_cached<uint32_t> kNoCache{[] { return env_u32("TEX_NOCACHE", 0); }};
const env_cached<uint32_t> kOffBias{[] { return env_u32("TEX_OFF_BIAS", 0); }};
const env_cached<uint32_t> kRemap{[] { return env_u32("TEX_REMAP", 0); }};
const env_cached<uint32_t> kEmptyTex{[] { return env_u32("EMPTYTEX", 0); }};
const env_cached<uint32_t> kScreenTex{[] { return env_u32("SCREENTEX", 0); }};
const env_cached<uint32_t> kBindDbg{[] { return env_u32("TEX_BINDDBG", 0); }};
const env_cached<bool> kRttDump{[] { return env_set("RTT_DUMP"); }};
const env_cached<uint32_t> kAvgDbg{[] { return env_u32("TEX_AVGDBG", 0); }};
const env_cached<uint32_t> kHilite{[] { return env_u32("TEX_HILITE", 0); }};
const env_cached<uint32_t> kMarkEmpty{[] { return env_u32("TEX_MARKEMPTY", 0); }};

double now_seconds() { return double(host_perf_counter()) / double(host_perf_frequency()); }

GpuCpuHandle srv_at(uint32_t index) { return legacy_cpu_handle(S.srv_heap, index, S.srv_increment); }

// Every view written here is a record's unit: its type is kept for the draw.
void view(GpuResource* r, uint32_t format, uint32_t index, uint32_t mapping = kDefaultComponentMapping,
          uint32_t dimension = kSrvDimTexture2D) {
  GpuSrvDesc d{format, mapping, 0, 1, 0, dimension};
  S.device->CreateShaderResourceView(r, &d, srv_at(index));
  // Views lie sixteen to a record from kLegacyRecordSrvBase: offset 53 is position 3, unit 5. An
  // index below that base would wrap around and write outside the masks.
  uint32_t at = index - kLegacyRecordSrvBase, position = at / 16;
  uint16_t bit = uint16_t(1u << (at % 16));
  // Both bits are cleared before one is set, so a unit is in at most one mask. A null view stays
  // in neither, and legacy_match_unit_views then leaves it alone.
  C.cube_views[position] &= uint16_t(~bit);
  C.flat_views[position] &= uint16_t(~bit);
  if (r) (dimension == kSrvDimTextureCube ? C.cube_views : C.flat_views)[position] |= bit;
}

// Takes the code with the flag bits 0x20 and 0x40 already masked off by the caller.
bool served_format(uint32_t code) {
  return code == 0x81 || code == 0x85 || code == 0x86 || code == 0x87 || code == 0x88 || code == 0x8B;
}

void barrier(GpuResource* r, uint32_t before, uint32_t after) {
  GpuBarrier b{r, kAllSubresources, before, after};
  S.list->ResourceBarrier(1, &b);
}

// Whether every step-th byte of [ea, ea + n) is zero; an unreadable range is not.
bool all_zero(uint64_t ea, uint64_t n, uint32_t step) {
  // An unreadable range counts as not zero, so the callers do not take missing memory for an empty
  // texture. Only every step-th byte is looked at; data between the samples goes unnoticed.
  if (!guest_range_ok(ea, n)) return false;
  for (uint64_t k = 0; k < n; k += step)
    if (vm_base[ea + k]) return false;
  return true;
}

// Bytes of one stored texel, 1 for block-compressed formats.
uint32_t texel_bytes(const TextureLayout& l) { return l.compressed ? 1 : l.src_bytes; }

uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// TEX_OFF_BIAS and TEX_REMAP: where the texture's bytes are taken from.
uint32_t adjusted_address(const LegacyTexBinding& b, const TextureLayout& l) {
  uint64_t a = b.ea;
  uint64_t level0 = uint64_t(b.width) * b.height * texel_bytes(l);
  uint32_t bias = kOffBias.get();
  if (bias == 1) {
    // Moves back by one top level, unless that would reach address 0 or below.
    if (level0 < a) a -= level0;
  } else if (bias >= 2) {
    uint64_t sum = 0;
    // Adds up the mip chain until a side falls below 2. A 4 x 4 texture of four-byte texels gives
    // 64 + 16 + 4 = 84 bytes.
    for (uint64_t w = b.width, h = b.height;; w /= 2, h /= 2) {
      sum += w * h * texel_bytes(l);
      if (w < 2 || h < 2) break;
    }
    // A bias of 2 always moves past the chain; larger values do so only when the sampled bytes at
    // the bound address are all zero.
    if (bias == 2 || all_zero(a, min64(level0, 131072), 97)) a += sum;
  }
  if (kRemap.get() && all_zero(a, min64(level0, 131072), 97) && level0 <= 0xFFFFFFFFu) {
    if (uint32_t claimed = gcm_claim_region_by_size(uint32_t(level0))) {
      static uint32_t printed = 0;
      if (printed < 8) {
        ++printed;
        std::fprintf(stderr, "[TEXREMAP] 0x%08X (%ux%u, %u bytes) -> 0x%08X%c", uint32_t(a), b.width, b.height,
                     uint32_t(level0), claimed, '\n');
      }
      a = claimed;
    }
  }
  return uint32_t(a & 0xFFFFFFFFu);
}

void fill_solid(uint8_t* mem, uint64_t pitch, uint32_t rows, uint32_t width, const uint8_t rgba[4]) {
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < width; ++x) std::memcpy(mem + y * pitch + 4ull * x, rgba, 4);
}

// Sums of the stored bytes 0-3 over the texels at byte offsets 0, 148, 296, ...
struct TexelAverages {
  uint64_t sum[4] = {0, 0, 0, 0};
  uint32_t count = 0, alpha_min = 255, alpha_max = 0;
};
TexelAverages sample_texels(const uint8_t* src, uint64_t bytes) {
  TexelAverages t;
  // The step of 148 bytes is 37 four-byte texels, so samples start on texel boundaries. The bound
  // k + 3 keeps the last alpha read inside the data.
  for (uint64_t k = 0; k + 3 < bytes; k += 148) {
    for (int c = 0; c < 4; ++c) t.sum[c] += src[k + c];
    t.alpha_min = src[k + 3] < t.alpha_min ? src[k + 3] : t.alpha_min;
    t.alpha_max = src[k + 3] > t.alpha_max ? src[k + 3] : t.alpha_max;
    ++t.count;
  }
  return t;
}

// The marked texture: a 512 x 512 four-byte texture whose sampled colour sums fit.
void marked_texture_check(const LegacyTexBinding& b, const TextureLayout& l, const uint8_t* src) {
  if (l.compressed || l.src_bytes != 4 || b.width != 512 || b.height != 512) return;
  uint64_t s[3] = {0, 0, 0};
  // Takes 1243 samples, the last at 1048248, inside the 1048576 bytes of the texture. The limits
  // are averages times 1243: above 249842 means at least 201, above 175262 at least 141, and up to
  // 111869 below 90. They match the rounded averages TEX_HILITE tests.
  for (uint64_t k = 0; k <= 1048248; k += 844)
    for (int c = 0; c < 3; ++c) s[c] += src[k + c];
  if (!(s[0] > 249842 && s[1] > 175262 && s[2] <= 111869)) return;
  if (C.marked_ea != b.ea) {
    C.marked_ea = b.ea;
    std::fprintf(stderr, "[DUCKTEX] resolved=0x%08X identified by content%c", b.ea, '\n');
  }
}

// The per-face diagnostics and overlays of an upload; src is the face's guest data
// (readable over l.total bytes), mem its converted rows.
void face_overlays(const LegacyTexBinding& b, const TextureLayout& l, uint32_t cube, uint32_t face, uint32_t face_ea,
                   uint64_t stride, const uint8_t* src, uint8_t* mem, uint64_t pitch) {
  if (cube && env_set("CUBEDBG")) {
    uint32_t c = 0;
    for (uint64_t k = 0; k < stride; k += 97) c = c * 131 + legacy_peek8(uint64_t(face_ea) + k);
    std::fprintf(stderr, "[CUBEFACE] f=%u off=0x%X bytes=%u bpp=%u swz=%d csum=%08X%c", face, face_ea,
                 uint32_t(stride), l.src_bytes, int(l.swizzled), c, '\n');
  }
  bool four = !l.compressed && l.src_bytes == 4;
  if (four && kAvgDbg.get()) {
    static uint32_t seen[64], count = 0;
    bool known = false;
    // Reports each face address once, for at most 64 addresses.
    for (uint32_t i = 0; i < count && !known; ++i) known = seen[i] == face_ea;
    if (!known && count < 64) {
      seen[count++] = face_ea;
      TexelAverages t = sample_texels(src, l.total);
      uint32_t n = t.count ? t.count : 1;
      std::fprintf(stderr, "[TEXAVG] raw=0x%08X %4ux%-4u fmt=0x%02X avgRGBA=(%3u,%3u,%3u,%3u) alpha[%u..%u]%c", b.ea,
                   b.width, b.height, b.format, uint32_t(t.sum[0] / n), uint32_t(t.sum[1] / n),
                   uint32_t(t.sum[2] / n), uint32_t(t.sum[3] / n), t.count ? t.alpha_min : 0u, t.alpha_max, '\n');
    }
  }
  marked_texture_check(b, l, src);
  if (four && kHilite.get() && b.width == 512 && b.height == 512) {
    TexelAverages t = sample_texels(src, l.total);
    uint32_t n = t.count ? t.count : 1;
    uint32_t a0 = uint32_t(t.sum[0] / n), a1 = uint32_t(t.sum[1] / n), a2 = uint32_t(t.sum[2] / n);
    if (a0 > 200 && a1 > 140 && a2 <= 89) {
      static const uint8_t red[4] = {0xFF, 0, 0, 0xFF};
      fill_solid(mem, pitch, l.rows, b.width, red);
      static uint32_t printed = 0;
      if (printed < 4) {
        ++printed;
        std::fprintf(stderr, "[TEXHILITE] duck texture off=0x%08X avg=(%u,%u,%u) -> red%c", b.ea, a0, a1, a2, '\n');
      }
    }
  }
  // Tests the converted texel size, not the stored one, because the fill writes four bytes per
  // pixel into the converted rows.
  if (!l.compressed && l.host_bytes == 4 && kMarkEmpty.get() && all_zero(face_ea, min64(l.total, 262144), 61)) {
    static const uint8_t magenta[4] = {0xFF, 0, 0xFF, 0xFF};
    fill_solid(mem, pitch, l.rows, b.width, magenta);
    static uint32_t printed = 0;
    if (printed < 8) {
      ++printed;
      std::fprintf(stderr, "[TEXEMPTY] off=0x%08X %ux%u fmt=0x%02X -> magenta%c", face_ea, b.width, b.height, b.format,
                   '\n');
    }
  }
}

// TEX_SAVE: greyscale (or alpha as grey) copies of what an upload read or wrote.
bool write_grey(const char* path, const uint8_t* src, uint64_t src_pitch, uint32_t step, uint32_t width,
                uint32_t height) {
  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t g = src[y * src_pitch + uint64_t(x) * step];
      uint8_t* d = &rgba[(size_t(y) * width + x) * 4];
      d[0] = d[1] = d[2] = g, d[3] = 255;
    }
  return legacy_write_bmp24(path, rgba.data(), width * 4, width, height, kFmtR8G8B8A8Unorm);
}

void tex_save(const LegacyTexBinding& b, const TextureLayout& l, uint32_t a, uint32_t faces, const uint8_t* mem,
              uint64_t pitch) {
  // Runs between the conversion and the Unmap in upload, since it reads back the mapped rows.
  // Reading upload-heap memory is slow, which matters only while the switch is set.
  if (!env_set("TEX_SAVE")) return;
  if (l.src_bytes == 1 && !l.compressed && (b.format & 0x20) && b.width > 255) {
    uint32_t nz = 0, n = 0, lo = 255, hi = 0;
    for (uint64_t k = 0; k < l.total; k += 17, ++n) {
      uint8_t v = vm_base[a + k];
      nz += v != 0;
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
    std::fprintf(stderr, "[TEXB8] off=0x%X %ux%u nz=%u/%u min=%u max=%u\n", a, b.width, b.height, nz, n, lo, hi);
    static int saved = 0;
    // A plane whose sampled bytes all have one value is not worth a picture and does not use up
    // one of the eight saves.
    if (lo < hi && saved < 8) {
      char path[96];
      std::snprintf(path, sizeof path, "texb8_%08X_%ux%u_%d.bmp", a, b.width, b.height, saved++);
      if (write_grey(path, vm_base + a, l.src_pitch, 1, b.width, b.height)) std::fprintf(stderr, "[TEX_SAVE] %s\n", path);
    }
  }
  static uint32_t rgba_saves = 0;
  if (l.kind != 2 || rgba_saves >= 8) return;
  ++rgba_saves;
  for (uint32_t f = 0; f < faces; ++f) {
    const uint8_t* rows = mem + f * pitch * l.rows;
    for (const char* part : {"rgb", "a"}) {
      char path[96];
      if (faces > 1)
        std::snprintf(path, sizeof path, "cube_%08X_%ux%u_f%u_%s.bmp", a, b.width, b.height, f, part);
      else
        std::snprintf(path, sizeof path, "tex_%08X_%ux%u_%s.bmp", a, b.width, b.height, part);
      bool ok = part[0] == 'a' ? write_grey(path, rows + 3, pitch, 4, b.width, b.height)
                               : legacy_write_bmp24(path, rows, uint32_t(pitch), b.width, b.height, kFmtR8G8B8A8Unorm);
      if (ok) std::fprintf(stderr, "[TEX_SAVE] %s\n", path);
    }
  }
}

// TEX_SRCDBG: where the texture's data lies around the address it was bound at.
void src_report(const LegacyTexBinding& b, const TextureLayout& l, uint32_t a) {
  static const env_cached<uint32_t> lines{[] { return env_u32("TEX_SRCDBG", 0); }};
  static uint32_t printed = 0;
  if (printed >= lines.get()) return;
  ++printed;
  uint64_t level0 = l.total;
  // Rounded up to match the number of samples taken: 100 bytes at step 61 are read at 0 and 61, so
  // 2.
  uint32_t reads = uint32_t((level0 + 60) / 61);
  uint32_t nz = legacy_peek_count_nonzero(a, level0, 61);
  long distance = 0;
  uint32_t page_nz = 0;
  if (!nz) {
    // The nearest 4 KiB page within 16 MiB, above or below, with more than 8 of 67
    // sampled bytes non-zero.
    for (long d = 4096; d <= (16l << 20) && !page_nz; d += 4096)
      for (long sign : {1l, -1l}) {
        int64_t at = int64_t(a) + sign * d;
        if (at < 0) continue;
        // 67 samples 61 bytes apart span 4087 bytes, just under the 4096-byte step of the search.
        // As d grows and the address above is tried first, the first hit is the nearest.
        uint32_t c = legacy_peek_count_nonzero(uint64_t(at), 67 * 61, 61);
        if (c > 8) {
          distance = long(sign * d), page_nz = c;
          break;
        }
      }
  }
  std::fprintf(stderr, "[TEXSRC] off=0x%08X %ux%u fmt=0x%02X bpp=%u nonzero=%u/%u%s%+ld (page nonzero=%u)\n", a,
               b.width, b.height, b.format, l.src_bytes, nz, reads, nz ? "  at " : "  nearest data at ", distance,
               page_nz);
  // Clamped to address 0 when the texture is larger than the space below it; the count then covers
  // the shorter block a - below.
  uint64_t below = a >= level0 ? a - level0 : 0;
  std::fprintf(stderr, "[TEXSRC]    block BELOW bind (off-%u): nonzero=%u/%u%c", uint32_t(level0),
               legacy_peek_count_nonzero(below, a - below, 61), reads, '\n');
  long start = 0;
  // Walks back one 4 KiB block at a time while each still has a sampled non-zero byte, for at most
  // 16 MiB, to find where the data begins.
  while (start > -(16l << 20) && int64_t(a) + start - 4096 >= 0 &&
         legacy_peek_count_nonzero(uint64_t(int64_t(a) + start - 4096), 4096, 61))
    start -= 4096;
  std::fprintf(stderr, "[TEXSRC]    data starts at off%+ld (level0=%u bytes)%c", start, uint32_t(level0), '\n');
}

// MOVIE_FIND: where the content of an empty 640 x 360 movie plane might be instead.
struct PagePeek {  // looks at bytes page by page: uncommitted or guarded pages read 0
  // Starts at a value no address shifted right by 12 can give, so the first call checks its page.
  // The answer is kept until another page is asked for, which makes long runs within a page cheap.
  uint64_t page = ~0ull;
  bool ok = false;
  uint8_t at(uint64_t ea) {
    if ((ea >> 12) != page) {
      page = ea >> 12;
      ok = ea <= 0xFFFFFFFFull && vm_peek_ok(uint32_t(ea & ~0xFFFull), 4096);
    }
    return ok ? vm_base[ea] : 0;
  }
};

void movie_find(const LegacyTexBinding& b, const TextureLayout& l, uint32_t a) {
  constexpr uint32_t kPlane = 640 * 360;
  if (!env_set("MOVIE_FIND") || l.src_bytes != 1 || l.compressed || !(b.format & 0x20) || b.width != 640 ||
      b.height != 360)
    return;
  static uint32_t runs = 0;
  PagePeek peek;
  // Samples every 137th byte, two per turn. A single non-zero byte ends the search before it
  // counts as one of the three runs.
  for (uint64_t k = 0; k < kPlane; k += 274)
    if (peek.at(a + k) || (k + 137 < kPlane && peek.at(a + k + 137))) return;
  if (runs >= 3) return;
  ++runs;
  std::fprintf(stderr, "[movie-find] bound plane ea=0x%X is ZERO; full scan...\n", a);
  struct Window {
    const char* name;
    uint64_t from, to;
  } windows[] = {{"VRAM", 0x40000000, 0x41000000}, {"MAIN", 0x00100000, 0x10000000}, {"BINK", 0x48000000, 0x4A000000}};
  static bool dumped[3];
  int total = 0, near = 0, lines = 0;
  uint64_t lo = a >= (4u << 20) ? a - (4u << 20) : 0, hi = uint64_t(a) + (4u << 20);
  for (uint32_t w = 0; w < 3; ++w) {
    const Window& win = windows[w];
    uint64_t best = 0;
    uint32_t best_nz = 0, best_span = 0;
    // Candidates start every 32 KiB and must fit whole in the window. Each gets 897 samples, so
    // more than 400 non-zero is a little under half, and the span test drops flat fills.
    for (uint64_t at = win.from; at + kPlane <= win.to; at += 0x8000) {
      uint32_t nz = 0, mn = 255, mx = 0;
      for (uint64_t k = 0; k < kPlane; k += 257) {
        uint8_t v = peek.at(at + k);
        nz += v != 0;
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
      }
      uint32_t span = mx - mn;
      if (nz > best_nz) best = at, best_nz = nz, best_span = span;
      if (nz <= 400 || span <= 60) continue;
      ++total;
      bool is_near = at >= lo && at <= hi;
      near += is_near;
      if (lines < 40) {
        ++lines;
        std::fprintf(stderr, "[movie-find]   CONTENT @0x%08X (%s) nz=%u span=%u%s\n", uint32_t(at), win.name, nz, span,
                     is_near ? " <== NEAR bound plane" : "");
      }
    }
    bool best_near = best >= lo && best <= hi;
    std::fprintf(stderr, "[movie-find]   %s best @0x%08X nz=%u span=%u%s\n", win.name, uint32_t(best), best_nz,
                 best_span, best_near ? " <== NEAR bound plane" : "");
    // One picture per window for the whole run, with a lower span limit than the listing, so a
    // best match that was not listed can still be saved.
    if (!dumped[w] && best_nz > 400 && best_span > 40) {
      dumped[w] = true;
      std::vector<uint8_t> bytes(kPlane);
      for (uint32_t k = 0; k < kPlane; ++k) bytes[k] = peek.at(best + k);
      char path[64];
      std::snprintf(path, sizeof path, "binkscan_%s_%08X.bmp", win.name, uint32_t(best));
      if (write_grey(path, bytes.data(), 640, 1, 640, 360)) std::fprintf(stderr, "[movie-find]   dumped %s\n", path);
    }
  }
  std::fprintf(stderr, "[movie-find]   total=%d near-plane=%d (window 0x%X..0x%X)\n", total, near, uint32_t(lo),
               uint32_t(hi));
  if (!total) std::fprintf(stderr, "[movie-find]   no 640x360 content block (>thresh) found anywhere\n");
}

void texup_line(const LegacyTexBinding& b, const TextureLayout& l, uint32_t a) {
  static uint32_t printed = 0;
  if (!kRttDump.get() || printed >= 6) return;
  ++printed;
  std::fprintf(stderr, "[TEXUP] off=0x%X fmt=0x%X row0:", a, b.format);
  auto bytes = [](uint64_t ea) {
    for (uint32_t k = 0; k < 8; ++k) std::fprintf(stderr, " %02X", legacy_peek8(ea + k));
  };
  bytes(a);
  std::fprintf(stderr, "  row240:");
  bytes(uint64_t(a) + 240ull * l.src_pitch);
  std::fprintf(stderr, "  mid:");
  // Row 240, texel 320 is the centre of a 640 x 480 picture.
  bytes(uint64_t(a) + 240ull * l.src_pitch + 320ull * l.src_bytes);
  std::fprintf(stderr, "\n");
}

// Converts and copies the unit's guest texture into entry e; false leaves it
// unvalidated (the unit gets the null view).
bool upload(LegacyTextureEntry& e, const LegacyTexBinding& b, const TextureLayout& l, uint32_t cube) {
  // Set even if the upload fails further down, so a failing entry counts as recently used and is
  // not the next one evicted.
  e.last_used = C.frame_count;
  uint32_t faces = cube ? 6 : 1;
  uint64_t stride = legacy_face_stride(b, l, cube);
  uint32_t a = adjusted_address(b, l);
  // Every face is read from guest memory: the whole range must be there first.
  if (!vm_base || !guest_range_ok(a, stride * (faces - 1) + l.total)) return false;
  if (cube && b.width != b.height) return false;  // no cube of non-square faces
  // Direct3D 12 wants buffer rows aligned to 256 bytes: a row of 400 bytes takes 512.
  uint64_t pitch = (uint64_t(l.host_row_bytes) + 255) & ~uint64_t(255);
  uint64_t bytes = faces * pitch * l.rows;
  uint32_t host_format = rsx_texture_host_format(l);
  // An entry of the same size, format and type keeps its texture and only gets new contents.
  // Otherwise both resources are released and validated is cleared, so an early return below
  // cannot leave it looking current.
  bool kept = e.texture && e.width == b.width && e.height == b.height && e.format == b.format && e.cube == cube;
  if (!kept) {
    if (e.texture) e.texture->Release(), e.texture = nullptr;
    if (e.upload) e.upload->Release(), e.upload = nullptr;
    e.validated = 0;
    // One mip level only, so a cube face's number is also its subresource number in the copies
    // below. The texture starts in the copy-destination state and needs no barrier before its
    // first copy.
    GpuResourceDesc d{kDimTexture2D, 0, b.width, b.height, uint16_t(faces), 1, host_format, 1, 0, kLayoutUnknown, 0};
    if (gpu_failed(S.device->CreateCommittedResource(kHeapDefault, &d, kStateCopyDest, nullptr, &e.texture))) {
      e.texture = nullptr;
      return false;
    }
  }
  // Created once and left mapped. If creation or mapping fails, the pointer returns to null: this
  // upload uses a buffer of its own, and the next one tries again.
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
  // Each of the two frame slots has half of the shared buffer, so filling one does not overwrite
  // what the other frame's copies read.
  uint32_t slot = S.frame_index & 1;
  // Direct3D 12 wants texture data in a buffer to start at a multiple of 512: a fill of 1000 moves
  // up to 1024.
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
    // What does not fit in the shared half gets a buffer owned by the entry. It is reused while
    // the byte count stays the same and stays allocated for the next upload.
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
  texup_line(b, l, a);
  src_report(b, l, a);
  int rgba = rsx_tex_rgba_mode();
  for (uint32_t f = 0; f < faces; ++f) {
    uint8_t* rows = mem + f * pitch * l.rows;
    const uint8_t* guest = vm_base + a + f * stride;
    // Conversion writes straight into the mapped buffer at the aligned pitch; the overlays then
    // work on the same rows.
    texture_unswizzle(rows, uint32_t(pitch), guest, b.width, b.height, l, rgba);
    face_overlays(b, l, cube, f, uint32_t(a + f * stride), stride, guest, rows, pitch);
    if (f == 0) movie_find(b, l, a);
  }
  tex_save(b, l, a, faces, mem, pitch);
  if (own) e.upload->Unmap(0, nullptr);
  // A reused texture was left readable by pixel shaders after its last upload and must go back to
  // copy destination. A new one is already there.
  if (kept) barrier(e.texture, kStatePixelShaderResource, kStateCopyDest);
  for (uint32_t f = 0; f < faces; ++f) {
    GpuCopyLocation dst{e.texture, false, f, {}};
    GpuCopyLocation from{src, true, 0, {base + f * pitch * l.rows, host_format, b.width, b.height, 1, uint32_t(pitch)}};
    S.list->CopyTextureRegion(&dst, 0, 0, 0, &from, nullptr);
  }
  // Leaves the texture in the state the views need and the one the barrier for a kept texture
  // expects next time.
  barrier(e.texture, kStateCopyDest, kStatePixelShaderResource);
  // data_address holds the place really read, ea the bound address that lookups compare; they
  // differ under TEX_OFF_BIAS or TEX_REMAP.
  e.data_address = a, e.ea = b.ea, e.width = b.width, e.height = b.height, e.format = b.format, e.cube = cube;
  e.validated = 1;
  // Hashes the guest bytes, not the converted rows, so a later frame can detect a change without
  // converting again.
  legacy_texture_hash(a, l.total, &e.hash);
  ++C.uploads;
  return true;
}

bool screen_sized(const LegacyTexBinding& b) {
  return C.frame_copy && kScreenAsTex.get() && b.width == S.width && b.height == S.height;
}

void frame_copy_view(const DrawRecord& r, uint32_t u, uint32_t index) {
  view(C.frame_copy, kFmtR8G8B8A8Unorm, index);
  if (C.screentex_lines < 3) {
    ++C.screentex_lines;
    std::fprintf(stderr, "[SCREENTEX] bound frame copy at unit %d for fp=0x%X (%ux%u)\n", int(u), r.fp, r.tex[u].width,
                 r.tex[u].height);
  }
}

// The capture of a sub-viewport of the unit's size, when the unit's guest bytes are
// all zero (the game never wrote the texture it samples).
const LegacySubvpCapture* subvp_capture_for(const LegacyTexBinding& b) {
  for (uint32_t i = 0; i < S.subvp_count; ++i) {
    const LegacySubvpCapture& c = S.subvp_captures[i];
    // The first capture of matching size decides; later ones of the same size are not considered.
    if (c.width != b.width || c.height != b.height) continue;
    if (!c.texture) return nullptr;
    // Looks at up to 132 bytes, 997 apart. Once the game has written visible data there, its own
    // texture is used instead.
    return all_zero(b.ea, min64(uint64_t(b.width) * b.height * 4, 131072), 997) ? &c : nullptr;
  }
  return nullptr;
}

// False both for a known program and for a full list, so each caller reports a fragment program
// once, up to cap programs.
bool remember_fp(uint32_t* seen, uint32_t* count, uint32_t cap, uint32_t fp) {
  for (uint32_t i = 0; i < *count; ++i)
    if (seen[i] == fp) return false;
  if (*count >= cap) return false;
  seen[(*count)++] = fp;
  return true;
}

// EMPTYTEX and SCREENTEX for the bound units of a record.
void unit_reports(const DrawRecord& r) {
  if (kEmptyTex.get()) {
    static uint32_t seen[24], count = 0;
    for (uint32_t u = 0; u < 16; ++u) {
      const LegacyTexBinding& b = r.tex[u];
      if (!b.bound || !b.ea) continue;
      if (legacy_peek_count_nonzero(b.ea, min64(uint64_t(b.width) * b.height * 4, 132 * 997ull), 997)) continue;
      // The list is keyed by program and not by unit, so a program already reported ends the
      // search for this record.
      if (!remember_fp(seen, &count, 24, r.fp)) break;
      uint32_t local = cellGcmResolveLocated(1, b.offset), main = cellGcmResolveLocated(0, b.offset);
      std::fprintf(stderr, "[TEXLOC] raw=0x%08X LOCAL@0x%08X nz=%u  MAIN@0x%08X nz=%u%c", b.offset, local,
                   legacy_peek_count_nonzero(local, 132 * 997ull, 997), main,
                   legacy_peek_count_nonzero(main, 132 * 997ull, 997), '\n');
      uint64_t block = b.ea & ~0xFFFFFull;
      for (uint64_t k = 0; k < 4; ++k) {
        uint64_t at = block + (k << 20);
        // 1027 samples 1021 bytes apart span 1048567 bytes, just inside the 1 MiB block.
        std::fprintf(stderr, "[EMPTYSCAN] 0x%08X..+1MB nonzero %u/1027%c", uint32_t(at),
                     legacy_peek_count_nonzero(at, 1027 * 1021ull, 1021), '\n');
      }
      std::fprintf(stderr, "[EMPTYTEX] fp=0x%X unit=%d raw=0x%08X res=0x%08X %ux%u fmt=0x%02X verts=%u vp=%u,%u %ux%u%c",
                   r.fp, int(u), b.offset, b.ea, b.width, b.height, b.format, r.cnt, r.viewport[0], r.viewport[1],
                   r.viewport[2], r.viewport[3], '\n');
      break;
    }
  }
  if (kScreenTex.get()) {
    static uint32_t seen[16], count = 0;
    for (uint32_t u = 0; u < 16; ++u) {
      const LegacyTexBinding& b = r.tex[u];
      if (!b.bound || b.width != S.width || b.height != S.height) continue;
      if (!remember_fp(seen, &count, 16, r.fp)) break;
      std::fprintf(stderr, "[SCREENTEX] unit=%d raw=0x%08X %ux%u fmt=0x%02X fp=0x%X verts=%u vp=%u,%u %ux%u%c", int(u),
                   b.offset, b.width, b.height, b.format, r.fp, r.cnt, r.viewport[0], r.viewport[1], r.viewport[2],
                   r.viewport[3], '\n');
      break;
    }
  }
}

// Writes a null view so the slot does not keep a descriptor from earlier use; reading a null view
// gives zeros. Only bound units are reported, up to the number of lines in TEX_BINDDBG.
void null_unit(const LegacyTexBinding& b, uint32_t u, uint32_t index) {
  view(nullptr, kFmtR8G8B8A8Unorm, index);
  static uint32_t printed = 0;
  if (b.bound && printed < kBindDbg.get()) {
    ++printed;
    std::fprintf(stderr, "[TEXBIND] null SRV unit=%d raw=0x%X off=0x%X %ux%u fmt=0x%02X%c", int(u), b.offset, b.ea,
                 b.width, b.height, b.format, '\n');
  }
}

// Rule 6: the unit's guest texture through the cache.
bool guest_texture(DrawRecord& r, uint32_t u, uint32_t index) {
  LegacyTexBinding& b = r.tex[u];
  if (!b.ea || !served_format(b.format & 0x9F)) return false;
  bool timed = legacy_perf_timing();
  double t0 = timed ? now_seconds() : 0;
  bool served = false;
  if (!kBudget.get() || C.budget_used < kBudget.get()) {
    // The budget counts lookups, including those the cache answers without an upload. Units beyond
    // it get a null view for the frame; 0 means no limit.
    if (kBudget.get()) ++C.budget_used;
    // A cube needs both the texture's cube bit and the record's cube mask for this unit; otherwise
    // the texture is cached and viewed as 2D.
    uint32_t cube = b.cube && (legacy_cube_texture(r) >> u & 1);
    if (LegacyTextureEntry* e = legacy_texture_lookup(b, cube)) {
      TextureLayout l;
      rsx_texture_layout_basic(b.format, b.width, b.height, &l);
      view(e->texture, rsx_texture_host_format(l), index, legacy_texture_view_mapping(b.remap, b.format),
           cube ? kSrvDimTextureCube : kSrvDimTexture2D);
      served = true;
    }
  }
  // Changes the offset in the record itself, after the lookup, so this frame's texture choice is
  // already made.
  if (C.marked_ea && C.marked_ea == b.ea && legacy_dbg_vtx_offset()) b.offset = legacy_dbg_vtx_offset();
  if (timed) C.tex_seconds += now_seconds() - t0, ++C.tex_calls;
  return served;
}

}  // namespace

// Copies the chosen back buffer into a texture that screen-sized units sample. It must find the
// back buffer in the render-target state and returns it there; between calls the copy rests in the
// pixel-shader state.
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
  S.list->CopyResource(C.frame_copy, bb);
  GpuBarrier back[2] = {{bb, kAllSubresources, kStateCopySource, kStateRenderTarget},
                        {C.frame_copy, kAllSubresources, kStateCopyDest, kStatePixelShaderResource}};
  S.list->ResourceBarrier(2, back);
  // The extra copy goes to the readback buffer on the same command list, so its bytes are valid
  // only after the GPU has run the list. screencopy_request records that a dump is pending.
  if (kScreencopyDump.get() && S.dump_readback) {
    barrier(C.frame_copy, kStatePixelShaderResource, kStateCopySource);
    GpuCopyLocation out{S.dump_readback, true, 0, {0, kFmtR8G8B8A8Unorm, S.width, S.height, 1, S.dump_pitch}};
    GpuCopyLocation from{C.frame_copy, false, 0, {}};
    S.list->CopyTextureRegion(&out, 0, 0, 0, &from, nullptr);
    barrier(C.frame_copy, kStateCopySource, kStatePixelShaderResource);
    S.screencopy_request = 1;
  }
}

// Clearing validated makes each entry prove its contents again on its first use in the frame;
// later uses skip the hash.
void legacy_texture_cache_new_frame() {
  for (LegacyTextureEntry& e : C.entries) e.validated = 0;
  C.budget_used = 0;
}

LegacyTextureEntry* legacy_texture_lookup(const LegacyTexBinding& b, uint32_t cube) {
  if (!b.width || !b.height || !vm_base || !S.srv_heap || !S.device || !S.list) return nullptr;
  TextureLayout l;
  rsx_texture_layout_basic(b.format, b.width, b.height, &l);
  LegacyTextureEntry* victim = nullptr;
  // The scan does not stop at a free entry, because a match may still follow it.
  for (LegacyTextureEntry& e : C.entries) {
    if (e.texture && e.ea == b.ea && e.width == b.width && e.height == b.height && e.format == b.format &&
        e.cube == cube) {
      e.last_used = C.frame_count;
      if (e.validated) return &e;
      // TEX_NOCACHE uploads on the first use in each frame; the validated test above still serves
      // the later uses.
      if (kNoCache.get()) return upload(e, b, l, cube) ? &e : nullptr;
      uint32_t h = 0;
      ++C.checks;
      // Hashes the address the bytes came from last time. A failed hash counts as a change and
      // leads to upload, which makes its own range check.
      if (legacy_texture_hash(e.data_address, l.total, &h) && h == e.hash) {
        e.validated = 1;
        return &e;
      }
      return upload(e, b, l, cube) ? &e : nullptr;
    }
    // Entries already used in this frame are not candidates. If that rules out the whole table,
    // the lookup fails and the unit gets a null view.
    if (e.validated) continue;
    // An empty entry beats any filled one, and among filled ones the oldest last_used wins. With
    // last_used 7, 3 and 5 the second is taken.
    if (!victim || (victim->texture && (!e.texture || e.last_used < victim->last_used))) victim = &e;
  }
  if (!victim) return nullptr;
  return upload(*victim, b, l, cube) ? victim : nullptr;
}

// The first rule that applies writes the unit's view, and the order matters: the depth copy comes
// before the screen and capture rules, an ordinary colour target after them, guest memory last.
void legacy_resolve_unit(DrawRecord& r, uint32_t position, uint32_t u) {
  uint32_t index = kLegacyRecordSrvBase + 16 * position + u;
  // Reset first, so a unit that ends up with another source does not keep a target number from an
  // earlier frame.
  r.tex_rt[u] = -1;
  const LegacyTexBinding& b = r.tex[u];
  if (!b.bound) return null_unit(b, u, index);
  // Offset 0 is not looked up, since a colour target of 0 stands for the screen.
  int t = b.offset ? legacy_offscreen_slot(b.offset) : -1;
  if (t >= 0) {
    int z = legacy_zeta_slot(b.offset);
    if (z >= 0) {  // the depth copy of a zeta target
      r.tex_zeta[u] = z;
      r.tex_rt[u] = t;
      return view(S.color_targets[t].resource, S.color_targets[t].format, index);
    }
  }
  if (screen_sized(b)) return frame_copy_view(r, u, index);
  if (b.ea) {
    if (const LegacySubvpCapture* c = subvp_capture_for(b)) {
      view(c->texture, kFmtR8G8B8A8Unorm, index);
      static uint32_t printed = 0;
      if (env_set("SUBVP_DBG") && printed < 8) {
        ++printed;
        std::fprintf(stderr, "[SUBVP] unit %d fp=0x%X <- captured %ux%u%c", int(u), r.fp, c->width, c->height, '\n');
      }
      return;
    }
  }
  if (t >= 0) {  // render to texture
    r.tex_rt[u] = t;
    return view(S.color_targets[t].resource, S.color_targets[t].format, index);
  }
  if (!guest_texture(r, u, index)) null_unit(b, u, index);
}

// Lets other code replace one unit's view. Going through view keeps the type masks true for
// legacy_match_unit_views.
void legacy_unit_view(uint32_t position, uint32_t u, GpuResource* r, uint32_t format) {
  if (position >= kLegacyRecords || u >= 16 || !S.srv_heap || !S.device) return;
  view(r, format, kLegacyRecordSrvBase + 16 * position + u);
}

// Works from the masks that view keeps, so it has to follow the record's last view change.
// cube_units has a bit set for each unit the shader reads as a cube.
void legacy_match_unit_views(uint32_t position, uint32_t cube_units) {
  if (position >= kLegacyRecords || !S.srv_heap || !S.device) return;
  // A view of the other type is outside the rules of the GPU (and the CPU driver's
  // shader compiler has crashed on one).
  uint32_t wrong = (C.cube_views[position] & ~cube_units) | (C.flat_views[position] & cube_units);
  for (uint32_t u = 0; u < 16; ++u)
    if (wrong >> u & 1)
      view(nullptr, kFmtR8G8B8A8Unorm, kLegacyRecordSrvBase + 16 * position + u, kDefaultComponentMapping,
           cube_units >> u & 1 ? kSrvDimTextureCube : kSrvDimTexture2D);
}

// Must run while the command list is open, as uploads record their copies and barriers on it.
// Records beyond kLegacyRecords have no view slots and are left out.
void legacy_texture_prepass() {
  legacy_texture_cache_new_frame();
  ++C.frame_count;
  bool timed = legacy_perf_timing();
  uint32_t n = S.record_count < kLegacyRecords ? S.record_count : kLegacyRecords;
  for (uint32_t r = 0; r < n; ++r) {
    DrawRecord& rec = S.records[r];
    if (!rec.is_vp || rec.is_clear) continue;
    if (kViewRtSet.get() && rec.rt == 0) {
      // With ea 0 the capture and guest rules cannot apply, so unit 0 shows the chosen target or,
      // if there is none, the frame copy or a null view.
      rec.tex[0].ea = 0;
      rec.tex[0].offset = kViewRt.get();
      rec.tex[0].bound = 1;
    }
    unit_reports(rec);
    double t0 = timed ? now_seconds() : 0;
    for (uint32_t u = 0; u < 16; ++u) legacy_resolve_unit(rec, r, u);
    double t1 = timed ? now_seconds() : 0;
    // This time includes what guest_texture adds to tex_seconds, so the two must not be summed.
    if (timed) C.srv_seconds += t1 - t0;
    // Asked for after the units are resolved, so the record already carries its final tex_rt and
    // tex_zeta values.
    LegacyBoundTargets bound = legacy_record_bound_targets(rec);
    if (rec.fp && bound.uniform) {
      fp_translate_legacy(rec.vs_idx, rec.fp, rec.blend, bound.nrt, bound.rtfmt, rec.ctrl, rec.cmask, rec.cull,
                          legacy_cube_texture(rec), rec.zs, legacy_alpha_code(rec.alpha_test));
      if (timed) C.pso_seconds += now_seconds() - t1;
    }
  }
}
