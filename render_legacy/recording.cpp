// Draw and clear recording of the legacy renderer.
#include "render_legacy/recording.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "gcm/gcm_flip.h"
#include "gcm/gcm_state.h"
#include "host/gpu.h"
#include "render_legacy/draw_tracking.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/legacy_diag.h"
#include "render_legacy/replay_probes.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/vertex_fetch.h"
#include "render_legacy/vp_draw.h"

// Turns guest draw and clear calls into DrawRecords plus vertices and indices in the frame's half
// of the buffers. A draw passes through counted_draw to draw_arrays or draw_indexed, which fetch
// vertices at the current write offset, advance it and then open a record or extend the last one.
// Quads, strips and fans of the vertex-program path become plain triangle lists; indexed triangle
// lists try a shared-vertex window first. The write offsets, record count and merge fields in S
// must move together, since merging relies on them. A colour clear of the screen may present the
// accumulated records and start a new frame.
uint32_t (*legacy_flip_request_count)() = cellGcm_flip_request_count;

namespace {

LegacyState& S = g_legacy;

// A draw with a larger count is ignored as a whole, not shortened.
constexpr uint32_t kMaxDrawCount = 0x60000;
constexpr uint32_t kHalfBytes = kLegacyVpHalfVertices * kLegacyVpVertex;
// One entry for each index from 0 to 0xFFFFF; index_window rejects larger ones before it touches
// the tables.
constexpr uint32_t kWindowEntries = 1u << 20;

const env_cached<uint32_t> kAccumFrame{[] { return env_u32("RSX_ACCUM_FRAME", 0); }};
const env_cached_flag kBlinkDbg{"GLINTMOR_BLINKDBG", 0};
const env_cached_flag kLiveFeedDbg{"RSX_LIVE_FEED_DBG", 0};
const env_cached_flag kVbFull{"VBFULL", 0};
const env_cached_flag kVtxList{"VTX_LIST", 0};
const env_cached_flag kNoRestart{"RSX_NO_RESTART", 0};
const env_cached_flag kBlendDbg{"BLENDDBG", 0};
const env_cached<uint32_t> kIdxDbgFp{[] { return uint32_t(env_hex("IDXDBG", 0)); }};
const env_cached<uint32_t> kIdxLines{[] { return env_u32("IDX_DBG", 0); }};

// The index window's stamp and remap tables (process-wide scratch, kept with their
// generation so that a stamp never matches a later window by accident).
struct IndexWindowTables {
  uint32_t* stamp = nullptr;
  uint32_t* remap = nullptr;
  uint32_t generation = 0;
  bool failed = false;
  bool ready() {
    if (stamp && remap) return true;
    if (failed) return false;
    stamp = static_cast<uint32_t*>(std::calloc(kWindowEntries, sizeof(uint32_t)));
    remap = static_cast<uint32_t*>(std::calloc(kWindowEntries, sizeof(uint32_t)));
    if (!stamp || !remap) {
      std::free(stamp);
      std::free(remap);
      stamp = remap = nullptr;
      failed = true;
      return false;
    }
    return true;
  }
  void advance() {
    // Zero-filled stamps must not match, so generation 0 is never used for a window. On
    // wrap-around the old stamps are wiped and counting restarts at 1.
    if (++generation == 0) {
      std::memset(stamp, 0, kWindowEntries * sizeof(uint32_t));
      generation = 1;
    }
  }
};
IndexWindowTables g_window;

// Whole vertices still free in this frame's half. vp_vb_offset counts bytes from the start of that
// half, not of the buffer.
inline uint32_t vp_room() { return (kHalfBytes - S.vp_vb_offset) / kLegacyVpVertex; }
inline uint32_t fixed_room() { return uint32_t((kLegacyFixedVbBytes - S.fixed_write_offset) / kLegacyFixedVertex); }
// S.parity picks the half of the buffer being written; vertex numbers restart at 0 in each half.
inline uint8_t* vp_slot(uint32_t vertex) {
  return S.vp_vb_ptr + size_t(S.parity) * kHalfBytes + size_t(vertex) * kLegacyVpVertex;
}
inline uint8_t* vp_at_offset(uint32_t bytes) { return S.vp_vb_ptr + size_t(S.parity) * kHalfBytes + bytes; }
inline uint8_t* vp_write_ptr() { return vp_at_offset(S.vp_vb_offset); }
inline uint32_t* ib_ptr() {
  return reinterpret_cast<uint32_t*>(S.vp_ib_ptr) + size_t(S.parity) * kLegacyVpHalfIndices;
}
inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// RSX_DBG_VTX's line and tracker for n consecutive vertices written from byte `at`.
void report_duck(const RsxState* s, bool indexed, uint32_t primitive, uint32_t first, uint32_t count, uint32_t at,
                 uint32_t n) {
  // Takes the byte offset from before the draw, so it works whether or not the write offset has
  // already moved.
  if (n) legacy_dbg_vtx_report(s, indexed, primitive, first, count, {vp_at_offset(at), n, nullptr});
}

bool position_array_ready(const RsxState* s) { return s && vm_base && s->vertex_arrays[0].enabled; }

void report_vb_full(uint32_t wanted, uint32_t room) {
  static uint32_t lines = 0;
  if (!kVbFull.get() || lines >= 12) return;
  lines++;
  std::printf("[VBFULL] fp=0x%X wanted %u verts, room for %u%c", S.state ? S.state->shader_program : 0, wanted, room,
              '\n');
}

// A triangle list's vertex count clamped to the vertex-program room in whole triangles.
uint32_t clamp_list(uint32_t n) {
  uint32_t room = vp_room();
  if (room >= n) return n;
  legacy_frame_budget.truncated++;
  report_vb_full(n, room);
  // Rounded down so that no triangle is cut: room for 100 vertices yields 99. A count that fits is
  // returned unchanged.
  return room - room % 3;
}

// The index array of the current state, read bounded.
struct IndexArray {
  // 64-bit, so that adding an element offset cannot wrap around the 32-bit guest address space and
  // look valid again.
  uint64_t base = 0;  // guest address of element `first`
  uint32_t size = 4;  // bytes per index
  uint32_t offset = 0;
  uint32_t at(uint32_t i) const { return size == 2 ? at16(i) : at32(i); }
  uint32_t at16(uint32_t i) const {
    uint16_t v;
    std::memcpy(&v, vm_base + base + 2 * uint64_t(i), 2);
    // Guest indices are big-endian and are copied bytewise, so they need no alignment. The bounds
    // are the caller's duty: i must stay below the count that index_array returned.
    return __builtin_bswap16(v);
  }
  uint32_t at32(uint32_t i) const {
    uint32_t v;
    std::memcpy(&v, vm_base + base + 4 * uint64_t(i), 4);
    return __builtin_bswap32(v);
  }
};

// The array at element `first`, and the count cut to the elements that can be read.
IndexArray index_array(const RsxState* s, uint32_t first, uint32_t* count) {
  IndexArray a;
  uint32_t fmt = s->index_array_format;
  a.size = ((fmt >> 4) & 0xF) == 1 ? 2 : 4;
  a.offset = s->index_array_address;
  a.base = uint64_t(cellGcmResolveLocated((fmt & 0xF) == 0, s->index_array_address)) + uint64_t(a.size) * first;
  if (!vm_base) {
    *count = 0;
    return a;
  }
  uint32_t lo = 0, hi = *count;  // the longest readable prefix: ranges grow monotonically
  while (lo < hi) {
    // Rounding up guarantees progress: with lo 5 and hi 6, rounding down would test 5 forever. For
    // 10 wanted and 6 readable, the probes are 5, 8, 6 and 7, and lo ends at 6.
    uint32_t mid = lo + (hi - lo + 1) / 2;
    if (guest_range_ok(a.base, uint64_t(mid) * a.size))
      lo = mid;
    else
      hi = mid - 1;
  }
  *count = lo;
  return a;
}

// VTX_DUMP: "vtx_dump.txt", replaced at the run's first dump, gets the first 4 quads
// of draw_arrays, the first 6 of draw_indexed and the first triangle list drawn into
// the surface at colour offset 0xCC0000, each vertex with its enabled attributes.
const env_cached_flag kVtxDump{"VTX_DUMP", 0};
constexpr uint32_t kVtxDumpSurface = 0xCC0000;
constexpr uint32_t kVtxDumpListVertices = 48;
struct VtxDump {
  std::FILE* f = nullptr;
  bool failed = false, list_done = false;
  uint32_t quads[2] = {0, 0};  // draw_arrays, draw_indexed
  std::FILE* file() {
    if (!f && !failed) {
      f = std::fopen("vtx_dump.txt", "w");
      failed = !f;
    }
    return f;
  }
};
VtxDump g_vtx_dump;

void vtx_dump_vertex(std::FILE* f, const RsxState* s, uint32_t n, uint32_t index, const uint8_t* slot) {
  std::fprintf(f, "  v%u #%u", n, index);
  for (uint32_t a = 0; a < 16; a++) {
    if (!s->vertex_arrays[a].enabled) continue;
    float v[4];
    std::memcpy(v, slot + 16 * a, sizeof v);
    std::fprintf(f, " a%u=(%g, %g, %g, %g)", a, double(v[0]), double(v[1]), double(v[2]), double(v[3]));
  }
  std::fputc('\n', f);
}

void vtx_dump_quad(const RsxState* s, bool indexed, const uint32_t index[4], uint8_t* const v[4]) {
  if (!kVtxDump.get()) return;
  uint32_t& n = g_vtx_dump.quads[indexed];
  if (n >= (indexed ? 6u : 4u)) return;
  std::FILE* f = g_vtx_dump.file();
  if (!f) return;
  // The quad is counted only once a file is open, so a failed open leaves the limit untouched.
  std::fprintf(f, "%s quad %u\n", indexed ? "draw_indexed" : "draw_arrays", n++);
  for (uint32_t k = 0; k < 4; k++) vtx_dump_vertex(f, s, k, index[k], v[k]);
  std::fflush(f);
}

// Vertex i of the list is guest vertex first + i, or index element i.
void vtx_dump_list(const RsxState* s, uint32_t first, uint32_t count, const IndexArray* ia) {
  if (!kVtxDump.get() || g_vtx_dump.list_done || s->color_offset[0] != kVtxDumpSurface || !count) return;
  std::FILE* f = g_vtx_dump.file();
  if (!f) return;
  g_vtx_dump.list_done = true;
  std::fprintf(f, "%s triangle list into 0x%X: first %u, %u vertices\n", ia ? "draw_indexed" : "draw_arrays",
               kVtxDumpSurface, first, count);
  uint8_t slot[kLegacyVpVertex];
  uint32_t n = min_u32(count, kVtxDumpListVertices);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t index = ia ? ia->at(i) : first + i;
    // Fetches into a local slot, so the dump neither uses vertex buffer space nor moves the write
    // offset.
    legacy_fetch_vp_vertex_direct(s, index, slot);
    vtx_dump_vertex(f, s, i, index, slot);
  }
  if (n < count) std::fprintf(f, "  (%u more)\n", count - n);
  std::fflush(f);
}

