// SPURS job chains. Each run of a chain starts one "spurs jc %d" host thread that
// walks the chain's command list itself: each job's binary is matched to a lifted
// image by fingerprint, laid out in a private local store with its input, cache
// data and descriptor, and run to completion on that thread; job guards can hold
// the walk, and each finished job is announced to the queues attached to SPURS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/report.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "kernel/event.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spurs.h"

namespace {
// Neither table gives a row back once it is taken, so these are limits on distinct chains and
// guards for the whole process. Creating a chain or initialising a guard at an address already
// held reuses its row.
constexpr uint32_t kChains = 32, kGuards = 32;
// The descriptor copy starts at 0x3FC00 and may take 1024 bytes, which ends exactly at 0x40000,
// the end of the 256 KB local store. The context takes 0x30 bytes just below it.
constexpr uint32_t kJobContext = 0x3FBC0, kJobDescriptor = 0x3FC00;
// Counts commands since the last job command, not since the start of the list, so a long chain
// that keeps running jobs is not cut off.
constexpr uint32_t kCommandBound = 4096;
// The runner's give-up message spells this out as "20 s", so change both together.
constexpr int64_t kGuardWaitMs = 20000;

// A row with jc 0 is free. Rows fill from the front and a row index stays good for the life of the
// process, which is why a runner is handed only its index.
struct chain_row {
  uint32_t jc;
  uint32_t list;
  uint16_t desc_size;
  uint16_t max_grab;
  // Start requests since registration; used only to limit the start log to the first three.
  uint32_t runs;
  uint32_t running;  // cleared by the walk's end and by Shutdown
  uint32_t walking;  // the runner's own: one runner per chain
};

// A guard opens when received reaches notify. The remaining field mirrors the word the guest sees
// at ea, and both are written under guard_lock.
struct guard_row {
  uint32_t ea;
  uint32_t remaining;
  uint32_t notify;
  // Notifications not yet spent by a pass through the guard; a surplus counts towards the next
  // pass.
  uint32_t received;
  uint32_t auto_reset;
  uint32_t in_use;
};

// The three mutexes cover separate data and no function here holds two of them at once. Keep it
// so, or define an order first.
struct jc_state {
  std::mutex lock;  // the chain rows
  // Shared by all chains and used with lock, so a waiter must recheck its own chain after waking.
  host_condvar ended;
  chain_row rows[kChains] = {};
  std::mutex guard_lock;  // the guard rows
  host_condvar guard_moved;
  guard_row guards[kGuards] = {};
  std::mutex last_lock;
  uint32_t last_chain = 0;
  std::shared_ptr<uint8_t[]> last_ls;
};

jc_state& J() {
  static jc_state* s = new jc_state;  // never destroyed: runners may run at exit
  return *s;
}

using lock = std::unique_lock<std::mutex>;

uint64_t err(uint32_t c) { return lv2_err(c); }
uint32_t u32(uint64_t v) { return uint32_t(v); }
// Rounds up to a multiple of a, which must not be 0: 1500 with 1024 gives 2048, while 0 and exact
// multiples stay as they are.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

bool verbose() { return env_ps3_verbose(); }
const env_cached<bool> sw_no_jobchain{[] { return env_set("PS3_NO_JOBCHAIN"); }};
// When set to a decimal number of 0 or more, replaces the third data word of each completion
// event; a negative number acts as if unset.
const env_cached<int64_t> sw_event_d3{
    [] { return env_str("SPURS_EVENT_D3") ? int64_t(std::strtoll(env_str("SPURS_EVENT_D3"), nullptr, 10)) : -1; }};

// What the last job on this thread left for its completion event.
struct job_record {
  uint32_t mbox;
  uint32_t intr_mbox;
  uint32_t posted;
  uint16_t kind;
};
// One record per runner thread, so chains running side by side cannot mix results. spurs_job_load
// fills it and the next job_done on the same thread uses it up.
thread_local job_record t_job{};

// The context comes from std::aligned_alloc, so it has to go back through std::free and not
// delete.
struct ctx_free {
  void operator()(spu_context* c) const { std::free(c); }
};
// Allocated by a thread's first job, zeroed and reused for each later one, and freed when the
// thread ends.
thread_local std::unique_ptr<spu_context, ctx_free> t_job_ctx;

// Writes the low width bytes of v, highest first, as SPU code expects them: 0x03FBF0 with width 3
// becomes 03 FB F0.
void put_be(uint8_t* ls, uint64_t lsa, uint32_t v, int width) {
  for (int i = 0; i < width; i++) ls[lsa + i] = uint8_t(v >> (8 * (width - 1 - i)));
}

std::string name_or_dash(uint32_t ea) {
  if (!ea || !guest_range_ok(ea, 1)) return "-";
  return guest_read_string(ea, 63);
}

// Prints up to 16 commands in memory order without following jumps, and stops after a zero word or
// at the end of guest memory.
void print_listing(const char* what, uint32_t list) {
  std::fprintf(stderr, "[cellSpurs] %s chain@0x%08X commands:", what, list);
  for (int i = 0; i < 16; i++) {
    uint32_t at = list + 8 * uint32_t(i);
    if (!list || !guest_range_ok(at, 8)) break;
    uint64_t c = guest_read64(at);
    std::fprintf(stderr, "\n    [%2d] 0x%016llX", i, (unsigned long long)c);
    if (!c) {
      std::fprintf(stderr, " (halt/empty)");
      break;
    }
  }
  std::fprintf(stderr, "\n");
}

// Registers jc (the first row that holds it or is free): 0, or "no room" with nothing
// registered when all rows hold others (a chain without a row could never run).
uint64_t register_chain(const char* what, uint32_t jc, uint32_t list, uint16_t desc_size, uint16_t max_grab) {
  jc_state& s = J();
  {
    lock lk(s.lock);
    // Used rows always come before free ones, so an existing entry for jc is met before an empty
    // row. The running and walking flags are left alone, because a runner may still be walking
    // this row.
    for (chain_row& r : s.rows)
      if (r.jc == jc || r.jc == 0) {
        r.jc = jc;
        r.list = list;
        r.desc_size = desc_size;
        r.max_grab = max_grab;
        r.runs = 0;
        return 0;
      }
  }
  std::fprintf(stderr, "[cellSpurs] %s: registry full\n", what);
  return err(kSpursJobErrNoRoom);
}

// The caller must hold guard_lock. Returns the row index, or -1 when the address was never
// initialised as a guard.
int find_guard_locked(uint32_t ea) {
  for (uint32_t i = 0; i < kGuards; i++)
    if (J().guards[i].in_use && J().guards[i].ea == ea) return int(i);
  return -1;
}

// Sends one event per attached queue: the chain address, the job index and a result word. Indexes
// below 1 are sent as 0, so job 0 and the end of the chain (-1) carry the same second word. The
// result word is the job's mailbox value only for kinds 0x105 and 0x106, and only if the job
// posted something.
void job_done(uint32_t chain, int32_t index) {
  int64_t d3 = sw_event_d3.get();
  uint64_t data3 = 0;
  if (d3 >= 0) data3 = uint64_t(d3);
  else if ((t_job.kind == 0x105 || t_job.kind == 0x106) && t_job.posted) data3 = t_job.mbox;
  // Cleared so that a later event without a new job behind it, such as the end event, does not
  // repeat this job's mailbox word.
  t_job.posted = 0;
  uint32_t queues[kSpursAttachMax];
  uint32_t n = spurs_attached_queues(queues);
  uint64_t data2 = index < 1 ? 0 : uint64_t(index);
  // A failed send is only logged; the remaining queues still get their event.
  for (uint32_t i = 0; i < n; i++) {
    uint32_t rc = lv2_event_queue_send(queues[i], 0, chain, data2, data3);
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[cellSpurs] chain 0x%08X job %d done -> event queue %u (data2=%llu rc=%d)\n", chain, index,
                   queues[i], (unsigned long long)data2, int(rc));
  }
}

