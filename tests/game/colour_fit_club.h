// The club of the colour-fit fixtures: the club flag, a combination table of 109
// zero entries at 0x00100010, and eleven starters in slots 0..10 (ids 100..110,
// positions 0..10, own style 1, orig skill 50) with no key player.
#pragma once
#include "core/guest_mem.h"
#include "game/extra_masters.h"

inline void colour_fit_club() {
  guest_write32(0x008D4C2C, 0x00100000);
  guest_write32(0x00100000, 109);
  guest_write32(0x00100004, 0x00100010);
  guest_write32(0x00EE1EBC, 1);
  for (uint32_t j = 0; j < 11; ++j) {
    const uint32_t r = kClubSlotsAddr + kPlayerRecordSize * j;
    guest_write32(r, 100 + j);
    guest_write32(r + 8, j);
    guest_write32(r + 0x10C, 1);
    guest_write32(r + 0x10C + 4, 50);
    guest_write32(0x00EE597C + 4 * j, j);
  }
  guest_write32(0x00EE5BA4, 99);
}
