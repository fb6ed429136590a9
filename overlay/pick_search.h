// The pick list of the lists tab: which candidates of one game list match the
// search text and the country filter, with what score, and in which order.
// Names are Japanese (katakana, some hiragana); the user types a piece of the
// name, a Latin rendering of it or an id. Runs on the overlay drawing thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "game/game_text.h"

struct ListCandidate {
  int32_t id = 0;
  int32_t country = 0;
};

// Smaller scores are better; 0 for every hit of a non-Latin or empty search.
struct SearchHit {
  int32_t score = 0;
  int32_t candidate = 0;  // index into the list's candidates
};

// What the lists tab hands over for one list.
struct PickListInput {
  const std::vector<ListCandidate>* candidates = nullptr;  // ascending id
  const game_text_map* table = nullptr;
  int32_t idLimit = 0;
  std::string_view search;  // at most 95 bytes
  int32_t country = -1;     // -1: all
  int32_t sortMode = 0;     // 0 table, 1 name, 2 country, 3 grade, 4 age
  bool reverse = false;
  // Guest values of an id, -1 when they cannot be read.
  std::function<int32_t(int32_t)> grade, age;
};

// One list's stored key and hits; lives for the process.
struct PickListState {
  std::string pickListKey;
  std::vector<SearchHit> hits;
  // Per candidate, its entry in romajiKeyCache once a Latin search met it.
  std::vector<const std::vector<std::string>*> keys;
};

// Display name -> [key of the whole romanised name, one key per word].
extern std::map<std::string, std::vector<std::string>> romajiKeyCache;

std::string kanaToRomaji(std::string_view text);
std::string phoneticKey(std::string_view text);
// Weighted cost of turning query into the cheapest substring of word.
int32_t editDistance(std::string_view query, std::string_view word);
// The same when it is at most limit; otherwise some value above limit.
int32_t editDistanceBounded(std::string_view query, std::string_view word, int32_t limit);
// The entry of id cut before " (실존" or " (레전드"; an id missing from the table
// throws std::out_of_range.
std::string baseName(const game_text_map& table, int32_t id);

// Brings list's hits up to date and returns them in display order.
const std::vector<SearchHit>& updatePickList(PickListState& list, const PickListInput& in);

// The two orderings of hits. Values are taken once per recompute, so a sort never
// sees two answers for one pair while the game changes them.
struct PickSortContext {
  const std::vector<ListCandidate>* candidates = nullptr;
  const game_text_map* table = nullptr;
  int32_t sortMode = 0;
  bool reverse = false;
  std::vector<int32_t> grade, age;   // per candidate index, -1 unread
  std::vector<std::string> base;     // per candidate index, filled for hits
};
bool listSortLess(const PickSortContext& ctx, const SearchHit& a, const SearchHit& b);
bool tableSortLess(const PickSortContext& ctx, const SearchHit& a, const SearchHit& b);
