/*
 * Exercises the fragment program translator by assembling small guest programs, turning them into
 * HLSL text and looking for exact fragments in that text. A typical test passes instructions
 * through the translate helper, which assembles them and returns the instruction count, the shader
 * source and the constant count. Most fragment checks are followed by a real compile, because
 * matching a substring says nothing about whether the whole shader is valid. Further tests cover
 * the functions that hash, compare and measure programs, those that edit finished HLSL in place,
 * and the range fitting arithmetic. Hashes and half floats are compared with an independent Python
 * calculation, and the debug capture is driven through a child process.
 */
#include "gcm/fp_translate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/gcm/shader_asm.h"
#include "tests/support/guest_fixture.h"

using namespace fpa;

namespace {

// Capacity in bytes handed to the translator. Tests about running out of room pass their own
// smaller figure instead.
constexpr uint32_t kCap = 256 * 1024;

// Outcome of one translation. A result of zero or more is the number of instructions translated; a
// negative one means failure, and then the text is left empty, so a fragment check on it cannot
// match by accident.
struct Fp {
  int result;
  std::string text;
  uint32_t constants = 0;
};

// The output buffer is shared by successive calls, so the text is copied into a string before
// returning. That lets a test hold two translations side by side, such as the literal and the
// buffered form. The default shader control 0x40 takes the colour outputs from the r registers,
// and a zero cube mask keeps the texture units in one array.
Fp translate(const std::vector<uint8_t>& b, uint32_t sc = 0x40, uint32_t cube = 0, bool buffered = false) {
  static std::vector<char> buf(kCap);
  Fp f;
  f.result = fp_to_hlsl(b.data(), uint32_t(b.size()), sc, cube, buf.data(), kCap, buffered, &f.constants);
  f.text = f.result >= 0 ? std::string(buf.data()) : std::string();
  return f;
}
// Assembles first and then uses the byte form above. Tests that need to cut or reuse the bytes
// call assemble themselves.
Fp translate(const std::vector<I>& prog, uint32_t sc = 0x40, uint32_t cube = 0, bool buffered = false) {
  return translate(assemble(prog), sc, cube, buffered);
}

// The generated text has an #ifdef on RSX_FRAGCOORD_W_IS_RCP, so one compile would leave a branch
// unseen. When the first compile fails the second is skipped, and the log still describes the
// first failure.
bool compiles_both_ways(const std::string& text, std::string* log) {
  return hlsl_compiles(text, "frag", log) && hlsl_compiles(text, "frag", log, "RSX_FRAGCOORD_W_IS_RCP");
}

void expect_compiles(const std::string& text) {
  std::string log;
  EXPECT_TRUE(compiles_both_ways(text, &log)) << log << "\n" << text;
}

// An exact substring search: spaces, brackets and line ends all count, so a change in the layout
// of the emitted text breaks these tests even if the shader means the same.
bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

I mov(uint32_t dst, uint32_t s0) { return I(1).dst(dst).s0(s0); }

}  // namespace

TEST(FpTranslate, words_are_swapped_then_rotated) {
  // Read as little endian the bytes give 0x44332211. Swapping the bytes gives 0x11223344, and
  // rotating by 16 bits gives 0x33441122. The second half of the test shows that put_word is the
  // inverse, which the assembled programs depend on.
  const uint8_t b[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(fp_word(b), 0x33441122u);
  std::vector<uint8_t> out;
  put_word(out, 0xA1B2C3D4u);
  EXPECT_EQ(fp_word(out.data()), 0xA1B2C3D4u);
}

TEST(FpTranslate, a_single_move_of_colour_returns_r0_with_nan_scrubbing) {
  // Input 1 is the first colour. One instruction goes in, so the result must be 1.
  Fp f = translate({mov(0, src(kInput)).in(1)});
  ASSERT_EQ(f.result, 1);
  EXPECT_TRUE(has(f.text, "float4 main(PSInput input) : SV_TARGET {\n"));
  EXPECT_TRUE(has(f.text, "    { float4 _v = (float4)((saturate(input.col0)).xyzw); r[0].xyzw = _v.xyzw; }\n"));
  // A NaN is not equal to itself, so the comparison is false for just those components and they
  // become 0, while the others pass through unchanged.
  EXPECT_TRUE(has(f.text, "    float4 _o = r[0];\n    return (_o == _o) ? _o : (float4)0;\n}\n"));
  // Optional parts of the shader must be absent when the program does not use them: one colour
  // target needs no output structure, and with literal constants there is no constant buffer.
  EXPECT_FALSE(has(f.text, "PSOutput"));
  EXPECT_FALSE(has(f.text, "tc8"));
  EXPECT_FALSE(has(f.text, "_rsx_inv_w"));
  EXPECT_FALSE(has(f.text, "PSConstants"));
  EXPECT_TRUE(has(f.text, "Texture2D    rsx_tex[16] : register(t0);\nSamplerState rsx_samp[16] : register(s0);\n"));
  // The last full declaration must start where the first r[48] declaration starts, which rules out
  // a second copy elsewhere in the text.
  EXPECT_EQ(f.text.rfind("    float4 r[48]; float4 h[48];\n"), f.text.find("    float4 r[48]"));
  expect_compiles(f.text);
}

TEST(FpTranslate, output_bank_count_and_depth) {
  // With 0x40 set, targets 0 to 3 come from r0, r2, r3 and r4; r1 is left out because its z holds
  // the depth. The highest output register written decides the count: writing r0, r2 and r4 gives
  // four targets, with r3 included although nothing wrote it. With 0xFFFFFFFF the bank follows the
  // writes: h0 is used if it alone was written, but r0 wins when both were.
  struct Case {
    std::vector<I> prog;
    uint32_t sc;
    std::vector<std::string> expected;
  } cases[] = {
      {{mov(0, src(kInput)).in(1)},
       0x40 | 0x0E,
       {"struct PSOutput {\n    float4 t0 : SV_TARGET0;\n    float depth : SV_Depth;\n};\nPSOutput main(PSInput input) {\n",
        "    float4 _o0 = r[0];\n    _out.t0 = (_o0 == _o0) ? _o0 : (float4)0;\n",
        "    float _d = r[1].z;\n    _out.depth = (_d == _d) ? saturate(_d) : 0.0;\n    return _out;\n}\n"}},
      {{mov(0, src(kInput)).in(1), mov(2, src(kInput)).in(1), mov(4, src(kInput)).in(2)},
       0x40,
       {"    float4 t3 : SV_TARGET3;\n};\n", "    float4 _o1 = r[2];\n", "    float4 _o2 = r[3];\n",
        "    float4 _o3 = r[4];\n    _out.t3 = (_o3 == _o3) ? _o3 : (float4)0;\n"}},
      // Four targets and a depth output.
      {{mov(0, src(kInput)).in(1), mov(3, src(kInput)).in(1), mov(4, src(kInput)).in(2), mov(1, src(kInput, 0, "zzzz")).in(4)},
       0x40 | 0x08,
       {"    float4 t3 : SV_TARGET3;\n    float depth : SV_Depth;\n};\n", "    float4 _o1 = r[2];\n",
        "    _out.t3 = (_o3 == _o3) ? _o3 : (float4)0;\n    float _d = r[1].z;\n"}},
      {{I(1).dst(0, "xyzw", true).s0(src(kInput)).in(1)}, 0xFFFFFFFF, {"    float4 _o = h[0];\n"}},
      {{I(1).dst(0, "xyzw", true).s0(src(kInput)).in(1), mov(0, src(kInput)).in(2)},
       0xFFFFFFFF,
       {"    float4 _o = r[0];\n"}},
      // Half precision by shader control: outputs 0, 4, 6, 8 of h.
      {{I(1).dst(6, "xyzw", true).s0(src(kInput)).in(1)}, 0, {"    float4 _o1 = h[4];\n", "    float4 _o2 = h[6];\n"}},
      // 0xFFFFFFFF never adds a depth output.
      {{mov(0, src(kInput)).in(1)}, 0xFFFFFFFF, {"    float4 _o = r[0];\n"}},
  };
  // The name _o belongs to the plain single return value, while _o0 and up belong to the output
  // structure, so the expected strings also tell which of the two forms was chosen.
  for (auto& c : cases) {
    Fp f = translate(c.prog, c.sc);
    ASSERT_EQ(f.result, int(c.prog.size()));
    for (auto& e : c.expected) EXPECT_TRUE(has(f.text, e)) << e << "\n" << f.text;
    expect_compiles(f.text);
  }
}

TEST(FpTranslate, inline_constants_literal_and_buffered) {
  float nan = std::nanf("");
  // The fixup count keeps running across translations, so the test notes it first and compares the
  // difference. The check must come before the buffered translation and the collector, which clean
  // the same constants again.
  uint64_t fixups = fp_constant_fixup_count();
  // The second component is about 3.23e38, which is still finite as a float, yet it is expected to
  // become 0. The 3e38 in the next instruction is kept, so the cut-off lies between the two.
  std::vector<I> prog = {I(1).dst(0).s0(src(kConst)).constant(1.0f, std::ldexp(1.0f, 127) * 1.9f, 0.5f, nan),
                         I(3).dst(0).s0(src(kTemp)).s1(src(kConst, 0, "wzyx")).constant(-2.0f, 0.25f, 3e38f, -std::numeric_limits<float>::infinity())};
  auto bytes = assemble(prog);
  // Each instruction takes 16 bytes and its inline constant another 16, so two of them make 64.
  ASSERT_EQ(bytes.size(), 64u);
  Fp lit = translate(bytes);
  ASSERT_EQ(lit.result, 2);
  EXPECT_TRUE(has(lit.text, "(float4)((float4(1,0,0.5,0)).xyzw)")) << lit.text;
  EXPECT_TRUE(has(lit.text, "((r[0]).xyzw) + ((float4(-2,0.25,3e+38,0)).wzyx)")) << lit.text;
  EXPECT_EQ(lit.constants, 0u);
  // Three components were replaced: the 3.23e38, the NaN and the negative infinity.
  EXPECT_EQ(fp_constant_fixup_count(), fixups + 3);
  expect_compiles(lit.text);

  Fp buf = translate(bytes, 0x40, 0, true);
  ASSERT_EQ(buf.result, 2);
  EXPECT_EQ(buf.constants, 2u);
  // In the buffered form the text holds an index in program order instead of the numbers, so the
  // same shader can serve programs whose constants differ. The swizzle still applies at the point
  // of use.
  EXPECT_TRUE(has(buf.text, "(float4)((fp_constants[0]).xyzw)"));
  EXPECT_TRUE(has(buf.text, "((fp_constants[1]).wzyx)"));
  EXPECT_TRUE(has(buf.text, "cbuffer PSConstants : register(b1) {\n    float4 fp_constants[2];\n    float4 fp_alpha;\n};\n"));
  expect_compiles(buf.text);

  // Static storage keeps this structure off the stack; it has to take as many as 2048 constants of
  // four floats.
  static FpConstants out;
  ASSERT_EQ(fp_collect_constants(bytes.data(), uint32_t(bytes.size()), &out), 2);
  EXPECT_EQ(out.count, 2u);
  // The collector must apply the same clean-up as the literal text, otherwise the two forms of one
  // program would draw differently.
  float want[2][4] = {{1, 0, 0.5f, 0}, {-2, 0.25f, 3e38f, 0}};
  for (int i = 0; i < 2; ++i)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out.v[i][c], want[i][c]) << i << " " << c;

  // Without constants the buffer still declares one element; a type-3 operand alone reads zeros.
  Fp none = translate({mov(0, src(3))}, 0x40, 0, true);
  // HLSL does not accept an array of zero elements, so the size cannot simply follow the constant
  // count, which is 0 here.
  EXPECT_TRUE(has(none.text, "    float4 fp_constants[1];\n"));
  EXPECT_TRUE(has(none.text, "(float4)((float4(0,0,0,0)).xyzw)"));
  EXPECT_EQ(none.constants, 0u);
  expect_compiles(none.text);
}

