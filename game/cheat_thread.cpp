// The cheat thread's pass: save-set following, file change tests, cheats, edits,
// the game snapshot and the live state.
#include "game/cheat_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/process_exit.h"
#include "core/tsan_racy.h"
#include "core/vm.h"
#include "game/cheat_list.h"
#include "game/extra_masters.h"
#include "game/game_edits.h"
#include "game/game_services.h"
#include "game/logic60.h"
#include "game/save_sets.h"
#include "game/settings_files.h"
#include "host/fs.h"
#include "host/sync.h"
#include "host/time.h"

// Optional step of publish_snapshot: when set, it gets the work copy with the colour settings
// already in place and may fill in the rest before the copy is published.
void (*teamColorFitPass)(uint8_t* work) = nullptr;
// The clock behind armedAt, kept as a pointer so that it can be swapped; cheat_thread_reset puts
// host_tick_ms back.
uint64_t (*game_tick_ms)() = host_tick_ms;
super_play_state superPlay;

namespace {
// Indexes g_stamps; kStampCount sizes that array and so has to stay last.
enum stamp_index { kList, kEnabled, kValues, kPlayers, kLists, kTraining, kStaff, kTeamColor, kStampCount };
file_stamp g_stamps[kStampCount];
int32_t g_backup_set = 1000;  // the set whose teamcolor_backup.txt was read last (none yet)

// Tests the stamp of one file; true when it changed (or when forced).
bool changed(stamp_index i, const std::string& path, bool force) {
  // The stamp is taken before the caller reads the file, so a write that lands during the read can
  // still differ at the next test. It is stored on forced calls too.
  const file_stamp now = fileStamp(path);
  const bool differs = !(now == g_stamps[i]);
  g_stamps[i] = now;
  return differs || force;
}

// Card log.
uint8_t g_cards[2][23][3];
// One range test over this area covers each read of card_log: the last entry of side 1 starts at
// 0x00F984AC + 36 * 22 = 0x00F987C4, and the area ends at 0x00F98820.
constexpr uint32_t kCardArea = 0x00F97B24, kCardAreaSize = 3324;
// In this table and the next two, side 1 lies 0x37C bytes after side 0.
constexpr uint32_t kCardEntries[2] = {0x00F98130, 0x00F984AC};
constexpr uint32_t kCardClubs[2] = {0x00F98128, 0x00F984A4};
constexpr uint32_t kCardShown[2] = {0x00F97B24, 0x00F97EA0};

const env_cached_flag kCardLog{"VESK_CARD_LOG", 1};
const env_cached<int> kSuperPlayAuto{[] {
  const char* v = env_str("VESK_SUPERPLAY_AUTO");
  return v ? std::atoi(v) : 0;
}};

void card_log() {
  if (!kCardLog.get() || !guestRangeReadable(kCardArea, kCardAreaSize)) return;
  racy_scope racy;
  for (uint32_t side = 0; side < 2; ++side)
    for (uint32_t e = 0; e < 23; ++e) {
      const uint32_t entry = kCardEntries[side] + 36 * e;
      const uint8_t now[3] = {guest_read8(entry + 0x14), guest_read8(entry + 0x19), guest_read8(entry + 0x1A)};
      // Only an entry whose three bytes changed is printed. The stored copy starts as zeros, so an
      // entry that is still all zero at the first pass prints nothing.
      if (std::memcmp(now, g_cards[side][e], 3) == 0) continue;
      std::memcpy(g_cards[side][e], now, 3);
      std::fprintf(stderr,
                   "[cards] match tick %u team %u club %u slot %u id %u goals %u yellows %u red %u (entry 0x%08X)\n",
                   matchTickCount, side, guest_read32(kCardClubs[side]), e, guest_read32(entry), now[0], now[1],
                   now[2], kCardShown[side] + 36 * e);
    }
}

// Files of the current set, every tenth pass.
void read_files(bool switched) {
  // The three tests run as separate statements because || would stop at the first true one and
  // leave the later stamps old, causing a second reload ten passes later.
  const bool list = changed(kList, kCheatListPath, switched);
  const bool enabled = changed(kEnabled, saveSetDir("enabled.txt"), switched);
  const bool values = changed(kValues, saveSetDir("values.txt"), switched);
  // A change to one file reloads all three, since the reload rebuilds the list from nothing and
  // would otherwise lose the enabled flags and edited values.
  if (list || enabled || values) cheatListReload(kCheatListPath, saveSetDir(""));
  struct reader {
    stamp_index stamp;
    const char* name;
    void (*read)(const char*);
  };
  static const reader kReaders[] = {{kPlayers, "players.txt", readPlayersFile},
                                    {kLists, "lists.txt", readListsFile},
                                    {kTraining, "training.txt", readTrainingFile},
                                    {kStaff, "staff.txt", readStaffFile}};
  for (const reader& r : kReaders) {
    const std::string path = saveSetDir(r.name);
    if (changed(r.stamp, path, switched)) r.read(path.c_str());
  }
  const int32_t set = SaveSet.load(std::memory_order_relaxed);
  // The backup file follows the set number alone, not a stamp: edits to it while the same set
  // stays current are not read.
  if (set != g_backup_set) {
    g_backup_set = set;
    readTeamColorBackupFile(saveSetDir("teamcolor_backup.txt").c_str());
  }
  const std::string color = saveSetDir("teamcolor.txt");
  if (changed(kTeamColor, color, switched)) readTeamColorFile(color.c_str());
}

bool edits_pending() {
  const cheat_settings_tables& s = cheatSettings;
  return s.playerCount || s.listCount || s.trainingCount || s.staffCount;
}

// Live state.
struct live_region {
  uint32_t addr, size;
};
// Each region takes 8 + size bytes of the image, in this order. A change here alters the image's
// length, so kLiveStateSize must change with it.
constexpr live_region kLiveRegions[] = {
    {0x00EE2700, 47360}, {0x00F0C4B8, 6000}, {0x00F8E030, 288}, {0x00F8CE28, 4284}};
constexpr uint32_t kLiveExtraAddr = 0x7FFB0000;
// Plain static storage: the thread runs on while the process's exit handlers run.
uint8_t g_live_prev[kLiveStateSize], g_live_new[kLiveStateSize];
bool g_live_valid = false;

// Least significant byte first whatever the host's order: 5 becomes 05 00 00 00.
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Lays out an 8-byte header, then for each region its address, its size and its bytes, and last
// the extra masters under kLiveExtraAddr in the same form.
void build_live_state(uint8_t* img) {
  std::memcpy(img, "VESK", 4);
  put_le32(img + 4, 5);
  uint8_t* p = img + 8;
  for (const live_region& r : kLiveRegions) {
    put_le32(p, r.addr);
    put_le32(p + 4, r.size);
    // An unreadable region stays as zeros but keeps its place, so the offsets of the later ones
    // never move.
    std::memset(p + 8, 0, r.size);
    if (guestRangeReadable(r.addr, r.size)) {
      racy_scope racy;
      guest_read_bytes(r.addr, p + 8, r.size);
    }
    p += 8 + r.size;
  }
  put_le32(p, kLiveExtraAddr);
  put_le32(p + 4, kExtraMastersSize);
  racy_scope racy;  // the records mirror guest data that the save hooks rewrite
  copyExtraMasters(p + 8);
}

void write_live_state() {
  build_live_state(g_live_new);
  // An unchanged image costs no file write; g_live_valid keeps the first image from being compared
  // with a buffer that was never filled.
  if (g_live_valid && std::memcmp(g_live_prev, g_live_new, kLiveStateSize) == 0) return;
  host_fd d;
  host_fs_open_root("cheats/live", true, &d);
  if (std::FILE* f = std::fopen("cheats/live/state.tmp", "wb")) {
    const bool all = std::fwrite(g_live_new, 1, kLiveStateSize, f) == kLiveStateSize;
    // The rename waits for a complete write and a successful close, so a short write never
    // replaces state.bin.
    if (std::fclose(f) == 0 && all) std::rename("cheats/live/state.tmp", "cheats/live/state.bin");
  }
  // A failed write still becomes the previous image: the next change writes again.
  std::memcpy(g_live_prev, g_live_new, kLiveStateSize);
  g_live_valid = true;
}

// The snapshot: built in a work copy, published under the lock.
uint8_t g_snapshot_work[kGameSnapshotSize];
uint8_t g_snapshot[kGameSnapshotSize];
// Never destroyed, for the same reason.
host_critical_section& g_snapshot_lock = *new host_critical_section;
std::atomic<int32_t> g_snapshot_ready{0};

void publish_snapshot() {
  g_snapshot_ready.store(1, std::memory_order_release);
  const team_color_settings& c = cheatSettings.color;
  // Clears what the previous fit pass left behind. The first 24 bytes need no clearing, as the
  // stores below fill them: on, mode, three colours and level, 4 bytes each.
  std::memset(g_snapshot_work + 24, 0, kGameSnapshotSize - 24);
  put_le32(g_snapshot_work + 0, uint32_t(c.on));
  put_le32(g_snapshot_work + 4, uint32_t(c.mode));
  for (int i = 0; i < 3; ++i) put_le32(g_snapshot_work + 8 + 4 * i, c.colors[i]);
  put_le32(g_snapshot_work + 20, c.level);
  put_le32(g_snapshot_work + 1024, uint32_t(c.upper));
  // Runs before the lock is taken, so a long colour search does not hold up readGameSnapshot,
  // which waits for no more than the copy.
  if (teamColorFitPass) teamColorFitPass(g_snapshot_work);
  std::lock_guard<host_critical_section> lock(g_snapshot_lock);
  std::memcpy(g_snapshot, g_snapshot_work, kGameSnapshotSize);
}

uint32_t g_used_printed[kCodeSwitchCount];

// Prints running totals, not the uses since the last report, and only when at least one counter
// has moved.
void use_report() {
  uint32_t now[kCodeSwitchCount];
  for (int i = 0; i < kCodeSwitchCount; ++i) now[i] = codeSwitches.used[i].load(std::memory_order_relaxed);
  if (std::memcmp(now, g_used_printed, sizeof now) == 0) return;
  std::memcpy(g_used_printed, now, sizeof now);
  auto u = [&](int i) { return long(now[i]); };
  // The arguments must follow the order of the labels; the last three leave the index order, with
  // 31, 29 and 23.
  std::fprintf(stderr,
               "[cheats] code switches used: youth visit %ld, trade chance %ld, foreign slots %ld, hizo roll %ld, "
               "facility check %ld, facility 1 week %ld, edit points %ld, substitution %ld, interview %ld, course "
               "any %ld, slot keep %ld, training x %ld, special x %ld, awakening x %ld, negotiation %ld, full house "
               "%ld, satisfaction %ld, suspensions lifted %ld, team skill uses given back %ld, cards removed %ld, "
               "per-player x %ld, training reports started %ld, super plays %ld\n",
               u(1), u(2), u(3), u(4), u(5), u(6), u(7), u(8), u(9), u(10), u(11), u(12), u(13), u(14), u(15), u(16),
               u(17), u(18), u(19), u(20), u(31), u(29), u(23));
}
}  // namespace

