// The PARAM.SFO reader against an independent reader of the format (a Python
// script that also builds the fixtures), damaged files, and a fuzz pass.
#include "system/param_sfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/guest_fixture.h"

namespace fs = std::filesystem;

namespace {
const std::string kTool = std::string(TW_SOURCE_DIR) + "/tests/tools/param_sfo.py";

class ParamSfo : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw_sfo_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a file from a JSON spec with the script; answers its path.
  std::string build(const std::string& name, const std::string& spec) {
    std::string sp = (dir_ / (name + ".json")).string(), out = (dir_ / name).string();
    std::ofstream(sp) << spec;
    std::string log;
    EXPECT_EQ(tw_test_run("python3 " + tw_sh_quote(kTool) + " build " + tw_sh_quote(out) + " " + tw_sh_quote(sp),
                          &log),
              0)
        << log;
    return out;
  }
  // The script's answer: hex of the value, or "NOTFOUND".
  std::string answer(const std::string& file, const std::string& key) {
    std::string out;
    EXPECT_EQ(tw_test_run("python3 " + tw_sh_quote(kTool) + " get " + tw_sh_quote(file) + " " + key, &out), 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  static std::string ours(const std::string& file, const std::string& key) {
    char v[256];
    std::memset(v, 0x5A, sizeof v);
    if (paramsfo_read_string(file.c_str(), key.c_str(), v) != 0) return "NOTFOUND";
    // The value is what lies before the zero byte the reader adds (raw values may hold zeros).
    std::string r;
    static const char* hex = "0123456789abcdef";
    size_t n = 0;
    while (n < 255 && v[n]) n++;
    for (size_t i = 0; i < n; i++) r += {hex[uint8_t(v[i]) >> 4], hex[uint8_t(v[i]) & 15]};
    return r;
  }
  // Cuts the script's answer at its first zero byte, as a text reader sees it.
  static std::string as_text(std::string hex) {
    if (hex == "NOTFOUND") return hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      if (hex.compare(i, 2, "00") == 0) return hex.substr(0, i);
    return hex;
  }
  fs::path dir_;
};

const std::string kTitle =
    R"({"key":"TITLE_ID","text":"TRUV58310"},{"key":"CATEGORY","text":"HG"},{"key":"TITLE","text":"A Title"})";
}  // namespace

TEST_F(ParamSfo, reader_table_against_the_independent_reader) {
  std::string long_text(300, 'x');
  for (int i = 0; i < 300; i++) long_text[i] = char('a' + i % 26);
  struct Case {
    const char* name;
    std::string spec;
    const char* key;
    bool found;
  } cases[] = {
      {"plain", "{\"entries\":[" + kTitle + "]}", "TITLE_ID", true},
      {"category", "{\"entries\":[" + kTitle + "]}", "CATEGORY", true},
      {"absent_key", "{\"entries\":[" + kTitle + "]}", "APP_VER", false},
      {"value_300", "{\"entries\":[{\"key\":\"TITLE\",\"text\":\"" + long_text + "\"}]}", "TITLE", true},
      {"integer", R"({"entries":[{"key":"PARENTAL_LEVEL","int":1234567}]})", "PARENTAL_LEVEL", true},
      {"key_past_end", R"({"entries":[{"key":"TITLE_ID","text":"X","key_off":60000}]})", "TITLE_ID", false},
      {"value_past_end", R"({"entries":[{"key":"TITLE_ID","text":"X","data_off":4000000000}]})", "TITLE_ID", false},
      {"count_huge", "{\"count\":4294967295,\"entries\":[" + kTitle + "]}", "TITLE", true},
      {"count_huge_absent", "{\"count\":4294967295,\"entries\":[" + kTitle + "]}", "VERSION", false},
      {"wrong_magic", "{\"magic\":\"01505346\",\"entries\":[" + kTitle + "]}", "TITLE_ID", false},
      // A value cut by the file's end gives the bytes that are there.
      {"cut_in_value", "{\"truncate\":100,\"entries\":[" + kTitle + "]}", "TITLE", true},
      {"cut_before_value", "{\"truncate\":90,\"entries\":[" + kTitle + "]}", "TITLE", false},
      {"exactly_1mib", "{\"pad_to\":1048576,\"entries\":[" + kTitle + "]}", "TITLE_ID", true},
      {"1mib_plus_1", "{\"pad_to\":1048577,\"entries\":[" + kTitle + "]}", "TITLE_ID", false},
      {"19_bytes", "{\"truncate\":19,\"entries\":[" + kTitle + "]}", "TITLE_ID", false},
  };
  for (auto& c : cases) {
    std::string f = build(c.name, c.spec);
    std::string want = as_text(answer(f, c.key));
    EXPECT_EQ(ours(f, c.key), want) << c.name;
    EXPECT_EQ(want != "NOTFOUND", c.found) << c.name << ": the script said " << want;
  }
  // The 300-byte value comes back as its first 255 bytes.
  std::string f = (dir_ / "value_300").string();
  char v[256];
  ASSERT_EQ(paramsfo_read_string(f.c_str(), "TITLE", v), 0);
  EXPECT_EQ(std::string(v), long_text.substr(0, 255));
  // The integer as its four raw little-endian bytes.
  f = (dir_ / "integer").string();
  ASSERT_EQ(paramsfo_read_string(f.c_str(), "PARENTAL_LEVEL", v), 0);
  EXPECT_EQ(std::memcmp(v, "\x87\xD6\x12\x00", 4), 0);
  // A missing file.
  EXPECT_EQ(paramsfo_read_string((dir_ / "missing").c_str(), "TITLE_ID", v), -1);
}

TEST_F(ParamSfo, the_walk_reads_nothing_past_the_bytes_it_was_given) {
  std::string f = build("fuzz_base", "{\"entries\":[" + kTitle + "]}");
  std::string base;
  ASSERT_TRUE(paramsfo_load(f.c_str(), &base));
  std::mt19937 rng(12345);
  char out[256];
  for (int round = 0; round < 20000; round++) {
    std::vector<uint8_t> b(base.begin(), base.end());
    size_t cut = rng() % (b.size() + 1);
    if (round % 3 == 0) b.resize(std::max<size_t>(cut, 0));
    int flips = 1 + int(rng() % 8);
    for (int i = 0; i < flips && !b.empty(); i++) {
      size_t at = rng() % std::min<size_t>(b.size(), 64 + size_t(round % 2) * b.size());
      b[at] = uint8_t(rng());
    }
    // An exact-size heap copy, so that a read past the end is a sanitizer report.
    std::unique_ptr<uint8_t[]> heap(new uint8_t[b.size() ? b.size() : 1]);
    std::copy(b.begin(), b.end(), heap.get());
    std::span<const uint8_t> span(heap.get(), b.size());
    for (const char* key : {"TITLE_ID", "CATEGORY", "TITLE", ""}) {
      if (paramsfo_find_a(span, key, out) == 0) {
        EXPECT_LT(std::strlen(out), 256u);
      }
    }
  }
}

TEST_F(ParamSfo, save_reader_answers_empty_text_for_an_empty_value_at_the_end) {
  // TITLE: a text of length 0 whose value starts where the bytes end; SUB_TITLE after it.
  std::vector<uint8_t> b(72, 0);
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
  };
  auto le16 = [&](size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
  std::memcpy(b.data(), "\0PSF", 4);
  le32(4, 0x101), le32(8, 52), le32(12, 68), le32(16, 2);
  le16(20, 0), le16(22, kSfoFormatText), le32(24, 0), le32(28, 128), le32(32, 4);
  le16(36, 6), le16(38, kSfoFormatText), le32(40, 4), le32(44, 128), le32(48, 0);
  std::memcpy(b.data() + 52, "TITLE\0SUB_TITLE\0", 16);
  std::memcpy(b.data() + 68, "Sub\0", 4);
  std::unique_ptr<uint8_t[]> heap(new uint8_t[b.size()]);
  std::copy(b.begin(), b.end(), heap.get());
  sfo_save_fields f;
  f.title = "stale";
  paramsfo_read_b(std::span<const uint8_t>(heap.get(), b.size()), &f);
  EXPECT_EQ(f.title, "");
  EXPECT_EQ(f.subtitle, "Sub");
}
