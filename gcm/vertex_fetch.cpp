// Vertex fetch. Each attribute's source is one window resolved per draw, so the
// per-vertex work is a subtraction, a multiply and a decode; elements outside it are
// resolved one by one. Offsets are summed in 64 bits: a range past 4 GiB is never
// resolved.
#include "gcm/vertex_fetch.h"

#include <emmintrin.h>

#include <cstdlib>
#include <bit>
#include <cstring>

#include "core/env.h"

namespace {

// Turns guest vertex arrays, or vertex data carried inline by a draw, into packed vertices of four
// floats per attribute. rsx_fetch_plan_init assigns output slots from a mask, rsx_pack_draw_state
// rebuilds the plan from the machine's registers, rsx_vertex_layout_setup adds inline data if
// there is any, and rsx_fetch_reset picks each attribute's window from the draw's refs. The fetch
// functions then read through those windows, so the steps must run in this order. Apart from the
// plan, rsx_expand_ranges removes repeated refs, and rsx_index_at maps an original position to its
// place in the shortened list.
uint32_t be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
uint16_t be16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}

// Half to float bits: subnormals flush to a zero of the same sign.
uint32_t half_bits(uint32_t h) {
  uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 31, mant = h & 0x3FF;
  if (exp == 0) return sign;
  if (exp == 31) return sign | 0x7F800000u | (mant << 13);
  // Moves the exponent from bias 15 to bias 127, hence 112: 0x3C00 has exponent 15, which becomes
  // 127 and gives 0x3F800000, or 1.0.
  return sign | ((exp + 112) << 23) | (mant << 13);
}

// Shifting the field to the top drops the bits above it, and the arithmetic shift back extends its
// sign: 11 bits of 0x7FF become -1.
float signed_field(uint32_t v, uint32_t bits, float scale) {
  int32_t s = int32_t(v << (32 - bits)) >> (32 - bits);
  return float(s) / scale;
}

void set_default(float out[4]) {
  out[0] = out[1] = out[2] = 0.0f;
  out[3] = 1.0f;
}

// True when the element simply follows the vertex index: frequency 0, or frequency 1 in divide
// mode. Frequency 1 in modulo mode is not ordinary, since it yields element 0 for every index.
bool ordinary(const VertexFetchPlan* p, uint32_t a) {
  uint32_t f = p->attributes[a].frequency;
  return !(f != 0 && (((p->frequency_mode >> a) & 1) || f != 1));
}
// The bias applies only to ordinary attributes, whose sum wraps at 20 bits. For frequency 3 and
// index 7, modulo mode gives element 1 and divide mode gives 2. The ordinary check also keeps a
// zero frequency away from the division.
uint32_t element_index(const VertexFetchPlan* p, uint32_t a, VertexRef r) {
  uint32_t f = p->attributes[a].frequency;
  if (ordinary(p, a)) return (r.index + r.bias) & 0xFFFFF;
  return ((p->frequency_mode >> a) & 1) ? r.index % f : r.index / f;
}
// Base plus offset wraps at 256 MiB; the element's distance is added afterwards and does not wrap.
uint64_t array_base(const VertexFetchPlan* p, const VertexFetchAttribute& at) {
  return (uint64_t(p->base_offset) + at.offset) & 0x0FFFFFFF;
}
bool enabled(const VertexFetchAttribute& at) { return at.type != 0 && at.size != 0 && at.element_bytes != 0; }

