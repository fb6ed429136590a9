// The command-buffer drain. Only the frame-clock thread drains; fifo_lock covers a
// whole drain. Put is read once per drain, and one drain reads at most 0x100000 words.
#include "gcm/rsx_fifo.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "gcm/sys_rsx.h"
#include "kernel/process.h"
#include "host/thread.h"
#include "host/time.h"

FifoDrainState fifo_drain{};
host_shared_lock fifo_lock;
host_spinlock ref_lock;

namespace {

GcmState& S = gcm_state;
FifoDrainState& D = fifo_drain;

constexpr uint32_t kBudget = 0x100000;
constexpr uint32_t kReturnWord = 0x00020000;

using gcm_words::ld;
using gcm_words::st;

uint32_t ctl(uint32_t off) { return gcm_control_base + off; }

// Guest address of an IO offset, 0 when unmapped (offsets past 4 GiB too).
uint32_t io_ea(uint64_t io) {
  if (io >> 32) return 0;
  return gcm_io_to_ea_addr(uint32_t(io));
}
// IO offset of a guest address, or ~0 when its page has no IO mapping.
uint64_t ea_io(uint32_t ea) {
  uint16_t row = gcm_tables.ea_to_io[ea >> 20].load(std::memory_order_relaxed);
  return row == kGcmUnmapped ? ~uint64_t(0) : (uint64_t(row) << 20) | (ea & 0xFFFFF);
}

struct Routing {
  bool per_method, live_fast, live_draw, legacy_state, trace;
};
const env_cached<Routing> routing{[] {
  bool live = gcm_renderer.live_draw_enabled && gcm_renderer.live_draw_enabled();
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

bool is_jump(uint32_t w) { return (w >> 29) == 1 || (w & 3) == 1; }
uint32_t jump_target(uint32_t w) { return (w >> 29) == 1 ? (w & 0x1FFFFFFC) : (w & 0xFFFFFFFC); }

void note_word(uint32_t io, uint32_t w) {
  D.recent_words[D.recent_words_index++ & 63] = {io, w};
  if ((w >> 29) == 1 || (w & 3) == 1 || (w & 3) == 2) D.recent_jumps[D.recent_jumps_index++ & 7] = {io, w};
}

void store_get(uint32_t v) { gcm_store_u32(ctl(kGcmGet), v); }

void user_command_step(uint32_t v) {
  __atomic_exchange_n(&S.user_command, v, __ATOMIC_ACQ_REL);
  S.user_command_pending.exchange(uint64_t(v) | (uint64_t(1) << 32), std::memory_order_acq_rel);
  if (host_event* e = gcm_pump_event(nullptr)) e->set();
}

void report_unmapped_target(const char* what, uint32_t target, uint32_t w) {
  static uint32_t reports = 0;
  if (reports < 8) {
    reports++;
    std::fprintf(stderr, "[cellGcmSys] FIFO %s to unmapped IO 0x%08X (word 0x%08X) -- not taken, drain stops here\n",
                 what, target, w);
  }
}

void fifo_step_dump(uint32_t get) {
  static uint32_t dumps = 0;
  if (dumps >= 4) return;
  dumps++;
  std::fprintf(stderr, "[FIFO] step dump at get=0x%08X:", get);
  for (uint32_t i = 0; i < 8; i++) {
    const FifoWordAt& r = D.recent_words[(D.recent_words_index - 8 + i) & 63];
    std::fprintf(stderr, " %08X@%08X", r.word, r.io);
  }
  std::fputc('\n', stderr);
}

// Wrapped ring: commands left between get and put through the end and the begin of
// the runtime's own context. Answers false when the ring cannot be measured.
bool wrapped_remaining(uint32_t get, uint32_t put, uint64_t& remaining) {
  uint32_t ctx = ld(S.context_addr);
  if (!ctx || !guest_range_ok(ctx, 8)) return false;
  uint64_t begin = ea_io(guest_read32(ctx)), end = ea_io(guest_read32(ctx + 4));
  if ((begin >> 32) || (end >> 32) || end <= begin) return false;
  if (begin > put || begin > get || end < get || end < put) return false;
  remaining = (end - get) + (put - begin);
  return true;
}

// Answers true when the drain goes on after the flip word.
bool flip_word(uint32_t w, uint32_t put, const Routing& r) {
  uint32_t get = S.get_offset + 4;
  S.get_offset = get;
  // The depth-stencil clear value travels with every flip word.
  gcm_method(0x1D8C, 0xFFFFFF00u, true);
  if (r.live_draw && gcm_renderer.feed_method) gcm_renderer.feed_method(0x1D8C, 0xFFFFFF00u);
  uint64_t n = ++D.flip_words;
  if (flipcount.get() && (n <= 8 || n % 200 == 0)) std::fprintf(stderr, "[flipword] %llu FIFO flip words decoded%c",
                                                                (unsigned long long)n, '\n');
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
  if (known && remaining > 0xFFFF) return true;
  D.drain_end_flags |= 2;
  return false;
}

void park(uint32_t get, uint32_t put) {
  if (put != get) {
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
  rsx_park_addr = io_ea(get);
}

// The inline semaphores of one run; answers false when an acquire stops the drain.
bool semaphores(uint32_t get, uint32_t method, uint32_t n, bool ni) {
  static uint32_t rel_prints = 0, dbg_prints = 0, gave_up_prints = 0;
  uint64_t run_end = uint64_t(get) + 4 + 4 * uint64_t(n);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t m = ni ? method : method + 4 * i;
    uint32_t ea = io_ea(uint64_t(get) + 4 + 4 * uint64_t(i));
    if (!ea) break;
    uint32_t v = guest_read32(ea);
    if (recdbg.get() && dbg_prints < 12) {
      dbg_prints++;
      std::fprintf(stderr, "[SEMA] m=0x%02X v=0x%08X off=0x%X\n", m, v, D.fifo_sema_offset);
    }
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
      uint32_t now_label = guest_read32(label);
      if (D.sema_wait_start_ns && now_label == v) D.sema_wait_start_ns = 0;
      if (now_label == v || !sema_acquire.get()) continue;
      if (D.acquire_stall_offset != D.fifo_sema_offset || D.acquire_stall_value != v || !D.acquire_stall_since_ms) {
        D.acquire_stall_offset = D.fifo_sema_offset;
        D.acquire_stall_value = v;
        D.acquire_stall_since_ms = host_tick_ms();
      }
      uint32_t limit = sema_acquire_ms.get();
      uint64_t waited = host_tick_ms() - D.acquire_stall_since_ms;
      if (limit == 0 || waited < limit) {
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
  if (t <= D.report_timer_ns) t = D.report_timer_ns + 1;
  D.report_timer_ns = t;
  uint32_t result = type == 1 ? 0xFFFF : 0;
  if (prints < 6) {
    prints++;
    std::printf("[GET_REPORT] type=%u off=0x%X dma=0x%08X%c", type, offset, S.report_dma, '\n');
  }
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
  if (offset > 0xFFFFF) return;
  S.reports[offset >> 4].timer = t;
  S.reports[offset >> 4].value = result;
}

// The words of one method run; get passes the whole run afterwards whatever happened.
void method_run(uint32_t get, uint32_t w, const Routing& r, bool feed_legacy) {
  uint32_t method = w & 0x1FFC, sub = (w >> 13) & 7, n = (w >> 18) & 0x7FF;
  bool ni = (w >> 29) == 2;
  bool is3d = sub == 0 || (sub == 1 && !subch1_2d.get());
  uint64_t first = uint64_t(get) + 4, last = uint64_t(get) + 4 * uint64_t(n);
  bool one_page = n && ((last ^ first) <= 0xFFFFF) && io_ea(first) != 0;
  if (!r.per_method && is3d && one_page) {
    const uint8_t* p = guest_host_ptr(io_ea(first));
    for (uint32_t i = 0; i < n; i++) {
      uint32_t v;
      std::memcpy(&v, p + 4 * i, 4);
      gcm_method(ni ? method : method + 4 * i, __builtin_bswap32(v), feed_legacy);
    }
    return;
  }
  if (r.live_fast && is3d && one_page) {
    const uint8_t* p = guest_host_ptr(io_ea(first));
    for (uint32_t i = 0; i < n; i++) {
      uint32_t v;
      std::memcpy(&v, p + 4 * i, 4);
      v = __builtin_bswap32(v);
      uint32_t m = ni ? method : method + 4 * i;
      if (gcm_renderer.feed_method) gcm_renderer.feed_method((sub << 13) | m, v);
      gcm_method(m, v, feed_legacy);
    }
    return;
  }
  for (uint32_t i = 0; i < n; i++) {
    uint32_t mi = ni ? method : method + 4 * i;
    uint32_t ea = io_ea(first + 4 * uint64_t(i));
    if (!ea) break;
    uint32_t v = guest_read32(ea);
    bool user = sub == 7 && mi == 0xB00;
    if (r.per_method && !user && r.live_draw && gcm_renderer.feed_method) gcm_renderer.feed_method((sub << 13) | mi, v);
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

void publish_ref() {
  std::lock_guard<host_spinlock> g(ref_lock);
  if (!D.ref_pending) return;
  D.ref_pending = false;
  gcm_store_u32(ctl(kGcmRef), D.pending_ref);
}

}  // namespace

void gcm2d_subchannel_method(uint32_t, uint32_t, uint32_t) {}

void fifo_resync(const char* reason, uint32_t target) {
  static uint32_t prints = 0;
  if (prints < 16) {
    prints++;
    std::fprintf(stderr, "[FIFO] resync (%s): get 0x%08X -> 0x%08X\n", reason, S.get_offset, target);
  }
  S.get_offset = target;
  D.fifo_call_return = 0;
  D.park_offset = 0;
}

void fifo_drain_reset() {
  std::unique_lock<host_shared_lock> g(fifo_lock);
  D = FifoDrainState{};
  rsx_park_addr = 0;
}

void gcm_method(uint32_t method, uint32_t value, bool) {
  // The method handler's state is not kept yet; the front end's own methods follow.
  switch (method) {
    case 0x1800:
      report_step(value);
      break;
    case 0x1A8:
      S.report_dma = value;
      break;
    case 0x50: {
      std::lock_guard<host_spinlock> g(ref_lock);
      D.pending_ref = value;
      D.ref_pending = true;
      break;
    }
    default:
      break;
  }
}

void rsx_fifo_drain() {
  D.drains++;
  if (!ld(S.context_addr) && !ld(S.syscall_bringup)) return;
  if (!D.rsx_state_ready) D.rsx_state_ready = true;
  const Routing& r = routing.get();
  bool feed_legacy = !r.live_fast || r.legacy_state || r.trace;
  if (!guest_range_ok(ctl(kGcmPut), 12)) return;
  const uint32_t put = guest_read32(ctl(kGcmPut));
  D.parked_this_drain = false;
  D.sema_waiting = false;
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
      S.get_offset = put;
      st(S.flip_words_executed, ld(S.flip_words_inserted));
      reason = "no-io-mapping";
      break;
    }
    const uint32_t w = guest_read32(ea);
    if (get < put) D.last_consumed_end = get + 4;
    note_word(get, w);
    if (w == 0 && !r.per_method) {
      uint64_t boundary = (uint64_t(get) | 0xFFFFF) + 1;
      uint64_t limit = (get < put && put < boundary) ? put : boundary;
      uint64_t pos = uint64_t(get) + 4;
      const uint8_t* p = guest_host_ptr(ea);
      while (pos < limit && budget > 0) {
        uint32_t v;
        std::memcpy(&v, p + (pos - get), 4);
        if (v) break;
        budget--;
        pos += 4;
      }
      S.get_offset = uint32_t(pos);
      if (get < put) D.last_consumed_end = uint32_t(pos);
      continue;
    }
    if (D.park_offset && !(get == D.park_offset && is_jump(w) && jump_target(w) == D.park_offset)) D.park_offset = 0;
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
      if (t < get) D.back_jumps++;
      S.get_offset = t;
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
      D.fifo_call_return = get + 4;
      S.get_offset = t;
      continue;
    }
    if (w == kReturnWord) {
      S.get_offset = D.fifo_call_return;
      D.fifo_call_return = 0;
      continue;
    }
    if (w >= 0x20000000u && (w >> 29) != 2) {
      static uint32_t prints = 0;
      if (rtt_dump.get() && prints < 16) {
        prints++;
        std::fprintf(stderr, "[FIFOUW] unknown word 0x%08X at getoff 0x%X\n", w, get);
      }
      S.get_offset = get + 4;
      continue;
    }
    uint32_t method = w & 0x1FFC, sub = (w >> 13) & 7, n = (w >> 18) & 0x7FF;
    if (sub == 0 && (method == 0x68 || (w & 0x1FF4) == 0x64)) {
      if (!semaphores(get, method, n, (w >> 29) == 2)) break;  // get stays at the header
    } else if (n) {
      method_run(get, w, r, feed_legacy);
    }
    S.get_offset = get + 4 + 4 * n;
  }
  D.last_reason = reason;
  D.last_end_offset = S.get_offset;
  D.drained_address = io_ea(S.get_offset);
  store_get(get_eq_put.get() ? put : S.get_offset);
  publish_ref();
}

void cellGcm_rsx_process_fifo() {
  st(D.rsx_thread_id, uint64_t(host_thread_id()));
  {
    std::unique_lock<host_shared_lock> g(fifo_lock);
    rsx_fifo_drain();
  }
  uint32_t flags = D.drain_end_flags;
  D.drain_end_flags = 0;
  D.last_end_flags = flags;
  if (!(flags & 1)) rsx_park_addr = 0;
}

uint64_t hle_cellGcm_rsx_process_fifo(TW_HLE_ARGS) {  // NOLINT
  cellGcm_rsx_process_fifo();
  return 0;
}
TW_HLE_MAIN(cellGcm_rsx_process_fifo, hle_cellGcm_rsx_process_fifo);
