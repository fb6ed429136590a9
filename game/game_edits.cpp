// Game data edits of the cheat thread. Every guest access passes guestRangeReadable
// first; stores race with the game's threads by design (the kept edits win by
// being renewed every pass).
#include "game/game_edits.h"

#include <cstring>

#include "core/guest_mem.h"
#include "core/tsan_racy.h"
#include "game/cheat_list.h"
#include "game/extra_masters.h"
#include "game/game_services.h"
#include "game/guest_racy.h"
#include "game/settings_files.h"

namespace {
// Carries the edits held in cheatSettings into guest memory and keeps the play-style fits that can
// be taken back. The apply passes each walk one table: they pick the entries still to be run, find
// the target record or slot, test its range and store, marking the entry as applied. The list and
// training passes compare first and leave a slot alone when it already holds what is wanted.
// setPlayerStyle works on one player record at a time and relies on cheatSettings.backups, where
// the entry it replaced and the entry it wrote stay side by side until the fit is undone.
constexpr uint32_t kAbilityTablePtr = 0x008D4BD0;
constexpr uint32_t kCoachList = 0x00EE72A4, kScoutList = 0x00EE72D4;
constexpr uint32_t kEuroList = 0x00EE70E8, kEuroSlots = 20, kEuroSlotSize = 20;
constexpr uint32_t kSecondList = 0x00EE7340, kSecondListSize = 48;
constexpr uint32_t kMasterTables[2] = {0x008D4AA0, 0x008D4AA4};
constexpr uint32_t kMasterRecordSize = 60;
constexpr uint32_t kSpecialSlots = 0x00EE83A8, kHizoSlots = 0x00EE83CC, kTrainingSlotsSize = 132;
constexpr uint32_t kSpecialCourses = 0x00E18A50;
constexpr uint32_t kHizoCourses[2] = {0x00E17238, 0x00E154A8};
constexpr uint32_t kCoachHire = 0x00EE2940, kScoutHire = 0x00EE6CF8;
constexpr uint32_t kCoachMasters = 0x00BBA60C, kScoutMasters = 0x00E1F6AC;
constexpr uint32_t kStyleDefs = 0x00E12B18;

using namespace game_racy;
// A one-shot edit is due until its applied flag is set, a kept one on every pass. The callers set
// the flag at different points, and that decides whether an edit that could not be stored is tried
// again.
bool due(uint8_t keep, uint8_t applied) { return keep || !applied; }

// k is not rebased for the youth slots, because kYouthSlotsAddr is chosen to be used with the
// running index: k = 23 gives kYouthSlotsAddr + 12328.
uint32_t player_slot(uint32_t k) {
  return k < kClubSlots ? kClubSlotsAddr + kPlayerRecordSize * k : kYouthSlotsAddr + kPlayerRecordSize * k;
}

// The record of a player id in the club and youth slots (0: none).
uint32_t find_player(uint32_t id) {
  // 38 is the 23 club slots and then the 15 youth slots. A slot that cannot be read is passed
  // over, and the first match wins.
  for (uint32_t k = 0; k < 38; ++k) {
    const uint32_t rec = player_slot(k);
    if (readable(rec, kPlayerRecordSize) && get32(rec) == id) return rec;
  }
  return 0;
}

// The age byte of a player's master record, kept within 16..45; 20 when the
// record cannot be read (an id past the second table's count has none).
uint8_t master_age(uint32_t id) {
  // The two table pointers are adjacent words, so one 8-byte test covers both.
  if (!readable(kMasterTables[0], 8)) return 20;
  uint32_t head[2] = {get32(kMasterTables[0]), get32(kMasterTables[1])};
  if (!readable(head[0], 8) || !readable(head[1], 8)) return 20;
  // Each head holds a record count and then the address of the records. Ids run through the first
  // table and on into the second: with count0 = 1000, id 1002 is index 2 of the second table.
  const uint32_t count0 = get32(head[0]);
  uint32_t table = get32(head[0] + 4), index = id;
  if (id >= count0) {
    index = id - count0;
    if (index >= get32(head[1])) return 20;
    table = get32(head[1] + 4);
  }
  // Computed in 64 bits so that a large index is turned down by the range check instead of
  // wrapping round to some other readable address.
  const uint64_t rec = uint64_t(table) + uint64_t(index) * kMasterRecordSize;
  if (rec > 0xFFFFFFFFull || !readable(uint32_t(rec), kMasterRecordSize)) return 20;
  const uint8_t a = get8(uint32_t(rec) + 16);
  return a < 16 ? 16 : a >= 45 ? 45 : a;
}

// Puts player e.id into European slot e.slot and sees to it that the player also has a
// foreign-player record. The record to write is chosen before anything is stored, so a call that
// finds none leaves the guest data as it was.
void apply_euro(const ListEdit& e) {
  const uint32_t n = e.id, slot = kEuroList + kEuroSlotSize * e.slot;
  if (!readable(kEuroList, kEuroSlots * kEuroSlotSize) || !readable(kSecondList, 20 * kSecondListSize)) return;
  const uint32_t c = get32(slot);
  if (c == n) return;
  // A player may stand in the list only once, so an id already held by another slot ends the edit
  // here.
  for (uint32_t s = 0; s < kEuroSlots; ++s)
    if (s != e.slot && get32(kEuroList + kEuroSlotSize * s) == n) return;
  auto record = [](int32_t i) { return kForeignPlayersAddr + 12 * uint32_t(i); };
  // The search for c needs c to be non-zero, since id 0 marks a free record and would otherwise
  // pass for the replaced player's.
  int32_t holds_n = -1, holds_c = -1, free = -1;
  for (int32_t i = 0; i < int32_t(kForeignPlayerCount); ++i) {
    const uint32_t id = get32(record(i));
    if (id == n) holds_n = i;
    if (c && id == c && holds_c < 0) holds_c = i;
    if (id == 0 && free < 0) free = i;
  }
  int32_t r = -1;
  if (holds_n < 0) {
    // Order of choice: the record of the player being replaced, then the first free one, then,
    // searching from the end, one whose id is in neither guest list and in no 'e' edit of the
    // settings. r stays -1 when n already has a record, which is then left unwritten.
    r = holds_c >= 0 ? holds_c : free;
    for (int32_t i = int32_t(kForeignPlayerCount) - 1; r < 0 && i >= 0; --i) {
      const uint32_t id = get32(record(i));
      bool in_use = false;
      for (uint32_t s = 0; s < kEuroSlots && !in_use && id; ++s)
        in_use = get32(kEuroList + kEuroSlotSize * s) == id || get32(kSecondList + kSecondListSize * s) == id;
      for (int32_t k = 0; k < cheatSettings.listCount && !in_use && id; ++k)
        in_use = cheatSettings.lists[k].list == 'e' && cheatSettings.lists[k].id == id;
      if (!in_use) r = i;
    }
    if (r < 0) return;
  }
  const uint8_t a = master_age(n);
  if (r >= 0) {
    // A record taken over from the replaced player keeps its bytes from 5 on. Any other is cleared
    // and gets 1..4 in byte 5 from the low id bits: n = 10 gives 3.
    if (r != holds_c) {
      clear(record(r), 12);
      put(record(r) + 5, (n & 3) + 1, 1);
    }
    put(record(r) + 4, a, 1);
    // The id goes in after the bytes that belong to it; the slot stores below follow the same
    // order.
    put(record(r), n, 4);
  }
  // An occupied slot keeps the rest of its 20 bytes, while an empty one has everything after the
  // id set up afresh.
  if (c) {
    if (r >= 0) put(slot + 5, a, 1);
    put(slot, n, 4);
  } else {
    clear(slot + 4, 16);
    put(slot + 4, 2, 1);
    // With r below 0 the player's existing record supplies the age instead of the master record.
    put(slot + 5, r >= 0 ? a : get8(record(holds_n) + 4), 1);
    put(slot, n, 4);
  }
}

// An unreadable length counts as 0, which both training branches turn into a stored 1.
uint8_t course_length(uint32_t ea) { return readable(ea, 1) ? get8(ea) : 0; }

// A play-style entry's skill records of style s at the fit's level (false when the
// style table cannot be read).
bool style_skills(uint32_t style, uint8_t entry[kStyleEntrySize]) {
  const uint32_t defs = kStyleDefs + 60 * style;
  if (!readable(defs, 20)) return false;
  for (uint32_t j = 0; j < 5; ++j) {
    uint8_t* r = entry + 8 + 8 * j;
    std::memset(r, 0, 8);
    const uint32_t skill = get32(defs + 4 * j);
    // Skill 7 at level 3 gives the bytes 00 00 00 07 03 00 00 00. A number outside 1..16 leaves
    // the id at zero and marks the record with 0xFF in the level byte.
    if (skill >= 1 && skill <= 16) {
      r[3] = uint8_t(skill);
      r[4] = uint8_t(cheatSettings.color.level);
    } else {
      r[4] = 0xFF;
    }
  }
  return true;
}
// Entries are built in the guest's byte order, so they can be compared with memcmp and stored
// whole.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t be32_at(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// The last backup moves into the gap, so the order is not kept and index i must not be used for
// the same player afterwards.
void remove_backup(int32_t i) {
  cheat_settings_tables& s = cheatSettings;
  s.backups[i] = s.backups[--s.backupCount];
}
// Puts the player's own entry back unless the game has changed the fitted one.
void restore_entry(uint32_t entry, const TeamColorBackup& b) {
  // Only the first 8 bytes, style and key skill, decide. A change in the skill records alone does
  // not stop the restore.
  uint8_t head[8];
  get_bytes(entry, head, 8);
  if (std::memcmp(head, b.fitted, 8) == 0) put_bytes(entry, b.own, kStyleEntrySize);
}
}  // namespace

