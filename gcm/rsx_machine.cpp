// The register file: each write is a bounds check, a counter and a store; the few
// method groups that build state over several writes or make the RSX act are found
// through one table of 128-byte groups. Decoding waits for the accessors.
#include "gcm/rsx_machine.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <bit>
#include <cstring>

#include "core/env.h"
#include "core/report.h"

namespace {

// Applies method writes to an RsxMachine and lets a renderer read the result back. A write is
// stored and counted first; its block's group then moves a serial, converts an immediate value,
// fills the constant or program store, or calls a hook. Converted attributes land back in the
// registers at 0x1C00, so the getters find one float form whatever format was written. The load
// registers 0x1EFC and 0x1E9C must be written before the constant or program words they place.
// rsx_machine_init has to run before the first write, as serials, hooks and registers start from
// its zeroed state.
constexpr uint32_t kOne = 0x3F800000u;  // 1.0f

// The first three values are shared with the inline rsx_machine_write, which handles them itself
// and sends anything above kRsxGroupTexture here. A group that needs its own handling must
// therefore come after kTexture.
enum Group : uint8_t {
  kPlain = kRsxGroupPlain,
  kVertex = kRsxGroupVertex,
  kTexture = kRsxGroupTexture,
  kImmediate,
  kConstants,
  kProgram,
  kActions,
  kFourFloat,
  kLoads
};

}  // namespace

constexpr std::array<uint8_t, 512> rsx_machine_groups = [] {
  std::array<uint8_t, 512> g{};
  for (uint32_t r : {0x0A80u, 0x1500u, 0x1580u, 0x1880u, 0x1900u, 0x1980u, 0x1E00u}) g[r >> 7] = kImmediate;
  g[0x1F00 >> 7] = kConstants;
  g[0x0B80 >> 7] = kProgram;
  for (uint32_t r : {0x1800u, 0x1D80u, 0xE900u}) g[r >> 7] = kActions;
  // This block holds attributes 0-7. It has its own group because 0x1C0C, the last word of
  // attribute 0, completes a vertex; attributes 8-15 at 0x1C80 need no such test and are plain
  // vertex writes.
  g[0x1C00 >> 7] = kFourFloat;
  g[0x1E80 >> 7] = kLoads;
  // The blocks of the other registers the vertex fetch reads (with their neighbours).
  for (uint32_t r : {0x1680u, 0x1700u, 0x1C80u, 0x1F80u}) g[r >> 7] = kVertex;
  for (uint32_t r : {0x1A00u, 0x1A80u, 0x1B00u, 0x1B80u}) g[r >> 7] = kTexture;
  return g;
}();

