// Small helpers shared by the tests: elapsed time and counting lines in captured output.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

// Milliseconds since t on the steady clock.
inline double tw_ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// How often needle occurs in hay (occurrences may overlap).
inline size_t tw_count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}
