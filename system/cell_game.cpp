// The game-content (cellGame, cellHddGame) and game-exec libraries.
#include "system/cell_game.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/ppu_run.h"
#include "kernel/memory.h"
#include "system/param_sfo.h"
#include "system/vfs.h"

namespace {
// Declared ahead because cellgame_reset_for_tests stands before the scratch code and calls it.
void scratch_forget_for_tests();

// What is known of the running title. The texts are fixed, zero-terminated buffers, which lets
// getters return plain pointers, and a reset is the assignment of a fresh object. The defaults
// hold until PARAM.SFO or a setter replaces them.
struct title_state {
  char title_id[64] = "BLES00000";
  char title[256] = "Unknown Title";
  char version[16] = "01.00";
  char system_version[16] = "00.0000";
  char app_version[16] = "01.00";
  // Makes hle_cellGameBootCheck report type 2 and lets cellGame_get_hdd_title_id hand the title id
  // to the path resolver.
  bool hdd_game = false;
  // Nonzero makes hle_cellGameContentPermit answer with the disc paths. Both BootCheck and
  // DataCheck set it, so the latest check decides.
  uint32_t disc = 1;
  char content_root[128] = "./gamedata/dev_hdd0/game";
  // Once true, the environment and vfs_root are no longer consulted for the content root.
  bool content_root_set = false;
  // The directory name used in the guest paths of ContentPermit and CreateGameData. BootCheck sets
  // it to the title id, DataCheck to the directory that was asked about; it is empty before either
  // has run.
  char booted_title_id[64] = "";
  char game_dir[128] = "";
  char usrdir_dir[128] = "";
  // The guest's 52 bytes exactly as given: a big-endian type word, then 16 id characters at offset
  // 4, then data that is not interpreted here.
  uint8_t exit_param[52] = {};
  bool exit_param_stored = false;
};

// The game calls these from its main thread; the lock keeps the resolver's reads of
// the title id (any thread) whole.
std::mutex g_lock;
title_state g_title;

// Copies at most the smaller of max_chars and cap - 1, so the closing zero has room even if
// max_chars is set too large: a 20-character text in a 16-byte field keeps 15. cap must be at
// least 1.
void copy_text(char* dst, size_t cap, const char* src, size_t max_chars) {
  size_t n = std::min(std::strlen(src), std::min(max_chars, cap - 1));
  std::memcpy(dst, src, n);
  dst[n] = 0;
}
// Takes the capacity from the array type, so a call cannot pass a size that does not belong to the
// buffer.
template <size_t N>
void set_text(char (&dst)[N], const char* src, size_t max_chars) { copy_text(dst, N, src, max_chars); }

// Names that become directories are single components.
bool dir_name_ok(const char* s) { return s && vfs_name_ok(s); }

// Writes text and its zero byte, at most cap bytes in all (cut to cap - 1 characters).
void put_text(uint32_t ea, const std::string& s, size_t cap) {
  if (!ea || !cap) return;
  // With a cap of 32, a 40-character text gives 31 characters and the zero. A shorter text writes
  // only its own length plus one, and the rest of the guest buffer keeps its contents.
  size_t n = std::min(s.size(), cap - 1);
  std::string t = s.substr(0, n);
  t.push_back('\0');
  guest_write_bytes(ea, t.data(), t.size());
}
// A null or unmapped address is skipped without an error, so handlers can pass optional result
// pointers straight through.
void put32(uint32_t ea, uint32_t v) {
  if (ea && guest_range_ok(ea, 4)) guest_write32(ea, v);
}

// The caller must hold g_lock; it is not recursive, so taking it here would deadlock. The work is
// done once, and a root given earlier through cellGame_set_content_path is kept because that call
// sets the flag as well.
void fix_content_root_locked() {
  if (!g_title.content_root_set) {
    g_title.content_root_set = true;
    std::string root;
    // The environment comes first, then vfs_root unless it is just the working directory;
    // otherwise the built-in default stays. A value of "/data/hdd0" becomes "/data/hdd0/game".
    if (env_nonempty("PS3_HDD0_ROOT")) root = std::string(env_str("PS3_HDD0_ROOT")) + "/game";
    else if (vfs_root[0] && std::strcmp(vfs_root, ".") != 0) root = std::string(vfs_root) + "/game";
    if (!root.empty()) set_text(g_title.content_root, root.c_str(), 127);
    // cellgame_free_kb cuts the path at '/' when it climbs to an existing directory, so
    // backslashes are turned round first.
    for (char* p = g_title.content_root; *p; ++p)
      if (*p == '\\') *p = '/';
    std::printf("[cellGame] content root (host /dev_hdd0/game): %s\n", g_title.content_root);
  }
}

void put_size_record(uint32_t ea, int32_t free_kb) {
  // All 12 bytes must be writable or none is written, so the guest never gets half a record.
  if (!ea || !guest_range_ok(ea, 12)) return;
  guest_write32(ea, uint32_t(free_kb));
  // hle_cellGameDataCheck puts 0 over this word when the directory does not exist, which sets that
  // case apart from the -1 left here.
  guest_write32(ea + 4, uint32_t(-1));
  guest_write32(ea + 8, 0);
}

void mkdirs(const std::string& root, std::initializer_list<std::string_view> names) {
  vfs_mkdirs(vfs_under(root, names));  // failures are ignored
}

std::string guest_text(uint32_t ea, size_t max) { return ea ? guest_read_string(ea, max) : std::string(); }

const char* hdd_title_id_for_resolver() { return cellGame_get_hdd_title_id(); }

}  // namespace

