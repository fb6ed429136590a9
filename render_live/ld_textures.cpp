// The texture cache and the guest write watch.
#include "render_live/ld_textures.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/env.h"
#include "core/report.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "core/write_watch.h"
#include "host/sync.h"
#include "host/gpu.h"
#include "host/time.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_programs.h"
#include "render_live/ld_texture_formats.h"
#include "render_live/live_draw.h"

// Keeps GPU copies of guest textures and decides, at most once a frame per entry, whether a copy
// still matches guest memory. A bind looks its key up in hash chains. On a hit it harvests written
// pages into a table of page generations, and it hashes the guest bytes only if a page is newer
// than the entry or enough checks have been skipped. A changed hash leads to a new decode in the
// same slot. The harvest has to come before the hash, so that a write landing in between is
// stamped newer and caught by a later check.
LdTextureEntry ld_texture_cache[kLdTextureEntries];
uint32_t ld_texture_cache_count = 0;
LdTextureStats ld_texture_stats;
std::atomic<bool> ld_ww_test_fail_harvest{false};

namespace {

// ---- the write watch ----------------------------------------------------------------

constexpr uint64_t kWwPageBytes = 0x1000;
// 4 GiB + 64 KiB over 4 KiB pages is 1048576 + 16 entries, so a page number taken from any 32-bit
// guest address stays inside the table.
constexpr uint64_t kWwPages = 1048592;  // the 4 GiB + 64 KiB reservation
constexpr uint64_t kWwChunk = 64ull << 20;
// 64 MiB / 4 KiB = 16384, so one query's result fits even when every page of the chunk was
// written. Change it together with kWwChunk.
constexpr uint32_t kWwScratch = 16384;  // one 64 MiB chunk's pages
constexpr uint32_t kWwGranule = 0x10000, kWwWalkEnd = 0x40000000, kWwMaxRegions = 128;
enum : int { kSwitchUnread = -1, kSwitchOff = 0, kSwitchOn = 1 };

// One stamp per guest page: the generation of the last harvest that found it written, 0 if none
// has. Stamps are written under g_ww_lock but read without it, hence the atomics.
std::atomic<uint32_t>* g_page_gen = nullptr;
// Starts at 1 because harvests return this number and 0 is their failure answer.
std::atomic<uint32_t> g_generation{1};
std::atomic<int> g_switch{kSwitchUnread};
// Shared by all harvests, so it may only be touched while g_ww_lock is held.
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
    // Rounds down to the granule: with at = 0x10000 and skip = 0x3000, the first committed byte is
    // 0x13000 and the region starts at 0x10000.
    uint32_t start = uint32_t(at + skip) & ~(kWwGranule - 1);
    if (start < at) start = at;
    uint32_t end = start;
    while (end < kWwWalkEnd && guest_is_committed(end, kWwGranule)) end += kWwGranule;
    // Without this the region would be empty and at would not advance, so the loop would find the
    // same granule again until the output was full.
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
  // Stored before the probe, so a caller arriving meanwhile gets 0 and takes the hashing path
  // instead of waiting. It also settles the answer for each early exit below.
  g_switch.store(kSwitchOff, std::memory_order_release);
  if (env_begins("LD_TEX_WRITE_WATCH", '0') || !vm_base) {
    std::fprintf(stderr, "[ww] texture write watch: off (%s)\n", vm_base ? "LD_TEX_WRITE_WATCH=0" : "no vm_base");
    return 0;
  }
  uint32_t probe[16];
  // 0x10000 bytes are 16 pages, which is the size of probe. Only the sign of the result matters
  // here.
  bool ok = vm_write_watch_query(0x10000, 0x10000, probe, 16, false) >= 0;
  // The trailing () zeroes the stamps, which marks each page as never written. A failed allocation
  // leaves the watch off instead of throwing.
  if (ok && !g_page_gen) g_page_gen = new (std::nothrow) std::atomic<uint32_t>[kWwPages]();
  ok = ok && g_page_gen;
  std::fprintf(stderr, "[ww] texture write watch: %s\n",
               ok ? "on (re-hash only written textures; LD_TEX_WRITE_WATCH=0 = hash every frame)"
                  : "off (guest memory not reserved with MEM_WRITE_WATCH)");
  // The table is published before the switch turns on.
  if (ok) g_switch.store(kSwitchOn, std::memory_order_release);
  return ok;
}

