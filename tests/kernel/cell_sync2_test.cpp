/*
 * Drives the cellSync2 mutex, condition, semaphore and queue functions straight from host threads,
 * on objects placed at fixed addresses of a test guest space. The tests go through one helper that
 * pads the argument list with zeros and narrows the answer to 32 bits, which is then compared with
 * a literal code. A condition is tied to its mutex at init, so the mutex is initialised first and
 * must be held around a wait. Blocking cases run in a second thread, joined before its results
 * matter or the objects are reused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"

#define HLE8(name) uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
HLE8(cellSync2MutexInit);
HLE8(cellSync2MutexLock);
HLE8(cellSync2MutexTryLock);
HLE8(cellSync2MutexUnlock);
HLE8(cellSync2CondInit);
HLE8(cellSync2CondWait);
HLE8(cellSync2CondSignal);
HLE8(cellSync2SemaphoreInit);
HLE8(cellSync2SemaphoreAcquire);
HLE8(cellSync2SemaphoreTryAcquire);
HLE8(cellSync2SemaphoreRelease);
HLE8(cellSync2SemaphoreGetValue);
HLE8(cellSync2QueueInit);
HLE8(cellSync2QueuePush);
HLE8(cellSync2QueueTryPush);
HLE8(cellSync2QueuePop);
HLE8(cellSync2QueueTryPop);
HLE8(cellSync2QueueSize);

namespace {
using hle8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
// Arguments left out are passed as 0, which for a time-out has a meaning of its own. The cast
// keeps the low word, so an answer of 0xFFFFFFFF8041014A compares equal to 0x8041014A.
uint32_t call(hle8 f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
  return uint32_t(f(a, b, c, d, 0, 0, 0, 0));
}
class CellSync2 : public ::testing::Test {
 protected:
  void SetUp() override { tw_test_guest_space(); }
};
constexpr uint32_t kBusy = 0x8041014A, kTimedOut = 0x80410152, kNotInit = 0x80410153;
}  // namespace

// Nothing is initialised here, so the test depends on the fixture leaving the memory at these
// addresses zero.
TEST_F(CellSync2, calls_on_a_zeroed_object_answer_not_initialised) {
  const uint32_t o = 0x10000, out = 0x10100;
  EXPECT_EQ(call(cellSync2MutexLock, o, 0), kNotInit);
  EXPECT_EQ(call(cellSync2MutexUnlock, o), kNotInit);
  EXPECT_EQ(call(cellSync2CondSignal, o), kNotInit);
  EXPECT_EQ(call(cellSync2SemaphoreGetValue, o, out), kNotInit);
  EXPECT_EQ(call(cellSync2QueueSize, o, out), kNotInit);
  EXPECT_EQ(call(cellSync2QueueTryPop, o, out), kNotInit);
  // A null address has its own code, so it must be tested before the object is looked at.
  EXPECT_EQ(call(cellSync2MutexLock, 0, 0), 0x80410151u);
}

// For a mutex a time-out of 0 means do not wait, and all ones means wait without limit. A finite
// wait that expires answers busy, not timed out.
TEST_F(CellSync2, mutex_try_forms_and_timeouts) {
  const uint32_t m = 0x10000;
  ASSERT_EQ(call(cellSync2MutexInit, m, 0), 0u);
  ASSERT_EQ(call(cellSync2MutexLock, m, ~0ull), 0u);
  ASSERT_EQ(call(cellSync2MutexLock, m, 0), 0u) << "recursive for its owner";
  std::thread other([&] {
    EXPECT_EQ(call(cellSync2MutexLock, m, 0), kBusy);
    EXPECT_EQ(call(cellSync2MutexTryLock, m), kBusy);
    auto t = std::chrono::steady_clock::now();
    // The time-out counts microseconds: 5000 must take at least 5 ms. The upper bound is loose so
    // that a loaded machine does not fail it.
    EXPECT_EQ(call(cellSync2MutexLock, m, 5000), kBusy);
    EXPECT_GE(tw_ms_since(t), 5.0);
    EXPECT_LT(tw_ms_since(t), 2000.0);
  });
  other.join();
  // The owner locked twice, so it takes two unlocks before the next thread's try can succeed.
  call(cellSync2MutexUnlock, m);
  call(cellSync2MutexUnlock, m);
  std::thread again([&] {
    EXPECT_EQ(call(cellSync2MutexTryLock, m), 0u);
    call(cellSync2MutexUnlock, m);
  });
  again.join();
}

TEST_F(CellSync2, condition_wait_times_out_or_wakes_on_signal) {
  const uint32_t m = 0x10000, c = 0x10100;
  call(cellSync2MutexInit, m, 0);
  ASSERT_EQ(call(cellSync2CondInit, c, m), 0u);
  call(cellSync2MutexLock, m, ~0ull);
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(call(cellSync2CondWait, c, 2000), kTimedOut);
  EXPECT_GE(tw_ms_since(t), 1.5);
  // The expired wait hands the mutex back to its caller. Were it still held after this unlock, the
  // waiter below would block for good.
  call(cellSync2MutexUnlock, m);

  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    call(cellSync2MutexLock, m, ~0ull);
    // Set while the mutex is held, so the main thread can get the mutex only after the wait has
    // released it. That way the signal cannot come before the sleep.
    waiting = true;
    // Here 0 means wait without limit, the opposite of its meaning for a mutex lock.
    EXPECT_EQ(call(cellSync2CondWait, c, 0), 0u);
    call(cellSync2MutexUnlock, m);
  });
  while (!waiting) std::this_thread::yield();
  call(cellSync2MutexLock, m, ~0ull);  // the waiter is asleep once it released the mutex
  call(cellSync2CondSignal, c);
  call(cellSync2MutexUnlock, m);
  waiter.join();
}

TEST_F(CellSync2, semaphore_keeps_units_taken_before_a_timeout) {
  const uint32_t s = 0x10000, out = 0x10100;
  ASSERT_EQ(call(cellSync2SemaphoreInit, s, 1, 0), 0u);
  auto t = std::chrono::steady_clock::now();
  // Units are taken one by one: of the 2 asked for, 1 is taken at once and the wait for the other
  // expires. The taken one is not given back.
  EXPECT_EQ(call(cellSync2SemaphoreAcquire, s, 2, 1000), kTimedOut);
  EXPECT_GE(tw_ms_since(t), 0.5);
  EXPECT_EQ(call(cellSync2SemaphoreTryAcquire, s, 1), kBusy) << "the first unit stayed taken";
  call(cellSync2SemaphoreGetValue, s, out);
  // One unit is taken and none is free, yet the query gives 1, so its answer must not be read as
  // the free count.
  EXPECT_EQ(guest_read32(out), 1u);
  call(cellSync2SemaphoreRelease, s, 1);
  EXPECT_EQ(call(cellSync2SemaphoreTryAcquire, s, 1), 0u);
}

TEST_F(CellSync2, queue_of_depth_one_full_empty_and_cross_thread_release) {
  const uint32_t q = 0x10000, buf = 0x20000, src = 0x30000, dst = 0x30100, out = 0x30200;
  // An element size of 0 is refused at init.
  EXPECT_EQ(call(cellSync2QueueInit, q, buf, 0, 1), 0x80410142u);
  ASSERT_EQ(call(cellSync2QueueInit, q, buf, 16, 1), 0u);
  guest_write32(src, 0xCAFE);
  EXPECT_EQ(call(cellSync2QueueTryPush, q, src), 0u);
  EXPECT_EQ(call(cellSync2QueueTryPush, q, src), 0x80410154u);
  EXPECT_EQ(call(cellSync2QueueTryPop, q, dst), 0u);
  EXPECT_EQ(guest_read32(dst), 0xCAFEu);
  EXPECT_EQ(call(cellSync2QueueTryPop, q, dst), 0x80410155u);
  // The try forms have separate codes for full and empty, while a timed pop on an empty queue
  // reports the time-out.
  EXPECT_EQ(call(cellSync2QueuePop, q, dst, 1500), kTimedOut);
  std::thread popper([&] { EXPECT_EQ(call(cellSync2QueuePop, q, dst, 0), 0u); });
  // Gives the popper time to block. The outcome does not depend on it, as a late popper simply
  // finds the element.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  guest_write32(src, 0xBEEF);
  call(cellSync2QueueTryPush, q, src);
  popper.join();
  EXPECT_EQ(guest_read32(dst), 0xBEEFu);
  call(cellSync2QueueSize, q, out);
  EXPECT_EQ(guest_read32(out), 0u);
}

TEST_F(CellSync2, only_the_holder_releases_a_mutex) {
  const uint32_t m = 0x10000, c = 0x10100;
  ASSERT_EQ(call(cellSync2MutexInit, m, 0), 0u);
  ASSERT_EQ(call(cellSync2CondInit, c, m), 0u);
  EXPECT_EQ(call(cellSync2CondWait, c, 1000), 0x8041014Fu) << "a wait without the mutex";
  ASSERT_EQ(call(cellSync2MutexLock, m, ~0ull), 0u);
  std::thread other([&] {
    // The unlock answers 0 even for a thread that does not hold the mutex, so only the busy answer
    // on the next line shows that nothing was released.
    EXPECT_EQ(call(cellSync2MutexUnlock, m), 0u);
    EXPECT_EQ(call(cellSync2MutexTryLock, m), kBusy) << "a stranger's unlock released nothing";
  });
  other.join();
  // This brings the owner's count to 2. A wait gives up one level, which would leave the mutex
  // held through the sleep and keep any signaller out, hence the refusal.
  ASSERT_EQ(call(cellSync2MutexLock, m, ~0ull), 0u);
  EXPECT_EQ(call(cellSync2CondWait, c, 1000), 0x8041014Fu) << "held twice: one release cannot free it";
  call(cellSync2MutexUnlock, m);
  call(cellSync2MutexUnlock, m);
  std::thread again([&] {
    EXPECT_EQ(call(cellSync2MutexTryLock, m), 0u);
    call(cellSync2MutexUnlock, m);
  });
  again.join();
}

TEST_F(CellSync2, a_time_out_of_all_ones_waits_for_the_signal) {
  const uint32_t m = 0x10000, c = 0x10100;
  call(cellSync2MutexInit, m, 0);
  call(cellSync2CondInit, c, m);
  std::atomic<bool> waiting{false};
  // Starts at 1 so that a waiter that stored nothing cannot pass for a success.
  std::atomic<uint32_t> result{1};
  std::thread waiter([&] {
    call(cellSync2MutexLock, m, ~0ull);
    waiting = true;
    result = call(cellSync2CondWait, c, ~0ull);
    call(cellSync2MutexUnlock, m);
  });
  while (!waiting) std::this_thread::yield();
  // Leaves room for a deadline that overflowed into the past to expire before the signal arrives;
  // without the pause the signal could hide it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  call(cellSync2MutexLock, m, ~0ull);
  call(cellSync2CondSignal, c);
  call(cellSync2MutexUnlock, m);
  waiter.join();
  EXPECT_EQ(result.load(), 0u) << "the huge time-out did not expire at once";
}

TEST_F(CellSync2, a_refused_semaphore_init_leaves_the_object_as_it_was) {
  const uint32_t s = 0x10000, attr = 0x10100, out = 0x10200;
  ASSERT_EQ(call(cellSync2SemaphoreInit, s, 2, 0), 0u);
  uint32_t max = 1;
  std::memcpy(guest_host_ptr(attr + 4), &max, 4);  // host order
  // The attribute allows 1 and the call asks for 5. The two units of the first init must still be
  // there, which the acquire of 2 proves.
  EXPECT_EQ(call(cellSync2SemaphoreInit, s, 5, attr), 0x8041014Fu) << "initial count above the maximum";
  EXPECT_EQ(call(cellSync2SemaphoreTryAcquire, s, 2), 0u);
  EXPECT_EQ(call(cellSync2SemaphoreGetValue, s, out), 0u);
  EXPECT_EQ(guest_read32(out), 2u);
  ASSERT_EQ(call(cellSync2SemaphoreInit, s, 1, attr), 0u);
  // 1 unit plus 3 would exceed the maximum of 1. The release is dropped whole, so one acquire
  // succeeds and the second is busy.
  call(cellSync2SemaphoreRelease, s, 3);  // beyond the maximum: ignored
  EXPECT_EQ(call(cellSync2SemaphoreTryAcquire, s, 1), 0u);
  EXPECT_EQ(call(cellSync2SemaphoreTryAcquire, s, 1), kBusy);
}

TEST_F(CellSync2, queue_copies_check_the_callers_range) {
  const uint32_t q = 0x10000, buf = 0x20000;
  // 0xFFFFF000 + 0x1000 x 2 is 0x100001000, beyond the 32-bit space, although the first element
  // alone would just fit.
  EXPECT_EQ(call(cellSync2QueueInit, q, 0xFFFFF000u, 0x1000, 2), 0x80410142u) << "size x depth past the end";
  ASSERT_EQ(call(cellSync2QueueInit, q, buf, 64, 2), 0u);
  // The 64 bytes read from 0xFFFFFFF0 would run 0x30 past the end of the space.
  EXPECT_NE(call(cellSync2QueueTryPush, q, 0xFFFFFFF0u), 0u);
  EXPECT_EQ(call(cellSync2QueueTryPop, q, 0x30000), 0x80410155u) << "a refused push stores nothing";
}
