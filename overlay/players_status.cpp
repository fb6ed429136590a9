#include "overlay/players_status.h"

#include <chrono>

std::vector<players_status_line> playersStatusLines;
int64_t playersClockOffsetNs = 0;

void playersStatus(const std::string& text, bool warning) { playersStatusLines.push_back({text, warning}); }
int64_t playersClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         playersClockOffsetNs;
}
bool styleReloadRequest = false;
bool rosterWidthReset = false;
float statusAreaHeight = 0;
