/*
 * Turns host return addresses and guest stack words into guest function names and prints them to
 * standard error. A table of generated functions, sorted by host address on first use, gives the
 * nearest function below a pc, and the unwind record decides whether the pc belongs to it. The
 * dump entry points capture a backtrace and pass it to a frames printer, which also accepts a
 * frame list directly. The guest view starts from a context's registers instead and checks guest
 * addresses before reading them.
 */
#include "diag/printers.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "core/diag_hooks.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/ppu_context.h"
#include "core/report.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "host/backtrace.h"

// A pointer so that the lookup can be replaced. facts_of keeps earlier answers per thread, so a
// replacement does not change pcs already cached.
const void* (*diag_function_start)(const void* pc) = host_function_start;

namespace {

// One output line in a fixed buffer: appends are cut at its end, never overrun.
template <unsigned N>
struct line {
  char buf[N];
  unsigned len = 0;
  line() { buf[0] = 0; }
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    // A full line ignores further appends. With N = 900 and len = 890, a 20-character append is
    // cut to 9 characters and len becomes 899, the index of the final zero.
    if (len + 1 >= N) return;
    va_list ap;
    va_start(ap, fmt);
    int w = std::vsnprintf(buf + len, N - len, fmt, ap);
    va_end(ap);
    // A failed format puts the terminator back, so the text before it survives.
    if (w < 0) buf[len] = 0;
    else len = unsigned(w) >= N - len ? N - 1 : len + unsigned(w);
  }
  void print() const { std::fprintf(stderr, "%s\n", buf); }
};

// ---- the rows sorted by host address ----

// Static storage and an in-place sort: the first user may be the fault handler.
struct row_entry {
  uintptr_t host;
  uint32_t guest;
  uint32_t row;
};
row_entry g_rows[kFuncHashSlots];
uint32_t g_rows_n = 0;
uint64_t g_code_end = 0;
std::atomic<int> g_rows_state{0};  // 0 unbuilt, 1 building, 2 built

void rows_build() {
  uint32_t n = 0;
  uint64_t top = 0;
  for (size_t i = 0; i < ppu_func_row_count && n < kFuncHashSlots; i++) {
    const ppu_func_row& r = ppu_func_rows[i];
    // A row with neither function nor address ends the table early.
    if (!r.fn && !r.guest_addr) break;
    top = std::max<uint64_t>(top, uint32_t(r.guest_addr));
    if (r.fn) g_rows[n++] = {reinterpret_cast<uintptr_t>(r.fn), uint32_t(r.guest_addr), uint32_t(i)};
  }
  // Rows that share a host address are ordered by row number, which lets nearest_guest_function
  // pick the lowest row.
  std::sort(g_rows, g_rows + n, [](const row_entry& a, const row_entry& b) {
    return a.host != b.host ? a.host < b.host : a.row < b.row;
  });
  g_rows_n = n;
  // The end of guest code is an estimate: 0x10000 past the highest function start, so 0x00500000
  // gives 0x00510000. With no rows it is 0x600000.
  g_code_end = top ? top + 0x10000 : 0x600000;
}

// Built once; every other first user waits for it.
void rows_ready() {
  int st = g_rows_state.load(std::memory_order_acquire);
  if (st == 2) return;
  int expected = 0;
  // One thread wins the exchange and builds; the others spin until state 2. The release store
  // pairs with their acquire loads, so they see the finished rows.
  if (st == 0 && g_rows_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    rows_build();
    g_rows_state.store(2, std::memory_order_release);
    return;
  }
  while (g_rows_state.load(std::memory_order_acquire) != 2) __builtin_ia32_pause();
}

// What a host pc is: the unwind-record start covering it and the nearest row below it
// (guest 0: none). Reports fire again and again from the same call sites: the last
// answers are kept per thread (no lock, no heap; host code never moves, the rows are
// sorted once).
struct pc_facts {
  const void* pc;
  const void* start;
  uintptr_t host;
  uint32_t guest;
};
// The returned reference points into the cache and is good until this thread looks up another pc
// that falls on the same slot.
const pc_facts& facts_of(const void* pc) {
  thread_local pc_facts cache[64];
  const uintptr_t a = reinterpret_cast<uintptr_t>(pc);
  pc_facts& f = cache[((a >> 4) ^ (a >> 10)) & 63];
  // Zeroed slots hold a null pc, so a null argument would seem to be cached; the second test
  // forces a real lookup.
  if (f.pc != pc || !f.pc) {
    f = {pc, diag_function_start(pc), 0, 0};
    if (!nearest_guest_function(a, &f.guest, &f.host)) f.guest = 0;
  }
  return f;
}
const void* function_start(const void* pc) { return facts_of(pc).start; }

