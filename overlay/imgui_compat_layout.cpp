/*
 * Gives a child window a width that can be dragged, and turns the two stored widths into ini lines
 * and back. BeginResizableChild and EndResizableChild work on the caller's width, and a drag marks
 * the ini dirty so that ImGui saves it.
 */
#include "overlay/imgui_compat_layout.h"

#include <cstdio>

#include <imgui_internal.h>

namespace imgui_compat {

layout_widths layoutWidths;

bool BeginResizableChild(const char* id, float* width, float default_width, float height, ImGuiWindowFlags flags) {
  if (*width <= 0) *width = default_width;
  return ImGui::BeginChild(id, ImVec2(*width, height), true, flags);
}

void EndResizableChild(float* width, float min_width) {
  ImGui::EndChild();
  // Must be read before the splitter button, which becomes the last item itself.
  const float child_h = ImGui::GetItemRectSize().y;  // the child is the last item now
  ImGui::SameLine(0, 0);
  const float strip = ImMax(4.0f, ImGui::GetStyle().ItemSpacing.x);
  ImGui::InvisibleButton("##resize", ImVec2(strip, ImMax(child_h, 1.0f)));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  // A drag of -20 from 130 with a minimum of 120 stops at 120.
  if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0) {
    *width = ImMax(min_width, *width + ImGui::GetIO().MouseDelta.x);
    ImGui::MarkIniSettingsDirty();
  }
  ImGui::SameLine(0, 0);
}

void write_layout_section(ImGuiTextBuffer* buf, const char* type_name) {
  buf->appendf("[%s][Layout]\nRosterWidth=%.0f\nSlotsWidth=%.0f\n\n", type_name, layoutWidths.roster,
               layoutWidths.slots);
}

bool read_layout_line(const char* line) {
  float v = 0;
  // The range test also rejects NaN; 0 passes and brings back the default width.
  if (std::sscanf(line, "RosterWidth=%f", &v) == 1 && v >= 0 && v < 100000) {
    layoutWidths.roster = v;
    return true;
  }
  if (std::sscanf(line, "SlotsWidth=%f", &v) == 1 && v >= 0 && v < 100000) {
    layoutWidths.slots = v;
    return true;
  }
  return false;
}

}  // namespace imgui_compat
