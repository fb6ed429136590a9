// The code-switch patch points' own state, kept for the life of the process and
// read by the overlay and the tests.
#pragma once
#include <cstdint>

// Per match team: 1 the user's, 0 another club's, -1 not known (before a kick-off).
extern int32_t kickOffTeam[2];
struct code_switch_state {
  int32_t foreignFlag;
  uint32_t pendingTeam;
  int32_t suspensionFlag;
  uint32_t lastFactorAddr;
  uint32_t lastEditRecord;
  int64_t lastEditGeneration;  // -1: none
  uint32_t slotReportPlayer[3];
  uint32_t slotWeeksFactor[3];
  uint8_t slotSnapshot[132];
  int32_t snapshotTaken;
  int64_t superPlayOffered;  // plays offered skills while armed
};
extern code_switch_state codeSwitchState;
// Tests start from the initial state.
void code_switches_reset();
