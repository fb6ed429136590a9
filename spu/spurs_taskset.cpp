// SPURS tasksets: the taskset record in its big-endian guest layout, task creation
// with its id allocation, the running set that chains a taskset's tasks (each task
// runs on its own thread, spurs_task_run.cpp), the task signal with its waiters, and
// the system call that task code makes at LS 0xA70.
//
// Locks, in order: the running-set spin lock, then the coherence lock. The signal
// lock is never held together with the coherence lock: the line watcher that wakes
// signal waiters runs under the coherence lock and only notifies.
#include "spu/spurs_taskset.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/report.h"
#include "core/resv.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "spu/spu_lockstep.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spu_thread_state.h"
#include "spu/spurs.h"
#include "spu/spurs_hooks.h"

using namespace spurs_guest;

// Walks the 128-byte reservation lines that the range touches and notifies those that
// resv_line_test reports. For ea=0x1070 and n=0x20 these are 0x1000 and 0x1080. The caller holds
// the coherence lock. An empty range returns first, since n - 1 would otherwise wrap.
void spurs_guest::notify_range_locked(uint32_t ea, uint32_t n) {
  if (!n) return;
  // The end is computed in 64 bits, so a range that reaches the top of the guest space does not
  // wrap to a small address and end the loop early.
  for (uint64_t line = ea & ~127u; line <= uint64_t(ea) + n - 1; line += 128)
    if (resv_line_test(uint32_t(line))) resv_notify_write(uint32_t(line));
}

