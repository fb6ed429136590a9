// The lists tab: the game's coach candidates, scout candidates and European player
// list, with picks written as lines of lists.txt; and the grade text that the
// staff tab shares. Frame-clock thread only.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "overlay/pick_search.h"

struct ListKind {
  const char* label;
  const char* key;  // the list text of lists.txt
  int32_t slots;
  uint32_t slot0, stride;
  int32_t idLimit;  // candidates are 1..idLimit - 1
  const game_text_map* table;
};
constexpr int kListCount = 3;
extern const ListKind kListKinds[kListCount];
constexpr uint32_t kForeignPlayerRecords = 0x00F0C4B8;  // 500 x 12 bytes
constexpr int32_t kPickRowsMax = 400;

struct ListTabState {
  int32_t selected = 0;
  bool keepDefault = false;
  int32_t country = -1;  // -1: all
  char search[96] = {};
  int32_t sortMode = 0;
  bool reverse = false;
  PickListState pick;
  std::vector<ListCandidate> candidates;  // built once, ascending id
  std::map<int32_t, int32_t> countryOf;
};
extern ListTabState listTabs[kListCount];
// -2 before the first frame, then VESK_OVERLAY_LIST for one pass, then -1.
extern int32_t listsPresetTab;

// "?" for a negative grade; the number alone with numericOnly, else the letter
// with the number in brackets ("A(13)").
std::string gradeLabel(int32_t value, bool numericOnly);
// Tests start from the first-use state.
void lists_tab_reset();
