// The bridge over ImGui 1.86.
#include "overlay/imgui_compat.h"

#include <string>

#include "host/window.h"

namespace imgui_compat {

namespace {

// Feeds keys, mouse, text, pad and clipboard into the io state of ImGui 1.86 and adds a few
// helpers it lacks. setup_io points KeyMap at virtual-key codes, so FrameInput can index KeysDown
// by those same codes. In each frame begin_frame must come first, as it clears the change marks by
// which mouse_pos, mouse_button and key decide whether an input has to wait.
struct KeyRow {
  ImGuiKey key;
  uint32_t vk;
};
// Used by both setup_io and key_mapped, so a new row maps a key and lets it through at once.
constexpr KeyRow kKeys[] = {
    {ImGuiKey_Tab, host_vk_tab},       {ImGuiKey_LeftArrow, host_vk_left},  {ImGuiKey_RightArrow, host_vk_right},
    {ImGuiKey_UpArrow, host_vk_up},    {ImGuiKey_DownArrow, host_vk_down},  {ImGuiKey_PageUp, host_vk_prior},
    {ImGuiKey_PageDown, host_vk_next}, {ImGuiKey_Home, host_vk_home},       {ImGuiKey_End, host_vk_end},
    {ImGuiKey_Delete, host_vk_delete}, {ImGuiKey_Backspace, host_vk_back}, {ImGuiKey_Space, host_vk_space},
    {ImGuiKey_Enter, host_vk_return},  {ImGuiKey_A, 'A'},                   {ImGuiKey_C, 'C'},
    {ImGuiKey_V, 'V'},                 {ImGuiKey_X, 'X'},                   {ImGuiKey_Z, 'Z'},
};

std::string g_clipboard;  // keeps the text ImGui reads until its next read

const char* get_clipboard(void*) {
  // A failed read empties the string, or a paste would repeat the text of an earlier read.
  if (!host_clipboard_get(&g_clipboard)) g_clipboard.clear();
  return g_clipboard.c_str();
}
void set_clipboard(void*, const char* text) { host_clipboard_set(text ? text : ""); }

}  // namespace

void setup_io(ImGuiIO& io) {
  // -1 is ImGui's mark for a key without an index; keys outside the table keep it.
  for (int& k : io.KeyMap) k = -1;
  for (const KeyRow& r : kKeys) io.KeyMap[r.key] = int(r.vk);
  io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
  io.GetClipboardTextFn = get_clipboard;
  io.SetClipboardTextFn = set_clipboard;
  io.ClipboardUserData = nullptr;
}

bool key_mapped(uint32_t vk) {
  // These two have no row in kKeys but must pass, since key() sets the modifier flags from them.
  if (vk == host_vk_shift || vk == host_vk_control) return true;
  for (const KeyRow& r : kKeys)
    if (r.vk == vk) return true;
  return false;
}

void FrameInput::begin_frame() {
  buttons_changed_ = 0;
  for (bool& k : keys_changed_) k = false;
}

bool FrameInput::mouse_pos(ImGuiIO& io, float x, float y) {
  bool moves = io.MousePos.x != x || io.MousePos.y != y;
  // Moves leave no mark, so several before the first button change merge into the last one. After
  // a press at (10, 10), a move to (20, 20) waits.
  if (moves && buttons_changed_) return false;  // the change must be seen where it happened
  io.MousePos = ImVec2(x, y);
  return true;
}

bool FrameInput::mouse_button(ImGuiIO& io, int button, bool down) {
  // True means the input is dealt with: an unknown button is dropped here, as false would make the
  // caller replay it again and again.
  if (button < 0 || button >= 5) return true;
  if (io.MouseDown[button] == down) return true;
  uint32_t bit = 1u << button;
  // Pressing button 1 sets bit 2; its release in the same frame finds the bit and waits until
  // begin_frame has cleared it.
  if (buttons_changed_ & bit) return false;
  buttons_changed_ |= bit;
  io.MouseDown[button] = down;
  return true;
}

bool FrameInput::key(ImGuiIO& io, uint32_t vk, bool down) {
  // The range test protects keys_changed_, which has 512 places.
  if (vk >= 512 || !key_mapped(vk)) return true;
  if (io.KeysDown[vk] == down) return true;
  if (keys_changed_[vk]) return false;
  keys_changed_[vk] = true;
  io.KeysDown[vk] = down;
  if (vk == host_vk_control) io.KeyCtrl = down;
  if (vk == host_vk_shift) io.KeyShift = down;
  return true;
}

void FrameInput::code_point(ImGuiIO& io, uint32_t cp) {
  if (cp < 0x80) {
    io.AddInputCharacter(cp);
  } else if (cp < 0x10000) {
    io.AddInputCharacterUTF16(ImWchar16(cp));
  } else if (cp <= 0x10FFFF) {
    // Splits into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
    // Values above 0x10FFFF are dropped.
    cp -= 0x10000;
    io.AddInputCharacterUTF16(ImWchar16(0xD800 + (cp >> 10)));
    io.AddInputCharacterUTF16(ImWchar16(0xDC00 + (cp & 0x3FF)));
  }
}

void pad_nav(ImGuiIO& io, uint32_t b) {
  struct Row {
    ImGuiNavInput in;
    uint32_t bit;
  };
  static constexpr Row kRows[] = {
      {ImGuiNavInput_DpadUp, 0x0010},    {ImGuiNavInput_DpadRight, 0x0020}, {ImGuiNavInput_DpadDown, 0x0040},
      {ImGuiNavInput_DpadLeft, 0x0080},  {ImGuiNavInput_Activate, 0x2000},  {ImGuiNavInput_Cancel, 0x4000},
      {ImGuiNavInput_Menu, 0x8000},      {ImGuiNavInput_Input, 0x1000},     {ImGuiNavInput_FocusPrev, 0x0400},
      {ImGuiNavInput_FocusNext, 0x0800},
  };
  // Released buttons are written as 0; inputs without a row are left untouched.
  for (const Row& r : kRows) io.NavInputs[r.in] = (b & r.bit) ? 1.0f : 0.0f;
}

void set_text_zoom(ImGuiIO& io, float zoom) { io.FontGlobalScale = zoom; }

void add_settings_handler(const ImGuiSettingsHandler& h) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  IM_ASSERT(ctx);
  ImGuiSettingsHandler copy = h;
  // The hash is computed here, so callers need not fill it in. TypeName is copied as a pointer, so
  // its text must outlive the context.
  copy.TypeHash = ImHashStr(h.TypeName);
  ctx->SettingsHandlers.push_back(copy);
}