namespace {
uint64_t err(uint32_t code) { return lv2_err(code); }
uint32_t u32(uint64_t v) { return uint32_t(v); }

// Bitmaps of the taskset record.
constexpr uint32_t kReady = 0x10, kPendingReady = 0x20, kEnabled = 0x30, kSignalled = 0x40;
// One entry of 48 bytes per task: four argument words at 0, the ELF address as 64 bits at 0x10,
// the context address as 64 bits at 0x18 and the four lsp words at 0x20. Task 3 has its entry at
// taskset + 0x80 + 144 = taskset + 0x110.
constexpr uint32_t kInfo = 0x80, kInfoSize = 48;

// Each bitmap is 16 bytes, one bit per task, most significant bit first. Task 37 lies in the
// second word (offset 4) under the mask 0x80000000 >> 5 = 0x04000000.
uint32_t word_of(uint32_t taskset, uint32_t map, uint32_t t) { return taskset + map + 4 * (t / 32); }
uint32_t bit_of(uint32_t t) { return 0x80000000u >> (t % 32); }
bool bit_test(uint32_t taskset, uint32_t map, uint32_t t) { return g32(word_of(taskset, map, t)) & bit_of(t); }
// Coherence lock held.
void bit_set_locked(uint32_t taskset, uint32_t map, uint32_t t, bool on) {
  // A read-modify-write of a word shared by 32 tasks. Without the lock, two changes at the same
  // time could lose one of the bits.
  uint32_t w = word_of(taskset, map, t);
  uint32_t v = g32(w);
  put32_locked(w, on ? v | bit_of(t) : v & ~bit_of(t));
}
// Takes the coherence lock itself, for callers that do not hold it. Code already inside the lock
// uses bit_set_locked and sends one notification for all its changes.
void bit_change(uint32_t taskset, uint32_t map, uint32_t t, bool on) {
  guest_store_lock();
  bit_set_locked(taskset, map, t, on);
  notify_range_locked(word_of(taskset, map, t), 4);
  guest_store_unlock();
}
uint32_t info_of(uint32_t taskset, uint32_t t) { return taskset + kInfo + kInfoSize * t; }
// The ELF address of a task's information, its flag bits cleared.
uint32_t elf_of(uint32_t taskset, uint32_t t) { return g32(info_of(taskset, t) + 0x14) & ~0xFu; }

// The extent of the SPU ELF at a guest address: at most max bytes, never past the
// end of the guest space.
size_t elf_extent_at(uint32_t ea, size_t max) {
  // Returns 0 for a null address, for guest memory that is not mapped yet and for an address
  // outside the space. Callers read 0 as "no image to start".
  if (!ea || !vm_base) return 0;
  uint64_t top = vm_fast_limit ? vm_fast_limit : 0x100000000ull;
  if (ea >= top) return 0;
  // Cuts the window at the end of the space: with ea 0x1000 bytes below top and max 0x200000, only
  // 0x1000 bytes are looked at.
  uint64_t n = top - ea < max ? top - ea : max;
  if (!guest_range_ok(ea, n)) return 0;
  return spu_elf_extent(guest_host_ptr(ea), size_t(n));
}

// The most recently created taskset and the most recently created or started task. create_task
// refuses to work until created is set, and spurs_last_task hands out the rest.
struct last_task_record {
  std::mutex lock;
  uint32_t spurs = 0, taskset = 0, task = 0;
  bool created = false;  // a taskset was created since start-up
};
last_task_record& last() {
  // Allocated on first use and not freed, so threads still running while the process exits do not
  // meet a destroyed mutex. The other accessors of shared state here work the same way.
  static last_task_record* r = new last_task_record;
  return *r;
}
// Leaves spurs and created as create_taskset set them.
void last_set_task(uint32_t taskset, uint32_t task) {
  std::lock_guard<std::mutex> g(last().lock);
  last().taskset = taskset;
  last().task = task;
}

struct task_row {
  uint32_t in_use;
  uint32_t serial;
  uint64_t join_mark;
  uint32_t exit_code;
  uint64_t elf;
};
// The lock covers the rows and next_serial together, so a serial number and the row that carries
// it are handed out in one step.
struct task_table {
  std::mutex lock;
  task_row rows[kSpursTasks] = {};
  uint32_t next_serial = 0;
};
task_table& tasks() {
  static task_table* t = new task_table;
  return *t;
}

// The running set: a spin lock taken with an atomic exchange, yielding while held.
struct running_row {
  // Zero marks a free row, which is why callers reject a null taskset before they search.
  uint32_t taskset;
  uint32_t bits[4];  // guest bit order: word t / 32, bit 0x80000000 >> t % 32
};
struct running_set {
  std::atomic<uint32_t> lock{0};
  running_row rows[kSpursRunningRows] = {};
};
running_set& running() {
  static running_set* r = new running_set;
  return *r;
}
// Read by spurs_task_mark_running, which then skips the lock: the spin lock is not recursive, and
// a thread that already owns it would spin forever.
thread_local bool t_holds_running = false;  // dispatches made by spu_task_start
// Set only after the lock was really taken, so spurs_serial_leave and spu_task_wait_signal release
// it on the thread that owns it and nowhere else.
thread_local bool t_holds_serial = false;   // a task run on this thread holds the serial lock
void running_lock() {
  while (running().lock.exchange(1, std::memory_order_acquire)) host_thread_yield();
}
void running_unlock() { running().lock.store(0, std::memory_order_release); }
// Running-set lock held.
running_row* running_row_of(uint32_t taskset, bool claim) {
  // Looks for an existing row before it claims a free one, so a taskset does not end up with two
  // rows and its bits split between them. Returns null when there is no row and claim is false, or
  // when every row is in use; callers must check for that.
  running_set& r = running();
  for (running_row& row : r.rows)
    if (row.taskset == taskset) return &row;
  if (!claim) return nullptr;
  for (running_row& row : r.rows)
    if (!row.taskset) {
      row = {};
      row.taskset = taskset;
      return &row;
    }
  return nullptr;
}

// The signal lock and condition variable serve every task of the process.
struct signal_state {
  std::mutex lock;
  host_condvar cv;
};
signal_state& sig() {
  static signal_state* s = new signal_state;
  return *s;
}
// Runs under the coherence lock, so it must not take the signal lock. A notification that falls
// between a waiter's test and its sleep can be missed here; the timed wait in spu_task_wait_signal
// then tests the bit again.
void signal_wake_all(void*) { sig().cv.notify_all(); }

// The SPU serial lock (KSW_SPU_SERIAL), held around task runs.
std::mutex& serial_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

const env_cached_flag sw_legacy_attr{"SPURS_TASKATTR_LEGACY", 0};
const env_cached_flag sw_desc_attr{"SPURS_TASKATTR_DESC", 0};
const env_cached_flag sw_serial{"KSW_SPU_SERIAL", 0};
const env_cached_flag sw_cri_exit_halt{"QOWR_CRI_EXIT_HALT", 0};
const env_cached_flag sw_trace{"SPURS_TASKSET_TRACE", 0};
const env_cached_flag sw_sig_stats{"SPU_SIG_STATS", 0};
const env_cached_flag sw_syscall_arg{"QOWR_SYSCALL_ARG", 0};
const env_cached_flag sw_sync_ack{"KSW_SYNC_ACK", 0};
// -1 when the variable is unset, which means a wait without a limit. A set value is the limit in
// seconds, and 0 is later treated as 1.
const env_cached<int64_t> sw_ws_drain{[] { return env_set("KSW_WS_DRAIN") ? int64_t(env_u64("KSW_WS_DRAIN", 0)) : -1; }};
// 0 turns the reply in spu_taskset_syscall off, 1 replies from the second time an object is seen,
// and larger values reply from the first time.
const env_cached<uint32_t> sw_ef_reply{[] { return env_u32("SPURS_EF_SPU_REPLY", 0); }};
// The value is narrowed to a signed 32-bit number before it is compared with the image id. An
// unset variable gives -1, and spu_taskset_syscall ignores negative values.
const env_cached<int64_t> sw_syscall_img{
    [] { return env_set("SPU_SYSCALL_IMG") ? int64_t(int32_t(env_u64("SPU_SYSCALL_IMG", 0))) : int64_t(-1); }};

// Checks the pointers, the registration of the SPURS instance and the range before it writes, so a
// rejected call leaves guest memory as it was. After that it clears the record, fills its header
// and size fields, and remembers the taskset as the latest one.
uint64_t create_taskset(uint32_t spurs, uint32_t taskset, uint32_t arg, uint32_t size) {
  if (!spurs || !taskset) {
    std::fprintf(stderr, "[cellSpurs] CreateTaskset REJECT null (spurs=0x%08X taskset=0x%08X)\n", spurs, taskset);
    return err(kTaskErrNull);
  }
  if (!spurs_instance_registered(spurs)) {
    std::fprintf(stderr, "[cellSpurs] CreateTaskset REJECT unregistered spurs=0x%08X (taskset=0x%08X)\n", spurs,
                 taskset);
    return err(kSpursErrUnregistered);
  }
  if (!size || !guest_range_ok(taskset, size)) return err(kTaskErrBounds);
  guest_fill(taskset, 0, size);
  guest_store_lock();
  // These 0x60 bytes contain the four task bitmaps, so a new taskset starts with no task ready,
  // enabled or signalled.
  for (uint32_t off = 0; off < 0x60; off += 4) put32_locked(taskset + off, 0);
  // The pointer is stored as a 64-bit big-endian value, so its low word is at 0x64. The argument
  // at 0x68 has the same form, and cellSpursGetTasksetInfo reads it back as 64 bits.
  put64_locked(taskset + 0x60, spurs);
  put64_locked(taskset + 0x68, arg);
  put32_locked(taskset + 0x74, 0);
  put64_locked(taskset + 0x78, 0);
  put32_locked(taskset + 0x1890, size);
  put32_locked(taskset + 0x1898, 0);
  put32_locked(taskset + 0x189C, 0);
  notify_range_locked(taskset, 0x80);
  notify_range_locked(taskset + 0x1890, 0x10);
  guest_store_unlock();
  {
    // Done last, after the record is complete: created opens create_task for the whole process,
    // not just for this taskset.
    std::lock_guard<std::mutex> g(last().lock);
    last().taskset = taskset;
    last().spurs = spurs;
    last().created = true;
  }
  std::printf("[cellSpurs] CreateTaskset() ea=0x%08X spurs=0x%08X (real BE layout)\n", taskset, spurs);
  return 0;
}

// The lowest free id, taken under the coherence lock; -1 when all are taken.
int task_id_alloc(uint32_t taskset, uint32_t limit) {
  // The test and the set happen under one hold of the coherence lock, so two creators cannot be
  // given the same id. With ids 0 to 2 taken, the first word is 0xE0000000; the call returns 3 and
  // leaves 0xF0000000.
  int id = -1;
  guest_store_lock();
  for (uint32_t t = 0; t < limit; t++)
    if (!bit_test(taskset, kEnabled, t)) {
      bit_set_locked(taskset, kEnabled, t, true);
      id = int(t);
      break;
    }
  notify_range_locked(taskset + kEnabled, 16);
  guest_store_unlock();
  return id;
}

// A null address gives four zero words, so the optional argument and lsp blocks need no special
// case in create_task.
void read_words(uint32_t ea, uint32_t out[4]) {
  for (int i = 0; i < 4; i++) out[i] = ea ? guest_read32(ea + 4 * i) : 0;
}

// SPURS_TASKSET_TRACE: what a new task's argument words point to: eight words at the
// first argument word, at the first word found there, at the second argument word, and
// at the task's context.
void dump_task_arguments(uint32_t t, const uint32_t arg[4], uint32_t context) {
  static report_cap cap{16};
  if (!cap.take()) return;
  char label[96];
  // Values below 0x10000 are taken for plain numbers, not addresses. The result tells the caller
  // whether the address could be read, so the word at arg[0] is followed only after that check.
  auto dump = [&](const char* tag, uint32_t ea) {
    if (ea < 0x10000 || !guest_range_ok(ea, 32)) return false;
    std::snprintf(label, sizeof label, "[%s] task=%u 0x%08X:", tag, t, ea);
    spurs_dump_words(label, ea, 8);
    return true;
  };
  if (dump("argdump", arg[0])) dump("heapobj", g32(arg[0]));
  dump("a1obj", arg[1]);
  dump("descblk", context);
}

// Reads the arguments, reserves an id, records the task in the host table and in the guest record,
// marks it ready and dispatches its ELF. The range checks all come before the id is reserved, so
// those errors leave no enabled bit behind.
uint64_t create_task(uint32_t taskset, uint32_t id_out, uint32_t elf, uint32_t context, uint32_t lsp_ea,
                     uint32_t arg_ea) {
  if ((arg_ea && !guest_range_ok(arg_ea, 16)) || (lsp_ea && !guest_range_ok(lsp_ea, 16)))
    return err(kTaskErrBounds);
  // The blocks are copied before any guest write, so an id_out that points into one of them does
  // not change what the task receives.
  uint32_t arg[4], lsp[4];
  read_words(arg_ea, arg);
  read_words(lsp_ea, lsp);
  if (!taskset) {
    std::fprintf(stderr, "[cellSpurs] CreateTask REJECT null taskset (elf=0x%08X)\n", elf);
    return err(kTaskErrNull);
  }
  bool created;
  {
    std::lock_guard<std::mutex> g(last().lock);
    created = last().created;
  }
  if (!created) {
    std::fprintf(stderr, "[cellSpurs] CreateTask REJECT no-init (taskset=0x%08X elf=0x%08X)\n", taskset, elf);
    return err(kTaskErrNoInit);
  }
  if (!guest_range_ok(taskset, kSpursTasksetSize) || (id_out && !guest_range_ok(id_out, 4)))
    return err(kTaskErrBounds);
  // The id comes back with its enabled bit already set, which keeps it from other creators while
  // the rest of the entry is filled in.
  int id = task_id_alloc(taskset, kSpursTasks);
  if (id < 0) {
    std::fprintf(stderr, "[cellSpurs] CreateTask: taskset 0x%08X has no free task id (all 128 enabled)\n", taskset);
    return err(kTaskErrNoId);
  }
  uint32_t t = uint32_t(id), serial;
  {
    task_table& tt = tasks();
    std::lock_guard<std::mutex> g(tt.lock);
    serial = tt.next_serial++;
    tt.rows[t] = {1, serial, 0, 0, elf};
  }
  if (id_out) guest_write32(id_out, t);
  // Must come before the ready bit is set. spu_task_start, called on another thread as a task
  // exits, starts every task that is enabled, ready and not running; without this mark it could
  // start this task a second time.
  spurs_task_mark_running(taskset, t);
  uint32_t info = info_of(taskset, t);
  guest_store_lock();
  for (int i = 0; i < 4; i++) put32_locked(info + 4 * i, arg[i]);
  // Stored as 64 bits, so the address itself is in the word at 0x14, where elf_of reads it. The
  // context address is likewise in the word at 0x1C, where spu_task_start reads it.
  put64_locked(info + 0x10, elf);
  put64_locked(info + 0x18, context);
  for (int i = 0; i < 4; i++) put32_locked(info + 0x20 + 4 * i, lsp[i]);
  notify_range_locked(info, kInfoSize);
  guest_store_unlock();
  bit_change(taskset, kEnabled, t, true);
  bit_change(taskset, kReady, t, true);
  last_set_task(taskset, t);
  std::printf("[cellSpurs] CreateTask(id=%u, entry=%p, arg=%08X %08X %08X %08X ctx=0x%08X lsp=%08X %08X %08X %08X)\n",
              serial, reinterpret_cast<void*>(uintptr_t(elf)), arg[0], arg[1], arg[2], arg[3], context, lsp[0],
              lsp[1], lsp[2], lsp[3]);
  if (sw_trace.get()) dump_task_arguments(t, arg, context);
  // The low four bits of the ELF address are flags and not part of the address: 0x00420082 stands
  // for an image at 0x00420080. The stored entry keeps the flags, and elf_of clears them again.
  uint32_t bytes = elf & ~0xFu;
  if (bytes) {
    // The search for the end of the image covers at most 2 MiB. An extent of 0 means that nothing
    // is dispatched here.
    if (size_t extent = elf_extent_at(bytes, 0x200000))
      spurs_task_dispatch(guest_host_ptr(bytes), uint32_t(extent), context, taskset, t);
  }
  return 0;
}

uint64_t check_null_and_print(uint32_t taskset, const char* what) {
  if (!taskset || !vm_base) return err(kTaskErrNull);
  std::printf("[cellSpurs] %s()\n", what);
  return 0;
}

// Attribute records are read and written with this function and put_host32, while the taskset
// record uses the big-endian accessors. A field has to be read with the partner of the function
// that wrote it.
uint32_t get_host32(uint32_t ea) {
  uint32_t v = 0;
  guest_read_bytes(ea, &v, 4);
  return v;
}
void put_host32(uint32_t ea, uint32_t v) { guest_write_bytes(ea, &v, 4); }

uint32_t popcount128(uint64_t hi, uint64_t lo) { return uint32_t(__builtin_popcountll(hi) + __builtin_popcountll(lo)); }

// The 2 KiB blocks of an SPU ELF's read-only loaded segments.
void read_only_pattern(uint32_t elf, uint64_t out[2]) {
  // The result is cleared first, so a null address, an unreadable header or a file of another kind
  // gives an empty pattern and not stale words.
  out[0] = out[1] = 0;
  if (!elf || !guest_range_ok(elf, 52)) return;
  // Accepts only the ELF magic with class 1 (32-bit) and data encoding 2 (big-endian), the form
  // the header offsets below assume.
  if (guest_read8(elf) != 0x7F || guest_read8(elf + 1) != 'E' || guest_read8(elf + 2) != 'L' ||
      guest_read8(elf + 3) != 'F' || guest_read8(elf + 4) != 1 || guest_read8(elf + 5) != 2)
    return;
  // Held in 64 bits so that the header address computed in the loop cannot wrap around the guest
  // space; the check against 0x100000000 relies on that.
  uint64_t phoff = guest_read32(elf + 28), step = guest_read16(elf + 42), phnum = guest_read16(elf + 44);
  // A program header takes 32 bytes, so a smaller step would make the entries overlap.
  if (step < 32) step = 32;
  for (uint64_t k = 0; k < phnum; k++) {
    uint64_t h = elf + phoff + k * step;
    if (h + 32 > 0x100000000ull || !guest_range_ok(h, 32)) break;
    uint32_t ph = uint32_t(h);
    uint64_t vaddr = guest_read32(ph + 8), memsz = guest_read32(ph + 20), flags = guest_read32(ph + 24);
    // Keeps loadable segments (type 1) that have a size, lack the write flag (2) and fit inside
    // local store. Others are passed over, and the loop goes on with the next header.
    if (guest_read32(ph) != 1 || !memsz || (flags & 2) || vaddr + memsz > kSpuLsSize || vaddr >= kSpuLsSize) continue;
    // Block 0 is the top bit of out[0]. A segment at 0x3000 with 0x1001 bytes reaches its last
    // byte at 0x4000, so it covers blocks 6 to 8 and sets 0x0380000000000000 in out[0]. A block
    // touched in part counts as a whole.
    for (uint64_t b = vaddr / 2048; b <= (vaddr + memsz - 1) / 2048 && b <= 127; b++)
      out[b / 64] |= 1ull << (63 - b % 64);
  }
}
}  // namespace

