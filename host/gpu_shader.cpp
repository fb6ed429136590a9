// HLSL to SPIR-V through glslang's C++ API, the register and location rules applied
// to its output, and the container around it.
#include "host/gpu_shader.h"

// Debian's glslang is built with its HLSL front end; its headers need to be told.
#ifndef ENABLE_HLSL
#define ENABLE_HLSL 1
#endif

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/libspirv.hpp>
#include <xxhash.h>

#include <cctype>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

namespace {

// glslang numbers the bindings of each class from its own base; the class is then
// recovered from the number and moved into its own descriptor set.
constexpr uint32_t kClassBase = 1000;
// The stamp is stored with its terminating zero and compared byte for byte, so changing this text
// makes containers that carry the old stamp fail to parse.
constexpr char kStamp[] = "tarnwheel hlsl 1 (glslang 12)";

// glslang's process-wide setup must come before the first shader is parsed, and several threads
// may reach the compiler at once.
std::once_flag g_glslang_once;

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}
// Builds the value from single bytes, lowest first, so p needs no alignment. The reflection chunk
// depends on that: its unpadded strings shift the fields that follow them.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void set32(uint8_t* p, uint32_t x) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(x >> (8 * i));
}

// The cast to uint8_t matters: std::toupper is undefined for the negative values a signed char
// gives above 127.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}
// "TEXCOORD3" -> ("TEXCOORD", 3); no digits: index 0.
void split_semantic(const std::string& full, std::string* name, uint32_t* index) {
  // Scans back from the end, so only the trailing run of digits becomes the index: "Tex2Coord10"
  // gives ("TEX2COORD", 10).
  size_t n = full.size();
  while (n > 0 && std::isdigit(uint8_t(full[n - 1]))) n--;
  *name = upper(full.substr(0, n));
  *index = n < full.size() ? uint32_t(std::strtoul(full.c_str() + n, nullptr, 10)) : 0;
}

// SPIR-V packs text four bytes to a word, lowest byte first. Decoding stops at the first zero byte
// or after the given words, so an unterminated string cannot read past its instruction.
std::string spirv_string(const uint32_t* w, size_t words) {
  std::string s;
  for (size_t i = 0; i < words; i++)
    for (int b = 0; b < 4; b++) {
      char c = char(w[i] >> (8 * b));
      if (!c) return s;
      s += c;
    }
  return s;
}

