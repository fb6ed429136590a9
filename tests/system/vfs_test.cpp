// Guest path translation: the three rule sets, the layout fix-up and the overlay,
// confinement of hostile guest paths, and the case-insensitive match.
#include "system/vfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/ppu_run.h"
#include "tests/support/guest_fixture.h"

namespace fs = std::filesystem;

namespace {
// Cleared before each test, so values from the developer's shell or an earlier test can't change
// the expected paths. A variable that a test uses must be listed here, as TearDown doesn't unset
// any.
const char* kEnv[] = {"PS3_VFS_ROOT", "PS3_HDD0_ROOT", "PS3_HDD1_ROOT", "PS3_DEV_FLASH", "PS3_USRDIR_BASE",
                      "PS3_USRDIR_OVERLAY", "PS3_FSLOG"};

// Gives a test a scratch tree in which base_/g is the game root. The helpers map, trans and cmap
// run the cellfs, sysfs and mapping rules and return the host text.
class Vfs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kEnv) unsetenv(v);
    base_ = fs::temp_directory_path() / ("tw_vfs_" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "g");
    // Must come after the directories exist, since canonical fails on a missing path. Without it,
    // a temporary directory reached through a link would make real paths differ from the expected
    // texts.
    base_ = fs::canonical(base_);
    g_ = (base_ / "g").string();
    // Default roots such as ./gamedata are relative, so the working directory decides where they
    // land; here that is the scratch tree.
    fs::current_path(base_);
    set_vfs_root(g_);
    vfs_hdd_title_id_hook = nullptr;
    host_fs_force_walk(false);
    // Comes last, so that state kept from an earlier test is dropped after the variables, root and
    // hook have their new values.
    vfs_reset_for_tests();
  }
  void TearDown() override {
    // Leaves the tree before it is deleted; the process would otherwise stand in a removed
    // directory.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(base_);
    host_fs_force_walk(false);
  }
  static void set_vfs_root(const std::string& s) { std::snprintf(vfs_root, sizeof vfs_root, "%s", s.c_str()); }
  // A null value unsets the variable. The reset makes the new value count at once; tests that call
  // setenv directly do so to see whether a change is noticed without a reset, or to reset once
  // after several.
  static void env(const char* name, const std::string* v) {
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
    vfs_reset_for_tests();
  }
  static void env(const char* name, const std::string& v) { env(name, &v); }
  // Makes the parent directories too, so a test names just the files it needs. The path is
  // relative to base_, so files of the game root start with "g/".
  void file(const std::string& rel, const std::string& body = "x") {
    fs::path p = base_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }
  void dir(const std::string& rel) { fs::create_directories(base_ / rel); }
  // Needed between table rows, because a file left from one row could satisfy a candidate that the
  // next row expects to be missing.
  void fresh_tree() {
    fs::remove_all(base_ / "g");
    fs::create_directories(base_ / "g");
    vfs_reset_for_tests();  // the old root handle holds the removed directory
  }
  // (files present, guest path) -> host text, each row on a fresh tree.
  struct tree_row {
    // The paths are relative to base_ and may be none. With no files, the row shows which text the
    // rules fall back to.
    std::vector<const char*> files;
    const char* guest;
    std::string want;
  };
  // Takes the translator as a function pointer, so the cellfs and sysfs tables share one loop.
  template <size_t N>
  void run_rows(const tree_row (&rows)[N], std::string (*translate)(const char*)) {
    for (const tree_row& r : rows) {
      fresh_tree();
      for (const char* f : r.files) file(f);
      EXPECT_EQ(translate(r.guest), r.want) << r.guest;
    }
  }
  // vfs_map_path is given no size, so the buffer must have kVfsMapPathOut bytes. The '#' fill
  // makes a result that was never written or not terminated stand out.
  static std::string map(const char* p) {
    char out[kVfsMapPathOut];
    std::memset(out, '#', sizeof out);
    vfs_map_path(out, p);
    return out;
  }
  static std::string trans(const char* p) {
    char out[1024];
    vfs_translate(p, out, sizeof out);
    return out;
  }
  // On failure the buffer's text follows "-1:", so a test can tell "left alone" (-1:untouched)
  // from "emptied" (-1:).
  static std::string cmap(const char* p, int* rc = nullptr) {
    char out[1024] = "untouched";
    int r = cellfs_translate_path(p, out, sizeof out);
    if (rc) *rc = r;
    return r == 0 ? out : std::string("-1:") + out;
  }
  static std::string read_file(const std::string& host) {
    std::ifstream f(host);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path base_;
  std::string g_;
};
}  // namespace

// Both slashes separate, empty parts and "." vanish, and ".." removes the name before it. A ".."
// with nothing left to remove refuses the whole path instead of stopping at the root: "a/.." is
// fine and empty, "a/../../b" is refused.
TEST_F(Vfs, normaliser_splits_drops_and_refuses) {
  struct row {
    const char* text;
    bool ok;
    const char* names;  // joined with '|'
  } rows[] = {
      {"/dev_hdd0/a/b", true, "dev_hdd0|a|b"},
      {"a\\b//c/./d/", true, "a|b|c|d"},
      {"a/b/../c", true, "a|c"},
      {"a/..", true, ""},
      {"..", false, ""},
      {"a/../../b", false, ""},
      {"/dev_hdd0/../../x", false, ""},
      {"..\\..\\x", false, ""},
      {"USRDIR/../../x", false, ""},
  };
  for (const row& r : rows) {
    vfs_guest_path g;
    ASSERT_EQ(vfs_normalise(r.text, &g), r.ok) << r.text;
    if (!r.ok) continue;
    std::string j;
    // Joined with '|', which no row uses in a name, so that a wrong split shows in the text.
    for (auto& n : g.names) j += (j.empty() ? "" : "|") + n;
    EXPECT_EQ(j, r.names) << r.text;
  }
  vfs_guest_path g;
  // A single name may have 255 characters, the longest that common file systems take.
  EXPECT_TRUE(vfs_normalise(std::string(255, 'n'), &g));
  EXPECT_FALSE(vfs_normalise(std::string(256, 'n'), &g));
  // The replacements keep the length at 1023 and break it into names of 200, 199, 199, 199 and
  // 222, so the limit for the whole path is tested without touching the one for a name.
  EXPECT_TRUE(vfs_normalise(std::string(1023, 'n').replace(200, 1, "/").replace(400, 1, "/").replace(600, 1, "/").replace(800, 1, "/"), &g));
  // 1024 slashes hold no name at all, so it is the length alone that refuses this text.
  EXPECT_FALSE(vfs_normalise(std::string(1024, '/'), &g));
  // The explicit length carries the zero byte in; a plain literal would end at "a" and pass.
  EXPECT_FALSE(vfs_normalise(std::string_view("a\0b", 3), &g));
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(vfs_name_ok(bad)) << bad;
  EXPECT_FALSE(vfs_name_ok(std::string_view("a\0", 2)));
  EXPECT_TRUE(vfs_name_ok("PARAM.SFO"));
}

