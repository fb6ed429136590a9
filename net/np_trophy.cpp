// sceNpTrophy on the host: four contexts of 128 trophies, each kept in a small JSON
// file per communication id that survives restarts. Registering loads the file,
// every unlock rewrites it whole (an atomic replacement: a save stopped midway
// leaves the old file). Information calls answer fixed placeholders.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/env.h"
#include "core/guest_call.h"
#include "core/hle.h"
#include "host/time.h"
#include "kernel/process.h"
#include "net/net_bytes.h"
#include "net/np.h"
#include "system/cell_sysutil.h"
#include "system/vfs.h"

namespace {

// Contexts hold the unlock state of one trophy set in memory, and handles are bare flags checked
// during registration. A caller initialises the library, creates a context and a handle, then
// registers the context, which loads its file and runs the guest's status callback. Unlocking and
// most queries need that registered context. The state goes back to disk on each unlock, when a
// registered context is destroyed and when the library ends.
constexpr uint32_t kNotInit = 0x80551601, kAlready = 0x80551602, kInvalid = 0x80551603, kNoSlot = 0x80551604,
                   kBadContext = 0x80551605, kBadHandle = 0x80551606, kNotRegistered = 0x80551607,
                   kUnlocked = 0x8055160A, kRegistered = 0x8055160C, kNoCaller = 0x805516FF;
constexpr uint32_t kTrophies = 128;
// Longest path in characters, applied both to the guest's directory and to the root taken from the
// environment.
constexpr size_t kStoragePathMax = 511;

struct trophy_context {
  // in_use marks a taken slot; registered means its file has been loaded and the calls on trophies
  // are open.
  uint32_t in_use = 0, registered = 0;
  // Up to 14 characters and a terminating zero.
  char comm_id[15] = {};  // the checked name of the file
  // Each byte must stay 0 or 1, because unlocked_count() adds them up.
  uint8_t unlocked[kTrophies] = {};
  // Seconds since 1970; zero for an entry loaded without a timestamp.
  uint64_t unlock_time[kTrophies] = {};
  // Set to 128 at creation. GetGameProgress divides by it, so it must not be zero in a registered
  // context.
  uint32_t count = 0;
};

bool initialized = false;
trophy_context contexts[4];
bool handles[4];
vfs_path storage;
// path_set means the guest chose the directory, which then wins over the default. resolved means
// the default has been worked out, so the environment is read only once.
bool path_set = false, resolved = false;

uint64_t err(uint32_t code) { return lv2_err(code); }

void resolve_storage() {
  if (path_set || resolved) return;
  resolved = true;
  const char* root = env_str("PS3_GAMEDATA_ROOT");
  // Cutting the root at 502 characters leaves room for the nine of "/trophies" within 511. An
  // empty variable counts as unset.
  if (root && *root) storage = vfs_under(std::string(root).substr(0, kStoragePathMax - 9), {"trophies"});
  else storage = vfs_under("gamedata", {"trophies"});
}

vfs_path trophy_file(const trophy_context& c) { return vfs_child(storage, std::string(c.comm_id) + ".json"); }

// Writes one trophy per line, and trophy_load() depends on that: it looks for the id and its
// timestamp within the same line.
std::string trophy_json(const trophy_context& c) {
  std::string s = "{\n  \"trophies\": [";
  bool first = true;
  char entry[96];
  for (uint32_t i = 0; i < kTrophies; i++) {
    if (!c.unlocked[i]) continue;
    // The comma goes in front of each entry but the first, so the last has none after it. The
    // longest entry is 54 characters and fits the buffer.
    std::snprintf(entry, sizeof entry, "%s\n    { \"id\": %u, \"timestamp\": %llu }", first ? "" : ",", i,
                  static_cast<unsigned long long>(c.unlock_time[i]));
    s += entry;
    first = false;
  }
  s += "\n  ]\n}\n";
  return s;
}

// The storage directory as a handle beneath its root, made when missing.
bool open_storage(host_fd* dir) {
  if (!storage.ok()) return false;
  vfs_mkdirs(storage);
  // Resolving works on a copy, so the stored path stays as it was set.
  vfs_path p = storage;
  vfs_resolve(&p);
  host_fd root;
  if (host_fs_open_root(p.root.c_str(), true, &root) != host_fs_status::ok) return false;
  std::string rel = ".";
  // Joins the names into a relative path, "a" and "b" giving "a/b"; with no names it stays ".",
  // the root itself.
  for (size_t i = 0; i < p.names.size(); i++) rel = i ? rel + "/" + p.names[i] : p.names[i];
  return host_fs_open_dir(root, rel.c_str(), dir) == host_fs_status::ok;
}

// A failed save prints a warning and nothing more: callers get no error, and the unlocks stay in
// memory for the next save.
void trophy_save(const trophy_context& c) {
  resolve_storage();
  std::string text = trophy_json(c);
  host_fd dir;
  std::string name = std::string(c.comm_id) + ".json";
  if (!open_storage(&dir) ||
      host_fs_replace(dir, name.c_str(), 0, text.data(), text.size(), false) != host_fs_status::ok)
    std::printf("[sceNpTrophy] WARNING: Could not save trophies to %s\n", vfs_text(trophy_file(c)).c_str());
}

// Adds the file's entries to what the context already holds and clears nothing, so it relies on
// the context being reset at creation.
void trophy_load(trophy_context& c) {
  resolve_storage();
  vfs_path p = trophy_file(c);
  host_fd fd;
  // A file that cannot be opened, as on the first run, simply means no saved trophies.
  if (vfs_open(p, host_open_read, &fd) != host_fs_status::ok) return;
  FILE* f = host_file_stream(&fd, "r");
  if (!f) return;
  // Lines of up to 255 characters; a longer line reads as several.
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    const char* at = std::strstr(line, "\"id\":");
    unsigned id = 0;
    // Lines without an id, such as the brackets, are passed over. The limit also protects the
    // array index: an id of 128 is skipped.
    if (!at || std::sscanf(at, "\"id\": %u", &id) != 1 || id >= kTrophies) continue;
    unsigned long long t = 0;
    const char* ts = std::strstr(line, "\"timestamp\":");
    // An entry without a readable timestamp still counts as unlocked, at time zero. If an id
    // appears twice, the later line wins.
    if (!ts || std::sscanf(ts, "\"timestamp\": %llu", &t) != 1) t = 0;
    c.unlocked[id] = 1;
    c.unlock_time[id] = t;
  }
  std::fclose(f);
  std::printf("[sceNpTrophy] Loaded trophy data from %s\n", vfs_text(p).c_str());
}