namespace {

// Sets one component of attribute a's immediate value; it counts as a write.
void set_attr(RsxMachine* m, uint32_t a, uint32_t c, uint32_t bits) {
  // Four registers per attribute: a = 3, c = 1 gives 0x700 + 13 = 0x70D, which is method offset
  // 0x1C34.
  uint32_t i = (0x1C00 >> 2) + 4 * a + c;
  m->regs[i] = bits;
  m->write_counts[i]++;
  m->vertex_serial++;
}
void set_attr4(RsxMachine* m, uint32_t a, float x, float y, float z, float w) {
  set_attr(m, a, 0, std::bit_cast<uint32_t>(x));
  set_attr(m, a, 1, std::bit_cast<uint32_t>(y));
  set_attr(m, a, 2, std::bit_cast<uint32_t>(z));
  set_attr(m, a, 3, std::bit_cast<uint32_t>(w));
}
// Keeps the low 16 bits and reads them as signed, so 0xFFFF becomes -1. Callers shift the upper
// half down first.
float s16(uint32_t v) { return float(int16_t(uint16_t(v))); }

// Converts an immediate-format write; answers true for the last word of attribute 0.
bool immediate(RsxMachine* m, uint32_t r, uint32_t x) {
  // One float per attribute: y, z and w take the defaults 0, 0, 1, so nothing remains from an
  // earlier, wider write.
  if (r >= 0x1E40 && r <= 0x1E7C) {
    uint32_t a = (r - 0x1E40) >> 2;
    set_attr(m, a, 0, x);
    set_attr(m, a, 1, 0);
    set_attr(m, a, 2, 0);
    set_attr(m, a, 3, kOne);
    return r == 0x1E40;
  }
  // Two floats, 8 bytes per attribute: 0x189C is attribute 3, component 1. The first word also
  // resets z and w, so the pair must arrive in order for a vertex to be complete at 0x1884.
  if (r >= 0x1880 && r <= 0x18FC) {
    uint32_t a = (r - 0x1880) >> 3, k = (r >> 2) & 1;
    set_attr(m, a, k, x);
    if (k == 0) {
      set_attr(m, a, 2, 0);
      set_attr(m, a, 3, kOne);
    }
    return r == 0x1884;
  }
  if (r >= 0x1500 && r <= 0x15FC) {
    uint32_t a = (r - 0x1500) >> 4, k = (r >> 2) & 3;
    // Three floats sit in a 16-byte stride; the fourth word of each stride carries no component
    // and changes no attribute.
    if (k == 3) return false;
    set_attr(m, a, k, x);
    if (k == 0) set_attr(m, a, 3, kOne);
    return r == 0x1508;
  }
  // Two signed 16-bit values in one word, x in the low half, converted without scaling.
  if (r >= 0x1900 && r <= 0x193C) {
    uint32_t a = (r - 0x1900) >> 2;
    set_attr4(m, a, s16(x), s16(x >> 16), 0.0f, 1.0f);
    return r == 0x1900;
  }
  if (r >= 0x1940 && r <= 0x197C) {
    uint32_t a = (r - 0x1940) >> 2;
    set_attr4(m, a, float(x & 0xFF) / 255.0f, float((x >> 8) & 0xFF) / 255.0f, float((x >> 16) & 0xFF) / 255.0f,
              float(x >> 24) / 255.0f);
    return r == 0x1940;
  }
  float scale;
  uint32_t base;
  if (r >= 0x1980 && r <= 0x19FC) {
    scale = 1.0f, base = 0x1980;
  } else if (r >= 0x0A80 && r <= 0x0AFC) {
    // The factor is 1/32767, so 32767 maps to 1.0; the 0x1980 form keeps the integer value.
    scale = 3.0518509e-05f, base = 0x0A80;
  } else {
    return false;
  }
  // Each attribute takes two words: the first sets x and y, the second z and w. Attribute 0 is
  // therefore complete at base + 4.
  uint32_t a = (r - base) >> 3, k = (r >> 2) & 1;
  set_attr(m, a, 2 * k, std::bit_cast<uint32_t>(s16(x) * scale));
  set_attr(m, a, 2 * k + 1, std::bit_cast<uint32_t>(s16(x >> 16) * scale));
  return r == base + 4;
}

// The inclusive slot range to log, taken from "first,last"; logging stays off unless both numbers
// parse.
struct ConstLog {
  bool on;
  uint32_t first, last;
};
const env_cached<ConstLog> const_log{[] {
  const char* v = env_str("RSX_CONST_LOG");
  ConstLog c{false, 0, 0};
  int a = 0, b = 0;
  if (v && std::sscanf(v, "%d,%d", &a, &b) == 2) c = {true, uint32_t(a), uint32_t(b)};
  return c;
}};

void constant(RsxMachine* m, uint32_t r, uint32_t x) {
  static report_cap lines{400};
  uint32_t load = m->regs[0x1EFC >> 2];
  // In 64 bits: a load slot near 2^32 must not wrap onto a low slot.
  uint64_t slot = uint64_t((r - 0x1F00) >> 4) + load;
  // The load register is not advanced by constant words, so one load reaches eight slots through
  // 0x1F00-0x1F7C. With load 510, 0x1F14 writes slot 511 component 1, and 0x1F20 would be slot 512
  // and is dropped without moving the serial.
  if (slot > 511) return;
  uint32_t c = (r >> 2) & 3;
  m->transform_constants[slot][c] = x;
  m->constant_serial++;
  const ConstLog& log = const_log.get();
  if (log.on && slot >= log.first && slot <= log.last && lines.take())
    std::fprintf(stderr, "[const-load] c[%u].%c = 0x%08X (method 0x%04X id=%u)\n", uint32_t(slot), "xyzw"[c], x, r,
                 load);
}

// Runs after the caller has stored the register and moved its serials, so a hook that reads the
// machine sees the write that triggered it.
void actions(RsxMachine* m, uint32_t r, uint32_t x) {
  LiveDrawHooks& h = m->hooks;
  switch (r) {
    case 0x1808:
      // A non-zero value opens a primitive and starts with an empty inline buffer; zero closes it.
      if (x) {
        m->in_begin = 1;
        m->primitive = x;
        m->inline_bytes = 0;
        if (h.begin) h.begin(h.context, m, x);
      } else {
        m->in_begin = 0;
        // The gathered bytes are handed over before the end hook, and the count is cleared
        // afterwards because the hook is given the live buffer, not a copy.
        if (m->inline_bytes > 0 && h.inline_array) h.inline_array(h.context, m, m->inline_data, m->inline_bytes);
        m->inline_bytes = 0;
        if (h.end) h.end(h.context, m);
      }
      return;
    case 0x1814:
      // The low 24 bits are the first element and the top 8 the count less one: 0x05000010 means
      // first 16, count 6.
      if (h.draw_arrays) h.draw_arrays(h.context, m, x & 0xFFFFFF, (x >> 24) + 1);
      return;
    case 0x1824:
      if (h.draw_indexed) h.draw_indexed(h.context, m, x & 0xFFFFFF, (x >> 24) + 1);
      return;
    case 0x1818:
      // A word that would pass the 65536-byte buffer is dropped together with everything gathered
      // so far, and inline_drops counts the event.
      if (m->inline_bytes + 4 > kRsxInlineBytes) {
        m->inline_bytes = 0;
        m->inline_drops++;
        return;
      }
      // Bytes are stored most significant first, whatever the host's order: 0x11223344 becomes 11
      // 22 33 44.
      m->inline_data[m->inline_bytes + 0] = uint8_t(x >> 24);
      m->inline_data[m->inline_bytes + 1] = uint8_t(x >> 16);
      m->inline_data[m->inline_bytes + 2] = uint8_t(x >> 8);
      m->inline_data[m->inline_bytes + 3] = uint8_t(x);
      m->inline_bytes += 4;
      return;
    case 0xE920:
    case 0xE924:
    case 0xE944:
      if (h.flip) h.flip(h.context, m, x);
      return;
    case 0x1D94:
      if (h.clear) h.clear(h.context, m, x);
      return;
    default:
      return;
  }
}

// Outside a begin/end pair an attribute 0 write just sets the current value; no vertex is emitted.
void immediate_vertex(RsxMachine* m) {
  if (m->in_begin && m->hooks.immediate_vertex) m->hooks.immediate_vertex(m->hooks.context, m);
}

}  // namespace