// Widens the span to whole pages, queries it in 64 MiB chunks and stamps each page reported
// written with the current generation. For example, offset 0x12345 with length 0x100 becomes
// 0x12000 to 0x13000, a single page. It depends on the table, not on the switch. Spans outside the
// reservation return 0, which callers treat as "not known".
uint32_t ld_write_watch_range(const void* host, uint64_t length) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(host), base = reinterpret_cast<uintptr_t>(vm_base);
  if (!length || !vm_base || !g_page_gen || p < base) return 0;
  const uint64_t start = uint64_t(p - base);
  // Compares length with the room left after start, because start + length could wrap around.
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
    // Pages stamped from earlier chunks keep their stamps. The 0 tells the caller that it can't
    // rely on the span as a whole.
    if (n < 0) {
      g_harvest_failures.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    // The generation steps once per call, and only when something was written. A quiet harvest
    // returns the old number, and all chunks of one call share one stamp.
    if (n > 0 && !stepped) {
      g_generation.fetch_add(1, std::memory_order_relaxed);
      stepped = true;
    }
    const uint32_t gen = g_generation.load(std::memory_order_relaxed);
    for (int64_t i = 0; i < n; i++) g_page_gen[g_scratch[i] / kWwPageBytes].store(gen, std::memory_order_relaxed);
  }
  return g_generation.load(std::memory_order_relaxed);
}

// Harvests region by region and gives up at the first failure. Each region with writes steps the
// generation, so the last result is also the highest and can serve as the upto of
// ld_write_watch_list. It doesn't probe: until ld_tex_write_watch_enabled has turned the switch
// on, the answer is 0.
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

// Lists guest page addresses, in ascending order, whose stamp lies in (since, upto]. With since =
// 5 and upto = 7, stamps 6 and 7 are listed and 5 is not, so passing the previous upto as the next
// since repeats nothing. It harvests nothing itself, and a result equal to capacity may have been
// cut short.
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

// The first call only starts the clock; later calls print once five seconds have passed. Checks
// and skipped hashes then restart from 0, while misses and failures stay running totals.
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

// Returns the generation to 1, not 0, so that a first harvest after the reset can't look like a
// failure.
void ld_write_watch_test_reset() {
  std::unique_lock<host_shared_lock> g(g_ww_lock);
  g_switch.store(kSwitchUnread, std::memory_order_release);
  delete[] g_page_gen;
  g_page_gen = nullptr;
  g_generation.store(1, std::memory_order_relaxed);
  g_harvest_failures.store(0, std::memory_order_relaxed);
}

// ---- the texture cache ------------------------------------------------------------