// The communication id's characters up to the first zero of its 14 bytes; false when
// the record leaves the guest space or the id would not be one file name beneath
// the storage directory.
bool read_comm_id(uint32_t ea, char out[15]) {
  if (!guest_range_ok(ea, 14)) return false;
  std::memset(out, 0, 15);
  // Only 14 of the 15 cleared bytes are filled, so the text is terminated even when the id uses
  // its full width.
  guest_read_bytes(ea, out, 14);
  size_t n = std::strlen(out);
  if (!n) return false;
  for (size_t i = 0; i < n; i++) {
    // The character tests are undefined for negative values, which a plain char can hold, hence
    // the unsigned type.
    unsigned char ch = static_cast<unsigned char>(out[i]);
    if (!std::isalnum(ch) && ch != '_' && ch != '-') return false;
  }
  return true;
}

trophy_context* context_of(uint64_t id) {
  // The range test comes first because it guards the index; ids are slot numbers plus one, so 0
  // and 5 give null.
  return id >= 1 && id <= 4 && contexts[id - 1].in_use ? &contexts[id - 1] : nullptr;
}
bool handle_ok(uint64_t h) { return h >= 1 && h <= 4 && handles[h - 1]; }

// The checks of every call on a registered context.
uint64_t registered_context(uint64_t id, trophy_context** out) {
  // The order decides which error the guest sees: library, then context, then registration. The
  // out pointer is set only when the result is 0.
  if (!initialized) return err(kNotInit);
  trophy_context* c = context_of(id);
  if (!c) return err(kBadContext);
  if (!c->registered) return err(kNotRegistered);
  *out = c;
  return 0;
}

uint32_t unlocked_count(const trophy_context& c) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kTrophies; i++) n += c.unlocked[i];
  return n;
}

// Text too long for the field is cut, and the field always ends in a zero.
void put_text(uint8_t* at, size_t size, const char* text) { std::snprintf(reinterpret_cast<char*>(at), size, "%s", text); }

}  // namespace

