// The play-style and skill block of the players tab: the working copy of a player's
// five style slots, the 61 players.txt entries an apply writes, the check of the
// game's values against the block's entries, and the labels of its choices.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "game/settings_files.h"

constexpr int kStyleSlots = 5, kStyleSkills = 5;
constexpr uint32_t kStyleBlockFirst = 0x10A, kStyleBlockLast = 0x1FB;

struct StyleEdit {
  int activeSlot = 0;
  int styleIds[kStyleSlots] = {};
  int origSkills[kStyleSlots] = {};
  int skillTypes[kStyleSlots][kStyleSkills] = {};
  int skillLevels[kStyleSlots][kStyleSkills] = {};
  bool styleKeep = false;
};
extern StyleEdit styleEdit;
extern uint32_t styleValuesFor;  // the player whose values the copy holds (0: none)

// The record offset of a "w"/"b" field (0 without hexadecimal digits after the letter).
uint32_t styleFieldOffset(const std::string& field);
// An entry of the style block (offsets 0x10A..0x1FB, "w" or "b").
bool isStyleEdit(const PlayerEditLine& e);
// Fills the copy for player id of slot: each field from id's entry when there is one,
// else from the game's record.
void loadStyleEdit(uint32_t id, int slot, const std::vector<PlayerEditLine>& edits);
// Replaces id's style entries with the copy's 61 (keep = styleKeep).
void applyStyleEdit(std::vector<PlayerEditLine>& edits, uint32_t id, const StyleEdit& copy);
void removeStyleEdits(std::vector<PlayerEditLine>& edits, uint32_t id);

// The block's entries of id against the game's values of slot.
struct StyleCheck {
  int entries = 0, differing = 0;
  bool anyKeep = false;
  std::string detail;  // the first three differences
};
StyleCheck checkStyleEdits(uint32_t id, int slot, const std::vector<PlayerEditLine>& edits);
// "1번 칸 스킬2 Lv" and the like, for a record offset of the block.
std::string styleFieldDescription(uint32_t offset);

std::string styleComboLabel(int id);
std::string origSkillLabel(int id);
std::string skillTypeLabel(int id);