namespace {

// Number of checks in a row that may skip the hash on the watch's word. The next one hashes
// anyway, as a test of the watch.
constexpr uint32_t kTrustedChecks = 128;
uint64_t g_clock = 0;
uint32_t g_refreshes = 0;
uint64_t g_full_misses = 0;

// Compares just the eight fields that describe the texture; the others are cache state. bucket_of
// must draw on these same fields, or equal keys could land in different buckets.
bool same_key(const LdTextureEntry& e, const LdTextureEntry& k) {
  return e.location == k.location && e.offset == k.offset && e.format == k.format && e.width == k.width &&
         e.height == k.height && e.pitch == k.pitch && e.remap == k.remap && e.cubemap == k.cubemap;
}

// Thins out repeated log lines: counts 1 to 16 pass, then 32, 64, 128 and so on.
bool power_or_small(uint64_t n) { return n <= 16 || !(n & (n - 1)); }

// The entries by key: bucket chains of entry + 1 (0 ends a chain), so a bind finds
// its entry without walking the cache.
constexpr uint32_t kBuckets = 2048;
uint16_t g_bucket[kBuckets];
uint16_t g_chain[kLdTextureEntries];

uint32_t bucket_of(const LdTextureEntry& k) {
  uint32_t h = k.offset ^ (k.location << 31) ^ (k.format << 24) ^ (k.width * 0x9E37u) ^ (k.height * 0x85EBu);
  h ^= k.pitch * 0xC2B2u ^ k.remap * 0x27D4u ^ k.cubemap;
  // Shifting by 21 leaves 11 bits, 0 to 2047, which matches kBuckets. Change the two together.
  return (h * 0x9E3779B1u) >> 21;
}

// Returns the entry's index, or ld_texture_cache_count when the key is absent, so callers test the
// result against the count.
uint32_t find_entry(const LdTextureEntry& k) {
  for (uint32_t i = g_bucket[bucket_of(k)]; i; i = g_chain[i - 1])
    if (same_key(ld_texture_cache[i - 1], k)) return i - 1;
  return ld_texture_cache_count;
}

// Puts the slot at the head of its chain. The key must already be in the slot, since the bucket is
// computed from it.
void link_entry(uint32_t slot) {
  uint16_t& head = g_bucket[bucket_of(ld_texture_cache[slot])];
  g_chain[slot] = head;
  head = uint16_t(slot + 1);
}

// Walks the links themselves rather than the entries, so removing the head and removing from
// mid-chain are the same store. It must run while the slot still holds its old key.
void unlink_entry(uint32_t slot) {
  for (uint16_t* at = &g_bucket[bucket_of(ld_texture_cache[slot])]; *at; at = &g_chain[*at - 1])
    if (*at == slot + 1) {
      *at = g_chain[slot];
      return;
    }
}

// The texture's guest span harvested into the page generations; its host range.
uint32_t harvest(const RsxTextureInfo* d, const uint8_t** host, uint32_t* size) {
  *host = nullptr;
  *size = texture_byte_size(d);
  // A 0 from here or from the range call makes the caller hash the bytes.
  if (!*size || !ld.resolver) return 0;
  *host = static_cast<const uint8_t*>(ld_resolve(d->in_main, d->offset, *size));
  return *host ? ld_write_watch_range(*host, *size) : 0;
}

// Every page of the span carries a generation no newer than the entry's.
bool unchanged_since(const uint8_t* host, uint32_t size, uint32_t generation) {
  // Needs a span that harvest has just accepted: a size of 0 would wrap in size - 1, and the page
  // numbers index the table unchecked.
  const uint64_t first = uint64_t(host - vm_base) / kWwPageBytes, last = (uint64_t(host - vm_base) + size - 1) / kWwPageBytes;
  for (uint64_t p = first; p <= last; p++)
    if (g_page_gen[p].load(std::memory_order_acquire) > generation) return false;
  return true;
}

// With LD_TEX_RACE set, hashes the bytes a second time; a different result means that they changed
// between the two reads.
void race_check(const RsxTextureInfo* d, uint64_t h) {
  static const env_cached<int> on{[] { return env_set("LD_TEX_RACE") ? 1 : 0; }};
  if (!on.get()) return;
  static uint64_t reads = 0, torn = 0;
  uint32_t readable = 0;
  if (texture_source_hash(d, &readable) != h) torn++;
  if (++reads % 256 == 0)
    std::fprintf(stderr, "[tex-race] src=%u:0x%08X %ux%u  torn %llu/%llu reads (%.1f%%)\n", d->in_main, d->offset,
                 d->width, d->height, static_cast<unsigned long long>(torn), static_cast<unsigned long long>(reads),
                 100.0 * double(torn) / double(reads));
}

// Must be called before content_hash is updated, because it counts changes against the stored
// value.
void fb_debug(const RsxTextureInfo* d, const LdTextureEntry& e, uint32_t readable, uint64_t h) {
  static const env_cached<int> on{[] { return env_set("LD_FBDBG") ? 1 : 0; }};
  if (!on.get() || !d->in_main || d->offset != 0x400000) return;
  static uint64_t checks = 0, unreadable = 0, changed = 0;
  checks++;
  if (!readable) unreadable++;
  else if (h != e.content_hash) changed++;
  if (checks <= 3 || checks % 64 == 0)
    std::fprintf(stderr, "[fbdbg] ps1fb checks=%llu unreadable=%llu changed=%llu span=%u %ux%u pitch=%u\n",
                 static_cast<unsigned long long>(checks), static_cast<unsigned long long>(unreadable),
                 static_cast<unsigned long long>(changed), texture_byte_size(d), d->width, d->height, d->pitch);
}

// Stamps the entry as most recently used and turns its index into a view slot: entry 5 gives 134.
// An entry without a texture gives 0, the default texture.
uint32_t answer(LdTextureEntry& e, uint32_t slot) {
  e.lru_stamp = ++g_clock;
  return e.texture ? kLdTextureSlotBase + slot : 0;
}

}  // namespace

