// The game layer's process-wide state back to its start, for test fixtures.
#pragma once
#include "core/guest_mem.h"
#include "game/cheat_list.h"
#include "game/cheat_thread.h"
#include "game/save_sets.h"
#include "game/settings_files.h"
#include "tests/support/guest_fixture.h"

// Reserves the guest space, resets the cheat list, save sets, settings and the
// cheat thread, and zeroes the game's data pages (0x00EE0000..0x00F00000).
inline void game_test_reset() {
  tw_test_guest_space();
  cheat_list_reset();
  save_sets_reset();
  settings_files_reset();
  cheat_thread_reset();
  for (uint32_t a = 0x00EE0000; a < 0x00F00000; a += 0x10000) guest_fill(a, 0, 0x10000);
}
