// sys_memory blocks (first fit in 0x10000000-0x1FFFFFFF), memory containers,
// the page-attribute query and the installer of the memory family's slots.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "core/syscall.h"
#include "kernel/kernel_services.h"
#include "kernel/memory.h"
#include "kernel/memory_internal.h"

host_shared_lock lv2_memory_lock;
void lv2_memory_lock_acquire() { lv2_memory_lock.lock(); }
void lv2_memory_lock_release() { lv2_memory_lock.unlock(); }

const uint32_t* g_gcm_control_base = nullptr;
uint64_t mem_gcm_block_start() {
  const uint32_t* base = __atomic_load_n(&g_gcm_control_base, __ATOMIC_ACQUIRE);
  return base ? *base : 0x20000000;
}

namespace {

struct memory_block {
  uint32_t in_use, addr, size, reserved, page_size;
};
struct memory_container {
  uint32_t in_use, size, used;
};

constexpr uint32_t kBlocks = 1024, kContainers = 16;
constexpr uint64_t kBlockWindowStart = 0x10000000, kBlockWindowEnd = 0x20000000;
// The main and other threads' TLS images live here (see the start-up code).
constexpr uint64_t kTlsWindowStart = 0x10F00000, kTlsWindowEnd = 0x11000000;

memory_block sys_memory_blocks[kBlocks];
uint32_t sys_memory_used = 0;
uint32_t sys_memory_high_water = 0;
memory_container memory_containers[kContainers];

// Address-ordered views of the in-use rows, kept in step with them under the lock, so
// that neither an allocation nor a free scans every row:
// - g_block_rows: row index + 1 of the in-use block at each 64 KiB step of the window
//   (blocks start on a page boundary and never overlap), 0 where none starts;
// - g_runs: the occupied address space as maximal runs of adjacent blocks, start -> end;
// - g_used_rows: one bit per row, set while the row is in use.
constexpr uint32_t kBlockSteps = uint32_t((kBlockWindowEnd - kBlockWindowStart) >> 16);
uint16_t g_block_rows[kBlockSteps];
// The step of a block address, or kBlockSteps when no block can start there.
inline uint32_t block_step(uint32_t addr) {
  if (addr < kBlockWindowStart || addr >= kBlockWindowEnd || (addr & 0xFFFF)) return kBlockSteps;
  return (addr - uint32_t(kBlockWindowStart)) >> 16;
}
std::map<uint64_t, uint64_t> g_runs;
uint64_t g_used_rows[kBlocks / 64];

void block_views_clear() {
  std::fill(std::begin(g_block_rows), std::end(g_block_rows), 0);
  g_runs.clear();
  std::fill(std::begin(g_used_rows), std::end(g_used_rows), 0);
}

// The first free row in row order, or kBlocks.
uint32_t first_free_row() {
  for (uint32_t w = 0; w < kBlocks / 64; w++)
    if (~g_used_rows[w]) return w * 64 + uint32_t(__builtin_ctzll(~g_used_rows[w]));
  return kBlocks;
}
void row_mark(uint32_t row, bool used) {
  uint64_t bit = uint64_t(1) << (row % 64);
  if (used) g_used_rows[row / 64] |= bit;
  else g_used_rows[row / 64] &= ~bit;
}

// Both keep a run's node where they can: a block that extends or trims a run only
// moves that run's end.
void runs_add(uint64_t start, uint64_t end) {
  auto next = g_runs.lower_bound(start);
  const bool joins_next = next != g_runs.end() && next->first == end;
  if (next != g_runs.begin()) {
    auto prev = std::prev(next);
    if (prev->second == start) {
      prev->second = joins_next ? next->second : end;
      if (joins_next) g_runs.erase(next);
      return;
    }
  }
  if (joins_next) {
    end = next->second;
    next = g_runs.erase(next);
  }
  g_runs.emplace_hint(next, start, end);
}

void runs_remove(uint64_t start, uint64_t end) {
  auto it = std::prev(g_runs.upper_bound(start));  // the run that holds the block
  const uint64_t rs = it->first, re = it->second;
  if (rs < start) {
    it->second = start;
    if (end < re) g_runs.emplace_hint(std::next(it), end, re);
    return;
  }
  auto hint = g_runs.erase(it);
  if (end < re) g_runs.emplace_hint(hint, end, re);
}

// The end of the occupied run that overlaps [g, h), or g when none does. Blocks are
// disjoint, so the run is the last one starting below h; its end is at least the end
// of every block that overlaps the range, and every candidate below it overlaps it.
uint64_t runs_overlap_end(uint64_t g, uint64_t h) {
  auto it = g_runs.lower_bound(h);
  if (it == g_runs.begin()) return g;
  --it;
  return it->second > g ? it->second : g;
}

// The candidate walk of the first fit: from the window's start, step past whatever
// overlaps the candidate until nothing does. blocks_end(g, h) answers how far the
// in-use blocks push a candidate. 0 when nothing fits below the window's end.
template <typename BlocksEnd>
uint64_t first_fit(uint64_t s, uint64_t p, BlocksEnd blocks_end) {
  uint64_t c = kBlockWindowStart;
  uint64_t gs = mem_gcm_block_start(), ge = mem_gcm_block_end();
  for (;;) {
    uint64_t g = mem_round_up(c, p);
    uint64_t h = g + s;
    if (h > kBlockWindowEnd) return 0;
    uint64_t a = g;
    if (auto hook = __atomic_load_n(&guest_addr_alloc_hook, __ATOMIC_ACQUIRE)) a = std::max(hook(g, h), g);
    if (g < ge && h > gs) a = std::max(a, ge);
    if (g < kTlsWindowEnd && h > kTlsWindowStart) a = std::max(a, kTlsWindowEnd);
    a = std::max(a, blocks_end(g, h));
    if (a == g) return g;
    c = a;
  }
}

}  // namespace

