// SPU thread events and mailboxes: event connections and port bindings, the
// delivery of outbound-interrupt values, the SPU's send/throw/event-flag protocol,
// local-store access from the PPU, signal notification, the SPU configuration and
// the inbound-mailbox write.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "host/time.h"
#include "kernel/event.h"
#include "spu/spu_mfc.h"
#include "spu/spu_threads.h"
#include "spu/spurs_hooks.h"

// Moves events, mailbox words and signals between PPU calls and SPU threads. The connect calls
// record queues in thread and group slots; the two spu_deliver functions turn a value sent by an
// SPU into an event on one of those queues, and the remaining calls reach a thread's local store,
// signal registers, configuration or inbound mailbox. Slots are looked up under spu_table_lock,
// while bindings and port tables change under spu_port_lock, which is taken second where both are
// held. Whoever changes a binding notifies spu_port_cond, because spu_deliver_user_event may be
// waiting for it.
host_shared_lock spu_port_lock;
std::condition_variable_any spu_port_cond;

namespace {
uint32_t u32(uint64_t v) { return uint32_t(v); }

const env_cached<bool> sw_mboxtrace{[] { return env_set("SPU_MBOXTRACE"); }};
const env_cached<bool> sw_lsread_trace{[] { return env_set("SPU_LSREAD_TRACE"); }};

// The queue a port of a thread or its group is bound to; port lock held.
uint32_t bound_queue_locked(const spu_thread_slot* s, const spu_group_slot* g, uint32_t port) {
  // The thread's own binding wins over the group's port table. A queue of 0 counts as unbound, so
  // the search goes on past it.
  if (s)
    for (int i = 0; i < s->binding_count && i < 8; i++)
      if (s->bindings[i].port == port && s->bindings[i].queue) return s->bindings[i].queue;
  if (g && port < 64 && g->ports[port]) return g->ports[port];
  return 0;
}

// The local store an LS access of the PPU targets (table lock held): the context's
// active local store, else the pre-start buffer.
uint8_t* ls_target_locked(spu_thread_slot* s) {
  if (s->context) return s->context->ls_ptr;
  return spu_slot_ls_locked(s);
}

bool ls_size_ok(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }
}  // namespace

void spu_inbound_push(spu_context* ctx, uint32_t value) { spu_fifo_push(&ctx->in_mbox, value); }

// The first connection also becomes connected_queue, the fallback that
// spu_deliver_outbound_interrupt uses when no binding matches; later ones leave it alone and only
// add or replace a binding. An unknown thread still returns 0 and shows up only in the log.
uint64_t sys_spu_thread_connect_event(ppu_context* ctx) {
  uint32_t tid = u32(ctx->gpr[3]), queue = u32(ctx->gpr[4]), et = u32(ctx->gpr[5]), port = u32(ctx->gpr[6]);
  bool found;
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_thread_slot* s = spu_thread_find_locked(tid);
    found = s != nullptr;
    if (s) {
      if (!s->connected_queue) {
        s->connected_queue = queue;
        s->connected_port = port;
      }
      // Taken exclusively inside the table lock, because a sender in spu_deliver_user_event
      // re-tests the bindings under the port lock alone.
      std::unique_lock<host_shared_lock> pl(spu_port_lock);
      bool done = false;
      for (int i = 0; i < s->binding_count; i++)
        if (s->bindings[i].port == port) {
          s->bindings[i].queue = queue;
          done = true;
          break;
        }
      if (!done && s->binding_count < 8) s->bindings[s->binding_count++] = {port, queue};
    }
  }
  // Notified after both locks are dropped, so a woken sender can take the port lock at once.
  spu_port_cond.notify_all();
  std::fprintf(stderr, "[SPU] thread_connect_event tid=0x%X queue=0x%X et=0x%X spup=0x%X%s\n", tid, queue, et, port,
               found ? "" : " (thread not found)");
  std::fflush(stderr);
  return 0;
}

