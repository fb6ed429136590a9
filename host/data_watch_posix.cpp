#include "host/data_watch.h"

#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace {
struct armed_thread {
  uint32_t tid;
  int n;
  int fd[kHostDataWatchWords];
};
std::mutex g_lock;
std::vector<armed_thread> g_armed;

void close_all(armed_thread& t) {
  for (int i = 0; i < t.n; i++) close(t.fd[i]);
  t.n = 0;
}

// One breakpoint event of thread tid. sample_period 1 makes every hit an overflow,
// which is what sends the signal; sigtrap sends it to the writing thread itself, and
// the kernel takes sigtrap only together with remove_on_exec.
int open_word(uint32_t tid, const void* word, int index) {
  perf_event_attr a;
  std::memset(&a, 0, sizeof a);
  a.type = PERF_TYPE_BREAKPOINT;
  a.size = sizeof a;
  a.bp_type = HW_BREAKPOINT_W;
  a.bp_addr = reinterpret_cast<uintptr_t>(word);
  a.bp_len = HW_BREAKPOINT_LEN_4;
  a.sample_period = 1;
  a.exclude_kernel = 1;
  a.exclude_hv = 1;
  a.sigtrap = 1;
  a.remove_on_exec = 1;
  a.sig_data = uint64_t(index);
  return int(syscall(SYS_perf_event_open, &a, pid_t(tid), -1, -1, PERF_FLAG_FD_CLOEXEC));
}
}  // namespace

int host_data_watch_arm(uint32_t tid, const void* const* words, int n) {
  if (n <= 0 || n > kHostDataWatchWords) return EINVAL;
  armed_thread t{tid, 0, {}};
  for (int i = 0; i < n; i++) {
    // The hardware takes only naturally aligned words.
    if (reinterpret_cast<uintptr_t>(words[i]) & 3) {
      close_all(t);
      return EINVAL;
    }
    int fd = open_word(tid, words[i], i);
    if (fd < 0) {
      int err = errno;
      close_all(t);
      return err;
    }
    t.fd[t.n++] = fd;
  }
  std::lock_guard<std::mutex> g(g_lock);
  for (armed_thread& old : g_armed)
    if (old.tid == tid) {
      close_all(old);
      old = t;
      return 0;
    }
  g_armed.push_back(t);
  return 0;
}

bool host_data_watch_disarm(uint32_t tid) {
  std::lock_guard<std::mutex> g(g_lock);
  for (size_t i = 0; i < g_armed.size(); i++)
    if (g_armed[i].tid == tid) {
      bool had = g_armed[i].n > 0;
      close_all(g_armed[i]);
      g_armed.erase(g_armed.begin() + long(i));
      return had;
    }
  return false;
}

bool host_data_watch_refusal(int err) {
  switch (err) {
    case EACCES:      // perf_event_paranoid, or no CAP_PERFMON
    case EPERM:       // a security module or seccomp
    case ENOSYS:      // no perf events in this kernel, or filtered out
    case ENOENT:      // no breakpoint events
    case ENODEV:
    case EOPNOTSUPP:
    case E2BIG:       // a kernel older than sigtrap
      return true;
    default:
      return false;
  }
}
