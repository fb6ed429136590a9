// The team colour fit of the cheat thread: rule copies, the colour tests, the
// backtracking assignment, the picked and auto searches, the application through
// setPlayerStyle with its backup file, and the snapshot fields.
#include "game/team_color_fit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "game/cheat_list.h"
#include "game/cheat_thread.h"
#include "game/extra_masters.h"
#include "game/game_edits.h"
#include "game/guest_racy.h"
#include "game/save_sets.h"
#include "game/settings_files.h"
#include "host/fs.h"

// Picks styles and a key skill for the club's lineup so that wanted team colours become active,
// writes them into the player records and reports the outcome. A pass of teamColorFitRun fills
// colorRules and a LineupState from guest memory, lets search choose targets and leave its answer
// in fitResult, then applies that answer player by player. The colour tests read colorRules
// without checking that it is filled, so readColorRules has to succeed first. Settings and style
// backups are shared through cheatSettings, while fitResult lives on between passes so that an
// unchanged lineup needs no new search.
color_rule_tables colorRules;
fit_result_state fitResult;

namespace {
using namespace game_racy;
constexpr uint32_t kColorRecords = 0x008D60A4, kRequirementLists = 0x008D5164, kGroups = 0x00EE1E90;
constexpr uint32_t kStyleDefs = 0x00E12B08, kColorOrder = 0x00E54E70, kComboPtr = 0x008D4C2C;
constexpr uint32_t kClubFlag = 0x00EE1EBC, kClubTeam = 0x00EE6494, kClubData = 0x00EE2934;
constexpr uint32_t kTeamStride = 1420;
constexpr uint32_t kTacticSet = 0x00EE5DB0, kTactics = 0x00EE5C5C, kLineup = 0x00EE597C, kKeySlot = 0x00EE5BA4;
// The requirement number 61, one past the last list (0..60), marks an unused pair in a colour
// record; colorRequirements skips it.
constexpr uint32_t kNoPair = 0x3D;
// Style types preferred per position, first to third choice (0: none).
constexpr uint8_t kPreferred[11][3] = {{14, 15, 0}, {11, 10, 0}, {11, 10, 0}, {12, 13, 0}, {9, 8, 7}, {10, 4, 5},
                                       {10, 4, 5},  {6, 7, 8},   {4, 5, 0},   {4, 5, 0},   {2, 1, 3}};

// The colour records and style entries are raw copies of big-endian guest bytes, so their words
// are put together here whatever the host's byte order.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// The index is not checked; callers test 1..kColorCount first.
const uint8_t* rec(uint32_t c) { return colorRules.records[c]; }
bool locked(uint32_t c) { return rec(c)[3] & 1; }
bool upper_allowed() { return cheatSettings.color.on && cheatSettings.color.upper; }
// The range tests stand first so that locked never indexes the records with a bad number.
bool refused(uint32_t c) { return c < 1 || c > kColorCount || (locked(c) && !upper_allowed()); }
// 0 means that the colour asks for no key skill.
uint32_t key_skill_of(uint32_t c) { return be32(rec(c) + 60); }
// Bytes 44..53 of a record are five inclusive minimum and maximum pairs, one per tactic value:
// value 1 is held against bytes 46 and 47.
bool tactics_fit(const LineupState& l, uint32_t c) {
  for (uint32_t i = 0; i < 5; ++i)
    if (l.tactics[i] < rec(c)[44 + 2 * i] || l.tactics[i] > rec(c)[45 + 2 * i]) return false;
  return true;
}
// A group is a bit mask over positions 0..10, so position 4 needs bit 0x10. The value 11, which
// read_lineup gives to a starter without a usable position, fits no group.
bool in_group(uint32_t g, uint32_t position) {
  return g < 27 && position < 11 && (colorRules.groups[g] >> position & 1);
}

// One backtracking search for both the plain test and the fewest changes.
struct assign_search {
  const LineupState& l;
  const uint32_t *numbers, *groups;
  // Bit j of changedMask says that starter j already got a new style for an earlier target.
  uint32_t count, changedMask;
  bool allowChanges;
  // Stays -1 until some assignment covers all requirements, which is how callers tell "impossible"
  // from "no change needed" (0).
  int32_t best = -1;
  int32_t current[5] = {}, bestAssign[5] = {};
  // Starters taken on the current path, one bit each: a starter can serve only one requirement of
  // a colour.
  uint32_t used = 0;
  // Fills requirement r and recurses to the next; changes counts the style changes on the path so
  // far.
  void run(uint32_t r, int32_t changes) {
    // The count never falls further down a path, so a path that already equals the best cannot
    // improve on it.
    if (best >= 0 && changes >= best) return;
    if (r == count) {
      best = changes;
      std::copy(current, current + 5, bestAssign);
      return;
    }
    // Pass 0 tries starters whose style already meets the requirement, pass 1 those who would need
    // a new one at a cost of 1. Free choices coming first gives a low best early and makes the cut
    // above effective.
    for (int pass = 0; pass < (allowChanges ? 2 : 1); ++pass)
      for (uint32_t j = 0; j < kStarters; ++j) {
        const FitStarter& s = l.starters[j];
        if (!s.present || (used >> j & 1) || !in_group(groups[r], s.position)) continue;
        const bool meets = styleMeetsRequirement(numbers[r], s.style);
        // Pass 1 leaves out starters that pass 0 has covered, and those changed for an earlier
        // target, whose new style must not be overwritten. Such a starter can still serve in pass
        // 0 with the style it has now.
        if (pass == 0 ? !meets : (meets || (changedMask >> j & 1))) continue;
        used |= 1u << j;
        current[r] = int32_t(j);
        run(r + 1, changes + pass);
        // The starter is released for the next candidate; current[r] needs no undo because the
        // next choice overwrites it.
        used &= ~(1u << j);
        // Nothing beats zero changes, so the whole recursion unwinds.
        if (best == 0) return;
      }
  }
};

// The replacement style for a starter: the best-scored entry of the list.
uint32_t replacement(const FitStarter& s, uint32_t n) {
  uint32_t best = 0;
  int32_t bestScore = -1;
  // ~0u stands for "no known type" when the own style is outside the 1..66 that the type table
  // covers.
  const uint32_t ownType = s.ownStyle >= 1 && s.ownStyle <= 66 ? colorRules.styleType[s.ownStyle] : ~0u;
  for (uint32_t k = 0; k < 16; ++k) {
    const uint32_t w = colorRules.lists[n][k];
    if (w < 1 || w > 66) continue;
    const uint32_t type = colorRules.styleType[w];
    // Grade outweighs everything else: a step is worth 10, while keeping the own type (5) and the
    // position's first choice (3) add at most 8. Grade 2 with both gives 28 and still loses to a
    // plain grade 3 with 30.
    int32_t score = 10 * int32_t(std::min<uint32_t>(colorRules.styleGrade[w], 3)) + (type == ownType ? 5 : 0);
    for (uint32_t p = 0; p < 3 && s.position < 11; ++p)
      if (kPreferred[s.position][p] && type == kPreferred[s.position][p]) score += 3 - int32_t(p);
    // A strict comparison, so the earlier list entry wins a tie.
    if (score > bestScore) {
      bestScore = score;
      best = w;
    }
  }
  // 0 when the list holds no style in 1..66.
  return best;
}

// Status 0 means achieved, so the zeros are counted.
uint32_t achieved(const uint8_t* status, uint32_t n) {
  return uint32_t(std::count(status, status + n, 0));
}

// Tries the orders of n targets on copies; keeps the most achieved, then the fewest
// changes; stops at all achieved.
constexpr uint8_t kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
// The order matters because each target settles styles, and perhaps the key skill, that later
// targets may not change. On return order[i] and status[i] belong together; both follow the order
// that won, not the caller's.
uint32_t try_orders(const LineupState& l, const uint32_t* targets, uint32_t n, uint32_t order[3], LineupState& out,
                    uint8_t status[3], int32_t& changes) {
  const uint32_t orders = n == 3 ? 6 : n == 2 ? 2 : 1;
  const uint8_t two[2][3] = {{0, 1, 2}, {1, 0, 2}};
  int32_t bestAchieved = -1;
  for (uint32_t o = 0; o < orders; ++o) {
    // Two targets need their own table: the second row of kOrders begins 0, 2 and would pick a
    // third target that was not asked for.
    const uint8_t* ord = n == 2 ? two[o] : kOrders[o];
    uint32_t t[3] = {};
    for (uint32_t i = 0; i < n; ++i) t[i] = targets[ord[i]];
    LineupState copy = l;
    uint8_t st[3] = {};
    const int32_t ch = teamColorFit(copy, t, n, st);
    const int32_t a = int32_t(achieved(st, n));
    // The first order always wins against -1, so changes is compared only after it has been set
    // here.
    if (a > bestAchieved || (a == bestAchieved && ch < changes)) {
      bestAchieved = a;
      changes = ch;
      out = copy;
      std::copy(t, t + 3, order);
      std::copy(st, st + 3, status);
    }
    if (uint32_t(a) == n) break;
  }
  return uint32_t(std::max(bestAchieved, 0));
}

uint32_t level_sum(const LineupState& l, uint32_t colors[3], uint32_t levels[3]) {
  return teamColorTargets(l, colors, levels);
}
// 0 marks an empty place in these sets, so it never counts as a member.
bool among(const uint32_t* set, uint32_t c) { return c && (set[0] == c || set[1] == c || set[2] == c); }

// Fingerprint of the search's inputs.
uint32_t fingerprint(const LineupState& l) {
  // Hashes the players' own styles and own key skill, not the current ones: applying a fit alters
  // the current ones, and hashing them would make the fit's own writes look like a new lineup.
  uint32_t h = 0x811C9DC5u;
  for (const FitStarter& s : l.starters)
    for (uint32_t w : {s.playerId, s.ownStyle, s.position, s.policyA, s.policyB, uint32_t(s.present)})
      fingerprintWord(h, w);
  for (uint8_t t : l.tactics) fingerprintWord(h, t);
  fingerprintWord(h, l.keyPlayerId);
  fingerprintWord(h, l.ownKeySkill);
  const team_color_settings& c = cheatSettings.color;
  for (uint32_t w : {uint32_t(c.on), uint32_t(c.mode), uint32_t(c.upper), c.colors[0], c.colors[1], c.colors[2],
                     c.level})
    fingerprintWord(h, w);
  return h;
}

// The club's team base offset and whether the club data can be read.
bool club_team(uint32_t* team) {
  // The club data range spans the tactic, lineup and key slot addresses that read_lineup forms, as
  // long as the bounds on the last line hold.
  if (!readable(kClubData, 15204) || !readable(kClubFlag, 4) || !readable(kClubTeam, 4)) return false;
  if (get32(kClubFlag) == 0) return false;
  *team = get32(kClubTeam);
  // Team 0 or 1 and tactic set 0..2 keep those computed addresses inside the checked range.
  return *team <= 1 && get8(kTacticSet + kTeamStride * *team) <= 2;
}

// The pointer leads into the table itself, so it must not be kept across a change of the table;
// drop_departed moves entries.
const TeamColorBackup* backup_of(uint32_t id) {
  for (int32_t i = 0; i < cheatSettings.backupCount; ++i)
    if (cheatSettings.backups[i].playerId == id) return &cheatSettings.backups[i];
  return nullptr;
}

// The style entry that is the player's own: the backup's when it is for the slot in use.
void own_entry(uint32_t record, uint8_t entry[kStyleEntrySize]) {
  const uint8_t inUse = get8(record + 0x10A);
  // A slot byte above 4 falls back to entry 0, the same rule current_style uses.
  const uint32_t slot = inUse < 5 ? inUse : 0;
  const TeamColorBackup* b = backup_of(get32(record));
  // A backup taken for another slot says nothing about this one. With a backup for slot 2 and slot
  // 0 in use, the record's entry 0 is still the player's own.
  if (b && b->slot == slot) {
    std::memcpy(entry, b->own, kStyleEntrySize);
    return;
  }
  get_bytes(record + 0x10C + kStyleEntrySize * slot, entry, kStyleEntrySize);
}
// Reads what the record holds now, including a style the fit wrote; at is 0 for the style word and
// 4 for the key skill.
uint32_t current_style(uint32_t record, uint32_t at) {
  const uint32_t s = get8(record + 0x10A);
  return get32(record + 0x10C + kStyleEntrySize * (s < 5 ? s : 0) + at);
}

// The lineup as guest memory holds it; the count of present starters.
uint32_t read_lineup(uint32_t team, LineupState& l) {
  // Zeroing leaves every starter not present and the key record 0, which is how the tests
  // recognise gaps.
  std::memset(&l, 0, sizeof l);
  uint32_t present = 0;
  const uint32_t base = kTeamStride * team;
  const uint32_t set = get8(kTacticSet + base);
  for (uint32_t i = 0; i < 5; ++i) l.tactics[i] = get8(kTactics + base + 144 * set + i);
  for (uint32_t j = 0; j < kStarters; ++j) {
    FitStarter& s = l.starters[j];
    s.position = 11;
    const uint32_t slot = get32(kLineup + base + 4 * j);
    // Slots run 0..22; a larger number leaves the starter absent.
    if (slot > 22) continue;
    const uint32_t r = kClubSlotsAddr + kPlayerRecordSize * slot;
    const uint32_t id = get32(r);
    if (!playerIdValid(id)) continue;
    uint8_t own[kStyleEntrySize];
    own_entry(r, own);
    // The division spreads a 16-bit policy over 0..4: 13107 gives 0, 13108 gives 1 and 65535 gives
    // 4. Positions above 10 are capped to 11, which fits no group.
    s = {r, id, current_style(r, 0), be32(own), true, std::min<uint32_t>(get32(r + 8), 11),
         uint32_t(get16(r + 0xE4) / 13108), uint32_t(get16(r + 0xE6) / 13108)};
    ++present;
  }
  const uint32_t keySlot = get32(kKeySlot + base);
  // Without a valid key player keyRecord stays 0, and teamColorFit then refuses targets that need
  // a key skill.
  if (keySlot <= 22) {
    const uint32_t r = kClubSlotsAddr + kPlayerRecordSize * keySlot;
    if (playerIdValid(get32(r))) {
      uint8_t own[kStyleEntrySize];
      own_entry(r, own);
      l.keyRecord = r;
      l.keyPlayerId = get32(r);
      l.keySkill = current_style(r, 4);
      l.ownKeySkill = be32(own + 4);
    }
  }
  return present;
}

// Works on its by-value copy, so the caller's lineup keeps its current styles. The result shows
// which colours the players reach by themselves.
LineupState with_own_styles(LineupState l) {
  for (FitStarter& s : l.starters) s.style = s.ownStyle;
  l.keySkill = l.ownKeySkill;
  return l;
}

void search(const LineupState& l) {
  const team_color_settings& set = cheatSettings.color;
  fit_result_state& r = fitResult;
  r.active = true;
  std::memset(r.status, 0, sizeof r.status);
  uint32_t targets[3] = {}, n = 0;
  const LineupState own = with_own_styles(l);
  uint32_t ownColors[3], ownLevels[3];
  const uint32_t ownSum = level_sum(own, ownColors, ownLevels);
  if (set.mode == 1) {
    // Empty and repeated picks are dropped: 12, 0, 12 becomes the single target 12.
    for (uint32_t c : set.colors)
      if (c && !among(targets, c)) targets[n++] = c;
  } else {
    uint32_t cands[kColorCount], nc = 0;
    for (uint32_t c = 1; c <= kColorCount; ++c) {
      uint32_t nums[5], groups[5];
      // Leaves only colours that styles and the key skill alone can bring about. Colours with a
      // policy count (byte 58) are left out altogether, and tactics that do not fit rule a colour
      // out because the fit never changes tactics.
      if ((locked(c) && !upper_allowed()) || be32(rec(c) + 64) != 0 || rec(c)[58] != 0 ||
          colorRequirements(c, nums, groups) == 0 || !tactics_fit(l, c))
        continue;
      cands[nc++] = c;
    }
    // What the own styles reach without any change; a candidate has to score strictly more to be
    // chosen.
    const int64_t baseline = 10000 * int64_t(ownSum) + 100 * int64_t(std::count_if(ownColors, ownColors + 3,
                                                                                    [](uint32_t c) { return c; }));
    int64_t best = baseline;
    // Levels come first, then keeping own colours, then few changes. Level sum 5 with two own
    // colours kept and 3 changes gives 50000 + 200 - 3 = 50197, which loses to an own lineup of
    // the same sum and colours at 50200.
    auto score = [&](const LineupState& res, int32_t changes) {
      uint32_t cs[3], lv[3];
      // Scores the colours that are really active on the result, which may differ from the targets
      // asked for.
      const uint32_t sum = level_sum(res, cs, lv);
      int64_t s = 10000 * int64_t(sum) - changes;
      for (uint32_t c : cs)
        if (among(ownColors, c)) s += 100;
      return s;
    };
    auto consider = [&](const uint32_t* t, uint32_t k, const LineupState& res, int32_t changes) {
      const int64_t s = score(res, changes);
      if (s <= best) return;
      best = s;
      n = k;
      std::copy(t, t + 3, targets);
    };
    // Starting ib at ia makes the first round of the inner loop the single colour; after it come
    // the pairs, and each pair is extended to triples.
    for (uint32_t ia = 0; ia < nc; ++ia)
      for (uint32_t ib = ia; ib < nc; ++ib) {
        const uint32_t t[3] = {cands[ia], ib == ia ? 0 : cands[ib], 0};
        const uint32_t k = ib == ia ? 1 : 2;
        LineupState res;
        uint32_t order[3];
        uint8_t st[3];
        int32_t ch = 0;
        // A set counts only when all its colours were achieved; a partial success is not scored.
        if (teamColorAssign(l, t, k, order, res, st, ch) == k) consider(t, k, res, ch);
        if (k == 1) continue;
        // Triples are tried even when their pair failed, each in up to six orders. This is the
        // costly part that the fingerprint check in teamColorFitRun avoids repeating.
        for (uint32_t ic = ib + 1; ic < nc; ++ic) {
          const uint32_t t3[3] = {cands[ia], cands[ib], cands[ic]};
          if (try_orders(l, t3, 3, order, res, st, ch) == 3) consider(t3, 3, res, ch);
        }
      }
  }
  LineupState result = l;
  int32_t changes = 0;
  uint32_t order[3] = {};
  if (n) {
    // Runs the winning targets once more, because consider keeps only their numbers and not the
    // lineup or the statuses.
    teamColorAssign(l, targets, n, order, result, r.status, changes);
    uint32_t rc[3], rl[3];
    level_sum(result, rc, rl);
    for (uint32_t i = 0; i < n; ++i) {
      if (r.status[i] != 0) continue;
      // A target the fit counted as met is tested again on the finished lineup, where a later
      // target, the tactics or the policies may still break it. Status 6 means that its conditions
      // hold but it is not among the three active colours, for instance because three others stand
      // earlier in the rule order.
      const uint32_t s = colorStatus(result, order[i]);
      r.status[i] = uint8_t(s ? s : among(rc, order[i]) ? 0 : 6);
    }
  }
  for (uint32_t j = 0; j < kStarters; ++j) {
    r.styles[j] = result.starters[j].style;
    r.playerIds[j] = result.starters[j].playerId;
  }
  r.keyPlayerId = l.keyPlayerId;
  // 0 tells the application step that there is no key skill to write.
  r.keySkill = result.keySkill != l.ownKeySkill ? result.keySkill : 0;
  std::copy(order, order + 3, r.targets);
  r.targetCount = n;
  r.fingerprint = fingerprint(l);
  uint32_t rc[3], rl[3];
  level_sum(result, rc, rl);
  std::fprintf(stderr,
               "[cheats] team color fit (%s): colors %u %u %u (states %u %u %u), %d styles changed -> %u Lv%u, %u "
               "Lv%u, %u Lv%u (the players' own: %u Lv%u, %u Lv%u, %u Lv%u)\n",
               set.mode == 1 ? "picked" : "auto", order[0], order[1], order[2], r.status[0], r.status[1], r.status[2],
               changes, rc[0], rl[0], rc[1], rl[1], rc[2], rl[2], ownColors[0], ownLevels[0], ownColors[1],
               ownLevels[1], ownColors[2], ownLevels[2]);
}

// The snapshot block takes little-endian words, unlike the guest's records: 0x01020304 is stored
// as 04 03 02 01.
void put_le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Three words from colorsAt and three single bytes from levelsAt; with 28 and 40 the words fill
// 28..39 and the levels 40..42.
void put_colors(uint8_t* work, uint32_t colorsAt, uint32_t levelsAt, const uint32_t* colors, const uint32_t* levels) {
  for (int i = 0; i < 3; ++i) {
    put_le(work + colorsAt + 4 * i, colors[i]);
    work[levelsAt + i] = uint8_t(levels[i]);
  }
}

// Drops the backup entries of players in none of the club slots; true when any went.
bool drop_departed(const uint32_t ids[kClubSlots]) {
  bool dropped = false;
  cheat_settings_tables& s = cheatSettings;
  for (int32_t i = 0; i < s.backupCount;) {
    if (std::find(ids, ids + kClubSlots, s.backups[i].playerId) != ids + kClubSlots) {
      ++i;
      continue;
    }
    // The last entry fills the gap and i stays put, so the moved entry is tested next. The table's
    // order is not kept.
    s.backups[i] = s.backups[--s.backupCount];
    dropped = true;
  }
  return dropped;
}
}  // namespace

