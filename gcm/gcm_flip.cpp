// Flips, vblank ticks and the graphics pump. Host timing threads only set bits and
// signal the pump event; the guest's handlers run in gcm_pump on a guest thread (or,
// for the flip handler at a request, on the requesting thread).
#include <atomic>
#include <cstdio>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_context.h"
#include "core/report.h"
#include "core/resv.h"
#include "core/service_hooks.h"
#include "gcm/gcm_flip.h"
#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "kernel/process.h"

namespace {

// Carries a flip from the guest's request to its completion. A request through gcm_flip either
// follows a flip word placed in the command buffer or arms a direct flip; in both cases it sets
// flip_status to 1 and advances flip_request_seq. A later tick takes the completion, copies the
// request sequence to flip_done_seq and posts a bit in pending. gcm_pump_once collects the posted
// bits, clears the status if no newer request has come since that tick, and then runs the guest's
// handlers. Work has to be posted before the pump is signalled, or a pump could look too early and
// miss it.
GcmState& S = gcm_state;
// Returned for a buffer id that is out of range or not registered, and for a label index above
// 255.
constexpr uint32_t kBadId = 0x80210003;

using gcm_words::ld;
using gcm_words::st;
uint32_t inc(uint32_t& x) { return __atomic_add_fetch(&x, 1u, __ATOMIC_RELAXED); }

// Created once, never destroyed: exit() runs static destructors while the frame
// clock may still signal them.
std::atomic<host_event*> pump_ev{nullptr};
std::atomic<host_event*> kick_ev{nullptr};

// Threads may race to create the event: the compare-exchange lets one pointer in, and a loser
// deletes its own and returns the winner's, which the failed exchange left in expected. Callers
// therefore share one event per slot.
host_event* create_once(std::atomic<host_event*>& slot) {
  if (host_event* e = slot.load(std::memory_order_acquire)) return e;
  auto* e = new host_event(false, false);
  host_event* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, e, std::memory_order_acq_rel)) {
    delete e;
    return expected;
  }
  return e;
}


uint32_t ctl(uint32_t off) { return gcm_control_base + off; }
// The range test comes first because it guards the array index.
bool buffer_ok(uint32_t id) { return id < kGcmDisplayBuffers && ld(S.display_buffer_set[id]); }
// The table has one entry per 1 MiB of guest address space, so the top 12 bits of the address
// select it: 0x40212340 looks at entry 0x402.
bool page_mapped(uint32_t ea) { return gcm_tables.ea_to_io[ea >> 20].load(std::memory_order_relaxed) != kGcmUnmapped; }

env_cached_flag flip_dbg{"FLIP_DBG", 0};
env_cached_flag flipcb_ontick{"GCM_FLIPCB_ONTICK", 0};
env_cached_flag handlerfix{"QOWR_HANDLERFIX", 0};
env_cached_flag pump_dbg{"GCM_PUMP_DBG", 0};
env_cached_flag flipcount{"GCM_FLIPCOUNT", 0};
env_cached_flag fifo_kick{"GCM_FIFO_KICK", 2};
env_cached<uint64_t> needs_fifo{[] { return env_u64("GCM_FLIP_NEEDS_FIFO", 0); }};
// Unset or empty gives -1, which turns the dump off; 0 is a real setting, so it cannot serve as
// the off value.
env_cached<int64_t> flip_bt{[] {
  const char* v = env_str("GCM_FLIP_BT");
  return v && *v ? int64_t(env_u64("GCM_FLIP_BT", 0)) : int64_t(-1);
}};

// The handler's OPD word was zeroed by the game after it registered: put the code back.
void repair_opd(const GcmHandler& h) {
  // Acts only when the OPD's first word reads zero and a code word was saved at registration. A
  // non-zero word is left alone, since the game may have put another function there.
  if (!handlerfix.get() || !h.code || !guest_range_ok(h.opd, 4) || guest_read32(h.opd) != 0) return;
  gcm_store_u32(h.opd, h.code);
  static report_cap cap{6};
  if (cap.take()) std::fprintf(stderr, "[HANDLERFIX] restored clobbered OPD 0x%08X code=0x%08X\n", h.opd, h.code);
}

