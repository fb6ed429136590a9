#include "core/ppu_thread.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/elf_loader.h"
#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "core/resv.h"
#include "core/service_hooks.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "core/diag_hooks.h"
#include "host/backtrace.h"
#include "host/memory.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"

void (*g_ppu_thread_entry_trampoline)(ppu_context*) = nullptr;

namespace {

constexpr size_t kHostStackReserve = 0x10000000;  // 256 MiB, committed on use
constexpr size_t kFaultStack = 0x40000;
constexpr int kGateRoom = 256;
// A stack overflow that cannot end just its thread ends the run with this code.
constexpr int kOverflowExitCode = 4;

enum : uint32_t { kFree = 0, kRunning = 1, kExited = 2, kDetached = 3 };

struct ppu_thread_slot {
  std::atomic<uint32_t> state{kFree};
  ppu_context ctx;
  char name[64];
  int32_t priority;
  uint64_t exit_status;
  uint32_t joinable;
  uint32_t stack_base, stack_size;
  uint64_t entry;
  std::atomic<uint32_t> label{0};
  std::atomic<uint32_t> has_blocked{0};
  host_thread* handle;
  uint32_t host_tid;
  host_event* join_event;
  // The slot is freed exactly once: by whichever of the host routine's end and the
  // join comes last (or by the end alone for a thread that cannot be joined).
  bool host_running;   // a host thread still uses the slot
  bool join_claimed;   // a join waits for, or has taken, the exit status
  bool joined;         // the join has taken the exit status
  bool exit_given;     // the thread called exit: its status wins over the entry's r3
  uint32_t stack_cap;  // bytes of the stack range (the guard page lies below it)
  uint32_t tls_block;  // guest address of the thread's TLS block, 0 for none
  uint32_t generation;
};

ppu_thread_slot g_slots[kPpuThreadSlots];
host_critical_section g_lock;

// A slot's context is zeroed for each thread; its recorded caller is read by other
// threads (ppu_thread_current_label) at any time, so it is cleared atomically.
void ctx_clear(ppu_context* c) {
  std::memset(c, 0, offsetof(ppu_context, label_pc));
  __atomic_store_n(&c->label_pc, uint64_t(0), __ATOMIC_RELAXED);
}
static_assert(offsetof(ppu_context, label_pc) + sizeof(uint64_t) == sizeof(ppu_context));
int g_hint = 0;
uint64_t g_stack_cursor = kPpuStackWindowStart;
uint64_t g_stack_end = kPpuStackWindowEnd;
uint32_t g_main_stack_base = 0, g_main_stack_size = 0;

struct stack_range {
  uint32_t base, cap;
};
std::vector<stack_range>& free_stacks() {
  static auto* v = new std::vector<stack_range>();
  return *v;
}
struct tls_range {
  uint32_t addr, size;
};
std::vector<tls_range>& free_tls() {
  static auto* v = new std::vector<tls_range>();
  return *v;
}

const env_cached_flag kThreadGate{"PPU_THREADGATE", 0};
host_thread* g_gate[kGateRoom];
int g_gate_count = 0;

std::atomic<uint32_t> g_tls_cursor{0};
std::atomic<int> g_tls_full_said{0};

// One bit per 4 KiB page of the stack window: set for every guard page placed.
constexpr uint32_t kWindowPages = (kPpuStackWindowEnd - kPpuStackWindowStart) / kPpuStackGuard;
std::atomic<uint8_t> g_guard_bits[kWindowPages / 8];

void guard_mark(uint32_t ea) {
  uint32_t page = (ea - kPpuStackWindowStart) / kPpuStackGuard;
  g_guard_bits[page / 8].fetch_or(uint8_t(1u << (page % 8)), std::memory_order_release);
}

// Makes the page at ea no-access. The granule is committed first so that the lazy
// commit handler sees a committed granule and leaves the fault to the guard handler.
bool place_guard(uint32_t ea) {
  if (!vm_base) return false;
  if (!guest_commit_range(ea, kPpuStackGuard)) return false;
  if (!host_mem_protect(vm_base + ea, kPpuStackGuard, HOST_PROT_NONE)) return false;
  guard_mark(ea);
  return true;
}

ppu_thread_slot* slot_of(uint64_t tid) { return tid >= 1 && tid <= kPpuThreadSlots ? &g_slots[tid - 1] : nullptr; }

bool in_use(const ppu_thread_slot& s) { return s.state.load(std::memory_order_relaxed) != kFree; }


void copy_name(char* dst, uint64_t ea) {
  dst[0] = 0;
  if (!uint32_t(ea) || !vm_base) return;
  std::string n = guest_read_string(uint32_t(ea), 63);
  std::snprintf(dst, 64, "%s", n.c_str());
}

// Frees a slot (table lock held). Handles that must be waited for are handed back so
// that the wait happens outside the lock.
host_thread* free_slot_locked(ppu_thread_slot& s) {
  s.state.store(kFree, std::memory_order_relaxed);
  delete s.join_event;
  s.join_event = nullptr;
  host_thread* h = s.handle;
  s.handle = nullptr;
  if (s.stack_cap) free_stacks().push_back({s.stack_base, s.stack_cap});
  if (s.tls_block) free_tls().push_back({s.tls_block, 0});
  s.stack_cap = 0;
  s.tls_block = 0;
  s.generation++;
  return h;
}

// Stack range for a stack of size bytes: a range given back by a finished thread when
// one is large enough (the smallest such), else fresh room above the cursor. The
// arithmetic is 64-bit so that a huge size cannot wrap past the window's end.
bool take_stack(uint64_t size, uint32_t* base, uint32_t* cap) {
  if (size > g_stack_end - kPpuStackWindowStart) return false;
  uint64_t need = (size + kPpuStackGuard - 1) & ~uint64_t(kPpuStackGuard - 1);
  auto& fl = free_stacks();
  auto best = fl.end();
  for (auto it = fl.begin(); it != fl.end(); ++it)
    if (it->cap >= need && (best == fl.end() || it->cap < best->cap)) best = it;
  if (best != fl.end()) {
    *base = best->base;
    *cap = best->cap;
    fl.erase(best);
    return true;
  }
  uint64_t c = g_stack_cursor;
  if (c + kPpuStackGuard + need > g_stack_end) return false;
  g_stack_cursor = c + kPpuStackGuard + need;
  place_guard(uint32_t(c));
  *base = uint32_t(c + kPpuStackGuard);
  *cap = uint32_t(need);
  return true;
}

void ppu_host_thread(void* arg);

// ---- guard-page faults ----

thread_local uint32_t t_overflow_ea = 0;

// Runs on the faulting thread's own stack after the signal has returned, in place of the
// faulting instruction of generated code, so that reporting and unwinding happen outside
// the signal context.
[[noreturn]] __attribute__((force_align_arg_pointer, noinline)) void stack_overflow_unwind() {
  ppu_context* ctx = ppu_tb.current;
  uint64_t tid = ctx ? ctx->tid : 0;
  const ppu_thread_slot* s = slot_of(tid);
  char name[64] = "?";
  uint32_t base = 0, size = 0;
  if (s) {
    // Generated code holds no runtime lock, so the table lock is free to take here.
    std::lock_guard<host_critical_section> g(g_lock);
    std::memcpy(name, s->name, sizeof name);
    base = s->stack_base;
    size = s->stack_size;
  }
  std::fprintf(stderr,
               "[ppu] guest stack overflow: thread %llu \"%s\" touched the guard page at 0x%08X below its stack "
               "0x%08X+0x%X; the thread ends\n",
               (unsigned long long)tid, name, t_overflow_ea, base, size);
  throw ppu_thread_exit_unwind{ctx ? ctx->gpr[3] : 0};
}

// True when pc lies inside a registered generated function. Only there may the thread be
// unwound: generated code holds no runtime lock between its instructions, while a fault
// inside runtime code (a slow-path store under the coherence lock, a copy under a table
// lock) would leave that lock held for good, and a frame without an unwind record cannot
// be left by an exception at all.
bool pc_in_generated_code(const void* pc) {
  if (!host_pc_to_guest(pc)) return false;  // far from every generated function
  const void* start = host_function_start(pc);
  return start && host_pc_to_guest_near(start, 1) != 0;
}

[[noreturn]] void overflow_end_run(uint64_t tid, uint32_t ea, const char* why) {
  std::fprintf(stderr,
               "[ppu] guest stack overflow: thread %llu touched the stack guard page at 0x%08X (%s); the run ends\n",
               (unsigned long long)tid, ea, why);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kOverflowExitCode);
}

