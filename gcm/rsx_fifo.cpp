// The command-buffer drain. Only the frame-clock thread drains; fifo_lock covers a
// whole drain. Put is read once per drain, and one drain reads at most 0x100000 words.
#include "gcm/rsx_fifo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm2d.h"
#include "gcm/gcm_flip.h"
#include "gcm/gcm_guest.h"
#include "gcm/rsx_backend.h"
#include "gcm/rsx_fifo_diag.h"
#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "gcm/sys_rsx.h"
#include "core/ppu_thread.h"
#include "kernel/process.h"
#include "host/thread.h"
#include "host/time.h"

// Walks the guest's command words from the saved get offset towards put and turns them into flips,
// register writes, label stores and fences. cellGcm_rsx_process_fifo takes fifo_lock and calls
// rsx_fifo_drain, which sorts the words and hands runs to a semaphore, batch or word-by-word path.
// After the walk, the circling, stuck-get and ring checks may still move get; then get and at most
// one queued fence are shown to the guest. ref_queue joins the drain to guest threads that poll
// the reference, with publishing under ref_lock. Where both locks are held, fifo_lock is taken
// first.
FifoDrainState fifo_drain{};
host_shared_lock fifo_lock;
host_shared_lock ref_lock;
RefQueue ref_queue{};

namespace {

GcmState& S = gcm_state;
FifoDrainState& D = fifo_drain;

constexpr uint32_t kBudget = 0x100000;
constexpr uint32_t kReturnWord = 0x00020000;

using gcm_words::ld;
using gcm_words::st;

uint32_t ctl(uint32_t off) { return gcm_control_base + off; }

// Guest address of an IO offset, 0 when unmapped (offsets past 4 GiB too). An IO
// page over a thread stack's guard page counts as unmapped: the walk reads whole
// runs of a page through host pointers and must not fault.
inline uint32_t io_ea(uint64_t io) {
  if (io >> 32) return 0;
  uint32_t ea = gcm_io_to_ea_addr(uint32_t(io));
  uint32_t page = ea & ~0xFFFFFu;
  // The sum is taken in 64 bits because the last page, 0xFFF00000, plus 1 MiB would wrap to 0. The
  // window test comes first so that the guard lookup runs only for pages near the stacks.
  if (page + 0x100000ull > kPpuStackWindowStart && page < kPpuStackWindowEnd &&
      guest_range_touches_stack_guard(page, 0x100000))
    return 0;
  return ea;
}
// IO offset of a guest address, or ~0 when its page has no IO mapping.
uint64_t ea_io(uint32_t ea) {
  // A row of 0x002 turns guest address 0x30012345 into IO offset 0x00212345. Callers detect ~0 by
  // a non-zero high half, which no real offset has.
  uint16_t row = gcm_tables.ea_to_io[ea >> 20].load(std::memory_order_relaxed);
  return row == kGcmUnmapped ? ~uint64_t(0) : (uint64_t(row) << 20) | (ea & 0xFFFFF);
}

}  // namespace

uint32_t fifo_io_ea(uint64_t io) { return io_ea(io); }
uint64_t fifo_ea_io(uint32_t ea) { return ea_io(ea); }

