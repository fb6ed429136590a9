// SPU job contexts: the worker road (a lifted workload found by fingerprint), the
// interpreter road and the re-runs for events. Each run builds a context on the
// running thread's stack and copies the thread's local store in and back out.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "core/vm.h"
#include "host/time.h"
#include "spu/spu_interp.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spu_threads.h"

namespace {
// The last nonzero work word seen for each queue below 64. Each entry stands alone and orders no
// other data, so relaxed access is enough.
std::atomic<uint32_t> g_queue_work[64];

const env_cached<bool> sw_ctx_log{[] { return env_set("SPU_CTX_LOG"); }};
const env_cached<bool> sw_args_dump{[] { return env_set("SPU_ARGS_DUMP"); }};
const env_cached<bool> sw_interp{[] { return env_set("QE_SPU_INTERP"); }};
const env_cached<bool> sw_frame_mbox{[] { return env_set("QE_SPU_FRAME_MBOX"); }};

// Job and worker contexts start zeroed, on their own inline local store, with the
// stack pointer at the top of it.
void job_ctx_init(spu_context* ctx, const uint8_t* ls) {
  // Clears the whole context, so anything set earlier would be lost; mailbox pushes, ids and the
  // program counter must come after this call.
  std::memset(static_cast<void*>(ctx), 0, sizeof(spu_context));
  ctx->ls_ptr = ctx->ls;
  // The last 16-byte slot of the 256 KB local store.
  ctx->gpr[1][0] = 0x3FFF0;
  std::memcpy(ctx->ls, ls, kSpuLsSize);
}

// Arguments low word first (the lifted road puts the high word first).
void job_args(spu_context* ctx, uint32_t args, bool from_block) {
  if (from_block && vm_base && args && guest_range_ok(args, 32)) {
    for (int i = 0; i < 4; i++) {
      uint64_t a = guest_read64(args + 8u * i);
      ctx->gpr[3 + i][0] = uint32_t(a);
      ctx->gpr[3 + i][1] = uint32_t(a >> 32);
    }
  } else {
    ctx->gpr[3][0] = args;
  }
}

// A value left in the outbound mailbox at the end of a run is delivered as an
// interrupt-mailbox value.
void deliver_left_value(spu_context* ctx) {
  // A value already waiting in the interrupt mailbox takes precedence, and the outbound one then
  // stays where it is. At most one value is moved per run.
  if (spu_fifo_count(&ctx->out_intr_mbox) == 0 && spu_fifo_count(&ctx->out_mbox) != 0) {
    uint32_t v = spu_fifo_pop(&ctx->out_mbox);
    spu_mbox_deliver(ctx, v);
  }
}

// Gives the interpreter the same signature as a lifted function, so spu_run_lifted can run either
// one. The start address travels in ctx->pc, which spu_job_context sets beforehand.
void interp_entry(spu_context* ctx) { spu_interp_enter(ctx, ctx->pc & kSpuLsMask); }

// Local store words are big-endian, hence the swap. The address is not checked, so lsa + 4 must
// stay within the local store.
uint32_t ls_word(const spu_context* ctx, uint32_t lsa) {
  uint32_t v;
  std::memcpy(&v, ctx->ls + lsa, 4);
  return __builtin_bswap32(v);
}

// SPURS_TASKSET_TRACE: the registers a taskset worker starts with (the taskset
// program keeps 0x00000A70 at LS 0x27C4).
void taskset_trace(const spu_context* ctx) {
  static const env_cached<bool> on{[] { return env_set("SPURS_TASKSET_TRACE"); }};
  if (!on.get() || ls_word(ctx, 0x27C4) != 0x00000A70) return;
  static report_cap cap{64};
  if (!cap.take()) return;
  std::fprintf(stderr, "[taskset] worker tid=0x%X image=%d r3=%08X %08X %08X %08X r4=%08X %08X %08X %08X\n",
               ctx->spu_id, ctx->image_id, ctx->gpr[3][0], ctx->gpr[3][1], ctx->gpr[3][2], ctx->gpr[3][3],
               ctx->gpr[4][0], ctx->gpr[4][1], ctx->gpr[4][2], ctx->gpr[4][3]);
}

// SPU_WORKER_TRACE: how a worker run ended, before the left value is delivered.
void worker_trace(spu_context* ctx) {
  static const env_cached<bool> on{[] { return env_set("SPU_WORKER_TRACE"); }};
  if (!on.get()) return;
  static report_cap cap{64};
  if (!cap.take()) return;
  std::fprintf(stderr,
               "[spu-worker] tid=0x%X end: halted=%d steps=%u status=%d code=0x%X pc=0x%05X out(n=%u v=0x%08X) "
               "outintr(n=%u v=0x%08X) in(n=%u v=0x%08X)\n",
               ctx->spu_id, ctx->run_state == kSpuHalted, ctx->steps, ctx->run_state, ctx->stop_code, ctx->pc,
               spu_fifo_count(&ctx->out_mbox), spu_fifo_front(&ctx->out_mbox), spu_fifo_count(&ctx->out_intr_mbox),
               spu_fifo_front(&ctx->out_intr_mbox), spu_fifo_count(&ctx->in_mbox), spu_fifo_front(&ctx->in_mbox));
}

// The re-run traces: the work descriptor the work word points to, its header, the
// entry and the mailbox seed.
void rerun_trace_before(uint32_t tid, uint32_t work, uint32_t entry, uint32_t seed) {
  static const env_cached<bool> dump{[] { return env_set("SPU_WORKDESC_DUMP"); }};
  static const env_cached<bool> hdr{[] { return env_set("SPU_WORKDESC_HDR"); }};
  static const env_cached<bool> seed_dbg{[] { return env_set("SPU_SEED_DBG"); }};
  if (dump.get() && work && vm_peek_ok(work, 128)) {
    static report_cap cap{16};
    if (cap.take())
      for (uint32_t off = 0; off < 128; off += 16)
        std::fprintf(stderr, "[SPU-FRAME] workdesc 0x%08X +0x%02X: %08X %08X %08X %08X\n", work, off,
                     guest_read32(work + off), guest_read32(work + off + 4), guest_read32(work + off + 8),
                     guest_read32(work + off + 12));
  }
  if (hdr.get() && work && vm_peek_ok(work, 16)) {
    static report_cap cap{64};
    if (cap.take())
      std::fprintf(stderr, "[SPU-FRAME] workdesc 0x%08X hdr: %08X %08X %08X %08X\n", work, guest_read32(work),
                   guest_read32(work + 4), guest_read32(work + 8), guest_read32(work + 12));
  }
  if (seed_dbg.get()) {
    static report_cap cap{64};
    if (cap.take()) std::fprintf(stderr, "[SPU-FRAME] tid=0x%X entry=0x%05X seed=0x%08X\n", tid, entry, seed);
  }
}

const env_cached<bool> sw_speed{[] { return env_set("SPU_SPEED"); }};

// SPU_SPEED: instructions per second of one re-run.
void rerun_speed(uint32_t tid, uint64_t t0_ns) {
  static report_cap cap{64};
  if (!cap.take()) return;
  uint64_t ns = host_clock_ns() - t0_ns;
  unsigned long long insns = (unsigned long long)spu_interp_last_count();
  std::fprintf(stderr, "[SPU-FRAME] tid=0x%X speed: %llu insns in %llu us (%.0f insns/s)\n", tid, insns,
               (unsigned long long)(ns / 1000), ns ? double(insns) * 1e9 / double(ns) : 0.0);
}
}  // namespace

