// What the firmware-library handlers of media/ share.
#pragma once
#include <cstdint>

// The parameter list of a main-table handler (r3 to r10).
#define MEDIA_HLE_ARGS \
  uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9, uint64_t r10
