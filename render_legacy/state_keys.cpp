// Texture binding, colour target and state keys of the legacy recording.
#include "render_legacy/state_keys.h"

#include <cstdio>

#include "core/env.h"
#include "gcm/gcm_state.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/vertex_fetch.h"

namespace {

LegacyState& S = g_legacy;

const env_cached<uint32_t> kCubeDbg{[] { return env_u32("CUBEDBG", 0); }};
const env_cached_flag kMovieBind{"MOVIE_BIND", 0};
const env_cached_flag kResolveAuto{"TEX_RESOLVE_AUTO", 0};
const env_cached_flag kTexProbe{"TEX_PROBE", 0};
const env_cached_flag kTexFmtDbg{"TEXFMTDBG", 0};
const env_cached_flag kBlendDbg{"BLENDDBG", 0};
const env_cached_flag kRtSeqDbg{"RT_SEQDBG", 0};
const env_cached_flag kRtOffDbg{"RT_OFFDBG", 0};
const env_cached_flag kRtBySize{"RT_DISPLAY_BY_SIZE", 0};

// A small set of keys already printed, for the once-per-key diagnostic lines.
template <typename K, uint32_t N>
struct SeenSet {
  K keys[N];
  uint32_t n = 0;
  // True the first time a key is offered while room remains.
  bool first(K k) {
    for (uint32_t i = 0; i < n; i++)
      if (keys[i] == k) return false;
    // A full set also answers false for new keys, so each diagnostic that uses one prints at most
    // N lines.
    if (n >= N) return false;
    keys[n++] = k;
    return true;
  }
};

// The masks drop the flag bits 0x20 and 0x40. The first test also ignores bit 0x04, so it takes
// 0x81 and 0x85 together: 0xA5 & 0x9B is 0x81. The switch handles the remaining codes one by one.
bool format_uploadable(uint32_t fmt) {
  if ((fmt & 0x9B) == 0x81) return true;
  switch (fmt & 0x9F) {
    case 0x8B: case 0x86: case 0x87: case 0x88: case 0x9A: return true;
    default: return false;
  }
}

// The Direct3D stencil operation minus 1.
uint32_t stencil_op_code(uint32_t op) {
  // Subtracting 1 brings the Direct3D values 1 to 8 down to 0 to 7, which fit the three bits that
  // legacy_depth_stencil_key gives each operation.
  switch (op) {
    case 0: return 1;       // ZERO
    case 0x1E01: return 2;  // REPLACE
    case 0x1E02: return 3;  // INCR
    case 0x1E03: return 4;  // DECR
    case 0x150A: return 5;  // INVERT
    case 0x8507: return 6;  // INCR_WRAP
    case 0x8508: return 7;  // DECR_WRAP
    default: return 0;      // KEEP and anything else
  }
}

// Maps OpenGL-style factor values to Direct3D 12 blend numbers, for example 0x302 (source alpha)
// to 5. Value 1 and unknown values fall to 2, which is ONE. The constant colour and constant alpha
// factors share 14, their inverses 15.
uint32_t color_factor(uint32_t f) {
  switch (f) {
    case 0: return 1;
    case 0x300: return 3;
    case 0x301: return 4;
    case 0x302: return 5;
    case 0x303: return 6;
    case 0x304: return 7;
    case 0x305: return 8;
    case 0x306: return 9;
    case 0x307: return 10;
    case 0x308: return 11;
    case 0x8001: case 0x8003: return 14;
    case 0x8002: case 0x8004: return 15;
    default: return 2;
  }
}

// Direct3D refuses colour factors in the alpha equation, so each colour factor becomes its alpha
// counterpart: 0x300 and 0x302 both give 5, source alpha.
uint32_t alpha_factor(uint32_t f) {
  switch (f) {
    case 0: return 1;
    case 0x300: case 0x302: return 5;
    case 0x301: case 0x303: return 6;
    case 0x304: case 0x306: return 7;
    case 0x305: case 0x307: return 8;
    case 0x308: return 11;
    case 0x8001: case 0x8003: return 14;
    case 0x8002: case 0x8004: return 15;
    default: return 2;
  }
}

// OpenGL-style equations to Direct3D 12 blend operations: 4 is MIN, 5 MAX, 2 SUBTRACT, 3
// REV_SUBTRACT, and anything else becomes 1, ADD.
uint32_t blend_op(uint32_t eq) {
  switch (eq) {
    case 0x8007: return 4;
    case 0x8008: return 5;
    case 0x800A: return 2;
    case 0x800B: return 3;
    default: return 1;
  }
}

}  // namespace

