// Per-draw vertex shaders, the constant slots and the vertex-pass pipelines.
#include "render_legacy/vp_draw.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "core/tsan_racy.h"
#include "gcm/fp_translate.h"
#include "gcm/gcm_state.h"
#include "gcm/vp_translate.h"
#include "host/gpu_shader.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/replay_probes.h"
#include "render_legacy/shader_cache.h"

namespace {

// Turns the guest's transform program into a compiled vertex shader, fills the constant slot a
// draw reads, and builds the pipelines the vertex pass binds. A draw's index from
// vp_translate_per_draw goes on to legacy_upload_constants, which uses it to look up whether that
// shader reads c0 to c3. The first newly cached shader also triggers the whole-program pipeline
// build, and legacy_pass_pipeline later derives variants from its shaders. Shaders, pipelines and
// their counters live in P; the current guest state, device and mapped constant buffers come from
// S. The text buffers and report counters are static, so calls must not overlap.
LegacyState& S = g_legacy;
LegacyShaderPath& P = g_legacy_shaders;

char g_vs_text[256 * 1024];
char g_whole_vs_text[64 * 1024];

const env_cached_flag kStartOff{"VP_START_OFF", 0};
const env_cached_flag kNoFixProj{"VP_NOFIXPROJ", 0};
const env_cached_flag kFixProj{"VP_FIXPROJ", 0};

// DBG_LOCK: the centre follows the draw tracker's position once it has one.
struct DebugCamera {
  double zoom, cx, cy;
  bool lock;
};
// The default zoom of 0 leaves the camera off, whatever centre is given, because the upload tests
// for zoom > 0.
const env_cached<DebugCamera> kCamera{[] {
  DebugCamera c{0, 0, 0, false};
  if (const char* z = env_str("DBG_ZOOM")) c.zoom = std::atof(z);
  if (const char* ctr = env_str("DBG_CENTER")) std::sscanf(ctr, "%lf,%lf", &c.cx, &c.cy);
  c.lock = env_u32("DBG_LOCK", 0) != 0;
  return c;
}};

// The closing bracket is part of each pattern, so vp_c[12] does not count as vp_c[1].
bool reads_c0_3(const char* text) {
  return std::strstr(text, "vp_c[0]") || std::strstr(text, "vp_c[1]") || std::strstr(text, "vp_c[2]") ||
         std::strstr(text, "vp_c[3]");
}

// Same-length rewrites of every occurrence (debug switches read at each use).
void replace_same_length(char* text, const char* from, const char* to) {
  // The length of from is used for both strings, so to must be padded with spaces to the same
  // length. For example, "o[0].w = 1.0; " carries a trailing space to fill 14 characters. No
  // terminator is copied and the text after a match never moves.
  size_t n = std::strlen(from);
  for (char* p = std::strstr(text, from); p; p = std::strstr(p + n, from)) std::memcpy(p, to, n);
}

// Runs after the cache lookup, and the switches are not part of vs_hash. Changing one therefore
// affects only programs translated afterwards, not entries already cached.
void vp_rewrites(char* text) {
  if (env_now("VP_W_ONE")) replace_same_length(text, "o[0].w = _v.w;", "o[0].w = 1.0; ");
  if (env_now("VP_BYPASS"))
    replace_same_length(text, "Out.pos = float4(_p.xyz * vp_posscale.xyz + _p.w * vp_posoffset.xyz, _p.w);",
                        "Out.pos = float4(v[0].xy * 0.5, 0.5, 1.0);                                ");
}

// A debug text file in the working directory: replaced, or appended to.
void dump_text(const char* name, bool append, const char* head, const char* text, const char* tail = "") {
  // A file that cannot be opened is skipped silently, so a failed dump does not disturb the draw.
  if (FILE* f = std::fopen(name, append ? "a" : "w")) {
    std::fprintf(f, "%s%s%s", head, text, tail);
    std::fclose(f);
  }
}

// The debug output of a new per-draw text: the branching-program line (and its file
// under VP_BRANCH_DUMP), VP_DUMP's first four texts, RSX_DBG_VP's one text.
void report_vs_text(int count, uint32_t slot, uint32_t state_bits, uint32_t key_bits) {
  char head[160];
  static report_cap branching{24};
  // The text itself tells whether the translator emitted a branching program: "int _pc" is the
  // marker searched for.
  if (std::strstr(g_vs_text, "int _pc")) {
    if (uint32_t nth = branching.take_n()) {
      std::printf("[VP] branching program: %d instrs at slot %u, branch bits 0x%X%s\n", count, slot, state_bits,
                  key_bits ? " (BRB/CLB)" : "");
      const char* dir = env_now("VP_BRANCH_DUMP");
      if (dir && *dir) {
        char name[640];
        std::snprintf(name, sizeof name, "%s/vp_branch_%02u.hlsl", dir, nth - 1);
        std::snprintf(head, sizeof head, "/* %d instrs, slot %u, bits 0x%X */\n", count, slot, key_bits);
        dump_text(name, false, head, g_vs_text);
      }
    }
  }
  static report_cap dumps{4};
  if (env_now("VP_DUMP"))
    if (uint32_t nth = dumps.take_n()) {
      // The first dump replaces the file left by an earlier run, and the next three are appended
      // to it.
      std::snprintf(head, sizeof head, "/* per-draw VS hash pending, %d instrs */", count);
      dump_text("vp2_dump.hlsl", nth > 1, head, g_vs_text, "\n");
    }
  static const env_cached<uint32_t> duck{[] { return uint32_t(env_hex("RSX_DBG_VP", 0)); }};
  static bool duck_done = false;
  // Reached only when a new text is translated, so a program already in the cache does not trigger
  // the dump even when its texture matches.
  if (duck.get() && !duck_done && S.tex_units[0].offset == duck.get()) {
    duck_done = true;
    std::snprintf(head, sizeof head, "/* duck VP, %d instrs, tex0=0x%X */", count, S.tex_units[0].offset);
    dump_text("duck_vp.hlsl", false, head, g_vs_text);
    std::printf("[DUCKVP] wrote duck_vp.hlsl (%d instrs)%c", count, '\n');
  }
}

void vp_pipeline_init_from(const RsxState* s);

// FPK_DBG: the fragment slot and the first program bytes of the first 12 records.
void report_fragment_slot(const DrawRecord& r, const float* f, uint32_t ea, uint32_t window) {
  static const env_cached_flag on{"FPK_DBG", 0};
  if (!on.get()) return;
  static uint32_t distinct[16], distinct_count, records;
  bool seen = false;
  for (uint32_t i = 0; i < distinct_count; i++) seen = seen || distinct[i] == r.fp;
  if (!seen && distinct_count < 16) {
    distinct[distinct_count++] = r.fp;
    std::printf("[FPK] distinct fp #%d = 0x%08X%c", int(distinct_count), r.fp, '\n');
  }
  // This one program word still enters the distinct list above, but it prints no detail and does
  // not use up one of the twelve records.
  if (r.fp == 0x00EC2B02 || records >= 12) return;
  records++;
  std::printf("[FPK] tex0=0x%08X fp=0x%08X k0=(%g %g %g %g) k1=(%g %g %g %g)%c", r.tex[0].offset, r.fp, double(f[0]),
              double(f[1]), double(f[2]), double(f[3]), double(f[4]), double(f[5]), double(f[6]), double(f[7]), '\n');
  std::printf("[FPK]   ucode main@0x%08X:", ea);
  // The second bound keeps the dump inside the readable window; a window of 0 prints no bytes.
  for (uint32_t i = 0; i < 48 && i < window; i++) std::printf("%s%02X", i % 16 == 0 ? "  |" : " ", guest_read8(ea + i));
  std::printf("\n");
}

// RSX_DBG_CB: the slot's position scale and offset before this draw writes them.
void report_duck_constants(uint32_t slot, int vs_idx, const DrawRecord* r, const float* c, const RsxState* s) {
  static const env_cached<uint32_t> duck{[] { return uint32_t(env_hex("RSX_DBG_CB", 0)); }};
  static report_cap cap{4};
  // The cap is taken last, so only draws whose first texture matches use up its four reports.
  if (!duck.get() || !r || r->tex[0].offset != duck.get() || !cap.take()) return;
  const float* ps = c + 512 * 4;
  const float* po = c + 513 * 4;
  std::printf("[DUCKCB] slot=%u vs_idx=%d posscale=(%g %g %g) posoffset=(%g %g %g)%c", slot, vs_idx, double(ps[0]),
              double(ps[1]), double(ps[2]), double(po[0]), double(po[1]), double(po[2]), '\n');
  for (int k = 256; k < 260; k++) {
    // The constants are stored as raw 32-bit words, so the bits are reinterpreted as floats rather
    // than converted.
    const uint32_t* v = s->transform_constants[k];
    std::printf("[DUCKCB]   c%d=(%g %g %g %g)%c", k, double(__builtin_bit_cast(float, v[0])),
                double(__builtin_bit_cast(float, v[1])), double(__builtin_bit_cast(float, v[2])),
                double(__builtin_bit_cast(float, v[3])), '\n');
  }
}

// VP_MVP: the highest constant in use and two of the game's matrices' rows.
void report_mvp(uint32_t slot, const float* c) {
  static const env_cached<uint32_t> limit{[] { return env_u32("VP_MVP", 0); }};
  static uint32_t printed;
  if (printed >= limit.get()) return;
  printed++;
  int last = -1;
  // Scans downwards and stops at the first constant with a component above 1e-9 in magnitude; last
  // stays -1 when there is none.
  for (int k = 511; k >= 0 && last < 0; k--)
    for (int j = 0; j < 4; j++)
      if (std::fabs(c[k * 4 + j]) > 1e-9f) last = k;
  const float* a = c + 260 * 4;
  const float* b = c + 467 * 4;
  std::printf("[VPMVP] slot=%u lastNZ=c%d  c260=(%g %g %g %g) c467=(%g %g %g %g)\n", slot, last, double(a[0]),
              double(a[1]), double(a[2]), double(a[3]), double(b[0]), double(b[1]), double(b[2]), double(b[3]));
}

// The first entry holding h: blocks of sixteen compared four lanes at a time (vs_hash is
// never 0 and the slots past the count hold 0).
int find_vs(uint32_t h) {
  typedef uint32_t lanes __attribute__((vector_size(16)));
  const lanes key = {h, h, h, h};
  // Whole blocks are read even past vs_count, which stays in bounds because the table size, 128,
  // is a multiple of 16. With 20 entries the second block covers 16 to 31, and slots 20 to 31 hold
  // 0, which a non-zero h cannot match.
  for (uint32_t base = 0; base < P.vs_count; base += 16) {
    lanes v[4];
    std::memcpy(v, &P.vs_hashes[base], sizeof v);
    lanes m = (v[0] == key) | (v[1] == key) | (v[2] == key) | (v[3] == key);
    // A matching lane is all ones and the others are 0, so one OR over the four lanes rejects a
    // block before the scalar search for the exact index.
    if ((m[0] | m[1] | m[2] | m[3]) == 0) continue;
    for (uint32_t j = 0; j < 16; j++)
      if (P.vs_hashes[base + j] == h) return int(base + j);
  }
  return -1;
}

// The vertex pass's pixel inputs, as the translated vertex shaders write them.
#define TW_VP_PS_INPUT                                                                            \
  "struct PSIn {\n"                                                                               \
  "    float4 pos : SV_Position;\n"                                                               \
  "    float4 col0 : COLOR0;\n"                                                                   \
  "    float4 col1 : COLOR1;\n"                                                                   \
  "    float4 fog : FOG;\n"                                                                       \
  "    float4 t0 : TEXCOORD0; float4 t1 : TEXCOORD1; float4 t2 : TEXCOORD2; float4 t3 : TEXCOORD3;\n" \
  "    float4 t4 : TEXCOORD4; float4 t5 : TEXCOORD5; float4 t6 : TEXCOORD6; float4 t7 : TEXCOORD7;\n" \
  "};\n"
// Treats the texture's red channel as coverage: texels at or below 0.5 are discarded, the rest
// take the vertex colour with alpha 1.
const char kCoveragePs[] =
    "Texture2D tex : register(t0);\n"
    "SamplerState smp : register(s0);\n" TW_VP_PS_INPUT
    "float4 main(PSIn i) : SV_TARGET {\n"
    "    float cov = tex.Sample(smp, i.t0.xy).r;\n"
    "    if (cov <= 0.5) discard;\n"
    "    return float4(i.col0.rgb, 1);\n"
    "}\n";
const char kColourPs[] = TW_VP_PS_INPUT "float4 main(PSIn i) : SV_TARGET { return float4(i.col0.rgb, 1); }\n";
#undef TW_VP_PS_INPUT

const char* blob_text(GpuBlob* e) { return e ? static_cast<const char*>(e->GetBufferPointer()) : "?"; }

// Clearing the caller's pointer makes a second release harmless and lets the same variable receive
// the next compile's output.
void release_blob(GpuBlob** b) {
  if (*b) (*b)->Release();
  *b = nullptr;
}

}  // namespace

