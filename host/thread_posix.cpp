#include "host/thread.h"

#include "host/sync.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <dirent.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>

struct host_thread {
  pthread_t th;
  host_thread_fn fn;
  void* arg;
  std::string description;
  std::atomic<int> refs{2};  // the thread and the handle
  std::atomic<uint32_t> held{0};  // 1 while a suspended start waits for resume
  // The kernel id is known only once the thread runs; a raise asked for before then is
  // applied by the thread itself.
  std::atomic<uint32_t> tid{0};
  std::atomic<int> raise{0};
};

namespace {
thread_local char t_description[128];

struct exit_hook {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  ~exit_hook() {
    if (fn) fn(arg);
  }
};
thread_local exit_hook t_exit_hooks[16];

void release(host_thread* t) {
  if (t->refs.fetch_sub(1) == 1) delete t;
}

constexpr int kAboveNormalNice = -5;

void raise_priority(uint32_t tid) {
  if (setpriority(PRIO_PROCESS, id_t(tid), kAboveNormalNice) == 0) return;
  static std::atomic<int> said{0};
  if (!said.exchange(1))
    std::fprintf(stderr, "[host] cannot raise thread priority (%s): urgent guest threads keep normal priority\n",
                 std::strerror(errno));
}

void* trampoline(void* p) {
  auto* t = static_cast<host_thread*>(p);
  t->tid.store(uint32_t(syscall(SYS_gettid)));
  host_thread_set_description(t->description.c_str());
  while (t->held.load(std::memory_order_acquire)) host_futex_wait(&t->held, 1, -1);
  // A raise asked for while the thread was held is in force before fn runs.
  if (t->raise.load()) raise_priority(t->tid.load());
  t->fn(t->arg);
  release(t);
  return nullptr;
}
}  // namespace

static host_thread* start(host_thread_fn fn, void* arg, size_t stack_size, const char* description, bool held) {
  auto* t = new host_thread;
  t->held.store(held ? 1 : 0);
  t->fn = fn;
  t->arg = arg;
  t->description = description ? description : "";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Linux maps thread stacks without backing; the reservation is what is asked for.
  if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
  int rc = pthread_create(&t->th, &attr, trampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

host_thread* host_thread_start(host_thread_fn fn, void* arg, size_t stack_size, const char* description) {
  return start(fn, arg, stack_size, description, false);
}
host_thread* host_thread_start_suspended(host_thread_fn fn, void* arg, size_t stack_size, const char* description) {
  return start(fn, arg, stack_size, description, true);
}
void host_thread_resume(host_thread* t) {
  if (!t) return;
  t->held.store(0, std::memory_order_release);
  host_futex_wake(&t->held, -1);
}

void host_thread_join(host_thread* t) {
  if (!t) return;
  pthread_join(t->th, nullptr);
  release(t);
}

void host_thread_detach(host_thread* t) {
  if (!t) return;
  pthread_detach(t->th);
  release(t);
}

uint64_t host_thread_cpu_time_us(host_thread* t) {
  clockid_t cid;
  if (!t || pthread_getcpuclockid(t->th, &cid) != 0) return 0;
  timespec ts;
  if (clock_gettime(cid, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void host_thread_set_priority_above_normal(host_thread* t) {
  // A lower nice value of the one thread; below 0 it needs the privilege (or a nice
  // limit) to do so, and without it the thread keeps normal priority.
  if (!t) return;
  t->raise.store(1);
  if (uint32_t tid = t->tid.load()) raise_priority(tid);
}

int host_thread_set_priority_time_critical() {
  id_t self = id_t(syscall(SYS_gettid));
  for (int nice = -20; nice < 0; nice++)
    if (setpriority(PRIO_PROCESS, self, nice) == 0) return nice;
  return host_thread_priority_level();
}

int host_thread_priority_level() {
  errno = 0;
  return getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
}

uint32_t host_thread_id() { return uint32_t(syscall(SYS_gettid)); }

void host_thread_set_description(const char* d) {
  std::snprintf(t_description, sizeof t_description, "%s", d ? d : "");
  char name[16] = {};
  std::memcpy(name, t_description, 15);
  pthread_setname_np(pthread_self(), name);
}
const char* host_thread_description() { return t_description; }
void host_thread_yield() { sched_yield(); }

void host_thread_at_exit(void (*fn)(void*), void* arg) {
  for (auto& h : t_exit_hooks)
    if (!h.fn) {
      h.fn = fn;
      h.arg = arg;
      return;
    }
  // Losing one would leak what it releases; say so instead of dropping it quietly.
  std::fprintf(stderr, "[host] thread %u: more than %zu exit callbacks, one not registered\n", host_thread_id(),
               sizeof t_exit_hooks / sizeof t_exit_hooks[0]);
}

host_thread* host_thread_self_handle() {
  auto* t = new host_thread;
  t->th = pthread_self();
  t->fn = nullptr;
  t->arg = nullptr;
  t->description = t_description;
  t->refs = 1;
  t->tid.store(host_thread_id());
  return t;
}

void host_thread_fault_stack(size_t size) {
  static thread_local void* mem = nullptr;
  static thread_local size_t mem_size = 0;
  if (mem) return;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = p;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(p, size);
    return;
  }
  mem = p;
  mem_size = size;
  host_thread_at_exit(
      [](void* q) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(q, mem_size);
      },
      p);
}

void host_fault_divert(void* uctx, void (*fn)()) {
  auto* u = static_cast<ucontext_t*>(uctx);
  greg_t sp = u->uc_mcontext.gregs[REG_RSP];
  greg_t pc = u->uc_mcontext.gregs[REG_RIP];
  // A return address one past the faulting instruction makes the unwinder apply the
  // faulting instruction's own frame rules. The red zone below sp is given up.
  sp -= 8;
  *reinterpret_cast<greg_t*>(sp) = pc + 1;
  u->uc_mcontext.gregs[REG_RSP] = sp;
  u->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(fn);
}

uint32_t host_thread_kernel_id(host_thread* t) { return t ? t->tid.load() : 0; }

int host_thread_list(uint32_t* out, int max) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (n >= max) break;
    char* end = nullptr;
    unsigned long id = std::strtoul(e->d_name, &end, 10);
    if (end != e->d_name && !*end && id) out[n++] = uint32_t(id);
  }
  closedir(d);
  return n;
}

namespace {
// One capture at a time (capture_lock). The request number travels with the signal;
// the handler claims the request (4n -> 4n+1) before it writes and marks it answered
// (4n+2) after; the requester abandons an unclaimed one (4n -> 0), so a late handler
// never writes into the next request's answer.
constexpr size_t kCaptureStackMax = 512 * 8;
struct capture_slot {
  std::atomic<uint64_t> state{0};  // 4n: request n open; 4n+1: claimed; 4n+2: answered
  host_thread_regs regs;
  size_t want;
  size_t got;
  alignas(16) unsigned char stack[kCaptureStackMax];
  sem_t done;
} g_capture;
std::mutex g_capture_lock;

void capture_handler(int, siginfo_t* si, void* uc) {
  int saved = errno;
  uint64_t req = uint64_t(unsigned(si->si_value.sival_int));
  uint64_t open = req * 4;
  if (g_capture.state.compare_exchange_strong(open, open + 1)) {
    auto* u = static_cast<ucontext_t*>(uc);
    g_capture.regs.ip = uint64_t(u->uc_mcontext.gregs[REG_RIP]);
    g_capture.regs.sp = uint64_t(u->uc_mcontext.gregs[REG_RSP]);
    g_capture.got = 0;
    if (g_capture.want) {
      // A read of the own process: stops short at an unmapped page instead of faulting.
      iovec local{g_capture.stack, g_capture.want};
      iovec remote{reinterpret_cast<void*>(g_capture.regs.sp), g_capture.want};
      ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
      g_capture.got = r > 0 ? size_t(r) : 0;
    }
    g_capture.state.store(open + 2, std::memory_order_release);
    sem_post(&g_capture.done);
  }
  errno = saved;
}

bool capture_install() {
  static const bool ok = [] {
    if (sem_init(&g_capture.done, 0, 0) != 0) return false;
    struct sigaction sa{};
    sa.sa_sigaction = capture_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGRTMIN + 4, &sa, nullptr) == 0;
  }();
  return ok;
}
}  // namespace

