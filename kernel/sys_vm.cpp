// Virtual-memory regions (bump allocation in 0x60000000-0x6FFFFFFF) and the
// lock-line address question of system call 14.
#include <cstdio>
#include <mutex>

#include "core/syscall.h"
#include "kernel/kernel_services.h"
#include "kernel/memory.h"
#include "kernel/memory_internal.h"

namespace {

// One mapped region. addr and vsize stay fixed from map to unmap, while psize is a running count
// that append and return move. A zero in_use makes the row free for the next map, whatever the
// other fields still hold.
struct vm_region {
  uint32_t in_use, addr, vsize, psize;
};
constexpr uint32_t kRegions = 8;
// Exclusive end: a region may finish exactly at this address.
constexpr uint64_t kVmWindowEnd = 0x70000000;

// Guards both the rows and the address cursor. It is not recursive, so code that holds it must not
// call vm_region_contains.
std::mutex lv2_vm_lock;
vm_region lv2_vm_regions[kRegions];
// Moves only upward between resets, so unmapping gives back a row but no addresses. The window
// holds 0x10000000 bytes, so eight maps of the smallest size, 0x2000000, use it up for good.
uint32_t sys_vm_next_address = 0x60000000;

// Matches a region's start address only; an address inside a region finds nothing. The caller
// holds lv2_vm_lock, and keeps it for as long as it uses the returned row.
vm_region* find_region_locked(uint32_t addr) {
  for (auto& r : lv2_vm_regions)
    if (r.in_use && r.addr == addr) return &r;
  return nullptr;
}

}  // namespace

bool vm_region_contains(uint32_t addr) {
  std::lock_guard<std::mutex> lk(lv2_vm_lock);
  // One unsigned subtraction tests both ends. For a region at 0x62000000 of size 0x2000000,
  // 0x63FFFFFF gives 0x1FFFFFF and is inside, while 0x61FFFFFF wraps to 0xFFFFFFFF and is outside.
  for (const auto& r : lv2_vm_regions)
    if (r.in_use && addr - r.addr < r.vsize) return true;
  return false;
}

uint64_t sys_vm_memory_map(ppu_context* ctx) {
  uint32_t vsize = uint32_t(ctx->gpr[3]);
  uint32_t psize = uint32_t(ctx->gpr[4]);
  uint32_t out = uint32_t(ctx->gpr[8]);
  // Leaves multiples of 32 MB from 0x2000000 up to 0x10000000, which is the whole window.
  if (vsize == 0 || vsize % 0x2000000 || vsize > 0x10000000) return lv2_err(CELL_EINVAL);
  if (psize == 0 || psize % 0x10000) return lv2_err(CELL_EINVAL);
  uint32_t addr;
  {
    std::lock_guard<std::mutex> lk(lv2_vm_lock);
    // With the cursor at 0x6E000000, a vsize of 0x2000000 ends at 0x70000000 and fits; 0x4000000
    // would end at 0x72000000 and gets ENOMEM.
    if (uint64_t(sys_vm_next_address) + vsize > kVmWindowEnd) return lv2_err(CELL_ENOMEM);
    vm_region* row = nullptr;
    for (auto& r : lv2_vm_regions)
      if (!r.in_use) {
        row = &r;
        break;
      }
    if (!row) return lv2_err(CELL_ENOMEM);
    addr = sys_vm_next_address;
    // The commit comes before the row and the cursor are written, so a failure leaves both as they
    // were and a later call can try the same address.
    if (!mem_guest_space_ready() || !guest_commit_range(addr, vsize)) return lv2_err(CELL_ENOMEM);
    *row = {1, addr, vsize, psize};
    sys_vm_next_address += vsize;
  }
  guest_ptr<uint32_t>(out).put(addr);
  std::fprintf(stderr, "[sys_vm] memory_map(vsize=0x%X, psize=0x%X) -> 0x%08X\n", vsize, psize, addr);
  return 0;
}

