// The per-draw vertex shader cache, the constant slots and the pipeline cache of
// guest fragment programs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "render_legacy/replay_probes.h"
#include "tests/render_legacy/shader_path_fixture.h"
#include "tests/support/stderr_watch.h"

namespace {

// Drives guest shader programs through the host shader caches on the CPU driver. A test loads a
// transform program into st_, and vp_translate_per_draw returns its index in P.vs; that index then
// goes to legacy_upload_constants, which fills a record's constant slots, or to
// fp_translate_legacy, which returns a cached pipeline. The two caches live in the global P and
// the slots hang off the global S, so the fixture resets the shader path around a test.
// Environment switches are read through a cache, so a setenv or unsetenv counts only after
// env_cache_reset.
TEST_F(ShaderPathTest, per_draw_shaders_are_keyed_by_program_start_slot_and_used_branch_bits) {
  // Too short to hold an instruction: nothing is translated.
  st_.program_high_water = 15;
  // An instruction takes 16 bytes, four words, so a high-water mark of 15 is one byte short. A
  // null state gives the same -1, and neither call adds an entry.
  EXPECT_EQ(vp_translate_per_draw(&st_), -1);
  EXPECT_EQ(vp_translate_per_draw(nullptr), -1);
  EXPECT_EQ(P.vs_count, 0u);

  tw_stderr_watch out(1);
  load(program(10));
  EXPECT_EQ(vp_translate_per_draw(&st_), 0);
  // The second call is a hit: it returns index 0 again and vs_count stays at 1.
  EXPECT_EQ(vp_translate_per_draw(&st_), 0);
  // A program without BRB/CLB ignores the branch bits.
  st_.transform_branch_bits = 0x8;
  EXPECT_EQ(vp_translate_per_draw(&st_), 0);
  EXPECT_EQ(P.vs_count, 1u);
  // The same words at another start slot are another shader.
  load(program(10), 3);
  // The branch bits are still 0x8 from above, so the start slot is what makes the new key. The
  // high-water mark is now 3 * 16 + 32 = 80 bytes.
  EXPECT_EQ(vp_translate_per_draw(&st_), 1);
  // A program with BRB gets one shader per branch-bits word.
  using namespace vpa;
  // The branch tests bit 3, which is mask 0x8, so the words 0 and 0x8 used below select different
  // shaders. The two constant moves after it make the program four instructions long, the count
  // the log line must show.
  auto brb = assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0), I().sca(17).target(3).bbit(3, 1),
                       I().vec(1).s0(src(kConst)).cidx(20).vmask("xyzw").out(1),
                       I().vec(1).s0(src(kConst)).cidx(21).vmask("xyzw").out(1)});
  load(brb);
  st_.transform_branch_bits = 0;
  EXPECT_EQ(vp_translate_per_draw(&st_), 2);
  st_.transform_branch_bits = 0x8;
  EXPECT_EQ(vp_translate_per_draw(&st_), 3);
  st_.transform_branch_bits = 0;
  // Going back to the earlier word must find entry 2 again; the variant for 0x8 was added beside
  // it, not over it.
  EXPECT_EQ(vp_translate_per_draw(&st_), 2);
  std::string text = out.stop();
  EXPECT_NE(text.find("[VP] per-draw VS cached (hash=0x"), std::string::npos);
  EXPECT_NE(text.find(", 2 instrs, slot 3)"), std::string::npos) << text;
  EXPECT_NE(text.find("[VP] branching program: 4 instrs at slot 0, branch bits 0x8 (BRB/CLB)"), std::string::npos)
      << text;
  // The first new shader also built the vertex pass.
  EXPECT_TRUE(P.vp_pipeline_ready);
  // Four shaders were made but the generation is 1: the vertex pass is built once, with the first
  // program, which is why its log line says 2 instrs. Pipelines are keyed by this generation, so a
  // rebuild per shader would cost pipeline hits.
  EXPECT_EQ(P.vp_generation, 1u);
  EXPECT_NE(text.find("[VP] pipeline ready (2 instrs)"), std::string::npos) << text;
  EXPECT_TRUE(P.vpso && P.vpso_colour && P.vp_fallback_vs);
}

