// The memory mapper: the upward guest address allocator, address reservations and
// their search-and-map cursor, shared memory and memory ids.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "core/report.h"
#include "core/syscall.h"
#include "kernel/memory.h"
#include "kernel/memory_internal.h"


namespace {

// Hands out guest address space and records what is reserved in it. guest_addr_alloc moves
// mmapper_next_address upward and commits the block it finds; an address reservation keeps such a
// block in a row, and search-and-map or shared memory is later placed inside it. Memory ids carry
// just a size, which search-and-map looks up. lv2_memory_lock guards the rows and the next
// address, and guest_addr_alloc needs it already held; ids and their sizes use atomics instead.
struct mmapper_reservation {
  // end is exclusive; cursor is the lowest address the next search-and-map may use, and it only
  // moves up.
  uint32_t start, end, cursor;  // start 0: free row
};
struct shared_memory {
  uint32_t in_use;
  uint64_t length;  // rounded to 4 KiB, kept wide so that no rounding wraps
  uint32_t mapped;
  uint32_t reserved;
  uint64_t key;
};

constexpr uint32_t kReservations = 1024, kSharedMemory = 64;
constexpr uint64_t kAllocTop = 0xC0000000;

mmapper_reservation mmapper_reservations[kReservations];
uint32_t mmapper_next_address = 0x40000000;
shared_memory mmapper_shared_memory[kSharedMemory];
uint32_t mmapper_id_sizes[256];
std::atomic<uint32_t> mmapper_id_counter{0x1000};

}  // namespace

// Lock held (the installer).
void mmapper_tables_clear() {
  std::memset(mmapper_reservations, 0, sizeof mmapper_reservations);
  for (auto& s : mmapper_shared_memory) s = {};
  mmapper_next_address = 0x40000000;
}

uint32_t guest_addr_alloc(uint64_t size, uint64_t align) {
  if (size == 0 || align == 0 || (align & (align - 1))) return 0;
  // The size grows to a multiple of align too: 0x18000 bytes at align 0x10000 take 0x20000.
  uint64_t s = mem_round_up(size, align);
  uint64_t c = mmapper_next_address, g;
  uint64_t gs = mem_gcm_block_start(), ge = mem_gcm_block_end();
  for (;;) {
    g = mem_round_up(c, align);
    uint64_t h = g + s;
    // Candidates only move upward, so nothing later fits either.
    if (h > kAllocTop) return 0;
    uint64_t a = g;
    // The hook can answer an address past g to skip a range; a lower answer counts as no conflict.
    if (auto hook = __atomic_load_n(&guest_addr_alloc_hook, __ATOMIC_ACQUIRE)) a = std::max(hook(g, h), g);
    // Each fixed range tests the same g and h, and the loop then retries from the highest address
    // asked for. With s 0x20000, g 0x4FFF0000 ends at 0x50010000 and moves to 0x58000000, which
    // hits the next range and moves to 0x59000000.
    if (g <= 0x57FFFFFF && h > 0x50000000) a = std::max<uint64_t>(a, 0x58000000);  // heap arena
    if (g <= 0x58FFFFFF && h > 0x58000000) a = std::max<uint64_t>(a, 0x59000000);  // audio rings
    if (g <= 0x6FFFFFFF && h > 0x60000000) a = std::max<uint64_t>(a, 0x70000000);  // sys_vm areas
    if (g < ge && h > gs) a = std::max(a, ge);
    if (a == g) break;
    c = a;
  }
  // The next address moves only after the commit succeeds, so a failed commit uses up no address
  // space.
  if (!mem_guest_space_ready() || !guest_commit_range(uint32_t(g), mem_round_up(s, 0x1000))) return 0;
  mmapper_next_address = uint32_t(g + s);
  return uint32_t(g);
}

