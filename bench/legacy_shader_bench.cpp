// The legacy shader path: compile_shader_cached's memory and disk hits against a
// compile of the sample's vertex program; the per-draw vertex shader search and the
// pipeline lookup against std::unordered_map on the same keys.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "gcm/fp_translate.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "gcm/vp_translate.h"
#include "host/gpu_shader.h"
#include "render_legacy/legacy_backend.h"
#include "render_legacy/shader_cache.h"
#include "render_legacy/vp_draw.h"
#include "sample/sample_layout.h"
#include "tests/gcm/shader_asm.h"
#include "tests/support/guest_fixture.h"
// The window fixture finds its helper script through the tree's root.
#define TW_SOURCE_DIR TW_BENCH_SOURCE_DIR
#include "tests/support/offscreen_video.h"

namespace {

// Translates on the first call and keeps the text, so translation is never timed once a caller has
// fetched it before its loop. The start slot and branch bits are set to 0 first, so values left by
// other code do not change the text.
const std::string& sample_vs_text() {
  static const std::string text = [] {
    static char buf[256 * 1024];
    vp_set_start_slot(0);
    vp_set_branch_bits(0);
    vp_translate(sample::kVertexProgram, sizeof sample::kVertexProgram, buf, sizeof buf);
    return std::string(buf);
  }();
  return text;
}

// Gives this process an empty cache directory of its own. The process id keeps parallel runs
// apart, and remove_all clears what an earlier process with the same id left. The environment
// cache is reset last, so the new path is the one read. Must be called before the first cached
// compile.
void cache_dir() {
  static bool once = [] {
    auto dir = std::filesystem::temp_directory_path() / ("tw_bench_shader_cache_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    setenv("RSX_D3D12_SHADER_CACHE_DIR", dir.c_str(), 1);
    env_cache_reset();
    return true;
  }();
  (void)once;
}

// The uncached cost that the two cached benchmarks are compared with. Each round releases its
// blob, as a new one is returned every time.
void BM_CompileSampleVertexProgram(benchmark::State& st) {
  const std::string& t = sample_vs_text();
  for (auto _ : st) {
    GpuBlob* code = nullptr;
    gpu_compile_hlsl(t.data(), t.size(), "vp", "main", "vs_5_0", 0, 0, &code, nullptr);
    if (!code) st.SkipWithError("compile failed");
    else code->Release();
  }
}
BENCHMARK(BM_CompileSampleVertexProgram)->Unit(benchmark::kMicrosecond);

// The sample's program through the cache; forget: start each round from an empty
// memory table, as a new run does (the answer then comes from disk).
void cached_rounds(benchmark::State& st, bool forget) {
  cache_dir();
  const std::string& t = sample_vs_text();
  GpuBlob* code = nullptr;
  compile_shader_cached(t.data(), t.size(), "vp", "vs_5_0", &code, nullptr);  // compiled and stored
  if (code) code->Release();
  for (auto _ : st) {
    // Runs inside the timing, so emptying the memory table is part of the disk-hit figure.
    if (forget) legacy_shader_cache_forget();
    compile_shader_cached(t.data(), t.size(), "vp", "vs_5_0", &code, nullptr);
    code->Release();
  }
}
void BM_CompileCachedMemoryHit(benchmark::State& st) { cached_rounds(st, false); }
BENCHMARK(BM_CompileCachedMemoryHit)->Unit(benchmark::kMicrosecond);
void BM_CompileCachedDiskHit(benchmark::State& st) { cached_rounds(st, true); }
BENCHMARK(BM_CompileCachedDiskHit)->Unit(benchmark::kMicrosecond);

// ---- per-draw lookups ----
// The backend on the CPU driver with 128 cached vertex programs and 2000 pipelines.
struct Lookups {
  RsxState state{};
  uint32_t fp_words[16];
};
// Builds the shared backend once. The state is never freed, because g_legacy.state points into it.
Lookups& lookups() {
  static Lookups* l = [] {
    tw_offscreen_video_env("bench_shader");
    unsetenv("SDL_VIDEO_OFFSCREEN_SAVE_FRAMES");
    tw_test_guest_space();
    gcm_state.config.local_address = 0;
    cache_dir();
    // Holds for the rest of the process. The cached-compile benchmarks are registered earlier and
    // so run before this by default.
    setenv("RSX_D3D12_SHADER_DISK_CACHE", "0", 1);
    env_cache_reset();
    if (gcm_legacy_renderer.backend_init(1280, 720, "bench") != 0) std::abort();
    auto* x = new Lookups;
    rsx_state_reset(&x->state);
    g_legacy.state = &x->state;
    using namespace vpa;
    // The programs differ only in the constant they read, 100 + k, which gives each one its own
    // hash and cache entry. The last one stays in the state, so later searches look for the final
    // entry.
    for (uint32_t k = 0; k < kLegacyVsCacheSize; k++) {
      auto w = assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                         I().vec(1).s0(src(kConst)).cidx(100 + k).vmask("xyzw").out(1),
                         I().vec(1).s0(src(kInput)).in(3).vmask("xyzw").out(2)});
      std::memcpy(x->state.transform_program, w.data(), w.size() * 4);
      x->state.program_high_water = uint32_t(w.size() * 4);
      vp_translate_per_draw(&x->state);
    }
    for (uint32_t i = 0; i < 16; i++) {
      std::vector<fpa::I> prog(i + 1, fpa::I(1).dst(0).in(1).s0(fpa::src(fpa::kInput)));  // distinct lengths
      auto fp = fpa::assemble(prog);
      // Programs lie 0x1000 bytes apart, so program 2 is at 0x00202000. The stored word also has
      // its low bit set; legacy_fp_address turns it back into the address.
      uint32_t ea = 0x00200000 + i * 0x1000;
      std::memcpy(guest_host_ptr(ea), fp.data(), fp.size());
      x->fp_words[i] = ea | 1;
    }
    return x;
  }();
  return *l;
}

