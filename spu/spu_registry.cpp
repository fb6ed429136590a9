/*
 * Maps local-store addresses and program fingerprints to host functions, and answers the SPU
 * dispatcher's question of which function runs at an address. Registration appends rows to fixed
 * tables; a dispatch tries a per-thread cache, then resolves through the context's bound regions
 * or its image, then walks a hash chain of rows. Both per-thread caches stamp their entries with
 * the row count, so a new registration makes older entries miss. The image set by
 * spu_fn_set_current_image tags the functions registered after it, so it has to be set first. ELF
 * helpers measure and load SPU programs, and task regions keep byte copies against which loaded
 * code is checked before it may run.
 */
#include "spu/spu_registry.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/env.h"
#include "host/sync.h"
#include "spu/spu_thread_state.h"

namespace {
struct fn_row {
  uint32_t lsa;
  int32_t image;
  spu_fn fn;
};
constexpr uint32_t kChains = 0x20000;

fn_row g_rows[SPU_FN_REGISTRY_MAX];
// Links and chain heads hold a row index plus one, so that 0 can mean the end of a chain and
// zeroed tables are empty.
uint32_t g_row_next[SPU_FN_REGISTRY_MAX];
uint32_t g_chain_head[kChains];
uint32_t g_chain_tail[kChains];
uint32_t g_row_count;
int32_t g_current_image;
bool g_full_reported;

struct cross_triple {
  uint32_t lsa;
  int32_t requested, serving;
};
// Written from several SPU threads at run time, so a small lock keeps the triples whole.
std::mutex g_cross_lock;
cross_triple g_cross[64];
uint32_t g_cross_count;

struct workload_row {
  uint64_t fp;
  spu_fn fn;
  int32_t image;
  const char* name;
};
workload_row g_workloads[kSpuWorkloadMax];
uint32_t g_workload_count;

struct memo_entry {
  const void* data;
  size_t n;
  uint64_t quick;
  uint64_t fp;
};
std::mutex g_memo_lock;
memo_entry g_memo[8];
uint32_t g_memo_counter;

host_spinlock g_miss_lock;
uint64_t g_miss[64];
uint32_t g_miss_count;

spu_task_region_row g_regions[kSpuTaskRegionMax];
uint32_t g_region_count;
// The used byte is separate from the value so that a source of 0 can be stored like any other.
struct source_slot {
  uint8_t used;
  uint32_t source;
};
source_slot g_sources[512];

std::atomic<uint32_t> g_serial_counter{0};
std::atomic<uint64_t> g_dc_hits{0}, g_dc_misses{0}, g_dc_mismatches{0};
int g_dc_mode = -1;  // 0 off, 1 on, 2 shadow

// The multiplier is odd, so it permutes the 2^17 chain numbers: two different word addresses below
// 0x80000 never share a chain. A chain then holds just the rows that different images register at
// one address.
inline uint32_t chain_of(uint32_t lsa) { return ((lsa >> 2) * 96689u) & (kChains - 1); }

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

bool elf_header_ok(const uint8_t* elf, size_t size) {
  // Accepts a 32-bit (class 1), big-endian (data 2) ELF whose 52-byte header is complete; the
  // header fields read later all lie within those bytes.
  return elf && size >= 52 && elf[0] == 0x7F && elf[1] == 'E' && elf[2] == 'L' && elf[3] == 'F' && elf[4] == 1 &&
         elf[5] == 2;
}

int dcache_mode() {
  int m = __atomic_load_n(&g_dc_mode, __ATOMIC_RELAXED);
  if (m < 0) {
    const char* v = env_str("SPU_DISPATCH_CACHE");
    // The cache is on by default, and an unknown setting leaves it on.
    m = 1;
    if (v && (!std::strcmp(v, "0") || !std::strcmp(v, "off"))) m = 0;
    else if (v && !std::strcmp(v, "shadow")) m = 2;
    __atomic_store_n(&g_dc_mode, m, __ATOMIC_RELAXED);
  }
  return m;
}

void dcache_stats_due() {
  uint64_t sum = g_dc_hits.load(std::memory_order_relaxed) + g_dc_misses.load(std::memory_order_relaxed);
  // Prints when the running total is a multiple of 2^24. The counters move only in shadow mode, so
  // the other modes print nothing.
  if (sum && (sum & ((uint64_t(1) << 24) - 1)) == 0)
    std::fprintf(stderr, "[spu-dcache] hits=%llu misses=%llu shadow_mismatches=%llu\n",
                 (unsigned long long)g_dc_hits.load(), (unsigned long long)g_dc_misses.load(),
                 (unsigned long long)g_dc_mismatches.load());
}

spu_fn cached_lookup(uint32_t lsa, int32_t image) {
  spu_thread_state* s = spu_ts();
  spu_lookup_entry& e = s->lookup[((lsa >> 2) ^ (uint32_t(image) * 433u)) & 0x1FF];
  // The stamp is the row count plus one, so a zeroed entry, with stamp 0, cannot match even for
  // address 0 and image 0. Null answers are cached too, until another function is registered.
  uint32_t count1 = g_row_count + 1;
  if (e.count1 == count1 && e.lsa == lsa && e.image == image) return e.fn;
  spu_fn f = spu_fn_lookup(lsa, image);
  e = {lsa, count1, image, f};
  return f;
}

bool inside_region_slot(const spu_context* ctx, uint32_t lsa) {
  for (const spu_ls_region& r : ctx->ls_regions)
    if (r.image_id != 0 && r.start <= lsa && lsa - r.start < r.size) return true;
  return false;
}
}  // namespace

