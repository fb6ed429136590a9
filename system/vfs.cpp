/*
 * Turns a guest path into a host root plus a list of names and runs file operations beneath that
 * root. vfs_lookup normalises the text and hands it to one of three rule sets, which pick a mount
 * and the names under it, trying alternative layouts on the host as they go. The operations then
 * take the mount's cached root handle, respell names that are missing as written by ignoring case,
 * and call the host_fs layer relative to that handle. The table's lock guards the mapping rows,
 * root texts and host-root mounts, a mount's own lock guards its handle, and the folded listings
 * have a third. Code that makes, renames or removes names must call vfs_note_change afterwards, or
 * a later wrong-case lookup may use an old listing.
 */
#include "system/vfs.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_run.h"
#include "host/time.h"

// May stay null. layout_fixup calls it for a path that was not found, and skips the game/<id> form
// when the result is null, longer than 47 characters or not a valid single name.
const char* (*vfs_hdd_title_id_hook)() = nullptr;

// One host root with its cached open handle. A vfs_path keeps a plain pointer to its mount, so a
// mount must not move or be destroyed while paths exist; hence the deques and the table that is
// not freed.
struct vfs_mount {
  explicit vfs_mount(const char* n) : name(n) {}
  const char* name;
  // Guards text and fd. The members are mutable because paths refer to their mount as const while
  // root_handle still has to fill the cache.
  mutable std::mutex lock;
  mutable std::string text;              // the root text the handle was opened for
  mutable std::shared_ptr<host_fd> fd;   // shared: a reopen never closes a handle in use
};

namespace {
// Where /dev_flash/ lies for the cellFs rules when PS3_DEV_FLASH is unset or empty:
// beside the other default device trees of the mapping table.
constexpr const char* kDefaultFlash = "./gamedata/dev_flash";
// Also serves as the "no row matched" index in lookup_mapping, and as the number of mounts built
// for the rows.
constexpr size_t kMappingRows = 16;
constexpr size_t kMapPathMaxText = 1099;

// The prefix is held twice: the text decides replacement and match length, the parsed names decide
// whether a guest path lies under it.
struct mapping_row {
  std::string prefix, dir;
  vfs_guest_path prefix_path;
  bool in_use = false;
};

struct vfs_table {
  vfs_mount disc{"/dev_bdvd/"}, sysfs{"sys_fs root"}, hdd0{"/dev_hdd0/"}, hdd1{"/dev_hdd1/"},
      flash{"/dev_flash/"}, usrdir_base{"USRDIR base"}, overlay{"USRDIR overlay"};
  // Entry i holds the handle for rows[i]. The deque is filled in the constructor and keeps its
  // size, so an entry can be used without the table's lock.
  std::deque<vfs_mount> mapping;
  std::mutex lock;  // the rows, the two root texts and the host-root mounts
  mapping_row rows[kMappingRows];
  // Put in front of a row's directory when that directory is relative.
  std::string mapping_root = ".";
  // The value "." doubles as "not yet taken from PS3_VFS_ROOT".
  std::string translate_root = ".";
  // Grows as vfs_under meets new roots. Appending to a deque leaves the addresses of existing
  // elements valid, which the paths handed out rely on. host_root_texts has the matching text at
  // the same index.
  std::deque<vfs_mount> host_roots;
  std::deque<std::string> host_root_texts;

