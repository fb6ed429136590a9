// The cheats tab: every cheat of the cheat list under its category, switched on or
// off for the current save set, applied continuously or once, with its editable
// values. Changes go to the save set's enabled.txt and values.txt at once.
#pragma once
#include <cstdint>
#include <map>
#include <string>

// The filter box's text; it survives closing the menu.
extern char cheatFilter[128];
// The value shown in each value field's input, keyed like valueOverrides
// (name TAB code index); reloads of the cheat model leave it alone.
extern std::map<std::string, int64_t>& valueEdits;

// Tests start from an empty filter and no edits.
void cheats_tab_reset();