// Does nothing for a zero OPD or before the guest-call hook is installed, so callers need not test
// for a registered handler.
void call_guest(uint32_t opd, uint64_t arg) {
  if (opd && g_guest_call_hook) g_guest_call_hook(opd, arg, 0, 0, 0, 0, 0, 0, 0);
}

void call_handler(const GcmHandler& h, uint64_t arg) {
  if (!h.opd || !g_guest_call_hook) return;
  repair_opd(h);
  call_guest(h.opd, arg);
}

// The handlers as one snapshot (guest threads register them while the pump reads).
GcmHandler handler_of(const GcmHandler& h) { return {ld(h.opd), ld(h.code)}; }

// Rebuilds the whole mask from the registered handlers, so it must run after the new OPD is
// stored. A vblank and a user handler together give 2 | 0x80 = 0x82; unregistering one drops its
// bit.
void write_handler_mask() {
  uint32_t m = (ld(S.vblank_handler.opd) ? 2u : 0u) | (ld(S.flip_handler.opd) ? 4u : 0u);
  if (ld(S.user_handler)) m |= 0x80;
  gcm_store_u32(ctl(kGcmDriverInfo + kGcmHandlerMask), m);
}

// A zero opd unregisters: call_handler then returns early and the mask bit goes. The code word
// saved here is what repair_opd writes back later.
void set_handler(GcmHandler& h, uint32_t opd) {
  st(h.opd, opd);
  // A code word only from an OPD the guest can read.
  if (opd && guest_range_ok(opd, 4))
    if (uint32_t code = guest_read32(opd)) st(h.code, code);
  write_handler_mask();
}

// Completes the recorded flip when the drain reached a new flip word or a direct flip is armed.
bool take_completion() {
  // Flip words are counted, not queued: with 4 seen and 6 executed, this call reports one
  // completion and moves the seen count to 6.
  uint32_t exec = ld(S.flip_words_executed);
  if (exec != ld(S.flip_words_seen)) {
    st(S.flip_words_seen, exec);
    return true;
  }
  // Reached only when no new flip word was executed, so if both are waiting the armed flip stays
  // for the next call.
  if (ld(S.flip_armed)) {
    st(S.flip_armed, 0u);
    return true;
  }
  return false;
}

// The argument tells the two calls apart: 0 here at the request, 1 from the pump on completion. By
// default the handler gets both; GCM_FLIPCB_ONTICK leaves only the pump's.
void flip_handler_at_request() {
  if (!flipcb_ontick.get()) call_handler(handler_of(S.flip_handler), 0);
}

void flip_diagnostics(uint32_t id) {
  static std::atomic<uint64_t> requests{0};
  static std::atomic<uint64_t> first_ms{0};
  uint64_t n = requests.fetch_add(1, std::memory_order_relaxed) + 1;
  if (flipcount.get()) {
    uint64_t ms = host_tick_ms();
    if (n == 1) first_ms.store(ms, std::memory_order_relaxed);
    // Logs the first 400 flips, then every tenth: 410, 420 and so on.
    if (n <= 400 || n % 10 == 0)
      std::fprintf(stderr, "[flip] %llu at %llu ms%c", (unsigned long long)n,
                   (unsigned long long)(ms - first_ms.load(std::memory_order_relaxed)), '\n');
  }
  int64_t bt = flip_bt.get();
  // Dumps a window of five flips either side of the chosen one, so GCM_FLIP_BT=100 covers flips 95
  // to 105. It needs a current guest thread, whose stack and branch ring are what it prints.
  if (bt >= 0 && int64_t(n) >= bt - 5 && int64_t(n) <= bt + 5 && ppu_tb.current) {
    char label[32];
    std::snprintf(label, sizeof label, "flip#%llu", (unsigned long long)n);
    gstack_dump(ppu_tb.current, label);
    ppu_bctrl_ring_dump(uint32_t(ppu_tb.current->tid), label);
  }
  static report_cap dbg{20};
  if (flip_dbg.get() && dbg.take())
    std::fprintf(stderr, "[FLIP] SetFlipCommand(buf=%u) set=%d\n", id,
                 id < kGcmDisplayBuffers ? int(ld(S.display_buffer_set[id])) : -1);
}