namespace {

// Chooses the path of a method run. With the live renderer up and no diagnostic switch set,
// per_method and live_fast are both true and one-page runs take the paired loop in method_run. A
// diagnostic switch clears live_fast, so the words go one by one past the taps.
struct Routing {
  bool per_method, live_fast, live_draw, legacy_state, trace;
};
// The live-draw terms follow whether that renderer came up (settled by the frame
// clock before its first drain): after a failed start the legacy renderer that
// replaced it gets every method.
const env_cached<Routing> routing{[] {
  bool live = ld_live_draw_enabled() && live_draw_active.load(std::memory_order_acquire);
  bool any = false;
  for (const char* n : {"GCM_SUBCH7", "GCM_OBJDBG", "GCM_SUBCH_GATE", "GCM_WORD_STATS", "GCM_VAL_WATCH",
                        "GCM_METHOD_HIST", "RSX_LIVE_FEED_DBG"})
    any |= env_set(n);
  return Routing{any || live, live && !any, live, env_begins("GCM_LIVE_LEGACY_STATE", '1'), env_set("RSX_TRACE")};
}};
const env_cached<uint32_t> subch1_2d{[] { return uint32_t(env_u64("GCM_SUBCH1_2D", 0)); }};
const env_cached<uint32_t> get_eq_put{[] { return uint32_t(env_u64("GCM_GET_EQ_PUT", 0)); }};
const env_cached<uint32_t> sema_acquire{[] { return uint32_t(env_u64("GCM_SEMA_ACQUIRE", 0)); }};
const env_cached<uint32_t> sema_acquire_ms{[] { return uint32_t(env_u64("GCM_SEMA_ACQUIRE_MS", 0)); }};
const env_cached<uint32_t> park_grace_ms{[] { return uint32_t(env_u64("GCM_PARK_GRACE_MS", 50)); }};
env_cached_flag recdbg{"GCM_RECDBG", 0};
env_cached_flag rtt_dump{"RTT_DUMP", 0};
env_cached_flag flipcount{"GCM_FLIPCOUNT", 0};

// Two encodings count as a jump: top three bits 001 with a 29-bit offset, or low two bits 01 with
// a 32-bit one. 0x20001000 goes to 0x1000, and 0x40001001 goes to 0x40001000.
bool is_jump(uint32_t w) { return (w >> 29) == 1 || (w & 3) == 1; }
uint32_t jump_target(uint32_t w) { return (w >> 29) == 1 ? (w & 0x1FFFFFFC) : (w & 0xFFFFFFFC); }

[[gnu::always_inline]] inline void note_word(uint32_t io, uint32_t w) {
  D.recent_words[D.recent_words_index++ & 63] = {io, w};
  if ((w >> 29) == 1 || (w & 3) == 1 || (w & 3) == 2) D.recent_jumps[D.recent_jumps_index++ & 7] = {io, w};
}

void store_get(uint32_t v) { gcm_store_u32(ctl(kGcmGet), v); }
void circling_check(bool budget_used, uint32_t put);
void stuck_get_check(uint32_t put);
void own_ring_recycle(const char* reason, uint32_t& put);

void user_command_step(uint32_t v) {
  __atomic_exchange_n(&S.user_command, v, __ATOMIC_ACQ_REL);
  // Bit 32 marks the slot as filled, so that a command of value 0 still counts as pending. The
  // store comes before the signal, or the pump could wake and find nothing.
  S.user_command_pending.exchange(uint64_t(v) | (uint64_t(1) << 32), std::memory_order_acq_rel);
  gcm_signal_pump();
}

void report_unmapped_target(const char* what, uint32_t target, uint32_t w) {
  static uint32_t reports = 0;
  if (reports < 8) {
    reports++;
    std::fprintf(stderr, "[cellGcmSys] FIFO %s to unmapped IO 0x%08X (word 0x%08X) -- not taken, drain stops here\n",
                 what, target, w);
  }
}

// Wrapped ring: commands left between get and put through the end and the begin of
// the runtime's own context. Answers false when the ring cannot be measured.
bool wrapped_remaining(uint32_t get, uint32_t put, uint64_t& remaining) {
  uint32_t ctx = ld(S.context_addr);
  if (!ctx || !guest_range_ok(ctx, 8)) return false;
  // Words 0 and 4 of the context hold the ring's begin and end as guest addresses. With IO offsets
  // begin 0x1000, end 0x9000, get 0x8000 and put 0x2000, 0x1000 bytes remain before the wrap and
  // 0x1000 after it, 0x2000 in all.
  uint64_t begin = ea_io(gcm_load_u32(ctx)), end = ea_io(gcm_load_u32(ctx + 4));
  if ((begin >> 32) || (end >> 32) || end <= begin) return false;
  if (begin > put || begin > get || end < get || end < put) return false;
  remaining = (end - get) + (put - begin);
  return true;
}

// Answers true when the drain goes on after the flip word.
bool flip_word(uint32_t w, uint32_t put, const Routing& r) {
  uint32_t get = S.get_offset + 4;
  st(S.get_offset, uint32_t(get));
  // The depth-stencil clear value travels with every flip word.
  rsx_method(&rsx_state, 0x1D8C, 0xFFFFFF00u);
  if (r.live_draw) ld_feed_method(0x1D8C, 0xFFFFFF00u);
  uint64_t n = ++D.flip_words;
  if (flipcount.get() && (n <= 8 || n % 200 == 0)) std::fprintf(stderr, "[flipword] %llu FIFO flip words decoded%c",
                                                                (unsigned long long)n, '\n');
  if (ftrace_arm()) {
    uint64_t now = host_clock_ns();
    ftrace_add({now, now, w & 7, 0, 0, 8});
  }
  if ((w & 0xFFFFFF00u) == 0xFEAD0100u) {
    st(S.current_buffer, w & 7);
    st(S.flip_pending, 1u);
    __atomic_fetch_add(&S.flip_request_count, 1u, __ATOMIC_RELAXED);
    if (ld(S.flip_words_executed) != ld(S.flip_words_inserted)) __atomic_fetch_add(&S.flip_words_executed, 1u, __ATOMIC_RELAXED);
  } else {
    gcm_flip(w & 0xFF, 0);
  }
  uint64_t remaining = 0;
  bool known = true;
  if (put >= get)
    remaining = put - get;
  else
    known = wrapped_remaining(get, put, remaining);
  // A backlog over 0xFFFF bytes lets the drain run on through the flip: 0x20000 bytes left
  // continue, 0x8000 end it here. A ring that cannot be measured also ends it.
  if (known && remaining > 0xFFFF) return true;
  D.drain_end_flags |= 2;
  return false;
}

void park(uint32_t get, uint32_t put) {
  if (put != get) {
    // The grace clock runs only while both the jump and put stand still. With the default 50 ms, a
    // park first seen at tick 100 is left alone at tick 149 and resynced at tick 150; a moved put
    // starts the clock again.
    bool same = D.park_offset == get && D.park_put == put;
    uint64_t now = host_tick_ms();
    if (same && now - D.park_since_ms >= park_grace_ms.get()) {
      D.park_offset = 0;
      fifo_step_dump(get);
      fifo_resync("jump-park", put);
    } else if (!same) {
      D.park_offset = get;
      D.park_put = put;
      D.park_since_ms = now;
    }
  }
  D.drain_end_flags |= 1;
  D.parked_this_drain = true;
  __atomic_store_n(&rsx_park_addr, io_ea(get), __ATOMIC_RELAXED);
}

// The inline semaphores of one run; answers false when an acquire stops the drain.
bool semaphores(uint32_t get, uint32_t method, uint32_t n, bool ni) {
  static uint32_t rel_prints = 0, dbg_prints = 0, gave_up_prints = 0;
  uint64_t run_end = uint64_t(get) + 4 + 4 * uint64_t(n);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t m = ni ? method : method + 4 * i;
    uint32_t ea = io_ea(uint64_t(get) + 4 + 4 * uint64_t(i));
    if (!ea) break;
    uint32_t v = gcm_load_u32(ea);
    if (recdbg.get() && dbg_prints < 12) {
      dbg_prints++;
      std::fprintf(stderr, "[SEMA] m=0x%02X v=0x%08X off=0x%X\n", m, v, D.fifo_sema_offset);
    }
    // The address is formed before the word is handled, so a new offset applies from the next word
    // on. The mask keeps the label within 64 KiB of the control base.
    uint32_t label = ctl(D.fifo_sema_offset & 0xFFFF);
    if (m == 0x64) {
      D.fifo_sema_offset = v;
    } else if (m == 0x6C) {
      // The get register passes the run before the label changes: a waiter woken by
      // the label sees its commands consumed.
      if (!get_eq_put.get()) store_get(uint32_t(run_end));
      gcm_store_u32(label, v);
      if (D.fifo_sema_offset != 0x400 && rel_prints < 40) {
        rel_prints++;
        std::fprintf(stderr, "[SEMA-REL] get=0x%08X off=0x%X val=0x%08X\n", get, D.fifo_sema_offset, v);
      }
    } else if (m == 0x68) {
      uint32_t now_label = gcm_load_u32(label);
      if (D.sema_wait_start_ns && now_label == v) {
        if (ftrace_arm()) ftrace_add({D.sema_wait_start_ns, host_clock_ns(), D.fifo_sema_offset, v, 0, 5});
        D.sema_wait_start_ns = 0;
      }
      if (now_label == v || !sema_acquire.get()) continue;
      if (D.acquire_stall_offset != D.fifo_sema_offset || D.acquire_stall_value != v || !D.acquire_stall_since_ms) {
        D.acquire_stall_offset = D.fifo_sema_offset;
        D.acquire_stall_value = v;
        D.acquire_stall_since_ms = host_tick_ms();
      }
      uint32_t limit = sema_acquire_ms.get();
      uint64_t waited = host_tick_ms() - D.acquire_stall_since_ms;
      // A limit of 0 waits for as long as the label differs. Answering false leaves get at the
      // run's header, so the next drain repeats the run from its first word, and the kept start
      // time lets the limit span many drains.
      if (limit == 0 || waited < limit) {
        if (!D.sema_wait_start_ns && ftrace_arm()) D.sema_wait_start_ns = host_clock_ns();
        D.sema_waiting = true;
        return false;
      }
      if (gave_up_prints < 12) {
        gave_up_prints++;
        std::fprintf(stderr, "[SEMA] acquire off=0x%X == 0x%08X gave up after %u ms (label 0x%08X)\n",
                     D.fifo_sema_offset, v, uint32_t(waited), now_label);
      }
      D.acquire_stall_offset = D.acquire_stall_value = 0;
      D.acquire_stall_since_ms = 0;
    }
  }
  return true;
}

