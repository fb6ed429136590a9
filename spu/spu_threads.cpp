// LV2 SPU thread groups and threads: the tables, creation and initialise, the
// roads of group start, the host threads, join, terminate and destroy.
#include "spu/spu_threads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "core/resv.h"
#include "core/vm.h"
#include "host/thread.h"
#include "host/time.h"
#include "kernel/event.h"
#include "spu/spu_import.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"

// Guards both tables and the id counters. Where spu_port_lock is needed too, it is taken second,
// inside this lock; keep that order, or two threads can block each other. The condition is
// signalled when a thread ends and when a worker context is published or withdrawn.
std::mutex spu_table_lock;
std::condition_variable spu_table_cond;
spu_thread_slot spu_thread_table[kSpuThreadSlots];
spu_group_slot spu_group_table[kSpuGroupSlots];

namespace {

// Ids count upward independently of slot numbers, so a slot that is used again answers to its new
// id and a stale id does not find it.
uint32_t g_next_group_id = kSpuGroupIdBase;  // table lock
uint32_t g_next_tid = kSpuThreadIdBase;      // table lock
// Atomic because spu_last_args_ea reads it without the table lock. It holds the last non-null
// argument address given to sys_spu_thread_initialize.
std::atomic<uint32_t> g_last_args_ea{0};

// Maps an SPU entry address to a host function that runs in place of the program. used 0 marks a
// free row, and spu_hle_replacement_set keeps at most one row per entry.
struct replacement_row {
  uint32_t used, entry;
  spu_replacement_fn fn;
  uint64_t arg;
};
// Taken while the table lock is already held, by thread initialise and by group start. Code that
// holds this lock must therefore not ask for the table lock.
std::mutex g_replacement_lock;
replacement_row g_replacements[64];

// The entry value that thread initialise writes into a slot to send it to spu_hle_spurs_kernel;
// the replacement table is keyed by the same value.
constexpr uint32_t kSpursKernelMarker = 0x5B555253;

uint32_t u32(uint64_t v) { return uint32_t(v); }

void log_flush() { std::fflush(stderr); }

// Stack size of an SPU host thread: 16 MiB, or 512 MiB when SPU_HOST_STACK_BIG is set.
size_t host_stack_size() {
  static const env_cached<bool> big{[] { return env_set("SPU_HOST_STACK_BIG"); }};
  return big.get() ? size_t(512) << 20 : size_t(16) << 20;
}

// The block comes from aligned_alloc, so it goes back through std::free, as slot_free_locked does.
// Portable use of aligned_alloc wants sizeof(spu_context) to be a multiple of 64. A null result
// makes group start try its other roads.
spu_context* context_alloc() {
  void* p = std::aligned_alloc(64, sizeof(spu_context));
  if (p) std::memset(p, 0, sizeof(spu_context));
  return static_cast<spu_context*>(p);
}

// Reads four 64-bit arguments, checking each one separately, so an unreadable one becomes 0 and
// the others are kept. The sum for the check is 64 bits wide: with ea 0xFFFFFFF8 the second
// address is 0x100000000 and does not wrap to 0.
void read_args(spu_thread_slot* s, uint32_t ea) {
  for (int i = 0; i < 4; i++)
    s->args[i] = (ea && guest_range_ok(uint64_t(ea) + 8u * i, 8)) ? guest_read64(ea + 8u * i) : 0;
}

// Frees what a slot owns and makes it free. Table lock held, host thread ended.
void slot_free_locked(spu_thread_slot* s) {
  // The release has to come before the free, while the reservation holder and the MFC engine can
  // still be looked up through a live context.
  if (s->context) {
    spu_ctx_release(s->context);
    std::free(s->context);
  }
  std::free(s->prestart_ls);
  s->context = nullptr;
  s->prestart_ls = nullptr;
  // A join that is still waiting holds its own shared_ptr to the event, so dropping the slot's
  // reference does not destroy the event under it.
  s->done.reset();
  s->used = 0;
  s->destroyed = 0;
  s->worker_ctx = nullptr;
}

uint32_t slot_number(const spu_thread_slot* s) { return uint32_t(s - spu_thread_table); }

// The thread of list entry i, or null: entries no initialise filled, and slots that
// another group owns now, name none. Table lock held.
spu_thread_slot* group_member_locked(const spu_group_slot* g, int32_t i) {
  uint32_t n = g->threads[i];
  if (n >= kSpuThreadSlots) return nullptr;
  spu_thread_slot* s = &spu_thread_table[n];
  return s->used && !s->destroyed && s->group_id == g->id ? s : nullptr;
}

// The end of a host thread: status stored, running cleared, done set; a slot its
// group's destroy left behind is freed now.
void thread_finish(spu_thread_slot* s, int32_t status, bool group_exit, int32_t group_status) {
  // The event is copied under the lock because slot_free_locked drops the slot's reference. It is
  // set after the lock is released, so a woken join does not run straight into a held lock. Past
  // the locked block s must not be touched: the slot may already belong to a new thread.
  std::shared_ptr<host_event> done;
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    s->exit_status = status;
    // A group exit records cause 1 and the group's own status, and join later keeps both instead
    // of working out a status from the threads. When the group is already destroyed the lookup
    // gives null and nothing is recorded.
    if (group_exit)
      if (spu_group_slot* g = spu_group_find_locked(s->group_id)) {
        g->exit_status = group_status;
        g->join_cause = 1;
      }
    done = s->done;
    s->running.store(0, std::memory_order_release);
    if (s->destroyed) slot_free_locked(s);
    spu_table_cond.notify_all();
  }
  if (done) done->set();
}

// What a lifted run leaves behind. group_status counts only when group_exit is 1. fault goes no
// further than the log line, and a faulted run ends with exit status 0.
struct spu_run_result {
  int32_t exit_status;
  uint32_t group_exit;
  int32_t group_status;
  uint32_t fault;
};

