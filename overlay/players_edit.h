// The players tab's per-field state and its edits of players.txt: the input boxes
// and their "고정" boxes, the apply times behind each row's verdict, and the list
// changes of the head's and sections' buttons. Used by the players tab's panels.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "game/settings_files.h"

// Keyed by mapKey: the decimal player id followed by the players.txt field (or
// "style" for the whole play-style block).
extern std::map<std::string, int> playerEditInputs;
extern std::map<std::string, bool> playerEditFixed;
extern std::map<std::string, int64_t> editAppliedAt;      // steady ns of the last apply
extern std::map<std::string, int64_t> editMismatchSince;  // steady ns since the game differs
extern std::set<std::string> editWarned;

std::string mapKey(uint32_t id, const std::string& field);
// The key's apply time is now; its mismatch time and warning are forgotten.
void markApplied(const std::string& key);
// 0 nothing to show, 1 in the game (5 s after an apply), 2 not taken (red),
// 3 differs from a once-only edit (a plain note).
int editState(const std::string& key, bool allMatch, bool anyKeep);
// Tests only: the process's tab state back to its start.
void players_tab_reset();

// The first entry of player id with field, or null.
const PlayerEditLine* findPlayerEdit(const std::vector<PlayerEditLine>& edits, uint32_t id, const std::string& field);
int countPlayerEdits(const std::vector<PlayerEditLine>& edits, uint32_t id);
// Removes player id's entries whose field satisfies pred (all of them without one).
template <typename Pred>
void removePlayerEdits(std::vector<PlayerEditLine>& edits, uint32_t id, Pred&& pred) {
  std::erase_if(edits, [&](const PlayerEditLine& e) { return e.id == id && pred(e.field); });
}
void removePlayerEdits(std::vector<PlayerEditLine>& edits, uint32_t id);
void removePlayerField(std::vector<PlayerEditLine>& edits, uint32_t id, const std::string& field);
// Every entry of id gets keep (and its "고정" box the same).
void setPlayerKeep(std::vector<PlayerEditLine>& edits, uint32_t id, bool keep);
// Copies id's entries to every other valid player id of clubIds; answers {N, M}.
struct ApplyAllCount {
  int edits, players;
};
ApplyAllCount applyEditsToAll(std::vector<PlayerEditLine>& edits, uint32_t id, const std::vector<uint32_t>& clubIds);
// Forgets the inputs and "고정" boxes of player id (not those of 123 for 12).
void erasePlayerInputs(uint32_t id);

// The path of players.txt in the current save set.
std::string playersFilePath();
// This frame's list: players.txt as read when its stamp last changed (the cheat
// engine's change test), and again after each write of the tab.
const std::vector<PlayerEditLine>& frameEdits();
// players.txt read afresh for a change; false (after the main window's warning) when
// the file exists but cannot be read, so that no write drops what it holds.
bool readEditsForChange(std::vector<PlayerEditLine>* edits);
// Writes the list and logs message (a failed write is a warning instead).
void writeEditsAndLog(const std::vector<PlayerEditLine>& edits, const std::string& message);
