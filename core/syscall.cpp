/*
 * Answers guest system calls: the number comes in r11, the arguments from r3 up, and the result
 * goes back in r3. lv2_init first fills lv2_syscall_table from the families; ppu_syscall then
 * looks each number up there. It takes a short path when nothing is being observed,
 * ppu_syscall_hooked when a milestone or span hook is present, and ppu_syscall_traced for special
 * or out-of-range numbers or when a trace switch is on. Terminal output, the error log and the
 * blocking profile each keep one process-wide state behind a lock of its own.
 */
#include "core/syscall.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_thread.h"
#include "core/report.h"
#include "core/service_hooks.h"
#include "core/vm.h"
#include "host/sync.h"
#include "host/time.h"

lv2_syscall_fn lv2_syscall_table[kSyscallSlots];

namespace {

using ull = unsigned long long;

const env_cached_flag kScTrace{"PS3_SCTRACE", 0};
const env_cached_flag kScTraceTid{"PS3_SCTRACE_TID", 0};
const env_cached_flag kScEnter{"PS3_SCENTER", 0};
const env_cached_flag kScBlockProf{"PS3_SCBLOCK_PROF", 0};
const env_cached_flag kErrDbg{"LV2_ERRDBG", 0};
const env_cached_flag kTtyNoDedupe{"TTY_NO_DEDUPE", 0};
// 1 while none of the trace, probe and profile switches above is on.
const env_cached<uint32_t> kScPlain{[] {
  // TTY_NO_DEDUPE is left out because it changes only what tty_write prints, not the path a call
  // takes. A new switch that ppu_syscall_traced reads must be added here, or the short path will
  // bypass it.
  return uint32_t(!kScTrace.get() && !kScTraceTid.get() && !kScEnter.get() && !kScBlockProf.get() && !kErrDbg.get());
}};

// The numbers that ppu_syscall answers itself or that have lines of their own: they
// take the full path.
constexpr uint64_t kSpecialNumbers[] = {lv2sc::sys_mmapper_allocate_address, lv2sc::sys_mmapper_search_and_map,
                                        lv2sc::sys_memory_get_user_memory_size, lv2sc::sys_tty_write,
                                        lv2sc::sys_console_write, 138, 141, 142};
// Bitmap built at compile time, one bit per number: 141 sets bit 13 of word 2 (141 = 2 * 64 + 13).
struct special_set {
  uint64_t bits[kSyscallSlots / 64] = {};
  constexpr special_set() {
    for (uint64_t n : kSpecialNumbers) bits[n / 64] |= uint64_t(1) << (n % 64);
  }
};
constexpr special_set kSpecial;
// Has no range check, so the caller must first make sure that n is below kSyscallSlots.
inline bool special_number(uint64_t n) { return (kSpecial.bits[n / 64] >> (n % 64)) & 1; }

// ---- error log ----

struct err_log {
  std::mutex lock;
  uint64_t keys[64];
  int count = 0;
};
err_log& errlog() {
  // Never freed, so it stays usable for threads that still run while static destructors do their
  // work at exit.
  static auto* e = new err_log();
  return *e;
}

void errdbg(uint32_t n, uint64_t r3, uint64_t r4, uint64_t r5, uint64_t result, uint32_t lr) {
  // Only the low word decides: a result whose low 32 bits are zero counts as success.
  if (!uint32_t(result)) return;
  // Number above, result below: syscall 130 with result 0x8001000B gives 0x828001000B. Each such
  // pair is printed once, whatever its arguments.
  uint64_t key = (uint64_t(n & 0x3FF) << 32) | uint32_t(result);
  err_log& e = errlog();
  std::lock_guard<std::mutex> g(e.lock);
  for (int i = 0; i < e.count; i++)
    if (e.keys[i] == key) return;
  // Once 64 pairs are stored, new ones are dropped without a line.
  if (e.count >= 64) return;
  e.keys[e.count++] = key;
  std::fprintf(stderr, "[lv2err] syscall %u(r3=0x%08X r4=0x%08X r5=0x%08X) -> 0x%08X lr=0x%08X\n", n, uint32_t(r3),
               uint32_t(r4), uint32_t(r5), uint32_t(result), lr);
}

// ---- blocking profile ----

struct block_prof {
  std::mutex lock;
  uint64_t total_ms[kSyscallSlots] = {};
  uint32_t calls[kSyscallSlots] = {};
  uint64_t last_sum_ns = 0;
};
block_prof& bprof() {
  static auto* b = new block_prof();
  return *b;
}

// Runs after the dispatch, so gpr[3] already holds the result; the arguments come in as copies
// taken before it.
void block_record(uint64_t n, ppu_context* ctx, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t ms) {
  if (n >= uint64_t(kSyscallSlots)) return;
  static report_cap cap{40};
  // The time test stands first so that short calls do not draw on the 40 reports. Number 130 is
  // reported from 8 ms on, the others from 150 ms.
  if ((ms >= 150 || (n == 130 && ms >= 8)) && cap.take()) {
    char where[128];
    ppu_first_guest_frame(where, sizeof where);
    std::fprintf(stderr, "[BLOCK] syscall %llu blocked %llums from %s (a3=0x%llX a4=0x%llX a5=0x%llX) -> 0x%llX tid=%u\n",
                 ull(n), ull(ms), where, ull(a3), ull(a4), ull(a5), ull(ctx->gpr[3]), unsigned(ctx->tid));
  }
  block_prof& b = bprof();
  std::lock_guard<std::mutex> g(b.lock);
  // Time is summed over all threads: two threads that each block 1500 ms in one call add 3000 ms,
  // more than the window itself.
  b.total_ms[n] += ms;
  b.calls[n]++;
  uint64_t now = host_clock_ns();
  // The first call only opens the window. No timer closes it; the first recorded call that ends 2
  // s or more later prints the sums and clears them, so a quiet spell lengthens the window.
  if (!b.last_sum_ns) b.last_sum_ns = now;
  if (now - b.last_sum_ns >= 2000000000ull) {
    for (int i = 0; i < kSyscallSlots; i++)
      if (b.total_ms[i] >= 300)
        std::fprintf(stderr, "[BLOCKSUM] syscall %d: %llums total over %u calls (last 2s)\n", i, ull(b.total_ms[i]),
                     b.calls[i]);
    std::memset(b.total_ms, 0, sizeof b.total_ms);
    std::memset(b.calls, 0, sizeof b.calls);
    b.last_sum_ns = now;
  }
}

// ---- terminal ----

struct tty_state {
  // Guards the repeat state below and also the static text buffer in tty_write. A count of 0 means
  // that no line has been remembered yet.
  host_critical_section lock;
  char last[128] = {};
  uint64_t count = 0;
};
tty_state& tty() {
  static auto* t = new tty_state();
  return *t;
}

bool contains(const char* hay, const char* needle) { return std::strstr(hay, needle) != nullptr; }

// Needs text to end in a zero byte, since the search is strstr. Runs with the terminal lock held,
// and so does the hook.
void tty_diagnostics(const char* text, uint32_t len) {
  const char* bt = env_str("TTY_BT");
  if (bt && *bt && len < 4096 && contains(text, bt)) {
    static report_cap cap{3};
    if (cap.take()) {
      std::fprintf(stderr, "[TTY_BT] %s\n", text);
      guest_chain_dump("tty-bt");
    }
  }
  if (g_tty_text_hook) g_tty_text_hook(text, len);
}

// Bytes of [buf, buf+len) before the first no-access guard page (a thread stack's or
// another module's): reading one would fault in the host.
uint32_t tty_readable(uint32_t buf, uint32_t len) {
  // Kept in 64 bits so that a buffer near the top of the address space does not wrap to 0; the
  // loop stops at 4 GiB instead.
  uint64_t end = uint64_t(buf) + len;
  // Tests the first byte, then the start of each following page. With buf 0x10FF0 and len 0x20 it
  // tests 0x10FF0 and 0x11000; if the second is a guard page, 0x10 bytes are readable.
  for (uint64_t p = buf; p < end; p = (p | 0xFFF) + 1)
    if (p > 0xFFFFFFFFull || ppu_stack_guard_page(uint32_t(p)) || vm_is_guard_page(uint32_t(p)))
      return uint32_t(p - buf);
  return len;
}

void tty_write(ppu_context* ctx) {
  uint32_t buf = uint32_t(ctx->gpr[4]);
  uint32_t asked = uint32_t(ctx->gpr[5]);
  uint64_t out = ctx->gpr[6];
  uint32_t len = asked;
  // Keeps len within 16384, which with the closing zero exactly fills the static text buffer
  // below.
  if (asked >= 16385) {
    len = 0x4000;
    static report_cap cap{20};
    if (cap.take()) std::fprintf(stderr, "[tty] suspicious len=%u (buf=0x%08X) clamped\n", asked, buf);
  }
  tty_state& t = tty();
  // Lines of different threads meet in one repeat state; a write is one unit under it.
  std::lock_guard<host_critical_section> g(t.lock);
  uint32_t readable = tty_readable(buf, len);
  // Only writes of 1 to 127 bytes take part. Empty and longer ones leave the remembered line and
  // its count alone, so they do not end a run of repeats.
  if (!kTtyNoDedupe.get() && len >= 1 && len <= 127) {
    char line[128];
    // Unreadable bytes become zeros, so the comparison never touches a guard page.
    for (uint32_t i = 0; i < len; i++) line[i] = i < readable ? char(vm_read8(buf + i)) : 0;
    line[len] = 0;
    if (t.count && std::strcmp(line, t.last) == 0) {
      uint64_t c = ++t.count;
      // Repeats 2, 3 and 4 and then every 1000th get this prefix and go on to be printed below;
      // the others are swallowed.
      if (c < 5 || c % 1000 == 0) {
        std::fprintf(stderr, "[tty] (x%llu) ", ull(c));
      } else {
        // A swallowed repeat still looks like a full write to the guest. Here len equals asked, as
        // nothing this short was clamped.
        guest_ptr<uint32_t>(out).put(len);
        ctx->gpr[3] = 0;
        return;
      }
    } else {
      // The fifth occurrence is the first one swallowed, so from a count of 5 on the reader is
      // told how many there were.
      if (t.count >= 5) std::fprintf(stderr, "[tty] previous line repeated %llu times\n", ull(t.count));
      std::memcpy(t.last, line, len + 1);
      t.count = 1;
    }
  }
  // Bytes at or beyond the end of guest memory are not read.
  uint64_t top = vm_fast_limit ? vm_fast_limit : 0x100000000ull;
  // The test against top comes first because top - buf would wrap for a buffer beyond it.
  uint32_t n = buf >= top ? 0 : uint32_t(std::min<uint64_t>(readable, top - buf));
  // Shared by all threads; the lock held since the start of the write keeps it to one at a time.
  static char text[0x4001];
  if (n && vm_base) std::memcpy(text, vm_base + buf, n);
  text[n] = 0;
  tty_diagnostics(text, n);
  std::fwrite(text, 1, n, stdout);
  // stdout may be fully buffered, so without this the text would wait for a later flush.
  std::fflush(stdout);
  // Reports the length asked for even if the text was clamped or cut at a guard page.
  guest_ptr<uint32_t>(out).put(asked);
  ctx->gpr[3] = 0;
}

// Table handlers return their result and the dispatcher stores it in r3, so this hands back the
// value that tty_write has already put there.
uint64_t tty_write_slot(ppu_context* ctx) {
  tty_write(ctx);
  return ctx->gpr[3];
}

const lv2_syscall_row terminal_rows[] = {
    TW_LV2_ROW(sys_tty_write, tty_write_slot),
    TW_LV2_ROW(sys_console_write, tty_write_slot),
};

const char* const* syscall_names() {
  // Filled once by the first caller; numbers missing from the list stay null.
  static const char* const* names = [] {
    static const char* n[kSyscallSlots] = {};
#define TW_LV2_SYSCALL_NAME(num, name) n[num] = #name;
    TW_LV2_SYSCALL_LIST(TW_LV2_SYSCALL_NAME)
#undef TW_LV2_SYSCALL_NAME
    return n;
  }();
  return names;
}


// ---- span tracer hand-off ----

// A sleep goes to the tracer's pending run of its thread; other calls are spans.
void trace_end(uint64_t n, ppu_context* ctx, uint64_t t0, uint32_t lr) {
  uint64_t now = host_clock_ns();
  if (n == 141) return ftrace_sleep(ctx->tid, t0, now, lr);
  ftrace_add(ftrace_span{t0, now, uint32_t(n), lr, uint32_t(ctx->tid), 1});
}

}  // namespace

