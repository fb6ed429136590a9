#include "core/hle.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/nid.h"
#include "core/ppu_thread.h"
#include "core/prx.h"
#include "core/report.h"
#include "core/resv.h"
#include "core/vm.h"
#include "core/func_table.h"
#include "core/diag_hooks.h"
#include "core/service_hooks.h"
#include "host/backtrace.h"
#include "host/sync.h"
#include "host/time.h"

namespace {

struct main_row {
  uint32_t nid;
  const char* name;
  hle_fn fn;
};
struct raw_row {
  uint32_t nid;
  hle_raw_fn fn;
  const char* name;
};
struct fast_slot {
  uint32_t nid;
  hle_fast_fn fn;
};

main_row g_main[kHleMainRows];
uint32_t g_main_count = 0;
bool g_main_init = false;
raw_row g_raw[kHleRawRows];
uint32_t g_raw_count = 0;
fast_slot g_fast[kHleFastSlots];

// ---- the route index ----
// Which row answers a NID is settled when rows are registered, not on every call: one
// entry per NID that the fast-path map, an image export, a table or a per-NID hook
// names, with the row the search order picks in each (the first registered row of a
// table wins; the export registry keeps one OPD per NID). A call makes one hashed
// lookup. Registrations take g_reg_lock and publish each field with a release store,
// so one made after start-up is seen by calls without a lock.
enum : uint32_t { kRouteUsed = 1, kRouteHook = 2, kRouteSpecial = 4 };
struct alignas(32) nid_route {
  std::atomic<uint32_t> flags;  // 0: empty slot
  std::atomic<uint32_t> nid;
  std::atomic<uint32_t> opd;    // the image export's OPD, 0 for none
  std::atomic<uint16_t> raw1;   // the first raw row + 1, 0 for none
  std::atomic<uint16_t> main1;  // the first main row + 1, 0 for none
  std::atomic<hle_fast_fn> fast;
};
// More slots than the tables can name NIDs (2048 exports, 256 raw and 4096 main rows,
// 64 fast-path and 64 hook NIDs), so a probe always ends at an empty slot.
constexpr uint32_t kRouteSlots = 8192;
nid_route g_routes[kRouteSlots];
std::mutex g_reg_lock;

inline uint32_t route_home(uint32_t nid) { return (nid * 0x9E3779B1u) >> 19; }

inline const nid_route* route_find(uint32_t nid) {
  for (uint32_t i = route_home(nid);; i = (i + 1) & (kRouteSlots - 1)) {
    const nid_route& r = g_routes[i];
    if (!r.flags.load(std::memory_order_acquire)) return nullptr;
    if (r.nid.load(std::memory_order_relaxed) == nid) return &r;
  }
}

// The NIDs whose calls have lines of their own in the dispatcher.
inline bool route_special(uint32_t nid) { return nid == 0xE6F2C1E7 || nid == 0xDC09357E || nid == 0xD0B1D189; }

// g_reg_lock held.
nid_route& route_get(uint32_t nid) {
  for (uint32_t i = route_home(nid);; i = (i + 1) & (kRouteSlots - 1)) {
    nid_route& r = g_routes[i];
    if (!r.flags.load(std::memory_order_relaxed)) {
      r.nid.store(nid, std::memory_order_relaxed);
      r.flags.store(kRouteUsed | (route_special(nid) ? kRouteSpecial : 0u), std::memory_order_release);
      return r;
    }
    if (r.nid.load(std::memory_order_relaxed) == nid) return r;
  }
}

void route_export_locked(uint32_t nid, uint32_t opd) { route_get(nid).opd.store(opd, std::memory_order_release); }

// Reports of hle_call; file-level so that a table reset also resets them.
report_cap cap_main_full{1}, cap_raw_full{1}, cap_fast_full{1};
report_cap cap_args{6}, cap_forced{8};
report_cap cap_no_room{4}, cap_null_row{4};
report_cap cap_hle_trace{8}, cap_ptrleak{40}, cap_unresolved{40};
std::atomic<uint32_t> g_bt_count[8];
std::atomic<uint32_t> g_trace_count{0};

void cap_reset(report_cap& c) { c.count.store(0, std::memory_order_relaxed); }

// The switches of hle_call, read once (env_cache_reset makes them read again).
struct hle_switches {
  uint32_t bt_every;
  uint32_t trace_n;
  bool args_on;
  uint32_t args_nid;
  bool exit_chain;
  bool nospill;
  bool force_on;
  std::string force_upper;
  bool no_reentry_iso;
  bool stackargs_copy;
  long top_seconds;
  bool ptrcheck;
  bool spurs_trace;
  bool plain;  // every switch above that the dispatcher tests per call is off
};
hle_switches load_switches() {
  hle_switches s;
  s.bt_every = env_u32("HLE_BT_EVERY", 0);
  s.trace_n = env_u32("PS3_HLE_TRACE", 0);
  s.args_on = env_nonempty("PS3_HLE_ARGS");
  s.args_nid = uint32_t(env_hex("PS3_HLE_ARGS", 0));
  s.exit_chain = env_set("PS3_EXIT_CHAIN");
  s.nospill = env_set("MUNE_NOSPILL");
  s.force_on = env_nonempty("QOWR_FORCE_HLE");
  if (s.force_on) {
    s.force_upper = env_str("QOWR_FORCE_HLE");
    for (char& c : s.force_upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  }
  s.no_reentry_iso = env_begins("QOWR_NO_REENTRY_ISO", '1');
  s.stackargs_copy = env_on_unless_0("PRX_STACKARGS_COPY");
  const char* top = env_str("PS3_HLE_TOP");
  s.top_seconds = top ? std::strtol(top, nullptr, 10) : 0;
  s.ptrcheck = env_set("PS3_HLE_PTRCHECK");
  s.spurs_trace = env_set("SPURS_TRACE");
  s.plain = !s.bt_every && !s.trace_n && !s.args_on && !s.exit_chain && !s.nospill && !s.force_on &&
            s.top_seconds <= 0 && !s.ptrcheck && !s.spurs_trace;
  return s;
}
const env_cached<hle_switches> g_sw{load_switches};
inline const hle_switches& sw() { return g_sw.get(); }

inline uint32_t fast_home(uint32_t nid) { return (nid * 0x9E3779B1u) >> 26; }

// PS3_HLE_TOP: main-table calls per NID over an interval.
struct top_entry {
  uint32_t nid;
  const char* name;
  uint32_t count;
  uint32_t tid;
  uint32_t lr;
};
host_spinlock g_top_lock;
top_entry g_top[256];
uint32_t g_top_n = 0;
uint64_t g_top_since_ns = 0;

void top_count(const hle_switches& s, uint32_t nid, const char* name, const ppu_context* ctx) {
  g_top_lock.lock();
  uint64_t now = host_clock_ns();
  if (!g_top_since_ns) g_top_since_ns = now;
  uint32_t i = 0;
  while (i < g_top_n && g_top[i].nid != nid) i++;
  if (i == g_top_n && g_top_n < 256) g_top[g_top_n++] = {nid, name, 0, 0, 0};
  if (i < g_top_n) {
    g_top[i].count++;
    g_top[i].tid = uint32_t(ctx->tid);
    g_top[i].lr = uint32_t(ctx->lr);
  }
  if (now - g_top_since_ns >= uint64_t(s.top_seconds) * 1000000000ull) {
    top_entry sorted[256];
    std::copy(g_top, g_top + g_top_n, sorted);
    std::stable_sort(sorted, sorted + g_top_n, [](const top_entry& a, const top_entry& b) { return a.count > b.count; });
    std::fprintf(stderr, "--- HLE calls (last %lds) ---\n", s.top_seconds);
    for (uint32_t k = 0; k < g_top_n && k < 10; k++)
      std::fprintf(stderr, "  %8u  %-36s tid=%-3u lr=0x%08X\n", sorted[k].count, sorted[k].name ? sorted[k].name : "?",
                   sorted[k].tid, sorted[k].lr);
    g_top_n = 0;
    g_top_since_ns = now;
  }
  g_top_lock.unlock();
}

inline uint32_t lo32(uint64_t v) { return uint32_t(v); }

// The caller's TOC save slot, r1 + 40. A stack pointer within 48 bytes of the top
// of the guest space has no slot there; the address must not wrap to the null page.
inline void toc_slot_store(uint64_t r1, uint64_t r2) {
  uint64_t ea = uint64_t(lo32(r1)) + 40;
  if (ea + 8 <= 0x100000000ull) vm_st64(uint32_t(ea), r2);
}


void exit_chain_report(const ppu_context* ctx) {
  uint32_t sp = lo32(ctx->gpr[1]);
  std::fprintf(stderr, "[exit-chain] code=0x%X lr=0x%08X sp=0x%08X\n", lo32(ctx->gpr[3]), lo32(ctx->lr), sp);
  std::string line = "[exit-chain] codeptrs:";
  uint64_t end = std::min<uint64_t>(uint64_t(sp) + 0x3000, 0x0FF00000);
  uint32_t prev = 0;
  int found = 0;
  char buf[32];
  for (uint64_t ea = sp & ~3u; ea + 4 <= end && found < 60; ea += 4) {
    uint32_t w;
    if (!guest_range_ok(ea, 4) || !guest_is_committed(uint32_t(ea), 4)) break;
    if (!guest_read_bytes(uint32_t(ea), &w, 4)) break;
    w = __builtin_bswap32(w);
    bool code = (w >= 0x10000 && w <= 0x8FFFFF && w != 0x8969A8) || (w & 0xFFF00000u) == 0x30000000u;
    if (!code || w == prev) continue;
    prev = w;
    std::snprintf(buf, sizeof buf, " %08X", w);
    line += buf;
    found++;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  void* frames[40];
  int n = host_backtrace(frames, 40);
  uintptr_t base = host_executable_base();
  line = "[exit-chain] HOST-bt rva:";
  for (int i = 0; i < n; i++) {
    std::snprintf(buf, sizeof buf, " 0x%llX", (unsigned long long)(uintptr_t(frames[i]) - base));
    line += buf;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The record of one dispatched call. Its destructor is the end of the call, so it
// also runs when a thread exit unwinds through the handler or the lifted function.
struct hle_call_record {
  ppu_context* ctx;
  uint64_t r2;
  uint64_t r1;
  uint64_t start_ns;
  uint32_t nid;
  uint32_t lr;
  ~hle_call_record() {
    ctx->gpr[2] = r2;
    toc_slot_store(r1, r2);
    if (start_ns) {
      ftrace_span s{start_ns, host_clock_ns(), nid, lr, uint32_t(ctx->tid), 15};
      ftrace_add(s);
    }
  }
};

// The per-NID hooks (core/hle.h): an open-addressed map, probed once per call.
constexpr uint32_t kNidHookSlots = 64;
hle_nid_hook g_nid_hooks[kNidHookSlots];
uint32_t g_nid_hook_count = 0;

inline uint32_t nid_hook_home(uint32_t nid) { return (nid * 0x9E3779B1u) >> 26; }
inline const hle_nid_hook* nid_hook(uint32_t nid) {
  uint32_t s = nid_hook_home(nid);
  for (uint32_t i = 0; i < kNidHookSlots; i++, s = (s + 1) & (kNidHookSlots - 1)) {
    const hle_nid_hook& h = g_nid_hooks[s];
    if (h.nid == nid && (h.on_entry || h.keep_export || h.before_export || h.after_export || h.unresolved)) return &h;
    if (!h.nid) return nullptr;
  }
  return nullptr;
}

void export_route(const hle_switches& s, uint32_t nid, uint32_t opd, ppu_context* ctx, const hle_nid_hook* hook) {
  uint32_t code = uint32_t(vm_read32(opd));
  uint32_t toc = uint32_t(vm_read32(opd + 4));
  uint64_t r4_entry = ctx->gpr[4];
  if (hook && hook->before_export) hook->before_export(ctx);
  if (s.spurs_trace)
    std::fprintf(stderr, "[SPURSTRACE] nid=0x%08X -> libsre code=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X lr=0x%08X\n",
                 nid, code, lo32(ctx->gpr[3]), lo32(ctx->gpr[4]), lo32(ctx->gpr[5]), lo32(ctx->gpr[6]), lo32(ctx->lr));
  ctx->gpr[2] = toc;
  ctx->ctr = code;
  // The frame goes 4 KiB below the caller's. From a stack pointer that low it would
  // land in the unmapped first 64 KiB of the space, where stores are dropped, or wrap
  // to its top; nor may it lie on the no-access page below a thread stack. Then the
  // call runs on the caller's frame, which still has the 4 KiB above that page.
  uint32_t frame = (lo32(ctx->gpr[1]) & ~0xFu) - 0x1000;
  bool room = (lo32(ctx->gpr[1]) & ~0xFu) >= 0x10000 + 0x1000 && !vm_is_guard_page(frame) &&
              !vm_is_guard_page(frame + 367);
  if (!s.no_reentry_iso && !room && cap_no_room.take())
    std::fprintf(stderr, "[hle] nid=0x%08X: stack pointer 0x%08X leaves no room for the export's own frame; it runs on "
                 "the caller's\n", nid, lo32(ctx->gpr[1]));
  if (!s.no_reentry_iso && room) {
    // The lifted library may write below its caller's frame as the platform ABI
    // allows; a frame of its own keeps the caller's stack words intact.
    struct r1_restore {
      ppu_context* ctx;
      uint64_t old;
      ~r1_restore() { ctx->gpr[1] = old; }
    } restore{ctx, ctx->gpr[1]};
    uint64_t old = ctx->gpr[1];
    uint64_t nr1 = (old & ~uint64_t(0xF)) - 0x1000;
    ctx->gpr[1] = nr1;
    if (s.stackargs_copy) {
      // The frame lies 4 KiB below the source, so only the source can reach past
      // the top of the space, or past the top of a thread stack onto the no-access
      // page of the next one; such words are not the caller's and are not copied.
      uint64_t src = lo32(old), dst = lo32(nr1);
      uint64_t src_end = std::min<uint64_t>(src + 368, 0x100000000ull);
      bool guarded = vm_is_guard_page(uint32_t(src + 48)) || vm_is_guard_page(uint32_t(src_end - 1));
      for (uint32_t off = 48; off <= 360 && src + off + 8 <= src_end; off += 8) {
        if (guarded && (vm_is_guard_page(uint32_t(src + off)) || vm_is_guard_page(uint32_t(src + off + 7)))) continue;
        vm_write64(uint32_t(dst + off), vm_read64(uint32_t(src + off)));
      }
    }
    ppu_icall(ctx);
  } else {
    ppu_icall(ctx);
  }
  milestone_hitf("prx:0x%08X", nid);
  if (hook && hook->after_export) hook->after_export(ctx, r4_entry);
  if (s.spurs_trace) std::fprintf(stderr, "[SPURSTRACE] nid=0x%08X RETURNED r3=0x%08X\n", nid, lo32(ctx->gpr[3]));
}

bool forced_to_hle(const hle_switches& s, uint32_t nid, ppu_context* ctx, const hle_nid_hook* hook) {
  if (!s.force_on) return false;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", nid);
  if (!std::strstr(s.force_upper.c_str(), hex)) return false;
  if (hook && hook->keep_export && hook->keep_export(ctx)) return false;
  if (cap_forced.take()) std::fprintf(stderr, "[FORCE-HLE] nid=0x%08X: bypassing libsre, using HLE\n", nid);
  return true;
}

void unresolved(uint32_t nid, ppu_context* ctx, const hle_nid_hook* hook) {
  milestone_hitf("hle:unresolved:0x%08X", nid);
  uint64_t r3 = hook && hook->unresolved ? hook->unresolved(ctx) : 0;
  if (cap_unresolved.take()) std::fprintf(stderr, "[hle] unresolved NID 0x%08X\n", nid);
  ctx->gpr[3] = r3;
}

// Every switch, hook and trace of the call. route: the NID's index entry, or null.
__attribute__((noinline, cold)) void hle_dispatch_traced(uint32_t nid, ppu_context* ctx, void* host_ra,
                                                   const nid_route* route) {
  const hle_switches& s = sw();
  uint64_t tid = ctx->tid;
  if (s.bt_every) {
    uint32_t n = g_bt_count[tid & 7].fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % s.bt_every == 0) {
      char label[96];
      std::snprintf(label, sizeof label, "hle#%u tid=%llu nid=0x%08X", n, (unsigned long long)tid, nid);
      gstack_dump(ctx, label);
      ppu_bctrl_ring_dump(uint32_t(tid), label);
    }
  }
  hle_call_record rec{ctx, ctx->gpr[2], ctx->gpr[1], ftrace_arm() ? host_clock_ns() : 0, nid, lo32(ctx->lr)};
  gcm_pump_run();
  const hle_nid_hook* hook = g_nid_hook_count ? nid_hook(nid) : nullptr;
  if (hook && hook->on_entry && hook->on_entry(ctx)) return;
  ppu_set_current_label_from(ctx, host_ra);
  if (s.trace_n && g_trace_count.fetch_add(1, std::memory_order_relaxed) < s.trace_n)
    std::fprintf(stderr, "[HLETRACE] nid=0x%08X r3=0x%llX r4=0x%llX r5=0x%llX lr=0x%08X\n", nid,
                 (unsigned long long)ctx->gpr[3], (unsigned long long)ctx->gpr[4], (unsigned long long)ctx->gpr[5],
                 lo32(ctx->lr));
  if (s.args_on && nid == s.args_nid && cap_args.take()) {
    const uint64_t* r = ctx->gpr;
    std::fprintf(stderr,
                 "[hle-args] nid=0x%08X r3=0x%llX r4=0x%llX r5=0x%llX r6=0x%llX r7=0x%llX r8=0x%llX r9=0x%llX "
                 "r10=0x%llX lr=0x%08X\n",
                 nid, (unsigned long long)r[3], (unsigned long long)r[4], (unsigned long long)r[5],
                 (unsigned long long)r[6], (unsigned long long)r[7], (unsigned long long)r[8],
                 (unsigned long long)r[9], (unsigned long long)r[10], lo32(ctx->lr));
  }
  if (nid == 0xE6F2C1E7 && (s.exit_chain || ctx->gpr[3] != 0)) exit_chain_report(ctx);
  if (!s.nospill) toc_slot_store(ctx->gpr[1], ctx->gpr[2]);

  uint32_t opd = route ? route->opd.load(std::memory_order_acquire) : 0;
  if (opd && !forced_to_hle(s, nid, ctx, hook)) {
    export_route(s, nid, opd, ctx, hook);
    return;
  }
  if (uint32_t i = route ? route->raw1.load(std::memory_order_acquire) : 0) {
    milestone_hitf("hle:%s", g_raw[i - 1].name);
    g_raw[i - 1].fn(ctx);
    return;
  }
  {
    if (uint32_t i = route ? route->main1.load(std::memory_order_acquire) : 0; i && g_main[i - 1].fn) {
      const main_row& row = g_main[i - 1];
      if (s.top_seconds > 0) top_count(s, nid, row.name, ctx);
      milestone_hitf("hle:%s", row.name);
      if ((nid == 0xDC09357E || nid == 0xD0B1D189) && cap_hle_trace.take()) {
        const uint64_t* r = ctx->gpr;
        std::fprintf(stderr, "[hle-trace] %s lr=0x%08X cia=0x%08X r3..r8=%08X %08X %08X %08X %08X %08X\n", row.name,
                     lo32(ctx->lr), lo32(ctx->entry), lo32(r[3]), lo32(r[4]), lo32(r[5]), lo32(r[6]), lo32(r[7]),
                     lo32(r[8]));
      }
      const uint64_t* r = ctx->gpr;
      uint64_t res = row.fn(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]);
      ctx->gpr[3] = res;
      if (s.ptrcheck) {
        uint32_t lo = lo32(res), hi = lo >> 16;
        if (lo >= 0x10000000u && hi != 0x8001 && hi != 0x8002 && cap_ptrleak.take())
          std::fprintf(stderr, "[PTRLEAK] NID 0x%08X %s returned 0x%08X (out-of-guest-RAM host ptr?)\n", nid, row.name, lo);
      }
      return;
    }
  }
  unresolved(nid, ctx, hook);
}


// The call with every switch off, no span being recorded and no hook or line of its
// own for the NID: the steps of the traced dispatch that remain. r1 and r2 stay in
// scalars (a record of them in memory would be read back with one wide load right
// after the previous call's 8-byte store of r2, a store-forwarding stall), and the
// end of the call is written out for the normal return and the unwind of a thread
// exit alike.
inline void toc_restore(ppu_context* ctx, uint64_t r1, uint64_t r2) {
  ctx->gpr[2] = r2;
  toc_slot_store(r1, r2);
}

__attribute__((always_inline)) inline void hle_plain(uint32_t nid, ppu_context* ctx, void* host_ra,
                                                    const nid_route* route) {
  const uint64_t r1 = ctx->gpr[1];
  const uint64_t r2 = ctx->gpr[2];
  ppu_set_current_label_from(ctx, host_ra);
  gcm_pump_run();
  toc_slot_store(r1, r2);
  try {
    if (uint32_t opd = route->opd.load(std::memory_order_acquire)) {
      export_route(sw(), nid, opd, ctx, nullptr);
    } else if (uint32_t i = route->raw1.load(std::memory_order_acquire)) {
      const raw_row& row = g_raw[i - 1];
      if (g_core_diag.milestone) milestone_hitf("hle:%s", row.name);
      row.fn(ctx);
    } else if (uint32_t m = route->main1.load(std::memory_order_acquire); m && g_main[m - 1].fn) {
      const main_row& row = g_main[m - 1];
      if (g_core_diag.milestone) milestone_hitf("hle:%s", row.name);
      const uint64_t* r = ctx->gpr;
      ctx->gpr[3] = row.fn(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]);
    } else {
      unresolved(nid, ctx, nullptr);
    }
  } catch (...) {
    toc_restore(ctx, r1, r2);
    throw;
  }
  toc_restore(ctx, r1, r2);
}

}  // namespace

void hle_register(uint32_t nid, const char* name, hle_fn fn) {
  std::lock_guard<std::mutex> g(g_reg_lock);
  if (!g_main_init) {
    g_main_count = 0;
    g_main_init = true;
  }
  if (g_main_count >= kHleMainRows) {
    if (cap_main_full.take())
      std::fprintf(stderr, "[hle] main table full (%u rows): %s (NID 0x%08X) and later rows dropped\n", kHleMainRows,
                   name ? name : "?", nid);
    return;
  }
  g_main[g_main_count] = {nid, name, fn};
  nid_route& r = route_get(nid);
  if (!r.main1.load(std::memory_order_relaxed)) r.main1.store(uint16_t(g_main_count + 1), std::memory_order_release);
  g_main_count++;
}

void hle_register_raw(uint32_t nid, const char* name, hle_raw_fn fn) {
  std::lock_guard<std::mutex> g(g_reg_lock);
  // hle_call calls a raw row's handler unchecked; a row without one is refused.
  if (!fn) {
    if (cap_null_row.take())
      std::fprintf(stderr, "[hle] raw row %s (NID 0x%08X) has no handler; not registered\n", name ? name : "?", nid);
    return;
  }
  if (g_raw_count >= kHleRawRows) {
    if (cap_raw_full.take())
      std::fprintf(stderr, "[hle] raw table full (%u rows): %s (NID 0x%08X) and later rows dropped\n", kHleRawRows,
                   name ? name : "?", nid);
    return;
  }
  g_raw[g_raw_count] = {nid, fn, name ? name : "?"};
  nid_route& r = route_get(nid);
  if (!r.raw1.load(std::memory_order_relaxed)) r.raw1.store(uint16_t(g_raw_count + 1), std::memory_order_release);
  g_raw_count++;
}

void hle_register_fastpath(uint32_t nid, hle_fast_fn fn) {
  std::lock_guard<std::mutex> g(g_reg_lock);
  // A slot without a handler is empty and ends every probe that reaches it, so
  // writing one would hide the NIDs probed past it.
  if (!fn) {
    if (cap_null_row.take())
      std::fprintf(stderr, "[hle] fast-path row of NID 0x%08X has no handler; not registered\n", nid);
    return;
  }
  uint32_t s = fast_home(nid);
  for (uint32_t i = 0; i < kHleFastSlots; i++, s = (s + 1) & (kHleFastSlots - 1)) {
    if (!g_fast[s].fn || g_fast[s].nid == nid) {
      g_fast[s] = {nid, fn};
      route_get(nid).fast.store(fn, std::memory_order_release);
      return;
    }
  }
  if (cap_fast_full.take())
    std::fprintf(stderr, "[hle] fast-path map full (%u NIDs): NID 0x%08X and later ones dropped\n", kHleFastSlots, nid);
}

uint32_t hle_handler_count() { return g_main_init ? g_main_count : 0; }
uint32_t hle_raw_count() { return g_raw_count; }

void hle_check_registered_using(void (*register_all)()) {
  if (register_all) register_all();
  if (hle_handler_count() == 0) {
    std::fprintf(stderr,
                 "[ps3] WARNING: no HLE handlers are registered. ppu_hle_register_all is the do-nothing default "
                 "(this build's generated NID table has no rows), so every firmware import answers 0 unless a raw "
                 "row or a loaded firmware image answers it, and an indirect call through an import lands on the "
                 "stub's own instruction word. Generate the table by listing each handler's row beside it "
                 "(TW_HLE_MAIN(name, handler);) and rebuilding: tools/nidgen writes ppu_hle_register_all.\n");
  }
  std::fflush(stderr);
}

void (*g_hle_register_all)() = nullptr;
const hle_group_row* g_hle_group_rows = nullptr;

void hle_register_group(const char* group, void (*raw)(uint32_t, const char*, hle_raw_fn),
                        void (*fast)(uint32_t, hle_fast_fn)) {
  if (!g_hle_group_rows || !group) return;
  for (const hle_group_row* r = g_hle_group_rows; r->name; r++) {
    if (std::strcmp(r->group, group) != 0) continue;
    if (r->raw) raw(r->nid, r->name, r->raw);
    else if (r->fast) fast(r->nid, r->fast);
  }
}
void hle_check_registered() { hle_check_registered_using(g_hle_register_all); }

void hle_call(uint32_t nid, ppu_context* ctx) {
  // The index holds the fast-path handler of every NID the map holds.
  const nid_route* route = route_find(nid);
  void* ra = __builtin_return_address(0);
  if (__builtin_expect(!route, 0)) return hle_dispatch_traced(nid, ctx, ra, nullptr);
  if (hle_fast_fn f = route->fast.load(std::memory_order_acquire))
    if (f(ctx)) return;
  // One gate for every check: the NID's own hooks and lines, the switches of the
  // call and a span tracer that is recording.
  const uint32_t gate = (route->flags.load(std::memory_order_acquire) & (kRouteHook | kRouteSpecial)) |
                        (sw().plain ? 0u : kRouteSpecial);
  if (__builtin_expect(gate || (g_core_diag.ftrace_arm && ftrace_arm()), 0))
    return hle_dispatch_traced(nid, ctx, ra, route);
  hle_plain(nid, ctx, ra, route);
}

void hle_route_export(uint32_t nid, uint32_t opd) {
  std::lock_guard<std::mutex> g(g_reg_lock);
  route_export_locked(nid, opd);
}

namespace {
// Settles the index again from every source (table resets, which only tests make).
// g_reg_lock held.
void routes_rebuild() {
  for (nid_route& r : g_routes) {
    r.flags.store(0, std::memory_order_relaxed);
    r.nid.store(0, std::memory_order_relaxed);
    r.opd.store(0, std::memory_order_relaxed);
    r.raw1.store(0, std::memory_order_relaxed);
    r.main1.store(0, std::memory_order_relaxed);
    r.fast.store(nullptr, std::memory_order_relaxed);
  }
  prx_for_each_export(route_export_locked);
  for (uint32_t i = 0; i < g_raw_count; i++) {
    nid_route& r = route_get(g_raw[i].nid);
    if (!r.raw1.load(std::memory_order_relaxed)) r.raw1.store(uint16_t(i + 1), std::memory_order_relaxed);
  }
  for (uint32_t i = 0; g_main_init && i < g_main_count; i++) {
    nid_route& r = route_get(g_main[i].nid);
    if (!r.main1.load(std::memory_order_relaxed)) r.main1.store(uint16_t(i + 1), std::memory_order_relaxed);
  }
  for (const fast_slot& f : g_fast)
    if (f.fn) route_get(f.nid).fast.store(f.fn, std::memory_order_relaxed);
  for (const hle_nid_hook& h : g_nid_hooks)
    if (h.nid) route_get(h.nid).flags.fetch_or(kRouteHook, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}
}  // namespace

void hle_routes_rebuild() {
  std::lock_guard<std::mutex> g(g_reg_lock);
  routes_rebuild();
}

void hle_tables_reset() {
  std::unique_lock<std::mutex> reg(g_reg_lock);
  std::memset(g_main, 0, sizeof g_main);
  g_main_count = 0;
  g_main_init = false;
  std::memset(g_raw, 0, sizeof g_raw);
  g_raw_count = 0;
  std::memset(g_fast, 0, sizeof g_fast);
  routes_rebuild();
  reg.unlock();
  for (report_cap* c : {&cap_main_full, &cap_raw_full, &cap_fast_full, &cap_args, &cap_forced, &cap_no_room,
                        &cap_null_row, &cap_hle_trace, &cap_ptrleak, &cap_unresolved})
    cap_reset(*c);
  for (auto& c : g_bt_count) c.store(0);
  g_trace_count.store(0);
  g_top_n = 0;
  g_top_since_ns = 0;
}

void hle_nid_hook_register(const hle_nid_hook& hook) {
  // NID 0 marks the empty slots.
  if (!hook.nid) return;
  std::lock_guard<std::mutex> g(g_reg_lock);
  uint32_t s = nid_hook_home(hook.nid);
  for (uint32_t i = 0; i < kNidHookSlots; i++, s = (s + 1) & (kNidHookSlots - 1)) {
    if (g_nid_hooks[s].nid == hook.nid || !g_nid_hooks[s].nid) {
      if (!g_nid_hooks[s].nid) g_nid_hook_count++;
      g_nid_hooks[s] = hook;
      route_get(hook.nid).flags.fetch_or(kRouteHook, std::memory_order_release);
      return;
    }
  }
  std::fprintf(stderr, "[hle] per-NID hook map full (%u NIDs): NID 0x%08X dropped\n", kNidHookSlots, hook.nid);
}
