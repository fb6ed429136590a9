/*
 * Maps guest code addresses to host functions through a fixed-size open-addressed hash and carries
 * out the indirect calls of generated code on top of it. An indirect call enters at ppu_icall,
 * which may wrap it in the call profile or the register check, and goes on to dispatch, whose
 * short path looks up ctr, runs the function and drains its tail calls. Null, unknown or too
 * deeply nested targets, and runs with tracing switches set, take dispatch_full instead, which
 * reports, repairs or skips the call. The table has to be filled before guest code runs, and the
 * switches are cached at first use, so hooks must be installed before the first call. The
 * per-thread block ppu_tb carries the current context, the call depth and the pending tail call
 * between these steps.
 */
#include "core/func_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/process_exit.h"
#include "core/report.h"
#include "core/resv.h"
#include "core/vm.h"
#include "core/diag_hooks.h"
#include "host/backtrace.h"

// Parallel to ppu_func_hash_addr: index s of both arrays is one row. A null function marks the
// slot as empty, whatever the address array holds, so address 0 can be a row like any other.
// Static storage starts zeroed, which is an empty table.
ppu_fn ppu_func_hash_fn[kFuncHashSlots];
uint32_t ppu_func_hash_addr[kFuncHashSlots];
uint32_t ppu_func_hash_count = 0;
// One block per host thread, so call depth, current context and tail-call slot need no locking.
// constinit guarantees constant initialisation, so no dynamic initialiser has to run before a
// thread's first access.
constinit thread_local ppu_thread_block ppu_tb;
ppu_breadcrumb ppu_breadcrumbs[64];

void ppu_func_register(uint32_t addr, ppu_fn fn) {
  // A null function would read as an empty slot: it would lose the row's count and cut
  // the probe chains through the slot, hiding every later row of the chain.
  if (!fn) return;
  // Linear probing from the address's home slot. The multiplier's product is masked to 18 bits, so
  // addresses that differ by a multiple of 0x40000 share a home: 0x10000 and 0x50000 both start at
  // slot 0x10000, and the second one registered lands in 0x10001 if that is free.
  uint32_t s = ppu_func_slot(addr);
  for (uint32_t i = 0; i < kFuncHashSlots; i++) {
    if (!ppu_func_hash_fn[s]) {
      ppu_func_hash_addr[s] = addr;
      ppu_func_hash_fn[s] = fn;
      ppu_func_hash_count++;
      return;
    }
    // A second registration of an address replaces the function in place and leaves the count
    // alone. This is what lets the game layer override generated rows after the fill.
    if (ppu_func_hash_addr[s] == addr) {
      ppu_func_hash_fn[s] = fn;
      return;
    }
    s = (s + 1) & (kFuncHashSlots - 1);
  }
  // Reached after a full round over the slots without finding an empty one or the same address, so
  // the row is dropped and calls to it will count as unresolved.
  static report_cap cap{4};
  if (cap.take())
    std::fprintf(stderr, "[ppu] function table full (%u/%u) -- raise PPU_HASH_BITS; 0x%08X dropped\n",
                 ppu_func_hash_count, kFuncHashSlots, addr);
}

// Empties everything at once. Clearing a single row would not do with linear probing: a lookup
// stops at the first null function and would miss rows placed beyond the gap.
void ppu_func_hash_clear() {
  std::memset(ppu_func_hash_fn, 0, sizeof ppu_func_hash_fn);
  std::memset(ppu_func_hash_addr, 0, sizeof ppu_func_hash_addr);
  ppu_func_hash_count = 0;
}

void ppu_func_table_fill_rows(const ppu_func_row* rows, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const ppu_func_row& r = rows[i];
    // Both fields must be zero to end the table. A row with an address but no function is skipped,
    // and the rows after it are still inserted.
    if (!r.fn && !r.guest_addr) break;
    if (r.fn) ppu_func_register(uint32_t(r.guest_addr), r.fn);
  }
}

namespace {
// Gives ppu_func_rows something valid to point at before a generated set is registered; with the
// count at 0 the fill does not read it.
const ppu_func_row kNoRows[] = {{0, nullptr, nullptr}};
}  // namespace

const ppu_func_row* ppu_func_rows = kNoRows;
size_t ppu_func_row_count = 0;
void (*g_ppu_func_table_filled)() = nullptr;

uint32_t ppu_report_peek32(uint64_t ea) {
  // The bound is tested on the 64-bit address before it is narrowed: 0xFFFFFFFC is the last place
  // where four bytes fit. A caller that adds 4 to a pointer of 0xFFFFFFFF asks for 0x100000003 and
  // gets 0 instead of a word from low memory.
  return ea <= 0xFFFFFFFCu && vm_peek_ok(uint32_t(ea), 4) ? guest_read32(uint32_t(ea)) : 0;
}

ppu_icall_watch_hook g_ppu_icall_watch{};
void (*g_ppu_unresolved_report)(const ppu_context* ctx) = nullptr;

void ppu_func_table_fill() {
  ppu_func_table_fill_rows(ppu_func_rows, ppu_func_row_count);
  // Has to come after the rows: the last registration of an address wins, so a replacement made
  // earlier would be overwritten by the generated row.
  if (g_ppu_func_table_filled) g_ppu_func_table_filled();
}

