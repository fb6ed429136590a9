// The texture cache and the guest write watch.
#include "render_live/ld_textures.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "core/write_watch.h"
#include "host/sync.h"
#include "host/time.h"
#include "render_live/live_draw.h"

LdTextureEntry ld_texture_cache[kLdTextureEntries];
uint32_t ld_texture_cache_count = 0;
LdTextureStats ld_texture_stats;
std::atomic<bool> ld_ww_test_fail_harvest{false};

namespace {

// ---- the write watch ----------------------------------------------------------------

constexpr uint64_t kWwPageBytes = 0x1000;
constexpr uint64_t kWwPages = 1048592;  // the 4 GiB + 64 KiB reservation
constexpr uint64_t kWwChunk = 64ull << 20;
constexpr uint32_t kWwScratch = 16384;  // one 64 MiB chunk's pages
constexpr uint32_t kWwGranule = 0x10000, kWwWalkEnd = 0x40000000, kWwMaxRegions = 128;
enum : int { kSwitchUnread = -1, kSwitchOff = 0, kSwitchOn = 1 };

std::atomic<uint32_t>* g_page_gen = nullptr;
std::atomic<uint32_t> g_generation{1};
std::atomic<int> g_switch{kSwitchUnread};
uint32_t g_scratch[kWwScratch];
host_shared_lock g_ww_lock;  // taken exclusively by every harvest
std::atomic<uint64_t> g_harvest_failures{0};

struct Region {
  uint32_t start, end;
};

// The committed runs of 64 KiB granules from 64 KiB up to 1 GiB, in ascending order.
uint32_t committed_regions(Region* out) {
  uint32_t n = 0, at = kWwGranule;
  while (at < kWwWalkEnd && n < kWwMaxRegions) {
    uint64_t skip = guest_first_committed(at, kWwWalkEnd - at);
    if (skip >= kWwWalkEnd - at) break;
    uint32_t start = uint32_t(at + skip) & ~(kWwGranule - 1);
    if (start < at) start = at;
    uint32_t end = start;
    while (end < kWwWalkEnd && guest_is_committed(end, kWwGranule)) end += kWwGranule;
    if (end == start) end = start + kWwGranule;  // a granule committed only in part
    out[n++] = {start, end};
    at = end;
  }
  return n;
}

bool table_ready() { return g_switch.load(std::memory_order_acquire) == kSwitchOn && g_page_gen; }

}  // namespace

int ld_tex_write_watch_enabled() {
  int s = g_switch.load(std::memory_order_acquire);
  if (s != kSwitchUnread) return s == kSwitchOn;
  g_switch.store(kSwitchOff, std::memory_order_release);
  if (env_begins("LD_TEX_WRITE_WATCH", '0') || !vm_base) {
    std::fprintf(stderr, "[ww] texture write watch: off (%s)\n", vm_base ? "LD_TEX_WRITE_WATCH=0" : "no vm_base");
    return 0;
  }
  uint32_t probe[16];
  bool ok = vm_write_watch_query(0x10000, 0x10000, probe, 16, false) >= 0;
  if (ok && !g_page_gen) g_page_gen = new (std::nothrow) std::atomic<uint32_t>[kWwPages]();
  ok = ok && g_page_gen;
  std::fprintf(stderr, "[ww] texture write watch: %s\n",
               ok ? "on (re-hash only written textures; LD_TEX_WRITE_WATCH=0 = hash every frame)"
                  : "off (guest memory not reserved with MEM_WRITE_WATCH)");
  // The table is published before the switch turns on.
  if (ok) g_switch.store(kSwitchOn, std::memory_order_release);
  return ok;
}