// Moves every resource into its class's set with binding = register, gives the
// varyings their semantic's location, and reads back what the container reflects.
void apply_rules(std::vector<uint32_t>& spv, uint32_t stage, GpuShaderReflection* refl) {
  std::map<uint32_t, uint32_t> storage;       // variable id -> storage class
  std::map<uint32_t, std::string> semantic;   // id -> semantic text
  std::map<uint32_t, size_t> location_word;   // id -> index of the Location literal
  // These word indexes stay valid because the function overwrites literals in place and never
  // changes the module's length.
  std::map<uint32_t, size_t> binding_word, set_word;
  std::map<uint32_t, uint32_t> var_type, pointee, array_len_id, constant;
  // The module starts with a five-word header. After it, each instruction's first word holds the
  // opcode in the low half and the length in words in the high half. A zero length would loop
  // forever and an overlong one would read past the end, so both stop the walk.
  for (size_t i = 5; i < spv.size();) {
    uint32_t op = spv[i] & 0xFFFF, len = spv[i] >> 16;
    if (len == 0 || i + len > spv.size()) break;
    if (op == 59 && len >= 4) {
      storage[spv[i + 2]] = spv[i + 3];
      var_type[spv[i + 2]] = spv[i + 1];
    }
    if (op == 32 && len >= 4) pointee[spv[i + 1]] = spv[i + 3];       // OpTypePointer
    if (op == 28 && len >= 4) array_len_id[spv[i + 1]] = spv[i + 3];  // OpTypeArray
    if (op == 43 && len >= 4) constant[spv[i + 2]] = spv[i + 3];      // OpConstant
    if (op == 71 && len >= 4) {  // OpDecorate id decoration literal
      uint32_t id = spv[i + 1], dec = spv[i + 2];
      if (dec == 30) location_word[id] = i + 3;
      if (dec == 33) binding_word[id] = i + 3;
      if (dec == 34) set_word[id] = i + 3;
    }
    if (op == 5632 && len >= 4 && spv[i + 2] == 5635) semantic[spv[i + 1]] = spirv_string(&spv[i + 3], len - 3);
    i += len;
  }
  refl->stage = stage;
  for (auto& [id, w] : binding_word) {
    uint32_t b = spv[w];
    // Binding 2005 splits into class 2 and register 5, so the variable lands in set 2 at binding
    // 5. The split needs registers below 1000; a larger one would count into the next class.
    uint32_t cls = b / kClassBase, reg = b % kClassBase;
    if (cls > kRegU) continue;
    spv[w] = reg;
    auto s = set_word.find(id);
    if (s != set_word.end()) spv[s->second] = cls;
    // An array of resources takes as many registers as it has elements.
    uint32_t count = 1;
    // The element count is three lookups away: the variable's type is a pointer, its pointee may
    // be an array, and the array names its length by the id of a constant. If a link is missing,
    // the count stays 1. An array of four textures at register 2 is reported as register 2, count
    // 4.
    auto t = var_type.find(id);
    if (t != var_type.end()) {
      auto pt = pointee.find(t->second);
      if (pt != pointee.end()) {
        auto arr = array_len_id.find(pt->second);
        if (arr != array_len_id.end() && constant.count(arr->second)) count = constant[arr->second];
      }
    }
    refl->resources.push_back({cls, reg, count});
  }
  for (auto& [id, sc] : storage) {
    // Varyings are what the vertex stage writes (storage class 3, Output) and the pixel stage
    // reads (storage class 1, Input).
    bool varying = (stage == 0 && sc == 3) || (stage == 1 && sc == 1);
    auto sem = semantic.find(id);
    auto loc = location_word.find(id);
    // Built-ins such as the position have no Location decoration, so they are neither moved nor
    // reflected.
    if (sem == semantic.end() || loc == location_word.end()) continue;
    std::string name;
    uint32_t index;
    split_semantic(sem->second, &name, &index);
    // Vertex inputs keep the location the compiler gave them; it is reported with the semantic so
    // that a vertex layout can be matched to it.
    if (stage == 0 && sc == 1) refl->inputs.push_back({name, index, spv[loc->second]});
    if (varying) {
      // Both stages compute the number from the semantic alone, so separately compiled shaders
      // agree: TEXCOORD3 becomes 6 on either side. A semantic without a fixed place that the
      // compiler put at 1 becomes 33.
      int l = gpu_semantic_location(name, index);
      // Other semantics keep the compiler's order, above the fixed ones.
      spv[loc->second] = l >= 0 ? uint32_t(l) : 32 + spv[loc->second];
    }
  }
}

