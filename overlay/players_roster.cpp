/*
 * Copies the game's player records into rosterSlots and builds the roster's order and texts from
 * that copy. rosterSnapshot goes first, since playerSortKey, rosterRowLabel and rosterGroupText
 * take their player data from rosterSlots. Slots 0 to 22 are club and 23 to 37 youth. The two
 * readable tests tell whether a region can be read, so they belong before a snapshot of it.
 * Nationality and grade come from a separate master record found by player id, with -1 for a byte
 * that cannot be had.
 */
#include "overlay/players_roster.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/vm.h"
#include "game/extra_masters.h"
#include "game/game_text.h"
#include "game/guest_racy.h"
#include "game/save_sets.h"

const char* const kPositionNames[kPositionCount] = {"GK",  "LSB", "RSB", "CB",  "DM", "LSM",
                                                    "RSM", "OM",  "LWG", "RWG", "FW"};
int selectedSlot = -1;
int rosterSortMode = 0;
bool rosterReverse = false;
RosterSlot rosterSlots[kRosterSlots];

// Slot 23 must land on kRosterYouthAddr. With the 536 bytes per record that the region bounds
// imply, 0x00EE56B8 + 23 * 536 is 0x00EE86E0, so the youth base already allows for the 23 club
// slots.
uint32_t playerSlotAddress(int slot) {
  return slot < kRosterClubSlots ? kRosterClubAddr + uint32_t(slot) * kPlayerRecordSize
                                 : 0x00EE56B8 + uint32_t(slot) * kPlayerRecordSize;
}

static bool region_reaches(uint32_t first, uint32_t end) { return vm_base && vm_peek_ok(first, end - first); }
bool clubRecordsReadable() { return region_reaches(kRosterClubAddr, kRosterClubEnd); }
bool youthRecordsReadable() { return region_reaches(kRosterYouthAddr, kRosterYouthEnd); }

static int32_t guarded_byte(uint32_t ea) { return ea && vm_peek_ok(ea, 1) ? int32_t(game_racy::get8(ea)) : -1; }
// Both bases are those of id 0, not of the first id in their range: id 10000 is at 0x00D078C0 +
// 600000 = 0x00D9A080.
static uint32_t master_address(uint32_t id) {
  return id <= 9999 ? kMasterLowBase + id * kMasterStride : kMasterHighBase + id * kMasterStride;
}
static bool special_id(uint32_t id) { return id >= 32763 && id <= 32767; }

int32_t masterNationality(uint32_t id) {
  if (!playerIdValid(id)) return -1;
  if (!special_id(id)) return guarded_byte(master_address(id) + 2);
  uint8_t rec[kMasterSize];
  return readExtraMaster(int32_t(id), rec) ? rec[2] : -1;
}
int32_t masterGrade(uint32_t id) {
  if (!playerIdValid(id)) return -1;
  if (!special_id(id)) return guarded_byte(master_address(id) + 19);
  const uint32_t a = extraMasterAddress(int32_t(id));
  return a ? guarded_byte(a + 19) : -1;
}

uint32_t slotField(int slot, uint32_t offset, int width) {
  const uint32_t ea = playerSlotAddress(slot) + offset;
  return width == 1 ? game_racy::get8(ea) : width == 2 ? game_racy::get16(ea) : game_racy::get32(ea);
}

std::string rosterSortName(const std::string& name) {
  // npos is the largest size_t, so min gives the earlier marker, the only one present, or npos
  // when there is none.
  size_t cut = std::min(name.find(" (실존"), name.find(" (레전드"));
  return cut == std::string::npos ? name : name.substr(0, cut);
}

void rosterSnapshot(bool youth) {
  for (int s = 0; s < kRosterSlots; ++s) {
    RosterSlot& r = rosterSlots[s];
    r = RosterSlot{};
    // Leaves the slot at its defaults before any guest read, so without youth that region is not
    // touched.
    if (s >= kRosterClubSlots && !youth) continue;
    r.id = slotField(s, kRecId, 4);
    r.filled = playerIdValid(r.id);
    if (!r.filled) continue;
    r.position = slotField(s, kRecPosition, 4);
    r.age = uint8_t(slotField(s, kRecAge, 1));
    r.nationality = masterNationality(r.id);
    r.grade = masterGrade(r.id);
    r.name = gameTextName(playerNames, int32_t(r.id));
    r.sortName = rosterSortName(r.name);
  }
}

// Filled slots come first in either direction, as the reverse flag is reached only when both are
// filled. Grade and age run from high to low, so an unknown grade of -1 comes last until reversed.
// Equal keys fall back to the slot number, and a slot compared with itself gives false, as
// std::stable_sort requires.
bool playerSortKey(int a, int b) {
  const RosterSlot& x = rosterSlots[a];
  const RosterSlot& y = rosterSlots[b];
  if (x.filled != y.filled) return x.filled;
  if (!x.filled) return a < b;
  int64_t d = 0;
  switch (rosterSortMode) {
    case 1: d = x.sortName.compare(y.sortName); break;
    case 2: d = int64_t(x.nationality) - y.nationality; break;
    case 3: d = int64_t(y.grade) - x.grade; break;
    case 4: d = int64_t(y.age) - x.age; break;
    default: break;
  }
  if (d == 0) d = a - b;
  return rosterReverse ? d > 0 : d < 0;
}

