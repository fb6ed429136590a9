// Diagnostic traces of the SPU channels and the MFC: counts, watches and dumps for
// finding out what an SPU program does with its channels and its DMA. Output goes
// to standard error; dumps go to the files their switches name.
#include "spu/spu_mfc_trace.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "host/time.h"
#include "spu/spu_context.h"
#include "spu/spu_mfc.h"
#include "spu/spu_runtime.h"
#include "spu/spu_thread_state.h"

namespace {

// An optional number: -1 when the switch is unset.
int64_t opt_hex(const char* name) { return env_str(name) ? int64_t(env_hex(name, 0)) : -1; }
// "start[-end]" in hexadecimal; end defaults to start + def_len.
void hex_range(const char* name, uint64_t def_len, uint32_t* lo, uint32_t* hi) {
  // An unset switch is read as an empty string, so v is never passed to std::string as a null
  // pointer.
  const char* v = env_str(name);
  std::string s = v ? v : "";
  size_t dash = s.find('-');
  // With no dash, find returns npos and substr(0, npos) is the whole text, so the start parses the
  // same way in both forms.
  uint64_t a = std::strtoull(s.substr(0, dash).c_str(), nullptr, 16);
  // The sum is kept in 64 bits so that a start near the top of the address space is clamped and
  // not wrapped: FFF80000 with a default length of 0x100000 gives 0x100080000, stored as
  // 0xFFFFFFFF. The range tests that use the result treat hi as exclusive, so "1000" with length 1
  // covers just the byte at 0x1000.
  uint64_t b = dash == std::string::npos ? a + def_len : std::strtoull(s.substr(dash + 1).c_str(), nullptr, 16);
  *lo = uint32_t(a);
  *hi = uint32_t(b > 0xFFFFFFFFull ? 0xFFFFFFFFull : b);
}

// One snapshot of the switches, filled by read_cfg and only read afterwards, so the trace
// functions can use it from several threads without a lock. A default value here means the trace
// is off or gives the limit that applies when its companion switch is unset.
struct trace_cfg {
  // Summaries of the fields below, computed at the end of each half of read_cfg. A new switch has
  // to be added to the matching sum as well, or spu_trace_kinds will not show that its group is
  // on.
  bool chan_any = false, mfc_any = false;
  // Channels.
  uint32_t chhist = 0;  // print every N calls; 0 off
  bool mboxtrace = false, dbg_mbox = false, polltrace = false, tagprobe = false;
  uint32_t whopolls = 0;
  int64_t lsdump = -1;
  // MFC.
  bool cmdhist = false, putea = false, puthist = false, gethist = false, dmachk = false, putllc_why = false;
  bool park_ring = false;
  // These are 64-bit and signed so that -1 can mean off while every 32-bit address, 0 and
  // 0xFFFFFFFF included, can still be watched. Test them with >= 0, not for being non-zero.
  int64_t watchea = -1, watchlsa = -1, dma_watch = -1, dump_get = -1, llarwatch = -1;
  int dmatrace = 0;  // 1 every image, 2 one image
  int32_t dmatrace_img = 0;
  bool dmatrace_raw = false;
  bool range = false;
  uint32_t range_lo = 0, range_hi = 0;
  uint32_t mfc_trace = 0;  // commands per thread
  std::string dump_ovl;
  uint32_t dump_ovl_lsa = 0;
  bool get_trace = false;
  uint32_t gt_lo = 0, gt_hi = 0;
  uint32_t atomtrace = 0;
  // An atom_ea of 0 turns the trace off, whereas an atom_ea_max of 0 removes the limit on reports.
  // atom_bytes must not exceed the 128-byte buffer in atom_ea_dump.
  uint32_t atom_ea = 0, atom_ea_max = 48, atom_bytes = 32;
  int64_t rowcov = -1;
  bool vrampc = false, h2lsrc = false, cmddump = false, ovl_diag = false, ls_watch = false;
  uint32_t repeat_log = 0;
  bool poison = false;
  uint32_t poison_word = 0;
  int64_t smc_img = -1;
  uint32_t smc_lo = 0xA00, smc_hi = 0x3700;
};

trace_cfg read_cfg() {
  trace_cfg c;
  if (env_str("SPU_CHHIST")) {
    uint64_t n = env_c_number("SPU_CHHIST", 0);
    // A count of 0 is replaced by 2000, because 0 in the field means off and chhist uses the value
    // as a divisor.
    c.chhist = n < 1 ? 2000 : uint32_t(n);
  }
  c.mboxtrace = env_set("SPU_MBOXTRACE");
  c.dbg_mbox = env_set("SPU_DBG_MBOX");
  c.polltrace = env_set("SPU_POLLTRACE");
  c.tagprobe = env_set("SPU_TAGPROBE");
  if (env_str("SPU_WHOPOLLS")) {
    uint64_t n = env_c_number("SPU_WHOPOLLS", 4000000);
    // The fallback keeps the divisor in whopolls non-zero. lsdump is read only inside this branch
    // since only the whopolls report prints it.
    c.whopolls = n ? uint32_t(n) : 4000000;
    c.lsdump = opt_hex("SPU_LSDUMP");
  }
  c.chan_any = c.chhist || c.mboxtrace || c.dbg_mbox || c.polltrace || c.tagprobe || c.whopolls;

  c.cmdhist = env_set("SPU_CMDHIST");
  c.watchea = opt_hex("SPU_WATCHEA");
  c.watchlsa = opt_hex("SPU_WATCHLSA");
  c.putea = env_set("SPU_PUTEA");
  c.park_ring = env_nonempty("VESK_PARK_LSDUMP");
  c.puthist = env_set("SPU_PUTHIST");
  c.gethist = env_set("SPU_GETHIST");
  // The value is either the word all, in lower or upper case, or the number of one image.
  // SPU_DMATRACE_ALL then overrides an image choice, and QOWR_DMA_IMG counts only when neither of
  // the others has turned the trace on.
  if (const char* v = env_str("SPU_DMATRACE")) {
    if (!std::strcmp(v, "all") || !std::strcmp(v, "ALL")) {
      c.dmatrace = 1;
    } else {
      c.dmatrace = 2;
      c.dmatrace_img = int32_t(env_c_number("SPU_DMATRACE", 0));
    }
  }
  if (env_set("SPU_DMATRACE_ALL")) c.dmatrace = 1;
  if (!c.dmatrace && env_str("QOWR_DMA_IMG")) {
    c.dmatrace = 2;
    c.dmatrace_img = int32_t(env_c_number("QOWR_DMA_IMG", 0));
  }
  c.dmatrace_raw = env_set("SPU_DMATRACE_RAW");
  // Raw data lines carry no command details of their own, so asking for them alone also turns on
  // the command trace for every image.
  if (c.dmatrace_raw && !c.dmatrace) c.dmatrace = 1;
  c.dma_watch = opt_hex("SPU_DMA_WATCH");
  if (env_nonempty("SPU_DMA_RANGE")) {
    c.range = true;
    hex_range("SPU_DMA_RANGE", 1, &c.range_lo, &c.range_hi);
  }
  c.dmachk = env_set("SPU_DMACHK");
  if (const char* v = env_str("SPU_MFC_TRACE")) {
    uint64_t n = env_c_number("SPU_MFC_TRACE", 0);
    // When the number comes out as 0, the first character decides: a digit, as in "0", leaves the
    // trace off, while a word such as "yes" traces one command per thread.
    c.mfc_trace = n ? uint32_t(n) : (*v >= '0' && *v <= '9' ? 0 : 1);
  }
  c.dump_get = opt_hex("SPU_DUMP_GET");
  if (const char* v = env_str("SPU_DUMP_OVL")) {
    std::string s = v;
    // The form is "directory[,lsa]". For "out,0x3000" the directory is "out" and the LS address
    // 0x3000; without a comma the address stays 0. Base 0 in strtoul accepts both 0x-prefixed and
    // decimal numbers.
    size_t comma = s.find(',');
    c.dump_ovl = s.substr(0, comma);
    if (comma != std::string::npos) c.dump_ovl_lsa = uint32_t(std::strtoul(s.c_str() + comma + 1, nullptr, 0));
  }
  if (env_nonempty("SPU_GET_TRACE")) {
    c.get_trace = true;
    hex_range("SPU_GET_TRACE", 0x100000, &c.gt_lo, &c.gt_hi);
  }
  if (env_str("SPU_ATOMTRACE")) {
    uint64_t n = env_c_number("SPU_ATOMTRACE", 0);
    // A value of 0 or 1 just switches the trace on, with 40 lines; from 2 upwards the value is the
    // number of lines itself.
    c.atomtrace = n < 2 ? 40 : uint32_t(n);
  }
  if (env_str("SPU_ATOM_EA")) {
    c.atom_ea = spu_atom_ea_switch();
    c.atom_ea_max = uint32_t(env_c_number("SPU_ATOM_EA_MAX", 48));
    uint64_t full = env_c_number("SPU_ATOM_FULL", 0);
    // SPU_ATOM_FULL picks how much of the 128-byte line is dumped: 1 gives 64 bytes, 2 gives all
    // 128, and other values keep 32.
    c.atom_bytes = full == 1 ? 64 : full == 2 ? 128 : 32;
  }
  c.putllc_why = env_set("SPU_PUTLLC_WHY");
  c.rowcov = opt_hex("SPU_ROWCOV");
  c.vrampc = env_set("SPU_VRAMPC");
  c.h2lsrc = env_set("SPU_H2LSRC");
  c.repeat_log = uint32_t(env_c_number("SPU_DMA_REPEAT_LOG", 0));
  c.cmddump = env_set("SPU_CMDDUMP");
  if (env_str("SPU_POISON_DMA_WATCH")) {
    c.poison = true;
    c.poison_word = uint32_t(env_hex("SPU_POISON_DMA_WATCH", 0xDEADBEEF));
    // A zero pattern would match any cleared word in a transfer, so it is replaced by the default
    // pattern.
    if (!c.poison_word) c.poison_word = 0xDEADBEEF;
  }
  c.ovl_diag = env_set("SPU_OVL_DIAG");
  c.ls_watch = env_nonempty("SPU_LS_WATCH");
  if (env_str("SPU_SMC_WATCH")) {
    // Going through int32_t keeps a negative number negative in the 64-bit field, and the >= 0
    // tests then treat the watch as off.
    c.smc_img = int64_t(int32_t(env_decimal("SPU_SMC_WATCH", 0)));
    c.smc_lo = uint32_t(env_c_number("SPU_SMC_LO", 0xA00));
    c.smc_hi = uint32_t(env_c_number("SPU_SMC_HI", 0x3700));
  }
  c.llarwatch = opt_hex("SPU_LLARWATCH");
  // dmatrace_raw needs no term of its own because it forces dmatrace above. The address switches
  // are compared with >= 0 so that a watch on address 0 still counts as on.
  c.mfc_any = c.cmdhist || c.watchea >= 0 || c.watchlsa >= 0 || c.putea || c.park_ring || c.puthist || c.gethist ||
              c.dmatrace || c.dma_watch >= 0 || c.range || c.dmachk || c.mfc_trace || c.dump_get >= 0 ||
              !c.dump_ovl.empty() || c.get_trace || c.atomtrace || c.atom_ea || c.putllc_why || c.llarwatch >= 0 ||
              c.rowcov >= 0 || c.vrampc || c.h2lsrc || c.repeat_log || c.poison || c.ovl_diag || c.ls_watch ||
              c.smc_img >= 0;
  return c;
}
const env_cached<trace_cfg> g_cfg{read_cfg};
const trace_cfg& cfg() { return g_cfg.get(); }

uint32_t pc_of(const spu_context* ctx) { return ctx->pc & kSpuLsMask; }
// Bits 0x60 of the opcode give the direction: 0x20 for PUT and 0x40 for GET, whatever the modifier
// bits are, so 0x24 is a PUT too. Atomic opcodes are not told apart: 0xB4 & 0x60 is also 0x20.
bool is_put(uint32_t op) { return (op & 0x60) == 0x20; }
// Subtracting after the comparison avoids computing ea + size, which can wrap. For ea=0xFFFFFF80,
// size=0x80 and a=0xFFFFFFFF the offset is 0x7F and the answer is true, although the end would
// wrap to 0. A size of 0 covers nothing.
bool covers(uint32_t ea, uint32_t size, uint32_t a) { return a >= ea && a - ea < size; }
// Relaxed order is enough because each counter stands alone and guards no other data. A report may
// therefore mix counts taken at slightly different moments, and its parts need not add up exactly
// to the total.
uint64_t rd(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }
void bump(std::atomic<uint64_t>& a) { a.fetch_add(1, std::memory_order_relaxed); }

void hex_bytes(const char* label, const uint8_t* p, uint32_t n) {
  std::fprintf(stderr, "%s", label);
  // A space goes in front of every fourth byte except the first, giving words such as "DEADBEEF
  // 01020304". The line is built from several writes, so output from other threads can land in the
  // middle of it.
  for (uint32_t i = 0; i < n; i++) std::fprintf(stderr, "%s%02X", (i && !(i & 3)) ? " " : "", p[i]);
  std::fprintf(stderr, "\n");
}

// --- channels ---
std::atomic<uint64_t> g_ch_counts[3][128];
// The index is the op that spu_trace_channel receives: 0 for a write, 1 for a read, 2 for a
// channel count. The same order applies to g_ch_counts and kChHeader.
std::atomic<uint64_t> g_ch_calls[3];
const char* const kChHeader[3] = {"[chw] %llu writes:%c", "[chr] %llu reads:%c", "[chc] %llu rchcnt:%c"};

void chhist(int op, uint32_t channel, uint32_t every) {
  bump(g_ch_counts[op][channel & 127]);
  // fetch_add hands every caller a different number, so exactly one thread reaches each multiple
  // of the interval and prints. With an interval of 2000 that is the thread whose call is number
  // 2000, 4000 and so on. The other periodic reports rely on the same scheme.
  uint64_t n = g_ch_calls[op].fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % every) return;
  std::fprintf(stderr, kChHeader[op], (unsigned long long)n, '\n');
  for (uint32_t ch = 0; ch < 128; ch++)
    if (uint64_t k = rd(g_ch_counts[op][ch])) std::fprintf(stderr, "  ch%-3u %llu\n", ch, (unsigned long long)k);
}