  vfs_table() {
    for (size_t i = 0; i < kMappingRows; ++i) mapping.emplace_back("mapping row");
    install_defaults();
  }
  // The default rows go in while the table is built, so no lookup ever sees a
  // half-filled table.
  void install_defaults() {
    // Clearing first matters on a reset, where rows added later must go. The five defaults take
    // the first five of the 16 rows and leave eleven free.
    for (auto& r : rows) r = mapping_row{};
    add_row("/dev_hdd0/", "gamedata/dev_hdd0/");
    const char* bd = env_str("PS3_VFS_ROOT");
    add_row("/dev_bdvd/", bd && *bd ? bd : "gamedata/dev_bdvd/");
    add_row("/dev_flash/", "gamedata/dev_flash/");
    add_row("/app_home/", "gamedata/app_home/");
    add_row("/dev_usb000/", "gamedata/dev_usb/");
  }
  // Caller holds lock (or is the constructor). Over-long texts change nothing rather
  // than being cut to another name.
  void add_row(const char* prefix, const char* dir) {
    if (std::strlen(prefix) > 127 || std::strlen(dir) > 1023) return;
    vfs_guest_path pp;
    if (!vfs_normalise(prefix, &pp)) return;
    // Rows are matched by exact prefix text, so "/dev_hdd0" and "/dev_hdd0/" are two rows, while a
    // repeated text just gets the new directory.
    for (auto& r : rows)
      if (r.in_use && r.prefix == prefix) { r.dir = dir; return; }
    // With no free row left the request changes nothing, and the caller is not told.
    for (auto& r : rows)
      if (!r.in_use) { r.in_use = true; r.prefix = prefix; r.dir = dir; r.prefix_path = pp; return; }
  }
};

// Allocated once and not deleted, so mounts stay valid for paths still in use while static objects
// are being destroyed.
vfs_table& table() {
  static vfs_table* t = new vfs_table();
  return *t;
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool nonempty(const char* s) { return s && *s; }

// An empty root gives a path without a mount, which callers detect with ok(). Without that check
// the joined text would start at the host's "/".
vfs_path make(const vfs_mount& m, const std::string& root, std::vector<std::string> names, bool trailing) {
  vfs_path p;
  if (root.empty()) return p;
  p.mount = &m;
  p.root = slashes(root);
  p.names = std::move(names);
  p.trailing = trailing;
  return p;
}

std::vector<std::string> tail(const std::vector<std::string>& v, size_t from) {
  return from >= v.size() ? std::vector<std::string>{} : std::vector<std::string>(v.begin() + long(from), v.end());
}

// Joins the first count names; a count of 0 gives the empty string, and one beyond the end is cut
// to the size.
std::string join(const std::vector<std::string>& names, size_t count) {
  std::string r;
  for (size_t i = 0; i < count && i < names.size(); ++i) {
    if (i) r += '/';
    r += names[i];
  }
  return r;
}
std::string join(const std::vector<std::string>& names) { return join(names, names.size()); }

// Returns the mount's cached handle, or opens the root and caches it. *st is written only when an
// open is attempted, so callers may read it only after a null result.
std::shared_ptr<host_fd> root_handle(const vfs_path& p, bool create, host_fs_status* st) {
  const vfs_mount& m = *p.mount;
  std::lock_guard<std::mutex> g(m.lock);
  // A changed root text, such as a mapping row given a new directory, forces a reopen. Operations
  // still holding the old shared_ptr finish on the old handle.
  if (m.fd && m.text == p.root) return m.fd;
  host_fd h;
  *st = host_fs_open_root(p.root.c_str(), create, &h);
  if (*st != host_fs_status::ok) return nullptr;
  m.fd = std::make_shared<host_fd>(std::move(h));
  m.text = p.root;
  return m.fd;
}

// Folded names of host directories for the wrong-case retry: one listing serves
// every later miss in that directory. An entry is keyed by the directory's identity
// and trusted only while its change time is the one seen before the listing. A
// listing made while that time was recent (within the file system's timestamp
// granularity, so a change in the same tick would leave it unchanged) is used once
// and not kept. Every change made through the runtime drops them all.
class fold_cache {
 public:
  // The smallest name of the directory rel that folds to name's folding; false when
  // none does or the directory cannot be listed. dir_st: its status, taken just before.
  bool match(const host_fd& root, const std::string& rel, const host_stat& dir_st, const std::string& name,
             std::string* out) {
    const std::string key = folded(name);
    const dir_key id{dir_st.device, dir_st.inode};
    // Remembered before the listing, so that a drop() that happens while the lock is free can be
    // noticed afterwards.
    uint64_t gen;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = dirs_.find(id);
      // With the time check switched off by the test mode, a stored entry is trusted whatever the
      // directory's change time says.
      if (it != dirs_.end() && ((it->second.ctime == dir_st.ctime && it->second.ctime_ns == dir_st.ctime_ns) ||
                                !check_time_.load(std::memory_order_relaxed)))
        return pick(it->second.names, key, out);
      gen = generation_;
    }
    // Status and listing of one open directory, so the entry describes what was listed
    // even if another directory took the name meanwhile.
    host_fd d;
    host_stat st;
    std::vector<host_dirent> list;
    if (host_fs_open_dir(root, rel.c_str(), &d) != host_fs_status::ok || host_file_stat(d, &st) != host_fs_status::ok ||
        host_fs_list(d, ".", &list) != host_fs_status::ok)
      return false;
    listings_.fetch_add(1, std::memory_order_relaxed);
    entry e{st.ctime, st.ctime_ns, {}};
    for (const auto& de : list) {
      if (de.name == "." || de.name == "..") continue;
      // Two host names may fold to the same key. Keeping the smaller makes the choice independent
      // of listing order: of "Save" and "SAVE" the second wins, as 'A' sorts before 'a'.
      auto [it, fresh] = e.names.try_emplace(folded(de.name), de.name);
      if (!fresh && de.name < it->second) it->second = de.name;
    }
    bool found = pick(e.names, key, out);
    // For example, a change time of 100 s and 500000000 ns is 100500 ms. With the 2000 ms settle
    // time a listing at 102000 ms is used once and dropped, one at 102500 ms is kept.
    const int64_t changed_ms = st.ctime * 1000 + st.ctime_ns / 1000000;
    if (host_wall_time_ms() - changed_ms >= settle_ms_.load(std::memory_order_relaxed)) {
      const dir_key listed{st.device, st.inode};
      std::lock_guard<std::mutex> g(lock_);
      if (gen == generation_) {  // no change through the runtime while listing
        // A full cache is emptied as a whole instead of evicting one entry. Refreshing a directory
        // already present does not trigger this.
        if (dirs_.size() >= kMaxDirs && !dirs_.count(listed)) dirs_.clear();
        dirs_[listed] = std::move(e);
      }
    }
    return found;
  }
  // Raising the generation under the same lock as the clear stops a listing already under way from
  // being stored after the change.
  void drop() {
    std::lock_guard<std::mutex> g(lock_);
    ++generation_;
    dirs_.clear();
  }
  uint64_t listings() const { return listings_.load(std::memory_order_relaxed); }
  void set_test_mode(int64_t settle_ms, bool check_time) {
    settle_ms_.store(settle_ms, std::memory_order_relaxed);
    check_time_.store(check_time, std::memory_order_relaxed);
  }
  void reset() {
    drop();
    set_test_mode(kSettleMs, true);
  }

 private:
  // Two seconds cover the coarsest timestamps in use (whole seconds, FAT's two).
  static constexpr int64_t kSettleMs = 2000;
  static constexpr size_t kMaxDirs = 256;
  // Identity on the host, not a path, so one directory reached through two roots or spellings
  // shares an entry.
  struct dir_key {
    uint64_t device, inode;
    bool operator==(const dir_key&) const = default;
  };
  struct key_hash {
    size_t operator()(const dir_key& k) const { return std::hash<uint64_t>()(k.inode * 0x9E3779B97F4A7C15ull ^ k.device); }
  };
  struct entry {
    int64_t ctime, ctime_ns;
    std::unordered_map<std::string, std::string> names;  // folded -> smallest host name
  };
  // Folds ASCII letters only and keeps the length. Other bytes, such as those of UTF-8 accented
  // letters, must match exactly.
  static std::string folded(const std::string& s) {
    std::string r = s;
    for (char& c : r)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return r;
  }
  static bool pick(const std::unordered_map<std::string, std::string>& names, const std::string& key,
                   std::string* out) {
    auto it = names.find(key);
    if (it == names.end()) return false;
    *out = it->second;
    return true;
  }
  // Guards dirs_ and generation_. It is released while a directory is being listed, so a slow
  // listing does not hold up other lookups.
  std::mutex lock_;
  std::unordered_map<dir_key, entry, key_hash> dirs_;
  uint64_t generation_ = 0;
  std::atomic<uint64_t> listings_{0};
  std::atomic<int64_t> settle_ms_{kSettleMs};
  std::atomic<bool> check_time_{true};
};

fold_cache& folds() {
  static fold_cache* c = new fold_cache();
  return *c;
}

// The names as the host spells them: the deepest prefix that exists as written is
// found first (most misses are in the last name), then each missing name is
// retried ignoring case in its directory.
host_fs_status resolve_in(const host_fd& root, vfs_path* p, size_t* missing) {
  const size_t n = p->names.size();
  // Starts as "none missing". When a name cannot be found even ignoring case, its index is stored
  // here, and the creating operations use it to see how much of the path is absent.
  if (missing) *missing = n;
  host_stat st;
  host_fs_status s = host_fs_stat(root, join(p->names).c_str(), &st);
  if (s != host_fs_status::not_found || n == 0) return s;
  size_t k = n - 1;  // names[0..k) exist as written
  host_stat dir_st;
  // Walks back towards the root. For a/b/c where only a exists, "a/b" fails at k = 2 and "a"
  // succeeds at k = 1, so respelling starts with names[1]. At k = 0 the loop either stops or
  // returns, so k does not wrap.
  for (;; --k) {
    s = k ? host_fs_stat(root, join(p->names, k).c_str(), &dir_st) : host_file_stat(root, &dir_st);
    if (s == host_fs_status::ok) break;
    if (s != host_fs_status::not_found || k == 0) return s;
  }
  // On entry to each round names[0..i) are spelled as on the host and dir_st is the status of that
  // directory. For a/Data/x.bin with a host directory "data", round 1 respells the name and round
  // 2 finds x.bin as written, without listing "data".
  for (size_t i = k; i < n; ++i) {
    if (i > k) {  // names before i were respelled: this one may exist as written
      s = host_fs_stat(root, join(p->names, i + 1).c_str(), &st);
      if (s == host_fs_status::ok) {
        dir_st = st;
        continue;
      }
      if (s != host_fs_status::not_found) return s;
    }
    std::string found;
    // A plain file in the middle of the path ends here too, so it is reported as not_found.
    if (dir_st.kind != host_stat::dir || !folds().match(root, join(p->names, i), dir_st, p->names[i], &found)) {
      if (missing) *missing = i;
      return host_fs_status::not_found;
    }
    // Respelled names stay in *p even if a later one is missing, so a create that follows lands in
    // the existing directory instead of making a second one in another case.
    p->names[i] = std::move(found);
    // The match may come from a stored listing, so the name has to be confirmed on the host.
    s = host_fs_stat(root, join(p->names, i + 1).c_str(), &st);
    if (s == host_fs_status::not_found) {
      if (missing) *missing = i;
      return s;
    }
    if (s != host_fs_status::ok) return s;
    dir_st = st;
  }
  return host_fs_status::ok;
}

// The first name "USRDIR" that a separator follows (the rules' "USRDIR/").
size_t usrdir_at(const vfs_guest_path& g, size_t from = 0, bool need_sep_before = false) {
  for (size_t i = from; i < g.names.size(); ++i) {
    if (g.names[i] != "USRDIR") continue;
    // A last name without a separator does not count: ".../USRDIR" is passed over, ".../USRDIR/"
    // matches.
    if (i + 1 >= g.names.size() && !g.trailing) continue;
    // Asks for "/USRDIR/" in the text: "USRDIR/x" is passed over, "/USRDIR/x" matches at index 0.
    if (need_sep_before && i == 0 && !g.absolute) continue;
    return i;
  }
  return std::string::npos;
}

// A device name at the front: "/name" alone, or "/name/..." (with_sep).
bool device(const vfs_guest_path& g, const char* name, bool with_sep) {
  if (!g.absolute || g.names.empty() || g.names[0] != name) return false;
  return !with_sep || g.names.size() > 1 || g.trailing;
}

bool is_regular(const vfs_path& p) {
  host_stat st;
  return vfs_stat(p, &st) == host_fs_status::ok && st.kind == host_stat::file;
}

// A file of the overlay directory replaces the game's USRDIR file of the same name.
bool usrdir_overlay(const char* guest, const vfs_guest_path& g, size_t limit, vfs_path* out) {
  const char* dir = env_str("PS3_USRDIR_OVERLAY");
  // A PS3_FSLOG value that begins with 0 counts as off.
  const bool log = env_set("PS3_FSLOG") && !env_begins("PS3_FSLOG", '0');
  if (!nonempty(dir)) return false;
  size_t k = usrdir_at(g);
  if (k == std::string::npos) return false;
  // The names after USRDIR go directly under the overlay directory: ".../USRDIR/data/a.bin"
  // becomes "<dir>/data/a.bin".
  vfs_path c = make(table().overlay, dir, tail(g.names, k + 1), g.trailing);
  std::string text = vfs_text(c);
  // The limit counts the terminator. A text that would not fit falls back to the ordinary rules
  // instead of being cut. Testing before the respelling is enough, since folding keeps name
  // lengths.
  if (text.size() > 1023 || text.size() + 1 > limit) return false;
  // Only existing regular files take over; an overlay directory does not hide the game's directory
  // of the same name.
  if (vfs_resolve(&c) != host_fs_status::ok || !is_regular(c)) return false;
  if (log) std::fprintf(stderr, "[fs] overlay '%s' -> '%s'\n", guest, vfs_text(c).c_str());
  *out = std::move(c);
  return true;
}

// Copies v with drop names at index at replaced by ins. Replacing two names at 0 of game/ID/USRDIR
// by PS3_GAME gives PS3_GAME/USRDIR; a drop of 0 just inserts. The index must not exceed v.size().
std::vector<std::string> with(const std::vector<std::string>& v, size_t at, size_t drop,
                              std::initializer_list<const char*> ins) {
  std::vector<std::string> r(v.begin(), v.begin() + long(at));
  for (const char* s : ins) r.emplace_back(s);
  r.insert(r.end(), v.begin() + long(std::min(v.size(), at + drop)), v.end());
  return r;
}

// One extracted tree serves the disc layout (PS3_GAME/USRDIR) and the installed
// one (game/<id>/USRDIR): a missing path is tried in the other form.
// A path found keeps the host's spelling, so that the operation that follows finds
// it at the first try.
bool exists_respelled(vfs_path* p) {
  // Works on a copy because a failed resolve may already have respelled some names, and *p must
  // stay as asked.
  vfs_path q = *p;
  if (vfs_resolve(&q) != host_fs_status::ok) return false;
  *p = std::move(q);
  return true;
}

// Tries other layouts for a path that does not exist: game/<id>/USRDIR/a as PS3_GAME/USRDIR/a,
// PS3_GAME/USRDIR/a as USRDIR/a, and USRDIR/a as PS3_GAME/USRDIR/a. If no candidate exists the
// path is left unchanged, so a file to be created goes where the rules first put it.
void layout_fixup(vfs_path* p) {
  if (!p->ok() || p->names.empty() || exists_respelled(p)) return;
  auto sep_after = [&](size_t i) { return i + 1 < p->names.size() || p->trailing; };
  auto take = [&](std::vector<std::string> names) {
    vfs_path c = *p;
    c.names = std::move(names);
    if (!exists_respelled(&c)) return false;
    *p = std::move(c);
    return true;
  };
  const char* id = vfs_hdd_title_id_hook ? vfs_hdd_title_id_hook() : nullptr;
  if (id && std::strlen(id) <= 47 && vfs_name_ok(id)) {
    for (size_t k = 0; k + 1 < p->names.size(); ++k)
      if (p->names[k] == "game" && p->names[k + 1] == id && sep_after(k + 1)) {
        if (take(with(p->names, k, 2, {"PS3_GAME"}))) return;
        // The first game/<id> pair is the only one tried, but a failure still goes on to the two
        // forms below.
        break;
      }
  }
  for (size_t k = 0; k < p->names.size(); ++k)
    if (p->names[k] == "PS3_GAME" && sep_after(k)) {
      take(with(p->names, k, 1, {}));
      // Stops whether or not the shorter form exists; going on would insert a second PS3_GAME
      // before USRDIR.
      return;
    }
  for (size_t k = 0; k < p->names.size(); ++k)
    if (p->names[k] == "USRDIR" && sep_after(k)) {
      take(with(p->names, k, 0, {"PS3_GAME"}));
      return;
    }
}

// The order decides: overlay file, then a configured device root, then flash, then the disc tree.
// With PS3_HDD0_ROOT unset, "/dev_hdd0/x" becomes x under vfs_root.
vfs_path lookup_cellfs(const char* guest, const vfs_guest_path& g, size_t limit) {
  vfs_table& t = table();
  vfs_path r;
  if (usrdir_overlay(guest, g, limit ? limit : kVfsMapPathOut, &r)) return r;
  // An empty device root counts as unset: joined as text it would name the host's /.
  const char* hdd0 = env_str("PS3_HDD0_ROOT");
  if (nonempty(hdd0) && device(g, "dev_hdd0", true)) return make(t.hdd0, hdd0, tail(g.names, 1), g.trailing);
  const char* hdd1 = env_str("PS3_HDD1_ROOT");
  if (nonempty(hdd1) && device(g, "dev_hdd1", true)) return make(t.hdd1, hdd1, tail(g.names, 1), g.trailing);
  if (device(g, "dev_flash", true)) {
    const char* fl = env_now("PS3_DEV_FLASH");
    return make(t.flash, nonempty(fl) ? fl : kDefaultFlash, tail(g.names, 1), g.trailing);
  }
  // The listed devices share the disc root, so their name is stripped, with or without a following
  // separator.
  size_t from = 0;
  for (const char* d : {"dev_bdvd", "app_home", "dev_hdd0", "dev_hdd1", "host_root", "dev_usb000", "dev_usb"})
    if (device(g, d, false)) { from = 1; break; }
  // "/dev_flash" with a separator was handled above, so what arrives here is the bare name, and it
  // stands for the disc root itself.
  if (!from && device(g, "dev_flash", false) && g.names.size() == 1) from = 1;
  r = make(t.disc, vfs_root, tail(g.names, from), g.trailing);
  layout_fixup(&r);
  return r;
}

// vfs_translate_root: "." until PS3_VFS_ROOT is seen set, then that for good. A
// value too long for its buffer is not taken (a cut root is another directory).
bool translate_root(std::string* out) {
  vfs_table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  if (t.translate_root == ".") {
    const char* v = env_now("PS3_VFS_ROOT");
    if (nonempty(v)) {
      if (std::strlen(v) > 511) return false;
      t.translate_root = v;
    }
  }
  *out = t.translate_root;
  return true;
}

// Unlike the cellFs rules, this uses the root fixed by translate_root, gives flash a mount of its
// own only if PS3_DEV_FLASH is set, and cuts away everything before a USRDIR name.
vfs_path lookup_sysfs(const char* guest, const vfs_guest_path& g, size_t limit) {
  vfs_table& t = table();
  vfs_path r;
  if (usrdir_overlay(guest, g, limit ? limit : kVfsPathMax, &r)) return r;
  std::string root;
  // Fetched before the device checks, so a PS3_VFS_ROOT that was refused fails the lookup even for
  // paths with their own device root. An overlay hit has already returned.
  if (!translate_root(&root)) return {};
  const char* hdd0 = env_str("PS3_HDD0_ROOT");
  if (nonempty(hdd0) && device(g, "dev_hdd0", true)) return make(t.hdd0, hdd0, tail(g.names, 1), g.trailing);
  const char* hdd1 = env_str("PS3_HDD1_ROOT");
  if (nonempty(hdd1) && device(g, "dev_hdd1", true)) return make(t.hdd1, hdd1, tail(g.names, 1), g.trailing);
  const char* fl = env_str("PS3_DEV_FLASH");
  if (nonempty(fl) && device(g, "dev_flash", true)) return make(t.flash, fl, tail(g.names, 1), g.trailing);
  std::vector<std::string> rest;
  size_t k = usrdir_at(g);
  if (k != std::string::npos) {
    const char* base = env_now("PS3_USRDIR_BASE");
    // The names passed on start with USRDIR itself, so PS3_USRDIR_BASE is the directory that
    // contains USRDIR.
    if (nonempty(base)) return make(t.usrdir_base, base, tail(g.names, k), g.trailing);
    rest = tail(g.names, k);
  } else {
    size_t from = 0;
    for (const char* d : {"dev_bdvd", "app_home", "dev_hdd0", "dev_hdd1", "dev_flash", "host_root", "dev_usb000", "dev_usb"})
      if (device(g, d, true)) { from = 1; break; }
    // Without a known device in front, app_home may stand deeper in the path: "/x/app_home/a"
    // becomes "a". If it is absent too, from stays 0 and the names are kept whole.
    if (!from)
      for (size_t i = 0; i < g.names.size(); ++i)
        if (g.names[i] == "app_home" && (i + 1 < g.names.size() || g.trailing)) { from = i + 1; break; }
    rest = tail(g.names, from);
  }
  r = make(t.sysfs, root, rest, g.trailing);
  // Candidates in order are root/rest, root/extracted/USRDIR/ plus what follows USRDIR, and
  // root/USRDIR/rest. When none exists, r stays root/rest.
  if (!exists_respelled(&r)) {
    bool taken = false;
    size_t u = usrdir_at(g, 0, true);
    if (u != std::string::npos) {
      vfs_path c = make(t.sysfs, root, with(tail(g.names, u + 1), 0, 0, {"extracted", "USRDIR"}), g.trailing);
      if (exists_respelled(&c)) { r = std::move(c); taken = true; }
    }
    if (!taken) {
      vfs_path c = make(t.sysfs, root, with(rest, 0, 0, {"USRDIR"}), g.trailing);
      if (exists_respelled(&c)) r = std::move(c);
    }
  }
  layout_fixup(&r);
  return r;
}

bool absolute_host_dir(const std::string& d) {
  if (!d.empty() && (d[0] == '/' || d[0] == '\\')) return true;
  // Setting bit 32 lowers an ASCII letter, so "C:/x" and "c:\x" both pass. "C:x" has no separator
  // after the colon and counts as relative.
  return d.size() >= 3 && ((d[0] | 32) >= 'a' && (d[0] | 32) <= 'z') && d[1] == ':' && (d[2] == '/' || d[2] == '\\');
}

// The row with the longest matching prefix wins. Whole names are compared, so "/dev_hdd00/x" does
// not match a "/dev_hdd0/" row.
vfs_path lookup_mapping(const char* guest, const vfs_guest_path& g, size_t limit) {
  vfs_table& t = table();
  vfs_path r;
  if (usrdir_overlay(guest, g, limit ? limit : kVfsPathMax, &r)) return r;
  size_t best = kMappingRows, best_len = 0, skip = 0;
  std::string root;
  {
    std::lock_guard<std::mutex> lk(t.lock);
    for (size_t i = 0; i < kMappingRows; ++i) {
      const mapping_row& row = t.rows[i];
      if (!row.in_use) continue;
      const vfs_guest_path& pp = row.prefix_path;
      if (pp.absolute != g.absolute || pp.names.size() > g.names.size() ||
          !std::equal(pp.names.begin(), pp.names.end(), g.names.begin()))
        continue;
      // Lets "/dev_hdd0" match the row "/dev_hdd0/", counted without its slash as 9 characters
      // instead of 10. A row written as "/dev_hdd0" has the same length, and on such a tie the
      // earlier row stays.
      bool bare = row.prefix.size() > 1 && row.prefix.back() == '/' && pp.names.size() == g.names.size() && !g.trailing;
      size_t len = row.prefix.size() - (bare ? 1 : 0);
      if (best == kMappingRows || len > best_len) { best = i; best_len = len; skip = pp.names.size(); }
    }
    if (best == kMappingRows) return {};
    const std::string& dir = t.rows[best].dir;
    // Builds a separate string while the lock is held, because another thread may replace the
    // row's directory once it is released.
    root = absolute_host_dir(dir) ? dir : t.mapping_root + "/" + dir;
  }
  r = make(t.mapping[best], root, tail(g.names, skip), false);
  layout_fixup(&r);
  return r;
}

// The text form of a resolved lookup; escapes are refused, missing names kept.
std::string resolved_text(vfs_path p) {
  if (!p.ok()) return {};
  host_fs_status s = vfs_resolve(&p);
  if (s == host_fs_status::escape) return {};
  return vfs_text(p);
}

// A text that does not fit becomes the empty string, since a cut path would name something else. A
// null buffer or size 0 writes nothing.
void put(char* out, size_t size, const std::string& s) {
  if (!out || !size) return;
  if (s.size() + 1 > size) { out[0] = 0; return; }
  std::memcpy(out, s.c_str(), s.size() + 1);
}
}  // namespace