// SPURS_JOB_DESCDUMP: the first 4 jobs' descriptors; above 1, also what their words
// point to in guest memory.
void desc_dump(uint32_t desc) {
  static const env_cached<uint64_t> level{
      [] { return env_str("SPURS_JOB_DESCDUMP") ? env_c_number("SPURS_JOB_DESCDUMP", 1) : uint64_t(0); }};
  if (!level.get()) return;
  static report_cap cap{4};
  if (!cap.take()) return;
  std::fprintf(stderr, "[spurs-job] descriptor 0x%08X:", desc);
  for (uint32_t off = 0; off < 128 && guest_range_ok(desc + off, 4); off += 4)
    std::fprintf(stderr, "%s%08X", off % 32 ? " " : "\n[spurs-job]   ", guest_read32(desc + off));
  std::fprintf(stderr, "\n");
  if (level.get() < 2) return;
  for (uint32_t off = 0; off < 128 && guest_range_ok(desc + off, 4); off += 4) {
    uint32_t p = guest_read32(desc + off);
    // Small values are taken for plain numbers, not pointers, and skipped.
    if (p < 0x10000 || !guest_range_ok(p, 16)) continue;
    std::fprintf(stderr, "[spurs-job]   user+0x%02X -> 0x%08X:", off, p);
    for (uint32_t i = 0; i < 16; i += 4) std::fprintf(stderr, " %08X", guest_read32(p + i));
    std::fprintf(stderr, "\n");
  }
}

// SPU_JOBPROF: job runs per image id, printed and cleared once per period.
void job_profile(int32_t image, uint64_t ns) {
  static const env_cached<uint64_t> period{
      [] { return env_str("SPU_JOBPROF") ? env_c_number("SPU_JOBPROF", 0) : uint64_t(0); }};
  if (!period.get()) return;
  // Runner threads of different chains share these totals.
  static std::mutex lock;
  static uint32_t count[64];
  static uint64_t total_ns[64];
  static int64_t last = 0;
  std::lock_guard<std::mutex> g(lock);
  // Ids that differ by a multiple of 64 share a slot and are printed under the low six bits: image
  // 70 is counted and shown as 6.
  uint32_t b = uint32_t(image) & 63;
  count[b] += 1;
  total_ns[b] += ns;
  int64_t now = host_perf_counter();
  // The first job only starts the clock. The period is checked when a job finishes, so an idle
  // system prints nothing.
  if (!last) last = now;
  if (now - last < int64_t(period.get()) * host_perf_frequency()) return;
  last = now;
  for (uint32_t i = 0; i < 64; i++) {
    if (!count[i]) continue;
    std::fprintf(stderr, "[jobprof] image=%u n=%u total=%.2fs avg=%.2fms\n", i, count[i], total_ns[i] / 1e9,
                 total_ns[i] / 1e6 / count[i]);
    count[i] = 0;
    total_ns[i] = 0;
  }
}

// SPURS_JOB_DUMP: the descriptor's user words before and after the run, and how the
// job ended.
bool job_dump_on() {
  static const env_cached<bool> on{[] { return env_set("SPURS_JOB_DUMP"); }};
  return on.get();
}
void user_words(uint32_t desc, const char* when) {
  std::fprintf(stderr, "[spurs-job] job 0x%08X user words %s:", desc, when);
  for (uint32_t off = 0x30; off < 0x80 && guest_range_ok(desc + off, 4); off += 4)
    std::fprintf(stderr, " %08X", guest_read32(desc + off));
  std::fprintf(stderr, "\n");
}

