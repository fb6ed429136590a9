// The register-file state machine: registers and write counts, the immediate formats
// in float form, the program store and constants, the hook calls and their order, the
// inline buffer, and the accessors against the register numbers they decode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/env.h"
#include "gcm/rsx_machine.h"
#include "tests/support/stderr_watch.h"

namespace {

using F4 = std::vector<float>;
// Register writes take raw 32-bit words, so float operands go in as their bit pattern: fb(3) is
// 0x40400000.
uint32_t fb(float f) { return std::bit_cast<uint32_t>(f); }

// What the hooks report: log holds one string per call in arrival order, while inline_bytes keeps
// just the most recent inline batch.
struct Calls {
  std::vector<std::string> log;
  std::vector<uint8_t> inline_bytes;
};
// Shared by every test in the file. SetUp assigns a fresh value to it and never replaces the
// object, so the address stored as the hook context stays valid.
Calls calls;

// Builds the hook table. The lambdas capture nothing and reach the recorder through the context
// pointer, so each one casts it back to Calls.
LiveDrawHooks recording_hooks() {
  LiveDrawHooks h{};
  h.context = &calls;
  h.clear = [](void* c, RsxMachine*, uint32_t v) { static_cast<Calls*>(c)->log.push_back("clear " + std::to_string(v)); };
  h.begin = [](void* c, RsxMachine*, uint32_t p) { static_cast<Calls*>(c)->log.push_back("begin " + std::to_string(p)); };
  h.end = [](void* c, RsxMachine*) { static_cast<Calls*>(c)->log.push_back("end"); };
  h.draw_arrays = [](void* c, RsxMachine*, uint32_t f, uint32_t n) {
    static_cast<Calls*>(c)->log.push_back("arrays " + std::to_string(f) + " " + std::to_string(n));
  };
  h.draw_indexed = [](void* c, RsxMachine*, uint32_t f, uint32_t n) {
    static_cast<Calls*>(c)->log.push_back("indexed " + std::to_string(f) + " " + std::to_string(n));
  };
  h.inline_array = [](void* c, RsxMachine*, const uint8_t* b, uint32_t n) {
    auto* k = static_cast<Calls*>(c);
    k->log.push_back("inline " + std::to_string(n));
    // assign replaces what an earlier batch left, and the bytes are copied during the call, so the
    // checks do not depend on how long the machine keeps its buffer.
    k->inline_bytes.assign(b, b + n);
  };
  h.flip = [](void* c, RsxMachine*, uint32_t v) { static_cast<Calls*>(c)->log.push_back("flip " + std::to_string(v)); };
  h.immediate_vertex = [](void* c, RsxMachine*) { static_cast<Calls*>(c)->log.push_back("vertex"); };
  return h;
}

struct Machine : ::testing::Test {
  // owner must stay declared before m: members are initialised in declaration order, and m takes
  // its value from owner.get().
  std::unique_ptr<RsxMachine> owner{new RsxMachine};
  RsxMachine* m = owner.get();
  // Also called by hand inside table loops, where it gives each row an empty log and a machine
  // back at its reset values.
  void SetUp() override {
    calls = Calls{};
    LiveDrawHooks h = recording_hooks();
    rsx_machine_init(m, &h);
  }
  void w(uint32_t method, uint32_t value) { rsx_machine_write(m, method, value); }
  // Returns the four components as one vector, so a single EXPECT_EQ compares them together and
  // prints them all on a mismatch.
  F4 attr(uint32_t a) {
    float v[4];
    rsx_machine_get_vertex_constant(m, a, v);
    return F4(v, v + 4);
  }
};

}  // namespace

