#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/resv.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"

#define HLE8(name) uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
HLE8(cellSyncMutexInitialize);
HLE8(cellSyncMutexLock);
HLE8(cellSyncMutexTryLock);
HLE8(cellSyncMutexUnlock);
HLE8(cellSyncBarrierInitialize);
HLE8(cellSyncBarrierNotify);
HLE8(cellSyncBarrierWait);
HLE8(cellSyncBarrierTryWait);
HLE8(cellSyncRwmInitialize);
HLE8(cellSyncRwmRead);
HLE8(cellSyncRwmWrite);
HLE8(cellSyncQueueInitialize);
HLE8(cellSyncQueueTryPush);
HLE8(cellSyncQueuePush);
HLE8(cellSyncQueueTryPop);
HLE8(cellSyncQueuePop);
HLE8(cellSyncQueueSize);
HLE8(cellSyncQueueClear);
HLE8(cellSyncLFQueueInitialize);
HLE8(cellSyncLFQueueTryPush);
HLE8(cellSyncLFQueueTryPop);
HLE8(cellSyncLFQueueGetDirection);
HLE8(cellSyncLFQueueSize);
HLE8(cellSyncLFQueuePop);
HLE8(cellSyncRwmTryWrite);
HLE8(cellSyncRwmTryRead);

namespace {
// Takes up to five arguments, as the lock-free queue's init needs them; the remaining three are
// passed as 0.
uint32_t call(uint64_t (*f)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t),
              uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
  return uint32_t(f(a, b, c, d, e, 0, 0, 0));
}
class CellSync : public ::testing::Test {
 protected:
  void SetUp() override { tw_test_guest_space(); }
};
constexpr uint32_t kBusy = 0x8041010A;
}  // namespace

// The low half of the word counts tickets handed out and the high half the ticket being served.
// The first lock leaves 0x00000001, the second raises the low half to 2, and one unlock gives
// 0x00010002.
TEST_F(CellSync, mutex_hands_out_tickets_and_serves_them_in_order) {
  const uint32_t m = 0x10000;
  ASSERT_EQ(call(cellSyncMutexInitialize, m), 0u);
  ASSERT_EQ(call(cellSyncMutexLock, m), 0u);
  EXPECT_EQ(call(cellSyncMutexTryLock, m), kBusy);
  // A try that took a ticket and walked away would leave a number that nobody unlocks, stalling
  // all later lockers.
  EXPECT_EQ(guest_read32(m), 0x00000001u) << "a refused try leaves the word";
  std::atomic<bool> second_in{false};
  std::thread t([&] {
    call(cellSyncMutexLock, m);
    second_in = true;
  });
  // The other thread changes the word meanwhile, so it is loaded atomically and then swapped from
  // guest byte order. A low half of 2 shows that the second thread has drawn its ticket and is
  // queued.
  auto word = [&] { return __builtin_bswap32(__atomic_load_n(reinterpret_cast<uint32_t*>(guest_host_ptr(m)), __ATOMIC_ACQUIRE)); };
  while ((word() & 0xFFFF) != 2) std::this_thread::yield();
  EXPECT_FALSE(second_in.load());
  call(cellSyncMutexUnlock, m);
  t.join();
  EXPECT_TRUE(second_in.load());
  // The second thread ends without unlocking, so ticket 1 is still being served with 2 handed out.
  EXPECT_EQ(guest_read32(m), 0x00010002u);
  EXPECT_EQ(call(cellSyncMutexLock, 0), 0x80410111u);
}

TEST_F(CellSync, mutex_counts_exactly_under_contention) {
  const uint32_t m = 0x10000, counter = 0x10100;
  call(cellSyncMutexInitialize, m);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; k++) {
        call(cellSyncMutexLock, m);
        // A separate read and write, so two threads inside the lock at once could lose an
        // increment and the sum would fall short of 4 x 2000.
        guest_write32(counter, guest_read32(counter) + 1);
        call(cellSyncMutexUnlock, m);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(guest_read32(counter), 8000u);
}

