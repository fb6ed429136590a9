/*
 * Draws the players tab: the sortable roster on the left and, for the selected slot, the panes
 * that edit that player. playersPanel copies the frame's edits into a map by player, and the
 * sections read their entries from that copy. A button does not touch the copy; it goes through
 * change_edits, which alters a fresh reading of players.txt and writes it back, so the result is
 * drawn from the next frame on. Typed values live between frames in playerEditInputs and
 * playerEditFixed, or in styleEdit for play styles. The verdict beside a row comes from comparing
 * its entry with the value read from the game.
 */
#include "overlay/players_panel.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/env.h"
#include "game/game_text.h"
#include "overlay/imgui_compat_layout.h"
#include "overlay/imgui_compat_text.h"
#include "overlay/main_window.h"
#include "overlay/players_edit.h"
#include "overlay/players_roster.h"
#include "overlay/players_style.h"
#include "overlay/tab_layout.h"
#include "overlay/tab_panels.h"

namespace {

const ImVec4 kHeaderColour(0.55f, 0.85f, 1.0f, 1.0f);
const ImVec4 kRed(1.0f, 0.4f, 0.35f, 1.0f);
const ImVec4 kGreen(0.45f, 0.9f, 0.45f, 1.0f);

std::string num(int64_t v) { return std::to_string(v); }

// A small button that goes on the line when it fits.
bool fitting_small_button(const char* label) {
  // The width is that of the visible label, without any part after ##, plus the padding on both
  // sides, which is what the button will take up.
  sameLineIfFits(ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x);
  return ImGui::SmallButton(label);
}

// Reads players.txt afresh, lets change alter it and writes it with message; an
// unreadable file is left alone.
template <typename Change>
void change_edits(Change&& change) {
  std::vector<PlayerEditLine> edits;
  // The change works on this separate vector, so entry pointers already found in ctx.edits stay
  // valid for the rest of the frame.
  if (!readEditsForChange(&edits)) return;
  const std::string message = change(edits);
  writeEditsAndLog(edits, message);
}

// ---- head ----

void player_head(const PlayerRowContext& ctx, int slot) {
  // Slots count from 0 but are shown from 1, so club slot 4 appears as 5. Youth slots get a
  // numbering of their own, where slot 25 appears as 3.
  if (slot < kRosterClubSlots)
    ImGui::Text("%s  (선수 ID %u, %d번 칸)", ctx.name.c_str(), ctx.id, slot + 1);
  else
    ImGui::Text("%s  (선수 ID %u, 유스 %d번 칸)", ctx.name.c_str(), ctx.id, slot - 22);
  hintText(
      "값을 넣고 적용. 고정이면 1초에 10번 다시 씀, 아니면 한 번. 이 선수가 지금 구단에 있을 때만. 적용 뒤 그 줄 끝에 "
      "게임에 들어갔는지 나오고, 안 들어가면 빨간 글씨로 나옵니다.");
  ImGui::TextDisabled("이 선수의 편집 %d개:", countPlayerEdits(*ctx.edits, ctx.id));
  const uint32_t p = ctx.id;
  if (fitting_small_button("새로고침")) {
    // With the boxes gone, the rows drawn below start again from their entry or the game value.
    // This is done before any section holds a reference to a box. The change leaves the list as it
    // is; it is the write that matters, because it renews the file's stamp, by which a changed
    // file is noticed.
    erasePlayerInputs(p);
    change_edits([](std::vector<PlayerEditLine>&) {
      return std::string("새로고침: 지금 게임 값을 다시 읽고, 한 번만 쓰는 편집을 다시 씀");
    });
  }
  if (fitting_small_button("전부 고정"))
    change_edits([&](std::vector<PlayerEditLine>& e) {
      setPlayerKeep(e, p, true);
      return ctx.name + ": 편집 전부 고정";
    });
  if (fitting_small_button("전부 한 번만"))
    change_edits([&](std::vector<PlayerEditLine>& e) {
      setPlayerKeep(e, p, false);
      return ctx.name + ": 편집 전부 한 번만";
    });
  if (fitting_small_button("전체 선수에 적용"))
    change_edits([&](std::vector<PlayerEditLine>& e) {
      std::vector<uint32_t> club;
      // Only club slots are collected, so youth players do not receive the copies. applyEditsToAll
      // drops the source player and ids that are not valid.
      for (int s = 0; s < kRosterClubSlots; ++s) club.push_back(rosterSlots[s].id);
      const ApplyAllCount n = applyEditsToAll(e, p, club);
      return "편집 " + num(n.edits) + "개를 선수 " + num(n.players) + "명에게 적용";
    });
  if (fitting_small_button("전부 해제"))
    change_edits([&](std::vector<PlayerEditLine>& e) {
      removePlayerEdits(e, p);
      return ctx.name + ": 편집 전부 해제";
    });
}

// ---- multipliers ----

struct FactorRow {
  const char* field;
  const char* label;
};
// The section's rows, the apply-to-all button and is_factor_field share this table, so a row added
// here is also covered by both bulk buttons.
constexpr FactorRow kFactorRows[] = {{"xt", "기본 연습 (全体練習) 배수"},
                                     {"xp", "스페셜 (特別練習) 배수"},
                                     {"xh", "비장의 아이 (秘蔵っ子) 배수"},
                                     {"xa", "각성 포인트 배수"}};
bool is_factor_field(const std::string& f) {
  for (const FactorRow& r : kFactorRows)
    if (f == r.field) return true;
  return false;
}

// start counts only when the key has no box yet; later calls return what the user typed. The
// reference stays good while other keys are added, as std::map does not move its elements, but not
// after its own key is erased.
int& input_of(const std::string& key, int start) { return playerEditInputs.try_emplace(key, start).first->second; }

void factor_section(const PlayerRowContext& ctx) {
  if (!ImGui::CollapsingHeader("선수별 배수 (이 선수만)", ImGuiTreeNodeFlags_DefaultOpen)) return;
  hintText(
      "이 선수만의 훈련 배수입니다. 치트 탭의 '육성·연습' 배수 치트와 상관없이 (꺼져 있어도) 이 선수에게는 이 값을 "
      "씁니다. 둘을 곱하지 않음, 1~100.");
  hintText(
      "해제하면 전체 설정을 따릅니다. 구단·유스를 떠난 선수에게는 쓰이지 않습니다. 배수는 연습·각성 때 쓰여서 여기서 "
      "바로 확인되지는 않습니다.");
  const uint32_t p = ctx.id;
  for (const FactorRow& r : kFactorRows) {
    ImGui::PushID(r.field);
    const PlayerEditLine* e = findPlayerEdit(*ctx.edits, p, r.field);
    // There is no game value to start from here, so a player without an entry begins at 2.
    int& input = input_of(mapKey(p, r.field), e ? int(uint32_t(e->value)) : 2);
    ImGui::TextUnformatted(r.label);
    ImGui::SameLine(fontUnits(200));
    if (e)
      ImGui::TextDisabled("지금 x%lld", (long long)e->value);
    else
      ImGui::TextDisabled("전체 설정 따름");
    ImGui::SameLine(fontUnits(360));
    ImGui::SetNextItemWidth(fontUnits(120));
    ImGui::InputInt("##v", &input, 1, 10);
    ImGui::SameLine();
    if (ImGui::SmallButton("적용")) {
      // Unlike editRow, the limited number also goes back into the box: 150 becomes 100 and 0
      // becomes 1.
      input = std::clamp(input, 1, 100);
      const int v = input;
      change_edits([&](std::vector<PlayerEditLine>& list) {
        removePlayerField(list, p, r.field);
        // Multipliers have no keep box and are stored as kept.
        list.push_back({p, r.field, v, true});
        return ctx.name + " · " + r.label + " x" + num(v);
      });
    }
    if (e) {
      ImGui::SameLine();
      if (ImGui::SmallButton("해제"))
        change_edits([&](std::vector<PlayerEditLine>& list) {
          removePlayerField(list, p, r.field);
          return std::string(r.label) + ": 해제 (전체 설정 따름)";
        });
    }
    ImGui::PopID();
  }
  ImGui::PushID("xall");
  // "xall" names only this input box. It is not written to players.txt; the button below writes
  // the separate fields instead.
  int& all = input_of(mapKey(p, "xall"), 2);
  ImGui::TextUnformatted("전부 (위 4가지 한 번에)");
  ImGui::SameLine(fontUnits(360));
  ImGui::SetNextItemWidth(fontUnits(120));
  ImGui::InputInt("##v", &all, 1, 10);
  if (fitting_small_button("전부 적용")) {
    all = std::clamp(all, 1, 100);
    const int v = all;
    change_edits([&](std::vector<PlayerEditLine>& list) {
      removePlayerEdits(list, p, is_factor_field);
      for (const FactorRow& r : kFactorRows) {
        list.push_back({p, r.field, v, true});
        // The single rows already have boxes, which input_of would not start afresh, so they are
        // set here to show the new value.
        playerEditInputs[mapKey(p, r.field)] = v;
      }
      return ctx.name + " · 훈련 배수 4가지 모두 x" + num(v);
    });
  }
  if (fitting_small_button("전부 해제"))
    change_edits([&](std::vector<PlayerEditLine>& list) {
      removePlayerEdits(list, p, is_factor_field);
      return ctx.name + " · 훈련 배수 4가지 해제 (전체 설정 따름)";
    });
  ImGui::PopID();
}

// ---- basic fields and abilities ----

struct BasicField {
  const char* field;
  const char* label;
  // Where slotField reads the current value in the player's record, and how many bytes it takes.
  // It must describe the same place as field, or the row would judge its entry against another
  // value.
  uint32_t offset;
  int width;
  int64_t min, max;
};
constexpr BasicField kBasicFields[] = {
    {"b5", "나이", kRecAge, 1, 15, 50},           {"b7", "계약 연수", kRecContract, 1, 1, 9},
    {"b4", "각성 레벨", kRecAwakeLevel, 1, 0, 15}, {"hc6", "각성 포인트", kRecAwakePoints, 2, 0, 65535},
    {"h108", "스타성", kRecStar, 2, 0, 65534},     {"w208", "성장 타입", kRecGrowth, 4, 0, 7},
    {"hc8", "컨디션", kRecCondition, 2, 0, 1000},  {"hca", "피로", kRecFatigue, 2, 0, 1000},
};

void basic_section(const PlayerRowContext& ctx, int slot) {
  if (!ImGui::CollapsingHeader("기본", ImGuiTreeNodeFlags_DefaultOpen)) return;
  for (const BasicField& f : kBasicFields) {
    // One reading serves as the status text, the start of a new box and the value the verdict
    // compares with.
    const int64_t v = slotField(slot, f.offset, f.width);
    editRow(ctx, f.field, f.label, "지금 " + num(v), f.min, f.max, v);
  }
}

struct AbilityGroup {
  const char* title;
  // Half-open range of ability indices. The four groups join without a gap, 0 to 19, 30, 38 and
  // 46, so each index is drawn once.
  int first, end;
  bool open;
};
constexpr AbilityGroup kAbilityGroups[] = {
    {"능력", 0, 19, true}, {"포지션 적성", 19, 30, false}, {"전술 이해", 30, 38, false}, {"포메이션 이해", 38, 46, false}};

std::string ability_name(int i) {
  // The names may hold fewer entries than there are abilities; an index past their end gets a
  // generic label with its number.
  return size_t(i) < abilityNames.size() ? abilityNames[size_t(i)] : "능력 " + std::to_string(i);
}

// All 46 entries of a letter at 100, kept, with their boxes to match.
void all_at_100(const PlayerRowContext& ctx, char letter, const char* what) {
  const uint32_t p = ctx.id;
  change_edits([&](std::vector<PlayerEditLine>& list) {
    // The match is on the first letter alone, so every field of this player that begins with it
    // goes, whatever follows. That clears the way for one new entry per index.
    removePlayerEdits(list, p, [&](const std::string& f) { return !f.empty() && f[0] == letter; });
    for (int i = 0; i < kAbilityCount; ++i) list.push_back({p, letter + std::to_string(i), 100, true});
    for (int i = 0; i < kAbilityCount; ++i) {
      const std::string key = mapKey(p, letter + std::to_string(i));
      playerEditInputs[key] = 100;
      playerEditFixed[key] = true;
    }
    return ctx.name + what;
  });
}

void ability_sections(const PlayerRowContext& ctx, int slot) {
  for (const AbilityGroup& g : kAbilityGroups) {
    if (!ImGui::CollapsingHeader(g.title, g.open ? ImGuiTreeNodeFlags_DefaultOpen : 0)) continue;
    for (int i = g.first; i < g.end; ++i) {
      // Abilities and limits are two runs of single bytes with the same index, so "a20" and "l20"
      // belong to the same ability.
      const int64_t c = slotField(slot, kRecAbility + uint32_t(i), 1), l = slotField(slot, kRecLimit + uint32_t(i), 1);
      editRow(ctx, "a" + num(i), ability_name(i), "지금 " + num(c) + " / 한계 " + num(l), 0, 100, c);
      editRow(ctx, "l" + num(i), "  └ 한계", "", 0, 100, l);
    }
  }
  // These buttons stand outside the loop and cover all abilities, including those in groups that
  // are folded shut.
  if (ImGui::Button("능력 전부 100 고정")) all_at_100(ctx, 'a', ": 능력 전부 100 (고정)");
  sameLineIfFits(ImGui::CalcTextSize("한계 전부 100 고정").x + 2 * ImGui::GetStyle().FramePadding.x);
  if (ImGui::Button("한계 전부 100 고정")) all_at_100(ctx, 'l', ": 한계 전부 100 (고정)");
  sameLineIfFits(ImGui::CalcTextSize("이 선수 수정 전부 해제").x + 2 * ImGui::GetStyle().FramePadding.x);
  if (ImGui::Button("이 선수 수정 전부 해제")) {
    const uint32_t p = ctx.id;
    change_edits([&](std::vector<PlayerEditLine>& list) {
      removePlayerEdits(list, p);
      return ctx.name + ": 수정 전부 해제";
    });
  }
}

// ---- play style and skills ----

void style_combo(int* value) {
  if (!ImGui::BeginCombo("##style", styleComboLabel(*value).c_str(), ImGuiComboFlags_HeightLarge)) return;
  auto pick = [&](int id) {
    if (ImGui::Selectable(styleComboLabel(id).c_str(), *value == id)) *value = id;
  };
  pick(0);
  // Styles are listed by type and then by grade, which takes a pass over the map for each pair,
  // but only while the combo is open. A style with a type outside 1 to 15 or a grade outside 1 to
  // 3 is not offered. The group takes its name from the style whose id equals the type number, or
  // shows the number if there is none.
  for (int t = 1; t <= 15; ++t) {
    auto head = playStyleInfo.find(t);
    const std::string group = (head != playStyleInfo.end() ? head->second.name : num(t)) + " 계열";
    ImGui::SeparatorText(group.c_str());
    for (int grade = 1; grade <= 3; ++grade)
      for (const auto& [id, info] : playStyleInfo)
        if (info.type_id == t && info.grade == grade) pick(id);
  }
  ImGui::EndCombo();
}

void style_section(const PlayerRowContext& ctx, int slot) {
  static const env_cached_flag openAll{"VESK_OVERLAY_OPEN_ALL", 1};
  // ImGuiCond_Once opens the section a single time, so the user can still fold it afterwards.
  if (openAll.get()) ImGui::SetNextItemOpen(true, ImGuiCond_Once);
  if (!ImGui::CollapsingHeader("플레이스타일·스킬")) return;
  const uint32_t p = ctx.id;
  // styleEdit holds what the user is picking, so loading it every frame would wipe the choices. It
  // is loaded when another player is shown, when a reload was requested, or on the button. A
  // request made while the section is folded waits, because the return above comes first.
  bool load = true;
  if (styleReloadRequest) {
    styleReloadRequest = false;
    styleValuesFor = 0;
  } else if (styleValuesFor == p) {
    load = ImGui::SmallButton("게임 값 다시 읽기");
  }
  if (load) loadStyleEdit(p, slot, *ctx.edits);
  StyleEdit& c = styleEdit;
  ImGui::SetNextItemWidth(fontUnits(120));
  ImGui::SliderInt("쓰는 스타일 칸 (0~4)", &c.activeSlot, 0, 4, "%d");
  const ImGuiStyle& style = ImGui::GetStyle();
  // The label of the slot in use is the longest, so measuring that one lines up the combos of all
  // slots.
  const float comboAt = std::max(ImGui::CalcTextSize("5번 칸 (사용 중)").x + style.ItemSpacing.x, fontUnits(110));
  for (int k = 0; k < kStyleSlots; ++k) {
    // The widgets of every slot carry the same labels; k here and j further down keep their ImGui
    // ids apart.
    ImGui::PushID(k);
    ImGui::Text("%d번 칸%s", k + 1, k == c.activeSlot ? " (사용 중)" : "");
    ImGui::SameLine(comboAt);
    ImGui::SetNextItemWidth(fontUnits(330));
    style_combo(&c.styleIds[k]);
    sameLineIfFits(fontUnits(300) + style.ItemInnerSpacing.x + ImGui::CalcTextSize("오리지널").x);
    intChoiceCombo("오리지널##orig", &c.origSkills[k], 113, 181, fontUnits(300), origSkillLabel);
    for (int j = 0; j < kStyleSkills; ++j) {
      ImGui::PushID(j);
      if (j > 0) sameLineIfFits(fontUnits(250) + style.ItemSpacing.x + fontUnits(70));
      ImGui::BeginGroup();
      intChoiceCombo("##type", &c.skillTypes[k][j], 1, 16, fontUnits(250), skillTypeLabel);
      ImGui::SameLine();
      ImGui::SetNextItemWidth(fontUnits(70));
      // The slider works on the copy t, since a stored 255 would lie outside its range. The
      // replacement by 1 happens on drawing, without the user touching the slider.
      int& stored = c.skillLevels[k][j];
      int t = stored >= 1 && stored <= 7 ? stored : 1;
      // A level outside 1..7 (255 from the game for an empty skill) becomes 1.
      if (ImGui::SliderInt("##lv", &t, 1, 7, "Lv%d") || stored < 1 || stored > 7) stored = t;
      ImGui::EndGroup();
      ImGui::PopID();
    }
    ImGui::PopID();
  }
  // The whole block shares one key, so its apply time, verdict and warning cover all style and
  // skill entries together.
  const std::string key = mapKey(p, "style");
  ImGui::Checkbox("고정##style", &c.styleKeep);
  ImGui::SameLine();
  if (ImGui::Button("스타일·스킬 적용"))
    change_edits([&](std::vector<PlayerEditLine>& list) {
      applyStyleEdit(list, p, c);
      markApplied(key);
      return ctx.name + ": 플레이스타일·스킬 적용" + (c.styleKeep ? " (고정)" : " (한 번)");
    });
  ImGui::SameLine();
  if (ImGui::Button("스타일·스킬 수정 해제"))
    change_edits([&](std::vector<PlayerEditLine>& list) {
      removeStyleEdits(list, p);
      return ctx.name + ": 플레이스타일·스킬 수정 해제";
    });
  const StyleCheck check = checkStyleEdits(p, slot, *ctx.edits);
  if (check.entries == 0) return;
  // One differing entry is enough to make the block count as not matching, and one kept entry puts
  // it under the shorter limit for kept edits.
  const int verdict = editState(key, check.differing == 0, check.anyKeep);
  ImGui::TextDisabled("스타일·스킬 편집 %d칸%s", check.entries, check.anyKeep ? " (고정)" : "");
  if (verdict == 2) {
    ImGui::SameLine();
    ImGui::TextColored(kRed, "안 들어간 칸 %d개: %s", check.differing, check.detail.c_str());
  } else if (verdict == 1) {
    ImGui::SameLine();
    ImGui::TextColored(kGreen, "게임에 들어감");
  } else if (verdict == 3) {
    ImGui::SameLine();
    ImGui::TextDisabled("게임 값과 다른 칸 %d개 (한 번만 쓴 편집): %s", check.differing, check.detail.c_str());
  }
  // insert reports true only for a new key, so a lasting mismatch is logged once. Any other
  // verdict removes the key and allows a new message.
  if (verdict != 2)
    editWarned.erase(key);
  else if (editWarned.insert(key).second)
    statusLog(ctx.name + ": 플레이스타일·스킬 " + num(check.differing) + "칸이 게임에 안 들어감", 1);
}

// ---- roster ----

// The frame's entries of each listed player, in list order (one pass over the list).
std::map<uint32_t, std::vector<PlayerEditLine>> edits_by_player(const std::vector<PlayerEditLine>& edits) {
  std::map<uint32_t, std::vector<PlayerEditLine>> out;
  for (const RosterSlot& r : rosterSlots)
    if (r.filled) out[r.id];
  for (const PlayerEditLine& e : edits)
    if (auto it = out.find(e.id); it != out.end()) it->second.push_back(e);
  return out;
}

void roster_rows(const std::map<uint32_t, std::vector<PlayerEditLine>>& byPlayer, bool youth) {
  rosterGroupHeader(0, kRosterClubSlots, "구단", kRosterClubSlots);
  std::vector<int> order = rosterOrder(0);
  const std::vector<int> youthOrder = rosterOrder(1);
  // Club and youth are sorted separately and then joined, so youth players follow the club in any
  // sort mode. The loop relies on rosterOrder(0) giving kRosterClubSlots entries, since it takes
  // that position as the start of the youth part.
  order.insert(order.end(), youthOrder.begin(), youthOrder.end());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == size_t(kRosterClubSlots)) {
      if (!youth) break;
      ImGui::Separator();
      rosterGroupHeader(kRosterClubSlots, kRosterSlots, "유스", kRosterSlots - kRosterClubSlots);
    }
    const int s = order[i];
    if (rosterSlots[s].filled) {
      // With nothing selected yet, the first filled row in display order is taken. The selection
      // is a slot number, so it stays with the slot when the sorting changes.
      if (selectedSlot < 0) selectedSlot = s;
      const std::string label = rosterRowLabel(s, byPlayer.at(rosterSlots[s].id));
      if (ImGui::Selectable(label.c_str(), selectedSlot == s)) selectedSlot = s;
    } else if (s < kRosterClubSlots) {
      // An empty club slot keeps a grey row, while an empty youth slot draws nothing.
      ImGui::TextDisabled("%02d  (빈 칸)", s + 1);
    }
  }
}

}  // namespace