void report_step(uint32_t value) {
  static uint32_t prints = 0, unmapped = 0;
  uint32_t type = value >> 24, offset = value & 0xFFFFFF;
  uint64_t t = host_clock_ns();
  // Two reports in the same nanosecond still get rising times: the second is moved to one past the
  // first.
  if (t <= D.report_timer_ns) t = D.report_timer_ns + 1;
  D.report_timer_ns = t;
  uint32_t result = type == 1 ? 0xFFFF : 0;
  if (prints < 6) {
    prints++;
    std::printf("[GET_REPORT] type=%u off=0x%X dma=0x%08X%c", type, offset, S.report_dma, '\n');
  }
  // For these two values the offset goes through the IO map and the 16-byte record is written
  // straight to the guest: time high, time low, value, zero. Other values use the library's report
  // array.
  if (S.report_dma == 0xFEED0001u || S.report_dma == 0xBAD68000u) {
    uint32_t ea = io_ea(offset);
    if (!ea || !guest_range_ok(ea, 16)) {
      if (unmapped < 4) {
        unmapped++;
        std::fprintf(stderr, "[GET_REPORT] main-memory offset 0x%X is not IO-mapped%c", offset, '\n');
      }
      return;
    }
    gcm_store_u32(ea, uint32_t(t >> 32));
    gcm_store_u32(ea + 4, uint32_t(t));
    gcm_store_u32(ea + 8, result);
    gcm_store_u32(ea + 12, 0);
    return;
  }
  // One report takes 16 bytes and there are 65536, so 0xFFFFF is the last offset that has a slot.
  // Offset 0x120 is report 0x12.
  if (offset > 0xFFFFF) return;
  S.reports[offset >> 4].timer = t;
  S.reports[offset >> 4].value = result;
  gcm_publish_report(offset >> 4);
}

// A 3D run in one mapped page: plain state stores in line, the rest through
// gcm_method. The batch path runs only without per-method routing, where every
// method reaches the handler (feed_legacy is 1).
inline void state_run(const uint8_t* p, uint32_t method, uint32_t n, bool ni) {
  // Methods past the method space have no case anywhere: the run ends there.
  const uint32_t count = ni ? n : std::min(n, (0x2000 - method) / 4);
  // A non-incrementing run writes the same method n times, so it needs no cut. An incrementing run
  // of 5 at 0x1FF8 is cut to (0x2000 - 0x1FF8) / 4 = 2 words, which keeps the table index below
  // 0x800.
  const uint32_t step = ni ? 0 : 4;
  const RsxPlainMethod* table = rsx_plain_methods.data();
  uint32_t m = method;
  for (uint32_t i = 0; i < count; i++, m += step) {
    const uint32_t v = gcm_load_u32(p + 4 * i);
    const RsxPlainMethod e = table[m >> 2];
    if (e.kind == kRsxPlain)
      rsx_plain_apply(&rsx_state, e, v);
    else if (e.kind == kRsxCall)
      gcm_method(m, v, true);
  }
}

// A word the plain walk below takes: a 3D method header with data, not a semaphore,
// none of the other kinds of the word table.
[[gnu::always_inline]] inline bool plain_header(uint32_t w, bool sub1_3d) {
  const uint32_t top = w >> 29, sub = (w >> 13) & 7, method = w & 0x1FFC;
  if ((top != 0 && top != 2) || (w & 3) || w == kReturnWord || !((w >> 18) & 0x7FF)) return false;
  if (sub == 0) return method != 0x68 && (w & 0x1FF4) != 0x64;
  return sub == 1 && sub1_3d;
}

// The batch path over consecutive plain headers in the page of get: each header is a
// step of the walk as in the drain loop (its budget, the word rings, the consumed
// end, get at the header while its run is handled), taken here without a new
// translation. The header at get is already counted and noted. Answers where the
// drain loop goes on (also stored in get_offset).
[[gnu::noinline]] uint32_t plain_walk(uint32_t get, uint32_t ea, uint32_t w, uint32_t put, uint32_t& budget,
                                      bool sub1_3d) {
  // An IO page maps to one guest page, so a single host pointer to the page's start serves for as
  // long as get stays inside it.
  const uint32_t page = get & ~0xFFFFFu;
  const uint8_t* host = guest_host_ptr(ea - (get - page));
  uint32_t left = budget;
  for (;;) {
    const uint32_t method = w & 0x1FFC, n = (w >> 18) & 0x7FF;
    const bool ni = (w >> 29) == 2;
    const uint8_t* p = host + (get - page) + 4;
    if (ni || !rsx_upload_method(method) || !rsx_transform_program_upload(&rsx_state, method, p, n))
      state_run(p, method, n, ni);
    get += 4 + 4 * n;
    st(S.get_offset, get);
    if (get == put || left == 0 || (get & ~0xFFFFFu) != page) break;
    w = gcm_load_u32(host + (get - page));
    const uint32_t next_n = (w >> 18) & 0x7FF;
    // The next run is taken only if its header and data fit the budget and its last word lies in
    // this page; a run of 3 needs 4 words left. On a break this header is neither counted nor
    // noted, so the drain loop does both once.
    if (!plain_header(w, sub1_3d) || next_n + 1 > left || ((get + 4 * next_n) & ~0xFFFFFu) != page) break;
    left -= next_n + 1;
    if (get < put) D.last_consumed_end = get + 4;
    note_word(get, w);
  }
  budget = left;
  return get;
}

