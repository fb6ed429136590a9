// The cheats tab's own reading of the cheat list with the menu's "#@" annotations
// (categories, tags, notes, once and lock marks, value fields), plus the current
// save set's enabled.txt and values.txt. Rebuilt whole by reloadCheatMenu on the
// overlay's drawing thread; the cheats tab changes it and writes it back.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct CheatValueField {
  int codeIndex = 0;  // among the cheat's code lines
  std::string label;
  std::string kind;  // "staff" or "scout": a name pick-list; else a number
  int64_t min = 0, max = 0;
  int64_t listValue = 0;  // the list's own value of that code (0 when none)
};

struct CheatMenuEntry {
  std::string name;  // the key of enabled.txt and values.txt
  std::string displayName;
  std::string tag;
  std::string category;
  std::string note;
  bool onceMark = false;
  bool hasSwitch = false;
  bool lock = false;
  std::vector<CheatValueField> valueFields;
};

struct cheat_menu_model {
  std::vector<CheatMenuEntry> entries;
  std::set<std::string> enabledNames;
  // name TAB (decimal code index | "once" | "refresh") -> the text of values.txt
  std::map<std::string, std::string> valueOverrides;
  // The file exists but could not be read: writing the model back would drop
  // every other cheat's state, so the tab refuses to write it.
  bool enabledUnreadable = false, valuesUnreadable = false;
};
extern cheat_menu_model& cheatMenu;

// Rebuilds cheatMenu from the cheat list and the current save set's files.
void reloadCheatMenu();
// The entries that the cheat list's lines give (the annotation rules without files).
std::vector<CheatMenuEntry> cheatMenuEntries(const std::vector<std::string>& lines);