uint64_t sceNpTrophySetStoragePath(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  // A null path succeeds and leaves the directory unchanged.
  if (!r3) return 0;
  // A guest directory: translated by the file system's rules, so it stays confined.
  std::string text = guest_read_string(uint32_t(r3), kStoragePathMax);
  vfs_path p = vfs_lookup(vfs_rules::cellfs, text.c_str());
  // A refused path leaves the earlier directory in force. This call does not need the library to
  // be initialised.
  if (!p.ok()) return err(kInvalid);
  // Contexts already loaded are not read again, but their next save goes to the new directory.
  storage = p;
  path_set = true;
  return 0;
}

uint64_t sceNpTrophyInit(TW_HLE_ARGS) {
  std::printf("[sceNpTrophy] Init()\n");
  if (initialized) return err(kAlready);
  // Slots and handles start empty, while a storage path set earlier is kept.
  for (auto& c : contexts) c = {};
  std::memset(handles, 0, sizeof handles);
  initialized = true;
  return 0;
}

uint64_t sceNpTrophyTerm(TW_HLE_ARGS) {
  std::printf("[sceNpTrophy] Term()\n");
  if (!initialized) return err(kNotInit);
  for (auto& c : contexts) {
    // Only registered contexts are saved. An unregistered one has not loaded its file, and saving
    // it would replace stored trophies with an empty list.
    if (c.in_use && c.registered) trophy_save(c);
    c = {};
  }
  std::memset(handles, 0, sizeof handles);
  initialized = false;
  return 0;
}

uint64_t sceNpTrophyCreateContext(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  if (!initialized) return err(kNotInit);
  if (!np_range(r3, 4) || !r4) return err(kInvalid);
  char id[15];
  // The id is checked before a slot is taken, so a bad one uses up nothing.
  if (!read_comm_id(uint32_t(r4), id)) return err(kInvalid);
  for (uint32_t i = 0; i < 4; i++) {
    trophy_context& c = contexts[i];
    if (c.in_use) continue;
    // Destroying a context leaves its unlock arrays in the slot; this wipes them before the next
    // owner loads its own file.
    c = {};
    c.in_use = 1;
    std::memcpy(c.comm_id, id, sizeof c.comm_id);
    c.count = kTrophies;
    np_put<uint32_t>(r3, i + 1);
    std::printf("[sceNpTrophy] CreateContext(commId=\"%s\") -> ctx=%u\n", id, i + 1);
    return 0;
  }
  return err(kNoSlot);
}

uint64_t sceNpTrophyDestroyContext(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  if (!initialized) return err(kNotInit);
  trophy_context* c = context_of(r3);
  if (!c) return err(kBadContext);
  // Saved while the slot is still intact, and only if registered, for the same reason as when the
  // library ends.
  if (c->registered) trophy_save(*c);
  c->in_use = 0;
  c->registered = 0;
  std::printf("[sceNpTrophy] DestroyContext(ctx=%d)\n", int32_t(r3));
  return 0;
}

uint64_t sceNpTrophyCreateHandle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  if (!initialized) return err(kNotInit);
  if (!np_range(r3, 4)) return err(kInvalid);
  for (uint32_t i = 0; i < 4; i++) {
    // A handle carries no data; the flag alone makes its number valid.
    if (handles[i]) continue;
    handles[i] = true;
    np_put<uint32_t>(r3, i + 1);
    std::printf("[sceNpTrophy] CreateHandle() -> handle=%u\n", i + 1);
    return 0;
  }
  return err(kNoSlot);
}

uint64_t sceNpTrophyDestroyHandle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  if (!initialized) return err(kNotInit);
  if (!handle_ok(r3)) return err(kBadHandle);
  handles[r3 - 1] = false;
  std::printf("[sceNpTrophy] DestroyHandle(handle=%d)\n", int32_t(r3));
  return 0;
}