// Works on the text alone, without looking at the host. "/a/./b//../c/" gives the names a, c with
// absolute and trailing set; "/" gives no names with both set. On false, *out may be partly
// filled.
bool vfs_normalise(std::string_view text, vfs_guest_path* out) {
  *out = vfs_guest_path{};
  // The length limit leaves room for a terminator. An embedded zero byte is refused because host
  // calls would see the name end there.
  if (text.size() >= kVfsPathMax || text.find('\0') != std::string_view::npos) return false;
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  out->absolute = !text.empty() && sep(text.front());
  out->trailing = !text.empty() && sep(text.back());
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    std::string_view n = text.substr(i, j - i);
    i = j;
    if (n.empty() || n == ".") continue;
    if (n == "..") {
      // A ".." above the front fails the whole path instead of being dropped, so "/a/../../b" is
      // refused.
      if (out->names.empty()) return false;
      out->names.pop_back();
      continue;
    }
    if (n.size() > kVfsNameMax) return false;
    out->names.emplace_back(n);
  }
  return true;
}

// Copies a guest string. A length of kVfsPathMax means no terminator was found within the limit,
// and the last range check covers the text with its terminator.
bool vfs_read_guest_path(uint32_t ea, std::string* out) {
  if (!vm_base || !guest_range_ok(ea, 1)) return false;
  size_t n = guest_strnlen(ea, kVfsPathMax);
  if (n >= kVfsPathMax || !guest_range_ok(ea, n + 1)) return false;
  out->assign(reinterpret_cast<const char*>(guest_host_ptr(ea)), n);
  return true;
}