host_fault_answer guard_fault_handler(host_fault* f) {
  if (f->kind != HOST_FAULT_ACCESS || !vm_base) return HOST_FAULT_CONTINUE;
  auto a = static_cast<uint8_t*>(f->addr);
  if (a < vm_base + kPpuStackWindowStart || a >= vm_base + kPpuStackWindowEnd) return HOST_FAULT_CONTINUE;
  uint32_t ea = uint32_t(a - vm_base);
  uint32_t page = (ea - kPpuStackWindowStart) / kPpuStackGuard;
  if (!(g_guard_bits[page / 8].load(std::memory_order_acquire) & (1u << (page % 8)))) return HOST_FAULT_CONTINUE;
  ppu_context* cur = ppu_tb.current;
  uint64_t tid = cur ? cur->tid : 0;
  ppu_thread_slot* s = slot_of(tid);
  bool own = s && &s->ctx == cur && s->stack_cap && s->stack_base - kPpuStackGuard == (ea & ~(kPpuStackGuard - 1));
  if (!own) overflow_end_run(tid, ea, "not its own stack");
  if (!ppu_tb.exit_armed || t_overflow_ea) overflow_end_run(tid, ea, "its own stack, outside a thread routine");
  if (!pc_in_generated_code(f->pc)) overflow_end_run(tid, ea, "its own stack, inside runtime code");
  t_overflow_ea = ea;
  ppu_tb.exit_armed = 0;
  host_fault_divert(f->uctx, stack_overflow_unwind);
  return HOST_FAULT_HANDLED;
}

}  // namespace

