// The method handler against a recording backend: the groups BEGIN pushes and their
// order, draws and clears, the program store and constants, textures, the back-end
// releases and the batch entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/guest_mem.h"
#include "gcm/gcm_state.h"
#include "gcm/rsx_backend.h"
#include "host/time.h"
#include "tests/gcm/gcm_test_util.h"

namespace {

// The starting depth of -1 and stencil of 999 are values the tested clear cannot deliver, so a
// clear that never arrives is noticed.
struct Recorder {
  std::vector<std::string> calls;
  float depth = -1;
  uint32_t stencil = 999, first = 0, count = 0, prim = 0;
  std::vector<uint32_t> units;
};
Recorder rec;

// Makes a callback that logs its group name and ignores the state it is handed, since these tests
// check which groups are pushed and in what order.
#define OP(name) [](void* c, const RsxState*) { static_cast<Recorder*>(c)->calls.push_back(name); }
// Filled by position, so the entries must follow the member order of RsxBackendOps; a shifted
// entry would log under the wrong name. The null entries leave those callbacks unset.
RsxBackendOps recording{
    &rec, nullptr, nullptr, nullptr, nullptr, nullptr,
    OP("render_target"), OP("viewport"), OP("blend"), OP("depth_stencil"), OP("color_mask"), OP("alpha_test"),
    OP("shader"), OP("vertex_attribs"),
    [](void* c, uint32_t, uint32_t, float d, uint8_t s) {
      auto* r = static_cast<Recorder*>(c);
      r->calls.push_back("clear");
      r->depth = d;
      r->stencil = s;
    },
    [](void* c, uint32_t p, uint32_t f, uint32_t n) {
      auto* r = static_cast<Recorder*>(c);
      r->calls.push_back("draw_arrays");
      r->prim = p, r->first = f, r->count = n;
    },
    [](void* c, uint32_t, uint32_t, uint32_t) { static_cast<Recorder*>(c)->calls.push_back("draw_indexed"); },
    [](void* c, uint32_t u, const RsxTextureUnit*) {
      static_cast<Recorder*>(c)->calls.push_back("bind_texture");
      static_cast<Recorder*>(c)->units.push_back(u);
    },
};
#undef OP

struct Methods : ::testing::Test {
  RsxState s;
  void SetUp() override {
    gcm_test::setup();
    rsx_state_reset(&s);
    // Assigning to rec keeps its address, which the ops table holds as its context.
    rec = Recorder{};
    rsx_set_backend(&recording);
  }
  // The backend is registered outside the state object, so it has to be taken out again or it
  // would outlive this test.
  void TearDown() override { rsx_set_backend(nullptr); }
  void m(uint32_t method, uint32_t value) { rsx_method(&s, method, value); }
};

// The order in which a BEGIN must push its groups. No texture bind is in it: a reset state has no
// texture unit waiting.
const std::vector<std::string> kAllGroups{"render_target", "viewport",   "blend",  "depth_stencil",
                                          "color_mask",    "alpha_test", "shader", "vertex_attribs"};

TEST_F(Methods, FirstBeginPushesEveryGroupInOrderThenNothing) {
  m(0x1808, 5);
  EXPECT_EQ(rec.calls, kAllGroups);
  EXPECT_EQ(s.primitive, 5u);
  EXPECT_EQ(s.begin_count, 1u);
  rec.calls.clear();
  // Value 0 closes the batch. The next BEGIN finds nothing changed since the first push and must
  // stay silent.
  m(0x1808, 0);
  m(0x1808, 5);
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(Methods, OnlyTheListedMethodsRaiseFlags) {
  // This BEGIN uses up the groups left pending by the reset, so what is pushed later comes from
  // the writes below.
  m(0x1808, 5);
  rec.calls.clear();
  // Six writes that must not cause a push by themselves; a backend sees their values no sooner
  // than some other write marks a group.
  for (auto [method, value] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0x8C0, 0x00100000}, {0x1830, 0x405}, {0x183C, 1}, {0xA20, 0x3F800000}, {0x20C, 64}, {0x1C00, 0}})
    m(method, value);
  m(0x1808, 5);
  EXPECT_TRUE(rec.calls.empty());
  m(0x344, 0x1E01);  // stencil
  m(0x1A04, 0x85);   // texture unit 0 format
  m(0x904, 0x85);    // a vertex unit: never bound
  m(0x1808, 5);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"depth_stencil", "bind_texture"}));
  // Both texture writes carry the same format word, yet one bind arrives, for unit 0 of the
  // fragment textures.
  EXPECT_EQ(rec.units, std::vector<uint32_t>{0});
}

