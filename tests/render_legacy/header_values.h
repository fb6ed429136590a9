// Values of named constants read as text from the system's GL and Direct3D 12
// headers (never included): "#define GL_X 0x..." and "D3D12_X = n," lines.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

class tw_header_values {
 public:
  tw_header_values() {
    for (const char* f : {"/usr/include/GL/gl.h", "/usr/include/GL/glext.h"})
      scan(f, std::regex(R"(^#define\s+(GL_\w+)\s+(0x[0-9A-Fa-f]+|\d+)\s*$)"));
    scan("/usr/share/mingw-w64/include/d3d12.h", std::regex(R"(^\s*(D3D12_\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*,?\s*$)"));
  }
  // The value of name; a failure when no header defines it.
  uint32_t operator[](const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) {
      ADD_FAILURE() << "no header defines " << name;
      return 0xDEADBEEF;
    }
    return it->second;
  }
  size_t size() const { return values_.size(); }

 private:
  void scan(const char* file, const std::regex& re) {
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_match(line, m, re)) values_.emplace(m[1], uint32_t(std::stoul(m[2], nullptr, 0)));
  }
  std::map<std::string, uint32_t> values_;
};