bool readColorRules() {
  color_rule_tables& t = colorRules;
  // All fixed blocks are checked before anything is copied, so a failed reading leaves the
  // previous rules whole.
  if (!readable(kColorRecords, 5396) || !readable(kColorOrder, 284) || !readable(kRequirementLists, 3904) ||
      !readable(kGroups, 108) || !readable(kStyleDefs, 4020) || !readable(kComboPtr, 4))
    return false;
  const uint32_t head = get32(kComboPtr);
  // The combination table is reached through a header of count and pointer. The loop below relies
  // on exactly 109 entries of 16 bytes, which is the 1744 checked next.
  if (!readable(head, 8) || get32(head) != 109) return false;
  const uint32_t table = get32(head + 4);
  if (!readable(table, 1744)) return false;
  get_bytes(kColorRecords, t.records, sizeof t.records);
  for (uint32_t n = 0; n < 61; ++n)
    for (uint32_t k = 0; k < 16; ++k) t.lists[n][k] = get32(kRequirementLists + 64 * n + 4 * k);
  // The mask is the low half of a big-endian word, hence the offset of 2.
  for (uint32_t g = 0; g < 27; ++g) t.groups[g] = get16(kGroups + 4 * g + 2);
  // Styles count from 1, so index 0 is not filled.
  for (uint32_t w = 1; w <= 66; ++w) {
    t.styleType[w] = get32(kStyleDefs + 60 * w + 4);
    t.styleGrade[w] = get32(kStyleDefs + 60 * w + 8);
  }
  for (uint32_t i = 0; i < 71; ++i) t.order[i] = get32(kColorOrder + 4 * i);
  for (uint32_t i = 0; i < 109; ++i) {
    const uint32_t e = table + 16 * i;
    t.combos[i] = {get32(e), get32(e + 4), get32(e + 8), get8(e + 12)};
  }
  return true;
}

