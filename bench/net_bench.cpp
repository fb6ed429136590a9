// Guest sockets and the relay pump: a 512-byte datagram out and back through the
// socket library's raw rows against the two host calls direct, and an idle pump of
// a connected relay client against one empty non-blocking receive.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/nid.h"
#include "host/net.h"
#include "kernel/process.h"
#include "net/sys_net.h"
#include "net/ubra.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/relay_peer.h"

namespace {

// Compares guest socket calls, reached by nid through hle_call, with the host calls, and an idle
// relay pump with a receive that finds nothing. Both datagram loops send one packet and take it
// back before the next, so no backlog builds up. Sockets are bound to port 0 and the port the
// system chose is read back. The address constant holds the bytes 127, 0, 0, 1 in memory order on
// a little-endian host.
constexpr uint32_t kLoopback = 0x0100007F;
constexpr uint32_t kBuf = 0x30000000, kBuf2 = 0x30001000, kSa = 0x30002000, kFrom = 0x30002040, kLen = 0x30002080;

uint16_t bound_port(int s) {
  uint16_t p = 0;
  host_net_sockname(s, nullptr, &p);
  return p;
}

void BM_DatagramHostDirect(benchmark::State& state) {
  int a = host_net_socket(2, 0), b = host_net_socket(2, 0);
  host_net_bind(a, kLoopback, 0);
  uint16_t port = bound_port(a);
  char out[512] = {1}, in[512];
  uint32_t from;
  uint16_t from_port;
  for (auto _ : state) {
    if (host_net_sendto(b, out, 512, kLoopback, port) != 512) state.SkipWithError("send");
    if (host_net_recvfrom(a, in, 512, 0, &from, &from_port) != 512) state.SkipWithError("recv");
  }
  host_net_close(a);
  host_net_close(b);
}
BENCHMARK(BM_DatagramHostDirect);

void BM_DatagramRawRows(benchmark::State& state) {
  tw_test_guest_space();
  setenv("PS3_NET_ONLINE", "1", 1);
  env_cache_reset();
  // The benchmark library may call this function several times to settle the iteration count; the
  // static initialiser keeps the registration to one run.
  static bool registered = [] {
    sys_net_register_exports(guest_bump_alloc);
    return true;
  }();
  (void)registered;
  const uint32_t nid_socket = nid_from_name("socket"), nid_bind = nid_from_name("bind"),
                 nid_name = nid_from_name("getsockname"), nid_sendto = nid_from_name("sendto"),
                 nid_recvfrom = nid_from_name("recvfrom"), nid_close = nid_from_name("socketclose");
  ppu_context c{};
  auto call = [&](uint32_t nid, std::initializer_list<uint64_t> args) {
    int r = 3;
    // Arguments fill gpr[3] upwards, so six of them end in gpr[8]. The result comes back in gpr[3]
    // over the first argument, which is why each call loads them all again.
    for (uint64_t v : args) c.gpr[r++] = v;
    hle_call(nid, &c);
    return c.gpr[3];
  };
  uint64_t a = call(nid_socket, {2, 2, 0}), b = call(nid_socket, {2, 2, 0});
  uint8_t sa[16] = {16, 2, 0, 0, 127, 0, 0, 1};
  guest_write_bytes(kSa, sa, 16);
  call(nid_bind, {a, kSa});
  guest_write32(kLen, 16);
  // Replaces the zero port in kSa with the one chosen by bind, so the sends below can use kSa as
  // their destination.
  call(nid_name, {a, kSa, kLen});
  guest_fill(kBuf, 1, 512);
  for (auto _ : state) {
    if (call(nid_sendto, {b, kBuf, 512, 0, kSa}) != 512) state.SkipWithError("send");
    // The sender's address goes to kFrom, not kSa, or it would overwrite the destination of the
    // next send.
    if (call(nid_recvfrom, {a, kBuf2, 512, 0, kFrom, kLen}) != 512) state.SkipWithError("recv");
  }
  call(nid_close, {a});
  call(nid_close, {b});
}
BENCHMARK(BM_DatagramRawRows);

void BM_EmptyNonBlockingRecv(benchmark::State& state) {
  // On a connected loopback stream, as the relay connection is.
  int l = host_net_socket(1, 0);
  host_net_bind(l, kLoopback, 0);
  host_net_listen(l, 1);
  int c = host_net_socket(1, 0);
  // The listen backlog lets a blocking connect finish before accept is called, so one thread can
  // do both. Non-blocking mode is set afterwards, as connect could otherwise return before the
  // link is up.
  host_net_connect(c, kLoopback, bound_port(l));
  int s = host_net_accept(l, nullptr, nullptr);
  host_net_set_nonblocking(c, true);
  char in[64];
  // Nothing is sent on s, yet it stays open: closing it would turn the empty receive into an end
  // of stream.
  for (auto _ : state) benchmark::DoNotOptimize(host_net_recv(c, in, sizeof in, 0));
  host_net_close(c);
  host_net_close(s);
  host_net_close(l);
}
BENCHMARK(BM_EmptyNonBlockingRecv);

void BM_RelayPumpIdleConnected(benchmark::State& state) {
  static tw_relay_peer* peer = new tw_relay_peer;  // lives to the end: one connection per process
  setenv("PS3_NET_ONLINE", "1", 1);
  setenv("UBRA_SERVER", peer->server().c_str(), 1);
  setenv("PS3_NP_ONLINE_ID", "Bencher", 1);
  // A later call of this function finds the connection already up and keeps it.
  if (!ubra_is_connected() && ubra_ensure_connected("NPWR12345_00") != 0) {
    state.SkipWithError("no relay connection");
    return;
  }
  for (auto _ : state) ubra_relay_pump();
  if (!ubra_is_connected()) state.SkipWithError("connection lost");
}
BENCHMARK(BM_RelayPumpIdleConnected);

}  // namespace
