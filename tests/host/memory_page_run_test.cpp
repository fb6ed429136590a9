// The region's page runs: committed and unguarded pages against the rest, read from
// the granule and guard records across their word boundaries.
#include <gtest/gtest.h>

#include "host/memory.h"

namespace {

// Nine granules (144 pages, so the last guard word is partly past the end): granules
// 0-4 and 6-8 committed, 5 never; pages 63 and 70 guarded.
host_region& region() {
  static host_region r;
  if (!r.base) {
    EXPECT_TRUE(host_mem_reserve(&r, 9 * kHostGranule));
    EXPECT_TRUE(host_mem_commit(&r, r.base, 5 * kHostGranule));
    EXPECT_TRUE(host_mem_commit(&r, r.base + 6 * kHostGranule, 3 * kHostGranule));
    EXPECT_TRUE(host_mem_guard_pages(&r, r.base + 63 * kHostPage, kHostPage));
    EXPECT_TRUE(host_mem_guard_pages(&r, r.base + 70 * kHostPage, kHostPage));
  }
  return r;
}

TEST(HostPageRun, runs_end_at_guard_pages_uncommitted_granules_the_count_and_the_region) {
  host_region& r = region();
  struct Case {
    const char* what;
    size_t first, count;
    bool usable;
    size_t run;
  } cases[] = {
      {"up to the guard page that ends the first word", 0, 144, true, 63},
      {"the guard page alone", 63, 10, false, 1},
      {"across a word boundary to the next guard page", 64, 80, true, 6},
      {"up to a granule never committed", 71, 100, true, 9},
      {"the uncommitted granule", 80, 100, false, 16},
      {"from inside the uncommitted granule", 81, 5, false, 5},
      {"to the region's end, the count clipped", 96, 100, true, 48},
      {"cut by the count", 0, 20, true, 20},
      {"an open page is no closed run", 62, 5, false, 0},
      {"a closed page is no open run", 70, 5, true, 0},
      {"past the region", 144, 5, true, 0},
      {"no pages", 10, 0, true, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(host_mem_page_run(&r, c.first, c.count, c.usable), c.run) << c.what;
  EXPECT_FALSE(host_mem_is_committed(&r, r.base + 5 * kHostGranule, 1));  // reading committed nothing
}

}  // namespace