// The platform draws points one pixel wide; Vulkan reads the size from the vertex
// shader, which must then write it: an output of 1.0 stored at every return of the
// entry point.
void add_point_size(std::vector<uint32_t>& spv) {
  uint32_t entry = 0, float_type = 0, out_ptr = 0;
  size_t entry_at = 0, first_type = 0, first_function = 0, annotations_end = 0;
  // The first pass only collects ids and positions, so the early returns leave the module as it
  // was.
  for (size_t i = 5; i < spv.size();) {
    uint32_t op = spv[i] & 0xFFFF, len = spv[i] >> 16;
    if (len == 0 || i + len > spv.size()) return;
    if (op == 15 && !entry_at) {  // OpEntryPoint model id name interface...
      entry_at = i;
      entry = spv[i + 2];
    }
    if (op == 71 && len >= 4 && spv[i + 2] == 11 && spv[i + 3] == 1) return;  // already written
    // Ends up just past the last decoration before the first type. SPIR-V's layout puts
    // annotations ahead of types, so the new decoration has to go in at that point.
    if ((op == 71 || op == 72 || op == 5632) && !first_type) annotations_end = i + len;
    if (op >= 19 && op <= 39 && !first_type) first_type = i;
    if (op == 22 && len == 3 && spv[i + 2] == 32) float_type = spv[i + 1];
    // Looks for an existing pointer to a 32-bit float in the Output class. A type is declared
    // before it is used, so float_type is already known when such a pointer appears.
    if (op == 32 && len == 4 && spv[i + 2] == 3 && float_type && spv[i + 3] == float_type) out_ptr = spv[i + 1];
    if (op == 54 && !first_function) first_function = i;
    i += len;
  }
  if (!entry_at || !first_function || !annotations_end) return;
  // Word 3 of the header is the id bound, one above the largest id in use, so taking an id means
  // using the bound and raising it. This is a reference into spv: the new ids must be taken before
  // the header is copied into out.
  uint32_t& bound = spv[3];
  std::vector<uint32_t> types;
  // SPIR-V forbids declaring the same float type twice, so a new one is added only when the module
  // has none.
  if (!float_type) {
    float_type = bound++;
    types.insert(types.end(), {(3u << 16) | 22, float_type, 32});
  }
  if (!out_ptr) {
    out_ptr = bound++;
    types.insert(types.end(), {(4u << 16) | 32, out_ptr, 3, float_type});
  }
  uint32_t one = bound++, var = bound++;
  // 0x3F800000 is the bit pattern of 1.0f. The constant and the Output variable come after the
  // types they refer to, since declarations must precede their use.
  types.insert(types.end(), {(4u << 16) | 43, float_type, one, 0x3F800000u, (4u << 16) | 59, out_ptr, var, 3});
  // Rebuild: entry point with the new interface variable, the decoration, the new
  // types before the functions, and the store before each return of the entry.
  std::vector<uint32_t> out(spv.begin(), spv.begin() + 5);
  uint32_t current_function = 0;
  for (size_t i = 5; i < spv.size();) {
    uint32_t op = spv[i] & 0xFFFF, len = spv[i] >> 16;
    // Just before the first function, the module's own types have been declared, so the new
    // pointer can refer to an existing float type.
    if (i == first_function) out.insert(out.end(), types.begin(), types.end());
    if (op == 54) current_function = spv[i + 2];
    // Helper functions return too, so the store is limited to the entry point's body. It goes
    // before the return because nothing may follow a block's terminator.
    if ((op == 253 || op == 254) && current_function == entry) out.insert(out.end(), {(3u << 16) | 62, var, one});
    if (i == entry_at) {
      // The length sits in the high half of the first word and grows by one for the appended
      // variable id. An output missing from the entry point's interface list would make the module
      // invalid.
      out.push_back(((len + 1) << 16) | op);
      out.insert(out.end(), spv.begin() + i + 1, spv.begin() + i + len);
      out.push_back(var);
    } else {
      out.insert(out.end(), spv.begin() + i, spv.begin() + i + len);
    }
    i += len;
    // i has already moved past the copied instruction, so this matches once, directly after the
    // last annotation.
    if (i == annotations_end) out.insert(out.end(), {(4u << 16) | 71, var, 11, 1});
  }
  spv.swap(out);
}

// The terminating zero is part of the bytes, so the blob is one byte longer than the text and can
// be read as a C string.
GpuBlob* text_blob(const std::string& s) {
  auto* b = new GpuBlob;
  b->bytes.assign(s.begin(), s.end());
  b->bytes.push_back(0);
  return b;
}

