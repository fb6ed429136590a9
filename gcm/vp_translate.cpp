// RSX vertex-program microcode to HLSL: a straight-line rewrite, wrapped in a
// program-counter loop only when the program holds flow-control operations.
#include "gcm/vp_translate.h"

#include <cstdio>
#include <cstring>

#include "gcm/shader_text.h"

namespace {

// The live-draw program store holds 544 slots; flow analysis looks no further.
constexpr uint32_t kFlowSlots = 544;
// Bounds the text of the program body alone. The body is built here before it is copied into the
// caller's buffer, and an overflow makes vp_to_hlsl return -1.
constexpr uint32_t kBodyCapacity = 196608;

// Slot at which the program was loaded; rebase subtracts it from branch targets. It keeps its
// value between translations until it is set again.
uint32_t vp_start_slot = 0;
// Outcomes for operations 17 and 18, tested during translation. The chosen path is baked into the
// text, so other bits need another translation.
uint32_t vp_branch_bits = 0;
char vp_body_text[kBodyCapacity];
// One entry more than the slots, because a flow operation in slot 543 marks slot 544 as the start
// of a block.
bool vp_block_start[kFlowSlots + 1];

const char kLetters[] = "xyzw";

// Indexed by scalar opcode. The field is five bits wide and can exceed this table, so look up a
// name only after is_flow has accepted the opcode.
const char* const kScalarNames[] = {"NOP", "MOV", "RCP", "RCC", "RSQ", "EXP", "LOG",
                                    "LIT", "BRA", "BRI", "CAL", "CLI", "RET", "LG2",
                                    "EX2", "SIN", "COS", "BRB", "CLB", "PSH", "POP"};

// One instruction of four words. Operands are 17 bits wide and straddle word boundaries, so src0
// and src2 are joined from two words each.
struct VpInstr {
  uint32_t d0, d1, d2, d3;
  uint32_t vop() const { return (d1 >> 22) & 31; }
  uint32_t sop() const { return (d1 >> 27) & 31; }
  bool end() const { return d3 & 1; }
  uint32_t input() const { return (d1 >> 8) & 15; }
  uint32_t src0() const { return ((d1 & 0xFF) << 9) | ((d2 >> 23) & 0x1FF); }
  uint32_t src1() const { return (d2 >> 6) & 0x1FFFF; }
  uint32_t src2() const { return ((d2 & 63) << 11) | ((d3 >> 21) & 0x7FF); }
  // The ten target bits come from three words and overlap the fields of source 2, so an
  // instruction's source 2 and its jump target are not independent.
  uint32_t target() const { return (((d0 >> 23) & 1) << 9) | ((d2 & 63) << 3) | ((d3 >> 29) & 7); }
  // Mask letters in x, y, z, w order; bits are w z y x from `lo` upward.
  uint32_t vmask() const { return (d3 >> 13) & 15; }
  uint32_t smask() const { return (d3 >> 17) & 15; }
};

VpInstr load(const uint32_t* w, uint32_t i) { return {w[i * 4], w[i * 4 + 1], w[i * 4 + 2], w[i * 4 + 3]}; }

// A trailing partial instruction is dropped: 40 bytes give 2 instructions. Loops bounded by this
// count can call load without reading past the words.
uint32_t whole_instructions(uint32_t byte_len) { return byte_len / 16; }

// Opcodes 19 and 20 are not treated as flow, so they neither split blocks nor cause the
// program-counter loop to be emitted.
bool is_flow(uint32_t sop) {
  return (sop >= 8 && sop <= 12) || sop == 17 || sop == 18;
}

// A 4-bit write mask (bit 3 = x ... bit 0 = w) as letters in x, y, z, w order.
void mask_letters(uint32_t m, char out[5]) {
  // For example, m = 10 has bits 8 and 2 set and gives "xz". A zero mask gives an empty string,
  // which vp_emit_conditional_write takes as nothing to write.
  int n = 0;
  for (int c = 0; c < 4; ++c)
    if (m & (8u >> c)) out[n++] = kLetters[c];
  out[n] = 0;
}

// The condition is a bit set: 1 is less, 2 is equal, 4 is greater, so 3 gives "<=" and 5 gives
// "!=". Values 0 (never) and 7 (always) have no operator and must be handled by the caller.
const char* comparison(uint32_t cond) {
  static const char* const ops[] = {"", "<", "==", "<=", ">", "!=", ">=", ""};
  return ops[cond & 7];
}

struct VpWriteCondition {
  uint32_t test;
  uint32_t condition;
  uint32_t reg;
  char swz[4];  // letters of the x, y, z, w components
};

VpWriteCondition write_condition(const VpInstr& in) {
  VpWriteCondition c;
  c.condition = (in.d0 >> 10) & 7;
  // Condition 7 always passes, so it is folded into the untested case and
  // vp_emit_conditional_write can write all masked components in one statement.
  c.test = ((in.d0 >> 13) & 1) && c.condition != 7;
  // This bit selects the register that is tested and also the one that emit_result updates.
  c.reg = (in.d0 >> 25) & 1;
  c.swz[0] = kLetters[(in.d0 >> 8) & 3];
  c.swz[1] = kLetters[(in.d0 >> 6) & 3];
  c.swz[2] = kLetters[(in.d0 >> 4) & 3];
  c.swz[3] = kLetters[(in.d0 >> 2) & 3];
  return c;
}

// Operand bits 0-1 give the register type, 2-6 the temporary, 8-15 the swizzle with x highest, and
// 16 the negation. For example, 0x11B15 is type 1, register 5, identity swizzle, negated:
// "-(r[5]).xyzw". The input and constant indices come from the instruction instead, so its three
// sources share them.
void vp_format_operand(const VpInstr& in, uint32_t op, uint32_t abs, char* out, size_t cap) {
  char reg[48];
  uint32_t type = op & 3;
  uint32_t cidx = (in.d1 >> 12) & 0x3FF;
  // Both forms keep the index within the 512 constants. The relative form must mask inside the
  // shader, where the address is known; a sum of 2 and -3 wraps to 511.
  if (type == 3) {
    if ((in.d3 >> 1) & 1)
      std::snprintf(reg, sizeof reg, "vp_c[(%uu + a%u.%c) & 511u]", cidx, (in.d0 >> 24) & 1,
                    kLetters[in.d0 & 3]);
    else
      std::snprintf(reg, sizeof reg, "vp_c[%u]", cidx & 511);
  } else if (type == 2) {
    std::snprintf(reg, sizeof reg, "v[%u]", in.input());
  } else {
    std::snprintf(reg, sizeof reg, "r[%u]", (op >> 2) & 31);
  }
  char swz[6] = {'.', kLetters[(op >> 14) & 3], kLetters[(op >> 12) & 3], kLetters[(op >> 10) & 3],
                 kLetters[(op >> 8) & 3], 0};
  // The sign stays outside abs, so an operand with both flags yields the negated magnitude.
  std::snprintf(out, cap, "%s%s(%s)%s", (op >> 16) & 1 ? "-" : "", abs ? "abs" : "", reg, swz);
}

// Expects _v to be in scope, as declared by emit_result. Under a test each component gets its own
// if, because the swizzle may pick a different condition component for each.
void vp_emit_conditional_write(shader_text& s, const VpWriteCondition& c, const char* dst, uint32_t mask) {
  char m[5];
  mask_letters(mask, m);
  if (!m[0]) return;
  if (!c.test) {
    s.putf("        %s.%s = _v.%s;\n", dst, m, m);
    return;
  }
  // Condition 0 never passes, so the write is left out altogether.
  if (c.condition == 0) return;
  for (int i = 0; m[i]; ++i) {
    // The destination letter's position selects the swizzle entry: a write to z tests the
    // component named by swz[2].
    int comp = int(std::strchr(kLetters, m[i]) - kLetters);
    s.putf("        if (cc[%u].%c %s 0.0) %s.%c = _v.%c;\n", c.reg, c.swz[comp], comparison(c.condition),
           dst, m[i], m[i]);
  }
}

// One result group: the value, then its writes to o, r and cc in that order.
void emit_result(shader_text& s, const VpWriteCondition& wc, const char* e, const char* sat, bool to_output,
                 uint32_t out_reg, uint32_t temp, bool to_cc, uint32_t mask) {
  char dst[16];
  // The cast spreads a scalar expression, such as a dot product, over four components. Saturation
  // precedes all the writes, and the braces let each group declare its own _v.
  s.putf("    { float4 _v = (float4)(%s);%s\n", e, sat);
  // Register 31 means no output write; the mask keeps other values inside o[16]. Temporary 63
  // below plays the same role for r.
  if (to_output && out_reg != 31) {
    std::snprintf(dst, sizeof dst, "o[%u]", out_reg & 15);
    vp_emit_conditional_write(s, wc, dst, mask);
  }
  if (temp != 63) {
    std::snprintf(dst, sizeof dst, "r[%u]", temp & 31);
    vp_emit_conditional_write(s, wc, dst, mask);
  }
  // The condition register is written last so that the tests guarding this group's o and r writes
  // still read its previous value.
  if (to_cc) {
    std::snprintf(dst, sizeof dst, "cc[%u]", wc.reg);
    vp_emit_conditional_write(s, wc, dst, mask);
  }
  s.put("    }\n");
}

// Source use per vector opcode: bit 0 source 0, bit 1 source 1, bit 2 source 2;
// -1 marks an opcode the translator does not know.
int vector_sources(uint32_t op) {
  // Must agree with the operands that vector_expression really prints, and with opcode 13, which
  // vp_to_hlsl handles itself. If a source bit were missing, vp_translate_masked could leave that
  // input undeclared and the shader would read the default (0,0,0,1).
  switch (op) {
    case 1: case 13: case 14: case 15: case 22: case 25: return 1;
    case 2: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12:
    case 16: case 18: case 19: case 20: return 3;
    case 3: return 5;
    case 4: return 7;
    case 17: case 21: return 0;
    default: return -1;
  }
}

// Flow operations are excluded, so one with a nonzero scalar mask makes vp_scan_registers report
// the program as not fully known.
bool scalar_known(uint32_t op) { return (op >= 1 && op <= 7) || (op >= 13 && op <= 16); }

// The vector expression; false for the opcodes without one.
bool vector_expression(uint32_t op, const VpInstr& in, const char* s0, const char* s1, const char* s2,
                       uint32_t vtex_mask, char* e, size_t cap) {
  switch (op) {
    case 1: std::snprintf(e, cap, "%s", s0); return true;
    case 2: std::snprintf(e, cap, "vp_mul((%s),(%s))", s0, s1); return true;
    case 3: std::snprintf(e, cap, "(%s)+(%s)", s0, s2); return true;
    // Addition takes its second operand from source 2, not source 1, which is why vector_sources
    // returns 5 for it.
    case 4: std::snprintf(e, cap, "vp_mul((%s),(%s))+(%s)", s0, s1, s2); return true;
    case 5: std::snprintf(e, cap, "vp_dot3((%s),(%s))", s0, s1); return true;
    case 6: std::snprintf(e, cap, "(vp_dot3((%s),(%s))+(%s).w)", s0, s1, s1); return true;
    case 7: std::snprintf(e, cap, "vp_dot4((%s),(%s))", s0, s1); return true;
    case 8: std::snprintf(e, cap, "float4(1,(%s).y*(%s).y,(%s).z,(%s).w)", s0, s1, s0, s1); return true;
    case 9: std::snprintf(e, cap, "min((%s),(%s))", s0, s1); return true;
    case 10: std::snprintf(e, cap, "max((%s),(%s))", s0, s1); return true;
    case 11: std::snprintf(e, cap, "(float4)((%s)<(%s))", s0, s1); return true;
    // Comparisons become 1.0 or 0.0 per component through the cast from bool.
    case 12: std::snprintf(e, cap, "(float4)((%s)>=(%s))", s0, s1); return true;
    case 14: std::snprintf(e, cap, "frac(%s)", s0); return true;
    case 15: std::snprintf(e, cap, "floor(%s)", s0); return true;
    case 16: std::snprintf(e, cap, "(float4)((%s)==(%s))", s0, s1); return true;
    case 17: std::snprintf(e, cap, "(float4)0"); return true;
    case 18: std::snprintf(e, cap, "(float4)((%s)>(%s))", s0, s1); return true;
    case 19: std::snprintf(e, cap, "(float4)((%s)<=(%s))", s0, s1); return true;
    case 20: std::snprintf(e, cap, "(float4)((%s)!=(%s))", s0, s1); return true;
    case 21: std::snprintf(e, cap, "float4(1,1,1,1)"); return true;
    case 22: std::snprintf(e, cap, "sign(%s)", s0); return true;
    case 25: {
      // The texture unit lies inside the bits of source 1, which this operation does not read. A
      // unit outside vtex_mask has no texture declared, so it yields zeros instead of naming one.
      uint32_t u = (in.d2 >> 8) & 3;
      if (vtex_mask & (1u << u))
        std::snprintf(e, cap, "rsx_vtex%u.SampleLevel(rsx_vsamp%u, (%s).xy, 0.0)", u, u, s0);
      else
        std::snprintf(e, cap, "float4(0,0,0,0)");
      return true;
    }
    default: return false;
  }
}

// Most cases give one value that emit_result replicates; opcodes 1 and 7 give four components. The
// 1e-10 floors keep results finite at zero: the reciprocal square root of 0 becomes about 100000.
void scalar_expression(uint32_t op, const char* s, char* e, size_t cap) {
  switch (op) {
    case 1: std::snprintf(e, cap, "%s", s); break;
    case 2: std::snprintf(e, cap, "(1.0/(%s).x)", s); break;
    case 3: std::snprintf(e, cap, "clamp(1.0/(%s).x, 5.42101e-20, 1.884467e19)", s); break;
    case 4: std::snprintf(e, cap, "rsqrt(max(abs((%s).x), 1e-10))", s); break;
    case 5: case 14: std::snprintf(e, cap, "exp2((%s).x)", s); break;
    case 6: case 13: std::snprintf(e, cap, "log2(max(abs((%s).x), 1e-10))", s); break;
    // Lighting coefficients: a source with x = 0.5, y = 0.25, w = 2 gives (1, 0.5, 0.0625, 1), the
    // third being exp2(2 * log2(0.25)). It is 0 when x is not positive.
    case 7:
      std::snprintf(e, cap,
                    "float4(1.0, max((%s).x, 0.0), ((%s).x > 0.0) ? exp2(clamp((%s).w, -127.996, 127.996) * "
                    "log2(max((%s).y, 1e-10))) : 0.0, 1.0)",
                    s, s, s, s);
      break;
    case 15: std::snprintf(e, cap, "sin((%s).x)", s); break;
    case 16: std::snprintf(e, cap, "cos((%s).x)", s); break;
    default: e[0] = 0; break;
  }
}

// With start slot 256, target 260 becomes 4, matching the instruction positions used as _pc.
// Targets below the start are left as they are. The pre-scan and the emitted jumps must both use
// this, or a jump would name a slot where no block opens.
uint32_t rebase(uint32_t target) { return target >= vp_start_slot ? target - vp_start_slot : target; }

// The flow statement of a flow-control instruction at pc.
void flow_statement(const VpInstr& in, int pc, char* out, size_t cap) {
  uint32_t sop = in.sop();
  uint32_t cond = (in.d0 >> 10) & 7;
  uint32_t t = rebase(in.target());
  int next = pc + 1;
  char c[40];
  // comparison has no operator for 0 and 7, so these become constants. Other conditions test a
  // single component, the one in the swizzle's x position.
  if (cond == 0)
    std::snprintf(c, sizeof c, "false");
  else if (cond == 7)
    std::snprintf(c, sizeof c, "true");
  else
    std::snprintf(c, sizeof c, "(cc[%u].%c %s 0.0)", (in.d0 >> 25) & 1, kLetters[(in.d0 >> 8) & 3],
                  comparison(cond));
  // Five bits pick a branch bit and one bit gives the value it must have. With branch bits 4 and
  // index 2, the jump is taken if the expected value is 1 and not taken if it is 0.
  bool taken = ((vp_branch_bits >> ((in.d3 >> 23) & 31)) & 1) == ((in.d3 >> 28) & 1);
  switch (sop) {
    case 8: case 9: std::snprintf(out, cap, "        _pc = %s ? %u : %d;\n", c, t, next); break;
    case 10: case 11:
      // A call saves the following slot; the cap at 7 keeps the next push inside _cs[8].
      std::snprintf(out, cap,
                    "        if (%s) { _cs[_csp] = %d; _csp = min(_csp + 1, 7); _pc = %u; } else _pc = %d;\n", c,
                    next, t, next);
      break;
    case 12:
      // Returning with an empty stack sets _pc to -1, which ends the surrounding loop.
      std::snprintf(out, cap,
                    "        if (%s) { if (_csp > 0) { _csp--; _pc = _cs[_csp]; } else _pc = -1; } else _pc = %d;\n",
                    c, next);
      break;
    case 17:
      if (taken) std::snprintf(out, cap, "        _pc = %u;\n", t);
      else std::snprintf(out, cap, "        _pc = %d;\n", next);
      break;
    case 18:
      if (taken) std::snprintf(out, cap, "        _cs[_csp] = %d; _csp = min(_csp + 1, 7); _pc = %u;\n", next, t);
      else std::snprintf(out, cap, "        _pc = %d;\n", next);
      break;
    default: out[0] = 0; break;
  }
}

// The constant block's layout is a contract with whoever fills it: 512 vectors take 8192 bytes, so
// vp_posscale starts at byte 8192 and vp_posoffset at 8208.
const char kFixedBlock[] =
    "struct VSOutput {\n"
    "    float4 pos : SV_Position;\n"
    "    float4 col0 : COLOR0;\n"
    "    float4 col1 : COLOR1;\n"
    "    float4 fog : FOG;\n"
    "    float4 t0 : TEXCOORD0;\n"
    "    float4 t1 : TEXCOORD1;\n"
    "    float4 t2 : TEXCOORD2;\n"
    "    float4 t3 : TEXCOORD3;\n"
    "    float4 t4 : TEXCOORD4;\n"
    "    float4 t5 : TEXCOORD5;\n"
    "    float4 t6 : TEXCOORD6;\n"
    "    float4 t7 : TEXCOORD7;\n"
    "    float4 t8 : TEXCOORD8;\n"
    "    float4 t9 : TEXCOORD9;\n"
    "};\n"
    "cbuffer VPConst : register(b0) {\n"
    "    float4 vp_c[512];\n"
    "    float4 vp_posscale;\n"
    "    float4 vp_posoffset;\n"
    "};\n"
    // A product is 0 whenever a factor is 0, also against an infinite or NaN factor.
    "float vp_mul1(float a, float b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }\n"
    "float4 vp_mul(float4 a, float4 b) { return float4(vp_mul1(a.x, b.x), vp_mul1(a.y, b.y), "
    "vp_mul1(a.z, b.z), vp_mul1(a.w, b.w)); }\n"
    "float vp_dot3(float4 a, float4 b) { float4 m = vp_mul(a, b); return m.x + m.y + m.z; }\n"
    "float vp_dot4(float4 a, float4 b) { float4 m = vp_mul(a, b); return m.x + m.y + m.z + m.w; }\n";

// Declares the names that the body text uses. The initial values give a defined result for
// registers that the program reads or exports without writing.
const char kRegisters[] =
    "    float4 r[32]; float4 o[16];\n"
    "    [unroll] for (int _i = 0; _i < 32; _i++) r[_i] = (float4)0;\n"
    "    [unroll] for (int _j = 0; _j < 16; _j++) o[_j] = float4(0,0,0,1);\n"
    "    int4 a0 = (int4)0; int4 a1 = (int4)0;\n"
    "    float4 cc[2]; cc[0] = (float4)0; cc[1] = (float4)0;\n";

// The offset is multiplied by w so that it survives the perspective divide: x = 2, w = 2, scale
// 0.5 and offset 0.25 give 1.5, which divides to 0.75. The output numbering is not sequential: t0
// to t8 come from o[7] to o[15], while t9 comes from o[6].
const char kEpilogue[] =
    "    VSOutput Out;\n"
    "    float4 _p = o[0];\n"
    "    Out.pos = float4(_p.xyz * vp_posscale.xyz + _p.w * vp_posoffset.xyz, _p.w);\n"
    "    Out.col0 = o[1];\n"
    "    Out.col1 = o[2];\n"
    "    Out.fog = o[5].xxxx;\n"
    "    Out.t0 = o[7];\n"
    "    Out.t1 = o[8];\n"
    "    Out.t2 = o[9];\n"
    "    Out.t3 = o[10];\n"
    "    Out.t4 = o[11];\n"
    "    Out.t5 = o[12];\n"
    "    Out.t6 = o[13];\n"
    "    Out.t7 = o[14];\n"
    "    Out.t8 = o[15];\n"
    "    Out.t9 = o[6];\n"
    "    return Out;\n"
    "}\n";

}  // namespace

