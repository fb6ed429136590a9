// The overlay's main window: the speed and super-play notice in the corner, and
// while the menu is open the menu window with the speed choice, zoom and layout
// buttons, save set, facilities, refresh, the six tabs and the status line. Also
// the status log that every tab posts to. Drawn by the overlay's per-frame draw.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

// overlayMainWindow (overlay/overlay.h) draws them once per frame.

// Records a status message; isError 1 marks a warning (shown orange).
void statusLog(const std::string& text, int isError);

// The rules of every settings-file rewrite: a file that was present but could not
// be read is not written back (its other entries would be lost), and a failed
// write is a warning. Both log and answer whether all is well.
bool settingsWritable(const std::string& path, bool unreadable);
bool settingsWritten(const std::string& path, bool ok);

struct status_entry {
  int64_t time;  // steady-clock ns
  std::string text;
};
struct status_log_state {
  std::string lastText;
  int lastError = 0;
  int64_t lastTime = 0;
  std::deque<status_entry> history;  // at most 12, oldest first
};
extern status_log_state& statusState;

// Height each tab leaves free below its contents for the status line.
extern std::atomic<float> statusAreaHeight;
// 1: default size and place on the next frame; 2: fill the screen.
extern std::atomic<int> layoutRequest;
// Set by the default-size button: the players tab and the lists tab put their
// pane widths back once.
extern bool rosterWidthReset, listsWidthReset;
// Set by the refresh button on the players tab: the style editor reloads.
extern bool styleReloadRequest;
// The tab drawn last: 0 cheats, 1 players, 2 lists, 3 training, 4 staff, 5 colours.
extern std::atomic<int> currentTab;
// -2: VESK_OVERLAY_TAB not read yet; -1: no preset; else the tab to select.
extern std::atomic<int> presetTab;
// The generation of the save set last shown (-1 none yet) and its label.
extern std::atomic<int32_t> shownSaveSetGeneration;
extern std::string& shownSaveSetLabel;

// An item width given for a 19-pixel font, in pixels at the current font size.
float fontUnits(float w);

// Tests start from the start values.
void main_window_reset();
