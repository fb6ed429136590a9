// The program stage: transform-program analysis, the fragment program from guest
// memory, the pipeline description and key, and the pipeline cache.
#include "render_live/ld_programs.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/env.h"
#include "core/report.h"
#include "core/tsan_racy.h"
#include "gcm/vp_translate.h"
#include "render_live/ld_depth.h"
#include "render_live/ld_bind.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_draw_trace.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_pso.h"
#include "render_live/live_draw.h"

namespace {

constexpr uint64_t kC1 = 0x9FFAAC085635BC91ull, kC2 = 0x08A97B0004E7FEABull;
constexpr uint32_t kFpWindow = 0x10000;

uint32_t reg(uint32_t off) { return ld_reg(off); }

struct LdFpMemo {
  uint32_t location, offset, length, buffered;
  uint32_t window;  // the window its length was found in
  uint64_t vp_hash, hash;
  uint64_t content;  // quick_hash of bytes: most entries that differ are passed over on it
  uint8_t bytes[4096];
};

// A word-wise hash of the first n bytes, cheaper than comparing them with every entry.
uint64_t quick_hash(const uint8_t* p, uint32_t n) {
  uint64_t h = n;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * kC1;
    h ^= h >> 29;
  }
  for (; i < n; i++) h = (h ^ p[i]) * kC2;
  return h;
}

std::unique_ptr<LdVpMemo[]> g_vp_memo;  // 16 entries, then the scratch entry
uint32_t g_vp_next;
uint64_t g_vp_builds;
// The entry the last lookup found: while no program word has been written since and
// the entry was not built again, the same start finds it again.
struct VpLast {
  const LdVpMemo* entry;
  uint64_t built, instance, serial;
  uint32_t start;
} g_vp_last;
std::unique_ptr<LdFpMemo[]> g_fp_memo;  // 32 entries
uint32_t g_fp_next;
// The entries at one program's place (location, offset, transform program, mode and
// a window holding them), kept up to date as entries are replaced: a draw at the place
// of the draw before looks at its candidates only.
struct FpPlace {
  bool valid;
  uint32_t location, offset, buffered, window;
  uint64_t vp_hash;
  uint32_t entries;  // bit i: entry i is a candidate
} g_fp_place;
// Each entry's length and content hash, side by side for the candidates' scan.
struct FpHeads {
  uint32_t length[32];
  uint64_t content[32];
} g_fp_heads;
bool at_place(const LdFpMemo& e, const FpPlace& p) {
  return e.length && e.location == p.location && e.offset == p.offset && e.vp_hash == p.vp_hash &&
         e.buffered == p.buffered && e.length <= p.window;
}
// The entry holding the bytes of the program the last lookup found (null: none), and
// the entry whose bytes g_fp_constants was collected from (null: unknown).
const LdFpMemo* g_fp_found;
const LdFpMemo* g_constants_from;
struct PsoEntry {
  uint64_t key;
  GpuPipelineState* pso;
};
std::vector<PsoEntry> g_psos;
FpConstants g_fp_constants;

struct BailFlags {
  uint32_t vp_range, vp_empty, fp_resolve, fp_zero, fp_mapped, fp_consts, hash_zero, cache_full;
} g_bail;

bool memo_on() {
  static const env_cached<int> off{[] { return env_set("LD_NO_PROGRAM_MEMO") ? 1 : 0; }};
  return !off.get();
}

void* resolve(uint32_t is_main, uint32_t offset, uint32_t size) { return ld_resolve(is_main, offset, size); }

// The largest window from offset (64 KiB, halved down to 16 bytes) that one resolver
// call vouches for: the program is never read past it.
const uint8_t* fp_window(uint32_t is_main, uint32_t offset, uint32_t* size) {
  for (uint32_t n = kFpWindow; n >= 16; n /= 2) {
    if (uint64_t(offset) + n > 0x100000000ull) continue;
    if (auto* p = static_cast<const uint8_t*>(resolve(is_main, offset, n))) {
      *size = n;
      return p;
    }
  }
  *size = 0;
  return nullptr;
}

uint64_t fnv_program(const uint8_t* p, uint32_t n, uint64_t h) { return ld_fnv(p, n, h); }

bool vp_uses_constant(const uint32_t* w, uint32_t* index, bool* relative) {
  bool reads = ((w[2] >> 23) & 3) == 3 || ((w[2] >> 6) & 3) == 3 || ((w[3] >> 21) & 3) == 3;
  if (!reads) return false;
  *relative = (w[3] >> 1) & 1;
  *index = (w[1] >> 12) & 0x1FF;
  return true;
}