// SPURS_JOB_LSWORD=image:lsa (lsa in hexadecimal): for the first 3 runs of that image,
// the finished local store's word at lsa and every other address that holds it.
void ls_word_report(int32_t image, const uint8_t* ls) {
  // Packs the setting into one word: image id in the upper 32 bits, bit 31 as the "set" mark, and
  // the word-aligned address in the low 18 bits. "5:3000" becomes 0x0000000580003000. The mark
  // keeps image 0 at address 0 apart from no setting.
  static const env_cached<uint64_t> cfg{[] {
    const char* v = env_str("SPURS_JOB_LSWORD");
    const char* colon = v ? std::strchr(v, ':') : nullptr;
    if (!colon) return uint64_t(0);
    uint64_t img = uint32_t(std::strtol(v, nullptr, 10));
    uint64_t lsa = std::strtoul(colon + 1, nullptr, 16) & 0x3FFFC;
    return img << 32 | 0x80000000u | lsa;
  }};
  uint64_t c = cfg.get();
  if (!(c & 0x80000000u) || int32_t(c >> 32) != image) return;
  static report_cap cap{3};
  if (!cap.take()) return;
  auto word = [&](uint32_t a) {
    return uint32_t(ls[a]) << 24 | uint32_t(ls[a + 1]) << 16 | uint32_t(ls[a + 2]) << 8 | ls[a + 3];
  };
  uint32_t lsa = uint32_t(c & 0x3FFFC), v = word(lsa);
  std::fprintf(stderr, "[spurs-job] image %d LS[0x%05X] = 0x%08X; also at:", image, lsa, v);
  uint32_t shown = 0;
  // Looks at aligned words only and lists at most 64 matches.
  for (uint32_t a = 0; a < kSpuLsSize && shown < 64; a += 4)
    if (a != lsa && word(a) == v) {
      std::fprintf(stderr, " 0x%05X", a);
      shown++;
    }
  std::fprintf(stderr, "\n");
}

// Returns the newest unread word without removing it. The ring has 64 slots, so the index wraps:
// head 62 with 4 entries gives (62 + 4 - 1) & 63 = 1. An empty fifo gives 0, the same as a posted
// 0.
uint32_t last_word(const spu_fifo& f) {
  uint32_t n = spu_fifo_count(&f);
  return n ? f.ring[(f.head + n - 1) & 63] : 0;
}
}  // namespace

// ---- jobs ----

