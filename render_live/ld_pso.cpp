// Pipelines of the draw builder: shader caches in memory and on disk, the RSX state
// of a description in platform terms, creation, and the slow-operation report.
#include "render_live/ld_pso.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <vector>

#include "core/env.h"
#include "core/report.h"
#include "gcm/vertex_fetch.h"
#include "host/file.h"
#include "host/gpu_shader.h"
#include "host/process.h"
#include "host/time.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_programs.h"

// Turns a pipeline description and the two HLSL texts waiting in the global buffers into a
// pipeline object. pso_create gets bytecode for each stage from shader_for, then tries the
// driver's pipeline library before it builds anything new. The disk cache and the library share
// one directory, so the library opens only after shader_disk_cache_init has succeeded. Both are
// set up on first use, and the outcome is remembered until ld_pso_reset. Nothing here takes a
// lock, so the caches and counters rely on a single calling thread.
char ld_vs_hlsl[kLdHlslBytes];
char ld_ps_hlsl[kLdHlslBytes];
LdShaderCacheStats ld_shader_cache_stats;
LdPsoCounters ld_pso_counters;

namespace {

// Part of the default directory name and of the header in the cached files. A directory named by
// RSX_SHADER_CACHE_DIR carries no version, so there the header check alone turns old files away.
constexpr uint32_t kCacheVersion = 2;
constexpr uint32_t kMaxSource = 0x40000;
constexpr uint32_t kMaxBlob = 0x400000;
constexpr uint32_t kMaxShaders = 8192;

// One compiled shader held in memory. The source is kept beside the key so that two texts with the
// same hash cannot be mistaken for each other; the entry owns its blob until ld_pso_reset.
struct ShaderEntry {
  uint64_t key;
  std::string source;
  GpuBlob* blob;
};
// Indexed by stage_index: 0 for vertex, 1 for pixel.
std::vector<ShaderEntry> g_blobs[2];

int g_disk = -1;  // -1 undecided
// Can hold a path even when the cache ended up off, so g_disk is the value to test, not this
// string.
std::string g_dir;

struct SlowCat {
  uint32_t count;
  double ms;
} g_slow[4];
// Lines printed so far. At 400 the printing stops while the totals in g_slow keep growing.
uint32_t g_slow_lines;

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

void stats_line(uint64_t raised) {
  // Prints on the first four events of a counter and then at powers of two (1, 2, 3, 4, 8, 16,
  // ...), so a long run does not flood the log.
  if (!(raised <= 4 || (raised & (raised - 1)) == 0)) return;
  const LdShaderCacheStats& s = ld_shader_cache_stats;
  std::fprintf(stderr,
               "[shader-disk-cache] hits{vs=%llu ps=%llu} misses{vs=%llu ps=%llu} writes{vs=%llu ps=%llu} "
               "rejects=%llu\n",
               ull(s.hits[0]), ull(s.hits[1]), ull(s.misses[0]), ull(s.misses[1]), ull(s.writes[0]),
               ull(s.writes[1]), ull(s.rejects));
}
void count(uint64_t& c) { stats_line(++c); }

uint32_t stage_index(char stage) { return stage == 'V' ? 0 : 1; }

// Written and read as raw bytes, followed by the source text and then the bytecode. The fields add
// up to 4 + 5 * 4 + 8 = 32 bytes with no padding, so a change of layout needs a new kCacheVersion.
struct CacheHeader {
  char magic[4];
  uint32_t version, stage, source_length, blob_length, zero;
  uint64_t key;
};
static_assert(sizeof(CacheHeader) == 32, "file header");

// Makes an independent copy, which the caller has to release.
GpuBlob* blob_of(const void* p, size_t n) {
  auto* b = new GpuBlob;
  b->bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  return b;
}

// A shader for one stage: memory, disk, then the compiler.
GpuBlob* shader_for(char stage, const char* src, uint32_t len) {
  uint32_t si = stage_index(stage);
  uint64_t key = ld_fnv(src, len, kFpHashBasis);
  // The key only narrows the search; length and bytes are compared as well, because a hash match
  // alone could return another shader's code.
  for (const ShaderEntry& e : g_blobs[si])
    if (e.key == key && e.source.size() == len && std::memcmp(e.source.data(), src, len) == 0) {
      // The caller gets a copy to release, so the cached blob stays alive whatever the caller does
      // with its own.
      return blob_of(e.blob->GetBufferPointer(), e.blob->GetBufferSize());
    }
  GpuBlob* blob = shader_disk_cache_read(stage, src, len, key);
  if (!blob) {
    bool vs = stage == 'V';
    uint32_t flags = vs ? (env_begins("RSX_VS_COMPILE_OPT", '1') ? 0u : 4u) : 0u;
    int64_t t0 = host_perf_counter();
    GpuBlob* err = nullptr;
    GpuResult r = gpu_compile_hlsl(src, len, vs ? "xvs" : "xps", "main", vs ? "vs_5_0" : "ps_5_0", flags, 0, &blob,
                                   &err);
    ld_pso_counters.compiles[si]++;
    ld_slow_report(vs ? "vs compile" : "ps compile", t0, len, 0);
    // Success without a blob counts as a failure too. Nothing is remembered about it, so the same
    // text is compiled again the next time it is asked for.
    if (gpu_failed(r) || !blob) {
      static report_cap cap{32};
      if (cap.take())
        std::fprintf(stderr, vs ? "[pso-fail] vertex compile: %.768s\n" : "[pso-fail] pixel compile: %.768s\n",
                     err ? static_cast<const char*>(err->GetBufferPointer()) : "no compiler diagnostic");
      // Released only after the message is printed, since the text lies inside this blob.
      if (err) err->Release();
      if (blob) blob->Release();
      return nullptr;
    }
    if (err) err->Release();
    shader_disk_cache_write(stage, src, len, key, blob);
  }
  // A full list still returns the shader; it is just not remembered, and a later request goes to
  // the disk or the compiler again.
  if (g_blobs[si].size() < kMaxShaders)
    g_blobs[si].push_back({key, std::string(src, len), blob_of(blob->GetBufferPointer(), blob->GetBufferSize())});
  return blob;
}

// The alpha flag picks the alpha form of a colour factor, because the platform refuses colour
// factors in the alpha slots: 0x300 gives source colour for RGB but source alpha for alpha. An
// unknown value becomes one.
uint32_t color_factor(uint32_t f, bool alpha) {
  switch (f) {
    case 0: return kBlendZero;
    case 1: return kBlendOne;
    case 0x300: return alpha ? kBlendSrcAlpha : kBlendSrcColor;
    case 0x301: return alpha ? kBlendInvSrcAlpha : kBlendInvSrcColor;
    case 0x302: return kBlendSrcAlpha;
    case 0x303: return kBlendInvSrcAlpha;
    case 0x304: return kBlendDestAlpha;
    case 0x305: return kBlendInvDestAlpha;
    case 0x306: return alpha ? kBlendDestAlpha : kBlendDestColor;
    case 0x307: return alpha ? kBlendInvDestAlpha : kBlendInvDestColor;
    case 0x308: return 11;  // source alpha saturate
    case 0x8001:
    case 0x8003: return 14;  // blend factor
    case 0x8002:
    case 0x8004: return 15;  // inverse blend factor
    default: return kBlendOne;
  }
}
// Plain addition and unknown equations both take the default.
uint32_t blend_op(uint32_t e) {
  switch (e) {
    case 0x8007: return kBlendOpMin;
    case 0x8008: return kBlendOpMax;
    case 0x800A: return kBlendOpSubtract;
    case 0x800B: return kBlendOpRevSubtract;
    default: return kBlendOpAdd;
  }
}
uint32_t stencil_op(uint32_t op) {
  switch (op) {
    case 0: return 2;       // zero
    case 0x150A: return 6;  // invert
    case 0x1E01: return 3;  // replace
    case 0x1E02: return 4;  // increment, saturating
    case 0x1E03: return 5;  // decrement, saturating
    case 0x8507: return 7;  // increment
    case 0x8508: return 8;  // decrement
    default: return 1;      // keep
  }
}
// The seven codes 0x200 to 0x206 map in order to 1 to 7, so 0x203 gives 4 (less or equal).
// Anything else, 0x207 included, compares as always.
uint32_t compare(uint32_t f) { return f >= 0x200 && f <= 0x206 ? f - 0x200 + 1 : kCmpAlways; }
GpuStencilOpDesc stencil_face(uint32_t func, uint32_t fail, uint32_t zfail, uint32_t pass) {
  // The platform struct wants the function last, while the parameters here start with it.
  return {stencil_op(fail), stencil_op(zfail), stencil_op(pass), compare(func)};
}

// At most 258 characters, the same limit shader_disk_cache_init sets for the directory alone.
bool name_fits(const std::string& s) { return s.size() < 259; }

struct Library {
  int state;  // 0 not tried, 1 unavailable, 2 open
  GpuPipelineLibrary* lib;
  std::vector<uint8_t> bytes;  // what it was opened from, kept while it is open
  bool dirty;
  int64_t last_save;
  bool saved_once;
  uint32_t loaded, built;
} g_lib;

std::string library_path() { return g_dir + "/pso_library_v1.bin"; }

void library_open() {
  // Marked unavailable before anything is tried, so an early return below is final and later
  // pipelines do not try to open it again.
  g_lib.state = 1;
  if (env_set("LD_NO_PSO_LIBRARY") || !shader_disk_cache_init() || !ld.device) return;
  std::string path = library_path();
  g_lib.bytes.clear();
  bool from_file = false;
  GpuResult hr = kGpuOk;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (n > 0) {
      g_lib.bytes.resize(size_t(n));
      // A short read is treated like no file: the empty buffer leads to a new library below.
      if (std::fread(g_lib.bytes.data(), 1, size_t(n), f) != size_t(n)) g_lib.bytes.clear();
    }
    std::fclose(f);
  }
  if (!g_lib.bytes.empty()) {
    // The library goes on using this memory after the call, so g_lib.bytes must not be changed or
    // freed while it is open.
    hr = ld.device->CreatePipelineLibrary(g_lib.bytes.data(), g_lib.bytes.size(), &g_lib.lib);
    from_file = !gpu_failed(hr);
    if (!from_file)
      std::fprintf(stderr, "[pso-library] '%s' not usable (hr=0x%08lX: driver/GPU changed?) -- starting a new one\n",
                   path.c_str(), static_cast<unsigned long>(uint32_t(hr)));
  }
  // Reached for a missing, unreadable or refused file. The file itself is left alone until a save
  // replaces it.
  if (!from_file) {
    g_lib.bytes.clear();
    hr = ld.device->CreatePipelineLibrary(nullptr, 0, &g_lib.lib);
    if (gpu_failed(hr)) {
      g_lib.lib = nullptr;
      std::fprintf(stderr, "[pso-library] unavailable (hr=0x%08lX)\n", static_cast<unsigned long>(uint32_t(hr)));
      return;
    }
  }
  std::fprintf(stderr, "[pso-library] %s (%zu bytes) from '%s'\n", from_file ? "loaded" : "new",
               from_file ? g_lib.bytes.size() : size_t(0), path.c_str());
  g_lib.state = 2;
}