uint64_t sys_mmapper_allocate_address(ppu_context* ctx) {
  uint64_t size = ctx->gpr[3];
  uint64_t align = ctx->gpr[5];
  uint32_t out = uint32_t(ctx->gpr[6]);
  if (align == 0) align = 0x10000;
  if (align >= 0x100000000ull || (align & (align - 1))) return lv2_err(CELL_EINVAL);
  // Tested on the full register, so a size of 4 GiB or more fails instead of being cut to 32 bits.
  if (size == 0 || size >= 0x100000000ull) return lv2_err(CELL_EINVAL);
  uint32_t g;
  {
    std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
    mmapper_reservation* row = nullptr;
    // A row is found before any address space is taken, so a full table costs none.
    for (auto& r : mmapper_reservations)
      if (!r.start) {
        row = &r;
        break;
      }
    if (!row) return lv2_err(CELL_ENOMEM);
    // Afterwards mmapper_next_address is the end of the block just made, and it becomes the row's
    // end; the lock must cover both steps.
    g = guest_addr_alloc(size, align);
    if (!g) return lv2_err(CELL_ENOMEM);
    *row = {g, mmapper_next_address, g};
  }
  guest_ptr<uint32_t>(out).put(g);
  return 0;
}

uint64_t sys_mmapper_free_address(ppu_context*) { return 0; }  // reservations are never released
uint64_t lv2_mmapper_answer_zero(ppu_context*) { return 0; }

uint64_t sys_mmapper_allocate_shared_memory(ppu_context* ctx) {
  uint64_t key = ctx->gpr[3];
  uint32_t size = uint32_t(ctx->gpr[4]);
  uint32_t out = uint32_t(ctx->gpr[6]);
  uint32_t id = 0;
  {
    std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
    for (uint32_t i = 0; i < kSharedMemory; i++)
      if (!mmapper_shared_memory[i].in_use) {
        // Only records the length; memory is committed when the id is mapped. Ids run 1 to 64,
        // leaving 0 to mean a full table.
        mmapper_shared_memory[i] = {1, mem_round_up(size, 0x1000), 0, 0, key};
        id = i + 1;
        break;
      }
  }
  if (!id) return lv2_err(CELL_EAGAIN);
  guest_ptr<uint32_t>(out).put(id);
  return 0;
}

uint64_t sys_mmapper_map_shared_memory(ppu_context* ctx) {
  uint32_t addr = uint32_t(ctx->gpr[3]);
  uint32_t id = uint32_t(ctx->gpr[4]);
  std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
  if (id < 1 || id > kSharedMemory || !mmapper_shared_memory[id - 1].in_use) return lv2_err(CELL_ESRCH);
  if (!mem_guest_space_ready()) return lv2_err(CELL_EFAULT);
  shared_memory& shm = mmapper_shared_memory[id - 1];
  // Added in 64 bits: 0xFFFFF000 plus 0x2000 gives 0x100001000, which fails the bound below
  // instead of wrapping to a low address.
  uint64_t end = uint64_t(addr) + shm.length;
  // Shared memory is mapped into an address reservation; the zero-fill never
  // reaches memory that the reservation does not cover.
  bool inside = false;
  for (const auto& r : mmapper_reservations)
    if (r.start && addr >= r.start && end <= r.end) {
      inside = true;
      break;
    }
  if (!inside) {
    static report_cap cap{8};
    if (cap.take())
      std::fprintf(stderr, "[mmapper] map_shared_memory(0x%08X, id %u, 0x%llX bytes) outside every reservation\n",
                   addr, id, (unsigned long long)shm.length);
    return lv2_err(CELL_EINVAL);
  }
  // Must come before the fill, which writes to these pages.
  if (!guest_commit_range(addr, shm.length)) return lv2_err(CELL_ENOMEM);
  shm.mapped = addr;
  guest_fill(addr, 0, shm.length);
  return 0;
}

uint64_t sys_mmapper_allocate_fresh_address(ppu_context* ctx) {
  uint32_t out = uint32_t(ctx->gpr[3]);
  uint32_t size = uint32_t(ctx->gpr[4]);
  if (size == 0) return lv2_err(CELL_EINVAL);
  uint32_t g;
  {
    std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
    g = guest_addr_alloc(size, 4096);
  }
  if (!g) return lv2_err(CELL_ENOMEM);
  guest_ptr<uint32_t>(out).put(g);
  static report_cap cap{4};
  if (cap.take()) std::fprintf(stderr, "[sys_memory] mmapper_allocate_memory size=0x%X -> 0x%08X\n", size, g);
  return 0;
}