int spurs_job_load(spu_fn entry, int32_t image, uint32_t desc, uint32_t desc_size) {
  // Builds the job's local store from its descriptor, runs it to the end on the calling thread and
  // records its results. Returns -1 if the job could not be set up, otherwise 0 however the job
  // ended. The 0x50 bytes checked here cover the fixed fields read below, up to the word at 0x4C.
  if (!entry || !desc || !guest_range_ok(desc, 0x50)) return -1;
  // The size is in 16-byte units; 16384 of them are 256 KB, the whole local store.
  uint32_t units = guest_read16(desc + 0x08);
  if (units < 1 || units > 16384) {
    std::fprintf(stderr, "[spurs-job] job 0x%08X: bad sizeBinary=%u -- not run\n", desc, units * 16);
    return -1;
  }
  uint32_t bin_size = units * 16;
  uint32_t bin = guest_read32(desc + 0x04) & ~1u;
  if (!guest_range_ok(bin, bin_size)) {
    std::fprintf(stderr, "[spurs-job] job 0x%08X: binary 0x%08X+%u outside guest memory -- not run\n", desc, bin,
                 bin_size);
    return -1;
  }
  // Allocated here and not on the stack, since the context holds the full local store.
  if (!t_job_ctx)
    t_job_ctx.reset(static_cast<spu_context*>(std::aligned_alloc(alignof(spu_context), sizeof(spu_context))));
  spu_context* ctx = t_job_ctx.get();
  if (!ctx) return -1;
  // The job's own local store is the context's: a job context is no raw SPU.
  std::memset(static_cast<void*>(ctx), 0, sizeof(spu_context));
  // Has to follow the memset, which also cleared this pointer.
  ctx->ls_ptr = ctx->ls;
  uint8_t* ls = ctx->ls;
  guest_read_bytes(bin, ls, bin_size);

  // Every region is computed in 64 bits: guest sizes must not wrap past the LS end.
  uint64_t io = round_up(bin_size, 1024) % 0x100000;
  // Each region starts where the previous one ends, rounded up to 1 KB. A 5000-byte binary puts io
  // at 0x1400; 3000 bytes of input put out at 0x2000; 100 bytes of output put scratch at 0x2400.
  uint64_t out = io + round_up(guest_read32(desc + 0x14), 1024);
  uint64_t scratch = out + round_up(guest_read32(desc + 0x18), 1024);
  uint16_t stack_units = guest_read16(desc + 0x1C);
  // A stack size of 0 means the default of 8 KB.
  uint64_t stack = stack_units ? uint64_t(stack_units) * 16 : 0x2000;
  uint64_t scratch_size = uint64_t(guest_read16(desc + 0x1E)) * 16;
  // Scratch and stack share one block, with the stack growing down from its top. With scratch at
  // 0x2400, no scratch bytes and the default stack, stack_top is 0x4400.
  uint64_t stack_top = scratch + round_up(scratch_size + stack, 1024);
  uint32_t dma_bytes = guest_read16(desc + 0x0A);
  // List entries are 8 bytes and a partial last one is ignored: 20 bytes give 2 entries.
  uint32_t n_dma = dma_bytes / 8;
  uint32_t cache_bytes = guest_read32(desc + 0x24);
  uint64_t cache_list = uint64_t(desc) + 0x30 + dma_bytes;

  uint32_t cache_ls[4] = {};
  uint32_t n_cache = 0;
  uint64_t next = stack_top;
  bool stopped = false;
  // Loads up to four cache buffers above stack_top. n_cache counts the entries the descriptor
  // declares, while a buffer that was not loaded keeps address 0 in cache_ls, so the job can tell
  // the two apart.
  for (uint32_t k = 0; k < 4; k++) {
    if (cache_bytes < 8 * (k + 1)) break;
    n_cache = k + 1;
    uint64_t ent = cache_list + 8 * k;
    // Goes on instead of leaving the loop, so that n_cache still counts the entries after one that
    // did not fit.
    if (stopped || !guest_range_ok(ent, 8)) continue;
    uint32_t size = guest_read32(uint32_t(ent)), ea = guest_read32(uint32_t(ent) + 4);
    if (!size || !ea) continue;
    // The first buffer that would pass the end of the local store also stops all later ones, even
    // smaller ones that would fit.
    if (next + size > kSpuLsSize) {
      stopped = true;
      continue;
    }
    if (!guest_range_ok(ea, size)) continue;  // answered like an absent entry
    guest_read_bytes(ea, ls + next, size);
    cache_ls[k] = uint32_t(next);
    next += round_up(size, 1024);
  }

  uint64_t at = io;
  uint32_t used = 0;
  // Gathers the input list into one area from io on. Each piece starts on a 16-byte boundary, so a
  // 20-byte piece takes 32 bytes; an empty or unreadable entry takes no room and the next piece
  // moves up.
  for (uint32_t i = 0; i < n_dma; i++) {
    uint32_t ent = desc + 0x30 + 8 * i;
    if (!guest_range_ok(ent, 8)) break;
    uint32_t size = guest_read16(ent + 2) & 0x7FFF, ea = guest_read32(ent + 4);
    if (!size || !ea) continue;
    if (at + size > kSpuLsSize) break;
    if (!guest_range_ok(ea, size)) continue;  // answered like an absent entry
    guest_read_bytes(ea, ls + at, size);
    at += round_up(size, 16);
    used++;
  }
  // Only a warning: the job still runs, and the context and descriptor written next replace
  // whatever a region put at those addresses.
  if (next > kJobContext)
    std::fprintf(stderr, "[spurs-job] job 0x%08X: WARNING regions reach 0x%llX, past the context at 0x%X\n", desc,
                 (unsigned long long)next, kJobContext);

  // An unknown descriptor size copies 256 bytes, and larger sizes are cut to the 1024 that fit
  // before the end of the local store.
  uint32_t copy = desc_size ? (desc_size < 1024 ? desc_size : 1024) : 256;
  // If the full copy would leave guest memory, the 0x50 bytes already checked at the top are still
  // delivered.
  if (!guest_read_bytes(desc, ls + kJobDescriptor, copy)) guest_read_bytes(desc, ls + kJobDescriptor, 0x50);
  // Tests the loaded image for a start-up code marker; jobs with it get an extra context address
  // and some preset words in their image.
  bool crt = std::memcmp(ls + 0x30, "JOBCRT Ver13", 12) == 0;
  uint8_t* c = ls + kJobContext;
  // Fills the context whose address the job gets in register 3. Multi-byte fields go through
  // put_be because SPU code reads memory as big-endian.
  put_be(c, 0x00, uint32_t(io), 4);
  for (int k = 0; k < 4; k++) put_be(c, 0x04 + 4 * k, cache_ls[k], 4);
  // The descriptor size in 128-byte units sits in the upper four bits: 256 bytes give 0x20 and the
  // maximum of 1024 gives 0x80.
  c[0x14] = uint8_t((copy / 128) << 4);
  put_be(c, 0x15, crt ? 0x03FBF0 : 0, 3);
  put_be(c, 0x18, n_dma, 2);
  c[0x1A] = 0;
  c[0x1B] = uint8_t(n_cache);
  put_be(c, 0x1C, uint32_t(out), 4);
  put_be(c, 0x20, uint32_t(scratch), 4);
  put_be(c, 0x24, 20, 4);
  put_be(c, 0x28, 0, 4);
  put_be(c, 0x2C, desc, 4);
  if (crt) {
    // These words lie inside the loaded binary, so they can only be set after the binary has been
    // copied in.
    std::memset(ls + 0x170, 0, 0x10);
    std::memset(ls + 0x1C0, 0, 0x0C);
    put_be(ls, 0x1CC, 20, 4);
    std::memset(ls + 0x210, 0, 0x10);
  }
  static report_cap layout{4};
  if (layout.take()) {
    std::fprintf(stderr,
                 "[spurs-job] job 0x%08X: bin 0x%08X+%u -> LS 0 | io=0x%05X(%u, %u dma, %u used) out=0x%05X(%u) "
                 "scratch=0x%05X(%u) stack_top=0x%05X(%u) cache=%u ctx=0x%05X desc=0x%05X(%u)\n",
                 desc, bin, bin_size, uint32_t(io), guest_read32(desc + 0x14), n_dma, used, uint32_t(out),
                 guest_read32(desc + 0x18), uint32_t(scratch), uint32_t(scratch_size), uint32_t(stack_top),
                 uint32_t(stack), n_cache, kJobContext, kJobDescriptor, copy);
    std::fprintf(stderr, "[spurs-job] ENTER r3=%08X r4=%08X r1=%08X entry-fn image=%d\n", kJobContext,
                 kJobDescriptor, uint32_t(stack_top - 32), image);
  }
  ctx->image_id = image;
  ctx->run_state = kSpuRunning;
  // Register 0 is the link register, so a job that returns from its entry function goes to this
  // address.
  ctx->gpr[0][0] = kSpuJobManagerReturn;
  // The stack pointer starts 32 bytes below the top of the stack block.
  ctx->gpr[1][0] = uint32_t(stack_top - 32);
  ctx->gpr[3][0] = kJobContext;
  ctx->gpr[4][0] = kJobDescriptor;
  desc_dump(desc);
  if (job_dump_on()) user_words(desc, "before");
  int64_t t0 = host_perf_counter();
  spu_run_lifted(entry, ctx);
  if (job_dump_on()) {
    user_words(desc, "after");
    std::fprintf(stderr, "[spurs-job] job 0x%08X exit: status=0x%X stop=0x%X pc=0x%05X\n", desc,
                 uint32_t(ctx->run_state), ctx->stop_code, ctx->pc & kSpuLsMask);
  }
  ls_word_report(image, ctx->ls);
  job_profile(image, uint64_t(host_perf_counter() - t0) * 1000000000ull / uint64_t(host_perf_frequency()));

  jc_state& s = J();
  {
    // Readers take their reference under the same lock, so a use count of 1 cannot rise while the
    // buffer is overwritten, and nobody can receive a half-copied local store.
    std::lock_guard<std::mutex> g(s.last_lock);
    // A reader still holding the previous copy keeps it; this job gets a new one.
    if (!s.last_ls || s.last_ls.use_count() > 1) s.last_ls = std::make_shared<uint8_t[]>(kSpuLsSize);
    std::memcpy(s.last_ls.get(), ctx->ls, kSpuLsSize);
  }
  // The mailboxes are read before the context is released below.
  t_job.mbox = last_word(ctx->out_mbox);
  t_job.intr_mbox = last_word(ctx->out_intr_mbox);
  t_job.posted = (t_job.mbox | t_job.intr_mbox) != 0;
  static const env_cached<bool> sw_mbox{[] { return env_set("SPURS_JOB_MBOX"); }};
  if (t_job.posted && sw_mbox.get()) {
    static report_cap cap{16};
    if (cap.take())
      std::fprintf(stderr, "[spurs-job] job 0x%08X posted mbox=0x%08X intr=0x%08X\n", desc, t_job.mbox,
                   t_job.intr_mbox);
  }
  // The job's kind is a halfword reached through the pointer at 0x4C. A null or bad pointer gives
  // kind 0, for which job_done sends no mailbox word.
  uint32_t kind_ea = guest_read32(desc + 0x4C);
  t_job.kind = kind_ea && guest_range_ok(kind_ea, 2) ? guest_read16(kind_ea) : 0;
  spu_ctx_release(ctx);
  return 0;
}