// Packs the used pairs at the front and returns their count; entries past the count stay unset.
// Pair i has its number at 4 + 8 * i and its group at 8 + 8 * i.
uint32_t colorRequirements(uint32_t c, uint32_t numbers[5], uint32_t groups[5]) {
  if (c < 1 || c > kColorCount) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    const uint32_t num = be32(rec(c) + 4 + 8 * i);
    if (num == kNoPair) continue;
    numbers[n] = num;
    groups[n++] = be32(rec(c) + 8 + 8 * i);
  }
  return n;
}

bool styleMeetsRequirement(uint32_t n, uint32_t style) {
  // 60 is the last list, and style 0 (none) would otherwise match a zero entry in a list.
  if (n > 60 || style == 0) return false;
  const uint32_t* list = colorRules.lists[n];
  return std::find(list, list + 16, style) != list + 16;
}

// Each requirement needs a starter of its own, so one player who meets two of them is not enough.
// Without changes allowed the search ends at 0 or -1.
bool requirementsMet(const LineupState& l, const uint32_t* numbers, const uint32_t* groups, uint32_t count) {
  assign_search s{l, numbers, groups, count, 0, false};
  s.run(0, 0);
  return s.best == 0;
}

// Returns the number of style changes, or -1 with assignment untouched. Only the first count
// entries of assignment have a meaning.
int32_t minChangeAssignment(const LineupState& l, const uint32_t* numbers, const uint32_t* groups, uint32_t count,
                            uint32_t changedMask, int32_t assignment[5]) {
  assign_search s{l, numbers, groups, count, changedMask, true};
  s.run(0, 0);
  if (s.best >= 0) std::copy(s.bestAssign, s.bestAssign + 5, assignment);
  return s.best;
}

