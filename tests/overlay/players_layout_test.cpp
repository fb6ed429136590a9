// The resizable roster pane: its splitter drags the width, the default-size button
// puts it back, and the width lasts to the next run in the overlay's settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "overlay/imgui_compat_layout.h"
#include "overlay/tab_layout.h"
#include "tests/overlay/imgui_headless.h"
#include "tests/overlay/overlay_frame_fixture.h"

namespace fs = std::filesystem;
namespace {

// Hover, press and drag each get a frame of their own, because ImGui sees a press as a change of
// the button between two frames. The drag moves the width by the pointer's distance from the grip:
// 200 + 50 gives 250, and 200 - 400 is held at 120.
TEST(ResizableChild, the_splitter_drags_the_width_and_marks_the_settings_changed) {
  imgui_headless ui(800, 600);
  float width = 0;
  ImVec2 childMax;
  auto pane = [&] {
    imgui_compat::BeginResizableChild("pane", &width, 200, 300, 0);
    ImGui::TextUnformatted("inside");
    imgui_compat::EndResizableChild(&width, 120);
    // Valid right after EndResizableChild, while the splitter is still ImGui's last item.
    childMax = ImGui::GetItemRectMax();  // the splitter strip
    ImGui::TextUnformatted("beside");
  };
  ImGuiIO& io = ImGui::GetIO();
  std::string text = ui.frame(pane);
  EXPECT_FLOAT_EQ(width, 200) << "an unset width takes the default";
  EXPECT_NE(text.find("beside"), std::string::npos);
  // One pixel in from the strip's right edge, so the pointer is on it.
  const ImVec2 grip(childMax.x - 1, childMax.y - 10);
  io.MousePos = grip;
  ui.frame(pane);
  io.MouseDown[0] = true;
  ui.frame(pane);
  io.MousePos = ImVec2(grip.x + 50, grip.y);
  // Cleared first, so a value above 0 afterwards can come only from the drag.
  ImGui::GetCurrentContext()->SettingsDirtyTimer = 0;
  ui.frame(pane);
  EXPECT_FLOAT_EQ(width, 250);
  EXPECT_GT(ImGui::GetCurrentContext()->SettingsDirtyTimer, 0) << "the ini is to be saved";
  io.MousePos = ImVec2(grip.x - 400, grip.y);
  ui.frame(pane);
  EXPECT_FLOAT_EQ(width, 120) << "never below the minimum";
  io.MouseDown[0] = false;
  ui.frame(pane);
  io.MousePos = ImVec2(grip.x + 100, grip.y);
  ui.frame(pane);
  EXPECT_FLOAT_EQ(width, 120) << "a move without the button changes nothing";
}

// A value that is no number or is negative is passed over and the earlier one stands: 420 outlives
// abc, and 510 outlives -3.
TEST(ResizableChild, widths_are_kept_in_the_settings_file) {
  // The widths are global and would otherwise come from an earlier test.
  imgui_compat::layoutWidths = {};
  OverlayFrames f;
  fs::create_directories("cheats");
  std::ofstream("cheats/overlay.ini") << "[VeskOverlay][Main]\nZoom=1.20\n\n[VeskOverlay][Layout]\nRosterWidth=420\n"
                                         "SlotsWidth=510\nRosterWidth=abc\nSlotsWidth=-3\nOther=7\n";
  f.frame();
  EXPECT_FLOAT_EQ(imgui_compat::layoutWidths.roster, 420);
  EXPECT_FLOAT_EQ(imgui_compat::layoutWidths.slots, 510);
  imgui_compat::layoutWidths.roster = 333;
  ImGui::MarkIniSettingsDirty();
  // ImGui saves some time after the mark, five seconds by default, so this frame gets a longer
  // step.
  f.frame(6000);
  const std::string ini = OverlayFrames::file_text("cheats/overlay.ini");
  EXPECT_NE(ini.find("[VeskOverlay][Main]\nZoom=1.20\n\n[VeskOverlay][Layout]\nRosterWidth=333\nSlotsWidth=510\n\n"),
            std::string::npos)
      << ini;
}

TEST(ResizableChild, a_settings_file_without_the_layout_section_leaves_the_defaults) {
  imgui_compat::layoutWidths = {};
  OverlayFrames f;
  fs::create_directories("cheats");
  std::ofstream("cheats/overlay.ini") << "[VeskOverlay][Main]\nZoom=1.20\n";
  f.frame();
  // 0 means unset; the pane takes its default width when it is next drawn.
  EXPECT_FLOAT_EQ(imgui_compat::layoutWidths.roster, 0);
  EXPECT_FLOAT_EQ(imgui_compat::layoutWidths.slots, 0);
}

// The child is 300 wide and the first button takes 50, so 10 more fit beside it, while 300 must go
// below.
TEST(TabLayout, same_line_only_when_the_next_item_fits) {
  imgui_headless ui(400, 300);
  const struct {
    float width;
    bool same;
  } cases[] = {{10, true}, {300, false}};
  for (const auto& c : cases) {
    float firstY = 0, secondY = 0;
    ui.frame([&] {
      ImGui::BeginChild("c", ImVec2(300, 200));
      ImGui::Button("a", ImVec2(50, 0));
      firstY = ImGui::GetItemRectMin().y;
      // Called between the two items with the width of the one to come.
      sameLineIfFits(c.width);
      ImGui::Button("b", ImVec2(c.width, 0));
      secondY = ImGui::GetItemRectMin().y;
      ImGui::EndChild();
    });
    EXPECT_EQ(firstY == secondY, c.same) << c.width;
  }
}

// The text must not pass through a printf-style format, where %s and %d would read arguments that
// are not there.
TEST(TabLayout, a_hint_with_a_per_cent_sign_is_drawn_as_it_is_and_wrapped) {
  imgui_headless ui(400, 300);
  float height = 0;
  const std::string text = ui.frame([&] {
    ImGui::BeginChild("c", ImVec2(200, 200));
    hintText("100% %s %d 그대로 long long long long long long long long words");
    height = ImGui::GetItemRectSize().y;
    ImGui::EndChild();
  });
  EXPECT_NE(text.find("100% %s %d"), std::string::npos) << text;
  // One and a half lines tells two lines from one without relying on exact spacing.
  EXPECT_GT(height, ImGui::GetTextLineHeight() * 1.5f) << "wrapped at the child's edge";
}

}  // namespace
