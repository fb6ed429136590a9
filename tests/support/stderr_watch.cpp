/*
 * Points the descriptor itself at a temporary file, so raw writes and child processes are captured
 * as well as stdio. The constructor swaps the file in and stop() puts the saved descriptor back.
 * The destructor calls stop() too.
 */
#include "tests/support/stderr_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

void tw_stderr_watch::flush() const { std::fflush(target_ == 1 ? stdout : stderr); }

tw_stderr_watch::tw_stderr_watch(int target_fd) : target_(target_fd) {
  flush();
  path_ = (std::filesystem::temp_directory_path() / "tw_stderr_XXXXXX").string();
  fd_ = ::mkstemp(path_.data());
  if (fd_ < 0) return;
  saved_ = ::dup(target_);
  ::dup2(fd_, target_);
}

tw_stderr_watch::~tw_stderr_watch() { stop(); }

std::string tw_stderr_watch::read_all() const {
  std::string s;
  if (fd_ < 0) return s;
  char buf[4096];
  // pread leaves alone the offset that fd_ shares with target_, where the next write lands.
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) s.append(buf, size_t(n));
  return s;
}

bool tw_stderr_watch::wait_for(const std::string& text, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    flush();
    if (read_all().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a poll of the file, not a wait for a time
  }
}

std::string tw_stderr_watch::stop() {
  if (fd_ < 0) return {};
  // Buffered text must reach the file before the descriptor is swapped back.
  flush();
  ::dup2(saved_, target_);
  ::close(saved_);
  std::string s = read_all();
  ::close(fd_);
  ::unlink(path_.c_str());
  // A second stop() then returns empty.
  fd_ = saved_ = -1;
  return s;
}
