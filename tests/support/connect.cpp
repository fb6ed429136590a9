// Test and benchmark programs use the runtime without tw_main: they connect the
// subsystems to the seams once, before any test runs.
#include "runner/boot.h"

namespace {
const bool g_connected = [] {
  runner_connect();
  return true;
}();
}  // namespace