// Registration.

void spu_fn_set_current_image(int32_t id) { g_current_image = id; }

void spu_fn_register(uint32_t lsa, spu_fn fn) {
  if (g_row_count >= SPU_FN_REGISTRY_MAX) {
    if (!g_full_reported) {
      g_full_reported = true;
      std::fprintf(stderr,
                   "[spu] FATAL: SPU function registry full at %u entries (SPU_FN_REGISTRY_MAX=%u) -- image %d "
                   "function 0x%05X and all later registrations DROPPED. Raise SPU_FN_REGISTRY_MAX.\n",
                   g_row_count, SPU_FN_REGISTRY_MAX, g_current_image, lsa);
      std::fflush(stderr);
    }
    return;
  }
  uint32_t i = g_row_count;
  g_rows[i] = {lsa, g_current_image, fn};
  g_row_next[i] = 0;
  uint32_t c = chain_of(lsa);
  // New rows go to the tail, so a chain keeps registration order, on which spu_fn_lookup and
  // earliest_row depend. Row 0 is linked as 1.
  if (g_chain_tail[c]) g_row_next[g_chain_tail[c] - 1] = i + 1;
  else g_chain_head[c] = i + 1;
  g_chain_tail[c] = i + 1;
  // The count is published last, with release order, so a reader that acquires it through
  // spu_fn_registry_count finds the rows below it filled in.
  __atomic_store_n(&g_row_count, i + 1, __ATOMIC_RELEASE);
}

void spu_workload_register(uint64_t fp, spu_fn fn, int32_t image, const char* name) {
  if (!fn) return;
  // Registering a known fingerprint again replaces its function, image and name in place, which
  // works even when the table is full. The name pointer is kept, not copied, so the string must
  // outlive the registry.
  for (uint32_t i = 0; i < g_workload_count; i++)
    if (g_workloads[i].fp == fp) {
      g_workloads[i].fn = fn;
      g_workloads[i].image = image;
      g_workloads[i].name = name;
      return;
    }
  if (g_workload_count >= kSpuWorkloadMax) {
    std::fprintf(stderr, "[spu_workload] registry full (%u); dropping '%s'\n", kSpuWorkloadMax, name ? name : "?");
    return;
  }
  g_workloads[g_workload_count] = {fp, fn, image, name};
  __atomic_store_n(&g_workload_count, g_workload_count + 1, __ATOMIC_RELEASE);
}

// Queries.

spu_fn spu_fn_lookup(uint32_t lsa, int32_t image) {
  const fn_row* hit = nullptr;
  for (uint32_t link = g_chain_head[chain_of(lsa)]; link; link = g_row_next[link - 1]) {
    const fn_row& r = g_rows[link - 1];
    if (r.lsa != lsa) continue;
    // Image 0 is a wildcard on both sides: a request for 0 takes any row, and a row of image 0
    // serves any request. The first fit in registration order wins, even if an exact image match
    // comes later in the chain.
    if (image == 0 || r.image == image || r.image == 0) {
      hit = &r;
      break;
    }
  }
  if (!hit) return nullptr;
  // A hit from a different image is still returned; the mismatch is only reported, normally once
  // per address, requested image and serving image. After 64 stored triples new ones are printed
  // but no longer remembered.
  if (hit->image != image) {
    bool report;
    {
      std::lock_guard<std::mutex> g(g_cross_lock);
      report = true;
      for (uint32_t i = 0; i < g_cross_count; i++)
        if (g_cross[i].lsa == lsa && g_cross[i].requested == image && g_cross[i].serving == hit->image) {
          report = false;
          break;
        }
      if (report && g_cross_count < 64) g_cross[g_cross_count++] = {lsa, image, hit->image};
    }
    if (report)
      std::fprintf(stderr,
                   "[spu] CROSS-IMAGE dispatch: LS 0x%05X requested by image %d, served by image %d's function "
                   "(id-0 wildcard). If this job was loaded at a runtime-chosen base, it may be running the WRONG "
                   "program.\n",
                   lsa, image, hit->image);
  }
  return hit->fn;
}