uint64_t sys_memory_fit_by_row_scan(uint64_t s, uint64_t p) {
  std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
  return first_fit(s, p, [](uint64_t g, uint64_t h) {
    uint64_t a = g;
    for (const auto& b : sys_memory_blocks)
      if (b.in_use && g < uint64_t(b.addr) + b.size && h > b.addr) a = std::max(a, uint64_t(b.addr) + b.size);
    return a;
  });
}

void mmapper_tables_clear();

uint64_t sys_memory_allocate(ppu_context* ctx) {
  uint64_t size = ctx->gpr[3];
  uint32_t flags = uint32_t(ctx->gpr[4]);
  uint32_t out = uint32_t(ctx->gpr[5]);
  uint64_t p = (flags & 0x400) ? 0x100000 : 0x10000;
  if (size == 0 || size >= 0x100000000ull) return lv2_err(CELL_EINVAL);
  uint64_t s = mem_round_up(size, p);
  if (s > 0x100000000ull) return lv2_err(CELL_EINVAL);
  uint64_t g;
  {
    std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
    if (kSysMemoryBudget - sys_memory_used < s) return lv2_err(CELL_ENOMEM);
    uint32_t row = first_free_row();
    if (row == kBlocks) return lv2_err(CELL_ENOMEM);
    g = first_fit(s, p, runs_overlap_end);
    if (!g) return lv2_err(CELL_ENOMEM);
    if (!mem_guest_space_ready() || !guest_commit_range(uint32_t(g), s)) return lv2_err(CELL_ENOMEM);
    guest_fill(uint32_t(g), 0, s);
    sys_memory_blocks[row] = {1, uint32_t(g), uint32_t(s), 0, uint32_t(p)};
    row_mark(row, true);
    g_block_rows[block_step(uint32_t(g))] = uint16_t(row + 1);
    runs_add(g, g + s);
    sys_memory_used += uint32_t(s);
    if (g + s > sys_memory_high_water) sys_memory_high_water = uint32_t(g + s);
  }
  std::fprintf(stderr, "[sys_memory] allocate(size=0x%X, flags=0x%X) -> 0x%08X\n", uint32_t(s), flags,
               uint32_t(g));
  guest_ptr<uint32_t>(out).put(uint32_t(g));
  return 0;
}

uint64_t sys_memory_free(ppu_context* ctx) {
  uint32_t addr = uint32_t(ctx->gpr[3]);
  std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
  // In-use blocks never overlap, so at most one starts at addr.
  const uint32_t step = block_step(addr);
  if (step == kBlockSteps || !g_block_rows[step]) return lv2_err(CELL_EINVAL);
  const uint32_t row = g_block_rows[step] - 1u;
  memory_block& b = sys_memory_blocks[row];
  b.in_use = 0;
  sys_memory_used -= b.size;
  runs_remove(b.addr, uint64_t(b.addr) + b.size);
  row_mark(row, false);
  g_block_rows[step] = 0;
  return 0;
}

