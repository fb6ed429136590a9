// SPU channels: the three channel instructions, the mailbox and signal queues, the
// decrementer, blocking reads and the per-context MFC engine records.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "diag/spu_sampler.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "spu/spu_lockstep.h"
#include "spu/spu_mfc.h"
#include "spu/spu_mfc_trace.h"
#include "spu/spu_runtime.h"
#include "spu/spu_thread_state.h"

// Carries out an SPU's channel reads, writes and counts on its context record. Writes store into
// the context, push a mailbox word, or go to the MFC code; reads that can block go through
// spu_channel_wait, which sleeps on the context's wait_cv until the channel is ready or a stop is
// requested. Whoever makes a channel ready must publish the data first and then call spu_ctx_wake.
// MFC engine records sit in one process-wide list under a shared lock, and a generation counter
// tells threads when a cached record pointer has gone stale.
std::atomic<uint32_t> spu_channel_block_all{0};
int (*spu_user_event_hook)(spu_context*, uint32_t) = nullptr;
void (*spu_mbox_delivery_hook)(uint32_t, uint32_t, uint32_t, uint32_t) = nullptr;

namespace {
const env_cached<bool> sw_ch_block{[] { return env_set("SPU_CH_BLOCK"); }};
const env_cached<bool> sw_lookup_cache{[] {
  const char* v = env_str("SPU_MFC_LOOKUP_CACHE");
  return v && std::strcmp(v, "1") == 0;
}};
const env_cached<uint32_t> sw_pcsample{[] { return uint32_t(env_decimal("SPU_PCSAMPLE", 0)); }};

// Each node is its own allocation, so an engine pointer stays valid while other records come and
// go, until this context's record is removed.
struct engine_node {
  spu_context* ctx;
  spu_mfc_engine engine;
  engine_node* next;
};
host_shared_lock g_engines_lock;
engine_node* g_engines = nullptr;
// Raised whenever a record is freed. A cached engine pointer may be used only while the generation
// stored with it is still the current one.
std::atomic<uint64_t> g_engine_gen{1};
std::once_flag g_sampler_once;

spu_mfc_engine* engine_find(spu_context* ctx) {  // list lock held
  for (engine_node* n = g_engines; n; n = n->next)
    if (n->ctx == ctx) return &n->engine;
  return nullptr;
}

// The inner loop only reads, so waiting threads share the cache line and retry the exchange once
// the holder has stored 0.
void fifo_lock(spu_fifo* f) {
  while (__atomic_exchange_n(&f->spin, 1u, __ATOMIC_ACQUIRE) == 1)
    while (__atomic_load_n(&f->spin, __ATOMIC_RELAXED)) host_cpu_pause();
}
void fifo_unlock(spu_fifo* f) { __atomic_store_n(&f->spin, 0u, __ATOMIC_RELEASE); }

void out16(uint32_t out[4], uint32_t v) {
  out[0] = v;
  out[1] = out[2] = out[3] = 0;
}

// Stops requested through RunCntl end the run here; false when no driver caught it.
bool honour_stop(spu_context* ctx) {
  if (!__atomic_load_n(&ctx->stop_request, __ATOMIC_ACQUIRE)) return true;
  // The state has to be published before spu_halt, which normally leaves by an exception, so that
  // nothing after it runs.
  __atomic_store_n(&ctx->run_state, kSpuStopRequested, __ATOMIC_RELEASE);
  spu_halt(ctx);
  return false;
}

// Waiting is opt-in. With both switches off, spu_channel_wait returns at once and a read of an
// empty queue gives whatever word its front still holds.
bool blocking_on() { return sw_ch_block.get() || spu_channel_block_all.load(std::memory_order_acquire) == 1; }

// The shared lock keeps nodes from being freed during the walk, but the SPUs keep running, so the
// registers are only a snapshot. The slot is the position in the list, newest engine first, and
// shifts when engines are added or removed.
void pc_sample_report() {
  std::shared_lock<host_shared_lock> lk(g_engines_lock);
  int slot = 0;
  for (engine_node* n = g_engines; n; n = n->next, slot++) {
    const spu_context* c = n->ctx;
    std::fprintf(stderr,
                 "[pcsample] slot=%d img=%d spu=0x%X pc=0x%05X lr=0x%05X r3=0x%08X r81=0x%08X r84=0x%X r13=0x%08X "
                 "r14=0x%08X\n",
                 slot, c->image_id, c->spu_id, c->pc & kSpuLsMask, c->gpr[0][0] & kSpuLsMask, c->gpr[3][0],
                 c->gpr[81][0], c->gpr[84][0], c->gpr[13][0], c->gpr[14][0]);
  }
}

// Derives the decrementer from elapsed time at 79.8 MHz instead of counting. Whole seconds and the
// remainder are scaled apart so the product fits 64 bits. With dec_value 100 and 500 ns elapsed,
// 39 ticks have passed and the result is 61; with dec_value 0 it wraps to 0xFFFFFFD9.
uint32_t dec_read(spu_context* ctx) {
  uint64_t now = spu_clock_ns();
  // Zero means no start time yet, so the first read starts the clock and returns dec_value
  // unchanged.
  if (!ctx->dec_start_ns) ctx->dec_start_ns = now;
  uint64_t e = now - ctx->dec_start_ns;
  uint64_t s = e / 1000000000ull;
  uint64_t v = uint64_t(ctx->dec_value) - s * 79800000ull - ((e - s * 1000000000ull) * 79800000ull) / 1000000000ull;
  return uint32_t(v);
}

void out_mbox_write(spu_context* ctx, uint32_t v) {
  if (ctx->ls_ptr != ctx->ls) {
    // A raw SPU waits until the PPU has read the previous value.
    while (spu_fifo_count(&ctx->out_mbox) != 0 && __atomic_load_n(&ctx->run_state, __ATOMIC_ACQUIRE) != 0) {
      // The PPU may ask for a stop instead of reading the mailbox, so every turn checks for one.
      // If the stop is not caught by a driver, the value is dropped.
      if (!honour_stop(ctx)) return;
      host_thread_yield();
    }
  }
  spu_fifo_push(&ctx->out_mbox, v);
}

void out_intr_write(spu_context* ctx, uint32_t v) {
  // A non-zero answer from the hook consumes the value: it is neither queued nor delivered.
  if (spu_user_event_hook && spu_user_event_hook(ctx, v)) return;
  // Queued before delivery, so the word is already in the mailbox when the delivery hook runs.
  spu_fifo_push(&ctx->out_intr_mbox, v);
  spu_mbox_deliver(ctx, v);
}

// The returned engine is ignored. The call is made for its side effect, creating the record at the
// first read of an MFC channel.
void engine_needed(spu_context* ctx, uint32_t channel) {
  if (channel == 9 || channel == 12 || (channel >= 16 && channel <= 27)) spu_mfc_engine_get(ctx);
}
}  // namespace