// ---- operations ----

void spurs_last_taskset(uint32_t* spurs, uint32_t* taskset) { spurs_last_task(spurs, taskset, nullptr); }

// Each pointer may be null. The values are copied under one hold of the lock, so they belong to
// the same moment.
void spurs_last_task(uint32_t* spurs, uint32_t* taskset, uint32_t* task) {
  std::lock_guard<std::mutex> g(last().lock);
  if (spurs) *spurs = last().spurs;
  if (taskset) *taskset = last().taskset;
  if (task) *task = last().task;
}

// Does nothing more when the running set has no free row. Takes the running-set lock unless this
// thread already holds it in spu_task_start.
void spurs_task_mark_running(uint32_t taskset, uint32_t t) {
  if (!taskset || t >= kSpursTasks) return;
  bool take = !t_holds_running;
  if (take) running_lock();
  if (running_row* row = running_row_of(taskset, true)) row->bits[t / 32] |= bit_of(t);
  if (take) running_unlock();
}

// Takes the lock in every case, so it must not be called from a dispatch made inside
// spu_task_start; that thread would wait for itself.
bool spurs_task_is_running(uint32_t taskset, uint32_t t) {
  if (!taskset || t >= kSpursTasks) return false;
  running_lock();
  running_row* row = running_row_of(taskset, false);
  bool on = row && (row->bits[t / 32] & bit_of(t));
  running_unlock();
  return on;
}

