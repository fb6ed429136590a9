// The freeze watchdog, the host sampler, the SPURS dump and the policy-module watch.
// Each only reads what other threads change; torn values only change what is printed.
#include "diag/diag_threads.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/ppu_run.h"
#include "core/resv.h"
#include "core/tsan_racy.h"
#include "diag/diag.h"
#include "host/backtrace.h"
#include "host/thread.h"
#include "host/time.h"

// Watches the running program from the side and prints or writes what it finds. The watchdog turns
// published counters into stall reports, the sampler tallies instruction addresses of one thread
// into tables and writes them once at the end, and the SPURS dump and the module watch poll guest
// memory. Each thread entry is a thin loop or launcher around a step function that holds the
// logic. The sampler's tables have no lock, because only its own thread fills and writes them.
diag_sources g_diag_sources{};

namespace {
uint32_t source(uint32_t (*fn)()) { return fn ? fn() : 0; }
}  // namespace

// The beat bookkeeping comes first because a changed flip count returns early. Skipping it there
// would leave beat_since stale, and the next stall could be reported as stuck while the frame
// clock still loops.
void freeze_watchdog_check(freeze_watch* w, uint64_t now) {
  uint32_t beats = frame_clock_beats.load(std::memory_order_relaxed);
  if (beats != w->last_beats) {
    w->last_beats = beats;
    w->beat_since = now;
  }
  uint32_t flips = source(g_diag_sources.flip_requests);
  if (flips != w->last_flips) {
    // next_report is nonzero only once this stall has been reported, so a short hitch that stayed
    // below the limit ends without an "over" line.
    if (w->next_report) std::fprintf(stderr, "[freeze] over after %.1f s\n", double(now - w->flip_since) / 1000.0);
    w->next_report = 0;
    w->last_flips = flips;
    w->flip_since = now;
    return;
  }
  // Quiet until the first flip: a long boot is not a freeze.
  if (!w->last_flips || now - w->flip_since <= 1200) return;
  // reports is never reset, so the cap of 40 covers the whole run and not one stall. Within a
  // stall the first report comes at the first check past 1200 ms and the next ones at least 3000
  // ms apart.
  if (w->reports >= 40 || (w->next_report && now < w->next_report)) return;
  uint32_t draws = frame_clock_live_draw.load() ? source(g_diag_sources.live_draws) : source(g_diag_sources.legacy_draws);
  // Separates two kinds of stall: with no beat for over a second the frame clock's own loop is
  // held up, while "running" means that it still loops but the flip count stands still.
  const char* state = now - w->beat_since > 1000 ? "STUCK (GPU wait / Present?)" : "running";
  std::fprintf(stderr, "[freeze] no frame for %.1f s (t=%.3f, last draws %u, frame clock %s); guest threads:\n",
               double(now - w->flip_since) / 1000.0, double(host_clock_us()) / 1e6, draws, state);
  {
    // The guest threads run on while their contexts are read.
    racy_scope racy;
    ppu_watchdog_dump();
  }
  std::fflush(stderr);
  w->reports++;
  w->next_report = now + 3000;
}

void freeze_watchdog_thread(void*) {
  freeze_watch w{};
  w.flip_since = w.beat_since = host_tick_ms();
  for (;;) {
    host_sleep_ms(200);
    freeze_watchdog_check(&w, host_tick_ms());
  }
}

// --- host sampler ---

bool host_sample_parse(const char* text, double* start_s, double* seconds, char* path, unsigned path_size) {
  char buf[512];
  // The scan set needs at least one character and stops only at a newline, so the path may hold
  // spaces and colons: "10:5:/tmp/a:b" gives 10, 5 and "/tmp/a:b". The width of 511 leaves room
  // for the terminator in buf.
  if (!text || std::sscanf(text, "%lf:%lf:%511[^\n]", start_s, seconds, buf) != 3) return false;
  if (!std::isfinite(*start_s) || *start_s < 0 || !std::isfinite(*seconds)) return false;
  std::snprintf(path, path_size, "%s", buf);
  return true;
}

uint64_t host_sample_delay_us(double start_s) {
  // Past 2^63 us (about 292,000 years) the delay is as good as for ever, and the
  // conversion stays defined.
  constexpr double kLongest = 9223372036854775808.0;
  const double us = start_s * 1e6;
  // Converting a double beyond the range of uint64_t is undefined, hence the cap before the cast.
  // A start of 2.5 gives 2500000, and a NaN fails both comparisons and gives 0.
  return us >= kLongest ? uint64_t(1) << 63 : us > 0 ? uint64_t(us) : 0;
}

