/*
 * Gives access to the guest's 32-bit address space, a reserved host range at vm_base whose pages
 * can be committed by a fault handler when first touched. Accesses take one of two routes: a fast
 * one while the address lies inside a window bound, and a slow one that checks limits, runs hooks
 * and traces, and then moves the big-endian data. Diagnostic switches and the divert words close
 * the window, which sends accesses down the slow route. A second fault handler can watch one page
 * for writes, and a sorted index built on first use turns host code addresses into guest functions
 * for the reports. vm_reserve has to succeed before guest memory can be committed or touched.
 */
#include "core/vm.h"
#include "core/write_watch.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/ppu_context.h"
#include "core/ppu_thread.h"
#include "core/report.h"
#include "core/resv.h"
#include "core/diag_hooks.h"
#include "core/service_hooks.h"
#include "host/backtrace.h"
#include "host/memory.h"
#include "host/sync.h"
#include "host/thread.h"

uint8_t* vm_base = nullptr;
// Zero means no limit: out_of_bounds then answers false for every address.
uint32_t vm_fast_limit = 0;
uint32_t vm_read_fast = 0;
uint32_t vm_write_fast = 0;
// The window test compares ea - 0x10000, wrapped to 32 bits, with this bound. One comparison thus
// rejects both ends: address 0 becomes 0xFFFF0000, which is above 0xDFFF0000, and so does not
// pass.
int64_t vm_window_top = 0xDFFF0000;
// The wrapped offset is never negative once widened to 64 bits, so a negative bound lets no
// address through.
constexpr int64_t kWindowClosed = INT64_MIN / 2;
// Both start closed, so an access made before the flags are set up takes the slow route.
int64_t vm_load_top = kWindowClosed, vm_store_top = kWindowClosed;
// While either divert word is nonzero, vm_store_top stays closed. Change them through the
// vm_divert_set functions, since a plain write would not recompute the bound.
volatile uint32_t vm_divert_null_sweep = 0;
volatile uint32_t vm_divert_spu_atom = 0;
uint8_t* volatile resv_line_bitmap = nullptr;
volatile uint64_t vm_exception_count = 0, vm_access_violation_count = 0;
bool (*vm_rawspu_read_hook)(uint32_t, uint32_t*) = nullptr;
void (*vm_rawspu_write_hook)(uint32_t, uint32_t, uint32_t) = nullptr;
// Receives the guest address and the host pc of a fault on a guarded page. The fault is still
// passed on afterwards, so the hook can observe it but not resolve it.
void (*vm_guard_fault_hook)(uint32_t, void*) = nullptr;

host_region vm_region;

namespace {

// Repeated loads of one address, at one width, before a spin is reported.
constexpr uint32_t kSpinLimit = 200000;
constexpr uint32_t kGcmControlPage = 0x20002000;

// The unsigned subtraction checks both ends of the 6 MiB range at once, because lower addresses
// wrap to large values. The mask then keeps the part of each 1 MiB block from offset 0x40000 up:
// 0xE0040000 qualifies, 0xE003FFFF and 0xE0100000 do not.
inline bool in_rawspu_problem_area(uint32_t ea) { return ea - 0xE0000000u < 0x600000u && (ea & 0xC0000) != 0; }

// Switches of the slow-path loads, read once at the first slow load.
struct read_switches {
  // The flags are kept apart from their values because zero is a legitimate address or value to
  // look for.
  bool hotmap, null_read, null_read_stack, force, rwatch, refpoll, pt, qowr, rval, rval64, spinbt;
  uint32_t force_addr, force_val, pt_val, qowr_ea, rval_val, spinbt_ea;
  uint64_t rval64_val;
};
const read_switches& rsw() {
  static const env_cached<read_switches> s{[] {
    read_switches r{};
    r.hotmap = env_set("PPU_HOTMAP");
    r.null_read = env_on_unless_0("PS3_NULL_READ");
    // Needs a non-empty value that does not begin with 0. It has an effect only with null_read on,
    // as vm_null_read_report returns before reaching the stack part otherwise.
    r.null_read_stack = env_nonempty("PS3_NULL_READ_STACK") && !env_begins("PS3_NULL_READ_STACK", '0');
    r.force = env_set("PPU_FORCE_READ_ADDR");
    r.force_addr = uint32_t(env_hex("PPU_FORCE_READ_ADDR", 0));
    r.force_val = uint32_t(env_hex("PPU_FORCE_READ_VAL", 0));
    r.rwatch = env_set("PPU_RWATCH");
    r.refpoll = !env_begins("GCM_REFPOLL", '0');
    r.pt = env_set("PT");
    r.pt_val = uint32_t(env_c_number("PT", 0));
    r.qowr = env_set("QOWR_RWATCH");
    r.qowr_ea = uint32_t(env_c_number("QOWR_RWATCH", 0));
    r.rval = env_set("PPU_RVAL");
    r.rval_val = uint32_t(env_c_number("PPU_RVAL", 0));
    r.rval64 = env_set("PPU_RVAL64");
    r.rval64_val = env_c_number("PPU_RVAL64", 0);
    r.spinbt = env_set("PPU_SPINBT");
    r.spinbt_ea = uint32_t(env_hex("PPU_SPINBT", 0));
    return r;
  }};
  return s.get();
}
const env_cached_flag sw_pt_store{"PT", 0};
bool pt_store_switch() { return sw_pt_store.get(); }

inline bool out_of_bounds(uint32_t ea, uint32_t n) {
  // The sum is made in 64 bits so that it cannot wrap: ea 0xFFFFFFFE with n 4 gives 0x100000002,
  // which is above any 32-bit limit.
  return vm_fast_limit != 0 && uint64_t(ea) + n > vm_fast_limit;
}

// Reads guest memory without any check, so the caller must have settled bounds and hooks first.
// Going through memcpy allows unaligned addresses, and the swap turns the guest's big-endian bytes
// into a host value; a single byte needs none.
template <typename T>
inline T raw_load(uint32_t ea) {
  T v;
  std::memcpy(&v, vm_base + ea, sizeof(T));
  if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
  if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
  if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  return v;
}
// The mirror of raw_load: it swaps to big-endian first and then copies, again without checks or
// hooks.
template <typename T>
inline void raw_store(uint32_t ea, T v) {
  if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
  if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
  if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  std::memcpy(vm_base + ea, &v, sizeof(T));
}

// ---- read-frequency tables (PPU_HOTMAP) ----

struct hot_table {
  // Must stay a power of two, because probing wraps with kSlots - 1, and must match the 12 bits
  // that the hash in count keeps.
  static constexpr uint32_t kSlots = 4096;
  struct slot {
    uint32_t ea, count;
    int width;
    bool used;
  };
  // Neither count nor top2 takes this lock. The caller holds it across both, so that no load is
  // counted between the ranking and the reset.
  std::mutex lock;
  slot slots[kSlots];
  // Not reset by top2, so the prints stay evenly spaced.
  uint64_t total = 0;

