// Host synchronisation: futex waits on a 32-bit word, a three-state futex mutex,
// events, counted semaphores, recursive critical sections, shared locks, condition
// variables on the monotonic clock, and a wait on a semaphore or an event at once.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

// Futex on a 32-bit word: sleeps while *word == expected. timeout_us < 0: no limit.
// Answers false on time-out only (a wake, a changed value or a signal answer true).
bool host_futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_us);
void host_futex_wake(std::atomic<uint32_t>* word, int count);  // count < 0: all

// A three-state futex mutex (0 free, 1 locked, 2 locked with waiters), one word. The
// uncontended lock and unlock are one atomic instruction each, inline.
struct host_futex_mutex {
  std::atomic<uint32_t> state{0};
  void lock() {
    uint32_t c = 0;
    if (!state.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) lock_contended(c);
  }
  bool try_lock() {
    uint32_t c = 0;
    return state.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  // Answers false when timeout_us passed without the lock (timeout_us < 0: no limit).
  bool lock_for(int64_t timeout_us);
  void unlock() {
    if (state.exchange(0, std::memory_order_release) == 2) host_futex_wake(&state, 1);
  }
 private:
  void lock_contended(uint32_t seen);
};

// Auto- or manual-reset event. Waits answer false on time-out (timeout_us < 0: none).
// Setting an auto-reset event twice before a waiter takes it releases one waiter.
struct host_event {
  explicit host_event(bool manual_reset = false, bool initially_set = false);
  ~host_event();
  host_event(const host_event&) = delete;
  host_event& operator=(const host_event&) = delete;
  void set();
  void reset();
  bool wait(int64_t timeout_us = -1);
  int fd() const { return fd_; }  // readable while set (for host_wait_sem_or_event)
  bool manual() const { return manual_; }
 private:
  bool manual_;
  int fd_;
};

// Counting semaphore with a maximum. The counter is exact; the eventfd carries the
// same units so that a wait can also be polled together with other objects.
struct host_semaphore {
  host_semaphore(int32_t initial, int32_t maximum);
  ~host_semaphore();
  host_semaphore(const host_semaphore&) = delete;
  host_semaphore& operator=(const host_semaphore&) = delete;
  bool valid() const { return fd_ >= 0; }
  bool post(int32_t n = 1);  // false (nothing added) when the count would exceed the maximum
  bool wait(int64_t timeout_us = -1);
  bool try_wait();
  int32_t count() const { return count_.load(std::memory_order_acquire); }
  int32_t maximum() const { return max_; }
  int fd() const { return fd_; }
 private:
  int fd_;
  int32_t max_;
  std::atomic<int32_t> count_;
};

// Waits for the semaphore (taking one unit) or the event, whichever comes first.
// Answers 0 (semaphore taken), 1 (event fired; an auto-reset event is consumed) or
// -1 (time-out). timeout_us < 0: no limit.
int host_wait_sem_or_event(host_semaphore* sem, host_event* ev, int64_t timeout_us);

using host_critical_section = std::recursive_mutex;
using host_shared_lock = std::shared_mutex;

// Condition variable on the monotonic clock. Waits answer false on time-out
// (timeout_us < 0: none); spurious wake-ups answer true, so callers re-test.
struct host_condvar {
  std::condition_variable cv;        // for std::unique_lock<std::mutex>
  std::condition_variable_any cv_any;  // for every other lock
  // Longer waits are waits without end in practice; the library turns the duration
  // into nanoseconds past now, which must not overflow.
  static constexpr int64_t kMaxWaitUs = int64_t(1) << 49;
  bool wait(std::unique_lock<std::mutex>& lk, int64_t timeout_us) {
    if (timeout_us < 0) {
      cv.wait(lk);
      return true;
    }
    if (timeout_us > kMaxWaitUs) timeout_us = kMaxWaitUs;
    return cv.wait_for(lk, std::chrono::microseconds(timeout_us)) == std::cv_status::no_timeout;
  }
  template <typename Lock>
  bool wait(Lock& lk, int64_t timeout_us) {
    if (timeout_us < 0) {
      cv_any.wait(lk);
      return true;
    }
    if (timeout_us > kMaxWaitUs) timeout_us = kMaxWaitUs;
    return cv_any.wait_for(lk, std::chrono::microseconds(timeout_us)) == std::cv_status::no_timeout;
  }
  void notify_one() {
    cv.notify_one();
    cv_any.notify_one();
  }
  void notify_all() {
    cv.notify_all();
    cv_any.notify_all();
  }
};

// Test-and-test-and-set spin lock with a pause instruction.
struct host_spinlock {
  std::atomic<uint32_t> word{0};
  void lock() {
    while (word.exchange(1, std::memory_order_acquire))
      while (word.load(std::memory_order_relaxed)) __builtin_ia32_pause();
  }
  bool try_lock() { return word.exchange(1, std::memory_order_acquire) == 0; }
  void unlock() { word.store(0, std::memory_order_release); }
};

inline void host_cpu_pause() { __builtin_ia32_pause(); }

// The heavy side of an asymmetric fence: when host_process_barrier returns, every
// thread of the process has passed a full memory barrier since the call began, so
// the light side needs only a compiler barrier. Answers false (and does nothing)
// where the host kernel offers no such barrier; the first call settles that.
bool host_process_barrier();
