// The PPU fiber library on host fibers: each guest fiber has its own host fiber,
// guest stack and ppu_context; the thread that runs a scheduler picks the next
// ready fiber by priority, then by sequence.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_thread.h"
#include "core/syscall.h"
#include "host/fiber.h"

struct fiber_scheduler;

// The fiber record; ppu_tb.current_fiber points at the one the thread runs now.
struct ppu_fiber {
  ppu_fiber* next = nullptr;
  fiber_scheduler* scheduler = nullptr;
  uint32_t address = 0, entry = 0, priority = 0, stack = 0, stack_size = 0;
  uint64_t argument = 0, sequence = 0;
  uint32_t state = 0, signal_pending = 0, join_target = 0, exit_code = 0;
  bool started = false;  // its host stack holds live frames until it exits
  int32_t call_depth = 0;  // the thread block's call depth while this fiber runs
  host_fiber* host = nullptr;
  ppu_context ctx{};
};

struct fiber_scheduler {
  fiber_scheduler* next = nullptr;
  uint32_t address = 0, running = 0;
  host_fiber* host = nullptr;
  // A guest thread exit raised inside a fiber, carried back to the scheduler's stack.
  bool thread_exit = false;
  uint64_t thread_exit_status = 0;
};

namespace {
constexpr uint32_t kInvalid = 0x80760002, kNoMem = 0x80760004, kNotFiber = 0x80760009, kBusy = 0x8076000F,
                   kAlign = 0x80760010, kNull = 0x80760011;
enum { kReady = 0, kRunning = 1, kWaiting = 2, kJoining = 3, kExited = 4 };
constexpr size_t kFiberStack = 4u << 20;

std::mutex fiber_lock;
std::condition_variable fiber_changed;
fiber_scheduler* fiber_schedulers = nullptr;
ppu_fiber* fiber_records = nullptr;
// Records of finalised schedulers whose fibers were suspended mid-run (a guest thread
// exit left them so): their stacks still hold frames, so they are kept, never freed.
ppu_fiber* fiber_parked = nullptr;
uint64_t fiber_sequence = 0;

uint64_t err(uint32_t c) { return lv2_err(c); }

fiber_scheduler* find_scheduler(uint32_t ea) {
  for (auto* s = fiber_schedulers; s; s = s->next)
    if (s->address == ea) return s;
  return nullptr;
}
ppu_fiber* find_fiber(uint32_t ea) {
  for (auto* f = fiber_records; f; f = f->next)
    if (f->address == ea) return f;
  return nullptr;
}

// Thrown by cellFiberPpuExit, caught at the bottom of the fiber's own stack.
struct fiber_exit_unwind {
  uint32_t code;
};

// Back to the scheduler's host fiber; returns when the scheduler resumes this fiber.
void to_scheduler(ppu_fiber* f) { host_fiber_switch(f->scheduler->host); }

void finish(ppu_fiber* f, uint32_t code) {
  {
    std::lock_guard<std::mutex> g(fiber_lock);
    f->exit_code = code;
    f->state = kExited;
    for (auto* o = fiber_records; o; o = o->next)
      if (o->state == kJoining && o->join_target == f->address) o->state = kReady;
  }
  fiber_changed.notify_all();
}

void run_guest_entry(ppu_context* ctx) {
  if (g_ppu_thread_entry_trampoline) {
    g_ppu_thread_entry_trampoline(ctx);
    return;
  }
  uint32_t opd = uint32_t(ctx->entry);
  uint32_t code = guest_read32(opd), toc = guest_read32(opd + 4);
  if (toc) ctx->gpr[2] = toc;
  if (ppu_fn fn = ppu_func_lookup(code)) {
    ppu_tb.current = ctx;
    ppu_call_drain(fn, ctx);
  }
}

void fiber_entry(void* p) {
  auto* f = static_cast<ppu_fiber*>(p);
  f->ctx.gpr[1] = ((uint64_t(f->stack) + f->stack_size) & ~uint64_t(15)) - 256;
  f->ctx.gpr[3] = f->argument;
  f->ctx.entry = f->entry;
  uint32_t code = 0;
  // No exception may cross a fiber switch: both kinds of exit end here.
  try {
    run_guest_entry(&f->ctx);
    code = uint32_t(f->ctx.gpr[3]);
  } catch (const fiber_exit_unwind& e) {
    code = e.code;
  } catch (const ppu_thread_exit_unwind& e) {
    f->scheduler->thread_exit = true;
    f->scheduler->thread_exit_status = e.status;
    code = uint32_t(e.status);
  }
  finish(f, code);
  for (;;) {
    to_scheduler(f);
    std::fprintf(stderr, "[fiber] exited fiber 0x%08X resumed\n", f->address);
    std::abort();
  }
}

ppu_fiber* current_fiber() { return ppu_tb.current_fiber; }
}  // namespace

uint64_t _cellFiberPpuInitialize(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 0;
}

