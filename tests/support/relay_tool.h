// tools/ubra_relay.py started for a test: at a free loopback port, once it accepts
// connections; it stops when the returned pipe is closed.
#pragma once
#include <cstdio>
#include <string>

#include "host/net.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"

// Starts the tool at a free port with the given flags, once it accepts connections;
// it stops when the returned pipe closes. Null when it did not come up.
inline FILE* tw_start_relay_tool(const std::string& flags, uint16_t* port) {
  int probe = host_net_socket(1, 0);
  host_net_bind(probe, 0x0100007Fu, 0);
  host_net_sockname(probe, nullptr, port);
  host_net_close(probe);
  std::string cmd = "exec python3 " + tw_sh_quote(TW_SOURCE_DIR "/tools/ubra_relay.py") + " " + flags + " --port " +
                    std::to_string(*port) + " >/dev/null";
  FILE* tool = popen(cmd.c_str(), "w");
  if (!tool) return nullptr;
  bool up = tw_wait_until([&] {
    int s = host_net_socket(1, 0);
    bool ok = host_net_connect_limit(s, 0x0100007Fu, *port, 200) == 0;
    host_net_close(s);
    return ok;
  }, 20000);
  if (up) return tool;
  pclose(tool);
  return nullptr;
}