// Retires the task that exited, then starts the taskset's tasks that are enabled, ready or
// pending, and not running. Candidates are collected under both locks and dispatched once the
// coherence lock is released. An exited value of kSpursTasks or more means that no task has to be
// retired.
void spu_task_start(uint32_t taskset, uint32_t exited) {
  if (!taskset) return;
  struct start {
    uint32_t task, elf;
    size_t extent;
    uint32_t context;
  };
  start chosen[kSpursTasks];
  uint32_t n = 0;
  // The running-set lock comes before the coherence lock, as the lock order demands, and is kept
  // through the dispatches, so another caller sees the running bits of this pass and not a
  // half-made choice.
  running_lock();
  t_holds_running = true;
  running_row* row = running_row_of(taskset, true);
  guest_store_lock();
  if (exited < kSpursTasks) {
    // Clearing the enabled bit frees the id for task_id_alloc. This happens even when no running
    // row could be found.
    bit_set_locked(taskset, kReady, exited, false);
    bit_set_locked(taskset, kPendingReady, exited, false);
    bit_set_locked(taskset, kEnabled, exited, false);
    if (row) row->bits[exited / 32] &= ~bit_of(exited);
  }
  if (row) {
    for (uint32_t t = 0; t < kSpursTasks; t++) {
      if (!bit_test(taskset, kEnabled, t) || (row->bits[t / 32] & bit_of(t))) continue;
      if (!bit_test(taskset, kReady, t) && !bit_test(taskset, kPendingReady, t)) continue;
      uint32_t elf = elf_of(taskset, t);
      size_t extent = elf ? elf_extent_at(elf, 0x200000) : 0;
      // A task whose image cannot be measured keeps its bits and stays a candidate for a later
      // call.
      if (!extent) continue;
      bit_set_locked(taskset, kPendingReady, t, false);
      // Set before the dispatch, so a second pass through this function skips the task.
      row->bits[t / 32] |= bit_of(t);
      chosen[n++] = {t, elf, extent, g32(info_of(taskset, t) + 0x1C)};
    }
  }
  // The four bitmaps end at 0x50, so this one notification covers every bit changed above.
  notify_range_locked(taskset, 0x80);
  guest_store_unlock();
  for (uint32_t i = 0; i < n; i++) {
    std::printf("[taskset] start task %u of taskset 0x%08X elf=0x%08X (after task %u exited)\n", chosen[i].task,
                taskset, chosen[i].elf, exited);
    last_set_task(taskset, chosen[i].task);
    spurs_task_dispatch(guest_host_ptr(chosen[i].elf), uint32_t(chosen[i].extent), chosen[i].context, taskset,
                        chosen[i].task);
  }
  // A row whose tasks have all ended is given back, so that later tasksets find room.
  if (row && !(row->bits[0] | row->bits[1] | row->bits[2] | row->bits[3])) *row = {};
  t_holds_running = false;
  running_unlock();
}

