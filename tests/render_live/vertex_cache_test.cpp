// The vertex cache on the CPU driver, with the draw's data in the guest space under
// the write watch: sightings, dirty and map misses, verification, uncacheable draws,
// evictions and the budget, and cached draws drawing what fetched ones draw.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "core/write_watch.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "host/time.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_surfaces.h"
#include "render_live/ld_textures.h"
#include "render_live/ld_vcache.h"
#include "render_live/ld_window.h"
#include "render_live/live_draw.h"
#include "tests/render_live/draw_fixture.h"
#include "tests/render_live/surface_pixel.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/stderr_watch.h"

namespace fs = std::filesystem;

namespace {

using tw_draw::feed;
using tw_draw::Memory;

constexpr uint32_t kGuest = 0x00A00000;  // the draws' memory in the guest space
constexpr uint32_t kGuestBytes = 64u << 20;

// SetUp only prepares the guest space and the environment. Each test calls start() itself,
// directly or through stored_quad() or expect_off(), so it can set more variables before the
// renderer reads them.
class LiveVertexCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guest space is reserved once per process, so a space that already exists without the
    // watch can't gain it here, and the test is skipped.
    if (vm_base && !vm_write_watch_on()) GTEST_SKIP() << "the space of this process was reserved without the watch";
    lazy_commit_install();
    ASSERT_TRUE(vm_reserve(true));
    tw_test_guest_space();
    ASSERT_TRUE(guest_fill(kGuest, 0, Memory::kSize));
    dir_ = tw_offscreen_video_env("vcache");
    setenv("RSX_LIVE_DRAW", "1", 1);
    setenv("RSX_D3D_DEBUG", "1", 1);
    setenv("RSX_SHADER_CACHE_DIR", (dir_ / "cache").c_str(), 1);
    ld_write_watch_test_reset();
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when no engine may be up to flush. The
    // flush comes first so that errors raised by pending work are in the count checked next.
    if (ld_engine_up.load()) live_draw_flush(kFlushRetire);
    EXPECT_EQ(ld.debug_errors, 0u);
    // Tests in one process share the environment; a switch left set here would change the next
    // test.
    for (const char* v : {"RSX_SHADER_CACHE_DIR", "LD_VTX_CACHE", "LD_VTX_CACHE_MB", "LD_TEX_WRITE_WATCH"}) unsetenv(v);
    tw_offscreen_video_cleanup(dir_);
  }
  // Brings up the null backend, then the live renderer on its window, and returns what they wrote
  // to stderr. The second step is skipped when the first fails, and rc holds the first failure.
  std::string start() {
    // Environment values are cached, so the variables a test has just set are seen only after this
    // reset.
    env_cache_reset();
    tw_stderr_watch err;
    int rc = null_backend_init(1280, 720, nullptr);
    if (rc == 0) rc = live_draw_init(gcm_live_draw.window_handle(), 1280, 720, guest_addr_resolver, 0);
    // The watch answers 0 until this call has read its switch, so it comes before any draw.
    ld_tex_write_watch_enabled();
    // The draw's memory is placed inside the guest space, not in a host buffer, so that writes
    // through mem_ are seen by the write watch.
    mem_.base = vm_base + kGuest;
    mem_.size = kGuestBytes;
    mem_.install();
    tw_draw::white_triangle(&mem_);
    std::string out = err.stop();
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  // An indexed quad over the left half of the target in one colour.
  void quad(float r, float g, float b) {
    // x runs from -1 to 0 and y from -1 to 1, so pixel (16, 32) lies inside the quad and (48, 32)
    // outside.
    tw_draw::positions(&mem_, {-1, -1, 0, -1, 0, 1, -1, 1});
    tw_draw::colours(&mem_, 4, r, g, b);
    for (uint32_t i = 0; i < 4; i++) mem_.put_be(Memory::kIndices + 4 * i, i);
  }
  // The quad's draw; the guest memory is only read.
  void draw_quad() {
    feed(0x181C, Memory::kIndices);
    feed(0x1820, 0);
    feed(0x1808, 8);
    // The top byte holds the count minus one and the low bits the first index: 3 << 24 is four
    // indices from index 0.
    feed(0x1824, 3u << 24);
    feed(0x1808, 0);
  }
  // One triangle list of n ranges of 255 vertices.
  void draw_many(uint32_t n) {
    // 255 is a multiple of 3, so no triangle straddles two ranges. With n = 157 the last range
    // starts at 156 * 255 = 39780 and the draw has 40035 vertices.
    feed(0x1808, 5);
    for (uint32_t r = 0; r < n; r++) feed(0x1814, (254u << 24) | (r * 255));
    feed(0x1808, 0);
  }
  // Two draws are needed: with the cache on, the second would leave a stored entry. The outcome
  // check shows that the draws still execute without the cache.
  void expect_off(const char* variable) {
    setenv(variable, "0", 1);
    start();
    tw_stderr_watch err;
    draw_quad();
    draw_quad();
    EXPECT_NE(err.stop().find("[vcache] vertex cache: off (LD_VTX_CACHE=0, RSX_A010_GEOM set, or no write watch)\n"),
              std::string::npos);
    EXPECT_EQ(ld_vcache_entries(), 0u);
    EXPECT_STREQ(ld_last_outcome, "execute");
  }
  std::vector<int> pixel(uint32_t x, uint32_t y) { return tw_draw::surface_pixel(dir_, 0, x, y); }
  // A white quad drawn twice: stored; its entry.
  LdVertexCacheEntry* stored_quad() {
    start();
    quad(1, 1, 1);
    draw_quad();
    draw_quad();
    return ld_vcache_last_entry();
  }
  fs::path dir_;
  Memory mem_;
};

