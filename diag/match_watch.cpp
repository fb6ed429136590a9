// The match-time write watch: data breakpoints on up to four guest words in every
// thread for a number of match ticks, with a table of the host instructions that wrote
// each word. Where the host refuses data breakpoints, the page write watch of the core
// says per word whether its page was written.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/vm.h"
#include "core/write_watch.h"
#include "diag/diag.h"
#include "diag/match_diag.h"
#include "host/backtrace.h"
#include "host/data_watch.h"
#include "host/memory.h"
#include "host/thread.h"

int (*write_watch_host_arm)(uint32_t tid, const void* const* words, int n) = host_data_watch_arm;

namespace {
constexpr int kWords = kHostDataWatchWords;
constexpr uint32_t kWriters = 512;

// Filled from the signal handler of whichever thread stores: an entry is claimed by a
// compare-and-swap of its address and counted with atomic adds.
struct writer {
  std::atomic<uint64_t> pc;
  std::atomic<uint32_t> count;
};
writer g_writers[kWords][kWriters];

enum watch_phase : int { kUnread = -1, kWaiting = 0, kArmed = 1, kFinished = 2, kOff = 3, kCollecting = 4 };

struct watch_state {
  int phase = kUnread;
  uint32_t calls = 0, armed_at = 0, first_request_at = 0;
  bool seen_request = false;
  uint32_t start_tick = 0, frames = 0;
  uint32_t requested[kWords] = {};
  int requests = 0;
  uint32_t guest[kWords] = {};
  const void* host[kWords] = {};
  int words = 0;
  bool pages = false;          // the page watch stands in for the breakpoints
  bool said_unaligned = false;
  std::vector<uint32_t> armed;  // threads that carry breakpoints
};
watch_state g_watch;
bool g_said_refused = false;  // once a process

void record_hit(writer* table, uint64_t pc) {
  for (uint32_t i = 0; i < kWriters; i++) {
    uint64_t cur = table[i].pc.load(std::memory_order_acquire);
    if (cur == 0 && table[i].pc.compare_exchange_strong(cur, pc, std::memory_order_acq_rel)) cur = pc;
    if (cur == pc) {
      table[i].count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // A full table drops the hit.
}

// Sets the watched words; an unaligned address watches the word that holds it.
void watch_words(const uint32_t* addrs, int n) {
  g_watch.words = 0;
  for (int i = 0; i < n && i < kWords; i++) {
    uint32_t ea = addrs[i] & ~3u;
    if (ea != addrs[i] && !g_watch.said_unaligned) {
      g_watch.said_unaligned = true;
      std::fprintf(stderr, "[watch] %08X is not word-aligned: watching %08X\n", addrs[i], ea);
    }
    g_watch.guest[i] = ea;
    g_watch.host[i] = vm_base + ea;
    g_watch.words++;
  }
}

// Up to four hexadecimal numbers separated by commas; the first text that is not a
// number ends the list.
int parse_addresses(const char* s, uint32_t* out) {
  int n = 0;
  while (s && n < kWords) {
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && std::isxdigit(static_cast<unsigned char>(s[2]))) s += 2;
    if (!std::isxdigit(static_cast<unsigned char>(*s))) break;
    char* end;
    unsigned long long v = std::strtoull(s, &end, 16);
    if (v > 0xFFFFFFFFull) break;
    out[n++] = uint32_t(v);
    if (*end != ',') break;
    s = end + 1;
  }
  return n;
}

struct arm_job {
  bool arm;
  int count;
  int refused;  // error number of a refusal, else 0
};

void arm_threads(void* arg) {
  auto* job = static_cast<arm_job*>(arg);
  const uint32_t self = host_thread_id();
  if (!job->arm) {
    for (uint32_t tid : g_watch.armed)
      if (host_data_watch_disarm(tid)) job->count++;
    g_watch.armed.clear();
  } else {
    static uint32_t tids[8192];
    const int n = host_thread_list(tids, 8192);
    for (int i = 0; i < n; i++) {
      if (tids[i] == self) continue;
      int err = write_watch_host_arm(tids[i], g_watch.host, g_watch.words);
      if (err == 0) {
        g_watch.armed.push_back(tids[i]);
        job->count++;
      } else if (job->count == 0 && host_data_watch_refusal(err)) {
        job->refused = err;
        break;
      }
    }
  }
  std::fprintf(stderr, "[watch] %s on %d threads\n", job->arm ? "armed" : "disarmed", job->count);
}

// Runs the arm or disarm on a thread of its own, which is the one thread left out.
void run_arm_thread(arm_job* job) {
  if (host_thread* t = host_thread_start(arm_threads, job, 256u << 10, "watch arm")) host_thread_join(t);
}

uint32_t page_of(uint32_t ea) { return ea & ~uint32_t(kHostPage - 1); }

void arm() {
  if (!g_watch.words) return;
  static std::once_flag once;
  std::call_once(once, [] { host_fault_handler_add(write_watch_veh, true); });
  for (auto& table : g_writers)
    for (writer& w : table) {
      w.pc.store(0, std::memory_order_relaxed);
      w.count.store(0, std::memory_order_relaxed);
    }
  arm_job job{true, 0, 0};
  run_arm_thread(&job);
  if (job.refused) {
    if (!g_said_refused) {
      g_said_refused = true;
      std::fprintf(stderr, "[watch] data breakpoints refused (%s)\n", std::strerror(job.refused));
    }
    // The live-draw texture cache resets the same page record: its resets would
    // erase the answer.
    if (vm_write_watch_on() && !frame_clock_live_draw.load(std::memory_order_acquire)) {
      g_watch.pages = true;
      for (int i = 0; i < g_watch.words; i++) vm_write_watch_reset(page_of(g_watch.guest[i]), kHostPage);
    }
  }
  g_watch.phase = kArmed;
  g_watch.armed_at = g_watch.calls;
}

struct watch_file {
  int word;
};
bool fill_watch(FILE* f, void* arg) {
  const int i = static_cast<watch_file*>(arg)->word;
  std::fprintf(f, "# watch %08X: host writers over %u ticks from match tick %u\n", g_watch.guest[i], g_watch.frames,
               g_watch.start_tick);
  if (g_watch.pages) {
    uint32_t page = page_of(g_watch.guest[i]), hit = 0;
    bool written = vm_write_watch_query(page, kHostPage, &hit, 1, false) > 0;
    std::fprintf(f, "# page %08X %s\n", page, written ? "written" : "not written");
    return true;
  }
  const uintptr_t base = host_executable_base();
  for (const writer& w : g_writers[i]) {
    uint64_t pc = w.pc.load(std::memory_order_acquire);
    if (!pc) break;
    std::fprintf(f, "%llX %ld\n", (unsigned long long)(pc - base), long(w.count.load(std::memory_order_relaxed)));
  }
  return true;
}

void finish() {
  arm_job job{false, 0, 0};
  run_arm_thread(&job);
  g_watch.phase = kFinished;
  for (int i = 0; i < g_watch.words; i++) {
    const std::string path = "logs/watch_" + std::to_string(i) + ".txt";
    watch_file wf{i};
    if (!match_write_file(path, fill_watch, &wf)) std::fprintf(stderr, "[watch] cannot write %s\n", path.c_str());
  }
  std::fprintf(stderr, "[watch] results in logs/watch_*.txt\n");
}

void read_switches() {
  g_watch.phase = kWaiting;
  g_watch.frames = env_u32("VESK_WATCH_FRAMES", 6);
  if (write_watch_auto_enabled()) {
    g_watch.phase = kCollecting;
    g_watch.start_tick = 0;
    return;
  }
  const char* list = env_str("VESK_WATCH");
  const char* tick = env_str("VESK_WATCH_TICK");
  if (!list || !tick) {
    g_watch.phase = kOff;
    return;
  }
  g_watch.start_tick = env_u32("VESK_WATCH_TICK", 0);
  uint32_t addrs[kWords];
  watch_words(addrs, parse_addresses(list, addrs));
}
}  // namespace

host_fault_answer write_watch_veh(host_fault* f) {
  if (f->kind != HOST_FAULT_DATA_WATCH || f->watch_index >= uint64_t(kWords)) return HOST_FAULT_CONTINUE;
  record_hit(g_writers[f->watch_index], reinterpret_cast<uintptr_t>(f->pc));
  return HOST_FAULT_HANDLED;
}

int write_watch_auto_enabled() { return env_begins("VESK_WATCH_AUTO", '1') ? 1 : 0; }

void write_watch_request(uint32_t addr) {
  if (!write_watch_auto_enabled() || g_watch.requests >= kWords) return;
  for (int i = 0; i < g_watch.requests; i++)
    if (g_watch.requested[i] == addr) return;
  g_watch.requested[g_watch.requests++] = addr;
  std::fprintf(stderr, "[watch] requested %08X\n", addr);
}

void write_watch_tick(uint32_t match_tick) {
  if (g_watch.phase == kUnread) read_switches();
  const uint32_t c = ++g_watch.calls;
  switch (g_watch.phase) {
    case kWaiting:
      if (match_tick >= g_watch.start_tick) arm();
      break;
    case kArmed:
      if (c - g_watch.armed_at >= g_watch.frames) finish();
      break;
    case kCollecting:
      if (!g_watch.requests) return;
      if (!g_watch.seen_request) {
        g_watch.seen_request = true;
        g_watch.first_request_at = c;
      }
      if (g_watch.requests < kWords && c - g_watch.first_request_at < 16) return;
      watch_words(g_watch.requested, g_watch.requests);
      g_watch.start_tick = match_tick;
      g_watch.phase = kWaiting;
      arm();
      break;
    default:
      break;
  }
}

void write_watch_reset() {
  for (uint32_t tid : g_watch.armed) host_data_watch_disarm(tid);
  g_watch = {};
  g_said_refused = false;
  write_watch_host_arm = host_data_watch_arm;
}
