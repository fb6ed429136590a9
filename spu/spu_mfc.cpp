// The MFC: DMA between the local store and guest memory, DMA lists with
// stall-and-notify, the repeat detector and the 128-byte atomic reservation unit.
// PUTs of lines that no SPU reserved are copied without the coherence lock; every
// write of a marked line, and every atomic store, happens under it and breaks the
// other holders' reservations of the line.
#include <cstdio>
#include <cstring>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "core/report.h"
#include "core/tsan_racy.h"
#include "host/thread.h"
#include "host/time.h"
#include "spu/spu_import.h"
#include "spu/spu_lockstep.h"
#include "spu/spu_mfc.h"
#include "spu/spu_mfc_trace.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spu_services.h"
#include "spu/spu_thread_state.h"
#include "spu/spurs_hooks.h"

// Channel writes reach spu_mfc_command, which takes the parameters latched in the context, moves
// single commands through spu_mfc_dma and walks lists in spu_mfc_list_stall, one spu_mfc_dma call
// per element. A list that stalls leaves its position in the context, and spu_mfc_list_ack later
// re-enters the same walk. Atomic commands go through spu_mfc_atomic instead, working on the
// reservation in ctx->resv and the line snapshot in mfc_resv_line. Both paths share the commit
// bitmap, the guest store lock and the write hooks. A finished GET also updates the context's
// table of code regions in the local store.
void (*spurs_line_kick_hook)(uint32_t) = nullptr;
std::atomic<uint32_t> spu_cri_work_decoded{0};
uint32_t spu_atom_watch_line = 0;

