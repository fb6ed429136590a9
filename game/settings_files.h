// The settings files of a save set besides the cheat list's enabled.txt and
// values.txt: players.txt, lists.txt, training.txt, staff.txt, teamcolor.txt and
// teamcolor_backup.txt. The cheat thread reads them into fixed tables (its readers
// below); the overlay reads and rewrites them whole through the text file helpers
// (its readers and writers further below). They are the only channel between the
// editor and the engine.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "game/text_files.h"

constexpr int32_t kMaxPlayerEdits = 2048;
constexpr int32_t kMaxFactorRows = 128;
constexpr int32_t kMaxListEdits = 64;
constexpr int32_t kMaxTrainingEdits = 6;
constexpr int32_t kMaxStaffEdits = 48;
constexpr int32_t kMaxColorBackups = 24;
constexpr uint32_t kStyleEntrySize = 48;

struct PlayerEdit {
  uint32_t playerId;
  uint8_t kind;     // 'b', 'h', 'w', 'a' or 'l'
  uint16_t offset;  // record offset, or the ability index
  uint8_t width;    // 1, 2 or 4 (1 for 'a' and 'l')
  uint32_t value;
  uint8_t keep, applied;
};
struct PlayerFactorRow {
  uint32_t playerId;
  uint8_t t, s, a, p, h;  // 0..100, 0 = none
};
struct ListEdit {
  uint8_t list;  // 'c', 's' or 'e'
  uint8_t slot, keep, applied;
  uint32_t id;
};
struct TrainingEdit {
  uint8_t group;  // 's' or 'h'
  uint8_t slot, kind, keep, applied;
  uint32_t playerId, course;
};
struct StaffEdit {
  uint8_t role;  // 'c' or 's'
  char key[8];
  uint32_t value;
  uint32_t lastId;  // the staff member last written
  uint8_t keep, applied;
};
struct TeamColorBackup {
  uint32_t playerId;
  uint8_t slot;  // 0..4
  uint8_t own[kStyleEntrySize], fitted[kStyleEntrySize];
};
// teamcolor.txt as the cheat thread holds it.
struct team_color_settings {
  int32_t on = 0, mode = 0;  // mode 1: picked colours
  uint32_t colors[3] = {};
  uint32_t level = 7;
  int32_t upper = 1;
};

// The cheat thread's tables (only it writes them).
struct cheat_settings_tables {
  PlayerEdit players[kMaxPlayerEdits];
  int32_t playerCount;
  ListEdit lists[kMaxListEdits];
  int32_t listCount;
  TrainingEdit training[kMaxTrainingEdits];
  int32_t trainingCount;
  StaffEdit staff[kMaxStaffEdits];
  int32_t staffCount;
  TeamColorBackup backups[kMaxColorBackups];
  int32_t backupCount;
  team_color_settings color;
};
extern cheat_settings_tables cheatSettings;

// The per-player factors that the patch points read without a lock: a reading of
// players.txt fills the table not in use, then stores its count and switches inUse.
struct player_factor_tables {
  PlayerFactorRow rows[2][kMaxFactorRows];
  std::atomic<int32_t> count[2];
  std::atomic<int32_t> inUse;
};
extern player_factor_tables playerFactors;
// The factors of a player in the table in use (null when it has none).
const PlayerFactorRow* playerFactorsOf(uint32_t playerId);

// Cheat-thread readers; each empties its table first (a missing file leaves it
// empty) and prints its count line.
void readPlayersFile(const char* path);
void readListsFile(const char* path);
void readTrainingFile(const char* path);
void readStaffFile(const char* path);
void readTeamColorFile(const char* path);   // defaults first, then its report line
void readTeamColorBackupFile(const char* path);  // prints nothing

// Overlay side. Readers give the entries of the lines that hold enough fields and
// pass on readLines' status; writers rewrite the file whole (CR LF lines) and
// answer writeLinesFile's success.
struct PlayerEditLine {
  uint32_t id;
  std::string field;
  int64_t value;
  bool keep;
};
struct ListEditLine {
  std::string list;
  int32_t slot;
  uint32_t id;
  bool keep;
};
struct TrainingEditLine {
  std::string group;
  int32_t slot;
  uint32_t id;
  int32_t kind, course;
  bool keep;
};
struct StaffEditLine {
  std::string role, key;
  int64_t value;
  bool keep;
};
struct TeamColorLine {  // the overlay's reading of teamcolor.txt
  bool on = false, picked = false, upper = true;
  int32_t colors[3] = {};
  int32_t level = 7;
};

std::vector<PlayerEditLine> readPlayerEdits(const std::string& path, text_read_status* status = nullptr);
bool writePlayerEdits(const std::string& path, const std::vector<PlayerEditLine>& edits);
std::vector<ListEditLine> readListEdits(const std::string& path, text_read_status* status = nullptr);
bool writeListEdits(const std::string& path, const std::vector<ListEditLine>& edits);
std::vector<TrainingEditLine> readTrainingEdits(const std::string& path, text_read_status* status = nullptr);
bool trainingEdits(const std::string& path, const std::vector<TrainingEditLine>& edits);
std::vector<StaffEditLine> readStaffEdits(const std::string& path, text_read_status* status = nullptr);
bool staffEdits(const std::string& path, const std::vector<StaffEditLine>& edits);
// values.txt keyed by name, tab, key.
std::map<std::string, std::string> readCheatValues(const std::string& path, text_read_status* status = nullptr);
bool cheatValues(const std::string& path, const std::map<std::string, std::string>& values);
std::vector<std::string> readEnabledNames(const std::string& path, text_read_status* status = nullptr);
// The names of the enabled cheats in the cheat list's order.
bool writeEnabledNames(const std::string& path, const std::vector<std::string>& names);
TeamColorLine readTeamColorLines(const std::string& path, text_read_status* status = nullptr);
bool writeTeamColorLines(const std::string& path, const TeamColorLine& settings);

// Tests start from empty tables and the default colour settings.
void settings_files_reset();