// Returns 1 when a lifted image matched the binary, even if loading the job then failed, and 0
// when none did.
int spurs_job_dispatch(const uint8_t* bytes, uint32_t size, uint32_t desc, uint32_t desc_size) {
  if (!bytes || !size) return 0;
  uint64_t fp = spu_fingerprint_cached(bytes, size);
  int32_t image = 0;
  if (spu_fn entry = spu_workload_lookup(fp, &image)) {
    if (verbose())
      std::fprintf(stderr, "[spurs-job] dispatch HIT fp=0x%016llX image=%d job=0x%08X\n", (unsigned long long)fp,
                   image, desc);
    int rc = spurs_job_load(entry, image, desc, desc_size);
    if (verbose()) std::fprintf(stderr, "[spurs-job] job 0x%08X RETURNED rc=%d\n", desc, rc);
    return 1;
  }
  static std::atomic<uint64_t> misses{0};
  uint64_t n = misses.fetch_add(1) + 1;
  // Logs the first 32 misses and then one in 100000, since a chain may retry the same unknown job
  // without end.
  if (n <= 32 || n % 100000 == 0)
    std::fprintf(stderr, "[spurs-job] dispatch MISS fp=0x%016llX size=%u job=0x%08X (#%llu)\n",
                 (unsigned long long)fp, size, desc, (unsigned long long)n);
  spu_workload_miss("SPURS job", fp, size, desc);
  const char* dir = env_str("SPU_DUMP_MISS");
  if (dir && *dir) {
    static std::mutex dump_lock;
    static uint64_t dumped[64];
    static uint32_t ndumped = 0;
    std::lock_guard<std::mutex> g(dump_lock);
    bool seen = false;
    // Each distinct binary is written once, up to 64 per process. The fingerprint is noted before
    // the file is opened, so a failed write is not tried again. The lock is held throughout to
    // keep two runners from writing the same file.
    for (uint32_t i = 0; i < ndumped; i++) seen |= dumped[i] == fp;
    if (!seen && ndumped < 64) {
      dumped[ndumped++] = fp;
      char path[512];
      std::snprintf(path, sizeof path, "%s/spujob_%016llX_%u.bin", dir, (unsigned long long)fp, size);
      if (std::FILE* f = std::fopen(path, "wb")) {
        std::fwrite(bytes, 1, size, f);
        std::fclose(f);
        std::fprintf(stderr, "[spurs-job] dumped -> %s\n", path);
      }
    }
  }
  return 0;
}

// Hands out a reference, not a copy of the bytes. While the caller keeps it, the next finished job
// sees a use count above 1 and allocates a new buffer.
std::shared_ptr<const uint8_t[]> spurs_job_last_ls(uint32_t address) {
  jc_state& s = J();
  std::lock_guard<std::mutex> g(s.last_lock);
  // Address 0 is refused first because last_chain is also 0 before the first job.
  if (!address || address != s.last_chain || !s.last_ls) return nullptr;
  return s.last_ls;
}

// ---- the runner ----

