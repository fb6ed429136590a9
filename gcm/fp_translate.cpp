// Fragment programs: format, keys, inline constants, and the assembly of the
// pixel shader around the per-instruction step (gcm/fp_instructions.cpp).
#include "gcm/fp_translate.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/report.h"
#include "gcm/fp_walk.h"

namespace {

// Turns guest fragment-program microcode into HLSL pixel-shader text and patches that text
// afterwards. The walks here step over 16-byte instructions, plus a 16-byte constant after those
// that name one, until the end bit. fp_to_hlsl sends the instructions through the per-instruction
// emitter into the caller's buffer, then builds a header from what that body used and moves it in
// front. The alpha-test and texture-scaling passes search the finished text for exact wording, so
// a change to the emitted strings must be matched there. Header text, constant scratch and debug
// state are static, so two translations must not overlap.
constexpr uint32_t kHeaderCapacity = 32768;
char fp_header_text[kHeaderCapacity];
FpConstants fp_constant_scratch;
// Relaxed order is enough: this is a plain tally and no other data is published through it.
std::atomic<uint64_t> fp_constant_fixups{0};

struct FpDebugState {
  uint64_t hash = 0;
  int32_t index = -2;  // -2 not yet read, -1 off
  char reg[32] = {};
};
FpDebugState fp_debug_state;

// The low two bits of each of the three operand words give the operand's kind, and 2 means an
// inline constant. However many operands say so, a single 16-byte constant follows the
// instruction.
bool has_constant(const uint8_t* p) {
  return (fp_word(p + 4) & 3) == 2 || (fp_word(p + 8) & 3) == 2 || (fp_word(p + 12) & 3) == 2;
}
bool is_end(const uint8_t* p) { return fp_word(p) & 1; }
bool is_flow(const uint8_t* p) { return (fp_word(p + 8) >> 31) & 1; }

// Values over 3e38 in magnitude and NaN do not survive the host's shader compilers.
float constant_component(const uint8_t* p) {
  uint32_t bits = fp_word(p);
  float f;
  std::memcpy(&f, &bits, 4);
  // The magnitude test catches infinities too. The tally counts reads, not distinct constants, so
  // walking the same program twice counts its bad components twice.
  if (std::isnan(f) || std::fabs(f) > 3.0e38f) {
    fp_constant_fixups.fetch_add(1, std::memory_order_relaxed);
    return 0.0f;
  }
  return f;
}

void read_constant(const uint8_t* p, float out[4]) {
  for (int c = 0; c < 4; ++c) out[c] = constant_component(p + 4 * c);
}

// FNV-1a: xor first, then multiply. The caller holds the running hash, so several pieces can be
// chained into one key.
void fnv64(uint64_t& h, const void* data, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= b[i];
    h *= 0x100000001B3ull;
  }
}

// Parses hash:index:register, for example 1a2b:5:h3.xy, which shows h3.xy after instruction 5 of
// the program whose fp_program_hash is 0x1a2b.
void fp_debug_read() {
  if (fp_debug_state.index != -2) return;
  // Set to off before parsing, so a missing or malformed value is looked at once and every early
  // return leaves the feature off.
  fp_debug_state.index = -1;
  const char* v = env_str("RSX_FP_DEBUG");
  if (!v) return;
  const char* c1 = std::strchr(v, ':');
  if (!c1) return;
  const char* c2 = std::strchr(c1 + 1, ':');
  if (!c2 || c1 == v || c2 == c1 + 1) return;
  const char* reg = c2 + 1;
  if (*reg != 'h' && *reg != 'r') return;
  fp_debug_state.hash = std::strtoull(v, nullptr, 16);
  long n = std::strtol(c1 + 1, nullptr, 10);
  fp_debug_state.index = n < 0 ? 0 : int32_t(n);
  std::snprintf(fp_debug_state.reg, sizeof fp_debug_state.reg, "%s", reg);
}

// The register name's suffix, kept only as a swizzle that widens to four
// components: a point and one to four of x, y, z, w; two or three letters are
// widened by repeating the last.
void debug_suffix(const char* reg, char out[8]) {
  // An empty suffix is the answer for anything that fails the checks below.
  out[0] = 0;
  const char* dot = std::strchr(reg, '.');
  if (!dot) return;
  size_t n = std::strlen(dot + 1);
  if (n < 1 || n > 4 || std::strspn(dot + 1, "xyzw") != n) return;
  out[0] = '.';
  std::memcpy(out + 1, dot + 1, n);
  size_t len = n;
  // dot[0] is the point, so dot[n] is the last letter: ".xy" grows to ".xyyy". A single letter
  // stays as it is, since HLSL widens a scalar by itself.
  if (n == 2 || n == 3)
    while (len < 4) out[1 + len++] = dot[n];
  out[1 + len] = 0;
}

