// The code-switch patch points: values changed at the moment the game computes
// them, while the cheat list's switch codes have the switch on. Every guest range
// is tested before it is touched; a failed test ends the member silently.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/guest_mem.h"
#include "core/tsan_racy.h"
#include "game/cheat_list.h"
#include "game/cheat_thread.h"
#include "game/code_switches.h"
#include "game/extra_masters.h"
#include "game/game_services.h"
#include "game/guest_racy.h"
#include "game/patch_points.h"
#include "game/settings_files.h"

// Changes guest registers and guest memory at the patch points while the matching switch is on,
// and counts each use. A patch function takes its inputs from the context's registers, tests the
// switch and writes the result back; where the work spans several steps or sites, the first leaves
// its finding in codeSwitchState for the next. The three factor patches share record_of and
// player_factor, so a row in players.txt goes before the switch's own value. patchKickOffTeam
// fills kickOffTeam, which the match patches consult through user_match_team. Super play is armed
// elsewhere, used up by patchSuperPlay and reported by superPlayNotice.
int32_t kickOffTeam[2] = {-1, -1};
code_switch_state codeSwitchState;

namespace {
using namespace game_racy;
constexpr uint32_t kUserClubAddr = 0x00EE28AC, kUserTeamEntry = 0x00EE2934;
constexpr uint32_t kYouthAddr = 0x00EE86E0, kYouthCount = 15;
constexpr uint32_t kEngineClub[2] = {0x00F8F158, 0x00F9351C};
constexpr uint32_t kSpecialSlots = 0x00EE83A8, kHizoSlots = 0x00EE83CC, kSlotsSize = 132;
constexpr uint32_t kReports = 0x00EEB724, kReportsSize = 192;
constexpr uint32_t kHizoReports24 = 0x00EEB76C, kHizoReports16 = 0x00EEB7B4;
constexpr uint32_t kSpecialCourses = 0x00E18A50;
constexpr uint32_t kHizoCourses[2] = {0x00E154A8, 0x00E17238};
constexpr uint32_t kEditField = 0x8A8;
constexpr uint32_t kAttendance = 0x00F99254;
constexpr uint32_t kAbilityTablePtr = 0x008D4CEC;

// A weeks factor of 1 is neutral, since patchSpecialFactor multiplies only by factors above 1.
code_switch_state initial_state() {
  code_switch_state s{};
  s.lastEditGeneration = -1;
  for (uint32_t& f : s.slotWeeksFactor) f = 1;
  return s;
}

bool on(int n) { return codeSwitches.on[n].load(std::memory_order_acquire) != 0; }
uint32_t value(int n) { return codeSwitches.value[n].load(std::memory_order_relaxed); }
void count(int n) { codeSwitches.used[n].fetch_add(1, std::memory_order_relaxed); }
// Keeps the low 32 bits, the width of a guest address; signed uses cast the result themselves.
uint32_t reg(const ppu_context* c, int r) { return uint32_t(c->gpr[r]); }
// Results are left as li leaves them: sign-extended from 32 bits.
void set_reg(ppu_context* c, int r, uint32_t v) { c->gpr[r] = uint64_t(int64_t(int32_t(v))); }

// Club id 256 counts as the user's even when the club word cannot be read.
bool user_club(uint32_t w) { return w == 256 || (readable(kUserClubAddr, 4) && w == get32(kUserClubAddr)); }

// A match team belongs to the user by its kick-off entry or, while that is not
// known, by its engine team club word.
bool user_match_team(uint32_t t) {
  // The number indexes two-element arrays and can be computed from guest data, so anything above 1
  // is refused first.
  if (t > 1) return false;
  // Both 0 and 1 are final answers here; only -1 goes on to the engine's club word.
  if (kickOffTeam[t] >= 0) return kickOffTeam[t] == 1;
  if (!readable(kEngineClub[t], 4)) return false;
  const uint32_t w = get32(kEngineClub[t]);
  return w != 0 && user_club(w);
}

// The start of the club or youth record that holds addr (0: none).
uint32_t record_of(uint32_t addr) {
  // Rounds an address down to its record: one that lies 5 bytes into the second club record gives
  // the start of that second record.
  struct table {
    uint32_t start, count;
  };
  for (const table& t : {table{kClubSlotsAddr, kClubSlots}, table{kYouthAddr, kYouthCount}})
    if (addr >= t.start && addr < t.start + t.count * kPlayerRecordSize)
      return addr - (addr - t.start) % kPlayerRecordSize;
  return 0;
}

// A player's factor from players.txt: the first row of the id whose wanted factor
// (or its fall-back, the first one preferred) is non-zero; 0 when none.
enum factor_kind { kT, kS, kA, kP, kH };
// The array order must match factor_kind, because the enum value is used as the index.
uint32_t field(const PlayerFactorRow& r, factor_kind k) {
  const uint8_t v[] = {r.t, r.s, r.a, r.p, r.h};
  return v[k];
}
uint32_t player_factor(uint32_t addr, factor_kind want, factor_kind fallback) {
  const uint32_t rec = record_of(addr);
  if (!rec || !readable(rec, 4)) return 0;
  const uint32_t id = get32(rec);
  // The table index is taken once, so the whole search stays in one table even if inUse changes
  // meanwhile.
  const int32_t t = playerFactors.inUse.load(std::memory_order_acquire);
  const int32_t n = playerFactors.count[t].load(std::memory_order_acquire);
  for (int32_t i = 0; i < n; ++i) {
    const PlayerFactorRow& r = playerFactors.rows[t][i];
    if (r.playerId != id) continue;
    // With want kH = 0 and fallback kS = 3 the result is 3. A row with both at 0 does not end the
    // search; a later row of the same id may still supply a factor.
    const uint32_t f = field(r, want) ? field(r, want) : field(r, fallback);
    if (f) {
      count(31);
      return f;
    }
  }
  return 0;
}
// The switch's value as a factor: capped at 100, 1 when the switch is off or 0.
uint32_t switch_factor(int n) {
  if (!on(n)) return 1;
  // A stored value of 250 gives 100. Value 0 gives 1, which callers treat as nothing to do because
  // they act from 2 upwards.
  const uint32_t v = std::min<uint32_t>(value(n), 100);
  return v ? v : 1;
}
// r = min(r x factor, cap) when r is positive (computed in 64 bits).
void scale(ppu_context* c, int r, uint64_t factor, uint32_t cap) {
  // Read as signed, so zero and negative amounts stay as they are. With factor 2 and cap 0xFFFF,
  // 40000 becomes 80000 and is cut to 65535.
  const int32_t v = int32_t(reg(c, r));
  if (v > 0) set_reg(c, r, uint32_t(std::min<uint64_t>(uint64_t(v) * factor, cap)));
}

// Edit points.
uint32_t edit_target() { return std::min<uint32_t>(value(7), 99); }
// Does no range test of its own; callers must have found the four bytes at kEditField readable.
void write_edit(uint32_t rec) { put(rec + kEditField, edit_target(), 4); }

// Hizo roll: is an outcome one the player has already?
bool had_first(uint32_t rec, uint32_t outcome) {
  // The five outcome bytes end at 0x210, hence the length 0x211. An unreadable record counts as
  // not having the outcome.
  if (!readable(rec, 0x211)) return false;
  for (uint32_t i = 0; i < 5; ++i)
    if (get8(rec + 0x20C + i) == outcome) return true;
  // For ids 32763 to 32767, outcomes 4 and 5 count as already had whatever the five bytes hold.
  const uint32_t id = get32(rec);
  return (outcome == 4 || outcome == 5) && id >= 32763 && id <= 32767;
}
bool had_second(uint32_t rec, uint32_t outcome) {
  // Follows two guest pointers to a 12-byte row for the outcome and compares it with the style
  // entry that the byte at 0x10A selects. A range that cannot be read answers false, so the
  // outcome stays open to be picked.
  if (!readable(rec, kPlayerRecordSize) || !readable(kAbilityTablePtr, 4)) return false;
  const uint32_t head = get32(kAbilityTablePtr);
  if (!readable(head + 4, 4)) return false;
  const uint32_t row = get32(head + 4) + 12 * outcome;
  if (!readable(row, 12)) return false;
  const uint32_t entry = rec + 0x10C + kStyleEntrySize * get8(rec + 0x10A);
  if (!readable(entry, kStyleEntrySize)) return false;
  // The row's byte 9 chooses the comparison: non-zero compares the outcome number itself, zero
  // looks for the row's ability and level among the entry's five pairs, which lie 8 bytes apart.
  if (get8(row + 9) != 0) return get32(entry + 4) == outcome;
  const uint32_t ability = get32(row + 4);
  const uint8_t level = get8(row + 8);
  for (uint32_t i = 0; i < 5; ++i)
    if (get32(entry + 8 + 8 * i) == ability && get8(entry + 12 + 8 * i) == level) return true;
  return false;
}

// The snapshot is one block starting at kSpecialSlots: three 12-byte slots, then from offset 36
// the three 32-byte hizo slots, 132 bytes in all. The distance from kSpecialSlots is therefore the
// offset for both kinds.
void keep_slot(uint32_t slot, uint32_t size, uint32_t weeksAt, uint8_t weeks) {
  put_bytes(slot, codeSwitchState.slotSnapshot + (slot - kSpecialSlots), size);
  put(slot + weeksAt, weeks, 1);
}

void print_foul(uint32_t kind, int32_t code, const char* what, uint32_t side, uint32_t period, uint32_t team,
                bool ours) {
  std::fprintf(stderr, "[nocards] foul type %d code %d (%s) side %d period %d -> team %u%s%s\n", int(kind), int(code),
               what, int(side), int(period), team, ours ? " (ours)" : "", ours && on(20) ? ": card removed" : "");
}
long g_plays = 0, g_fouls = 0;

void disarm() { superPlay.armed.exchange(0); }
}  // namespace