uint32_t colorStatus(const LineupState& l, uint32_t c) {
  // The tests run in a fixed order and the first failure gives the status; this one also guards
  // the record reads that follow.
  if (c < 1 || c > kColorCount || (locked(c) && !upper_allowed()) || be32(rec(c) + 64) != 0) return 5;
  uint32_t nums[5], groups[5];
  const uint32_t n = colorRequirements(c, nums, groups);
  if (n && !requirementsMet(l, nums, groups, n)) return 1;
  if (!tactics_fit(l, c)) return 2;
  const uint8_t* r = rec(c);
  uint32_t within = 0;
  for (const FitStarter& s : l.starters)
    if (s.present && s.policyA >= r[54] && s.policyA <= r[55] && s.policyB >= r[56] && s.policyB <= r[57]) ++within;
  if (within < r[58]) return 3;
  const uint32_t k = key_skill_of(c);
  if (k && l.keySkill != k) return 4;
  return 0;
}

uint32_t teamColorTargets(const LineupState& l, uint32_t colors[3], uint32_t levels[3]) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < 3; ++i) colors[i] = levels[i] = 0;
  // The rule order decides precedence: the first three colours whose conditions hold are taken,
  // and later ones are ignored even if they hold too.
  for (uint32_t i = 0; i < 71 && n < 3; ++i) {
    const uint32_t c = colorRules.order[i];
    if (c >= 1 && c <= kColorCount && colorStatus(l, c) == 0) {
      colors[n] = c;
      levels[n++] = 1;
    }
  }
  for (const color_rule_tables::combo& e : colorRules.combos) {
    const uint32_t ids[3] = {e.a, e.b, e.c};
    uint32_t k = 0;
    // An unused id (0) counts as matched, so a combination of two colours needs only those two.
    for (uint32_t id : ids) k += id == 0 || among(colors, id);
    if (k != 3) continue;
    for (uint32_t t = 0; t < n; ++t)
      for (uint32_t id : ids)
        if (id == colors[t]) levels[t] += e.bonus;
  }
  uint32_t sum = 0;
  // Level 1 plus bonuses of 1 and 2 would be 4 and is cut to 3, so the sum is at most 9.
  for (uint32_t t = 0; t < 3; ++t) sum += levels[t] = std::min<uint32_t>(levels[t], 3);
  return sum;
}

