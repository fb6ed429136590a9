// The lists tab. The file is the only store of the picks: read every frame,
// written whole after each click.
#include "overlay/lists_tab.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "core/vm.h"
#include "game/guest_racy.h"
#include "game/save_sets.h"
#include "game/settings_files.h"
#include "overlay/imgui_compat_layout.h"
#include "overlay/players_roster.h"
#include "overlay/settings_tab.h"
#include "overlay/staff_tab.h"
#include "overlay/tab_panels.h"

// Lets the user choose who fills the slots of three game lists. listsPanel reads the edits into a
// lists_frame, slot_pane shows the ids found in guest memory with the marks of the file's edits,
// and pick_pane offers names to put into the selected slot. Clicks change f.edits and pass through
// write_edits, so a slot's name changes only once guest memory does. The order of these rows
// matters: country_of, grade_of, age_of and slot_pane test the index, with 0 for coaches, 1 for
// scouts and 2 for players.
const ListKind kListKinds[kListCount] = {
    {"코치 후보", "coach", 4, 0x00EE72A4, 12, 826, &coachNames},
    {"스카우트 후보", "scout", 4, 0x00EE72D4, 12, 428, &scoutNames},
    {"유럽 선수 목록", "euro", 20, 0x00EE70E8, 20, 18082, &playerNames},
};
ListTabState listTabs[kListCount];
// -2: the environment has not been read yet; -1: no tab is forced; otherwise the index of the tab
// to select at the next drawing.
int32_t listsPresetTab = -2;