// 16-byte loads with the big-endian swap in the vector unit; the same values as
// rsx_decode_attribute. Type 6 always goes the scalar way.
__m128i bswap32x4(__m128i v) {
  // Bytes 11 22 33 44 first become 22 11 44 33, then the 0xB1 shuffles swap the 16-bit halves to
  // give 44 33 22 11.
  v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
}
__m128i bswap16x8(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

// Reads 16 bytes whatever the format needs, so the caller must know that many are there. In the
// vector cases only the first comps floats are written, and the caller must have put the defaults
// in the others.
void decode_vector(uint32_t type, uint32_t comps, const uint8_t* src, float out[4]) {
  __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  __m128 v;
  switch (type) {
    case 2:
      v = _mm_castsi128_ps(bswap32x4(raw));
      break;
    case 1:
    case 5: {
      __m128i h = bswap16x8(raw);
      // Pairing each value with itself puts a copy in the upper half of a 32-bit lane; the
      // arithmetic shift brings it down with its sign.
      __m128i s = _mm_srai_epi32(_mm_unpacklo_epi16(h, h), 16);
      v = _mm_cvtepi32_ps(s);
      if (type == 1) v = _mm_div_ps(v, _mm_set1_ps(32767.0f));
      break;
    }
    case 3: {
      __m128i h = bswap16x8(raw);
      __m128i x = _mm_unpacklo_epi16(h, _mm_setzero_si128());
      __m128i sign = _mm_slli_epi32(_mm_and_si128(x, _mm_set1_epi32(0x8000)), 16);
      __m128i exp = _mm_and_si128(x, _mm_set1_epi32(0x7C00));
      // Shifts exponent and mantissa into place together, then rebiases by addition: 0x3C00 << 13
      // is 0x07800000, and adding 0x38000000 gives 0x3F800000.
      __m128i normal = _mm_add_epi32(_mm_slli_epi32(_mm_and_si128(x, _mm_set1_epi32(0x7FFF)), 13),
                                     _mm_set1_epi32(112 << 23));
      __m128i special = _mm_or_si128(_mm_set1_epi32(0x7F800000),
                                     _mm_slli_epi32(_mm_and_si128(x, _mm_set1_epi32(0x3FF)), 13));
      __m128i is_zero = _mm_cmpeq_epi32(exp, _mm_setzero_si128());
      __m128i is_max = _mm_cmpeq_epi32(exp, _mm_set1_epi32(0x7C00));
      // The masks stand in for branches: the largest exponent takes the infinity or NaN bits, and
      // a zero exponent clears the magnitude so that only the sign is left, as in half_bits.
      __m128i mag = _mm_or_si128(_mm_and_si128(is_max, special), _mm_andnot_si128(is_max, normal));
      mag = _mm_andnot_si128(is_zero, mag);
      v = _mm_castsi128_ps(_mm_or_si128(sign, mag));
      break;
    }
    case 4:
    case 7: {
      __m128i z = _mm_setzero_si128();
      // Interleaving with zero twice widens the first four bytes to unsigned 32-bit lanes.
      __m128i x = _mm_unpacklo_epi16(_mm_unpacklo_epi8(raw, z), z);
      v = _mm_cvtepi32_ps(x);
      if (type == 4) v = _mm_div_ps(v, _mm_set1_ps(255.0f));
      break;
    }
    default:
      rsx_decode_attribute(type, comps, src, out);
      return;
  }
  if (comps == 4) {
    _mm_storeu_ps(out, v);
    return;
  }
  // Goes through a local array so that lanes decoded from bytes beyond the element do not
  // overwrite the defaults in out.
  alignas(16) float f[4];
  _mm_store_ps(f, v);
  for (uint32_t c = 0; c < comps; c++) out[c] = f[c];
}

const env_cached_flag fetch_scalar{"LD_FETCH_SCALAR", 1};

}  // namespace

// Type 6 packs its components into one 32-bit word, so its size field does not matter. An unknown
// type gives 0, which enabled() treats as switched off.
uint32_t rsx_attribute_element_bytes(uint32_t type, uint32_t size) {
  switch (type) {
    case 1: case 3: case 5: return 2 * size;
    case 2: return 4 * size;
    case 4: case 7: return size;
    case 6: return 4;
    default: return 0;
  }
}

// Writes the defaults (0, 0, 0, 1) before looking at the source, so components the element lacks
// are always defined, even when 0 is returned for a null source or an unknown type.
int rsx_decode_attribute(uint32_t type, uint32_t size, const uint8_t* src, float out[4]) {
  if (!out) return 0;
  set_default(out);
  if (!src || type < 1 || type > 7) return 0;
  if (size == 0) return 1;
  if (type == 6) {
    uint32_t v = be32(src);
    // The fields take 11, 11 and 10 bits from the lowest bit up. An x field of 0x3FF is 1023 and
    // decodes to 1.0.
    out[0] = signed_field(v, 11, 1023.0f);
    out[1] = signed_field(v >> 11, 11, 1023.0f);
    out[2] = signed_field(v >> 22, 10, 511.0f);
    out[3] = 1.0f;
    return 1;
  }
  // The size field holds up to 15; a float4 takes four.
  uint32_t n = size > 4 ? 4 : size;
  for (uint32_t c = 0; c < n; c++) {
    switch (type) {
      case 1: out[c] = float(int16_t(be16(src + 2 * c))) / 32767.0f; break;
      case 2: out[c] = std::bit_cast<float>(be32(src + 4 * c)); break;
      case 3: out[c] = std::bit_cast<float>(half_bits(be16(src + 2 * c))); break;
      case 4: out[c] = float(src[c]) / 255.0f; break;
      case 5: out[c] = float(int16_t(be16(src + 2 * c))); break;
      case 7: out[c] = float(src[c]); break;
      default: break;
    }
  }
  return 1;
}

