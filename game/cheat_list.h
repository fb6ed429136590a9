// The cheat engine's cheat list ("cheats/TRUV58310.txt"): named cheats, each a run
// of codes that store into guest memory every pass (or once per game) or turn on
// one of 32 code switches read by the game's patch points. Only the cheat thread
// writes these tables; the patch points read the switches and the pinned word.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

constexpr int32_t kMaxCheats = 512;
constexpr int32_t kMaxCheatCodes = 4096;
constexpr int32_t kCodeSwitchCount = 32;
constexpr uint32_t kPinnedWordAddr = 0x00EE2844;

struct CheatRecord {
  char name[128];
  int32_t firstCode, codeCount, enabled, once, done;
  uint32_t refresh;
};
struct CheatCode {
  uint8_t width;  // 1, 2 or 4; 0 for a switch code
  uint8_t cap;    // 1 for the bound kinds
  uint32_t address, value, repeat, stride, step;
};
struct cheat_list_tables {
  CheatRecord cheats[kMaxCheats];
  int32_t cheatCount;
  CheatCode codes[kMaxCheatCodes];
  int32_t codeTotal;
  int32_t skippedCodes;
};
extern cheat_list_tables cheatList;

// The switches: value and continuous are written before on (release), so a
// reader that sees on (acquire) sees the value of that pass.
struct code_switch_tables {
  std::atomic<uint8_t> on[kCodeSwitchCount];
  std::atomic<uint32_t> value[kCodeSwitchCount];
  std::atomic<uint8_t> continuous[kCodeSwitchCount];
  std::atomic<uint32_t> generation[kCodeSwitchCount];
  std::atomic<uint32_t> used[kCodeSwitchCount];  // diagnostic counts (relaxed)
};
extern code_switch_tables codeSwitches;
struct pinned_word_state {
  std::atomic<int32_t> flag;
  std::atomic<uint32_t> value;
};
extern pinned_word_state pinnedWord;

// Set when the save set switched: the next reload carries no done flag over.
extern std::atomic<bool> cheatSetSwitched;

// Reads the list afresh (a missing file leaves it empty).
void cheatListRead(const char* path);
// The cheat-thread readers of a save set's enabled.txt and values.txt.
void cheatEnabledRead(const char* path);
void cheatValuesRead(const char* path);
uint32_t cheatFingerprint(const CheatRecord& c);
// One word into an FNV-style 32-bit fingerprint (start at 0x811C9DC5).
inline void fingerprintWord(uint32_t& h, uint32_t w) { h = (h ^ w) * 0x01000193u; }
// The reload: the list at listPath, then enabled.txt and values.txt of setDir
// (ending in '/'), done flags carried over by fingerprint, and the summary line.
void cheatListReload(const char* listPath, const std::string& setDir);
void cheatSwitchesUpdate();
// Applies the enabled cheats; clubPresent is asked at most once, at the first
// once-only cheat that is due.
void cheatCodesApply(bool (*clubPresent)());
// Tests start from an empty list and switches off.
void cheat_list_reset();
