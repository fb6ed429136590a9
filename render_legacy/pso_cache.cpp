// Pipelines of guest fragment programs: keyed by the program's hash, the vertex
// shader and the record's render state, found through an 8192-slot open-addressing
// index, and retired (not released) when the cache empties, since the GPU may still
// be drawing with them.
#include <cstdio>
#include <cstring>
#include <new>

#include "core/tsan_racy.h"
#include "core/env.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "gcm/fp_translate.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/legacy_diag.h"
#include "render_legacy/shader_cache.h"
#include "render_legacy/vp_draw.h"

// Turns a fragment program in guest memory and a draw's packed state into a pipeline object.
// fp_translate_legacy hashes the program, fills a LegacyPsoEntry as the lookup key and hands back
// the cached pipeline on a match. On a miss it translates into one shared text buffer, adds the
// alpha test and the debug rewrites, compiles, creates the pipeline and stores it under the same
// key. Small helpers encode record state into the key's words or decode those words into
// descriptor fields. Pipelines pushed out of the cache pass through two retire lists before
// release. No lock guards this state here, so calls must not overlap.
LegacyShaderPath g_legacy_shaders;

namespace {

LegacyState& S = g_legacy;
LegacyShaderPath* const g_path = &g_legacy_shaders;

// The translator, the alpha epilogue and splice are all bounded by this one constant, so it must
// stay the true size of the text buffer they write.
constexpr uint32_t kFpText = 256 * 1024;
char g_fp_text[kFpText];

const env_cached_flag kFpOff{"FP_OFF", 0};
// True when FP_CONSTBUF begins with '0'. The key then hashes the program's raw bytes up to its
// length instead of using fp_microcode_hash.
const env_cached<bool> kConstBuf{[] { return env_begins("FP_CONSTBUF", '0'); }};
const env_cached_flag kLinear{"VP_FP_CACHE_LINEAR", 1};
const env_cached_flag kCtrlAuto{"RSX_FP_CTRL_AUTO", 0};
const env_cached_flag kFpList{"FP_LIST", 0};
const env_cached_flag kCullOff{"CULL_OFF", 0};
const env_cached_flag kCullFlip{"CULL_FLIP", 0};
const env_cached_flag kCmaskForce{"CMASK_FORCE", 0};
const env_cached_flag kNoAlphaTest{"NO_ALPHATEST", 0};
const env_cached<uint32_t> kDepthOff{[] { return env_u32("DEPTH_OFF", 0); }};
const env_cached<uint32_t> kHashDbg{[] { return env_u32("HASHDBG", 0); }};
const env_cached<uint32_t> kPsoMissDbg{[] { return env_u32("PSOMISSDBG", 0); }};
const env_cached<uint32_t> kCubeKeyDbg{[] { return env_u32("CUBEKEYDBG", 0); }};

// An FNV-style step on a whole word. Multiplication carries only upwards, so the shifted term is
// what lets high bits reach the low bits that choose an index slot.
uint32_t step(uint32_t b, uint32_t x) { return (b ^ x ^ (b >> 15)) * 16777619u; }

// fp is not compared, so identical microcode at two guest addresses can share one pipeline. State
// that changes the translated text or the descriptor has to be compared here, or a draw would
// receive a pipeline built for other state.
bool same_key(const LegacyPsoEntry& e, const LegacyPsoEntry& k) {
  return e.ucode_hash == k.ucode_hash && e.vs_idx == k.vs_idx && e.vs_hash == k.vs_hash && e.gen == k.gen &&
         e.blend == k.blend && e.nrt == k.nrt && e.rtfmt == k.rtfmt && e.ctrl == k.ctrl && e.cmask == k.cmask &&
         e.cull == k.cull && e.cube_mask == k.cube_mask && e.zs == k.zs && e.alpha == k.alpha;
}

// May hash only what same_key compares: entries that are equal there must get equal keys, or the
// probe would miss them. The 64-bit zs goes in as two words.
uint32_t pso_key(const LegacyPsoEntry& k) {
  uint32_t b = (k.ucode_hash ^ 0x811C9DC5u) * 16777619u;
  const uint32_t xs[] = {uint32_t(k.vs_idx), k.vs_hash, k.gen,       k.blend,           k.nrt,
                         k.rtfmt,            k.ctrl,    k.cmask,     k.cull,            k.cube_mask,
                         uint32_t(k.zs),     uint32_t(k.zs >> 32),   k.alpha};
  for (uint32_t x : xs) b = step(b, x);
  return b ^ (b >> 15);
}

// ---- miss reports ----
void report_miss(const LegacyPsoEntry& k) {
  LegacyShaderPath& P = *g_path;
  if (uint32_t every = kHashDbg.get()) {
    (void)every;
    static uint32_t fps[32], counts[32], used;
    uint32_t i = 0;
    while (i < used && fps[i] != k.fp) i++;
    // The table holds the first 32 programs and ignores later ones. A program is reported at its
    // 200th, 400th and so on miss.
    if (i == used && used < 32) fps[used++] = k.fp;
    if (i < used && ++counts[i] % 200 == 0)
      std::fprintf(stderr, "[HASHDBG] fp=0x%X has produced %u distinct compiles%c", k.fp, counts[i], '\n');
  }
  if (uint32_t n = kPsoMissDbg.get()) {
    static uint32_t lines;
    // A setting of 1 means 12 lines; from 2 up the number itself is the limit for the whole run.
    uint32_t cap = n < 2 ? 12 : n;
    // The new entry is not stored yet, so this finds the earliest cached entry with the same fp
    // and shows which state made it unusable.
    for (uint32_t i = 0; i < P.pso_count && lines < cap; i++) {
      const LegacyPsoEntry& e = P.pso[i];
      if (e.fp != k.fp) continue;
      lines++;
      std::fprintf(stderr,
                   "[PSOMISS] fp=0x%X differs:%s%s%s%s%s%s%s%s%s%s%s%s (ctrl %X/%X cmask %X/%X cull %X/%X zs "
                   "%llX/%llX)%c",
                   k.fp, e.vs_idx != k.vs_idx ? " vs_idx" : "", e.vs_hash != k.vs_hash ? " vs_hash" : "",
                   e.gen != k.gen ? " gen" : "", e.blend != k.blend ? " blend" : "", e.nrt != k.nrt ? " nrt" : "",
                   e.rtfmt != k.rtfmt ? " rtfmt" : "", e.ucode_hash != k.ucode_hash ? " ucode_hash" : "",
                   e.cube_mask != k.cube_mask ? " cube_mask" : "", e.ctrl != k.ctrl ? " ctrl" : "",
                   e.cmask != k.cmask ? " cmask" : "", e.cull != k.cull ? " cull" : "", e.zs != k.zs ? " zs" : "",
                   e.ctrl, k.ctrl, e.cmask, k.cmask, e.cull, k.cull, static_cast<unsigned long long>(e.zs),
                   static_cast<unsigned long long>(k.zs), '\n');
      break;
    }
  }
  if (kCubeKeyDbg.get()) {
    static uint64_t pairs[64];
    static int used;
    uint64_t pair = uint64_t(k.fp) << 32 | k.cube_mask;
    bool seen = false;
    for (int i = 0; i < used; i++) seen = seen || pairs[i] == pair;
    if (!seen && used < 64) {
      pairs[used++] = pair;
      std::fprintf(stderr, "[CUBEKEY] fp=0x%X cube_mask=0x%X (distinct pairs=%d)%c", k.fp, k.cube_mask, used, '\n');
    }
  }
}

// ---- text rewrites of the colour-0 output ----
// The translator's colour-0 statement: "float4 _o = " (one output) or "float4 _o0 = "
// up to its ';'. at: the statement, value: its value, end: the ';'.
bool colour_statement(const char* text, size_t* at, size_t* value, size_t* end) {
  // The blank after "_o" keeps this pattern from matching "_o0", which is why the second form
  // needs its own search.
  const char* p = std::strstr(text, "float4 _o = ");
  size_t prefix = std::strlen("float4 _o = ");
  if (!p) {
    p = std::strstr(text, "float4 _o0 = ");
    prefix = std::strlen("float4 _o0 = ");
  }
  if (!p) return false;
  const char* semi = std::strchr(p + prefix, ';');
  if (!semi) return false;
  *at = size_t(p - text);
  *value = *at + prefix;
  *end = size_t(semi - text);
  return true;
}

// Replaces text[from, to) by with, when the result fits.
bool splice(char* text, size_t from, size_t to, const char* with) {
  size_t len = std::strlen(text), n = std::strlen(with);
  // The 1 is the terminator: replacing 2 characters of a 10-character text with 5 needs 10 - 2 + 5
  // + 1 = 14 bytes. On refusal the text is left untouched.
  if (len - (to - from) + n + 1 > kFpText) return false;
  // The tail moves first, terminator included, since writing the replacement first could overwrite
  // it. The ranges may overlap, hence memmove.
  std::memmove(text + from + n, text + to, len - to + 1);
  std::memcpy(text + from, with, n);
  return true;
}

bool set_colour(char* text, const char* value) {
  size_t at, v, end;
  return colour_statement(text, &at, &v, &end) && splice(text, v, end, value);
}

bool fp_matches(const char* name, uint32_t fp) {
  const char* v = env_now(name);
  return v && *v && uint32_t(std::strtoul(v, nullptr, 16)) == fp;
}
// Without FP_TEX_FP the switches that ask here apply to all programs; otherwise its hexadecimal
// value must equal fp.
bool only_for(uint32_t fp) {
  const char* v = env_now("FP_TEX_FP");
  return !v || !*v || uint32_t(std::strtoul(v, nullptr, 16)) == fp;
}

}  // namespace