// The frame's function when it belongs to one (its unwind record starts there) and
// lies at most max bytes past its start.
bool frame_owner(const void* pc, uint64_t max, uint32_t* guest, uint64_t* off) {
  const pc_facts& f = facts_of(pc);
  const uintptr_t a = reinterpret_cast<uintptr_t>(pc);
  // The row search sets no distance limit, so max does it here, and an offset equal to max still
  // counts. Comparing the starts keeps a runtime function laid out after a generated one from
  // being credited to it.
  if (!f.guest || a - f.host > max || reinterpret_cast<uintptr_t>(f.start) != f.host) return false;
  *guest = f.guest;
  *off = a - f.host;
  return true;
}

const char* or_q(const char* tag) { return tag ? tag : "?"; }
const char* or_empty(const char* tag) { return tag ? tag : ""; }

// ---- guest reads of gstack_dump ----

// Whether a report may read [ea, ea+n): past the bound it reports the access; an
// uncommitted range or a no-access page fails without a word (nothing gets committed
// and nothing faults, whatever the context's registers hold).
bool readable(uint64_t ea, uint32_t n) {
  // Addresses are 64-bit so that sums such as sp + 4 * i do not wrap. A limit of 0 turns this
  // check off; the test below then still ends reads at 4 GiB, so 4 bytes at 0xFFFFFFFC pass and 8
  // do not.
  if (vm_fast_limit && ea + n > vm_fast_limit) {
    if (ea <= 0xFFFFFFFFu) vm_oob_report(uint32_t(ea), n);
    return false;
  }
  return ea + n <= 0x100000000ull && vm_peek_ok(uint32_t(ea), n);
}
uint32_t word(uint64_t ea) { return guest_read32(uint32_t(ea)); }

}  // namespace

// An unreadable word gives 0 just like a stored 0; diag_guest_readable tells them apart.
uint32_t diag_guest_word(uint64_t ea) { return readable(ea, 4) ? word(ea) : 0; }
bool diag_guest_readable(uint64_t ea, uint32_t n) { return readable(ea, n); }

bool nearest_guest_function(uintptr_t pc, uint32_t* guest, uintptr_t* host_start) {
  rows_ready();
  const row_entry* first = g_rows;
  const row_entry* it =
      std::upper_bound(first, first + g_rows_n, pc, [](uintptr_t v, const row_entry& e) { return v < e.host; });
  if (it == first) return false;
  const uintptr_t h = (it - 1)->host;
  // Steps back to the first row with the same host address, hence the lowest row number. The
  // outputs are written only on success.
  it = std::lower_bound(first, it, h, [](const row_entry& e, uintptr_t v) { return e.host < v; });
  if (!it->guest) return false;
  *guest = it->guest;
  *host_start = h;
  return true;
}

uint32_t guest_function_of(uint32_t v) {
  uint32_t start = 0;
  return ppu_guest_fn_at(v, 0xFFFFFFFFu, &start) ? start : 0;
}

uint64_t guest_code_end() {
  rows_ready();
  return g_code_end;
}

uint32_t guest_fn_of_host_pc(const void* pc) {
  // Cheap rejection before the unwind lookup. After it, the start of the unwind record is matched
  // instead of pc, so a nearby runtime function is not named as guest code.
  if (!host_pc_to_guest(pc)) return 0;  // far from every generated function
  const void* start = function_start(pc);
  return start ? host_pc_to_guest_near(start, 1) : 0;
}

// ---- the host-stack printers ----

void symbolize_frames(void* const* f, int n, char* out, unsigned size) {
  if (!size) return;
  // Left in place when no frame has an owner. Otherwise the innermost owned frame wins: 0x24 bytes
  // into the function at 0x00010200 gives func_00010200+0x24.
  std::snprintf(out, size, "?");
  for (int i = 0; i < n; i++) {
    uint32_t g;
    uint64_t off;
    if (frame_owner(f[i], 0x1FFFF, &g, &off)) {
      std::snprintf(out, size, "func_%08X+0x%llX", g, (unsigned long long)off);
      return;
    }
  }
}