// Looks up the lifted function before touching the thread's queued mailbox value, so a fingerprint
// without a match returns 0xFFFFFFFF and leaves that value queued for another road.
uint32_t spu_worker_entry(uint32_t tid, uint32_t args, uint32_t, uint64_t fingerprint) {
  int32_t image = 0;
  spu_fn fn = spu_workload_lookup(fingerprint, &image);
  if (!fn) return 0xFFFFFFFFu;
  spu_channel_block_all.store(1, std::memory_order_release);
  spu_worker_desc d{spu_thread_take_queued_mb(tid), 0, tid, spu_thread_group_of(tid)};
  return spu_worker_run(fn, spu_thread_ls(tid), args, image, &d);
}

// Runs a lifted function on a private copy of the local store and returns 0 once it has run,
// however it stopped; 0xFFFFFFFF means the entry or local store was null. Without a descriptor the
// run has no thread ids, publishes no context and gets args as a plain value. The context contains
// a whole local store, so the calling thread's stack needs room for it.
uint32_t spu_worker_run(spu_fn entry, uint8_t* ls, uint32_t args, int32_t image, const spu_worker_desc* desc) {
  if (!entry || !ls) return 0xFFFFFFFFu;
  spu_context ctx_storage;
  spu_context* ctx = &ctx_storage;
  job_ctx_init(ctx, ls);
  if (sw_ctx_log.get()) std::fprintf(stderr, "[spu-ctx] new job context %p image=%d\n", static_cast<void*>(ctx), image);
  ctx->image_id = image;
  if (desc) {
    ctx->spu_id = desc->tid;
    ctx->group_id = desc->group;
    if (desc->mailbox) spu_inbound_push(ctx, desc->mailbox);
    // From here until the matching call with nullptr the thread table can refer to this stack
    // object.
    spu_thread_publish_context(desc->tid, ctx);
  }
  job_args(ctx, args, desc != nullptr);
  ctx->run_state = kSpuRunning;
  taskset_trace(ctx);
  spu_run_lifted(entry, ctx);
  // Traced first because delivering the left value pops the outbound mailbox and would change the
  // counts shown.
  worker_trace(ctx);
  deliver_left_value(ctx);
  // The context lives in this stack frame, so it has to be withdrawn before it is released and the
  // function returns.
  if (desc) spu_thread_publish_context(desc->tid, nullptr);
  spu_ctx_release(ctx);
  // The guest thread's own local store sees the run's writes only now; during the run they exist
  // in the context's copy alone.
  std::memcpy(ls, ctx->ls, kSpuLsSize);
  return 0;
}

// Writes the image's segments into ls and returns the address that the interpreter roads use as
// their entry point.
uint32_t spu_load_segments(uint32_t image, uint8_t* ls) { return spu_apply_segments(image, ls, 64, false); }

