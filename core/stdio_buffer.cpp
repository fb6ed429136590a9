// Buffered standard streams: 64 KiB full buffering of stdout and stderr, a flush
// thread, and a last flush at exit, on abort and on a crash.
#include "core/stdio_buffer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/env.h"
#include "host/signals.h"
#include "host/sync.h"
#include "host/thread.h"

namespace {
constexpr size_t kBufferSize = 64 * 1024;
constexpr uint32_t kDefaultPeriodMs = 50, kMaxPeriodMs = 10000;
constexpr char kFlushMsVar[] = "PS3_STDIO_FLUSH_MS";

char g_out_buf[kBufferSize], g_err_buf[kBufferSize];
uint32_t g_period_ms = kDefaultPeriodMs;
host_event* g_wake = nullptr;
std::atomic<bool> g_once{false}, g_installed{false}, g_stopping{false}, g_err_prepared{false};
std::atomic<int32_t> g_requests{0}, g_done{0};

// The whole value must be a decimal number in 1..10000.
bool parse_period(const char* s, uint32_t* out) {
  uint32_t v = 0;
  int digits = 0;
  for (; *s; s++, digits++) {
    if (*s < '0' || *s > '9') return false;
    if (v <= kMaxPeriodMs) v = v * 10 + uint32_t(*s - '0');  // past the top it stays past it
  }
  if (!digits || v < 1 || v > kMaxPeriodMs) return false;
  *out = v;
  return true;
}

void stdio_flush_thread(void*) {
  for (;;) {
    g_wake->wait(int64_t(g_period_ms) * 1000);
    if (g_stopping.load(std::memory_order_acquire)) return;
    int32_t seen = g_requests.load(std::memory_order_acquire);
    std::fflush(stdout);
    std::fflush(stderr);
    g_done.store(seen, std::memory_order_release);
  }
}

// Signal context: the flush thread does the flushing; this only asks and waits
// (on atomics, with sleeps), for about a second at most.
void forced_flush() {
  if (!g_installed.load(std::memory_order_acquire) || g_stopping.load(std::memory_order_acquire)) return;
  int32_t ticket = g_requests.fetch_add(1, std::memory_order_acq_rel) + 1;
  g_wake->set();
  for (int i = 0; i < 200 && g_done.load(std::memory_order_acquire) - ticket < 0; i++) host_signal_safe_sleep_ms(5);
}

void on_exit_flush() {
  g_stopping.store(true, std::memory_order_release);
  std::fflush(stdout);
  std::fflush(stderr);
  if (g_wake) g_wake->set();
}

void on_abort(int) { forced_flush(); }
void on_crash(int) { forced_flush(); }
}  // namespace

void stdio_stderr_prepare() {
  if (env_begins("PS3_STDIO_UNBUFFERED", '1') || g_err_prepared.exchange(true)) return;
  std::setvbuf(stderr, g_err_buf, _IOFBF, kBufferSize);
}

void stdio_buffering_init() {
  if (g_once.exchange(true)) return;
  if (env_begins("PS3_STDIO_UNBUFFERED", '1')) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return;
  }
  const char* v = env_str(kFlushMsVar);
  if (v && *v && !parse_period(v, &g_period_ms)) {
    std::fprintf(stderr, "[stdio] %s=%s ignored (1..%u), using %u\n", kFlushMsVar, v, kMaxPeriodMs, kDefaultPeriodMs);
    g_period_ms = kDefaultPeriodMs;
  }
  g_wake = new (std::nothrow) host_event(false, false);
  if (!g_wake || g_wake->fd() < 0) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::setvbuf(stdout, g_out_buf, _IOFBF, kBufferSize);
  if (!g_err_prepared.load()) std::setvbuf(stderr, g_err_buf, _IOFBF, kBufferSize);
  host_thread* t = host_thread_start(stdio_flush_thread, nullptr, 256 * 1024, "stdio flush");
  if (!t) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::fprintf(stderr, "[stdio] flush thread failed to start; stdout/stderr unbuffered\n");
    return;
  }
  host_thread_detach(t);
  g_installed.store(true, std::memory_order_release);
  std::atexit(on_exit_flush);
  std::at_quick_exit(on_exit_flush);  // an end without the destructors
  host_abort_hook_install(on_abort);
  host_crash_hook_install(on_crash);
  std::fprintf(stderr,
               "[stdio] stdout/stderr buffered (%u KB each), flushed every %u ms (PS3_STDIO_UNBUFFERED=1: unbuffered)\n",
               unsigned(kBufferSize / 1024), g_period_ms);
}
