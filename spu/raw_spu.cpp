// Raw SPUs: the slots and their windows, the problem-state registers, proxy DMA,
// run control and the "raw spu" host thread, image import and load, and the
// outbound interrupt mailbox delivery.
#include "spu/raw_spu.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/report.h"
#include "core/tsan_racy.h"
#include "host/file.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "spu/raw_spu_state.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spu_services.h"

// Turns PPU accesses to the register windows into work on a host-side spu_context. A store arrives
// in raw_spu_mmio_write after it has reached guest memory, and there it copies DMA data, queues a
// mailbox or signal value, or starts or stops a run. A start picks a lifted function from the
// imported image, from a fingerprint of proxy-loaded code or from the last run, then hands the
// context to a detached host thread. The slot's running flag marks that ownership, raw_spu_lock
// guards the image and region data, and raw_spu_refresh publishes the status words to the window
// from both sides.
raw_spu_slot raw_spu_slots[kRawSpuCount];
std::mutex raw_spu_lock;

namespace {

constexpr size_t kRawSpuStack = 1u << 20;
constexpr size_t kRawSpuFaultStack = 0x40000;
// Bounds the extent worked out from a guest header, so a garbage header cannot make the import
// read an arbitrary amount.
constexpr uint32_t kMaxImageExtent = 0x100000;
constexpr uint32_t kMaxImageSegments = 32;

// The image the next start of any raw SPU takes (under raw_spu_lock).
struct pending_image {
  // Null when there is nothing to take: the import found no match, or a start has consumed it.
  // Only fn is cleared then, so entry still serves as the fallback pc of later starts.
  spu_fn fn;
  int32_t image;
  uint32_t entry;
};
pending_image raw_spu_pending_image;

using delivery_fn = void (*)(uint32_t, uint32_t, uint32_t, uint32_t);
// The hook that was installed before ours. It is atomic because deliveries read it without
// raw_spu_lock.
std::atomic<delivery_fn> g_prev_delivery{nullptr};

const env_cached<bool> sw_dbg{[] { return env_set("SPU_RAW_DBG"); }};
// Reports allowed for each raw SPU; 0 turns them off.
const env_cached<uint32_t> sw_mbox_chain{[] { return uint32_t(env_c_number("SPU_MBOX_CHAIN", 0)); }};
// Signal stores between two statistics lines. Unset gives 0, which is off; set to a number below 1
// gives 256.
const env_cached<uint32_t> sw_sigstat{[] {
  if (!env_set("SPU_SIGSTAT")) return uint32_t(0);
  int64_t n = int64_t(env_c_number("SPU_SIGSTAT", 0));
  return uint32_t(n < 1 ? 256 : n);
}};

uint32_t ppu_lr() { return ppu_tb.current ? uint32_t(ppu_tb.current->lr) : 0; }

// Local store is the start of the window in guest memory itself, so the PPU's plain accesses and
// the SPU work on the same bytes.
uint8_t* ls_of(uint32_t n) { return guest_host_ptr(raw_spu_window(n)); }

// The acquire pairs with the release store in run_start: whoever sees a pointer also sees the
// memory behind it zeroed.
spu_context* ctx_of(uint32_t n) { return raw_spu_slots[n].ctx.load(std::memory_order_acquire); }

// SPU_Status is the run state, 8 during a channel wait included. Generated code
// writes it with plain stores on the SPU's thread; the PPU's read may see either
// side of a change, as on the console.
uint32_t status_of(const spu_context* ctx) {
  racy_scope r;
  return uint32_t(__atomic_load_n(&ctx->run_state, __ATOMIC_RELAXED));
}

// One copy between two guest ranges that were checked (they may overlap).
void guest_copy(uint32_t dst, uint32_t src, uint32_t n) {
  if (!n) return;
  // The whole source is read before the first byte is written, which is what makes overlapping
  // ranges come out right.
  std::vector<uint8_t> buf(n);
  spu_guest_copy(buf.data(), guest_host_ptr(src), n);
  guest_write_bytes(dst, buf.data(), n);
}

// The sum is taken in 64 bits so that a huge size cannot wrap into range. A range that ends
// exactly at the end of local store passes.
bool ls_range_ok(uint32_t lsa, uint64_t n) { return uint64_t(lsa) + n <= kSpuLsSize; }

// Joins a GET to the region that ends where it starts, so that a program loaded in consecutive
// pieces is fingerprinted as one. For example, 0x4000 bytes at 0x3000 and then 0x4000 at 0x7000
// give the single region 0x3000..0xB000.
void note_region(raw_spu_slot& s, uint32_t start, uint32_t size) {
  if (!size) return;
  std::lock_guard<std::mutex> g(raw_spu_lock);
  for (uint32_t i = 0; i < s.region_count; i++)
    if (s.regions[i].end == start) {
      s.regions[i].end = start + size;
      return;
    }
  // With the table full, a range that extends no region is not noted; its bytes are in local store
  // all the same.
  if (s.region_count < kRawSpuRegions) s.regions[s.region_count++] = {start, start + size};
}

// Carries out a proxy command at once, on the PPU thread that stored it. The parameters come from
// the window, where the earlier stores to the other MFC registers left them.
void proxy_dma(uint32_t n, uint32_t cmd) {
  raw_spu_slot& s = raw_spu_slots[n];
  uint32_t w = raw_spu_window(n);
  uint32_t lsa = guest_read32(w + kRawMfcLsa) & kSpuLsMask;
  uint32_t eal = guest_read32(w + kRawMfcEal);
  // The size is the upper half of the word: 0x40000003 means 0x4000 bytes, and the low half is not
  // used.
  uint32_t size = guest_read32(w + kRawMfcSizeTag) >> 16;
  // A transfer past the end of local store is cut, not wrapped: 0x4000 bytes at 0x3F000 become
  // 0x1000.
  if (!ls_range_ok(lsa, size)) size = kSpuLsSize - lsa;
  // Bit 0x40 selects GET (into local store) and is tested first; 0x20 alone is PUT. Commands with
  // neither bit copy nothing.
  if (cmd & 0x60) {
    if (!guest_range_ok(eal, size)) {
      static report_cap cap{16};
      if (cap.take())
        std::fprintf(stderr, "[spu-raw] spu%u proxy %s of 0x%X bytes at guest 0x%08X leaves guest memory: dropped\n", n,
                     (cmd & 0x40) ? "GET" : "PUT", size, eal);
    } else if (cmd & 0x40) {
      guest_copy(w + lsa, eal, size);
      // Only GETs are noted, since they are what can bring in code for the next start to identify.
      note_region(s, lsa, size);
    } else {
      guest_copy(eal, w + lsa, size);
    }
    if (sw_dbg.get())
      std::fprintf(stderr, "[spu-raw] spu%u proxy %s ls=0x%05X ea=0x%08X size=0x%X\n", n, (cmd & 0x40) ? "GET" : "PUT",
                   lsa, eal, size);
  }
  // The command word reads back as 0 whether the transfer was made or dropped.
  guest_write32(w + kRawMfcCmd, 0);
}

void in_mbox_chain_report(uint32_t n, uint32_t value) {
  uint32_t limit = sw_mbox_chain.get();
  // The limit is tested first, so the counter stays untouched while the switch is off.
  if (!limit || raw_spu_slots[n].mbox_chain_reports.fetch_add(1, std::memory_order_relaxed) >= limit) return;
  char chain[300];
  ppu_backtrace_text(chain);
  std::fprintf(stderr, "[spu-raw] spu%u in_mbox <- 0x%08X lr=0x%08X chain:%s\n", n, value, ppu_lr(), chain);
}

void signal_store(uint32_t n, int reg, uint32_t value) {
  raw_spu_slot& s = raw_spu_slots[n];
  if (spu_context* ctx = ctx_of(n)) {
    // The value is queued before the wake, so that an SPU waiting on the channel finds it when it
    // looks again.
    spu_fifo_push(reg == 0 ? &ctx->snr1 : &ctx->snr2, value);
    spu_ctx_wake(ctx);
  }
  if (uint32_t every = sw_sigstat.get()) {
    s.sig_last[reg].store(value, std::memory_order_relaxed);
    s.sig_stores[reg].fetch_add(1, std::memory_order_relaxed);
    uint64_t n1 = s.sig_stores[0].load(std::memory_order_relaxed), n2 = s.sig_stores[1].load(std::memory_order_relaxed);
    // Both registers count towards the interval: with 256, a line appears when the two totals
    // together reach 256, 512 and so on.
    if ((n1 + n2) % every == 0)
      std::fprintf(stderr, "[spu-raw] spu%u signals: snr1 %" PRIu64 " (last 0x%08X) snr2 %" PRIu64 " (last 0x%08X)\n", n,
                   n1, s.sig_last[0].load(std::memory_order_relaxed), n2, s.sig_last[1].load(std::memory_order_relaxed));
  }
}

void raw_spu_thread(void* arg);

// Handles a store of 1 to RunCntl on the PPU thread. It chooses the function first, then claims
// the slot through running, rebuilds the context from zero and starts the thread. From the claim
// on, each failure path must give running back, or the slot could not start again.
void run_start(uint32_t n) {
  raw_spu_slot& s = raw_spu_slots[n];
  uint32_t w = raw_spu_window(n);
  spu_fn fn;
  int32_t image;
  uint32_t pending_entry;
  raw_spu_region regions[kRawSpuRegions];
  uint32_t region_count;
  spu_fn previous;
  {
    // Taking the image and clearing it under one lock means that two starts cannot both use it.
    // The region list is copied and emptied in the same step, so the next start sees only the GETs
    // made after this one.
    std::lock_guard<std::mutex> g(raw_spu_lock);
    fn = raw_spu_pending_image.fn;
    image = raw_spu_pending_image.image;
    pending_entry = raw_spu_pending_image.entry;
    raw_spu_pending_image.fn = nullptr;
    region_count = s.region_count;
    std::memcpy(regions, s.regions, sizeof regions);
    s.region_count = 0;
    previous = s.entry_fn;
  }
  // Instructions are 4 bytes long, so the low two bits are dropped: 0x3003 gives 0x3000.
  uint32_t npc = guest_read32(w + kRawNpc) & kSpuLsMask & ~3u;
  bool again = false;  // the last start's entry, on the context's image
  if (!fn) {
    const char* dump_dir = env_str("SPU_RAW_DUMP_DIR");
    // No imported image is waiting, so the proxy-loaded code is identified by its bytes. The loop
    // goes through all the regions to log and dump them, but the first match supplies the
    // function.
    for (uint32_t i = 0; i < region_count; i++) {
      const raw_spu_region& r = regions[i];
      const uint8_t* bytes = ls_of(n) + r.start;
      uint64_t fp = spu_program_fingerprint(bytes, r.end - r.start);
      int32_t found_image = 0;
      spu_fn found = spu_workload_lookup(fp, &found_image);
      std::fprintf(stderr, "[spu-raw] spu%u proxy-loaded LS 0x%05X..0x%05X fp=0x%016llX npc=0x%05X -> %s%s\n", n,
                   r.start, r.end, (unsigned long long)fp, npc, found ? "lifted entry registered" : "no match", "");
      if (!found && dump_dir) {
        char path[1200];
        std::snprintf(path, sizeof path, "%s/rawspu_%016llX_%05X.bin", dump_dir, (unsigned long long)fp, r.start);
        host_write_file(path, bytes, r.end - r.start);
        std::fprintf(stderr, "[spu-raw] dumped -> %s\n", path);
      }
      if (found && !fn) {
        fn = found;
        image = found_image;
      }
    }
    // A plain restart reuses the last function, but only if nothing was loaded since. Newly loaded
    // code that matched nothing must not run as the old program.
    if (!fn && region_count == 0 && previous) {
      fn = previous;
      again = true;
    }
    if (!fn) {
      std::fprintf(stderr,
                   "[spu-raw] spu%u run requested but no lifted image is registered -- the SPU cannot run. Lift the "
                   "image and register it.\n",
                   n);
      std::fflush(stderr);
      return;
    }
  }
  uint32_t idle = 0;
  // Claims the context. While another run holds it, the context must not be zeroed, so the request
  // goes no further.
  if (!s.running.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
    std::fprintf(stderr, "[spu-raw] spu%u run requested while it is still running: ignored\n", n);
    std::fflush(stderr);
    return;
  }
  spu_context* ctx = ctx_of(n);
  if (!ctx) {
    // Allocated at the slot's first start and kept from then on, so pointers that other threads
    // got from ctx_of stay valid across runs.
    ctx = static_cast<spu_context*>(std::aligned_alloc(alignof(spu_context), sizeof(spu_context)));
    if (!ctx) {
      s.running.store(0, std::memory_order_release);
      return;
    }
    // Zeroed before it is published, because readers may use the pointer at once and
    // spu_ctx_release below is called on a first start too.
    std::memset(static_cast<void*>(ctx), 0, sizeof(spu_context));
    s.ctx.store(ctx, std::memory_order_release);
  }
  // Read once the last run is over: generated code changes the image id as it runs.
  if (again) image = ctx->image_id;
  // The last run left its reservation holder and MFC engine behind it.
  spu_ctx_release(ctx);
  // This also clears stop_request. Left over from an earlier run_stop, it would make the thread
  // report the new run as stopped by RunCntl.
  std::memset(static_cast<void*>(ctx), 0, sizeof(spu_context));
  ctx->ls_ptr = ls_of(n);
  ctx->spu_id = n;
  ctx->image_id = image;
  // Register 1 is the stack pointer in the SPU calling convention; 0x3FFF0 is the last 16-byte
  // slot of the 256 KiB local store.
  ctx->gpr[1][0] = 0x3FFF0;
  // A nonzero NPC wins; otherwise the entry given to the image import is used. With NPC 0 and an
  // import entry of 0x3050 the run starts at 0x3050.
  ctx->pc = npc ? npc : (pending_entry & kSpuLsMask);
  {
    std::lock_guard<std::mutex> g(raw_spu_lock);
    // The thread receives only the slot number and picks the function up from here, so this must
    // precede the thread's start.
    s.entry_fn = fn;
  }
  // Set before the thread exists, so that a PPU that polls SPU_Status right after the store
  // already sees a running SPU.
  __atomic_store_n(&ctx->run_state, kSpuRunning, __ATOMIC_RELEASE);
  spu_channel_block_all.store(1, std::memory_order_release);
  const uint8_t* ls = ctx->ls_ptr;
  uint32_t nonzero = 0;
  // A cheap check that something was loaded. It samples the first byte of each 64-byte line,
  // 0x40000 / 64 = 4096 samples, so a line that merely begins with 0 is not counted.
  for (uint32_t line = 0; line < kSpuLsSize; line += 64) nonzero += ls[line] != 0;
  const uint8_t* at = ls + ctx->pc;
  std::fprintf(stderr,
               "[spu-raw] spu%u START pc=0x%05X ls=guest:0x%08X image=%d  LS[0..7]=%02X%02X%02X%02X%02X%02X%02X%02X  "
               "entry=%02X%02X%02X%02X  nonzero lines=%u/4096\n",
               n, ctx->pc, w, ctx->image_id, ls[0], ls[1], ls[2], ls[3], ls[4], ls[5], ls[6], ls[7], at[0], at[1],
               at[2], at[3], nonzero);
  std::fflush(stderr);
  host_thread* t = host_thread_start(raw_spu_thread, reinterpret_cast<void*>(uintptr_t(n)), kRawSpuStack, "raw spu");
  if (!t) {
    s.running.store(0, std::memory_order_release);
    return;
  }
  // Nothing waits for the thread: running says when it is done with the context.
  host_thread_detach(t);
}

// Asks the SPU to stop and blocks the calling PPU thread until it has, for up to 20000 sleeps of 1
// ms, or about 20 seconds. No lock is held meanwhile; the SPU's thread takes words_lock on its way
// out.
void run_stop(uint32_t n) {
  raw_spu_slot& s = raw_spu_slots[n];
  spu_context* ctx = ctx_of(n);
  if (!ctx || !s.running.load(std::memory_order_acquire)) return;
  // The request is stored before the wake, so that a woken SPU sees it.
  __atomic_store_n(&ctx->stop_request, 1u, __ATOMIC_RELEASE);
  spu_ctx_wake(ctx);
  for (int i = 0; i < 20000 && s.running.load(std::memory_order_acquire); i++) {
    host_sleep_ms(1);
    // Woken again on each pass, because the SPU may have entered another channel wait since the
    // last wake.
    spu_ctx_wake(ctx);
  }
  if (s.running.load(std::memory_order_acquire)) {
    std::fprintf(stderr,
                 "[spu-raw] spu%u did not stop on RunCntl = 0 (pc=0x%05X): it is not reaching a channel operation\n", n,
                 __atomic_load_n(&ctx->pc, __ATOMIC_RELAXED) & kSpuLsMask);
    std::fflush(stderr);
    return;
  }
  // The thread stores this state itself when it sees the request. If the program ended just before
  // that, it left a normal stop status, which is replaced here.
  __atomic_store_n(&ctx->run_state, kSpuStopRequested, __ATOMIC_RELEASE);
  raw_spu_refresh(n);
}

// Body of the host thread for one run. Whatever the way out, the final status and the release of
// the context come before running is cleared: from that moment a new run_start may zero the
// context under this thread.
void raw_spu_thread(void* arg) {
  uint32_t n = uint32_t(reinterpret_cast<uintptr_t>(arg));
  raw_spu_slot& s = raw_spu_slots[n];
  host_thread_fault_stack(kRawSpuFaultStack);
  spu_context* ctx = ctx_of(n);
  spu_fn fn;
  {
    std::lock_guard<std::mutex> g(raw_spu_lock);
    fn = s.entry_fn;
  }
  __atomic_store_n(&ctx->run_state, kSpuRunning, __ATOMIC_RELEASE);
  raw_spu_refresh(n);
  int halted = spu_run_lifted(fn, ctx);
  // A stop asked for by the PPU has no stop code to report and raises no interrupt status.
  if (__atomic_load_n(&ctx->stop_request, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&ctx->run_state, kSpuStopRequested, __ATOMIC_RELEASE);
    raw_spu_refresh(n);
    std::fprintf(stderr, "[spu-raw] spu%u stopped by RunCntl at pc=0x%05X\n", n, ctx->pc & kSpuLsMask);
    std::fflush(stderr);
    spu_ctx_release(ctx);
    s.running.store(0, std::memory_order_release);
    return;
  }
  // The stop code goes into the upper half of the status: code 0x101 gives 0x01010000 with the
  // stopped bits below it.
  __atomic_store_n(&ctx->run_state, int32_t(ctx->stop_code << 16 | kSpuStopped), __ATOMIC_RELEASE);
  std::fprintf(stderr,
               "[spu-raw] spu%u stopped: halted=%d pc=0x%05X lr=0x%05X steps=%llu stop_code=0x%X outmbox(n=%u v=0x%08X) "
               "outintr(n=%u v=0x%08X) inmbox(n=%u)\n",
               n, halted, ctx->pc & kSpuLsMask, ctx->gpr[0][0] & kSpuLsMask, (unsigned long long)ctx->steps,
               ctx->stop_code, spu_fifo_count(&ctx->out_mbox), spu_fifo_front(&ctx->out_mbox),
               spu_fifo_count(&ctx->out_intr_mbox), spu_fifo_front(&ctx->out_intr_mbox), spu_fifo_count(&ctx->in_mbox));
  std::fflush(stderr);
  spu_ctx_release(ctx);
  // Set after the run state, so that an interrupt thread that sees the bit reads the final status.
  s.intr_status.fetch_or(kRawIntrStopped, std::memory_order_acq_rel);
  raw_spu_refresh(n);
  s.running.store(0, std::memory_order_release);
}

bool slot_of(uint32_t ea, uint32_t* n, uint32_t* off) {
  // The unsigned subtraction lets one comparison reject both sides: an address below the base
  // wraps to a huge value. 0xE0244024 gives 0x244024, which is SPU 2 and offset 0x44024.
  uint32_t rel = ea - kRawSpuBase;
  if (rel >= kRawSpuCount << 20) return false;
  *n = rel >> 20;
  *off = rel & 0xFFFFF;
  // Offsets below the problem-state area are local store, which is ordinary memory here, so they
  // are not taken as registers.
  return *off >= kRawSpuProblem;
}

}  // namespace