void code_switches_reset() {
  kickOffTeam[0] = kickOffTeam[1] = -1;
  codeSwitchState = initial_state();
  g_plays = g_fouls = 0;
}

void patchYouthVisit(ppu_context* ctx) {
  const uint32_t a = reg(ctx, 29) + 0x29F;
  if (!on(1) || !readable(a, 1)) return;
  put(a, 100, 1);
  count(1);
}

void patchTradeChance(ppu_context* ctx, uint32_t site) {
  if (!on(2)) return;
  if (site == 0x0051F148) {
    // At this site the low four bits are kept, so 0x57 becomes 7; the other sites get a flat 100
    // and are the ones counted.
    set_reg(ctx, 3, reg(ctx, 3) & 0xF);
  } else {
    set_reg(ctx, 3, 100);
    count(2);
  }
}

void patchForeignSlots(ppu_context* ctx, uint32_t site, uint32_t step) {
  code_switch_state& s = codeSwitchState;
  // Lifts a word to 23 when it is 22 or less, negatives included, and tells whether it wrote.
  // Larger values are never lowered.
  auto raise = [](uint32_t a) {
    if (!readable(a, 4) || int32_t(get32(a)) > 22) return false;
    put(a, 23, 4);
    return true;
  };
  if (site == 0x00584388) {
    if (step == 0) {
      // Noted even while the switch is off, so step 1 does not act on a flag from an earlier call
      // if the switch comes on in between.
      s.foreignFlag = reg(ctx, 3) != 0;
    } else if (s.foreignFlag && on(3)) {
      count(3);
      raise(reg(ctx, 29));
      raise(reg(ctx, 30));
    }
  } else if (site == 0x00583EAC) {
    if (step == 0) {
      s.pendingTeam = reg(ctx, 5);
      return;
    }
    // The team is taken and cleared before the switch is tested, so it serves one call and cannot
    // carry over to the next.
    const uint32_t w = s.pendingTeam;
    s.pendingTeam = 0;
    if (!on(3) || w == 0) return;
    if (!user_club(w) && !(readable(kUserTeamEntry, 4) && w == get32(kUserTeamEntry))) return;
    for (int r : {30, 31})
      if (raise(reg(ctx, r))) count(3);
  } else if (site == 0x005864DC && on(3) && reg(ctx, 3) == 0) {
    set_reg(ctx, 3, 1);
    count(3);
  }
}