// The order is stage, resource count, three words per resource, input count, then length, text,
// index and location per input. reflection_read must follow the same order. Constant buffer sizes
// are not written; gpu_container_read works them out from the code.
std::vector<uint8_t> reflection_bytes(const GpuShaderReflection& r) {
  std::vector<uint8_t> v;
  put32(v, r.stage);
  put32(v, uint32_t(r.resources.size()));
  for (auto& x : r.resources) {
    put32(v, x.reg_class);
    put32(v, x.reg);
    put32(v, x.count);
  }
  put32(v, uint32_t(r.inputs.size()));
  for (auto& x : r.inputs) {
    put32(v, uint32_t(x.semantic.size()));
    v.insert(v.end(), x.semantic.begin(), x.semantic.end());
    put32(v, x.index);
    put32(v, x.location);
  }
  return v;
}

bool reflection_read(const uint8_t* p, size_t n, GpuShaderReflection* r) {
  size_t at = 0;
  auto take = [&](uint32_t* x) {
    if (at + 4 > n) return false;
    *x = get32(p + at);
    at += 4;
    return true;
  };
  uint32_t count;
  // A resource takes 12 bytes, so a count above n / 12 cannot be genuine. Checking it before the
  // resize keeps a damaged count from causing a huge allocation: 120 bytes allow at most 10
  // entries.
  if (!take(&r->stage) || r->stage > 2 || !take(&count) || count > n / 12) return false;
  r->resources.resize(count);
  for (auto& x : r->resources)
    if (!take(&x.reg_class) || !take(&x.reg) || !take(&x.count) || x.reg_class > kRegU || x.count == 0 ||
        x.count > 1024 || x.reg + x.count > 1024)
      return false;
  // The same bound holds for inputs, because one with an empty name still takes 12 bytes: length,
  // index and location.
  if (!take(&count) || count > n / 12) return false;
  r->inputs.resize(count);
  for (auto& x : r->inputs) {
    uint32_t len;
    // at never exceeds n here, so the subtraction cannot wrap, whereas at + len could on a 32-bit
    // size_t.
    if (!take(&len) || len > n - at) return false;
    x.semantic.assign(reinterpret_cast<const char*>(p + at), len);
    at += len;
    if (!take(&x.index) || !take(&x.location)) return false;
  }
  // Leftover bytes count as an error, so the chunk must be exactly as long as its contents.
  return at == n;
}