void guest_chain_frames(const char* tag, void* const* f, int n) {
  line<1800> l;
  l.add("[CHAIN:%s]", or_q(tag));
  for (int i = 0; i < n; i++) {
    uint32_t g;
    uint64_t off;
    if (frame_owner(f[i], 0x1FFFFF, &g, &off)) l.add(" %08X", g);
  }
  l.print();
}

void host_backtrace_frames(const char* tag, void* const* f, int n) {
  line<1600> l;
  l.add("[HOSTBT %s]", or_empty(tag));
  // Stopping at 1520 leaves room for a whole entry, which takes at most 14 characters as offsets
  // end at 0x13FF.
  for (int i = 0; i < n && l.len < 1520; i++) {
    uint32_t g;
    uint64_t off;
    if (frame_owner(f[i], 0x13FF, &g, &off)) l.add(" %08X+%llX", g, (unsigned long long)off);
  }
  l.print();
  std::fflush(stderr);
}

void guest_callstack_frames(const char* tag, void* const* f, int n) {
  const uintptr_t base = host_executable_base();
  line<900> rva;
  rva.add("[GCS:%s] host rva:", or_q(tag));
  for (int i = 0; i < n && rva.len < 850; i++) {
    // Frames outside the executable are listed too; for one below the base the subtraction wraps
    // to a large value.
    unsigned long long r = reinterpret_cast<uintptr_t>(f[i]) - base;
    const void* start = function_start(f[i]);
    uint32_t g = start ? host_pc_to_guest_near(start, 1) : 0;
    if (g) rva.add(" %llX(f_%08X)", r, g);
    else rva.add(" %llX", r);
  }
  line<1500> guest;
  guest.add("[GCS:%s] host-bt->guest:", or_q(tag));
  uint32_t last = 0;
  for (int i = 0; i < n && guest.len < 1400; i++) {
    uint32_t g;
    uint64_t off;
    // Drops a function equal to the last one printed, so frames A, A, B, A give A, B, A.
    if (!frame_owner(f[i], 0x7FFF, &g, &off) || g == last) continue;
    guest.add(" func_%08X+0x%llX", g, (unsigned long long)off);
    last = g;
  }
  rva.print();
  guest.print();
  std::fflush(stderr);
}

void symbolize_host_pc_impl(char* out, unsigned size) {
  void* f[24];
  int n = host_backtrace(f, 24);
  symbolize_frames(f, n, out, size);
}
void guest_chain_dump_impl(const char* tag) {
  void* f[48];
  int n = host_backtrace(f, 48);
  guest_chain_frames(tag, f, n);
}
void host_backtrace_dump(const char* tag) {
  void* f[48];
  int n = host_backtrace(f, 48);
  host_backtrace_frames(tag, f, n);
}
void guest_callstack_dump_impl(const char* tag) {
  void* f[48];
  int n = host_backtrace(f, 48);
  guest_callstack_frames(tag, f, n);
}

void breadcrumb_dump_impl(const char* tag) {
  line<1700> l;
  l.add("[BC:%s]:", or_empty(tag));
  for (int i = 0; i < 64; i++) {
    const ppu_breadcrumb& b = ppu_breadcrumbs[i];
    // Target and count are loaded separately while guest threads may be running, so a printed pair
    // can mix two moments.
    uint32_t calls = __atomic_load_n(&b.calls, __ATOMIC_RELAXED);
    if (calls) l.add(" t%d=%08X(%u)", i, __atomic_load_n(&b.last_target, __ATOMIC_RELAXED), calls);
  }
  l.print();
  std::fflush(stderr);
}

// ---- the guest view of one thread ----