// Mixes the bytecode of both stages into the key, so the same key with differently compiled
// shaders gets another name. The 18 characters are 'p', 16 hex digits and the terminator.
void pipeline_name(uint64_t key, const GpuBlob* vs, const GpuBlob* ps, wchar_t out[18]) {
  uint64_t h = ld_fnv(vs->GetBufferPointer(), vs->GetBufferSize(), key);
  h = ld_fnv(ps->GetBufferPointer(), ps->GetBufferSize(), h);
  std::swprintf(out, 18, L"p%016llX", ull(h));
}

}  // namespace

// Starts from an all-zero description, so a field not set below stays zero or off. The shaders and
// the input layout are left for pso_create to add.
void ld_pso_fill_desc(const LdPipelineDesc* d, GpuPipelineDesc* o) {
  *o = GpuPipelineDesc{};
  o->pRootSignature = ld.draw_root_signature;
  o->SampleMask = 0xFFFFFFFFu;
  o->SampleCount = 1;
  o->PrimitiveTopologyType = kTopoTypeTriangle;
  // Kept within 1 to 8: a count of 0 still describes one target, and 8 is the size of the
  // platform's array.
  o->NumRenderTargets = d->target_count ? (d->target_count > 8 ? 8 : d->target_count) : 1;
  for (uint32_t i = 0; i < o->NumRenderTargets; i++)
    o->RTVFormats[i] = d->float_targets ? kFmtR16G16B16A16Float : kFmtR8G8B8A8Unorm;
  GpuRenderTargetBlend b{};
  if (d->blend_enable) {
    b.BlendEnable = 1;
    b.SrcBlend = color_factor(d->src_color, false), b.DestBlend = color_factor(d->dst_color, false);
    b.SrcBlendAlpha = color_factor(d->src_alpha, true), b.DestBlendAlpha = color_factor(d->dst_alpha, true);
    b.BlendOp = blend_op(d->color_eq), b.BlendOpAlpha = blend_op(d->alpha_eq);
  }
  uint32_t m = d->color_mask;
  // The register holds one byte per channel in the order A, R, G, B from the top, and a nonzero
  // byte enables the channel. 0x01010101 gives 15 and 0x00010000 gives 1, red only.
  b.RenderTargetWriteMask = uint8_t(((m >> 16) & 0xFF ? 1 : 0) | ((m >> 8) & 0xFF ? 2 : 0) | (m & 0xFF ? 4 : 0) |
                                    ((m >> 24) & 0xFF ? 8 : 0));
  for (auto& rt : o->BlendState.RenderTarget) rt = b;
  GpuRasterizerDesc& r = o->RasterizerState;
  r.FillMode = kFillSolid;
  r.CullMode = kCullNone;
  // A face value other than 0x404 (front) and 0x405 (back) culls nothing, even with culling
  // enabled.
  if (d->cull_enable && d->cull_face) r.CullMode = d->cull_face == 0x404 ? kCullFront : d->cull_face == 0x405 ? kCullBack : kCullNone;
  r.FrontCounterClockwise = d->front_face == 0x901;
  float bias = d->depth_bias;
  // Clamped to 2^24 either way before the conversion, since an out-of-range float to integer cast
  // is undefined. NaN and infinity leave the zero from the cleared description.
  if (std::isfinite(bias)) r.DepthBias = int32_t(bias < -16777216.0f ? -16777216.0f : bias > 16777216.0f ? 16777216.0f : bias);
  r.SlopeScaledDepthBias = std::isfinite(d->slope_bias) ? d->slope_bias : 0.0f;
  // Without a depth buffer the format stays unknown and both the depth and stencil tests stay off,
  // whatever the registers say.
  if (ld.window_depth) {
    o->DSVFormat = kFmtD24UnormS8Uint;
    GpuDepthStencilDesc& z = o->DepthStencilState;
    z.DepthEnable = d->depth_test != 0;
    z.DepthWriteMask = d->depth_write ? 1 : 0;
    z.DepthFunc = compare(d->depth_func);
    z.StencilEnable = d->stencil_test != 0;
    z.StencilReadMask = uint8_t(d->stencil_read_mask), z.StencilWriteMask = uint8_t(d->stencil_write_mask);
    z.FrontFace = stencil_face(d->front_func, d->front_fail, d->front_zfail, d->front_pass);
    // With two-sided stencil off, back faces follow the front settings, not the back registers.
    z.BackFace = d->two_sided ? stencil_face(d->back_func, d->back_fail, d->back_zfail, d->back_pass) : z.FrontFace;
  }
}