// Runs the context on the calling host thread until the driver returns, then reads the result from
// the stop code and the outbound mailbox. Stop 0x102 with 7 in the mailbox gives exit status 7;
// stop 0x101 with 7 gives group status 7 and exit status 0. An empty mailbox or another stop code
// counts as a fault.
spu_run_result spu_thread_run_lifted(spu_context* ctx) {
  std::fprintf(stderr, "[SPU] tid=0x%X RUNNING lifted image entry=0x%05X (image %d)\n", ctx->spu_id, ctx->pc,
               ctx->image_id);
  log_flush();
  ctx->run_state = kSpuRunning;
  spu_run_lifted(spu_dispatch, ctx);
  spu_run_result r{};
  bool stopped = ctx->run_state == kSpuStopped;
  bool has_value = spu_fifo_count(&ctx->out_mbox) != 0;
  if (stopped && ctx->stop_code == 0x101 && has_value) {
    r.group_exit = 1;
    r.group_status = int32_t(spu_fifo_pop(&ctx->out_mbox));
  } else if (stopped && ctx->stop_code == 0x102 && has_value) {
    r.exit_status = int32_t(spu_fifo_pop(&ctx->out_mbox));
  } else {
    r.fault = 1;
  }
  std::fprintf(stderr, "[SPU] tid=0x%X stopped (status=0x%X pc=0x%05X code=0x%X) -> status=%d%s%s\n", ctx->spu_id,
               uint32_t(ctx->run_state), ctx->pc & kSpuLsMask, ctx->stop_code,
               r.group_exit ? r.group_status : r.exit_status, r.group_exit ? " group-exit" : "",
               r.fault ? " FAULT" : "");
  log_flush();
  spu_ctx_release(ctx);  // the reservation holder and the MFC engine
  return r;
}

void spu_host_thread(void* arg) {
  host_thread_fault_stack(256 * 1024);
  auto* s = static_cast<spu_thread_slot*>(arg);
  spu_context* ctx;
  {
    // Group start spawns this thread with the table lock held, so the thread waits here until
    // start lets go. Start can therefore still log the registers as spu_ctx_build left them.
    std::lock_guard<std::mutex> lk(spu_table_lock);
    ctx = s->context;
  }
  spu_run_result r = spu_thread_run_lifted(ctx);
  thread_finish(s, r.exit_status, r.group_exit != 0, r.group_status);
}

void spu_hle_host_thread(void* arg) {
  host_thread_fault_stack(256 * 1024);
  auto* s = static_cast<spu_thread_slot*>(arg);
  spu_replacement_fn fn;
  uint32_t tid, args, reserved, queue;
  uint64_t rarg;
  {
    // The fields are copied out so that fn runs without the table lock. A replacement may run for
    // a long time, and functions such as spu_thread_publish_context take the lock themselves.
    std::lock_guard<std::mutex> lk(spu_table_lock);
    fn = s->replacement;
    tid = s->tid;
    args = s->args_ea;
    reserved = s->reserved;
    rarg = s->replacement_arg;
    queue = s->connected_queue;
  }
  uint32_t rc = fn ? fn(tid, args, reserved, rarg) : 0;
  static const env_cached<bool> done_event{[] { return env_set("QE_SPU_DONE_EVENT"); }};
  // With QE_SPU_DONE_EVENT set, a thread connected to a queue reports its end there. The first
  // data word holds the tid in its high half and 2 in its low half: tid 0x5 gives 0x500000002.
  if (done_event.get() && queue) {
    lv2_event_queue_send(queue, (uint64_t(tid) << 32) | 2, rc, 0, 0);
    std::fprintf(stderr, "[SPU-DONE-EVT] tid=0x%X rc=0x%X -> queue=%u\n", tid, rc, queue);
  }
  thread_finish(s, int32_t(rc), false, 0);
}

void set_thread_name_text(char* out, size_t n, const char* prefix, const spu_group_slot* g, uint32_t index) {
  std::snprintf(out, n, "%s %s:%u", prefix, g->name[0] ? g->name : "group", index);
}

// Starts the slot's host thread (table lock held, running already 1).
bool spawn_locked(spu_thread_slot* s, const spu_group_slot* g, bool lifted) {
  // The event is kept from one start to the next. It is reset before the thread begins, otherwise
  // a join would return at once on the signal of the previous run.
  if (!s->done) s->done = std::make_shared<host_event>(true, false);
  else s->done->reset();
  char name[64];
  set_thread_name_text(name, sizeof name, lifted ? "spu" : "spu-hle", g, s->index);
  host_thread* t = host_thread_start(lifted ? spu_host_thread : spu_hle_host_thread, s, host_stack_size(), name);
  if (!t) {
    // The caller set running to 1 beforehand. It has to go back to 0 here, because no thread
    // exists that would clear it or set the done event, and a join would wait for ever.
    s->running.store(0, std::memory_order_release);
    return false;
  }
  host_thread_detach(t);  // join waits on the done event
  return true;
}

// Goes from the image structure to its ELF, from the ELF's bytes to a fingerprint, and from that
// to the lifted image's id. 0 means not found, and spu_ctx_build then tries the entry PC. A full 1
// MiB from the ELF's start must be valid guest memory, however small the ELF is.
int32_t image_id_for(uint32_t image) {
  uint32_t elf = spu_image_registry_lookup(image);
  if (!elf || !guest_range_ok(elf, 0x100000)) return 0;
  size_t n = spu_elf_extent(guest_host_ptr(elf), 0x100000);
  if (!n) return 0;
  int32_t id = 0;
  if (!spu_workload_lookup(spu_program_fingerprint(guest_host_ptr(elf), n), &id)) return 0;
  return id;
}

struct spu_ctx_desc {
  uint32_t tid, group, entry, image;
  uint64_t args[4];
  int32_t image_id;
};