// Works backwards from the wanted outcome: picks a candidate, then sets r3 to the lowest number
// above the preceding threshold. With thresholds 30, 60, 100 and the second candidate picked, r3
// becomes 31; for the first candidate it is 1.
void patchHizoRoll(ppu_context* ctx, uint32_t site) {
  if (!on(4)) return;
  const bool first = site == 0x00567A2C;
  const uint32_t table = reg(ctx, 1) + 112;
  const uint32_t cands = reg(ctx, first ? 30 : 31), rec = reg(ctx, first ? 31 : 30);
  if (!guestStackReadable(table, 12) || !readable(cands, 12)) {
    set_reg(ctx, 3, 1);
    return;
  }
  uint32_t th[3], out[3];
  racy_scope racy;
  // Thresholds and candidates are copied once, so the passes below judge the same values.
  for (uint32_t i = 0; i < 3; ++i) {
    th[i] = guest_read32(table + 4 * i);
    out[i] = guest_read32(cands + 4 * i);
  }
  // A threshold that does not rise above the one before leaves an empty band that no number can
  // hit, so that candidate is skipped, as are zero entries.
  auto usable = [&](uint32_t i) { return out[i] != 0 && th[i] != 0 && (i == 0 || th[i] > th[i - 1]); };
  int pick = -1;
  for (uint32_t i = 0; i < 3 && pick < 0; ++i)
    if (usable(i) && !(first ? had_first(rec, out[i]) : had_second(rec, out[i]))) pick = int(i);
  // Reached without a pick when the player has all usable outcomes already; the first usable one
  // is then taken again.
  for (uint32_t i = 0; i < 3 && pick < 0; ++i)
    if (usable(i)) pick = int(i);
  set_reg(ctx, 3, pick > 0 ? th[pick - 1] + 1 : 1);
  count(4);
}

