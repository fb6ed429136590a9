// The team colour tab. The tab keeps no settings of its own: the file is the state,
// re-read every frame so a save-set switch shows at once.
#include "overlay/team_color_tab.h"

#include <imgui.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/cheat_thread.h"
#include "game/game_text.h"
#include "game/save_sets.h"
#include "game/settings_files.h"
#include "game/text_files.h"
#include "overlay/imgui_compat_text.h"
#include "overlay/main_window.h"
#include "overlay/settings_tab.h"
#include "overlay/tab_layout.h"
#include "overlay/tab_panels.h"

// Ordered by id, which is also the order the combos list the colours in.
std::map<int32_t, TeamColorInfo> teamColorTable;

namespace {
// Set before the file is read, so a missing or empty list is not read again each frame;
// team_color_tab_reset clears it.
bool g_table_loaded = false;

const char* const kTacticNames[5] = {"수비적⇔공격적", "중앙⇔사이드", "점유율⇔속공", "후퇴 수비⇔프레스", "커버⇔플랫"};

// Parses tab-separated rows. A row needs "color" in its first field and at least seven fields,
// otherwise it is skipped; when an id appears twice the later row overwrites the earlier one.
void load_color_table() {
  g_table_loaded = true;
  for (const std::string& line : readLines("cheats/teamcolors.txt")) {
    std::vector<std::string> f = splitString(line, '\t');
    // Trailing spaces and carriage returns go first: with CRLF line ends the last field would keep
    // its '\r', and a padded "1 " in the sixth field would not compare equal to "1".
    for (std::string& s : f)
      while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    if (f.size() < 7 || f[0] != "color") continue;
    const int32_t id = std::atoi(f[1].c_str());
    TeamColorInfo& c = teamColorTable[id];
    c.id = id;
    c.name = f[2];
    c.detail = f[3];
    c.kind = f[4];
    c.upper = f[5] == "1";
    c.extra = std::atoi(f[6].c_str());
  }
}

// The snapshot's little-endian fields.
int32_t le32(const uint8_t* p) { return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24); }
void le32s(const uint8_t* p, int32_t out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = le32(p + 4 * i);
}

// Turns a target's status byte into its message. The text for 2 ends in a colon because
// draw_targets appends the tactic values that are out of range; any status above 5 gets the
// default text.
const char* verdict(uint8_t status) {
  switch (status) {
    case 0: return "맞춤";
    case 1: return "선발에 이 팀컬러가 요구하는 포지션의 선수가 모자람 (포메이션에 그 포지션이 없거나, 고른 다른 팀컬러가 그 선수를 씀)";
    case 2: return "전술 값이 맞지 않음 (작전에서 직접 바꿔야 함):";
    case 3: return "선수 방침 조건 (선발 6명 이상)이 맞지 않음. 방침 값은 이 치트가 바꾸지 않음 ('방침 중앙' 치트·선수 편집)";
    case 4: return "키 플레이어(KEY)의 오리지널 스킬을 다른 팀컬러가 이미 씀 (한 선수에 하나)";
    case 5: return "게임이 막아 둔 상위 팀컬러 ('상위 팀컬러 사용'을 켜면 쓸 수 있음)";
    default: return "조건은 맞지만 더 강한 팀컬러 3개가 먼저 뽑힘";
  }
}

// Draws the controls; true when any of them reported a change.
bool draw_controls(TeamColorLine& s) {
  bool changed = ImGui::Checkbox("팀컬러 맞춤 켜기", &s.on);
  ImGui::SameLine();
  if (ImGui::RadioButton("자동 (지금 전술·선발로 레벨이 가장 높은 조합)", !s.picked)) s.picked = false, changed = true;
  ImGui::SameLine();
  if (ImGui::RadioButton("지정", s.picked)) s.picked = true, changed = true;
  ImGui::SetNextItemWidth(fontUnits(160));
  // The calls are joined with |= rather than a short-circuiting ||, so the slider and the checkbox
  // are drawn even when an earlier control has already reported a change.
  changed |= ImGui::SliderInt("바뀐 스타일의 스킬 레벨 (7 = 최고)", &s.level, 1, 7, "%d");
  ImGui::SameLine();
  changed |= ImGui::Checkbox("상위 팀컬러 사용 (게임이 막아 둔 18개)", &s.upper);
  // In automatic mode the three combos are not drawn, but s.colors keeps its ids, so they go back
  // to the file with the other settings.
  if (!s.picked) return changed;
  for (int i = 0; i < 3; ++i) {
    ImGui::PushID(i);
    ImGui::SetNextItemWidth(fontUnits(420));
    const std::string label = "팀컬러 " + std::to_string(i + 1);
    if (ImGui::BeginCombo(label.c_str(), teamColorLabel(s.colors[i], true).c_str())) {
      if (ImGui::Selectable("(없음)", s.colors[i] == 0)) s.colors[i] = 0, changed = true;
      for (const auto& [id, c] : teamColorTable) {
        std::string text = teamColorLabel(id, true);
        text += c.kind == "line" ? "  · 라인" : c.kind == "tactics" ? "  · 전술 값" : "  · 선수 방침";
        if (c.upper) text += s.upper ? "  [상위]" : "  [상위: '상위 팀컬러 사용'이 꺼져 있어 뽑히지 않음]";
        // ImGui hides what follows "##" but includes it in the item's identity, so two colours
        // with the same visible text stay separate entries.
        text += "##c" + std::to_string(id);
        if (ImGui::Selectable(text.c_str(), s.colors[i] == id)) s.colors[i] = id, changed = true;
      }
      ImGui::EndCombo();
    }
    ImGui::PopID();
  }
  return changed;
}

