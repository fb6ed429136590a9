// Driven overlay frames on the GPU layer: the set-up line, input replay (mouse
// scale, a click within one batch, wheel and zoom, typed text, pad navigation), the
// settings file, the descriptor free list, and the capture of a drawn frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/env.h"
#include "overlay/imgui_compat.h"
#include "overlay/overlay_render.h"
#include "tests/overlay/overlay_frame_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

// The test's own window: a button, a text field and a scrolling list.
struct Probe {
  // Counts the times Button returned true, which ImGui does on the release over the button and not
  // on the press.
  int clicks = 0;
  char text[64] = {};
  float scroll = 0;
  // A one-shot request: the next probe_window call applies it and clears it again.
  bool scroll_to_top = false;
  float font_size = 0;
  ImVec2 size{400, 300};
  // Screen positions measured while the window was last drawn. Both are zero until a first frame
  // has run, so a test that aims the mouse draws one frame beforehand.
  ImVec2 button_centre{}, field_centre{};
} P;

// Has the signature overlayTestWindow expects and ignores both floats. It draws fixed content and
// copies what ImGui measured into P, so a test reads P after frame() and sees the state of that
// frame.
void probe_window(float, float) {
  ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
  ImGui::SetNextWindowSize(P.size, ImGuiCond_Always);
  // NoSavedSettings keeps the probe's position and size out of the settings text that the zoom
  // tests read.
  ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoSavedSettings);
  // GetFontSize includes the global scale, so this is the size after zooming, unlike the FontSize
  // of the atlas font.
  P.font_size = ImGui::GetFontSize();
  if (ImGui::Button("button")) P.clicks++;
  P.button_centre = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                           (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
  ImGui::InputText("field", P.text, sizeof P.text);
  // Ten pixels in from the left edge is inside the text box. The item rectangle of an InputText
  // also spans the label to its right, so its middle is a less certain target.
  P.field_centre = ImVec2(ImGui::GetItemRectMin().x + 10, (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
  ImGui::BeginChild("list", ImVec2(0, 150), true);
  for (int i = 0; i < 100; i++) ImGui::Text("line %d", i);
  // SetScrollY only sets a target that ImGui applies when the child next begins. P.scroll below
  // therefore still holds the old value in this frame and reads 0 one frame later.
  if (P.scroll_to_top) ImGui::SetScrollY(0);
  P.scroll_to_top = false;
  P.scroll = ImGui::GetScrollY();
  ImGui::EndChild();
  ImGui::End();
}

// Puts the shared state in place for one test: no capture path, the probe as the test window, a
// blank P and an open menu. It has to be constructed before the first frame, which already draws
// the probe.
struct Env {
  Env() {
    unsetenv("VESK_OVERLAY_SHOT");
    // Comes after the environment change, so that a value remembered from before it is not used.
    // The capture tests repeat this order after their setenv.
    env_cache_reset();
    overlayTestWindow = probe_window;
    P = Probe{};
    menuOpen.store(true);
  }
};

// Windows message numbers: mouse move, left button down and up, wheel, character, and IME
// character.
constexpr uint32_t kMove = 0x200, kLDown = 0x201, kLUp = 0x202, kWheel = 0x20A, kChar = 0x102, kImeChar = 0x286;

TEST(OverlayFrame, first_frame_sets_up_imgui_with_a_font_sized_from_the_screen_height) {
  struct {
    uint32_t height;
    float px;
  } sizes[] = {{720, 720.0f / 38}, {1140, 30}, {1200, 30}, {600, 18}, {360, 18}};
  for (auto& s : sizes) EXPECT_FLOAT_EQ(overlayFontPixels(s.height), s.px) << s.height;
  Env env;
  OverlayFrames f(1280, 720);
  tw_stderr_watch err;
  f.frame();
  std::string out = err.stop();
  EXPECT_NE(out.find("[overlay] ImGui 1.86 on the live renderer, font 19 px\n"), std::string::npos) << out;
  EXPECT_TRUE(overlayReady);
  EXPECT_FALSE(overlayFailed);
  EXPECT_EQ(srvFreeList.size(), kOverlaySrvCount - 1);  // descriptor 0 holds the font
  EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
  EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableGamepad);
  // The window's pixels land on the game frame; outside it (and outside the menu
  // window, centred over 92 % by 90 % of the screen) the game frame stays.
  EXPECT_EQ(f.back->pixel(1260, 710), (std::vector<uint8_t>{10, 20, 30, 255}));
  // (200, 5) lies in the 400x300 probe at the origin. The pixel checked before it, (1260, 710), is
  // clear of the menu too: 92 % of 1280 centred ends at about x 1229, and 90 % of 720 ends at y
  // 684.
  EXPECT_NE(f.back->pixel(200, 5), (std::vector<uint8_t>{10, 20, 30, 255}));
}

// The draw hook is called directly, without begin() and without a frame. One zero dimension is
// enough for it to return before the set-up, whichever of the two it is.
TEST(OverlayFrame, zero_size_draws_nothing_and_sets_nothing_up) {
  Env env;
  OverlayFrames f(64, 64);
  overlayDraw(f.dev, f.queue, f.list, f.back->tex, f.back->rtv, 0, 720);
  overlayDraw(f.dev, f.queue, f.list, f.back->tex, f.back->rtv, 1280, 0);
  EXPECT_FALSE(overlayReady);
}

// Drains the list that the first frame's set-up filled, then checks what a failed allocation and
// odd frees do to it.
TEST(OverlayFrame, descriptor_allocation_fails_once_the_free_list_is_empty) {
  Env env;
  OverlayFrames f;
  f.frame();
  std::vector<std::pair<GpuCpuHandle, GpuGpuHandle>> taken;
  GpuCpuHandle c{};
  GpuGpuHandle g{};
  while (srvAlloc(&c, &g)) taken.push_back({c, g});
  EXPECT_EQ(taken.size(), kOverlaySrvCount - 1);
  // An arbitrary marker: a failed allocation must leave the caller's handle as it was.
  GpuCpuHandle untouched{12345};
  EXPECT_FALSE(srvAlloc(&untouched, &g));
  EXPECT_EQ(untouched.ptr, 12345u);
  srvFree(taken[5].first, taken[5].second);
  srvFree(taken[5].first, taken[5].second);  // twice: kept once
  srvFree(GpuCpuHandle{taken[5].first.ptr + 1}, g);  // not a descriptor's start
  // Of the three frees only the first counts. The repeated one and the one that is a byte off add
  // nothing, so a descriptor cannot be handed out twice.
  EXPECT_EQ(srvFreeList.size(), 1u);
  ASSERT_TRUE(srvAlloc(&c, &g));
  EXPECT_EQ(c.ptr, taken[5].first.ptr);
  EXPECT_EQ(g.ptr, taken[5].second.ptr);
}

// Positions are multiplied by swap chain size over client size. With a 640x360 client the factor
// is 2, so (100, 50) becomes (200, 100); with 2560x1440 it is one half, so (-20, 300) becomes
// (-10, 150), which also shows that the packed words are read as signed. A client size of 0 by 0
// leaves the position unscaled.
TEST(OverlayFrame, mouse_positions_scale_from_the_client_area_to_the_swap_chain) {
  Env env;
  OverlayFrames f(1280, 720);
  struct {
    int32_t cw, ch;
    int x, y;
    float want_x, want_y;
  } cases[] = {{640, 360, 100, 50, 200, 100}, {1280, 720, 100, 50, 100, 50}, {0, 0, 30, 40, 30, 40},
               {2560, 1440, -20, 300, -10, 150}};
  for (auto& c : cases) {
    clientWidth.store(c.cw);
    clientHeight.store(c.ch);
    OverlayFrames::queue_message(kMove, 0, OverlayFrames::xy(c.x, c.y));
    f.frame();
    EXPECT_FLOAT_EQ(ImGui::GetIO().MousePos.x, c.want_x) << c.cw;
    EXPECT_FLOAT_EQ(ImGui::GetIO().MousePos.y, c.want_y) << c.cw;
  }
}

// ImGui 1.86 samples the button state once per frame, so a press and release folded into one frame
// would be lost. The replay therefore stops before the release: the first frame takes move and
// press, the second the release, and the next two the second click.
TEST(OverlayFrame, press_and_release_in_one_batch_click_over_two_frames) {
  Env env;
  OverlayFrames f;
  f.frame();
  int x = int(P.button_centre.x), y = int(P.button_centre.y);
  // Through the message hook, as the window procedure hands them over.
  overlayWndProc(nullptr, kMove, 0, int64_t(OverlayFrames::xy(x, y)));
  overlayWndProc(nullptr, kLDown, 1, int64_t(OverlayFrames::xy(x, y)));
  overlayWndProc(nullptr, kLUp, 0, int64_t(OverlayFrames::xy(x, y)));
  overlayWndProc(nullptr, kLDown, 1, int64_t(OverlayFrames::xy(x, y)));
  overlayWndProc(nullptr, kLUp, 0, int64_t(OverlayFrames::xy(x, y)));
  f.frame();
  EXPECT_EQ(P.clicks, 0);
  f.frame();
  EXPECT_EQ(P.clicks, 1);
  f.frame();
  f.frame();
  EXPECT_EQ(P.clicks, 2);  // the second click of the batch, two frames later
  // The queue is empty by now, so a further frame adds no click.
  f.frame();
  EXPECT_EQ(P.clicks, 2);
}

// Ctrl with the menu open turns a notch into a zoom step of a tenth, kept within 0.6 and 2.0 and
// landing on whole tenths: 1.04 goes to 1.1, not 1.14. Without Ctrl, or with the menu closed, the
// wheel scrolls the list under the mouse and the zoom stays.
TEST(OverlayFrame, wheel_scrolls_or_with_control_in_the_open_menu_zooms_within_limits) {
  Env env;
  OverlayFrames f;
  f.frame();
  struct {
    const char* what;
    bool open, ctrl;
    int notches;
    float zoom_before, zoom_after;
    bool scrolls;
  } cases[] = {
      {"up with Ctrl", true, true, 1, 1.0f, 1.1f, false},
      {"down with Ctrl", true, true, -1, 1.0f, 0.9f, false},
      {"up at the top", true, true, 1, 2.0f, 2.0f, false},
      {"down at the bottom", true, true, -1, 0.6f, 0.6f, false},
      {"off the tenth", true, true, 1, 1.04f, 1.1f, false},
      {"without Ctrl", true, false, -2, 1.0f, 1.0f, true},
      {"Ctrl with the menu closed", false, true, -2, 1.0f, 1.0f, true},
  };
  int x = int(P.button_centre.x);
  for (auto& c : cases) {
    textZoom = c.zoom_before;
    OverlayFrames::queue_message(kMove, 0, OverlayFrames::xy(x, 200));
    f.frame();
    float scroll_before = P.scroll;
    menuOpen.store(c.open);
    // The notches sit in the high word as a signed multiple of 120. Two notches down are -240, so
    // the shift leaves 0xFF100000, and the bit 0x0008 in the low word says that Ctrl is held.
    uint64_t wparam = uint64_t(uint32_t(int32_t(c.notches * 120)) << 16) | (c.ctrl ? 0x0008 : 0);
    OverlayFrames::queue_message(kWheel, wparam, OverlayFrames::xy(x, 200));
    f.frame();
    f.frame();
    EXPECT_FLOAT_EQ(textZoom, c.zoom_after) << c.what;
    // The list starts each case at the top, where only a downward turn can raise P.scroll, which
    // is why the scrolling cases use negative notches.
    EXPECT_EQ(P.scroll > scroll_before, c.scrolls) << c.what;
    menuOpen.store(true);
    // Undoes the scrolling for the next case; the frame below sets the target and the next case's
    // first frame applies it.
    P.scroll_to_top = true;
    f.frame();
  }
}

TEST(OverlayFrame, zoom_is_saved_to_the_settings_file_after_imgui_save_delay) {
  Env env;
  OverlayFrames f;
  // The fixture made its own folder the working folder, so this relative path is inside it. The
  // folder must be absent here for its later presence to prove that the save created it.
  ASSERT_FALSE(fs::exists("cheats"));
  f.frame();
  EXPECT_FLOAT_EQ(P.font_size, 18.0f);
  OverlayFrames::queue_message(kWheel, (120u << 16) | 0x0008, 0);
  f.frame();
  EXPECT_FLOAT_EQ(P.font_size, 1.1f * 18.0f);  // the frame of the step draws with it
  EXPECT_FALSE(fs::exists("cheats/overlay.ini"));
  // ImGui waits five seconds by default before it saves changed settings. The 16 ms frames so far
  // stay below that, and this one jumps past it.
  f.frame(6000);
  std::string ini = OverlayFrames::file_text("cheats/overlay.ini");
  EXPECT_NE(ini.find("[VeskOverlay][Main]\nZoom=1.10\n\n"), std::string::npos) << ini;
  // Nothing but the settings file lands in the working folder.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cache", "cheats", "fonts.conf"}));
}

// Every zoom scales the atlas built at 100 %: no step builds another one (no new
// texture, no descriptor taken), and the font size is the base size times the zoom.
TEST(OverlayFrame, zoom_steps_scale_the_atlas_without_rebuilding_it) {
  Env env;
  OverlayFrames f;
  f.frame();
  EXPECT_FLOAT_EQ(P.font_size, 18.0f);
  // A rebuilt atlas would need a new texture and with it another descriptor, so the texture id and
  // the free count together give a rebuild away.
  const ImTextureID texture = ImGui::GetIO().Fonts->TexID;
  const size_t free_descriptors = srvFreeList.size();
  for (float zoom : {1.5f, 1.2f, 0.6f, 2.0f}) {
    textZoom = zoom;
    f.frame();
    EXPECT_FLOAT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 18.0f) << zoom;
    EXPECT_EQ(ImGui::GetIO().Fonts->TexID, texture) << zoom;
    EXPECT_EQ(srvFreeList.size(), free_descriptors) << zoom;
    // The drawn size follows the zoom while the atlas font stays at 18: a zoom of 1.5 gives 27.
    EXPECT_NEAR(P.font_size, 18.0f * zoom, 1e-4) << zoom;
  }
}