// The low four mask bits pick the components to expand; the others pass through. Bit 4 treats the
// value as signed 16-bit rather than signed 8-bit: a stored byte of 255 arrives as 1.0, becomes
// 255, then -1, and ends as -1/127.
const char kExpandInput[] =
    "float4 _rsx_expand_input(float4 v, uint mask, bool bx2) {\n"
    "    float4 e;\n"
    "    if (bx2) e = v * 2.0 - 1.0;\n"
    "    else if ((mask & 16u) != 0u) { float4 t = round(v * 65535.0); e = (t >= 32768.0 ? t - 65536.0 : t) / 32767.0; }\n"
    "    else { float4 t = round(v * 255.0); e = (t >= 128.0 ? t - 256.0 : t) / 127.0; }\n"
    "    return float4((mask & 1u) != 0u ? e.x : v.x, (mask & 2u) != 0u ? e.y : v.y,\n"
    "                  (mask & 4u) != 0u ? e.z : v.z, (mask & 8u) != 0u ? e.w : v.w);\n"
    "}\n";

// The pack functions return raw bits as uint, and the unpack functions take a float and
// reinterpret its bits. In _rsx_up4b each byte is moved to the top and shifted back down to extend
// its sign; the clamp is there because byte 0x80 gives -128/127, just below -1.
const char kPackFunctions[] =
    "uint _rsx_pk4ub(float4 v) { uint4 b = (uint4)round(saturate(v) * 255.0); "
    "return b.x | (b.y << 8) | (b.z << 16) | (b.w << 24); }\n"
    "float4 _rsx_up4ub(float v) { uint u = asuint(v); "
    "return float4(u & 0xFFu, (u >> 8) & 0xFFu, (u >> 16) & 0xFFu, u >> 24) / 255.0; }\n"
    "uint _rsx_pk4b(float4 v) { uint4 b = (uint4)(int4)round(clamp(v, -1.0, 1.0) * 127.0) & 0xFFu; "
    "return b.x | (b.y << 8) | (b.z << 16) | (b.w << 24); }\n"
    "float4 _rsx_up4b(float v) { int u = asint(v); int4 b = int4(u << 24, u << 16, u << 8, u) >> 24; "
    "return clamp((float4)b / 127.0, -1.0, 1.0); }\n"
    "uint _rsx_pk2us(float4 v) { uint2 b = (uint2)round(saturate(v.xy) * 65535.0); return b.x | (b.y << 16); }\n"
    "float4 _rsx_up2us(float v) { uint u = asuint(v); float2 h = float2(u & 0xFFFFu, u >> 16) / 65535.0; "
    "return float4(h.x, h.y, h.x, h.y); }\n"
    "uint _rsx_pk2h(float4 v) { return f32tof16(v.x) | (f32tof16(v.y) << 16); }\n"
    "float4 _rsx_up2h(float v) { uint u = asuint(v); float2 h = float2(f16tof32(u & 0xFFFFu), f16tof32(u >> 16)); "
    "return float4(h.x, h.y, h.x, h.y); }\n"
    "float4 _rsx_lin2srgb(float4 c) { float4 s = saturate(c); "
    "return saturate(s < 0.0031308 ? s * 12.92 : 1.055 * pow(s, 1.0 / 2.4) - 0.055); }\n"
    "float4 _rsx_srgb2lin(float4 c) { return c <= 0.04045 ? c / 12.92 : pow(max(c + 0.055, 0.0) / 1.055, 2.4); }\n";

// Whoever compiles the shader chooses through the macro whether position.w is already the
// reciprocal or has to be inverted here.
const char kInvW[] =
    "#ifdef RSX_FRAGCOORD_W_IS_RCP\n#define _rsx_inv_w(p) ((p).w)\n#else\n#define _rsx_inv_w(p) (1.0 / (p).w)\n#endif\n";

}  // namespace