void patchFacilityCheck(ppu_context* ctx) {
  // Only the answer 3 is replaced; other results pass through unchanged.
  if (!on(5) || reg(ctx, 3) != 3) return;
  set_reg(ctx, 3, 4);
  count(5);
}

void patchFacilityWeek(ppu_context* ctx) {
  const uint32_t a = reg(ctx, 27) + 2;
  // A halfword of 0 or 1 is left alone, so a zero is not turned into 1.
  if (!on(6) || !readable(a, 2) || get16(a) < 2) return;
  put(a, 1, 2);
  count(6);
}

// Returns 1 only when step 1 at 0x003CC0D4 has rewritten the points; the other paths return 0 even
// after a write.
int32_t patchEditPoints(ppu_context* ctx, uint32_t site, uint32_t step) {
  code_switch_state& s = codeSwitchState;
  if (site == 0x003CB8E8) {
    const uint32_t rec = reg(ctx, 29);
    // Remembered even with the switch off, so that step 1 can recognise this record if the switch
    // comes on later.
    s.lastEditRecord = rec;
    if (!on(7) || !readable(rec + kEditField, 4)) return 0;
    write_edit(rec);
    s.lastEditGeneration = codeSwitches.generation[7].load(std::memory_order_relaxed);
    count(7);
    return 0;
  }
  if (site == 0x003CC0D4 && step == 1) {
    const uint32_t rec = reg(ctx, 3);
    if (!on(7) || rec != s.lastEditRecord || !readable(rec + kEditField, 4)) return 0;
    const int64_t g = codeSwitches.generation[7].load(std::memory_order_relaxed);
    const bool equal = get32(rec + kEditField) == edit_target();
    // Without the continuous setting, one write per generation is enough, and points changed
    // afterwards stay changed. With it, any difference from the target is written again.
    if (g == s.lastEditGeneration && (!codeSwitches.continuous[7].load(std::memory_order_relaxed) || equal))
      return 0;
    // The generation counts as handled even if the points already match, so a later change does
    // not trigger a late write.
    s.lastEditGeneration = g;
    if (equal) return 0;
    write_edit(rec);
    count(7);
    return 1;
  }
  // The remaining sites take the record from r30 and act only under the continuous setting.
  const uint32_t rec = reg(ctx, 30);
  if (!on(7) || !codeSwitches.continuous[7].load(std::memory_order_relaxed) || !readable(rec + kEditField, 4))
    return 0;
  write_edit(rec);
  // r29 gets the same number as the record, so register and memory agree at this site.
  if (site == 0x003CAD38) set_reg(ctx, 29, edit_target());
  count(7);
  return 0;
}

void patchInterview(ppu_context* ctx) {
  if (!on(9)) return;
  const uint32_t r4 = reg(ctx, 4);
  // Clears bit 0 and bits 5 to 7 and leaves the upper 24 bits alone: 0x1FF becomes 0x11E.
  set_reg(ctx, 4, (r4 & ~0xFFu) | (r4 & 0x1E));
  count(9);
}

void patchCourseAny(ppu_context* ctx, uint32_t site) {
  if (!on(10)) return;
  // Other sites gain bit 20 and keep the bits they had.
  set_reg(ctx, 3, site == 0x005122DC ? 1 : reg(ctx, 3) | 0x100000);
  count(10);
}