namespace {
// The job command: its completion event is sent whether or not it ran.
void run_job(const chain_row& row, uint32_t desc, int32_t jobs) {
  jc_state& s = J();
  {
    std::lock_guard<std::mutex> g(s.last_lock);
    s.last_chain = row.jc;
  }
  if (!guest_range_ok(desc, 0x50)) {
    static report_cap cap{4};
    if (cap.take())
      std::fprintf(stderr, "[cellSpurs]   job[%d]: descriptor 0x%08X outside guest memory -- skipped\n", jobs, desc);
    return;
  }
  uint32_t ea = guest_read32(desc + 0x04);
  uint32_t size = uint32_t(guest_read16(desc + 0x08)) * 16;
  static report_cap head{8};
  if (head.take()) {
    std::fprintf(stderr, "[cellSpurs]   job[%d] @0x%08X eaBinary=0x%08X size=%u type=0x%02X hdr:", jobs, desc, ea, size,
                 guest_read8(desc + 0x2C));
    for (uint32_t i = 0; i < 48; i += 4) std::fprintf(stderr, " %08X", guest_read32(desc + i));
    std::fprintf(stderr, "\n");
  }
  // The low three bits of the binary's address are dropped before its bytes are located.
  uint32_t at = ea & ~7u;
  if (ea <= 0x0FFFFFFF && at && size && guest_range_ok(at, size)) {
    // The binary is fingerprinted in place in guest memory; spurs_job_load makes the only copy.
    spurs_job_dispatch(guest_host_ptr(at), size, desc, row.desc_size);
  } else {
    static report_cap cap{4};
    if (cap.take())
      std::fprintf(stderr, "[cellSpurs]   job[%d]: implausible binary (ea=0x%08X size=%u) -- skipped\n", jobs, ea,
                   size);
  }
}

// Waits for the guard; false when it stayed closed for the whole wait.
bool guard_wait(uint32_t ea, bool* known) {
  // An address that was never initialised as a guard counts as open, and known tells the caller
  // which case it was.
  jc_state& s = J();
  lock lk(s.guard_lock);
  int i = find_guard_locked(ea);
  *known = i >= 0;
  if (i < 0) return true;
  // Fixed once, before the loop, so that wake-ups meant for other guards do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardWaitMs);
  for (;;) {
    // Looked up again on each turn, because the wait gives up the lock and the guard may have been
    // initialised anew meanwhile.
    i = find_guard_locked(ea);
    if (i < 0) return true;
    guard_row& g = s.guards[i];
    if (g.received >= g.notify) {
      // Spends only what this pass needs: with notify 2 and received 3, one notification is left
      // for the next pass. Without auto_reset, notify becomes 0 and each later wait passes at
      // once.
      g.received -= g.notify;
      if (!g.auto_reset) g.notify = 0;  // open from now on
      g.remaining = g.notify;
      guest_write32(ea, g.remaining);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    s.guard_moved.wait(lk, left.count());
  }
}

// Walks one chain from its first command to its end, running its jobs in turn. arg is the row
// index itself, not a pointer.
void runner(void* arg) {
  uint32_t idx = uint32_t(uintptr_t(arg));
  jc_state& s = J();
  if (const char* d = env_str("SPURS_JC_DELAY"); d && *d) host_sleep_ms(uint32_t(std::strtoul(d, nullptr, 10)));
  chain_row row;
  {
    lock lk(s.lock);
    // Works from a copy, so creating the chain again during the walk does not move the walker to
    // another list. Only desc_size is read afresh before each job.
    row = s.rows[idx];
  }
  uint32_t pc = row.list;
  uint32_t saved = 0;
  bool has_saved = false;
  int32_t jobs = 0;
  uint32_t c = 0;
  for (;;) {
    if (!guest_range_ok(pc, 8)) {
      std::fprintf(stderr, "[cellSpurs] chain 0x%08X: command at 0x%08X outside guest memory -- chain ends\n", row.jc,
                   pc);
      break;
    }
    // Only the low 32 bits of the 8-byte command are decoded. Its low three or seven bits select
    // the action and the rest is an address.
    uint32_t cmd = uint32_t(guest_read64(pc));
    uint32_t low3 = cmd & 7, low7 = cmd & 0x7F;
    // With the low three bits clear, the command is itself the address of a job descriptor.
    if (cmd != 0 && low3 == 0) {
      {
        lock lk(s.lock);
        row.desc_size = s.rows[idx].desc_size;
      }
      run_job(row, cmd, jobs);
      job_done(row.jc, jobs);
      jobs++;
      c = 0;
      pc += 8;
    } else if (cmd != 0 && (low3 == 1 || low3 == 3)) {
      // A jump: 0x00200101 continues at 0x00200100.
      pc = cmd & ~7u;
    } else if (cmd != 0 && low3 == 4) {
      // A call. There is a single return slot, so a second call before the return replaces the
      // first return address.
      saved = pc + 8;
      has_saved = true;
      pc = cmd & ~7u;
    } else if (cmd != 0 && low7 == 0x07) {
      std::fprintf(stderr, "[cellSpurs] chain 0x%08X: ABORT\n", row.jc);
      break;
    } else if (cmd != 0 && low7 == 0x0F) {
      bool known = false;
      // Guard addresses are 128-byte aligned, which leaves seven bits for the command: 0x0030008F
      // waits on the guard at 0x00300080.
      if (!guard_wait(cmd & ~0x7Fu, &known)) {
        std::fprintf(stderr, "[cellSpurs] guard 0x%08X still closed after 20 s -- chain gives up\n", cmd & ~0x7Fu);
        break;
      }
      pc += 8;
    } else if (cmd != 0 && low7 == 0x77) {
      // A return with no call before it ends the chain.
      if (!has_saved) break;
      pc = saved;
      has_saved = false;
    } else if (cmd != 0 && low7 == 0x7F) {
      std::fprintf(stderr, "[cellSpurs] chain 0x%08X: END after %d job(s)\n", row.jc, jobs);
      // The last job is announced a second time before the end event. After three jobs the queues
      // see 0, 1, 2, then 2 again, then 0 for the end.
      if (jobs > 0) job_done(row.jc, jobs - 1);
      break;
    } else {
      // Everything else, a zero command included, is stepped over. A list without an end command
      // is stopped by the bound below or by the end of guest memory.
      pc += 8;
    }
    // Stops lists that jump in a circle without reaching a job, which would otherwise keep the
    // thread busy for ever.
    if (c >= kCommandBound) {
      std::fprintf(stderr, "[cellSpurs] chain 0x%08X: 4096 commands with no job run after %d job(s) -- malformed?\n",
                   row.jc, jobs);
      break;
    }
    c++;
  }
  // The end event is queued before a joiner can return.
  job_done(row.jc, -1);
  // Both flags drop in one step under the lock: a start request either finds the runner still
  // walking or starts a new one.
  lock lk(s.lock);
  s.rows[idx].running = 0;
  s.rows[idx].walking = 0;
  s.ended.notify_all();
}

void jobchain_start(uint32_t jc, const char* name) {
  jc_state& s = J();
  lock lk(s.lock);
  int idx = -1;
  // Address 0 marks free rows, so it must not match here.
  for (uint32_t i = 0; i < kChains && idx < 0; i++)
    if (s.rows[i].jc == jc && jc) idx = int(i);
  if (idx < 0) {
    lk.unlock();
    std::fprintf(stderr, "[cellSpurs] %s(jc=0x%08X) -- UNKNOWN chain (no Create seen)\n", name, jc);
    return;
  }
  chain_row& r = s.rows[idx];
  r.runs += 1;
  uint32_t run = r.runs, list = r.list;
  if (run <= 3) {
    // Printing is done without the lock. The reference r stays good because rows never move or get
    // freed, but the row's flags must be read only after locking again.
    lk.unlock();
    std::fprintf(stderr, "[cellSpurs] %s(jc=0x%08X) run#%d entry=0x%08X\n", name, jc, int(run), list);
    print_listing(name, list);
    lk.lock();
  }
  // Leaves running as it was, so a join does not wait for a walk that was never started.
  if (sw_no_jobchain.get() || !list) return;
  if (r.walking) {
    // Matters after a shutdown has cleared running during the walk: a later join waits again for
    // the runner to finish.
    r.running = 1;  // the runner that walks the chain serves this request
    return;
  }
  char desc[32];
  std::snprintf(desc, sizeof desc, "spurs jc %d", idx);
  // Set before the thread starts and with the lock held. The new runner needs that lock to copy
  // its row, so it cannot finish and clear the flags first.
  r.walking = r.running = 1;
  host_thread* t = host_thread_start(runner, reinterpret_cast<void*>(uintptr_t(idx)), 1u << 20, desc);
  if (!t) {
    // Undone so that a join does not wait for a missing runner and a later start can try again.
    r.walking = r.running = 0;
    return;
  }
  // No one joins the host thread; the end of a walk is signalled through ended.
  host_thread_detach(t);
}
}  // namespace

// ---- handlers ----

uint64_t _cellSpursJobChainAttributeInitialize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                               uint64_t r8, uint64_t r9, uint64_t r10) {
  uint32_t attr = u32(r5), list = u32(r6), table = u32(r9);
  if (!attr || !guest_range_ok(attr, 0x38)) return err(kSpursJobErrNull);
  // Fills the attribute block that cellSpursCreateJobChainWithAttribute reads back: the list at
  // 0x08, the descriptor size at 0x0C and the grab limit at 0x0E.
  guest_write32(attr + 0x00, u32(r3));
  guest_write32(attr + 0x04, u32(r4));
  guest_write32(attr + 0x08, list);
  guest_write16(attr + 0x0C, uint16_t(r7));
  guest_write16(attr + 0x0E, uint16_t(r8));
  // A null or unreadable priority table is stored as eight zero bytes.
  uint8_t prio[8] = {};
  if (table && guest_range_ok(table, 8)) guest_read_bytes(table, prio, 8);
  guest_write_bytes(attr + 0x10, prio, 8);
  guest_write32(attr + 0x18, u32(r10));
  // This also clears the name pointer at 0x34, so the name must be set after this call.
  for (uint32_t off = 0x1C; off < 0x38; off += 4) guest_write32(attr + off, 0);
  std::fprintf(stderr,
               "[cellSpurs] _JobChainAttributeInitialize(attr=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u maxCont=%u)\n",
               attr, list, unsigned(uint16_t(r7)), unsigned(uint16_t(r8)), u32(r10));
  return 0;
}
TW_HLE_MAIN(_cellSpursJobChainAttributeInitialize, _cellSpursJobChainAttributeInitialize);