// The refused addresses pin the alignment: 0x10010 is a multiple of 16 but not of 32, and 0x20008
// a multiple of 8 but not of 16. In the last case 0x10000 x 0x10000 is 2^32, which becomes 0 in 32
// bits, so the range check needs a wider product.
TEST_F(CellSync, queue_initialize_checks_its_arguments) {
  EXPECT_EQ(call(cellSyncQueueInitialize, 0x10000, 0x20000, 16, 0), 0x80410102u);
  EXPECT_EQ(call(cellSyncQueueInitialize, 0x10010, 0x20000, 16, 2), 0x80410110u);
  EXPECT_EQ(call(cellSyncQueueInitialize, 0x10000, 0x20008, 16, 2), 0x80410110u);
  EXPECT_EQ(call(cellSyncQueueInitialize, 0x10000, 0x20000, 20, 2), 0x80410102u);
  EXPECT_EQ(call(cellSyncQueueInitialize, 0, 0x20000, 16, 2), 0x80410111u);
  EXPECT_EQ(call(cellSyncQueueInitialize, 0x10000, 0, 16, 2), 0x80410111u);
  // size x depth past the end of the guest space
  EXPECT_EQ(call(cellSyncQueueInitialize, 0x10000, 0xFFFFFF00u, 0x10000, 0x10000), 0x80410102u);
}

TEST_F(CellSync, queue_of_depth_two_fills_refuses_and_wraps) {
  const uint32_t q = 0x10000, buf = 0x20000, src = 0x30000, dst = 0x30100, out = 0x30200;
  ASSERT_EQ(call(cellSyncQueueInitialize, q, buf, 16, 2), 0u);
  for (uint32_t i = 0; i < 3; i++) {
    guest_write32(src, 0x100 + i);
    uint32_t r = call(cellSyncQueueTryPush, q, src);
    // 0x100 and 0x101 fill the two slots and 0x102 is refused; it must not show up in the pops
    // below.
    EXPECT_EQ(r, i < 2 ? 0u : kBusy) << i;
  }
  ASSERT_EQ(call(cellSyncQueueTryPop, q, dst), 0u);
  EXPECT_EQ(guest_read32(dst), 0x100u);
  guest_write32(src, 0x200);
  ASSERT_EQ(call(cellSyncQueueTryPush, q, src), 0u);
  EXPECT_EQ(guest_read32(buf), 0x200u) << "the write position wrapped to slot 0";
  EXPECT_EQ(call(cellSyncQueueSize, q, out), 0u);
  EXPECT_EQ(guest_read32(out), 2u);
  // Slot 1 is read before the reused slot 0, so the order of arrival holds across the wrap: 0x101,
  // then 0x200.
  call(cellSyncQueueTryPop, q, dst);
  EXPECT_EQ(guest_read32(dst), 0x101u);
  call(cellSyncQueueTryPop, q, dst);
  EXPECT_EQ(guest_read32(dst), 0x200u);
  EXPECT_EQ(call(cellSyncQueueTryPop, q, dst), kBusy);
  call(cellSyncQueueSize, q, out);
  EXPECT_EQ(guest_read32(out), 0u);
}

