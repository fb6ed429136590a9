// The player's edits from the settings files written into the game's data: player
// records, the staff candidate and European lists, training slots and the hired
// staff, at fixed guest addresses of this title. All on the cheat thread while a
// club is present.
#pragma once
#include <cstdint>

constexpr uint32_t kYouthSlotsAddr = 0x00EE56B8;  // youth slot k (23..37) at + 536 k
constexpr uint32_t kForeignPlayersAddr = 0x00F0C4B8;  // 500 records of 12 bytes
constexpr uint32_t kForeignPlayerCount = 500;

// Each runs over its table in file order; an edit runs when it is kept or has not
// been applied since its file was read.
void applyPlayerEdits();
void applyListEdits();
void applyTrainingEdits();
void applyStaffEdits();
// Writes the player's play-style entry (style 1..66 and/or the key skill; both 0:
// restore the entry the fit replaced), keeping the backup table; true when it
// changed the player or the table.
bool setPlayerStyle(uint32_t playerRecord, uint32_t style, uint32_t keySkill);