// The order is fixed by the report in polltrace, which prints the counters by plain index 0 to 5
// under these names. kClasses is the number of classes and sizes the array.
enum { kClassEvent, kClassSignal, kClassMbox, kClassTag, kClassAtomic, kClassOther, kClasses };
// Channels 11 and 12 read back the event mask and the tag mask, so they count with the event and
// tag classes. The decrementer channels 7 and 8 have no case and fall under other.
int channel_class(uint32_t ch) {
  switch (ch) {
    case 0: case 1: case 2: case 11: return kClassEvent;
    case 3: case 4: return kClassSignal;
    case 28: case 29: case 30: return kClassMbox;
    case 12: case 22: case 23: case 24: case 25: case 26: return kClassTag;
    case 27: return kClassAtomic;
    default: return kClassOther;
  }
}
std::atomic<uint64_t> g_poll_class[kClasses];
std::atomic<uint64_t> g_poll_total;

void polltrace(uint32_t channel) {
  bump(g_poll_class[channel_class(channel)]);
  uint64_t n = g_poll_total.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % 2000000) return;
  std::fprintf(stderr,
               "[polltrace] %llu channel reads/counts: event=%llu signal=%llu mbox=%llu tag=%llu atomic=%llu "
               "other=%llu\n",
               (unsigned long long)n, (unsigned long long)rd(g_poll_class[0]), (unsigned long long)rd(g_poll_class[1]),
               (unsigned long long)rd(g_poll_class[2]), (unsigned long long)rd(g_poll_class[3]),
               (unsigned long long)rd(g_poll_class[4]), (unsigned long long)rd(g_poll_class[5]));
}