// ---- runtime entry points ----

void cellGame_init_from_paramsfo(const char* path) {
  // One buffer serves all the reads, and each use is guarded by its own read result. A key that is
  // missing or empty leaves the present value alone, so a partial PARAM.SFO updates only what it
  // holds.
  char v[256];
  std::lock_guard<std::mutex> l(g_lock);
  // The title id is later joined to the content root as a directory name, hence the extra name
  // check that the other keys do not need.
  if (paramsfo_read_string(path, "TITLE_ID", v) == 0 && v[0] && dir_name_ok(v)) {
    set_text(g_title.title_id, v, 63);
    std::printf("[cellGame] title id from PARAM.SFO ('%s'): '%s'\n", path, g_title.title_id);
  } else {
    std::printf("[cellGame] PARAM.SFO not read ('%s'); keeping title id '%s'\n", path ? path : "",
                g_title.title_id);
  }
  if (paramsfo_read_string(path, "CATEGORY", v) == 0 && v[0]) {
    // Only "HG" and "DG" change the kind of title. Any other category keeps the current one, and
    // the log shows the type that results.
    if (std::strcmp(v, "HG") == 0) g_title.hdd_game = true;
    else if (std::strcmp(v, "DG") == 0) g_title.hdd_game = false;
    std::printf("[cellGame] CATEGORY '%s' -> game type %u\n", v, g_title.hdd_game ? 2u : 1u);
  }
  if (paramsfo_read_string(path, "TITLE", v) == 0 && v[0]) set_text(g_title.title, v, 255);
  if (paramsfo_read_string(path, "VERSION", v) == 0 && v[0]) set_text(g_title.version, v, 15);
  if (paramsfo_read_string(path, "PS3_SYSTEM_VER", v) == 0 && v[0]) set_text(g_title.system_version, v, 15);
  if (paramsfo_read_string(path, "APP_VER", v) == 0 && v[0]) set_text(g_title.app_version, v, 15);
  std::fflush(stdout);
}

// The id is not checked here. hle_cellGame_set_title_id runs vfs_name_ok before calling, and any
// other caller must likewise pass a single path component, since the id becomes a directory.
void cellGame_set_title_id(const char* id) {
  if (!id) return;
  std::lock_guard<std::mutex> l(g_lock);
  set_text(g_title.title_id, id, 63);
}
void cellGame_set_title(const char* title) {
  if (!title) return;
  std::lock_guard<std::mutex> l(g_lock);
  set_text(g_title.title, title, 255);
}
const char* cellGame_get_title() { return g_title.title; }
void cellGame_set_content_path(const char* dir) {
  if (!dir) return;
  std::lock_guard<std::mutex> l(g_lock);
  set_text(g_title.content_root, dir, 127);
  // Without this, the next fix_content_root_locked could replace the given directory with one from
  // the environment.
  g_title.content_root_set = true;
}
const char* cellGame_get_title_id() { return g_title.title_id; }
// Null unless the title is a hard-disk game with an id. Otherwise the pointer stays good until the
// same thread calls again, which overwrites the buffer.
const char* cellGame_get_hdd_title_id() {
  // A copy per thread: the resolver reads it from any thread while a setter may run.
  thread_local char id[64];
  std::lock_guard<std::mutex> l(g_lock);
  if (!g_title.hdd_game || !g_title.title_id[0]) return nullptr;
  set_text(id, g_title.title_id, 63);
  return id;
}

