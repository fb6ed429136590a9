// Stand-ins until the main window's status log and the overlay's clock are in the
// tree: the players tab posts and times through these two.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

void playersStatus(const std::string& text, bool warning);
int64_t playersClockNs();

struct players_status_line {
  std::string text;
  bool warning;
};
extern std::vector<players_status_line> playersStatusLines;
extern int64_t playersClockOffsetNs;  // tests move the clock
// The main window's flags that the tab reads.
extern bool styleReloadRequest;
extern bool rosterWidthReset;
extern float statusAreaHeight;
