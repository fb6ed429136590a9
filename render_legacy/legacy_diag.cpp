// Vertex statistics, the attribute listing and debug names of the legacy renderer.
#include "render_legacy/legacy_diag.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "gcm/gcm_state.h"
#include "host/gpu.h"
#include "host/time.h"
#include "render_legacy/legacy_backend.h"

// Gathers diagnostics on the vertex data that draws use and gives GPU objects readable names. The
// counting functions add to one shared counter array, which legacy_vtx_stats turns into per-second
// rates on stderr and then clears. They do not test the setting themselves;
// legacy_vtx_stats_enabled tells a caller whether it is on. Apart from that, the attribute listing
// prints the vertex arrays of a draw once for each new set of enabled arrays, and can go on to
// dump one attribute's values.
VtxStatsCounters vtx_stats_counters{};
// Both pointers must come from the same clock: the report divides ticks of the first by the rate
// of the second.
int64_t (*legacy_diag_counter)() = host_perf_counter;
int64_t (*legacy_diag_frequency)() = host_perf_frequency;

namespace {

const env_cached_flag kVtxStats{"VTX_STATS", 0};
const env_cached_flag kVpAttrs{"VP_ATTRS", 0};
// 0 means no filter: draws of every shader program may then be listed.
const env_cached<uint32_t> kVpAttrsFp{[] { return uint32_t(env_c_number("VP_ATTRS_FP", 0)); }};

// VP_ATTRS_DUMP "a:n"; a malformed value (or an attribute past 15, a negative count)
// keeps the defaults 0 and 8.
struct AttrDump {
  bool on = false;
  int attribute = 0, count = 8;
};
const env_cached<AttrDump> kVpAttrsDump{[] {
  AttrDump d;
  const char* v = env_str("VP_ATTRS_DUMP");
  if (!v) return d;
  d.on = true;
  int a = 0, n = 0;
  // The tail character catches trailing text: "3:20" converts two fields and is taken, while
  // "3:20x" converts three and leaves the defaults. The dump is on in both cases.
  char tail = 0;
  if (std::sscanf(v, "%d:%d%c", &a, &n, &tail) == 2 && a >= 0 && a < 16 && n >= 0) d.attribute = a, d.count = n;
  return d;
}};

// The sets of enabled arrays already listed, one bit per array; only the first count entries are
// in use.
struct AttrListing {
  uint32_t masks[16];
  uint32_t count;
};
AttrListing g_listed{};

uint64_t& counter(uint32_t i) { return vtx_stats_counters.c[i]; }

// Appends to a report line without running past its end.
struct Line {
  char text[2048];
  size_t n = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (n >= sizeof text - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int w = std::vsnprintf(text + n, sizeof text - n, fmt, ap);
    va_end(ap);
    // vsnprintf reports the uncut length, so n is held at the terminator: at n = 2040 a piece of
    // 20 characters ends at 2047, and later calls add nothing.
    if (w > 0) n = std::min(sizeof text - 1, n + size_t(w));
  }
};

// d is the elapsed time in seconds and f the clock's ticks per second; both are divisors, and
// legacy_vtx_stats calls this only when they are above zero.
void report(double d, double f) {
  Line l1;
  l1.add("[vtx-stats] %.1f s; indexed draws/s:", d);
  for (int p = 0; p <= 10; p++)
    if (counter(kVtxStatIndexedPrim + p)) l1.add(" prim%d=%.0f", p, double(counter(kVtxStatIndexedPrim + p)) / d);
  l1.add("; array draws/s:");
  for (int p = 0; p <= 10; p++)
    if (counter(kVtxStatArrayPrim + p)) l1.add(" prim%d=%.0f", p, double(counter(kVtxStatArrayPrim + p)) / d);
  std::fprintf(stderr, "%s\n", l1.text);
  std::fprintf(stderr,
               "[vtx-stats]   per s: index refs %.0f, distinct %.0f, index range %.0f, array verts %.0f, conversions "
               "%.0f, vertices written %.0f; indexed upload %.1f ms/s%c",
               double(counter(kVtxStatIndexRefs)) / d, double(counter(kVtxStatDistinct)) / d,
               double(counter(kVtxStatIndexRange)) / d, double(counter(kVtxStatArrayVertices)) / d,
               double(counter(kVtxStatConversions)) / d, double(counter(kVtxStatWritten)) / d,
               double(counter(kVtxStatUploadTicks)) * 1000.0 / f / d, '\n');
  Line l3;
  l3.add("[vtx-stats]   attributes (type x size, per s):");
  for (int t = 0; t < 8; t++)
    for (int z = 0; z < 5; z++)
      if (uint64_t v = counter(kVtxStatAttributes + 5 * t + z)) l3.add(" t%dx%d=%.0f", t, z, double(v) / d);
  l3.add("; draws by enabled count:");
  for (int k = 0; k <= 16; k++)
    if (uint64_t v = counter(kVtxStatByEnabled + k)) l3.add(" %d:%.0f", k, double(v) / d);
  std::fprintf(stderr, "%s; freq-divided %.0f, indices >= 2^20 %.0f%c", l3.text,
               double(counter(kVtxStatFreqDivided)) / d, double(counter(kVtxStatHighIndices)) / d, '\n');
}

// Up to three big-endian floats at ea; unreadable words read as 0 and make it false.
bool read_floats(uint64_t ea, uint32_t n, float out[3]) {
  out[0] = out[1] = out[2] = 0;
  // The end is computed in 64 bits before the address is narrowed: three floats at 0xFFFFFFFC
  // would end at 0x100000008 and are refused instead of wrapping to address 0. The read is all or
  // nothing.
  if (ea + 4ull * n > 0x100000000ull || !vm_peek_ok(uint32_t(ea), 4 * n)) return false;
  for (uint32_t k = 0; k < n; k++) out[k] = __builtin_bit_cast(float, guest_read32(uint32_t(ea) + 4 * k));
  return true;
}

void dump_attribute(const RsxVertexArray& a, int attr, int n) {
  // Bit 31 selects the memory and the rest is the offset: 0x80001000 is offset 0x1000 in main
  // memory, 0x00001000 the same offset in local memory.
  uint32_t off = a.offset & 0x7FFFFFFF;
  bool local = !(a.offset >> 31);
  // At most x, y and z are read, so a fourth component is ignored, and components that are not
  // read stay 0. The words are taken as floats whatever the array's type says.
  uint32_t comps = a.size == 1 || a.size == 2 ? a.size : 3;
  float loc[3], main[3], raw[3];
  uint32_t ea_local = cellGcmResolveLocated(1, off), ea_main = cellGcmResolveLocated(0, off);
  // The same offset is read as local, as main and as a plain address, so the right reading can be
  // picked by eye. A failed read prints as zeros.
  read_floats(ea_local, comps, loc);
  read_floats(ea_main, comps, main);
  read_floats(off, comps, raw);
  std::fprintf(stderr, "[VPDUMP] a%d off=0x%X  LOCAL@0x%X=(%g,%g,%g)  MAIN@0x%X=(%g,%g,%g)  RAW@0x%X=(%g,%g,%g)%c", attr,
               a.offset, ea_local, double(loc[0]), double(loc[1]), double(loc[2]), ea_main, double(main[0]),
               double(main[1]), double(main[2]), off, double(raw[0]), double(raw[1]), double(raw[2]), '\n');
  uint32_t zero = 0, near = 0, differ = 0, finite = 0, bad = 0;
  float first[3] = {0, 0, 0};
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (int i = 0; i < n; i++) {
    float v[3];
    // A vertex outside the guest space or on a guard page is left out of the counts.
    if (!read_floats(uint64_t(cellGcmResolveLocated(local, off)) + uint64_t(i) * a.stride, comps, v)) continue;
    if (i < 12) std::fprintf(stderr, "[VPDUMP] a%d[%d] = (%g, %g, %g)%c", attr, i, double(v[0]), double(v[1]), double(v[2]), '\n');
    if (i == 0) std::memcpy(first, v, sizeof first);
    else if (v[0] != first[0] || v[1] != first[1] || v[2] != first[2])
      differ++;
    if (v[0] == 0 && v[1] == 0 && v[2] == 0)
      zero++;
    else if (std::fabs(v[0]) < 0.1f && v[2] < -0.9f)
      near++;
    bool ok = true;
    // Values past 1e30 count as bad along with NaN and infinity, and the whole vertex is kept out
    // of the extent. With no finite vertex the extent prints its starting values, low 1e30 and
    // high -1e30.
    for (uint32_t k = 0; k < 3; k++)
      if (std::isnan(v[k]) || v[k] > 1e30f || v[k] < -1e30f) ok = false;
    if (!ok) {
      bad++;
      continue;
    }
    finite++;
    for (uint32_t k = 0; k < 3; k++) lo[k] = std::min(lo[k], v[k]), hi[k] = std::max(hi[k], v[k]);
  }
  std::fprintf(stderr, "[VPDUMP] a%d over %d verts: %u zero, %u near (0,0,-1)%c", attr, n, zero, near, '\n');
  std::fprintf(stderr, "[VPDUMP] a%d: %u/%d entries differ from entry 0 (%g,%g,%g)%c", attr, differ, n,
               double(first[0]), double(first[1]), double(first[2]), '\n');
  std::fprintf(stderr, "[VPDUMP] a%d extent x[%g..%g] y[%g..%g] z[%g..%g]  finite=%u nan/inf=%u%c", attr, double(lo[0]),
               double(hi[0]), double(lo[1]), double(hi[1]), double(lo[2]), double(hi[2]), finite, bad, '\n');
}

}  // namespace