std::vector<int> rosterOrder(int group) {
  std::vector<int> order;
  for (int s = group ? kRosterClubSlots : 0; s < (group ? kRosterSlots : kRosterClubSlots); ++s) order.push_back(s);
  // Mode 0 keeps empty slots in their numbered places, and reversing it moves them too; the
  // sorting modes gather them at the end.
  if (rosterSortMode != 0)
    std::stable_sort(order.begin(), order.end(), playerSortKey);
  else if (rosterReverse)
    std::reverse(order.begin(), order.end());
  return order;
}

static const char* factor_name(const std::string& field) {
  if (field == "xt") return " 기본x";
  if (field == "xp") return " 스페셜x";
  if (field == "xh") return " 비장x";
  if (field == "xa") return " 각성x";
  return nullptr;
}
std::string rosterFactorSuffix(uint32_t id, const std::vector<PlayerEditLine>& edits) {
  std::string out;
  for (const PlayerEditLine& e : edits) {
    const char* name = e.id == id ? factor_name(e.field) : nullptr;
    if (!name) continue;
    if (out.empty()) out = "  ·  배수";
    out += name + std::to_string(e.value);
  }
  return out;
}
std::string rosterEditSuffix(uint32_t id, const std::vector<PlayerEditLine>& edits) {
  int n = 0;
  for (const PlayerEditLine& e : edits) n += e.id == id && !factor_name(e.field);
  return n > 0 ? "  ·  수정 " + std::to_string(n) : std::string();
}

// With two 3-byte characters and max 4, byte 4 is a continuation byte and byte 3 a lead byte, so 3
// bytes remain.
std::string utf8Cut(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  // Back off continuation bytes to the start of the character that did not fit.
  while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string rosterRowLabel(int s, const std::vector<PlayerEditLine>& edits) {
  const RosterSlot& r = rosterSlots[s];
  const bool youth = s >= kRosterClubSlots;
  const std::string country = gameTextName(countryNames, r.nationality);
  const std::string editSuffix = rosterEditSuffix(r.id, edits), factorSuffix = rosterFactorSuffix(r.id, edits);
  const char* position = r.position < kPositionCount ? kPositionNames[r.position] : "?";
  // Numbers start at 1 in both groups: slot 23 gives 1 and slot 37 gives 15.
  const int number = youth ? s - 22 : s + 1;
  const char* fmt = "%s%02d  %-3s  %s  ·  %u세  ·  %s  ·  등급 %d%s%s";
  // The first pass only measures, so both calls must be given the same arguments. The extra byte
  // for the terminator is dropped by the resize.
  const int n = std::snprintf(nullptr, 0, fmt, youth ? "유스 " : "", number, position, r.name.c_str(), unsigned(r.age),
                              country.c_str(), int(r.grade), editSuffix.c_str(), factorSuffix.c_str());
  std::string visible(size_t(std::max(n, 0)) + 1, '\0');
  std::snprintf(visible.data(), visible.size(), fmt, youth ? "유스 " : "", number, position, r.name.c_str(),
                unsigned(r.age), country.c_str(), int(r.grade), editSuffix.c_str(), factorSuffix.c_str());
  visible.resize(size_t(std::max(n, 0)));
  // The id stays whole, so that a cut label never shares its id with another row.
  const std::string id = "##slot" + std::to_string(s);
  return utf8Cut(visible, 319 - id.size()) + id;
}

RosterGroupText rosterGroupText(int first, int end, const char* title, int slotCount) {
  int n = 0, perPosition[kPositionCount] = {}, groups[4] = {};
  static const int kGroupOf[kPositionCount] = {0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3};
  for (int s = first; s < end; ++s) {
    if (!rosterSlots[s].filled) continue;
    ++n;
    const uint32_t p = rosterSlots[s].position;
    // A player with an unknown position counts in n but in no group, so the four group counts can
    // add up to less than the total.
    if (p >= kPositionCount) continue;
    ++perPosition[p];
    ++groups[kGroupOf[p]];
  }
  RosterGroupText out;
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s %d명 (%d칸)  GK %d · DF %d · MF %d · FW %d", title, n, slotCount, groups[0],
                groups[1], groups[2], groups[3]);
  out.title = buf;
  for (int p = 0; p < kPositionCount; ++p) {
    if (!perPosition[p]) continue;
    if (!out.positions.empty()) out.positions += " · ";
    out.positions += std::string(kPositionNames[p]) + " " + std::to_string(perPosition[p]);
  }
  return out;
}