namespace {
// SPU_SIG_STATS: signals per (taskset, task, caller) in 5 s windows.
constexpr uint32_t kSigStatRows = 32;
constexpr uint64_t kStatWindowMs = 5000;
struct sig_stat_row {
  uint32_t taskset, task;
  const void* caller;
  uint64_t count;
};
struct sig_stats {
  std::mutex lock;
  sig_stat_row rows[kSigStatRows];
  uint32_t used = 0;
  uint64_t start_ms = 0;
};
sig_stats& sstats() {
  static sig_stats* s = new sig_stats;
  return *s;
}
void sig_stats_print_locked(sig_stats& s, uint64_t now) {
  // At least 1 ms is assumed, which keeps the division below from dividing by zero. A count of 50
  // over 5000 ms prints as 10.0/s.
  double secs = double(now > s.start_ms ? now - s.start_ms : 1) / 1000.0;
  for (uint32_t i = 0; i < s.used; i++)
    std::fprintf(stderr, "[sig-stats] taskset=0x%08X task=%u caller=%p %.1f/s\n", s.rows[i].taskset, s.rows[i].task,
                 s.rows[i].caller, double(s.rows[i].count) / secs);
  // Forgets the rows as well as their counts, so a new window has room again for any 32
  // combinations.
  s.used = 0;
  s.start_ms = now;
}
void sig_stats_count(uint32_t taskset, uint32_t t, const void* caller) {
  sig_stats& s = sstats();
  std::lock_guard<std::mutex> g(s.lock);
  uint64_t now = host_tick_ms();
  if (!s.start_ms) s.start_ms = now;
  uint32_t i = 0;
  while (i < s.used && !(s.rows[i].taskset == taskset && s.rows[i].task == t && s.rows[i].caller == caller)) i++;
  // Once all 32 rows are taken, a new combination is not counted until the next window.
  if (i == s.used && s.used < kSigStatRows) s.rows[s.used++] = {taskset, t, caller, 0};
  if (i < s.used) s.rows[i].count++;
  // The window is checked only when a signal arrives, so it can last longer than 5 s if signals
  // stop.
  if (now - s.start_ms >= kStatWindowMs) sig_stats_print_locked(s, now);
}

// KSW_SYNC_ACK: in four 16-byte groups at the watched line + 0x40, every lane below its
// group's first lane (a ticket) is raised to it; a group whose ticket is 0xFFFF is left.
void sync_ack_lanes() {
  uint32_t line = spu_atom_ea_switch();
  if (!line || !guest_range_ok(line, 128)) return;
  uint32_t sync = line + 0x40;
  bool advanced = false;
  guest_store_lock();
  for (uint32_t g = 0; g < 4; g++) {
    uint32_t base = sync + 16 * g;
    // Lanes are only raised and never lowered. With ticket 5, a lane at 3 becomes 5 while a lane
    // at 7 stays at 7.
    uint16_t ticket = g16(base);
    if (ticket == 0xFFFF) continue;
    for (uint32_t lane = 1; lane < 8; lane++)
      if (g16(base + 2 * lane) < ticket) {
        put16_locked(base + 2 * lane, ticket);
        advanced = true;
      }
  }
  // One notification for the 64 bytes after all groups are done, and none if no lane moved.
  if (advanced) notify_range_locked(sync, 64);
  guest_store_unlock();
  static report_cap cap{8};
  if (advanced && cap.take()) std::fprintf(stderr, "[sync-ack] lanes advanced to tickets (sync=0x%08X)\n", sync);
}
}  // namespace

void spu_sig_stats_flush() {
  sig_stats& s = sstats();
  std::lock_guard<std::mutex> g(s.lock);
  sig_stats_print_locked(s, host_tick_ms());
}

// Sets the task's signalled bit and wakes the waiters. The bit does not count: two signals before
// the task waits are consumed as one. An id out of range is ignored.
void spu_task_signal(uint32_t taskset, uint32_t t) {
  if (!taskset || t >= kSpursTasks) return;
  if (sw_sig_stats.get()) sig_stats_count(taskset, t, __builtin_return_address(0));
  // The bit must be set before the notification. Waiters test it under the signal lock, so a
  // waiter either sees the bit or is already asleep when notify_all runs. bit_change has released
  // the coherence lock by then, so the two locks are not held together.
  bit_change(taskset, kSignalled, t, true);
  {
    std::lock_guard<std::mutex> g(sig().lock);
    sig().cv.notify_all();
  }
  static report_cap cap{24};
  if (cap.take()) std::fprintf(stderr, "[spu_workload] signal task %u (taskset 0x%08X)\n", t, taskset);
}

// Sleeps until the task's signalled bit is set, then clears it. The result is 0 for a signal, for
// a wait ended by the time limit and for bad arguments alike, so callers cannot tell them apart by
// it.
uint32_t spu_task_wait_signal(uint32_t taskset, uint32_t t) {
  if (!taskset || t >= kSpursTasks) return 0;
  if (sw_sync_ack.get()) sync_ack_lanes();
  static std::atomic<uint32_t> waits{0};
  // The time at which the last wait on this thread ended; the log uses it to show how long the
  // task ran between two waits.
  static thread_local uint64_t t_left_ms = 0;
  uint32_t n = waits.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= 200 || n % 500 == 0)
    std::fprintf(stderr, "[spu_workload] WAIT_SIGNAL#%u enter task=%u taskset=0x%08X ran=%llums\n", n, t, taskset,
                 (unsigned long long)(t_left_ms ? host_tick_ms() - t_left_ms : 0));
  // Only a task run holds the serial lock; a wait outside one has nothing to release.
  bool serial = sw_serial.get() && t_holds_serial;
  // Released for the length of the sleep so that other tasks can run. Otherwise the task that
  // should send the signal could be stuck waiting for this lock.
  if (serial) serial_lock().unlock();
  resv_watch watch{};
  guest_store_lock();
  // Signals may also come from a plain store to the record's line, without spu_task_signal. The
  // watch turns such a write into a wake-up.
  resv_watch_add(&watch, taskset + kSignalled, signal_wake_all, nullptr);
  guest_store_unlock();
  int64_t drain = sw_ws_drain.get();
  // -1 stands for no limit. A drain of 0 becomes 1, so that limit - 1 below does not go negative.
  int64_t limit = drain < 0 ? -1 : drain == 0 ? 1 : drain;
  uint32_t seconds = 0;
  bool found;
  {
    std::unique_lock<std::mutex> lk(sig().lock);
    // One condition variable serves all tasks, so a wake-up may be meant for another one. The bit
    // is tested again after every wake-up and every timeout.
    while (!(found = bit_test(taskset, kSignalled, t))) {
      if (sig().cv.wait(lk, 1000000)) continue;
      // Counts waits that timed out, about a second each. With a limit of 3 the loop ends after
      // the third, when 3 > 2.
      seconds++;
      static report_cap sleeping{16};
      if (sleeping.take())
        std::fprintf(stderr, "[spu_workload] task %u (taskset 0x%08X) sleeping %us in WAIT_SIGNAL\n", t, taskset,
                     seconds);
      if (limit >= 0 && seconds > uint32_t(limit - 1)) break;
    }
  }
  // The watch is a local object, so it has to be removed before the function returns. The signal
  // lock is released by now, which keeps it apart from the coherence lock.
  guest_store_lock();
  resv_watch_remove(&watch);
  guest_store_unlock();
  if (found) {
    // Consumes the signal. When the wait ended by its limit, the bit is left alone.
    bit_change(taskset, kSignalled, t, false);
  } else {
    static report_cap drained{24};
    if (drained.take())
      std::fprintf(stderr, "[spu_workload] task %u (taskset 0x%08X) WS_DRAIN resume after %us (no signal)\n", t,
                   taskset, seconds);
  }
  // Taken again only after the other locks are released, so no thread waits for the serial lock
  // while holding one of them here.
  if (serial) serial_lock().lock();
  t_left_ms = host_tick_ms();
  return 0;
}

