// Small helpers shared by the LV2 synchronisation families.
#pragma once
#include <cstdint>
#include <cstring>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/syscall.h"

namespace lv2sync {

inline uint64_t err(uint32_t code) { return lv2_err(code); }

// Reads an 8-byte raw name from an attribute block.
inline void read_name(uint32_t ea, char out[8]) {
  if (guest_range_ok(ea, 8)) guest_read_bytes(ea, out, 8);
}
// Writes a new id big-endian; false when the out address is outside the guest space.
inline bool write_id(uint32_t ea, uint32_t id) {
  if (ea == 0) return true;
  if (!guest_range_ok(ea, 4)) return false;
  guest_write32(ea, id);
  return true;
}
}  // namespace lv2sync