namespace {

// Guest word read for reports, which follow whatever the registers hold: 0 outside the
// space or the bound, on a no-access page (a report must not end the run) and on
// never-touched memory (which reads as 0 anyway; nothing gets committed for a report).
uint32_t peek32(uint64_t ea) { return ppu_report_peek32(ea); }

// ---- switches, each read once ----

struct icall_switches {
  // Neither of these counts against `plain`, because ppu_icall tests them before it reaches
  // dispatch; a wrapped call can still take the short path inside.
  bool gate, cscheck;
  bool plain;      // nothing below but the failure handling looks at a call
  bool any_trace;  // any of the trace switches below
  bool bctrl_ring, breadcrumb, tocwatch, calltrace, spurs_trace, prx_calltrace, retwatch, vcall_bt;
  uint32_t tocwatch_r2, calltrace_max, calltrace_lr, calltrace_to, calltrace_from, retwatch_r3;
  // Separate flags, since 0 is a possible filter value: an unset filter lets every call pass,
  // while one set to 0 demands a zero.
  bool calltrace_lr_on, calltrace_to_on, calltrace_from_on, calltrace_r5_on;
  uint64_t calltrace_r5;
  bool watch, opd_recover, null_call, tocfix, noop_bad_vcall;
  uint32_t stuckmax;
  const char* gate_path;
  bool ict_on;
  uint32_t ict_tid;
};
icall_switches isw_fill() {
  icall_switches r{};
  r.gate = env_set("PS3_ICALL_GATE");
  r.gate_path = env_str("PS3_ICALL_GATE");
  r.ict_on = env_set("PS3_ICALL_TRACE");
  r.ict_tid = uint32_t(env_c_number("PS3_ICALL_TRACE", 0));
  r.cscheck = env_set("PPU_CSCHECK");
  r.bctrl_ring = env_set("BCTRL_RING");
  r.breadcrumb = env_set("PS3_BREADCRUMB");
  r.tocwatch = env_set("PPU_TOCWATCH");
  r.tocwatch_r2 = uint32_t(env_c_number("PPU_TOCWATCH", 0));
  r.calltrace = env_set("PS3_CALLTRACE");
  r.calltrace_max = uint32_t(env_c_number("PS3_CALLTRACE", 0));
  r.calltrace_lr_on = env_set("PS3_CALLTRACE_LR");
  r.calltrace_lr = uint32_t(env_c_number("PS3_CALLTRACE_LR", 0));
  r.calltrace_to_on = env_set("PS3_CALLTRACE_TO");
  r.calltrace_to = uint32_t(env_c_number("PS3_CALLTRACE_TO", 0));
  r.calltrace_from_on = env_set("PS3_CALLTRACE_FROM");
  r.calltrace_from = uint32_t(env_c_number("PS3_CALLTRACE_FROM", 0));
  r.calltrace_r5_on = env_set("PS3_CALLTRACE_R5");
  r.calltrace_r5 = env_c_number("PS3_CALLTRACE_R5", 0);
  r.spurs_trace = env_set("SPURS_TRACE");
  r.prx_calltrace = env_set("PS3_PRX_CALLTRACE");
  r.retwatch = env_set("PPU_RETWATCH");
  r.retwatch_r3 = uint32_t(env_c_number("PPU_RETWATCH", 0));
  r.vcall_bt = env_set("PPU_VCALL_BT");
  r.any_trace = r.bctrl_ring || r.breadcrumb || r.tocwatch || r.calltrace || r.spurs_trace || r.prx_calltrace;
  // The result is cached with the switches, so a hook installed after the first indirect call has
  // no effect. Both pointers are needed before `wanted` is asked.
  r.watch = g_ppu_icall_watch.watch && g_ppu_icall_watch.wanted && g_ppu_icall_watch.wanted();
  r.opd_recover = env_set("PPU_OPD_RECOVER");
  r.null_call = env_on_unless_0("PS3_NULL_CALL");
  r.tocfix = env_set("PPU_TOCFIX");
  r.noop_bad_vcall = env_set("PPU_NOOP_BAD_VCALL");
  r.stuckmax = env_u32("PPU_STUCKMAX", 2000);
  // opd_recover, null_call, noop_bad_vcall, vcall_bt and stuckmax are left out on purpose: they
  // matter for null or unregistered targets, and dispatch hands those to dispatch_full even when
  // `plain` is set.
  r.plain = !r.any_trace && !r.watch && !r.tocfix && !r.retwatch;
  return r;
}
const env_cached<icall_switches> g_isw{isw_fill};
inline const icall_switches& isw() { return g_isw.get(); }

// ---- trace switches that look at the call ----

[[gnu::noinline, gnu::cold]] void trace_call(ppu_context* ctx, uint32_t t, const void* ra) {
  const icall_switches& s = isw();
  uint32_t tid = uint32_t(ctx->tid);
  if (s.bctrl_ring) ppu_bctrl_ring_push(tid, t);
  if (s.breadcrumb) {
    // Thread ids 64 apart share a row, for instance 1 and 65. The relaxed atomics keep each field
    // whole, but target and count are not updated as a pair.
    ppu_breadcrumb& b = ppu_breadcrumbs[tid % 64];
    __atomic_store_n(&b.last_target, t, __ATOMIC_RELAXED);
    __atomic_fetch_add(&b.calls, 1, __ATOMIC_RELAXED);
  }
  if (s.tocwatch && uint32_t(ctx->gpr[2]) == s.tocwatch_r2) {
    static report_cap cap{4};
    if (cap.take()) {
      char bt[300];
      ppu_backtrace_text(bt);
      std::fprintf(stderr, "[tocwatch] r2=0x%08X -> 0x%08X lr=0x%08X tid=%u bt:%s\n", s.tocwatch_r2, t,
                   uint32_t(ctx->lr), tid, bt);
    }
  }
  if (s.calltrace) {
    // The filters that are set must all hold. The r5 filter compares all 64 bits, the others 32,
    // and the "from" filter goes by the guest address that the host return address maps to.
    bool match = (!s.calltrace_lr_on || uint32_t(ctx->lr) == s.calltrace_lr) &&
                 (!s.calltrace_to_on || t == s.calltrace_to) &&
                 (!s.calltrace_r5_on || ctx->gpr[5] == s.calltrace_r5) &&
                 (!s.calltrace_from_on || host_pc_to_guest(ra) == s.calltrace_from);
    static std::atomic<uint32_t> printed{0};
    // The counter moves on matching calls alone, so PS3_CALLTRACE is a budget of matches, not of
    // calls; a value of 0 prints nothing.
    if (match && printed.fetch_add(1, std::memory_order_relaxed) < s.calltrace_max) {
      char from[64];
      ppu_first_guest_frame(from, sizeof from);
      std::fprintf(stderr, "[CALL] -> 0x%08X r3=0x%08X r4=0x%08X r5=%lld lr=0x%08X from=%s tid=%llu\n", t,
                   uint32_t(ctx->gpr[3]), uint32_t(ctx->gpr[4]), (long long)ctx->gpr[5], uint32_t(ctx->lr), from,
                   (unsigned long long)ctx->tid);
      std::fprintf(stderr, "[CALL]    r28=0x%08X r29=0x%08X r30=0x%08X r31=0x%08X\n", uint32_t(ctx->gpr[28]),
                   uint32_t(ctx->gpr[29]), uint32_t(ctx->gpr[30]), uint32_t(ctx->gpr[31]));
    }
  }
  // One unsigned comparison covers both ends: 0x30030000 to 0x300306FF pass, while a lower target
  // wraps around to a huge difference and fails.
  if (s.spurs_trace && t - 0x30030000u < 0x700u)
    std::fprintf(stderr, "[SPURS_TRACE] -> 0x%08X r3=0x%08X r4=0x%08X r5=0x%08X lr=0x%08X tid=%u\n", t,
                 uint32_t(ctx->gpr[3]), uint32_t(ctx->gpr[4]), uint32_t(ctx->gpr[5]), uint32_t(ctx->lr), tid);
  // Covers 0x30000000 to 0x3001D717 by the same wrap-around test. Each target is printed at its
  // first call; once 1024 are remembered, new ones are no longer reported.
  if (s.prx_calltrace && t - 0x30000000u < 120600u) {
    static std::mutex lock;
    static std::vector<uint32_t> seen;
    bool first = false;
    {
      std::lock_guard<std::mutex> g(lock);
      if (seen.size() < 1024 && std::find(seen.begin(), seen.end(), t) == seen.end()) {
        seen.push_back(t);
        first = true;
      }
    }
    if (first)
      std::fprintf(stderr, "[prx-call] first call -> 0x%08X r3=0x%08X r4=0x%08X lr=0x%08X tid=%u%s\n", t,
                   uint32_t(ctx->gpr[3]), uint32_t(ctx->gpr[4]), uint32_t(ctx->lr), tid,
                   t == 0x30014DC4   ? " <CreateTaskset>"
                   : t == 0x30012520 ? " <CreateTask>"
                                     : "");
  }
}

// ---- the indirect-call profile (PS3_ICALL_GATE) ----

struct icall_profile {
  // Guards all the other members. gate_open reads and writes them without locking, so its caller
  // must already hold this.
  std::mutex lock;
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> calls;  // {target, tid} -> {calls, ret0}
  std::chrono::steady_clock::time_point next_check{};
  bool open = false;
};
icall_profile g_profile;

// Looks the gate file up at most every 101 ms; prints and clears the profile when it went away.
bool gate_open() {
  auto now = std::chrono::steady_clock::now();
  if (now < g_profile.next_check) return g_profile.open;
  g_profile.next_check = now + std::chrono::milliseconds(101);
  // With an error code the lookup does not throw; a path that can't be examined counts as absent
  // and closes the gate.
  std::error_code ec;
  bool exists = std::filesystem::exists(isw().gate_path, ec);
  // Acts on the change from open to closed alone. The check runs as part of a gated call, so the
  // profile is printed by the first such call that notices the file is gone.
  if (g_profile.open && !exists) {
    // The map can't be sorted in place, so its rows are copied out, ordered by call count with the
    // busiest first, and cut off at 1500.
    std::vector<std::pair<uint64_t, std::pair<uint32_t, uint32_t>>> rows(g_profile.calls.begin(), g_profile.calls.end());
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second.first > b.second.first; });
    size_t n = std::min<size_t>(rows.size(), 1500);
    for (size_t i = 0; i < n; i++)
      std::fprintf(stderr, "[icall] tid=%u target=0x%08X calls=%u ret0=%u\n", uint32_t(rows[i].first >> 32),
                   uint32_t(rows[i].first), rows[i].second.first, rows[i].second.second);
    g_profile.calls.clear();
  }
  g_profile.open = exists;
  return exists;
}

