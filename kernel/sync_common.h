// Small helpers shared by the LV2 synchronisation families.
#pragma once
#include <cstdint>
#include <cstring>

#include "core/guest_mem.h"
#include "core/syscall.h"

namespace lv2sync {
constexpr uint32_t kOk = 0;
constexpr uint32_t kAgain = 0x80010001;    // no free record, or no host object
constexpr uint32_t kInval = 0x80010002;
constexpr uint32_t kSrch = 0x80010005;
constexpr uint32_t kDeadlk = 0x80010008;
constexpr uint32_t kPerm = 0x80010009;
constexpr uint32_t kBusy = 0x8001000A;
constexpr uint32_t kTimedOut = 0x8001000B;
constexpr uint32_t kFault = 0x8001000D;

inline uint64_t err(uint32_t code) { return lv2_err(code); }

// Reads an 8-byte raw name from an attribute block.
inline void read_name(uint32_t ea, char out[8]) {
  if (guest_range_ok(ea, 8)) guest_read_bytes(ea, out, 8);
}
}  // namespace lv2sync
