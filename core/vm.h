// Guest address space: the inline fast window that generated code uses, and the
// eight slow-path accessors behind it. Runtime modules use core/guest_mem.h instead.
#pragma once
#include <cstdint>
#include <cstring>

extern uint8_t* vm_base;          // host address of guest 0
extern uint32_t vm_fast_limit;    // 0: no bound
extern uint32_t vm_read_fast;     // set before main unless a read diagnostic is on
extern uint32_t vm_write_fast;    // set before main unless a write diagnostic is on
extern int64_t vm_window_top;     // W of the fast-window rule, follows vm_fast_limit
// W for loads and for stores, or far below zero while the direction's flags close it:
// one compare then decides both the flag and the range. The store bound also folds in
// the two divert words. Kept in step by vm_fast_flags_init, vm_set_fast_limit and the
// divert setters (the flags and the divert words change only through them).
extern int64_t vm_load_top, vm_store_top;
// Read them freely; write them only through vm_divert_set_*.
extern volatile uint32_t vm_divert_null_sweep;  // raised while a null-page sweep is dropped
extern volatile uint32_t vm_divert_spu_atom;    // SPU atomic-watch line address
void vm_divert_set_null_sweep(uint32_t v);
void vm_divert_set_spu_atom(uint32_t v);
extern uint8_t* volatile resv_line_bitmap;      // null until an SPU reserves a line

constexpr uint64_t kVmReserveSize = 0x100000000ull + 0x10000;
constexpr uint32_t kGcmRefRegister = 0x20002008;

uint64_t vm_read8(uint32_t ea);
uint64_t vm_read16(uint32_t ea);
uint64_t vm_read32(uint32_t ea);
uint64_t vm_read64(uint32_t ea);
void vm_write8(uint32_t ea, uint64_t v);
void vm_write16(uint32_t ea, uint64_t v);
void vm_write32(uint32_t ea, uint64_t v);
void vm_write64(uint32_t ea, uint64_t v);

// The slow loads as the inline loads reach them. On x86-64 the call goes through a
// thunk that keeps every register but the result and reads guest memory only, so a
// generated function keeps its guest registers where the compiler put them across
// the cold call instead of writing them back to its context around it: the slow paths
// never read or write the calling context's registers (their reports may show the
// values of its last real call). Inline loads are volatile in turn, so that no load is
// moved across a slow one, taken out of a polling loop or merged with an earlier load
// of the same word. Builds for wider vector registers than the thunk saves make plain calls.
#if defined(__x86_64__) && !defined(__AVX__)
#define TW_VM_LOAD_THUNKS 1
#define TW_VM_SLOW_LOAD(n)                                                                            \
  [[gnu::always_inline]] inline uint64_t vm_slow_ld##n(uint32_t ea) {                                 \
    uint64_t r;                                                                                       \
    asm volatile("lea -128(%%rsp), %%rsp\n\tcall tw_vm_ld" #n "_thunk\n\tlea 128(%%rsp), %%rsp"       \
                 : "=a"(r)                                                                            \
                 : "D"(ea), "m"(*reinterpret_cast<const char(*)[kVmReserveSize]>(vm_base))            \
                 : "cc");                                                                             \
    return r;                                                                                         \
  }
#else
#define TW_VM_LOAD_THUNKS 0
#define TW_VM_SLOW_LOAD(n) \
  [[gnu::always_inline]] inline uint64_t vm_slow_ld##n(uint32_t ea) { return vm_read##n(ea); }
#endif
TW_VM_SLOW_LOAD(8)
TW_VM_SLOW_LOAD(16)
TW_VM_SLOW_LOAD(32)
TW_VM_SLOW_LOAD(64)
#undef TW_VM_SLOW_LOAD

