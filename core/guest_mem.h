// How runtime code touches guest memory: bounded reads, and writes through the
// guest-store sequence (so SPU and PPU reservations stay coherent).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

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

// bm is resv_line_bitmap as loaded by the caller (null until the first mark).
inline bool guest_lines_marked(const uint8_t* bm, uint32_t ea, uint32_t n, guest_line_rule rule) {
  // Both bits are tested without a branch between them.
  return bm && (unsigned(vm_line_bit(bm, ea)) |
                unsigned(rule == guest_line_rule::both_ends && vm_line_bit(bm, ea + n - 1))) != 0;
}
inline bool guest_store_marked(uint32_t ea, uint32_t n, guest_line_rule rule) {
  return guest_lines_marked(__atomic_load_n(&resv_line_bitmap, __ATOMIC_ACQUIRE), ea, n, rule);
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
  // The bitmap is loaded first, beside the divert words, so the loads overlap.
  const uint8_t* bm = __atomic_load_n(&resv_line_bitmap, __ATOMIC_ACQUIRE);
  if (!guest_store_diverted() && !guest_lines_marked(bm, ea, uint32_t(width), guest_line_rule::both_ends)) {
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

// True while runtime code may write guest bytes in place and then call
// guest_notify_written: no write watch, no cancelling switch and no reserved line yet.
inline bool guest_write_in_place() {
  return !__atomic_load_n(&vm_wwatch_hi, __ATOMIC_RELAXED) && ppu_resv_store_read() != 1 &&
         !__atomic_load_n(&resv_line_bitmap, __ATOMIC_ACQUIRE);
}

// Byte copies between host and guest, bounded by the guest space; false when out of range.
// guest_write_bytes keeps reservations coherent line by line.
bool guest_read_bytes(uint32_t ea, void* dst, size_t n);
bool guest_write_bytes(uint32_t ea, const void* src, size_t n);
bool guest_fill(uint32_t ea, uint8_t byte, size_t n);
// After bytes reached [ea, ea+n) without the guest-store sequence (a host read(2)
// straight into guest memory): breaks the SPU reservations of every marked line.
void guest_notify_written(uint32_t ea, size_t n);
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

// ---- typed access for runtime code ----
// be<T>: a value in the guest's byte order, for records laid out as host structs
// (`struct rec { be<uint32_t> base, size; };`). guest_ptr<T>: a guest address typed by
// what lies there; T is an arithmetic type (swapped on access) or a record of be<>
// fields (copied as it is). Writes go through the guest-store sequence; the checked
// forms refuse an address outside the guest space or on a thread stack's guard page.

template <typename T>
inline T guest_bswap(T v) {
  static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>);
  if constexpr (sizeof(T) == 1) {
    return v;
  } else {
    using bits = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    bits b;
    std::memcpy(&b, &v, sizeof b);
    if constexpr (sizeof(T) == 2) b = __builtin_bswap16(b);
    else if constexpr (sizeof(T) == 4) b = __builtin_bswap32(b);
    else b = __builtin_bswap64(b);
    std::memcpy(&v, &b, sizeof b);
    return v;
  }
}

template <typename T>
struct be {
  T raw;  // guest byte order
  be() = default;
  constexpr be(T v) : raw(guest_bswap(v)) {}
  T get() const { return guest_bswap(raw); }
  operator T() const { return get(); }
  be& operator=(T v) {
    raw = guest_bswap(v);
    return *this;
  }
};

template <typename T>
class guest_ptr {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr bool kScalar = std::is_arithmetic_v<T> || std::is_enum_v<T>;

 public:
  guest_ptr() = default;
  // From a register or a guest word: the low 32 bits are the address.
  explicit guest_ptr(uint64_t ea) : ea_(uint32_t(ea)) {}

  uint32_t addr() const { return ea_; }
  explicit operator bool() const { return ea_ != 0; }
  // [addr, addr + count elements) lies inside the guest space and off the guard pages.
  bool valid(uint64_t count = 1) const { return guest_range_ok(ea_, sizeof(T) * count); }
  // An out-parameter the handler may write: null ("not wanted") or valid.
  bool out_ok() const { return !ea_ || valid(); }

  guest_ptr operator+(uint32_t n) const { return guest_ptr(ea_ + n * uint32_t(sizeof(T))); }
  // A field of the record at a byte offset.
  template <typename U>
  guest_ptr<U> at(uint32_t offset) const {
    return guest_ptr<U>(ea_ + offset);
  }

  // Unchecked: for addresses the caller has validated.
  T load() const {
    if constexpr (kScalar) {
      T v;
      std::memcpy(&v, vm_base + ea_, sizeof v);
      return guest_bswap(v);
    } else {
      T v;
      std::memcpy(&v, vm_base + ea_, sizeof v);
      return v;
    }
  }
  void store(const T& v) const {
    if constexpr (kScalar) {
      uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof v);
      guest_store(ea_, bits, int(sizeof v));
    } else {
      guest_write_bytes(ea_, &v, sizeof v);
    }
  }

  // Checked: false (nothing read) for a null or invalid address.
  bool get(T* out) const {
    if (!ea_ || !valid()) return false;
    *out = load();
    return true;
  }
  // An out-parameter: null writes nothing and answers true; an invalid address
  // writes nothing and answers false.
  bool put(const T& v) const {
    if (!ea_) return true;
    if (!valid()) return false;
    store(v);
    return true;
  }

 private:
  uint32_t ea_ = 0;
};
