// The bridge over ImGui 1.86: input kept as states stops before a message that
// would undo a change of the same frame, keys on virtual-key codes, the pad's
// navigation inputs, text as UTF-16 units, flags by name, and the overlay's clock.
#include <gtest/gtest.h>

#include <vector>

#include "host/window.h"
#include "overlay/imgui_compat.h"
#include "overlay/overlay_clock.h"

namespace {

struct Context {
  Context() {
    ImGui::CreateContext();
    imgui_compat::setup_io(ImGui::GetIO());
  }
  ~Context() { ImGui::DestroyContext(); }
};

TEST(ImguiCompat, press_and_release_of_one_frame_split_across_two_frames) {
  Context c;
  ImGuiIO& io = ImGui::GetIO();
  imgui_compat::FrameInput in;
  in.begin_frame();
  EXPECT_TRUE(in.mouse_pos(io, 10, 20));
  EXPECT_TRUE(in.mouse_button(io, 0, true));
  EXPECT_TRUE(in.mouse_button(io, 1, true));   // another button is no undo
  EXPECT_FALSE(in.mouse_button(io, 0, false));  // the release waits for the next frame
  EXPECT_FALSE(in.mouse_pos(io, 30, 40));       // so does a move away from the press
  EXPECT_TRUE(in.mouse_pos(io, 10, 20));        // staying put is no move
  EXPECT_TRUE(io.MouseDown[0]);
  in.begin_frame();
  EXPECT_TRUE(in.mouse_button(io, 0, false));
  EXPECT_FALSE(in.mouse_pos(io, 30, 40));  // the release too is seen where it happened
  EXPECT_FALSE(io.MouseDown[0]);
  in.begin_frame();
  EXPECT_TRUE(in.mouse_pos(io, 30, 40));
  EXPECT_EQ(io.MousePos.x, 30);
  // A repeated down (auto-repeat of a key, a double click's down) changes nothing.
  in.begin_frame();
  EXPECT_TRUE(in.key(io, host_vk_left, true));
  EXPECT_TRUE(in.key(io, host_vk_left, true));
  EXPECT_FALSE(in.key(io, host_vk_left, false));
  EXPECT_TRUE(io.KeysDown[host_vk_left]);
}

TEST(ImguiCompat, keys_map_to_virtual_codes_and_control_and_shift_set_modifiers) {
  Context c;
  ImGuiIO& io = ImGui::GetIO();
  EXPECT_EQ(io.KeyMap[ImGuiKey_Space], int(host_vk_space));  // keyboard navigation needs it
  EXPECT_EQ(io.KeyMap[ImGuiKey_Enter], int(host_vk_return));
  EXPECT_EQ(io.KeyMap[ImGuiKey_A], 'A');
  EXPECT_TRUE(io.BackendFlags & ImGuiBackendFlags_HasGamepad);
  imgui_compat::FrameInput in;
  in.begin_frame();
  EXPECT_TRUE(in.key(io, host_vk_control, true));
  EXPECT_TRUE(in.key(io, host_vk_shift, true));
  EXPECT_TRUE(in.key(io, 'Q', true));  // not a key of the overlay: no state, no stop
  EXPECT_TRUE(io.KeyCtrl);
  EXPECT_TRUE(io.KeyShift);
  EXPECT_FALSE(io.KeysDown['Q']);
  in.begin_frame();
  EXPECT_TRUE(in.key(io, host_vk_control, false));
  EXPECT_FALSE(io.KeyCtrl);
  EXPECT_TRUE(io.KeyShift);
}

TEST(ImguiCompat, pad_buttons_become_navigation_inputs) {
  Context c;
  ImGuiIO& io = ImGui::GetIO();
  struct {
    uint32_t bit;
    ImGuiNavInput in;
  } rows[] = {{0x2000, ImGuiNavInput_Activate},  {0x4000, ImGuiNavInput_Cancel},   {0x8000, ImGuiNavInput_Menu},
              {0x1000, ImGuiNavInput_Input},     {0x0010, ImGuiNavInput_DpadUp},   {0x0020, ImGuiNavInput_DpadRight},
              {0x0040, ImGuiNavInput_DpadDown},  {0x0080, ImGuiNavInput_DpadLeft}, {0x0400, ImGuiNavInput_FocusPrev},
              {0x0800, ImGuiNavInput_FocusNext}};
  for (auto& r : rows) {
    imgui_compat::pad_nav(io, r.bit);
    for (auto& o : rows) EXPECT_EQ(io.NavInputs[o.in], o.bit == r.bit ? 1.0f : 0.0f) << std::hex << r.bit;
  }
  imgui_compat::pad_nav(io, 0x0006);  // L3+R3 navigate nothing
  for (auto& o : rows) EXPECT_EQ(io.NavInputs[o.in], 0.0f);
}

TEST(ImguiCompat, typed_code_points_arrive_as_utf16_units) {
  Context c;
  ImGuiIO& io = ImGui::GetIO();
  imgui_compat::FrameInput in;
  for (uint32_t cp : {uint32_t('a'), 0xD55Cu, 0x30A2u, 0x1F600u}) in.code_point(io, cp);
  std::vector<ImWchar> got(io.InputQueueCharacters.begin(), io.InputQueueCharacters.end());
  // 16-bit ImWchar: the astral character turns into the replacement character.
  EXPECT_EQ(got, (std::vector<ImWchar>{'a', 0xD55C, 0x30A2, IM_UNICODE_CODEPOINT_INVALID}));
}

TEST(ImguiCompat, notice_flags_by_name_keep_navigation_off_in_this_version) {
  // The same ten flags have other numbers here than in later versions.
  EXPECT_EQ(uint32_t(imgui_compat::kNoticeWindowFlags), 0xC136Bu);
  EXPECT_TRUE(imgui_compat::kNoticeWindowFlags & ImGuiWindowFlags_NoNavInputs);
  EXPECT_TRUE(imgui_compat::kNoticeWindowFlags & ImGuiWindowFlags_NoNavFocus);
}

TEST(OverlayClock, manual_clock_moves_both_readings_and_the_host_clock_comes_back) {
  overlay_clock_manual(uint64_t(1) << 31);
  EXPECT_EQ(overlay_tick_ms(), uint64_t(1) << 31);
  uint64_t ns = overlay_clock_ns();
  overlay_clock_advance_ms(3);
  EXPECT_EQ(overlay_tick_ms(), (uint64_t(1) << 31) + 3);
  EXPECT_EQ(overlay_clock_ns() - ns, 3000000u);
  overlay_clock_set(nullptr, nullptr);
  uint64_t a = overlay_tick_ms();
  EXPECT_LT(a, uint64_t(1) << 40);
  EXPECT_GE(overlay_tick_ms(), a);
}

}  // namespace
