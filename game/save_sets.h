// Save sets: the directory of settings files that is current for the game in
// progress (the title set "cheats/", the new-game set, or one per save slot
// MAINnn), followed from the save files the game reads and writes, the title menu
// and the club in guest memory. The overlay names its files through saveSetLabel.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

extern std::atomic<int32_t> SaveSet;  // -2 title, -1 new game, 0..99 slot
extern std::atomic<int32_t> saveSetGeneration;
extern std::atomic<int32_t> awaitingGameStart;
extern std::atomic<int32_t> loadedSlot;
extern std::atomic<int32_t> savedSlot;
extern std::atomic<int32_t> resetRequested;

// The save library's first file hook: notes MAINnn.DAT reads and writes of the
// title's own saves.
int saveSlotHook(const char* saveDirName, const char* fileName, uint32_t op, int32_t result);
// The title menu was opened: back to the title set at the next follow step.
void resetToTitleSet();
// The current set's directory ("cheats/...", ending in '/') and display label;
// answers saveSetGeneration.
int32_t saveSetLabel(char* dir, size_t dirSize, char* label, size_t labelSize);
// That directory followed by name.
std::string saveSetDir(const char* name);
// A club is in guest memory: one of the 23 slot ids is a player id.
bool clubPresent();
// A game player id: 1..18,081 or one of the extra ids 32,763..32,767.
bool playerIdValid(uint32_t id);
void copySaveSetFiles(int32_t from, int32_t to, bool keepExisting);
// The follow step of every tenth cheat pass; true when it switched the set (the
// caller then reads the new set's files).
bool saveSetFollow();

// Tests start from the title set.
void save_sets_reset();