// Accepts one plain path component. The explicit length 3 makes the zero byte part of the
// forbidden set; a plain literal would end before it.
bool vfs_name_ok(std::string_view n) {
  if (n.empty() || n.size() > kVfsNameMax || n == "." || n == "..") return false;
  return n.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The result need not exist on the host; a failed lookup gives a path whose ok() is false.
// text_size is the caller's buffer size, used to decide whether an overlay path fits, with 0 for
// no buffer.
vfs_path vfs_lookup(vfs_rules rules, const char* guest, size_t text_size) {
  if (!guest) return {};
  size_t n = strnlen(guest, kVfsPathMax);
  vfs_guest_path g;
  if (n >= kVfsPathMax || !vfs_normalise(std::string_view(guest, n), &g)) return {};
  switch (rules) {
    case vfs_rules::cellfs: return lookup_cellfs(guest, g, text_size);
    case vfs_rules::sysfs: return lookup_sysfs(guest, g, text_size);
    case vfs_rules::mapping: return lookup_mapping(guest, g, text_size);
  }
  return {};
}

// Builds a path straight from a host directory, without the guest rules. One invalid name fails
// the whole call, so no name can climb out of the root or add levels.
vfs_path vfs_under(const std::string& host_root, std::initializer_list<std::string_view> names) {
  if (host_root.empty()) return {};
  for (auto n : names)
    if (!vfs_name_ok(n)) return {};
  vfs_table& t = table();
  const vfs_mount* m = nullptr;
  {
    std::lock_guard<std::mutex> g(t.lock);
    // The same root text gets the same mount and so shares its open handle. Mounts are not
    // removed, and their number grows with the distinct texts used.
    for (size_t i = 0; i < t.host_root_texts.size(); ++i)
      if (t.host_root_texts[i] == host_root) { m = &t.host_roots[i]; break; }
    if (!m) {
      t.host_root_texts.push_back(host_root);
      m = &t.host_roots.emplace_back("host root");
    }
  }
  std::vector<std::string> v(names.begin(), names.end());
  return make(*m, host_root, std::move(v), false);
}

vfs_path vfs_child(const vfs_path& dir, std::string_view name) {
  if (!dir.ok() || !vfs_name_ok(name)) return {};
  vfs_path p = dir;
  p.names.emplace_back(name);
  p.trailing = false;
  return p;
}

vfs_path vfs_parent(const vfs_path& p) {
  // A mount's root has no parent here, so walking upwards ends with a failed path instead of
  // leaving the mount.
  if (!p.ok() || p.names.empty()) return {};
  vfs_path r = p;
  r.names.pop_back();
  r.trailing = false;
  return r;
}

std::string vfs_text(const vfs_path& p) {
  if (!p.ok()) return {};
  // Trailing slashes are stripped before one is added back: "/srv//" becomes "/srv/" and "C:/"
  // goes through "C:" to "C:/" again. A lone "/" is kept and gets no second slash.
  std::string r = p.root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r != "/") r += '/';
  r += join(p.names);
  if (p.trailing && !p.names.empty()) r += '/';
  return r;
}

