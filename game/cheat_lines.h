// The cheat thread's line reading of its text files: a fixed buffer per file (a
// longer line comes as several), trailing CR, LF, space and tab removed, a UTF-8
// byte-order mark and then spaces and tabs skipped at the start.
#pragma once
#include <cstdio>
#include <cstring>

#include "host/file.h"

inline char* cheat_clean_line(char* s) {
  size_t n = std::strlen(s);
  while (n && (s[n - 1] == '\r' || s[n - 1] == '\n' || s[n - 1] == ' ' || s[n - 1] == '\t')) s[--n] = 0;
  if (std::strncmp(s, "\xEF\xBB\xBF", 3) == 0) s += 3;
  while (*s == ' ' || *s == '\t') ++s;
  return s;
}

// Each line of a file through fn (false from fn stops the reading), cleaned unless
// raw; size is the line buffer (at most 512). A missing file gives no lines.
template <typename Fn>
void cheat_file_lines(const char* path, size_t size, bool raw, Fn&& fn) {
  std::FILE* f = host_open_regular_file(path, nullptr, nullptr);
  if (!f) return;
  char buf[512];
  if (size > sizeof buf) size = sizeof buf;
  while (std::fgets(buf, int(size), f))
    if (!fn(raw ? buf : cheat_clean_line(buf))) break;
  std::fclose(f);
}