// Packs the outbound count into bits 0-7, the free inbound entries into bits 8-15 and the outbound
// interrupt count into bits 16-23. One outbound value and one of four inbound entries used give
// 0x000301. The clamp keeps a fuller inbound queue from wrapping the subtraction.
uint32_t raw_spu_mbox_stat(const spu_context* ctx) {
  uint32_t in = spu_fifo_count(&ctx->in_mbox);
  return (spu_fifo_count(&ctx->out_mbox) & 0xFF) | (in < 4 ? 4 - in : 0) << 8 |
         (spu_fifo_count(&ctx->out_intr_mbox) & 0xFF) << 16;
}

// Called from PPU threads and from the SPU's own. The values are sampled inside the lock, so a
// slow refresh cannot overwrite newer words with older ones.
void raw_spu_refresh(uint32_t n) {
  spu_context* ctx = ctx_of(n);
  if (!ctx) return;
  raw_spu_slot& s = raw_spu_slots[n];
  uint32_t w = raw_spu_window(n);
  std::lock_guard<host_spinlock> g(s.words_lock);
  guest_write32(w + kRawStatus, status_of(ctx));
  guest_write32(w + kRawMboxStat, raw_spu_mbox_stat(ctx));
  // With the mailbox empty, the word in the window keeps its last value.
  if (spu_fifo_count(&ctx->out_mbox)) guest_write32(w + kRawOutMbox, spu_fifo_front(&ctx->out_mbox));
}