TEST_F(LiveVertexCache, a_draw_is_stored_at_its_second_sighting_and_served_from_its_third_with_the_same_pixels) {
  start();
  quad(1, 0.5f, 0);
  tw_stderr_watch err;
  draw_quad();
  EXPECT_NE(err.stop().find("[vcache] vertex cache: on (LD_VTX_CACHE=0 turns it off)\n"), std::string::npos);
  EXPECT_EQ(ld_vc_stats.miss_new, 1u);
  EXPECT_EQ(ld_vc_stats.stored, 0u);
  draw_quad();
  EXPECT_EQ(ld_vc_stats.miss_admit, 1u);
  EXPECT_EQ(ld_vc_stats.stored, 1u);
  std::vector<int> fetched = pixel(16, 32);
  ASSERT_EQ(fetched, std::vector<int>({255, 128, 0}));
  // Clears the target so that the pixels read next can only come from the third draw.
  tw_draw::clear(0);
  uint64_t exec = ld_draw_stats.exec;
  draw_quad();
  EXPECT_EQ(ld_vc_stats.hits, 1u);
  EXPECT_EQ(ld_vc_stats.hit_vertices, 4u);
  // A hit replaces the vertex fetch, not the draw, so the executed count still goes up.
  EXPECT_EQ(ld_draw_stats.exec, exec + 1);
  EXPECT_EQ(pixel(16, 32), fetched);
  EXPECT_EQ(pixel(48, 32), std::vector<int>({0, 0, 0}));
  EXPECT_EQ(ld_vcache_entries(), 1u);
}

