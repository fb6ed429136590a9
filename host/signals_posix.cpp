#include "host/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "host/thread.h"

#include "host/memory.h"

namespace {
std::atomic<host_signal_hook> g_abort_hook{nullptr}, g_crash_hook{nullptr};
struct sigaction g_prev_abrt, g_prev_ill, g_prev_fpe;

// The previous disposition, when it is a real handler; false otherwise.
bool call_prev(const struct sigaction& prev, int sig, siginfo_t* si, void* uc) {
  if (prev.sa_flags & SA_SIGINFO) {
    if (!prev.sa_sigaction) return false;
    prev.sa_sigaction(sig, si, uc);
    return true;
  }
  if (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN || !prev.sa_handler) return false;
  prev.sa_handler(sig);
  return true;
}

void on_abort(int sig, siginfo_t* si, void* uc) {
  int saved = errno;
  if (host_signal_hook h = g_abort_hook.load()) h(sig);
  call_prev(g_prev_abrt, sig, si, uc);
  errno = saved;
}

void on_crash_signal(int sig, siginfo_t* si, void* uc) {
  int saved = errno;
  if (host_signal_hook h = g_crash_hook.load()) h(sig);
  bool passed = call_prev(sig == SIGILL ? g_prev_ill : g_prev_fpe, sig, si, uc);
  errno = saved;
  if (passed) return;
  // Default action: a real fault repeats when the instruction runs again; a sent
  // signal is raised once more.
  signal(sig, SIG_DFL);
  if (si && si->si_code <= 0) raise(sig);
}

host_fault_answer crash_fault_last(host_fault* f) {
  if (f->kind == HOST_FAULT_ACCESS)
    if (host_signal_hook h = g_crash_hook.load()) h(SIGSEGV);
  return HOST_FAULT_CONTINUE;
}

// The previous disposition is recorded before ours goes in: a signal that arrives
// right after the switch must find it.
bool install(int sig, void (*fn)(int, siginfo_t*, void*), struct sigaction* prev) {
  if (sigaction(sig, nullptr, prev) != 0) return false;
  struct sigaction sa {};
  sa.sa_sigaction = fn;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  return sigaction(sig, &sa, nullptr) == 0;
}
}  // namespace

bool host_abort_hook_install(host_signal_hook hook) {
  if (g_abort_hook.exchange(hook)) return true;
  return install(SIGABRT, on_abort, &g_prev_abrt);
}

bool host_crash_hook_install(host_signal_hook hook) {
  if (g_crash_hook.exchange(hook)) return true;
  host_fault_handler_add(crash_fault_last, false);
  bool ok = install(SIGILL, on_crash_signal, &g_prev_ill);
  return install(SIGFPE, on_crash_signal, &g_prev_fpe) && ok;
}

void host_raw_write(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

void host_signal_safe_sleep_ms(int ms) {
  int saved = errno;
  poll(nullptr, 0, ms);
  errno = saved;
}

namespace {
int g_quit_pipe[2] = {-1, -1};
void (*g_quit_fn)(const char*) = nullptr;

void on_quit_signal(int sig, siginfo_t*, void*) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t r = write(g_quit_pipe[1], &b, 1);  // a full pipe already holds a signal
  (void)r;
  errno = saved;
}

void quit_watcher(void*) {
  for (;;) {
    unsigned char b = 0;
    ssize_t r = read(g_quit_pipe[0], &b, 1);
    if (r == 1) {
      g_quit_fn(b == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    return;
  }
  // Later signals only fill the pipe.
  for (;;) {
    unsigned char b;
    ssize_t r = read(g_quit_pipe[0], &b, 1);
    if (r == 0 || (r < 0 && errno != EINTR)) return;
  }
}
}  // namespace

bool host_quit_signals_watch(void (*fn)(const char* reason)) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [fn] {
    if (!fn || pipe2(g_quit_pipe, O_CLOEXEC) != 0) return;
    g_quit_fn = fn;
    host_thread* t = host_thread_start(quit_watcher, nullptr, 0, "quit signals");
    if (!t) return;
    host_thread_detach(t);
    // SA_RESTART: the thread the signal lands on goes on with its call.
    struct sigaction sa {};
    sa.sa_sigaction = on_quit_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ok = sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
  });
  return ok;
}
