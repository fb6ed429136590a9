// The settings files: the cheat thread's readers into its tables, and the
// overlay's readers and writers of the same files.
#include "game/settings_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/cheat_lines.h"

cheat_settings_tables cheatSettings;
player_factor_tables playerFactors;

namespace {
constexpr uint32_t kRecordBytes = 536;
constexpr int32_t kAbilityCount = 46;

int digit_of(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The terminator also gives -1, which is what ends the digit loops below.
  return -1;
}

// Leading digits of text in base 10, or 16 after "0x"/"0X" when hex is allowed (no
// digits read as 0); false for a sign or a number past 32 bits.
bool value_u32(const char* text, bool allow_hex, uint32_t* out) {
  // With hex allowed "0x1F" gives 31; "12abc" gives 12, as reading stops at the first character
  // that is not a digit.
  const bool hex = allow_hex && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* p = hex ? text + 2 : text;
  uint64_t v = 0;
  for (;; ++p) {
    int d = digit_of(*p, hex);
    if (d < 0) break;
    // Tested after each digit, so v never gets near the 64-bit limit however long the text is.
    if ((v = v * (hex ? 16 : 10) + uint64_t(d)) > 0xFFFFFFFFull) return false;
  }
  *out = uint32_t(v);
  return true;
}

// A whole field of digits (1..8 hex or 1..9 decimal) within limit.
bool field_number(const char* text, bool hex, uint32_t limit, uint32_t* out) {
  if (!*text) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    int d = digit_of(*p, hex);
    // Unlike value_u32, one stray character refuses the whole field. The limit itself is still
    // accepted.
    if (d < 0 || (v = v * (hex ? 16 : 10) + uint64_t(d)) > limit) return false;
  }
  *out = uint32_t(v);
  return true;
}

bool player_id_ok(uint64_t id) { return (id >= 1 && id <= 18081) || (id >= 32763 && id <= 32767); }

// The keep flag: absent means 1, any non-zero number 1.
uint8_t keep_of(int fields, int needed, unsigned long long keep) { return fields <= needed || keep != 0; }

// Checks the length only. Characters that are not hex digits would turn into wrong bytes
// unnoticed, so the caller's scan has to let only hex digits through.
bool hex_block(const char* text, uint8_t out[kStyleEntrySize]) {
  if (std::strlen(text) != 2 * kStyleEntrySize) return false;
  for (uint32_t i = 0; i < kStyleEntrySize; ++i) {
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    out[i] = uint8_t(std::strtoul(pair, nullptr, 16));
  }
  return true;
}

// The overlay's reading of one whole file into the lines split at tab with at
// least min pieces.
template <typename Fn>
void overlay_lines(const std::string& path, size_t min, text_read_status* status, Fn&& fn) {
  for (const std::string& line : readLines(path, status)) {
    // Lines with too few pieces are dropped without a message, so fn may index the first min
    // pieces freely.
    std::vector<std::string> f = splitString(line, '\t');
    if (f.size() >= min) fn(f);
  }
}
// Only the exact text "0" clears the flag; a missing column or any other text keeps it set.
bool keep_text(const std::vector<std::string>& f, size_t at) { return f.size() <= at || f[at] != "0"; }
const char* keep_out(bool keep) { return keep ? "1" : "0"; }
}  // namespace

// The acquire loads pair with the release stores at the end of readPlayersFile. The returned
// pointer leads into the table itself: the next read of the file fills the other table, but the
// one after that overwrites this row.
const PlayerFactorRow* playerFactorsOf(uint32_t playerId) {
  const int32_t t = playerFactors.inUse.load(std::memory_order_acquire);
  const int32_t n = playerFactors.count[t].load(std::memory_order_acquire);
  for (int32_t i = 0; i < n; ++i)
    if (playerFactors.rows[t][i].playerId == playerId) return &playerFactors.rows[t][i];
  return nullptr;
}

