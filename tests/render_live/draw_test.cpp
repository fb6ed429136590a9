// Draw building on the CPU driver: RSX draws from a small guest memory of the test's
// own reach the surface with their colours, drops are named and counted, the index
// list of each primitive, the program stage's bounds, and the pipeline mapping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/env.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "host/gpu_shader.h"
#include "host/time.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_draw_trace.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"
#include "render_live/ld_programs.h"
#include "render_live/ld_pso.h"
#include "render_live/ld_surfaces.h"
#include "render_live/ld_textures.h"
#include "render_live/ld_window.h"
#include "render_live/live_draw.h"
#include "tests/gcm/shader_asm.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/stderr_watch.h"
#include "tests/render_live/draw_fixture.h"

namespace fs = std::filesystem;

namespace {

using tw_draw::feed;

// Fixture for the tests that draw through the live engine. SetUp and TearDown run around each
// test, so a test starts with its own scratch directory, a started engine and fresh guest memory.
// Counters, rings and registers live in globals such as `ld` and `ld_draw_stats`, which is why
// tests compare against values taken just before a draw, or put back a register at their end.
class LiveDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tw_offscreen_video_env("draw");
    // start_engine reports trouble as text, so the empty string means success. A fatal assertion
    // here makes GoogleTest skip the test body, but TearDown still runs.
    ASSERT_EQ(tw_draw::start_engine(dir_), "");
    mem_.install();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, hence the check that the engine is up. The
    // flush comes before the next check so that errors raised by work that was only recorded are
    // counted too.
    if (ld_engine_up.load()) live_draw_flush(kFlushRetire);
    // Makes a quiet debug layer a condition of every test of this fixture, whatever else the test
    // looks at.
    EXPECT_EQ(ld.debug_errors, 0u);
    // The environment belongs to the process, so a value left here would reach the next test.
    unsetenv("RSX_SHADER_CACHE_DIR");
    tw_offscreen_video_cleanup(dir_);
  }
  // The pixel at (x, y) of the surface at offset 0 after the recorded work ran.
  std::vector<int> pixel(uint32_t x, uint32_t y) {
    // Yields {r, g, b}, or an empty vector when there is no such surface, the image can't be
    // written or read, or the point lies outside it. An empty vector never equals a three-value
    // colour, so those cases show up as a mismatch in the caller. The same s.ppm is written again
    // on each call.
    int slot = ld_find_surface_slot(0);
    if (slot < 0) return {};
    fs::path p = dir_ / "s.ppm";
    if (ld_write_ppm(p.c_str(), &ld_surfaces[slot]) <= 0) return {};
    tw_rgb_image img;
    if (!tw_read_image(p, &img) || x >= img.width || y >= img.height) return {};
    const uint8_t* q = img.at(x, y);
    return {q[0], q[1], q[2]};
  }
  // Takes the first slot in table order that has both the offset and a colour resource. A slot
  // without one at the same offset, such as a depth surface, is passed over. Returns -1 when none
  // fits, which callers must check before indexing.
  static int ld_find_surface_slot(uint32_t offset) {
    for (uint32_t i = 0; i < ld_surface_count; i++)
      if (ld_surfaces[i].offset == offset && ld_surfaces[i].color) return int(i);
    return -1;
  }
  fs::path dir_;
  tw_draw::Memory mem_;
};

// Alpha test on, one draw each at references 0x10 and 0x80.
void draw_at_two_alpha_references() {
  // Leaves the alpha test switched on. The callers write 0 to 0x304 afterwards. The white triangle
  // they set up has alpha 1.0, above both references, so both draws execute and only the reference
  // differs between them.
  feed(0x304, 1);
  feed(0x308, 0x204);
  feed(0x30C, 0x10);
  tw_draw::draw_arrays(5, 0, 3);
  feed(0x30C, 0x80);
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_STREQ(ld_last_outcome, "execute");
}

// All shapes span -0.5 to 0.5, which is pixels 16 to 48 of 64, so (2, 2) is outside each of them
// and must keep the clear colour. The inner points were picked per shape to lie well away from
// edges.
TEST_F(LiveDraw, a_triangle_a_strip_and_an_indexed_quad_draw_their_colour_inside_and_leave_the_clear_outside) {
  struct Case {
    const char* name;
    uint32_t prim;
    std::vector<float> xy;
    std::vector<uint32_t> indices;  // empty: draw arrays
    uint32_t in_x, in_y;            // an inner point of the 64 x 64 surface
  } cases[] = {
      {"triangle", 5, {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f}, {}, 32, 32},
      {"strip", 6, {-0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}, {}, 40, 24},
      {"indexed quad", 8, {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f}, {0, 1, 2, 3}, 24, 40},
  };
  // Each round sets up the surface, the clear and the programs again, so that the shapes differ
  // only in primitive, positions and the way the draw is issued. That sameness is what the
  // pipeline count after the loop relies on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tw_draw::surface(64, 64);
    tw_draw::clear(0x204080);
    tw_draw::passthrough_programs(&mem_);
    // The positions are x, y pairs, so six floats make three vertices and eight make four.
    uint32_t n = uint32_t(c.xy.size() / 2);
    tw_draw::positions(&mem_, c.xy);
    tw_draw::colours(&mem_, n, 1.0f, 0.5f, 0.0f);
    uint64_t exec = ld_draw_stats.exec;
    if (c.indices.empty())
      tw_draw::draw_arrays(c.prim, 0, n);
    else
      tw_draw::draw_indexed(&mem_, c.prim, c.indices);
    // Exactly one draw must have been executed. A shape split into two draws, or one that was
    // dropped, would show here even if the pixels happened to match.
    EXPECT_EQ(ld_draw_stats.exec, exec + 1);
    EXPECT_STREQ(ld_last_outcome, "execute");
    std::vector<int> inner = pixel(c.in_x, c.in_y);
    ASSERT_EQ(inner.size(), 3u);
    EXPECT_EQ(inner[0], 255);
    // 0.5 of 255 is 127.5, which may round either way, so one step of tolerance is allowed. The 0
    // and 1 channels are exact.
    EXPECT_NEAR(inner[1], 128, 1);
    EXPECT_EQ(inner[2], 0);
    EXPECT_EQ(pixel(2, 2), (std::vector<int>{0x20, 0x40, 0x80}));
  }
  // One pipeline served all three: same programs, same state.
  EXPECT_EQ(ld_pso_cache_count(), 1u);
}

// The draw before left its vertex state behind; each change to a register the vertex
// fetch reads is drawn with its new value.
TEST_F(LiveDraw, a_vertex_register_changed_between_two_draws_is_drawn_with_its_new_value) {
  // Writes three RGBA colours of 16 bytes each, 48 bytes in all, with alpha 1. It fills memory
  // only and leaves the array registers alone, so that a case can decide which copy the fetch
  // sees.
  auto put_colours = [&](uint32_t at, float r, float g, float b) {
    for (uint32_t v = 0; v < 3; v++)
      mem_.put_float(at + v * 16, r), mem_.put_float(at + v * 16 + 4, g), mem_.put_float(at + v * 16 + 8, b),
          mem_.put_float(at + v * 16 + 12, 1.0f);
  };
  // Sets the value that attribute 3 has while its array is off. The four registers from 0x1C30
  // take raw float bits, hence the memcpy instead of a conversion: 1.0f must arrive as 0x3F800000,
  // not as 1.
  auto immediate_colour = [](float r, float g, float b) {
    const float c[4] = {r, g, b, 1.0f};
    for (uint32_t k = 0; k < 4; k++) {
      uint32_t v;
      std::memcpy(&v, &c[k], 4);
      feed(0x1C30 + 4 * k, v);
    }
  };
  // Three colour copies sit at different places: the normal one, one at kOther, and one kShift
  // further on for the base offset case. Each has its own colour, so the pixel tells which address
  // was read.
  constexpr uint32_t kOther = tw_draw::Memory::kColours + 0x1000, kShift = 0x2000;
  const std::function<void()> array_off = [] { feed(0x1740 + 4 * 3, 0); };
  // `before` prepares the first draw and `change` runs between the two draws. `first` and `second`
  // are the colours expected after each. In the immediate value case the array is already off for
  // the first draw, so only the value changes between them.
  struct Case {
    const char* name;
    std::function<void()> before, change;
    std::vector<int> first, second;
  } cases[] = {
      {"array offset", [] {}, [&] { feed(0x1680 + 4 * 3, kOther); }, {255, 0, 0}, {0, 255, 0}},
      {"array format (off: the immediate value)", [] {}, array_off, {255, 0, 0}, {0, 0, 255}},
      {"immediate value", array_off, [&] { immediate_colour(1, 1, 0); }, {0, 0, 255}, {255, 255, 0}},
      {"base offset", [] {}, [&] { feed(0x1738, kShift); }, {255, 0, 0}, {255, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tw_draw::white_triangle(&mem_);
    // The base offset applies to all arrays at once, so each case has to start with it at 0 or its
    // other addresses would be off.
    feed(0x1738, 0);
    // This triangle is larger than the clip square and covers the whole surface. Whatever pixel is
    // read therefore shows the fetched colour and not the clear.
    tw_draw::positions(&mem_, {-1, -1, 3, -1, -1, 3});
    // The base offset moves the position array along with the colours. Without this copy of the
    // three 16-byte positions, the shifted draw would find no triangle at the new place. The copy
    // must come after the positions are written.
    std::memcpy(mem_.data() + tw_draw::Memory::kPositions + kShift, mem_.data() + tw_draw::Memory::kPositions, 48);
    put_colours(tw_draw::Memory::kColours, 1, 0, 0);
    put_colours(kOther, 0, 1, 0);
    put_colours(tw_draw::Memory::kColours + kShift, 1, 0, 1);
    immediate_colour(0, 0, 1);
    c.before();
    tw_draw::draw_arrays(5, 0, 3);
    EXPECT_EQ(pixel(16, 16), c.first);
    // No other state is touched between the draws, so the second colour can only come from the one
    // register that changed.
    c.change();
    tw_draw::draw_arrays(5, 0, 3);
    EXPECT_STREQ(ld_last_outcome, "execute");
    EXPECT_EQ(pixel(16, 16), c.second);
  }
  feed(0x1738, 0);
}

// Layouts of 32, 48, 32 and 32 bytes a vertex in a row: each draw reads its own
// vertices from the ring.
TEST_F(LiveDraw, draws_of_changing_vertex_sizes_each_draw_their_own_vertices) {
  tw_draw::white_triangle(&mem_);
  tw_draw::clear(0);
  using namespace vpa;
  // The first program reads inputs 0 and 3, two 16-byte attributes, which makes 32 bytes a vertex.
  // The second also reads input 8 and so needs 48.
  const std::vector<uint32_t> two = assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                                              I().vec(1).s0(src(kInput)).in(3).vmask("xyzw").out(1)});
  const std::vector<uint32_t> three = assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                                                I().vec(1).s0(src(kInput)).in(3).vmask("xyzw").out(1),
                                                I().vec(1).s0(src(kInput)).in(8).vmask("xyzw").out(7)});
  // Attribute 8 shares the colour data. Its value goes to output 7 and isn't checked. It is here
  // to make the vertex larger.
  tw_draw::float4_array(8, tw_draw::Memory::kColours);
  struct Step {
    const std::vector<uint32_t>* program;
    float x0;  // the left edge of a triangle a quarter of the surface wide
    float r, g, b;
  } steps[] = {{&two, -1.0f, 1, 0, 0}, {&three, -0.5f, 0, 1, 0}, {&two, 0.0f, 0, 0, 1}, {&two, 0.5f, 1, 1, 1}};
  for (const Step& s : steps) {
    tw_draw::load_vp(*s.program);
    // Each step overwrites the same guest memory, and the pixels are read only after the last
    // step. A draw that picked up its vertices late, or from a ring offset worked out with another
    // vertex size, would show a neighbour's place or colour.
    tw_draw::positions(&mem_, {s.x0, -1, s.x0 + 0.5f, -1, s.x0, 1});
    tw_draw::colours(&mem_, 3, s.r, s.g, s.b);
    tw_draw::draw_arrays(5, 0, 3);
    ASSERT_STREQ(ld_last_outcome, "execute");
  }
  for (uint32_t k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    const Step& s = steps[k];
    // The quarters are 16 pixels wide, so step k is sampled at x = 16k + 2, close to its upright
    // left edge where the triangle is still wide enough at row 48. For k = 2 that is (34, 48),
    // which must be blue.
    EXPECT_EQ(pixel(16 * k + 2, 48), (std::vector<int>{int(s.r * 255), int(s.g * 255), int(s.b * 255)}));
  }
}