// Edits the translated text in place; text must sit in a buffer of kFpText bytes, because splice
// checks against that size. The colour switches replace the same value one after another, so the
// last active one wins and FP_FORCE beats the rest. An inserted discard stays, as it stands in
// front of the statement whose value is replaced.
void legacy_fp_rewrites(char* text, uint32_t fp, uint32_t cube_mask) {
  if (fp_matches("FP_ONE", fp)) set_colour(text, "(1.0).xxxx");
  if (fp_matches("FP_KILL", fp)) {
    size_t at, v, end;
    if (colour_statement(text, &at, &v, &end) && splice(text, at, at, "discard; "))
      std::printf("[FPKILL] fp=0x%X discards%c", fp, '\n');
  }
  const char* show = env_now("FP_SHOW");
  if (show && *show && only_for(fp)) {
    char value[256];
    std::snprintf(value, sizeof value, "float4((%s).xyz, 1.0)", show);
    if (set_colour(text, value)) std::printf("[FPSHOW] fp=0x%X output replaced with %s%c", fp, show, '\n');
  }
  if (cube_mask) {
    // The translator already declares cube units; the older declaration forms stay
    // handled for texts that carry them.
    bool changed = false;
    for (uint32_t n = 0; n < 16; n++) {
      if (!((cube_mask >> n) & 1)) continue;
      char from[64], to[64];
      const char* forms[3][2] = {{"Texture2D    rsx_tex%u", "TextureCube  rsx_tex%u"},
                                 {"Texture2D rsx_tex%u", "TextureCube rsx_tex%u"},
                                 {".xy * rsx_texscale[%u].xy", ".xyz"}};
      for (auto& f : forms) {
        std::snprintf(from, sizeof from, f[0], n);
        std::snprintf(to, sizeof to, f[1], n);
        // The search resumes behind the replacement, so text just written is not matched again; p
        // stays valid because splice works in place.
        for (char* p = std::strstr(text, from); p; p = std::strstr(p + std::strlen(to), from)) {
          if (!splice(text, size_t(p - text), size_t(p - text) + std::strlen(from), to)) break;
          changed = true;
        }
      }
    }
    static report_cap cap{4};
    if (changed && cap.take())
      std::printf("[CUBE] fp=0x%X compiled with cube units mask 0x%X%c", fp, cube_mask, '\n');
  }
  if (env_now("FP_IDCOLOR")) {
    uint32_t f = fp * 0x9E3779B1u;
    f ^= f >> 13;
    f *= 0x5BD1E995u;
    f ^= f >> 15;
    // Setting bit 7 keeps each channel between 128 and 255, so no program gets a near-black
    // colour: a byte of 0x12 becomes 0x92 = 146 and prints as 0.573.
    float rgb[3] = {float(((f >> 16) & 0xFF) | 0x80), float(((f >> 8) & 0xFF) | 0x80), float((f & 0xFF) | 0x80)};
    char value[96];
    std::snprintf(value, sizeof value, "float4(%.3f,%.3f,%.3f,1.0)", rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0);
    if (set_colour(text, value))
      std::printf("[FPID] fp=0x%X -> rgb(%.0f,%.0f,%.0f)%c", fp, double(rgb[0]), double(rgb[1]), double(rgb[2]),
                  '\n');
  }
  const char* tex = env_now("FP_TEX");
  if (tex && only_for(fp)) {
    uint32_t u = uint32_t(std::strtoul(tex, nullptr, 10));
    if (u > 3) u = 0;
    char name[32];
    // With cube units the text names its textures one by one, as in rsx_tex2; without them they
    // form an array, as in rsx_tex[2].
    if (cube_mask)
      std::snprintf(name, sizeof name, "rsx_tex%u", u);
    else
      std::snprintf(name, sizeof name, "rsx_tex[%u]", u);
    char value[160];
    std::snprintf(value, sizeof value, "%s.Sample(rsx_samp[%u], %s)", name, u,
                  env_now("FP_TEX_UV") ? "float2(0.5, 0.5)" : "input.tc0.xy");
    if (set_colour(text, value)) std::printf("[FP_TEX] program 0x%X rewritten to sample unit %u%c", fp, u, '\n');
  }
  if (env_now("FP_FORCE")) set_colour(text, "float4(1, 0, 1, 1)");
}

