// The players tab ("선수") of the main window: the roster on the left, the selected
// player's edit rows on the right (play style and skills, multipliers, basic fields,
// abilities). It writes only players.txt; the cheat thread applies it. Drawn once
// per frame on the frame-clock thread while the tab is open.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "game/settings_files.h"

void playersPanel();
// The main window's refresh: every input and "고정" box shows the file's or the game's
// value again.
void playersTabRefresh();

// The header of slots first..end-1 (counts per group and per position).
void rosterGroupHeader(int first, int end, const char* title, int slotCount);

// What an edit row needs of the frame: the selected player's entries as read at the
// frame's start (in list order), his id and his name.
struct PlayerRowContext {
  const std::vector<PlayerEditLine>* edits;
  uint32_t id;
  std::string name;
};
// One editable record field of the selected player, with its verdict.
void editRow(const PlayerRowContext& ctx, const std::string& field, const std::string& label,
             const std::string& status, int64_t min, int64_t max, int64_t gameValue);

// A combo of 0 and min..max, each shown through makeLabel.
void intChoiceCombo(const char* label, int* value, int min, int max, float width,
                    const std::function<std::string(int)>& makeLabel);