// The last program cached: the search walks the whole cache.
void BM_VsHashSearch(benchmark::State& st) {
  Lookups& l = lookups();
  int last = -1;
  for (auto _ : st) benchmark::DoNotOptimize(last = vp_translate_per_draw(&l.state));
  // A smaller index would mean that the search stopped early and the time is not that of a full
  // walk. With 128 entries the expected index is 127.
  if (last != int(kLegacyVsCacheSize) - 1) st.SkipWithError("not the last entry");
}
BENCHMARK(BM_VsHashSearch);

// The map is filled from the cache's own hashes before the loop. Each round then computes the key
// from the program again, as a draw would have to, so the hashing is timed along with the find.
void BM_VsHashUnorderedMap(benchmark::State& st) {
  Lookups& l = lookups();
  std::unordered_map<uint32_t, int> map;
  for (uint32_t i = 0; i < g_legacy_shaders.vs_count; i++) map[g_legacy_shaders.vs[i].vs_hash] = int(i);
  const RsxState& s = l.state;
  for (auto _ : st) {
    // The same key: FNV-1a over the program, start slot and branch bits mixed in.
    uint32_t n = uint32_t(vp_instruction_count(s.transform_program, s.program_high_water)) * 16;
    uint32_t h = legacy_fnv1a32(reinterpret_cast<const uint8_t*>(s.transform_program), n);
    // Branch bits count only for a program that has branches; otherwise 0 goes in, so changing
    // them does not give the same program a second key.
    uint32_t bits = vp_has_branches(s.transform_program, n) ? s.transform_branch_bits : 0;
    uint32_t key = ((h * 16777619u) ^ (bits + 0x7F4A7C15u)) * 16777619u;
    auto it = map.find(key);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_VsHashUnorderedMap);

constexpr uint32_t kStates = 125;  // x 16 programs = 2000 pipelines

// The first pass creates the pipelines outside the timing. The shifted b is the blend argument,
// running over 0, 2, ... 248, and makes 125 pipelines from each program.
void BM_PsoLookup(benchmark::State& st) {
  Lookups& l = lookups();
  for (uint32_t i = 0; i < 16; i++)
    for (uint32_t b = 0; b < kStates; b++)
      fp_translate_legacy(0, l.fp_words[i], b << 1, 1, kFmtR8G8B8A8Unorm, 0x40, 0xF, 0, 0, 0, 0);
  uint32_t i = 0;
  for (auto _ : st) {
    // Changes program on every round and blend value after every 16. Round 35 takes program 3 with
    // b = 2, and the sequence repeats after 2,000 rounds.
    uint32_t p = i % 16, b = (i / 16) % kStates;
    benchmark::DoNotOptimize(fp_translate_legacy(0, l.fp_words[p], b << 1, 1, kFmtR8G8B8A8Unorm, 0x40, 0xF, 0, 0, 0, 0));
    i++;
  }
  // The first pass accounts for exactly 2,000 misses. When the benchmark function runs again that
  // pass only hits, so the total stays the same unless a timed lookup missed.
  if (g_legacy_shaders.perf_misses != 16 * kStates) st.SkipWithError("lookups missed");
}
BENCHMARK(BM_PsoLookup);

// Filled by position in BM_PsoUnorderedMap, so the order of the fields matters: alpha comes before
// zs although zs is declared last.
struct PsoKey {
  uint32_t ucode_hash, vs_idx, vs_hash, gen, blend, nrt, rtfmt, ctrl, cmask, cull, cube_mask, alpha;
  uint64_t zs;
  bool operator==(const PsoKey&) const = default;
};
// Mixes in every field that operator== compares, with ucode_hash as the seed and the 64-bit zs as
// two halves. A field added to the key belongs here too, or keys differing only in it would
// collide.
struct PsoKeyHash {
  size_t operator()(const PsoKey& k) const {
    const uint32_t xs[] = {k.vs_idx, k.vs_hash, k.gen, k.blend, k.nrt, k.rtfmt, k.ctrl, k.cmask, k.cull,
                           k.cube_mask, uint32_t(k.zs), uint32_t(k.zs >> 32), k.alpha};
    size_t h = k.ucode_hash;
    for (uint32_t x : xs) h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
  }
};

void BM_PsoUnorderedMap(benchmark::State& st) {
  Lookups& l = lookups();
  std::unordered_map<PsoKey, GpuPipelineState*, PsoKeyHash> map;
  LegacyShaderPath& P = g_legacy_shaders;
  // Copies the pipelines already in the table, which are those made by BM_PsoLookup's first pass,
  // so this benchmark relies on running after it.
  for (uint32_t i = 0; i < P.pso_count; i++) {
    const LegacyPsoEntry& e = P.pso[i];
    map[{e.ucode_hash, uint32_t(e.vs_idx), e.vs_hash, e.gen, e.blend, e.nrt, e.rtfmt, e.ctrl, e.cmask, e.cull,
         e.cube_mask, e.alpha, e.zs}] = e.pso;
  }
  uint32_t i = 0;
  for (auto _ : st) {
    // The same work per draw: resolve the program, hash it, find the key.
    uint32_t p = i % 16, b = (i / 16) % kStates;
    uint32_t ea = legacy_fp_address(l.fp_words[p]);
    uint32_t window = legacy_fp_window(ea);
    uint32_t hash = fp_microcode_hash(guest_host_ptr(ea), window);
    // Repeats the arguments of BM_PsoLookup in the key's order, with vertex program 0 and its
    // hash. One differing field would turn the find into a miss.
    PsoKey k{hash, 0, P.vs[0].vs_hash, P.vp_generation, b << 1, 1, kFmtR8G8B8A8Unorm, 0x40, 0xF, 0, 0, 0, 0};
    benchmark::DoNotOptimize(map.find(k));
    i++;
  }
}
BENCHMARK(BM_PsoUnorderedMap);

}  // namespace