TEST_F(Machine, reset_values_and_plain_registers) {
  EXPECT_EQ(rsx_machine_reg(m, 0x324), 0x01010101u);
  EXPECT_EQ(rsx_machine_reg(m, 0x1834), 0x901u);
  EXPECT_EQ(rsx_machine_get_zstencil_clear(m), 0xFFFFFF00u);
  EXPECT_EQ(rsx_machine_reg(m, 0x1D90), 0u);
  w(0x1D90, 0xFF00FF00);
  w(0x1D90, 0x11223344);
  EXPECT_EQ(rsx_machine_get_clear_color(m), 0x11223344u);
  // Two writes give a count of two although just the second value survives, so the count follows
  // writes and not changes.
  EXPECT_EQ(m->write_counts[0x1D90 / 4], 2u);
  // Subchannel bits index the register file too; the low two bits are ignored.
  w(0xE123, 7);
  // 0xE123 with its low two bits cleared is 0xE120. The 0xE000 part is kept, so the value does not
  // land in register 0x120.
  EXPECT_EQ(rsx_machine_reg(m, 0xE120), 7u);
  EXPECT_TRUE(calls.log.empty());
  // With no hook table the pointers must be null. The begin below still has to set in_begin,
  // because the batch state belongs to the machine and not to a hook.
  rsx_machine_init(m, nullptr);
  EXPECT_EQ(m->hooks.begin, nullptr);
  w(0x1808, 5);  // no hooks: nothing to call
  EXPECT_EQ(m->in_begin, 1u);
}

// Every write counts and stores its value; the blocks the vertex fetch, the texture
// units, the constants and the program store read move their own serials, and every
// other write but the draw's own methods moves the state serial.
TEST_F(Machine, each_write_counts_stores_and_moves_the_serial_of_its_block) {
  // The numbers are expected increases, not absolute serials. Method 0x1E40 is the row to note:
  // one word fills four components of an attribute and moves the vertex serial by 4, once per
  // component, and the state serial by 1.
  struct Case {
    uint32_t method;
    uint64_t vertex, texture, constant, program, state;
  } cases[] = {{0x1D90, 0, 0, 0, 0, 1}, {0x0304, 0, 0, 0, 0, 1}, {0x08E4, 0, 0, 0, 0, 1}, {0x1EA0, 0, 0, 0, 0, 1},
               {0x1830, 0, 0, 0, 0, 1}, {0x1680, 1, 0, 0, 0, 0}, {0x1744, 1, 0, 0, 0, 0}, {0x1FC0, 1, 0, 0, 0, 0},
               {0x1A00, 0, 1, 0, 0, 0}, {0x1B9C, 0, 1, 0, 0, 0}, {0x1840, 0, 1, 0, 0, 1}, {0x1C00, 1, 0, 0, 0, 0},
               {0x1F00, 0, 0, 1, 0, 0}, {0x0B80, 0, 0, 0, 1, 0}, {0x1E40, 4, 0, 0, 0, 1}, {0x1814, 0, 0, 0, 0, 0},
               {0x1818, 0, 0, 0, 0, 0}, {0x1824, 0, 0, 0, 0, 0}, {0x1E9C, 0, 0, 0, 0, 0}, {0x1EFC, 0, 0, 0, 0, 0},
               {0x1E94, 0, 0, 0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.method);
    // The machine is not reset between rows, so the serials are read before each write and
    // compared as differences.
    const uint64_t v = m->vertex_serial, t = m->texture_serial, k = m->constant_serial, p = m->program_serial,
                   s = m->state_serial;
    const uint32_t n = m->write_counts[c.method / 4];
    // The row order matters: 0x1F00 and 0x0B80 come before 0x1EFC and 0x1E9C, so both uploads
    // still use the reset load slots. After those two rows the load slots hold 0x3F000000, far
    // beyond either store.
    w(c.method, 0x3F000000);
    EXPECT_EQ(m->write_counts[c.method / 4], n + 1);
    EXPECT_EQ(rsx_machine_reg(m, c.method), 0x3F000000u);
    EXPECT_EQ(m->vertex_serial - v, c.vertex);
    EXPECT_EQ(m->texture_serial - t, c.texture);
    EXPECT_EQ(m->constant_serial - k, c.constant);
    EXPECT_EQ(m->program_serial - p, c.program);
    EXPECT_EQ(m->state_serial - s, c.state);
  }
}

TEST_F(Machine, methods_past_the_register_file_are_dropped_with_a_line) {
  // The watch has to start before the first write, or the early lines would escape it.
  tw_stderr_watch err;
  for (int i = 0; i < 10; i++) w(0x10000, 1);
  w(0xFFFFC, 1);
  std::string out = err.stop();
  EXPECT_NE(out.find("[rsx-dispatch] method 0x10000 (arg 0x00000001) out of range -- dropped\n"), std::string::npos);
  size_t n = 0;
  // Stepping p past the start of each match lets find reach the next one; without the p++ the loop
  // would stay on the same line for good.
  for (size_t p = 0; (p = out.find("[rsx-dispatch]", p)) != std::string::npos; p++) n++;
  // Eleven writes miss the register file but eight lines come out: the report is capped while the
  // dropping goes on.
  EXPECT_EQ(n, 8u);
  // An offset cut down to 16 bits would turn 0x10000 into register 0, so every count is checked to
  // show that nothing wrapped into the file.
  for (uint32_t i = 0; i < kRsxMachineRegs; i++) ASSERT_EQ(m->write_counts[i], 0u) << i;
}

