// Vertex fetch and conversion of the legacy recording.
#include "render_legacy/vertex_fetch.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "gcm/gcm_state.h"
#include "render_legacy/legacy_backend.h"

namespace {

constexpr uint32_t kCacheEntries = 8192;

// Direct-mapped cache of converted vertices. A slot is valid only when both its generation and its
// index tag match, so raising the generation drops all entries without touching them. The tags
// start at zero, which no active generation uses.
struct VertexCache {
  uint8_t* slots = nullptr;  // 8192 x 256 bytes
  uint32_t gen_tag[kCacheEntries];
  uint32_t index_tag[kCacheEntries];
  uint32_t generation = 0;  // 0: off
  uint64_t lookups = 0, mismatches = 0;
};
VertexCache g_cache;

const env_cached_flag kNoFreq{"VP_NOFREQ", 0};
const env_cached_flag kTypeDbg{"VTX_TYPEDBG", 0};
const env_cached_flag kNoCache{"VTX_NOCACHE", 0};
const env_cached_flag kCacheCheck{"VTX_CACHE_CHECK", 0};
const env_cached<uint32_t> kVtxPos{[] { return env_u32("VTX_POS", 0); }};

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline float bits_float(uint32_t v) { return __builtin_bit_cast(float, v); }

// Components the size rule reads: 1-3 as given, 0 and 4 and above four.
inline uint32_t components(uint32_t size) { return size >= 1 && size <= 3 ? size : 4; }

// The guest address of element i of an array (the sum stays 32-bit as the hardware's).
inline uint32_t element_address(const RsxVertexArray& a, uint32_t i) {
  // Bit 31 of the offset is a location flag, so it is masked off before the element's distance is
  // added.
  return cellGcmResolveLocated((a.offset >> 31) == 0, (a.offset & 0x7FFFFFFF) + a.stride * i);
}

// Moves the field's top bit into bit 31 and shifts back arithmetically, so bits above the field
// are discarded: 0x7FF with 11 bits gives -1.
inline int32_t sign_extend(uint32_t v, int bits) { return int32_t(v << (32 - bits)) >> (32 - bits); }

void report_type(uint32_t type, uint32_t a, const RsxVertexArray& arr) {
  static uint32_t seen[16];  // types outside 1-7 reported (the type field has four bits)
  uint32_t t = type & 15;
  if (seen[t]) return;
  seen[t] = 1;
  std::printf("[VTXTYPE] UNHANDLED type=%u attr=%d size=%u stride=%u\n", type, int(a), arr.size, arr.stride);
}

}  // namespace

// Samples one byte every step bytes, so 10 bytes with step 4 reads offsets 0, 4 and 8. An
// unreadable byte counts as zero, and step must not be 0 or the loop would not end.
uint32_t legacy_count_nonzero(uint64_t ea, uint64_t bytes, uint32_t step) {
  uint32_t n = 0;
  for (uint64_t k = 0; k < bytes; k += step) {
    uint8_t b = 0;
    if (legacy_guest_read(ea + k, &b, 1) && b) n++;
  }
  return n;
}

uint8_t legacy_peek8(uint64_t ea) {
  // The range test comes before the narrowing cast, which would otherwise wrap a large address
  // onto a low one. A result of 0 can mean either an unreadable byte or a stored zero.
  if (ea > 0xFFFFFFFFull || !vm_peek_ok(uint32_t(ea), 1)) return 0;
  return vm_base[ea];
}

uint32_t legacy_peek_count_nonzero(uint64_t ea, uint64_t bytes, uint32_t step) {
  uint32_t n = 0;
  for (uint64_t k = 0; k < bytes; k += step) n += legacy_peek8(ea + k) != 0;
  return n;
}

float rsx_load_be_float(const void* p) { return bits_float(be32(static_cast<const uint8_t*>(p))); }

float legacy_half_to_float(uint16_t h) {
  uint32_t sign = uint32_t(h >> 15) << 31;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  // Subnormal halves become a zero of the same sign.
  if (exp == 0) return bits_float(sign);
  // The mantissa is carried over, so infinity stays infinity and a NaN stays a NaN.
  if (exp == 31) return bits_float(sign | 0x7F800000u | mant << 13);
  // 112 is the difference of the exponent biases, 127 - 15: 0x3C00 has exponent 15, which becomes
  // 127 and gives 1.0.
  return bits_float(sign | (exp + 112) << 23 | mant << 13);
}