// The guest keeps each 16-bit half big-endian with the low half first. Bytes 11 22 33 44 are
// swapped to 0x11223344, then the halves trade places to give 0x33441122. The memcpy lets p be
// unaligned.
uint32_t fp_word(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  v = __builtin_bswap32(v);  // host is little-endian
  return (v << 16) | (v >> 16);
}

const char* fp_opcode_name(uint32_t opcode) {
  static const char* const names[63] = {
      "NOP",  "MOV",  "MUL",  "ADD",  "MAD",  "DP3",   "DP4",   "DST",   "MIN",   "MAX",   "SLT", "SGE", "SLE",
      "SGT",  "SNE",  "SEQ",  "FRC",  "FLR",  "KIL",   "PK4B",  "UP4B",  "DDX",   "DDY",   "TEX", "TXP", "TXD",
      "RCP",  "RSQ",  "EX2",  "LG2",  "LIT",  "LRP",   "STR",   "SFL",   "COS",   "SIN",   "PK2H", "UP2H", "POW",
      "PK4UB", "UP4UB", "PK2US", "UP2US", "?", "PKG",  "UPG",   "DP2A",  "TXL",   "?",     "TXB", "?",   "?",
      "?",    "?",    "RFL",  "?",    "DP2",  "NRM",   "DIV",   "DIVSQ", "LIF",   "FENCT", "FENCB"};
  // A 6-bit opcode field can hold 63, one past the last name in the table.
  return opcode < 63 ? names[opcode] : "?";
}

uint64_t fp_constant_fixup_count() { return fp_constant_fixups.load(std::memory_order_relaxed); }

// Answers the size in bytes including the last instruction's constant, or 0 if no end bit turns
// up. The 64-bit offset keeps x + 16 from wrapping when length is near the 32-bit limit.
uint32_t fp_program_length(const uint8_t* bytes, uint32_t length) {
  if (!bytes) return 0;
  for (uint64_t x = 0; x + 16 <= length;) {
    const uint8_t* p = bytes + x;
    uint64_t next = x + 16;
    if (has_constant(p) && x + 32 <= length) next = x + 32;
    if (is_end(p)) return uint32_t(next);
    x = next;
  }
  return 0;
}

// Constants are stored in program order, one slot per instruction that has one, without merging
// equal values. On -1 (no end bit, a cut-off constant or too many constants) out may hold a
// partial list.
int fp_collect_constants(const uint8_t* bytes, uint32_t length, FpConstants* out) {
  if (!bytes || !out) return -1;
  out->count = 0;
  for (uint64_t x = 0; x + 16 <= length;) {
    const uint8_t* p = bytes + x;
    uint64_t next = x + 16;
    if (has_constant(p)) {
      if (x + 32 > length || out->count >= kFpMaxConstants) return -1;
      read_constant(p + 16, out->v[out->count++]);
      next = x + 32;
    }
    if (is_end(p)) return int(out->count);
    x = next;
  }
  return -1;
}

// Hashes the instruction words but skips the constant bytes, so programs that differ only in
// constant values share a key. An answer of 0 means the program could not be walked to its end.
uint64_t fp_program_hash(const uint8_t* bytes, uint32_t length, uint64_t basis) {
  if (!bytes) return 0;
  uint64_t h = basis;
  fnv64(h, "FPS1", 4);
  uint32_t instructions = 0, constants = 0;
  for (uint64_t x = 0; x + 16 <= length;) {
    const uint8_t* p = bytes + x;
    uint64_t next = x + 16;
    if (has_constant(p)) {
      if (x + 32 > length || constants >= kFpMaxConstants) return 0;
      ++constants;
      next = x + 32;
    }
    fnv64(h, p, 16);
    ++instructions;
    if (is_end(p)) {
      // The counts are spelled out byte by byte, lowest first, so the key does not depend on the
      // host's byte order.
      uint8_t counts[8];
      for (int i = 0; i < 4; ++i) {
        counts[i] = uint8_t(instructions >> (8 * i));
        counts[4 + i] = uint8_t(constants >> (8 * i));
      }
      fnv64(h, counts, 8);
      return h;
    }
    x = next;
  }
  return 0;
}