// Sets the one queue that serves as the last fallback for outbound interrupts. bound_queue_locked
// does not look at it, so no port waiter needs waking here.
uint64_t sys_spu_thread_group_connect_event(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]), queue = u32(ctx->gpr[4]);
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_group_slot* g = spu_group_find_locked(id);
    if (!g) return lv2_err(CELL_ESRCH);
    g->event_queue = queue;
  }
  std::fprintf(stderr, "[SPU] group_connect_event group=0x%X queue=0x%X\n", id, queue);
  std::fflush(stderr);
  return 0;
}

// Unlike the connect call, an unknown group is not an error here: the result is 0 either way.
uint64_t sys_spu_thread_group_disconnect_event(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]);
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    if (spu_group_slot* g = spu_group_find_locked(id)) g->event_queue = 0;
  }
  std::fprintf(stderr, "[SPU] group_disconnect_event group=0x%X\n", id);
  std::fflush(stderr);
  return 0;
}

// Binds the queue to the lowest free port that the mask in r5 allows and writes that port number
// as one byte. With mask 0x16 (ports 1, 2 and 4) and port 1 taken, port 2 is chosen; if each
// allowed port is taken the result is CELL_EISCONN.
uint64_t lv2_sc_251(ppu_context* ctx) {
  uint32_t id = u32(ctx->gpr[3]), queue = u32(ctx->gpr[4]), out = u32(ctx->gpr[6]);
  uint64_t mask = ctx->gpr[5];
  int chosen = -1;
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_group_slot* g = spu_group_find_locked(id);
    if (!g) return lv2_err(CELL_ESRCH);
    if (!mask) return lv2_err(CELL_EINVAL);
    // Checked before a port is claimed, so a bad output address leaves no binding behind.
    if (!out || !guest_range_ok(out, 1)) return lv2_err(CELL_EFAULT);
    std::unique_lock<host_shared_lock> pl(spu_port_lock);
    for (int p = 0; p < 64; p++)
      if ((mask >> p) & 1 && g->ports[p] == 0) {
        g->ports[p] = queue;
        chosen = p;
        break;
      }
  }
  if (chosen < 0) return lv2_err(CELL_EISCONN);
  guest_write8(out, uint8_t(chosen));
  spu_port_cond.notify_all();
  return 0;
}

// Looks for a queue in three steps: a binding whose port equals the top byte of the value, then
// the thread's connected_queue, then the group's event_queue. A value of 0x05001234 therefore
// tries port 5 first. If the thread is not found, only the group's queue is tried.
void spu_deliver_outbound_interrupt(uint32_t group, uint32_t tid, uint32_t intr, uint32_t value) {
  uint32_t queue = 0;
  bool found;
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_thread_slot* s = spu_thread_find_locked(tid);
    spu_group_slot* g = spu_group_find_locked(group);
    found = s != nullptr;
    if (s) {
      {
        // Shared mode is enough, as the bindings are only read.
        std::shared_lock<host_shared_lock> pl(spu_port_lock);
        for (int i = 0; i < s->binding_count && i < 8; i++)
          if (s->bindings[i].port == (value >> 24) && s->bindings[i].queue) {
            queue = s->bindings[i].queue;
            break;
          }
      }
      if (!queue) queue = s->connected_queue;
      if (!queue && g) queue = g->event_queue;
    } else if (g) {
      queue = g->event_queue;
    }
  }
  if (sw_mboxtrace.get()) {
    static report_cap cap{64};
    if (cap.take())
      std::fprintf(stderr, "[SPU->PPU] deliver? spu=0x%X intr=%d val=0x%08X q=%u (thread %s)\n", tid, int(intr), value,
                   queue, found ? "found" : "MISSING");
  }
  // With no queue anywhere the value is dropped, and the caller gets no sign of it.
  if (!queue) return;
  // Sent with both locks released. The source word holds the thread id in its upper half and 2 or
  // 1 in its lower: thread 0x10 with intr set gives 0x0000001000000002. The value goes out whole,
  // port byte included.
  lv2_event_queue_send(queue, (uint64_t(tid) << 32) | (intr ? 2 : 1), value, 0, 0);
  static report_cap cap{32};
  if (cap.take())
    std::fprintf(stderr, "[SPU->PPU] mbox deliver spu=0x%X intr=%d val=0x%08X -> q=%u\n", tid, int(intr), value, queue);
}