void applyPlayerEdits() {
  for (int32_t i = 0; i < cheatSettings.playerCount; ++i) {
    PlayerEdit& e = cheatSettings.players[i];
    if (!due(e.keep, e.applied)) continue;
    const uint32_t rec = find_player(e.playerId);
    if (!rec) continue;  // pending until the player is in a slot
    if (e.kind == 'l') {
      put(rec + 0x3B + e.offset, e.value & 0xFF, 1);
    } else if (e.kind == 'a') {
      put(rec + 0x0C + e.offset, e.value & 0xFF, 1);
      // The value indexes a table of 2-byte entries, found through the second word of the head
      // that kAbilityTablePtr points to: value 50 copies the pair at t + 100 to the player's pair
      // for this ability.
      if (readable(kAbilityTablePtr, 4)) {
        const uint32_t p = get32(kAbilityTablePtr);
        const uint32_t t = p && readable(p, 8) ? get32(p + 4) : 0;
        uint8_t entry[2];
        if (t && readable(t + 2 * e.value, 2)) {
          get_bytes(t + 2 * e.value, entry, 2);
          put_bytes(rec + 0x6A + 2 * e.offset, entry, 2);
        }
      }
    } else {
      // Width 4 is a case of its own because shifting a 32-bit value by 32 is undefined. Width 2
      // gives 0xFFFF, so 70000 is stored as 4464.
      const uint32_t mask = e.width == 4 ? 0xFFFFFFFFu : (1u << (8 * e.width)) - 1;
      put(rec + e.offset, e.value & mask, e.width);
    }
    e.applied = 1;
  }
}