const char* vfs_mount_name(const vfs_path& p) { return p.ok() ? p.mount->name : ""; }

// Respells p in place. If the path failed or its root cannot be opened, *missing is 0.
host_fs_status vfs_resolve(vfs_path* p, size_t* missing) {
  if (missing) *missing = 0;
  if (!p->ok()) return host_fs_status::not_found;
  host_fs_status s;
  auto root = root_handle(*p, false, &s);
  if (!root) return s == host_fs_status::not_found ? host_fs_status::not_found : s;
  return resolve_in(*root, p, missing);
}

bool vfs_exists(const vfs_path& p) {
  vfs_path q = p;
  return vfs_resolve(&q) == host_fs_status::ok;
}

host_fs_status vfs_open(const vfs_path& p, unsigned flags, host_fd* out) {
  if (!p.ok()) return host_fs_status::not_found;
  bool create = flags & host_open_create;
  host_fs_status s;
  auto root = root_handle(p, create, &s);
  if (!root) return s;
  std::string rel = join(p.names);
  // The exact name first; an exclusive create must not truncate or take a variant.
  if (!(flags & host_open_exclusive)) {
    // Create is masked out here so that a missing exact name leads to the search for a case
    // variant before a new file is made.
    s = host_fs_open(*root, rel.c_str(), flags & ~unsigned(host_open_create), out);
    if (s != host_fs_status::not_found) return s;
  }
  vfs_path q = p;
  size_t missing;
  s = resolve_in(*root, &q, &missing);
  // Creating needs every directory to exist. For a/b/new with b absent, missing is 1 and 1 + 1 is
  // not 3, so the result is not_found; with only new absent it is 2 and the open goes ahead.
  if (s == host_fs_status::not_found && !(create && missing + 1 == q.names.size())) return s;
  if (s != host_fs_status::ok && s != host_fs_status::not_found) return s;
  // Uses the full flags again. For an exclusive create, q may now name an existing case variant,
  // which the host open then sees under its real spelling.
  s = host_fs_open(*root, join(q.names).c_str(), flags, out);
  // Comes after the open, so a listing taken during it is discarded as well.
  if (create) vfs_note_change();
  return s;
}