TEST_F(LiveVertexCache, one_byte_written_in_a_source_array_or_the_index_range_makes_a_dirty_miss_and_a_new_store) {
  start();
  quad(1, 1, 1);
  struct Case {
    const char* name;
    uint32_t offset;  // in the draw's memory
    bool dirty;
  } cases[] = {
      {"position array", Memory::kPositions + 20, true},
      {"colour array", Memory::kColours + 63, true},
      {"index range", Memory::kIndices + 15, true},
      {"a page no source touches", Memory::kColours + 0x8000, false},
  };
  draw_quad();
  draw_quad();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters run on through all the cases, so each case compares with the values at its
    // start.
    uint64_t dirty = ld_vc_stats.miss_dirty, stored = ld_vc_stats.stored, hits = ld_vc_stats.hits;
    // volatile keeps the compiler from dropping the self-assignment, which must reach memory for
    // the watch to see it.
    volatile uint8_t* p = mem_.data() + c.offset;
    *p = *p;  // the same value: a write all the same
    draw_quad();
    EXPECT_EQ(ld_vc_stats.miss_dirty, dirty + (c.dirty ? 1 : 0));
    EXPECT_EQ(ld_vc_stats.stored, stored + (c.dirty ? 1 : 0));
    EXPECT_EQ(ld_vc_stats.hits, hits + (c.dirty ? 0 : 1));
    draw_quad();  // stored again: a hit
    // After a write the first draw misses and stores at once, and the second hits: one hit.
    // Without a relevant write both draws hit: two.
    EXPECT_EQ(ld_vc_stats.hits, hits + (c.dirty ? 1 : 2));
  }
  // A changed colour is drawn, not the kept one.
  tw_draw::colours(&mem_, 4, 0, 0, 1);
  draw_quad();
  EXPECT_EQ(pixel(16, 32), std::vector<int>({0, 0, 255}));
}

TEST_F(LiveVertexCache, a_change_of_the_io_mapping_is_a_map_miss) {
  stored_quad();
  // No source byte is written here; the changed mapping alone must make the kept entry unusable.
  // The next draw stores again without a second sighting, hence stored = 2.
  cellGcm_syscall_iomap(0x03000000, 0x00A00000, 1u << 20);
  draw_quad();
  EXPECT_EQ(ld_vc_stats.miss_map, 1u);
  EXPECT_EQ(ld_vc_stats.stored, 2u);
  draw_quad();
  EXPECT_EQ(ld_vc_stats.hits, 1u);
}

TEST_F(LiveVertexCache, sources_in_more_than_48_one_mib_pieces_are_never_stored) {
  start();
  struct Case {
    // The array starts on a MiB boundary. Far vertex 20000 ends about 4.9 MiB in, which touches 5
    // pieces; 200000 ends about 48.6 MiB in, which touches 49, one over the limit.
    uint32_t far;  // the far vertex of a stride-255 position array
    bool stored;
  } cases[] = {{20000, true}, {200000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.far);
    // The reset clears the counters as well as the entries, so the checks below use absolute
    // numbers.
    ld_vcache_reset();
    const uint32_t at = 0x100000;
    for (uint32_t v : {0u, 1u, 2u, c.far, c.far + 1, c.far + 2}) {
      // Bits 0 and 1 of the vertex number choose the corner. Both far values are multiples of 4,
      // so the far triangle has the same corners as the near one.
      float x = v & 1 ? 1.0f : -1.0f, y = v & 2 ? 1.0f : -1.0f;
      mem_.put_float(at + v * 255, x), mem_.put_float(at + v * 255 + 4, y);
      mem_.put_float(at + v * 255 + 8, 0), mem_.put_float(at + v * 255 + 12, 1);
    }
    feed(0x1680, at);
    // Four float components with a stride of 255 bytes, which spreads a few vertices over many
    // MiB.
    feed(0x1740, 2 | (4 << 4) | (255 << 8));
    for (int i = 0; i < 2; i++) tw_draw::draw_indexed(&mem_, 5, {0, 1, 2, c.far, c.far + 1, c.far + 2});
    EXPECT_STREQ(ld_last_outcome, "execute");
    EXPECT_EQ(ld_vc_stats.stored, c.stored ? 1u : 0u);
    EXPECT_EQ(ld_vc_stats.uncacheable, c.stored ? 0u : 1u);
  }
}

