// The host file system beneath directory handles: names stay under their root in
// both resolution modes, and the operations keep their host meaning.
#include "host/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Runs each case in both resolution modes; a true parameter forces the walk. The tree has a root
// to work in, a sibling "outside" that must stay untouched, and links that lead out by absolute
// path, out by relative path, and to a directory inside.
class HostFs : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The mode is process-wide state, so it is set before the root is opened and put back in
    // TearDown.
    host_fs_force_walk(GetParam());
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Names of parameterized tests contain a slash before the parameter suffix, which would
    // otherwise split the directory name into two path levels.
    for (char& c : name) if (c == '/') c = '_';
    base_ = fs::temp_directory_path() / ("tw_hostfs_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "sub");
    fs::create_directories(base_ / "root" / "inside");
    fs::create_directories(base_ / "outside");
    put(base_ / "root" / "sub" / "f.txt", "hello");
    put(base_ / "root" / "inside" / "g.txt", "inner");
    put(base_ / "outside" / "secret", "secret");
    fs::create_symlink(base_ / "outside", base_ / "root" / "out_abs");
    fs::create_symlink("../outside", base_ / "root" / "out_rel");
    fs::create_symlink("inside", base_ / "root" / "in_link");
    ASSERT_EQ(host_fs_open_root((base_ / "root").c_str(), false, &root_), host_fs_status::ok);
  }
  void TearDown() override {
    host_fs_force_walk(false);
    fs::remove_all(base_);
  }
  static void put(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
  // Reads the whole file through a stream made from the handle. The stream takes the handle over,
  // so fclose is what closes the file and the caller may reuse its host_fd for the next open.
  static std::string read_all(host_fd* f) {
    FILE* s = host_file_stream(f, "rb");
    if (!s) return "<no stream>";
    std::string r;
    char buf[64];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, s)) > 0) r.append(buf, n);
    std::fclose(s);
    return r;
  }
  fs::path base_;
  host_fd root_;
};
}  // namespace

// Open and stat must give the same status for each name, so that a check and a later open cannot
// disagree. Escapes are told apart from ordinary failures: a missing name is not_found, and a path
// through a regular file is not_dir.
TEST_P(HostFs, names_that_leave_the_root_are_refused) {
  struct row {
    const char* rel;
    host_fs_status beneath, walk;
  } rows[] = {
      {"..", host_fs_status::escape, host_fs_status::escape},
      {"../outside/secret", host_fs_status::escape, host_fs_status::escape},
      {"sub/../../outside/secret", host_fs_status::escape, host_fs_status::escape},
      {"/etc/passwd", host_fs_status::escape, host_fs_status::escape},
      {"out_abs/secret", host_fs_status::escape, host_fs_status::escape},
      {"out_rel/secret", host_fs_status::escape, host_fs_status::escape},
      {"out_abs", host_fs_status::escape, host_fs_status::escape},
      // A symlink that stays inside is followed beneath, refused by the walk.
      {"in_link/g.txt", host_fs_status::ok, host_fs_status::escape},
      {"sub/f.txt", host_fs_status::ok, host_fs_status::ok},
      {"sub//f.txt", host_fs_status::ok, host_fs_status::ok},
      {"sub/missing", host_fs_status::not_found, host_fs_status::not_found},
      {"sub/f.txt/x", host_fs_status::not_dir, host_fs_status::not_dir},
  };
  for (const row& r : rows) {
    host_fs_status want = GetParam() ? r.walk : r.beneath;
    host_fd f;
    EXPECT_EQ(host_fs_open(root_, r.rel, host_open_read, &f), want) << r.rel;
    host_stat st;
    EXPECT_EQ(host_fs_stat(root_, r.rel, &st), want) << r.rel;
  }
  // Creating operations through an escaping name leave the outside untouched.
  host_fd f;
  // Each operation resolves names by itself, so each gets an escaping one, and rename gets one on
  // either side. The checks after them look at the disk, since a right status alone would not
  // prove that nothing happened.
  EXPECT_EQ(host_fs_open(root_, "out_rel/new", host_open_write | host_open_create, &f), host_fs_status::escape);
  EXPECT_EQ(host_fs_mkdir(root_, "out_abs/newdir"), host_fs_status::escape);
  EXPECT_EQ(host_fs_unlink(root_, "out_rel/secret"), host_fs_status::escape);
  EXPECT_EQ(host_fs_truncate(root_, "out_abs/secret", 0), host_fs_status::escape);
  EXPECT_EQ(host_fs_rename(root_, "sub/f.txt", root_, "../outside/moved"), host_fs_status::escape);
  EXPECT_EQ(host_fs_rename(root_, "out_rel/secret", root_, "stolen"), host_fs_status::escape);
  EXPECT_FALSE(fs::exists(base_ / "outside" / "new"));
  EXPECT_FALSE(fs::exists(base_ / "outside" / "newdir"));
  EXPECT_FALSE(fs::exists(base_ / "outside" / "moved"));
  // "secret" is 6 bytes long, so a truncate that followed the link would show as 0.
  EXPECT_EQ(fs::file_size(base_ / "outside" / "secret"), 6u);
  // A removal of the link itself is inside the root: the link goes, its target stays.
  EXPECT_EQ(host_fs_unlink(root_, "out_abs"), host_fs_status::ok);
  EXPECT_TRUE(fs::exists(base_ / "outside" / "secret"));
}