const char* cellgame_content_root() {
  std::lock_guard<std::mutex> l(g_lock);
  // Settles the root on demand, so the answer is the same whether or not a guest check has run
  // before.
  fix_content_root_locked();
  return g_title.content_root;
}

void cellgame_reset_for_tests() {
  // Done before g_lock is taken: it uses g_scratch_lock, and the two locks are never held
  // together.
  scratch_forget_for_tests();
  std::lock_guard<std::mutex> l(g_lock);
  // This also clears content_root_set, so the next use derives the root from the environment
  // again.
  g_title = title_state{};
  vfs_hdd_title_id_hook = hdd_title_id_for_resolver;
}

void cellgame_install() { vfs_hdd_title_id_hook = hdd_title_id_for_resolver; }

// Free space in KB for a directory that need not exist yet: the nearest existing ancestor answers
// for it. Each round shortens the path, so the loop ends at "/" or "." at the latest. A failure
// gives 0.
int32_t cellgame_free_kb(const char* host_dir) {
  std::string path = host_dir && *host_dir ? host_dir : ".";
  for (;;) {
    host_fs_space sp;
    host_fs_status st = vfs_space(vfs_under(path, {}), &sp);
    if (st == host_fs_status::ok) {
      // 2^41 bytes are 2^31 KB, one more than an int32_t can hold. From there on the largest value
      // is returned; one byte less still divides to 0x7FFFFFFF exactly.
      if (sp.bytes_available >= (uint64_t(1) << 41)) return 0x7FFFFFFF;
      return int32_t(sp.bytes_available / 1024);
    }
    // Only a missing directory is a reason to climb. Any other error would say nothing about the
    // disk, so it ends the search with 0.
    if (st != host_fs_status::not_found) return 0;
    // Walk up to the nearest existing directory.
    if (path == "/" || path == ".") return 0;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Drops the last component: "./gamedata/dev_hdd0" becomes "./gamedata" and then ".", "/x"
    // becomes "/", and a bare name without a slash becomes ".".
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) path = ".";
    else if (cut == 0) path = "/";
    else path.resize(cut);
  }
}

// ---- firmware functions ----

uint64_t hle_cellGameBootCheck(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  std::printf("[cellGame] BootCheck()\n");
  std::string root, id;
  bool hdd;
  {
    // The lock covers the state only. The values are copied out so that the disk query and the
    // guest writes below run without it.
    std::lock_guard<std::mutex> l(g_lock);
    fix_content_root_locked();
    root = g_title.content_root;
    id = g_title.title_id;
    hdd = g_title.hdd_game;
    // Host texts keep '/' separators on this platform.
    set_text(g_title.game_dir, (root + "/" + id).c_str(), 127);
    set_text(g_title.usrdir_dir, (root + "/" + id + "/USRDIR").c_str(), 127);
    // Prepares the next ContentPermit call: 0 sends it to the hard-disk directories, 1 to the
    // disc.
    g_title.disc = hdd ? 0 : 1;
    set_text(g_title.booted_title_id, id.c_str(), 63);
  }
  uint32_t type = hdd ? 2 : 1;
  put32(uint32_t(r3), type);
  put32(uint32_t(r4), 0);
  // The disk is asked only if the guest wants the record, since the query may have to climb
  // several directories.
  put_size_record(uint32_t(r5), r5 ? cellgame_free_kb(root.c_str()) : 0);
  put_text(uint32_t(r6), id, 32);
  std::printf("[cellGame] BootCheck: type=%u, titleId='%s'\n", type, id.c_str());
  return 0;
}
TW_HLE_MAIN(cellGameBootCheck, hle_cellGameBootCheck);