// Changes l in place, target by target. A target that fails leaves l as the earlier ones made it,
// and the next is still tried.
int32_t teamColorFit(LineupState& l, const uint32_t* targets, uint32_t n, uint8_t status[3]) {
  uint32_t changedMask = 0, keySet = 0;
  int32_t changes = 0;
  for (uint32_t i = 0; i < n && i < 3; ++i) {
    const uint32_t c = targets[i];
    status[i] = 0;
    if (refused(c)) {
      status[i] = 5;
      continue;
    }
    const uint32_t k = key_skill_of(c);
    // There is one key player, so two targets asking for different key skills cannot both be met.
    // Testing this before the assignment keeps a failing target from changing styles.
    if (k && (!l.keyRecord || (keySet && keySet != k))) {
      status[i] = 4;
      continue;
    }
    uint32_t nums[5], groups[5];
    const uint32_t count = colorRequirements(c, nums, groups);
    if (count) {
      int32_t assign[5];
      if (minChangeAssignment(l, nums, groups, count, changedMask, assign) < 0) {
        status[i] = 1;
        continue;
      }
      for (uint32_t q = 0; q < count; ++q) {
        FitStarter& s = l.starters[assign[q]];
        // A starter who already meets the requirement keeps the style and stays unmarked, so a
        // later target may still change it.
        if (styleMeetsRequirement(nums[q], s.style)) continue;
        s.style = replacement(s, nums[q]);
        ++changes;
        changedMask |= 1u << assign[q];
      }
    }
    if (k) {
      l.keySkill = k;
      keySet = k;
    }
  }
  // The other conditions (tactics, policies, the key skill on the result) are the
  // search's later step: inside the fit a target not refused counts as met.
  return changes;
}