// Stores the label value from the CPU and then flips directly, for requests that put no label
// words in the command buffer. Labels are 16 bytes apart, so index 255 is written at offset 0xFF0.
uint32_t flip_with_label_now(uint32_t id, uint32_t index, uint32_t value) {
  if (index > 255) return kBadId;
  gcm_store_u32(ctl(16 * index), value);
  return gcm_flip(id, 0);
}

}  // namespace

uint32_t gcm_flip(uint32_t id, uint32_t kind) {
  flip_diagnostics(id);
  if (!buffer_ok(id)) return kBadId;
  // Kind 0 is a direct flip with no word in the command buffer. Nothing will raise
  // flip_words_executed for it, so it arms the flip itself; kind 1 relies on the drain reaching
  // its word.
  if (kind == 0) {
    st(S.current_buffer, id);
    st(S.flip_pending, 1u);
    inc(S.flip_request_count);
    st(S.flip_armed, 1u);
  }
  {
    // The status and the sequence change under one lock so that the pump cannot pair the new
    // status with the old sequence and clear a request that has just been made.
    std::lock_guard<host_spinlock> g(S.flip_lock);
    st(S.flip_status, 1u);
    inc(S.flip_request_seq);
  }
  uint64_t now = gcm_now_ns();
  st(S.last_flip_time_ns, now);
  if (ftrace_arm()) ftrace_add({now, now, id, kind, host_thread_id(), 9});
  // Runs after flip_lock is released, because the guest's handler may call back into functions
  // that take it, such as cellGcmResetFlipStatus.
  flip_handler_at_request();
  return 0;
}

// Appends a flip word at the current position of the guest's context record, whose four words are
// begin, end, current and callback. A return of 0 means nothing was written, and
// _cellGcmSetFlipCommand then falls back to a direct flip.
uint32_t gcm_insert_flip_word(uint32_t ctx, uint32_t id) {
  if (id >= kGcmDisplayBuffers || !ctx || !buffer_ok(id) || !guest_range_ok(ctx, 16)) return 0;
  uint32_t begin = guest_read32(ctx), end = guest_read32(ctx + 4), current = guest_read32(ctx + 8);
  uint32_t callback = guest_read32(ctx + 12);
  // In 64 bits: a record near the top of the space or with end below current has no room.
  if (uint64_t(current) + 0x1008 > end || !page_mapped(current)) return 0;
  gcm_store_u32(current, 0xFEAD0100u | id);
  inc(S.flip_words_inserted);
  // The early restart is tried only if the context uses our recycle hook as its callback, at most
  // 0x3FFFF bytes remain after the flip word, and begin has an IO mapping.
  if (callback && guest_range_ok(callback, 4) && guest_read32(callback) == ctl(kGcmRecycleHook) &&
      uint64_t(end) - (uint64_t(current) + 4) <= 0x3FFFF && page_mapped(begin)) {
    // Translates begin to an IO offset, the form get_offset uses: the table entry supplies the
    // bits above the low 20. An entry of 0x015 for begin 0x40212340 gives 0x01512340.
    uint32_t b = (uint32_t(gcm_tables.ea_to_io[begin >> 20].load(std::memory_order_relaxed)) << 20) | (begin & 0xFFFFF);
    // Restarts at begin only when the reader is at least 0x20000 bytes past it, so new commands
    // have that much room before they could overwrite unread ones. The word after the flip word
    // carries begin's offset, and current goes back to begin.
    if (uint64_t(ld(S.get_offset)) >= uint64_t(b) + 0x20000) {
      gcm_store_u32(current + 4, 0x20000000u | b);
      gcm_store_u32(ctx + 8, begin);
      return 1;
    }
  }
  gcm_store_u32(ctx + 8, current + 4);
  return 1;
}

// The count goes up before the bit is posted, so the pump that takes the bit passes the handler a
// count that includes this tick.
void cellGcmTickVBlank() {
  inc(S.vblank_count);
  S.pending.fetch_or(1, std::memory_order_seq_cst);
  gcm_signal_pump();
}

