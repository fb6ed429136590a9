/*
 * Filters and sorts a pick list by a typed search, tolerating spelling differences between Latin
 * input and kana names. updatePickList drives it: a search with Latin letters becomes a phonetic
 * key, names go through kanaToRomaji and phoneticKey into cached keys, and a weighted edit
 * distance scores each pair. Other searches look for the text inside the name or for the exact id.
 * Hits refer to candidates by index, and the sort functions read per-candidate arrays filled just
 * before sorting. The key cache and the distance rows are shared without a lock, so calls must
 * stay on one thread.
 */
#include "overlay/pick_search.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

// Maps a name to its phonetic keys, the whole name first and then one per word. Pick lists hold
// pointers to these vectors, so an entry must not be erased while a list still uses it.
std::map<std::string, std::vector<std::string>> romajiKeyCache;

namespace {

// One syllable per code point U+30A1..U+30F6.
constexpr const char* kSyllables[86] = {
    "a",  "a",  "i",  "i",  "u",  "u",   "e",  "e",  "o",  "o",  "ka", "ga", "ki", "gi", "ku",
    "gu", "ke", "ge", "ko", "go", "sa",  "za", "shi", "ji", "su", "zu", "se", "ze", "so", "zo",
    "ta", "da", "chi", "ji", "",  "tsu", "zu", "te", "de", "to", "do", "na", "ni", "nu", "ne",
    "no", "ha", "ba", "pa", "hi", "bi",  "pi", "fu", "bu", "pu", "he", "be", "pe", "ho", "bo",
    "po", "ma", "mi", "mu", "me", "mo",  "ya", "ya", "yu", "yu", "yo", "yo", "ra", "ri", "ru",
    "re", "ro", "wa", "wa", "wi", "we",  "wo", "n",  "vu", "ka", "ke"};

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }
// Vowel edits cost 1 and consonant edits 2, so a limit of 1 lets a single vowel differ but no
// consonant.
int32_t weight(char c) { return is_vowel(c) ? 1 : 2; }
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && std::string_view(s).substr(s.size() - tail.size()) == tail;
}

// One rule replaces every occurrence, searching on after what it inserted.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.size() > s.size()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The greatest distance accepted for a key of n letters. Up to three letters the key must appear
// in the word unchanged.
int32_t threshold(size_t n) {
  if (n <= 3) return 0;
  if (n == 4) return 1;
  if (n <= 7) return 2;
  if (n <= 10) return 3;
  return 4;
}

// A query letter that occurs more often than in the word costs at least its weight
// for each extra occurrence, however it is matched: a bound that never changes a
// score, since only distances above the limit are cut short.
struct Query {
  std::string key;
  int32_t limit = 0;
  uint8_t count[26] = {};
  explicit Query(std::string k) : key(std::move(k)), limit(threshold(key.size())) {
    // The index is in range only because phoneticKey returns nothing but a to z; another source of
    // keys would break this.
    for (char c : key) ++count[c - 'a'];
  }
  int32_t distance(std::string_view word) const {
    uint8_t have[26] = {};
    for (char c : word) {
      uint8_t& h = have[c - 'a'];
      if (h < 255) ++h;
    }
    int32_t bound = 0;
    for (int l = 0; l < 26; ++l)
      if (count[l] > have[l]) bound += (count[l] - have[l]) * weight(char('a' + l));
    // For the key "kat" against "mori" the bound is 2 + 1 + 2 = 5, above the limit of 0, so the
    // rows are never computed. The result limit + 1 just means too far.
    if (bound > limit) return limit + 1;
    return editDistanceBounded(key, word, limit);
  }
};

// Needs at least one letter and nothing outside ASCII. Digits alone are not Latin, so "123" goes
// to the id and substring test.
bool is_latin_search(std::string_view s) {
  if (s.empty()) return false;
  bool letter = false;
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
    if (std::isalpha(c)) letter = true;
  }
  return letter;
}

const std::vector<std::string>& keys_of(const std::string& name) {
  auto it = romajiKeyCache.find(name);
  if (it != romajiKeyCache.end()) return it->second;
  std::string r = kanaToRomaji(name);
  std::vector<std::string> keys{phoneticKey(r)};
  size_t i = 0;
  while (i < r.size()) {
    while (i < r.size() && std::isspace(static_cast<unsigned char>(r[i]))) ++i;
    size_t start = i;
    while (i < r.size() && !std::isspace(static_cast<unsigned char>(r[i]))) ++i;
    if (i > start) keys.push_back(phoneticKey(std::string_view(r).substr(start, i - start)));
  }
  // Entries of a std::map do not move when others are added, so the returned reference stays valid
  // as the cache grows.
  return romajiKeyCache.emplace(name, std::move(keys)).first->second;
}