uint64_t hle_cellGameContentPermit(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  std::string root, id, booted;
  bool disc;
  {
    // One consistent copy is taken here, so a setter running meanwhile cannot mix two titles in
    // the paths, and the directories are created without the lock.
    std::lock_guard<std::mutex> l(g_lock);
    disc = g_title.disc != 0;
    root = g_title.content_root;
    id = g_title.title_id;
    booted = g_title.booted_title_id;
  }
  std::printf("[cellGame] ContentPermit() -> %s\n", disc ? "/dev_bdvd/PS3_GAME" : "game-data dir");
  // The disc paths are constants and nothing is created for them.
  if (disc) {
    put_text(uint32_t(r3), "/dev_bdvd/PS3_GAME", 128);
    put_text(uint32_t(r4), "/dev_bdvd/PS3_GAME/USRDIR", 128);
    return 0;
  }
  // The game directory is the title id's and the guest paths the booted id's; both
  // are single names (checked where they were taken).
  mkdirs(root, {id});
  mkdirs(root, {id, "USRDIR"});
  // The content root may lie elsewhere than beneath vfs_root, for instance through PS3_HDD0_ROOT,
  // so the booted directory is made there as well.
  mkdirs(std::string(vfs_root) + "/game", {booted, "USRDIR"});
  put_text(uint32_t(r3), "/dev_hdd0/game/" + booted, 128);
  put_text(uint32_t(r4), "/dev_hdd0/game/" + booted + "/USRDIR", 128);
  return 0;
}
TW_HLE_MAIN(cellGameContentPermit, hle_cellGameContentPermit);

uint64_t hle_cellGameDataCheck(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  uint32_t type = uint32_t(r3);
  std::string dir;
  // A null directory argument means the title's own id. An unreadable one is emptied, so that the
  // name check below never judges a partly read text.
  if (r4) {
    if (!vfs_read_guest_path(uint32_t(r4), &dir)) dir.clear();
  } else {
    std::lock_guard<std::mutex> l(g_lock);
    dir = g_title.title_id;
  }
  std::printf("[cellGame] DataCheck(type=%u, dir='%s')\n", type, dir.c_str());
  if (!vfs_name_ok(dir)) return lv2_err(CELL_GAME_ERROR_PARAM);  // it becomes a directory name
  std::string root;
  {
    std::lock_guard<std::mutex> l(g_lock);
    // Stored before it is known whether the directory exists. After an answer of 2, CreateGameData
    // therefore creates the very directory that was asked about here.
    g_title.disc = type == 1;
    set_text(g_title.booted_title_id, dir.c_str(), 63);
    fix_content_root_locked();
    root = g_title.content_root;
  }
  uint32_t size = uint32_t(r5);
  if (size) put_size_record(size, cellgame_free_kb(root.c_str()));
  // Type 1 is the disc, which needs no host directory, so it never yields the answer 2.
  if (type == 1) return 0;
  host_stat st;
  if (vfs_stat(vfs_under(root, {dir}), &st) == host_fs_status::ok && st.kind == host_stat::dir) return 0;
  // No directory means no data: the size word changes from -1 to 0, and the return value 2 tells
  // the guest that the game data has yet to be created.
  if (size && guest_range_ok(size + 4, 4)) guest_write32(size + 4, 0);
  return 2;
}
TW_HLE_MAIN(cellGameDataCheck, hle_cellGameDataCheck);

