// The staff tab. Inputs are keyed by role and field, not by person: after another
// hire they keep the last values until the user changes them.
#include "overlay/staff_tab.h"

#include <imgui.h>

#include <algorithm>

#include "core/vm.h"
#include "game/game_text.h"
#include "game/guest_racy.h"
#include "game/save_sets.h"
#include "overlay/imgui_compat_text.h"
#include "overlay/lists_tab.h"
#include "overlay/settings_tab.h"
#include "overlay/tab_layout.h"
#include "overlay/tab_panels.h"

// Keyed by role and field, such as "coach.age". An entry appears when its row is first drawn and
// holds the input until staff_tab_reset clears the map.
std::map<std::string, int32_t> staffEditInputs;
std::map<std::string, bool> staffEditFixed;
staff_systems staffSystemChoices;
bool staffSystemsFixed = true;
staff_abilities staffAbilityChoices[2];
bool staffAbilitiesFixed[2] = {true, true};

namespace {
// The position in this list is also the byte after master + 24 and the number in the key: 4-3-3 is
// index 3, byte master + 27 and "sys3". Reordering it would give existing entries another meaning.
const char* const kFormations[8] = {"3-4-3", "3-5-2", "3-6-1", "4-3-3", "4-4-2", "4-5-1", "5-3-2", "5-4-1"};

// The frame's reading of staff.txt, which every button writes back whole.
struct staff_frame {
  std::vector<StaffEditLine> edits;
  text_read_status status = text_read_status::ok;
};
// Points at staffPanel's local frame while the tab is drawn and is null otherwise, so the
// functions that use it without a test may run only inside staffPanel.
staff_frame* g_frame = nullptr;

const char* role_label(const std::string& role) { return role == "coach" ? "코치" : "스카우트"; }

// Saves the whole list, so the edit must already be in g_frame->edits. When the write is refused
// or fails, the change lasts only for this frame, since the next one reads the file again.
void write_edits(const std::string& message) {
  writeSettingsAndLog(saveSetDir("staff.txt"), g_frame->status, g_frame->edits, staffEdits, message);
}

void systems_row(uint32_t master) {
  // The boxes take the game's values once; filling them on each frame would undo the user's ticks
  // before the apply button is pressed.
  if (!staffSystemChoices.initialised) {
    staffSystemChoices.initialised = true;
    for (int j = 0; j < 8; ++j) staffSystemChoices.good[j] = game_racy::get8(master + 24 + j) != 0;
  }
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("잘하는 시스템:");
  for (int j = 0; j < 8; ++j) {
    ImGui::SameLine();
    ImGui::Checkbox(kFormations[j], &staffSystemChoices.good[j]);
  }
  ImGui::SameLine();
  ImGui::Checkbox("고정##sys", &staffSystemsFixed);
  ImGui::SameLine();
  if (ImGui::Button("적용##sys")) {
    // Writes all eight, with 0 for an unticked formation, so that an apply can also take one away.
    for (int j = 0; j < 8; ++j)
      setStaffEdit(g_frame->edits, "coach", "sys" + std::to_string(j), staffSystemChoices.good[j] ? 1 : 0,
                   staffSystemsFixed);
    write_edits("코치 시스템 적용");
  }
  ImGui::SameLine();
  if (ImGui::Button("해제##sys")) {
    for (int j = 0; j < 8; ++j) removeStaffEdits(g_frame->edits, "coach", "sys" + std::to_string(j));
    write_edits("코치 시스템: 해제");
  }
}

// abilities is the guest address of eight 32-bit ids. A scout's start at offset 28 and end at 28 +
// 32 = 60, the full stride of a scout's master record.
void abilities_rows(const std::string& role, int r, uint32_t abilities) {
  staff_abilities& choice = staffAbilityChoices[r];
  if (!choice.initialised) {
    choice.initialised = true;
    for (int u = 0; u < 8; ++u) choice.ids[u] = int32_t(game_racy::get32(abilities + 4 * u));
  }
  ImGui::TextUnformatted("특능 (8칸):");
  for (int u = 0; u < 8; ++u) {
    ImGui::PushID(100 + u);
    if (u % 2) ImGui::SameLine(fontUnits(470));
    ImGui::SetNextItemWidth(fontUnits(330));
    int32_t& id = choice.ids[u];
    std::string preview = id == 0 ? "(없음)" : gameTextName(staffSpNames, id);
    if (uint32_t(id) != game_racy::get32(abilities + 4 * u)) preview += "  *";
    if (ImGui::BeginCombo("##ab", preview.c_str())) {
      if (ImGui::Selectable("(없음)", id == 0)) id = 0;
      for (const auto& [sp, name] : staffSpNames) {
        if (sp < 1 || sp > 255 || name.empty() || name.find("総数") != std::string::npos) continue;
        const std::string label = name + " (" + std::to_string(sp) + ")";
        if (ImGui::Selectable(label.c_str(), id == sp)) id = sp;
      }
      ImGui::EndCombo();
    }
    ImGui::PopID();
  }
  ImGui::Checkbox("고정##ab", &staffAbilitiesFixed[r]);
  ImGui::SameLine();
  if (ImGui::Button("특능 적용")) {
    for (int j = 0; j < 8; ++j)
      setStaffEdit(g_frame->edits, role, "ab" + std::to_string(j), choice.ids[j], staffAbilitiesFixed[r]);
    write_edits(std::string(role_label(role)) + " 특능 적용");
  }
  ImGui::SameLine();
  if (ImGui::Button("특능 해제")) {
    for (int j = 0; j < 8; ++j) removeStaffEdits(g_frame->edits, role, "ab" + std::to_string(j));
    // Makes the next frame load the ids from the game again. These can still be the applied ones,
    // as the message below says that the original values return after a restart.
    choice.initialised = false;
    write_edits(std::string(role_label(role)) + " 특능: 해제 (원래 값은 게임을 다시 켜면 돌아옴)");
  }
}

void role_section(int r) {
  const bool coach = r == 0;
  const std::string role = coach ? "coach" : "scout";
  const uint32_t hire = coach ? kCoachHireAddr : kScoutHireAddr;
  ImGui::SeparatorText(role_label(role));
  if (!vm_base || !vm_peek_ok(hire, 20)) {
    ImGui::TextDisabled("%s", kNoGameData);
    return;
  }
  const uint32_t id = game_racy::get32(hire);
  if (id == 0) {
    ImGui::TextDisabled("고용한 사람이 없습니다.");
    return;
  }
  if ((id & 0x80000000u) || id >= (coach ? kCoachIdLimit : kScoutIdLimit)) {
    ImGui::TextDisabled("직접 만든 코치는 아직 편집하지 않습니다.");
    return;
  }
  const uint32_t master = coach ? kCoachMasterBase + id * 100 : kScoutMasterBase + id * 60;
  const int32_t country = vm_peek_ok(master + 4, 4) ? int32_t(game_racy::get32(master + 4)) : -1;
  ImGui::Text("%s  (ID %u)  · %s", gameTextName(coach ? coachNames : scoutNames, int32_t(id)).c_str(), id,
              gameTextName(countryNames, country).c_str());
  // Both roles draw the same labels, so the role number keeps their ImGui ids apart. The early
  // returns above come before this push, which keeps push and pop paired.
  ImGui::PushID(r);
  const int32_t age = game_racy::get8(hire + 4), years = game_racy::get8(hire + 5);
  const int32_t salary = int32_t(game_racy::get32(hire + 8));
  const bool leaving = game_racy::get8(hire + 15) & 1;
  const int32_t grade = game_racy::get8(master + (coach ? 9 : 8));
  staffEditRow(role, "age", "나이", age, 15, 99, std::to_string(age) + "세");
  staffEditRow(role, "years", "계약 남은 해", years, 1, 9,
               std::to_string(years) + "년" + (leaving ? " (재계약 안 함 표시)" : ""));
  staffEditRow(role, "salary", "연봉 (만엔)", salary, 0, 100000, std::to_string(salary) + "만");
  staffEditRow(role, "rank", "등급", grade, 0, 15, coach ? gradeLabel(grade, false) : std::to_string(grade));
  // The flag is tested first, so the button is drawn only while it is set. The entry is always
  // fixed, with no box to choose otherwise.
  if (leaving && ImGui::Button("떠나지 않게 (재계약 가능으로)")) {
    setStaffEdit(g_frame->edits, role, "keep", 1, true);
    write_edits(std::string(role_label(role)) + ": 재계약 안 함 표시를 지움 (고정)");
  }
  if (coach) {
    const int32_t policy = game_racy::get8(master + 10), circle = game_racy::get8(master + 11);
    staffEditRow(role, "policy", "정책 위치 (0~24)", policy, 0, 24, std::to_string(policy));
    staffEditRow(role, "circle", "정책 원 크기 (0~3)", circle, 0, 3, std::to_string(circle));
    systems_row(master);
  }
  abilities_rows(role, r, master + (coach ? 44 : 28));
  ImGui::PopID();
}
}  // namespace

