// Draw building and the vertex, index and constant uploads.
#include "render_live/ld_draw.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "core/tsan_racy.h"
#include "diag/diag.h"
#include "gcm/fp_translate.h"
#include "gcm/vertex_fetch.h"
#include "host/time.h"
#include "render_live/ld_depth.h"
#include "render_live/ld_bind.h"
#include "render_live/ld_draw_trace.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"
#include "render_live/ld_programs.h"
#include "render_live/ld_surfaces.h"
#include "render_live/ld_vcache.h"
#include "render_live/ld_textures.h"
#include "render_live/live_draw.h"

// Turns one guest draw into commands on the GPU list. The vertex stage takes the draw's vertices
// from the vertex cache or fetches them into g_v, and the upload, index and trace helpers then
// read g_v, so they must run after it and before the next draw. live_draw_build_draw then finds
// programs, constants, targets and textures, binds them and records. Static memos carry work from
// one draw to the next: g_pack the packed plan, g_bound the list's bindings, g_vcb the constant
// block and g_before the stage results. ld_draw_reset clears them for a new engine.
LdDrawStats ld_draw_stats;
const char* ld_last_outcome = nullptr;
uint64_t ld_vconst_wraps = 0;
uint32_t ld_vconst_wraps_frame = 0;

namespace {

// 512 constants of 16 bytes take 8192 bytes and the position transform 32 more; 8224 rounded up to
// a multiple of 256 gives 8448.
constexpr uint32_t kVconstBlock = 8448;
// Both limits serve twice: as the largest upload of one draw, and as the point where cursor plus
// upload forces a flush.
constexpr uint32_t kMaxVertexBytes = 0x10000000, kMaxIndexBytes = 0x4000000;

// The vertex stream of the current draw. The vectors keep their capacity between draws, so
// pointers into them hold until the next fetch.
struct VertexStage {
  std::vector<VertexRef> list;
  // Each cut is a position in the stream, not an index value: indices 0 1 2 restart 3 4 5 give six
  // positions and the single cut 3.
  std::vector<uint32_t> cuts;
  VertexDedup dedup{};
  const uint32_t* remap = nullptr;  // null: identity
  uint32_t remap_count = 0;
  // fetched counts the vertices in data, positions the stream's entries before folding. Indices 0
  // 1 2 2 3 0 in the packed form make 6 positions and 4 fetched vertices, joined by remap.
  uint32_t fetched = 0, positions = 0;
  std::vector<uint8_t> full, packed;
  std::vector<uint32_t> scratch;
  VertexFetchPlan plan{};
  const uint8_t* data = nullptr;  // the fetched vertices
  uint32_t stride = 0;
  const VertexFetchHeader* layout = nullptr;
  bool packed_form = false, hoisted = false;
  uint32_t prim = 0, count = 0;  // what a drop's row shows
  std::vector<uint32_t> test_remap;
} g_v;

// What the plan's draw state was packed from: the same machine registers (by serial),
// layout and resolver need no packing again.
struct PackMemo {
  // The serial is the machine's vertex_serial; the other register groups do not enter the plan's
  // key.
  uint64_t instance, serial;
  uint16_t mask;
  guest_addr_resolver_fn resolver;
  void* context;
  bool valid;
} g_pack;

// Layouts are appended and not removed, even by ld_draw_reset, because they depend on the
// attribute mask alone. Pointers to them can therefore be kept and compared.
struct LayoutMemo {
  bool valid;
  VertexFetchHeader layout;
} g_layouts[256];
uint32_t g_layout_count;
// Serves the trace of target changes; binding does not depend on it.
int g_last_target = -1;

// What was last set on the command list. It may be compared with only while
// ld.target_binding_valid holds; otherwise the draw sets everything again.
struct BoundState {
  uint32_t rt_count;
  GpuCpuHandle rts[4];
  bool has_depth;
  GpuCpuHandle depth;
  GpuDescriptorHeap* heaps[2];
  GpuPipelineState* pso;
  GpuRootSignature* root;
  GpuViewport viewport;
  GpuRect scissor;
  uint32_t stencil_ref;
  bool topology;
} g_bound;

// Where the draws of one stride bind the vertex ring from: they start at their own
// vertex, so the binding the GPU layer keeps stays the same.
struct VertexBinding {
  const GpuResource* ring;
  uint32_t base, stride;
} g_vb;

// The vertex-constant block the last recorded draw wrote. A draw that needs no other
// constants and the same position transform binds it again instead of a new block:
// nothing has been written over it while the ring's cursor still stands right after it.
struct VconstBlock {
  const GpuResource* ring;  // null: none
  // Byte range of the block in the ring. end doubles as the check that the cursor has not moved
  // since.
  uint32_t at, end;
  uint64_t instance, serial;  // the machine's constants it was written from
  bool all;                   // all 512 of them, else lowest..highest
  uint32_t lowest, highest;
  float transform[8];  // position scale and offset
} g_vcb;

// What the last recorded draw's stages made of the register file: a draw that finds
// every register serial, the command list and the surfaces where that draw left them
// takes their results; its fragment program is still looked up (its inline constants
// may differ), its textures bound, and its vertices, constants and recording are its own.
struct DrawBefore {
  // Cleared as soon as a draw starts to write into this record and set again once that draw is
  // recorded, so a drop halfway leaves nothing to reuse.
  bool valid;
  uint64_t instance, state, texture, program, epoch;
  uint32_t frame, branch_bits, surfaces, zetas, width, height;
  const GpuResource* window_depth;
  const VertexFetchHeader* layout;
  uint16_t attribute_mask;
  uint32_t vertex_bytes;
  const LdVpMemo* vp;
  bool packed;
  guest_addr_resolver_fn resolver;
  void* context;
  RsxSurfaceInfo si;
  LdProgramResult pr;
  float transform[8];
  int targets[4];
  uint32_t target_count;
  GpuCpuHandle dsv;
  bool has_depth;
  uint32_t zslot;
} g_before;

// The mask and vertex size are compared besides the layout pointer: once the layout table is full,
// layout_for reuses one spare, and the same address can then hold another layout. The surface and
// zeta counts catch buffers added since.
bool same_as_before(const LdVertexStage& vs) {
  const DrawBefore& b = g_before;
  return b.valid && b.state == rsx_machine.state_serial && b.texture == rsx_machine.texture_serial &&
         b.program == rsx_machine.program_serial && b.instance == rsx_machine.instance && b.epoch == ld.list_epoch &&
         b.frame == ld_frame_counter && b.layout == vs.layout && b.vp == vs.vp && b.packed == vs.packed &&
         b.branch_bits == rsx_machine_reg(&rsx_machine, 0x1FF8) && b.surfaces == ld_surface_count &&
         b.zetas == ld_zeta_count && b.width == ld.width && b.height == ld.height &&
         b.window_depth == ld.window_depth && b.attribute_mask == vs.layout->attribute_mask &&
         b.vertex_bytes == vs.layout->vertex_bytes && b.resolver == ld.resolver && b.context == ld.resolver_ctx;
}

// The builder's switches, read once (and again after the environment cache is reset).
struct DrawSwitches {
  bool no_restart, fetch_one, cb_full, skip_sampling, skip_pso;
  // LD_SKIP_SAMPLING is read twice, once as a switch and once as the hexadecimal texture offset to
  // skip, so an offset of 0 can be asked for too.
  uint32_t skip_offset;
  uint64_t skip_key;
};
const DrawSwitches& switches() {
  static const env_cached<DrawSwitches> s{[] {
    return DrawSwitches{env_set("RSX_NO_RESTART"), env_begins("LD_FETCH_ONE", '1'), env_begins("LD_CB_FULL", '1'),
                        env_nonempty("LD_SKIP_SAMPLING"), env_nonempty("LD_SKIP_PSO"),
                        uint32_t(env_hex("LD_SKIP_SAMPLING", 0)), env_hex("LD_SKIP_PSO", 0)};
  }};
  return s.get();
}

uint32_t reg(uint32_t off) { return ld_reg(off); }
float reg_float(uint32_t off) { return ld_reg_float(off); }
void* resolve(uint32_t is_main, uint32_t offset, uint32_t size) { return ld_resolve(is_main, offset, size); }
// Without a table, or past its end, a position stands for itself.
uint32_t remap(uint32_t i) { return g_v.remap && i < g_v.remap_count ? g_v.remap[i] : i; }

// Finds the layout of an attribute mask by linear search and builds it on first use.
const VertexFetchHeader* layout_for(uint16_t mask) {
  for (uint32_t i = 0; i < g_layout_count; i++)
    if (g_layouts[i].valid && g_layouts[i].layout.attribute_mask == mask) return &g_layouts[i].layout;
  // Used once 256 masks are stored. Each further mask overwrites it, so its contents hold until
  // the next call with a mask not in the table.
  static VertexFetchHeader spare;
  VertexFetchHeader* h = g_layout_count < 256 ? &g_layouts[g_layout_count].layout : &spare;
  rsx_fetch_plan_init(h, mask);
  if (g_layout_count < 256) g_layouts[g_layout_count++].valid = true;
  return h;
}

// Assembles the value byte by byte, so the source needs no alignment: the bytes 01 02 read as a
// 16-bit index give 258.
uint32_t read_index(const uint8_t* p, bool wide) {
  return wide ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]) : (uint32_t(p[0]) << 8 | p[1]);
}