bool ppu_stack_guard_page(uint32_t ea) {
  if (ea < kPpuStackWindowStart || ea >= kPpuStackWindowEnd) return false;
  uint32_t page = (ea - kPpuStackWindowStart) / kPpuStackGuard;
  return g_guard_bits[page / 8].load(std::memory_order_acquire) & (1u << (page % 8));
}

// ---- thread entry ----

// The TLS window's bound for created threads' blocks.
static uint32_t tls_window_limit() {
  return vm_fast_limit >= 1 && vm_fast_limit <= 0x10FFFFFF ? vm_fast_limit : 0x11000000;
}
// A thread's TLS block: the template's memory size in whole pages (0 without a template).
static uint64_t tls_block_size() { return (uint64_t(ppu_tls_template.memsz) + 0xFFF) & ~uint64_t(0xFFF); }
// A template too large for the whole window can give no thread a block of its own.
static bool tls_block_never_fits() {
  return tls_block_size() > uint64_t(tls_window_limit()) - std::min(tls_window_limit(), kPpuTlsBase);
}

static void setup_tls(ppu_context* ctx) {
  if (ppu_tls_template.memsz && !tls_block_never_fits()) {
    const uint64_t block = tls_block_size();
    const uint64_t limit = tls_window_limit();
    uint32_t start = 0;
    ppu_thread_slot* s = slot_of(ctx->tid);
    {
      std::lock_guard<host_critical_section> g(g_lock);
      auto& fl = free_tls();
      // Blocks of finished threads come back; they all have this executable's size.
      if (!fl.empty()) {
        start = fl.back().addr;
        fl.pop_back();
      }
    }
    uint64_t handed = 0;
    if (!start) {
      uint64_t o = g_tls_cursor.fetch_add(block);
      uint64_t st = uint64_t(kPpuTlsBase) + o + block;
      if (st + block <= limit) start = uint32_t(st);
      handed = o / block;
    }
    if (start && ppu_tls_image_write(start)) {
      ctx->gpr[13] = start + 0x7000;
      if (s && &s->ctx == ctx) {
        std::lock_guard<host_critical_section> g(g_lock);
        s->tls_block = start;
      }
      return;
    }
    if (!g_tls_full_said.exchange(1))
      std::fprintf(stderr, "[ppu] TLS window full after %u thread blocks: later threads share the main thread's TLS\n",
                   unsigned(handed));
  }
  ctx->gpr[13] = kPpuTlsBase + 0x7000;
}

void ppu_thread_entry(ppu_context* ctx) {
  uint32_t opd = uint32_t(ctx->entry);
  uint32_t code = uint32_t(vm_read32(opd));
  uint32_t toc = uint32_t(vm_read32(opd + 4));
  if (toc) ctx->gpr[2] = toc;
  if (ctx->gpr[13] == 0) setup_tls(ctx);
  ppu_fn fn = ppu_func_lookup(code);
  if (!fn) {
    std::fprintf(stderr, "[ppu] thread entry 0x%08X (cia=0x%08X) not registered\n", code, opd);
    return;
  }
  ppu_tb.current = ctx;
  ppu_call_drain(fn, ctx);
}

// ---- the host routine of a created thread ----

