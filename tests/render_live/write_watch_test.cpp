// The renderer's write watch over the core's tracking: page generations, the poll and
// list the game layer's pose tracker calls, and the switch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "core/write_watch.h"
#include "render_live/ld_textures.h"
#include "render_live/live_draw.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"

namespace {

constexpr uint32_t kArea = 0x00800000;  // 64 KiB granules committed by the tests
constexpr uint32_t kAreaLen = 0x20000;

struct LiveWriteWatch : ::testing::Test {
  void SetUp() override {
    if (vm_base && !vm_write_watch_on()) GTEST_SKIP() << "the space of this process was reserved without the watch";
    lazy_commit_install();
    ASSERT_TRUE(vm_reserve(true));
    tw_test_guest_space();
    unsetenv("LD_TEX_WRITE_WATCH");
    env_cache_reset();
    ld_write_watch_test_reset();
    ld_ww_test_fail_harvest = false;
    guest_fill(kArea, 0, kAreaLen);
  }
  void TearDown() override { ld_ww_test_fail_harvest = false; }
  // Turns the watch on and takes in everything written so far.
  uint32_t start() {
    tw_stderr_watch err;
    EXPECT_EQ(ld_tex_write_watch_enabled(), 1);
    EXPECT_NE(err.stop().find("[ww] texture write watch: on (re-hash only written textures"), std::string::npos);
    return ld_write_watch_poll();
  }
  std::vector<uint32_t> list(uint32_t since, uint32_t upto, uint32_t capacity = 4096) {
    std::vector<uint32_t> out(capacity ? capacity : 1);
    out.resize(ld_write_watch_list(since, upto, out.data(), capacity));
    return out;
  }
  // The written pages of the test area.
  std::vector<uint32_t> area_pages(uint32_t since, uint32_t upto) {
    std::vector<uint32_t> in;
    for (uint32_t a : list(since, upto))
      if (a >= kArea && a < kArea + kAreaLen) in.push_back(a);
    return in;
  }
};

TEST_F(LiveWriteWatch, poll_and_list_answer_0_until_the_texture_cache_has_read_the_switch) {
  uint32_t out[4];
  EXPECT_EQ(ld_write_watch_poll(), 0u);
  EXPECT_EQ(ld_write_watch_list(0, 100, out, 4), 0u);
  EXPECT_EQ(ld_write_watch_range(vm_base + kArea, 0x1000), 0u);
}

TEST_F(LiveWriteWatch, pages_written_between_two_polls_are_listed_in_address_order_as_guest_addresses) {
  uint32_t base = start();
  ASSERT_NE(base, 0u);
  EXPECT_TRUE(area_pages(base, base).empty());  // since = upto lists nothing
  guest_write32(kArea + 0x13004, 1);
  guest_write32(kArea + 0x2FFE, 0x01020304);  // straddles pages 2 and 3
  guest_write8(kArea + 0x1F000, 7);
  uint32_t now = ld_write_watch_poll();
  EXPECT_GT(now, base);
  EXPECT_EQ(area_pages(base, now),
            (std::vector<uint32_t>{kArea + 0x2000, kArea + 0x3000, kArea + 0x13000, kArea + 0x1F000}));
  // A later poll without writes keeps the generation; nothing newer is listed.
  uint32_t again = ld_write_watch_poll();
  EXPECT_EQ(again, now);
  EXPECT_TRUE(area_pages(now, again).empty());
  // The range harvest stamps pages too, and the generations never go back.
  guest_write8(kArea + 0x5000, 1);
  uint32_t g = ld_write_watch_range(vm_base + kArea + 0x5000, 1);
  EXPECT_EQ(g, now + 1);
  EXPECT_EQ(ld_write_watch_page_generation(kArea + 0x5000), g);
  EXPECT_EQ(ld_write_watch_page_generation(kArea + 0x2000), now);
  EXPECT_EQ(area_pages(now, g), (std::vector<uint32_t>{kArea + 0x5000}));
}

TEST_F(LiveWriteWatch, list_stops_at_its_capacity_and_answers_0_for_capacity_0) {
  uint32_t base = start();
  for (uint32_t p = 0; p < 8; p++) guest_write8(kArea + p * 0x1000, 1);
  uint32_t now = ld_write_watch_poll();
  uint32_t out[3];
  uint32_t n = ld_write_watch_list(base, now, out, 3);
  EXPECT_EQ(n, 3u);
  for (uint32_t i = 1; i < n; i++) EXPECT_LT(out[i - 1], out[i]);
  EXPECT_EQ(ld_write_watch_list(base, now, out, 0), 0u);
}

TEST_F(LiveWriteWatch, range_harvest_refuses_ranges_outside_the_guest_space) {
  start();
  guest_write8(kArea, 1);
  const uint32_t before = ld_write_watch_page_generation(kArea);
  std::vector<uint8_t> heap(16);
  struct Case {
    const char* what;
    const uint8_t* host;
    uint64_t length;
  } cases[] = {
      {"empty", vm_base + kArea, 0},
      {"below the space", vm_base - 0x1000, 0x2000},
      {"ends past the space", vm_base + 0xFFFFF000ull, 0x12000},
      {"host memory elsewhere", heap.data(), 4},
  };
  for (const Case& c : cases) EXPECT_EQ(ld_write_watch_range(c.host, c.length), 0u) << c.what;
  EXPECT_EQ(ld_write_watch_page_generation(kArea), before);
}

TEST_F(LiveWriteWatch, a_failed_harvest_answers_0_and_is_counted) {
  start();
  uint64_t fails = ld_ww_harvest_failures();
  ld_ww_test_fail_harvest = true;
  EXPECT_EQ(ld_write_watch_poll(), 0u);
  EXPECT_EQ(ld_write_watch_range(vm_base + kArea, 0x1000), 0u);
  EXPECT_EQ(ld_ww_harvest_failures(), fails + 2);
  ld_ww_test_fail_harvest = false;
  EXPECT_NE(ld_write_watch_poll(), 0u);
}

TEST_F(LiveWriteWatch, switched_off_by_LD_TEX_WRITE_WATCH_0) {
  setenv("LD_TEX_WRITE_WATCH", "0", 1);
  env_cache_reset();
  tw_stderr_watch err;
  EXPECT_EQ(ld_tex_write_watch_enabled(), 0);
  EXPECT_NE(err.stop().find("[ww] texture write watch: off (LD_TEX_WRITE_WATCH=0)\n"), std::string::npos);
  uint32_t out[4];
  EXPECT_EQ(ld_write_watch_poll(), 0u);
  EXPECT_EQ(ld_write_watch_list(0, ~0u, out, 4), 0u);
  unsetenv("LD_TEX_WRITE_WATCH");
}

// The pose tracker polls and lists from a guest thread while the frame clock
// harvests texture ranges: generations only grow, every listed page is one that
// was written.
TEST_F(LiveWriteWatch, poll_and_list_from_a_guest_thread_while_the_frame_clock_harvests) {
  uint32_t base = start();
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> bad{0};
  std::thread guest([&] {
    uint32_t last = base;
    std::vector<uint32_t> pages(256);
    while (!stop.load()) {
      uint32_t now = ld_write_watch_poll();
      if (now < last) bad++;
      uint32_t n = ld_write_watch_list(base, now, pages.data(), 256);
      for (uint32_t i = 0; i < n; i++)
        // The second half of the area is never written after the baseline.
        if (pages[i] % 0x1000 || (pages[i] >= kArea + 0x8000 && pages[i] < kArea + kAreaLen)) bad++;
      last = now;
    }
  });
  for (uint32_t i = 0; i < 400; i++) {
    guest_write32(kArea + (i % 8) * 0x1000, i);
    if (!ld_write_watch_range(vm_base + kArea, 0x8000)) bad++;
  }
  stop = true;
  guest.join();
  EXPECT_EQ(bad.load(), 0u);
  uint32_t now = ld_write_watch_poll();
  EXPECT_EQ(area_pages(base, now).size(), 8u);
}

}  // namespace

// Its own process: a space reserved without the watch.
TEST(LiveWriteWatchOff, a_space_reserved_without_the_watch_keeps_it_off) {
  if (vm_base && vm_write_watch_on()) GTEST_SKIP() << "the space of this process was reserved with the watch";
  tw_test_guest_space();
  ld_write_watch_test_reset();
  env_cache_reset();
  tw_stderr_watch err;
  EXPECT_EQ(ld_tex_write_watch_enabled(), 0);
  EXPECT_NE(err.stop().find("[ww] texture write watch: off (guest memory not reserved with MEM_WRITE_WATCH)\n"),
            std::string::npos);
  EXPECT_EQ(ld_write_watch_poll(), 0u);
}