void build_vp_entry(LdVpMemo* e, uint32_t start, const uint32_t* words, uint32_t count) {
  e->count = 0;
  e->start = start;
  uint32_t scan[2];
  e->input_mask = vp_scan_registers(words, count * 16, scan) == int(count) ? scan[0] : 0xFFFF;
  e->tex_mask = 0;
  e->lowest = 512, e->highest = 0, e->relative = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t* w = words + 4 * i;
    if (((w[1] >> 22) & 31) == 25) e->tex_mask |= 1u << ((w[2] >> 8) & 3);
    uint32_t index;
    bool rel;
    if (!vp_uses_constant(w, &index, &rel)) continue;
    if (rel) {
      e->relative = 1;
    } else {
      e->lowest = index < e->lowest ? index : e->lowest;
      e->highest = index > e->highest ? index : e->highest;
    }
  }
  e->hash = ld_fnv(words, size_t(count) * 16, kFpHashBasis);
  std::memcpy(e->words, words, size_t(count) * 16);
  e->built = ++g_vp_builds;
  e->count = count;
}

uint32_t shader_control_used() {
  static const env_cached<int> autoc{[] { return env_set("RSX_FP_CTRL_AUTO") ? 1 : 0; }};
  return autoc.get() ? 0xFFFFFFFFu : rsx_machine_get_shader_control(&rsx_machine);
}

uint32_t vp_words_of(uint32_t start, const uint32_t** words) {
  *words = &rsx_machine.transform_program[start][0];
  return vp_instruction_count(*words, 8704 - 16 * start);
}

// Fragment program found and hashed; false after its bail.
struct FpFound {
  uint32_t location, offset, length, window;
  const uint8_t* p;
  uint64_t hash;
  bool collected;  // its inline constants are in g_fp_constants
};

bool find_fp(uint64_t vp_hash, bool buffered, FpFound* f) {
  racy_scope racy;  // the program lies in guest memory the guest may rewrite meanwhile
  f->collected = false;
  uint32_t in_main = 0;
  f->offset = rsx_machine_get_fragment_program(&rsx_machine, &in_main);
  f->location = in_main ? 2 : 1;
  f->p = fp_window(in_main, f->offset, &f->window);
  g_fp_found = nullptr;
  if (!f->p) {
    ld_pso_bail(&g_bail.fp_resolve, "fragment program address does not resolve to guest memory");
    return false;
  }
  // Entries at this program's place: the candidates for a hit, and in buffered mode
  // for a hash (it reads the instruction words only, not the inline constants).
  uint32_t candidates = 0;
  uint32_t hashed = 0;
  uint64_t content = 0;  // quick_hash of the first hashed bytes
  if (memo_on()) {
    FpPlace& place = g_fp_place;
    if (!place.valid || place.location != f->location || place.offset != f->offset || place.vp_hash != vp_hash ||
        place.buffered != uint32_t(buffered) || place.window != f->window) {
      place = {true, f->location, f->offset, uint32_t(buffered), f->window, vp_hash, 0};
      for (uint32_t i = 0; i < 32; i++)
        if (at_place(g_fp_memo[i], place)) place.entries |= 1u << i;
    }
    // The candidates of one length at a time, by their content hashes.
    for (uint32_t left = place.entries; left;) {
      const uint32_t length = g_fp_heads.length[__builtin_ctz(left)];
      content = quick_hash(f->p, length), hashed = length;
      uint32_t of_length = 0, matching = 0;
      for (uint32_t m = left; m; m &= m - 1) {
        const uint32_t i = uint32_t(__builtin_ctz(m));
        if (g_fp_heads.length[i] != length) continue;
        of_length |= 1u << i;
        if (g_fp_heads.content[i] == content) matching |= 1u << i;
      }
      left &= ~of_length;
      for (uint32_t m = of_length & matching; m; m &= m - 1) {
        const LdFpMemo& e = g_fp_memo[__builtin_ctz(m)];
        if (std::memcmp(e.bytes, f->p, e.length) != 0) continue;
        ld.memo_fp_hits++;
        f->hash = e.hash;
        f->length = e.length;
        g_fp_found = &e;
        return true;
      }
    }
    candidates = place.entries;
  }
  ld.memo_fp_misses++;
  g_fp_found = g_constants_from = nullptr;
  // In buffered mode an entry with the same instruction words (found in the same
  // window) has this program's length and hash, whatever its inline constants hold;
  // its constants are collected on the way.
  const LdFpMemo* same = nullptr;
  for (uint32_t left = buffered ? candidates : 0; left && !same; left &= left - 1) {
    const LdFpMemo& e = g_fp_memo[__builtin_ctz(left)];
    if (e.window == f->window && fp_same_instructions(e.bytes, f->p, e.length, &g_fp_constants)) same = &e;
  }
  if (same) {
    f->length = same->length;
    f->hash = same->hash;
    f->collected = true;
  } else {
    f->length = fp_program_length(f->p, f->window);
  }
  if (f->length == 0) {
    // An end marker past the part that resolves: the program is not fully mapped.
    if (f->window < kFpWindow) {
      ld_pso_bail(&g_bail.fp_mapped, "fragment program is not fully mapped in guest memory");
    } else if (env_set("LD_PSO_DBG") && !g_bail.fp_zero) {
      char msg[256];
      std::snprintf(msg, sizeof msg,
                    "fragment program size reads as zero: reg=0x%08X -> loc=%u off=0x%08X, first words %08X %08X "
                    "%08X %08X",
                    reg(0x8E4), f->location, f->offset, fp_word(f->p), fp_word(f->p + 4), fp_word(f->p + 8),
                    fp_word(f->p + 12));
      ld_pso_bail(&g_bail.fp_zero, msg);
      uint32_t nz = 0;
      while (nz < f->window && f->p[nz] == 0) nz++;
      if (nz < f->window)
        std::fprintf(stderr, "[pso-bail]   first non-zero byte at +0x%X -- the region is populated, the offset is wrong\n",
                     nz);
      else
        std::fprintf(stderr, "[pso-bail]   64 KB from here is entirely zero -- nothing ever wrote this buffer\n");
    }
    return false;
  }
  if (!same)
    f->hash = buffered ? fp_program_hash(f->p, f->length, vp_hash) : fnv_program(f->p, f->length, vp_hash);
  if (memo_on() && f->length <= 4096) {
    const uint32_t n = g_fp_next;
    LdFpMemo& e = g_fp_memo[n];
    g_fp_next = (g_fp_next + 1) % 32;
    e.length = 0;
    e.location = f->location, e.offset = f->offset, e.vp_hash = vp_hash, e.buffered = buffered, e.hash = f->hash;
    e.window = f->window;
    std::memcpy(e.bytes, f->p, f->length);
    // The hash of the same bytes if the scan took one (a write meanwhile makes the
    // entry one that is never hit, not a wrong hit: hits compare the bytes).
    e.content = hashed == f->length ? content : quick_hash(e.bytes, f->length);
    e.length = f->length;
    g_fp_heads.length[n] = e.length, g_fp_heads.content[n] = e.content;
    g_fp_place.entries &= ~(1u << n);
    if (at_place(e, g_fp_place)) g_fp_place.entries |= 1u << n;
    g_fp_found = &e;
  }
  return true;
}

