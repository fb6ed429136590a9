// What the overlay needs of ImGui that the system's ImGui 1.86 lacks, in one place:
// its input kept as states (not events), keys on the window family's virtual-key
// codes, the pad's navigation inputs, the text zoom as the global font scale,
// settings handlers, window flags by name and a few widgets of later versions.
// Everything runs on the frame-clock thread that owns the ImGui context.
#pragma once
#include <cstdint>

#include <imgui.h>
#include <imgui_internal.h>

namespace imgui_compat {

// Window flags by name. 1.86 numbers them differently from later versions (no
// AlwaysUseWindowPadding gap there: NoNavInputs is 1 << 18, NoNavFocus 1 << 19), so a
// number written for another version means other flags here.
constexpr ImGuiWindowFlags kNoticeWindowFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavInputs |
    ImGuiWindowFlags_NoNavFocus;

// The io set-up of a new context: KeyMap onto virtual-key codes (Space mapped, as
// keyboard navigation needs), the gamepad declared, the clipboard through the window
// family.
void setup_io(ImGuiIO& io);

// The virtual keys that reach ImGui (others give no key event).
bool key_mapped(uint32_t vk);

// One frame's input. 1.86 reads states at NewFrame, so a press and its release in
// one frame would never be seen: each call answers false when the input would undo
// a change already made this frame (or move the mouse away from a button change of
// this frame); the caller stops there and replays the rest next frame.
class FrameInput {
 public:
  void begin_frame();  // before the frame's replay
  bool mouse_pos(ImGuiIO& io, float x, float y);
  bool mouse_button(ImGuiIO& io, int button, bool down);  // 0 left, 1 right, 2 middle
  // A key by virtual-key code; Shift and Control also set the modifiers.
  bool key(ImGuiIO& io, uint32_t vk, bool down);
  void wheel(ImGuiIO& io, float notches) { io.MouseWheel += notches; }
  // Typed text: below 0x80 as one character; above as UTF-16 units.
  void code_point(ImGuiIO& io, uint32_t cp);

 private:
  uint32_t buttons_changed_ = 0;
  bool keys_changed_[512] = {};
};

// The pad's buttons (second digital byte in bits 8-15, first in 0-7) as this frame's
// navigation inputs: Circle activates, Cross cancels, Square menu, Triangle input,
// the D-pad moves, L1 and R1 focus the previous and next window. ImGui clears them
// at the end of each frame.
void pad_nav(ImGuiIO& io, uint32_t buttons);

// The text zoom applies as the global font scale over the atlas, which is built once
// at the base size: GetFontSize is the base size times the zoom.
void set_text_zoom(ImGuiIO& io, float zoom);

// Registers a settings handler (type name, its hash and the callbacks) on the
// current context; read before the first frame when registered before it.
void add_settings_handler(const ImGuiSettingsHandler& h);

// Widgets of later versions.
void SeparatorText(const char* label);
bool BeginItemTooltip();  // a tooltip for the last item while it is hovered; EndTooltip after

}  // namespace imgui_compat