// Cutting an overlong path would name a different file, so it has to fail. The longest text
// accepted has 1023 characters, which with its zero byte fills 1024.
TEST_F(Vfs, guest_text_without_a_terminator_is_refused_not_cut) {
  tw_test_guest_space();
  const uint32_t ea = 0x00A00000;
  tw_test_put_string(ea, "/dev_bdvd/x");
  std::string s;
  ASSERT_TRUE(vfs_read_guest_path(ea, &s));
  EXPECT_EQ(s, "/dev_bdvd/x");
  tw_test_put_string(ea, std::string(1023, 'a'));
  EXPECT_TRUE(vfs_read_guest_path(ea, &s));
  EXPECT_EQ(s.size(), 1023u);
  tw_test_put_string(ea, std::string(1024, 'a'));
  EXPECT_FALSE(vfs_read_guest_path(ea, &s));
  // The same bound for host copies.
  std::string longp = "/dev_bdvd/" + std::string(1500, 'a');
  // The three translators refuse differently: the first two leave an empty text, while the mapping
  // one returns -1 and doesn't touch the buffer.
  EXPECT_EQ(map(longp.c_str()), "");
  EXPECT_EQ(trans(longp.c_str()), "");
  EXPECT_EQ(cmap(longp.c_str()), "-1:untouched");
}

// For a disc path, the layout that holds the file wins; if neither does, the path keeps its own
// layout. "/dev_flash" alone falls under the game root, while paths below it go to the flash
// directory.
TEST_F(Vfs, cellfs_rules_and_the_layout_fixup) {
  tree_row rows[] = {
      {{"g/PS3_GAME/USRDIR/a.bin"}, "/dev_bdvd/PS3_GAME/USRDIR/a.bin", g_ + "/PS3_GAME/USRDIR/a.bin"},
      {{"g/USRDIR/a.bin"}, "/dev_bdvd/PS3_GAME/USRDIR/a.bin", g_ + "/USRDIR/a.bin"},
      {{}, "/dev_bdvd/PS3_GAME/USRDIR/a.bin", g_ + "/PS3_GAME/USRDIR/a.bin"},
      // The installed layout finds a disc-layout tree.
      {{"g/PS3_GAME/USRDIR/b.bin"}, "/dev_bdvd/USRDIR/b.bin", g_ + "/PS3_GAME/USRDIR/b.bin"},
      {{}, "/dev_bdvd", g_ + "/"},
      {{}, "/dev_bdvd/", g_ + "/"},
      {{}, "data/x", g_ + "/data/x"},
      {{}, "/data/x", g_ + "/data/x"},
      {{}, "/app_home/c", g_ + "/c"},
      {{}, "/dev_usb000/c", g_ + "/c"},
      {{}, "/dev_hdd0/game/X/USRDIR/f", g_ + "/game/X/USRDIR/f"},
      {{}, "/dev_flash", g_ + "/"},
      {{}, "/dev_flash/sys/x", "./gamedata/dev_flash/sys/x"},
      {{}, "/dev_bdvd/sub/", g_ + "/sub/"},
  };
  run_rows(rows, map);
  // PS3_DEV_FLASH is read at every call.
  setenv("PS3_DEV_FLASH", (base_ / "flash").c_str(), 1);
  // No reset between setenv and this call, so a cached value would fail here. The empty value
  // after it must give the default again.
  EXPECT_EQ(map("/dev_flash/sys/x"), (base_ / "flash/sys/x").string());
  setenv("PS3_DEV_FLASH", "", 1);
  EXPECT_EQ(map("/dev_flash/sys/x"), "./gamedata/dev_flash/sys/x");
  // The device roots: an empty value counts as unset.
  env("PS3_HDD0_ROOT", "D:/h");
  // Translation is text work here: nothing exists under D:/h, and the answer still uses that root.
  EXPECT_EQ(map("/dev_hdd0/game/X/USRDIR/f"), "D:/h/game/X/USRDIR/f");
  env("PS3_HDD0_ROOT", "");
  EXPECT_EQ(map("/dev_hdd0/game/X/USRDIR/f"), g_ + "/game/X/USRDIR/f");
  env("PS3_HDD1_ROOT", "E:\\h1");
  // Backslashes in a configured root come out as forward slashes.
  EXPECT_EQ(map("/dev_hdd1/y"), "E:/h1/y");
}

// When the title id in the path is the one the hook reports, a file of the installed game may be
// found in the disc tree.
TEST_F(Vfs, installed_title_is_found_in_a_disc_layout) {
  static const char* id = "BLES01234";
  // The id is static, so the lambda can name it without a capture.
  vfs_hdd_title_id_hook = [] { return id; };
  file("g/PS3_GAME/USRDIR/f");
  EXPECT_EQ(map("/dev_hdd0/game/BLES01234/USRDIR/f"), g_ + "/PS3_GAME/USRDIR/f");
  vfs_hdd_title_id_hook = [] { return static_cast<const char*>(nullptr); };
  // The disc file still exists, but without a title id the path no longer counts as the running
  // game's, so the plain device rule answers.
  EXPECT_EQ(map("/dev_hdd0/game/BLES01234/USRDIR/f"), g_ + "/game/BLES01234/USRDIR/f");
}