// Returns a pipeline the caller owns, or null after a failure. Both HLSL buffers must already hold
// zero-terminated text for this draw.
GpuPipelineState* pso_create(const LdPipelineDesc* d, const VertexFetchHeader* layout, bool packed, uint64_t key) {
  GpuBlob* vs = shader_for('V', ld_vs_hlsl, uint32_t(strnlen(ld_vs_hlsl, kLdHlslBytes)));
  if (!vs) return nullptr;
  GpuBlob* ps = shader_for('P', ld_ps_hlsl, uint32_t(strnlen(ld_ps_hlsl, kLdHlslBytes)));
  if (!ps) {
    vs->Release();
    return nullptr;
  }
  GpuInputElement el[16];
  uint32_t n = 0;
  if (layout) {
    for (uint32_t k = 0; k < layout->slot_count && k < 16; k++) {
      // The mask keeps the semantic index within the sixteen attributes.
      uint32_t a = layout->slot_to_attribute[k] & 15;
      // Each attribute takes 16 bytes. Packed data is placed by slot and unpacked data by
      // attribute number: attribute 8 in slot 2 sits at byte 32 when packed and at byte 128
      // otherwise.
      el[n++] = {"ATTR", a, kFmtR32G32B32A32Float, 0, 16 * (packed ? k : a), 0, 0};
    }
  } else {
    for (uint32_t a = 0; a < 16; a++) el[n++] = {"ATTR", a, kFmtR32G32B32A32Float, 0, 16 * a, 0, 0};
  }
  GpuPipelineDesc pd;
  ld_pso_fill_desc(d, &pd);
  // These point into the blobs, so vs and ps may be released only after the pipeline has been
  // loaded or created.
  pd.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
  pd.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
  pd.pInputElementDescs = n ? el : nullptr;
  pd.NumElements = n;
  // Taken before library_open, so the time reported for the first pipeline includes reading the
  // library file.
  int64_t t0 = host_perf_counter();
  GpuPipelineState* pso = nullptr;
  if (g_lib.state == 0) library_open();
  wchar_t name[18] = {};
  if (g_lib.state == 2) {
    pipeline_name(key, vs, ps, name);
    // A name that is not in the library, or one stored with a different description, fails here
    // and falls through to normal creation.
    if (!gpu_failed(g_lib.lib->LoadGraphicsPipeline(name, &pd, &pso)) && pso)
      g_lib.loaded++;
    else
      pso = nullptr;
  }
  GpuResult hr = kGpuOk;
  if (!pso) {
    hr = ld.device ? ld.device->CreateGraphicsPipelineState(&pd, &pso) : kGpuFail;
    if (!gpu_failed(hr) && pso && g_lib.state == 2) {
      g_lib.built++;
      // Only a successful store marks the library dirty, so a run that just loads pipelines never
      // rewrites the file.
      if (!gpu_failed(g_lib.lib->StorePipeline(name, pso))) g_lib.dirty = true;
    }
  }
  ld_slow_report("pso create", t0, uint32_t(vs->GetBufferSize()), 0);
  if (gpu_failed(hr) || !pso) {
    ld_pso_counters.failed++;
    GpuResult removed = ld.device ? ld.device->GetDeviceRemovedReason() : kGpuOk;
    static report_cap cap{32};
    if (cap.take())
      std::fprintf(stderr,
                   "[pso-fail] create hr=0x%08lX removed=0x%08lX depth{test=%u write=%u func=%u} blend=%u "
                   "cull{enable=%u face=%u}\n",
                   static_cast<unsigned long>(uint32_t(hr)), static_cast<unsigned long>(uint32_t(removed)),
                   d->depth_test, d->depth_write, d->depth_func, d->blend_enable, d->cull_enable, d->cull_face);
    // A removed device makes creation fail whatever the description, so that case gets its own
    // report.
    if (gpu_failed(removed)) ld_dred_report("CreateGraphicsPipelineState", removed);
    pso = nullptr;
  } else {
    ld_pso_counters.created++;
  }
  vs->Release();
  ps->Release();
  return pso;
}