host_fs_status vfs_stat(const vfs_path& p, host_stat* out) {
  if (!p.ok()) return host_fs_status::not_found;
  host_fs_status s;
  auto root = root_handle(p, false, &s);
  if (!root) return s;
  // The exact name goes first, which spares the directory walk when the spelling is right.
  s = host_fs_stat(*root, join(p.names).c_str(), out);
  if (s != host_fs_status::not_found) return s;
  vfs_path q = p;
  s = resolve_in(*root, &q, nullptr);
  if (s != host_fs_status::ok) return s;
  return host_fs_stat(*root, join(q.names).c_str(), out);
}

namespace {
// Resolves p for an operation: the root handle and the respelled path.
struct prepared {
  std::shared_ptr<host_fd> root;
  vfs_path q;
  size_t missing = 0;
  // This default is what a path with ok() false reports, as prepare returns before setting it.
  host_fs_status s = host_fs_status::not_found;
};
// Drops the folded names once the change it guards is made (on every return).
struct changed_on_return {
  ~changed_on_return() { vfs_note_change(); }
};

// A null root means s tells why the root could not be opened; otherwise s is the outcome of the
// name search. Callers therefore check root first.
prepared prepare(const vfs_path& p, bool create) {
  prepared r;
  if (!p.ok()) return r;
  r.root = root_handle(p, create, &r.s);
  if (!r.root) return r;
  r.q = p;
  r.s = resolve_in(*r.root, &r.q, &r.missing);
  return r;
}
}  // namespace

