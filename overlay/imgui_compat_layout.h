// Resizable child windows for ImGui 1.86 (which has no child resize flag and saves no
// child settings): a bordered child of a stored width with a splitter strip on its
// right edge that drags the width, and the "[VeskOverlay][Layout]" ini section that
// keeps the widths to the next run. Frame-clock thread only.
#pragma once
#include <imgui.h>

namespace imgui_compat {

// The stored widths in pixels (0: not set yet, the pane takes its default).
struct layout_widths {
  float roster = 0;  // the players tab's roster
  float slots = 0;   // the lists tab's slot pane
};
extern layout_widths layoutWidths;

// Begins the child id of *width (its default when 0) and height (as BeginChild takes
// it); always pair with EndResizableChild, whatever this answers.
bool BeginResizableChild(const char* id, float* width, float default_width, float height, ImGuiWindowFlags flags);
// Ends the child and draws its splitter; a drag changes *width (at least min_width)
// and marks the ini changed. The next item goes on the same line.
void EndResizableChild(float* width, float min_width);

// The ini section: write-all appends it after the main section; read-line hands every
// line of the type's sections here (unknown lines change nothing).
void write_layout_section(ImGuiTextBuffer* buf, const char* type_name);
bool read_layout_line(const char* line);

}  // namespace imgui_compat