TEST(FpTranslate, program_length_and_constant_collection_limits) {
  // The sizes are 16, 32 and 16 bytes, 64 in all. The constant in the middle has to be stepped
  // over as data; taken for an instruction, it would upset the search for the end.
  auto bytes = assemble({mov(0, src(kTemp)), I(1).dst(0).s0(src(kConst)).constant(1, 2, 3, 4), mov(1, src(kTemp))});
  EXPECT_EQ(fp_program_length(bytes.data(), uint32_t(bytes.size())), 64u);
  // With one byte less the last instruction is no longer whole, its end mark is not reached, and
  // the length is reported as 0.
  EXPECT_EQ(fp_program_length(bytes.data(), 63), 0u);
  EXPECT_EQ(fp_program_length(nullptr, 64), 0u);
  static FpConstants out;
  EXPECT_EQ(fp_collect_constants(bytes.data(), 63, &out), -1);
  EXPECT_EQ(fp_collect_constants(bytes.data(), 64, nullptr), -1);
  // A constant cut by the length fails collection (and the buffered form).
  auto cut = assemble({I(1).dst(0).s0(src(kConst)).constant(1, 2, 3, 4)});
  // Sixteen bytes hold the instruction but none of its constant.
  EXPECT_EQ(fp_collect_constants(cut.data(), 16, &out), -1);
  EXPECT_EQ(translate(std::vector<uint8_t>(cut.begin(), cut.begin() + 16), 0x40, 0, true).result, -1);
  // ... and reads as zeros in the literal form.
  Fp lit = translate(std::vector<uint8_t>(cut.begin(), cut.begin() + 16));
  EXPECT_EQ(lit.result, 1);
  EXPECT_TRUE(has(lit.text, "float4(0,0,0,0)"));
  expect_compiles(lit.text);
  // At most 2048 constants.
  std::vector<I> many(2049, I(1).dst(1).s0(src(kConst)).constant(1, 1, 1, 1));
  // With 2049 constants the collector fails and the hash is 0, so 0 serves as the value for a
  // program that cannot be keyed. Removing one instruction brings both back to a valid result.
  auto mb = assemble(many);
  EXPECT_EQ(fp_collect_constants(mb.data(), uint32_t(mb.size()), &out), -1);
  EXPECT_EQ(fp_program_hash(mb.data(), uint32_t(mb.size()), kFpHashBasis), 0u);
  many.pop_back();
  mb = assemble(many);
  EXPECT_EQ(fp_collect_constants(mb.data(), uint32_t(mb.size()), &out), 2048);
  EXPECT_NE(fp_program_hash(mb.data(), uint32_t(mb.size()), kFpHashBasis), 0u);
}

TEST(FpTranslate, programs_that_differ_only_in_inline_constants_have_the_same_instructions_and_hash) {
  auto prog = [](float k, uint32_t dst) {
    return assemble({I(1).dst(dst).s0(src(kConst)).constant(k, 2, 3, 4), mov(0, src(kTemp, 1))});
  };
  // Programs a and b differ in one constant component, 1 against 5. The third has the constant of
  // a but writes another register, which is a difference in an instruction word.
  const auto a = prog(1, 1), b = prog(5, 1), other = prog(1, 2);
  // 32 bytes for the move with its constant and 16 for the plain move.
  ASSERT_EQ(a.size(), 48u);
  const struct {
    const std::vector<uint8_t>* with;
    bool same;
  } cases[] = {{&a, true}, {&b, true}, {&other, false}};
  for (const auto& c : cases) {
    // Comparison and hash have to agree on what counts as the same program. If the hash also
    // covered constants, a program would get a new key whenever a constant was patched.
    EXPECT_EQ(fp_same_instructions(a.data(), c.with->data(), 48), c.same);
    EXPECT_EQ(fp_program_hash(a.data(), 48, kFpHashBasis) == fp_program_hash(c.with->data(), 48, kFpHashBasis),
              c.same);
  }
  EXPECT_FALSE(fp_same_instructions(nullptr, a.data(), 48));
  // Asked for them, the second program's constants come along, as the collector reads them.
  static FpConstants got, want;
  ASSERT_TRUE(fp_same_instructions(a.data(), b.data(), 48, &got));
  ASSERT_EQ(fp_collect_constants(b.data(), 48, &want), 1);
  EXPECT_EQ(got.count, 1u);
  EXPECT_EQ(std::memcmp(got.v, want.v, sizeof want.v[0]), 0);
  // The value 5 comes from b, the second argument. Values from a would show a 1 here.
  EXPECT_EQ(got.v[0][0], 5.0f);
  EXPECT_FALSE(fp_same_instructions(a.data(), other.data(), 48, &got));
  // Without its end within the bytes no constants can be collected: not the same.
  EXPECT_TRUE(fp_same_instructions(a.data(), b.data(), 32));
  EXPECT_FALSE(fp_same_instructions(a.data(), b.data(), 32, &got));
}

