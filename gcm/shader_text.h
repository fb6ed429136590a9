// Bounded text writer shared by the shader translators: every append is all or
// nothing and the text stays NUL-terminated; nothing is allocated.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

struct shader_text {
  char* text;
  uint32_t capacity;
  uint32_t length = 0;
  bool failed = false;
  // Once a piece is dropped, a sticky writer takes nothing more.
  bool sticky = false;

  shader_text(char* buf, uint32_t cap, bool sticky_fail = false)
      : text(buf), capacity(cap), sticky(sticky_fail) {
    if (text && capacity) text[0] = 0;
  }
  bool put(const char* s, size_t n) {
    if (failed && sticky) return false;
    if (uint64_t(length) + n + 1 > capacity) {
      failed = true;
      return false;
    }
    std::memcpy(text + length, s, n);
    length += uint32_t(n);
    text[length] = 0;
    return true;
  }
  bool put(const char* s) { return put(s, std::strlen(s)); }
  // Formats into a small local buffer first; a piece longer than it fails.
  bool putf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char piece[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof piece) {
      failed = true;
      return false;
    }
    return put(piece, size_t(n));
  }
};
