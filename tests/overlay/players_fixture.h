// The players tab's fixtures: a zeroed game data area, club and youth records, master
// records at both bases, the text tables filled by hand and a fresh working
// directory for players.txt.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/guest_mem.h"
#include "game/extra_masters.h"
#include "game/game_text.h"
#include "overlay/players_edit.h"
#include "overlay/main_window.h"
#include "overlay/players_roster.h"
#include "overlay/players_style.h"
#include "tests/game/game_reset.h"
#include "tests/game/game_test_dir.h"

struct fixture_player {
  int slot;
  uint32_t id;
  uint32_t position;
  uint8_t age;
  int32_t nationality, grade;  // -1: the master record is left out
  std::string name;
};

// The master record's base of id (the tab's own rule, written out again here).
inline uint32_t fixture_master(uint32_t id) { return (id <= 9999 ? 0x00C7D6CC : 0x00D078C0) + id * 60; }

inline void put_player(const fixture_player& p) {
  const uint32_t r = playerSlotAddress(p.slot);
  guest_write32(r, p.id);
  guest_write32(r + 0x204, p.position);
  guest_write8(r + 5, p.age);
  if (p.nationality >= 0) guest_write8(fixture_master(p.id) + 2, uint8_t(p.nationality));
  if (p.grade >= 0) guest_write8(fixture_master(p.id) + 19, uint8_t(p.grade));
  if (!p.name.empty()) playerNames[int32_t(p.id)] = p.name;
}

class PlayersTab : public ::testing::Test {
 protected:
  void SetUp() override {
    game_test_reset();
    extra_masters_reset();
    game_text_reset();
    gameTextLoaded = 1;  // the tables hold what each test puts in them
    players_tab_reset();
    main_window_reset();
    statusState = status_log_state{};
    selectedSlot = -1;
    rosterSortMode = 0;
    rosterReverse = false;
    styleEdit = StyleEdit{};
    styleValuesFor = 0;
  }
  game_test_dir dir{"tw_players_"};
};
