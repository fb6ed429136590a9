// Probed local-store accesses, the probes and the LS watch. The probes live with
// the SPU runtime, not in diag: they read the SPU context and call the LS watch, and
// diag sits below the SPU runtime.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/env.h"
#include "core/report.h"
#include "host/sync.h"
#include "spu/spu_runtime.h"

// Starts at -1, which tests as true, so the first probed access enters the probe; the probe then
// stores 0 or 1 and later accesses skip it when nothing is switched on.
int32_t spu_ls_load_probe_flag = -1;
int32_t spu_ls_store_probe_flag = -1;

namespace {
std::once_flag g_watch_once;
uint32_t g_watch[4];
uint32_t g_watch_count;
int g_lowread = -1, g_wws = -1;
// The image and the code range of the self-modifying-store watch; image -1: off.
struct smc_watch {
  // Held in 64 bits so that the off value -1 survives the parse; spu_smc_watch narrows it to 32
  // bits only after testing the sign.
  int64_t image;
  uint32_t lo, hi;
};
// SPU threads store through the probe at once: the first fill is serialised.
const env_cached<smc_watch> g_smc{[] {
  return smc_watch{env_str("SPU_SMC_WATCH") ? int64_t(env_decimal("SPU_SMC_WATCH", uint64_t(-1))) : -1,
                   uint32_t(env_c_number("SPU_SMC_LO", 0xA00)), uint32_t(env_c_number("SPU_SMC_HI", 0x3700))};
}};

uint32_t watch_count() {
  // Parses up to four addresses split by commas or blanks, in C notation, so 0x1320 is hex and 010
  // is 8. Parsing stops at the first item that is not a number and keeps those before it. Threads
  // arriving meanwhile wait in call_once, so they see the finished list.
  std::call_once(g_watch_once, [] {
    const char* v = env_str("SPU_LS_WATCH");
    if (!v) return;
    const char* p = v;
    while (*p && g_watch_count < 4) {
      while (*p == ',' || *p == ' ' || *p == '\t') p++;
      if (!*p) break;
      char* end = nullptr;
      unsigned long a = std::strtoul(p, &end, 0);
      if (end == p) break;
      g_watch[g_watch_count++] = uint32_t(a) & kSpuQuadMask;
      p = end;
    }
  });
  return g_watch_count;
}
// Caches one environment switch in a slot that starts at -1. Threads racing on the first call both
// read the environment and store the same answer, so relaxed atomics are enough.
bool flag(int* slot, const char* name) {
  int v = __atomic_load_n(slot, __ATOMIC_RELAXED);
  if (v < 0) __atomic_store_n(slot, v = env_set(name) ? 1 : 0, __ATOMIC_RELAXED);
  return v;
}

// Low reads are reported once per image and line.
std::mutex g_lowread_lock;
struct low_line {
  int32_t image;
  uint32_t line;
};
low_line g_low[24];
uint32_t g_low_n;
}  // namespace

void spu_ls_watch(uint32_t lsa, int is_write, const uint8_t q[16], uint32_t pc, uint32_t lr) {
  uint32_t n = watch_count();
  uint32_t line = lsa & kSpuQuadMask;
  for (uint32_t i = 0; i < n; i++) {
    if (g_watch[i] != line) continue;
    // The watch matches whole quadwords, so an access anywhere inside the line reports the line
    // address rather than the exact byte.
    std::fprintf(stderr, "[spu-watch %s 0x%05X pc=0x%05X lr=0x%05X] ", is_write ? "WR" : "rd", line, pc & kSpuLsMask,
                 lr & kSpuLsMask);
    for (int g = 0; g < 4; g++)
      std::fprintf(stderr, "%s%02X%02X%02X%02X", g ? " " : "", q[4 * g], q[4 * g + 1], q[4 * g + 2], q[4 * g + 3]);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    return;
  }
}