uint64_t spu_clock_ns() {
  uint64_t t = uint64_t(host_perf_counter()), f = uint64_t(host_perf_frequency());
  // Splitting off whole seconds keeps the multiplication by 1000000000 from overflowing for large
  // counters. With f = 10000000 and t = 25000001 this gives 2000000000 + 500000100 ns.
  return t / f * 1000000000ull + (t % f) * 1000000000ull / f;
}

void spu_fifo_push(spu_fifo* f, uint32_t value) {
  fifo_lock(f);
  uint32_t n = __atomic_load_n(&f->count, __ATOMIC_RELAXED);
  // A push to a full queue is dropped without telling the caller.
  if (n < 64) {
    // The slot wraps at 64: with head 62 and 3 words queued, the new word goes to slot 1.
    f->ring[(f->head + n) & 63] = value;
    // Needed when the queue was empty, because front then still holds the last word popped.
    f->front = f->ring[f->head & 63];
    // The count is stored last with release order, so a thread that sees it through
    // spu_fifo_count, which takes no lock, also sees the word.
    __atomic_store_n(&f->count, n + 1, __ATOMIC_RELEASE);
  }
  fifo_unlock(f);
}

// Popping an empty queue is allowed: it returns the last word popped again, or 0 if a zero-filled
// queue was never used, and changes nothing.
uint32_t spu_fifo_pop(spu_fifo* f) {
  fifo_lock(f);
  uint32_t r = f->front;
  uint32_t n = __atomic_load_n(&f->count, __ATOMIC_RELAXED);
  if (n > 0) {
    f->head = (f->head + 1) & 63;
    if (n > 1) f->front = f->ring[f->head];
    __atomic_store_n(&f->count, n - 1, __ATOMIC_RELEASE);
  }
  fifo_unlock(f);
  return r;
}

