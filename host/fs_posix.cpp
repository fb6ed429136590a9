#include "host/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {
std::atomic<bool> g_force_walk{false};
std::atomic<bool> g_no_openat2{false};

host_fs_status from_errno(int e) {
  switch (e) {
    case 0: return host_fs_status::ok;
    case ENOENT: return host_fs_status::not_found;
    case EEXIST: return host_fs_status::exists;
    case ENOTDIR: return host_fs_status::not_dir;
    case EISDIR: return host_fs_status::is_dir;
    case ENOTEMPTY: return host_fs_status::not_empty;
    // Beneath-resolution answers EXDEV for a way out; the walk's O_NOFOLLOW answers
    // ELOOP for any symlink, and a loop inside the root is refused the same way.
    case EXDEV: case ELOOP: return host_fs_status::escape;
    case EACCES: case EPERM: case EROFS: return host_fs_status::access;
    case ENOSPC: case EDQUOT: return host_fs_status::no_space;
    case ENAMETOOLONG: return host_fs_status::name_too_long;
    case EINVAL: return host_fs_status::invalid;
    case EBUSY: case ETXTBSY: case EAGAIN: return host_fs_status::busy;
    default: return host_fs_status::io;
  }
}

int fd_of(const host_fd& d) { return int(d.get()); }

// A relative name may not start at the host root or step above its directory, in
// either mode; beneath-resolution would refuse both too, the walk relies on this.
host_fs_status check_rel(const char* rel) {
  if (!rel) return host_fs_status::invalid;
  if (rel[0] == '/') return host_fs_status::escape;
  for (const char* p = rel; *p;) {
    const char* e = std::strchr(p, '/');
    size_t n = e ? size_t(e - p) : std::strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return host_fs_status::escape;
    if (n > 255) return host_fs_status::name_too_long;
    p += n;
    if (*p == '/') ++p;
  }
  return host_fs_status::ok;
}

