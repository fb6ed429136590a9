// Text file helpers of the cheat engine and the overlay.
#include "game/text_files.h"

#include <cstdio>

#include "host/file.h"
#include "host/fs.h"

// Turns text files into vectors of lines and back, and stamps files so that a change can be
// noticed. Reading cuts the bytes at each LF; writing joins all lines in memory and hands them to
// a single replace call inside the opened parent directory. The functions share no state, so they
// can be called in any order.
std::vector<std::string> readLines(const std::string& path, text_read_status* status) {
  std::vector<std::string> lines;
  std::FILE* f = host_open_regular_file(path.c_str(), nullptr, nullptr);
  if (!f) {
    if (status) *status = host_file_exists(path.c_str()) ? text_read_status::unreadable : text_read_status::missing;
    return lines;
  }
  std::string line;
  bool open = false;  // a line has started
  // Strips every trailing CR, not just one; lines is still empty only for the first line, which
  // limits the byte-order mark check to it.
  auto finish = [&] {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (lines.empty() && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    lines.push_back(std::move(line));
    // A moved-from string has unspecified contents, so it is emptied before the next line.
    line.clear();
    open = false;
  };
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    for (size_t i = 0; i < n; ++i) {
      line.push_back(buf[i]);
      open = true;
      if (buf[i] == '\n') finish();
    }
  // A last line without LF still counts: "a\nb" gives two lines, "a\n" only one.
  if (open) finish();
  bool bad = std::ferror(f);
  std::fclose(f);
  // A read error drops the lines already collected, so no caller takes a partial file for a whole
  // one.
  if (bad) lines.clear();
  if (status) *status = bad ? text_read_status::unreadable : text_read_status::ok;
  return lines;
}

std::vector<std::string> splitString(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p; (p = text.find(separator, start)) != std::string::npos; start = p + 1)
    out.push_back(text.substr(start, p - start));
  // Runs even when no separator was found: "a,,b" gives "a", "", "b", and an empty text gives one
  // empty piece.
  out.push_back(text.substr(start));
  return out;
}

bool writeLinesFile(const std::string& path, const std::vector<std::string>& lines) {
  host_fd cheats;
  host_fs_open_root("cheats", true, &cheats);
  std::string bytes;
  for (const std::string& l : lines) bytes += l + "\r\n";
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "/x" the slash is at 0 and the cut leaves nothing, so the root is meant.
  if (dir.empty()) dir = "/";
  host_fd d;
  if (host_fs_open_root(dir.c_str(), false, &d) != host_fs_status::ok) return false;
  return host_fs_replace(d, name.c_str(), 0, bytes.data(), bytes.size(), false) == host_fs_status::ok;
}

file_stamp fileStamp(const std::string& path) {
  file_stamp s;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  host_fd d;
  host_stat st;
  if (host_fs_open_root(dir.c_str(), false, &d) != host_fs_status::ok ||
      host_fs_stat(d, path.c_str() + (slash == std::string::npos ? 0 : slash + 1), &st) != host_fs_status::ok)
    return s;
  s.sec = st.mtime;
  s.ns = st.mtime_ns;
  s.size = st.size;
  s.inode = st.inode;
  return s;
}
