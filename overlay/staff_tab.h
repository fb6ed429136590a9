// The staff tab: the hired coach's and scout's hire and master fields, edited as
// lines of staff.txt. Frame-clock thread only.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "game/settings_files.h"

constexpr uint32_t kCoachHireAddr = 0x00EE2940;
constexpr uint32_t kScoutHireAddr = 0x00EE6CF8;
constexpr uint32_t kCoachMasterBase = 0x00BBA60C;  // 100 bytes per id
constexpr uint32_t kScoutMasterBase = 0x00E1F6AC;  // 60 bytes per id
constexpr uint32_t kCoachIdLimit = 826, kScoutIdLimit = 428;

// The choices kept across frames, keyed "coach.age" and so on.
extern std::map<std::string, int32_t> staffEditInputs;
extern std::map<std::string, bool> staffEditFixed;
struct staff_systems {
  bool good[8] = {};
  bool initialised = false;
};
extern staff_systems staffSystemChoices;
extern bool staffSystemsFixed;
struct staff_abilities {
  int32_t ids[8] = {};
  bool initialised = false;
};
extern staff_abilities staffAbilityChoices[2];  // coach, scout
extern bool staffAbilitiesFixed[2];

// Drops every entry of role and key, then appends {role, key, value, fixed}.
void setStaffEdit(std::vector<StaffEditLine>& edits, const std::string& role, const std::string& key, int64_t value,
                  bool fixed);
void removeStaffEdits(std::vector<StaffEditLine>& edits, const std::string& role, const std::string& key);
// One number row of the role's section: text, input, fixed box, apply and release,
// and the file's entry for it. Only inside staffPanel.
void staffEditRow(const std::string& role, const std::string& key, const std::string& label, int32_t current,
                  int32_t min, int32_t max, const std::string& display);
// Tests start from the first-use state.
void staff_tab_reset();
