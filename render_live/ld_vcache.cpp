// The vertex cache: key, lookup with the write-watch test, store with its source
// spans, eviction and the 5-second report.
#include "render_live/ld_vcache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/env.h"
#include "core/report.h"
#include "core/vm.h"
#include "gcm/gcm_state.h"
#include "host/time.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"
#include "render_live/ld_programs.h"
#include "render_live/ld_textures.h"
#include "render_live/live_draw.h"

// Keeps the converted vertices and indices of draws in a hash table, so that a repeated draw with
// unwritten sources can use the kept copy. ld_vcache_enabled must run first; then a key is made
// from the draw state and looked up, giving an entry to draw from or one to fill through
// ld_vcache_store after the fetch. An entry sits in a bucket chain and on one of two lists, seen
// (key alone) or stored (with data), and eviction takes from their tails. Keys hold addresses and
// formats, not memory contents; content changes show up as page generations of the write watch.
// Separate tables in r measure possible reuse.
LdVcStats ld_vc_stats;

namespace {

// Tied to the 0xFFFF mask in bucket(): a smaller table would be indexed past its end.
constexpr uint32_t kBuckets = 65536;
constexpr uint32_t kMaxPieces = 48;
constexpr uint64_t kPiece = 1ull << 20, kPage = 4096;
// Ages in frames at which evict() frees an entry. A bare key survives 120 frames without use and
// goes at 121; stored data survives 3600 and goes at 3601.
constexpr uint32_t kSeenFrames = 121, kStoredFrames = 3601;
constexpr uint64_t kK = 0x9E3779B97F4A7C15ull;

struct List {
  LdVertexCacheEntry *head, *tail;
};

// The table owns its entries. stored_bytes is the sum of accounted over the stored list, so
// whatever adds or removes stored data has to adjust it; last is only a borrowed pointer, cleared
// when its entry is freed.
struct Cache {
  int state = -1;  // -1 not read, 0 off, 1 on
  LdVertexCacheEntry** buckets = nullptr;
  List seen{}, stored{};
  uint32_t entries = 0;
  uint64_t stored_bytes = 0, budget = 0;
  LdVertexCacheEntry* last = nullptr;
  int64_t report_start = 0;
  uint32_t report_frame = 0;
} g;

uint64_t fold(uint64_t s) { return s ^ (s >> 29); }

constexpr uint64_t kKeySeed = 0x7C3A6F21D94B85E3ull, kReuseSeed = 0x51ED270B27A3C7E5ull,
                   kOutputSeed = 0x2545F4914F6CDD1Dull;

// Order-dependent 64-bit hash. For a given state, folding and multiplying by an odd constant can
// be undone, so two equally long inputs that differ in a single value end in different states.
struct Mixer {
  uint64_t s;
  explicit Mixer(uint64_t first, uint64_t seed = kKeySeed) : s((seed ^ first) * kK) {}
  void add(uint64_t v) { s = (fold(s) ^ v) * kK; }
  // Never returns 0, because the reuse tables use key 0 for an empty slot.
  uint64_t key() const {
    uint64_t k = fold(s);
    return k ? k : 1;
  }
};

// Depends on the stored flag, so the flag may change only while the entry is off both lists.
List& list_of(const LdVertexCacheEntry* e) { return e->stored ? g.stored : g.seen; }

// The entry must be on l: with a null prev or next, the head or tail of l is overwritten instead
// of a neighbour's link.
void unlink(List& l, LdVertexCacheEntry* e) {
  (e->prev ? e->prev->next : l.head) = e->next;
  (e->next ? e->next->prev : l.tail) = e->prev;
  e->prev = e->next = nullptr;
}
void push_head(List& l, LdVertexCacheEntry* e) {
  e->prev = nullptr;
  e->next = l.head;
  (l.head ? l.head->prev : l.tail) = e;
  l.head = e;
}
// Returns a reference to the chain's head, so that callers can insert or remove through it. The
// upper half of the key is folded into the lower before masking.
LdVertexCacheEntry*& bucket(uint64_t key) { return g.buckets[(key ^ (key >> 32)) & 0xFFFF]; }

// Drops an entry's data; it goes back to the seen list.
void drop_data(LdVertexCacheEntry* e) {
  // Entries without data are already on the seen list, which lets ld_vcache_store call this for
  // either kind.
  if (!e->stored) return;
  unlink(g.stored, e);
  g.stored_bytes -= e->accounted;
  std::free(e->spans);
  std::free(e->vertices);
  std::free(e->indices);
  e->spans = nullptr;
  e->vertices = nullptr;
  e->indices = nullptr;
  // The key and the bucket link stay, so the next lookup finds the entry and offers it for filling
  // again.
  e->stored = 0;
  e->accounted = 0;
  push_head(g.seen, e);
}

// Both lists have their least recently used entry at the tail, because a lookup moves what it
// finds to the head; the loops can stop at the first tail that is young enough. The unsigned
// subtraction keeps ages right when the frame counter wraps.
void evict() {
  const uint32_t f = ld_frame_counter;
  while (g.seen.tail && f - g.seen.tail->last_use >= kSeenFrames) ld_vcache_entry_free(g.seen.tail);
  // Stored entries go for age or while the total is over budget, so a tight budget can free
  // entries used in the current frame.
  while (g.stored.tail && (f - g.stored.tail->last_use >= kStoredFrames || g.stored_bytes > g.budget)) {
    ld_vcache_entry_free(g.stored.tail);
    ld_vc_stats.evicted++;
  }
}

void report(int64_t now) {
  // The first call only starts the interval; there is nothing to report yet.
  if (!g.report_start) {
    g.report_start = now;
    g.report_frame = ld_frame_counter;
    return;
  }
  if (now - g.report_start < 5 * host_perf_frequency()) return;
  LdVcStats& s = ld_vc_stats;
  // Uncacheable draws are left out of the total because they are counted at store time, after
  // their lookup was already counted as a miss. With 90 hits and 10 misses the line shows 90.0%.
  uint64_t asked = s.hits + s.miss_new + s.miss_admit + s.miss_dirty + s.miss_map + s.miss_verify;
  double frames = std::max<uint32_t>(1, ld_frame_counter - g.report_frame);
  std::fprintf(stderr,
               "[vcache] last 5 s: hits=%llu (%.1f%%, %.0f verts/frame) misses: new=%llu admit=%llu dirty=%llu "
               "map=%llu verify=%llu uncacheable=%llu | stored=%llu evicted=%llu verified=%llu vc-miss=%llu | %.1f MB, "
               "%u keys | lookup %.2f ms/frame\n",
               static_cast<unsigned long long>(s.hits), asked ? 100.0 * double(s.hits) / double(asked) : 0.0,
               double(s.hit_vertices) / frames, static_cast<unsigned long long>(s.miss_new),
               static_cast<unsigned long long>(s.miss_admit), static_cast<unsigned long long>(s.miss_dirty),
               static_cast<unsigned long long>(s.miss_map), static_cast<unsigned long long>(s.miss_verify),
               static_cast<unsigned long long>(s.uncacheable), static_cast<unsigned long long>(s.stored),
               static_cast<unsigned long long>(s.evicted), static_cast<unsigned long long>(s.verified),
               static_cast<unsigned long long>(s.vc_miss), double(g.stored_bytes) / 1048576.0, g.entries,
               double(s.lookup_ticks) * 1000.0 / double(host_perf_frequency()) / frames);
  // The counters start again for each interval, whereas the megabytes and keys printed come from g
  // and are current totals.
  s = {};
  g.report_start = now;
  g.report_frame = ld_frame_counter;
}

// Whether any page a span covers was written after the stamp.
bool spans_clean(const LdVertexCacheEntry* e) {
  // True means that no covered page has a generation above write_stamp. A zero from the watch call
  // counts as written, so the draw is fetched again.
  const uintptr_t base = reinterpret_cast<uintptr_t>(vm_base);
  for (uint32_t i = 0; i < e->span_count; i++) {
    const LdVcSpan& sp = e->spans[i];
    if (!ld_write_watch_range(reinterpret_cast<const void*>(sp.host), sp.length)) return false;
    // Pages are counted from vm_base, and the last byte decides the last page. A span at offset
    // 0x1FF0 of length 0x20 ends at 0x200F, so pages 1 and 2 are both tested. The lengths are
    // never zero, as add_range adds no empty piece.
    uint64_t first = (sp.host - base) / kPage, last = (sp.host - base + sp.length - 1) / kPage;
    for (uint64_t p = first; p <= last; p++)
      if (ld_write_watch_page_generation(uint32_t(p * kPage)) > e->write_stamp) return false;
  }
  return true;
}

// The pieces of a draw's sources: each within one 1 MiB guest piece.
struct Pieces {
  LdVcSpan span[kMaxPieces];
  uint32_t n = 0;
  uint32_t location = 0;
  uint64_t guest_end = 0;  // of the last piece
};

// A guest range cut at every 1 MiB boundary, each piece resolved; false when a piece
// does not resolve or there would be more than 48. A range that goes on where the
// last one ended within its 1 MiB (the 256-index ranges of one long index list)
// extends that piece instead of taking one of its own.
bool add_range(uint32_t location, uint64_t from, uint64_t to, Pieces* p) {
  // Keeps the 32-bit casts below from cutting an address off; a range may end exactly at 4 GiB.
  if (to > 0x100000000ull) return false;
  while (from < to) {
    // For 0xFFF00 to 0x100100 the first piece ends at 0x100000 and the second takes the remaining
    // 0x100 bytes. Each is resolved separately, so neighbouring guest pieces may lie apart in host
    // memory.
    uint64_t end = std::min(to, (from & ~(kPiece - 1)) + kPiece);
    void* host = ld_resolve(location, uint32_t(from), uint32_t(end - from));
    if (!host) return false;
    const uintptr_t h = reinterpret_cast<uintptr_t>(host);
    LdVcSpan* last = p->n ? &p->span[p->n - 1] : nullptr;
    // A start on a 1 MiB boundary always opens a new piece. The host addresses must join as well,
    // since the spans are later watched by host address.
    if (last && p->location == location && p->guest_end == from && (from & (kPiece - 1)) &&
        last->host + last->length == h) {
      last->length += uint32_t(end - from);
    } else {
      if (p->n >= kMaxPieces) return false;
      p->span[p->n++] = {h, uint32_t(end - from)};
    }
    p->location = location;
    p->guest_end = end;
    from = end;
  }
  return true;
}

// Steps 1-3 of a store: the merged host spans the draw read. False: uncacheable.
bool source_spans(const LdVcDraw& d, Pieces* ps) {
  const VertexFetchPlan& p = *d.plan;
  // The plain attributes share one range of vertex numbers, so the references are scanned once for
  // all of them.
  uint32_t lo = UINT32_MAX, hi = 0;  // vertex numbers of the attributes without a divider
  bool plain_done = false;
  for (uint32_t s = 0; s < p.header.slot_count; s++) {
    uint32_t a = p.header.slot_to_attribute[s] & 15;
    const VertexFetchAttribute& at = p.attributes[a];
    if (!at.type || !at.size || !at.element_bytes) continue;
    const bool modulo = (p.frequency_mode >> a) & 1;
    // Frequency 0 is always plain, so the modulo and the division below never have a zero divisor.
    const bool plain = at.frequency == 0 || (at.frequency == 1 && !modulo);
    uint32_t mn = UINT32_MAX, mx = 0;
    if (plain && plain_done) {
      mn = lo, mx = hi;
    } else {
      for (uint32_t i = 0; i < d.ref_count; i++) {
        const VertexRef& r = d.refs[i];
        // Only plain attributes apply the bias and the 20-bit mask. Index 7 at frequency 3 reads
        // vertex 1 in modulo mode and vertex 2 when dividing.
        uint32_t v = plain ? (r.index + r.bias) & 0xFFFFF : modulo ? r.index % at.frequency : r.index / at.frequency;
        mn = std::min(mn, v), mx = std::max(mx, v);
      }
      if (plain) lo = mn, hi = mx, plain_done = true;
    }
    if (mn > mx) continue;  // no vertex: nothing read
    uint64_t b = (uint64_t(p.base_offset) + at.offset) & 0x0FFFFFFF;
    // Covers everything from the lowest to the highest vertex, including unreferenced ones
    // between, so a write there also makes the draw dirty. With b = 0x1000, stride 16, 12-byte
    // elements and vertices 2 to 5, the range is 0x1020 to 0x105C.
    uint64_t from = b + uint64_t(at.effective_stride) * mn, to = b + uint64_t(at.effective_stride) * mx + at.element_bytes;
    if (!add_range(at.location != 0, from, to, ps)) return false;
  }
  if (ld_draw_inputs.indexed_count) {
    RsxIndexArrayInfo ia;
    rsx_machine_get_index_array(&rsx_machine, &ia);
    // Shift from index number to byte offset: 4-byte or 2-byte indices. A 16-bit range with first
    // 256 and count 256 covers bytes 512 to 1024 of the list.
    const uint32_t sh = ia.is_32bit ? 2 : 1;
    for (uint32_t r = 0; r < ld_draw_inputs.indexed_count; r++) {
      const LdRange& range = ld_draw_inputs.indexed_ranges[r];
      uint64_t from = uint64_t(ia.address) + (uint64_t(range.first) << sh);
      uint64_t to = uint64_t(ia.address) + ((uint64_t(range.first) + range.count) << sh);
      if (!add_range(ia.location != 0, from, to, ps)) return false;
    }
  }
  LdVcSpan* pieces = ps->span;
  // Sorting by host address lets one pass merge overlapping and near spans in place.
  std::sort(pieces, pieces + ps->n, [](const LdVcSpan& a, const LdVcSpan& b) { return a.host < b.host; });
  uint32_t m = 0;
  for (uint32_t i = 0; i < ps->n; i++) {
    // Gaps of up to a page are closed: 0x1000+0x100 and 0x2000+0x40 become 0x1000+0x1040. This
    // gives fewer spans to watch, at the price of at most one otherwise unread page per gap.
    if (m && pieces[i].host <= pieces[m - 1].host + pieces[m - 1].length + kPage) {
      // The maximum matters when the next span lies wholly inside the previous one, which must not
      // shrink.
      uint64_t end = std::max(pieces[m - 1].host + pieces[m - 1].length, pieces[i].host + pieces[i].length);
      pieces[m - 1].length = uint32_t(end - pieces[m - 1].host);
    } else {
      pieces[m++] = pieces[i];
    }
  }
  ps->n = m;
  return true;
}

// The entry survives as a bare key, so a later lookup offers it again and the store is tried anew.
void uncacheable(LdVertexCacheEntry* e) {
  ld_vc_stats.uncacheable++;
  drop_data(e);
}

// The sizes are compared first, so the memory comparisons stay inside both copies. Different spans
// count as a difference even when the output is equal, since the kept spans would then watch the
// wrong memory.
bool same_data(const LdVertexCacheEntry* e, const LdVcDraw& d, const LdVcSpan* spans, uint32_t n) {
  return e->index_list == d.index_list && e->index_count == d.index_count && e->vertex_count == d.vertex_count &&
         e->vertex_bytes == d.vertex_bytes && e->span_count == n &&
         std::memcmp(e->vertices, d.vertices, d.vertex_bytes) == 0 &&
         (!d.index_count || std::memcmp(e->indices, d.indices, size_t(d.index_count) * 4) == 0) &&
         std::equal(spans, spans + n, e->spans,
                    [](const LdVcSpan& a, const LdVcSpan& b) { return a.host == b.host && a.length == b.length; });
}

}  // namespace

