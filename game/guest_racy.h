// The game layer's accesses to game data that the game's own threads read and
// write at the same time (by design: edits and patches win by being renewed).
#pragma once
#include <cstdint>

#include "core/guest_mem.h"
#include "core/tsan_racy.h"
#include "game/game_services.h"

namespace game_racy {
inline bool readable(uint32_t ea, uint32_t n) { return guestRangeReadable(ea, n); }
inline void put(uint32_t ea, uint32_t v, int width) {
  racy_scope racy;
  guest_store(ea, v, width);
}
inline void put_bytes(uint32_t ea, const void* src, uint32_t n) {
  racy_scope racy;
  guest_write_bytes(ea, src, n);
}
inline void get_bytes(uint32_t ea, void* dst, uint32_t n) {
  racy_scope racy;
  guest_read_bytes(ea, dst, n);
}
inline uint32_t get32(uint32_t ea) {
  racy_scope racy;
  return guest_read32(ea);
}
inline uint16_t get16(uint32_t ea) {
  racy_scope racy;
  return guest_read16(ea);
}
inline uint8_t get8(uint32_t ea) {
  racy_scope racy;
  return guest_read8(ea);
}
inline void clear(uint32_t ea, uint32_t n) {
  racy_scope racy;
  guest_fill(ea, 0, n);
}
}  // namespace game_racy
