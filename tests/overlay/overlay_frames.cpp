// The headless frame driver of the overlay tests.
#include "tests/overlay/overlay_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/env.h"
#include "game/cheat_list.h"
#include "game/cheat_thread.h"
#include "game/code_switches.h"
#include "game/game_text.h"
#include "game/save_sets.h"
#include "game/settings_files.h"
#include "gcm/frame_clock.h"
#include "overlay/cheat_menu.h"
#include "overlay/cheats_tab.h"
#include "overlay/imgui_compat.h"
#include "overlay/main_window.h"
#include "overlay/overlay.h"
#include "overlay/overlay_clock.h"

namespace {

// Finds a glyph by the top-left corner of its place in the atlas. Exact float keys work because
// text vertices carry the glyph's own UV values. The pointers belong to the atlas of the current
// overlay_frames, so two of these objects must not be alive at once.
std::map<std::pair<float, float>, const ImFontGlyph*> g_glyphs;  // by (U0, V0)

// Adds the characters of each file directly in dir to the font's ranges. The texts stand in the
// sources as UTF-8, so this covers what the windows and tests write; a character outside the
// ranges would be drawn as the fallback glyph and read back as that. A missing folder throws.
void add_file_text(ImFontGlyphRangesBuilder& b, const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    const std::string s((std::istreambuf_iterator<char>(f)), {});
    b.AddText(s.c_str(), s.c_str() + s.size());
  }
}

// Appends one code point as one to four bytes. For example, 0xD55C takes the three-byte branch and
// becomes ED 95 9C.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Glyph quads of one draw list, as text rendering emits them.
void glyphs_of(const ImDrawList* dl, std::vector<std::pair<screen_glyph, float>>& out) {
  // The indices of a command count from its own VtxOffset, which may be above zero because the
  // constructor announces support for it.
  for (const ImDrawCmd& cmd : dl->CmdBuffer) {
    const ImDrawIdx* idx = dl->IdxBuffer.Data + cmd.IdxOffset;
    const ImDrawVert* vtx = dl->VtxBuffer.Data + cmd.VtxOffset;
    // Advances by six indices after a glyph and by three otherwise, since other shapes are plain
    // triangles and a glyph may follow after any number of them. The bound keeps the six reads
    // inside the command.
    for (unsigned i = 0; i + 6 <= cmd.ElemCount;) {
      const unsigned b = idx[i];
      // The order in which ImGui emits a rectangle: two triangles that share the diagonal from b
      // to b + 2, which makes these two the top-left and bottom-right corners.
      const bool quad = idx[i + 1] == b + 1 && idx[i + 2] == b + 2 && idx[i + 3] == b && idx[i + 4] == b + 2 &&
                        idx[i + 5] == b + 3;
      if (quad) {
        const ImDrawVert& a = vtx[b];
        const ImDrawVert& c = vtx[b + 2];
        auto it = g_glyphs.find({a.uv.x, a.uv.y});
        // Both corners have to match the same glyph. This rejects filled rectangles and other
        // quads that are not text.
        if (it != g_glyphs.end() && it->second->Visible && c.uv.x == it->second->U1 && c.uv.y == it->second->V1) {
          const ImFontGlyph* g = it->second;
          const float h = g->Y1 - g->Y0;
          // Recovers the text scale from the drawn height, then the top of the text line. A glyph
          // with Y0 4 and Y1 14 drawn from y 108 to 128 has scale 2, so its line starts at 108 - 4
          // * 2 = 100. Tall and low glyphs of one line thus get the same top.
          const float scale = h > 0 ? (c.pos.y - a.pos.y) / h : 1.0f;
          out.push_back({{g->Codepoint, a.pos.x, a.pos.y, c.pos.x, c.pos.y}, a.pos.y - g->Y0 * scale});
          i += 6;
          continue;
        }
      }
      i += 3;
    }
  }
}
}  // namespace