bool legacy_vtx_stats_enabled() { return kVtxStats.get(); }

// The first call only sets the starting time. Later calls report once five seconds or more have
// passed, and dividing by the real elapsed time keeps the rates right when a call comes late.
void legacy_vtx_stats() {
  int64_t now = legacy_diag_counter();
  int64_t f = legacy_diag_frequency();
  VtxStatsCounters& v = vtx_stats_counters;
  if (!v.last_report) {
    v.last_report = now;
    return;
  }
  if (f <= 0 || now - v.last_report < 5 * f) return;
  report(double(now - v.last_report) / double(f), double(f));
  std::memset(v.c, 0, sizeof v.c);
  v.last_report = now;
}

void legacy_vtx_stats_count_draw(const RsxState* s, bool indexed, uint32_t primitive, uint32_t count) {
  if (primitive <= 10) counter((indexed ? kVtxStatIndexedPrim : kVtxStatArrayPrim) + primitive)++;
  // Only array draws add their vertices here; the references of indexed draws are counted by
  // legacy_vtx_stats_count_indices.
  if (!indexed) counter(kVtxStatArrayVertices) += count;
  if (!s) return;
  uint32_t enabled = 0;
  for (const RsxVertexArray& a : s->vertex_arrays) {
    if (!a.enabled) continue;
    enabled++;
    // The table has five size columns for each of eight types: type 2 with size 3 is entry 13. The
    // mask and the cap at 4 keep odd values within its 40 entries.
    counter(kVtxStatAttributes + 5 * (a.type & 7) + std::min(a.size, 4u))++;
    if (a.frequency) counter(kVtxStatFreqDivided)++;
  }
  counter(kVtxStatByEnabled + enabled)++;
}