void rsx_fetch_plan_init(VertexFetchHeader* h, uint16_t mask) {
  if (!h) return;
  *h = VertexFetchHeader{};
  h->attribute_mask = mask;
  // 0xFF marks an attribute that has no slot.
  std::memset(h->attribute_to_slot, 0xFF, sizeof h->attribute_to_slot);
  for (uint32_t a = 0; a < 16; a++) {
    if (!((mask >> a) & 1)) continue;
    // Slots follow ascending attribute numbers: mask 0x0009 puts attribute 0 in slot 0 and
    // attribute 3 in slot 1, for 32 bytes per vertex.
    h->slot_to_attribute[h->slot_count] = uint8_t(a);
    h->attribute_to_slot[a] = h->slot_count++;
  }
  h->vertex_bytes = 16u * h->slot_count;
}

// Starts from an empty plan, so inline data and windows from an earlier draw are dropped;
// rsx_vertex_layout_setup has to come after this call.
void rsx_pack_draw_state(VertexFetchPlan* p, const RsxMachine* m, const VertexFetchHeader* h,
                         guest_addr_resolver_fn resolver, void* context) {
  if (!p || !m || !h) return;
  *p = VertexFetchPlan{};
  p->header = *h;
  p->base_offset = rsx_machine_reg_1738(m);
  p->frequency_mode = rsx_machine_reg(m, 0x1FC0);
  p->resolver = resolver;
  p->resolver_context = context;
  for (uint32_t a = 0; a < 16; a++) {
    VertexFetchAttribute& at = p->attributes[a];
    RsxVertexArrayInfo va;
    rsx_machine_get_vertex_array(m, a, &va);
    at.type = va.type, at.size = va.size, at.stride = va.stride, at.frequency = va.frequency;
    at.offset = va.offset, at.location = va.location;
    at.element_bytes = rsx_attribute_element_bytes(at.type, at.size);
    // A zero stride means tightly packed elements here, so three floats advance by 12 bytes.
    at.effective_stride = at.stride ? at.stride : at.element_bytes;
    rsx_machine_get_vertex_constant(m, a, at.default_value);
    // Colour input 3 without a value is white, not the usual (0, 0, 0, 1).
    static constexpr float kUnset[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    if (a == 3 && std::memcmp(at.default_value, kUnset, 16) == 0)
      for (float& c : at.default_value) c = 1.0f;
  }
}

// Lays the enabled attributes one after another in attribute order and returns the bytes per
// vertex: the widest register stride, or the packed sum if all strides are zero. Three floats in
// attribute 0 and four bytes in attribute 3, without strides, give offsets 0 and 12 and a result
// of 16.
uint32_t rsx_vertex_attribute_offsets(const RsxMachine* m, uint32_t offsets[16]) {
  if (!m) return 0;
  uint32_t sum = 0, widest = 0;
  for (uint32_t a = 0; a < 16; a++) {
    RsxVertexArrayInfo va;
    rsx_machine_get_vertex_array(m, a, &va);
    if (offsets) offsets[a] = sum;
    // A disabled attribute's stride register may hold anything: only enabled ones count.
    if (!va.type || !va.size) continue;
    sum += rsx_attribute_element_bytes(va.type, va.size);
    if (va.stride > widest) widest = va.stride;
  }
  return widest ? widest : sum;
}

// Keeps the pointer without copying, so the data must outlive the fetches. Null or empty data
// leaves the plan reading from the arrays.
void rsx_vertex_layout_setup(VertexFetchPlan* p, const RsxMachine* m, const uint8_t* data, uint32_t length) {
  if (!p) return;
  p->inline_data = nullptr;
  p->inline_length = 0;
  if (!m || !data || !length) return;
  p->inline_stride = rsx_vertex_attribute_offsets(m, p->inline_offsets);
  p->inline_data = data;
  p->inline_length = length;
}

// Must run again whenever the refs change, because the windows cover just the elements that these
// refs reach. An attribute left without a window is not an error: the fetch falls back to single
// elements or defaults.
void rsx_fetch_reset(VertexFetchPlan* p, const VertexRef* refs, uint32_t count) {
  if (!p) return;
  bool have_refs = refs && count;
  bool ordinary_known = false;
  // Ordinary attributes all compute the same element for a ref, so their range is scanned once and
  // reused.
  uint32_t ord_lo = 0, ord_hi = 0;
  for (uint32_t s = 0; s < p->header.slot_count; s++) {
    uint32_t a = p->header.slot_to_attribute[s] & 15;
    VertexFetchAttribute& at = p->attributes[a];
    at.window = nullptr;
    at.first = at.last = 0;
    if (!have_refs || !enabled(at)) continue;
    if (p->inline_data) {
      uint32_t stride = p->inline_stride ? p->inline_stride : at.effective_stride;
      if (!stride) continue;
      // The element has to fit inside one vertex and the data must hold at least one whole vertex;
      // this also keeps the last index below from going under zero.
      if (uint64_t(p->inline_offsets[a]) + at.element_bytes > stride || stride > p->inline_length) continue;
      at.window = p->inline_data + p->inline_offsets[a];
      at.first = 0;
      // Only whole vertices count: 100 bytes at stride 16 hold six, so the last is 5 and the
      // remaining 4 bytes are not used.
      at.last = p->inline_length / stride - 1;
      // Replaces the array stride in the plan; it comes back only when rsx_pack_draw_state runs
      // again.
      at.effective_stride = stride;
      continue;
    }
    if (!p->resolver) continue;
    uint32_t lo, hi;
    bool ord = ordinary(p, a);
    if (ord && ordinary_known) {
      lo = ord_lo, hi = ord_hi;
    } else {
      lo = hi = element_index(p, a, refs[0]);
      for (uint32_t i = 1; i < count; i++) {
        uint32_t e = element_index(p, a, refs[i]);
        lo = e < lo ? e : lo;
        hi = e > hi ? e : hi;
      }
      if (ord) ordinary_known = true, ord_lo = lo, ord_hi = hi;
    }
    uint64_t base = array_base(p, at);
    uint64_t start = base + uint64_t(lo) * at.effective_stride;
    // One past the last byte of the highest element. Elements 10 to 12 at stride 16 with 12 bytes
    // each run from base + 160 to base + 204, a window of 44 bytes.
    uint64_t end = base + at.element_bytes + uint64_t(hi) * at.effective_stride;
    if ((start >> 32) || (end >> 32) || end <= start) continue;
    void* w = p->resolver(p->resolver_context, at.location, uint32_t(start), uint32_t(end - start));
    if (!w) continue;
    at.window = static_cast<const uint8_t*>(w);
    at.first = lo;
    at.last = hi;
  }
}

// Tries the window first, then resolves the single element, then uses the attribute's default
// value. Inline draws skip the middle step, because their elements do not live in guest arrays.
int rsx_fetch_attribute(const VertexFetchPlan* p, uint32_t a, VertexRef ref, float out[4]) {
  if (!p || !out || a > 15) return 0;
  const VertexFetchAttribute& at = p->attributes[a];
  if (at.type == 0 || at.size == 0) {
    std::memcpy(out, at.default_value, 16);
    return 1;
  }
  uint32_t e = element_index(p, a, ref);
  if (at.window && e >= at.first && e <= at.last) {
    if (rsx_decode_attribute(at.type, at.size, at.window + uint64_t(e - at.first) * at.effective_stride, out))
      return 1;
  } else if (!p->inline_data && p->resolver && at.element_bytes) {
    uint64_t off = array_base(p, at) + uint64_t(e) * at.effective_stride;
    if (!((off + at.element_bytes) >> 32)) {
      const void* src = p->resolver(p->resolver_context, at.location, uint32_t(off), at.element_bytes);
      if (src && rsx_decode_attribute(at.type, at.size, static_cast<const uint8_t*>(src), out)) return 1;
    }
  }
  // An enabled attribute 0 that cannot be read fails the vertex; the others take their default
  // value instead.
  if (a == 0) return 0;
  std::memcpy(out, at.default_value, 16);
  return 1;
}

int rsx_fetch_vertex(const VertexFetchPlan* p, const VertexRef* ref, void* out) {
  if (!p || !ref || (!out && p->header.vertex_bytes)) return 0;
  float* o = static_cast<float*>(out);
  for (uint32_t s = 0; s < p->header.slot_count; s++)
    if (!rsx_fetch_attribute(p, p->header.slot_to_attribute[s] & 15, *ref, o + 4 * s)) return 0;
  return 1;
}

// Works through one attribute for all vertices before the next, so the checks on type and window
// are made once per attribute. A return of 0 can leave the output partly written.
int rsx_fetch_vertices(const VertexFetchPlan* p, const VertexRef* refs, uint32_t count, void* out) {
  if (!p || (!refs && count) || (!out && count && p->header.vertex_bytes)) return 0;
  const uint32_t stride_floats = p->header.vertex_bytes / 4;
  float* base = static_cast<float*>(out);
  const bool vector = !fetch_scalar.get();
  for (uint32_t s = 0; s < p->header.slot_count; s++) {
    uint32_t a = p->header.slot_to_attribute[s] & 15;
    const VertexFetchAttribute& at = p->attributes[a];
    float* o = base + 4 * s;
    // Disabled attributes and those without a window take the slower path, which knows the
    // defaults and the single-element lookup.
    bool direct = at.type >= 1 && at.type <= 7 && at.size >= 1 && at.window;
    if (!direct) {
      for (uint32_t k = 0; k < count; k++)
        if (!rsx_fetch_attribute(p, a, refs[k], o + size_t(k) * stride_floats)) return 0;
      continue;
    }
    const uint32_t comps = at.size > 4 ? 4 : at.size;
    // Bytes the window is known to hold; a 16-byte load must stay inside them.
    const uint64_t known = uint64_t(at.last - at.first) * at.effective_stride + at.element_bytes;
    for (uint32_t k = 0; k < count; k++) {
      float* v = o + size_t(k) * stride_floats;
      uint32_t e = element_index(p, a, refs[k]);
      if (e < at.first || e > at.last) {
        if (!rsx_fetch_attribute(p, a, refs[k], v)) return 0;
        continue;
      }
      uint64_t pos = uint64_t(e - at.first) * at.effective_stride;
      // decode_vector writes only the components present, so the defaults must already be there.
      v[0] = v[1] = v[2] = 0.0f;
      v[3] = 1.0f;
      if (vector && at.type != 6 && pos + 16 <= known)
        decode_vector(at.type, comps, at.window + pos, v);
      else
        rsx_decode_attribute(at.type, comps, at.window + pos, v);
    }
  }
  return 1;
}

// Deduplication.

namespace {

// Spreads the key over all bits, because hash slots are picked from the low bits alone and
// neighbouring indices would otherwise cluster.
uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Only ever grows; if realloc fails, the old array and its capacity remain valid.
bool grow_remap(VertexDedup* d, uint32_t count) {
  if (d->remap_capacity >= count) return true;
  void* r = std::realloc(d->remap, size_t(count) * sizeof(uint32_t));
  if (!r) return false;
  d->remap = static_cast<uint32_t*>(r);
  d->remap_capacity = count;
  return true;
}

// A slot counts as filled only if its stamp equals the current generation, so raising the
// generation empties the table without clearing it.
bool direct_table(VertexDedup* d, uint32_t entries) {
  if (d->direct_capacity >= entries && d->direct_stamps) {
    // When the counter wraps, old stamps could match again, so they are cleared and counting
    // restarts at 1; 0 stays reserved for unused slots.
    if (++d->direct_generation == 0) {
      std::memset(d->direct_stamps, 0, size_t(d->direct_capacity) * sizeof(uint32_t));
      d->direct_generation = 1;
    }
    return true;
  }
  uint32_t cap = d->direct_capacity ? d->direct_capacity : 4096;
  while (cap < entries) cap *= 2;
  auto* stamps = static_cast<uint32_t*>(std::calloc(cap, sizeof(uint32_t)));
  auto* slots = static_cast<uint32_t*>(std::malloc(size_t(cap) * sizeof(uint32_t)));
  // Both new arrays must exist before the old ones are freed, so a failure leaves the previous
  // table usable.
  if (!stamps || !slots) {
    std::free(stamps);
    std::free(slots);
    return false;
  }
  std::free(d->direct_stamps);
  std::free(d->direct_slots);
  d->direct_stamps = stamps;
  d->direct_slots = slots;
  d->direct_capacity = cap;
  d->direct_generation = 1;
  return true;
}

bool hash_table(VertexDedup* d, uint32_t count) {
  if (count > 0x40000000u) return false;
  // A power of two at least twice the count lets a mask replace the modulo and keeps the table at
  // most half full, so probing always meets a free entry. 100 refs get 256 entries.
  uint64_t cap = 16;
  while (cap < 2 * uint64_t(count)) cap *= 2;
  if (d->hash && d->hash_capacity >= cap) {
    if (++d->hash_generation == 0) {
      std::memset(d->hash, 0, d->hash_capacity * sizeof(VertexDedupEntry));
      d->hash_generation = 1;
    }
    return true;
  }
  auto* t = static_cast<VertexDedupEntry*>(std::calloc(cap, sizeof(VertexDedupEntry)));
  if (!t) return false;
  std::free(d->hash);
  d->hash = t;
  d->hash_capacity = cap;
  d->hash_generation = 1;
  return true;
}

}  // namespace

// Compacts refs in place, keeping the order of first appearance, and records where each original
// position went. Indices 5, 7, 5 with one bias become 5, 7 with remap 0, 1, 0 and a unique count
// of 2. If memory runs out, refs are still untouched and unique equals count.
int rsx_expand_ranges(VertexDedup* d, VertexRef* refs, uint32_t count, uint32_t* unique) {
  if (!d || !unique || (!refs && count)) return 0;
  *unique = count;
  if (count == 0) return 1;
  if (!grow_remap(d, count)) return 0;
  uint32_t lo = refs[0].index, hi = refs[0].index, bias = refs[0].bias;
  bool same_bias = true;
  for (uint32_t i = 1; i < count; i++) {
    lo = refs[i].index < lo ? refs[i].index : lo;
    hi = refs[i].index > hi ? refs[i].index : hi;
    same_bias &= refs[i].bias == bias;
  }
  uint32_t next = 0;
  // One shared bias and a span of at most 262144 indices allow a plain lookup by index; otherwise,
  // or if that table cannot be allocated, the hash takes over.
  if (same_bias && hi - lo <= 0x3FFFF && direct_table(d, hi - lo + 1)) {
    const uint32_t gen = d->direct_generation;
    for (uint32_t i = 0; i < count; i++) {
      VertexRef r = refs[i];
      uint32_t k = r.index - lo;
      if (d->direct_stamps[k] != gen) {
        d->direct_stamps[k] = gen;
        d->direct_slots[k] = next;
        // next never passes i, so this write cannot overwrite a ref that is still to be read.
        refs[next++] = r;
      }
      d->remap[i] = d->direct_slots[k];
    }
    *unique = next;
    return 1;
  }
  if (!hash_table(d, count)) return 0;
  const uint64_t mask = d->hash_capacity - 1;
  const uint32_t gen = d->hash_generation;
  for (uint32_t i = 0; i < count; i++) {
    VertexRef r = refs[i];
    // The bias is part of the key, so equal indices with different biases stay separate vertices.
    uint64_t key = uint64_t(r.bias) << 32 | r.index;
    uint64_t h = fmix64(key) & mask;
    while (d->hash[h].generation == gen && d->hash[h].key != key) h = (h + 1) & mask;
    VertexDedupEntry& e = d->hash[h];
    // The probe stops at a matching key or at an entry from another generation, which counts as
    // empty and is claimed here.
    if (e.generation != gen) {
      e = {key, next, gen};
      refs[next++] = r;
    }
    d->remap[i] = e.slot;
  }
  *unique = next;
  return 1;
}

// Without a remap, or past its capacity, a position stands for itself.
uint32_t rsx_index_at(const VertexDedup* d, uint32_t position) {
  if (!d || !d->remap || position >= d->remap_capacity) return position;
  return d->remap[position];
}

// The return value says whether the primitive is one of 5 to 8, while out holds the answer;
// primitive 5 is a yes only with a nonzero flag.
int rsx_primitive_is_triangles(uint32_t primitive, uint32_t flag, uint32_t* out) {
  if (!out) return 0;
  if (primitive >= 6 && primitive <= 8) {
    *out = 1;
    return 1;
  }
  if (primitive == 5) {
    *out = flag ? 1 : 0;
    return 1;
  }
  *out = 0;
  return 0;
}

void rsx_dedup_release(VertexDedup* d) {
  if (!d) return;
  std::free(d->remap);
  std::free(d->hash);
  std::free(d->direct_stamps);
  std::free(d->direct_slots);
  *d = VertexDedup{};
}
