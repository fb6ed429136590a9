// The team colour fit: changes the starters' play styles (and the key player's orig
// skill) so that the user's club gets chosen colours (picked mode) or the colour
// combination with the highest total level (auto mode). The game's colour rules
// are copied from guest memory once per pass and every search runs on the copy.
// All on the cheat thread.
#pragma once
#include <cstdint>

constexpr uint32_t kColorCount = 70;
constexpr uint32_t kStarters = 11;

struct FitStarter {
  uint32_t record, playerId, style, ownStyle;
  bool present;
  uint32_t position;  // 0..10, 11: none
  uint32_t policyA, policyB;  // 0..4
};
struct LineupState {
  FitStarter starters[kStarters];
  uint8_t tactics[5];
  uint32_t keyRecord, keyPlayerId, keySkill, ownKeySkill;
};

// The game's rules, as copied for this pass.
struct color_rule_tables {
  uint8_t records[kColorCount + 1][76];
  uint32_t lists[61][16];
  uint16_t groups[27];
  uint32_t styleType[67], styleGrade[67];
  uint32_t order[71];
  struct combo {
    uint32_t a, b, c;
    uint8_t bonus;
  } combos[109];
};
extern color_rule_tables colorRules;
// Reads the rules from guest memory into colorRules: false when any range is not
// readable or the combination count is not 109.
bool readColorRules();

uint32_t colorRequirements(uint32_t c, uint32_t numbers[5], uint32_t groups[5]);
bool styleMeetsRequirement(uint32_t n, uint32_t style);
bool requirementsMet(const LineupState& l, const uint32_t* numbers, const uint32_t* groups, uint32_t count);
uint32_t colorStatus(const LineupState& l, uint32_t c);
uint32_t teamColorTargets(const LineupState& l, uint32_t colors[3], uint32_t levels[3]);
// The assignment of starters to requirements with the fewest style changes (first
// found among equals), never changing a starter in changedMask; -1 when none.
int32_t minChangeAssignment(const LineupState& l, const uint32_t* numbers, const uint32_t* groups, uint32_t count,
                            uint32_t changedMask, int32_t assignment[5]);
// Fits the targets in their order: status 5 refused, 4 key skill not to be had, 1 no
// assignment, else 0 (the search tests the rest on the result); answers the changes.
int32_t teamColorFit(LineupState& l, const uint32_t* targets, uint32_t n, uint8_t status[3]);
uint32_t teamColorAssign(const LineupState& l, const uint32_t* targets, uint32_t n, uint32_t order[3],
                         LineupState& result, uint8_t status[3], int32_t& changes);
// Rewrites teamcolor_backup.txt of the current set (deleted when the table is empty).
bool writeTeamColorBackup();

// The search's outcome, kept between passes.
struct fit_result_state {
  uint32_t styles[kStarters], playerIds[kStarters];
  uint32_t keyPlayerId, keySkill;  // keySkill 0: unchanged
  uint32_t targets[3], targetCount;
  uint8_t status[3];
  uint32_t fingerprint;  // reset when the save set switches
  int32_t setGeneration;  // of the save set the fingerprint belongs to
  bool active;
};
extern fit_result_state fitResult;
// The snapshot pass of the fit (the cheat thread's teamColorFitPass).
void teamColorFitRun(uint8_t* work);
void team_color_fit_install();
// Tests start with no result.
void team_color_fit_reset();