// Each immediate format as float bits, with the write counts of the components it fills.
TEST_F(Machine, immediate_formats_convert_to_float) {
  // writes holds (method, value) pairs sent in order, and want is the attribute read back.
  // Components a format does not carry come back as 0, 0, 1 for y, z, w. In the row starting at
  // 0x1510 the fourth word, 9, is ignored and w stays 1.
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    uint32_t attribute;
    F4 want;
  } cases[] = {
      {{{0x1E44, 0x40000000}}, 1, {2, 0, 0, 1}},
      {{{0x1940, 0xFF000080}}, 0, {128.0f / 255.0f, 0, 0, 1}},
      {{{0x1944, 0x00FF7F01}}, 1, {1.0f / 255.0f, 127.0f / 255.0f, 1, 0}},
      {{{0x1888, fb(3)}, {0x188C, fb(-4)}}, 1, {3, -4, 0, 1}},
      {{{0x1510, fb(1)}, {0x1514, fb(2)}, {0x1518, fb(5)}, {0x151C, fb(9)}}, 1, {1, 2, 5, 1}},
      {{{0x1908, 0x8000FFFF}}, 2, {-1, -32768, 0, 1}},
      {{{0x1988, 0x00020001}, {0x198C, 0xFFFF7FFF}}, 1, {1, 2, 32767, -1}},
      {{{0x0A80, 0x80017FFF}, {0x0A84, 0x00000000}}, 0,
       {32767 * 3.0518509e-05f, -32767 * 3.0518509e-05f, 0, 0}},
      {{{0x1C10, fb(6)}, {0x1C1C, fb(7)}}, 1, {6, 0, 0, 7}},
  };
  // Packed words fill components from the low end. 0x00FF7F01 as bytes gives 1/255, 127/255, 1, 0.
  // 0x8000FFFF as two signed halves gives -1, then -32768. The 0x0A80 form scales its halves, so
  // 0x7FFF becomes about 1 and 0x8001 about -1.
  for (const Case& c : cases) {
    // Without a reset, components written by the row before would show up where this row expects
    // defaults.
    SetUp();
    for (auto [method, v] : c.writes) w(method, v);
    EXPECT_EQ(attr(c.attribute), c.want) << std::hex << c.writes[0].first;
    // The immediate register keeps the raw word it was given; the converted floats are stored
    // separately, in the block at 0x1C00.
    EXPECT_EQ(rsx_machine_reg(m, c.writes[0].first), c.writes[0].second);
  }
  // A converted write counts every component it filled.
  SetUp();
  w(0x1E44, 0x40000000);
  // Attribute n has its four floats at 0x1C00 + 16 * n, so attribute 1 starts at 0x1C10. The
  // single word at 0x1E44 set x and also wrote the defaults for y, z and w.
  for (uint32_t k = 0; k < 4; k++) EXPECT_EQ(m->write_counts[0x1C10 / 4 + k], 1u);
  // Two floats take 8 bytes per attribute, so 0x1894 - 0x1880 = 0x14 is attribute 2, word 1. Its y
  // is at 0x1C00 + 32 + 4 = 0x1C24, and z at 0x1C28 must stay uncounted.
  w(0x1894, fb(1));  // word 1 of the two-float form sets y only
  EXPECT_EQ(m->write_counts[0x1C28 / 4], 0u);
  EXPECT_EQ(m->write_counts[0x1C24 / 4], 1u);
  // All four words zero reads as (0, 0, 0, 1); past 15 likewise.
  EXPECT_EQ(attr(5), (F4{0, 0, 0, 1}));
  // Attribute 16 would start at 0x1D00, outside the sixteen attributes, so the accessor has to
  // answer with the default.
  EXPECT_EQ(attr(16), (F4{0, 0, 0, 1}));
}