// Returns 1 when armed, or 0 with nothing changed while switch 23 is off. Arming again just renews
// the time.
int armSuperPlay() {
  if (!codeSwitches.on[23].load(std::memory_order_acquire)) return 0;
  // The time is stored before the exchange, so a thread that sees armed set through an acquiring
  // read also sees this time or a later one.
  superPlay.armedAt.store(game_tick_ms(), std::memory_order_relaxed);
  superPlay.armed.exchange(1);
  std::fprintf(stderr, "[cheats] super play armed (F6): the user's team's next play\n");
  return 1;
}

// The caller's buffer must hold kGameSnapshotSize bytes; it comes back as zeros until the first
// publish has begun.
void readGameSnapshot(uint8_t* dst) {
  std::memset(dst, 0, kGameSnapshotSize);
  if (!g_snapshot_ready.load(std::memory_order_acquire)) return;
  std::lock_guard<host_critical_section> lock(g_snapshot_lock);
  std::memcpy(dst, g_snapshot, kGameSnapshotSize);
}

void cheatPass(uint32_t n) {
  if (!vm_base) return;
  card_log();
  const int every = kSuperPlayAuto.get();
  // With a setting of 3 this arms on passes 0, 30, 60 and so on; zero or a negative number turns
  // it off.
  if (every > 0 && n % (10u * uint32_t(every)) == 0 && clubPresent() &&
      codeSwitches.on[23].load(std::memory_order_acquire))
    armSuperPlay();
  // Files come first, so that a reloaded list reaches both the switches and the codes in this same
  // pass.
  if (n % 10 == 0) read_files(saveSetFollow());
  cheatSwitchesUpdate();
  cheatCodesApply(clubPresent);
  // Pending edits are applied on each pass, after the codes. Without any, the guest tests are made
  // only on every 20th pass, for the live state, which thus includes this pass's stores.
  if ((edits_pending() || n % 20 == 0) && guestRangeReadable(kClubSlotsAddr, kClubSlots * kPlayerRecordSize) &&
      clubPresent()) {
    if (cheatSettings.playerCount) applyPlayerEdits();
    if (cheatSettings.listCount) applyListEdits();
    if (cheatSettings.trainingCount) applyTrainingEdits();
    if (cheatSettings.staffCount) applyStaffEdits();
    if (n % 20 == 0) write_live_state();
  }
  // While the colour is on or a backup is loaded, the snapshot is renewed on each pass, otherwise
  // on every tenth.
  if (n % 10 == 0 || cheatSettings.color.on || cheatSettings.backupCount) publish_snapshot();
  if (n % 100 == 0) use_report();
}