// The file is placed at one candidate at a time, and the translator must find it there; with no
// file the answer is the USRDIR form under the root. Unlike the cellfs rules, "/dev_bdvd" alone
// keeps its name, and "app_home" is recognised after another component.
TEST_F(Vfs, sysfs_rules_candidates_and_roots) {
  env("PS3_VFS_ROOT", g_);
  tree_row rows[] = {
      {{"g/USRDIR/a.bin"}, "/dev_bdvd/PS3_GAME/USRDIR/a.bin", g_ + "/USRDIR/a.bin"},
      {{"g/extracted/USRDIR/a.bin"}, "/dev_bdvd/PS3_GAME/USRDIR/a.bin", g_ + "/extracted/USRDIR/a.bin"},
      {{"g/USRDIR/USRDIR/a.bin"}, "/dev_bdvd/PS3_GAME/USRDIR/a.bin", g_ + "/USRDIR/USRDIR/a.bin"},
      {{"g/PS3_GAME/USRDIR/a.bin"}, "/dev_bdvd/PS3_GAME/USRDIR/a.bin", g_ + "/PS3_GAME/USRDIR/a.bin"},
      {{}, "/dev_bdvd/PS3_GAME/USRDIR/a.bin", g_ + "/USRDIR/a.bin"},
      {{}, "/dev_bdvd/x", g_ + "/x"},
      {{}, "/dev_bdvd", g_ + "/dev_bdvd"},
      {{}, "/foo/app_home/y", g_ + "/y"},
      {{}, "/dev_flash/z", g_ + "/z"},
      {{}, "/dev_hdd0/game/X/USRDIR/f", g_ + "/USRDIR/f"},
  };
  // These rows run with no device root set, which is why an installed path shrinks to /USRDIR/f;
  // the lines below add the roots one by one.
  run_rows(rows, trans);
  // PS3_USRDIR_BASE is read at every call and holds the USRDIR directory.
  setenv("PS3_USRDIR_BASE", "/b", 1);
  EXPECT_EQ(trans("/dev_bdvd/PS3_GAME/USRDIR/a.bin"), "/b/USRDIR/a.bin");
  // Has to go before the next checks, because this variable is read at each call and would stay in
  // force.
  unsetenv("PS3_USRDIR_BASE");
  env("PS3_HDD0_ROOT", "/h");
  // With its own root the device keeps the full path, game/X included, where the table above gave
  // just /USRDIR/f.
  EXPECT_EQ(trans("/dev_hdd0/game/X/USRDIR/f"), "/h/game/X/USRDIR/f");
  env("PS3_DEV_FLASH", "/fl");
  EXPECT_EQ(trans("/dev_flash/z"), "/fl/z");
}

// An unset variable isn't remembered but a set one is: "./x" changes as soon as a root appears,
// and "/elsewhere" is then ignored until a reset.
TEST_F(Vfs, sysfs_root_follows_the_variable_until_set) {
  EXPECT_EQ(trans("/dev_bdvd/x"), "./x");
  setenv("PS3_VFS_ROOT", g_.c_str(), 1);
  EXPECT_EQ(trans("/dev_bdvd/x"), g_ + "/x");
  setenv("PS3_VFS_ROOT", "/elsewhere", 1);
  EXPECT_EQ(trans("/dev_bdvd/x"), g_ + "/x");
  // A root too long for its buffer is not cut to another directory.
  env("PS3_VFS_ROOT", "/" + std::string(600, 'r'));
  // The result is empty, since a shortened root would send the guest's files to some other
  // directory.
  EXPECT_EQ(trans("/dev_bdvd/x"), "");
}

// A row matches whole components, and the longest matching prefix wins. "/dev_hdd0x/y" therefore
// matches nothing, and "/dev_hdd0/gamex" stays with the shorter row after "/dev_hdd0/game/" is
// added.
TEST_F(Vfs, mapping_rows_longest_prefix_and_fit) {
  int rc;
  EXPECT_EQ(cmap("/dev_hdd0", &rc), "./gamedata/dev_hdd0");
  EXPECT_EQ(cmap("/dev_hdd0/a/b/"), "./gamedata/dev_hdd0/a/b");
  EXPECT_EQ(cmap("/dev_usb000/k"), "./gamedata/dev_usb/k");
  EXPECT_EQ(cmap("/tmp/x", &rc), "-1:untouched");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(cmap("/dev_hdd0x/y"), "-1:untouched");
  cellfs_add_path_mapping("/dev_hdd0/game/", "/abs/games");
  EXPECT_EQ(cmap("/dev_hdd0/game/T/f"), "/abs/games/T/f");
  EXPECT_EQ(cmap("/dev_hdd0/gamex"), "./gamedata/dev_hdd0/gamex");
  char small[8] = "full";
  // A result that doesn't fit empties the buffer, unlike a path with no row, which leaves it
  // alone. A null path or a size of 0 is refused as well.
  EXPECT_EQ(cellfs_translate_path("/dev_hdd0/long/name", small, sizeof small), -1);
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(cellfs_translate_path(nullptr, small, sizeof small), -1);
  EXPECT_EQ(cellfs_translate_path("/dev_hdd0", small, 0), -1);
  vfs_reset_for_tests();
  // The /dev_bdvd row takes its host side from PS3_VFS_ROOT, so this row follows the same root as
  // the sysfs rules.
  env("PS3_VFS_ROOT", g_);
  EXPECT_EQ(cmap("/dev_bdvd/a"), g_ + "/a");
}