TEST_F(CellSync, queue_carries_every_element_between_two_threads_in_order) {
  const uint32_t q = 0x10000, buf = 0x20000;
  ASSERT_EQ(call(cellSyncQueueInitialize, q, buf, 16, 4), 0u);
  constexpr uint32_t n = 3000;
  std::thread producer([&] {
    for (uint32_t i = 0; i < n; i++) {
      // The same source word is reused for each push, which works only because the push has copied
      // the element by the time it returns.
      guest_write32(0x30000, i);
      call(cellSyncQueuePush, q, 0x30000);
    }
  });
  bool in_order = true;
  for (uint32_t i = 0; i < n; i++) {
    call(cellSyncQueuePop, q, 0x31000);
    // Recorded rather than asserted: leaving the test early would destroy a thread that is still
    // joinable, which ends the process.
    if (guest_read32(0x31000) != i) in_order = false;
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(call(cellSyncQueueClear, q), 0u);
  // The positions have moved through 3000 elements by now, so zero here is the work of the clear.
  EXPECT_EQ(guest_read64(q), 0u);
}

namespace {
// The holder must stay the first member, because the wake callback turns a pointer to it back into
// a pointer to the whole struct.
struct fake_spu {
  resv_holder h{};
  volatile uint32_t events = 0;
  std::atomic<int> woken{0};
};
void wake_fake(resv_holder* h) {
  reinterpret_cast<fake_spu*>(h)->woken++;
}
}  // namespace

TEST_F(CellSync, a_push_to_a_reserved_line_breaks_the_spu_reservation) {
  const uint32_t q = 0x10000, buf = 0x20000;
  ASSERT_EQ(call(cellSyncQueueInitialize, q, buf, 16, 4), 0u);
  fake_spu spu;
  spu.h.event_status = &spu.events;
  spu.h.wake = wake_fake;
  // Registration is done with the guest store lock held; setting the reservation comes after it is
  // released.
  guest_store_lock();
  resv_holder_register(&spu.h, q);
  guest_store_unlock();
  ASSERT_EQ(resv_holder_set(&spu.h, q), 1);
  ASSERT_EQ(spu.h.resv_valid, 1);
  guest_write32(0x30000, 7);
  ASSERT_EQ(call(cellSyncQueueTryPush, q, 0x30000), 0u);
  // The push writes the record in the reserved line, so the reservation must be dropped, bit 0x400
  // raised in the word behind event_status, and the wake callback run.
  EXPECT_EQ(spu.h.resv_valid, 0);
  EXPECT_TRUE(spu.events & 0x400);
  EXPECT_GE(spu.woken.load(), 1);
  // The holder lives on this stack frame and has to leave the register before the function
  // returns.
  resv_holder_unregister(&spu.h);
}

TEST_F(CellSync, barrier_releases_waiters_on_the_last_notify) {
  const uint32_t b = 0x10000;
  ASSERT_EQ(call(cellSyncBarrierInitialize, b, 3), 0u);
  // A count of 0x10000 does not fit in 16 bits and is refused; the barrier set up for 3 stays
  // usable.
  EXPECT_EQ(call(cellSyncBarrierInitialize, b, 0x10000), 0x80410102u);
  std::atomic<int> released{0}, entering{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; i++)
    ts.emplace_back([&] {
      entering++;
      call(cellSyncBarrierWait, b);
      released++;
    });
  while (entering.load() < 2) std::this_thread::yield();
  // Each thread counts itself before it calls the wait, so this pause lets both get inside. It is
  // no guarantee, which is why the loop below can run another round.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  call(cellSyncBarrierNotify, b);
  call(cellSyncBarrierNotify, b);
  EXPECT_EQ(call(cellSyncBarrierTryWait, b), kBusy);
  EXPECT_EQ(released.load(), 0);
  call(cellSyncBarrierNotify, b);
  // A wait waits for the generation after the one it found; a waiter the machine kept
  // from its first load until after the last notify is released by a later round.
  int later_rounds = 0;
  for (auto t0 = std::chrono::steady_clock::now(); released.load() < 2;) {
    std::this_thread::yield();
    if (tw_ms_since(t0) > 1000) {
      // Three notifies make one complete round for a barrier of 3, so a late waiter gets a whole
      // new generation.
      for (int k = 0; k < 3; k++) call(cellSyncBarrierNotify, b);
      later_rounds++;
      t0 = std::chrono::steady_clock::now();
    }
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(later_rounds, 1) << "a late waiter needs one more generation, not more";
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(call(cellSyncBarrierTryWait, b), 0u);
}

TEST_F(CellSync, rwm_copies_whole_buffers_and_keeps_no_host_address) {
  const uint32_t r = 0x10000, buf = 0x20000, src = 0x30000, dst = 0x31000;
  ASSERT_EQ(call(cellSyncRwmInitialize, r, buf, 64), 0u);
  // This word follows the 32-bit buffer address and must stay 0.
  EXPECT_EQ(guest_read32(r + 20), 0u) << "only a guest address is stored";
  for (uint32_t i = 0; i < 64; i += 4) guest_write32(src + i, i * 3);
  ASSERT_EQ(call(cellSyncRwmWrite, r, src), 0u);
  ASSERT_EQ(call(cellSyncRwmRead, r, dst), 0u);
  for (uint32_t i = 0; i < 64; i += 4) EXPECT_EQ(guest_read32(dst + i), i * 3);
  // A record whose buffer was overwritten by the guest never copies outside the guest space.
  uint32_t* raw = reinterpret_cast<uint32_t*>(guest_host_ptr(r + 16));
  // The address is kept in host order, hence the raw write. 64 bytes from 0xFFFFFFF0 would end
  // 0x30 past the space, so the read has to check the range again on each call rather than trust
  // the init.
  raw[0] = 0xFFFFFFF0u;
  EXPECT_NE(call(cellSyncRwmRead, r, dst), 0u);
}

TEST_F(CellSync, lock_free_queue_answers_full_and_empty) {
  const uint32_t q = 0x10000, buf = 0x20000, out = 0x30200;
  ASSERT_EQ(call(cellSyncLFQueueInitialize, q, buf, 16, 2, 2), 0u);
  // Empty and full have codes of their own here, where the plain queue answers busy for both.
  EXPECT_EQ(call(cellSyncLFQueueTryPop, q, 0x30000), 0x80410113u);
  EXPECT_EQ(call(cellSyncLFQueueTryPush, q, 0x30000), 0u);
  EXPECT_EQ(call(cellSyncLFQueueTryPush, q, 0x30000), 0u);
  EXPECT_EQ(call(cellSyncLFQueueTryPush, q, 0x30000), 0x80410112u);
  EXPECT_EQ(call(cellSyncLFQueueGetDirection, q, out), 0u);
  // The direction is the last argument given to the init, 2 in this test.
  EXPECT_EQ(guest_read32(out), 2u);
  EXPECT_EQ(call(cellSyncLFQueueInitialize, q, 0xFFFFF000u, 0x1000, 0x1000, 0), 0x80410102u);
}

TEST_F(CellSync, rwm_copies_buffers_larger_than_any_host_scratch_space) {
  const uint32_t r = 0x10000, buf = 0x100000, src = 0x200000, dst = 0x300000, n = 3000;
  ASSERT_EQ(call(cellSyncRwmInitialize, r, buf, n), 0u);
  // The pattern repeats only after 256 bytes, so a block copied to a slightly wrong offset shows
  // up. The size of 3000 is not a multiple of 16, which this object accepts.
  for (uint32_t i = 0; i < n; i++) guest_host_ptr(src)[i] = uint8_t(i * 7);
  ASSERT_EQ(call(cellSyncRwmTryWrite, r, src), 0u);
  ASSERT_EQ(call(cellSyncRwmTryRead, r, dst), 0u);
  EXPECT_EQ(std::memcmp(guest_host_ptr(src), guest_host_ptr(dst), n), 0);
  EXPECT_EQ(call(cellSyncRwmInitialize, r, 0xFFFFF000u, 0x2000), 0x80410102u) << "a buffer past the space's end";
}

TEST_F(CellSync, host_order_records_must_be_word_aligned) {
  // Their words are host atomics, which need natural alignment.
  EXPECT_EQ(call(cellSyncBarrierInitialize, 0x10002, 2), 0x80410110u);
  EXPECT_EQ(call(cellSyncRwmInitialize, 0x10002, 0x20000, 16), 0x80410110u);
  EXPECT_EQ(call(cellSyncLFQueueInitialize, 0x10002, 0x20000, 16, 2, 0), 0x80410110u);
  EXPECT_EQ(call(cellSyncBarrierInitialize, 0, 2), 0x80410111u) << "null comes before alignment";
}

TEST_F(CellSync, queue_records_rewritten_by_the_guest_never_copy_outside_the_space) {
  const uint32_t q = 0x10000, buf = 0x20000, src = 0x30000, dst = 0x30100, out = 0x30200;
  ASSERT_EQ(call(cellSyncQueueInitialize, q, buf, 16, 4), 0u);
  ASSERT_EQ(call(cellSyncQueueTryPush, q, src), 0u);
  // An element of 16 bytes at 0xFFFFFFF8 would cross the end of the space. The address field is 64
  // bits wide and in guest byte order.
  guest_write64(q + 16, 0xFFFFFFF8u);  // buffer moved to the top of the space
  EXPECT_EQ(call(cellSyncQueueTryPop, q, dst), 0x80410102u);
  guest_write64(q + 16, buf);
  guest_write32(q + 12, 0);  // depth cleared under a waiting pop
  EXPECT_EQ(call(cellSyncQueueTryPop, q, dst), 0x80410102u);
  EXPECT_EQ(call(cellSyncQueuePop, q, dst), 0x80410102u) << "the blocking form gives up as well";
  // The size query reads any record, aligned or not.
  EXPECT_EQ(call(cellSyncQueueSize, q + 1, out), 0u);
}

TEST_F(CellSync, lock_free_queue_survives_a_guest_that_clears_its_depth) {
  const uint32_t q = 0x10000, buf = 0x20000, src = 0x30000, dst = 0x30100, out = 0x30200;
  ASSERT_EQ(call(cellSyncLFQueueInitialize, q, buf, 16, 2, 1), 0u);
  guest_write32(src, 0x1234);
  ASSERT_EQ(call(cellSyncLFQueueTryPush, q, src), 0u);
  ASSERT_EQ(call(cellSyncLFQueueSize, q, out), 0u);
  EXPECT_EQ(guest_read32(out), 1u);
  *reinterpret_cast<uint32_t*>(guest_host_ptr(q + 12)) = 0;  // depth, host order
  // The slot is the position modulo the depth, so the depth has to be checked before the division.
  EXPECT_EQ(call(cellSyncLFQueuePop, q, dst), 0x80410102u) << "no division by a zero depth";
  *reinterpret_cast<uint32_t*>(guest_host_ptr(q + 12)) = 2;
  // The refused pop consumed nothing: once the depth is back, the element is still delivered.
  ASSERT_EQ(call(cellSyncLFQueuePop, q, dst), 0u);
  EXPECT_EQ(guest_read32(dst), 0x1234u);
}