  // Counts ea; answers true when `every` loads have been counted since the last print.
  bool count(uint32_t ea, int width, uint64_t every) {
    // A multiplicative hash whose top 12 bits pick the first slot: ea 1 gives 0x9E3779B1 >> 20 =
    // 0x9E3, slot 2531.
    uint32_t h = (ea * 0x9E3779B1u) >> 20;
    // Linear probing from that slot. If the table is full and the address is not in it, the loop
    // ends without recording it, though the load still counts towards the total.
    for (uint32_t i = 0; i < kSlots; i++) {
      slot& s = slots[(h + i) & (kSlots - 1)];
      // An unused slot ends the search. This holds because slots are never freed singly, so no gap
      // can hide an entry further along.
      if (!s.used) {
        s = {ea, 1, width, true};
        break;
      }
      // Width is part of the key: byte and halfword loads of one address are counted apart.
      if (s.ea == ea && s.width == width) {
        s.count++;
        break;
      }
    }
    return ++total % every == 0;
  }
  // Finds the two most used slots in one pass and then empties the table, so each print covers the
  // loads since the one before. With counts 3, 7, 5 in slot order, a goes 3 then 7, b takes the
  // displaced 3 and is then replaced by 5.
  void top2(slot* a, slot* b) {
    *a = {0, 0, 0, false};
    *b = {0, 0, 0, false};
    for (auto& s : slots) {
      if (!s.used) continue;
      if (s.count > a->count) {
        *b = *a;
        *a = s;
      } else if (s.count > b->count) {
        *b = s;
      }
    }
    // Clearing the used marks is enough, since count overwrites the whole slot when it claims one.
    for (auto& s : slots) s.used = false;
  }
};
// 32-bit loads have their own table and print interval; the other widths share g_hot_any.
hot_table g_hot_any, g_hot_32;

void hotmap_count(uint32_t ea, int bytes) {
  std::lock_guard<std::mutex> g(g_hot_any.lock);
  // Ranks and prints once per 8,000,000 counted loads, still under the lock.
  if (!g_hot_any.count(ea, bytes * 8, 8000000)) return;
  hot_table::slot a, b;
  g_hot_any.top2(&a, &b);
  std::fprintf(stderr, "[HOTMAP] hottest read: 0x%08X (%ux) | 2nd 0x%08X (%ux) [w=%d]\n", a.ea, a.count, b.ea, b.count,
               a.width);
}
void hotmap_count32(uint32_t ea) {
  std::lock_guard<std::mutex> g(g_hot_32.lock);
  if (!g_hot_32.count(ea, 32, 20000000)) return;
  hot_table::slot a, b;
  g_hot_32.top2(&a, &b);
  std::fprintf(stderr, "[HOTMAP] hottest read32: 0x%08X (%ux)  2nd: 0x%08X (%ux)\n", a.ea, a.count, b.ea, b.count);
}

// ---- PT: which 8-bit store made a word equal the traced value ----

struct pt_record {
  // The aligned guest address of a word that byte stores turned into the traced value; by holds
  // the guest backtrace of the store that completed it.
  uint32_t word;
  bool used;
  char by[300];
};
std::mutex g_pt_lock;
pt_record g_pt[256];

// Must run before the store reaches memory: it reads the old word and merges the new byte to see
// what the word will become. Byte 0 is the most significant, so for an address ending in 2 the
// shift is 8, and 0xAA written into 0x11223344 gives 0x1122AA44.
void pt_store8(uint32_t ea, uint8_t v) {
  uint32_t w = ea & ~3u;
  uint32_t word = raw_load<uint32_t>(w);
  int shift = 8 * (3 - int(ea & 3));
  word = (word & ~(0xFFu << shift)) | (uint32_t(v) << shift);
  if (word != rsw().pt_val) return;
  char bt[300];
  // Taken before the lock, which keeps the stack walk out of the time other threads have to wait.
  ppu_backtrace_text(bt);
  std::lock_guard<std::mutex> g(g_pt_lock);
  pt_record* slot = nullptr;
  for (auto& r : g_pt) {
    if (r.used && r.word == w) {
      slot = &r;
      break;
    }
    // Remembers the first free record but keeps looking, because the word may already have a
    // record further on and must not get two.
    if (!r.used && !slot) slot = &r;
  }
  // With all 256 records in use the new one is dropped.
  if (!slot) return;
  slot->used = true;
  slot->word = w;
  std::snprintf(slot->by, sizeof slot->by, "%s", bt);
}
void pt_store32(uint32_t ea, uint32_t v) {
  // A full store of a nonzero value replaces the suspect word and so ends its record. A store of
  // zero leaves the record in place.
  if (v == 0) return;
  std::lock_guard<std::mutex> g(g_pt_lock);
  for (auto& r : g_pt)
    if (r.used && r.word == (ea & ~3u)) r.used = false;
}
// Reports a load that returns the traced value from a word that byte stores had built. The text is
// copied under the lock, so the later backtrace and print run without it.
void pt_load32(uint32_t ea, uint32_t v) {
  if (v != rsw().pt_val) return;
  char by[300];
  {
    std::lock_guard<std::mutex> g(g_pt_lock);
    const pt_record* hit = nullptr;
    for (auto& r : g_pt)
      if (r.used && r.word == ea) hit = &r;
    if (!hit) return;
    std::snprintf(by, sizeof by, "%s", hit->by);
  }
  static report_cap cap{6};
  if (!cap.take()) return;
  char now[300];
  ppu_backtrace_text(now);
  std::fprintf(stderr, "[PT-HIT] persistent trunc [0x%08X]=0x%08X\n  TRUNCATED-BY:%s\n  READ-BACK-BY:%s\n", ea, v, by,
               now);
}

// ---- spin detectors ----

inline bool spin_step(int w, uint32_t ea) {
  // Index w is the load width: 0 to 3 for 8, 16, 32 and 64 bits. The first load of an address sets
  // the count to 0, so the 200,001st load in a row answers true, and then each further 200,000.
  // Only the address is compared, so a loop whose value changes counts too, while a load of
  // another address at the same width starts the count over.
  ppu_spin_detector& d = ppu_tb.spin[w];
  if (d.last_ea != ea) {
    d.last_ea = ea;
    d.repeats = 0;
    return false;
  }
  if (++d.repeats < kSpinLimit) return false;
  d.repeats = 0;
  return true;
}

void print_rva_backtrace(const char* head) {
  // Prints offsets within the host module instead of raw addresses, so the numbers do not depend
  // on where the module was loaded.
  void* f[24];
  int n = host_backtrace(f, 24);
  std::fprintf(stderr, "%s", head);
  for (int i = 0; i < n; i++) std::fprintf(stderr, " 0x%llX", (unsigned long long)host_module_offset(f[i]));
  std::fputc('\n', stderr);
}

[[gnu::noinline, gnu::cold]] void spin_report8(uint32_t ea, uint8_t v, const void* caller) {
  std::fprintf(stderr, "[HOTREAD8] spinning on 0x%08X val=0x%02X tid=%lu guest-fn=0x%08X\n", ea, v,
               (unsigned long)host_thread_id(), host_pc_to_guest(caller));
}
[[gnu::noinline, gnu::cold]] void spin_report16(uint32_t ea) {
  std::fprintf(stderr, "[HOTREAD16] spinning on 0x%08X\n", ea);
}
[[gnu::noinline, gnu::cold]] void spin_report32(uint32_t ea, uint32_t v) {
  // A spin on the control page prints its first three words together. They are fetched with
  // raw_load, since going through vm_read32 would feed the spin detector from inside its own
  // report.
  if ((ea & ~0xFFFu) == kGcmControlPage) {
    std::fprintf(stderr, "[HOTREAD] GCM control spin: put=0x%08X get=0x%08X ref=0x%08X (addr 0x%08X)\n",
                 raw_load<uint32_t>(kGcmControlPage), raw_load<uint32_t>(kGcmControlPage + 4),
                 raw_load<uint32_t>(kGcmControlPage + 8), ea);
  } else {
    // There may be no current guest context, in which case both registers print as 0.
    const ppu_context* c = ppu_tb.current;
    std::fprintf(stderr, "[HOTREAD] spinning on 0x%08X (=0x%08X) guest cia=0x%08X lr=0x%08X\n", ea, v,
                 c ? uint32_t(c->entry) : 0, c ? uint32_t(c->lr) : 0);
  }
  static std::atomic<bool> bt_done{false};
  const read_switches& s = rsw();
  // The address is compared before the exchange, so spins elsewhere do not use up the single
  // backtrace.
  if (s.spinbt && s.spinbt_ea == ea && !bt_done.exchange(true)) {
    char head[40];
    std::snprintf(head, sizeof head, "[SPINBT32 0x%08X] rva:", ea);
    print_rva_backtrace(head);
  }
}
[[gnu::noinline, gnu::cold]] void spin_report64(uint32_t ea, uint64_t v, const void* caller) {
  std::fprintf(stderr, "[HOTREAD64] spinning on 0x%08X (=0x%016llX) guest-fn=0x%08X\n", ea, (unsigned long long)v,
               host_pc_to_guest(caller));
  // Separate from the flag in spin_report32: each width can print one backtrace of its own.
  static std::atomic<bool> bt_done{false};
  const read_switches& s = rsw();
  if (s.spinbt && s.spinbt_ea == ea && !bt_done.exchange(true)) {
    char head[40];
    std::snprintf(head, sizeof head, "[SPINBT 0x%08X] rva:", ea);
    print_rva_backtrace(head);
  }
}

[[gnu::noinline, gnu::cold]] void qowr_report(uint32_t ea, uint32_t v) {
  static report_cap cap{40};
  if (!cap.take()) return;
  char bt[300];
  ppu_backtrace_text(bt);
  std::fprintf(stderr, "[QOWR_RWATCH] read32 [0x%08X] = 0x%08X by%s\n", ea, v, bt);
}
[[gnu::noinline, gnu::cold]] void rval_report(uint32_t ea, uint32_t v, const void* caller) {
  static report_cap cap{8};
  if (cap.take())
    std::fprintf(stderr, "[PPU_RVAL] read32 [0x%08X] = 0x%08X by guest-fn=0x%08X\n", ea, v, host_pc_to_guest(caller));
}
[[gnu::noinline, gnu::cold]] void rval64_report(uint32_t ea, uint64_t v, const void* caller) {
  static report_cap cap{12};
  if (cap.take())
    std::fprintf(stderr, "[PPU_RVAL64] read64 [0x%08X] = 0x%016llX by guest-fn=0x%08X\n", ea, (unsigned long long)v,
                 host_pc_to_guest(caller));
}

// ---- the sorted function index ----

// Static storage and an in-place sort: the index may be built from a fault handler,
// where allocating is not safe.
struct fn_entry {
  uintptr_t host;
  uint32_t guest;
};
// Sized for the case that every hash slot holds a function, so the build needs no bounds check.
fn_entry g_by_host[kFuncHashSlots];
uint32_t g_by_guest[kFuncHashSlots];
uint32_t g_index_n = 0;
std::atomic<int> g_index_state{0};  // 0 unbuilt, 1 building, 2 built
// Set while the guard-page handler runs. It keeps fn_idx_ready from waiting there.
thread_local bool t_in_fault = false;

// False while another thread builds it and this one runs in a fault handler.
bool fn_idx_ready() {
  // The first caller to move the state from 0 to 1 builds both arrays; others wait for 2. The
  // release store of 2 pairs with the acquire loads, so whoever sees it also sees the finished
  // arrays and their length. The build happens once, so functions entered in the hash table later
  // are not found through the index.
  int st = g_index_state.load(std::memory_order_acquire);
  if (st == 2) return true;
  int expected = 0;
  if (st == 0 && g_index_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    uint32_t n = 0;
    for (uint32_t s = 0; s < kFuncHashSlots; s++) {
      if (!ppu_func_hash_fn[s]) continue;
      g_by_host[n] = {reinterpret_cast<uintptr_t>(ppu_func_hash_fn[s]), ppu_func_hash_addr[s]};
      g_by_guest[n] = ppu_func_hash_addr[s];
      n++;
    }
    std::sort(g_by_host, g_by_host + n, [](const fn_entry& a, const fn_entry& b) { return a.host < b.host; });
    std::sort(g_by_guest, g_by_guest + n);
    g_index_n = n;
    g_index_state.store(2, std::memory_order_release);
    return true;
  }
  // A fault handler may have interrupted the very thread that is building. Waiting would then
  // never end, so it answers false and the report goes without a function name.
  if (t_in_fault) return g_index_state.load(std::memory_order_acquire) == 2;
  while (g_index_state.load(std::memory_order_acquire) != 2) __builtin_ia32_pause();
  return true;
}

// The function that starts at or below pc; false when none does.
bool fn_below(uintptr_t pc, uintptr_t* host_start, uint32_t* guest) {
  // Finds the first entry above pc and steps back one: with starts 0x1000 and 0x2000, pc 0x1F00
  // yields 0x1000. The index knows no function ends, so a pc far behind the last function also
  // gets an answer, and callers must check the distance themselves.
  if (!fn_idx_ready()) return false;
  const fn_entry* first = g_by_host;
  const fn_entry* it = std::upper_bound(first, first + g_index_n, pc, [](uintptr_t v, const fn_entry& e) { return v < e.host; });
  if (it == first) return false;
  --it;
  *host_start = it->host;
  *guest = it->guest;
  return true;
}

// ---- guard page (PPU_GUARD_EA) ----

struct guard_state {
  // Stored last, with release order, when the watch is set up. A handler that reads true therefore
  // also sees ea and page.
  std::atomic<bool> armed{false};
  uint32_t ea = 0;
  uint8_t* page = nullptr;
  // The watched word as it was just before the write being stepped. The single-step half of the
  // handler compares it with the new value.
  uint32_t before = 0;
  // Writes into the 32-byte block around the watched address; the first six print registers and a
  // call stack.
  std::atomic<uint32_t> block_writes{0};
  // Nonzero-to-zero changes of the watched word; the first three are printed.
  std::atomic<uint32_t> cleared{0};
} g_guard;

void guard_print_regs(const ppu_context* c, bool all) {
  // There may be no current guest context at the time of a fault; then nothing is printed.
  if (!c) return;
  std::fprintf(stderr, "[GUARD]   r3=%08X r4=%08X r5=%08X r6=%08X r30=%08X r31=%08X lr=%08X\n", uint32_t(c->gpr[3]),
               uint32_t(c->gpr[4]), uint32_t(c->gpr[5]), uint32_t(c->gpr[6]), uint32_t(c->gpr[30]),
               uint32_t(c->gpr[31]), uint32_t(c->lr));
  if (!all) return;
  for (int r = 0; r < 32; r += 8)
    std::fprintf(stderr, "[GUARD]   r%-2d: %08X %08X %08X %08X %08X %08X %08X %08X\n", r, uint32_t(c->gpr[r]),
                 uint32_t(c->gpr[r + 1]), uint32_t(c->gpr[r + 2]), uint32_t(c->gpr[r + 3]), uint32_t(c->gpr[r + 4]),
                 uint32_t(c->gpr[r + 5]), uint32_t(c->gpr[r + 6]), uint32_t(c->gpr[r + 7]));
}

host_fault_answer guardpage_handle(host_fault* f);
host_fault_answer vm_guardpage_handler(host_fault* f) {
  if (!g_guard.armed.load(std::memory_order_acquire)) return HOST_FAULT_CONTINUE;
  // The old value is put back instead of false, so a fault nested inside another handler run does
  // not clear the mark for the outer one.
  bool outer = t_in_fault;
  t_in_fault = true;
  host_fault_answer a = guardpage_handle(f);
  t_in_fault = outer;
  return a;
}
// Handles a watched write in two faults. The write to the read-only page is reported, the page is
// opened and the trap flag is set, so that the instruction runs alone. The single-step fault that
// follows sees the result, makes the page read-only again and clears the trap. Faults that belong
// to neither half are passed on to the other handlers.
host_fault_answer guardpage_handle(host_fault* f) {
  if (f->kind == HOST_FAULT_SINGLE_STEP) {
    // A single step that this watch did not ask for belongs to someone else.
    if (!ppu_tb.guard_reentry) return HOST_FAULT_CONTINUE;
    uint32_t now = raw_load<uint32_t>(g_guard.ea & ~3u);
    // The counter is last in the condition, so that it advances only on a real change from nonzero
    // to zero.
    if (g_guard.before != 0 && now == 0 && g_guard.cleared.fetch_add(1) < 3) {
      std::fprintf(stderr, "[GUARD] CLEARED 0x%08X: 0x%08X -> 0\n", g_guard.ea, g_guard.before);
      guard_print_regs(ppu_tb.current, true);
      guest_callstack_dump("guard-zeroed");
    }
    // The page must be closed again before the thread goes on, or later writes would no longer
    // fault.
    host_mem_protect(g_guard.page, kHostPage, HOST_PROT_READ);
    host_fault_set_trap(f, false);
    ppu_tb.guard_reentry = 0;
    return HOST_FAULT_HANDLED;
  }
  uint8_t* a = static_cast<uint8_t*>(f->addr);
  // guard_reentry is set while the write is being stepped. A fault in that span is not a new
  // watched write and is passed on.
  if (a < g_guard.page || a >= g_guard.page + kHostPage || ppu_tb.guard_reentry) return HOST_FAULT_CONTINUE;
  uint32_t gea = uint32_t(a - vm_base);
  uint32_t fn = host_pc_to_guest(f->pc);
  std::fprintf(stderr, "[GUARD] WRITE guest=0x%08X from RIP rva=0x%llX guest-fn=0x%08X%s\n", gea,
               (unsigned long long)host_module_offset(f->pc), fn, gea == g_guard.ea ? "  <<< watched addr!" : "");
  // Compares 32-byte blocks: with 0x1010 watched, writes that fault at 0x1000 to 0x101F count.
  // Writes elsewhere on the page get the one-line report above and nothing more.
  if ((gea & ~31u) == (g_guard.ea & ~31u)) {
    uint32_t k = g_guard.block_writes.fetch_add(1);
    if (k < 6) {
      // Prints all 32 general registers on the first such write and the short set after that.
      guard_print_regs(ppu_tb.current, k == 0);
      guest_callstack_dump("guard-clear");
    }
  }
  // Has to be read now, while the faulting write has not yet taken effect.
  g_guard.before = raw_load<uint32_t>(g_guard.ea & ~3u);
  host_mem_protect(g_guard.page, kHostPage, HOST_PROT_RW);
  ppu_tb.guard_reentry = 1;
  host_fault_set_trap(f, true);
  return HOST_FAULT_HANDLED;
}

// ---- commit on first touch ----

// The address this thread last resumed on without committing anything (another thread
// had committed the granule meanwhile); a second fault there is a real protection fault.
thread_local uintptr_t t_resumed_on = 0;

// Commits reserved guest memory when it is first touched and lets the access run again. Faults
// that are not memory accesses, lie outside the reservation or hit a guarded page are passed on,
// as is a commit that fails.
host_fault_answer lazy_commit_handler(host_fault* f) {
  // Counts every fault that reaches this handler, single steps included; the second counter below
  // takes memory accesses only.
  __atomic_fetch_add(&vm_exception_count, 1, __ATOMIC_RELAXED);
  if (f->kind != HOST_FAULT_ACCESS) return HOST_FAULT_CONTINUE;
  __atomic_fetch_add(&vm_access_violation_count, 1, __ATOMIC_RELAXED);
  uint8_t* a = static_cast<uint8_t*>(f->addr);
  if (!vm_base || a < vm_base || a >= vm_base + kVmReserveSize) return HOST_FAULT_CONTINUE;
  // Tested before the commit, because committing a guarded page here would remove the fault that
  // the guard exists to raise.
  if (host_mem_is_guarded(&vm_region, a)) {
    if (auto hook = vm_guard_fault_hook) hook(uint32_t(a - vm_base), f->pc);
    return HOST_FAULT_CONTINUE;
  }
  if (host_mem_is_committed(&vm_region, a, 1)) {
    // The first fault on committed memory is retried once. If the same address faults again with
    // no other fault taking this path between, the retry did not help and the fault is passed on.
    if (t_resumed_on == reinterpret_cast<uintptr_t>(a)) {
      t_resumed_on = 0;
      return HOST_FAULT_CONTINUE;
    }
    t_resumed_on = reinterpret_cast<uintptr_t>(a);
    return HOST_FAULT_HANDLED;
  }
  t_resumed_on = 0;
  return host_mem_commit(&vm_region, a, 1) ? HOST_FAULT_HANDLED : HOST_FAULT_CONTINUE;
}

}  // namespace