host_fs_status vfs_mkdirs(const vfs_path& p) {
  prepared r = prepare(p, true);
  if (!r.root) return r.s;
  if (r.s == host_fs_status::ok) {
    host_stat st;
    host_fs_status s = host_fs_stat(*r.root, join(r.q.names).c_str(), &st);
    if (s != host_fs_status::ok) return s;
    return st.kind == host_stat::dir ? host_fs_status::exists : host_fs_status::not_dir;
  }
  if (r.s != host_fs_status::not_found) return r.s;
  changed_on_return note;
  host_fs_status s = host_fs_status::ok;
  // Starts at the first absent name: for a/b/c with only a present, missing is 1 and the loop
  // makes a/b, then a/b/c. Directories made before a failure stay.
  for (size_t i = r.missing; i < r.q.names.size(); ++i) {
    s = host_fs_mkdir(*r.root, join(r.q.names, i + 1).c_str());
    if (s == host_fs_status::exists) s = host_fs_status::ok;  // made meanwhile
    if (s != host_fs_status::ok) return s;
  }
  return s;
}

// Makes one directory. A missing parent gives not_found, and an existing name that differs only in
// case gives exists.
host_fs_status vfs_mkdir(const vfs_path& p) {
  prepared r = prepare(p, true);
  if (!r.root) return r.s;
  if (r.s == host_fs_status::ok) return host_fs_status::exists;
  if (r.s != host_fs_status::not_found || r.missing + 1 != r.q.names.size()) return r.s;
  changed_on_return note;
  return host_fs_mkdir(*r.root, join(r.q.names).c_str());
}

// An existing target is refused, not replaced. The target search ignores case, so renaming "Save"
// to "SAVE" finds the source itself and returns exists. The two paths may belong to different
// mounts, hence two root handles.
host_fs_status vfs_rename(const vfs_path& from, const vfs_path& to) {
  prepared a = prepare(from, false);
  if (!a.root || a.s != host_fs_status::ok) return a.s;
  prepared b = prepare(to, true);
  if (!b.root) return b.s;
  if (b.s == host_fs_status::ok) return host_fs_status::exists;
  if (b.s != host_fs_status::not_found || b.missing + 1 != b.q.names.size()) return b.s;
  changed_on_return note;
  return host_fs_rename(*a.root, join(a.q.names).c_str(), *b.root, join(b.q.names).c_str());
}

host_fs_status vfs_unlink(const vfs_path& p) {
  prepared r = prepare(p, false);
  if (!r.root || r.s != host_fs_status::ok) return r.s;
  changed_on_return note;
  return host_fs_unlink(*r.root, join(r.q.names).c_str());
}

host_fs_status vfs_rmdir(const vfs_path& p) {
  prepared r = prepare(p, false);
  if (!r.root || r.s != host_fs_status::ok) return r.s;
  changed_on_return note;
  return host_fs_rmdir(*r.root, join(r.q.names).c_str());
}

// Changes a file's size but no directory's names, so the folded listings can stay.
host_fs_status vfs_truncate(const vfs_path& p, uint64_t size) {
  prepared r = prepare(p, false);
  if (!r.root || r.s != host_fs_status::ok) return r.s;
  return host_fs_truncate(*r.root, join(r.q.names).c_str(), size);
}

host_fs_status vfs_list(const vfs_path& p, std::vector<host_dirent>* out) {
  prepared r = prepare(p, false);
  if (!r.root || r.s != host_fs_status::ok) return r.s;
  return host_fs_list(*r.root, join(r.q.names).c_str(), out);
}

