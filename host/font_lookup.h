// The system's font lookup: the file of the best font for a pattern ("sans-serif:
// lang=ko"), counted as found only when that font holds a given character, since
// the lookup always names some font. Any thread.
#pragma once
#include <cstdint>
#include <string>

struct host_font_match {
  std::string path;
  int index = 0;  // the face within a collection file
};
bool host_font_lookup(const char* pattern, uint32_t must_hold, host_font_match* out);
