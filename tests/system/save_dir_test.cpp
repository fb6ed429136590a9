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
#include <vector>

#include "core/env.h"
#include "system/param_sfo.h"
#include "tests/support/guest_fixture.h"

namespace fs = std::filesystem;

namespace {
// The same script also reads images back in the tests below, so the project's writer is judged by
// code that shares nothing with it.
const std::string kTool = std::string(TW_SOURCE_DIR) + "/tests/tools/param_sfo.py";

// The tool's JSON spec of a save's image, texts cut to max - 1 as the format's table says.
std::string text_row(const char* key, const std::string& v, size_t max) {
  // The text goes into the JSON unescaped, so a value must hold no quote or backslash. With max
  // 128 a text of 127 characters passes whole and a longer one loses its tail, which leaves room
  // for the zero byte.
  return std::string("{\"key\":\"") + key + "\",\"text\":\"" + v.substr(0, max - 1) + "\",\"max\":" +
         std::to_string(max) + "}";
}
// Rows stand in the order the image must have, sorted by key: ATTRIBUTE is entry 1, SUB_TITLE
// entry 9 and TITLE entry 10. Tests below patch index entries by these numbers, so a new or moved
// row shifts their offsets.
std::string save_spec(const std::string& title, const std::string& sub, const std::string& detail, uint32_t attr,
                      const std::string& lp, const std::string& dir) {
  // Raw values are hex, two digits a byte. 2048 digits give PARAMS 1024 bytes with the first one
  // set to 1, and the 24 zeros below give PARAMS2 12 bytes.
  std::string raw_params = "01" + std::string(2046, '0'), account;
  for (int i = 0; i < 16; i++) account += "30";  // sixteen "0" characters
  return "{\"entries\":[{\"key\":\"ACCOUNT_ID\",\"raw\":\"" + account + "\"}," +
         "{\"key\":\"ATTRIBUTE\",\"int\":" + std::to_string(attr) + "}," + text_row("CATEGORY", "SD", 4) + "," +
         text_row("DETAIL", detail, 1024) + ",{\"key\":\"PARAMS\",\"raw\":\"" + raw_params + "\"}," +
         "{\"key\":\"PARAMS2\",\"raw\":\"" + std::string(24, '0') + "\"}," +
         "{\"key\":\"PARENTAL_LEVEL\",\"int\":0}," + text_row("SAVEDATA_DIRECTORY", dir, 64) + "," +
         text_row("SAVEDATA_LIST_PARAM", lp, 8) + "," + text_row("SUB_TITLE", sub, 128) + "," +
         text_row("TITLE", title, 128) + "]}";
}
// Matches the form of the script's "get" answer. The loop variable is unsigned so that a byte of
// 0x80 or more still gives an index from 0 to 15.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += d[c >> 4], h += d[c & 15];
  return h;
}

// Gives a test its own tree: dir_ is an open handle on base_/d, where the save files go, while the
// specs and expected images lie beside it in base_.
class SaveDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name joins the process id in the path, so neither parallel runs nor two tests of
    // one run share a directory.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    base_ = fs::temp_directory_path() / ("tw_savedir_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(base_);
    fs::create_directories(base_ / "d");
    // A failed ASSERT in SetUp keeps the test body from running, so no test works with an unopened
    // handle.
    ASSERT_EQ(host_fs_open_root((base_ / "d").c_str(), false, &dir_), host_fs_status::ok);
  }
  // The variable goes first, then the cached environment, then the save root worked out from it.
  // Otherwise a later test in this process could inherit the root of a removed tree.
  void TearDown() override {
    unsetenv("PS3_GAMEDATA_ROOT");
    env_cache_reset();
    save_root_reset_for_tests();
    fs::remove_all(base_);
  }
  // Opens in binary so that CRLF and zero bytes come through unchanged. A file that can't be
  // opened gives an empty string, which is why callers check the size or the full text.
  std::string get(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path base_;
  host_fd dir_;
};

// Cuts each text to its field less one byte. strncpy adds no terminator when the text fills the
// count, so the last byte of a field must already be zero in a new save_params.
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

