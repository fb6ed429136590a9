// Atomic replacement: the new content, a seeded write at an offset, leftovers of an
// interrupted replacement, and a crash at each fixed point leaving the old file.
#include "host/fs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {
// Each test works in its own directory, named from the process id and test name, so parallel runs
// do not meet. Files are prepared and checked by path, while the calls under test go through the
// handle dir_.
class HostFsReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    base_ = fs::temp_directory_path() / ("tw_replace_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(base_);
    fs::create_directories(base_);
    ASSERT_EQ(host_fs_open_root(base_.c_str(), false, &dir_), host_fs_status::ok);
  }
  void TearDown() override {
    // The probe is a global hook, so it is cleared here to keep it from firing in a later test.
    host_fs_replace_probe = nullptr;
    fs::remove_all(base_);
  }
  std::string get(const char* n) {
    std::ifstream f(base_ / n, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void put(const char* n, const std::string& s) { std::ofstream(base_ / n, std::ios::binary) << s; }
  int temps() {
    int k = 0;
    for (auto& e : fs::directory_iterator(base_))
      if (host_fs_is_temp_name(e.path().filename().c_str())) k++;
    return k;
  }
  fs::path base_;
  host_fd dir_;
};
}  // namespace

// With keep, old bytes outside the written range survive: offset 10 gives 10 old, 100 new and 290
// old bytes, 400 in all. Without keep, or with no old file, the gap before the offset is filled
// with zeros and the file ends after the new data.
TEST_F(HostFsReplace, writes_truncating_or_keeping_the_rest) {
  std::string old(400, 'o');
  struct row {
    uint64_t off;
    bool keep;
    bool existed;
    std::string want;
  } rows[] = {
      {0, false, true, std::string(100, 'n')},
      {0, true, true, std::string(100, 'n') + std::string(300, 'o')},
      {10, true, true, std::string(10, 'o') + std::string(100, 'n') + std::string(290, 'o')},
      {390, true, true, std::string(390, 'o') + std::string(100, 'n')},
      {5, true, false, std::string(5, '\0') + std::string(100, 'n')},
      {5, false, true, std::string(5, '\0') + std::string(100, 'n')},
  };
  std::string data(100, 'n');
  for (const row& r : rows) {
    SCOPED_TRACE(r.off);
    fs::remove(base_ / "f");
    if (r.existed) put("f", old);
    ASSERT_EQ(host_fs_replace(dir_, "f", r.off, data.data(), data.size(), r.keep), host_fs_status::ok);
    EXPECT_EQ(get("f"), r.want);
    EXPECT_EQ(temps(), 0);
  }
}

TEST_F(HostFsReplace, names_are_single_components_and_temporaries_reserved) {
  // The temporary prefix is refused as a target because host_fs_remove_temps deletes files with
  // such names, and a real file must not be lost that way.
  const char* bad[] = {"", ".", "..", "a/b", "/abs", ".tw-replace.x"};
  for (const char* n : bad) EXPECT_EQ(host_fs_replace(dir_, n, 0, "x", 1, false), host_fs_status::invalid) << n;
  EXPECT_TRUE(host_fs_is_temp_name(".tw-replace.PARAM.SFO"));
  EXPECT_FALSE(host_fs_is_temp_name("PARAM.SFO"));
}

TEST_F(HostFsReplace, leftovers_are_removed) {
  put(".tw-replace.f", "half");
  put("keep", "k");
  host_fs_remove_temps(dir_);
  EXPECT_EQ(temps(), 0);
  EXPECT_EQ(get("keep"), "k");
  // A stale temporary for the same target must neither block the replacement nor leak its "half"
  // into the result.
  put(".tw-replace.f", "half");
  ASSERT_EQ(host_fs_replace(dir_, "f", 0, "new", 3, false), host_fs_status::ok);
  EXPECT_EQ(get("f"), "new");
  EXPECT_EQ(temps(), 0);
}

// A kill at each fixed point leaves the old file whole; the next replacement
// completes and clears the temporary.
TEST_F(HostFsReplace, a_crash_at_a_fixed_point_keeps_the_old_file) {
  for (int point : {1, 2}) {
    SCOPED_TRACE(point);
    put("f", std::string(4096, 'o'));
    // Empties the stdio buffers before the fork, so the child does not inherit a copy of pending
    // output.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A lambda converts to a plain function pointer only without captures, so the point is
      // handed over through a static.
      static int at;
      at = point;
      host_fs_replace_probe = [](int p) {
        if (p == at) raise(SIGKILL);
      };
      std::string n(8192, 'n');
      host_fs_replace(dir_, "f", 0, n.data(), n.size(), false);
      // Reached only if the probe did not kill the child. The normal exit then fails the
      // WIFSIGNALED check, and _exit skips the exit handlers inherited from the parent.
      _exit(3);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st));
    // The old content has 4096 bytes and the new 8192, so a partial or early swap would show in
    // length as well as in content.
    EXPECT_EQ(get("f"), std::string(4096, 'o'));
    ASSERT_EQ(host_fs_replace(dir_, "f", 0, "new", 3, false), host_fs_status::ok);
    EXPECT_EQ(get("f"), "new");
    EXPECT_EQ(temps(), 0);
  }
}