namespace {
// -1 stands for memory that cannot be read; vm_base is tested before the address is probed.
int32_t guest_byte(uint32_t ea) { return vm_base && vm_peek_ok(ea, 1) ? int32_t(game_racy::get8(ea)) : -1; }
int32_t guest_word(uint32_t ea) { return vm_base && vm_peek_ok(ea, 4) ? int32_t(game_racy::get32(ea)) : -1; }

// Both ranges multiply the full id, not one counted from 10000, so the high base must already
// allow for that.
uint32_t player_master(int32_t id) {
  return (id <= 9999 ? kMasterLowBase : kMasterHighBase) + uint32_t(id) * kMasterStride;
}
// Coach records are 100 bytes apart and scout records 60, with the country at offset 4: coach 3 is
// read at base + 304.
int32_t country_of(int l, int32_t id) {
  if (l == 0) return guest_word(kCoachMasterBase + uint32_t(id) * 100 + 4);
  if (l == 1) return guest_word(kScoutMasterBase + uint32_t(id) * 60 + 4);
  return masterNationality(uint32_t(id));
}
int32_t grade_of(int l, int32_t id) {
  if (l == 0) return guest_byte(kCoachMasterBase + uint32_t(id) * 100 + 9);
  if (l == 1) return guest_byte(kScoutMasterBase + uint32_t(id) * 60 + 8);
  return masterGrade(uint32_t(id));
}
int32_t age_of(int l, int32_t id) {
  if (l == 0) return guest_byte(kCoachMasterBase + uint32_t(id) * 100 + 8);
  // Scouts have no age here; pick_pane leaves it out of their rows.
  if (l == 1) return -1;
  return guest_byte(player_master(id) + 16);
}

void build_candidates(int l) {
  ListTabState& t = listTabs[l];
  // Built once and kept until lists_tab_reset, so later frames reuse the countries read here. An
  // empty result is tried again in the next frame.
  if (!t.candidates.empty()) return;
  for (const auto& [id, name] : *kListKinds[l].table) {
    // Id 0 means an empty slot, and the limit is exclusive: with 826 the last coach id is 825.
    if (id <= 0 || id >= kListKinds[l].idLimit) continue;
    const int32_t country = country_of(l, id);
    t.candidates.push_back({id, country});
    t.countryOf[id] = country;
  }
}

struct lists_frame {
  std::vector<ListEditLine> edits;
  text_read_status status = text_read_status::ok;
};

// The status of this frame's read goes along with the edits, so the writer knows how the file was
// read.
void write_edits(const lists_frame& f, const std::string& message) {
  writeSettingsAndLog(saveSetDir("lists.txt"), f.status, f.edits, writeListEdits, message);
}
void remove_slot(lists_frame& f, const char* key, int32_t slot) {
  std::erase_if(f.edits, [&](const ListEditLine& e) { return e.list == key && e.slot == slot; });
}

std::string country_name(const ListTabState& t, int32_t id) {
  auto it = t.countryOf.find(id);
  return gameTextName(countryNames, it == t.countryOf.end() ? -1 : it->second);
}

// A record of 12 bytes counts as free when its first word is 0. Unreadable memory answers false,
// so no notice appears on a guess.
bool foreign_records_full() {
  if (!vm_base || !vm_peek_ok(kForeignPlayerRecords, 500 * 12)) return false;
  for (uint32_t i = 0; i < 500; ++i)
    if (game_racy::get32(kForeignPlayerRecords + 12 * i) == 0) return false;
  return true;
}

// The id in slot s; false when it cannot be read.
bool slot_id(const ListKind& k, int32_t s, uint32_t* id) {
  const uint32_t ea = k.slot0 + uint32_t(s) * k.stride;
  if (!vm_base || !vm_peek_ok(ea, 4)) return false;
  *id = game_racy::get32(ea);
  return true;
}

void slot_pane(lists_frame& f, int l) {
  const ListKind& k = kListKinds[l];
  ListTabState& t = listTabs[l];
  for (int32_t s = 0; s < k.slots; ++s) {
    uint32_t id = 0;
    const bool readable = slot_id(k, s, &id);
    std::string label = std::to_string(s + 1) + "번  ";
    label += readable && id != 0 ? gameTextName(*k.table, int32_t(id)) + "  · " + country_name(t, int32_t(id))
                                 : "(비어 있음)";
    for (const ListEditLine& e : f.edits)
      if (e.list == k.key && e.slot == s) label += e.keep ? "  [고정]" : "  [한 번]";
    label += "##s" + std::to_string(s);
    if (ImGui::Selectable(label.c_str(), s == t.selected)) t.selected = s;
  }
  ImGui::Separator();
  // Starts at 1 so that a slot which cannot be read is not taken for an empty one.
  uint32_t selected_id = 1;
  // The scan of 500 records comes last in the condition, so it runs only while an empty player
  // slot is selected.
  if (l == 2 && t.selected >= 0 && t.selected < k.slots && slot_id(k, t.selected, &selected_id) && selected_id == 0 &&
      foreign_records_full())
    ImGui::TextColored(ImVec4(1.0f, 0.75f, 0.3f, 1.0f), "%s",
                       "빈 칸: 게임의 해외 선수 기록 500칸이 다 차서\n넣을 수 없음. 이름이 있는 칸을 바꾸세요.");
  ImGui::Checkbox("고정 (게임이 목록을 다시 만들어도 유지)", &t.keepDefault);
  if (ImGui::Button("이 칸 해제")) {
    remove_slot(f, k.key, t.selected);
    write_edits(f, std::string(k.label) + " " + std::to_string(t.selected + 1) + "번: 해제");
  }
  for (bool keep : {true, false}) {
    ImGui::SameLine();
    if (ImGui::Button(keep ? "전부 고정" : "전부 한 번만")) {
      for (ListEditLine& e : f.edits)
        if (e.list == k.key) e.keep = keep;
      // Later picks follow the same choice, as pick_pane copies keepDefault into each new edit.
      t.keepDefault = keep;
      write_edits(f, std::string(k.label) + (keep ? ": 전부 고정" : ": 전부 한 번만"));
    }
  }
  ImGui::SameLine();
  if (ImGui::Button("전부 해제")) {
    std::erase_if(f.edits, [&](const ListEditLine& e) { return e.list == k.key; });
    write_edits(f, std::string(k.label) + ": 전부 해제");
  }
}

void country_combo(ListTabState& t) {
  ImGui::SetNextItemWidth(fontUnits(260));
  const std::string preview = t.country == -1 ? "전체 국가" : gameTextName(countryNames, t.country);
  if (!ImGui::BeginCombo("국가", preview.c_str())) return;
  if (ImGui::Selectable("전체 국가", t.country < 0)) t.country = -1;
  std::map<int32_t, int32_t> counts;
  for (const ListCandidate& c : t.candidates) ++counts[c.country];
  std::vector<std::pair<int32_t, int32_t>> order(counts.begin(), counts.end());
  // The map delivers country codes in ascending order and the stable sort keeps that among equals:
  // codes 3 and 7 with 5 names each stay in order, behind code 9 with 12.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [country, n] : order) {
    // The code after ## keeps the ids apart when two countries show the same text.
    const std::string label = gameTextName(countryNames, country) + " (" + std::to_string(n) + "명)##" + std::to_string(country);
    if (ImGui::Selectable(label.c_str(), country == t.country)) t.country = country;
  }
  ImGui::EndCombo();
}

