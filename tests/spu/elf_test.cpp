// SPU ELF extent and LS loading, against ELFs built by the spu-elf tools and
// read back by the system readelf, and against hostile headers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "spu/spu_registry.h"
#include "tests/support/guest_fixture.h"

namespace {
// Holds the directory of the SPU assembler, linker and readelf; the build supplies it through a
// macro.
const std::string kTools = TW_SPU_ELF_BIN;

// The running test's name goes into the path, so tests that build programs under the same name
// don't overwrite each other. Call it from inside a test body, because current_test_info() is null
// elsewhere.
std::string tmp_dir() {
  std::string d = std::string(TW_BIN_DIR) + "/test_tmp/spu_elf." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string out;
  tw_test_run("mkdir -p '" + d + "'", &out);
  return d;
}

// A file that can't be opened gives an empty vector rather than an error.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Assembles and links src into an SPU ELF; empty when the tools are missing.
std::string build_elf(const std::string& dir, const std::string& name, const std::string& src,
                      const std::string& ld_flags = "") {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // source before the assembler reads it.
  std::ofstream(dir + "/" + name + ".s") << src;
  std::string out;
  // ld_flags stays unquoted so that the shell can split it into several options. The && keeps the
  // linker from running on a stale object after a failed assembly.
  std::string cmd = "'" + kTools + "/spu-elf-as' -o '" + dir + "/" + name + ".o' '" + dir + "/" + name + ".s' && '" +
                    kTools + "/spu-elf-ld' " + ld_flags + " -o '" + dir + "/" + name + "' '" + dir + "/" + name +
                    ".o'";
  if (tw_test_run(cmd, &out) != 0) {
    ADD_FAILURE() << out;
    return "";
  }
  return dir + "/" + name;
}

// Accepts digits with or without a 0x prefix, since readelf prints segment fields with it and
// section fields without.
uint64_t hex(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 16); }

// The extent as readelf shows the file: section table end, segments and sections with bits.
uint64_t readelf_extent(const std::string& path, uint64_t size) {
  std::string out;
  // The W option keeps each table row on one line, which the word positions below rely on.
  EXPECT_EQ(tw_test_run("readelf -hlSW '" + path + "'", &out), 0) << out;
  uint64_t shoff = 0, shnum = 0, shentsize = 0;
  uint64_t extent = 0;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> w;
    for (std::string t; ls >> t;) w.push_back(t);
    // Splitting "Start of section headers: 1234 (bytes into file)" puts the number at word 4; the
    // size and count lines have the same shape.
    if (line.find("Start of section headers:") != std::string::npos) shoff = std::strtoull(w[4].c_str(), nullptr, 10);
    if (line.find("Size of section headers:") != std::string::npos) shentsize = std::strtoull(w[4].c_str(), nullptr, 10);
    if (line.find("Number of section headers:") != std::string::npos) shnum = std::strtoull(w[4].c_str(), nullptr, 10);
    // In a segment row word 1 is the file offset and word 4 the file size. Memory size, word 5, is
    // left out because zero-filled memory takes no file bytes.
    if (!w.empty() && (w[0] == "LOAD" || w[0] == "NOTE" || w[0] == "GNU_STACK") && w.size() >= 6)
      extent = std::max(extent, hex(w[1]) + hex(w[4]));
    // Section rows: "[ n] name type addr off size ..."; the first row has an empty name.
    if (!w.empty() && w[0][0] == '[' && w[0] != "[Nr]") {
      // Index of the section name; type, address, offset and size follow it, so i + 4 is the last
      // word read.
      size_t i = 1;
      if (w[0] == "[") i = 2;  // "[ 1]" splits into "[" and "1]"
      if (w.size() < i + 5) continue;
      std::string type = w[i + 1];
      if (type == "NULL") continue;
      // A .bss section lists a size but stores nothing in the file, so counting it would inflate
      // the extent.
      if (type == "NOBITS") continue;
      extent = std::max(extent, hex(w[i + 3]) + hex(w[i + 4]));
    }
  }
  extent = std::max(extent, shoff + shnum * shentsize);
  return std::min(extent, size);
}

// LoadCopiesSegmentsAndZeroFills depends on this text: il must stay the first instruction, and the
// symbols value and zeros are looked up by name.
const char* kProgram =
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  il $3,5\n"
    "  ai $3,$3,1\n"
    "  stop 0x102\n"
    ".data\n"
    "value: .long 0x11223344, 0x55667788\n"
    ".section .bss\n"
    "zeros: .space 256\n";
}  // namespace