void whopolls(spu_context* ctx, uint32_t channel, const trace_cfg& c) {
  spu_thread_state* ts = spu_ts();
  // The count belongs to the thread, so each SPU thread reports on its own rhythm and one that
  // polls rarely is not drowned by a busy one. It needs no atomic for the same reason.
  if (++ts->trace_counts_seen % c.whopolls) return;
  std::fprintf(stderr,
               "[whopolls] spu=%X img=%d pc=0x%05X counts=%llu ch=%u evstat=0x%X evmask=0x%X snr1=%u snr2=%u "
               "in_mbox=%u out_mbox=%u resv[valid=%u ea=0x%08X]\n",
               ctx->spu_id, ctx->image_id, pc_of(ctx), (unsigned long long)ts->trace_counts_seen, channel,
               spu_event_status(ctx), ctx->event_mask, spu_fifo_count(&ctx->snr1), spu_fifo_count(&ctx->snr2),
               spu_fifo_count(&ctx->in_mbox), spu_fifo_count(&ctx->out_mbox),
               __atomic_load_n(&ctx->resv.resv_valid, __ATOMIC_RELAXED),
               __atomic_load_n(&ctx->resv.resv_ea, __ATOMIC_RELAXED));
  if (c.lsdump >= 0) {
    // The address is wrapped into local storage and rounded down to a word, so 0x1006 prints eight
    // words starting at 0x1004.
    uint32_t a = uint32_t(c.lsdump) & kSpuLsMask & ~3u;
    std::fprintf(stderr, "[whopolls]   LS[0x%05X]:", a);
    for (uint32_t i = 0; i < 8; i++) std::fprintf(stderr, " %08X", spu_ls_word(ctx, a + 4 * i));
    std::fprintf(stderr, "\n");
  }
}

// --- MFC ---
struct cmd_slot {
  std::atomic<uint64_t> key{0};  // image << 8 | op, plus 1 << 63 once claimed
  std::atomic<uint64_t> count{0};
};
cmd_slot g_cmd_slots[64];
std::atomic<uint64_t> g_cmds;

// Counts commands per pair of image and opcode in a table without a lock. Slots are claimed from
// the front and never freed. Once all 64 are taken, a new pair is left out of the table but still
// counts in the total.
void cmdhist(spu_context* ctx, uint32_t op) {
  // Bit 63 makes the key non-zero even for image 0 with opcode 0, which leaves 0 free to mean an
  // empty slot. Image 2 with opcode 0x40 gives 0x8000000000000240.
  uint64_t key = uint64_t(1) << 63 | uint64_t(uint32_t(ctx->image_id)) << 8 | (op & 0xFF);
  for (cmd_slot& s : g_cmd_slots) {
    uint64_t k = s.key.load(std::memory_order_relaxed);
    // If another thread claims the slot first, the failed exchange loads that thread's key into k.
    // The next test then either counts here, when both threads brought the same pair, or moves on
    // to the next slot.
    if (!k && s.key.compare_exchange_strong(k, key, std::memory_order_relaxed)) k = key;
    if (k == key) {
      bump(s.count);
      break;
    }
  }
  uint64_t n = g_cmds.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % 300) return;
  std::fprintf(stderr, "[cmdhist] %llu commands:\n", (unsigned long long)n);
  for (cmd_slot& s : g_cmd_slots) {
    uint64_t k = s.key.load(std::memory_order_relaxed);
    // Slots fill from the front, so the first empty one ends the table.
    if (!k) break;
    // Cutting k >> 8 to 32 bits drops the claim bit, and the signed cast brings back a negative
    // image id.
    std::fprintf(stderr, "  img=%d cmd=0x%02X %llu\n", int32_t(uint32_t(k >> 8)), unsigned(k & 0xFF),
                 (unsigned long long)rd(s.count));
  }
}

void dmatrace(spu_context* ctx, uint32_t op, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t tag,
              const trace_cfg& c) {
  if (c.dmatrace == 2 && ctx->image_id != c.dmatrace_img) return;
  std::fprintf(stderr, "[dmatrace] img=%d spu=%X pc=0x%05X cmd=0x%02X tag=%u lsa=0x%05X ea=0x%08X%08X size=%u\n",
               ctx->image_id, ctx->spu_id, pc_of(ctx), op, tag, lsa & kSpuLsMask, uint32_t(ea >> 32), uint32_t(ea),
               size);
}

void mfc_trace(spu_context* ctx, uint32_t op, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t tag,
               const trace_cfg& c) {
  spu_thread_state* ts = spu_ts();
  if (ts->trace_mfc_count >= c.mfc_trace) return;
  ts->trace_mfc_count++;
  std::fprintf(stderr, "[mfc-trace] #%u img=%d pc=0x%05X cmd=0x%02X tag=%u lsa=0x%05X ea=0x%08X size=%u\n",
               ts->trace_mfc_count, ctx->image_id, pc_of(ctx), op, tag, lsa & kSpuLsMask, uint32_t(ea), size);
  static std::atomic<bool> dumped{false};
  // The exchange stands last so that only a GET from address 0 can use up the single dump, which
  // is shared by all threads.
  if ((op & 0x60) == 0x40 && uint32_t(ea) == 0 && !dumped.exchange(true))
    hex_bytes("[mfc-trace] first GET from 0; LS[0x25200]: ", ctx->ls_ptr + 0x25200, 64);
}

