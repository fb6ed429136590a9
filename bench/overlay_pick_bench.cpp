// The pick list's warm Latin search over a European-sized name list against a
// plain byte-substring scan of the same names.
#include <benchmark/benchmark.h>

#include <random>

#include "overlay/pick_search.h"

namespace {
// Searches 18,081 made-up katakana names for a Latin word, once through updatePickList and once
// with a plain find on each name. The names come from a generator with a fixed seed and are built
// once, so both loops see the same data.
constexpr int32_t kNames = 18081;

struct Names {
  game_text_map table;
  std::vector<ListCandidate> cands;
  Names() {
    static const char* kana[] = {"ア", "カ", "サ", "タ", "ナ", "ハ", "マ", "ラ", "ワ", "キ", "シ", "チ",
                                 "ニ", "ミ", "リ", "ク", "ス", "ル", "ケ", "セ", "テ", "ト", "ノ", "ロ",
                                 "ン", "ー", "ッ", "ジ", "ャ", "ョ", "ヴ", "ィ", "ベ", "ド", "ガ", "ピ"};
    std::mt19937 rng(3);
    for (int32_t id = 1; id <= kNames; ++id) {
      std::string name;
      for (int word = 0, words = 1 + rng() % 2; word < words; ++word) {
        if (word) name += "・";
        // Picks whole table entries, since each sign takes several bytes in UTF-8.
        for (int k = 0, len = 3 + rng() % 4; k < len; ++k) name += kana[rng() % (sizeof kana / sizeof *kana)];
      }
      if (id % 50 == 0) name += " (실존)";
      table[id] = name;
      cands.push_back({id, int32_t(rng() % 60)});
    }
  }
};
const Names& names() {
  static Names n;
  return n;
}

PickListInput latin_input(const Names& n) {
  PickListInput in;
  // The input only points at the names, so they must outlive it; the static in names() does.
  in.candidates = &n.cands;
  in.table = &n.table;
  // One above the highest id, 18081.
  in.idLimit = kNames + 1;
  in.search = "Rasmussen";
  return in;
}

void BM_PickListLatinWarm(benchmark::State& state) {
  const Names& n = names();
  PickListState list;
  PickListInput in = latin_input(n);
  updatePickList(list, in);  // fills the key cache
  for (auto _ : state) {
    // Only the result's key is cleared; the rest of the list state stays warm.
    list.pickListKey.clear();  // a new keystroke: recompute
    benchmark::DoNotOptimize(updatePickList(list, in).size());
  }
}
BENCHMARK(BM_PickListLatinWarm);

void BM_PickListBaselineSubstringScan(benchmark::State& state) {
  const Names& n = names();
  std::string search = "Rasmussen";
  for (auto _ : state) {
    size_t hits = 0;
    for (const ListCandidate& c : n.cands) {
      auto it = n.table.find(c.id);
      // No name holds Latin letters, so hits stays 0 and each name is scanned in full.
      if (it != n.table.end() && it->second.find(search) != std::string::npos) ++hits;
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_PickListBaselineSubstringScan);
}  // namespace
