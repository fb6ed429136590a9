// Shared set-up of the network tests: a hermetic online configuration that points
// the relay client at a scripted peer, and bounded pumping.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/net.h"
#include "net/ubra.h"
#include "tests/support/relay_peer.h"
#include "tests/support/test_util.h"

constexpr uint32_t kTwLoopback = 0x0100007F;  // 127.0.0.1, network order

// A UDP port that was free a moment ago (never the default P2P port).
inline uint16_t tw_free_udp_port() {
  int s = host_net_socket(2, 0);
  host_net_bind(s, kTwLoopback, 0);
  uint16_t port = 0;
  host_net_sockname(s, nullptr, &port);
  host_net_close(s);
  return port;
}

// Online against server, with a valid id and a free P2P port of this process.
inline void tw_net_online_env(const std::string& server, const char* id = "Tester_1") {
  setenv("PS3_NET_ONLINE", "1", 1);
  setenv("UBRA_SERVER", server.c_str(), 1);
  if (id) setenv("PS3_NP_ONLINE_ID", id, 1);
  else unsetenv("PS3_NP_ONLINE_ID");
  setenv("USERNAME", "hostuser", 1);
  setenv("PS3_NET_P2P_PORT", std::to_string(tw_free_udp_port()).c_str(), 1);
  env_cache_reset();
}

// Pumps the relay until pred holds; false after ms.
template <class Pred>
bool tw_pump_until(Pred&& pred, int ms = 5000) {
  return tw_wait_until(
      [&] {
        ubra_relay_pump();
        return pred();
      },
      ms);
}

// Text sent on one end of a connected pair of host sockets arrives whole at the other.
inline bool tw_stream_carries(int from, int to, const std::string& text, int ms = 10000) {
  if (host_net_send(from, text.data(), text.size()) != int64_t(text.size())) return false;
  std::string got(text.size(), '\0');
  return host_net_wait(to, kHostPollIn, ms) &&
         host_net_recv(to, got.data(), got.size(), kHostNetWaitAll) == int64_t(got.size()) && got == text;
}

inline uint32_t tw_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A main-table row called as the dispatcher calls it (missing arguments are 0).
template <class... A>
uint64_t net(hle_fn f, A... a) {
  uint64_t v[8] = {uint64_t(a)...};
  return f(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

// A guest sockaddr_in; vport fills the P2P virtual-port field.
inline void put_sockaddr(uint32_t ea, uint32_t addr, uint16_t port, uint16_t vport = 0) {
  uint8_t sa[16] = {16, 2, uint8_t(port >> 8), uint8_t(port)};
  std::memcpy(sa + 4, &addr, 4);
  sa[8] = uint8_t(vport >> 8);
  sa[9] = uint8_t(vport);
  guest_write_bytes(ea, sa, 16);
}

// A loopback listener whose queue is full (*filler's connection waits in it): a
// connect to its port waits in the host socket until room is made. -1 on failure.
inline int tw_full_listener(uint16_t* port, int* filler) {
  *port = 0;
  *filler = -1;
  int l = host_net_socket(1, 0);
  if (host_net_bind(l, kTwLoopback, 0) == 0 && host_net_listen(l, 0) == 0) host_net_sockname(l, nullptr, port);
  int f = host_net_socket(1, 0);
  if (*port && host_net_connect_limit(f, kTwLoopback, *port, 2000) == 0) {
    *filler = f;
    return l;
  }
  host_net_close(f);
  host_net_close(l);
  return -1;
}

// The socket inode of a connect to 127.0.0.1:port that is waiting for its answer
// (SYN sent), as the host's table of TCP sockets shows it; 0 when there is none.
inline unsigned long tw_connect_under_way_inode(uint16_t port) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return 0;
  char line[512];
  unsigned long found = 0;
  while (!found && std::fgets(line, sizeof line, f)) {
    unsigned rem_port = 0, state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, " %*d: %*x:%*x %*x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &rem_port, &state, &inode) ==
            3 &&
        rem_port == port && state == 2)
      found = inode;
  }
  std::fclose(f);
  return found;
}
inline bool tw_connect_under_way(uint16_t port) { return tw_connect_under_way_inode(port) != 0; }

// True while a descriptor of this process holds the socket of that inode.
inline bool tw_socket_open(unsigned long inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec).string() == want) return true;
  }
  return false;
}