uint32_t ld_write_watch_range(const void* host, uint64_t length) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(host), base = reinterpret_cast<uintptr_t>(vm_base);
  if (!length || !vm_base || !g_page_gen || p < base) return 0;
  const uint64_t start = uint64_t(p - base);
  if (start > kWwPages * kWwPageBytes || length > kWwPages * kWwPageBytes - start) return 0;
  const uint64_t first = start & ~(kWwPageBytes - 1);
  const uint64_t end = (start + length + kWwPageBytes - 1) & ~(kWwPageBytes - 1);
  std::unique_lock<host_shared_lock> g(g_ww_lock);
  bool stepped = false;
  for (uint64_t at = first; at < end; at += kWwChunk) {
    // Pages past 4 GiB are the reservation's tail, which never takes writes.
    if (at > 0xFFFFFFFFull) break;
    const uint64_t len = end - at < kWwChunk ? end - at : kWwChunk;
    int64_t n = ld_ww_test_fail_harvest.load(std::memory_order_relaxed)
                    ? -1
                    : vm_write_watch_query(uint32_t(at), len, g_scratch, kWwScratch, true);
    if (n < 0) {
      g_harvest_failures.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    if (n > 0 && !stepped) {
      g_generation.fetch_add(1, std::memory_order_relaxed);
      stepped = true;
    }
    const uint32_t gen = g_generation.load(std::memory_order_relaxed);
    for (int64_t i = 0; i < n; i++) g_page_gen[g_scratch[i] / kWwPageBytes].store(gen, std::memory_order_relaxed);
  }
  return g_generation.load(std::memory_order_relaxed);
}

uint32_t ld_write_watch_poll() {
  if (g_switch.load(std::memory_order_acquire) != kSwitchOn) return 0;
  Region regions[kWwMaxRegions];
  uint32_t n = committed_regions(regions);
  if (!n) return g_generation.load(std::memory_order_acquire);
  uint32_t last = 0;
  for (uint32_t i = 0; i < n; i++) {
    last = ld_write_watch_range(vm_base + regions[i].start, regions[i].end - regions[i].start);
    if (!last) return 0;
  }
  return last;
}

uint32_t ld_write_watch_list(uint32_t since, uint32_t upto, uint32_t* out, uint32_t capacity) {
  if (!table_ready()) return 0;
  Region regions[kWwMaxRegions];
  uint32_t n = committed_regions(regions);
  if (!n || !capacity || !out) return 0;
  uint32_t written = 0;
  for (uint32_t i = 0; i < n && written < capacity; i++)
    for (uint64_t page = regions[i].start; page < regions[i].end && written < capacity; page += kWwPageBytes) {
      uint32_t g = g_page_gen[page / kWwPageBytes].load(std::memory_order_acquire);
      if (since < g && g <= upto) out[written++] = uint32_t(page);
    }
  return written;
}

uint64_t ld_ww_harvest_failures() { return g_harvest_failures.load(std::memory_order_relaxed); }

uint32_t ld_write_watch_page_generation(uint32_t ea) {
  return table_ready() ? g_page_gen[ea / kWwPageBytes].load(std::memory_order_acquire) : 0;
}

void ld_ww_stats_report() {
  static int64_t since = 0;
  int64_t now = host_perf_counter();
  if (!since) {
    since = now;
    return;
  }
  if (now - since < 5 * host_perf_frequency()) return;
  since = now;
  LdTextureStats& s = ld_texture_stats;
  s.harvest_failures = g_harvest_failures.load(std::memory_order_relaxed);
  std::fprintf(stderr, "[ww] last 5 s: texture checks=%llu skipped-hash=%llu misses=%llu fails=%llu\n",
               static_cast<unsigned long long>(s.checks), static_cast<unsigned long long>(s.skipped_hash),
               static_cast<unsigned long long>(s.ww_misses), static_cast<unsigned long long>(s.harvest_failures));
  s.checks = s.skipped_hash = 0;
}

void ld_write_watch_test_reset() {
  std::unique_lock<host_shared_lock> g(g_ww_lock);
  g_switch.store(kSwitchUnread, std::memory_order_release);
  delete[] g_page_gen;
  g_page_gen = nullptr;
  g_generation.store(1, std::memory_order_relaxed);
  g_harvest_failures.store(0, std::memory_order_relaxed);
}