uint32_t spu_fifo_count(const spu_fifo* f) { return __atomic_load_n(&f->count, __ATOMIC_ACQUIRE); }

uint32_t spu_fifo_front(spu_fifo* f) {
  fifo_lock(f);
  uint32_t r = f->front;
  fifo_unlock(f);
  return r;
}

namespace {
constinit thread_local const spu_context* t_delivering = nullptr;
}

const spu_context* spu_delivering_ctx() { return t_delivering; }

void spu_mbox_deliver(spu_context* ctx, uint32_t value) {
  auto hook = spu_mbox_delivery_hook;
  if (!hook) return;
  // A hook may cause another delivery on the same thread, so the outer context is put back
  // afterwards instead of null.
  const spu_context* outer = t_delivering;
  t_delivering = ctx;
  hook(ctx->group_id, ctx->spu_id, 1, value);
  t_delivering = outer;
}

void spu_ctx_wake(spu_context* ctx) {
  if (!ctx) return;
  // The sequence is raised before wait_lock is read, while a waiter raises wait_lock before it
  // reads the sequence. With sequentially consistent order, either the waker sees the sleeper or
  // the sleeper sees the new sequence, so no wake is lost.
  ctx->wait_cv.fetch_add(1, std::memory_order_seq_cst);
  if (ctx->wait_lock.load(std::memory_order_seq_cst)) host_futex_wake(&ctx->wait_cv, -1);
}

void spu_lost_reservation_check(spu_context* ctx) {
  if (!(ctx->event_mask & kSpuEventLostReservation) || !__atomic_load_n(&ctx->resv.resv_valid, __ATOMIC_ACQUIRE))
    return;
  uint32_t line = __atomic_load_n(&ctx->resv.resv_ea, __ATOMIC_ACQUIRE) & ~127u;
  if (!line || !vm_base || !guest_range_ok(line, 128)) return;
  // Loss is found by content: the guest line is compared with the copy in mfc_resv_line.
  if (!spu_guest_equal(guest_host_ptr(line), ctx->mfc_resv_line, 128)) {
    // Dropping the reservation here makes one loss raise the event once, since later checks return
    // at the top.
    __atomic_store_n(&ctx->resv.resv_valid, 0, __ATOMIC_RELEASE);
    __atomic_fetch_or(&ctx->event_status, kSpuEventLostReservation, __ATOMIC_SEQ_CST);
  }
}