void raw_spu_mmio_write(uint32_t ea, uint32_t value, uint32_t width) {
  uint32_t n, off;
  if (!vm_base || !slot_of(ea, &n, &off)) return;
  if (sw_dbg.get())
    std::fprintf(stderr, "[spu-raw] spu%u store off=0x%05X value=0x%08X width=%u lr=0x%08X\n", n, off, value, width,
                 ppu_lr());
  // Registers without a case need no action: the store has already put them in the window, where
  // proxy_dma and run_start read them.
  switch (off) {
    case kRawMfcCmd: proxy_dma(n, value); break;
    case kRawInMbox:
      if (spu_context* ctx = ctx_of(n)) {
        in_mbox_chain_report(n, value);
        spu_fifo_push(&ctx->in_mbox, value);
        spu_ctx_wake(ctx);
        raw_spu_refresh(n);
      }
      break;
    case kRawRunCntl:
      // Only the exact value 1 starts the SPU; any other value is a stop.
      if (value == 1) run_start(n);
      else run_stop(n);
      break;
    case kRawSigNotify1: signal_store(n, 0, value); break;
    case kRawSigNotify2: signal_store(n, 1, value); break;
    default: break;
  }
}

// Returns true when it supplies the value. False means that the register has no special handling
// or no context yet, and *value is left untouched.
bool raw_spu_mmio_read(uint32_t ea, uint32_t* value) {
  uint32_t n, off;
  if (!vm_base || !slot_of(ea, &n, &off)) return false;
  uint32_t w = raw_spu_window(n);
  if (off == kRawMfcQStatus) {
    *value = 0x80000010;  // queue empty, 16 free entries: proxy commands finish at once
    return true;
  }
  // Proxy commands finish inside the store that issues them, so each tag asked about is complete
  // and the query mask is the answer. Like the queue status, this comes before the context check,
  // because a program may be loaded by DMA before the first start.
  if (off == kRawPrxyTagStatus) {
    *value = guest_read32(w + kRawPrxyQueryMask);
    return true;
  }
  spu_context* ctx = ctx_of(n);
  if (!ctx) return false;
  switch (off) {
    // This load has a side effect: it removes the entry. The refresh then shows the next one and
    // the lower count.
    case kRawOutMbox: {
      *value = spu_fifo_pop(&ctx->out_mbox);
      raw_spu_refresh(n);
      if (sw_dbg.get()) std::fprintf(stderr, "[spu-raw] spu%u out_mbox -> 0x%08X\n", n, *value);
      return true;
    }
    case kRawMboxStat: {
      // Counted per host thread and over all slots, so that a PPU thread stuck polling gets a line
      // every 20 million loads.
      static thread_local uint64_t loads = 0;
      *value = raw_spu_mbox_stat(ctx);
      if (++loads % 20000000 == 0)
        std::fprintf(stderr,
                     "[spu-raw] PPU spinning on spu%u Mbox_Stat: spu pc=0x%05X status=0x%X steps=%llu out=%u in=%u "
                     "lr=0x%08X\n",
                     n, __atomic_load_n(&ctx->pc, __ATOMIC_RELAXED) & kSpuLsMask,
                     status_of(ctx),
                     (unsigned long long)__atomic_load_n(&ctx->steps, __ATOMIC_RELAXED),
                     spu_fifo_count(&ctx->out_mbox), spu_fifo_count(&ctx->in_mbox), ppu_lr());
      return true;
    }
    case kRawStatus: *value = status_of(ctx); return true;
    default: return false;
  }
}

