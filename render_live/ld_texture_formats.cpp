// Texture formats and decode.
#include "render_live/ld_texture_formats.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/env.h"
#include "core/report.h"
#include "core/tsan_racy.h"
#include "host/gpu.h"
#include "host/time.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_programs.h"
#include "render_live/ld_pso.h"
#include "render_live/ld_textures.h"

namespace {

// Turns guest texture descriptors into GPU textures, their source hashes and their shader views.
// The sizing code fixes how many guest bytes a texture spans; the hash and the decode both resolve
// that same span, so they agree on which bytes count. Block-compressed levels go to the upload as
// stored, with the remap applied later in the view, while the other colour formats are converted
// on the CPU to RGBA8 with the remap already applied. A separate path at the end hashes and
// byte-swaps float textures at full precision. Failures come back as 0 or a null pointer.
constexpr uint32_t kIdentityRemap = 0xAAE4;
constexpr uint32_t kMaxSide = 4096, kMaxLevels = 14;
constexpr uint64_t kLaneP = 0x100000001B3ull;

bool pow2(uint32_t v) { return v && !(v & (v - 1)); }
// Floor of the base-2 logarithm. Zero is answered separately because __builtin_clz(0) is
// undefined.
uint32_t log2u(uint32_t v) { return v ? 31u - uint32_t(__builtin_clz(v)) : 0; }
uint32_t half_side(uint32_t v) { return v > 1 ? v / 2 : 1; }
// Partial blocks count as whole ones, so a side of 5 takes 2 blocks and a side of 1 still takes 1.
uint32_t blocks(uint32_t v) { return (v + 3) / 4; }

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The 4096 limit also keeps products such as width * height * 4 well inside 32 bits.
bool sides_ok(const RsxTextureInfo* d) {
  return d->dimension == 2 && d->width >= 1 && d->width <= kMaxSide && d->height >= 1 && d->height <= kMaxSide;
}

// The cube level count of a block-compressed texture: from the smaller side down to 4.
uint32_t bc_cube_levels(const RsxTextureInfo* d) {
  uint32_t side = d->width < d->height ? d->width : d->height, n = 1;
  // Sides of 5 to 7 must stay at one level; without this test the loop would count a second one
  // for them, whose side is below 4.
  if (side >= 8)
    for (uint32_t s = side; s > 4; s /= 2) n++;
  uint32_t m = d->mip_levels ? d->mip_levels : n;
  if (m > n) m = n;
  return m > kMaxLevels ? kMaxLevels : m;
}

// The byte size of one face (or of the whole 2D texture) over n levels.
uint64_t face_bytes(const RsxTextureInfo* d, uint32_t code, uint32_t n) {
  const uint32_t b = ld_texel_bytes(code);
  // Blocks are stored whole whatever the linear flag says: only texel rows take a pitch.
  if ((d->format & 0x20) && !ld_is_block_format(code)) {
    // Linear texel data has a single level, so n plays no part here. A pitch of 0 means tightly
    // packed rows.
    uint64_t pitch = d->pitch ? d->pitch : uint64_t(b) * d->width;
    return uint64_t(d->height) * pitch;
  }
  uint64_t total = 0;
  uint32_t w = d->width, h = d->height;
  for (uint32_t i = 0; i < n; i++) {
    total += ld_is_block_format(code) ? uint64_t(b) * blocks(w) * blocks(h) : uint64_t(b) * w * h;
    // Nothing follows the 1x1 level, so a level count beyond the chain adds no bytes.
    if (w == 1 && h == 1) break;
    w = half_side(w), h = half_side(h);
  }
  return total;
}

// Sizing and block decoding both take their level count from here, which keeps the span and the
// records built over it in step.
uint32_t levels_of(const RsxTextureInfo* d, uint32_t code) {
  if (d->cube_map && ld_is_block_format(code) && !(d->format & 0x20)) return bc_cube_levels(d);
  return ld_texture_levels(d);
}

// Clamps a half float to 0..1 and rounds it to a byte. Anything with the sign bit set gives 0, and
// a positive infinity or NaN gives 255. For example 0x3800 has e = 14 and m = 0, so v is 0.5 and
// the result is 128.
uint8_t half_to_unorm8(uint16_t h) {
  if (h & 0x8000) return 0;
  const uint32_t e = (h >> 10) & 31, m = h & 0x3FF;
  if (e == 31) return 255;
  // A zero exponent marks a subnormal: no implied leading 1, and a fixed scale of 2^-14.
  float v = e ? std::ldexp(1.0f + float(m) / 1024.0f, int(e) - 15) : std::ldexp(float(m) / 1024.0f, -14);
  if (v > 1.0f) v = 1.0f;
  return uint8_t(v * 255.0f + 0.5f);
}

// Op 0 forces 0 and op 1 forces 255; both 2 and 3 take the selected source channel.
uint8_t pick(const uint8_t c[4], uint32_t src, uint32_t op) { return op == 0 ? 0 : op == 1 ? 255 : c[src]; }

// r must be 1 to 63, as a shift by 64 would be undefined.
uint64_t rotl(uint64_t v, unsigned r) { return (v << r) | (v >> (64 - r)); }

// One converted level of an RGBA8 format, row by row into out (width x 4 bytes a row).
void convert_level(uint32_t code, const uint8_t* src, bool linear, uint32_t row_pitch, uint32_t w, uint32_t h,
                   uint32_t remap, uint8_t* out) {
  const uint32_t b = ld_texel_bytes(code);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      // Only linear rows use the pitch. A swizzled level is addressed by texel index alone, so its
      // sides must be powers of two.
      const uint8_t* t = linear ? src + uint64_t(y) * row_pitch + uint64_t(x) * b
                                : src + uint64_t(ld_swizzle_index(x, y, w, h)) * b;
      texel_to_rgba(code, t, remap, out + (uint64_t(y) * w + x) * 4);
    }
}