// Takes the arguments as parameters because r3 holds the result by now. With PS3_SCTRACE=fail,
// results below 0x80000000 are not printed.
void ppu_syscall_trace(uint64_t n, ppu_context* ctx, uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6) {
  if (!kScTrace.get()) return;
  const char* v = env_str("PS3_SCTRACE");
  uint64_t res = ctx->gpr[3];
  if (v && std::strcmp(v, "fail") == 0 && res < 0x80000000ull) return;
  char bt[300];
  ppu_backtrace_text(bt);
  // The innermost three guest frames, joined by "<-".
  std::string from;
  const char* p = bt;
  // Splits the backtrace at spaces: "A B C D" becomes "A<-B<-C".
  for (int k = 0; k < 3; k++) {
    while (*p == ' ') p++;
    if (!*p) break;
    const char* e = std::strchr(p, ' ');
    if (!e) e = p + std::strlen(p);
    if (k) from += "<-";
    from.append(p, size_t(e - p));
    p = e;
  }
  // The call's name follows the fixed part of the line.
  const char* name = lv2_syscall_name(n);
  std::fprintf(stderr, "[sc] %llu(0x%llX, 0x%llX, 0x%llX, 0x%llX) -> 0x%llX tid=%u glr=0x%08X from %s%s%s\n", ull(n),
               ull(r3), ull(r4), ull(r5), ull(r6), ull(res), unsigned(ctx->tid), uint32_t(ctx->lr),
               from.empty() ? "?" : from.c_str(), name ? " " : "", name ? name : "");
}