// status comes from the read that produced s and is handed to the writer together with the changed
// settings.
void write_settings(const TeamColorLine& s, text_read_status status) {
  writeSettingsAndLog(saveSetDir("teamcolor.txt"), status, s, writeTeamColorLines,
                      std::string("팀컬러 맞춤: ") +
                          (!s.on ? "끔 (선수들의 원래 스타일·스킬로)" : s.picked ? "켬 (지정)" : "켬 (자동)"));
}

// Reads the fit's targets from the snapshot: up to three ids from byte 60, their status bytes from
// 72, the count at 76, the five current tactic bytes from 236 and the required ranges from 241 +
// 10 x id.
void draw_targets(const uint8_t* snap) {
  const int32_t count = le32(snap + 76);
  // With no targets, a non-zero field at byte 4 asks the user to pick colours; zero explains that
  // no better combination exists.
  if (count == 0)
    hintText(le32(snap + 4) != 0
                 ? "팀컬러를 고르세요."
                 : "지금 전술 값과 선발로는 스타일을 바꿔서 레벨이 더 오르는 조합이 없습니다. 작전의 전술 값이나 포메이션 "
                   "(포지션 구성)을 바꾸면 달라집니다.");
  const uint8_t* tactics = snap + 236;
  for (int32_t i = 0; i < 3 && i < count; ++i) {
    const int32_t id = le32(snap + 60 + 4 * i);
    const uint8_t status = snap[72 + i];
    std::string text = verdict(status);
    // The id is checked because it becomes an offset: id 1 reads bytes 251 to 260 and id 70 reads
    // 941 to 950. An id outside 1 to 70 gets the message without ranges.
    if (status == 2 && id >= 1 && id <= 70) {
      const uint8_t* range = snap + 241 + 10 * id;
      for (int j = 0; j < 5; ++j) {
        // Each range is an inclusive low and high byte, stored from 0 and shown from 1: low 1,
        // high 3 and current 0 read as "2~4 필요 (지금 1)". Tactics already in range are left out.
        const uint8_t lo = range[2 * j], hi = range[2 * j + 1], v = tactics[j];
        if (v >= lo && v <= hi) continue;
        text += std::string("  ") + kTacticNames[j] + " " + std::to_string(lo + 1) + "~" + std::to_string(hi + 1) +
                " 필요 (지금 " + std::to_string(v + 1) + ")";
      }
    }
    const ImVec4 color = status == 0 ? ImVec4(0.6f, 0.9f, 0.6f, 1.0f) : ImVec4(1.0f, 0.6f, 0.3f, 1.0f);
    ImGui::TextColored(color, "%s: %s", teamColorLabel(id, true).c_str(), text.c_str());
  }
}

// Lists the changed starters, each entry being 12 bytes of player id, old style and new style from
// byte 84, then the key player's replaced skill if there is one.
void draw_changes(const uint8_t* snap) {
  ImGui::SeparatorText("바뀐 선발 선수");
  const int32_t changed = le32(snap + 80), key_skill = le32(snap + 232);
  if (changed == 0 && key_skill == 0) ImGui::TextDisabled("바뀐 선수 없음.");
  // Twelve entries end at byte 84 + 144 = 228, where the key player's id begins, so a larger count
  // must not extend the loop.
  for (int32_t i = 0; i < 12 && i < changed; ++i) {
    const uint8_t* e = snap + 84 + 12 * i;
    ImGui::Text("%s:  %s  →  %s", gameTextName(playerNames, le32(e)).c_str(), styleLabel(le32(e + 4)).c_str(),
                styleLabel(le32(e + 8)).c_str());
  }
  if (key_skill == 0) return;
  auto skill = skillOrigNames.find(key_skill);
  ImGui::Text("%s (키 플레이어 KEY): 오리지널 스킬 → %s", gameTextName(playerNames, le32(snap + 228)).c_str(),
              skill != skillOrigNames.end() ? skill->second.c_str() : std::to_string(key_skill).c_str());
}
}  // namespace

