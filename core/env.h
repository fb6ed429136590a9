// Environment switches: each is read once and cached (tri-state: unread, off, on).
// Every module reads its switches through these helpers.
#pragma once
#include <cstdint>

const char* env_str(const char* name);                 // value, or null when unset
bool env_set(const char* name);                        // set at all (presence switch)
bool env_nonempty(const char* name);                   // set and not empty
bool env_begins(const char* name, char c);             // set and its first character is c
bool env_on_unless_0(const char* name);                // on unless set and beginning with '0'
// Numbers: decimal, or hexadecimal with 0x; def when unset, empty or malformed.
uint64_t env_u64(const char* name, uint64_t def);
inline uint32_t env_u32(const char* name, uint32_t def) { return uint32_t(env_u64(name, def)); }
// C notation: decimal, 0x hexadecimal or 0 octal; def when unset, empty or malformed.
uint64_t env_c_number(const char* name, uint64_t def);
// Decimal only, leading zeros included ("0x10" reads as 0); def when unset, empty or malformed.
uint64_t env_decimal(const char* name, uint64_t def);
// Hexadecimal with or without 0x (addresses, NIDs).
uint64_t env_hex(const char* name, uint64_t def);
// For the few switches read at every use: the value now, never cached (null when unset).
const char* env_now(const char* name);
// Tests change variables between cases; this forgets every cached value: the
// readers' cache, every env_cached_flag and every env_cached value.
void env_cache_reset();

// Per-call wait and job logs (PS3_VERBOSE): on when set and not beginning with '0';
// when unset, whenever standard error is not a terminal.
bool env_ps3_verbose();

// A cached switch for hot paths: one relaxed load after the first read. Only for
// objects of static storage duration: the first read lists the flag, so that
// env_cache_reset can forget it without the reads paying for a check.
struct env_cached_flag {
  const char* name;
  int mode;  // 0 presence, 1 begins with '1', 2 on unless '0'
  mutable int state = -1;  // -1 unread, then 0/1
  mutable const env_cached_flag* next_read = nullptr;
  mutable bool listed = false;
  bool get() const {
    int s = __atomic_load_n(&state, __ATOMIC_RELAXED);
    return s < 0 ? read() : s == 1;
  }
  bool read() const;
};

// A cached value computed from switches (a number, a record of several switches),
// for objects of static storage duration:
//   static const env_cached<uint32_t> line{[] { return uint32_t(env_hex("X", 0)); }};
//   ... line.get() ...
// One acquire load after the first fill; the fill lists the value so that
// env_cache_reset can forget it. Fills are serialised and may read other values.
struct env_cache_entry {
  mutable uint32_t filled = 0;
  mutable const env_cache_entry* next_filled = nullptr;
  mutable bool listed = false;
};
void env_fill_lock();
void env_fill_unlock();
void env_cache_list(const env_cache_entry* e);  // fill lock held

template <typename T>
struct env_cached : env_cache_entry {
  T (*fill)();
  mutable T value{};
  constexpr explicit env_cached(T (*f)()) : fill(f) {}
  const T& get() const {
    if (!__atomic_load_n(&filled, __ATOMIC_ACQUIRE)) [[unlikely]]
      refill();
    return value;
  }
  [[gnu::noinline, gnu::cold]] void refill() const {
    env_fill_lock();
    if (!__atomic_load_n(&filled, __ATOMIC_RELAXED)) {
      value = fill();
      env_cache_list(this);
      __atomic_store_n(&filled, 1u, __ATOMIC_RELEASE);
    }
    env_fill_unlock();
  }
};
