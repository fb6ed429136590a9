// Diagnostics of the command-buffer drain. Each switch is read once; the taps run
// only while a switch that needs them is set.
#include "gcm/rsx_fifo_diag.h"

#include <algorithm>
#include <cstdio>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "gcm/gcm_state.h"
#include "gcm/rsx_fifo.h"
#include "host/file.h"
#include "host/time.h"

namespace {

GcmState& S = gcm_state;
FifoDrainState& D = fifo_drain;

// The lambda turns the environment into one struct on first use, and the group flags at its end
// are derived from the single switches. A new switch therefore also has to join the group of each
// tap it needs.
const env_cached<FifoDiagSwitches> switches{[] {
  FifoDiagSwitches s{};
  s.rate = env_set("GCM_RATE");
  s.ctxdbg = env_set("GCM_CTXDBG");
  s.draindbg = env_set("GCM_DRAINDBG");
  uint64_t every = env_u64("GCM_DRAINDBG_EVERY", 60);
  // Zero or a value beyond 32 bits falls back to 60, which keeps the modulo in
  // fifo_diag_count_drain from dividing by zero.
  s.draindbg_every = every < 1 || every > 0xFFFFFFFFu ? 60 : uint32_t(every);
  s.scanref = env_set("GCM_SCANREF");
  s.fifo_snap = env_u32("GCM_FIFO_SNAP", 0);
  s.ring_dbg = env_set("GCM_RING_DBG");
  s.word_stats = env_set("GCM_WORD_STATS");
  // The same variable is both the switch and the print interval in seconds. The floor of 1 means a
  // setting of 0 still turns the statistics on, printing about once a second.
  s.word_stats_s = std::max<uint32_t>(env_u32("GCM_WORD_STATS", 1), 1);
  s.tconst_fifo = env_set("TCONST_FIFO");
  s.subch7 = env_set("GCM_SUBCH7");
  s.objdbg = env_set("GCM_OBJDBG");
  // An empty path leaves the gate off.
  if (const char* p = env_str("GCM_SUBCH_GATE"); p && *p) {
    s.gate = true;
    s.gate_path = p;
  }
  s.val_watch = env_set("GCM_VAL_WATCH");
  s.val_watch_value = uint32_t(env_hex("GCM_VAL_WATCH", 0));
  s.method_hist = env_set("GCM_METHOD_HIST");
  s.method_hist_s = std::max<uint32_t>(env_u32("GCM_METHOD_HIST", 1), 1);
  s.live_feed_dbg = env_set("RSX_LIVE_FEED_DBG");
  s.start = s.ctxdbg || s.draindbg || s.scanref || s.fifo_snap || s.ring_dbg;
  // word_stats sits in two groups because its counts are gathered per word but printed at the end
  // of a drain.
  s.words = s.ring_dbg || s.word_stats;
  s.headers = s.tconst_fifo;
  s.methods = s.subch7 || s.objdbg || s.gate || s.val_watch || s.method_hist || s.live_feed_dbg;
  s.end = s.draindbg || s.word_stats || s.method_hist;
  return s;
}};

uint32_t ctl(uint32_t off) { return gcm_control_base + off; }
uint32_t read_or(uint32_t ea, uint32_t otherwise) { return guest_range_ok(ea, 4) ? guest_read32(ea) : otherwise; }
// The offset is 64-bit so that adding to one near 4 GiB gives an out-of-range value, which
// fifo_io_ea reports as 0, instead of wrapping round to the start of IO space.
uint32_t io_word(uint64_t io, uint32_t otherwise) {
  uint32_t ea = fifo_io_ea(io);
  return ea ? guest_read32(ea) : otherwise;
}

// The current command-buffer context: the game's (gCellGcmCurrentContext), else the runtime's.
struct Ctx {
  uint32_t addr, begin, end, current, callback;
};
Ctx current_context() {
  Ctx c{};
  uint32_t ptr = gcm_words::ld(S.context_ptr_addr);
  // An unreadable pointer yields 0 here, the same as a null context, so both cases fall back to
  // the runtime's own context.
  if (ptr) c.addr = read_or(ptr, 0);
  if (!c.addr) c.addr = gcm_words::ld(S.context_addr);
  // If the 16 bytes can't be read, addr stays set while the other four fields remain 0;
  // fifo_diag_start then takes the zero end as no ring end.
  if (c.addr && guest_range_ok(c.addr, 16)) {
    c.begin = guest_read32(c.addr);
    c.end = guest_read32(c.addr + 4);
    c.current = guest_read32(c.addr + 8);
    c.callback = guest_read32(c.addr + 12);
  }
  return c;
}

// Two encodings count as jumps: top three bits 001, as in 0x20001000, or low two bits 01, as in
// 0x00001001. The second form overlaps the header range, so callers must test for jumps before
// headers.
bool is_jump(uint32_t w) { return (w >> 29) == 1 || (w & 3) == 1; }

// Drain counting (GCM_RATE, GCM_DRAINDBG).
uint64_t g_drains = 0, g_rate_drains = 0, g_rate_since_ms = 0;
bool g_selected = false;  // this drain prints its GCM_DRAINDBG lines

// GCM_CTXDBG.
uint32_t g_ctx_seen_addr = 0, g_ctx_seen_current = 0;
bool g_ctx_seen = false;

// GCM_RING_DBG: the ring end of this drain and the previous word's offset.
uint64_t g_ring_end_io = ~uint64_t(0);
Ctx g_ring_ctx{};
uint32_t g_prev_get = 0;
bool g_prev_valid = false;

// GCM_WORD_STATS.
struct WordStats {
  uint64_t nop, hdr, jump, call, ret;
  uint32_t mismatches;
  uint64_t next_ms;
} g_words{};

// TCONST_FIFO.
uint32_t g_tc_blocks[2048], g_tc_dwords[2048];
uint32_t g_tc_headers = 0;

// GCM_SUBCH_GATE: the file is looked for at the first use and every 256th after.
uint32_t g_gate_uses = 0;
bool g_gate_open = false;

// GCM_OBJDBG: the last handle bound on each subchannel.
uint32_t g_obj_handle[8];
bool g_obj_seen[8];

// GCM_METHOD_HIST.
uint32_t g_hist[8][2048];
uint64_t g_hist_next_ms = 0;

// RSX_LIVE_FEED_DBG.
int64_t g_feed_begin = 0, g_feed_arrays = 0, g_feed_index = 0;
uint64_t g_feed_words = 0;

void print_ring_pass(uint32_t get, uint32_t put) {
  std::fprintf(stderr,
               "[RING] walker passed ring end io=%08X: get=%08X prev=%08X put=%08X ctx=%08X begin=%08X end=%08X "
               "current=%08X back_jumps=%u\n",
               uint32_t(g_ring_end_io), get, g_prev_get, put, g_ring_ctx.addr, g_ring_ctx.begin, g_ring_ctx.end,
               g_ring_ctx.current, __atomic_load_n(&D.back_jumps, __ATOMIC_RELAXED));
  // Starts at the slot the index points to and wraps through all 64: with an index of 70, slot 6
  // prints first and slot 5 last. Entries with both fields zero are skipped as unfilled.
  for (uint32_t i = 0; i < 64; i++) {
    const FifoWordAt& e = D.recent_words[(D.recent_words_index + i) & 63];
    if (e.io || e.word) std::fprintf(stderr, "[RING]   io=%08X w=%08X\n", e.io, e.word);
  }
}

void print_word_stats(uint32_t put) {
  std::fprintf(stderr, "[words] nop=%llu hdr=%llu jump=%llu call=%llu ret=%llu get=0x%08X put=0x%08X jumps:",
               (unsigned long long)g_words.nop, (unsigned long long)g_words.hdr, (unsigned long long)g_words.jump,
               (unsigned long long)g_words.call, (unsigned long long)g_words.ret, S.get_offset, put);
  // Prints the four slots behind the index, furthest back first: with an index of 10 these are 6,
  // 7, 0 and 1. The mask also keeps the slot valid when the unsigned subtraction wraps for an
  // index below 4.
  for (uint32_t i = 4; i >= 1; i--) {
    const FifoWordAt& e = D.recent_jumps[(D.recent_jumps_index - i) & 7];
    if (e.word) std::fprintf(stderr, " %08X@%08X", e.word, e.io);
  }
  std::fputc('\n', stderr);
}

// Keeps the 16 largest counts by insertion into a sorted array. The histogram isn't cleared, so
// each print shows totals since the start.
void print_method_hist() {
  struct Entry {
    uint32_t count, sub, method;
  };
  Entry top[16]{};
  uint32_t n = 0;
  for (uint32_t sub = 0; sub < 8; sub++)
    for (uint32_t m = 0; m < 2048; m++) {
      uint32_t c = g_hist[sub][m];
      // Once the table is full, a count must beat the last entry to get in, so on a tie the lower
      // subchannel and method stays.
      if (!c || (n == 16 && c <= top[15].count)) continue;
      if (n < 16) n++;
      // The new entry begins at the last used slot, which drops the smallest one when the table
      // was already full, and moves up past smaller counts.
      uint32_t i = n - 1;
      while (i > 0 && top[i - 1].count < c) {
        top[i] = top[i - 1];
        i--;
      }
      top[i] = {c, sub, m << 2};
    }
  std::fprintf(stderr, "[mhist]");
  for (uint32_t i = 0; i < n; i++) std::fprintf(stderr, " %u:%04X=%u", top[i].sub, top[i].method, top[i].count);
  std::fputc('\n', stderr);
}

void scan_references(uint32_t put) {
  uint32_t found = 0;
  // A 64-bit offset lets the loop end even when put is close to 4 GiB, where a 32-bit io + 4 would
  // wrap.
  for (uint64_t io = 0; io + 4 <= put; io += 4) {
    uint32_t ea = fifo_io_ea(io);
    if (!ea) continue;
    uint32_t w = guest_read32(ea);
    // The mask ignores the count and subchannel bits but requires the top three bits to be zero.
    // For example, 0x00040050 matches with a count of 1. The scan is linear and doesn't follow
    // commands, so a data word with this pattern is listed too.
    if ((w & 0xE0001FFCu) != 0x50) continue;
    found++;
    std::fprintf(stderr, "[SCANREF] io=%08X w=%08X count=%u arg=%08X\n", uint32_t(io), w, (w >> 18) & 0x7FF,
                 io_word(io + 4, 0xDEAD));
  }
  std::fprintf(stderr, "[SCANREF] %u SET_REFERENCE in 0..%08X\n", found, put);
}

}  // namespace