uint32_t color_mask_bits(uint32_t m) {
  // One byte per channel: B, G, R, A from the low byte up.
  return uint32_t((m >> 16) & 0xFF ? 1 : 0) | uint32_t((m >> 8) & 0xFF ? 2 : 0) | uint32_t(m & 0xFF ? 4 : 0) |
         uint32_t((m >> 24) & 0xFF ? 8 : 0);
}

// The target fields a draw and a clear share.
void fill_target(DrawRecord& r) {
  r.rt = legacy_resolve_color_target(&r.rt_width, &r.rt_height, r.mrt);
  const RsxState* s = S.state;
  r.zeta = r.zeta_only = 0;
  r.surface_format = s ? s->surface_format : 0;
  if (s && (s->surface_format & 0xE0)) {
    r.zeta = s->zeta_offset;
    // A record counts as depth-only when a depth surface is set and no colour target is selected;
    // legacy_record_nrt then reports zero targets.
    r.zeta_only = r.zeta != 0 && s->color_target == 0;
  }
}

void report_blend_key(uint32_t enable, uint32_t key) {
  if (!kBlendDbg.get()) return;
  // Remembers the first 32 distinct pairs, so a state is printed once and not for each draw.
  static uint64_t seen[32];
  static uint32_t n = 0;
  uint64_t k = uint64_t(enable) << 32 | key;
  for (uint32_t i = 0; i < n; i++)
    if (seen[i] == k) return;
  if (n >= 32) return;
  seen[n++] = k;
  std::printf("[BLEND] enable=%d key=0x%X%c", int(enable), key, '\n');
}

