/*
 * Drives the guest memory calls by number through the installed syscall table and compares the
 * resulting addresses, error codes and memory contents with fixed values. A call normally answers
 * twice: a 64-bit return code, and an out-word in guest memory that counts only when the code is
 * zero. The allocators keep state between calls, so the order of calls within a test decides the
 * expected addresses, and reinstalling the memory calls starts that state afresh. An occupancy
 * hook and gcm_control_base add ranges that the address searches must step over. The last test
 * runs the allocators side by side and checks that their ranges stay apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/syscall.h"
#include "gcm/gcm_services.h"
#include "kernel/kernel_services.h"
#include "kernel/memory.h"
#include "tests/support/guest_fixture.h"

namespace {

// Lies below 0x10000000, the lowest address expected from an allocator here, so writing a result
// cannot damage a block under test.
constexpr uint32_t kOut = 0x00200000;  // scratch out-words

struct MemoryCalls : ::testing::Test {
  lv2_syscall_fn* const table = lv2_syscall_table;
  ppu_context ctx{};
  // The hook is cleared here because several tests leave theirs set when they end. Installing the
  // calls then gives the test empty allocation tables.
  void SetUp() override {
    tw_test_guest_space();
    guest_addr_alloc_hook_set(nullptr);
    lv2_install_memory_syscalls(table);
    lv2_install_vm_syscalls(table);
    // A recognisable filler: a call that reports success without writing its out-word yields
    // 0xDEADBEEF, not a plausible address.
    guest_write32(kOut, 0xDEADBEEF);
  }
  // The context is wiped before each call so that registers left by the previous one cannot pass
  // as arguments.
  uint64_t sc(int n, std::initializer_list<uint64_t> args) {
    ctx = {};
    return tw_test_syscall(&ctx, n, args);
  }
  uint32_t out() const { return guest_read32(kOut); }
  // 348: answers the address, or the error code with the high bit of 64 kept.
  uint64_t alloc(uint64_t size, uint32_t flags) {
    uint64_t rc = sc(lv2sc::sys_memory_allocate, {size, flags, kOut});
    return rc ? rc : out();
  }
};

uint64_t g_occupied_start, g_occupied_end;
// Answers where a search may continue: the end of the occupied range if [s, e) overlaps it,
// otherwise s itself, meaning free. Both ranges are half-open. With 0x10000000 to 0x10230000
// occupied, a query starting at 0x10000000 gives 0x10230000, and one starting at 0x10230000 gives
// its own start back.
uint64_t occupied_query(uint64_t s, uint64_t e) {
  return s < g_occupied_end && e > g_occupied_start ? g_occupied_end : s;
}

}  // namespace

// Placement depends on the page size: flag 0x400 goes with 1 MiB alignment, while 0 and 0x200 go
// with 64 KiB. In the second table the first block ends at 0x10E80000. The next 1 MiB boundary,
// 0x10F00000, is where the TLS window starts, so the large block goes to 0x11000000. The small
// block that follows still fills the gap at 0x10E80000.
TEST_F(MemoryCalls, sys_memory_allocate_places_blocks_first_fit) {
  struct step {
    uint64_t size;
    uint32_t flags;
    uint64_t want;
  };
  // Each table runs on fresh tables.
  const std::vector<std::vector<step>> tables = {
      // 64 KiB pages: one byte takes a whole page; the next block follows.
      {{1, 0x200, 0x10000000}, {1, 0x200, 0x10010000}},
      // A 1 MiB block that would straddle the TLS window moves past it.
      {{0xE80000, 0, 0x10000000}, {0x100000, 0x400, 0x11000000}, {0x10000, 0, 0x10E80000}},
      // Fits exactly below the TLS window.
      {{0xE00000, 0x400, 0x10000000}, {0x100000, 0x400, 0x10E00000}, {0x100000, 0x400, 0x11000000}},
      // Bad sizes.
      {{0, 0, lv2_err(CELL_EINVAL)}, {0x100000000ull, 0, lv2_err(CELL_EINVAL)}, {0xFFFFFFFF, 0x400, lv2_err(CELL_ENOMEM)}},
      // The window ends at 0x20000000.
      {{0x0D000000, 0x400, 0x11000000}, {0x2000000, 0x400, lv2_err(CELL_ENOMEM)}, {0x400000, 0x400, 0x10000000}},
  };
  for (size_t t = 0; t < tables.size(); t++) {
    // Drops the blocks of the previous table; without this the first step would not find
    // 0x10000000 free.
    lv2_install_memory_syscalls(table);
    for (size_t i = 0; i < tables[t].size(); i++) {
      const step& s = tables[t][i];
      EXPECT_EQ(alloc(s.size, s.flags), s.want) << "table " << t << " step " << i;
      // Expected errors have bits set above the low 32, so a smaller value is an address whose
      // memory must be committed.
      if (s.want < 0x100000000ull) {
        EXPECT_TRUE(guest_is_committed(uint32_t(s.want), s.size));
      }
    }
  }
}

TEST_F(MemoryCalls, sys_memory_allocate_steps_over_loaded_segments_and_the_graphics_block) {
  g_occupied_start = 0x10000000;
  g_occupied_end = 0x10230000;
  guest_addr_alloc_hook_set(occupied_query);
  // The segment's end is already 64 KiB aligned and is used as it is. The 1 MiB request below
  // starts looking after this block, at 0x10240000, and rounds up to 0x10300000.
  EXPECT_EQ(alloc(0x10000, 0), 0x10230000u);
  EXPECT_EQ(alloc(0x100000, 0x400), 0x10300000u);
  // This global outlives the test and SetUp does not reset it, so the old value is put back at the
  // end.
  uint32_t saved = gcm_control_base;
  gcm_control_base = 0x12000000;
  g_occupied_end = 0x11FF0000;
  lv2_install_memory_syscalls(table);
  // Only 64 KiB lie between the segment's end at 0x11FF0000 and the graphics block at 0x12000000.
  // A 128 KiB block does not fit there and lands behind the 16 MiB graphics block.
  EXPECT_EQ(alloc(0x20000, 0), 0x13000000u);
  gcm_control_base = saved;
}

TEST_F(MemoryCalls, a_freed_block_is_handed_out_again_zeroed) {
  uint64_t a = alloc(0x10000, 0), b = alloc(0x10000, 0);
  ASSERT_EQ(a, 0x10000000u);
  ASSERT_EQ(b, 0x10010000u);
  guest_write32(uint32_t(a) + 0x100, 0x12345678);
  EXPECT_EQ(sc(lv2sc::sys_memory_free, {a + 4}), lv2_err(CELL_EINVAL));  // not the start of a block
  EXPECT_EQ(sc(lv2sc::sys_memory_free, {a}), 0u);
  EXPECT_EQ(sc(lv2sc::sys_memory_free, {a}), lv2_err(CELL_EINVAL));
  // 0x8000 bytes still take a whole 64 KiB page, so the request exactly fills the hole left by the
  // first block, while the second stays in place.
  EXPECT_EQ(alloc(0x8000, 0), a);
  EXPECT_EQ(guest_read32(uint32_t(a) + 0x100), 0u);
}

// The allocator's address-ordered search must place every block where the plain scan
// of the block rows places it: random sizes and page sizes, frees in random order,
// across the TLS window and a loaded segment, until the rows or the budget run out.
TEST_F(MemoryCalls, first_fit_matches_the_row_scan_on_random_sequences) {
  // The segment ends off a 1 MiB boundary: small blocks may start right at 0x13250000, large ones
  // not before 0x13300000.
  g_occupied_start = 0x13000000;
  g_occupied_end = 0x13250000;
  guest_addr_alloc_hook_set(occupied_query);
  for (uint32_t seed = 1; seed <= 3; seed++) {
    lv2_install_memory_syscalls(table);
    // The generator below needs a nonzero state, since shifts and xors of zero stay zero. Fixed
    // seeds make a failure repeatable from the seed and step it prints.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull;
    auto rnd = [&](uint64_t n) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      return x % n;
    };
    std::vector<uint32_t> live;
    int allocs = 0, fails = 0;
    for (int step = 0; step < 4000; step++) {
      // Roughly a third of the steps free a block, so the live set tends to grow until requests
      // are refused.
      if (!live.empty() && rnd(100) < 35) {
        size_t i = rnd(live.size());
        ASSERT_EQ(sc(lv2sc::sys_memory_free, {live[i]}), 0u);
        // Moves the last entry into the gap; the order of the list does not matter because the
        // next victim is picked at random.
        live[i] = live.back();
        live.pop_back();
        continue;
      }
      const bool big = rnd(16) == 0;
      const uint64_t size = big ? 1 + rnd(0x200000) : 1 + rnd(0x20000);
      const uint64_t page = big ? 0x100000 : 0x10000;
      // Must run before alloc, which changes the rows the scan reads. The scan takes a size
      // already rounded to pages: 0x10001 bytes with 64 KiB pages become 0x20000.
      const uint64_t want = sys_memory_fit_by_row_scan((size + page - 1) / page * page, page);
      const uint64_t got = alloc(size, big ? 0x400 : 0x200);
      // Only this error is tolerated. Another error code would go on to the comparison below and
      // fail it.
      if (got == lv2_err(CELL_ENOMEM)) {
        fails++;
        continue;  // the budget, the rows or the window
      }
      ASSERT_EQ(got, want) << "seed " << seed << " step " << step;
      live.push_back(uint32_t(got));
      allocs++;
    }
    // Guards against an empty pass, in which nearly every request was refused and hardly any
    // placement was compared.
    EXPECT_GT(allocs, 500);
    EXPECT_GT(fails, 0);  // the sequences reach the limits too
  }
  guest_addr_alloc_hook_set(nullptr);
}

// The whole budget goes to one block, which is too large for the space below the TLS window and so
// starts at 0x11000000. The small request then fails although 0x10000000 is free. Freeing the big
// block gives the budget back, and the same request succeeds.
TEST_F(MemoryCalls, the_budget_refuses_even_when_address_space_is_free) {
  EXPECT_EQ(alloc(kSysMemoryBudget, 0x400), 0x11000000u);
  EXPECT_EQ(alloc(0x10000, 0), lv2_err(CELL_ENOMEM));
  EXPECT_EQ(sc(lv2sc::sys_memory_free, {0x11000000}), 0u);
  EXPECT_EQ(alloc(0x10000, 0), 0x10000000u);
}

TEST_F(MemoryCalls, page_attribute_record) {
  ASSERT_EQ(alloc(0x100000, 0x400), 0x10000000u);
  struct row {
    uint32_t addr;
    uint64_t access;
    uint32_t page;
  };
  // The first address lies in the middle of the 1 MiB block, so the lookup must work for more than
  // block starts. The second belongs to no block and reports 64 KiB pages. The third differs in
  // its access value.
  for (row r : {row{0x10080000, 0xF, 0x100000}, row{0x30000000, 0xF, 0x10000}, row{0xD0001000, 0x8, 0x10000}}) {
    // Filling all 24 bytes first shows up a field the call leaves unwritten, including the last
    // word, which must be written as zero.
    guest_fill(kOut, 0xAA, 24);
    EXPECT_EQ(sc(lv2sc::sys_memory_get_page_attribute, {r.addr, kOut}), 0u);
    EXPECT_EQ(guest_read64(kOut), 0x40000u);
    EXPECT_EQ(guest_read64(kOut + 8), r.access) << std::hex << r.addr;
    EXPECT_EQ(guest_read32(kOut + 16), r.page) << std::hex << r.addr;
    EXPECT_EQ(guest_read32(kOut + 20), 0u);
  }
}

// Ids run from 1 to 16, and a create beyond that is refused with EAGAIN. Each container gets a
// size of its own, i MiB, so the size query proves that id 3 finds its own entry. Once destroyed,
// id 3 is unknown to both calls until the next create hands it out again.
TEST_F(MemoryCalls, containers_have_sixteen_ids) {
  for (uint32_t i = 1; i <= 16; i++) {
    ASSERT_EQ(sc(lv2sc::sys_memory_container_create, {kOut, 0x100000 * i}), 0u);
    EXPECT_EQ(out(), i);
  }
  EXPECT_EQ(sc(lv2sc::sys_memory_container_create, {kOut, 0x1000}), lv2_err(CELL_EAGAIN));
  EXPECT_EQ(sc(lv2sc::sys_memory_container_destroy, {0}), lv2_err(CELL_ESRCH));
  EXPECT_EQ(sc(lv2sc::sys_memory_container_destroy, {17}), lv2_err(CELL_ESRCH));
  EXPECT_EQ(sc(lv2sc::sys_memory_container_get_size, {3, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x300000u);
  EXPECT_EQ(guest_read32(kOut + 4), 0u);
  EXPECT_EQ(sc(lv2sc::sys_memory_container_destroy, {3}), 0u);
  EXPECT_EQ(sc(lv2sc::sys_memory_container_destroy, {3}), lv2_err(CELL_ESRCH));
  EXPECT_EQ(sc(lv2sc::sys_memory_container_get_size, {3, kOut}), lv2_err(CELL_ESRCH));
  EXPECT_EQ(sc(lv2sc::sys_memory_container_create, {kOut, 0x1000}), 0u);
  EXPECT_EQ(out(), 3u);
}

// The search skips 0x50000000 to 0x59000000 and the sys_vm window from 0x60000000 to 0x70000000,
// which is why a second 256 MiB request lands at 0x70000000. An alignment must be a power of two
// that fits in 32 bits, or 0 for the default. In the last table the 1 GiB block ends at
// 0xC0000000, and a later 64 KiB request fails although 0x40000000 was not handed out: the search
// does not go back to lower gaps.
TEST_F(MemoryCalls, address_reservations_skip_the_fixed_windows) {
  struct step {
    uint64_t size, align, want;
  };
  const std::vector<std::vector<step>> tables = {
      {{0x10000000, 0, 0x40000000}, {0x10000000, 0, 0x70000000}},
      {{0x8000000, 0x10000, 0x40000000}, {0x8000000, 0, 0x48000000}, {0x1000000, 0, 0x59000000},
       {0x1000, 0x100000, 0x5A000000}},
      {{0x1000, 0x30000, lv2_err(CELL_EINVAL)}, {0x1000, 0x100000000ull, lv2_err(CELL_EINVAL)}, {0, 0, lv2_err(CELL_EINVAL)},
       {0x100000000ull, 0, lv2_err(CELL_EINVAL)}},
      // Nothing above 0xC0000000.
      {{0x80000000, 0, lv2_err(CELL_ENOMEM)}, {0x40000000, 0x40000000, 0x80000000}, {0x10000, 0, lv2_err(CELL_ENOMEM)}},
  };
  for (size_t t = 0; t < tables.size(); t++) {
    lv2_install_memory_syscalls(table);
    for (size_t i = 0; i < tables[t].size(); i++) {
      const step& s = tables[t][i];
      uint64_t rc = sc(lv2sc::sys_mmapper_allocate_address, {s.size, 0, s.align, kOut});
      EXPECT_EQ(rc ? rc : out(), s.want) << "table " << t << " step " << i;
      if (!rc) {
        EXPECT_TRUE(guest_is_committed(out(), s.size));
      }
    }
  }
}

TEST_F(MemoryCalls, address_reservations_step_over_loaded_segments_and_the_graphics_block) {
  g_occupied_start = 0x40000000;
  g_occupied_end = 0x40123456;
  guest_addr_alloc_hook_set(occupied_query);
  EXPECT_EQ(sc(lv2sc::sys_mmapper_allocate_address, {0x10000, 0, 0, kOut}), 0u);
  // With no alignment given, the segment's end 0x40123456 is rounded up to the next 64 KiB
  // boundary.
  EXPECT_EQ(out(), 0x40130000u);
  uint32_t saved = gcm_control_base;
  gcm_control_base = 0x41000000;
  EXPECT_EQ(sc(lv2sc::sys_mmapper_allocate_address, {0x1000000, 0, 0, kOut}), 0u);
  // Continuing from 0x40140000, 16 MiB would run into the graphics block at 0x41000000, so the
  // reservation starts behind it.
  EXPECT_EQ(out(), 0x42000000u);
  gcm_control_base = saved;
}

TEST_F(MemoryCalls, search_and_map_walks_a_reservation_in_megabytes) {
  uint32_t got = 0;
  EXPECT_EQ(mmapper_commit_range(0, 0x100000, &got), CELL_EINVAL);  // no reservation yet
  ASSERT_EQ(sc(lv2sc::sys_mmapper_allocate_address, {0x300000, 0, 0, kOut}), 0u);
  ASSERT_EQ(out(), 0x40000000u);
  ppu_context c{};
  // This handler is called directly, not through sc, so the test loads the registers itself: the
  // size in r3 and the out pointer in r5.
  c.gpr[3] = 0x100000;
  c.gpr[5] = kOut;
  sys_mmapper_allocate_memory(&c);
  uint32_t id = out();
  EXPECT_EQ(id, 0x1000u);
  EXPECT_EQ(mmapper_id_size(id), 0x100000u);
  uint32_t size = mmapper_id_size(id);
  // A start of 0 names no particular reservation. The next call names this one by its start and
  // gets the following megabyte, so the position carries over from call to call.
  EXPECT_EQ(mmapper_commit_range(0, size, &got), 0u);
  EXPECT_EQ(got, 0x40000000u);
  EXPECT_EQ(mmapper_commit_range(0x40000000, size, &got), 0u);
  EXPECT_EQ(got, 0x40100000u);
  EXPECT_TRUE(guest_is_committed(0x40100000, size));
  // Two of the three megabytes are used, so 0x100000 bytes remain and the request is one byte too
  // long. Running out of room gives ENOMEM, unlike the bad arguments below.
  EXPECT_EQ(mmapper_commit_range(0x40000000, 0x100001, &got), CELL_ENOMEM);  // past the end
  EXPECT_EQ(mmapper_commit_range(0x40000000, 0, &got), CELL_EINVAL);
  EXPECT_EQ(mmapper_commit_range(0x40000000, size, nullptr), CELL_EINVAL);
  EXPECT_EQ(mmapper_commit_range(0x50000000, size, &got), CELL_EINVAL);  // no such reservation
  // Ids past the recorded range map one megabyte.
  for (int i = 0; i < 256; i++) {
    // r3 also carries the return value in this calling convention, so the size is loaded again on
    // each pass.
    c.gpr[3] = 0x100000;
    sys_mmapper_allocate_memory(&c);
  }
  // The first id was 0x1000 and 256 more follow, ending at 0x1100. Sizes are recorded for 0x1000
  // to 0x10FF, so the newest id reports 0.
  EXPECT_EQ(out(), 0x1100u);
  EXPECT_EQ(mmapper_id_size(0x1100), 0u);
  EXPECT_EQ(mmapper_id_size(0x10FF), 0x100000u);
}

TEST_F(MemoryCalls, shared_memory_maps_zeroed_inside_a_reservation_only) {
  ASSERT_EQ(sc(lv2sc::sys_mmapper_allocate_address, {0x100000, 0, 0, kOut}), 0u);
  uint32_t base = out();
  ASSERT_EQ(sc(lv2sc::sys_mmapper_allocate_shared_memory, {0x1234, 0x1800, 0, kOut}), 0u);
  uint32_t id = out();
  EXPECT_EQ(id, 1u);
  // The pattern runs one page past the rounded length, so the checks below see both the zeroing
  // and where it stops.
  guest_fill(base, 0x5A, 0x3000);
  EXPECT_EQ(sc(lv2sc::sys_mmapper_map_shared_memory, {base, id, 0}), 0u);
  EXPECT_EQ(guest_read32(base + 0x1FFC), 0u);       // 0x1800 rounded up to 0x2000
  EXPECT_EQ(guest_read8(base + 0x2000), 0x5Au);    // nothing past the length
  // The rounded length counts: 0xFF000 + 0x2000 is 0x101000, beyond the 0x100000 reserved.
  EXPECT_EQ(sc(lv2sc::sys_mmapper_map_shared_memory, {base + 0xFF000, id, 0}), lv2_err(CELL_EINVAL));  // runs past the reservation
  EXPECT_EQ(sc(lv2sc::sys_mmapper_map_shared_memory, {0x10000000, id, 0}), lv2_err(CELL_EINVAL));      // not reserved at all
  EXPECT_EQ(sc(lv2sc::sys_mmapper_map_shared_memory, {0xFFFFF000, id, 0}), lv2_err(CELL_EINVAL));      // would wrap in 32 bits
  // Three kinds of unknown id: below the range 1 to 64, above it, and inside it but not created
  // yet.
  EXPECT_EQ(sc(lv2sc::sys_mmapper_map_shared_memory, {base, 0, 0}), lv2_err(CELL_ESRCH));
  EXPECT_EQ(sc(lv2sc::sys_mmapper_map_shared_memory, {base, 65, 0}), lv2_err(CELL_ESRCH));
  EXPECT_EQ(sc(lv2sc::sys_mmapper_map_shared_memory, {base, 2, 0}), lv2_err(CELL_ESRCH));
  // Takes the remaining 63 ids, so the create after it finds the table full.
  for (int i = 2; i <= 64; i++) ASSERT_EQ(sc(lv2sc::sys_mmapper_allocate_shared_memory, {0, 0x1000, 0, kOut}), 0u);
  EXPECT_EQ(sc(lv2sc::sys_mmapper_allocate_shared_memory, {0, 0x1000, 0, kOut}), lv2_err(CELL_EAGAIN));
}

TEST_F(MemoryCalls, allocate_memory_call_hands_out_fresh_pages) {
  EXPECT_EQ(sc(lv2sc::sys_mmapper_allocate_fresh_address, {kOut, 0}), lv2_err(CELL_EINVAL));
  EXPECT_EQ(sc(lv2sc::sys_mmapper_allocate_fresh_address, {kOut, 0x1800}), 0u);
  EXPECT_EQ(out(), 0x40000000u);
  EXPECT_EQ(sc(lv2sc::sys_mmapper_allocate_fresh_address, {kOut, 0x10}), 0u);
  // The 0x1800 bytes before it were rounded up to 0x2000, so the next address is 0x2000 further
  // on.
  EXPECT_EQ(out(), 0x40002000u);
  EXPECT_TRUE(guest_is_committed(0x40002000, 0x10));
  EXPECT_EQ(sc(lv2sc::sys_mmapper_free_address, {}), 0u);
  EXPECT_EQ(sc(lv2sc::lv2_mmapper_stub_342, {}), 0u);
}

// The region size must be a nonzero multiple of 32 MiB that fits the 256 MiB window, and the
// physical size a nonzero multiple of 64 KiB. Both map calls draw on the same rising address, and
// unmapping does not lower it: after 0x60000000 is released, the next region still starts at
// 0x64000000.
TEST_F(MemoryCalls, sys_vm_maps_bump_upward_and_never_reuse_addresses) {
  EXPECT_EQ(sc(lv2sc::sys_vm_memory_map, {0x3000000, 0x100000, 0, 0, 0, kOut}), lv2_err(CELL_EINVAL));
  EXPECT_EQ(sc(lv2sc::sys_vm_memory_map, {0, 0x100000, 0, 0, 0, kOut}), lv2_err(CELL_EINVAL));
  EXPECT_EQ(sc(lv2sc::sys_vm_memory_map, {0x12000000, 0x100000, 0, 0, 0, kOut}), lv2_err(CELL_EINVAL));
  EXPECT_EQ(sc(lv2sc::sys_vm_memory_map, {0x2000000, 0x18000, 0, 0, 0, kOut}), lv2_err(CELL_EINVAL));
  EXPECT_EQ(sc(lv2sc::sys_vm_memory_map, {0x2000000, 0, 0, 0, 0, kOut}), lv2_err(CELL_EINVAL));
  EXPECT_EQ(sc(lv2sc::sys_vm_memory_map_different, {0x2000000, 0x100000, 0, 0, 0, kOut}), 0u);
  EXPECT_EQ(out(), 0x60000000u);
  EXPECT_EQ(sc(lv2sc::sys_vm_memory_map, {0x2000000, 0x100000, 0, 0, 0, kOut}), 0u);
  EXPECT_EQ(out(), 0x62000000u);
  EXPECT_TRUE(guest_is_committed(0x62000000, 0x2000000));
  EXPECT_EQ(sc(lv2sc::sys_vm_unmap, {0x60000000}), 0u);
  EXPECT_EQ(sc(lv2sc::sys_vm_unmap, {0x60000000}), lv2_err(CELL_EINVAL));
  EXPECT_EQ(sc(lv2sc::sys_vm_memory_map, {0x2000000, 0x100000, 0, 0, 0, kOut}), 0u);
  EXPECT_EQ(out(), 0x64000000u);
  // Physical memory of a region.
  EXPECT_EQ(sc(lv2sc::sys_vm_append_memory, {0x62000000, 0x10000}), 0u);
  EXPECT_EQ(sc(lv2sc::sys_vm_append_memory, {0x62000000, 0x8000}), lv2_err(CELL_EINVAL));
  EXPECT_EQ(sc(lv2sc::sys_vm_append_memory, {0x61000000, 0x10000}), lv2_err(CELL_EINVAL));
  // The region was mapped with 0x100000 and gained 0x10000 above, so this returns the full amount.
  EXPECT_EQ(sc(lv2sc::sys_vm_return_memory, {0x62000000, 0x110000}), 0u);
  EXPECT_EQ(sc(lv2sc::sys_vm_return_memory, {0x62000000, 0x10000}), lv2_err(CELL_EINVAL));  // nothing left
  for (int n = 304; n <= 310; n++) EXPECT_EQ(sc(n, {1, 2, 3}), 0u);
}

// Eight regions of 32 MiB fill the window exactly: 0x60000000 + 8 * 0x2000000 is 0x70000000.
// Unmapping one therefore does not help a later request, as its addresses are not given out again.
TEST_F(MemoryCalls, eight_sys_vm_regions_at_most) {
  for (uint32_t i = 0; i < 8; i++) {
    ASSERT_EQ(sc(lv2sc::sys_vm_memory_map, {0x2000000, 0x10000, 0, 0, 0, kOut}), 0u);
    EXPECT_EQ(out(), 0x60000000u + i * 0x2000000u);
  }
  EXPECT_EQ(sc(lv2sc::sys_vm_memory_map, {0x2000000, 0x10000, 0, 0, 0, kOut}), lv2_err(CELL_ENOMEM));
  EXPECT_EQ(sc(lv2sc::sys_vm_unmap, {0x64000000}), 0u);
  EXPECT_EQ(sc(lv2sc::sys_vm_memory_map, {0x2000000, 0x10000, 0, 0, 0, kOut}), lv2_err(CELL_ENOMEM));  // freed addresses stay used
}

TEST_F(MemoryCalls, lock_line_address_kinds) {
  // Makes 0x60000000 to 0x61FFFFFF a live region, so the table can probe its last byte (EPERM) and
  // the first byte after it (EINVAL).
  ASSERT_EQ(sc(lv2sc::sys_vm_memory_map, {0x2000000, 0x10000, 0, 0, 0, kOut}), 0u);
  struct row {
    uint32_t addr;
    uint32_t flags;
    uint64_t want;
  };
  // Flags 1 and 2 can be combined, and a range must accept each flag given: 0xF0000000 takes 2 but
  // refuses 1, and so refuses 3. Flags 0 and 4 are invalid even for an address that is otherwise
  // accepted.
  for (row r : {row{0x10000000, 0, lv2_err(CELL_EINVAL)}, row{0x10000000, 4, lv2_err(CELL_EINVAL)}, row{0x30000000, 1, lv2_err(CELL_EINVAL)},
                row{0x00010000, 1, 0}, row{0x1FFFFFFF, 3, 0}, row{0x20000000, 2, 0}, row{0xC0000000, 1, 0},
                row{0xE0000000, 1, 0}, row{0xD0000000, 2, lv2_err(CELL_EPERM)},
                row{0xF0000000, 2, 0}, row{0xF0000000, 1, lv2_err(CELL_EPERM)},
                row{0xF0000000, 3, lv2_err(CELL_EPERM)}, row{0x61FFFFFF, 1, lv2_err(CELL_EPERM)},
                row{0x62000000, 1, lv2_err(CELL_EINVAL)}, row{0x40000000, 1, lv2_err(CELL_EINVAL)}, row{0x80000000, 1, lv2_err(CELL_EINVAL)}})
    EXPECT_EQ(lv2_address_kind(r.addr, r.flags), r.want) << std::hex << r.addr << " flags " << r.flags;
}

TEST_F(MemoryCalls, installers_fill_their_slots_only) {
  // A local zeroed table, so that a filled slot can only come from the two installers below.
  lv2_syscall_fn t[kSyscallSlots] = {};
  lv2_install_memory_syscalls(t);
  lv2_install_vm_syscalls(t);
  std::vector<int> filled;
  for (int i = 0; i < kSyscallSlots; i++)
    if (t[i]) filled.push_back(i);
  // Must be in ascending order, as the loop collects slots by index. A call added to either
  // installer needs its number here.
  std::vector<int> want = {300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310, 313,
                           324, 325, 330, 331, 332, 334, 341, 342, 343, 348, 349, 351};
  EXPECT_EQ(filled, want);
  EXPECT_EQ(t[330], sys_mmapper_allocate_address);
  EXPECT_EQ(t[348], sys_memory_allocate);
}

namespace {

// Loaded segments that straddle the allocators' windows.
const std::vector<std::pair<uint64_t, uint64_t>> kSegments = {
    {0x10010000, 0x10120000}, {0x40000000, 0x40100000}, {0x4FF00000, 0x50100000}, {0x59000000, 0x59800000}};
// Like occupied_query, but for several segments: it gives the highest end among those that overlap
// [s, e), or s if none does. For 16 MiB at 0x40000000 the answer is 0x40100000.
uint64_t segments_query(uint64_t s, uint64_t e) {
  uint64_t top = s;
  for (auto [a, b] : kSegments)
    if (a < e && s < b) top = std::max(top, b);
  return top;
}

}  // namespace

TEST_F(MemoryCalls, no_two_allocators_hand_out_overlapping_ranges) {
  guest_addr_alloc_hook_set(segments_query);
  uint32_t saved = gcm_control_base;
  gcm_control_base = 0x41000000;  // the graphics library moved its block into the mapper's window
  lv2_install_memory_syscalls(table);
  struct range {
    const char* who;
    uint64_t start, end;
  };
  std::vector<range> got;
  // The out-word is read at once because the next call overwrites it. The size passed in is the
  // rounded footprint, such as 0x2000 for a request of 0x1800. A failed ASSERT leaves only the
  // lambda, so the later calls still run.
  auto take = [&](const char* who, uint64_t rc, uint64_t size) {
    ASSERT_EQ(rc, 0u) << who;
    got.push_back({who, out(), out() + size});
  };
  take("348", sc(lv2sc::sys_memory_allocate, {0x10000, 0, kOut}), 0x10000);
  take("348", sc(lv2sc::sys_memory_allocate, {0x100000, 0x400, kOut}), 0x100000);
  take("348", sc(lv2sc::sys_memory_allocate, {0xD00000, 0x400, kOut}), 0xD00000);
  take("330", sc(lv2sc::sys_mmapper_allocate_address, {0x1000000, 0, 0, kOut}), 0x1000000);
  take("341", sc(lv2sc::sys_mmapper_allocate_fresh_address, {kOut, 0x1800}), 0x2000);
  take("330", sc(lv2sc::sys_mmapper_allocate_address, {0x8000000, 0, 0x1000000, kOut}), 0x8000000);
  take("330", sc(lv2sc::sys_mmapper_allocate_address, {0x10000000, 0, 0, kOut}), 0x10000000);
  take("341", sc(lv2sc::sys_mmapper_allocate_fresh_address, {kOut, 0x10000}), 0x10000);
  take("300", sc(lv2sc::sys_vm_memory_map, {0x2000000, 0x10000, 0, 0, 0, kOut}), 0x2000000);
  take("300", sc(lv2sc::sys_vm_memory_map, {0x4000000, 0x10000, 0, 0, 0, kOut}), 0x4000000);
  uint32_t id_word = 0;
  ASSERT_EQ(mmapper_commit_range(0, 0x100000, &id_word), 0u);  // inside the first reservation
  // Index 3 is the first "330" entry, after the three "348" blocks; reordering the calls above
  // would break this.
  EXPECT_TRUE(id_word >= got[3].start && id_word + 0x100000 <= got[3].end);

  // These bounds are written out here, so they must follow if a window moves. The graphics entry
  // has to match the gcm_control_base set above.
  std::vector<range> kept_clear = {{"TLS window", 0x10F00000, 0x11000000},
                                   {"graphics block", 0x41000000, 0x42000000},
                                   {"heap arena", 0x50000000, 0x58000000},
                                   {"audio rings", 0x58000000, 0x59000000}};
  for (auto [a, b] : kSegments) kept_clear.push_back({"loaded segment", a, b});
  for (size_t i = 0; i < got.size(); i++) {
    const range& r = got[i];
    bool vm = std::string(r.who) == "300";
    // Checks both directions: "300" ranges lie inside the sys_vm window, and no other range lies
    // wholly inside it.
    EXPECT_EQ(vm, r.start >= 0x60000000 && r.end <= 0x70000000) << r.who << " at " << std::hex << r.start;
    if (std::string(r.who) == "348") { EXPECT_TRUE(r.start >= 0x10000000 && r.end <= 0x20000000); }
    // Starting at i + 1 compares each pair once. The ranges are half-open, so neighbours that
    // merely touch do not count as overlapping.
    for (size_t j = i + 1; j < got.size(); j++)
      EXPECT_FALSE(r.start < got[j].end && got[j].start < r.end)
          << r.who << " " << std::hex << r.start << " and " << got[j].who << " " << got[j].start;
    if (vm) continue;
    for (const range& c : kept_clear)
      EXPECT_FALSE(r.start < c.end && c.start < r.end) << r.who << " " << std::hex << r.start << " in " << c.who;
    EXPECT_TRUE(guest_is_committed(uint32_t(r.start), r.end - r.start));
  }
  gcm_control_base = saved;
}
