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
}  // namespace lv2sync