// Returns 0 when the value is not taken, with the outbound mailbox untouched, and 1 once it has
// been dealt with, even if the result was an error. The top byte picks the operation and the low
// 24 bits are its argument; the second operand is popped from the outbound mailbox, so the SPU
// must have written it there first.
int spu_deliver_user_event(spu_context* ctx, uint32_t value) {
  // Six bits are kept, which strips the two flag bits: top bytes 0x05 and 0x45 both mean port 5.
  uint32_t port = (value >> 24) & 0x3F;
  uint32_t top = value >> 24;
  // A context with group id 0 takes its queues from spurs_port_queue instead of the slot tables.
  bool spurs = ctx->group_id == 0;
  if (spurs) {
    if (value & 0x80000000u) return 0;
    // Tested before anything is popped, so an unbound port consumes no mailbox word and gets no
    // reply.
    if (!spurs_port_queue(port)) {
      static report_cap cap{16};
      if (cap.take())
        std::fprintf(stderr, "[spu-evt] SPURS user event on unbound port %u dropped (img=%d value=0x%08X)\n", port,
                     ctx->image_id, value);
      return 0;
    }
  }
  // Event-flag form: the popped word is the flag id and the low 24 bits are a bit number. For
  // example, 0x80000005 sets mask 0x20. An empty mailbox or a bit number above 63 leaves the
  // result at CELL_EINVAL.
  if (top == 0x80 || top == 0xC0) {
    uint32_t result = CELL_EINVAL;
    if (spu_fifo_count(&ctx->out_mbox)) {
      uint32_t flag = spu_fifo_pop(&ctx->out_mbox);
      uint32_t bit = value & 0xFFFFFF;
      if (bit <= 63) {
        // A handler call, not a guest call: the flag's owner reads r3 and r4 only.
        ppu_context scratch{};
        scratch.gpr[3] = flag;
        scratch.gpr[4] = uint64_t(1) << bit;
        result = u32(sys_event_flag_set(&scratch));
      }
    }
    // Only 0x80 answers; after 0xC0 the SPU is told nothing, not even about an error. The reply is
    // pushed before the wake so that the woken SPU finds it.
    if (top == 0x80) {
      spu_inbound_push(ctx, result);
      spu_ctx_wake(ctx);
    }
    return 1;
  }
  // Other top bytes with bit 31 set are left to the caller, before any pop.
  if (value & 0x80000000u) return 0;
  uint32_t result;
  if (!spu_fifo_count(&ctx->out_mbox)) {
    result = CELL_EINVAL;
  } else {
    uint32_t data = spu_fifo_pop(&ctx->out_mbox);
    uint32_t queue = 0;
    if (spurs) {
      queue = spurs_port_queue(port);
    } else {
      spu_thread_slot* s;
      spu_group_slot* g;
      {
        // Released before the wait below: the calls that bind a port take this lock first and the
        // port lock second, so keeping it would shut out the very call being waited for.
        std::lock_guard<std::mutex> lk(spu_table_lock);
        s = spu_thread_find_locked(ctx->spu_id);
        g = spu_group_find_locked(ctx->group_id);
      }
      // Bindings and port tables change only under the port lock (slots are never
      // moved), so the wait re-tests them under it alone.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      std::unique_lock<host_shared_lock> pl(spu_port_lock);
      // The deadline is fixed before the loop, so wake-ups for other ports cannot stretch the wait
      // beyond about 200 ms in total.
      for (;;) {
        queue = bound_queue_locked(s, g, port);
        // Without a thread slot there is no waiting; the group's table is tested once.
        if (queue || !s) break;
        if (spu_port_cond.wait_until(pl, deadline) == std::cv_status::timeout) {
          // A binding made just as the time ran out still counts.
          queue = bound_queue_locked(s, g, port);
          break;
        }
      }
    }
    if (!queue) {
      result = CELL_ENOTCONN;
    } else {
      // The second data word carries the port above the 24-bit argument: 0x05000012 gives
      // 0x0000000500000012. The popped mailbox word goes last.
      uint32_t rc = lv2_event_queue_send(queue, kSpuUserEventSource, ctx->spu_id,
                                         (uint64_t(port) << 32) | (value & 0xFFFFFF), data);
      // The SPU sees any send failure as CELL_EBUSY, whatever the code was.
      result = rc == 0 ? 0 : CELL_EBUSY;
    }
  }
  // Bit 30 asks for no reply. 0x05000012 gets its result in the inbound mailbox, 0x45000012 does
  // not.
  if (!(value & 0x40000000u)) {
    spu_inbound_push(ctx, result);
    spu_ctx_wake(ctx);
  }
  return 1;
}