// An id missing from the table still gets a numbered label, so the tab stays readable when the
// colour list could not be loaded.
std::string teamColorLabel(int32_t id, bool withDetail) {
  if (id <= 0) return "(없음)";
  auto it = teamColorTable.find(id);
  if (it == teamColorTable.end()) return "팀컬러 " + std::to_string(id);
  return withDetail ? it->second.name + " (" + it->second.detail + ")" : it->second.name;
}

// Empty slots are skipped without shifting the rest, so each level stays with its id: ids {5, 0,
// 9} with levels {2, 0, 3} show colour 5 at Lv.2 and colour 9 at Lv.3.
std::string teamColorSummary(const int32_t ids[3], const uint8_t levels[3]) {
  std::string out;
  for (int i = 0; i < 3; ++i) {
    if (ids[i] == 0) continue;
    if (!out.empty()) out += "  ·  ";
    out += teamColorLabel(ids[i], false) + " Lv." + std::to_string(levels[i]);
  }
  return out.empty() ? "(없음)" : out;
}

std::string styleLabel(int32_t styleId) {
  auto it = playStyleInfo.find(styleId);
  if (it != playStyleInfo.end())
    return it->second.name + (it->second.grade == 3 ? " ★★★" : it->second.grade == 2 ? " ★★" : " ★");
  return styleId == 0 ? "(없음)" : "스타일 " + std::to_string(styleId);
}

// Draws one frame from a local copy of the snapshot and freshly read settings. The names and the
// colour table are loaded first because the labels below look them up.
void teamColorPanel() {
  loadGameText();
  if (!g_table_loaded) load_color_table();
  uint8_t snap[kGameSnapshotSize];
  readGameSnapshot(snap);
  text_read_status status = text_read_status::ok;
  TeamColorLine s = readTeamColorLines(saveSetDir("teamcolor.txt"), &status);

  hintText(
      "게임은 팀컬러를 저장하지 않고 그때그때 계산합니다: 선발 11명의 플레이스타일·포지션으로 정해지는 라인 팀컬러 "
      "(FW·MF·DF), 작전의 전술 값 5개로 정해지는 팀컬러 (짧은 카운터·측면강화·ALL 등), 선수 방침으로 정해지는 팀컬러 "
      "중 조건이 맞는 것에서 강한 순서로 3개. 레벨은 함께 뽑힌 팀컬러끼리의 조합 보너스로 오릅니다 (최대 Lv.3). 이 "
      "치트는 선발 선수의 플레이스타일과 그 스타일의 스킬 (필요하면 키 플레이어(KEY)의 오리지널 스킬)만 바꿔서 "
      "팀컬러를 맞춥니다. 전술 값과 선수 방침은 바꾸지 않습니다. 게임 데이터에 들어 있지만 게임이 막아 둔 상위 팀컬러 "
      "18개 (철벽의 측면강화·MF, 티키타카 등)도 '상위 팀컬러 사용'을 켜면 우리 구단에 한해 쓸 수 있습니다. 끄거나, "
      "선수가 선발에서 빠지면 원래 스타일·스킬로 돌아갑니다. 켜져 있는 동안 바뀐 선발의 그 스타일 칸은 고정됩니다 "
      "(선수 탭의 스타일 편집보다 우선).");
  // The controls stand before the game data check, so the settings can be changed without game
  // data. The file is written just on frames where a control reported a change.
  if (draw_controls(s)) write_settings(s, status);

  ImGui::Separator();
  if (le32(snap + 24) == 0) {
    ImGui::TextDisabled("%s", kNoGameData);
    return;
  }
  int32_t ids[3];
  // The current colours are three ids from byte 28 with level bytes from 40; the same pair for the
  // original styles follows at 44 and 56.
  le32s(snap + 28, ids);
  ImGui::Text("지금 팀컬러: %s", teamColorSummary(ids, snap + 40).c_str());
  // Without an active fit the original-style line, the targets and the changes are all left out.
  const bool fit_on = le32(snap + 0) != 0;
  if (fit_on) {
    le32s(snap + 44, ids);
    ImGui::TextDisabled("선수들의 원래 스타일이면: %s", teamColorSummary(ids, snap + 56).c_str());
  }
  std::string tactics = "전술 값 (작전 화면, 5단계):";
  for (int j = 0; j < 5; ++j) tactics += std::string("  ") + kTacticNames[j] + " " + std::to_string(snap[236 + j] + 1);
  ImGui::TextDisabled("%s", tactics.c_str());
  if (!fit_on) return;
  ImGui::SeparatorText("맞추는 팀컬러");
  draw_targets(snap);
  draw_changes(snap);
}

// The flag must be cleared along with the table, or the next frame would go on with an empty list.
void team_color_tab_reset() {
  teamColorTable.clear();
  g_table_loaded = false;
}