// A new vertex-program record at the end of the array (the caller checked for room).
DrawRecord& fill_vp_record(uint32_t vbofs, uint32_t cnt) {
  // The record copies the current state, so later guest changes do not affect it. Draws merged
  // into it are not captured again, which is why merging compares program and batch.
  uint32_t index = S.record_count;
  DrawRecord& r = S.records[index];
  const RsxState* s = S.state;
  r.vbofs = vbofs;
  r.cnt = cnt;
  r.topo = kTopoTriangleList;
  r.atlas = S.atlas_bound;
  r.is_vp = 1;
  r.fp = s ? s->shader_program : 0;
  r.ctrl = s ? s->shader_control & 0x4E : 0x40;
  // Packs the reference in bits 0 to 7, the function's low byte in 8 to 15 and the enable in bit
  // 16. Reference 0x80 with function 0x204 gives 0x10480, for which legacy_alpha_code returns 12.
  r.alpha_test = s ? (s->alpha_ref & 0xFF) | (s->alpha_func & 0xFF) << 8 | (s->alpha_test_enable ? 1u : 0u) << 16 : 0;
  r.batch = s ? s->begin_count : 0;
  r.cull = 0;
  // Bit 0 enables culling, bit 1 selects front faces and bit 2 marks a counter-clockwise front.
  // fp_translate_legacy decodes the same layout, so both must change together.
  if (s && s->cull_face_enable) {
    r.cull = 1;
    if (s->cull_face == 0x404 || s->cull_face == 0x408) r.cull |= 2;
  }
  if (s && s->front_face == 0x901) r.cull |= 4;
  r.zs = legacy_depth_stencil_key(s);
  r.stencil_ref = s ? s->stencil_ref : 0;
  r.cmask = s ? color_mask_bits(s->color_mask) : 0xF;
  std::memcpy(r.tex, S.tex_units, sizeof r.tex);
  for (auto& t : r.tex_rt) t = -1;
  r.rt_slot = -1;
  r.vs_idx = vp_translate_per_draw(s);
  r.is_clear = 0;
  r.blend_enable = s ? s->blend_enable : 1;
  r.blend = legacy_blend_key(s, r.blend_enable);
  report_blend_key(r.blend_enable, r.blend);
  fill_target(r);
  for (uint32_t i = 0; i < 4; i++) r.viewport[i] = 0;
  if (s) {
    r.viewport[0] = s->viewport_x;
    r.viewport[1] = s->viewport_y;
    r.viewport[2] = s->viewport_width;
    r.viewport[3] = s->viewport_height;
  }
  r.indexed = 0;
  r.first_index = 0;
  r.index_count = 0;
  // Constants get the slot with the record's own number, so records never overwrite one another's
  // constants within the array.
  r.cb_slot = index;
  legacy_upload_constants(index, r.vs_idx, &r);
  // Counted last, when the record is complete; until then its index is still the old count.
  S.record_count++;
  return r;
}

// The fixed vertex buffer is read by the GPU until the last replay's list completes:
// the frame's first fixed vertex waits for it (at most 6 s, like the GPU wait);
// after a time-out the frame's fixed draws are dropped.
bool fixed_buffer_free() {
  if (S.fixed_dropped) return false;
  if (S.fixed_fence_checked) return true;
  // Set before waiting, so the fence is waited for at most once until the flag is cleared; later
  // calls answer from the two flags.
  S.fixed_fence_checked = 1;
  if (!S.fence || !S.fence_event || S.replay_fence == 0) return true;
  uint64_t want = S.replay_fence;
  for (int i = 0; i < 3; i++) {
    if (legacy_fence_wait(want, 2'000'000)) return true;
    // A removed device will not signal the fence, so the remaining waits are skipped and the draws
    // are dropped at once.
    if (S.device && S.device->GetDeviceRemovedReason()) break;
  }
  std::printf("[D3D12] fixed vertex buffer still in use after 6 s (want %llu got %llu): this frame's fixed draws are "
              "dropped\n",
              static_cast<unsigned long long>(want), static_cast<unsigned long long>(S.fence->GetCompletedValue()));
  S.fixed_dropped = 1;
  return false;
}

void fixed_record(uint32_t vbofs, uint32_t cnt, uint32_t topo, uint32_t atlas) {
  if (S.record_count >= kLegacyRecords) return;
  // Only the fields below are written and the others keep whatever an earlier record left there,
  // so readers must check is_vp before using them.
  DrawRecord& r = S.records[S.record_count++];
  r.vbofs = vbofs;
  r.cnt = cnt;
  r.topo = topo;
  r.atlas = atlas;
  r.is_vp = 0;
  r.is_clear = 0;
  r.rt = 0;
}