// Builds a fresh context in place, so a thread started again begins with clean registers and a
// newly loaded local store. The image id comes from the descriptor if positive, else from the
// entry PC, else it is 0.
void spu_ctx_build(spu_context* ctx, const spu_ctx_desc& d) {
  std::memset(static_cast<void*>(ctx), 0, sizeof(spu_context));
  ctx->ls_ptr = ctx->ls;
  ctx->spu_id = d.tid;
  ctx->group_id = d.group;
  ctx->pc = d.entry & kSpuLsMask;
  int32_t by_pc = spu_fn_image_of(ctx->pc);
  ctx->image_id = d.image_id > 0 ? d.image_id : by_pc > 0 ? by_pc : 0;
  // 0x7FFFFFFF is the largest int32_t, so the image's own segment count is the limit.
  if (d.image) spu_apply_segments(d.image, ctx->ls, 0x7FFFFFFF, true);
  // An argument fills the first two words of its register, high half first, and the other two stay
  // 0. args[0] = 0x0000000140002000 gives gpr[3][0] = 1 and gpr[3][1] = 0x40002000.
  for (int i = 0; i < 4; i++) {
    ctx->gpr[3 + i][0] = uint32_t(d.args[i] >> 32);
    ctx->gpr[3 + i][1] = uint32_t(d.args[i]);
  }
}

// Stands in for the program by staying alive: 1200 sleeps of 50 ms keep the thread running for
// about 60 seconds before it ends with status 0.
uint32_t spu_hle_spurs_kernel(uint32_t tid, uint32_t args, uint32_t, uint64_t) {
  std::fprintf(stderr, "[HLE-SPURS] kernel SPU tid=0x%X ctx=0x%08X running\n", tid, args);
  log_flush();
  for (int i = 0; i < 1200; i++) host_sleep_ms(50);
  return 0;
}

// SPU_IMG_DUMP: the image structure and its first 8 segments.
void image_dump(uint32_t image) {
  if (!guest_range_ok(image, 16)) return;
  uint32_t list = guest_read32(image + 8);
  int32_t n = int32_t(guest_read32(image + 12));
  std::fprintf(stderr, "[SPU] image 0x%08X: type=%u entry=0x%05X segs=0x%08X nsegs=%d\n", image, guest_read32(image),
               guest_read32(image + 4), list, n);
  for (int32_t i = 0; list && i < std::min<int32_t>(n, 8); i++) {
    uint32_t r = list + 24u * uint32_t(i);
    if (!guest_range_ok(r, 24)) break;
    std::fprintf(stderr, "[SPU]   seg %d: kind=%d ls=0x%05X size=0x%X src=0x%08X/0x%08X\n", i, int32_t(guest_read32(r)),
                 guest_read32(r + 4), guest_read32(r + 8), guest_read32(r + 16), guest_read32(r + 20));
  }
}

// QOWR_INSTDUMP and QOWR_GUARD_INST watch the game's code words around 0x40009D00
// over its first group starts.
void group_start_watch() {
  static const env_cached<bool> inst_dump{[] { return env_set("QOWR_INSTDUMP"); }};
  static const env_cached<bool> guard{[] { return env_set("QOWR_GUARD_INST"); }};
  if (!inst_dump.get() && !guard.get()) return;
  static report_cap cap{4};
  // The cap of 4 is shared by both switches and counts group starts, not lines. The test of n ends
  // the watch once the cap is used up.
  uint32_t n = cap.take_n();
  if (!n) return;
  if (inst_dump.get()) {
    for (uint32_t base : {0x40009D00u, 0x40009F00u}) {
      // 160 bytes are checked because the loop below prints ten rows of 16.
      if (!vm_peek_ok(base, 160)) continue;
      for (uint32_t row = 0; row < 10; row++) {
        const uint8_t* b = guest_host_ptr(base + 16 * row);
        std::fprintf(stderr,
                     "[SPU] instdump #%u 0x%08X: %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X "
                     "%02X%02X%02X%02X\n",
                     n, base + 16 * row, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
      }
    }
  }
  if (guard.get()) vm_guardpage_arm(0x40009D00);
}

bool interp_on() {
  static const env_cached<bool> v{[] { return env_set("QE_SPU_INTERP"); }};
  return v.get();
}
bool interp_async() {
  static const env_cached<bool> v{[] { return env_set("QE_SPU_INTERP_ASYNC"); }};
  return v.get();
}

}  // namespace

// Slots marked destroyed are skipped: their group is gone and guest calls must not find them,
// though the slot stays used until its host thread ends.
spu_thread_slot* spu_thread_find_locked(uint32_t tid) {
  for (auto& s : spu_thread_table)
    if (s.used && !s.destroyed && s.tid == tid) return &s;
  return nullptr;
}

spu_group_slot* spu_group_find_locked(uint32_t id) {
  for (auto& g : spu_group_table)
    if (g.used && g.id == id) return &g;
  return nullptr;
}

// Gives the context's local store once there is one, else a zeroed buffer made on first demand and
// owned by the slot. The worker road of group start loads the ELF into it. The result is null when
// that allocation fails.
uint8_t* spu_slot_ls_locked(spu_thread_slot* s) {
  if (s->context && s->context->ls_ptr) return s->context->ls_ptr;
  if (!s->prestart_ls) s->prestart_ls = static_cast<uint8_t*>(std::calloc(1, kSpuLsSize));
  return s->prestart_ls;
}

