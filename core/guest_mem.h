// How runtime code touches guest memory: bounded reads, and writes through the
// guest-store sequence (so SPU and PPU reservations stay coherent).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/resv.h"
#include "core/vm.h"

// True when [ea, ea+n) lies inside the guest space and below a non-zero bound.
// A range that touches a PPU thread's stack guard page is a bad guest address: a
// handler that checks first answers an error instead of faulting on it.
bool guest_range_touches_stack_guard(uint64_t ea, uint64_t n);
inline bool guest_range_ok(uint64_t ea, uint64_t n) {
  uint64_t top = vm_fast_limit ? vm_fast_limit : 0x100000000ull;
  if (!vm_base || ea > top || n > top - ea) return false;
  return !(ea + n > 0xD0000000u && ea < 0xDF000000u && guest_range_touches_stack_guard(ea, n));
}
inline uint8_t* guest_host_ptr(uint32_t ea) { return vm_base + ea; }

inline uint8_t guest_read8(uint32_t ea) { return vm_base[ea]; }
inline uint16_t guest_read16(uint32_t ea) { uint16_t v; std::memcpy(&v, vm_base + ea, 2); return __builtin_bswap16(v); }
inline uint32_t guest_read32(uint32_t ea) { uint32_t v; std::memcpy(&v, vm_base + ea, 4); return __builtin_bswap32(v); }
inline uint64_t guest_read64(uint32_t ea) { uint64_t v; std::memcpy(&v, vm_base + ea, 8); return __builtin_bswap64(v); }

// The guest-store sequence. Every store that leaves an inline fast path ends in it:
// the slow paths of generated stores (after their own diagnostics) and every store
// of runtime code. A store to a line that an SPU reserved or watches is made under
// the coherence lock and breaks the reservations on that line.
//
// Which lines a store tests: generated stores test the line of their first byte;
// runtime stores test both ends, since an unaligned record field can span two lines.
enum class guest_line_rule : uint8_t { first_byte, both_ends };

inline bool guest_store_marked(uint32_t ea, uint32_t n, guest_line_rule rule) {
  const uint8_t* bm = __atomic_load_n(&resv_line_bitmap, __ATOMIC_ACQUIRE);
  return bm && (vm_line_bit(bm, ea) || (rule == guest_line_rule::both_ends && vm_line_bit(bm, ea + n - 1)));
}

// The coherent write of the sequence: write() puts the n bytes at ea in place; on a
// marked line it runs under the coherence lock, followed by resv_notify_write for
// each marked line the rule covers (tested again under the lock, where holders
// register, so that an unmarked line cancels nothing).
template <typename Write>
inline void guest_store_coherent(uint32_t ea, uint32_t n, guest_line_rule rule, Write&& write) {
  if (!guest_store_marked(ea, n, rule)) {
    write();
    return;
  }
  uint32_t last = ea + n - 1;
  guest_store_lock();
  write();
  if (vm_line_marked(ea)) resv_notify_write(ea);
  if (rule == guest_line_rule::both_ends && (last >> 7) != (ea >> 7) && vm_line_marked(last))
    resv_notify_write(last);
  guest_store_unlock();
}

inline void guest_store_raw(uint32_t ea, uint64_t v, int width) {
  switch (width) {
    case 1: vm_base[ea] = uint8_t(v); return;
    case 2: { uint16_t s = __builtin_bswap16(uint16_t(v)); std::memcpy(vm_base + ea, &s, 2); return; }
    case 4: { uint32_t s = __builtin_bswap32(uint32_t(v)); std::memcpy(vm_base + ea, &s, 4); return; }
    default: { uint64_t s = __builtin_bswap64(v); std::memcpy(vm_base + ea, &s, 8); return; }
  }
}

// Runtime stores (width 1, 2, 4 or 8; big-endian): the PPU_WWATCH report, the coherent
// write with both ends tested, and PPU_RESV_STORE's cancelling of the word's
// reservations. The inline part writes directly while none of those can apply.
void guest_store_slow(uint32_t ea, uint64_t v, int width);
inline bool guest_store_diverted() {
  return (__atomic_load_n(&vm_wwatch_hi, __ATOMIC_RELAXED) |
          uint32_t(__atomic_load_n(&ppu_resv_store_switch.state, __ATOMIC_RELAXED) == 1)) != 0;
}
inline void guest_store(uint32_t ea, uint64_t v, int width) {
  if (!guest_store_diverted() && !guest_store_marked(ea, uint32_t(width), guest_line_rule::both_ends)) {
    guest_store_raw(ea, v, width);
    return;
  }
  guest_store_slow(ea, v, width);
}
inline void guest_write8(uint32_t ea, uint8_t v) { guest_store(ea, v, 1); }
inline void guest_write16(uint32_t ea, uint16_t v) { guest_store(ea, v, 2); }
inline void guest_write32(uint32_t ea, uint32_t v) { guest_store(ea, v, 4); }
inline void guest_write64(uint32_t ea, uint64_t v) { guest_store(ea, v, 8); }
// A store callback of the form other modules take (store32(guest address, value)).
void guest_store32_callback(uint32_t ea, uint32_t v);

// Byte copies between host and guest, bounded by the guest space; false when out of range.
// guest_write_bytes keeps reservations coherent line by line.
bool guest_read_bytes(uint32_t ea, void* dst, size_t n);
bool guest_write_bytes(uint32_t ea, const void* src, size_t n);
bool guest_fill(uint32_t ea, uint8_t byte, size_t n);
// Reads a zero-terminated guest string of at most max bytes (stops at the space's end).
std::string guest_read_string(uint32_t ea, size_t max);
// Length of a zero-terminated guest string, bounded by max and by the guest space.
size_t guest_strnlen(uint32_t ea, size_t max);

// Host calls that write into guest memory (read, recv, getrandom...) must commit the
// range first: the kernel answers EFAULT instead of faulting on an uncommitted page.
bool guest_commit_range(uint32_t ea, uint64_t n);
bool guest_is_committed(uint32_t ea, uint64_t n);
// Bytes from ea to the first committed granule touching [ea, ea+n), or n when none is.
uint64_t guest_first_committed(uint32_t ea, uint64_t n);

// Typed big-endian value for guest records laid out as host structs.
template <typename T>
struct be {
  T raw;
  static T swap(T v) {
    if constexpr (sizeof(T) == 1) return v;
    else if constexpr (sizeof(T) == 2) return T(__builtin_bswap16(uint16_t(v)));
    else if constexpr (sizeof(T) == 4) return T(__builtin_bswap32(uint32_t(v)));
    else return T(__builtin_bswap64(uint64_t(v)));
  }
  T get() const { return swap(raw); }
  operator T() const { return get(); }
};