uint64_t mix(uint64_t h, uint64_t v, uint64_t c) { return (h ^ v) * c; }
uint64_t fnv_u32(uint64_t h, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return ld_fnv(b, 4, h);
}

// units: the enabled fragment units.
void unnormalised_table(uint32_t units, uint32_t* mask, FpTextureSize sizes[16]) {
  *mask = 0;
  std::memset(sizes, 0, sizeof(FpTextureSize) * 16);
  for (uint32_t left = units; left; left &= left - 1) {
    const uint32_t u = uint32_t(__builtin_ctz(left));
    // Only unnormalised formats are decoded.
    if (!(rsx_machine_reg(&rsx_machine, 0x1A04 + 32 * u) >> 8 & 0x40)) continue;
    RsxTextureInfo t;
    rsx_machine_get_texture(&rsx_machine, u, &t);
    if (!t.enabled || !(t.format & 0x40) || !t.width || !t.height) continue;
    *mask |= 1u << u;
    sizes[u] = {t.width, t.height, 0};
    // A depth texture read from a tracked zeta buffer samples its snapshot.
    if ((t.format & ~0x60u) != 0x90) continue;
    for (uint32_t i = 0; i < ld_zeta_count; i++) {
      const LdZetaBuffer& z = ld_zeta[i];
      if (z.location != t.in_main || z.offset != t.offset) continue;
      if (z.snapshot && (z.snapshot_stale || z.snapshot_valid) && z.clip_width >= t.width && z.clip_height >= t.height)
        sizes[u] = {z.clip_width, z.clip_height, 0};
      break;
    }
  }
}

// The debug switch value for a program key: 1 for every draw, else the hexadecimal key.
bool key_switch(const char* name, uint64_t key) {
  const char* v = env_str(name);
  if (!v || !*v) return false;
  if (std::strcmp(v, "1") == 0) return true;
  return env_hex(name, 0) == key;
}