const FifoDiagSwitches& fifo_diag() { return switches.get(); }

// Has to run before the drain's start and end taps, since it sets g_selected for both. With the
// default of 60, drains 60, 120 and so on are selected.
void fifo_diag_count_drain() {
  const FifoDiagSwitches& s = switches.get();
  g_drains++;
  g_selected = s.draindbg && g_drains % s.draindbg_every == 0;
  if (!s.rate) return;
  uint64_t now = host_tick_ms();
  if (!g_rate_since_ms) g_rate_since_ms = now;
  g_rate_drains++;
  uint64_t elapsed = now - g_rate_since_ms;
  // The window is checked only when a drain arrives, so it may exceed two seconds; dividing by the
  // real elapsed time allows for that. 5000 drains in 2500 ms print as 2000.
  if (elapsed >= 2000) {
    std::fprintf(stderr, "[RATE] drains/sec=%.0f\n", double(g_rate_drains) * 1000.0 / double(elapsed));
    g_rate_drains = 0;
    g_rate_since_ms = now;
  }
}

void fifo_diag_start(uint32_t put) {
  const FifoDiagSwitches& s = switches.get();
  if (s.ctxdbg) {
    uint32_t ptr = gcm_words::ld(S.context_ptr_addr);
    // Unlike current_context, this doesn't fall back to the runtime's context, so a missing game
    // context shows as 0 beside ours.
    uint32_t ctx = ptr ? read_or(ptr, 0) : 0;
    Ctx c{};
    if (ctx && guest_range_ok(ctx, 16)) c = Ctx{ctx, guest_read32(ctx), guest_read32(ctx + 4), guest_read32(ctx + 8),
                                                  guest_read32(ctx + 12)};
    if (!g_ctx_seen || ctx != g_ctx_seen_addr || c.current != g_ctx_seen_current) {
      g_ctx_seen = true;
      g_ctx_seen_addr = ctx;
      g_ctx_seen_current = c.current;
      std::fprintf(stderr,
                   "[CTX] gCellGcmCurrentContext@0x%08X -> 0x%08X  begin=%08X end=%08X current=%08X callback=%08X  "
                   "(ours=0x%08X)\n",
                   ptr, ctx, c.begin, c.end, c.current, c.callback, gcm_words::ld(S.context_addr));
    }
  }
  if (g_selected)
    std::printf("[DRAIN] getoff=%08X put=%08X ref=%08X ctx.current=%08X\n", S.get_offset, put,
                read_or(ctl(kGcmRef), 0), current_context().current);
  if (s.scanref && put > 0x19EF) {
    // The single report is taken only after put has passed the threshold, so earlier short buffers
    // don't use it up.
    static report_cap once{1};
    if (once.take()) scan_references(put);
  }
  if (s.fifo_snap && put != 0) {
    static uint32_t snaps = 0;
    if (snaps < s.fifo_snap) {
      snaps++;
      uint32_t get = S.get_offset;
      std::fprintf(stderr, "[SNAP] get=%08X put=%08X\n", get, put);
      for (int i = 0; i < 16; i++)
        std::fprintf(stderr, "[SNAP]  get+%-3d io=%08X w=%08X   put+%-3d io=%08X w=%08X\n", 4 * i, get + 4 * i,
                     io_word(uint64_t(get) + 4 * i, 0xDEADDEAD), 4 * i, put + 4 * i,
                     io_word(uint64_t(put) + 4 * i, 0xDEADDEAD));
    }
  }
  if (s.ring_dbg) {
    g_ring_ctx = current_context();
    // The end is looked up again for each drain because the context may have changed. The all-ones
    // value stands for no end or an unmapped one.
    g_ring_end_io = g_ring_ctx.end ? fifo_ea_io(g_ring_ctx.end) : ~uint64_t(0);
    // Stops the first word of this drain from being compared with the last word of the previous
    // one.
    g_prev_valid = false;
  }
}