namespace {
process_exit_rest g_cheat_rest;
// Never destroyed: the thread waits on it while the process ends.
host_event& g_cheat_wake = *new host_event;
constexpr int kCheatRestWaitMs = 10000;  // a colour search included
}  // namespace

void cheatThread(void*) {
  for (uint32_t n = 0;; ++n) {
    g_cheat_wake.wait(100 * 1000);
    // The request is tested only between passes, so the thread never rests halfway through its
    // stores or a file write.
    if (g_cheat_rest.asked()) g_cheat_rest.rest();
    cheatPass(n);
  }
}

bool cheatThreadStop() {
  // The request goes in before the wake-up: in the other order the thread could wake, find nothing
  // asked and start another pass.
  g_cheat_rest.ask();
  g_cheat_wake.set();
  return g_cheat_rest.wait(kCheatRestWaitMs, "the cheat thread");
}

void cheat_thread_reset() {
  for (file_stamp& s : g_stamps) s = {};
  g_backup_set = 1000;
  std::memset(g_cards, 0, sizeof g_cards);
  // Enough to make the next image count as new; the old bytes in g_live_prev can stay.
  g_live_valid = false;
  std::memset(g_used_printed, 0, sizeof g_used_printed);
  std::memset(g_snapshot_work, 0, sizeof g_snapshot_work);
  {
    std::lock_guard<host_critical_section> lock(g_snapshot_lock);
    std::memset(g_snapshot, 0, sizeof g_snapshot);
  }
  g_snapshot_ready = 0;
  superPlay.armed = 0;
  superPlay.armedAt = 0;
  superPlay.forced = 0;
  superPlay.forcedAt = 0;
  superPlay.holdUntil = 0;
  game_tick_ms = host_tick_ms;
}