namespace {

enum run_end { kReturned, kUnwound, kOverflowed };

// Runs the trampoline with the exit unwind armed.
run_end run_guest(ppu_context* ctx) {
  run_end how = kReturned;
  ppu_tb.exit_armed = 1;
  try {
    g_ppu_thread_entry_trampoline(ctx);
  } catch (const ppu_thread_exit_unwind& e) {
    // Exit may come from a callback's own context on this thread; the status is the
    // one given to exit, not whatever the thread's context last held.
    ctx->gpr[3] = e.status;
    how = kUnwound;
  }
  ppu_tb.exit_armed = 0;
  if (t_overflow_ea) {
    std::fprintf(stderr, "[THREAD %llu] unwound out of a guest stack overflow at 0x%08X\n",
                 (unsigned long long)ctx->tid, t_overflow_ea);
    t_overflow_ea = 0;
    how = kOverflowed;
  }
  ppu_tb.tail_call_slot = nullptr;
  return how;
}

void ppu_host_thread(void* arg) {
  int idx = int(reinterpret_cast<intptr_t>(arg));
  ppu_thread_slot& s = g_slots[idx];
  ppu_context* ctx = &s.ctx;
  uint64_t tid = uint64_t(idx) + 1;
  char name[64];
  {
    std::lock_guard<host_critical_section> g(g_lock);
    std::memcpy(name, s.name, sizeof name);
  }
  ppu_thread_set_description("ppu %s", name);
  host_thread_fault_stack(kFaultStack);
  s.host_tid = host_thread_id();
  ppu_resv_register(ctx);
  std::fprintf(stderr, "[THREAD %llu] host thread started, entry=0x%08llX hosttid=%lu\n", (unsigned long long)tid,
               (unsigned long long)s.entry, (unsigned long)s.host_tid);
  if (!g_ppu_thread_entry_trampoline) {
    std::fprintf(stderr, "[THREAD %llu] g_ppu_thread_entry_trampoline is NULL; the thread does nothing\n",
                 (unsigned long long)tid);
  } else {
    run_end how = run_guest(ctx);
    if (how == kUnwound) std::fprintf(stderr, "[THREAD %llu] unwound out of sys_ppu_thread_exit\n", (unsigned long long)tid);
    std::fprintf(stderr, "[THREAD %llu] entry RETURNED (r3=0x%llX) -- thread finished\n", (unsigned long long)tid,
                 (unsigned long long)ctx->gpr[3]);
    // A thread whose stack overflowed ends: its stack pointer lies in the guard page.
    if (how != kOverflowed && g_spu_intr_thread_is_bound && g_spu_intr_thread_is_bound(tid)) {
      std::fprintf(stderr, "[intr] thread %llu is an interrupt handler -- re-running its entry per interrupt\n",
                   (unsigned long long)tid);
      while (g_spu_intr_thread_wait && g_spu_intr_thread_wait(tid))
        if (run_guest(ctx) == kOverflowed) break;
    }
  }
  ppu_resv_unregister(ctx);
  ppu_tb.current = nullptr;
  host_thread* to_detach = nullptr;
  {
    std::lock_guard<host_critical_section> g(g_lock);
    // With the unwind the two are one value; without it the guest goes on after exit,
    // and a join may already have read the status exit gave.
    if (!s.exit_given) s.exit_status = ctx->gpr[3];
    s.host_running = false;
    if (s.joinable && s.state.load(std::memory_order_relaxed) != kDetached) {
      s.state.store(kExited, std::memory_order_relaxed);
      // Set under the lock: a join that is woken may free the slot as soon as it can take it.
      s.join_event->set();
      if (s.joined) to_detach = free_slot_locked(s);
    } else {
      to_detach = free_slot_locked(s);
    }
  }
  // The thread cannot wait for itself; its handle goes when it ends.
  host_thread_detach(to_detach);
}

}  // namespace

// ---- system calls ----