// The converted levels of one face starting at src; false when a buffer is not had.
bool convert_face(const RsxTextureInfo* d, uint32_t code, const uint8_t* src, uint32_t n, uint32_t remap,
                  std::unique_ptr<uint8_t[]>* buffers, LdMipLevel* levels, uint32_t* made) {
  const bool linear = (d->format & 0x20) != 0;
  const uint32_t b = ld_texel_bytes(code);
  uint32_t w = d->width, h = d->height;
  uint64_t at = 0;
  *made = 0;
  for (uint32_t i = 0; i < n; i++) {
    // The descriptor's pitch fits level 0 only, which is enough because linear textures have one
    // level. Swizzled levels are packed, so w * b also gives the right step to the next level.
    const uint32_t pitch = linear && d->pitch ? d->pitch : w * b;
    buffers[i].reset(new (std::nothrow) uint8_t[size_t(w) * h * 4]);
    if (!buffers[i]) return false;
    {
      racy_scope racy;  // guest memory, which the guest may write meanwhile
      convert_level(code, src + at, linear, pitch, w, h, remap, buffers[i].get());
    }
    levels[i] = {w, h, buffers[i].get(), w * 4, h};
    *made = i + 1;
    at += uint64_t(h) * pitch;
    if (w == 1 && h == 1) break;
    w = half_side(w), h = half_side(h);
  }
  return true;
}

// The records of one face of a block-compressed texture: each level at the guest's
// own sides, its rows of blocks ceil(w / 4) blocks apart.
uint32_t bc_face(const RsxTextureInfo* d, uint32_t code, const uint8_t* src, uint32_t n, LdMipLevel* levels) {
  const uint32_t b = ld_texel_bytes(code);
  uint32_t w = d->width, h = d->height, made = 0;
  uint64_t at = 0;
  for (uint32_t i = 0; i < n; i++) {
    levels[i] = {w, h, src + at, blocks(w) * b, blocks(h)};
    made = i + 1;
    at += uint64_t(blocks(w)) * blocks(h) * b;
    if (w == 1 && h == 1) break;
    w = half_side(w), h = half_side(h);
  }
  return made;
}

