#include "overlay/players_style.h"

#include <cstdio>
#include <cstdlib>

#include "game/game_text.h"
#include "overlay/players_edit.h"
#include "overlay/players_roster.h"

StyleEdit styleEdit;
uint32_t styleValuesFor = 0;

// A field name is the width letter and the offset in bare lower-case hex: 'w' with 0x10C gives
// "w10c", which styleFieldOffset reads back.
static std::string hex_field(char letter, uint32_t offset) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%x", letter, offset);
  return buf;
}

uint32_t styleFieldOffset(const std::string& field) {
  if (field.size() < 2) return 0;
  return uint32_t(std::strtoul(field.c_str() + 1, nullptr, 16));
}

bool isStyleEdit(const PlayerEditLine& e) {
  if (e.field.size() < 2 || (e.field[0] != 'w' && e.field[0] != 'b')) return false;
  const uint32_t off = styleFieldOffset(e.field);
  return off >= kStyleBlockFirst && off <= kStyleBlockLast;
}

// Style slots are 48 bytes apart: a style id, an original skill, then five 8-byte pairs of type
// and level. For k = 1 and j = 2 the base is 0x13C, the type is at 0x154 and the level byte at
// 0x158. styleKeep stays as it was.
void loadStyleEdit(uint32_t id, int slot, const std::vector<PlayerEditLine>& edits) {
  auto value = [&](char letter, uint32_t offset) {
    const PlayerEditLine* e = findPlayerEdit(edits, id, hex_field(letter, offset));
    return e ? int(uint32_t(e->value)) : int(slotField(slot, offset, letter == 'b' ? 1 : 4));
  };
  styleValuesFor = id;
  styleEdit.activeSlot = value('b', kRecStyleSlot);
  for (int k = 0; k < kStyleSlots; ++k) {
    const uint32_t base = kRecStyles + 48 * k;
    styleEdit.styleIds[k] = value('w', base);
    styleEdit.origSkills[k] = value('w', base + 4);
    for (int j = 0; j < kStyleSkills; ++j) {
      styleEdit.skillTypes[k][j] = value('w', base + 8 + 8 * j);
      styleEdit.skillLevels[k][j] = value('b', base + 12 + 8 * j);
    }
  }
}

void removeStyleEdits(std::vector<PlayerEditLine>& edits, uint32_t id) {
  std::erase_if(edits, [&](const PlayerEditLine& e) { return e.id == id && isStyleEdit(e); });
}

void applyStyleEdit(std::vector<PlayerEditLine>& edits, uint32_t id, const StyleEdit& c) {
  // Old entries go first, so applying twice still leaves 1 + 5 * (2 + 5 * 2) = 61 for the player.
  removeStyleEdits(edits, id);
  auto add = [&](char letter, uint32_t offset, int64_t v) { edits.push_back({id, hex_field(letter, offset), v, c.styleKeep}); };
  add('b', kRecStyleSlot, c.activeSlot);
  for (int k = 0; k < kStyleSlots; ++k) {
    const uint32_t base = kRecStyles + 48 * k;
    add('w', base, c.styleIds[k]);
    add('w', base + 4, c.origSkills[k]);
    for (int j = 0; j < kStyleSkills; ++j) {
      add('w', base + 8 + 8 * j, c.skillTypes[k][j]);
      // An empty skill carries no level.
      add('b', base + 12 + 8 * j, c.skillTypes[k][j] != 0 ? c.skillLevels[k][j] : 255);
    }
  }
}

// Expects the start offset of a field. For 0x158, r is 76 and m is 28, which gives slot 2, skill 3
// and its level.
std::string styleFieldDescription(uint32_t offset) {
  if (offset < kRecStyles) return "쓰는 칸";
  const uint32_t r = offset - kRecStyles, m = r % 48;
  std::string out = std::to_string(r / 48 + 1) + "번 칸 ";
  if (m == 0) return out + "스타일";
  if (m == 4) return out + "오리지널";
  out += "스킬" + std::to_string((m - 8) / 8 + 1);
  return m % 8 == 4 ? out + " Lv" : out;
}

StyleCheck checkStyleEdits(uint32_t id, int slot, const std::vector<PlayerEditLine>& edits) {
  StyleCheck c;
  for (const PlayerEditLine& e : edits) {
    if (e.id != id || !isStyleEdit(e)) continue;
    ++c.entries;
    c.anyKeep |= e.keep;
    const uint32_t off = styleFieldOffset(e.field);
    const int64_t game = slotField(slot, off, e.field[0] == 'b' ? 1 : 4);
    if (game == e.value) continue;
    // The count goes on past three while the text stops there: five differences give 5 and three
    // descriptions.
    if (++c.differing > 3) continue;
    if (!c.detail.empty()) c.detail += ", ";
    c.detail += styleFieldDescription(off) + " 게임 " + std::to_string(game) + " / 넣은 값 " + std::to_string(e.value);
  }
  return c;
}

std::string styleComboLabel(int id) {
  if (id == 0) return "0 없음";
  // An id without an entry in the table still shows its number, followed by gameTextName's text.
  auto it = playStyleInfo.find(id);
  if (it == playStyleInfo.end()) return std::to_string(id) + " " + gameTextName(playStyleNames, id);
  const play_style_info& s = it->second;
  const char* mark = s.grade >= 3 ? "★★★" : s.grade == 2 ? "★★ " : "★  ";
  return std::string(mark) + " " + std::to_string(id) + " " + s.name + " (" + s.second_name + ")";
}

std::string origSkillLabel(int id) {
  if (id == 0) return "0 없음";
  auto it = skillOrigNames.find(id);
  if (it == skillOrigNames.end()) return std::to_string(id) + " " + gameTextName(skillNames, id);
  return std::to_string(id) + " " + it->second + " (" + gameTextName(skillNames, id) + ")";
}

std::string skillTypeLabel(int id) {
  if (id == 0) return "0 없음 (빈칸)";
  auto it = skillTypeInfo.find(id);
  if (it == skillTypeInfo.end()) return std::to_string(id) + " " + gameTextName(skillTypeNames, id);
  return std::to_string(id) + " " + it->second.name + " (Lv7: " + it->second.level7_text + ")";
}
