// The cheat menu model.
#include "overlay/cheat_menu.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "game/cheat_thread.h"
#include "game/save_sets.h"
#include "game/settings_files.h"
#include "game/text_files.h"

cheat_menu_model cheatMenu;

namespace {
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Leading decimal digits with an optional sign, as C's reading of a number does:
// 0 without digits, saturated beyond the type.
int64_t leading_integer(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

void split_tag(CheatMenuEntry& e) {
  const std::string& n = e.name;
  const size_t open = n.find(" (");
  if (n.size() > 1 && open != std::string::npos && n.back() == ')') {
    e.displayName = n.substr(0, open);
    e.tag = n.substr(open + 2, n.size() - 1 - (open + 2));
  } else {
    e.displayName = n;
  }
}

// The list value of a code line: its third blank-separated word, hexadecimal.
bool third_word_hex(const std::string& line, int64_t* value) {
  size_t at = 0;
  for (int word = 0;; ++word) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) return false;
    const size_t end = std::min(line.find_first_of(" \t", at), line.size());
    if (word == 2) {
      *value = int64_t(std::strtoull(line.substr(at, end - at).c_str(), nullptr, 16));
      return true;
    }
    at = end;
  }
}
}  // namespace

std::vector<CheatMenuEntry> cheatMenuEntries(const std::vector<std::string>& lines) {
  std::vector<CheatMenuEntry> entries;
  std::vector<std::vector<std::string>> codes;  // per entry, its code lines
  std::string category;
  bool continuation = false;
  for (const std::string& raw : lines) {
    const size_t first = raw.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const std::string line = raw.substr(first);
    if (line.size() > 5 && starts_with(line, "#@cat ")) {
      category = line.substr(6);
      continue;
    }
    if (line.size() > 3 && (starts_with(line, "_V0") || starts_with(line, "_V1"))) {
      CheatMenuEntry& e = entries.emplace_back();
      const size_t name_at = line.find_first_not_of(" \t", 3);
      e.name = name_at == std::string::npos ? std::string() : line.substr(name_at);
      e.category = category;
      split_tag(e);
      codes.emplace_back();
      continuation = false;
      continue;
    }
    if (entries.empty()) continue;
    CheatMenuEntry& e = entries.back();
    if (line.size() > 6 && starts_with(line, "#@note ")) {
      e.note = line.substr(7);
    } else if (line == "#@once") {
      e.onceMark = true;
    } else if (line == "#@lock") {
      e.lock = true;
    } else if (line.size() >= 8 && starts_with(line, "#@value ")) {
      const std::vector<std::string> p = splitString(line.substr(8), '|');
      if (p.size() >= 5) {
        const int64_t index = leading_integer(p[0]);
        CheatValueField f;
        // An index beyond int names no code line, like any other out-of-range one.
        f.codeIndex = index < INT_MIN ? INT_MIN : index > INT_MAX ? INT_MAX : int(index);
        f.label = p[1];
        f.min = leading_integer(p[2]);
        f.max = leading_integer(p[3]);
        f.kind = p[4];
        e.valueFields.push_back(std::move(f));
      }
    } else if (line[0] == '$') {
      if (continuation) {
        continuation = false;  // the extension of the code before it
      } else {
        codes.back().push_back(line);
        if (line.size() >= 5) {
          if (line[1] == 'F' && line[2] == '0') e.hasSwitch = true;
          continuation = line[1] == '4' || line[1] == 'D' || line[1] == 'd';
        }
      }
    }
  }
  for (size_t i = 0; i < entries.size(); ++i)
    for (CheatValueField& f : entries[i].valueFields)
      if (f.codeIndex >= 0 && size_t(f.codeIndex) < codes[i].size()) third_word_hex(codes[i][f.codeIndex], &f.listValue);
  return entries;
}

void reloadCheatMenu() {
  cheatMenu.enabledNames.clear();
  cheatMenu.entries = cheatMenuEntries(readLines(kCheatListPath));
  text_read_status status = text_read_status::ok;
  const std::vector<std::string> names = readEnabledNames(saveSetDir("enabled.txt"), &status);
  cheatMenu.enabledNames.insert(names.begin(), names.end());
  cheatMenu.enabledUnreadable = status == text_read_status::unreadable;
  cheatMenu.valueOverrides = readCheatValues(saveSetDir("values.txt"), &status);
  cheatMenu.valuesUnreadable = status == text_read_status::unreadable;
}