uint64_t cellSpursJobChainAttributeSetName(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
  uint32_t attr = u32(r3);
  if (!attr || !guest_range_ok(attr, 0x38)) return err(kSpursJobErrNull);
  // Only the pointer is stored. The string is read again when the chain is created, so it has to
  // stay in place until then.
  guest_write32(attr + 0x34, u32(r4));
  std::fprintf(stderr, "[cellSpurs] JobChainAttributeSetName(attr=0x%08X, \"%s\")\n", attr,
               name_or_dash(u32(r4)).c_str());
  return 0;
}
TW_HLE_MAIN(cellSpursJobChainAttributeSetName, cellSpursJobChainAttributeSetName);

uint64_t cellSpursCreateJobChainWithAttribute(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
  uint32_t jc = u32(r4), attr = u32(r5);
  // The SPURS address in r3 is only checked for null; chains are kept by their own address alone.
  if (!u32(r3) || !jc || !attr || !guest_range_ok(attr, 0x38)) return err(kSpursJobErrNull);
  uint32_t list = guest_read32(attr + 0x08);
  uint16_t desc_size = guest_read16(attr + 0x0C), max_grab = guest_read16(attr + 0x0E);
  std::fprintf(stderr,
               "[cellSpurs] CreateJobChainWithAttribute(jc=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u name=\"%s\")\n", jc,
               list, desc_size, max_grab, name_or_dash(guest_read32(attr + 0x34)).c_str());
  static report_cap raw{3}, suppressed{1};
  // The first three calls dump the block, the fourth says that dumps stop, and later ones add
  // nothing.
  if (raw.take()) {
    std::fprintf(stderr, "[cellSpurs] CreateJobChainWA attr=0x%08X raw:", attr);
    for (uint32_t i = 0; i < 0x38; i += 4) std::fprintf(stderr, " %08X", guest_read32(attr + i));
    std::fprintf(stderr, "\n");
    print_listing("CreateJobChainWithAttribute", list);
  } else if (suppressed.take()) {
    std::fprintf(stderr, "[cellSpurs] CreateJobChainWA raw dumps suppressed from here\n");
  }
  return register_chain("CreateJobChainWithAttribute", jc, list, desc_size, max_grab);
}
TW_HLE_MAIN(cellSpursCreateJobChainWithAttribute, cellSpursCreateJobChainWithAttribute);

uint64_t cellSpursCreateJobChain(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t, uint64_t r9,
                                 uint64_t r10) {
  // Takes the same values as the attribute form straight from registers, so there is no block to
  // check.
  uint32_t jc = u32(r4), list = u32(r5);
  if (!jc) return err(kSpursJobErrNull);
  static report_cap cap{3};
  if (cap.take()) {
    std::fprintf(stderr,
                 "[cellSpurs] CreateJobChain(jc=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u maxCont=%u autoReq=%u)\n", jc,
                 list, unsigned(uint16_t(r6)), unsigned(uint16_t(r7)), u32(r9), u32(r10));
    print_listing("CreateJobChain", list);
  }
  return register_chain("CreateJobChain", jc, list, uint16_t(r6), uint16_t(r7));
}
TW_HLE_MAIN(cellSpursCreateJobChain, cellSpursCreateJobChain);

