// The RSX method handler: 3D method writes become fields of rsx_state and dirty
// flags; BEGIN pushes the changed groups into the current backend; draws and clears
// call it at once. Runs on the drain thread only.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/report.h"
#include "core/vm.h"
#include "gcm/gcm_guest.h"
#include "gcm/rsx_backend.h"
#include "gcm/gcm_state.h"
#include "host/time.h"

// Turns method writes into fields of an RsxState and calls on the installed backend. rsx_method
// tries the register ranges first, then a switch; most state writes store a field and many raise a
// dirty flag, which a non-zero 0x1808 uses to push the changed groups. Draws, clears, semaphore
// releases and notifies act at once, using the values earlier methods left. rsx_plain_methods
// describes the simple stores as data, and rsx_transform_program_upload takes whole runs of
// program or constant words, so both must agree with rsx_method. The function-local counters and
// lists have no locking and rely on one calling thread.
RsxState rsx_state{};
// Synchronisation values (reference, notify and semaphore registers) live outside RsxState, so
// rsx_state_reset leaves them alone.
RsxHandlerValues rsx_values{};

namespace {

// Holds the caller's table by pointer, not a copy, so the table must stay alive while installed.
std::atomic<RsxBackendOps*> backend{nullptr};
// The number of methods to trace. Zero means off, and values below 2 select 250: RSX_TRACE=1
// traces 250 methods, RSX_TRACE=40 traces 40.
const env_cached<uint32_t> rsx_trace{[] {
  if (!env_set("RSX_TRACE")) return uint32_t(0);
  uint32_t n = uint32_t(env_u64("RSX_TRACE", 0));
  return n < 2 ? 250u : n;
}};

// The handler's trace switches, read once.
struct Traces {
  bool load, seq, mvp, vdata, tconst, tconst_all, surf, rtt;
  uint32_t tconst_max;
};
// Initialised by position, so the order here must follow the fields of Traces.
const env_cached<Traces> traces{[] {
  return Traces{env_set("LOAD_DBG"),   env_set("SEQ_DBG"),   env_set("MVPDBG"),
                env_set("VDATA_DBG"),  env_set("TCONST_DBG"), env_set("TCONST_ALL"),
                env_set("SURFDBG"),    env_set("RTT_DUMP"),  env_u32("TCONST_MAX", 64)};
}};

float as_float(uint32_t v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

void trace_color_target(const RsxState* s) {
  static report_cap cap{24};
  if (cap.take())
    std::fprintf(stderr, "[RSXCT] color_target=0x%X offA=0x%X offB=0x%X offC=0x%X offD=0x%X%s", s->color_target,
                 s->color_offset[0], s->color_offset[1], s->color_offset[2], s->color_offset[3], "\n");
}

// Prints each distinct offset once, up to 32 of them; after that new values are ignored.
void trace_surface_a(uint32_t v) {
  static uint32_t seen[32], n = 0;
  for (uint32_t i = 0; i < n; i++)
    if (seen[i] == v) return;
  if (n == 32) return;
  seen[n++] = v;
  std::fprintf(stderr, "[SURF] color offset -> 0x%08X%c", v, '\n');
}

void trace_draw(const RsxState* s, bool indexed) {
  const Traces& t = traces.get();
  if (t.seq) {
    static report_cap cap{500};
    if (cap.take())
      std::fprintf(stderr, "[SEQ] DRAW surf0=0x%X c256.x=%.4f c257.y=%.4f\n", s->color_offset[0],
                   as_float(s->transform_constants[256][0]), as_float(s->transform_constants[257][1]));
  }
  // Dumps the constants that are not all zero, once per run, at the first non-indexed draw whose
  // first colour offset is 0xCC0000.
  if (t.mvp && !indexed && s->color_offset[0] == 0xCC0000) {
    static report_cap once{1};
    if (once.take())
      for (uint32_t c = 0; c < 512; c++) {
        const uint32_t* k = s->transform_constants[c];
        if (k[0] | k[1] | k[2] | k[3])
          std::fprintf(stderr, "[MVP] c[%3d] = %10.4f %10.4f %10.4f %10.4f\n", int(c), as_float(k[0]), as_float(k[1]),
                       as_float(k[2]), as_float(k[3]));
      }
  }
}

void trace_constant(const RsxState* s, uint32_t slot, uint32_t lane, uint32_t value) {
  const Traces& t = traces.get();
  if (t.seq && slot == 256 && lane == 0) {
    static report_cap cap{500};
    if (cap.take())
      std::fprintf(stderr, "[SEQ] upload c256.x=%.4f (load=%u)\n", as_float(value), s->transform_constant_load);
  }
  if (t.tconst) {
    static report_cap all{t.tconst_max}, some{400};
    // With TCONST_ALL any slot counts against TCONST_MAX (64 by default). Otherwise the slot range
    // is tested before take(), so slots outside 12-30 do not use up the 400 lines.
    bool print = t.tconst_all ? all.take() : (slot >= 12 && slot <= 30 && some.take());
    if (print)
      std::fprintf(stderr, "[TCONST] load=%u slot=%u lane=%u = %.4f\n", s->transform_constant_load, slot, lane,
                   as_float(value));
  }
}

uint32_t lo16(uint32_t v) { return v & 0xFFFF; }
uint32_t hi16(uint32_t v) { return v >> 16; }

// A case that breaks reaches the dirty flag at the end; the pitches and unknown methods return
// before it. A new case must choose between the two.
void surface(RsxState* s, uint32_t m, uint32_t v) {
  switch (m) {
    case 0x208: s->surface_format = v; break;
    case 0x210:
      s->color_offset[0] = v;
      if (traces.get().surf) trace_surface_a(v);
      break;
    case 0x218: s->color_offset[1] = v; break;
    case 0x288: s->color_offset[2] = v; break;
    case 0x28C: s->color_offset[3] = v; break;
    case 0x214: s->zeta_offset = v; break;
    case 0x200: s->clip_x = lo16(v), s->clip_width = hi16(v); break;
    case 0x204: s->clip_y = lo16(v), s->clip_height = hi16(v); break;
    case 0x220:
      s->color_target = v;
      if (traces.get().rtt) trace_color_target(s);
      break;
    case 0x20C: s->color_pitch[0] = v; return;
    case 0x21C: s->color_pitch[1] = v; return;
    case 0x280: s->color_pitch[2] = v; return;
    case 0x284: s->color_pitch[3] = v; return;
    case 0x22C: s->zeta_pitch = v; return;
    default: return;
  }
  s->dirty_render_target = 1;
}

// Stores word k of a unit's 32-byte block and marks the unit. Word 4 differs by kind: vertex units
// keep control3 there, while fragment units keep control1 and get control3 through 0x1840-0x187C.
void texture(RsxTextureUnit& t, uint32_t k, uint32_t v, bool vertex) {
  switch (k) {
    case 0: t.offset = v & 0x7FFFFFFF; break;
    case 1: t.format = v; break;
    case 2: t.address = v; break;
    case 3: t.control0 = v; break;
    case 4:
      if (vertex) t.control3 = v;
      else t.control1 = v;
      break;
    case 5: t.filter = v; break;
    case 6: t.image_rect = v; break;
    case 7: t.border_color = v; break;
  }
  t.dirty = 1;
}

void program_word(RsxState* s, uint32_t v) {
  // The position is in bytes and the store ends at 0x4000, which is 4096 words or 1024
  // instructions of 16 bytes. Words past the end are dropped and the position stays put.
  uint32_t p = s->program_load_pos;
  if (p + 4 > 0x4000) return;
  // Uploading identical words again does not mark the program as changed.
  if (s->transform_program[p / 4] != v) {
    s->transform_program[p / 4] = v;
    s->program_changed = 1;
  }
  s->program_load_pos = p + 4;
  // Growth counts as a change by itself: a zero word written onto zeroed memory compares equal
  // above, yet makes the program longer.
  if (p + 4 > s->program_high_water) {
    s->program_high_water = p + 4;
    s->program_changed = 1;
  }
}

void backend_release(uint32_t m, uint32_t v) {
  static uint32_t label_prints = 0;
  static uint32_t seen[64], seen_n = 0;
  const uint32_t raw = v;
  // Method 0x1D70 carries its value with bytes 0 and 2 exchanged, so they are swapped back:
  // 0x11223344 is written as 0x11443322. Method 0x1D74 writes the value as it came.
  if (m == 0x1D70) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFF) | ((v & 0xFF) << 16);
  RsxHandlerValues& h = rsx_values;
  // With this context the offset is an IO offset that needs translating, and a zero address means
  // there is nowhere to write.
  if (h.semaphore_dma == 0xFEED0001u) {
    if (uint32_t ea = gcm_io_to_ea_addr(h.semaphore_offset)) vm_write32(ea, v);
    return;
  }
  // Any other context addresses the area at gcm_control_base, using the low 24 bits of the offset.
  uint32_t ea = gcm_control_base + (h.semaphore_offset & 0xFFFFFF);
  vm_write32(ea, v);
  if (m != 0x1D70) return;
  bool known = false;
  for (uint32_t i = 0; i < seen_n; i++) known |= seen[i] == h.semaphore_offset;
  // Reports each offset's first release, for up to 64 offsets; the label lines below have their
  // own limit of 8.
  if (!known && seen_n < 64) {
    seen[seen_n++] = h.semaphore_offset;
    std::fprintf(stderr, "[RSX] first back-end release @off 0x%X val 0x%08X\n", h.semaphore_offset, v);
  }
  if (label_prints < 8) {
    label_prints++;
    std::fprintf(stderr, "[RSX] label write @0x%08X = 0x%08X (sync fence, raw 0x%08X)\n", ea, v, raw);
  }
}

void notify() {
  static uint32_t prints = 0;
  uint32_t dma = rsx_values.notify_dma;
  // Accepts just the eight handles 0x66604208-0x6660420F and ignores the rest.
  if ((dma & ~7u) != 0x66604208u) return;
  // The slots run against the handles: 0x6660420F is slot 0 and 0x66604208 is slot 7, whose
  // 64-byte entry starts at IO offset 0x0F1001C0.
  uint32_t slot = ~dma & 7;
  uint32_t ea = gcm_io_to_ea_addr(0x0F100000u + 64 * slot);
  if (prints < 4) {
    prints++;
    std::fprintf(stderr, "[RSX] NOTIFY slot %u -> ea 0x%08X\n", slot, ea);
  }
  if (!ea) return;
  // Milliseconds scaled to nanoseconds, written as a 64-bit time with the high word first and
  // followed by two zero words, 16 bytes in all.
  uint64_t t = host_tick_ms() * 1000000ull;
  vm_write32(ea, uint32_t(t >> 32));
  vm_write32(ea + 4, uint32_t(t));
  vm_write32(ea + 8, 0);
  vm_write32(ea + 12, 0);
}

// Pushes the changed groups; the table is read afresh before each call (a call may replace it).
void begin(RsxState* s, uint32_t prim) {
  s->primitive = prim;
  s->in_begin = 1;
  s->begin_count++;
  // Without a backend the dirty flags stay up, so one installed later receives the accumulated
  // changes at its first BEGIN.
  if (!rsx_get_backend()) return;
  // Calls one operation, named by member pointer, if its flag is up and the table provides it. A
  // null operation is skipped.
  auto push = [s](uint32_t flag, void (*RsxBackendOps::*op)(void*, const RsxState*)) {
    RsxBackendOps* b = rsx_get_backend();
    if (flag && b && b->*op) (b->*op)(b->ctx, s);
  };
  push(s->dirty_render_target, &RsxBackendOps::set_render_target);
  push(s->dirty_viewport, &RsxBackendOps::set_viewport);
  push(s->dirty_blend, &RsxBackendOps::set_blend);
  // Depth and stencil share one backend call, so either flag triggers it.
  push(s->dirty_depth || s->dirty_stencil, &RsxBackendOps::set_depth_stencil);
  push(s->color_mask_dirty, &RsxBackendOps::set_color_mask);
  push(s->alpha_dirty, &RsxBackendOps::set_alpha_test);
  push(s->shader_dirty, &RsxBackendOps::set_shader);
  push(s->dirty_vertex_arrays, &RsxBackendOps::set_vertex_attribs);
  // dirty_textures is a summary that saves the scan; the flag in each unit decides what is bound.
  if (s->dirty_textures) {
    for (uint32_t u = 0; u < 16; u++) {
      RsxBackendOps* b = rsx_get_backend();
      if (!b || !b->bind_texture) break;
      if (!s->textures[u].dirty) continue;
      b->bind_texture(b->ctx, u, &s->textures[u]);
      // Lowered per unit after its bind, so a unit not reached because bind_texture is absent
      // keeps its own flag.
      s->textures[u].dirty = 0;
    }
  }
  // Cleared together after all the pushes, whether or not the backend had an operation for a
  // group, so a backend that ignores a group is not offered it again until the next change.
  s->color_mask_dirty = s->alpha_dirty = s->shader_dirty = 0;
  s->dirty_render_target = s->dirty_viewport = s->dirty_blend = s->dirty_depth = s->dirty_stencil = 0;
  s->dirty_textures = s->dirty_vertex_arrays = 0;
}

void clear_surface(const RsxState* s, uint32_t mask) {
  static uint32_t prints = 0, masks[16], mask_n = 0;
  bool printed = false;
  // The first 12 clears are printed whatever their mask. Later ones print only when the mask is
  // new, with up to 16 masks remembered; printed stops a new mask among the first 12 from
  // appearing twice.
  if (prints < 12) {
    prints++;
    printed = true;
    std::fprintf(stderr, "[RSX] CLEAR_SURFACE mask=0x%X color=0x%08X\n", mask, s->color_clear_value);
  }
  bool known = false;
  for (uint32_t i = 0; i < mask_n; i++) known |= masks[i] == mask;
  if (!known && mask_n < 16) {
    masks[mask_n++] = mask;
    if (!printed) std::fprintf(stderr, "[RSX] CLEAR_SURFACE new mask=0x%X color=0x%08X\n", mask, s->color_clear_value);
  }
  RsxBackendOps* b = rsx_get_backend();
  // The clear value packs 24-bit depth above 8-bit stencil: 0xFFFFFF00 gives depth 1.0 and stencil
  // 0.
  if (b && b->clear)
    b->clear(b->ctx, mask, s->color_clear_value, float(s->zstencil_clear_value >> 8) / 16777215.0f,
             uint8_t(s->zstencil_clear_value & 0xFF));
}

void draw(const RsxState* s, uint32_t v, bool indexed) {
  static uint32_t arrays_prints = 0, index_prints = 0;
  // The count field holds one less than the count, so a draw covers 1 to 256 elements: 0x02000003
  // is first 3, count 3.
  uint32_t first = v & 0xFFFFFF, count = (v >> 24) + 1;
  trace_draw(s, indexed);
  // Uses the state pushed by the last BEGIN, since dirty groups are not pushed here. The trace,
  // print and milestone happen even with no backend.
  RsxBackendOps* b = rsx_get_backend();
  if (!indexed) {
    if (arrays_prints < 32) {
      arrays_prints++;
      std::fprintf(stderr, "[RSX] DRAW_ARRAYS prim=%u first=%u count=%u\n", s->primitive, first, count);
    }
    milestone_hitf("rsx:draw_arrays");
    if (b && b->draw_arrays) b->draw_arrays(b->ctx, s->primitive, first, count);
  } else {
    if (index_prints < 8) {
      index_prints++;
      std::fprintf(stderr, "[RSX] DRAW_INDEX_ARRAY prim=%u first=%u count=%u idxoff=0x%X dma=0x%X\n", s->primitive,
                   first, count, s->index_array_address, s->index_array_format);
    }
    milestone_hitf("rsx:draw_indexed");
    if (b && b->draw_indexed) b->draw_indexed(b->ctx, s->primitive, first, count);
  }
}

}  // namespace

