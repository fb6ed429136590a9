// tools/ubra_relay.py started for a test: at a loopback port of the system's choosing,
// once it listens; it stops when the returned pipe is closed.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"

// Starts the tool at a port of the system's choosing with the given flags; it stops
// when the returned pipe closes. Null when it did not come up. The tool binds port 0
// and prints the port it got: a free port probed here could be taken by a case
// running beside this one before the tool bound it.
inline FILE* tw_start_relay_tool(const std::string& flags, uint16_t* port) {
  char out[] = "/tmp/tw_relay_tool_XXXXXX";
  int fd = mkstemp(out);
  if (fd < 0) return nullptr;
  close(fd);
  std::string cmd = "exec python3 " + tw_sh_quote(TW_SOURCE_DIR "/tools/ubra_relay.py") + " " + flags +
                    " --port 0 >" + tw_sh_quote(out);
  FILE* tool = popen(cmd.c_str(), "w");
  if (!tool) {
    unlink(out);
    return nullptr;
  }
  // Its first line: "ubra_relay: listening on HOST:PORT", printed once it listens.
  *port = 0;
  bool up = tw_wait_until([&] {
    std::ifstream f(out);
    std::string line;
    // A line still being written has no end yet (getline stops at the file's end).
    if (!std::getline(f, line) || f.eof() || line.rfind("ubra_relay: listening on ", 0) != 0) return false;
    unsigned long p = std::strtoul(line.c_str() + line.rfind(':') + 1, nullptr, 10);
    *port = p > 0 && p < 65536 ? uint16_t(p) : 0;
    return *port != 0;
  }, 20000);
  unlink(out);  // the tool keeps writing into the open file
  if (up) return tool;
  pclose(tool);
  return nullptr;
}