void spu_lowread_check(spu_context* ctx, uint32_t lsa) {
  const uint32_t at = lsa & kSpuLsMask;
  if (flag(&g_lowread, "SPU_LS_LOWREAD") && at < 0x200 && ctx->image_id > 0 && !ctx->pm_mode) {
    // With the address below 0x200, this mask leaves one of 32 line addresses. The table holds 24
    // image and line pairs; once it is full, further new lines go unreported.
    uint32_t line = lsa & 0x1F0;
    bool report = false;
    {
      std::lock_guard<std::mutex> g(g_lowread_lock);
      bool seen = false;
      for (uint32_t i = 0; i < g_low_n; i++) seen |= g_low[i].image == ctx->image_id && g_low[i].line == line;
      if (!seen && g_low_n < 24) {
        g_low[g_low_n++] = {ctx->image_id, line};
        report = true;
      }
    }
    if (report) {
      std::fprintf(stderr, "[spu-lowread] img=%d read LS 0x%03X at pc=0x%05X ctx=%p r1=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n",
                   ctx->image_id, at, ctx->pc & kSpuLsMask, static_cast<void*>(ctx), ctx->gpr[1][0] & kSpuLsMask,
                   ctx->gpr[2][0], ctx->gpr[3][0], ctx->gpr[4][0]);
      std::fflush(stderr);
    }
  }
  // The job manager's buffer-set array: 64 bytes per job, jobs 0-2 reported.
  if (flag(&g_wws, "SPU_WWS_PROBE") && ctx->image_id == 2 && ctx->pm_mode) {
    static report_cap cap{48};
    // The subtraction is unsigned, so an address below 0xDF0 wraps to a huge offset and fails the
    // next test. For a read at 0xE34 the offset is 0x44, giving job 1 and set 1.
    const uint32_t off = at - 0xDF0;
    if (off < 192 && cap.take())
      std::fprintf(stderr, "[wws-res] bufferSetArray read jobNum=%u logBufSet=%u off=0x%X\n", off >> 6, (off >> 2) & 0xF,
                   off);
  }
}

