// The trace hooks. Each hook calls the host function that its address held when it
// was installed (the generated function, or a firmware image's row), so the traced
// function behaves as without the hook; the hooks only read, count and print.
#include "diag/trace_hooks.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <utility>

#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "diag/diag.h"
#include "diag/printers.h"
#include "host/time.h"

uint64_t (*trace_hook_clock_us)() = host_clock_us;

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

uint32_t lo32(uint64_t v) { return uint32_t(v); }
// Guest words through the report peek: an unreadable word prints as 0.
uint32_t gw(uint64_t ea) { return diag_guest_word(ea); }
double now_s() { return double(trace_hook_clock_us()) / 1000000.0; }

// The function a hook stands in front of; registered only when one exists.
bool hook_install(const char* what, uint32_t addr, ppu_fn hook, ppu_fn* original) {
  // Must run once per address: a second run would find the hook itself in the table, save it as
  // the original and leave it calling itself.
  ppu_fn f = ppu_func_lookup(addr);
  if (!f) {
    std::fprintf(stderr, "[vesk] %s trace: no function at 0x%08X\n", what, addr);
    return false;
  }
  *original = f;
  // Registered only after the original is saved, because a guest thread may enter the hook at once
  // and calls through that pointer.
  ppu_func_register(addr, hook);
  return true;
}

// ---- loader callback ----

constexpr uint32_t kLoaderCb = 0x002E1460;
ppu_fn g_loader_cb_fn = nullptr;
std::atomic<int32_t> g_loader_cb_count{0};
std::atomic<int> g_loader_cb_all{-1};  // -1 not read yet, 0 sampled, 1 every call

bool loader_cb_all() {
  int v = g_loader_cb_all.load(kRelaxed);
  if (v < 0) {
    const char* s = env_str("VESK_LOADER_CB_TRACE");
    // The second character picks the mode: 1 alone samples, while 1a or 1all logs every call.
    v = s && s[0] && s[1] == 'a' ? 1 : 0;
    g_loader_cb_all.store(v, kRelaxed);
  }
  return v;
}

// ---- decode ----

constexpr uint32_t kDecodeCreate = 0x300121EC, kDecodeJoin = 0x30011484;
ppu_fn g_decode_create_fn = nullptr, g_decode_join_fn = nullptr;
std::atomic<int32_t> g_decode_create_count{0};
// The join window: lossy under concurrent joins (a lost update only changes a report).
std::atomic<uint64_t> g_join_window{0}, g_join_total{0}, g_join_max{0};
std::atomic<uint32_t> g_joins{0};

// ---- job queue ----

struct jq_row {
  uint32_t addr;
  const char* name;
  // With job_dump the second argument is handed to jq_job_dump as a descriptor. With every_500
  // each 500th call is logged as well, after the first twelve.
  bool job_dump, every_500;
};
// The row index ties this table to g_jq_fn, g_jq_count and kJqHooks, so kJqTraceRows has to match
// the rows here: more rows do not compile, and fewer leave entries with address 0 and a null name.
constexpr jq_row kJqRows[kJqTraceRows] = {
    {0x301003CC, "_cellSpursCreateJobQueueWithJobDescriptorPool", false, false},
    {0x30100CA8, "_cellSpursCreateJobQueue", false, false},
    {0x301002F0, "cellSpursShutdownJobQueue", false, false},
    {0x30100CF0, "cellSpursJoinJobQueue", false, false},
    {0x30102E60, "cellSpursJobQueueOpen", false, false},
    {0x30102D80, "cellSpursJobQueueClose", false, false},
    {0x301033A0, "cellSpursJobQueueSemaphoreInitialize", false, false},
    {0x301046F0, "cellSpursJobQueuePort2Create", false, false},
    {0x30104814, "cellSpursJobQueuePort2Destroy", false, false},
    {0x301045D8, "cellSpursJobQueuePort2Sync", false, true},
    {0x30104E0C, "_cellSpursJobQueuePort2CopyPushJobBody", true, true},
    {0x30104E48, "_cellSpursJobQueuePort2PushJobBody", true, true},
    {0x30009F0C, "cellSpursAddWorkloadWithAttribute", false, false},
    {0x30009FC8, "cellSpursAddWorkload", false, false},
    {0x3000A158, "cellSpursShutdownWorkload", false, false},
    {0x3000A304, "cellSpursWaitForWorkloadShutdown", false, false},
    {0x3000A50C, "cellSpursRemoveWorkload", false, false},
    {0x3000A960, "cellSpursReadyCountAdd", false, true},
    {0x3000AC24, "cellSpursReadyCountStore", false, true},
    {0x3000AAC4, "cellSpursReadyCountCompareAndSwap", false, true},
    {0x3000A750, "cellSpursSendWorkloadSignal", false, true},
};
ppu_fn g_jq_fn[kJqTraceRows];
std::atomic<int32_t> g_jq_count[kJqTraceRows];

