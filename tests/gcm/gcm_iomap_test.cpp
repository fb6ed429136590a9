// The IO map of the graphics library: address-to-offset conversion with its
// auto-map, the map and unmap calls, the resolvers, the SPU DMA ring, init and
// terminate; on a real guest space, through the firmware rows.
#include <gtest/gtest.h>

#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "spu/spu_services.h"
#include "tests/gcm/gcm_test_util.h"

using namespace gcm_test;

namespace {

// Drives the two page tables, guest page to IO page and IO page to guest page, together with the
// list of mapping rows in gcm_state and the generation counter. Both tables work in 1 MiB pages,
// so a row holds an address shifted right by 20. Tests usually call init, which maps the window at
// IO page 0, then map, convert or unmap through the firmware entries or the functions behind them.
// They then compare rows, counts and snapshots. Many steps build on mappings made earlier in the
// same test, so their order matters.
constexpr uint32_t kOut = 0x00090000;
constexpr uint32_t kWindow = 0x30000000;  // the IO window of init: IO offset 0, 1 MiB
// Results of call are 64 bits wide, so the 32-bit error codes go through sext before they are
// compared.
constexpr uint64_t kValue = sext(0x80210003), kAlign = sext(0x80210004), kMapped = sext(0x80210005),
                   kNoTable = sext(0x80210001), kFailure = sext(0x802100FF);

struct GcmIoMap : ::testing::Test {
  void SetUp() override { setup(); }
  // ASSERT_EQ returns only from this helper: if init fails, the test is marked failed but its body
  // still runs on.
  void init() { ASSERT_EQ(call("cellGcmInit", {0x10000, 0x100000, kWindow}), 0u); }
  // AddressToOffset: the answer, and the offset it wrote.
  std::pair<uint64_t, uint32_t> a2o(uint32_t ea) {
    // The marker shows that a failed conversion really writes 0 to the offset, rather than leaving
    // the word alone.
    guest_write32(kOut, 0xAAAAAAAA);
    uint64_t r = call("cellGcmAddressToOffset", {ea, kOut});
    return {r, guest_read32(kOut)};
  }
};

// With row 1 at 0, offset 0x00100010 converts to guest page 0 plus 0x10, which is 0x10. Once init
// fills the rows with kGcmUnmapped, the same conversion gives 0.
TEST_F(GcmIoMap, page_tables_hold_0_until_the_first_init_then_0xFFFF) {
  EXPECT_EQ(io_row(1), 0u);
  // A row of 0 counts as mapped for the method handler's conversion, not for the resolvers.
  EXPECT_EQ(gcm_io_to_ea_addr(0x00100010), 0x00000010u);
  EXPECT_EQ(cellGcmResolveIO(0x00100010), 0u);
  EXPECT_EQ(cellGcmResolveLocated(0, 0x00100010), 0x00100010u);  // taken as local; no local base yet
  init();
  EXPECT_EQ(io_row(1), kGcmUnmapped);
  EXPECT_EQ(ea_row(5), kGcmUnmapped);
  EXPECT_EQ(gcm_io_to_ea_addr(0x00100010), 0u);
  // The init window sits at IO page 0, which only gcm_io_to_ea_addr sees.
  EXPECT_EQ(io_row(0), kWindow >> 20);
  EXPECT_EQ(gcm_io_to_ea_addr(0x00000040), kWindow + 0x40);
  EXPECT_EQ(ea_row(kWindow >> 20), 0u);
}

TEST_F(GcmIoMap, address_to_offset_converts_each_kind_of_address) {
  init();
  struct {
    const char* what;
    uint32_t ea;
    uint64_t want;
    uint32_t offset;
  } cases[] = {
      {"local memory", 0xC0100010, 0, 0x00100010},
      {"the init window", kWindow + 0x10, 0, 0x00000010},
      {"page 0 is refused", 0x00000100, kValue, 0},
      {"past local memory", 0xD0000000, kFailure, 0},
      {"main memory is auto-mapped to IO page 1", 0x00500020, 0, 0x00100020},
      {"the same page again", 0x005FFFF0, 0, 0x001FFFF0},
      {"the next page takes IO page 2", 0x00600000, 0, 0x00200000},
  };
  // The cases share one table, so order counts. 0x00500020 lies in guest page 5, which takes IO
  // page 1 and gives 0x00100020; 0x005FFFF0 then reuses that page, and 0x00600000 takes IO page 2.
  for (const auto& c : cases) {
    auto [r, off] = a2o(c.ea);
    EXPECT_EQ(r, c.want) << c.what;
    EXPECT_EQ(off, c.offset) << c.what;
  }
  // Guest page 5 is mapped by now, so the missing out pointer is the only reason left for refusal.
  EXPECT_EQ(call("cellGcmAddressToOffset", {0x00500000, 0}), kValue);
  EXPECT_EQ(gcm_state.io_map_count, 3);  // the window and two auto-maps
  // Row 0 is the init window. An auto-map records the whole page, so the row starts at 0x00500000
  // and not at the 0x00500020 that was asked for.
  EXPECT_EQ(gcm_state.io_maps[1].ea, 0x00500000u);
  EXPECT_EQ(gcm_state.io_maps[1].io, 0x00100000u);
  EXPECT_EQ(gcm_state.io_maps[1].size, 0x100000u);
  EXPECT_EQ(call("cellGcmResolveIO", {0x00100020}), 0x00500020u);
  EXPECT_EQ(call("cellGcmResolveLocated", {0, 0x00200004}), 0x00600004u);
  // Location 1 goes straight to local memory, 0xC0000000 plus the offset, even though IO page 2 is
  // mapped.
  EXPECT_EQ(call("cellGcmResolveLocated", {1, 0x00200004}), 0xC0200004u);
  EXPECT_EQ(call("cellGcmResolveLocated", {0, 0x00300000}), 0xC0300000u);  // unmapped: a local offset
}

// An offset alone is ambiguous: 0x00100000 stands for guest address 0x00500000 through IO page 1,
// and also for 0xC0100000 in local memory. Converting a local address marks its page, and
// cellGcmResolveOffset follows that mark from then on. cellGcmResolveLocated is given the location
// and so ignores it.
TEST_F(GcmIoMap, a_page_converted_from_local_memory_stays_local_for_resolve_offset) {
  init();
  EXPECT_EQ(a2o(0x00500000).second, 0x00100000u);  // IO page 1 now maps main memory
  EXPECT_EQ(cellGcmResolveOffset(0x00100040), 0x00500040u);
  EXPECT_EQ(a2o(0xC0100000).second, 0x00100000u);  // the same offset from local memory
  EXPECT_EQ(cellGcmResolveOffset(0x00100040), 0xC0100040u);
  EXPECT_EQ(call("cellGcmResolveOffset", {0x00100040}), 0xC0100040u);
  EXPECT_EQ(cellGcmResolveLocated(0, 0x00100040), 0x00500040u);  // the located form is told
}

TEST_F(GcmIoMap, auto_map_fails_when_io_pages_1_to_255_are_taken) {
  init();
  // One mapping of 255 MiB from IO page 1 fills the pages auto-map may choose from; page 0 already
  // belongs to the window.
  ASSERT_EQ(call("cellGcmMapEaIoAddress", {0x40000000, 0x00100000, 255u << 20}), 0u);
  tables_snapshot before = snapshot();
  auto [r, off] = a2o(0x00500000);
  EXPECT_EQ(r, kFailure);
  EXPECT_EQ(off, 0u);
  EXPECT_TRUE(snapshot() == before);
}

TEST_F(GcmIoMap, auto_map_without_a_free_row_keeps_the_table_entries) {
  init();
  // 511 more rows, all at IO pages above 255 so that pages 1-255 stay free.
  for (uint32_t i = 0; i < 511; i++)
    ASSERT_EQ(call("cellGcmMapEaIoAddress", {0x40000000 + (i << 20), 0x10000000 + (i << 20), 0x100000}), 0u) << i;
  // The window's row and the 511 new ones fill the list. The new rows sit at IO pages 256 to 766,
  // which the plain map call accepts.
  EXPECT_EQ(gcm_state.io_map_count, 512);
  auto [r, off] = a2o(0x00500010);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(off, 0x00100010u);
  // Conversion depends on the page tables and not on the row list, so the auto-map still succeeds:
  // both entries are written and the count stays at 512.
  EXPECT_EQ(ea_row(5), 1u);
  EXPECT_EQ(io_row(1), 5u);
  EXPECT_EQ(gcm_state.io_map_count, 512);
}

TEST_F(GcmIoMap, failed_conversions_before_init_and_with_the_failure_switch) {
  setenv("A2O_FAILDBG", "1", 1);
  env_cache_reset();
  testing::internal::CaptureStderr();
  auto [r, off] = a2o(0x00500000);  // tables 0 before init: page 0 "mapped"
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(off, 0u);
  init();
  // The failing address is tried only after init, when unmapped rows hold kGcmUnmapped; while they
  // held 0, the conversion above counted as a success.
  a2o(0xE0000000);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[A2O] FAILED ea=0xE0000000 (not in local or IO space)\n"), std::string::npos) << err;
}

TEST_F(GcmIoMap, map_main_memory_finds_a_run_of_free_pages_and_maps_page_by_page) {
  init();
  // Guest pages 0x10 to 0x17 land on IO pages 1 to 8, the first free run after the window. The
  // entries one past each end are checked below, so a run that is a page too long would show.
  ASSERT_EQ(call("cellGcmMapMainMemory", {0x01000000, 8u << 20, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x00100000u);
  for (uint32_t k = 0; k < 8; k++) {
    EXPECT_EQ(ea_row(0x10 + k), 1 + k);
    EXPECT_EQ(io_row(1 + k), 0x10 + k);
  }
  EXPECT_EQ(ea_row(0x18), kGcmUnmapped);
  EXPECT_EQ(io_row(9), kGcmUnmapped);
  ASSERT_EQ(call("cellGcmMapMainMemory", {0x02000000, 1u << 20, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x00900000u);
  // Ten pages are in use by now: one for the window, eight for the first mapping and one for the
  // second.
  EXPECT_EQ(call("cellGcmGetMaxIoMapSize"), 0x10000000u - (10u << 20));
}

TEST_F(GcmIoMap, map_main_memory_refusals) {
  EXPECT_EQ(call("cellGcmMapMainMemory", {0x01000000, 1u << 20, kOut}), kNoTable);  // before init
  init();
  tables_snapshot before = snapshot();
  // Each case breaks a single rule, so its code belongs to that rule. A size of 0 counts as an
  // alignment error, not as a bad value.
  struct {
    const char* what;
    uint32_t ea, size, out;
    uint64_t want;
  } cases[] = {
      {"no out pointer", 0x01000000, 1u << 20, 0, kValue},
      {"size 0", 0x01000000, 0, kOut, kAlign},
      {"size not whole MiB", 0x01000000, 0x180000, kOut, kAlign},
      {"ea not aligned", 0x01080000, 1u << 20, kOut, kAlign},
      {"ea runs past 4 GiB", 0xFFF00000, 2u << 20, kOut, kValue},
  };
  for (const auto& c : cases) EXPECT_EQ(call("cellGcmMapMainMemory", {c.ea, c.size, c.out}), c.want) << c.what;
  EXPECT_TRUE(snapshot() == before);
  // No run of 256 free pages among 1-255; the high water covers the row it had taken.
  EXPECT_EQ(gcm_state.io_map_high_water, 1);
  EXPECT_EQ(call("cellGcmMapMainMemory", {0x01000000, 256u << 20, kOut}), kNoTable);
  // The high water moves although the mapping failed and the count did not. The snapshot
  // comparison does not notice this, so it is checked by itself.
  EXPECT_EQ(gcm_state.io_map_high_water, 2);
  EXPECT_EQ(gcm_state.io_map_count, 1);
  EXPECT_TRUE(snapshot() == before);
}

TEST_F(GcmIoMap, map_ea_io_address_and_its_flags_variant_check_in_order) {
  init();
  // Two pages from guest page 0x10 and IO page 4, so the second pair is 0x11 and 5. The overlap
  // cases below aim at exactly that pair.
  ASSERT_EQ(call("cellGcmMapEaIoAddress", {0x01000000, 0x00400000, 2u << 20}), 0u);
  EXPECT_EQ(ea_row(0x11), 5u);
  EXPECT_EQ(io_row(5), 0x11u);
  // IO page 8 is free here, so the refusal comes from the guest range alone.
  EXPECT_EQ(call("cellGcmMapEaIoAddress", {0x01000000, 0x00800000, 1u << 20}), kMapped);
  struct {
    const char* what;
    uint32_t ea, io, size, flags;
    uint64_t want;
  } cases[] = {
      {"flags other than 2, before alignment", 0x01080000, 0, 1u << 20, 1, kValue},
      {"size 0", 0x02000000, 0x00800000, 0, 2, kAlign},
      {"io not aligned", 0x02000000, 0x00880000, 1u << 20, 2, kAlign},
      {"ea runs past 4 GiB", 0xFFF00000, 0x00800000, 2u << 20, 2, kValue},
      {"io runs past 256 MiB", 0x02000000, 0x0FF00000, 2u << 20, 2, kValue},
      {"overlapping IO range", 0x02000000, 0x00500000, 1u << 20, 2, kMapped},
      {"overlapping guest range", 0x01100000, 0x00800000, 1u << 20, 2, kMapped},
      {"a fresh range", 0x02000000, 0x00800000, 1u << 20, 2, 0},
  };
  // The first case breaks two rules, flags and alignment, and its kValue shows that flags are
  // tested first. The last case maps IO page 8, which earlier cases named and were refused, so it
  // also shows that they left the page free.
  for (const auto& c : cases)
    EXPECT_EQ(call("cellGcmMapEaIoAddressWithFlags", {c.ea, c.io, c.size, c.flags}), c.want) << c.what;
  EXPECT_EQ(ea_row(0x20), 8u);
  // The plain form does not test IO overlap.
  EXPECT_EQ(call("cellGcmMapEaIoAddress", {0x03000000, 0x00500000, 1u << 20}), 0u);
}

TEST_F(GcmIoMap, unmapping_an_auto_mapped_page_frees_only_its_rows) {
  init();
  a2o(0x00500000);
  a2o(0x00600000);
  uint32_t gen = cellGcm_iomap_generation();
  // Unmapping works from either side: by guest address here, by IO offset further down. Both clear
  // the entries in both tables and remove the row, which is why a second try fails.
  EXPECT_EQ(call("cellGcmUnmapEaIoAddress", {0x00500000}), 0u);
  EXPECT_EQ(cellGcm_iomap_generation(), gen + 1);
  EXPECT_EQ(ea_row(5), kGcmUnmapped);
  EXPECT_EQ(io_row(1), kGcmUnmapped);
  EXPECT_EQ(ea_row(6), 2u);
  EXPECT_EQ(io_row(2), 6u);
  EXPECT_EQ(call("cellGcmUnmapEaIoAddress", {0x00500000}), kFailure);
  EXPECT_EQ(call("cellGcmUnmapIoAddress", {0x00200000}), 0u);
  EXPECT_EQ(io_row(2), kGcmUnmapped);
  EXPECT_EQ(call("cellGcmUnmapIoAddress", {0x00200000}), kFailure);
  // Only the init window's row is left.
  EXPECT_EQ(gcm_state.io_map_count, 1);
  // The freed page is the next auto-map's.
  EXPECT_EQ(a2o(0x00700000).second, 0x00100000u);
}

TEST_F(GcmIoMap, the_generation_moves_before_every_table_edit_and_only_then) {
  init();
  uint32_t g = cellGcm_iomap_generation();
  struct {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture; they can use kOut because it is a
    // namespace-scope constant.
    void (*edit)();
    uint32_t bump;
  } steps[] = {
      {"auto-map", [] { call("cellGcmAddressToOffset", {0x00500000, kOut}); }, 1},
      {"conversion of a mapped page", [] { call("cellGcmAddressToOffset", {0x00500004, kOut}); }, 0},
      {"map", [] { call("cellGcmMapEaIoAddress", {0x01000000, 0x00800000, 1u << 20}); }, 1},
      {"main memory", [] { call("cellGcmMapMainMemory", {0x02000000, 1u << 20, kOut}); }, 1},
      {"unmap", [] { call("cellGcmUnmapIoAddress", {0x00800000}); }, 1},
      {"sys_rsx map", [] { cellGcm_syscall_iomap(0x03000000, 0x00A00000, 1u << 20); }, 1},
      {"sys_rsx unmap", [] { cellGcm_syscall_iounmap(0x00A00000, 1u << 20); }, 1},
      {"sys_rsx unmap of an unmapped page", [] { cellGcm_syscall_iounmap(0x00A00000, 1u << 20); }, 0},
      {"terminate", [] { call("cellGcmTerminate"); }, 0},
  };
  // The steps lean on each other: the second converts the page that the first mapped, and the
  // repeated sys_rsx unmap finds the page already cleared. Terminate resets the tables yet leaves
  // the counter alone.
  for (const auto& s : steps) {
    s.edit();
    EXPECT_EQ(cellGcm_iomap_generation(), g + s.bump) << s.what;
    // Reading the counter again keeps one wrong step from failing those after it.
    g = cellGcm_iomap_generation();
  }
  EXPECT_EQ(call("cellGcm_iomap_generation"), g);
}

// The ranges are chosen so that 32-bit sums wrap: 0xFFF00000 + 0x00200000 becomes 0x00100000,
// which looks like a small, valid end. The sys_rsx and page-run calls have no result to check
// here, so unchanged tables and an unchanged generation are the evidence. The latter also shows
// that a refusal comes before the counter moves.
TEST_F(GcmIoMap, hostile_ranges_leave_both_tables_and_the_rows_as_they_were) {
  init();
  a2o(0x00500000);
  tables_snapshot before = snapshot();
  uint32_t gen = cellGcm_iomap_generation(), io_size = gcm_state.config.io_size;
  struct {
    const char* what;
    void (*map)();
  } cases[] = {
      {"main memory a page below 4 GiB",
       [] { EXPECT_EQ(call("cellGcmMapMainMemory", {0xFFF00000, 2u << 20, kOut}), kValue); }},
      {"ea a page below 4 GiB",
       [] { EXPECT_EQ(call("cellGcmMapEaIoAddress", {0xFFF00000, 0x00800000, 2u << 20}), kValue); }},
      {"io a page below 4 GiB",
       [] { EXPECT_EQ(call("cellGcmMapEaIoAddress", {0x01000000, 0xFFF00000, 2u << 20}), kValue); }},
      {"flags variant", [] { EXPECT_EQ(call("cellGcmMapEaIoAddressWithFlags", {0xFFF00000, 0, 2u << 20, 2}), kValue); }},
      {"sys_rsx map, ea", [] { cellGcm_syscall_iomap(0xFFF00000, 0x00800000, 2u << 20); }},
      {"sys_rsx map, io", [] { cellGcm_syscall_iomap(0x01000000, 0xFFF00000, 2u << 20); }},
      {"sys_rsx map, huge size", [] { cellGcm_syscall_iomap(0x01000000, 0x00800000, 0xFFFFFFFF); }},
      {"page run", [] { gcm_map_pages(0x01000000, 0xFFE00000, 0xFFFFFFFF); }},
      {"sys_rsx unmap of an unmapped page, huge size", [] { cellGcm_syscall_iounmap(0x0F000000, 0xFFFFFFFF); }},
  };
  for (const auto& c : cases) {
    c.map();
    EXPECT_TRUE(snapshot() == before) << c.what;
    EXPECT_EQ(cellGcm_iomap_generation(), gen) << c.what;
  }
  EXPECT_EQ(gcm_state.config.io_size, io_size);
}

// Here the first IO page is mapped, unlike the huge unmap in the previous test, so clearing does
// start. It runs from IO page 255 and guest page 4095 together and has to stop at the end of each
// table. The guest side has just one row left.
TEST_F(GcmIoMap, a_huge_unmap_clears_rows_up_to_the_last_only) {
  init();
  cellGcm_syscall_iomap(0xFFF00000, 0x0FF00000, 1u << 20);  // the last guest page at IO page 255
  // A mapping below both starting points, at guest page 5 and IO page 1, which has to survive the
  // unmap.
  a2o(0x00500000);
  ASSERT_EQ(ea_row(4095), 255u);
  tables_snapshot before = snapshot();
  cellGcm_syscall_iounmap(0x0FF00000, 0xFFFFFFFF);
  tables_snapshot after = snapshot();
  EXPECT_EQ(after.ea[4095], kGcmUnmapped);
  for (uint32_t p = 255; p < kGcmPages; p++) EXPECT_EQ(after.io[p], kGcmUnmapped) << p;
  // Nothing below: the other table's rows and the earlier pages are untouched.
  for (uint32_t p = 0; p < 4095; p++) ASSERT_EQ(after.ea[p], before.ea[p]) << p;
  for (uint32_t p = 0; p < 255; p++) ASSERT_EQ(after.io[p], before.io[p]) << p;
  EXPECT_EQ(gcm_state.io_map_count, before.count);  // the row itself stays
}

// A window from 0xFFF00000 of 2 MiB would end 1 MiB past 4 GiB. Init maps no part of it, not even
// the first page, and reports this on stderr while still returning 0. The configured IO size
// becomes 0.
TEST_F(GcmIoMap, init_with_a_window_past_4_gib_maps_none_and_still_initialises) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("cellGcmInit", {0x10000, 2u << 20, 0xFFF00000}), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not mapped"), std::string::npos) << err;
  EXPECT_TRUE(gcm_state.initialised);
  EXPECT_EQ(gcm_state.io_map_count, 0);
  EXPECT_EQ(ea_row(4095), kGcmUnmapped);
  EXPECT_EQ(io_row(0), kGcmUnmapped);
  EXPECT_EQ(gcm_state.config.io_size, 0u);
}

TEST_F(GcmIoMap, sys_rsx_map_takes_a_row_and_sets_the_default_window_once) {
  init();
  call("cellGcmTerminate");
  init();
  // An IO size of 0 is what lets a sys_rsx map set the default window. Once the first map has made
  // it 2 MiB, the second leaves both values alone.
  gcm_state.config.io_size = 0;
  cellGcm_syscall_iomap(0x04000000, 0x00300000, 2u << 20);
  EXPECT_EQ(gcm_state.config.io_address, 0x04000000u);
  EXPECT_EQ(gcm_state.config.io_size, 2u << 20);
  EXPECT_EQ(gcm_state.io_map_count, 2);
  // Guest pages 0x40 and 0x41 go to IO pages 3 and 4, so this is the second page of the run.
  EXPECT_EQ(io_row(4), 0x41u);
  cellGcm_syscall_iomap(0x05000000, 0x00500000, 1u << 20);
  EXPECT_EQ(gcm_state.config.io_address, 0x04000000u);
  // The unmap leaves the row: sys_rsx owns no rows.
  cellGcm_syscall_iounmap(0x00300000, 2u << 20);
  EXPECT_EQ(io_row(3), kGcmUnmapped);
  EXPECT_EQ(ea_row(0x41), kGcmUnmapped);
  // The window and both sys_rsx maps still have their rows, though one of those maps is gone from
  // the tables.
  EXPECT_EQ(gcm_state.io_map_count, 3);
}

TEST_F(GcmIoMap, spu_dma_writes_into_io_space_merge_in_the_ring) {
  // The hook is empty until init installs it.
  EXPECT_EQ(spu_dma_write_hook, nullptr);
  init();
  ASSERT_EQ(spu_dma_write_hook, gcm_spu_dma_hook);
  spu_dma_write_hook(kWindow + 0x1000, 0x100);
  spu_dma_write_hook(kWindow + 0x1100, 0x100);
  spu_dma_write_hook(kWindow + 0x1200, 0x100);
  // Each write starts where the last one ended, so the entry grows from 0x1100 to 0x1200 to 0x1300
  // and just one slot is used. The index names the next slot to fill.
  EXPECT_EQ(gcm_state.spu_io_ring_index, 1);
  EXPECT_EQ(gcm_state.spu_io_ring[0].io_start, 0x1000u);
  EXPECT_EQ(gcm_state.spu_io_ring[0].io_end, 0x1300u);
  struct {
    const char* what;
    uint32_t ea, size;
  } ignored[] = {
      {"larger than 256 KiB", kWindow + 0x1300, 0x40001},
      {"size 0", kWindow + 0x1300, 0},
      {"outside every mapping", 0x00500000, 0x100},
      {"past the end of its row", kWindow + 0xFFF00, 0x200},
  };
  // The first two cases start at 0x1300, right where the entry ends, so accepting one would merge
  // it and show in io_end or the index. The last case starts inside the window but ends at
  // 0x100100, past its 1 MiB.
  for (const auto& c : ignored) {
    gcm_spu_dma_hook(c.ea, c.size);
    EXPECT_EQ(gcm_state.spu_io_ring_index, 1) << c.what;
    EXPECT_EQ(gcm_state.spu_io_ring[0].io_end, 0x1300u) << c.what;
  }
  // Exactly 256 KiB is still accepted; the ignored case above was one byte larger.
  gcm_spu_dma_hook(kWindow + 0x2000, 0x40000);
  EXPECT_EQ(gcm_state.spu_io_ring_index, 2);
  EXPECT_EQ(gcm_state.spu_io_ring[1].io_start, 0x2000u);
  EXPECT_EQ(gcm_state.spu_io_ring[1].io_end, 0x42000u);
  // Writes of 0x100 bytes set 0x200 apart leave gaps, so none merge. From index 2, the first
  // fourteen fill slots 2 to 15 and the fifteenth overwrites slot 0, leaving the index at 1.
  for (int i = 0; i < 15; i++) gcm_spu_dma_hook(kWindow + 0x80000 + 0x200 * uint32_t(i), 0x100);
  EXPECT_EQ(gcm_state.spu_io_ring_index, 1);  // wrapped
  EXPECT_EQ(gcm_state.spu_io_ring[0].io_start, 0x80000u + 0x200 * 14);
}

TEST_F(GcmIoMap, a_first_spu_write_at_io_offset_0_extends_the_entry_before_the_index) {
  init();
  // The empty ring's entries end at 0, so the write joins the slot before the index.
  gcm_spu_dma_hook(kWindow, 0x100);
  gcm_spu_dma_hook(kWindow + 0x100, 0x80);
  // Both writes extend slot 15, so the index does not move.
  EXPECT_EQ(gcm_state.spu_io_ring_index, 0);
  EXPECT_EQ(gcm_state.spu_io_ring[15].io_start, 0u);
  EXPECT_EQ(gcm_state.spu_io_ring[15].io_end, 0x180u);
}

TEST_F(GcmIoMap, a_second_init_changes_nothing_and_terminate_resets_all_but_the_generation) {
  init();
  a2o(0x00500000);
  call("cellGcmSetDisplayBuffer", {0, 0x100000, 5120, 1280, 720});
  tables_snapshot before = snapshot();
  GcmConfig cfg = gcm_state.config;
  uint32_t gen = cellGcm_iomap_generation();
  testing::internal::CaptureStdout();
  // The size and window differ from the first init, so a partial re-init would show in the tables
  // or the configuration.
  EXPECT_EQ(call("cellGcmInit", {0x10000, 0x200000, 0x31000000}), kFailure);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellGcmSys] WARNING: already initialized\n"), std::string::npos);
  EXPECT_TRUE(snapshot() == before);
  EXPECT_EQ(std::memcmp(&cfg, &gcm_state.config, sizeof cfg), 0);
  EXPECT_EQ(cellGcm_iomap_generation(), gen);

  call("cellGcmTerminate");
  EXPECT_FALSE(gcm_state.initialised);
  EXPECT_EQ(cellGcm_iomap_generation(), gen);
  EXPECT_EQ(gcm_state.config.local_address, 0u);
  EXPECT_EQ(gcm_state.io_map_count, 0);
  EXPECT_EQ(gcm_state.io_map_high_water, 0);
  // Some fields go back to a value other than 0; the page tables likewise return to kGcmUnmapped,
  // not to the zeros they held before the first init.
  EXPECT_EQ(gcm_state.report_dma, 0xFEED0000u);
  EXPECT_EQ(gcm_state.last_flip_time_ns, 0u);
  EXPECT_EQ(cellGcm_display_buffer_count(), 0u);
  EXPECT_EQ(ea_row(5), kGcmUnmapped);
  EXPECT_EQ(io_row(0), kGcmUnmapped);
  // The same arguments that were refused above now succeed. The window spans two pages, so IO page
  // 1 maps guest page 0x311.
  EXPECT_EQ(call("cellGcmInit", {0x10000, 0x200000, 0x31000000}), 0u);
  EXPECT_EQ(io_row(1), 0x311u);
  EXPECT_EQ(gcm_state.config.local_address, 0xC0000000u);
  EXPECT_GT(gcm_state.last_flip_time_ns, 0u);
}

TEST_F(GcmIoMap, io_offset_to_address_and_the_offset_table_copies) {
  init();
  a2o(0x00500000);
  guest_write32(kOut, 0x1234);
  EXPECT_EQ(call("cellGcmIoOffsetToAddress", {0x00100044, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x00500044u);
  EXPECT_EQ(call("cellGcmIoOffsetToAddress", {0x00700000, kOut}), kFailure);
  // A failed lookup overwrites the out word with 0; it held 0x00500044 from the call before.
  EXPECT_EQ(guest_read32(kOut), 0u);
  EXPECT_EQ(call("cellGcmIoOffsetToAddress", {0x00100044, 0}), kValue);

  EXPECT_EQ(call("cellGcmGetOffsetTable", {0}), kValue);
  ASSERT_EQ(call("cellGcmGetOffsetTable", {kOut}), 0u);
  // The out structure receives two guest addresses, the guest-to-IO table first. Rows are 16 bits
  // wide, so the 0x2000 bytes between the two tables hold 4096 of them.
  EXPECT_EQ(guest_read32(kOut), gcm_control_base + 0x3000);
  EXPECT_EQ(guest_read32(kOut + 4), gcm_control_base + 0x5000);
  for (uint32_t p = 0; p < kGcmPages; p++) {
    ASSERT_EQ(guest_read16(gcm_control_base + 0x3000 + 2 * p), ea_row(p)) << p;
    ASSERT_EQ(guest_read16(gcm_control_base + 0x5000 + 2 * p), io_row(p)) << p;
  }
}

TEST_F(GcmIoMap, io_map_size_reservations) {
  init();
  // The 256 MiB IO space less the 1 MiB window.
  EXPECT_EQ(call("cellGcmGetMaxIoMapSize"), 0x0FF00000u);
  EXPECT_EQ(call("cellGcmReserveIoMapSize", {0x0FF00000}), 0u);
  EXPECT_EQ(call("cellGcmReserveIoMapSize", {1}), kFailure);
  EXPECT_EQ(call("cellGcmGetMaxIoMapSize"), 0x0FF00000u);  // reservations are not subtracted
  // One byte more than is reserved is refused outright and not cut down to fit, so the exact
  // amount can still be released afterwards.
  EXPECT_EQ(call("cellGcmUnreserveIoMapSize", {0x0FF00001}), kFailure);
  EXPECT_EQ(call("cellGcmUnreserveIoMapSize", {0x0FF00000}), 0u);
  EXPECT_EQ(gcm_state.reserved_io_size, 0u);
}

TEST_F(GcmIoMap, notify_data_lives_behind_io_page_241) {
  init();
  EXPECT_EQ(call("cellGcmGetNotifyDataAddress", {0}), 0u);
  ASSERT_EQ(call("cellGcmMapEaIoAddress", {0x06000000, 0x0F100000, 1u << 20}), 0u);
  // Entries are 0x40 bytes apart: index 3 gives 0x06000000 + 3 * 0x40 = 0x060000C0. The result is
  // 0 while IO page 241 is unmapped, and also for index 256.
  EXPECT_EQ(call("cellGcmGetNotifyDataAddress", {3}), 0x060000C0u);
  EXPECT_EQ(call("cellGcmGetNotifyDataAddress", {256}), 0u);
}

}  // namespace