// Wakes the waiters only if a parked task belongs to this line. The count is tested first, so the
// line lookup is skipped when nothing is parked.
void spu_task_signal_kick(uint32_t line) {
  if (!spurs_parked_count() || !spurs_parked_on_line(line)) return;
  std::lock_guard<std::mutex> g(sig().lock);
  sig().cv.notify_all();
}

// The serial lock around a task run (spurs_task_run.cpp).
void spurs_serial_enter() {
  if (!sw_serial.get()) return;
  serial_lock().lock();
  t_holds_serial = true;
}
void spurs_serial_leave() {
  // Tests the thread's own mark and not the switch, so the unlock matches what spurs_serial_enter
  // did on this thread.
  if (!t_holds_serial) return;
  t_holds_serial = false;
  serial_lock().unlock();
}

// The low four bits of register 3 select the call: 2 waits for a signal, 0 ends the task, and
// other numbers simply return 0. The result goes to all four words of register 3.
void spu_taskset_syscall(spu_context* ctx) {
  uint32_t raw = ctx->gpr[3][0], num = raw & 0xF;
  static report_cap cap{24};
  // For the image chosen by SPU_SYSCALL_IMG every call is printed, past the limit of the report
  // cap.
  bool img = sw_syscall_img.get() >= 0 && sw_syscall_img.get() == ctx->image_id;
  if (cap.take() || img) {
    const uint8_t* w = ctx->ls_ptr + 0x2FDC;
    std::fprintf(stderr,
                 "[spu] SPURS taskset syscall num=%u (raw=0x%X args=0x%08X) image=%d link/r0=0x%05X "
                 "wobj@2FDC=0x%02X%02X%02X%02X\n",
                 num, raw, ctx->gpr[4][0], ctx->image_id, ctx->gpr[0][0] & kSpuLsMask, w[0], w[1], w[2], w[3]);
  }
  if (sw_syscall_arg.get()) {
    static report_cap args{40};
    if (args.take())
      std::fprintf(stderr, "[syscall-arg] num=%u image=%d LS[0x2FD0]=%08X %08X %08X %08X\n", num, ctx->image_id,
                   spu_ls_word(ctx, 0x2FD0), spu_ls_word(ctx, 0x2FD4), spu_ls_word(ctx, 0x2FD8),
                   spu_ls_word(ctx, 0x2FDC));
  }
  if (num == 2) {
    uint32_t taskset = spu_ls_word(ctx, 0x27BC), task = spu_ls_word(ctx, 0x27D4);
    // The low four bits of the word are dropped, which leaves a 16-byte aligned object address.
    uint32_t object = spu_ls_word(ctx, 0x2FDC) & ~0xFu;
    if (uint32_t reply = sw_ef_reply.get(); reply && object) {
      static std::mutex seen_lock;
      static uint32_t seen[8], nseen = 0;
      bool before = false;
      {
        std::lock_guard<std::mutex> g(seen_lock);
        // Remembers up to eight objects. With a reply value of 1, the first call for an object
        // only records it and the flag is set from the second call on; objects beyond the eighth
        // are not remembered and so get no reply at that value.
        for (uint32_t i = 0; i < nseen; i++) before |= seen[i] == object;
        if (!before && nseen < 8) seen[nseen++] = object;
      }
      if (before || reply > 1) {
        spurs_eventflag_autoslot(object + 256, 1);
        static report_cap rcap{8};
        if (rcap.take())
          std::fprintf(stderr, "[spu] SPU-REPLY: set flag 0x%08X for object 0x%08X (cycle complete)\n", object + 256,
                       object);
      }
    }
    if (taskset) {
      // If a wake-up for this taskset is already pending, it is taken here and the task goes on
      // without sleeping.
      if (!spurs_pending_wake_take(taskset)) {
        spu_lockstep_block(ctx);
        // Parked before the wait starts, because spu_task_signal_kick notifies only for tasks in
        // the parked list. The steps after the wait undo those before it in reverse order.
        spurs_parked_add(taskset, task, object);
        spu_task_wait_signal(taskset, task);
        spurs_parked_remove(taskset, task);
        spu_lockstep_unblock(ctx);
      }
      // Runs on both paths, after a sleep and after a pending wake-up.
      spu_deliver_owed_bits(object);
    }
  } else if (num == 0) {
    if (ctx->image_id == 22 && !sw_cri_exit_halt.get()) {
      // For this image the first exit on a thread returns 0 to the task and lets it continue. From
      // the second one on, the call falls through to the halt below.
      static thread_local int exits = 0;
      if (exits++ == 0) {
        ctx->gpr[3][0] = ctx->gpr[3][1] = ctx->gpr[3][2] = ctx->gpr[3][3] = 0;
        return;
      }
      static report_cap halt{8};
      if (halt.take()) std::fprintf(stderr, "[spu] cri task EXIT #%d -- halting (was spinning)\n", exits);
    }
    ctx->run_state = kSpuStopped;
    // With the driver armed, the exception unwinds out of the task code at once. Otherwise the
    // stopped state is left for the caller to see.
    if (spu_ts()->driver_armed) throw spu_driver_jump{3};
    return;
  }
  ctx->gpr[3][0] = ctx->gpr[3][1] = ctx->gpr[3][2] = ctx->gpr[3][3] = 0;
}

void spurs_taskset_reset_for_tests() {
  {
    std::lock_guard<std::mutex> g(last().lock);
    last().spurs = last().taskset = last().task = 0;
    last().created = false;
  }
  {
    std::lock_guard<std::mutex> g(tasks().lock);
    std::memset(tasks().rows, 0, sizeof tasks().rows);
    tasks().next_serial = 0;
  }
  running_lock();
  for (running_row& row : running().rows) row = {};
  running_unlock();
}

// ---- handlers ----

uint64_t cellSpursCreateTaskset(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  return create_taskset(u32(r3), u32(r4), u32(r5), kSpursTasksetSize);
}
TW_HLE_MAIN(cellSpursCreateTaskset, cellSpursCreateTaskset);

uint64_t cellSpursCreateTasksetWithAttribute(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
  uint32_t attr = u32(r5);
  if (!attr) return err(kTaskErrNull);
  if (attr & 7) return err(kTaskErrAlign);
  if (!guest_range_ok(attr, 88)) return err(kTaskErrBounds);
  // The size field decides how many bytes create_taskset clears, so only the two known sizes are
  // accepted. cellSpursTasksetAttributeSetTasksetSize applies the same test when it stores the
  // field.
  uint32_t size = get_host32(attr + 0x18);
  if (size != kSpursTasksetSizeLarge && size != kSpursTasksetSize) return err(kTaskErrInval);
  return create_taskset(u32(r3), u32(r4), 0, size);
}
TW_HLE_MAIN(cellSpursCreateTasksetWithAttribute, cellSpursCreateTasksetWithAttribute);