namespace {
const env_cached<bool> sw_lax{[] { return env_set("SPU_DMA_LAX"); }};
const env_cached<bool> sw_skip_null{[] { return env_set("KSW_SKIP_NULL_DMA"); }};
const env_cached<bool> sw_dsp_image{[] { return env_set("SPU_DSP_IMAGE_EA"); }};
const env_cached<bool> sw_skip_dump{[] { return env_set("SPU_DMA_SKIP_DUMP"); }};
const env_cached<uint32_t> sw_repeat_limit{[] { return uint32_t(env_c_number("SPU_DMA_REPEAT_LIMIT", 256)); }};
const env_cached<uint32_t> sw_repeat_secs{[] { return uint32_t(env_c_number("SPU_DMA_REPEAT_SECS", 30)); }};
const env_cached<uint32_t> sw_repeat_backoff{[] { return uint32_t(env_c_number("SPU_DMA_REPEAT_BACKOFF_MS", 2)); }};
// 0: no lock guard.
const env_cached<uint64_t> sw_lockguard{[] { return env_str("SPU_LOCKGUARD") ? env_hex("SPU_LOCKGUARD", 0) : 0; }};
const env_cached<bool> sw_cri_chain{[] { return env_set("QOWR_CRI_CHAIN"); }};
const env_cached<bool> sw_no_cri_r4{[] { return env_set("QOWR_NO_CRI_R4"); }};
const env_cached<const char*> sw_park_lsdump{[] { return env_nonempty("VESK_PARK_LSDUMP") ? env_str("VESK_PARK_LSDUMP") : nullptr; }};
// Rounded down to the start of its 128-byte line, so 0x300100C5 selects 0x30010080.
const env_cached<uint32_t> sw_atom_ea{
    [] { return env_str("SPU_ATOM_EA") ? uint32_t(env_hex("SPU_ATOM_EA", 0)) & ~127u : 0u; }};

constexpr uint32_t kFail = 0xFFFFFFFFu;

// One bit per 64 KiB granule known to be committed.
uint8_t g_commit_bitmap[65536 / 8];

uint32_t pc_of(const spu_context* ctx) { return ctx->pc & kSpuLsMask; }

// Granule 0x3002 (ea 0x30020000) is bit 2 of byte 0x600. On a miss the granule is committed if
// need be and the bit set, so later calls take the one-load path. Bits are set and never cleared,
// so the cache relies on a committed granule staying committed. Two threads may both miss and both
// ask for the commit.
bool granule_ok(uint32_t g) {
  uint8_t bit = uint8_t(1u << (g & 7));
  if (__atomic_load_n(&g_commit_bitmap[g >> 3], __ATOMIC_RELAXED) & bit) return true;
  uint32_t ea = g << 16;
  if (!guest_is_committed(ea, 0x10000) && !guest_commit_range(ea, 0x10000)) return false;
  __atomic_fetch_or(&g_commit_bitmap[g >> 3], bit, __ATOMIC_RELAXED);
  return true;
}

// The tag is used as a shift count and must be 0 to 31; both callers mask it first.
void engine_complete(spu_mfc_engine* e, uint32_t tag) { __atomic_fetch_or(&e->completed, 1u << tag, __ATOMIC_RELEASE); }
void engine_clear(spu_mfc_engine* e, uint32_t tag) { __atomic_fetch_and(&e->completed, ~(1u << tag), __ATOMIC_RELEASE); }

uint64_t now_ms() { return host_clock_ns() / 1000000; }

// Slows and finally halts an SPU that issues the same (EAL, LSA) endlessly.
void repeat_detect(spu_context* ctx, uint32_t eal, uint32_t lsa) {
  spu_thread_state* ts = spu_ts();
  // The address pair alone identifies a repeat: command, size and tag are not compared. A program
  // that alternates between two addresses therefore starts over at each command and is never
  // slowed.
  if (eal != ts->repeat_eal || lsa != ts->repeat_lsa) {
    if (ts->repeat_streak_ms && spu_mfc_traces_on())
      spu_trace_repeat_streak(ctx, ts->repeat_eal, ts->repeat_lsa, ts->repeat_count + 1, now_ms() - ts->repeat_streak_ms);
    ts->repeat_eal = eal;
    ts->repeat_lsa = lsa;
    ts->repeat_count = 0;
    ts->repeat_streak_ms = 0;
    return;
  }
  uint32_t limit = sw_repeat_limit.get();
  // The first command of a pair leaves the count at 0, so with the default limit of 256 the 257th
  // identical command in a row is the first to pass this test.
  if (++ts->repeat_count < limit) return;
  uint64_t now = now_ms();
  // Zero in repeat_streak_ms means that no streak is being timed, so a clock reading of 0 is
  // stored as 1.
  if (!ts->repeat_streak_ms) ts->repeat_streak_ms = now ? now : 1;
  uint64_t elapsed = now - ts->repeat_streak_ms;
  // Time is measured from the moment the limit was reached, not from the first transfer. With the
  // defaults the thread yields for 2 ms, then sleeps 1 ms per command until 30 s have passed, and
  // after that the SPU is halted.
  if (elapsed < sw_repeat_backoff.get()) {
    host_thread_yield();
  } else if (elapsed < uint64_t(sw_repeat_secs.get()) * 1000) {
    host_sleep_ms(1);
  } else {
    if (spu_mfc_traces_on()) spu_trace_repeat_streak(ctx, eal, lsa, ts->repeat_count + 1, elapsed);
    // The counters belong to the host thread, not to the context, so they are cleared before the
    // halt; otherwise the next run on this thread could inherit a streak that has already expired.
    ts->repeat_count = 0;
    ts->repeat_streak_ms = 0;
    std::fprintf(stderr, "[spu-dma] img=%d pc=0x%05X: %u identical transfers to ea=0x%08X -- halting the SPU\n",
                 ctx->image_id, pc_of(ctx), limit, eal);
    std::fflush(stderr);
    ctx->run_state = kSpuHalted;
    spu_halt(ctx);
  }
}

// Bits 5 and 6 give the direction: 0x20, 0x30 and 0xA0 test as PUT, 0x40 and 0x48 as GET, and 0x80
// as neither.
bool is_put(uint32_t cmd) { return (cmd & 0x60) == 0x20; }
bool is_get(uint32_t cmd) { return (cmd & 0x60) == 0x40; }

void skip_report(spu_context* ctx, uint32_t cmd, uint32_t lsa, uint64_t ea, uint32_t size) {
  static report_cap cap{32};
  static report_cap dump_cap{2};
  if (!cap.take()) return;
  bool mis = size < 9 && (ea & (size - 1)) != 0;
  std::fprintf(stderr,
               "[spu-dma] SKIP %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u%s (EA not committed -- bad/garbage DMA "
               "target)\n",
               is_put(cmd) ? "PUT" : "GET", ctx->image_id, pc_of(ctx), lsa & kSpuLsMask, uint32_t(ea), size,
               mis ? " MISALIGNED" : "");
  if (sw_skip_dump.get() && dump_cap.take()) {
    std::fprintf(stderr, "[spu-dma] LS at 0x%05X:", lsa & kSpuLsMask);
    for (uint32_t i = 0; i < 128; i++) std::fprintf(stderr, " %02X", ctx->ls_ptr[(lsa + i) & kSpuLsMask]);
    std::fprintf(stderr, "\n");
  }
}

// Marked lines are read from the bitmap inline (resv_line_test answers the same).
// Writes the byte range of one line of a PUT ([lo, hi) of the transfer).
struct put_job {
  spu_context* ctx;
  uint32_t ea, size;
  const uint8_t* src;
  void line_copy(uint32_t line) const {
    uint32_t lo = line > ea ? line : ea;
    uint64_t hi = uint64_t(line) + 128 < uint64_t(ea) + size ? uint64_t(line) + 128 : uint64_t(ea) + size;
    spu_guest_copy(guest_host_ptr(lo), src + (lo - ea), uint32_t(hi - lo));
  }
};

// A PUT onto the command word on which the RSX drain is parked: an instant span while
// the span tracer records, and once per process the LS and this thread's last GETs
// to the file VESK_PARK_LSDUMP names.
void park_put(spu_context* ctx, uint32_t ea, uint32_t size) {
  uint32_t park = spu_rsx_park_addr_hook();
  // The subtraction comes after the test for park < ea, so it cannot wrap, and comparing the
  // offset with size avoids computing ea + size in 32 bits.
  if (!park || park < ea || park - ea >= size) return;
  if (ftrace_arm()) {
    uint64_t now = host_clock_ns();
    ftrace_add({now, now, ctx->spu_id, ea, 2, 18});
  }
  const char* path = sw_park_lsdump.get();
  static std::atomic<bool> dumped{false};
  // The path is tested first, so the once-per-process flag is not used up while no dump is wanted.
  // The exchange lets a single thread through, which is why the static buffer below needs no lock.
  if (!path || dumped.exchange(true)) return;
  // The LS, then 64 records {ea, lsa, size, pc} (big-endian words), oldest first.
  static uint32_t gets[64][4];
  std::memset(gets, 0, sizeof gets);
  uint32_t n = spu_trace_recent_gets(gets);
  uint8_t recs[64 * 16];
  for (uint32_t i = 0; i < 64; i++)
    for (uint32_t k = 0; k < 4; k++)
      for (uint32_t b = 0; b < 4; b++) recs[16 * i + 4 * k + b] = uint8_t(gets[i][k] >> (24 - 8 * b));
  std::FILE* f = std::fopen(path, "wb");
  bool ok = f && std::fwrite(ctx->ls_ptr, 1, kSpuLsSize, f) == kSpuLsSize && std::fwrite(recs, 1, sizeof recs, f) == sizeof recs;
  // Buffered data may fail to reach the disk until the close, so a failed fclose also counts as a
  // failed dump.
  if (f) ok = std::fclose(f) == 0 && ok;
  std::fprintf(stderr, "[spu-park] img=%d pc=0x%05X PUT ea=0x%08X size=%u covers the parked RSX word 0x%08X: %s %s (%u GETs)\n",
               ctx->image_id, pc_of(ctx), ea, size, park, ok ? "LS written to" : "cannot write", path, n);
}

// An earlier title's taskset policy module, fetched from the SPURS runtime image.
void cri_chain(spu_context* ctx) {
  // The image number changes even when the r4 injection is switched off. spu_mfc_command calls
  // this before the transfer, so do_get already sees image 23.
  ctx->image_id = 23;
  if (sw_no_cri_r4.get()) return;
  uint32_t spurs = 0, taskset = 0;
  spurs_last_taskset(&spurs, &taskset);
  uint32_t ea = taskset ? taskset : 0x0F000000;
  // Words 0 and 1 of a register form its preferred 64-bit value, so the address goes into word 1
  // with a zero high half.
  ctx->gpr[4][0] = 0;
  ctx->gpr[4][1] = ea;
  ctx->gpr[4][2] = ctx->gpr[4][3] = 0;
  std::fprintf(stderr, "[cri-chain] injected r4 = taskset EA 0x%08X (%s)\n", ea,
               taskset ? "last taskset created" : "none created: default");
}

// Takes one of three routes: no marked line, a plain copy without the lock; one line or a very
// long span, everything under the lock; otherwise the unmarked lines are copied unlocked and the
// marked ones under the lock. The range must already have been checked and size must not be 0, or
// the last-line computation underflows.
void do_put(spu_context* ctx, uint32_t lsa, uint32_t ea, uint32_t size) {
  const uint8_t* src = ctx->ls_ptr + lsa;
  // Has to run before any copy, because it compares the new bytes with what guest memory still
  // holds.
  spu_lock_guard(ctx, ea, src, size, "PUT");
  uint32_t first = ea & ~127u, last = (ea + size - 1) & ~127u;
  uint32_t nlines = (last - first) / 128 + 1;
  bool any = false;
  for (uint32_t i = 0; i < nlines && !any; i++) any = vm_line_marked(first + 128 * i);
  resv_holder* self = &ctx->resv;
  if (!any) {
    spu_guest_copy(guest_host_ptr(ea), src, size);
    // The copy ran without the lock, so another SPU may have reserved a line after the first test
    // and read its old bytes. The second look finds such lines and breaks those reservations;
    // without it a stale reservation could survive the write.
    for (uint32_t i = 0; i < nlines; i++) {
      uint32_t line = first + 128 * i;
      if (!vm_line_marked(line)) continue;
      guest_store_lock();
      resv_notify_spu_write(line, self);
      guest_store_unlock();
    }
  } else if (nlines == 1 || uint64_t(ea) + size - first >= 0x6000) {
    guest_store_lock();
    spu_guest_copy(guest_host_ptr(ea), src, size);
    for (uint32_t i = 0; i < nlines; i++)
      if (vm_line_marked(first + 128 * i)) resv_notify_spu_write(first + 128 * i, self);
    guest_store_unlock();
  } else {
    put_job job{ctx, ea, size, src};
    // Three words hold 192 bits, one per line. The branch above takes spans of 0x6000 bytes (192
    // lines) or more, so i >> 6 stays within 0 to 2.
    uint64_t marked[3] = {0, 0, 0};
    for (uint32_t i = 0; i < nlines; i++) {
      uint32_t line = first + 128 * i;
      if (vm_line_marked(line))
        marked[i >> 6] |= uint64_t(1) << (i & 63);
      else
        job.line_copy(line);
    }
    guest_store_lock();
    for (uint32_t i = 0; i < nlines; i++) {
      uint32_t line = first + 128 * i;
      if (marked[i >> 6] >> (i & 63) & 1) {
        // The copy and the notification happen under one hold of the lock, so a PUTLLC, which
        // compares and stores under the same lock, sees the line either before both or after both.
        job.line_copy(line);
        resv_notify_spu_write(line, self);
      } else if (vm_line_marked(line)) {
        // This line was unmarked in the first pass and its bytes are already in place; it was
        // reserved since then, so it needs the notification but no second copy.
        resv_notify_spu_write(line, self);
      }
    }
    guest_store_unlock();
  }
  if (spu_dma_write_hook) spu_dma_write_hook(ea, size);
  if (spu_rsx_park_addr_hook) park_put(ctx, ea, size);
}

void do_get(spu_context* ctx, uint32_t lsa, uint32_t ea, uint32_t size) {
  // Comes before the null-page test because it replaces ea. When no import has been recorded,
  // first_src is 0, ea stays 0 and the transfer goes on to the next switch.
  if (sw_dsp_image.get() && ea == 0) {
    spu_import_summary last = spu_last_import_get();
    if (last.first_src) {
      static report_cap cap{8};
      if (cap.take())
        std::fprintf(stderr, "[spu-dma] GET from 0 redirected to the last imported image at 0x%08X\n", last.first_src);
      // The redirected source passes the same checks as any source.
      if (uint64_t(last.first_src) + size > 0x100000000ull || !spu_dma_range_accessible(last.first_src, size)) {
        skip_report(ctx, 0x40, lsa, last.first_src, size);
        return;
      }
      ea = last.first_src;
    }
  }
  uint8_t* dst = ctx->ls_ptr + lsa;
  if (sw_skip_null.get() && ea < 0x10000) {
    static report_cap cap{20};
    if (cap.take())
      std::fprintf(stderr, "[spu-dma] GET from 0x%08X (null page) skipped: LS 0x%05X zero-filled (%u bytes)\n", ea,
                   lsa, size);
    std::memset(dst, 0, size);
    return;
  }
  spu_guest_copy(dst, guest_host_ptr(ea), size);
  spu_dma_bind_region(ctx, ea, dst, size);
  if (ctx->image_id == 2 && lsa == 0xC00) spu_trace_job_list_get(ctx, ea, size);
  // The release store follows the copy, so a thread that reads 1 with acquire order also sees the
  // bytes this GET fetched.
  if (ctx->image_id == 22 && size > 256) spu_cri_work_decoded.store(1, std::memory_order_release);
}

uint32_t do_sdcrz(spu_context* ctx, uint64_t ea, uint32_t size) {
  // The 4 GiB test on ea comes first, so the later ea + size cannot wrap in 64 bits. Address and
  // size must both be multiples of 128, which lets the loop below notify whole lines.
  bool ok = ea < 0x100000000ull && !(ea & 127) && size >= 1 && size <= 0x4000 && !(size & 127) &&
            ea + size <= 0x100000000ull && vm_base && spu_dma_range_accessible(ea, size);
  if (!ok) {
    static report_cap cap{64};
    if (cap.take())
      std::fprintf(stderr, "[mfc] REJECTED SDCRZ range: ea=0x%016llX size=%u\n", (unsigned long long)ea, size);
    return kFail;
  }
  uint32_t tag = ctx->mfc_tag_id & 31;
  // The failure code makes spu_mfc_command leave the tag incomplete, so a refused clear is not
  // mistaken for a finished one.
  if (ctx->list_stall_parked & (1u << tag)) {
    static report_cap cap{64};
    if (cap.take()) std::fprintf(stderr, "[mfc] REJECTED SDCRZ behind stalled tag %u\n", tag);
    return kFail;
  }
  uint32_t e = uint32_t(ea);
  guest_store_lock();
  TW_RACY_BEGIN();
  std::memset(guest_host_ptr(e), 0, size);
  TW_RACY_END();
  // Every line is notified without testing its mark first. The zeroing and the notifications share
  // one hold of the lock, as for a marked PUT.
  for (uint32_t off = 0; off < size; off += 128) resv_notify_spu_write(e + off, &ctx->resv);
  guest_store_unlock();
  if (spu_dma_write_hook) spu_dma_write_hook(e, size);
  return 0;
}

void holder_wake(resv_holder* h) {
  // Recovers the context from the address of its embedded resv member, so this must be given only
  // holders that live inside a spu_context.
  spu_ctx_wake(reinterpret_cast<spu_context*>(reinterpret_cast<char*>(h) - offsetof(spu_context, resv)));
}

void atomic_after_store(uint32_t line) {
  spu_task_signal_kick(line);
  if (spurs_line_kick_hook) spurs_line_kick_hook(line);
}
}  // namespace

