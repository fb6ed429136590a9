// Stand-ins until the main window's status log is in the tree: the players tab posts
// through this one.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

void playersStatus(const std::string& text, bool warning);

struct players_status_line {
  std::string text;
  bool warning;
};
extern std::vector<players_status_line> playersStatusLines;
// The main window's flags that the tab reads.
extern bool styleReloadRequest;
extern bool rosterWidthReset;
extern float statusAreaHeight;