void setStaffEdit(std::vector<StaffEditLine>& edits, const std::string& role, const std::string& key, int64_t value,
                  bool fixed) {
  // Removing first leaves one entry per role and key, even when the list held duplicates.
  removeStaffEdits(edits, role, key);
  edits.push_back({role, key, value, fixed});
}

void removeStaffEdits(std::vector<StaffEditLine>& edits, const std::string& role, const std::string& key) {
  std::erase_if(edits, [&](const StaffEditLine& e) { return e.role == role && e.key == key; });
}

void staffEditRow(const std::string& role, const std::string& key, const std::string& label, int32_t current,
                  int32_t min, int32_t max, const std::string& display) {
  if (!g_frame) return;  // drawn only within the tab's frame
  ImGui::PushID(key.c_str());
  const std::string row = role + "." + key;
  // try_emplace uses current only when the row is new, so a later game value does not overwrite
  // what the user typed.
  int32_t& value = staffEditInputs.try_emplace(row, current).first->second;
  bool& fixed = staffEditFixed.try_emplace(row, true).first->second;
  ImGui::AlignTextToFramePadding();
  ImGui::Text("%s: %s", label.c_str(), display.c_str());
  ImGui::SameLine(fontUnits(300));
  ImGui::SetNextItemWidth(fontUnits(130));
  // Clamps only on a change by the user. A game value outside the range, such as 0 where the range
  // is 1 to 9, stays in the input until then.
  if (ImGui::InputInt("##v", &value, 1, 100)) value = std::clamp(value, min, max);
  ImGui::SameLine();
  ImGui::Checkbox("고정", &fixed);
  const std::string who = std::string(role_label(role)) + " " + label;
  ImGui::SameLine();
  if (ImGui::Button("적용")) {
    setStaffEdit(g_frame->edits, role, key, value, fixed);
    write_edits(who + " = " + std::to_string(value) + (fixed ? " (고정)" : " (한 번)"));
  }
  ImGui::SameLine();
  if (ImGui::Button("해제")) {
    removeStaffEdits(g_frame->edits, role, key);
    write_edits(who + ": 해제");
  }
  // Runs after the buttons, so the mark already reflects one pressed in this frame. It shows the
  // stored entry, which can differ from the input.
  for (const StaffEditLine& e : g_frame->edits) {
    if (e.role != role || e.key != key) continue;
    ImGui::SameLine();
    ImGui::TextDisabled("[%s %lld]", e.keep ? "고정" : "한 번", static_cast<long long>(e.value));
    break;
  }
  ImGui::PopID();
}