TEST_F(Methods, ResetValues) {
  EXPECT_EQ(s.depth_func, 1u);
  EXPECT_EQ(s.cull_face, 1u);
  EXPECT_EQ(s.color_target, 1u);
  EXPECT_EQ(s.viewport_width, 1280u);
  EXPECT_EQ(s.viewport_height, 720u);
  EXPECT_EQ(s.scissor_width, 4096u);
  EXPECT_EQ(s.stencil_func, 0x207u);
  EXPECT_EQ(s.back_stencil_op_zpass, 0x1E00u);
  EXPECT_EQ(s.color_mask, 0x01010101u);
  EXPECT_EQ(s.shader_control, 0x40u);
  // Lane 3 starts at 1, so an attribute that is given no w still has a usable one.
  EXPECT_EQ(s.attrib_value[7][3], 1.0f);
  EXPECT_EQ(s.depth_range_max, 1.0f);
}

TEST_F(Methods, DrawsAndClears) {
  m(0x1808, 5);
  // The top byte is the count less one, so 2 in it means 3 vertices, starting at 16.
  m(0x1814, (2u << 24) | 16);
  EXPECT_EQ(rec.first, 16u);
  EXPECT_EQ(rec.count, 3u);
  EXPECT_EQ(rec.prim, 5u);
  // Depth is the upper 24 bits and stencil the low 8: 0xFFFFFF means 1.0, and the stencil is 0.
  m(0x1D8C, 0xFFFFFF00u);
  m(0x1D94, 0xF3);
  EXPECT_EQ(rec.depth, 1.0f);
  EXPECT_EQ(rec.stencil, 0u);
  rsx_set_backend(nullptr);
  m(0x1814, 0);  // no backend: nothing called, nothing crashes
}

TEST_F(Methods, ProgramStoreDropsPast16KiB) {
  // The load register counts instructions of four words, so 1020 is word 4080 and 16 words are
  // left up to 4096. Of the 20 sent, the last four are dropped.
  m(0x1E9C, 1020);
  for (uint32_t i = 0; i < 20; i++) m(0xB80 + 4 * (i % 32), i + 1);
  // The position is kept in bytes: 1024 instructions of 16 bytes are 0x4000, and it stops there.
  EXPECT_EQ(s.program_load_pos, 0x4000u);
  EXPECT_EQ(s.transform_program[4095], 16u);
  EXPECT_EQ(s.program_high_water, 0x4000u);
  EXPECT_EQ(s.program_changed, 1u);
}

TEST_F(Methods, ConstantsPastSlot511AreDroppedAndTheLoadSlotStays) {
  m(0x1EFC, 510);
  // Twelve words from slot 510 would cover slots 510, 511 and 512. The last four have no slot and
  // must not widen the dirty range beyond 511.
  for (uint32_t i = 0; i < 12; i++) m(0x1F00 + 4 * i, 100 + i);
  EXPECT_EQ(s.transform_constants[510][0], 100u);
  EXPECT_EQ(s.transform_constants[511][3], 107u);
  EXPECT_EQ(s.transform_constant_load, 510u);
  EXPECT_EQ(s.constants_dirty_min, 510u);
  EXPECT_EQ(s.constants_dirty_max, 511u);
  EXPECT_EQ(s.constants_dirty_valid, 1u);
}

TEST_F(Methods, BatchEntryMatchesWordByWord) {
  std::vector<uint8_t> words(4 * 9);
  for (uint32_t i = 0; i < 9; i++) {
    // The batch entry reads its words high byte first, so they are swapped on the host. Word 0 is
    // the load slot, 7, and the other eight are the data of two constants.
    uint32_t v = __builtin_bswap32(i == 0 ? 7 : 0x1000 + i);
    std::memcpy(&words[4 * i], &v, 4);
  }
  EXPECT_EQ(rsx_transform_program_upload(&s, 0x1EFC, words.data(), 9), 1u);
  // A second state gets the same upload one method at a time, and the two constant stores must
  // then match byte for byte.
  RsxState t;
  rsx_state_reset(&t);
  rsx_method(&t, 0x1EFC, 7);
  for (uint32_t i = 1; i < 9; i++) rsx_method(&t, 0x1F00 + 4 * (i - 1), 0x1000 + i);
  EXPECT_EQ(std::memcmp(s.transform_constants, t.transform_constants, sizeof s.transform_constants), 0);
  // A method the batch entry does not take returns 0.
  EXPECT_EQ(rsx_transform_program_upload(&s, 0x1800, words.data(), 9), 0u);
  // Starting at 0xB80 there is no leading load word: the first word is already program data, so
  // 0x1001 ends up at index 1.
  EXPECT_EQ(rsx_transform_program_upload(&s, 0xB80, words.data(), 9), 1u);
  EXPECT_EQ(s.transform_program[1], 0x1001u);
}