// The flush line's vertex-program counts: a draw looks its program up twice, the
// first time of a new program a miss and a hit, after that two hits; without the
// memo both are misses.
TEST_F(LiveDraw, each_draw_counts_two_vertex_program_lookups) {
  // With the memo on, a new program gives 1 hit and 1 miss, and the repeat gives 2 hits and 0
  // misses. With it off, both draws give 0 hits and 2 misses. The sum is 2 in each case.
  struct Case {
    bool memo;
    uint32_t first_hits, first_misses, again_hits, again_misses;
  } cases[] = {{true, 1, 1, 2, 0}, {false, 0, 2, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memo);
    if (c.memo)
      unsetenv("LD_NO_PROGRAM_MEMO");
    else
      setenv("LD_NO_PROGRAM_MEMO", "1", 1);
    // Environment switches are cached, so a changed variable counts only after this reset. The
    // programs are reset as well, since an entry left from the round before would turn the first
    // miss into a hit.
    env_cache_reset();
    ld_programs_reset();
    tw_draw::white_triangle(&mem_);
    for (int again = 0; again < 2; again++) {
      // The counters run on across draws, so each draw is judged by the difference to the values
      // taken right before it.
      const uint32_t hits = ld.memo_vp_hits, misses = ld.memo_vp_misses;
      tw_draw::draw_arrays(5, 0, 3);
      EXPECT_STREQ(ld_last_outcome, "execute");
      EXPECT_EQ(ld.memo_vp_hits - hits, again ? c.again_hits : c.first_hits);
      EXPECT_EQ(ld.memo_vp_misses - misses, again ? c.again_misses : c.first_misses);
    }
  }
  unsetenv("LD_NO_PROGRAM_MEMO");
  env_cache_reset();
}

// A transform program written again in place between two draws is looked up again: a
// new program misses the memo and draws what it outputs, one the memo holds hits it.
TEST_F(LiveDraw, a_transform_program_rewritten_in_place_is_drawn_as_rewritten) {
  tw_draw::white_triangle(&mem_);
  tw_draw::positions(&mem_, {-1, -1, 3, -1, -1, 3});
  // 0x1EFC picks constant slot 5 and the four words from 0x1F00 fill it with red. The vertex
  // colour is white, so the pixel tells which of the two programs ran.
  feed(0x1EFC, 5);
  const float red[4] = {1, 0, 0, 1};
  for (uint32_t c = 0; c < 4; c++) feed(0x1F00 + 4 * c, __builtin_bit_cast(uint32_t, red[c]));
  // Both versions go to the same place and differ only in where output 1 comes from: constant 5 or
  // input 3. The draw therefore has to notice the changed instructions, as the place alone says
  // nothing.
  auto load = [](bool from_constant) {
    using namespace vpa;
    tw_draw::load_vp(assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                               from_constant ? I().vec(1).s0(src(kConst)).cidx(5).vmask("xyzw").out(1)
                                             : I().vec(1).s0(src(kInput)).in(3).vmask("xyzw").out(1)}));
  };
  // `misses` is 1 and not 2 for a new program because the second lookup of the same draw already
  // finds it. The steps without a rewrite expect 0. So does the last one: it loads the first
  // program again, and the change in between hasn't pushed that entry out.
  struct Step {
    bool from_constant, rewrite;
    uint64_t misses;
    std::vector<int> rgb;
  } steps[] = {{false, true, 1, {255, 255, 255}}, {false, false, 0, {255, 255, 255}}, {true, true, 1, {255, 0, 0}},
               {true, false, 0, {255, 0, 0}},     {false, true, 0, {255, 255, 255}}};  // its entry is still held
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.from_constant << s.rewrite);
    if (s.rewrite) load(s.from_constant);
    const uint64_t misses = ld.memo_vp_misses;
    tw_draw::draw_arrays(5, 0, 3);
    ASSERT_STREQ(ld_last_outcome, "execute");
    EXPECT_EQ(ld.memo_vp_misses - misses, s.misses);
    EXPECT_EQ(pixel(32, 32), s.rgb);
  }
}

// Programs at two places and with two constants in turn: each draw finds the memo
// entry of its own place and bytes, or misses, and draws its own constant.
TEST_F(LiveDraw, fragment_programs_moving_between_places_hit_only_their_own_memo_entries) {
  tw_draw::white_triangle(&mem_);
  tw_draw::positions(&mem_, {-1, -1, 3, -1, -1, 3});
  constexpr uint32_t kA = tw_draw::Memory::kFp, kB = tw_draw::Memory::kFp + 0x200;
  // Writes a program that multiplies the vertex colour by an inline constant. The colour is white
  // here, so the pixel equals the constant, and two programs with different constants differ only
  // in those bytes.
  auto put = [&](uint32_t at, float r, float g) {
    std::vector<uint8_t> fp = fpa::assemble(
        {fpa::I(2).dst(0).s0(fpa::src(fpa::kInput)).in(1).s1(fpa::src(fpa::kConst)).constant(r, g, 0, 1)});
    std::memcpy(mem_.data() + at, fp.data(), fp.size());
  };
  // The memo needs both place and bytes to match. Step 3 puts red back at kA and hits the entry of
  // step 1. Step 4 has the green bytes of step 2 but at kB, so it misses. By step 6 four entries
  // exist, red and green at each place, and the last two steps hit theirs.
  struct Step {
    uint32_t at;
    float r, g;
    bool hit;
  } steps[] = {{kA, 1, 0, false}, {kA, 0, 1, false}, {kA, 1, 0, true}, {kB, 0, 1, false},
               {kA, 0, 1, true},  {kB, 1, 0, false}, {kB, 0, 1, true}, {kA, 1, 0, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << std::hex << s.at << " " << s.r << s.g);
    put(s.at, s.r, s.g);
    // Register 0x8E4 tells the draw where the program is. It is written in each step, also when
    // the place stays the same, so a hit can't come from the register having been left alone.
    feed(0x8E4, s.at | 1);
    const uint64_t hits = ld.memo_fp_hits, misses = ld.memo_fp_misses;
    tw_draw::draw_arrays(5, 0, 3);
    EXPECT_STREQ(ld_last_outcome, "execute");
    EXPECT_EQ(ld.memo_fp_hits - hits, s.hit ? 1u : 0u);
    EXPECT_EQ(ld.memo_fp_misses - misses, s.hit ? 0u : 1u);
    // A hit must still draw the right constant, so the colour is checked for hits and misses
    // alike. The channels are 0 or 1, which makes the product with 255 exact.
    EXPECT_EQ(pixel(32, 32), (std::vector<int>{int(s.r * 255), int(s.g * 255), 0}));
  }
}

TEST_F(LiveDraw, a_program_whose_inline_constant_changes_misses_its_memo_and_draws_each_constant) {
  tw_draw::white_triangle(&mem_);
  tw_draw::positions(&mem_, {-1, -1, 3, -1, -1, 3});
  // The program stays at one address and only its constant changes. The third case returns to the
  // bytes of the first, which memory no longer held in between, so the hit comes from the memo's
  // own record of them.
  struct Case {
    float r, g;
    bool hit;  // the same bytes as a program drawn before
  } cases[] = {{1, 0, false}, {0, 1, false}, {1, 0, true}, {0.5f, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r + 2 * c.g);
    std::vector<uint8_t> fp = fpa::assemble(
        {fpa::I(2).dst(0).s0(fpa::src(fpa::kInput)).in(1).s1(fpa::src(fpa::kConst)).constant(c.r, c.g, 0, 1)});
    std::memcpy(mem_.data() + tw_draw::Memory::kFp, fp.data(), fp.size());
    const uint64_t hits = ld.memo_fp_hits, misses = ld.memo_fp_misses;
    tw_draw::draw_arrays(5, 0, 3);
    EXPECT_STREQ(ld_last_outcome, "execute");
    EXPECT_EQ(ld.memo_fp_hits - hits, c.hit ? 1u : 0u);
    EXPECT_EQ(ld.memo_fp_misses - misses, c.hit ? 0u : 1u);
    std::vector<int> p = pixel(32, 32);
    ASSERT_EQ(p.size(), 3u);
    // Adding 0.5 rounds to the nearest step: 0.5 gives int(128.0) = 128, with a tolerance of one
    // for the driver's own rounding.
    EXPECT_NEAR(p[0], int(c.r * 255 + 0.5f), 1);
    EXPECT_NEAR(p[1], int(c.g * 255 + 0.5f), 1);
    EXPECT_EQ(p[2], 0);
  }
}

// A draw that repeats the one before takes that draw's programs and targets; every
// change the draw before read, in a register or in the program's own bytes, still
// reaches the next draw. Each step draws, changes, draws and draws once more (a
// repeat of the changed draw) before the surface is read.
TEST_F(LiveDraw, a_repeated_draw_follows_every_change_in_the_registers_and_the_program_bytes) {
  tw_draw::white_triangle(&mem_);
  tw_draw::positions(&mem_, {-1, -1, 3, -1, -1, 3});
  // The steps below are plain function pointers, and a lambda that captures can't become one. A
  // static pointer lets them reach the memory. It is assigned on each run because `mem_` belongs
  // to the current test object.
  static tw_draw::Memory* mem;
  mem = &mem_;
  static auto put_fp = [](float r, float g, float b) {
    std::vector<uint8_t> fp = fpa::assemble(
        {fpa::I(2).dst(0).s0(fpa::src(fpa::kInput)).in(1).s1(fpa::src(fpa::kConst)).constant(r, g, b, 1)});
    std::memcpy(mem->data() + tw_draw::Memory::kFp, fp.data(), fp.size());
  };
  // A constant of 1 in all channels leaves the vertex colour as it is, so the first step sees its
  // vertex colour unchanged. Each later step starts from the state the step before left, so the
  // order of the table matters.
  put_fp(1, 1, 1);
  struct Step {
    const char* name;
    void (*change)();
    std::vector<int> rgb;  // empty: either way (the culling steps are checked as a pair)
  } steps[] = {
      {"vertex colours in memory", [] { tw_draw::colours(mem, 3, 1, 0, 1); }, {255, 0, 255}},
      {"program constant in memory", [] { put_fp(0, 1, 1); }, {0, 0, 255}},
      {"another program at the same place",
       [] {
         std::vector<uint8_t> fp = tw_draw::passthrough_fp();
         std::memcpy(mem->data() + tw_draw::Memory::kFp, fp.data(), fp.size());
       },
       {255, 0, 255}},
      {"the first constant again", [] { put_fp(1, 1, 1); }, {255, 0, 255}},
      {"colour mask",
       [] {
         // The vertex colour turns green together with the mask going to 0. Without that, a draw
         // that ignored the mask would paint the same magenta again and the step would prove
         // nothing.
         tw_draw::colours(mem, 3, 0, 1, 0);
         feed(0x324, 0);
       },
       {255, 0, 255}},
      {"colour mask back", [] { feed(0x324, 0x01010101); }, {0, 255, 0}},
      {"program place", [] {
         // The passthrough program goes to the new place, while the old place gets one that
         // removes red. With the vertex colour (1, 1, 0), the new place draws yellow and the old
         // one green, so a stale address is visible.
         std::vector<uint8_t> fp = tw_draw::passthrough_fp();
         std::memcpy(mem->data() + tw_draw::Memory::kFp + 0x200, fp.data(), fp.size());
         tw_draw::colours(mem, 3, 1, 1, 0);
         put_fp(0, 1, 1);  // what the old place would draw: (0, 255, 0)
         feed(0x8E4, (tw_draw::Memory::kFp + 0x200) | 1);
       }, {255, 255, 0}},
      {"front faces culled",
       [] {
         // The colour changes along with the culling state. If the triangle is culled, the surface
         // keeps the yellow of the step before. If it isn't, it turns blue.
         tw_draw::colours(mem, 3, 0, 0, 1);
         feed(0x183C, 1);
         feed(0x1830, 0x404);
       },
       {}},
      {"culling off",
       [] {
         tw_draw::colours(mem, 3, 1, 0, 1);
         feed(0x183C, 0);
       },
       {255, 0, 255}},
      {"back faces culled",
       [] {
         tw_draw::colours(mem, 3, 1, 1, 0);
         feed(0x183C, 1);
         feed(0x1830, 0x405);
       },
       {}},
  };
  std::vector<std::vector<int>> seen;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // This draw makes the state before the change the "draw before". The changed draw that follows
    // then looks like a repeat except for the one thing that was altered.
    tw_draw::draw_arrays(5, 0, 3);
    s.change();
    tw_draw::draw_arrays(5, 0, 3);
    EXPECT_STREQ(ld_last_outcome, "execute");
    // Taken after the changed draw, so that the counts cover only the true repeat. That draw must
    // cause no vertex-program miss and still count one fragment-program hit.
    const uint64_t vp_misses = ld.memo_vp_misses, fp_hits = ld.memo_fp_hits;
    tw_draw::draw_arrays(5, 0, 3);
    EXPECT_STREQ(ld_last_outcome, "execute");
    EXPECT_EQ(ld.memo_vp_misses, vp_misses);
    EXPECT_EQ(ld.memo_fp_hits - fp_hits, 1u);
    seen.push_back(pixel(32, 32));
    if (!s.rgb.empty()) {
      EXPECT_EQ(seen.back(), s.rgb);
    }
  }
  // One of the two faces is the triangle's.
  const size_t n = seen.size();
  // The third step from the end culls front faces and draws blue if the triangle is a back face.
  // The last one culls back faces and draws yellow if it is a front face. Exactly one of the two
  // may have drawn, so the comparisons must differ. This holds without fixing which winding counts
  // as front.
  EXPECT_NE(seen[n - 3] == (std::vector<int>{0, 0, 255}), seen[n - 1] == (std::vector<int>{255, 255, 0}));
}