// Call both setters before translating; their values are read while the text is generated.
void vp_set_start_slot(uint32_t slot) { vp_start_slot = slot; }
void vp_set_branch_bits(uint32_t bits) { vp_branch_bits = bits; }

// The count includes the instruction carrying the end bit. Zero means null input or no end bit
// within the given bytes.
int vp_instruction_count(const uint32_t* words, uint32_t byte_len) {
  if (!words) return 0;
  uint32_t n = whole_instructions(byte_len);
  for (uint32_t i = 0; i < n; ++i)
    if (words[i * 4 + 3] & 1) return int(i + 1);
  return 0;
}

// Reports only operations 17 and 18, whose translation depends on the branch bits; other flow
// operations do not count. The end instruction is itself checked before the scan stops.
int vp_has_branches(const uint32_t* words, uint32_t byte_len) {
  if (!words) return 0;
  uint32_t n = whole_instructions(byte_len);
  for (uint32_t i = 0; i < n; ++i) {
    VpInstr in = load(words, i);
    if (in.sop() == 17 || in.sop() == 18) return 1;
    if (in.end()) break;
  }
  return 0;
}

// Sets out[0] to the mask of inputs read and out[1] to 1 if all active operations are known.
// Returns the instruction count, or -1 for null arguments or a missing end bit.
int vp_scan_registers(const uint32_t* words, uint32_t byte_len, uint32_t out[2]) {
  if (!words || !out) return -1;
  out[0] = 0;
  out[1] = 1;
  uint32_t n = whole_instructions(byte_len);
  for (uint32_t i = 0; i < n; ++i) {
    VpInstr in = load(words, i);
    uint32_t srcs[3] = {in.src0(), in.src1(), in.src2()};
    int used = 0;
    // A zero mask or opcode 0 reads nothing here, just as vp_to_hlsl emits nothing for it.
    if (in.vmask() && in.vop()) {
      int v = vector_sources(in.vop());
      if (v < 0) out[1] = 0;
      else used |= v;
    }
    if (in.smask() && in.sop()) {
      // Scalar operations read source 2 only, hence bit value 4.
      if (scalar_known(in.sop())) used |= 4;
      else out[1] = 0;
    }
    for (int s = 0; s < 3; ++s)
      if ((used & (1 << s)) && (srcs[s] & 3) == 2) out[0] |= 1u << in.input();
    if (in.end()) {
      // The sources of an unknown operation cannot be told, so all 16 inputs are assumed to be
      // read.
      if (!out[1]) out[0] = 0xFFFF;
      return int(i + 1);
    }
  }
  out[0] = 0xFFFF;
  out[1] = 0;
  return -1;
}