TEST(SpuElf, ExtentMatchesReadelf) {
  std::string dir = tmp_dir();
  for (auto& [name, flags] : std::vector<std::pair<std::string, std::string>>{
           {"plain", ""}, {"stripped", "-s"}, {"based", "-Ttext=0x3000"}}) {
    std::string path = build_elf(dir, name, kProgram, flags);
    ASSERT_FALSE(path.empty());
    std::vector<uint8_t> elf = read_file(path);
    // 52 bytes is the size of a 32-bit ELF header.
    ASSERT_GT(elf.size(), 52u);
    EXPECT_EQ(spu_elf_extent(elf.data(), elf.size()), readelf_extent(path, elf.size())) << name;
    // Trailing bytes past the extent are not covered.
    std::vector<uint8_t> padded = elf;
    // With the buffer 4096 bytes longer, an extent taken from the buffer length instead of the
    // headers would fail here.
    padded.resize(elf.size() + 4096, 0xCC);
    EXPECT_EQ(spu_elf_extent(padded.data(), padded.size()), readelf_extent(path, elf.size())) << name;
  }
}

TEST(SpuElf, LoadCopiesSegmentsAndZeroFills) {
  std::string dir = tmp_dir();
  std::string path = build_elf(dir, "prog", kProgram, "-Ttext=0x3000");
  ASSERT_FALSE(path.empty());
  std::vector<uint8_t> elf = read_file(path);
  // The non-zero fill makes the later .bss check meaningful: zeros there must have been written by
  // the loader.
  std::vector<uint8_t> ls(kSpuLsSize, 0xAB);
  uint32_t entry = 0;
  ASSERT_TRUE(spu_elf_load_ls(elf.data(), elf.size(), ls.data(), &entry));
  EXPECT_EQ(entry, 0x3000u);
  // il $3,5 (0x40000283) at the entry, big-endian.
  EXPECT_EQ(ls[0x3000], 0x40);
  // The low byte combines the immediate's lowest bit with the register: 5 << 7 | 3 is 0x283, which
  // ends in 0x83.
  EXPECT_EQ(ls[0x3003], 0x83);
  std::string out;
  ASSERT_EQ(tw_test_run("'" + kTools + "/spu-elf-readelf' -sW '" + path + "'", &out), 0);
  size_t at = out.find(" value");
  ASSERT_NE(at, std::string::npos) << out;
  // Steps back to the start of the symbol's row, whose first two words are the row number and the
  // address.
  size_t line = out.rfind('\n', at) + 1;
  std::istringstream ls_line(out.substr(line, at - line));
  std::string num, val;
  ls_line >> num >> val;
  uint32_t value_lsa = uint32_t(hex(val));
  EXPECT_EQ(ls[value_lsa], 0x11);
  // The two .long words span eight bytes, so offset 7 is the last byte of 0x55667788.
  EXPECT_EQ(ls[value_lsa + 7], 0x88);
  at = out.find(" zeros");
  line = out.rfind('\n', at) + 1;
  std::istringstream z_line(out.substr(line, at - line));
  z_line >> num >> val;
  uint32_t zeros = uint32_t(hex(val));
  for (uint32_t i = 0; i < 256; i++) ASSERT_EQ(ls[zeros + i], 0) << i;
}

namespace {
// Stores v big-endian, so 0x11223344 becomes 11 22 33 44. There is no bounds check: at + 3 must
// lie inside b.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
// A minimal ELF: header, one program header at 52, payload at 0x100.
std::vector<uint8_t> tiny_elf(uint32_t vaddr, uint32_t filesz, uint32_t memsz, size_t file_size = 0x200) {
  std::vector<uint8_t> b(file_size, 0);
  // After the magic come the 32-bit class, big-endian data and the format version.
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 2, b[6] = 1;
  put16(b, 16, 2);
  // 23 is the ELF machine number for the SPU.
  put16(b, 18, 23);
  put32(b, 24, vaddr);
  put32(b, 28, 52);
  put16(b, 42, 32);
  put16(b, 44, 1);
  put32(b, 52, 1);
  put32(b, 56, 0x100);
  put32(b, 60, vaddr);
  put32(b, 68, filesz);
  put32(b, 72, memsz);
  // Payload bytes equal the low byte of their file offset, so the byte at 0x10F is 0x0F and a copy
  // can be checked by position.
  for (size_t i = 0x100; i < file_size; i++) b[i] = uint8_t(i);
  return b;
}
}  // namespace

