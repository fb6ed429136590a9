// Save sets: which settings directory is current, and the copies between them.
#include "game/save_sets.h"

#include <cstdio>
#include <cstring>

#include "core/guest_mem.h"
#include "core/tsan_racy.h"
#include "game/cheat_list.h"
#include "game/extra_masters.h"
#include "game/game_services.h"
#include "game/game_text.h"
#include "host/file.h"
#include "host/fs.h"

// Decides which directory of settings belongs to the game in progress and copies files between
// those directories. Hooks and menu code only leave notes in the atomics here; saveSetFollow picks
// them up, works out a candidate set and makes the switch. A game start is recognised by a club
// roster that differs from the one remembered at the title menu. Readers on other threads use
// saveSetLabel, whose generation tells them when the set has changed.
std::atomic<int32_t> SaveSet{-2};
std::atomic<int32_t> saveSetGeneration{0};
std::atomic<int32_t> awaitingGameStart{1};
std::atomic<int32_t> loadedSlot{-2};
std::atomic<int32_t> savedSlot{-2};
std::atomic<int32_t> resetRequested{0};

namespace {
uint32_t titleRosterIds[kClubSlots];  // the cheat thread's only
constexpr const char* kSetFiles[] = {"enabled.txt", "values.txt",  "players.txt",   "lists.txt",
                                     "training.txt", "staff.txt", "teamcolor.txt", "teamcolor_backup.txt"};
constexpr const char* kMarker = "cheats/saves/from_cheats.txt";

std::string set_dir(int32_t set) {
  if (set == -2) return "cheats/";
  if (set == -1) return "cheats/saves/new/";
  char b[32];
  // Slot 7 gives "cheats/saves/MAIN07/". The trailing slash matters, as callers append file names
  // directly.
  std::snprintf(b, sizeof b, "cheats/saves/MAIN%02ld/", long(set));
  return b;
}

std::string set_label(int32_t set) {
  if (set == -2) return "타이틀·에디트 (공통 설정)";
  if (set == -1) return "새 게임 (아직 저장 안 함)";
  char b[64];
  // The label counts saves from 1 while the file counts from 0, so slot 0 shows save 1 with
  // MAIN00.DAT.
  std::snprintf(b, sizeof b, "세이브 %ld (MAIN%02ld.DAT)", long(set) + 1, long(set));
  return b;
}

// A set's directory, made with "cheats/saves" along the way (the title set's is
// only opened).
bool open_set(int32_t set, bool create, host_fd* out) {
  std::string d = set_dir(set);
  d.pop_back();
  return host_fs_open_root(d.c_str(), create && set != -2, out) == host_fs_status::ok;
}

bool write_file(const host_fd& dir, const char* name, const void* bytes, size_t n) {
  return host_fs_replace(dir, name, 0, bytes, n, false) == host_fs_status::ok;
}

bool roster_ids(uint32_t ids[kClubSlots]) {
  if (!guestRangeReadable(kClubSlotsAddr, kClubSlots * kPlayerRecordSize)) return false;
  racy_scope racy;  // the game writes its roster meanwhile
  for (uint32_t i = 0; i < kClubSlots; ++i) ids[i] = guest_read32(kClubSlotsAddr + i * kPlayerRecordSize);
  return true;
}

// "cheats/live/save.txt" names the current set for outside tools.
void write_save_txt(int32_t set) {
  // The title set leaves the name empty, so its line begins with the tab.
  char name[16] = "";
  if (set == -1) std::snprintf(name, sizeof name, "new");
  if (set >= 0) std::snprintf(name, sizeof name, "MAIN%02ld", long(set));
  const std::string text = std::string(name) + "\t" + set_label(set) + "\n";
  host_fd d;
  if (host_fs_open_root("cheats/live", true, &d) == host_fs_status::ok) write_file(d, "save.txt", text.data(), text.size());
}

}  // namespace

bool playerIdValid(uint32_t id) { return (id >= 1 && id <= 18081) || (id >= 32763 && id <= 32767); }

int saveSlotHook(const char* saveDirName, const char* fileName, uint32_t op, int32_t result) {
  // Only the first nine characters are compared, so a directory name may carry a suffix after the
  // title id.
  if (!saveDirName || !fileName || result < 0 || std::strncmp(saveDirName, "TRUV58310", 9) != 0) return 0;
  unsigned n = 0;
  char rest[8] = {};
  // "MAIN07.DAT" splits into 7 and ".DAT". "MAIN123.DAT" splits into 12 and "3.DAT" and is refused
  // by the comparison.
  if (std::sscanf(fileName, "MAIN%2u%7s", &n, rest) != 2 || n >= 100 || std::strcmp(rest, ".DAT") != 0) return 0;
  if (op == 0) loadedSlot.store(int32_t(n));
  if (op == 1 || op == 3) savedSlot.store(int32_t(n));
  return 0;
}

// Leaves notes only; the switch happens in saveSetFollow. Clearing loadedSlot keeps a load made
// before the menu from being taken for the next game's.
void resetToTitleSet() {
  clearExtraMasters();
  awaitingGameStart.store(1);
  loadedSlot.store(-2);
  resetRequested.store(1);
}