TEST_F(LiveDraw, drops_are_named_and_counted_and_leave_the_surface_as_it_was) {
  // `outcome` is the name a drop leaves behind. A null means the draw ended before it reached the
  // point where outcomes are named, and `ld_last_outcome` must then be null as well. `counter` is
  // a pointer to the statistics member that must grow by one.
  struct Case {
    const char* name;
    void (*setup)(tw_draw::Memory*);
    uint32_t prim, count;
    const char* outcome;  // null: no row
    uint64_t LdDrawStats::*counter;
  } cases[] = {
      {"no range call", nullptr, 5, 0, nullptr, &LdDrawStats::empty},
      {"points", nullptr, 1, 3, nullptr, &LdDrawStats::prim},
      {"quad strip", nullptr, 9, 4, nullptr, &LdDrawStats::prim},
      {"two-vertex strip", nullptr, 6, 2, nullptr, &LdDrawStats::degen},
      {"positions outside memory", [](tw_draw::Memory*) { feed(0x1680, 0x7FFF0000); }, 5, 3, nullptr, &LdDrawStats::fetch},
      {"program start 544", [](tw_draw::Memory*) { feed(0x1EA0, 544); }, 5, 3, "drop_pso", &LdDrawStats::pso},
      {"fragment program unmapped", [](tw_draw::Memory*) { feed(0x8E4, 0x7FFFFF00u | 1); }, 5, 3, "drop_pso",
       &LdDrawStats::pso},
      {"surface too wide", [](tw_draw::Memory*) { feed(0x200, 9000u << 16); }, 5, 3, "drop_surface",
       &LdDrawStats::surface},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setup is done anew for each case because the cases spoil registers and don't put them
    // back. The last one, for example, leaves a surface width of 9000.
    tw_draw::surface(64, 64);
    tw_draw::clear(0x204080);
    tw_draw::passthrough_programs(&mem_);
    tw_draw::positions(&mem_, {-1, -1, 1, -1, 0, 1, 1, 1});
    tw_draw::colours(&mem_, 4, 1, 1, 1);
    if (c.setup) c.setup(&mem_);
    LdDrawStats before = ld_draw_stats;
    uint64_t exec = ld_draw_stats.exec;
    // A count of 0 stands for a begin and an end with no range between them, which is a group with
    // nothing to draw.
    if (c.count)
      tw_draw::draw_arrays(c.prim, 0, c.count);
    else
      feed(0x1808, c.prim), feed(0x1808, 0);
    // The named counter goes up by exactly one and the executed count stays where it was, so a
    // drop can't be counted as a draw too.
    EXPECT_EQ(ld_draw_stats.*(c.counter), before.*(c.counter) + 1);
    EXPECT_EQ(ld_draw_stats.exec, exec);
    if (c.outcome)
      EXPECT_STREQ(ld_last_outcome, c.outcome);
    else
      EXPECT_EQ(ld_last_outcome, nullptr);
  }
  // The last case left the surface too wide, so the normal size is set again before the pixel is
  // read. Nothing in the loop may have drawn over the clear.
  tw_draw::surface(64, 64);
  EXPECT_EQ(pixel(32, 32), (std::vector<int>{0x20, 0x40, 0x80}));
  // The frame report carries the counts.
  tw_stderr_watch err;
  // The eight cases add up as fetch 1, degen 1, prim 2, pso 2 and surface 1, which is the 7 in
  // `seen`. The group without a range is reported under `empty` and isn't part of `seen`.
  live_draw_flip(0);
  std::string out = err.stop();
  EXPECT_NE(out.find(" groups[seen=7 exec=0 empty=1 drop{fetch=1 degen=1 prim=2 alloc=0 pso=2 ring=0 surface=1}] "),
            std::string::npos)
      << out;
}

TEST_F(LiveDraw, the_stencil_reference_of_each_draw_reaches_the_test) {
  tw_draw::surface(64, 64);
  tw_draw::clear(0x204080);
  // The clear value holds the depth in its upper 24 bits and the stencil in its low byte, so
  // 0xFFFFFF00 is the farthest depth with stencil 0. The test below needs that known start value.
  feed(0x1D8C, 0xFFFFFF00u);
  feed(0x1D94, 0x03);  // depth 1.0, stencil 0
  tw_draw::passthrough_programs(&mem_);
  tw_draw::positions(&mem_, {-1, -1, 1, -1, 0, 1});
  feed(0x328, 1);
  feed(0x338, 0xFF);
  feed(0x32C, 0xFF);
  feed(0x33C, 0x1E00), feed(0x340, 0x1E00), feed(0x344, 0x1E01);
  // Writes 0x10 where it draws.
  feed(0x330, 0x207), feed(0x334, 0x10);
  // The first draw is blue and stores 0x10 in the stencil. The second must replace it with red, so
  // a blue pixel later would mean that the equal test had refused a matching reference.
  tw_draw::colours(&mem_, 3, 0, 0, 1);
  tw_draw::draw_arrays(5, 0, 3);
  // Equal to 0x10: passes; equal to 0x20: fails.
  feed(0x330, 0x202), feed(0x344, 0x1E00);
  // The stencil now holds 0x10 and the reference is still 0x10, so the draw passes. The pass
  // operation was changed along with the function, so that this draw leaves the stored value as it
  // is.
  tw_draw::colours(&mem_, 3, 1, 0, 0);
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_EQ(pixel(32, 32), (std::vector<int>{255, 0, 0}));
  // Only the reference changes. 0x20 differs from the stored 0x10, so the green draw still
  // executes but no pixel of it passes. If the new reference didn't reach the pipeline, the pixel
  // would turn green.
  feed(0x334, 0x20);
  tw_draw::colours(&mem_, 3, 0, 1, 0);
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_STREQ(ld_last_outcome, "execute");
  EXPECT_EQ(pixel(32, 32), (std::vector<int>{255, 0, 0}));
  // Switches the stencil test off again, as the test found it.
  feed(0x328, 0);
}

TEST_F(LiveDraw, two_targets_draw_into_both_and_a_missing_second_leaves_one) {
  tw_draw::white_triangle(&mem_);
  tw_draw::clear(0x204080);
  // Selects two targets. The value 1 written at the end goes back to a single one.
  feed(0x220, 0x13);
  // Target B at the same offset as A: the list ends there, A alone is drawn.
  feed(0x218, 0);
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_STREQ(ld_last_outcome, "execute");
  EXPECT_EQ(pixel(32, 32), (std::vector<int>{255, 255, 255}));
  // Target B a surface of its own: both drawn.
  feed(0x218, 0x100000);
  // The second draw uses red so that target A shows it was drawn again and doesn't just keep the
  // white of the first draw.
  tw_draw::colours(&mem_, 3, 1, 0, 0);
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_STREQ(ld_last_outcome, "execute");
  EXPECT_EQ(pixel(32, 32), (std::vector<int>{255, 0, 0}));
  int b = ld_find_surface_slot(0x100000);
  ASSERT_GE(b, 0);
  // No pixel of target B is read. Its surface record must say that its last write was a draw,
  // which shows that it was bound as a target.
  EXPECT_EQ(ld_surfaces[b].write_kind, uint32_t(kWriteDrawn));
  feed(0x220, 1);
}

TEST_F(LiveDraw, with_8192_pipelines_cached_a_new_key_drops_and_a_cached_one_still_draws) {
  tw_draw::white_triangle(&mem_);
  tw_draw::draw_arrays(5, 0, 3);
  // The first draw has put a real pipeline in the cache before it is filled up to its limit. That
  // entry is the one the last draw must find again.
  ld_test_fill_pso_cache(kLdMaxPsos);
  setenv("LD_PSO_DBG", "1", 1);
  tw_stderr_watch err;
  // A state not seen before needs a new pipeline, and there is no room for one. The draw is
  // dropped and the count stays at the limit, so no entry is evicted to make space.
  feed(0x310, 1);  // another state, another key
  tw_draw::draw_arrays(5, 0, 3);
  std::string out = err.stop();
  EXPECT_STREQ(ld_last_outcome, "drop_pso");
  EXPECT_NE(out.find("[pso-bail] PSO cache full (MAX_PSOS)\n"), std::string::npos);
  EXPECT_EQ(ld_pso_cache_count(), kLdMaxPsos);
  // Back to the first state. The lookup comes before the question of room, so a full cache still
  // serves what it holds.
  feed(0x310, 0);
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_STREQ(ld_last_outcome, "execute");
  unsetenv("LD_PSO_DBG");
}

