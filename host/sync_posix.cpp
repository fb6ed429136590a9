#include "host/sync.h"

#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace {
timespec to_ts(int64_t us) { return timespec{time_t(us / 1000000), long((us % 1000000) * 1000)}; }

int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Polls fds for reading until one is readable; the remaining time is kept across
// interruptions. Answers the index of a readable fd or -1 on time-out.
int poll_fds(pollfd* p, int n, int64_t timeout_us) {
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

void host_futex_mutex::lock() {
  uint32_t c = 0;
  if (state.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
  if (c != 2) c = state.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    host_futex_wait(&state, 2, -1);
    c = state.exchange(2, std::memory_order_acquire);
  }
}
bool host_futex_mutex::try_lock() {
  uint32_t c = 0;
  return state.compare_exchange_strong(c, 1, std::memory_order_acquire);
}
void host_futex_mutex::unlock() {
  if (state.exchange(0, std::memory_order_release) == 2) host_futex_wake(&state, 1);
}

// Events are eventfds: readable while set. An auto-reset event is consumed by the
// read that ends a wait; a manual-reset event is only polled.
host_event::host_event(bool manual_reset, bool initially_set)
    : manual_(manual_reset), fd_(eventfd(initially_set ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
host_event::~host_event() {
  if (fd_ >= 0) close(fd_);
}
void host_event::set() {
  uint64_t v;
  // Keep the counter at 1 at most so that one reset clears it.
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) return;
  v = 1;
  (void)!write(fd_, &v, 8);
}
void host_event::reset() {
  uint64_t v;
  (void)!read(fd_, &v, 8);
}
bool host_event::wait(int64_t timeout_us) {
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
    : fd_(eventfd(unsigned(initial < 0 ? 0 : initial), EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)), max_(maximum) {}
host_semaphore::~host_semaphore() {
  if (fd_ >= 0) close(fd_);
}
bool host_semaphore::post(int32_t n) {
  if (n <= 0) return n == 0;
  if (int64_t(count()) + n > max_) return false;
  uint64_t v = uint64_t(n);
  return write(fd_, &v, 8) == 8;
}
bool host_semaphore::try_wait() { return take_sem(fd_); }
bool host_semaphore::wait(int64_t timeout_us) {
  int64_t deadline = timeout_us < 0 ? -1 : now_us() + timeout_us;
  for (;;) {
    if (take_sem(fd_)) return true;
    pollfd p{fd_, POLLIN, 0};
    int64_t left = deadline < 0 ? -1 : deadline - now_us();
    if (deadline >= 0 && left < 0) return take_sem(fd_);
    if (poll_fds(&p, 1, left) < 0) return take_sem(fd_);
  }
}
int32_t host_semaphore::count() const {
  // An eventfd does not expose its counter without consuming it; read it from /proc.
  char path[64], buf[256];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd_);
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  long long v = 0;
  while (std::fgets(buf, sizeof buf, f))
    if (std::sscanf(buf, "eventfd-count: %llx", &v) == 1) break;
  std::fclose(f);
  return int32_t(v);
}

int host_wait_sem_or_event(host_semaphore* sem, host_event* ev, int64_t timeout_us) {
  int64_t deadline = timeout_us < 0 ? -1 : now_us() + timeout_us;
  for (;;) {
    if (sem->try_wait()) return 0;
    pollfd p[2] = {{sem->fd(), POLLIN, 0}, {ev->fd(), POLLIN, 0}};
    int64_t left = deadline < 0 ? -1 : deadline - now_us();
    if (deadline >= 0 && left < 0) left = 0;
    int r = poll_fds(p, 2, left);
    if (r < 0) return sem->try_wait() ? 0 : -1;
    if (r == 1) {
      if (!ev->manual()) ev->reset();
      return 1;
    }
  }
}