// Step 0 runs first: it renews the reports, shortens the weeks for switch 26 and takes the
// snapshot. Steps 1 (special slots), 2 and 3 (hizo slots) then refill a slot that has been emptied
// since, using that snapshot.
void patchSlotKeep(ppu_context* ctx, uint32_t step) {
  code_switch_state& s = codeSwitchState;
  if (step == 0) {
    if (!readable(kSpecialSlots, kSlotsSize) || !readable(kReports, kReportsSize)) return;
    uint32_t clubIds[kClubSlots];
    const bool club = readable(kClubSlotsAddr, kClubSlots * kPlayerRecordSize);
    // An unreadable club table gives zeros, and club_record refuses id 0, so no report is renewed
    // in that case.
    for (uint32_t j = 0; j < kClubSlots; ++j) clubIds[j] = club ? get32(kClubSlotsAddr + kPlayerRecordSize * j) : 0;
    auto club_record = [&](uint32_t id) -> uint32_t {
      for (uint32_t j = 0; j < kClubSlots && id; ++j)
        if (clubIds[j] == id) return kClubSlotsAddr + kPlayerRecordSize * j;
      return 0;
    };
    for (uint32_t k = 0; k < 3; ++k) {
      s.slotReportPlayer[k] = 0;
      const uint32_t slot = kSpecialSlots + 12 * k, report = kReports + 24 * k, id = get32(slot);
      const uint32_t rec = club_record(id);
      if (get8(slot + 8) == 0 || !rec) continue;
      // A report that already names this player and has a zero word at 0xC needs no renewal.
      if (get32(report) == id && get32(report + 0xC) == 0) continue;
      clear(report + 4, 16);
      put(report + 0x14, 0, 4);
      put(report, id, 4);
      s.slotReportPlayer[k] = rec;
      count(29);
    }
    for (uint32_t k = 0; k < 3; ++k) {
      const uint32_t slot = kHizoSlots + 32 * k, id = get32(slot), kind = get8(slot + 4);
      // Only kinds 0 and 1 have a report table here: 16-byte reports for 0, 24-byte ones for 1.
      if (get8(slot + 12) == 0 || !club_record(id) || kind > 1) continue;
      const uint32_t report = kind ? kHizoReports24 + 24 * k : kHizoReports16 + 16 * k;
      if (get32(report) == id && get32(report + (kind ? 0xC : 4)) == 0) continue;
      clear(report, kind ? 24 : 16);
      put(report, id, 4);
      count(29);
    }
    for (uint32_t k = 0; k < 3; ++k) {
      // Reset before the tests, so a slot skipped this time does not keep the factor of an earlier
      // run.
      s.slotWeeksFactor[k] = 1;
      const uint32_t slot = kSpecialSlots + 12 * k;
      const uint8_t weeks = get8(slot + 8);
      if (!on(26) || get32(slot) == 0 || weeks <= 1) continue;
      // Five remaining weeks become one week with factor 5, which patchSpecialFactor multiplies
      // into the gain of the player in that slot.
      s.slotWeeksFactor[k] = weeks;
      put(slot + 8, 1, 1);
      count(26);
    }
    s.snapshotTaken = on(11);
    // Taken after the loop above, so the saved week bytes are the shortened ones.
    if (s.snapshotTaken) get_bytes(kSpecialSlots, s.slotSnapshot, kSlotsSize);
    return;
  }
  if (!on(11) || !s.snapshotTaken) return;
  const bool special = step == 1;
  const uint32_t slot = reg(ctx, special ? 29 : 30), k = reg(ctx, special ? 30 : 31);
  const uint32_t size = special ? 12 : 32;
  // The slot address must agree with its index; otherwise the snapshot offset and the write would
  // hit another place.
  if (k >= 3 || slot != (special ? kSpecialSlots + 12 * k : kHizoSlots + 32 * k) || !readable(slot, size)) return;
  const uint8_t* snap = s.slotSnapshot + (slot - kSpecialSlots);
  // The snapshot holds guest bytes, which are big-endian, so words are put together byte by byte.
  auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
  const uint32_t course = be32(snap + (special ? 4 : 8));
  // Acts only on a slot that is empty now but had a player in the snapshot; a slot still in use is
  // not overwritten.
  if (get32(slot) != 0 || be32(snap) == 0 || course >= 256) return;
  const uint32_t row = special ? kSpecialCourses + 24 * course : kHizoCourses[step - 2] + 60 * course + 4;
  if (!readable(row, 1)) return;
  const uint32_t dur = get8(row);
  uint8_t weeks;
  if (special) {
    // Twice the course's duration byte, held within a byte: 6 gives 12, 200 gives 255, and 0 gives
    // 1.
    weeks = dur == 0 ? 1 : uint8_t(std::min<uint32_t>(2 * dur, 255));
  } else {
    const uint8_t w = uint8_t(2 * dur);
    weeks = w < 2 ? 1 : w;
  }
  keep_slot(slot, size, special ? 8 : 12, weeks);
  count(11);
}