bool ld_vcache_enabled() {
  // The decision holds until ld_vcache_reset puts state back to -1. Lookup and store do nothing
  // unless state is 1, so this has to be called before them.
  if (g.state >= 0) return g.state == 1;
  const char* v = env_str("LD_VTX_CACHE");
  bool on = !(v && std::strcmp(v, "0") == 0) && !env_set("RSX_A010_GEOM") && ld_tex_write_watch_enabled();
  if (on) {
    uint64_t mb = env_set("LD_VTX_CACHE_MB") ? env_u64("LD_VTX_CACHE_MB", 0) : 1024;
    // A size of 0 means the default of 1024, which the shift turns into 1 GiB.
    g.budget = (mb < 1 ? 1024 : mb) << 20;
    g.buckets = new (std::nothrow) LdVertexCacheEntry*[kBuckets]();
    on = g.buckets != nullptr;
  }
  g.state = on ? 1 : 0;
  std::fprintf(stderr, "[vcache] vertex cache: %s\n",
               on ? "on (LD_VTX_CACHE=0 turns it off)" : "off (LD_VTX_CACHE=0, RSX_A010_GEOM set, or no write watch)");
  return on;
}

namespace {
// The key's values; the reuse statistics key the sources alone (no primitive).
uint64_t draw_key(const VertexFetchPlan* plan, uint32_t primitive, uint64_t seed) {
  const VertexFetchHeader& h = plan->header;
  Mixer m((uint64_t(h.attribute_mask) << 32) | h.vertex_bytes, seed);
  // The reuse statistics pass primitive 0 and their own seed, so the same sources drawn with
  // another primitive share one key there.
  if (seed == kKeySeed) m.add(primitive);
  m.add((uint64_t(plan->base_offset) << 32) | plan->frequency_mode);
  for (uint32_t s = 0; s < h.slot_count; s++) {
    uint32_t a = h.slot_to_attribute[s] & 15;
    const VertexFetchAttribute& at = plan->attributes[a];
    m.add(uint64_t(at.offset) | ((uint64_t(a) << 56) ^ (uint64_t(at.location != 0) << 48) ^ (uint64_t(at.type) << 40) ^
                                 (uint64_t(at.size) << 32)));
    m.add((uint64_t(at.effective_stride) << 32) | at.frequency);
    // An attribute without an array takes its default value, and no memory watch would notice a
    // change of it, so the value's bits go into the key.
    if (!at.type || !at.size) {
      uint64_t xy, zw;
      std::memcpy(&xy, &at.default_value[0], 8);
      std::memcpy(&zw, &at.default_value[2], 8);
      m.add(xy);
      m.add(zw);
    }
  }
  const uint32_t ranges = ld_draw_inputs.indexed_count;
  // The count precedes the ranges, so the key also depends on where the index ranges end and the
  // array ranges begin.
  m.add(0x1D00000000000000ull | ranges);
  if (ranges) {
    RsxIndexArrayInfo ia;
    rsx_machine_get_index_array(&rsx_machine, &ia);
    const uint32_t wide = ia.is_32bit ? 1 : 0;
    m.add(uint64_t(ia.address) | ((uint64_t(ia.location != 0) << 40) ^ (uint64_t(wide) << 32)));
    m.add(rsx_machine_reg_173c(&rsx_machine));
    // Restart changes how the index list is read, so both the switch and the restart index count.
    // The index goes in even while restart is off; a change then merely costs a miss.
    uint64_t restart = !env_set("RSX_NO_RESTART") && rsx_machine_restart_enabled(&rsx_machine, wide);
    m.add((restart << 32) | rsx_machine_get_restart_index(&rsx_machine));
    for (uint32_t r = 0; r < ranges; r++)
      m.add((uint64_t(ld_draw_inputs.indexed_ranges[r].first) << 32) | ld_draw_inputs.indexed_ranges[r].count);
  }
  m.add(0xA5A5000000000000ull | ld_draw_inputs.array_count);
  for (uint32_t r = 0; r < ld_draw_inputs.array_count; r++)
    m.add((uint64_t(ld_draw_inputs.array_ranges[r].first) << 32) | ld_draw_inputs.array_ranges[r].count);
  return m.key();
}

// ---- reuse statistics: what a cache could win, on every fetched compact draw ----

constexpr uint32_t kReuseSlots = 65536, kReuseFull = 32768;
// kSameFrame is counted on top of kHit, and kOutSeen on top of kNew. The other five classes
// exclude each other and add up to all groups.
enum : uint32_t { kHit, kSameFrame, kDirty, kNew, kOutSeen, kNoSource, kInline, kClasses };
struct ReuseSource {
  uint64_t key, output;
  uint32_t frame, generation;
};
struct Reuse {
  ReuseSource* sources = nullptr;
  uint64_t* outputs = nullptr;
  uint32_t source_count = 0, output_count = 0;
  double groups[kClasses] = {}, verts[kClasses] = {};
  double all_groups = 0, all_verts = 0, dirty_same = 0, nosrc_same = 0;
  uint64_t false_hits = 0;
  int64_t fetch_ticks = 0, start = 0;
  uint32_t start_frame = 0;
} r;

// The slot of key in an open-addressed table (its own or the empty one it would take).
template <typename T, typename K>
T* probe(T* table, uint64_t key, K key_of) {
  // Linear probing, wrapping at the end of the table. It ends because the tables are emptied at
  // 32768 keys, which leaves at least half the slots free.
  for (uint32_t i = uint32_t(key ^ (key >> 32)) & (kReuseSlots - 1);; i = (i + 1) & (kReuseSlots - 1))
    if (key_of(table[i]) == key || key_of(table[i]) == 0) return &table[i];
}

void reuse_report(int64_t now) {
  if (!r.start) {
    r.start = now;
    r.start_frame = ld_frame_counter;
    return;
  }
  if (now - r.start < 5 * host_perf_frequency()) return;
  double frames = std::max<uint32_t>(1, ld_frame_counter - r.start_frame);
  auto gp = [&](uint32_t c) { return r.all_groups ? 100.0 * r.groups[c] / r.all_groups : 0.0; };
  auto v = [&](uint32_t c) { return r.all_verts ? 100.0 * r.verts[c] / r.all_verts : 0.0; };
  auto gs = [&](double n) { return r.all_groups ? 100.0 * n / r.all_groups : 0.0; };
  std::fprintf(stderr,
               "[vreuse] frames=%.0f groups/f=%.0f verts/f=%.0f | hit %.0f/%.0f (same frame %.0f/%.0f) dirty %.0f/%.0f "
               "(same out %.0f) new %.0f/%.0f (out seen %.0f/%.0f) nosrc %.0f/%.0f (same out %.0f) inline %.0f/%.0f | "
               "false hits %llu | fetch %.2f ms/f\n",
               frames, r.all_groups / frames, r.all_verts / frames, gp(kHit), v(kHit), gp(kSameFrame), v(kSameFrame),
               gp(kDirty), v(kDirty), gs(r.dirty_same), gp(kNew), v(kNew), gp(kOutSeen), v(kOutSeen), gp(kNoSource),
               v(kNoSource), gs(r.nosrc_same), gp(kInline), v(kInline), static_cast<unsigned long long>(r.false_hits),
               double(r.fetch_ticks) * 1000.0 / double(host_perf_frequency()) / frames);
  // The tables and their fill counts are carried over the reset, so sources seen in one interval
  // can still be hits in the next.
  ReuseSource* s = r.sources;
  uint64_t* o = r.outputs;
  uint32_t sc = r.source_count, oc = r.output_count;
  r = Reuse{};
  r.sources = s, r.outputs = o, r.source_count = sc, r.output_count = oc;
  r.start = now;
  r.start_frame = ld_frame_counter;
}

}  // namespace