// Interpreter counterpart of spu_worker_run, returning the stop code. It publishes no context,
// marks the image as -1 and treats args as an argument block whenever the address is readable. A
// mailbox of 0 means no seed, so the value 0 itself cannot be passed this way.
uint32_t spu_job_context(uint8_t* ls, uint32_t entry, uint32_t args, uint32_t tid, uint32_t group, uint32_t mailbox) {
  spu_context ctx_storage;
  spu_context* ctx = &ctx_storage;
  job_ctx_init(ctx, ls);
  if (sw_ctx_log.get())
    std::fprintf(stderr, "[spu-ctx] new job context %p image=%d entry=0x%05X\n", static_cast<void*>(ctx), -1, entry);
  if (mailbox) spu_inbound_push(ctx, mailbox);
  ctx->spu_id = tid;
  ctx->group_id = group;
  ctx->image_id = -1;
  job_args(ctx, args, true);
  ctx->pc = entry & kSpuLsMask;
  ctx->run_state = kSpuRunning;
  spu_run_lifted(interp_entry, ctx);
  deliver_left_value(ctx);
  std::memcpy(ls, ctx->ls, kSpuLsSize);
  spu_ctx_release(ctx);
  return ctx->stop_code;
}

uint32_t spu_run_interpreted(uint32_t tid, uint32_t args, uint32_t, uint64_t) {
  uint8_t* ls;
  uint32_t image, group;
  {
    // The slot's fields are copied under the table lock, which is dropped before the image is
    // loaded and interpreted, so other threads can use the table during a long run.
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_thread_slot* s = spu_thread_find_locked(tid);
    if (!s) return 0xFFFFFFFFu;
    ls = spu_slot_ls_locked(s);
    image = s->image;
    group = s->group_id;
  }
  if (!ls) return 0xFFFFFFFFu;
  // Must come before spu_job_context, which copies ls into the new context as its first step.
  uint32_t entry = spu_load_segments(image, ls);
  if (sw_args_dump.get() && args && guest_range_ok(args, 32))
    std::fprintf(stderr, "[SPU-INTERP] args 0x%08X: %016llX %016llX %016llX %016llX\n", args,
                 (unsigned long long)guest_read64(args), (unsigned long long)guest_read64(args + 8),
                 (unsigned long long)guest_read64(args + 16), (unsigned long long)guest_read64(args + 24));
  std::fprintf(stderr, "[SPU-INTERP] tid=0x%X entry=0x%05X img=0x%08X args=0x%08X -> interpreting\n", tid, entry, image,
               args);
  uint32_t stop = spu_job_context(ls, entry, args, tid, group, 0);
  std::fprintf(stderr, "[SPU-INTERP] tid=0x%X done (stop=0x%X, %llu insns, last pc=0x%05X)\n", tid, stop,
               (unsigned long long)spu_interp_last_count(), spu_interp_last_pc());
  std::fflush(stderr);
  return stop;
}

// Runs the thread connected to an event queue again from its entry point. Returns 1 if a run took
// place, and 0 if the interpreter switch is off or no thread with a local store matches.
int spu_rerun_for_event(uint32_t queue, uint64_t work64) {
  if (!sw_interp.get()) return 0;
  uint32_t work = uint32_t(work64);
  if (queue < 64) {
    // An event without a work word reuses the last one for its queue: after 0x10002000 on queue 5,
    // a later 0 on queue 5 also means 0x10002000. Queues from 64 up have no such memory.
    if (work) g_queue_work[queue].store(work, std::memory_order_relaxed);
    else work = g_queue_work[queue].load(std::memory_order_relaxed);
  }
  uint8_t* ls = nullptr;
  uint32_t tid = 0, image = 0, args = 0, group = 0;
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    for (auto& s : spu_thread_table)
      if (s.used && !s.destroyed && s.connected_queue == queue && s.image) {
        ls = spu_slot_ls_locked(&s);
        tid = s.tid;
        image = s.image;
        args = s.args_ea;
        group = s.group_id;
        break;
      }
  }
  if (!tid || !ls) return 0;
  uint32_t entry = spu_load_segments(image, ls);
  std::fprintf(stderr, "[SPU-FRAME] tid=0x%X q=%u work=0x%08X -> re-run\n", tid, queue, work);
  // The work word reaches the program's inbound mailbox only with QE_SPU_FRAME_MBOX set; otherwise
  // it serves the traces alone.
  uint32_t seed = sw_frame_mbox.get() ? work : 0;
  rerun_trace_before(tid, work, entry, seed);
  uint64_t t0 = sw_speed.get() ? host_clock_ns() : 0;
  uint32_t stop = spu_job_context(ls, entry, args, tid, group, seed);
  if (sw_speed.get()) rerun_speed(tid, t0);
  std::fprintf(stderr, "[SPU-FRAME] tid=0x%X done (stop=0x%X, %llu insns, last pc=0x%05X)\n", tid, stop,
               (unsigned long long)spu_interp_last_count(), spu_interp_last_pc());
  std::fflush(stderr);
  return 1;
}