uint32_t mmapper_commit_range(uint32_t start, uint32_t size, uint32_t* out) {
  if (!out || size == 0) return CELL_EINVAL;
  std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
  mmapper_reservation* row = nullptr;
  for (auto& r : mmapper_reservations)
    if (r.start && (start == 0 || (r.start <= start && start < r.end))) {
      row = &r;
      break;
    }
  if (!row) return CELL_EINVAL;
  // Pieces start on 1 MiB steps, never below cursor. With cursor 0x40000000 and size 0x180000, a
  // is 0x40000000 and next is 0x40200000: only 0x180000 bytes are committed and the rest of the
  // last step is skipped.
  uint64_t a = mem_round_up(std::max(start, row->cursor), 0x100000);
  uint64_t next = mem_round_up(a + size, 0x100000);
  if (next > row->end) return CELL_ENOMEM;
  if (!mem_guest_space_ready() || !guest_commit_range(uint32_t(a), mem_round_up(size, 0x1000))) return CELL_ENOMEM;
  row->cursor = uint32_t(next);
  *out = uint32_t(a);
  return 0;
}

uint32_t mmapper_id_size(uint32_t id) {
  return id >= 0x1000 && id <= 0x10FF ? __atomic_load_n(&mmapper_id_sizes[id - 0x1000], __ATOMIC_RELAXED) : 0;
}

static uint32_t mmapper_new_id(uint32_t size) {
  uint32_t id = mmapper_id_counter.fetch_add(1);
  // Ids past 0x10FF are still handed out but no size is kept: id 0x1100 reads back as 0, and
  // search-and-map falls back to 1 MiB.
  if (id >= 0x1000 && id <= 0x10FF) __atomic_store_n(&mmapper_id_sizes[id - 0x1000], size, __ATOMIC_RELAXED);
  return id;
}

// Commits nothing: the id only carries a size until search-and-map uses it.
void sys_mmapper_allocate_memory(ppu_context* ctx) {
  uint32_t size = uint32_t(ctx->gpr[3]);
  uint64_t flags = ctx->gpr[4];
  uint32_t out = uint32_t(ctx->gpr[5]);
  uint32_t id = mmapper_new_id(size);
  if (out) vm_write32(out, id);
  if (env_set("PS3_MEMTRACE"))
    std::fprintf(stderr, "[mmapper] allocate_memory(size=0x%X flags=0x%llX id_ptr=0x%X) -> id 0x%X\n", size,
                 (unsigned long long)flags, out, id);
  ctx->gpr[3] = 0;
}

void sys_mmapper_allocate_memory_from_container(ppu_context* ctx) {
  uint32_t size = uint32_t(ctx->gpr[3]);
  uint32_t cid = uint32_t(ctx->gpr[4]);
  uint64_t flags = ctx->gpr[5];
  uint32_t out = uint32_t(ctx->gpr[6]);
  uint32_t id = mmapper_new_id(size);
  if (out) vm_write32(out, id);
  if (env_set("PS3_MEMTRACE"))
    std::fprintf(stderr, "[mmapper] alloc_from_container(size=0x%X cid=0x%X flags=0x%llX id_ptr=0x%X) -> id 0x%X\n",
                 size, cid, (unsigned long long)flags, out, id);
  ctx->gpr[3] = 0;
}

uint64_t sys_mmapper_search_and_map(ppu_context* ctx) {
  uint32_t size = mmapper_id_size(uint32_t(ctx->gpr[4]));
  if (!size) size = 0x100000;
  uint32_t word = 0;
  uint32_t rc = mmapper_commit_range(uint32_t(ctx->gpr[3]), size, &word);
  // r3 is an address inside a reservation, or 0 for the first one in use; r6's word is written
  // only on success.
  if (rc == 0) guest_ptr<uint32_t>(ctx->gpr[6]).put(word);
  return lv2_err(rc);
}