bool replace_first(char* text, const char* what, const char* with) {
  char* at = std::strstr(text, what);
  if (!at) return false;
  size_t len = std::strlen(text), a = std::strlen(what), b = std::strlen(with);
  if (len - a + b + 1 > kLdHlslBytes) return false;
  std::memmove(at + b, at + a, len - size_t(at - text) - a + 1);
  std::memcpy(at, with, b);
  return true;
}

void debug_rewrites(bool vs_ok, bool ps_ok, uint64_t pkey) {
  if (ps_ok && key_switch("LD_FORCE_GREEN", pkey)) {
    for (char* d = std::strstr(ld_ps_hlsl, "discard;"); d; d = std::strstr(d, "discard;")) std::memset(d, ' ', 8);
    replace_first(ld_ps_hlsl, "    return ", "    return float4(0,1,0,1); //");
  }
  if (vs_ok && key_switch("LD_FORCE_COL0", pkey)) replace_first(ld_vs_hlsl, "Out.col0 = o[1];", "Out.col0=1+0*_p;");
  const char* dir = env_str("LD_HLSL_DUMP");
  if (!dir || !*dir) return;
  char path[512];
  std::snprintf(path, sizeof path, "%s/hlsl_%016llx.vs.txt", dir, static_cast<unsigned long long>(pkey));
  if (FILE* f = std::fopen(path, "wb")) std::fputs(vs_ok ? ld_vs_hlsl : "<vp fail>", f), std::fclose(f);
  std::snprintf(path, sizeof path, "%s/hlsl_%016llx.ps.txt", dir, static_cast<unsigned long long>(pkey));
  if (FILE* f = std::fopen(path, "wb")) std::fputs(ps_ok ? ld_ps_hlsl : "<fp fail>", f), std::fclose(f);
}

GpuPipelineState* build_pipeline(const LdProgramResult& r, const LdVpMemo& vp, const VertexFetchHeader* layout,
                                 bool packed, uint32_t unnorm, const FpTextureSize sizes[16]) {
  bool branches = vp_has_branches(&vp.words[0][0], vp.count * 16) != 0;
  vp_set_start_slot(vp.start);
  vp_set_branch_bits(branches ? reg(0x1FF8) : 0);
  bool masked = ld.vertex_features & 2;
  int vs = masked ? vp_translate_masked(&vp.words[0][0], vp.count * 16, r.vtex_mask, layout->attribute_mask,
                                        ld_vs_hlsl, kLdHlslBytes)
                  : vp_translate_at(&vp.words[0][0], vp.count * 16, r.vtex_mask, ld_vs_hlsl, kLdHlslBytes);
  bool vs_ok = vs >= 1;
  int ps;
  bool alpha = r.desc.alpha_test != 0;
  uint32_t count = 0;
  {
    racy_scope racy;  // the translators read the program where the guest may rewrite it
    ps = ld.fp_mode == 'L' ? fp_translate(r.fp, r.fp_length, r.shader_control, r.cube_mask, ld_ps_hlsl, kLdHlslBytes)
                           : fp_translate_with_constants(r.fp, r.fp_length, r.shader_control, r.cube_mask, ld_ps_hlsl,
                                                         kLdHlslBytes, &count);
  }
  if (ld.fp_mode == 'L') {
    if (ps >= 0 && alpha)
      ps = fp_alpha_test_epilogue(ld_ps_hlsl, kLdHlslBytes, 0x200 | (r.desc.alpha_func & 0xFF), r.alpha_ref);
  } else {
    if (ps >= 0 && count != g_fp_constants.count) ps = -1;
    if (ps >= 0 && alpha) ps = fp_alpha_test_epilogue_dynamic(ld_ps_hlsl, kLdHlslBytes, 0x200 | (r.desc.alpha_func & 0xFF));
  }
  if (ps >= 0) {
    int t = fp_emit_texture_sample(ld_ps_hlsl, kLdHlslBytes, unnorm, sizes, r.cube_mask, 0);
    static report_cap unnorm_cap{8};
    if (ld.fp_mode != 'L' && unnorm && unnorm_cap.take())
      std::fprintf(stderr, "[unnorm] mask=0x%X cube=0x%X dim0=%ux%u patched=%d\n", unnorm, r.cube_mask,
                   sizes[0].width, sizes[0].height, t);
    if (t < 0) ps = -1;
  }
  if (ps >= 0 && ld_alpha_coverage_epilogue(r.desc.a2c_samples) < 0) ps = -1;
  bool ps_ok = ps >= 0;
  if (env_nonempty("LD_FORCE_GREEN") || env_nonempty("LD_FORCE_COL0") || env_nonempty("LD_HLSL_DUMP"))
    debug_rewrites(vs_ok, ps_ok, program_key_hash());
  if (!vs_ok || !ps_ok) return nullptr;
  return pso_create(&r.desc, masked ? layout : nullptr, packed, r.key);
}

}  // namespace

