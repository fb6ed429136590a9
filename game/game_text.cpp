// The game text tables: the text archives and tables of the game data, and the
// user lists that annotate them.
#include "game/game_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "game/extra_masters.h"
#include "game/patch_points.h"
#include "game/text_files.h"
#include "host/file.h"

// Loads the game's name tables into maps from id to UTF-8 text and answers names from them.
// loadGameText runs once: each file goes through gameDataPath, readFileBytes and parseTextTable,
// and the user lists under cheats/ then add suffixes to names already loaded, so the tables must
// come first. gameTextName looks an id up, but for the special player ids it prefers the name in
// the live master record. game_text_reset empties the maps so that the next load starts over.
game_text_map playerNames, countryNames, coachNames, scoutNames;
game_text_map playStyleNames, skillTypeNames, skillNames, skillOrigNames;
game_text_map spCourseNames, traitCourseNames, awakenCourseNames, staffSpNames;
std::map<int32_t, play_style_info> playStyleInfo;
std::map<int32_t, skill_type_info> skillTypeInfo;
std::vector<std::string> abilityNames;
uint8_t gameTextLoaded = 0;
// A running total over all parses; game_text_reset does not clear it.
uint64_t game_text_units_read = 0;

namespace {
// Read byte by byte, so neither the alignment of the offset nor the host's byte order matters.
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// Writes c as UTF-8 at p; answers the end.
char* put_utf8(char* p, uint32_t c) {
  // Needs room for up to four bytes at p. Surrogates must be dealt with before the call, as
  // utf16ToUtf8 does.
  if (c < 0x80) {
    *p++ = char(c);
  } else if (c < 0x800) {
    *p++ = char(0xC0 | c >> 6);
    *p++ = char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = char(0xE0 | c >> 12);
    *p++ = char(0x80 | (c >> 6 & 0x3F));
    *p++ = char(0x80 | (c & 0x3F));
  } else {
    *p++ = char(0xF0 | c >> 18);
    *p++ = char(0x80 | (c >> 12 & 0x3F));
    *p++ = char(0x80 | (c >> 6 & 0x3F));
    *p++ = char(0x80 | (c & 0x3F));
  }
  return p;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Tables at the given archive positions, all empty unless the archive has at least
// 33 bytes, min_count tables and room for the offsets read.
void load_archive(const char* name, uint32_t min_count, std::initializer_list<std::pair<uint32_t, game_text_map*>> out) {
  const std::string path = gameDataPath(name);
  std::vector<uint8_t> b = readFileBytes(path);
  // The archive starts with its table count. The offsets begin at byte 16, four bytes each, and
  // count from the end of the offset list: with 11 tables, base is 60.
  if (b.size() < 33 || le32(b.data()) < min_count) return;
  uint64_t n = le32(b.data()), base = 16 + 4 * n;
  uint32_t last = 0;
  for (auto& [i, map] : out) last = i > last ? i : last;
  // Only the highest index asked for needs checking: index 10 needs 60 bytes. A table offset that
  // points past the end is left to parseTextTable, which answers an empty map.
  if (16 + 4 * uint64_t(last + 1) > b.size()) return;
  for (auto& [i, map] : out) *map = parseTextTable(b, base + le32(b.data() + 16 + 4 * i), path.c_str());
}

game_text_map read_table(const char* name) {
  const std::string path = gameDataPath(name);
  return parseTextTable(readFileBytes(path), 0, path.c_str());
}

void append_user_names(const char* path, void (*line_fn)(const std::string&)) {
  for (const std::string& l : readLines(path))
    if (!l.empty() && l[0] != '#') line_fn(l);
}

void append_suffix(game_text_map& table, int32_t id, const std::string& name, const char* lead) {
  // Ids missing from the table get no entry. Each call appends again, so two list lines with the
  // same id leave two suffixes on the name.
  auto it = table.find(id);
  if (!name.empty() && it != table.end()) it->second += lead + name + ")";
}
}  // namespace

std::string utf16ToUtf8(const uint16_t* units, int64_t count) {
  std::string out;
  if (count < 1) return out;
  // At most three bytes a unit (a pair's four bytes take two units).
  out.resize(size_t(count) * 3);
  char* p = out.data();
  for (int64_t i = 0; i < count; ++i) {
    uint32_t c = units[i];
    if (c < 0x80) {
      *p++ = char(c);
      continue;
    }
    // A high unit followed by a low one makes one character: D83D DE00 becomes U+1F600. A
    // surrogate without its partner becomes U+FFFD, whose three bytes still fit the estimate
    // above.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
    p = put_utf8(p, c);
  }
  out.resize(size_t(p - out.data()));
  return out;
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  std::FILE* f = host_open_regular_file(path.c_str(), &size, nullptr);
  if (!f) return bytes;
  bytes.resize(size);
  // Cuts the buffer to what was really read, in case the read comes up short. A missing file and
  // an empty one look the same to the caller.
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  return bytes;
}

game_text_map parseTextTable(const std::vector<uint8_t>& bytes, uint64_t offset, const char* file) {
  game_text_map map;
  const uint64_t size = bytes.size();
  // Records may share strings, but reading more units than twice the file's size is a
  // damaged table, not text. The units read are counted, not the text they make: a
  // string of zero units makes none, yet each record that names it copies and trims
  // the whole string.
  const uint64_t cap = 2 * size;
  uint64_t total = 0;
  // The sums are 64-bit, so offsets taken from a damaged file cannot wrap past these size checks.
  if (offset + 4 > size) return map;
  const uint8_t* b = bytes.data();
  uint32_t count = le16(b + offset + 2);
  // The count sits at byte 2, the 8-byte records (id, string offset) follow from byte 4, and the
  // strings come after them: a table of 3 records at offset 0 has its string area at 28.
  uint64_t area = offset + 4 + 8 * uint64_t(count);
  std::vector<uint16_t> units;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t rec = offset + 4 + 8 * uint64_t(i);
    // Records lie in sequence, so the first one past the end finishes the loop. A string out of
    // range costs only its own record.
    if (rec + 8 > size) break;
    int32_t id = int32_t(le32(b + rec));
    uint64_t at = area + le32(b + rec + 4);
    if (at + 2 > size) continue;
    // The length is in bytes, not units; an odd last byte is dropped by the halving.
    uint32_t len = le16(b + at);
    if (at + 2 + len > size) continue;
    total += len / 2;
    if (total > cap) {
      std::fprintf(stderr, "[gametext] %s: a text table of more than twice the file's size, left empty\n",
                   file ? file : "(no file)");
      return {};
    }
    game_text_units_read += len / 2;
    units.resize(len / 2);
    for (uint32_t u = 0; u < len / 2; ++u) units[u] = uint16_t(le16(b + at + 2 + 2 * u));
    while (!units.empty() && units.back() == 0) units.pop_back();
    // The zero units at the end are gone by now, so the text does not end in NUL characters. When
    // an id occurs twice, the later record stays.
    std::string text = utf16ToUtf8(units.data(), int64_t(units.size()));
    // The game's tables list ids in rising order: appending at the end is the usual case.
    if (map.empty() || id > map.rbegin()->first)
      map.emplace_hint(map.end(), id, std::move(text));
    else
      map[id] = std::move(text);
  }
  return map;
}

