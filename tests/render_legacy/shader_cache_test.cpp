// The compile cache: its key, the memory table, the ".dxbc" files and what happens
// to damaged ones.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/env.h"
#include "host/gpu_shader.h"
#include "render_legacy/shader_cache.h"
#include "tests/support/stderr_watch.h"

namespace {

namespace fs = std::filesystem;

const char kVs[] = "float4 main(float4 p : ATTR0) : SV_Position { return p; }\n";
const char kPs[] = "float4 main() : SV_TARGET { return float4(1, 0, 0, 1); }\n";

// A file that cannot be opened reads as an empty vector, so a missing cache file shows up as a
// failed comparison instead of an exception.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void write_file(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
// Puts the bytes together one at a time, lowest first, so the offset need not be aligned. There is
// no bounds check: the caller has to know that at + 4 fits.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
// The container's checksum made to match again after an edit.
void reseal(std::vector<uint8_t>& b) {
  // The hash covers everything from byte 20 to the end and is stored in bytes 4 to 19, low half
  // first. The four magic bytes and the hash itself are outside it. An edit past byte 20 followed
  // by this passes the checksum, so a later check has to catch it.
  XXH128_hash_t h = XXH3_128bits(b.data() + 20, b.size() - 20);
  std::memcpy(&b[4], &h.low64, 8);
  std::memcpy(&b[12], &h.high64, 8);
}

// Each test gets an empty directory and an empty memory table. Calling legacy_shader_cache_reset()
// in mid-test plays the part of a new run: the table and the statistics are gone, the files stay.
class ShaderCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("tw_shader_cache_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    setenv("RSX_D3D12_SHADER_CACHE_DIR", dir_.c_str(), 1);
    unsetenv("RSX_D3D12_SHADER_DISK_CACHE");
    env_cache_reset();
    legacy_shader_cache_reset();
  }
  void TearDown() override {
    legacy_shader_cache_reset();
    fs::remove_all(dir_);
  }
  // Compiles; answers the bytecode (released) and checks success.
  std::vector<uint8_t> compile(const char* text, const char* profile) {
    GpuBlob* code = nullptr;
    GpuBlob* err = nullptr;
    EXPECT_EQ(compile_shader_cached(text, std::strlen(text), "test", profile, &code, &err), 0);
    EXPECT_EQ(err, nullptr);
    std::vector<uint8_t> bytes;
    if (code) {
      // The bytes are copied out before the Release, since the buffer belongs to the blob.
      auto* p = static_cast<const uint8_t*>(code->GetBufferPointer());
      bytes.assign(p, p + code->GetBufferSize());
      code->Release();
    }
    return bytes;
  }
  // Rebuilds the name the cache should use: the key as 16 hex digits, an underscore and the text
  // length as 8. With the length in the name, two texts of different length whose keys collide
  // still get separate files.
  fs::path file_of(const char* text, const char* profile) {
    char name[64];
    std::snprintf(name, sizeof name, "%016llX_%08X.dxbc",
                  static_cast<unsigned long long>(legacy_shader_key(profile, text, std::strlen(text))),
                  uint32_t(std::strlen(text)));
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(ShaderCache, key_is_fnv1a_64_of_profile_separator_and_text) {
  // Reference values computed with a few lines of Python.
  struct Case {
    const char *profile, *text;
    uint64_t key;
  } cases[] = {{"vs_5_0", "", 0xa87e80040c27ce2bull},
               {"ps_5_0", "", 0x4038a7032a328b6dull},
               {"vs_5_0", "float4 main() : SV_Position { return 0; }", 0x239f64820098504full},
               {"ps_5_0", "abc", 0x4e8bffc2fc7d94a3ull}};
  // File names are made from this key, so a change to the hash, the separator or the order of its
  // parts would leave all existing cache files unused.
  for (auto& c : cases) EXPECT_EQ(legacy_shader_key(c.profile, c.text, std::strlen(c.text)), c.key) << c.text;
}

TEST_F(ShaderCache, compiles_once_per_run_and_once_across_runs) {
  tw_stderr_watch err;
  std::vector<uint8_t> vs = compile(kVs, "vs_5_0");
  std::vector<uint8_t> ps = compile(kPs, "ps_5_0");
  // The third call asks for a text already in the table. It raises repeats to 1 and leaves
  // compiled at 2.
  EXPECT_EQ(compile(kVs, "vs_5_0"), vs);
  std::string text = err.stop();
  EXPECT_NE(text.find("[d3d12-shader] disk cache at " + dir_.string() + "\n"), std::string::npos) << text;
  LegacyShaderStats s = legacy_shader_stats();
  EXPECT_EQ(s.compiled, 2u);
  EXPECT_EQ(s.repeats, 1u);
  EXPECT_EQ(s.cached, 2u);
  EXPECT_EQ(s.from_disk, 0u);
  // The files hold the bytecode as compiled; no temporary file is left.
  EXPECT_EQ(read_file(file_of(kVs, "vs_5_0")), vs);
  EXPECT_EQ(read_file(file_of(kPs, "ps_5_0")), ps);
  // One file for each of the two shaders; a temporary file left behind would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  // A repeat does not touch the disk: a file removed meanwhile is not missed.
  fs::remove(file_of(kVs, "vs_5_0"));
  EXPECT_EQ(compile(kVs, "vs_5_0"), vs);
  EXPECT_FALSE(fs::exists(file_of(kVs, "vs_5_0")));
  // A fresh run finds the bytecode on disk.
  legacy_shader_cache_reset();
  // The pixel shader's file was left in place, so after the reset it is loaded and nothing is
  // compiled.
  EXPECT_EQ(compile(kPs, "ps_5_0"), ps);
  s = legacy_shader_stats();
  EXPECT_EQ(s.compiled, 0u);
  EXPECT_EQ(s.from_disk, 1u);
}

TEST_F(ShaderCache, damaged_or_foreign_files_are_compiled_again_and_replaced) {
  std::vector<uint8_t> good = compile(kPs, "ps_5_0");
  // The damage below edits bytes 28 to 40 directly and needs a container long enough for that.
  ASSERT_GT(good.size(), 64u);
  fs::path file = file_of(kPs, "ps_5_0");
  // Walks the chunk table: the count is at byte 28 and the offsets start at byte 32. A chunk opens
  // with a four-byte tag and a size word, so its data begins 8 bytes in. Answering 0 can mean "no
  // stamp", because offset 0 is the container's own header.
  auto stamp_at = [&](std::vector<uint8_t>& b) -> size_t {
    for (uint32_t i = 0; i < get32(b, 28); i++) {
      uint32_t at = get32(b, 32 + 4 * i);
      if (std::memcmp(&b[at], "STMP", 4) == 0) return at + 8;
    }
    return 0;
  };
  // The rows are built to fail at different checks. 31 bytes is one short of the 32 that come
  // before the chunk table. "truncated" corrects the size word, leaving the checksum to catch it.
  // The resealed rows have a matching checksum, so the chunk count, the code or the sheer size has
  // to give them away. The member is a plain function pointer, so a row's lambda cannot capture
  // anything, stamp_at included.
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
  } cases[] = {
      {"31 bytes", [](std::vector<uint8_t>& b) { b.resize(31); }},
      {"not DXBC", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
      {"size word", [](std::vector<uint8_t>& b) { set32(b, 24, uint32_t(b.size()) + 4); }},
      {"truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() - 8), set32(b, 24, uint32_t(b.size())); }},
      {"checksum", [](std::vector<uint8_t>& b) { b[40] ^= 1; }},
      {"chunk table", [](std::vector<uint8_t>& b) { set32(b, 28, 40), reseal(b); }},
      {"SPIR-V word", [](std::vector<uint8_t>& b) {
         uint32_t at = get32(b, 32);  // the code chunk comes first
         b[at + 8] ^= 0xFF;
         reseal(b);
       }},
      {"64 MiB", [](std::vector<uint8_t>& b) { b.resize(64u << 20), set32(b, 24, uint32_t(b.size())), reseal(b); }},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    write_file(file, bad);
    // Without the reset the memory table would answer and the damaged file would never be read.
    legacy_shader_cache_reset();
    EXPECT_EQ(compile(kPs, "ps_5_0"), good) << c.what;
    EXPECT_EQ(legacy_shader_stats().compiled, 1u) << c.what;
    EXPECT_EQ(legacy_shader_stats().from_disk, 0u) << c.what;
    // The bad file has to be overwritten as well, or each later run would compile this shader
    // again.
    EXPECT_EQ(read_file(file), good) << c.what;
  }
  // Another compiler's stamp under a matching checksum.
  std::vector<uint8_t> other = good;
  size_t at = stamp_at(other);
  ASSERT_NE(at, 0u);
  // Changes the first byte of the stamp's data. The container is well formed and sealed, so the
  // differing stamp is the one reason left to refuse it.
  other[at] ^= 0x20;
  reseal(other);
  write_file(file, other);
  legacy_shader_cache_reset();
  EXPECT_EQ(compile(kPs, "ps_5_0"), good);
  EXPECT_EQ(legacy_shader_stats().compiled, 1u);
  EXPECT_EQ(read_file(file), good);
}

TEST_F(ShaderCache, switched_off_or_unusable_directory_still_compiles) {
  // The values "0" and "0ff" both switch the disk off and print nothing, while "1" and an unset
  // variable leave it on. In the last row an ordinary file sits at the directory's path, so the
  // directory cannot be made.
  struct Case {
    const char* disk;
    bool file_in_the_way;
    const char* line;
  } cases[] = {{"0", false, nullptr}, {"0ff", false, nullptr}, {"1", false, "at "}, {nullptr, true, "unavailable: "}};
  for (auto& c : cases) {
    // Starts each row without a directory, which lets the check below show that a switched-off
    // cache does not even create one.
    fs::remove_all(dir_);
    if (c.disk) setenv("RSX_D3D12_SHADER_DISK_CACHE", c.disk, 1);
    else unsetenv("RSX_D3D12_SHADER_DISK_CACHE");
    if (c.file_in_the_way) write_file(dir_, {1, 2, 3});
    env_cache_reset();
    legacy_shader_cache_reset();
    tw_stderr_watch err;
    EXPECT_FALSE(compile(kPs, "ps_5_0").empty()) << c.disk;
    EXPECT_FALSE(compile(kVs, "vs_5_0").empty()) << c.disk;
    std::string text = err.stop();
    if (!c.line) {
      EXPECT_EQ(text.find("[d3d12-shader] disk cache"), std::string::npos) << text;
      EXPECT_FALSE(fs::exists(dir_));
    } else {
      EXPECT_NE(text.find(std::string("[d3d12-shader] disk cache ") + c.line + dir_.string() + "\n"),
                std::string::npos)
          << text;
      // Two shaders were compiled in this row, but the directory is announced, or reported as
      // unavailable, once and not per compile.
      size_t first = text.find("[d3d12-shader] disk cache");
      EXPECT_EQ(text.find("[d3d12-shader] disk cache", first + 1), std::string::npos);  // one line
    }
    // The file in the way must come through unchanged; the cache may not delete it to make room
    // for its directory.
    if (c.file_in_the_way) EXPECT_EQ(read_file(dir_), (std::vector<uint8_t>{1, 2, 3}));
  }
  unsetenv("RSX_D3D12_SHADER_DISK_CACHE");
  env_cache_reset();
}

TEST_F(ShaderCache, a_failed_compile_answers_the_compiler_result_and_its_errors) {
  const char bad[] = "float4 main() : SV_TARGET { return undefined_name; }\n";
  // A junk non-null value, never dereferenced. It shows that a failure writes null to the code
  // pointer instead of leaving it as it was.
  GpuBlob* code = reinterpret_cast<GpuBlob*>(8);
  GpuBlob* err = nullptr;
  int32_t r = compile_shader_cached(bad, std::strlen(bad), "bad", "ps_5_0", &code, &err);
  EXPECT_LT(r, 0);
  EXPECT_EQ(code, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string(static_cast<const char*>(err->GetBufferPointer()), err->GetBufferSize()).find("undefined_name"),
            std::string::npos);
  err->Release();
  EXPECT_EQ(legacy_shader_stats().failed, 1u);
  EXPECT_EQ(legacy_shader_stats().cached, 0u);
  // Nothing is stored: the next call compiles again.
  EXPECT_LT(compile_shader_cached(bad, std::strlen(bad), "bad", "ps_5_0", &code, nullptr), 0);
  // The count is of attempts, so two failed compiles make 2. The second call also shows that null
  // is accepted for the error blob.
  EXPECT_EQ(legacy_shader_stats().compiled, 2u);
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
