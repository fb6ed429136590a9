// The players tab's view of the game's player slots: the 23 club and 15 youth
// records, the master bytes it shows (nationality, grade), one copy of them per
// frame, the roster's order and its row and header texts. Drawn by playersPanel.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "game/settings_files.h"

constexpr uint32_t kRosterClubAddr = 0x00EE2954;
constexpr uint32_t kRosterClubEnd = 0x00EE597C;  // end of the 23 club records
constexpr uint32_t kRosterYouthAddr = 0x00EE86E0;  // slot 23
constexpr uint32_t kRosterYouthEnd = 0x00EEA648;
constexpr int kRosterClubSlots = 23;
constexpr int kRosterSlots = 38;
constexpr uint32_t kMasterLowBase = 0x00C7D6CC;   // ids up to 9999
constexpr uint32_t kMasterHighBase = 0x00D078C0;  // ids from 10000
constexpr uint32_t kMasterStride = 60;
constexpr int kPositionCount = 11;
extern const char* const kPositionNames[kPositionCount];

// Record offsets of ClubPlayerRecord that the tab reads.
constexpr uint32_t kRecId = 0, kRecAwakeLevel = 4, kRecAge = 5, kRecContract = 7, kRecAbility = 12,
                   kRecLimit = 59, kRecAwakePoints = 0xC6, kRecCondition = 0xC8, kRecFatigue = 0xCA,
                   kRecStar = 0x108, kRecStyleSlot = 0x10A, kRecStyles = 0x10C, kRecPosition = 0x204,
                   kRecGrowth = 0x208;
constexpr int kAbilityCount = 46;

// Tab state for the process: the slot shown (-1: none yet), the sort mode 0..4
// (번호, 이름, 국적, 등급, 나이) and its reverse flag.
extern int selectedSlot;
extern int rosterSortMode;
extern bool rosterReverse;

// Guest address of slot s (0..37).
uint32_t playerSlotAddress(int slot);
// The committed region holding the first guest byte reaches the end (VirtualQuery's
// test on the host): the club and the youth records.
bool clubRecordsReadable();
bool youthRecordsReadable();
// Master bytes of a player id; -1 when the byte cannot be read (or the id has none).
int32_t masterNationality(uint32_t id);
int32_t masterGrade(uint32_t id);
// A record field of a slot, big-endian, unsigned (width 1, 2 or 4).
uint32_t slotField(int slot, uint32_t offset, int width);

// One slot as read at the start of a frame.
struct RosterSlot {
  uint32_t id = 0;
  bool filled = false;  // holds a player
  uint32_t position = 0;
  uint8_t age = 0;
  int32_t nationality = -1, grade = -1;
  std::string name;      // the player's display name
  std::string sortName;  // the name before " (실존" or " (레전드"
};
extern RosterSlot rosterSlots[kRosterSlots];
// Reads every club slot and, with youth, every youth slot (the others empty).
void rosterSnapshot(bool youth);
// The name without what follows the first " (실존" or " (레전드".
std::string rosterSortName(const std::string& name);

// True when slot a goes before slot b in the current sort mode, over the frame's copy
// (the game writes the records meanwhile, so the sort never reads them itself).
bool playerSortKey(int a, int b);
// Display order of group 0 (club) or 1 (youth).
std::vector<int> rosterOrder(int group);

// The row's selectable label ("...##slot%d"): a visible text of at most 319 bytes minus
// the id suffix, cut after the last whole UTF-8 character, and the suffix kept.
std::string rosterRowLabel(int slot, const std::vector<PlayerEditLine>& edits);
// "  ·  수정 n" and "  ·  배수 기본x5 각성x3" of the player's edits, in list order.
std::string rosterEditSuffix(uint32_t id, const std::vector<PlayerEditLine>& edits);
std::string rosterFactorSuffix(uint32_t id, const std::vector<PlayerEditLine>& edits);
// Cuts text to at most max bytes, after its last whole UTF-8 character.
std::string utf8Cut(const std::string& text, size_t max);

// The header of slots first..end-1: its title line and the positions with players.
struct RosterGroupText {
  std::string title, positions;
};
RosterGroupText rosterGroupText(int first, int end, const char* title, int slotCount);