// Ignores the image: where several images share an address, the one registered first answers.
static const fn_row* earliest_row(uint32_t lsa) {
  for (uint32_t link = g_chain_head[chain_of(lsa)]; link; link = g_row_next[link - 1])
    if (g_rows[link - 1].lsa == lsa) return &g_rows[link - 1];
  return nullptr;
}
int32_t spu_fn_image_of(uint32_t lsa) {
  const fn_row* r = earliest_row(lsa);
  return r ? r->image : -1;
}
bool spu_fn_is_registered(uint32_t lsa) {
  const fn_row* r = earliest_row(lsa);
  return r && r->image >= 0;
}
uint32_t spu_fn_registry_count() { return __atomic_load_n(&g_row_count, __ATOMIC_ACQUIRE); }
int spu_fn_registry_entry(uint32_t i, spu_fn* fn, uint32_t* lsa) {
  if (i >= spu_fn_registry_count()) return 0;
  if (fn) *fn = g_rows[i].fn;
  if (lsa) *lsa = g_rows[i].lsa;
  return 1;
}

spu_fn spu_workload_lookup(uint64_t fp, int32_t* image) {
  uint32_t n = __atomic_load_n(&g_workload_count, __ATOMIC_ACQUIRE);
  for (uint32_t i = 0; i < n; i++)
    if (g_workloads[i].fp == fp) {
      if (image) *image = g_workloads[i].image;
      return g_workloads[i].fn;
    }
  if (image) *image = 0;
  return nullptr;
}

// Fingerprints.

uint64_t spu_fnv1a64(const void* bytes, size_t n, uint64_t h) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * kFnv64Prime;
  return h;
}
uint64_t spu_program_fingerprint(const void* bytes, size_t n) { return spu_fnv1a64(bytes, n, kSpuFingerprintStart); }

static uint64_t quick_hash(const uint8_t* p, size_t n) {
  uint64_t q;
  size_t i = 0;
  if (n >= 32) {
    uint64_t lane[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull};
    // Each 32-byte block feeds four independent lanes, which a CPU can work on side by side. For n
    // = 70 two blocks are taken here and the last 6 bytes go through FNV below.
    for (; i + 32 <= n; i += 32)
      for (int k = 0; k < 4; k++) {
        uint64_t w = 0;
        // Builds the word from its highest byte down, so the result does not depend on the host's
        // byte order.
        for (int b = 7; b >= 0; b--) w = w << 8 | p[i + 8 * k + b];
        lane[k] ^= w;
        lane[k] *= kFnv64Prime;
        lane[k] ^= lane[k] >> 29;
      }
    q = lane[0] ^ 3 * lane[1] ^ 5 * lane[2] ^ 7 * lane[3] ^ uint64_t(n);
  } else {
    q = 0xAF4D1B3F837D0A46ull ^ uint64_t(n);
  }
  return spu_fnv1a64(p + i, n - i, q);
}

uint64_t spu_fingerprint_cached(const void* bytes, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // Still reads every byte, so that new contents at the same address and size miss the memo
  // instead of getting the old program's fingerprint.
  uint64_t q = quick_hash(p, n);
  {
    std::lock_guard<std::mutex> g(g_memo_lock);
    for (const memo_entry& e : g_memo)
      if (e.data == bytes && e.n == n && e.quick == q && e.data) return e.fp;
  }
  // The full hash runs without the lock. Two threads may then compute the same fingerprint and
  // fill two slots, which costs a slot but gives the same answer.
  uint64_t fp = spu_program_fingerprint(bytes, n);
  std::lock_guard<std::mutex> g(g_memo_lock);
  // Slots are replaced in turn, so the ninth insertion overwrites the first.
  g_memo[g_memo_counter & 7] = {bytes, n, q, fp};
  g_memo_counter++;
  return fp;
}