// The release store pairs with the acquire load in rsx_get_backend, so a thread that sees the
// pointer also sees the table filled in before it was set. Null removes the backend.
void rsx_set_backend(RsxBackendOps* ops) { backend.store(ops, std::memory_order_release); }
RsxBackendOps* rsx_get_backend() { return backend.load(std::memory_order_acquire); }

// Clears everything, then sets the fields whose starting value is not zero. The memset requires
// RsxState to remain plain data.
void rsx_state_reset(RsxState* s) {
  std::memset(s, 0, sizeof *s);
  s->color_target = 1;
  s->viewport_width = 1280;
  s->viewport_height = 720;
  s->depth_range_min = 0.0f;
  s->depth_range_max = 1.0f;
  s->scissor_width = s->scissor_height = 4096;
  s->depth_func = 1;
  s->depth_write_enable = 1;
  s->stencil_func = s->back_stencil_func = 0x207;
  s->stencil_func_mask = s->back_stencil_func_mask = 0xFF;
  s->stencil_write_mask = s->back_stencil_write_mask = 0xFF;
  s->stencil_op_fail = s->stencil_op_zfail = s->stencil_op_zpass = 0x1E00;
  s->back_stencil_op_fail = s->back_stencil_op_zfail = s->back_stencil_op_zpass = 0x1E00;
  s->cull_face = 1;
  s->color_mask = 0x01010101;
  s->color_mask_dirty = 1;
  s->alpha_func = 0x207;
  s->alpha_dirty = 1;
  // An attribute that has not been written reads as 0, 0, 0, 1.
  for (auto& a : s->attrib_value) a[3] = 1.0f;
  s->shader_control = 0x40;
  s->shader_dirty = 1;
  // The group flags go up so that the first BEGIN sends the defaults. The texture units' own flags
  // remain zero, so no texture is bound until one is written.
  s->dirty_render_target = s->dirty_viewport = s->dirty_blend = s->dirty_depth = s->dirty_stencil = 1;
  s->dirty_textures = s->dirty_vertex_arrays = 1;
}

