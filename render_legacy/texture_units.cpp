/*
 * Turns the guest texture state of a draw record into what the host needs: a mask of cube units, a
 * sampled content hash, the distance between cube faces, a packed component mapping and a sampler
 * for each of 16 units. For a sampler, the register words are reduced to a key, the key is
 * searched in the table held in the shared g_legacy state, and a miss builds a description and
 * writes it to the descriptor heap. Equal keys share one sampler, so key and description must
 * depend on the same register bits.
 */
#include "render_legacy/texture_units.h"

#include <cfloat>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "core/guest_mem.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/texture_layout.h"

namespace {

LegacyState& S = g_legacy;

// On when the variable is unset; "0" or text that is not a number turns it off.
const env_cached<bool> kCubeTex{[] {
  const char* v = env_str("RSX_CUBE_TEX");
  return !v || std::atoi(v) != 0;
}};

// An unlisted code such as 0 or 9 wraps, so a 4-bit field cannot produce an invalid host mode.
uint32_t address_mode(uint32_t code) {
  switch (code) {
    case 2: return kAddrMirror;
    case 3: case 5: return kAddrClamp;
    case 4: return kAddrBorder;
    case 6: case 7: case 8: return kAddrMirrorOnce;
    default: return kAddrWrap;
  }
}

}  // namespace

uint32_t legacy_cube_texture(const DrawRecord& r) {
  if (!kCubeTex.get()) return 0;
  uint32_t mask = 0;
  for (uint32_t u = 0; u < 16; ++u)
    if (r.tex[u].bound && r.tex[u].cube) mask |= 1u << u;
  return mask;
}

bool legacy_texture_hash(uint32_t ea, uint64_t n, uint32_t* out) {
  uint32_t h = 0x811C9DC5u;
  if (n >= 4) {
    if (!guest_range_ok(ea, n)) return false;
    // Up to 4096 bytes each whole word is hashed; beyond that the step grows with the size, so 1
    // MiB is sampled as 1024 words, 1024 bytes apart. Under 4 bytes the start value is returned
    // without a range check.
    uint64_t step = n < 4097 ? 4 : n >> 10;
    for (uint64_t k = 0; k + 3 < n; k += step) {
      uint32_t w;
      std::memcpy(&w, vm_base + ea + k, 4);
      h = (h ^ w) * 16777619u;
    }
  }
  *out = h;
  return true;
}

uint64_t legacy_face_stride(const LegacyTexBinding& b, const TextureLayout& l, uint32_t cube) {
  if (!cube) return l.total;
  uint64_t sum = 0, w = b.width, h = b.height;
  uint32_t levels = b.mipmaps ? b.mipmaps : 1;
  for (uint32_t i = 0; i < levels; ++i) {
    sum += l.compressed ? ((h + 3) / 4) * ((w + 3) / 4) * l.block_bytes : w * h * l.src_bytes;
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
  }
  // Faces start on 128-byte boundaries: a 4x4 face of 4-byte texels with 3 levels sums to 64 + 16
  // + 4 = 84 and gives 128.
  return (sum + 127) & ~uint64_t(127);
}

uint32_t legacy_texture_view_mapping(uint32_t remap, uint32_t format) {
  if ((format & 0x9F) == 0x81) return 0x1000;
  static const env_cached<uint32_t> fixed{[] { return env_u32("TEX_REMAP_ID", 0); }};
  switch (fixed.get()) {
    case 1: return 0x1688;
    case 2: return 0x10D1;
    case 3: return 0x160A;
    default: break;
  }
  uint8_t out[4];
  rsx_texture_remap(remap, format, out);
  static const env_cached<bool> dbg{[] { return env_set("REMAPDBG"); }};
  if (dbg.get()) {
    static uint32_t seen[32], count = 0;
    uint32_t key = (format & 0x9F) << 16 | (remap & 0xFFFF);
    bool known = false;
    for (uint32_t i = 0; i < count && !known; ++i) known = seen[i] == key;
    if (!known && count < 32) {
      seen[count++] = key;
      std::fprintf(stderr, "[REMAP] basef=0x%02X c1=0x%04X -> destR=%u destG=%u destB=%u destA=%u%c", format & 0x9F,
                   remap & 0xFFFF, out[1], out[2], out[3], out[0], '\n');
    }
  }
  // rsx_texture_remap fills out in the order A, R, G, B, while the view wants R in the lowest
  // three bits and A in the highest, with bit 12 set. Values {3, 0, 1, 2} pack to 0x1688, the
  // identity mapping.
  return out[1] | out[2] << 3 | out[3] << 6 | out[0] << 9 | 0x1000;
}

