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
// Hexadecimal with or without 0x (addresses, NIDs).
uint64_t env_hex(const char* name, uint64_t def);
// For the few switches read at every use: the value now, never cached (null when unset).
const char* env_now(const char* name);
// Tests change variables between cases; this forgets every cached value.
void env_cache_reset();

// A cached switch for hot paths: one atomic load after the first read.
struct env_cached_flag {
  const char* name;
  int mode;  // 0 presence, 1 begins with '1', 2 on unless '0'
  mutable int state = -1;
  bool get() const;
};