TEST(OverlayFrame, settings_file_zoom_is_read_and_bad_lines_change_nothing) {
  Env env;
  OverlayFrames f;
  fs::create_directories("cheats");
  // Written before the first frame, because the set-up reads the file there. The unrelated section
  // is passed over, and the name in the second bracket does not matter.
  std::ofstream("cheats/overlay.ini") << "[Window][x]\nPos=1,2\n\n[VeskOverlay][Whatever]\nZoom=1.30\n";
  f.frame();
  EXPECT_FLOAT_EQ(textZoom, 1.3f);
  EXPECT_FLOAT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 18.0f);  // the 100 % atlas, scaled
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 1.3f);
  // Values outside 0.6 to 2.0 are ignored rather than clamped, so 2.5 and 0.59 leave 1.3 standing,
  // while both limits themselves are accepted. The key is case-sensitive.
  struct {
    const char* line;
    float want;
  } cases[] = {{"Zoom=2.5", 1.3f}, {"Zoom=abc", 1.3f}, {"Zoom=0.59", 1.3f}, {"Zoom=", 1.3f},
               {"zoom=1.5", 1.3f}, {"Zoom=2.0", 2.0f}, {"Zoom=0.6", 0.6f}, {"Zoom=1.7", 1.7f}};
  for (auto& c : cases) {
    // Set again for each line, so an ignored line is seen to keep 1.3 and not the value of the
    // case before.
    textZoom = 1.3f;
    std::string ini = std::string("[VeskOverlay][Main]\n") + c.line + "\n";
    ImGui::LoadIniSettingsFromMemory(ini.c_str(), ini.size());
    EXPECT_FLOAT_EQ(textZoom, c.want) << c.line;
  }
}