// Identifies an SPU ELF file in guest memory and leaves its lifted function for the next start.
// The 52 bytes checked first are the ELF32 header.
void raw_spu_image_import(uint32_t src, uint32_t entry) {
  if (!vm_base || !guest_range_ok(src, 52)) return;
  // The extent is where the section header table ends: its offset plus entry count times entry
  // size. An offset of 0x2000 with 10 entries of 40 bytes gives 0x2190.
  uint64_t extent = uint64_t(guest_read32(src + 32)) + uint64_t(guest_read16(src + 48)) * guest_read16(src + 46);
  if (extent == 0 || extent > kMaxImageExtent || !guest_range_ok(src, extent)) return;
  const uint8_t* bytes = guest_host_ptr(src);
  if (const char* path = env_str("SPU_RAW_DUMP")) {
    host_write_file(path, bytes, size_t(extent));
    std::fprintf(stderr, "[spu-raw] dumped %u bytes to %s%c", uint32_t(extent), path, '\n');
  }
  uint64_t fp = spu_program_fingerprint(bytes, size_t(extent));
  int32_t image = 0;
  spu_fn fn = spu_workload_lookup(fp, &image);
  {
    std::lock_guard<std::mutex> g(raw_spu_lock);
    // Stored even without a match: the null fn replaces an earlier image, which would otherwise
    // start in place of this one.
    raw_spu_pending_image = {fn, image, entry};
  }
  std::fprintf(stderr, "[spu-raw] image_import src=0x%08X len=%u entry=0x%05X fp=0x%016llX -> %s\n", src,
               uint32_t(extent), entry, (unsigned long long)fp,
               fn ? "lifted entry registered" : "NO LIFTED IMAGE (SPU will not run)");
  std::fflush(stderr);
}