// The score of a Latin search against one name's keys, -1 for no hit.
int32_t latin_score(const Query& q, const std::vector<std::string>& keys) {
  if (keys[0].empty()) return -1;
  int32_t best = -1;
  for (size_t k = 1; k < keys.size(); ++k) {
    const std::string& w = keys[k];
    int32_t s;
    if (w == q.key) {
      // Lower is better: 0 for an equal word, 1 for a word that starts with the key, then 4 * d +
      // 2 for a word at distance d. "karu" against "kari" has d = 1 and scores 6.
      s = 0;
    } else if (w.compare(0, q.key.size(), q.key) == 0) {
      s = 1;
    } else {
      int32_t d = q.distance(w);
      if (d > q.limit) continue;
      s = 4 * d + 2;
    }
    if (best < 0 || s < best) best = s;
  }
  if (best >= 0) return best;
  // The whole name is tried only when no single word is close enough, which catches a search
  // running across a word break. Its 4 * d + 4 ranks it behind a word at the same distance.
  int32_t d = q.distance(keys[0]);
  return d <= q.limit ? 4 * d + 4 : -1;
}

}  // namespace

// Decodes UTF-8 by hand and appends one syllable per kana; small kana rewrite the end of what is
// already there. Any other character becomes a single space, so it separates words.
std::string kanaToRomaji(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  auto space = [&] {
    if (!out.empty() && out.back() != ' ') out += ' ';
  };
  while (i < n) {
    unsigned b = p[i];
    uint32_t cp;
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < n) {
      cp = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < n) {
      // The mask drops the marker bits of the first byte: 0xE3 shifted by 12 is 0xE3000 and leaves
      // 0x3000.
      cp = ((b << 12) & 0xFFFF) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      i += 3;
    } else {
      cp = 0;
      if ((b & 0xF8) == 0xF0) {
        if (i + 4 > n) break;  // a four-byte skip past the end ends the walk
        i += 4;
      } else {
        // A stray or cut-off byte is skipped alone and, with cp at 0, acts as a separator.
        i += 1;
      }
    }
    // Hiragana lie 0x60 below katakana, so U+304B becomes U+30AB, entry 10 of the table, "ka".
    if (cp >= 0x3041 && cp <= 0x3096) cp += 0x60;
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) {
      out += static_cast<char>(std::tolower(static_cast<int>(cp)));
    } else if (cp == 0x30C3 || cp == 0x30FC) {
      // small tsu and the prolonged sound mark add nothing
    } else if (cp >= 0x30A1 && cp <= 0x30F6) {
      std::string_view syl = kSyllables[cp - 0x30A1];
      bool small_vowel = cp == 0x30A1 || cp == 0x30A3 || cp == 0x30A5 || cp == 0x30A7 || cp == 0x30A9;
      bool small_y = cp == 0x30E3 || cp == 0x30E5 || cp == 0x30E7;
      if (small_vowel && !out.empty()) {
        // A lone "u" at the start of a word turns into "w", so "u" and small "i" give "wi". After
        // other syllables the small vowel replaces the last one: "fu" and small "i" give "fi".
        if (out.back() == 'u' && (out.size() == 1 || out[out.size() - 2] == ' '))
          out.back() = 'w';
        else if (is_vowel(out.back()))
          out.pop_back();
        out += syl;
      } else if (small_y && !out.empty()) {
        // These syllables already carry the glide, so "shi" and small "ya" give "sha", while "ki"
        // and small "ya" give "kya".
        if ((out.size() >= 3 && (ends_with(out, "shi") || ends_with(out, "chi"))) || ends_with(out, "ji")) {
          out.pop_back();
          out += syl.substr(1);
        } else {
          if (is_vowel(out.back())) out.pop_back();
          out += syl;
        }
      } else {
        out += syl;
      }
    } else {
      space();
    }
  }
  size_t a = out.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  size_t e = out.find_last_not_of(' ');
  return out.substr(a, e - a + 1);
}