uint64_t ld_vcache_key(const VertexFetchPlan* plan, uint32_t primitive) {
  return draw_key(plan, primitive, kKeySeed);
}

bool ld_vreuse_enabled() {
  static const env_cached<int> on{[] {
    const char* v = env_str("LD_VTX_REUSE_STATS");
    return v && std::strcmp(v, "1") == 0 ? 1 : 0;
  }};
  return on.get() != 0;
}

void ld_vreuse_note(const LdVcDraw& d, bool inline_array, const uint32_t* remap, uint32_t remap_count,
                    int64_t fetch_ticks) {
  if (!r.sources) {
    r.sources = new (std::nothrow) ReuseSource[kReuseSlots]();
    r.outputs = new (std::nothrow) uint64_t[kReuseSlots]();
    if (!r.sources || !r.outputs) return;
  }
  reuse_report(ld_clock_ticks());
  r.fetch_ticks += fetch_ticks;
  r.all_groups++;
  r.all_verts += d.vertex_count;
  auto count = [&](uint32_t c) { r.groups[c]++, r.verts[c] += d.vertex_count; };
  if (inline_array) return count(kInline);
  // The output: the fetched vertices and the remap.
  Mixer out(d.vertex_bytes, kOutputSeed);
  for (uint32_t i = 0; i + 8 <= d.vertex_bytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, d.vertices + i, 8);
    out.add(w);
  }
  for (uint32_t i = 0; remap && i < remap_count; i++) out.add(remap[i]);
  const uint64_t output = out.key();
  // A full table is wiped as a whole, so outputs seen before that count as unseen once more.
  if (r.output_count >= kReuseFull) std::memset(r.outputs, 0, sizeof(uint64_t) * kReuseSlots), r.output_count = 0;
  uint64_t* o = probe(r.outputs, output, [](uint64_t x) { return x; });
  const bool seen = *o == output;
  if (!seen) *o = output, r.output_count++;
  Pieces ps;
  if (!source_spans(d, &ps)) {
    count(kNoSource);
    if (seen) r.nosrc_same++;
    return;
  }
  uint32_t generation = 0;
  bool written = false;
  const uintptr_t base = reinterpret_cast<uintptr_t>(vm_base);
  for (uint32_t i = 0; i < ps.n; i++) generation = ld_write_watch_range(reinterpret_cast<const void*>(ps.span[i].host), ps.span[i].length);
  if (r.source_count >= kReuseFull) std::memset(r.sources, 0, sizeof(ReuseSource) * kReuseSlots), r.source_count = 0;
  // The source key says nothing about contents; the page generations below decide whether the
  // memory changed since the last sighting.
  const uint64_t key = draw_key(d.plan, 0, kReuseSeed);
  ReuseSource* s = probe(r.sources, key, [](const ReuseSource& x) { return x.key; });
  if (s->key != key) {
    count(kNew);
    if (seen) count(kOutSeen);
    *s = {key, output, ld_frame_counter, generation};
    r.source_count++;
    return;
  }
  for (uint32_t i = 0; i < ps.n && !written; i++) {
    uint64_t first = (ps.span[i].host - base) / kPage, last = (ps.span[i].host - base + ps.span[i].length - 1) / kPage;
    for (uint64_t p = first; p <= last && !written; p++)
      written = !generation || ld_write_watch_page_generation(uint32_t(p * kPage)) > s->generation;
  }
  if (written) {
    count(kDirty);
    if (s->output == output) r.dirty_same++;
  } else {
    count(kHit);
    if (s->frame == ld_frame_counter) count(kSameFrame);
    // Unwritten sources with a different output: a cache trusting the watch would have drawn old
    // data here.
    if (s->output != output) r.false_hits++;
  }
  *s = {key, output, ld_frame_counter, generation};
}