// The words of one method run; get passes the whole run afterwards whatever happened.
// header_ea is the guest address of the header at get.
void method_run(uint32_t get, uint32_t header_ea, uint32_t w, const Routing& r, bool feed_legacy) {
  uint32_t method = w & 0x1FFC, sub = (w >> 13) & 7, n = (w >> 18) & 0x7FF;
  bool ni = (w >> 29) == 2;
  bool is3d = sub == 0 || (sub == 1 && !subch1_2d.get());
  // With get at 0x1FFFFC and 2 data words, last is 0x200004: all the data lies in the page after
  // the header's, so that page is looked up. Data that itself crosses a page gets first_ea 0 and
  // goes to the loop at the end, which translates each word.
  uint64_t first = uint64_t(get) + 4, last = uint64_t(get) + 4 * uint64_t(n);
  // A run in the header's own page needs no second translation.
  uint32_t first_ea = (last ^ get) <= 0xFFFFF ? header_ea + 4 : ((last ^ first) <= 0xFFFFF ? io_ea(first) : 0);
  bool one_page = n && first_ea != 0;
  if (!r.per_method && is3d && one_page) {
    const uint8_t* p = guest_host_ptr(first_ea);
    if (!ni && rsx_upload_method(method) && rsx_transform_program_upload(&rsx_state, method, p, n)) return;
    if (!r.trace) return state_run(p, method, n, ni);  // the handler prints every method under RSX_TRACE
    for (uint32_t i = 0; i < n; i++) gcm_method(ni ? method : method + 4 * i, gcm_load_u32(p + 4 * i), feed_legacy);
    return;
  }
  if (r.live_fast && is3d && one_page) {
    const uint8_t* p = guest_host_ptr(first_ea);
    for (uint32_t i = 0; i < n; i++) {
      uint32_t v = gcm_load_u32(p + 4 * i);
      uint32_t m = ni ? method : method + 4 * i;
      ld_feed_method((sub << 13) | m, v);
      gcm_method(m, v, feed_legacy);
    }
    return;
  }
  const bool taps = r.per_method && fifo_diag().methods;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t mi = ni ? method : method + 4 * i;
    uint32_t ea = io_ea(first + 4 * uint64_t(i));
    if (!ea) break;
    uint32_t v = gcm_load_u32(ea);
    bool user = sub == 7 && mi == 0xB00;
    if (taps && !user) fifo_diag_method(sub, mi, v);
    if (r.per_method && !user && r.live_draw) ld_feed_method((sub << 13) | mi, v);
    // Subchannel 7 adds 0xE000, and clearing the low three bits lets two methods share a case:
    // 0x920 and 0x924 both give 0xE920. The user test has already taken 0xB00, so 0xEB00 is
    // reached by 0xB04.
    uint32_t m = (mi & ~7u) | (sub << 13);
    if (user) {
      sys_rsx_user_command(v);
      if (ld(S.user_handler)) user_command_step(v);
    } else if (m == 0xE920) {
      gcm_flip(v & 7, 0);
    } else if (m == 0xEB00) {
      user_command_step(v);
    } else if (is3d) {
      gcm_method(mi, v, feed_legacy);
    } else {
      gcm2d_subchannel_method(sub, mi, v);
    }
  }
}

}  // namespace

// Reference fences.

void fence_queue(uint32_t value, uint32_t io) {
  static uint32_t overflows = 0;
  static env_cached_flag reflog{"GCM_REFLOG", 0};
  if (reflog.get()) std::fprintf(stderr, "[refq] drained fence 0x%X at getoff=%08X\n", value, io);
  RefQueue& q = ref_queue;
  uint32_t w = __atomic_load_n(&q.write, __ATOMIC_RELAXED);
  // The counters run freely and are masked on use, so their difference is the fill level even
  // after they wrap. At 4096 entries the queue is full, and read moves on to make room.
  if (w - __atomic_load_n(&q.read, __ATOMIC_ACQUIRE) > 4095) {
    __atomic_fetch_add(&q.read, 1u, __ATOMIC_ACQ_REL);
    if (overflows < 4) {
      overflows++;
      std::fprintf(stderr, "[cellGcmSys] fence queue overflow -- oldest dropped\n");
    }
  }
  __atomic_store_n(&q.values[w & 0xFFF], value, __ATOMIC_RELAXED);
  // The release store comes after the value, so a reader that sees the new count also sees what
  // the slot holds.
  __atomic_store_n(&q.write, w + 1, __ATOMIC_RELEASE);
}