void pick_pane(lists_frame& f, int l) {
  const ListKind& k = kListKinds[l];
  ListTabState& t = listTabs[l];
  country_combo(t);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(fontUnits(260));
  ImGui::InputTextWithHint("##search", "이름, 영어 이름 또는 ID", t.search, sizeof t.search);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(fontUnits(110));
  static const char* const kSortItems[] = {"번호", "이름", "국적", "등급", "나이"};
  ImGui::Combo("정렬", &t.sortMode, kSortItems, 5);
  ImGui::SameLine();
  ImGui::Checkbox("역순", &t.reverse);
  ImGui::TextDisabled("고른 이름이 왼쪽에서 고른 %d번 칸에 들어갑니다.", t.selected + 1);
  // EndListBox may be called only when this answers true, hence the early return.
  if (!ImGui::BeginListBox("##names", ImVec2(-1, -1))) return;
  PickListInput in;
  in.candidates = &t.candidates;
  in.table = k.table;
  in.idLimit = k.idLimit;
  in.search = t.search;
  in.country = t.country;
  in.sortMode = t.sortMode;
  in.reverse = t.reverse;
  // The callbacks capture the index by value and read guest memory when called.
  in.grade = [l](int32_t id) { return grade_of(l, id); };
  in.age = [l](int32_t id) { return age_of(l, id); };
  const std::vector<SearchHit>& hits = updatePickList(t.pick, in);
  const bool latin = latinSearch(t.search);
  int32_t rows = 0;
  for (const SearchHit& h : hits) {
    // Limits the rows built in a frame; further hits are reached by narrowing the search.
    if (rows == kPickRowsMax) break;
    ++rows;
    const ListCandidate& c = t.candidates[size_t(h.candidate)];
    const std::string name = gameTextName(*k.table, c.id);
    std::string label = name;
    // The romaji reading is added only for a Latin search, to show what the typed letters matched.
    if (latin) label += "  [" + kanaToRomaji(baseName(*k.table, c.id)) + "]";
    // Only coaches get a letter with the grade; the other lists show the bare number.
    label += "  (" + std::to_string(c.id) + ")  · " + gameTextName(countryNames, c.country) + "  · 등급 " +
             gradeLabel(grade_of(l, c.id), l != 0);
    const int32_t age = age_of(l, c.id);
    if (l != 1 && age >= 0) label += "  · " + std::to_string(age) + "세";
    if (ImGui::Selectable(label.c_str(), false)) {
      // The slot's old edit goes first, so that the slot keeps a single line.
      remove_slot(f, k.key, t.selected);
      f.edits.push_back({k.key, t.selected, uint32_t(c.id), t.keepDefault});
      write_edits(f, std::string(k.label) + " " + std::to_string(t.selected + 1) + "번 = " + name);
    }
  }
  // Inside the box, which fills the pane: below it the notice could not be seen.
  if (rows == 0)
    ImGui::TextDisabled(k.idLimit > 900 && t.search[0] == 0 && t.country == -1 ? "국가를 고르거나 이름을 찾으세요."
                                                                               : "해당하는 이름이 없습니다.");
  ImGui::EndListBox();
}