uint32_t ld_reg(uint32_t offset) { return rsx_machine_reg(&rsx_machine, offset); }
float ld_reg_float(uint32_t offset) {
  uint32_t v = ld_reg(offset);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
void* ld_resolve(uint32_t is_main, uint32_t offset, uint32_t size) {
  return ld.resolver ? ld.resolver(ld.resolver_ctx, is_main, offset, size) : nullptr;
}

uint64_t ld_fnv(const void* bytes, size_t n, uint64_t h) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * kLdFnvPrime;
  return h;
}

void ld_pso_bail(uint32_t* once, const char* message) {
  if (!env_set("LD_PSO_DBG") || *once) return;
  *once = 1;
  std::fprintf(stderr, "[pso-bail] %s\n", message);
  std::fflush(stderr);
}

void ld_pipeline_desc_build(LdPipelineDesc* d) {
  RsxSurfaceInfo si;
  rsx_machine_get_surface(&rsx_machine, &si);
  ld_pipeline_desc_build(d, si);
}

void ld_pipeline_desc_build(LdPipelineDesc* d, const RsxSurfaceInfo& si) {
  static const env_cached<int> no_a2c{[] { return env_set("LD_NO_ALPHA_COVERAGE") ? 1 : 0; }};
  static const env_cached<int> no_offset{[] { return env_set("LD_NO_POLYGON_OFFSET") ? 1 : 0; }};
  static const env_cached<int> no_depth{[] { return env_set("LD_NO_DEPTH") ? 1 : 0; }};
  *d = LdPipelineDesc{};
  d->alpha_test = reg(0x304) & 1;
  d->alpha_func = reg(0x308);
  d->alpha_ref = reg(0x30C);
  d->color_format = reg(0x208) & 31;
  if ((reg(0x1D7C) & 0x10) && !no_a2c.get()) d->a2c_samples = si.sample_x * si.sample_y;
  if ((reg(0xA68) & 1) && !no_offset.get()) {
    d->slope_bias = ld_reg_float(0xA78);
    d->depth_bias = ld_reg_float(0xA7C);
  }
  d->blend_enable = reg(0x310) & 1;
  d->src_color = reg(0x314) & 0xFFFF, d->dst_color = reg(0x318) & 0xFFFF;
  d->src_alpha = reg(0x314) >> 16, d->dst_alpha = reg(0x318) >> 16;
  d->color_eq = reg(0x320) & 0xFFFF, d->alpha_eq = reg(0x320) >> 16;
  d->depth_test = no_depth.get() ? 0 : reg(0xA74) & 1;
  d->depth_write = reg(0xA70) & 1;
  d->depth_func = reg(0xA6C);
  d->cull_enable = reg(0x183C) & 1;
  d->cull_face = reg(0x1830);
  d->front_face = reg(0x1834);
  d->color_mask = reg(0x324);
  d->float_targets = d->color_format == 11 ? 1 : 0;
  uint32_t t = reg(0x220);
  d->target_count = t == 0x13 ? 2 : t == 0x17 ? 3 : t == 0x1F ? 4 : 1;
  d->stencil_test = reg(0x328) & 1;
  d->two_sided = reg(0x348) & 1;
  d->front_func = reg(0x330);
  d->stencil_read_mask = reg(0x338) & 0xFF;
  d->stencil_write_mask = reg(0x32C) & 0xFF;
  d->front_fail = reg(0x33C), d->front_zfail = reg(0x340), d->front_pass = reg(0x344);
  d->back_func = reg(0x350);
  d->back_fail = reg(0x35C), d->back_zfail = reg(0x360), d->back_pass = reg(0x364);
}

uint64_t ld_pipeline_desc_hash(const LdPipelineDesc* d, uint64_t h) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(d);
  h = ld_fnv(p, 8, h);
  return ld_fnv(p + 16, sizeof *d - 16, h);
}