TEST(OverlayFrame, unwritable_settings_folder_is_reported_once) {
  Env env;
  OverlayFrames f;
  // A plain file of that name prevents the folder from being created, so each save attempt fails.
  std::ofstream("cheats") << "a file where the folder should be";
  f.frame();
  tw_stderr_watch err;
  // Both rounds change the zoom and outlast the save delay, so the second save fails as well but
  // must not print again.
  for (int i = 0; i < 2; i++) {
    OverlayFrames::queue_message(kWheel, (120u << 16) | 0x0008, 0);
    f.frame();
    f.frame(6000);
  }
  std::string out = err.stop();
  EXPECT_EQ(tw_count_of(out, "[overlay] settings not saved to cheats/overlay.ini"), 1u) << out;
  EXPECT_EQ(OverlayFrames::file_text("cheats"), "a file where the folder should be");
}

// The click focuses the field first, and the characters follow in a batch of their own. The
// control codes 0x1F and 0x80 leave no trace; the two IME characters arrive as single UTF-16 units
// and end up as three UTF-8 bytes each.
TEST(OverlayFrame, typed_text_reaches_a_focused_field_as_utf16) {
  Env env;
  OverlayFrames f;
  f.frame();
  int x = int(P.field_centre.x), y = int(P.field_centre.y);
  OverlayFrames::queue_message(kMove, 0, OverlayFrames::xy(x, y));
  OverlayFrames::queue_message(kLDown, 1, OverlayFrames::xy(x, y));
  OverlayFrames::queue_message(kLUp, 0, OverlayFrames::xy(x, y));
  f.frame();
  f.frame();
  for (uint64_t c : {uint64_t('a'), uint64_t(0x1F), uint64_t(0x80)}) OverlayFrames::queue_message(kChar, c, 0);
  OverlayFrames::queue_message(kImeChar, 0xD55C, 0);  // 한
  OverlayFrames::queue_message(kImeChar, 0x30A2, 0);  // ア
  f.frame();
  f.frame();
  EXPECT_EQ(std::string(P.text), "a\xED\x95\x9C\xE3\x82\xA2");
}

