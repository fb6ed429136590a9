// The game's text tables for the overlay editor: names of players, countries,
// coaches, scouts, play styles, skills, courses and abilities from the game's own
// text files (the patch tree first, the disc tree second) and the optional user
// lists in "cheats", loaded once by the first tab that draws.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using game_text_map = std::map<int32_t, std::string>;
struct play_style_info {
  std::string name, second_name;
  int32_t grade = 0, type_id = 0;
};
struct skill_type_info {
  std::string name, level7_text;
};

extern game_text_map playerNames, countryNames, coachNames, scoutNames;
extern game_text_map playStyleNames, skillTypeNames, skillNames, skillOrigNames;
extern game_text_map spCourseNames, traitCourseNames, awakenCourseNames, staffSpNames;
extern std::map<int32_t, play_style_info> playStyleInfo;
extern std::map<int32_t, skill_type_info> skillTypeInfo;
extern std::vector<std::string> abilityNames;  // 46 after the load
extern uint8_t gameTextLoaded;

// Loads every table on the first call; later calls return at once.
void loadGameText();
// The display name of id in table, never empty ("#" + id when it has none).
std::string gameTextName(const game_text_map& table, int32_t id);
// The host path of a name relative to the game's data folder ("text2\\x.txb").
std::string gameDataPath(const char* name);
// The whole file as raw bytes; empty when it cannot be opened.
std::vector<uint8_t> readFileBytes(const std::string& path);
// The text table that begins at offset (a .txb file is one table at 0). A table
// whose records read more UTF-16 units than twice the bytes' size is refused whole
// (empty), with one line naming file.
game_text_map parseTextTable(const std::vector<uint8_t>& bytes, uint64_t offset, const char* file = nullptr);
// count host-order UTF-16 units to UTF-8, zero units included; an unpaired
// surrogate becomes U+FFFD.
std::string utf16ToUtf8(const uint16_t* units, int64_t count);

// The UTF-16 units parseTextTable has read, all tables together: tests bound the
// work of a table by it.
extern uint64_t game_text_units_read;

// Tests start again from the not-loaded state.
void game_text_reset();