bool is_link_at(int dirfd, const char* name) {
  struct stat st;
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One component at a time from dirfd, refusing every symlink. Returns a descriptor
// or -1 with errno set (EXDEV for a symlink).
int walk_open(int dirfd, const char* rel, int flags, mode_t mode) {
  std::vector<std::string> names;
  for (const char* p = rel; *p;) {
    const char* e = std::strchr(p, '/');
    size_t n = e ? size_t(e - p) : std::strlen(p);
    if (n && !(n == 1 && *p == '.')) names.emplace_back(p, n);
    p += n;
    if (*p == '/') ++p;
  }
  if (names.empty()) names.emplace_back(".");
  host_fd cur;  // the directory reached so far; dirfd itself while empty
  auto at = [&] { return cur.valid() ? int(cur.get()) : dirfd; };
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    int fd = openat(at(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    host_fd next(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? EXDEV : ENOTDIR;
      return -1;
    }
    cur = std::move(next);
  }
  const char* last = names.back().c_str();
  int fd = openat(at(), last, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int e = errno;
  if (fd >= 0 && (flags & O_PATH)) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) { close(fd); fd = -1; e = EXDEV; }
  } else if (fd < 0 && is_link_at(at(), last)) {
    e = EXDEV;
  }
  errno = e;
  return fd;
}

long openat2_beneath(int dirfd, const char* rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = uint64_t(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
}

// Beneath-resolution is used when one plain open of the working directory works:
// a filter may answer EPERM rather than ENOSYS for a call it does not know.
bool openat2_usable() {
  static const bool usable = [] {
    long fd = openat2_beneath(AT_FDCWD, ".", O_PATH | O_DIRECTORY, 0);
    if (fd < 0) return false;
    close(int(fd));
    return true;
  }();
  return usable;
}

// Opens rel beneath dirfd: -1 with errno on failure.
int beneath_open(int dirfd, const char* rel, int flags, mode_t mode) {
  if (!*rel) rel = ".";
  if (!g_force_walk.load(std::memory_order_relaxed) && !g_no_openat2.load(std::memory_order_relaxed)) {
    if (openat2_usable()) {
      long fd = openat2_beneath(dirfd, rel, flags, mode);
      if (fd >= 0 || errno != ENOSYS) return int(fd);
    }
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return walk_open(dirfd, rel, flags, mode);
}

// Splits rel into its parent (opened beneath dir) and the last name.
host_fs_status open_parent(const host_fd& dir, const char* rel, host_fd* parent, std::string* last) {
  host_fs_status s = check_rel(rel);
  if (s != host_fs_status::ok) return s;
  std::string r(rel);
  while (!r.empty() && r.back() == '/') r.pop_back();
  size_t cut = r.rfind('/');
  std::string par = cut == std::string::npos ? std::string() : r.substr(0, cut);
  *last = cut == std::string::npos ? r : r.substr(cut + 1);
  if (last->empty() || *last == ".") return host_fs_status::invalid;
  int fd = beneath_open(fd_of(dir), par.c_str(), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return from_errno(errno);
  *parent = host_fd(fd);
  return host_fs_status::ok;
}

host_stat::kind_t kind_of(mode_t m) {
  if (S_ISREG(m)) return host_stat::file;
  if (S_ISDIR(m)) return host_stat::dir;
  if (S_ISLNK(m)) return host_stat::link;
  return host_stat::other;
}

void fill_stat(const struct stat& st, host_stat* out) {
  out->kind = kind_of(st.st_mode);
  out->size = uint64_t(st.st_size);
  out->mode = uint32_t(st.st_mode & 07777);
  out->atime = st.st_atim.tv_sec;
  out->mtime = st.st_mtim.tv_sec;
  out->ctime = st.st_ctim.tv_sec;
  out->mtime_ns = st.st_mtim.tv_nsec;
  out->ctime_ns = st.st_ctim.tv_nsec;
  out->device = uint64_t(st.st_dev);
  out->inode = uint64_t(st.st_ino);
}

host_fs_status open_checked(const host_fd& dir, const char* rel, int flags, mode_t mode, host_fd* out) {
  host_fs_status s = check_rel(rel);
  if (s != host_fs_status::ok) return s;
  int fd = beneath_open(fd_of(dir), rel, flags, mode);
  if (fd < 0) return from_errno(errno);
  *out = host_fd(fd);
  return host_fs_status::ok;
}
}  // namespace

const char* host_fs_status_text(host_fs_status s) {
  switch (s) {
    case host_fs_status::ok: return "ok";
    case host_fs_status::not_found: return "not found";
    case host_fs_status::exists: return "exists";
    case host_fs_status::not_dir: return "not a directory";
    case host_fs_status::is_dir: return "is a directory";
    case host_fs_status::not_empty: return "directory not empty";
    case host_fs_status::escape: return "leaves its root";
    case host_fs_status::access: return "access refused";
    case host_fs_status::no_space: return "no space";
    case host_fs_status::name_too_long: return "name too long";
    case host_fs_status::invalid: return "invalid name";
    case host_fs_status::busy: return "busy";
    case host_fs_status::io: return "host error";
  }
  return "?";
}

host_fd& host_fd::operator=(host_fd&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) close(int(h_));
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}
host_fd::~host_fd() {
  if (h_ >= 0) close(int(h_));
}

host_fs_status host_fs_open_root(const char* host_dir, bool create, host_fd* out) {
  if (!host_dir || !*host_dir) return host_fs_status::invalid;
  int fd = open(host_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    std::string p(host_dir);
    for (size_t i = 1; i < p.size(); ++i) {
      if (p[i] != '/') continue;
      p[i] = 0;
      mkdir(p.c_str(), 0777);
      p[i] = '/';
    }
    mkdir(p.c_str(), 0777);
    fd = open(host_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return from_errno(errno);
  *out = host_fd(fd);
  return host_fs_status::ok;
}

host_fs_status host_fs_open(const host_fd& dir, const char* rel, unsigned flags, host_fd* out) {
  int f = (flags & host_open_write) ? ((flags & host_open_read) ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (flags & host_open_create) f |= O_CREAT;
  if (flags & host_open_truncate) f |= O_TRUNC;
  if (flags & host_open_append) f |= O_APPEND;
  if (flags & host_open_exclusive) f |= O_EXCL;
  return open_checked(dir, rel, f | O_NOCTTY, 0666, out);
}

host_fs_status host_fs_open_dir(const host_fd& dir, const char* rel, host_fd* out) {
  return open_checked(dir, rel, O_PATH | O_DIRECTORY, 0, out);
}

host_fs_status host_fs_stat(const host_fd& dir, const char* rel, host_stat* out) {
  host_fd f;
  host_fs_status s = open_checked(dir, rel, O_PATH, 0, &f);
  return s == host_fs_status::ok ? host_file_stat(f, out) : s;
}

namespace {
// Runs op(parent descriptor, last name) on rel's parent opened beneath dir; op
// answers the host call's result (0, or -1 with errno).
template <typename Op>
host_fs_status at_parent(const host_fd& dir, const char* rel, Op op) {
  host_fd p;
  std::string last;
  host_fs_status s = open_parent(dir, rel, &p, &last);
  if (s != host_fs_status::ok) return s;
  return op(fd_of(p), last.c_str()) == 0 ? host_fs_status::ok : from_errno(errno);
}
}  // namespace

host_fs_status host_fs_mkdir(const host_fd& dir, const char* rel) {
  return at_parent(dir, rel, [](int p, const char* n) { return mkdirat(p, n, 0777); });
}

host_fs_status host_fs_unlink(const host_fd& dir, const char* rel) {
  return at_parent(dir, rel, [](int p, const char* n) { return unlinkat(p, n, 0); });
}

host_fs_status host_fs_rmdir(const host_fd& dir, const char* rel) {
  return at_parent(dir, rel, [](int p, const char* n) {
    int r = unlinkat(p, n, AT_REMOVEDIR);
    if (r != 0 && errno == EEXIST) errno = ENOTEMPTY;  // some file systems answer EEXIST
    return r;
  });
}

host_fs_status host_fs_rename(const host_fd& from_dir, const char* from, const host_fd& to_dir, const char* to) {
  host_fd pf, pt;
  std::string lf, lt;
  host_fs_status s = open_parent(from_dir, from, &pf, &lf);
  if (s != host_fs_status::ok) return s;
  s = open_parent(to_dir, to, &pt, &lt);
  if (s != host_fs_status::ok) return s;
  if (renameat2(fd_of(pf), lf.c_str(), fd_of(pt), lt.c_str(), RENAME_NOREPLACE) == 0) return host_fs_status::ok;
  // Between two file systems the rename answers EXDEV, which is no escape here.
  if (errno == EXDEV) return host_fs_status::io;
  if (errno != EINVAL) return from_errno(errno);
  // A file system without no-replace renames: a hard link fails on an existing
  // destination, so link then unlink keeps the rule for files.
  struct stat st;
  if (fstatat(fd_of(pf), lf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return from_errno(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (linkat(fd_of(pf), lf.c_str(), fd_of(pt), lt.c_str(), 0) != 0) return from_errno(errno);
    unlinkat(fd_of(pf), lf.c_str(), 0);
    return host_fs_status::ok;
  }
  // Directories cannot be linked; test then rename (a racing create may be replaced).
  struct stat dst;
  if (fstatat(fd_of(pt), lt.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) return host_fs_status::exists;
  return renameat(fd_of(pf), lf.c_str(), fd_of(pt), lt.c_str()) == 0 ? host_fs_status::ok : from_errno(errno);
}

host_fs_status host_fs_truncate(const host_fd& dir, const char* rel, uint64_t size) {
  host_fd f;
  host_fs_status s = open_checked(dir, rel, O_WRONLY | O_NOCTTY, 0, &f);
  if (s != host_fs_status::ok) return s;
  return host_file_resize(f, size);
}

host_fs_status host_fs_list(const host_fd& dir, const char* rel, std::vector<host_dirent>* out) {
  host_fd f;
  host_fs_status s = open_checked(dir, rel, O_RDONLY | O_DIRECTORY, 0, &f);
  if (s != host_fs_status::ok) return s;
  DIR* d = fdopendir(int(f.get()));
  if (!d) return from_errno(errno);
  int dfd = int(f.release());
  out->clear();
  errno = 0;
  while (dirent* e = readdir(d)) {
    host_stat::kind_t k;
    switch (e->d_type) {
      case DT_REG: k = host_stat::file; break;
      case DT_DIR: k = host_stat::dir; break;
      case DT_LNK: k = host_stat::link; break;
      case DT_UNKNOWN: {
        struct stat st;
        k = fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? kind_of(st.st_mode) : host_stat::other;
        break;
      }
      default: k = host_stat::other;
    }
    out->push_back({e->d_name, k});
    errno = 0;
  }
  int e = errno;
  closedir(d);
  return from_errno(e);
}

host_fs_status host_fs_space_of(const host_fd& dir, const char* rel, host_fs_space* out) {
  host_fd f;
  host_fs_status s = open_checked(dir, rel, O_PATH, 0, &f);
  if (s != host_fs_status::ok) return s;
  struct statvfs v;
  if (fstatvfs(fd_of(f), &v) != 0) return from_errno(errno);
  out->bytes_available = uint64_t(v.f_bavail) * v.f_frsize;
  out->block_size = v.f_bsize;
  return host_fs_status::ok;
}

host_fs_status host_fs_sync_dir(const host_fd& dir, const char* rel) {
  host_fd f;
  host_fs_status s = open_checked(dir, rel, O_RDONLY | O_DIRECTORY, 0, &f);
  if (s != host_fs_status::ok) return s;
  return host_file_sync(f);
}

host_fs_status host_file_stat(const host_fd& f, host_stat* out) {
  struct stat st;
  if (fstat(fd_of(f), &st) != 0) return from_errno(errno);
  fill_stat(st, out);
  return host_fs_status::ok;
}

host_fs_status host_file_sync(const host_fd& f) {
  return fsync(fd_of(f)) == 0 ? host_fs_status::ok : from_errno(errno);
}

host_fs_status host_file_resize(const host_fd& f, uint64_t size) {
  if (size > uint64_t(INT64_MAX)) return host_fs_status::invalid;
  return ftruncate(fd_of(f), off_t(size)) == 0 ? host_fs_status::ok : from_errno(errno);
}

FILE* host_file_stream(host_fd* f, const char* mode) {
  if (!f || !f->valid()) return nullptr;
  FILE* s = fdopen(fd_of(*f), mode);
  if (s) f->release();
  return s;
}

void host_fs_force_walk(bool on) { g_force_walk.store(on, std::memory_order_relaxed); }
bool host_fs_walking() {
  return g_force_walk.load(std::memory_order_relaxed) || g_no_openat2.load(std::memory_order_relaxed);
}

host_fs_status host_stream_stat(FILE* f, host_stat* out) {
  host_fd h(fileno(f));
  host_fs_status s = host_file_stat(h, out);
  h.release();
  return s;
}

host_fs_status host_stream_resize(FILE* f, uint64_t size) {
  host_fd h(fileno(f));
  host_fs_status s = host_file_resize(h, size);
  h.release();
  return s;
}

// ---- atomic replacement ----

void (*host_fs_replace_probe)(int point) = nullptr;

bool host_fs_is_temp_name(const char* name) {
  return name && std::strncmp(name, kHostFsTempPrefix, sizeof kHostFsTempPrefix - 1) == 0;
}

namespace {
bool single_name(const char* name) {
  return name && *name && !std::strchr(name, '/') && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Copies the whole of from into to (both at offset 0).
host_fs_status copy_all(int from, int to) {
  for (;;) {
    ssize_t k = copy_file_range(from, nullptr, to, nullptr, size_t(1) << 30, 0);
    if (k > 0) continue;
    if (k == 0) return host_fs_status::ok;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return from_errno(errno);
    break;
  }
  // Filesystems without the call: a plain copy from wherever it stopped.
  off_t at = lseek(to, 0, SEEK_END);
  if (at < 0 || lseek(from, at, SEEK_SET) < 0) return from_errno(errno);
  char buf[65536];
  for (;;) {
    ssize_t k = read(from, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return from_errno(errno);
    if (k == 0) return host_fs_status::ok;
    for (ssize_t w = 0; w < k;) {
      ssize_t m = write(to, buf + w, size_t(k - w));
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return from_errno(errno);
      w += m;
    }
  }
}

host_fs_status write_all_at(int fd, const void* data, size_t n, uint64_t offset) {
  if (offset > uint64_t(INT64_MAX) - n) return host_fs_status::invalid;
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t m = pwrite(fd, p, n, off_t(offset));
    if (m < 0 && errno == EINTR) continue;
    if (m < 0) return from_errno(errno);
    p += m, n -= size_t(m), offset += uint64_t(m);
  }
  return host_fs_status::ok;
}
}  // namespace

host_fs_status host_fs_replace(const host_fd& dir, const char* name, uint64_t offset, const void* data,
                               size_t n, bool keep_old) {
  if (!single_name(name) || host_fs_is_temp_name(name) || (n && !data)) return host_fs_status::invalid;
  std::string tmp = std::string(kHostFsTempPrefix) + name;
  if (tmp.size() > 255) return host_fs_status::name_too_long;
  int d = fd_of(dir);
  unlinkat(d, tmp.c_str(), 0);  // a leftover of an interrupted replacement
  int t = openat(d, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (t < 0) return from_errno(errno);
  host_fd tf(t);
  host_fs_status s = host_fs_status::ok;
  if (keep_old) {
    int o = openat(d, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (o >= 0) {
      host_fd of(o);
      s = copy_all(o, t);
    } else if (errno != ENOENT) {
      s = from_errno(errno);
    }
  }
  if (s == host_fs_status::ok) s = write_all_at(t, data, n, offset);
  if (s == host_fs_status::ok && !n && offset) {
    struct stat st;
    if (fstat(t, &st) != 0) s = from_errno(errno);
    else if (uint64_t(st.st_size) < offset && ftruncate(t, off_t(offset)) != 0) s = from_errno(errno);
  }
  if (s == host_fs_status::ok && fsync(t) != 0) s = from_errno(errno);
  if (s == host_fs_status::ok && host_fs_replace_probe) host_fs_replace_probe(1);
  tf = host_fd();
  if (s == host_fs_status::ok && host_fs_replace_probe) host_fs_replace_probe(2);
  if (s == host_fs_status::ok && renameat(d, tmp.c_str(), d, name) != 0) s = from_errno(errno);
  if (s != host_fs_status::ok) {
    unlinkat(d, tmp.c_str(), 0);
    return s;
  }
  return host_fs_sync_dir(dir, ".");
}

void host_fs_remove_temps(const host_fd& dir) {
  std::vector<host_dirent> list;
  if (host_fs_list(dir, ".", &list) != host_fs_status::ok) return;
  for (const host_dirent& e : list)
    if (e.kind != host_stat::dir && host_fs_is_temp_name(e.name.c_str())) unlinkat(fd_of(dir), e.name.c_str(), 0);
}
