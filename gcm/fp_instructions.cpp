// Fragment-program instructions in HLSL: operands, the opcode expressions, result
// writes under the condition codes, and flow control as nested HLSL blocks.
#include <cstdio>
#include <cstring>

#include "core/report.h"
#include "gcm/fp_translate.h"
#include "gcm/fp_walk.h"

namespace {

// Turns one fragment-program instruction at a time, given as four 32-bit words, into HLSL text
// appended to the walk's sink. Operands are decoded and formatted first; then the instruction
// either opens flow control or becomes an expression that is scaled, clamped and written to a
// register or condition code. Open blocks are kept on a stack in the shared FpWalk. The caller
// must therefore offer each instruction offset to fp_close_blocks_at in order and finish with
// fp_close_all_blocks, or braces will not balance. Text too long for its buffer sets the walk's
// failed flag.
const char kLetters[] = "xyzw";
constexpr size_t kExprMax = 640;

// Type 0 is a register, type 1 the instruction's interpolated input, and any other type its inline
// constant. The index matters only for registers.
struct FpOperand {
  uint32_t type, index;
  bool half, neg, abs;
  char swz[5];
};

// The abs flag is passed in because its bit differs by operand: bit 29 of the second word, bit 18
// of the third, and none for the last operand.
FpOperand decode(uint32_t src, bool abs) {
  FpOperand o;
  o.type = src & 3;
  o.index = (src >> 2) & 63;
  o.half = (src >> 8) & 1;
  o.neg = (src >> 17) & 1;
  o.abs = abs;
  // Two bits per component, starting at bit 9. A field of 0xE4 is 11 10 01 00 in binary and, read
  // from the low end, gives xyzw.
  for (int c = 0; c < 4; ++c) o.swz[c] = kLetters[(src >> (9 + 2 * c)) & 3];
  o.swz[4] = 0;
  return o;
}

// Indexed straight from a 4-bit field, so all 16 entries must exist and keep their order. The
// perspective test in fp_format_operand relies on the texture coordinates being entries 4 to 13.
const char* const kInputs[] = {"_rsx_wpos(input.position)",
                               "saturate(input.col0)",
                               "saturate(input.col1)",
                               "input.fog",
                               "input.tc0",
                               "input.tc1",
                               "input.tc2",
                               "input.tc3",
                               "input.tc4",
                               "input.tc5",
                               "input.tc6",
                               "input.tc7",
                               "input.tc8",
                               "input.tc9",
                               "(input._rsx_front ? float4(1,1,1,1) : float4(-1,-1,-1,-1))",
                               "float4(0,0,0,0)"};

void fp_format_operand(const FpOperand& op, uint32_t input, bool perspective, const float* constant,
                       bool buffered, uint32_t constant_number, char* out, size_t cap) {
  char reg[160];
  if (op.type == 0) {
    std::snprintf(reg, sizeof reg, "%s[%u]", op.half ? "h" : "r", op.index);
  } else if (op.type == 1) {
    if (perspective && input >= 4 && input <= 13)
      std::snprintf(reg, sizeof reg, "(%s * _rsx_inv_w(input.position))", kInputs[input]);
    else
      std::snprintf(reg, sizeof reg, "%s", kInputs[input]);
  } else if (constant && buffered) {
    // The text names a buffer slot instead of the values, so it does not change when the
    // constant's values do.
    std::snprintf(reg, sizeof reg, "fp_constants[%u]", constant_number);
  } else if (constant) {
    std::snprintf(reg, sizeof reg, "float4(%g,%g,%g,%g)", double(constant[0]), double(constant[1]),
                  double(constant[2]), double(constant[3]));
  } else {
    std::snprintf(reg, sizeof reg, "float4(0,0,0,0)");
  }
  // Negation goes outside the absolute value. Half register 3 with both flags and an xyzw swizzle
  // becomes -(abs((h[3]).xyzw)).
  const char* pre = op.abs ? "abs(" : "";
  const char* post = op.abs ? ")" : "";
  if (op.neg)
    std::snprintf(out, cap, "-(%s(%s).%s%s)", pre, reg, op.swz, post);
  else
    std::snprintf(out, cap, "%s(%s).%s%s", pre, reg, op.swz, post);
}

// Execute-if bits (less 1, equal 2, greater 4): 7 always, 0 never.
const char* comparison(uint32_t exec) {
  // The table index is the sum of the bits: 3 is less plus equal, so <=, and 5 is less plus
  // greater, so !=. Entries 0 and 7 are empty because callers handle never and always before using
  // the operator.
  static const char* const ops[] = {"", "<", "==", "<=", ">", "!=", ">=", ""};
  return ops[exec & 7];
}

// The tested and updated registers are separate, so an instruction can test one condition register
// while setting the other.
struct FpCondition {
  uint32_t exec;     // 0 never, 7 always, else a test
  uint32_t tested;   // cc register tested
  uint32_t updated;  // cc register updated
  char swz[5];
};

// These fields share the second word with the first operand, which uses bits 0 to 17 and bit 29
// for abs.
FpCondition condition(uint32_t src0) {
  FpCondition c;
  c.exec = (src0 >> 18) & 7;
  c.tested = (src0 >> 31) & 1;
  c.updated = (src0 >> 30) & 1;
  for (int i = 0; i < 4; ++i) c.swz[i] = kLetters[(src0 >> (21 + 2 * i)) & 3];
  c.swz[4] = 0;
  return c;
}

void flow_condition(const FpCondition& c, char* out, size_t cap) {
  // Flow control needs a single truth value, so only the first swizzle component is tested. An
  // exec of 4 on register 0 with x first gives cc0.x > 0.0.
  if (c.exec == 7) std::snprintf(out, cap, "true");
  else if (c.exec == 0) std::snprintf(out, cap, "false");
  else std::snprintf(out, cap, "cc%u.%c %s 0.0", c.tested, c.swz[0], comparison(c.exec));
}

// These opcodes' expressions call the pack and unpack helpers, and pack_used records that they are
// needed. A new case in expression that calls such a helper must be added here too.
bool is_pack(uint32_t op) {
  return op == 19 || op == 20 || op == 36 || op == 37 || (op >= 39 && op <= 42) || op == 44 || op == 45;
}

void texture_fetch(uint32_t op, uint32_t u, uint32_t cube_mask, const char* s0, const char* s1, char* e,
                   size_t cap) {
  bool cube = (cube_mask >> u) & 1;
  // Elements of an HLSL texture array share one type, so a single cube unit moves every unit to
  // its own named texture. With a mask of 4, unit 2 reads rsx_tex2 with xyz and unit 0 reads
  // rsx_tex0 with xy; with a mask of 0, unit 0 reads rsx_tex[0].
  bool single = cube_mask != 0;
  char tex[24];
  std::snprintf(tex, sizeof tex, single ? "rsx_tex%u" : "rsx_tex[%u]", u);
  if (op == 23 || op == 24) {
    if (cube)
      std::snprintf(e, cap, "%s.Sample(rsx_samp[%u], (%s).xyz)", tex, u, s0);
    else if (op == 23)
      std::snprintf(e, cap, "%s.Sample(rsx_samp[%u], (%s).xy)", tex, u, s0);
    else
      std::snprintf(e, cap, "%s.Sample(rsx_samp[%u], (%s).xy / (%s).w)", tex, u, s0, s0);
  } else {
    std::snprintf(e, cap, "%s.%s(rsx_samp[%u], (%s).%s, (%s).x)", tex, op == 47 ? "SampleLevel" : "SampleBias", u,
                  s0, cube ? "xyz" : "xy", s1);
  }
}

// The result expression; false when the opcode has none.
bool expression(FpWalk& w, uint32_t op, uint32_t unit, const char* s0, const char* s1, const char* s2, char* e,
                size_t cap) {
  // Scalar results such as dot or rsqrt need no widening here: result_write casts the expression
  // to float4, which spreads a scalar over all components.
  int n = 0;
  switch (op) {
    case 1: n = std::snprintf(e, cap, "%s", s0); break;
    case 2: n = std::snprintf(e, cap, "(%s) * (%s)", s0, s1); break;
    case 3: n = std::snprintf(e, cap, "(%s) + (%s)", s0, s1); break;
    case 4: n = std::snprintf(e, cap, "(%s) * (%s) + (%s)", s0, s1, s2); break;
    case 5: n = std::snprintf(e, cap, "dot((%s).xyz, (%s).xyz)", s0, s1); break;
    case 6: n = std::snprintf(e, cap, "dot((%s), (%s))", s0, s1); break;
    case 8: n = std::snprintf(e, cap, "min((%s), (%s))", s0, s1); break;
    case 9: n = std::snprintf(e, cap, "max((%s), (%s))", s0, s1); break;
    case 10: n = std::snprintf(e, cap, "(float4)((%s) <  (%s))", s0, s1); break;
    case 11: n = std::snprintf(e, cap, "(float4)((%s) >= (%s))", s0, s1); break;
    case 12: n = std::snprintf(e, cap, "(float4)((%s) <= (%s))", s0, s1); break;
    case 13: n = std::snprintf(e, cap, "(float4)((%s) >  (%s))", s0, s1); break;
    case 14: n = std::snprintf(e, cap, "(float4)((%s) != (%s))", s0, s1); break;
    case 15: n = std::snprintf(e, cap, "(float4)((%s) == (%s))", s0, s1); break;
    case 16: n = std::snprintf(e, cap, "frac(%s)", s0); break;
    case 17: n = std::snprintf(e, cap, "floor(%s)", s0); break;
    case 19: n = std::snprintf(e, cap, "asfloat(_rsx_pk4b(%s))", s0); break;
    case 20: n = std::snprintf(e, cap, "_rsx_up4b((%s).x)", s0); break;
    // texture_fetch returns no length, so it is measured afterwards. Operands hold at most 199
    // characters and appear at most twice, which keeps the text within the limit.
    case 23: case 24: case 47: case 49: texture_fetch(op, unit, w.cube_mask, s0, s1, e, cap); n = int(std::strlen(e)); break;
    case 26: n = std::snprintf(e, cap, "(1.0 / (%s).x)", s0); break;
    case 27: n = std::snprintf(e, cap, "rsqrt(abs((%s).x))", s0); break;
    case 28: n = std::snprintf(e, cap, "exp2((%s).x)", s0); break;
    case 29: n = std::snprintf(e, cap, "log2((%s).x)", s0); break;
    // The first operand is the weight: 0 gives the third operand and 1 the second. With weight
    // 0.25, second 8 and third 4, the result is 5.
    case 31: n = std::snprintf(e, cap, "lerp((%s), (%s), (%s))", s2, s1, s0); break;
    case 34: n = std::snprintf(e, cap, "cos((%s).x)", s0); break;
    case 35: n = std::snprintf(e, cap, "sin((%s).x)", s0); break;
    case 36: n = std::snprintf(e, cap, "asfloat(_rsx_pk2h(%s))", s0); break;
    case 37: n = std::snprintf(e, cap, "_rsx_up2h((%s).x)", s0); break;
    case 38: n = std::snprintf(e, cap, "pow((%s).x, (%s).x)", s0, s1); break;
    case 39: n = std::snprintf(e, cap, "asfloat(_rsx_pk4ub(%s))", s0); break;
    case 40: n = std::snprintf(e, cap, "_rsx_up4ub((%s).x)", s0); break;
    case 41: n = std::snprintf(e, cap, "asfloat(_rsx_pk2us(%s))", s0); break;
    case 42: n = std::snprintf(e, cap, "_rsx_up2us((%s).x)", s0); break;
    case 44: n = std::snprintf(e, cap, "asfloat(_rsx_pk4ub(_rsx_lin2srgb(%s)))", s0); break;
    case 45: n = std::snprintf(e, cap, "_rsx_srgb2lin(_rsx_up4ub((%s).x))", s0); break;
    case 56: n = std::snprintf(e, cap, "dot((%s).xy, (%s).xy)", s0, s1); break;
    case 57: n = std::snprintf(e, cap, "float4(normalize((%s).xyz), 1.0)", s0); break;
    case 58: n = std::snprintf(e, cap, "(%s) / (%s).x", s0, s1); break;
    // Components of the first operand that are zero give 0, which keeps 0/0 from arising when the
    // divisor is zero as well. Otherwise 6 with a second operand of 4 gives 6 / 2 = 3.
    case 59: n = std::snprintf(e, cap, "(abs(%s) > 0.0 ? (%s) / sqrt(abs((%s).x)) : (float4)0.0)", s0, s0, s1); break;
    // An operand with y 0.5 and w 3 gives (1, 0.5, 8, 1); with y at or below zero the third
    // component is 0.
    case 60: n = std::snprintf(e, cap, "float4(1.0, (%s).y, (%s).y > 0.0 ? exp2((%s).w) : 0.0, 1.0)", s0, s0, s0); break;
    default: return false;
  }
  // A cut expression would not compile: fail rather than emit it.
  if (n < 0 || size_t(n) >= cap) w.failed = true;
  if (is_pack(op)) w.pack_used = true;
  return true;
}

bool handled_without_result(uint32_t op) { return op == 0 || op == 61 || op == 62 || op == 18; }

void emit_flow(FpWalk& w, const uint32_t words[4], uint64_t next_offset) {
  shader_text& s = *w.sink;
  uint32_t op = (words[0] >> 24) & 63;
  FpCondition c = condition(words[1]);
  char cond[48];
  flow_condition(c, cond, sizeof cond);
  uint64_t end = uint64_t(words[3] & 0x3FFFFFFF) * 4;
  uint64_t else_at = uint64_t(words[2] & 0x3FFFFFFF) * 4;
  switch (op) {
    case 0:
      // HLSL rejects a break outside a loop, so it is emitted only while a loop is open at some
      // level, even if an if block lies between.
      if (w.open_loops > 0) s.putf("    if (%s) break;\n", cond);
      return;
    case 2: case 3: case 4: {
      // At most 32 blocks nest, and an end at or before the next instruction could not be met by a
      // forward walk. The instructions that follow a skipped block are emitted without its
      // condition.
      if (w.depth >= 32 || end <= next_offset) {
        s.putf("    // malformed flow control 0x%02X skipped\n", op);
        return;
      }
      FpBlock& b = w.blocks[w.depth++];
      b.end = end;
      if (op == 2) {
        // An else address equal to the end means there is no else part; 0 marks that for
        // fp_close_blocks_at.
        b.else_at = else_at == end ? 0 : else_at;
        b.loop = false;
        s.putf("    if (%s) {\n", cond);
      } else {
        uint32_t end_value = (words[2] >> 2) & 0xFF;
        uint32_t start = (words[2] >> 10) & 0xFF;
        uint32_t step = (words[2] >> 19) & 0xFF;
        // A zero step would never reach the end value, so it counts as 1. Start 0, end 8 and step
        // 2 give four passes.
        if (step == 0) step = 1;
        b.else_at = 0;
        b.loop = true;
        ++w.open_loops;
        // Each loop takes a fresh number, so the counters of nested loops do not shadow one
        // another.
        int n = w.next_loop++;
        s.putf("    if (%s) [loop] for (int _l%d = %u; _l%d < %u; _l%d += %u) {\n", cond, n, start, n, end_value, n,
               step);
      }
      return;
    }
    default:
      s.putf("    // flow control 0x%02X (call or return) skipped\n", op);
      return;
  }
}

void result_write(FpWalk& w, const uint32_t words[4], const char* e) {
  shader_text& s = *w.sink;
  uint32_t d = words[0];
  bool nodest = (d >> 30) & 1;
  bool setcc = (d >> 8) & 1;
  if (nodest && !setcc) return;
  char m[5];
  int n = 0;
  for (int c = 0; c < 4; ++c)
    if (d & (1u << (9 + c))) m[n++] = kLetters[c];
  m[n] = 0;
  // An empty write mask is treated as a full one. Bits 9 and 11 alone would give xz.
  if (!n) std::strcpy(m, "xyzw");
  bool half = (d >> 7) & 1;
  const char* bank = half ? "h" : "r";
  uint32_t reg = (d >> 1) & 63;
  static const char* const scales[] = {"", " * 2.0", " * 4.0", " * 8.0", "", " / 2.0", " / 4.0", " / 8.0"};
  // The scale is applied before the clamp: 0.8 with a scale of 2 becomes 1.6, then saturates to
  // 1.0.
  const char* scale = scales[(words[2] >> 28) & 7];
  const char* sat = (d >> 31) & 1 ? " _v = saturate(_v);" : "";
  FpCondition c = condition(words[1]);
  if (c.exec == 7 && !nodest && !setcc) {
    s.putf("    { float4 _v = (float4)(%s)%s;%s %s[%u].%s = _v.%s; }\n", e, scale, sat, bank, reg, m, m);
  } else {
    // The value is computed in full before any register changes, so an instruction may read the
    // register it writes. The braces let each instruction declare its own _v.
    s.putf("    { float4 _v = (float4)(%s)%s;%s\n", e, scale, sat);
    if (nodest) {
      s.putf("      cc%u.%s = _v.%s;\n", c.updated, m, m);
    } else {
      // The test works per component, and components that fail keep the register's old value. HLSL
      // has no masked write under a condition, so the old value is selected and stored back.
      if (c.exec == 7)
        s.putf("      %s[%u].%s = _v.%s;\n", bank, reg, m, m);
      else if (c.exec != 0)
        s.putf("      float4 _p = (float4)((cc%u).%s %s (float4)0.0);\n      %s[%u].%s = (_p.%s != 0.0) ? _v.%s : "
               "%s[%u].%s;\n",
               c.tested, c.swz, comparison(c.exec), bank, reg, m, m, m, bank, reg, m);
      else
        s.put("      // write suppressed: the condition is never true\n");
      // This must follow the conditional write. The test then reads the condition register before
      // it is overwritten, and the new condition comes from the register as it stands, including
      // components that failed the test and kept their old value.
      if (setcc) s.putf("      cc%u.%s = %s[%u].%s;\n", c.updated, m, bank, reg, m);
    }
    s.put("    }\n");
  }
  // Marks an output register as written even when the write is conditional. The half and full
  // banks are tracked apart because they map output slots to different registers.
  if (!nodest)
    for (uint32_t k = 0; k < 4; ++k)
      if (fp_output_register(half, k) == reg) w.written[half][k] = true;
}

}  // namespace