void applyListEdits() {
  // Tested before any flag is touched, so one-shot edits stay due until the game's data is there.
  if (!readable(kForeignPlayersAddr, 12 * kForeignPlayerCount)) return;
  for (int32_t i = 0; i < cheatSettings.listCount; ++i) {
    ListEdit& e = cheatSettings.lists[i];
    if (!due(e.keep, e.applied)) continue;
    e.applied = 1;
    if (e.list == 'e') {
      apply_euro(e);
      continue;
    }
    const uint32_t slot = (e.list == 'c' ? kCoachList : kScoutList) + 12 * e.slot;
    if (readable(slot, 4) && get32(slot) != e.id) put(slot, e.id, 4);
  }
}

void applyTrainingEdits() {
  // One test covers both groups: 36 bytes of special slots (3 of 12), followed directly by 96
  // bytes of the other group (3 of 32).
  if (!readable(kSpecialSlots, kTrainingSlotsSize)) return;
  for (int32_t i = 0; i < cheatSettings.trainingCount; ++i) {
    TrainingEdit& e = cheatSettings.training[i];
    if (!due(e.keep, e.applied)) continue;
    e.applied = 1;
    if (e.group == 's') {
      const uint32_t slot = kSpecialSlots + 12 * e.slot;
      // A slot already running this course for this player is left alone. Without this check a
      // kept edit would reset its counter byte on every pass.
      if (get32(slot) == e.playerId && get32(slot + 4) == e.course && get8(slot + 8) != 0) continue;
      const uint32_t b = course_length(kSpecialCourses + 24 * e.course);
      clear(slot, 12);
      put(slot, e.playerId, 4);
      put(slot + 4, e.course, 4);
      // Twice the course length, held within a byte: 10 gives 20, 130 gives 255. It is never 0,
      // because the check above takes 0 for a slot that is not running.
      put(slot + 8, b == 0 ? 1 : (2 * b > 255 ? 255 : 2 * b), 1);
    } else {
      const uint32_t slot = kHizoSlots + 32 * e.slot;
      if (get32(slot) == e.playerId && get8(slot + 4) == e.kind && get32(slot + 8) == e.course && get8(slot + 12) != 0)
        continue;
      // e.kind picks one of two course tables, so it must be 0 or 1.
      const uint32_t weeks = (2 * course_length(kHizoCourses[e.kind] + 60 * e.course + 4)) & 0xFF;
      clear(slot, 32);
      put(slot, e.playerId, 4);
      put(slot + 4, e.kind, 1);
      put(slot + 8, e.course, 4);
      put(slot + 12, weeks < 2 ? 1 : weeks, 1);
    }
    // Reached only when a slot was rewritten; the matching slots left through continue.
    codeSwitches.used[27].fetch_add(1, std::memory_order_relaxed);
  }
}