// Sends each line one of two ways: fields starting with 'x' are gathered into one factor row per
// player, and the rest become single edits of a player record.
void readPlayersFile(const char* path) {
  cheat_settings_tables& s = cheatSettings;
  s.playerCount = 0;
  // The table not in use now; readers keep the other one until inUse is stored below.
  const int32_t t = 1 - playerFactors.inUse.load(std::memory_order_relaxed);
  PlayerFactorRow* rows = playerFactors.rows[t];
  int32_t rowCount = 0;
  cheat_file_lines(path, 256, false, [&](char* line) {
    if (s.playerCount >= kMaxPlayerEdits) return false;
    unsigned long long id = 0, keep = 1;
    char field[32] = {}, value[32] = {};
    int n = std::sscanf(line, "%llu\t%31[^\t]\t%31[^\t]\t%llu", &id, field, value, &keep);
    if (n < 3 || id > 0xFFFFFFFFull) return true;
    uint32_t v = 0;
    if (field[0] == 'x') {
      const char* letters = "tsaph";
      const char* at = field[1] ? std::strchr(letters, field[1]) : nullptr;
      // Refuses a lone "x", an unknown letter, anything after the letter, and a value that doesn't
      // fit 32 bits.
      if (!at || field[2] || !value_u32(value, false, &v)) return true;
      PlayerFactorRow* row = nullptr;
      for (int32_t i = 0; i < rowCount && !row; ++i)
        if (rows[i].playerId == uint32_t(id)) row = &rows[i];
      if (!row) {
        // With the table full only new players are left out; later lines can still update players
        // who already have a row.
        if (rowCount >= kMaxFactorRows) return true;
        row = &rows[rowCount++];
        *row = {uint32_t(id), 0, 0, 0, 0, 0};
      }
      // The order must match letters, since the letter's position is the index: 'p' is at 3 and so
      // sets row->p. Values above 100 are stored as 100.
      uint8_t* slots[] = {&row->t, &row->s, &row->a, &row->p, &row->h};
      *slots[at - letters] = uint8_t(v > 100 ? 100 : v);
      return true;
    }
    uint32_t where = 0, width = 1;
    const char kind = field[0];
    if (kind == 'b' || kind == 'h' || kind == 'w') {
      width = kind == 'b' ? 1 : kind == 'h' ? 2 : 4;
      // The offset is hex and the whole access must lie within the 536 bytes: "b217" is offset 535
      // and fits, while "w216" would end at 538 and is skipped.
      if (!field_number(field + 1, true, kRecordBytes, &where) || where + width > kRecordBytes) return true;
    } else if (kind == 'a' || kind == 'l') {
      // Here the number is a decimal index from 0 to 45, not a byte offset, and width stays 1.
      if (!field_number(field + 1, false, kAbilityCount - 1, &where)) return true;
    } else {
      return true;
    }
    if (!value_u32(value, true, &v)) return true;
    if ((kind == 'a' || kind == 'l') && v > 100) v = 100;
    s.players[s.playerCount++] = {uint32_t(id), uint8_t(kind), uint16_t(where), uint8_t(width), v,
                                  keep_of(n, 3, keep), 0};
    return true;
  });
  // The count goes first and inUse last, so a reader that sees the new index also sees the
  // finished rows and their count.
  playerFactors.count[t].store(rowCount, std::memory_order_release);
  playerFactors.inUse.store(t, std::memory_order_release);
  std::fprintf(stderr, "[cheats] %d player edits\n", s.playerCount);
}

void readListsFile(const char* path) {
  cheat_settings_tables& s = cheatSettings;
  s.listCount = 0;
  cheat_file_lines(path, 256, false, [&](char* line) {
    if (s.listCount >= kMaxListEdits) return false;
    char list[16] = {};
    unsigned long long slot = 0, id = 0, keep = 1;
    int n = std::sscanf(line, "%15[^\t]\t%llu\t%llu\t%llu", list, &slot, &id, &keep);
    if (n < 3) return true;
    struct range {
      const char* name;
      uint64_t slots, ids;
    };
    // slots is exclusive and ids inclusive: "coach" with slot 3 and id 825 is taken, slot 4 is
    // not.
    static const range kLists[] = {{"coach", 4, 825}, {"scout", 4, 427}, {"euro", 20, 18081}};
    for (const range& r : kLists)
      if (std::strcmp(list, r.name) == 0 && slot < r.slots && id >= 1 && id <= r.ids) {
        // The list is stored as its first letter, so a list added to the table needs an initial
        // other than c, s or e.
        s.lists[s.listCount++] = {uint8_t(list[0]), uint8_t(slot), keep_of(n, 3, keep), 0, uint32_t(id)};
        break;
      }
    return true;
  });
  std::fprintf(stderr, "[cheats] %d list edits\n", s.listCount);
}