uint64_t ppu_thread_create(ppu_context* ctx) {
  uint64_t out = ctx->gpr[3], opd = ctx->gpr[4], targ = ctx->gpr[5];
  int32_t prio = int32_t(ctx->gpr[6]);
  uint64_t size = ctx->gpr[7], flags = ctx->gpr[8];
  if (size == 0) size = 0x100000;
  else if (size <= 0x4000) size = 0x4000;

  bool wait_for_block = false;
  int32_t creator_prio = 1000;
  ppu_thread_slot* s = nullptr;
  uint64_t tid = 0;
  uint32_t gen = 0;
  char name[64];
  {
    std::lock_guard<host_critical_section> g(g_lock);
    int idx = -1;
    for (int k = 0; k < kPpuThreadSlots; k++) {
      int i = (g_hint + k) % kPpuThreadSlots;
      if (!in_use(g_slots[i])) {
        idx = i;
        break;
      }
    }
    if (idx < 0) return lv2_err(CELL_EAGAIN);
    // No block of the window could hold this executable's TLS image.
    if (ppu_tls_template.memsz && tls_block_never_fits()) return lv2_err(CELL_ENOMEM);
    s = &g_slots[idx];
    uint32_t base = 0, cap = 0;
    if (!take_stack(size, &base, &cap)) return lv2_err(CELL_ENOMEM);
    g_hint = (idx + 1) % kPpuThreadSlots;
    tid = uint64_t(idx) + 1;

    uint32_t keep_gen = s->generation;
    ctx_clear(&s->ctx);
    s->ctx.gpr[1] = ((uint64_t(base) + size) & ~uint64_t(0xF)) - 48;
    s->ctx.gpr[2] = ctx->gpr[2];
    s->ctx.gpr[3] = targ;
    s->ctx.entry = opd;
    s->ctx.tid = tid;
    s->ctx.resv_addr = kResvCancelled;
    s->state.store(kRunning, std::memory_order_relaxed);
    s->priority = prio;
    s->exit_status = 0;
    s->exit_given = false;
    s->joinable = uint32_t(flags & 1);
    s->stack_base = base;
    s->stack_size = uint32_t(size);
    s->stack_cap = cap;
    s->tls_block = 0;
    s->entry = opd;
    s->label.store(0, std::memory_order_relaxed);
    s->has_blocked.store(0, std::memory_order_relaxed);
    s->handle = nullptr;
    s->host_tid = 0;
    s->host_running = false;
    s->join_claimed = false;
    s->joined = false;
    s->generation = keep_gen + 1;
    gen = s->generation;
    copy_name(s->name, ctx->gpr[9]);
    if (s->name[0] && ftrace_arm()) ftrace_set_thread_name(uint32_t(tid), s->name);
    s->join_event = new host_event(true, false);

    guest_ptr<uint64_t>(out).put(tid);
    std::fprintf(stderr,
                 "[SYS] sys_ppu_thread_create tid=%llu name=\"%s\" entry=0x%08llX arg=0x%llX stack=0x%X prio=%d "
                 "flags=0x%llX\n",
                 (unsigned long long)tid, s->name, (unsigned long long)opd, (unsigned long long)targ,
                 unsigned(size), prio, (unsigned long long)flags);
    if (env_set("PPU_THREADARG") && targ >= 1 && targ <= 0x4FFFFFFF && guest_range_ok(uint32_t(targ), 16))
      std::fprintf(stderr, "[THREADARG] arg=0x%08X words %08X %08X %08X %08X\n", uint32_t(targ),
                   guest_read32(uint32_t(targ)), guest_read32(uint32_t(targ) + 4),
                   guest_read32(uint32_t(targ) + 8), guest_read32(uint32_t(targ) + 12));

    if (env_set("QOWR_NOHDLR") && opd >= 0x30000000 && opd < 0x30040000) {
      std::fprintf(stderr, "[SYS]   (suppressed libsre handler thread entry=0x%08llX)\n", (unsigned long long)opd);
      return 0;
    }

    char desc[80];
    std::snprintf(desc, sizeof desc, "ppu %s", s->name);
    bool gated = kThreadGate.get() && opd >= 0x10000 && opd < 0x10000000 && g_gate_count < kGateRoom;
    void* arg = reinterpret_cast<void*>(intptr_t(idx));
    s->host_running = true;
    // An urgent thread starts held, so that its raised priority is in force before
    // its first guest instruction.
    bool urgent = prio < 256;
    host_thread* h = gated || urgent ? host_thread_start_suspended(ppu_host_thread, arg, kHostStackReserve, desc)
                                     : host_thread_start(ppu_host_thread, arg, kHostStackReserve, desc);
    if (!h) {
      s->host_running = false;
      free_slot_locked(*s);
      return lv2_err(CELL_EAGAIN);
    }
    s->handle = h;
    if (urgent) host_thread_set_priority_above_normal(h);
    if (gated) g_gate[g_gate_count++] = h;
    else if (urgent) host_thread_resume(h);

    if (env_set("PS3_PRIO_START")) {
      // The slot may be reused by the time the wait reports, so its name is taken now.
      std::memcpy(name, s->name, sizeof name);
      ppu_thread_slot* c = slot_of(ctx->tid);
      if (c && in_use(*c)) creator_prio = c->priority;
      if (ctx->tid == 1 && creator_prio == 0) creator_prio = 1000;
      wait_for_block = prio < creator_prio;
    }
  }
  if (wait_for_block) {
    uint64_t t0 = host_clock_ns();
    for (;;) {
      uint32_t st = s->state.load(std::memory_order_relaxed);
      if (s->has_blocked.load(std::memory_order_relaxed) || st == kFree || st == kExited) break;
      {
        std::lock_guard<host_critical_section> g(g_lock);
        if (s->generation != gen) break;
      }
      uint64_t ms = (host_clock_ns() - t0) / 1000000;
      if (ms >= 200) {
        std::fprintf(stderr,
                     "[SYS] PS3_PRIO_START: tid=%llu \"%s\" (prio %d) did not block within %d ms; its creator goes on\n",
                     (unsigned long long)tid, name, prio, 200);
        break;
      }
      if (ms < 2) host_thread_yield();
      else host_sleep_ms(1);
    }
  }
  return 0;
}