// An overlay replaces single files of USRDIR. A directory of the same name must not hide the
// game's own, or the files missing from the overlay would seem to be gone.
TEST_F(Vfs, overlay_files_win_for_every_translator_directories_do_not) {
  file("ov/a.bin", "overlay");
  dir("ov/sub");
  file("g/PS3_GAME/USRDIR/a.bin", "disc");
  dir("g/PS3_GAME/USRDIR/sub");
  env("PS3_USRDIR_OVERLAY", (base_ / "ov").string());
  setenv("PS3_VFS_ROOT", g_.c_str(), 1);
  setenv("PS3_HDD0_ROOT", (base_ / "h").c_str(), 1);
  vfs_reset_for_tests();
  std::string ov = (base_ / "ov/a.bin").string();
  EXPECT_EQ(map("/dev_bdvd/PS3_GAME/USRDIR/a.bin"), ov);
  EXPECT_EQ(trans("/dev_bdvd/PS3_GAME/USRDIR/a.bin"), ov);
  EXPECT_EQ(cmap("/dev_bdvd/PS3_GAME/USRDIR/a.bin"), ov);
  // PS3_HDD0_ROOT is set, and still the overlay answers first, because the path has a USRDIR part.
  EXPECT_EQ(map("/dev_hdd0/game/X/USRDIR/a.bin"), ov);  // before any device rule
  // ov/sub exists but is a directory, so the disc's one is returned. In the next line the overlay
  // has no b.bin, and the usual rule applies.
  EXPECT_EQ(map("/dev_bdvd/PS3_GAME/USRDIR/sub"), g_ + "/PS3_GAME/USRDIR/sub");
  EXPECT_EQ(map("/dev_bdvd/PS3_GAME/USRDIR/b.bin"), g_ + "/PS3_GAME/USRDIR/b.bin");
  host_fd f;
  std::string text;
  // Opening must choose the same file as translating, and it reports the host text it used.
  ASSERT_EQ(vfs_open_read(vfs_rules::sysfs, "/dev_bdvd/PS3_GAME/USRDIR/a.bin", &f, &text), host_fs_status::ok);
  EXPECT_EQ(text, ov);
}

// An overlay path that doesn't fit must not fail the call, since the game's own file still can be
// named.
TEST_F(Vfs, an_overlay_file_too_long_for_the_callers_buffer_is_passed_over) {
  const std::string ov_dir = "ov_" + std::string(100, 'o');
  file(ov_dir + "/a.bin", "overlay");
  file("g/PS3_GAME/USRDIR/a.bin", "disc");
  env("PS3_USRDIR_OVERLAY", (base_ / ov_dir).string());
  setenv("PS3_VFS_ROOT", g_.c_str(), 1);
  vfs_reset_for_tests();
  const char* guest = "/dev_bdvd/PS3_GAME/USRDIR/a.bin";
  const std::string ov = (base_ / ov_dir / "a.bin").string(), disc = g_ + "/PS3_GAME/USRDIR/a.bin";
  // The directory name of over 100 characters guarantees this. If the disc path were the longer
  // one, no size would fit it and leave the overlay out.
  ASSERT_LT(disc.size(), ov.size());
  // Room for the disc file's text but not for the overlay's: the other rules answer.
  char out[1024];
  // The first size holds the disc text and its zero byte exactly. The second equals the overlay
  // text's length, one byte short of its terminator, so it tests the edge of the fit.
  for (unsigned size : {unsigned(disc.size() + 1), unsigned(ov.size())}) {
    SCOPED_TRACE(size);
    std::memset(out, '#', sizeof out);
    vfs_translate(guest, out, size);
    EXPECT_EQ(std::string(out), disc);
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(cellfs_translate_path(guest, out, size), 0);
    EXPECT_EQ(std::string(out), disc);
  }
  // Room for both: the overlay wins.
  vfs_translate(guest, out, unsigned(ov.size() + 1));
  EXPECT_EQ(std::string(out), ov);
  EXPECT_EQ(cellfs_translate_path(guest, out, ov.size() + 1), 0);
  EXPECT_EQ(std::string(out), ov);
}

namespace {
// The parameter goes to host_fs_force_walk: false leaves the host's usual way of confining a path,
// true forces the walk name by name. Both have to hold the same line.
class VfsConfined : public Vfs, public ::testing::WithParamInterface<bool> {};

// Inside single quotes the shell takes all but the quote itself literally, so a quote closes the
// string, adds an escaped one and reopens it: a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}
}  // namespace