void jq_trace_body(uint32_t row, ppu_context* ctx) {
  const jq_row& r = kJqRows[row];
  uint64_t a[8];
  // Arguments, stack pointer, lr and tid are copied before the call, as the traced function is
  // free to overwrite the registers.
  for (int i = 0; i < 8; i++) a[i] = ctx->gpr[3 + i];
  const uint64_t sp = ctx->gpr[1];
  const uint32_t lr = lo32(ctx->lr), tid = lo32(ctx->tid);
  // One check for the four slots (28 bytes) on the common path; word by word otherwise.
  uint32_t stk[4];
  // The slots lie at sp+116, 124, 132 and 140, and the last word ends at sp+144, hence 28 bytes.
  // Each is the low half of a big-endian doubleword, the first at sp+112, where the 64-bit PowerPC
  // ABI puts the ninth argument.
  const bool whole = diag_guest_readable(sp + 116, 28);
  for (int i = 0; i < 4; i++) stk[i] = whole ? guest_read32(uint32_t(sp + 116 + 8 * i)) : gw(sp + 116 + 8 * i);
  if (r.job_dump) jq_job_dump(lo32(a[1]));
  ppu_call_drain(g_jq_fn[row], ctx);
  // Counted after the call returns, so numbers follow the order of completion: a nested call of
  // the same entry gets the lower one.
  const int32_t count = g_jq_count[row].fetch_add(1, kRelaxed) + 1;
  const uint32_t result = lo32(ctx->gpr[3]);
  // Logs calls 1 to 12, then calls 500, 1000 and so on for rows with every_500, and nonzero
  // results up to call 200.
  if (count < 13 || (r.every_500 && count % 500 == 0) || (count <= 200 && result != 0))
    std::fprintf(stderr,
                 "[jq] %s#%ld(0x%llX, 0x%llX, 0x%llX, 0x%llX, 0x%llX, 0x%llX, 0x%llX, 0x%llX | stk 0x%X 0x%X 0x%X "
                 "0x%X) -> 0x%08X lr=0x%08X tid=%u t=%.3f\n",
                 r.name, long(count), (unsigned long long)a[0], (unsigned long long)a[1], (unsigned long long)a[2],
                 (unsigned long long)a[3], (unsigned long long)a[4], (unsigned long long)a[5],
                 (unsigned long long)a[6], (unsigned long long)a[7], stk[0], stk[1], stk[2], stk[3], result, lr, tid,
                 now_s());
}

// One hook per row: a table hook cannot tell which address it serves.
template <uint32_t Row>
void jq_trace_hook(ppu_context* ctx) {
  jq_trace_body(Row, ctx);
}
template <uint32_t... Rows>
constexpr std::array<ppu_fn, sizeof...(Rows)> jq_hooks(std::integer_sequence<uint32_t, Rows...>) {
  return {jq_trace_hook<Rows>...};
}
constexpr auto kJqHooks = jq_hooks(std::make_integer_sequence<uint32_t, kJqTraceRows>{});

// The binaries already printed; slots are claimed with a bounded index.
std::atomic<uint32_t> g_seen[64];
std::atomic<uint32_t> g_seen_n{0};

// Returns whether ea was remembered before, and otherwise takes a slot for it. Once all 64 are
// taken a new address is not stored, so it counts as unseen on every call.
bool seen_or_remember(uint32_t ea) {
  uint32_t n = g_seen_n.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n && i < 64; i++)
    if (g_seen[i].load(kRelaxed) == ea) return true;
  // A failed exchange reloads n, so the bound is tested again each time and g_seen_n cannot pass
  // 64.
  while (n < 64 && !g_seen_n.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
  }
  if (n < 64) g_seen[n].store(ea, kRelaxed);
  return false;
}

}  // namespace

void loader_cb_trace_hook(ppu_context* ctx) {
  const int32_t count = g_loader_cb_count.fetch_add(1, kRelaxed) + 1;
  // Calls 1 to 40 are logged, then 200, 400 and so on, unless every call is wanted. The line is
  // printed before the original runs and can change the registers it shows.
  if (count < 41 || count % 200 == 0 || loader_cb_all())
    std::fprintf(stderr, "[loader-cb] #%ld tid=%u lr=0x%08X task=0x%08X status=0x%08X t=%.3f\n", long(count),
                 lo32(ctx->tid), lo32(ctx->lr), lo32(ctx->gpr[5]), lo32(ctx->gpr[4]), now_s());
  ppu_call_drain(g_loader_cb_fn, ctx);
}