// The indexed ranges' indices, big-endian from guest memory; each index or restart
// goes to emit. False when an index does not resolve.
template <typename Emit>
bool walk_indices(Emit emit) {
  // A draw of plain array ranges has nothing to walk, and that counts as success.
  if (!ld_draw_inputs.indexed_count) return true;
  RsxIndexArrayInfo ia;
  rsx_machine_get_index_array(&rsx_machine, &ia);
  const bool wide = ia.is_32bit, in_main = ia.location != 0;
  // Shift from an index count to bytes: 2 for 32-bit indices, 1 for 16-bit ones.
  const uint32_t s = wide ? 2 : 1;
  const bool restart = !switches().no_restart && rsx_machine_restart_enabled(&rsx_machine, wide ? 1 : 0);
  const uint32_t restart_index = rsx_machine_get_restart_index(&rsx_machine);
  for (uint32_t r = 0; r < ld_draw_inputs.indexed_count; r++) {
    const LdRange& range = ld_draw_inputs.indexed_ranges[r];
    // Computed in 64 bits so that a large first or count cannot wrap around. With 16-bit indices,
    // first 10 at address 0x1000 starts at 0x1014.
    uint64_t addr = (uint64_t(range.first) << s) + ia.address, bytes = uint64_t(range.count) << s;
    const uint8_t* whole = nullptr;
    // The whole range is resolved with one call when it is not empty and ends within the 32-bit
    // address space. If that gives null, the loop below resolves each index by itself, and the
    // walk fails only at an index that has no memory.
    if (addr <= 0xFFFFFFFFu && bytes <= 0xFFFFFFFFu && addr + bytes <= 0x100000000ull && bytes)
      whole = static_cast<const uint8_t*>(resolve(in_main, uint32_t(addr), uint32_t(bytes)));
    for (uint32_t i = 0; i < range.count; i++) {
      uint64_t a = addr + (uint64_t(i) << s);
      const uint8_t* p = whole ? whole + (uint64_t(i) << s)
                               : (a + (1u << s) <= 0x100000000ull
                                      ? static_cast<const uint8_t*>(resolve(in_main, uint32_t(a), 1u << s))
                                      : nullptr);
      if (!p) return false;
      uint32_t v = read_index(p, wide);
      // emit can stop the walk by returning false; the caller sees that as a failed fetch.
      if (!emit(v, restart && v == restart_index)) return false;
    }
  }
  return true;
}

// The plan's draw state for layout. The windows and inline fields are set per draw
// after this (rsx_fetch_reset, rsx_vertex_layout_setup), so a kept plan only needs
// them again.
void pack_plan(const VertexFetchHeader* layout) {
  // The key is taken before packing and stored after it, so g_pack describes what g_v.plan now
  // holds. Code that changes the plan's array state otherwise must clear g_pack.valid.
  const PackMemo now{rsx_machine.instance, rsx_machine.vertex_serial, layout->attribute_mask, ld.resolver,
                     ld.resolver_ctx, true};
  if (g_pack.valid && g_pack.instance == now.instance && g_pack.serial == now.serial && g_pack.mask == now.mask &&
      g_pack.resolver == now.resolver && g_pack.context == now.context)
    return;
  rsx_pack_draw_state(&g_v.plan, &rsx_machine, layout, ld.resolver, ld.resolver_ctx);
  g_pack = now;
}

// Empties the stream but leaves the plan and g_pack alone, so that a packed plan outlives the draw
// it was made for.
void reset_stream() {
  g_v.list.clear();
  g_v.cuts.clear();
  g_v.remap = nullptr;
  g_v.remap_count = 0;
  g_v.fetched = g_v.positions = 0;
  g_v.data = nullptr;
  g_v.stride = 0;
  g_v.layout = nullptr;
  g_v.packed_form = g_v.hoisted = false;
  g_v.prim = g_v.count = 0;
}

