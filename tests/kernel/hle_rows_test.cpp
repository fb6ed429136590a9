// The heap, cellSheap, cellSync, cellSync2, fiber and interrupt rows of the generated
// registration list: their NIDs, their counts, and the way hle_call reaches them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/hle.h"
#include "core/nid.h"
#include "kernel/heap.h"
#include "tests/support/guest_fixture.h"

namespace {
// The library a row belongs to, by its name's prefix; empty for other libraries.
std::string library_of(const std::string& name) {
  auto starts = [&](const char* p) { return name.rfind(p, 0) == 0; };
  if (starts("cellSync2")) return "cellSync2";
  if (starts("cellSync")) return "cellSync";
  if (starts("cellSheap") || starts("sys_heap_") || starts("_sys_heap_") || name == "_sys_malloc" ||
      name == "_sys_memalign" || name == "_sys_free" || name == "_sys_realloc")
    return "heap";
  if (starts("cellFiberPpu") || starts("_cellFiberPpu")) return "cellFiberPpu";
  if (starts("sys_interrupt_")) return "sys_interrupt_";
  return "";
}
}  // namespace

TEST(HleRows, every_row_of_these_libraries_carries_the_nid_of_its_name) {
  std::map<std::string, int> counts;
  for (const hle_generated_row* r = hle_generated_rows; r->name; r++) {
    std::string lib = library_of(r->name);
    if (lib.empty()) continue;
    counts[lib]++;
    EXPECT_EQ(r->nid, nid_from_name(r->name)) << r->name;
    EXPECT_EQ(r->raw, 0) << r->name << " is a main-table row";
  }
  EXPECT_EQ(counts["heap"], 21);
  EXPECT_EQ(counts["cellSync"], 31);
  EXPECT_EQ(counts["cellSync2"], 23);
  EXPECT_EQ(counts["cellFiberPpu"], 13);
  EXPECT_EQ(counts["sys_interrupt_"], 5);
}

TEST(HleRows, hle_call_reaches_each_library_through_the_nid_of_a_name) {
  tw_test_guest_space();
  env_cache_reset();
  hle_tables_reset();
  ppu_hle_register_all();
  const uint32_t stack = 0x18000, out = 0x19000;
  auto sext = [](uint32_t code) { return uint64_t(int64_t(int32_t(code))); };
  struct {
    const char* name;
    uint64_t r3, r4;
    uint64_t want;
  } cases[] = {
      {"_sys_malloc", 1, 0, kGuestHeapBase + 16},
      {"cellSheapQueryMax", 9, out, sext(0x80410401)},  // a second name for the query
      {"cellSyncMutexInitialize", 0, 0, sext(0x80410111)},
      {"cellSync2MutexInit", 0, 0, sext(0x80410151)},
      {"cellFiberPpuYield", 0, 0, sext(0x80760009)},
      {"sys_interrupt_tag_create", 0, 0, sext(CELL_INTR_ENULL_OUT)},
  };
  for (auto& c : cases) {
    ppu_context ctx{};
    ctx.gpr[1] = stack;
    ctx.gpr[3] = c.r3;
    ctx.gpr[4] = c.r4;
    hle_call(nid_from_name(c.name), &ctx);
    EXPECT_EQ(ctx.gpr[3], c.want) << c.name;
  }
  ppu_tb.current = nullptr;
}