// The inline load itself: big-endian, any alignment. Outside the sanitizer builds
// (which check it as a plain access) it is one move whose address the compiler folds,
// which a volatile access would not let it do.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TW_VM_ASM_LOADS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TW_VM_ASM_LOADS 0
#endif
#endif
#ifndef TW_VM_ASM_LOADS
#define TW_VM_ASM_LOADS TW_VM_LOAD_THUNKS
#endif
template <typename T>
inline T vm_host_load(const uint8_t* p) {
  typedef T unaligned __attribute__((aligned(1)));
  T v;
#if TW_VM_ASM_LOADS
  if constexpr (sizeof(T) == 1) {
    uint32_t x;
    asm volatile("movzbl %1, %0" : "=r"(x) : "m"(*reinterpret_cast<const unaligned*>(p)));
    v = T(x);
  } else if constexpr (sizeof(T) == 2) {
    uint32_t x;
    asm volatile("movzwl %1, %0" : "=r"(x) : "m"(*reinterpret_cast<const unaligned*>(p)));
    v = T(x);
  } else {
    asm volatile("mov %1, %0" : "=r"(v) : "m"(*reinterpret_cast<const unaligned*>(p)));
  }
#else
  v = *reinterpret_cast<const volatile unaligned*>(p);
#endif
  if constexpr (sizeof(T) == 2) return __builtin_bswap16(v);
  if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
  if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
  return v;
}

// The window test of the contract: (ea - 0x10000) computed in 32 bits and zero-extended,
// compared signed against W - n. Zero-extension keeps the null page (0xFFFF - 0x10000
// would be -1 if sign-extended) out of the window.
inline bool vm_in_window(uint32_t ea, int n, int64_t top) {
  return int64_t(uint64_t(uint32_t(ea - 0x10000u))) <= top - n;
}
// The bit of ea's 128-byte line in a non-null bitmap. Relaxed: a store that races
// with the marking of its line may take either path; the marked path re-tests under
// the coherence lock.
inline bool vm_line_bit(const uint8_t* bm, uint32_t ea) {
  return (__atomic_load_n(&bm[ea >> 10], __ATOMIC_RELAXED) >> ((ea >> 7) & 7)) & 1;
}
// Acquire: the bitmap is published once, after its allocation.
inline bool vm_line_marked(uint32_t ea) {
  const uint8_t* bm = __atomic_load_n(&resv_line_bitmap, __ATOMIC_ACQUIRE);
  return bm && vm_line_bit(bm, ea);
}
inline bool vm_diverted() {
  return (__atomic_load_n(&vm_divert_null_sweep, __ATOMIC_RELAXED) |
          __atomic_load_n(&vm_divert_spu_atom, __ATOMIC_RELAXED)) != 0;
}
// The graphics reference register is polled by 4-byte loads only.
inline bool vm_load_inline(uint32_t ea, int n) {
  return vm_in_window(ea, n, vm_load_top) && (n != 4 || ea != kGcmRefRegister);
}
// The divert words live in the store bound: a store reads the bound, the bitmap
// pointer and the base.
inline int64_t vm_store_bound() { return __atomic_load_n(&vm_store_top, __ATOMIC_RELAXED); }
inline bool vm_store_inline(uint32_t ea, int n) {
  return vm_in_window(ea, n, vm_store_bound()) && !vm_line_marked(ea);
}

