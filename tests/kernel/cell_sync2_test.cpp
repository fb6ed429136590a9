#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/guest_fixture.h"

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
uint32_t call(hle8 f, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
  return uint32_t(f(a, b, c, d, 0, 0, 0, 0));
}
double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}
class CellSync2 : public ::testing::Test {
 protected:
  void SetUp() override { tw_test_guest_space(); }
};
constexpr uint32_t kBusy = 0x8041014A, kTimedOut = 0x80410152, kNotInit = 0x80410153;
}  // namespace

TEST_F(CellSync2, calls_on_a_zeroed_object_answer_not_initialised) {
  const uint32_t o = 0x10000, out = 0x10100;
  EXPECT_EQ(call(cellSync2MutexLock, o, 0), kNotInit);
  EXPECT_EQ(call(cellSync2MutexUnlock, o), kNotInit);
  EXPECT_EQ(call(cellSync2CondSignal, o), kNotInit);
  EXPECT_EQ(call(cellSync2SemaphoreGetValue, o, out), kNotInit);
  EXPECT_EQ(call(cellSync2QueueSize, o, out), kNotInit);
  EXPECT_EQ(call(cellSync2QueueTryPop, o, out), kNotInit);
  EXPECT_EQ(call(cellSync2MutexLock, 0, 0), 0x80410151u);
}

TEST_F(CellSync2, mutex_try_forms_and_timeouts) {
  const uint32_t m = 0x10000;
  ASSERT_EQ(call(cellSync2MutexInit, m, 0), 0u);
  ASSERT_EQ(call(cellSync2MutexLock, m, ~0ull), 0u);
  ASSERT_EQ(call(cellSync2MutexLock, m, 0), 0u) << "recursive for its owner";
  std::thread other([&] {
    EXPECT_EQ(call(cellSync2MutexLock, m, 0), kBusy);
    EXPECT_EQ(call(cellSync2MutexTryLock, m), kBusy);
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(call(cellSync2MutexLock, m, 5000), kBusy);
    EXPECT_GE(ms_since(t), 4.0);
    EXPECT_LT(ms_since(t), 2000.0);
  });
  other.join();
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
  EXPECT_GE(ms_since(t), 1.5);
  call(cellSync2MutexUnlock, m);

  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    call(cellSync2MutexLock, m, ~0ull);
    waiting = true;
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
  EXPECT_EQ(call(cellSync2SemaphoreAcquire, s, 2, 1000), kTimedOut);
  EXPECT_GE(ms_since(t), 0.5);
  EXPECT_EQ(call(cellSync2SemaphoreTryAcquire, s, 1), kBusy) << "the first unit stayed taken";
  call(cellSync2SemaphoreGetValue, s, out);
  EXPECT_EQ(guest_read32(out), 1u);
  call(cellSync2SemaphoreRelease, s, 1);
  EXPECT_EQ(call(cellSync2SemaphoreTryAcquire, s, 1), 0u);
}

TEST_F(CellSync2, queue_of_depth_one_full_empty_and_cross_thread_release) {
  const uint32_t q = 0x10000, buf = 0x20000, src = 0x30000, dst = 0x30100, out = 0x30200;
  EXPECT_EQ(call(cellSync2QueueInit, q, buf, 0, 1), 0x80410142u);
  ASSERT_EQ(call(cellSync2QueueInit, q, buf, 16, 1), 0u);
  guest_write32(src, 0xCAFE);
  EXPECT_EQ(call(cellSync2QueueTryPush, q, src), 0u);
  EXPECT_EQ(call(cellSync2QueueTryPush, q, src), 0x80410154u);
  EXPECT_EQ(call(cellSync2QueueTryPop, q, dst), 0u);
  EXPECT_EQ(guest_read32(dst), 0xCAFEu);
  EXPECT_EQ(call(cellSync2QueueTryPop, q, dst), 0x80410155u);
  EXPECT_EQ(call(cellSync2QueuePop, q, dst, 1500), kTimedOut);
  std::thread popper([&] { EXPECT_EQ(call(cellSync2QueuePop, q, dst, 0), 0u); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  guest_write32(src, 0xBEEF);
  call(cellSync2QueueTryPush, q, src);
  popper.join();
  EXPECT_EQ(guest_read32(dst), 0xBEEFu);
  call(cellSync2QueueSize, q, out);
  EXPECT_EQ(guest_read32(out), 0u);
}