uint64_t sceNpTrophyRegisterContext(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                    uint64_t, uint64_t) {
  if (!initialized) return err(kNotInit);
  trophy_context* c = context_of(r3);
  if (!c) return err(kBadContext);
  if (!handle_ok(r4)) return err(kBadHandle);
  if (c->registered) return err(kRegistered);
  uint32_t cb = uint32_t(r5), arg = uint32_t(r6);
  if (!cb) return err(kInvalid);
  guest_call_fn call = g_guest_call_hook;
  // The hook is checked before loading, so this failure leaves the context untouched.
  if (!call) return err(kNoCaller);
  trophy_load(*c);
  // Set before the callback runs, so the guest can already use calls that need a registered
  // context.
  c->registered = 1;
  std::printf("[sceNpTrophy] RegisterContext(ctx=%d, handle=%d, statusCb=0x%08X, arg=0x%08X) -> loaded saved data\n",
              int32_t(r3), int32_t(r4), cb, arg);
  // Runs the guest's function at once, before registration returns. Its return value is not used.
  call(cb, r3, 3, 0, 0, arg, 0, 0, 0);
  // The callback may have ended the library, the context or the handle.
  if (!initialized) return err(kNotInit);
  if (!context_of(r3)) return err(kBadContext);
  if (!handle_ok(r4)) return err(kBadHandle);
  // A second status is queued for later delivery. If the queue refuses it, registration is undone
  // and the guest may try again.
  if (np_queue_callback(cb, {r3, 8, 0, 0, arg}) != 0) {
    c->registered = 0;
    return err(kNoSlot);
  }
  return 0;
}

uint64_t sceNpTrophyGetRequiredDiskSpace(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
  if (!initialized) return err(kNotInit);
  // Registration is not required, so a guest can ask for the size before its data is loaded.
  if (!context_of(r3)) return err(kBadContext);
  // The fixed answer is 1 MiB; a failed write is what reveals a bad address.
  if (!np_put<uint64_t>(r5, 1048576)) return err(kInvalid);
  std::printf("[sceNpTrophy] GetRequiredDiskSpace(ctx=%d) -> 1MB\n", int32_t(r3));
  return 0;
}

uint64_t sceNpTrophyGetGameInfo(uint64_t r3, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  trophy_context* c;
  if (uint64_t e = registered_context(r3, &c)) return e;
  // Both outputs are checked before either is written, so an error leaves guest memory unchanged.
  // Either one may be null.
  if ((r5 && !np_range(r5, 1172)) || (r6 && !np_range(r6, 20))) return err(kInvalid);
  if (r5) {
    uint8_t details[1172] = {};
    // A total followed by four parts that add up to it: 1 + 2 + 8 + 21 = 32. It is fixed and
    // unrelated to the 128 slots kept per context.
    const uint32_t counts[5] = {32, 1, 2, 8, 21};
    for (int i = 0; i < 5; i++) put_be32(details + 4 * i, counts[i]);
    put_text(details + 20, 128, "PS3 Game");
    // Five words take 20 bytes and the title 128, so this text starts at 148 and its 1024 bytes
    // end the record at 1172.
    put_text(details + 148, 1024, "Trophy set");
    guest_write_bytes(uint32_t(r5), details, sizeof details);
  }
  if (r6) {
    uint8_t data[20] = {};
    uint32_t n = unlocked_count(*c);
    put_be32(data, n);
    // The unlocked count appears in the first and the last word, with zeros between.
    put_be32(data + 16, n);
    guest_write_bytes(uint32_t(r6), data, sizeof data);
  }
  std::printf("[sceNpTrophy] GetGameInfo(ctx=%d)\n", int32_t(r3));
  return 0;
}

uint64_t sceNpTrophyGetTrophyInfo(uint64_t r3, uint64_t, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                  uint64_t, uint64_t) {
  trophy_context* c;
  if (uint64_t e = registered_context(r3, &c)) return e;
  int32_t id = int32_t(r5);
  // The id is read as signed, so 0xFFFFFFFF becomes -1 and is refused before it can index the
  // arrays.
  if (id < 0 || id >= int32_t(kTrophies)) return err(kInvalid);
  if ((r6 && !np_range(r6, 396)) || (r7 && !np_range(r7, 16))) return err(kInvalid);
  if (r6) {
    uint8_t details[396] = {};
    put_be32(details, uint32_t(id));
    put_be32(details + 4, 4);
    std::snprintf(reinterpret_cast<char*>(details + 8), 128, "Trophy %d", id);
    std::snprintf(reinterpret_cast<char*>(details + 136), 256, "Trophy #%d description", id);
    guest_write_bytes(uint32_t(r6), details, sizeof details);
  }
  if (r7) {
    uint8_t data[16] = {};
    // A locked trophy reports time zero.
    uint64_t t = c->unlocked[id] ? c->unlock_time[id] : 0;
    // High word first, then low, which makes one big-endian 64-bit time for the guest.
    put_be32(data, uint32_t(t >> 32));
    put_be32(data + 4, uint32_t(t));
    put_be32(data + 8, uint32_t(id));
    data[12] = c->unlocked[id];
    guest_write_bytes(uint32_t(r7), data, sizeof data);
  }
  return 0;
}

