// Save directories: the save root, the PARAM.SFO image against one built by an
// independent script from the format description, and PARAM.PFD.
#include "system/save_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/env.h"
#include "tests/support/guest_fixture.h"

namespace fs = std::filesystem;

namespace {
const std::string kTool = std::string(TW_SOURCE_DIR) + "/tests/system/data/sfo_tool.py";

class SaveDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    base_ = fs::temp_directory_path() / ("tw_savedir_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(base_);
    fs::create_directories(base_ / "d");
    ASSERT_EQ(host_fs_open_root((base_ / "d").c_str(), false, &dir_), host_fs_status::ok);
  }
  void TearDown() override {
    unsetenv("PS3_GAMEDATA_ROOT");
    env_cache_reset();
    save_root_reset_for_tests();
    fs::remove_all(base_);
  }
  std::string get(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path base_;
  host_fd dir_;
};

save_params params(const std::string& title, const std::string& sub, const std::string& detail, uint32_t attr,
                   const std::string& lp) {
  save_params p;
  std::strncpy(p.title, title.c_str(), 127);
  std::strncpy(p.subtitle, sub.c_str(), 127);
  std::strncpy(p.detail, detail.c_str(), 1023);
  p.attribute = attr;
  std::strncpy(p.list_param, lp.c_str(), 7);
  return p;
}
}  // namespace

TEST_F(SaveDir, image_equals_the_independently_built_one) {
  struct row {
    std::string title, sub, detail, lp, dir;
    uint32_t attr;
  } rows[] = {
      {"My Save", "Stage 3", "Hours: 12", "LP01", "TRUV58310-SAVE00", 5},
      {"", "", "", "", "", 0},
      {std::string(127, 'T'), std::string(127, 'S'), std::string(1023, 'D'), "1234567", std::string(63, 'X'),
       0xFFFFFFFF},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.title.substr(0, 8));
    auto img = save_sfo_image(params(r.title, r.sub, r.detail, r.attr, r.lp), r.dir);
    fs::path want = base_ / "want.sfo";
    std::string out;
    std::string cmd = "python3 " + tw_sh_quote(kTool) + " build " + tw_sh_quote(want.string()) + " " +
                      tw_sh_quote(r.title) + " " + tw_sh_quote(r.sub) + " " + tw_sh_quote(r.detail) + " " +
                      std::to_string(r.attr) + " " + tw_sh_quote(r.lp) + " " + tw_sh_quote(r.dir);
    ASSERT_EQ(tw_test_run(cmd, &out), 0) << out;
    std::string w = get(want);
    ASSERT_EQ(w.size(), kSaveSfoImageSize);
    EXPECT_EQ(std::memcmp(w.data(), img.data(), img.size()), 0);
  }
}

TEST_F(SaveDir, long_texts_are_cut_and_the_script_reads_the_written_file) {
  save_params p = params("", "sub", "", 7, "");
  std::memset(p.title, 'A', 127);  // the record's field is full; the image keeps 127 characters
  std::string dir_value(80, 'd');
  ASSERT_TRUE(save_sfo_write(dir_, p, dir_value));
  fs::path f = base_ / "d" / "PARAM.SFO";
  std::string bytes = get(f);
  ASSERT_EQ(bytes.size(), kSaveSfoImageSize);
  std::string out;
  ASSERT_EQ(tw_test_run("python3 " + tw_sh_quote(kTool) + " read " + tw_sh_quote(f.string()), &out), 0) << out;
  EXPECT_NE(out.find("TITLE=" + std::string(127, 'A') + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SAVEDATA_DIRECTORY=" + std::string(63, 'd') + "\n"), std::string::npos);
  EXPECT_NE(out.find("ATTRIBUTE=7\n"), std::string::npos);
  EXPECT_NE(out.find("CATEGORY=SD\n"), std::string::npos);
  // TITLE's length counts the zero byte: 128.
  uint32_t len;
  std::memcpy(&len, bytes.data() + 20 + 16 * 10 + 4, 4);
  EXPECT_EQ(len, 128u);
}

TEST_F(SaveDir, guest_record_round_trip_cuts_each_field) {
  uint8_t rec[kSaveParamsSize];
  std::memset(rec, 'x', sizeof rec);  // no terminators anywhere
  save_params p;
  save_params_from_guest(rec, &p);
  EXPECT_EQ(std::strlen(p.title), 127u);
  EXPECT_EQ(std::strlen(p.detail), 1023u);
  EXPECT_EQ(std::strlen(p.list_param), 7u);
  EXPECT_EQ(p.attribute, 0x78787878u);
  uint8_t back[kSaveParamsSize];
  save_params_to_guest(p, back);
  EXPECT_EQ(back[127], 0);
  EXPECT_EQ(back[1279], 0);
  EXPECT_EQ(back[1295], 0);
  EXPECT_EQ(back[1284], 0);  // reserved words are zero
}

TEST_F(SaveDir, pfd_lists_each_name_once) {
  EXPECT_FALSE(pfd_read(dir_, "SECURE.DAT"));
  EXPECT_TRUE(pfd_append(dir_, "SECURE.DAT"));
  EXPECT_TRUE(pfd_append(dir_, "SECURE.DAT"));
  EXPECT_TRUE(pfd_append(dir_, "OTHER"));
  EXPECT_EQ(get(base_ / "d" / "PARAM.PFD"), "SECURE.DAT\nOTHER\n");
  EXPECT_TRUE(pfd_read(dir_, "OTHER"));
  EXPECT_FALSE(pfd_read(dir_, "secure.dat"));  // exact, case-sensitive
  // A file written elsewhere with CRLF line ends still matches.
  std::ofstream(base_ / "d" / "PARAM.PFD", std::ios::binary) << "A\r\nB";
  EXPECT_TRUE(pfd_read(dir_, "A"));
  EXPECT_TRUE(pfd_read(dir_, "B"));
  EXPECT_TRUE(pfd_append(dir_, "C"));
  EXPECT_EQ(get(base_ / "d" / "PARAM.PFD"), "A\r\nB\nC\n");
}

TEST_F(SaveDir, root_follows_the_variable_and_is_made) {
  setenv("PS3_GAMEDATA_ROOT", (base_ / "gd").c_str(), 1);
  env_cache_reset();
  save_root_reset_for_tests();
  EXPECT_EQ(save_root_text(), (base_ / "gd").string() + "/dev_hdd0/home/00000001/savedata");
  ASSERT_NE(save_root(), nullptr);
  EXPECT_TRUE(fs::is_directory(base_ / "gd/dev_hdd0/home/00000001/savedata"));
  // Fixed for the process: a later change of the variable is not seen.
  setenv("PS3_GAMEDATA_ROOT", (base_ / "other").c_str(), 1);
  env_cache_reset();
  EXPECT_EQ(save_root_text(), (base_ / "gd").string() + "/dev_hdd0/home/00000001/savedata");
}

TEST_F(SaveDir, names_follow_the_character_rule) {
  const char* bad[] = {"", ".", "..", "../x", "a/b", "a\\b"};
  for (const char* n : bad) EXPECT_FALSE(save_name_ok(n, 31)) << n;
  EXPECT_TRUE(save_name_ok("SAVE00", 31));
  EXPECT_TRUE(save_name_ok(std::string(31, 'a'), 31));
  EXPECT_FALSE(save_name_ok(std::string(32, 'a'), 31));
}