void spu_guest_copy(void* dst, const void* src, uint32_t n) {
  TW_RACY_BEGIN();
  std::memcpy(dst, src, n);
  TW_RACY_END();
}
bool spu_guest_equal(const void* a, const void* b, uint32_t n) {
  TW_RACY_BEGIN();
  bool eq = std::memcmp(a, b, n) == 0;
  TW_RACY_END();
  return eq;
}

namespace {
// One 128-byte line (the atomic unit): one granule and one page, so one bitmap test
// and one guard test.
bool line_accessible(uint32_t line) {
  uint32_t g = line >> 16;
  bool known = (__atomic_load_n(&g_commit_bitmap[g >> 3], __ATOMIC_RELAXED) >> (g & 7)) & 1;
  return vm_base && (known || granule_ok(g)) && !vm_is_guard_page(line);
}

// The byte comparison of PUTLLC, in eight-byte words.
bool line_equal(const uint8_t* guest, const uint8_t* copy) {
  // Differences are gathered with OR and tested once at the end, so the loop reads the full line
  // whether or not an early word differs.
  uint64_t diff = 0;
  TW_RACY_BEGIN();
  for (int i = 0; i < 128; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, guest + i, 8);
    std::memcpy(&b, copy + i, 8);
    diff |= a ^ b;
  }
  TW_RACY_END();
  return diff == 0;
}
}  // namespace