TEST_P(HostFs, files_open_read_write_and_stream) {
  host_fd f;
  ASSERT_EQ(host_fs_open(root_, "sub/f.txt", host_open_read, &f), host_fs_status::ok);
  EXPECT_EQ(read_all(&f), "hello");
  ASSERT_EQ(host_fs_open(root_, "sub/new.bin", host_open_write | host_open_create, &f), host_fs_status::ok);
  FILE* s = host_file_stream(&f, "wb");
  ASSERT_NE(s, nullptr);
  // The stream now owns the descriptor and the handle is empty, which prevents a second close.
  EXPECT_FALSE(f.valid());
  std::fputs("abc", s);
  std::fclose(s);
  host_stat st;
  ASSERT_EQ(host_fs_stat(root_, "sub/new.bin", &st), host_fs_status::ok);
  EXPECT_EQ(st.kind, host_stat::file);
  EXPECT_EQ(st.size, 3u);
  // Exclusive creation fails on an existing file, even though plain create would open it.
  EXPECT_EQ(host_fs_open(root_, "sub/new.bin", host_open_write | host_open_create | host_open_exclusive, &f),
            host_fs_status::exists);
  // Truncate also extends: the file grows from 3 to 10 bytes here, and the resize through an open
  // handle then cuts it to 1.
  ASSERT_EQ(host_fs_truncate(root_, "sub/new.bin", 10), host_fs_status::ok);
  ASSERT_EQ(host_fs_stat(root_, "sub/new.bin", &st), host_fs_status::ok);
  EXPECT_EQ(st.size, 10u);
  ASSERT_EQ(host_fs_open(root_, "sub/new.bin", host_open_read | host_open_write, &f), host_fs_status::ok);
  EXPECT_EQ(host_file_resize(f, 1), host_fs_status::ok);
  EXPECT_EQ(host_file_sync(f), host_fs_status::ok);
  ASSERT_EQ(host_file_stat(f, &st), host_fs_status::ok);
  EXPECT_EQ(st.size, 1u);
  // A directory cannot be opened for writing, and this has its own status instead of a general
  // failure.
  EXPECT_EQ(host_fs_open(root_, "sub", host_open_write, &f), host_fs_status::is_dir);
}

TEST_P(HostFs, directories_make_list_rename_and_remove) {
  EXPECT_EQ(host_fs_mkdir(root_, "d"), host_fs_status::ok);
  EXPECT_EQ(host_fs_mkdir(root_, "d"), host_fs_status::exists);
  // Only the last component is made; the missing parent "x" gives not_found.
  EXPECT_EQ(host_fs_mkdir(root_, "x/y"), host_fs_status::not_found);
  EXPECT_EQ(host_fs_sync_dir(root_, "d"), host_fs_status::ok);
  std::vector<host_dirent> list;
  ASSERT_EQ(host_fs_list(root_, "sub", &list), host_fs_status::ok);
  bool dot = false, file = false;
  for (auto& e : list) {
    if (e.name == ".") dot = true;
    // The entry kind is checked along with the name, so a listing that reports the wrong type
    // fails too.
    if (e.name == "f.txt") file = e.kind == host_stat::file;
  }
  EXPECT_TRUE(dot);
  EXPECT_TRUE(file);
  // Renames never replace.
  EXPECT_EQ(host_fs_rename(root_, "sub/f.txt", root_, "inside/g.txt"), host_fs_status::exists);
  EXPECT_EQ(host_fs_rename(root_, "sub/f.txt", root_, "d/f.txt"), host_fs_status::ok);
  EXPECT_TRUE(fs::exists(base_ / "root" / "d" / "f.txt"));
  // The file moved into "d" above keeps it from being removed until it is unlinked.
  EXPECT_EQ(host_fs_rmdir(root_, "d"), host_fs_status::not_empty);
  EXPECT_EQ(host_fs_unlink(root_, "d/f.txt"), host_fs_status::ok);
  EXPECT_EQ(host_fs_rmdir(root_, "d"), host_fs_status::ok);
  // By now the parent directory is gone as well, and that is still not_found.
  EXPECT_EQ(host_fs_unlink(root_, "d/f.txt"), host_fs_status::not_found);
  host_fs_space sp;
  // Here an empty relative name is accepted and the query succeeds, unlike the empty path given to
  // host_fs_open_root, which is invalid.
  ASSERT_EQ(host_fs_space_of(root_, "", &sp), host_fs_status::ok);
  EXPECT_GT(sp.block_size, 0u);
  host_fd sub;
  ASSERT_EQ(host_fs_open_dir(root_, "inside", &sub), host_fs_status::ok);
  host_fd g;
  EXPECT_EQ(host_fs_open(sub, "g.txt", host_open_read, &g), host_fs_status::ok);
  // Beneath a sub-directory handle, its parent is outside.
  EXPECT_EQ(host_fs_open(sub, "../sub/f.txt", host_open_read, &g), host_fs_status::escape);
}

// Without the create flag a missing root is not_found. With it, all missing levels are made, here
// "made", "deep" and "root".
TEST_P(HostFs, a_root_is_made_on_request) {
  host_fd r;
  fs::path p = base_ / "made" / "deep" / "root";
  EXPECT_EQ(host_fs_open_root(p.c_str(), false, &r), host_fs_status::not_found);
  EXPECT_EQ(host_fs_open_root(p.c_str(), true, &r), host_fs_status::ok);
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(host_fs_open_root("", true, &r), host_fs_status::invalid);
}

// False runs as "beneath" and true as "walk". The suffix becomes part of the test name, and so of
// the fixture's directory, which keeps the two modes apart on disk.
INSTANTIATE_TEST_SUITE_P(Modes, HostFs, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "walk" : "beneath"; });