// Leaves l alone: each order works on a copy, and result receives the best one. Read status[i]
// with order[i], not with targets[i].
uint32_t teamColorAssign(const LineupState& l, const uint32_t* targets, uint32_t n, uint32_t order[3],
                         LineupState& result, uint8_t status[3], int32_t& changes) {
  changes = 0;
  return try_orders(l, targets, n, order, result, status, changes);
}

bool writeTeamColorBackup() {
  const std::string path = saveSetDir("teamcolor_backup.txt");
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // Points into path, which therefore has to outlive every use of name.
  const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  host_fd d;
  if (host_fs_open_root(dir.c_str(), true, &d) != host_fs_status::ok) return false;
  const cheat_settings_tables& s = cheatSettings;
  // No backups means no file, which readers take as an empty table; a file that was not there
  // counts as success.
  if (s.backupCount == 0) {
    const host_fs_status st = host_fs_unlink(d, name);
    return st == host_fs_status::ok || st == host_fs_status::not_found;
  }
  std::string text;
  char b[8];
  for (int32_t i = 0; i < s.backupCount; ++i) {
    const TeamColorBackup& e = s.backups[i];
    text += std::to_string(e.playerId) + "\t" + std::to_string(e.slot) + "\t";
    // Each block becomes 96 hex digits. The pointer comparison below puts a tab after the own
    // block and ends the line after the fitted one.
    for (const uint8_t* block : {e.own, e.fitted}) {
      for (uint32_t k = 0; k < kStyleEntrySize; ++k) {
        std::snprintf(b, sizeof b, "%02X", block[k]);
        text += b;
      }
      text += block == e.own ? "\t" : "\n";
    }
  }
  return host_fs_replace(d, name, 0, text.data(), text.size(), false) == host_fs_status::ok;
}