void readTrainingFile(const char* path) {
  cheat_settings_tables& s = cheatSettings;
  s.trainingCount = 0;
  cheat_file_lines(path, 256, false, [&](char* line) {
    if (s.trainingCount >= kMaxTrainingEdits) return false;
    char group[16] = {};
    unsigned long long slot = 0, id = 0, kind = 0, course = 0, keep = 1;
    int n = std::sscanf(line, "%15[^\t]\t%llu\t%llu\t%llu\t%llu\t%llu", group, &slot, &id, &kind, &course, &keep);
    const bool sp = std::strcmp(group, "sp") == 0, hizo = std::strcmp(group, "hizo") == 0;
    // Slots run from 0 to 2 and courses from 1 to 255. An "sp" line must carry a valid kind too,
    // although it is then stored as 0.
    if (n < 5 || !(sp || hizo) || slot > 2 || !player_id_ok(id) || kind > 1 || course < 1 || course > 255)
      return true;
    s.training[s.trainingCount++] = {uint8_t(sp ? 's' : 'h'), uint8_t(slot), uint8_t(sp ? 0 : kind),
                                     keep_of(n, 5, keep), 0, uint32_t(id), uint32_t(course)};
    return true;
  });
  std::fprintf(stderr, "[cheats] %d training slot edits\n", s.trainingCount);
}

void readStaffFile(const char* path) {
  cheat_settings_tables& s = cheatSettings;
  s.staffCount = 0;
  cheat_file_lines(path, 256, false, [&](char* line) {
    if (s.staffCount >= kMaxStaffEdits) return false;
    char role[16] = {}, key[16] = {};
    unsigned long long value = 0, keep = 1;
    int n = std::sscanf(line, "%15[^\t]\t%15[^\t]\t%llu\t%llu", role, key, &value, &keep);
    const bool coach = std::strcmp(role, "coach") == 0, scout = std::strcmp(role, "scout") == 0;
    // Seven characters and the terminator make the eight bytes that the copy into e.key can write
    // at most.
    if (n < 3 || !(coach || scout) || std::strlen(key) > 7 || value > 0xFFFFFFFFull) return true;
    StaffEdit& e = s.staff[s.staffCount++];
    // The table is reused from one read to the next, so this clears what an earlier entry left
    // behind the new key.
    e = {};
    e.role = uint8_t(role[0]);
    std::memcpy(e.key, key, std::strlen(key) + 1);
    e.value = uint32_t(value);
    e.keep = keep_of(n, 3, keep);
    return true;
  });
  std::fprintf(stderr, "[cheats] %d staff edits\n", s.staffCount);
}

void readTeamColorFile(const char* path) {
  team_color_settings& c = cheatSettings.color;
  // Back to the defaults first, so a setting without a line in the file doesn't keep the previous
  // set's value.
  c = team_color_settings{};
  cheat_file_lines(path, 128, false, [&](char* line) {
    unsigned long long v[3] = {};
    if (std::sscanf(line, "on\t%llu", &v[0]) == 1) {
      c.on = v[0] != 0;
    } else if (std::sscanf(line, "mode\t%llu", &v[0]) == 1) {
      c.mode = v[0] == 1;
    } else if (std::sscanf(line, "level\t%llu", &v[0]) == 1) {
      // Brings the level into 1..7: 0 becomes 1 and 9 becomes 7.
      c.level = v[0] == 0 ? 1 : v[0] > 7 ? 7 : uint32_t(v[0]);
    } else if (std::sscanf(line, "upper\t%llu", &v[0]) == 1) {
      c.upper = v[0] != 0;
    } else if (int n = std::sscanf(line, "colors\t%llu\t%llu\t%llu", &v[0], &v[1], &v[2]); n >= 1) {
      // A line may name one to three colors; the places left out and numbers above 70 become 0.
      for (int i = 0; i < 3; ++i) c.colors[i] = i < n && v[i] <= 70 ? uint32_t(v[i]) : 0;
    }
    return true;
  });
  std::fprintf(stderr, "[cheats] team color fit %s (%s; colors %u %u %u; skill level %u; upper colors %s)\n",
               c.on ? "on" : "off", c.mode ? "picked" : "auto", c.colors[0], c.colors[1], c.colors[2], c.level,
               c.upper ? "on" : "off");
}