static int64_t window_top_for(uint32_t limit) {
  // Turns a limit into the offset form that the window test uses: 0x40000000 gives 0x3FFF0000. A
  // limit of 0, or one from 0xE0000000 up, gets the default bound.
  if (limit >= 1 && limit <= 0xDFFFFFFF) return limit < 0x10000 ? 0 : int64_t(limit) - 0x10000;
  return 0xDFFF0000;
}

// The divert setters and the window sync recompute the store bound from every input
// under one lock, so two changes never leave a stale bound behind.
static host_spinlock g_window_lock;

// The caller holds g_window_lock. Loads need the read flag; stores need both flags and no active
// divert, so a read-side switch closes the store window too.
static void window_sync_locked() {
  vm_load_top = vm_read_fast ? vm_window_top : kWindowClosed;
  bool diverted = (__atomic_load_n(&vm_divert_null_sweep, __ATOMIC_RELAXED) |
                   __atomic_load_n(&vm_divert_spu_atom, __ATOMIC_RELAXED)) != 0;
  __atomic_store_n(&vm_store_top, vm_read_fast && vm_write_fast && !diverted ? vm_window_top : kWindowClosed,
                   __ATOMIC_RELAXED);
}

void vm_fast_window_sync() {
  g_window_lock.lock();
  window_sync_locked();
  g_window_lock.unlock();
}