void spu_workload_miss(const char* kind, uint64_t fp, uint32_t size, uint32_t owner) {
  bool report = true;
  g_miss_lock.lock();
  for (uint32_t i = 0; i < g_miss_count; i++)
    if (g_miss[i] == fp) {
      report = false;
      break;
    }
  if (report && g_miss_count < 64) g_miss[g_miss_count++] = fp;
  g_miss_lock.unlock();
  const char* fatal = std::getenv("SPU_MISS_FATAL");  // read on every call
  // With the abort switch on, a program already reported is printed again, so the message always
  // comes before the abort.
  bool abort_now = fatal && fatal[0] == '1';
  if (!report && !abort_now) return;
  std::fprintf(stderr,
               "[spu_workload] ERROR: %s dispatch of an SPU program with no lifted image (fp=0x%016llX size=%u "
               "owner=0x%08X) -- the program is DROPPED and will never run; anything waiting on it stalls. Lift and "
               "register this image. Reported once per program; SPU_MISS_FATAL=1 aborts.\n",
               kind, (unsigned long long)fp, size, owner);
  std::fflush(stderr);
  if (abort_now) std::abort();
}

// SPU ELF files. Every sum is taken in 64 bits so hostile headers cannot wrap.

size_t spu_elf_extent(const uint8_t* elf, size_t size) {
  if (!elf_header_ok(elf, size)) return 0;
  uint64_t phoff = be32(elf + 28), shoff = be32(elf + 32);
  uint64_t phentsize = be16(elf + 42), phnum = be16(elf + 44);
  uint64_t shentsize = be16(elf + 46), shnum = be16(elf + 48);
  // Starts from the end of the section header table, then grows to the furthest end of any segment
  // or section.
  uint64_t extent = shoff + shnum * shentsize;
  for (uint64_t k = 0; k < phnum; k++) {
    uint64_t h = phoff + k * phentsize;
    // The fields used end 20 bytes into the program header, so a header cut off before that is
    // skipped.
    if (h + 20 > size) continue;
    uint64_t end = uint64_t(be32(elf + h + 4)) + be32(elf + h + 16);
    if (end > extent) extent = end;
  }
  for (uint64_t k = 0; k < shnum; k++) {
    uint64_t h = shoff + k * shentsize;
    if (h + 24 > size) continue;
    // Type 8 is SHT_NOBITS: such a section has a size but takes no bytes in the file, so counting
    // it would overstate the extent.
    if (be32(elf + h + 4) == 8) continue;
    uint64_t end = uint64_t(be32(elf + h + 16)) + be32(elf + h + 20);
    if (end > extent) extent = end;
  }
  return size_t(extent < size ? extent : size);
}

bool spu_elf_load_ls(const uint8_t* elf, size_t size, uint8_t* ls, uint32_t* entry) {
  if (!elf_header_ok(elf, size) || !ls) return false;
  uint64_t phoff = be32(elf + 28);
  uint64_t step = be16(elf + 42), phnum = be16(elf + 44);
  // A program header is 32 bytes; a smaller stated size, 0 included, would make the loop read
  // overlapping headers.
  if (step < 32) step = 32;
  for (uint64_t k = 0; k < phnum; k++) {
    uint64_t h = phoff + k * step;
    if (h + 32 > size) break;
    const uint8_t* ph = elf + h;
    // Only PT_LOAD segments are copied.
    if (be32(ph) != 1) continue;
    uint64_t off = be32(ph + 4), vaddr = be32(ph + 8), filesz = be32(ph + 16), memsz = be32(ph + 20);
    // The file size is checked against the LS too: a segment whose file size exceeds
    // its memory size would otherwise be copied past the end of the LS.
    if (vaddr + memsz > kSpuLsSize || vaddr + filesz > kSpuLsSize || off + filesz > size) return false;
    std::memcpy(ls + vaddr, elf + off, filesz);
    // The part of the segment beyond its file bytes is zeroed, as ELF requires for uninitialised
    // data.
    if (memsz > filesz) std::memset(ls + vaddr + filesz, 0, memsz - filesz);
  }
  if (entry) *entry = be32(elf + 24);
  return true;
}

// Task regions.