void watches(spu_context* ctx, uint32_t op, uint32_t lsa, uint32_t ea, uint32_t size, const trace_cfg& c) {
  const char* kind = is_put(op) ? "PUT" : "GET";
  // The test is made on the exact byte, but the value printed is the aligned word that holds it: a
  // watch on 0x1003 shows the word at 0x1000.
  if (c.watchea >= 0 && covers(ea, size, uint32_t(c.watchea)))
    std::fprintf(stderr, "[watchea] %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u: [0x%08X]=0x%08X\n", kind,
                 ctx->image_id, pc_of(ctx), lsa, ea, size, uint32_t(c.watchea),
                 guest_read32(uint32_t(c.watchea) & ~3u));
  if (c.watchlsa >= 0 && covers(lsa, size, uint32_t(c.watchlsa) & kSpuLsMask))
    std::fprintf(stderr, "[watchlsa] %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u: LS[0x%05X]=0x%08X\n", kind,
                 ctx->image_id, pc_of(ctx), lsa, ea, size, uint32_t(c.watchlsa) & kSpuLsMask,
                 spu_ls_word(ctx, uint32_t(c.watchlsa) & ~3u));
  // Uses the same test as the watch on watchea but reads no guest memory, so it reports just the
  // crossing.
  if (c.dma_watch >= 0 && covers(ea, size, uint32_t(c.dma_watch)))
    std::fprintf(stderr, "[dma-watch] %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u crosses 0x%08X\n", kind,
                 ctx->image_id, pc_of(ctx), lsa, ea, size, uint32_t(c.dma_watch));
}

// Transfer rates of the watched range, every 5 s.
std::atomic<uint64_t> g_range_bytes[2];
std::atomic<uint64_t> g_range_since_ns;
void range_watch(spu_context* ctx, uint32_t op, uint32_t lsa, uint32_t ea, uint32_t size, const trace_cfg& c) {
  // Both ranges exclude their end, so a transfer from 0xF80 of 0x80 bytes does not touch a range
  // starting at 0x1000. The 64-bit sum keeps a transfer that ends at the top of the address space
  // from wrapping to 0.
  if (uint64_t(ea) + size <= c.range_lo || ea >= c.range_hi) return;
  std::fprintf(stderr, "[dma-range] %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u\n", is_put(op) ? "PUT" : "GET",
               ctx->image_id, pc_of(ctx), lsa, ea, size);
  // The bool serves as the index: 0 collects GET bytes and 1 collects PUT bytes.
  g_range_bytes[is_put(op)].fetch_add(size, std::memory_order_relaxed);
  uint64_t now = host_clock_ns(), since = g_range_since_ns.load(std::memory_order_relaxed);
  // Zero means that no window has begun. The first transfer in the range only starts the clock;
  // its bytes are already added and count in the first window.
  if (!since) {
    g_range_since_ns.compare_exchange_strong(since, now, std::memory_order_relaxed);
    return;
  }
  // Several threads can find the window over at once; the exchange succeeds for one of them, which
  // starts the next window and prints. Taking the byte counts with exchange(0) moves bytes added
  // meanwhile into the next window and loses none. For example, 50,000,000 bytes over 5 s print as
  // 10.00 MB/s.
  if (now - since < 5000000000ull || !g_range_since_ns.compare_exchange_strong(since, now)) return;
  double secs = double(now - since) / 1e9;
  std::fprintf(stderr, "[dma-range] GET %.2f MB/s PUT %.2f MB/s over %.1fs\n",
               double(g_range_bytes[0].exchange(0)) / secs / 1e6, double(g_range_bytes[1].exchange(0)) / secs / 1e6,
               secs);
}

// PUT and GET histograms: 16 MiB regions and five size zones.
std::atomic<uint64_t> g_put_regions[256];
std::atomic<uint64_t> g_put_sizes[5];
std::atomic<uint64_t> g_hist_kinds[3];  // GET, PUT, other
// Upper bounds are inclusive: 16 goes to zone 0, 17 and 128 to zone 1, 1024 to zone 2, 4096 to
// zone 3 and anything larger to zone 4. The report headings of puthist and vrampc depend on these
// limits.
int size_zone(uint32_t size) { return size <= 16 ? 0 : size <= 128 ? 1 : size <= 1024 ? 2 : size <= 4096 ? 3 : 4; }

void puthist(spu_context* ctx, uint32_t lsa, uint32_t ea, uint32_t size) {
  // The top byte of the address is the region, so 0x40612340 counts under 0x40, and the index
  // cannot leave the 256 entries.
  bump(g_put_regions[ea >> 24]);
  bump(g_put_sizes[size_zone(size)]);
  uint64_t n = g_hist_kinds[1].fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= 8)
    std::fprintf(stderr, "[puthist] PUT #%llu img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u\n", (unsigned long long)n,
                 ctx->image_id, pc_of(ctx), lsa, ea, size);
  static std::atomic<bool> null_dumped{false};
  // The flag is set before the file is opened, so there is one attempt even if it fails. The
  // message appears only when the whole local storage was written.
  if (ea == 0 && !null_dumped.exchange(true)) {
    if (std::FILE* f = std::fopen("spu_ls_nullput.bin", "wb")) {
      size_t w = std::fwrite(ctx->ls_ptr, 1, kSpuLsSize, f);
      std::fclose(f);
      if (w == kSpuLsSize) std::fprintf(stderr, "[puthist] PUT to address 0: LS written to spu_ls_nullput.bin\n");
    }
  }
  if (n % 4096) return;
  std::fprintf(stderr,
               "[puthist] %llu PUTs, %llu GETs, %llu other; sizes <=16:%llu <=128:%llu <=1K:%llu <=4K:%llu "
               "<=16K:%llu; regions:",
               (unsigned long long)n, (unsigned long long)rd(g_hist_kinds[0]), (unsigned long long)rd(g_hist_kinds[2]),
               (unsigned long long)rd(g_put_sizes[0]), (unsigned long long)rd(g_put_sizes[1]),
               (unsigned long long)rd(g_put_sizes[2]), (unsigned long long)rd(g_put_sizes[3]),
               (unsigned long long)rd(g_put_sizes[4]));
  for (uint32_t r = 0; r < 256; r++)
    if (uint64_t k = rd(g_put_regions[r])) std::fprintf(stderr, " 0x%02X000000:%llu", r, (unsigned long long)k);
  std::fprintf(stderr, "\n");
}