namespace {

// The guest scratch of the status callback: the result record, the status record
// (0x20 .. 0x131C) and, after it, the set record.
constexpr uint32_t kScratchGet = 0x20, kScratchSet = 0x1320, kScratchSize = 0x1320 + 0x1000;
// 0 stands for not allocated. The area is shared by the DataCheckCreate variants and HddGameCheck
// and is reused from call to call.
std::atomic<uint32_t> g_scratch{0};
std::mutex g_scratch_lock;

// Allocated on first use; a failed allocation is tried again at the next call.
uint32_t scratch_area() {
  // The usual case takes no lock; the acquire pairs with the release store below, so a nonzero
  // address is seen only after its allocation.
  if (uint32_t b = g_scratch.load(std::memory_order_acquire)) return b;
  std::lock_guard<std::mutex> l(g_scratch_lock);
  // Looked at again under the lock, because another thread may have allocated while this one
  // waited. The mutex already orders the accesses, so relaxed is enough.
  if (uint32_t b = g_scratch.load(std::memory_order_relaxed)) return b;
  lv2_memory_lock_acquire();
  uint32_t b = guest_addr_alloc(kScratchSize, 0x10000);
  lv2_memory_lock_release();
  // A failed allocation stores 0 again, the same as never having tried, which is what makes the
  // next call retry.
  g_scratch.store(b, std::memory_order_release);
  return b;
}

// Tests start without a scratch (the old range stays allocated).
void scratch_forget_for_tests() {
  std::lock_guard<std::mutex> l(g_scratch_lock);
  g_scratch.store(0, std::memory_order_release);
}

void log_check_create(const char* fn_name, uint32_t version, const std::string& dir, uint32_t stat_fn) {
  std::printf("[cellGame] %s(version=%u dir='%s' funcStat=0x%08X)\n", fn_name, version, dir.c_str(), stat_fn);
}

// The status callback's answer (the s32 at the scratch base), or 0 without a way to
// call it. False when the scratch cannot be allocated: funcStat is not called.
bool gamedata_check_create(const char* fn_name, const std::string& dir, uint32_t stat_fn, int32_t* out) {
  *out = 0;
  if (!g_guest_call_hook) return true;
  uint32_t base = scratch_area();
  if (!base) {
    std::printf("[cellGame] %s: no guest memory for the status records\n", fn_name);
    return false;
  }
  std::string root, title, app_version;
  {
    std::lock_guard<std::mutex> l(g_lock);
    fix_content_root_locked();
    root = g_title.content_root;
    title = g_title.title;
    app_version = g_title.app_version;
  }
  // Clears what an earlier callback left behind. It also sets the answer word to 0, so a callback
  // that never writes it counts as having agreed.
  guest_fill(base, 0, kScratchSize);  // the whole scratch, set record included
  uint32_t get = base + kScratchGet;
  guest_write32(get + 0, uint32_t(cellgame_free_kb(root.c_str())));
  guest_write32(get + 4, 0);
  // Cut to 95 characters and a zero, as is the USRDIR path below; the directory name itself may be
  // longer than that.
  put_text(get + 8, "/dev_hdd0/game/" + dir, 96);
  put_text(get + 1063, "/dev_hdd0/game/" + dir + "/USRDIR", 96);
  // The size words sit inside the title's field, where the record has them.
  put_text(get + 2144, title, 128);
  // The title text ends at 2144 + 128 = 2272 at the latest, short of these words, so neither write
  // can spoil the other.
  guest_write32(get + 2972, uint32_t(-1));
  guest_write32(get + 2976, 0);
  // Ten bytes hold a nine-character id such as "BLES00000" and its zero, ending at 4842, before
  // the version text at 4844. Longer directory names are cut.
  put_text(get + 4832, dir, 10);
  put_text(get + 4844, app_version, 6);
  // The last word of the status record: 0x20 + 4856 + 4 = 0x131C, just below the set record at
  // 0x1320.
  guest_write32(get + 4856, 0);
  // g_lock must be free here. The guest callback may itself call cellGame functions that take it,
  // and on the same thread that would deadlock; this is why the title data was copied above.
  g_guest_call_hook(stat_fn, base, get, base + kScratchSet, 0, 0, 0, 0, 0);
  int32_t result = int32_t(guest_read32(base));
  std::printf("[cellGame] %s: funcStat returned result=%d\n", fn_name, result);
  *out = result;
  return true;
}

uint64_t data_check_create(uint64_t r3, uint64_t r4, uint64_t r6) {
  std::string dir = guest_text(uint32_t(r4), 1024);
  log_check_create("DataCheckCreate2", uint32_t(r3), dir, uint32_t(r6));
  // Checked in full before the callback is touched: the version must be 0, a callback must be
  // given, and the directory must be a single component, since it goes into the paths of the
  // status record.
  if (uint32_t(r3) != 0 || !r4 || !uint32_t(r6) || !vfs_name_ok(dir)) return lv2_err(CELL_GAME_ERROR_PARAM);
  int32_t result;
  if (!gamedata_check_create("DataCheckCreate2", dir, uint32_t(r6), &result)) return lv2_err(CELL_ENOMEM);
  // Only a negative callback answer is a failure: -1 becomes the error, while 0 and 1 both return
  // 0.
  return result < 0 ? lv2_err(CELL_GAME_ERROR_PARAM) : 0;
}

}  // namespace

uint64_t hle_cellGameDataCheckCreate2(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  return data_check_create(r3, r4, r6);
}
TW_HLE_MAIN(cellGameDataCheckCreate2, hle_cellGameDataCheckCreate2);

// Same path as DataCheckCreate2, so the later log lines carry that name.
uint64_t hle_cellGameDataCheckCreate(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  std::printf("[cellGame] DataCheckCreate -> Create2\n");
  return data_check_create(r3, r4, r6);
}
TW_HLE_MAIN(cellGameDataCheckCreate, hle_cellGameDataCheckCreate);