void rosterGroupHeader(int first, int end, const char* title, int slotCount) {
  const RosterGroupText t = rosterGroupText(first, end, title, slotCount);
  ImGui::TextColored(kHeaderColour, "%s", t.title.c_str());
  if (!t.positions.empty()) hintText(t.positions.c_str());
}

void editRow(const PlayerRowContext& ctx, const std::string& field, const std::string& label,
             const std::string& status, int64_t min, int64_t max, int64_t gameValue) {
  // The rows use the same widget labels, so the field name is what tells their ImGui ids apart.
  ImGui::PushID(field.c_str());
  const uint32_t p = ctx.id;
  const PlayerEditLine* e = findPlayerEdit(*ctx.edits, p, field);
  const std::string key = mapKey(p, field);
  // The start value is used only when the box is new: the entry's if there is one, otherwise the
  // game's. After that the box does not follow the game until it is erased. The cast keeps the low
  // 32 bits, so a stored 4294967295 shows as -1.
  int& input = input_of(key, e ? int(uint32_t(e->value)) : int(gameValue));
  bool& fixed = playerEditFixed.try_emplace(key, e ? e->keep : false).first->second;
  ImGui::TextUnformatted(label.c_str());
  ImGui::SameLine(fontUnits(200));
  ImGui::TextDisabled("%s", status.c_str());
  ImGui::SameLine(fontUnits(360));
  ImGui::SetNextItemWidth(fontUnits(120));
  ImGui::InputInt("##v", &input, 1, 10);
  ImGui::SameLine();
  ImGui::Checkbox("고정", &fixed);
  ImGui::SameLine();
  if (ImGui::SmallButton("적용")) {
    // The box keeps what was typed; only the entry is brought into the range.
    const int64_t v = std::clamp<int64_t>(input, min, max);
    const bool keep = fixed;
    change_edits([&](std::vector<PlayerEditLine>& list) {
      removePlayerField(list, p, field);
      // The old entry is removed and the new one appended, which leaves one entry for the field
      // and moves it to the end of the list.
      list.push_back({p, field, v, keep});
      markApplied(key);
      return ctx.name + " · " + label + " = " + num(v);
    });
  }
  if (e) {
    ImGui::SameLine();
    if (ImGui::SmallButton("해제"))
      change_edits([&](std::vector<PlayerEditLine>& list) {
        removePlayerField(list, p, field);
        return label + ": 해제";
      });
    // e is still the entry from the start of the frame, so a value applied just above is compared
    // from the next frame on.
    const int verdict = editState(key, gameValue == e->value, e->keep);
    if (verdict == 2) {
      ImGui::SameLine();
      ImGui::TextColored(kRed, "안 들어감: 게임 값 %lld%s", (long long)gameValue, e->keep ? " (고정인데 안 바뀜)" : "");
    } else if (verdict == 1) {
      ImGui::SameLine();
      ImGui::TextColored(kGreen, "게임에 들어감");
    } else if (verdict == 3) {
      ImGui::SameLine();
      ImGui::TextDisabled("게임 값 %lld (한 번만 쓴 값 %lld)", (long long)gameValue, (long long)e->value);
    }
    if (verdict != 2)
      editWarned.erase(key);
    else if (editWarned.insert(key).second)
      statusLog(ctx.name + " · " + label + ": 게임에 안 들어감 (게임 값 " + num(gameValue) + ", 넣은 값 " +
                    num(e->value) + ")",
                1);
  }
  ImGui::PopID();
}

