// The table-hook registry and the game layer's guest-range test.
#include "game/game_services.h"

#include "core/func_table.h"
#include "core/guest_mem.h"
#include "game/patch_points.h"

game_hook_slot game_hook_table[kGameHookSlots];

namespace {
const game_title_data_rows kNoTitleData{};
}  // namespace

const game_title_data_rows* game_title = &kNoTitleData;

void game_hook_install(uint32_t addr, ppu_fn hook) {
  uint32_t i = game_hook_index(addr), n = 0;
  while (n < kGameHookSlots && game_hook_table[i].used && game_hook_table[i].addr != addr) {
    i = (i + 1) & (kGameHookSlots - 1);
    ++n;
  }
  if (n == kGameHookSlots) return;  // full: the generated function keeps the address
  // The first hook of an address keeps what the table held; a later one replaces
  // only the hook, so no hook ever calls another hook as its original.
  if (!game_hook_table[i].used) game_hook_table[i] = {addr, 1, ppu_func_lookup(addr)};
  ppu_func_register(addr, hook);
}

bool guestRangeReadable(uint32_t addr, uint32_t len) {
  uint64_t end = uint64_t(addr) + len;
  if (addr < 0x10000 || end > 0x40000000ull) return false;
  // Only the granules of the first and the last byte are examined; nothing is read.
  if (!guest_is_committed(addr, 1)) return false;
  return len <= 1 || guest_is_committed(uint32_t(end - 1), 1);
}

bool guestStackReadable(uint32_t addr, uint32_t len) {
  return guest_range_ok(addr, len) && guest_is_committed(addr, len);
}