void gcm_publish_ref() {
  static env_cached_flag refpub{"GCM_REFPUB", 0};
  RefQueue& q = ref_queue;
  // One call publishes at most one fence, so queued values appear in the register one after
  // another instead of the newest hiding the rest. The callers here hold ref_lock.
  uint32_t r = __atomic_load_n(&q.read, __ATOMIC_ACQUIRE);
  if (r == __atomic_load_n(&q.write, __ATOMIC_ACQUIRE)) return;
  uint32_t v = __atomic_load_n(&q.values[r & 0xFFF], __ATOMIC_RELAXED);
  gcm_store_u32(ctl(kGcmRef), v);
  uint64_t n = ++q.published;
  if (refpub.get() && n <= 24)
    std::fprintf(stderr, "[refpub] t=%lluus #%lu wrote 0x%08X -> readback 0x%08X\n",
                 (unsigned long long)host_clock_us(), (unsigned long)n, v, gcm_load_u32(ctl(kGcmRef)));
  // The overflow path may have moved read meanwhile: only advance from the slot published.
  __atomic_compare_exchange_n(&q.read, &r, r + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

uint32_t gcm_ref_poll() {
  if (!ref_lock.try_lock()) return 0;
  RefQueue& q = ref_queue;
  bool empty = false;
  int64_t now = host_perf_counter();
  // A 5000th of the counter frequency is 200 microseconds, the least time between two publishes
  // made by polls; at 10 MHz that is 2000 ticks.
  if (now - q.last_publish_ticks >= host_perf_frequency() / 5000) {
    gcm_publish_ref();
    q.last_publish_ticks = now;
    empty = __atomic_load_n(&q.read, __ATOMIC_ACQUIRE) == __atomic_load_n(&q.write, __ATOMIC_ACQUIRE);
  }
  ref_lock.unlock();
  // The kick follows a publish that left the queue empty, when further fences have to come from
  // another drain. It is made after ref_lock is released, since that drain takes the lock too.
  if (!empty) return 0;
  cellGcm_fifo_kick_event()->set();
  return 1;
}

void cellGcm_ref_on_poll() { gcm_ref_poll(); }

uint64_t hle_cellGcm_ref_on_poll(TW_HLE_ARGS) {  // NOLINT
  return gcm_ref_poll();
}
TW_HLE_MAIN(cellGcm_ref_on_poll, hle_cellGcm_ref_on_poll);

// Recovery.

void fifo_step_dump(uint32_t io) {
  static uint32_t dumps = 0;
  if (dumps >= 3) return;
  dumps++;
  for (uint32_t i = 0; i < 64; i++) {
    const FifoWordAt& e = D.recent_words[(D.recent_words_index + i) & 63];
    if (!e.word) continue;
    std::fprintf(stderr, "[FIFOSTEP] io=%08X w=%08X  type=%u method=0x%04X count=%u\n", e.io, e.word, e.word >> 29,
                 e.word & 0x1FFC, (e.word >> 18) & 0x7FF);
  }
  for (int k = -20; k <= 2; k++) {
    int64_t at = int64_t(io) + 4 * k;
    if (at < 0) continue;
    uint32_t ea = io_ea(uint64_t(at));
    if (!ea) continue;
    std::fprintf(stderr, "[FIFODUMP] %+3d io=%08X w=%08X%s\n", k, uint32_t(at), gcm_load_u32(ea),
                 k == 0 ? "   <-- bad word" : "");
  }
}

namespace {

// Flip words and fences of a skipped range still reach the guest.
uint32_t rescue_fences(uint32_t from, uint32_t target) {
  uint32_t fences = 0;
  // This pass looks at the words in turn without following jumps. The bound p + 8 keeps a fence's
  // argument inside the range: for a target of 0x100 the last header examined is at 0xF8.
  for (uint64_t p = from; p + 8 <= target; p += 4) {
    uint32_t ea = io_ea(p);
    if (!ea) continue;
    uint32_t w = gcm_load_u32(ea);
    if ((w & 0xFFFFFF00u) == 0xFEAD0100u) {
      if (ld(S.flip_words_executed) != ld(S.flip_words_inserted))
        __atomic_fetch_add(&S.flip_words_executed, 1u, __ATOMIC_RELAXED);
    } else if ((w & 0xE0001FFCu) == 0x50) {
      if (uint32_t arg = io_ea(p + 4)) {
        fence_queue(gcm_load_u32(arg), uint32_t(p));
        fences++;
      }
    }
  }
  return fences;
}

// Label writes of a skipped range, following the stream as the walk would.
uint32_t rescue_labels(uint32_t from, uint32_t target) {
  uint32_t labels = 0;
  uint64_t p = from;
  while (p + 4 <= target) {
    uint32_t ea = io_ea(p);
    if (!ea) break;
    uint32_t w = gcm_load_u32(ea);
    if (w == 0 || (w & 0xFFFFFF00u) == 0xFEAD0100u) {
      p += 4;
      continue;
    }
    bool old_jump = (w & 0xE0000003u) == 0x20000000u, new_jump = (w & 3) == 1;
    if (old_jump || new_jump) {
      uint32_t t = old_jump ? (w & 0x1FFFFFFC) : (w & 0xFFFFFFFC);
      if (t == p) {
        p += 4;
        continue;
      }
      // Only forward jumps that stay inside the range are followed, so p grows on each turn and
      // the loop ends. A jump to itself, where the walk would park, is stepped over above.
      if (t < p || t >= target) break;
      p = t;
      continue;
    }
    if (w >= 0x20000000u && (w >> 29) != 2) break;
    uint32_t n = (w >> 18) & 0x7FF, method = w & 0x1FFC, sub = (w >> 13) & 7;
    bool ni = (w >> 29) == 2;
    uint64_t end = p + 4 + 4 * uint64_t(n);
    if (n == 0 || end > target) break;
    if (sub == 0) {
      for (uint32_t i = 0; i < n; i++) {
        uint32_t dea = io_ea(p + 4 + 4 * uint64_t(i));
        if (!dea) break;
        uint32_t v = gcm_load_u32(dea), m = ni ? method : method + 4 * i;
        if (m == 0x64) {
          D.fifo_sema_offset = v;
        } else if (m == 0x6C) {
          gcm_store_u32(ctl(D.fifo_sema_offset & 0xFFFF), v);
          labels++;
        } else if (m == 0x1A4 || m == 0x1D6C || m == 0x1D70 || m == 0x1D74) {
          // These change only the handler's semaphore context and offset and write
          // labels: a scratch record keeps rsx_state as the walk left it.
          static RsxState scratch;
          rsx_method(&scratch, m, v);
          if (m == 0x1D70 || m == 0x1D74) labels++;
        }
      }
    }
    p = end;
  }
  return labels;
}

}  // namespace

// Moves get to put, or to the start of an SPU-written buffer that ends close below it, after
// saving fences and labels of the skipped range. With put 0x5040, a ring entry from 0x4800 to
// 0x5000 ends 64 bytes before put, so the walk lands at 0x4800 and still runs that buffer. The
// callers here are inside a drain, as this rewrites the walk's state.
void fifo_resync(const char* reason, uint32_t put) {
  static uint32_t reports = 0, landings = 0, rescues = 0;
  if (reports < 8) {
    reports++;
    std::fprintf(stderr, "[cellGcmSys] FIFO resync (%s) 0x%08X -> put 0x%08X\n", reason, S.get_offset, put);
  }
  uint32_t target = put;
  {
    std::lock_guard<host_spinlock> g(S.spu_io_ring_lock);
    int best = -1;
    for (int i = 0; i < 16; i++) {
      const GcmSpuIoRange& e = S.spu_io_ring[i];
      if (e.io_start < put && e.io_end > 0 && e.io_end <= put && put - e.io_end <= 64 &&
          (best < 0 || e.io_end >= S.spu_io_ring[best].io_end))
        best = i;
    }
    if (best >= 0) {
      target = S.spu_io_ring[best].io_start;
      if (landings < 8) {
        landings++;
        std::fprintf(stderr, "[cellGcmSys] resync landing on SPU pushbuffer 0x%08X (put 0x%08X) instead of skipping to put\n",
                     target, put);
      }
    }
  }
  uint32_t from = S.get_offset;
  // When get lies above the target, after a wrap or inside a called buffer, the skipped range is
  // taken to begin where the walk last read a word below put.
  if (from > target) from = D.last_consumed_end;
  if (from < target) {
    uint32_t fences = rescue_fences(from, target);
    uint32_t labels = rescue_labels(from, target);
    if ((fences || labels) && rescues < 8) {
      rescues++;
      std::fprintf(stderr, "[cellGcmSys] resync rescued %u fence(s) and %u label write(s) from 0x%08X..0x%08X\n", fences,
                   labels, from, target);
    }
  }
  st(S.get_offset, target);
  // The walker no longer runs inside a called buffer: a RETURN met after the landing
  // must not jump back into the range just skipped.
  st(D.fifo_call_return, 0u);
}

namespace {

const env_cached<uint32_t> circle_passes{[] { return uint32_t(env_u64("GCM_FIFO_CIRCLE_PASSES", 4)); }};

void circling_check(bool budget_used, uint32_t put) {
  static uint32_t reports = 0;
  static env_cached_flag circle_dump{"GCM_CIRCLE_DUMP", 0};
  uint32_t passes = circle_passes.get();
  // Only drains in a row count: one that has budget left or reaches put sets the count to 0. With
  // the default of 4, the fourth spent budget triggers the resync; GCM_FIFO_CIRCLE_PASSES=0 turns
  // the check off.
  if (!passes || !budget_used || S.get_offset == put) {
    D.circle_count = 0;
    return;
  }
  if (++D.circle_count < passes) return;
  if (reports < 8) {
    reports++;
    std::fprintf(stderr,
                 "[cellGcmSys] FIFO walker circling (get=0x%08X, put=0x%08X, full budget burned x%d) -- following the write head\n",
                 S.get_offset, put, int(D.circle_count));
    if (reports <= 3 && circle_dump.get()) {
      for (uint32_t i = 0; i < 8; i++) {
        const FifoWordAt& e = D.recent_jumps[(D.recent_jumps_index + i) & 7];
        if (e.word) std::fprintf(stderr, "[circle-jump] at io=%08X w=%08X\n", e.io, e.word);
      }
      for (int k = -8; k <= 24; k++) {
        int64_t at = int64_t(S.get_offset) + 4 * k;
        uint32_t ea = at < 0 ? 0 : io_ea(uint64_t(at));
        if (ea) std::fprintf(stderr, "[circle] %+3d io=%08X ea=%08X w=%08X\n", k, uint32_t(at), ea, gcm_load_u32(ea));
      }
    }
  }
  fifo_resync("circling", put);
  D.circle_count = 0;
}

void stuck_get_check(uint32_t put) {
  // Waiting at a semaphore and parking are reasons to stand still, so they clear the count. Their
  // flags are used up here and have to be set again by the next drain.
  if (D.sema_waiting || D.parked_this_drain) {
    D.sema_waiting = D.parked_this_drain = false;
    D.stuck_count = 0;
    D.last_end_offset = S.get_offset;
  } else if (S.get_offset == put || S.get_offset != D.last_end_offset) {
    D.stuck_count = 0;
    D.last_end_offset = S.get_offset;
  } else if (++D.stuck_count >= 8) {
    // The first drain that stops at an offset only records it, so this point is reached when eight
    // more in a row end at the same place short of put.
    fifo_step_dump(S.get_offset);
    fifo_resync("stuck-get", put);
    D.stuck_count = 0;
  }
}

// Wraps the game's current ring when its own callback does not.
void own_ring_recycle(const char* reason, uint32_t& put) {
  static uint32_t reports = 0;
  uint32_t ptr = ld(S.context_ptr_addr);
  if (!ptr || !guest_range_ok(ptr, 4)) return;
  uint32_t ctx = gcm_load_u32(ptr);
  if (!ctx || !guest_range_ok(ctx, 12)) return;
  uint32_t begin = gcm_load_u32(ctx), end = gcm_load_u32(ctx + 4), current = gcm_load_u32(ctx + 8);
  if (!begin) return;
  uint64_t bio = ea_io(begin);
  bool mapped = !(bio >> 32);
  uint32_t get = S.get_offset;
  // The begin counts as free when the walk has caught up with put or stands at least 0x20000 bytes
  // beyond it. After a drain that ended on a flip, catching up is required.
  bool past = mapped && (get == put || (get > bio && get - bio >= 0x20000));
  bool ready = (std::strcmp(reason, "flip") != 0 || get == put) ? past : false;
  // While cellGcm_fifo_recycle is wrapping a ring this function keeps out, since both write a
  // jump, put and the context's current word.
  if (!__atomic_load_n(&D.fifo_recycling, __ATOMIC_ACQUIRE)) {
    if (end > begin && current >= end) {
      // A current at or beyond the end shows that the guest ran out of ring without a wrap. This
      // is remembered, and later wraps may then happen up to 0x1000 bytes before the end.
      D.own_ring_seen = true;
      ready = true;
    }
  } else {
    ready = false;
  }
  if (!(end > begin && current >= begin && uint64_t(current) + 0x1000 >= end && ready && D.own_ring_seen && mapped)) return;
  // The jump goes at current if a word still fits there, otherwise into the ring's last word: with
  // current and end both 0x30080000, the slot is 0x3007FFFC.
  uint32_t slot = uint64_t(current) + 4 <= end ? current : end - 4;
  gcm_store_u32(slot, 0x20000000u | uint32_t(bio));
  gcm_store_u32(ctx + 8, begin);
  gcm_store_u32(ctl(kGcmPut), uint32_t(bio));
  // The walk is moved to the begin without reading the jump, so get and the back-jump count are
  // set by hand.
  st(S.get_offset, uint32_t(bio));
  __atomic_fetch_add(&D.back_jumps, 1u, __ATOMIC_RELAXED);
  if (reports < 8) {
    reports++;
    std::fprintf(stderr, "[cellGcmSys] recycled the title's own ring (ctx=0x%08X begin=0x%08X end=0x%08X) -- its callback does not%c",
                 ctx, begin, end, '\n');
  }
  put = uint32_t(bio);
}

}  // namespace

// Wraps a ring for the thread that filled it: writes a jump to the begin at current, sets put to
// the begin, and waits for the drain to count a backward jump before resetting current. Without
// the wait the guest could write over commands not yet read. A context out of range, or one whose
// current is not past its begin, is left alone.
void cellGcm_fifo_recycle(uint32_t ctx) {
  static env_cached_flag blinkdbg{"GLINTMOR_BLINKDBG", 0};
  if (!ctx || !guest_range_ok(ctx, 12)) return;
  uint32_t begin = gcm_load_u32(ctx), current = gcm_load_u32(ctx + 8);
  if (current <= begin) return;
  if (blinkdbg.get()) std::fprintf(stderr, "[RECYCLE] ring wrap: current=0x%08X -> begin=0x%08X\n", current, begin);
  if (recdbg.get())
    std::fprintf(stderr, "[REC>] tid=%lu begin=%08X cur=%08X put=%08X get=%08X drained=%08X\n",
                 (unsigned long)host_thread_id(), begin, current, gcm_load_u32(ctl(kGcmPut)), gcm_load_u32(ctl(kGcmGet)),
                 ld(D.drained_address));
  // Read before the jump is written, so a drain that follows it at once still shows as a change.
  uint32_t jumps = __atomic_load_n(&D.back_jumps, __ATOMIC_ACQUIRE);
  uint64_t bio = ea_io(begin);
  int spins = 0;
  if (bio >> 32) {
    __atomic_store_n(&D.fifo_recycling, 1u, __ATOMIC_RELEASE);
  } else {
    gcm_store_u32(current, 0x20000000u | uint32_t(bio));
    // The jump has to be in memory before put moves, because a drain that sees the new put walks
    // on to that word.
    gcm_store_u32(ctl(kGcmPut), uint32_t(bio));
    __atomic_store_n(&D.fifo_recycling, 1u, __ATOMIC_RELEASE);
    // On the drain's own thread (a flip handler run inside the drain) nobody else
    // can take the jump: wrap at once.
    bool drain_thread = uint64_t(host_thread_id()) == ld(D.rsx_thread_id);
    uint32_t last_get = ld(S.get_offset), still = 0;
    // Each turn sleeps about 1 ms. The wait gives up after 2000 turns without movement of get, or
    // 60000 turns in total, so a halted drain cannot hold the thread for good.
    while (!drain_thread && __atomic_load_n(&D.back_jumps, __ATOMIC_ACQUIRE) == jumps && spins < 60000 && still < 2000) {
      host_sleep_ms(1);
      spins++;
      uint32_t g = ld(S.get_offset);
      still = g == last_get ? still + 1 : 0;
      last_get = g;
      if (recdbg.get() && spins % 1000 == 0)
        std::fprintf(stderr, "[REC~] %d ms: walker get=%08X put=%08X back_jumps=%u\n", spins, g,
                     gcm_load_u32(ctl(kGcmPut)), __atomic_load_n(&D.back_jumps, __ATOMIC_RELAXED));
    }
    if (!drain_thread && __atomic_load_n(&D.back_jumps, __ATOMIC_ACQUIRE) == jumps) {
      uint32_t n = __atomic_fetch_add(&D.recycle_stall_reports, 1u, __ATOMIC_RELAXED);
      if (n < 4)
        std::fprintf(stderr, "[cellGcmSys] fifo recycle: drain stalled (drained=0x%08X begin=0x%08X, %d ms)\n",
                     ld(D.drained_address), begin, spins);
    }
  }
  gcm_store_u32(ctx + 8, begin);
  // Cleared last, so that own_ring_recycle does not act on the old current.
  __atomic_store_n(&D.fifo_recycling, 0u, __ATOMIC_RELEASE);
  if (recdbg.get())
    std::fprintf(stderr, "[REC<] tid=%lu cur-now=%08X put=%08X get=%08X drained=%08X spins=%d\n",
                 (unsigned long)host_thread_id(), gcm_load_u32(ctx + 8), gcm_load_u32(ctl(kGcmPut)),
                 gcm_load_u32(ctl(kGcmGet)), ld(D.drained_address), spins);
}

uint64_t hle_cellGcm_fifo_recycle(TW_HLE_ARGS) {  // NOLINT
  cellGcm_fifo_recycle(uint32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellGcm_fifo_recycle, hle_cellGcm_fifo_recycle);

void fifo_drain_reset() {
  std::unique_lock<host_shared_lock> g(fifo_lock);
  // The locks are taken in the drain's order, fifo_lock and then ref_lock. The fresh record also
  // makes the next active drain reset rsx_state, through rsx_state_ready.
  D = FifoDrainState{};
  __atomic_store_n(&rsx_park_addr, 0u, __ATOMIC_RELAXED);
  std::unique_lock<host_shared_lock> r(ref_lock);
  ref_queue = RefQueue{};
}

void gcm_method(uint32_t method, uint32_t value, bool feed_legacy) {
  switch (method) {
    case 0x50: case 0x104: case 0x180: case 0x1A4: case 0x1D6C: case 0x1D70: case 0x1D74:
      feed_legacy = true;  // the synchronisation set always reaches the handler
      break;
    default:
      break;
  }
  // The handler runs first because the fence case below queues last_reference, one of the
  // handler's values. With feed_legacy false it is skipped, but the report and DMA cases still
  // act.
  if (feed_legacy) rsx_method(&rsx_state, method, value);
  switch (method) {
    case 0x1800:
      report_step(value);
      break;
    case 0x1A8:
      S.report_dma = value;
      break;
    case 0x50:
      fence_queue(rsx_values.last_reference, S.get_offset);
      break;
    default:
      break;
  }
}

void rsx_fifo_drain() {
  D.drains++;
  fifo_diag_count_drain();
  if (!__atomic_load_n(&S.context_addr, __ATOMIC_ACQUIRE) && !__atomic_load_n(&S.syscall_bringup, __ATOMIC_ACQUIRE)) return;
  if (!D.rsx_state_ready) {
    rsx_state_reset(&rsx_state);
    D.rsx_state_ready = true;
  }
  const Routing& r = routing.get();
  bool feed_legacy = !r.live_fast || r.legacy_state || r.trace;
  if (!guest_range_ok(ctl(kGcmPut), 12)) return;
  uint32_t put = gcm_load_u32(ctl(kGcmPut));
  const FifoDiagSwitches& dg = fifo_diag();
  if (dg.start) fifo_diag_start(put);
  const bool tap_words = dg.words, tap_headers = dg.headers;  // kept in registers across the walk
  const bool sub1_3d = !subch1_2d.get();
  const bool walk_plain = !r.per_method && !r.trace && !tap_words && !tap_headers;
  const uint32_t start_get = S.get_offset;
  const char* reason = "caught-up";
  uint32_t budget = kBudget;
  while (S.get_offset != put) {
    if (budget == 0) break;
    budget--;
    const uint32_t get = S.get_offset;
    const uint32_t ea = io_ea(get);
    if (!ea) {
      if (D.nomap_reports < 16 && (get != D.nomap_last_offset || D.nomap_reports < 4)) {
        D.nomap_reports++;
        std::fprintf(stderr, "[cellGcmSys] FIFO get=0x%08X has no IO mapping -- resyncing to put=0x%08X\n", get, put);
      }
      D.nomap_last_offset = get;
      st(S.get_offset, uint32_t(put));
      // The unmapped stretch cannot be read for its flip words, so the two counts are made equal
      // and none stays outstanding.
      st(S.flip_words_executed, ld(S.flip_words_inserted));
      reason = "no-io-mapping";
      break;
    }
    const uint32_t w = gcm_load_u32(ea);
    if (get < put) D.last_consumed_end = get + 4;
    note_word(get, w);
    if (tap_words) fifo_diag_word(get, w, put);
    if (w == 0 && !r.per_method) {
      // Zeros are skipped in bulk inside one page, up to put if it lies ahead in that page. From
      // get 0xFFFF0 with put 0x200000 the limit is 0x100000, so at most three more words are
      // looked at. They still use up budget.
      uint64_t boundary = (uint64_t(get) | 0xFFFFF) + 1;
      uint64_t limit = (get < put && put < boundary) ? put : boundary;
      uint64_t pos = uint64_t(get) + 4;
      const uint8_t* p = guest_host_ptr(ea);
      while (pos < limit && budget > 0) {
        if (gcm_load_u32(p + (pos - get))) break;
        budget--;
        pos += 4;
      }
      st(S.get_offset, uint32_t(uint32_t(pos)));
      if (get < put) D.last_consumed_end = uint32_t(pos);
      continue;
    }
    if (D.park_offset && !(get == D.park_offset && is_jump(w) && jump_target(w) == D.park_offset)) D.park_offset = 0;
    // Flip words are tested before jumps and calls because their low bits hold the buffer id:
    // 0xFEAD0101 would pass as a jump and 0xFEAD0102 as a call.
    if ((w & 0xFFFF0000u) == 0xFEAD0000u) {
      if (!flip_word(w, put, r)) {
        reason = "flip";
        break;
      }
      continue;
    }
    if (is_jump(w)) {
      uint32_t t = jump_target(w);
      if (!io_ea(t)) {
        report_unmapped_target("JUMP", t, w);
        fifo_step_dump(get);
        fifo_resync("unmapped-JUMP", put);
        reason = "unmapped-JUMP";
        break;
      }
      if (t == get) {
        park(get, put);
        reason = "parked";
        break;
      }
      // A thread waiting in cellGcm_fifo_recycle watches this count to learn that the walk has
      // left the end of the ring.
      if (t < get) __atomic_fetch_add(&D.back_jumps, 1u, __ATOMIC_RELAXED);
      st(S.get_offset, uint32_t(t));
      if (!get_eq_put.get()) store_get(t);
      if (recdbg.get()) std::fprintf(stderr, "[JMP] %08X -> %08X (put=%08X)\n", get, t, put);
      continue;
    }
    if ((w & 3) == 2) {
      uint32_t t = w & 0x1FFFFFFC;
      if (!io_ea(t)) {
        report_unmapped_target("CALL", t, w);
        fifo_resync("unmapped-CALL", put);
        reason = "unmapped-CALL";
        break;
      }
      // There is a single return slot; the RETURN word reads it and sets it back to 0.
      st(D.fifo_call_return, get + 4);
      st(S.get_offset, uint32_t(t));
      continue;
    }
    if (w == kReturnWord) {
      st(S.get_offset, ld(D.fifo_call_return));
      st(D.fifo_call_return, 0u);
      continue;
    }
    if (w >= 0x20000000u && (w >> 29) != 2) {
      static uint32_t prints = 0;
      if (rtt_dump.get() && prints < 16) {
        prints++;
        std::fprintf(stderr, "[FIFOUW] unknown word 0x%08X at getoff 0x%X\n", w, get);
      }
      st(S.get_offset, uint32_t(get + 4));
      continue;
    }
    uint32_t method = w & 0x1FFC, sub = (w >> 13) & 7, n = (w >> 18) & 0x7FF;
    // Every data word counts against the budget; a run that no longer fits is read
    // whole by the next drain (get stays at its header).
    if (n > budget) {
      budget = 0;
      break;
    }
    budget -= n;
    // The run must end in the header's page, as plain_walk reads it through one host pointer: get
    // 0xFFFF8 qualifies with one data word but not with two.
    if (walk_plain && plain_header(w, sub1_3d) && ((get + 4 * n) ^ get) <= 0xFFFFF) {
      plain_walk(get, ea, w, put, budget, sub1_3d);
      continue;
    }
    if (tap_headers && sub == 0) fifo_diag_header(method, n);
    if (sub == 0 && (method == 0x68 || (w & 0x1FF4) == 0x64)) {
      if (!semaphores(get, method, n, (w >> 29) == 2)) break;  // get stays at the header
    } else if (n) {
      method_run(get, ea, w, r, feed_legacy);
    }
    st(S.get_offset, uint32_t(get + 4 + 4 * n));
  }
  D.last_reason = reason;
  D.last_drain_words = kBudget - budget;
  // These checks run before get is published because each may move it. The ring check comes last,
  // as it may also replace put.
  circling_check(budget == 0, put);
  stuck_get_check(put);
  if (dg.end) fifo_diag_end(reason, start_get, put);
  own_ring_recycle(reason, put);
  D.last_put = put;
  st(D.drained_address, io_ea(S.get_offset));
  store_get(get_eq_put.get() ? put : S.get_offset);
  std::unique_lock<host_shared_lock> g(ref_lock);
  // The fence goes out after get, so the guest has been given the consumed position before the new
  // reference appears.
  gcm_publish_ref();
}

void cellGcm_rsx_process_fifo() {
  // Set before the drain, so that a recycle called from a handler inside it recognises its own
  // thread and does not wait for itself.
  st(D.rsx_thread_id, uint64_t(host_thread_id()));
  uint64_t t0 = ftrace_arm() ? host_clock_ns() : 0;
  {
    std::unique_lock<host_shared_lock> g(fifo_lock);
    rsx_fifo_drain();
  }
  uint32_t flags = D.drain_end_flags;
  D.drain_end_flags = 0;
  D.last_end_flags = flags;
  // Bit 0 is set by park; a drain that ended otherwise withdraws the address that SPU threads
  // read.
  if (!(flags & 1)) __atomic_store_n(&rsx_park_addr, 0u, __ATOMIC_RELAXED);
  if (!t0) return;
  // The tracer keeps kind 7 only when it lasted its minimum.
  uint64_t t1 = host_clock_ns();
  ftrace_add({t0, t1, D.sema_wait_start_ns ? 1u : 0u, flags, 0, 7});
  ftrace_add({t1, t1, D.last_put, S.get_offset, flags, 16});
}

uint64_t hle_cellGcm_rsx_process_fifo(TW_HLE_ARGS) {  // NOLINT
  cellGcm_rsx_process_fifo();
  return 0;
}
TW_HLE_MAIN(cellGcm_rsx_process_fifo, hle_cellGcm_rsx_process_fifo);