TEST(FpTranslate, operand_text_and_inputs) {
  const char* inputs[16] = {"_rsx_wpos(input.position)", "saturate(input.col0)", "saturate(input.col1)", "input.fog",
                            "input.tc0", "input.tc1", "input.tc2", "input.tc3", "input.tc4", "input.tc5",
                            "input.tc6", "input.tc7", "input.tc8", "input.tc9",
                            "(input._rsx_front ? float4(1,1,1,1) : float4(-1,-1,-1,-1))", "float4(0,0,0,0)"};
  // The input index is a four bit field, so the loop covers its whole range. Index 14 gives plus
  // or minus one by facing, and 15 reads as zeros.
  for (uint32_t i = 0; i < 16; ++i) {
    Fp f = translate({mov(0, src(kInput, 0, "xyzw")).in(i)});
    ASSERT_EQ(f.result, 1);
    EXPECT_TRUE(has(f.text, std::string("(float4)((") + inputs[i] + ").xyzw)")) << i << "\n" << f.text;
    // Texture coordinates 8 and 9 are declared as a pair when either is read. Like the facing
    // input and the position macro, they are left out of shaders that do not need them.
    EXPECT_EQ(has(f.text, "    float4 tc8:TEXCOORD8; float4 tc9:TEXCOORD9;\n"), i == 12 || i == 13);
    EXPECT_EQ(has(f.text, "    bool _rsx_front : SV_IsFrontFace;\n"), i == 14);
    EXPECT_EQ(has(f.text, "#define _rsx_wpos(p) (p)\n"), i == 0);
    expect_compiles(f.text);
  }
  // In the buffered form the position can be changed at draw time. With fp_alpha.y at 720 and
  // fp_alpha.z at 0, a y of 0.5 becomes 719.5; with fp_alpha.y at 0 the y is kept. fp_alpha.z is
  // added to x and y in either case.
  Fp wpos = translate({mov(0, src(kInput)).in(0)}, 0x40, 0, true);
  EXPECT_TRUE(has(wpos.text, "#define _rsx_wpos(p) float4((p).x + fp_alpha.z, (fp_alpha.y != 0.0 ? fp_alpha.y - "
                             "(p).y : (p).y) + fp_alpha.z, (p).z, (p).w)\n"));
  expect_compiles(wpos.text);
  // Perspective division of texture coordinates only.
  Fp persp = translate({mov(0, src(kInput, 0, "xyzw")).in(6).persp(), mov(2, src(kInput)).in(1).persp()});
  // The perspective flag multiplies a texture coordinate by the inverse of w. The colour input
  // carries the same flag in this program and must come out untouched.
  EXPECT_TRUE(has(persp.text, "(((input.tc2 * _rsx_inv_w(input.position))).xyzw)"));
  EXPECT_TRUE(has(persp.text, "((saturate(input.col0)).xyzw)"));
  // The macro hides whether the w of the pixel position is already a reciprocal. Both branches
  // must yield the same quantity, and the compile helper builds each of them.
  EXPECT_TRUE(has(persp.text, "#ifdef RSX_FRAGCOORD_W_IS_RCP\n#define _rsx_inv_w(p) ((p).w)\n#else\n"
                              "#define _rsx_inv_w(p) (1.0 / (p).w)\n#endif\n"));
  expect_compiles(persp.text);
  // Swizzle, then abs, then negate; half registers.
  Fp ops = translate({I(2).dst(0).s0(src(kTemp, 0, "xxxx", true)).abs0().s1(src(kTemp, 5, "wzyx", false, true)).abs1()});
  // The order matters: for an r0.x of -2, abs and then negate gives -2, whereas negate and then
  // abs would give 2.
  EXPECT_TRUE(has(ops.text, "(-(abs((r[0]).xxxx))) * (abs((h[5]).wzyx))")) << ops.text;
  expect_compiles(ops.text);
}

TEST(FpTranslate, every_opcode_has_its_expression_or_a_comment) {
  // The sources are registers 1 to 3 and the destination is 5, so finding r[5] in the text points
  // to a write and not to an operand.
  uint32_t a = src(kTemp, 1), b = src(kTemp, 2), c = src(kTemp, 3);
  struct Case {
    uint32_t op;
    const char* expected;
  } cases[] = {
      {1, "(r[1]).xyzw"},
      {2, "((r[1]).xyzw) * ((r[2]).xyzw)"},
      {3, "((r[1]).xyzw) + ((r[2]).xyzw)"},
      {4, "((r[1]).xyzw) * ((r[2]).xyzw) + ((r[3]).xyzw)"},
      {5, "dot(((r[1]).xyzw).xyz, ((r[2]).xyzw).xyz)"},
      {6, "dot(((r[1]).xyzw), ((r[2]).xyzw))"},
      {8, "min(((r[1]).xyzw), ((r[2]).xyzw))"},
      {9, "max(((r[1]).xyzw), ((r[2]).xyzw))"},
      {10, "(float4)(((r[1]).xyzw) <  ((r[2]).xyzw))"},
      {11, "(float4)(((r[1]).xyzw) >= ((r[2]).xyzw))"},
      {12, "(float4)(((r[1]).xyzw) <= ((r[2]).xyzw))"},
      {13, "(float4)(((r[1]).xyzw) >  ((r[2]).xyzw))"},
      {14, "(float4)(((r[1]).xyzw) != ((r[2]).xyzw))"},
      {15, "(float4)(((r[1]).xyzw) == ((r[2]).xyzw))"},
      {16, "frac((r[1]).xyzw)"},
      {17, "floor((r[1]).xyzw)"},
      {19, "asfloat(_rsx_pk4b((r[1]).xyzw))"},
      {20, "_rsx_up4b(((r[1]).xyzw).x)"},
      {26, "(1.0 / ((r[1]).xyzw).x)"},
      {27, "rsqrt(abs(((r[1]).xyzw).x))"},
      {28, "exp2(((r[1]).xyzw).x)"},
      {29, "log2(((r[1]).xyzw).x)"},
      {31, "lerp(((r[3]).xyzw), ((r[2]).xyzw), ((r[1]).xyzw))"},
      {34, "cos(((r[1]).xyzw).x)"},
      {35, "sin(((r[1]).xyzw).x)"},
      {36, "asfloat(_rsx_pk2h((r[1]).xyzw))"},
      {37, "_rsx_up2h(((r[1]).xyzw).x)"},
      {38, "pow(((r[1]).xyzw).x, ((r[2]).xyzw).x)"},
      {39, "asfloat(_rsx_pk4ub((r[1]).xyzw))"},
      {40, "_rsx_up4ub(((r[1]).xyzw).x)"},
      {41, "asfloat(_rsx_pk2us((r[1]).xyzw))"},
      {42, "_rsx_up2us(((r[1]).xyzw).x)"},
      {44, "asfloat(_rsx_pk4ub(_rsx_lin2srgb((r[1]).xyzw)))"},
      {45, "_rsx_srgb2lin(_rsx_up4ub(((r[1]).xyzw).x))"},
      {56, "dot(((r[1]).xyzw).xy, ((r[2]).xyzw).xy)"},
      {57, "float4(normalize(((r[1]).xyzw).xyz), 1.0)"},
      {58, "((r[1]).xyzw) / ((r[2]).xyzw).x"},
      {59, "(abs((r[1]).xyzw) > 0.0 ? ((r[1]).xyzw) / sqrt(abs(((r[2]).xyzw).x)) : (float4)0.0)"},
      {60, "float4(1.0, ((r[1]).xyzw).y, ((r[1]).xyzw).y > 0.0 ? exp2(((r[1]).xyzw).w) : 0.0, 1.0)"},
  };
  // Each instruction from the three groups is collected here as well, so that they are also
  // compiled together as one program at the end.
  std::vector<I> all;
  for (auto& k : cases) {
    I i = I(k.op).dst(5).s0(a).s1(b).s2(c);
    // In the expected strings, opcode 31 passes its operands to lerp in reverse: the first source
    // is the weight, the second is the value at weight 1 and the third the value at 0. With 0.25,
    // 8 and 4 the result is 5. Opcode 59 yields 0 for a zero numerator, which avoids 0 divided by
    // 0.
    Fp f = translate({i});
    ASSERT_EQ(f.result, 1);
    EXPECT_TRUE(has(f.text, std::string("    { float4 _v = (float4)(") + k.expected + "); r[5].xyzw = _v.xyzw; }\n"))
        << k.op << ": " << k.expected << "\n" << f.text;
    // The pack and unpack helpers are emitted as a block if any opcode needs them. The ranges 19
    // to 20 and 36 to 45 cover those opcodes, except 38, which is pow, and 43, which is not
    // translated.
    bool pack = (k.op >= 19 && k.op <= 20) || (k.op >= 36 && k.op <= 45 && k.op != 38 && k.op != 43);
    EXPECT_EQ(has(f.text, "uint _rsx_pk4ub(float4 v)"), pack) << k.op;
    all.push_back(i);
  }
  // These opcodes write nothing, but leave a comment with the raw words so that a dump of the
  // shader shows what was passed over.
  for (uint32_t op : {7u, 21u, 22u, 25u, 30u, 32u, 33u, 43u, 46u, 48u, 50u, 51u, 52u, 53u, 54u, 55u, 63u}) {
    I i = I(op).dst(5).s0(a).s1(b).s2(c);
    Fp f = translate({i});
    char line[160];
    // The first word is expected with its lowest bit set because the assembler marks the last
    // instruction as the end, and here the only instruction is the last.
    std::snprintf(line, sizeof line, "    // unhandled opcode 0x%02X %s %08X %08X %08X %08X\n", op, fp_opcode_name(op),
                  i.w[0] | 1, i.w[1], i.w[2], i.w[3]);
    EXPECT_TRUE(has(f.text, line)) << line << f.text;
    EXPECT_FALSE(has(f.text, "r[5].")) << op;
    all.push_back(i);
  }
  // These three produce neither a write nor a comment.
  for (uint32_t op : {0u, 61u, 62u}) {
    Fp f = translate({I(op).dst(5).s0(a)});
    EXPECT_FALSE(has(f.text, "r[5]")) << op;
    EXPECT_FALSE(has(f.text, "//")) << op;
    all.push_back(I(op).dst(5).s0(a));
  }
  EXPECT_STREQ(fp_opcode_name(47), "TXL");
  EXPECT_STREQ(fp_opcode_name(62), "FENCB");
  EXPECT_STREQ(fp_opcode_name(63), "?");
  // Unhandled opcodes still count as instructions, so the result equals the size of the whole
  // list.
  Fp f = translate(all);
  ASSERT_EQ(f.result, int(all.size()));
  expect_compiles(f.text);
}

