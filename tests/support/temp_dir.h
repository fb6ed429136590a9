// A test's own folder under the temporary folder.
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

// A fresh folder named prefix + a clock count. In a death test's child (which runs the
// test body again) it answers the folder its parent made, so the child writes where
// the parent's clean-up removes.
inline std::filesystem::path tw_test_temp_dir(const std::string& prefix) {
  static const char kVar[] = "TW_TEST_TEMP_DIR";
  const char* parents = getenv(kVar);
  if (parents && !GTEST_FLAG_GET(internal_run_death_test).empty()) return parents;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              (prefix + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  setenv(kVar, dir.c_str(), 1);
  return dir;
}
