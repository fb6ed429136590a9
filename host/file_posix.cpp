/*
 * Opens input files and checks their type on the open descriptor, so the file checked is the file
 * read. Dumps are written to a sibling that host_file_begin opens and host_file_commit renames or
 * removes; host_write_file runs both in one call.
 */
#include "host/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::FILE* host_open_regular_file(const char* path, uint64_t* size_out, std::string* why) {
  auto fail = [why](const char* text) -> std::FILE* {
    if (why) *why = text;
    return nullptr;
  };
  if (!path) return fail(std::strerror(ENOENT));
  // Without O_NONBLOCK an open of a FIFO waits for a writer that may never come.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
  }
  // Only the open needed O_NONBLOCK; the stream handed out reads normally.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  if (size_out) *size_out = uint64_t(st.st_size);
  return f;
}

bool host_file_exists(const char* path) {
  struct stat st;
  return path && *path && ::stat(path, &st) == 0;
}

std::FILE* host_file_begin(const char* path, std::string* tmp) {
  if (!path || !*path) return nullptr;
  *tmp = std::string(path) + ".tmp";
  return std::fopen(tmp->c_str(), "wb");
}

bool host_file_commit(std::FILE* f, const std::string& tmp, const char* path, bool ok) {
  ok = !std::ferror(f) && ok;
  // fclose stands left of && so that the stream is closed even after a failure. It also flushes,
  // so a full disk may show only here.
  ok = std::fclose(f) == 0 && ok;
  if (ok && std::rename(tmp.c_str(), path) == 0) return true;
  std::remove(tmp.c_str());
  return false;
}

size_t host_file_write_readable(std::FILE* f, const void* src, size_t n, bool* unreadable) {
  *unreadable = false;
  // Bytes still in the stream's buffer must go out first, or the direct writes below would land
  // ahead of them.
  if (std::fflush(f) != 0) return 0;
  const int fd = fileno(f);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::write(fd, static_cast<const char*>(src) + done, n - done);
    if (r > 0) {
      done += size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A write that meets an unreadable page stops short before it and answers EFAULT
    // when it starts on one.
    *unreadable = r < 0 && errno == EFAULT;
    break;
  }
  return done;
}

bool host_write_file(const char* path, const void* bytes, size_t n) {
  std::string tmp;
  std::FILE* f = host_file_begin(path, &tmp);
  if (!f) return false;
  // A short fwrite passes false, and the commit then removes the sibling and leaves path
  // untouched.
  return host_file_commit(f, tmp, path, std::fwrite(bytes, 1, n, f) == n);
}