uint32_t patchSlotKeep(uint32_t slot) {
  if (slot >= 3) return 0;
  // Hands out the record noted in step 0 and clears it, so a second call for the same slot gets 0.
  const uint32_t rec = codeSwitchState.slotReportPlayer[slot];
  codeSwitchState.slotReportPlayer[slot] = 0;
  return rec;
}

void patchTrainingFactor(ppu_context* ctx, uint32_t site) {
  // A player's own factor replaces the switch's and works even while switch 12 is off.
  uint32_t f = player_factor(reg(ctx, 3), kT, kT);
  if (!f) f = switch_factor(12);
  if (f < 2) return;
  scale(ctx, 5, f, 0xFFFF);
  // r20 is given the scaled amount as well at this site.
  if (site == 0x00515548) set_reg(ctx, 20, reg(ctx, 5));
  count(12);
}

void patchSpecialFactor(ppu_context* ctx, uint32_t site, uint32_t step) {
  const bool slotRow = site == 0x005177A0 && step == 0;
  const uint32_t addr = reg(ctx, site == 0x00512910 ? 4 : 3);
  // The slot row prefers the P factor, the other sites H; both fall back to S.
  uint64_t f = player_factor(addr, slotRow ? kP : kH, kS);
  if (!f) f = switch_factor(13);
  if (slotRow) {
    const code_switch_state& s = codeSwitchState;
    const uint32_t k = reg(ctx, 30), rec = record_of(addr);
    // The weeks factor applies only if r29 is the slot's address and the slot's player is the one
    // being trained. A player factor of 3 with 4 shortened weeks gives 12.
    if (k < 3 && s.slotWeeksFactor[k] > 1 && reg(ctx, 29) == kSpecialSlots + 12 * k && rec &&
        readable(rec, 4) && readable(kSpecialSlots + 12 * k, 4) && get32(kSpecialSlots + 12 * k) == get32(rec))
      f *= s.slotWeeksFactor[k];
  }
  if (f < 2) return;
  if (site == 0x00512910) {
    scale(ctx, 6, f, 100);
  } else {
    scale(ctx, 5, f, 0xFFFF);
    if (slotRow) set_reg(ctx, 24, reg(ctx, 5));
  }
  count(13);
}

// The site 0x00515B80 applies the larger of the special and awakening factors and notes the
// address. The next call from another site for the same address then does nothing, which prevents
// scaling twice.
void patchAwakeningFactor(ppu_context* ctx, uint32_t site) {
  code_switch_state& s = codeSwitchState;
  const uint32_t addr = reg(ctx, 3);
  if (site == 0x00515B80) {
    uint32_t e = player_factor(addr, kP, kS), f = player_factor(addr, kA, kA);
    if (!e) e = switch_factor(13);
    if (!f) f = switch_factor(14);
    s.lastFactorAddr = addr;
    // The larger factor is used, not the product: 3 and 5 give 5.
    const uint32_t m = std::max(e, f);
    if (m < 2) return;
    scale(ctx, 4, m, 0xFFFF);
    count(e < f ? 14 : 13);
    return;
  }
  if (s.lastFactorAddr) {
    const uint32_t last = s.lastFactorAddr;
    // The note is good for one call, whether or not the address matches.
    s.lastFactorAddr = 0;
    if (last == addr) return;
  }
  uint32_t f = player_factor(addr, kA, kA);
  if (!f) f = switch_factor(14);
  if (f < 2) return;
  scale(ctx, 4, f, 0xFFFF);
  count(14);
}

void patchNegotiation(ppu_context* ctx) {
  if (!on(15)) return;
  set_reg(ctx, 3, 2);
  count(15);
}

void patchFullHouse(ppu_context* ctx) {
  // The register test limits the change to calls that carry the attendance record's address.
  if (!on(16) || reg(ctx, 16) != kAttendance) return;
  set_reg(ctx, 3, 1);
  count(16);
}

void patchSatisfaction(ppu_context* ctx) {
  if (!on(17)) return;
  for (int r : {27, 29, 30, 31}) set_reg(ctx, r, 6);
  count(17);
}

void patchSuspensions(ppu_context* ctx, uint32_t step) {
  code_switch_state& s = codeSwitchState;
  if (step == 0) {
    // Step 0 decides whether the club is the user's; step 1, which sees only r3, relies on that
    // answer.
    s.suspensionFlag = reg(ctx, 4) != 0 && user_club(reg(ctx, 4));
    return;
  }
  const uint32_t r3 = reg(ctx, 3);
  if (!on(18) || !s.suspensionFlag || r3 == 0 || r3 == 0x00EE1700 || !readable(r3 + 4, 1) || get8(r3 + 4) == 0)
    return;
  put(r3 + 4, 0, 1);
  count(18);
}