std::string gameDataPath(const char* name) {
  std::string rel = name;
  for (char& c : rel)
    if (c == '\\') c = '/';
  const char* hdd = env_now("PS3_HDD0_ROOT");
  // A copy in the installed patch data wins over the disc's. The disc path is returned without a
  // test, so a file missing from both shows up as empty bytes in readFileBytes.
  std::string patch = std::string(hdd ? hdd : "game/dev_hdd0") + "/game/TRUV58310/USRDIR/data/" + rel;
  if (host_file_exists(patch.c_str())) return patch;
  const char* vfs = env_now("PS3_VFS_ROOT");
  return std::string(vfs ? vfs : "game/dev_bdvd") + "/PS3_GAME/USRDIR/data/" + rel;
}

std::string gameTextName(const game_text_map& table, int32_t id) {
  uint8_t rec[kMasterSize];
  // The table is recognised by its address, so a copy of playerNames would skip this step.
  if (&table == &playerNames && checkMasterId(uint32_t(id)) && readExtraMaster(id, rec)) {
    uint16_t name[18];
    int n = 0;
    for (; n < 18; ++n) {
      // The record is in the guest's big-endian order, unlike the little-endian table files. The
      // name takes at most 18 units from byte 130 and ends early at a zero; an empty one falls
      // through to the table.
      name[n] = uint16_t(rec[130 + 2 * n] << 8 | rec[131 + 2 * n]);
      if (!name[n]) break;
    }
    if (n > 0) return utf16ToUtf8(name, n);
  }
  auto it = table.find(id);
  if (it != table.end() && !it->second.empty()) return it->second;
  return "#" + std::to_string(id);
}

