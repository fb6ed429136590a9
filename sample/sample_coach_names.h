// The sample's coach name table: the game data's static text archive in the title's
// patch tree, with only its coach table filled, and the coach the title puts in the
// first coach-candidate slot.
#pragma once
#include <cstdint>

namespace sample::coach_names {
struct coach_name {
  uint32_t id;
  const char* name;  // UTF-8 katakana
};
constexpr coach_name kNames[] = {{11, "ロッシ"}, {12, "マルディーニ"}, {13, "バレージ"}};
constexpr uint32_t kFirstSlotCoach = 11;
constexpr uint32_t kFirstCoachSlot = 0x00EE72A4;  // a big-endian u32 coach id
// Under the internal drive's root.
constexpr const char* kArchivePath = "/game/TRUV58310/USRDIR/data/text/txt_static_data.arch";
constexpr uint32_t kTableCount = 11, kCoachTable = 9;
}  // namespace sample::coach_names