uint32_t fp_output_register(bool half, uint32_t k) {
  static const uint32_t full[] = {0, 2, 3, 4}, halfp[] = {0, 4, 6, 8};
  return half ? halfp[k & 3] : full[k & 3];
}

void fp_close_blocks_at(FpWalk& w, uint64_t offset) {
  // Blocks close from the innermost out, and several may end at one offset: an if and its
  // enclosing loop that both end at 64 produce two braces. Ends match exactly, so an offset the
  // caller skips leaves its block open.
  while (w.depth > 0 && w.blocks[w.depth - 1].end == offset) {
    w.sink->put("    }\n");
    if (w.blocks[--w.depth].loop) --w.open_loops;
  }
  // Checked after the closing loop, so an outer if can start its else at the very offset where an
  // inner block ends. Clearing else_at keeps a second visit from emitting another else.
  if (w.depth > 0 && w.blocks[w.depth - 1].else_at && w.blocks[w.depth - 1].else_at == offset) {
    w.sink->put("    } else {\n");
    w.blocks[w.depth - 1].else_at = 0;
  }
}

void fp_close_all_blocks(FpWalk& w) {
  // Closes whatever an early end of the program left open, so the braces balance; pending else
  // parts are dropped.
  while (w.depth > 0) {
    w.sink->put("    }\n");
    if (w.blocks[--w.depth].loop) --w.open_loops;
  }
}