int shader_disk_cache_init() {
  if (g_disk >= 0) return g_disk;
  // Recorded as off first, so an early return below sticks and the messages are not repeated.
  g_disk = 0;
  if (env_set("RSX_NO_SHADER_DISK_CACHE")) {
    std::fprintf(stderr, "[shader-disk-cache] disabled\n");
    return 0;
  }
  std::error_code ec;
  if (env_nonempty("RSX_SHADER_CACHE_DIR")) {
    g_dir = env_str("RSX_SHADER_CACHE_DIR");
  } else {
    std::filesystem::create_directories("scratch", ec);
    char d[64];
    std::snprintf(d, sizeof d, "scratch/rsx_shader_cache_v%u", kCacheVersion);
    g_dir = d;
  }
  if (g_dir.size() > 258) return 0;
  std::filesystem::create_directories(g_dir, ec);
  // The directory's existence decides, not the error code of the call before.
  if (!std::filesystem::is_directory(g_dir)) {
    std::fprintf(stderr, "[shader-disk-cache] cannot create '%s' error=%lu\n", g_dir.c_str(),
                 static_cast<unsigned long>(ec.value()));
    return 0;
  }
  g_disk = 1;
  std::fprintf(stderr, "[shader-disk-cache] enabled dir='%s' version=%u\n", g_dir.c_str(), kCacheVersion);
  return 1;
}