uint64_t cellSpursDestroyTaskset(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return check_null_and_print(u32(r3), "DestroyTaskset");
}
TW_HLE_MAIN(cellSpursDestroyTaskset, cellSpursDestroyTaskset);
uint64_t cellSpursShutdownTaskset(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return check_null_and_print(u32(r3), "ShutdownTaskset");
}
TW_HLE_MAIN(cellSpursShutdownTaskset, cellSpursShutdownTaskset);
uint64_t cellSpursJoinTaskset(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return check_null_and_print(u32(r3), "JoinTaskset");
}
TW_HLE_MAIN(cellSpursJoinTaskset, cellSpursJoinTaskset);

namespace {
uint64_t taskset_attr_init(uint32_t attr, uint32_t revision) {
  if (!attr) return err(kTaskErrNull);
  if (!guest_range_ok(attr, 88)) return err(kTaskErrBounds);
  guest_fill(attr, 0, 88);
  // A revision of 0 is stored as 1.
  put_host32(attr, revision ? revision : 1);
  // The default size lets an attribute that was only initialized pass the size test in
  // cellSpursCreateTasksetWithAttribute.
  put_host32(attr + 0x18, kSpursTasksetSize);
  return 0;
}
}  // namespace

uint64_t cellSpursTasksetAttributeInitialize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t) {
  return taskset_attr_init(u32(r3), 1);
}
TW_HLE_MAIN(cellSpursTasksetAttributeInitialize, cellSpursTasksetAttributeInitialize);

uint64_t _cellSpursTasksetAttributeInitialize(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
  uint64_t rc = taskset_attr_init(u32(r3), u32(r4));
  if (rc) return rc;
  std::printf("[cellSpurs] _TasksetAttributeInitialize(rev=%u)\n", u32(r4));
  return 0;
}
TW_HLE_MAIN(_cellSpursTasksetAttributeInitialize, _cellSpursTasksetAttributeInitialize);

uint64_t cellSpursTasksetAttributeSetName(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
  return u32(r3) ? 0 : err(kTaskErrNull);
}
TW_HLE_MAIN(cellSpursTasksetAttributeSetName, cellSpursTasksetAttributeSetName);

uint64_t cellSpursTasksetAttributeSetTasksetSize(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
  uint32_t attr = u32(r3), size = u32(r4);
  if (!attr) return err(kTaskErrNull);
  if (attr & 7) return err(kTaskErrAlign);
  if (size != kSpursTasksetSizeLarge && size != kSpursTasksetSize) return err(kTaskErrInval);
  if (!guest_range_ok(attr, 88)) return err(kTaskErrBounds);
  put_host32(attr + 0x18, size);
  return 0;
}
TW_HLE_MAIN(cellSpursTasksetAttributeSetTasksetSize, cellSpursTasksetAttributeSetTasksetSize);

uint64_t cellSpursCreateTask(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t r8, uint64_t r9,
                             uint64_t) {
  // The fifth argument, r7, is not read; r8 carries the lsp block and r9 the argument block.
  return create_task(u32(r3), u32(r4), u32(r5), u32(r6), u32(r8), u32(r9));
}
TW_HLE_MAIN(cellSpursCreateTask, cellSpursCreateTask);

uint64_t cellSpursCreateTaskWithAttribute(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
  uint32_t attr = u32(r5);
  if (!attr) return err(kTaskErrNull);
  if (!guest_range_ok(attr, 80)) return err(kTaskErrBounds);
  static report_cap cap{6};
  if (cap.take()) {
    std::printf("[cellSpurs] CreateTaskWithAttr attr=0x%08X raw:", attr);
    for (int i = 0; i < 16; i++) std::printf(" %08X", get_host32(attr + 4 * i));
    std::printf("\n");
  }
  // ELF and context were stored as 64-bit values in host byte order, so on a little-endian host
  // their low words are the first four bytes, at 0x10 and 0x08.
  return create_task(u32(r3), u32(r4), get_host32(attr + 0x10), get_host32(attr + 0x08), get_host32(attr + 0x18),
                     get_host32(attr + 0x1C));
}
TW_HLE_MAIN(cellSpursCreateTaskWithAttribute, cellSpursCreateTaskWithAttribute);

// Fills the 80-byte attribute that cellSpursCreateTaskWithAttribute reads. Which register holds
// the argument block depends on two switches: by default it is r8 and no lsp block is stored,
// while SPURS_TASKATTR_LEGACY takes lsp from r9 and the argument from r10.
uint64_t _cellSpursTaskAttributeInitialize(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t r7, uint64_t r8,
                                           uint64_t r9, uint64_t r10) {
  uint32_t attr = u32(r3);
  if (!attr) return err(kTaskErrNull);
  if (!guest_range_ok(attr, 80)) return err(kTaskErrBounds);
  uint32_t elf = u32(r6), context = u32(r7), sixth = u32(r8), seventh = u32(r9), eighth = u32(r10);
  guest_fill(attr, 0, 80);
  uint32_t size = sixth, lsp = seventh, arg = eighth;
  if (!sw_legacy_attr.get()) {
    std::printf("[cellSpurs] TaskAttr R8-form: argument_ea=0x%08X (was 0x%08X)\n", sixth, eighth);
    arg = sixth;
    lsp = 0;
  }
  // In this form r7 points to three words: context address, size and lsp address. It overrides the
  // choice made above, also when the legacy switch is set.
  if (sw_desc_attr.get() && context && guest_range_ok(context, 12)) {
    uint32_t desc = context;
    context = guest_read32(desc);
    size = guest_read32(desc + 4);
    lsp = guest_read32(desc + 8);
    arg = sixth;
    std::printf("[cellSpurs] TaskAttr DESC-form: desc=0x%08X -> ctx=0x%08X size=%u lsp=0x%08X arg=0x%08X\n", desc,
                context, size, lsp, arg);
  }
  put_host32(attr, u32(r4));
  put_host32(attr + 0x04, size);
  uint64_t c = context, e = elf;
  guest_write_bytes(attr + 0x08, &c, 8);
  guest_write_bytes(attr + 0x10, &e, 8);
  put_host32(attr + 0x18, lsp);
  put_host32(attr + 0x1C, arg);
  std::printf("[cellSpurs] _TaskAttributeInitialize(eaElf=0x%08X ctx=0x%08X szctx=%u lsp=0x%08X arg=0x%08X)\n", elf,
              context, size, lsp, arg);
  return 0;
}
TW_HLE_MAIN(_cellSpursTaskAttributeInitialize, _cellSpursTaskAttributeInitialize);

