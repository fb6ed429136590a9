// The cheats tab.
#include "overlay/cheats_tab.h"

#include <imgui.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "game/game_text.h"
#include "game/save_sets.h"
#include "game/settings_files.h"
#include "overlay/cheat_menu.h"
#include "overlay/imgui_compat_text.h"
#include "overlay/main_window.h"
#include "overlay/tab_panels.h"

// Draws the filterable cheat list and turns each click into a change of cheatMenu followed by a
// settings write. cheatsPanel walks the entries, entry_row draws one, and clicks go to toggle,
// set_fixed, refresh or apply. Those four first ask whether the target file is writable, then
// change enabledNames or valueOverrides, write, and log only when the write reports success. A
// number being edited stays in valueEdits until apply moves it into valueOverrides. That one map
// holds three kinds of key: the entry name, a TAB, then "once", "refresh" or a code index.
char cheatFilter[128];
// Both live until the process ends (never destroyed while the frame clock draws).
std::map<std::string, int64_t>& valueEdits = *new std::map<std::string, int64_t>;

namespace {
const std::string kTab = "\t";

bool enabled(const CheatMenuEntry& e) { return cheatMenu.enabledNames.count(e.name) != 0; }

// The pointer leads into the map and dies when its key is erased; nullptr means there is no
// override and the list's own value counts.
const std::string* override_of(const std::string& key) {
  auto it = cheatMenu.valueOverrides.find(key);
  return it == cheatMenu.valueOverrides.end() ? nullptr : &it->second;
}

// A stored line beats the list's mark: "1" means once and other text means fixed, so a marked
// cheat with "0" stored is fixed.
bool once_state(const CheatMenuEntry& e) {
  const std::string* t = override_of(e.name + kTab + "once");
  return t ? *t == "1" : e.onceMark;
}

int64_t current_value(const CheatValueField& f, const std::string& key) {
  const std::string* t = override_of(key);
  return t ? std::strtoll(t->c_str(), nullptr, 10) : f.listValue;
}

// Rebuilds the names from the entries, so they are passed in list order, not in the order of
// clicking.
bool write_enabled() {
  const std::string path = saveSetDir("enabled.txt");
  std::vector<std::string> names;
  for (const CheatMenuEntry& e : cheatMenu.entries)
    if (enabled(e)) names.push_back(e.name);
  return settingsWritten(path, writeEnabledNames(path, names));
}

bool write_values() {
  const std::string path = saveSetDir("values.txt");
  return settingsWritten(path, cheatValues(path, cheatMenu.valueOverrides));
}

bool enabled_writable() { return settingsWritable(saveSetDir("enabled.txt"), cheatMenu.enabledUnreadable); }
bool values_writable() { return settingsWritable(saveSetDir("values.txt"), cheatMenu.valuesUnreadable); }

// A click on the entry's box. A cheat the list marks once-only gets its once line
// on the first switch-on, since the cheat engine takes once-only from values.txt.
void toggle(const CheatMenuEntry& e) {
  // The new state comes from enabledNames, not from the checkbox's own copy.
  const bool on = !enabled(e);
  const std::string once_key = e.name + kTab + "once";
  // An existing once line is left alone, so a "0" stored by set_fixed survives switching the cheat
  // off and on.
  const bool store_once = on && e.onceMark && !override_of(once_key);
  // Both files are checked before anything changes; a refusal for values.txt must not leave the
  // cheat half switched on.
  if (!enabled_writable() || (store_once && !values_writable())) return;
  if (on)
    cheatMenu.enabledNames.insert(e.name);
  else
    cheatMenu.enabledNames.erase(e.name);
  bool ok = write_enabled();
  if (store_once) {
    cheatMenu.valueOverrides[once_key] = "1";
    // write_values stands on the left of && so that it still runs when writing enabled.txt has
    // failed.
    ok = write_values() && ok;
  }
  if (ok) statusLog((on ? "켰습니다: " : "껐습니다: ") + e.displayName, 0);
}

void set_fixed(const CheatMenuEntry& e, bool fixed) {
  if (!values_writable()) return;
  const std::string key = e.name + kTab + "once";
  // A cheat without the mark is fixed by default, so fixing it just erases the line. A marked one
  // needs an explicit "0", or once_state would fall back to the mark.
  if (e.onceMark || !fixed)
    cheatMenu.valueOverrides[key] = fixed ? "0" : "1";
  else
    cheatMenu.valueOverrides.erase(key);
  if (write_values()) statusLog(e.displayName + (fixed ? ": 고정" : ": 한 번만"), 0);
}

// Stores a counter that goes up with each click: no line counts as 0, so the first click stores
// "1" and the next "2".
void refresh(const CheatMenuEntry& e) {
  if (!values_writable()) return;
  const std::string key = e.name + kTab + "refresh";
  const std::string* t = override_of(key);
  const long long n = t ? std::strtoll(t->c_str(), nullptr, 10) : 0;
  // Adding one to LLONG_MAX would be signed overflow, so the counter stops there.
  cheatMenu.valueOverrides[key] = std::to_string(n == LLONG_MAX ? n : n + 1);
  if (write_values()) statusLog(e.displayName + ": 갱신 (지금 값을 한 번 더 씀)", 0);
}

// edit refers into valueEdits, so the limited number also appears in the input: with bounds 0 to
// 99, 150 becomes 99. Reversed bounds 10 and 5 turn 7 into 10.
void apply(const CheatMenuEntry& e, const CheatValueField& f, const std::string& key, int64_t& edit) {
  if (!values_writable()) return;
  // Bounds written reversed in the list give min, where a clamp would be undefined.
  edit = std::max(f.min, std::min(edit, f.max));
  // The list's own value needs no line, since current_value falls back to it.
  if (edit == f.listValue)
    cheatMenu.valueOverrides.erase(key);
  else
    cheatMenu.valueOverrides[key] = std::to_string(edit);
  if (write_values()) statusLog(e.displayName + " · " + f.label + " = " + std::to_string(edit), 0);
}

void name_pick(const CheatValueField& f, int64_t& edit) {
  loadGameText();
  const game_text_map& table = f.kind == "staff" ? coachNames : scoutNames;
  // Narrowed for the name lookup alone; edit keeps its 64-bit value.
  const int32_t shown = int32_t(std::clamp<int64_t>(edit, INT32_MIN, INT32_MAX));
  ImGui::SetNextItemWidth(fontUnits(320));
  const std::string preview = std::to_string(edit) + "  " + gameTextName(table, shown);
  if (!ImGui::BeginCombo(f.label.c_str(), preview.c_str())) return;
  // The clamp keeps the cast from wrapping when min lies outside 32 bits, while the end test
  // compares with the unclamped max.
  for (auto it = table.lower_bound(int32_t(std::clamp<int64_t>(f.min, INT32_MIN, INT32_MAX)));
       it != table.end() && it->first <= f.max; ++it) {
    // Needed when min exceeds INT32_MAX: the search then starts at INT32_MAX, which is still below
    // min.
    if (it->first < f.min) continue;
    const std::string line = std::to_string(it->first) + "  " + it->second;
    if (ImGui::Selectable(line.c_str(), it->first == edit)) edit = it->first;
  }
  ImGui::EndCombo();
}

void value_field(const CheatMenuEntry& e, const CheatValueField& f) {
  ImGui::PushID(f.codeIndex);
  const std::string key = e.name + kTab + std::to_string(f.codeIndex);
  // try_emplace seeds the edit on first sight and later keeps what was typed. Map references stay
  // valid while other keys are added.
  int64_t& edit = valueEdits.try_emplace(key, current_value(f, key)).first->second;
  ImGui::Indent(fontUnits(32));
  if (f.kind == "staff" || f.kind == "scout") {
    name_pick(f, edit);
  } else {
    int v = int(std::clamp<int64_t>(edit, INT32_MIN, INT32_MAX));
    ImGui::SetNextItemWidth(fontUnits(200));
    // InputInt works on a clamped int copy; edit is written back only on a change, so merely
    // drawing the field never cuts a larger value.
    if (ImGui::InputInt(f.label.c_str(), &v, 1, 100)) edit = v;
  }
  ImGui::SameLine();
  if (ImGui::SmallButton("적용")) apply(e, f, key, edit);
  ImGui::SameLine();
  ImGui::TextDisabled("(%lld~%lld)", (long long)f.min, (long long)f.max);
  ImGui::Unindent(fontUnits(32));
  ImGui::PopID();
}

void entry_row(const CheatMenuEntry& e) {
  // The name scopes the ids, as the fix box and refresh button have the same labels in each row.
  ImGui::PushID(e.name.c_str());
  bool on = enabled(e);
  if (ImGui::Checkbox(e.displayName.c_str(), &on)) toggle(e);
  ImGui::SameLine();
  const std::string where = e.tag == "PS3" ? "PS3 포트" : "Vita: " + e.tag;
  ImGui::TextDisabled("%s%s", e.hasSwitch ? "[코드 스위치] " : "", where.c_str());
  // The hover test concerns the last item, the grey origin text, so the note appears there and not
  // over the checkbox.
  if (!e.note.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", e.note.c_str());
  if (!e.hasSwitch || e.lock) {
    ImGui::SameLine();
    bool fixed = !once_state(e);
    if (ImGui::Checkbox("고정", &fixed)) set_fixed(e, fixed);
    // Read again rather than reusing fixed, so the button follows what set_fixed actually stored,
    // even when it refused.
    if (once_state(e)) {
      ImGui::SameLine();
      if (ImGui::SmallButton("갱신")) refresh(e);
    }
  }
  for (const CheatValueField& f : e.valueFields) value_field(e, f);
  ImGui::PopID();
}

bool shown(const CheatMenuEntry& e) {
  if (!cheatFilter[0]) return true;
  return (e.displayName + e.tag + e.note + e.category).find(cheatFilter) != std::string::npos;
}

// Per category, its entries and those switched on, over the whole list.
std::map<std::string, std::pair<int, int>> category_counts() {
  std::map<std::string, std::pair<int, int>> counts;
  for (const CheatMenuEntry& e : cheatMenu.entries) {
    auto& c = counts[e.category];
    c.first++;
    c.second += enabled(e);
  }
  return counts;
}
}  // namespace

void cheatsPanel() {
  ImGui::SetNextItemWidth(fontUnits(320));
  ImGui::InputTextWithHint("##cheatfilter", "찾기 (이름·설명)", cheatFilter, sizeof cheatFilter);
  ImGui::SameLine();
  ImGui::TextDisabled("켜면 1초 안에 적용. 고정 = 1초에 10번 다시 씀, 끄면 켤 때 한 번만.");
  ImGui::Separator();
  // A negative height leaves that much room below for the status area. EndChild must follow
  // whatever BeginChild answers, hence its place outside the if.
  if (ImGui::BeginChild("cheats", ImVec2(0, -statusAreaHeight.load()), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    std::map<std::string, std::pair<int, int>> counts;
    bool counted = false;
    std::string_view previous;  // the first entry is compared with an empty category
    for (const CheatMenuEntry& e : cheatMenu.entries) {
      if (!shown(e)) continue;
      // A header is drawn when the category differs from the last shown entry's, so entries of one
      // category must be adjacent in the list to share a header.
      if (e.category != previous) {
        // Counted at most once a frame, and not at all when no header is due. The filter does not
        // affect the totals.
        if (!counted) counts = category_counts(), counted = true;
        const auto& [total, on] = counts[e.category];
        ImGui::Spacing();
        const std::string header =
            e.category + "  ·  " + std::to_string(on) + " / " + std::to_string(total) + " 켜짐";
        ImGui::SeparatorText(header.c_str());
      }
      previous = e.category;
      entry_row(e);
    }
  }
  ImGui::EndChild();
}

// Emptying valueEdits makes value_field seed its inputs from the overrides again.
void cheats_tab_reset() {
  cheatFilter[0] = 0;
  valueEdits.clear();
}
