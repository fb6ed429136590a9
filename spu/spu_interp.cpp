// The SPU interpreter: runs code without a lifted function one instruction at a time on
// the context lifted code uses, so either can take over at any instruction boundary.
#include "spu/spu_interp.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "host/time.h"
#include "kernel/event.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"

namespace {

using u128 = unsigned __int128;
using reg = uint32_t[4];

// Process-wide state, shared by every interpreting thread (relaxed: it describes
// whichever thread wrote last).
std::atomic<uint32_t> g_last_pc{0};
std::atomic<uint64_t> g_last_count{0};
std::atomic<uint64_t> g_calls[32];
std::atomic<uint32_t> g_call_next{0};

// Switches read once: -1 until read.
std::atomic<int64_t> g_trace{-1}, g_stepcap{-1}, g_calltrace{-1}, g_stats{-1};
// The 63-bit mask keeps a switch value from coming out negative, so a cached result can't be
// mistaken for the -1 that means unread. Two threads arriving together may both read the
// environment, and each caches what it read. With presence set, the result is only 0 or 1.
int64_t switch_value(std::atomic<int64_t>& slot, const char* name, bool presence) {
  int64_t v = slot.load(std::memory_order_relaxed);
  if (v < 0) {
    v = presence ? (env_set(name) ? 1 : 0) : int64_t(env_u64(name, 0) & 0x7FFFFFFFFFFFFFFFll);
    slot.store(v, std::memory_order_relaxed);
  }
  return v;
}
std::atomic<int64_t> g_trace_left{-1};
std::atomic<int64_t> g_gate_trace{-1};
// Counts the region-exit lines printed by all threads together; the loop compares it with
// g_gate_trace as the limit.
std::atomic<int64_t> g_gate_reports{0};

// Statistics: slots claimed by compare-and-swap on their key.
struct stat_slot {
  // A key of 0 marks a free slot, so a real key must never be 0; stat_key ensures that.
  std::atomic<uint64_t> key{0};
  std::atomic<uint64_t> count{0};
};
// g_entries counts runs by start address, g_pages counts steps by 1 KB page. Once a table's 64
// slots are taken, new keys go uncounted until the next reset.
stat_slot g_entries[64], g_pages[64];
std::atomic<uint64_t> g_stat_steps{0};
std::atomic<uint64_t> g_stat_since_ns{0};

// Bit 31 keeps image 0 at address 0 from yielding the free-slot key: it becomes 0x80000000.
// stat_top masks the bit off again when printing.
uint64_t stat_key(int32_t image, uint32_t lsa) { return uint64_t(uint32_t(image)) << 32 | lsa | 0x80000000u; }
// Probes linearly from slot 0, so a key lands in the first free slot and is found there later
// without any hashing.
void stat_count(stat_slot* table, uint64_t key) {
  for (int i = 0; i < 64; i++) {
    uint64_t k = table[i].key.load(std::memory_order_relaxed);
    if (k == 0) {
      uint64_t expected = 0;
      // A failed exchange leaves the winner's key in expected. If another thread just claimed the
      // slot for this same key, the count still belongs here; otherwise the search moves on.
      if (table[i].key.compare_exchange_strong(expected, key, std::memory_order_relaxed) || expected == key) {
        table[i].count.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      continue;
    }
    if (k == key) {
      table[i].count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}
// Picks the largest unused count n times instead of sorting, which leaves the shared table in
// place while other threads keep counting.
void stat_top(stat_slot* table, const char* what, int n) {
  std::fprintf(stderr, "  top %s:\n", what);
  bool used[64] = {};
  for (int r = 0; r < n; r++) {
    int best = -1;
    uint64_t best_count = 0;
    for (int i = 0; i < 64; i++) {
      uint64_t c = table[i].count.load(std::memory_order_relaxed);
      // The strict comparison against an initial 0 skips slots that are claimed but not yet
      // counted, and gives ties to the lower index.
      if (!used[i] && table[i].key.load(std::memory_order_relaxed) != 0 && c > best_count) best = i, best_count = c;
    }
    if (best < 0) break;
    used[best] = true;
    uint64_t k = table[best].key.load(std::memory_order_relaxed);
    std::fprintf(stderr, "    img=0x%08X ls=0x%05X  %lld\n", uint32_t(k >> 32), uint32_t(k) & 0x3FFFF,
                 static_cast<long long>(best_count));
  }
}
void stat_step(const spu_context* ctx, uint32_t pc, int64_t seconds) {
  // Clearing the low ten bits groups steps by 1 KB page: pc 0x12745 counts under 0x12400.
  stat_count(g_pages, stat_key(ctx->image_id, pc & ~0x3FFu));
  uint64_t n = g_stat_steps.fetch_add(1, std::memory_order_relaxed) + 1;
  // The clock is read only once per 65536 steps, which keeps the cost per instruction down to the
  // counters.
  if (n % 65536 != 0) return;
  uint64_t now = host_clock_ns();
  uint64_t since = g_stat_since_ns.load(std::memory_order_relaxed);
  // The first sample only starts the interval; there is nothing to measure against yet.
  if (since == 0) {
    g_stat_since_ns.compare_exchange_strong(since, now, std::memory_order_relaxed);
    return;
  }
  if (now - since < uint64_t(seconds) * 1000000000ull) return;
  // Several threads can find the interval over at once. The exchange succeeds for one of them, and
  // that one prints and resets.
  if (!g_stat_since_ns.compare_exchange_strong(since, now, std::memory_order_relaxed)) return;
  double secs = double(now - since) / 1e9;
  std::fprintf(stderr, "[spu-interp] %.1fM steps/s over %lds\n", double(n) / secs / 1e6, long(seconds));
  stat_top(g_pages, "pages (steps)", 6);
  stat_top(g_entries, "entries (calls)", 8);
  // Clearing both tables makes each report cover its own interval and frees slots for keys that
  // were turned away.
  for (stat_slot* t : {g_pages, g_entries})
    for (int i = 0; i < 64; i++) t[i].key.store(0, std::memory_order_relaxed), t[i].count.store(0, std::memory_order_relaxed);
  g_stat_steps.store(0, std::memory_order_relaxed);
}

// Byte i and halfword j of a register in the architecture's numbering.
inline uint8_t& byte_of(reg& r, int i) { return reinterpret_cast<uint8_t*>(r)[i ^ 3]; }
inline uint8_t byte_of(const reg& r, int i) { return reinterpret_cast<const uint8_t*>(r)[i ^ 3]; }
// Same correction for halfwords: the two halves of each word are swapped in host memory, so
// halfword 0 is at index 1.
inline uint16_t& half_of(reg& r, int j) { return reinterpret_cast<uint16_t*>(r)[j ^ 1]; }
inline uint16_t half_of(const reg& r, int j) { return reinterpret_cast<const uint16_t*>(r)[j ^ 1]; }

// Builds one 128-bit number with word 0 on top, so quadword shifts carry bits across word
// boundaries without extra work.
inline u128 quad(const reg& r) {
  return u128(r[0]) << 96 | u128(r[1]) << 64 | u128(r[2]) << 32 | r[3];
}
inline void set_quad(reg& r, u128 q) {
  r[0] = uint32_t(q >> 96), r[1] = uint32_t(q >> 64), r[2] = uint32_t(q >> 32), r[3] = uint32_t(q);
}
// Shifting a 128-bit value by 128 or more is undefined in C++, so byte counts of 16 and up are
// answered with 0 directly.
inline u128 shl_bytes(u128 q, uint32_t n) { return n >= 16 ? 0 : q << (8 * n); }
inline u128 shr_bytes(u128 q, uint32_t n) { return n >= 16 ? 0 : q >> (8 * n); }
// A count of 0 would shift right by 128, which is undefined, hence the special case. Callers must
// keep bits below 128; the largest they pass is 8 * 15 = 120.
inline u128 rotl_quad(u128 q, uint32_t bits) { return bits == 0 ? q : (q << bits | q >> (128 - bits)); }

inline void set_all(reg& r, uint32_t v) { r[0] = r[1] = r[2] = r[3] = v; }
inline uint32_t mask_of(bool b) { return b ? 0xFFFFFFFFu : 0; }
// Moves the field's sign bit to bit 31, then shifts back arithmetically. With 7 bits, 0x7F becomes
// -1 and 0x40 becomes -64.
inline int32_t sext(uint32_t v, int bits) { return int32_t(v << (32 - bits)) >> (32 - bits); }
// The count is taken modulo 32, and 0 returns early because the opposite shift would then be by
// 32, which is undefined.
inline uint32_t rotl32(uint32_t v, uint32_t n) { n &= 31; return n ? (v << n | v >> (32 - n)) : v; }
inline uint16_t rotl16(uint16_t v, uint32_t n) { n &= 15; return uint16_t(n ? (v << n | v >> (16 - n)) : v); }

inline uint64_t dword(const reg& r, int i) { return uint64_t(r[2 * i]) << 32 | r[2 * i + 1]; }
inline void set_dword(reg& r, int i, uint64_t v) { r[2 * i] = uint32_t(v >> 32), r[2 * i + 1] = uint32_t(v); }

// The insertion controls: the identity shuffle for the second operand, with the
// element at the address taken from the preferred slot of the first.
void insertion_control(reg& rt, uint32_t addr, int size) {
  static const uint8_t fill[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  static const uint8_t byte_fill[1] = {3};
  static const uint8_t half_fill[2] = {2, 3};
  // Control bytes 0x10 to 0x1F pick the matching byte of shufb's second operand, so everything
  // outside the inserted element passes through unchanged.
  for (int i = 0; i < 16; i++) byte_of(rt, i) = uint8_t(0x10 + i);
  // Only the offset inside the quadword counts, rounded down to the element size: address 0x1237
  // with size 4 gives offset 4.
  uint32_t at = addr & 0xF & ~uint32_t(size - 1);
  // These are the preferred-slot positions in the first operand: byte 3, halfword bytes 2 and 3,
  // word bytes 0 to 3, doubleword bytes 0 to 7. Words and doublewords share one table because both
  // start at byte 0.
  const uint8_t* src = size == 1 ? byte_fill : size == 2 ? half_fill : fill;
  // A halfword at offset 6 turns bytes 5 to 8 of the control into 15 02 03 18 (hex).
  for (int k = 0; k < size; k++) byte_of(rt, int(at) + k) = src[k];
}

// The return address goes in word 0 and the other words are cleared. A call in the last word of
// local store wraps to address 0.
void link(reg& rt, uint32_t pc) {
  rt[0] = (pc + 4) & 0x3FFFC;
  rt[1] = rt[2] = rt[3] = 0;
}
void record_call(uint32_t from, uint32_t to) {
  // The counter runs freely and is masked only when indexing. Since 2^32 is a multiple of 32, slot
  // order survives its wrap-around.
  uint32_t i = g_call_next.fetch_add(1, std::memory_order_relaxed);
  // Source and target share one 64-bit store, so a reader on another thread never pairs the source
  // of one call with the target of another.
  g_calls[i & 31].store(uint64_t(from) << 32 | (to & 0x3FFFF), std::memory_order_relaxed);
}
// Bit 0x40000 enables interrupts and bit 0x80000 disables them. With neither set the current state
// stays, and enable wins if both are set.
void interrupt_bits(spu_context* ctx, uint32_t w) {
  if (w & 0x00040000u) ctx->int_enabled = 1;
  else if (w & 0x00080000u) ctx->int_enabled = 0;
}

// Returns the value the step itself returns. A taken halt leaves pc on the halting instruction,
// unlike a stop, which moves past it.
int halt_if(spu_context* ctx, bool cond, uint32_t pc) {
  if (!cond) {
    ctx->pc = (pc + 4) & 0x3FFFC;
    return 0;
  }
  spu_interp_calltrace(pc);
  ctx->pc = pc;
  ctx->run_state = kSpuHalted;
  ctx->stop_code = 0x1000;
  return 1;
}

int unimplemented(spu_context* ctx, int id, uint32_t w, uint32_t pc) {
  std::fprintf(stderr, "[spu_interp] unimplemented op '%s' (0x%08X) at LS 0x%05X\n", spu_op_name(id), w, pc);
  ctx->pc = pc;
  ctx->run_state = kSpuHalted;
  return 1;
}

// A channel instruction left the context stopped or halted (a stop request, a halt).
int after_channel(spu_context* ctx) {
  // The channel routine may have changed the run state itself, so the step's result is taken from
  // the context after the call.
  int32_t s = __atomic_load_n(&ctx->run_state, __ATOMIC_RELAXED);
  return (s == kSpuStopped || s == kSpuHalted) ? 1 : 0;
}

}  // namespace

// Updated before each interpreted instruction, so it also shows where a run in progress currently
// is.
uint32_t spu_interp_last_pc() { return g_last_pc.load(std::memory_order_relaxed); }
// Stored only when a run ends or hands over, so it doesn't move during a run.
uint64_t spu_interp_last_count() { return g_last_count.load(std::memory_order_relaxed); }
// dst needs room for 2 * n words. If n is smaller than the number held, the newest n calls are
// returned, still oldest first.
uint32_t spu_interp_calls_copy(uint32_t* dst, uint32_t n) {
  uint32_t next = g_call_next.load(std::memory_order_relaxed);
  uint32_t have = next < 32 ? next : 32;
  if (have > n) have = n;
  for (uint32_t k = 0; k < have; k++) {
    // With 40 calls recorded and n = 32, copying starts at slot 8, which holds the oldest
    // surviving call, and ends at slot 7 with the newest.
    uint64_t v = g_calls[(next - have + k) & 31].load(std::memory_order_relaxed);
    dst[2 * k] = uint32_t(v >> 32), dst[2 * k + 1] = uint32_t(v);
  }
  return have;
}

void spu_interp_calltrace(uint32_t lsa) {
  if (!switch_value(g_calltrace, "SPU_CALLTRACE", true)) return;
  uint32_t calls[64];
  uint32_t n = spu_interp_calls_copy(calls, 32);
  std::fprintf(stderr, "[SPU-TRACE] halt at LS 0x%05X; last %d calls (from->to):\n", lsa & 0x3FFFF, 32);
  for (uint32_t k = 0; k < n; k++) std::fprintf(stderr, "   0x%05X -> 0x%05X\n", calls[2 * k], calls[2 * k + 1]);
}


// Operand fields of every format are extracted up front, and each case uses those its form
// defines. Cases that break leave their result in r for the shared tail to write to rt; cases that
// return have set pc themselves and written whatever register they target.
int spu_interp_step(spu_context* ctx) {
  uint32_t pc = ctx->pc & 0x3FFFC;
  uint32_t w = spu_ls_word(ctx, pc);
  int id = spu_interp_decode(w);
  uint32_t next = (pc + 4) & 0x3FFFC;
  reg* g = ctx->gpr;
  uint32_t rt = w & 0x7F;
  const reg& A = g[(w >> 7) & 0x7F];
  const reg& B = g[(w >> 14) & 0x7F];
  // rt read as a source: store data, branch conditions, carry inputs and accumulators all come
  // from here.
  const reg& T = g[rt];
  int32_t i7 = sext((w >> 14) & 0x7F, 7);
  uint32_t u7 = (w >> 14) & 0x7F;
  int32_t i10 = sext((w >> 14) & 0x3FF, 10);
  // The sign-extended immediate as an unsigned word, so -1 is 0xFFFFFFFF and serves wrapping
  // addition, logic and unsigned compares alike.
  uint32_t u10 = uint32_t(i10);
  int32_t i16 = sext((w >> 7) & 0xFFFF, 16);
  uint32_t u16 = (w >> 7) & 0xFFFF;
  uint32_t i8 = (w >> 14) & 0xFF;
  uint32_t ch = (w >> 7) & 0x7F;
  // The offset counts words and the sum wraps within the 256 KB local store: pc 0x100 with i16 =
  // -4 gives 0xF0.
  uint32_t rel = (pc + (uint32_t(i16) << 2)) & 0x3FFFF;
  reg r{};  // the result, copied to rt at the end, so sources may be the target
  switch (id) {
    // RRR forms: the target is the first register field and the third operand the last.
    case op_selb: case op_shufb: case op_mpya: case op_fma: case op_fms: case op_fnms: {
      // In this form the low field, elsewhere rt, is a third source, and the target sits in bits
      // 21 to 27.
      const reg& C = g[w & 0x7F];
      const reg& A3 = g[(w >> 7) & 0x7F];
      const reg& B3 = g[(w >> 14) & 0x7F];
      if (id == op_selb) {
        // A set bit in C takes the bit from B, a clear one from A.
        for (int i = 0; i < 4; i++) r[i] = (C[i] & B3[i]) | (~C[i] & A3[i]);
      } else if (id == op_shufb) {
        for (int i = 0; i < 16; i++) {
          uint8_t c = byte_of(C, i), v;
          // Control bytes with the top bit set produce constants: 10xxxxxx gives 0x00, 110xxxxx
          // gives 0xFF and 111xxxxx gives 0x80.
          if (c & 0x80) v = (c & 0x40) ? ((c & 0x20) ? 0x80 : 0xFF) : 0x00;
          else v = (c & 0x10) ? byte_of(B3, c & 0xF) : byte_of(A3, c & 0xF);
          byte_of(r, i) = v;
        }
      } else if (id == op_mpya) {
        for (int i = 0; i < 4; i++) r[i] = uint32_t(int32_t(int16_t(A3[i])) * int32_t(int16_t(B3[i]))) + C[i];
      } else {
        // fms negates the addend for a*b - c; fnms negates the product for c - a*b.
        for (int i = 0; i < 4; i++) r[i] = spu_fmadd(A3[i], B3[i], C[i], id == op_fnms, id == op_fms);
      }
      // Written and returned here because the shared tail would store into the low field, which is
      // the C operand.
      std::memcpy(g[(w >> 21) & 0x7F], r, 16);
      ctx->pc = next;
      return 0;
    }
    case op_word: return unimplemented(ctx, id, w, pc);

    // Loads and stores.
    case op_lqd: spu_gen_lq(ctx, (A[0] + u10 * 16) & 0x3FFF0, r); break;
    case op_lqx: spu_gen_lq(ctx, (A[0] + B[0]) & 0x3FFF0, r); break;
    case op_lqa: spu_gen_lq(ctx, (uint32_t(i16) << 2) & 0x3FFF0, r); break;
    case op_lqr: spu_gen_lq(ctx, rel & 0x3FFF0, r); break;
    case op_stqd: case op_stqx: case op_stqa: case op_stqr: {
      uint32_t a = id == op_stqd ? A[0] + u10 * 16 : id == op_stqx ? A[0] + B[0] : id == op_stqa ? uint32_t(i16) << 2 : rel;
      std::memcpy(r, T, 16);
      spu_gen_stq(ctx, a & 0x3FFF0, r);
      ctx->pc = next;
      return 0;
    }

    // Branches.
    case op_br: ctx->pc = rel; return 0;
    // A negative i16 leaves bits set above the local store range; the mask applied when pc is next
    // read removes them, so -1 leads to 0x3FFFC.
    case op_bra: ctx->pc = uint32_t(i16) << 2; return 0;
    case op_brsl: case op_brasl: {
      uint32_t to = id == op_brsl ? rel : uint32_t(i16) << 2;
      link(g[rt], pc);
      record_call(pc, to);
      ctx->pc = to;
      return 0;
    }
    case op_brz: ctx->pc = T[0] == 0 ? rel : next; return 0;
    case op_brnz: ctx->pc = T[0] != 0 ? rel : next; return 0;
    // The halfword tests look at the low 16 bits of word 0, the preferred halfword slot.
    case op_brhz: ctx->pc = (T[0] & 0xFFFF) == 0 ? rel : next; return 0;
    case op_brhnz: ctx->pc = (T[0] & 0xFFFF) != 0 ? rel : next; return 0;
    case op_bi: case op_bisl: case op_biz: case op_binz: case op_bihz: case op_bihnz: case op_bisled: {
      // A refers to the live register, so the target must be read before link runs: the link
      // register may be the same one.
      uint32_t to = A[0] & 0x3FFFC;
      // bisled branches only if an event selected by the mask is pending. T is also tested here,
      // ahead of the link write below.
      bool taken = id == op_biz ? T[0] == 0 : id == op_binz ? T[0] != 0 : id == op_bihz ? (T[0] & 0xFFFF) == 0
                 : id == op_bihnz ? (T[0] & 0xFFFF) != 0 : id == op_bisled ? (spu_event_status(ctx) & ctx->event_mask) != 0
                 : true;
      // bisled writes its link even when the branch is not taken. Calls through a register are not
      // entered in the call ring, which holds only brsl and brasl.
      if (id == op_bisl || id == op_bisled) link(g[rt], pc);
      // An untaken branch must leave the interrupt state alone.
      if (taken) interrupt_bits(ctx, w);
      ctx->pc = taken ? to : next;
      return 0;
    }
    case op_iret: {
      uint32_t to = ctx->srr0 & 0x3FFFC;
      interrupt_bits(ctx, w);
      // The saved registers are restored only if they belong to the address being returned to.
      // Clearing the flag keeps a later iret from restoring the same set again.
      if (ctx->irq_saved && (ctx->irq_saved_srr0 & 0x3FFFF) == to) {
        std::memcpy(ctx->gpr, ctx->irq_saved_gpr, sizeof ctx->gpr);
        ctx->irq_saved = 0;
      }
      ctx->pc = to;
      return 0;
    }
    // Hints, barriers and no-ops have no effect here beyond advancing pc, and writes to special
    // registers and the FP status register are dropped.
    case op_hbr: case op_hbra: case op_hbrr: case op_dsync: case op_sync: case op_lnop: case op_nop: case op_mtspr:
    case op_fscrwr:
      ctx->pc = next;
      return 0;
    // Nothing is stored for these registers, so reads return the zeros r starts with.
    case op_mfspr: case op_fscrrd: break;

    // Channels (a read may block).
    case op_rdch:
      spu_rdch(r, ctx, ch);
      std::memcpy(g[rt], r, 16);
      // pc stays on the read while it blocks and moves on only once the value has arrived.
      ctx->pc = next;
      return after_channel(ctx);
    case op_rchcnt:
      r[0] = spu_rchcnt(ctx, ch);
      std::memcpy(g[rt], r, 16);
      ctx->pc = next;
      return after_channel(ctx);
    case op_wrch:
      std::memcpy(r, T, 16);
      // pc advances before the write, the opposite of a read, so if the write stops the context it
      // already points past this instruction.
      ctx->pc = next;
      spu_wrch(ctx, ch, r);
      return after_channel(ctx);

    case op_stop: case op_stopd:
      // pc moves past the stop, so resuming continues with the next instruction; the event
      // handling in spu_interp_run relies on that.
      ctx->pc = next;
      ctx->stop_code = id == op_stop ? (w & 0x3FFF) : 0x3FFF;
      ctx->run_state = kSpuStopped;
      return 1;
    case op_heq: return halt_if(ctx, A[0] == B[0], pc);
    case op_heqi: return halt_if(ctx, A[0] == u10, pc);
    case op_hgt: return halt_if(ctx, int32_t(A[0]) > int32_t(B[0]), pc);
    case op_hgti: return halt_if(ctx, int32_t(A[0]) > i10, pc);
    case op_hlgt: return halt_if(ctx, A[0] > B[0], pc);
    // The immediate is sign-extended before the unsigned compare, so -1 means 0xFFFFFFFF and can
    // never be exceeded.
    case op_hlgti: return halt_if(ctx, A[0] > u10, pc);

    // Immediate loads.
    case op_il: set_all(r, uint32_t(i16)); break;
    // An 18-bit unsigned immediate, enough for any local store address.
    case op_ila: set_all(r, (w >> 7) & 0x3FFFF); break;
    case op_ilh: set_all(r, u16 << 16 | u16); break;
    case op_ilhu: set_all(r, u16 << 16); break;
    // Combines with ilhu to form a full constant: ilhu 0x1234 followed by iohl 0x5678 leaves
    // 0x12345678. It therefore reads rt as well as writing it.
    case op_iohl: for (int i = 0; i < 4; i++) r[i] = T[i] | u16; break;
    case op_fsmbi: case op_fsmb: {
      uint32_t bits = id == op_fsmbi ? u16 : A[0] & 0xFFFF;
      // The highest mask bit controls byte 0: 0x8001 fills bytes 0 and 15.
      for (int i = 0; i < 16; i++) byte_of(r, i) = (bits >> (15 - i)) & 1 ? 0xFF : 0x00;
      break;
    }
    case op_fsmh: for (int j = 0; j < 8; j++) half_of(r, j) = (A[0] >> (7 - j)) & 1 ? 0xFFFF : 0; break;
    case op_fsm: for (int i = 0; i < 4; i++) r[i] = mask_of((A[0] >> (3 - i)) & 1); break;
    // The reverse of fsmb: the low bit of byte 0 ends up in bit 15. The gathers can OR into r[0]
    // because r starts at zero.
    case op_gbb: for (int i = 0; i < 16; i++) r[0] |= uint32_t(byte_of(A, i) & 1) << (15 - i); break;
    case op_gbh: for (int j = 0; j < 8; j++) r[0] |= uint32_t(half_of(A, j) & 1) << (7 - j); break;
    case op_gb: for (int i = 0; i < 4; i++) r[0] |= (A[i] & 1) << (3 - i); break;

    // Word arithmetic and carries.
    case op_a: for (int i = 0; i < 4; i++) r[i] = A[i] + B[i]; break;
    case op_ai: for (int i = 0; i < 4; i++) r[i] = A[i] + u10; break;
    // The subtract-from forms compute B - A, not A - B.
    case op_sf: for (int i = 0; i < 4; i++) r[i] = B[i] - A[i]; break;
    case op_sfi: for (int i = 0; i < 4; i++) r[i] = u10 - A[i]; break;
    case op_ah: case op_ahi: case op_sfh: case op_sfhi:
      for (int j = 0; j < 8; j++) {
        uint16_t a = half_of(A, j), b = id == op_ah || id == op_sfh ? half_of(B, j) : uint16_t(u10);
        // The sum is formed as int and cut to 16 bits, so 0xFFFF + 1 gives 0 without carrying into
        // the neighbouring halfword.
        half_of(r, j) = uint16_t(id == op_ah || id == op_ahi ? a + b : b - a);
      }
      break;
    case op_cg: for (int i = 0; i < 4; i++) r[i] = (uint64_t(A[i]) + B[i]) >> 32; break;
    // 1 means no borrow, the form in which sfx and bgx expect their carry input.
    case op_bg: for (int i = 0; i < 4; i++) r[i] = B[i] >= A[i] ? 1 : 0; break;
    case op_addx: for (int i = 0; i < 4; i++) r[i] = A[i] + B[i] + (T[i] & 1); break;
    // B + ~A + 1 equals B - A, so a carry bit of 1 subtracts exactly and 0 takes one more for the
    // borrow.
    case op_sfx: for (int i = 0; i < 4; i++) r[i] = B[i] + ~A[i] + (T[i] & 1); break;
    case op_cgx: for (int i = 0; i < 4; i++) r[i] = uint32_t((uint64_t(A[i]) + B[i] + (T[i] & 1)) >> 32); break;
    // With A = 1, B = 0 and carry 1, the sum is 0xFFFFFFFF: nothing reaches bit 32, and the 0
    // reports a borrow.
    case op_bgx: for (int i = 0; i < 4; i++) r[i] = uint32_t((uint64_t(B[i]) + uint32_t(~A[i]) + (T[i] & 1)) >> 32); break;

    // Multiplies (16-bit halves of each word).
    case op_mpy: for (int i = 0; i < 4; i++) r[i] = uint32_t(int32_t(int16_t(A[i])) * int16_t(B[i])); break;
    case op_mpyu: for (int i = 0; i < 4; i++) r[i] = (A[i] & 0xFFFF) * (B[i] & 0xFFFF); break;
    case op_mpyi: for (int i = 0; i < 4; i++) r[i] = uint32_t(int32_t(int16_t(A[i])) * i10); break;
    // The immediate is sign-extended and then cut to 16 bits, so -1 multiplies as 0xFFFF.
    case op_mpyui: for (int i = 0; i < 4; i++) r[i] = (A[i] & 0xFFFF) * (u10 & 0xFFFF); break;
    // One cross term of a 32-bit multiply: mpyh(a,b) + mpyh(b,a) + mpyu(a,b) gives the low word of
    // a*b.
    case op_mpyh: for (int i = 0; i < 4; i++) r[i] = ((A[i] >> 16) * (B[i] & 0xFFFF)) << 16; break;
    // Keeps the upper half of the signed product, sign-extended: -1 * 1 gives 0xFFFFFFFF.
    case op_mpys: for (int i = 0; i < 4; i++) r[i] = uint32_t((int32_t(int16_t(A[i])) * int16_t(B[i])) >> 16); break;
    case op_mpyhh: for (int i = 0; i < 4; i++) r[i] = uint32_t(int32_t(int16_t(A[i] >> 16)) * int16_t(B[i] >> 16)); break;
    case op_mpyhhu: for (int i = 0; i < 4; i++) r[i] = (A[i] >> 16) * (B[i] >> 16); break;
    case op_mpyhha:
      for (int i = 0; i < 4; i++) r[i] = uint32_t(int32_t(int16_t(A[i] >> 16)) * int16_t(B[i] >> 16)) + T[i];
      break;
    case op_mpyhhau: for (int i = 0; i < 4; i++) r[i] = (A[i] >> 16) * (B[i] >> 16) + T[i]; break;

    // Bytes: counts, sums, averages, differences; extensions.
    case op_clz: for (int i = 0; i < 4; i++) r[i] = A[i] ? uint32_t(__builtin_clz(A[i])) : 32; break;
    case op_cntb: for (int i = 0; i < 16; i++) byte_of(r, i) = uint8_t(__builtin_popcount(byte_of(A, i))); break;
    // Rounds up, and the sum is formed as int so it can't overflow a byte: 1 and 2 average to 2,
    // 255 and 255 to 255.
    case op_avgb: for (int i = 0; i < 16; i++) byte_of(r, i) = uint8_t((byte_of(A, i) + byte_of(B, i) + 1) >> 1); break;
    case op_absdb:
      for (int i = 0; i < 16; i++) {
        int d = int(byte_of(B, i)) - int(byte_of(A, i));
        byte_of(r, i) = uint8_t(d < 0 ? -d : d);
      }
      break;
    case op_sumb:
      for (int i = 0; i < 4; i++) {
        uint32_t sa = 0, sb = 0;
        for (int k = 0; k < 4; k++) sa += (A[i] >> (8 * k)) & 0xFF, sb += (B[i] >> (8 * k)) & 0xFF;
        // B's sum goes in the upper half and A's in the lower. Four bytes add up to at most 1020,
        // so neither sum spills into the other.
        r[i] = sb << 16 | sa;
      }
      break;
    case op_xsbh: for (int j = 0; j < 8; j++) half_of(r, j) = uint16_t(int16_t(int8_t(half_of(A, j) & 0xFF))); break;
    case op_xshw: for (int i = 0; i < 4; i++) r[i] = uint32_t(int32_t(int16_t(A[i]))); break;
    case op_xswd:
      // The source is the odd word of each pair; the even word of the result is filled with its
      // sign.
      for (int d = 0; d < 2; d++) r[2 * d] = uint32_t(int32_t(A[2 * d + 1]) >> 31), r[2 * d + 1] = A[2 * d + 1];
      break;

    // Logical.
    case op_and: for (int i = 0; i < 4; i++) r[i] = A[i] & B[i]; break;
    case op_andc: for (int i = 0; i < 4; i++) r[i] = A[i] & ~B[i]; break;
    case op_or: for (int i = 0; i < 4; i++) r[i] = A[i] | B[i]; break;
    case op_orc: for (int i = 0; i < 4; i++) r[i] = A[i] | ~B[i]; break;
    case op_xor: for (int i = 0; i < 4; i++) r[i] = A[i] ^ B[i]; break;
    case op_nand: for (int i = 0; i < 4; i++) r[i] = ~(A[i] & B[i]); break;
    case op_nor: for (int i = 0; i < 4; i++) r[i] = ~(A[i] | B[i]); break;
    case op_eqv: for (int i = 0; i < 4; i++) r[i] = ~(A[i] ^ B[i]); break;
    case op_orx: r[0] = A[0] | A[1] | A[2] | A[3]; break;
    case op_andi: for (int i = 0; i < 4; i++) r[i] = A[i] & u10; break;
    case op_ori: for (int i = 0; i < 4; i++) r[i] = A[i] | u10; break;
    case op_xori: for (int i = 0; i < 4; i++) r[i] = A[i] ^ u10; break;
    case op_andhi: case op_orhi: case op_xorhi: {
      // Repeats the immediate in both halves so that one word operation covers two lanes; bitwise
      // operations have no carries to cross between them. An immediate of -2 becomes 0xFFFEFFFE.
      uint32_t m = (u10 & 0xFFFF) * 0x00010001u;
      for (int i = 0; i < 4; i++) r[i] = id == op_andhi ? A[i] & m : id == op_orhi ? A[i] | m : A[i] ^ m;
      break;
    }
    case op_andbi: case op_orbi: case op_xorbi: {
      uint32_t m = (u10 & 0xFF) * 0x01010101u;
      for (int i = 0; i < 4; i++) r[i] = id == op_andbi ? A[i] & m : id == op_orbi ? A[i] | m : A[i] ^ m;
      break;
    }

    // Compares.
    case op_ceq: for (int i = 0; i < 4; i++) r[i] = mask_of(A[i] == B[i]); break;
    case op_ceqi: for (int i = 0; i < 4; i++) r[i] = mask_of(A[i] == u10); break;
    case op_cgt: for (int i = 0; i < 4; i++) r[i] = mask_of(int32_t(A[i]) > int32_t(B[i])); break;
    case op_cgti: for (int i = 0; i < 4; i++) r[i] = mask_of(int32_t(A[i]) > i10); break;
    case op_clgt: for (int i = 0; i < 4; i++) r[i] = mask_of(A[i] > B[i]); break;
    case op_clgti: for (int i = 0; i < 4; i++) r[i] = mask_of(A[i] > u10); break;
    case op_ceqh: case op_ceqhi: case op_cgth: case op_cgthi: case op_clgth: case op_clgthi:
      for (int j = 0; j < 8; j++) {
        uint16_t a = half_of(A, j);
        uint16_t b = id == op_ceqh || id == op_cgth || id == op_clgth ? half_of(B, j) : uint16_t(u10);
        // Both values are held unsigned; only the cgt forms reinterpret them as signed, so 0xFFFF
        // is less than 0 there but greater in clgt.
        bool c = id == op_ceqh || id == op_ceqhi ? a == b : id == op_cgth || id == op_cgthi ? int16_t(a) > int16_t(b) : a > b;
        half_of(r, j) = c ? 0xFFFF : 0;
      }
      break;
    case op_ceqb: case op_ceqbi: case op_cgtb: case op_cgtbi: case op_clgtb: case op_clgtbi:
      for (int i = 0; i < 16; i++) {
        uint8_t a = byte_of(A, i);
        // Only the low eight bits of the ten-bit immediate take part.
        uint8_t b = id == op_ceqb || id == op_cgtb || id == op_clgtb ? byte_of(B, i) : uint8_t(u10);
        bool c = id == op_ceqb || id == op_ceqbi ? a == b : id == op_cgtb || id == op_cgtbi ? int8_t(a) > int8_t(b) : a > b;
        byte_of(r, i) = c ? 0xFF : 0;
      }
      break;

    // Word shifts and rotates.
    case op_shl: case op_shli:
      for (int i = 0; i < 4; i++) {
        // The count has six significant bits. Values from 32 to 63 clear the word and need their
        // own case, as C++ leaves such shifts undefined.
        uint32_t n = (id == op_shl ? B[i] : u7) & 0x3F;
        r[i] = n >= 32 ? 0 : A[i] << n;
      }
      break;
    case op_rot: case op_roti:
      for (int i = 0; i < 4; i++) r[i] = rotl32(A[i], id == op_rot ? B[i] : u7);
      break;
    case op_rotm: case op_rotmi: case op_rotma: case op_rotmai:
      for (int i = 0; i < 4; i++) {
        // Right shifts are encoded as negative rotate counts: -3 gives n = 3. A positive count of
        // 1 gives n = 63, which clears the word or fills it with the sign.
        uint32_t n = (0u - (id == op_rotm || id == op_rotma ? B[i] : uint32_t(i7))) & 0x3F;
        if (id == op_rotm || id == op_rotmi) r[i] = n >= 32 ? 0 : A[i] >> n;
        else r[i] = uint32_t(int32_t(A[i]) >> (n >= 32 ? 31 : n));
      }
      break;
    case op_shlh: case op_shlhi:
      for (int j = 0; j < 8; j++) {
        // Halfword counts have five significant bits, and 16 to 31 clear the halfword.
        uint32_t n = (id == op_shlh ? half_of(B, j) : u7) & 0x1F;
        half_of(r, j) = n >= 16 ? 0 : uint16_t(half_of(A, j) << n);
      }
      break;
    case op_roth: case op_rothi:
      for (int j = 0; j < 8; j++) half_of(r, j) = rotl16(half_of(A, j), id == op_roth ? half_of(B, j) : u7);
      break;
    case op_rothm: case op_rothmi: case op_rotmah: case op_rotmahi:
      for (int j = 0; j < 8; j++) {
        // The same negated count as for words, but modulo 32 to suit 16-bit lanes.
        uint32_t n = (0u - (id == op_rothm || id == op_rotmah ? uint32_t(half_of(B, j)) : uint32_t(i7))) & 0x1F;
        uint16_t a = half_of(A, j);
        if (id == op_rothm || id == op_rothmi) half_of(r, j) = n >= 16 ? 0 : uint16_t(a >> n);
        else half_of(r, j) = uint16_t(int16_t(a) >> (n >= 16 ? 15 : n));
      }
      break;

    // Quadword shifts and rotates by bits and by bytes.
    case op_shlqbi: set_quad(r, quad(A) << (B[0] & 7)); break;
    case op_shlqbii: set_quad(r, quad(A) << (u7 & 7)); break;
    case op_shlqby: set_quad(r, shl_bytes(quad(A), B[0] & 0x1F)); break;
    case op_shlqbyi: set_quad(r, shl_bytes(quad(A), u7 & 0x1F)); break;
    // Takes the byte part of a bit count, while shlqbi takes the rest: a count of 21 is 2 bytes
    // here and 5 bits there.
    case op_shlqbybi: set_quad(r, shl_bytes(quad(A), (B[0] >> 3) & 0x1F)); break;
    case op_rotqbi: set_quad(r, rotl_quad(quad(A), B[0] & 7)); break;
    case op_rotqbii: set_quad(r, rotl_quad(quad(A), u7 & 7)); break;
    case op_rotqby: set_quad(r, rotl_quad(quad(A), 8 * (B[0] & 0xF))); break;
    case op_rotqbyi: set_quad(r, rotl_quad(quad(A), 8 * (u7 & 0xF))); break;
    case op_rotqbybi: set_quad(r, rotl_quad(quad(A), 8 * ((B[0] >> 3) & 0xF))); break;
    // Right shifts take the negated count, as with the word forms, but only the 0 to 7 bit part.
    case op_rotqmbi: set_quad(r, quad(A) >> ((0u - B[0]) & 7)); break;
    case op_rotqmbii: set_quad(r, quad(A) >> ((0u - uint32_t(i7)) & 7)); break;
    case op_rotqmby: set_quad(r, shr_bytes(quad(A), (0u - B[0]) & 0x1F)); break;
    case op_rotqmbyi: set_quad(r, shr_bytes(quad(A), (0u - uint32_t(i7)) & 0x1F)); break;
    // The count is divided by 8 before it is negated, and the order matters: -12 gives 2 bytes
    // this way, but negating first would give 1.
    case op_rotqmbybi: set_quad(r, shr_bytes(quad(A), (0u - (B[0] >> 3)) & 0x1F)); break;

    // Insertion controls.
    case op_cbd: insertion_control(r, A[0] + u7, 1); break;
    case op_chd: insertion_control(r, A[0] + u7, 2); break;
    case op_cwd: insertion_control(r, A[0] + u7, 4); break;
    case op_cdd: insertion_control(r, A[0] + u7, 8); break;
    case op_cbx: insertion_control(r, A[0] + B[0], 1); break;
    case op_chx: insertion_control(r, A[0] + B[0], 2); break;
    case op_cwx: insertion_control(r, A[0] + B[0], 4); break;
    case op_cdx: insertion_control(r, A[0] + B[0], 8); break;

    // Single precision.
    case op_fa: for (int i = 0; i < 4; i++) r[i] = spu_fa(A[i], B[i]); break;
    case op_fs: for (int i = 0; i < 4; i++) r[i] = spu_fs(A[i], B[i]); break;
    case op_fm: for (int i = 0; i < 4; i++) r[i] = spu_fm(A[i], B[i]); break;
    case op_fceq: for (int i = 0; i < 4; i++) r[i] = mask_of(spu_fceq(A[i], B[i])); break;
    case op_fcgt: for (int i = 0; i < 4; i++) r[i] = mask_of(spu_fcgt(A[i], B[i])); break;
    // Clearing both sign bits turns the ordinary compare into one of magnitudes.
    case op_fcmeq: for (int i = 0; i < 4; i++) r[i] = mask_of(spu_fceq(A[i] & 0x7FFFFFFF, B[i] & 0x7FFFFFFF)); break;
    case op_fcmgt: for (int i = 0; i < 4; i++) r[i] = mask_of(spu_fcgt(A[i] & 0x7FFFFFFF, B[i] & 0x7FFFFFFF)); break;
    case op_frest: for (int i = 0; i < 4; i++) r[i] = spu_frest(A[i]); break;
    case op_frsqest: for (int i = 0; i < 4; i++) r[i] = spu_frsqest(A[i]); break;
    case op_fi: for (int i = 0; i < 4; i++) r[i] = spu_fi(A[i], B[i]); break;
    // The instruction holds 173 minus the scale, so a field of 173 means a scale of 0. The
    // integer-to-float conversions use 155 in the same way.
    case op_cflts: for (int i = 0; i < 4; i++) r[i] = spu_cflts(A[i], 173 - int(i8)); break;
    case op_cfltu: for (int i = 0; i < 4; i++) r[i] = spu_cfltu(A[i], 173 - int(i8)); break;
    case op_csflt: for (int i = 0; i < 4; i++) r[i] = spu_csflt(A[i], 155 - int(i8)); break;
    case op_cuflt: for (int i = 0; i < 4; i++) r[i] = spu_cuflt(A[i], 155 - int(i8)); break;
    case op_fesd: for (int d = 0; d < 2; d++) set_dword(r, d, spu_fesd(A[2 * d])); break;
    // Each single lands in the even word of its pair; the odd words stay zero.
    case op_frds: for (int d = 0; d < 2; d++) r[2 * d] = spu_frds(dword(A, d)); break;

    // Double precision; the fused forms accumulate into rt.
    case op_dfa: for (int d = 0; d < 2; d++) set_dword(r, d, spu_dfa(dword(A, d), dword(B, d))); break;
    case op_dfs: for (int d = 0; d < 2; d++) set_dword(r, d, spu_dfs(dword(A, d), dword(B, d))); break;
    case op_dfm: for (int d = 0; d < 2; d++) set_dword(r, d, spu_dfm(dword(A, d), dword(B, d))); break;
    // dfms gives a*b - c, dfnms the negation of that, and dfnma the negation of a*b + c.
    case op_dfma: case op_dfms: case op_dfnma: case op_dfnms:
      for (int d = 0; d < 2; d++)
        set_dword(r, d, spu_dfmadd(dword(A, d), dword(B, d), dword(T, d), id == op_dfms || id == op_dfnms,
                                   id == op_dfnma || id == op_dfnms));
      break;
    case op_dfceq: case op_dfcgt: case op_dfcmeq: case op_dfcmgt:
      for (int d = 0; d < 2; d++) {
        uint64_t a = dword(A, d), b = dword(B, d);
        bool c = id == op_dfceq ? spu_dfceq(a, b) : id == op_dfcgt ? spu_dfcgt(a, b)
               : id == op_dfcmeq ? spu_dfcmeq(a, b) : spu_dfcmgt(a, b);
        set_dword(r, d, c ? ~0ull : 0);
      }
      break;
    // The immediate is a mask of value classes to test for, so there is no B operand.
    case op_dftsv: for (int d = 0; d < 2; d++) set_dword(r, d, spu_dftsv(dword(A, d), u7) ? ~0ull : 0); break;

    default: return unimplemented(ctx, id, w, pc);
  }
  // Sources are references into the register file, so the target is written only after the whole
  // result is complete.
  std::memcpy(g[rt], r, 16);
  ctx->pc = next;
  return 0;
}

// A run until a stop, a halt, the step cap or a hand-over to lifted code.
int spu_interp_run(spu_context* ctx, uint32_t start, uint32_t stop_pc) {
  if (int64_t secs = switch_value(g_stats, "SPU_INTERP_STATS", false)) {
    // A run may start in a region loaded from another image, so the entry is counted under the
    // region holding the start address, with the context's image as fallback.
    int32_t img = ctx->image_id;
    for (const spu_ls_region& reg_ : ctx->ls_regions)
      if (reg_.image_id != 0 && start - reg_.start < reg_.size) {
        img = reg_.image_id;
        break;
      }
    (void)secs;
    stat_count(g_entries, stat_key(img, start & 0x3FFFC));
  }
  ctx->pc = start & 0x3FFFC;
  ctx->run_state = kSpuRunning;
  int64_t trace = switch_value(g_trace, "QOWR_SPU_TRACE", false);
  int64_t cap = switch_value(g_stepcap, "SPU_STEPCAP", false);
  int64_t stats = switch_value(g_stats, "SPU_INTERP_STATS", false);
  if (trace > 0 && g_trace_left.load(std::memory_order_relaxed) < 0) {
    int64_t expected = -1;
    g_trace_left.compare_exchange_strong(expected, trace, std::memory_order_relaxed);
  }
  int64_t gate = switch_value(g_gate_trace, "QOWR_CRI_GATE1TRACE", false);
  bool in_gate = false;
  // A ring of the latest 64 PCs, filled only while tracing is on.
  uint32_t recent[64];
  uint64_t steps = 0;
  // Captures by reference, so it sees the step count and pc of the moment it is called. With
  // tracing off it returns before touching the shared budget.
  auto report = [&](const char* why) {
    if (trace <= 0 || g_trace_left.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
    std::fprintf(stderr, "[spu_interp] img=%d %s at LS 0x%05X after %llu steps; recent PCs:", ctx->image_id, why,
                 ctx->pc & 0x3FFFF, static_cast<unsigned long long>(steps));
    uint64_t k = steps < 64 ? steps : 64;
    for (uint64_t i = steps - k; i != steps; i++) std::fprintf(stderr, " %05X", recent[i & 63]);
    std::fprintf(stderr, "\n");
  };
  for (;;) {
    uint32_t pc = ctx->pc & 0x3FFFC;
    // The taskset entry point is serviced by a host routine instead of being interpreted, either
    // in image 22 or when the marker word shows it is present in local store. It loops because the
    // return address may be the same entry point again.
    while (pc == kSpuTasksetCall &&
           (ctx->image_id == 22 || (ctx->pm_mode && spu_ls_word(ctx, kSpuTasksetMarker) == kSpuTasksetCall))) {
      int32_t saved = ctx->image_id;
      // The image is switched to 22 only for the duration of the call, so the caller's own image
      // is back before the dispatch lookup below.
      ctx->image_id = 22;
      spu_taskset_syscall(ctx);
      ctx->image_id = saved;
      // Returns as the guest routine would, through the link in r0.
      pc = ctx->gpr[0][0] & 0x3FFFC;
      ctx->pc = pc;
    }
    // Checked before each instruction, including the first, so a run that starts on lifted code or
    // on stop_pc returns with no steps taken. A stop_pc of 0 means none. run_state stays running,
    // which marks a hand-over.
    if (ctx->image_id >= 0 && ((stop_pc != 0 && pc == (stop_pc & 0x3FFFF)) || spu_dispatch_cache(ctx, pc))) {
      ctx->pc = pc;
      g_last_count.store(steps, std::memory_order_relaxed);
      return int(pc);
    }
    g_last_pc.store(pc, std::memory_order_relaxed);
    if (trace > 0) recent[steps & 63] = pc;
    if (gate > 0) {
      // One unsigned compare covers both ends, since a pc below 0x26E80 wraps to a huge value.
      bool inside = pc - 0x26E80 < 0x94;
      // Reports only the change from inside to outside, and the shared counter is advanced only on
      // such an exit.
      if (in_gate && !inside && g_gate_reports.fetch_add(1, std::memory_order_relaxed) < gate)
        std::fprintf(stderr,
                     "[spu_interp] img=%d left 0x26E80-0x26F13 to 0x%05X r0=%08X r1=%08X r3=%08X r4=%08X r5=%08X "
                     "LS[r3]=%08X LS[r4]=%08X\n",
                     ctx->image_id, pc, ctx->gpr[0][0], ctx->gpr[1][0], ctx->gpr[3][0], ctx->gpr[4][0],
                     ctx->gpr[5][0], spu_ls_word(ctx, ctx->gpr[3][0]), spu_ls_word(ctx, ctx->gpr[4][0]));
      in_gate = inside;
    }
    if (stats > 0) stat_step(ctx, pc, stats);
    steps++;
    // The cap takes effect only with tracing on. The instruction at pc is already counted but has
    // not run, and run_state is still running.
    if (trace > 0 && cap != 0 && uint64_t(cap) == steps) {
      report("step cap");
      std::fprintf(stderr, "[spu_interp] step cap: LS[pc]=%08X LS[r1]=%08X r0=%08X r1=%08X r3=%08X\n",
                   spu_ls_word(ctx, pc), spu_ls_word(ctx, ctx->gpr[1][0]), ctx->gpr[0][0], ctx->gpr[1][0],
                   ctx->gpr[3][0]);
      g_last_count.store(steps, std::memory_order_relaxed);
      return 0x2000;
    }
    if (spu_interp_step(ctx) == 0) continue;
    // A stop with code 0x110 and an event pending is completed here without ending the run. pc is
    // already past the stop, so the loop carries on with the next instruction.
    if (ctx->run_state == kSpuStopped && ctx->stop_code == 0x110 && lv2_port_send_event.pending) {
      // Removes one waiting outbound word so that it isn't left queued once the stop has been
      // handled.
      if (spu_fifo_count(&ctx->out_mbox) != 0) spu_fifo_pop(&ctx->out_mbox);
      // The guest finds the reply as four words: a 0 first, then the three event data words.
      ctx->in_mbox_preload = {{0, lv2_port_send_event.data1, lv2_port_send_event.data2, lv2_port_send_event.data3},
                              4, 0};
      lv2_port_send_event.pending = 0;
      ctx->run_state = kSpuRunning;
      continue;
    }
    g_last_count.store(steps, std::memory_order_relaxed);
    report(ctx->run_state == kSpuStopped ? "stop" : "halt");
    return int(ctx->stop_code);
  }
}

// Code loaded at run time that has no lifted function, from the dispatcher and the
// job contexts. The caller returns with an empty slot: the run ends in the state the
// interpreter left (stopped, halted, or running at a hand-over PC).
uint32_t spu_interp_enter(spu_context* ctx, uint32_t pc) { return uint32_t(spu_interp_run(ctx, pc, 0)); }