bool spu_dma_range_accessible(uint64_t ea, uint32_t size) {
  if (!vm_base || !size || ea + size > 0x100000000ull || !guest_range_ok(ea, size)) return false;
  uint32_t g0 = uint32_t(ea >> 16), g1 = uint32_t((ea + size - 1) >> 16);
  // Testing the first and last granule is enough because the transfers here are at most 0x4000
  // bytes and cross at most one 64 KiB boundary: 0x3001F000 with size 0x4000 touches 0x3001 and
  // 0x3002. A size well above 64 KiB would leave middle granules untested.
  if (!granule_ok(g0) || (g1 != g0 && !granule_ok(g1))) return false;
  // Guard pages move as stacks are reused: tested on every transfer.
  for (uint64_t p = ea & ~uint64_t(0xFFF); p < ea + size; p += 0x1000)
    if (vm_is_guard_page(uint32_t(p))) return false;
  return true;
}

// The two kinds of refusal matter to lists. A malformed transfer is dropped and returns 0, so the
// list goes on to its next element; a range or access failure returns kFail and ends the list.
uint32_t spu_mfc_dma(spu_context* ctx, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t cmd) {
  if (cmd == 0x89) return do_sdcrz(ctx, ea, size);
  bool traces = spu_mfc_traces_on();
  if (traces) spu_trace_bad_transfer(ctx, cmd, lsa, ea, size);
  if (!sw_lax.get() &&
      (size == 0 || size > 0x4000 || (size > 15 && (size & 15)) || ((lsa ^ ea) & 0xF) || (is_put(cmd) && ea < 0x10000))) {
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[mfc] REJECTED malformed transfer: img=%d pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X size=%u\n",
                   ctx->image_id, pc_of(ctx), cmd, lsa & kSpuLsMask, uint32_t(ea), size);
    return 0;
  }
  // Reached with a bad size only under the lax switch, which lifts the alignment rules but not the
  // 0x4000 limit.
  if (size == 0 || size > 0x4000) return kFail;
  // A transfer does not wrap at the end of the local store: lsa 0x3FF80 with size 0x100 fails,
  // while 0x80 bytes still fit.
  if ((lsa & kSpuLsMask) + size > kSpuLsSize) return kFail;
  if (ea + size > 0x100000000ull || !spu_dma_range_accessible(ea, size)) {
    skip_report(ctx, cmd, lsa, ea, size);
    return kFail;
  }
  lsa &= kSpuLsMask;
  if (is_put(cmd)) {
    if (traces) spu_trace_before_put(ctx, lsa, uint32_t(ea), size);
    do_put(ctx, lsa, uint32_t(ea), size);
  } else if (is_get(cmd)) {
    do_get(ctx, lsa, uint32_t(ea), size);
  } else {
    return 0;
  }
  if (traces) spu_trace_transfer(ctx, cmd, lsa, uint32_t(ea), size);
  return 0;
}