// The bytes of each constant buffer (a uniform block of the constant-buffer set, by
// binding): the end of its last member, arrays and matrices by their strides, rounded
// up to a whole register. Blocks with a type the walk does not size are left out.
void constant_buffer_bytes(const std::vector<uint32_t>& spv, GpuShaderReflection* refl) {
  // a is the bit width of a scalar and otherwise the id of the element type. b is a plain count
  // for vectors and matrices, but for arrays it is the id of the constant that holds the length.
  struct Type {
    uint32_t op = 0, a = 0, b = 0;  // scalar width; vector / matrix / array element and count
    std::vector<uint32_t> members;
  };
  std::map<uint32_t, Type> types;
  std::map<uint32_t, uint32_t> constant, array_stride, binding, set, pointee, var_type;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> offset, matrix_stride;
  std::map<std::pair<uint32_t, uint32_t>, bool> row_major;
  std::vector<uint32_t> uniforms;
  for (size_t i = 5; i < spv.size();) {
    const uint32_t op = spv[i] & 0xFFFF, len = spv[i] >> 16;
    if (len == 0 || i + len > spv.size()) return;
    const uint32_t* w = &spv[i];
    if ((op == 21 || op == 22) && len >= 3) types[w[1]] = {op, w[2], 0, {}};  // OpTypeInt, OpTypeFloat
    if ((op == 23 || op == 24 || op == 28) && len >= 4) types[w[1]] = {op, w[2], w[3], {}};
    if (op == 30) types[w[1]] = {op, 0, 0, std::vector<uint32_t>(w + 2, w + len)};  // OpTypeStruct
    if (op == 32 && len >= 4) pointee[w[1]] = w[3];
    if (op == 43 && len >= 4) constant[w[2]] = w[3];
    if (op == 59 && len >= 4 && w[3] == 2) uniforms.push_back(w[2]), var_type[w[2]] = w[1];  // Uniform
    if (op == 71 && len >= 4) {
      if (w[2] == 6) array_stride[w[1]] = w[3];
      if (w[2] == 33) binding[w[1]] = w[3];
      if (w[2] == 34) set[w[1]] = w[3];
    }
    if (op == 72 && len >= 4) {  // OpMemberDecorate struct member decoration
      // Offset (35), MatrixStride (7) and RowMajor (4) belong to a struct member, not to its type,
      // so they are keyed by struct id and member index. The same matrix type can be laid out
      // differently in two structs.
      const std::pair<uint32_t, uint32_t> m{w[1], w[2]};
      if (w[3] == 35 && len >= 5) offset[m] = w[4];
      if (w[3] == 7 && len >= 5) matrix_stride[m] = w[4];
      if (w[3] == 4) row_major[m] = true;
    }
    i += len;
  }
  // Bytes of a type (0: not sized); a member's matrix stride and order when it is one.
  std::function<uint64_t(uint32_t, uint32_t, bool, int)> size_of = [&](uint32_t id, uint32_t mstride, bool rows,
                                                                        int depth) -> uint64_t {
    auto t = types.find(id);
    // Zero means "not sized" and makes the enclosing struct zero as well. The depth limit ends the
    // recursion on types nested too deeply.
    if (t == types.end() || depth > 16) return 0;
    const Type& x = t->second;
    switch (x.op) {
      case 21:
      case 22: return x.a / 8;
      case 23: return size_of(x.a, 0, false, depth + 1) * x.b;
      case 24: {  // columns of a column type
        auto col = types.find(x.a);
        if (col == types.end() || col->second.op != 23) return 0;
        // The stride separates columns, or rows when the member is row-major. With three columns
        // of four components and a stride of 16, that is 48 bytes by column and 64 by row.
        if (mstride) return uint64_t(mstride) * (rows ? col->second.b : x.b);
        return size_of(x.a, 0, false, depth + 1) * x.b;
      }
      case 28: {
        auto n = constant.find(x.b);
        auto st = array_stride.find(id);
        if (n == constant.end()) return 0;
        // The declared stride includes the padding between elements: four floats with a stride of
        // 16 take 64 bytes, not 16. Matrix stride and order are passed on because an array of
        // matrices carries them on the member.
        return uint64_t(n->second) * (st != array_stride.end() ? st->second : size_of(x.a, mstride, rows, depth + 1));
      }
      case 30: {
        uint64_t end = 0;
        for (uint32_t m = 0; m < x.members.size(); m++) {
          auto o = offset.find({id, m});
          if (o == offset.end()) return 0;
          auto ms = matrix_stride.find({id, m});
          const uint64_t bytes = size_of(x.members[m], ms != matrix_stride.end() ? ms->second : 0,
                                         row_major.count({id, m}) != 0, depth + 1);
          if (!bytes) return 0;
          // Takes the furthest end, not the last member's, because offsets need not rise in
          // declaration order.
          end = std::max(end, o->second + bytes);
        }
        return end;
      }
      default: return 0;
    }
  };
  for (uint32_t v : uniforms) {
    auto b = binding.find(v);
    auto s = set.find(v);
    auto pt = pointee.find(var_type[v]);
    // The set number equals the register class because apply_rules moved it there, so this walk
    // needs code that has been through that step.
    if (b == binding.end() || s == set.end() || s->second != kRegB || pt == pointee.end()) continue;
    // An array of blocks: each element is one block.
    uint32_t block = pt->second;
    auto t = types.find(block);
    if (t != types.end() && t->second.op == 28) block = t->second.a;
    // A 64-byte matrix followed by three floats at offset 64 ends at 76 and rounds up to 80. Zero
    // stays zero, so an unsized block is still recognised below.
    const uint64_t bytes = (size_of(block, 0, false, 0) + 15) & ~uint64_t(15);
    for (auto& r : refl->resources)
      if (r.reg_class == kRegB && r.reg == b->second && bytes && bytes <= 0xFFFFFFFFu) r.bytes = uint32_t(bytes);
  }
}