// The word and the bound derived from it change under one lock, so a divert being set and another
// being cleared at the same moment cannot leave the window open by mistake.
static void divert_set(volatile uint32_t* word, uint32_t v) {
  g_window_lock.lock();
  __atomic_store_n(word, v, __ATOMIC_RELEASE);
  window_sync_locked();
  g_window_lock.unlock();
}
void vm_divert_set_null_sweep(uint32_t v) { divert_set(&vm_divert_null_sweep, v); }
void vm_divert_set_spu_atom(uint32_t v) { divert_set(&vm_divert_spu_atom, v); }

void vm_set_fast_limit(uint32_t limit) {
  vm_fast_limit = limit;
  vm_window_top = window_top_for(limit);
  // Comes last, because the sync copies vm_window_top into the load and store bounds.
  vm_fast_window_sync();
}

void vm_fast_flags_init() {
  // Each of these switches closes the inline load window, since the traces they control sit in the
  // slow loads. PPU_HOTREAD has no test of its own there: the spin detectors run in every slow
  // load that reaches them, so closing the window is enough.
  static const char* const reads[] = {"PPU_RWATCH", "PPU_FORCE_READ_ADDR", "QOWR_RWATCH", "PPU_RVAL",
                                      "PPU_RVAL64", "PPU_HOTMAP",          "PPU_HOTREAD", "PPU_SPINBT"};
  // These close the store window only; loads stay inline.
  static const char* const writes[] = {"PPU_WVAL", "PPU_WWATCH", "PT", "PPU_STEP_CENSUS"};
  uint32_t r = 1, w = 1;
  for (const char* n : reads)
    if (env_set(n)) r = 0;
  for (const char* n : writes)
    if (env_set(n)) w = 0;
  vm_read_fast = r;
  vm_write_fast = w;
  vm_fast_window_sync();
}

