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

// Drawn from the frame-clock thread until the process ends: never destroyed at exit.
cheat_menu_model& cheatMenu = *new cheat_menu_model;

namespace {
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Leading decimal digits with an optional sign, as C's reading of a number does:
// 0 without digits, saturated beyond the type.
int64_t leading_integer(std::string_view s) { return std::strtoll(std::string(s).c_str(), nullptr, 10); }

void split_tag(CheatMenuEntry& e) {
  const std::string& n = e.name;
  const size_t open = n.find(" (");
  if (n.size() > 1 && open != std::string::npos && n.back() == ')') {
    e.displayName.assign(n, 0, open);
    e.tag.assign(n, open + 2, n.size() - 1 - (open + 2));
  } else {
    e.displayName.assign(n);
    e.tag.clear();
  }
}

// The list value of a code line: its third blank-separated word, hexadecimal.
void third_word_hex(std::string_view line, int64_t* value) {
  size_t at = 0;
  for (int word = 0;; ++word) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return;
    const size_t end = std::min(line.find_first_of(" \t", at), line.size());
    if (word == 2) {
      *value = int64_t(std::strtoull(std::string(line.substr(at, end - at)).c_str(), nullptr, 16));
      return;
    }
    at = end;
  }
}

// Fills entries from the lines, reusing the strings and vectors of the entries it
// already holds (a reload then allocates little), and drops the rest.
void fill_entries(const std::vector<std::string>& lines, std::vector<CheatMenuEntry>& entries) {
  size_t count = 0;
  // The code lines of every entry (views into lines), and where each entry's begin.
  std::vector<std::string_view> codes;
  std::vector<size_t> first_code;
  std::string category;
  bool continuation = false;
  for (const std::string& raw : lines) {
    const size_t first = raw.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const std::string_view line = std::string_view(raw).substr(first);
    if (line[0] == '#' && line.size() > 5 && starts_with(line, "#@cat ")) {
      category.assign(line.substr(6));
      continue;
    }
    if (line[0] == '_' && line.size() > 3 && (starts_with(line, "_V0") || starts_with(line, "_V1"))) {
      if (count == entries.size()) entries.emplace_back();
      CheatMenuEntry& e = entries[count++];
      const size_t name_at = line.find_first_not_of(" \t", 3);
      e.name.assign(name_at == std::string_view::npos ? std::string_view() : line.substr(name_at));
      e.category.assign(category);
      e.note.clear();
      e.onceMark = e.hasSwitch = e.lock = false;
      e.valueFields.clear();
      split_tag(e);
      first_code.push_back(codes.size());
      continuation = false;
      continue;
    }
    if (count == 0) continue;
    CheatMenuEntry& e = entries[count - 1];
    if (line[0] == '$') {
      if (continuation) {
        continuation = false;  // the extension of the code before it
      } else {
        codes.push_back(line);
        if (line.size() >= 5) {
          if (line[1] == 'F' && line[2] == '0') e.hasSwitch = true;
          continuation = line[1] == '4' || line[1] == 'D' || line[1] == 'd';
        }
      }
    } else if (line[0] != '#') {
      // Any other line leaves a pending continuation pending.
    } else if (line.size() > 6 && starts_with(line, "#@note ")) {
      e.note.assign(line.substr(7));
    } else if (line == "#@once") {
      e.onceMark = true;
    } else if (line == "#@lock") {
      e.lock = true;
    } else if (line.size() >= 8 && starts_with(line, "#@value ")) {
      std::string_view piece[5];
      std::string_view rest = line.substr(8);
      size_t n = 0;
      for (; n < 5; ++n) {
        const size_t bar = rest.find('|');
        piece[n] = rest.substr(0, bar);
        if (bar == std::string_view::npos) {
          ++n;
          break;
        }
        rest.remove_prefix(bar + 1);
      }
      if (n == 5) {
        const int64_t index = leading_integer(piece[0]);
        CheatValueField& f = e.valueFields.emplace_back();
        // An index beyond int names no code line, like any other out-of-range one.
        f.codeIndex = index < INT_MIN ? INT_MIN : index > INT_MAX ? INT_MAX : int(index);
        f.label.assign(piece[1]);
        f.min = leading_integer(piece[2]);
        f.max = leading_integer(piece[3]);
        f.kind.assign(piece[4]);
      }
    }
  }
  entries.resize(count);
  first_code.push_back(codes.size());
  for (size_t i = 0; i < count; ++i)
    for (CheatValueField& f : entries[i].valueFields)
      if (f.codeIndex >= 0 && size_t(f.codeIndex) < first_code[i + 1] - first_code[i])
        third_word_hex(codes[first_code[i] + size_t(f.codeIndex)], &f.listValue);
}
}  // namespace

std::vector<CheatMenuEntry> cheatMenuEntries(const std::vector<std::string>& lines) {
  std::vector<CheatMenuEntry> entries;
  fill_entries(lines, entries);
  return entries;
}

void reloadCheatMenu() {
  cheatMenu.enabledNames.clear();
  fill_entries(readLines(kCheatListPath), cheatMenu.entries);
  text_read_status status = text_read_status::ok;
  const std::vector<std::string> names = readEnabledNames(saveSetDir("enabled.txt"), &status);
  cheatMenu.enabledNames.insert(names.begin(), names.end());
  cheatMenu.enabledUnreadable = status == text_read_status::unreadable;
  cheatMenu.valueOverrides = readCheatValues(saveSetDir("values.txt"), &status);
  cheatMenu.valuesUnreadable = status == text_read_status::unreadable;
}