// Lists the draw's vertices, array ranges first and then indices, folds repeats in the packed
// form, and fetches what is left through the plan. data, stride and fetched are set at the very
// end, so after a failure fetched is still 0 and the caller drops the draw.
bool ld_fetch_draw_vertices(const VertexFetchHeader* layout, bool packed) {
  for (uint32_t r = 0; r < ld_draw_inputs.array_count; r++)
    for (uint32_t j = 0; j < ld_draw_inputs.array_ranges[r].count; j++)
      g_v.list.push_back({ld_draw_inputs.array_ranges[r].first + j, 0});
  // The base index is attached to indexed vertices; those of array ranges carry 0.
  const uint32_t base = rsx_machine_reg_173c(&rsx_machine);
  if (!walk_indices([&](uint32_t v, bool cut) {
        if (cut)
          g_v.cuts.push_back(uint32_t(g_v.list.size()));
        else
          g_v.list.push_back({v, base});
        return true;
      }))
    return false;
  uint32_t n = uint32_t(g_v.list.size());
  g_v.positions = n;
  // One array range holds each vertex once: nothing to fold.
  const bool distinct = ld_draw_inputs.array_count == 1 && n == ld_draw_inputs.array_ranges[0].count;
  // Folding is tried for the packed form with at least two vertices. If it fails or finds no
  // repeats, the stream stays as listed and remap stays null.
  if (packed && n > 1 && !distinct) {
    uint32_t unique = n;
    if (rsx_expand_ranges(&g_v.dedup, g_v.list.data(), n, &unique)) {
      if (unique < n) {
        // Points into g_v.dedup, so it is good until the next fold.
        g_v.remap = g_v.dedup.remap;
        g_v.remap_count = n;
      }
      // From here n is the number of distinct vertices; the fetch relies on the fold having left
      // them in the first n entries of the list.
      n = unique;
    }
  }
  pack_plan(layout);
  rsx_vertex_layout_setup(&g_v.plan, &rsx_machine, ld_draw_inputs.inline_data, ld_draw_inputs.inline_bytes);
  rsx_fetch_reset(&g_v.plan, g_v.list.data(), n);
  if (ld_draw_inputs.inline_data) g_pack.valid = false;  // the inline stride replaced the arrays' strides
  // A statistic: every used attribute with a frequency above 1 adds the number of vertices to be
  // fetched.
  for (uint32_t s = 0; s < layout->slot_count; s++)
    if (g_v.plan.attributes[layout->slot_to_attribute[s] & 15].frequency > 1) ld_draw_stats.divider += n;
  // The full form holds 16 attributes of four floats each, 256 bytes a vertex, whatever the
  // program reads.
  const uint32_t stride = packed ? layout->vertex_bytes : 256;
  std::vector<uint8_t>& buf = packed ? g_v.packed : g_v.full;
  if (buf.size() < size_t(n) * stride) buf.resize(size_t(n) * stride);
  // The full form needs attribute 0 from an array; without a type for it the draw fails.
  if (!packed && !g_v.plan.attributes[0].type) return false;
  // One vertex at a time for the full form or with LD_FETCH_ONE. A stride of 0 has no bytes to
  // fetch, yet its n vertices still count as fetched and get drawn.
  if (!packed || switches().fetch_one || stride == 0) {
    if (stride)
      for (uint32_t i = 0; i < n; i++)
        if (!rsx_fetch_vertex(&g_v.plan, &g_v.list[i], buf.data() + size_t(i) * stride)) return false;
  } else if (!rsx_fetch_vertices(&g_v.plan, g_v.list.data(), n, buf.data())) {
    return false;
  }
  g_v.data = buf.data();
  g_v.stride = stride;
  g_v.fetched = n;
  return true;
}

// Mode L: one attribute of one vertex, as the guest stored it.
bool ld_fetch_attribute(uint32_t a, uint32_t base_offset, uint32_t index, uint32_t base_index, float out[4]) {
  RsxVertexArrayInfo va;
  rsx_machine_get_vertex_array(&rsx_machine, a, &va);
  // The defaults for components the array does not give. They are also what the caller finds in
  // out after most failures, before it puts the register value there.
  out[0] = out[1] = out[2] = 0.0f, out[3] = 1.0f;
  if (!va.type || !va.size) return false;
  uint32_t elem = rsx_attribute_element_bytes(va.type, va.size);
  if (!elem) return false;
  if (va.frequency > 1) ld_draw_stats.divider++;
  bool modulo = (reg(0x1FC0) >> a) & 1;
  // Frequency 0, or 1 without the modulo bit, steps per vertex, with the sum cut to 20 bits.
  // Otherwise, with frequency 4, index 13 reads element 1 in modulo mode and element 3 in divide
  // mode; the base index is not added there. Frequency 0 never reaches the division.
  uint32_t number = va.frequency == 0 || (va.frequency == 1 && !modulo) ? (index + base_index) & 0xFFFFF
                    : modulo                                            ? index % va.frequency
                                                                        : index / va.frequency;
  const uint8_t* src;
  if (ld_draw_inputs.inline_data) {
    uint64_t at = uint64_t(number) * ld_draw_inputs.inline_stride + ld_draw_inputs.inline_offsets[a];
    // The element must end inside the inline data; one that would run past it fails.
    if (at + elem > ld_draw_inputs.inline_bytes) return false;
    src = ld_draw_inputs.inline_data + at;
  } else {
    // The two offsets are added and cut to 28 bits before the element's distance is added. A
    // stride of 0 means elements packed end to end: offset 0x100 with 12-byte elements puts
    // element 3 at 0x124.
    uint64_t at = ((base_offset + va.offset) & 0x0FFFFFFF) + uint64_t(va.stride ? va.stride : elem) * number;
    if (at + elem > 0x100000000ull) return false;
    src = static_cast<const uint8_t*>(resolve(va.location != 0, uint32_t(at), elem));
    if (!src) return false;
  }
  return rsx_decode_attribute(va.type, va.size, src, out) != 0;
}

// Appends one 256-byte record to g_v.full. The resize may move the buffer, so rec is taken afresh
// for each vertex and g_v.data is not set until the last one is in.
bool ld_fetch_vertex_slow(uint32_t base_offset, uint32_t index, uint32_t base_index) {
  size_t at = g_v.full.size();
  g_v.full.resize(at + 256);
  float* rec = reinterpret_cast<float*>(g_v.full.data() + at);
  // Attribute 0 must come from an array; for the others the register value stands in.
  if (!ld_fetch_attribute(0, base_offset, index, base_index, rec)) return false;
  for (uint32_t a = 1; a < 16; a++) {
    float* o = rec + 4 * a;
    if (ld_fetch_attribute(a, base_offset, index, base_index, o)) continue;
    rsx_machine_get_vertex_constant(&rsx_machine, a, o);
    // A colour that was never given draws white.
    if (a == 3 && o[0] == 0.0f && o[1] == 0.0f && o[2] == 0.0f && o[3] == 1.0f) o[0] = o[1] = o[2] = 1.0f;
  }
  return true;
}

// Fetches attribute by attribute without a plan or a vertex list. Nothing is folded, so fetched
// equals positions and remap stays null.
bool fetch_slow() {
  g_v.full.clear();
  const uint32_t base_offset = rsx_machine_reg_1738(&rsx_machine), base = rsx_machine_reg_173c(&rsx_machine);
  uint32_t count = 0;
  for (uint32_t r = 0; r < ld_draw_inputs.array_count; r++)
    for (uint32_t j = 0; j < ld_draw_inputs.array_ranges[r].count; j++, count++)
      if (!ld_fetch_vertex_slow(base_offset, ld_draw_inputs.array_ranges[r].first + j, 0)) return false;
  if (!walk_indices([&](uint32_t v, bool cut) {
        if (cut) {
          // count is the number of vertices before the restart, which is the same numbering the
          // plan's path gets from the size of its list.
          g_v.cuts.push_back(count);
          return true;
        }
        count++;
        return ld_fetch_vertex_slow(base_offset, v, base);
      }))
    return false;
  g_v.fetched = g_v.positions = count;
  g_v.data = g_v.full.data();
  g_v.stride = 256;
  return true;
}

// Segment k of the position stream: from cut k - 1 (or 0) to cut k (or N).
template <typename Each>
void each_segment(Each each) {
  // A cut past the end is clipped and one that goes backwards gives an empty segment. Six
  // positions with cuts 3 and 3 give (0, 3), (3, 0) and (3, 3), so callers must accept length 0.
  const uint32_t n = g_v.positions;
  uint32_t from = 0;
  for (size_t k = 0; k <= g_v.cuts.size(); k++) {
    uint32_t to = k < g_v.cuts.size() ? g_v.cuts[k] : n;
    if (to > n) to = n;
    each(from, to > from ? to - from : 0);
    from = to > from ? to : from;
  }
}