// Copies the segments of an image descriptor into local store and sets NPC. The arguments come in
// gpr 3 (SPU) and gpr 4 (descriptor), and gpr 3 takes the result. These copies are not noted as
// regions, so run_start does not fingerprint them.
void sys_raw_spu_image_load(ppu_context* ctx) {
  uint32_t n = uint32_t(ctx->gpr[3]), img = uint32_t(ctx->gpr[4]);
  if (!vm_base || !img || n >= kRawSpuCount || !guest_range_ok(img, 16)) {
    ctx->gpr[3] = lv2_err(CELL_EINVAL);
    return;
  }
  uint32_t w = raw_spu_window(n);
  uint32_t entry = guest_read32(img + 4), list = guest_read32(img + 8);
  int32_t count = int32_t(guest_read32(img + 12));
  // The count comes from the guest: a negative one means no segments, and one above 32 is cut to
  // 32.
  uint32_t segments = count < 0 ? 0 : uint32_t(count) < kMaxImageSegments ? uint32_t(count) : kMaxImageSegments;
  uint64_t copied = 0;
  for (uint32_t i = 0; i < segments; i++) {
    // Computed in 64 bits, so that a list near the top of the address space fails the range check
    // instead of wrapping to low memory.
    uint64_t rec = uint64_t(list) + 24ull * i;
    if (!guest_range_ok(rec, 24)) break;
    uint32_t r = uint32_t(rec);
    uint32_t type = guest_read32(r), start = guest_read32(r + 4) & kSpuLsMask;
    uint32_t size = guest_read32(r + 8), source = guest_read32(r + 20);
    uint32_t length = ls_range_ok(start, size) ? size : kSpuLsSize - start;
    // Type 1 is copied from guest memory and type 2 is filled with zeros; other types are passed
    // over.
    if (type == 1 && source) {
      if (!guest_range_ok(source, length)) {
        static report_cap cap{16};
        if (cap.take())
          std::fprintf(stderr, "[spu-raw] image_load spu%u: segment %u source 0x%08X+0x%X leaves guest memory: skipped\n",
                       n, i, source, length);
        continue;
      }
      guest_copy(w + start, source, length);
      copied += length;
    } else if (type == 2) {
      guest_fill(w + start, 0, length);
    }
  }
  // run_start takes its start address from this word.
  guest_write32(w + kRawNpc, entry);
  std::fprintf(stderr, "[spu-raw] image_load spu%u: %u segments, %u bytes into LS, NPC=0x%05X\n", n, uint32_t(count),
               uint32_t(copied), entry);
  std::fflush(stderr);
  ctx->gpr[3] = 0;
}
TW_HLE_RAW_GEN(sys_raw_spu_image_load, sys_raw_spu_image_load);

