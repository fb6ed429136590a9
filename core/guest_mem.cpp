#include "core/guest_mem.h"

#include <algorithm>
#include <atomic>

#include "core/ppu_thread.h"
#include "core/resv.h"

bool guest_range_touches_stack_guard(uint64_t ea, uint64_t n) {
  if (!n) return false;
  uint64_t lo = std::max<uint64_t>(ea, 0xD0000000u) & ~uint64_t(0xFFF);
  uint64_t hi = std::min<uint64_t>(ea + n, 0xDF000000u);
  for (uint64_t p = lo; p < hi; p += 0x1000)
    if (ppu_stack_guard_page(uint32_t(p))) return true;
  return false;
}

static void kill_words(uint32_t ea, size_t n) {
  for (uint64_t w = ea & ~3u; w < uint64_t(ea) + n; w += 4) ppu_resv_kill_word(uint32_t(w));
}

// A byte run reports its first byte inside the window, with up to 8 bytes from there.
static void watch_report(uint32_t ea, const uint8_t* s, size_t n) {
  uint32_t hi = __atomic_load_n(&vm_wwatch_hi, __ATOMIC_RELAXED);
  uint32_t lo = __atomic_load_n(&vm_wwatch_lo, __ATOMIC_RELAXED);
  if (!hi || ea >= hi || uint64_t(ea) + n <= lo) return;
  size_t skip = lo > ea ? lo - ea : 0;
  uint64_t v = 0;
  for (size_t k = skip; k < std::min(n, skip + 8); k++) v = v << 8 | s[k];
  vm_hle_store_report(uint32_t(ea + skip), v, int(n - skip));
}

// A line that an SPU reserved for the first time while a whole-range copy ran was
// written without the coherence lock: break those reservations afterwards. The
// fence pairs with the one after an SPU records its reservation, so either the
// SPU read the new bytes or this pass sees its mark.
void guest_notify_written(uint32_t ea, size_t n) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!n || !__atomic_load_n(&resv_line_bitmap, __ATOMIC_ACQUIRE)) return;
  for (uint64_t line = ea & ~127u; line < uint64_t(ea) + n; line += 128)
    if (resv_line_test(uint32_t(line))) {
      guest_store_lock();
      resv_notify_write(uint32_t(line));
      guest_store_unlock();
    }
}

void guest_store_slow(uint32_t ea, uint64_t v, int width) {
  if (__atomic_load_n(&vm_wwatch_hi, __ATOMIC_RELAXED)) {
    uint32_t lo = __atomic_load_n(&vm_wwatch_lo, __ATOMIC_RELAXED), hi = vm_wwatch_hi;
    if (ea >= lo && ea < hi) vm_hle_store_report(ea, v, width);
  }
  guest_store_coherent(ea, uint32_t(width), guest_line_rule::both_ends, [&] { guest_store_raw(ea, v, width); });
  if (ppu_resv_store_read() == 1) kill_words(ea, size_t(width));
}

void guest_store32_callback(uint32_t ea, uint32_t v) { guest_write32(ea, v); }

bool guest_read_bytes(uint32_t ea, void* dst, size_t n) {
  if (!guest_range_ok(ea, n)) return false;
  if (n) std::memcpy(dst, vm_base + ea, n);  // an empty buffer may be null
  return true;
}

bool guest_write_bytes(uint32_t ea, const void* src, size_t n) {
  if (!guest_range_ok(ea, n)) return false;
  if (n == 0) return true;  // an empty buffer may be null
  const uint8_t* s = static_cast<const uint8_t*>(src);
  // Until an SPU reserves a line there is nothing to keep coherent: one copy.
  if (guest_write_in_place()) {
    std::memcpy(vm_base + ea, s, n);
    guest_notify_written(ea, n);
    return true;
  }
  const bool watched = __atomic_load_n(&vm_wwatch_hi, __ATOMIC_RELAXED) != 0;
  const bool kill = ppu_resv_store_read() == 1;
  // Line by line, so that a marked line is written under the coherence lock.
  while (n) {
    size_t chunk = std::min<size_t>(n, 128 - (ea & 127));
    if (watched) watch_report(ea, s, chunk);
    guest_store_coherent(ea, uint32_t(chunk), guest_line_rule::first_byte, [&] { std::memcpy(vm_base + ea, s, chunk); });
    if (kill) kill_words(ea, chunk);
    ea += uint32_t(chunk);
    s += chunk;
    n -= chunk;
  }
  return true;
}

bool guest_fill(uint32_t ea, uint8_t byte, size_t n) {
  if (!guest_range_ok(ea, n)) return false;
  if (guest_write_in_place()) {
    std::memset(vm_base + ea, byte, n);
    guest_notify_written(ea, n);
    return true;
  }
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
  while (n < max && uint64_t(ea) + n < top) {
    uint64_t p = uint64_t(ea) + n;
    // A string never runs on into a stack guard page; it ends there.
    if ((n == 0 || (p & 0xFFF) == 0) && p >= 0xD0000000u && p < 0xDF000000u && ppu_stack_guard_page(uint32_t(p)))
      break;
    if (!vm_base[p]) break;
    n++;
  }
  return n;
}

std::string guest_read_string(uint32_t ea, size_t max) {
  size_t n = guest_strnlen(ea, max);
  return std::string(reinterpret_cast<const char*>(vm_base + ea), n);
}
