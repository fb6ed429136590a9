#include "core/vm.h"

#include <atomic>
#include <cstdio>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/resv.h"
#include "host/memory.h"

uint8_t* vm_base = nullptr;
uint32_t vm_fast_limit = 0;
uint32_t vm_read_fast = 0;
uint32_t vm_write_fast = 0;
int64_t vm_window_top = 0xDFFF0000;
volatile uint32_t vm_divert_null_sweep = 0;
volatile uint32_t vm_divert_spu_atom = 0;
uint8_t* volatile resv_line_bitmap = nullptr;
volatile uint64_t vm_exception_count = 0, vm_access_violation_count = 0;
bool (*vm_rawspu_read_hook)(uint32_t, uint32_t*) = nullptr;
void (*vm_rawspu_write_hook)(uint32_t, uint32_t, uint32_t) = nullptr;

host_region vm_region;

static int64_t window_top_for(uint32_t limit) {
  if (limit >= 1 && limit <= 0xDFFFFFFF) return limit < 0x10000 ? 0 : int64_t(limit) - 0x10000;
  return 0xDFFF0000;
}

void vm_set_fast_limit(uint32_t limit) {
  vm_fast_limit = limit;
  vm_window_top = window_top_for(limit);
}

void vm_fast_flags_init() {
  static const char* const reads[] = {"PPU_RWATCH", "PPU_FORCE_READ_ADDR", "QOWR_RWATCH", "PPU_RVAL",
                                      "PPU_RVAL64", "PPU_HOTMAP",          "PPU_HOTREAD", "PPU_SPINBT"};
  static const char* const writes[] = {"PPU_WVAL", "PPU_WWATCH", "PT", "PPU_STEP_CENSUS"};
  vm_read_fast = 1;
  for (const char* n : reads)
    if (env_set(n)) vm_read_fast = 0;
  vm_write_fast = 1;
  for (const char* n : writes)
    if (env_set(n)) vm_write_fast = 0;
}

static host_fault_answer lazy_commit_handler(host_fault* f) {
  vm_exception_count = vm_exception_count + 1;
  if (f->kind != HOST_FAULT_ACCESS) return HOST_FAULT_CONTINUE;
  vm_access_violation_count = vm_access_violation_count + 1;
  uint8_t* a = static_cast<uint8_t*>(f->addr);
  if (!vm_base || a < vm_base || a >= vm_base + kVmReserveSize) return HOST_FAULT_CONTINUE;
  // Already committed: a protection fault (guard page), not ours to resolve.
  if (host_mem_is_committed(&vm_region, a, 1)) return HOST_FAULT_CONTINUE;
  return host_mem_commit(&vm_region, a, 1) ? HOST_FAULT_HANDLED : HOST_FAULT_CONTINUE;
}

void lazy_commit_install() {
  static bool done = false;
  if (done) return;
  done = true;
  host_fault_handler_add(lazy_commit_handler, true);
}

bool vm_reserve(bool write_watch) {
  (void)write_watch;
  if (vm_base) return true;
  if (!host_mem_reserve(&vm_region, kVmReserveSize)) return false;
  vm_base = vm_region.base;
  return true;
}

bool guest_commit_range(uint32_t ea, uint64_t n) {
  if (!vm_base || n > kVmReserveSize - ea) return false;
  return host_mem_commit(&vm_region, vm_base + ea, size_t(n));
}
bool guest_is_committed(uint32_t ea, uint64_t n) {
  return vm_base && n <= kVmReserveSize - ea && host_mem_is_committed(&vm_region, vm_base + ea, size_t(n));
}

static bool out_of_bounds(uint32_t ea, uint32_t n) {
  return vm_fast_limit != 0 && uint64_t(ea) + n > vm_fast_limit;
}

void vm_oob_report(uint32_t ea, uint32_t width);

