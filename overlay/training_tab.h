// The training tab: a chosen club player on a chosen course in each of the game's
// six training slots, written as lines of training.txt. Frame-clock thread only.
#pragma once
#include <cstdint>

constexpr uint32_t kTrainingSpAddr = 0x00EE83A8;    // 3 x 12 bytes
constexpr uint32_t kTrainingHizoAddr = 0x00EE83CC;  // 3 x 32 bytes
constexpr uint32_t kTrainingEnd = 0x00EE842C;
constexpr int kTrainingSlots = 6;  // 0..2 special training, 3..5 hizo

// The user's choice per slot, filled once from the file or the game.
struct TrainingChoice {
  int32_t player = -1;  // index into the frame's player list
  int32_t course = 0;
  int32_t kind = 0;  // 0 trait course, 1 awakening course
  bool fixed = true;
  bool initialised = false;
};
extern TrainingChoice trainingChoices[kTrainingSlots];
// Tests start from choices not filled yet.
void training_tab_reset();