// Copies or fills an image's segments into ls and returns the entry address, or 0 for a null or
// unreadable image. Records are 24 bytes: kind, local address, size, then source words at +16 and
// +20. Kind 1 copies from guest memory and kind 2 fills. With lifted_form the +16 word is tried
// first and supplies the fill byte; without it the +20 word is the source and fills are zero.
uint32_t spu_apply_segments(uint32_t image, uint8_t* ls, int32_t max_segments, bool lifted_form) {
  if (!image || !guest_range_ok(image, 16)) return 0;
  uint32_t entry = guest_read32(image + 4);
  uint32_t list = guest_read32(image + 8);
  int32_t count = int32_t(guest_read32(image + 12));
  if (count > max_segments) count = max_segments;
  for (int32_t k = 0; list && k < count; k++) {
    // Worked out in 64 bits so that a list near the top of guest memory cannot wrap: list
    // 0xFFFFFFF0 with k = 1 gives 0x100000008, where 32 bits would give address 8.
    uint64_t rec = uint64_t(list) + 24ull * uint64_t(k);
    if (!guest_range_ok(rec, 24)) break;
    uint32_t r = uint32_t(rec);
    int32_t kind = int32_t(guest_read32(r));
    uint32_t start = guest_read32(r + 4) & kSpuLsMask;
    int32_t size = int32_t(guest_read32(r + 8));
    // The size is read as signed, so a value with its top bit set counts as negative and the
    // segment is skipped.
    if (size <= 0) continue;
    // Clips a segment at the end of the local store, which keeps the memset and the copy below
    // inside ls. With a 256 KiB store, start 0x3FF00 and size 0x200 leave 0x100 bytes.
    uint32_t len = std::min<uint32_t>(uint32_t(size), kSpuLsSize - start);
    uint32_t src = lifted_form ? guest_read32(r + 16) : 0;
    if (!src) src = guest_read32(r + 20);
    if (kind == 2) {
      std::memset(ls + start, lifted_form ? int(src & 0xFF) : 0, len);
    } else if (kind == 1 && src) {
      if (!guest_range_ok(src, len)) {
        static report_cap cap{8};
        if (cap.take())
          std::fprintf(stderr, "[SPU] image 0x%08X segment %d source 0x%08X+0x%X outside guest memory -- skipped\n",
                       image, int(k), src, len);
        continue;
      }
      guest_read_bytes(src, ls + start, len);
    }
  }
  return entry;
}

// The pointer is returned after the lock is dropped, and slot_free_locked frees the memory behind
// it, so the caller may use it only while the thread exists.
uint8_t* spu_thread_ls(uint32_t tid) {
  std::lock_guard<std::mutex> lk(spu_table_lock);
  spu_thread_slot* s = spu_thread_find_locked(tid);
  return s ? spu_slot_ls_locked(s) : nullptr;
}

uint32_t spu_thread_group_of(uint32_t tid) {
  std::lock_guard<std::mutex> lk(spu_table_lock);
  spu_thread_slot* s = spu_thread_find_locked(tid);
  return s ? s->group_id : 0;
}

// A worker calls this with its context once it can take mailbox writes, and with null before that
// context goes away. Group start waits for the first call, and the notify at the end wakes it.
void spu_thread_publish_context(uint32_t tid, spu_context* ctx) {
  std::unique_lock<std::mutex> lk(spu_table_lock);
  spu_thread_slot* s = spu_thread_find_locked(tid);
  if (!s) return;
  if (!ctx) {
    // An inbound-mailbox write may still push into (or poll) the context: it lives
    // on the worker's stack, so wait until no writer holds it.
    spu_context* old = s->worker_ctx;
    // Cleared before the wait, because the wait gives up the lock: a writer that looks in the
    // meantime finds null and cannot become a new user.
    s->worker_ctx = nullptr;
    if (old) spu_table_cond.wait(lk, [&] { return s->worker_users == 0; });
  } else {
    s->worker_ctx = ctx;
  }
  spu_table_cond.notify_all();
}

// Takes the queued mailbox value and empties the queue of one. The answer 0 stands for an unknown
// thread, for nothing queued and for a queued 0 alike.
uint32_t spu_thread_take_queued_mb(uint32_t tid) {
  std::lock_guard<std::mutex> lk(spu_table_lock);
  spu_thread_slot* s = spu_thread_find_locked(tid);
  if (!s) return 0;
  uint32_t v = s->queued_mb;
  s->queued_mb = 0;
  s->queued_mb_set = 0;
  return v;
}

// Adds, changes or, with a null fn, removes the replacement for an entry. Removing an entry that
// is not there also returns 0; 0xFFFFFFFF means that all 64 rows are taken.
uint32_t spu_hle_replacement_set(uint32_t entry, spu_replacement_fn fn, uint64_t arg) {
  std::lock_guard<std::mutex> lk(g_replacement_lock);
  if (!fn) {
    for (auto& r : g_replacements)
      if (r.used && r.entry == entry) r = {};
    return 0;
  }
  // Existing rows are searched before free ones, so setting an entry again changes its row in
  // place and does not leave two rows for one entry.
  for (auto& r : g_replacements)
    if (r.used && r.entry == entry) {
      r.fn = fn;
      r.arg = arg;
      return 0;
    }
  for (auto& r : g_replacements)
    if (!r.used) {
      r = {1, entry, fn, arg};
      return 0;
    }
  return 0xFFFFFFFFu;
}

// When nothing matches, *arg is left as it was, so a caller that reads it regardless has to set it
// first, as group start does.
spu_replacement_fn spu_hle_replacement_find(uint32_t entry, uint64_t* arg) {
  std::lock_guard<std::mutex> lk(g_replacement_lock);
  for (auto& r : g_replacements)
    if (r.used && r.entry == entry) {
      if (arg) *arg = r.arg;
      return r.fn;
    }
  return nullptr;
}

uint32_t spu_last_args_ea() { return g_last_args_ea.load(std::memory_order_acquire); }

// Just logs the two counts and answers 0: the tables are static and need no setting up.
uint64_t sys_spu_initialize(ppu_context* ctx) {
  std::fprintf(stderr, "[SPU] initialize(nspu=%u, nrawspu=%u)\n", u32(ctx->gpr[3]), u32(ctx->gpr[4]));
  log_flush();
  return 0;
}