// Six vertices 0, 1, 2, 0, 2, 3 of a quad, each of `size` bytes.
void write_quad(uint8_t* dst, uint8_t* const v[4], uint32_t size) {
  // The two triangles share the diagonal from corner 0 to corner 2, and writing six full vertices
  // avoids the need for indices.
  static constexpr int kOrder[6] = {0, 1, 2, 0, 2, 3};
  for (int k = 0; k < 6; k++) std::memcpy(dst + size_t(k) * size, v[kOrder[k]], size);
}

// Quads on the fixed path.
void fixed_quads(const RsxState* s, uint32_t first, uint32_t count) {
  // Leftover vertices are ignored and only whole quads that fit are taken: a count of 10 gives 2
  // quads, or 12 written vertices.
  uint32_t quads = min_u32(count / 4, fixed_room() / 6);
  if (!fixed_buffer_free()) return;
  uint32_t before = S.fixed_write_offset;
  uint8_t q[4][kLegacyFixedVertex];
  uint8_t* v[4] = {q[0], q[1], q[2], q[3]};
  for (uint32_t n = 0; n < quads; n++) {
    for (uint32_t k = 0; k < 4; k++) legacy_fetch_vertex36(s, first + 4 * n + k, q[k]);
    write_quad(S.fixed_vb_ptr + before + size_t(n) * 6 * kLegacyFixedVertex, v, kLegacyFixedVertex);
  }
  S.fixed_write_offset += 6 * kLegacyFixedVertex * quads;
  fixed_record(before, 6 * quads, kTopoTriangleList, S.atlas_bound);
}

// Points, lines, strips, fans, quad strips and polygons as they stand.
void fixed_draw(const RsxState* s, uint32_t primitive, uint32_t first, uint32_t count) {
  static constexpr uint32_t kTopo[11] = {0, kTopoPointList, kTopoLineList, kTopoLineStrip, kTopoLineStrip,
                                         kTopoTriangleList, kTopoTriangleStrip, kTopoTriangleList, 0,
                                         kTopoTriangleList, kTopoTriangleList};
  // Closes any run of mergeable lists, even if the draw is then skipped.
  S.merge_allowed = 0;
  uint32_t topo = primitive <= 10 ? kTopo[primitive] : 0;
  // A zero in the table, or a primitive beyond it, marks a kind this path cannot draw directly.
  if (topo == 0) {
    static uint32_t lines = 0;
    if (lines < 3) {
      lines++;
      std::printf("[D3D12] draw_arrays: skipping prim=%u (needs index conversion)\n", primitive);
    }
    return;
  }
  if (!fixed_buffer_free()) return;
  uint32_t n = min_u32(count, fixed_room());
  uint32_t before = S.fixed_write_offset;
  for (uint32_t i = 0; i < n; i++)
    legacy_fetch_vertex36(s, first + i, S.fixed_vb_ptr + before + size_t(i) * kLegacyFixedVertex);
  S.fixed_write_offset += kLegacyFixedVertex * n;
  fixed_record(before, n, topo, 0);
}

// Merges a triangle list into the last record when the two are contiguous, else
// opens a record; answers whether the draw was recorded either way.
bool record_list(uint32_t primitive, uint32_t first, uint32_t count, uint32_t before, uint32_t n) {
  if (n == 0) return false;
  const RsxState* s = S.state;
  bool merged = false;
  // Merging needs the guest range to continue exactly where the last one ended, and below also the
  // same program, batch and adjoining bytes in the buffer. Vertices 0 to 299 followed by 300 to
  // 359 become one record of 360. Strips and fans never set merge_allowed, since their guest range
  // no longer matches the vertices written.
  if (S.merge_allowed && S.record_count > 0 && S.merge_end == first && primitive == kPrimTriangles) {
    DrawRecord& last = S.records[S.record_count - 1];
    uint32_t fp = s ? s->shader_program : 0, batch = s ? s->begin_count : 0;
    if (last.is_vp && !last.is_clear && last.topo == kTopoTriangleList && !last.indexed && last.fp == fp &&
        last.batch == batch && uint64_t(last.vbofs) + uint64_t(kLegacyVpVertex) * last.cnt == before) {
      last.cnt += n;
      merged = true;
    }
  }
  if (!merged) {
    if (S.record_count >= kLegacyRecords) return false;
    fill_vp_record(before, n);
    S.merge_allowed = primitive == kPrimTriangles;
  }
  // Uses the guest's count rather than n, as the next draw continues the guest's numbering even
  // when this one was cut short.
  S.merge_end = first + count;
  return true;
}

// Triangles of a strip or fan of consecutive vertices.
uint32_t arrays_strip(const RsxState* s, uint32_t first, uint32_t count, bool fan) {
  if (!position_array_ready(s) || count <= 2) return 0;
  // A strip or fan of count vertices has count - 2 triangles; those without room for all three
  // vertices are left out.
  uint32_t tris = min_u32(count - 2, vp_room() / 3);
  legacy_vertex_cache_advance();
  uint8_t* out = vp_write_ptr();
  for (uint32_t t = 0; t < tris; t++) {
    uint32_t a, b, c;
    if (fan)
      a = first, b = first + t + 1, c = first + t + 2;
    else if (t % 2 == 0)
      a = first + t, b = first + t + 1, c = first + t + 2;
    else
      a = first + t, b = first + t + 2, c = first + t + 1;
    legacy_fetch_vp_vertex(s, a, out);
    legacy_fetch_vp_vertex(s, b, out + kLegacyVpVertex);
    legacy_fetch_vp_vertex(s, c, out + 2 * kLegacyVpVertex);
    out += 3 * kLegacyVpVertex;
  }
  return 3 * tris;
}

