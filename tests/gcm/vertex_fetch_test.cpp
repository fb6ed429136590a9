// Vertex fetch from the register file: the storage types against outside references
// (numpy's half floats, Python's struct), plans and windows, the frequency rule,
// bulk against per-vertex fetch, and the deduplication of vertex references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <bit>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "gcm/rsx_machine.h"
#include "gcm/vertex_fetch.h"
#include "tests/support/guest_fixture.h"

namespace {


// A vertex buffer the test resolver serves as RSX memory at offset 0 of either location;
// it records each request.
struct Memory {
  // Windows in a plan point into this buffer, so give it its final size before build() runs; a
  // later resize can move the storage.
  std::vector<uint8_t> bytes;
  struct Call {
    uint32_t location, offset, size;
  };
  // Holds refused requests as well as served ones, which lets a test check what range was asked
  // for.
  std::vector<Call> calls;
};
void* test_resolver(void* ctx, uint32_t location, uint32_t offset, uint32_t size) {
  auto* m = static_cast<Memory*>(ctx);
  m->calls.push_back({location, offset, size});
  // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits
  // and pass the check.
  if (uint64_t(offset) + size > m->bytes.size()) return nullptr;
  return m->bytes.data() + offset;
}

// The order in a test is registers first (array() or rsx_machine_write), then build(), then the
// fetch calls. The plan is packed from the registers inside build(), so a test that changes a
// register builds again.
struct Fetch : ::testing::Test {
  RsxMachine* m = nullptr;
  VertexFetchHeader header{};
  VertexFetchPlan plan{};
  Memory mem;
  void SetUp() override {
    // Another test may have left the variable set, as the half-float test does. Clearing the cache
    // makes the next lookup read the environment again.
    unsetenv("LD_FETCH_SCALAR");
    env_cache_reset();
    m = new RsxMachine;
    rsx_machine_init(m, nullptr);
  }
  void TearDown() override { delete m; }
  // Vertex array a: type, size, stride, frequency at byte offset off of location loc.
  void array(uint32_t a, uint32_t type, uint32_t size, uint32_t stride, uint32_t off, uint32_t freq = 0,
             uint32_t loc = 0) {
    // The fields are joined without masks, so size must stay below 16 and stride below 256 or they
    // spill into the next field. Type 2, size 1, stride 4, frequency 3 packs to 0x30412.
    rsx_machine_write(m, 0x1740 + 4 * a, type | size << 4 | stride << 8 | freq << 16);
    // Bit 31 carries the location and the rest the offset: offset 0x123 in location 1 is written
    // as 0x80000123.
    rsx_machine_write(m, 0x1680 + 4 * a, off | loc << 31);
  }
  // Each step uses the one before: the mask gives the header its slots, the registers and header
  // fill the plan, and the references decide which index range each window covers.
  void build(uint16_t mask, const std::vector<VertexRef>& refs) {
    rsx_fetch_plan_init(&header, mask);
    rsx_pack_draw_state(&plan, m, &header, test_resolver, &mem);
    rsx_fetch_reset(&plan, refs.data(), uint32_t(refs.size()));
  }
  std::vector<float> attr(uint32_t a, VertexRef r, int* ok = nullptr) {
    // The filler is a value no test expects, so a component the fetch leaves unwritten shows up in
    // a comparison.
    std::vector<float> v(4, -99.0f);
    int res = rsx_fetch_attribute(&plan, a, r, v.data());
    if (ok) *ok = res;
    return v;
  }
};

using F4 = std::vector<float>;

// Named by the process too: two runs of the suite on one machine must not share it.
std::string temp_file(const char* name) {
  return ::testing::TempDir() + "tw_vfetch_" + std::to_string(getpid()) + "_" + name;
}
std::vector<uint32_t> read_words(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A trailing partial word is dropped, and a file that cannot be opened gives an empty vector,
  // which the size checks in the callers catch.
  std::vector<uint32_t> w(b.size() / 4);
  std::memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}
// Runs a script with Debian's interpreter; it writes little-endian words to argv[1].
std::vector<uint32_t> python_words(const char* script, const char* name) {
  std::string py = temp_file((std::string(name) + ".py").c_str()), out = temp_file(name);
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before the interpreter opens it.
  std::ofstream(py) << script;
  std::string log;
  int rc = tw_test_run("/usr/bin/python3 " + tw_sh_quote(py) + " " + tw_sh_quote(out), &log);
  // An ASSERT cannot be used in a function that returns a value. Going on after a failure also
  // lets the two temporary files be removed.
  EXPECT_EQ(rc, 0) << log;
  auto w = read_words(out);
  std::remove(py.c_str());
  std::remove(out.c_str());
  return w;
}

}  // namespace