TEST_F(Methods, TextureOffsetDropsBit31AndVertexUnitsTakeControl3AtK4) {
  m(0x1A20, 0x80001000u);
  EXPECT_EQ(s.textures[1].offset, 0x1000u);
  // The word at +0x10 of a vertex unit goes to control3, and control1 stays 0. Fragment units have
  // control3 in a separate block with 4 bytes per unit, so 0x1844 is unit 1.
  m(0x910, 0x55);
  EXPECT_EQ(s.vertex_textures[0].control3, 0x55u);
  EXPECT_EQ(s.vertex_textures[0].control1, 0u);
  m(0x1844, 0x66);
  EXPECT_EQ(s.textures[1].control3, 0x66u);
}

TEST_F(Methods, BackEndReleaseSwapsRedAndBlue) {
  m(0x1A4, 0x56616660);  // not main memory: a label in the control area
  // Sets the offset the releases write to, here 0x30 from the control area's base.
  m(0x1D6C, 0x30);
  testing::internal::CaptureStderr();
  m(0x1D70, 0x11223344);
  std::string err = testing::internal::GetCapturedStderr();
  // The second and fourth bytes trade places: 0x22 and 0x44 swap, while 0x11 and 0x33 stay.
  EXPECT_EQ(guest_read32(gcm_control_base + 0x30), 0x11443322u);
  char line[96];
  std::snprintf(line, sizeof line, "[RSX] label write @0x%08X = 0x11443322 (sync fence, raw 0x11223344)\n",
                gcm_control_base + 0x30);
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // The neighbouring release at 0x1D74 stores its value without the swap.
  m(0x1D74, 0x11223344);
  EXPECT_EQ(guest_read32(gcm_control_base + 0x30), 0x11223344u);
}

TEST_F(Methods, NotifyStampsTheSlotOfItsNotifyContext) {
  constexpr uint32_t kNotifyEa = 0x00300000;  // where IO 0x0F100000 is mapped
  // The table works in 1 MiB pages, hence the shift by 20 for both the index and the stored page
  // number.
  gcm_tables.io_to_ea[0x0F100000u >> 20].store(uint16_t(kNotifyEa >> 20));
  // Eight slots of 16 words each are set to all ones, so that a stray write into any slot shows
  // up, even one that writes zeros.
  auto fill = [] {
    for (uint32_t i = 0; i < 8 * 16; i++) guest_write32(kNotifyEa + 4 * i, 0xFFFFFFFFu);
  };
  fill();
  m(0x180, 0x66604208u | 5);  // slot ~5 & 7 = 2
  // The stamp is in nanoseconds and is taken inside the call, so it has to lie between the clock
  // readings on either side.
  const uint64_t before = host_tick_ms() * 1000000ull;
  m(0x104, 0);
  const uint64_t after = host_tick_ms() * 1000000ull;
  // Slots are 64 bytes apart. The first two words are the stamp with its high half first, and the
  // next two are written as 0.
  auto w = gcm_test::guest_words(kNotifyEa + 64 * 2, 4);
  const uint64_t t = (uint64_t(w[0]) << 32) | w[1];
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(w[2], 0u);
  EXPECT_EQ(w[3], 0u);
  for (uint32_t slot : {0u, 1u, 3u, 7u}) EXPECT_EQ(guest_read32(kNotifyEa + 64 * slot), 0xFFFFFFFFu) << slot;
  // A notify context that is not one of the eight slots, or an unmapped slot page, writes nothing.
  fill();
  m(0x180, 0x12345678u);
  m(0x104, 0);
  gcm_tables.io_to_ea[0x0F100000u >> 20].store(kGcmUnmapped);
  // This context is valid and picks slot 7 (~0 & 7), so just the missing page mapping keeps the
  // memory untouched.
  m(0x180, 0x66604208u);
  m(0x104, 0);
  for (uint32_t i = 0; i < 8 * 16; i++) EXPECT_EQ(guest_read32(kNotifyEa + 4 * i), 0xFFFFFFFFu) << i;
}