// Decodes the unit's registers, resolves its offset to a guest address and stores both in
// S.tex_units. No texel data is copied here. The diagnostics at the top run before the checks, so
// they also report bindings that are then refused.
void legacy_bind_texture(void*, uint32_t unit, const RsxTextureUnit* t) {
  if (!t) return;
  uint32_t fmt = (t->format >> 8) & 0xFF;
  uint32_t w = t->image_rect >> 16, h = t->image_rect & 0xFFFF;
  bool local = (t->format & 3) == 1;
  if (uint32_t cube_lines = kCubeDbg.get(); cube_lines && (t->format & 4)) {
    static SeenSet<uint32_t, 8> seen;
    if (seen.first(t->offset))
      std::printf("[CUBE] unit=%u offset=0x%08X %ux%u fmt=0x%02X raw_format=0x%08X (cubemap bit SET)%c", unit, t->offset,
                  w, h, fmt, t->format, '\n');
  }
  static uint32_t printed = 0;
  if (printed < 10) {
    printed++;
    std::printf("[D3D12] bind_texture(unit=%u, offset=0x%X, fmt=0x%02X, %ux%u)\n", unit, t->offset, fmt, w, h);
  }
  if (kMovieBind.get() && ((w == 640 && h == 360) || (w == 320 && h == 180))) {
    static uint32_t lines = 0;
    if (lines < 24 && vm_base) {
      lines++;
      uint32_t le = cellGcmResolveLocated(1, t->offset), me = cellGcmResolveLocated(0, t->offset);
      uint64_t bytes = uint64_t(w) * h;
      std::printf("[mv-bind] unit=%u fmt=0x%02X loc=%u %ux%u off=0x%X | LOCAL ea=0x%08X nz=%u | MAIN ea=0x%08X nz=%u\n",
                  unit, fmt, t->format & 3, w, h, t->offset, le, legacy_count_nonzero(le, bytes, 137), me,
                  legacy_count_nonzero(me, bytes, 137));
    }
  }
  if (!vm_base || w == 0 || h == 0) return;
  // The table has sixteen entries: other units have no entry to fill.
  if (unit >= 16) return;
  if (!format_uploadable(fmt)) {
    S.atlas_bound = 0;
    return;
  }
  // A result of 0 from the automatic lookup means no mapping, and the location bits of the format
  // word then decide as usual.
  uint32_t ea = kResolveAuto.get() ? gcm_io_to_ea_addr(t->offset) : 0;
  if (ea == 0) ea = cellGcmResolveLocated(local, t->offset);
  if (kTexProbe.get()) {
    uint32_t other = cellGcmResolveLocated(!local, t->offset);
    uint64_t texels = uint64_t(w) * h;
    // Both addresses must lie below 0xE0000000 and differ. The probe samples every 7th byte over
    // half the texel count, at most 4096 bytes: a 64 x 64 texture is sampled over 2048 bytes. The
    // other location wins only if this one is all zero there and the other is not.
    if (other && other != ea && ea < 0xE0000000u && other < 0xE0000000u && texels > 1) {
      uint64_t bytes = texels / 2 < 4096 ? texels / 2 : 4096;
      uint32_t here = legacy_count_nonzero(ea, bytes, 7), there = legacy_count_nonzero(other, bytes, 7);
      if (here == 0 && there != 0) {
        static SeenSet<uint32_t, 32> seen;
        if (seen.first(t->offset))
          std::printf("[TEX_PROBE] 0x%08X: %s empty, using %s (%u non-zero)%c", t->offset, local ? "local" : "main",
                      local ? "main" : "local", there, '\n');
        ea = other;
      }
    }
  }
  LegacyTexBinding& b = S.tex_units[unit];
  b = {ea, t->offset, w, h, fmt, t->control1, t->format >> 16, (t->format >> 2) & 1, 1, t->address, t->filter,
       t->control0, t->border_color};
  if (kTexFmtDbg.get()) {
    static SeenSet<uint64_t, 64> seen;
    if (seen.first(uint64_t(fmt) << 48 | uint64_t(unit) << 32 | w))
      std::printf("[TEXFMT] unit=%u fmt=0x%02X %ux%u mips=%u cube=%d off=0x%X%c", unit, fmt, w, h, b.mipmaps,
                  int(b.cube), t->offset, '\n');
  }
  if ((fmt & 0x9F) == 0x81) {
    // The atlas address is resolved afresh from the location bits, so the choices of
    // TEX_RESOLVE_AUTO and TEX_PROBE above do not reach it.
    S.atlas_addr = cellGcmResolveLocated(local, t->offset);
    // A changed size drops the uploaded state; a bind of the same size only marks the atlas dirty.
    // Binding another format to a unit, below, unbinds the atlas whichever unit held it.
    if (w != S.atlas_width || h != S.atlas_height) S.atlas_uploaded = 0;
    S.atlas_width = w;
    S.atlas_height = h;
    S.atlas_bound = 1;
    S.atlas_dirty = 1;
  } else {
    S.atlas_bound = 0;
  }
}