TEST_F(Machine, last_word_of_attribute_zero_calls_the_vertex_hook_inside_a_batch) {
  // One register per immediate format, each being the word that completes attribute 0: for example
  // 0x1C0C is the fourth of four floats and 0x1508 the third of three.
  const uint32_t last_words[] = {0x1C0C, 0x1508, 0x1884, 0x1E40, 0x1900, 0x1940, 0x1984, 0x0A84};
  for (uint32_t r : last_words) w(r, 1);
  EXPECT_TRUE(calls.log.empty());  // no batch open
  w(0x1808, 4);
  for (uint32_t r : last_words) w(r, 1);
  // Earlier words of attribute 0, such as 0x1C08, and words of attribute 1, such as 0x1E44 or
  // 0x1C1C, must not finish a vertex, so the log stays at eight.
  for (uint32_t r : {0x1C08u, 0x1500u, 0x1880u, 0x1E44u, 0x1904u, 0x1980u, 0x0A80u, 0x1C1Cu}) w(r, 1);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"begin 4", "vertex", "vertex", "vertex", "vertex", "vertex", "vertex",
                                                  "vertex", "vertex"}));
}

TEST_F(Machine, program_store_advances_after_word_three) {
  w(0x1E9C, 10);
  // Sixteen words are four instructions: word i goes to slot 10 + i / 4, lane i % 4, and the load
  // register moves from 10 to 14.
  for (uint32_t i = 0; i < 16; i++) w(0xB80 + 4 * i, 100 + i);
  EXPECT_EQ(rsx_machine_reg(m, 0x1E9C), 14u);
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(m->transform_program[10 + i / 4][i % 4], 100 + i);
  // A run longer than the window of 32 words keeps going through the slots.
  w(0x1E9C, 543);
  // 0xBF0 to 0xBFC are the last four words of the window, sent twice. The first pass fills slot
  // 543, the last one in the store, and advances the load to 544; the second pass has nowhere to
  // go.
  for (uint32_t i = 0; i < 8; i++) w(0xBF0 + 4 * (i % 4), 200 + i);
  // Reading 203 and not 207 shows that the second pass did not overwrite the last slot.
  EXPECT_EQ(m->transform_program[543][3], 203u);
  EXPECT_EQ(rsx_machine_reg(m, 0x1E9C), 544u);  // the second instruction had no slot
  // The register file still takes the word that the program store refused.
  EXPECT_EQ(rsx_machine_reg(m, 0xBFC), 207u);
}

TEST_F(Machine, constants_load_at_the_unadvanced_slot) {
  w(0x1EFC, 508);
  // The slot comes from the load register plus the position in the window: 0x1F10 is word 4, so it
  // is slot 508 + 1, lane 0, and 0x1F1C is word 7, lane 3 of the same slot.
  w(0x1F10, 0x11);
  w(0x1F1C, 0x22);
  EXPECT_EQ(m->transform_constants[509][0], 0x11u);
  EXPECT_EQ(m->transform_constants[509][3], 0x22u);
  // Unlike the program store, loading constants leaves the load register alone, so the next window
  // word is still counted from 508.
  EXPECT_EQ(rsx_machine_reg(m, 0x1EFC), 508u);
  w(0x1EFC, 511);
  w(0x1F10, 0x33);
  // 511 + 1 is slot 512, one past the end. The whole store is scanned to show that the word was
  // dropped and not put in some other slot.
  for (uint32_t s = 0; s < 512; s++) ASSERT_NE(m->transform_constants[s][0], 0x33u);
  EXPECT_EQ(rsx_machine_reg(m, 0x1F10), 0x33u);
  // A load slot near 2^32 does not wrap onto slot 0.
  w(0x1EFC, 0xFFFFFFFF);
  // This word asks for one slot above the load value, and in 32 bits 0xFFFFFFFF + 1 is 0. Slot 0
  // was never loaded in this test, so its 0 proves the write was refused.
  w(0x1F10, 0x44);
  EXPECT_EQ(m->transform_constants[0][0], 0u);
}