uint64_t ppu_thread_exit(ppu_context* ctx) {
  uint64_t tid = ctx->tid, status = ctx->gpr[3];
  std::fprintf(stderr, "[SYS] sys_ppu_thread_exit(tid=%llu status=%llu)\n", (unsigned long long)tid,
               (unsigned long long)status);
  {
    std::lock_guard<host_critical_section> g(g_lock);
    ppu_thread_slot* s = slot_of(tid);
    if (s && in_use(*s) && !s->exit_given) {
      s->exit_status = status;
      s->exit_given = true;
      if (tid == 1 || s->joinable) s->state.store(kExited, std::memory_order_relaxed);
      if (s->join_event) s->join_event->set();
    }
  }
  if (!env_set("PS3_NO_THREAD_EXIT_UNWIND") && ppu_tb.exit_armed) {
    ppu_tb.exit_armed = 0;
    throw ppu_thread_exit_unwind{status};
  }
  return 0;
}

uint64_t ppu_thread_yield(ppu_context*) {
  host_thread_yield();
  return 0;
}

uint64_t ppu_thread_join(ppu_context* ctx) {
  uint64_t tid = ctx->gpr[3], out = ctx->gpr[4];
  static report_cap cap{30};
  if (cap.take()) std::fprintf(stderr, "[WAIT] ppu_thread_join(tid=%llu)\n", (unsigned long long)tid);
  ppu_thread_mark_blocked(ctx->tid);
  ppu_thread_slot* s = slot_of(tid);
  host_event* ev;
  uint32_t gen;
  {
    std::lock_guard<host_critical_section> g(g_lock);
    if (!s || !in_use(*s)) return lv2_err(CELL_ESRCH);
    if (!s->joinable || s->state.load(std::memory_order_relaxed) == kDetached) return lv2_err(CELL_EINVAL);
    if (tid == ctx->tid) return lv2_err(CELL_EDEADLK);
    // A second join of the same thread finds it already taken.
    if (s->join_claimed) return lv2_err(CELL_ESRCH);
    s->join_claimed = true;
    ev = s->join_event;
    gen = s->generation;
  }
  ev->wait(-1);
  host_thread* to_join = nullptr;
  uint64_t status;
  {
    std::lock_guard<host_critical_section> g(g_lock);
    status = s->exit_status;
    if (s->generation == gen) {
      s->joined = true;
      if (!s->host_running) to_join = free_slot_locked(*s);
    }
  }
  host_thread_join(to_join);
  guest_ptr<uint64_t>(out).put(status);
  return 0;
}

uint64_t sys_ppu_thread_detach(ppu_context* ctx) {
  uint64_t tid = ctx->gpr[3];
  host_thread* to_join = nullptr;
  {
    std::lock_guard<host_critical_section> g(g_lock);
    ppu_thread_slot* s = slot_of(tid);
    if (!s || !in_use(*s)) return lv2_err(CELL_ESRCH);
    // A thread with a join waiting on it stays joinable until that join ends.
    if (s->join_claimed) return lv2_err(CELL_EINVAL);
    // The main thread's slot is never freed; a running main thread is detached.
    if (tid == 1) {
      s->joinable = 0;
      if (s->state.load(std::memory_order_relaxed) == kRunning) s->state.store(kDetached, std::memory_order_relaxed);
      return 0;
    }
    if (s->state.load(std::memory_order_relaxed) == kExited) {
      if (s->host_running) s->joinable = 0;  // its host routine frees the slot at its end
      else to_join = free_slot_locked(*s);
    } else {
      s->joinable = 0;
      s->state.store(kDetached, std::memory_order_relaxed);
    }
  }
  host_thread_join(to_join);
  return 0;
}

uint64_t sys_ppu_thread_get_join_state(ppu_context* ctx) {
  uint64_t out = ctx->gpr[3];
  if (!uint32_t(out)) return 0;
  uint32_t v = 0;
  {
    std::lock_guard<host_critical_section> g(g_lock);
    ppu_thread_slot* s = slot_of(ppu_current_tid());
    if (s && in_use(*s)) v = s->joinable;
  }
  guest_ptr<uint32_t>(out).put(v);
  return 0;
}

uint64_t sys_ppu_thread_set_priority(ppu_context* ctx) {
  std::lock_guard<host_critical_section> g(g_lock);
  ppu_thread_slot* s = slot_of(ctx->gpr[3]);
  if (!s || !in_use(*s)) return lv2_err(CELL_ESRCH);
  s->priority = int32_t(ctx->gpr[4]);
  return 0;
}

