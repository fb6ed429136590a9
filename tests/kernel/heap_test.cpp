/*
 * Tests the guest heap, the heap-id calls laid over it and the cellSheap buffer allocator by
 * calling the firmware functions directly with register values. An allocation rounds its size plus
 * alignment plus 16 up to a power of two, its class, and takes a freed block of that class or
 * carves a new one at the bump pointer. The 12 bytes before the returned address hold a magic, the
 * class and the distance back to the block's start. The tests expect exact addresses and ids, so
 * each has to begin on an empty heap with empty tables.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/error_codes.h"
#include "kernel/heap.h"
#include "tests/support/guest_fixture.h"

// Arguments stand for the registers r3 to r10, so slots a call does not use are passed as 0.
// Results are full 64-bit registers, and error codes come back sign-extended: 0x80410401 returns
// as 0xFFFFFFFF80410401, which is why the tests cast to uint32_t before they compare with a code.
uint64_t _sys_malloc(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _sys_memalign(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _sys_free(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _sys_realloc(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_heap_create_heap(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_heap_destroy_heap(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_heap_create_heap_ret(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellSheapInitialize(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellSheapAllocate(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellSheapFree(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellSheapQueryFree(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellSheapFinalize(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

namespace {
uint32_t malloc_(uint32_t n) { return uint32_t(_sys_malloc(n, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t memalign_(uint32_t a, uint32_t n) { return uint32_t(_sys_memalign(a, n, 0, 0, 0, 0, 0, 0)); }
void free_(uint32_t p) { _sys_free(p, 0, 0, 0, 0, 0, 0, 0); }
uint32_t realloc_(uint32_t p, uint32_t n) { return uint32_t(_sys_realloc(p, n, 0, 0, 0, 0, 0, 0)); }

class Heap : public ::testing::Test {
 protected:
  void SetUp() override { tw_test_guest_space(); }
};
}  // namespace

TEST_F(Heap, first_small_block_is_a_class_6_block_at_the_arena_start_with_its_header) {
  // 1 byte + 16 for alignment + 16 for the header is 33, which rounds up to 64 = 2^6, hence class
  // 6.
  uint32_t p = malloc_(1);
  EXPECT_EQ(p, kGuestHeapBase + 16);
  EXPECT_EQ(guest_read32(p - 4), 16u);
  EXPECT_EQ(guest_read32(p - 8), 6u);
  char magic[4];
  guest_read_bytes(p - 12, magic, 4);
  EXPECT_EQ(std::string(magic, 4), "QJHP");
  // The next block starts 64 bytes on.
  EXPECT_EQ(malloc_(1), kGuestHeapBase + 64 + 16);
}

TEST_F(Heap, aligned_request_lands_on_the_next_multiple_at_least_16_bytes_in) {
  uint32_t first = malloc_(1);  // moves the bump pointer off the 4 KiB boundary
  uint32_t p = memalign_(4096, 16);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(p % 4096, 0u);
  EXPECT_EQ(guest_read32(p - 8), 13u);
  // Subtracting the stored distance gives the block's start, which can lie further back than 16
  // bytes for aligned requests. A block that starts 64 bytes past a 4 KiB boundary puts p 4032
  // bytes in.
  uint32_t block = p - guest_read32(p - 4);
  EXPECT_GE(p - block, 16u);
  // The distance stays below alignment + 16, so distance + size fits the 16 + 4096 + 16 = 4128
  // bytes the class was chosen for, here 2^13 = 8192.
  EXPECT_LE(p - block, 4096u + 15);
}

TEST_F(Heap, freed_block_is_handed_out_again_for_the_same_class) {
  uint32_t a = malloc_(40), b = malloc_(40);
  free_(a);
  EXPECT_EQ(malloc_(40), a);
  EXPECT_NE(malloc_(40), b);
}

TEST_F(Heap, bad_frees_change_nothing) {
  uint32_t a = malloc_(8);
  free_(0x40000000);     // outside the arena
  free_(a + 16);         // inside, no magic
  free_(a);
  free_(a);              // twice: the second finds no magic
  uint32_t x = malloc_(8), y = malloc_(8);
  EXPECT_EQ(x, a);
  EXPECT_NE(y, a);
}

TEST_F(Heap, oversized_requests_fail_without_moving_the_bump_pointer) {
  uint32_t before = malloc_(16);
  EXPECT_EQ(malloc_(0x10000000), 0u);  // class 29 passes the arena end
  EXPECT_EQ(malloc_(0xFFFFFFF0u), 0u);  // would wrap in 32 bits
  // Alignment + size is 2^32 here, which would leave just 16 in a 32-bit sum and pass for a tiny
  // request.
  EXPECT_EQ(memalign_(0x80000000u, 0x80000000u), 0u);
  uint32_t after = malloc_(16);
  EXPECT_EQ(after, before + 64);
}

TEST_F(Heap, realloc_moves_the_data_and_handles_null_and_zero) {
  uint32_t p = malloc_(16);
  for (uint32_t i = 0; i < 16; i += 4) guest_write32(p + i, 0xA0000000 + i);
  uint32_t q = realloc_(p, 100);
  ASSERT_NE(q, 0u);
  for (uint32_t i = 0; i < 16; i += 4) EXPECT_EQ(guest_read32(q + i), 0xA0000000 + i);
  // Free clears the magic word, so a 0 at p - 12 is the sign of a freed block, and a later free of
  // p finds nothing to release.
  EXPECT_EQ(guest_read32(p - 12), 0u) << "old block freed";
  EXPECT_EQ(realloc_(q, 0), 0u);
  EXPECT_EQ(guest_read32(q - 12), 0u);
  uint32_t r = realloc_(0, 24);
  EXPECT_EQ(guest_read32(r - 8), 6u);
}

TEST_F(Heap, realloc_to_a_larger_size_never_reads_past_the_old_block) {
  uint32_t p = malloc_(16);  // class 6: 64-byte block, 48 usable bytes
  uint32_t next = malloc_(16);
  guest_write32(next - 12, 0x11111111);  // must not be copied as data of p
  uint32_t q = realloc_(p, 4096);
  ASSERT_NE(q, 0u);
  uint32_t block_end = (p - 16) + 64;
  EXPECT_EQ(guest_read32(q + (block_end - p)), 0u);
}

TEST_F(Heap, heap_ids_come_from_a_table_of_16) {
  uint32_t out = 0x10000;
  for (uint32_t i = 1; i <= 16; i++) {
    ASSERT_EQ(sys_heap_create_heap(out, 0, 4096, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(guest_read32(out), i);
  }
  EXPECT_EQ(uint32_t(sys_heap_create_heap(out, 0, 4096, 0, 0, 0, 0, 0)), CELL_ENOMEM);
  // The table is still full here, so the null check on the output address comes before the search
  // for a free row.
  EXPECT_EQ(uint32_t(sys_heap_create_heap(0, 0, 4096, 0, 0, 0, 0, 0)), CELL_EFAULT);
  EXPECT_EQ(sys_heap_destroy_heap(3, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(uint32_t(sys_heap_destroy_heap(3, 0, 0, 0, 0, 0, 0, 0)), CELL_ESRCH);
  EXPECT_EQ(sys_heap_create_heap_ret(0, 0, 0, 0, 0, 0, 0, 0), 0x100u);
  EXPECT_EQ(uint32_t(sys_heap_destroy_heap(0x100, 0, 0, 0, 0, 0, 0, 0)), CELL_ESRCH);
}

TEST_F(Heap, sheap_carves_aligned_pieces_until_the_buffer_is_full) {
  uint32_t desc = 0x10100, out = 0x10200, buf = 0x20000;
  // The descriptor is three words: buffer address, buffer size and alignment.
  guest_write32(desc, buf);
  guest_write32(desc + 4, 1024);
  guest_write32(desc + 8, 128);
  ASSERT_EQ(cellSheapInitialize(desc, out, 0, 0, 0, 0, 0, 0), 0u);
  uint32_t id = guest_read32(out);
  // 100 bytes round up to the 128-byte alignment, so eight pieces use up 8 * 128 = 1024 bytes and
  // the ninth request returns 0.
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(cellSheapAllocate(id, 100, 0, 0, 0, 0, 0, 0), buf + 128 * i);
  EXPECT_EQ(cellSheapAllocate(id, 100, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(cellSheapQueryFree(id, out, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read32(out), 0u);
  EXPECT_EQ(cellSheapFree(id, buf + 128, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(uint32_t(cellSheapFree(id, buf + 128, 0, 0, 0, 0, 0, 0)), 0x80410401u);
  EXPECT_EQ(cellSheapFinalize(id, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(cellSheapAllocate(id, 16, 0, 0, 0, 0, 0, 0), 0u);
}

TEST_F(Heap, sheap_initialize_rejects_bad_descriptors) {
  uint32_t desc = 0x10100, out = 0x10200;
  guest_write32(desc, 0x20000);
  guest_write32(desc + 4, 1024);
  guest_write32(desc + 8, 48);
  EXPECT_EQ(uint32_t(cellSheapInitialize(desc, out, 0, 0, 0, 0, 0, 0)), 0x80410403u);
  EXPECT_EQ(uint32_t(cellSheapInitialize(0, out, 0, 0, 0, 0, 0, 0)), 0x80410401u);
  EXPECT_EQ(uint32_t(cellSheapInitialize(desc, 0, 0, 0, 0, 0, 0, 0)), 0x80410401u);
  // The alignment is made valid first, so the address is the sole reason for the next refusal:
  // 0xFFFFFF00 + 1024 passes 2^32.
  guest_write32(desc + 8, 16);
  guest_write32(desc, 0xFFFFFF00u);  // the buffer would run past the end of the guest space
  EXPECT_EQ(uint32_t(cellSheapInitialize(desc, out, 0, 0, 0, 0, 0, 0)), 0x80410401u);
  guest_write32(desc, 0x20000);
  // Alignment 0 is accepted as a default. The eight initializations reuse one buffer, which is not
  // checked for overlap, and fill the table, so the ninth is refused.
  guest_write32(desc + 8, 0);
  for (int i = 0; i < 8; i++) ASSERT_EQ(cellSheapInitialize(desc, out, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(uint32_t(cellSheapInitialize(desc, out, 0, 0, 0, 0, 0, 0)), 0x80410402u);
}

uint64_t sys_heap_malloc(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_heap_memalign(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_heap_free(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

TEST_F(Heap, heap_id_functions_take_size_and_alignment_from_the_later_registers) {
  uint32_t p = uint32_t(sys_heap_malloc(0x1234, 40, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(guest_read32(p - 8), 7u) << "40 + 16 + 16 bytes: class 7; the heap id is ignored";
  uint32_t q = uint32_t(sys_heap_memalign(0x1234, 256, 16, 0, 0, 0, 0, 0));
  // Size and alignment enter the sum alike, so the class cannot tell them apart; this check shows
  // that the second argument is the alignment.
  EXPECT_EQ(q % 256, 0u);
  EXPECT_EQ(guest_read32(q - 8), 9u) << "16 + 256 + 16 bytes: class 9";
  EXPECT_EQ(sys_heap_free(0x1234, p, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read32(p - 12), 0u);
  EXPECT_EQ(uint32_t(sys_heap_malloc(0x9999, 40, 0, 0, 0, 0, 0, 0)), p) << "any heap id reuses the block";
}

// Any alignment above 16 is a multiple to round down to, power of two or not.
TEST_F(Heap, alignments_that_are_no_power_of_two_round_to_their_multiples) {
  malloc_(1);  // moves the bump pointer off the arena's start
  for (uint32_t a : {48u, 100u, 0x30000u}) {
    uint32_t p = memalign_(a, 16);
    ASSERT_NE(p, 0u) << a;
    EXPECT_EQ(p % a, 0u) << a;
    uint32_t block = p - guest_read32(p - 4);
    EXPECT_GE(p - block, 16u) << a;
    EXPECT_LE(p - block, a + 15) << a;
    free_(p);
    EXPECT_EQ(guest_read32(p - 12), 0u) << a;  // a block free takes back
  }
  EXPECT_EQ(memalign_(8, 16) % 16, 0u);  // small alignments read as 16
}

TEST_F(Heap, forged_headers_are_no_heap_blocks) {
  uint32_t a = malloc_(8);  // the carved part is one 64-byte block
  struct {
    uint32_t user, cls, dist;
    const char* what;
  } forged[] = {
      {a + 32, 20, 16, "a class whose block runs past the carved part"},
      {kGuestHeapBase + 0x100000, 6, 16, "beyond everything carved"},
      {a + 24, 5, 20, "a block start off the 16-byte grid"},
  };
  // Each header is freed before the next is written because the first and third overlap at a + 20.
  // The word written first is the magic QJHP in big-endian order, so it is left to class, distance
  // or position to give the forgery away.
  for (auto& f : forged) {
    guest_write32(f.user - 12, 0x514A4850);
    guest_write32(f.user - 8, f.cls);
    guest_write32(f.user - 4, f.dist);
    free_(f.user);
  }
  // (1 << 20) - 32 plus 32 is exactly 2^20, so this request would pop the forged class 20 block if
  // free had taken it in.
  EXPECT_NE(uint32_t(_sys_malloc((1u << 20) - 32, 0, 0, 0, 0, 0, 0, 0)), forged[0].user) << forged[0].what;
  EXPECT_NE(malloc_(8), forged[1].user) << forged[1].what;
  EXPECT_NE(malloc_(0), forged[2].user) << forged[2].what;
}

TEST_F(Heap, an_overwritten_free_link_ends_the_list_instead_of_handing_out_foreign_memory) {
  uint32_t a = malloc_(8), b = malloc_(8);
  // Freed in this order, a heads the list and its first word, at a - 16, links to b.
  free_(b);
  free_(a);
  guest_write32(a - 16, 0x10000);  // the game scribbles over the freed block's link
  EXPECT_EQ(malloc_(8), a);
  uint32_t next = malloc_(8);
  EXPECT_GE(next, kGuestHeapBase);
  EXPECT_LT(next, kGuestHeapEnd);
}

TEST_F(Heap, concurrent_double_frees_push_a_block_once) {
  for (int round = 0; round < 200; round++) {
    uint32_t p = malloc_(8);
    // Checking and clearing the magic has to be one atomic step, or both threads could see it and
    // push p.
    std::thread t1([p] { free_(p); }), t2([p] { free_(p); });
    t1.join();
    t2.join();
    uint32_t x = malloc_(8), y = malloc_(8);
    ASSERT_EQ(x, p) << round;
    ASSERT_NE(y, p) << "the block went onto the list twice";
  }
}

TEST_F(Heap, realloc_of_a_pointer_that_is_no_heap_block_copies_without_freeing_it) {
  // This address has no heap header, so its block size is unknown and the requested size has to
  // limit the copy.
  const uint32_t src = 0x10000;
  for (uint32_t i = 0; i < 24; i += 4) guest_write32(src + i, 0xB0 + i);
  uint32_t q = realloc_(src, 22);  // 22 bytes move as 5 whole words
  ASSERT_NE(q, 0u);
  for (uint32_t i = 0; i < 20; i += 4) EXPECT_EQ(guest_read32(q + i), 0xB0 + i);
  EXPECT_NE(guest_read32(q + 20), 0xB0u + 20);
  EXPECT_EQ(guest_read32(src), 0xB0u);
  // A size that runs past the end of the guest space stops at its end.
  const uint32_t top = 0xFFFFFFF0u;
  for (uint32_t i = 0; i < 16; i += 4) guest_write32(top + i, 0xC0 + i);
  // top + 64 passes 2^32, and just the 16 bytes up to the end can be read; without the stop the
  // copy would wrap to address 0.
  uint32_t r = realloc_(top, 64);
  ASSERT_NE(r, 0u);
  for (uint32_t i = 0; i < 16; i += 4) EXPECT_EQ(guest_read32(r + i), 0xC0 + i);
}

TEST_F(Heap, sheap_defaults_to_16_byte_alignment_and_checks_ids) {
  uint32_t desc = 0x10100, out = 0x10200, buf = 0x20000;
  guest_write32(desc, buf);
  guest_write32(desc + 4, 100);
  guest_write32(desc + 8, 0);
  ASSERT_EQ(cellSheapInitialize(desc, out, 0, 0, 0, 0, 0, 0), 0u);
  uint32_t id = guest_read32(out);
  EXPECT_EQ(cellSheapAllocate(id, 1, 0, 0, 0, 0, 0, 0), buf);
  EXPECT_EQ(cellSheapAllocate(id, 1, 0, 0, 0, 0, 0, 0), buf + 16);
  EXPECT_EQ(cellSheapQueryFree(id, out, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read32(out), 100u - 32);
  EXPECT_EQ(cellSheapAllocate(id, 0x80000000u, 0, 0, 0, 0, 0, 0), 0u);
  // The last value has low 32 bits of 0, so it would pass for id 0 if ids were cut to 32 bits
  // before the check.
  for (uint64_t bad : {uint64_t(8), uint64_t(id + 1), uint64_t(0x100000000ull)}) {
    EXPECT_EQ(cellSheapAllocate(bad, 16, 0, 0, 0, 0, 0, 0), 0u) << bad;
    EXPECT_EQ(uint32_t(cellSheapFree(bad, buf, 0, 0, 0, 0, 0, 0)), 0x80410401u) << bad;
    EXPECT_EQ(uint32_t(cellSheapQueryFree(bad, out, 0, 0, 0, 0, 0, 0)), 0x80410401u) << bad;
    EXPECT_EQ(uint32_t(cellSheapFinalize(bad, 0, 0, 0, 0, 0, 0, 0)), 0x80410401u) << bad;
  }
  EXPECT_EQ(uint32_t(cellSheapFree(id, 0, 0, 0, 0, 0, 0, 0)), 0x80410401u);
  EXPECT_EQ(uint32_t(cellSheapQueryFree(id, 0, 0, 0, 0, 0, 0, 0)), 0x80410401u);
}
