// Drives the overlay's windows headless: an ImGui context of its own with a Korean
// font (glyphs of the overlay's and the tests' texts), frames built by
// overlayMainWindow, mouse input frame by frame, and the text on screen read back
// from the draw lists, per window, as lines. The overlay's clocks are replaced.
#pragma once
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Every value of the overlay and the game layer that a window reads, back to start;
// the overlay's clock (and the game layer's) stands still until a test moves it.
void overlay_test_reset();

struct screen_glyph {
  uint32_t cp;
  float x0, y0, x1, y1;
};
struct screen_line {
  float top;
  std::vector<screen_glyph> glyphs;  // left to right
  std::string text;                  // their UTF-8, without spaces
  std::vector<size_t> offsets;       // byte offset of each glyph in text
};

class overlay_frames {
 public:
  explicit overlay_frames(int width = 1280, int height = 720);
  ~overlay_frames();
  overlay_frames(const overlay_frames&) = delete;
  overlay_frames& operator=(const overlay_frames&) = delete;

  // One frame: before (when given) runs right after ImGui's new frame.
  void frame(const std::function<void()>& before = {});
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  // The window whose name begins with prefix (drawn in the last frame), or null.
  ImGuiWindow* window(const std::string& prefix) const;
  // Lines of text in that window and its child windows, top to bottom.
  std::vector<screen_line> lines(const std::string& prefix) const;
  // Those lines joined with '\n' (spaces dropped).
  std::string text(const std::string& prefix) const;
  // The centre of needle (spaces ignored) on the first line that holds it and,
  // when given, also holds on_line.
  std::optional<ImVec2> find(const std::string& prefix, const std::string& needle,
                             const std::string& on_line = "") const;
  // Press in one frame, release in the next; false when the text is not on screen.
  bool click(const std::string& prefix, const std::string& needle, const std::string& on_line = "");
  void click_at(ImVec2 at);
  void hover(ImVec2 at);

  int width, height;
  uint32_t pad = 0;  // port 0's buttons, fed to ImGui's gamepad navigation every frame

 private:
  ImGuiContext* ctx_;
};

// The main menu window's and the corner notice's names.
inline const std::string kMenu = "ヴェスク";
inline const std::string kNotice = "##speed";
// s without spaces.
std::string no_spaces(const std::string& s);