bool fp_same_instructions(const uint8_t* a, const uint8_t* b, uint32_t length, FpConstants* constants) {
  if (!a || !b) return false;
  // Where b's constants lie, for the most programs have.
  uint32_t at[64];
  uint32_t count = 0;
  for (uint64_t x = 0; x + 16 <= length;) {
    const uint8_t* p = a + x;
    uint64_t w[4];
    std::memcpy(w, p, 16);
    std::memcpy(w + 2, b + x, 16);
    // Both halves are tested in one branch. Only equality matters, so the words need no byte
    // swapping. Once this passes, has_constant and is_end of a hold for b as well, which is why
    // only a is decoded.
    if ((w[0] ^ w[2]) | (w[1] ^ w[3])) return false;
    uint64_t next = x + 16;
    if (has_constant(p)) {
      // Without constants to collect, a cut-off constant is no failure; the step below just ends
      // the loop.
      if (constants && (x + 32 > length || count >= kFpMaxConstants)) return false;
      // Counting goes on past 64 although offsets are no longer stored; the larger count sends the
      // end case to a second walk.
      if (count < 64) at[count] = uint32_t(x + 16);
      ++count;
      next = x + 32;
    }
    if (constants && is_end(p)) {
      if (count > 64) return fp_collect_constants(b, length, constants) == int(count);
      // Constants are read only after all instructions have matched, so a mismatch leaves the
      // caller's struct untouched.
      for (uint32_t i = 0; i < count; i++) read_constant(b + at[i], constants->v[i]);
      constants->count = count;
      return true;
    }
    x = next;
  }
  // Reaching this point means length ran out. A plain comparison has then matched throughout and
  // does not stop at the end bit, while a collecting call needed that bit and fails.
  return !constants;
}

// 32-bit FNV-1a over the raw instruction bytes. A null program gives the starting value, and one
// without an end bit gives the hash of all that was walked.
uint32_t fp_microcode_hash(const uint8_t* bytes, uint32_t length) {
  uint32_t h = 0x811C9DC5u;
  if (!bytes) return h;
  for (uint64_t x = 0; x + 16 <= length;) {
    const uint8_t* p = bytes + x;
    for (int i = 0; i < 16; ++i) {
      h ^= p[i];
      h *= 16777619u;
    }
    if (is_end(p)) break;
    // A flow instruction counts as 16 bytes here whatever its operand bits say, whereas
    // fp_program_hash goes by has_constant alone, so the two walks are not interchangeable.
    x += (!is_flow(p) && has_constant(p)) ? 32 : 16;
  }
  return h;
}

int fp_translate(const uint8_t* bytes, uint32_t length, uint32_t shader_control, uint32_t cube_mask, char* text,
                 uint32_t capacity) {
  return fp_to_hlsl(bytes, length, shader_control, cube_mask, text, capacity, false, nullptr);
}

int fp_translate_with_constants(const uint8_t* bytes, uint32_t length, uint32_t shader_control,
                                uint32_t cube_mask, char* text, uint32_t capacity, uint32_t* constant_count) {
  return fp_to_hlsl(bytes, length, shader_control, cube_mask, text, capacity, true, constant_count);
}