uint64_t sys_memory_get_page_attribute(ppu_context* ctx) {
  uint32_t addr = uint32_t(ctx->gpr[3]);
  uint32_t out = uint32_t(ctx->gpr[4]);
  uint32_t page = 0x10000;
  {
    std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
    for (const auto& b : sys_memory_blocks)
      if (b.in_use && addr >= b.addr && uint64_t(addr) < uint64_t(b.addr) + b.size) {
        page = b.page_size ? b.page_size : 0x10000;
        break;
      }
  }
  struct page_attribute {
    be<uint64_t> attribute, access_right;
    be<uint32_t> page_size, pad;
  };
  // The PPU stacks are not executable.
  guest_ptr<page_attribute>(out).put({0x40000, (addr >> 28) == 0xD ? 0x8u : 0xFu, page, 0});
  return 0;
}

uint64_t sys_memory_container_create(ppu_context* ctx) {
  uint32_t out = uint32_t(ctx->gpr[3]);
  uint32_t size = uint32_t(ctx->gpr[4]);
  uint32_t id = 0;
  {
    std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
    for (uint32_t i = 0; i < kContainers; i++)
      if (!memory_containers[i].in_use) {
        memory_containers[i] = {1, size, 0};
        id = i + 1;
        break;
      }
  }
  if (!id) return lv2_err(CELL_EAGAIN);
  guest_ptr<uint32_t>(out).put(id);
  return 0;
}

uint64_t sys_memory_container_destroy(ppu_context* ctx) {
  uint32_t id = uint32_t(ctx->gpr[3]);
  std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
  if (id < 1 || id > kContainers || !memory_containers[id - 1].in_use) return lv2_err(CELL_ESRCH);
  memory_containers[id - 1] = {};
  return 0;
}

uint64_t sys_memory_container_get_size(ppu_context* ctx) {
  uint32_t id = uint32_t(ctx->gpr[3]);
  uint32_t out = uint32_t(ctx->gpr[4]);
  memory_container c;
  {
    std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
    if (id < 1 || id > kContainers || !memory_containers[id - 1].in_use) return lv2_err(CELL_ESRCH);
    c = memory_containers[id - 1];
  }
  struct container_info {
    be<uint32_t> size, used;
  };
  guest_ptr<container_info>(out).put({c.size, c.used});
  return 0;
}

namespace {
void memory_tables_reset() {
  {
    std::lock_guard<host_shared_lock> lk(lv2_memory_lock);
    std::memset(sys_memory_blocks, 0, sizeof sys_memory_blocks);
    block_views_clear();
    std::memset(memory_containers, 0, sizeof memory_containers);
    sys_memory_used = 0;
    sys_memory_high_water = 0;
    mmapper_tables_clear();
  }
}
}  // namespace

const lv2_syscall_row memory_rows[] = {
    TW_LV2_ROW(sys_memory_allocate, sys_memory_allocate),
    TW_LV2_ROW(sys_memory_free, sys_memory_free),
    TW_LV2_ROW(sys_memory_get_page_attribute, sys_memory_get_page_attribute),
    TW_LV2_ROW(sys_memory_container_create, sys_memory_container_create),
    TW_LV2_ROW(sys_memory_container_destroy, sys_memory_container_destroy),
    TW_LV2_ROW(sys_memory_container_get_size, sys_memory_container_get_size),
    TW_LV2_ROW(sys_mmapper_allocate_address, sys_mmapper_allocate_address),
    TW_LV2_ROW(sys_mmapper_free_address, sys_mmapper_free_address),
    TW_LV2_ROW(sys_mmapper_allocate_shared_memory, sys_mmapper_allocate_shared_memory),
    TW_LV2_ROW(sys_mmapper_map_shared_memory, sys_mmapper_map_shared_memory),
    TW_LV2_ROW(sys_mmapper_allocate_fresh_address, sys_mmapper_allocate_fresh_address),
    TW_LV2_ROW(lv2_mmapper_stub_342, lv2_mmapper_answer_zero),
};
const lv2_syscall_family lv2_memory_family = lv2_family_of("memory and memory mapper", memory_rows, memory_tables_reset);

void lv2_install_memory_syscalls(lv2_syscall_fn* table) { lv2_install_family(table, lv2_memory_family); }