// The first GET from each of up to 48 granules, with a sampled count of non-zero bytes.
std::atomic<uint32_t> g_get_granules[48];
void gethist(spu_context* ctx, uint32_t lsa, uint32_t ea, uint32_t size) {
  // Adding 1 keeps granule 0 apart from an empty slot, which holds 0. An address of 0x40012345
  // gives 0x4002, and the largest value, 0x10000, still fits.
  uint32_t g = (ea >> 16) + 1;
  for (auto& slot : g_get_granules) {
    uint32_t v = slot.load(std::memory_order_relaxed);
    if (v == g) return;
    if (v) continue;
    // A lost race leaves the winner's granule in v. If it is the same one, its first GET is
    // already being reported; otherwise the search goes on. When all 48 slots are taken, new
    // granules pass without a report.
    if (!slot.compare_exchange_strong(v, g, std::memory_order_relaxed)) {
      if (v == g) return;
      continue;
    }
    const uint8_t* src = ctx->ls_ptr + lsa;  // the bytes just copied from the source
    uint32_t nonzero = 0, sampled = 0;
    // One byte in 16 is looked at, so a GET of 128 bytes gives 8 samples. A result of 0/8 suggests
    // blank source data but does not prove it, since the bytes between are not read.
    for (uint32_t i = 0; i < size; i += 16, sampled++) nonzero += src[i] != 0;
    std::fprintf(stderr,
                 "[gethist] img=%d pc=0x%05X granule 0x%08X first GET ea=0x%08X lsa=0x%05X size=%u nonzero=%u/%u\n",
                 ctx->image_id, pc_of(ctx), ea & ~0xFFFFu, ea, lsa, size, nonzero, sampled);
    return;
  }
}

// Overlay bodies brought to one LS address, one file per source address; a GET that
// continues the previous body (next LS and source bytes) is appended to its file.
std::mutex g_ovl_lock;
// Shared by all SPU threads and guarded by g_ovl_lock. A g_ovl_next_ea of 0 means that there is no
// body to continue.
uint32_t g_ovl_file_ea = 0, g_ovl_next_ea = 0, g_ovl_next_lsa = 0;
void dump_ovl(spu_context* ctx, uint32_t lsa, uint32_t ea, uint32_t size, const trace_cfg& c) {
  std::lock_guard<std::mutex> g(g_ovl_lock);
  // A continuation must follow on in both address spaces. After 0x4000 bytes from 0x1000000 to LS
  // 0x3000, only a GET from 0x1004000 to LS 0x7000 is appended, to the file named after 0x1000000.
  bool cont = g_ovl_next_ea && ea == g_ovl_next_ea && lsa == g_ovl_next_lsa;
  if (!cont) {
    // The minimum size and the LS address are asked only of the first piece. A GET that fails here
    // leaves the expected next addresses alone, so small unrelated GETs between two pieces do not
    // break up the body.
    if (size < 256 || lsa != (c.dump_ovl_lsa & kSpuLsMask)) return;
    g_ovl_file_ea = ea;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/ovl_%08X.bin", g_ovl_file_ea);
  std::string file = c.dump_ovl + path;
  // A new body opens its file with "wb", so loading the same source address again replaces the
  // earlier dump and does not grow it.
  if (std::FILE* f = std::fopen(file.c_str(), cont ? "ab" : "wb")) {
    std::fwrite(ctx->ls_ptr + lsa, 1, size, f);
    std::fclose(f);
    std::fprintf(stderr, "[spu-ovl] %s %u bytes from 0x%08X -> %s\n", cont ? "appended" : "wrote", size, ea,
                 file.c_str());
  }
  g_ovl_next_ea = ea + size;
  g_ovl_next_lsa = lsa + size;
}

void get_traces(spu_context* ctx, uint32_t lsa, uint32_t ea, uint32_t size, const trace_cfg& c) {
  if (c.gethist) gethist(ctx, lsa, ea, size);
  if (c.get_trace && uint64_t(ea) + size > c.gt_lo && ea < c.gt_hi) {
    static report_cap cap{300};
    if (uint32_t n = cap.take_n())
      std::fprintf(stderr, "[get-trace] #%u img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u\n", n, ctx->image_id,
                   pc_of(ctx), lsa, ea, size);
  }
  if (c.dump_get >= 0 && ea == uint32_t(c.dump_get)) {
    static std::atomic<bool> done{false};
    if (!done.exchange(true)) {
      std::fprintf(stderr, "[dump-get] img=%d pc=0x%05X ea=0x%08X lsa=0x%05X size=%u\n", ctx->image_id, pc_of(ctx),
                   ea, lsa, size);
      // Prints at most 256 bytes in rows of 16, and the last row holds what is left: a size of 40
      // gives rows of 16, 16 and 8 bytes.
      for (uint32_t o = 0; o < size && o < 256; o += 16)
        hex_bytes("[dump-get]   ", ctx->ls_ptr + lsa + o, size - o < 16 ? size - o : 16);
    }
  }
  if (!c.dump_ovl.empty()) dump_ovl(ctx, lsa, ea, size, c);
  if (c.park_ring) {
    spu_thread_state* ts = spu_ts();
    // The counter keeps rising and its low six bits choose the entry, so the 65th GET overwrites
    // the first. spu_trace_recent_gets needs the full count to find the oldest entry, and hands
    // out the words in the order stored here.
    uint32_t* r = ts->trace_get_ring[ts->trace_get_n++ & 63];
    r[0] = ea, r[1] = lsa, r[2] = size, r[3] = pc_of(ctx);
  }
}

// Atomic commands.
std::atomic<uint64_t> g_atom_counts[4];  // GETLLAR, PUTLLC stored, PUTLLC failed, PUTLLUC/PUTQLLUC
std::atomic<uint64_t> g_atom_total;
std::atomic<uint64_t> g_why[4];  // stored, no reservation, another line, changed line
std::atomic<uint32_t> g_atom_ea_reports;

const char* atom_name(uint32_t cmd) {
  return cmd == 0xD0 ? "GETLLAR" : cmd == 0xB4 ? "PUTLLC" : cmd == 0xB0 ? "PUTLLUC" : "PUTQLLUC";
}

// The bytes shown are those of the watched line at c.atom_ea, even when ea is a nearby PUT. The
// number after the address is the transfer size for a PUT and the status for an atomic command.
void atom_ea_dump(spu_context* ctx, const char* what, uint32_t ea, uint32_t extra, const trace_cfg& c) {
  // n is the count before this report, so a limit of 48 lets numbers 0 to 47 through. The counter
  // is shared by PUTs and atomic commands.
  uint32_t n = g_atom_ea_reports.fetch_add(1, std::memory_order_relaxed);
  if (c.atom_ea_max && n >= c.atom_ea_max) return;
  char label[160];
  std::snprintf(label, sizeof label, "[atom-ea] %s img=%d pc=0x%05X ea=0x%08X %u: ", what, ctx->image_id, pc_of(ctx),
                ea, extra);
  uint8_t line[128];
  spu_guest_copy(line, guest_host_ptr(c.atom_ea), c.atom_bytes);
  hex_bytes(label, line, c.atom_bytes);
}

// PUT coverage of the 2 KiB from SPU_ROWCOV, in 64-byte blocks.
std::atomic<uint32_t> g_rowcov;
void rowcov(spu_context* ctx, uint32_t ea, uint32_t size, uint32_t base) {
  // Clips the PUT to the 2 KiB window; an empty result means that it lies outside.
  uint64_t lo = ea > base ? ea : base, hi = uint64_t(ea) + size < uint64_t(base) + 2048 ? uint64_t(ea) + size : base + 2048;
  if (lo >= hi) return;
  uint32_t bits = 0;
  // A block counts as covered as soon as one byte of it is written. With base 0x1000, a PUT of
  // 0x80 bytes to 0x1020 spans offsets 0x20 to 0x9F, which is blocks 0 to 2 and bits 0x7. The -1
  // keeps a PUT that ends on a block boundary out of the next block.
  for (uint64_t b = (lo - base) / 64; b <= (hi - 1 - base) / 64; b++) bits |= 1u << b;
  // fetch_or returns the map from before this PUT, so its own bits are added again for the
  // printout. The map gathers PUTs of all threads and is never cleared.
  uint32_t now = g_rowcov.fetch_or(bits, std::memory_order_relaxed) | bits;
  char map[33];
  for (int b = 0; b < 32; b++) map[b] = (now >> b & 1) ? '#' : '.';
  map[32] = 0;
  std::fprintf(stderr, "[rowcov] base=0x%08X PUT img=%d pc=0x%05X ea=0x%08X size=%u covered %2d/32 %s\n", base,
               ctx->image_id, pc_of(ctx), ea, size, __builtin_popcount(now), map);
}

// PUTs into the 1 MiB at guest 0x40600000 by LS page of the PC and by size zone.
constexpr uint32_t kVram = 0x40600000;
std::atomic<uint64_t> g_vram_pages[kSpuLsSize / 0x100][5];
std::atomic<uint64_t> g_vram_puts;
void vrampc(spu_context* ctx, uint32_t size) {
  // pc_of has masked the PC to local storage, which keeps the page index within the table.
  uint32_t page = pc_of(ctx) >> 8;
  bump(g_vram_pages[page][size_zone(size)]);
  uint64_t n = g_vram_puts.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % 1024) return;
  std::fprintf(stderr, "[vrampc] %llu PUTs into 0x%08X+1M by PC (sizes <=16 <=128 <=1K <=4K <=16K):\n",
               (unsigned long long)n, kVram);
  for (uint32_t p = 0; p < kSpuLsSize / 0x100; p++) {
    uint64_t z[5], t = 0;
    // Each count is loaded once and kept in z, so the printed values are the same ones that made
    // the total t non-zero.
    for (int k = 0; k < 5; k++) t += z[k] = rd(g_vram_pages[p][k]);
    if (t)
      std::fprintf(stderr, "  pc 0x%05X-0x%05X: %llu %llu %llu %llu %llu\n", p << 8, (p << 8) | 0xFF,
                   (unsigned long long)z[0], (unsigned long long)z[1], (unsigned long long)z[2],
                   (unsigned long long)z[3], (unsigned long long)z[4]);
  }
}