void cellGcmTickFlip() {
  {
    std::lock_guard<host_spinlock> g(S.flip_lock);
    // The status test comes first so that a completion is not consumed while no flip is waiting;
    // it stays for a later tick.
    if (ld(S.flip_status) != 1 || !take_completion()) return;
    // Records which request this completion belongs to. If the guest asks for another flip before
    // the pump runs, the sequences differ and the status stays 1.
    st(S.flip_done_seq, ld(S.flip_request_seq));
  }
  S.pending.fetch_or(2, std::memory_order_seq_cst);
  gcm_signal_pump();
}

void cellGcm_request_tick() {
  inc(S.vblank_count);
  bool done;
  // With GCM_FLIP_NEEDS_FIFO set, a flip counts as done once the drain has caught up with the
  // guest's PUT, and take_completion is not consulted. Otherwise the rule is the one
  // cellGcmTickFlip uses.
  if (needs_fifo.get())
    done = guest_range_ok(ctl(kGcmPut), 4) && guest_read32(ctl(kGcmPut)) == ld(S.get_offset);
  else
    done = take_completion();
  if (done) {
    std::lock_guard<host_spinlock> g(S.flip_lock);
    st(S.flip_done_seq, ld(S.flip_request_seq));
  }
  // Bit 1 is the vblank and bit 2 the flip, so 3 posts both. flip_done_seq is already stored by
  // then, as the pump reads it when it sees bit 2.
  S.pending.fetch_or(done ? 3 : 1, std::memory_order_seq_cst);
  gcm_signal_pump();
}

uint32_t gcm_pump_once() {
  // Every firmware call pumps while the gate is raised; with nothing pending the pump
  // is two loads, not four atomic exchanges. The gate is lowered before the look, so
  // work posted after it raises the gate again; work posted meanwhile waits for the
  // next pump, as it would had this one run a moment earlier. Its statistics count
  // every call, so they keep the gate raised.
  const bool dbg = pump_dbg.get();
  if (!dbg) g_gcm_pump_wanted.store(0, std::memory_order_seq_cst);
  if (!S.pending.load(std::memory_order_seq_cst) && !S.user_command_pending.load(std::memory_order_seq_cst) && !dbg)
    return 0;
  uint32_t expected = 0;
  // The busy mark is held while the handlers run, so a handler whose own firmware calls pump again
  // comes back from here instead of nesting.
  if (!S.pump_busy.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    // The pump running now may have taken this work already or not: look again later.
    g_gcm_pump_wanted.store(1, std::memory_order_seq_cst);
    return expected;
  }
  // Takes the posted work in one step. Bits do not count: two vblanks before a pump give one
  // handler call, with the latest vblank_count as its argument.
  uint32_t bits = S.pending.exchange(0, std::memory_order_acq_rel);
  uint64_t user = S.user_command_pending.exchange(0, std::memory_order_acq_rel);
  if (pump_dbg.get()) {
    static std::atomic<uint32_t> calls{0}, vbl{0}, flips{0};
    if (bits & 1) vbl.fetch_add(1, std::memory_order_relaxed);
    if (bits & 2) flips.fetch_add(1, std::memory_order_relaxed);
    uint32_t n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 20000 == 0)
      std::fprintf(stderr, "[gcm-pump] calls=%u vblank=%u flip=%u vcount=%u%c", n, vbl.load(), flips.load(),
                   ld(S.vblank_count), '\n');
  }
  if (bits & 1) call_handler(handler_of(S.vblank_handler), ld(S.vblank_count));
  if (bits & 2) {
    {
      std::lock_guard<host_spinlock> g(S.flip_lock);
      // Clears the status only for the newest request. With request 5 done and request 6 made
      // since, 5 differs from 6 and the guest still sees a flip waiting. This comes before the
      // handler call, so the handler can already read the finished status.
      if (ld(S.flip_done_seq) == ld(S.flip_request_seq)) st(S.flip_status, 0u);
    }
    call_handler(handler_of(S.flip_handler), 1);
  }
  // The cast drops bit 32, which only marks that a command is queued, and leaves the command
  // itself.
  if (user) call_guest(ld(S.user_handler), uint32_t(user));
  // The exchange returns the 1 this pump set, so the result is 0. A caller gets 1 only when
  // another pump was running.
  return S.pump_busy.exchange(0, std::memory_order_release) - 1;
}