// The dumps of a non-cube RGBA8 decode's level 0: its B8 source plane, and the
// converted texels.
void level0_dumps(const RsxTextureInfo* d, uint32_t code, const uint8_t* src, const LdMipLevel& level) {
  // The value is the first frame to dump from, and 0 turns the dump off.
  static const env_cached<uint32_t> plane_from{[] { return env_u32("LD_PLANE_DUMP", 0); }};
  static const env_cached<int> rgba_on{[] { return env_set("LD_TEXRGBA_DUMP") ? 1 : 0; }};
  // A value of 0 or 1 dumps every format that gets here; any other hex value selects that one
  // format code.
  static const env_cached<uint32_t> rgba_code{[] { return uint32_t(env_hex("LD_TEXRGBA_DUMP", 0)); }};
  const bool linear = (d->format & 0x20) != 0;
  const uint32_t pitch = linear && d->pitch ? d->pitch : d->width * ld_texel_bytes(code);
  static uint32_t planes = 0, rgbas = 0;
  char path[96];
  if (plane_from.get() && code == 0x81 && d->width > 319 && ld_frame_counter >= plane_from.get() && planes < 6) {
    // The counter advances before the file is opened, so a failed open also uses up one of the six
    // dumps. Rows are written in storage order, without undoing a swizzle.
    std::snprintf(path, sizeof path, "scratch/plane_%02u_%ux%u_p%u.pgm", planes++, d->width, d->height, pitch);
    if (FILE* f = std::fopen(path, "wb")) {
      std::fprintf(f, "P5\n%u %u\n255\n", d->width, d->height);
      for (uint32_t y = 0; y < d->height; y++) std::fwrite(src + uint64_t(y) * pitch, 1, d->width, f);
      std::fclose(f);
      std::fprintf(stderr, "[plane-dump] %s linear=%d\n", path, linear ? 1 : 0);
    }
  }
  const uint32_t v = rgba_code.get();
  if (rgba_on.get() && (v == 0 || v == 1 || v == code) && rgbas < 12) {
    std::snprintf(path, sizeof path, "scratch/tex_%02u_%ux%u_f%02X.ppm", rgbas++, level.width, level.height, code);
    if (FILE* f = std::fopen(path, "wb")) {
      std::fprintf(f, "P6\n%u %u\n255\n", level.width, level.height);
      const auto* t = static_cast<const uint8_t*>(level.data);
      const uint32_t n = level.width * level.height;
      unsigned long long nonblack = 0, alpha = 0;
      for (uint32_t i = 0; i < n; i++) {
        std::fwrite(t + 4 * i, 1, 3, f);
        nonblack += t[4 * i] || t[4 * i + 1] || t[4 * i + 2];
        alpha += t[4 * i + 3] > 0x1A;
      }
      std::fclose(f);
      std::fprintf(stderr, "[tex-rgba] %s fmt=0x%02X remap=0x%04X linear=%d pitch=%u nonblack=%llu/%u alpha>0x1A=%llu\n",
                   path, code, d->control1 & 0xFFFF, linear ? 1 : 0, pitch, nonblack, n, alpha);
    }
  }
}

// A size of 0 is how texture_byte_size refuses a texture, so it stops here before the resolver is
// asked.
const uint8_t* resolve_span(const RsxTextureInfo* d, uint32_t size) {
  if (!size) return nullptr;
  return static_cast<const uint8_t*>(ld_resolve(d->in_main, d->offset, size));
}

}  // namespace

// For 0x86, 0x87 and 0x88 the figure is the size of a 4x4 block, not of a texel. A result of 0
// marks a code that cannot be decoded, and texture_byte_size passes that refusal on.
uint32_t ld_texel_bytes(uint32_t code) {
  switch (code) {
    case 0x81: return 1;
    case 0x82: case 0x83: case 0x84: case 0x8B: return 2;
    case 0x85: case 0x90: return 4;
    case 0x86: return 8;
    case 0x87: case 0x88: return 16;
    case 0x9A: return 8;
    default: return 0;
  }
}

// A linear texture has one level whatever its descriptor says, and a count of 0 is read as 1. The
// cap matches the per-face room in the arrays of texture_decode.
uint32_t ld_texture_levels(const RsxTextureInfo* d) {
  if (d->format & 0x20) return 1;
  uint32_t n = d->mip_levels ? d->mip_levels : 1;
  return n > kMaxLevels ? kMaxLevels : n;
}