void teamColorFitRun(uint8_t* work) {
  const team_color_settings& set = cheatSettings.color;
  uint32_t team = 0;
  // On each early return work stays as the caller passed it. The rules are read last but before
  // the first colour test.
  if (!readable(kClubSlotsAddr, kClubSlots * kPlayerRecordSize) || !clubPresent() || !club_team(&team) ||
      !readColorRules())
    return;
  LineupState l;
  // With fewer than 7 starters present the pass does nothing, neither applying nor restoring.
  if (read_lineup(team, l) < 7) return;
  uint32_t ids[kClubSlots];
  for (uint32_t k = 0; k < kClubSlots; ++k) ids[k] = get32(kClubSlotsAddr + kPlayerRecordSize * k);
  const LineupState own = with_own_styles(l);
  uint32_t ownColors[3], ownLevels[3], curColors[3], curLevels[3];
  level_sum(own, ownColors, ownLevels);
  std::copy(ownColors, ownColors + 3, curColors);
  std::copy(ownLevels, ownLevels + 3, curLevels);
  uint32_t changedCount = 0;
  // A new save set brings its own backup table: the search runs again for it.
  const int32_t generation = saveSetLabel(nullptr, 0, nullptr, 0);
  if (generation != fitResult.setGeneration) {
    fitResult.setGeneration = generation;
    fitResult.fingerprint = 0;
  }
  if (set.on) {
    // Only the search depends on the fingerprint; the loop below applies the stored answer on
    // every pass.
    if (!fitResult.active || fitResult.fingerprint != fingerprint(l)) search(l);
    bool wrote = false;
    for (uint32_t k = 0; k < kClubSlots; ++k) {
      const uint32_t r = kClubSlotsAddr + kPlayerRecordSize * k;
      if (!playerIdValid(ids[k])) continue;
      uint32_t style = 0, key = 0, own = 0;
      for (uint32_t j = 0; j < kStarters; ++j) {
        const FitStarter& s = l.starters[j];
        // The id comparison keeps a stored style from going to another player who now stands in
        // that lineup place.
        if (s.present && s.record == r && fitResult.playerIds[j] == ids[k] && fitResult.styles[j] != s.ownStyle) {
          style = fitResult.styles[j];
          own = s.ownStyle;
        }
      }
      if (l.keyRecord == r && l.keyPlayerId == fitResult.keyPlayerId) key = fitResult.keySkill;
      // A player with a backup but no wanted change is still passed on with zeros, the same call
      // that gives styles back when the fit is off.
      if (!style && !key && !backup_of(ids[k])) continue;
      // |= evaluates the call every time; a short-circuiting || would skip the remaining players
      // after the first write.
      wrote |= setPlayerStyle(r, style, key);
      // The list has room for 12 entries of 12 bytes, 84..227, right before the key fields at 228.
      // Further changes are applied but not listed or counted.
      if (style && changedCount < 12) {
        uint8_t* e = work + 84 + 12 * changedCount++;
        put_le(e, ids[k]);
        put_le(e + 4, own);
        put_le(e + 8, style);
      }
    }
    // Runs after the loop has made its changes, so the file written next holds only players still
    // in the club slots.
    wrote |= drop_departed(ids);
    if (wrote) {
      writeTeamColorBackup();
      codeSwitches.used[30].fetch_add(1, std::memory_order_relaxed);
    }
    LineupState now;
    // Reads the lineup again so that the reported colours come from what guest memory holds after
    // the writes.
    read_lineup(team, now);
    level_sum(now, curColors, curLevels);
  } else if (cheatSettings.backupCount || fitResult.active) {
    bool restored = false;
    for (uint32_t k = 0; k < kClubSlots; ++k)
      if (backup_of(ids[k])) restored |= setPlayerStyle(kClubSlotsAddr + kPlayerRecordSize * k, 0, 0);
    restored |= drop_departed(ids);
    if (restored) {
      writeTeamColorBackup();
      std::fprintf(stderr, "[cheats] team color fit off: the players' own styles are back\n");
    }
    // Forgetting the result makes the next switch-on search afresh and lets the target fields
    // below read as 0.
    fitResult.active = false;
    fitResult.fingerprint = 0;
  }
  put_le(work + 24, 1);
  put_colors(work, 28, 40, curColors, curLevels);
  put_colors(work, 44, 56, ownColors, ownLevels);
  for (uint32_t i = 0; i < 3; ++i) {
    put_le(work + 60 + 4 * i, fitResult.active ? fitResult.targets[i] : 0);
    work[72 + i] = fitResult.active ? fitResult.status[i] : 0;
  }
  put_le(work + 76, fitResult.active ? fitResult.targetCount : 0);
  put_le(work + 80, changedCount);
  const bool key = fitResult.active && fitResult.keySkill != 0;
  put_le(work + 228, key ? fitResult.keyPlayerId : 0);
  put_le(work + 232, key ? fitResult.keySkill : 0);
  std::memcpy(work + 236, l.tactics, 5);
  for (uint32_t c = 1; c <= kColorCount; ++c) {
    // The five tactic ranges of colour c go to 241 + 10 * c, so colour 1 fills 251..260.
    std::memcpy(work + 241 + 10 * c, rec(c) + 44, 10);
    // The lock flags are written only while locked colours are not allowed; otherwise these bytes
    // stay as the caller passed them.
    if (!set.on || !set.upper) work[952 + c - 1] = locked(c) ? 1 : 0;
  }
}

void team_color_fit_install() { teamColorFitPass = teamColorFitRun; }

// Clears the fingerprint and the active flag too, so the next pass with the fit on searches again
// and one with it off has no old result to report.
void team_color_fit_reset() {
  fitResult = {};
  std::memset(&colorRules, 0, sizeof colorRules);
}