TEST_F(LiveVertexCache, a_long_index_list_in_many_256_index_ranges_is_one_piece) {
  start();
  quad(1, 1, 1);
  // 60 ranges of 6 indices each, one after the other: more ranges than pieces allowed.
  for (uint32_t i = 0; i < 360; i++) mem_.put_be(Memory::kIndices + 4 * i, i % 4);
  // The three passes are the first sighting, the store and the hit. Were each range a piece of its
  // own, 60 would exceed 48 and nothing would be stored.
  for (int sighting = 0; sighting < 3; sighting++) {
    feed(0x181C, Memory::kIndices);
    feed(0x1820, 0);
    feed(0x1808, 5);
    for (uint32_t r = 0; r < 60; r++) feed(0x1824, (5u << 24) | (6 * r));
    feed(0x1808, 0);
  }
  EXPECT_EQ(ld_vc_stats.uncacheable, 0u);
  EXPECT_EQ(ld_vc_stats.stored, 1u);
  EXPECT_EQ(ld_vc_stats.hits, 1u);
  ASSERT_NE(ld_vcache_last_entry(), nullptr);
  EXPECT_EQ(ld_vcache_last_entry()->index_count, 360u);
}

TEST_F(LiveVertexCache, unused_entries_leave_after_121_or_3601_frames_and_stored_data_over_the_budget) {
  start();
  quad(1, 1, 1);
  struct Case {
    const char* name;
    int sightings;
    uint32_t frames;
    bool kept;
  } cases[] = {
      {"seen, 120 frames", 1, 120, true},   {"seen, 121 frames", 1, 121, false},
      {"stored, 3600 frames", 2, 3600, true}, {"stored, 3601 frames", 2, 3601, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ld_vcache_reset();
    for (int i = 0; i < c.sightings; i++) draw_quad();
    // Moves the frame counter directly instead of presenting thousands of frames.
    ld_frame_counter += c.frames;
    tw_draw::draw_arrays(5, 0, 3);  // another key: its lookup evicts
    EXPECT_EQ(ld_vcache_entries(), c.kept ? 2u : 1u);
    // Only entries that held stored data count as evicted; one that was merely seen leaves without
    // being counted.
    EXPECT_EQ(ld_vc_stats.evicted, c.sightings == 2 && !c.kept ? 1u : 0u);
  }
  // 40035 vertices of 32 bytes are more than a budget of 1 MiB; 0 means 1024 MiB.
  for (const char* mb : {"1", "0"}) {
    SCOPED_TRACE(mb);
    setenv("LD_VTX_CACHE_MB", mb, 1);
    env_cache_reset();
    ld_vcache_reset();
    // 157 * 255 * 32 = 1281120 bytes against 1048576 for 1 MiB, so the draw is stored and then
    // evicted at once under the small budget.
    for (int i = 0; i < 2; i++) draw_many(157);
    EXPECT_EQ(ld_vc_stats.stored, 1u);
    EXPECT_EQ(ld_vc_stats.evicted, std::string(mb) == "1" ? 1u : 0u);
    EXPECT_EQ(ld_vcache_stored_bytes() > (1u << 20), std::string(mb) == "0");
  }
}

TEST_F(LiveVertexCache, a_verification_compares_with_a_fresh_fetch_and_refreshes_data_that_differs) {
  LdVertexCacheEntry* e = stored_quad();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->stored, 1u);
  // The frame at which a clean lookup verifies instead of trusting the watch.
  uint32_t f = ld_frame_counter + 1;
  while ((uint32_t(e->key) + f) & 0x7F) f++;
  // Verification falls on frames where the low 7 bits of key plus frame are 0, once in 128 frames.
  // For a key ending in 0x10 that is a frame whose low 7 bits are 0x70.
  ld_frame_counter = f;
  draw_quad();
  EXPECT_EQ(ld_vc_stats.miss_verify, 1u);
  EXPECT_EQ(ld_vc_stats.verified, 1u);
  EXPECT_EQ(ld_vc_stats.vc_miss, 0u);
  // Kept bytes that no longer match what the guest holds (a write the watch missed).
  e->vertices[3] ^= 0x40;
  // The next verification frame for the same key, and far fewer frames than would evict a stored
  // entry.
  ld_frame_counter = f + 128;
  tw_stderr_watch err;
  draw_quad();
  std::string out = err.stop();
  EXPECT_EQ(ld_vc_stats.vc_miss, 1u);
  EXPECT_NE(out.find("frame=" + std::to_string(f + 128) + " verts=4 tri=6: kept data differed, refreshed\n"),
            std::string::npos)
      << out;
  e = ld_vcache_last_entry();
  ASSERT_NE(e, nullptr);
  draw_quad();  // same frame as the refresh: trusted
  EXPECT_EQ(pixel(16, 32), std::vector<int>({255, 255, 255}));
}

