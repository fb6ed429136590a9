// The fault-free copy: it reads what it can and stops at the first page it cannot.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/memory.h"

TEST(HostCopyReadable, StopsShortAtANoAccessPageInsteadOfFaulting) {
  static host_region r;
  ASSERT_TRUE(host_mem_reserve(&r, 4 * kHostGranule));
  ASSERT_TRUE(host_mem_commit(&r, r.base, kHostGranule));
  std::memset(r.base, 0xAB, kHostGranule);
  ASSERT_TRUE(host_mem_guard_pages(&r, r.base + 3 * kHostPage, kHostPage));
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