std::string shader_disk_cache_path(char stage, uint64_t key, uint32_t length) {
  if (!shader_disk_cache_init()) return {};
  char name[64];
  // The stage, key and length make up the name, 32 characters with the slash, which name[64] holds
  // easily.
  std::snprintf(name, sizeof name, "/%c_%016llX_%08X.bin", stage, ull(key), length);
  return g_dir + name;
}

GpuBlob* shader_disk_cache_read(char stage, const char* source, uint32_t length, uint64_t key) {
  std::string path = shader_disk_cache_path(stage, key, length);
  // With the cache off or the path too long this counts as neither hit nor miss.
  if (path.empty() || !name_fits(path)) return nullptr;
  uint32_t si = stage_index(stage);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    count(ld_shader_cache_stats.misses[si]);
    return nullptr;
  }
  CacheHeader h;
  GpuBlob* blob = nullptr;
  // The lengths are checked before anything is allocated from them, so a damaged header cannot ask
  // for a huge buffer.
  bool ok = std::fread(&h, 1, sizeof h, f) == sizeof h && std::memcmp(h.magic, "QJSC", 4) == 0 &&
            h.version == kCacheVersion && h.stage == uint32_t(uint8_t(stage)) && h.key == key &&
            h.source_length <= kMaxSource && h.source_length == length && h.blob_length >= 1 && h.blob_length <= kMaxBlob;
  if (ok) {
    std::vector<char> stored(length);
    // The stored source must match byte for byte; a file whose text merely shares key and length
    // is rejected.
    ok = std::fread(stored.data(), 1, length, f) == length && std::memcmp(stored.data(), source, length) == 0;
  }
  if (ok) {
    blob = new GpuBlob;
    blob->bytes.resize(h.blob_length);
    ok = std::fread(blob->bytes.data(), 1, h.blob_length, f) == h.blob_length;
  }
  // A blob this build would refuse at pipeline creation (other compiler, a flipped
  // byte) is as damaged as a bad header: compiled again instead of failing for the run.
  if (ok) {
    std::string why;
    ok = gpu_container_check(blob->GetBufferPointer(), blob->GetBufferSize(), &why);
  }
  std::fclose(f);
  if (!ok) {
    if (blob) blob->Release();
    // The file is closed by now, as Windows would not remove an open one. With it gone, the next
    // compile can write a good copy under the same name.
    std::remove(path.c_str());
    count(ld_shader_cache_stats.rejects);
    count(ld_shader_cache_stats.misses[si]);
    return nullptr;
  }
  count(ld_shader_cache_stats.hits[si]);
  return blob;
}