TEST_F(LiveVertexCache, a_hit_without_indices_drops_as_degenerate) {
  LdVertexCacheEntry* e = stored_quad();
  ASSERT_NE(e, nullptr);
  // Empties the kept entry by hand. The lookup still counts as a hit, and the draw is dropped
  // after it.
  e->index_count = 0;
  uint64_t degen = ld_draw_stats.degen;
  draw_quad();
  EXPECT_EQ(ld_vc_stats.hits, 1u);
  EXPECT_EQ(ld_draw_stats.degen, degen + 1);
}

// A clock that moves only when a test adds to it, so the 5-second windows end exactly where the
// test wants. Both tests that use it only move it forward.
int64_t g_ticks = 1;
int64_t test_ticks() { return g_ticks; }

TEST_F(LiveVertexCache, the_5_second_report_counts_hits_and_misses_of_its_window) {
  stored_quad();
  ld_clock_ticks = test_ticks;
  // Drops the entry and the counts from stored_quad(), so the window holds only the three draws
  // below: one new, one admit, one hit, which gives 33.3%.
  ld_vcache_reset();
  draw_quad();  // new: the clock starts
  draw_quad();  // admit, stored
  draw_quad();  // hit
  g_ticks += 5 * host_perf_frequency();
  tw_stderr_watch err;
  // This draw finds the 5 seconds over and prints the report for the draws before it; its own hit
  // goes to the next window.
  draw_quad();
  std::string out = err.stop();
  // The clock is a global pointer, so the real one is put back for later tests.
  ld_clock_ticks = host_perf_counter;
  EXPECT_NE(out.find("[vcache] last 5 s: hits=1 (33.3%, 4 verts/frame) misses: new=1 admit=1 dirty=0 map=0 verify=0 "
                     "uncacheable=0 | stored=1 evicted=0 verified=0 vc-miss=0 | 0.0 MB, 1 keys | lookup "),
            std::string::npos)
      << out;
  EXPECT_EQ(ld_vc_stats.hits, 1u);  // the next window's
}

TEST_F(LiveVertexCache, the_reuse_statistics_class_every_fetched_draw) {
  // With the cache off every draw is fetched, and the statistics class fetched draws.
  setenv("LD_VTX_CACHE", "0", 1);
  setenv("LD_VTX_REUSE_STATS", "1", 1);
  start();
  quad(1, 1, 1);
  ld_clock_ticks = test_ticks;
  draw_quad();  // new
  draw_quad();  // the same sources, unwritten: a hit in the same frame
  volatile uint8_t* p = mem_.data() + Memory::kColours;
  *p = *p;      // written, the same bytes: dirty with the same output
  draw_quad();
  g_ticks += 5 * host_perf_frequency();
  tw_stderr_watch err;
  // Triggers the report without being in it: three draws of 4 vertices give verts/f=12, and one
  // draw in each class gives 33% three times.
  draw_quad();
  std::string out = err.stop();
  ld_clock_ticks = host_perf_counter;
  // TearDown does not clear this variable, so the test does it itself.
  unsetenv("LD_VTX_REUSE_STATS");
  EXPECT_NE(out.find("[vreuse] frames=1 groups/f=3 verts/f=12 | hit 33/33 (same frame 33/33) dirty 33/33 (same out 33) "
                     "new 33/33 (out seen 0/0) nosrc 0/0 (same out 0) inline 0/0 | false hits 0 | fetch "),
            std::string::npos)
      << out;
}

TEST_F(LiveVertexCache, the_cache_stays_off_when_switched_off) { expect_off("LD_VTX_CACHE"); }
// Without the watch a write to a source would go unnoticed, so this switch must turn the vertex
// cache off as well.
TEST_F(LiveVertexCache, the_cache_stays_off_without_the_write_watch) { expect_off("LD_TEX_WRITE_WATCH"); }

}  // namespace
