// The guest write watch: pages written since their last reset, whoever wrote them.
#include "core/write_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/guest_mem.h"
#include "core/vm.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr uint32_t kArea = 0x00600000;  // 16 pages watched in the tests
constexpr uint64_t kLen = 16 * 0x1000;

struct WriteWatch : ::testing::Test {
  void SetUp() override {
    lazy_commit_install();
    ASSERT_TRUE(vm_reserve(true));
    tw_test_guest_space();
    ASSERT_TRUE(vm_write_watch_on());
    guest_fill(kArea, 0, kLen);  // commits the area
  }
  std::vector<uint32_t> query(bool reset, uint64_t cap = 64, uint32_t ea = kArea, uint64_t len = kLen) {
    std::vector<uint32_t> out(cap);
    int64_t n = vm_write_watch_query(ea, len, out.data(), cap, reset);
    EXPECT_GE(n, 0);
    out.resize(size_t(n < 0 ? 0 : n));
    return out;
  }
};

// Generated code's inline store, the same store as generated code's out-of-line slow
// path, a runtime store, and a host call's write into guest memory.
void func_00012000(ppu_context*) {
  vm_st32(kArea + 0x1010, 0x11);
  vm_write32(kArea + 0x3000, 0x22);
}

TEST_F(WriteWatch, pages_count_as_written_until_their_first_reset) {
  std::vector<uint32_t> all = query(false);
  ASSERT_EQ(all.size(), 16u);
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(all[i], kArea + i * 0x1000);
  EXPECT_EQ(query(false).size(), 16u);  // a query without reset keeps the record
  ASSERT_TRUE(vm_write_watch_reset(kArea, kLen));
  EXPECT_TRUE(query(false).empty());
  // Memory never committed was never written.
  EXPECT_TRUE(query(false, 64, 0x40000000, kLen).empty());
}

TEST_F(WriteWatch, writes_from_guest_code_runtime_stores_and_host_calls_are_recorded) {
  ASSERT_TRUE(vm_write_watch_reset(kArea, kLen));
  ppu_context ctx{};
  func_00012000(&ctx);
  guest_write64(kArea + 0x5FFC, 0x3333);  // straddles pages 5 and 6
  ASSERT_TRUE(guest_commit_range(kArea + 0x9000, 0x10));
  std::memset(vm_base + kArea + 0x9000, 0x44, 0x10);  // as a host read() into the buffer would
  EXPECT_EQ(query(true), (std::vector<uint32_t>{kArea + 0x1000, kArea + 0x3000, kArea + 0x5000, kArea + 0x6000,
                                                kArea + 0x9000}));
  EXPECT_EQ(guest_read32(kArea + 0x1010), 0x11u);
  EXPECT_EQ(guest_read64(kArea + 0x5FFC), 0x3333u);
  // The query took the record; reads are no writes.
  EXPECT_EQ(guest_read32(kArea + 0x3000), 0x22u);
  EXPECT_TRUE(query(false).empty());
  guest_write8(kArea + 0xF000, 1);
  EXPECT_EQ(query(false), (std::vector<uint32_t>{kArea + 0xF000}));
}

TEST_F(WriteWatch, a_reset_of_one_range_keeps_the_record_of_the_others) {
  ASSERT_TRUE(vm_write_watch_reset(kArea, kLen));
  guest_write32(kArea + 0x2000, 1);
  guest_write32(kArea + 0xA000, 1);
  ASSERT_TRUE(vm_write_watch_reset(kArea, 0x8000));
  EXPECT_EQ(query(false), (std::vector<uint32_t>{kArea + 0xA000}));
}

TEST_F(WriteWatch, a_full_answer_resets_only_the_pages_it_lists) {
  ASSERT_TRUE(vm_write_watch_reset(kArea, kLen));
  for (uint32_t i = 0; i < 6; i++) guest_write32(kArea + i * 0x2000, i);
  EXPECT_EQ(query(true, 4), (std::vector<uint32_t>{kArea, kArea + 0x2000, kArea + 0x4000, kArea + 0x6000}));
  EXPECT_EQ(query(true, 4), (std::vector<uint32_t>{kArea + 0x8000, kArea + 0xA000}));
  EXPECT_TRUE(query(true, 4).empty());
}

TEST_F(WriteWatch, guard_pages_stay_closed_through_resets) {
  ASSERT_TRUE(vm_guard_pages(kArea + 0x4000, 0x1000));
  ASSERT_TRUE(vm_write_watch_reset(kArea, kLen));
  guest_write32(kArea + 0x3FFC, 7);
  guest_write32(kArea + 0x5000, 7);
  EXPECT_TRUE(vm_is_guard_page(kArea + 0x4000));
  EXPECT_EQ(query(true), (std::vector<uint32_t>{kArea + 0x3000, kArea + 0x5000}));
}