uint64_t sys_vm_unmap(ppu_context* ctx) {
  uint32_t addr = uint32_t(ctx->gpr[3]);
  {
    std::lock_guard<std::mutex> lk(lv2_vm_lock);
    vm_region* r = find_region_locked(addr);
    if (!r) return lv2_err(CELL_EINVAL);
    r->in_use = 0;  // the range stays committed and is never handed out again
  }
  std::fprintf(stderr, "[sys_vm] unmap(0x%08X)\n", addr);
  return 0;
}

uint64_t sys_vm_append_memory(ppu_context* ctx) {
  uint32_t addr = uint32_t(ctx->gpr[3]);
  uint32_t size = uint32_t(ctx->gpr[4]);
  std::lock_guard<std::mutex> lk(lv2_vm_lock);
  vm_region* r = find_region_locked(addr);
  if (!r || size == 0 || size % 0x10000) return lv2_err(CELL_EINVAL);
  // Only the count changes. The map call has already committed the full vsize, so there is no
  // memory to add here.
  r->psize += size;
  return 0;
}

uint64_t sys_vm_return_memory(ppu_context* ctx) {
  uint32_t addr = uint32_t(ctx->gpr[3]);
  uint32_t size = uint32_t(ctx->gpr[4]);
  std::lock_guard<std::mutex> lk(lv2_vm_lock);
  vm_region* r = find_region_locked(addr);
  // The last test keeps the unsigned psize from wrapping below zero; returning exactly what is
  // left is accepted and leaves 0.
  if (!r || size == 0 || size % 0x10000 || r->psize < size) return lv2_err(CELL_EINVAL);
  r->psize -= size;
  return 0;
}

// Answers success for the lock, touch, flush, store and sync calls alike, without looking at their
// arguments.
uint64_t lv2_vm_noop(ppu_context*) { return 0; }

uint64_t lv2_address_kind(uint64_t address, uint64_t flags) {
  if (flags < 1 || flags > 3) return lv2_err(CELL_EINVAL);
  uint32_t addr = uint32_t(address);
  // The top four bits of the 32-bit address choose the answer. For 0xF, flags 1 and 3 get EPERM
  // and flags 2 gets 0. For 0x6, a live region decides between EPERM and EINVAL.
  switch (addr >> 28) {
    case 0x0: case 0x1: case 0x2: case 0xC: case 0xE: return 0;
    case 0xD: return lv2_err(CELL_EPERM);  // PPU stacks
    case 0xF: return (flags & 1) ? lv2_err(CELL_EPERM) : 0;
    case 0x6: return vm_region_contains(addr) ? lv2_err(CELL_EPERM) : lv2_err(CELL_EINVAL);
    default: return lv2_err(CELL_EINVAL);
  }
}

namespace {
// Forgets the rows and rewinds the cursor, so the next map starts at 0x60000000 again. Nothing is
// decommitted.
void vm_tables_reset() {
  std::lock_guard<std::mutex> lk(lv2_vm_lock);
  for (auto& r : lv2_vm_regions) r = {};
  sys_vm_next_address = 0x60000000;
}

const lv2_syscall_row vm_rows[] = {
    TW_LV2_ROW(sys_vm_memory_map, sys_vm_memory_map),
    TW_LV2_ROW(sys_vm_memory_map_different, sys_vm_memory_map),
    TW_LV2_ROW(sys_vm_unmap, sys_vm_unmap),
    TW_LV2_ROW(sys_vm_append_memory, sys_vm_append_memory),
    TW_LV2_ROW(sys_vm_return_memory, sys_vm_return_memory),
    TW_LV2_ROW(sys_vm_lock, lv2_vm_noop),
    TW_LV2_ROW(sys_vm_unlock, lv2_vm_noop),
    TW_LV2_ROW(sys_vm_touch, lv2_vm_noop),
    TW_LV2_ROW(sys_vm_flush, lv2_vm_noop),
    TW_LV2_ROW(sys_vm_invalidate, lv2_vm_noop),
    TW_LV2_ROW(sys_vm_store, lv2_vm_noop),
    TW_LV2_ROW(sys_vm_sync, lv2_vm_noop),
};
}  // namespace

const lv2_syscall_family lv2_vm_family = lv2_family_of("virtual memory", vm_rows, vm_tables_reset);

void lv2_install_vm_syscalls(lv2_syscall_fn* table) { lv2_install_family(table, lv2_vm_family); }