uint64_t cellSpursRunJobChain(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // The guest gets 0 even for an unknown chain; that case appears only in the log.
  jobchain_start(u32(r3), "RunJobChain");
  return 0;
}
TW_HLE_MAIN(cellSpursRunJobChain, cellSpursRunJobChain);

uint64_t cellSpursKickJobChain(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  jobchain_start(u32(r3), "KickJobChain");
  return 0;
}
TW_HLE_MAIN(cellSpursKickJobChain, cellSpursKickJobChain);

uint64_t cellSpursShutdownJobChain(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t jc = u32(r3);
  static report_cap cap{8};
  if (cap.take()) std::fprintf(stderr, "[cellSpurs] ShutdownJobChain(jc=0x%08X)\n", jc);
  jc_state& s = J();
  // Lets joiners go without stopping the walk. The walking flag stays set, so a new start during
  // that time does not create a second runner for the chain.
  lock lk(s.lock);
  for (chain_row& r : s.rows)
    if (jc && r.jc == jc) r.running = 0;
  s.ended.notify_all();
  return 0;
}
TW_HLE_MAIN(cellSpursShutdownJobChain, cellSpursShutdownJobChain);

uint64_t cellSpursJoinJobChain(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t jc = u32(r3);
  static report_cap cap{8};
  if (cap.take()) std::fprintf(stderr, "[cellSpurs] JoinJobChain(jc=0x%08X)\n", jc);
  jc_state& s = J();
  lock lk(s.lock);
  // Rechecked after each wake-up, since ended also signals other chains. An unknown or idle chain
  // is not running, so the join returns at once.
  auto any_running = [&] {
    for (const chain_row& r : s.rows)
      if (jc && r.jc == jc && r.running) return true;
    return false;
  };
  while (any_running()) s.ended.wait(lk, -1);
  return 0;
}
TW_HLE_MAIN(cellSpursJoinJobChain, cellSpursJoinJobChain);

uint64_t cellSpursJobChainGetError(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  static report_cap cap{8};
  if (cap.take()) std::fprintf(stderr, "[cellSpurs] JobChainGetError(jc=0x%08X)\n", u32(r3));
  // Chain failures are not recorded, so the reported error is 0 for any chain.
  guest_ptr<uint32_t>(r4).put(0);
  return 0;
}
TW_HLE_MAIN(cellSpursJobChainGetError, cellSpursJobChainGetError);

uint64_t cellSpursJobGuardInitialize(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t r7, uint64_t, uint64_t,
                                     uint64_t) {
  uint32_t chain = u32(r3), guard = u32(r4), count = u32(r5), auto_reset = u32(r7);
  if (!guard || !guest_range_ok(guard, 4)) return err(kSpursJobErrNull);
  jc_state& s = J();
  {
    lock lk(s.guard_lock);
    // An existing row for this address is preferred to a free one, so initialising a guard again
    // drops its old counts instead of adding a duplicate.
    int i = find_guard_locked(guard);
    for (uint32_t k = 0; k < kGuards && i < 0; k++)
      if (!s.guards[k].in_use) i = int(k);
    if (i < 0) return err(kSpursJobErrNoRoom);
    // With a count of 0 the guard is open from the start, since 0 received already meets 0 needed.
    s.guards[i] = {guard, count, count, 0, auto_reset, 1};
    guest_write32(guard, count);
    // A runner already waiting on this address must compare against the new counts.
    s.guard_moved.notify_all();
  }
  std::fprintf(stderr, "[cellSpurs] JobGuardInitialize(guard=0x%08X chain=0x%08X notify=%u autoReset=%u)\n", guard,
               chain, count, auto_reset);
  return 0;
}
TW_HLE_MAIN(cellSpursJobGuardInitialize, cellSpursJobGuardInitialize);

uint64_t cellSpursJobGuardNotify(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t guard = u32(r3);
  jc_state& s = J();
  uint32_t remaining;
  {
    lock lk(s.guard_lock);
    int i = find_guard_locked(guard);
    if (i < 0) {
      lk.unlock();
      std::fprintf(stderr, "[cellSpurs] JobGuardNotify(0x%08X) -- unknown guard\n", guard);
      return err(kSpursJobErrInval);
    }
    guard_row& g = s.guards[i];
    g.received += 1;
    // The comparison keeps the unsigned subtraction from wrapping once more notifications arrive
    // than needed. With a count of 2, calls leave 1, 0 and then 0 again, while received goes on
    // counting.
    g.remaining = g.notify > g.received ? g.notify - g.received : 0;
    remaining = g.remaining;
    guest_write32(guard, remaining);
    // One condition variable serves all guards, so every waiter has to wake and check its own.
    s.guard_moved.notify_all();
  }
  static report_cap cap{8};
  if (cap.take()) std::fprintf(stderr, "[cellSpurs] JobGuardNotify(0x%08X) -> %u remaining\n", guard, remaining);
  return 0;
}
TW_HLE_MAIN(cellSpursJobGuardNotify, cellSpursJobGuardNotify);

uint64_t cellSpursJobGuardReset(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t guard = u32(r3);
  jc_state& s = J();
  // The same lock as for notifications and waits, so the row's remaining count and the guest's
  // word change together.
  lock lk(s.guard_lock);
  int i = find_guard_locked(guard);
  if (i < 0) return err(kSpursJobErrInval);
  guard_row& g = s.guards[i];
  g.remaining = g.notify;
  guest_write32(guard, g.remaining);
  s.guard_moved.notify_all();
  return 0;
}
TW_HLE_MAIN(cellSpursJobGuardReset, cellSpursJobGuardReset);