void profile_before(ppu_context* ctx, uint32_t t) {
  std::lock_guard<std::mutex> g(g_profile.lock);
  if (!gate_open()) return;
  // The thread id goes in the upper half and the target in the lower: thread 5 calling 0x12340 has
  // key 0x500012340. A new row starts at {0, 0}.
  auto& row = g_profile.calls[(uint64_t(uint32_t(ctx->tid)) << 32) | t];
  row.first++;
  if (isw().ict_on && uint32_t(ctx->tid) == isw().ict_tid) std::fprintf(stderr, "[ict] %08X %u\n", t, row.first);
}
void profile_after(ppu_context* ctx, uint32_t t) {
  if (uint32_t(ctx->gpr[3]) != 0) return;
  std::lock_guard<std::mutex> g(g_profile.lock);
  // Uses the stored state rather than looking at the file again. The gate may have closed and the
  // map been cleared while the call ran, so the row is searched for and not created.
  if (!g_profile.open) return;
  auto it = g_profile.calls.find((uint64_t(uint32_t(ctx->tid)) << 32) | t);
  if (it != g_profile.calls.end()) it->second.second++;
}

// ---- PPU_CSCHECK ----

void cscheck_compare(uint32_t t, const uint64_t* before, const ppu_context* ctx) {
  // r1 and r14 to r31 are the registers a PowerPC callee must hand back unchanged. The order has
  // to match the list in icall_checked, because before[i] belongs to regs[i]. Only the low 32 bits
  // are compared, the part that holds a guest address.
  static const int regs[19] = {1, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  bool changed = false;
  for (int i = 0; i < 19; i++) changed |= uint32_t(before[i]) != uint32_t(ctx->gpr[regs[i]]);
  if (!changed) return;
  static std::mutex lock;
  static std::vector<uint32_t> reported;
  {
    std::lock_guard<std::mutex> g(lock);
    // One report per target, for the first 256 targets; the lock is dropped before the line is
    // formatted.
    if (std::find(reported.begin(), reported.end(), t) != reported.end() || reported.size() >= 256) return;
    reported.push_back(t);
  }
  char line[1024];
  int len = std::snprintf(line, sizeof line, "[cscheck] target 0x%08X changed:", t);
  // snprintf returns the length it wanted, so len is checked before it is subtracted from the
  // buffer size, where a larger value would wrap. Nineteen entries of at most 23 characters stay
  // far below 1024.
  for (int i = 0; i < 19 && len > 0 && size_t(len) < sizeof line; i++) {
    uint32_t a = uint32_t(before[i]), b = uint32_t(ctx->gpr[regs[i]]);
    if (a == b) continue;
    len += regs[i] == 1 ? std::snprintf(line + len, sizeof line - len, " r1 %08X->%08X", a, b)
                        : std::snprintf(line + len, sizeof line - len, " r%d %08X->%08X", regs[i], a, b);
  }
  std::fprintf(stderr, "%s\n", line);
}

// ---- unresolved targets ----

std::atomic<uint32_t> g_last_unresolved{0};
// Shared by all threads together with the last target: a different unresolved target on any thread
// sets it back to 0.
std::atomic<uint32_t> g_unresolved_repeats{0};
std::atomic<uint32_t> g_unresolved_dumps{0};
std::atomic<bool> g_hint_given{false};
std::atomic<bool> g_ramscan_done{false};

void dump_words(const char* head, uint32_t ea, int n) {
  std::fprintf(stderr, "%s", head);
  // The address is widened before the offset is added, so a dump that runs off the end of the
  // space shows zeros instead of wrapping to address 0.
  for (int i = 0; i < n; i++) std::fprintf(stderr, " %08X", peek32(uint64_t(ea) + 4u * i));
  std::fputc('\n', stderr);
}

[[gnu::noinline, gnu::cold]] void unresolved_dump(ppu_context* ctx, uint32_t t, const void* ra) {
  std::fprintf(stderr, "      host_ra=%p rva=0x%llX (llvm-symbolizer --obj=tarnwheel)\n", ra,
               (unsigned long long)host_module_offset(ra));
  void* f[8];
  int n = host_backtrace(f, 8);
  std::fprintf(stderr, "      host bt rva:");
  for (int i = 0; i < n; i++) std::fprintf(stderr, " 0x%llX", (unsigned long long)host_module_offset(f[i]));
  std::fprintf(stderr, "\n      guest bt:");
  for (int i = 0; i < n; i++) {
    uint32_t g = host_pc_to_guest_near(f[i], 0x10000);
    if (g) std::fprintf(stderr, " func_%08X", g);
    else std::fprintf(stderr, " ?");
  }
  std::fputc('\n', stderr);
  std::fprintf(stderr, "      cia=0x%08X lr=0x%08X r2=0x%08X r3=0x%08X r11=0x%08X r12=0x%08X\n", uint32_t(ctx->entry),
               uint32_t(ctx->lr), uint32_t(ctx->gpr[2]), uint32_t(ctx->gpr[3]), uint32_t(ctx->gpr[11]),
               uint32_t(ctx->gpr[12]));
  for (int r = 0; r < 32; r += 8)
    std::fprintf(stderr, "      r%-2d: %08X %08X %08X %08X %08X %08X %08X %08X\n", r, uint32_t(ctx->gpr[r]),
                 uint32_t(ctx->gpr[r + 1]), uint32_t(ctx->gpr[r + 2]), uint32_t(ctx->gpr[r + 3]),
                 uint32_t(ctx->gpr[r + 4]), uint32_t(ctx->gpr[r + 5]), uint32_t(ctx->gpr[r + 6]),
                 uint32_t(ctx->gpr[r + 7]));
  // Reads r3 as the object of a virtual call and follows it: object to vtable, first vtable entry
  // to function descriptor, descriptor to code and TOC. A broken link reads as 0, and the zeros
  // after it show where the chain snapped.
  uint32_t obj = uint32_t(ctx->gpr[3]), vtbl = peek32(obj), opd = peek32(vtbl);
  std::fprintf(stderr, "      CHAIN obj=%08X  *(obj)=vtable=%08X  *(vtable)[0]=opd=%08X  *(opd)=code=%08X  *(opd+4)=toc=%08X\n",
               obj, vtbl, opd, peek32(opd), peek32(uint64_t(opd) + 4));
  dump_words("      obj[0..7]:", obj, 8);
  dump_words("      vtable[0..7]:", vtbl, 8);
  if (g_ppu_unresolved_report) g_ppu_unresolved_report(ctx);
  uint32_t sp = uint32_t(ctx->gpr[1]);
  if (sp < 0x10000000) {
    dump_words("      r1[0..15]:", sp, 16);
    std::fprintf(stderr, "      stack code words:");
    // Scans 2800 bytes upward from r1 and prints the words that fall inside a known function.
    // These are candidates for return addresses; leftovers of finished calls can show up among
    // them.
    for (int i = 0; i < 700; i++) {
      uint32_t w = peek32(uint64_t(sp) + 4u * i), start = 0;
      if (ppu_guest_fn_at(w, 0x4000, &start)) std::fprintf(stderr, " %08X:func_%08X+0x%X", sp + 4u * i, start, w - start);
    }
    std::fputc('\n', stderr);
  }
  for (int r = 0; r < 32; r++) {
    uint32_t p = uint32_t(ctx->gpr[r]);
    // Limits the search to plausible low pointers. The lower bound also keeps p - 64, and the dump
    // that begins 48 bytes before a match, from going below address 0.
    if (p < 0x8000 || p >= 0x10000000) continue;
    for (int d = -64; d <= 508; d += 4) {
      uint32_t at = p + uint32_t(d);
      // Unreadable words come back as 0, and t is nonzero by the time a target is unresolved, so
      // such a word can't pass for a match.
      if (peek32(at) != t) continue;
      std::fprintf(stderr, "      BADWORD @0x%08X = 0x%08X  (r%d=0x%08X %+d)\n", at, t, r, p, d);
      dump_words("      ", at - 48, 24);
      break;
    }
  }
  // The scan walks hundreds of megabytes of address space, so it runs for the first dump alone.
  if (g_ramscan_done.exchange(true)) return;
  static const uint32_t ranges[4][2] = {
      {0x10000, 0x0FF00000}, {0x30000000, 0x30200000}, {0x40000000, 0x40400000}, {0x0F800000, 0x10000000}};
  std::fprintf(stderr, "      RAMSCAN 0x%08X at:", t);
  int total = 0;
  for (auto& rg : ranges) {
    for (uint32_t g = rg[0]; g < rg[1]; g += 0x10000) {
      // Never-touched memory reads as zero and the word is not zero: skip it, uncommitted.
      if (!guest_is_committed(g & ~0xFFFFu, 0x10000)) continue;
      uint32_t end = std::min<uint32_t>(rg[1], (g & ~0xFFFFu) + 0x10000);
      for (uint32_t a = g; a < end && guest_range_ok(a, 4); a += 4) {
        // Checked once at the start of each 4 KiB page. For a page that can't be read, 0xFFC here
        // plus the loop's own 4 moves on to the next page.
        if ((a & 0xFFF) == 0 && !vm_peek_ok(a, 0x1000)) {
          a += 0xFFC;
          continue;
        }
        if (guest_read32(a) != t) continue;
        // The list stops at 60 addresses, but the total keeps counting.
        if (total < 60) std::fprintf(stderr, " 0x%08X", a);
        total++;
      }
    }
  }
  std::fprintf(stderr, "  (total=%d)\n", total);
}

[[gnu::noinline, gnu::cold]] void stuck_exit(ppu_context* ctx, uint32_t t, uint32_t count) {
  std::fprintf(stderr, "[ppu] FATAL: stuck calling 0x%08X (%u times) -- aborting run\n", t, count);
  for (int r = 9; r <= 12; r++) {
    uint32_t p = uint32_t(ctx->gpr[r]);
    if (p && guest_range_ok(p, 16))
      std::fprintf(stderr, "[ppu]   r%d=0x%08X -> %08X %08X %08X %08X\n", r, p, peek32(p), peek32(p + 4ull),
                   peek32(p + 8ull), peek32(p + 12ull));
  }
  if (t && guest_range_ok(t, 16))
    std::fprintf(stderr, "[ppu]   [target]=0x%08X -> %08X %08X %08X %08X\n", t, peek32(t), peek32(t + 4ull),
                 peek32(t + 8ull), peek32(t + 12ull));
  std::fprintf(stderr, "[ppu]   tid=%llu lr=0x%08X r2=0x%08X r3=0x%08X r31=0x%08X\n", (unsigned long long)ctx->tid,
               uint32_t(ctx->lr), uint32_t(ctx->gpr[2]), uint32_t(ctx->gpr[3]), uint32_t(ctx->gpr[31]));
  guest_callstack_dump("stuck-caller");
  gstack_dump(ctx, "stuck-caller");
  std::fflush(stderr);
  process_exit(3);
}

[[gnu::noinline, gnu::cold]] void unresolved(ppu_context* ctx, uint32_t t, const void* ra) {
  // A repeat of the last target is counted silently. With the default limit of 2000, the first
  // call reports and the 2000th repeat after it ends the run. The stored target starts at 0, which
  // never arrives here, so the first failure is not taken for a repeat.
  if (t == g_last_unresolved.load(std::memory_order_relaxed)) {
    uint32_t c = g_unresolved_repeats.fetch_add(1, std::memory_order_relaxed) + 1;
    if (c >= isw().stuckmax) stuck_exit(ctx, t, c);
    return;
  }
  g_last_unresolved.store(t, std::memory_order_relaxed);
  g_unresolved_repeats.store(0, std::memory_order_relaxed);
  std::fprintf(stderr, "[ppu] unresolved indirect call -> 0x%08X (tid=%llu lr=0x%08X)\n", t,
               (unsigned long long)ctx->tid, uint32_t(ctx->lr));
  bool no_hle = hle_handler_count() == 0, li_r12 = uint32_t(ctx->ctr) == 0x39800000u;
  // The exchange comes last so that a failure with neither cause does not use up the single hint.
  // When both causes apply, the missing handlers are the one named.
  if ((no_hle || li_r12) && !g_hint_given.exchange(true)) {
    if (no_hle)
      std::fprintf(stderr,
                   "       ^ no HLE handlers are registered, so this is almost certainly\n"
                   "         a firmware import that nothing answers: build the generated HLE\n"
                   "         NID list (tools/nidgen) into the runner.\n");
    else
      std::fprintf(stderr,
                   "       ^ 0x39800000 is the instruction `li r12,0`, not an address: this call\n"
                   "         went through an import stub that was translated as data;\n"
                   "         regenerate the code with import stubs that dispatch to HLE.\n");
  }
  if (g_unresolved_dumps.fetch_add(1, std::memory_order_relaxed) < 3) unresolved_dump(ctx, t, ra);
}

// Answers the target to call, or 0 when the call is complete without one.
[[gnu::noinline, gnu::cold]] uint32_t null_call(ppu_context* ctx, const void* ra) {
  const icall_switches& s = isw();
  uint32_t tid = uint32_t(ctx->tid);
  if (s.null_call) {
    static std::atomic<uint32_t> counts[64];
    // Thread ids from 64 up share counter 0. Each counter allows four detailed lines, then one
    // closing notice, then silence.
    uint32_t k = counts[tid < 64 ? tid : 0].fetch_add(1, std::memory_order_relaxed);
    if (k < 4) {
      std::fprintf(stderr,
                   "[null-call] guest called a NULL function pointer (near lr=0x%08X, tid=%u) r3=%08X r9=%08X r10=%08X "
                   "r11=%08X r12=%08X\n",
                   uint32_t(ctx->lr), tid, uint32_t(ctx->gpr[3]), uint32_t(ctx->gpr[9]), uint32_t(ctx->gpr[10]),
                   uint32_t(ctx->gpr[11]), uint32_t(ctx->gpr[12]));
      if (k == 0) gstack_dump(ctx, "nc");
    } else if (k == 4) {
      std::fprintf(stderr, "[null-call] tid=%u: further null calls not shown\n", tid);
    }
  }
  uint32_t r12 = uint32_t(ctx->gpr[12]);
  uint32_t opd0 = r12 ? peek32(r12) : 0;
  // r12 is taken as the address of a function descriptor whose first word is the code address.
  // PowerPC instructions are four bytes wide and aligned, so a word with either low bit set can't
  // be code.
  if (s.opd_recover && r12 && opd0 && (opd0 & 3) == 0) {
    static report_cap cap{8};
    if (cap.take()) std::fprintf(stderr, "[ppu] OPD-RECOVER: ctr=0 -> dispatching opd[0]=0x%08X\n", opd0);
    // Not yet known to be a function: dispatch_full looks it up like any other target, and it may
    // still end up unresolved.
    return opd0;
  }
  static report_cap cap{400};
  if (cap.take()) {
    char from[64];
    ppu_first_guest_frame(from, sizeof from);
    std::fprintf(stderr,
                 "[ppu] bctr to NULL from %s r12(opd)=0x%08X opd[0]=0x%08X (r3=0x%08X r4=0x%08X tid=%llu) -- returning "
                 "with r3 untouched\n",
                 from, r12, opd0, uint32_t(ctx->gpr[3]), uint32_t(ctx->gpr[4]), (unsigned long long)ctx->tid);
  }
  (void)ra;
  return 0;
}

bool garbage_target(uint32_t t) {
  // Matches 0x10000000 to 0x2FFFFFFF by unsigned wrap-around. It is asked after both lookups have
  // failed, so a registered function in that range still runs.
  if (t - 0x10000000u < 0x20000000u) return true;
  return isw().noop_bad_vcall && (t < 0x10000 || t >= 0x40000000u || (t & 3) != 0);
}

[[gnu::noinline, gnu::cold]] void garbage_call(ppu_context* ctx, uint32_t t) {
  static report_cap cap{12};
  if (cap.take())
    std::fprintf(stderr, "[ppu] garbage vcall -> 0x%08X this=0x%08X (uninit/stale object) -- no-op, r3=0\n", t,
                 uint32_t(ctx->gpr[3]));
  if (isw().vcall_bt) {
    static report_cap bt_cap{4};
    if (bt_cap.take()) {
      char bt[300];
      ppu_backtrace_text(bt);
      std::fprintf(stderr, "[ppu] garbage vcall 0x%08X bt:%s\n", t, bt);
    }
  }
  // The caller sees a zero result. Null and unresolved calls differ here: they leave r3 as the
  // guest had it.
  ctx->gpr[3] = 0;
}

[[gnu::noinline, gnu::cold]] void retwatch_check(ppu_context* ctx, uint32_t t) {
  if (uint32_t(ctx->gpr[3]) != isw().retwatch_r3) return;
  static report_cap cap{8};
  if (cap.take())
    std::fprintf(stderr, "[retwatch] 0x%08X returned r3=0x%08X lr=0x%08X tid=%llu\n", t, uint32_t(ctx->gpr[3]),
                 uint32_t(ctx->lr), (unsigned long long)ctx->tid);
}

// Counts one level of indirect calls for as long as it lives, so that a thread exit
// unwinding through the call gives its level back too.
struct depth_guard {
  bool held = true;
  depth_guard() { ppu_tb.call_depth++; }
  // dispatch_full gives the level back before the return-value check; `held` then keeps the
  // destructor from subtracting it a second time.
  void release() {
    if (held) ppu_tb.call_depth--;
    held = false;
  }
  ~depth_guard() { release(); }
};

[[gnu::noinline]] void dispatch_full(ppu_context* ctx, const void* ra) {
  ppu_tb.current = ctx;
  const icall_switches& s = isw();
  // Copied before the trace and watch hooks run, so a watch that writes ctr does not redirect this
  // call.
  uint32_t t = uint32_t(ctx->ctr);
  if (s.any_trace) [[unlikely]]
    trace_call(ctx, t, ra);
  ppu_fn f = nullptr;
  if (s.watch) [[unlikely]]
    g_ppu_icall_watch.watch(ctx, t);
  if (t == 0) [[unlikely]] {
    t = null_call(ctx, ra);
    if (!t) return;
  }
  f = ppu_func_lookup(t);
  if (!f) [[unlikely]] {
    uint32_t r2 = uint32_t(ctx->gpr[2]);
    // Handles ctr and r2 holding each other's values. With ctr=0xA01000 unregistered and
    // r2=0x12340 registered, the two are exchanged and the function at 0x12340 runs with
    // r2=0xA01000. It is tried before the garbage test, which would otherwise drop the call.
    ppu_fn g = ppu_func_lookup(r2);
    if (g) {
      static report_cap cap{8};
      if (cap.take()) std::fprintf(stderr, "[ppu] OPD-swap fixup: ctr=0x%08X not a func, using r2=0x%08X\n", t, r2);
      uint64_t old_r2 = ctx->gpr[2];
      ctx->gpr[2] = t;
      ctx->ctr = old_r2;
      t = r2;
      f = g;
    } else if (garbage_target(t)) {
      garbage_call(ctx, t);
      return;
    } else {
      unresolved(ctx, t, ra);
      return;
    }
  }
  // A call made at depth 4000 still runs and raises the depth to 4001; calls from inside it are
  // skipped with r3 untouched. The bound must agree with the one in dispatch, and the test
  // precedes the guard so that a skipped call is not counted.
  if (ppu_tb.call_depth > 4000) [[unlikely]] {
    static report_cap cap{8};
    if (cap.take()) std::fprintf(stderr, "[ppu] recursion cap @0x%08X depth=%d -- skipping\n", t, ppu_tb.call_depth);
    return;
  }
  depth_guard depth;
  // Drains the tail calls here instead of in ppu_drain_tail, to put back before each one the r2
  // that was in force at the call.
  if (s.tocfix) [[unlikely]] {
    uint64_t r2 = ctx->gpr[2];
    f(ctx);
    while (ppu_fn next = ppu_tb.tail_call_slot) {
      // Cleared before the function runs, because that function may store a tail call of its own,
      // which the loop then picks up.
      ppu_tb.tail_call_slot = nullptr;
      ctx->gpr[2] = r2;
      next(ctx);
    }
  } else {
    f(ctx);
    ppu_drain_tail(ctx);
  }
  depth.release();
  if (s.retwatch) [[unlikely]]
    retwatch_check(ctx, t);
}

// The common call: a registered target, no switch that looks at it, room on the stack.
inline void dispatch(ppu_context* ctx, const void* ra) {
  const icall_switches& s = isw();
  uint32_t t = uint32_t(ctx->ctr);
  // Nothing has been changed when a condition fails, so dispatch_full can start over from ctr.
  if (s.plain && t != 0) [[likely]] {
    ppu_fn f = ppu_func_lookup(t);
    if (f && ppu_tb.call_depth <= 4000) [[likely]] {
      // guest_call reads this to place a callback's stack below the running r1 and to pass on the
      // thread id.
      ppu_tb.current = ctx;
      // Spans the drain as well, so a chain of tail calls counts as one level however long it
      // gets.
      depth_guard depth;
      f(ctx);
      ppu_drain_tail(ctx);
      return;
    }
  }
  dispatch_full(ctx, ra);
}

[[gnu::noinline]] void icall_gated(ppu_context* ctx, const void* ra) {
  uint32_t t = uint32_t(ctx->ctr);
  // The target is saved beforehand since the callee may overwrite ctr. The profile lock is taken
  // separately before and after the call, not across it: nested indirect calls lock the same
  // non-recursive mutex and would otherwise deadlock.
  profile_before(ctx, t);
  dispatch(ctx, ra);
  profile_after(ctx, t);
}

[[gnu::noinline]] void icall_checked(ppu_context* ctx, const void* ra) {
  static const int regs[19] = {1, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  // Kept on this frame, so nested checked calls each compare against their own copy.
  uint64_t before[19];
  for (int i = 0; i < 19; i++) before[i] = ctx->gpr[regs[i]];
  uint32_t t = uint32_t(ctx->ctr);
  dispatch(ctx, ra);
  cscheck_compare(t, before, ctx);
}

}  // namespace

void ppu_icall(ppu_context* ctx) {
  // The return address is taken here, in the function generated code calls directly; further down
  // it would point into the dispatcher. When both switches are set, the profile wins and the
  // register check does not run.
  const icall_switches& s = isw();
  if (s.gate) [[unlikely]]
    return icall_gated(ctx, __builtin_return_address(0));
  if (s.cscheck) [[unlikely]]
    return icall_checked(ctx, __builtin_return_address(0));
  dispatch(ctx, __builtin_return_address(0));
}

// Enters below the profile and the register check, so calls made this way appear in neither.
void ppu_icall_dispatch(ppu_context* ctx) { dispatch(ctx, __builtin_return_address(0)); }

void ppu_native_memmove(ppu_context* ctx) {
  uint32_t dst = uint32_t(ctx->gpr[3]), src = uint32_t(ctx->gpr[4]);
  uint64_t n = ctx->gpr[5];
  constexpr uint32_t kWatched = 0x400240A8;
  // True when the watched address lies in [dst, dst + n). Subtracting instead of adding avoids any
  // overflow for a huge n.
  if (n && dst <= kWatched && kWatched - dst < n) {
    static report_cap cap{8};
    if (cap.take()) {
      uint32_t from = src + (kWatched - dst);
      std::fprintf(stderr, "[memfix] copy dst=0x%08X src=0x%08X n=0x%X -> 0x400240A8 gets src[0x%08X]=0x%08X\n", dst,
                   src, uint32_t(n), from, peek32(from));
    }
  }
  if (!n || !vm_base) return;
  // Whatever r5 says, never touch host memory outside the guest space (or its bound).
  uint64_t top = vm_fast_limit ? vm_fast_limit : 0x100000000ull;
  // Must precede the clamp: with a start beyond top the subtractions would wrap to enormous
  // lengths.
  if (dst >= top || src >= top) return;
  // A copy that runs past the end is shortened, not refused: dst=0xFFFFFF00 with n=0x1000 and no
  // limit set copies 0x100 bytes if src has room. r3 is left alone, so the guest gets dst back as
  // memmove's result.
  n = std::min<uint64_t>({n, top - dst, top - src});
  // A copy onto lines that SPU reservations watch is one store to each of them: made
  // under the coherence lock, and it breaks those reservations.
  bool marked = false;
  // The bitmap pointer or word being zero spares the walk over the lines. Lines are 128 bytes and
  // the start is rounded down: dst=0x1005 with n=0x80 touches 0x1000 and 0x1080. The 64-bit index
  // lets the loop end at the top of the space.
  if (__atomic_load_n(&resv_line_bitmap, __ATOMIC_ACQUIRE))
    for (uint64_t l = dst & ~127u; l < dst + n && !marked; l += 128) marked = resv_line_test(uint32_t(l));
  if (!marked) {
    std::memmove(vm_base + dst, vm_base + src, size_t(n));
    return;
  }
  guest_store_lock();
  std::memmove(vm_base + dst, vm_base + src, size_t(n));
  // Each line is tested again, now under the lock, since reservations may have come or gone since
  // the first look. The writes are announced after the bytes are in place and before the lock is
  // released.
  for (uint64_t l = dst & ~127u; l < dst + n; l += 128)
    if (resv_line_test(uint32_t(l))) resv_notify_write(uint32_t(l));
  guest_store_unlock();
}

// Takes the first of up to 32 host frames that lies within 0x10000 of a generated function, which
// passes over runtime helpers in between; 0 means none was found.
uint32_t ppu_guest_fn_of_caller() {
  void* f[32];
  int n = host_backtrace(f, 32);
  for (int i = 0; i < n; i++)
    if (uint32_t g = host_pc_to_guest_near(f[i], 0x10000)) return g;
  return 0;
}
