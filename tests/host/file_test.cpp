// Host file helpers: the existence test that gate switches poll.
#include "host/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

TEST(HostFile, ExistsFollowsTheFileComingAndGoing) {
  fs::path dir = fs::temp_directory_path() / ("tw_file_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string gate = (dir / "gate").string();
  EXPECT_FALSE(host_file_exists(gate.c_str()));
  std::ofstream(gate) << "x";
  EXPECT_TRUE(host_file_exists(gate.c_str()));
  fs::remove(gate);
  EXPECT_FALSE(host_file_exists(gate.c_str()));
  EXPECT_TRUE(host_file_exists(dir.string().c_str()));  // anything at the path counts
  EXPECT_FALSE(host_file_exists(""));
  EXPECT_FALSE(host_file_exists(nullptr));
  fs::remove_all(dir);
}
