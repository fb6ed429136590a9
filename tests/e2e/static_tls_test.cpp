// The executable's static TLS block, read from its PT_TLS program header. glibc
// places that block on every thread's stack and refuses to start a thread whose
// stack cannot hold it, so a library thread with a small stack (SDL starts its audio
// thread with 64 KiB) fails on every machine once the block grows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// ELF64 little-endian offsets: the header's program-header table, and the type and
// memory size of each entry.
constexpr size_t kPhOff = 0x20, kPhEntSize = 0x36, kPhNum = 0x38;
constexpr size_t kPType = 0x00, kPMemSz = 0x28;
constexpr uint32_t kPtTls = 7;
constexpr uint64_t kStaticTlsLimit = 16 * 1024;

template <typename T>
T read_le(const std::vector<uint8_t>& b, size_t at) {
  T v{};
  if (at + sizeof v <= b.size()) std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

TEST(StaticTls, the_executables_static_tls_stays_within_16_KiB) {
  std::ifstream f(TW_TARNWHEEL, std::ios::binary);
  ASSERT_TRUE(f) << TW_TARNWHEEL;
  std::vector<uint8_t> elf((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GE(elf.size(), 64u);
  ASSERT_EQ(std::memcmp(elf.data(), "\x7F" "ELF\x02\x01", 6), 0);  // 64-bit, little-endian
  uint64_t phoff = read_le<uint64_t>(elf, kPhOff);
  uint16_t entsize = read_le<uint16_t>(elf, kPhEntSize), count = read_le<uint16_t>(elf, kPhNum);
  ASSERT_GE(entsize, 0x38u);
  ASSERT_LE(phoff + uint64_t(entsize) * count, elf.size());
  bool found = false;
  for (uint16_t i = 0; i < count; ++i) {
    size_t ph = size_t(phoff) + size_t(i) * entsize;
    if (read_le<uint32_t>(elf, ph + kPType) != kPtTls) continue;
    found = true;
    EXPECT_LE(read_le<uint64_t>(elf, ph + kPMemSz), kStaticTlsLimit);
  }
  EXPECT_TRUE(found) << "no PT_TLS header";
}

}  // namespace