void fifo_diag_word(uint32_t get, uint32_t w, uint32_t put) {
  const FifoDiagSwitches& s = switches.get();
  if (s.ring_dbg) {
    // Reports a step from below the ring end to it or beyond, such as 7FFC to 8000 with the end at
    // 8000. The upper-half test drops the all-ones end, and the distance limit leaves out far
    // jumps.
    if (g_prev_valid && !(g_ring_end_io >> 32) && g_prev_get < g_ring_end_io && get >= g_ring_end_io &&
        get - g_prev_get < 0x10000)
      print_ring_pass(get, put);
    g_prev_get = get;
    g_prev_valid = true;
  }
  if (!s.word_stats) return;
  if (w == 0) {
    g_words.nop++;
    uint64_t alias = uint64_t(get) + 0x11000000u;
    // The shift test rejects sums past 4 GiB before the address is narrowed, such as a get of
    // EF000000. Only a readable, non-zero word at the alias uses one of the six reports.
    if (g_words.mismatches < 6 && !(alias >> 32) && guest_range_ok(alias, 4)) {
      uint32_t aw = guest_read32(uint32_t(alias));
      if (aw) {
        g_words.mismatches++;
        std::fprintf(stderr, "[io2ea-mismatch] io=%08X walker_ea=%08X (w=0) alias=%08X w=%08X\n", get,
                     fifo_io_ea(get), uint32_t(alias), aw);
      }
    }
  } else if ((w & 0xFFFF0000u) == 0xFEAD0000u) {
  } else if (is_jump(w)) {
    // The empty branch above must stay ahead of this test: a word such as 0xFEAD0001 has low bits
    // 01 and would otherwise be counted as a jump.
    g_words.jump++;
  } else if ((w & 3) == 2) {
    g_words.call++;
  } else if (w == 0x00020000u) {
    // Must come before the header test, as 0x00020000 is also below 0x20000000.
    g_words.ret++;
  } else if (w < 0x20000000u || (w >> 29) == 2) {
    g_words.hdr++;
  }
}