// False when the engine went down during the flush; the caller must then stop without touching the
// list or the rings. On success the caller sets back the cursors itself.
bool ring_flush(uint32_t reason) {
  live_draw_flush(reason);
  return ld_engine_up.load(std::memory_order_acquire);
}

// The row shows g_v.prim and g_v.count, so this is for drops after the builder has set them.
// Vertex-stage drops come earlier and just raise their counter.
void drop(const char* outcome, uint64_t& counter) {
  ld_last_outcome = outcome;
  ld_draw_csv_row(g_v.prim, g_v.count, outcome);
  counter++;
}

// The zeta buffer's own depth (*z its slot + 1) or, for *z = 0, the window depth;
// whichever is bound is cleared first if nothing cleared it yet.
bool depth_bound(const RsxSurfaceInfo& si, GpuCpuHandle* dsv, uint32_t* z) {
  *z = 0;
  // No depth at all: dsv is left as the caller set it and the slot is 0.
  if (!ld.window_depth) return false;
  *z = ld_zeta_track(si.depth_in_main, si.depth_offset, si.clip_width, si.clip_height);
  *dsv = ld_dsv(*z);
  if (*z ? ld_zeta[*z - 1].cleared != 0 : ld.window_depth_cleared) return true;
  // The first use clears to the far value 1.0 and stencil 0, so a buffer the guest has not cleared
  // does not start with undefined contents.
  ld.list->ClearDepthStencilView(*dsv, kClearDepth | kClearStencil, 1.0f, 0, 0, nullptr);
  if (*z) {
    ld_zeta[*z - 1].cleared = 1;
    ld_zeta[*z - 1].snapshot_stale = 0;
  } else {
    ld.window_depth_cleared = true;
  }
  ld_draw_stats.implicit_z++;
  return true;
}

// A draw into a tracked zeta buffer: its counters, and a depth write makes the
// snapshot stale (without the test nothing is written).
void count_depth_draw(LdZetaBuffer& z, const LdPipelineDesc& d) {
  z.draws++;
  if (d.depth_test) {
    z.depth_tested++;
    if (d.depth_write) {
      z.depth_written++;
      z.tested_and_written++;
      z.snapshot_stale = 1;
    }
  } else if (d.depth_write) {
    z.depth_written++;
  }
}

// The position scale and offset of the constant block.
void position_transform(const RsxSurfaceInfo& si, float transform[8]) {
  // Without a clip size the window's size stands in. Dividing by the sample counts gives the size
  // in guest pixels, the unit of the viewport registers.
  float W = float(si.clip_width ? si.clip_width : ld.width), H = float(si.clip_height ? si.clip_height : ld.height);
  float w = W / float(si.sample_x ? si.sample_x : 1), h = H / float(si.sample_y ? si.sample_y : 1);
  float scale[4] = {1, 1, 1, 0}, offset[4] = {0, 0, 0, 0};
  float sx0 = reg_float(0xA30), sy0 = reg_float(0xA34), sz0 = reg_float(0xA38);
  float ox = reg_float(0xA20), oy = reg_float(0xA24), oz = reg_float(0xA28);
  // While x scale and x offset are both 0 the viewport counts as not set, and positions pass
  // through unchanged.
  if (!(sx0 == 0.0f && ox == 0.0f)) {
    // Maps the guest's window coordinates to clip space, with y turned over. At 1280 by 720, scale
    // 640 and offset 640 in x become 1 and 0; scale 360 and offset 360 in y become -1 and 0.
    scale[0] = sx0 / (w / 2), scale[1] = -sy0 / (h / 2), scale[2] = sz0;
    offset[0] = (ox - w / 2) / (w / 2), offset[1] = -(oy - h / 2) / (h / 2), offset[2] = oz;
  }
  std::memcpy(transform, scale, 16);
  std::memcpy(transform + 4, offset, 16);
}

// With vp->relative or LD_CB_FULL all 512 constants are written; the lowest..highest range is used
// only when neither is set.
bool vconst_all(const LdVpMemo* vp) { return switches().cb_full || vp->relative; }

// The last block holds what this draw's program reads.
bool vconst_block_again(const LdVpMemo* vp, const float transform[8], const LdRing& ring) {
  // The block's end must still be the ring's cursor. Setting the cursor back to 0 after a flush
  // breaks that, so a block from before it is not bound again.
  const VconstBlock& b = g_vcb;
  if (!b.ring || b.ring != ring.buffer || b.end != ring.cursor || b.instance != rsx_machine.instance ||
      b.serial != rsx_machine.constant_serial || std::memcmp(b.transform, transform, sizeof b.transform) != 0)
    return false;
  if (b.all) return true;
  // A block written for constants 0 to 20 also serves a program that reads 5 to 12. A program that
  // reads none, with lowest above highest, fits any block.
  return !vconst_all(vp) && (vp->lowest > vp->highest || (vp->lowest >= b.lowest && vp->highest <= b.highest));
}

// Constant k lies at byte 16 * k whichever range is copied, so constants 4 to 6 put 48 bytes at
// offset 64. Bytes outside the range keep whatever the ring held, which is why g_vcb records the
// range.
void write_vertex_constants(uint8_t* block, const LdVpMemo* vp, const float transform[8]) {
  if (vconst_all(vp))
    std::memcpy(block, rsx_machine.transform_constants, 8192);
  else if (vp->lowest <= vp->highest)
    std::memcpy(block + 16 * vp->lowest, rsx_machine.transform_constants[vp->lowest],
                size_t(vp->highest - vp->lowest + 1) * 16);
  std::memcpy(block + 8192, transform, 32);
}