// Skips the four-byte tag and the 16-byte checksum itself. size must be at least 20, or the
// subtraction wraps; container_parse checks for 32 first.
XXH128_hash_t container_sum(const uint8_t* bytes, size_t size) { return XXH3_128bits(bytes + 20, size - 20); }

}  // namespace

// Expects the name in upper case, as split_semantic produces it. TEXCOORD0 to TEXCOORD15 take 3 to
// 18, after the two colours and the fog. A result of -1 means no fixed place, and apply_rules then
// puts the varying at 32 or above.
int gpu_semantic_location(const std::string& name, uint32_t index) {
  if (name == "COLOR" && index < 2) return int(index);
  if (name == "FOG") return 2;
  if (name == "TEXCOORD" && index < 16) return 3 + int(index);
  if (name == "ATTR" && index < 32) return int(index);
  return -1;
}

// Layout by byte offset: tag at 0, checksum at 4, version at 20, total size at 24, chunk count at
// 28, then the table of chunk offsets at 32. With three chunks, the first one starts at 44.
std::vector<uint8_t> gpu_container_write(const std::vector<uint32_t>& spirv, const GpuShaderReflection& refl) {
  std::vector<uint8_t> code(reinterpret_cast<const uint8_t*>(spirv.data()),
                            reinterpret_cast<const uint8_t*>(spirv.data() + spirv.size()));
  std::vector<uint8_t> rf = reflection_bytes(refl);
  std::vector<uint8_t> stamp(kStamp, kStamp + sizeof kStamp);
  const std::vector<uint8_t>* chunks[3] = {&code, &rf, &stamp};
  const char* tags[3] = {"SPRV", "RFLX", "STMP"};
  std::vector<uint8_t> out = {'D', 'X', 'B', 'C'};
  out.resize(20, 0);
  put32(out, 1);  // version
  put32(out, 0);  // total size, below
  put32(out, 3);
  size_t offsets_at = out.size();
  for (int i = 0; i < 3; i++) put32(out, 0);
  for (int i = 0; i < 3; i++) {
    // The offset is filled in when the chunk is about to be appended, since it depends on the
    // padded length of those before it. The size field holds the length without padding, so a
    // reader gets the exact reflection bytes.
    set32(&out[offsets_at + 4 * i], uint32_t(out.size()));
    out.insert(out.end(), tags[i], tags[i] + 4);
    put32(out, uint32_t(chunks[i]->size()));
    out.insert(out.end(), chunks[i]->begin(), chunks[i]->end());
    while (out.size() % 4) out.push_back(0);
  }
  set32(&out[24], uint32_t(out.size()));
  // The checksum covers the total size and the offset table, so it has to be computed after both
  // are filled in.
  XXH128_hash_t h = container_sum(out.data(), out.size());
  std::memcpy(&out[4], &h.low64, 8);
  std::memcpy(&out[12], &h.high64, 8);
  return out;
}

