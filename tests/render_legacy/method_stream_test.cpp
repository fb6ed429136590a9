// Method streams that once broke the replay, fed to the method handler and replayed
// as one frame on the CPU driver under the validation layer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render_legacy/state_keys.h"
#include "tests/gcm/shader_asm.h"
#include "tests/render_legacy/recording_fixture.h"
#include "tests/support/test_util.h"

namespace {

LegacyState& S = g_legacy;

// A stream file: one pattern byte, then records of a big-endian 16-bit method index
// (four times it is the method offset) and a big-endian 32-bit value.
struct MethodPair {
  uint32_t method, value;
};
std::vector<MethodPair> read_stream(const std::string& name) {
  std::ifstream f(std::string(TW_SOURCE_DIR) + "/tests/render_legacy/data/" + name, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<MethodPair> out;
  for (size_t i = 1; i + 6 <= b.size(); i += 6)
    out.push_back({uint32_t(b[i] << 8 | b[i + 1]) * 4,
                   uint32_t(b[i + 2]) << 24 | uint32_t(b[i + 3]) << 16 | uint32_t(b[i + 4]) << 8 | b[i + 5]});
  return out;
}

class MethodStream : public LegacyRecordingBase {
 protected:
  static void SetUpTestSuite() { tw_offscreen_video_env("method stream"); }
  void SetUp() override {
    LegacyRecordingBase::SetUp();
    setenv("D3D12_DBG", "1", 1);  // validation into the info queue
    tw_stderr_watch quiet(1);
    ASSERT_EQ(gcm_legacy_renderer.backend_init(1280, 720, "method stream"), 0);
    quiet.stop();
    S.device->TakeInfoMessages();
    // A pass-through triangle at the start of local memory: positions, then colours.
    tw_put_floats(0x10000, {-1, -1, 0, 1, 1, -1, 0, 1, 0, 1, 0, 1});
    tw_put_floats(0x20000, {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1});
    // Fragment programs: colour 0 passed through, and unit 0 sampled at texture coordinate 0.
    put_bytes(0x30000, fpa::assemble({fpa::I(1).dst(0).in(1).s0(fpa::src(fpa::kInput))}, true));
    put_bytes(0x30100, fpa::assemble({fpa::I(0x17).dst(0).in(4).tex(0).s0(fpa::src(fpa::kInput))}, true));
  }
  static void put_bytes(uint32_t ea, const std::vector<uint8_t>& b) { guest_write_bytes(ea, b.data(), b.size()); }
  void replay(const std::string& name) {
    std::vector<MethodPair> pairs = read_stream(name);
    ASSERT_FALSE(pairs.empty()) << name;
    tw_stderr_watch quiet(1);
    for (const MethodPair& p : pairs) rsx_method(&st_, p.method, p.value);
    render_frame();
    quiet.stop();
  }
  // Once the GPU is idle the fence holds the last value signalled.
  bool idle_at(uint64_t value) {
    return tw_wait_until([&] { return S.fence->GetCompletedValue() >= value; }, 5000) &&
           S.fence->GetCompletedValue() == value;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> v;
    for (auto& m : S.device->TakeInfoMessages())
      if (m.severity >= 2) v.push_back(m.text);
    return v;
  }
};

TEST_F(MethodStream, target_recreated_with_another_size_inside_one_frame_stays_alive_for_the_open_list) {
  replay("offscreen-target-recreated-in-one-frame.rsx");
  wait_for_gpu();
  std::vector<std::string> e = errors();
  EXPECT_TRUE(e.empty()) << e.size() << " errors, the first: " << e[0];
  int slot = legacy_offscreen_slot(0x100000);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(S.color_targets[slot].width, 32u);
  EXPECT_EQ(S.color_targets[slot].height, 32u);
}

TEST_F(MethodStream, next_frame_fixed_vertices_wait_for_the_value_signalled_after_the_list) {
  // The re-created target waits for the GPU inside the replay, before the list is
  // submitted: the value the fixed vertex buffer waits for is the list's, the last one.
  replay("offscreen-target-recreated-in-one-frame.rsx");
  EXPECT_TRUE(idle_at(S.replay_fence)) << S.replay_fence << " " << S.fence->GetCompletedValue();
  replay("offscreen-target-recreated-in-one-frame.rsx");
  EXPECT_TRUE(idle_at(S.replay_fence)) << S.replay_fence << " " << S.fence->GetCompletedValue();
  EXPECT_TRUE(errors().empty());
}

TEST_F(MethodStream, draws_without_a_program_of_their_own_match_the_bound_colour_targets) {
  // The fixture's program and vertex arrays without its fragment program: every draw
  // falls back to the pass pipeline, whatever the surface binds.
  std::vector<MethodPair> setup;
  for (const MethodPair& p : read_stream("offscreen-target-recreated-in-one-frame.rsx")) {
    if (p.method == 0x0208) break;
    if (p.method != 0x08E4) setup.push_back(p);
  }
  const std::vector<MethodPair> draw = {{0x1808, 5}, {0x1814, 0x02000000}, {0x1808, 0}};
  struct Case {
    const char* what;
    std::vector<MethodPair> surface;
    uint32_t targets;  // colour targets created
  } cases[] = {
      {"two targets", {{0x0208, 8}, {0x0200, 64u << 16}, {0x0204, 64u << 16}, {0x0210, 0x100000}, {0x0218, 0x140000},
                       {0x0220, 0x13}}, 2},
      {"four targets", {{0x0208, 8}, {0x0200, 64u << 16}, {0x0204, 64u << 16}, {0x0210, 0x100000}, {0x0218, 0x140000},
                        {0x0288, 0x180000}, {0x028C, 0x1C0000}, {0x0220, 0x1F}}, 4},
      {"float target", {{0x0208, 0x0B}, {0x0200, 64u << 16}, {0x0204, 64u << 16}, {0x0210, 0x100000}, {0x0220, 1}}, 1},
      {"depth only", {{0x0208, 0x28}, {0x0200, 64u << 16}, {0x0204, 64u << 16}, {0x0214, 0x200000}, {0x0220, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rsx_state_reset(&st_);
    tw_stderr_watch quiet(1);
    for (const MethodPair& p : setup) rsx_method(&st_, p.method, p.value);
    for (const MethodPair& p : c.surface) rsx_method(&st_, p.method, p.value);
    for (const MethodPair& p : draw) rsx_method(&st_, p.method, p.value);
    ASSERT_EQ(S.record_count, 1u);
    EXPECT_EQ(S.records[0].fp, 0u);
    render_frame();
    wait_for_gpu();
    quiet.stop();
    std::vector<std::string> e = errors();
    EXPECT_TRUE(e.empty()) << e.size() << " errors, the first: " << e[0];
    uint32_t made = 0;
    for (const LegacyColorTarget& t : S.color_targets) made += t.resource != nullptr;
    EXPECT_GE(made, c.targets);
  }
}

TEST_F(MethodStream, every_bound_view_has_the_type_the_draws_shader_samples) {
  struct Case {
    const char* stream;
    const char* what;
  } cases[] = {
      // A unit's format word with the cube bit, then draws whose fragment program does
      // not resolve (the pass pipeline samples unit 0 as 2D) writing only the unit's
      // address. The CPU driver's shader compiler crashed on the cube view.
      {"cube-unit-sampled-as-2d.rsx", "a cube texture where the pass pipeline samples 2D"},
      // A cube unit at the offset of a colour target: the program samples a cube.
      {"target-sampled-as-a-cube.rsx", "a 2D colour target where the program samples a cube"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rsx_state_reset(&st_);
    replay(c.stream);
    wait_for_gpu();
    std::vector<std::string> e = errors();
    EXPECT_TRUE(e.empty()) << e.size() << " errors, the first: " << e[0];
  }
}

TEST_F(MethodStream, target_sampled_by_a_draw_into_it_is_read_from_a_copy_in_a_read_layout) {
  // A draw into colour target 0x100000, a red clear of it, then a draw into it that
  // samples it at unit 0: the second draw reads the red of the clear.
  replay("target-sampled-by-its-own-draw.rsx");
  wait_for_gpu();
  std::vector<std::string> e = errors();
  EXPECT_TRUE(e.empty()) << e.size() << " errors, the first: " << e[0];
  int slot = legacy_offscreen_slot(0x100000);
  ASSERT_GE(slot, 0);
  LegacyColorTarget& t = S.color_targets[slot];
  ASSERT_EQ(t.format, kFmtR8G8B8A8Unorm);
  ASSERT_EQ(S.allocators[S.frame_index]->Reset(), kGpuOk);
  ASSERT_EQ(S.list->Reset(S.allocators[S.frame_index], nullptr), kGpuOk);
  tw_readback r = tw_record_readback(t.resource, t.width, t.height, t.format, 4, t.state);
  S.list->Close();
  S.queue->ExecuteCommandLists(1, &S.list);
  wait_for_gpu();
  std::vector<uint8_t> rows = tw_take_rows(r);
  // The middle of the surface lies inside the triangle.
  const uint8_t* mid = &rows[(size_t(t.height / 2) * t.width + t.width / 2) * 4];
  EXPECT_EQ(std::vector<uint8_t>(mid, mid + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
}

TEST_F(MethodStream, a_reset_renderer_keeps_no_texture_unit_of_the_streams_before) {
  // The cube stream binds unit 0; after the reset, a stream that writes only that
  // unit's address draws with the unit unbound (a bind of the reset unit is refused).
  replay("target-sampled-as-a-cube.rsx");
  wait_for_gpu();
  errors();
  legacy_test_reset();
  rsx_state_reset(&st_);
  tw_stderr_watch quiet(1);
  for (const MethodPair& p : read_stream("target-sampled-as-a-cube.rsx"))
    if (p.method < 0x1A00 || p.method >= 0x1A20 || p.method == 0x1A08) rsx_method(&st_, p.method, p.value);
  quiet.stop();
  ASSERT_GE(S.record_count, 1u);
  const DrawRecord& last = S.records[S.record_count - 1];
  EXPECT_EQ(last.tex[0].bound, 0u);
  EXPECT_EQ(last.tex[0].cube, 0u);
  EXPECT_EQ(legacy_cube_texture(last), 0u);
}

}  // namespace