LdVcLookup ld_vcache_lookup(uint64_t key) {
  LdVcLookup out{nullptr, nullptr, false};
  if (g.state != 1) return out;
  const int64_t t0 = host_perf_counter();
  report(ld_clock_ticks());
  const uint32_t f = ld_frame_counter;
  // Runs before the search, so that the entry returned cannot be freed by this call.
  evict();
  LdVertexCacheEntry* e = bucket(key);
  while (e && e->key != key) e = e->bucket_next;
  if (e && e->stored) {
    unlink(g.stored, e);
    push_head(g.stored, e);
    e->last_use = f;
    // Tested before the spans, because they hold host addresses that were resolved under the older
    // mapping.
    if (e->map_generation != cellGcm_iomap_generation()) {
      ld_vc_stats.miss_map++;
      out.store = e;
    } else if (!spans_clean(e)) {
      ld_vc_stats.miss_dirty++;
      // Stale data stays in the entry until the store replaces or drops it.
      out.store = e;
    } else if ((((uint32_t(key) + f) & 0x7F) != 0) || f == e->store_frame) {
      ld_vc_stats.hits++;
      ld_vc_stats.hit_vertices += e->vertex_count;
      out.hit = e;
    } else {
      ld_vc_stats.miss_verify++;
      out.store = e;
      out.verify = true;
    }
  } else if (e) {
    unlink(g.seen, e);
    push_head(g.seen, e);
    e->last_use = f;
    ld_vc_stats.miss_admit++;
    out.store = e;
  } else if ((e = static_cast<LdVertexCacheEntry*>(std::calloc(1, sizeof(LdVertexCacheEntry))))) {
    e->key = key;
    e->last_use = f;
    e->bucket_next = bucket(key);
    bucket(key) = e;
    push_head(g.seen, e);
    g.entries++;
    ld_vc_stats.miss_new++;
  }
  g.last = e;
  ld_vc_stats.lookup_ticks += host_perf_counter() - t0;
  return out;
}