TEST_F(Machine, const_log_prints_the_chosen_slots) {
  setenv("RSX_CONST_LOG", "3,4", 1);
  // Environment values are cached, so the cache is dropped after each change; otherwise the switch
  // might not be seen here, or might still be on for a later test.
  env_cache_reset();
  tw_stderr_watch err;
  w(0x1EFC, 2);
  // From load slot 2 the four words reach slots 2, 3, 4 and 5. Slots 3 and 4 are the chosen ones,
  // at lanes y (0x1F14 is word 5) and z (0x1F28 is word 10).
  w(0x1F00, 1);
  w(0x1F14, 0xABCD);
  w(0x1F28, 2);
  w(0x1F30, 3);
  unsetenv("RSX_CONST_LOG");
  env_cache_reset();
  // The whole output is compared, so a line for slot 2 or 5, or any other text on stderr, fails
  // the test.
  EXPECT_EQ(err.stop(), "[const-load] c[3].y = 0x0000ABCD (method 0x1F14 id=2)\n"
                        "[const-load] c[4].z = 0x00000002 (method 0x1F28 id=2)\n");
}

TEST_F(Machine, batch_draw_flip_and_clear_hooks) {
  w(0x1808, 5);
  w(0x1818, 0x01020304);
  w(0x1818, 0x05060708);
  w(0x1818, 0x090A0B0C);
  // The top byte is the vertex count less one and the rest is the first vertex: 0x0200000A draws 3
  // from 10, and 0xFF000001 below draws 256 from 1.
  w(0x1814, 0x0200000A);
  w(0x1824, 0xFF000001);
  // A begin with value 0 ends the batch. It hands over the collected inline bytes first and calls
  // the end hook after that.
  w(0x1808, 0);
  w(0x1D94, 0xF3);
  w(0xE920, 1);
  w(0xE924, 2);
  w(0xE944, 3);
  w(0x0920, 4);  // not the flip: subchannel 0
  // The inline words were sent before the two draws, yet "inline 12" follows them, because the
  // words are collected until the batch ends.
  EXPECT_EQ(calls.log, (std::vector<std::string>{"begin 5", "arrays 10 3", "indexed 1 256", "inline 12", "end",
                                                  "clear 243", "flip 1", "flip 2", "flip 3"}));
  // Each word is stored high byte first, so 0x01020304 becomes 1, 2, 3, 4 whatever the byte order
  // of the host.
  EXPECT_EQ(calls.inline_bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(m->in_begin, 0u);
  // Ending the batch clears in_begin but leaves the primitive of the last begin in place.
  EXPECT_EQ(m->primitive, 5u);
  // Draws outside a batch still reach the hooks; an end without inline data calls no inline hook.
  calls.log.clear();
  w(0x1814, 0);
  w(0x1808, 0);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"arrays 0 1", "end"}));
  // A second begin restarts the batch and drops its inline bytes.
  calls.log.clear();
  w(0x1808, 1);
  w(0x1818, 1);
  w(0x1808, 2);
  w(0x1808, 0);
  // There is no "end" between the two begins and no "inline 4": the open batch is replaced without
  // being closed through the hooks.
  EXPECT_EQ(calls.log, (std::vector<std::string>{"begin 1", "begin 2", "end"}));
}

TEST_F(Machine, inline_overflow_drops_everything_collected) {
  w(0x1808, 5);
  // Fills the buffer to its last byte, which must still be accepted without a drop.
  for (uint32_t i = 0; i < kRsxInlineBytes / 4; i++) w(0x1818, i);
  EXPECT_EQ(m->inline_bytes, kRsxInlineBytes);
  EXPECT_EQ(m->inline_drops, 0u);
  // One more word does not fit: the buffer is emptied, one drop is counted, and the word itself is
  // lost too, since the size reads 0 afterwards.
  w(0x1818, 1);
  EXPECT_EQ(m->inline_bytes, 0u);
  EXPECT_EQ(m->inline_drops, 1u);
  // Collecting starts again from empty, so the batch ends with just these four bytes.
  w(0x1818, 0xAABBCCDD);
  w(0x1808, 0);
  EXPECT_EQ(calls.inline_bytes, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));
}

