// Guest paths on the host: the mount table, the normaliser, the three sets of
// translation rules and the file operations that every storage module uses.
//
//   guest text --vfs_lookup(rules)--> vfs_path {mount, checked names} --vfs_open/
//   vfs_stat/vfs_mkdirs/vfs_rename/...--> host file system beneath the mount's root.
//
// A vfs_path never holds guest text: its names are single components (no '/', '\',
// NUL, "", "." or ".."), resolved beneath a directory handle of the mount's root
// (host/fs.h), so nothing the guest writes can leave that root. A refused path (no
// mount) names nothing; each caller answers it with its own not-found code. Where a
// name is missing, the lookup retries it ignoring ASCII case (the game's paths were
// written for a case-insensitive file system): the exact name wins, else the
// smallest folded match; a create reuses an existing case variant.
//
// Save data and game content, whose roots are host texts of their own, use
// vfs_under(root, names) and the same operations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "host/fs.h"

// Guest path text: at most 1023 bytes and a terminator; no terminator within
// kVfsPathMax bytes is a refusal, never a cut. One name: at most 255 bytes.
constexpr size_t kVfsPathMax = 1024;
constexpr size_t kVfsNameMax = 255;

struct vfs_mount;  // one row of the mount table: a guest prefix and a host root

struct vfs_path {
  const vfs_mount* mount = nullptr;  // null: refused
  std::string root;                  // the root's host text when translated
  std::vector<std::string> names;    // beneath the root
  bool trailing = false;             // the guest text ended in a separator
  bool ok() const { return mount != nullptr; }
};

// The guest text split on '/' and '\' with "" and "." dropped and ".." applied.
struct vfs_guest_path {
  std::vector<std::string> names;
  bool absolute = false;  // began with a separator
  bool trailing = false;  // ended with one
};
// False (refused) for a ".." above the top, a name over kVfsNameMax bytes, a NUL
// inside the text or a text of kVfsPathMax bytes or more.
bool vfs_normalise(std::string_view text, vfs_guest_path* out);
// A bounded host copy of a guest string at ea; false when it has no terminator
// within kVfsPathMax bytes or leaves the guest space.
bool vfs_read_guest_path(uint32_t ea, std::string* out);
// One checked name: 1..255 bytes, no '/', '\' or NUL, not "." nor "..".
bool vfs_name_ok(std::string_view name);

enum class vfs_rules {
  cellfs,   // the cellFs handlers: the disc tree under vfs_root
  sysfs,    // the sys_fs calls and SPU images: vfs_translate_root, USRDIR rules
  mapping,  // the image decoders' file sources: the rows of the mapping table
};
// Translates a guest text (a host copy, bounded as above) by the rules' table,
// overlay and layout fix-up included. Never fails: a refused path comes back !ok().
// text_size: the caller's buffer for the text form (0: the rules' own); an overlay
// file whose text would not fit it is passed over.
vfs_path vfs_lookup(vfs_rules rules, const char* guest, size_t text_size = 0);

// A path beneath a host root given by host text (the save root, the content root),
// every name checked with vfs_name_ok; a bad name gives a refused path.
vfs_path vfs_under(const std::string& host_root, std::initializer_list<std::string_view> names);
vfs_path vfs_child(const vfs_path& dir, std::string_view name);
vfs_path vfs_parent(const vfs_path& p);  // refused at the root

// The host text of a path: the root, '/', the names joined by '/' (a trailing '/'
// when the guest text had one); '\' in the root text reads as '/'. "" when refused.
std::string vfs_text(const vfs_path& p);
// The guest prefix a mount stands for ("/dev_bdvd/", "/dev_hdd0/", ...), for reports.
const char* vfs_mount_name(const vfs_path& p);

// Matches the names against the host tree, respelling each as the host has it (exact
// name first, else the smallest ASCII-folded match). ok: everything exists;
// not_found: names from *missing on do not; escape and other statuses as host/fs.h.
host_fs_status vfs_resolve(vfs_path* p, size_t* missing = nullptr);
bool vfs_exists(const vfs_path& p);

// Operations. Each resolves first (case included) and acts beneath the root; a
// refused path answers not_found. Creating operations make a missing root directory.
host_fs_status vfs_open(const vfs_path& p, unsigned host_open_flags, host_fd* out);
host_fs_status vfs_stat(const vfs_path& p, host_stat* out);
// Every missing directory along p, then p; exists when p already was a directory.
host_fs_status vfs_mkdirs(const vfs_path& p);
host_fs_status vfs_mkdir(const vfs_path& p);
host_fs_status vfs_rename(const vfs_path& from, const vfs_path& to);  // never replaces
host_fs_status vfs_unlink(const vfs_path& p);
host_fs_status vfs_rmdir(const vfs_path& p);
host_fs_status vfs_truncate(const vfs_path& p, uint64_t size);
host_fs_status vfs_list(const vfs_path& p, std::vector<host_dirent>* out);
host_fs_status vfs_space(const vfs_path& p, host_fs_space* out);
host_fs_status vfs_sync_dir(const vfs_path& p);
// Translate by rules, then open for reading: the entry for callers that used to
// open a translated text themselves. text (optional) receives vfs_text.
host_fs_status vfs_open_read(vfs_rules rules, const char* guest, host_fd* out, std::string* text = nullptr);

// The wrong-case retry keeps the folded names of the directories it listed, trusted
// while a directory's change time stays as it was. Every change of names made through
// the runtime outside these operations (save data writing beneath its own handles)
// calls vfs_note_change, which drops them.
void vfs_note_change();
uint64_t vfs_fold_listings();  // directory listings made by the retry so far
// Tests: how old a directory's change time must be before its listing is kept
// (default 2000 ms; 0 keeps every listing), and whether a kept listing is checked
// against the change time at all (off: only the runtime's own changes drop it).
void vfs_fold_test_mode(int64_t settle_ms, bool check_change_time = true);

// The title id of an installed (HDD) game, for the layout fix-up; null until the
// game-content library installs it, and while it answers null the step is skipped.
extern const char* (*vfs_hdd_title_id_hook)();

// The translators' text forms ('/' separators only; "" when refused).
void vfs_map_path(char* out /* 1100 bytes */, const char* guest);
constexpr size_t kVfsMapPathOut = 1100;
void vfs_translate(const char* guest, char* out, unsigned size);  // also in system_services.h
// 0 with out holding the host path; -1 when there is no row, the path is refused or
// does not fit (out then empty when size allows).
int32_t cellfs_translate_path(const char* guest, char* out, size_t size);
// Host-side configuration of the mapping table (not reachable from the guest).
void cellfs_add_path_mapping(const char* prefix, const char* host_dir);
void cellfs_set_root_path(const char* host_dir);

// Tests: forget the one-shot state (vfs_translate_root, the mapping table, cached
// handles) so that each case starts from the defaults.
void vfs_reset_for_tests();