void shader_disk_cache_write(char stage, const char* source, uint32_t length, uint64_t key, const GpuBlob* blob) {
  // The same limits the reader applies, so no file is written that would be rejected for its size.
  if (length > kMaxSource || !blob || blob->GetBufferSize() == 0 || blob->GetBufferSize() > kMaxBlob) return;
  std::string path = shader_disk_cache_path(stage, key, length);
  if (path.empty() || !name_fits(path)) return;
  char tmp_suffix[32];
  // The process id keeps two running instances from writing into the same temporary file.
  std::snprintf(tmp_suffix, sizeof tmp_suffix, ".tmp.%lu", static_cast<unsigned long>(host_process_id()));
  std::string tmp = path + tmp_suffix;
  if (!name_fits(tmp)) return;
  CacheHeader h{{'Q', 'J', 'S', 'C'}, kCacheVersion, uint32_t(uint8_t(stage)), length,
                uint32_t(blob->GetBufferSize()), 0, key};
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return;
  // The order on disk is header, source, bytecode, just as the reader expects. A short write
  // clears ok, which is passed on to host_file_commit.
  bool ok = std::fwrite(&h, 1, sizeof h, f) == sizeof h && std::fwrite(source, 1, length, f) == length &&
            std::fwrite(blob->GetBufferPointer(), 1, blob->GetBufferSize(), f) == blob->GetBufferSize();
  if (host_file_commit(f, tmp, path.c_str(), ok)) count(ld_shader_cache_stats.writes[stage_index(stage)]);
}

