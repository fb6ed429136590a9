// The lists tab.
#include "overlay/lists_tab.h"

#include "overlay/tab_panels.h"

std::string gradeLabel(int32_t value, bool numericOnly) {
  if (value < 0) return "?";
  if (numericOnly) return std::to_string(value);
  const char* letter = value >= 15 ? "SS" : value == 14 ? "S" : value == 13 ? "A" : value >= 11 ? "B"
                       : value >= 9 ? "C" : value >= 7 ? "D" : "E";
  return std::string(letter) + "(" + std::to_string(value) + ")";
}