uint64_t hle_cellHddGameCheck(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  std::string dir = guest_text(uint32_t(r4), 1024);
  log_check_create("HddGameCheck", uint32_t(r3), dir, uint32_t(r6));
  // Unlike DataCheckCreate2, this call does not test the version in r3; it is only logged. A
  // refusal by the callback also has its own error code here.
  if (!r4 || !uint32_t(r6) || !vfs_name_ok(dir)) return lv2_err(CELL_HDDGAME_ERROR_PARAM);
  int32_t result;
  if (!gamedata_check_create("HddGameCheck", dir, uint32_t(r6), &result)) return lv2_err(CELL_ENOMEM);
  return result < 0 ? lv2_err(CELL_HDDGAME_ERROR_CBRESULT) : 0;
}
TW_HLE_MAIN(cellHddGameCheck, hle_cellHddGameCheck);

uint64_t hle_cellGameCreateGameData(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  std::printf("[cellGame] CreateGameData()\n");
  if (!r3) return lv2_err(CELL_GAME_ERROR_PARAM);
  std::string root, name;
  {
    std::lock_guard<std::mutex> l(g_lock);
    fix_content_root_locked();
    root = g_title.content_root;
    // Follows the latest BootCheck or DataCheck, and falls back on the title id when neither has
    // run yet.
    name = g_title.booted_title_id[0] ? g_title.booted_title_id : g_title.title_id;
  }
  mkdirs(root, {name});
  mkdirs(root, {name, "USRDIR"});
  put_text(uint32_t(r4), "/dev_hdd0/game/" + name, 128);
  put_text(uint32_t(r5), "/dev_hdd0/game/" + name + "/USRDIR", 128);
  return 0;
}
TW_HLE_MAIN(cellGameCreateGameData, hle_cellGameCreateGameData);

uint64_t hle_cellGameDeleteGameData(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  std::string dir = r3 ? guest_text(uint32_t(r3), 1024) : std::string("<null>");
  std::printf("[cellGame] DeleteGameData(dir='%s')\n", dir.c_str());
  if (!r3) return lv2_err(CELL_GAME_ERROR_PARAM);
  // Nothing is removed from the host, yet the guest is told of success; the directory name is used
  // for the log only.
  std::printf("[cellGame] WARNING: DeleteGameData not performing recursive delete for safety\n");
  return 0;
}
TW_HLE_MAIN(cellGameDeleteGameData, hle_cellGameDeleteGameData);

uint64_t hle_cellGameGetParamInt(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  int32_t id = int32_t(r3);
  std::printf("[cellGame] GetParamInt(id=%d)\n", id);
  if (!uint32_t(r4)) return lv2_err(CELL_GAME_ERROR_PARAM);
  // An unknown id is only logged; the guest still receives 0 and a success code.
  if (id < 102 || id > 104) std::printf("[cellGame] WARNING: unknown param int id %d\n", id);
  put32(uint32_t(r4), 0);
  return 0;
}
TW_HLE_MAIN(cellGameGetParamInt, hle_cellGameGetParamInt);

uint64_t hle_cellGameGetParamString(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  int32_t id = int32_t(r3);
  uint32_t buf = uint32_t(r4), size = uint32_t(r5);
  std::printf("[cellGame] GetParamString(id=%d, bufsize=%u)\n", id, size);
  if (!buf || !size) return lv2_err(CELL_GAME_ERROR_PARAM);
  std::string src;
  {
    std::lock_guard<std::mutex> l(g_lock);
    // The 22 title ids from 0 to 21 all answer with the one stored title.
    if (id >= 0 && id <= 21) src = g_title.title;
    else if (id == 100) src = g_title.title_id;
    else if (id == 101) src = g_title.version;
    else if (id == 105) src = g_title.system_version;
    else if (id == 106) src = g_title.app_version;
  }
  bool known = (id >= 0 && id <= 21) || id == 100 || id == 101 || id == 105 || id == 106;
  // src stays empty for an unknown id, so the guest gets a buffer of zeros and a success code.
  if (!known) std::printf("[cellGame] WARNING: unknown param string id %d\n", id);
  // This must precede the allocation below: the size comes from the guest and may be close to 4
  // GiB.
  if (!guest_range_ok(buf, size)) return lv2_err(CELL_GAME_ERROR_PARAM);
  // The whole guest buffer is overwritten, padding included: "BLES00000" in 16 bytes is followed
  // by seven zeros, and in 4 bytes it is cut to "BLE" and a zero.
  std::string out(size, '\0');
  std::memcpy(out.data(), src.data(), std::min<size_t>(src.size(), size - 1));
  guest_write_bytes(buf, out.data(), size);
  return 0;
}
TW_HLE_MAIN(cellGameGetParamString, hle_cellGameGetParamString);

