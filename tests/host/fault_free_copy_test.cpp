// The fault-free copies (into memory, into a file): they read what they can and stop
// at the first page they cannot.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/file.h"
#include "host/memory.h"

namespace {
// One committed granule of 0xAB bytes with its fourth page no-access, then reserved
// space never committed.
host_region& region() {
  static host_region r;
  if (!r.base) {
    EXPECT_TRUE(host_mem_reserve(&r, 4 * kHostGranule));
    EXPECT_TRUE(host_mem_commit(&r, r.base, kHostGranule));
    std::memset(r.base, 0xAB, kHostGranule);
    EXPECT_TRUE(host_mem_guard_pages(&r, r.base + 3 * kHostPage, kHostPage));
  }
  return r;
}
}  // namespace

TEST(HostCopyReadable, StopsShortAtANoAccessPageInsteadOfFaulting) {
  host_region& r = region();
  std::vector<uint8_t> out(2 * kHostGranule, 0);
  struct {
    size_t from, n, copied;
  } cases[] = {
      {0, kHostGranule, 3 * kHostPage},          // up to the guard page
      {3 * kHostPage, kHostPage, 0},             // the guard page alone
      {4 * kHostPage, 2 * kHostGranule, kHostGranule - 4 * kHostPage},  // into uncommitted space
      {kHostGranule, kHostPage, 0},              // reserved, never committed
  };
  for (auto& c : cases) {
    EXPECT_EQ(host_copy_readable(out.data(), r.base + c.from, c.n), c.copied) << c.from;
    if (c.copied) {
      EXPECT_EQ(out[c.copied - 1], 0xAB);
    }
  }
  // Nothing was committed by the reads.
  EXPECT_FALSE(host_mem_is_committed(&r, r.base + kHostGranule, 1));
}

TEST(HostFileWriteReadable, WritesUpToANoAccessPageAndSaysSo) {
  host_region& r = region();
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("head", f);  // buffered: written before the memory
  bool unreadable = true;
  EXPECT_EQ(host_file_write_readable(f, r.base + kHostPage, kHostPage, &unreadable), kHostPage);
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(host_file_write_readable(f, r.base, kHostGranule, &unreadable), 3 * kHostPage);
  EXPECT_TRUE(unreadable);
  EXPECT_EQ(host_file_write_readable(f, r.base + 3 * kHostPage, kHostPage, &unreadable), 0u);
  EXPECT_TRUE(unreadable);
  std::rewind(f);
  std::vector<char> back(4 + 4 * kHostPage + 1, 0);
  EXPECT_EQ(std::fread(back.data(), 1, back.size(), f), 4 + 4 * kHostPage);
  EXPECT_EQ(std::string(back.data(), 4), "head");
  EXPECT_EQ(uint8_t(back[4 + 4 * kHostPage - 1]), 0xAB);
  std::fclose(f);
}