TEST_F(LiveDraw, index_lists_follow_the_primitive_segments_and_remap) {
  // `cuts` are segment lengths, and what is left after the last cut forms one more segment.
  // `remap` turns a position into the vertex index to write, and an empty one writes the position
  // itself.
  struct Case {
    const char* name;
    uint32_t prim, n;
    std::vector<uint32_t> cuts, remap;
    std::vector<uint32_t> want;
  } cases[] = {
      {"strip of 5 cut at 3", 6, 5, {3}, {}, {0, 1, 2}},
      {"indexed strip of 4 through the remap", 6, 4, {}, {0, 1, 2, 3}, {0, 1, 2, 2, 1, 3}},
      {"remapped strip", 6, 4, {}, {7, 6, 5, 4}, {7, 6, 5, 5, 6, 4}},
      {"quads of 7", 8, 7, {}, {}, {0, 1, 2, 2, 3, 0}},
      {"triangles of 7", 5, 7, {2}, {}, {0, 1, 2, 3, 4, 5}},
      {"fan of 5", 7, 5, {}, {}, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"fan cut twice", 7, 7, {3, 3}, {}, {0, 1, 2, 3, 4, 5, 3, 5, 6}},
      {"lines", 2, 6, {}, {}, {}},
  };
  // A strip of 5 cut at 3 leaves a rest of two vertices, which make no triangle. In the fan cut
  // twice, the segments are 0 to 2 and 3 to 6. The second triangle of a strip is written 2 1 3 to
  // keep its winding. Independent triangles ignore cuts and drop the odd vertex, quads drop an
  // unfinished quad, and lines have no list at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ld_test_set_positions(c.n, c.cuts.data(), uint32_t(c.cuts.size()), c.remap.empty() ? nullptr : c.remap.data());
    ASSERT_EQ(ld_index_count(c.prim), c.want.size());
    // One slot more than needed, filled with a value that no case expects as an index. If it
    // survives, the writer stayed inside the count that ld_index_count announced.
    std::vector<uint32_t> got(c.want.size() + 1, 0xDEAD);
    ld_write_indices(c.prim, got.data());
    EXPECT_EQ(got.back(), 0xDEADu);  // nothing past the count
    got.pop_back();
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LiveDraw, a_polygon_draws_as_a_fan_and_restart_cuts_the_strip) {
  tw_draw::surface(64, 64);
  tw_draw::clear(0x204080);
  tw_draw::passthrough_programs(&mem_);
  // The four corners go around the square. As a fan from corner 0 they fill it completely, while a
  // strip of the same order would not.
  tw_draw::positions(&mem_, {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f});
  tw_draw::colours(&mem_, 4, 0, 1, 0);
  tw_draw::draw_arrays(10, 0, 4);
  EXPECT_STREQ(ld_last_outcome, "execute");
  EXPECT_EQ(pixel(24, 40), (std::vector<int>{0, 255, 0}));
  // 16-bit indices with restart 0xFFFF: the strip 0 1 2 | 3 draws one triangle only.
  tw_draw::clear(0x204080);
  tw_draw::colours(&mem_, 4, 1, 0, 0);
  // Turns restart on and sets the index that means it. The switch is cleared at the end, as a
  // later draw could otherwise take a real index 0xFFFF for a cut.
  feed(0x1DAC, 1);
  feed(0x1DB0, 0xFFFF);
  // The indices before the cut form one triangle of corners 1, 2 and 3, the half of the square
  // away from corner 0. Pixel (44, 32) lies in it. Pixel (20, 44) is near corner 0 and must keep
  // the clear. The single index after the cut makes no triangle.
  tw_draw::draw_indexed(&mem_, 6, {1, 2, 3, 0xFFFF, 0}, /*wide=*/false);
  EXPECT_STREQ(ld_last_outcome, "execute");
  EXPECT_EQ(pixel(44, 32), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(pixel(20, 44), (std::vector<int>{0x20, 0x40, 0x80}));
  feed(0x1DAC, 0);
}

TEST_F(LiveDraw, a_fragment_program_is_never_read_past_what_resolves) {
  tw_draw::surface(64, 64);
  tw_draw::clear(0x204080);
  tw_draw::passthrough_programs(&mem_);
  tw_draw::positions(&mem_, {-1, -1, 1, -1, 0, 1});
  tw_draw::colours(&mem_, 3, 1, 1, 1);
  // The program ends right at the last byte the memory holds (a guard follows).
  std::vector<uint8_t> fp = tw_draw::passthrough_fp();
  // The address is counted back from the end of memory, so the last instruction ends exactly at
  // the last byte. Reading one instruction too many would touch the guard.
  uint32_t at = tw_draw::Memory::kSize - uint32_t(fp.size());
  std::memcpy(mem_.bytes.data() + at, fp.data(), fp.size());
  feed(0x8E4, at | 1);
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_STREQ(ld_last_outcome, "execute");
  // A non-zero key shows that the program was read and hashed. The dropped program below must
  // leave 0 instead.
  EXPECT_EQ(program_key_hash() != 0, true);
  // Without its end marker the program runs into the guard: dropped, nothing read past.
  fp = tw_draw::passthrough_fp(/*end=*/false);
  // Same address as before, so the only difference is the end marker.
  std::memcpy(mem_.bytes.data() + at, fp.data(), fp.size());
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_STREQ(ld_last_outcome, "drop_pso");
  EXPECT_EQ(program_key_hash(), 0u);
}

TEST_F(LiveDraw, a_second_run_takes_its_shaders_from_disk_and_a_damaged_file_is_compiled_again) {
  tw_draw::white_triangle(&mem_);
  tw_draw::draw_arrays(5, 0, 3);
  // Index 0 counts vertex shaders and index 1 fragment shaders, one of each for this draw. Two
  // cache files must result.
  ASSERT_EQ(ld_pso_counters.compiles[0] + ld_pso_counters.compiles[1], 2u);
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir_ / "cache")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 2u);
  // A new run: memory caches empty, the disk holds both shaders.
  auto new_run = [] {
    ld_pso_reset();
    ld_programs_reset();
  };
  // The reset also clears the counters, so the checks that follow compare whole values. No compile
  // and two disk hits mean that both shaders came from their files.
  new_run();
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_STREQ(ld_last_outcome, "execute");
  EXPECT_EQ(ld_pso_counters.compiles[0] + ld_pso_counters.compiles[1], 0u);
  EXPECT_EQ(ld_shader_cache_stats.hits[0] + ld_shader_cache_stats.hits[1], 2u);
  // One file damaged in its blob: rejected, that shader compiled and written again.
  for (const fs::path& f : files) {
    // The first letter of the file name is the stage. Only the fragment shader's file is damaged,
    // and the vertex shader's stays good as a control.
    if (f.filename().string()[0] != 'P') continue;
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    // The blob is the last part of the file, so the third byte from the end belongs to it. Header
    // and source stay intact, and the damage has to be noticed in the blob itself.
    io.seekp(-3, std::ios::end);
    io.put('\x5A');
  }
  new_run();
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_STREQ(ld_last_outcome, "execute");
  // One rejected file, one fragment compile and one file written again. The draw still executes,
  // so a bad cache file costs time and not a picture.
  EXPECT_EQ(ld_shader_cache_stats.rejects, 1u);
  EXPECT_EQ(ld_pso_counters.compiles[1], 1u);
  EXPECT_EQ(ld_shader_cache_stats.writes[1], 1u);
}

// A clock that stands still until the test moves it. It is a plain function because
// `ld_clock_ticks` is a function pointer, and that also makes the tick value a global.
int64_t g_test_ticks = 0;
int64_t test_ticks() { return g_test_ticks; }