namespace {
// The two slot counts must stay powers of two, since probing wraps with a mask. The hash shifts
// are tied to them: 64 - 48 leaves 16 bits for 65536 slots, and 32 - 24 leaves 8 bits for 256.
constexpr uint32_t kHostSlots = 65536, kLrSlots = 256, kModules = 64;
struct host_sample_tables {
  uint64_t offset[kHostSlots];
  uint32_t count[kHostSlots];
  uint32_t lr[kLrSlots];
  uint32_t lr_count[kLrSlots];
  uint64_t samples, lost;
} g_hs;

// Open addressing with linear probing, where an offset of 0 marks a free slot. Entries are never
// removed, so the first free slot proves that the offset is not in the table yet.
void host_sample_count(uint64_t o) {
  uint32_t slot = uint32_t((o * 0x9E3779B97F4A7C15ull) >> 48);
  for (uint32_t k = 0; k < kHostSlots; k++) {
    uint32_t i = (slot + k) & (kHostSlots - 1);
    if (g_hs.offset[i] == o || !g_hs.offset[i]) {
      g_hs.offset[i] = o;
      g_hs.count[i]++;
      g_hs.samples++;
      return;
    }
  }
  g_hs.lost++;
}

// The paired loops visit slot, slot + 1, slot + 2 and so on through the table. A free slot is told
// by its count and not its value, so an LR of 0 can be recorded too. Once all 256 slots hold other
// values, a new one is dropped without being counted as lost.
void host_sample_lr(uint32_t lr) {
  uint32_t slot = (lr * 0x9E3779B1u) >> 24;
  for (uint32_t k = 0; k < kLrSlots; k += 2)
    for (uint32_t j = 0; j < 2; j++) {
      uint32_t i = (slot + k + j) & (kLrSlots - 1);
      if (g_hs.lr[i] == lr || !g_hs.lr_count[i]) {
        g_hs.lr[i] = lr;
        g_hs.lr_count[i]++;
        return;
      }
    }
}

// The platform's system libraries, whose exports name a sample outside the program.
bool system_module(const char* name) {
  return std::strstr(name, "libc.so.6") || std::strstr(name, "ld-linux-x86-64.so.2") ||
         std::strstr(name, "linux-vdso.so.1");
}

void host_sample_write(const char* path, bool main_mode, uint64_t base) {
  FILE* f = std::fopen(path, "w");
  if (!f) return;
  std::fprintf(f, "# host samples of the %s thread: %llu (lost %llu), base 0x%llX\n",
               main_mode ? "guest main" : "frame-clock", (unsigned long long)g_hs.samples,
               (unsigned long long)g_hs.lost, (unsigned long long)base);
  static char names[kModules][64];
  static uint64_t counts[kModules];
  unsigned modules = 0;
  const uint64_t image = host_executable_image_size();
  for (uint32_t i = 0; i < kHostSlots; i++) {
    if (!g_hs.offset[i]) continue;
    // Offsets are unsigned differences from the base, so a library mapped below the program wraps
    // to a huge value and still lands outside the image. Adding the base again wraps back to the
    // real address for the lookup.
    if (g_hs.offset[i] < image) {
      std::fprintf(f, "%llX %u\n", (unsigned long long)g_hs.offset[i], g_hs.count[i]);
      continue;
    }
    char name[64];
    if (!host_module_of(reinterpret_cast<const void*>(base + g_hs.offset[i]), name, sizeof name, nullptr, 0))
      std::strcpy(name, "?");
    unsigned m = 0;
    while (m < modules && std::strcmp(names[m], name) != 0) m++;
    if (m == modules && modules < kModules) std::memcpy(names[modules++], name, sizeof name);
    // For a new module m already equals the index just filled: with 3 known modules, m is 3,
    // names[3] is written and counts[3] takes the samples. Once 64 names are held, further modules
    // get no M line.
    if (m < modules) counts[m] += g_hs.count[i];
  }
  for (unsigned m = 0; m < modules; m++) std::fprintf(f, "M %s %llu\n", names[m], (unsigned long long)counts[m]);
  for (uint32_t i = 0; i < kLrSlots; i++)
    if (g_hs.lr_count[i]) std::fprintf(f, "# lr %08X %u\n", g_hs.lr[i], g_hs.lr_count[i]);
  // A second pass keeps the E lines after the totals. They are not merged, so a symbol sampled at
  // several offsets appears once for each of them.
  for (uint32_t i = 0; i < kHostSlots; i++) {
    if (!g_hs.offset[i] || g_hs.offset[i] < image) continue;
    char name[64], sym[128];
    if (host_module_of(reinterpret_cast<const void*>(base + g_hs.offset[i]), name, sizeof name, sym, sizeof sym) &&
        system_module(name))
      std::fprintf(f, "E %s!%s %u\n", name, sym, g_hs.count[i]);
  }
  std::fclose(f);
}
}  // namespace

