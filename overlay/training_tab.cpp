// The training tab. The slot lines follow the game and the file every frame; the
// combos hold the user's choices, filled once.
#include "overlay/training_tab.h"

#include <imgui.h>

#include <string>
#include <vector>

#include "core/vm.h"
#include "game/game_text.h"
#include "game/guest_racy.h"
#include "game/save_sets.h"
#include "game/settings_files.h"
#include "overlay/imgui_compat_text.h"
#include "overlay/players_roster.h"
#include "overlay/settings_tab.h"
#include "overlay/tab_layout.h"
#include "overlay/tab_panels.h"

TrainingChoice trainingChoices[kTrainingSlots];

namespace {
struct listed_player {
  uint32_t id;
  std::string name;
};

// A slot as the game holds it now.
struct guest_slot {
  uint32_t player, course;
  int32_t kind;  // the hizo kind byte (0 for special training)
  uint32_t weeks;
};

// Special slots are 12 bytes with player, course and weeks at 0, 4 and 8. Hizo slots are 32 bytes
// with player, kind, course and weeks at 0, 4, 8 and 12. For k = 2 the hizo slot starts at
// 0x00EE840C and ends exactly at kTrainingEnd.
guest_slot read_slot(bool hizo, int k) {
  if (!hizo) {
    const uint32_t a = kTrainingSpAddr + 12 * k;
    return {game_racy::get32(a), game_racy::get32(a + 4), 0, game_racy::get8(a + 8)};
  }
  const uint32_t a = kTrainingHizoAddr + 32 * k;
  return {game_racy::get32(a), game_racy::get32(a + 8), game_racy::get8(a + 4), game_racy::get8(a + 12)};
}

// Course ids mean different things in each table, so an id has to be looked up with the kind it
// was stored with. Special training ignores kind.
const game_text_map& course_table(bool hizo, int32_t kind) {
  return !hizo ? spCourseNames : kind == 0 ? traitCourseNames : awakenCourseNames;
}

// Keeps placeholder rows out of the combo: ids of 0 or less, empty names, "なし" (none) and names
// containing "総数" (total number).
bool course_offered(int32_t id, const std::string& name) {
  return id > 0 && !name.empty() && name != "なし" && name.find("総数") == std::string::npos;
}

// A player who is not in the list leaves the caller's value as it was, which for a fresh choice is
// -1, no player.
int32_t index_of(const std::vector<listed_player>& players, uint32_t id, int32_t unchanged) {
  for (size_t i = 0; i < players.size(); ++i)
    if (players[i].id == id) return int32_t(i);
  return unchanged;
}

// Rebuilt every frame. status belongs to the read that filled edits and must travel with them to
// the write.
struct frame_state {
  std::vector<listed_player> players;
  std::vector<TrainingEditLine> edits;
  text_read_status status = text_read_status::ok;
};

void write_edits(const frame_state& f, const std::string& message) {
  writeSettingsAndLog(saveSetDir("training.txt"), f.status, f.edits, trainingEdits, message);
}

// Erases every line of the slot, duplicates included, so the push that follows in slot_row leaves
// exactly one.
void remove_slot(std::vector<TrainingEditLine>& edits, const char* group, int k) {
  std::erase_if(edits, [&](const TrainingEditLine& e) { return e.group == group && e.slot == k; });
}

// Row s maps to a group and a slot within it: s = 4 gives "hizo" with k = 1, shown as number 2.
void slot_row(frame_state& f, int s) {
  const bool hizo = s >= 3;
  const int k = hizo ? s - 3 : s;
  const char* group = hizo ? "hizo" : "sp";
  const guest_slot g = read_slot(hizo, k);
  std::string desc = "(비어 있음)";
  if (g.player != 0) {
    desc = gameTextName(playerNames, int32_t(g.player)) + "  · " + (hizo ? (g.kind == 0 ? "개성강화 " : "능력각성 ") : "") +
           gameTextName(course_table(hizo, g.kind), int32_t(g.course)) + "  · 남은 " + std::to_string(g.weeks) + "주";
  }
  // The last matching line wins. The pointer looks into f.edits, so it must not be used once the
  // buttons below erase from or append to that vector.
  const TrainingEditLine* saved = nullptr;
  for (const TrainingEditLine& e : f.edits)
    if (e.group == group && e.slot == k) saved = &e;
  std::string line = std::to_string(k + 1) + "번  지금: " + desc;
  if (saved)
    line += std::string("  [") + (saved->keep ? "고정" : "한 번") + ": " + gameTextName(playerNames, int32_t(saved->id)) + "]";
  ImGui::TextUnformatted(line.c_str());

  TrainingChoice& c = trainingChoices[s];
  // The first fill prefers the saved line over the game's slot. Later frames skip it, otherwise
  // the user's unsaved choice would be overwritten on each draw.
  if (!c.initialised) {
    c.initialised = true;
    c.player = index_of(f.players, saved ? saved->id : g.player, c.player);
    if (saved) {
      c.course = saved->course, c.kind = saved->kind, c.fixed = saved->keep;
    } else {
      c.course = int32_t(g.course), c.kind = g.kind;
    }
  }
  // c.player outlives the frame's list, so it is checked against the current size before it
  // indexes f.players.
  const bool chosen = c.player >= 0 && c.player < int32_t(f.players.size());
  ImGui::SetNextItemWidth(fontUnits(220));
  if (ImGui::BeginCombo("##player", chosen ? f.players[c.player].name.c_str() : "선수 고르기")) {
    for (size_t i = 0; i < f.players.size(); ++i) {
      // The index after "##p" keeps players with the same name apart for ImGui.
      const std::string label = f.players[i].name + "##p" + std::to_string(i);
      if (ImGui::Selectable(label.c_str(), int32_t(i) == c.player)) c.player = int32_t(i);
    }
    ImGui::EndCombo();
  }
  if (hizo) {
    ImGui::SameLine();
    ImGui::SetNextItemWidth(fontUnits(110));
    const char* kinds[] = {"개성강화", "능력각성"};
    if (ImGui::BeginCombo("##sub", kinds[c.kind == 0 ? 0 : 1])) {
      // Choosing the other kind clears the course, because its id belongs to the previous kind's
      // table; choosing the current kind again keeps it.
      for (int32_t i = 0; i < 2; ++i)
        if (ImGui::Selectable(kinds[i], (c.kind != 0) == (i == 1)) && c.kind != i) c.kind = i, c.course = 0;
      ImGui::EndCombo();
    }
  }
  // Looked up after the kind combo, so a kind changed in this frame already shows its own courses.
  const game_text_map& courses = course_table(hizo, c.kind);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(fontUnits(250));
  const std::string preview =
      c.course < 1 ? "코스 고르기" : gameTextName(courses, c.course) + " (" + std::to_string(c.course) + ")";
  if (ImGui::BeginCombo("##course", preview.c_str())) {
    for (const auto& [id, name] : courses) {
      if (!course_offered(id, name)) continue;
      const std::string label = name + " (" + std::to_string(id) + ")";
      if (ImGui::Selectable(label.c_str(), id == c.course)) c.course = id;
    }
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  ImGui::Checkbox("고정", &c.fixed);
  const std::string slot_label = std::string(hizo ? "비장의 아이 " : "특별연습 ") + std::to_string(k + 1) + "번";
  ImGui::SameLine();
  if (ImGui::Button("적용")) {
    if (chosen && c.course >= 1) {
      // The old lines go before the new one is added, so applying replaces the slot's entry.
      // Special training stores kind 0 whatever c.kind holds.
      remove_slot(f.edits, group, k);
      const listed_player& p = f.players[c.player];
      f.edits.push_back({group, k, p.id, hizo ? c.kind : 0, c.course, c.fixed});
      write_edits(f, slot_label + ": " + p.name + " · " + gameTextName(courses, c.course) +
                         (c.fixed ? " (고정)" : " (한 번)"));
    } else {
      statusLog(slot_label + ": 선수와 코스를 고르세요", 1);
    }
  }
  ImGui::SameLine();
  // Release removes the file's entry and writes nothing to the game's slot.
  if (ImGui::Button("해제")) {
    remove_slot(f.edits, group, k);
    write_edits(f, slot_label + ": 해제 (지금 칸의 코스는 끝까지 그대로)");
  }
}
}  // namespace

void trainingPanel() {
  loadGameText();
  // The whole block of 132 bytes, 3 x 12 plus 3 x 32, must be readable before any row calls
  // read_slot.
  if (!clubRecordsReadable() || !vm_peek_ok(kTrainingSpAddr, kTrainingEnd - kTrainingSpAddr)) {
    ImGui::TextDisabled("%s", kNoGameData);
    return;
  }
  frame_state f;
  f.edits = readTrainingEdits(saveSetDir("training.txt"), &f.status);
  hintText(
      "칸마다 선수와 코스를 골라 적용. 고정이면 코스가 끝나 게임이 칸을 비우거나 다른 코스로 바꿔도 같은 선수·코스로 "
      "다시 채움 (코스 비용은 들지 않음). 칸은 특별연습·비장의 아이 각 3칸이 게임 데이터의 최대 (바로 뒤에 다른 세이브 "
      "데이터가 있어 늘릴 수 없음). 한 선수를 여러 칸에: 치트 탭 '같은 선수 여러 칸'. 1주 완료: 'SP 1턴 완료, 경험치 "
      "그대로'·'비장의 아이 1턴 완료'. 성공: '비장의 아이 반드시 성공' (특별연습은 실패 판정이 없음).");
  // Invalid ids are skipped, so an index into f.players is not a club slot number.
  for (int i = 0; i < kRosterClubSlots; ++i) {
    const uint32_t id = slotField(i, kRecId, 4);
    if (playerIdValid(id)) f.players.push_back({id, gameTextName(playerNames, int32_t(id))});
  }
  for (int s = 0; s < kTrainingSlots; ++s) {
    if (s == 0) ImGui::SeparatorText("특별연습 (3칸)");
    if (s == 3) ImGui::SeparatorText("비장의 아이 (3칸)");
    // All rows use the same widget labels, such as "##player" and "적용", so the row number has to
    // be part of their ids.
    ImGui::PushID(s);
    slot_row(f, s);
    ImGui::PopID();
  }
}

void training_tab_reset() {
  for (TrainingChoice& c : trainingChoices) c = TrainingChoice{};
}