void sys_spu_image_close(ppu_context* ctx) { ctx->gpr[3] = 0; }
TW_HLE_RAW_GEN(sys_spu_image_close, sys_spu_image_close);

void raw_spu_mbox_delivery(uint32_t group, uint32_t spu, uint32_t flag, uint32_t value) {
  // SPU numbers repeat across groups and SPURS contexts carry 0: only a value from
  // the raw SPU's own context is its interrupt.
  const spu_context* from = spu_delivering_ctx();
  if (spu < kRawSpuCount && raw_spu_slots[spu].in_use.load(std::memory_order_acquire) && from &&
      from == ctx_of(spu)) {
    raw_spu_slot& s = raw_spu_slots[spu];
    {
      std::lock_guard<host_spinlock> g(s.words_lock);
      guest_write32(raw_spu_window(spu) + kRawOutMbox, value);
    }
    s.intr_status.fetch_or(kRawIntrMailbox, std::memory_order_acq_rel);
    raw_spu_refresh(spu);
    if (sw_dbg.get()) std::fprintf(stderr, "[spu-raw] spu%u out%s mbox = 0x%08X\n", spu, flag ? "_intr" : "", value);
    return;
  }
  // Values of other SPUs go on to the earlier hook, if there was one.
  if (delivery_fn prev = g_prev_delivery.load(std::memory_order_acquire)) prev(group, spu, flag, value);
}

void raw_spu_chain_delivery() {
  delivery_fn cur = spu_mbox_delivery_hook;
  // Without this check a second create would save our own hook as the previous one, and a
  // forwarded value would recurse without end.
  if (cur == raw_spu_mbox_delivery) return;
  // Saved before ours is installed, so that a delivery through the new hook already finds where to
  // forward.
  g_prev_delivery.store(cur, std::memory_order_release);
  spu_mbox_delivery_hook = raw_spu_mbox_delivery;
}