uint64_t _cellFiberPpuSchedulerAttributeInitialize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                   uint64_t, uint64_t) {
  // guest_fill takes the coherence lock for every marked line and reports it.
  if (!uint32_t(r3) || !guest_fill(uint32_t(r3), 0, 256)) return err(kNull);
  return 0;
}

uint64_t cellFiberPpuInitializeScheduler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
  uint32_t s = uint32_t(r3);
  if (!s) return err(kNull);
  if (s % 128) return err(kAlign);
  std::lock_guard<std::mutex> g(fiber_lock);
  if (find_scheduler(s)) return err(kBusy);
  auto* rec = new (std::nothrow) fiber_scheduler();
  if (!rec) return err(kNoMem);
  rec->address = s;
  rec->next = fiber_schedulers;
  fiber_schedulers = rec;
  return 0;
}

uint64_t cellFiberPpuFinalizeScheduler(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
  uint32_t s = uint32_t(r3);
  if (!s) return err(kNull);
  uint64_t result = 0;
  {
    std::lock_guard<std::mutex> g(fiber_lock);
    fiber_scheduler* sch = find_scheduler(s);
    if (!sch) {
      result = err(kInvalid);
    } else if (sch->running) {
      result = err(kBusy);
    } else {
      // Not running, so none of its fibers is on the processor. A fiber that started and
      // has not exited (running, waiting, joining or yielded) still has frames on its
      // stack: its record and stack are parked, only the others are freed.
      for (ppu_fiber** pp = &fiber_records; *pp;) {
        ppu_fiber* f = *pp;
        if (f->scheduler == sch) {
          *pp = f->next;
          if (f->started && f->state != kExited) {
            f->scheduler = nullptr;
            f->next = fiber_parked;
            fiber_parked = f;
          } else {
            host_fiber_delete(f->host);
            delete f;
          }
        } else {
          pp = &f->next;
        }
      }
      for (fiber_scheduler** pp = &fiber_schedulers; *pp; pp = &(*pp)->next)
        if (*pp == sch) {
          *pp = sch->next;
          break;
        }
      delete sch;
    }
  }
  fiber_changed.notify_all();
  return result;
}

uint64_t cellFiberPpuCreateFiber(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                 uint64_t r9, uint64_t) {
  uint32_t s = uint32_t(r3), fa = uint32_t(r4), entry = uint32_t(r5), stack = uint32_t(r8), size = uint32_t(r9);
  if (!s || !fa || !entry || !stack) return err(kNull);
  if (fa % 128) return err(kAlign);
  if (size < 1024) return err(kInvalid);
  if (!guest_range_ok(stack, size)) return err(kInvalid);
  auto* f = new (std::nothrow) ppu_fiber();
  if (!f) return err(kNoMem);
  f->address = fa;
  f->entry = entry;
  f->priority = uint32_t(r7);
  f->stack = stack;
  f->stack_size = size;
  f->argument = r6;
  if (ppu_context* cur = ppu_tb.current) {
    f->ctx.gpr[13] = cur->gpr[13];
    f->ctx.tid = cur->tid;
  } else {
    f->ctx.tid = 0x7FFF0000;
  }
  f->host = host_fiber_create(kFiberStack, fiber_entry, f);
  if (!f->host) {
    delete f;
    return err(kNoMem);
  }
  {
    std::lock_guard<std::mutex> g(fiber_lock);
    fiber_scheduler* sch = find_scheduler(s);
    uint32_t bad = !sch ? kInvalid : find_fiber(fa) ? kBusy : 0;
    if (bad) {
      host_fiber_delete(f->host);
      delete f;
      return err(bad);
    }
    f->scheduler = sch;
    f->sequence = fiber_sequence++;
    f->next = fiber_records;
    fiber_records = f;
    f->state = kReady;
  }
  fiber_changed.notify_all();
  return 0;
}

uint64_t cellFiberPpuRunFibers(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t s = uint32_t(r3);
  if (!s) return err(kNull);
  std::unique_lock<std::mutex> lk(fiber_lock);
  fiber_scheduler* sch = find_scheduler(s);
  if (!sch) return err(kInvalid);
  if (sch->running || current_fiber()) return err(kBusy);
  sch->running = 1;
  for (;;) {
    ppu_fiber* best = nullptr;
    bool live = false;
    for (auto* f = fiber_records; f; f = f->next) {
      if (f->scheduler != sch) continue;
      if (f->state != kExited) live = true;
      if (f->state == kReady &&
          (!best || f->priority < best->priority || (f->priority == best->priority && f->sequence < best->sequence)))
        best = f;
    }
    if (best) {
      best->state = kRunning;
      best->started = true;
      lk.unlock();
      ppu_context* prev = ppu_tb.current;
      ppu_tb.current_fiber = best;
      ppu_tb.current = &best->ctx;
      host_fiber* here = host_fiber_current();
      sch->host = here ? here : host_fiber_of_thread();
      // Each stack keeps its own call depth: a fiber that exits by unwinding, or never
      // comes back, must not leave its depth on the thread's count.
      int32_t depth = ppu_tb.call_depth;
      ppu_fn tail = ppu_tb.tail_call_slot;
      ppu_tb.call_depth = best->call_depth;
      ppu_tb.tail_call_slot = nullptr;
      host_fiber_switch(best->host);
      best->call_depth = ppu_tb.call_depth;
      ppu_tb.call_depth = depth;
      ppu_tb.tail_call_slot = tail;
      ppu_tb.current = prev;
      ppu_tb.current_fiber = nullptr;
      lk.lock();
      if (best->state == kExited) {
        host_fiber_delete(best->host);
        best->host = nullptr;
      }
      if (sch->thread_exit) {
        // The guest thread ended inside a fiber: end it here, on the thread's own stack.
        sch->thread_exit = false;
        sch->running = 0;
        uint64_t status = sch->thread_exit_status;
        lk.unlock();
        fiber_changed.notify_all();
        throw ppu_thread_exit_unwind{status};
      }
      continue;
    }
    if (!live) {
      sch->running = 0;
      lk.unlock();
      fiber_changed.notify_all();
      return 0;
    }
    fiber_changed.wait(lk);
  }
}

