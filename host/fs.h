// Host file system beneath directory handles: the one way the runtime reaches host
// files by a name that came from the guest or from a file. A root is opened once by
// its host text (trusted configuration); every other name is a relative path of
// '/'-separated components resolved beneath a root and never leaving it: "..",
// absolute names and symlinks that lead out answer host_fs_status::escape.
//
// Resolution uses the kernel's beneath-resolution where it exists; otherwise (an old
// kernel, a filter that refuses it, or host_fs_force_walk) a walk one component at a
// time that refuses every symlink. Symlinks that stay inside the root are followed
// in the first mode only.
//
// Used by the storage subsystem's resolver (system/vfs.h), which turns guest paths
// into {root, components}; nothing else should join guest text to a host path.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class host_fs_status : int {
  ok = 0,
  not_found,      // a component is missing
  exists,         // create-only target already exists
  not_dir,        // a component that must be a directory is not one
  is_dir,         // a file operation named a directory
  not_empty,      // directory removal of a non-empty directory
  escape,         // the name would leave its root (or a symlink, in the walk)
  access,         // permission refused
  no_space,
  name_too_long,
  invalid,        // malformed name or arguments
  busy,           // in use elsewhere for now (may succeed when retried)
  io,             // any other host failure
};
const char* host_fs_status_text(host_fs_status s);

// An owned host descriptor (a directory handle or an open file); move-only.
class host_fd {
 public:
  host_fd() = default;
  explicit host_fd(intptr_t h) : h_(h) {}
  host_fd(host_fd&& o) noexcept : h_(o.h_) { o.h_ = -1; }
  host_fd& operator=(host_fd&& o) noexcept;
  host_fd(const host_fd&) = delete;
  host_fd& operator=(const host_fd&) = delete;
  ~host_fd();
  bool valid() const { return h_ >= 0; }
  intptr_t get() const { return h_; }
  intptr_t release() { intptr_t h = h_; h_ = -1; return h; }

 private:
  intptr_t h_ = -1;
};

// Opens a root directory by its host text (relative texts against the working
// directory). With create, missing directories along the text are made first.
host_fs_status host_fs_open_root(const char* host_dir, bool create, host_fd* out);

enum host_open_flags : unsigned {
  host_open_read = 1,
  host_open_write = 2,
  host_open_create = 4,     // make the file when missing (mode 0666 less umask)
  host_open_truncate = 8,
  host_open_append = 16,
  host_open_exclusive = 32, // with create: fail with exists when present
};

struct host_stat {
  enum kind_t { file, dir, link, other } kind = other;
  uint64_t size = 0;
  uint32_t mode = 0;  // the host's permission bits (low 12)
  int64_t atime = 0, mtime = 0, ctime = 0;  // seconds since 1970
  int64_t mtime_ns = 0, ctime_ns = 0;       // the sub-second parts of mtime and ctime
  // Identity: two names with equal device and inode are one object.
  uint64_t device = 0, inode = 0;
};

struct host_dirent {
  std::string name;
  host_stat::kind_t kind;  // as the listing reports it (link: not followed)
};

struct host_fs_space {
  uint64_t bytes_available = 0;  // to the caller
  uint64_t block_size = 0;
};

// rel: components separated by '/' (empty or "." for the directory itself).
host_fs_status host_fs_open(const host_fd& dir, const char* rel, unsigned flags, host_fd* out);
// A directory handle beneath dir, for resolving further names beneath it.
host_fs_status host_fs_open_dir(const host_fd& dir, const char* rel, host_fd* out);
// Status of the object rel names; symlinks inside the root are followed.
host_fs_status host_fs_stat(const host_fd& dir, const char* rel, host_stat* out);
// One directory level (rel as above): the parent must exist.
host_fs_status host_fs_mkdir(const host_fd& dir, const char* rel);
// Removes a file (or symlink) / an empty directory; the last name is never followed.
host_fs_status host_fs_unlink(const host_fd& dir, const char* rel);
host_fs_status host_fs_rmdir(const host_fd& dir, const char* rel);
// Renames without replacing an existing destination (exists when one is there).
host_fs_status host_fs_rename(const host_fd& from_dir, const char* from, const host_fd& to_dir, const char* to);
// Sets an existing file's length (cut, or extended with zero bytes).
host_fs_status host_fs_truncate(const host_fd& dir, const char* rel, uint64_t size);
// The whole listing of a directory in the host's order, "." and ".." as listed.
host_fs_status host_fs_list(const host_fd& dir, const char* rel, std::vector<host_dirent>* out);
host_fs_status host_fs_space_of(const host_fd& dir, const char* rel, host_fs_space* out);
// Makes a directory's entries (a create, rename or removal in it) durable.
host_fs_status host_fs_sync_dir(const host_fd& dir, const char* rel);

// Open files.
host_fs_status host_file_stat(const host_fd& f, host_stat* out);
host_fs_status host_file_sync(const host_fd& f);
host_fs_status host_file_resize(const host_fd& f, uint64_t size);
// A buffered stream on an open file; the stream owns the descriptor from then on
// (null, and f still owned, on failure). mode as for fopen ("rb", "r+b", "ab", ...).
FILE* host_file_stream(host_fd* f, const char* mode);

// The same on the file beneath a stream (buffered data is not flushed first).
host_fs_status host_stream_stat(FILE* f, host_stat* out);
host_fs_status host_stream_resize(FILE* f, uint64_t size);

// Tests force the component walk even where beneath-resolution exists.
void host_fs_force_walk(bool on);
bool host_fs_walking();

// Atomic replacement of one file (name: a single component in dir). The new content
// is built under a reserved temporary name beside it, made durable, renamed over the
// final name and the directory synced: after a crash at any moment the file is its
// old or its new version. keep_old seeds the temporary from the old file (a write at
// an offset that keeps the rest); otherwise the file becomes the zero bytes up to
// offset followed by data. Names beginning with kHostFsTempPrefix are reserved:
// listings of such directories skip them and host_fs_remove_temps clears leftovers.
inline constexpr const char kHostFsTempPrefix[] = ".tw-replace.";
bool host_fs_is_temp_name(const char* name);
host_fs_status host_fs_replace(const host_fd& dir, const char* name, uint64_t offset, const void* data,
                               size_t n, bool keep_old);
// Removes every leftover temporary of dir (best effort).
void host_fs_remove_temps(const host_fd& dir);
// Tests stop a replacement at a fixed point (null: none): called with 1 once the
// temporary is written and synced, 2 just before its rename.
extern void (*host_fs_replace_probe)(int point);
