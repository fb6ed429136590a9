// Relay frames and P2P datagrams into the relay client and the guest's P2P socket.
// A fake relay on loopback (TCP and UDP on one port) answers each input's login,
// plays the input's frames on the connection and its datagrams to the P2P port;
// the client pumps and the guest socket receives. The client is reset between
// inputs, since a process makes one connection attempt.
// Input: a flags byte (1: the login offers the relay; 2: close after the frames;
// 4: repeat the frames until the input ends; 8: receive with MSG_PEEK; 16: the
// datagrams come from a stranger, not the server), the frames' length (16 bits)
// and bytes, then datagrams, each a 16-bit length and its bytes.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "host/net.h"
#include "net/sys_net.h"
#include "net/ubra.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
constexpr uint32_t kLoopback = 0x0100007F;
constexpr uint32_t kBuf = 0x30000000, kSa = 0x30020000, kLen = 0x30020080;
constexpr uint32_t kUserA = 20;
constexpr uint16_t kPortA = 40001;
constexpr int kPumps = 8;
int g_listen = -1, g_udp = -1, g_stranger = -1;
uint16_t g_port = 0, g_p2p_port = 0;

struct relay_input {
  uint8_t flags = 0;
  std::string frames;
  std::vector<std::string> datagrams;
};

std::atomic<bool> g_stop{false}, g_go{false}, g_played{false};

template <class... A>
uint64_t net(hle_fn f, A... a) {
  uint64_t v[8] = {uint64_t(a)...};
  return f(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

void put_sockaddr(uint32_t ea, uint32_t addr, uint16_t port, uint16_t vport) {
  uint8_t sa[16] = {16, 2, uint8_t(port >> 8), uint8_t(port)};
  std::memcpy(sa + 4, &addr, 4);
  sa[8] = uint8_t(vport >> 8);
  sa[9] = uint8_t(vport);
  guest_write_bytes(ea, sa, 16);
}

void send_all(int s, const std::string& b) {
  size_t at = 0;
  for (int tries = 0; at < b.size() && tries < 200 && !g_stop; tries++) {
    int64_t r = host_net_send(s, b.data() + at, b.size() - at);
    if (r > 0)
      at += size_t(r);
    else if (r == -kNetEagain)
      host_net_wait(s, kHostPollOut, 5);
    else
      return;
  }
}

// Reads what the client sends (so that it never stalls) until the stop flag.
void drain(int c) {
  char buf[4096];
  while (host_net_wait(c, kHostPollIn, 0) && host_net_recv(c, buf, sizeof buf, 0) > 0) {
  }
}

// The relay's side of one input.
void relay(const relay_input& in) {
  int c = -1;
  while (!g_stop && c < 0) {
    if (host_net_wait(g_listen, kHostPollIn, 5)) c = host_net_accept(g_listen, nullptr, nullptr);
  }
  if (c < 0) return;
  host_net_set_nonblocking(c, true);
  // The login frame: type 1, its length and sequence number, 30 bytes.
  std::string login;
  char buf[256];
  while (!g_stop && login.size() < 37) {
    if (!host_net_wait(c, kHostPollIn, 5)) continue;
    int64_t n = host_net_recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    login.append(buf, size_t(n));
  }
  if (login.size() >= 7) {
    std::string ok = {char(0x81), 0, 17};
    ok += login.substr(3, 4);  // the login's sequence number
    ok += std::string{0, 0, 0, 7, 127, 0, 0, 1, 0, 0, 0, 9, char(in.flags & 1)};
    send_all(c, ok);
  }
  while (!g_go && !g_stop) std::this_thread::yield();
  send_all(c, in.frames);
  int from = in.flags & 16 ? g_stranger : g_udp;
  for (const std::string& d : in.datagrams) host_net_sendto(from, d.data(), d.size(), kLoopback, g_p2p_port);
  g_played = true;
  // A flood sends in pieces of 64 KiB or more: faster than any client can take them.
  std::string flood = in.frames;
  while ((in.flags & 4) && flood.size() < 0x10000) flood += in.frames;
  if (in.flags & 2) {
    host_net_shutdown(c, 2);
  } else {
    while (!g_stop) {
      drain(c);
      if (in.flags & 4) send_all(c, flood);
      else host_net_wait(c, kHostPollIn, 2);
    }
  }
  host_net_close(c);
}

relay_input decode(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  relay_input r;
  r.flags = in.u8();
  r.frames = in.take(in.u16());
  // Frames repeated until the end must carry something, or nothing floods.
  if (r.frames.empty()) r.flags &= uint8_t(~4);
  while (in.n && r.datagrams.size() < 16) r.datagrams.push_back(in.take(in.u16()));
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  // The TCP and UDP ports must be one number: try a few free TCP ports.
  for (int tries = 0; tries < 20 && g_udp < 0; tries++) {
    g_listen = host_net_socket(1, 0);
    host_net_bind(g_listen, kLoopback, 0);
    host_net_listen(g_listen, 16);
    host_net_sockname(g_listen, nullptr, &g_port);
    g_udp = host_net_socket(2, 0);
    if (host_net_bind(g_udp, kLoopback, g_port) != 0) {
      host_net_close(g_udp);
      host_net_close(g_listen);
      g_udp = g_listen = -1;
    }
  }
  g_stranger = host_net_socket(2, 0);
  host_net_bind(g_stranger, kLoopback, 0);
  // A free UDP port for the P2P socket.
  int probe = host_net_socket(2, 0);
  host_net_bind(probe, kLoopback, 0);
  host_net_sockname(probe, nullptr, &g_p2p_port);
  host_net_close(probe);
  if (g_udp < 0 || g_stranger < 0 || !g_p2p_port) {
    std::fprintf(stderr, "fuzz: no loopback relay\n");
    std::exit(2);
  }
  setenv("PS3_NET_ONLINE", "1", 1);
  setenv("UBRA_SERVER", ("127.0.0.1:" + std::to_string(g_port)).c_str(), 1);
  setenv("PS3_NP_ONLINE_ID", "Tester_1", 1);
  setenv("PS3_NET_P2P_PORT", std::to_string(g_p2p_port).c_str(), 1);
  env_cache_reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  relay_input in = decode(data, size);
  ubra_test_reset();
  g_stop = g_go = g_played = false;
  std::thread peer(relay, std::cref(in));
  uint64_t p = net(sys_net_bnet_socket, 2, 6, 0);
  put_sockaddr(kSa, 0, 3658, 1);
  net(sys_net_bnet_bind, p, kSa);
  if (ubra_ensure_connected("NPWR12345_00") == 0) {
    uint32_t lo = kLoopback;
    ubra_peer_add(kUserA, &lo, kPortA);
    g_go = true;
    while (!g_played) std::this_thread::yield();
    uint32_t flags = 0x80 | (in.flags & 8 ? 0x2 : 0);
    for (int i = 0; i < kPumps; ++i) {
      ubra_relay_pump();
      net(sys_net_bnet_recvfrom, p, kBuf, 2048, flags, kSa, kLen);
    }
    guest_write_bytes(kBuf, "to A", 4);
    put_sockaddr(kSa, lo, kPortA, 1);
    net(sys_net_bnet_sendto, p, kBuf, 4, 0x80, kSa);
    ubra_relay_pump();
  }
  g_stop = true;
  peer.join();
  net(sys_net_bnet_close, p);
  net(sys_net_finalize_network);
  ubra_test_reset();
  return 0;
}
