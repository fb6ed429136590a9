// The SPURS job-queue bookkeeping and the cellDaisy pipes through hle_call: ids and
// their ring of 256, queue and pipe tables, hostile pipe sizes, pushes and pops from
// several threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "spu/spurs_taskset.h"
#include "tests/support/guest_fixture.h"

namespace {
// The blocks lie 0x100 apart. Sixteen queue handles at 0x10 steps fill 0x00C00100 to 0x00C001FF,
// so a seventeenth at kQueue + 0x100 lands on kPort; a test that uses both must mind that.
constexpr uint32_t kAttr = 0x00C00000, kQueue = 0x00C00100, kPort = 0x00C00200, kOut = 0x00C00300,
                   kHandle = 0x00C00400, kData = 0x00C01000;

uint64_t e(uint32_t code) { return lv2_err(code); }
uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args); }
// Copies the four bytes without swapping them, for attribute and handle words kept in host order.
// The ids and counts written to kOut are big-endian and go through guest_read32.
uint32_t host32(uint32_t ea) {
  uint32_t v;
  guest_read_bytes(ea, &v, 4);
  return v;
}

class SpursJq : public ::testing::Test {
 protected:
  // The queue and pipe state is cleared for each test, because the tests count on first ids of 1,
  // first table records of 0 and empty tables.
  void SetUp() override {
    tw_test_guest_space();
    hle_tables_reset();
    ppu_hle_register_all();
    spurs_jq_reset_for_tests();
  }
  // ASSERT needs a function returning void and leaves just this helper when it fails; the calling
  // test goes on. The helpers that return a value use EXPECT for that reason.
  static void create(uint32_t queue) {
    ASSERT_EQ(call("cellSpursJobQueueAttributeInitialize", {kAttr}), 0u);
    ASSERT_EQ(call("cellSpursCreateJobQueue", {0, queue, kAttr}), 0u);
  }
  static uint32_t push(uint32_t queue) {
    EXPECT_EQ(call("cellSpursJobQueuePush", {queue, 0, 0, 0, kOut}), 0u);
    return guest_read32(kOut);
  }
  // A pipe of the given shape; answers its handle address.
  static uint32_t pipe(uint32_t handle, uint32_t size, uint32_t depth) {
    // The attribute at kAttr is rewritten for each pipe, so the last shape stays there for a later
    // direct cellDaisyCreatePipe.
    EXPECT_EQ(call("cellDaisyPipeAttributeInitialize", {kAttr, 7, size, depth}), 0u);
    EXPECT_EQ(call("cellDaisyCreatePipe", {0, handle, kAttr}), 0u);
    return handle;
  }
};
}  // namespace

TEST_F(SpursJq, attribute_block_holds_its_initial_values_in_host_order) {
  // Filled with a non-zero byte first, so the zeros expected at 16 to 35 must have been written by
  // the call.
  guest_fill(kAttr, 0xEE, 40);
  ASSERT_EQ(call("cellSpursJobQueueAttributeInitialize", {kAttr}), 0u);
  EXPECT_EQ(host32(kAttr), 64u);
  EXPECT_EQ(host32(kAttr + 4), 1u);
  for (uint32_t i = 8; i < 16; i++) EXPECT_EQ(guest_read8(kAttr + i), 8u) << i;
  for (uint32_t i = 16; i < 36; i++) EXPECT_EQ(guest_read8(kAttr + i), 0u) << i;
  ASSERT_EQ(call("cellSpursJobQueueAttributeSetMaxGrab", {kAttr, 5}), 0u);
  EXPECT_EQ(host32(kAttr + 4), 5u);
  EXPECT_EQ(call("cellSpursJobQueueAttributeInitialize", {0}), e(0x80410A03));
}