uint32_t spu_mfc_list_stall(spu_context* ctx, uint32_t a, uint32_t n, uint32_t dest, uint64_t hi, uint32_t cmd,
                            uint32_t tag) {
  const uint8_t* ls = ctx->ls_ptr;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t el = a + 8 * i;
    // Every byte masked: a list at the top of the LS wraps to its start, as the
    // element addresses do.
    uint8_t b[8];
    for (uint32_t k = 0; k < 8; k++) b[k] = ls[(el + k) & kSpuLsMask];
    // An element is eight big-endian bytes: the stall flag in the top bit of byte 0, a 15-bit size
    // in bytes 2 and 3, and the low address word in bytes 4 to 7.
    uint32_t size = uint32_t(b[2] & 0x7F) << 8 | b[3];
    uint32_t eal = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
    if (size) {
      // The low four bits of the local address come from the element's own address, which keeps
      // both sides equally aligned. With dest 0x1000, an 8-byte element at an address ending in 8
      // lands at 0x1008, and the next element starts from 0x1010.
      if (spu_mfc_dma(ctx, (eal & 0xF) | (dest & ~0xFu), hi + eal, size, cmd)) return kFail;
      dest = (dest & ~0xFu) + ((size + 15) & 0xFFF0);
    }
    // Tested after the transfer, so a stalling element has moved its data before the program is
    // notified. A size of 0 moves nothing but can still stall.
    if (b[0] & 0x80) {
      // The resume point is complete before the event is raised and the context woken, since the
      // acknowledgement reads these fields. A stall on the last element saves 0 left, and the
      // resumed walk then ends at once.
      ctx->list_next[tag] = (el + 8) & kSpuLsMask;
      ctx->list_left[tag] = n - i - 1;
      ctx->list_dest[tag] = dest;
      ctx->list_hi[tag] = hi;
      ctx->list_cmd[tag] = cmd;
      ctx->list_stall_parked |= 1u << tag;
      ctx->list_stall_status |= 1u << tag;
      __atomic_fetch_or(&ctx->event_status, kSpuEventStall, __ATOMIC_SEQ_CST);
      if (int d = spu_sn_defer()) spu_irq_defer(ctx, uint32_t(d));
      spu_ctx_wake(ctx);
      static report_cap cap{16};
      if (cap.take())
        std::fprintf(stderr,
                     "[mfc-list] stall tag=%u at element 0x%05X, %u left, dest=0x%05X parked=0x%X status=0x%X\n", tag,
                     el & kSpuLsMask, n - i - 1, dest & kSpuLsMask, ctx->list_stall_parked, ctx->list_stall_status);
      // Parked and finished lists both return 0; callers tell them apart by the tag's bit in
      // list_stall_parked.
      return 0;
    }
  }
  return 0;
}