uint64_t sys_ppu_thread_get_priority(ppu_context* ctx) {
  uint64_t out = ctx->gpr[4];
  int32_t prio = 1000;
  {
    std::lock_guard<host_critical_section> g(g_lock);
    ppu_thread_slot* s = slot_of(ctx->gpr[3]);
    if (s && in_use(*s)) prio = s->priority;
    else if (s && s->entry) return lv2_err(CELL_ESRCH);
  }
  guest_ptr<uint32_t>(out).put(uint32_t(prio));
  return 0;
}

uint64_t sys_ppu_thread_get_stack_information(ppu_context* ctx) {
  uint64_t out = ctx->gpr[3];
  uint32_t base = 0xD0000000, size = 0x100000;
  uint64_t tid = ppu_current_tid();
  {
    std::lock_guard<host_critical_section> g(g_lock);
    ppu_thread_slot* s = slot_of(tid);
    if (s && in_use(*s) && s->stack_size) {
      base = s->stack_base;
      size = s->stack_size;
    } else if (g_main_stack_size) {
      base = g_main_stack_base;
      size = g_main_stack_size;
    }
  }
  // The record as a whole: its second word is never written alone.
  struct stack_info {
    be<uint32_t> addr, size;
  };
  guest_ptr<stack_info>(out).put({base, size});
  if (env_set("PPU_STACKINFO_LOG"))
    std::fprintf(stderr, "[ppu_thread] get_stack_information tid=%llu -> 0x%08X+0x%X\n", (unsigned long long)tid, base,
                 size);
  return 0;
}

uint64_t sys_ppu_thread_rename(ppu_context* ctx) {
  std::lock_guard<host_critical_section> g(g_lock);
  ppu_thread_slot* s = slot_of(ctx->gpr[3]);
  if (!s || !in_use(*s)) return lv2_err(CELL_ESRCH);
  copy_name(s->name, ctx->gpr[4]);
  if (ftrace_arm()) ftrace_set_thread_name(uint32_t(ctx->gpr[3]), s->name);
  return 0;
}

// ---- services ----

int ppu_register_main_thread() {
  std::lock_guard<host_critical_section> g(g_lock);
  ppu_thread_slot& s = g_slots[0];
  if (in_use(s)) return 0;
  uint32_t keep_gen = s.generation;
  ctx_clear(&s.ctx);
  s.ctx.tid = 1;
  s.ctx.resv_addr = kResvCancelled;
  s.state.store(kRunning, std::memory_order_relaxed);
  std::snprintf(s.name, sizeof s.name, "main");
  s.priority = 0;
  s.exit_status = 0;
  s.exit_given = false;
  s.joinable = 0;
  s.stack_base = s.stack_size = s.stack_cap = s.tls_block = 0;
  s.entry = 0;
  s.label.store(0);
  s.has_blocked.store(0);
  s.handle = nullptr;
  s.host_tid = host_thread_id();
  s.host_running = false;
  s.join_claimed = s.joined = false;
  s.generation = keep_gen + 1;
  delete s.join_event;
  s.join_event = new host_event(true, false);
  if (ftrace_arm()) ftrace_set_thread_name(1, "main");
  host_thread_set_description("ppu main");
  return 1;
}

void ppu_thread_set_main_stack(uint32_t base, uint32_t size) {
  std::lock_guard<host_critical_section> g(g_lock);
  g_main_stack_base = base;
  g_main_stack_size = size;
}

void ppu_thread_mark_blocked(uint64_t tid) {
  ppu_thread_slot* s = slot_of(tid);
  if (s && !s->has_blocked.load(std::memory_order_relaxed)) s->has_blocked.store(1, std::memory_order_relaxed);
}

void ppu_thread_gate_release() {
  if (!kThreadGate.get()) return;
  host_thread* held[kGateRoom];
  int n;
  {
    std::lock_guard<host_critical_section> g(g_lock);
    n = g_gate_count;
    std::copy(g_gate, g_gate + n, held);
    g_gate_count = 0;
    for (int i = 0; i < n; i++) host_thread_resume(held[i]);
  }
  if (n) std::fprintf(stderr, "[THREADGATE] released %d pending worker thread(s) on first block\n", n);
}

static ppu_thread_slot* slot_of_context(ppu_context* ctx) {
  auto p = reinterpret_cast<uintptr_t>(ctx), b = reinterpret_cast<uintptr_t>(&g_slots[0].ctx);
  if (p < b || p > reinterpret_cast<uintptr_t>(&g_slots[kPpuThreadSlots - 1].ctx)) return nullptr;
  if ((p - b) % sizeof(ppu_thread_slot)) return nullptr;
  return &g_slots[(p - b) / sizeof(ppu_thread_slot)];
}