// Fills the table slots that no family claims. The dispatchers here recognise it by address and do
// not call it, so such a guest call ends in stub_call with r3 = 0, not with this error.
uint64_t lv2_unimplemented_syscall(ppu_context* ctx) {
  uint32_t n = uint32_t(ctx->gpr[11]);
  std::fprintf(stderr, "[LV2] unimplemented syscall %u (0x%X)\n", n, n);
  return lv2_err(CELL_ENOSYS);
}

// Answers 1 when a handler ran. On 0 the context is unchanged and the caller has to supply a
// result.
int lv2_syscall_dispatch(ppu_context* ctx) {
  uint32_t n = uint32_t(ctx->gpr[11]);
  if (n >= uint32_t(kSyscallSlots)) return 0;
  lv2_syscall_fn f = lv2_syscall_table[n];
  if (!f || f == lv2_unimplemented_syscall) return 0;
  ctx->gpr[3] = f(ctx);
  return 1;
}

namespace {
std::atomic<int> g_guard_armed{0};
// Concurrent first callers wait in call_once until the page is armed. The flag is raised even when
// the variable is unset, so later calls skip this function.
__attribute__((noinline)) void guard_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (env_nonempty("PPU_GUARD_EA")) vm_guardpage_arm(uint32_t(env_hex("PPU_GUARD_EA", 0)));
  });
  g_guard_armed.store(1, std::memory_order_release);
}
__attribute__((noinline)) void stub_call(uint64_t n, ppu_context* ctx) {
  static report_cap cap{30};
  if (cap.take()) {
    const char* name = lv2_syscall_name(n);
    std::fprintf(stderr, "[ppu] lv2_syscall %llu (stub)%s%s\n", ull(n), name ? " " : "", name ? name : "");
  }
  // The guest sees success, including for calls past the 30 reported ones.
  ctx->gpr[3] = 0;
}
void ppu_syscall_traced(ppu_context* ctx, const void* host_ra);
}  // namespace