// Five granules, the middle one never committed; the area starts a state word at a
// granule boundary and crosses a guard-record word at 0x00E40000.
constexpr uint32_t kSpan = 0x00E30000, kHole = kSpan + 0x20000;

struct WriteWatchSpan : WriteWatch {
  void SetUp() override {
    WriteWatch::SetUp();
    for (uint32_t g = 0; g < 5; g++)
      if (kSpan + g * 0x10000 != kHole) guest_fill(kSpan + g * 0x10000, 0, 0x10000);
    ASSERT_TRUE(vm_write_watch_reset(kSpan, 0x60000));
  }
};

TEST_F(WriteWatchSpan, ranges_list_written_pages_by_every_page_they_touch_and_skip_what_is_not_committed) {
  for (uint32_t a : {kSpan + 0xF000, kSpan + 0x10000, kSpan + 0x1F000, kSpan + 0x30000, kSpan + 0x4F000})
    guest_write8(a + 0x10, 1);
  ASSERT_FALSE(guest_is_committed(kHole, 1));
  struct Case {
    const char* what;
    uint32_t ea;
    uint64_t len;
    std::vector<uint32_t> pages;
  } cases[] = {
      {"ends one byte into a written page past a granule boundary", kSpan + 0xC000, 0x4001,
       {kSpan + 0xF000, kSpan + 0x10000}},
      {"two bytes around the boundary", kSpan + 0xFFFF, 2, {kSpan + 0xF000, kSpan + 0x10000}},
      {"ends where a written page starts", kSpan + 0x40000, 0xF000, {}},
      {"its last page written", kSpan + 0x40000, 0xF001, {kSpan + 0x4F000}},
      {"over the uncommitted granule", kSpan + 0x18000, 0x20000, {kSpan + 0x1F000, kSpan + 0x30000}},
      {"the uncommitted granule alone", kHole, 0x10000, {}},
      {"the whole area", kSpan, 0x50000,
       {kSpan + 0xF000, kSpan + 0x10000, kSpan + 0x1F000, kSpan + 0x30000, kSpan + 0x4F000}},
  };
  for (const Case& c : cases) EXPECT_EQ(query(false, 64, c.ea, c.len), c.pages) << c.what;
  // Taking in parts: a full answer stops inside a state word and the rest comes next.
  EXPECT_EQ(query(true, 3, kSpan, 0x50000), (std::vector<uint32_t>{kSpan + 0xF000, kSpan + 0x10000, kSpan + 0x1F000}));
  EXPECT_EQ(query(true, 3, kSpan, 0x50000), (std::vector<uint32_t>{kSpan + 0x30000, kSpan + 0x4F000}));
  EXPECT_TRUE(query(true, 3, kSpan, 0x50000).empty());
  // Neither the queries nor the resets committed or opened the hole.
  EXPECT_FALSE(guest_is_committed(kHole, 1));
}

TEST_F(WriteWatchSpan, a_granule_committed_after_a_reset_counts_as_written) {
  constexpr uint32_t kLate = kSpan + 0x50000;  // past the area, covered by the reset
  guest_write32(kSpan + 0x40000, 1);
  guest_fill(kLate, 0, 0x10000);
  std::vector<uint32_t> expect{kSpan + 0x40000};
  for (uint32_t p = 0; p < 16; p++) expect.push_back(kLate + p * 0x1000);
  EXPECT_EQ(query(true, 64, kSpan, 0x60000), expect);
  EXPECT_TRUE(query(false, 64, kSpan, 0x60000).empty());
}

// Writers never stop while the record is taken again and again. The last write to each
// page came after query s began; query s or a later one must report the page.
TEST_F(WriteWatch, no_write_is_lost_to_a_reset_that_races_with_it) {
  ASSERT_TRUE(vm_write_watch_reset(kArea, kLen));
  for (int round = 0; round < 20; round++) {
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::atomic<uint32_t> query_no{0};
    std::atomic<uint32_t> last_write_during[16] = {};
    std::thread writer([&] {
      for (uint32_t i = 0; !stop.load() || i < 2000; i++) {
        uint32_t p = i % 16, s = query_no.load();
        vm_st32(kArea + p * 0x1000 + 8, i);
        last_write_during[p].store(s);
        writes++;
      }
    });
    uint32_t reported_by[16] = {};
    auto take = [&] {
      uint32_t k = query_no.load() + 1;
      query_no.store(k);
      for (uint32_t a : query(true)) reported_by[(a - kArea) / 0x1000] = k;
    };
    while (writes.load() < 2000) take();
    stop = true;
    writer.join();
    take();
    for (int p = 0; p < 16; p++)
      ASSERT_GE(reported_by[p], last_write_during[p].load()) << "round " << round << " page " << p;
  }
}

}  // namespace