uint64_t sys_spu_thread_group_create(ppu_context* ctx) {
  uint32_t out = u32(ctx->gpr[3]), num = u32(ctx->gpr[4]), attr = u32(ctx->gpr[6]);
  int32_t prio = int32_t(ctx->gpr[5]);
  std::fprintf(stderr, "[SPU] thread_group_create(num=%u prio=%d)\n", num, prio);
  uint32_t id, type = 0;
  char name[32] = {};
  // The attribute block holds the name's length, the name's address and the type. At most 31
  // characters are copied, so the zeroed 32-byte buffer stays terminated. Type and priority go to
  // the log and are not stored in the group.
  if (attr && guest_range_ok(attr, 12)) {
    uint32_t len = guest_read32(attr), name_ea = guest_read32(attr + 4);
    type = guest_read32(attr + 8);
    if (len && name_ea) {
      std::string n = guest_read_string(name_ea, 31);
      std::memcpy(name, n.data(), std::min<size_t>(n.size(), 31));
    }
  }
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_group_slot* g = nullptr;
    for (auto& c : spu_group_table)
      if (!c.used) {
        g = &c;
        break;
      }
    if (!g) {
      std::fprintf(stderr, "[SPU] group_create: out of groups\n");
      log_flush();
      return lv2_err(0xFFFFFFFFu);
    }
    {
      // The group's port table lies inside the slot being cleared, so its readers have to be kept
      // out by the port lock as well.
      std::unique_lock<host_shared_lock> pl(spu_port_lock);  // the port table
      std::memset(static_cast<void*>(g), 0, sizeof *g);
    }
    g->used = 1;
    g->id = id = g_next_group_id++;
    g->state = 0;
    g->join_cause = 2;
    // Clamped while still unsigned, so a huge num becomes kSpuGroupThreadsMax and not a negative
    // count.
    g->thread_count = int32_t(std::min<uint32_t>(num, kSpuGroupThreadsMax));
    // Clearing the slot left every entry at 0, which is a valid slot number. kSpuNoSlot marks the
    // entries that no thread fills yet.
    for (auto& t : g->threads) t = kSpuNoSlot;
    std::memcpy(g->name, name, sizeof name);
  }
  if (out && guest_range_ok(out, 4)) guest_write32(out, id);
  std::fprintf(stderr, "[SPU] group_create -> id=0x%X num=%u prio=%d type=0x%X name=%.31s\n", id, num, prio, type,
               name);
  log_flush();
  return 0;
}

// Claims a free slot, gives it a tid and enters its number in the group's list at index; nothing
// runs until group start. The slot may have served another thread, so the fields are set one by
// one. An unreadable image gives entry 0, and a bad out address merely skips the write of the tid.
uint64_t sys_spu_thread_initialize(ppu_context* ctx) {
  uint32_t out = u32(ctx->gpr[3]), group = u32(ctx->gpr[4]), index = u32(ctx->gpr[5]);
  uint32_t image = u32(ctx->gpr[6]), args = u32(ctx->gpr[8]);
  uint32_t tid, entry = 0;
  static const env_cached<bool> spurs_kernel{[] { return env_set("QOWR_SPURSKERNEL"); }};
  static const env_cached<bool> spu_ready{[] { return env_set("QOWR_SPUREADY"); }};
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_group_slot* g = spu_group_find_locked(group);
    if (!g) {
      std::fprintf(stderr, "[SPU] thread_init: group 0x%X not found\n", group);
      log_flush();
      return lv2_err(0xFFFFFFFFu);
    }
    spu_thread_slot* s = nullptr;
    for (auto& c : spu_thread_table)
      if (!c.used) {
        s = &c;
        break;
      }
    if (!s) return lv2_err(0xFFFFFFFFu);
    s->used = 1;
    s->tid = tid = g_next_tid++;
    s->group_id = group;
    s->index = index;
    s->exit_status = 0;
    s->entry = entry = (image && guest_range_ok(image, 16)) ? guest_read32(image + 4) : 0;
    s->args_ea = args;
    s->reserved = 0;
    read_args(s, args);
    s->image = image;
    s->context = nullptr;
    s->spu_cfg = 0;
    s->done.reset();
    s->running.store(0, std::memory_order_relaxed);
    s->replacement = nullptr;
    s->replacement_arg = 0;
    s->worker_ctx = nullptr;
    s->worker_users = 0;
    s->queued_mb = s->queued_mb_set = 0;
    s->prestart_ls = nullptr;
    s->connected_queue = s->connected_port = 0;
    s->destroyed = 0;
    {
      std::unique_lock<host_shared_lock> pl(spu_port_lock);
      std::memset(s->bindings, 0, sizeof s->bindings);
      s->binding_count = 0;
    }
    // A null argument address leaves the previous value, so spu_last_args_ea keeps naming the last
    // real block.
    if (args) g_last_args_ea.store(args, std::memory_order_release);
    // With QOWR_SPURSKERNEL set, entries 0 and 0x818 are swapped for the marker, and the first
    // such thread registers the function behind it. Group start then finds it under s->entry on
    // the replacement road.
    if (spurs_kernel.get() && (entry == 0 || entry == 0x818)) {
      s->entry = entry = kSpursKernelMarker;
      static std::once_flag once;
      std::call_once(once, [] { spu_hle_replacement_set(kSpursKernelMarker, spu_hle_spurs_kernel, 0); });
    }
    // The bound keeps the write inside g->threads, since index comes straight from the guest.
    if (index < kSpuGroupThreadsMax) g->threads[index] = slot_number(s);
  }
  if (spu_ready.get() && guest_range_ok(uint64_t(image) + 0x38, 4)) {
    uint32_t was = guest_read32(image + 0x38);
    guest_write32(image + 0x38, tid);
    std::fprintf(stderr, "[SPUREADY] wrote tid=0x%X to img+0x38=0x%08X (was 0x%08X)\n", tid, image + 0x38, was);
  }
  static const env_cached<bool> img_dump{[] { return env_set("SPU_IMG_DUMP"); }};
  if (img_dump.get() && index == 0) image_dump(image);
  if (out && guest_range_ok(out, 4)) guest_write32(out, tid);
  std::fprintf(stderr, "[SPU] thread_init group=0x%X index=%u img=0x%08X args=0x%08X -> tid=0x%X entry=0x%08X\n",
               group, index, image, args, tid, entry);
  log_flush();
  return 0;
}