// Streaks of identical transfers that passed the limit, and per-image counts.
struct streak_slot {
  // Image ids are 32-bit, so INT64_MIN can never be one, and both 0 and negative ids remain
  // usable.
  std::atomic<int64_t> image{INT64_MIN};
  std::atomic<uint64_t> count{0};
};
streak_slot g_streaks[64];
std::atomic<uint64_t> g_streak_total;

// A word of the poison pattern in transferred data.
int64_t poison_at(const uint8_t* p, uint32_t size, uint32_t word) {
  // Looks only at word offsets from the start of the transfer and reads them big-endian, so the
  // bytes DE AD BE EF match 0xDEADBEEF. A pattern at an odd offset is not found, and a tail of
  // fewer than four bytes is skipped.
  for (uint32_t i = 0; i + 4 <= size; i += 4)
    if ((uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3]) == word) return i;
  return -1;
}

}  // namespace

// Has to run before the PUT is copied: it compares the guest bytes about to be overwritten with
// the LS bytes that will replace them, and after the copy there would be no difference left to
// count.
void spu_trace_before_put(spu_context* ctx, uint32_t lsa, uint32_t ea, uint32_t size) {
  const trace_cfg& c = cfg();
  if (!c.h2lsrc || uint64_t(ea) + size <= kVram || ea >= kVram + 0x100000) return;
  uint8_t old[256];
  uint32_t differ = 0;
  // Compares in pieces of 256 bytes, so a transfer of any size needs only the small stack buffer.
  // The last piece is shortened to what remains.
  for (uint32_t o = 0; o < size; o += sizeof old) {
    uint32_t n = size - o < sizeof old ? size - o : uint32_t(sizeof old);
    spu_guest_copy(old, guest_host_ptr(ea + o), n);
    for (uint32_t i = 0; i < n; i++) differ += old[i] != ctx->ls_ptr[lsa + o + i];
  }
  static report_cap cap{64};
  if (cap.take())
    std::fprintf(stderr, "[h2lsrc] img=%d pc=0x%05X PUT lsa=0x%05X ea=0x%08X size=%u: %u of %u bytes differ\n",
                 ctx->image_id, pc_of(ctx), lsa, ea, size, differ, size);
}

void spu_trace_repeat_streak(spu_context* ctx, uint32_t eal, uint32_t lsa, uint32_t count, uint64_t ms) {
  const trace_cfg& c = cfg();
  if (!c.repeat_log) return;
  static report_cap cap{0xFFFFFFFFu};
  // The cap is set as high as it goes so that it merely numbers the streaks; repeat_log decides
  // how many are printed. The counts per image below continue after that.
  if (cap.take_n() <= c.repeat_log)
    std::fprintf(stderr, "[dma-repeat] img=%d pc=0x%05X ea=0x%08X lsa=0x%05X: %u identical transfers over %llums\n",
                 ctx->image_id, pc_of(ctx), eal, lsa, count, (unsigned long long)ms);
  for (streak_slot& s : g_streaks) {
    int64_t img = s.image.load(std::memory_order_relaxed);
    // Claims a free slot for this image. If another thread gets there first, img receives that
    // thread's image id, and the comparison below decides whether the slot fits.
    if (img == INT64_MIN && s.image.compare_exchange_strong(img, ctx->image_id, std::memory_order_relaxed))
      img = ctx->image_id;
    if (img == ctx->image_id) {
      bump(s.count);
      break;
    }
  }
  uint64_t n = g_streak_total.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % 4096) return;
  std::fprintf(stderr, "[dma-repeat] %llu streaks by image:", (unsigned long long)n);
  for (streak_slot& s : g_streaks) {
    int64_t img = s.image.load(std::memory_order_relaxed);
    if (img == INT64_MIN) break;
    std::fprintf(stderr, " img=%d:%llu", int32_t(img), (unsigned long long)rd(s.count));
  }
  std::fprintf(stderr, "\n");
}

void spu_trace_region(spu_context* ctx, const char* what, uint32_t lsa, uint32_t size, uint32_t ea, int32_t image) {
  if (!cfg().ovl_diag) return;
  std::fprintf(stderr, "[ovl-diag] %s img=%d pc=0x%05X LS 0x%05X size=0x%X source=0x%08X region image=%d\n", what,
               ctx->image_id, pc_of(ctx), lsa, size, ea, image);
}