host_fs_status vfs_space(const vfs_path& p, host_fs_space* out) {
  prepared r = prepare(p, false);
  if (!r.root || r.s != host_fs_status::ok) return r.s;
  return host_fs_space_of(*r.root, join(r.q.names).c_str(), out);
}

host_fs_status vfs_sync_dir(const vfs_path& p) {
  prepared r = prepare(p, false);
  if (!r.root || r.s != host_fs_status::ok) return r.s;
  return host_fs_sync_dir(*r.root, join(r.q.names).c_str());
}

// When text is given it receives the host path even if the file is missing. It is empty for an
// escape, a failed lookup or a root that cannot be opened.
host_fs_status vfs_open_read(vfs_rules rules, const char* guest, host_fd* out, std::string* text) {
  vfs_path p = vfs_lookup(rules, guest);
  prepared r = prepare(p, false);
  if (text) *text = r.s == host_fs_status::escape ? std::string() : vfs_text(r.q);
  if (!r.root || r.s != host_fs_status::ok) return r.s;
  return host_fs_open(*r.root, join(r.q.names).c_str(), host_open_read, out);
}

// out must have room for kVfsMapPathOut bytes. A failed lookup or a text over 1099 characters
// gives the empty string.
void vfs_map_path(char* out, const char* guest) {
  std::string s = resolved_text(vfs_lookup(vfs_rules::cellfs, guest));
  put(out, kVfsMapPathOut, s.size() > kMapPathMaxText ? std::string() : s);
}

void vfs_translate(const char* guest, char* out, unsigned size) {
  put(out, size, resolved_text(vfs_lookup(vfs_rules::sysfs, guest, size)));
}

int32_t cellfs_translate_path(const char* guest, char* out, size_t size) {
  if (!guest || !out || !size) return -1;
  // If the lookup fails, out is left untouched, whereas an unusable text further down empties it.
  // The guest row tells the two cases apart.
  vfs_path p = vfs_lookup(vfs_rules::mapping, guest, size);
  if (!p.ok()) return -1;
  std::string s = resolved_text(p);
  // Trailing separators go, but never the one of a drive root ("C:/").
  bool drive = s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && s[2] == '/';
  while (s.size() > (drive ? 3u : 1u) && s.back() == '/') s.pop_back();
  if (s.empty() || s.size() > 1023 || s.size() + 1 > size) {
    out[0] = 0;
    return -1;
  }
  std::memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

void cellfs_add_path_mapping(const char* prefix, const char* host_dir) {
  if (!prefix || !host_dir) return;
  vfs_table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  t.add_row(prefix, host_dir);
}

// Affects mapping rows with a relative directory. The next lookup builds a new root text, which
// makes root_handle reopen the mount.
void cellfs_set_root_path(const char* host_dir) {
  if (!host_dir || std::strlen(host_dir) > 1023) return;
  vfs_table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  t.mapping_root = host_dir;
}

void vfs_note_change() { folds().drop(); }
uint64_t vfs_fold_listings() { return folds().listings(); }
void vfs_fold_test_mode(int64_t settle_ms, bool check_change_time) {
  folds().set_test_mode(settle_ms, check_change_time);
}

void vfs_reset_for_tests() {
  // Must come before install_defaults, which reads PS3_VFS_ROOT again for the disc row.
  env_cache_reset();
  folds().reset();
  vfs_table& t = table();
  {
    std::lock_guard<std::mutex> g(t.lock);
    t.install_defaults();
    t.mapping_root = ".";
    t.translate_root = ".";
  }
  // Drops the handle but leaves the mount in place, since paths made earlier may still point to
  // it. Running operations keep their own reference.
  auto drop = [](vfs_mount& m) {
    std::lock_guard<std::mutex> g(m.lock);
    m.fd.reset();
    m.text.clear();
  };
  for (vfs_mount* m : {&t.disc, &t.sysfs, &t.hdd0, &t.hdd1, &t.flash, &t.usrdir_base, &t.overlay}) drop(*m);
  for (auto& m : t.mapping) drop(m);
  for (auto& m : t.host_roots) drop(m);
}

// The three runtime entry points are also firmware rows. As guest rows their
// pointers are guest addresses; the two setters change nothing for the guest (the
// mapping table is host configuration), so they only answer.
uint64_t cellfs_translate_path_row(uint64_t path, uint64_t out, uint64_t size, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
  // The value -1 as a 32-bit result, without sign extension into the upper half.
  constexpr uint64_t kFail = 0xFFFFFFFFu;
  uint32_t ea = uint32_t(out), n = uint32_t(size);
  std::string guest;
  if (!ea || !n || !guest_range_ok(ea, n) || !vfs_read_guest_path(uint32_t(path), &guest)) return kFail;
  char host[kVfsPathMax];
  host[0] = 1;  // stays non-zero when the translator wrote nothing
  // Limiting the size to the smaller buffer means a text accepted here also fits the guest's n
  // bytes with its terminator.
  int32_t r = cellfs_translate_path(guest.c_str(), host, std::min<size_t>(n, sizeof host));
  if (r != 0) {
    // The guest's buffer is emptied just when the translator emptied its own; after a failed
    // lookup the guest's bytes stay as they were.
    if (host[0] == 0) guest_write8(ea, 0);
    return kFail;
  }
  guest_write_bytes(ea, host, std::strlen(host) + 1);
  return 0;
}
uint64_t cellfs_set_root_path_row(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 0;
}
uint64_t cellfs_add_path_mapping_row(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellfs_set_root_path, cellfs_set_root_path_row);
TW_HLE_MAIN(cellfs_add_path_mapping, cellfs_add_path_mapping_row);
TW_HLE_MAIN(cellfs_translate_path, cellfs_translate_path_row);