void rsx_machine_init(RsxMachine* m, const LiveDrawHooks* hooks) {
  static std::atomic<uint64_t> instances{0};
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  // The counter outlives the memset, so a machine initialised again gets a new instance although
  // its serials restart at zero. Relaxed order is enough because the number only has to be unique.
  m->instance = instances.fetch_add(1, std::memory_order_relaxed) + 1;
  if (hooks) m->hooks = *hooks;
  m->regs[0x324 >> 2] = 0x01010101u;
  m->regs[0x1834 >> 2] = 0x901u;
  m->regs[0x1D8C >> 2] = 0xFFFFFF00u;
}

void rsx_machine_write_other(RsxMachine* m, uint32_t method, uint32_t x) {
  // Clears the two low bits but keeps bits 16-19, so an offset such as 0x12344 is caught by the
  // range test instead of aliasing a low register.
  uint32_t r = method & 0xFFFFC;
  if (r > 0xFFFC) [[unlikely]] {
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[rsx-dispatch] method 0x%05X (arg 0x%08X) out of range -- dropped\n", method, x);
    return;
  }
  uint32_t i = r >> 2;
  m->write_counts[i]++;
  // Stored before the dispatch, since the handlers below and the hooks read registers back.
  m->regs[i] = x;
  switch (rsx_machine_groups[r >> 7]) {
    case kPlain:
      m->state_serial++;
      return;
    case kVertex:
      m->vertex_serial++;
      return;
    case kTexture:
      m->texture_serial++;
      return;
    case kFourFloat:
      m->vertex_serial++;
      if (r == 0x1C0C) immediate_vertex(m);
      return;
    case kImmediate:
      m->state_serial++;  // the blocks hold a few registers of other kinds
      if (immediate(m, r, x)) immediate_vertex(m);
      return;
    case kConstants:
      constant(m, r, x);
      return;
    case kProgram: {
      // The register 0x1E9C doubles as the write cursor. The word's place comes from the method
      // offset, and the fourth word moves the cursor on: starting at 10, 0xB80-0xB8C fill slot 10
      // and 0xB90 starts slot 11. At 544 and above words are dropped.
      uint32_t n = m->regs[0x1E9C >> 2];
      if (n >= kRsxProgramSlots) return;
      uint32_t w = (r >> 2) & 3;
      m->transform_program[n][w] = x;
      m->program_serial++;
      if (w == 3) m->regs[0x1E9C >> 2] = n + 1;
      return;
    }
    case kLoads:
      // The load slots of the program store and the constants: only where the next
      // words go, which no draw reads.
      if (r != 0x1E9C && r != 0x1EFC) m->state_serial++;
      return;
    case kActions:
      // Unsigned subtraction makes one comparison cover both ends: offsets below 0x1840 wrap to
      // large values and fail.
      if (r - 0x1840 < 0x40) m->texture_serial++;  // the units' third control words
      if (r != 0x1808 && r != 0x1814 && r != 0x1818 && r != 0x1824) m->state_serial++;
      actions(m, r, x);
      return;
  }
}