void SeparatorText(const char* label) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 text_size = ImGui::CalcTextSize(label, nullptr, true);
  const ImVec2 pos = window->DC.CursorPos;
  const float width = ImMax(ImGui::GetContentRegionAvail().x, text_size.x);
  const float pad = style.FramePadding.y;
  const ImRect bb(pos, ImVec2(pos.x + width, pos.y + text_size.y + 2 * pad));
  // Space is taken before the visibility test, so the layout stays the same when the row is
  // scrolled out of view.
  ImGui::ItemSize(bb.GetSize(), 0.0f);
  if (!ImGui::ItemAdd(bb, 0)) return;
  // The text, then the line over the rest of the row.
  const ImVec2 text_pos(pos.x, pos.y + pad);
  ImGui::RenderTextClipped(text_pos, bb.Max, label, nullptr, &text_size);  // descenders may pass the line height
  // Text 80 wide at x 10 with a spacing of 8 starts the line at 98; an empty label leaves no gap.
  const float line_x = text_pos.x + text_size.x + (text_size.x > 0 ? style.ItemSpacing.x : 0.0f);
  if (line_x < bb.Max.x) {
    const float y = IM_ROUND(pos.y + bb.GetHeight() * 0.5f);
    window->DrawList->AddLine(ImVec2(line_x, y), ImVec2(bb.Max.x, y), ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
  }
}

bool BeginItemTooltip() {
  if (!ImGui::IsItemHovered()) return false;
  ImGui::BeginTooltip();
  return true;
}

}  // namespace imgui_compat
