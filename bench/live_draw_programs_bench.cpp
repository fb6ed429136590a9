// The shader disk cache's read of a translated vertex shader against glslang's compile
// of the same text (as a cache miss would compile it), in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/env.h"
#include "gcm/fp_translate.h"
#include "gcm/vp_translate.h"
#include "host/gpu_shader.h"
#include "render_live/ld_programs.h"
#include "render_live/ld_pso.h"
#include "tests/gcm/shader_asm.h"

namespace {

// A 64-instruction transform program reading constants and four inputs.
const std::string& vertex_text() {
  // Built on the first call and kept, so both benchmarks work on the same text and neither
  // assembles or translates inside its timed loop.
  static const std::string text = [] {
    using namespace vpa;
    std::vector<I> prog;
    // Each instruction reads the temporary the one before it wrote: pc 0 writes temporary 1, pc 1
    // reads 1 and writes 2, and pc 7 wraps to 0. Each also names its own constant, 0 to 63.
    for (uint32_t pc = 0; pc < 64; ++pc)
      prog.push_back(I().vec(pc % 3 ? 4 : 7).s0(src(kTemp, pc % 8)).s1(src(kConst, 0, "yzwx")).cidx(pc % 64)
                         .s2(src(kInput, 0)).in(pc % 4).vmask("xyzw").vtemp((pc + 1) % 8).out(pc % 7 == 0 ? 1 : 0));
    std::vector<uint32_t> w = assemble(prog);
    std::vector<char> buf(256 * 1024);
    vp_translate(w.data(), uint32_t(w.size() * 4), buf.data(), uint32_t(buf.size()));
    // The string ends at the first zero byte, so the unused rest of the 256 KiB buffer is not part
    // of the text.
    return std::string(buf.data());
  }();
  return text;
}

void BM_shader_disk_cache_read(benchmark::State& st) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "tw_bench_shader_cache";
  std::filesystem::remove_all(dir);
  setenv("RSX_SHADER_CACHE_DIR", dir.c_str(), 1);
  // After the variable is set, so that a value cached earlier does not hide the new folder.
  env_cache_reset();
  ld_pso_reset();
  const std::string& t = vertex_text();
  GpuBlob *blob = nullptr, *err = nullptr;
  if (gpu_failed(gpu_compile_hlsl(t.data(), t.size(), "xvs", "main", "vs_5_0", 4, 0, &blob, &err)))
    return st.SkipWithError("compile failed");
  if (err) err->Release();
  uint32_t len = uint32_t(t.size());
  // The write and the read must be given the same kind, text, length and key for the read to find
  // the entry.
  uint64_t key = ld_fnv(t.data(), len, kFpHashBasis);
  shader_disk_cache_write('V', t.data(), len, key, blob);
  blob->Release();
  for (auto _ : st) {
    GpuBlob* b = shader_disk_cache_read('V', t.data(), len, key);
    if (!b) return st.SkipWithError("cache read failed");
    benchmark::DoNotOptimize(b->bytes.data());
    b->Release();
  }
  ld_pso_reset();
  std::filesystem::remove_all(dir);
  unsetenv("RSX_SHADER_CACHE_DIR");
}
BENCHMARK(BM_shader_disk_cache_read);

void BM_glslang_compile_vertex_text(benchmark::State& st) {
  const std::string& t = vertex_text();
  for (auto _ : st) {
    GpuBlob *blob = nullptr, *err = nullptr;
    gpu_compile_hlsl(t.data(), t.size(), "xvs", "main", "vs_5_0", 4, 0, &blob, &err);
    // The blob decides success. Messages can come with a good compile too, so err is released
    // separately.
    if (!blob) return st.SkipWithError("compile failed");
    benchmark::DoNotOptimize(blob->bytes.data());
    blob->Release();
    if (err) err->Release();
  }
}
BENCHMARK(BM_glslang_compile_vertex_text);

}  // namespace