void gcm_pump() { gcm_pump_once(); }

// After the work is posted: a pump that looked before the post finds the gate raised.
void gcm_signal_pump() {
  g_gcm_pump_wanted.store(1, std::memory_order_seq_cst);
  if (host_event* e = pump_ev.load(std::memory_order_acquire)) e->set();
}

host_event* gcm_pump_event(void (**pump_out)()) {
  bool fresh = !pump_ev.load(std::memory_order_acquire);
  host_event* e = create_once(pump_ev);
  // Work posted before the event existed found a null pointer in gcm_signal_pump and woke nobody,
  // so the first caller sets the event on its behalf.
  if (fresh && e && (S.pending.load(std::memory_order_relaxed) || S.user_command_pending.load(std::memory_order_relaxed)))
    e->set();
  if (pump_out) *pump_out = gcm_pump;
  return e;
}

host_event* cellGcm_fifo_kick_event() { return create_once(kick_ev); }

void cellGcm_fifo_kick_wait(uint32_t ms) {
  if (!fifo_kick.get()) {
    host_sleep_ms(ms);
    return;
  }
  if (host_event* e = cellGcm_fifo_kick_event())
    e->wait(int64_t(ms) * 1000);
  else
    host_sleep_ms(ms);
}

uint32_t cellGcm_flip_request_count() { return ld(S.flip_request_count); }
// The exchange hands the mark to a single caller. Several direct flips since the last call count
// as one.
uint32_t cellGcm_take_flip_pending() { return __atomic_exchange_n(&S.flip_pending, 0u, __ATOMIC_RELAXED); }
uint32_t cellGcm_take_flip_pending_synced() {
  if (!ld(S.flip_pending) || !guest_range_ok(ctl(kGcmPut), 8)) return 0;
  uint32_t put, get;
  std::memcpy(&put, guest_host_ptr(ctl(kGcmPut)), 4);
  std::memcpy(&get, guest_host_ptr(ctl(kGcmGet)), 4);
  // Leaves the mark set while commands are still unread, so a later call can take it. The two
  // words are compared as raw guest bytes, since equality does not depend on byte order.
  if (put != get) return 0;
  st(S.flip_pending, 0u);
  return 1;
}
uint32_t cellGcmGetCurrentDisplayBufferId() { return ld(S.current_buffer); }

