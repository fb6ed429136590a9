#include "core/guest_mem.h"

#include <algorithm>

#include "core/resv.h"

int guest_store_plain = 0;

template <typename T>
static void store_bytes(uint32_t ea, uint64_t v, int width) {
  switch (width) {
    case 1: vm_base[ea] = uint8_t(v); break;
    case 2: { uint16_t s = __builtin_bswap16(uint16_t(v)); std::memcpy(vm_base + ea, &s, 2); break; }
    case 4: { uint32_t s = __builtin_bswap32(uint32_t(v)); std::memcpy(vm_base + ea, &s, 4); break; }
    default: { uint64_t s = __builtin_bswap64(v); std::memcpy(vm_base + ea, &s, 8); break; }
  }
}

void guest_store_slow(uint32_t ea, uint64_t v, int width) {
  if (vm_wwatch_hi && ea >= vm_wwatch_lo && ea < vm_wwatch_hi) vm_hle_store_report(ea, v, width);
  if (resv_line_test(ea)) {
    guest_store_lock();
    store_bytes<uint8_t>(ea, v, width);
    resv_notify_write(ea);
    guest_store_unlock();
  } else {
    store_bytes<uint8_t>(ea, v, width);
  }
  if (ppu_resv_store_read() == 1) ppu_resv_kill_word(ea);
}

void guest_store32_callback(uint32_t ea, uint32_t v) { guest_write32(ea, v); }

bool guest_read_bytes(uint32_t ea, void* dst, size_t n) {
  if (!guest_range_ok(ea, n)) return false;
  std::memcpy(dst, vm_base + ea, n);
  return true;
}

bool guest_write_bytes(uint32_t ea, const void* src, size_t n) {
  if (!guest_range_ok(ea, n)) return false;
  const uint8_t* s = static_cast<const uint8_t*>(src);
  // Line by line, so that a marked line is written under the coherence lock.
  while (n) {
    size_t chunk = std::min<size_t>(n, 128 - (ea & 127));
    if (resv_line_test(ea)) {
      guest_store_lock();
      std::memcpy(vm_base + ea, s, chunk);
      resv_notify_write(ea);
      guest_store_unlock();
    } else {
      std::memcpy(vm_base + ea, s, chunk);
    }
    if (ppu_resv_store_read() == 1)
      for (size_t k = 0; k < chunk; k += 4) ppu_resv_kill_word(uint32_t(ea + k));
    ea += uint32_t(chunk);
    s += chunk;
    n -= chunk;
  }
  return true;
}

bool guest_fill(uint32_t ea, uint8_t byte, size_t n) {
  if (!guest_range_ok(ea, n)) return false;
  uint8_t buf[128];
  std::memset(buf, byte, sizeof buf);
  while (n) {
    size_t chunk = std::min<size_t>(n, 128 - (ea & 127));
    guest_write_bytes(ea, buf, chunk);
    ea += uint32_t(chunk);
    n -= chunk;
  }
  return true;
}

size_t guest_strnlen(uint32_t ea, size_t max) {
  if (!vm_base) return 0;
  uint64_t top = vm_fast_limit ? vm_fast_limit : 0x100000000ull;
  size_t n = 0;
  while (n < max && uint64_t(ea) + n < top && vm_base[ea + n]) n++;
  return n;
}

std::string guest_read_string(uint32_t ea, size_t max) {
  size_t n = guest_strnlen(ea, max);
  return std::string(reinterpret_cast<const char*>(vm_base + ea), n);
}