// The vertex-program quads of either draw (indexed ones fetch through the vertex
// cache); `index` maps a quad corner to its vertex.
template <typename Index>
uint32_t vp_quads(const RsxState* s, uint32_t count, bool indexed, Index index) {
  // Writes at the current offset but does not advance it; the caller does so with the returned
  // vertex count. Nine vertices give two quads and a result of 12.
  uint32_t quads = min_u32(count / 4, vp_room() / 6);
  if (indexed) legacy_vertex_cache_advance();
  uint8_t q[4][kLegacyVpVertex];
  uint8_t* v[4] = {q[0], q[1], q[2], q[3]};
  uint8_t* out = vp_write_ptr();
  for (uint32_t n = 0; n < quads; n++) {
    uint32_t corner[4];
    for (uint32_t k = 0; k < 4; k++) {
      uint32_t i = corner[k] = index(4 * n + k);
      if (indexed)
        legacy_fetch_vp_vertex(s, i, q[k]);
      else
        legacy_fetch_vp_vertex_direct(s, i, q[k]);
    }
    vtx_dump_quad(s, indexed, corner, v);
    write_quad(out + size_t(n) * 6 * kLegacyVpVertex, v, kLegacyVpVertex);
  }
  return 6 * quads;
}

// IDXDBG: the draws of one fragment-program word, at most 12 lines per draw kind.
bool idxdbg_wanted(const RsxState* s, uint32_t* lines) {
  // The caller passes its own counter, which gives arrays and indexed draws separate limits; only
  // a matching draw is counted.
  uint32_t fp = kIdxDbgFp.get();
  if (!fp || !s || s->shader_program != fp || *lines >= 12) return false;
  ++*lines;
  return true;
}

void idxdbg_arrays(const RsxState* s, uint32_t first, uint32_t count) {
  static uint32_t lines = 0;
  if (!idxdbg_wanted(s, &lines)) return;
  std::printf("[IDXDBG] tris first=%u count=%u a0off=0x%X stride=%u%c", first, count, s->vertex_arrays[0].offset,
              s->vertex_arrays[0].stride, '\n');
}

void idxdbg_indexed(const RsxState* s, uint32_t first, uint32_t count, const IndexArray& ia, uint32_t readable) {
  static uint32_t lines = 0;
  if (!idxdbg_wanted(s, &lines)) return;
  // With nothing readable both bounds print as 0 rather than as the search's starting value.
  uint32_t lo = readable ? ~0u : 0, hi = 0;
  for (uint32_t i = 0; i < readable; i++) {
    uint32_t v = ia.at(i);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  std::printf("[IDXDBG] first=%u count=%u idx=[%u..%u] dma=0x%X a0off=0x%X stride=%u%c", first, count, lo, hi,
              s->index_array_format & 0xF, s->vertex_arrays[0].offset, s->vertex_arrays[0].stride, '\n');
}

// IDX_DBG: the "[IDX]" line of the first expanded indexed draws of three or more vertices.
void idx_line(const RsxState* s, const IndexArray& ia, uint32_t n, const uint8_t* first_vertex) {
  static uint32_t lines = 0;
  // Besides limiting output, the test for three vertices protects the reads of index elements 0 to
  // 2 below.
  if (n < 3 || lines >= kIdxLines.get()) return;
  lines++;
  const RsxVertexArray& a = s->vertex_arrays[0];
  // Bit 31 of the array offset selects the memory the array lives in, and the remaining bits are
  // the offset itself.
  uint32_t ea = cellGcmResolveLocated((a.offset >> 31) == 0, a.offset & 0x7FFFFFFF);
  float p[4];
  std::memcpy(p, first_vertex, 16);
  std::printf("[IDX] idxoff=0x%X idx: %u %u %u | a0 off=0x%08X(->0x%08X nz=%u/142) stride=%u size=%u type=%u  "
              "pos0=(%g %g %g)%c",
              ia.offset, ia.at(0), ia.at(1), ia.at(2), a.offset, ea, legacy_count_nonzero(ea, 4096, 29), a.stride,
              a.size, a.type, double(p[0]), double(p[1]), double(p[2]), '\n');
}

void entry_lines(bool indexed, uint32_t primitive, uint32_t first, uint32_t count) {
  static long long calls[2];
  long long c = ++calls[indexed];
  if (kLiveFeedDbg.get() && c % 20000 == 0) {
    std::printf(indexed ? "[backend] indexed callbacks=%lld (prim=%u count=%u)\n"
                        : "[backend] arrays callbacks=%lld (prim=%u count=%u)\n",
                c, primitive, count);
    std::fflush(stdout);
  }
  if (!indexed) {
    if (c <= 20 || c % 1000 == 0)
      std::printf("[D3D12] draw_arrays #%llu prim=%u first=%u count=%u\n", static_cast<unsigned long long>(c),
                  primitive, first, count);
  } else if (c <= 8) {
    std::printf("[D3D12] draw_indexed(prim=%u, first=%u, count=%u)\n", primitive, first, count);
  }
}

// The index window of an indexed triangle list: each distinct vertex once, 32-bit
// indices into it. False when the window cannot take the draw (plain expansion then).
bool index_window(const RsxState* s, uint32_t first, uint32_t count, const IndexArray& ia) {
  // Writes vertices and indices first and commits the offsets only if the whole draw fits.
  // Consecutive draws can share a window, and thus vertices: indices 0, 1, 2 followed by 2, 1, 3
  // store four vertices and the indices 0, 1, 2, 2, 1, 3, all in one record.
  DrawRecord* last = S.record_count ? &S.records[S.record_count - 1] : nullptr;
  // The window goes on only if the last record is indexed, has the same program and batch, and
  // ends exactly at both write offsets. Anything written in between would break the record's
  // contiguous ranges.
  bool cont = last && S.index_window_open && S.merge_allowed && last->indexed && S.merge_end == first &&
              last->fp == s->shader_program && last->batch == s->begin_count &&
              last->first_index + last->index_count == S.vp_ib_offset &&
              last->vbofs == S.window_base * kLegacyVpVertex &&
              uint64_t(S.window_base + S.window_count) * kLegacyVpVertex == S.vp_vb_offset;
  if (!cont) {
    g_window.advance();
    S.window_base = S.vp_vb_offset / kLegacyVpVertex;
    S.window_count = 0;
  }
  // Locals: the index stores could alias every field the loop reads.
  const uint32_t start_count = S.window_count, base = S.window_base, gen = g_window.generation;
  uint32_t wcount = start_count;
  uint32_t* ib = ib_ptr() + S.vp_ib_offset;
  uint32_t* stamp = g_window.stamp;
  uint32_t* remap = g_window.remap;
  auto fill = [&](auto read) {
    for (uint32_t i = 0; i < count; i++) {
      uint32_t v = read(i);
      // Checked before the tables and the buffer are touched. The first limit protects stamp and
      // remap, the second the vertex number in the half.
      if (v > 0xFFFFF || base + wcount > 0x5FFFF) return false;
      if (stamp[v] != gen) {
        stamp[v] = gen;
        remap[v] = wcount;
        legacy_fetch_vp_vertex_direct(s, v, vp_slot(base + wcount));
        wcount++;
      }
      // Indices are relative to the window's first vertex, which matches the record's vbofs.
      ib[i] = remap[v];
    }
    return true;
  };
  bool whole = ia.size == 2 ? fill([&ia](uint32_t i) { return ia.at16(i); })
                            : fill([&ia](uint32_t i) { return ia.at32(i); });
  if (!whole) {
    // The offsets have not moved, so the fallback overwrites the partial vertices. Their stamps
    // are already set, though, and advancing the generation keeps a later draw from reusing them.
    S.index_window_open = 0;
    g_window.advance();
    return false;
  }
  S.window_count = wcount;
  uint32_t ib_before = S.vp_ib_offset;
  S.vp_vb_offset += kLegacyVpVertex * (wcount - start_count);
  S.vp_ib_offset += count;
  S.index_window_open = 1;
  legacy_dbg_vtx_report(s, true, kPrimTriangles, first, count, {vp_slot(base), count, ib});
  if (cont) {
    // In an indexed record index_count is the number of indices and cnt the number of distinct
    // vertices, so a draw that reuses stored vertices raises only the first.
    last->index_count += count;
    last->cnt = S.window_count;
  } else {
    // True although nothing is recorded: the draw counts as handled, and expanding it would not
    // help without a free record.
    if (S.record_count >= kLegacyRecords) return true;
    DrawRecord& r = fill_vp_record(S.window_base * kLegacyVpVertex, S.window_count);
    r.indexed = 1;
    r.first_index = ib_before;
    r.index_count = count;
    S.merge_allowed = 1;
  }
  S.merge_end = first + count;
  return true;
}

}  // namespace