// Firmware rows.
uint64_t hle_cellGcm_flip_request_count(TW_HLE_ARGS) { return cellGcm_flip_request_count(); }
TW_HLE_MAIN(cellGcm_flip_request_count, hle_cellGcm_flip_request_count);
uint64_t hle_cellGcm_take_flip_pending(TW_HLE_ARGS) { return cellGcm_take_flip_pending(); }
TW_HLE_MAIN(cellGcm_take_flip_pending, hle_cellGcm_take_flip_pending);
uint64_t hle_cellGcm_take_flip_pending_synced(TW_HLE_ARGS) { return cellGcm_take_flip_pending_synced(); }
TW_HLE_MAIN(cellGcm_take_flip_pending_synced, hle_cellGcm_take_flip_pending_synced);
uint64_t hle_cellGcm_request_tick(TW_HLE_ARGS) {
  cellGcm_request_tick();
  return 0;
}
TW_HLE_MAIN(cellGcm_request_tick, hle_cellGcm_request_tick);
uint64_t hle_cellGcmTickVBlank(TW_HLE_ARGS) {
  cellGcmTickVBlank();
  return 0;
}
TW_HLE_MAIN(cellGcmTickVBlank, hle_cellGcmTickVBlank);
uint64_t hle_cellGcmTickFlip(TW_HLE_ARGS) {
  cellGcmTickFlip();
  return 0;
}
TW_HLE_MAIN(cellGcmTickFlip, hle_cellGcmTickFlip);
uint64_t hle_cellGcm_fifo_kick_event(TW_HLE_ARGS) { return uint64_t(uintptr_t(cellGcm_fifo_kick_event())); }
TW_HLE_MAIN(cellGcm_fifo_kick_event, hle_cellGcm_fifo_kick_event);
uint64_t hle_cellGcm_fifo_kick_wait(TW_HLE_ARGS) {
  cellGcm_fifo_kick_wait(uint32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellGcm_fifo_kick_wait, hle_cellGcm_fifo_kick_wait);
uint64_t hle_cellGcmGetCurrentDisplayBufferId(TW_HLE_ARGS) { return cellGcmGetCurrentDisplayBufferId(); }
TW_HLE_MAIN(cellGcmGetCurrentDisplayBufferId, hle_cellGcmGetCurrentDisplayBufferId);

uint64_t cellGcmSetFlipMode(TW_HLE_ARGS) { return uint64_t(std::printf("[cellGcmSys] SetFlipMode(mode=%u)\n", uint32_t(r3))); }
TW_HLE_MAIN(cellGcmSetFlipMode, cellGcmSetFlipMode);
uint64_t cellGcmSetWaitFlip(TW_HLE_ARGS) {
  // Gives up after 64 sleeps of 1 ms and still returns 0, so a flip that never completes cannot
  // hang the guest here. The loop only watches the status; a pump has to clear it.
  for (int i = 0; i < 64 && ld(S.flip_status) == 1; i++) host_sleep_ms(1);
  return 0;
}
TW_HLE_MAIN(cellGcmSetWaitFlip, cellGcmSetWaitFlip);
TW_HLE_MAIN(cellGcmSetWaitFlipUnsafe, cellGcmSetWaitFlip);
// Advances the sequence along with the status, so a completion recorded before the reset no longer
// matches and the pump cannot clear the new waiting state.
uint64_t cellGcmResetFlipStatus(TW_HLE_ARGS) {
  {
    std::lock_guard<host_spinlock> g(S.flip_lock);
    st(S.flip_status, 1u);
    inc(S.flip_request_seq);
  }
  static report_cap cap{12};
  if (flip_dbg.get() && cap.take()) std::fprintf(stderr, "[FLIP] ResetFlipStatus%c", '\n');
  return 0;
}
TW_HLE_MAIN(cellGcmResetFlipStatus, cellGcmResetFlipStatus);
uint64_t cellGcmGetFlipStatus(TW_HLE_ARGS) {
  uint32_t v = ld(S.flip_status);
  static report_cap cap{24};
  if (flip_dbg.get() && cap.take()) std::fprintf(stderr, "[FLIP] GetFlipStatus -> %u (0=DONE 1=WAITING)%c", v, '\n');
  return v;
}
TW_HLE_MAIN(cellGcmGetFlipStatus, cellGcmGetFlipStatus);
uint64_t cellGcmSetFlipStatus(TW_HLE_ARGS) {
  st(S.flip_status, uint32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellGcmSetFlipStatus, cellGcmSetFlipStatus);
uint64_t cellGcmSetFlipCommand(TW_HLE_ARGS) { return lv2_err(gcm_flip(uint32_t(r3), 0)); }
TW_HLE_MAIN(cellGcmSetFlipCommand, cellGcmSetFlipCommand);
uint64_t cellGcmSetFlip(TW_HLE_ARGS) { return lv2_err(gcm_flip(uint32_t(r4), 0)); }
TW_HLE_MAIN(cellGcmSetFlip, cellGcmSetFlip);
uint64_t cellGcmSetFlipImmediate(TW_HLE_ARGS) {
  std::printf("[cellGcmSys] SetFlipImmediate(bufferId=%u)\n", uint32_t(r3));
  return lv2_err(gcm_flip(uint32_t(r3), 0));
}
TW_HLE_MAIN(cellGcmSetFlipImmediate, cellGcmSetFlipImmediate);
// Kind 1 leaves completion to the drain once the word is in the buffer; if it could not be
// inserted, kind 0 arms a direct flip.
uint64_t _cellGcmSetFlipCommand(TW_HLE_ARGS) {
  uint32_t id = uint32_t(r4);
  return lv2_err(gcm_flip(id, gcm_insert_flip_word(uint32_t(r3), id) ? 1 : 0));
}
TW_HLE_MAIN(_cellGcmSetFlipCommand, _cellGcmSetFlipCommand);
uint64_t _cellGcmSetFlipCommandWithWaitLabel(TW_HLE_ARGS) {
  uint32_t ctx = uint32_t(r3), id = uint32_t(r4), index = uint32_t(r5), value = uint32_t(r6);
  if (buffer_ok(id) && ctx && index <= 255 && guest_range_ok(ctx, 16)) {
    uint32_t current = guest_read32(ctx + 8), end = guest_read32(ctx + 4);
    // Asks for 16 bytes more than gcm_insert_flip_word's 0x1008, so that its own room test still
    // passes after the four label words.
    if (uint64_t(current) + 0x1018 <= end && page_mapped(current)) {
      // Two pairs of header and value. index << 4 is the label's byte offset, the same 16-byte
      // spacing flip_with_label_now uses: index 3 gives 0x30.
      const uint32_t words[4] = {0x00040064u, index << 4, 0x00040068u, value};
      for (uint32_t i = 0; i < 4; i++) gcm_store_u32(current + 4 * i, words[i]);
      gcm_store_u32(ctx + 8, current + 16);
      if (gcm_insert_flip_word(ctx, id)) return lv2_err(gcm_flip(id, 1));
      // The insert can still fail, for example when the 16 bytes moved current onto an unmapped
      // page. Putting current back drops the label words from the stream before the direct path
      // below takes over.
      gcm_store_u32(ctx + 8, current);
    }
  }
  return lv2_err(flip_with_label_now(id, index, value));
}
TW_HLE_MAIN(_cellGcmSetFlipCommandWithWaitLabel, _cellGcmSetFlipCommandWithWaitLabel);
uint64_t cellGcmSetFlipCommandWithWaitLabel(TW_HLE_ARGS) {
  return lv2_err(flip_with_label_now(uint32_t(r3), uint32_t(r4), uint32_t(r5)));
}
TW_HLE_MAIN(cellGcmSetFlipCommandWithWaitLabel, cellGcmSetFlipCommandWithWaitLabel);
// Does not go through gcm_flip: the status is set to done at once, and no sequence, armed flag or
// pending mark changes, so no tick has to complete it.
uint64_t cellGcmSetPrepareFlip(TW_HLE_ARGS) {
  uint32_t id = uint32_t(r4);
  std::printf("[cellGcmSys] SetPrepareFlip(bufferId=%u)\n", id);
  if (!buffer_ok(id)) return lv2_err(kBadId);
  st(S.current_buffer, id);
  st(S.flip_status, 0u);
  inc(S.flip_request_count);
  st(S.last_flip_time_ns, gcm_now_ns());
  flip_handler_at_request();
  return 0;
}
TW_HLE_MAIN(cellGcmSetPrepareFlip, cellGcmSetPrepareFlip);
// The index wraps at eight records of 16 bytes: index 9 gives record 1, at offset 16.
uint64_t cellGcmGetDisplayBufferByFlipIndex(TW_HLE_ARGS) { return ctl(kGcmDisplayCopies) + (uint32_t(r3) & 7) * 16; }
TW_HLE_MAIN(cellGcmGetDisplayBufferByFlipIndex, cellGcmGetDisplayBufferByFlipIndex);
uint64_t cellGcmGetLastFlipTime(TW_HLE_ARGS) { return ld(S.last_flip_time_ns); }
TW_HLE_MAIN(cellGcmGetLastFlipTime, cellGcmGetLastFlipTime);
// Counts on read too: a game that polls it sees time pass between two calls.
uint64_t cellGcmGetVBlankCount(TW_HLE_ARGS) { return __atomic_fetch_add(&S.vblank_count, 1u, __ATOMIC_RELAXED); }
TW_HLE_MAIN(cellGcmGetVBlankCount, cellGcmGetVBlankCount);
uint64_t cellGcmSetFlipHandler(TW_HLE_ARGS) {
  std::printf("[cellGcmSys] SetFlipHandler(opd=0x%08X)\n", uint32_t(r3));
  set_handler(S.flip_handler, uint32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellGcmSetFlipHandler, cellGcmSetFlipHandler);
uint64_t cellGcmSetVBlankHandler(TW_HLE_ARGS) {
  std::printf("[cellGcmSys] SetVBlankHandler(opd=0x%08X)\n", uint32_t(r3));
  set_handler(S.vblank_handler, uint32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellGcmSetVBlankHandler, cellGcmSetVBlankHandler);
uint64_t cellGcmSetUserHandler(TW_HLE_ARGS) {
  std::printf("[cellGcmSys] SetUserHandler(opd=0x%08X)\n", uint32_t(r3));
  st(S.user_handler, uint32_t(r3));
  write_handler_mask();
  return 0;
}
TW_HLE_MAIN(cellGcmSetUserHandler, cellGcmSetUserHandler);
// Only records the OPD; gcm_pump_once does not call it and the handler mask has no bit for it.
uint64_t cellGcmSetSecondVHandler(TW_HLE_ARGS) {
  st(S.second_v_handler, uint32_t(r3));
  return uint64_t(std::printf("[cellGcmSys] SetSecondVHandler(opd=0x%08X)\n", uint32_t(r3)));
}
TW_HLE_MAIN(cellGcmSetSecondVHandler, cellGcmSetSecondVHandler);
uint64_t cellGcmSetGraphicsHandler(TW_HLE_ARGS) {
  S.graphics_handler = r3;
  return uint64_t(std::printf("[cellGcmSys] SetGraphicsHandler(%p)\n", reinterpret_cast<void*>(uintptr_t(r3))));
}
TW_HLE_MAIN(cellGcmSetGraphicsHandler, cellGcmSetGraphicsHandler);
uint64_t cellGcmSetQueueHandler(TW_HLE_ARGS) {
  S.queue_handler = r3;
  return uint64_t(std::printf("[cellGcmSys] SetQueueHandler(%p)\n", reinterpret_cast<void*>(uintptr_t(r3))));
}
TW_HLE_MAIN(cellGcmSetQueueHandler, cellGcmSetQueueHandler);
uint64_t cellGcmSetVBlankFrequency(TW_HLE_ARGS) {
  return uint64_t(std::printf("[cellGcmSys] SetVBlankFrequency(%u)\n", uint32_t(r3)));
}
TW_HLE_MAIN(cellGcmSetVBlankFrequency, cellGcmSetVBlankFrequency);
uint64_t cellGcmSetSecondVFrequency(TW_HLE_ARGS) {
  return uint64_t(std::printf("[cellGcmSys] SetSecondVFrequency(%u)\n", uint32_t(r3)));
}
TW_HLE_MAIN(cellGcmSetSecondVFrequency, cellGcmSetSecondVFrequency);
// Stores the command without queuing it, so the user handler does not run; cellGcmQueueUserCommand
// does both.
uint64_t cellGcmSetUserCommand(TW_HLE_ARGS) {
  __atomic_exchange_n(&S.user_command, uint32_t(r3), __ATOMIC_RELAXED);
  return 0;
}
TW_HLE_MAIN(cellGcmSetUserCommand, cellGcmSetUserCommand);
// Queues one command for the user handler. Command 5 is posted as 0x100000005 and reaches the
// handler as 5. There is one slot, so a second command queued before the pump runs replaces the
// first.
uint64_t cellGcmQueueUserCommand(TW_HLE_ARGS) {
  uint32_t v = uint32_t(r3);
  st(S.user_command, v);
  // Non-zero even for command 0.
  S.user_command_pending.store(uint64_t(v) + (uint64_t(1) << 32), std::memory_order_seq_cst);
  // The gate goes up after the command is stored, the same order gcm_signal_pump depends on.
  g_gcm_pump_wanted.store(1, std::memory_order_seq_cst);
  host_event* e = pump_ev.load(std::memory_order_acquire);
  if (e) e->set();
  return e ? 1 : v;
}
TW_HLE_MAIN(cellGcmQueueUserCommand, cellGcmQueueUserCommand);