// The outputs are zeroed first, so each early return leaves a defined answer. For a screen target
// the size stays 0, although the further targets' offsets may already be filled in.
uint32_t legacy_resolve_color_target(uint32_t* width, uint32_t* height, uint32_t mrt[3]) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (mrt) mrt[0] = mrt[1] = mrt[2] = 0;
  const RsxState* s = S.state;
  if (!s) return 0;
  uint32_t target = s->color_target;
  uint32_t offset = target == 2 ? s->color_offset[1] : s->color_offset[0];
  if (mrt) {
    // The tests build on one another: target 0x13 fills one further offset, 0x17 two and 0x1F all
    // three.
    if (target > 0x12) mrt[0] = s->color_offset[1];
    if (target > 0x16) mrt[1] = s->color_offset[2];
    if (target > 0x1E) mrt[2] = s->color_offset[3];
  }
  bool display = cellGcmOffsetIsDisplay(offset) != 0;
  if (kRtSeqDbg.get()) {
    static uint32_t lines = 0, last = ~0u;
    if (s->color_offset[0] != last && lines < 400000) {
      last = s->color_offset[0];
      std::printf("[RTSEQ] #%d -> 0x%X%c", int(lines++), last, '\n');
    }
  }
  if (kRtOffDbg.get()) {
    static SeenSet<uint32_t, 32> seen;
    if (seen.first(s->clip_width << 8 ^ target << 24 ^ s->color_offset[0] ^ s->surface_format))
      std::printf("[RTOFF] fmt=0x%X tgt=0x%X off[0]=0x%X off[1]=0x%X zeta=0x%X clip=%ux%u disp=%d -> 0x%X\n",
                  s->surface_format, target, s->color_offset[0], s->color_offset[1], s->zeta_offset, s->clip_width,
                  s->clip_height, int(display), display ? 0 : offset);
  }
  if (display) return 0;
  if (kRtBySize.get() && target <= 0x12 && s->clip_width == S.width && s->clip_height == S.height) return 0;
  // A clip size outside 16 to 2048 on either axis is reported as 0 x 0, while the offset is still
  // returned.
  bool in_range = s->clip_width >= 16 && s->clip_width <= 2048 && s->clip_height >= 16 && s->clip_height <= 2048;
  if (width) *width = in_range ? s->clip_width : 0;
  if (height) *height = in_range ? s->clip_height : 0;
  return offset;
}

