/*
 * Keeps the state behind the players tab's edit rows and moves its changes in and out of
 * players.txt. Drawing reads the cached list from frameEdits. A change instead takes a fresh copy
 * through readEditsForChange, alters that vector with the list functions here and hands it to
 * writeEditsAndLog, which drops the cache. The maps share mapKey's keys: markApplied starts the
 * clock by which editState later judges a row. Maps and cache have no lock, so they belong to one
 * thread.
 */
#include "overlay/players_edit.h"

#include <cstring>

#include "game/save_sets.h"
#include "overlay/overlay_clock.h"
#include "overlay/main_window.h"

std::map<std::string, int> playerEditInputs;
std::map<std::string, bool> playerEditFixed;
std::map<std::string, int64_t> editAppliedAt;
std::map<std::string, int64_t> editMismatchSince;
std::set<std::string> editWarned;

// There is no separator, so a field must not begin with a digit: 12 with "a5" gives "12a5".
std::string mapKey(uint32_t id, const std::string& field) { return std::to_string(id) + field; }

void markApplied(const std::string& key) {
  // Forgetting the old mismatch gives the new value its full waiting time before it can turn red,
  // and forgetting the warning lets it be logged again.
  editAppliedAt[key] = int64_t(overlay_clock_ns());
  editMismatchSince.erase(key);
  editWarned.erase(key);
}

int editState(const std::string& key, bool allMatch, bool anyKeep) {
  const int64_t now = int64_t(overlay_clock_ns());
  auto applied = editAppliedAt.find(key);
  // A key without an apply in this process counts as applied 1e9 seconds ago, which puts it past
  // the windows below.
  const double sinceApply = applied == editAppliedAt.end() ? 1e9 : double(now - applied->second) / 1e9;
  if (allMatch) {
    editMismatchSince.erase(key);
    return sinceApply < 5 ? 1 : 0;
  }
  // try_emplace keeps the first time a difference was seen, so the duration grows from call to
  // call until a match erases it.
  auto since = editMismatchSince.try_emplace(key, now).first;
  const double sinceMismatch = double(now - since->second) / 1e9;
  // A kept edit turns red after 1.5 s of difference. A once-only edit does so between 3 and 60 s
  // after its apply: applied 10 s ago and differing for 4 s gives 2, while at 60 s it gives 3.
  if (anyKeep ? sinceMismatch > 1.5 : sinceApply > 3 && sinceApply < 60 && sinceMismatch > 2.5) return 2;
  return sinceApply >= 60 && !anyKeep ? 3 : 0;
}

const PlayerEditLine* findPlayerEdit(const std::vector<PlayerEditLine>& edits, uint32_t id, const std::string& field) {
  for (const PlayerEditLine& e : edits)
    if (e.id == id && e.field == field) return &e;
  return nullptr;
}
int countPlayerEdits(const std::vector<PlayerEditLine>& edits, uint32_t id) {
  int n = 0;
  for (const PlayerEditLine& e : edits) n += e.id == id;
  return n;
}
void removePlayerEdits(std::vector<PlayerEditLine>& edits, uint32_t id) {
  removePlayerEdits(edits, id, [](const std::string&) { return true; });
}
void removePlayerField(std::vector<PlayerEditLine>& edits, uint32_t id, const std::string& field) {
  removePlayerEdits(edits, id, [&](const std::string& f) { return f == field; });
}

void setPlayerKeep(std::vector<PlayerEditLine>& edits, uint32_t id, bool keep) {
  for (PlayerEditLine& e : edits) {
    if (e.id != id) continue;
    e.keep = keep;
    playerEditFixed[mapKey(id, e.field)] = keep;
  }
}

ApplyAllCount applyEditsToAll(std::vector<PlayerEditLine>& edits, uint32_t id, const std::vector<uint32_t>& clubIds) {
  // The entries are copied first because push_back below may move the vector's storage while it
  // would still be read.
  std::vector<PlayerEditLine> copies;
  for (const PlayerEditLine& e : edits)
    if (e.id == id) copies.push_back(e);
  ApplyAllCount n{int(copies.size()), 0};
  for (uint32_t q : clubIds) {
    if (!playerIdValid(q) || q == id) continue;
    ++n.players;
    for (const PlayerEditLine& c : copies) {
      // Removing the field first leaves the target one entry per field, even when clubIds names a
      // player twice.
      removePlayerField(edits, q, c.field);
      edits.push_back({q, c.field, c.value, c.keep});
    }
  }
  return n;
}

void erasePlayerInputs(uint32_t id) {
  const std::string prefix = std::to_string(id);
  auto mine = [&](const std::string& key) {
    // The character after the prefix must not be a digit: for 12, "12a5" matches and "123a5" does
    // not.
    return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
           !(key[prefix.size()] >= '0' && key[prefix.size()] <= '9');
  };
  std::erase_if(playerEditInputs, [&](const auto& kv) { return mine(kv.first); });
  std::erase_if(playerEditFixed, [&](const auto& kv) { return mine(kv.first); });
}

std::string playersFilePath() { return saveSetDir("players.txt"); }

namespace {
struct frame_list {
  bool valid = false;
  std::string path;
  file_stamp stamp;
  std::vector<PlayerEditLine> edits;
} g_frame;
}  // namespace

const std::vector<PlayerEditLine>& frameEdits() {
  const std::string path = playersFilePath();
  const file_stamp stamp = fileStamp(path);  // before the read: a change during it reads again
  if (!g_frame.valid || path != g_frame.path || !(stamp == g_frame.stamp)) {
    g_frame.edits = readPlayerEdits(path);
    g_frame.path = path;
    g_frame.stamp = stamp;
    g_frame.valid = true;
  }
  return g_frame.edits;
}

bool readEditsForChange(std::vector<PlayerEditLine>* edits) {
  text_read_status status = text_read_status::ok;
  const std::string path = playersFilePath();
  *edits = readPlayerEdits(path, &status);
  return settingsWritable(path, status == text_read_status::unreadable);
}

void writeEditsAndLog(const std::vector<PlayerEditLine>& edits, const std::string& message) {
  const std::string path = playersFilePath();
  g_frame.valid = false;  // a write within the clock's resolution may keep the stamp
  if (settingsWritten(path, writePlayerEdits(path, edits))) statusLog(message, 0);
}

void players_tab_reset() {
  g_frame = frame_list{};
  playerEditInputs.clear();
  playerEditFixed.clear();
  editAppliedAt.clear();
  editMismatchSince.clear();
  editWarned.clear();
}