// Answers the number of instructions translated, or -1. Buffered text declares a constant buffer
// and needs a well-formed program; the other form declares none. After -1 the buffer may hold a
// partial body.
int fp_to_hlsl(const uint8_t* bytes, uint32_t length, uint32_t shader_control, uint32_t cube_mask, char* text,
               uint32_t capacity, bool buffered, uint32_t* constant_count) {
  if (!bytes || !text || capacity == 0) return -1;
  text[0] = 0;

  // Units fetched with the expansion bit need the expansion function.
  bool expands = false;
  // Looks ahead for TEX, TXP, TXL or TXB with bit 21 of the first word set.
  for (uint64_t x = 0; x + 16 <= length;) {
    const uint8_t* p = bytes + x;
    uint32_t d = fp_word(p), op = (d >> 24) & 63;
    if (!is_flow(p) && ((d >> 21) & 1) && (op == 23 || op == 24 || op == 47 || op == 49)) expands = true;
    if (is_end(p)) break;
    x += has_constant(p) ? 32 : 16;
  }

  uint32_t count = 0;
  // Only the count is used from this pass, to size the buffer array, but it also rejects programs
  // with no end bit or a cut-off constant.
  if (buffered) {
    int n = fp_collect_constants(bytes, length, &fp_constant_scratch);
    if (n < 0) return -1;
    count = uint32_t(n);
  }
  if (constant_count) *constant_count = count;

  shader_text body(text, capacity, true);
  // Register fields are 6 bits wide: declare every register they can name, so no
  // program yields text that cannot compile.
  body.put("    float4 r[64]; float4 h[64];\n"
           "    [unroll] for (int _i = 0; _i < 64; _i++) { r[_i] = (float4)0; h[_i] = (float4)0; }\n"
           "    float4 cc0 = (float4)0; float4 cc1 = (float4)0;\n");

  FpWalk w;
  w.sink = &body;
  w.cube_mask = cube_mask;
  w.buffered = buffered;
  fp_debug_read();
  uint64_t debug_hash = 0;
  if (fp_debug_state.index >= 0) {
    debug_hash = fp_program_hash(bytes, length, kFpHashBasis);
    if (debug_hash == fp_debug_state.hash) {
      w.debug = true;
      w.debug_after = fp_debug_state.index;
      w.debug_due = w.debug_after == 0;
      w.debug_bank = fp_debug_state.reg[0];
      // strtoul stops at the point, so "h3.xy" gives 3; the suffix is handled separately.
      w.debug_reg = uint32_t(std::strtoul(fp_debug_state.reg + 1, nullptr, 10));
      if (w.debug_reg >= 48) w.debug_reg = 0;
      debug_suffix(fp_debug_state.reg, w.debug_suffix);
      // Declared ahead of the program's own text so that it is still in scope at the end, where it
      // replaces the output.
      body.put("    float4 _rsx_dbg = (float4)0;\n");
    }
  }

  int instructions = 0;
  for (uint64_t x = 0; x + 16 <= length;) {
    const uint8_t* p = bytes + x;
    // Goes before the instruction at x is emitted, or that instruction would land inside a block
    // that ends at x. Offsets are bytes and include the constants.
    fp_close_blocks_at(w, x);
    uint32_t words[4] = {fp_word(p), fp_word(p + 4), fp_word(p + 8), fp_word(p + 12)};
    float constant[4] = {0, 0, 0, 0};
    bool with_constant = has_constant(p);
    // A constant cut off by the end of the bytes stays at zero, and next then lies past length and
    // ends the loop.
    if (with_constant && x + 32 <= length) read_constant(p + 16, constant);
    uint64_t next = x + (with_constant ? 32 : 16);
    fp_emit_instruction(w, words, with_constant ? constant : nullptr, next);
    if (w.failed) return -1;
    ++instructions;
    if (is_end(p)) break;
    x = next;
  }
  // The output code below has to stand at function level, outside any block the program left open.
  fp_close_all_blocks(w);

  bool half;
  // All bits of the sentinel are set, including 0x40 and 0x0E, so it is tested before any bit is
  // read. Without a register value, the half bank is used only if it wrote output 0 and the full
  // bank did not. With one, 0x40 selects the full bank.
  if (shader_control == 0xFFFFFFFFu) half = w.written[1][0] && !w.written[0][0];
  else half = !(shader_control & 0x40);
  bool depth = shader_control != 0xFFFFFFFFu && (shader_control & 0x0E);
  uint32_t outputs = 1;
  // The highest output written decides the number: if 0 and 2 were written, outputs is 3 and
  // target 1 is returned as well.
  for (uint32_t k = 3; k > 0; --k)
    if (w.written[half][k]) {
      outputs = k + 1;
      break;
    }
  char bank = half ? 'h' : 'r';

  if (w.debug) {
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[RSX fp] RSX_FP_DEBUG %016llx: %s after instruction %ld%s\n",
                   (unsigned long long)fp_debug_state.hash, fp_debug_state.reg, long(w.debug_after),
                   w.debug_done ? "" : " not reached (program is shorter)");
    // Both banks are overwritten because output 0 may come from either, and this must precede the
    // output copies. Alpha is forced to 1.
    if (w.debug_done) body.put("    { float4 _d = _rsx_dbg; _d.w = 1.0; r[0] = _d; h[0] = _d; }\n");
  }

  bool structured = outputs > 1 || depth;
  if (structured) {
    body.put("    PSOutput _out;\n");
    // A NaN is not equal to itself, so the comparison turns each NaN component into 0 and keeps
    // the others.
    for (uint32_t k = 0; k < outputs; ++k)
      body.putf("    float4 _o%u = %c[%u];\n    _out.t%u = (_o%u == _o%u) ? _o%u : (float4)0;\n", k, bank,
                fp_output_register(half, k), k, k, k, k);
    // Depth is taken from r[1].z even when the colours come from the half bank.
    if (depth) body.put("    float _d = r[1].z;\n    _out.depth = (_d == _d) ? saturate(_d) : 0.0;\n");
    body.put("    return _out;\n}\n");
  } else {
    // The closing return and brace are the pattern fp_alpha_test_epilogue_impl looks for; keep
    // their spacing, and the expression within 95 characters.
    body.putf("    float4 _o = %c[0];\n    return (_o == _o) ? _o : (float4)0;\n}\n", bank);
  }
  if (body.failed) return -1;

  // Built after the body because the searches below declare only what the body mentions. At this
  // stage text holds the body alone.
  shader_text head(fp_header_text, kHeaderCapacity, true);
  head.put("struct PSInput {\n"
           "    float4 position : SV_POSITION;\n"
           "    float4 col0 : COLOR0;\n"
           "    float4 col1 : COLOR1;\n"
           "    float4 fog : FOG;\n");
  for (int i = 0; i < 8; ++i) head.putf("    float4 tc%d : TEXCOORD%d;\n", i, i);
  if (std::strstr(text, "input.tc8") || std::strstr(text, "input.tc9"))
    head.put("    float4 tc8:TEXCOORD8; float4 tc9:TEXCOORD9;\n");
  if (std::strstr(text, "input._rsx_front")) head.put("    bool _rsx_front : SV_IsFrontFace;\n");
  head.put("};\n");
  if (std::strstr(text, "_rsx_inv_w(")) head.put(kInvW);
  // In buffered form fp_alpha.y, when not zero, flips y, and fp_alpha.z is added to x and y. With
  // fp_alpha.y = 720 and fp_alpha.z = 0, y = 10.5 becomes 709.5.
  if (std::strstr(text, "_rsx_wpos(")) {
    if (buffered)
      head.put("#define _rsx_wpos(p) float4((p).x + fp_alpha.z, (fp_alpha.y != 0.0 ? fp_alpha.y - (p).y : (p).y) + "
               "fp_alpha.z, (p).z, (p).w)\n");
    else
      head.put("#define _rsx_wpos(p) (p)\n");
  }
  // One array cannot mix Texture2D and TextureCube, so any cube unit switches all 16 to separate
  // variables. fp_emit_texture_sample handles both spellings.
  if (cube_mask == 0) {
    head.put("Texture2D    rsx_tex[16] : register(t0);\n");
  } else {
    for (uint32_t u = 0; u < 16; ++u)
      head.putf("%s rsx_tex%u : register(t%u);\n", (cube_mask >> u) & 1 ? "TextureCube" : "Texture2D  ", u, u);
  }
  head.put("SamplerState rsx_samp[16] : register(s0);\n");
  // HLSL does not allow an empty array, hence at least one element. fp_alpha therefore sits after
  // max(count, 1) vectors: at byte 48 for 3 constants, and at byte 16 for none.
  if (buffered)
    head.putf("cbuffer PSConstants : register(b1) {\n    float4 fp_constants[%u];\n    float4 fp_alpha;\n};\n",
              count ? count : 1);
  if (expands) head.put(kExpandInput);
  if (w.pack_used) head.put(kPackFunctions);
  if (structured) {
    head.put("struct PSOutput {\n");
    for (uint32_t k = 0; k < outputs; ++k) head.putf("    float4 t%u : SV_TARGET%u;\n", k, k);
    if (depth) head.put("    float depth : SV_Depth;\n");
    head.put("};\nPSOutput main(PSInput input) {\n");
  } else {
    head.put("float4 main(PSInput input) : SV_TARGET {\n");
  }
  if (head.failed) return -1;
  if (uint64_t(head.length) + body.length + 1 > capacity) return -1;
  // The body is moved up first, with its terminator, because the header then overwrites the place
  // where it stood; the two ranges may overlap.
  std::memmove(text + head.length, text, body.length + 1);
  std::memcpy(text, fp_header_text, head.length);
  return instructions;
}

