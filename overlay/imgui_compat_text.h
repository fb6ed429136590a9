// SeparatorText under ImGui's own name, for the tabs (the packaged 1.86 lacks it):
// the text, then a separator over the rest of the row.
#pragma once
#include "overlay/imgui_compat.h"

#if IMGUI_VERSION_NUM < 18900
namespace ImGui {
inline void SeparatorText(const char* label) { imgui_compat::SeparatorText(label); }
}  // namespace ImGui
#endif