void spu_channel_wait(spu_context* ctx, uint32_t channel) {
  if (!blocking_on() || spu_channel_ready(ctx, channel)) return;
  static std::atomic<uint64_t> waits{0};
  uint64_t k = waits.fetch_add(1, std::memory_order_relaxed);
  if (k < 50 || k % 512 == 0)
    std::fprintf(stderr, "[ch-block] spu=%X pc=0x%05X op=%s ch=%u evstat=0x%X evmask=0x%X\n", ctx->spu_id,
                 ctx->pc & kSpuLsMask, "rdch", channel, spu_event_status(ctx), ctx->event_mask);
  bool tracing = ftrace_arm() != 0;
  uint64_t start = host_clock_ns();
  __atomic_store_n(&ctx->run_state, kSpuWaiting, __ATOMIC_RELEASE);
  spu_lockstep_block(ctx);
  uint64_t next_report_ms = 2000;
  for (;;) {
    // The lockstep block is undone before honour_stop because that call normally throws and would
    // skip the unblock at the end. If the request was withdrawn meanwhile, the wait goes on and
    // blocks again.
    if (__atomic_load_n(&ctx->stop_request, __ATOMIC_ACQUIRE)) {
      spu_lockstep_unblock(ctx);
      if (!honour_stop(ctx)) return;
      spu_lockstep_block(ctx);
    }
    // The order matters: announce the sleeper, read the sequence, then test the channel. A wake
    // arriving after the test has already moved wait_cv away from seq, so the futex wait does not
    // sleep through it.
    ctx->wait_lock.fetch_add(1, std::memory_order_seq_cst);
    uint32_t seq = ctx->wait_cv.load(std::memory_order_seq_cst);
    bool ready = spu_channel_ready(ctx, channel);
    if (!ready) host_futex_wait(&ctx->wait_cv, seq, 10000);
    ctx->wait_lock.fetch_sub(1, std::memory_order_seq_cst);
    if (ready || spu_channel_ready(ctx, channel)) break;
    uint64_t waited_ms = (host_clock_ns() - start) / 1000000;
    if (waited_ms >= next_report_ms) {
      next_report_ms += 2000;
      std::fprintf(stderr,
                   "[ch-wait] spu=%X pc=0x%05X ch=%u waited=%llums evstat=0x%X evmask=0x%X resv[valid=%d ea=0x%08X]\n",
                   ctx->spu_id, ctx->pc & kSpuLsMask, channel, (unsigned long long)waited_ms, spu_event_status(ctx),
                   ctx->event_mask, int(ctx->resv.resv_valid), ctx->resv.resv_ea);
      std::fflush(stderr);
    }
  }
  spu_lockstep_unblock(ctx);
  uint64_t end = host_clock_ns();
  if (tracing) {
    // Both spans are filed under the SPU's number; the run carries the LS word at 0x1DC.
    // A run lies between two waits long enough to be kept; a short wait leaves both alone.
    spu_thread_state* ts = spu_ts();
    if (end - start >= ftrace_min_ns()) {
      if (ts->last_wait_end_ns && ts->last_wait_end_ns < start)
        ftrace_add({ts->last_wait_end_ns, start, uint32_t(ctx->image_id), spu_ls_word(ctx, 0x1DC), ctx->spu_id, 4});
      ts->last_wait_end_ns = end;
    }
    ftrace_add({start, end, channel, ctx->pc & kSpuLsMask, ctx->spu_id, 3});
  }
  __atomic_store_n(&ctx->run_state, kSpuRunning, __ATOMIC_RELEASE);
}

spu_mfc_engine* spu_mfc_engine_get(spu_context* ctx) {
  bool cache = sw_lookup_cache.get();
  spu_thread_state* ts = cache ? spu_ts() : nullptr;
  // Read before the lookup. If a record is freed in between, the pointer is cached under an old
  // generation and the next call looks it up afresh.
  uint64_t gen = g_engine_gen.load(std::memory_order_acquire);
  if (cache && ts->mfc_cache_ctx == ctx && ts->mfc_cache_gen == gen) return ts->mfc_cache_engine;
  std::call_once(g_sampler_once, [] {
    if (uint32_t period = sw_pcsample.get()) spu_pc_sampler_start(period, pc_sample_report);
  });
  spu_mfc_engine* found;
  {
    std::shared_lock<host_shared_lock> lk(g_engines_lock);
    found = engine_find(ctx);
  }
  if (!found) {
    std::unique_lock<host_shared_lock> lk(g_engines_lock);
    // Another thread may have added the record between the two locks, so the search is repeated
    // under the exclusive one; otherwise a context could get two engines.
    found = engine_find(ctx);
    if (!found) {
      auto* n = static_cast<engine_node*>(std::malloc(sizeof(engine_node)));
      if (!n) {
        std::fprintf(stderr, "[SPU] cannot allocate private MFC engine for context %p\n", (void*)ctx);
        std::fflush(stderr);
        std::abort();
      }
      n->ctx = ctx;
      n->engine = {0xFFFFFFFFu, 0};
      n->next = g_engines;
      g_engines = n;
      found = &n->engine;
    }
    // Removals also need the exclusive lock, so this generation matches the list just changed.
    gen = g_engine_gen.load(std::memory_order_acquire);
  }
  if (cache) {
    ts->mfc_cache_ctx = ctx;
    ts->mfc_cache_engine = found;
    ts->mfc_cache_gen = gen;
  }
  return found;
}