// Replaces the final return with a test and discard. Answers 1 when rewritten, 0 when func needs
// no test (0x207, always, among others) and -1 on failure; the text changes only on 1. Run it once
// per text, since a second run would declare _rsx_out again.
static int fp_alpha_test_epilogue_impl(char* text, uint32_t capacity, uint32_t func, const float* reference) {
  if (!text || capacity == 0) return -1;
  if (func < 0x200 || func > 0x206) return 0;
  const char* found = nullptr;
  // Helper functions in the header contain returns too, so the last one found is the one in main.
  for (const char* p = std::strstr(text, "    return "); p; p = std::strstr(p + 1, "    return ")) found = p;
  if (!found) return -1;
  const char* e = found + std::strlen("    return ");
  const char* stop = std::strstr(e, ";\n}\n");
  // expr has room for 95 characters and the terminator.
  if (!stop || stop == e || stop - e > 95) return -1;
  char expr[96];
  std::memcpy(expr, e, size_t(stop - e));
  expr[stop - e] = 0;
  bool structured = std::strstr(text, "struct PSOutput") != nullptr;
  static const char* const cmp[] = {"", "<", "==", "<=", ">", "!=", ">="};
  char test[64];
  if (func == 0x200) std::snprintf(test, sizeof test, "false");
  else std::snprintf(test, sizeof test, "%s.a %s _rsx_alpha_ref", structured ? "_rsx_out.t0" : "_rsx_out", cmp[func - 0x200]);
  char ref[48];
  // Nine significant digits are enough to reproduce any float exactly.
  if (reference) std::snprintf(ref, sizeof ref, "%.9g", double(*reference));
  else std::snprintf(ref, sizeof ref, "fp_alpha.x");
  char repl[600];
  int n = std::snprintf(repl, sizeof repl,
                        "    %s _rsx_out = %s;\n    const float _rsx_alpha_ref = %s;\n    if (!(%s)) discard;\n"
                        "    return _rsx_out;\n}\n",
                        structured ? "PSOutput" : "float4", expr, ref, test);
  if (n < 0 || n > 511) return -1;
  size_t at = size_t(found - text);
  if (at + size_t(n) + 1 > capacity) return -1;
  std::memcpy(text + at, repl, size_t(n) + 1);
  return 1;
}

