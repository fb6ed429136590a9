/*
 * Finds the window's visible right edge, less the padding and a vertical scrollbar when the
 * content scrolls, and uses it to wrap hint text or to decide whether the next item still fits on
 * the line.
 */
#include "overlay/tab_layout.h"

#include <imgui.h>

#include "overlay/main_window.h"

static float scrollbar_room() {
  return ImGui::GetScrollMaxY() > 0 ? ImGui::GetStyle().ScrollbarSize : 0.0f;
}

void hintText(const char* text) {
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
  // The wrap position is measured in content coordinates, so the horizontal scroll is added back;
  // sameLineIfFits compares screen coordinates instead.
  const float edge = ImGui::GetWindowWidth() - style.WindowPadding.x - scrollbar_room() + ImGui::GetScrollX();
  ImGui::PushTextWrapPos(edge > ImGui::GetCursorPosX() + fontUnits(200) ? edge : ImGui::GetCursorPosX() + fontUnits(200));
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void sameLineIfFits(float width) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowWidth() - style.WindowPadding.x - scrollbar_room();
  if (ImGui::GetItemRectMax().x + style.ItemSpacing.x + width <= right) ImGui::SameLine();
}