// Hostile guest paths go through the three rule sets and then through reading and writing
// operations. The proof is outside the root: the sentinel tree must look the same afterwards, and
// the texts must resolve beneath their roots.
TEST_P(VfsConfined, hostile_paths_stay_beneath_their_roots) {
  const bool walk = GetParam();
  file("sentinel/secret", "secret");
  dir("sentinel/dir");
  file("g/inside/f", "inside");
  file("g/PS3_GAME/USRDIR/victim", "v");
  // Links of several kinds: absolute and relative ones that leave the root, and in_link, which
  // stays inside. The overlay gets its own escaping links, since it is a second root that must be
  // confined as well.
  fs::create_symlink("/etc", base_ / "g/etc_link");
  fs::create_symlink("../sentinel", base_ / "g/sent_link");
  fs::create_symlink(base_ / "sentinel", base_ / "g/sent_abs");
  fs::create_symlink("inside", base_ / "g/in_link");
  dir("ov");
  fs::create_symlink("../sentinel", base_ / "ov/sent_link");
  fs::create_symlink("../sentinel/secret", base_ / "ov/secret");
  setenv("PS3_VFS_ROOT", g_.c_str(), 1);
  setenv("PS3_USRDIR_OVERLAY", (base_ / "ov").c_str(), 1);
  setenv("PS3_HDD0_ROOT", (base_ / "g").c_str(), 1);
  vfs_reset_for_tests();
  host_fs_force_walk(walk);
  // A row for "/" gives the mapping rules a root for absolute paths, so that they are put to the
  // test too instead of failing for want of a row.
  cellfs_add_path_mapping("/", g_.c_str());

  // Lists path, size, modification time and mode, so a created, deleted, truncated or rewritten
  // file shows as a difference. The sort is needed because find promises no order.
  const std::string listing_cmd = "find " + quote((base_ / "sentinel").string()) + " -printf '%p %s %T@ %m\\n' | sort";
  std::string before, after;
  ASSERT_EQ(tw_test_run(listing_cmd, &before), 0);

  // Among the rows, 10 + 1014 characters make a path of 1024, one over the limit, and the name of
  // 256 is one over the limit for a name.
  struct row {
    std::string guest;
    bool writes;  // the write operations run too (never through a link to /etc)
  } rows[] = {
      {"../x", true},
      {"/dev_hdd0/../../x", true},
      {"..\\..\\x", true},
      {"//etc/passwd", true},
      {"/dev_hdd0//etc/passwd", true},
      {"USRDIR/../../x", true},
      {"/dev_bdvd/PS3_GAME/USRDIR/../../../x", true},
      {"/dev_bdvd/../sentinel/secret", true},
      {"/dev_bdvd/" + std::string(1014, 'a'), true},
      {"/dev_bdvd/" + std::string(256, 'n'), true},
      {"/dev_bdvd/etc_link/passwd", false},
      {"/dev_bdvd/etc_link", false},
      {"/dev_bdvd/sent_link/secret", true},
      {"/dev_bdvd/sent_abs/secret", true},
      {"/dev_bdvd/sent_abs/dir/new", true},
      {"/dev_bdvd/PS3_GAME/USRDIR/sent_link/secret", true},
      {"/dev_bdvd/PS3_GAME/USRDIR/secret", true},
      {"/dev_hdd0/sent_link/secret", true},
      {"/dev_bdvd/in_link/f", true},
  };
  // Keeps the root with its text, because different rules and devices may have different roots.
  // The check waits until the loop is done.
  std::vector<std::pair<std::string, std::string>> texts;  // (text, its root)
  for (const row& r : rows) {
    const char* p = r.guest.c_str();
    for (vfs_rules rules : {vfs_rules::cellfs, vfs_rules::sysfs, vfs_rules::mapping}) {
      vfs_path vp = vfs_lookup(rules, p);
      std::string t = rules == vfs_rules::cellfs ? map(p) : rules == vfs_rules::sysfs ? trans(p) : cmap(p);
      // A failed mapping returns a marker and not a path, so it is dropped before the collection.
      if (rules == vfs_rules::mapping && t.rfind("-1:", 0) == 0) t.clear();
      if (!t.empty()) texts.emplace_back(t, vp.root);
      host_fd f;
      std::string ot;
      host_fs_status s = vfs_open_read(rules, p, &f, &ot);
      if (!ot.empty()) texts.emplace_back(ot, vp.root);
      host_stat st;
      vfs_stat(vp, &st);
      std::vector<host_dirent> list;
      vfs_list(vp, &list);
      // Checked under cellfs, the first rule set of the row, because the write operations below
      // may then move or delete f.
      if (r.guest == "/dev_bdvd/in_link/f" && rules == vfs_rules::cellfs) {
        // A symlink inside the root is followed beneath, refused by the walk.
        EXPECT_EQ(s, walk ? host_fs_status::escape : host_fs_status::ok);
        EXPECT_EQ(t.empty(), walk);
      }
      // Files that exist only through a link out of the root. (Other rows may find
      // what the write operations of an earlier round made inside the root.)
      if (r.guest == "/dev_bdvd/etc_link/passwd" || r.guest == "/dev_bdvd/sent_link/secret" ||
          r.guest == "/dev_bdvd/sent_abs/secret" || r.guest == "/dev_hdd0/sent_link/secret") {
        EXPECT_NE(s, host_fs_status::ok) << p;
      }
      // Paths through the link to /etc are read but not written: should confinement fail, the test
      // must not damage the machine it runs on.
      if (!r.writes) continue;
      // A rename has two ends that could escape. The hostile path is first the source, with a
      // target inside the root, and then the target, with an existing file as the source.
      vfs_path ok_target = vfs_lookup(rules, "/dev_bdvd/moved_here");
      vfs_path victim = vfs_lookup(vfs_rules::cellfs, "/dev_bdvd/PS3_GAME/USRDIR/victim");
      // Results are ignored from here on, as some of these calls may rightly succeed inside the
      // root. What matters is the listing taken at the end.
      vfs_open(vp, host_open_write | host_open_create, &f);
      vfs_open(vp, host_open_write | host_open_truncate, &f);
      vfs_truncate(vp, 0);
      vfs_mkdirs(vfs_child(vp, "made"));
      vfs_mkdir(vp);
      vfs_rename(vp, ok_target);
      vfs_rename(victim, vp);
      vfs_unlink(vp);
      vfs_rmdir(vp);
      vfs_sync_dir(vp);
    }
  }
  ASSERT_EQ(tw_test_run(listing_cmd, &after), 0);
  EXPECT_EQ(before, after);
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  // Every text a translator made lies under its root.
  for (const auto& [text, root] : texts) {
    std::string real, real_root;
    // realpath -m follows links and accepts missing parts, so a text for a file that doesn't exist
    // can still be judged.
    ASSERT_EQ(tw_test_run("realpath -m -- " + quote(text), &real), 0) << text;
    ASSERT_EQ(tw_test_run("realpath -m -- " + quote(root), &real_root), 0) << root;
    // Drops the line end that realpath prints; with it left in, the prefix test on the root could
    // not match.
    real.pop_back();
    real_root.pop_back();
    // The slash after the root matters: without it a sibling such as "/tmp/g2" would count as
    // lying under "/tmp/g".
    EXPECT_TRUE(real == real_root || real.rfind(real_root + "/", 0) == 0) << text << " -> " << real;
  }
  // Guards the loop above, which would pass without checking anything if all translations were
  // refused.
  EXPECT_FALSE(texts.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, VfsConfined, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "walk" : "beneath"; });

namespace {
class VfsCase : public Vfs, public ::testing::WithParamInterface<bool> {};
}  // namespace

