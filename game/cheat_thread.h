// The cheat engine's thread: every 100 ms it follows the save set, re-reads the
// settings files that changed, applies the enabled cheats and the edits, publishes
// the game snapshot for the overlay and writes the live state for outside tools.
#pragma once
#include <atomic>
#include <cstdint>

constexpr uint32_t kGameSnapshotSize = 1028;
constexpr uint32_t kLiveStateSize = 58828;
constexpr const char kCheatListPath[] = "cheats/TRUV58310.txt";

// The thread entry: a pass every 100 ms, counted from 0, until the process ends; the
// stop brings it to rest between two passes (false when it did not in time).
void cheatThread(void*);
bool cheatThreadStop();
// One pass numbered n (tests run passes without the thread).
void cheatPass(uint32_t n);
// Copies the published snapshot (zeros before the first snapshot pass).
void readGameSnapshot(uint8_t* dst);
// The snapshot's colour-fit part: fills the work copy's club data. Null until the
// colour fit is installed; the snapshot then carries the settings only.
extern void (*teamColorFitPass)(uint8_t* work);

// The game layer's millisecond clock (host_tick_ms unless a test sets it).
extern uint64_t (*game_tick_ms)();
// Super play of code switch 23: armed by the overlay's key or the timer switch.
struct super_play_state {
  std::atomic<int32_t> armed;
  std::atomic<uint64_t> armedAt;
  std::atomic<int32_t> forced;  // a play was ever forced
  std::atomic<uint64_t> forcedAt, holdUntil;
};
extern super_play_state superPlay;
// 0 while switch 23 is off; otherwise arms super play and answers 1.
int armSuperPlay();
// 1 while armed, 2 within 3 s after a forced play, else 0 (disarms after 120 s).
int superPlayNotice();

// Tests start from a thread that has seen no file and published nothing.
void cheat_thread_reset();