TEST_F(LiveDraw, the_pipeline_library_is_new_then_saved_when_dirty_10_s_apart_then_loaded) {
  int64_t (*saved_clock)() = ld_clock_ticks;
  ld_clock_ticks = test_ticks;
  // Ticks per second of the host counter, so `10 * s` is ten seconds whatever the host's rate. The
  // start at 100 s leaves room for times before it.
  const int64_t s = host_perf_frequency();
  g_test_ticks = 100 * s;
  fs::path file = dir_ / "cache" / "pso_library_v1.bin";
  tw_draw::white_triangle(&mem_);
  auto captured = [](const std::function<void()>& f) {
    tw_stderr_watch w;
    f();
    return w.stop();
  };
  auto triangle = [] { tw_draw::draw_arrays(5, 0, 3); };
  // The library is opened by the first draw that needs a pipeline, so the message has to be caught
  // around that draw and not at engine start.
  EXPECT_NE(captured(triangle).find("[pso-library] new (0 bytes) from '"), std::string::npos);
  // State 2 is a library in use. With the library switched off the state is 1, as the next test
  // shows.
  EXPECT_EQ(ld_pso_library_state(), 2u);
  // The first attempt of a run is due at once.
  ld_pso_library_save();
  ASSERT_TRUE(fs::exists(file));
  // The size with one pipeline is kept for comparison. The file is then removed, so that its mere
  // existence tells whether a later save wrote it.
  uint64_t size = fs::file_size(file);
  fs::remove(file);
  // A new pipeline makes it dirty: not saved before 10 s since the last attempt.
  feed(0x310, 1);
  triangle();
  // 5 s after the first attempt nothing is written. The further 6 s make 11, which is past the
  // limit, and the save goes through.
  g_test_ticks += 5 * s;
  ld_pso_library_save();
  EXPECT_FALSE(fs::exists(file));
  g_test_ticks += 6 * s;
  EXPECT_NE(captured(ld_pso_library_save).find("[pso-library] saved "), std::string::npos);
  ASSERT_TRUE(fs::exists(file));
  // Two pipelines are stored now instead of one, so the file must have grown.
  EXPECT_GT(fs::file_size(file), size);
  // Clean: not written again, however late.
  fs::rename(file, dir_ / "kept.bin");
  // A full minute is far beyond the 10 s, so time can't be what holds this save back. Nothing was
  // added since the last one. The file had been moved aside so that a new write would be seen.
  g_test_ticks += 60 * s;
  ld_pso_library_save();
  EXPECT_FALSE(fs::exists(file));
  fs::rename(dir_ / "kept.bin", file);
  // Another run loads both pipelines from it.
  ld_pso_reset();
  ld_programs_reset();
  // Register 0x310 is still 1 here, so the first draw needs the second pipeline. After it is set
  // to 0, the next draw needs the first one. Both must come out of the file.
  std::string out = captured([&] {
    triangle();
    feed(0x310, 0);
    triangle();
  });
  EXPECT_NE(out.find("[pso-library] loaded ("), std::string::npos) << out;
  EXPECT_STREQ(ld_last_outcome, "execute");
  uint32_t loaded = 0, built = 0;
  ld_pso_library_counts(&loaded, &built);
  // Two loaded and none built: had either pipeline been left out of the saved file, it would count
  // as built here.
  EXPECT_EQ(loaded, 2u);
  EXPECT_EQ(built, 0u);
  // A damaged file is not usable: a new library, the pipeline built.
  {
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    // Changes the last byte only, so the file keeps its length and its beginning. It must still be
    // refused as a whole and replaced by an empty library.
    io.seekp(-1, std::ios::end);
    io.put('\x77');
  }
  ld_pso_reset();
  ld_programs_reset();
  out = captured(triangle);
  EXPECT_NE(out.find("not usable (hr=0x80070057: driver/GPU changed?) -- starting a new one"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[pso-library] new (0 bytes)"), std::string::npos);
  ld_pso_library_counts(&loaded, &built);
  EXPECT_EQ(built, 1u);
  // The clock is a global, so the saved one goes back for the tests that follow.
  ld_clock_ticks = saved_clock;
}

TEST_F(LiveDraw, without_the_library_switch_no_library_file_is_touched_while_shaders_are_cached) {
  setenv("LD_NO_PSO_LIBRARY", "1", 1);
  // The switch is read through the environment cache, so it has to be dropped before the first
  // draw looks at it.
  env_cache_reset();
  tw_draw::white_triangle(&mem_);
  tw_draw::draw_arrays(5, 0, 3);
  ld_pso_library_save();
  unsetenv("LD_NO_PSO_LIBRARY");
  EXPECT_STREQ(ld_last_outcome, "execute");
  // State 1 means the library is off. The save call above must then do nothing. The two shader
  // writes show that the disk cache for shaders works independently of it.
  EXPECT_EQ(ld_pso_library_state(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "pso_library_v1.bin"));
  EXPECT_EQ(ld_shader_cache_stats.writes[0] + ld_shader_cache_stats.writes[1], 2u);
}

TEST_F(LiveDraw, buffered_constants_share_a_pipeline_across_alpha_references) {
  tw_draw::white_triangle(&mem_);
  draw_at_two_alpha_references();
  // In this mode the alpha reference is passed as a constant at draw time and isn't part of the
  // pipeline, so the two references need just one.
  EXPECT_EQ(ld_pso_cache_count(), 1u);
  feed(0x304, 0);
}

TEST_F(LiveDraw, literal_constants_key_the_alpha_reference_and_automatic_control_shares_a_pipeline) {
  tw_draw::white_triangle(&mem_);
  // In this mode the reference is written into the shader as a literal. 0x10 and 0x80 give two
  // different shaders and with them two pipelines.
  ld.fp_mode = 'L';
  draw_at_two_alpha_references();
  EXPECT_EQ(ld_pso_cache_count(), 2u);
  feed(0x304, 0);
  ld.fp_mode = 'B';
  // Automatic shader control: register 0x1D60 leaves the pipeline alone, not the program key.
  setenv("RSX_FP_CTRL_AUTO", "1", 1);
  env_cache_reset();
  feed(0x1D60, 0x40);
  tw_draw::draw_arrays(5, 0, 3);
  // Taken after the first draw in the new mode, which may itself have added a pipeline. Only the
  // change from 0x40 to 0x42 is then measured.
  uint32_t cached = ld_pso_cache_count();
  uint64_t key_a = program_key_hash();
  feed(0x1D60, 0x42);
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_STREQ(ld_last_outcome, "execute");
  EXPECT_EQ(ld_pso_cache_count(), cached);
  // The program key still follows the register although the pipeline is shared. Code that treats
  // equal keys and equal pipelines as the same thing would be wrong here.
  EXPECT_NE(program_key_hash(), key_a);
  unsetenv("RSX_FP_CTRL_AUTO");
  env_cache_reset();
}

TEST_F(LiveDraw, the_alpha_coverage_epilogue_tests_by_sample_count_and_refuses_long_returns) {
  // The result is 1 when the test was added, 0 when there was nothing to do and -1 when the text
  // couldn't be handled. For two samples the threshold alternates by column: (0 + 0.5) * 0.5 =
  // 0.25 and (1 + 0.5) * 0.5 = 0.75. One sample uses 0.5. A shader that returns a struct is tested
  // on the alpha of its first target.
  struct Case {
    const char* text;
    uint32_t samples;
    int result;
    const char* ends_with;
  } cases[] = {
      {"float4 main() : SV_Target {\n    return r0;\n}\n", 0, 0, "    return r0;\n}\n"},
      {"float4 main() : SV_Target {\n    return r0;\n}\n", 2, 1,
       "    if (!(_rsx_coverage.a >= (float(uint(input.position.x) & 1u) + 0.5) * 0.5)) discard;\n"
       "    return _rsx_coverage;\n}\n"},
      {"struct PSOutput { float4 t0; };\nPSOutput main() {\n    return o;\n}\n", 1, 1,
       "    PSOutput _rsx_coverage = o;\n    if (!(_rsx_coverage.t0.a >= 0.5)) discard;\n    return _rsx_coverage;\n}\n"},
      {"float4 main() {\n    return r0;\n}\n", 4, 1, "& 1u)) + 0.5) * 0.25)) discard;\n    return _rsx_coverage;\n}\n"},
      {"float4 main() {\n    discard;\n}\n", 2, -1, "    discard;\n}\n"},
  };
  for (const Case& c : cases) {
    // The epilogue works in place on this shared buffer, so each case fills it first.
    std::snprintf(ld_ps_hlsl, kLdHlslBytes, "%s", c.text);
    EXPECT_EQ(ld_alpha_coverage_epilogue(c.samples), c.result) << c.text;
    std::string t = ld_ps_hlsl, e = c.ends_with;
    // Only the end is compared, since the rewritten return is what matters. The size check comes
    // first because the subtraction would wrap around for a text shorter than the expected end.
    EXPECT_TRUE(t.size() >= e.size() && t.compare(t.size() - e.size(), e.size(), e) == 0) << t;
  }
  // A returned expression of 96 characters is refused, the text left as it was.
  std::string long_text = "float4 main() {\n    return " + std::string(96, 'a') + ";\n}\n";
  // The return statement is otherwise the ordinary form that the first cases accept, so only its
  // length can be the reason for the refusal.
  std::snprintf(ld_ps_hlsl, kLdHlslBytes, "%s", long_text.c_str());
  EXPECT_EQ(ld_alpha_coverage_epilogue(2), -1);
  EXPECT_EQ(std::string(ld_ps_hlsl), long_text);
}

TEST_F(LiveDraw, the_pipeline_mapping_follows_the_description) {
  // `set` changes the few fields a case is about, on top of the defaults given in the loop.
  // `check` looks at the translated description only, so no pipeline is created here.
  struct Case {
    const char* name;
    void (*set)(LdPipelineDesc*);
    bool (*check)(const GpuPipelineDesc&);
  } cases[] = {
      {"blend off keeps only the write mask",
       [](LdPipelineDesc* d) { d->blend_enable = 0, d->color_mask = 0x01000100; },
       [](const GpuPipelineDesc& p) {
         // Of the four mask bytes in 0x01000100, those for alpha and green are set. As write mask
         // bits these are 8 and 2, together 0xA.
         return !p.BlendState.RenderTarget[0].BlendEnable && p.BlendState.RenderTarget[0].RenderTargetWriteMask == 0xA;
       }},
      {"alpha factors fold colour into alpha",
       [](LdPipelineDesc* d) { d->blend_enable = 1, d->src_alpha = 0x300, d->dst_alpha = 0x307, d->src_color = 0x300; },
       [](const GpuPipelineDesc& p) {
         // An alpha factor can't refer to colour, so source colour becomes source alpha and one
         // minus destination colour becomes one minus destination alpha. The same 0x300 stays
         // source colour when it is used for the colour channels.
         auto& b = p.BlendState.RenderTarget[0];
         return b.SrcBlendAlpha == kBlendSrcAlpha && b.DestBlendAlpha == kBlendInvDestAlpha && b.SrcBlend == kBlendSrcColor;
       }},
      {"unknown factor and equation", [](LdPipelineDesc* d) { d->blend_enable = 1, d->src_color = 0x1234, d->color_eq = 0x8009; },
       [](const GpuPipelineDesc& p) {
         // Values outside the known sets fall back to factor one and to addition, so an odd
         // register value still gives a valid description.
         return p.BlendState.RenderTarget[0].SrcBlend == kBlendOne && p.BlendState.RenderTarget[0].BlendOp == kBlendOpAdd;
       }},
      {"reverse subtract", [](LdPipelineDesc* d) { d->blend_enable = 1, d->alpha_eq = 0x800B; },
       [](const GpuPipelineDesc& p) { return p.BlendState.RenderTarget[0].BlendOpAlpha == kBlendOpRevSubtract; }},
      {"cull front and back is none", [](LdPipelineDesc* d) { d->cull_enable = 1, d->cull_face = 0x408; },
       [](const GpuPipelineDesc& p) { return p.RasterizerState.CullMode == kCullNone; }},
      {"cull back", [](LdPipelineDesc* d) { d->cull_enable = 1, d->cull_face = 0x405; },
       [](const GpuPipelineDesc& p) { return p.RasterizerState.CullMode == kCullBack; }},
      {"front face cw", [](LdPipelineDesc* d) { d->front_face = 0x900; },
       [](const GpuPipelineDesc& p) { return !p.RasterizerState.FrontCounterClockwise; }},
      {"depth bias clamps and drops nan",
       [](LdPipelineDesc* d) { d->depth_bias = 1e30f, d->slope_bias = __builtin_nanf(""); },
       [](const GpuPipelineDesc& p) {
         // The bias is an integer in the target description. 1e30 doesn't fit one, so it is held
         // at 16777216, which is 2 to the 24th. A NaN slope turns into 0.
         return p.RasterizerState.DepthBias == 16777216 && p.RasterizerState.SlopeScaledDepthBias == 0.0f;
       }},
      {"depth function and unknown", [](LdPipelineDesc* d) { d->depth_test = 1, d->depth_func = 0x203; },
       [](const GpuPipelineDesc& p) { return p.DepthStencilState.DepthFunc == kCmpLessEqual; }},
      {"depth function past 0x206 is always", [](LdPipelineDesc* d) { d->depth_func = 0x207; },
       [](const GpuPipelineDesc& p) { return p.DepthStencilState.DepthFunc == kCmpAlways; }},
      {"one-sided stencil copies the front",
       [](LdPipelineDesc* d) {
         // The back pass value is set to 0 on purpose. With two-sided stencil off it must be
         // ignored, and the back face must show the front's operation 7 instead.
         d->stencil_test = 1, d->front_func = 0x202, d->front_pass = 0x8507, d->front_fail = 0x150A, d->back_pass = 0;
       },
       [](const GpuPipelineDesc& p) {
         auto& z = p.DepthStencilState;
         return z.StencilEnable && z.FrontFace.StencilPassOp == 7 && z.FrontFace.StencilFailOp == 6 &&
                z.BackFace.StencilPassOp == 7 && z.FrontFace.StencilFunc == kCmpEqual;
       }},
      {"two-sided stencil reads the back",
       [](LdPipelineDesc* d) { d->stencil_test = 1, d->two_sided = 1, d->front_pass = 0x1E01, d->back_pass = 0; },
       [](const GpuPipelineDesc& p) {
         // With two_sided set, the back face uses its own value: 0 becomes operation 2, while the
         // front's 0x1E01 becomes 3.
         return p.DepthStencilState.FrontFace.StencilPassOp == 3 && p.DepthStencilState.BackFace.StencilPassOp == 2;
       }},
      {"target count 0 is one", [](LdPipelineDesc* d) { d->target_count = 0; },
       [](const GpuPipelineDesc& p) { return p.NumRenderTargets == 1 && p.RTVFormats[0] == kFmtR8G8B8A8Unorm; }},
      {"float targets", [](LdPipelineDesc* d) { d->target_count = 3, d->float_targets = 1; },
       [](const GpuPipelineDesc& p) {
         // The float switch changes the format of the colour targets. The depth format stays the
         // same.
         return p.NumRenderTargets == 3 && p.RTVFormats[2] == kFmtR16G16B16A16Float && p.DSVFormat == kFmtD24UnormS8Uint;
       }},
  };
  for (const Case& c : cases) {
    // Starts from zero and then sets one target, a full write mask and a front face. A case
    // therefore sees only what it changed itself.
    LdPipelineDesc d{};
    d.target_count = 1;
    d.color_mask = 0x01010101;
    d.front_face = 0x901;
    c.set(&d);
    GpuPipelineDesc p;
    ld_pso_fill_desc(&d, &p);
    EXPECT_TRUE(c.check(p)) << c.name;
  }
}

// A draw binds the vertex-constant block of the draw before again only while that
// block holds what its program reads: the ring moves for a constant written, a wider
// range, relative reads, another position transform and after a present, and every
// draw shows the constant it was given.
TEST_F(LiveDraw, a_draw_rebinds_the_last_vertex_constant_block_only_while_it_holds_what_it_reads) {
  tw_draw::white_triangle(&mem_);
  tw_draw::positions(&mem_, {-1, -1, 3, -1, -1, 3});
  // Writing the slot to 0x1EFC first decides where the four words that follow go.
  auto constant = [](uint32_t slot, float r, float g, float b) {
    feed(0x1EFC, slot);
    const float v[4] = {r, g, b, 1.0f};
    for (uint32_t c = 0; c < 4; c++) feed(0x1F00 + 4 * c, __builtin_bit_cast(uint32_t, v[c]));
  };
  // Colour from c[5]; with a second output from c[6]; or from c[a0.x + 5].
  auto program = [](int kind) {
    using namespace vpa;
    std::vector<I> code = {I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0)};
    I colour = I().vec(1).s0(src(kConst)).cidx(5).vmask("xyzw").out(1);
    if (kind == 2) colour.rel(0, 0);
    code.push_back(colour);
    if (kind == 1) code.push_back(I().vec(1).s0(src(kConst)).cidx(6).vmask("xyzw").out(2));
    tw_draw::load_vp(assemble(code));
  };
  program(0);
  constant(5, 1, 0, 0);
  constant(6, 0, 0, 1);
  // `new_block` says whether the draw must take space in the constant ring. Constant 9 isn't read
  // by the program, yet writing it calls for a new block. Going back to c[5] alone doesn't,
  // because the last block holds c[5] and c[6]. The scaled viewport moves the triangle to x = 16
  // to 80, so pixel 32 is still covered.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool new_block;
    std::vector<int> rgb;
  } steps[] = {
      {"first", [] {}, true, {255, 0, 0}},
      {"nothing changed", [] {}, false, {255, 0, 0}},
      {"its constant written", [&] { constant(5, 0, 1, 0); }, true, {0, 255, 0}},
      {"another constant written", [&] { constant(9, 1, 1, 1); }, true, {0, 255, 0}},
      {"nothing changed again", [] {}, false, {0, 255, 0}},
      {"the viewport scaled", [] { feed(0xA30, 0x41800000), feed(0xA20, 0x42000000), feed(0xA34, 0xC2000000),
                                   feed(0xA24, 0x42000000), feed(0xA38, 0x3F800000); }, true, {0, 255, 0}},
      {"a program reading c[5] and c[6]", [&] { program(1); }, true, {0, 255, 0}},
      {"back to c[5] alone", [&] { program(0); }, false, {0, 255, 0}},
      {"a relative read", [&] { program(2); }, true, {0, 255, 0}},
      {"the relative read again", [] {}, false, {0, 255, 0}},
      {"after a present", [] { live_draw_flip(9); }, true, {0, 255, 0}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    // Read after the change has run, because the present may move the cursor itself. Only the
    // draw's own use of the ring is measured.
    const uint32_t before = ld.rings[kRingVconst].cursor;
    tw_draw::draw_arrays(5, 0, 3);
    ASSERT_STREQ(ld_last_outcome, "execute");
    EXPECT_EQ(ld.rings[kRingVconst].cursor != before, s.new_block) << before;
    // The colour is checked on each step, also where the block is reused. A block kept for too
    // long would still show the constant of an earlier draw.
    EXPECT_EQ(pixel(32, 32), s.rgb);
  }
}

TEST_F(LiveDraw, vertex_constant_ring_wraps_flush_and_count) {
  tw_draw::white_triangle(&mem_);
  tw_draw::draw_arrays(5, 0, 3);
  // Only 256 bytes are left, too few for a block. The ring wraps, the block starts at 0, and the
  // cursor ends up at 8448, the size of one block.
  ld.rings[kRingVconst].cursor = kLdRingBytes[kRingVconst] - 256;
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_STREQ(ld_last_outcome, "execute");
  EXPECT_EQ(ld_vconst_wraps, 1u);
  EXPECT_EQ(ld_vconst_wraps_frame, 1u);
  EXPECT_EQ(ld.rings[kRingVconst].cursor, 8448u);
  // The vertex ring near its end: flushed, every cursor from 0.
  ld.rings[kRingVertex].cursor = kLdRingBytes[kRingVertex] - 16;
  tw_draw::draw_arrays(5, 0, 3);
  EXPECT_STREQ(ld_last_outcome, "execute");
  EXPECT_GT(ld.rings[kRingVertex].cursor, 0u);
  // The draw has three vertices of at most 256 bytes each. A cursor within that range proves that
  // the ring started again from 0. The constant ring holds one new block as well, so its cursor is
  // at 8448 again.
  EXPECT_LE(ld.rings[kRingVertex].cursor, 3u * 256u);
  EXPECT_EQ(ld.rings[kRingVconst].cursor, 8448u);
}

}  // namespace