void fp_emit_instruction(FpWalk& w, const uint32_t words[4], const float* constant, uint64_t next_offset) {
  shader_text& s = *w.sink;
  uint32_t d = words[0];
  bool flow = (words[2] >> 31) & 1;
  uint32_t op = (d >> 24) & 63;
  uint32_t input = (d >> 13) & 15;
  bool perspective = !flow && ((words[3] >> 31) & 1);
  char s0[200], s1[200], s2[200];
  // The instruction has one input field and one inline constant, so every operand that refers to
  // either reads the same one.
  fp_format_operand(decode(words[1], (words[1] >> 29) & 1), input, perspective, constant, w.buffered,
                    w.constant_number, s0, sizeof s0);
  fp_format_operand(decode(words[2], (words[2] >> 18) & 1), input, perspective, constant, w.buffered,
                    w.constant_number, s1, sizeof s1);
  fp_format_operand(decode(words[3], false), input, perspective, constant, w.buffered, w.constant_number, s2,
                    sizeof s2);
  // Advances once per instruction with a constant, after all three operands have used the number.
  // It comes before the flow return so that flow instructions carrying a constant keep the
  // numbering in step.
  if (constant) ++w.constant_number;
  if (flow) {
    emit_flow(w, words, next_offset);
    return;
  }

  // Set by the result counter below and acted on at the next instruction that is not flow control.
  // With debug_after at 3, the register is captured once, after the third result.
  if (w.debug_due && !w.debug_done) {
    s.putf("    _rsx_dbg = (float4)((%c[%u])%s);\n", w.debug_bank, w.debug_reg, w.debug_suffix);
    w.debug_done = true;
  }

  char e[kExprMax + 1];
  bool has_result = expression(w, op, (d >> 17) & 15, s0, s1, s2, e, sizeof e);
  if (!has_result) {
    if (op == 18) {
      FpCondition c = condition(words[1]);
      if (c.exec == 7) s.put("    discard;\n");
      else if (c.exec != 0) s.putf("    if (any(cc%u.%s %s (float4)0)) discard;\n", c.tested, c.swz, comparison(c.exec));
    } else if (!handled_without_result(op)) {
      s.putf("    // unhandled opcode 0x%02X %s %08X %08X %08X %08X\n", op, fp_opcode_name(op), words[0], words[1],
             words[2], words[3]);
    }
  } else {
    bool expand = (d >> 21) & 1;
    if (expand && (op == 23 || op == 24 || op == 47 || op == 49)) {
      // The wrapped text is built in a second buffer because snprintf must not read from the
      // buffer it writes. It is copied back only when it fits in e.
      char x[kExprMax + 64];
      int n = std::snprintf(x, sizeof x, "_rsx_expand_input(%s, %uu, %s)", e, 15u, "true");
      if (n < 0 || size_t(n) >= kExprMax) {
        w.failed = true;
        return;
      }
      std::memcpy(e, x, size_t(n) + 1);
    }
    result_write(w, words, e);
    if (++w.results == w.debug_after && w.debug) w.debug_due = true;
  }
  // These opcodes have no case in expression, so the bit leads only to a report on stderr. The cap
  // is static and therefore shared by all programs.
  if (((d >> 21) & 1) && (op == 25 || op == 51 || op == 52)) {
    static report_cap cap{32};
    if (cap.take())
      std::fprintf(stderr, "[RSX fp] sign-expand fetch opcode %u unsupported on unit %u (read unexpanded)\n", op,
                   (d >> 17) & 15);
  }
}
