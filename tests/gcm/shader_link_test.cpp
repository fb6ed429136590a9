// The two translators meet: their interfaces link, and the sample title's
// programs translate and compile.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gcm/fp_translate.h"
#include "gcm/vp_translate.h"
#include "sample/sample_layout.h"
#include "tests/gcm/shader_asm.h"

namespace {

// Both the buffer size and the capacity given to every translate call, so the two agree.
constexpr uint32_t kCap = 256 * 1024;

// Locations of the entry point's interface variables by member name.
std::map<std::string, int> locations(const std::string& dis, const std::string& prefix) {
  // Keyed by SPIR-V id, such as %12, because a Location decoration names only the id. The member
  // name must be looked up through it.
  std::map<std::string, std::string> names;
  std::map<std::string, int> out;
  // The prefix is escaped so that its dot matches only a dot: "input." becomes "input\.". What
  // follows it inside the quotes is captured as the member name.
  std::regex name_re("OpName (%\\S+) \"" + std::regex_replace(prefix, std::regex("[.@]"), "\\$&") + "([^\"]+)\"");
  std::regex loc_re("OpDecorate (%\\S+) Location (\\d+)");
  std::istringstream in(dis);
  // One pass is enough because a SPIR-V module places its OpName lines before its OpDecorate
  // lines. Locations of ids without the prefix are dropped.
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, name_re)) names[m[1]] = m[2];
    else if (std::regex_search(line, m, loc_re) && names.count(m[1])) out[names[m[1]]] = std::stoi(m[2]);
  }
  return out;
}

}  // namespace

TEST(ShaderLink, vertex_outputs_and_fragment_inputs_get_the_same_locations) {
  using namespace vpa;
  std::vector<char> buf(kCap);
  // Every output register of the vertex side is written.
  std::vector<I> vp;
  // Instruction o copies nothing across registers: it reads input o and writes all four components
  // of output o.
  for (uint32_t o = 0; o < 16; ++o) vp.push_back(I().vec(1).s0(src(kInput)).in(o).vmask("xyzw").out(o));
  auto vw = assemble(vp);
  // The size is in bytes: 16 instructions of 4 words make 64 words, or 256 bytes. The result is
  // the instruction count.
  ASSERT_EQ(vp_translate(vw.data(), uint32_t(vw.size() * 4), buf.data(), kCap), 16);
  std::string vdis, log;
  ASSERT_TRUE(hlsl_compiles(buf.data(), "vert", &log, nullptr, &vdis)) << log;
  // The fragment side reads every varying input.
  std::vector<fpa::I> fp;
  // Temp 0 is both a source and the destination, which chains the thirteen reads together. Input 0
  // is left out.
  for (uint32_t i = 1; i <= 13; ++i) fp.push_back(fpa::I(3).dst(0).in(i).s0(fpa::src(fpa::kTemp)).s1(fpa::src(fpa::kInput)));
  auto fb = fpa::assemble(fp);
  ASSERT_EQ(fp_translate(fb.data(), uint32_t(fb.size()), 0x40, 0, buf.data(), kCap), 13);
  std::string fdis;
  ASSERT_TRUE(hlsl_compiles(buf.data(), "frag", &log, nullptr, &fdis)) << log;

  auto vout = locations(vdis, "@entryPointOutput.");
  auto fin = locations(fdis, "input.");
  // Three fixed pairs and the ten added below make 13, one for each input the fragment program
  // reads. Vertex t3, for instance, pairs with fragment tc3.
  std::map<std::string, std::string> pairs = {{"col0", "col0"}, {"col1", "col1"}, {"fog", "fog"}};
  for (int t = 0; t < 10; ++t) pairs["t" + std::to_string(t)] = "tc" + std::to_string(t);
  // With the name checks below, equal sizes mean the fragment side has exactly these inputs. The
  // vertex side may have more outputs.
  ASSERT_EQ(fin.size(), pairs.size()) << fdis;
  for (auto& [v, f] : pairs) {
    // Presence is asserted first because operator[] would insert 0 for a missing name, and two
    // missing names would then compare equal.
    ASSERT_TRUE(vout.count(v)) << v << "\n" << vdis;
    ASSERT_TRUE(fin.count(f)) << f;
    EXPECT_EQ(vout[v], fin[f]) << v << " / " << f;
  }
}

TEST(ShaderLink, the_sample_titles_programs_translate_and_compile) {
  std::vector<char> buf(kCap);
  // The start slot is not an argument of vp_translate, so it is set beforehand.
  vp_set_start_slot(0);
  ASSERT_EQ(vp_translate(sample::kVertexProgram, sizeof sample::kVertexProgram, buf.data(), kCap),
            int(sample::kVertexProgramInstructions));
  std::string text = buf.data(), log;
  EXPECT_NE(text.find("    { float4 _v = (float4)(vp_dot4(((v[0]).xyzw),((vp_c[3]).xyzw)));\n        o[0].w = _v.w;\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("        o[1].xyzw = _v.xyzw;\n"), std::string::npos);
  EXPECT_TRUE(hlsl_compiles(text, "vert", &log)) << log;

  // Starts at a wrong value so that the 1 expected below shows the call stored its count.
  uint32_t constants = 9;
  ASSERT_EQ(fp_translate_with_constants(sample::kFragmentProgram, sizeof sample::kFragmentProgram, 0x40, 0, buf.data(),
                                        kCap, &constants),
            int(sample::kFragmentProgramInstructions));
  EXPECT_EQ(constants, 1u);
  text = buf.data();
  // The constant must be read from the fp_constants array, not written into the text as a literal.
  EXPECT_NE(text.find("((saturate(input.col0)).xyzw) * ((fp_constants[0]).xyzw)"), std::string::npos) << text;
  EXPECT_TRUE(hlsl_compiles(text, "frag", &log)) << log;
  EXPECT_TRUE(hlsl_compiles(text, "frag", &log, "RSX_FRAGCOORD_W_IS_RCP")) << log;
  static FpConstants out;
  ASSERT_EQ(fp_collect_constants(sample::kFragmentProgram, sizeof sample::kFragmentProgram, &out), 1);
  // These values are exact in binary floating point, so plain equality holds.
  EXPECT_EQ(out.v[0][0], 1.0f);
  EXPECT_EQ(out.v[0][1], 0.5f);
  EXPECT_EQ(out.v[0][2], 0.25f);
  EXPECT_EQ(out.v[0][3], 1.0f);
  // 32 bytes hold one 16-byte instruction and the 16 bytes of its constant.
  EXPECT_EQ(fp_program_length(sample::kFragmentProgram, sizeof sample::kFragmentProgram), 32u);
}