// A label given as a guest function replaces a recorded caller (ctx->label_pc).
void ppu_set_current_label(ppu_context* ctx, uint32_t guest_fn) {
  if (ppu_thread_slot* s = slot_of_context(ctx)) {
    __atomic_store_n(&ctx->label_pc, uint64_t(0), __ATOMIC_RELAXED);
    s->label.store(guest_fn, std::memory_order_relaxed);
  }
}

uint32_t ppu_thread_state(uint64_t tid) {
  ppu_thread_slot* s = slot_of(tid);
  return s ? s->state.load(std::memory_order_relaxed) : 0;
}

uint32_t ppu_thread_current_label(uint64_t tid) {
  if (tid < 2 || tid > kPpuThreadSlots) return 0;
  const ppu_thread_slot& s = g_slots[tid - 1];
  if (!in_use(s)) return 0;
  const uint64_t pc = __atomic_load_n(&s.ctx.label_pc, __ATOMIC_RELAXED);
  return pc ? host_pc_to_guest(reinterpret_cast<const void*>(pc)) : s.label.load(std::memory_order_relaxed);
}

uint64_t ppu_thread_cpu_time_us(uint64_t tid) {
  if (tid < 2 || tid > kPpuThreadSlots) return 0;
  // The handle may go with the thread's end, so it is read under the lock.
  std::lock_guard<host_critical_section> g(g_lock);
  const ppu_thread_slot& s = g_slots[tid - 1];
  return in_use(s) && s.handle ? host_thread_cpu_time_us(s.handle) : 0;
}

void ppu_thread_set_description(const char* fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  host_thread_set_description(buf);
}

uint64_t ppu_current_tid() { return ppu_tb.current ? ppu_tb.current->tid : 0; }

namespace {
// Frees every slot and stack that no live thread holds.
void ppu_thread_tables_reset() {
  {
    std::lock_guard<host_critical_section> g(g_lock);
    g_stack_cursor = kPpuStackWindowStart;
    g_stack_end = kPpuStackWindowEnd;
    free_stacks().clear();
    free_tls().clear();
    for (auto& s : g_slots) {
      if (in_use(s) && s.host_running) continue;  // never pull a slot from under a live thread
      s.state.store(kFree, std::memory_order_relaxed);
      delete s.join_event;
      s.join_event = nullptr;
      s.handle = nullptr;
      s.entry = 0;
      s.stack_cap = s.tls_block = 0;
    }
    g_hint = 0;
    g_gate_count = 0;
    bool live = false;
    for (auto& s : g_slots) live |= in_use(s) && s.host_running;
    // A new layout must not find guard pages of the old one inside its stacks.
    if (!live && vm_base)
      for (uint32_t page = 0; page < kWindowPages; page++)
        if (g_guard_bits[page / 8].load() & (1u << (page % 8))) {
          host_mem_protect(vm_base + kPpuStackWindowStart + page * kPpuStackGuard, kPpuStackGuard, HOST_PROT_RW);
          g_guard_bits[page / 8].fetch_and(uint8_t(~(1u << (page % 8))));
        }
  }
  static std::once_flag once;
  std::call_once(once, [] { host_fault_handler_add(guard_fault_handler, false); });
}

const lv2_syscall_row ppu_thread_rows[] = {
    TW_LV2_ROW(sys_ppu_thread_create, ppu_thread_create),
    TW_LV2_ROW(sys_ppu_thread_exit, ppu_thread_exit),
    TW_LV2_ROW(sys_ppu_thread_yield, ppu_thread_yield),
    TW_LV2_ROW(sys_ppu_thread_join, ppu_thread_join),
    TW_LV2_ROW(sys_ppu_thread_detach, sys_ppu_thread_detach),
    TW_LV2_ROW(sys_ppu_thread_get_join_state, sys_ppu_thread_get_join_state),
    TW_LV2_ROW(sys_ppu_thread_set_priority, sys_ppu_thread_set_priority),
    TW_LV2_ROW(sys_ppu_thread_get_priority, sys_ppu_thread_get_priority),
    TW_LV2_ROW(sys_ppu_thread_get_stack_information, sys_ppu_thread_get_stack_information),
    TW_LV2_ROW(sys_ppu_thread_rename, sys_ppu_thread_rename),
};
}  // namespace

const lv2_syscall_family lv2_ppu_thread_family =
    lv2_family_of("PPU threads", ppu_thread_rows, ppu_thread_tables_reset);

void lv2_install_ppu_thread_syscalls(lv2_syscall_fn* table) { lv2_install_family(table, lv2_ppu_thread_family); }