// Folds spellings that sound alike into one key of a to z. "Philip" becomes "firip", and the kana
// name read as "firipu" starts with it, so the search scores 1.
std::string phoneticKey(std::string_view text) {
  std::string s;
  for (unsigned char c : text) {
    int l = std::tolower(c);
    if (l >= 'a' && l <= 'z') s += static_cast<char>(l);
  }
  static constexpr std::string_view kRules[][2] = {
      {"sch", "s"}, {"tch", "C"}, {"ch", "C"}, {"sh", "s"}, {"ph", "f"}, {"th", "s"},
      {"ck", "k"},  {"dj", "z"},  {"dz", "z"}, {"tz", "s"}, {"ts", "s"}, {"nh", "n"}};
  // The order of the rules matters: "sch" and "tch" must go before "ch" and "sh" would take part
  // of them. The capital C marks a "ch" sound, so the pass below does not treat it as a plain c.
  for (const auto& r : kRules) replace_all(s, r[0], r[1]);
  std::string m;
  m.reserve(s.size() + 4);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : ' ';
    char after = i + 2 < s.size() ? s[i + 2] : ' ';
    // The u is silent here, so "Miguel" becomes "miger", with l also turned into r.
    if ((c == 'g' || c == 'q') && next == 'u' && (after == 'e' || after == 'i')) {
      m += c == 'g' ? 'g' : 'k';
      ++i;
      continue;
    }
    switch (c) {
      case 'C': m += 'c'; break;
      case 'h': break;
      // A plain c is s before e, i or y and k elsewhere. An h that is still left was dropped just
      // above.
      case 'c': m += (next == 'e' || next == 'i' || next == 'y') ? 's' : 'k'; break;
      case 'j': m += 'z'; break;
      case 'l': m += 'r'; break;
      case 'q': m += 'k'; break;
      case 'v': m += 'b'; break;
      case 'x': m += "ks"; break;
      case 'y': m += 'i'; break;
      default: m += c;
    }
  }
  std::string out;
  // Runs are collapsed last, after different letters have become equal: "charles" passes through
  // "carres" to "cares".
  for (char c : m)
    if (out.empty() || out.back() != c) out += c;
  return out;
}

namespace {
// Two rows reused across calls: the drawing thread is the only caller.
std::vector<int32_t>& row(int k) {
  static std::vector<int32_t> rows[2];
  return rows[k];
}

// Fills one row per query letter and keeps just two. The query may match any stretch of the word,
// and a negative limit turns the early exit off.
int32_t distance_rows(std::string_view q, std::string_view w, int32_t limit) {
  size_t n = q.size(), m = w.size();
  if (n == 0) return 0;
  std::vector<int32_t>& prev = row(0);
  std::vector<int32_t>& cur = row(1);
  // A first row of zeros makes skipping letters at the start of the word free; the minimum over
  // the last row does the same for its end.
  prev.assign(m + 1, 0);
  cur.resize(m + 1);
  for (size_t i = 1; i <= n; ++i) {
    int32_t wq = weight(q[i - 1]);
    cur[0] = prev[0] + wq;
    int32_t low = cur[0];
    for (size_t j = 1; j <= m; ++j) {
      int32_t ww = weight(w[j - 1]);
      // Exchanging a vowel for a consonant costs the dearer of the two weights, 2.
      int32_t sub = prev[j - 1] + (q[i - 1] == w[j - 1] ? 0 : std::max(wq, ww));
      int32_t v = std::min({sub, cur[j - 1] + ww, prev[j] + wq});
      cur[j] = v;
      low = std::min(low, v);
    }
    // A row's minimum never falls, so once it passes the limit it stays there.
    if (limit >= 0 && low > limit) return limit + 1;
    prev.swap(cur);
  }
  return *std::min_element(prev.begin(), prev.end());
}
}  // namespace

int32_t editDistance(std::string_view query, std::string_view word) { return distance_rows(query, word, -1); }

int32_t editDistanceBounded(std::string_view query, std::string_view word, int32_t limit) {
  return distance_rows(query, word, limit);
}

std::string baseName(const game_text_map& table, int32_t id) {
  auto it = table.find(id);
  // An unknown id throws, so callers must check the table first; updatePickList passes only ids it
  // has already found there.
  if (it == table.end()) throw std::out_of_range("invalid map<K, T> key");
  const std::string& e = it->second;
  size_t cut = std::string::npos;
  // The sizes 8 and 11 are the byte lengths of the two markers in UTF-8; a shorter name cannot
  // contain them. The earlier marker decides the cut.
  if (e.size() >= 8) cut = e.find(" (실존");
  if (e.size() >= 11) cut = std::min(cut, e.find(" (레전드"));
  return cut == std::string::npos ? e : e.substr(0, cut);
}