// Three shapes of record: ordinary texts, all empty, and texts that fill their fields up to the
// last byte. The comparison covers the whole image, so padding and index entries count as much as
// the values.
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
    fs::path spec = base_ / "spec.json";
    std::ofstream(spec) << save_spec(r.title, r.sub, r.detail, r.attr, r.lp, r.dir);
    std::string cmd = "python3 " + tw_sh_quote(kTool) + " build " + tw_sh_quote(want.string()) + " " +
                      tw_sh_quote(spec.string());
    // Fatal on failure, as is the size check below: a missing or short file would otherwise let
    // memcmp read past the end of w.
    ASSERT_EQ(tw_test_run(cmd, &out), 0) << out;
    std::string w = get(want);
    ASSERT_EQ(w.size(), kSaveSfoImageSize);
    EXPECT_EQ(std::memcmp(w.data(), img.data(), img.size()), 0);
  }
}

// Goes through the file on disk, where the test above compares images in memory. The directory
// value of 80 characters must come back as 63 and a zero byte.
TEST_F(SaveDir, long_texts_are_cut_and_the_script_reads_the_written_file) {
  save_params p = params("", "sub", "", 7, "");
  std::memset(p.title, 'A', 127);  // the record's field is full; the image keeps 127 characters
  std::string dir_value(80, 'd');
  ASSERT_TRUE(save_sfo_write(dir_, p, dir_value));
  fs::path f = base_ / "d" / "PARAM.SFO";
  std::string bytes = get(f);
  ASSERT_EQ(bytes.size(), kSaveSfoImageSize);
  auto get_key = [&](const char* key) {
    std::string out;
    EXPECT_EQ(tw_test_run("python3 " + tw_sh_quote(kTool) + " get " + tw_sh_quote(f.string()) + " " + key, &out), 0);
    return out;
  };
  // The script returns the stored bytes with their terminator, so 127 times "41" is followed by
  // "00". Its line end is still there because get_key doesn't strip it.
  EXPECT_EQ(get_key("TITLE"), hex(std::string(127, 'A') + '\0') + "\n");
  EXPECT_EQ(get_key("SAVEDATA_DIRECTORY"), hex(std::string(63, 'd') + '\0') + "\n");
  EXPECT_EQ(get_key("ATTRIBUTE"), "07000000\n");
  EXPECT_EQ(get_key("CATEGORY"), hex(std::string("SD") + '\0') + "\n");
  // TITLE's length counts the zero byte: 128.
  uint32_t len;
  // The index starts after the 20-byte header and has 16 bytes an entry; the length lies 4 bytes
  // into the entry. For TITLE, entry 10, that is 20 + 160 + 4 = 184.
  std::memcpy(&len, bytes.data() + 20 + 16 * 10 + 4, 4);
  EXPECT_EQ(len, 128u);
}

// Both directions must leave room for a terminator, even when the guest supplied none.
TEST_F(SaveDir, guest_record_round_trip_cuts_each_field) {
  uint8_t rec[kSaveParamsSize];
  std::memset(rec, 'x', sizeof rec);  // no terminators anywhere
  save_params p;
  save_params_from_guest(rec, &p);
  EXPECT_EQ(std::strlen(p.title), 127u);
  EXPECT_EQ(std::strlen(p.detail), 1023u);
  EXPECT_EQ(std::strlen(p.list_param), 7u);
  // Four bytes of 'x' (0x78) read the same in either byte order, so this checks the field's place
  // and width but not its order.
  EXPECT_EQ(p.attribute, 0x78787878u);
  uint8_t back[kSaveParamsSize];
  save_params_to_guest(p, back);
  // Last bytes of the texts in the guest layout: title ends at 127, detail at 128 + 128 + 1024 - 1
  // = 1279, and the 8-byte list parameter at 1295. The attribute's word at 1280 comes right before
  // the reserved one.
  EXPECT_EQ(back[127], 0);
  EXPECT_EQ(back[1279], 0);
  EXPECT_EQ(back[1295], 0);
  EXPECT_EQ(back[1284], 0);  // reserved words are zero
}

// Appending a listed name succeeds without writing it again, so a caller may append on each save.
// Reading before the file exists simply answers false.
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
  // The last line "B" had no line end, so the append has to add one first, or the list would hold
  // "BC". The CRLF already there is left as it was.
  EXPECT_EQ(get(base_ / "d" / "PARAM.PFD"), "A\r\nB\nC\n");
}