namespace {
// The container's structure, checksum and stamp; the code and reflection when asked.
bool container_parse(const void* bytes, size_t size, std::vector<uint32_t>* spirv, GpuShaderReflection* refl,
                     std::string* why) {
  auto fail = [&](const char* m) {
    if (why) *why = m;
    return false;
  };
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // The 32-byte minimum covers the fixed header, which makes the reads at 24 and 28 and the
  // checksum's subtraction valid.
  if (!p || size < 32 || std::memcmp(p, "DXBC", 4) != 0) return fail("not a shader container");
  if (get32(p + 24) != size) return fail("container size does not match its length");
  XXH128_hash_t h = container_sum(p, size);
  uint64_t lo, hi;
  std::memcpy(&lo, p + 4, 8);
  std::memcpy(&hi, p + 12, 8);
  if (lo != h.low64 || hi != h.high64) return fail("container checksum does not match");
  uint32_t count = get32(p + 28);
  if (count > 16 || 32 + size_t(count) * 4 > size) return fail("container chunk table out of range");
  bool have_code = false, have_refl = false;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t at = get32(p + 32 + 4 * i);
    // Comparing against size - at, rather than adding to at, keeps a huge offset or length from
    // wrapping past the check.
    if (at > size || size - at < 8) return fail("container chunk out of range");
    uint32_t len = get32(p + at + 4);
    if (len > size - at - 8) return fail("container chunk out of range");
    const uint8_t* body = p + at + 8;
    if (std::memcmp(p + at, "SPRV", 4) == 0) {
      // The code must be whole words and at least the five-word SPIR-V header.
      if (len % 4 || len < 20) return fail("SPIR-V chunk malformed");
      if (spirv) {
        // Copied into a vector of words because body may not be aligned for uint32_t. A later
        // failure leaves the outputs partly filled, so callers must not use them unless the result
        // is true.
        spirv->assign(len / 4, 0);
        std::memcpy(spirv->data(), body, len);
      }
      have_code = true;
    } else if (std::memcmp(p + at, "RFLX", 4) == 0) {
      // The reflection is checked even when the caller does not want it, so gpu_container_check
      // rejects the same malformed chunks as a full read.
      GpuShaderReflection scratch;
      GpuShaderReflection* r = refl ? refl : &scratch;
      *r = {};
      if (!reflection_read(body, len, r)) return fail("reflection chunk malformed");
      have_refl = true;
    } else if (std::memcmp(p + at, "STMP", 4) == 0) {
      if (len != sizeof kStamp || std::memcmp(body, kStamp, sizeof kStamp) != 0)
        return fail("container made by another compiler build");
    }
  }
  // A missing stamp is not an error here, only a differing one; gpu_container_current is what
  // insists on it. Chunks with other tags are skipped.
  if (!have_code || !have_refl) return fail("container lacks code or reflection");
  return true;
}
}  // namespace

const char* gpu_compiler_stamp() { return kStamp; }

// Checks structure, checksum and stamp without running the SPIR-V validator, so it costs less than
// gpu_container_read and proves less.
bool gpu_container_check(const void* bytes, size_t size, std::string* why) {
  return container_parse(bytes, size, nullptr, nullptr, why);
}

// spirv must not be null, because the validator reads the code from it; refl and why may be.
bool gpu_container_read(const void* bytes, size_t size, std::vector<uint32_t>* spirv, GpuShaderReflection* refl,
                        std::string* why) {
  if (!container_parse(bytes, size, spirv, refl, why)) return false;
  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
  std::string msg;
  tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* m) {
    // Keeps the first message and drops later ones.
    if (msg.empty()) msg = m;
  });
  // Ids are reported by number: building their friendly names costs more than the
  // rest of the validation.
  spvtools::ValidatorOptions options;
  options.SetFriendlyNames(false);
  if (!tools.Validate(spirv->data(), spirv->size(), options)) {
    if (why) *why = "SPIR-V validation failed: " + msg;
    return false;
  }
  // Runs after validation because the size walk relies on well-formed type instructions.
  if (refl) constant_buffer_bytes(*spirv, refl);
  return true;
}

// Does a full read, validation included. A differing stamp already fails there, so the loop below
// serves to turn away containers that have no stamp chunk.
bool gpu_container_current(const void* bytes, size_t size) {
  std::vector<uint32_t> spirv;
  GpuShaderReflection refl;
  if (!gpu_container_read(bytes, size, &spirv, &refl, nullptr)) return false;
  // The read checked the chunk table; find the stamp chunk.
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0, count = get32(p + 28); i < count; i++) {
    uint32_t at = get32(p + 32 + 4 * i);
    if (std::memcmp(p + at, "STMP", 4) == 0)
      return get32(p + at + 4) == sizeof kStamp && std::memcmp(p + at + 8, kStamp, sizeof kStamp) == 0;
  }
  return false;
}