uint64_t hle_cellGameSetParamString(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  int32_t id = int32_t(r3);
  if (!uint32_t(r4)) return lv2_err(CELL_GAME_ERROR_PARAM);
  std::string text = guest_text(uint32_t(r4), 1024);
  std::lock_guard<std::mutex> l(g_lock);
  // Points at the field that was changed, so the log shows the text as stored, after any cut. It
  // is null for an unknown id, which is ignored with a success code.
  const char* stored = nullptr;
  if (id >= 0 && id <= 21) set_text(g_title.title, text.c_str(), 255), stored = g_title.title;
  else if (id == 100) {
    if (!vfs_name_ok(text)) return lv2_err(CELL_GAME_ERROR_PARAM);  // it names directories
    set_text(g_title.title_id, text.c_str(), 63), stored = g_title.title_id;
  } else if (id == 101) set_text(g_title.version, text.c_str(), 15), stored = g_title.version;
  else if (id == 105) set_text(g_title.system_version, text.c_str(), 15), stored = g_title.system_version;
  else if (id == 106) set_text(g_title.app_version, text.c_str(), 15), stored = g_title.app_version;
  if (stored) std::printf("[cellGame] SetParamString(id=%d) = \"%s\"\n", id, stored);
  else std::printf("[cellGame] SetParamString: unknown param id %d (ignored)\n", id);
  return 0;
}
TW_HLE_MAIN(cellGameSetParamString, hle_cellGameSetParamString);

uint64_t hle_cellGameGetSizeKB(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellGame] GetSizeKB()\n");
  if (!uint32_t(r3)) return lv2_err(CELL_GAME_ERROR_PARAM);
  // The size is not measured; the guest always reads 0 KB.
  put32(uint32_t(r3), 0);
  return 0;
}
TW_HLE_MAIN(cellGameGetSizeKB, hle_cellGameGetSizeKB);

uint64_t hle_cellGameGetLocalWebContentPath(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t) {
  std::printf("[cellGame] GetLocalWebContentPath()\n");
  if (!uint32_t(r3)) return lv2_err(CELL_GAME_ERROR_PARAM);
  // Built from the title id, not the booted id, and only as text: the directory is neither checked
  // nor created.
  put_text(uint32_t(r3), "/dev_hdd0/game/" + std::string(cellGame_get_title_id()) + "/USRDIR/web", 128);
  return 0;
}
TW_HLE_MAIN(cellGameGetLocalWebContentPath, hle_cellGameGetLocalWebContentPath);

uint64_t hle_cellGameContentErrorDialog(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
  int32_t type = int32_t(r3);
  const char* name = "<unknown type>";
  // The name serves the log only. No dialog appears and the call returns at once.
  switch (type) {
    case 0: name = "BROKEN_GAMEDATA"; break;
    case 1: name = "BROKEN_HDDGAME"; break;
    case 2: name = "NOSPACE"; break;
    case 100: name = "BROKEN_EXIT_GAMEDATA"; break;
    case 101: name = "BROKEN_EXIT_HDDGAME"; break;
    case 102: name = "NOSPACE_EXIT"; break;
  }
  std::string dir = r5 ? guest_text(uint32_t(r5), 1024) : std::string("<null>");
  std::printf("[cellGame] *** ContentErrorDialog: %s (type=%d) dir='%s' needSizeKB=%d\n", name, type, dir.c_str(),
              int32_t(r4));
  // The exit variants are the plain types plus 100: 2 is NOSPACE and 102 NOSPACE_EXIT.
  if (type > 99) std::printf("[cellGame] *** this is an EXIT dialog -- the title quits after this\n");
  std::fflush(stdout);
  return 0;
}
TW_HLE_MAIN(cellGameContentErrorDialog, hle_cellGameContentErrorDialog);

uint64_t hle_cellGameSetExitParam(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t ea = uint32_t(r3);
  if (!ea || !guest_range_ok(ea, 52)) {
    std::printf("[cellGameExec] SetExitParam(type=%u, titleId=%.16s)\n", 0u, "(null)");
    return lv2_err(CELL_EINVAL);
  }
  std::lock_guard<std::mutex> l(g_lock);
  guest_read_bytes(ea, g_title.exit_param, 52);
  // The 16 id bytes may fill their field without a closing zero; the 17th byte supplies it.
  char id[17] = {};
  std::memcpy(id, g_title.exit_param + 4, 16);
  std::printf("[cellGameExec] SetExitParam(type=%u, titleId=%.16s)\n", guest_read32(ea), id);
  g_title.exit_param_stored = true;
  return 0;
}
TW_HLE_MAIN(cellGameSetExitParam, hle_cellGameSetExitParam);