// Both resets must follow the setenv: one drops the cached variable, the other the root worked out
// from it.
TEST_F(SaveDir, root_follows_the_variable_and_is_made) {
  setenv("PS3_GAMEDATA_ROOT", (base_ / "gd").c_str(), 1);
  env_cache_reset();
  save_root_reset_for_tests();
  EXPECT_EQ(save_root_text(), (base_ / "gd").string() + "/dev_hdd0/home/00000001/savedata");
  // Asking for the root creates its directories, which the next line checks; base_/gd didn't exist
  // before.
  ASSERT_NE(save_root(), nullptr);
  EXPECT_TRUE(fs::is_directory(base_ / "gd/dev_hdd0/home/00000001/savedata"));
  // Fixed for the process: a later change of the variable is not seen.
  setenv("PS3_GAMEDATA_ROOT", (base_ / "other").c_str(), 1);
  // Only the environment cache is reset here, not the save root, so the unchanged text shows that
  // the root is held on its own.
  env_cache_reset();
  EXPECT_EQ(save_root_text(), (base_ / "gd").string() + "/dev_hdd0/home/00000001/savedata");
}

// The limit counts characters and is inclusive: 31 pass, 32 fail. Separators of both kinds are
// refused, as are the names that mean a directory itself or its parent.
TEST_F(SaveDir, names_follow_the_character_rule) {
  const char* bad[] = {"", ".", "..", "../x", "a/b", "a\\b"};
  for (const char* n : bad) EXPECT_FALSE(save_name_ok(n, 31)) << n;
  EXPECT_TRUE(save_name_ok("SAVE00", 31));
  EXPECT_TRUE(save_name_ok(std::string(31, 'a'), 31));
  EXPECT_FALSE(save_name_ok(std::string(32, 'a'), 31));
}

namespace {
// Drops the reader's result, so a failed read shows up as whatever the record holds afterwards.
save_params read_back(const host_fd& d) {
  save_params p;
  save_sfo_read(d, &p);
  return p;
}
// Overwrites four bytes in little-endian order, as the format stores its numbers. The caller must
// make sure that at + 4 lies within the string.
void le32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) (*s)[at + i] = char(v >> (8 * i));
}
}  // namespace

// The texts are cut in params() already, so this shows that full fields survive the file. The
// attribute has its top bit set to catch a signed conversion.
TEST_F(SaveDir, written_parameters_read_back_cut_to_their_fields) {
  save_params p = params(std::string(200, 'T'), "sub", std::string(1500, 'D'), 0xDEADBEEF, "ABCDEFGHIJ");
  ASSERT_TRUE(save_sfo_write(dir_, p, "DIR"));
  save_params q = read_back(dir_);
  EXPECT_EQ(std::string(q.title), std::string(127, 'T'));
  EXPECT_EQ(std::string(q.subtitle), "sub");
  EXPECT_EQ(std::string(q.detail), std::string(1023, 'D'));
  EXPECT_EQ(std::string(q.list_param), "ABCDEFG");
  EXPECT_EQ(q.attribute, 0xDEADBEEFu);
}

// PARAM.SFO may also be plain KEY=value lines. Trailing carriage returns are dropped however many
// there are ("s\r\r" gives "s"), the attribute is decimal, long values are cut to their fields,
// and a line without "=" is ignored.
TEST_F(SaveDir, text_form_with_crlf_lines) {
  std::ofstream(base_ / "d" / "PARAM.SFO", std::ios::binary)
      << "TITLE=abc\r\nATTRIBUTE=5\r\nSUB_TITLE=s\r\r\nDETAIL=" << std::string(2000, 'x') << "\nLIST_PARAM=0123456789\nJUNK";
  save_params q = read_back(dir_);
  EXPECT_EQ(std::string(q.title), "abc");
  EXPECT_EQ(q.attribute, 5u);
  EXPECT_EQ(std::string(q.subtitle), "s");
  EXPECT_EQ(std::string(q.detail), std::string(1023, 'x'));
  EXPECT_EQ(std::string(q.list_param), "0123456");
}