void ld_vcache_store(LdVertexCacheEntry* e, bool verify, const LdVcDraw& d) {
  if (!e || g.state != 1) return;
  const uint32_t f = ld_frame_counter;
  Pieces ps;
  if (!source_spans(d, &ps)) return uncacheable(e);
  const LdVcSpan* spans = ps.span;
  const uint32_t n = ps.n;
  // 4. The watch starts again over what was read.
  uint32_t stamp = 0;
  for (uint32_t i = 0; i < n; i++)
    if (!(stamp = ld_write_watch_range(reinterpret_cast<const void*>(spans[i].host), spans[i].length)))
      return uncacheable(e);
  // 5.
  if (verify && e->stored) {
    ld_vc_stats.verified++;
    // On a match just the stamps are renewed and the copies stay. Otherwise the code goes on to
    // replace them with the fresh fetch.
    if (same_data(e, d, spans, n)) {
      e->store_frame = f;
      e->write_stamp = stamp;
      e->map_generation = cellGcm_iomap_generation();
      return;
    }
    ld_vc_stats.vc_miss++;
    static report_cap cap{32};
    if (cap.take())
      std::fprintf(stderr, "[vc-miss] key=%016llX frame=%u verts=%u tri=%u: kept data differed, refreshed\n",
                   static_cast<unsigned long long>(e->key), f, d.vertex_count, d.index_count);
  }
  // 6.
  const size_t ibytes = size_t(d.index_count) * 4;
  // At least one byte is requested, because malloc(0) may return null and would look like a
  // failure.
  auto* sp = static_cast<LdVcSpan*>(std::malloc(sizeof(LdVcSpan) * (n ? n : 1)));
  auto* vx = static_cast<uint8_t*>(std::malloc(d.vertex_bytes ? d.vertex_bytes : 1));
  auto* ix = static_cast<uint32_t*>(std::malloc(ibytes ? ibytes : 1));
  if (!sp || !vx || !ix) {
    std::free(sp), std::free(vx), std::free(ix);
    // The old data goes as well, as the lookup had already declined to serve it unverified.
    drop_data(e);
    return;
  }
  // Afterwards the entry is on the seen list whether or not it held data, which the unlink below
  // relies on.
  drop_data(e);
  std::memcpy(sp, spans, sizeof(LdVcSpan) * n);
  if (d.vertex_bytes) std::memcpy(vx, d.vertices, d.vertex_bytes);
  if (ibytes) std::memcpy(ix, d.indices, ibytes);
  unlink(g.seen, e);
  e->stored = 1;
  push_head(g.stored, e);
  e->spans = sp;
  e->vertices = vx;
  e->indices = ix;
  e->span_count = n;
  e->index_list = d.index_list;
  e->index_count = d.index_count;
  e->vertex_count = d.vertex_count;
  e->vertex_bytes = d.vertex_bytes;
  e->write_stamp = stamp;
  e->map_generation = cellGcm_iomap_generation();
  e->last_use = e->store_frame = f;
  // The same amount is subtracted when the data goes. Two spans, 3200 vertex bytes and 150 indices
  // give 32 + 3200 + 600 + 104 = 3936.
  e->accounted = 16ull * n + d.vertex_bytes + ibytes + sizeof(LdVertexCacheEntry);
  g.stored_bytes += e->accounted;
  ld_vc_stats.stored++;
  // Can free e itself if it alone exceeds the budget, so callers must not use e after a store.
  evict();
}