void legacy_clear(void*, uint32_t mask, uint32_t argb, float depth, uint8_t stencil) {
  if (!S.clear_override_read) {
    S.clear_override_read = 1;
    const char* v = env_str("CLEAR_RGB");
    float c[3];
    // All three numbers must parse, otherwise the guest's colour stays in force.
    if (v && std::sscanf(v, "%f,%f,%f", &c[0], &c[1], &c[2]) == 3) {
      std::memcpy(S.clear_override, c, sizeof c);
      S.clear_override_set = 1;
    }
  }
  // The colour arrives as ARGB bytes: 0xFF804020 becomes about 0.502, 0.251, 0.125 with alpha 1.
  float rgba[4] = {float((argb >> 16) & 0xFF) / 255.0f, float((argb >> 8) & 0xFF) / 255.0f, float(argb & 0xFF) / 255.0f,
                   float(argb >> 24) / 255.0f};
  if (S.clear_override_set) std::memcpy(rgba, S.clear_override, sizeof S.clear_override);
  uint32_t w, h, mrt[3];
  uint32_t rt = legacy_resolve_color_target(&w, &h, mrt);
  // Clears of an off-screen target, and clears without colour, are recorded in draw order. The
  // clear record also keeps later triangles from merging with those before it.
  if (rt != 0 || !(mask & 0xF0)) {
    if (S.record_count >= kLegacyRecords) return;
    DrawRecord& r = S.records[S.record_count++];
    std::memset(&r, 0, sizeof r);
    r.is_vp = 1;
    r.is_clear = 1;
    r.rt_slot = -1;
    fill_target(r);
    std::memcpy(r.clear_rgba, rgba, sizeof rgba);
    r.clear_mask = mask;
    r.clear_depth = depth;
    r.clear_stencil = stencil;
    return;
  }
  // A colour clear of the screen: the usual end of a frame.
  std::memcpy(S.clear_color, rgba, sizeof rgba);
  if (S.record_count == 0 || !legacy_screen_drawn()) return;
  if (S.record_count > S.peak_records) S.peak_records = S.record_count;
  uint32_t f = legacy_flip_request_count();
  if (f != 0) {
    // Unsigned subtraction stays correct when the flip counter wraps. No new flip request means
    // the frame is not over, so the records keep accumulating.
    uint32_t d = f - S.last_flip_seen;
    if (d == 0) return;
    // Far fewer records than the peak suggests an unfinished frame, so one more flip is awaited;
    // last_flip_seen is not updated, which lets d grow. With a peak of 400 and 90 records, d = 1
    // returns, while d = 2 accepts the frame and lowers the peak to 90.
    if (S.peak_records > 16 && S.record_count < S.peak_records / 4) {
      if (d < 2) return;
      S.peak_records = S.record_count;
    }
    S.last_flip_seen = f;
  }
  if (kAccumFrame.get()) return;
  if (S.ready) {
    if (kBlinkDbg.get()) std::printf("[CLEAR] presenting %u accumulated draws at frame boundary\n", S.record_count);
    render_frame();
    S.clear_presents++;
    S.flips_at_clear = S.last_flip_seen;
  }
  S.clears_since_present++;
  // Runs even when the renderer is not ready, so the records are discarded instead of piling up.
  legacy_start_new_frame();
}

