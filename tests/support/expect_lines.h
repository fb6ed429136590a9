// Checks of printed output: each line appears, in the order given.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

inline void tw_expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& l : lines) {
    size_t p = out.find(l, at);
    EXPECT_NE(p, std::string::npos) << "missing or out of order: " << l << "\n--- output:\n" << out;
    if (p != std::string::npos) at = p + l.size();
  }
}