void decode_create_hook(ppu_context* ctx) {
  const int32_t count = g_decode_create_count.fetch_add(1, kRelaxed) + 1;
  if (count <= 12) {
    const uint64_t bin = lo32(ctx->gpr[5]), arg = lo32(ctx->gpr[6]);
    uint32_t b[6], a[4];
    for (int i = 0; i < 6; i++) b[i] = gw(bin + 4 * i);
    for (int i = 0; i < 4; i++) a[i] = gw(arg + 4 * i);
    std::fprintf(stderr,
                 "[decode] create#%ld lr=0x%08X tid=%u bin: %08X %08X %08X %08X %08X %08X  arg: %08X %08X %08X %08X\n",
                 long(count), lo32(ctx->lr), lo32(ctx->tid), b[0], b[1], b[2], b[3], b[4], b[5], a[0], a[1], a[2],
                 a[3]);
    const uint32_t p = a[1];
    // The second argument word is followed as a pointer for the first six calls only, when it is
    // nonzero and at most 0x3FFFFFFF.
    if (count <= 6 && p && p <= 0x3FFFFFFF) {
      uint32_t w[8];
      for (int i = 0; i < 8; i++) w[i] = gw(uint64_t(p) + 4 * i);
      std::fprintf(stderr, "[decode]   *arg[1] 0x%08X: %08X %08X %08X %08X %08X %08X %08X %08X\n", p, w[0], w[1],
                   w[2], w[3], w[4], w[5], w[6], w[7]);
    }
  }
  ppu_call_drain(g_decode_create_fn, ctx);
}

void decode_join_hook(ppu_context* ctx) {
  const uint32_t lr = lo32(ctx->lr);
  const uint64_t t0 = trace_hook_clock_us();
  ppu_call_drain(g_decode_join_fn, ctx);
  const uint64_t t1 = trace_hook_clock_us(), d = t1 - t0;
  uint64_t start = g_join_window.load(kRelaxed);
  // Zero means no window is open yet: the first join opens it at its own end, though its wait is
  // still counted.
  if (!start) g_join_window.store(start = t1, kRelaxed);
  const uint32_t joins = g_joins.fetch_add(1, kRelaxed) + 1;
  const uint64_t total = g_join_total.fetch_add(d, kRelaxed) + d;
  uint64_t max = g_join_max.load(kRelaxed);
  if (d > max) g_join_max.store(max = d, kRelaxed);
  // A window closes only when a join ends, so it lasts 2 s or longer. Joins of 1000, 2000 and 6000
  // us would print as 3 joins, 3.0 ms avg and 6.0 ms max.
  if (t1 - start < 2000000) return;
  std::fprintf(stderr, "[decode] last 2 s: %u joins, %.1f ms avg, %.1f ms max (lr=0x%08X)\n", joins,
               joins ? double(total) / 1000.0 / joins : 0.0, double(max) / 1000.0, lr);
  g_joins.store(0, kRelaxed);
  g_join_total.store(0, kRelaxed);
  g_join_max.store(0, kRelaxed);
  g_join_window.store(t1, kRelaxed);
}

void jq_job_dump(uint32_t descriptor) {
  if (!descriptor) return;
  // The word at +4 is the binary's address and the upper half of the word at +8 its size in
  // 16-byte units: 0x01000000 gives 0x100 * 16 = 0x1000 bytes.
  const uint32_t ea = gw(uint64_t(descriptor) + 4), w = gw(uint64_t(descriptor) + 8);
  if (seen_or_remember(ea)) return;
  uint32_t d[8];
  for (int i = 0; i < 8; i++) d[i] = gw(uint64_t(descriptor) + 4 * i);
  std::fprintf(stderr,
               "[jq-job] binary ea=0x%08X size=0x%X (desc 0x%08X: %08X %08X %08X %08X %08X %08X %08X %08X)\n", ea,
               (w >> 16) * 16, descriptor, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

uint32_t jq_trace_addr(uint32_t row) { return row < kJqTraceRows ? kJqRows[row].addr : 0; }

void loader_cb_trace_install() {
  if (env_begins("VESK_LOADER_CB_TRACE", '1')) hook_install("loader-cb", kLoaderCb, loader_cb_trace_hook, &g_loader_cb_fn);
}

void decode_trace_install() {
  if (!env_begins("VESK_DECODE_TRACE", '1')) return;
  hook_install("decode", kDecodeCreate, decode_create_hook, &g_decode_create_fn);
  hook_install("decode", kDecodeJoin, decode_join_hook, &g_decode_join_fn);
}

void jq_trace_install() {
  if (!env_begins("VESK_JQ_TRACE", '1')) return;
  // A row whose address has no function is reported and skipped, and the others still get their
  // hooks.
  for (uint32_t i = 0; i < kJqTraceRows; i++) hook_install("jq", kJqRows[i].addr, kJqHooks[i], &g_jq_fn[i]);
  std::fprintf(stderr, "[vesk] job-queue trace on\n");
}
