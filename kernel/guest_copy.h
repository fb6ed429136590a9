// Guest-to-guest byte copies for the synchronisation libraries: bounded by the
// guest space, through a small host buffer (a guest-chosen length never sizes a
// host allocation), with the coherence of guest_write_bytes.
#pragma once
#include <algorithm>
#include <cstdint>

#include "core/guest_mem.h"

// Copies n bytes from src to dst; false (nothing copied) when either range leaves
// the guest space. Overlapping ranges copy as memmove does.
inline bool guest_copy(uint32_t dst, uint32_t src, uint64_t n) {
  if (!guest_range_ok(src, n) || !guest_range_ok(dst, n)) return false;
  uint8_t tmp[512];
  bool backwards = dst > src && dst < uint64_t(src) + n;
  uint64_t done = 0;
  while (done < n) {
    uint64_t chunk = std::min<uint64_t>(sizeof tmp, n - done);
    uint64_t off = backwards ? n - done - chunk : done;
    guest_read_bytes(uint32_t(src + off), tmp, size_t(chunk));
    guest_write_bytes(uint32_t(dst + off), tmp, size_t(chunk));
    done += chunk;
  }
  return true;
}