namespace {

void draw_arrays(uint32_t primitive, uint32_t first, uint32_t count) {
  if (count == 0 || count > kMaxDrawCount) return;
  if (!S.pso_triangle || !S.fixed_vb_ptr) return;
  const RsxState* s = S.state;
  // Without the vertex-program buffers quads still go to the fixed path, so a missing buffer
  // changes the path rather than dropping the draw.
  bool vp_buffers = S.vp_vb_ptr && S.vp_root;
  if (primitive == kPrimQuads) {
    if (!vp_buffers) {
      fixed_quads(s, first, count);
      return;
    }
    if (!position_array_ready(s)) return;
    legacy_dump_vp_attributes(s);
    uint32_t before = S.vp_vb_offset;
    uint32_t n = vp_quads(s, count, false, [first](uint32_t k) { return first + k; });
    report_duck(s, false, primitive, first, count, before, n);
    // The vertices stay in the buffer even if no record is free, and quads always open their own
    // record instead of extending the last one.
    S.vp_vb_offset += kLegacyVpVertex * n;
    if (n && S.record_count < kLegacyRecords) fill_vp_record(before, n);
    return;
  }
  bool triangles = primitive == kPrimTriangles || primitive == kPrimTriangleStrip || primitive == kPrimTriangleFan;
  if (!(triangles && s && vp_buffers && s->program_high_water >= 16)) {
    fixed_draw(s, primitive, first, count);
    return;
  }
  uint32_t before = S.vp_vb_offset;
  uint32_t n = 0;
  if (primitive == kPrimTriangles) {
    idxdbg_arrays(s, first, count);
    if (position_array_ready(s)) {
      legacy_dump_vp_attributes(s);
      vtx_dump_list(s, first, count, nullptr);
      n = clamp_list(count);
      uint8_t* out = vp_write_ptr();
      for (uint32_t i = 0; i < n; i++) legacy_fetch_vp_vertex_direct(s, first + i, out + size_t(i) * kLegacyVpVertex);
    }
  } else {
    n = arrays_strip(s, first, count, primitive == kPrimTriangleFan);
  }
  report_duck(s, false, primitive, first, count, before, n);
  S.vp_vb_offset += kLegacyVpVertex * n;
  record_list(primitive, first, count, before, n);
}

void draw_indexed(uint32_t primitive, uint32_t first, uint32_t count) {
  if (count == 0 || count > kMaxDrawCount) return;
  if (!S.pso_triangle || !S.vp_vb_ptr || !S.vp_root) return;
  const RsxState* s = S.state;
  uint32_t before = S.vp_vb_offset;
  uint32_t n = 0;
  if (primitive == kPrimTriangleStrip || primitive == kPrimTriangleFan) {
    // This call advances the vertex offset itself, unlike the list and quad branches below, so it
    // must not be added again here.
    n = legacy_expand_restart_strip(s, first, count, primitive == kPrimTriangleFan);
  } else if (primitive == kPrimTriangles || primitive == kPrimQuads) {
    if (!position_array_ready(s)) return;
    uint32_t readable = count;
    IndexArray ia = index_array(s, first, &readable);
    // An unreadable tail may cut a primitive in half: 100 readable indices give 99 for triangles
    // and 100 for quads.
    readable -= readable % (primitive == kPrimQuads ? 4 : 3);  // whole primitives
    if (primitive == kPrimQuads) {
      n = vp_quads(s, readable, true, [&ia](uint32_t k) { return ia.at(k); });
      // Called before the offset moves, while vp_write_ptr still points at this draw's first
      // vertex.
      if (n) idx_line(s, ia, n, vp_write_ptr());
      S.vp_vb_offset += kLegacyVpVertex * n;
    } else {
      idxdbg_indexed(s, first, count, ia, readable);
      if (readable == 0) return;
      vtx_dump_list(s, first, readable, &ia);
      // The window is tried first because it stores a shared vertex once. If the index half is
      // full, the tables are unavailable or the window refuses, each index is expanded into a
      // vertex of its own.
      if (!kVtxList.get() && S.vp_ib_ptr && S.vp_ib_offset + uint64_t(readable) <= kLegacyVpHalfIndices &&
          g_window.ready() && index_window(s, first, readable, ia))
        return;
      legacy_dump_vp_attributes(s);
      n = clamp_list(readable);
      legacy_vertex_cache_advance();
      uint8_t* out = vp_write_ptr();
      for (uint32_t i = 0; i < n; i++) legacy_fetch_vp_vertex(s, ia.at(i), out + size_t(i) * kLegacyVpVertex);
      idx_line(s, ia, n, out);
      legacy_dbg_vtx_transform(out, n);
      S.vp_vb_offset += kLegacyVpVertex * n;
    }
  } else {
    static uint32_t lines = 0;
    if (lines < 3) {
      lines++;
      std::printf("[D3D12] draw_indexed: skipping prim=%u (not wired)\n", primitive);
    }
    return;
  }
  report_duck(s, true, primitive, first, count, before, n);
  record_list(primitive, first, count, before, n);
}

// The vertices of either buffer written so far in this frame.
uint64_t vertices_written() {
  return S.vp_vb_offset / kLegacyVpVertex + S.fixed_write_offset / kLegacyFixedVertex;
}

// VTX_STATS: an indexed draw's indices, read bounded.
void count_indices(const RsxState* s, uint32_t first, uint32_t count) {
  // Repeats the draw's own limits, because this runs before draw_indexed has checked them and the
  // count sizes an allocation.
  if (!s || count == 0 || count > kMaxDrawCount) return;
  uint32_t readable = count;
  IndexArray ia = index_array(s, first, &readable);
  std::vector<uint32_t> v(readable);
  for (uint32_t i = 0; i < readable; i++) v[i] = ia.at(i);
  legacy_vtx_stats_count_indices(v.data(), readable);
}

// One draw with its diagnostics: the frame budget, PERF's timing of triangle lists
// and, with VTX_STATS, the statistics.
template <typename Draw>
void counted_draw(bool indexed, uint32_t primitive, uint32_t first, uint32_t count, Draw draw) {
  entry_lines(indexed, primitive, first, count);
  legacy_frame_budget.requested_vertices += count;
  legacy_frame_budget.requested_draws++;
  bool stats = legacy_vtx_stats_enabled(), timed = primitive == kPrimTriangles && legacy_perf_timing();
  // The plain case leaves before any timing. Otherwise the vertices are counted as the difference
  // in write offsets, so an indexed window contributes only the vertices it newly stored.
  if (!stats && !timed) return draw(primitive, first, count);
  if (stats) {
    legacy_vtx_stats();
    legacy_vtx_stats_count_draw(S.state, indexed, primitive, count);
    if (indexed) count_indices(S.state, first, count);
  }
  uint64_t before = vertices_written();
  int64_t t0 = legacy_diag_counter();
  draw(primitive, first, count);
  uint64_t written = vertices_written() - before;
  if (stats) {
    if (indexed) vtx_stats_counters.c[kVtxStatUploadTicks] += uint64_t(legacy_diag_counter() - t0);
    legacy_vtx_stats_count_written(uint32_t(written));
  }
  if (timed) {
    legacy_perf.vtx += legacy_perf_seconds_since(t0);
    legacy_perf.vtx_vertices += written;
  }
}

}  // namespace