void spu_wws_code_dump(spu_context* ctx, const uint32_t value[4]) {
  if (ctx->image_id != 2 || !ctx->pm_mode) return;
  static report_cap cap{6};
  if (!cap.take()) return;
  const uint32_t x = value[0], job = spu_ls_word(ctx, 0x12D0);
  std::fprintf(stderr, "[wws-code] codeLS=0x%05X (page 0x%X) loadJobNum=0x%X nextLoad=0x%X runJobNum=0x%X\n",
               x & kSpuLsMask, (x >> 10) & 0xFF, job, spu_ls_word(ctx, 0x12C0), spu_ls_word(ctx, 0x12E0));
  // A job number of 4 or more falls back to the first record, which keeps the dump near the array.
  // Job 2 gives 0xDF0 + 0x80 = 0xE70.
  const uint32_t rec = job < 4 ? 0xDF0 + 64 * job : 0xDF0;
  auto words = [ctx](uint32_t at, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      // Each word address is masked on its own, so a dump cannot run past the end of the local
      // store.
      const uint8_t* b = ctx->ls_ptr + ((at + 4 * i) & kSpuLsMask);
      std::fprintf(stderr, " %02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    }
  };
  std::fprintf(stderr, "  bufferSetArray[job=0x%X @0x%X]:", job, rec);
  words(rec, 8);
  std::fprintf(stderr, "\n  loadCommands[0xC00]:");
  words(0xC00, 32);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

void spu_smc_watch(spu_context* ctx, uint32_t lsa, const uint8_t* bytes) {
  const smc_watch& w = g_smc.get();
  // The range includes lo and excludes hi. The report cap is taken only after this filter, so
  // stores elsewhere do not use up the 48 reports.
  if (w.image < 0 || ctx->image_id != int32_t(w.image) || lsa < w.lo || lsa >= w.hi) return;
  static report_cap cap{48};
  if (cap.take())
    std::fprintf(stderr, "[spu-SMC] img=%d WROTE CODE @0x%05X (pc=0x%05X) = %02X%02X%02X%02X\n", ctx->image_id, lsa,
                 ctx->pc & kSpuLsMask, bytes[0], bytes[1], bytes[2], bytes[3]);
}

void spu_ls_load_probe(spu_context* ctx, uint32_t lsa) {
  spu_lowread_check(ctx, lsa);
  uint32_t watches = watch_count();
  if (watches) {
    uint32_t a = lsa & kSpuQuadMask;
    spu_ls_watch(a, 0, ctx->ls_ptr + a, ctx->pc, ctx->gpr[0][0] & kSpuLsMask);
  }
  // SPU_WWS_PROBE counts here because spu_lowread_check also serves the buffer-set report; without
  // it the flag would drop to 0 and silence that report.
  int on = flag(&g_lowread, "SPU_LS_LOWREAD") || flag(&g_wws, "SPU_WWS_PROBE") || watches ? 1 : 0;
  // The flag is written only when it changes, which spares the other SPU threads needless traffic
  // on its cache line.
  if (__atomic_load_n(&spu_ls_load_probe_flag, __ATOMIC_RELAXED) != on)
    __atomic_store_n(&spu_ls_load_probe_flag, on, __ATOMIC_RELAXED);
}

void spu_ls_store_probe(spu_context* ctx, uint32_t lsa, const uint32_t value[4]) {
  uint32_t a = lsa & kSpuQuadMask;
  bool wws = flag(&g_wws, "SPU_WWS_PROBE");
  // The dump gets the register words in host order, not the bytes in local store, so value[0] can
  // be used as an address directly.
  if (wws && a == 0x1320) spu_wws_code_dump(ctx, value);
  uint32_t watches = watch_count();
  // The store has already been made when spu_ls_store_probed calls this, so the watch prints the
  // new bytes; the old ones are gone.
  if (watches) spu_ls_watch(a, 1, ctx->ls_ptr + a, ctx->pc, ctx->gpr[0][0] & kSpuLsMask);
  const bool smc = g_smc.get().image >= 0;
  if (smc) spu_smc_watch(ctx, a, ctx->ls_ptr + a);
  int on = wws || smc || watches ? 1 : 0;
  if (__atomic_load_n(&spu_ls_store_probe_flag, __ATOMIC_RELAXED) != on)
    __atomic_store_n(&spu_ls_store_probe_flag, on, __ATOMIC_RELAXED);
}

void spu_ls_store_probed(spu_context* ctx, uint32_t lsa, const uint32_t value[4]) {
  uint8_t* p = ctx->ls_ptr + (lsa & kSpuQuadMask);
  for (int i = 0; i < 4; i++) {
    // Local store is big-endian while the register words are in host order, so each word is
    // swapped on the way in, and back again in spu_ls_load_probed. 0x11223344 is stored as bytes
    // 11 22 33 44.
    uint32_t w = __builtin_bswap32(value[i]);
    std::memcpy(p + 4 * i, &w, 4);
  }
  if (__atomic_load_n(&spu_ls_store_probe_flag, __ATOMIC_RELAXED))
    spu_ls_store_probe(ctx, lsa & kSpuQuadMask, value);
}

void spu_ls_load_probed(uint32_t value[4], spu_context* ctx, uint32_t lsa) {
  if (__atomic_load_n(&spu_ls_load_probe_flag, __ATOMIC_RELAXED)) spu_ls_load_probe(ctx, lsa);
  const uint8_t* p = ctx->ls_ptr + (lsa & kSpuQuadMask);
  for (int i = 0; i < 4; i++) {
    uint32_t w;
    std::memcpy(&w, p + 4 * i, 4);
    value[i] = __builtin_bswap32(w);
  }
}
