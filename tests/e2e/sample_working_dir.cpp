// A fresh working directory per end-to-end test process, holding the sample's
// cheat files, removed when the process ends its tests.
#include "tests/e2e/sample_working_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/offscreen_video.h"

namespace fs = std::filesystem;

// dir must already exist: the recursive copy creates dir/cheats but not its parents. Files already
// there are overwritten.
void tw_sample_cheats_into(const fs::path& dir) {
  fs::copy(fs::path(TW_BIN_DIR) / "cheats", dir / "cheats",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

fs::path tw_sample_legacy_run_dir(const char* name) {
  fs::path dir = tw_offscreen_video_env(name);
  tw_sample_cheats_into(dir);
  setenv("PS3_GAMEDATA_ROOT", (dir / "gamedata").c_str(), 1);
  setenv("RSX_D3D12_SHADER_CACHE_DIR", TW_BIN_DIR "/shader_cache_tests", 1);
  return dir;
}

namespace {
class sample_working_dir : public ::testing::Environment {
 public:
  void SetUp() override {
    old_ = fs::current_path();
    // The clock's tick count gives each process its own name.
    dir_ = fs::temp_directory_path() / ("tw_e2e_cwd_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The copy comes before the change of directory, so a relative TW_BIN_DIR would still resolve.
    tw_sample_cheats_into(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Steps out of the directory before removing it; the error code keeps a failed removal from
    // throwing.
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path old_, dir_;
};
// Registered during static initialisation, before the tests run; googletest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new sample_working_dir);
}  // namespace