void ld_vcache_entry_free(LdVertexCacheEntry* e) {
  if (!e) return;
  // Has to come first, while the links and the stored flag that selects the list are still
  // readable.
  unlink(list_of(e), e);
  for (LdVertexCacheEntry** p = &bucket(e->key); *p; p = &(*p)->bucket_next)
    if (*p == e) {
      *p = e->bucket_next;
      break;
    }
  if (e->stored) g.stored_bytes -= e->accounted;
  // Keeps ld_vcache_last_entry from returning freed memory.
  if (g.last == e) g.last = nullptr;
  std::free(e->spans);
  std::free(e->vertices);
  std::free(e->indices);
  std::free(e);
  g.entries--;
}

LdVertexCacheEntry* ld_vcache_last_entry() { return g.last; }
uint32_t ld_vcache_entries() { return g.entries; }
uint64_t ld_vcache_stored_bytes() { return g.stored_bytes; }

void ld_vcache_reset() {
  if (g.buckets) {
    while (g.seen.tail) ld_vcache_entry_free(g.seen.tail);
    while (g.stored.tail) ld_vcache_entry_free(g.stored.tail);
    delete[] g.buckets;
  }
  // State returns to -1, so the next ld_vcache_enabled reads the environment again. The reuse
  // tables in r are not touched.
  g = Cache{};
  ld_vc_stats = {};
}