void legacy_vtx_stats_count_indices(const uint32_t* indices, uint32_t n) {
  counter(kVtxStatIndexRefs) += n;
  if (!n) return;
  // Works on a sorted copy, so the caller's indices keep their order. Indices 5, 3, 5, 9 give 4
  // references, a range of 7 and 3 distinct.
  std::vector<uint32_t> v(indices, indices + n);
  std::sort(v.begin(), v.end());
  counter(kVtxStatIndexRange) += uint64_t(v.back()) - v.front() + 1;
  counter(kVtxStatHighIndices) += uint64_t(v.end() - std::lower_bound(v.begin(), v.end(), 1u << 20));
  // Must come last: unique leaves unspecified values behind the new end, which would spoil the
  // range and the search above.
  counter(kVtxStatDistinct) += uint64_t(std::unique(v.begin(), v.end()) - v.begin());
}

void legacy_vtx_stats_count_written(uint32_t vertices) {
  if (vertices) counter(kVtxStatConversions)++;
  counter(kVtxStatWritten) += vertices;
}

void legacy_dump_vp_attributes(const RsxState* s) {
  if (!kVpAttrs.get() || !s) return;
  uint32_t fp = kVpAttrsFp.get();
  if (fp && s->shader_program != fp) return;
  uint32_t mask = 0;
  for (uint32_t n = 0; n < 16; n++)
    if (s->vertex_arrays[n].enabled) mask |= 1u << n;
  AttrListing& L = g_listed;
  // The set is the only key, so a second shader program with the same arrays enabled is not listed
  // again. After 16 sets the listing falls silent.
  if (L.count >= 16 || std::find(L.masks, L.masks + L.count, mask) != L.masks + L.count) return;
  L.masks[L.count++] = mask;
  std::fprintf(stderr, "[VPATTR] --- fp=0x%X ---%c", s->shader_program, '\n');
  std::fprintf(stderr, "[VPATTR] divider_op=0x%08X\n", s->frequency_divider_mask);
  for (int n = 0; n < 16; n++) {
    const RsxVertexArray& a = s->vertex_arrays[n];
    if (a.enabled)
      std::fprintf(stderr, "[VPATTR] a%d off=0x%X stride=%u size=%u type=%u freq=%u fmt=0x%08X\n", n, a.offset,
                   a.stride, a.size, a.type, a.frequency, a.format);
  }
  const AttrDump& d = kVpAttrsDump.get();
  if (!d.on) return;
  const RsxVertexArray& a = s->vertex_arrays[d.attribute];
  // With a stride of 0 every entry would be read from the same address, so such an array is not
  // dumped.
  if (a.enabled && a.stride) dump_attribute(a, d.attribute, d.count);
}

void legacy_set_debug_name(GpuObject* object, const char* format, ...) {
  if (!object || !g_legacy.renderdoc) return;
  char name[160];
  va_list ap;
  va_start(ap, format);
  int w = std::vsnprintf(name, sizeof name, format, ap);
  va_end(ap);
  if (w < 0) return;
  // A cut name must not end inside a UTF-8 sequence.
  size_t n = std::strlen(name);
  // w is the uncut length, so this holds only when the name was cut.
  if (size_t(w) > n) {
    size_t k = n;
    while (k > 0 && (uint8_t(name[k - 1]) & 0xC0) == 0x80) k--;
    if (k > 0 && uint8_t(name[k - 1]) >= 0xC0) {
      uint8_t lead = uint8_t(name[k - 1]);
      // The lead byte tells how long its sequence should be. A name cut after E2 82 has 2 of 3
      // bytes, so it is ended before the E2; a complete sequence stays.
      size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (n - (k - 1) < len) name[k - 1] = 0;
    }
  }
  object->SetName(name);
}

// Clearing the counters also clears the last report time, so the next legacy_vtx_stats call only
// starts the clock again.
void legacy_diag_reset() {
  vtx_stats_counters = {};
  g_listed = {};
}