// The method numbers the handler decodes, as a table.
TEST_F(Methods, DecodedMethodNumbers) {
  // field is a pointer to member, so one loop can check a different field of the state for each
  // method.
  struct Row {
    uint32_t method;
    const uint32_t RsxState::*field;
  } rows[] = {
      {0x208, &RsxState::surface_format},     {0x214, &RsxState::zeta_offset},
      {0x22C, &RsxState::zeta_pitch},          {0x1D90, &RsxState::color_clear_value},
      {0x314, &RsxState::blend_sfactor},       {0x318, &RsxState::blend_dfactor},
      {0x320, &RsxState::blend_equation},      {0xA6C, &RsxState::depth_func},
      {0x330, &RsxState::stencil_func},        {0x334, &RsxState::stencil_ref},
      {0x32C, &RsxState::stencil_write_mask},  {0x34C, &RsxState::back_stencil_write_mask},
      {0x364, &RsxState::back_stencil_op_zpass}, {0x1834, &RsxState::front_face},
      {0x324, &RsxState::color_mask},          {0x308, &RsxState::alpha_func},
      {0x30C, &RsxState::alpha_ref},           {0x1FC0, &RsxState::frequency_divider_mask},
      {0x181C, &RsxState::index_array_address}, {0x1820, &RsxState::index_array_format},
      {0x1DB0, &RsxState::restart_index},      {0x8E4, &RsxState::shader_program},
      {0x1D60, &RsxState::shader_control},     {0x1FF4, &RsxState::attrib_output_mask},
      {0x1FF0, &RsxState::attrib_input_mask},  {0x1FF8, &RsxState::transform_branch_bits},
      {0x1EA0, &RsxState::transform_program_start}, {0x1EFC, &RsxState::transform_constant_load},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    // Resetting per row means that 0x1234 can only have come from the write under test.
    rsx_state_reset(&s);
    m(r.method, 0x1234);
    EXPECT_EQ(s.*r.field, 0x1234u);
  }
}


// The trace switches: each prints its line for the methods it follows, and nothing without it.
TEST_F(Methods, TraceSwitches) {
  constexpr uint32_t kOne = 0x3F800000u, kTwo = 0x40000000u;
  // sw is the environment switch, writes the methods sent, and expect the lines that must appear
  // with the switch on and be absent with it off.
  struct Case {
    const char* sw;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    std::vector<std::string> expect;
  } cases[] = {
      {"LOAD_DBG", {{0x1EFC, 12}}, {"[LOAD] transform_constant_load = 12\n"}},
      {"SEQ_DBG",
       {{0x210, 0xAB00}, {0x1EFC, 256}, {0x1F00, kOne}, {0x1EFC, 257}, {0x1F04, kTwo}, {0x1814, 0}},
       {"[SEQ] upload c256.x=1.0000 (load=256)\n", "[SEQ] DRAW surf0=0xAB00 c256.x=1.0000 c257.y=2.0000\n"}},
      {"MVPDBG",
       {{0x210, 0xCC0000}, {0x1EFC, 3}, {0x1F08, kTwo}, {0x1814, 0}},
       {"[MVP] c[  3] =     0.0000     0.0000     2.0000     0.0000\n"}},
      {"VDATA_DBG", {{0x1C14, kTwo}}, {"[VDATA4F] attr=1 lane=1 = 2.0000\n"}},
      {"TCONST_DBG", {{0x1EFC, 12}, {0x1F04, kOne}, {0x1EFC, 40}, {0x1F00, kTwo}},
       {"[TCONST] load=12 slot=12 lane=1 = 1.0000\n"}},
      {"SURFDBG", {{0x210, 0x100}, {0x210, 0x100}, {0x210, 0x200}},
       {"[SURF] color offset -> 0x00000100\n", "[SURF] color offset -> 0x00000200\n"}},
      {"RTT_DUMP", {{0x210, 0x10}, {0x220, 3}, {0x1D60, 0x41}},
       {"[RSXCT] color_target=0x3 offA=0x10 offB=0x0 offC=0x0 offD=0x0\n", "[RSXSC] shader_control=0x41\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sw);
    // The first pass runs without the switch and the second with it, on the same writes from the
    // same reset state.
    for (int on = 0; on < 2; on++) {
      if (on) setenv(c.sw, "1", 1);
      // Has to follow setenv, because cached values would otherwise hide the change. It also
      // clears what the previous case left behind.
      env_cache_reset();
      rsx_state_reset(&s);
      testing::internal::CaptureStderr();
      for (auto& w : c.writes) m(w.first, w.second);
      std::fflush(stderr);
      std::string out = testing::internal::GetCapturedStderr();
      unsetenv(c.sw);
      // The comparison covers both passes: found must be false when on is 0 and true when on is 1.
      for (const std::string& x : c.expect) EXPECT_EQ(out.find(x) != std::string::npos, on == 1) << x << out;
    }
  }
  // Without TCONST_ALL only slots 12-30 are traced.
  setenv("TCONST_DBG", "1", 1);
  env_cache_reset();
  testing::internal::CaptureStderr();
  m(0x1EFC, 40);
  m(0x1F00, kTwo);
  std::fflush(stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("[TCONST]"), std::string::npos);
  unsetenv("TCONST_DBG");
}

}  // namespace