TEST_F(ShaderPathTest, the_129th_program_drops_the_oldest_and_the_rest_move_down) {
  std::vector<uint32_t> hashes;
  tw_stderr_watch quiet(1);
  // Each k names another constant, so each round is a miss. Rounds 0 to 127 fill the entries in
  // order; round 128 finds the cache full and lands at index 127 again.
  for (uint32_t k = 0; k < 129; k++) {
    load(program(100 + k));
    ASSERT_EQ(vp_translate_per_draw(&st_), int(k < 128 ? k : 127)) << k;
    hashes.push_back(P.vs[k < 128 ? k : 127].vs_hash);
  }
  quiet.stop();
  EXPECT_EQ(P.vs_count, 128u);
  // Entry 0 is dropped and each later one moves down by one, so the second program's hash is now
  // first and the newest is last.
  EXPECT_EQ(P.vs[0].vs_hash, hashes[1]);
  EXPECT_EQ(P.vs[127].vs_hash, hashes[128]);
  // This program was given index 1 when it was loaded and is now found at 0. An index from
  // vp_translate_per_draw is therefore good only until the next miss on a full cache.
  load(program(101));
  EXPECT_EQ(vp_translate_per_draw(&st_), 0);
  EXPECT_EQ(P.vs_count, 128u);
}

TEST_F(ShaderPathTest, vertex_slot_holds_the_constants_and_the_depth_scale) {
  // The x of each constant encodes its own index, so a shifted or truncated copy shows. Constant
  // 300 starts at float 4 * 300 = 1200 and must read 300.25.
  for (uint32_t i = 0; i < 512; i++) st_.transform_constants[i][0] = tw_fbits(float(i) + 0.25f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A depth scale of 0 is replaced by 1 and its offset is dropped too, so 0.3 becomes 0. Negative
  // and NaN scales pass through with their offsets untouched.
  struct Case {
    float sz, oz, want_sz, want_oz;
  } cases[] = {{0, 0.3f, 1, 0}, {0.5f, 0.5f, 0.5f, 0.5f}, {-2, 1, -2, 1}, {nan, 0.25f, nan, 0.25f}};
  for (auto& c : cases) {
    st_.viewport_scale[2] = tw_fbits(c.sz), st_.viewport_offset[2] = tw_fbits(c.oz);
    legacy_upload_constants(7, -1, nullptr);
    const uint8_t* v = vp_slot(7);
    EXPECT_EQ(tw_fat(v, 4 * 300), 300.25f);
    // The 512 float4 constants fill floats 0 to 2047. The viewport scale follows at 2048 and the
    // offset at 2052, with depth in the third float of each.
    const float want[8] = {1, 1, c.want_sz, 1, 0, 0, c.want_oz, 0};
    for (int i = 0; i < 8; i++) {
      float got = tw_fat(v, 2048 + i);
      // NaN never compares equal to itself, so it needs its own check.
      if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got)) << c.sz;
      else EXPECT_EQ(got, want[i]) << c.sz << " " << i;
    }
  }
  // Out of range slots, and no state, write nothing.
  legacy_upload_constants(2048, -1, nullptr);
  // Slot 8 has not been written in this test, so a zero at constant 300 shows that the call
  // without a state copied nothing.
  S.state = nullptr;
  legacy_upload_constants(8, -1, nullptr);
  EXPECT_EQ(tw_fat(vp_slot(8), 4 * 300), 0.0f);
}