void rsx_transform_constant(RsxState* s, uint32_t lane_index, uint32_t value) {
  // lane_index counts words from the load slot: with load 256, lane 5 is slot 257, component 1.
  // Slots past 511 are dropped.
  uint32_t slot = s->transform_constant_load + lane_index / 4;
  if (slot > 511) return;
  s->transform_constants[slot][lane_index & 3] = value;
  if (const Traces& t = traces.get(); t.seq || t.tconst) [[unlikely]]
    trace_constant(s, slot, lane_index & 3, value);
  // Keeps one inclusive range of touched slots. Writes to 300 and then 256 leave 256-300,
  // including the untouched slots between, and a cleared valid flag starts a new range.
  if (s->constants_dirty_valid) {
    if (slot < s->constants_dirty_min) s->constants_dirty_min = slot;
    if (slot > s->constants_dirty_max) s->constants_dirty_max = slot;
  } else {
    s->constants_dirty_min = s->constants_dirty_max = slot;
    s->constants_dirty_valid = 1;
  }
}

// Expects a method offset that is a multiple of 4; methods matching neither a range nor a case are
// ignored.
void rsx_method(RsxState* s, uint32_t m, uint32_t v) {
  static uint32_t traced = 0;
  if (uint32_t n = rsx_trace.get(); n && traced < n) {
    traced++;
    std::fprintf(stderr, "[rsxm] method=0x%04X data=0x%08X\n", m, v);
  }
  if ((m >= 0x200 && m <= 0x23C) || (m >= 0x280 && m <= 0x28C)) return surface(s, m, v);
  if (m >= 0x1A00 && m <= 0x1BFF) {
    // Each unit spans 0x20 bytes: 0x1A48 is 0x48 past the base, so unit 2, word 2, its address
    // field.
    texture(s->textures[(m - 0x1A00) / 0x20], ((m - 0x1A00) & 0x1F) / 4, v, false);
    s->dirty_textures = 1;
    return;
  }
  if (m >= 0x900 && m <= 0x97F) {
    texture(s->vertex_textures[(m - 0x900) / 0x20], ((m - 0x900) & 0x1F) / 4, v, true);
    s->dirty_textures = 1;
    return;
  }
  if (m >= 0x1840 && m <= 0x187C) {
    // Fragment control3 arrives apart from the other unit words, so it must raise both the unit's
    // flag and the summary itself.
    s->textures[(m - 0x1840) / 4].control3 = v;
    s->textures[(m - 0x1840) / 4].dirty = 1;
    s->dirty_textures = 1;
    return;
  }
  if (m >= 0x1680 && m <= 0x16BF) {
    s->vertex_arrays[(m - 0x1680) / 4].offset = v;
    s->dirty_vertex_arrays = 1;
    return;
  }
  if (m >= 0x1740 && m <= 0x177F) {
    RsxVertexArray& a = s->vertex_arrays[(m - 0x1740) / 4];
    // Keeps the raw word and its decoded parts: 0x00000C32 is stride 12, size 3, type 2, frequency
    // 0. Size zero is what disables an array.
    a.format = v;
    a.stride = (v >> 8) & 0xFF;
    a.size = (v >> 4) & 0xF;
    a.type = v & 0xF;
    a.frequency = v >> 16;
    a.enabled = a.size != 0;
    s->dirty_vertex_arrays = 1;
    return;
  }
  if (m >= 0x1C00 && m <= 0x1CFF) {
    uint32_t attr = (m - 0x1C00) / 16, lane = ((m - 0x1C00) & 15) / 4;
    // Goes straight into the state with no dirty flag, as do the viewport offset and scale below.
    s->attrib_value[attr][lane] = as_float(v);
    if (traces.get().vdata) {
      static report_cap cap{400};
      if (cap.take()) std::fprintf(stderr, "[VDATA4F] attr=%u lane=%u = %.4f%c", attr, lane, as_float(v), '\n');
    }
    return;
  }
  if (m >= 0xB80 && m <= 0xBFC) return program_word(s, v);
  if (m >= 0x1F00 && m <= 0x1F7C) return rsx_transform_constant(s, (m - 0x1F00) / 4, v);
  if (m >= 0xA20 && m <= 0xA2C) {
    s->viewport_offset[(m - 0xA20) / 4] = v;
    return;
  }
  if (m >= 0xA30 && m <= 0xA3C) {
    s->viewport_scale[(m - 0xA30) / 4] = v;
    return;
  }
  RsxHandlerValues& h = rsx_values;
  switch (m) {
    // Origin and extent share a word: 0x05000000 is x 0, width 1280.
    case 0xA00: s->viewport_x = lo16(v), s->viewport_width = hi16(v), s->dirty_viewport = 1; break;
    case 0xA04: s->viewport_y = lo16(v), s->viewport_height = hi16(v), s->dirty_viewport = 1; break;
    case 0x8C0: s->scissor_x = lo16(v), s->scissor_width = hi16(v); break;
    case 0x8C4: s->scissor_y = lo16(v), s->scissor_height = hi16(v); break;
    case 0x1D90: s->color_clear_value = v; break;
    case 0x1D8C: s->zstencil_clear_value = v; break;
    case 0x310: s->blend_enable = v != 0, s->dirty_blend = 1; break;
    case 0x314: s->blend_sfactor = v, s->dirty_blend = 1; break;
    case 0x318: s->blend_dfactor = v, s->dirty_blend = 1; break;
    case 0x320: s->blend_equation = v, s->dirty_blend = 1; break;
    case 0xA74: s->depth_test_enable = v != 0, s->dirty_depth = 1; break;
    case 0xA6C: s->depth_func = v, s->dirty_depth = 1; break;
    case 0xA70: s->depth_write_enable = v != 0, s->dirty_depth = 1; break;
    case 0x328: s->stencil_test_enable = v != 0, s->dirty_stencil = 1; break;
    case 0x330: s->stencil_func = v, s->dirty_stencil = 1; break;
    case 0x334: s->stencil_ref = v, s->dirty_stencil = 1; break;
    case 0x338: s->stencil_func_mask = v, s->dirty_stencil = 1; break;
    case 0x33C: s->stencil_op_fail = v, s->dirty_stencil = 1; break;
    case 0x340: s->stencil_op_zfail = v, s->dirty_stencil = 1; break;
    case 0x344: s->stencil_op_zpass = v, s->dirty_stencil = 1; break;
    case 0x32C: s->stencil_write_mask = v, s->dirty_stencil = 1; break;
    case 0x348: s->two_sided_stencil_enable = v != 0, s->dirty_stencil = 1; break;
    case 0x350: s->back_stencil_func = v, s->dirty_stencil = 1; break;
    case 0x354: s->back_stencil_ref = v, s->dirty_stencil = 1; break;
    case 0x358: s->back_stencil_func_mask = v, s->dirty_stencil = 1; break;
    case 0x34C: s->back_stencil_write_mask = v, s->dirty_stencil = 1; break;
    case 0x35C: s->back_stencil_op_fail = v, s->dirty_stencil = 1; break;
    case 0x360: s->back_stencil_op_zfail = v, s->dirty_stencil = 1; break;
    case 0x364: s->back_stencil_op_zpass = v, s->dirty_stencil = 1; break;
    case 0x183C: s->cull_face_enable = v != 0; break;
    case 0x1830: s->cull_face = v; break;
    case 0x1834: s->front_face = v; break;
    case 0x324: s->color_mask = v, s->color_mask_dirty = 1; break;
    case 0x304: s->alpha_test_enable = v != 0, s->alpha_dirty = 1; break;
    case 0x308: s->alpha_func = v, s->alpha_dirty = 1; break;
    case 0x30C: s->alpha_ref = v, s->alpha_dirty = 1; break;
    case 0x1FC0: s->frequency_divider_mask = v; break;
    case 0x181C: s->index_array_address = v; break;
    case 0x1820: s->index_array_format = v; break;
    case 0x1DAC: s->restart_index_enable = v & 1; break;
    case 0x1DB0: s->restart_index = v; break;
    // The low two bits are not part of the program's offset; the whole word is kept in
    // shader_program.
    case 0x8E4: s->shader_program = v, s->fragment_program_offset = v & ~3u, s->shader_dirty = 1; break;
    case 0x1D60:
      s->shader_control = v, s->shader_dirty = 1;
      if (traces.get().rtt) {
        static report_cap cap{12};
        if (cap.take()) std::fprintf(stderr, "[RSXSC] shader_control=0x%X\n", v);
      }
      break;
    case 0x1FF4: s->attrib_output_mask = v; break;
    case 0x1FF0: s->attrib_input_mask = v; break;
    case 0x1FF8: s->transform_branch_bits = v; break;
    // The load is counted in instructions and the position in bytes, so loading 10 puts the next
    // program word at byte 160.
    case 0x1E9C: s->transform_program_load = v, s->program_load_pos = v * 16, s->shader_dirty = 1; break;
    case 0x1EA0:
      // Moving the entry point changes which program runs even when no instruction word changed.
      if (v != s->transform_program_start) s->program_changed = 1;
      s->transform_program_start = v;
      s->shader_dirty = 1;
      break;
    case 0x1EFC:
      s->transform_constant_load = v;
      if (traces.get().load) {
        static report_cap cap{200};
        if (cap.take()) std::fprintf(stderr, "[LOAD] transform_constant_load = %u\n", v);
      }
      break;
    case 0x50: h.last_reference = v; break;
    case 0x104: notify(); break;
    case 0x180: h.notify_dma = v; break;
    case 0x1A4: {
      static uint32_t reports = 0;
      // Reports changes of context, at most 8 times; repeats of the current value are silent.
      if (v != h.semaphore_dma && reports < 8) {
        reports++;
        std::fprintf(stderr, "[RSX] semaphore context dma = 0x%08X\n", v);
      }
      h.semaphore_dma = v;
      break;
    }
    case 0x1D6C: h.semaphore_offset = v; break;
    case 0x1D70:
    // The context (0x1A4) and offset (0x1D6C) must already be set, because the release uses
    // whatever they hold now.
    case 0x1D74: backend_release(m, v); break;
    case 0x1808:
      // Zero ends the primitive and pushes nothing; any other value is the primitive type.
      if (v == 0) s->in_begin = 0;
      else begin(s, v);
      break;
    case 0x1814: draw(s, v, false); break;
    case 0x1824: draw(s, v, true); break;
    case 0x1D94: clear_surface(s, v); break;
    default: break;
  }
}