int fp_alpha_test_epilogue(char* text, uint32_t capacity, uint32_t func, float reference) {
  return fp_alpha_test_epilogue_impl(text, capacity, func, &reference);
}

// The reference is read from fp_alpha.x, which only buffered text declares. It can then change
// without new shader text.
int fp_alpha_test_epilogue_dynamic(char* text, uint32_t capacity, uint32_t func) {
  return fp_alpha_test_epilogue_impl(text, capacity, func, nullptr);
}

namespace {

// Overwrites in place, so from and to must have the same length.
void replace_all(char* text, const char* from, const char* to) {
  size_t n = std::strlen(from);
  for (char* p = std::strstr(text, from); p; p = std::strstr(p + n, from)) std::memcpy(p, to, n);
}

// Scales the coordinate argument of every Sample call that starts with `prefix`;
// answers the insertions made, or -1.
int scale_calls(char* text, uint32_t capacity, const char* prefix, const char* scale) {
  int done = 0;
  size_t plen = std::strlen(prefix), slen = std::strlen(scale);
  for (char* p = std::strstr(text, prefix); p; p = std::strstr(p, prefix)) {
    // Every prefix passed in contains a parenthesis, so open is not null. The count of levels
    // skips over parentheses within the arguments.
    char* open = std::strchr(p, '(');
    int level = 0;
    char* q = open;
    for (; *q; ++q) {
      if (*q == '(') ++level;
      else if (*q == ')' && --level == 0) break;
    }
    if (!*q) return -1;
    size_t len = std::strlen(text);
    if (len + slen + 1 > capacity) return -1;
    // The factor goes just before the closing parenthesis, so the coordinate must be the last
    // argument and an expression the multiplication applies to as a whole. The tail moves with its
    // terminator.
    std::memmove(q + slen, q, size_t(text + len - q) + 1);
    std::memcpy(q, scale, slen);
    // Marks the call as done with a name of equal length, which keeps all offsets valid.
    std::memcpy(p, "rsx_TEX", 7);
    ++done;
    // The search resumes inside the arguments, so a nested call on the same unit is scaled too.
    p += plen;
  }
  return done;
}

}  // namespace