void lazy_commit_install() {
  // Repeated calls add the handler once, so a fault is not counted or handled twice.
  static std::once_flag once;
  std::call_once(once, [] { host_fault_handler_add(lazy_commit_handler, true); });
}

bool vm_reserve(bool write_watch) {
  // A repeated call succeeds at once and does not look at write_watch. If arming the watch fails
  // on the first call, the answer is false but vm_base is already set.
  if (vm_base) return true;
  if (!host_mem_reserve(&vm_region, kVmReserveSize)) return false;
  vm_base = vm_region.base;
  // Without the watch's record the reservation counts as one without the watch.
  return !write_watch || vm_write_watch_arm();
}

bool guest_commit_range(uint32_t ea, uint64_t n) {
  // Written as a subtraction because ea + n could wrap for a huge n and slip past the check.
  if (!vm_base || n > kVmReserveSize - ea) return false;
  if (!host_mem_commit(&vm_region, vm_base + ea, size_t(n))) return false;
  // Follows a successful commit, so the write watch is not told of a range that has no memory
  // behind it.
  vm_write_watch_open(ea, n);
  return true;
}
bool guest_is_committed(uint32_t ea, uint64_t n) {
  return vm_base && n <= kVmReserveSize - ea && host_mem_is_committed(&vm_region, vm_base + ea, size_t(n));
}
uint64_t guest_first_committed(uint32_t ea, uint64_t n) {
  // For a range that cannot be valid the answer is n, an offset just past its last byte.
  if (!vm_base || n > kVmReserveSize - ea) return n;
  return host_mem_first_committed(&vm_region, vm_base + ea, size_t(n));
}

bool vm_guard_pages(uint32_t ea, uint32_t len) {
  if (!vm_base || !len) return false;
  return host_mem_guard_pages(&vm_region, vm_base + ea, len);
}
bool vm_is_guard_page(uint32_t ea) { return vm_base && host_mem_is_guarded(&vm_region, vm_base + ea); }
// first and count are page numbers within the reservation, not guest addresses.
uint64_t vm_page_run(uint64_t first, uint64_t count, bool usable) {
  return vm_base ? host_mem_page_run(&vm_region, size_t(first), size_t(count), usable) : 0;
}

// Tells whether a diagnostic may read the range without faulting. An empty range answers false.
bool vm_peek_ok(uint32_t ea, uint32_t n) {
  if (!n || !guest_range_ok(ea, n) || !guest_is_committed(ea, n)) return false;
  // Starts at the host page that holds ea, so a range crossing a page boundary has both pages
  // tested: with 4 KiB pages, ea 0x10FFE and n 4 check 0x10000 and 0x11000. The 64-bit counter
  // cannot wrap at the top of the address space.
  for (uint64_t p = ea & ~uint64_t(kHostPage - 1); p < uint64_t(ea) + n; p += kHostPage)
    if (host_mem_is_guarded(&vm_region, vm_base + p) || ppu_stack_guard_page(uint32_t(p))) return false;
  return true;
}

// ---- slow-path loads ----

void vm_null_read_report(uint32_t ea, uint32_t width, const void* caller) {
  if (!rsw().null_read) return;
  static report_cap cap{16};
  uint32_t k = cap.take_n();
  // Zero means the 16 reports are used up. The sixteenth says that it is the last.
  if (!k) return;
  uint32_t fn = host_pc_to_guest(caller);
  std::fprintf(stderr, "[null-read] guest read%d from 0x%08X (NULL+0x%X) by guest-fn=0x%08X%s\n", int(width * 8), ea,
               ea, fn, k == 16 ? "  [further NULL reads not reported]" : "");
  if (!rsw().null_read_stack) return;
  static std::mutex lock;
  static uint32_t seen[4];
  static int nseen = 0;
  {
    std::lock_guard<std::mutex> g(lock);
    // Each reading function gets one stack dump, for at most four functions. Readers that could
    // not be resolved share the value 0 and so count as one.
    for (int i = 0; i < nseen; i++)
      if (seen[i] == fn) return;
    if (nseen == 4) return;
    seen[nseen++] = fn;
  }
  if (const ppu_context* c = ppu_tb.current) gstack_dump(c, "null-read");
}