TEST(FpTranslate, result_writes_under_conditions_scale_and_saturation) {
  // An empty write mask stands for all four components. Scaling comes before saturation: 0.7 times
  // 2 is 1.4 and is then clamped to 1. A condition code update reads the register back after the
  // write, so a component whose write was suppressed passes on its old value. Without a
  // destination the condition code takes the computed value itself.
  struct Case {
    I insn;
    const char* expected;
  } cases[] = {
      {I(1).dst(2, "").s0(src(kTemp, 1)), "    { float4 _v = (float4)((r[1]).xyzw); r[2].xyzw = _v.xyzw; }\n"},
      {I(1).dst(2, "xw").s0(src(kTemp, 1)).scale(1).sat(),
       "    { float4 _v = (float4)((r[1]).xyzw) * 2.0; _v = saturate(_v); r[2].xw = _v.xw; }\n"},
      {I(1).dst(2, "y").s0(src(kTemp, 1)).scale(7), "    { float4 _v = (float4)((r[1]).xyzw) / 8.0; r[2].y = _v.y; }\n"},
      {I(1).dst(2, "xy").s0(src(kTemp, 1)).exec(kLt, 1, "wzyx"),
       "    { float4 _v = (float4)((r[1]).xyzw);\n      float4 _p = (float4)((cc1).wzyx < (float4)0.0);\n"
       "      r[2].xy = (_p.xy != 0.0) ? _v.xy : r[2].xy;\n    }\n"},
      {I(1).dst(2, "z", true).s0(src(kTemp, 1)).setcc(1),
       "    { float4 _v = (float4)((r[1]).xyzw);\n      h[2].z = _v.z;\n      cc1.z = h[2].z;\n    }\n"},
      {I(1).dst(2).s0(src(kTemp, 1)).setcc(0).exec(kNever),
       "    { float4 _v = (float4)((r[1]).xyzw);\n      // write suppressed: the condition is never true\n"
       "      cc0.xyzw = r[2].xyzw;\n    }\n"},
      {I(1).dst(2, "x").nodest().setcc(1).s0(src(kTemp, 1)), "    { float4 _v = (float4)((r[1]).xyzw);\n      cc1.x = _v.x;\n    }\n"},
  };
  // Codes 1 to 3 multiply by 2, 4 and 8, and codes 5 to 7 divide by the same factors. Code 4
  // leaves the value alone, just like 0.
  const char* scales[8] = {"", " * 2.0", " * 4.0", " * 8.0", "", " / 2.0", " / 4.0", " / 8.0"};
  for (auto& c : cases) {
    Fp f = translate({c.insn});
    EXPECT_TRUE(has(f.text, c.expected)) << c.expected << "\n" << f.text;
    expect_compiles(f.text);
  }
  for (uint32_t s = 0; s < 8; ++s) {
    Fp f = translate({I(1).dst(0).s0(src(kTemp, 1)).scale(s)});
    EXPECT_TRUE(has(f.text, std::string("(float4)((r[1]).xyzw)") + scales[s] + "; r[0]")) << s;
  }
  // No destination and no condition update: the result is dropped.
  Fp dropped = translate({I(1).dst(2).nodest().s0(src(kTemp, 1))});
  EXPECT_FALSE(has(dropped.text, "_v"));
  // Comparisons of the execute-if bits.
  const struct {
    uint32_t bits;
    const char* op;
  } cmp[] = {{kLt, "<"}, {kEq, "=="}, {kGt, ">"}, {kLe, "<="}, {kGe, ">="}, {kNe, "!="}};
  // The condition defaults to cc0 with an unchanged swizzle when only the bits are given, as the
  // expected text shows.
  for (auto& c : cmp) {
    Fp f = translate({I(1).dst(3).s0(src(kTemp, 1)).exec(c.bits)});
    EXPECT_TRUE(has(f.text, std::string("((cc0).xyzw ") + c.op + " (float4)0.0)")) << c.op;
  }
}

TEST(FpTranslate, kil_discards_by_condition) {
  // Without a condition the discard stands alone, with no test around it.
  Fp always = translate({I(18), mov(0, src(kTemp))});
  EXPECT_TRUE(has(always.text, "    discard;\n"));
  expect_compiles(always.text);
  Fp never = translate({I(18).exec(kNever), mov(0, src(kTemp))});
  EXPECT_FALSE(has(never.text, "discard"));
  // One passing component is enough to discard the pixel. With the swizzle xxyy that means cc1.x
  // or cc1.y being zero or less; z and w have no say.
  Fp test = translate({I(18).exec(kLe, 1, "xxyy"), mov(0, src(kTemp))});
  EXPECT_TRUE(has(test.text, "    if (any(cc1.xxyy <= (float4)0)) discard;\n")) << test.text;
  expect_compiles(test.text);
}

TEST(FpTranslate, texture_fetches_for_array_single_and_cube_units) {
  uint32_t s0 = src(kInput), s1 = src(kTemp, 2);
  // The mask has one bit per texture unit. A mask of 8 marks unit 3, the one sampled here, as a
  // cube map, so it takes an xyz direction and opcode 24 drops its division by w. A mask of 1
  // marks unit 0: unit 3 stays two-dimensional but is now named rsx_tex3 instead of rsx_tex[3].
  struct Case {
    uint32_t op, cube;
    const char* expected;
  } cases[] = {
      {23, 0, "rsx_tex[3].Sample(rsx_samp[3], ((input.tc0).xyzw).xy)"},
      {24, 0, "rsx_tex[3].Sample(rsx_samp[3], ((input.tc0).xyzw).xy / ((input.tc0).xyzw).w)"},
      {47, 0, "rsx_tex[3].SampleLevel(rsx_samp[3], ((input.tc0).xyzw).xy, ((r[2]).xyzw).x)"},
      {49, 0, "rsx_tex[3].SampleBias(rsx_samp[3], ((input.tc0).xyzw).xy, ((r[2]).xyzw).x)"},
      {23, 1, "rsx_tex3.Sample(rsx_samp[3], ((input.tc0).xyzw).xy)"},
      {24, 1, "rsx_tex3.Sample(rsx_samp[3], ((input.tc0).xyzw).xy / ((input.tc0).xyzw).w)"},
      {47, 1, "rsx_tex3.SampleLevel(rsx_samp[3], ((input.tc0).xyzw).xy, ((r[2]).xyzw).x)"},
      {23, 8, "rsx_tex3.Sample(rsx_samp[3], ((input.tc0).xyzw).xyz)"},
      {24, 8, "rsx_tex3.Sample(rsx_samp[3], ((input.tc0).xyzw).xyz)"},
      {47, 8, "rsx_tex3.SampleLevel(rsx_samp[3], ((input.tc0).xyzw).xyz, ((r[2]).xyzw).x)"},
      {49, 8, "rsx_tex3.SampleBias(rsx_samp[3], ((input.tc0).xyzw).xyz, ((r[2]).xyzw).x)"},
  };
  for (auto& c : cases) {
    Fp f = translate({I(c.op).dst(0).in(4).tex(3).s0(s0).s1(s1)}, 0x40, c.cube);
    ASSERT_EQ(f.result, 1);
    EXPECT_TRUE(has(f.text, std::string("(float4)(") + c.expected + ");")) << c.expected << "\n" << f.text;
    // An HLSL array holds a single texture type, so one cube unit is enough to replace the array
    // with separate declarations for the units. The samplers stay in their array.
    if (c.cube) {
      EXPECT_TRUE(has(f.text, c.cube == 8 ? "TextureCube rsx_tex3 : register(t3);\n"
                                          : "Texture2D   rsx_tex3 : register(t3);\n"));
      EXPECT_TRUE(has(f.text, "Texture2D   rsx_tex15 : register(t15);\n"));
    }
    EXPECT_FALSE(has(f.text, "_rsx_expand_input"));
    expect_compiles(f.text);
  }
  // The expansion bit maps the fetched value from 0..1 to -1..1.
  Fp ex = translate({I(23).dst(0).in(4).tex(1).expand().s0(s0)});
  // The expansion wraps the whole fetch, so it acts on the sampled value and leaves the
  // coordinates alone.
  EXPECT_TRUE(has(ex.text, "(float4)(_rsx_expand_input(rsx_tex[1].Sample(rsx_samp[1], ((input.tc0).xyzw).xy), 15u, true))"));
  EXPECT_TRUE(has(ex.text, "float4 _rsx_expand_input(float4 v, uint mask, bool bx2) {\n"));
  expect_compiles(ex.text);
  // Other opcodes ignore the bit; a sign-expanded TXD is reported.
  testing::internal::CaptureStderr();
  // The move carries the same bit as the fetch but must not bring in the expansion helper either.
  // Standard error is captured around this one call, so the message found can only come from this
  // translation.
  Fp txd = translate({I(25).dst(0).in(4).tex(6).expand().s0(s0), I(1).dst(1).expand().s0(s0)});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "[RSX fp] sign-expand fetch opcode 25 unsupported on unit 6 (read unexpanded)\n")) << err;
  EXPECT_FALSE(has(txd.text, "_rsx_expand_input"));
  expect_compiles(txd.text);
}