namespace {

// n big-endian floats at ea straight into dst, word by word (a whole-vector reload of
// swapped words would stall on store forwarding); nothing when unreadable.
inline void read_float32(uint32_t ea, uint32_t n, uint8_t* dst) {
  uint8_t b[16];
  // On failure dst keeps its contents, as do components past n, so callers store the attribute's
  // constant value there first.
  if (!legacy_guest_read(ea, b, 4 * n)) return;
  for (uint32_t c = 0; c < n; c++) {
    uint32_t w;
    std::memcpy(&w, b + 4 * c, 4);
    w = __builtin_bswap32(w);
    std::memcpy(dst + 4 * c, &w, 4);
  }
}

// One attribute of one vertex into dst (16 bytes, float4), converted.
inline void fetch_attribute(const RsxState* s, uint32_t a, uint32_t i, uint8_t* dst) {
  // The constant value is the result when the array is off or unreadable, and it supplies the
  // components a shorter array lacks.
  std::memcpy(dst, s->attrib_value[a], 16);
  const RsxVertexArray& arr = s->vertex_arrays[a];
  if (!arr.enabled || arr.stride == 0 || !vm_base) return;
  uint32_t f = arr.frequency;
  if (f != 0) {
    bool modulo = (s->frequency_divider_mask >> a) & 1;
    // With f = 3, vertex 7 reads element 1 in modulo mode and element 2 in divide mode. Dividing
    // by 1 changes nothing and is skipped, but modulo 1 must still run because it maps each vertex
    // to element 0.
    if ((modulo || f != 1) && !kNoFreq.get()) i = modulo ? i % f : i / f;
  }
  uint32_t ea = element_address(arr, i);
  uint32_t type = arr.type;
  if (type < 1 || type > 7) {
    if (kTypeDbg.get()) report_type(type, a, arr);
    // Unknown types are read as float32 through the default case.
    type = 2;
  }
  uint32_t n = components(arr.size);
  uint8_t b[16];
  float out[4];
  std::memcpy(out, dst, 16);
  switch (type) {
    case 1:  // snorm16
    case 5:  // s16
      if (!legacy_guest_read(ea, b, 2 * n)) return;
      for (uint32_t c = 0; c < n; c++) {
        float v = float(int16_t(be16(b + 2 * c)));
        out[c] = type == 1 ? v / 32767.0f : v;
      }
      break;
    case 3:  // float16
      if (!legacy_guest_read(ea, b, 2 * n)) return;
      for (uint32_t c = 0; c < n; c++) out[c] = legacy_half_to_float(be16(b + 2 * c));
      break;
    case 4:  // ubyte
    case 7:  // ubyte256
      if (!legacy_guest_read(ea, b, n)) return;
      for (uint32_t c = 0; c < n; c++) out[c] = type == 4 ? float(b[c]) / 255.0f : float(b[c]);
      break;
    // The first component sits in the low 11 bits and the third in the top 10, hence the different
    // divisors: the word 0x3FF gives (1, 0, 0, 1). The fourth is set to 1 here and does not come
    // from the constant value.
    case 6: {  // packed 11:11:10, always four components
      if (!legacy_guest_read(ea, b, 4)) return;
      uint32_t w = be32(b);
      out[0] = float(sign_extend(w & 0x7FF, 11)) / 1023.0f;
      out[1] = float(sign_extend((w >> 11) & 0x7FF, 11)) / 1023.0f;
      out[2] = float(sign_extend(w >> 22, 10)) / 511.0f;
      out[3] = 1.0f;
      break;
    }
    default:  // float32
      read_float32(ea, n, dst);
      // The floats are already in dst, so this must skip the final copy, which would put the
      // constant values in out back over them.
      return;
  }
  std::memcpy(dst, out, 16);
}

}  // namespace

void vertex_fetch_attribute(const RsxState* s, uint32_t a, uint32_t i, float out[4]) {
  uint8_t v[16];
  fetch_attribute(s, a, i, v);
  std::memcpy(out, v, 16);
}

// Builds the whole 256-byte vertex, 16 attributes of 16 bytes. The two inline branches are
// shortcuts and must give the same bytes as fetch_attribute; a frequency, another type or a null
// vm_base goes the long way.
void legacy_fetch_vp_vertex_direct(const RsxState* s, uint32_t i, uint8_t* out) {
  for (uint32_t a = 0; a < 16; a++) {
    const RsxVertexArray& arr = s->vertex_arrays[a];
    if (!arr.enabled || !arr.stride) {
      std::memcpy(out + 16 * a, s->attrib_value[a], 16);  // the common case, kept inline
    } else if (arr.type == 2 && arr.frequency == 0 && vm_base) {
      std::memcpy(out + 16 * a, s->attrib_value[a], 16);  // and plain float arrays
      read_float32(element_address(arr, i), components(arr.size), out + 16 * a);
    } else {
      fetch_attribute(s, a, i, out + 16 * a);
    }
  }
  // Traces attribute 0 only. With the cache on, this runs on misses and check refetches, not on
  // hits.
  if (kVtxPos.get()) {
    float v[4];
    std::memcpy(v, out, 16);
    legacy_trace_vertex_position(s, v);
  }
}