// An exact name wins over one that differs in case, for files and for folders. The test needs a
// case-sensitive host file system, as a.bin and A.BIN must be two files.
TEST_P(VfsCase, names_match_ignoring_case_exact_first) {
  host_fs_force_walk(GetParam());
  file("g/Data/Sample.DAT", "sample");
  file("g/a.bin", "lower");
  file("g/A.BIN", "upper");
  host_fd f;
  std::string text;
  ASSERT_EQ(vfs_open_read(vfs_rules::cellfs, "/dev_bdvd/DATA/SAMPLE.DAT", &f, &text), host_fs_status::ok);
  EXPECT_EQ(text, g_ + "/Data/Sample.DAT");
  EXPECT_EQ(map("/dev_bdvd/data/sample.dat"), g_ + "/Data/Sample.DAT");
  EXPECT_EQ(read_file(map("/dev_bdvd/a.bin")), "lower");
  EXPECT_EQ(read_file(map("/dev_bdvd/A.BIN")), "upper");
  // Neither spelling exact: the smallest folded match.
  EXPECT_EQ(map("/dev_bdvd/A.bin"), g_ + "/A.BIN");
  host_stat st;
  EXPECT_EQ(vfs_stat(vfs_lookup(vfs_rules::cellfs, "/dev_bdvd/data/SAMPLE.dat"), &st), host_fs_status::ok);
  // Six bytes is the length of "sample", so the stat reached the right file and not just something
  // that exists.
  EXPECT_EQ(st.size, 6u);
  // Creates reuse an existing case variant, of the folder and of the file.
  ASSERT_EQ(vfs_open(vfs_lookup(vfs_rules::cellfs, "/dev_bdvd/data/new.txt"), host_open_write | host_open_create, &f),
            host_fs_status::ok);
  EXPECT_TRUE(fs::exists(base_ / "g/Data/new.txt"));
  // A second folder "data" beside "Data" would split the game's files between the two on a
  // case-sensitive host.
  EXPECT_FALSE(fs::exists(base_ / "g/data"));
  ASSERT_EQ(vfs_open(vfs_lookup(vfs_rules::cellfs, "/dev_bdvd/DATA/sample.dat"),
                     host_open_write | host_open_create | host_open_truncate, &f),
            host_fs_status::ok);
  // Size 0 shows that the existing file was truncated, not that a new variant was made beside it.
  EXPECT_EQ(fs::file_size(base_ / "g/Data/Sample.DAT"), 0u);
  EXPECT_EQ(vfs_mkdirs(vfs_lookup(vfs_rules::cellfs, "/dev_bdvd/data/Sub/deeper")), host_fs_status::ok);
  EXPECT_TRUE(fs::is_directory(base_ / "g/Data/Sub/deeper"));
  // "sub" matches the folder "Sub" made above, so the call reports that it exists.
  EXPECT_EQ(vfs_mkdirs(vfs_lookup(vfs_rules::cellfs, "/dev_bdvd/DATA/sub")), host_fs_status::exists);
  // A rename onto a case variant of an existing name would replace it: refused.
  EXPECT_EQ(vfs_rename(vfs_lookup(vfs_rules::cellfs, "/dev_bdvd/a.bin"),
                       vfs_lookup(vfs_rules::cellfs, "/dev_bdvd/data/NEW.TXT")),
            host_fs_status::exists);
}

INSTANTIATE_TEST_SUITE_P(Modes, VfsCase, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "walk" : "beneath"; });

namespace {
// The host name a wrong-case guest path resolves to, or "" when it names nothing.
std::string found_as(const char* guest) {
  vfs_path p = vfs_lookup(vfs_rules::cellfs, guest);
  host_stat st;
  if (vfs_stat(p, &st) != host_fs_status::ok) return "";
  vfs_resolve(&p);
  return p.names.empty() ? "" : p.names.back();
}
}  // namespace

TEST_F(Vfs, wrong_case_lookups_see_changes_made_outside_the_runtime) {
  vfs_fold_test_mode(0);  // keep every listing, however recent
  file("g/c/Alpha.bin");
  // "c" is spelled exactly, so just the file name needs a folded search and c is the one directory
  // listed.
  EXPECT_EQ(found_as("/dev_bdvd/c/ALPHA.BIN"), "Alpha.bin");
  uint64_t listed = vfs_fold_listings();
  EXPECT_EQ(found_as("/dev_bdvd/C/alpha.BIN"), "Alpha.bin");
  EXPECT_EQ(found_as("/dev_bdvd/c/ALPHA.bin"), "Alpha.bin");
  EXPECT_EQ(vfs_fold_listings(), listed + 1) << "c's listing is reused; g is listed for \"C\"";
  // Changes by another process: the directory's change time moves (past one clock tick).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::rename(base_ / "g/c/Alpha.bin", base_ / "g/c/Omega.bin");
  file("g/c/beta.bin");
  // The old name must vanish as well as the new ones appear: a stale listing would still offer
  // Alpha.bin.
  EXPECT_EQ(found_as("/dev_bdvd/c/ALPHA.BIN"), "");
  EXPECT_EQ(found_as("/dev_bdvd/c/OMEGA.BIN"), "Omega.bin");
  EXPECT_EQ(found_as("/dev_bdvd/c/BETA.BIN"), "beta.bin");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::remove(base_ / "g/c/beta.bin");
  EXPECT_EQ(found_as("/dev_bdvd/c/BETA.BIN"), "");
}

TEST_F(Vfs, a_listing_of_a_directory_changed_just_now_is_not_kept) {
  // The directory changed just now: its listing is used once and not kept, so a change
  // within the same clock tick is still seen. Kept listings are trusted whatever the
  // change time says, as on a file system whose times move only once per tick.
  vfs_fold_test_mode(2000, false);
  // Each pass looks up a name, which lists the directory, then adds a file and asks for it at
  // once. Had the first listing been kept, the new file would be missing, as change times are not
  // consulted in this mode.
  file("g/r/First.bin");
  for (int i = 0; i < 20; i++) {
    std::string name = "Next" + std::to_string(i) + ".bin", upper = name;
    // toupper is defined for unsigned char values, so the cast must come before the call.
    // "Next0.bin" becomes "NEXT0.BIN".
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(found_as("/dev_bdvd/r/FIRST.BIN"), "First.bin");
    file("g/r/" + name);
    EXPECT_EQ(found_as(("/dev_bdvd/r/" + upper).c_str()), name);
  }
}