namespace {
// The plain path with the milestone log or the span tracer present.
__attribute__((noinline)) void ppu_syscall_hooked(ppu_context* ctx, const void* host_ra) {
  const uint64_t n = ctx->gpr[11];
  if (g_core_diag.milestone) milestone_hitf("sys:%u", unsigned(n));
  // Zero doubles as "not traced": a tracer armed during the call gets no span for it.
  const uint64_t t0 = ftrace_arm() ? host_clock_ns() : 0;
  const uint32_t lr = uint32_t(ctx->lr);
  ppu_set_current_label_from(ctx, host_ra);
  lv2_syscall_fn f = lv2_syscall_table[n];
  if (f && f != lv2_unimplemented_syscall) ctx->gpr[3] = f(ctx);
  else stub_call(n, ctx);
  if (t0) trace_end(n, ctx, t0, lr);
}
}  // namespace

// With every trace switch off and no diagnostic hook present, a number of the table
// costs one table load and an indirect call beside the caller's label; only the
// context lives across the call.
void ppu_syscall(ppu_context* ctx) {
  if (__builtin_expect(!g_guard_armed.load(std::memory_order_acquire), 0)) guard_once();
  const uint64_t n = ctx->gpr[11];
  // The range test must stay first, since special_number indexes its bitmap unchecked.
  if (__builtin_expect(n >= uint64_t(kSyscallSlots) || special_number(n) || !kScPlain.get(), 0))
    return ppu_syscall_traced(ctx, __builtin_return_address(0));
  if (__builtin_expect(g_core_diag.milestone != nullptr || g_core_diag.ftrace_arm != nullptr, 0))
    return ppu_syscall_hooked(ctx, __builtin_return_address(0));
  // The return address is read in this function because it identifies the calling code; the slower
  // paths receive it as host_ra.
  ppu_set_current_label_from(ctx, __builtin_return_address(0));
  lv2_syscall_fn f = lv2_syscall_table[n];
  if (__builtin_expect(!f || f == lv2_unimplemented_syscall, 0)) return stub_call(n, ctx);
  ctx->gpr[3] = f(ctx);
}