// Stores the low size bytes of r5 in big-endian order: value 0x11223344 with size 2 writes 0x33,
// then 0x44. The table lock is held through the copy.
uint64_t lv2_sc_181(ppu_context* ctx) {
  uint32_t tid = u32(ctx->gpr[3]), off = u32(ctx->gpr[4]), size = u32(ctx->gpr[6]);
  uint64_t value = ctx->gpr[5];
  std::lock_guard<std::mutex> lk(spu_table_lock);
  spu_thread_slot* s = spu_thread_find_locked(tid);
  if (!s) return lv2_err(CELL_ESRCH);
  // Added in 64 bits, so an offset such as 0xFFFFFFFF cannot wrap round to a small sum.
  if (uint64_t(off) + size > kSpuLsSize) return lv2_err(CELL_EINVAL);
  uint8_t* ls = ls_target_locked(s);
  if (!ls) return lv2_err(CELL_ENOMEM);
  if (!ls_size_ok(size)) return lv2_err(CELL_EINVAL);
  for (uint32_t i = 0; i < size; i++) ls[off + i] = uint8_t(value >> (8 * (size - 1 - i)));
  return 0;
}

// Reads local store into a 64-bit guest word, with the value right-aligned: bytes 0x12 0x34 at
// size 2 give 0x1234. A buffer from spurs_job_last_ls is preferred to the thread's own store.
uint64_t sys_spu_thread_read_ls(ppu_context* ctx) {
  uint32_t tid = u32(ctx->gpr[3]), off = u32(ctx->gpr[4]), out = u32(ctx->gpr[5]), size = u32(ctx->gpr[6]);
  if (sw_lsread_trace.get()) {
    static report_cap cap{12};
    if (cap.take()) {
      char where[256];
      symbolize_host_pc(where, sizeof where);
      std::fprintf(stderr, "[spu-readls] tid=0x%08X off=0x%05X size=%u from %s\n", tid, off, size, where);
    }
  }
  // The shared pointer keeps the buffer alive during the copy, which runs without the table lock.
  // If the arguments fail the checks here, control falls through to the thread path, which picks
  // the error code.
  if (std::shared_ptr<const uint8_t[]> job = spurs_job_last_ls(tid)) {
    if (out && uint64_t(off) + size <= kSpuLsSize && guest_range_ok(out, 8)) {
      uint32_t n = size < 8 ? size : 8;
      uint64_t v = 0;
      for (uint32_t i = 0; i < n; i++) v = (v << 8) | job[off + i];
      guest_write64(out, v);
      if (sw_lsread_trace.get()) {
        static report_cap cap{8};
        if (cap.take())
          std::fprintf(stderr, "[spu-readls] chain 0x%08X off=0x%05X -> 0x%llX\n", tid, off, (unsigned long long)v);
      }
      return 0;
    }
  }
  uint64_t v = 0;
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_thread_slot* s = spu_thread_find_locked(tid);
    if (!s || !out) return lv2_err(CELL_ESRCH);
    if (uint64_t(off) + size > kSpuLsSize) return lv2_err(CELL_EINVAL);
    uint8_t* ls = ls_target_locked(s);
    if (!ls) return lv2_err(CELL_ENOMEM);
    if (!ls_size_ok(size)) return lv2_err(CELL_EINVAL);
    for (uint32_t i = 0; i < size; i++) v = (v << 8) | ls[off + i];
  }
  if (!guest_range_ok(out, 8)) return lv2_err(CELL_EFAULT);
  guest_write64(out, v);
  return 0;
}