uint64_t cellSpursTaskAttributeInitialize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
  uint32_t attr = u32(r3);
  if (!attr) return err(kTaskErrNull);
  if (!guest_range_ok(attr, 80)) return err(kTaskErrBounds);
  guest_fill(attr, 0, 80);
  put_host32(attr, 1);
  return 0;
}
TW_HLE_MAIN(cellSpursTaskAttributeInitialize, cellSpursTaskAttributeInitialize);

uint64_t cellSpursTaskExitCodeInitialize(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
  uint32_t rec = u32(r3);
  if (!rec) return err(kTaskErrNull);
  // The record must start on a 128-byte boundary and fills exactly one reservation line.
  if (rec & 127) return err(kTaskErrAlign);
  if (rec > 0xFFFFFF80u || !guest_range_ok(rec, 128)) return err(kTaskErrBounds);
  guest_fill(rec, 0, 128);
  return 0;
}
TW_HLE_MAIN(cellSpursTaskExitCodeInitialize, cellSpursTaskExitCodeInitialize);

uint64_t cellSpursJoinTask(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t id = u32(r4), out = u32(r5);
  std::printf("[cellSpurs] JoinTask(id=%u)\n", id);
  // Checked before the lookup, so a bad output address returns an error without using up the
  // task's row.
  if (out && !guest_range_ok(out, 4)) return err(kTaskErrBounds);
  task_table& tt = tasks();
  {
    std::lock_guard<std::mutex> g(tt.lock);
    task_row* hit = nullptr;
    // Looks for the serial number that create_task gave the row. A match clears the row, so a
    // second join with the same number returns kTaskErrUnknown.
    for (task_row& row : tt.rows)
      if (row.in_use && row.serial == id) {
        hit = &row;
        break;
      }
    if (!hit) return err(kTaskErrUnknown);
    *hit = {};
  }
  if (out) guest_write32(out, 0);
  return 0;
}
TW_HLE_MAIN(cellSpursJoinTask, cellSpursJoinTask);

uint64_t cellSpursSendSignal(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t taskset = u32(r3), id = u32(r4);
  std::printf("[cellSpurs] SendSignal(taskset=0x%08X id=%u)\n", taskset, id);
  // The 0x80 bytes cover the header with its bitmaps, all that a signal touches. A null taskset
  // sends nothing and returns 0; only a bad range gives an error.
  if (taskset && guest_range_ok(taskset, 0x80)) spu_task_signal(taskset, id);
  return taskset && !guest_range_ok(taskset, 0x80) ? err(kTaskErrBounds) : 0;
}
TW_HLE_MAIN(cellSpursSendSignal, cellSpursSendSignal);

uint64_t cellSpursGetTasksetInfo(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  uint32_t taskset = u32(r3), info = u32(r4);
  if (!taskset || !info) return err(kTaskErrNull);
  if (taskset & 127) return err(kTaskErrAlign);
  if (!guest_range_ok(taskset, kSpursTasksetSize) || !guest_range_ok(info, 9248)) return err(kTaskErrBounds);
  guest_fill(info, 0, 9248);
  // The info record is 9248 (0x2420) bytes long, so the last word written, at 0x241C, ends exactly
  // at its end. The values come from the fields that create_taskset filled: the argument at 0x68
  // and the size at 0x1890.
  guest_write64(info + 0x2400, g64(taskset + 0x68));
  guest_write32(info + 0x2408, g32(taskset + 0x74));
  guest_write32(info + 0x240C, 0);
  guest_write32(info + 0x241C, g32(taskset + 0x1890));
  return 0;
}
TW_HLE_MAIN(cellSpursGetTasksetInfo, cellSpursGetTasksetInfo);

uint64_t cellSpursTaskGetReadOnlyAreaPattern(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
  uint32_t out = u32(r3), elf = u32(r4);
  if (!out) return err(kTaskErrNull);
  if (!guest_range_ok(out, 16)) return err(kTaskErrBounds);
  uint64_t p[2];
  // An ELF that cannot be read is no error here: the pattern is then all zero and the call returns
  // 0.
  read_only_pattern(elf, p);
  guest_write64(out, p[0]);
  guest_write64(out + 8, p[1]);
  static report_cap cap{8};
  if (cap.take())
    std::printf("[cellSpurs] TaskGetReadOnlyAreaPattern(elf=0x%08X) -> %016llX %016llX\n", elf,
                (unsigned long long)p[0], (unsigned long long)p[1]);
  return 0;
}
TW_HLE_MAIN(cellSpursTaskGetReadOnlyAreaPattern, cellSpursTaskGetReadOnlyAreaPattern);

uint64_t cellSpursTaskGetContextSaveAreaSize(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
  uint32_t out = u32(r3), lsp = u32(r4);
  if (!out || !lsp) return err(kTaskErrNull);
  if (!guest_range_ok(out, 4) || !guest_range_ok(lsp, 16)) return err(kTaskErrBounds);
  uint64_t hi = guest_read64(lsp), lo = guest_read64(lsp + 8);
  // One 2 KiB block for each bit set in the pattern and one more on top. Four bits set give 2048 *
  // 5 = 10240 bytes, and all 128 give 264192.
  uint32_t blocks = popcount128(hi, lo), size = 2048 * (1 + blocks);
  guest_write32(out, size);
  static report_cap cap{8};
  if (cap.take())
    std::printf("[cellSpurs] TaskGetContextSaveAreaSize(ls=%016llX %016llX, %u blocks) -> %u (0x%X)\n",
                (unsigned long long)hi, (unsigned long long)lo, blocks, size, size);
  return 0;
}
TW_HLE_MAIN(cellSpursTaskGetContextSaveAreaSize, cellSpursTaskGetContextSaveAreaSize);

uint64_t cellSpursBarrierInitialize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  uint32_t taskset = u32(r3), barrier = u32(r4), total = u32(r5);
  if (!taskset || !barrier) return err(kTaskErrNull);
  if ((taskset & 127) || (barrier & 127)) return err(kTaskErrAlign);
  // A barrier serves between 1 and 128 tasks, the number of ids in a taskset.
  if (total < 1 || total > 128) return err(kTaskErrInval);
  if (!guest_range_ok(barrier, 128)) return err(kTaskErrBounds);
  guest_fill(barrier, 0, 128);
  guest_write32(barrier + 0x04, total);
  guest_write32(barrier + 0x34, taskset);
  std::printf("[cellSpurs] BarrierInitialize(taskset=0x%08X, barrier=0x%08X, total=%u)\n", taskset, barrier, total);
  return 0;
}
TW_HLE_MAIN(cellSpursBarrierInitialize, cellSpursBarrierInitialize);