extern "C" uint64_t tw_vm_read8_from(uint32_t ea, const void* ra) {
  // Comes before any other step, so an address beyond the limit is never loaded. The guest gets 0.
  if (out_of_bounds(ea, 1)) return vm_oob_report(ea, 1), 0;
  const read_switches& s = rsw();
  if (s.hotmap) hotmap_count(ea, 1);
  if (ea <= 0xFFFF) vm_null_read_report(ea, 1, ra);
  // Yields the low byte of the forced value, 0x78 for 0x12345678. It returns before the load, so
  // memory and the spin detector are not touched.
  if (s.force && ea == s.force_addr) return uint8_t(s.force_val);
  if (s.rwatch) vm_read_watch(ea, 1, ra);
  uint8_t v = raw_load<uint8_t>(ea);
  if (spin_step(0, ea)) spin_report8(ea, v, ra);
  return v;
}

extern "C" uint64_t tw_vm_read16_from(uint32_t ea, const void* ra) {
  if (out_of_bounds(ea, 2)) return vm_oob_report(ea, 2), 0;
  const read_switches& s = rsw();
  if (s.rwatch) vm_read_watch(ea, 2, ra);
  if (s.hotmap) hotmap_count(ea, 2);
  uint16_t v = raw_load<uint16_t>(ea);
  if (spin_step(1, ea)) spin_report16(ea);
  return v;
}

// The order matters here: the problem-area hook comes first, then the forced value, and after
// those the real load with its traces. A value from either of the first two returns at once and is
// neither traced nor counted as spinning.
extern "C" uint64_t tw_vm_read32_from(uint32_t ea, const void* ra) {
  if (out_of_bounds(ea, 4)) return vm_oob_report(ea, 4), 0;
  const read_switches& s = rsw();
  if (s.rwatch) vm_read_watch(ea, 4, ra);
  if (ea <= 0xFFFF) {
    vm_null_read_report(ea, 4, ra);
  } else if (in_rawspu_problem_area(ea)) {
    uint32_t v;
    // If the hook answers false, the address is read like ordinary memory.
    if (auto hook = vm_rawspu_read_hook; hook && hook(ea, &v)) return v;
  }
  if (s.force && ea == s.force_addr) return s.force_val;
  // Runs before the load, so that a value which the poll stores is the one returned.
  if (ea == kGcmRefRegister && s.refpoll && g_gcm_ref_on_poll) g_gcm_ref_on_poll();
  uint32_t v = raw_load<uint32_t>(ea);
  if (s.pt) pt_load32(ea, v);
  // The unsigned difference covers 128 bytes from the given address: with 0x1000 that is 0x1000 to
  // 0x107F, while 0xFFF wraps to a huge number and fails.
  if (s.qowr && ea - s.qowr_ea < 128) qowr_report(ea, v);
  if (s.rval && v == s.rval_val) rval_report(ea, v, ra);
  if (s.hotmap) hotmap_count32(ea);
  if (spin_step(2, ea)) spin_report32(ea, v);
  return v;
}

extern "C" uint64_t tw_vm_read64_from(uint32_t ea, const void* ra) {
  if (out_of_bounds(ea, 8)) return vm_oob_report(ea, 8), 0;
  const read_switches& s = rsw();
  if (s.hotmap) hotmap_count(ea, 8);
  if (ea <= 0xFFFF) vm_null_read_report(ea, 8, ra);
  uint64_t v = raw_load<uint64_t>(ea);
  if (spin_step(3, ea)) spin_report64(ea, v, ra);
  if (s.rval64 && v == s.rval64_val) rval64_report(ea, v, ra);
  return v;
}

// The return address is taken here, in the outermost function, so that reports can name the code
// that asked for the load. One level further in it would point back to this wrapper.
uint64_t vm_read8(uint32_t ea) { return tw_vm_read8_from(ea, __builtin_return_address(0)); }
uint64_t vm_read16(uint32_t ea) { return tw_vm_read16_from(ea, __builtin_return_address(0)); }
uint64_t vm_read32(uint32_t ea) { return tw_vm_read32_from(ea, __builtin_return_address(0)); }
uint64_t vm_read64(uint32_t ea) { return tw_vm_read64_from(ea, __builtin_return_address(0)); }