void host_sampler_thread(void*) {
  double start_s = 0, seconds = 0;
  static char path[512];
  if (!host_sample_parse(env_str("VESK_HOST_SAMPLE"), &start_s, &seconds, path, sizeof path)) {
    std::fprintf(stderr, "[hostsamp] VESK_HOST_SAMPLE=<start s>:<seconds>:<file>\n");
    return;
  }
  const char* which = env_str("VESK_HOST_SAMPLE_THREAD");
  const bool main_mode = which && std::strcmp(which, "main") == 0;
  host_sleep_us(host_sample_delay_us(start_s));
  // The handle is read after the delay, so a thread that was started in the meantime is still
  // found.
  host_thread* h = main_mode ? main_thread_handle.load() : frame_clock_handle.load();
  const uint32_t tid = host_thread_kernel_id(h);
  const uint64_t base = host_executable_base();
  const uint64_t image = host_executable_image_size();
  host_timer_slack_min();
  const double end = double(host_tick_ms()) + seconds * 1000.0;
  // A kernel id of 0 skips the sampling, but the file is still written, with a count of 0.
  while (tid && double(host_tick_ms()) < end) {
    host_thread_regs regs{};
    if (host_thread_capture(tid, &regs, nullptr, 0)) {
      uint64_t o = regs.ip - base;
      host_sample_count(o);
      // Outside the program's own image: the main thread is in a library; note the guest LR.
      if (main_mode && o >= image)
        if (ppu_context* ctx = ppu_main_context.load()) {
          racy_scope racy;  // the guest main thread runs on
          host_sample_lr(uint32_t(__atomic_load_n(&ctx->lr, __ATOMIC_RELAXED)));
        }
    }
    host_thread_yield();
    // Frequency / 2000 is half a millisecond of ticks, so the rate stays below about 2000 samples
    // a second. It spins rather than sleeps to keep that spacing short.
    int64_t spin_end = host_perf_counter() + host_perf_frequency() / 2000;
    while (host_perf_counter() < spin_end) {
    }
  }
  host_sample_write(path, main_mode, base);
  if (!main_mode)
    std::fprintf(stderr, "[hostsamp] %llu samples of the frame-clock thread -> %s\n", (unsigned long long)g_hs.samples,
                 path);
}

// --- SPURS dump ---

void spurs_dump_once(uint32_t a) {
  // SPU and PPU threads change the instance while it is read.
  racy_scope racy;
  uint8_t b[256];
  for (uint32_t i = 0; i < 256; i += 4) {
    // The peeked word is split from its high byte down, which makes b[k] the guest byte at a + k
    // whatever the host's byte order: 0x11223344 gives 11, 22, 33, 44.
    uint32_t w = ppu_report_peek32(uint64_t(a) + i);
    b[i] = uint8_t(w >> 24);
    b[i + 1] = uint8_t(w >> 16);
    b[i + 2] = uint8_t(w >> 8);
    b[i + 3] = uint8_t(w);
  }
  uint32_t enabled = ppu_report_peek32(uint64_t(a) + 0xB0);
  std::fprintf(stderr,
               "[spurs] t=%.1f enabled=%08X sig1=%02X%02X sig2=%02X%02X idling=%02X flagRecv=%02X sysMsg=%02X nSpus=%u\n",
               double(host_clock_us()) / 1e6, enabled, b[0x70], b[0x71], b[0x78], b[0x79], b[0x73], b[0x77], b[0x72],
               b[0x76]);
  // Workloads 0-15 and 16-31 lie in separate arrays. Workload 3 has its state at b[0x83] and its
  // record at a + 0xB60; workload 18 has i = 2, its state at b[0xD2] and its record at a + 0x1040.
  for (uint32_t w = 0; w < 32; w++) {
    const uint32_t i = w & 15;
    const bool low = w < 16;
    uint8_t st = low ? b[0x80 + w] : b[0xD0 + i];
    if (!st) continue;
    uint64_t rec = uint64_t(a) + (low ? 0xB00 + 32 * w : 0x1000 + 32 * i);
    auto word = [&](uint32_t off) { return ppu_report_peek32(rec + off); };
    uint32_t arg = word(12);
    std::fprintf(stderr,
                 "[spurs]  wid=%2u st=%u status=%02X ev=%02X ready=%02X cur=%02X pend=%02X max=%02X pm=0x%08X "
                 "arg=0x%08X uid=%u prio=%08X%08X\n",
                 w, st, low ? b[0x90 + w] : b[0xE0 + i], low ? b[0xA0 + w] : b[0xF0 + i],
                 low ? b[0x00 + w] : b[0x10 + i], b[0x20 + i], b[0x30 + i], b[0x50 + i], word(4), arg, word(16),
                 word(20), word(24));
    // Only a nonzero argument below 1 GiB is taken for a guest address worth following.
    if (arg >= 1 && arg <= 0x3FFFFFFF) {
      std::fprintf(stderr, "[spurs]    arg:");
      for (uint32_t k = 0; k < 16; k++) std::fprintf(stderr, " %08X", ppu_report_peek32(uint64_t(arg) + 4 * k));
      std::fprintf(stderr, "\n");
    }
  }
  std::fflush(stderr);
}

