// The draw CSV, its surface dumps and the draw builder's traces.
#include "render_live/ld_draw_trace.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>

#include "core/env.h"
#include "core/tsan_racy.h"
#include "gcm/fp_translate.h"
#include "gcm/vertex_fetch.h"
#include "host/file.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"
#include "render_live/ld_programs.h"
#include "render_live/ld_surfaces.h"
#include "render_live/live_draw.h"

// Writes diagnostic output for draws: CSV rows, PPM images of surfaces, and capped text traces on
// stderr, switched on by environment variables. A draw row passes the frame and gate-file tests,
// opens the CSV if it is the first, may dump the current colour target, then hashes the fetched
// vertices and the machine state into one line. Blit, clear and depth-resolve events add "#" lines
// to the same file, which they never open themselves, so none appear before a draw row has opened
// it. The traces read the same vertices through vertex_attribute and walk_positions. Counters, the
// open file and the per-trace limits all sit in T, which has no lock, and ld_draw_trace_reset
// returns it to its starting state.
uint64_t ld_test_world_ready_key = 0x7D9F528329F20C52ull;

namespace {

// The column order here must match write_row, which prints values by position: a column added in
// one place and not the other shifts everything after it.
constexpr const char* kHeader =
    "draw,frame,outcome,surf,prim,verts,source_verts,decoded_hash,pso_key,regs_hash,vp_hash,const_hash,blend,dtest,"
    "dwrite,dfunc,cull,cullface,frontface,cmask,vpx,vpy,vpw,vph,sclx,scly,sclz,trnx,trny,trnz,clipw,cliph,zeta_off,"
    "zeta_pitch,zeta_loc,seen_vtex,seen_vtxfmt,seen_freqdiv,attr0_hash,attr1_hash,attr2_hash,attr3_hash,attr4_hash,"
    "attr5_hash,attr6_hash,attr7_hash,attr8_hash,attr9_hash,attr10_hash,attr11_hash,attr12_hash,attr13_hash,"
    "attr14_hash,attr15_hash,active_attr_mask,used_attr_mask,tex\n";

// Zero is the starting value of every field except row_frame and gate_open, which
// ld_draw_trace_reset sets afterwards. The trace counters are limits as well as counts: once one
// reaches its cap, that trace stays silent until the reset.
struct TraceState {
  // The CSV.
  bool opened_once;  // the first row came (the file was tried)
  // Null before the first row, after a failed open, and when only LD_DRAW_DUMP is set. Null stops
  // the CSV text but not the per-draw surface images.
  FILE* file;
  // Counts draws that passed the gates, whether or not a file is open, and supplies the "draw"
  // column starting at 0.
  uint64_t rows;
  // rows_in_frame restarts when row_frame differs from the current frame; it spaces out the
  // surface dumps and numbers their files.
  uint32_t row_frame, rows_in_frame;
  // Counts only calls that got past the frame and strip-only tests, so the first gate-file test
  // happens on the first call that could yield a row.
  uint64_t gate_calls;
  bool gate_open;
  // The traces.
  uint32_t pso_matches;
  // Hashes of the texture sets already printed; the size must stay equal to the limit of 8 tested
  // in units_trace.
  uint64_t unit_sets[8];
  uint32_t unit_set_count;
  uint32_t uvdbg_count;
  uint32_t strip_geometry_count;
  bool world_ready_done;
  uint32_t vtex_count;
  uint32_t blit_dumps;  // LD_BLIT_DUMP images since the CSV was last unarmed
};
TraceState T{};

using ull = unsigned long long;

float reg_f(uint32_t off) { return ld_reg_float(off); }
uint32_t reg(uint32_t off) { return ld_reg(off); }

// Both ends are included and the step is one 4-byte register: 0x1740 to 0x177C adds up 16
// counters. The result tells whether, and how often, that register block was written.
uint32_t write_count_sum(uint32_t first, uint32_t last) {
  uint32_t sum = 0;
  for (uint32_t r = first; r <= last; r += 4) sum += rsx_machine.write_counts[r / 4];
  return sum;
}

// Appends printf text to a line under construction.
void add(std::string* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// One call appends at most 255 characters and cuts the rest without notice, so a long row has to
// be built from several calls.
void add(std::string* s, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, not what fitted, so it is capped
  // before being used as a length; a negative error result appends nothing.
  if (n > 0) s->append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

// Attribute a of fetched vertex `vertex`: its record, or (packed, outside the layout)
// read from guest memory and converted, or its immediate value.
void vertex_attribute(const LdDrawVertices& v, uint32_t vertex, uint32_t a, float out[4]) {
  // An unpacked record holds all 16 attributes, 16 bytes each, in attribute order, so attribute 3
  // starts at byte 48 of its vertex.
  if (!v.packed) {
    std::memcpy(out, v.data + size_t(vertex) * v.stride + 16 * a, 16);
    return;
  }
  // Packed records hold only the attributes in the layout, and 0xFF marks one that has no slot.
  // With slot 2, vertex 3 and stride 48, the value is read at 3 * 48 + 32 = 176.
  uint8_t slot = v.layout ? v.layout->attribute_to_slot[a] : 0xFF;
  if (slot != 0xFF && v.data) {
    std::memcpy(out, v.data + size_t(vertex) * v.stride + 16u * slot, 16);
    return;
  }
  // Here the vertex number is a position in the fetched list, so v.list turns it back into the
  // source index before guest memory is read. If the fetch reports failure, the plan's default
  // value is used below.
  if (v.plan && v.list && rsx_fetch_attribute(v.plan, a, v.list[vertex], out)) return;
  if (v.plan) {
    std::memcpy(out, v.plan->attributes[a].default_value, 16);
  } else {
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
  }
}

// Every position's vertex through the remap.
template <typename Each>
void walk_positions(const LdDrawVertices& v, Each each) {
  // Packed vertices are walked even without a data pointer, because vertex_attribute can still
  // answer from the plan or from defaults; unpacked ones cannot be read without it.
  if (!v.fetched || (!v.data && !v.packed)) return;
  for (uint32_t i = 0; i < v.positions; i++) {
    // Positions past the end of the remap stand for themselves. A remap can name one vertex
    // several times, so callers see it once per position, and an index beyond the fetched vertices
    // is skipped rather than read.
    uint32_t vertex = v.remap && i < v.remap_count ? v.remap[i] : i;
    if (vertex < v.fetched) each(vertex);
  }
}

// The box covers x and y of attribute 0, and max_alpha comes from the fourth component of
// attribute 3. With no vertex walked, x0 stays above x1, which tex_text uses to recognise an empty
// box.
struct VertexHashes {
  uint64_t all, attr[16];
  uint32_t max_alpha;
  float x0, y0, x1, y1;
};

// Each hash is chained from one position to the next, so the same vertices in another order give
// another value, and a vertex reused through the remap counts each time. Packed and unpacked
// fetches of equal values hash alike, since both go through vertex_attribute.
VertexHashes hash_vertices(const LdDrawVertices& v) {
  VertexHashes h;
  h.all = kFpHashBasis;
  for (uint64_t& a : h.attr) a = kFpHashBasis;
  h.max_alpha = 0;
  h.x0 = h.y0 = INFINITY, h.x1 = h.y1 = -INFINITY;
  walk_positions(v, [&](uint32_t vertex) {
    for (uint32_t a = 0; a < 16; a++) {
      float f[4];
      vertex_attribute(v, vertex, a, f);
      h.all = ld_fnv(f, 16, h.all);
      h.attr[a] = ld_fnv(f, 16, h.attr[a]);
      if (a == 0) {
        h.x0 = std::fmin(h.x0, f[0]), h.y0 = std::fmin(h.y0, f[1]);
        h.x1 = std::fmax(h.x1, f[0]), h.y1 = std::fmax(h.y1, f[1]);
      } else if (a == 3) {
        // Clamping before scaling keeps the conversion within 0 to 255, and adding 0.5 rounds to
        // nearest: 0.5 becomes 128.0 and is stored as 128. A NaN alpha ends up as 0, because fmax
        // returns its other argument.
        float alpha = std::fmin(std::fmax(f[3], 0.0f), 1.0f) * 255.0f + 0.5f;
        if (uint32_t(alpha) > h.max_alpha) h.max_alpha = uint32_t(alpha);
      }
    }
  });
  return h;
}

bool csv_wanted() {
  static const env_cached<int> on{
      [] { return env_nonempty("RSX_DRAW_CSV") || env_nonempty("LD_DRAW_DUMP") ? 1 : 0; }};
  return on.get() != 0;
}

// The gates: the first frame, the gate file (tested on the first call and every
// 512th) and the strip-only switch, which lets no row through.
bool csv_gates_pass() {
  if (env_set("RSX_DRAW_CSV_A010_ONLY") || ld_frame_counter < env_u32("RSX_DRAW_CSV_FROM", 0)) return false;
  const char* gate = env_str("RSX_DRAW_CSV_GATE");
  if (gate && *gate) {
    // Between tests the last answer stands, so creating or deleting the gate file takes effect
    // only at the next multiple of 512 calls, not at once.
    if (T.gate_calls++ % 512 == 0) T.gate_open = host_file_exists(gate);
    if (!T.gate_open) return false;
  }
  return true;
}

// Builds the free-form "tex" column from space-separated items, some present only when their state
// is enabled. It has to stay the last column, because the box item contains commas that would
// otherwise shift the columns after it.
std::string tex_text(const LdPipelineDesc& d, const RsxSurfaceInfo& si, const VertexHashes& vh) {
  std::string t;
  for (uint32_t u = 0; u < 16; u++) {
    RsxTextureInfo x;
    rsx_machine_get_texture(&rsx_machine, u, &x);
    if (x.enabled) add(&t, "%u:%u:%X:%02X:%ux%u ", u, x.in_main, x.offset, x.format, x.width, x.height);
  }
  if (d.blend_enable)
    add(&t, "bf=%X/%X/%X/%X eq=%X/%X ", d.src_color, d.dst_color, d.src_alpha, d.dst_alpha, d.color_eq, d.alpha_eq);
  add(&t, "at=%u/0x%X/0x%X ", d.alpha_test, d.alpha_func, d.alpha_ref);
  add(&t, "aa=%08X po=%u/%08X/%08X ", reg(0x1D7C), reg(0xA68) & 1, reg(0xA78), reg(0xA7C));
  add(&t, "sc=%08X/%08X ", reg(0x8C0), reg(0x8C4));
  if (d.stencil_test)
    add(&t, "st=%X/%X/%X/%X/%X/%X ref=%X ", d.front_func, d.stencil_read_mask, d.stencil_write_mask, d.front_fail,
        d.front_zfail, d.front_pass, reg(0x334) & 0xFF);
  // The x0 <= x1 test drops the box when no vertex was walked, where the bounds are still plus and
  // minus infinity.
  if (ld_draw_inputs.inline_data && vh.x0 <= vh.x1)
    add(&t, "va=%u bb=%.0f,%.0f-%.0f,%.0f ", vh.max_alpha, double(vh.x0), double(vh.y0), double(vh.x1),
        double(vh.y1));
  add(&t, "A=%u:%X/%u fmt=%u rt=%u ", si.color_in_main[0], si.color_offset[0], si.color_pitch[0], si.color_format,
      d.target_count);
  add(&t, "ct=0x%X B=%u:%X C=%u:%X D=%u:%X ", si.color_target, si.color_in_main[1], si.color_offset[1],
      si.color_in_main[2], si.color_offset[2], si.color_in_main[3], si.color_offset[3]);
  return t;
}

void dump_surface(int slot) {
  const char* dir = env_str("LD_DRAW_DUMP");
  if (!dir || !*dir || slot < 0) return;
  // The frame's row number is tested before it is incremented, so the default of 10 dumps rows 0,
  // 10, 20 and so on of each frame. A setting of 0 is raised to 1 to avoid a modulo by zero.
  uint32_t every = env_u32("LD_DRAW_DUMP_EVERY", 10);
  if (every == 0) every = 1;
  if (T.rows_in_frame % every != 0) return;
  char path[512];
  std::snprintf(path, sizeof path, "%s/draw_f%06u_i%04u_%08X.ppm", dir, ld_frame_counter, T.rows_in_frame,
                ld_surfaces[slot].offset);
  ld_write_ppm(path, &ld_surfaces[slot]);
}

// Needs T.file open, which the caller checks. A negative slot means no colour target, and the
// surface column is then written as 0.
void write_row(uint32_t prim, uint32_t count, const char* outcome, int slot) {
  const LdDrawVertices v = ld_draw_vertices();
  const VertexHashes vh = hash_vertices(v);
  LdPipelineDesc d;
  ld_pipeline_desc_build(&d);
  RsxSurfaceInfo si;
  rsx_machine_get_surface(&rsx_machine, &si);
  uint32_t active = 0;
  for (uint32_t a = 0; a < 16; a++) {
    RsxVertexArrayInfo va;
    rsx_machine_get_vertex_array(&rsx_machine, a, &va);
    // This mask shows which arrays the registers describe, while the used mask further down comes
    // from the fetch layout; comparing the two shows arrays that were set up but not fetched.
    if (va.type && va.size) active |= 1u << a;
  }
  const uint32_t vp0 = reg(0xA00), vp1 = reg(0xA04);
  std::string line;
  // The source_verts column takes the position count when there is one and the fetched vertex
  // count otherwise. The viewport registers each pack two values: origin in the low 16 bits, size
  // in the high 16.
  add(&line,
      "%llu,%u,%s,0x%X,%u,%u,%u,%016llx,%016llx,%016llx,%016llx,%016llx,%u,%u,%u,0x%X,%u,0x%X,0x%X,0x%08X,%u,%u,%u,"
      "%u,",
      ull(T.rows), ld_frame_counter, outcome, slot >= 0 ? ld_surfaces[slot].offset : 0u, prim, count,
      v.positions ? v.positions : v.fetched, ull(vh.all), ull(program_key_hash()),
      ull(ld_fnv(rsx_machine.regs, sizeof rsx_machine.regs, kFpHashBasis)),
      ull(ld_fnv(rsx_machine.transform_program, sizeof rsx_machine.transform_program, kFpHashBasis)),
      ull(ld_fnv(rsx_machine.transform_constants, sizeof rsx_machine.transform_constants, kFpHashBasis)),
      d.blend_enable, d.depth_test, d.depth_write, d.depth_func, d.cull_enable, d.cull_face, d.front_face,
      d.color_mask, vp0 & 0xFFFF, vp1 & 0xFFFF, vp0 >> 16, vp1 >> 16);
  add(&line, "%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%u,%u,0x%X,%u,%u,%u,%u,%u", double(reg_f(0xA30)), double(reg_f(0xA34)),
      double(reg_f(0xA38)), double(reg_f(0xA20)), double(reg_f(0xA24)), double(reg_f(0xA28)), si.clip_width,
      si.clip_height, si.depth_offset, si.depth_pitch, si.depth_in_main, write_count_sum(0x900, 0x97C),
      write_count_sum(0x1740, 0x177C), rsx_machine.write_counts[0x1FC0 / 4]);
  for (uint64_t h : vh.attr) add(&line, ",%016llx", ull(h));
  add(&line, ",0x%04X,0x%04X,", active, v.layout ? uint32_t(v.layout->attribute_mask) : 0u);
  line += tex_text(d, si, vh);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), T.file);
  // Flushing after every row keeps the rows already written if the process dies during a later
  // draw.
  std::fflush(T.file);
}

// Only reports whether the variable is set and hands back its hex value; the comparison with the
// draw's key is left to pso_trace.
bool key_matches(const char* name, uint64_t* key_out) {
  const char* v = env_str(name);
  if (!v || !*v) return false;
  *key_out = env_hex(name, 0);
  return true;
}

void print_bytes(const char* label, const uint8_t* p, uint32_t n) {
  std::fprintf(stderr, "[pso-trace] %s (%u bytes):", label, n);
  for (uint32_t i = 0; i < n; i++) std::fprintf(stderr, " %02X", p[i]);
  std::fputc('\n', stderr);
}

// Dumps everything the draw depends on: vertex input, constants, default attributes, fragment
// program and texture registers. Array bytes and inline bytes exclude each other, since inline
// data replaces the arrays as the vertex source.
void pso_trace_full(const LdProgramResult& r, uint64_t key) {
  std::fprintf(stderr, "[pso-trace] frame=%u key=%016llx prim=%u inline=%u stride=%u base_offset=0x%X base_index=%u\n",
               ld_frame_counter, ull(key), rsx_machine.primitive, ld_draw_inputs.inline_bytes,
               ld_draw_inputs.inline_stride, rsx_machine_reg_1738(&rsx_machine), rsx_machine_reg_173c(&rsx_machine));
  if (ld_draw_inputs.inline_data)
    print_bytes("inline", ld_draw_inputs.inline_data, ld_draw_inputs.inline_bytes < 64 ? ld_draw_inputs.inline_bytes : 64);
  const uint32_t base = rsx_machine_reg_1738(&rsx_machine);
  for (uint32_t a = 0; a < 16; a++) {
    RsxVertexArrayInfo va;
    rsx_machine_get_vertex_array(&rsx_machine, a, &va);
    if (!va.type || !va.size) continue;
    std::fprintf(stderr, "[pso-trace] attr %u type=%u size=%u stride=%u freq=%u loc=%u off=0x%08X\n", a, va.type,
                 va.size, va.stride, va.frequency, va.location, va.offset);
    uint32_t elem = rsx_attribute_element_bytes(va.type, va.size);
    // The sum is made in 64 bits and then wrapped to 28, so base 0x0FFFFFF0 plus offset 0x20 reads
    // at 0x10.
    uint64_t at = (uint64_t(base) + va.offset) & 0x0FFFFFFF;
    // Only the first element of the array is resolved. An unknown element size, inline vertex data
    // or an unresolved address leaves p null, and the byte line is skipped.
    const uint8_t* p = elem && !ld_draw_inputs.inline_data
                           ? static_cast<const uint8_t*>(ld_resolve(va.location != 0, uint32_t(at), elem))
                           : nullptr;
    if (p) {
      char label[32];
      std::snprintf(label, sizeof label, "attr %u first", a);
      print_bytes(label, p, elem);
    }
  }
  if (r.vp) {
    // A program with relative addressing may reach any constant, so all 512 are printed; otherwise
    // just the range it names. The c < 512 test keeps the loop inside the constant array.
    uint32_t lo = r.vp->relative ? 0 : r.vp->lowest, hi = r.vp->relative ? 511 : r.vp->highest;
    for (uint32_t c = lo; c <= hi && c < 512; c++)
      std::fprintf(stderr, "[pso-const] %u %08X %08X %08X %08X\n", c, rsx_machine.transform_constants[c][0],
                   rsx_machine.transform_constants[c][1], rsx_machine.transform_constants[c][2],
                   rsx_machine.transform_constants[c][3]);
  }
  for (uint32_t a = 0; a < 16; a++) {
    float f[4];
    rsx_machine_get_vertex_constant(&rsx_machine, a, f);
    std::fprintf(stderr, "[pso-vdef] %u %g %g %g %g\n", a, double(f[0]), double(f[1]), double(f[2]), double(f[3]));
  }
  if (r.fp) print_bytes("fragment program", r.fp, r.fp_length < 256 ? r.fp_length : 256);
  for (uint32_t u = 0; u < 16; u++) {
    // Each unit's registers take 32 bytes, so unit 2 starts at 0x1A40. A unit is skipped unless
    // the top bit of its word at +12 is set; the ctl3 word lives in a separate table with 4 bytes
    // per unit.
    const uint32_t b = 0x1A00 + 32 * u;
    if (!(reg(b + 12) >> 31)) continue;
    std::fprintf(stderr,
                 "[pso-trace] tex u%u off=%08X fmt=%08X addr=%08X ctl0=%08X ctl1=%08X filter=%08X rect=%08X "
                 "ctl3=%08X\n",
                 u, reg(b), reg(b + 4), reg(b + 8), reg(b + 12), reg(b + 16), reg(b + 20), reg(b + 24),
                 reg(0x1840 + 4 * u));
  }
}

// The variable and frame tests come first so that the key is hashed only when the trace is wanted.
void pso_trace(const LdProgramResult& r) {
  uint64_t want;
  if (!key_matches("LD_TRACE_PSO", &want)) return;
  if (ld_frame_counter < env_u32("LD_TRACE_PSO_FROM", 0)) return;
  uint64_t key = program_key_hash();
  if (key != want) return;
  uint32_t n = ++T.pso_matches;
  // The first three matches get the full dump. After that, every 60th match (63, 123, ...) prints
  // one short line, provided the inline data reaches the four bytes at 16 to 19.
  if (n <= 3) return pso_trace_full(r, key);
  const uint8_t* in = ld_draw_inputs.inline_data;
  if (in && ld_draw_inputs.inline_bytes >= 20 && (n - 3) % 60 == 0)
    std::fprintf(stderr, "[pso-trace] frame=%u col=%02X%02X%02X%02X\n", ld_frame_counter, in[16], in[17], in[18],
                 in[19]);
}

// Both ends are inclusive, a span of 0x80000 bytes. The range applies only to textures with
// in_main set, as the same offset can occur in the other memory.
constexpr uint32_t kPs1Low = 0x400000, kPs1High = 0x47FFFF;

// Prints each distinct set of enabled textures once, provided at least one starts in the PS1
// range, and stops after eight sets.
void units_trace() {
  if (!env_set("LD_UNITS") || T.unit_set_count >= 8) return;
  RsxTextureInfo t[16];
  uint64_t set = kFpHashBasis;
  bool ps1 = false;
  for (uint32_t u = 0; u < 16; u++) {
    rsx_machine_get_texture(&rsx_machine, u, &t[u]);
    if (!t[u].enabled) continue;
    // The unit number is part of the hash, so the same textures on other units form a new set.
    // Pitch is printed but not hashed, so sets that differ only in pitch count as one.
    uint32_t k[6] = {u, t[u].in_main, t[u].offset, t[u].format, t[u].width, t[u].height};
    set = ld_fnv(k, sizeof k, set);
    if (t[u].in_main && t[u].offset >= kPs1Low && t[u].offset <= kPs1High) ps1 = true;
  }
  if (!ps1) return;
  for (uint32_t i = 0; i < T.unit_set_count; i++)
    if (T.unit_sets[i] == set) return;
  T.unit_sets[T.unit_set_count++] = set;
  std::string line = "[units] draw sampling PS1 VRAM:";
  for (uint32_t u = 0; u < 16; u++)
    if (t[u].enabled)
      add(&line, " u%u[%u:0x%08X fmt=0x%02X %ux%u p=%u]", u, t[u].in_main, t[u].offset, t[u].format, t[u].width,
          t[u].height, t[u].pitch);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// Reports at most four draws that sample a main-memory texture starting exactly at kPs1Low, and
// only the first such unit of each draw.
void uvdbg_trace(const LdProgramResult& r) {
  if (!env_set("LD_UVDBG") || T.uvdbg_count >= 4) return;
  for (uint32_t u = 0; u < 16; u++) {
    RsxTextureInfo t;
    rsx_machine_get_texture(&rsx_machine, u, &t);
    if (!t.enabled || !t.in_main || t.offset != kPs1Low) continue;
    T.uvdbg_count++;
    const uint32_t vp0 = reg(0xA00), vp1 = reg(0xA04);
    std::fprintf(stderr,
                 "[uvdbg] unit=%u tex=%ux%u fmt=0x%02X p=%u vp=%u,%u %ux%u scale=%g,%g offset=%g,%g sc=%08X/%08X "
                 "blend=%u atest=%u/0x%X/0x%X\n",
                 u, t.width, t.height, t.format, t.pitch, vp0 & 0xFFFF, vp1 & 0xFFFF, vp0 >> 16, vp1 >> 16,
                 double(reg_f(0xA30)), double(reg_f(0xA34)), double(reg_f(0xA20)), double(reg_f(0xA24)), reg(0x8C0),
                 reg(0x8C4), r.desc.blend_enable, r.desc.alpha_test, r.desc.alpha_func, r.desc.alpha_ref);
    for (uint32_t c = 0; c < 2; c++) {
      // A program may have fewer than two constants or none at all, so a missing one prints zeros
      // marked "(none)" instead of being read.
      const bool have = r.constants && c < r.constants->count;
      const float* f = have ? r.constants->v[c] : nullptr;
      std::fprintf(stderr, "[uvdbg] fc%u %g %g %g %g%s\n", c, have ? double(f[0]) : 0.0, have ? double(f[1]) : 0.0,
                   have ? double(f[2]) : 0.0, have ? double(f[3]) : 0.0, have ? "" : " (none)");
    }
    const LdDrawVertices v = ld_draw_vertices();
    uint32_t shown = 0;
    walk_positions(v, [&](uint32_t vertex) {
      // walk_positions cannot be stopped early, so after four printed vertices the remaining
      // visits return without work.
      if (shown >= 4) return;
      float p[4], uv[4];
      vertex_attribute(v, vertex, 0, p);
      vertex_attribute(v, vertex, 8, uv);
      std::fprintf(stderr, "[uvdbg] v%u pos=%g,%g,%g,%g tex0=%g,%g\n", shown++, double(p[0]), double(p[1]),
                   double(p[2]), double(p[3]), double(uv[0]), double(uv[1]));
    });
    return;
  }
}

// The positions' bounds and their clip-space view through the first four constant
// rows (the usual position transform).
void strip_geometry(uint32_t prim) {
  const LdDrawVertices v = ld_draw_vertices();
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  uint32_t behind = 0, outside = 0, n = 0;
  float c[4][4];
  // The constants are copied as raw bits into floats; each of the four rows is then dotted with
  // the position to give one clip coordinate.
  std::memcpy(c, rsx_machine.transform_constants, sizeof c);
  walk_positions(v, [&](uint32_t vertex) {
    float p[4];
    vertex_attribute(v, vertex, 0, p);
    for (int k = 0; k < 3; k++) lo[k] = std::fmin(lo[k], p[k]), hi[k] = std::fmax(hi[k], p[k]);
    float q[4];
    for (int r = 0; r < 4; r++) q[r] = c[r][0] * p[0] + c[r][1] * p[1] + c[r][2] * p[2] + c[r][3] * p[3];
    n++;
    // Testing w first matters because the comparisons after it assume a positive w. For clip
    // position (3, 0, 1, 2), x exceeds w and the vertex is outside; (1, 0, 1, 2) is inside. Each
    // visit adds to at most one counter, so the inside count printed below cannot go negative.
    if (q[3] <= 0.0f)
      behind++;
    else if (std::fabs(q[0]) > q[3] || std::fabs(q[1]) > q[3] || q[2] < 0.0f || q[2] > q[3])
      outside++;
  });
  RsxIndexArrayInfo ia;
  rsx_machine_get_index_array(&rsx_machine, &ia);
  std::fprintf(stderr,
               "[a010-geom] frame=%u prim=%u positions=%u vertices=%u bounds=(%g,%g,%g)-(%g,%g,%g) index=%u:0x%X "
               "%s base_offset=0x%X base_index=%u layout=0x%04X stride=%u\n",
               ld_frame_counter, prim, v.positions, v.fetched, double(lo[0]), double(lo[1]), double(lo[2]),
               double(hi[0]), double(hi[1]), double(hi[2]), ia.location, ia.address, ia.is_32bit ? "u32" : "u16",
               rsx_machine_reg_1738(&rsx_machine), rsx_machine_reg_173c(&rsx_machine),
               v.layout ? uint32_t(v.layout->attribute_mask) : 0u, v.stride);
  for (int r = 0; r < 4; r++)
    std::fprintf(stderr, "[a010-geom] c%d %g %g %g %g\n", r, double(c[r][0]), double(c[r][1]), double(c[r][2]),
                 double(c[r][3]));
  std::fprintf(stderr, "[a010-clip] vertices=%u behind=%u outside=%u inside=%u\n", n, behind, outside,
               n - behind - outside);
}

}  // namespace

// Rows are taken only while the engine is up and the gates pass. The surface dump runs even
// without a CSV file, so LD_DRAW_DUMP works alone.
void ld_draw_csv_row(uint32_t primitive, uint32_t count, const char* outcome) {
  if (!csv_wanted() || !ld_engine_up.load(std::memory_order_acquire) || !csv_gates_pass()) return;
  if (!T.opened_once) {
    // Set before the open is tried, so a path that cannot be opened is reported once and not
    // retried on each draw.
    T.opened_once = true;
    const char* path = env_str("RSX_DRAW_CSV");
    if (path && *path) {
      T.file = std::fopen(path, "w");
      if (T.file) {
        std::fputs(kHeader, T.file);
        std::fflush(T.file);
        std::fprintf(stderr, "[live-diff] RSX_DRAW_CSV armed: %s\n", path);
      } else {
        std::fprintf(stderr, "[live-diff] cannot open RSX_DRAW_CSV: %s\n", path);
      }
    }
  }
  if (T.row_frame != ld_frame_counter) T.row_frame = ld_frame_counter, T.rows_in_frame = 0;
  racy_scope racy;  // the row reads vertices and programs in guest memory the guest may write meanwhile
  const int slot = ld_current_color_target();
  // Must come before the counter is incremented, since the dump uses the row's number within the
  // frame to decide and to name its file.
  dump_surface(slot);
  if (T.file) write_row(primitive, count, outcome, slot);
  T.rows++;
  T.rows_in_frame++;
}

// Repeats the row gates without advancing them: it reuses the last gate-file answer, so asking
// about blits does not disturb the 512-call rhythm. It also never opens the file.
FILE* ld_draw_csv_armed() {
  if (!T.file || env_set("RSX_DRAW_CSV_A010_ONLY")) return nullptr;
  const char* gate = env_str("RSX_DRAW_CSV_GATE");
  if (ld_frame_counter < env_u32("RSX_DRAW_CSV_FROM", 0) || (gate && *gate && !T.gate_open)) return nullptr;
  return T.file;
}

void ld_draw_csv_blit(uint32_t src_loc, uint32_t src_offset, uint32_t src_pitch, uint32_t dst_loc,
                      uint32_t dst_offset, uint32_t dst_pitch, uint32_t width, uint32_t height, int result) {
  FILE* f = ld_draw_csv_armed();
  if (!f) {
    // Losing the armed state restores the allowance of images, so each new armed stretch can dump
    // up to four again.
    T.blit_dumps = 0;
    return;
  }
  std::fprintf(f, "#blit,%u,%u:0x%X/%u,%u:0x%X/%u,%ux%u,gpu=%d\n", ld_frame_counter, src_loc, src_offset, src_pitch,
               dst_loc, dst_offset, dst_pitch, width, height, result);
  std::fflush(f);
  const char* dir = env_str("LD_BLIT_DUMP");
  // Images are written only for result 1. An attempt uses up the allowance even when no surface
  // holds the destination, because the counter is raised either way.
  if (result != 1 || T.blit_dumps >= 4 || !dir || !*dir) return;
  const int slot = ld_surface_holding(dst_loc, dst_offset, dst_pitch, width, height);
  if (slot >= 0) {
    char path[512];
    std::snprintf(path, sizeof path, "%s/blit_f%06u_%u_dst%08X.ppm", dir, ld_frame_counter, T.blit_dumps,
                  ld_surfaces[slot].offset);
    ld_write_ppm(path, &ld_surfaces[slot]);
  }
  T.blit_dumps++;
}

// Depends only on the file being open; the frame and gate-file conditions used for blits are not
// applied to clears.
void ld_draw_csv_clear(uint32_t surface_offset, uint32_t mask) {
  if (!T.file) return;
  std::fprintf(T.file, "#clear,%u,0x%X,mask=0x%02X,scissor=0x%08X/0x%08X,cmask=0x%08X,argb=0x%08X\n", ld_frame_counter,
               surface_offset, mask, ld_reg(0x8C0), ld_reg(0x8C4), ld_reg(0x324), ld_reg(0x1D90));
  std::fflush(T.file);
}

void ld_draw_csv_depth_resolve(uint32_t src_loc, uint32_t src_offset, uint32_t dst_loc, uint32_t dst_offset,
                               uint32_t width, uint32_t height) {
  FILE* f = ld_draw_csv_armed();
  if (!f) return;
  std::fprintf(f, "#depth-resolve,%u,%u:0x%X,%u:0x%X,%ux%u\n", ld_frame_counter, src_loc, src_offset, dst_loc, dst_offset,
               width, height);
  std::fflush(f);
}

// One cached switch covers all three traces, so a normal draw pays for a single test. Each trace
// then checks its own variable and limit.
void ld_draw_traces(const LdProgramResult& programs) {
  static const env_cached<int> any{
      [] { return env_set("LD_TRACE_PSO") || env_set("LD_UNITS") || env_set("LD_UVDBG") ? 1 : 0; }};
  if (!any.get()) [[likely]]
    return;
  racy_scope racy;  // the traces read guest memory as the draw does
  pso_trace(programs);
  units_trace();
  uvdbg_trace(programs);
}

bool ld_strip_geometry_trace_on() { return env_set("RSX_A010_GEOM"); }

void ld_draw_strip_traces(uint32_t primitive, uint32_t target_slot) {
  if (primitive != 6) return;
  const LdDrawVertices v = ld_draw_vertices();
  // Both strip traces apply to draws of primitive 6 with exactly 270 positions; anything else
  // leaves before guest memory is read.
  if (v.positions != 270) return;
  racy_scope racy;  // the traces read guest memory as the draw does
  if (ld_strip_geometry_trace_on() && T.strip_geometry_count < 8) {
    T.strip_geometry_count++;
    strip_geometry(primitive);
  }
  // The slot is compared with kLdSurfaces before it indexes ld_surfaces, and the key is hashed
  // only after these cheaper tests pass. The message is printed once until the next reset.
  if (T.world_ready_done || target_slot >= kLdSurfaces || ld_surfaces[target_slot].offset != 0x1800000) return;
  uint64_t key = program_key_hash();
  // The expected key is a writable global, so code outside can substitute the key of its own draw.
  if (key != ld_test_world_ready_key) return;
  T.world_ready_done = true;
  std::fprintf(stderr, "[a010-world-ready] frame=%u surface=0x%X pso=%016llx vertices=%u\n", ld_frame_counter,
               ld_surfaces[target_slot].offset, ull(key), v.fetched);
}

void ld_vtex_trace(uint32_t txl_mask, uint32_t bound_mask, uint32_t start, uint32_t instructions) {
  if (!env_set("RSX_VTEX_TRACE") || T.vtex_count >= 32) return;
  T.vtex_count++;
  std::fprintf(stderr, "[vtex] TXL shader has no supported binding txl=0x%X bound=0x%X start=%u instrs=%u\n", txl_mask,
               bound_mask, start, instructions);
  for (uint32_t u = 0; u < 4; u++) {
    // Only the units the shader samples, out of the first four, are printed. Their registers lie
    // 32 bytes apart, so unit 2 starts at 0x940.
    if (!(txl_mask & (1u << u))) continue;
    const uint32_t b = 0x900 + 32 * u;
    std::fprintf(stderr, "[vtex] raw u%u off=%08X fmt=%08X wrap=%08X ctl0=%08X ctl3=%08X filter=%08X rect=%08X\n", u,
                 reg(b), reg(b + 4), reg(b + 8), reg(b + 12), reg(b + 16), reg(b + 20), reg(b + 24));
  }
}

// Clearing opened_once lets the next row open the CSV again, and since it is opened with "w", the
// earlier contents are replaced. The file must be closed before T is overwritten, or its handle
// would be lost.
void ld_draw_trace_reset() {
  if (T.file) std::fclose(T.file);
  T = TraceState{};
  // No real frame is expected to carry this number, so the first row after a reset starts its
  // frame count afresh.
  T.row_frame = ~0u;
  T.gate_open = true;
}