inline uint64_t vm_ld8(uint32_t ea) {
  if (__builtin_expect(vm_load_inline(ea, 1), 1)) return vm_host_load<uint8_t>(vm_base + ea);
  return vm_slow_ld8(ea);
}
inline uint64_t vm_ld16(uint32_t ea) {
  if (__builtin_expect(vm_load_inline(ea, 2), 1)) return vm_host_load<uint16_t>(vm_base + ea);
  return vm_slow_ld16(ea);
}
inline uint64_t vm_ld32(uint32_t ea) {
  if (__builtin_expect(vm_load_inline(ea, 4), 1)) return vm_host_load<uint32_t>(vm_base + ea);
  return vm_slow_ld32(ea);
}
inline uint64_t vm_ld64(uint32_t ea) {
  if (__builtin_expect(vm_load_inline(ea, 8), 1)) return vm_host_load<uint64_t>(vm_base + ea);
  return vm_slow_ld64(ea);
}
inline void vm_st8(uint32_t ea, uint64_t v) {
  if (vm_store_inline(ea, 1)) { vm_base[ea] = uint8_t(v); return; }
  vm_write8(ea, v);
}
inline void vm_st16(uint32_t ea, uint64_t v) {
  if (vm_store_inline(ea, 2)) { uint16_t s = __builtin_bswap16(uint16_t(v)); std::memcpy(vm_base + ea, &s, 2); return; }
  vm_write16(ea, v);
}
inline void vm_st32(uint32_t ea, uint64_t v) {
  if (vm_store_inline(ea, 4)) { uint32_t s = __builtin_bswap32(uint32_t(v)); std::memcpy(vm_base + ea, &s, 4); return; }
  vm_write32(ea, v);
}
inline void vm_st64(uint32_t ea, uint64_t v) {
  if (vm_store_inline(ea, 8)) { uint64_t s = __builtin_bswap64(v); std::memcpy(vm_base + ea, &s, 8); return; }
  vm_write64(ea, v);
}
inline double vm_ldf64(uint32_t ea) { uint64_t b = vm_ld64(ea); double d; std::memcpy(&d, &b, 8); return d; }
inline void vm_stf64(uint32_t ea, double d) { uint64_t b; std::memcpy(&b, &d, 8); vm_st64(ea, b); }
inline float vm_ldf32(uint32_t ea) { uint32_t b = uint32_t(vm_ld32(ea)); float f; std::memcpy(&f, &b, 4); return f; }
inline void vm_stf32(uint32_t ea, float f) { uint32_t b; std::memcpy(&b, &f, 4); vm_st32(ea, b); }

// The form of a generated function: the base and both bounds read into locals once,
// at its entry, so that its stores need not reload them (a byte store may alias any
// global). The store bound is read again after every slow-path call, where this
// thread's own stores raise the null-sweep divert; a divert raised by another thread
// meanwhile is a store racing with the change, which may take either path. The line
// bitmap pointer is re-read at every store until it is published (never afterwards:
// it does not change once set), so a line an SPU marks is seen at the next store.
struct vm_window {
  uint8_t* base;
  int64_t load_top, store_top;
  const uint8_t* bitmap;
  vm_window() { refresh(); }
  void refresh() {
    base = vm_base;
    load_top = vm_load_top;
    store_top = vm_store_bound();
    bitmap = __atomic_load_n(&resv_line_bitmap, __ATOMIC_ACQUIRE);
  }
  bool marked(uint32_t ea) {
    if (__builtin_expect(!bitmap, 1)) {
      bitmap = __atomic_load_n(&resv_line_bitmap, __ATOMIC_ACQUIRE);
      if (!bitmap) return false;
    }
    return vm_line_bit(bitmap, ea);
  }
  bool load_ok(uint32_t ea, int n) const { return vm_in_window(ea, n, load_top); }
  bool store_ok(uint32_t ea, int n) { return vm_in_window(ea, n, store_top) && !marked(ea); }

  uint64_t ld8(uint32_t ea) {
    if (__builtin_expect(load_ok(ea, 1), 1)) return vm_host_load<uint8_t>(base + ea);
    return vm_slow_ld8(ea);
  }
  uint64_t ld16(uint32_t ea) {
    if (__builtin_expect(load_ok(ea, 2), 1)) return vm_host_load<uint16_t>(base + ea);
    return vm_slow_ld16(ea);
  }
  uint64_t ld32(uint32_t ea) {
    if (__builtin_expect(load_ok(ea, 4) && ea != kGcmRefRegister, 1)) return vm_host_load<uint32_t>(base + ea);
    return vm_slow_ld32(ea);
  }
  uint64_t ld64(uint32_t ea) {
    if (__builtin_expect(load_ok(ea, 8), 1)) return vm_host_load<uint64_t>(base + ea);
    return vm_slow_ld64(ea);
  }
  void st8(uint32_t ea, uint64_t v) {
    if (store_ok(ea, 1)) { base[ea] = uint8_t(v); return; }
    vm_write8(ea, v);
    refresh();
  }
  void st16(uint32_t ea, uint64_t v) {
    if (store_ok(ea, 2)) { uint16_t s = __builtin_bswap16(uint16_t(v)); std::memcpy(base + ea, &s, 2); return; }
    vm_write16(ea, v);
    refresh();
  }
  void st32(uint32_t ea, uint64_t v) {
    if (store_ok(ea, 4)) { uint32_t s = __builtin_bswap32(uint32_t(v)); std::memcpy(base + ea, &s, 4); return; }
    vm_write32(ea, v);
    refresh();
  }
  void st64(uint32_t ea, uint64_t v) {
    if (store_ok(ea, 8)) { uint64_t s = __builtin_bswap64(v); std::memcpy(base + ea, &s, 8); return; }
    vm_write64(ea, v);
    refresh();
  }
};