// Register 0 is snr1 and 1 is snr2. The matching bit of spu_cfg selects OR mode, so a
// configuration of 2 ORs into snr2 while writes to snr1 are pushed as separate words.
uint64_t sys_spu_thread_write_snr(ppu_context* ctx) {
  uint32_t tid = u32(ctx->gpr[3]), reg = u32(ctx->gpr[4]), value = u32(ctx->gpr[5]);
  if (reg > 1) return lv2_err(CELL_EINVAL);
  bool or_mode;
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_thread_slot* s = spu_thread_find_locked(tid);
    if (!s) return lv2_err(CELL_ESRCH);
    spu_context* c = s->context;
    if (!c) return 0;
    or_mode = (s->spu_cfg >> reg) & 1;
    spu_fifo* f = reg == 0 ? &c->snr1 : &c->snr2;
    // OR mode needs a pending word to merge with; on an empty FIFO it is a plain push.
    if (or_mode && spu_fifo_count(f)) {
      // OR into the pending head word under the FIFO's spin word.
      while (__atomic_exchange_n(&f->spin, 1u, __ATOMIC_ACQUIRE) == 1) host_cpu_pause();
      // Tested again because the SPU may have popped the word between the first test and getting
      // the spin word.
      if (__atomic_load_n(&f->count, __ATOMIC_RELAXED)) {
        f->ring[f->head & 63] |= value;
        // front repeats the head word, so it must change with it: a pending 0x1 ORed with 0x4 has
        // to read 0x5 in both places.
        f->front = f->ring[f->head & 63];
        __atomic_store_n(&f->spin, 0u, __ATOMIC_RELEASE);
      } else {
        __atomic_store_n(&f->spin, 0u, __ATOMIC_RELEASE);
        spu_fifo_push(f, value);
      }
    } else {
      spu_fifo_push(f, value);
    }
    spu_ctx_wake(c);
  }
  static report_cap cap{12};
  if (cap.take())
    std::fprintf(stderr, "[SPU] write_snr tid=0x%X snr%u <- 0x%08X (%s)\n", tid, reg + 1, value,
                 or_mode ? "OR" : "overwrite");
  return 0;
}

uint64_t lv2_sc_187(ppu_context* ctx) {
  uint32_t tid = u32(ctx->gpr[3]);
  uint64_t value = ctx->gpr[4];
  std::lock_guard<std::mutex> lk(spu_table_lock);
  spu_thread_slot* s = spu_thread_find_locked(tid);
  if (!s) return lv2_err(CELL_ESRCH);
  // Compared as 64 bits, so stray upper bits are refused too. The two valid bits are the OR modes
  // that sys_spu_thread_write_snr tests.
  if (value > 3) return lv2_err(CELL_EINVAL);
  s->spu_cfg = value;
  return 0;
}

// Hands the configuration back in r4, not through a guest pointer; on an error r4 stays as it was.
uint64_t lv2_sc_188(ppu_context* ctx) {
  uint32_t tid = u32(ctx->gpr[3]);
  std::lock_guard<std::mutex> lk(spu_table_lock);
  spu_thread_slot* s = spu_thread_find_locked(tid);
  if (!s) return lv2_err(CELL_ESRCH);
  ctx->gpr[4] = s->spu_cfg;
  return 0;
}