// Every half pattern, decoded one by one and in bulk, against numpy.float16 (with
// exponent-0 patterns taken as the signed zero subnormals flush to).
TEST_F(Fetch, halves_match_numpy_over_all_patterns_with_subnormals_flushed) {
  // Exponent bits 0x7C00 all clear means zero or subnormal. Those patterns keep just their sign,
  // moved from bit 15 to bit 31, so 0x8001 is expected as 0x80000000.
  const char* script = R"(import sys, numpy as np
h = np.arange(65536, dtype=np.uint32).astype(np.uint16)
bits = h.view(np.float16).astype(np.float32).view(np.uint32).copy()
zero = (h & 0x7C00) == 0
bits[zero] = (h[zero].astype(np.uint32) & 0x8000) << 16
open(sys.argv[1], 'wb').write(bits.astype('<u4').tobytes())
)";
  auto want = python_words(script, "half");
  ASSERT_EQ(want.size(), 65536u);
  mem.bytes.resize(65536 * 2);
  // Guest data is big-endian, so the high byte goes first: pattern 0x3C00 is stored as 3C 00 and
  // decodes to 1.0.
  for (uint32_t p = 0; p < 65536; p++) mem.bytes[2 * p] = uint8_t(p >> 8), mem.bytes[2 * p + 1] = uint8_t(p);
  array(0, 3, 1, 2, 0);
  std::vector<VertexRef> refs(65536);
  for (uint32_t p = 0; p < 65536; p++) refs[p] = {p, 0};
  // Both settings of the variable must give the same bits. The cache reset after setenv is what
  // makes the new setting visible.
  for (const char* scalar : {"0", "1"}) {
    setenv("LD_FETCH_SCALAR", scalar, 1);
    env_cache_reset();
    build(1, refs);
    std::vector<float> out(65536 * 4);
    ASSERT_EQ(rsx_fetch_vertices(&plan, refs.data(), 65536, out.data()), 1);
    for (uint32_t p = 0; p < 65536; p++) {
      float one[4];
      ASSERT_EQ(rsx_decode_attribute(3, 1, &mem.bytes[2 * p], one), 1);
      // Bits are compared instead of floats because a NaN never equals itself and -0.0 equals 0.0.
      ASSERT_EQ(std::bit_cast<uint32_t>(one[0]), want[p]) << std::hex << "pattern 0x" << p;
      ASSERT_EQ(std::bit_cast<uint32_t>(out[4 * p]), want[p]) << std::hex << "bulk, pattern 0x" << p << " scalar " << scalar;
      ASSERT_EQ(out[4 * p + 3], 1.0f);
    }
  }
}

// Signed 16-bit (types 1 and 5) over all patterns and bytes (types 4 and 7), against
// Python's struct for the integer and numpy's single-precision division.
TEST_F(Fetch, sixteen_bit_and_byte_types_match_struct) {
  // Each pattern adds two words, the normalized value and then the plain integer, so pattern p is
  // at 2 * p and byte p at 131072 + 2 * p. Nothing is clamped: 0x8000 normalizes to -32768 /
  // 32767, slightly below -1.
  const char* script = R"(import sys, struct, numpy as np
out = []
for p in range(65536):
    i = struct.unpack('>h', struct.pack('>H', p))[0]
    out += [np.float32(i) / np.float32(32767), np.float32(i)]
for p in range(256):
    b = struct.unpack('>B', bytes([p]))[0]
    out += [np.float32(b) / np.float32(255), np.float32(b)]
open(sys.argv[1], 'wb').write(np.array(out, dtype='<f4').tobytes())
)";
  auto want = python_words(script, "ints");
  ASSERT_EQ(want.size(), 65536u * 2 + 512);
  for (uint32_t p = 0; p < 65536; p++) {
    uint8_t b[2] = {uint8_t(p >> 8), uint8_t(p)};
    float v[4];
    ASSERT_EQ(rsx_decode_attribute(1, 1, b, v), 1);
    ASSERT_EQ(std::bit_cast<uint32_t>(v[0]), want[2 * p]) << p;
    ASSERT_EQ(rsx_decode_attribute(5, 1, b, v), 1);
    ASSERT_EQ(std::bit_cast<uint32_t>(v[0]), want[2 * p + 1]) << p;
  }
  for (uint32_t p = 0; p < 256; p++) {
    uint8_t b = uint8_t(p);
    float v[4];
    ASSERT_EQ(rsx_decode_attribute(4, 1, &b, v), 1);
    ASSERT_EQ(std::bit_cast<uint32_t>(v[0]), want[131072 + 2 * p]) << p;
    ASSERT_EQ(rsx_decode_attribute(7, 1, &b, v), 1);
    ASSERT_EQ(std::bit_cast<uint32_t>(v[0]), want[131072 + 2 * p + 1]) << p;
  }
  // Components come in order from the lowest address.
  uint8_t four[8] = {0x80, 0x00, 0x7F, 0xFF, 0x00, 0x01, 0xFF, 0xFF};
  float v[4];
  rsx_decode_attribute(5, 4, four, v);
  EXPECT_EQ(F4(v, v + 4), (F4{-32768.0f, 32767.0f, 1.0f, -1.0f}));
  // With size 3 the bytes 80 00 7F give 128, 0 and 127, and the missing fourth component takes its
  // default of 1.
  rsx_decode_attribute(7, 3, four, v);
  EXPECT_EQ(F4(v, v + 4), (F4{128.0f, 0.0f, 127.0f, 1.0f}));
}