TEST(FpTranslate, ife_with_and_without_an_else_part) {
  // The else part starts at instruction 2 and the block ends at 4. Instruction 1 is therefore the
  // first branch, 2 and 3 are the second, and 4 runs in either case. The test uses cc1.y, the
  // first component after the swizzle yyyy.
  Fp f = translate({ife(2, 4).exec(kGt, 1, "yyyy"), mov(0, src(kTemp, 1)), mov(0, src(kTemp, 2)),
                    mov(0, src(kTemp, 3)), mov(2, src(kTemp, 4))});
  ASSERT_EQ(f.result, 5);
  EXPECT_TRUE(has(f.text, "    if (cc1.y > 0.0) {\n    { float4 _v = (float4)((r[1]).xyzw); r[0].xyzw = _v.xyzw; }\n"
                          "    } else {\n    { float4 _v = (float4)((r[2]).xyzw); r[0].xyzw = _v.xyzw; }\n"
                          "    { float4 _v = (float4)((r[3]).xyzw); r[0].xyzw = _v.xyzw; }\n    }\n"
                          "    { float4 _v = (float4)((r[4]).xyzw); r[2].xyzw = _v.xyzw; }\n"))
      << f.text;
  expect_compiles(f.text);
  // An else position equal to the end means that there is no else part. Without a condition the
  // test is written as true, which keeps the braces in place for the body.
  Fp no_else = translate({ife(3, 3), mov(0, src(kTemp, 1)), mov(0, src(kTemp, 2)), mov(1, src(kTemp, 3))});
  EXPECT_FALSE(has(no_else.text, "else"));
  EXPECT_TRUE(has(no_else.text, "    if (true) {\n"));
  expect_compiles(no_else.text);
  // A block still open at the end of the program is closed there.
  Fp open = translate({ife(9, 9).exec(kNever), mov(0, src(kTemp, 1))});
  // The end lies at 9 but the program has two instructions. Without the added brace the function
  // body would stay open and the shader would not compile.
  EXPECT_TRUE(has(open.text, "    if (false) {\n    { float4 _v = (float4)((r[1]).xyzw); r[0].xyzw = _v.xyzw; }\n    }\n"));
  expect_compiles(open.text);
}

TEST(FpTranslate, loops_break_and_skipped_flow) {
  // 0 LOOP(0..4 step 0, end 6); 1 REP(2..8 step 3, end 4); 2 BRK; 3 MOV; 4 BRK(cc0.x == 0); 5 MOV; 6 BRK; 7 CAL; 8 RET; 9 MOV
  Fp f = translate({loop(3, 0, 4, 0, 6), loop(4, 2, 8, 3, 4), flow(0), mov(1, src(kTemp, 1)),
                    flow(0).exec(kEq, 0, "xyzw"), mov(1, src(kTemp, 2)), flow(0), flow(1), flow(5),
                    mov(0, src(kTemp, 1))});
  ASSERT_EQ(f.result, 10);
  // A step of 0 is raised to 1, as the loop would otherwise never advance. The inner loop starts
  // at 2 and steps by 3 below 8, so it can run for 2 and 5. Each nesting level has its own counter
  // name.
  EXPECT_TRUE(has(f.text, "    if (true) [loop] for (int _l0 = 0; _l0 < 4; _l0 += 1) {\n"
                          "    if (true) [loop] for (int _l1 = 2; _l1 < 8; _l1 += 3) {\n"
                          "    if (true) break;\n"))
      << f.text;
  // The inner loop ends at instruction 4, so its brace must come before the break of that
  // instruction. The break then leaves the outer loop; in the other order it would leave the inner
  // one.
  EXPECT_TRUE(has(f.text, "    }\n    if (cc0.x == 0.0) break;\n"));
  // The BRK after the loops closed emits nothing; CAL and RET leave comments.
  size_t closed = f.text.find("    { float4 _v = (float4)((r[2]).xyzw); r[1].xyzw = _v.xyzw; }\n    }\n");
  ASSERT_NE(closed, std::string::npos);
  // Instruction 6 is where the outer loop ends, so its break belongs to no loop. HLSL rejects a
  // break outside a loop, which is why none may be written.
  EXPECT_EQ(f.text.find("break", closed), std::string::npos);
  EXPECT_TRUE(has(f.text, "    // flow control 0x01 (call or return) skipped\n    // flow control 0x05 (call or return) skipped\n"));
  expect_compiles(f.text);
  // BRK outside any loop: nothing.
  Fp outside = translate({flow(0), mov(0, src(kTemp))});
  EXPECT_FALSE(has(outside.text, "break"));
}

TEST(FpTranslate, malformed_and_too_deep_blocks_are_skipped) {
  // End not beyond the next instruction.
  Fp bad = translate({ife(1, 1), mov(0, src(kTemp))});
  EXPECT_TRUE(has(bad.text, "    // malformed flow control 0x02 skipped\n"));
  EXPECT_FALSE(has(bad.text, "if ("));
  expect_compiles(bad.text);
  // 33 nested IFEs, all ending at instruction 40: the 33rd is skipped.
  std::vector<I> prog;
  // The filling moves bring the program to 41 instructions, so instruction 40, where the blocks
  // end, exists.
  for (int i = 0; i < 33; ++i) prog.push_back(ife(40, 40));
  while (prog.size() < 41) prog.push_back(mov(0, src(kTemp, 1)));
  Fp deep = translate(prog);
  ASSERT_EQ(deep.result, 41);
  size_t opens = 0;
  for (size_t p = deep.text.find("    if (true) {\n"); p != std::string::npos; p = deep.text.find("    if (true) {\n", p + 1))
    ++opens;
  // Only 32 blocks may be open at once. The braces must still balance: the block that was not
  // opened must not be closed either, which the compile confirms.
  EXPECT_EQ(opens, 32u);
  EXPECT_TRUE(has(deep.text, "    // malformed flow control 0x02 skipped\n"));
  expect_compiles(deep.text);
}

TEST(FpTranslate, pack_functions_compile) {
  std::vector<I> prog;
  for (uint32_t op : {19u, 20u, 36u, 37u, 39u, 40u, 41u, 42u, 44u, 45u})
    prog.push_back(I(op).dst(1).s0(src(kTemp, 1)));
  prog.push_back(mov(0, src(kTemp, 1)));
  Fp f = translate(prog);
  // The leading space finds the definition, where the name follows a return type. In the
  // instruction text the calls come right after a bracket and would not match.
  for (const char* fn : {"_rsx_pk4ub", "_rsx_up4ub", "_rsx_pk4b", "_rsx_up4b", "_rsx_pk2us", "_rsx_up2us", "_rsx_pk2h",
                         "_rsx_up2h", "_rsx_lin2srgb", "_rsx_srgb2lin"})
    EXPECT_TRUE(has(f.text, std::string(" ") + fn + "(")) << fn;
  expect_compiles(f.text);
}