uint64_t cellFiberPpuWaitSignal(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  ppu_fiber* f = current_fiber();
  if (!f) return err(kNotFiber);
  {
    std::lock_guard<std::mutex> g(fiber_lock);
    if (f->signal_pending) {
      f->signal_pending = 0;
      return 0;
    }
    f->state = kWaiting;
  }
  to_scheduler(f);
  return 0;
}

uint64_t cellFiberPpuSendSignal(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  uint32_t fa = uint32_t(r3);
  if (!fa) return err(kNull);
  {
    std::lock_guard<std::mutex> g(fiber_lock);
    ppu_fiber* f = find_fiber(fa);
    if (!f) return err(kInvalid);
    if (f->state == kWaiting) f->state = kReady;
    else if (f->state != kExited) f->signal_pending = 1;
  }
  fiber_changed.notify_all();
  if (uint32_t(r4)) guest_write32(uint32_t(r4), 0);
  return 0;
}

uint64_t cellFiberPpuYield(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  ppu_fiber* f = current_fiber();
  if (!f) return err(kNotFiber);
  {
    std::lock_guard<std::mutex> g(fiber_lock);
    f->state = kReady;
    f->sequence = fiber_sequence++;
  }
  to_scheduler(f);
  return 0;
}

uint64_t cellFiberPpuExit(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!current_fiber()) return err(kNotFiber);
  throw fiber_exit_unwind{uint32_t(r3)};
}

uint64_t cellFiberPpuSelf(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  ppu_fiber* f = current_fiber();
  return f ? f->address : 0;
}

uint64_t cellFiberPpuJoinFiber(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  uint32_t target = uint32_t(r3), out = uint32_t(r4);
  if (!target) return err(kNull);
  ppu_fiber* self = current_fiber();
  std::unique_lock<std::mutex> lk(fiber_lock);
  ppu_fiber* t = find_fiber(target);
  if (!t || t == self) return err(kInvalid);
  if (self && t->state != kExited) {
    self->state = kJoining;
    self->join_target = target;
    lk.unlock();
    to_scheduler(self);
    lk.lock();
    self->join_target = 0;
  }
  for (;;) {
    t = find_fiber(target);
    if (!t) return err(kInvalid);
    if (t->state == kExited) {
      uint32_t code = t->exit_code;
      lk.unlock();
      if (out) guest_write32(out, code);
      return 0;
    }
    fiber_changed.wait(lk);
  }
}

TW_HLE_MAIN(_cellFiberPpuInitialize, _cellFiberPpuInitialize);
TW_HLE_MAIN(_cellFiberPpuSchedulerAttributeInitialize, _cellFiberPpuSchedulerAttributeInitialize);
TW_HLE_MAIN(_cellFiberPpuAttributeInitialize, _cellFiberPpuSchedulerAttributeInitialize);
TW_HLE_MAIN(cellFiberPpuInitializeScheduler, cellFiberPpuInitializeScheduler);
TW_HLE_MAIN(cellFiberPpuFinalizeScheduler, cellFiberPpuFinalizeScheduler);
TW_HLE_MAIN(cellFiberPpuCreateFiber, cellFiberPpuCreateFiber);
TW_HLE_MAIN(cellFiberPpuRunFibers, cellFiberPpuRunFibers);
TW_HLE_MAIN(cellFiberPpuWaitSignal, cellFiberPpuWaitSignal);
TW_HLE_MAIN(cellFiberPpuSendSignal, cellFiberPpuSendSignal);
TW_HLE_MAIN(cellFiberPpuYield, cellFiberPpuYield);
TW_HLE_MAIN(cellFiberPpuExit, cellFiberPpuExit);
TW_HLE_MAIN(cellFiberPpuSelf, cellFiberPpuSelf);
TW_HLE_MAIN(cellFiberPpuJoinFiber, cellFiberPpuJoinFiber);
