#include "kernel/heap.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/report.h"
#include "core/syscall.h"

namespace {
constexpr uint32_t kMagic = 0x514A4850;  // "QJHP" in address order

std::shared_mutex g_heap_lock;
uint32_t g_free_lists[32];
uint32_t g_bump;  // 0: nothing carved yet

struct heap_row {
  uint32_t in_use, id;
};
heap_row g_heap_table[16];
uint32_t g_heap_next_id = 1;
uint32_t g_heap_ret_next_id = 0x100;

bool heap_debug() {
  static env_cached_flag f{"SYS_HEAP_DBG", 0};
  return f.get();
}

// The class of a request, or -1 when it cannot be satisfied at all. The sums are
// 64-bit: a size near 4 GiB must not wrap into a small class.
int heap_class(uint64_t size, uint64_t align) {
  uint64_t need = size + align + 16;
  for (int k = 4; k <= 31; k++)
    if ((uint64_t(1) << k) >= need) return k;
  return -1;
}

// A header that free and realloc may trust: inside the arena, with the magic, a class
// the arena can hold and a block that starts on a 16-byte boundary within the part
// already carved. Anything else (a forged or stale header) is no heap block.
bool header_valid(uint32_t user, uint32_t* k_out, uint32_t* dist_out) {
  if (user < kGuestHeapBase + 16 || user >= kGuestHeapEnd) return false;
  if (guest_read32(user - 12) != kMagic) return false;
  uint32_t k = guest_read32(user - 8), dist = guest_read32(user - 4);
  if (k < 4 || k > 31 || dist > (1u << k) || dist < 16 || dist > user - kGuestHeapBase) return false;
  uint64_t block = uint64_t(user) - dist, carved = g_bump ? g_bump : kGuestHeapBase;
  if (block % 16 || block + (uint64_t(1) << k) > carved) return false;
  *k_out = k;
  *dist_out = dist;
  return true;
}
}  // namespace

void guest_heap_reset() {
  std::unique_lock<std::shared_mutex> g(g_heap_lock);
  std::memset(g_free_lists, 0, sizeof g_free_lists);
  g_bump = 0;
  std::memset(g_heap_table, 0, sizeof g_heap_table);
  g_heap_next_id = 1;
  g_heap_ret_next_id = 0x100;
}

uint32_t guest_heap_alloc(uint32_t size, uint32_t alignment) {
  uint32_t a = alignment <= 16 ? 16 : alignment;
  int k = heap_class(size, a);
  if (k < 0) return 0;
  uint32_t block = 0;
  {
    std::unique_lock<std::shared_mutex> g(g_heap_lock);
    if (g_free_lists[k]) {
      block = g_free_lists[k];
      // The link lives in guest memory the game may have overwritten: a link that is no
      // carved block of the arena ends the list instead of handing out foreign memory.
      uint32_t link = guest_read32(block);
      uint64_t carved = g_bump ? g_bump : kGuestHeapBase;
      bool plausible = link >= kGuestHeapBase && link % 16 == 0 && uint64_t(link) + (uint64_t(1) << k) <= carved;
      g_free_lists[k] = plausible ? link : 0;
    } else {
      uint64_t start = g_bump ? g_bump : kGuestHeapBase;
      uint64_t end = start + (uint64_t(1) << k);
      // A request that does not fit leaves the bump pointer where it was.
      if (end > kGuestHeapEnd) return 0;
      block = uint32_t(start);
      g_bump = uint32_t(end);
    }
  }
  // Rounded down to a multiple of a, which need not be a power of two; the pointer lies
  // 16 to a + 15 bytes into the block either way.
  uint64_t over = uint64_t(block) + a + 15;
  uint32_t user = uint32_t(over - over % a);
  guest_write32(user - 4, user - block);
  guest_write32(user - 8, uint32_t(k));
  guest_write32(user - 12, kMagic);
  if (heap_debug()) {
    static report_cap cap{400};
    if (cap.take())
      std::fprintf(stderr, "[heap] alloc size=%u align=%u -> 0x%08X (raw 0x%08X, bin %u)%c", size, a, user, block,
                   unsigned(k), '\n');
  }
  return user;
}

