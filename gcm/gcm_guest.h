// The graphics device's reads of guest words (command words, labels, control registers,
// context records). The guest orders them by its own protocol (the put register, labels),
// which the race checker cannot see, so they are racy reads of the console's memory.
#pragma once
#include <cstdint>
#include <cstring>

#include "core/guest_mem.h"
#include "core/tsan_racy.h"

inline uint32_t gcm_load_u32(uint32_t ea) {
  racy_scope racy;
  return guest_read32(ea);
}
inline uint32_t gcm_load_u32(const uint8_t* p) {
  racy_scope racy;
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