template <typename T>
static T raw_load(uint32_t ea) {
  T v;
  std::memcpy(&v, vm_base + ea, sizeof(T));
  if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
  if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
  if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  return v;
}
template <typename T>
static void raw_store(uint32_t ea, T v) {
  if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
  if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
  if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  std::memcpy(vm_base + ea, &v, sizeof(T));
}

uint64_t vm_read8(uint32_t ea) {
  if (out_of_bounds(ea, 1)) return vm_oob_report(ea, 1), 0;
  return raw_load<uint8_t>(ea);
}
uint64_t vm_read16(uint32_t ea) {
  if (out_of_bounds(ea, 2)) return vm_oob_report(ea, 2), 0;
  return raw_load<uint16_t>(ea);
}
uint64_t vm_read32(uint32_t ea) {
  if (out_of_bounds(ea, 4)) return vm_oob_report(ea, 4), 0;
  if (ea >= 0xE0000000u && ea < 0xE0600000u && (ea & 0xC0000) && vm_rawspu_read_hook) {
    uint32_t v;
    if (vm_rawspu_read_hook(ea, &v)) return v;
  }
  return raw_load<uint32_t>(ea);
}
uint64_t vm_read64(uint32_t ea) {
  if (out_of_bounds(ea, 8)) return vm_oob_report(ea, 8), 0;
  return raw_load<uint64_t>(ea);
}

template <typename T>
static void slow_store(uint32_t ea, T v) {
  if (out_of_bounds(ea, sizeof(T))) return vm_oob_report(ea, sizeof(T));
  if (resv_line_test(ea)) {
    guest_store_lock();
    raw_store<T>(ea, v);
    resv_notify_write(ea);
    guest_store_unlock();
  } else {
    raw_store<T>(ea, v);
  }
}
void vm_write8(uint32_t ea, uint64_t v) { slow_store<uint8_t>(ea, uint8_t(v)); }
void vm_write16(uint32_t ea, uint64_t v) { slow_store<uint16_t>(ea, uint16_t(v)); }
void vm_write32(uint32_t ea, uint64_t v) {
  slow_store<uint32_t>(ea, uint32_t(v));
  if (ea >= 0xE0000000u && ea < 0xE0600000u && (ea & 0xC0000) && vm_rawspu_write_hook)
    vm_rawspu_write_hook(ea, uint32_t(v), 4);
}
void vm_write64(uint32_t ea, uint64_t v) { slow_store<uint64_t>(ea, v); }

uint32_t vm_ool_load32(uint8_t* base, int64_t bound, uint32_t ea) {
  if (vm_read_fast && int64_t(uint64_t(uint32_t(ea - 0x10000u))) <= bound && ea != kGcmRefRegister)
    return __builtin_bswap32(*reinterpret_cast<uint32_t*>(base + ea));
  return uint32_t(vm_read32(ea));
}
void vm_ool_store32(uint8_t* base, int64_t bound, uint32_t ea, uint32_t v) {
  if (vm_read_fast && vm_write_fast && int64_t(uint64_t(uint32_t(ea - 0x10000u))) <= bound &&
      (vm_divert_null_sweep | vm_divert_spu_atom) == 0 && !vm_line_marked(ea)) {
    *reinterpret_cast<uint32_t*>(base + ea) = __builtin_bswap32(v);
    return;
  }
  vm_write32(ea, v);
}

void vm_guardpage_arm(uint32_t) {}
uint32_t host_pc_to_guest(const void*) { return 0; }
void ppu_backtrace_text(char* buf) { buf[0] = 0; }
void vm_hle_store_report(uint32_t ea, uint64_t value, int width) {
  static std::atomic<int> n{0};
  if (n.fetch_add(1) < 64)
    std::fprintf(stderr, "[ww-hle] 0x%08X <- 0x%llX (w%d) from an HLE (libs/)\n", ea, (unsigned long long)value, width);
}

// Opens the inline window before any generated code runs.
static struct vm_static_init {
  vm_static_init() { vm_fast_flags_init(); }
} vm_static_init_instance;