uint32_t texture_cache_bind(const RsxTextureInfo* d) {
  static const env_cached<int> no_refresh{[] { return env_set("RSX_NO_TEX_REFRESH") ? 1 : 0; }};
  LdTextureEntry key{};
  key.location = d->in_main, key.offset = d->offset, key.format = d->format, key.width = d->width;
  key.height = d->height, key.pitch = d->pitch, key.remap = d->control1 & 0xFFFF, key.cubemap = d->cube_map;
  const uint32_t i = find_entry(key);
  if (i < ld_texture_cache_count) {
    LdTextureEntry& e = ld_texture_cache[i];
    // An entry whose decode failed is answered here without another attempt, for as long as it
    // stays in the cache.
    if (no_refresh.get() || !e.texture || e.check_frame == ld_frame_counter) return answer(e, i);
    // One comparison with guest memory a frame.
    uint32_t gen = 0;
    const uint8_t* host = nullptr;
    uint32_t size = 0;
    if (ld_tex_write_watch_enabled()) {
      gen = harvest(d, &host, &size);
      ld_texture_stats.checks++;
      ld_ww_stats_report();
    }
    bool verification = false;
    // Both generations must be nonzero: gen shows that this harvest worked, and the entry's own
    // shows that its bytes were once hashed after a good one.
    if (gen && e.ww_generation && unchanged_since(host, size, e.ww_generation)) {
      if (e.skip_count < kTrustedChecks) {
        e.skip_count++;
        ld_texture_stats.skipped_hash++;
        e.check_frame = ld_frame_counter;
        return answer(e, i);
      }
      verification = true;
    }
    e.skip_count = 0;
    uint32_t readable = 0;
    const uint64_t h = texture_source_hash(d, &readable);
    ld_texture_stats.hashes++;
    if (readable) race_check(d, h);
    fb_debug(d, e, readable, h);
    e.check_frame = ld_frame_counter;
    // After a failed harvest the older generation stays, so pages stamped since then still count
    // as newer.
    if (gen) e.ww_generation = gen;
    // Unreadable bytes leave the present texture in use.
    if (readable && h != e.content_hash) {
      // The watch saw no write and yet the hash differs, so this counts as a miss of the watch.
      if (verification) {
        static report_cap cap{32};
        ld_texture_stats.ww_misses++;
        if (cap.take())
          std::fprintf(stderr, "[ww-miss] n=%llu frame=%u src=%u:0x%08X fmt=0x%02X %ux%u\n",
                       static_cast<unsigned long long>(ld_texture_stats.ww_misses), ld_frame_counter, d->in_main,
                       d->offset, d->format, d->width, d->height);
      }
      // The new texture takes over the same slot, so the view number already handed out stays the
      // same. If the decode fails, the old texture and its hash remain.
      if (GpuResource* fresh = texture_decode(d, key.remap)) {
        ld_defer_release(e.texture);
        e.texture = fresh;
        e.content_hash = h;
        ld_texture_srv(i, &e);
        ld_texture_stats.refreshes++;
        uint32_t n = ++g_refreshes;
        if (n <= 64 || n % 256 == 0)
          std::fprintf(stderr, "[tex-refresh] n=%u frame=%u unit-src=%u:0x%08X fmt=0x%02X %ux%u\n", n,
                       ld_frame_counter, d->in_main, d->offset, d->format, d->width, d->height);
      }
    }
    return answer(e, i);
  }
  // A miss: the next slot, or the least recently used one.
  uint32_t slot = ld_texture_cache_count;
  const bool evict = slot >= kLdTextureEntries;
  if (evict) {
    slot = 0;
    // Scans the whole cache for the smallest stamp; this happens only on a miss with the cache
    // full.
    for (uint32_t k = 1; k < kLdTextureEntries; k++)
      if (ld_texture_cache[k].lru_stamp < ld_texture_cache[slot].lru_stamp) slot = k;
    ld_texture_stats.evictions++;
    ld_texture_stats.full++;
    if (power_or_small(++g_full_misses))
      std::fprintf(stderr, "[texture-cache] FULL cap=%u lru-evictions=%llu\n", kLdTextureEntries,
                   static_cast<unsigned long long>(ld_texture_stats.evictions));
  }
  ++g_clock;
  uint32_t gen = 0;
  if (ld_tex_write_watch_enabled()) {
    const uint8_t* host = nullptr;
    uint32_t size = 0;
    // Harvested before the hash and the decode, as on a hit, so the stored generation is never
    // newer than the bytes read.
    gen = harvest(d, &host, &size);
  }
  uint32_t readable = 0;
  const uint64_t h = texture_source_hash(d, &readable);
  GpuResource* tex = texture_decode(d, key.remap);
  // A failed key takes a new slot so that it keeps answering 0; an evicted victim
  // stays as it was.
  if (tex || !evict) {
    LdTextureEntry& e = ld_texture_cache[slot];
    ld_defer_release(e.texture);
    // Has to come before the key is overwritten, because the old key names the chain to leave.
    // link_entry follows once the new key is in place.
    if (evict) unlink_entry(slot);
    // Copying the key also zeroes the remaining state, including skip_count.
    e = key;
    e.texture = tex;
    e.content_hash = h;
    e.check_frame = ld_frame_counter;
    e.lru_stamp = g_clock;
    e.ww_generation = gen;
    if (!evict) ld_texture_cache_count++;
    link_entry(slot);
  }
  if (tex) {
    ld_texture_srv(slot, &ld_texture_cache[slot]);
    return kLdTextureSlotBase + slot;
  }
  const uint64_t n = ++ld_texture_stats.decode_failures;
  if (power_or_small(n))
    std::fprintf(stderr, "[texture-cache] decode failed n=%llu src=%u:0x%08X fmt=0x%02X %ux%u pitch=%u\n",
                 static_cast<unsigned long long>(n), d->in_main, d->offset, d->format, d->width, d->height, d->pitch);
  return 0;
}

void ld_texture_cache_reset() {
  for (uint32_t i = 0; i < ld_texture_cache_count; i++)
    ld_defer_release(ld_texture_cache[i].texture);  // the open list may still copy into it
  // Clearing the entries also clears their LRU stamps, which lets g_clock restart at 0. The
  // switch, page generations and harvest failure counter are left alone.
  std::memset(ld_texture_cache, 0, sizeof ld_texture_cache);
  std::memset(g_bucket, 0, sizeof g_bucket);
  std::memset(g_chain, 0, sizeof g_chain);
  ld_texture_cache_count = 0;
  g_clock = 0;
  g_refreshes = 0;
  g_full_misses = 0;
  ld_texture_stats = {};
}