TEST(FpTranslate, refusals) {
  auto b = assemble({mov(0, src(kTemp))});
  std::vector<char> buf(kCap);
  EXPECT_EQ(fp_translate(nullptr, 16, 0x40, 0, buf.data(), kCap), -1);
  EXPECT_EQ(fp_translate(b.data(), 16, 0x40, 0, nullptr, kCap), -1);
  EXPECT_EQ(fp_translate(b.data(), 16, 0x40, 0, buf.data(), 0), -1);
  // A buffer too small for the text is refused instead of returning a shader that was cut short.
  EXPECT_EQ(fp_translate(b.data(), 16, 0x40, 0, buf.data(), 171), -1);
  ASSERT_EQ(fp_translate(b.data(), 16, 0x40, 0, buf.data(), kCap), 1);
  // The size needed is the text plus its terminator. Exactly that much must succeed and one byte
  // less must fail, which fixes the boundary from both sides.
  uint32_t need = uint32_t(std::strlen(buf.data())) + 1;
  EXPECT_EQ(fp_translate(b.data(), 16, 0x40, 0, buf.data(), need), 1);
  EXPECT_EQ(fp_translate(b.data(), 16, 0x40, 0, buf.data(), need - 1), -1);
  // No whole instruction: an empty program of 0 instructions.
  EXPECT_EQ(fp_translate(b.data(), 15, 0x40, 0, buf.data(), kCap), 0);
}

TEST(FpTranslate, every_register_the_six_bit_fields_name_compiles) {
  // A six bit field reaches 63. Register 47 is the last one in the 48-entry arrays that a plain
  // move declares, and 48 and 63 lie beyond it. The compile is the telling check, since a constant
  // index outside an array is rejected.
  for (uint32_t reg : {47u, 48u, 63u}) {
    SCOPED_TRACE(reg);
    // The first program writes and reads the register in the r bank, and the second reads it from
    // the h bank.
    for (auto& prog : {std::vector<I>{mov(reg, src(kTemp, 1)), mov(0, src(kTemp, reg))},
                       std::vector<I>{mov(0, src(kTemp, reg, "xyzw", false, true))}}) {
      Fp f = translate(prog);
      ASSERT_EQ(f.result, int(prog.size()));
      EXPECT_TRUE(has(f.text, "[" + std::to_string(reg) + "]"));
      expect_compiles(f.text);
    }
  }
}

TEST(FpTranslate, random_programs_translate_to_text_that_compiles_or_fail) {
  // A fixed seed gives the same number sequence on each run. The program number in a failure
  // message then helps to find the case again.
  std::mt19937 rng(112);
  int compiled = 0;
  for (int n = 0; n < 40; ++n) {
    std::vector<I> prog;
    uint32_t len = 1 + rng() % 40;
    for (uint32_t k = 0; k < len; ++k) {
      I i(0);
      for (auto& w : i.w) w = rng();
      // The lowest bit of the first word marks the end of a program. Left random, it would stop
      // about half of the programs at their first instruction.
      i.w[0] &= ~1u;
      // Flow control now and then, with end offsets inside the program.
      if (rng() % 6) i.w[2] &= ~(1u << 31);
      else i.w[3] = (i.w[3] & 0xC0000000u) | ((k + 1 + rng() % 4) * 4), i.w[2] = (i.w[2] & 0xC0000003u) | ((k + 1 + rng() % 4) * 4);
      // An operand type of 2 in the low two bits means that 16 bytes of constant data follow. If
      // they were not supplied, the translator would take the next instruction as the constant and
      // lose its place in the program.
      bool constant = (i.w[1] & 3) == 2 || (i.w[2] & 3) == 2 || (i.w[3] & 3) == 2;
      if (constant) {
        // Raw random bits are copied in, so NaNs, infinities and denormals can turn up among the
        // constants as well.
        uint32_t bits[4] = {uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())};
        std::memcpy(i.c, bits, 16);
        i.with_constant = true;
      }
      prog.push_back(i);
    }
    for (bool buffered : {false, true}) {
      // Half of the shader control values are 0xFFFFFFFF and the rest are random. About two thirds
      // of the runs have no cube units.
      Fp f = translate(prog, rng() % 2 ? 0xFFFFFFFF : rng(), rng() % 3 ? 0 : rng() & 0xFFFF, buffered);
      if (f.result < 0) continue;
      std::string log;
      EXPECT_TRUE(compiles_both_ways(f.text, &log)) << "program " << n << "\n" << log << f.text;
      ++compiled;
    }
  }
  // Failed translations are skipped above, so this guards against a test that passes by checking
  // next to nothing. Of the 80 attempts, 40 programs in two forms, more than half must reach the
  // compiler.
  EXPECT_GT(compiled, 40);
}

namespace {
// Runs a script on the given bytes and returns its output. The test then compares that output with
// its own values, so a script that breaks down shows up as a mismatch.
std::string python(const std::string& script, const std::vector<uint8_t>& input) {
  std::string in = scratch_path("in.bin"), py = scratch_path("check.py");
  // The stream is a temporary that is destroyed at the end of the statement. This closes and
  // flushes the file before Python opens it; a named stream would still be open at that point.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
  std::ofstream(py) << script;
  std::string out;
  tw_test_run("/usr/bin/python3 " + tw_sh_quote(py) + " " + tw_sh_quote(in), &out);
  std::remove(in.c_str());
  std::remove(py.c_str());
  return out;
}
}  // namespace

TEST(FpTranslate, program_keys_match_fnv1a_over_the_same_bytes) {
  // Five instructions, two of them with constants, so the counts that go into the 64-bit hash are
  // 5 and 2.
  std::vector<I> prog = {mov(0, src(kTemp, 1)), I(3).dst(0).s0(src(kTemp)).s1(src(kConst)).constant(1, 2, 3, 4),
                         loop(3, 0, 2, 1, 4), mov(2, src(kConst)).constant(5, 6, 7, 8), mov(1, src(kTemp, 2))};
  auto b = assemble(prog);
  // Guest bytes; the instruction words only (constants skipped), then the counts.
  const char* script = R"(import sys, struct
b = open(sys.argv[1], 'rb').read()
def w(o):
    v = struct.unpack_from('<I', b, o)[0]
    v = struct.unpack('>I', struct.pack('<I', v))[0]
    return ((v << 16) | (v >> 16)) & 0xffffffff
h64 = 0x14650FB0739D0383
h32 = 0x811C9DC5
def f64(h, data):
    for c in data:
        h = ((h ^ c) * 0x100000001B3) & 0xffffffffffffffff
    return h
def f32(h, data):
    for c in data:
        h = ((h ^ c) * 16777619) & 0xffffffff
    return h
h64 = f64(h64, b'FPS1')
o = 0; n = 0; k = 0
while o + 16 <= len(b):
    ins = b[o:o+16]
    const = any((w(o + 4 * s) & 3) == 2 for s in (1, 2, 3))
    flow = (w(o + 8) >> 31) & 1
    h64 = f64(h64, ins); h32 = f32(h32, ins); n += 1
    if const: k += 1
    end = w(o) & 1
    o += 32 if const else 16
    if end: break
h64 = f64(h64, struct.pack('<II', n, k))
print('%016x %08x' % (h64, h32))
)";
  std::string out = python(script, b);
  char mine[40];
  std::snprintf(mine, sizeof mine, "%016llx %08x\n", (unsigned long long)fp_program_hash(b.data(), uint32_t(b.size()), kFpHashBasis),
                fp_microcode_hash(b.data(), uint32_t(b.size())));
  EXPECT_EQ(out, mine);
  // The two functions treat missing input differently. The program hash returns 0, while the
  // microcode hash returns its starting value, the hash of no bytes at all.
  EXPECT_EQ(fp_program_hash(nullptr, 16, kFpHashBasis), 0u);
  EXPECT_EQ(fp_program_hash(b.data(), 16, kFpHashBasis), 0u);  // no end within the length
  EXPECT_EQ(fp_microcode_hash(nullptr, 16), 0x811C9DC5u);
}