GpuSamplerDesc legacy_sampler_desc(const LegacyTexBinding& b) {
  uint32_t minf = (b.filter >> 16) & 7, magf = (b.filter >> 24) & 7, aniso = (b.control0 >> 4) & 7;
  bool mag_linear = magf == 2 || magf == 4;
  bool min_linear = minf == 2 || minf == 4 || minf == 6 || minf == 7;
  bool mip_linear = minf == 5 || minf == 6 || minf == 7;
  static const uint32_t kAniso[8] = {1, 2, 4, 6, 8, 10, 12, 16};
  GpuSamplerDesc d{};
  if (mag_linear && min_linear && aniso) {
    d.Filter = kFilterAnisotropic;
    d.MaxAnisotropy = kAniso[aniso];
  } else {
    d.Filter = (mip_linear ? 0x1 : 0) | (mag_linear ? 0x4 : 0) | (min_linear ? 0x10 : 0);
    d.MaxAnisotropy = 1;
  }
  d.AddressU = address_mode(b.address & 0xF);
  d.AddressV = address_mode((b.address >> 8) & 0xF);
  d.AddressW = address_mode((b.address >> 16) & 0xF);
  // The shifts drop the higher filter bits and copy bit 12 downwards: 0x1F00 becomes -256, a bias
  // of -1.0 level.
  int32_t bias = int32_t(b.filter << 19) >> 19;  // signed 13 bits
  d.MipLODBias = float(bias) / 256.0f;
  d.ComparisonFunc = kCmpNever;
  d.BorderColor[0] = float((b.border_color >> 16) & 0xFF) / 255.0f;
  d.BorderColor[1] = float((b.border_color >> 8) & 0xFF) / 255.0f;
  d.BorderColor[2] = float(b.border_color & 0xFF) / 255.0f;
  d.BorderColor[3] = float(b.border_color >> 24) / 255.0f;
  d.MinLOD = 0;
  d.MaxLOD = FLT_MAX;
  return d;
}

LegacySamplerKey legacy_sampler_key(const LegacyTexBinding& b) {
  // The masks keep just the bits legacy_sampler_desc reads. A new field used there must be added
  // here, or units that differ in it would share a sampler.
  return {(uint64_t(b.filter) << 32 | b.address) & 0x07071FFF000F0F0Full, b.control0 & 0x70, b.border_color};
}

void legacy_select_samplers(const DrawRecord& r, int32_t current[16]) {
  if (!S.sampler_heap || !S.list) return;
  for (uint32_t u = 0; u < 16; ++u) {
    const LegacyTexBinding& b = r.tex[u];
    int32_t fallback = u == 0 ? 0 : 1;
    int32_t index = fallback;
    if (b.bound) {
      LegacySamplerKey k = legacy_sampler_key(b);
      index = -1;
      // Entries 0 and 1 are the fallbacks for unbound units and for a full table, so they are not
      // matched against keys.
      for (uint32_t i = 2; i < S.samplers_used && index < 0; ++i) {
        const LegacySamplerKey& e = S.sampler_keys[i];
        if (e.words == k.words && e.control0 == k.control0 && e.border_color == k.border_color) index = int32_t(i);
      }
      if (index < 0 && S.samplers_used < kLegacySamplerKeys) {
        index = int32_t(S.samplers_used++);
        S.sampler_keys[index] = k;
        GpuSamplerDesc d = legacy_sampler_desc(b);
        GpuCpuHandle h = S.sampler_heap->GetCPUDescriptorHandleForHeapStart();
        h.ptr += uint64_t(index) * S.sampler_increment;
        S.device->CreateSampler(&d, h);
      }
      if (index < 0) index = fallback;
    }
    // The caller's array must mirror what this command list has set; a stale index would skip a
    // table that still needs setting.
    if (index == current[u]) continue;
    GpuGpuHandle g = S.sampler_heap->GetGPUDescriptorHandleForHeapStart();
    g.ptr += uint64_t(index) * S.sampler_increment;
    S.list->SetGraphicsRootDescriptorTable(3 + u, g);
    current[u] = index;
  }
}