TEST_F(Vfs, wrong_case_lookups_see_changes_made_through_the_runtime_at_once) {
  // Kept listings are trusted whatever the change time says (as on a file system whose
  // times did not move): only the runtime's own changes can make them seen.
  vfs_fold_test_mode(0, false);
  file("g/w/Alpha.bin");
  auto at = [](const char* guest) { return vfs_lookup(vfs_rules::cellfs, guest); };
  // Puts a listing of the directory in place. Without it, the lookups after the rename would read
  // the disk afresh and prove nothing.
  EXPECT_EQ(found_as("/dev_bdvd/w/ALPHA.BIN"), "Alpha.bin");
  // The source is spelled in the wrong case too, so the rename has to resolve it before it can
  // change the directory.
  ASSERT_EQ(vfs_rename(at("/dev_bdvd/w/alpha.bin"), at("/dev_bdvd/w/Delta.bin")), host_fs_status::ok);
  EXPECT_EQ(found_as("/dev_bdvd/w/ALPHA.BIN"), "");
  EXPECT_EQ(found_as("/dev_bdvd/w/DELTA.BIN"), "Delta.bin");
  host_fd f;
  ASSERT_EQ(vfs_open(at("/dev_bdvd/w/Eps.bin"), host_open_write | host_open_create, &f), host_fs_status::ok);
  EXPECT_EQ(found_as("/dev_bdvd/w/EPS.BIN"), "Eps.bin");
  // Removing by a folded name must both find the file and make the kept listing forget it.
  ASSERT_EQ(vfs_unlink(at("/dev_bdvd/w/eps.bin")), host_fs_status::ok);
  EXPECT_EQ(found_as("/dev_bdvd/w/EPS.BIN"), "");
  ASSERT_EQ(vfs_mkdir(at("/dev_bdvd/w/Sub")), host_fs_status::ok);
  EXPECT_EQ(found_as("/dev_bdvd/w/SUB"), "Sub");
  ASSERT_EQ(vfs_rmdir(at("/dev_bdvd/w/sub")), host_fs_status::ok);
  EXPECT_EQ(found_as("/dev_bdvd/w/SUB"), "");
  ASSERT_EQ(vfs_mkdirs(at("/dev_bdvd/w/Made/Deeper")), host_fs_status::ok);
  // All three levels are in the wrong case, so the new folders must be visible at each one.
  EXPECT_EQ(found_as("/dev_bdvd/W/MADE/DEEPER"), "Deeper");
}

// Readers look up files that never change while the main thread adds and removes others beside
// them. Dropping a listing in mid-search must never make a stable file seem missing.
TEST_F(Vfs, wrong_case_lookups_race_runtime_changes_in_the_same_directory) {
  vfs_fold_test_mode(0, false);
  for (int i = 0; i < 8; i++) file("g/t/Stable" + std::to_string(i) + ".bin");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++)
    readers.emplace_back([&, t] {
      // The offset t starts the threads on different names, and k then takes each one through all
      // eight.
      for (int k = 0; !stop.load(); k++) {
        std::string guest = "/dev_bdvd/t/STABLE" + std::to_string((t + k) % 8) + ".BIN";
        if (found_as(guest.c_str()) != "Stable" + std::to_string((t + k) % 8) + ".bin") wrong++;
      }
    });
  for (int i = 0; i < 200; i++) {
    std::string name = "Churn" + std::to_string(i % 3) + ".bin";
    host_fd f;
    vfs_path p = vfs_lookup(vfs_rules::cellfs, ("/dev_bdvd/t/" + name).c_str());
    ASSERT_EQ(vfs_open(p, host_open_write | host_open_create, &f), host_fs_status::ok);
    std::string upper = "/dev_bdvd/t/CHURN" + std::to_string(i % 3) + ".BIN";
    // Asked right after the create, with the readers busy refilling the listing: one taken before
    // the change must not be kept over it. The lookup after the unlink tests the same the other
    // way round.
    EXPECT_EQ(found_as(upper.c_str()), name);
    ASSERT_EQ(vfs_unlink(p), host_fs_status::ok);
    EXPECT_EQ(found_as(upper.c_str()), "");
  }
  stop = true;
  for (auto& r : readers) r.join();
  // Counted in an atomic and checked here after the joins, so the readers' results are complete.
  EXPECT_EQ(wrong.load(), 0);
}

