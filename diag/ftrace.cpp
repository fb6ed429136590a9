#include "diag/ftrace.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/env.h"
#include "host/file.h"
#include "host/time.h"

uint64_t (*ftrace_clock_ns)() = host_clock_ns;

namespace {

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

struct sleep_run {
  uint64_t start, end;
  uint32_t lr, count;  // count 0: no pending run
};

struct ftrace_state {
  std::atomic<int> state{0};  // 0 not yet read, 1 being read, 2 recording, 3 off
  std::atomic<int> written{0};
  // 64-bit: a 32-bit count wraps in a long window and hands out filled slots again.
  std::atomic<uint64_t> count{0};
  uint32_t capacity = 0;
  std::atomic<uint32_t> dropped{0};
  uint64_t origin = 0, window_start = 0, window_end = 0;
  uint64_t min_ns = 20000, merge_ns = 300000;
  ftrace_span* spans = nullptr;
  char path[1024] = {};
  sleep_run runs[256] = {};
  char names[256][28] = {};
} g_ft;

// Sleep runs and thread names are written by their own threads while the writer may
// already read them on another: their words are read and written whole.
template <class T>
T ld(const T& v) {
  return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <class T>
void st(T& v, T x) {
  __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}

bool has_minimum(uint32_t kind) { return kind == 1 || kind == 3 || kind == 7 || kind == 15; }

// Steps 4 to 7 of the hand-off: the window, the slot, the fill (kind last).
void record(const ftrace_span& s) {
  if (g_ft.state.load(std::memory_order_acquire) != 2 || s.end_ns < g_ft.window_start) return;
  if (s.start_ns > g_ft.window_end) {
    ftrace_write_impl();
    return;
  }
  uint64_t i = g_ft.count.fetch_add(1, kRelaxed);
  if (i >= g_ft.capacity) {
    g_ft.dropped.fetch_add(1, kRelaxed);
    return;
  }
  ftrace_span& d = g_ft.spans[i];
  d.start_ns = s.start_ns;
  d.end_ns = s.end_ns;
  d.a = s.a;
  d.b = s.b;
  d.tid = s.tid;
  __atomic_store_n(&d.kind, s.kind, __ATOMIC_RELEASE);
}

void usage(const char* v) {
  std::fprintf(stderr, "[ftrace] PS3_FTRACE=<start s>:<seconds>:<path>, got '%s'\n", v);
}

// Microseconds of a switch, as nanoseconds; def when unset or not a number.
uint64_t us_switch(const char* name, uint64_t def_ns) {
  uint64_t us = env_u64(name, UINT64_MAX);
  return us == UINT64_MAX || us > UINT64_MAX / 1000 ? def_ns : us * 1000;
}

void ftrace_atexit() { ftrace_write_impl(); }

int arm_once() {
  const char* v = env_str("PS3_FTRACE");
  if (!v || !*v) return 3;
  double start = 0, seconds = 0;
  int rest = 0;
  // A start of 0 or more and a duration above 0, both finite, whose window end fits
  // the 64-bit nanoseconds that hold it.
  if (std::sscanf(v, "%lf:%lf:%n", &start, &seconds, &rest) != 2 || rest == 0 || !v[rest] ||
      !std::isfinite(start) || !std::isfinite(seconds) || start < 0 || seconds <= 0 ||
      (start + seconds) * 1e9 >= 1.8e19) {
    usage(v);
    return 3;
  }
  std::snprintf(g_ft.path, sizeof g_ft.path, "%s", v + rest);
  g_ft.min_ns = us_switch("PS3_FTRACE_MIN_US", 20000);
  g_ft.merge_ns = us_switch("PS3_FTRACE_MERGE_US", 300000);
  uint64_t cap = env_u64("PS3_FTRACE_CAP", 0x400000);
  g_ft.capacity = uint32_t(cap > 0xFFFFFFFFu ? 0xFFFFFFFFu : cap);
  g_ft.spans = static_cast<ftrace_span*>(std::calloc(g_ft.capacity ? g_ft.capacity : 1, sizeof(ftrace_span)));
  if (!g_ft.spans) {
    std::fprintf(stderr, "[ftrace] no memory for %u spans\n", g_ft.capacity);
    return 3;
  }
  g_ft.origin = ftrace_clock_ns();
  g_ft.window_start = g_ft.origin + uint64_t(start * 1e9);
  g_ft.window_end = g_ft.window_start + uint64_t(seconds * 1e9);
  std::atexit(ftrace_atexit);
  std::fprintf(stderr, "[ftrace] recording %.1f s from t=%.1f s into %s\n", seconds, start, g_ft.path);
  return 2;
}

}  // namespace

int ftrace_arm_impl() {
  int st = g_ft.state.load(std::memory_order_acquire);
  if (st > 1) return st == 2;
  int expected = 0;
  // A caller that finds another thread setting the tracer up records nothing this
  // time: it never waits on the set-up.
  if (st == 1 || !g_ft.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
    return expected == 2;
  int now = arm_once();
  g_ft.state.store(now, std::memory_order_release);
  return now == 2;
}

void ftrace_add_impl(const ftrace_span& s) {
  if (has_minimum(s.kind) && s.end_ns - s.start_ns < g_ft.min_ns) return;
  record(s);
}

void ftrace_sleep_impl(uint64_t tid, uint64_t start, uint64_t end, uint32_t lr) {
  if (tid > 255 || g_ft.state.load(std::memory_order_acquire) != 2) return;
  // Only the thread itself changes its pending run while recording.
  sleep_run& r = g_ft.runs[tid];
  if (uint32_t count = ld(r.count)) {
    if (ld(r.lr) == lr && start <= ld(r.end) + g_ft.merge_ns) {
      st(r.end, end);
      st(r.count, count + 1);
      return;
    }
    record({ld(r.start), ld(r.end), count, ld(r.lr), uint32_t(tid), 2});
  }
  st(r.count, 0u);
  st(r.start, start);
  st(r.end, end);
  st(r.lr, lr);
  st(r.count, 1u);
}

void ftrace_write_impl() {
  if (g_ft.written.exchange(1)) return;
  g_ft.state.store(3, std::memory_order_release);
  if (!g_ft.spans) return;
  for (uint32_t t = 0; t < 256; t++) {
    const sleep_run& r = g_ft.runs[t];
    const uint32_t count = ld(r.count);
    if (!count) continue;
    uint64_t i = g_ft.count.fetch_add(1, kRelaxed);
    if (i >= g_ft.capacity) break;
    ftrace_span& d = g_ft.spans[i];
    d = {ld(r.start), ld(r.end), count, ld(r.lr), t, 0};
    __atomic_store_n(&d.kind, 2u, __ATOMIC_RELEASE);
  }
  const uint64_t count = g_ft.count.load(kRelaxed);
  const uint32_t n = uint32_t(count < g_ft.capacity ? count : g_ft.capacity);
  const uint32_t dropped = g_ft.dropped.load(kRelaxed);
  // Under a temporary name beside the target, moved into place once whole.
  std::string tmp;
  std::FILE* f = host_file_begin(g_ft.path, &tmp);
  if (!f) {
    std::fprintf(stderr, "[ftrace] cannot write %s\n", g_ft.path);
    return;
  }
  const double o = double(g_ft.origin);
  bool ok = std::fprintf(f, "# ps3_ftrace start_us=%.3f end_us=%.3f spans=%u dropped=%u\n",
                         (double(g_ft.window_start) - o) / 1000, (double(g_ft.window_end) - o) / 1000, n, dropped) > 0;
  for (uint32_t t = 0; t < 256 && ok; t++) {
    char name[28];
    for (int k = 0; k < 28; k++) name[k] = ld(g_ft.names[t][k]);
    name[27] = 0;
    if (name[0]) ok = std::fprintf(f, "T %u %s\n", t, name) > 0;
  }
  for (uint32_t i = 0; i < n && ok; i++) {
    const ftrace_span& s = g_ft.spans[i];
    uint32_t kind = __atomic_load_n(&s.kind, __ATOMIC_ACQUIRE);
    if (!kind) continue;
    ok = std::fprintf(f, "%u %u %x %x %.3f %.3f\n", kind, s.tid, s.a, s.b, (double(s.start_ns) - o) / 1000,
                      (double(s.end_ns) - o) / 1000) > 0;
  }
  if (!host_file_commit(f, tmp, g_ft.path, ok)) {
    std::fprintf(stderr, "[ftrace] cannot write %s\n", g_ft.path);
    return;
  }
  std::fprintf(stderr, "[ftrace] wrote %u spans (%u dropped) to %s\n", n, dropped, g_ft.path);
}

uint64_t ftrace_merge_us_impl() { return g_ft.merge_ns / 1000; }
uint64_t ftrace_min_ns_impl() { return g_ft.min_ns; }

void ftrace_set_thread_name_impl(uint32_t tid, const char* name) {
  if (tid > 255 || !name) return;
  char* slot = g_ft.names[tid];
  size_t n = strnlen(name, 27);
  for (size_t k = 0; k < n; k++) st(slot[k], name[k]);
  st(slot[n], char(0));
}