// Interleaves the bits of x and y, x first; once the shorter side runs out of bits, the rest of
// the longer side's follow in sequence. In a 4x2 texture, x = 2 and y = 1 give bits 0, 1, 1 from
// the lowest up, so index 6.
uint32_t ld_swizzle_index(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  const uint32_t bx = log2u(width), by = log2u(height);
  uint32_t index = 0, k = 0;
  for (uint32_t i = 0; i < bx || i < by; i++) {
    if (i < bx) index |= ((x >> i) & 1) << k++;
    if (i < by) index |= ((y >> i) & 1) << k++;
  }
  return index;
}

// Returns the whole span in bytes, or 0 for an unsupported code, bad sides or a total that does
// not fit 32 bits.
uint32_t texture_byte_size(const RsxTextureInfo* d) {
  const uint32_t code = ld_format_code(d->format);
  const uint32_t b = ld_texel_bytes(code);
  if (!b || !sides_ok(d)) return 0;
  // A linear texture whose rows are closer than a row's bytes would read its last
  // row past the span: no size, no decode.
  if ((d->format & 0x20) && !ld_is_block_format(code) && d->pitch && d->pitch < uint64_t(d->width) * b) return 0;
  uint64_t face = face_bytes(d, code, levels_of(d, code));
  if (d->cube_map) {
    // Each non-linear cube face starts on a 128-byte boundary, so a face of 168 bytes takes 256.
    // texture_decode finds the faces at size / 6 and relies on this rounding being part of the
    // size.
    if (!(d->format & 0x20)) face = (face + 127) & ~uint64_t(127);
    face *= 6;
  }
  // The sum is kept in 64 bits so that an oversized texture is refused instead of wrapping to a
  // small span.
  return face > 0xFFFFFFFFull ? 0 : uint32_t(face);
}

// Four lanes each take 8 of every 32 bytes, then are folded together, and the leftover bytes go in
// one at a time. With 70 bytes the lanes run twice and 6 bytes remain.
uint64_t ld_source_hash_bytes(const uint8_t* p, size_t n) {
  uint64_t a = 0x14650FB0739D0383ull, b = 0x9E3779B97F4A7C15ull, c = 0xC2B2AE3D27D4EB4Full, e = 0x165667B19E3779F9ull;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    a = (a ^ w[0]) * kLaneP;
    b = (b ^ w[1]) * kLaneP;
    c = (c ^ w[2]) * kLaneP;
    e = (e ^ w[3]) * kLaneP;
  }
  // The differing rotations make a lane's position matter, so equal values in two lanes do not
  // simply cancel out in the XOR.
  uint64_t h = a ^ rotl(c, 31) ^ rotl(e, 47) ^ rotl(b, 17);
  for (; i < n; i++) h = (h ^ p[i]) * kLaneP;
  return h;
}

// Covers the source bytes alone: two textures with the same bytes but another remap hash alike. A
// return of 0 is ambiguous by itself, so readable tells whether the bytes were actually hashed.
uint64_t texture_source_hash(const RsxTextureInfo* d, uint32_t* readable) {
  if (readable) *readable = 0;
  const uint32_t size = texture_byte_size(d);
  const uint8_t* p = size && ld.resolver ? resolve_span(d, size) : nullptr;
  if (!p) return 0;
  static const env_cached<int> dbg{[] { return env_set("LD_TEXSRC_DBG") ? 1 : 0; }};
  static report_cap dbg_cap{16};
  if (dbg.get() && dbg_cap.take()) {
    racy_scope racy;
    char head[33] = "";
    for (uint32_t i = 0; i < 16 && i < size; i++) std::snprintf(head + 2 * i, 3, "%02X", p[i]);
    uint32_t nonzero = 0;
    for (uint32_t i = 0; i < size; i++) nonzero += p[i] != 0;
    std::fprintf(stderr,
                 "[tex-src] loc=%u off=0x%08X %ux%u fmt=0x%02X mips=%u remap=0x%08X filter=0x%08X head=%s span=%u "
                 "nonzero=%u\n",
                 d->in_main, d->offset, d->width, d->height, d->format, d->mip_levels, d->control1, d->filter, head,
                 size, nonzero);
    std::fflush(stderr);
  }
  if (readable) *readable = 1;
  racy_scope racy;  // guest memory, which the guest may write meanwhile
  return ld_source_hash_bytes(p, size);
}