namespace {

// Must say exactly what rsx_method and gcm_method do with each method (a test checks
// every method against them).
constexpr std::array<RsxPlainMethod, 0x800> plain_methods() {
  // One entry per 4-byte method from 0 to 0x1FFC, indexed by m / 4.
  std::array<RsxPlainMethod, 0x800> t{};
  auto at = [&t](uint32_t m) -> RsxPlainMethod& { return t[m / 4]; };
  // Everything the handler has no case for does nothing.
  for (auto& e : t) e.kind = kRsxNoEffect;
  // Marks an inclusive range as needing the full handler.
  auto call = [&](uint32_t from, uint32_t to) {
    for (uint32_t m = from; m <= to; m += 4) at(m).kind = kRsxCall;
  };
  call(0x200, 0x23C), call(0x280, 0x28C), call(0x1A00, 0x1BFC), call(0x900, 0x97C), call(0x1840, 0x187C);
  call(0x1740, 0x177C), call(0x1C00, 0x1CFC), call(0xB80, 0xBFC), call(0x1F00, 0x1F7C);
  // The cases with more than a store, the synchronisation set and the drain's own
  // steps (report, report context, fence).
  for (uint32_t m : {0xA00u, 0xA04u, 0x8C0u, 0x8C4u, 0x8E4u, 0x1D60u, 0x1E9Cu, 0x1EA0u, 0x1EFCu, 0x1808u, 0x1814u,
                     0x1824u, 0x1D94u, 0x50u, 0x104u, 0x180u, 0x1A4u, 0x1D6Cu, 0x1D70u, 0x1D74u, 0x1800u, 0x1A8u})
    call(m, m);
  // The conversions mirror rsx_method: kBool is v != 0 and kBit0 is v & 1. For the value 2 the
  // first gives 1, the second 0.
  enum Conv { kValue, kBool, kBit0 };
  // Replaces the whole entry, so a store for a method also marked as a call would win. Without a
  // dirty flag the field's own offset fills that place.
  auto store = [&](uint32_t m, uint32_t field, uint32_t dirty = ~0u, Conv conv = kValue) {
    at(m) = RsxPlainMethod{uint16_t(field), uint16_t(dirty == ~0u ? field : dirty), kRsxPlain, uint8_t(conv == kBool),
                           uint8_t(conv == kBit0)};
  };
#define TW_F(x) uint32_t(offsetof(RsxState, x))
  for (uint32_t i = 0; i < 16; i++)
    store(0x1680 + 4 * i, TW_F(vertex_arrays) + i * sizeof(RsxVertexArray) + offsetof(RsxVertexArray, offset),
          TW_F(dirty_vertex_arrays));
  for (uint32_t i = 0; i < 4; i++) {
    store(0xA20 + 4 * i, TW_F(viewport_offset) + 4 * i);
    store(0xA30 + 4 * i, TW_F(viewport_scale) + 4 * i);
  }
  store(0x1D90, TW_F(color_clear_value));
  store(0x1D8C, TW_F(zstencil_clear_value));
  store(0x310, TW_F(blend_enable), TW_F(dirty_blend), kBool);
  store(0x314, TW_F(blend_sfactor), TW_F(dirty_blend));
  store(0x318, TW_F(blend_dfactor), TW_F(dirty_blend));
  store(0x320, TW_F(blend_equation), TW_F(dirty_blend));
  store(0xA74, TW_F(depth_test_enable), TW_F(dirty_depth), kBool);
  store(0xA6C, TW_F(depth_func), TW_F(dirty_depth));
  store(0xA70, TW_F(depth_write_enable), TW_F(dirty_depth), kBool);
  store(0x328, TW_F(stencil_test_enable), TW_F(dirty_stencil), kBool);
  // Runs of consecutive methods onto consecutive fields: func, ref, func mask, then
  // the fail, zfail and zpass operations (front 0x330-0x344, back 0x350-0x358 and
  // 0x35C-0x364).
  for (uint32_t i = 0; i < 6; i++) store(0x330 + 4 * i, TW_F(stencil_func) + 4 * i, TW_F(dirty_stencil));
  // Relies on the back-face fields lying next to each other in RsxState: i = 1 maps 0x354 to
  // back_stencil_ref and 0x360 to back_stencil_op_zfail. Reordering them would send values to the
  // wrong field.
  for (uint32_t i = 0; i < 3; i++) {
    store(0x350 + 4 * i, TW_F(back_stencil_func) + 4 * i, TW_F(dirty_stencil));
    store(0x35C + 4 * i, TW_F(back_stencil_op_fail) + 4 * i, TW_F(dirty_stencil));
  }
  store(0x32C, TW_F(stencil_write_mask), TW_F(dirty_stencil));
  store(0x348, TW_F(two_sided_stencil_enable), TW_F(dirty_stencil), kBool);
  store(0x34C, TW_F(back_stencil_write_mask), TW_F(dirty_stencil));
  store(0x183C, TW_F(cull_face_enable), ~0u, kBool);
  store(0x1830, TW_F(cull_face));
  store(0x1834, TW_F(front_face));
  store(0x324, TW_F(color_mask), TW_F(color_mask_dirty));
  store(0x304, TW_F(alpha_test_enable), TW_F(alpha_dirty), kBool);
  store(0x308, TW_F(alpha_func), TW_F(alpha_dirty));
  store(0x30C, TW_F(alpha_ref), TW_F(alpha_dirty));
  store(0x1FC0, TW_F(frequency_divider_mask));
  store(0x181C, TW_F(index_array_address));
  store(0x1820, TW_F(index_array_format));
  // Must stay a bit test, as the handler keeps bit 0 here instead of testing for non-zero.
  store(0x1DAC, TW_F(restart_index_enable), ~0u, kBit0);
  store(0x1DB0, TW_F(restart_index));
  store(0x1FF4, TW_F(attrib_output_mask));
  store(0x1FF0, TW_F(attrib_input_mask));
  store(0x1FF8, TW_F(transform_branch_bits));
#undef TW_F
  return t;
}

}  // namespace