// Bit 0 stands for the channel traces and bit 1 for the MFC traces, so 0 means that both groups
// are off and 3 that both have something to do.
const env_cached<uint8_t> spu_trace_kinds{[] { return uint8_t((cfg().chan_any ? 1 : 0) | (cfg().mfc_any ? 2 : 0)); }};

void spu_trace_channel(spu_context* ctx, int op, uint32_t channel, uint32_t value) {
  (void)value;
  const trace_cfg& c = cfg();
  if (c.chhist) chhist(op, channel, c.chhist);
  // Writes appear only in the histogram. Below this point polltrace takes reads and counts, and
  // whopolls takes counts alone.
  if (op == 0) return;
  if (c.polltrace) polltrace(channel);
  if (op == 2 && c.whopolls) whopolls(ctx, channel, c);
}

void spu_trace_mbox(spu_context* ctx, uint32_t channel, uint32_t value) {
  const trace_cfg& c = cfg();
  spu_fifo* q = channel == 28 ? &ctx->out_mbox : &ctx->out_intr_mbox;
  if (c.mboxtrace)
    std::fprintf(stderr, "[mbox] spu=%X img=%d pc=0x%05X %s <- 0x%08X\n", ctx->spu_id, ctx->image_id, pc_of(ctx),
                 channel == 28 ? "SPU_WrOutMbox" : "SPU_WrOutIntrMbox", value);
  if (c.dbg_mbox && channel == 28) {
    static report_cap cap{24};
    if (cap.take())
      std::fprintf(stderr, "[dbg-mbox] spu=%X pc=0x%05X out_mbox <- 0x%08X depth=%u\n", ctx->spu_id, pc_of(ctx), value,
                   spu_fifo_count(q));
  }
}

void spu_trace_tag_update(spu_context* ctx, uint32_t value, uint32_t completed) {
  // The image is tested before the cap, so tag updates of other images do not use up the 40 lines.
  if (!cfg().tagprobe || ctx->image_id != 2) return;
  static report_cap cap{40};
  if (cap.take())
    std::fprintf(stderr, "[tagprobe] img=2 pc=0x%05X update=%u mask=0x%08X completed=0x%08X status=0x%08X\n",
                 pc_of(ctx), value, ctx->mfc_tag_mask, completed, ctx->mfc_tag_status);
}

void spu_trace_command(spu_context* ctx, uint32_t op, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t tag) {
  const trace_cfg& c = cfg();
  if (c.cmdhist) cmdhist(ctx, op);
  if (c.dmatrace) dmatrace(ctx, op, lsa, ea, size, tag, c);
  if (c.mfc_trace) mfc_trace(ctx, op, lsa, ea, size, tag, c);
  // PUTs are left out because puthist counts them itself, once per transfer. Counting them here as
  // well would double them in the report.
  if (c.puthist && (op & 0x60) != 0x20) bump(g_hist_kinds[(op & 0x60) == 0x40 ? 0 : 2]);
}

void spu_trace_bad_transfer(spu_context* ctx, uint32_t op, uint32_t lsa, uint64_t ea, uint32_t size) {
  if (!cfg().dmachk) return;
  // Gives the first rule that fails, so the order matters: size 0 is caught first, which keeps
  // size - 1 in the last test from wrapping. A size of 24 is reported as not a multiple of 16; lsa
  // 0x104 with ea 0x2008 differ in their low bits (4 ^ 8 = 0xC); size 4 at ea 0x1002 is not
  // aligned to its size. 0x4000 itself is accepted.
  const char* why = size == 0 || size > 0x4000           ? "size out of range"
                    : size > 15 && (size & 15)            ? "size not a multiple of 16"
                    : ((lsa ^ ea) & 0xF)                  ? "LS and EA differ in their low four bits"
                    : (size < 16 && (ea & (size - 1)))    ? "EA not aligned to the size"
                                                          : nullptr;
  if (!why) return;
  static report_cap cap{12};
  if (cap.take())
    std::fprintf(stderr, "[dmachk] img=%d pc=0x%05X cmd=0x%02X lsa=0x%05X ea=0x%08X size=%u: %s\n", ctx->image_id,
                 pc_of(ctx), op, lsa & kSpuLsMask, uint32_t(ea), size, why);
}

// Runs once the data has been copied, as gethist depends on finding the new bytes in LS. The
// traces can therefore read local storage for both directions, without going to guest memory for a
// GET.
void spu_trace_transfer(spu_context* ctx, uint32_t op, uint32_t lsa, uint32_t ea, uint32_t size) {
  const trace_cfg& c = cfg();
  if (c.dmatrace_raw) {
    char label[64];
    std::snprintf(label, sizeof label, "[dmatrace]   %s data: ", is_put(op) ? "PUT" : "GET");
    hex_bytes(label, ctx->ls_ptr + lsa, size < 32 ? size : 32);
  }
  watches(ctx, op, lsa, ea, size, c);
  if (c.range) range_watch(ctx, op, lsa, ea, size, c);
  if (c.ls_watch)
    for (uint32_t q = lsa & ~15u; q < lsa + size; q += 16)
      spu_ls_watch(q, is_put(op) ? 0 : 1, ctx->ls_ptr + q, ctx->pc, ctx->gpr[0][0] & kSpuLsMask);
  if (c.poison) {
    int64_t at = poison_at(ctx->ls_ptr + lsa, size, c.poison_word);
    static report_cap cap{32};
    // The cap is asked only after a hit, so transfers without the pattern do not use it up.
    if (at >= 0 && cap.take())
      std::fprintf(stderr, "[poison-dma] %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u: 0x%08X at +0x%X\n",
                   is_put(op) ? "PUT" : "GET", ctx->image_id, pc_of(ctx), lsa, ea, size, c.poison_word, unsigned(at));
  }
  if (is_put(op)) {
    if (c.putea) {
      spu_thread_state* ts = spu_ts();
      if (ts->trace_puts_reported < 6) {
        ts->trace_puts_reported++;
        std::fprintf(stderr, "[putea] spu=%X img=%d pc=0x%05X PUT #%u lsa=0x%05X ea=0x%08X size=%u\n", ctx->spu_id,
                     ctx->image_id, pc_of(ctx), ts->trace_puts_reported, lsa, ea, size);
      }
    }
    if (c.puthist) puthist(ctx, lsa, ea, size);
    if (c.rowcov >= 0) rowcov(ctx, ea, size, uint32_t(c.rowcov));
    if (c.vrampc && uint64_t(ea) + size > kVram && ea < kVram + 0x100000) vrampc(ctx, size);
    // Also reports PUTs within 0x400 bytes of the line on either side. The margin is added to the
    // end of the PUT, not taken from atom_ea, so a low address cannot go below 0. With the line at
    // 0x10000, a PUT ending at 0xFC00 is silent and one ending at 0xFC01 is reported.
    if (c.atom_ea && uint64_t(ea) + size + 0x400 > c.atom_ea && ea < uint64_t(c.atom_ea) + 128 + 0x400)
      atom_ea_dump(ctx, "PUT", ea, size, c);
  } else {
    get_traces(ctx, lsa, ea, size, c);
    // The LS range excludes smc_hi, and any overlap counts: with the default limits, a GET of
    // 0x200 bytes to LS 0x900 is reported because it runs past 0xA00.
    if (c.smc_img >= 0 && ctx->image_id == c.smc_img && lsa < c.smc_hi && lsa + size > c.smc_lo) {
      static report_cap cap{48};
      if (cap.take())
        std::fprintf(stderr, "[spu-SMC] img=%d GET ea=0x%08X into code LS 0x%05X-0x%05X (pc=0x%05X)\n",
                     ctx->image_id, ea, lsa, lsa + size, pc_of(ctx));
    }
  }
}