namespace {

// The shader disk cache on its own: a compiled shader written, read back, and every
// damage of its file rejected, deleted and counted.
class ShaderDiskCache : public ::testing::Test {
 protected:
  // The test's name keeps the directories of different tests apart, and removing the directory
  // first clears what an earlier run with the same seed may have left. The reset after the
  // environment change starts the statistics at zero, so the tests can compare whole counts.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw_sdc_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    setenv("RSX_SHADER_CACHE_DIR", dir_.c_str(), 1);
    env_cache_reset();
    ld_pso_reset();
    GpuBlob* err = nullptr;
    // A real compile is used so that the blob is one the cache accepts when it reads it back.
    ASSERT_EQ(gpu_compile_hlsl(kSource, std::strlen(kSource), "xps", "main", "ps_5_0", 0, 0, &blob_, &err), kGpuOk);
    // A successful compile can still return a text object, for instance with warnings, and it has
    // to be released.
    if (err) err->Release();
    key_ = ld_fnv(kSource, std::strlen(kSource), kFpHashBasis);
  }
  void TearDown() override {
    // The blob is null when the compile in SetUp went wrong, as TearDown runs then too.
    if (blob_) blob_->Release();
    unsetenv("RSX_SHADER_CACHE_DIR");
    env_cache_reset();
    ld_pso_reset();
    fs::remove_all(dir_);
  }
  uint32_t len() const { return uint32_t(std::strlen(kSource)); }
  // Stage letter, key and source length together give the file name. The damage tests depend on
  // it: they change the contents and the file is still found.
  std::string path() const { return shader_disk_cache_path('P', key_, len()); }
  std::vector<uint8_t> file() const {
    // A file that doesn't exist gives an empty vector.
    std::ifstream f(path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  void put(const std::vector<uint8_t>& bytes) const {
    // Truncates first. Otherwise a shortened file would keep the tail of the longer one before it
    // and the damage would be gone.
    std::ofstream f(path(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  static constexpr const char* kSource = "float4 main() : SV_Target { return float4(1, 0, 0, 1); }\n";
  fs::path dir_;
  GpuBlob* blob_ = nullptr;
  uint64_t key_ = 0;
};

TEST_F(ShaderDiskCache, a_written_shader_reads_back_byte_equal_and_counts_a_hit) {
  shader_disk_cache_write('P', kSource, len(), key_, blob_);
  // The statistics are indexed by stage: 1 for 'P' and 0 for 'V'.
  EXPECT_EQ(ld_shader_cache_stats.writes[1], 1u);
  std::vector<uint8_t> f = file();
  // The file is a header of 32 bytes, then the source text, then the compiled blob.
  ASSERT_EQ(f.size(), 32 + len() + blob_->GetBufferSize());
  EXPECT_EQ(std::memcmp(f.data(), "QJSC", 4), 0);
  GpuBlob* got = shader_disk_cache_read('P', kSource, len(), key_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, blob_->bytes);
  // The reader hands out a reference that the caller has to release.
  got->Release();
  EXPECT_EQ(ld_shader_cache_stats.hits[1], 1u);
  // No file for the other stage: a miss, no reject.
  EXPECT_EQ(shader_disk_cache_read('V', kSource, len(), key_), nullptr);
  EXPECT_EQ(ld_shader_cache_stats.misses[0], 1u);
  EXPECT_EQ(ld_shader_cache_stats.rejects, 0u);
}

TEST_F(ShaderDiskCache, every_damaged_file_is_rejected_deleted_and_counted) {
  shader_disk_cache_write('P', kSource, len(), key_, blob_);
  const std::vector<uint8_t> good = file();
  ASSERT_GT(good.size(), 32u);
  const size_t blob_at = 32 + len();
  // Overwrites one header word. The table shows the layout: magic at 0, version at 4, stage at 8,
  // source length at 12, blob length at 16 and key at 24.
  auto u32_at = [](std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(f.data() + at, &v, 4); };
  // The two length cases are each one above a limit, 0x40000 for the source and 0x400000 for the
  // blob. Sizes from a file must be checked before they are used to read or allocate. The short
  // blob case keeps a correct header over a file that ends too early.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"short header", [](std::vector<uint8_t>& f) { f.resize(20); }},
      {"magic", [](std::vector<uint8_t>& f) { f[0] = 'X'; }},
      {"version 1", [&](std::vector<uint8_t>& f) { u32_at(f, 4, 1); }},
      {"other stage", [&](std::vector<uint8_t>& f) { u32_at(f, 8, 'V'); }},
      {"key", [](std::vector<uint8_t>& f) { f[24] ^= 1; }},
      {"source length", [&](std::vector<uint8_t>& f) { u32_at(f, 12, 0x40001); }},
      {"blob length 0", [&](std::vector<uint8_t>& f) { u32_at(f, 16, 0); }},
      {"blob length over 4 MiB", [&](std::vector<uint8_t>& f) { u32_at(f, 16, 0x400001); }},
      {"source differs by one byte", [](std::vector<uint8_t>& f) { f[32 + 3] ^= 0x20; }},
      {"short blob", [&](std::vector<uint8_t>& f) { f.resize(blob_at + 8); }},
      {"flipped blob byte", [&](std::vector<uint8_t>& f) { f[f.size() - 5] ^= 0x40; }},
      {"container header byte", [&](std::vector<uint8_t>& f) { f[blob_at + 24] ^= 0x01; }},
  };
  uint64_t rejects = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy of the good file, so that one damage can't hide another. The
    // file has to be written again anyway, since the case before had it deleted.
    std::vector<uint8_t> f = good;
    c.damage(f);
    put(f);
    EXPECT_EQ(shader_disk_cache_read('P', kSource, len(), key_), nullptr);
    // A rejected file is removed at once, so it isn't read and refused again on the next start.
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(ld_shader_cache_stats.rejects, ++rejects);
  }
  // The intact file still reads.
  put(good);
  GpuBlob* got = shader_disk_cache_read('P', kSource, len(), key_);
  EXPECT_TRUE(got);
  if (got) got->Release();
}

TEST_F(ShaderDiskCache, sources_up_to_0x40000_bytes_are_cached_and_longer_ones_never_written) {
  // The limit itself is still allowed and one byte more is not. The blob belongs to another
  // source, which doesn't matter here because only the existence of the file is checked.
  for (uint32_t n : {0x40000u, 0x40001u}) {
    std::string src(n, ' ');
    uint64_t key = ld_fnv(src.data(), n, kFpHashBasis);
    shader_disk_cache_write('V', src.data(), n, key, blob_);
    EXPECT_EQ(fs::exists(shader_disk_cache_path('V', key, n)), n == 0x40000u) << n;
  }
  EXPECT_EQ(ld_shader_cache_stats.writes[0], 1u);
}

TEST_F(ShaderDiskCache, the_switch_turns_the_cache_off_for_the_run) {
  setenv("RSX_NO_SHADER_DISK_CACHE", "1", 1);
  env_cache_reset();
  // The decision to use the cache is made once per run. SetUp has already passed that point, so
  // the run has to be started again for the switch to be seen.
  ld_pso_reset();
  tw_stderr_watch err;
  shader_disk_cache_write('P', kSource, len(), key_, blob_);
  std::string out = err.stop();
  unsetenv("RSX_NO_SHADER_DISK_CACHE");
  EXPECT_NE(out.find("[shader-disk-cache] disabled\n"), std::string::npos);
  // With the cache off not even the directory is created.
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(ld_shader_cache_stats.writes[1], 0u);
}

TEST_F(ShaderDiskCache, the_statistics_line_comes_at_1_2_3_4_and_powers_of_two) {
  std::vector<uint32_t> printed;
  for (uint32_t i = 1; i <= 17; i++) {
    tw_stderr_watch err;
    // Each key is different and has no file, so each call is one more miss and one more lookup.
    // The loop goes to 17 to show that the line stays away again after 16.
    shader_disk_cache_read('V', kSource, len(), key_ + i);
    if (err.stop().find("[shader-disk-cache] hits{") != std::string::npos) printed.push_back(i);
  }
  EXPECT_EQ(printed, (std::vector<uint32_t>{1, 2, 3, 4, 8, 16}));
}

}  // namespace

// The draw CSV and the builder's traces.
namespace {

// A file that doesn't exist gives an empty list, which the gate test below relies on.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream f(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  // Keeps empty fields, and the text after the last comma is added below, so N commas give N + 1
  // pieces. Commas inside a field aren't recognised.
  for (size_t at; (at = s.find(',', from)) != std::string::npos; from = at + 1) out.push_back(s.substr(from, at - from));
  out.push_back(s.substr(from));
  return out;
}
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}
// A strip of 270 positions in two ranges (one range holds at most 256).
void strip_of_270(tw_draw::Memory* m) {
  std::vector<float> xy;
  // Even positions lie at the left, odd ones at the right, and y rises a little with each, which
  // gives a zigzag band from -0.5 to just below 0.5.
  for (uint32_t i = 0; i < 270; i++) xy.push_back(i % 2 ? 0.5f : -0.5f), xy.push_back(-0.5f + float(i) / 270.0f);
  tw_draw::positions(m, xy);
  tw_draw::colours(m, 270, 1, 1, 1);
  feed(0x1808, 6);
  // The top byte holds the count less one and the rest the first position. 255 stands for
  // positions 0 to 255 and 13 for the 14 from 256 on, together 270.
  feed(0x1814, (255u << 24) | 0);
  feed(0x1814, (13u << 24) | 256);
  feed(0x1808, 0);
}
constexpr size_t kCsvColumns = 57;  // the tex text may hold commas of its own

TEST_F(LiveDraw, the_draw_csv_has_one_row_per_named_outcome_and_the_blit_lines) {
  fs::path csv = dir_ / "draws.csv";
  setenv("RSX_DRAW_CSV", csv.c_str(), 1);
  env_cache_reset();
  tw_draw::white_triangle(&mem_);
  tw_stderr_watch err;
  // `setup` spoils a register for one draw and `undo` puts it back, because the scene is set up
  // only once before the loop. A null outcome marks a draw that must leave no row.
  struct Case {
    const char* name;
    void (*setup)();
    void (*undo)();
    uint32_t prim, count;
    const char* outcome;  // null: no row
  } cases[] = {
      {"drawn", nullptr, nullptr, 5, 3, "execute"},
      {"program start 544", [] { feed(0x1EA0, 544); }, [] { feed(0x1EA0, 0); }, 5, 3, "drop_pso"},
      {"surface too wide", [] { feed(0x200, 9000u << 16); }, [] { feed(0x200, 64u << 16); }, 5, 3, "drop_surface"},
      {"points", nullptr, nullptr, 1, 3, nullptr},
      {"two-vertex strip", nullptr, nullptr, 6, 2, nullptr},
      {"quad", nullptr, nullptr, 8, 4, "execute"},
  };
  std::vector<const Case*> rows;
  for (const Case& c : cases) {
    if (c.setup) c.setup();
    tw_draw::draw_arrays(c.prim, 0, c.count);
    if (c.undo) c.undo();
    if (c.outcome) rows.push_back(&c);
  }
  // Neither surface exists, so the blit does nothing and reports -1. It must still leave a line in
  // the file.
  ld_blit_surfaces(false, 0x900000, 256, false, 0xA00000, 256, 16, 16);
  std::string out = err.stop();
  unsetenv("RSX_DRAW_CSV");
  EXPECT_EQ(count_of(out, "[live-diff] RSX_DRAW_CSV armed: " + csv.string() + "\n"), 1u) << out;
  std::vector<std::string> lines = read_lines(csv);
  // One header, the expected rows and the blit line. A row written for one of the unnamed drops
  // would break the count.
  ASSERT_EQ(lines.size(), 1 + rows.size() + 1);
  EXPECT_EQ(split(lines[0]).size(), kCsvColumns);
  EXPECT_EQ(split(lines[0])[2], "outcome");
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i]->name);
    std::vector<std::string> f = split(lines[1 + i]);
    // At least this many pieces and not exactly, because the texture column can contain commas and
    // then splits further.
    ASSERT_GE(f.size(), kCsvColumns);
    // The index counts rows and not draws. The quad comes after two draws without a row and still
    // directly follows the row before it.
    EXPECT_EQ(f[0], std::to_string(i));
    EXPECT_EQ(f[2], rows[i]->outcome);
    EXPECT_EQ(f[4], std::to_string(rows[i]->prim));
    EXPECT_EQ(f[8].size(), 16u);  // the program key
    // The draw's count: triangle-list indices for the quad.
    EXPECT_EQ(f[5], rows[i]->prim == 8 ? "6" : "3");
    EXPECT_EQ(f[6], std::to_string(rows[i]->count));
    // Inputs 0 and 3 of the program; all sixteen without one.
    EXPECT_EQ(f[55], std::strcmp(rows[i]->outcome, "drop_pso") == 0 ? "0xFFFF" : "0x0009");
  }
  EXPECT_EQ(lines.back().rfind("#blit,", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(",16x16,gpu=-1"), std::string::npos) << lines.back();
}