// Takes one of two routes. With a live context the word is pushed into its inbound mailbox, after
// waiting for an earlier word to be read; without one the word is parked in the slot and the
// replacement function, if set, runs on the calling thread.
uint64_t sys_spu_thread_write_spu_mb(ppu_context* ctx) {
  uint32_t tid = u32(ctx->gpr[3]), value = u32(ctx->gpr[4]);
  spu_context* c = nullptr;
  spu_thread_slot* s;
  bool worker = false;
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    s = spu_thread_find_locked(tid);
    if (!s) {
      static report_cap cap{8};
      if (cap.take())
        std::fprintf(stderr,
                     "[SPU] write_spu_mb: thread 0x%X not found -- dropping the word and reporting CELL_OK, as the "
                     "unimplemented stub did\n",
                     tid);
      return 0;
    }
    if (s->worker_ctx) {
      c = s->worker_ctx;
      s->worker_users++;  // the worker's context stays alive until we let go
      worker = true;
    } else {
      c = s->context;
    }
    if (!c) {
      // Parked before the replacement is called. There is room for one word, so a later write
      // replaces it.
      s->queued_mb = value;
      s->queued_mb_set = 1;
      spu_replacement_fn fn = s->replacement;
      std::fprintf(stderr, "[SPU] write_spu_mb tid=0x%X val=0x%08X%s\n", tid, value,
                   fn ? " -> re-running worker" : " (no fallback: queued only)");
    }
  }
  if (!c) {
    spu_replacement_fn fn;
    uint32_t args, reserved;
    uint64_t rarg;
    {
      // The fields are copied out so that the replacement runs without the table lock, which would
      // otherwise block all other users of the table for as long as it runs.
      std::lock_guard<std::mutex> lk(spu_table_lock);
      fn = s->replacement;
      args = s->args_ea;
      reserved = s->reserved;
      rarg = s->replacement_arg;
    }
    if (fn) {
      uint32_t rc = fn(tid, args, reserved, rarg);
      std::lock_guard<std::mutex> lk(spu_table_lock);
      // The slot may have passed to another thread during the call, so the status is stored only
      // if it still belongs to tid.
      if (s->used && s->tid == tid) s->exit_status = int32_t(rc);
    }
    return 0;
  }
  // Must run on each way out below, or worker_users would never fall back; the notify lets waiters
  // on spu_table_cond see the new count.
  auto release = [&] {
    if (!worker) return;
    std::lock_guard<std::mutex> lk(spu_table_lock);
    s->worker_users--;
    spu_table_cond.notify_all();
  };
  // A new word goes in only once the mailbox is seen empty. The SPU is woken to read the old one,
  // then polled in 1 ms sleeps up to 250 times; after that the call gives CELL_EBUSY and the new
  // word is not pushed.
  if (spu_fifo_count(&c->in_mbox)) {
    spu_ctx_wake(c);
    int waited = 0;
    while (spu_fifo_count(&c->in_mbox) && waited < 250) {
      host_sleep_ms(1);
      waited++;
    }
    if (spu_fifo_count(&c->in_mbox)) {
      static report_cap cap{8};
      if (cap.take())
        std::fprintf(stderr, "[SPU] write_spu_mb tid=0x%X val=0x%08X -> BUSY after %d ms (mailbox still holds 0x%08X)\n",
                     tid, value, waited, __atomic_load_n(&c->in_mbox.front, __ATOMIC_RELAXED));
      release();
      return lv2_err(CELL_EBUSY);
    }
    static report_cap cap{8};
    if (cap.take()) std::fprintf(stderr, "[SPU] write_spu_mb tid=0x%X: waited %d ms for the mailbox to drain\n", tid, waited);
  }
  static report_cap cap{32};
  if (cap.take()) std::fprintf(stderr, "[SPU] write_spu_mb tid=0x%X val=0x%08X -> live worker\n", tid, value);
  spu_inbound_push(c, value);
  spu_ctx_wake(c);
  release();
  return 0;
}