void spu_mfc_list_ack(spu_mfc_engine* e, spu_context* ctx, uint32_t tag) {
  tag &= 31;
  if (!(ctx->list_stall_parked & (1u << tag))) {
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[mfc-list] StallAck tag=%u but no parked list (parked mask=0x%X)\n", tag,
                   ctx->list_stall_parked);
    return;
  }
  // Cleared before the walk resumes, because a later element may stall again and set the bit anew.
  // The test after the walk then separates a finished list from one parked once more.
  ctx->list_stall_parked &= ~(1u << tag);
  static report_cap cap{16};
  if (cap.take()) {
    uint32_t nx = ctx->list_next[tag];
    std::fprintf(stderr, "[mfc-list] resume tag=%u at element 0x%05X, %u left: %08X %08X %08X %08X\n", tag, nx,
                 ctx->list_left[tag], spu_ls_word(ctx, nx), spu_ls_word(ctx, nx + 4), spu_ls_word(ctx, nx + 8),
                 spu_ls_word(ctx, nx + 12));
  }
  spu_mfc_list_stall(ctx, ctx->list_next[tag], ctx->list_left[tag], ctx->list_dest[tag], ctx->list_hi[tag],
                     ctx->list_cmd[tag], tag);
  if (!(ctx->list_stall_parked & (1u << tag))) engine_complete(e, tag);
}

void spu_mfc_command(spu_mfc_engine* e, spu_context* ctx, uint32_t cmd) {
  uint32_t lsa = ctx->mfc_lsa, eah = ctx->mfc_eah, eal = ctx->mfc_eal, size = ctx->mfc_size;
  uint32_t tag = ctx->mfc_tag_id & 31;
  uint64_t ea = uint64_t(eah) << 32 | eal;
  uint32_t op = cmd & 0xFF;
  if (spu_mfc_traces_on()) spu_trace_command(ctx, op, lsa, ea, size, tag);
  if (ctx->pm_mode) spu_trace_pm_command(ctx, op, lsa, ea, size, tag);
  if (lsa == 0xA00 && eal == 0x30023680 && sw_cri_chain.get()) cri_chain(ctx);
  repeat_detect(ctx, eal, lsa);
  // The tag is marked busy before any data moves. It stays so when a list parks, until the
  // acknowledgement that finishes the list.
  engine_clear(e, tag);
  if (op == 0xC0 || op == 0xC8 || op == 0xCC) {
    engine_complete(e, tag);
    return;
  }
  bool sdcrz_failed = false;
  bool list = (op >= 0x24 && op <= 0x26) || (op >= 0x34 && op <= 0x36) || (op >= 0x44 && op <= 0x46);
  bool single = (op >= 0x20 && op <= 0x22) || (op >= 0x28 && op <= 0x2A) || (op >= 0x30 && op <= 0x32) ||
                (op >= 0xA0 && op <= 0xA2) || (op >= 0x40 && op <= 0x42) || (op >= 0x48 && op <= 0x4A) ||
                op == 0x89 || op == 0x80 || op == 0x81;
  if (list) {
    static report_cap cap{32};
    if (cap.take())
      std::fprintf(stderr, "[mfc-list] cmd=0x%X tag=%u list=0x%05X elements=%u dest=0x%05X eah=0x%08X\n", op, tag,
                   eal & kSpuLsMask, size / 8, lsa & kSpuLsMask, eah);
    // For a list command eal is the local address of the elements and size their length in bytes,
    // so size 0x20 means four elements. Clearing bit 2 turns the list opcode into the matching
    // single one, for example 0x44 into 0x40.
    spu_mfc_list_stall(ctx, eal & kSpuLsMask, size / 8, lsa & kSpuLsMask, uint64_t(eah) << 32, op & ~4u, tag);
  } else if (single) {
    uint32_t r = spu_mfc_dma(ctx, lsa, ea, size, op);
    sdcrz_failed = op == 0x89 && r != 0;
  }
  // The result of the list walk is not used, so a list abandoned at a failed element still
  // completes its tag. A parked list and a failed SDCRZ are the cases that leave it open.
  if (!(ctx->list_stall_parked & (1u << tag)) && !sdcrz_failed) engine_complete(e, tag);
}

static int atomic_unit(spu_context* ctx, uint32_t cmd);

uint32_t spu_atom_ea_switch() { return sw_atom_ea.get(); }

void spu_atom_watch_arm() {
  uint32_t line = sw_atom_ea.get();
  __atomic_store_n(&spu_atom_watch_line, line, __ATOMIC_RELAXED);
  // Through the setter: the folded store bound must follow, or inline PPU stores
  // would keep bypassing the slow path that reports into the line.
  vm_divert_set_spu_atom(line);
}

