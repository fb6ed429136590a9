// Text widgets missing from the packaged ImGui.
#include "overlay/imgui_compat_text.h"

#include <imgui_internal.h>

#if IMGUI_VERSION_NUM < 18900
// Draws a label followed by a line over the rest of the row, for ImGui versions numbered below
// 18900.
void ImGui::SeparatorText(const char* label) {
  ImGuiWindow* window = GetCurrentWindow();
  if (window->SkipItems) return;
  const ImGuiStyle& style = GetStyle();
  const ImVec2 text_size = CalcTextSize(label, nullptr, true);
  const ImVec2 pos = window->DC.CursorPos;
  // A label wider than the row widens the item, which then leaves no room for the line.
  const float width = ImMax(GetContentRegionAvail().x, text_size.x);
  const float pad = style.FramePadding.y;
  const ImRect bb(pos, ImVec2(pos.x + width, pos.y + text_size.y + 2 * pad));
  ItemSize(bb.GetSize(), 0.0f);
  if (!ItemAdd(bb, 0)) return;
  const ImVec2 text_pos(pos.x, pos.y + pad);
  // The text is clipped to its own measured box, not to the whole row.
  RenderTextClipped(text_pos, ImVec2(text_pos.x + text_size.x, text_pos.y + text_size.y), label, nullptr, &text_size);
  const float line_x = text_pos.x + text_size.x + (text_size.x > 0 ? style.ItemSpacing.x : 0.0f);
  if (line_x < bb.Max.x) {
    // Rounded to a whole pixel so that the thin line stays sharp.
    const float y = IM_ROUND(pos.y + bb.GetHeight() * 0.5f);
    window->DrawList->AddLine(ImVec2(line_x, y), ImVec2(bb.Max.x, y), GetColorU32(ImGuiCol_Separator), 1.0f);
  }
}
#endif