uint64_t sceNpTrophyUnlockTrophy(uint64_t r3, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  trophy_context* c;
  if (uint64_t e = registered_context(r3, &c)) return e;
  int32_t id = int32_t(r5);
  if (id < 0 || id >= int32_t(kTrophies)) return err(kInvalid);
  // A second unlock is an error and keeps the original time.
  if (c->unlocked[id]) return err(kUnlocked);
  // Written before the state changes, so a bad address fails with the trophy still locked.
  if (!np_put_opt<uint32_t>(r6, 0xFFFFFFFF)) return err(kInvalid);
  c->unlocked[id] = 1;
  // Milliseconds are cut to whole seconds: 1700000000123 is stored as 1700000000.
  c->unlock_time[id] = uint64_t(host_wall_time_ms() / 1000);
  const std::string stars(60, '*');
  std::printf("%s\n*  TROPHY UNLOCKED!  Trophy #%d                            \n"
              "*  Context: %d  CommId: %s                                 \n%s\n",
              stars.c_str(), id, int32_t(r3), c->comm_id, stars.c_str());
  trophy_save(*c);
  return 0;
}

uint64_t sceNpTrophyGetTrophyUnlockState(uint64_t r3, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
  trophy_context* c;
  if (uint64_t e = registered_context(r3, &c)) return e;
  // Both outputs are required here, and both are checked before anything is written.
  if (!np_range(r5, 16) || !np_range(r6, 4)) return err(kInvalid);
  uint8_t flags[16] = {};
  uint32_t words[4] = {};
  for (uint32_t i = 0; i < kTrophies; i++)
    if (c->unlocked[i]) words[i / 32] |= 1u << (i % 32);
  for (int w = 0; w < 4; w++) put_be32(flags + 4 * w, words[w]);
  guest_write_bytes(uint32_t(r5), flags, sizeof flags);
  np_put<uint32_t>(r6, c->count);
  return 0;
}

uint64_t sceNpTrophyGetGameProgress(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  trophy_context* c;
  if (uint64_t e = registered_context(r3, &c)) return e;
  // The division rounds down: 5 of 128 gives 3, and 127 gives 99, so 100 appears only when all are
  // unlocked.
  uint32_t pct = unlocked_count(*c) * 100 / c->count;
  if (!np_put<uint32_t>(r5, pct)) return err(kInvalid);
  std::printf("[sceNpTrophy] GetGameProgress(ctx=%d) -> %u%%\n", int32_t(r3), pct);
  return 0;
}

// Each row ties a guest-visible name to its handler.
TW_HLE_MAIN(sceNpTrophySetStoragePath, sceNpTrophySetStoragePath);
TW_HLE_MAIN(sceNpTrophyInit, sceNpTrophyInit);
TW_HLE_MAIN(sceNpTrophyTerm, sceNpTrophyTerm);
TW_HLE_MAIN(sceNpTrophyCreateContext, sceNpTrophyCreateContext);
TW_HLE_MAIN(sceNpTrophyDestroyContext, sceNpTrophyDestroyContext);
TW_HLE_MAIN(sceNpTrophyCreateHandle, sceNpTrophyCreateHandle);
TW_HLE_MAIN(sceNpTrophyDestroyHandle, sceNpTrophyDestroyHandle);
TW_HLE_MAIN(sceNpTrophyRegisterContext, sceNpTrophyRegisterContext);
TW_HLE_MAIN(sceNpTrophyGetRequiredDiskSpace, sceNpTrophyGetRequiredDiskSpace);
TW_HLE_MAIN(sceNpTrophyGetGameInfo, sceNpTrophyGetGameInfo);
TW_HLE_MAIN(sceNpTrophyGetTrophyInfo, sceNpTrophyGetTrophyInfo);
TW_HLE_MAIN(sceNpTrophyUnlockTrophy, sceNpTrophyUnlockTrophy);
TW_HLE_MAIN(sceNpTrophyGetTrophyUnlockState, sceNpTrophyGetTrophyUnlockState);
TW_HLE_MAIN(sceNpTrophyGetGameProgress, sceNpTrophyGetGameProgress);