namespace {

// FP_DUMP's first translations and FP_PICK's one program, into the working directory.
void dump_fp_text(uint32_t fp, uint32_t ea, const uint8_t* program, uint32_t window, int instrs) {
  static uint32_t dumped;
  if (const char* d = env_now("FP_DUMP")) {
    uint32_t n = uint32_t(std::strtoul(d, nullptr, 10));
    // A value below 2 means four dumps. The first successful one replaces the file and later ones
    // append; a failed open does not use up a dump.
    if (dumped < (n < 2 ? 4 : n))
      if (FILE* f = std::fopen("fp_dump.hlsl", dumped ? "a" : "w")) {
        dumped++;
        std::fprintf(f, "/* fp_addr=0x%08X vmoff=0x%08X raw:", fp, ea);
        for (uint32_t i = 0; i < 32 && i < window; i++) std::fprintf(f, " %02X", program[i]);
        std::fprintf(f, " */\n%s\n", g_fp_text);
        std::fclose(f);
      }
  }
  static const env_cached<uint32_t> pick{[] { return uint32_t(env_hex("FP_PICK", 0)); }};
  static bool picked = false;
  if (pick.get() && pick.get() == fp && !picked) {
    picked = true;
    if (FILE* f = std::fopen("duck_fp.hlsl", "w")) {
      std::fprintf(f, "/* fp_addr=0x%08X, %d instrs */%s", fp, instrs, g_fp_text);
      std::fclose(f);
    }
    std::printf("[DUCKFP] wrote duck_fp.hlsl (fp=0x%08X, %d instrs)%c", fp, instrs, '\n');
  }
}

void empty_cache_for(bool linear) {
  LegacyShaderPath& P = *g_path;
  if (linear) {
    // Linear mode drops just the oldest entry and shifts the others down. That changes entry
    // numbers, which is harmless only because this mode does not use the index.
    legacy_track_object(P.pso[0].pso);
    std::memmove(&P.pso[0], &P.pso[1], sizeof P.pso[0] * (kLegacyPsoCacheSize - 1));
    P.pso_count = kLegacyPsoCacheSize - 1;
    return;
  }
  static report_cap cap{8};
  if (cap.take()) std::printf("[FP] PSO cache full (%d) -- retiring it%c", int(kLegacyPsoCacheSize), '\n');
  for (uint32_t i = 0; i < P.pso_count; i++) legacy_track_object(P.pso[i].pso);
  P.pso_count = 0;
  // Index and entries are cleared together, so no slot can point at an entry that is gone.
  std::memset(P.pso_index, 0, sizeof P.pso_index);
}

// Unpacks the blend key: bit 0 enables, then four 5-bit factors from bits 1, 6, 11 and 16, then
// two 3-bit operations from bits 21 and 24. Enabled with source 5 and destination 6, the low 11
// bits are 1 + (5 << 1) + (6 << 6) = 0x18B.
GpuBlendDesc blend_desc(uint32_t blend, uint32_t nrt, uint32_t cmask) {
  GpuBlendDesc b{};
  GpuRenderTargetBlend& t = b.RenderTarget[0];
  t.BlendEnable = blend & 1;
  if (t.BlendEnable) {
    t.SrcBlend = (blend >> 1) & 31, t.DestBlend = (blend >> 6) & 31;
    t.SrcBlendAlpha = (blend >> 11) & 31, t.DestBlendAlpha = (blend >> 16) & 31;
    t.BlendOp = (blend >> 21) & 7, t.BlendOpAlpha = (blend >> 24) & 7;
  } else {
    t.SrcBlend = t.SrcBlendAlpha = kBlendOne;
    t.DestBlend = t.DestBlendAlpha = kBlendZero;
    t.BlendOp = t.BlendOpAlpha = kBlendOpAdd;
  }
  t.RenderTargetWriteMask = uint8_t(kCmaskForce.get() ? 0xF : cmask & 0xF);
  for (uint32_t i = 1; i < nrt; i++) b.RenderTarget[i] = t;
  return b;
}

// Unpacks the depth-stencil key: bit 0 depth test, bit 1 depth write, bits 2 to 4 comparison, bit
// 5 stencil, 12 bits per face from 6 and 18, masks from 32 and 40. A low byte of 0x0F means test
// and write with comparison 3, stored as 4. DEPTH_OFF leaves the stencil part alone.
GpuDepthStencilDesc depth_stencil_desc(uint64_t zs) {
  GpuDepthStencilDesc d{};
  bool depth_off = kDepthOff.get() != 0;
  d.DepthEnable = !depth_off && (zs & 1);
  d.DepthWriteMask = !depth_off && ((zs >> 1) & 1);
  d.DepthFunc = uint32_t((zs >> 2) & 7) + 1;
  d.StencilEnable = (zs >> 5) & 1;
  d.StencilReadMask = uint8_t(zs >> 32);
  d.StencilWriteMask = uint8_t(zs >> 40);
  auto face = [&](uint32_t at) {
    return GpuStencilOpDesc{uint32_t((zs >> (at + 3)) & 7) + 1, uint32_t((zs >> (at + 6)) & 7) + 1,
                            uint32_t((zs >> (at + 9)) & 7) + 1, uint32_t((zs >> at) & 7) + 1};
  };
  d.FrontFace = face(6);
  d.BackFace = face(18);
  return d;
}

}  // namespace