void intChoiceCombo(const char* label, int* value, int min, int max, float width,
                    const std::function<std::string(int)>& makeLabel) {
  ImGui::SetNextItemWidth(width);
  if (!ImGui::BeginCombo(label, makeLabel(*value).c_str(), ImGuiComboFlags_HeightLarge)) return;
  // 0 is offered ahead of the range, and it is the only choice when max is below min. A value
  // outside the range is still shown through makeLabel and stays until another is picked.
  if (ImGui::Selectable(makeLabel(0).c_str(), *value == 0)) *value = 0;
  for (int v = min; max >= min && v <= max; ++v)
    if (ImGui::Selectable(makeLabel(v).c_str(), *value == v)) *value = v;
  ImGui::EndCombo();
}

void playersPanel() {
  loadGameText();
  if (!clubRecordsReadable()) {
    ImGui::TextDisabled("게임 데이터가 아직 없습니다 (세이브를 불러온 뒤).");
    return;
  }
  const std::vector<PlayerEditLine>& edits = frameEdits();
  const bool youth = youthRecordsReadable();
  // The snapshot comes before edits_by_player, because the map must be keyed by the same slots
  // that are drawn below.
  rosterSnapshot(youth);
  const float rosterDefault = fontUnits(330);
  float& rosterWidth = imgui_compat::layoutWidths.roster;
  // A reference to the shared layout width, so a reset here and a drag of the child's edge change
  // the same number.
  if (rosterWidthReset) {
    rosterWidthReset = false;
    rosterWidth = rosterDefault;
  }
  imgui_compat::BeginResizableChild("roster", &rosterWidth, rosterDefault, -statusAreaHeight.load(),
                                    ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::SetNextItemWidth(fontUnits(100));
  static const char* const kSortItems[] = {"번호", "이름", "국적", "등급", "나이"};
  ImGui::Combo("정렬##roster", &rosterSortMode, kSortItems, 5);
  ImGui::SameLine();
  ImGui::Checkbox("역순##roster", &rosterReverse);
  // PlayerRowContext points into this map, so it has to live until the player pane is finished.
  const auto byPlayer = edits_by_player(edits);
  roster_rows(byPlayer, youth);
  imgui_compat::EndResizableChild(&rosterWidth, fontUnits(120));
  ImGui::BeginChild("player", ImVec2(0, -statusAreaHeight.load()), false, ImGuiWindowFlags_HorizontalScrollbar);
  // Read after the roster is drawn, so a click or a first selection shows its player in the same
  // frame. If the slot has become empty, the pane stays blank.
  const int s = selectedSlot;
  if (s >= 0 && s < kRosterSlots && rosterSlots[s].filled) {
    const PlayerRowContext ctx{&byPlayer.at(rosterSlots[s].id), rosterSlots[s].id, rosterSlots[s].name};
    player_head(ctx, s);
    style_section(ctx, s);
    factor_section(ctx);
    basic_section(ctx, s);
    ability_sections(ctx, s);
  }
  // ImGui needs EndChild after every BeginChild, whatever that returned, so it stands outside the
  // condition.
  ImGui::EndChild();
}

void playersTabRefresh() {
  // Only the boxes are dropped, and they start again when next drawn. Apply times and warnings
  // stay, and players.txt is not written, unlike with the refresh button in the head.
  playerEditInputs.clear();
  playerEditFixed.clear();
}
