/*
 * Appends posted messages to a list in order and holds three shared values.
 */
#include "overlay/players_status.h"

std::vector<players_status_line> playersStatusLines;

void playersStatus(const std::string& text, bool warning) { playersStatusLines.push_back({text, warning}); }
bool styleReloadRequest = false;
bool rosterWidthReset = false;
float statusAreaHeight = 0;