// Reads the new arguments into the slot at once, but they enter registers only when spu_ctx_build
// runs, so on the lifted road they take effect at the next group start. An unknown tid also
// answers 0.
uint64_t sys_spu_thread_set_argument(ppu_context* ctx) {
  uint32_t tid = u32(ctx->gpr[3]), args = u32(ctx->gpr[4]);
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    if (spu_thread_slot* s = spu_thread_find_locked(tid)) {
      s->args_ea = args;
      read_args(s, args);
    }
  }
  std::fprintf(stderr, "[SPU] thread_set_argument tid=0x%X arg=0x%08X\n", tid, args);
  log_flush();
  return 0;
}

uint64_t sys_spu_thread_get_exit_status(ppu_context* ctx) {
  uint32_t tid = u32(ctx->gpr[3]), out = u32(ctx->gpr[4]);
  int32_t status;
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_thread_slot* s = spu_thread_find_locked(tid);
    if (!s) return lv2_err(CELL_ESRCH);
    // The status is final only after thread_finish or a synchronous run has cleared running, so a
    // live thread answers an error and *out stays unwritten.
    if (s->running.load(std::memory_order_acquire)) return lv2_err(CELL_ENOSYS);
    status = s->exit_status;
  }
  if (out && guest_range_ok(out, 4)) guest_write32(out, uint32_t(status));
  return 0;
}

namespace {
// A synchronous interpreter run on the calling thread, without the table lock (the
// program may make system calls that take it).
void run_interpreted_unlocked(std::unique_lock<std::mutex>& lk, spu_thread_slot* s) {
  // tid and args are copied before the unlock. While the program runs the group may be destroyed,
  // which marks this slot instead of freeing it because running is still 1; the slot is then freed
  // below. Afterwards the caller has to look its group up again.
  uint32_t tid = s->tid, args = s->args_ea;
  lk.unlock();
  uint32_t rc = spu_run_interpreted(tid, args, 0, 0);
  lk.lock();
  s->exit_status = int32_t(rc);
  s->running.store(0, std::memory_order_release);
  if (s->destroyed) slot_free_locked(s);
  spu_table_cond.notify_all();
}
}  // namespace