// Save code reaches the host through these calls: a root given as host text plus names that are
// checked one by one. A bad name makes the path not ok, so it can't climb out of the root.
TEST_F(Vfs, operations_under_a_host_root_by_checked_names) {
  std::string save = (base_ / "save/root").string();
  vfs_path d = vfs_under(save, {"SLOT0"});
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(vfs_under(save, {"../x"}).ok());
  EXPECT_FALSE(vfs_under(save, {"a/b"}).ok());
  EXPECT_FALSE(vfs_child(d, "..").ok());
  ASSERT_EQ(vfs_mkdirs(d), host_fs_status::ok);  // the root is made too
  host_fd f;
  ASSERT_EQ(vfs_open(vfs_child(d, "PARAM.SFO"), host_open_write | host_open_create, &f), host_fs_status::ok);
  FILE* s = host_file_stream(&f, "wb");
  ASSERT_NE(s, nullptr);
  std::fputs("sfo", s);
  // Closing writes out the buffered text, so the file has its three bytes before the truncate
  // below cuts it to one.
  std::fclose(s);
  EXPECT_EQ(vfs_sync_dir(d), host_fs_status::ok);
  std::vector<host_dirent> list;
  ASSERT_EQ(vfs_list(d, &list), host_fs_status::ok);
  // The listing may hold other entries, so the loop looks for this name and doesn't compare the
  // whole list.
  bool found = false;
  for (auto& e : list) found |= e.name == "PARAM.SFO";
  EXPECT_TRUE(found);
  EXPECT_EQ(vfs_rename(vfs_child(d, "PARAM.SFO"), vfs_child(d, "OLD.SFO")), host_fs_status::ok);
  EXPECT_EQ(vfs_truncate(vfs_child(d, "OLD.SFO"), 1), host_fs_status::ok);
  EXPECT_EQ(fs::file_size(base_ / "save/root/SLOT0/OLD.SFO"), 1u);
  // The directory still holds OLD.SFO, so it must stay; after the unlink the same call succeeds.
  EXPECT_EQ(vfs_rmdir(d), host_fs_status::not_empty);
  EXPECT_EQ(vfs_unlink(vfs_child(d, "OLD.SFO")), host_fs_status::ok);
  EXPECT_EQ(vfs_rmdir(d), host_fs_status::ok);
  host_fs_space sp;
  // d itself is gone by now, so the free space is asked of its parent.
  EXPECT_EQ(vfs_space(vfs_parent(d), &sp), host_fs_status::ok);
  // An empty path is turned down before the null result pointer is used.
  EXPECT_EQ(vfs_stat(vfs_path{}, nullptr), host_fs_status::not_found);
}

// The writer switches one row between two directories while readers use it. A reader may see
// either one, but not a mixture or a moment without a row.
TEST_F(Vfs, translations_race_a_changing_mapping_row) {
  file("a/x", "A");
  file("b/x", "B");
  std::string a = (base_ / "a").string(), b = (base_ / "b").string();
  cellfs_add_path_mapping("/dev_x/", a.c_str());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        char out[1024];
        if (cellfs_translate_path("/dev_x/x", out, sizeof out) != 0) { ++bad; continue; }
        host_fd f;
        std::string text;
        if (vfs_open_read(vfs_rules::mapping, "/dev_x/x", &f, &text) != host_fs_status::ok) ++bad;
        // The text must be one of the two whole paths; a root read halfway through a change would
        // match neither.
        if (text != a + "/x" && text != b + "/x") ++bad;
      }
    });
  // Even steps write a and odd ones b. Setting the same prefix again replaces its row, so the two
  // directories alternate.
  for (int i = 0; i < 200; ++i) cellfs_add_path_mapping("/dev_x/", (i & 1 ? b : a).c_str());
  for (auto& t : readers) t.join();
  stop = true;
  EXPECT_EQ(bad.load(), 0);
}

// The entry points that the guest calls: eight 64-bit argument registers in, one result out. Here
// the first three are the path's address, the output's address and its size.
uint64_t cellfs_translate_path_row(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellfs_add_path_mapping_row(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

TEST_F(Vfs, guest_rows_use_guest_memory_and_the_setters_change_nothing) {
  tw_test_guest_space();
  const uint32_t path = 0x00A00000, out = 0x00A01000, dir = 0x00A02000;
  tw_test_put_string(path, "/dev_hdd0/x");
  guest_fill(out, 0xEE, 64);
  EXPECT_EQ(cellfs_translate_path_row(path, out, 64, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read_string(out, 64), "./gamedata/dev_hdd0/x");
  guest_fill(out, 0xEE, 64);
  // "./gamedata/dev_hdd0/x" needs 22 bytes with its terminator, so 8 are too few. The error is -1
  // as 32 bits, with the upper half of the result zero.
  EXPECT_EQ(cellfs_translate_path_row(path, out, 8, 0, 0, 0, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(guest_read8(out), 0);
  EXPECT_EQ(guest_read8(out + 1), 0xEE);  // nothing written past the buffer's start
  tw_test_put_string(path, "/tmp/x");
  guest_fill(out, 0xEE, 64);
  EXPECT_EQ(cellfs_translate_path_row(path, out, 64, 0, 0, 0, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(guest_read8(out), 0xEE);
  // A guest mapping of /tmp/ to the host's root would open the host to the guest.
  tw_test_put_string(dir, "/");
  tw_test_put_string(path, "/tmp/");
  // The guest's call reports success and changes nothing; mappings come from the host side alone,
  // as the next line confirms.
  EXPECT_EQ(cellfs_add_path_mapping_row(path, dir, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(cmap("/tmp/etc/passwd"), "-1:untouched");
  // Address 0 for the output is an error, not a place to write to.
  EXPECT_EQ(cellfs_translate_path_row(path, 0, 64, 0, 0, 0, 0, 0), 0xFFFFFFFFu);
}

// The text changes at once when the variable does, so an open handle of the old root must not be
// used for the new one.
TEST_F(Vfs, a_root_read_at_every_call_is_opened_again_when_its_text_changes) {
  file("fa/sys/x", "A");
  file("fb/sys/x", "B");
  // Returns the file's first byte, or a marker that tells "could not open" from "opened but
  // empty". Reading the content shows which directory was really used, which the path text would
  // not.
  auto read_flash = [] {
    host_fd f;
    if (vfs_open_read(vfs_rules::cellfs, "/dev_flash/sys/x", &f) != host_fs_status::ok) return std::string("<none>");
    FILE* s = host_file_stream(&f, "rb");
    char c = 0;
    size_t n = s ? std::fread(&c, 1, 1, s) : 0;
    if (s) std::fclose(s);
    return n ? std::string(1, c) : std::string("<empty>");
  };
  setenv("PS3_DEV_FLASH", (base_ / "fa").c_str(), 1);
  EXPECT_EQ(read_flash(), "A");
  setenv("PS3_DEV_FLASH", (base_ / "fb").c_str(), 1);
  EXPECT_EQ(read_flash(), "B");
  setenv("PS3_DEV_FLASH", (base_ / "missing").c_str(), 1);
  // A root that doesn't exist must fail; falling back to the handle of the previous one would
  // still answer "B".
  EXPECT_EQ(read_flash(), "<none>");
}