GpuRect scissor_rect(const RsxSurfaceInfo& si) {
  int32_t dw = int32_t(si.clip_width ? si.clip_width : ld.width), dh = int32_t(si.clip_height ? si.clip_height : ld.height);
  GpuRect r{0, 0, dw, dh};
  // If neither scissor register was ever written, their values mean nothing and the whole target
  // is drawn.
  if (!rsx_machine.write_counts[0x8C0 / 4] && !rsx_machine.write_counts[0x8C4 / 4]) return r;
  // Start in the low half, size in the high half: 0x01000020 is x 32, width 256. With two samples
  // across, the edges become 64 and 576.
  int64_t x = reg(0x8C0) & 0xFFFF, w = reg(0x8C0) >> 16, y = reg(0x8C4) & 0xFFFF, h = reg(0x8C4) >> 16;
  int64_t sx = si.sample_x, sy = si.sample_y;
  // The register can only shrink the rectangle; an edge outside the target leaves the target's own
  // edge in place.
  if (x * sx > 0) r.left = int32_t(x * sx);
  if (y * sy > 0) r.top = int32_t(y * sy);
  if ((x + w) * sx < dw) r.right = int32_t((x + w) * sx);
  if ((y + h) * sy < dh) r.bottom = int32_t((y + h) * sy);
  // A scissor wholly outside the target ends up empty instead of inverted.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

bool same_rects(const GpuRect& a, const GpuRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

// With LD_STATE_CACHE beginning with 1, bindings carry over to the next draw; otherwise each draw
// sets its state anew.
int ld_state_cache_enabled() {
  static const env_cached<int> on{[] { return env_begins("LD_STATE_CACHE", '1') ? 1 : 0; }};
  return on.get();
}

// Must agree with what ld_write_indices writes for the same stream, since the room in the index
// ring is reckoned from this number. Primitives outside 5 to 8 give 0.
uint32_t ld_index_count(uint32_t primitive) {
  const uint32_t n = g_v.positions;
  switch (primitive) {
    // An incomplete triangle at the end is left out: 10 positions give 9 indices. Cuts are not
    // looked at here, nor for primitive 8.
    case 5: return n / 3 * 3;
    case 6:
    case 7: {
      uint32_t total = 0;
      // A segment of len vertices makes len - 2 triangles, so 5 vertices give 9 indices and fewer
      // than 3 give none.
      each_segment([&](uint32_t, uint32_t len) { total += len >= 3 ? 3 * len - 6 : 0; });
      return total;
    }
    // Two triangles for each whole group of four: 10 positions give 12 indices.
    case 8: return n / 4 * 6;
    default: return 0;
  }
}

// Writes a triangle list for the current stream. Positions go through remap, so the result refers
// to the folded vertices, numbered from the draw's first.
void ld_write_indices(uint32_t primitive, uint32_t* d) {
  const uint32_t n = g_v.positions;
  switch (primitive) {
    case 5:
      for (uint32_t i = 0; i < n / 3 * 3; i++) *d++ = remap(i);
      break;
    case 6:
      each_segment([&](uint32_t s, uint32_t len) {
        for (uint32_t k = 2; k < len; k++) {
          // Every second triangle swaps its first two corners to keep the winding: a strip of 0 to
          // 4 becomes 0 1 2, 2 1 3, 2 3 4. The parity starts again with each segment.
          bool even = (k & 1) == 0;
          *d++ = remap(even ? s + k - 2 : s + k - 1);
          *d++ = remap(even ? s + k - 1 : s + k - 2);
          *d++ = remap(s + k);
        }
      });
      break;
    case 7:
      each_segment([&](uint32_t s, uint32_t len) {
        // The segment's first vertex is shared by its triangles: 0 to 3 become 0 1 2, 0 2 3.
        for (uint32_t k = 2; k < len; k++) *d++ = remap(s), *d++ = remap(s + k - 1), *d++ = remap(s + k);
      });
      break;
    case 8:
      for (uint32_t q = 0; q + 4 <= n; q += 4) {
        // The quad 4 to 7 becomes 4 5 6 and 6 7 4, both wound the same way.
        uint32_t t[6] = {q, q + 1, q + 2, q + 2, q + 3, q};
        for (uint32_t v : t) *d++ = remap(v);
      }
      break;
    default: break;
  }
}

// Grows by doubling from 65536 entries, so a request for 100000 gets 131072. The pointer holds
// until a larger request moves the buffer.
uint32_t* ld_index_scratch(uint32_t count) {
  if (g_v.scratch.size() < count) {
    size_t cap = g_v.scratch.empty() ? 65536 : g_v.scratch.size();
    while (cap < count) cap *= 2;
    g_v.scratch.resize(cap);
  }
  return g_v.scratch.data();
}

void ld_test_set_positions(uint32_t count, const uint32_t* cuts, uint32_t cut_count, const uint32_t* rm) {
  reset_stream();
  g_v.positions = count;
  g_v.cuts.assign(cuts, cuts + cut_count);
  if (rm) {
    // The table is copied, so the caller's array need not outlive the call.
    g_v.test_remap.assign(rm, rm + count);
    g_v.remap = g_v.test_remap.data();
    g_v.remap_count = count;
  }
}

// Returns null when the draw can go on, else the statistics counter for the caller to raise. Three
// ways of fetching: feature bit 4 gives the packed form, bit 1 the full form through the plan, and
// neither the slow path attribute by attribute.
uint64_t* ld_vertex_stage(uint32_t prim, LdVertexStage* out) {
  *out = LdVertexStage{};
  reset_stream();
  const bool packed = (ld.vertex_features & 4) != 0;
  uint32_t start = rsx_machine_get_vp_start(&rsx_machine);
  // A start above 543 is not looked up. With no memo the layout takes all 16 attributes.
  const LdVpMemo* memo = start <= 543 ? ld_vp_memo_lookup(start) : nullptr;
  out->vp = memo;
  const VertexFetchHeader* layout = layout_for(memo ? uint16_t(memo->input_mask) : uint16_t(0xFFFF));
  out->layout = layout;
  out->packed = packed;
  g_v.packed_form = packed;
  g_v.hoisted = packed || (ld.vertex_features & 1);
  g_v.layout = packed ? layout : layout_for(0xFFFF);
  out->primitive = prim;
  // A compact draw without inline array may come from the vertex cache.
  LdVcLookup vc{nullptr, nullptr, false};
  if (packed && !ld_draw_inputs.inline_data && ld_vcache_enabled()) {
    // The cache key is made from the packed plan, so the plan must be current before the lookup.
    pack_plan(layout);
    vc = ld_vcache_lookup(ld_vcache_key(&g_v.plan, prim));
  }
  if (const LdVertexCacheEntry* hit = vc.hit) {
    rsx_fetch_reset(&g_v.plan, nullptr, 0);  // a kept plan's windows were an earlier draw's
    // A stored draw passed the checks below when it was fetched.
    if ((hit->index_list && hit->index_count == 0) || hit->vertex_count == 0) return &ld_draw_stats.degen;
    out->hit = hit;
    out->indexed = hit->index_list;
    out->index_count = hit->index_count;
    out->vertex_count = hit->vertex_count;
    out->stride = layout->vertex_bytes;
    // On a hit the vertices belong to the cache entry and g_v stays empty; the upload then takes
    // the indices from the entry as well.
    out->vertices = hit->vertices;
    return nullptr;
  }
  // Handed on to ld_vertex_upload, which files the fetched draw there once its indices exist.
  out->store = vc.store;
  out->verify = vc.verify;
  bool ok;
  // 0 stands for not timed, which skips the note below.
  const int64_t t0 = packed && ld_vreuse_enabled() ? host_perf_counter() : 0;
  {
    racy_scope racy;  // vertices and indices lie in guest memory the guest may write meanwhile
    if (packed)
      ok = ld_fetch_draw_vertices(layout, true);
    else if (ld.vertex_features & 1)
      ok = ld_fetch_draw_vertices(g_v.layout, false);
    else
      ok = fetch_slow();
  }
  if (t0 && ok)
    ld_vreuse_note({0, 0, g_v.fetched, g_v.fetched * g_v.stride, g_v.data, nullptr, &g_v.plan, g_v.list.data(),
                    g_v.fetched},
                   ld_draw_inputs.inline_data != nullptr, g_v.remap, g_v.remap_count, host_perf_counter() - t0);
  // The flag in the draw inputs is shared, and the test below reads it too, so a failure noted
  // there before this stage drops the draw as well.
  if (!ok) ld_draw_inputs.success = 0;
  if (g_v.fetched == 0 || g_v.positions == 0 || !ld_draw_inputs.success) return &ld_draw_stats.fetch;
  if (prim < 5 || prim > 8) return &ld_draw_stats.prim;
  rsx_primitive_is_triangles(prim, g_v.remap ? 1 : 0, &out->indexed);
  out->index_count = out->indexed ? ld_index_count(prim) : 0;
  // Without indices a trailing partial triangle is cut off here: 10 vertices are drawn as 9.
  out->vertex_count = out->indexed ? g_v.fetched : g_v.fetched / 3 * 3;
  if ((out->indexed && out->index_count == 0) || out->vertex_count == 0) return &ld_draw_stats.degen;
  out->stride = g_v.stride;
  out->vertices = g_v.data;
  return nullptr;
}

// Copies the draw into the rings. Unless the draw was a cache hit, the indices are made from g_v,
// so this must follow ld_vertex_stage of the same draw.
void ld_vertex_upload(const LdVertexStage& s, uint8_t* vertices, uint32_t* indices) {
  const size_t vbytes = size_t(s.stride) * s.vertex_count, ibytes = size_t(s.index_count) * 4;
  if (vbytes) std::memcpy(vertices, s.vertices, vbytes);
  if (s.hit) {
    if (ibytes) std::memcpy(indices, s.hit->indices, ibytes);
    return;
  }
  // A draw to be stored keeps its indices in the scratch.
  uint32_t* kept = s.store && s.index_count ? ld_index_scratch(s.index_count) : nullptr;
  if (s.index_count) {
    ld_write_indices(s.primitive, kept ? kept : indices);
    if (kept) std::memcpy(indices, kept, ibytes);
  }
  if (s.store && (kept || !s.index_count))
    ld_vcache_store(s.store, s.verify,
                    {s.indexed, s.index_count, s.vertex_count, uint32_t(vbytes), s.vertices, kept, &g_v.plan,
                     g_v.list.data(), g_v.fetched});
}

// A view into g_v, good until the next draw's vertex stage. The slow path fills neither list nor
// plan, so both are null for it.
LdDrawVertices ld_draw_vertices() {
  return {g_v.data, g_v.stride, g_v.fetched, g_v.positions, g_v.remap, g_v.remap_count,
          g_v.hoisted ? g_v.list.data() : nullptr, g_v.hoisted ? &g_v.plan : nullptr, g_v.layout, g_v.packed_form};
}

void ld_draw_reset() {
  ld_draw_trace_reset();
  ld_draw_stats = {};
  ld_last_outcome = nullptr;
  ld_vconst_wraps = 0;
  ld_vconst_wraps_frame = 0;
  g_last_target = -1;
  g_bound = {};
  g_vb = {};
  g_vcb = {};
  g_pack = {};
  // The record points at program memos and pipelines, so it must not survive the resets below.
  g_before = {};
  reset_stream();
  ld_programs_reset();
  ld_vcache_reset();
  ld_texture_cache_reset();
  ld_bind_reset();
}

// Builds and records the current draw. The early returns leave the vertex and index cursors before
// this draw's data, so the next draw writes over it; flushes, which can happen at several steps,
// are each followed by a check that the engine is still up.
void live_draw_build_draw() {
  if (!ld_engine_up.load(std::memory_order_acquire) || !ld.list) return;
  ld_last_outcome = nullptr;
  // 1-2.
  if (ld_draw_inputs.range_calls == 0) {
    ld_draw_stats.empty++;
    return;
  }
  ld_draw_stats.groups_seen++;
  // Primitive 10 is drawn as a fan, with the same triangulation as 7.
  uint32_t prim = rsx_machine.primitive == 10 ? 7 : rsx_machine.primitive;
  // 3. Vertex stage.
  LdVertexStage vs;
  if (uint64_t* dropped = ld_vertex_stage(prim, &vs)) {
    (*dropped)++;
    return;
  }
  const VertexFetchHeader* layout = vs.layout;
  const bool packed = vs.packed;
  const uint32_t indexed = vs.indexed, index_count = vs.index_count, vertex_count = vs.vertex_count;
  g_v.prim = prim;
  g_v.count = indexed ? index_count : vertex_count;
  // 4. Upload (the cursors move only once the draw is recorded).
  uint64_t vbytes = uint64_t(vs.stride) * vertex_count, ibytes = uint64_t(index_count) * 4;
  // Checked by itself first: a draw larger than the limit would not fit even after a flush.
  if (vbytes > kMaxVertexBytes || ibytes > kMaxIndexBytes) return drop("drop_vbring_oversize", ld_draw_stats.ring);
  LdRing &vr = ld.rings[kRingVertex], &ir = ld.rings[kRingIndex];
  if (uint64_t(vr.cursor) + vbytes > kMaxVertexBytes || uint64_t(ir.cursor) + ibytes > kMaxIndexBytes) {
    // The flush must come before the cursors go back, because draws already recorded still read
    // their data from the rings.
    if (!ring_flush(kFlushVertexRing)) return;
    vr.cursor = ir.cursor = ld.rings[kRingVconst].cursor = ld.rings[kRingPconst].cursor = 0;
    ld.descriptor_cursor = 0;
    ld.sampler_tables = 0;
  }
  if (!vr.mapped || !ir.mapped) return drop("drop_vbring_oversize", ld_draw_stats.ring);
  ld_vertex_upload(vs, vr.mapped + vr.cursor, reinterpret_cast<uint32_t*>(ir.mapped + ir.cursor));
  // 5-6. Programs and pipeline.
  const bool again = same_as_before(vs);
  // From here the stages write straight into g_before. The record was compared above and is
  // invalid until this draw is recorded, so an early return makes the next draw work everything
  // out afresh.
  g_before.valid = false;
  DrawBefore& before = g_before;
  // The surface registers, read once for the stages below.
  RsxSurfaceInfo& si = before.si;
  LdProgramResult& pr = before.pr;
  // A stage that counted an enabled vertex unit or a missing one counts it again at
  // every draw, so its results are not kept for the next.
  bool keep = true;
  if (again) {
    if (!ld_program_stage_again(layout, packed, vs.vp, si, &pr)) return drop("drop_pso", ld_draw_stats.pso);
  } else {
    // The two counters are compared before and after the program stage; if either moved, keep goes
    // false.
    const uint64_t counted = ld_bind_counters.vtex_enabled + ld_draw_stats.missing_txl;
    rsx_machine_get_surface(&rsx_machine, &si);
    if (!ld_program_stage(layout, packed, vs.vp, si, &pr)) return drop("drop_pso", ld_draw_stats.pso);
    keep = counted == ld_bind_counters.vtex_enabled + ld_draw_stats.missing_txl;
  }
  // 7. Vertex-constant block: the last one again when it holds what this draw reads.
  LdRing& cr = ld.rings[kRingVconst];
  float* transform = before.transform;
  if (!again) position_transform(si, transform);
  const bool vconst_again = vconst_block_again(pr.vp, transform, cr);
  uint32_t cpos = vconst_again ? g_vcb.at : 0;
  // A result of 1 means the block fits at cpos, 0 that the ring is full and needs a flush, and a
  // negative one that the request is invalid.
  int fit = vconst_again ? 1 : fp_fit_range_256(cr.cursor, kLdRingBytes[kRingVconst], kVconstBlock, &cpos);
  if (fit < 0) return drop("drop_cbring_invalid", ld_draw_stats.ring);
  if (fit == 0) {
    ld_vconst_wraps++;
    ld_vconst_wraps_frame++;
    frontier_record(48, 0, 0, ld_frame_counter, uint32_t(ld_vconst_wraps), ld_vconst_wraps_frame, cr.cursor, 0, 0);
    if (!ring_flush(kFlushVconstRing)) return;
    cr.cursor = 0;
    // After the flush the block must fit at the start; any other result drops the draw.
    if (fp_fit_range_256(0, kLdRingBytes[kRingVconst], kVconstBlock, &cpos) != 1)
      return drop("drop_cbring_invalid", ld_draw_stats.ring);
  }
  if (!cr.mapped) return drop("drop_cbring_invalid", ld_draw_stats.ring);
  // 8. Fragment constants, buffered mode.
  GpuVirtualAddress pconst = 0;
  if (ld.fp_mode != 'L') {
    LdRing& pring = ld.rings[kRingPconst];
    // At least one constant slot, then 16 bytes that begin with the alpha reference. Three
    // constants make 64 bytes with the reference at 48; none make 32 with it at 16.
    uint32_t c = pr.constants ? pr.constants->count : 0, slots = c ? c : 1;
    uint32_t size = slots * 16 + 16, at = 0, rounded = 0;
    if (!pring.mapped) return drop("drop_ps_cbring", ld_draw_stats.ring);
    int pfit = fp_fit_range_rounded(pring.cursor, kLdRingBytes[kRingPconst], size, &at, &rounded);
    if (pfit < 0) return drop("drop_ps_cbring", ld_draw_stats.ring);
    if (pfit == 0) {
      live_draw_flush(kFlushPconstRing);
      if (!ld_engine_up.load(std::memory_order_acquire)) return drop("drop_ps_cbring", ld_draw_stats.ring);
      pring.cursor = 0;
      if (fp_fit_range_rounded(0, kLdRingBytes[kRingPconst], size, &at, &rounded) != 1)
        return drop("drop_ps_cbring", ld_draw_stats.ring);
    }
    uint8_t* block = pring.mapped + at;
    // Clears the unused slot of a program without constants and the padding behind the alpha
    // reference.
    std::memset(block, 0, size);
    if (c) std::memcpy(block, pr.constants->v, size_t(c) * 16);
    std::memcpy(block + slots * 16, &pr.alpha_ref, 4);
    pconst = pring.buffer->GetGPUVirtualAddress() + at;
    // This cursor moves at once, unlike the others; if the draw is dropped later, its block just
    // goes unused.
    pring.cursor = at + rounded;
  }
  // 9. Colour target.
  int* targets = before.targets;
  if (!again) targets[0] = ld_current_color_target(si);
  const int target = targets[0];
  if (target < 0) return drop("drop_surface", ld_draw_stats.surface);
  // 10. Debug filters.
  const DrawSwitches& sw = switches();
  // Leaves out draws with an enabled texture unit at the given offset. They return uncounted and
  // without an outcome.
  if (sw.skip_sampling) [[unlikely]] {
    const uint32_t off = sw.skip_offset;
    for (uint32_t u = 0; u < 16; u++) {
      RsxTextureInfo t;
      rsx_machine_get_texture(&rsx_machine, u, &t);
      if (t.enabled && t.offset == off) return;
    }
  }
  ld_draw_traces(pr);
  if (sw.skip_pso && program_key_hash() == sw.skip_key) [[unlikely]]
    return;
  // 11. Further colour targets.
  uint32_t& target_count = before.target_count;
  if (!again) {
    targets[1] = targets[2] = targets[3] = -1;
    target_count = 1;
    for (uint32_t k = 1; k < pr.desc.target_count && k < 4; k++) {
      int s = surface_table_find_or_create(si.color_in_main[k], si.color_offset[k], si.clip_width, si.clip_height,
                                           si.color_format == 11 ? kFmtR16G16B16A16Float : kFmtR8G8B8A8Unorm);
      // Stops at the first target that is missing or repeats the first one, so the bound targets
      // have no gaps and surface 0 is not bound twice.
      if (s < 0 || s == target) break;
      targets[target_count++] = s;
    }
  }
  // 12.
  ld_last_outcome = "execute";
  ld_draw_csv_row(prim, g_v.count, "execute");
  if (target != g_last_target) {
    ld_target_trace("draw", uint32_t(target), 0);
    g_last_target = target;
  }
  ld_draw_strip_traces(prim, uint32_t(target));
  // 13. Depth target (the draw before cleared it when it had to).
  GpuCpuHandle& dsv = before.dsv;
  uint32_t& zslot = before.zslot;
  bool& has_depth = before.has_depth;
  if (!again) {
    dsv = {};
    has_depth = depth_bound(si, &dsv, &zslot);
  }
  // 14. Textures, samplers and vertex textures. Without the test or the write the
  // draw leaves its depth as it was, so its own zeta buffer may be sampled.
  LdTextureBinding tb;
  const LdDrawDepth draw_depth{zslot != 0 && pr.desc.depth_test && pr.desc.depth_write, zslot};
  ld_bind_textures(targets, target_count, pr.vtex_mask, draw_depth, &tb);
  if (!ld_engine_up.load(std::memory_order_acquire)) return;  // a texture upload's flush took it down
  // 15. Descriptor room: one view table, two with a vertex texture.
  const uint32_t tables = tb.vertex_mask ? 2 : 1;
  // Checked before recording starts, because a flush after the first binding would part the draw
  // from its state.
  if (ld.descriptor_cursor + tables > kLdDescriptorTables || ld_sampler_table_full(tb.samplers)) {
    if (!ring_flush(kFlushDescriptorRing)) return;
    ld.descriptor_cursor = 0;
    ld.sampler_tables = 0;
  }
  // Recording.
  for (uint32_t i = 0; i < tb.sampled_count; i++)
    ld_transition(ld_surfaces[tb.sampled[i]].color, kStateRenderTarget,
                  kStatePixelShaderResource | kStateNonPixelShaderResource);
  const bool cache = ld.target_binding_valid;
  GpuCpuHandle rts[4];
  // Surface n has its render target view in slot n + 2.
  for (uint32_t k = 0; k < target_count; k++) rts[k] = ld_rtv(uint32_t(targets[k]) + 2);
  // Targets and depth are set by one call, so a change in any of them sets them all again.
  bool same_rts = cache && g_bound.rt_count == target_count && g_bound.has_depth == has_depth &&
                  (!has_depth || g_bound.depth.ptr == dsv.ptr);
  for (uint32_t k = 0; same_rts && k < target_count; k++) same_rts = g_bound.rts[k].ptr == rts[k].ptr;
  if (!same_rts) {
    ld.list->OMSetRenderTargets(target_count, rts, false, has_depth ? &dsv : nullptr);
    g_bound.rt_count = target_count;
    std::memcpy(g_bound.rts, rts, sizeof(GpuCpuHandle) * target_count);
    g_bound.has_depth = has_depth;
    g_bound.depth = dsv;
  }
  GpuDescriptorHeap* heaps[2] = {ld.srv_heap, ld.sampler_heap};
  // The heaps must be set before the descriptor tables further down, whose handles point into
  // them.
  if (!cache || g_bound.heaps[0] != heaps[0] || g_bound.heaps[1] != heaps[1]) {
    ld.list->SetDescriptorHeaps(2, heaps);
    g_bound.heaps[0] = heaps[0], g_bound.heaps[1] = heaps[1];
  }
  uint64_t views = ld_view_table(tb.views), samplers = ld_sampler_table(tb.samplers), vertex_views = 0;
  uint32_t vslots[16] = {};
  if (tb.vertex_mask) {
    // The copy fills the start of a zeroed table of 16, so the units without a vertex texture stay
    // 0.
    std::memcpy(vslots, tb.vertex_views, sizeof tb.vertex_views);
    vertex_views = ld_view_table(vslots);
  }
  if (!vconst_again) {
    write_vertex_constants(cr.mapped + cpos, pr.vp, transform);
    // Records what the block holds so that vconst_block_again can judge it at the next draw.
    g_vcb = {cr.buffer, cpos, cpos + kVconstBlock, rsx_machine.instance, rsx_machine.constant_serial,
             vconst_all(pr.vp), pr.vp->lowest, pr.vp->highest, {}};
    std::memcpy(g_vcb.transform, transform, sizeof g_vcb.transform);
  }
  // The comma keeps the call and the note in g_bound both under the if; the lines below use the
  // same form.
  if (!cache || g_bound.pso != pr.pso) ld.list->SetPipelineState(pr.pso), g_bound.pso = pr.pso;
  // Must precede the root views and tables, since setting another root signature discards the
  // arguments set before.
  if (!cache || g_bound.root != ld.draw_root_signature)
    ld.list->SetGraphicsRootSignature(ld.draw_root_signature), g_bound.root = ld.draw_root_signature;
  ld.list->SetGraphicsRootConstantBufferView(0, cr.buffer->GetGPUVirtualAddress() + cpos);
  if (pconst) ld.list->SetGraphicsRootConstantBufferView(4, pconst);
  if (views) ld.list->SetGraphicsRootDescriptorTable(1, {views});
  if (samplers) ld.list->SetGraphicsRootDescriptorTable(2, {samplers});
  if (vertex_views) ld.list->SetGraphicsRootDescriptorTable(3, {vertex_views});
  // The cursor now equals g_vcb.end, the condition for the next draw to bind this block again.
  if (!vconst_again) cr.cursor = cpos + kVconstBlock;
  // The viewport covers the whole clip area, because the guest's viewport is already in the
  // position transform.
  float W = float(si.clip_width ? si.clip_width : ld.width), H = float(si.clip_height ? si.clip_height : ld.height);
  GpuViewport vp{0, 0, W, H, 0.0f, 1.0f};
  GpuRect sc = scissor_rect(si);
  if (!cache || std::memcmp(&g_bound.viewport, &vp, sizeof vp) != 0) ld.list->RSSetViewports(1, &vp), g_bound.viewport = vp;
  if (!cache || !same_rects(g_bound.scissor, sc)) ld.list->RSSetScissorRects(1, &sc), g_bound.scissor = sc;
  uint32_t ref = reg(0x334) & 0xFF;
  if (!cache || g_bound.stencil_ref != ref) ld.list->OMSetStencilRef(ref), g_bound.stencil_ref = ref;
  uint32_t first_vertex = 0;
  if (vs.stride) {
    // The old base is kept while the cursor lies a whole number of strides after it. With base 0,
    // stride 32 and cursor 960 the draw starts at vertex 30; with stride 36 the base moves to 960
    // and it starts at 0.
    if (g_vb.ring != vr.buffer || g_vb.stride != vs.stride || vr.cursor < g_vb.base ||
        (vr.cursor - g_vb.base) % vs.stride)
      g_vb = {vr.buffer, vr.cursor, vs.stride};
    GpuVertexBufferView vb{vr.buffer->GetGPUVirtualAddress() + g_vb.base, kLdRingBytes[kRingVertex] - g_vb.base,
                           vs.stride};
    ld.list->IASetVertexBuffers(0, 1, &vb);
    first_vertex = (vr.cursor - g_vb.base) / vs.stride;
  }
  if (!cache || !g_bound.topology) ld.list->IASetPrimitiveTopology(kTopoTriangleList), g_bound.topology = true;
  // Lets the next draw compare with g_bound; with the cache off it stays false.
  ld.target_binding_valid = ld_state_cache_enabled() != 0;
  // The history record: draw n (from 1) carries n in slot (n - 1) mod 128.
  const uint64_t serial = ++ld_draw_history_total;
  DrawHistoryRecord& h = ld_draw_history[(serial - 1) % kLdDrawHistory];
  h = DrawHistoryRecord{serial,
                        pr.key,
                        ld_frame_counter, pr.vp->start, pr.vp->count, pr.fp_location, pr.fp_offset, pr.fp_length,
                        pr.shader_control, pr.cube_mask, pr.vtex_mask, pr.vp->tex_mask, tb.unit_mask, prim,
                        indexed ? index_count : vertex_count, uint32_t(target), zslot, si.clip_x, si.clip_y,
                        si.clip_width, si.clip_height, ld.descriptor_cursor, ld.sampler_tables, cr.cursor, vr.cursor,
                        tb.vertex_mask ? 48u : 32u, {}};
  // Slots 0 to 15 are the views, 16 to 31 the samplers and 32 to 47 the vertex views, which count
  // only when the record says 48.
  std::memcpy(h.table_slots, tb.views, 64);
  std::memcpy(h.table_slots + 16, tb.samplers, 64);
  if (tb.vertex_mask) std::memcpy(h.table_slots + 32, vslots, 64);
  if (indexed) {
    GpuIndexBufferView ib{ir.buffer->GetGPUVirtualAddress() + ir.cursor, uint32_t(ibytes), kFmtR32Uint};
    ld.list->IASetIndexBuffer(&ib);
    // The indices count from the draw's own first vertex, so first_vertex is added as the base:
    // index 2 with 30 reads vertex 32 of the binding.
    ld.list->DrawIndexedInstanced(index_count, 1, 0, int32_t(first_vertex), 0);
  } else {
    ld.list->DrawInstanced(vertex_count, 1, first_vertex, 0);
  }
  for (uint32_t k = 0; k < target_count; k++) ld_record_write(ld_surfaces[targets[k]], kWriteDrawn);
  if (zslot) count_depth_draw(ld_zeta[zslot - 1], pr.desc);
  ld_draw_stats.exec++;
  for (uint32_t i = 0; i < tb.sampled_count; i++)
    ld_transition(ld_surfaces[tb.sampled[i]].color, kStatePixelShaderResource | kStateNonPixelShaderResource,
                  kStateRenderTarget);
  // The draw is recorded, so its bytes in both rings are now taken.
  vr.cursor += uint32_t(vbytes);
  ir.cursor += uint32_t(ibytes);
  if (!keep) return;
  before.valid = true;
  // The keys compared equal and the stage results were left in place, so there is nothing to store
  // again.
  if (again) return;
  before.instance = rsx_machine.instance, before.state = rsx_machine.state_serial;
  before.texture = rsx_machine.texture_serial, before.program = rsx_machine.program_serial;
  before.epoch = ld.list_epoch, before.frame = ld_frame_counter;
  before.branch_bits = rsx_machine_reg(&rsx_machine, 0x1FF8);
  // Read after recording, so the surfaces and zeta buffers this draw added itself do not make the
  // next draw look different.
  before.surfaces = ld_surface_count, before.zetas = ld_zeta_count;
  before.width = ld.width, before.height = ld.height, before.window_depth = ld.window_depth;
  before.layout = layout, before.vp = vs.vp, before.packed = packed;
  before.attribute_mask = layout->attribute_mask, before.vertex_bytes = layout->vertex_bytes;
  before.resolver = ld.resolver, before.context = ld.resolver_ctx;
}