TEST(FpTranslate, half_precision_component_matches_numpy_for_every_pattern) {
  std::string out = python(R"(import numpy
a = numpy.arange(65536, dtype=numpy.uint32).astype(numpy.uint16).view(numpy.float16).astype(numpy.float32)
print(' '.join('%08x' % v for v in a.view(numpy.uint32)))
)",
                           {});
  // Each value takes eight hex digits and one separator, and the newline stands in for the
  // separator after the last. That is why value h starts at offset 9 times h.
  ASSERT_EQ(out.size(), 65536u * 9);
  int wrong = 0;
  for (uint32_t h = 0; h < 65536; ++h) {
    uint32_t want = uint32_t(std::strtoul(out.substr(h * 9, 8).c_str(), nullptr, 16));
    // Format 11 uses the low 16 bits. The 0xABCD above them must not influence the result.
    float f = rsx_component_to_float(0xABCD0000u | h, 11);
    uint32_t got;
    // The bits are compared, not the floats: NaN patterns would never compare equal as floats, and
    // plus and minus zero would look the same.
    std::memcpy(&got, &f, 4);
    // Every mismatch is counted but only the first eight are printed, which keeps a total failure
    // readable.
    if (got != want && wrong++ < 8) ADD_FAILURE() << std::hex << h << ": " << got << " want " << want;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(FpTranslate, component_conversion_follows_the_surface_colour_format) {
  struct {
    uint32_t value, format;
    float want;
  } cases[] = {
      {0x3C00, 11, 1.0f},                  // four 16-bit floats
      {0x3F000000, 12, 0.5f},              // four 32-bit floats
      {0xC0000000, 13, -2.0f},             // one 32-bit float
      {0x80, 0, 128.0f / 255.0f},          // 8-bit formats read the low byte
      {0x1280, 3, 128.0f / 255.0f},
      {0x3F000080, 14, 128.0f / 255.0f},   // 14-16 are 8-bit targets, not floats
      {0x3C00, 15, 0.0f},
      {0xC00000FF, 16, 1.0f},
  };
  // Exact equality works because the expected values are computed as floats too. For 0x1280 in
  // format 3 the low byte is 0x80, giving 128 / 255. For 0x3C00 in format 15 the low byte is 0,
  // although the same bits mean 1.0 in format 11.
  for (const auto& c : cases) EXPECT_EQ(rsx_component_to_float(c.value, c.format), c.want) << c.value << " " << c.format;
}

TEST(FpTranslate, alpha_test_epilogues) {
  std::vector<char> buf(kCap);
  // Refills the shared buffer with a fresh shader. The epilogue functions edit that buffer in
  // place, so each case needs its own translation first.
  auto run = [&](const std::vector<I>& prog, uint32_t sc, bool buffered) {
    auto b = assemble(prog);
    return fp_to_hlsl(b.data(), uint32_t(b.size()), sc, 0, buf.data(), kCap, buffered, nullptr);
  };
  ASSERT_EQ(run({mov(0, src(kInput)).in(1)}, 0x40, false), 1);
  std::string before = buf.data();
  // Function 0x207 lets every pixel pass, so nothing is inserted: the result is 0 and the text
  // stays the same to the byte.
  EXPECT_EQ(fp_alpha_test_epilogue(buf.data(), kCap, 0x207, 0.5f), 0);
  EXPECT_EQ(before, buf.data());
  EXPECT_EQ(fp_alpha_test_epilogue(buf.data(), kCap, 0x204, 0.5f), 1);
  std::string t = buf.data();
  // The test is written as the negation of the pass condition. With an alpha of 0.5 and a
  // reference of 0.5, "greater" is false and the pixel is discarded. The cleaned colour is stored
  // first, so the comparison never sees a NaN.
  EXPECT_TRUE(has(t, "    float4 _rsx_out = (_o == _o) ? _o : (float4)0;\n    const float _rsx_alpha_ref = 0.5;\n"
                     "    if (!(_rsx_out.a > _rsx_alpha_ref)) discard;\n    return _rsx_out;\n}\n"))
      << t;
  // The old return has to go, or the code after it would never run.
  EXPECT_EQ(t.find("    return (_o"), std::string::npos);
  expect_compiles(t);
  // Never: every pixel is discarded.
  ASSERT_EQ(run({mov(0, src(kInput)).in(1)}, 0x40, false), 1);
  EXPECT_EQ(fp_alpha_test_epilogue(buf.data(), kCap, 0x200, 0.25f), 1);
  EXPECT_TRUE(has(buf.data(), "    if (!(false)) discard;\n"));
  // The output structure, dynamic reference.
  ASSERT_EQ(run({mov(0, src(kInput)).in(1), mov(2, src(kInput)).in(2)}, 0x40, true), 2);
  // The dynamic form reads the reference from fp_alpha.x, which is declared in the constant
  // buffer, so the shader must have been translated in the buffered form. With several targets the
  // alpha of the first one decides for all of them.
  EXPECT_EQ(fp_alpha_test_epilogue_dynamic(buf.data(), kCap, 0x206), 1);
  t = buf.data();
  EXPECT_TRUE(has(t, "    PSOutput _rsx_out = _out;\n    const float _rsx_alpha_ref = fp_alpha.x;\n"
                     "    if (!(_rsx_out.t0.a >= _rsx_alpha_ref)) discard;\n"))
      << t;
  expect_compiles(t);
  const char* cmp[] = {"<", "==", "<=", ">", "!=", ">="};
  // The functions 0x201 to 0x206 follow the order of the table above, so 0x203 is "less or equal"
  // and 0x205 is "not equal".
  for (uint32_t f = 0x201; f <= 0x206; ++f) {
    ASSERT_EQ(run({mov(0, src(kInput)).in(1)}, 0x40, false), 1);
    ASSERT_EQ(fp_alpha_test_epilogue(buf.data(), kCap, f, 0.125f), 1);
    EXPECT_TRUE(has(buf.data(), std::string("_rsx_out.a ") + cmp[f - 0x201] + " _rsx_alpha_ref"));
  }
  // Failures leave the text alone.
  char small[] = "float4 main() : SV_TARGET {\n    return (float4)0;\n}\n";
  // The array is exactly as long as its text, so there is no room for the inserted lines. The next
  // check shows that nothing had been changed before the failure was noticed.
  EXPECT_EQ(fp_alpha_test_epilogue(small, sizeof small, 0x201, 1.0f), -1);
  EXPECT_STREQ(small, "float4 main() : SV_TARGET {\n    return (float4)0;\n}\n");
  char noret[] = "float4 main() : SV_TARGET { }\n";
  EXPECT_EQ(fp_alpha_test_epilogue(noret, sizeof noret, 0x201, 1.0f), -1);
  EXPECT_EQ(fp_alpha_test_epilogue(nullptr, 10, 0x201, 1.0f), -1);
  // A returned expression of 96 characters is refused.
  std::string longexpr = "    return " + std::string(96, 'x') + ";\n}\n";
  std::vector<char> l(longexpr.begin(), longexpr.end());
  // The resize adds the zero terminator and plenty of free space, so neither can be the reason for
  // the failure.
  l.resize(4096);
  EXPECT_EQ(fp_alpha_test_epilogue(l.data(), 4096, 0x201, 1.0f), -1);
}

TEST(FpTranslate, texel_scaling_of_sample_coordinates) {
  std::vector<char> buf(kCap);
  auto b = assemble({I(23).dst(0).in(4).tex(2).s0(src(kInput)), I(24).dst(1).in(5).tex(2).s0(src(kInput)),
                     I(47).dst(2).in(5).tex(2).s0(src(kInput)).s1(src(kTemp)), I(23).dst(3).in(5).tex(4).s0(src(kInput))});
  ASSERT_EQ(fp_translate(b.data(), uint32_t(b.size()), 0x40, 0, buf.data(), kCap), 4);
  FpTextureSize sizes[16] = {};
  sizes[2] = {256, 128, 1};
  sizes[4] = {64, 64, 1};
  // Units 2 and 4 are asked for, but the second mask takes unit 4 out again. The result counts the
  // calls rewritten: the plain and the projected sample of unit 2.
  EXPECT_EQ(fp_emit_texture_sample(buf.data(), kCap, (1u << 2) | (1u << 4), sizes, 1u << 4, 0), 2);
  std::string t = buf.data();
  // The factors are the reciprocals of the size: 1 / 256 is 0.00390625 and 1 / 128 is 0.0078125.
  // In the projected form they are applied after the division by w.
  EXPECT_TRUE(has(t, "rsx_tex[2].Sample(rsx_samp[2], ((input.tc0).xyzw).xy * float2(0.00390625, 0.0078125))")) << t;
  EXPECT_TRUE(has(t, "rsx_tex[2].Sample(rsx_samp[2], ((input.tc1).xyzw).xy / ((input.tc1).xyzw).w * float2(0.00390625, "
                     "0.0078125))"));
  // Fetches with an explicit level keep their coordinates, even on a unit that is being scaled.
  EXPECT_TRUE(has(t, "rsx_tex[2].SampleLevel(rsx_samp[2], ((input.tc1).xyzw).xy, ((r[0]).xyzw).x));"));
  EXPECT_TRUE(has(t, "rsx_tex[4].Sample(rsx_samp[4], ((input.tc1).xyzw).xy));"));
  EXPECT_FALSE(has(t, "rsx_TEX"));
  expect_compiles(t);
  // Single-texture declarations.
  ASSERT_EQ(fp_translate(b.data(), uint32_t(b.size()), 0x40, 1u << 9, buf.data(), kCap), 4);
  EXPECT_EQ(fp_emit_texture_sample(buf.data(), kCap, 1u << 4, sizes, 0, 0), 1);
  EXPECT_TRUE(has(buf.data(), "rsx_tex4.Sample(rsx_samp[4], ((input.tc1).xyzw).xy * float2(0.015625, 0.015625))"));
  expect_compiles(buf.data());
  // Zero sizes, empty masks; an unclosed call and a full buffer fail.
  EXPECT_EQ(fp_emit_texture_sample(buf.data(), kCap, 1u << 7, sizes, 0, 0), 0);
  EXPECT_EQ(fp_emit_texture_sample(buf.data(), kCap, 0, sizes, 0, 0), 0);
  char open[] = "x = rsx_tex[2].Sample(rsx_samp[2], (a).xy";
  // The text ends inside the call, so there is no closing bracket to tell where the coordinates
  // stop. The text must be left as it was.
  EXPECT_EQ(fp_emit_texture_sample(open, sizeof open, 1u << 2, sizes, 0, 0), -1);
  EXPECT_STREQ(open, "x = rsx_tex[2].Sample(rsx_samp[2], (a).xy");
  char full[] = "x = rsx_tex[2].Sample(rsx_samp[2], (a).xy);";
  // The array has no spare byte for the added factor, so the rewrite fails for lack of room.
  EXPECT_EQ(fp_emit_texture_sample(full, sizeof full, 1u << 2, sizes, 0, 0), -1);
}

TEST(FpTranslate, constant_ring_fits) {
  uint32_t s = 0, l = 0;
  // The first function rounds the length up to a multiple of 256, so 100 becomes 256; the other
  // refuses 100 and 257. A result of 0 means no room from this start, and -1 that the request
  // cannot be met at all. In the last case 0xFFFFFE01 rounds to 0xFFFFFF00, and adding 0x200
  // passes 32 bits; a wrapped sum of 0x100 would wrongly seem to fit.
  struct Case {
    uint32_t start, end, len;
    int rounded, r256;
    uint32_t out_len;
  } cases[] = {
      {0, 4096, 100, 1, -1, 256}, {3840, 4096, 256, 1, 1, 256}, {3841, 4096, 256, 0, 0, 0},
      {5000, 4096, 256, 0, 0, 0}, {0, 4096, 0, -1, -1, 0},     {0, 256, 257, -1, -1, 0},
      {0, 0xFFFFFFFF, 0xFFFFFFF0u, -1, -1, 0}, {0x200, 0xFFFFFFFF, 0xFFFFFE01u, 0, -1, 0},
  };
  for (auto& c : cases) {
    // No case starts at 7, so a function that reports success without writing the start is caught.
    s = l = 7;
    EXPECT_EQ(fp_fit_range_rounded(c.start, c.end, c.len, &s, &l), c.rounded) << c.start << " " << c.len;
    if (c.rounded == 1) {
      EXPECT_EQ(s, c.start);
      if (c.out_len) {
        EXPECT_EQ(l, c.out_len);
      }
    }
    EXPECT_EQ(fp_fit_range_256(c.start, c.end, c.len, &s), c.r256) << c.start << " " << c.len;
  }
  EXPECT_EQ(fp_fit_range_rounded(0, 4096, 256, nullptr, &l), -1);
  EXPECT_EQ(fp_fit_range_256(0, 4096, 256, nullptr), -1);
}

// The debug capture reads its switch once per process, so it runs in a child.
TEST(FpTranslate, DISABLED_debug_capture_child) {
  // This program must stay identical to the one in the next test, whose hash selects the shader to
  // capture.
  std::vector<I> prog = {mov(1, src(kInput)).in(1), mov(5, src(kTemp, 1, "yyyy")), mov(0, src(kTemp, 5))};
  Fp f = translate(prog);
  // The shader goes to standard output, where the parent test picks it up.
  std::printf("RESULT %d\n%s", f.result, f.text.c_str());
  std::fflush(stdout);
}

TEST(FpTranslate, debug_capture_draws_the_chosen_register) {
  std::vector<I> prog = {mov(1, src(kInput)).in(1), mov(5, src(kTemp, 1, "yyyy")), mov(0, src(kTemp, 5))};
  auto b = assemble(prog);
  char hash[20];
  // The switch names a program by its hash as 16 hex digits, padded with zeros.
  std::snprintf(hash, sizeof hash, "%016llx", (unsigned long long)fp_program_hash(b.data(), uint32_t(b.size()), kFpHashBasis));
  // Starts this same test binary again with the switch set in its environment, and has it run just
  // the disabled test. The value has three parts separated by colons: program hash, instruction
  // number and register.
  auto child = [&](const std::string& value, std::string* out) {
    return tw_test_run("RSX_FP_DEBUG='" + value + "' " + tw_sh_quote(TW_BIN_DIR "/tests/" TW_TEST_EXE) +
                           " --gtest_also_run_disabled_tests --gtest_filter=FpTranslate.DISABLED_debug_capture_child",
                       out);
  };
  // A short swizzle is filled by repeating its last component, so xyz becomes xyzz, while a single
  // one is spread by the cast to float4. The request r60.q falls back to the whole of r[0],
  // although the report still shows it as it was typed.
  struct Case {
    std::string reg;
    int after;
    const char* line;
    const char* report;
  } cases[] = {
      {"r1", 1, "    _rsx_dbg = (float4)((r[1]));\n", ": r1 after instruction 1\n"},
      {"r5.xyz", 2, "    _rsx_dbg = (float4)((r[5]).xyzz);\n", ": r5.xyz after instruction 2\n"},
      {"h3.y", 1, "    _rsx_dbg = (float4)((h[3]).y);\n", ": h3.y after instruction 1\n"},
      {"r60.q", 1, "    _rsx_dbg = (float4)((r[0]));\n", ": r60.q after instruction 1\n"},
  };
  for (auto& c : cases) {
    std::string out;
    ASSERT_EQ(child(std::string(hash) + ":" + std::to_string(c.after) + ":" + c.reg, &out), 0) << out;
    EXPECT_TRUE(has(out, "RESULT 3\n")) << out;
    EXPECT_TRUE(has(out, std::string("[RSX fp] RSX_FP_DEBUG ") + hash + c.report)) << out;
    EXPECT_TRUE(has(out, "    float4 _rsx_dbg = (float4)0;\n"));
    EXPECT_TRUE(has(out, c.line)) << c.line << out;
    // The captured value replaces r0 and h0 just before the outputs are read, so it is drawn
    // whichever bank is in use. Alpha is forced to 1 to keep the result visible.
    EXPECT_TRUE(has(out, "    { float4 _d = _rsx_dbg; _d.w = 1.0; r[0] = _d; h[0] = _d; }\n    float4 _o = r[0];\n"));
    // Cuts the shader out of the child's output. It runs from the input structure to the closing
    // brace that is followed by the next bracketed line of the test runner; the added 2 keeps the
    // brace and its newline.
    size_t a = out.find("struct PSInput"), e = out.find("}\n[");
    ASSERT_NE(a, std::string::npos);
    std::string text = out.substr(a, e == std::string::npos ? std::string::npos : e + 2 - a);
    expect_compiles(text);
  }
  std::string out;
  // Instructions are numbered from 0 here, so a program of three ends at 2 and number 3 is never
  // reached. The variable may be declared, but nothing is assigned to it.
  ASSERT_EQ(child(std::string(hash) + ":3:r1", &out), 0);
  EXPECT_TRUE(has(out, std::string(hash) + ": r1 after instruction 3 not reached (program is shorter)\n")) << out;
  EXPECT_FALSE(has(out, "_rsx_dbg = (float4)(("));
  // A hash that belongs to another program leaves this shader without any trace of the capture.
  ASSERT_EQ(child("0123:1:r1", &out), 0);
  EXPECT_FALSE(has(out, "_rsx_dbg"));
  // Registers are named by the letter r or h; with x the request is ignored, even though the hash
  // matches.
  ASSERT_EQ(child(std::string(hash) + ":1:x1", &out), 0);
  EXPECT_FALSE(has(out, "_rsx_dbg"));
}