// The accessors decode the register numbers they are meant to: each row writes one
// register and reads the field it feeds.
TEST_F(Machine, accessors_read_the_fixed_registers) {
  // value goes into reg, then read fetches one decoded field that must equal want; field is the
  // label printed on a failure.
  struct Row {
    uint32_t reg, value, want;
    const char* field;
    uint32_t (*read)(const RsxMachine*);
  };
// Each macro expands to a lambda that calls an accessor and returns one member of the result. The
// unit index is pasted in as a literal, so nothing is captured and the lambda still converts to
// the plain function pointer in Row.
#define GET(T, call, f) [](const RsxMachine* m) { T r; call(m, &r); return r.f; }
#define SURF(f) GET(RsxSurfaceInfo, rsx_machine_get_surface, f)
#define VIEW(f) GET(RsxViewportInfo, rsx_machine_get_viewport, f)
#define IDX(f) GET(RsxIndexArrayInfo, rsx_machine_get_index_array, f)
#define ARR(i, f) [](const RsxMachine* m) { RsxVertexArrayInfo r; rsx_machine_get_vertex_array(m, i, &r); return r.f; }
#define TEX(i, f) [](const RsxMachine* m) { RsxTextureInfo r; rsx_machine_get_texture(m, i, &r); return r.f; }
#define VTX(i, f) [](const RsxMachine* m) { RsxVertexTextureInfo r; rsx_machine_get_vertex_texture(m, i, &r); return r.f; }
  // Where a word packs several fields, the same value is used for each of them. 0x12345672 holds
  // type 2, size 7, stride 0x56 and frequency 0x1234. Texture units are 0x20 apart, so 0x1A20 is
  // unit 1 and 0x1BE0 is unit 15.
  const Row rows[] = {
      {0x208, 0x1F, 0x1F, "color_format", SURF(color_format)},
      {0x208, 0xE0, 7, "depth_format", SURF(depth_format)},
      {0x208, 0xF00, 15, "surface_type", SURF(surface_type)},
      {0x208, 0xF000, 15, "antialias", SURF(antialias)},
      {0x200, 0x00200010, 0x10, "clip_x", SURF(clip_x)},
      {0x200, 0x00200010, 0x20, "clip_width", SURF(clip_width)},
      {0x204, 0x00400030, 0x30, "clip_y", SURF(clip_y)},
      {0x204, 0x00400030, 0x40, "clip_height", SURF(clip_height)},
      {0x210, 1, 1, "color_offset A", SURF(color_offset[0])},
      {0x218, 2, 2, "color_offset B", SURF(color_offset[1])},
      {0x288, 3, 3, "color_offset C", SURF(color_offset[2])},
      {0x28C, 4, 4, "color_offset D", SURF(color_offset[3])},
      {0x20C, 5, 5, "color_pitch A", SURF(color_pitch[0])},
      {0x21C, 6, 6, "color_pitch B", SURF(color_pitch[1])},
      {0x280, 7, 7, "color_pitch C", SURF(color_pitch[2])},
      {0x284, 8, 8, "color_pitch D", SURF(color_pitch[3])},
      {0x194, 0xFEED0001, 1, "color_in_main A", SURF(color_in_main[0])},
      {0x18C, 0xFEED0001, 1, "color_in_main B", SURF(color_in_main[1])},
      {0x1B4, 0xFEED0001, 1, "color_in_main C", SURF(color_in_main[2])},
      {0x1B8, 0xFEED0001, 1, "color_in_main D", SURF(color_in_main[3])},
      {0x194, 0xFEED0000, 0, "color_in_main A local", SURF(color_in_main[0])},
      {0x220, 9, 9, "color_target", SURF(color_target)},
      {0x214, 10, 10, "depth_offset", SURF(depth_offset)},
      {0x22C, 11, 11, "depth_pitch", SURF(depth_pitch)},
      {0x198, 0xFEED0001, 1, "depth_in_main", SURF(depth_in_main)},
      {0xA00, 0x03000002, 2, "viewport x", VIEW(x)},
      {0xA00, 0x03000002, 0x300, "viewport width", VIEW(width)},
      {0xA04, 0x05000004, 4, "viewport y", VIEW(y)},
      {0xA04, 0x05000004, 0x500, "viewport height", VIEW(height)},
      {0xA30, 12, 12, "scale x", VIEW(scale[0])},
      {0xA3C, 13, 13, "scale w", VIEW(scale[3])},
      {0xA20, 14, 14, "offset x", VIEW(offset[0])},
      {0xA2C, 15, 15, "offset w", VIEW(offset[3])},
      {0x1744, 0x12345672, 2, "array type", ARR(1, type)},
      {0x1744, 0x12345672, 7, "array size", ARR(1, size)},
      {0x1744, 0x12345672, 0x56, "array stride", ARR(1, stride)},
      {0x1744, 0x12345672, 0x1234, "array frequency", ARR(1, frequency)},
      {0x16BC, 0x80001234, 0x1234, "array offset", ARR(15, offset)},
      {0x16BC, 0x80001234, 1, "array location", ARR(15, location)},
      {0x1A20, 0x80000040, 0x40, "texture offset", TEX(1, offset)},
      {0x1A24, 0x00050212, 1, "texture in_main", TEX(1, in_main)},
      {0x1A24, 0x00050212, 2, "texture format", TEX(1, format)},
      {0x1A24, 0x00050212, 1, "texture dimension", TEX(1, dimension)},
      {0x1A24, 0x00050216, 1, "texture cube", TEX(1, cube_map)},
      {0x1A24, 0x00050212, 5, "texture mips", TEX(1, mip_levels)},
      {0x1A28, 16, 16, "texture address", TEX(1, address)},
      {0x1A2C, 0x80000000, 1, "texture enabled", TEX(1, enabled)},
      {0x1A2C, 0x80000000, 0x80000000, "texture control0", TEX(1, control0)},
      {0x1A30, 17, 17, "texture control1", TEX(1, control1)},
      {0x1A34, 18, 18, "texture filter", TEX(1, filter)},
      {0x1A38, 0x01000200, 0x100, "texture width", TEX(1, width)},
      {0x1A38, 0x01000200, 0x200, "texture height", TEX(1, height)},
      {0x1A3C, 19, 19, "texture border", TEX(1, border_color)},
      {0x1844, 0x30012345, 0x12345, "texture pitch", TEX(1, pitch)},
      {0x1844, 0x30012345, 0x300, "texture depth", TEX(1, depth)},
      {0x1BE0, 20, 20, "texture 15 offset", TEX(15, offset)},
      {0x1A2C, 0x80000000, 1u << 1, "enabled units (unit 1)", rsx_machine_texture_units},
      {0x1BEC, 0xC0000000, 1u << 15, "enabled units (unit 15)", rsx_machine_texture_units},
      {0x1A2C, 0x7FFFFFFF, 0, "enabled units (enable bit clear)", rsx_machine_texture_units},
      {0x960, 21, 21, "vertex texture offset", VTX(3, offset)},
      {0x964, 0x00030822, 1, "vertex texture in_main", VTX(3, in_main)},
      {0x964, 0x00030822, 8, "vertex texture format", VTX(3, format)},
      {0x964, 0x00030822, 2, "vertex texture dimension", VTX(3, dimension)},
      {0x964, 0x00030822, 3, "vertex texture mips", VTX(3, mip_levels)},
      {0x968, 22, 22, "vertex texture address", VTX(3, address)},
      {0x96C, 0x80000001, 1, "vertex texture enabled", VTX(3, enabled)},
      {0x970, 0x20000123, 0x123, "vertex texture pitch", VTX(3, pitch)},
      {0x970, 0x20000123, 0x200, "vertex texture depth", VTX(3, depth)},
      {0x974, 23, 23, "vertex texture filter", VTX(3, filter)},
      {0x978, 0x00400080, 0x40, "vertex texture width", VTX(3, width)},
      {0x978, 0x00400080, 0x80, "vertex texture height", VTX(3, height)},
      {0x97C, 24, 24, "vertex texture border", VTX(3, border_color)},
      {0x181C, 25, 25, "index address", IDX(address)},
      {0x1820, 0x1F, 15, "index location", IDX(location)},
      {0x1820, 0x10, 0, "index 16-bit", IDX(is_32bit)},
      {0x1820, 0x01, 1, "index 32-bit", IDX(is_32bit)},
      {0x1738, 26, 26, "vertex base", rsx_machine_reg_1738},
      {0x173C, 27, 27, "register 173C", rsx_machine_reg_173c},
      {0x1D60, 28, 28, "shader control", rsx_machine_get_shader_control},
      {0x1EA0, 29, 29, "vp start", rsx_machine_get_vp_start},
      {0x1DB0, 30, 30, "restart index", rsx_machine_get_restart_index},
      {0x8E4, 0x1002, 0x1000, "fragment program", [](const RsxMachine* m) { return rsx_machine_get_fragment_program(m, nullptr); }},
      {0x8E4, 0x1002, 1, "fragment in main", [](const RsxMachine* m) { uint32_t f; rsx_machine_get_fragment_program(m, &f); return f; }},
      {0x8E4, 0x1001, 0, "fragment local", [](const RsxMachine* m) { uint32_t f; rsx_machine_get_fragment_program(m, &f); return f; }},
  };
#undef GET
#undef SURF
#undef VIEW
#undef IDX
#undef ARR
#undef TEX
#undef VTX
  for (const Row& r : rows) {
    // From a fresh reset the expected value can come from this row's write alone and not from an
    // earlier row that fed the same field.
    SetUp();
    w(r.reg, r.value);
    EXPECT_EQ(r.read(m), r.want) << r.field << " from 0x" << std::hex << r.reg;
  }
}