// Unpacks one big-endian texel to A, R, G, B, the order in which the remap numbers its sources,
// then writes R, G, B, A. The low byte of remap holds a 2-bit source per channel and the next byte
// a 2-bit op, each starting with A at the bottom. 0xAAE4 gives sources 0, 1, 2, 3 and op 2
// throughout, which leaves the texel unchanged.
void texel_to_rgba(uint32_t code, const uint8_t* t, uint32_t remap, uint8_t out[4]) {
  static env_cached_flag force_a1{"LD_FORCE_A1_OPAQUE", 0};
  uint8_t c[4];  // A, R, G, B
  switch (code) {
    case 0x81:
    case 0x90: c[0] = 255, c[1] = c[2] = c[3] = t[0]; break;
    case 0x82: {
      const uint16_t v = be16(t);
      c[0] = (v & 0x8000) || force_a1.get() ? 255 : 0;
      c[1] = uint8_t(((v >> 10) & 31) * 255 / 31);
      c[2] = uint8_t(((v >> 5) & 31) * 255 / 31);
      c[3] = uint8_t((v & 31) * 255 / 31);
      break;
    }
    case 0x83:
      // Multiplying by 17 repeats the nibble, so 0xF becomes 0xFF and 0x8 becomes 0x88.
      c[0] = uint8_t((t[0] >> 4) * 17), c[1] = uint8_t((t[0] & 15) * 17);
      c[2] = uint8_t((t[1] >> 4) * 17), c[3] = uint8_t((t[1] & 15) * 17);
      break;
    case 0x84: {
      const uint16_t v = be16(t);
      c[0] = 255;
      c[1] = uint8_t((v >> 11) * 255 / 31);
      c[2] = uint8_t(((v >> 5) & 63) * 255 / 63);
      c[3] = uint8_t((v & 31) * 255 / 31);
      break;
    }
    case 0x8B: c[0] = 255, c[1] = c[2] = t[0], c[3] = t[1]; break;
    case 0x9A:
      // This format stores alpha last, unlike the A-first order of c. Values above 1 are clamped
      // here; the float path below keeps them.
      c[1] = half_to_unorm8(be16(t)), c[2] = half_to_unorm8(be16(t + 2));
      c[3] = half_to_unorm8(be16(t + 4)), c[0] = half_to_unorm8(be16(t + 6));
      break;
    default: std::memcpy(c, t, 4); break;
  }
  out[0] = pick(c, (remap >> 2) & 3, (remap >> 10) & 3);
  out[1] = pick(c, (remap >> 4) & 3, (remap >> 12) & 3);
  out[2] = pick(c, (remap >> 6) & 3, (remap >> 14) & 3);
  out[3] = pick(c, remap & 3, (remap >> 8) & 3);
}

// Gives block textures, whose texels are never rewritten on the CPU, the same remap through their
// view. If R selects source 0 (alpha) with op 2, its channel reads component 3.
uint32_t ld_remap_component_mapping(uint32_t remap) {
  remap &= 0xFFFF;
  if (remap == kIdentityRemap) return kDefaultComponentMapping;
  // A, R, G, B of the RSX numbering are components 3, 0, 1, 2 of the block texel.
  static const uint32_t kMemory[4] = {3, 0, 1, 2};
  auto channel = [&](uint32_t src_shift, uint32_t op_shift) {
    const uint32_t op = (remap >> op_shift) & 3;
    return op == 0 ? uint32_t(kMapForce0) : op == 1 ? uint32_t(kMapForce1) : kMemory[(remap >> src_shift) & 3];
  };
  return gpu_component_mapping(channel(2, 10), channel(4, 12), channel(6, 14), channel(0, 8));
}