void patchKickOffTeam(uint32_t teamData, uint32_t team) {
  // Follows teamData + 4, then + 8, to the team object's first word, the club. A break anywhere
  // leaves -1, and user_match_team then asks the engine's own club word.
  uint32_t data = 0, object = 0, club = 0;
  int32_t who = -1;
  if (readable(teamData, 8)) {
    data = get32(teamData + 4);
    if (data && readable(data + 8, 4)) {
      object = get32(data + 8);
      if (object && readable(object, 4)) {
        club = get32(object);
        if (club) who = user_club(club) ? 1 : 0;
      }
    }
  }
  if (team <= 1) kickOffTeam[team] = who;
  // Engine team 0's kick-off ends any armed super play, so it does not carry into this match.
  if (team == 0) disarm();
  std::fprintf(stderr, "[cheats] kick-off: engine team %u data 0x%08X team object 0x%08X club 0x%X -> %s\n", team, data,
               object, club, who == 1 ? "user" : who == 0 ? "other" : "not known");
}

void patchTeamSkillUses(uint32_t addr, uint32_t team) {
  if (!on(19) || !user_match_team(team) || !readable(addr, 4)) return;
  put(addr, get32(addr) + 1, 4);
  count(19);
}

void patchNoCards(uint32_t foul, uint32_t mc) {
  ++g_plays;
  if (!readable(foul, 0x64)) return;
  const uint32_t kind = get32(foul + 0x28);
  // Only types 9 to 11 count as fouls here.
  if (kind < 9 || kind > 11) return;
  ++g_fouls;
  const int32_t code = int32_t(get32(foul + 0x60));
  // The match record: context + 8, then + 12, then + 16 (all non-zero).
  uint32_t m = mc;
  // Once a pointer is zero or unreadable, m stays 0 for the remaining steps.
  for (uint32_t off : {8u, 12u, 16u}) m = m && readable(m + off, 4) ? get32(m + off) : 0;
  const bool matchKnown = m && readable(m + 0x2C, 0x30);
  const uint32_t side = matchKnown ? get32(m + 0x58) : ~0u;
  if (g_fouls <= 64 && (code <= 0 || code % 3 == 0))
    std::fprintf(stderr, "[nocards] foul type %d code %d (no card) side %d (plays %ld, fouls %ld)\n", int(kind),
                 int(code), int(side), g_plays, g_fouls);
  // Codes run in threes: remainder 1 is yellow, 2 is red, and multiples of 3 carry no card.
  if (code < 1 || code > 11 || code % 3 == 0 || !matchKnown) return;
  const uint32_t period = get32(m + 0x2C), w = get32(m + 0x50);
  if (side > 1 || period > 5) return;
  // Odd periods use the inverted word. With side 0 and word 0, period 1 gives cmp 1 and team 1,
  // while period 2 gives cmp 0 and team 0.
  const uint32_t cmp = (period & 1) ? uint32_t(w == 0) : w;
  const uint32_t team = 1 - (side == cmp ? 1 : 0);
  const bool ours = user_match_team(team);
  print_foul(kind, code, code % 3 == 1 ? "yellow" : "red", side, period, team, ours);
  if (!ours || !on(20)) return;
  // Rounds down to the cardless code of the same group: 4 and 5 both become 3.
  put(foul + 0x60, uint32_t(code - code % 3), 4);
  count(20);
}

void patchAttendance(ppu_context*) {
  if (!on(21) || !readable(kAttendance, 36) || !readable(0x00F9927C, 4)) return;
  int64_t u = 0;
  for (uint32_t i = 0; i < 5; ++i) u += int32_t(get32(0x00F99260 + 4 * i));
  if (u < 1) return;
  const int64_t v = std::min<int64_t>(std::max<uint32_t>(value(21), 1), 999999);
  const int64_t w0 = int32_t(get32(0x00F99260));
  // Only the first of the five words changes, so that the sum meets the target. For a sum of
  // 10000, a first word of 4000 and a target of 50000, it becomes 44000. If the other four already
  // exceed the target, it stops at 0.
  put(0x00F99260, uint32_t(std::clamp<int64_t>(v - (u - w0), 0, 0x7FFFFFFF)), 4);
  put(0x00F99274, 0, 4);
  const int64_t b = int32_t(get32(0x00F9927C));
  int64_t income = b;
  if (b > 0) {
    // Income grows in proportion to attendance: 300 at 10000 visitors becomes 1500 at 50000. The
    // sum was tested to be at least 1, so the division is defined.
    income = std::min<int64_t>(v * b / u, 0x7FFFFFFF);
    put(0x00F9927C, uint32_t(income), 4);
  }
  count(21);
  std::fprintf(stderr, "[cheats] attendance %lld -> %u, ticket income %lld -> %d (万円)\n", (long long)u, uint32_t(v),
               (long long)b, int(income));
}