void readTeamColorBackupFile(const char* path) {
  cheat_settings_tables& s = cheatSettings;
  s.backupCount = 0;
  cheat_file_lines(path, 320, true, [&](char* line) {
    if (s.backupCount >= kMaxColorBackups) return false;
    unsigned long long id = 0, slot = 0;
    char own[97] = {}, fitted[97] = {};
    if (std::sscanf(line, "%llu\t%llu\t%96[0-9A-Fa-f]\t%96[0-9A-Fa-f]", &id, &slot, own, fitted) != 4 ||
        id > 0xFFFFFFFFull || slot > 4)
      return true;
    // The entry is filled before the count goes up, so a line refused at this point leaves a place
    // that the next one reuses.
    TeamColorBackup& b = s.backups[s.backupCount];
    if (!hex_block(own, b.own) || !hex_block(fitted, b.fitted)) return true;
    b.playerId = uint32_t(id);
    b.slot = uint8_t(slot);
    s.backupCount++;
    return true;
  });
}

std::vector<PlayerEditLine> readPlayerEdits(const std::string& path, text_read_status* status) {
  std::vector<PlayerEditLine> out;
  overlay_lines(path, 3, status, [&](const std::vector<std::string>& f) {
    out.push_back({uint32_t(std::strtoul(f[0].c_str(), nullptr, 10)), f[1], std::strtoll(f[2].c_str(), nullptr, 10),
                   keep_text(f, 3)});
  });
  // The older combined factor becomes the special and the hizo factor.
  std::vector<PlayerEditLine> result;
  // Searches the lines as read, not the result being built, so a separate "xp" or "xh" counts
  // wherever it stands in the file.
  auto has = [&](uint32_t id, const char* field) {
    for (const PlayerEditLine& e : out)
      if (e.id == id && e.field == field) return true;
    return false;
  };
  for (const PlayerEditLine& e : out) {
    if (e.field != "xs") {
      result.push_back(e);
      continue;
    }
    // A separate factor wins over the combined one: with "xs" 50 and "xp" 80 for one player, the
    // result is "xp" 80 and "xh" 50.
    for (const char* f : {"xp", "xh"})
      if (!has(e.id, f)) result.push_back({e.id, f, e.value, e.keep});
  }
  return result;
}

bool writePlayerEdits(const std::string& path, const std::vector<PlayerEditLine>& edits) {
  std::vector<std::string> lines;
  for (const PlayerEditLine& e : edits)
    lines.push_back(std::to_string(e.id) + "\t" + e.field + "\t" + std::to_string(e.value) + "\t" + keep_out(e.keep));
  return writeLinesFile(path, lines);
}

std::vector<ListEditLine> readListEdits(const std::string& path, text_read_status* status) {
  std::vector<ListEditLine> out;
  overlay_lines(path, 3, status, [&](const std::vector<std::string>& f) {
    // No range checks here: text that isn't a number becomes 0, and entries that readListsFile
    // would skip still appear in the result.
    out.push_back({f[0], int32_t(std::strtol(f[1].c_str(), nullptr, 10)),
                   uint32_t(std::strtoul(f[2].c_str(), nullptr, 10)), keep_text(f, 3)});
  });
  return out;
}

bool writeListEdits(const std::string& path, const std::vector<ListEditLine>& edits) {
  std::vector<std::string> lines;
  for (const ListEditLine& e : edits)
    lines.push_back(e.list + "\t" + std::to_string(e.slot) + "\t" + std::to_string(e.id) + "\t" + keep_out(e.keep));
  return writeLinesFile(path, lines);
}

std::vector<TrainingEditLine> readTrainingEdits(const std::string& path, text_read_status* status) {
  std::vector<TrainingEditLine> out;
  // Five columns are required and the keep flag is the sixth, hence index 5.
  overlay_lines(path, 5, status, [&](const std::vector<std::string>& f) {
    out.push_back({f[0], int32_t(std::strtol(f[1].c_str(), nullptr, 10)),
                   uint32_t(std::strtoul(f[2].c_str(), nullptr, 10)), int32_t(std::strtol(f[3].c_str(), nullptr, 10)),
                   int32_t(std::strtol(f[4].c_str(), nullptr, 10)), keep_text(f, 5)});
  });
  return out;
}