uint64_t hle_cellGameGetExitParam(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellGameExec] GetExitParam()\n");
  uint32_t ea = uint32_t(r3);
  if (!ea || !guest_range_ok(ea, 52)) return lv2_err(CELL_EINVAL);
  std::lock_guard<std::mutex> l(g_lock);
  // Nothing to return until a SetExitParam has succeeded; the flag is needed because 52 zero bytes
  // are a valid parameter too.
  if (!g_title.exit_param_stored) return lv2_err(CELL_ENOENT);
  guest_write_bytes(ea, g_title.exit_param, 52);
  return 0;
}
TW_HLE_MAIN(cellGameGetExitParam, hle_cellGameGetExitParam);

uint64_t hle_cellGameExitToShelf(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellGameExec] ExitToShelf() -- terminating process\n");
  {
    // The inner block gives the lock back before the process ends, so nothing that runs during the
    // exit can hang on it.
    std::lock_guard<std::mutex> l(g_lock);
    if (g_title.exit_param_stored) {
      char id[17] = {};
      std::memcpy(id, g_title.exit_param + 4, 16);
      // The stored bytes are big-endian, so the word is put together by hand: 00 00 00 02 gives 2
      // on any host.
      uint32_t type = uint32_t(g_title.exit_param[0]) << 24 | uint32_t(g_title.exit_param[1]) << 16 |
                      uint32_t(g_title.exit_param[2]) << 8 | g_title.exit_param[3];
      std::printf("[cellGameExec]   Next title: %.16s (type=%u)\n", id, type);
    }
  }
  // The function has no return statement after this, so the call must not come back.
  sys_process_exit(0);
}
TW_HLE_MAIN(cellGameExitToShelf, hle_cellGameExitToShelf);

uint64_t hle_cellGameGetBootGameInfo(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  std::printf("[cellGameExec] GetBootGameInfo() -> DISC\n");
  // A fixed answer that does not look at the title state: type 1, 32 zero bytes where the second
  // pointer is given, and 0 for the third.
  put32(uint32_t(r3), 1);
  if (uint32_t(r4)) guest_fill(uint32_t(r4), 0, 32);
  put32(uint32_t(r5), 0);
  return 0;
}
TW_HLE_MAIN(cellGameGetBootGameInfo, hle_cellGameGetBootGameInfo);

// ---- the runtime entry points as guest rows: guest texts in, 0 out ----

uint64_t hle_cellGame_init_from_paramsfo(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
  return 0;  // it names a host path: not the guest's to choose
}
TW_HLE_MAIN(cellGame_init_from_paramsfo, hle_cellGame_init_from_paramsfo);

uint64_t hle_cellGame_set_title_id(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!uint32_t(r3)) return 0;
  std::string id = guest_text(uint32_t(r3), 1024);
  // The setter does not check the name, so it happens here. An unsuitable id is dropped silently
  // and the old one stays.
  if (vfs_name_ok(id)) cellGame_set_title_id(id.c_str());
  return 0;
}
TW_HLE_MAIN(cellGame_set_title_id, hle_cellGame_set_title_id);

uint64_t hle_cellGame_set_title(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // The temporary string lives until the end of the statement, and the setter copies it, so no
  // pointer to it survives.
  if (uint32_t(r3)) cellGame_set_title(guest_text(uint32_t(r3), 1024).c_str());
  return 0;
}
TW_HLE_MAIN(cellGame_set_title, hle_cellGame_set_title);

uint64_t hle_cellGame_set_content_path(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
  return 0;  // a host directory: not the guest's to choose
}
TW_HLE_MAIN(cellGame_set_content_path, hle_cellGame_set_content_path);

// One function serves the three text getters registered below.
uint64_t hle_cellGame_text_getter(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 0;  // host pointers mean nothing to the guest
}
TW_HLE_MAIN(cellGame_get_title, hle_cellGame_text_getter);
TW_HLE_MAIN(cellGame_get_title_id, hle_cellGame_text_getter);
TW_HLE_MAIN(cellGame_get_hdd_title_id, hle_cellGame_text_getter);