TEST(FetchDecode, packed_11_11_10_and_floats_and_bad_input) {
  // The word holds x in bits 0 to 10, y in bits 11 to 21 and z in bits 22 to 31, all signed,
  // divided by 1023, 1023 and 511. The field 0x400 is -1024 and gives -1024 / 1023 without
  // clamping; all ones is -1 in each field.
  struct Case {
    uint32_t word;
    F4 want;
  } cases[] = {
      {0x3FF, {1.0f, 0, 0, 1.0f}},
      {0x400, {-1024.0f / 1023.0f, 0, 0, 1.0f}},
      {0x3FFu << 11, {0, 1.0f, 0, 1.0f}},
      {0x1FFu << 22, {0, 0, 1.0f, 1.0f}},
      {0x200u << 22, {0, 0, -512.0f / 511.0f, 1.0f}},
      {0xFFFFFFFF, {-1.0f / 1023.0f, -1.0f / 1023.0f, -1.0f / 511.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    uint8_t b[4] = {uint8_t(c.word >> 24), uint8_t(c.word >> 16), uint8_t(c.word >> 8), uint8_t(c.word)};
    for (uint32_t size : {1u, 4u}) {  // all four components whatever the size
      float v[4];
      ASSERT_EQ(rsx_decode_attribute(6, size, b, v), 1);
      EXPECT_EQ(F4(v, v + 4), c.want) << std::hex << c.word;
    }
  }
  uint8_t fl[8] = {0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0};
  float v[4];
  ASSERT_EQ(rsx_decode_attribute(2, 2, fl, v), 1);
  EXPECT_EQ(F4(v, v + 4), (F4{1.0f, -2.0f, 0, 1.0f}));
  // Size 0 with a valid type succeeds and gives the default vector, while types 0 and 8 and null
  // pointers below are refused with 0.
  EXPECT_EQ(rsx_decode_attribute(2, 0, fl, v), 1);
  EXPECT_EQ(F4(v, v + 4), (F4{0, 0, 0, 1.0f}));
  EXPECT_EQ(rsx_decode_attribute(0, 1, fl, v), 0);
  EXPECT_EQ(rsx_decode_attribute(8, 1, fl, v), 0);
  EXPECT_EQ(rsx_decode_attribute(2, 1, nullptr, v), 0);
  EXPECT_EQ(rsx_decode_attribute(2, 1, fl, nullptr), 0);
}

// The size field holds up to 15: the decode stops at four components.
TEST(FetchDecode, size_fifteen_gives_four_components) {
  // Fifteen floats take 60 bytes, so the source covers the full element even though four
  // components are wanted.
  std::vector<uint8_t> src(60);
  for (size_t i = 0; i < src.size(); i += 4) src[i] = 0x3F, src[i + 1] = 0x80;  // 1.0f each
  for (uint32_t type : {1u, 2u, 3u, 4u, 5u, 7u}) {
    // The upper four slots are guards: a decode that followed the size field past four components
    // would overwrite the -7 values.
    float v[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
    ASSERT_EQ(rsx_decode_attribute(type, 15, src.data(), v), 1);
    for (int i = 4; i < 8; i++) EXPECT_EQ(v[i], -7.0f) << "type " << type;
  }
  // The element size is not capped like the decode: 15 components of 4 bytes count as 60.
  EXPECT_EQ(rsx_attribute_element_bytes(2, 15), 60u);
}

TEST_F(Fetch, header_maps_slots_in_ascending_attribute_order) {
  // Mask 0x8009 has bits 0, 3 and 15 set, which gives three slots of four floats, or 48 bytes.
  rsx_fetch_plan_init(&header, 0x8009);
  EXPECT_EQ(header.slot_count, 3);
  EXPECT_EQ(header.vertex_bytes, 48u);
  EXPECT_EQ(header.slot_to_attribute[0], 0);
  EXPECT_EQ(header.slot_to_attribute[1], 3);
  EXPECT_EQ(header.slot_to_attribute[2], 15);
  EXPECT_EQ(header.attribute_to_slot[3], 1);
  // An attribute that is not in the mask is marked with 0xFF in place of a slot.
  EXPECT_EQ(header.attribute_to_slot[1], 0xFF);
}

TEST_F(Fetch, plan_defaults_attribute_three_to_white_and_others_to_the_immediate_value) {
  rsx_machine_write(m, 0x1E44, 0x40000000);  // attribute 1 = (2, 0, 0, 1)
  // No array has been set up, so all four attributes of mask 0xF come from their immediate values.
  build(0xF, {{0, 0}});
  EXPECT_EQ(attr(3, {0, 0}), (F4{1, 1, 1, 1}));
  EXPECT_EQ(attr(2, {0, 0}), (F4{0, 0, 0, 1}));
  EXPECT_EQ(attr(1, {0, 0}), (F4{2, 0, 0, 1}));
  // A value written for attribute 3 is kept.
  rsx_machine_write(m, 0x1E4C, 0x3F000000);
  build(0xF, {{0, 0}});
  // The written value replaces the white default as a whole: y and z drop from 1 to 0 instead of
  // staying white.
  EXPECT_EQ(attr(3, {0, 0}), (F4{0.5f, 0, 0, 1}));
  // Attribute records and the registers they come from.
  array(5, 2, 3, 0, 0x123, 7, 1);
  rsx_machine_write(m, 0x1738, 0x40);
  rsx_machine_write(m, 0x1FC0, 0x20);
  build(0x20, {{0, 0}});
  // Records are indexed by attribute number, not by slot; attribute 5 is in slot 0 here.
  const VertexFetchAttribute& a = plan.attributes[5];
  EXPECT_EQ(a.type, 2u);
  EXPECT_EQ(a.size, 3u);
  EXPECT_EQ(a.element_bytes, 12u);
  // A stride of 0 in the register means tightly packed, so the element size of 3 * 4 = 12 bytes is
  // used.
  EXPECT_EQ(a.effective_stride, 12u);
  EXPECT_EQ(a.frequency, 7u);
  EXPECT_EQ(a.offset, 0x123u);
  EXPECT_EQ(a.location, 1u);
  EXPECT_EQ(plan.base_offset, 0x40u);
  EXPECT_EQ(plan.frequency_mode, 0x20u);
}

// Element index by frequency: modulo and divide ignore the bias; frequency 1 in divide
// mode is an ordinary attribute.
TEST_F(Fetch, frequency_rule_picks_the_element) {
  // Element i holds the float i, so a fetched value directly names the element that was read.
  mem.bytes.resize(64 * 4);
  for (uint32_t i = 0; i < 64; i++) {
    uint32_t b = std::bit_cast<uint32_t>(float(i));
    for (int k = 0; k < 4; k++) mem.bytes[4 * i + k] = uint8_t(b >> (24 - 8 * k));
  }
  // For index 5 with bias 10, frequency 3 picks 5 % 3 = 2 in modulo mode and 5 / 3 = 1 in divide
  // mode, where an ordinary attribute reads 15. Frequency 0 is ordinary even with the modulo bit
  // set, and modulo 1 always gives 0.
  struct Case {
    uint32_t freq, modulo;
    uint32_t want[6];  // for indices 0..5 with bias 10
  } cases[] = {
      {3, 1, {0, 1, 2, 0, 1, 2}},
      {3, 0, {0, 0, 0, 1, 1, 1}},
      {1, 0, {10, 11, 12, 13, 14, 15}},
      {1, 1, {0, 0, 0, 0, 0, 0}},
      {0, 1, {10, 11, 12, 13, 14, 15}},
  };
  for (const Case& c : cases) {
    array(1, 2, 1, 4, 0, c.freq);
    array(0, 2, 1, 4, 0);
    // Bit a of this register selects modulo for attribute a, so the shift by 1 affects attribute 1
    // and leaves attribute 0 alone.
    rsx_machine_write(m, 0x1FC0, c.modulo << 1);
    std::vector<VertexRef> refs;
    for (uint32_t i = 0; i < 6; i++) refs.push_back({i, 10});
    build(3, refs);
    // Two attributes make eight floats per vertex, with attribute 1 starting at float 4.
    std::vector<float> out(6 * 8);
    ASSERT_EQ(rsx_fetch_vertices(&plan, refs.data(), 6, out.data()), 1);
    for (uint32_t i = 0; i < 6; i++) {
      EXPECT_EQ(out[8 * i + 4], float(c.want[i])) << "freq " << c.freq << " modulo " << c.modulo << " index " << i;
      EXPECT_EQ(attr(1, refs[i])[0], float(c.want[i]));
      EXPECT_EQ(out[8 * i], float(i + 10));  // attribute 0 is ordinary
    }
  }
}

TEST_F(Fetch, windows_resolve_once_per_draw_and_per_divided_attribute) {
  mem.bytes.resize(4096);
  array(0, 2, 2, 8, 0x100);
  array(1, 4, 4, 4, 0x800);
  array(2, 2, 1, 4, 0x400, 2);
  rsx_machine_write(m, 0x1738, 0x10);
  // The smallest and largest index set the range, whatever their order. Attribute 2 has frequency
  // 2, so its range runs from 3 / 2 = 1 to 9 / 2 = 4.
  build(7, {{3, 0}, {9, 0}, {5, 0}});
  ASSERT_EQ(mem.calls.size(), 3u);
  // Ordinary attributes share the index range 3..9; the divided one has 1..4.
  EXPECT_EQ(mem.calls[0].offset, 0x110u + 3 * 8);
  // A window spans six strides plus one element, 56 bytes, so it ends with the last element and
  // not with a full stride after it.
  EXPECT_EQ(mem.calls[0].size, 8u + 6 * 8);
  EXPECT_EQ(mem.calls[1].offset, 0x810u + 3 * 4);
  EXPECT_EQ(mem.calls[1].size, 4u + 6 * 4);
  EXPECT_EQ(mem.calls[2].offset, 0x410u + 1 * 4);
  EXPECT_EQ(mem.calls[2].size, 4u + 3 * 4);
  EXPECT_EQ(plan.attributes[2].first, 1u);
  EXPECT_EQ(plan.attributes[2].last, 4u);
  // An element outside the window is resolved on its own.
  mem.calls.clear();
  int ok;
  // Index 20 is beyond the window's last index 9, so exactly one 8-byte element is requested.
  attr(0, {20, 0}, &ok);
  EXPECT_EQ(ok, 1);
  ASSERT_EQ(mem.calls.size(), 1u);
  EXPECT_EQ(mem.calls[0].offset, 0x110u + 20 * 8);
  EXPECT_EQ(mem.calls[0].size, 8u);
  // No references: windows only cleared.
  mem.calls.clear();
  rsx_fetch_reset(&plan, nullptr, 0);
  EXPECT_TRUE(mem.calls.empty());
  EXPECT_EQ(plan.attributes[0].window, nullptr);
}

// An element that cannot be read gives the default, except for the position, whose
// failure fails the fetch. Ranges past 4 GiB are never resolved.
TEST_F(Fetch, unreadable_elements_and_ranges_past_four_gib) {
  mem.bytes.resize(256);
  array(0, 2, 4, 16, 0, 4);           // index modulo 4
  array(1, 2, 4, 16, 0x0FFFFFF0, 2);  // divided: no mask on the index
  // Bit 0 puts attribute 0 in modulo mode: 0xFFFFFFF0 % 4 is 0, so the position stays readable
  // while attribute 1 goes far out of range.
  rsx_machine_write(m, 0x1FC0, 1);
  rsx_machine_write(m, 0x1E44, 0x40400000);
  std::vector<VertexRef> refs = {{0, 0}, {0xFFFFFFF0u, 0}};
  build(3, refs);
  // Index 0xFFFFFFF0 divided by 2 and multiplied by the stride of 16 is 0x7FFFFFF80, past 4 GiB
  // even before the offset is added. The window cannot cover such a range and stays null.
  EXPECT_EQ(plan.attributes[1].window, nullptr);
  for (const Memory::Call& c : mem.calls) EXPECT_LE(uint64_t(c.offset) + c.size, 0x100000000ull);
  int ok;
  EXPECT_EQ(attr(1, refs[1], &ok), (F4{3, 0, 0, 1}));
  EXPECT_EQ(ok, 1);
  std::vector<float> out(2 * 8);
  EXPECT_EQ(rsx_fetch_vertices(&plan, refs.data(), 2, out.data()), 1);
  // Float 12 is x of attribute 1 in the second vertex: eight floats for the first vertex, then
  // four for attribute 0.
  EXPECT_EQ(out[12], 3.0f);
  // Attribute 0 beyond the buffer fails the fetch.
  array(0, 2, 4, 16, 0);
  // Index 100 times stride 16 is byte 1600, beyond the 256-byte buffer.
  VertexRef far{100, 0};
  build(3, {far});
  attr(0, far, &ok);
  EXPECT_EQ(ok, 0);
  std::vector<float> one(8);
  EXPECT_EQ(rsx_fetch_vertex(&plan, &far, one.data()), 0);
  EXPECT_EQ(rsx_fetch_vertices(&plan, &far, 1, one.data()), 0);
  // Bad arguments.
  EXPECT_EQ(rsx_fetch_vertex(nullptr, &far, one.data()), 0);
  EXPECT_EQ(rsx_fetch_vertices(&plan, nullptr, 1, one.data()), 0);
  // A count of zero succeeds before the pointers matter.
  EXPECT_EQ(rsx_fetch_vertices(&plan, nullptr, 0, nullptr), 1);
}

TEST_F(Fetch, inline_layout_offsets_stride_and_windows) {
  array(4, 0, 0, 32, 0);  // a stride but no attribute enabled
  EXPECT_EQ(rsx_vertex_attribute_offsets(m, nullptr), 0u);
  array(4, 0, 0, 0, 0);
  array(0, 2, 3, 0, 0);  // 12 bytes
  array(2, 4, 4, 0, 0);  // 4 bytes at 12
  array(5, 1, 2, 0, 0);  // 4 bytes at 16
  uint32_t off[16];
  // Offsets are a running sum over the enabled attributes: 0, then 12, then 16, for a total of 20.
  // A disabled attribute gets the sum reached so far, which is why entry 6 reads 20.
  EXPECT_EQ(rsx_vertex_attribute_offsets(m, off), 20u);
  EXPECT_EQ(off[0], 0u);
  EXPECT_EQ(off[2], 12u);
  EXPECT_EQ(off[5], 16u);
  EXPECT_EQ(off[6], 20u);
  array(2, 4, 4, 24, 0);  // a non-zero stride wins
  EXPECT_EQ(rsx_vertex_attribute_offsets(m, nullptr), 24u);
  array(2, 4, 4, 0, 0);
  // Disabled attributes (no type or no size) do not lend their stride.
  array(9, 0, 3, 64, 0);
  array(11, 2, 0, 48, 0);
  EXPECT_EQ(rsx_vertex_attribute_offsets(m, off), 20u);
  EXPECT_EQ(off[11], 20u);
  array(9, 0, 0, 0, 0);
  array(11, 0, 0, 0, 0);
  // Two vertices of 20 bytes.
  std::vector<uint8_t> data(40);
  // Position x is 1 or 2 by vertex. Byte 255 in type 4 and 0x7FFF in type 1 both normalize to 1.0,
  // and the remaining bytes stay 0.
  for (int v = 0; v < 2; v++) {
    uint32_t x = std::bit_cast<uint32_t>(float(v + 1));
    for (int k = 0; k < 4; k++) data[20 * v + k] = uint8_t(x >> (24 - 8 * k));
    data[20 * v + 12] = 255;
    data[20 * v + 16] = 0x7F, data[20 * v + 17] = 0xFF;
  }
  rsx_fetch_plan_init(&header, 0x25);
  rsx_pack_draw_state(&plan, m, &header, test_resolver, &mem);
  // This runs between packing and the reset, so the windows are laid over the inline data instead
  // of resolved memory.
  rsx_vertex_layout_setup(&plan, m, data.data(), uint32_t(data.size()));
  std::vector<VertexRef> refs = {{0, 0}, {1, 0}};
  rsx_fetch_reset(&plan, refs.data(), 2);
  EXPECT_EQ(plan.inline_stride, 20u);
  EXPECT_EQ(plan.attributes[0].last, 1u);
  std::vector<float> out(2 * 12);
  ASSERT_EQ(rsx_fetch_vertices(&plan, refs.data(), 2, out.data()), 1);
  // Mask 0x25 gives three slots, or twelve floats per vertex, so the second vertex has its
  // position at 12, attribute 2 at 16 and attribute 5 at 20.
  EXPECT_EQ(F4(out.begin() + 12, out.begin() + 16), (F4{2, 0, 0, 1}));
  EXPECT_EQ(out[16], 1.0f);
  EXPECT_EQ(out[20], 1.0f);
  EXPECT_TRUE(mem.calls.empty());  // inline data never asks the resolver
  // Past the data: the position fails; nothing is resolved from guest memory.
  VertexRef past{2, 0};
  std::vector<float> v(12);
  // Vertex 2 would start at byte 40, exactly where the data ends.
  EXPECT_EQ(rsx_fetch_vertex(&plan, &past, v.data()), 0);
  EXPECT_TRUE(mem.calls.empty());
  rsx_vertex_layout_setup(&plan, m, nullptr, 40);
  EXPECT_EQ(plan.inline_data, nullptr);
}

// Random plans and references: bulk fetch equals per-vertex fetch, in both decoding modes.
TEST_F(Fetch, bulk_equals_per_vertex_for_random_plans) {
  std::mt19937 rng(29);
  mem.bytes.resize(1 << 16);
  for (auto& b : mem.bytes) b = uint8_t(rng());
  uint32_t windows = 0;
  for (int round = 0; round < 200; round++) {
    // Each round skips some attributes at random; without a new initialization those would keep
    // the arrays of the previous round.
    rsx_machine_init(m, nullptr);
    // Bit 0 is forced on so that the position is part of each plan.
    uint16_t mask = uint16_t(rng() | 1);
    for (uint32_t a = 0; a < 16; a++) {
      if (rng() % 4 == 0) continue;
      array(a, rng() % 8, rng() % 16, rng() % 64, rng() % 0x8000, rng() % 3 ? 0 : rng() % 4);
      if (rng() % 3 == 0) rsx_machine_write(m, 0x1C00 + 16 * a + 4 * (rng() % 4), rng());
    }
    rsx_machine_write(m, 0x1FC0, rng());
    // Written last to replace the random array 0 with one that stays readable. The highest index
    // is 899 + 49 = 948, so the worst start is 4095 + 948 * 31 = 33483, well inside 65536 bytes.
    array(0, 1 + rng() % 7, 1 + rng() % 4, rng() % 32, rng() % 0x1000);
    std::vector<VertexRef> refs(1 + rng() % 300);
    for (auto& r : refs) r = {uint32_t(rng() % 900), rng() % 4 ? 0 : uint32_t(rng() % 50)};
    std::vector<float> modes[2];
    for (int scalar = 0; scalar < 2; scalar++) {
      setenv("LD_FETCH_SCALAR", scalar ? "1" : "0", 1);
      env_cache_reset();
      build(mask, refs);
      const uint32_t vb = header.vertex_bytes / 4;
      std::vector<float>& bulk = modes[scalar];
      bulk.assign(refs.size() * vb, -5.0f);
      std::vector<float> one(vb);
      int b = rsx_fetch_vertices(&plan, refs.data(), uint32_t(refs.size()), bulk.data());
      ASSERT_EQ(b, 1) << "round " << round;  // attribute 0 always lies in the buffer
      for (size_t k = 0; k < refs.size(); k++) {
        ASSERT_EQ(rsx_fetch_vertex(&plan, &refs[k], one.data()), 1);
        // Random data can decode to NaN, so the bytes are compared and not the float values.
        ASSERT_EQ(std::memcmp(one.data(), &bulk[k * vb], vb * 4), 0) << "round " << round << " vertex " << k;
      }
      for (uint32_t s = 0; s < header.slot_count; s++) windows += plan.attributes[header.slot_to_attribute[s]].window != nullptr;
    }
    ASSERT_EQ(std::memcmp(modes[0].data(), modes[1].data(), modes[0].size() * 4), 0) << "round " << round;
  }
  EXPECT_GT(windows, 400u);  // most attributes decode straight from their window
}

// Expected numbering: first sighting order.
std::vector<uint32_t> first_seen(const std::vector<VertexRef>& refs, uint32_t* unique) {
  // The key joins bias and index, so {5, 0} and {5, 1} count as different vertices. The map's size
  // before the insertion is the next free number, and try_emplace leaves the number of a known key
  // unchanged.
  std::map<uint64_t, uint32_t> seen;
  std::vector<uint32_t> remap;
  for (const VertexRef& r : refs) {
    auto [it, fresh] = seen.try_emplace(uint64_t(r.bias) << 32 | r.index, uint32_t(seen.size()));
    remap.push_back(it->second);
  }
  *unique = uint32_t(seen.size());
  return remap;
}

// One table object lives through a whole test, so capacities and generations carry over from one
// check to the next.
struct Dedup : ::testing::Test {
  VertexDedup d{};
  void TearDown() override { rsx_dedup_release(&d); }
  // The call rewrites the array in place, moving the unique references to its front. The untouched
  // copy is needed to prove that each position still leads back to its original index and bias.
  void check(std::vector<VertexRef> refs) {
    uint32_t want_unique;
    std::vector<uint32_t> want = first_seen(refs, &want_unique);
    std::vector<VertexRef> orig = refs;
    uint32_t unique = 0;
    ASSERT_EQ(rsx_expand_ranges(&d, refs.data(), uint32_t(refs.size()), &unique), 1);
    ASSERT_EQ(unique, want_unique);
    for (size_t i = 0; i < refs.size(); i++) {
      ASSERT_EQ(rsx_index_at(&d, uint32_t(i)), want[i]) << i;
      ASSERT_EQ(refs[want[i]].index, orig[i].index);
      ASSERT_EQ(refs[want[i]].bias, orig[i].bias);
    }
  }
};

TEST_F(Dedup, shared_references_collapse_in_first_seen_order) {
  std::vector<VertexRef> refs = {{5, 0}, {7, 0}, {5, 0}};
  uint32_t unique = 0;
  ASSERT_EQ(rsx_expand_ranges(&d, refs.data(), 3, &unique), 1);
  EXPECT_EQ(unique, 2u);
  EXPECT_EQ(rsx_index_at(&d, 0), 0u);
  EXPECT_EQ(rsx_index_at(&d, 1), 1u);
  EXPECT_EQ(rsx_index_at(&d, 2), 0u);
  EXPECT_EQ(refs[0].index, 5u);
  EXPECT_EQ(refs[1].index, 7u);
  // References that share one bias go through the direct table, so the hash table has not been
  // allocated yet.
  EXPECT_EQ(d.direct_capacity, 4096u);
  EXPECT_EQ(d.hash, nullptr);
  // Mixed biases take the hash table with the same numbering.
  std::vector<VertexRef> mixed = {{5, 1}, {7, 0}, {5, 1}};
  ASSERT_EQ(rsx_expand_ranges(&d, mixed.data(), 3, &unique), 1);
  EXPECT_EQ(unique, 2u);
  EXPECT_EQ(rsx_index_at(&d, 2), 0u);
  EXPECT_EQ(d.hash_capacity, 16u);
  // Beyond the remap capacity the position is its own answer.
  EXPECT_EQ(rsx_index_at(&d, 1000), 1000u);
  EXPECT_EQ(rsx_index_at(nullptr, 3), 3u);
}

TEST_F(Dedup, direct_and_hash_paths_agree_and_a_wide_spread_takes_the_hash) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; round++) {
    std::vector<VertexRef> refs(1 + rng() % 5000);
    // Odd rounds use the widest spread the direct table takes: 0x3FFFF needs 0x40000 entries.
    uint32_t spread = round % 2 ? 0x3FFFF : 300;
    uint32_t base = rng() % 100000;
    for (auto& r : refs) r = {uint32_t(base + rng() % (spread + 1)), 3};
    // Both ends are pinned so that the spread is exact and not left to the random draw.
    refs[0].index = base, refs.back().index = base + spread;
    check(refs);
    EXPECT_EQ(d.hash, nullptr);  // every round so far fit the direct table
  }
  EXPECT_EQ(d.direct_capacity, 0x40000u);  // doubled from 4096 to cover the spread
  // Indices 0 to 0x40000 would need one entry more than the direct table's limit, so this goes to
  // the hash table although the bias is shared.
  std::vector<VertexRef> wide = {{0, 0}, {0x40000, 0}, {0, 0}, {17, 0}};
  check(wide);
  EXPECT_EQ(d.hash_capacity, 16u);
  for (int round = 0; round < 20; round++) {
    std::vector<VertexRef> refs(1 + rng() % 5000);
    for (auto& r : refs) r = {uint32_t(rng() % 2000), uint32_t(rng() % 3)};
    check(refs);
  }
  EXPECT_GE(d.hash_capacity, 2u * 4000);
}

TEST_F(Dedup, generation_wrap_clears_the_tables) {
  check({{1, 0}, {2, 0}});
  // Forces the wrap on the next call. Entries of the first check left in the table could then look
  // current again, and index 2 would get its old number 1 instead of 0.
  d.direct_generation = 0xFFFFFFFF;
  check({{2, 0}, {1, 0}, {2, 0}});
  EXPECT_EQ(d.direct_generation, 1u);
  // The biases differ, so this and the next check use the hash table.
  check({{1, 5}, {2, 0}});
  d.hash_generation = 0xFFFFFFFF;
  check({{2, 0}, {1, 5}, {2, 0}});
  EXPECT_EQ(d.hash_generation, 1u);
  uint32_t unique = 9;
  EXPECT_EQ(rsx_expand_ranges(&d, nullptr, 0, &unique), 1);
  EXPECT_EQ(unique, 0u);
  EXPECT_EQ(rsx_expand_ranges(&d, nullptr, 1, &unique), 0);
  EXPECT_EQ(rsx_expand_ranges(nullptr, nullptr, 0, &unique), 0);
}

TEST(FetchPrimitive, triangles_table) {
  // Primitives 6, 7 and 8 report triangles without the flag, and primitive 5 reports what the flag
  // says. Primitives 1 and 10 are refused.
  struct Case {
    uint32_t prim, flag, result, out;
  } cases[] = {{6, 0, 1, 1}, {7, 0, 1, 1}, {8, 0, 1, 1}, {5, 1, 1, 1}, {5, 0, 1, 0}, {1, 1, 0, 0}, {10, 0, 0, 0}};
  for (const Case& c : cases) {
    // The start value 77 shows that the output is written on refusal too, where it becomes 0.
    uint32_t out = 77;
    EXPECT_EQ(uint32_t(rsx_primitive_is_triangles(c.prim, c.flag, &out)), c.result) << c.prim;
    EXPECT_EQ(out, c.out) << c.prim;
  }
  EXPECT_EQ(rsx_primitive_is_triangles(6, 0, nullptr), 0);
}

// The frame clock's resolver serves the fetch from local memory.
TEST_F(Fetch, guest_resolver_reads_local_memory) {
  tw_test_guest_space();
  // Location 0 is resolved relative to this address, so array offset 0x1000 reads the floats
  // written at 0xC0001000.
  gcm_state.config.local_address = 0xC0000000;
  for (uint32_t i = 0; i < 4; i++) guest_write32(0xC0001000 + 4 * i, std::bit_cast<uint32_t>(float(i) + 0.5f));
  array(0, 2, 2, 8, 0x1000);
  rsx_fetch_plan_init(&header, 1);
  rsx_pack_draw_state(&plan, m, &header, guest_addr_resolver, nullptr);
  std::vector<VertexRef> refs = {{1, 0}, {0, 0}};
  rsx_fetch_reset(&plan, refs.data(), 2);
  ASSERT_NE(plan.attributes[0].window, nullptr);
  std::vector<float> out(8);
  ASSERT_EQ(rsx_fetch_vertices(&plan, refs.data(), 2, out.data()), 1);
  // The output follows the order of the references: index 1 comes first with elements 2.5 and 3.5,
  // then index 0.
  EXPECT_EQ(out, (F4{2.5f, 3.5f, 0, 1, 0.5f, 1.5f, 0, 1}));
}