int spu_task_region_register(uint32_t source, uint32_t ls_base, uint32_t size, int32_t image,
                             const spu_task_piece* pieces, uint32_t count) {
  // The order of the tests matters: ls_base is known to be below kSpuLsSize before it is
  // subtracted from it, so the difference cannot wrap.
  if (ls_base >= kSpuLsSize || size == 0 || count < 1 || count > 8 || !pieces || image <= 0 ||
      size > kSpuLsSize - ls_base || g_region_count >= kSpuTaskRegionMax)
    return 0;
  size_t bytes = 0;
  for (uint32_t i = 0; i < count; i++) {
    const spu_task_piece& p = pieces[i];
    if (!p.bytes || p.size == 0) return 0;
    // Written with subtractions so that no sum can overflow. With base 0x3000 and size 0x1000, a
    // piece of 0x200 bytes at 0x3F00 fails, since 0xF00 exceeds 0xE00.
    if (!(p.lsa >= ls_base && p.size <= size && p.lsa - ls_base <= size - p.size)) return 0;
    bytes += p.size;
  }
  size_t head = sizeof(spu_task_piece) * count;
  // One block holds the piece headers followed by all their bytes, so the caller's buffers may go
  // away afterwards and a single free of the row's pieces releases everything.
  auto* mem = static_cast<uint8_t*>(std::malloc(head + bytes));
  if (!mem) return 0;
  auto* copy = reinterpret_cast<spu_task_piece*>(mem);
  uint8_t* data = mem + head;
  for (uint32_t i = 0; i < count; i++) {
    std::memcpy(data, pieces[i].bytes, pieces[i].size);
    copy[i] = {pieces[i].lsa, pieces[i].size, data};
    data += pieces[i].size;
  }
  if (!spu_task_source_known(source)) {
    // The shift leaves the top 9 bits, a slot from 0 to 511. spu_task_source_known must use the
    // same hash and step, or it would stop at a free slot before finding the source.
    uint32_t slot = (source * 0x9E3779B1u) >> 23;
    while (g_sources[slot].used) slot = (slot + 1) & 511;
    g_sources[slot] = {1, source};
  }
  g_regions[g_region_count] = {source, image, size, ls_base, count, copy};
  // The row is complete before the count is released, so spu_task_region_at never hands out a
  // half-written one.
  __atomic_store_n(&g_region_count, g_region_count + 1, __ATOMIC_RELEASE);
  return 1;
}

uint32_t spu_task_region_count() { return __atomic_load_n(&g_region_count, __ATOMIC_ACQUIRE); }
const spu_task_region_row* spu_task_region_at(uint32_t row) {
  return row < spu_task_region_count() ? &g_regions[row] : nullptr;
}
bool spu_task_source_known(uint32_t source) {
  // At most 128 rows in 512 slots, so a free slot always ends the probe.
  for (uint32_t slot = (source * 0x9E3779B1u) >> 23;; slot = (slot + 1) & 511) {
    if (!g_sources[slot].used) return false;
    if (g_sources[slot].source == source) return true;
  }
}

// Resolution.

spu_fn spu_resolve(spu_context* ctx, uint32_t lsa) {
  if (!ctx) return cached_lookup(lsa, 0);
  for (spu_ls_region& r : ctx->ls_regions) {
    if (r.image_id == 0 || !(r.start <= lsa && lsa - r.start < r.size)) continue;
    // State 1 means the bytes are still to be compared with the registered pieces. The outcome is
    // kept in the region, 2 for equal and 3 for different or no such row, so the comparison runs
    // once per binding state.
    if (r.check == 1) {
      const spu_task_region_row* row = spu_task_region_at(r.row);
      const uint8_t* ls = ctx->ls_ptr ? ctx->ls_ptr : ctx->ls;
      bool same = row != nullptr;
      for (uint32_t i = 0; same && i < row->count; i++)
        same = std::memcmp(ls + row->pieces[i].lsa, row->pieces[i].bytes, row->pieces[i].size) == 0;
      r.check = same ? 2 : 3;
    }
    // A region that failed its check answers null rather than falling back to the context's own
    // image.
    if (r.check == 3) return nullptr;
    return cached_lookup(lsa, r.image_id);
  }
  return cached_lookup(lsa, ctx->image_id);
}