// Returns null for anything it cannot decode. The remap is applied here only to RGBA8 conversions;
// for block formats ld_texture_srv applies it.
GpuResource* texture_decode(const RsxTextureInfo* d, uint32_t remap) {
  // A cube's faces are square slices of one texture.
  if (!sides_ok(d) || (d->cube_map && d->width != d->height)) return nullptr;
  const int64_t t0 = host_perf_counter();
  const uint32_t code = ld_format_code(d->format);
  const uint32_t size = texture_byte_size(d);
  const bool linear = (d->format & 0x20) != 0;
  GpuResource* tex = nullptr;
  if (ld_is_block_format(code)) {
    const uint8_t* p = resolve_span(d, size);
    if (!p) return nullptr;
    const uint32_t format = code == 0x86 ? kFmtBC1Unorm : code == 0x87 ? kFmtBC2Unorm : kFmtBC3Unorm;
    const uint32_t n = levels_of(d, code);
    LdMipLevel levels[6 * kMaxLevels];
    if (!d->cube_map) {
      tex = create_texture_upload(format, levels, bc_face(d, code, p, n, levels));
    } else {
      uint32_t made = 0;
      // made is still 0 when the first face's address is computed, and f is 0 there too. Every
      // face has the same sides and n, so made then stays constant and the records end up face
      // after face without gaps.
      for (uint32_t f = 0; f < 6; f++) made = bc_face(d, code, p + uint64_t(f) * (size / 6), n, levels + f * made);
      tex = create_cube_texture_upload(format, levels, made);
    }
  } else {
    switch (code) {
      case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x8B: case 0x90: case 0x9A: break;
      default: return nullptr;
    }
    // The swizzle index uses floor logarithms. With a width of 6 only two bits of x would count,
    // and column 5 would read the texel of column 1.
    if (!linear && (!pow2(d->width) || !pow2(d->height))) return nullptr;
    const uint8_t* p = resolve_span(d, size);
    if (!p) return nullptr;
    std::unique_ptr<uint8_t[]> buffers[6 * kMaxLevels];
    LdMipLevel levels[6 * kMaxLevels];
    uint32_t n = ld_texture_levels(d);
    if (!d->cube_map) {
      uint32_t made = 0;
      if (convert_face(d, code, p, n, remap, buffers, levels, &made)) {
        level0_dumps(d, code, p, levels[0]);
        tex = create_texture_upload(kFmtR8G8B8A8Unorm, levels, made);
      }
    } else {
      const uint32_t chain = log2u(d->width > d->height ? d->width : d->height) + 1;
      // convert_face stops at 1x1, so n is cut to the real chain (9 levels for a side of 256).
      // Otherwise made could never equal n, and the face strides of f * n would leave holes.
      if (n > chain) n = chain;
      bool all = true;
      uint32_t made = 0;
      // A cube is uploaded only if all six faces converted in full; one failed allocation drops
      // the whole texture.
      for (uint32_t f = 0; f < 6 && all; f++)
        all = convert_face(d, code, p + uint64_t(f) * (size / 6), n, remap, buffers + f * n, levels + f * n, &made) &&
              made == n;
      if (all) tex = create_cube_texture_upload(kFmtR8G8B8A8Unorm, levels, n);
    }
  }
  ld_slow_report("tex decode", t0, d->offset, (d->width << 16) | d->height);
  return tex;
}

void ld_texture_srv(uint32_t index, const LdTextureEntry* e) {
  if (!e || !e->texture || index >= kLdTextureEntries) return;
  const uint32_t slot = kLdTextureSlotBase + index;
  const uint32_t code = ld_format_code(e->format);
  const bool bc = ld_is_block_format(code);
  const uint32_t format = !bc ? kFmtR8G8B8A8Unorm : code == 0x86 ? kFmtBC1Unorm : code == 0x87 ? kFmtBC2Unorm : kFmtBC3Unorm;
  // The plain view is enough for a 2D texture whose remap is either already in its texels or the
  // identity. Cubes need their own view dimension, and remapped block textures need a component
  // mapping.
  if (!e->cubemap && (!bc || (e->remap & 0xFFFF) == kIdentityRemap)) return ld_write_srv(slot, e->texture);
  GpuSrvDesc v{};
  v.Format = format;
  // An RGBA8 texture keeps the default mapping because texel_to_rgba has already applied the
  // remap; mapping it again would apply it twice.
  v.Shader4ComponentMapping = bc ? ld_remap_component_mapping(e->remap) : kDefaultComponentMapping;
  v.MipLevels = 0;  // all
  v.ViewDimension = e->cubemap ? kSrvDimTextureCube : kSrvDimTexture2D;
  ld.device->CreateShaderResourceView(e->texture, &v, ld_srv_cpu(slot));
}