// Accessors.

namespace {
uint32_t reg(const RsxMachine* m, uint32_t off) { return m->regs[off >> 2]; }
}  // namespace

uint32_t rsx_machine_get_clear_color(const RsxMachine* m) { return reg(m, 0x1D90); }
uint32_t rsx_machine_get_zstencil_clear(const RsxMachine* m) { return reg(m, 0x1D8C); }

void rsx_machine_get_surface(const RsxMachine* m, RsxSurfaceInfo* o) {
  // Every field is set below.
  uint32_t s = reg(m, 0x208), hr = reg(m, 0x200), vr = reg(m, 0x204);
  // Modes 3, 4 and 5 double the width, and 4 and 5 also the height, as the second test compares
  // the mode's upper three bits with 2. In mode 4 a 640x360 clip is reported as 1280x720 with 2x2
  // samples.
  uint32_t aa = (s >> 12) & 15;
  uint32_t h = (aa == 3 || aa == 4 || aa == 5) ? 1 : 0;
  uint32_t v = ((s >> 13) & 7) == 2 ? 1 : 0;
  o->color_format = s & 31;
  o->depth_format = (s >> 5) & 7;
  o->surface_type = (s >> 8) & 15;
  o->clip_x = (hr & 0xFFFF) << h;
  o->clip_y = (vr & 0xFFFF) << v;
  o->clip_width = (hr >> 16) << h;
  o->clip_height = (vr >> 16) << v;
  // The four targets' registers are not evenly spaced, so each is looked up by target index.
  static constexpr uint32_t kOffsets[4] = {0x210, 0x218, 0x288, 0x28C}, kPitches[4] = {0x20C, 0x21C, 0x280, 0x284},
                            kDmas[4] = {0x194, 0x18C, 0x1B4, 0x1B8};
  for (int t = 0; t < 4; t++) {
    o->color_offset[t] = reg(m, kOffsets[t]);
    o->color_pitch[t] = reg(m, kPitches[t]);
    o->color_in_main[t] = reg(m, kDmas[t]) == 0xFEED0001u;
  }
  o->color_target = reg(m, 0x220);
  o->depth_offset = reg(m, 0x214);
  o->depth_pitch = reg(m, 0x22C);
  o->depth_in_main = reg(m, 0x198) == 0xFEED0001u;
  o->antialias = aa;
  o->sample_x = 1 + h;
  o->sample_y = 1 + v;
}

void rsx_machine_get_viewport(const RsxMachine* m, RsxViewportInfo* o) {
  *o = RsxViewportInfo{};
  uint32_t h = reg(m, 0xA00), v = reg(m, 0xA04);
  o->x = h & 0xFFFF;
  o->y = v & 0xFFFF;
  o->width = h >> 16;
  o->height = v >> 16;
  for (uint32_t k = 0; k < 4; k++) {
    o->scale[k] = reg(m, 0xA30 + 4 * k);
    o->offset[k] = reg(m, 0xA20 + 4 * k);
  }
}

void rsx_machine_get_vertex_array(const RsxMachine* m, uint32_t i, RsxVertexArrayInfo* o) {
  *o = RsxVertexArrayInfo{};
  // An index past the last array leaves the output all zero.
  if (i > 15) return;
  uint32_t f = reg(m, 0x1740 + 4 * i), off = reg(m, 0x1680 + 4 * i);
  *o = {f & 7, (f >> 4) & 15, (f >> 8) & 255, f >> 16, off & 0x7FFFFFFF, off >> 31};
}

