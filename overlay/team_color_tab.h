// The team colour tab: the settings of the cheat engine's team colour fit, read
// from and written to teamcolor.txt of the current save set every frame, and the
// fit's outcome from the game snapshot. Frame-clock thread only.
#pragma once
#include <cstdint>
#include <map>
#include <string>

struct TeamColorInfo {
  int32_t id = 0;
  std::string name, detail, kind;  // kind "line", "tactics" or a policy colour
  bool upper = false;              // one of the game's locked upper colours
  int32_t extra = 0;               // the list's seventh field, not shown
};
// The colour list "cheats/teamcolors.txt", loaded by the tab's first frame.
extern std::map<int32_t, TeamColorInfo> teamColorTable;

std::string teamColorLabel(int32_t id, bool withDetail);
std::string teamColorSummary(const int32_t ids[3], const uint8_t levels[3]);
std::string styleLabel(int32_t styleId);
// Tests start again from a list not loaded yet.
void team_color_tab_reset();