void fifo_diag_header(uint32_t method, uint32_t n) {
  uint32_t i = (method & 0x1FFC) >> 2;
  g_tc_blocks[i]++;
  g_tc_dwords[i] += n;
  // Equality makes the table print when the count reaches 200000, not on every header after it,
  // though tallying goes on.
  if (++g_tc_headers != 200000) return;
  std::fprintf(stderr, "[TCFIFO] method histogram (blocks, dwords):%c", '\n');
  for (uint32_t m = 0; m < 2048; m++)
    if (g_tc_blocks[m])
      std::fprintf(stderr, "[TCFIFO]   0x%04X  %8u blocks %10u dwords%c", m << 2, g_tc_blocks[m], g_tc_dwords[m], '\n');
}

void fifo_diag_method(uint32_t sub, uint32_t method, uint32_t value) {
  const FifoDiagSwitches& s = switches.get();
  if (s.subch7 && sub == 7) {
    static report_cap cap{16};
    if (cap.take()) std::fprintf(stderr, "[subch7] method=0x%04X data=0x%08X\n", method, value);
  }
  // sub must be 0 to 7 here, as it indexes eight-entry arrays unmasked. The seen flag lets a first
  // binding of handle 0 print, which comparing with the zeroed array alone would miss.
  if (s.objdbg && method == 0 && (!g_obj_seen[sub] || g_obj_handle[sub] != value)) {
    g_obj_seen[sub] = true;
    g_obj_handle[sub] = value;
    std::printf("[GCM-OBJ] subch=%u SET_OBJECT handle=0x%08X%c", sub, value, '\n');
  }
  if (s.gate) {
    // The file is checked on uses 0, 256, 512 and so on, sparing a file lookup per method;
    // creating or removing it takes effect at the next such check.
    if ((g_gate_uses++ & 255) == 0) g_gate_open = host_file_exists(s.gate_path.c_str());
    if (g_gate_open) {
      if (sub != 0)
        std::fprintf(stderr, "[subch] %u 0x%04X = 0x%08X%c", sub, method, value, '\n');
      else if (method == 0x210 || method == 0x214 || method == 0x218 || method == 0x288 || method == 0x28C ||
               method == 0x1A20)
        std::fprintf(stderr, "[surfreg] 0x%04X = 0x%08X%c", method, value, '\n');
    }
  }
  if (s.val_watch && value == s.val_watch_value) {
    static report_cap cap{64};
    if (cap.take())
      std::fprintf(stderr, "[valwatch] subch=%u method=0x%04X = 0x%08X get=0x%X%c", sub, method, value, S.get_offset,
                   '\n');
  }
  if (s.method_hist) g_hist[sub & 7][(method & 0x1FFC) >> 2]++;
  if (s.live_feed_dbg) {
    if (sub == 0) {
      g_feed_begin += method == 0x1808;
      g_feed_arrays += method == 0x1814;
      g_feed_index += method == 0x1824;
    }
    // Counts methods on every subchannel, while the three draw totals come from subchannel 0 only.
    if (++g_feed_words % 200000 == 0)
      std::fprintf(stderr, "[feed] begin_end=%lld draw_arrays=%lld draw_index=%lld\n", (long long)g_feed_begin,
                   (long long)g_feed_arrays, (long long)g_feed_index);
  }
}

void fifo_diag_end(const char* reason, uint32_t start_get, uint32_t put) {
  const FifoDiagSwitches& s = switches.get();
  if (g_selected)
    std::fprintf(stderr, "[DRAINEND] %s: %08X -> %08X (%u bytes), put=%08X\n", reason, start_get, S.get_offset,
                 S.get_offset - start_get, put);
  uint64_t now = (s.word_stats || s.method_hist) ? host_tick_ms() : 0;
  if (s.word_stats) {
    // The first drain end only arms the timer, so the first print comes at least one interval
    // later, at whichever drain end follows the deadline.
    if (!g_words.next_ms) g_words.next_ms = now + uint64_t(s.word_stats_s) * 1000;
    if (now >= g_words.next_ms) {
      print_word_stats(put);
      g_words.next_ms = now + uint64_t(s.word_stats_s) * 1000;
    }
  }
  if (s.method_hist) {
    if (!g_hist_next_ms) g_hist_next_ms = now + uint64_t(s.method_hist_s) * 1000;
    if (now >= g_hist_next_ms) {
      print_method_hist();
      g_hist_next_ms = now + uint64_t(s.method_hist_s) * 1000;
    }
  }
}