void patchSwitch22(ppu_context* ctx) {
  if (!on(22)) return;
  set_reg(ctx, 4, 0xFFFFFFFFu);
  count(22);
}

int32_t patchSuperPlay(ppu_context* ctx, uint32_t step) {
  const uint64_t now = game_tick_ms();
  if (step == 0 || step == 1) {
    // The game's skill records have no known address here: nothing is queued, so
    // the loop is never run again.
    return 0;
  }
  const bool armed = superPlay.armed.load(std::memory_order_acquire) != 0;
  if (!on(23) || !(armed || now < superPlay.holdUntil.load(std::memory_order_relaxed))) return 0;
  // The distance between the two registers tells the team: 820 means team 0, 820 + 4716 means team
  // 1, and other distances are ignored.
  const int64_t off = int64_t(reg(ctx, 27)) - int64_t(reg(ctx, 22)) - 820;
  if (off != 0 && off != 4716) return 0;
  const uint32_t team = off ? 1 : 0;
  // The other team gets a huge value in f31 and the user's team -1.0. During the 500 ms hold after
  // a forced play, only the other team's value is still replaced.
  if (!user_match_team(team)) {
    ctx->fpr[31] = 1000000000.0;
    return 0;
  }
  if (!armed) return 0;
  ctx->fpr[31] = -1.0;
  disarm();
  superPlay.holdUntil.store(now + 500, std::memory_order_relaxed);
  superPlay.forcedAt.store(now, std::memory_order_relaxed);
  // Stored last with release, so a reader that sees the flag in superPlayNotice also sees the time
  // stored before it.
  superPlay.forced.store(1, std::memory_order_release);
  count(23);
  std::fprintf(stderr,
               "[cheats] super play: the user's team's skill forced (plays offered skills while armed: %ld)\n",
               long(codeSwitchState.superPlayOffered));
  return 0;
}

int superPlayNotice() {
  const uint64_t now = game_tick_ms();
  // The 120 s limit is applied when this is called, so expiry depends on the caller polling it.
  if (superPlay.armed.load(std::memory_order_acquire) &&
      now - superPlay.armedAt.load(std::memory_order_relaxed) > 120000)
    disarm();
  if (on(23) && superPlay.armed.load(std::memory_order_acquire)) return 1;
  if (!superPlay.forced.load(std::memory_order_acquire)) return 0;
  return now - superPlay.forcedAt.load(std::memory_order_relaxed) < 3000 ? 2 : 0;
}

void patchSwitch24() {
  constexpr uint32_t kBase = 0x00EEB800;
  if (!on(24) || !readable(kBase, 4784)) return;
  // 23 blocks of 208 bytes make up the 4784 bytes tested above; two areas in each block are
  // zeroed.
  for (uint32_t i = 0; i < 23; ++i) {
    clear(kBase + 208 * i + 0x08, 16);
    clear(kBase + 208 * i + 0x50, 36);
  }
  count(24);
}

void patchSwitch25(ppu_context* ctx) {
  const uint32_t r31 = reg(ctx, 31);
  // An address part-way into a record is refused, because the offset 0x200 counts from the
  // record's start.
  if (!on(25) || record_of(r31) != r31 || !readable(r31 + 0x200, 2)) return;
  put(r31 + 0x200, 100, 2);
  count(25);
}

void patchPinnedWord(ppu_context*) {
  if (!pinnedWord.flag.load(std::memory_order_acquire) || !readable(kPinnedWordAddr, 4)) return;
  put(kPinnedWordAddr, pinnedWord.value.load(std::memory_order_relaxed), 4);
}

int32_t isUserTeamEntry(uint32_t addr) {
  bool enabled;
  {
    racy_scope racy;  // the cheat thread rereads teamcolor.txt
    enabled = cheatSettings.color.on && cheatSettings.color.upper;
  }
  if (addr < 0x10000 || !enabled) return 0;
  // The user's own entry is accepted by its address alone, without reading its club word.
  if (addr == kUserTeamEntry) return 1;
  if (!readable(addr, 4)) return 0;
  const uint32_t w = get32(addr);
  return w != 0 && user_club(w) ? 1 : 0;
}