// Bits 0 to 4 hold depth, 5 to 17 the stencil switch and front face, 18 to 29 the back face, 32 to
// 47 the two masks. Depth test and write on with function 0x203 gives 1 | 2 | 3 << 2, which is 15.
// Depth writes count only while the test is on. Direct3D 12 sets the stencil reference on the
// command list, so the key leaves it out.
uint64_t legacy_depth_stencil_key(const RsxState* s) {
  if (!s) return 0;
  uint64_t k = 0;
  if (s->depth_test_enable) k = 1 | uint64_t(s->depth_write_enable ? 1 : 0) << 1 | uint64_t(s->depth_func & 7) << 2;
  if (!s->stencil_test_enable) return k;
  // With one-sided stencil the back fields repeat the front ones, so leftover back-face registers
  // cannot produce different keys for the same state.
  bool two = s->two_sided_stencil_enable != 0;
  k |= uint64_t(1) << 5;
  k |= uint64_t(s->stencil_func & 7) << 6;
  k |= uint64_t(stencil_op_code(s->stencil_op_fail)) << 9;
  k |= uint64_t(stencil_op_code(s->stencil_op_zfail)) << 12;
  k |= uint64_t(stencil_op_code(s->stencil_op_zpass)) << 15;
  k |= uint64_t((two ? s->back_stencil_func : s->stencil_func) & 7) << 18;
  k |= uint64_t(stencil_op_code(two ? s->back_stencil_op_fail : s->stencil_op_fail)) << 21;
  k |= uint64_t(stencil_op_code(two ? s->back_stencil_op_zfail : s->stencil_op_zfail)) << 24;
  k |= uint64_t(stencil_op_code(two ? s->back_stencil_op_zpass : s->stencil_op_zpass)) << 27;
  k |= uint64_t(s->stencil_func_mask & 0xFF) << 32;
  k |= uint64_t(s->stencil_write_mask & 0xFF) << 40;
  return k;
}

uint32_t legacy_blend_key(const RsxState* s, uint32_t enable) {
  if (!enable) return 0;
  if (kBlendDbg.get() && s) {
    static SeenSet<uint32_t, 32> seen;
    if (seen.first(uint32_t(enable != 0) << 16 | (s->blend_sfactor & 0xFFFF)))
      std::printf("[BLEND] enable=%d sfactor=0x%X dfactor=0x%X%c", int(enable), s->blend_sfactor, s->blend_dfactor,
                  '\n');
  }
  // Factor words of 0 would translate to ZERO and ZERO. The default stands in for them: source
  // alpha (5) and its inverse (6) for colour, ONE (2) and inverse source alpha (6) for alpha, ADD
  // for both, packed as 0x0126118B.
  if (!s || (s->blend_sfactor == 0 && s->blend_dfactor == 0)) return kLegacyDefaultBlendKey;
  uint32_t src = color_factor(s->blend_sfactor & 0xFFFF), dst = color_factor(s->blend_dfactor & 0xFFFF);
  uint32_t asrc = alpha_factor(s->blend_sfactor >> 16), adst = alpha_factor(s->blend_dfactor >> 16);
  uint32_t op = blend_op(s->blend_equation & 0xFFFF), aop = blend_op(s->blend_equation >> 16);
  // Bit 0 keeps the key of enabled blending apart from 0, the key of disabled blending. Factors
  // reach 15 and take five bits each, operations reach 5 and take three.
  return 1 | src << 1 | dst << 6 | asrc << 11 | adst << 16 | op << 21 | aop << 24;
}