// Out-of-line copies of the window tests, taking (base, W - n, ea[, value]).
uint64_t vm_ool_load8(uint8_t* base, int64_t bound, uint32_t ea);
uint64_t vm_ool_load16(uint8_t* base, int64_t bound, uint32_t ea);
uint64_t vm_ool_load32(uint8_t* base, int64_t bound, uint32_t ea);
uint64_t vm_ool_load64(uint8_t* base, int64_t bound, uint32_t ea);
void vm_ool_store8(uint8_t* base, int64_t bound, uint32_t ea, uint64_t v);
void vm_ool_store16(uint8_t* base, int64_t bound, uint32_t ea, uint64_t v);
void vm_ool_store32(uint8_t* base, int64_t bound, uint32_t ea, uint64_t v);
void vm_ool_store64(uint8_t* base, int64_t bound, uint32_t ea, uint64_t v);

// Start-up: reservation and bound.
bool vm_reserve(bool write_watch);        // reserves 4 GiB + 64 KiB, sets vm_base
void vm_set_fast_limit(uint32_t limit);   // keeps vm_window_top in step
void vm_fast_flags_init();
void vm_fast_window_sync();               // after writing vm_read_fast / vm_write_fast directly (tests)
void lazy_commit_install();               // installs the commit-on-fault handler first

// No-access guard pages inside the guest space (thread stacks): commits the granules,
// then makes the pages of [ea, ea+len) no-access for good; neither the commit-on-fault
// handler nor guest_commit_range ever re-opens them. A fault on one calls
// vm_guard_fault_hook (async-signal context) and is passed on to the next handler.
bool vm_guard_pages(uint32_t ea, uint32_t len);
bool vm_is_guard_page(uint32_t ea);
// How many of the `count` 4 KiB pages from page `first` of the reservation (its tail
// past 4 GiB included) are all committed and not guarded (usable), or all not (!usable).
uint64_t vm_page_run(uint64_t first, uint64_t count, bool usable);
// True when a report may read [ea, ea+n) without faulting or committing anything: the
// range lies inside the space (and the bound), is committed, and holds no no-access
// page (neither these guard pages nor the PPU stack guards).
bool vm_peek_ok(uint32_t ea, uint32_t n);
extern void (*vm_guard_fault_hook)(uint32_t ea, void* host_pc);

// Diagnostics of the slow paths.
void vm_guardpage_arm(uint32_t ea);  // PPU_GUARD_EA
void vm_null_read_report(uint32_t ea, uint32_t width, const void* caller);
// The registered function whose host code holds host_pc (within 128 KiB of its start),
// or 0; the sorted index behind it is built once, at its first use.
uint32_t host_pc_to_guest(const void* host_pc);
// The same, but 0 unless host_pc lies less than max bytes past the function's start.
uint32_t host_pc_to_guest_near(const void* host_pc, uint64_t max);
void ppu_backtrace_text(char* buf /* 300 chars */);
// The first guest frame of the calling host stack as "func_%08X+0x%llX", or "?".
void ppu_first_guest_frame(char* out, unsigned size);
// The generated function whose guest code holds guest address ea (at most max_off past
// its start), or 0; *start receives its guest address.
uint32_t ppu_guest_fn_at(uint32_t ea, uint32_t max_off, uint32_t* start);
void vm_hle_store_report(uint32_t ea, uint64_t value, int width);
// Counters read by the frame clock's statistics.
extern volatile uint64_t vm_exception_count, vm_access_violation_count;

// Raw-SPU problem-state window, filled by the SPU runtime (null until then).
extern bool (*vm_rawspu_read_hook)(uint32_t ea, uint32_t* value);
extern void (*vm_rawspu_write_hook)(uint32_t ea, uint32_t value, uint32_t width);