TEST_F(Machine, antialias_modes_scale_the_clip) {
  struct Case {
    uint32_t mode, sx, sy;
  } cases[] = {{0, 1, 1}, {2, 1, 1}, {3, 2, 1}, {4, 2, 2}, {5, 2, 2}, {6, 1, 1}};
  for (const Case& c : cases) {
    // The mode sits in bits 12 and up, and the 8 in the low bits is a colour format that must come
    // back unchanged for every mode.
    w(0x208, c.mode << 12 | 8);
    w(0x200, 0x00640010);
    w(0x204, 0x00320008);
    RsxSurfaceInfo s;
    rsx_machine_get_surface(m, &s);
    EXPECT_EQ(s.sample_x, c.sx) << c.mode;
    EXPECT_EQ(s.sample_y, c.sy) << c.mode;
    // In mode 3, for instance, x goes from 0x10 to 0x20 and the width from 0x64 to 0xC8, while y
    // and height stay at 8 and 0x32.
    EXPECT_EQ(s.clip_x, 0x10u * c.sx);
    EXPECT_EQ(s.clip_width, 0x64u * c.sx);
    EXPECT_EQ(s.clip_y, 8u * c.sy);
    EXPECT_EQ(s.clip_height, 0x32u * c.sy);
    EXPECT_EQ(s.color_format, 8u);
  }
}