bool trainingEdits(const std::string& path, const std::vector<TrainingEditLine>& edits) {
  std::vector<std::string> lines;
  for (const TrainingEditLine& e : edits)
    lines.push_back(e.group + "\t" + std::to_string(e.slot) + "\t" + std::to_string(e.id) + "\t" +
                    std::to_string(e.kind) + "\t" + std::to_string(e.course) + "\t" + keep_out(e.keep));
  return writeLinesFile(path, lines);
}

std::vector<StaffEditLine> readStaffEdits(const std::string& path, text_read_status* status) {
  std::vector<StaffEditLine> out;
  overlay_lines(path, 3, status, [&](const std::vector<std::string>& f) {
    out.push_back({f[0], f[1], std::strtoll(f[2].c_str(), nullptr, 10), keep_text(f, 3)});
  });
  return out;
}

bool staffEdits(const std::string& path, const std::vector<StaffEditLine>& edits) {
  std::vector<std::string> lines;
  for (const StaffEditLine& e : edits)
    lines.push_back(e.role + "\t" + e.key + "\t" + std::to_string(e.value) + "\t" + keep_out(e.keep));
  return writeLinesFile(path, lines);
}

std::map<std::string, std::string> readCheatValues(const std::string& path, text_read_status* status) {
  std::map<std::string, std::string> out;
  overlay_lines(path, 3, status, [&](const std::vector<std::string>& f) {
    // The key is the first two columns with their tab. Lines with more than three columns are left
    // out, and of two lines with the same key the later one wins.
    if (f.size() == 3) out[f[0] + "\t" + f[1]] = f[2];
  });
  return out;
}

bool cheatValues(const std::string& path, const std::map<std::string, std::string>& values) {
  std::vector<std::string> lines;
  // The key already contains a tab, so each line comes out with three columns again, in the map's
  // key order.
  for (const auto& [key, value] : values) lines.push_back(key + "\t" + value);
  return writeLinesFile(path, lines);
}

std::vector<std::string> readEnabledNames(const std::string& path, text_read_status* status) {
  std::vector<std::string> out;
  for (std::string& line : readLines(path, status))
    if (!line.empty()) out.push_back(std::move(line));
  return out;
}

bool writeEnabledNames(const std::string& path, const std::vector<std::string>& names) {
  return writeLinesFile(path, names);
}

TeamColorLine readTeamColorLines(const std::string& path, text_read_status* status) {
  TeamColorLine c;
  auto num = [](const std::string& t) { return std::strtoll(t.c_str(), nullptr, 10); };
  overlay_lines(path, 2, status, [&](const std::vector<std::string>& f) {
    // The second column is read as a number before the name is looked at; lines with other names
    // change nothing.
    const long long v = num(f[1]);
    if (f[0] == "on") {
      c.on = v != 0;
    } else if (f[0] == "mode") {
      c.picked = v == 1;
    } else if (f[0] == "level") {
      c.level = int32_t(v < 1 ? 1 : v > 7 ? 7 : v);
    } else if (f[0] == "upper") {
      c.upper = v != 0;
    } else if (f[0] == "colors") {
      for (size_t i = 0; i < 3; ++i) {
        // Colors start at the second column, so i + 1 is the index. Missing ones and values below
        // 1 become 0, and those above 70 become 70.
        long long x = i + 1 < f.size() ? num(f[i + 1]) : 0;
        c.colors[i] = int32_t(x < 1 ? 0 : x > 70 ? 70 : x);
      }
    }
  });
  return c;
}

bool writeTeamColorLines(const std::string& path, const TeamColorLine& c) {
  // Both readers go by the name at the start of each line, so the order of the lines is free.
  return writeLinesFile(path, {std::string("on\t") + (c.on ? "1" : "0"), std::string("mode\t") + (c.picked ? "1" : "0"),
                               "colors\t" + std::to_string(c.colors[0]) + "\t" + std::to_string(c.colors[1]) + "\t" +
                                   std::to_string(c.colors[2]),
                               "level\t" + std::to_string(c.level), std::string("upper\t") + (c.upper ? "1" : "0")});
}

void settings_files_reset() {
  std::memset(static_cast<void*>(&cheatSettings), 0, sizeof cheatSettings);
  // The memset also wiped the color settings, so they are put back to what a fresh object holds.
  cheatSettings.color = team_color_settings{};
  // Old factor rows stay in memory, but a count of 0 keeps playerFactorsOf from looking at them.
  for (int t = 0; t < 2; ++t) playerFactors.count[t] = 0;
  playerFactors.inUse = 0;
}