TEST(OverlayFrame, pad_moves_and_circle_activates_through_navigation) {
  Env env;
  OverlayFrames f;
  f.frame();
  // Navigation acts on the focused window, and the menu window is open as well, so the probe is
  // given the focus explicitly.
  ImGui::SetWindowFocus("probe");
  // One frame with the buttons down and one with them up, so that two presses of the same button
  // in a row count as two.
  auto press = [&](uint32_t bits) {
    padButtons.store(bits);
    f.frame();
    padButtons.store(0);
    f.frame();
  };
  f.frame();
  press(0x0040);  // D-pad down: the navigation cursor appears on the first item
  press(0x0010);  // up again, to the button
  EXPECT_EQ(P.clicks, 0);
  press(0x4000);  // Cross cancels: no press
  EXPECT_EQ(P.clicks, 0);
  // Cross has taken the cursor away, so the same two moves bring it back to the button before
  // Circle presses it.
  press(0x0040);
  press(0x0010);
  press(0x2000);  // Circle activates
  EXPECT_EQ(P.clicks, 1);
}

// ---- capture -----------------------------------------------------------------------

uint32_t le32(const std::string& s, size_t at) {
  // Each byte passes through uint8_t because plain char may be signed: 0xC8 would otherwise widen
  // to 0xFFFFFFC8 and overwrite the higher bytes.
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

TEST(OverlayShot, the_90th_drawn_frame_is_written_as_a_top_down_bitmap) {
  Env env;
  OverlayFrames f(320, 180);
  // Three different channel values, so a swapped red and blue would show in the file.
  f.clear[0] = 200 / 255.0f;  // R 200, G 20, B 30
  // Small enough to leave the bottom-right corner to the game frame, yet it covers the pixel (50,
  // 30) read below.
  P.size = ImVec2(100, 60);
  fs::path shot = f.dir / "shot.bmp";
  setenv("VESK_OVERLAY_SHOT", shot.c_str(), 1);
  env_cache_reset();
  tw_stderr_watch err;
  for (int i = 0; i < 91; i++) f.frame();
  EXPECT_FALSE(fs::exists(shot));  // copied at the 90th, fence at the 91st
  f.frame();
  std::string out = err.stop();
  EXPECT_NE(out.find("[overlay] shot " + shot.string() + " (320x180)\n"), std::string::npos) << out;
  std::string b = OverlayFrames::file_text(shot);
  // A 14-byte file header and a 40-byte info header, then 320 x 180 pixels of four bytes: 230454
  // bytes in total.
  ASSERT_EQ(b.size(), 54u + 320 * 4 * 180);
  EXPECT_EQ(b.substr(0, 2), "BM");
  struct {
    size_t at;
    uint32_t value;
  } header[] = {{2, 54 + 320 * 4 * 180}, {6, 0}, {10, 54}, {14, 40}, {18, 320}, {22, uint32_t(-180)},
                {26, 1 | 32 << 16}, {30, 0}, {34, 0}, {50, 0}};
  // The height at offset 22 is negative, which in a bitmap means that the top row comes first.
  // Offset 26 holds two 16-bit fields in one word, 1 plane and 32 bits per pixel.
  for (auto& h : header) EXPECT_EQ(le32(b, h.at), h.value) << h.at;
  // Bottom-right corner: the game frame, blue green red, then 255.
  size_t last = 54 + (size_t(179) * 320 + 319) * 4;
  // The offset is 54 + 57599 * 4 = 230450, the last four bytes of the file.
  EXPECT_EQ(b.substr(last, 4), std::string("\x1E\x14\xC8\xFF", 4));
  // Inside the window's corner: the window, not the game frame.
  size_t inside = 54 + (size_t(30) * 320 + 50) * 4;
  EXPECT_NE(b.substr(inside, 3), std::string("\x1E\x14\xC8", 3));
  EXPECT_EQ(uint8_t(b[inside + 3]), 255);
  // Enough frames to pass another ninety, so a counter that started over would show here.
  for (int i = 0; i < 100; i++) f.frame();
  EXPECT_EQ(shotState, 3);  // once per process
}

// The parent folder is never created, so opening the file fails. The capture runs its usual 92
// frames, reports the failure in place of the size, and ends in the same final state as a
// successful one.
TEST(OverlayShot, an_unopenable_path_is_reported_as_a_failure) {
  Env env;
  OverlayFrames f(64, 64);
  std::string shot = (f.dir / "missing" / "shot.bmp").string();
  setenv("VESK_OVERLAY_SHOT", shot.c_str(), 1);
  env_cache_reset();
  tw_stderr_watch err;
  for (int i = 0; i < 92; i++) f.frame();
  std::string out = err.stop();
  EXPECT_NE(out.find("[overlay] shot " + shot + " failed: No such file or directory\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("(64x64)"), std::string::npos);
  EXPECT_EQ(shotState, 3);
}

}  // namespace