TEST(SpuElf, SegmentChecksTable) {
  // The edge rows turn on sums: 0x3FF80 + 0x80 is exactly 0x40000, the LS end. In the wrapping row
  // 0x1000 + 0xFFFFF800 becomes 0x800 in 32 bits, which would look in range. The row with 0x200
  // file bytes needs the file to reach 0x300, but it ends at 0x200.
  struct row {
    const char* what;
    uint32_t vaddr, filesz, memsz;
    bool want;
  } rows[] = {
      {"fits", 0x1000, 0x80, 0x100, true},
      {"ends at the LS end", 0x3FF80, 0x80, 0x80, true},
      {"memory past the LS", 0x3FF80, 0x80, 0x100, false},
      {"file size above memory size past the LS", 0x3FF80, 0x100, 0x10, false},
      {"file bytes past the file", 0x1000, 0x200, 0x200, false},
      {"wrapping memory size", 0x1000, 0x10, 0xFFFFF800, false},
  };
  for (const row& r : rows) {
    std::vector<uint8_t> elf = tiny_elf(r.vaddr, r.filesz, r.memsz);
    // The 64 extra bytes are a guard area, checked for rejected segments as well as accepted ones.
    std::vector<uint8_t> ls(kSpuLsSize + 64, 0xEE);
    uint32_t entry = 0;
    EXPECT_EQ(spu_elf_load_ls(elf.data(), elf.size(), ls.data(), &entry), r.want) << r.what;
    for (size_t i = kSpuLsSize; i < ls.size(); i++) ASSERT_EQ(ls[i], 0xEE) << r.what;
  }
  std::vector<uint8_t> elf = tiny_elf(0x1000, 0x10, 0x10);
  EXPECT_FALSE(spu_elf_load_ls(elf.data(), elf.size(), nullptr, nullptr));
  // One byte short of the 52-byte header.
  EXPECT_FALSE(spu_elf_load_ls(elf.data(), 51, std::vector<uint8_t>(kSpuLsSize).data(), nullptr));
  elf[5] = 1;  // little-endian
  EXPECT_FALSE(spu_elf_load_ls(elf.data(), elf.size(), std::vector<uint8_t>(kSpuLsSize).data(), nullptr));
  EXPECT_EQ(spu_elf_extent(elf.data(), elf.size()), 0u);
  EXPECT_EQ(spu_elf_extent(nullptr, 100), 0u);
}

TEST(SpuElf, ProgramHeaderTablePastTheFileLoadsWhatFits) {
  // 40 headers declared in a 0x200-byte file: those that fit are read (the first is
  // the load segment, the others see payload bytes whose type is not load).
  std::vector<uint8_t> elf = tiny_elf(0x1000, 0x10, 0x10, 0x200);
  // The table would end at 52 + 40 * 32 = 1332, while the file has 512 bytes, room for 14 whole
  // headers.
  put16(elf, 44, 40);
  std::vector<uint8_t> ls(kSpuLsSize, 0);
  EXPECT_TRUE(spu_elf_load_ls(elf.data(), elf.size(), ls.data(), nullptr));
  EXPECT_EQ(ls[0x1000], 0x00);
  // This byte proves the copy, since the expected value at 0x1000 equals the initial fill.
  EXPECT_EQ(ls[0x100F], 0x0F);
  // A table whose first 32-byte header does not fit is not read at all.
  std::vector<uint8_t> cut = tiny_elf(0x2000, 0x10, 0x10, 0x200);
  // 0x1F0 + 32 is 0x210, just past the file end. The load still succeeds, but 0x200F keeps its
  // zero instead of receiving 0x0F.
  put32(cut, 28, 0x1F0);
  std::vector<uint8_t> ls2(kSpuLsSize, 0);
  EXPECT_TRUE(spu_elf_load_ls(cut.data(), cut.size(), ls2.data(), nullptr));
  EXPECT_EQ(ls2[0x200F], 0x00);
}

TEST(SpuElf, HostileHeadersNeverWriteOutsideTheLs) {
  // The fixed seed repeats the same edits on every run, so a reported round number can be
  // reproduced.
  std::mt19937 rng(1234);
  std::vector<uint8_t> base = tiny_elf(0x1000, 0x40, 0x80, 0x400);
  put16(base, 44, 4);
  for (int round = 0; round < 20000; round++) {
    std::vector<uint8_t> elf = base;
    int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits; e++) {
      // Offsets up to 48 are file header fields, 56 to 72 belong to the first program header and
      // 84 to 104 to the second.
      static const size_t fields[] = {28, 32, 42, 44, 46, 48, 56, 60, 68, 72, 84, 88, 92, 100, 104};
      size_t f = fields[rng() % (sizeof fields / sizeof fields[0])];
      uint32_t v = rng();
      // About half the values are cut to 18 bits, the range of LS addresses, so that edits also
      // land near plausible limits instead of being mostly huge.
      if (rng() & 1) v &= 0x3FFFF;
      if (f == 42 || f == 44 || f == 46 || f == 48) put16(elf, f, uint16_t(v));
      else put32(elf, f, v);
    }
    std::vector<uint8_t> ls(kSpuLsSize + 256, 0x5A);
    // The LS sits between two 128-byte guards, exposing writes before it as well as after. The
    // result is ignored because either outcome is acceptable here.
    spu_elf_load_ls(elf.data(), elf.size(), ls.data() + 128, nullptr);
    for (size_t i = 0; i < 128; i++) ASSERT_EQ(ls[i], 0x5A) << round;
    for (size_t i = kSpuLsSize + 128; i < ls.size(); i++) ASSERT_EQ(ls[i], 0x5A) << round;
    ASSERT_LE(spu_elf_extent(elf.data(), elf.size()), elf.size());
  }
}