void spurs_dump_thread(void* period) {
  // The pointer argument carries a plain number of seconds and is never dereferenced. The first
  // dump comes after one full period.
  const uint64_t p = uint64_t(reinterpret_cast<uintptr_t>(period));
  const uint32_t a = uint32_t(env_c_number("VESK_SPURS_EA", 0x17D00080));
  for (;;) {
    // Seconds up to 0x7FFFFFFF: the sleep is counted in 64-bit microseconds.
    host_sleep_us(p * 1000000);
    spurs_dump_once(a);
  }
}

// --- policy-module watch ---

namespace {
std::atomic<uint32_t> g_pm_address{0}, g_pm_length{0};
// The guest word as it lies in memory (not byte-swapped), 0 where a report may not
// read; other threads may be writing it.
uint32_t raw_word(uint32_t ea) {
  if (!vm_peek_ok(ea, 4)) return 0;
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(vm_base + ea), __ATOMIC_ACQUIRE);
}
}  // namespace

void spurs_pm_watch_for(uint32_t m, uint32_t length, uint32_t span_ms, uint32_t step_ms) {
  const uint32_t x0 = raw_word(m + 0xAF4), h0 = raw_word(m + 0x7E4);
  for (uint32_t t = 0; t < span_ms; t += step_ms) {
    uint32_t x = raw_word(m + 0xAF4), h = raw_word(m + 0x7E4);
    // Both words are compared with their values at entry, so a module that was complete before the
    // watch began does not count. An exe word of 0 and a hot word of all ones are not taken as
    // changes. The offsets in the message are 0xA00 above those read here.
    if ((x != x0 && x != 0) || (h != 0xFFFFFFFFu && h != h0)) {
      std::fprintf(stderr, "[pm-watch] PM ASSEMBLED at ~%dms: exe@0x14f4 %08X->%08X hot@0x11e4 %08X->%08X\n", int(t),
                   x0, x, h0, h);
      // Only memory a report may read is written out.
      if (vm_peek_ok(m, length))
        if (FILE* f = std::fopen("ksw_spu/pm_wwsjob_complete.bin", "wb")) {
          std::fwrite(vm_base + m, 1, length, f);
          std::fclose(f);
          std::fprintf(stderr, "[pm-watch] wrote ksw_spu/pm_wwsjob_complete.bin (0x%X bytes)\n", length);
        }
      return;
    }
    // t adds up the requested sleeps and reads no clock, which is why the message gives its time
    // as approximate.
    host_sleep_ms(step_ms);
  }
  std::fprintf(stderr,
               "[pm-watch] PM NEVER assembled in 60s (exe@0x14f4=%08X hot@0x11e4=%08X) -> assembly is HLE'd/external\n",
               raw_word(m + 0xAF4), raw_word(m + 0x7E4));
}

void spurs_pm_watch_start(uint32_t address, uint32_t length) {
  static std::atomic<bool> started{false};
  // The exchange lets one caller through even when several arrive together; later calls return and
  // their arguments are ignored.
  if (started.exchange(true)) return;
  // Stored before the thread starts, because the captureless lambda can reach the values only
  // through these globals.
  g_pm_address.store(address);
  g_pm_length.store(length);
  auto run = [](void*) { spurs_pm_watch_for(g_pm_address.load(), g_pm_length.load(), 60000, 10); };
  if (host_thread* t = host_thread_start(run, nullptr, 256u << 10, "spurs pm watch")) host_thread_detach(t);
}
