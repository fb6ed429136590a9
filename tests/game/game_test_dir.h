// A fresh directory per test that is also the working directory while it lives
// (the game layer's files are relative to it), removed afterwards. Named by suite,
// case and process: cases of one name in several suites run side by side.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

class game_test_dir {
 public:
  explicit game_test_dir(const char* prefix) {
    old_ = std::filesystem::current_path();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = std::filesystem::temp_directory_path() / (prefix + std::string(info->test_suite_name()) + "_" +
                                                     info->name() + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    std::filesystem::current_path(path);
  }
  ~game_test_dir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(path, ec);
  }
  game_test_dir(const game_test_dir&) = delete;
  game_test_dir& operator=(const game_test_dir&) = delete;
  std::filesystem::path path;

 private:
  std::filesystem::path old_;
};

// Writes a file whole (its directories made first) / reads one whole.
inline void game_test_put(const std::string& p, const std::string& text) {
  std::filesystem::path parent = std::filesystem::path(p).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(p, std::ios::binary) << text;
}
inline std::string game_test_get(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
