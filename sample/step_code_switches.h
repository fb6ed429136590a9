// The code-switch step: the cheat list turns on the training factor switch (x3) and
// the attendance switch (50,000), and teamcolor.txt picks colour 1. The step calls
// the training and attendance patch points as the game's sites do, then lays out
// colour rules with colour 1 alone (style 5 anywhere) and eleven starters of style 1,
// and waits until the cheat thread's fit has changed one starter's style.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::code_switches {
static_assert(kExtCodeSwitches == 8);
constexpr uint32_t kText = ext_text(kExtCodeSwitches);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFunctions[] = {kFnStep};

constexpr uint32_t kData = ext_data(kExtCodeSwitches);
constexpr uint32_t kOpdStep = kData + 0x000;
constexpr uint32_t kStrLine = kData + 0x040;      // 0x40 bytes
constexpr uint32_t kStrTurned = kData + 0x080;    // 0x10 bytes
constexpr uint32_t kStrInto = kData + 0x090;      // 0x10 bytes
constexpr uint32_t kStrAttend = kData + 0x0A0;    // 0x20 bytes
constexpr uint32_t kStrArrow = kData + 0x0C0;     // 0x10 bytes
constexpr uint32_t kStrFit = kData + 0x0D0;       // 0x40 bytes
constexpr uint32_t kStrWith = kData + 0x110;      // 0x10 bytes
constexpr uint32_t kStrChanged = kData + 0x120;   // 0x20 bytes
constexpr uint32_t kStrFailed = kData + 0x140;    // 0x40 bytes

// The training gain and the attendance (five stand words) before the switches act.
constexpr uint32_t kGain = 120, kFactor = 3;
constexpr uint32_t kTrainingSite = 0x005161F0;
constexpr uint32_t kAttendance = 0x00F99254;
constexpr uint32_t kStands = 0x00F99260, kStandCount = 5, kStand = 200;
constexpr uint32_t kTicketIncome = 0x00F9927C;
constexpr uint32_t kWanted = 50000;

// The game's colour rules (records, style lists, position groups, styles, the
// colour order and the combination table) and the club's lineup.
constexpr uint32_t kRuleSeg = 0x008D4000, kRuleSegSize = 0x4000;
constexpr uint32_t kStyleSeg = 0x00E12000, kStyleSegSize = 0x43000;
constexpr uint32_t kComboSeg = 0x00100000, kComboSegSize = 0x1000;
constexpr uint32_t kAttendSeg = 0x00F99000, kAttendSegSize = 0x1000;
constexpr uint32_t kComboPtr = 0x008D4C2C;
constexpr uint32_t kLists = 0x008D5164, kRecords = 0x008D60A4, kRecordSize = 76;
constexpr uint32_t kGroups = 0x00EE1E90, kAllPositions = 26;
constexpr uint32_t kStyles = 0x00E12B08, kStyleSize = 60;
constexpr uint32_t kOrder = 0x00E54E70;
constexpr uint32_t kCombos = 0x00100010, kComboCount = 109;
constexpr uint32_t kClubFlag = 0x00EE1EBC;
constexpr uint32_t kPositions = 0x00EE597C, kKeyPlayer = 0x00EE5BA4;
constexpr uint32_t kSlots = 0x00EE2954, kSlotSize = 0x218, kStarters = 11;
constexpr uint32_t kOwnStyle = 1, kColourStyle = 5, kColour = 1;
// Polls of 100 ms, at most 100.
constexpr uint32_t kMaxPolls = 100;
constexpr uint32_t kPollUs = 100000;

constexpr const char* kList =
    "_V0 sample training\n"
    "$F00C 00000000 3\n"
    "_V0 sample attendance\n"
    "$F015 00000000 C350\n";
constexpr const char* kEnabled = "sample training\nsample attendance\n";
constexpr const char* kTeamColor = "on\t1\nmode\t1\ncolors\t1\t0\t0\n";

constexpr const char* kLine = "sample: code switches: training x";
constexpr const char* kFullLine =
    "sample: code switches: training x3 turned 120 into 360, attendance 1000 -> 50000; the colour fit gave colour 1 "
    "with 1 style changed\n";
}  // namespace sample::code_switches

void func_00048000(ppu_context* ctx);