TEST_F(SpursJq, pushes_hand_out_ids_that_a_wait_finds_until_they_leave_the_ring) {
  create(kQueue);
  EXPECT_EQ(push(kQueue), 1u);
  EXPECT_EQ(push(kQueue), 2u);
  EXPECT_EQ(call("cellSpursJobQueueWait", {kQueue, 1}), 0u);
  EXPECT_EQ(call("cellSpursJobQueueTryWait", {kQueue, 2}), 0u);
  // Id 3 has not been handed out yet. The blocking and the trying wait report the same miss with
  // different codes.
  EXPECT_EQ(call("cellSpursJobQueueWait", {kQueue, 3}), e(0x80410A06));
  EXPECT_EQ(call("cellSpursJobQueueTryWait", {kQueue, 3}), e(0x80410A05));
  EXPECT_EQ(call("cellSpursJobQueueWait", {kQueue, 0}), e(0x80410A06));
  // After these pushes the last id is 2 + 256 = 258, and a ring of 256 holds 3 to 258. Id 1 has
  // therefore been overwritten while 258 is still found.
  for (int i = 0; i < 256; i++) push(kQueue);
  EXPECT_EQ(call("cellSpursJobQueueWait", {kQueue, 1}), e(0x80410A06));
  EXPECT_EQ(call("cellSpursJobQueueWait", {kQueue, 258}), 0u);
  // Every push counts as finished at once.
  ASSERT_EQ(call("cellSpursJobQueueGetCount", {kQueue, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0u);
}

TEST_F(SpursJq, ports_push_into_their_queue_and_a_wait_before_any_push_misses) {
  create(kQueue);
  EXPECT_EQ(call("cellSpursJobQueueTryWait", {kQueue, 1}), e(0x80410A05));
  ASSERT_EQ(call("cellSpursJobQueuePort2Create", {kPort, kQueue}), 0u);
  ASSERT_EQ(call("cellSpursJobQueuePort2PushSync", {kPort, 0, 0, 0, kOut}), 0u);
  // The port takes the queue's own numbering, so its first push gets id 1 and the direct push
  // after it gets id 2, even with a null out address.
  EXPECT_EQ(guest_read32(kOut), 1u);
  EXPECT_EQ(call("cellSpursJobQueuePushJob", {kQueue, 0, 0, 0, 0}), 0u);  // no out word
  EXPECT_EQ(call("cellSpursJobQueueWait", {kQueue, 2}), 0u);
  EXPECT_EQ(call("cellSpursJobQueuePort2PushSync", {0, 0, 0, 0, kOut}), e(0x80410A03));
}

TEST_F(SpursJq, queue_table_limits_and_bad_handles) {
  // Sixteen queues fill the table, so the next creation is refused until a record is freed. The
  // handle at kQueue + 0x50 belongs to the sixth queue, record 5.
  for (uint32_t i = 0; i < 16; i++) create(kQueue + 0x10 * i);
  ASSERT_EQ(call("cellSpursJobQueueAttributeInitialize", {kAttr}), 0u);
  EXPECT_EQ(call("cellSpursCreateJobQueue", {0, kQueue + 0x100, kAttr}), e(0x80410A04));
  EXPECT_EQ(call("cellSpursDestroyJobQueue", {kQueue + 0x50}), 0u);
  EXPECT_EQ(call("cellSpursDestroyJobQueue", {kQueue + 0x50}), e(0x80410A03));
  ASSERT_EQ(call("cellSpursCreateJobQueue", {0, kQueue + 0x100, kAttr}), 0u);
  EXPECT_EQ(host32(kQueue + 0x100), 5u);  // the freed record is taken again
  uint32_t bad = 0x00C00F00;
  // The handle word is the record index in host order. Records run from 0 to 15, so 16 is the
  // first index past the table.
  uint32_t sixteen = 16;
  guest_write_bytes(bad, &sixteen, 4);
  struct {
    const char* name;
    uint64_t r3;
  } cases[] = {{"cellSpursJobQueuePush", bad}, {"cellSpursJobQueuePush", 0}, {"cellSpursDestroyJobQueue", bad},
               {"cellSpursJobQueueWait", bad}, {"cellSpursJobQueueGetCount", bad}};
  // One argument list serves all the calls, so kOut stands where a wait expects its id. The bad
  // handle must be reported before that id is looked up.
  for (auto& c : cases) EXPECT_EQ(call(c.name, {c.r3, kOut, 0, 0, kOut}), e(0x80410A03)) << c.name;
  EXPECT_EQ(call("cellSpursJobQueueGetCount", {kQueue, 0}), e(0x80410A03));
}

TEST_F(SpursJq, a_queue_of_capacity_zero_counts_as_full) {
  ASSERT_EQ(call("cellSpursJobQueueAttributeInitialize", {kAttr}), 0u);
  uint32_t zero = 0;
  // The first attribute word is the capacity, 64 by default. With 0 there the creation still
  // succeeds and the first push is refused.
  guest_write_bytes(kAttr, &zero, 4);
  ASSERT_EQ(call("cellSpursCreateJobQueue", {0, kQueue, kAttr}), 0u);
  EXPECT_EQ(call("cellSpursJobQueuePush", {kQueue, 0, 0, 0, kOut}), e(0x80410A07));
}

TEST_F(SpursJq, pipe_of_depth_two_keeps_push_order_and_its_counts) {
  uint32_t h = pipe(kHandle, 16, 2);
  EXPECT_EQ(guest_read32(h), 0u);
  // Three entries with different fill bytes: the pipe of depth two takes A0 and A1, and A2 must be
  // refused without disturbing them.
  for (uint32_t i = 0; i < 3; i++) guest_fill(kData + 16 * i, uint8_t(0xA0 + i), 16);
  EXPECT_EQ(call("cellDaisyPipePush", {h, kData}), 0u);
  EXPECT_EQ(call("cellDaisyPipeTryPush", {h, kData + 16}), 0u);
  EXPECT_EQ(call("cellDaisyPipePush", {h, kData + 32}), e(0x80410B05));
  ASSERT_EQ(call("cellDaisyPipeGetCount", {h, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 2u);
  ASSERT_EQ(call("cellDaisyPipeGetFreeCount", {h, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0u);
  const uint32_t dst = kData + 0x100;
  EXPECT_EQ(call("cellDaisyPipePop", {h, dst}), 0u);
  // The last byte of the first entry is checked here and the first byte of the second one below,
  // which covers both ends of the 16-byte copy.
  EXPECT_EQ(guest_read8(dst + 15), 0xA0u);
  EXPECT_EQ(call("cellDaisyPipeTryPop", {h, dst}), 0u);
  EXPECT_EQ(guest_read8(dst), 0xA1u);
  EXPECT_EQ(call("cellDaisyPipePop", {h, dst}), e(0x80410B06));
  ASSERT_EQ(call("cellDaisyPipeGetFreeCount", {h, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 2u);
}

TEST_F(SpursJq, second_pipe_is_found_by_push_pop_and_destroy) {
  pipe(kHandle, 4, 4);
  uint32_t h = pipe(kHandle + 4, 4, 4);
  EXPECT_EQ(guest_read32(h), 1u);
  guest_write32(kData, 0x11223344);
  EXPECT_EQ(call("cellDaisyPipePush", {h, kData}), 0u);
  EXPECT_EQ(call("cellDaisyPipePop", {h, kData + 4}), 0u);
  EXPECT_EQ(guest_read32(kData + 4), 0x11223344u);
  EXPECT_EQ(call("cellDaisyDestroyPipe", {h}), 0u);
  EXPECT_EQ(call("cellDaisyPipePush", {h, kData}), e(0x80410B03));
  EXPECT_EQ(call("cellDaisyDestroyPipe", {h}), e(0x80410B03));
  // The first pipe is untouched.
  EXPECT_EQ(call("cellDaisyPipePush", {kHandle, kData}), 0u);
}

TEST_F(SpursJq, hostile_pipe_attributes_and_handles_get_errors) {
  struct {
    uint32_t size, depth;
    // Depth 256 is the largest accepted, 257 the first refused.
    uint64_t want;
  } attrs[] = {{0, 4, e(0x80410B03)}, {4, 0, e(0x80410B03)}, {4, 257, e(0x80410B03)}, {4, 256, 0}};
  for (auto& a : attrs) EXPECT_EQ(call("cellDaisyPipeAttributeInitialize", {kAttr, 0, a.size, a.depth}), a.want);
  // An attribute edited after its initialisation: depth x size must not wrap or
  // reach a buffer that push and pop would overrun.
  struct {
    // In 32 bits, 0x40000000 x 256 would wrap to 0, 0xFFFFFFFF x 2 to 0xFFFFFFFE and 16 x
    // 0x80000001 to 16. An oversized entry and a bad depth give different codes.
    uint32_t size, depth;
    uint64_t want;
  } edits[] = {{0x40000000, 256, e(0x80410B04)}, {0xFFFFFFFF, 2, e(0x80410B04)}, {16, 0x80000001, e(0x80410B03)},
               {0, 8, e(0x80410B03)}};
  for (auto& ed : edits) {
    uint32_t words[3] = {0, ed.size, ed.depth};
    guest_write_bytes(kAttr, words, 12);
    EXPECT_EQ(call("cellDaisyCreatePipe", {0, kHandle, kAttr}), ed.want) << ed.size << "x" << ed.depth;
  }
  uint32_t h = pipe(kHandle, 64, 2);
  // A source or destination outside the guest space is refused, not copied.
  EXPECT_EQ(call("cellDaisyPipePush", {h, 0xFFFFFFF0u}), e(0x80410B03));
  ASSERT_EQ(call("cellDaisyPipePush", {h, kData}), 0u);
  EXPECT_EQ(call("cellDaisyPipePop", {h, 0xFFFFFFF0u}), e(0x80410B03));
  ASSERT_EQ(call("cellDaisyPipeGetCount", {h, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 1u);  // the refused pop took nothing
  // Pipe indices run from 0 to 31, so 32 is the first one past the table.
  guest_write32(kHandle + 8, 32);
  EXPECT_EQ(call("cellDaisyPipePush", {kHandle + 8, kData}), e(0x80410B03));
  EXPECT_EQ(call("cellDaisyPipeGetCount", {h, 0}), e(0x80410B03));
  EXPECT_EQ(call("cellDaisyCreatePipe", {0, 0, kAttr}), e(0x80410B03));
  // With the pipe at h these 31 make 32 and fill the table. That all of them succeed also shows
  // that the refused creations above took no entry.
  for (uint32_t i = 1; i < 32; i++) pipe(kHandle + 0x10 + 4 * i, 4, 1);
  EXPECT_EQ(call("cellDaisyCreatePipe", {0, kOut, kAttr}), e(0x80410B04));
}

TEST_F(SpursJq, pushes_and_pops_from_two_threads_move_every_entry_once) {
  uint32_t h = pipe(kHandle, 4, 8);
  constexpr uint32_t kCount = 4000;
  std::thread producer([&] {
    for (uint32_t i = 1; i <= kCount;) {
      // The producer's source and the consumer's destination are separate words, so neither thread
      // overwrites what the other is copying.
      uint32_t src = kData + 0x800;
      guest_write32(src, i);
      // The value advances just on success; a full pipe of 8 entries makes the loop offer the same
      // value again.
      if (tw_test_hle_call("cellDaisyPipePush", {h, src}, 0x20000) == 0) i++;
    }
  });
  std::vector<uint32_t> got;
  while (got.size() < kCount) {
    if (tw_test_hle_call("cellDaisyPipePop", {h, kData + 0x900}, 0x28000) == 0) got.push_back(guest_read32(kData + 0x900));
  }
  producer.join();
  // With one producer and one consumer the order must be exact, so a lost, doubled or swapped
  // entry shows up as got[i] differing from i + 1.
  for (uint32_t i = 0; i < kCount; i++) ASSERT_EQ(got[i], i + 1);
}
