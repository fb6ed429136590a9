// Text widgets that newer ImGui releases have and the packaged one lacks.
#pragma once
#include <imgui.h>

#if IMGUI_VERSION_NUM < 18900
namespace ImGui {
// The text, then a separator line over the rest of the row.
void SeparatorText(const char* label);
}  // namespace ImGui
#endif