void guest_heap_free(uint32_t user) {
  uint32_t k, dist;
  // The check, the clearing of the magic and the push are one step under the lock, so
  // two threads freeing the same pointer cannot both push its block.
  {
    std::unique_lock<std::shared_mutex> g(g_heap_lock);
    if (!header_valid(user, &k, &dist)) return;
    guest_write32(user - 12, 0);
    uint32_t block = user - dist;
    guest_write32(block, g_free_lists[k]);
    g_free_lists[k] = block;
  }
  if (heap_debug()) {
    static report_cap cap{400};
    if (cap.take()) std::fprintf(stderr, "[heap] free  0x%08X (bin %u)%c", user, k, '\n');
  }
}

// ---- runtime library heap functions (main-table rows: r3-r10 in, r3 out) ----

uint64_t sys_heap_create_heap(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[sysPrxForUser] sys_heap_create_heap(size=%u)\n", uint32_t(r5));
  uint32_t out = uint32_t(r3);
  if (!out) return lv2_err(CELL_EFAULT);
  for (auto& row : g_heap_table)
    if (!row.in_use) {
      row = {1, g_heap_next_id++};
      guest_write32(out, row.id);
      return 0;
    }
  return lv2_err(CELL_ENOMEM);
}

uint64_t sys_heap_destroy_heap(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[sysPrxForUser] sys_heap_destroy_heap(id=%u)\n", uint32_t(r3));
  for (auto& row : g_heap_table)
    if (row.in_use && row.id == uint32_t(r3)) {
      row = {};
      return 0;
    }
  return lv2_err(CELL_ESRCH);
}

uint64_t sys_heap_create_heap_ret(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return g_heap_ret_next_id++;
}

uint64_t sys_heap_malloc(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return guest_heap_alloc(uint32_t(r4), 16);
}
uint64_t sys_heap_memalign(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return guest_heap_alloc(uint32_t(r5), uint32_t(r4));
}
uint64_t sys_heap_free(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  guest_heap_free(uint32_t(r4));
  return 0;
}
uint64_t _sys_malloc(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return guest_heap_alloc(uint32_t(r3), 16);
}
uint64_t _sys_memalign(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return guest_heap_alloc(uint32_t(r4), uint32_t(r3));
}
uint64_t _sys_free(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  guest_heap_free(uint32_t(r3));
  return 0;
}

uint64_t _sys_realloc(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t old = uint32_t(r3), size = uint32_t(r4);
  if (!old) return guest_heap_alloc(size, 16);
  if (!size) {
    guest_heap_free(old);
    return 0;
  }
  uint32_t k = 0, dist = 0;
  {
    std::shared_lock<std::shared_mutex> g(g_heap_lock);
    if (!header_valid(old, &k, &dist)) k = 0;
  }
  uint32_t fresh = guest_heap_alloc(size, 16);
  if (!fresh) return 0;
  // Never read past the old block: its usable bytes end at the block's end.
  uint64_t n = (k >= 1 && k <= 31 && (uint64_t(1) << k) < size) ? (uint64_t(1) << k) : size;
  if (k) {
    uint64_t room = (uint64_t(old) - dist + (uint64_t(1) << k)) - old;
    if (n > room) n = room;
  }
  // A pointer that is no heap block is copied from as given, but never past the guest space.
  if (uint64_t(old) + n > 0x100000000ull) n = 0x100000000ull - old;
  for (uint64_t i = 0; i + 4 <= n; i += 4) guest_write32(uint32_t(fresh + i), guest_read32(uint32_t(old + i)));
  guest_heap_free(old);
  return fresh;
}

TW_HLE_MAIN(sys_heap_create_heap, sys_heap_create_heap);
TW_HLE_MAIN(sys_heap_destroy_heap, sys_heap_destroy_heap);
TW_HLE_MAIN(_sys_heap_delete_heap, sys_heap_destroy_heap);
TW_HLE_MAIN(sys_heap_create_heap_ret, sys_heap_create_heap_ret);
TW_HLE_MAIN(_sys_heap_create_heap, sys_heap_create_heap_ret);
TW_HLE_MAIN(sys_heap_malloc, sys_heap_malloc);
TW_HLE_MAIN(_sys_heap_malloc, sys_heap_malloc);
TW_HLE_MAIN(sys_heap_memalign, sys_heap_memalign);
TW_HLE_MAIN(_sys_heap_memalign, sys_heap_memalign);
TW_HLE_MAIN(sys_heap_free, sys_heap_free);
TW_HLE_MAIN(_sys_heap_free, sys_heap_free);
TW_HLE_MAIN(_sys_malloc, _sys_malloc);
TW_HLE_MAIN(_sys_memalign, _sys_memalign);
TW_HLE_MAIN(_sys_free, _sys_free);
TW_HLE_MAIN(_sys_realloc, _sys_realloc);