bool listSortLess(const PickSortContext& ctx, const SearchHit& a, const SearchHit& b) {
  const auto& c = *ctx.candidates;
  int32_t ida = c[a.candidate].id, idb = c[b.candidate].id;
  int64_t d = 0;
  switch (ctx.sortMode) {
    case 1: {
      int r = ctx.base[a.candidate].compare(ctx.base[b.candidate]);
      d = r < 0 ? -1 : r > 0 ? 1 : 0;
      break;
    }
    case 2: d = int64_t(c[a.candidate].country) - c[b.candidate].country; break;
    // Grade and age run from high to low, so an entry without a value, stored as -1, comes last
    // unless reversed.
    case 3: d = int64_t(ctx.grade[b.candidate]) - ctx.grade[a.candidate]; break;
    case 4: d = int64_t(ctx.age[b.candidate]) - ctx.age[a.candidate]; break;
    default: break;
  }
  // Equal entries fall back to the id, which keeps the order fixed. Reversing turns this tie-break
  // around as well.
  if (d == 0) d = int64_t(ida) - idb;
  return ctx.reverse ? d > 0 : d < 0;
}

bool tableSortLess(const PickSortContext& ctx, const SearchHit& a, const SearchHit& b) {
  if (a.score != b.score) return a.score < b.score;
  // At equal scores the shorter base name, counted in bytes, comes first.
  return ctx.base[a.candidate].size() < ctx.base[b.candidate].size();
}

const std::vector<SearchHit>& updatePickList(PickListState& list, const PickListInput& in) {
  bool latin = is_latin_search(in.search);
  std::string key(in.search);
  // The separator keeps the parts from running together, so different inputs cannot give the same
  // text by shifting digits between them.
  key += '\x1F';
  key += std::to_string(in.country);
  key += '\x1F';
  key += std::to_string(in.sortMode);
  if (in.reverse) key += 'r';
  // Nothing is rebuilt while search, country, sort mode and direction stay the same. A built key
  // is never empty, so an empty stored key forces a rebuild.
  if (key == list.pickListKey) return list.hits;
  list.pickListKey = std::move(key);
  list.hits.clear();

  const auto& cands = *in.candidates;
  const auto& table = *in.table;
  // One pointer per candidate, filled when first needed, so later searches skip the lookup by
  // name.
  if (list.keys.size() != cands.size()) list.keys.assign(cands.size(), nullptr);
  std::optional<Query> q;
  if (latin) q.emplace(phoneticKey(in.search));
  const std::string search(in.search);
  for (size_t i = 0; i < cands.size(); ++i) {
    const ListCandidate& c = cands[i];
    auto name = table.find(c.id);
    if (name == table.end()) continue;
    if (in.country >= 0 && c.country != in.country) continue;
    int32_t score = 0;
    if (in.search.empty()) {
      // With no search, no country filter and an idLimit above 900 the list stays empty.
      if (in.country == -1 && in.idLimit > 900) break;
    } else if (latin) {
      // Tested on the folded key, not on the typed text: "aa" folds to "a" and finds nothing.
      if (q->key.size() < 2) continue;
      if (!list.keys[i]) list.keys[i] = &keys_of(name->second);
      score = latin_score(*q, *list.keys[i]);
      if (score < 0) continue;
    } else if (name->second.find(search) == std::string::npos && std::to_string(c.id) != search) {
      continue;
    }
    list.hits.push_back({score, static_cast<int32_t>(i)});
  }

  if (in.sortMode >= 1 && in.sortMode <= 4 || (in.sortMode == 0 && latin)) {
    PickSortContext ctx{&cands, &table, in.sortMode, in.reverse, {}, {}, {}};
    bool names = in.sortMode == 1 || in.sortMode == 0;
    if (names) ctx.base.resize(cands.size());
    if (in.sortMode == 3) ctx.grade.assign(cands.size(), -1);
    if (in.sortMode == 4) ctx.age.assign(cands.size(), -1);
    // The arrays are sized for all candidates, because the sort functions index them by candidate,
    // but only hits are filled in. Computing the values here saves repeating it in every
    // comparison.
    for (const SearchHit& h : list.hits) {
      int32_t id = cands[h.candidate].id;
      if (names) ctx.base[h.candidate] = baseName(table, id);
      if (in.sortMode == 3) ctx.grade[h.candidate] = in.grade ? in.grade(id) : -1;
      if (in.sortMode == 4) ctx.age[h.candidate] = in.age ? in.age(id) : -1;
    }
    if (in.sortMode == 0)
      std::stable_sort(list.hits.begin(), list.hits.end(),
                       [&](const SearchHit& a, const SearchHit& b) { return tableSortLess(ctx, a, b); });
    else
      std::stable_sort(list.hits.begin(), list.hits.end(),
                       [&](const SearchHit& a, const SearchHit& b) { return listSortLess(ctx, a, b); });
  } else if (in.reverse) {
    // Without a sort the hits stand in candidate order, so turning them round is enough.
    std::reverse(list.hits.begin(), list.hits.end());
  }
  return list.hits;
}