void legacy_fetch_vp_vertex(const RsxState* s, uint32_t i, uint8_t* out) {
  VertexCache& c = g_cache;
  if (!c.slots || c.generation == 0) {
    legacy_fetch_vp_vertex_direct(s, i, out);
    return;
  }
  // The mask relies on kCacheEntries being a power of two. Vertices 5 and 8197 share slot 5, and
  // the index tag tells them apart.
  uint32_t slot = i & (kCacheEntries - 1);
  uint8_t* p = c.slots + size_t(slot) * kLegacyVpVertex;
  if (c.gen_tag[slot] != c.generation || c.index_tag[slot] != i) {
    legacy_fetch_vp_vertex_direct(s, i, p);
    c.gen_tag[slot] = c.generation;
    c.index_tag[slot] = i;
  }
  std::memcpy(out, p, kLegacyVpVertex);
  if (kCacheCheck.get()) {
    // Converts the vertex again from the current state; a difference means the state or guest data
    // changed without legacy_vertex_cache_advance being called.
    uint8_t fresh[kLegacyVpVertex];
    legacy_fetch_vp_vertex_direct(s, i, fresh);
    if (std::memcmp(fresh, p, kLegacyVpVertex) != 0) c.mismatches++;
    // Prints once every 1,048,576 lookups.
    if ((++c.lookups & 0xFFFFF) == 0)
      std::printf("[vtx-cache-check] %llu lookups, %llu mismatches\n", static_cast<unsigned long long>(c.lookups),
                  static_cast<unsigned long long>(c.mismatches));
  }
}

// Must run before fetching whenever the vertex state or the guest data behind it may have changed,
// since a slot records only its index and generation.
void legacy_vertex_cache_advance() {
  VertexCache& c = g_cache;
  if (kNoCache.get()) {
    c.generation = 0;
    return;
  }
  // Process-wide scratch, allocated once and kept (a failed allocation runs direct).
  if (!c.slots) c.slots = static_cast<uint8_t*>(std::malloc(size_t(kCacheEntries) * kLegacyVpVertex));
  if (!c.slots) return;
  // When the 32-bit counter wraps, old tags could match reused numbers, so they are cleared and
  // counting restarts at 1, as 0 means off.
  if (++c.generation == 0) {
    std::memset(c.gen_tag, 0, sizeof c.gen_tag);
    c.generation = 1;
  }
}

void legacy_vertex_cache_check_counts(uint64_t* lookups, uint64_t* mismatches) {
  *lookups = g_cache.lookups;
  *mismatches = g_cache.mismatches;
}

// Builds a fixed 36-byte vertex from arrays 0 and 3 alone, ignoring frequency. Whatever is
// disabled, unreadable or in an unsupported format keeps its default: position at the origin,
// opaque white, texture coordinate 0, 0.
void legacy_fetch_vertex36(const RsxState* s, uint32_t i, uint8_t* out) {
  float v[9] = {0, 0, 0, 1, 1, 1, 1, 0, 0};  // position, colour, texture coordinate
  if (s && vm_base) {
    const RsxVertexArray& p = s->vertex_arrays[0];
    uint8_t b[16];
    if (p.enabled && p.type == 2 && p.size >= 2) {
      uint32_t n = p.size >= 4 ? 4 : p.size;
      if (legacy_guest_read(element_address(p, i), b, 4 * n)) {
        float x = bits_float(be32(b)), y = bits_float(be32(b + 4));
        float z = n >= 3 ? bits_float(be32(b + 8)) : 0.0f;
        // Coordinates beyond 2 in size select the screen path, which keeps only the fraction and
        // maps it to -1..1 with y flipped: x = 2.25 gives -0.5 and y = 2.25 gives 0.5.
        if (std::fabs(x) > 2 || std::fabs(y) > 2) {
          // A two-dimensional screen vertex.
          x = 2 * (x - std::floor(x)) - 1;
          y = 1 - 2 * (y - std::floor(y));
          z = 0;
          // Here the third and fourth components are the texture coordinate rather than z and w.
          if (n >= 4) v[7] = bits_float(be32(b + 8)), v[8] = bits_float(be32(b + 12));
        }
        v[0] = x, v[1] = y, v[2] = z;
      }
    }
    const RsxVertexArray& c = s->vertex_arrays[3];
    if (c.enabled && c.size >= 3 && (c.type == 2 || c.type == 4)) {
      bool four = c.size >= 4;
      uint32_t n = four ? 4 : 3;
      uint32_t ea = element_address(c, i);
      if (c.type == 2 && legacy_guest_read(ea, b, 4 * n)) {
        // A three-component colour leaves v[6] at its default alpha of 1.
        for (uint32_t k = 0; k < n; k++) v[3 + k] = bits_float(be32(b + 4 * k));
      } else if (c.type == 4 && legacy_guest_read(ea, b, n)) {
        for (uint32_t k = 0; k < 3; k++) v[3 + k] = float(b[k]) / 255.0f;
        v[6] = four ? float(b[3]) / 255.0f : 1.0f;
      }
    }
  }
  std::memcpy(out, v, sizeof v);
}