// Both outputs are cleared before the arguments are checked, so after a failure code is null and
// errors holds text only where a message was produced. The two unnamed parameters are ignored.
GpuResult gpu_compile_hlsl(const char* text, size_t length, const char* source_name, const char* entry,
                           const char* profile, uint32_t, uint32_t, GpuBlob** code, GpuBlob** errors) {
  if (code) *code = nullptr;
  if (errors) *errors = nullptr;
  if (!text || !code || !entry || !profile) return kGpuInvalidArg;
  uint32_t stage;
  if (std::strncmp(profile, "vs_", 3) == 0)
    stage = 0;
  else if (std::strncmp(profile, "ps_", 3) == 0)
    stage = 1;
  else if (std::strncmp(profile, "cs_", 3) == 0)
    stage = 2;
  else {
    if (errors) *errors = text_blob(std::string("unsupported profile ") + profile);
    return kGpuInvalidArg;
  }
  std::call_once(g_glslang_once, [] { glslang::InitializeProcess(); });
  EShLanguage lang = stage == 0 ? EShLangVertex : stage == 1 ? EShLangFragment : EShLangCompute;
  glslang::TShader shader(lang);
  const char* strings[1] = {text};
  int lengths[1] = {int(length)};
  const char* names[1] = {source_name ? source_name : "shader"};
  shader.setStringsWithLengthsAndNames(strings, lengths, names, 1);
  // The pipeline names every stage's entry point "main", whatever the source calls it.
  shader.setEntryPoint("main");
  // This is the name looked up in the HLSL source; the module exports it under the name set above.
  shader.setSourceEntryPoint(entry);
  shader.setEnvInput(glslang::EShSourceHlsl, lang, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
  // Makes glslang write the semantics into the module as string decorations. Without them
  // apply_rules would find no semantics, leaving the inputs unreported and the varyings unmoved.
  shader.setEnvTargetHlslFunctionality1();
  shader.setHlslIoMapping(true);
  shader.setAutoMapBindings(true);
  shader.setAutoMapLocations(true);
  shader.setDxPositionW(true);
  // Each shift adds the class base to the register, which is the number apply_rules takes apart
  // again. Storage buffers and images share the UAV base because HLSL declares them all in u
  // registers.
  shader.setShiftBinding(glslang::EResUbo, kRegB * kClassBase);
  shader.setShiftBinding(glslang::EResTexture, kRegT * kClassBase);
  shader.setShiftBinding(glslang::EResSampler, kRegS * kClassBase);
  shader.setShiftBinding(glslang::EResUav, kRegU * kClassBase);
  shader.setShiftBinding(glslang::EResSsbo, kRegU * kClassBase);
  shader.setShiftBinding(glslang::EResImage, kRegU * kClassBase);
  EShMessages msgs = EShMessages(EShMsgSpvRules | EShMsgVulkanRules | EShMsgReadHlsl | EShMsgHlslOffsets);
  if (!shader.parse(GetDefaultResources(), 100, false, msgs)) {
    if (errors) *errors = text_blob(shader.getInfoLog());
    return kGpuFail;
  }
  // Declared after the shader so that it is destroyed first; glslang requires a program to go
  // before the shaders linked into it.
  glslang::TProgram program;
  program.addShader(&shader);
  // mapIO assigns the automatic bindings and locations, so it must run after the link and before
  // the SPIR-V is generated.
  if (!program.link(msgs) || !program.mapIO()) {
    if (errors) *errors = text_blob(program.getInfoLog());
    return kGpuFail;
  }
  std::vector<uint32_t> spv;
  glslang::SpvOptions opt;
  opt.generateDebugInfo = false;
  opt.disableOptimizer = true;
  glslang::GlslangToSpv(*program.getIntermediate(lang), spv, &opt);
  GpuShaderReflection refl;
  // The rules come before the container is written because they both change the code and fill in
  // the reflection stored beside it.
  apply_rules(spv, stage, &refl);
  if (stage == 0) add_point_size(spv);
  auto* blob = new GpuBlob;
  blob->bytes = gpu_container_write(spv, refl);
  *code = blob;
  return kGpuOk;
}