void loadGameText() {
  if (gameTextLoaded) return;
  gameTextLoaded = 1;  // set first: a load that ends early is not retried
  // The minimum of 11 follows from the highest index read here, 10.
  load_archive("text\\txt_static_data.arch", 11,
               {{0, &playerNames}, {2, &countryNames}, {9, &coachNames}, {10, &scoutNames}});
  // Each line is an id, a tab and a name; lines without a tab are ignored.
  append_user_names("cheats/legends.txt", [](const std::string& l) {
    size_t tab = l.find('\t');
    if (tab == std::string::npos) return;
    append_suffix(playerNames, std::atoi(l.substr(0, tab).c_str()), trimmed(l.substr(tab + 1)), " (레전드: ");
  });
  append_user_names("cheats/staff_models.txt", [](const std::string& l) {
    std::vector<std::string> f = splitString(l, '\t');
    if (f.size() < 3) return;
    // The first field selects the table, and a line with any other word there is skipped.
    game_text_map* table = f[0] == "coach" ? &coachNames : f[0] == "scout" ? &scoutNames : nullptr;
    if (table) append_suffix(*table, std::atoi(f[1].c_str()), trimmed(f[2]), " (실존: ");
  });
  playStyleNames = read_table("text2\\playstyle_name.txb");
  skillTypeNames = read_table("text2\\skill_type_name.txb");
  skillNames = read_table("text2\\skill_name.txb");
  for (const std::string& l : readLines("cheats/playstyles.txt")) {
    std::vector<std::string> f = splitString(l, '\t');
    for (std::string& s : f) s = trimmed(std::move(s));
    // The id is the second field for all three kinds of line. Each kind then asks for its own
    // number of fields, and shorter lines are dropped.
    int32_t id = f.size() > 1 ? std::atoi(f[1].c_str()) : 0;
    if (f[0] == "style" && f.size() >= 6)
      playStyleInfo[id] = {f[2], f[3], std::atoi(f[4].c_str()), std::atoi(f[5].c_str())};
    else if (f[0] == "type" && f.size() >= 5)
      skillTypeInfo[id] = {f[2], f[4]};
    else if (f[0] == "orig" && f.size() >= 3)
      skillOrigNames[id] = f[2];
  }
  load_archive("text\\txt_practice_data.arch", 7,
               {{0, &spCourseNames}, {2, &traitCourseNames}, {6, &awakenCourseNames}});
  staffSpNames = read_table("text2\\staff_sp_name.txb");
  game_text_map abilities = read_table("text3\\pledit_ability_name.txb");
  abilityNames.clear();
  for (int32_t i = 0; i < 46; ++i) {
    auto it = abilities.find(i);
    abilityNames.push_back(it != abilities.end() ? it->second : "능력 " + std::to_string(i));
  }
}

void game_text_reset() {
  // Clearing the flag lets loadGameText run again. The maps have to be emptied with it, because
  // the play-style list only adds or replaces single ids.
  gameTextLoaded = 0;
  for (game_text_map* m : {&playerNames, &countryNames, &coachNames, &scoutNames, &playStyleNames, &skillTypeNames,
                           &skillNames, &skillOrigNames, &spCourseNames, &traitCourseNames, &awakenCourseNames,
                           &staffSpNames})
    m->clear();
  playStyleInfo.clear();
  skillTypeInfo.clear();
  abilityNames.clear();
}
