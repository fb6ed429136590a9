/*
 * Checks the translation of RSX vertex programs into HLSL text. The tests build instructions with
 * a small assembler, pass the words to the translator, search the returned text for exact
 * fragments and usually hand it to a shader compiler as well. A result of zero or more is the
 * number of instructions translated, and -1 means refusal or overflow. The start slot and the
 * branch bits are settings that stay in force between calls, so they must be set before a
 * translation and put back to 0 afterwards, or later tests would see them.
 */
#include "gcm/vp_translate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/gcm/shader_asm.h"

using namespace vpa;

namespace {

// Larger than the 192 KiB limit on the body, so that limit can be reached before the buffer itself
// is full.
constexpr uint32_t kCap = 256 * 1024;

// The text is left empty when the result is negative, so the buffer of a failed translation is not
// examined.
struct Vp {
  int result;
  std::string text;
};

Vp translate(const std::vector<uint32_t>& w, uint32_t vtex = 0) {
  // The buffer is shared by all calls, which is fine because the text is copied into the result
  // before the next one. The translator takes the program size in bytes, hence the factor 4.
  static std::vector<char> buf(kCap);
  int r = vp_translate_at(w.data(), uint32_t(w.size() * 4), vtex, buf.data(), kCap);
  return {r, r >= 0 ? std::string(buf.data()) : std::string()};
}

Vp translate_masked(const std::vector<uint32_t>& w, uint32_t available) {
  static std::vector<char> buf(kCap);
  // The mask has one bit per vertex input the caller can supply; the fixed 0 before it means no
  // vertex textures.
  int r = vp_translate_masked(w.data(), uint32_t(w.size() * 4), 0, available, buf.data(), kCap);
  return {r, r >= 0 ? std::string(buf.data()) : std::string()};
}

void expect_compiles(const std::string& text) {
  std::string log;
  // The full shader is added to the failure message, because the compiler's log is hard to use
  // without the text it refers to.
  EXPECT_TRUE(hlsl_compiles(text, "vert", &log)) << log << "\n" << text;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches would be counted
  // too.
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// A NOP-like filler: MOV r0 from r0 with an empty mask writes nothing.
I filler() { return I().vec(1).s0(src(kTemp, 0)); }

}  // namespace

TEST(VpTranslate, one_empty_instruction_gives_an_empty_body_and_position_from_the_offset) {
  auto w = assemble({I()});
  Vp v = translate(w);
  ASSERT_EQ(v.result, 1);
  // Straight-line code needs no dispatch loop, so the program counter variable must not appear at
  // all.
  EXPECT_EQ(v.text.find("_pc"), std::string::npos);
  EXPECT_NE(v.text.find("    float4 _p = o[0];\n    Out.pos = float4(_p.xyz * vp_posscale.xyz + _p.w * "
                        "vp_posoffset.xyz, _p.w);\n"),
            std::string::npos);
  // o[0] starts as (0,0,0,1): the position is (vp_posoffset.xyz, 1).
  EXPECT_NE(v.text.find("o[_j] = float4(0,0,0,1);"), std::string::npos);
  EXPECT_NE(v.text.find("    Out.fog = o[5].xxxx;\n"), std::string::npos);
  EXPECT_NE(v.text.find("    Out.t8 = o[15];\n    Out.t9 = o[6];\n"), std::string::npos);
  // Outputs 3 and 4 have no fixed use in the epilogue, so they appear in the text only when an
  // instruction writes them.
  EXPECT_EQ(v.text.find("o[3]"), std::string::npos);
  EXPECT_EQ(v.text.find("o[4]"), std::string::npos);
  expect_compiles(v.text);
}

// Products go through vp_mul1, which gives 0 when either factor is 0, also for an
// infinite or NaN other factor: MUL, MAD and the dot products all use it.
TEST(VpTranslate, a_product_with_a_zero_factor_is_zero) {
  Vp v = translate(assemble({I().vec(2).s0(src(kTemp, 1)).s1(src(kConst)).cidx(7).vmask("xyzw").vtemp(0)}));
  ASSERT_EQ(v.result, 1);
  EXPECT_NE(v.text.find("float vp_mul1(float a, float b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }\n"
                        "float4 vp_mul(float4 a, float4 b) { return float4(vp_mul1(a.x, b.x), vp_mul1(a.y, b.y), "
                        "vp_mul1(a.z, b.z), vp_mul1(a.w, b.w)); }\n"
                        "float vp_dot3(float4 a, float4 b) { float4 m = vp_mul(a, b); return m.x + m.y + m.z; }\n"
                        "float vp_dot4(float4 a, float4 b) { float4 m = vp_mul(a, b); return m.x + m.y + m.z + m.w; }\n"),
            std::string::npos)
      << v.text;
  // The second operand checks that constant 7 reaches the helper as a full vector, with its
  // swizzle spelled out.
  EXPECT_NE(v.text.find("vp_mul(((r[1]).xyzw),((vp_c[7]).xyzw))"), std::string::npos) << v.text;
  expect_compiles(v.text);
}

TEST(VpTranslate, operand_text_follows_register_swizzle_abs_negate) {
  // The absolute value applies to the register, then the swizzle, then the sign. Constant 700
  // wraps to 700 - 512 = 188 at translation time; with an address register the sum is known only
  // at run time, so the mask with 511 moves into the shader. Operation 3 adds sources 0 and 2, not
  // 0 and 1.
  struct Case {
    I insn;
    const char* expected;
  } cases[] = {
      {I().vec(1).s0(src(kTemp, 3, "wzyx", true)).abs(0).vmask("xyzw").vtemp(1), "(float4)(-abs(r[3]).wzyx)"},
      {I().vec(1).s0(src(kTemp, 3, "xxyy")).vmask("xyzw").vtemp(1), "(float4)((r[3]).xxyy)"},
      {I().vec(1).s0(src(kConst, 0)).cidx(700).vmask("x").vtemp(1), "(float4)((vp_c[188]).xyzw)"},
      {I().vec(1).s0(src(kConst, 0, "wwww")).cidx(700).rel(1, 2).vmask("x").vtemp(1),
       "(float4)((vp_c[(700u + a1.z) & 511u]).wwww)"},
      {I().vec(1).s0(src(kInput, 0, "xyzw", true)).in(5).vmask("x").vtemp(1), "(float4)(-(v[5]).xyzw)"},
      {I().vec(3).s0(src(kTemp, 1)).s2(src(kTemp, 2, "yyyy")).abs(2).vmask("x").vtemp(1),
       "(float4)(((r[1]).xyzw)+(abs(r[2]).yyyy))"},
  };
  for (auto& c : cases) {
    Vp v = translate(assemble({c.insn}));
    ASSERT_EQ(v.result, 1);
    EXPECT_NE(v.text.find(c.expected), std::string::npos) << c.expected << "\n" << v.text;
    expect_compiles(v.text);
  }
}

TEST(VpTranslate, every_vector_and_scalar_opcode_has_its_expression_and_compiles) {
  struct Case {
    uint32_t op;
    const char* expected;
  } vec[] = {
      {1, "(float4)((r[1]).xyzw)"},
      {2, "vp_mul(((r[1]).xyzw),((r[2]).xyzw))"},
      {3, "((r[1]).xyzw)+((r[3]).xyzw)"},
      {4, "vp_mul(((r[1]).xyzw),((r[2]).xyzw))+((r[3]).xyzw)"},
      {5, "vp_dot3(((r[1]).xyzw),((r[2]).xyzw))"},
      {6, "(vp_dot3(((r[1]).xyzw),((r[2]).xyzw))+((r[2]).xyzw).w)"},
      {7, "vp_dot4(((r[1]).xyzw),((r[2]).xyzw))"},
      {8, "float4(1,((r[1]).xyzw).y*((r[2]).xyzw).y,((r[1]).xyzw).z,((r[2]).xyzw).w)"},
      {9, "min(((r[1]).xyzw),((r[2]).xyzw))"},
      {10, "max(((r[1]).xyzw),((r[2]).xyzw))"},
      {11, "(float4)(((r[1]).xyzw)<((r[2]).xyzw))"},
      {12, "(float4)(((r[1]).xyzw)>=((r[2]).xyzw))"},
      {13, "{ int4 _a = (int4)floor((r[1]).xyzw); a0.xyzw = _a.xyzw; }"},
      {14, "frac((r[1]).xyzw)"},
      {15, "floor((r[1]).xyzw)"},
      {16, "(float4)(((r[1]).xyzw)==((r[2]).xyzw))"},
      {17, "(float4)((float4)0)"},
      {18, "(float4)(((r[1]).xyzw)>((r[2]).xyzw))"},
      {19, "(float4)(((r[1]).xyzw)<=((r[2]).xyzw))"},
      {20, "(float4)(((r[1]).xyzw)!=((r[2]).xyzw))"},
      {21, "float4(1,1,1,1)"},
      {22, "sign((r[1]).xyzw)"},
      {23, "/* vector operation 23 not handled */"},
      {24, "/* vector operation 24 not handled */"},
      {25, "float4(0,0,0,0)"},
  };
  // Each instruction is checked alone for its expression and also collected here, so one
  // compilation at the end covers them all.
  std::vector<I> prog;
  for (auto& c : vec) {
    // Three different source registers make it visible which operands an operation reads:
    // operation 3 must show r[1] and r[3], and operation 4 all three.
    I i = I().vec(c.op).s0(src(kTemp, 1)).s1(src(kTemp, 2)).s2(src(kTemp, 3)).vmask("xyzw").vtemp(4);
    Vp v = translate(assemble({i}));
    ASSERT_EQ(v.result, 1);
    EXPECT_NE(v.text.find(c.expected), std::string::npos) << c.op << ": " << c.expected << "\n" << v.text;
    prog.push_back(i);
  }
  // These operations have no expression and must still give text that compiles.
  for (uint32_t op = 26; op < 32; ++op)
    prog.push_back(I().vec(op).s0(src(kTemp, 1)).vmask("xyzw").vtemp(4));
  struct Case sca[] = {
      {1, "(float4)((r[3]).xyzw)"},
      {2, "(1.0/((r[3]).xyzw).x)"},
      {3, "clamp(1.0/((r[3]).xyzw).x, 5.42101e-20, 1.884467e19)"},
      {4, "rsqrt(max(abs(((r[3]).xyzw).x), 1e-10))"},
      {5, "exp2(((r[3]).xyzw).x)"},
      {6, "log2(max(abs(((r[3]).xyzw).x), 1e-10))"},
      {7, "float4(1.0, max(((r[3]).xyzw).x, 0.0), (((r[3]).xyzw).x > 0.0) ? exp2(clamp(((r[3]).xyzw).w, "
          "-127.996, 127.996) * log2(max(((r[3]).xyzw).y, 1e-10))) : 0.0, 1.0)"},
      {13, "log2(max(abs(((r[3]).xyzw).x), 1e-10))"},
      {14, "exp2(((r[3]).xyzw).x)"},
      {15, "sin(((r[3]).xyzw).x)"},
      {16, "cos(((r[3]).xyzw).x)"},
  };
  for (auto& c : sca) {
    // Scalar operations take their operand from source 2, so r[3] is the only register expected.
    I i = I().sca(c.op).s2(src(kTemp, 3)).smask("xyzw").stemp(5);
    Vp v = translate(assemble({i}));
    ASSERT_EQ(v.result, 1);
    EXPECT_NE(v.text.find(c.expected), std::string::npos) << c.op << ": " << c.expected << "\n" << v.text;
    EXPECT_NE(v.text.find("        r[5].xyzw = _v.xyzw;\n"), std::string::npos);
    prog.push_back(i);
  }
  for (uint32_t op : {19u, 20u, 21u, 25u, 31u}) prog.push_back(I().sca(op).s2(src(kTemp, 3)).smask("x").stemp(5));
  Vp all = translate(assemble(prog));
  ASSERT_EQ(all.result, int(prog.size()));
  // Eight vector operations are unhandled: 23, 24 and 26 to 31. The five scalar ones added just
  // above are marked as skipped.
  EXPECT_EQ(count(all.text, "not handled */"), 8u);
  EXPECT_EQ(count(all.text, "skipped */"), 5u);
  expect_compiles(all.text);
}

TEST(VpTranslate, writes_go_to_output_temporary_and_condition_register) {
  // Output register 20 is o[4]; a saturated vector result also updates cc[1].
  auto w = assemble({I().vec(1).s0(src(kInput, 0)).in(2).vmask("xz").out(20).vtemp(7).ccupdate(1).sat()});
  Vp v = translate(w);
  ASSERT_EQ(v.result, 1);
  // The clamp comes before the three writes, so the output, the temporary and the condition
  // register all receive the same saturated value under the same mask.
  EXPECT_NE(v.text.find("    { float4 _v = (float4)((v[2]).xyzw); _v = saturate(_v);\n"
                        "        o[4].xz = _v.xz;\n        r[7].xz = _v.xz;\n        cc[1].xz = _v.xz;\n    }\n"),
            std::string::npos)
      << v.text;
  expect_compiles(v.text);
}

TEST(VpTranslate, scalar_results_never_update_a_condition_register) {
  // An update of condition register 0 is requested here and must have no effect, because the
  // result comes from the scalar unit.
  auto w = assemble({I().sca(1).s2(src(kTemp, 1)).smask("xy").out(1, true).stemp(2).ccupdate(0)});
  Vp v = translate(w);
  ASSERT_EQ(v.result, 1);
  EXPECT_NE(v.text.find("        o[1].xy = _v.xy;\n        r[2].xy = _v.xy;\n    }\n"), std::string::npos) << v.text;
  // The trailing dot limits the search to accesses to components of cc[0].
  EXPECT_EQ(v.text.find("cc[0]."), std::string::npos);
  expect_compiles(v.text);
}

TEST(VpTranslate, conditional_writes_by_condition) {
  // Condition 0 with the test writes nothing; 7 writes unconditionally; others test per component.
  Vp never = translate(assemble({I().vec(1).s0(src(kTemp, 1)).vmask("xy").vtemp(2).cond(0, true)}));
  // With condition 0 under test the destination must not be written at all, so not even a guarded
  // assignment may remain.
  EXPECT_EQ(never.text.find("r[2]."), std::string::npos);
  Vp always = translate(assemble({I().vec(1).s0(src(kTemp, 1)).vmask("xy").vtemp(2).cond(7, true)}));
  EXPECT_NE(always.text.find("        r[2].xy = _v.xy;\n"), std::string::npos);
  Vp less = translate(assemble({I().vec(1).s0(src(kTemp, 1)).vmask("xw").vtemp(2).cond(1, true, 1, "yzwx")}));
  // The swizzle picks the tested component by the position of the written one: with yzwx, writing
  // x tests y, and writing w tests x.
  EXPECT_NE(less.text.find("        if (cc[1].y < 0.0) r[2].x = _v.x;\n        if (cc[1].x < 0.0) r[2].w = _v.w;\n"),
            std::string::npos)
      << less.text;
  // Condition 1 would normally test for less than zero, but with the test switched off the write
  // is unconditional.
  Vp untested = translate(assemble({I().vec(1).s0(src(kTemp, 1)).vmask("x").vtemp(2).cond(1, false)}));
  EXPECT_NE(untested.text.find("        r[2].x = _v.x;\n"), std::string::npos);
  // The condition is a set of bits: 1 is less, 2 is equal and 4 is greater. So 3 is <=, 5 is !=
  // and 6 is >=, and the table is indexed by c - 1.
  const char* ops[] = {"<", "==", "<=", ">", "!=", ">="};
  for (uint32_t c = 1; c <= 6; ++c) {
    Vp v = translate(assemble({I().vec(1).s0(src(kTemp, 1)).vmask("z").vtemp(2).cond(c, true)}));
    EXPECT_NE(v.text.find(std::string("if (cc[0].z ") + ops[c - 1] + " 0.0) r[2].z = _v.z;"), std::string::npos);
    expect_compiles(v.text);
  }
}

TEST(VpTranslate, address_register_load_floors_into_the_selected_register) {
  auto w = assemble({I().vec(13).s0(src(kInput, 0, "yxzw")).in(1).vmask("xy").rel(1, 0).cond(0, true),
                     I().vec(1).s0(src(kConst, 0)).cidx(10).rel(1, 1).vmask("xyzw").out(1)});
  Vp v = translate(w);
  // The second instruction proves that the loaded register is usable as an index: constant 10 is
  // addressed relative to a1.y.
  ASSERT_EQ(v.result, 2);
  // The load ignores the condition: it is written whatever the test says.
  EXPECT_NE(v.text.find("    { int4 _a = (int4)floor((v[1]).yxzw); a1.xy = _a.xy; }\n"), std::string::npos) << v.text;
  EXPECT_NE(v.text.find("vp_c[(10u + a1.y) & 511u]"), std::string::npos);
  expect_compiles(v.text);
}

TEST(VpTranslate, a_branch_opens_blocks_at_start_after_the_branch_and_at_the_target) {
  // Twelve slots with a branch at 5 to 9 give blocks at 0, at 6 after the branch, and at 9.
  std::vector<I> prog(12, filler());
  prog[5] = I().sca(8).target(9).cond(7, false);
  Vp v = translate(assemble(prog));
  ASSERT_EQ(v.result, 12);
  // The iteration limit ends a program that loops forever, and a negative _pc is the normal way
  // out.
  EXPECT_NE(v.text.find("    int _pc = 0; int _cs[8]; int _csp = 0;\n"
                        "    [loop] for (int _it = 0; _it < 16384 && _pc >= 0; _it++) {\n"),
            std::string::npos);
  EXPECT_NE(v.text.find("    if (_pc == 0) {\n"), std::string::npos);
  // The block at 6 has no branch of its own, so it must name its successor 9 explicitly; falling
  // through does not happen on its own in the dispatch loop.
  EXPECT_NE(v.text.find("    /* FLOW BRA @5 -> 9 cond=7 test=0 swz=xyzw */\n        _pc = true ? 9 : 6;\n    }\n"
                        "    if (_pc == 6) {\n        _pc = 9;\n    }\n    if (_pc == 9) {\n"),
            std::string::npos)
      << v.text;
  EXPECT_EQ(count(v.text, "if (_pc == "), 3u);
  // The last block sets _pc to -1, which ends the loop and lets the epilogue run.
  EXPECT_NE(v.text.find("        _pc = -1;\n    }\n    }\n    VSOutput Out;"), std::string::npos);
  expect_compiles(v.text);
}

TEST(VpTranslate, targets_are_rebased_by_the_start_slot) {
  std::vector<I> prog(24, filler());
  // With start slot 100, target 120 becomes instruction 120 - 100 = 20 of this program.
  prog[2] = I().sca(10).target(120).cond(7, false);
  // The flow condition is compared even though the test flag is off, unlike the conditional writes
  // above. The first letter of the swizzle, w, selects the component.
  prog[4] = I().sca(10).target(50).cond(2, false, 1, "wxyz");
  vp_set_start_slot(100);
  Vp v = translate(assemble(prog));
  vp_set_start_slot(0);
  ASSERT_EQ(v.result, 24);
  // The call at 2 saves its return slot 3. Capping _csp at 7 keeps writes inside the eight entries
  // of _cs; calls nested deeper reuse the last entry.
  EXPECT_NE(v.text.find("/* FLOW CAL @2 -> 20 cond=7 test=0 swz=xyzw */\n"
                        "        if (true) { _cs[_csp] = 3; _csp = min(_csp + 1, 7); _pc = 20; } else _pc = 3;\n"),
            std::string::npos)
      << v.text;
  EXPECT_NE(v.text.find("if (_pc == 20) {"), std::string::npos);
  // A target below the start slot is kept as it is.
  EXPECT_NE(v.text.find("/* FLOW CAL @4 -> 50 cond=2 test=0 swz=wxyz */\n"
                        "        if ((cc[1].w == 0.0)) { _cs[_csp] = 5; _csp = min(_csp + 1, 7); _pc = 50; } else _pc = 5;\n"),
            std::string::npos)
      << v.text;
  // Slot 50 lies beyond the 24 instructions, so no block is opened for it.
  EXPECT_EQ(v.text.find("if (_pc == 50)"), std::string::npos);
  expect_compiles(v.text);
}

TEST(VpTranslate, flow_statements_of_each_form_compile) {
  std::vector<I> prog(16, filler());
  prog[1] = I().sca(9).target(3).cond(4, true, 0, "zzzz");
  // Condition 0 makes the call never happen, but it is still written out, with a constant false.
  prog[3] = I().sca(11).target(8).cond(0, false);
  prog[5] = I().sca(12).cond(7, false);
  prog[8] = I().sca(12).cond(5, false, 1, "yyyy");
  prog[10] = I().sca(18).target(14).bbit(4, 1);
  prog[12] = I().sca(17).target(2).bbit(4, 0);
  // Bit 4 is set, so the instruction at 10, which wants 1, is taken, and the one at 12, which
  // wants 0, goes on to 13.
  vp_set_branch_bits(1u << 4);
  Vp v = translate(assemble(prog));
  ASSERT_EQ(v.result, 16);
  EXPECT_NE(v.text.find("        _pc = (cc[0].z > 0.0) ? 3 : 2;\n"), std::string::npos) << v.text;
  EXPECT_NE(v.text.find("        if (false) { _cs[_csp] = 4; _csp = min(_csp + 1, 7); _pc = 8; } else _pc = 4;\n"),
            std::string::npos);
  // A return with an empty call stack ends the program by setting _pc to -1.
  EXPECT_NE(v.text.find("        if (true) { if (_csp > 0) { _csp--; _pc = _cs[_csp]; } else _pc = -1; } else _pc = 6;\n"),
            std::string::npos);
  EXPECT_NE(v.text.find("        if ((cc[1].y != 0.0)) { if (_csp > 0)"), std::string::npos);
  EXPECT_NE(v.text.find("        _cs[_csp] = 11; _csp = min(_csp + 1, 7); _pc = 14;\n"), std::string::npos);
  EXPECT_NE(v.text.find("/* FLOW BRB @12 -> 2 cond=0 test=0 swz=xxxx */\n        _pc = 13;\n"), std::string::npos);
  // Sixteen instructions of 16 bytes each. The assembled temporary lives until the end of the full
  // expression, so its pointer is valid during the call.
  EXPECT_EQ(vp_has_branches(prog.empty() ? nullptr : assemble(prog).data(), 16 * 16), 1);
  expect_compiles(v.text);
  vp_set_branch_bits(0);
}

TEST(VpTranslate, branch_bits_decide_brb_and_clb_while_translating) {
  // The jump is taken when the selected bit equals the wanted value: bit 3 set and value 1 goes to
  // 6, while value 0 goes on to 2. This is settled during translation, so the text holds a plain
  // assignment and no run-time test. Operation 18 also pushes the return slot 2 when taken.
  struct Case {
    uint32_t bits, op, value;
    const char* expected;
  } cases[] = {
      {1u << 3, 17, 1, "        _pc = 6;\n"},
      {1u << 3, 17, 0, "        _pc = 2;\n"},
      {0, 17, 0, "        _pc = 6;\n"},
      {0, 17, 1, "        _pc = 2;\n"},
      {1u << 3, 18, 1, "        _cs[_csp] = 2; _csp = min(_csp + 1, 7); _pc = 6;\n"},
      {1u << 3, 18, 0, "        _pc = 2;\n"},
  };
  for (auto& c : cases) {
    std::vector<I> prog(8, filler());
    prog[1] = I().sca(c.op).target(6).bbit(3, c.value);
    vp_set_branch_bits(c.bits);
    Vp v = translate(assemble(prog));
    EXPECT_NE(v.text.find(c.expected), std::string::npos) << c.bits << " " << c.op << " " << c.value << "\n" << v.text;
    expect_compiles(v.text);
  }
  vp_set_branch_bits(0);
  // A program whose only flow instruction is operation 8 answers 0, in contrast to the mixed
  // program above, which held operations 17 and 18.
  std::vector<I> plain(3, filler());
  plain[1] = I().sca(8).target(2);
  EXPECT_EQ(vp_has_branches(assemble(plain).data(), 48), 0);
}

TEST(VpTranslate, a_flow_instruction_past_the_flow_slots_with_no_open_block_keeps_braces_balanced) {
  std::vector<I> prog(700, filler());
  prog[0] = I().sca(8).target(1).cond(7, false);
  // This branch closes the block it is in, and no new one is opened so late in the program. The
  // branch at 600 then finds no open block and must not emit a closing brace of its own.
  prog[543] = I().sca(8).target(1).cond(0, false);
  prog[600] = I().sca(8).target(1).cond(0, false);
  Vp v = translate(assemble(prog));
  ASSERT_EQ(v.result, 700);
  EXPECT_EQ(count(v.text, "{"), count(v.text, "}"));
  EXPECT_NE(v.text.find("/* FLOW BRA @600 -> 1"), std::string::npos);
  expect_compiles(v.text);
}

TEST(VpTranslate, masked_inputs_declare_only_what_the_program_reads) {
  // No input read: only the vertex id.
  Vp none = translate_masked(assemble({I().vec(1).s0(src(kTemp, 1)).vmask("xyzw").out(0)}), 0xFFFF);
  EXPECT_NE(none.text.find("struct VSInput {\n    uint vertex_id:SV_VertexID;\n};\n"), std::string::npos) << none.text;
  // The register array is still filled with its default, so the text stays valid although no input
  // is copied into it.
  EXPECT_NE(none.text.find("    [unroll] for (int _k=0;_k<16;_k++) v[_k]=float4(0,0,0,1);\n"), std::string::npos);
  expect_compiles(none.text);

  // Input 3 is read by a vector operation and input 7 by a scalar one, so both kinds of read have
  // to be found.
  auto reads = assemble({I().vec(2).s0(src(kInput)).in(3).s1(src(kTemp, 1)).vmask("xyzw").out(0),
                         I().sca(1).s2(src(kInput)).in(7).smask("x").out(1, true)});
  Vp some = translate_masked(reads, 0xFFFF);
  EXPECT_NE(some.text.find("struct VSInput {\n    float4 a3:ATTR3;\n    float4 a7:ATTR7;\n};\n"), std::string::npos)
      << some.text;
  EXPECT_NE(some.text.find("    v[3]=input.a3;\n    v[7]=input.a7;\n"), std::string::npos);
  expect_compiles(some.text);
  // An input outside the available set: all sixteen.
  Vp all = translate_masked(reads, 0x0008);
  // Mask 0x0008 offers input 3 but not input 7, so the reduced declaration cannot serve this
  // program and the full set is used.
  EXPECT_NE(all.text.find("    float4 a0:ATTR0;\n    float4 a1:ATTR1;"), std::string::npos);
  EXPECT_NE(all.text.find("    float4 a15:ATTR15;\n};\n"), std::string::npos);
  expect_compiles(all.text);
  // Full form: sixteen members four to a line.
  Vp full = translate(reads);
  EXPECT_NE(full.text.find("    float4 a0:ATTR0; float4 a1:ATTR1; float4 a2:ATTR2; float4 a3:ATTR3;\n"),
            std::string::npos);
  expect_compiles(full.text);
}

TEST(VpTranslate, scan_of_inputs_by_opcode) {
  // When the reads cannot be determined, known is 0 and the mask is 0xFFFF, so a caller that uses
  // the mask alone still provides every input.
  struct Case {
    std::vector<I> prog;
    int result;
    uint32_t mask, known;
  } cases[] = {
      // MOV reads only source 0; source 1 being an input does not count.
      {{I().vec(1).s0(src(kTemp)).s1(src(kInput)).in(4).vmask("x")}, 1, 0, 1},
      {{I().vec(3).s2(src(kInput)).in(4).vmask("x")}, 1, 1u << 4, 1},
      {{I().vec(4).s1(src(kInput)).in(9).vmask("x"), I().sca(4).s2(src(kInput)).in(2).smask("x")}, 2,
       (1u << 9) | (1u << 2), 1},
      // An empty mask reads nothing.
      {{I().vec(1).s0(src(kInput)).in(4)}, 1, 0, 1},
      {{I().vec(23).s0(src(kInput)).in(4).vmask("x")}, 1, 0xFFFF, 0},
      {{I().sca(8).smask("x")}, 1, 0xFFFF, 0},
  };
  for (auto& c : cases) {
    auto w = assemble(c.prog);
    uint32_t out[2];
    EXPECT_EQ(vp_scan_registers(w.data(), uint32_t(w.size() * 4), out), c.result);
    EXPECT_EQ(out[0], c.mask);
    EXPECT_EQ(out[1], c.known);
  }
  // Passing false leaves off the end mark on the last instruction. The scan then fails with -1,
  // and still fills in the cautious mask of all inputs.
  auto open = assemble({I().vec(1).s0(src(kInput)).vmask("x")}, false);
  uint32_t out[2];
  EXPECT_EQ(vp_scan_registers(open.data(), 16, out), -1);
  EXPECT_EQ(out[0], 0xFFFFu);
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(vp_scan_registers(nullptr, 16, out), -1);
  EXPECT_EQ(vp_instruction_count(open.data(), 16), 0);
  auto three = assemble({filler(), filler(), filler(), filler()});
  // Bit 0 of an instruction's fourth word marks the end of the program. Set on the third
  // instruction, it makes the count 3 although a fourth one follows.
  three[2 * 4 + 3] |= 1;
  EXPECT_EQ(vp_instruction_count(three.data(), 64), 3);
  // 47 bytes hold two whole instructions, and neither has the end mark, so the count is 0.
  EXPECT_EQ(vp_instruction_count(three.data(), 47), 2 - 2);  // the third is cut by the length
}

TEST(VpTranslate, vertex_textures_are_declared_at_t16_and_sampled_by_unit) {
  auto w = assemble({I().vec(25).s0(src(kInput)).in(0).tex(2).vmask("xyzw").out(1),
                     I().vec(25).s0(src(kInput)).in(0).tex(1).vmask("xyzw").out(2)});
  // Mask 0x5 enables units 0 and 2, which land at t16 and t18. The instruction that samples unit 1
  // gets zeros, as no texture is declared for it.
  Vp v = translate(w, 0x5);
  ASSERT_EQ(v.result, 2);
  EXPECT_NE(v.text.find("Texture2D rsx_vtex0 : register(t16);\nSamplerState rsx_vsamp0 : register(s0);\n"
                        "Texture2D rsx_vtex2 : register(t18);\nSamplerState rsx_vsamp2 : register(s2);\n"),
            std::string::npos);
  EXPECT_EQ(v.text.find("rsx_vtex1"), std::string::npos);
  EXPECT_NE(v.text.find("(float4)(rsx_vtex2.SampleLevel(rsx_vsamp2, ((v[0]).xyzw).xy, 0.0))"), std::string::npos);
  EXPECT_NE(v.text.find("(float4)(float4(0,0,0,0))"), std::string::npos);
  expect_compiles(v.text);
}

TEST(VpTranslate, refusals_and_overflows_give_minus_one) {
  auto w = assemble({I()});
  std::vector<char> buf(4096, 'Z');
  EXPECT_EQ(vp_translate(w.data(), 16, buf.data(), 255), -1);
  // A buffer this small is refused before anything is written to it.
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(vp_translate(nullptr, 16, buf.data(), 4096), -1);
  EXPECT_EQ(vp_translate(w.data(), 16, nullptr, 4096), -1);
  // Too small for the epilogue.
  std::vector<char> big(kCap);
  ASSERT_EQ(vp_translate(w.data(), 16, big.data(), kCap), 1);
  // The terminator is part of the required size: exactly this many bytes succeed, and one byte
  // less fails.
  uint32_t need = uint32_t(std::strlen(big.data())) + 1;
  EXPECT_EQ(vp_translate(w.data(), 16, big.data(), need), 1);
  EXPECT_EQ(vp_translate(w.data(), 16, big.data(), need - 1), -1);
  // No whole instruction: 0.
  EXPECT_EQ(vp_translate(w.data(), 15, big.data(), kCap), 0);
  // A body beyond 192 KiB.
  std::vector<I> prog(1024, I().sca(7).s2(src(kConst, 0)).cidx(511).rel(1, 3).smask("xyzw").stemp(3).out(7, true)
                                .vec(4).s0(src(kTemp, 1)).s1(src(kTemp, 2)).s2(src(kConst)).vmask("xyzw").vtemp(4));
  EXPECT_EQ(vp_translate(assemble(prog).data(), 1024 * 16, big.data(), kCap), -1);
}

TEST(VpTranslate, random_programs_translate_to_text_that_compiles_or_fail) {
  std::mt19937 rng(30);
  for (int n = 0; n < 24; ++n) {
    // The first twenty programs stay within 64 instructions, and the last four may have up to
    // 1024.
    uint32_t len = 1 + rng() % (n < 20 ? 64 : 1024);
    std::vector<uint32_t> w(len * 4);
    for (auto& x : w) x = rng();
    // Random words would often carry an end mark early on. Clearing it everywhere but in the last
    // instruction makes the expected count equal to len.
    for (uint32_t i = 0; i + 1 < len; ++i) w[i * 4 + 3] &= ~1u;
    w[(len - 1) * 4 + 3] |= 1;
    vp_set_start_slot(rng() % 4 ? 0 : rng() % 600);
    vp_set_branch_bits(rng());
    uint32_t vtex = rng() & 15;
    Vp v = translate(w, vtex);
    // Failure is an accepted outcome for random input; when a translation succeeds, its text has
    // to compile.
    if (v.result < 0) continue;
    EXPECT_EQ(v.result, int(len));
    std::string log;
    EXPECT_TRUE(hlsl_compiles(v.text, "vert", &log)) << "program " << n << "\n" << log;
  }
  vp_set_start_slot(0);
  vp_set_branch_bits(0);
}