uint32_t ld_float_gpu_format(uint32_t code) {
  switch (code) {
    case 0x9A: return kFmtR16G16B16A16Float;
    case 0x9B: return kFmtR32G32B32A32Float;
    case 0x9C: return kFmtR32Float;
    case 0x9F: return kFmtR16G16Float;
    default: return kFmtUnknown;
  }
}

namespace {
uint32_t float_texel_bytes(uint32_t code) {
  switch (code) {
    case 0x9A: return 8;
    case 0x9B: return 16;
    case 0x9C: case 0x9F: return 4;
    default: return 0;
  }
}
}  // namespace

// Returns 0 for an unsupported descriptor, a pitch shorter than a row, a span of 4 GiB or more, or
// unreadable memory. The early refusals leave pointer and row_pitch untouched, so callers should
// initialise them.
uint64_t ld_float_texture_hash(const RsxVertexTextureInfo* d, const uint8_t** pointer, uint32_t* row_pitch) {
  const uint32_t code = ld_format_code(d->format), b = float_texel_bytes(code);
  if (d->dimension != 2 || d->cube_map || !b || d->width < 1 || d->width > kMaxSide || d->height < 1 ||
      d->height > kMaxSide)
    return 0;
  const uint64_t pitch = d->pitch ? d->pitch : uint64_t(d->width) * b;
  const uint64_t total = uint64_t(d->height) * pitch;
  if (total >= (1ull << 32) || pitch < uint64_t(d->width) * b || !ld.resolver) return 0;
  const auto* p = static_cast<const uint8_t*>(ld_resolve(d->in_main, d->offset, uint32_t(total)));
  if (pointer) *pointer = p;
  if (row_pitch) *row_pitch = uint32_t(pitch);
  if (!p) return 0;
  racy_scope racy;
  return ld_fnv(p, size_t(total), 0x14650FB0739D0383ull);
}

// Copies the guest rows without their padding, reversing the bytes of each component. The hash is
// handed out only once the texture exists.
GpuResource* ld_float_texture_create(const RsxVertexTextureInfo* d, uint64_t* hash) {
  const uint8_t* p = nullptr;
  uint32_t pitch = 0;
  const uint64_t h = ld_float_texture_hash(d, &p, &pitch);
  const uint32_t code = ld_format_code(d->format), b = float_texel_bytes(code);
  if (!p || !h || pitch < d->width * b) return nullptr;
  // Components are 4 bytes wide for 0x9B and 0x9C and 2 for the other two formats. The swap has to
  // work per component, since reversing a whole texel would also reverse its channels.
  const uint32_t row = d->width * b, component = code == 0x9B || code == 0x9C ? 4 : 2;
  std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[size_t(row) * d->height]);
  if (!packed) return nullptr;
  {
    racy_scope racy;
    for (uint32_t y = 0; y < d->height; y++) {
      const uint8_t* s = p + uint64_t(y) * pitch;
      uint8_t* o = packed.get() + size_t(y) * row;
      for (uint32_t i = 0; i < row; i += component)
        for (uint32_t k = 0; k < component; k++) o[i + k] = s[i + component - 1 - k];
    }
  }
  LdMipLevel level{d->width, d->height, packed.get(), row, d->height};
  GpuResource* tex = create_texture_upload(ld_float_gpu_format(code), &level, 1);
  if (!tex) return nullptr;
  // These textures are read by a stage other than the pixel shader, which needs its own resource
  // state.
  ld_transition(tex, kStatePixelShaderResource, kStateNonPixelShaderResource);
  if (hash) *hash = h;
  return tex;
}