void applyStaffEdits() {
  for (int32_t i = 0; i < cheatSettings.staffCount; ++i) {
    StaffEdit& e = cheatSettings.staff[i];
    const bool coach = e.role == 'c';
    const uint32_t hire = coach ? kCoachHire : kScoutHire;
    if (!readable(hire, 20)) continue;
    const uint32_t id = get32(hire);
    if ((id & 0x80000000u) || id == 0 || id >= (coach ? 826u : 428u)) continue;
    // lastId ties a one-shot edit to the person hired: it runs once for each new id instead of
    // once per file.
    if (!e.keep && e.applied && e.lastId == id) continue;
    e.applied = 1;
    e.lastId = id;
    const uint32_t master = coach ? kCoachMasters + 100 * id : kScoutMasters + 60 * id;
    // Kept apart from the hire record's test, so the keys that change only the hire record still
    // work when the master cannot be read.
    const bool master_ok = readable(master, coach ? 100 : 60);
    const uint32_t v = e.value;
    auto set_master = [&](uint32_t off, uint32_t value, int width) {
      if (master_ok) put(master + off, value, width);
    };
    const char* k = e.key;
    if (std::strcmp(k, "age") == 0) {
      put(hire + 4, v < 16 ? 15 : v >= 99 ? 99 : v, 1);
    } else if (std::strcmp(k, "years") == 0) {
      put(hire + 5, v == 0 ? 1 : v > 9 ? 9 : v, 1);
    } else if (std::strcmp(k, "salary") == 0) {
      put(hire + 8, v > 100000 ? 100000 : v, 4);
    } else if (std::strcmp(k, "keep") == 0) {
      if (v) put(hire + 15, get8(hire + 15) & ~1u, 1);
    } else if (std::strcmp(k, "rank") == 0) {
      set_master(coach ? 9 : 8, v > 15 ? 15 : v, 1);
    } else if (coach && std::strcmp(k, "policy") == 0) {
      set_master(10, v > 24 ? 24 : v, 1);
    } else if (coach && std::strcmp(k, "circle") == 0) {
      set_master(11, v > 3 ? 3 : v, 1);
    } else if (coach && std::strncmp(k, "sys", 3) == 0 && k[3] >= '0' && k[3] <= '7' && !k[4]) {
      // The conditions run left to right, so k[3] and k[4] are read only once the characters
      // before them have matched. "sys3" sets byte 27 to 0 or 1.
      set_master(24 + uint32_t(k[3] - '0'), v != 0, 1);
    } else if (std::strncmp(k, "ab", 2) == 0 && k[2] >= '0' && k[2] <= '7' && !k[3]) {
      set_master((coach ? 44 : 28) + 4 * uint32_t(k[2] - '0'), v < 256 ? v : 0, 4);
    }
    codeSwitches.used[28].fetch_add(1, std::memory_order_relaxed);
  }
}