uint64_t spu_mfc_engine_generation() { return g_engine_gen.load(std::memory_order_acquire); }

// Must run before the context's memory is reused, or a new context at the same address would
// inherit the old engine record.
void spu_ctx_release(spu_context* ctx) {
  if (!ctx) return;
  resv_holder_unregister(&ctx->resv);
  std::unique_lock<host_shared_lock> lk(g_engines_lock);
  for (engine_node** p = &g_engines; *p; p = &(*p)->next)
    if ((*p)->ctx == ctx) {
      engine_node* dead = *p;
      *p = dead->next;
      std::free(dead);
      g_engine_gen.fetch_add(1, std::memory_order_acq_rel);
      break;
    }
}

// Drops the records of all contexts whose address lies in [host_start, host_end). Contexts are
// compared by address only and never read. After an unlink p stays put, because it already points
// at the next node.
void spu_mfc_engines_free_range(const void* host_start, const void* host_end) {
  auto lo = reinterpret_cast<uintptr_t>(host_start), hi = reinterpret_cast<uintptr_t>(host_end);
  std::unique_lock<host_shared_lock> lk(g_engines_lock);
  for (engine_node** p = &g_engines; *p;) {
    auto a = reinterpret_cast<uintptr_t>((*p)->ctx);
    if (a < lo || a >= hi) {
      p = &(*p)->next;
      continue;
    }
    engine_node* dead = *p;
    *p = dead->next;
    std::free(dead);
    g_engine_gen.fetch_add(1, std::memory_order_acq_rel);
  }
}

void spu_mfc_tag_update(spu_mfc_engine* e, spu_context* ctx, uint32_t channel, uint32_t value) {
  switch (channel) {
    case 22: ctx->mfc_tag_mask = value; break;
    case 23:
      // Takes the completed tags at the moment of the write and does not wait. With mask 0x0F and
      // completed 0xFFFFFFF5 the status is 0x05.
      ctx->mfc_tag_status = ctx->mfc_tag_mask & __atomic_load_n(&e->completed, __ATOMIC_ACQUIRE);
      if (spu_channel_traces_on()) spu_trace_tag_update(ctx, value, __atomic_load_n(&e->completed, __ATOMIC_ACQUIRE));
      // A write of zero updates the status but raises no tag event.
      if (value && (ctx->event_mask & kSpuEventTag)) {
        __atomic_fetch_or(&ctx->event_status, kSpuEventTag, __ATOMIC_SEQ_CST);
        spu_ctx_wake(ctx);
      }
      break;
    case 26: spu_mfc_list_ack(e, ctx, value & 0x1F); break;
    default: break;
  }
}

const env_cached<uint8_t> spu_wrch_latch_inline{
    [] { return uint8_t(!spu_lockstep_armed() && !spu_channel_traces_on() ? 1 : 0); }};

void spu_wrch_channel(spu_context* ctx, uint32_t channel, const uint32_t value[4]) {
  uint32_t v = value[0];
  // A channel write counts as a step: a block that only polls channels hands the
  // token on too.
  spu_lockstep_step(ctx);
  if (spu_channel_traces_on()) spu_trace_channel(ctx, 0, channel, v);
  switch (channel) {
    case 1: ctx->event_mask = v; break;
    case 2:
      // Clearing and raising again happen under one lock. The stall bit comes back while
      // list_stall_status is non-zero, so acknowledging the event cannot hide a stall nobody has
      // read.
      guest_store_lock();
      __atomic_fetch_and(&ctx->event_status, ~v, __ATOMIC_SEQ_CST);
      if ((v & kSpuEventStall) && ctx->list_stall_status)
        __atomic_fetch_or(&ctx->event_status, kSpuEventStall, __ATOMIC_SEQ_CST);
      guest_store_unlock();
      break;
    case 7:
      ctx->dec_value = v;
      ctx->dec_start_ns = spu_clock_ns();
      break;
    case 14: ctx->srr0 = v; break;
    case 16:
    case 17:
    case 18:
    case 19:
    case 20: spu_wrch_latch(ctx, channel, v); break;
    case 21:
      // These four commands take the atomic path, which is not handed an engine record.
      if (v == 0xB0 || v == 0xB4 || v == 0xB8 || v == 0xD0)
        spu_mfc_atomic(ctx, v);
      else
        spu_mfc_command(spu_mfc_engine_get(ctx), ctx, v);
      break;
    case 22:
    case 23:
    case 26: spu_mfc_tag_update(spu_mfc_engine_get(ctx), ctx, channel, v); break;
    case 28:
      out_mbox_write(ctx, v);
      if (spu_channel_traces_on()) spu_trace_mbox(ctx, 28, v);
      break;
    case 30:
      out_intr_write(ctx, v);
      if (spu_channel_traces_on()) spu_trace_mbox(ctx, 30, v);
      break;
    default: break;
  }
}