namespace {

void gstack_records() {
  static const uint32_t records[2][2] = {{0x40003450, 0x4000345C}, {0x40003E80, 0x40003E8C}};
  for (const auto& r : records) {
    if (!readable(r[1], 8)) continue;
    uint32_t v = word(r[1]);
    // Two words are read through v, so 8 bytes must be readable; a pair that fails either check is
    // skipped.
    if (!readable(v, 8)) continue;
    std::fprintf(stderr, "      ARG[0x%08X] vtbl=0x%08X -> method code=0x%08X toc=0x%08X (worker body?)\n", r[0], v,
                 word(v), word(uint64_t(v) + 4));
  }
}

void gstack_chain(const char* tag, uint32_t sp, uint64_t code_end) {
  line<900> l;
  l.add("[GSTACK:%s] chain:", tag);
  if (l.len < 820) {
    uint64_t f = sp;
    for (int i = 0; i < 24 && l.len < 820; i++) {
      if (!readable(f, 8)) break;
      // Back chain and saved link register are big-endian doublewords, and their low words sit at
      // +4 and +20. With f = 0xD0001000 and b = 0xD0001080 the return address is read at
      // 0xD0001094.
      uint32_t b = word(f + 4);
      if (b <= f) break;  // the chain must climb
      if (!readable(uint64_t(b) + 20, 4)) break;
      uint32_t lr = word(uint64_t(b) + 20);
      // A return address outside guest code is not printed, but the walk goes on to the next
      // frame.
      if (lr >= 0x10000 && lr < code_end) {
        uint32_t o = guest_function_of(lr);
        if (o) l.add(" func_%08X+0x%X", o, lr - o);
        else l.add(" 0x%08X", lr);
      }
      f = b;
    }
  }
  l.print();
}

// Tests up to 700 stack words by value alone, without following frames. It can show callers that a
// broken chain hides, but also leftover data that happens to look like a return address.
void gstack_scan(const char* tag, uint32_t sp, uint64_t code_end) {
  line<1200> l;
  l.add("[GSTACK:%s] sp=0x%08X:", tag, sp);
  if (l.len <= 1099) {
    uint32_t last = 0;
    for (uint32_t i = 0; i < 700 && l.len < 1100; i++) {
      uint64_t ea = uint64_t(sp) + 4 * i;
      if (!readable(ea, 4)) break;
      uint32_t w = word(ea);
      if (w < 0x10000 || w >= code_end || w == last) continue;
      uint32_t o = guest_function_of(w);
      // Offset 0 is dropped because a word equal to a function's start is a plain pointer to it,
      // not a return address.
      if (!o || w - o < 1 || w - o > 0x3FFF) continue;
      l.add(" func_%08X+0x%X", o, w - o);
      last = w;
    }
  }
  l.print();
}

}  // namespace

void gstack_dump_impl(const ppu_context* c, const char* tag) {
  if (!c || !vm_base) return;
  // Has to come before the helpers, which print the tag without a null check.
  tag = or_q(tag);
  const uint32_t sp = uint32_t(c->gpr[1]);
  std::fprintf(stderr,
               "[GSTACK:%s] sp=0x%08X cia=0x%08X lr=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r28=0x%08X r29=0x%08X "
               "r31=0x%08X r30=0x%08X r13=0x%08X tid=%u\n",
               tag, sp, uint32_t(c->entry), uint32_t(c->lr), uint32_t(c->gpr[3]), uint32_t(c->gpr[4]),
               uint32_t(c->gpr[5]), uint32_t(c->gpr[28]), uint32_t(c->gpr[29]), uint32_t(c->gpr[31]),
               uint32_t(c->gpr[30]), uint32_t(c->gpr[13]), unsigned(c->tid));
  for (int k = 0; k < 32; k += 8) {
    line<400> l;
    l.add("      r%-2d:", k);
    for (int r = k; r < k + 8; r++) l.add(" %08X", uint32_t(c->gpr[r]));
    l.print();
  }
  line<600> raw;
  raw.add("      rawstk:");
  // Stops at the first unreadable word, so a bad stack pointer gives an empty line.
  for (uint32_t i = 0; i < 24; i++) {
    uint64_t ea = uint64_t(sp) + 4 * i;
    if (!readable(ea, 4)) break;
    raw.add(" %08X", word(ea));
  }
  raw.print();
  gstack_records();
  const uint64_t code_end = guest_code_end();
  gstack_chain(tag, sp, code_end);
  gstack_scan(tag, sp, code_end);
}

// ---- accesses past the guest limit ----

int vm_oob_report_impl(uint32_t ea, uint32_t width) {
  static report_cap cap{40};
  uint32_t k = cap.take_n();
  // Once the cap is used up the access goes unprinted, but the result is still 1. Reports numbered
  // up to 3 add the frames inside the executable, which keep their index in the full backtrace.
  if (!k) return 1;
  std::fprintf(stderr, "[vm] OOB access 0x%08X (+%u)\n", ea, width);
  if (k <= 3) {
    void* f[20];
    int n = host_backtrace(f, 20);
    const uintptr_t base = host_executable_base();
    for (int i = 0; i < n; i++)
      if (host_pc_in_executable(f[i]))
        std::fprintf(stderr, "[vm-oob]   #%-2u rva=0x%llX\n", unsigned(i),
                     (unsigned long long)(reinterpret_cast<uintptr_t>(f[i]) - base));
  }
  return 1;
}