TEST_F(Machine, one_dimensional_vertex_textures_read_as_rows) {
  w(0x904, 0x00010110);  // unit 0: dimension 1, format 1
  // Width 0x40 and height 7. A one-dimensional texture reports dimension 2 and height 1, so the 7
  // is ignored here but returns once the cube bit is set below.
  w(0x918, 0x00400007);
  RsxVertexTextureInfo v;
  rsx_machine_get_vertex_texture(m, 0, &v);
  EXPECT_EQ(v.dimension, 2u);
  EXPECT_EQ(v.height, 1u);
  EXPECT_EQ(v.width, 0x40u);
  w(0x904, 0x00010114);  // a cube map keeps its dimension
  rsx_machine_get_vertex_texture(m, 0, &v);
  EXPECT_EQ(v.dimension, 1u);
  EXPECT_EQ(v.height, 7u);
  // The same format word in a fragment texture unit keeps dimension 1: the rewrite into a row
  // applies to vertex textures.
  w(0x1A04, 0x00010110);
  RsxTextureInfo t;
  rsx_machine_get_texture(m, 0, &t);
  EXPECT_EQ(t.dimension, 1u);
  // Unit 4 is past the last vertex texture. v still holds dimension 1 from the read above, so a 0
  // shows that the accessor cleared the struct and did not just return early.
  rsx_machine_get_vertex_texture(m, 4, &v);
  EXPECT_EQ(v.dimension, 0u);
  rsx_machine_get_texture(m, 16, &t);
  EXPECT_EQ(t.format, 0u);
  RsxVertexArrayInfo a;
  rsx_machine_get_vertex_array(m, 16, &a);
  EXPECT_EQ(a.type, 0u);
}

TEST_F(Machine, restart_rule) {
  // Restart needs the enable and an index that the index size can hold: 0x10000 can never occur
  // among 16-bit indices, so restart is off there but on with 32-bit ones.
  struct Case {
    uint32_t enable, index, is32, want;
  } cases[] = {{0, 0xFFFF, 1, 0}, {1, 0xFFFF, 0, 1}, {1, 0x10000, 0, 0}, {1, 0x10000, 1, 1}, {1, 0xFFFFFFFF, 1, 1}};
  for (const Case& c : cases) {
    w(0x1DAC, c.enable);
    w(0x1DB0, c.index);
    EXPECT_EQ(rsx_machine_restart_enabled(m, c.is32), c.want) << c.enable << " " << c.index << " " << c.is32;
  }
}
