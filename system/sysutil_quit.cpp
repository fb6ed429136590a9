// The least quit sequence: the first request is logged and the process ends with
// code 0 (there are no guest exit callbacks to run yet).
#include "system/sysutil_quit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<int> quit_requested{0};
}

void sysutil_request_quit(const char* reason) {
  if (quit_requested.exchange(1)) return;
  std::printf("[quit] requested (%s)\n", reason ? reason : "host");
  std::fflush(nullptr);
  std::exit(0);
}