TEST_F(LiveDraw, a_clear_writes_its_line_with_the_scissor_mask_and_colour_to_the_open_draw_csv) {
  fs::path csv = dir_ / "clears.csv";
  setenv("RSX_DRAW_CSV", csv.c_str(), 1);
  env_cache_reset();
  tw_draw::white_triangle(&mem_);
  tw_draw::draw_arrays(5, 0, 3);  // the first row opens the file
  // These registers only take effect with the write to 0x1D94, which starts the clear. They must
  // all be set before it. The scissor words show up in the line as written: (32 << 16) | 4 is
  // 0x00200004.
  feed(0x210, 0x8000);
  feed(0x8C0, (32u << 16) | 4), feed(0x8C4, (16u << 16) | 2), feed(0x324, 0x01010100);
  feed(0x1D90, 0xFF204080);
  feed(0x1D94, 0xF1);
  unsetenv("RSX_DRAW_CSV");
  std::vector<std::string> lines = read_lines(csv);
  // The header, the row of the draw and the line of the clear.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "#clear," + std::to_string(ld_frame_counter) +
                          ",0x8000,mask=0xF1,scissor=0x00200004/0x00100002,cmask=0x01010100,argb=0xFF204080");
}

TEST_F(LiveDraw, LD_BLIT_DUMP_writes_the_destinations_of_four_blits_while_the_csv_is_armed) {
  fs::path csv = dir_ / "blits.csv", dumps = dir_ / "blits";
  fs::create_directories(dumps);
  setenv("RSX_DRAW_CSV", csv.c_str(), 1);
  setenv("LD_BLIT_DUMP", dumps.c_str(), 1);
  env_cache_reset();
  tw_draw::white_triangle(&mem_);
  tw_draw::draw_arrays(5, 0, 3);  // the first row opens the file
  const float colour[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  int src = surface_table_find_or_create(0, 0x100000, 16, 16, kFmtR8G8B8A8Unorm);
  ASSERT_GE(src, 0);
  // The render target view of a surface sits two places after its slot number. The source is
  // filled with green so that the dumps can be told from an empty destination.
  ld.list->ClearRenderTargetView(ld_rtv(uint32_t(src) + 2), colour, 0, nullptr);
  auto blit = [] { return ld_blit_surfaces(false, 0x100000, 64, false, 0x200000, 64, 16, 16); };
  // The name is made of the frame counter, the number of the dump and the destination offset. No
  // frame passes in this test, so only the number differs.
  auto dump = [&](uint32_t n) {
    char name[64];
    std::snprintf(name, sizeof name, "blit_f%06u_%u_dst00200000.ppm", ld_frame_counter, n);
    return dumps / name;
  };
  auto dumped = [&] {
    uint32_t n = 0;
    for (const auto& e : fs::directory_iterator(dumps)) n += e.is_regular_file();
    return n;
  };
  EXPECT_EQ(ld_blit_surfaces(false, 0x900000, 64, false, 0x200000, 64, 16, 16), -1);  // no source: no dump
  EXPECT_EQ(dumped(), 0u);
  // All five blits succeed, but only the first four are dumped.
  for (int i = 0; i < 5; i++) EXPECT_EQ(blit(), 1);
  EXPECT_EQ(dumped(), 4u);
  for (uint32_t n = 0; n < 4; n++) {
    tw_rgb_image img;
    ASSERT_TRUE(tw_read_image(dump(n), &img)) << dump(n);
    ASSERT_EQ(img.width, 16u);
    EXPECT_EQ(std::vector<int>(img.at(8, 8), img.at(8, 8) + 3), (std::vector<int>{0, 255, 0}));
  }
  // A blit while the CSV is not armed starts the count again.
  fs::remove_all(dumps);
  // The frame and the offset stay the same, so new dumps would have the old names. The directory
  // is emptied to make clear which ones are new.
  fs::create_directories(dumps);
  setenv("RSX_DRAW_CSV_A010_ONLY", "1", 1);
  env_cache_reset();
  // The switch keeps the CSV unarmed. The blit itself works as before, and nothing is dumped.
  EXPECT_EQ(blit(), 1);
  EXPECT_EQ(dumped(), 0u);
  unsetenv("RSX_DRAW_CSV_A010_ONLY");
  env_cache_reset();
  EXPECT_EQ(blit(), 1);
  // Number 0 again, so the limit of four counts from the last time the CSV was armed.
  EXPECT_TRUE(fs::exists(dump(0)));
  EXPECT_EQ(dumped(), 1u);
  unsetenv("RSX_DRAW_CSV");
  unsetenv("LD_BLIT_DUMP");
}

TEST_F(LiveDraw, decoded_vertex_hashes_agree_across_the_vertex_modes) {
  fs::path csv = dir_ / "modes.csv";
  setenv("RSX_DRAW_CSV", csv.c_str(), 1);
  env_cache_reset();
  tw_draw::white_triangle(&mem_);
  // Attribute 5 lies in guest memory but the program never reads it: the packed
  // form leaves it out of its records, the row reads it from memory.
  tw_draw::float4_array(5, tw_draw::Memory::kPositions);
  const uint32_t modes[] = {7, 3, 1, 0};
  // Two rows a mode, one from arrays and one indexed. Mode m therefore has rows 1 + 2m and 2 + 2m
  // after the header, and the red draw at the end is row 9.
  for (uint32_t m : modes) {
    ld.vertex_features = m;
    tw_draw::draw_arrays(5, 0, 3);
    EXPECT_STREQ(ld_last_outcome, "execute") << m;
    // Indexed with a repeated vertex: de-duplicated in the packed form.
    tw_draw::draw_indexed(&mem_, 5, {0, 1, 2, 2, 1, 0});
  }
  tw_draw::colours(&mem_, 3, 1, 0, 0);
  tw_draw::draw_arrays(5, 0, 3);
  unsetenv("RSX_DRAW_CSV");
  std::vector<std::string> lines = read_lines(csv);
  ASSERT_EQ(lines.size(), 1u + 2 * 4 + 1);
  // Collects column 7, the hash over the whole draw, and the 16 columns from 38 on, one for each
  // attribute. Attribute n is at index 1 + n of the result.
  auto hashes = [&](size_t row) {
    std::vector<std::string> f = split(lines[row]);
    std::vector<std::string> h = {f[7]};
    h.insert(h.end(), f.begin() + 38, f.begin() + 54);
    return h;
  };
  // The first mode is the reference. How the vertices are packed for the GPU must not change what
  // the row says about them.
  for (size_t m = 1; m < 4; m++) {
    SCOPED_TRACE(modes[m]);
    EXPECT_EQ(hashes(1 + 2 * m), hashes(1));
    EXPECT_EQ(hashes(2 + 2 * m), hashes(2));
  }
  EXPECT_NE(hashes(1)[0], hashes(2)[0]);  // six positions, not three
  // Row 9 was drawn in the last mode and row 1 in the first. They can be compared because the
  // hashes don't depend on the mode. Only the colours differ, so the hash of the draw and that of
  // attribute 3 change, and attribute 0 keeps its own.
  std::vector<std::string> red = hashes(9), white = hashes(1);
  EXPECT_NE(red[0], white[0]);
  EXPECT_NE(red[1 + 3], white[1 + 3]);  // the colour attribute's own hash
  EXPECT_EQ(red[1 + 0], white[1 + 0]);  // positions unchanged
  // The first mode fetches only the inputs the program reads, 0 and 3, which is 0x0009. The second
  // mode reports all sixteen.
  EXPECT_EQ(split(lines[1])[55], "0x0009");
  EXPECT_EQ(split(lines[3])[55], "0xFFFF");
}

TEST_F(LiveDraw, csv_gates_hold_rows_back_by_frame_gate_file_and_the_strip_switch) {
  fs::path csv = dir_ / "gated.csv", gate = dir_ / "gate";
  setenv("RSX_DRAW_CSV", csv.c_str(), 1);
  // Leaves out the header line and gives 0 while there is no file.
  auto rows = [&] { return read_lines(csv).size() - (fs::exists(csv) ? 1 : 0); };
  // The strip-only switch: no row, the file never opened.
  setenv("RSX_DRAW_CSV_A010_ONLY", "", 1);
  env_cache_reset();
  // The switch was set to an empty string. Being present is enough to turn it on.
  ld_draw_csv_row(5, 3, "execute");
  EXPECT_FALSE(fs::exists(csv));
  unsetenv("RSX_DRAW_CSV_A010_ONLY");
  // Not before the first frame.
  setenv("RSX_DRAW_CSV_FROM", std::to_string(ld_frame_counter + 1).c_str(), 1);
  env_cache_reset();
  // The first frame allowed is the one after the current, so this row is held back. After the
  // counter moves on, the same call writes.
  ld_draw_csv_row(5, 3, "execute");
  EXPECT_FALSE(fs::exists(csv));
  ld_frame_counter++;
  ld_draw_csv_row(5, 3, "execute");
  EXPECT_EQ(rows(), 1u);
  unsetenv("RSX_DRAW_CSV_FROM");
  // The gate file is looked at on the first row and then every 512th.
  ld_draw_reset();
  setenv("RSX_DRAW_CSV_GATE", gate.c_str(), 1);
  env_cache_reset();
  std::ofstream(gate).put('1');
  ld_draw_csv_row(5, 3, "execute");
  // The file disappears right after the first look. The next 511 rows are still written because
  // nobody looks again before row 513.
  fs::remove(gate);
  for (int i = 1; i < 512; i++) ld_draw_csv_row(5, 3, "execute");
  EXPECT_EQ(rows(), 512u);
  // The 513th call looks at the gate again, finds no file and stops the rows, so the count stays
  // at 512.
  ld_draw_csv_row(5, 3, "execute");
  ld_draw_csv_row(5, 3, "execute");
  EXPECT_EQ(rows(), 512u);
  unsetenv("RSX_DRAW_CSV_GATE");
  unsetenv("RSX_DRAW_CSV");
  env_cache_reset();
}

TEST_F(LiveDraw, draw_dumps_show_every_nth_row_of_a_frame_before_its_draw) {
  setenv("LD_DRAW_DUMP", dir_.c_str(), 1);
  setenv("LD_DRAW_DUMP_EVERY", "2", 1);
  env_cache_reset();
  tw_draw::white_triangle(&mem_);
  tw_draw::clear(0x204080);
  // The rows are 0, 1 and 2. With a step of 2, the first and the third are dumped.
  for (int i = 0; i < 3; i++) tw_draw::draw_arrays(5, 0, 3);
  unsetenv("LD_DRAW_DUMP");
  unsetenv("LD_DRAW_DUMP_EVERY");
  char name[64];
  auto dump = [&](uint32_t row) {
    std::snprintf(name, sizeof name, "draw_f%06u_i%04u_%08X.ppm", ld_frame_counter, row, 0u);
    return dir_ / name;
  };
  EXPECT_TRUE(fs::exists(dump(0)));
  EXPECT_FALSE(fs::exists(dump(1)));
  EXPECT_TRUE(fs::exists(dump(2)));
  tw_rgb_image first, third;
  ASSERT_TRUE(tw_read_image(dump(0), &first));
  ASSERT_TRUE(tw_read_image(dump(2), &third));
  // The dump is taken before the draw of its row. Row 0 thus shows the clear colour, and row 2
  // shows the white left by the two draws before it.
  EXPECT_EQ(std::vector<int>(first.at(32, 32), first.at(32, 32) + 3), (std::vector<int>{0x20, 0x40, 0x80}));
  EXPECT_EQ(std::vector<int>(third.at(32, 32), third.at(32, 32) + 3), (std::vector<int>{255, 255, 255}));
}

TEST_F(LiveDraw, the_program_key_trace_prints_the_first_three_matching_draws) {
  tw_draw::white_triangle(&mem_);
  tw_draw::draw_arrays(5, 0, 3);
  char key[32];
  // The key of the draw just made, in the 16 hex digits that the switch is given.
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(program_key_hash()));
  struct Case {
    const char* value;
    size_t traced;
  } cases[] = {{key, 3}, {"123", 0}};
  for (const Case& c : cases) {
    // Resets the number of draws already traced, so each case can use up its own three.
    ld_draw_reset();
    setenv("LD_TRACE_PSO", c.value, 1);
    env_cache_reset();
    tw_stderr_watch err;
    for (int i = 0; i < 5; i++) tw_draw::draw_arrays(5, 0, 3);
    std::string out = err.stop();
    EXPECT_EQ(count_of(out, "[pso-trace] frame="), c.traced) << out;
    EXPECT_EQ(count_of(out, "[pso-vdef] 3 0 0 0 1\n"), c.traced) << out;
    EXPECT_EQ(count_of(out, "[pso-trace] attr 0 type=2 size=4 stride=16"), c.traced) << out;
  }
  unsetenv("LD_TRACE_PSO");
  env_cache_reset();
}