// Everything but a hit in mode on: kept out of line so the hit path stays short.
[[gnu::noinline, gnu::cold]] static spu_fn dispatch_cache_slow(spu_context* ctx, uint32_t lsa, int mode) {
  if (mode == 0 || !ctx) return spu_resolve(ctx, lsa);
  if (ctx->serial == 0) {
    uint32_t s;
    // Serial 0 means not yet assigned, so it is skipped when the counter wraps.
    do s = g_serial_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    while (s == 0);
    ctx->serial = s;
  }
  spu_thread_state* ts = spu_ts();
  spu_dcache_entry& e = ts->dcache[((lsa >> 2) ^ (ctx->serial * 433u)) & 0x7FF];
  // The count is taken before resolving. If a function is registered meanwhile, the entry carries
  // the old count and simply misses next time.
  uint32_t count = g_row_count;
  // A null function is a valid answer only when the negative mark is set; without that test an
  // unused entry could pass for a cached null.
  bool hit = (e.fn || e.negative) && e.serial == ctx->serial && e.lsa == lsa && e.count == count &&
             e.region_gen == ctx->region_gen && e.image == ctx->image_id;
  if (hit && mode == 1) return e.fn;
  if (hit) {
    g_dc_hits.fetch_add(1, std::memory_order_relaxed);
    // Shadow mode resolves again on every hit and returns the fresh answer, so a stale entry is
    // counted but never used.
    spu_fn fresh = spu_resolve(ctx, lsa);
    if (fresh == e.fn) {
      dcache_stats_due();
      return fresh;
    }
    uint64_t n = g_dc_mismatches.fetch_add(1, std::memory_order_relaxed);
    if (n < 16)
      std::fprintf(stderr, "[spu-dcache] shadow mismatch img=%d ovl=%d task=%d lsa=0x%05X cached=%p full=%p\n",
                   ctx->image_id, 0, 0, lsa, reinterpret_cast<void*>(e.fn), reinterpret_cast<void*>(fresh));
    e.fn = nullptr;
    return fresh;
  }
  if (mode == 2) {
    g_dc_misses.fetch_add(1, std::memory_order_relaxed);
    dcache_stats_due();
  }
  spu_fn f = spu_resolve(ctx, lsa);
  if (f) {
    e = {f, ctx->serial, lsa, count, ctx->region_gen, ctx->image_id, 0};
    return f;
  }
  if (mode == 2) return nullptr;
  static int neg_on = -1;
  int neg = __atomic_load_n(&neg_on, __ATOMIC_RELAXED);
  if (neg < 0) __atomic_store_n(&neg_on, neg = env_begins("SPU_DCACHE_NEG", '0') ? 0 : 1, __ATOMIC_RELAXED);
  // A null for an address inside a bound region is not cached, so each later call resolves it
  // again.
  if (neg && !inside_region_slot(ctx, lsa))
    e = {nullptr, ctx->serial, lsa, count, ctx->region_gen, ctx->image_id, 1};
  return nullptr;
}

spu_fn spu_dispatch_cache(spu_context* ctx, uint32_t lsa) {
  int mode = __atomic_load_n(&g_dc_mode, __ATOMIC_RELAXED);
  spu_thread_state* ts = spu_tls;
  // The short path takes only positive hits for a context that has its serial and a thread whose
  // state exists. Cached nulls, first calls and the other modes go to the slow path.
  if (mode == 1 && ctx && ctx->serial && ts) {
    const spu_dcache_entry& e = ts->dcache[((lsa >> 2) ^ (ctx->serial * 433u)) & 0x7FF];
    if (e.fn && e.serial == ctx->serial && e.lsa == lsa && e.count == g_row_count &&
        e.region_gen == ctx->region_gen && e.image == ctx->image_id)
      return e.fn;
  }
  return dispatch_cache_slow(ctx, lsa, mode < 0 ? dcache_mode() : mode);
}

void spu_registry_reset_for_tests() {
  g_row_count = 0;
  // g_row_next needs no clearing, because spu_fn_register resets each link as it fills the row.
  std::memset(g_chain_head, 0, sizeof g_chain_head);
  std::memset(g_chain_tail, 0, sizeof g_chain_tail);
  g_current_image = 0;
  g_full_reported = false;
  g_cross_count = 0;
  g_workload_count = 0;
  // Must run before the region count is cleared, since that count says which rows own memory.
  for (uint32_t i = 0; i < g_region_count; i++) std::free(g_regions[i].pieces);
  g_region_count = 0;
  std::memset(g_sources, 0, sizeof g_sources);
  std::memset(g_memo, 0, sizeof g_memo);
  g_miss_count = 0;
  g_dc_mode = -1;
  if (spu_tls) {  // the calling thread's caches would key a new set of rows like the old one
    std::memset(spu_tls->lookup, 0, sizeof spu_tls->lookup);
    std::memset(spu_tls->dcache, 0, sizeof spu_tls->dcache);
  }
}