// Starts the listed threads in index order, trying for each in turn: lifted code, a registered
// replacement, a lifted worker matched by fingerprint, the interpreter. spawned counts host
// threads; instant counts threads already over when the loop moves on, of which no_fallback could
// not be run at all.
uint64_t sys_spu_thread_group_start(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  group_start_watch();
  int spawned = 0, instant = 0, no_fallback = 0;
  int32_t count;
  {
    std::unique_lock<std::mutex> lk(spu_table_lock);
    spu_group_slot* g = spu_group_find_locked(id);
    if (!g) return lv2_err(0xFFFFFFFFu);
    count = std::min<int32_t>(g->thread_count, int32_t(kSpuGroupThreadsMax));
    // A separate pass before anything is changed: if one thread is still running, the call fails
    // with the group's state and every slot untouched.
    for (int32_t i = 0; i < count; i++) {
      spu_thread_slot* s = group_member_locked(g, i);
      if (s && s->running.load(std::memory_order_acquire)) {
        static report_cap cap{8};
        if (cap.take()) std::fprintf(stderr, "[SPU] group_start id=0x%X: threads still running -> EBUSY\n", id);
        log_flush();
        return lv2_err(CELL_EBUSY);
      }
    }
    // State 0 is created, 2 started and 3 ended. Cause 0 means none yet; 1 is a group exit, 2 the
    // normal end of the threads and 4 a terminate.
    g->state = 2;
    g->exit_status = 0;
    g->join_cause = 0;
    for (int32_t i = 0; i < count; i++) {
      spu_thread_slot* s = group_member_locked(g, i);
      if (!s) continue;
      // 1. Lifted road.
      if (spu_fn_is_registered(s->entry & kSpuLsMask)) {
        // A context from an earlier start is used again. If the allocation fails, the thread is
        // not given up but falls through to the roads below.
        if (!s->context) s->context = context_alloc();
        if (s->context) {
          spu_ctx_desc d{s->tid, s->group_id, s->entry, s->image, {s->args[0], s->args[1], s->args[2], s->args[3]},
                         image_id_for(s->image)};
          spu_ctx_build(s->context, d);
          s->running.store(1, std::memory_order_release);
          const spu_context* c = s->context;
          if (spawn_locked(s, g, true)) {
            std::fprintf(stderr,
                         "[SPU] group_start id=0x%X tid=0x%X entry=0x%08X args=0x%08X -> LIFTED SPU execution (image "
                         "%d, r3=0x%08X%08X r4=0x%08X%08X r5=0x%08X%08X r6=0x%08X%08X)\n",
                         id, s->tid, s->entry, s->args_ea, c->image_id, c->gpr[3][0], c->gpr[3][1], c->gpr[4][0],
                         c->gpr[4][1], c->gpr[5][0], c->gpr[5][1], c->gpr[6][0], c->gpr[6][1]);
            spawned++;
          } else {
            s->exit_status = 0;
            instant++;
            no_fallback++;
          }
          continue;
        }
      }
      // 2. Replacement road.
      uint64_t rarg = 0;
      spu_replacement_fn fn = spu_hle_replacement_find(s->entry, &rarg);
      bool spawn = false;
      bool interp = false;
      // The interpreter can itself be registered as a replacement. It is then sent to the
      // interpreter road, where QE_SPU_INTERP_ASYNC decides between a host thread and a run in
      // place.
      if (fn) {
        s->replacement = fn;
        s->replacement_arg = rarg;
        s->running.store(1, std::memory_order_release);
        if (fn == spu_run_interpreted) interp = true;
        else spawn = true;
      }
      // 3. Worker road.
      uint32_t elf = (!fn && s->image) ? spu_image_registry_lookup(s->image) : 0;
      // Needs a registered ELF whose fingerprint is in the workload registry. When the ELF is
      // unknown, has no extent or does not match, control goes on to the interpreter road.
      if (!fn && elf && guest_range_ok(elf, 0x100000)) {
        const uint8_t* bytes = guest_host_ptr(elf);
        size_t size = spu_elf_extent(bytes, 0x100000);
        if (size) {
          uint64_t fp = spu_program_fingerprint(bytes, size);
          int32_t image_id = 0;
          if (spu_workload_lookup(fp, &image_id)) {
            std::fprintf(stderr,
                         "[SPU] thread tid=0x%X image @0x%08X (%u bytes) matched lifted workload fp=0x%016llX "
                         "image_id=%d\n",
                         s->tid, elf, unsigned(size), (unsigned long long)fp, image_id);
            uint32_t entry = 0;
            uint8_t* ls = spu_slot_ls_locked(s);
            if (ls && spu_elf_load_ls(bytes, size, ls, &entry))
              std::fprintf(stderr, "[SPU] thread tid=0x%X local store loaded (entry 0x%05X)\n", s->tid, entry);
            else
              std::fprintf(stderr, "[SPU] thread tid=0x%X LOCAL STORE LOAD FAILED -- worker will run against zeroes\n",
                           s->tid);
            // The worker runs as a replacement function, and the fingerprint passed as its
            // argument tells it which workload to run.
            s->replacement = spu_worker_entry;
            s->replacement_arg = fp;
            s->running.store(1, std::memory_order_release);
            if (spawn_locked(s, g, false)) {
              std::fprintf(stderr, "[SPU] group_start id=0x%X tid=0x%X entry=0x%08X args=0x%08X -> spawned host thread\n",
                           id, s->tid, s->entry, s->args_ea);
              spawned++;
              // Gives up the lock for at most 2 seconds so that the worker can publish its
              // context, and a mailbox write right after this call then finds it. The second test
              // ends the wait early when the worker finishes without publishing.
              bool published = spu_table_cond.wait_for(lk, std::chrono::milliseconds(2000), [&] {
                return s->worker_ctx != nullptr || !s->running.load(std::memory_order_acquire);
              });
              if (!published || !s->worker_ctx)
                std::fprintf(stderr,
                             "[SPU] group_start tid=0x%X: worker never published a context -- mailbox writes will "
                             "fall back to re-runs\n",
                             s->tid);
            } else {
              s->exit_status = 0;
              instant++;
              no_fallback++;
            }
            continue;
          }
          std::fprintf(stderr, "[SPU] thread tid=0x%X image @0x%08X (%u bytes) fp=0x%016llX is NOT in the workload registry\n",
                       s->tid, elf, unsigned(size), (unsigned long long)fp);
        }
      }
      // 4. Interpreter road.
      if (!fn) {
        // With the interpreter off or no image there is no way to run the thread, so it is
        // recorded as ended with status 0 and the rest of the group still starts.
        if (!interp_on() || !s->image) {
          s->exit_status = 0;
          s->running.store(0, std::memory_order_release);
          instant++;
          no_fallback++;
          continue;
        }
        s->replacement = spu_run_interpreted;
        s->replacement_arg = 0;
        s->running.store(1, std::memory_order_release);
        interp = true;
      }
      if (interp) {
        if (interp_async()) {
          spawn = true;
        } else {
          // In list order: later threads start after this run has ended.
          run_interpreted_unlocked(lk, s);
          instant++;
          // The lock was dropped during the run, so the old g may be stale. If the group has been
          // destroyed meanwhile, the remaining threads are not started.
          g = spu_group_find_locked(id);
          if (!g) break;
          continue;
        }
      }
      // 5. Spawning for the roads 2-4.
      if (spawn) {
        if (spawn_locked(s, g, false)) {
          std::fprintf(stderr, "[SPU] group_start id=0x%X tid=0x%X entry=0x%08X args=0x%08X -> spawned host thread\n",
                       id, s->tid, s->entry, s->args_ea);
          spawned++;
        } else {
          s->exit_status = 0;
          instant++;
          no_fallback++;
        }
      }
    }
  }
  if (spawned > 0) {
    std::fprintf(stderr, "[SPU] group_start id=0x%X (%d host threads running, %d instant)\n", id, spawned, instant);
  } else {
    // Nothing is left running, so the group is closed here and a join returns without waiting. For
    // three threads, two interpreted in place and one without a road, instant is 3 and no_fallback
    // 1, and the log says 2 ran and 1 had no fallback.
    std::lock_guard<std::mutex> lk(spu_table_lock);
    if (spu_group_slot* g = spu_group_find_locked(id)) {
      g->state = 3;
      g->exit_status = 0;
      g->join_cause = 2;
    }
    std::fprintf(stderr, "[SPU] group_start id=0x%X (%u thread(s), none spawned: %d ran synchronously, %d had no fallback)\n",
                 id, unsigned(count), instant - no_fallback, no_fallback);
  }
  log_flush();
  return 0;
}

