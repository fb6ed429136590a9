#include "host/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

struct host_fiber {
  ucontext_t uc;
  void* stack = nullptr;
  size_t stack_size = 0;
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  host_fiber* caller = nullptr;  // the fiber that last switched here
  bool is_thread = false;
  bool finished = false;
#if defined(__SANITIZE_THREAD__)
  void* tsan = nullptr;
#endif
};

namespace {
thread_local host_fiber* t_current = nullptr;

struct thread_fiber_owner {
  host_fiber* f = nullptr;
  // The thread's own sanitizer fiber belongs to the sanitizer: only the record goes.
  ~thread_fiber_owner() { delete f; }
};
thread_local thread_fiber_owner t_thread_fiber;

#if defined(__SANITIZE_ADDRESS__)
// Called on the stack just switched to: finishes the sanitizer's switch and learns the
// bounds of the stack left behind. A thread's own stack is known only this way, and it
// is needed before the first switch back to it.
void asan_arrived(void* fake, host_fiber* from) {
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(fake, &bottom, &size);
  if (from && from->is_thread && !from->stack) {
    from->stack = const_cast<void*>(bottom);
    from->stack_size = size;
  }
}
#endif

// finished: the fiber being left never runs again, so the sanitizer may drop its
// fake stack.
void switch_raw(host_fiber* from, host_fiber* to, bool finished = false) {
  to->caller = from;
  t_current = to;
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(to->tsan, 0);
#endif
#if defined(__SANITIZE_ADDRESS__)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(finished ? nullptr : &fake, to->stack, to->stack_size);
#else
  (void)finished;
#endif
  swapcontext(&from->uc, &to->uc);
#if defined(__SANITIZE_ADDRESS__)
  asan_arrived(fake, from->caller);
#endif
}

void trampoline(unsigned hi, unsigned lo) {
  auto* f = reinterpret_cast<host_fiber*>((uintptr_t(hi) << 32) | uintptr_t(lo));
#if defined(__SANITIZE_ADDRESS__)
  asan_arrived(nullptr, f->caller);
#endif
  f->fn(f->arg);
  // A routine that returns must not end the thread or the process.
  f->finished = true;
  for (;;) switch_raw(f, f->caller, true);
}
}  // namespace

host_fiber* host_fiber_of_thread() {
  if (!t_thread_fiber.f) {
    auto* f = new host_fiber();
    f->is_thread = true;
#if defined(__SANITIZE_THREAD__)
    f->tsan = __tsan_get_current_fiber();
#endif
    t_thread_fiber.f = f;
    if (!t_current) t_current = f;
  }
  return t_thread_fiber.f;
}

host_fiber* host_fiber_create(size_t stack_size, void (*fn)(void*), void* arg) {
  long page = sysconf(_SC_PAGESIZE);
  size_t total = (stack_size + size_t(page) - 1) / size_t(page) * size_t(page) + size_t(page);
  void* mem = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  mprotect(mem, size_t(page), PROT_NONE);  // guard page below the stack
  auto* f = new host_fiber();
  f->stack = static_cast<char*>(mem) + page;
  f->stack_size = total - size_t(page);
  f->fn = fn;
  f->arg = arg;
  getcontext(&f->uc);
  f->uc.uc_stack.ss_sp = f->stack;
  f->uc.uc_stack.ss_size = f->stack_size;
  f->uc.uc_link = nullptr;
  uintptr_t p = reinterpret_cast<uintptr_t>(f);
  makecontext(&f->uc, reinterpret_cast<void (*)()>(trampoline), 2, unsigned(p >> 32), unsigned(p & 0xFFFFFFFFu));
#if defined(__SANITIZE_THREAD__)
  f->tsan = __tsan_create_fiber(0);
#endif
  return f;
}

void host_fiber_switch(host_fiber* to) {
  host_fiber* from = t_current ? t_current : host_fiber_of_thread();
  if (from == to) return;
  switch_raw(from, to);
}

void host_fiber_delete(host_fiber* f) {
  if (!f || f->is_thread || f == t_current) return;
#if defined(__SANITIZE_THREAD__)
  __tsan_destroy_fiber(f->tsan);
#endif
  long page = sysconf(_SC_PAGESIZE);
  munmap(static_cast<char*>(f->stack) - page, f->stack_size + size_t(page));
  delete f;
}

host_fiber* host_fiber_current() { return t_current; }