void ld_slow_report(const char* label, int64_t start_tick, uint32_t size_value, uint32_t wh) {
  // Read from the environment once; changing LD_SLOW_MS later in the run has no effect.
  static const env_cached<uint32_t> threshold{[] { return env_u32("LD_SLOW_MS", 20); }};
  int64_t freq = host_perf_frequency();
  double ms = freq > 0 ? double(host_perf_counter() - start_tick) * 1000.0 / double(freq) : 0.0;
  uint32_t c = std::strncmp(label, "tex", 3) == 0 ? 0 : std::strncmp(label, "vs", 2) == 0 ? 1
               : std::strncmp(label, "ps", 2) == 0 ? 2 : 3;
  // Fast operations are added as well, so the totals cover all calls and not just the printed
  // ones.
  g_slow[c].count++;
  g_slow[c].ms += ms;
  if (ms < double(threshold.get()) || g_slow_lines >= 400) return;
  g_slow_lines++;
  std::fprintf(stderr,
               "[slow] %s %.1f ms (0x%X %ux%u) totals: tex %u/%.0fms vs %u/%.0fms ps %u/%.0fms pso %u/%.0fms\n",
               label, ms, size_value, wh >> 16, wh & 0xFFFF, g_slow[0].count, g_slow[0].ms, g_slow[1].count,
               g_slow[1].ms, g_slow[2].count, g_slow[2].ms, g_slow[3].count, g_slow[3].ms);
}

void ld_pso_library_save() {
  if (g_lib.state != 2 || !g_lib.dirty) return;
  int64_t now = ld_clock_ticks(), freq = host_perf_frequency();
  if (g_lib.saved_once && now - g_lib.last_save < 10 * freq) return;
  // The time is noted before anything can fail, so a failed attempt also waits ten seconds. dirty
  // stays set until a write succeeds, which keeps the retry alive.
  g_lib.saved_once = true;
  g_lib.last_save = now;
  size_t n = g_lib.lib->GetSerializedSize();
  if (n == 0) return;
  std::vector<uint8_t> buf(n);
  if (gpu_failed(g_lib.lib->Serialize(buf.data(), n))) return;
  if (!host_write_file(library_path().c_str(), buf.data(), n)) return;  // the old file stays
  g_lib.dirty = false;
  std::fprintf(stderr, "[pso-library] saved %zu bytes (this run: %u loaded, %u built)\n", n, g_lib.loaded,
               g_lib.built);
}

uint32_t ld_pso_library_state() { return uint32_t(g_lib.state); }
void ld_pso_library_counts(uint32_t* loaded, uint32_t* built) {
  *loaded = g_lib.loaded;
  *built = g_lib.built;
}

// The slow-operation totals and the line count are not touched here and carry on.
void ld_pso_reset() {
  for (auto& v : g_blobs) {
    for (ShaderEntry& e : v) e.blob->Release();
    v.clear();
  }
  // Released before the assignment below frees the bytes it was opened from.
  if (g_lib.lib) g_lib.lib->Release();
  g_lib = Library{};
  g_disk = -1;
  g_dir.clear();
  ld_shader_cache_stats = {};
  ld_pso_counters = {};
}