void spu_trace_atomic(spu_context* ctx, uint32_t cmd, uint32_t line, uint32_t lsa, uint32_t status, int why) {
  const trace_cfg& c = cfg();
  if (c.atomtrace) {
    static std::atomic<uint32_t> n{0};
    if (n.fetch_add(1, std::memory_order_relaxed) < c.atomtrace)
      std::fprintf(stderr, "[atomtrace] img=%d pc=0x%05X %s lsa=0x%05X line=0x%08X status=%u\n", ctx->image_id,
                   pc_of(ctx), atom_name(cmd), lsa, line, status);
    static report_cap lines{24};
    // take() comes last so that only GETLLARs of image 22 spend the 24 dumps. The line is copied
    // from guest memory at this moment, so it can be newer than what the command itself fetched.
    if (cmd == 0xD0 && ctx->image_id == 22 && lines.take()) {
      uint8_t b[128];
      spu_guest_copy(b, guest_host_ptr(line), 128);
      hex_bytes("[atomtrace]   line: ", b, 128);
    }
  }
  if (c.polltrace) {
    // A PUTLLC with status 0 has stored its line and goes to slot 1; any other status goes to slot
    // 2 as failed.
    bump(g_atom_counts[cmd == 0xD0 ? 0 : cmd == 0xB4 ? (status == 0 ? 1 : 2) : 3]);
    uint64_t n = g_atom_total.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 2000000 == 0)
      std::fprintf(stderr, "[polltrace] %llu atomic commands: getllar=%llu putllc=%llu (failed %llu) putlluc=%llu\n",
                   (unsigned long long)n, (unsigned long long)rd(g_atom_counts[0]),
                   (unsigned long long)rd(g_atom_counts[1]), (unsigned long long)rd(g_atom_counts[2]),
                   (unsigned long long)rd(g_atom_counts[3]));
  }
  if (c.atom_ea && line == c.atom_ea) atom_ea_dump(ctx, atom_name(cmd), line, status, c);
  if (c.putllc_why && cmd == 0xB4) {
    uint64_t k = g_why[why & 3].fetch_add(1, std::memory_order_relaxed) + 1;
    // Stored commands report at every 100,000th of their own count. Failures report when the three
    // failure counts together reach a multiple of 500,000. The mask on why keeps the index within
    // the four counters.
    if ((why == 0 && k % 100000 == 0) || (why != 0 && (rd(g_why[1]) + rd(g_why[2]) + rd(g_why[3])) % 500000 == 0))
      std::fprintf(stderr,
                   "[putllc-why] stored=%llu failed: no reservation=%llu another line=%llu line changed=%llu\n",
                   (unsigned long long)rd(g_why[0]), (unsigned long long)rd(g_why[1]),
                   (unsigned long long)rd(g_why[2]), (unsigned long long)rd(g_why[3]));
  }
  // The watched address is rounded down to its 128-byte line, so 0x40001234 watches the line at
  // 0x40001200.
  if (c.llarwatch >= 0 && cmd == 0xD0 && line == (uint32_t(c.llarwatch) & ~127u)) {
    // Counts by LS address: the first GETLLAR into each LS line is reported, then every 4096th.
    static std::atomic<uint64_t> by_lsa[kSpuLsSize / 128];
    uint64_t k = by_lsa[(lsa & kSpuLsMask) >> 7].fetch_add(1, std::memory_order_relaxed) + 1;
    if (k == 1 || k % 4096 == 0)
      std::fprintf(stderr, "[llarwatch] line=0x%08X lsa=0x%05X count=%llu img=%d pc=0x%05X\n", line, lsa,
                   (unsigned long long)k, ctx->image_id, pc_of(ctx));
  }
}

void spu_trace_pm_command(spu_context* ctx, uint32_t op, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t tag) {
  // The cap is one more than the 96 commands to be printed: number 97 prints the notice that the
  // trace stops, and after that take_n returns 0 and the function stays silent. No switch is
  // tested here.
  static report_cap cap{97};
  uint32_t n = cap.take_n();
  if (!n) return;
  if (n == 97) {
    std::fprintf(stderr, "[spurs-pm] DMA trace suppressed from here\n");
    return;
  }
  std::fprintf(stderr, "[spurs-pm] DMA img=%d pc=0x%05X cmd=0x%02X tag=%u lsa=0x%05X ea=0x%08X size=%u\n",
               ctx->image_id, pc_of(ctx), op, tag, lsa & kSpuLsMask, uint32_t(ea), size);
}

void spu_trace_job_list_get(spu_context* ctx, uint32_t ea, uint32_t size) {
  // This short line depends on no switch and appears for the first eight lists. The full dump has
  // its own cap, which is asked only when cmddump is on.
  static report_cap cap{8};
  if (cap.take())
    std::fprintf(stderr, "[spu-dma] img=2 pc=0x%05X job command list GET ea=0x%08X size=%u -> LS 0x00C00\n",
                 pc_of(ctx), ea, size);
  static report_cap dumps{6};
  if (!cfg().cmddump || !dumps.take()) return;
  // The list as big-endian words in pairs (command word, argument word).
  std::fprintf(stderr, "[cmddump] job command list from 0x%08X (%u bytes):\n", ea, size);
  // Reads the list from its fixed place at LS 0xC00, so the GET must have finished. Only complete
  // pairs are printed, at most 32: a size of 20 gives two pairs and leaves out the last four
  // bytes.
  for (uint32_t o = 0; o + 8 <= size && o < 256; o += 8)
    std::fprintf(stderr, "  +0x%02X cmd=0x%08X arg=0x%08X\n", o, spu_ls_word(ctx, 0xC00 + o),
                 spu_ls_word(ctx, 0xC00 + o + 4));
}

// Copies the calling thread's latest GETs, oldest first, and returns how many rows are filled; the
// rows after that are left untouched. Each row holds ea, lsa, size and pc. The ring is filled only
// while park_ring is on.
uint32_t spu_trace_recent_gets(uint32_t out[64][4]) {
  spu_thread_state* ts = spu_ts();
  uint32_t n = ts->trace_get_n < 64 ? ts->trace_get_n : 64;
  // After 70 GETs n is 64 and first is 6, so the loop reads entries 6 to 63 and then 0 to 5, which
  // hold the newest six.
  uint32_t first = ts->trace_get_n - n;
  for (uint32_t i = 0; i < n; i++) std::memcpy(out[i], ts->trace_get_ring[(first + i) & 63], 16);
  return n;
}