// The thunks through which the inline loads of core/vm.h reach the slow paths. The
// caller stepped 128 bytes below its stack pointer (past its red zone) before the call
// and keeps every register but rax: the thunk saves the others that a call may change,
// aligns the stack and hands over the return address into the caller for the reports.
// Its frame information names the caller's stack pointer as it was before that step.
#if TW_VM_LOAD_THUNKS
#define TW_VM_THUNK(n)                                                                                  \
  asm(".text\n"                                                                                       \
      ".p2align 4\n"                                                                                  \
      ".globl tw_vm_ld" #n "_thunk\n"                                                                 \
      ".hidden tw_vm_ld" #n "_thunk\n"                                                                \
      ".type tw_vm_ld" #n "_thunk, @function\n"                                                       \
      "tw_vm_ld" #n "_thunk:\n"                                                                       \
      ".cfi_startproc\n"                                                                              \
      ".cfi_def_cfa %rsp, 136\n"                                                                      \
      ".cfi_offset %rip, -136\n"                                                                      \
      "pushq %rbp\n"                                                                                  \
      ".cfi_def_cfa_offset 144\n"                                                                     \
      ".cfi_offset %rbp, -144\n"                                                                      \
      "movq %rsp, %rbp\n"                                                                             \
      ".cfi_def_cfa_register %rbp\n"                                                                  \
      "andq $-16, %rsp\n"                                                                             \
      "subq $320, %rsp\n"                                                                             \
      "movq %rcx, 0(%rsp)\n movq %rdx, 8(%rsp)\n movq %rsi, 16(%rsp)\n movq %rdi, 24(%rsp)\n"       \
      "movq %r8, 32(%rsp)\n movq %r9, 40(%rsp)\n movq %r10, 48(%rsp)\n movq %r11, 56(%rsp)\n"       \
      "movdqa %xmm0, 64(%rsp)\n movdqa %xmm1, 80(%rsp)\n movdqa %xmm2, 96(%rsp)\n"                   \
      "movdqa %xmm3, 112(%rsp)\n movdqa %xmm4, 128(%rsp)\n movdqa %xmm5, 144(%rsp)\n"                \
      "movdqa %xmm6, 160(%rsp)\n movdqa %xmm7, 176(%rsp)\n movdqa %xmm8, 192(%rsp)\n"                \
      "movdqa %xmm9, 208(%rsp)\n movdqa %xmm10, 224(%rsp)\n movdqa %xmm11, 240(%rsp)\n"              \
      "movdqa %xmm12, 256(%rsp)\n movdqa %xmm13, 272(%rsp)\n movdqa %xmm14, 288(%rsp)\n"             \
      "movdqa %xmm15, 304(%rsp)\n"                                                                    \
      "movq 8(%rbp), %rsi\n"                                                                          \
      "call tw_vm_read" #n "_from@PLT\n"                                                              \
      "movq 0(%rsp), %rcx\n movq 8(%rsp), %rdx\n movq 16(%rsp), %rsi\n movq 24(%rsp), %rdi\n"       \
      "movq 32(%rsp), %r8\n movq 40(%rsp), %r9\n movq 48(%rsp), %r10\n movq 56(%rsp), %r11\n"       \
      "movdqa 64(%rsp), %xmm0\n movdqa 80(%rsp), %xmm1\n movdqa 96(%rsp), %xmm2\n"                   \
      "movdqa 112(%rsp), %xmm3\n movdqa 128(%rsp), %xmm4\n movdqa 144(%rsp), %xmm5\n"                \
      "movdqa 160(%rsp), %xmm6\n movdqa 176(%rsp), %xmm7\n movdqa 192(%rsp), %xmm8\n"                \
      "movdqa 208(%rsp), %xmm9\n movdqa 224(%rsp), %xmm10\n movdqa 240(%rsp), %xmm11\n"              \
      "movdqa 256(%rsp), %xmm12\n movdqa 272(%rsp), %xmm13\n movdqa 288(%rsp), %xmm14\n"             \
      "movdqa 304(%rsp), %xmm15\n"                                                                    \
      "movq %rbp, %rsp\n"                                                                             \
      ".cfi_def_cfa_register %rsp\n"                                                                  \
      "popq %rbp\n"                                                                                   \
      ".cfi_def_cfa_offset 136\n"                                                                     \
      ".cfi_restore %rbp\n"                                                                           \
      "ret\n"                                                                                         \
      ".cfi_endproc\n"                                                                                \
      ".size tw_vm_ld" #n "_thunk, .-tw_vm_ld" #n "_thunk\n")
// On entry the guest address must already be in edi, as the thunk passes it on untouched and fills
// in only the second argument. The 320-byte save area holds eight general registers (64 bytes) and
// sixteen 16-byte xmm registers (256 bytes). movdqa faults on unaligned memory, so the stack is
// aligned before the saves. The result comes back in rax, the one register that is not restored.
TW_VM_THUNK(8);
TW_VM_THUNK(16);
TW_VM_THUNK(32);
TW_VM_THUNK(64);
#endif

// ---- slow-path stores ----

template <typename T>
static inline void slow_store(uint32_t ea, T v, const void* ra) {
  // A store passes through here in a fixed order: write hook, bounds, low-page or sweep handling,
  // PT trace, memory, problem-area hook. The write hook runs first and so also sees stores that
  // are then refused.
  constexpr uint32_t n = sizeof(T);
  if (__atomic_load_n(&vm_divert_spu_atom, __ATOMIC_RELAXED) | __atomic_load_n(&vm_write_hook_flag, __ATOMIC_RELAXED)) {
    if constexpr (n == 8) {
      // The hook takes 32-bit words, so a doubleword is shown as two, high half first as in guest
      // memory: 0x1122334455667788 at 0x2000 becomes 0x11223344 at 0x2000 and 0x55667788 at
      // 0x2004.
      vm_write_hook(ea, uint32_t(uint64_t(v) >> 32), 4, ra);
      vm_write_hook(ea + 4, uint32_t(v), 4, ra);
    } else {
      vm_write_hook(ea, uint32_t(v), n, ra);
    }
  }
  if (out_of_bounds(ea, n)) {
    vm_oob_report(ea, n);
    return;
  }
  if (ea < 0x1000) {
    // For a doubleword only the high half, the word stored at ea itself, is passed on.
    uint32_t word = n == 8 ? uint32_t(uint64_t(v) >> 32) : uint32_t(v);
    // True ends the store here and memory stays unchanged; the sweep check below works the same
    // way.
    if (vm_null_write(ea, word, n, ra)) return;
  } else if (__atomic_load_n(&vm_divert_null_sweep, __ATOMIC_RELAXED)) {
    if (vm_null_sweep_end(ea)) return;
  }
  if constexpr (n == 1) {
    // Must stay ahead of the memory store, because pt_store8 works out the new word from the old
    // contents.
    if (pt_store_switch()) pt_store8(ea, uint8_t(v));
  } else if constexpr (n == 4) {
    if (pt_store_switch()) pt_store32(ea, uint32_t(v));
  }
  // The write is handed over as a callback, so guest_store_coherent decides what surrounds it.
  // Calling raw_store directly would bypass that.
  guest_store_coherent(ea, n, guest_line_rule::first_byte, [&] { raw_store<T>(ea, v); });
  if constexpr (n == 4) {
    // The hook follows the memory write, so it finds the new value already in place. Only 32-bit
    // stores reach it.
    if (in_rawspu_problem_area(ea))
      if (auto hook = vm_rawspu_write_hook) hook(ea, uint32_t(v), 4);
  }
}

// The value arrives in a 64-bit register and is cut to the store's width: 0x1FF stores 0xFF.
void vm_write8(uint32_t ea, uint64_t v) { slow_store<uint8_t>(ea, uint8_t(v), __builtin_return_address(0)); }
void vm_write16(uint32_t ea, uint64_t v) { slow_store<uint16_t>(ea, uint16_t(v), __builtin_return_address(0)); }
void vm_write32(uint32_t ea, uint64_t v) { slow_store<uint32_t>(ea, uint32_t(v), __builtin_return_address(0)); }
void vm_write64(uint32_t ea, uint64_t v) { slow_store<uint64_t>(ea, v, __builtin_return_address(0)); }

// ---- out-of-line copies of the window tests ----

static inline bool ool_in(int64_t bound, uint32_t ea) { return int64_t(uint64_t(uint32_t(ea - 0x10000u))) <= bound; }
// A store may go straight to memory only if both flags are on, the address is inside the window,
// no divert is active and its line is not marked. Otherwise slow_store has to run its hooks and
// the coherent write. The flags and divert words are tested again because bound is only what the
// caller passed in.
static inline bool ool_store_ok(int64_t bound, uint32_t ea) {
  return vm_read_fast && vm_write_fast && ool_in(bound, ea) && !vm_diverted() && !vm_line_marked(ea);
}

uint64_t vm_ool_load8(uint8_t* base, int64_t bound, uint32_t ea) {
  // A single byte needs no swap; the wider loads below swap the guest's big-endian bytes.
  if (vm_read_fast && ool_in(bound, ea)) return base[ea];
  return vm_read8(ea);
}
uint64_t vm_ool_load16(uint8_t* base, int64_t bound, uint32_t ea) {
  if (vm_read_fast && ool_in(bound, ea)) {
    uint16_t v;
    std::memcpy(&v, base + ea, 2);
    return __builtin_bswap16(v);
  }
  return vm_read16(ea);
}
uint64_t vm_ool_load32(uint8_t* base, int64_t bound, uint32_t ea) {
  // The reference register is kept off the fast path although it lies in the address range,
  // because vm_read32 has to run the poll hook before loading it.
  if (vm_read_fast && ool_in(bound, ea) && ea != kGcmRefRegister) {
    uint32_t v;
    std::memcpy(&v, base + ea, 4);
    return __builtin_bswap32(v);
  }
  return vm_read32(ea);
}
uint64_t vm_ool_load64(uint8_t* base, int64_t bound, uint32_t ea) {
  if (vm_read_fast && ool_in(bound, ea)) {
    uint64_t v;
    std::memcpy(&v, base + ea, 8);
    return __builtin_bswap64(v);
  }
  return vm_read64(ea);
}
void vm_ool_store8(uint8_t* base, int64_t bound, uint32_t ea, uint64_t v) {
  // Falls back to the full slow store if any condition fails; the wider stores below follow the
  // same pattern.
  if (ool_store_ok(bound, ea)) {
    base[ea] = uint8_t(v);
    return;
  }
  vm_write8(ea, v);
}
void vm_ool_store16(uint8_t* base, int64_t bound, uint32_t ea, uint64_t v) {
  if (ool_store_ok(bound, ea)) {
    uint16_t s = __builtin_bswap16(uint16_t(v));
    std::memcpy(base + ea, &s, 2);
    return;
  }
  vm_write16(ea, v);
}
void vm_ool_store32(uint8_t* base, int64_t bound, uint32_t ea, uint64_t v) {
  if (ool_store_ok(bound, ea)) {
    uint32_t s = __builtin_bswap32(uint32_t(v));
    std::memcpy(base + ea, &s, 4);
    return;
  }
  vm_write32(ea, v);
}
void vm_ool_store64(uint8_t* base, int64_t bound, uint32_t ea, uint64_t v) {
  if (ool_store_ok(bound, ea)) {
    uint64_t s = __builtin_bswap64(v);
    std::memcpy(base + ea, &s, 8);
    return;
  }
  vm_write64(ea, v);
}

// ---- guard page, function index, backtraces ----

void vm_guardpage_arm(uint32_t ea) {
  static std::atomic<bool> claimed{false};
  // The first call with memory reserved wins, and later ones do nothing. A call before the
  // reservation does not use up the claim, because vm_base is tested first.
  if (!vm_base || claimed.exchange(true)) return;
  g_guard.ea = ea;
  g_guard.page = vm_base + (ea & ~uint32_t(kHostPage - 1));
  host_fault_handler_add(vm_guardpage_handler, true);
  // The page needs memory behind it before its protection can be set. It is then made read-only,
  // so reads go on as usual and writes fault.
  host_mem_commit(&vm_region, g_guard.page, kHostPage);
  host_mem_protect(g_guard.page, kHostPage, HOST_PROT_READ);
  // Release order publishes ea and page to handlers running on other threads.
  g_guard.armed.store(true, std::memory_order_release);
  std::fprintf(stderr, "[GUARD] armed on guest 0x%08X (host page %p)\n", ea, static_cast<void*>(g_guard.page));
}

// A generated function's code is assumed to span less than 128 KiB; farther pcs belong
// to runtime code that happens to follow the last generated function.
uint32_t host_pc_to_guest(const void* host_pc) { return host_pc_to_guest_near(host_pc, 0x20000); }

uint32_t host_pc_to_guest_near(const void* host_pc, uint64_t max) {
  uintptr_t start;
  uint32_t guest;
  uintptr_t pc = reinterpret_cast<uintptr_t>(host_pc);
  // Accepts a pc less than max bytes past the function's start, and answers 0 for anything else.
  // With a start of 0x401000 and max 0x20000, 0x420FFF still belongs to it and 0x421000 does not.
  return fn_below(pc, &start, &guest) && pc - start < max ? guest : 0;
}

// Works like fn_below but on guest addresses, and applies the distance limit itself. start may be
// null and is left unwritten when the answer is 0.
uint32_t ppu_guest_fn_at(uint32_t ea, uint32_t max_off, uint32_t* start) {
  if (!fn_idx_ready()) return 0;
  const uint32_t* first = g_by_guest;
  const uint32_t* it = std::upper_bound(first, first + g_index_n, ea);
  if (it == first) return 0;
  --it;
  if (ea - *it >= max_off) return 0;
  if (start) *start = *it;
  return *it;
}

void ppu_backtrace_text(char* buf) {
  // The caller's buffer must hold at least 300 bytes, as its size is not passed in.
  constexpr size_t kSize = 300;
  buf[0] = 0;
  void* f[64];
  int n = host_backtrace(f, 64);
  size_t len = 0;
  int frames = 0;
  // Walks up to 64 host frames but prints at most 12 that resolve to guest functions. Runtime
  // frames between them are skipped, so neighbours in the text need not be direct callers.
  for (int i = 0; i < n && frames < 12; i++) {
    uintptr_t start;
    uint32_t guest;
    uintptr_t pc = reinterpret_cast<uintptr_t>(f[i]);
    if (!fn_below(pc, &start, &guest) || pc - start >= 0x10000) continue;
    int w = std::snprintf(buf + len, kSize - len, " func_%08X+0x%llX", guest, (unsigned long long)(pc - start));
    // An entry that does not fit whole is cut off again at its start, so the text never ends in
    // half a function name.
    if (w < 0 || size_t(w) >= kSize - len) {
      buf[len] = 0;
      break;
    }
    len += size_t(w);
    frames++;
  }
}

void ppu_first_guest_frame(char* out, unsigned size) {
  if (!size) return;
  char bt[300];
  ppu_backtrace_text(bt);
  // ppu_backtrace_text puts a space before each entry, so a text without one at the front is empty
  // and the result is a question mark.
  const char* p = bt[0] == ' ' ? bt + 1 : nullptr;
  if (!p) {
    std::snprintf(out, size, "?");
    return;
  }
  unsigned i = 0;
  // Copies up to the next space and leaves room for the terminator: " func_00012340+0x1C func_..."
  // gives "func_00012340+0x1C", shortened if out is smaller.
  while (p[i] && p[i] != ' ' && i + 1 < size) {
    out[i] = p[i];
    i++;
  }
  out[i] = 0;
}

void vm_hle_store_report(uint32_t ea, uint64_t value, int width) {
  static report_cap cap{64};
  if (cap.take())
    std::fprintf(stderr, "[ww-hle] 0x%08X <- 0x%llX (w%d) from an HLE (libs/)\n", ea, (unsigned long long)value, width);
}

// Opens the inline window before any generated code runs.
static struct vm_static_init {
  vm_static_init() { vm_fast_flags_init(); }
} vm_static_init_instance;