void legacy_draw_arrays(void*, uint32_t primitive, uint32_t first, uint32_t count) {
  counted_draw(false, primitive, first, count, draw_arrays);
}

void legacy_draw_indexed(void*, uint32_t primitive, uint32_t first, uint32_t count) {
  counted_draw(true, primitive, first, count, draw_indexed);
}

// Expands an indexed strip or fan into triangles, advances the vertex offset and returns the
// vertices written. With R as restart index, 0, 1, 2, 3, R, 4, 5, 6 gives triangles (0, 1, 2), (1,
// 3, 2) and (4, 5, 6), so 9 vertices and one cut.
uint32_t legacy_expand_restart_strip(const RsxState* s, uint32_t first, uint32_t count, int fan) {
  if (!S.vp_vb_ptr || !position_array_ready(s)) return 0;
  uint32_t readable = count;
  IndexArray ia = index_array(s, first, &readable);
  // A 16-bit index can never equal a restart value of 0x10000 or more, so restart is off in that
  // case.
  bool restart = s->restart_index_enable && !kNoRestart.get() && (ia.size == 4 || s->restart_index < 0x10000);
  LegacyRestartState& c = S.restart;
  uint32_t kind = fan ? 1 : 0;
  // One guest strip may arrive as several draws. If this one starts where the last ended, with the
  // same batch, index array and kind, the corners and parity carry over: after four indices, the
  // fifth forms (2, 3, 4) with no gap.
  bool carry = c.valid && c.fan == kind && c.batch == s->begin_count && c.index_offset == s->index_array_address &&
               c.next_first == first;
  uint32_t seen = carry ? c.seen : 0, hub = carry ? c.hub : 0, last = carry ? c.last : 0,
           second = carry ? c.second_last : 0;
  legacy_vertex_cache_advance();
  uint32_t room = vp_room(), emitted = 0, cuts = 0;
  uint8_t* out = vp_write_ptr();
  for (uint32_t i = 0; i < readable; i++) {
    uint32_t u = ia.at(i);
    if (restart && u == s->restart_index) {
      // Resetting seen is enough, since the next two indices replace last and second before a
      // triangle can use them.
      seen = 0;
      cuts++;
      continue;
    }
    if (seen == 0) hub = u;
    if (seen >= 2) {
      // emitted never exceeds room, so the subtraction cannot wrap.
      if (room - emitted < 3) break;
      uint32_t tri[3];
      if (fan)
        tri[0] = hub, tri[1] = last, tri[2] = u;
      else if (seen % 2 == 0)
        tri[0] = second, tri[1] = last, tri[2] = u;
      else
        tri[0] = second, tri[1] = u, tri[2] = last;
      for (uint32_t k = 0; k < 3; k++) legacy_fetch_vp_vertex(s, tri[k], out + size_t(emitted + k) * kLegacyVpVertex);
      emitted += 3;
    }
    second = last;
    last = u;
    seen++;
  }
  c = {1, s->begin_count, first + count, s->index_array_address, kind, seen, hub, last, second};
  static bool reported = false;
  if (cuts && !reported) {
    reported = true;
    std::printf("[D3D12] primitive restart 0x%X honoured in indexed %s (%u cut(s) in the first batch)\n",
                s->restart_index, fan ? "fan" : "strip", cuts);
  }
  S.vp_vb_offset += kLegacyVpVertex * emitted;
  return emitted;
}