// Collects the done events under the lock, waits on them without it, then takes the lock again to
// settle cause and status. An unknown group answers success with cause 2 and status 0.
uint64_t sys_spu_thread_group_join(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]), cause_out = u32(ctx->gpr[4]), status_out = u32(ctx->gpr[5]);
  uint32_t cause = 0, queue = 0;
  int32_t status = 0;
  std::shared_ptr<host_event> waits[kSpuGroupThreadsMax];
  int nwait = 0;
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_group_slot* g = spu_group_find_locked(id);
    if (!g) {
      if (cause_out && guest_range_ok(cause_out, 4)) guest_write32(cause_out, 2);
      if (status_out && guest_range_ok(status_out, 4)) guest_write32(status_out, 0);
      std::fprintf(stderr, "[SPU] group_join id=0x%X (unknown, faked ok)\n", id);
      log_flush();
      return 0;
    }
    // A group that was never started has nothing to wait for. It is closed with the cause 2 and
    // status 0 that create left in it.
    if (g->state < 2) g->state = 3;
    if (g->state == 2) {
      int32_t count = std::min<int32_t>(g->thread_count, int32_t(kSpuGroupThreadsMax));
      for (int32_t i = 0; i < count; i++) {
        spu_thread_slot* s = group_member_locked(g, i);
        // Holding a shared_ptr keeps the event alive even if the slot is freed during the wait.
        // Waiting under the table lock would block for ever, since thread_finish needs that lock
        // before it sets the event.
        if (s && s->running.load(std::memory_order_acquire) && s->done) waits[nwait++] = s->done;
      }
    }
  }
  for (int k = 0; k < nwait; k++) waits[k]->wait();
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_group_slot* g = spu_group_find_locked(id);
    if (g) {
      // State 2 means nobody has settled the group yet. After a terminate or another join it is 3,
      // and the recorded result is passed on as it is.
      if (g->state == 2) {
        // The minimum starts at 0, so only negative statuses show: 5 and 3 give 0, while -4 and 2
        // give -4.
        int32_t minimum = 0;
        int32_t count = std::min<int32_t>(g->thread_count, int32_t(kSpuGroupThreadsMax));
        for (int32_t i = 0; i < count; i++)
          if (spu_thread_slot* s = group_member_locked(g, i)) minimum = std::min(minimum, s->exit_status);
        // The status of a group exit or a terminate outranks the minimum taken from the threads.
        if (g->join_cause != 1 && g->join_cause != 4) {
          g->join_cause = 2;
          g->exit_status = minimum;
        }
        g->state = 3;
      }
      cause = g->join_cause;
      status = g->exit_status;
      queue = g->event_queue;
    } else {
      cause = 2;  // destroyed while this join waited
    }
  }
  // Sent after the lock is released. The status is widened with its sign, so -1 arrives as
  // 0xFFFFFFFFFFFFFFFF.
  if (queue) lv2_event_queue_send(queue, id, uint64_t(int64_t(status)), cause, 0);
  if (cause_out && guest_range_ok(cause_out, 4)) guest_write32(cause_out, cause);
  if (status_out && guest_range_ok(status_out, 4)) guest_write32(status_out, uint32_t(status));
  std::fprintf(stderr, "[SPU] group_join id=0x%X cause=%u status=%d (event_queue=0x%X)\n", id, cause, status, queue);
  log_flush();
  return 0;
}

// Records the result and does not stop host threads itself. With state 3 set, a later join skips
// the wait and reports what the group holds. An unknown id also answers 0.
uint64_t sys_spu_thread_group_terminate(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  int32_t status = int32_t(ctx->gpr[4]);
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    if (spu_group_slot* g = spu_group_find_locked(id)) {
      g->state = 3;
      g->join_cause = 4;
      g->exit_status = status;
    }
  }
  std::fprintf(stderr, "[SPU] group_terminate id=0x%X status=%d\n", id, status);
  log_flush();
  return 0;
}

uint64_t sys_spu_thread_group_destroy(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  uint32_t lr = u32(ctx->lr), cia = u32(ctx->entry);
  static const env_cached<bool> keep{[] { return env_set("QOWR_KEEPGROUP"); }};
  // With QOWR_KEEPGROUP set, group 0x1000 stays in the table while the caller is told that the
  // destroy worked.
  if (keep.get() && id == 0x1000) {
    std::fprintf(stderr,
                 "[SPU] group_destroy id=0x%X SKIPPED (QOWR_KEEPGROUP) caller_lr=0x%08X cia=0x%08X r1=0x%08X "
                 "r2=0x%08X\n",
                 id, lr, cia, u32(ctx->gpr[1]), u32(ctx->gpr[2]));
    gstack_dump(ctx, "group_destroy-caller");
    log_flush();
    return 0;
  }
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    if (spu_group_slot* g = spu_group_find_locked(id)) {
      int32_t count = std::min<int32_t>(g->thread_count, int32_t(kSpuGroupThreadsMax));
      for (int32_t i = 0; i < count; i++) {
        spu_thread_slot* s = group_member_locked(g, i);
        if (!s) continue;
        // A running host thread still uses its slot and context, so the slot is only marked, and
        // thread_finish or the synchronous run frees it. From then on lookups by tid or through
        // the group no longer find it.
        if (s->running.load(std::memory_order_acquire)) s->destroyed = 1;  // its thread frees it
        else slot_free_locked(s);
      }
      // Released under both locks, because the group's port table is read under the port lock and
      // must not disappear during a read.
      std::unique_lock<host_shared_lock> pl(spu_port_lock);
      g->used = 0;
    }
  }
  std::fprintf(stderr, "[SPU] group_destroy id=0x%X  caller_lr=0x%08X cia=0x%08X r3..r6=%08X %08X %08X %08X\n", id, lr,
               cia, u32(ctx->gpr[3]), u32(ctx->gpr[4]), u32(ctx->gpr[5]), u32(ctx->gpr[6]));
  log_flush();
  return 0;
}