bool setPlayerStyle(uint32_t rec, uint32_t style, uint32_t keySkill) {
  if (!readable(rec, kPlayerRecordSize)) return false;
  cheat_settings_tables& s = cheatSettings;
  const uint32_t id = get32(rec);
  const uint8_t in_use = get8(rec + 0x10A);
  // The byte names which of the five entries is in use; anything from 5 up falls back to the
  // first.
  const uint32_t slot = in_use >= 5 ? 0 : in_use;
  auto entry_of = [rec](uint32_t k) { return rec + 0x10C + kStyleEntrySize * k; };
  const uint32_t entry = entry_of(slot);
  bool result = false;
  int32_t bi = -1;
  // Backups are found by player id, not by address, so they still apply after the player's record
  // has moved.
  for (int32_t i = 0; i < s.backupCount && bi < 0; ++i)
    if (s.backups[i].playerId == id) bi = i;
  if (bi >= 0 && s.backups[bi].slot != slot) {
    // The game moved the player to another slot since the fit.
    restore_entry(entry_of(s.backups[bi].slot), s.backups[bi]);
    remove_backup(bi);
    bi = -1;
    result = true;
  }
  if (style == 0 && keySkill == 0) {
    if (bi < 0) return result;
    restore_entry(entry, s.backups[bi]);
    remove_backup(bi);
    return true;
  }
  uint8_t current[kStyleEntrySize], wanted[kStyleEntrySize];
  get_bytes(entry, current, kStyleEntrySize);
  // Built from the player's own entry, not from the last fit, so fits do not pile up: asking for a
  // style alone drops a key skill fitted earlier.
  std::memcpy(wanted, bi >= 0 ? s.backups[bi].own : current, kStyleEntrySize);
  // When the style is already the player's own, its skill records stay as they are and only the
  // key skill can differ.
  if (style >= 1 && style <= 66 && style != be32_at(wanted)) {
    put_be32(wanted, style);
    if (!style_skills(style, wanted)) return result;
  }
  if (keySkill) put_be32(wanted + 4, keySkill & 0xFFFF);
  if (bi >= 0) {
    TeamColorBackup& b = s.backups[bi];
    // The wish equals the own entry, so there is nothing left to undo and the backup goes.
    if (std::memcmp(wanted, b.own, kStyleEntrySize) == 0) {
      restore_entry(entry, b);
      remove_backup(bi);
      return true;
    }
    result |= std::memcmp(b.fitted, wanted, kStyleEntrySize) != 0;
    std::memcpy(b.fitted, wanted, kStyleEntrySize);
    // Renews the fit when the game has written over it; b.own keeps the entry from before the
    // first fit.
    if (std::memcmp(current, wanted, kStyleEntrySize) != 0) put_bytes(entry, wanted, kStyleEntrySize);
    return result;
  }
  // With the backup table full the player is left unchanged, since the replaced entry could not be
  // put back later.
  if (std::memcmp(wanted, current, kStyleEntrySize) == 0 || s.backupCount >= kMaxColorBackups) return result;
  TeamColorBackup& b = s.backups[s.backupCount++];
  b.playerId = id;
  b.slot = uint8_t(slot);
  std::memcpy(b.own, current, kStyleEntrySize);
  std::memcpy(b.fitted, wanted, kStyleEntrySize);
  put_bytes(entry, wanted, kStyleEntrySize);
  return true;
}