bool host_thread_capture(uint32_t tid, host_thread_regs* regs, void* stack, size_t bytes) {
  if (!tid || tid == host_thread_id() || !capture_install()) return false;
  if (bytes > kCaptureStackMax) bytes = kCaptureStackMax;
  std::lock_guard<std::mutex> hold(g_capture_lock);
  static uint32_t next_req = 0;
  uint32_t req = ++next_req & 0x7FFFFFFF;
  if (!req) req = next_req = 1;  // 0 is the state of no request
  g_capture.want = stack ? bytes : 0;
  g_capture.state.store(uint64_t(req) * 4);
  siginfo_t info{};
  info.si_signo = SIGRTMIN + 4;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_int = int(req);
  bool ok = syscall(SYS_rt_tgsigqueueinfo, getpid(), pid_t(tid), SIGRTMIN + 4, &info) == 0;
  if (ok) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += 20 * 1000000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec++;
      until.tv_nsec -= 1000000000;
    }
    bool answered = false;
    while (!answered) {
      if (sem_clockwait(&g_capture.done, CLOCK_MONOTONIC, &until) == 0) answered = true;
      else if (errno != EINTR) break;
    }
    if (!answered) {
      uint64_t open = uint64_t(req) * 4;
      // Abandon it; when the handler claimed it meanwhile, its answer is on the way.
      if (!g_capture.state.compare_exchange_strong(open, 0))
        while (!(answered = sem_wait(&g_capture.done) == 0) && errno == EINTR) {
        }
    }
    // The answer's fields were written before the handler marked it answered.
    answered = answered && g_capture.state.load(std::memory_order_acquire) == uint64_t(req) * 4 + 2;
    if (answered) {
      *regs = g_capture.regs;
      if (stack && bytes) {
        std::memcpy(stack, g_capture.stack, g_capture.got);
        std::memset(static_cast<unsigned char*>(stack) + g_capture.got, 0, bytes - g_capture.got);
      }
    }
    ok = answered;
  }
  g_capture.state.store(0);
  return ok;
}