// store() narrows offsets to uint16_t, and a larger state would truncate them silently.
static_assert(sizeof(RsxState) < 0x10000, "plain-method offsets are 16 bits");
// Built at compile time, so it can be read even during static initialisation.
constinit const std::array<RsxPlainMethod, 0x800> rsx_plain_methods = plain_methods();

// Answers 1 when the whole run was applied. It answers 0 before touching any state, so the caller
// can then send the words one at a time without applying any twice.
uint32_t rsx_transform_program_upload(RsxState* s, uint32_t method, const uint8_t* words, uint32_t n) {
  // Tracing lives in rsx_method, so with RSX_TRACE on the run is refused and each word can be
  // traced there.
  if (rsx_trace.get() || n == 0) return 0;
  auto word = [words](uint32_t i) { return gcm_load_u32(words + 4 * i); };
  // In 64 bits, so a large count cannot wrap past the range checks.
  uint64_t end = uint64_t(method) + 4 * uint64_t(n);
  // The whole run must fit the window: from 0xB80, 32 words end exactly at 0xC00 and are taken,
  // while 33 are refused.
  if (method >= 0xB80 && end <= 0xC00) {
    for (uint32_t i = 0; i < n; i++) program_word(s, word(i));
    return 1;
  }
  if (method >= 0x1EFC && end <= 0x1F80) {
    uint32_t i = 0, lane = 0;
    // The load register sits directly before the constant window, so a run may begin with it. That
    // word is applied first because it places the others; a run that starts inside the window
    // begins at its own lane, 0x1F10 being lane 4.
    if (method == 0x1EFC) rsx_method(s, 0x1EFC, word(i++));
    else lane = (method - 0x1F00) / 4;
    for (; i < n; i++) rsx_transform_constant(s, lane++, word(i));
    return 1;
  }
  return 0;
}
