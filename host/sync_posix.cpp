#include "host/sync.h"

#include <errno.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace {
// Longer waits are waits without end in practice; the cap keeps deadline sums and
// nanosecond conversions far from overflow.
constexpr int64_t kMaxWaitUs = int64_t(1) << 49;
int64_t clamp_us(int64_t us) { return us < 0 ? -1 : us > kMaxWaitUs ? kMaxWaitUs : us; }

timespec to_ts(int64_t us) { return timespec{time_t(us / 1000000), long((us % 1000000) * 1000)}; }

int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Polls fds for reading until one is readable; the remaining time is kept across
// interruptions. Answers the index of a readable fd or -1 on time-out.
int poll_fds(pollfd* p, int n, int64_t timeout_us) {
  timeout_us = clamp_us(timeout_us);
  int64_t deadline = timeout_us < 0 ? -1 : now_us() + timeout_us;
  for (;;) {
    timespec ts, *tsp = nullptr;
    if (deadline >= 0) {
      int64_t left = deadline - now_us();
      if (left < 0) left = 0;
      ts = to_ts(left);
      tsp = &ts;
    }
    for (int i = 0; i < n; i++) p[i].revents = 0;
    int rc = ppoll(p, nfds_t(n), tsp, nullptr);
    if (rc > 0) {
      for (int i = 0; i < n; i++)
        if (p[i].revents & POLLIN) return i;
      // A descriptor in error never becomes readable; spinning on it helps nobody.
      for (int i = 0; i < n; i++)
        if (p[i].revents & (POLLERR | POLLNVAL)) return -1;
    } else if (rc == 0) {
      return -1;
    }
  }
}

// Takes one unit from a semaphore eventfd; false when another thread got it first.
bool take_sem(int fd) {
  uint64_t v;
  return read(fd, &v, 8) == 8;
}
}  // namespace

bool host_futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_us) {
  timeout_us = clamp_us(timeout_us);
  timespec ts, *tsp = nullptr;
  if (timeout_us >= 0) {
    ts = to_ts(timeout_us);
    tsp = &ts;
  }
  long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, tsp, nullptr, 0);
  return !(rc == -1 && errno == ETIMEDOUT);
}

void host_futex_wake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count < 0 ? INT_MAX : count, nullptr,
          nullptr, 0);
}

void host_futex_mutex::lock_contended(uint32_t c) {
  if (c != 2) c = state.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    host_futex_wait(&state, 2, -1);
    c = state.exchange(2, std::memory_order_acquire);
  }
}
// A waiter that gives up leaves the word at 2: the next unlock then makes one wake
// call too many, never one too few.
bool host_futex_mutex::lock_for(int64_t timeout_us) {
  if (timeout_us < 0) {
    lock();
    return true;
  }
  if (try_lock()) return true;
  const int64_t deadline = now_us() + clamp_us(timeout_us);
  while (state.exchange(2, std::memory_order_acquire) != 0) {
    const int64_t left = deadline - now_us();
    if (left <= 0) return false;
    host_futex_wait(&state, 2, left);
  }
  return true;
}

// Events are eventfds: readable while set. An auto-reset event is consumed by the
// read that ends a wait; a manual-reset event is only polled.
host_event::host_event(bool manual_reset, bool initially_set)
    : manual_(manual_reset), fd_(eventfd(initially_set ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
host_event::~host_event() {
  if (fd_ >= 0) close(fd_);
}
void host_event::set() {
  // The counter may exceed 1; one read clears it, so a set stays a single signal.
  uint64_t v = 1;
  (void)!write(fd_, &v, 8);
}
void host_event::reset() {
  uint64_t v;
  (void)!read(fd_, &v, 8);
}
bool host_event::wait(int64_t timeout_us) {
  timeout_us = clamp_us(timeout_us);
  int64_t deadline = timeout_us < 0 ? -1 : now_us() + timeout_us;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int64_t left = deadline < 0 ? -1 : deadline - now_us();
    if (deadline >= 0 && left < 0) left = 0;
    if (poll_fds(&p, 1, left) < 0) return false;
    if (manual_) return true;
    uint64_t v;
    if (read(fd_, &v, 8) == 8) return true;  // consumed; otherwise another waiter won
  }
}

host_semaphore::host_semaphore(int32_t initial, int32_t maximum)
    : fd_(-1), max_(maximum), count_(0) {
  if (maximum < 0 || initial < 0 || initial > maximum) return;
  fd_ = eventfd(unsigned(initial), EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ >= 0) count_.store(initial, std::memory_order_relaxed);
}
host_semaphore::~host_semaphore() {
  if (fd_ >= 0) close(fd_);
}
bool host_semaphore::post(int32_t n) {
  if (n <= 0) return n == 0;
  if (fd_ < 0) return false;
  // Reserve the units in the counter first: the maximum is checked against every
  // post in flight, so two posts can never both pass it.
  int32_t c = count_.load(std::memory_order_relaxed);
  do {
    if (int64_t(c) + n > max_) return false;
  } while (!count_.compare_exchange_weak(c, c + n, std::memory_order_acq_rel, std::memory_order_relaxed));
  uint64_t v = uint64_t(n);
  if (write(fd_, &v, 8) != 8) {
    count_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  return true;
}
bool host_semaphore::try_wait() {
  if (fd_ < 0 || !take_sem(fd_)) return false;
  count_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}
bool host_semaphore::wait(int64_t timeout_us) {
  timeout_us = clamp_us(timeout_us);
  int64_t deadline = timeout_us < 0 ? -1 : now_us() + timeout_us;
  for (;;) {
    if (try_wait()) return true;
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int64_t left = deadline < 0 ? -1 : deadline - now_us();
    if (deadline >= 0 && left < 0) return try_wait();
    if (poll_fds(&p, 1, left) < 0) return try_wait();
  }
}

int host_wait_sem_or_event(host_semaphore* sem, host_event* ev, int64_t timeout_us) {
  if (!ev) return sem->wait(timeout_us) ? 0 : -1;
  timeout_us = clamp_us(timeout_us);
  int64_t deadline = timeout_us < 0 ? -1 : now_us() + timeout_us;
  for (;;) {
    if (sem->try_wait()) return 0;
    pollfd p[2] = {{sem->fd(), POLLIN, 0}, {ev->fd(), POLLIN, 0}};
    int64_t left = deadline < 0 ? -1 : deadline - now_us();
    if (deadline >= 0 && left < 0) left = 0;
    int r = poll_fds(p, 2, left);
    if (r < 0) return sem->try_wait() ? 0 : -1;
    if (r == 1) {
      if (ev->manual()) return 1;
      uint64_t v;
      if (read(ev->fd(), &v, 8) == 8) return 1;  // otherwise another waiter took the event
    }
  }
}

bool host_process_barrier() {
  // Registration is per process and once; a kernel without the private expedited
  // command (or a filter refusing it) leaves the barrier unavailable for good.
  static const bool ok = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return ok && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}