void rsx_machine_get_texture(const RsxMachine* m, uint32_t i, RsxTextureInfo* o) {
  if (i > 15) {
    *o = RsxTextureInfo{};
    return;
  }
  uint32_t b = 0x1A00 + 32 * i, w[8];
#pragma GCC unroll 8
  for (uint32_t k = 0; k < 8; k++) w[k] = reg(m, b + 4 * k);
  // The third control word lies in a separate bank, 4 bytes per unit, and supplies the pitch (low
  // 20 bits) and the depth (top 12).
  uint32_t c3 = reg(m, 0x1840 + 4 * i);
  *o = {w[3] >> 31,       w[0] & 0x7FFFFFFF, (w[1] & 3) == 2, (w[1] >> 8) & 255, (w[1] >> 4) & 15, (w[1] >> 2) & 1,
        w[1] >> 16,       w[6] >> 16,        w[6] & 0xFFFF,   c3 & 0xFFFFF,      c3 >> 20,         w[2],
        w[4],             w[5],              w[3],            w[7]};
}

uint32_t rsx_machine_texture_units(const RsxMachine* m) {
  uint32_t mask = 0;
#pragma GCC unroll 16
  // Takes bit 31 of each unit's fourth word, the same bit rsx_machine_get_texture reports as
  // enabled; units 0 and 3 give 0x9.
  for (uint32_t i = 0; i < 16; i++) mask |= (reg(m, 0x1A0C + 32 * i) >> 31) << i;
  return mask;
}

void rsx_machine_get_vertex_texture(const RsxMachine* m, uint32_t i, RsxVertexTextureInfo* o) {
  *o = RsxVertexTextureInfo{};
  if (i > 3) return;
  // Same 32-byte layout as the fragment units, except that pitch and depth come from word 4 of the
  // block itself.
  uint32_t b = 0x900 + 32 * i, w[8];
  for (uint32_t k = 0; k < 8; k++) w[k] = reg(m, b + 4 * k);
  *o = {w[3] >> 31,    w[0] & 0x7FFFFFFF, (w[1] & 3) == 2, (w[1] >> 8) & 255, (w[1] >> 4) & 15,
        (w[1] >> 2) & 1, w[1] >> 16,      w[6] >> 16,      w[6] & 0xFFFF,     w[4] & 0xFFFFF,
        w[4] >> 20,    w[2],              w[5],            w[3],              w[7]};
  // The vertex units sample a one-dimensional texture as a row of height 1.
  if (o->dimension == 1 && !o->cube_map) {
    o->dimension = 2;
    o->height = 1;
  }
}

uint32_t rsx_machine_reg_1738(const RsxMachine* m) { return reg(m, 0x1738); }
uint32_t rsx_machine_reg_173c(const RsxMachine* m) { return reg(m, 0x173C); }

uint32_t rsx_machine_get_fragment_program(const RsxMachine* m, uint32_t* in_main) {
  uint32_t v = reg(m, 0x8E4);
  // The low two bits choose the location and are not part of the offset: 0x00123402 gives 0x123400
  // in main memory. in_main may be null.
  if (in_main) *in_main = (v & 3) == 2;
  return v & ~3u;
}
uint32_t rsx_machine_get_shader_control(const RsxMachine* m) { return reg(m, 0x1D60); }
uint32_t rsx_machine_get_vp_start(const RsxMachine* m) { return reg(m, 0x1EA0); }
uint32_t rsx_machine_restart_enabled(const RsxMachine* m, uint32_t indices_32bit) {
  // A 16-bit index can never equal a restart value above 0xFFFF, so restart counts as off in that
  // case.
  return reg(m, 0x1DAC) != 0 && (indices_32bit != 0 || reg(m, 0x1DB0) <= 0xFFFF);
}
uint32_t rsx_machine_get_restart_index(const RsxMachine* m) { return reg(m, 0x1DB0); }

void rsx_machine_get_vertex_constant(const RsxMachine* m, uint32_t i, float out[4]) {
  out[0] = out[1] = out[2] = 0.0f;
  out[3] = 1.0f;
  if (i > 15) return;
  const uint32_t* w = &m->regs[(0x1C00 >> 2) + 4 * i];
  // Four zero words, as in a freshly initialised machine, read as the default 0, 0, 0, 1.
  if ((w[0] | w[1] | w[2] | w[3]) == 0) return;
  for (int k = 0; k < 4; k++) out[k] = std::bit_cast<float>(w[k]);
}

void rsx_machine_get_index_array(const RsxMachine* m, RsxIndexArrayInfo* o) {
  // Bits 4-11 hold the index type, where zero means 32-bit; the low four bits are the location.
  uint32_t f = reg(m, 0x1820);
  *o = {reg(m, 0x181C), f & 15, ((f >> 4) & 0xFF) == 0};
}