void staffPanel() {
  loadGameText();
  staff_frame frame;
  // Read again on each frame, so the buttons edit the file's present content. The status lets
  // write_edits refuse to overwrite a file that could not be read.
  frame.edits = readStaffEdits(saveSetDir("staff.txt"), &frame.status);
  g_frame = &frame;
  hintText(
      "고용한 코치·스카우트를 바꿉니다. 나이·계약·연봉은 고용 기록, 등급·정책·시스템·특능은 그 사람의 마스터 기록에 씀 "
      "(게임이 효과를 늘 거기서 읽음; 같은 사람을 쓰는 다른 구단이 있으면 그쪽도 같이 바뀜). 고정이면 1초에 10번 다시 "
      "씀, 아니면 한 번 (고용한 사람이 바뀌면 다시 한 번).");
  role_section(0);
  role_section(1);
  // frame is about to go out of scope; with the pointer null, a staffEditRow call outside the tab
  // returns at once.
  g_frame = nullptr;
}

// Clearing the maps lets each row take the game's value at its next draw, and the fixed boxes go
// back to ticked. staff.txt and its entries stay as they are.
void staff_tab_reset() {
  staffEditInputs.clear();
  staffEditFixed.clear();
  staffSystemChoices = staff_systems{};
  staffSystemsFixed = true;
  for (int r = 0; r < 2; ++r) staffAbilityChoices[r] = staff_abilities{}, staffAbilitiesFixed[r] = true;
}
