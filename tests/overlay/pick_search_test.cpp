// The pick list's search: romanisation of kana names, the phonetic key, the
// weighted substring distance and its bounded form, scores, the result cache
// and the five orderings.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "overlay/pick_search.h"

namespace {

// The key merges sounds: ch becomes c, sh and ts become s, j becomes z, v becomes b, y before a
// vowel becomes i, and spaces go. So きゃべつ gives kyabetsu and then kiabesu. The long mark ー and a
// lone ッ leave nothing, and a digit is dropped.
TEST(PickSearch, KanaNamesRomaniseAndKeyAsWritten) {
  struct Case {
    const char* name;
    const char* romaji;
    const char* key;
  } cases[] = {
      {"チョコレート", "chokoreto", "cokoreto"},
      {"ヴァイオリン", "vaiorin", "baiorin"},
      {"スーパー・カップ", "supa kapu", "supakapu"},
      {"シャツ", "shatsu", "sasu"},
      {"ウォーター", "wota", "wota"},
      {"きゃべつ", "kyabetsu", "kiabesu"},
      {"ジョー", "jo", "zo"},
      {"ウィ", "wi", "wi"},
      {"ティ", "ti", "ti"},
      {"ファ", "fa", "fa"},
      {"ッ", "", ""},
      {"  ・", "", ""},
      {"アBc 9", "abc", "abk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kanaToRomaji(c.name), c.romaji) << c.name;
    // Keyed from the expected romaji, not from the name's own conversion, so a change in one step
    // does not fail the check of the other.
    EXPECT_EQ(phoneticKey(c.romaji), c.key) << c.name;
  }
}

// Latin spelling folds into the same letters as kana: l becomes r, v becomes b, x becomes ks, ph
// becomes f, and doubled letters collapse. What c becomes depends on its neighbours, as Chocolate
// (cokorate) and Cyrus (sirus) show. This puts Violin (biorin) one vowel away from ヴァイオリン
// (baiorin).
TEST(PickSearch, LatinTextsKeyAsWritten) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {{"Photo", "foto"},     {"Taxi", "taksi"},          {"Guitar", "gitar"},
               {"Queue", "keue"},     {"Mississippi", "misisipi"}, {"Chocolate", "cokorate"},
               {"Violin", "biorin"},  {"Schmidt", "smidt"},         {"Dutch", "duc"},
               {"Cyrus", "sirus"},    {"Jax-9!", "zaks"},           {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(phoneticKey(c.text), c.key) << c.text;
}

TEST(PickSearch, TruncatedUtf8NeverReadsPastTheText) {
  // Lead bytes without their continuation bytes, and a four-byte lead at the end.
  EXPECT_EQ(kanaToRomaji("\xE3\x82"), "");
  EXPECT_EQ(kanaToRomaji("\xC3"), "");
  // A complete character that is not kana gives nothing, and decoding has to resume exactly four
  // bytes on for ア to be found.
  EXPECT_EQ(kanaToRomaji("\xF0\x9F\x98\x80" "ア"), "a");
  EXPECT_EQ(kanaToRomaji("a\xF0\x9F"), "a");
}

// The first text is looked for inside the second, so whatever surrounds the match is free and an
// empty search costs 0. A vowel weighs 1 and a consonant 2.
TEST(PickSearch, EditDistanceWeighsVowelsLighter) {
  EXPECT_EQ(editDistance("abc", "xxabcxx"), 0);
  EXPECT_EQ(editDistance("", "abc"), 0);
  EXPECT_EQ(editDistance("abc", ""), 5);  // 2 + 1 + 2 deleted
  // Two vowel swaps at 1 each: a to e, then e to o.
  EXPECT_EQ(editDistance("cokorate", "cokoreto"), 2);
  EXPECT_EQ(editDistance("biorin", "baiorin"), 1);
  EXPECT_EQ(editDistance("b", "a"), 2);  // the larger weight of the pair
}

// Past the limit the bounded form may return any greater number: with limit 3 and a distance of 7,
// both 4 and 7 pass. A result above the limit therefore must not be read as a distance.
TEST(PickSearch, BoundedDistanceAgreesWithThePlainOneUpToItsLimit) {
  // The fixed seed gives the same words on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const char letters[] = "aeioubkmrstz";
  auto word = [&](int max) {
    std::string s(rng() % max, 'a');
    // The 1 taken off leaves out the literal's terminating zero.
    for (char& c : s) c = letters[rng() % (sizeof letters - 1)];
    return s;
  };
  for (int n = 0; n < 3000; ++n) {
    std::string q = word(10), w = word(14);
    int32_t limit = rng() % 6;
    int32_t plain = editDistance(q, w), bounded = editDistanceBounded(q, w, limit);
    if (plain <= limit)
      ASSERT_EQ(bounded, plain) << q << " in " << w;
    else
      ASSERT_GT(bounded, limit) << q << " in " << w;
  }
}

// The space before the bracket goes too, and the bracket need not be closed. An id without a name
// throws instead of giving an empty text.
TEST(PickSearch, BaseNameCutsAtTheFirstMarker) {
  game_text_map t{{1, "ネーム (실존)"}, {2, "ネーム (레전드) (실존)"}, {3, "A (실존"}, {4, "ネーム"}};
  EXPECT_EQ(baseName(t, 1), "ネーム");
  EXPECT_EQ(baseName(t, 2), "ネーム");
  EXPECT_EQ(baseName(t, 3), "A");
  EXPECT_EQ(baseName(t, 4), "ネーム");
  EXPECT_THROW(baseName(t, 5), std::out_of_range);
}

// A list over its own table and values.
struct Fixture {
  game_text_map table;
  std::vector<ListCandidate> cands;
  std::map<int32_t, int32_t> grades, ages;
  // Carries the hits and their key from one call to the next; assigning {} forgets them.
  PickListState state;
  PickListInput input(std::string_view search, int32_t sortMode = 0, bool reverse = false, int32_t country = -1,
                      int32_t limit = 826) {
    PickListInput in;
    // The input points at the fixture's own list and table, and its callbacks hold this, so it
    // must not outlive the fixture.
    in.candidates = &cands;
    in.table = &table;
    in.idLimit = limit;
    in.search = search;
    in.country = country;
    in.sortMode = sortMode;
    in.reverse = reverse;
    // count comes first because operator[] would add a zero grade for an unknown id, and later
    // calls would then see 0 instead of -1.
    in.grade = [this](int32_t id) { return grades.count(id) ? grades[id] : -1; };
    in.age = [this](int32_t id) { return ages.count(id) ? ages[id] : -1; };
    return in;
  }
  std::vector<int32_t> ids(std::string_view search, int32_t sortMode = 0, bool reverse = false,
                           int32_t country = -1, int32_t limit = 826) {
    std::vector<int32_t> out;
    // candidate is an index into cands, so it has to be turned into an id.
    for (const SearchHit& h : updatePickList(state, input(search, sortMode, reverse, country, limit)))
      out.push_back(cands[h.candidate].id);
    return out;
  }
  int32_t score(std::string_view search) {
    const auto& hits = updatePickList(state, input(search));
    return hits.empty() ? -1 : hits[0].score;
  }
};

// In スーパー・カップ, kapu equals a word and scores 0, kap begins one and scores 1, and supakap, which
// fits only the joined words, scores 4. A key one vowel off scores 6 (Violin), two vowels off 10
// (Chocolate).
TEST(PickSearch, LatinScoresFollowWordsThenTheWholeName) {
  struct Case {
    const char* name;
    const char* search;
    int32_t score;  // -1: no hit
  } cases[] = {
      {"チョコレート", "Chocolate", 10}, {"ヴァイオリン", "Violin", 6}, {"スーパー・カップ", "cup", -1},
      {"スーパー・カップ", "supakap", 4}, {"スーパー・カップ", "akapu", 6}, {"スーパー・カップ", "kapu", 0},
      {"スーパー・カップ", "kap", 1},     {"ミカサ", "kas", 2},          {"ミカサ", "a", -1},
      {"ミカサ", "mi", 1},               {"ミカサ", "ks", -1},          {"ミカサ", "ka", 2},
  };
  for (const Case& c : cases) {
    // A new fixture for each row, so no hits are kept from the row before.
    Fixture f;
    f.table[5] = c.name;
    f.cands = {{5, 1}};
    EXPECT_EQ(f.score(c.search), c.score) << c.name << " / " << c.search;
  }
}

TEST(PickSearch, OtherSearchesMatchBytesOrTheExactId) {
  Fixture f;
  f.table = {{12, "ネーム12"}, {120, "ほか"}, {7, "ネーム"}};
  f.cands = {{7, 0}, {12, 0}, {120, 0}, {300, 0}};  // 300 has no name: never listed
  EXPECT_EQ(f.ids("12"), (std::vector<int32_t>{12}));
  // No name holds 120, so this can match by id alone; the search for 12 above shows that the start
  // of an id is not enough.
  EXPECT_EQ(f.ids("120"), (std::vector<int32_t>{120}));
  EXPECT_EQ(f.ids("ネーム"), (std::vector<int32_t>{7, 12}));
  EXPECT_EQ(f.ids("ネーム", 0, true), (std::vector<int32_t>{12, 7}));
  EXPECT_EQ(f.ids("300"), (std::vector<int32_t>{}));
}

TEST(PickSearch, EmptySearchListsSmallListsOnlyAndFiltersCountry) {
  Fixture f;
  f.table = {{1, "ア"}, {2, "イ"}, {3, "ウ"}};
  f.cands = {{1, 10}, {2, 20}, {3, 10}};
  EXPECT_EQ(f.ids("", 0, false, -1, 826), (std::vector<int32_t>{1, 2, 3}));
  f.state = {};  // another list: the id limit is not part of the key
  // With the large id limit an empty search lists nothing until a country narrows it, as the next
  // call does.
  EXPECT_EQ(f.ids("", 0, false, -1, 18082), (std::vector<int32_t>{}));
  EXPECT_EQ(f.ids("", 0, false, 10, 18082), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(f.ids("", 0, true, 10, 18082), (std::vector<int32_t>{3, 1}));
}

// Names and countries run upwards, grades and ages downwards. Reverse turns the finished order
// round, ties included: grades 7, 5, 5, -1 give 2, 1, 3, 4, then 4, 3, 1, 2.
TEST(PickSearch, SortModesOrderTiesByIdAndReverseInvertsAll) {
  Fixture f;
  f.table = {{1, "ウ"}, {2, "ア (실존)"}, {3, "イ"}, {4, "アア"}};
  f.cands = {{1, 30}, {2, 10}, {3, 20}, {4, 10}};
  f.grades = {{1, 5}, {2, 7}, {3, 5}};  // 4 unreadable: -1
  f.ages = {{1, 20}, {2, 30}, {3, 25}, {4, 18}};
  EXPECT_EQ(f.ids("", 1), (std::vector<int32_t>{2, 4, 3, 1}));  // base names, the prefix first
  EXPECT_EQ(f.ids("", 1, true), (std::vector<int32_t>{1, 3, 4, 2}));
  EXPECT_EQ(f.ids("", 2), (std::vector<int32_t>{2, 4, 3, 1}));
  EXPECT_EQ(f.ids("", 3), (std::vector<int32_t>{2, 1, 3, 4}));
  EXPECT_EQ(f.ids("", 3, true), (std::vector<int32_t>{4, 3, 1, 2}));
  EXPECT_EQ(f.ids("", 4), (std::vector<int32_t>{2, 3, 1, 4}));
}

TEST(PickSearch, LatinTableOrderGoesByScoreThenShorterNameAndIgnoresReverse) {
  Fixture f;
  f.table = {{1, "カプラ"}, {2, "カプ"}, {3, "カプ (실존)"}, {4, "ミカプ"}};
  f.cands = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
  // "kapu": equal to the words of 2 and 3 (score 0), a prefix of 1's (1), inside 4's (2).
  EXPECT_EQ(f.ids("kapu"), (std::vector<int32_t>{2, 3, 1, 4}));
  EXPECT_EQ(f.ids("kapu", 0, true), (std::vector<int32_t>{2, 3, 1, 4}));
}

TEST(PickSearch, HitsAreKeptUntilTheKeyChanges) {
  Fixture f;
  f.table = {{1, "ア"}, {2, "イ"}};
  f.cands = {{1, 0}, {2, 0}};
  f.grades = {{1, 1}, {2, 2}};
  EXPECT_EQ(f.ids("", 3), (std::vector<int32_t>{2, 1}));
  f.grades = {{1, 9}, {2, 2}};  // the game changed a value: no recompute
  EXPECT_EQ(f.ids("", 3), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(f.ids("", 3, true), (std::vector<int32_t>{2, 1}));  // new key: recomputed, reversed
  // Only the latest key's hits are held, so going back to the first key computes again, now from
  // grades 9 and 2.
  EXPECT_EQ(f.ids("", 3), (std::vector<int32_t>{1, 2}));
}

// std::sort requires a consistent ordering; a comparison that read live values could contradict
// itself and run outside the array. The values must be copied before the sort starts.
TEST(PickSearch, SortsStayInRangeWhenValuesChangeDuringTheSort) {
  Fixture f;
  int calls = 0;
  for (int32_t id = 1; id <= 200; ++id) {
    f.table[id] = "ア";
    f.cands.push_back({id, 0});
  }
  PickListInput in = f.input("", 3);
  in.grade = [&](int32_t) { return static_cast<int32_t>((++calls * 7919) % 13); };  // never the same twice
  const auto& hits = updatePickList(f.state, in);
  ASSERT_EQ(hits.size(), 200u);
  EXPECT_EQ(calls, 200);  // each value read once
}

}  // namespace