namespace {
__attribute__((noinline)) void ppu_syscall_traced(ppu_context* ctx, const void* host_ra) {
  uint64_t n = ctx->gpr[11];
  // The two sleep calls run pending frame work before the thread goes idle. The short path does
  // not do this, which is why both numbers are special.
  if (n == 141 || n == 142) gcm_pump_run();
  milestone_hitf("sys:%u", unsigned(n));
  uint64_t t0 = ftrace_arm() ? host_clock_ns() : 0;
  uint32_t lr = uint32_t(ctx->lr);
  ppu_set_current_label_from(ctx, host_ra);

  if (kScTraceTid.get() && ctx->tid == 1) {
    static report_cap cap{60};
    if (uint32_t k = cap.take_n())
      std::fprintf(stderr, "[WORKERSC tid1 #%u] syscall %llu r3=%08X r4=%08X r5=%08X r6=%08X\n", k, ull(n),
                   uint32_t(ctx->gpr[3]), uint32_t(ctx->gpr[4]), uint32_t(ctx->gpr[5]), uint32_t(ctx->gpr[6]));
  }
  // These probes must run before the dispatch, which overwrites r3.
  if (n == 138 && ctx->gpr[3] == 1) {
    static report_cap cap{4};
    if (cap.take()) {
      char where[128];
      ppu_first_guest_frame(where, sizeof where);
      std::fprintf(stderr, "[sc-caller] port_send(port=1) from %s data=0x%08X/0x%08X/0x%08X\n", where,
                   uint32_t(ctx->gpr[4]), uint32_t(ctx->gpr[5]), uint32_t(ctx->gpr[6]));
    }
  } else if (n == 141 && ctx->gpr[3] == 100) {
    static report_cap cap{3};
    if (cap.take()) {
      char where[128];
      ppu_first_guest_frame(where, sizeof where);
      std::fprintf(stderr, "[sc-caller] flag=100 syscall from %s r5=0x%llX r7=0x%llX lr=0x%08X\n", where,
                   ull(ctx->gpr[5]), ull(ctx->gpr[7]), lr);
    }
  }

  // The cases that break here skip the entry line, the profile, the error log and
  // ppu_syscall_trace. The two mmapper calls do so only while their hook is set; otherwise they go
  // through the table.
  switch (n) {
    case lv2sc::sys_mmapper_allocate_address:
      if (!g_lv2_mmapper_allocate_address) goto table;
      ctx->gpr[3] = g_lv2_mmapper_allocate_address(ctx);
      break;
    case lv2sc::sys_mmapper_search_and_map:
      if (!g_lv2_mmapper_search_and_map) goto table;
      ctx->gpr[3] = g_lv2_mmapper_search_and_map(ctx);
      break;
    case lv2sc::sys_memory_get_user_memory_size:
      // The record as a whole, so that its second word cannot wrap to guest address 0.
      struct memory_info {
        be<uint32_t> total, available;
      };
      guest_ptr<memory_info>(ctx->gpr[3]).put({0x10000000, 0x0C000000});
      ctx->gpr[3] = 0;
      break;
    case lv2sc::sys_tty_write:
    case lv2sc::sys_console_write:
      tty_write(ctx);
      break;
    default:
    table: {
      // Copied now because the result replaces r3 and the lines printed afterwards show the
      // arguments.
      uint64_t r3 = ctx->gpr[3], r4 = ctx->gpr[4], r5 = ctx->gpr[5], r6 = ctx->gpr[6];
      if (kScEnter.get()) {
        static std::atomic<unsigned long> seq{0};
        std::fprintf(stderr, "[sc-enter] #%lu num=%llu tid=%u a3=0x%llX a4=0x%llX lr=0x%08X\n", seq.fetch_add(1) + 1,
                     ull(n), unsigned(ctx->tid), ull(r3), ull(r4), lr);
        // Flushed at once, so that the line of a call that never returns is not left in the
        // buffer.
        std::fflush(stderr);
      }
      int handled;
      if (kScBlockProf.get()) {
        uint64_t b0 = host_clock_ns();
        handled = lv2_syscall_dispatch(ctx);
        block_record(n, ctx, r3, r4, r5, (host_clock_ns() - b0) / 1000000);
      } else {
        handled = lv2_syscall_dispatch(ctx);
      }
      if (handled) {
        if (kErrDbg.get()) errdbg(uint32_t(n), r3, r4, r5, ctx->gpr[3], lr);
      } else {
        stub_call(n, ctx);
      }
      ppu_syscall_trace(n, ctx, r3, r4, r5, r6);
      break;
    }
  }
  if (t0) trace_end(n, ctx, t0, lr);
}
}  // namespace

