// The cheats step: the cheat engine's files that the sample build writes beside the
// runner's working directory (a list of three cheats, two of them enabled, and a
// players.txt edit) act on the title's data while the step waits: a byte store, a
// series of 16 halfword bounds and an ability edit of the player in club slot 0; the
// disabled cheat's byte stays 0.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::cheats {
constexpr uint32_t kText = ext_text(kExtCheats);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFunctions[] = {kFnStep};

constexpr uint32_t kData = ext_data(kExtCheats);
constexpr uint32_t kOpdStep = kData + 0x000;
constexpr uint32_t kStrLine = kData + 0x040;       // 0x40 bytes
constexpr uint32_t kStrBounded = kData + 0x080;    // 0x80 bytes
constexpr uint32_t kStrDisabled = kData + 0x100;   // 0x80 bytes
constexpr uint32_t kStrFailed = kData + 0x180;     // 0x40 bytes
constexpr uint32_t kStrComma = kData + 0x1C0;      // 0x10 bytes

// The title's data the cheats act on.
constexpr uint32_t kByteAddr = 0x00F0C4B8;      // enabled: store 5
constexpr uint32_t kDisabledAddr = 0x00F0C4C0;  // disabled: would store 7
constexpr uint32_t kBoundAddr = 0x00F0E000;     // 16 halfwords, 4 bytes apart, bound to 0x63
constexpr uint32_t kBoundCount = 16;
constexpr uint32_t kBound = 0x63;
constexpr uint32_t kSlot0 = 0x00EE2954;         // club slot 0: the player id
constexpr uint32_t kPlayerId = 0x7FFF;
constexpr uint32_t kAbility3 = kSlot0 + 0x0C + 3;
// Polls of 100 ms: at least 30, so that the save-set follow of a second ago has run
// and so has a live-state write (every twentieth pass of the cheat engine) with slot 0
// filled; at most 100.
constexpr uint32_t kMinPolls = 30, kMaxPolls = 100;
constexpr uint32_t kPollUs = 100000;

// The halfword k before the bound: above it for even k, below for odd k.
constexpr uint32_t bound_seed(uint32_t k) { return k % 2 ? k : 0x100 + k; }

constexpr const char* kList =
    "#@cat sample\n"
    "_V0 sample byte\n"
    "$0000 00F0C4B8 05\n"
    "_V0 sample bound\n"
    "$D100 00F0E000 63\n"
    "$10 4 0\n"
    "_V0 sample disabled\n"
    "$0000 00F0C4C0 07\n";
constexpr const char* kEnabled = "sample byte\nsample bound\n";
constexpr const char* kPlayers = "32767\ta3\t120\t1\n";

constexpr const char* kLine = "sample: cheats: 0x00F0C4B8 reads ";
constexpr const char* kLineBounded = " halfwords were bounded to 0x63, the disabled cheat's byte stayed ";
constexpr const char* kLineDisabled = "; a players.txt edit set ability 3 of slot 0 to ";
constexpr const char* kFullLine =
    "sample: cheats: 0x00F0C4B8 reads 5, 16 halfwords were bounded to 0x63, the disabled cheat's byte stayed 0; "
    "a players.txt edit set ability 3 of slot 0 to 100\n";
}  // namespace sample::cheats

void func_00044000(ppu_context* ctx);