// Drops ASCII spaces only. A space has no visible quad and cannot be read back from a draw list,
// so searched texts are stripped in the same way before they are compared.
std::string no_spaces(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

void overlay_test_reset() {
  env_cache_reset();
  cheat_list_reset();
  code_switches_reset();
  save_sets_reset();
  settings_files_reset();
  cheat_thread_reset();
  game_text_reset();
  main_window_reset();
  cheats_tab_reset();
  cheatMenu = {};
  menuOpen.store(false);
  cheatModelStale.store(true);
  gameSpeed.store(1);
  // With both time stamps at "never" and nothing armed, no notice is left over from an earlier
  // test.
  speedChangedAt.store(kOverlayNever);
  superPlayKeyAt.store(kOverlayNever);
  superPlayKeyArmed.store(0);
  textZoom = 1.0f;
  overlay_clock_manual(1000000);
  // The game layer reads the same manual clock, so advancing it moves both together.
  game_tick_ms = overlay_tick_ms;
}

// Sets up a context without files or a renderer, then builds the font atlas and the glyph index
// that lines() relies on.
overlay_frames::overlay_frames(int w, int h) : width(w), height(h) {
  IMGUI_CHECKVERSION();
  ctx_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(float(w), float(h));
  // ImGui's own time advances by a sixtieth of a second per frame, whatever the overlay's clock
  // does.
  io.DeltaTime = 1.0f / 60.0f;
  // ImGui takes gamepad navigation only when the backend reports a pad and the option below is set
  // as well.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset | ImGuiBackendFlags_HasGamepad;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
  ImFontGlyphRangesBuilder b;
  b.AddRanges(io.Fonts->GetGlyphRangesDefault());
  add_file_text(b, std::filesystem::path(TW_SOURCE_DIR) / "overlay");
  add_file_text(b, std::filesystem::path(TW_SOURCE_DIR) / "game");
  add_file_text(b, std::filesystem::path(TW_SOURCE_DIR) / "tests" / "overlay");
  static ImVector<ImWchar> ranges;  // the atlas keeps a pointer until it is built
  // BuildRanges appends and ends its list with a zero. Without the clear, a second object would
  // hand over the first one's list, and the new ranges would sit unread behind its zero.
  ranges.clear();
  b.BuildRanges(&ranges);
  const char* font = "/usr/share/fonts/truetype/nanum/NanumGothic.ttf";
  EXPECT_TRUE(std::filesystem::exists(font)) << "set-up installs fonts-nanum";
  // A missing font has already failed the test above; the default font only lets the run go on.
  if (!std::filesystem::exists(font) || !io.Fonts->AddFontFromFileTTF(font, 19.0f, nullptr, ranges.Data))
    io.Fonts->AddFontDefault();
  unsigned char* pixels;
  int tw, th;
  // Builds the atlas, which NewFrame requires and which gives the glyphs the UV values indexed
  // below. The pixels themselves are not used.
  io.Fonts->GetTexDataAsAlpha8(&pixels, &tw, &th);
  g_glyphs.clear();
  for (const ImFontGlyph& g : io.Fonts->Fonts[0]->Glyphs) g_glyphs[{g.U0, g.V0}] = &g;
  ImGui::StyleColorsDark();
}

overlay_frames::~overlay_frames() {
  // The index points into the font data that goes away with the context, so it is emptied first.
  g_glyphs.clear();
  ImGui::DestroyContext(ctx_);
}

void overlay_frames::frame(const std::function<void()>& before) {
  // NewFrame consumes the navigation inputs, so the pad state has to be handed over before it.
  imgui_compat::pad_nav(ImGui::GetIO(), pad);
  ImGui::NewFrame();
  if (before) before();
  overlayMainWindow(float(width), float(height));
  ImGui::Render();
}

// Returns the first match in ImGui's window list among visible top-level windows. Child windows
// are left out here because lines() collects them through their root.
ImGuiWindow* overlay_frames::window(const std::string& prefix) const {
  for (ImGuiWindow* w : ctx_->Windows)
    if (w->Active && !w->Hidden && !(w->Flags & ImGuiWindowFlags_ChildWindow) &&
        std::string(w->Name).compare(0, prefix.size(), prefix) == 0)
      return w;
  return nullptr;
}

// Gathers the glyphs of the window and its children, sorts them by line top, cuts them into lines
// and orders each line from left to right. The result is empty when the window is not on screen.
std::vector<screen_line> overlay_frames::lines(const std::string& prefix) const {
  std::vector<screen_line> out;
  ImGuiWindow* root = window(prefix);
  if (!root) return out;
  std::vector<std::pair<screen_glyph, float>> glyphs;
  for (ImGuiWindow* w : ctx_->Windows)
    if (w->Active && !w->Hidden && (w == root || w->RootWindow == root) && w->DrawList) glyphs_of(w->DrawList, glyphs);
  std::stable_sort(glyphs.begin(), glyphs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [g, top] : glyphs) {
    // Compares with the top of the line's first glyph, so small differences do not add up: with
    // tops 100, 104 and 107 the second joins the first and the third starts a new line.
    if (out.empty() || std::fabs(top - out.back().top) > 6.0f) out.push_back({top, {}, {}, {}});
    out.back().glyphs.push_back(g);
  }
  for (screen_line& l : out) {
    std::stable_sort(l.glyphs.begin(), l.glyphs.end(), [](const auto& a, const auto& b) { return a.x0 < b.x0; });
    for (const screen_glyph& g : l.glyphs) {
      l.offsets.push_back(l.text.size());
      append_utf8(l.text, g.cp);
    }
  }
  return out;
}

std::string overlay_frames::text(const std::string& prefix) const {
  std::string out;
  for (const screen_line& l : lines(prefix)) out += l.text + "\n";
  return out;
}

// Looks only at the first occurrence on a line and moves on to the next line when on_line is not
// there too. The position comes from the last drawn frame.
std::optional<ImVec2> overlay_frames::find(const std::string& prefix, const std::string& needle,
                                           const std::string& on_line) const {
  const std::string n = no_spaces(needle), row = no_spaces(on_line);
  for (const screen_line& l : lines(prefix)) {
    const size_t at = l.text.find(n);
    if (at == std::string::npos || (!row.empty() && l.text.find(row) == std::string::npos)) continue;
    // Turns the byte position back into a glyph index through the offsets, since one glyph may
    // take several bytes. The loop below then extends the range over each glyph that starts before
    // the end of the needle: for a three-byte and a one-byte character, offset 3 is below 4, so
    // both are covered.
    const size_t first = std::find(l.offsets.begin(), l.offsets.end(), at) - l.offsets.begin();
    size_t last = first;
    while (last + 1 < l.offsets.size() && l.offsets[last + 1] < at + n.size()) ++last;
    return ImVec2((l.glyphs[first].x0 + l.glyphs[last].x1) / 2, (l.glyphs[first].y0 + l.glyphs[last].y1) / 2);
  }
  return std::nullopt;
}

// ImGui sees the button once per frame, so press and release need a frame each. The mouse stays at
// the position afterwards.
void overlay_frames::click_at(ImVec2 at) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = at;
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
}

// Needs a frame drawn beforehand, as find() reads its draw lists. When the text is missing, no
// frame is drawn and the mouse does not move.
bool overlay_frames::click(const std::string& prefix, const std::string& needle, const std::string& on_line) {
  std::optional<ImVec2> at = find(prefix, needle, on_line);
  if (!at) return false;
  click_at(*at);
  return true;
}

void overlay_frames::hover(ImVec2 at) {
  ImGui::GetIO().MousePos = at;
  frame();
}