// Fills what pipelines of the vertex-program path have in common; the caller still sets culling,
// blending, depth state and targets. The descriptor borrows the blobs' memory, so both must live
// until the pipeline has been created.
GpuPipelineDesc legacy_vp_pipeline_desc(const GpuBlob* vs, const GpuBlob* ps) {
  // The 256-byte vertex of the vertex-program path: sixteen float4 attributes.
  static const GpuInputElement* layout = [] {
    static GpuInputElement e[16];
    for (uint32_t i = 0; i < 16; i++) e[i] = {"ATTR", i, kFmtR32G32B32A32Float, 0, 16 * i, 0, 0};
    return e;
  }();
  GpuPipelineDesc d{};
  d.pRootSignature = S.vp_root;
  d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
  d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
  d.pInputElementDescs = layout;
  d.NumElements = 16;
  d.SampleMask = 0xFFFFFFFF;
  d.RasterizerState.FillMode = kFillSolid;
  d.PrimitiveTopologyType = kTopoTypeTriangle;
  d.DSVFormat = kFmtD24UnormS8Uint;
  d.SampleCount = 1;
  return d;
}

bool legacy_vp_fp_cache_linear() { return kLinear.get(); }

// Takes over the caller's reference and queues it for a later release. Reserving by hand confines
// a failed allocation to the guarded block, so push_back cannot throw.
void legacy_track_object(GpuObject* object) {
  if (!object) return;
  std::vector<GpuObject*>& cur = g_path->retire[0];
  if (cur.size() == cur.capacity()) {
    try {
      cur.reserve(cur.capacity() ? cur.capacity() * 2 : 1024);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  cur.push_back(object);
}

// An object tracked now is moved to the second list by the next call and released by the one
// after. Calls must be paced so that the GPU is done with it by then.
void legacy_retire_advance() {
  LegacyShaderPath& P = *g_path;
  for (GpuObject* o : P.retire[1]) o->Release();
  P.retire[1].clear();
  std::swap(P.retire[0], P.retire[1]);
}

// Counts targets up to the first gap: with mrt holding {A, 0, B} the result is 2. A depth-only
// record has none.
uint32_t legacy_record_nrt(const DrawRecord& r) {
  if (r.zeta_only) return 0;
  uint32_t n = 1;
  while (n < 4 && r.mrt[n - 1]) n++;
  return n;
}

uint32_t legacy_record_rtfmt(const DrawRecord& r) {
  if (r.rt) switch (r.surface_format & 0x1F) {
      case 0x0B: return kFmtR16G16B16A16Float;
      case 0x0C: return kFmtR32G32B32A32Float;
      case 0x0D: return kFmtR32Float;
      default: break;
    }
  return kFmtR8G8B8A8Unorm;
}

// Describes the targets that really have a surface slot, not those the record names. Counting
// stops at the first extra target without one; uniform turns false when an extra target's format
// differs from the first's.
LegacyBoundTargets legacy_record_bound_targets(const DrawRecord& r) {
  LegacyBoundTargets b{0, kFmtR8G8B8A8Unorm, true};
  uint32_t named = legacy_record_nrt(r);
  if (named == 0) return b;
  int color = r.rt ? legacy_offscreen_slot(r.rt) : -1;
  if (color >= 0) b.rtfmt = S.color_targets[color].format;
  b.nrt = 1;
  while (b.nrt < named) {
    int m = legacy_offscreen_slot(r.mrt[b.nrt - 1]);
    if (m < 0) break;
    b.uniform = b.uniform && S.color_targets[m].format == b.rtfmt;
    b.nrt++;
  }
  return b;
}

// Returns 0 for no test, else 8 plus the low three bits of the function. The 8 keeps function 0
// distinct from "no test"; function 7 passes everything and needs no code. The reference value is
// not included, so changing it needs no new pipeline.
uint32_t legacy_alpha_code(uint32_t alpha_test) {
  if (!((alpha_test >> 16) & 1) || kNoAlphaTest.get()) return 0;
  uint32_t f = (alpha_test >> 8) & 7;
  return f == 7 ? 0 : 8 + f;
}

// Returns a pipeline the cache owns, so the caller must not release it, or null on failure.
// Failures are not stored, and the next call with the same state tries again.
GpuPipelineState* fp_translate_legacy(int vs_idx, uint32_t fp, uint32_t blend, uint32_t nrt, uint32_t rtfmt,
                                      uint32_t ctrl, uint32_t cmask, uint32_t cull, uint32_t cube_mask, uint64_t zs,
                                      uint32_t alpha_code) {
  LegacyShaderPath& P = *g_path;
  if (nrt > 4) nrt = 4;
  if (fp == 0 || !vm_base || kFpOff.get() || !S.device || !S.vp_root) return nullptr;
  GpuBlob* vs = nullptr;
  uint32_t vs_hash = 0;
  if (vs_idx >= 0 && uint32_t(vs_idx) < P.vs_count) {
    vs = P.vs[vs_idx].code;
    vs_hash = P.vs[vs_idx].vs_hash;
  }
  if (!vs) {
    // An unusable index falls back to the shared vertex shader, and -1 makes all such draws agree
    // on vs_idx.
    vs = P.vp_fallback_vs;
    vs_idx = -1;
  }
  if (!vs) return nullptr;
  uint32_t ea = legacy_fp_address(fp);
  uint32_t window = legacy_fp_window(ea);
  if (!window) return nullptr;
  const uint8_t* program = guest_host_ptr(ea);
  LegacyPsoEntry k{fp,    vs_idx, vs_hash, P.vp_generation, blend, nrt, rtfmt, ctrl, 0, cmask, cull, cube_mask,
                   zs,    alpha_code, nullptr};
  uint32_t length;
  {
    racy_scope racy;  // the guest may rewrite its program meanwhile
    length = fp_program_length(program, window);
    // When no program length is found, up to 64 bytes are hashed, never more than the readable
    // window.
    if (length == 0) length = window < 64 ? window : 64;
    k.ucode_hash = kConstBuf.get() ? legacy_fnv1a32(program, length) : fp_microcode_hash(program, window);
  }
  uint32_t key = pso_key(k);
  P.perf_lookups++;
  P.perf_program_bytes += length;
  bool linear = kLinear.get();
  if (linear) {
    for (uint32_t i = 0; i < P.pso_count; i++)
      if (same_key(P.pso[i], k)) return P.pso[i].pso;
  } else {
    for (uint32_t i = 0; i < kLegacyPsoIndexSlots; i++) {
      int32_t e = P.pso_index[(key + i) & (kLegacyPsoIndexSlots - 1)];
      // An empty slot ends the search. This holds because slots are never freed one at a time,
      // which would leave gaps in a probe chain.
      if (e == 0) break;
      if (same_key(P.pso[e - 1], k)) return P.pso[e - 1].pso;
    }
  }
  P.perf_misses++;
  report_miss(k);

  uint32_t count = 0;
  int instrs;
  {
    racy_scope racy;
    instrs = fp_translate_with_constants(program, window, kCtrlAuto.get() ? 0xFFFFFFFFu : ctrl, cube_mask,
                                         g_fp_text, kFpText, &count);
  }
  if (instrs < 1) {
    static report_cap cap{16};
    if (cap.take()) std::printf("[FP] decompile fail (fp=0x%08X)\n", fp);
    return nullptr;
  }
  // Or-ing 0x200 turns the code back into the guest's function number: 12 & 7 = 4 gives 0x204. If
  // the epilogue cannot be added, the pipeline is still built, without the test.
  if (alpha_code && fp_alpha_test_epilogue_dynamic(g_fp_text, kFpText, 0x200 | (alpha_code & 7)) < 0) {
    static report_cap cap{8};
    if (cap.take()) std::printf("[FP] alpha test not applied (fp=0x%08X)%c", fp, '\n');
  }
  if (kFpList.get())
    std::printf("[FPLIST] fp=0x%08X instrs=%d hlsl=%u bytes%c", fp, instrs, uint32_t(std::strlen(g_fp_text)), '\n');
  dump_fp_text(fp, ea, program, window, instrs);
  legacy_fp_rewrites(g_fp_text, fp, cube_mask);

  GpuBlob* ps = nullptr;
  GpuBlob* err = nullptr;
  if (compile_shader_cached(g_fp_text, std::strlen(g_fp_text), "guest_fp", "ps_5_0", &ps, &err) != 0) {
    static report_cap cap{16};
    if (cap.take())
      std::printf("[FP] PS compile FAIL (fp=0x%08X): %s\n", fp,
                  err ? static_cast<const char*>(err->GetBufferPointer()) : "?");
    if (err) err->Release();
    return nullptr;
  }
  if (err) err->Release();

  GpuPipelineDesc d = legacy_vp_pipeline_desc(vs, ps);
  // The || binds tighter than the ?:, so either condition alone selects no culling. A cull word of
  // 5 culls back faces, 7 front faces.
  d.RasterizerState.CullMode = !(cull & 1) || kCullOff.get() ? kCullNone : (cull & 2) ? kCullFront : kCullBack;
  d.RasterizerState.FrontCounterClockwise = ((cull >> 2) & 1) != uint32_t(kCullFlip.get());
  d.BlendState = blend_desc(blend, nrt, cmask);
  d.DepthStencilState = depth_stencil_desc(zs);
  d.NumRenderTargets = nrt;
  for (uint32_t i = 0; i < nrt; i++) d.RTVFormats[i] = rtfmt;
  GpuPipelineState* pso = nullptr;
  GpuResult r = S.device->CreateGraphicsPipelineState(&d, &pso);
  ps->Release();
  if (gpu_failed(r) || !pso) {
    static report_cap cap{16};
    auto msgs = S.device->TakeInfoMessages();
    if (cap.take()) {
      std::printf("[FP] PSO FAIL (fp=0x%08X, 0x%08lX) nrt=%d rtfmt=%u blend=0x%X cmask=0x%X zs=0x%llX ctrl=0x%X\n", fp,
                  static_cast<unsigned long>(uint32_t(r)), int(nrt), rtfmt, blend, cmask,
                  static_cast<unsigned long long>(zs), ctrl);
      // Prints at most the last four messages: with 10 of them it starts at index 6.
      for (size_t i = msgs.size() > 4 ? msgs.size() - 4 : 0; i < msgs.size(); i++)
        std::printf("[FP][DBG] %s\n", msgs[i].text.c_str());
    }
    return nullptr;
  }
  static report_cap ready{32};
  if (ready.take()) std::printf("[FP] guest FP pipeline ready (fp=0x%08X)\n", fp);
  legacy_set_debug_name(pso, "pso fp 0x%08X ucode %08X vs %d", fp, k.ucode_hash, vs_idx);
  // Room is made only after the pipeline exists, so a failed build evicts nothing. The new entry
  // number must be taken after this call, as it changes pso_count.
  if (P.pso_count == kLegacyPsoCacheSize) empty_cache_for(linear);
  uint32_t entry = P.pso_count++;
  k.pso = pso;
  P.pso[entry] = k;
  if (!linear)
    for (uint32_t i = 0; i < kLegacyPsoIndexSlots; i++) {
      int32_t& slot = P.pso_index[(key + i) & (kLegacyPsoIndexSlots - 1)];
      if (slot == 0) {
        // Stored plus one, because 0 marks an empty slot.
        slot = int32_t(entry) + 1;
        break;
      }
    }
  return pso;
}

// Releases at once, without the retire lists, so the GPU must have finished with these objects.
void legacy_shader_path_reset() {
  LegacyShaderPath& P = *g_path;
  for (uint32_t i = 0; i < P.vs_count; i++) P.vs[i].code->Release();
  for (uint32_t i = 0; i < P.pso_count; i++) P.pso[i].pso->Release();
  for (auto& gen : P.retire)
    for (GpuObject* o : gen) o->Release();
  if (P.vpso) P.vpso->Release();
  if (P.vpso_colour) P.vpso_colour->Release();
  if (P.vp_fallback_vs) P.vp_fallback_vs->Release();
  for (GpuBlob* b : P.pass_ps)
    if (b) b->Release();
  for (uint32_t i = 0; i < P.pass_variant_count; i++) P.pass_variants[i].pso->Release();
  // Rebuilding the object in place restores its initial member values while its address, which
  // g_path holds, stays the same.
  P.~LegacyShaderPath();
  new (&P) LegacyShaderPath();
}