// Damaged standard-form files: a header that fails its checks gives nothing; an
// entry that points outside the file is skipped and the others are still read.
TEST_F(SaveDir, malformed_param_sfo_yields_an_empty_or_partial_record) {
  // The rows patch a good image by offset: 8, 12 and 16 in the header are the key table, data
  // table and entry count. Within an index entry, +0 is the key offset, +2 the format and +12 the
  // data offset. A cut index gives nothing, even though its first five entries are whole.
  save_params p = params("Title", "Sub", "Detail", 3, "LP");
  auto img = save_sfo_image(p, "DIR");
  const std::string good(reinterpret_cast<const char*>(img.data()), img.size());
  struct row {
    const char* why;
    std::string bytes;
    std::string title, sub;
    uint32_t attr;
  } rows[] = {
      {"count 300", [&] { std::string s = good; le32(&s, 16, 300); return s; }(), "", "", 0},
      {"shorter than 20", good.substr(0, 19), "", "", 0},
      {"magic only", good.substr(0, 4), "", "", 0},
      {"key table past the end", [&] { std::string s = good; le32(&s, 8, 5000); return s; }(), "", "", 0},
      {"data table past the end", [&] { std::string s = good; le32(&s, 12, 5000); return s; }(), "", "", 0},
      {"index cut", good.substr(0, 20 + 16 * 5), "", "", 0},
      // TITLE's data offset far outside: only TITLE is lost
      {"title value outside", [&] { std::string s = good; le32(&s, 20 + 16 * 10 + 12, 0x7FFFFFF0); return s; }(), "",
       "Sub", 3},
      // ATTRIBUTE with a text format is not taken
      {"attribute of another format", [&] { std::string s = good; s[20 + 16 + 2] = 0x04; s[20 + 16 + 3] = 0x02; return s; }(),
       "Title", "Sub", 0},
      // SUB_TITLE's key offset beyond the file
      {"key outside", [&] { std::string s = good; s[20 + 16 * 9] = char(0xFF); s[20 + 16 * 9 + 1] = char(0xFF); return s; }(),
       "Title", "", 3},
      {"data cut before TITLE", good.substr(0, 2600), "", "Sub", 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // read_back opens the file. Truncation matters because the rows differ in length.
    std::ofstream(base_ / "d" / "PARAM.SFO", std::ios::binary | std::ios::trunc) << r.bytes;
    save_params q = read_back(dir_);
    EXPECT_EQ(std::string(q.title), r.title);
    EXPECT_EQ(std::string(q.subtitle), r.sub);
    EXPECT_EQ(q.attribute, r.attr);
  }
  // A missing file must give an empty record too, not the values of the last row.
  fs::remove(base_ / "d" / "PARAM.SFO");
  save_params q = read_back(dir_);
  EXPECT_EQ(q.title[0], 0);
}

// Random damage to a valid image: the reader stays inside the bytes (run under
// ASan for the proof) and always terminates its texts.
TEST(SaveSfoReader, survives_random_damage) {
  save_params p = params("Title", "Sub", "Detail", 3, "LP");
  auto img = save_sfo_image(p, "DIR");
  // A fixed seed makes each run damage the same bytes, so a failing round can be repeated.
  uint32_t seed = 0x1234567;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 4000; round++) {
    std::vector<uint8_t> b(img.begin(), img.end());
    // The new length runs from 0 to the full size, both included, so the empty file and the uncut
    // image take part. The later aim at the first 196 bytes covers the header and index: 20 + 11 *
    // 16.
    b.resize(next() % (b.size() + 1));
    int flips = int(next() % 8);
    for (int i = 0; i < flips && !b.empty(); i++) b[next() % b.size()] = uint8_t(next());
    // Sometimes aim at the header and index, where offsets live.
    if (b.size() > 40 && (round & 1)) b[next() % 196 % b.size()] = uint8_t(next());
    sfo_save_fields f;
    paramsfo_read_b(std::span<const uint8_t>(b.data(), b.size()), &f);
    // Whatever the damage, a text must still fit its guest field with a terminator: 127 of 128,
    // 1023 of 1024, 7 of 8.
    ASSERT_LE(f.title.size(), 127u);
    ASSERT_LE(f.detail.size(), 1023u);
    ASSERT_LE(f.list_param.size(), 7u);
  }
}