const LdVpMemo* ld_vp_memo_lookup(uint32_t start) {
  if (start > 543) return nullptr;
  if (!g_vp_memo) ld_programs_reset();
  VpLast& last = g_vp_last;
  if (last.entry && last.start == start && last.entry->built == last.built && last.instance == rsx_machine.instance &&
      last.serial == rsx_machine.program_serial && memo_on()) {
    ld.memo_vp_hits++;
    return last.entry;
  }
  const uint32_t* words;
  uint32_t count = vp_words_of(start, &words);
  last = {nullptr, 0, rsx_machine.instance, rsx_machine.program_serial, start};
  if (memo_on())
    for (uint32_t i = 0; i < 16; i++) {
      const LdVpMemo& e = g_vp_memo[i];
      if (e.count && e.start == start && e.count == count &&
          std::memcmp(e.words, words, size_t(count) * 16) == 0) {
        ld.memo_vp_hits++;
        last.entry = &e, last.built = e.built;
        return &e;
      }
    }
  ld.memo_vp_misses++;
  if (count == 0) return nullptr;
  LdVpMemo* e = &g_vp_memo[16];
  if (memo_on()) {
    e = &g_vp_memo[g_vp_next];
    g_vp_next = (g_vp_next + 1) % 16;
  }
  build_vp_entry(e, start, words, count);
  if (e != &g_vp_memo[16]) last.entry = e, last.built = e->built;
  return e;
}

uint64_t program_key_hash() {
  uint32_t start = rsx_machine_get_vp_start(&rsx_machine);
  if (start > 543 || !ld.resolver) return 0;
  const uint32_t* words;
  uint32_t count = vp_words_of(start, &words);
  if (!count) return 0;
  uint64_t h = ld_fnv(words, size_t(count) * 16, kFpHashBasis);
  uint32_t in_main = 0, window = 0;
  uint32_t off = rsx_machine_get_fragment_program(&rsx_machine, &in_main);
  const uint8_t* fp = fp_window(in_main, off, &window);
  {
    racy_scope racy;  // the guest may rewrite its program meanwhile
    uint32_t len = fp ? fp_program_length(fp, window) : 0;
    if (!len) return 0;
    h = ld_fnv(fp, len, h);
  }
  h = mix(h, rsx_machine_get_shader_control(&rsx_machine) & 0x4E, kC1);
  LdPipelineDesc d;
  ld_pipeline_desc_build(&d);
  return ld_fnv(&d, sizeof d, h);
}

int ld_alpha_coverage_epilogue(uint32_t samples) {
  if (samples == 0) return 0;
  char* ret = nullptr;
  for (char* p = std::strstr(ld_ps_hlsl, "    return "); p; p = std::strstr(p + 1, "    return ")) ret = p;
  if (!ret) return -1;
  const char* expr = ret + 11;
  const char* end = std::strstr(expr, ";\n}\n");
  if (!end || end - expr < 1 || end - expr > 95) return -1;
  const char* threshold = samples >= 4 ? "(float(((uint(input.position.x) & 1u) << 1u) ^ (uint(input.position.y) & "
                                         "1u)) + 0.5) * 0.25"
                          : samples == 2 ? "(float(uint(input.position.x) & 1u) + 0.5) * 0.5"
                                         : "0.5";
  bool st = std::strstr(ld_ps_hlsl, "struct PSOutput") != nullptr;
  char e[96];
  std::snprintf(e, sizeof e, "%.*s", int(end - expr), expr);
  char tail[768];
  int n = std::snprintf(tail, sizeof tail,
                        "    %s _rsx_coverage = %s;\n    if (!(%s.a >= %s)) discard;\n    return _rsx_coverage;\n}\n",
                        st ? "PSOutput" : "float4", e, st ? "_rsx_coverage.t0" : "_rsx_coverage", threshold);
  if (n < 0 || n >= int(sizeof tail)) return -1;
  if (size_t(ret - ld_ps_hlsl) + size_t(n) + 1 > kLdHlslBytes) return -1;
  std::memcpy(ret, tail, size_t(n) + 1);
  return 1;
}

