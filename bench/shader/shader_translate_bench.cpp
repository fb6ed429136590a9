// Shader translation against glslang's HLSL compile of the same text, in the same
// run: the renderers compile every translated text once and cache it, so the
// translation should be a small fraction of the compile.
#include <benchmark/benchmark.h>
// The library is built with its HLSL front end.
#define ENABLE_HLSL 1
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <string>
#include <vector>

#include "gcm/fp_translate.h"
#include "gcm/vp_translate.h"
#include "tests/gcm/shader_asm.h"

namespace {

// Builds synthetic vertex and fragment programs, translates them to HLSL and compiles that text to
// SPIR-V with glslang. The translate rows time only the first step. The compile rows translate
// once before their loop and time only the second, so each pair works from the same program and
// its two times can be compared directly. Program generation is fixed by slot number, with no
// random input.
constexpr uint32_t kCap = 256 * 1024;

// 512 instructions: arithmetic on temporaries and constants, a branch or a call
// every 16 slots.
std::vector<uint32_t> branching_vertex_program() {
  using namespace vpa;
  std::vector<I> prog;
  for (uint32_t pc = 0; pc < 512; ++pc) {
    // Slots 15, 31, 47 and so on transfer control, alternating between two forms. Slot 15 targets
    // 24 and slot 31 targets 71. The modulo keeps targets inside the program, so late slots jump
    // backward: 511 + 40 wraps to 39.
    if (pc % 16 == 15) {
      prog.push_back(pc % 32 == 15 ? I().sca(8).target((pc + 9) % 512).cond(4, true, 0, "xxxx")
                                   : I().sca(10).target((pc + 40) % 512).cond(7, false));
      continue;
    }
    I i = I().vec(pc % 3 ? 4 : 7).s0(src(kTemp, pc % 8)).s1(src(kConst, 0, "yzwx")).cidx(pc % 64)
              .s2(src(kInput, 0)).in(pc % 16).vmask("xyzw").vtemp((pc + 1) % 8);
    // Every fifth slot also carries a scalar operation, which reads temporary 3 through s2 in
    // place of the input set above.
    if (pc % 5 == 0) i.sca(4).smask("x").stemp(9).s2(src(kTemp, 3));
    // Output numbers stay within 1 to 15.
    if (pc % 7 == 0) i.out(1 + pc % 15);
    prog.push_back(i);
  }
  return assemble(prog);
}

// 256 instructions: arithmetic, fetches and inline constants, with one IFE block.
std::vector<uint8_t> fragment_program() {
  using namespace fpa;
  std::vector<I> prog;
  for (uint32_t k = 0; k < 256; ++k) {
    // Slot 100 would otherwise take the k % 4 == 0 opcode; the block it opens has its else and end
    // targets at 140 and 160.
    if (k == 100) {
      prog.push_back(ife(140, 160).exec(kGt, 0, "xxxx"));
      continue;
    }
    uint32_t op = (k % 4 == 0) ? 23 : (k % 4 == 1) ? 4 : (k % 4 == 2) ? 5 : 31;
    I i = I(op).dst(k % 16).in(4 + k % 8).tex(k % 16).s0(src(kInput)).s1(src(kTemp, (k + 3) % 16))
              .s2(k % 8 == 2 ? src(kConst) : src(kTemp, (k + 5) % 16));
    // The condition must match the one that picks kConst for s2, so that an instruction reading an
    // inline constant also carries its values.
    if (k % 8 == 2) i.constant(0.5f, float(k), -1.0f, 2.0f);
    if (k % 9 == 0) i.setcc(0);
    prog.push_back(i);
  }
  return assemble(prog);
}

// Returns true only if parsing, linking and IO mapping succeed and SPIR-V comes out. The shader is
// declared before the program, so it is destroyed after the program that refers to it.
bool compile(const char* text, EShLanguage stage) {
  glslang::TShader sh(stage);
  sh.setStrings(&text, 1);
  sh.setEntryPoint("main");
  sh.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
  sh.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  sh.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  sh.setHlslIoMapping(true);
  sh.setAutoMapLocations(true);
  sh.setAutoMapBindings(true);
  // EShMsgReadHlsl makes the parser take the text as HLSL; the other two flags apply the SPIR-V
  // and Vulkan rules.
  EShMessages msgs = EShMessages(EShMsgSpvRules | EShMsgVulkanRules | EShMsgReadHlsl);
  if (!sh.parse(GetDefaultResources(), 100, false, msgs)) return false;
  glslang::TProgram p;
  p.addShader(&sh);
  if (!p.link(msgs) || !p.mapIO()) return false;
  std::vector<unsigned> spv;
  glslang::GlslangToSpv(*p.getIntermediate(stage), spv);
  return !spv.empty();
}

// Ties glslang's process-wide setup to an object's lifetime. Used as a function-local static, it
// is initialized before the first compile and finalized at program exit, not on each entry to the
// benchmark.
struct GlslangProcess {
  GlslangProcess() { glslang::InitializeProcess(); }
  ~GlslangProcess() { glslang::FinalizeProcess(); }
};

void BM_vp_translate_512_branching(benchmark::State& st) {
  auto w = branching_vertex_program();
  std::vector<char> buf(kCap);
  for (auto _ : st) {
    int r = vp_translate(w.data(), uint32_t(w.size() * 4), buf.data(), kCap);
    // Success returns the instruction count, so any other value means the timed work was not the
    // full program.
    if (r != 512) st.SkipWithError("translation failed");
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_vp_translate_512_branching);

void BM_vp_glslang_compile_512_branching(benchmark::State& st) {
  static GlslangProcess process;
  auto w = branching_vertex_program();
  std::vector<char> buf(kCap);
  vp_translate(w.data(), uint32_t(w.size() * 4), buf.data(), kCap);
  for (auto _ : st)
    if (!compile(buf.data(), EShLangVertex)) st.SkipWithError("compile failed");
}
BENCHMARK(BM_vp_glslang_compile_512_branching)->Unit(benchmark::kMillisecond);

void BM_fp_translate_256(benchmark::State& st) {
  auto b = fragment_program();
  std::vector<char> buf(kCap);
  for (auto _ : st) {
    int r = fp_translate_with_constants(b.data(), uint32_t(b.size()), 0x40, 0, buf.data(), kCap, nullptr);
    // The generator emits exactly one instruction per slot, the IFE included, hence 256.
    if (r != 256) st.SkipWithError("translation failed");
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_fp_translate_256);

void BM_fp_glslang_compile_256(benchmark::State& st) {
  static GlslangProcess process;
  auto b = fragment_program();
  std::vector<char> buf(kCap);
  fp_translate_with_constants(b.data(), uint32_t(b.size()), 0x40, 0, buf.data(), kCap, nullptr);
  for (auto _ : st)
    if (!compile(buf.data(), EShLangFragment)) st.SkipWithError("compile failed");
}
BENCHMARK(BM_fp_glslang_compile_256)->Unit(benchmark::kMillisecond);

}  // namespace