// DBG_ZOOM scales xy about DBG_CENTER; with DBG_LOCK the draw tracker's position,
// once it has one, replaces the centre.
TEST_F(ShaderPathTest, debug_camera_zooms_about_its_centre_or_the_tracked_position) {
  // The expected offset is minus scale times centre, which brings the centre to the origin: zoom 2
  // about (0.25, -0.5) gives (-0.5, 1), and about the tracked (0.5, 0.25) it gives (-1, -0.5). A
  // zoom of 0 counts as no zoom, even with a lock and a position. A lock without a recorded
  // position falls back to the centre.
  struct Case {
    const char *zoom, *centre, *lock;
    bool recorded;
    float scale, offset_x, offset_y;
  } cases[] = {
      {nullptr, "0.25,-0.5", nullptr, false, 1, 0, 0},
      {"2", "0.25,-0.5", nullptr, true, 2, -0.5f, 1},
      {"2", "0.25,-0.5", "1", true, 2, -1, -0.5f},
      {"2", "0.25,-0.5", "1", false, 2, -0.5f, 1},
      {"2", nullptr, "0", true, 2, 0, 0},
      {"0", "0.25,-0.5", "1", true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    const std::pair<const char*, const char*> env[] = {
        {"DBG_ZOOM", c.zoom}, {"DBG_CENTER", c.centre}, {"DBG_LOCK", c.lock}};
    for (auto& [name, value] : env)
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    env_cache_reset();
    // The probes must be reset before the tracker is set up. The fourth case has no recorded
    // position but follows one that has, so a leftover would replace its centre.
    legacy_probes_reset();
    LegacyDrawTracker& t = legacy_draw_tracker;
    if (c.recorded) t.pos[0] = 0.5f, t.pos[1] = 0.25f, t.recorded = 1;
    legacy_upload_constants(6, -1, nullptr);
    const uint8_t* v = vp_slot(6);
    const float want[4] = {c.scale, c.scale, c.offset_x, c.offset_y};
    // Only x and y are compared: floats 2048 and 2049 are the scale, 2052 and 2053 the offset.
    const float got[4] = {tw_fat(v, 2048), tw_fat(v, 2049), tw_fat(v, 2052), tw_fat(v, 2053)};
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(got[i], want[i]) << (c.zoom ? c.zoom : "-") << " " << (c.lock ? c.lock : "-") << " " << i;
  }
  for (const char* name : {"DBG_ZOOM", "DBG_CENTER", "DBG_LOCK"}) unsetenv(name);
  env_cache_reset();
  legacy_probes_reset();
}

TEST_F(ShaderPathTest, fallback_projection_replaces_rows_0_to_3_when_c00_is_implausible) {
  load(program(0));  // reads vp_c[0]
  int reads = vp_translate_per_draw(&st_);
  load(program(40));
  int other = vp_translate_per_draw(&st_);
  ASSERT_EQ(reads, 0);
  ASSERT_EQ(other, 1);
  // The two programs differ in this flag alone as far as the fallback is concerned: the first
  // reads a constant among rows 0 to 3, the second reads only constant 40.
  ASSERT_TRUE(P.vs[0].reads_c0_3);
  ASSERT_FALSE(P.vs[1].reads_c0_3);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float rows[16] = {1.358f, 0, 0, 0, 0, 2.414f, 0, 0, 0, 0, 1.0f / 99.0f, 1, 0, 0, -1.0f / 99.0f, 0};
  // With a shader that reads the rows, 0, 8 and NaN count as implausible, while 0.5 and 7.99 are
  // kept, so the upper bound is exclusive. A shader that does not read them is left alone even at
  // 0. VP_FIXPROJ forces the fallback regardless of both conditions, and VP_NOFIXPROJ prevents it
  // where it would apply.
  struct Case {
    float c00;
    int vs_idx;
    const char* fix;
    bool fallback;
  } cases[] = {{0.5f, reads, nullptr, false}, {0, reads, nullptr, true},   {8, reads, nullptr, true},
               {nan, reads, nullptr, true},   {7.99f, reads, nullptr, false}, {0, other, nullptr, false},
               {0.5f, other, "VP_FIXPROJ", true}, {0, reads, "VP_NOFIXPROJ", false}};
  // Halves differ from the 1 and 0 that the fallback writes, so the depth floats show which path
  // ran.
  st_.viewport_scale[2] = tw_fbits(0.5f), st_.viewport_offset[2] = tw_fbits(0.5f);
  for (auto& c : cases) {
    // Both switches are cleared in each round, otherwise the one set by an earlier case would
    // decide the later ones.
    unsetenv("VP_FIXPROJ");
    unsetenv("VP_NOFIXPROJ");
    if (c.fix) setenv(c.fix, "1", 1);
    env_cache_reset();
    st_.transform_constants[0][0] = tw_fbits(c.c00);
    // Constant 1's y is float 5 of the slot. It reads 3 when the guest rows were kept and 2.414
    // when they were replaced, so the NaN case can be told apart without comparing c00.
    st_.transform_constants[1][1] = tw_fbits(3.0f);
    tw_stderr_watch out(1);
    legacy_upload_constants(3, c.vs_idx, nullptr);
    std::string text = out.stop();
    const uint8_t* v = vp_slot(3);
    if (c.fallback) {
      for (int i = 0; i < 16; i++) EXPECT_EQ(tw_fat(v, i), rows[i]) << c.c00 << " " << i;
      // The fallback matrix brings its own depth range, so the viewport's depth scale and offset
      // give way to 1 and 0.
      EXPECT_EQ(tw_fat(v, 2048 + 2), 1.0f);
      EXPECT_EQ(tw_fat(v, 2052 + 2), 0.0f);
      EXPECT_NE(text.find("[VPFB] fallback proj on draw slot 3 (c00="), std::string::npos);
    } else {
      EXPECT_EQ(tw_fat(v, 5), 3.0f) << c.c00;
      EXPECT_EQ(tw_fat(v, 2048 + 2), 0.5f);
      EXPECT_EQ(text.find("[VPFB]"), std::string::npos);
    }
  }
  unsetenv("VP_FIXPROJ");
  unsetenv("VP_NOFIXPROJ");
}

TEST_F(ShaderPathTest, fragment_slot_holds_up_to_79_constants_then_the_alpha_reference) {
  std::vector<fpa::I> many;
  // Instruction i carries the constant i in x, so a value read back from the slot names the
  // constant it came from.
  for (int i = 0; i < 100; i++) many.push_back(fpa::I(1).dst(0).s0(fpa::src(fpa::kConst)).constant(float(i), 0, 0, 1));
  put_fp(kFpAddr, fpa::assemble(many));
  put_fp(kFpAddr + 0x10000, fp_colour_program());
  DrawRecord r{};
  // Bit 16 enables the alpha test and the low byte is the reference: 0x80 is 128, stored as 128 /
  // 255.
  r.alpha_test = 0x10000 | 0x80;
  float* f = reinterpret_cast<float*>(const_cast<uint8_t*>(fp_slot(4)));
  struct Case {
    // The alpha reference follows the constants but never sits below float4 1. With 100 constants
    // it is capped at float4 79, and with none, or with no program at all, it goes to 1.
    uint32_t fp;
    uint32_t alpha_at;
    bool line;
  } cases[] = {{fp_word(kFpAddr), 79, true}, {fp_word(kFpAddr + 0x10000), 1, false}, {0, 1, false}};
  for (auto& c : cases) {
    // The slot is 80 float4s, 320 floats. Filling it with -5 makes floats that the upload leaves
    // alone recognisable.
    for (int i = 0; i < 320; i++) f[i] = -5;
    r.fp = c.fp;
    tw_stderr_watch out(1);
    legacy_upload_constants(4, -1, &r);
    std::string text = out.stop();
    EXPECT_EQ(text.find("[FP] 100 constants, b1 holds 79") != std::string::npos, c.line) << text;
    EXPECT_EQ(f[c.alpha_at * 4], 128.0f / 255.0f);
    EXPECT_EQ(f[c.alpha_at * 4 + 1], 0.0f);
    if (c.alpha_at == 79) {
      EXPECT_EQ(f[0], 0.0f);
      // Constant 78 is the last one that fits. Constant 79 would start at float 316, where the
      // alpha reference was just checked.
      EXPECT_EQ(f[78 * 4], 78.0f);
      EXPECT_EQ(f[77 * 4], 77.0f);
    } else {
      EXPECT_EQ(f[0], -5.0f);  // float4 0 keeps what the slot held
    }
  }
  // Without a record only float4 1 is cleared.
  f[4] = 9;
  legacy_upload_constants(4, -1, nullptr);
  EXPECT_EQ(f[4], 0.0f);
}

TEST_F(ShaderPathTest, a_program_on_a_guard_page_or_at_the_top_of_memory_gives_no_constants_and_no_pso) {
  tw_guard_page_thread guard;
  load(program(40));
  ASSERT_EQ(vp_translate_per_draw(&st_), 0);
  DrawRecord r{};
  // The low bit marks local memory, which starts at guest 0, so the program address is 0xD0000000.
  r.fp = 0xD0000001;  // resolves onto the guard page
  float* f = reinterpret_cast<float*>(const_cast<uint8_t*>(fp_slot(5)));
  f[0] = -5;
  legacy_upload_constants(5, 0, &r);
  // The sentinel survives because no constants were read. Float 4 still gets the alpha reference,
  // which is 0 for an empty record.
  EXPECT_EQ(f[0], -5.0f);
  EXPECT_EQ(f[4], 0.0f);
  EXPECT_EQ(legacy_fp_window(0xD0000000u), 0u);
  // The window is the number of readable bytes from an address: 16 up to the guard page at
  // 0xD0000000, and likewise 16 from 0xFFFFFFF0 to the 4 GiB end. Its sum must not wrap around to
  // guest 0.
  EXPECT_EQ(legacy_fp_window(0xCFFFFFF0u), 16u);
  EXPECT_EQ(legacy_fp_window(0xFFFFFFF0u), 16u);
  EXPECT_EQ(fp_translate_legacy(0, 0xD0000001, 0, 1, kFmtR8G8B8A8Unorm, 0x40, 0xF, 0, 0, 0, 0), nullptr);
  // Words in the last bytes of the space are read no further than its end.
  r.fp = 0xFFFFFFF1;
  legacy_upload_constants(5, 0, &r);
  EXPECT_EQ(f[4], 0.0f);
  EXPECT_EQ(fp_translate_legacy(0, 0xFFFFFFF1, 0, 1, kFmtR8G8B8A8Unorm, 0x40, 0xF, 0, 0, 0, 0), nullptr);
}

TEST_F(ShaderPathTest, record_arguments_nrt_target_format_and_alpha_code) {
  DrawRecord r{};
  EXPECT_EQ(legacy_record_nrt(r), 1u);
  // The main target always counts, so an empty record gives 1. The gap at mrt[1] hides mrt[2],
  // leaving 2 until the gap is filled. A depth-only record gives 0 whatever else it holds.
  r.mrt[0] = 0x1000, r.mrt[2] = 0x3000;
  EXPECT_EQ(legacy_record_nrt(r), 2u);
  r.mrt[1] = 0x2000;
  EXPECT_EQ(legacy_record_nrt(r), 4u);
  r.zeta_only = 1;
  EXPECT_EQ(legacy_record_nrt(r), 0u);
  // Without an offscreen target the result is the RGBA8 format of the screen, whatever the surface
  // word says. In 0x2B only the low five bits, 0x0B, pick the format; bit 5 is ignored.
  struct Fmt {
    uint32_t rt, format, want;
  } fmts[] = {{0, 0x0B, kFmtR8G8B8A8Unorm},   {0x1000, 0x2B, kFmtR16G16B16A16Float}, {0x1000, 0x0C, kFmtR32G32B32A32Float},
              {0x1000, 0x0D, kFmtR32Float}, {0x1000, 0x08, kFmtR8G8B8A8Unorm}};
  for (auto& f : fmts) {
    r.rt = f.rt, r.surface_format = f.format;
    EXPECT_EQ(legacy_record_rtfmt(r), f.want) << f.format;
  }
  // The code is 8 plus the function in bits 8 to 10: 0x10680 has function 6 and gives 14. It is 0
  // when bit 16 is clear, and also for function 7, which lets everything pass, so such draws share
  // the pipeline without an alpha test.
  struct Alpha {
    uint32_t alpha_test, want;
  } alphas[] = {{0x00380, 0}, {0x10080, 8}, {0x10680, 14}, {0x10780, 0}, {0x10380, 11}};
  for (auto& a : alphas) EXPECT_EQ(legacy_alpha_code(a.alpha_test), a.want) << std::hex << a.alpha_test;
  setenv("NO_ALPHATEST", "1", 1);
  env_cache_reset();
  EXPECT_EQ(legacy_alpha_code(0x10080), 0u);
  unsetenv("NO_ALPHATEST");
  env_cache_reset();
}

class PsoCacheTest : public ShaderPathTest {
 protected:
  // Leaves vertex shader 0 cached and a constant-free colour program at kFpAddr, which are the
  // defaults of get. The shader must exist first, since get looks it up by index.
  void SetUp() override {
    ShaderPathTest::SetUp();
    load(program(40));
    tw_stderr_watch quiet(1);
    ASSERT_EQ(vp_translate_per_draw(&st_), 0);
    quiet.stop();
    put_fp(kFpAddr, fp_colour_program());
  }
  // The defaults describe one plain draw, so a test that passes a single other argument changes
  // exactly one part of the key.
  GpuPipelineState* get(int vs_idx = 0, uint32_t fp = fp_word(kFpAddr), uint32_t blend = 0, uint32_t nrt = 1,
                        uint32_t rtfmt = kFmtR8G8B8A8Unorm, uint32_t ctrl = 0x40, uint32_t cmask = 0xF,
                        uint32_t cull = 0, uint32_t cube = 0, uint64_t zs = 0, uint32_t alpha = 0) {
    return fp_translate_legacy(vs_idx, fp, blend, nrt, rtfmt, ctrl, cmask, cull, cube, zs, alpha);
  }
};

TEST_F(PsoCacheTest, every_key_field_makes_its_own_pipeline_and_the_address_does_not) {
  tw_stderr_watch out(1);
  GpuPipelineState* base = get();
  ASSERT_TRUE(base);
  EXPECT_EQ(get(), base);
  // Both calls count as lookups, but only the first one built a pipeline.
  EXPECT_EQ(P.perf_lookups, 2u);
  EXPECT_EQ(P.perf_misses, 1u);
  // The same program elsewhere shares the pipeline.
  put_fp(kFpAddr + 0x4000, fp_colour_program());
  EXPECT_EQ(get(0, fp_word(kFpAddr + 0x4000)), base);
  std::vector<GpuPipelineState*> seen{base};
  // Checks a pipeline against all earlier ones, not just the base, so two fields that collide with
  // each other are caught too.
  auto fresh = [&](GpuPipelineState* p, const char* what) {
    EXPECT_TRUE(p) << what;
    for (auto* s : seen) EXPECT_NE(p, s) << what;
    seen.push_back(p);
  };
  fresh(get(-1), "fallback vertex shader");
  // The word is packed like a blend key: enable, colour factors at bits 1 and 6, alpha factors at
  // 11 and 16, operations at 21 and 24. Here that is source alpha over inverse source alpha with
  // ADD.
  fresh(get(0, fp_word(kFpAddr), 0x1 | 5 << 1 | 6 << 6 | 2 << 11 | 1 << 16 | 1 << 21 | 1 << 24), "blend");
  fresh(get(0, fp_word(kFpAddr), 0, 2), "nrt");
  fresh(get(0, fp_word(kFpAddr), 0, 1, kFmtR16G16B16A16Float), "rtfmt");
  fresh(get(0, fp_word(kFpAddr), 0, 1, kFmtR8G8B8A8Unorm, 0x42), "ctrl");
  fresh(get(0, fp_word(kFpAddr), 0, 1, kFmtR8G8B8A8Unorm, 0x40, 0x7), "cmask");
  fresh(get(0, fp_word(kFpAddr), 0, 1, kFmtR8G8B8A8Unorm, 0x40, 0xF, 1), "cull");
  // This is 15: depth test, depth write and function 3, less-or-equal. The next key also sets bits
  // from 32 up, where the stencil masks sit.
  fresh(get(0, fp_word(kFpAddr), 0, 1, kFmtR8G8B8A8Unorm, 0x40, 0xF, 0, 0, 1 | 2 | 3 << 2), "zs low");
  fresh(get(0, fp_word(kFpAddr), 0, 1, kFmtR8G8B8A8Unorm, 0x40, 0xF, 0, 0, 0x20ull | 0xFFull << 32), "zs high");
  fresh(get(0, fp_word(kFpAddr), 0, 1, kFmtR8G8B8A8Unorm, 0x40, 0xF, 0, 0, 0, 8), "alpha");
  fresh(get(0, fp_word(kFpAddr), 0, 0), "no colour target");
  // A vs_idx past the cache count is the fallback's key.
  EXPECT_EQ(get(5), seen[1]);
  // Another vertex-pass generation keys anew.
  P.vp_generation++;
  fresh(get(), "generation");
  // nrt is clamped to 4.
  EXPECT_EQ(get(0, fp_word(kFpAddr), 0, 9), get(0, fp_word(kFpAddr), 0, 4));
  std::string text = out.stop();
  EXPECT_NE(text.find("[FP] guest FP pipeline ready (fp=0x00200001)"), std::string::npos);
  // No pipeline without a program word, with FP_OFF, or without any vertex shader.
  EXPECT_EQ(get(0, 0), nullptr);
  setenv("FP_OFF", "1", 1);
  env_cache_reset();
  EXPECT_EQ(get(), nullptr);
  unsetenv("FP_OFF");
  env_cache_reset();
}

TEST_F(PsoCacheTest, programs_differing_only_in_inline_constants_share_a_pipeline_unless_constants_are_hashed) {
  put_fp(kFpAddr + 0x100, fp_constant_program(1, 0, 0, 1));
  put_fp(kFpAddr + 0x200, fp_constant_program(0, 1, 0, 1));
  tw_stderr_watch quiet(1);
  // The constants reach the shader through the fragment slot, so they stay out of the key. With
  // FP_CONSTBUF at 0 they are part of it, and the same two programs need two pipelines.
  EXPECT_EQ(get(0, fp_word(kFpAddr + 0x100)), get(0, fp_word(kFpAddr + 0x200)));
  setenv("FP_CONSTBUF", "0", 1);
  env_cache_reset();
  EXPECT_NE(get(0, fp_word(kFpAddr + 0x100)), get(0, fp_word(kFpAddr + 0x200)));
  unsetenv("FP_CONSTBUF");
  env_cache_reset();
}

// The cache filled with stand-ins up to its size: the next pipeline empties it.
void fill_with_standins(LegacyShaderPath& P, std::vector<GpuPipelineState*>* standins) {
  for (uint32_t i = P.pso_count; i < kLegacyPsoCacheSize; i++) {
    auto* p = new GpuPipelineState();
    standins->push_back(p);
    P.pso[i] = {0x100001, 0, 0, 0, 0xFFFF0000u + i, 1, kFmtR8G8B8A8Unorm, 0x40, 0, 0xF, 0, 0, 0, 0, p};
  }
  P.pso_count = kLegacyPsoCacheSize;
}

TEST_F(PsoCacheTest, the_4097th_pipeline_retires_the_whole_cache_for_two_replays) {
  std::vector<GpuPipelineState*> standins;
  GpuPipelineState* first = get();
  ASSERT_TRUE(first);
  // The extra reference keeps the object valid after the cache lets go. Release returning 0
  // further down proves that the cache's own reference is gone.
  first->AddRef();  // watched past the cache
  fill_with_standins(P, &standins);
  tw_stderr_watch out(1);
  // Two render targets make a new key, and this miss on a full cache triggers the retirement.
  GpuPipelineState* next = get(0, fp_word(kFpAddr), 0, 2);
  std::string text = out.stop();
  ASSERT_TRUE(next);
  EXPECT_NE(text.find("[FP] PSO cache full (4096) -- retiring it"), std::string::npos);
  EXPECT_EQ(P.pso_count, 1u);
  EXPECT_EQ(P.pso[0].pso, next);
  EXPECT_EQ(get(0, fp_word(kFpAddr), 0, 2), next);  // found through the fresh index
  // Retired pipelines outlive the first advance and die on the second, so a replay still in
  // progress can go on using them.
  legacy_retire_advance();
  EXPECT_TRUE(gpu_test_alive(standins[0]));
  EXPECT_TRUE(gpu_test_alive(standins.back()));
  legacy_retire_advance();
  EXPECT_FALSE(gpu_test_alive(standins[0]));
  EXPECT_FALSE(gpu_test_alive(standins.back()));
  EXPECT_EQ(first->Release(), 0u);
  // The old pipeline is built again on its next use.
  EXPECT_TRUE(get());
  EXPECT_EQ(P.pso_count, 2u);
}

TEST_F(PsoCacheTest, linear_mode_retires_only_the_oldest_pipeline) {
  setenv("VP_FP_CACHE_LINEAR", "1", 1);
  env_cache_reset();
  EXPECT_TRUE(legacy_vp_fp_cache_linear());
  std::vector<GpuPipelineState*> standins;
  GpuPipelineState* first = get();
  ASSERT_TRUE(first);
  EXPECT_EQ(get(), first);
  fill_with_standins(P, &standins);
  GpuPipelineState* next = get(0, fp_word(kFpAddr), 0, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(P.pso_count, kLegacyPsoCacheSize);
  EXPECT_EQ(P.pso[kLegacyPsoCacheSize - 1].pso, next);
  EXPECT_EQ(P.pso[0].pso, standins[0]);
  legacy_retire_advance();
  EXPECT_TRUE(gpu_test_alive(first));
  legacy_retire_advance();
  EXPECT_FALSE(gpu_test_alive(first));
  // Still alive after two advances, so only the evicted pipeline was retired.
  EXPECT_TRUE(gpu_test_alive(standins[0]));
  unsetenv("VP_FP_CACHE_LINEAR");
  env_cache_reset();
}

TEST_F(PsoCacheTest, retire_list_grows_past_its_first_capacity) {
  std::vector<GpuPipelineState*> objs;
  for (int i = 0; i < 2500; i++) {
    objs.push_back(new GpuPipelineState());
    legacy_track_object(objs.back());
  }
  legacy_track_object(nullptr);
  // Exactly 2500: the null was skipped and no object was lost while the list grew.
  EXPECT_EQ(P.retire[0].size(), 2500u);
  legacy_retire_advance();
  legacy_retire_advance();
  for (auto* o : objs) EXPECT_FALSE(gpu_test_alive(o));
}

TEST_F(ShaderPathTest, dump_switches_write_the_texts_into_the_working_directory) {
  namespace fs = std::filesystem;
  auto read = [](const fs::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  fs::path branches = fs::current_path() / "branches";
  fs::create_directories(branches);
  // Old dumps are removed so that the texts read back below come from this run.
  for (const char* f : {"vp2_dump.hlsl", "vp_dump.hlsl", "fp_dump.hlsl"}) fs::remove(f);
  setenv("VP_DUMP", "1", 1);
  setenv("FP_DUMP", "1", 1);
  setenv("VP_BRANCH_DUMP", branches.c_str(), 1);
  using namespace vpa;
  // The branch tests bit 1, so the branch word is set to 2. The dump header must repeat it as bits
  // 0x2.
  auto brb = assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0), I().sca(17).target(2).bbit(1, 1),
                       I().vec(1).s0(src(kConst)).cidx(20).vmask("xyzw").out(1)});
  load(brb);
  st_.transform_branch_bits = 2;
  tw_stderr_watch out(1);
  ASSERT_EQ(vp_translate_per_draw(&st_), 0);
  put_fp(kFpAddr, fp_colour_program());
  EXPECT_TRUE(fp_translate_legacy(0, fp_word(kFpAddr), 0, 1, kFmtR8G8B8A8Unorm, 0x40, 0xF, 0, 0, 0, 0));
  std::string text = out.stop();
  unsetenv("VP_DUMP");
  unsetenv("FP_DUMP");
  unsetenv("VP_BRANCH_DUMP");
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this header.
  EXPECT_EQ(read("vp2_dump.hlsl").rfind("/* per-draw VS hash pending, 3 instrs */", 0), 0u);
  EXPECT_NE(read("vp_dump.hlsl").find("cbuffer VPConst"), std::string::npos);
  // Three instructions of 16 bytes each give the 48.
  EXPECT_NE(text.find("[VP] dumped vp_dump.hlsl (3 instrs)\n[VPRAW] first 3 instrs (48 ucode bytes):\n[VPRAW]  d0="),
            std::string::npos)
      << text;
  EXPECT_EQ(read(branches / "vp_branch_00.hlsl").rfind("/* 3 instrs, slot 0, bits 0x2 */\n", 0), 0u);
  std::string fp = read("fp_dump.hlsl");
  // fp_addr is the program word with its location bit, vmoff the address without it.
  EXPECT_EQ(fp.rfind("/* fp_addr=0x00200001 vmoff=0x00200000 raw: ", 0), 0u) << fp;
  EXPECT_NE(fp.find(" */\nstruct PSInput"), std::string::npos) << fp;
}

}  // namespace