namespace {
// Everything the pipeline key is made of, and the key and pipeline it gave: a draw
// with the same inputs as the one before takes both without hashing or searching.
struct KeyInputs {
  uint64_t program_hash, vp_hash;
  uint32_t vp_count, control, cube, vtex, branch_bits, unnorm, attribute_mask, vertex_bytes, packed, features, buffered;
  FpTextureSize sizes[16];
  LdPipelineDesc desc;
  bool operator==(const KeyInputs& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(KeyInputs) == 8 * 2 + 4 * 11 + sizeof(FpTextureSize) * 16 + sizeof(LdPipelineDesc),
              "no padding: the inputs are compared as bytes");
struct KeyMemo {
  bool valid;
  KeyInputs in;
  uint64_t key;
  size_t pso_index;
} g_key_memo;
}  // namespace

// The entry a lookup of start found earlier in this draw: nothing that lookup read has
// changed since, so looking it up again finds it again (a hit) and counts as one. The
// scratch entry of a run without the memo is looked up again (a miss).
const LdVpMemo* vp_lookup_again(uint32_t start, const LdVpMemo* found) {
  if (!found || !memo_on() || !g_vp_memo || found == &g_vp_memo[16] || found->start != start || !found->count)
    return ld_vp_memo_lookup(start);
  ld.memo_vp_hits++;
  return found;
}

namespace {
// The stage from its fragment program's lookup f on (r->vp is set).
bool stage_after_lookup(const VertexFetchHeader* layout, bool packed, const RsxSurfaceInfo& si, const FpFound& f,
                        LdProgramResult* r);
}  // namespace

bool ld_program_stage(const VertexFetchHeader* layout, bool packed, const LdVpMemo* found, const RsxSurfaceInfo& si,
                      LdProgramResult* r) {
  *r = LdProgramResult{};
  uint32_t start = rsx_machine_get_vp_start(&rsx_machine);
  if (start > 543) {
    ld_pso_bail(&g_bail.vp_range, "no vertex program uploaded (vp start out of range)");
    return false;
  }
  const LdVpMemo* vp = vp_lookup_again(start, found);
  if (!vp) {
    ld_pso_bail(&g_bail.vp_empty, "vertex program has zero instructions");
    return false;
  }
  r->vp = vp;
  FpFound f;
  if (!find_fp(vp->hash, ld.fp_mode != 'L', &f)) return false;
  return stage_after_lookup(layout, packed, si, f, r);
}

namespace {
// The fragment program's inline constants into g_fp_constants, unless the lookup
// collected them; false, with the bail counted, when they cannot be read.
bool take_constants(const FpFound& f, const LdProgramResult* r) {
  int collected = 0;
  if (!f.collected) {
    racy_scope racy;  // the program lies in guest memory the guest may rewrite meanwhile
    collected = fp_collect_constants(r->fp, r->fp_length, &g_fp_constants);
  }
  g_constants_from = collected < 0 ? nullptr : g_fp_found;
  if (collected < 0) {
    ld_pso_bail(&g_bail.fp_consts, "fragment program constant collection failed");
    return false;
  }
  return true;
}

bool stage_after_lookup(const VertexFetchHeader* layout, bool packed, const RsxSurfaceInfo& si, const FpFound& f,
                        LdProgramResult* r) {
  const LdVpMemo* vp = r->vp;
  const bool buffered = ld.fp_mode != 'L';
  r->fp_location = f.location, r->fp_offset = f.offset, r->fp_length = f.length, r->fp = f.p;
  r->fp_window = f.window;
  r->program_hash = f.hash;
  r->shader_control = shader_control_used();
  const uint32_t units = rsx_machine_texture_units(&rsx_machine);
  // An enabled unit's cube-map bit, read from its format word without decoding the unit.
  for (uint32_t left = units; left; left &= left - 1) {
    const uint32_t u = uint32_t(__builtin_ctz(left));
    if (rsx_machine_reg(&rsx_machine, 0x1A04 + 32 * u) >> 2 & 1) r->cube_mask |= 1u << u;
  }
  r->vtex_mask = ld_vertex_texture_mask();
  if (vp->tex_mask && !(vp->tex_mask & r->vtex_mask)) {
    ld_draw_stats.missing_txl++;
    ld_vtex_trace(vp->tex_mask, r->vtex_mask, vp->start, vp->count);
  }
  ld_pipeline_desc_build(&r->desc, si);
  if (!take_constants(f, r)) return false;
  r->constants = &g_fp_constants;
  r->alpha_ref = rsx_component_to_float(r->desc.alpha_ref, r->desc.color_format);
  if (r->program_hash == 0) {
    ld_pso_bail(&g_bail.hash_zero, "shader hash collapsed to zero");
    return false;
  }
  uint32_t unnorm;
  FpTextureSize sizes[16];
  unnormalised_table(units, &unnorm, sizes);
  KeyInputs in;
  std::memset(&in, 0, sizeof in);
  in.program_hash = r->program_hash, in.vp_hash = vp->hash, in.vp_count = vp->count;
  in.control = r->shader_control & 0x4E, in.cube = r->cube_mask, in.vtex = r->vtex_mask, in.branch_bits = reg(0x1FF8);
  in.unnorm = unnorm, in.attribute_mask = layout->attribute_mask, in.vertex_bytes = layout->vertex_bytes;
  in.packed = packed ? 1 : 0, in.features = ld.vertex_features, in.buffered = buffered ? 1 : 0;
  std::memcpy(in.sizes, sizes, sizeof sizes);
  in.desc = r->desc;
  if (g_key_memo.valid && g_key_memo.in == in && g_key_memo.pso_index < g_psos.size() &&
      g_psos[g_key_memo.pso_index].key == g_key_memo.key) {
    r->key = g_key_memo.key;
    r->pso = g_psos[g_key_memo.pso_index].pso;
    return r->pso != nullptr;
  }
  // The pipeline key.
  uint64_t h = mix(r->program_hash, r->shader_control & 0x4E, kC1);
  h = mix(h, r->cube_mask & 0xFF, kLdFnvPrime);
  h = mix(h, (r->cube_mask >> 8) & 0xFF, kC2);
  h = mix(h, r->vtex_mask, kC1);
  if (vp_has_branches(&vp->words[0][0], vp->count * 16)) h = fnv_u32(h, reg(0x1FF8));
  h = fnv_u32(h, unnorm);
  if (unnorm) {
    uint32_t tri[48];
    for (uint32_t u = 0; u < 16; u++) tri[3 * u] = sizes[u].width, tri[3 * u + 1] = sizes[u].height, tri[3 * u + 2] = 0;
    h = ld_fnv(tri, sizeof tri, h);
  }
  if (ld.vertex_features & 2) {
    static const uint8_t kMsk[4] = {0x4D, 0x53, 0x4B, 0x31};
    h = ld_fnv(kMsk, 4, h);
    h = fnv_u32(h, layout->attribute_mask);
    h = fnv_u32(h, (ld.vertex_features & 4) ? layout->vertex_bytes : 256);
    h = mix(h, packed ? 1 : 0, kC1);
  }
  h = buffered ? ld_pipeline_desc_hash(&r->desc, h) : ld_fnv(&r->desc, sizeof r->desc, h);
  r->key = h;
  // The pipeline cache; a failed key stays null for the run.
  for (size_t i = 0; i < g_psos.size(); i++)
    if (g_psos[i].key == h) {
      r->pso = g_psos[i].pso;
      g_key_memo = {true, in, h, i};
      return r->pso != nullptr;
    }
  if (g_psos.size() >= kLdMaxPsos) {
    ld_pso_bail(&g_bail.cache_full, "PSO cache full (MAX_PSOS)");
    return false;
  }
  r->pso = build_pipeline(*r, *vp, layout, packed, unnorm, sizes);
  g_psos.push_back({h, r->pso});
  g_key_memo = {true, in, h, g_psos.size() - 1};
  return r->pso != nullptr;
}
}  // namespace

bool ld_program_stage_again(const VertexFetchHeader* layout, bool packed, const LdVpMemo* found,
                            const RsxSurfaceInfo& si, LdProgramResult* r) {
  const uint32_t start = rsx_machine_get_vp_start(&rsx_machine);
  // Without the memo, in literal mode (its shaders hold the constants) or for another
  // transform program: the whole stage.
  if (!memo_on() || ld.fp_mode == 'L' || start > 543 || !found || r->vp != found)
    return ld_program_stage(layout, packed, found, si, r);
  const LdVpMemo* vp = vp_lookup_again(start, found);
  if (!vp) {
    ld_pso_bail(&g_bail.vp_empty, "vertex program has zero instructions");
    return false;
  }
  FpFound f;
  if (!find_fp(vp->hash, true, &f)) return false;
  // Another program, or the same one read through another window: the stage goes on
  // from this lookup.
  if (vp != r->vp || f.p != r->fp || f.window != r->fp_window || f.length != r->fp_length ||
      f.hash != r->program_hash || f.location != r->fp_location || f.offset != r->fp_offset) {
    *r = LdProgramResult{};
    r->vp = vp;
    return stage_after_lookup(layout, packed, si, f, r);
  }
  // The same instructions: only the inline constants may differ.
  if (!f.collected && g_fp_found && g_fp_found == g_constants_from) return true;
  return take_constants(f, r);
}

uint32_t ld_pso_cache_count() { return uint32_t(g_psos.size()); }

void ld_test_fill_pso_cache(uint32_t count) {
  for (uint32_t i = 0; g_psos.size() < count; i++) g_psos.push_back({0xF111000000000000ull + i, nullptr});
}

void ld_programs_reset() {
  // Work already recorded may still use them.
  const bool up = ld_engine_up.load(std::memory_order_acquire);
  for (PsoEntry& e : g_psos)
    if (e.pso) up ? ld_defer_release(e.pso) : void(e.pso->Release());
  g_psos.clear();
  g_psos.reserve(256);
  g_key_memo.valid = false;
  g_vp_memo.reset(new LdVpMemo[17]());
  g_vp_last = {};
  g_fp_memo.reset(new LdFpMemo[32]());
  g_fp_place.valid = false;
  g_fp_found = g_constants_from = nullptr;
  g_fp_heads = {};
  g_vp_next = g_fp_next = 0;
  g_bail = {};
}