void spu_mfc_atomic(spu_context* ctx, uint32_t cmd) {
  bool traces = spu_mfc_traces_on();
  if (traces) spu_trace_command(ctx, cmd, ctx->mfc_lsa, ctx->mfc_eal, 128, ctx->mfc_tag_id & 31);
  int why = atomic_unit(ctx, cmd);
  if (traces) spu_trace_atomic(ctx, cmd, ctx->mfc_eal & ~127u, ctx->mfc_lsa & 0x3FF80, ctx->mfc_atomic_status, why);
}

// Answers why a PUTLLC failed (0 stored, 1 no reservation, 2 another line, 3 changed).
static int atomic_unit(spu_context* ctx, uint32_t cmd) {
  uint32_t line = ctx->mfc_eal & ~127u;
  uint8_t* ls_line = ctx->ls_ptr + (ctx->mfc_lsa & 0x3FF80);
  if (!line_accessible(line)) {
    static report_cap cap{16};
    if (cap.take())
      std::fprintf(stderr, "[spu-atomic] cmd=0x%X ea=0x%08X pc=0x%05X img=%d uncommitted -- skipped\n", cmd,
                   ctx->mfc_eal, pc_of(ctx), ctx->image_id);
    // A GETLLAR of an unreachable line gives the program zeros and the usual status 4 but no valid
    // reservation, so a PUTLLC after it cannot store.
    if (cmd == 0xD0) {
      std::memset(ls_line, 0, 128);
      __atomic_store_n(&ctx->resv.resv_valid, 0, __ATOMIC_SEQ_CST);
      __atomic_store_n(&ctx->resv.resv_ea, line, __ATOMIC_RELEASE);
      ctx->mfc_atomic_status = 4;
    } else {
      ctx->mfc_atomic_status = 1;
    }
    return 1;
  }
  uint8_t* guest = guest_host_ptr(line);
  resv_holder* h = &ctx->resv;
  switch (cmd) {
    case 0xD0: {
      spu_lockstep_step(ctx);
      // Filled in on the first GETLLAR of the context, before the holder is entered for a line, so
      // that a writer breaking the reservation can raise the event and wake the waiting thread.
      if (!h->wake) {
        h->event_status = &ctx->event_status;
        h->wake = holder_wake;
      }
      h->image_id = ctx->image_id;
      if (resv_holder_set(h, line)) {
        spu_guest_copy(ls_line, guest, 128);
        // The snapshot is taken from the local copy, not read again from guest memory. PUTLLC thus
        // compares against exactly the bytes the program received, even if the line changed
        // between the two copies.
        std::memcpy(ctx->mfc_resv_line, ls_line, 128);
      } else {
        guest_store_lock();
        resv_holder_register(h, line);
        spu_guest_copy(ls_line, guest, 128);
        std::memcpy(ctx->mfc_resv_line, ls_line, 128);
        // The valid flag drops before the address changes and is raised last, so a reader that
        // acquires the new 1 also sees the new address.
        __atomic_store_n(&h->resv_valid, 0, __ATOMIC_SEQ_CST);
        __atomic_store_n(&h->resv_ea, line, __ATOMIC_RELAXED);
        __atomic_store_n(&h->resv_valid, 1, __ATOMIC_SEQ_CST);
        guest_store_unlock();
      }
      ctx->mfc_atomic_status = 4;
      ctx->mfc_resv_reads += 1;
      spu_thread_state* ts = spu_ts();
      // Counts consecutive GETLLARs of one line on this host thread; another line restarts the
      // count. The report does not interrupt the loop, and spin_reported keeps it from being
      // repeated here.
      if (ts->spin_line != line) {
        ts->spin_line = line;
        ts->spin_count = 0;
      } else if (++ts->spin_count == 4000000 && !ts->spin_reported) {
        ts->spin_reported = 1;
        uint8_t b[16];
        spu_guest_copy(b, guest, 16);
        std::fprintf(stderr,
                     "[spu-spin] img=%d pc=0x%05X lr=0x%05X GETLLAR ea=0x%08X x4M; line: %02X%02X%02X%02X "
                     "%02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X\n",
                     ctx->image_id, pc_of(ctx), ctx->gpr[0][0] & kSpuLsMask, line, b[0], b[1], b[2], b[3], b[4], b[5],
                     b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
      }
      return 0;
    }
    case 0xB4: {
      guest_store_lock();
      // The tests run from cheapest to dearest, and the first that fails gives the reason. The
      // byte comparison also catches a change that did not break the reservation; a line rewritten
      // with the same bytes still passes.
      int why = !__atomic_load_n(&h->resv_valid, __ATOMIC_ACQUIRE)                      ? 1
                : (__atomic_load_n(&h->resv_ea, __ATOMIC_RELAXED) & ~127u) != line ? 2
                : !line_equal(guest, ctx->mfc_resv_line)                            ? 3
                                                                                    : 0;
      bool ok = why == 0;
      if (ok) {
        spu_lock_guard(ctx, line, ls_line, 128, "PUTLLC");
        spu_guest_copy(guest, ls_line, 128);
        // The own reservation goes before the notification, because resv_notify_write is not told
        // which holder to leave out, unlike resv_notify_spu_write.
        __atomic_store_n(&h->resv_valid, 0, __ATOMIC_SEQ_CST);
        resv_notify_write(line);
        ctx->mfc_atomic_status = 0;
      } else {
        ctx->mfc_atomic_status = 1;
      }
      // The reservation is used up whether or not the store succeeded, so a retry has to begin
      // with a new GETLLAR.
      __atomic_store_n(&h->resv_valid, 0, __ATOMIC_SEQ_CST);
      guest_store_unlock();
      // The hooks run after the unlock, so they see the stored line without holding up other
      // writers, and they are skipped when nothing was stored.
      if (ok) {
        if (spu_dma_write_hook) spu_dma_write_hook(line, 128);
        atomic_after_store(line);
      }
      return why;
    }
    case 0xB0:
    case 0xB8: {
      // Stores unconditionally: neither the reservation nor the old contents are examined.
      guest_store_lock();
      spu_lock_guard(ctx, line, ls_line, 128, "PUTLLUC");
      spu_guest_copy(guest, ls_line, 128);
      resv_notify_write(line);
      __atomic_store_n(&h->resv_valid, 0, __ATOMIC_SEQ_CST);
      ctx->mfc_atomic_status = 2;
      guest_store_unlock();
      if (spu_dma_write_hook) spu_dma_write_hook(line, 128);
      atomic_after_store(line);
      return 0;
    }
    default: return 0;
  }
}

void spu_dma_bind_region(spu_context* ctx, uint32_t ea, uint8_t* dest, uint32_t size) {
  uint32_t d = uint32_t(dest - ctx->ls_ptr), end = d + size;
  for (spu_ls_region& r : ctx->ls_regions) {
    if (!r.image_id || !(r.start < end && d < r.start + r.size)) continue;
    // An overlapping GET keeps a region only if it brings the same source bytes to the same place.
    // With a region at 0x3000 from source S, a GET to 0x3400 must come from S+0x400; any other
    // source, or a start below 0x3000, frees it.
    if (d < r.start || r.source + (d - r.start) != ea) {
      if (spu_mfc_traces_on()) spu_trace_region(ctx, "free", r.start, r.size, r.source, r.image_id);
      r = {};
      ctx->region_gen += 1;
    } else if (r.check != 0) {
      // A matching reload may bring changed bytes, so the check goes back to 1, the value a new
      // binding starts with, and the generation moves. A check of 0 is left alone.
      r.check = 1;
      ctx->region_gen += 1;
    }
  }
  // Spares small data GETs the scan over the task rows, unless their source is a known one.
  if (size < 512 && !spu_task_source_known(ea)) return;
  uint32_t rows = spu_task_region_count();
  for (uint32_t i = 0; i < rows; i++) {
    const spu_task_region_row* row = spu_task_region_at(i);
    if (!row || row->source != ea) continue;
    if (uint64_t(d) + row->size > kSpuLsSize) return;
    if (row->ls_base != d) continue;
    spu_ls_region* slot = nullptr;
    for (spu_ls_region& r : ctx->ls_regions)
      if (!r.image_id || r.start == d) {
        slot = &r;
        break;
      }
    if (!slot) {
      static report_cap cap{16};
      if (cap.take()) std::fprintf(stderr, "[spu-ovl] no free resident code span for image %d\n", row->image_id);
      return;
    }
    *slot = {d, row->size, ea, row->image_id, 1, i};
    // The region has the row's size, not that of this GET. For a row of 0x8000 bytes the first
    // 0x4000-byte GET binds it all, and the second, from ea+0x4000 to d+0x4000, passes the overlap
    // test as matching.
    ctx->region_gen += 1;
    if (spu_mfc_traces_on()) spu_trace_region(ctx, "bind", d, row->size, ea, row->image_id);
    return;
  }
}

void spu_lock_guard(spu_context* ctx, uint32_t ea, const uint8_t* src, uint32_t size, const char* label) {
  uint64_t g = sw_lockguard.get();
  // The watched word must lie wholly inside the transfer; one that straddles either end is
  // ignored.
  if (!g || g < ea || g + 4 > uint64_t(ea) + size) return;
  uint8_t oldb[4], newb[4];
  spu_guest_copy(oldb, guest_host_ptr(uint32_t(g)), 4);
  std::memcpy(newb, src + (g - ea), 4);
  uint32_t o1 = uint32_t(oldb[0]) << 8 | oldb[1], o2 = uint32_t(oldb[2]) << 8 | oldb[3];
  uint32_t n1 = uint32_t(newb[0]) << 8 | newb[1], n2 = uint32_t(newb[2]) << 8 | newb[3];
  // Each 16-bit half may stay the same or go up by one, wrapping from FFFF to 0000. 0005/0005 to
  // 0006/0005 is silent, while 0005/0005 to 0008/0005 is reported. The write goes ahead either
  // way.
  auto odd = [](uint32_t o, uint32_t n) { return n != o && n != ((o + 1) & 0xFFFF); };
  if (!odd(o1, n1) && !odd(o2, n2)) return;
  static report_cap cap{32};
  if (cap.take())
    std::fprintf(stderr, "[lockguard] %s img=%d pc=0x%05X ea=0x%08X size=%u: %04X/%04X -> %04X/%04X\n", label,
                 ctx->image_id, pc_of(ctx), ea, size, o1, o2, n1, n2);
}