void (*g_tty_text_hook)(const char* text, uint32_t len) = nullptr;
lv2_syscall_fn g_lv2_mmapper_allocate_address = nullptr;
lv2_syscall_fn g_lv2_mmapper_search_and_map = nullptr;

const lv2_syscall_family lv2_terminal_family = lv2_family_of("terminal", terminal_rows);

// A family's position is its id. lv2_install_syscalls skips null entries, so an entry has to be
// set before lv2_init runs to take effect.
const lv2_syscall_family* lv2_syscall_families[kLv2FamilyCount] = {
    nullptr,                 // process
    &lv2_ppu_thread_family,  // PPU threads
    nullptr, nullptr, nullptr, nullptr, nullptr,
    &lv2_time_family,  // sleeps and time
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    &lv2_terminal_family,  // terminal write
};
// Pins the constants only; the array above is filled by position, so both must change together.
static_assert(kLv2FamilyPpuThread == 1 && kLv2FamilyTime == 7 && kLv2FamilyTerminal == 14,
              "the core's families keep their slots");

const char* lv2_syscall_name(uint64_t number) {
  return number < uint64_t(kSyscallSlots) ? syscall_names()[number] : nullptr;
}

// The reset runs before the rows become reachable. Row numbers are not checked and must lie below
// kSyscallSlots.
void lv2_install_family(lv2_syscall_fn* table, const lv2_syscall_family& family) {
  if (family.reset) family.reset();
  for (uint32_t i = 0; i < family.count; i++) table[family.rows[i].number] = family.rows[i].fn;
}

void lv2_install_syscalls(lv2_syscall_fn* table) {
  // Overwrites the whole table first, so entries set earlier by other means are lost. If two
  // families share a number, the later one wins.
  for (int i = 0; i < kSyscallSlots; i++) table[i] = lv2_unimplemented_syscall;
  for (const lv2_syscall_family* family : lv2_syscall_families)
    if (family) lv2_install_family(table, *family);
}

// While the SPU runtime is absent the image calls answer 0 and load nothing.
void lv2_spu_image_import_row(ppu_context* ctx) {
  if (g_spu_image_import) g_spu_image_import(ctx);
  else ctx->gpr[3] = 0;
}
void lv2_spu_image_open_row(ppu_context* ctx) {
  if (g_spu_image_open) g_spu_image_open(ctx);
  else ctx->gpr[3] = 0;
}
TW_HLE_RAW(lv2_init, sys_spu_image_import, lv2_spu_image_import_row);
TW_HLE_RAW(lv2_init, sys_spu_image_open, lv2_spu_image_open_row);

// Must run before the guest's first system call: until then the slots are null and a call that
// relies on the table gets the stub's 0.
void lv2_init() {
  lv2_install_syscalls(lv2_syscall_table);
  hle_register_group("lv2_init");
}