// XOR comes before the multiply, and the product wraps at 32 bits. An empty input returns the
// starting value.
uint32_t legacy_fnv1a32(const uint8_t* bytes, uint32_t n) {
  uint32_t h = 0x811C9DC5u;
  for (uint32_t i = 0; i < n; i++) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

uint32_t legacy_fp_window(uint32_t ea) {
  if (guest_range_ok(ea, kLegacyFpWindow)) return kLegacyFpWindow;
  uint32_t lo = 0, hi = kLegacyFpWindow;  // [ea, ea+lo) readable, [ea, ea+hi) not
  // Relies on a prefix of a readable range being readable too. Each probe halves the gap, so 4096
  // takes twelve: with 100 readable bytes the probes run 2048, 1024, 512, 256, 128, 64, 96, 112,
  // 104, 100, 102, 101 and leave lo at 100. If even the first byte is unreadable, the result is 0.
  while (hi - lo > 1) {
    uint32_t mid = (lo + hi) / 2;
    (guest_range_ok(ea, mid) ? lo : hi) = mid;
  }
  return lo;
}

// Location value 1 selects the first argument's true case, and the low two bits are cleared from
// the offset: 0x1001 resolves as (true, 0x1000).
uint32_t legacy_fp_address(uint32_t fp) { return cellGcmResolveLocated((fp & 3) == 1, fp & ~3u); }

// Hashes the instructions from the start slot onwards, together with that slot and the branch
// bits, and looks the result up; only a miss translates and compiles. A failure returns -1 and is
// not recorded, so the next draw with that program tries again.
int vp_translate_per_draw(const RsxState* s) {
  if (!s || s->program_high_water < 16) return -1;
  uint32_t bytes = s->program_high_water > sizeof s->transform_program ? uint32_t(sizeof s->transform_program)
                                                                          : s->program_high_water;
  // An instruction is 16 bytes: start slot 3 gives byte 48, which is word 12 of the program array.
  uint32_t start = kStartOff.get() ? 0 : s->transform_program_start * 16;
  // A start at or past the loaded bytes falls back to 0; otherwise the subtraction for window_len
  // would give zero or wrap.
  if (start >= bytes) start = 0;
  const uint32_t* window = s->transform_program + start / 4;
  uint32_t window_len = bytes - start;
  int count = vp_instruction_count(window, window_len);
  // When no instruction count is found, the whole rest of the program is hashed and translated
  // instead.
  uint32_t n = count > 0 ? uint32_t(count) * 16 : window_len;
  if (n > window_len) n = window_len;
  uint32_t h = legacy_fnv1a32(reinterpret_cast<const uint8_t*>(window), n);
  if (h == 0) h = 1;
  // Branch bits count only for programs that branch, so a straight-line program keeps one entry
  // while the bits change around it.
  uint32_t bits = vp_has_branches(window, n) ? s->transform_branch_bits : 0;
  uint32_t slot = start / 16;
  uint32_t g = (h ^ (slot * 0x9E3779B1u)) * 16777619u;
  uint32_t vs_hash = (g ^ (bits + 0x7F4A7C15u)) * 16777619u;
  // 0 marks an empty slot in vs_hashes, so a real hash must never be 0.
  if (vs_hash == 0) vs_hash = 1;
  if (int found = find_vs(vs_hash); found >= 0) return found;

  // The translator takes the start slot and branch bits through these setters, not as arguments.
  // vp_pipeline_init_from sets its own values, so both must be set again before each translation.
  vp_set_start_slot(slot);
  vp_set_branch_bits(bits);
  int instrs = vp_translate(window, n, g_vs_text, sizeof g_vs_text);
  if (instrs <= 0) return -1;
  // Reported before the rewrites, so the dumps show the translator's own text.
  report_vs_text(instrs, slot, s->transform_branch_bits, bits);
  vp_rewrites(g_vs_text);
  GpuBlob* code = nullptr;
  GpuBlob* errors = nullptr;
  int32_t r = compile_shader_cached(g_vs_text, std::strlen(g_vs_text), "guest_vp2", "vs_5_0", &code, &errors);
  release_blob(&errors);
  if (r != 0 || !code) {
    static report_cap cap{4};
    if (cap.take()) std::printf("[VP] per-draw VS compile FAIL (hash=0x%08X)\n", vs_hash);
    return -1;
  }
  uint32_t pos;
  if (P.vs_count == kLegacyVsCacheSize) {
    // The oldest insertion goes first, since a hit does not reorder entries. The remaining entries
    // move down one place, so index 5 becomes 4 and an index returned before an eviction no longer
    // names the same program. Both arrays must shift together, because find_vs searches one and
    // its index is used in the other.
    P.vs[0].code->Release();
    std::memmove(&P.vs[0], &P.vs[1], sizeof P.vs[0] * (kLegacyVsCacheSize - 1));
    std::memmove(&P.vs_hashes[0], &P.vs_hashes[1], sizeof P.vs_hashes[0] * (kLegacyVsCacheSize - 1));
    pos = kLegacyVsCacheSize - 1;
  } else {
    pos = P.vs_count++;
  }
  // The entry takes over the blob's reference. The c0 to c3 test runs on the rewritten text, the
  // one that was compiled.
  P.vs[pos] = {vs_hash, code, reads_c0_3(g_vs_text)};
  P.vs_hashes[pos] = vs_hash;
  static report_cap cached{6};
  if (cached.take()) std::printf("[VP] per-draw VS cached (hash=0x%08X, %d instrs, slot %d)\n", vs_hash, instrs, int(slot));
  if (!P.vp_pipeline_ready) vp_pipeline_init_from(s);
  return int(pos);
}

void legacy_upload_constants(uint32_t slot, int vs_idx, const DrawRecord* r) {
  const RsxState* s = S.state;
  if (slot >= kLegacyRecords || !S.vp_cb_ptr || !s) return;
  // Each parity has its own run of kLegacyRecords slots, and the same index addresses both
  // constant buffers.
  uint32_t index = S.parity * kLegacyRecords + slot;
  if (S.vp_cb2_ptr) {
    float* f = reinterpret_cast<float*>(S.vp_cb2_ptr + uint64_t(index) * kLegacyFpSlotBytes);
    if (!r) {
      // Without a record, the alpha entry is cleared at entry 1, where a program without constants
      // would have it.
      std::memset(f + 4, 0, 16);
    } else {
      uint32_t n = 0;
      uint32_t ea = r->fp ? legacy_fp_address(r->fp) : 0;
      uint32_t window = r->fp ? legacy_fp_window(ea) : 0;
      if (window) {
        static FpConstants list;
        int got;
        {
          racy_scope racy;  // the guest may rewrite its program meanwhile
          got = fp_collect_constants(guest_host_ptr(ea), window, &list);
        }
        if (got >= 1) {
          n = uint32_t(got);
          // A slot of 1280 bytes holds 80 float4 entries: at most 79 constants plus the alpha
          // entry behind them. Without the clamp, both the copy and the alpha write could run into
          // the next slot.
          if (n > kLegacyFpSlotConstants) {
            static report_cap cap{4};
            if (cap.take()) std::printf("[FP] %u constants, b1 holds %u%c", n, kLegacyFpSlotConstants, '\n');
            n = kLegacyFpSlotConstants;
          }
          std::memcpy(f, list.v, size_t(n) * 16);
        }
      }
      // The alpha reference follows the last constant: three constants put it at entry 3, f + 12.
      // With none it goes to entry 1, not entry 0.
      float* alpha = f + 4 * (n ? n : 1);
      alpha[0] = float(r->alpha_test & 0xFF) / 255.0f;
      alpha[1] = alpha[2] = alpha[3] = 0;
      report_fragment_slot(*r, f, ea, window);
    }
  }
  float* c = reinterpret_cast<float*>(S.vp_cb_ptr + uint64_t(index) * kLegacyVpSlotBytes);
  // Must come before the copy and the scale and offset writes, since it prints what the slot held
  // until now.
  report_duck_constants(slot, vs_idx, r, c, s);
  // 8192 bytes are the 512 float4 constants; position scale and offset follow as entries 512 and
  // 513. The full copy on each draw also means that a fallback projection written below never
  // reaches the guest state.
  std::memcpy(c, s->transform_constants, 8192);
  float* scale = c + 512 * 4;
  float* offset = c + 513 * 4;
  float sz = __builtin_bit_cast(float, s->viewport_scale[2]);
  float oz = __builtin_bit_cast(float, s->viewport_offset[2]);
  // The shader computes z * scale + w * offset, so a zero scale would put all vertices of the draw
  // at one depth. Scale 1 with offset 0 passes z through instead.
  if (sz == 0) sz = 1, oz = 0;
  const float sc[4] = {1, 1, sz, 1}, of[4] = {0, 0, oz, 0};
  std::memcpy(scale, sc, 16);
  std::memcpy(offset, of, 16);
  const DebugCamera& cam = kCamera.get();
  if (cam.zoom > 0) {
    double cx = cam.cx, cy = cam.cy;
    if (cam.lock && legacy_draw_tracker.recorded) cx = legacy_draw_tracker.pos[0], cy = legacy_draw_tracker.pos[1];
    scale[0] = scale[1] = float(cam.zoom);
    // The offset is multiplied by w in the shader, so after the divide x becomes zoom * (x - cx).
    // With zoom 4 and centre 0.25, a point at 0.25 gives 1 - 1 = 0 and lands mid-screen.
    offset[0] = float(-cx * cam.zoom);
    offset[1] = float(-cy * cam.zoom);
  }
  float c00 = c[0];
  // An index outside the cache, such as -1, uses the flag recorded for the whole-program shader.
  bool reads = vs_idx >= 0 && uint32_t(vs_idx) < P.vs_count ? P.vs[vs_idx].reads_c0_3 : P.vp_reads_c0_3;
  // Written as a negated range so that a NaN counts as outside, along with zero, negative values
  // and anything from 8 up.
  bool outside = !(c00 > 0 && c00 < 8);
  // VP_FIXPROJ forces the fallback on each draw, even with VP_NOFIXPROJ set or for a shader that
  // does not read c0 to c3.
  if ((!kNoFixProj.get() && outside && reads) || kFixProj.get()) {
    static report_cap cap{6};
    if (cap.take()) std::printf("[VPFB] fallback proj on draw slot %u (c00=%g vs_idx=%d)\n", slot, double(c00), vs_idx);
    const float rows[16] = {1.358f, 0, 0, 0, 0, 2.414f, 0, 0, 0, 0, 1.0f / 99.0f, 1, 0, 0, -1.0f / 99.0f, 0};
    // Replaces only c0 to c3 in this slot. Depth scale and offset return to 1 and 0 so the guest's
    // viewport depth is not applied on top, while a debug camera's x and y stay in force.
    std::memcpy(c, rows, sizeof rows);
    scale[2] = 1;
    offset[2] = 0;
  }
  report_mvp(slot, c);
}

namespace {

// The pass pipelines: no culling, no blending, depth test and writes on.
GpuPipelineDesc pass_desc(const GpuBlob* vs, const GpuBlob* ps, uint32_t nrt, uint32_t rtfmt) {
  GpuPipelineDesc d = legacy_vp_pipeline_desc(vs, ps);
  d.RasterizerState.CullMode = kCullNone;
  for (uint32_t i = 0; i < nrt; i++) {
    GpuRenderTargetBlend& t = d.BlendState.RenderTarget[i];
    // Source times one plus destination times zero: the shader's colour replaces what the target
    // held.
    t.SrcBlend = t.SrcBlendAlpha = kBlendOne;
    t.DestBlend = t.DestBlendAlpha = kBlendZero;
    t.BlendOp = t.BlendOpAlpha = kBlendOpAdd;
    t.RenderTargetWriteMask = 0xF;
    d.RTVFormats[i] = rtfmt;
  }
  d.DepthStencilState.DepthEnable = 1;
  d.DepthStencilState.DepthWriteMask = 1;
  // Equal depth passes, so a later draw at the same depth overwrites the earlier one.
  d.DepthStencilState.DepthFunc = kCmpLessEqual;
  d.NumRenderTargets = nrt;
  return d;
}

// Translates the whole program from slot 0 with the unfiltered branch bits, then builds both pass
// pipelines. Nothing in P changes until the vertex shader and the coverage pixel shader have
// compiled, so an earlier return leaves the previous objects in place.
void vp_pipeline_init_from(const RsxState* s) {
  if (!s || s->program_high_water < 16 || !S.vp_root || !S.device) return;
  uint32_t bytes = s->program_high_water > sizeof s->transform_program ? uint32_t(sizeof s->transform_program)
                                                                          : s->program_high_water;
  vp_set_start_slot(0);
  vp_set_branch_bits(s->transform_branch_bits);
  int instrs = vp_translate(s->transform_program, bytes, g_whole_vs_text, sizeof g_whole_vs_text);
  if (instrs < 1) {
    std::printf("[VP] decompile failed (%d)\n", instrs);
    return;
  }
  bool reads = reads_c0_3(g_whole_vs_text);
  if (env_now("VP_DUMP")) {
    dump_text("vp_dump.hlsl", false, "", g_whole_vs_text);
    std::printf("[VP] dumped vp_dump.hlsl (%d instrs)\n", instrs);
    std::printf("[VPRAW] first 3 instrs (%u ucode bytes):\n", bytes);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(s->transform_program);
    for (uint32_t i = 0; i < 3 && (i + 1) * 16 <= bytes; i++, b += 16)
      std::printf("[VPRAW]  d0=%02X%02X%02X%02X d1=%02X%02X%02X%02X d2=%02X%02X%02X%02X d3=%02X%02X%02X%02X\n", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  }
  GpuBlob* vs = nullptr;
  GpuBlob* err = nullptr;
  if (compile_shader_cached(g_whole_vs_text, std::strlen(g_whole_vs_text), "vp", "vs_5_0", &vs, &err) != 0) {
    std::printf("[VP] VS compile FAIL: %s\n", blob_text(err));
    release_blob(&err);
    return;
  }
  release_blob(&err);
  GpuBlob* ps = nullptr;
  // The size leaves out the string's terminating zero.
  if (gpu_failed(gpu_compile_hlsl(kCoveragePs, sizeof kCoveragePs - 1, "vpps", "main", "ps_5_0", 0, 0, &ps, &err))) {
    std::printf("[VP] PS compile FAIL: %s\n", blob_text(err));
    release_blob(&err);
    release_blob(&vs);
    return;
  }
  release_blob(&err);
  GpuPipelineDesc d = pass_desc(vs, ps, 1, kFmtR8G8B8A8Unorm);
  // An earlier attempt's pipelines go to the retire list (the GPU may hold them).
  legacy_track_object(P.vpso);
  legacy_track_object(P.vpso_colour);
  // Cleared before creation, so a failed attempt leaves null rather than a pointer to a retired
  // pipeline.
  P.vpso = P.vpso_colour = nullptr;
  GpuResult r = S.device->CreateGraphicsPipelineState(&d, &P.vpso);
  // The shaders stay for the pass pipelines of other colour targets.
  release_blob(&P.pass_ps[0]);
  release_blob(&P.pass_ps[1]);
  // Ownership passes to pass_ps here, which frees ps to receive the second shader.
  P.pass_ps[0] = ps;
  // The colour pipeline is optional: if its compile or creation fails, vpso_colour stays null and
  // readiness still depends on vpso alone.
  if (!gpu_failed(gpu_compile_hlsl(kColourPs, sizeof kColourPs - 1, "vppsc", "main", "ps_5_0", 0, 0, &ps, &err))) {
    d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
    GpuResult rc = S.device->CreateGraphicsPipelineState(&d, &P.vpso_colour);
    if (gpu_failed(rc))
      std::printf("[VP] colour PSO FAIL (0x%08lX)\n", static_cast<unsigned long>(uint32_t(rc)));
    else
      std::printf("[VP] colour pipeline ready\n");
    P.pass_ps[1] = ps;
  }
  release_blob(&err);
  release_blob(&P.vp_fallback_vs);
  // Keeps the vertex shader's reference, because legacy_pass_pipeline builds its variants from
  // this blob.
  P.vp_fallback_vs = vs;
  P.vp_reads_c0_3 = reads;
  // Variants are matched by base pointer and generation. The new number stops old ones from
  // matching even if a new pipeline lands at a retired one's address.
  P.vp_generation++;
  // Readiness is set only on success; until then a later call may attempt the build again.
  if (P.vpso && !gpu_failed(r)) {
    P.vp_pipeline_ready = true;
    std::printf("[VP] pipeline ready (%d instrs)\n", instrs);
  } else {
    std::printf("[VP] PSO creation FAIL (0x%08lX)\n", static_cast<unsigned long>(uint32_t(r)));
    for (auto& m : S.device->TakeInfoMessages()) std::printf("[VP][DBG] %s\n", m.text.c_str());
  }
}

}  // namespace

void legacy_vp_pipeline_init() {
  if (!P.vp_pipeline_ready) vp_pipeline_init_from(S.state);
}

GpuPipelineState* legacy_pass_pipeline(GpuPipelineState* base, uint32_t nrt, uint32_t rtfmt) {
  // A null base comes back as null, and the base pipeline itself already fits one RGBA8 target.
  if (!base || (nrt == 1 && rtfmt == kFmtR8G8B8A8Unorm)) return base;
  for (uint32_t i = 0; i < P.pass_variant_count; i++) {
    const LegacyPassVariant& v = P.pass_variants[i];
    if (v.base == base && v.gen == P.vp_generation && v.nrt == nrt && v.rtfmt == rtfmt) return v.pso;
  }
  // The base decides the pixel shader, so a variant differs from it only in the count and format
  // of its targets.
  const GpuBlob* ps = base == P.vpso_colour && base != P.vpso ? P.pass_ps[1] : P.pass_ps[0];
  if (!ps || !P.vp_fallback_vs || !S.device) return nullptr;
  GpuPipelineDesc d = pass_desc(P.vp_fallback_vs, ps, nrt, rtfmt);
  GpuPipelineState* pso = nullptr;
  if (gpu_failed(S.device->CreateGraphicsPipelineState(&d, &pso))) return nullptr;
  // A full table is emptied in one go, stale generations included. The pipelines are retired
  // rather than released because the GPU may still be using them.
  if (P.pass_variant_count == kLegacyPassVariants) {
    for (uint32_t i = 0; i < P.pass_variant_count; i++) legacy_track_object(P.pass_variants[i].pso);
    P.pass_variant_count = 0;
  }
  // The table owns the new pipeline's reference; the caller receives a plain pointer and must not
  // release it.
  P.pass_variants[P.pass_variant_count++] = {base, P.vp_generation, nrt, rtfmt, pso};
  return pso;
}