void refresh_button(const lists_frame& f) {
  const ImVec2 at = ImGui::GetCursorPos();
  // Right-aligns by the button's width, text plus padding on both sides: text 60 and padding 4 in
  // a row of 800 start it 732 further on.
  ImGui::SetCursorPosX(at.x + ImGui::GetContentRegionAvail().x -
                       (2 * ImGui::GetStyle().FramePadding.x + ImGui::CalcTextSize("새로고침").x));
  const bool clicked = ImGui::SmallButton("새로고침##lists");
  // The cursor goes back so that the tab bar starts on the same row as the button.
  ImGui::SetCursorPos(at);
  // Writes the edits just as they were read.
  if (clicked) write_edits(f, "목록 새로고침 (고른 이름을 게임에 다시 넣음)");
}
}  // namespace

// A negative value means unreadable. With letters 14 gives "S(14)", 12 "B(12)" and 6 "E(6)";
// numeric only, 14 stays "14".
std::string gradeLabel(int32_t value, bool numericOnly) {
  if (value < 0) return "?";
  if (numericOnly) return std::to_string(value);
  const char* letter = value >= 15 ? "SS" : value == 14 ? "S" : value == 13 ? "A" : value >= 11 ? "B"
                       : value >= 9 ? "C" : value >= 7 ? "D" : "E";
  return std::string(letter) + "(" + std::to_string(value) + ")";
}

void listsPanel() {
  loadGameText();
  // The environment is read at the first drawing, or the first after a reset. atoi turns text that
  // is no number into 0, the first tab.
  if (listsPresetTab == -2) {
    if (const char* search = env_str("VESK_OVERLAY_SEARCH"))
      for (ListTabState& t : listTabs) std::snprintf(t.search, sizeof t.search, "%s", search);
    const char* list = env_str("VESK_OVERLAY_LIST");
    listsPresetTab = list ? std::atoi(list) : -1;
  }
  lists_frame f;
  f.edits = readListEdits(saveSetDir("lists.txt"), &f.status);
  refresh_button(f);
  if (ImGui::BeginTabBar("lists")) {
    for (int l = 0; l < kListCount; ++l) {
      // Only the open tab answers true, so just that list is built and drawn; EndTabItem belongs
      // to that case alone.
      if (!ImGui::BeginTabItem(kListKinds[l].label, nullptr, l == listsPresetTab ? ImGuiTabItemFlags_SetSelected : 0))
        continue;
      build_candidates(l);
      const float slotsDefault = fontUnits(460);
      float& width = imgui_compat::layoutWidths.slots;
      // The request is cleared as it is served, or the pane could never be dragged again. The
      // three lists share this one width.
      if (listsWidthReset) {
        listsWidthReset = false;
        width = slotsDefault;
      }
      imgui_compat::BeginResizableChild("slots", &width, slotsDefault, -statusAreaHeight.load(),
                                        ImGuiWindowFlags_HorizontalScrollbar);
      slot_pane(f, l);
      // Leaves the cursor on the same line, which puts the pick pane to the right of the splitter.
      imgui_compat::EndResizableChild(&width, fontUnits(120));
      ImGui::BeginChild("pick", ImVec2(0, -statusAreaHeight.load()), false, ImGuiWindowFlags_HorizontalScrollbar);
      pick_pane(f, l);
      ImGui::EndChild();
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
  }
  // Selection is forced for one drawing only; after that the user can change tabs freely.
  listsPresetTab = -1;
}

void lists_tab_reset() {
  // Also drops the cached candidates, so build_candidates reads the countries anew.
  for (ListTabState& t : listTabs) t = ListTabState{};
  listsPresetTab = -2;
}