int32_t saveSetLabel(char* dir, size_t dirSize, char* label, size_t labelSize) {
  // A switch stores the set, then counts the generation: read in the other order, a
  // switch in between shows the new set under the old generation (shown again at the
  // next frame), never the old set under the new one.
  const int32_t generation = saveSetGeneration.load(std::memory_order_acquire);
  const int32_t set = SaveSet.load(std::memory_order_acquire);
  if (dir && dirSize) std::snprintf(dir, dirSize, "%s", set_dir(set).c_str());
  if (label && labelSize) std::snprintf(label, labelSize, "%s", set_label(set).c_str());
  return generation;
}

std::string saveSetDir(const char* name) {
  char dir[64] = "cheats/";
  saveSetLabel(dir, sizeof dir, nullptr, 0);
  return std::string(dir) + name;
}

bool clubPresent() {
  uint32_t ids[kClubSlots];
  if (!roster_ids(ids)) return false;
  for (uint32_t id : ids)
    if (playerIdValid(id)) return true;
  return false;
}

// With keepExisting it fills gaps and never replaces a file. Without it the target mirrors the
// source, so a file the source lacks is deleted from the target, and a source directory that can't
// be opened counts as having no files.
void copySaveSetFiles(int32_t from, int32_t to, bool keepExisting) {
  host_fd src, dst;
  bool have_src = open_set(from, false, &src);
  if (!open_set(to, true, &dst)) return;
  for (const char* f : kSetFiles) {
    const std::string from_path = set_dir(from) + f, to_path = set_dir(to) + f;
    const bool exists = have_src && host_file_exists(from_path.c_str());
    if (keepExisting) {
      if (!exists || host_file_exists(to_path.c_str())) continue;
    } else if (!exists) {
      host_fs_unlink(dst, f);
      continue;
    }
    std::vector<uint8_t> bytes = readFileBytes(from_path);
    write_file(dst, f, bytes.data(), bytes.size());
  }
}

// Later steps override earlier ones: the return to the title, then a load or a game start, then a
// save. Nothing is switched until the candidate is final, so several notes in one pass cause one
// switch.
bool saveSetFollow() {
  const bool present = clubPresent();
  int32_t candidate = SaveSet.load();
  if (resetRequested.exchange(0)) {
    // The roster at the title is the baseline for spotting a game start. If it can't be read,
    // zeros stand in, and any roster with a nonzero id then differs.
    if (!roster_ids(titleRosterIds)) std::memset(titleRosterIds, 0, sizeof titleRosterIds);
    candidate = -2;
  }
  if (awaitingGameStart.load() == 0) {
    // The exchange uses up the load even with no club present, so it can't take effect on a later
    // pass.
    int32_t taken = loadedSlot.exchange(-2);
    if (present && taken >= 0) candidate = taken;
  } else if (present) {
    uint32_t ids[kClubSlots];
    if (roster_ids(ids) && std::memcmp(ids, titleRosterIds, sizeof ids) != 0) {
      awaitingGameStart.store(0);
      // A changed roster with no noted load means a new game.
      int32_t loaded = loadedSlot.load();
      if (loaded >= 0) {
        candidate = loaded;
      } else {
        host_fd d;
        if (host_fs_open_root("cheats/saves/new", false, &d) == host_fs_status::ok)
          for (const char* f : {"enabled.txt", "values.txt", "players.txt", "lists.txt", "teamcolor.txt",
                                "teamcolor_backup.txt"})
            host_fs_unlink(d, f);
        candidate = -1;
      }
    }
  }
  const int32_t saved = savedSlot.exchange(-2);
  // A save noted while the candidate is the title set is dropped. Otherwise the settings follow
  // the save: playing MAIN02 and saving to MAIN05 mirrors set 2 into set 5 and goes on with 5. A
  // new game's first save carries its settings over the same way.
  if (saved >= 0 && candidate != -2) {
    if (saved != candidate) copySaveSetFiles(candidate, saved, false);
    candidate = saved;
  }
  if (candidate == SaveSet.load()) return false;
  host_fd d;
  if (candidate >= 0) {
    // The first slot set ever used inherits the title set's files where it has none. The marker
    // file then keeps later slots from inheriting too.
    if (!host_file_exists(kMarker)) {
      copySaveSetFiles(-2, candidate, true);
      char text[16];
      int n = std::snprintf(text, sizeof text, "MAIN%02ld\n", long(candidate));
      if (host_fs_open_root("cheats/saves", true, &d) == host_fs_status::ok)
        write_file(d, "from_cheats.txt", text, size_t(n));
    }
    open_set(candidate, true, &d);
  } else if (candidate == -1) {
    open_set(-1, true, &d);
  }
  SaveSet.exchange(candidate);
  saveSetGeneration.fetch_add(1);
  // Raised after the set and generation are stored, so whoever sees the flag already finds the new
  // directory.
  cheatSetSwitched.store(true);
  write_save_txt(candidate);
  std::fprintf(stderr, "[cheats] settings of: %s\n", set_label(candidate).c_str());
  return true;
}

void save_sets_reset() {
  SaveSet = -2;
  saveSetGeneration = 0;
  awaitingGameStart = 1;
  loadedSlot = -2;
  savedSlot = -2;
  resetRequested = 0;
  std::memset(titleRosterIds, 0, sizeof titleRosterIds);
}
