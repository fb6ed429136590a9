/*
 * Keeps an in-memory table of event keys and writes a text log from it. The first hit of a key
 * takes a slot under the lock and writes a numbered line; later hits normally find that slot
 * without the lock and just add to its counter. Count sections follow a new key or the 1024th
 * event of a run, spaced in time, and a last one is written at exit. The environment is read once,
 * on first use, and while the log is off a hit returns at once.
 */
#include "diag/milestone.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "host/time.h"

namespace {
uint64_t monotonic_s() { return host_tick_ms() / 1000; }
}  // namespace
uint64_t (*milestone_clock_s)() = monotonic_s;

namespace {

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;
constexpr uint32_t kSlots = 2048, kKeyMax = 95;

struct ms_slot {
  std::atomic<uint32_t> state;  // 0 empty, 2 used (stored last, release)
  uint32_t order;
  std::atomic<uint32_t> hits;
  char key[96];
};
static_assert(sizeof(ms_slot) == 108);

struct ms_log {
  ms_slot slots[kSlots];
  uint32_t keys = 0;
  std::atomic<int> enabled{-1};  // -1 not yet read, 0 off, 1 on
  std::FILE* file = nullptr;
  bool ended = false, counted = false, full_told = false;
  uint64_t last_counts_s = 0;
  std::atomic<uint32_t> events{0};
  std::atomic_flag lock = ATOMIC_FLAG_INIT;
} g_ms;

void lock() {
  while (g_ms.lock.test_and_set(std::memory_order_acquire)) __builtin_ia32_pause();
}
void unlock() { g_ms.lock.clear(std::memory_order_release); }

uint32_t slot_of(const char* k, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ uint8_t(k[i])) * 16777619u;
  return h % kSlots;
}

// The test of key[n] makes the lengths equal: without it a hit on "ab" would match a stored "abc".
// n is at most 95, so the index stays inside the 96 bytes.
bool same_key(const ms_slot& s, const char* k, size_t n) { return std::strncmp(s.key, k, n) == 0 && !s.key[n]; }

// Lock held.
void write_counts() {
  // Maps an order number to slot index plus 1, so that 0 can mean no slot; the largest value,
  // 2048, fits 16 bits.
  uint16_t by_order[kSlots + 1] = {};
  for (uint32_t i = 0; i < kSlots; i++)
    if (g_ms.slots[i].state.load(kRelaxed) == 2 && g_ms.slots[i].order <= kSlots) by_order[g_ms.slots[i].order] = uint16_t(i + 1);
  std::fputs("# counts\n", g_ms.file);
  for (uint32_t o = 1; o <= g_ms.keys && o <= kSlots; o++) {
    if (!by_order[o]) continue;
    const ms_slot& s = g_ms.slots[by_order[o] - 1];
    std::fprintf(g_ms.file, "count\t%s\t%s\n", s.key, milestone_bucket(s.hits.load(kRelaxed)));
  }
  std::fflush(g_ms.file);
}

// Lock held: a counts section when none was written yet or 2 s have passed.
void maybe_counts() {
  if (!g_ms.file || g_ms.ended) return;
  uint64_t now = milestone_clock_s();
  if (g_ms.counted && now < g_ms.last_counts_s + 2) return;
  g_ms.counted = true;
  g_ms.last_counts_s = now;
  write_counts();
}

}  // namespace

const char* milestone_bucket(uint32_t h) {
  if (h == 0) return "0";
  if (h == 1) return "1";
  if (h < 10) return "2-9";
  if (h < 100) return "10-99";
  if (h < 1000) return "100-999";
  if (h < 10000) return "1k-9k";
  if (h < 100000) return "10k-99k";
  return "100k+";
}

int milestone_open() {
  int e = g_ms.enabled.load(std::memory_order_acquire);
  if (e >= 0) return e;
  lock();
  if (g_ms.enabled.load(kRelaxed) < 0) {
    const char* path = env_str("PS3_MILESTONE_OUT");
    int on = 0;
    if (path && *path) {
      g_ms.file = std::fopen(path, "w");
      if (g_ms.file) {
        std::fputs("# tarnwheel milestone log v1\n", g_ms.file);
        std::fflush(g_ms.file);
        std::atexit(milestone_atexit);
        on = 1;
      } else {
        std::fprintf(stderr, "[milestone] cannot open %s -- log disabled\n", path);
      }
    }
    // Stored after the file is ready, so a thread that reads 1 with acquire also sees g_ms.file. A
    // failed open stores 0 and is not tried again.
    g_ms.enabled.store(on, std::memory_order_release);
  }
  unlock();
  return g_ms.enabled.load(std::memory_order_acquire);
}

void milestone_hit(const char* k) {
  if (!k || !*k || !milestone_open()) return;
  // Keys are cut to 95 bytes; two that differ only after that count as one.
  const size_t n = strnlen(k, kKeyMax);
  if (g_ms.events.fetch_add(1, kRelaxed) % 1024 == 1023) {
    lock();
    maybe_counts();
    unlock();
  }
  const uint32_t home = slot_of(k, n);
  for (uint32_t i = 0; i < kSlots; i++) {
    ms_slot& s = g_ms.slots[(home + i) % kSlots];
    // Used slots are never emptied, so a gap ends the search: the key was not in the table yet.
    if (s.state.load(std::memory_order_acquire) != 2) break;
    if (same_key(s, k, n)) {
      s.hits.fetch_add(1, kRelaxed);
      return;
    }
  }
  // Probes again from the home slot, since another thread may have added the key between the first
  // search and the lock.
  lock();
  for (uint32_t i = 0; i < kSlots; i++) {
    ms_slot& s = g_ms.slots[(home + i) % kSlots];
    if (s.state.load(kRelaxed) == 2) {
      if (!same_key(s, k, n)) continue;
      s.hits.fetch_add(1, kRelaxed);
      unlock();
      return;
    }
    std::memcpy(s.key, k, n);
    s.key[n] = 0;
    s.order = ++g_ms.keys;
    s.hits.store(1, kRelaxed);
    // Release order publishes the key and its order before the state; the search without the lock
    // compares a key only after reading 2.
    s.state.store(2, std::memory_order_release);
    if (g_ms.file && !g_ms.ended) {
      std::fprintf(g_ms.file, "%u\t%s\n", s.order, s.key);
      std::fflush(g_ms.file);
      maybe_counts();
    }
    unlock();
    return;
  }
  if (!g_ms.full_told) {
    g_ms.full_told = true;
    std::fprintf(stderr, "[milestone] table full at %u keys -- dropping this key and later ones; raise MS_CAP\n",
                 kSlots);
  }
  unlock();
}

void milestone_vhit(const char* fmt, va_list ap) {
  if (!milestone_open()) return;
  char key[96];
  std::vsnprintf(key, sizeof key, fmt, ap);
  milestone_hit(key);
}

void milestone_atexit() {
  if (g_ms.enabled.load(std::memory_order_acquire) != 1) return;
  lock();
  if (g_ms.file && !g_ms.ended) {
    // Hits after this still count in memory but write nothing.
    g_ms.ended = true;
    write_counts();
    std::fputs("# end\n", g_ms.file);
    std::fclose(g_ms.file);
    g_ms.file = nullptr;
  }
  unlock();
}