// Turns texel coordinates into normalised ones and answers the number of calls scaled. For a 1280
// by 720 texture, x = 640 times 0.00078125 gives 0.5. On -1, factors already inserted remain, so
// the text has to be generated afresh.
int fp_emit_texture_sample(char* text, uint32_t capacity, uint32_t unit_mask, const FpTextureSize sizes[16],
                           uint32_t excluded_mask, uint32_t third_dim_mask) {
  if (!text || !unit_mask) return 0;
  if (!sizes) return -1;
  int total = 0;
  for (uint32_t n = 0; n < 16; ++n) {
    if (!((unit_mask >> n) & 1) || ((excluded_mask >> n) & 1)) continue;
    const FpTextureSize& s = sizes[n];
    // A unit without a size is left unscaled, which also avoids dividing by zero.
    if (!s.width || !s.height) continue;
    char scale[96];
    if (((third_dim_mask >> n) & 1) && s.depth)
      std::snprintf(scale, sizeof scale, " * float3(%.9g, %.9g, %.9g)", 1.0 / s.width, 1.0 / s.height,
                    1.0 / s.depth);
    else
      std::snprintf(scale, sizeof scale, " * float2(%.9g, %.9g)", double(1.0f / float(s.width)),
                    double(1.0f / float(s.height)));
    char prefix[48];
    int unit_done = 0;
    for (int form = 0; form < 2; ++form) {
      std::snprintf(prefix, sizeof prefix, form ? "rsx_tex%u.Sample(rsx_samp[%u]," : "rsx_tex[%u].Sample(rsx_samp[%u],",
                    n, n);
      int r = scale_calls(text, capacity, prefix, scale);
      if (r < 0) {
        // HLSL is case-sensitive, so the marks must be undone on the failure path as well.
        replace_all(text, "rsx_TEX", "rsx_tex");
        return -1;
      }
      unit_done += r;
    }
    replace_all(text, "rsx_TEX", "rsx_tex");
    total += unit_done;
  }
  return total;
}

// The format is the surface colour format of register 0x208: 11 four 16-bit floats,
// 12 four 32-bit floats, 13 one 32-bit float; every other one has 8-bit components.
float rsx_component_to_float(uint32_t value, uint32_t format) {
  if (format == 11) {
    uint32_t h = value & 0xFFFF;
    uint32_t sign = (h >> 15) << 31, exp = (h >> 10) & 31, mant = h & 0x3FF;
    uint32_t bits;
    if (exp == 31) {
      // Infinity and NaN keep their payload, moved up to the float's wider mantissa.
      bits = sign | 0x7F800000u | (mant << 13);
    } else if (exp) {
      // 112 is the difference between the exponent biases, 127 and 15: 0x3C00 has exponent 15,
      // which becomes 127, giving 1.0.
      bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (!mant) {
      bits = sign;
    } else {
      // Subnormal half: normalise into a float.
      int e = -1;
      // Shifts until the implied leading bit appears. A mantissa of 1 takes ten shifts, leaving e
      // at 9 and the exponent at 103, which is 2^-24, the smallest half.
      do {
        ++e;
        mant <<= 1;
      } while (!(mant & 0x400));
      bits = sign | (uint32_t(112 - e) << 23) | ((mant & 0x3FF) << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  if (format == 12 || format == 13) {
    float f;
    std::memcpy(&f, &value, 4);
    return f;
  }
  return float(value & 0xFF) / 255.0f;
}

// Answers 1 when the rounded length fits at start, 0 when it does not fit there but would in an
// empty window, and -1 when it cannot fit or an argument is missing. The outputs are written only
// on 1.
int fp_fit_range_rounded(uint32_t start, uint32_t window_end, uint32_t length, uint32_t* out_start,
                         uint32_t* out_length) {
  // Done in 64 bits, since a length near the 32-bit limit would otherwise wrap to 0.
  uint64_t rounded = (uint64_t(length) + 255) & ~uint64_t(255);
  if (!rounded || !out_start || !out_length) return -1;
  if (rounded > window_end) return -1;
  // start is compared first because the unsigned subtraction would wrap. With window_end 1024 and
  // length 100, rounded to 256, start 768 fits exactly and 769 does not.
  if (start > window_end || window_end - start < rounded) return 0;
  *out_start = start;
  *out_length = uint32_t(rounded);
  return 1;
}

// Same answers as fp_fit_range_rounded, but the length must already be a multiple of 256; any
// other gives -1 instead of being rounded.
int fp_fit_range_256(uint32_t start, uint32_t window_end, uint32_t length, uint32_t* out_start) {
  if (!length || (length & 255) || length > window_end || !out_start) return -1;
  if (start > window_end || window_end - start < length) return 0;
  *out_start = start;
  return 1;
}