void spu_rdch(uint32_t out[4], spu_context* ctx, uint32_t channel) {
  // Zeroing first gives unknown channels, and a stop no driver caught, a defined result of 0.
  out16(out, 0);
  if (!honour_stop(ctx)) return;
  engine_needed(ctx, channel);
  switch (channel) {
    case 0:
      // With an empty mask no event can raise the channel count, so waiting would end only through
      // a stop.
      if (ctx->event_mask) spu_channel_wait(ctx, 0);
      spu_lost_reservation_check(ctx);
      out[0] = spu_event_status(ctx);
      break;
    case 3:
    case 4: {
      spu_channel_wait(ctx, channel);
      out[0] = spu_fifo_pop(channel == 3 ? &ctx->snr1 : &ctx->snr2);
      break;
    }
    case 8: out[0] = dec_read(ctx); break;
    case 11: out[0] = ctx->event_mask; break;
    case 12: out[0] = ctx->mfc_tag_mask; break;
    case 13: out[0] = ctx->int_enabled & 1; break;
    case 15: out[0] = ctx->srr0; break;
    case 24: out[0] = ctx->mfc_tag_status; break;
    case 25:
      // Reading hands over the stalled tags and clears them, which also brings the count of this
      // channel to 0.
      out[0] = ctx->list_stall_status;
      ctx->list_stall_status = 0;
      break;
    case 27: out[0] = ctx->mfc_atomic_status; break;
    case 29: {
      spu_channel_wait(ctx, 29);
      spu_mbox_preload& p = ctx->in_mbox_preload;
      // Preloaded words are used up before the mailbox queue. They form a ring of four, and the
      // count drops only after the word has been read.
      if (__atomic_load_n(&p.count, __ATOMIC_ACQUIRE)) {
        out[0] = p.values[p.next & 3];
        p.next = (p.next + 1) & 3;
        __atomic_fetch_sub(&p.count, 1u, __ATOMIC_RELEASE);
      } else
        out[0] = spu_fifo_pop(&ctx->in_mbox);
      break;
    }
    default: break;
  }
  if (spu_channel_traces_on()) spu_trace_channel(ctx, 1, channel, out[0]);
}

static uint32_t channel_count(spu_context* ctx, uint32_t channel) {
  switch (channel) {
    case 0:
      spu_lost_reservation_check(ctx);
      return (ctx->event_mask & spu_event_status(ctx)) != 0;
    case 3: return spu_fifo_count(&ctx->snr1);
    case 4: return spu_fifo_count(&ctx->snr2);
    // Reports free command slots: 3 commands in flight give 13.
    case 21: return 16 - spu_mfc_engine_get(ctx)->occupancy;
    case 25: return ctx->list_stall_status != 0;
    // The queue can hold 64 words, but the SPU sees a mailbox of depth one, writable only when
    // empty.
    case 28: return spu_fifo_count(&ctx->out_mbox) == 0;
    case 29: {
      return spu_fifo_count(&ctx->in_mbox) + __atomic_load_n(&ctx->in_mbox_preload.count, __ATOMIC_ACQUIRE);
    }
    case 30: return spu_fifo_count(&ctx->out_intr_mbox) == 0;
    default: return 1;
  }
}

uint32_t spu_rchcnt(spu_context* ctx, uint32_t channel) {
  if (!honour_stop(ctx)) return 0;
  uint32_t n = channel_count(ctx, channel);
  if (spu_channel_traces_on()) spu_trace_channel(ctx, 2, channel, n);
  return n;
}