int vp_translate(const uint32_t* words, uint32_t byte_len, char* text, uint32_t capacity) {
  return vp_to_hlsl(words, byte_len, 0, 0, 0xFFFF, text, capacity);
}

int vp_translate_at(const uint32_t* words, uint32_t byte_len, uint32_t vtex_mask, char* text,
                    uint32_t capacity) {
  return vp_to_hlsl(words, byte_len, vtex_mask, 0, 0xFFFF, text, capacity);
}

int vp_translate_masked(const uint32_t* words, uint32_t byte_len, uint32_t vtex_mask,
                        uint32_t available_inputs, char* text, uint32_t capacity) {
  uint32_t scan[2] = {0, 0};
  int r = vp_scan_registers(words, byte_len, scan);
  uint32_t mask = 0xFFFF;
  // Narrows the inputs only if the scan succeeded and all the inputs it found are available. A
  // scan of 0x9 with 0xF available gives mask 0x9; with only 0x1 available the full 0xFFFF is
  // kept.
  if (r >= 0 && scan[1] == 1 && (scan[0] & ~(available_inputs & 0xFFFF)) == 0) mask = scan[0];
  return vp_to_hlsl(words, byte_len, vtex_mask, 1, mask, text, capacity);
}

// Builds the body in the shared buffer first, then assembles declarations, body and epilogue in
// text. Returns the number of instructions consumed, or -1 on bad arguments or overflow. The
// shared buffer and block table make it non-reentrant. input_mask has no effect when masked_inputs
// is 0.
int vp_to_hlsl(const uint32_t* words, uint32_t byte_len, uint32_t vtex_mask, int masked_inputs,
               uint32_t input_mask, char* text, uint32_t capacity) {
  if (!words || !text || capacity < 256) return -1;
  shader_text body(vp_body_text, kBodyCapacity);
  std::memset(vp_block_start, 0, sizeof vp_block_start);
  const uint32_t n = whole_instructions(byte_len);

  // Flow pre-scan: blocks begin at slot 0, at every branch target and after every
  // flow-control instruction.
  bool branches = false;
  for (uint32_t pc = 0; pc < n && pc < kFlowSlots; ++pc) {
    VpInstr in = load(words, pc);
    if (is_flow(in.sop())) {
      uint32_t t = rebase(in.target());
      if (t < kFlowSlots) vp_block_start[t] = true;
      vp_block_start[pc + 1] = true;
      branches = true;
    }
    if (in.end()) break;
  }
  vp_block_start[0] = true;

  bool open = false;
  uint32_t pc = 0;
  char s0[64], s1[64], s2[64], e[1024], stmt[256];
  for (; pc < n;) {
    VpInstr in = load(words, pc);
    if (branches && pc < kFlowSlots && vp_block_start[pc]) {
      // Falling into a new block sets _pc to its slot, so the next if matches in the same pass of
      // the loop. Only backward jumps need another pass.
      if (open) body.putf("        _pc = %d;\n    }\n", int(pc));
      body.putf("    if (_pc == %d) {\n", int(pc));
      open = true;
    }
    vp_format_operand(in, in.src0(), (in.d0 >> 21) & 1, s0, sizeof s0);
    vp_format_operand(in, in.src1(), (in.d0 >> 22) & 1, s1, sizeof s1);
    vp_format_operand(in, in.src2(), (in.d0 >> 23) & 1, s2, sizeof s2);
    VpWriteCondition wc = write_condition(in);
    const char* sat = (in.d0 >> 26) & 1 ? " _v = saturate(_v);" : "";
    // Vector and scalar results share this output register; bit 30 of the first word gives it to
    // one or the other, while each has its own temporary.
    uint32_t out_reg = (in.d3 >> 2) & 31;

    uint32_t vop = in.vop();
    if (in.vmask() && vop) {
      char m[5];
      mask_letters(in.vmask(), m);
      if (vop == 13) {
        // floor comes before the integer conversion because the cast alone truncates toward zero:
        // -1.5 must give -2, not -1.
        body.putf("    { int4 _a = (int4)floor(%s); a%u.%s = _a.%s; }\n", s0, (in.d0 >> 24) & 1, m, m);
      } else if (vector_expression(vop, in, s0, s1, s2, vtex_mask, e, sizeof e)) {
        emit_result(body, wc, e, sat, (in.d0 >> 30) & 1, out_reg, (in.d0 >> 15) & 63,
                    ((in.d0 >> 14) & 1) && ((in.d0 >> 29) & 1), in.vmask());
      } else {
        body.putf("    /* vector operation %u not handled */\n", vop);
      }
    }

    uint32_t sop = in.sop();
    bool flow = is_flow(sop);
    if (flow) {
      body.putf("    /* FLOW %s @%d -> %u cond=%u test=%d swz=%c%c%c%c */\n", kScalarNames[sop], int(pc),
                rebase(in.target()), (in.d0 >> 10) & 7, int((in.d0 >> 13) & 1), wc.swz[0], wc.swz[1],
                wc.swz[2], wc.swz[3]);
      flow_statement(in, int(pc), stmt, sizeof stmt);
    }

    // A flow operation with a nonzero scalar mask reaches the skipped note as well, yet its jump
    // is still emitted below.
    if (in.smask() && sop) {
      if (scalar_known(sop)) {
        scalar_expression(sop, s2, e, sizeof e);
        // The scalar result never updates a condition register.
        emit_result(body, wc, e, sat, !((in.d0 >> 30) & 1), out_reg, (in.d3 >> 7) & 63, false, in.smask());
      } else {
        body.putf("    /* flow-control operation %u skipped */\n", sop);
      }
    }

    // The jump goes after the instruction's register writes because it closes the block. The
    // pre-scan marked the next slot as a start, so a new block opens there.
    if (branches && flow) {
      body.put(stmt);
      // Past the last flow slot no block opens, so there may be none to close.
      if (open) body.put("    }\n");
      open = false;
    }
    ++pc;
    // pc has already advanced, so the returned count includes the end instruction.
    if (in.end()) break;
  }
  if (open && !body.put("        _pc = -1;\n    }\n")) return -1;
  if (body.failed) return -1;

  shader_text sh(text, capacity);
  sh.put("struct VSInput {\n");
  if (masked_inputs) {
    // Without inputs the structure would be empty, so the vertex id serves as its only member.
    if (!(input_mask & 0xFFFF)) sh.put("    uint vertex_id:SV_VertexID;\n");
    for (uint32_t i = 0; i < 16; ++i)
      if (input_mask & (1u << i)) sh.putf("    float4 a%u:ATTR%u;\n", i, i);
  } else {
    for (uint32_t i = 0; i < 16; i += 4)
      sh.putf("    float4 a%u:ATTR%u; float4 a%u:ATTR%u; float4 a%u:ATTR%u; float4 a%u:ATTR%u;\n", i, i, i + 1,
              i + 1, i + 2, i + 2, i + 3, i + 3);
  }
  sh.put("};\n");
  sh.put(kFixedBlock);
  for (uint32_t u = 0; u < 4; ++u)
    if (vtex_mask & (1u << u))
      sh.putf("Texture2D rsx_vtex%u : register(t%u);\nSamplerState rsx_vsamp%u : register(s%u);\n", u, 16 + u, u,
              u);
  sh.put("VSOutput main(VSInput input) {\n");
  sh.put("    float4 v[16];\n");
  if (masked_inputs) {
    // Inputs outside the mask read as (0,0,0,1), so v can still be indexed over its full range.
    sh.put("    [unroll] for (int _k=0;_k<16;_k++) v[_k]=float4(0,0,0,1);\n");
    for (uint32_t i = 0; i < 16; ++i)
      if (input_mask & (1u << i)) sh.putf("    v[%u]=input.a%u;\n", i, i);
  } else {
    for (uint32_t i = 0; i < 16; i += 4)
      sh.putf("    v[%u] = input.a%u; v[%u] = input.a%u; v[%u] = input.a%u; v[%u] = input.a%u;\n", i, i, i + 1,
              i + 1, i + 2, i + 2, i + 3, i + 3);
  }
  sh.put(kRegisters);
  if (branches) {
    // Each pass runs the blocks matching _pc in slot order. The limit of 16384 passes bounds a
    // program that never sets _pc to -1.
    sh.put("    int _pc = 0; int _cs[8]; int _csp = 0;\n"
           "    [loop] for (int _it = 0; _it < 16384 && _pc >= 0; _it++) {\n");
    sh.put(vp_body_text, body.length);
    sh.put("    }\n");
  } else {
    sh.put(vp_body_text, body.length);
  }
  if (!sh.put(kEpilogue) || sh.failed) return -1;
  return int(pc);
}