// Unit 0 (and unit 1) enabled as main-memory textures at the given offsets.
void main_memory_units(uint32_t off0, uint32_t off1) {
  // Unit 1 has the same registers 0x20 further on. Its enable bit is set only for a non-zero
  // offset, so passing 0 leaves it off. The size word is height and width, 8 by 8.
  feed(0x1A00, off0), feed(0x1A04, 2 | (0x85 << 8) | (2 << 4)), feed(0x1A0C, 0x80000000u), feed(0x1A18, (8u << 16) | 8);
  feed(0x1A20, off1), feed(0x1A24, 2 | (0x85 << 8) | (2 << 4)), feed(0x1A2C, off1 ? 0x80000000u : 0), feed(0x1A38, (8u << 16) | 8);
}

TEST_F(LiveDraw, unit_traces_name_each_new_unit_set_and_the_first_four_draws_at_0x400000) {
  setenv("LD_UNITS", "", 1);
  setenv("LD_UVDBG", "1", 1);
  env_cache_reset();
  tw_draw::white_triangle(&mem_);
  tw_stderr_watch err;
  main_memory_units(0x500000, 0);
  tw_draw::draw_arrays(5, 0, 3);  // outside the range: no line
  main_memory_units(0x400000, 0);
  // Three draws with the same units print one units line, as the set is new only once, and three
  // of the four coordinate traces.
  for (int i = 0; i < 3; i++) tw_draw::draw_arrays(5, 0, 3);
  main_memory_units(0x400000, 0x420000);
  // Unit 1 makes the set a new one and gives the second units line. The coordinate trace has one
  // left of its four, so only the first of these draws prints it.
  for (int i = 0; i < 3; i++) tw_draw::draw_arrays(5, 0, 3);
  main_memory_units(0, 0);
  feed(0x1A0C, 0);
  std::string out = err.stop();
  unsetenv("LD_UNITS");
  unsetenv("LD_UVDBG");
  env_cache_reset();
  EXPECT_EQ(count_of(out, "[units] draw sampling PS1 VRAM:"), 2u) << out;
  EXPECT_EQ(count_of(out, "[units] draw sampling PS1 VRAM: u0[1:0x00400000 fmt=0x85 8x8 p=0]\n"), 1u) << out;
  EXPECT_EQ(count_of(out, " u1[1:0x00420000 fmt=0x85 8x8 p=0]\n"), 1u) << out;
  EXPECT_EQ(count_of(out, "[uvdbg] unit=0 tex=8x8"), 4u) << out;
  EXPECT_EQ(count_of(out, "[uvdbg] v0 pos=-1,-1,0,1"), 4u) << out;
  EXPECT_EQ(count_of(out, "[uvdbg] v3 "), 0u) << out;  // three vertices only
}

TEST_F(LiveDraw, a_vertex_texture_fetch_without_a_binding_is_counted_and_traced) {
  setenv("RSX_VTEX_TRACE", "1", 1);
  env_cache_reset();
  tw_draw::white_triangle(&mem_);
  using namespace vpa;
  // The first instruction fetches from vertex texture unit 1, and the trace calls it TXL. Its
  // result isn't used, so the picture stays the same and only the counting is tested.
  tw_draw::load_vp(assemble({I().vec(25).s0(src(kInput)).in(0).tex(1).vmask("xyzw").vtemp(0),
                             I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                             I().vec(1).s0(src(kInput)).in(3).vmask("xyzw").out(1)}));
  // Gives unit 1 an offset and a format that the trace can print, but no usable binding. The trace
  // must therefore say txl=0x2, the bit of unit 1, and bound=0x0.
  feed(0x920, 0x1234), feed(0x924, 0x9A02);
  tw_stderr_watch err;
  uint64_t missing = ld_draw_stats.missing_txl;
  tw_draw::draw_arrays(5, 0, 3);
  std::string out = err.stop();
  unsetenv("RSX_VTEX_TRACE");
  env_cache_reset();
  EXPECT_EQ(ld_draw_stats.missing_txl, missing + 1);
  EXPECT_NE(out.find("[vtex] TXL shader has no supported binding txl=0x2 bound=0x0 start=0 instrs=3\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[vtex] raw u1 off=00001234 fmt=00009A02 wrap=00000000"), std::string::npos) << out;
  // Only units the program fetches from are listed, and unit 0 isn't one of them.
  EXPECT_EQ(out.find("[vtex] raw u0"), std::string::npos);
}

TEST_F(LiveDraw, strips_of_270_positions_trace_their_geometry_and_the_world_pass_once) {
  setenv("RSX_A010_GEOM", "1", 1);
  env_cache_reset();
  tw_draw::white_triangle(&mem_);
  tw_stderr_watch err;
  // One strip more than the trace prints, so the 8 expected below is its limit and not just the
  // number of draws.
  for (int i = 0; i < 9; i++) strip_of_270(&mem_);
  tw_draw::draw_arrays(6, 0, 200);  // another length: no line
  std::string out = err.stop();
  unsetenv("RSX_A010_GEOM");
  env_cache_reset();
  EXPECT_STREQ(ld_last_outcome, "execute");
  EXPECT_EQ(count_of(out, "[a010-geom] frame="), 8u) << out;
  EXPECT_EQ(count_of(out, "[a010-clip] vertices=270 "), 8u) << out;
  EXPECT_EQ(out.find("[a010-world-ready]"), std::string::npos);
  // The world pass: that program key into the surface at 0x1800000, reported once.
  feed(0x210, 0x1800000);
  // Draws once into the new target to have the program key computed. The trace waits for a fixed
  // key, so the test puts this one in its place and restores the old one afterwards.
  strip_of_270(&mem_);
  uint64_t saved = ld_test_world_ready_key;
  ld_test_world_ready_key = program_key_hash();
  {
    tw_stderr_watch again;
    // Two matching draws, and the line may come only once.
    strip_of_270(&mem_);
    strip_of_270(&mem_);
    out = again.stop();
  }
  ld_test_world_ready_key = saved;
  feed(0x210, 0);
  char want[128];
  std::snprintf(want, sizeof want, "[a010-world-ready] frame=%u surface=0x1800000 pso=%016llx vertices=270\n",
                ld_frame_counter, static_cast<unsigned long long>(program_key_hash()));
  EXPECT_EQ(count_of(out, want), 1u) << out;
}

TEST_F(LiveDraw, the_device_loss_report_lists_the_last_128_draws_by_serial_with_the_real_counts) {
  tw_draw::white_triangle(&mem_);
  // With the draw that follows there are 130, two more than the history holds, so the oldest left
  // must be serial 3.
  for (int i = 0; i < 129; i++) tw_draw::draw_arrays(5, 0, 3);
  // Draw 130 fetches vertex texture unit 1 in its vertex program.
  using namespace vpa;
  tw_draw::load_vp(assemble({I().vec(25).s0(src(kInput)).in(0).tex(1).vmask("xyzw").vtemp(0),
                             I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                             I().vec(1).s0(src(kInput)).in(3).vmask("xyzw").out(1)}));
  tw_draw::draw_arrays(5, 0, 3);
  ASSERT_EQ(ld_draw_stats.exec, 130u);
  // One texture in the cache.
  std::vector<uint8_t> texels(8 * 8 * 4, 0x80);
  // 8 by 8 texels of 4 bytes. Binding them puts one entry in the texture cache, which the report
  // must count as textures=1.
  std::memcpy(mem_.data() + 0x50000, texels.data(), texels.size());
  RsxTextureInfo t{};
  t.enabled = 1, t.offset = 0x50000, t.format = 0x85, t.dimension = 2, t.width = t.height = 8, t.mip_levels = 1;
  t.control1 = 0xAAE4;
  ASSERT_NE(texture_cache_bind(&t), 0u);
  tw_stderr_watch err;
  // Calls the report directly. The device is still fine, so the lists can be checked without a
  // real loss.
  ld_dred_report("test", kGpuFail);
  std::string out = err.stop();
  EXPECT_EQ(count_of(out, "[draw-history] total=130 retained=3..130\n"), 1u) << out;
  EXPECT_EQ(count_of(out, "[draw-history] serial="), 128u) << out;
  size_t first = out.find("[draw-history] serial=");
  ASSERT_NE(first, std::string::npos) << out;
  // The 25 characters include the space and the "f" after the number, so serial 30 or 39 can't
  // pass for 3.
  EXPECT_EQ(out.compare(first, 25, "[draw-history] serial=3 f"), 0) << out.substr(first, 80);
  // The vertex program's texture-fetch mask, not the attribute mask (attributes 0 and 3).
  EXPECT_EQ(count_of(out, "vtex=0000 txl=0000} prim=5 verts=3"), 127u) << out;
  size_t last = out.find("[draw-history] serial=130 ");
  ASSERT_NE(last, std::string::npos) << out;
  EXPECT_NE(out.find("txl=0002} prim=5 verts=3", last), std::string::npos) << out.substr(last, 300);
  // The descriptor key: FNV-1a over the view and sampler slots, none of them bound here.
  const uint32_t unbound[32] = {};
  char key[40];
  std::snprintf(key, sizeof key, " desc=%016llX ",
                static_cast<unsigned long long>(ld_fnv(unbound, sizeof unbound, kFpHashBasis)));
  EXPECT_EQ(count_of(out, key), 128u) << key << out.substr(first, 400);
  char counts[64];
  std::snprintf(counts, sizeof counts, " textures=1 psos=%u\n", ld_pso_cache_count());
  // The two vertex programs need a pipeline each, so the number in the report can't be a leftover
  // 0 or 1.
  EXPECT_GE(ld_pso_cache_count(), 2u);
  EXPECT_EQ(count_of(out, counts), 1u) << out;
}

TEST_F(LiveDraw, the_frame_reports_group_balance_turns_bad_once_a_draw_returns_without_an_outcome) {
  tw_draw::white_triangle(&mem_);
  tw_draw::TextureUnit t;
  t.offset = 0x50000;
  tw_draw::texture_unit0(t);
  // The balance compares the draws seen in a frame with those that were drawn or dropped under a
  // name. `skip_sampling` names a texture offset in hex, the one bound above.
  struct Case {
    const char* what;
    const char* skip_sampling;  // null: unset
    const char* balance;
  } cases[] = {
      {"drawn and dropped draws", nullptr, "balance[p=ok g=ok]"},
      {"a draw the sampling filter skips", "50000", "balance[p=ok g=BAD]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.skip_sampling) setenv("LD_SKIP_SAMPLING", c.skip_sampling, 1);
    env_cache_reset();
    tw_draw::draw_arrays(5, 0, 3);
    // A named drop has its own counter and keeps the balance in order. In the second case the draw
    // before it returns without being counted anywhere, and that one makes it BAD.
    tw_draw::draw_arrays(1, 0, 3);  // points: a named drop
    tw_stderr_watch err;
    // The flip prints the report for the frame, so the watch is opened just before it and sees
    // that line alone.
    live_draw_flip(0);
    std::string out = err.stop();
    EXPECT_EQ(count_of(out, c.balance), 1u) << out;
  }
  unsetenv("LD_SKIP_SAMPLING");
  env_cache_reset();
}

}  // namespace
