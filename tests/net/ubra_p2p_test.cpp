// Peer-to-peer routes: hellos, probes, the switch of a silent peer to the relay,
// relayed datagrams and streams, and the socket library's P2P sockets on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/process_exit.h"
#include "net/net_clock.h"
#include "net/sys_net.h"
#include "tests/net/net_test_util.h"
#include "tests/support/expect_lines.h"
#include "tests/support/guest_fixture.h"

namespace {

struct sent_datagram {
  std::vector<uint8_t> bytes;
  uint32_t addr;
  uint16_t port;
};
std::mutex g_sent_lock;
std::vector<sent_datagram> g_sent;

int capture_sender(const void* b, uint32_t n, const uint32_t* addr, uint16_t port) {
  std::lock_guard<std::mutex> lk(g_sent_lock);
  const uint8_t* p = static_cast<const uint8_t*>(b);
  g_sent.push_back({std::vector<uint8_t>(p, p + n), *addr, port});
  return int(n);
}
// Sent datagrams of one kind (1 hello, 2 probe, 3 data), optionally to one port.
size_t sent_of(uint8_t kind, uint16_t port = 0) {
  std::lock_guard<std::mutex> lk(g_sent_lock);
  size_t n = 0;
  for (auto& d : g_sent) n += d.bytes.size() >= 5 && d.bytes[4] == kind && (!port || d.port == port);
  return n;
}

// A stream reply that stops after its header: 0x96 announcing 5 body bytes, none sent.
std::vector<uint8_t> header_only(const tw_relay_frame&) { return {0x96, 0, 5}; }
// Moves only when the case advances it.
struct frozen_net_clock {
  frozen_net_clock() { net_clock_freeze(true); }
  ~frozen_net_clock() { net_clock_freeze(false); }
};

constexpr uint16_t kPortA = 40001, kPortB = 40002;
constexpr uint32_t kUserA = 20, kUserB = 21;

struct P2p : ::testing::Test {
  tw_relay_peer peer;
  void connect(int flags = 1) {
    tw_net_online_env(peer.server());
    peer.set_script([flags](const tw_relay_frame& f) {
      return f.type == 1 ? tw_relay_login_ok(f.seq, 7, 9, flags) : std::vector<uint8_t>{};
    });
    ASSERT_EQ(ubra_ensure_connected("NPWR12345_00"), 0);
    g_sent.clear();
  }
  static std::vector<uint8_t> incoming_data(uint32_t sender, const char* text) {
    std::vector<uint8_t> d{'U', 'B', 'R', 'A', 3};
    tw_put_be32(d, sender);
    d.insert(d.end(), text, text + std::strlen(text));
    return d;
  }
  static std::vector<uint8_t> seen_at(uint32_t addr, uint16_t port) {
    std::vector<uint8_t> d{'U', 'B', 'R', 'A', 0x81};
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&addr);
    d.insert(d.end(), a, a + 4);
    tw_put_be16(d, port);
    return d;
  }
};

}  // namespace

TEST_F(P2p, hello_goes_out_at_once_then_every_500ms_until_seen_then_every_20s) {
  connect();
  ubra_set_datagram_sender(capture_sender);
  ubra_relay_pump();
  ASSERT_EQ(sent_of(1), 1u);
  {
    auto& h = g_sent[0];
    EXPECT_EQ(h.port, peer.port());
    EXPECT_EQ(h.addr, kTwLoopback);
    std::vector<uint8_t> want{'U', 'B', 'R', 'A', 1, 0, 0, 0, 7, 0, 0, 0, 9, 127, 0, 0, 1};
    EXPECT_EQ(h.bytes, want);
  }
  ubra_relay_pump();
  EXPECT_EQ(sent_of(1), 1u);
  net_clock_advance_ms(500);
  ubra_relay_pump();
  EXPECT_EQ(sent_of(1), 2u);

  testing::internal::CaptureStdout();
  {
    auto forged = seen_at(0x09090909, 1);  // not from the server: not believed
    uint32_t len = uint32_t(forged.size()), addr = kTwLoopback;
    uint16_t port = uint16_t(peer.port() + 1);
    EXPECT_EQ(ubra_filter_datagram(forged.data(), &len, &addr, &port), 1);
  }
  for (int i = 0; i < 2; i++) {
    auto d = seen_at(0x04030201, 5000);
    uint32_t len = uint32_t(d.size()), addr = kTwLoopback;
    uint16_t port = peer.port();
    EXPECT_EQ(ubra_filter_datagram(d.data(), &len, &addr, &port), 1);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(tw_count_of(out, "[ubra] P2P socket seen at 1.2.3.4:5000"), 1u) << out;
  EXPECT_EQ(out.find("9.9.9.9"), std::string::npos) << out;
  net_clock_advance_ms(600);
  ubra_relay_pump();
  EXPECT_EQ(sent_of(1), 2u);
  net_clock_advance_ms(20000);
  ubra_relay_pump();
  EXPECT_EQ(sent_of(1), 3u);
  // Setting the sender again starts over at once.
  ubra_set_datagram_sender(capture_sender);
  ubra_relay_pump();
  EXPECT_EQ(sent_of(1), 4u);
}

class SilentPeer : public P2p, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentPeer, a_silent_peer_goes_through_the_relay_after_3000ms_only_when_offered) {
  bool offered = GetParam();
  connect(offered ? 1 : 0);
  // The boundary below is exact to the millisecond: no host time may pass.
  net_clock_freeze(true);
  struct thaw { ~thaw() { net_clock_freeze(false); } } thaw_at_end;
  ubra_set_datagram_sender(capture_sender);
  uint32_t lo = kTwLoopback;
  ubra_peer_add(kUserA, &lo, kPortA);
  ubra_peer_add(kUserB, &lo, kPortB);
  ubra_peer_add(7, &lo, 40003);  // the own user id: ignored
  ubra_peer_add(22, &lo, 0);     // no port: ignored
  for (int i = 0; i < 7; i++) {
    ubra_relay_pump();
    net_clock_advance_ms(200);
  }
  EXPECT_EQ(sent_of(2, kPortA), 5u);
  EXPECT_EQ(sent_of(2, kPortB), 5u);
  EXPECT_EQ(sent_of(2), 10u);
  // B answers directly within the time.
  uint8_t direct[4] = {1, 2, 3, 4};
  uint32_t len = 4, addr = lo;
  uint16_t port = kPortB;
  EXPECT_EQ(ubra_filter_datagram(direct, &len, &addr, &port), 0);
  net_clock_advance_ms(3000 - 1400);  // the first probe was 3000 ms ago
  ubra_relay_pump();
  EXPECT_EQ(ubra_send_relayed("x", 1, &lo, kPortA), 0);
  net_clock_advance_ms(1);
  testing::internal::CaptureStdout();
  ubra_relay_pump();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ubra_send_relayed("data", 4, &lo, kPortA), offered ? 1 : 0);
  EXPECT_EQ(ubra_send_relayed("data", 4, &lo, kPortB), 0);
  EXPECT_EQ(out.find("nothing direct from 127.0.0.1:40001") != std::string::npos, offered) << out;
  if (offered) {
    std::lock_guard<std::mutex> lk(g_sent_lock);
    auto& d = g_sent.back();
    EXPECT_EQ(d.port, peer.port());
    std::vector<uint8_t> want{'U', 'B', 'R', 'A', 3, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, kUserA, 'd', 'a', 't', 'a'};
    EXPECT_EQ(d.bytes, want);
  }
}

INSTANTIATE_TEST_SUITE_P(P2p, SilentPeer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "offered" : "not_offered"; });

TEST_F(P2p, readding_a_peer_restarts_probes_or_forgets_the_datagram_route) {
  connect();
  ubra_set_datagram_sender(capture_sender);
  uint32_t lo = kTwLoopback;
  ubra_peer_add(kUserA, &lo, kPortA);
  for (int i = 0; i < 20; i++) {
    ubra_relay_pump();
    net_clock_advance_ms(200);
  }
  ASSERT_EQ(ubra_send_relayed("x", 1, &lo, kPortA), 1);
  peer.send(tw_relay_push(0xA7, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kUserA, 1}));
  ASSERT_TRUE(tw_pump_until([&] { return ubra_open_stream(&lo, kPortA) != -2; }));
  // Same address after the probes ran out: five more, still relayed.
  ubra_peer_add(kUserA, &lo, kPortA);
  for (int i = 0; i < 7; i++) {
    ubra_relay_pump();
    net_clock_advance_ms(200);
  }
  EXPECT_EQ(sent_of(2, kPortA), 10u);
  EXPECT_EQ(ubra_send_relayed("x", 1, &lo, kPortA), 1);
  // A new port: datagrams go direct again, streams stay relayed.
  ubra_peer_add(kUserA, &lo, kPortB);
  EXPECT_EQ(ubra_send_relayed("x", 1, &lo, kPortB), 0);
  EXPECT_EQ(ubra_send_relayed("x", 1, &lo, kPortA), 0);
  EXPECT_NE(ubra_open_stream(&lo, kPortB), -2);
}

TEST_F(P2p, a_relayed_datagram_arrives_as_from_the_peer_itself) {
  connect();
  uint32_t lo = kTwLoopback, far = 0x0A0B0C0D;
  ubra_peer_add(kUserA, &far, kPortA);
  auto d = incoming_data(kUserA, "game bytes");
  uint32_t len = uint32_t(d.size()), addr = lo;
  uint16_t port = peer.port();
  ASSERT_EQ(ubra_filter_datagram(d.data(), &len, &addr, &port), 0);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d.data()), len), "game bytes");
  EXPECT_EQ(addr, far);
  EXPECT_EQ(port, kPortA);
  auto unknown = incoming_data(99, "who");
  len = uint32_t(unknown.size());
  EXPECT_EQ(ubra_filter_datagram(unknown.data(), &len, &addr, &port), 1);
  // The same datagram from anywhere but the relay server is dropped, not believed.
  for (uint16_t from_port : {uint16_t(peer.port() + 1), kPortA}) {
    auto forged = incoming_data(kUserA, "forged");
    len = uint32_t(forged.size());
    addr = lo;
    port = from_port;
    EXPECT_EQ(ubra_filter_datagram(forged.data(), &len, &addr, &port), 1) << from_port;
    EXPECT_EQ(port, from_port);
  }
  addr = lo;
  port = peer.port();
  // Probes and short magic datagrams are the relay's; other bytes the game's.
  std::vector<uint8_t> probe{'U', 'B', 'R', 'A', 2, 0, 0, 0, kUserA};
  len = uint32_t(probe.size());
  EXPECT_EQ(ubra_filter_datagram(probe.data(), &len, &addr, &port), 1);
  std::vector<uint8_t> plain{'U', 'B', 'R'};
  len = 3;
  EXPECT_EQ(ubra_filter_datagram(plain.data(), &len, &addr, &port), 0);
}

TEST_F(P2p, relayed_streams_open_and_are_taken_as_byte_streams_after_0x96) {
  connect();
  uint32_t lo = kTwLoopback;
  ubra_peer_add(kUserA, &lo, kPortA);
  EXPECT_EQ(ubra_open_stream(&lo, kPortA), -2);  // not relayed yet
  testing::internal::CaptureStdout();
  peer.send(tw_relay_push(0xA7, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kUserA, 1}));
  ASSERT_TRUE(tw_pump_until([&] { return ubra_open_stream(&lo, kPortA) >= 0; }));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ubra] streams to user 20 go through the relay"), std::string::npos) << out;
  EXPECT_NE(out.find("[ubra] stream to 127.0.0.1:40001 through the relay: open"), std::string::npos) << out;
  int far = peer.take_stream();
  ASSERT_GE(far, 0);
  auto frames = peer.frames();
  const tw_relay_frame& f = frames.back();
  EXPECT_EQ(f.type, 48);
  EXPECT_EQ(f.seq, 1u);
  EXPECT_EQ(f.payload, (std::vector<uint8_t>{0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, kUserA, kPortA >> 8, kPortA & 255}));
  host_net_close(far);

  // An offered stream: taken with type 49 and handed to the acceptor with the caller's address.
  static std::atomic<int> accepted{-1};
  static uint16_t accepted_port = 0;
  ubra_set_stream_acceptor([](int s, const uint32_t*, uint16_t port) {
    accepted_port = port;
    accepted = s;
  });
  peer.send(tw_relay_push(0xA6, {0, 0, 0, 77, 0, 0, 0, kUserA, 0, 0}));
  ASSERT_TRUE(tw_pump_until([] { return accepted.load() >= 0; }));
  EXPECT_EQ(accepted_port, kPortA);
  frames = peer.frames();
  EXPECT_EQ(frames.back().type, 49);
  EXPECT_EQ(frames.back().payload, (std::vector<uint8_t>{0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 77}));
  far = peer.take_stream();
  ASSERT_GE(far, 0);
  EXPECT_TRUE(tw_stream_carries(far, accepted, "relayed"));
  host_net_close(accepted);
  host_net_close(far);

  // A refused stream: -1.
  peer.set_stream_script([](const tw_relay_frame&) { return tw_relay_push(0x8F, {0, 0, 0, 1}); });
  EXPECT_EQ(ubra_open_stream(&lo, kPortA), -1);
}

// The socket library's P2P sockets over the relay: datagrams, and streams both ways.
struct P2pSockets : P2p {
  static constexpr uint32_t kBuf = 0x30000000, kSa = 0x30020000, kLen = 0x30020080;
  void SetUp() override { tw_test_guest_space(); }
  void TearDown() override { net(sys_net_finalize_network); }
};

TEST_F(P2pSockets, datagrams_of_a_silent_peer_go_through_the_relay_both_ways) {
  connect();
  uint64_t p = net(sys_net_bnet_socket, 2, 6, 0);
  put_sockaddr(kSa, 0, 3658, 1);
  ASSERT_EQ(net(sys_net_bnet_bind, p, kSa), 0u);
  uint16_t p2p = uint16_t(ubra_p2p_port());
  uint32_t lo = kTwLoopback;
  ubra_peer_add(kUserA, &lo, kPortA);
  ubra_relay_pump();
  ASSERT_TRUE(peer.wait_datagrams(1));
  EXPECT_EQ(peer.datagrams()[0].port, p2p);  // the hello left from the P2P socket
  EXPECT_EQ(peer.datagrams()[0].bytes[4], 1);
  for (int i = 0; i < 6; i++) {
    net_clock_advance_ms(700);
    ubra_relay_pump();
  }
  guest_write_bytes(kBuf, "to A", 4);
  put_sockaddr(kSa, lo, kPortA);
  ASSERT_EQ(net(sys_net_bnet_sendto, p, kBuf, 4, 0, kSa), 4u);
  ASSERT_TRUE(tw_wait_until([&] {
    for (auto& d : peer.datagrams())
      if (d.bytes.size() == 21 && d.bytes[4] == 3) return true;
    return false;
  }, 5000));
  // From the server: a seen-at (consumed), then A's relayed datagram.
  peer.send_datagram(seen_at(lo, p2p), lo, p2p);
  peer.send_datagram(incoming_data(kUserA, "from A"), lo, p2p);
  guest_fill(kBuf, 0, 64);
  ASSERT_EQ(net(sys_net_bnet_recvfrom, p, kBuf, 64, 0, kSa, kLen), 6u);
  EXPECT_EQ(guest_read_string(kBuf, 64), "from A");
  EXPECT_EQ(guest_read16(kSa + 2), kPortA);
  EXPECT_EQ(guest_read16(kSa + 8), 1);  // the row's virtual port
  // A second P2P datagram socket cannot take the P2P port while the first holds it.
  uint64_t second = net(sys_net_bnet_socket, 2, 6, 0);
  put_sockaddr(kSa, 0, 3658, 2);
  EXPECT_EQ(net(sys_net_bnet_bind, second, kSa), sys_net_error(48));
  // Closing the socket removes the relay's datagram path: no more hellos.
  ASSERT_EQ(net(sys_net_bnet_close, p), 0u);
  size_t before = peer.datagrams().size();
  net_clock_advance_ms(30000);
  ubra_relay_pump();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(peer.datagrams().size(), before);
  // The next one bound takes the path over: a hello at once.
  uint64_t next = net(sys_net_bnet_socket, 2, 6, 0);
  ASSERT_EQ(net(sys_net_bnet_bind, next, kSa), 0u);
  ubra_relay_pump();
  ASSERT_TRUE(peer.wait_datagrams(before + 1));
  EXPECT_EQ(peer.datagrams()[before].bytes[4], 1);
  EXPECT_EQ(peer.datagrams()[before].port, p2p);
}

TEST_F(P2pSockets, p2p_streams_connect_and_accept_through_the_relay) {
  connect();
  uint32_t lo = kTwLoopback;
  ubra_peer_add(kUserA, &lo, kPortA);
  peer.send(tw_relay_push(0xA7, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kUserA, 1}));
  ASSERT_TRUE(tw_pump_until([&] { return ubra_open_stream(&lo, kPortA) != -2; }));
  host_net_close(peer.take_stream());
  uint64_t c = net(sys_net_bnet_socket, 2, 10, 0);
  put_sockaddr(kSa, lo, 9999, kPortA);  // the virtual port is the destination
  ASSERT_EQ(net(sys_net_bnet_connect, c, kSa), 0u);
  int far = peer.take_stream();
  ASSERT_GE(far, 0);
  EXPECT_EQ(peer.frames().back().payload[13], kPortA & 255);
  ASSERT_EQ(host_net_send(far, "stream!", 7), 7);
  ASSERT_EQ(net(sys_net_bnet_recv, c, kBuf, 7, 0x40), 7u);
  EXPECT_EQ(guest_read_string(kBuf, 7), "stream!");
  host_net_close(far);

  // A listening P2P stream socket takes an offered stream in accept.
  uint64_t l = net(sys_net_bnet_socket, 2, 10, 0);
  put_sockaddr(kSa, 0, 3658, 2);
  ASSERT_EQ(net(sys_net_bnet_bind, l, kSa), 0u);
  ASSERT_EQ(net(sys_net_bnet_listen, l, 4), 0u);
  peer.send(tw_relay_push(0xA6, {0, 0, 0, 5, 0, 0, 0, kUserA, 0, 0}));
  std::atomic<uint64_t> got{0};
  std::thread acceptor([&] { got = net(sys_net_bnet_accept, l, kSa, kLen); });
  ASSERT_TRUE(tw_pump_until([&] { return got.load() != 0; }));
  acceptor.join();
  ASSERT_GE(got.load(), 1u);
  ASSERT_LE(got.load(), 127u);
  EXPECT_EQ(guest_read16(kSa + 2), kPortA);
  far = peer.take_stream();
  ASSERT_GE(far, 0);
  ASSERT_EQ(host_net_send(far, "back", 4), 4);
  ASSERT_EQ(net(sys_net_bnet_recv, got.load(), kBuf, 4, 0x40), 4u);
  EXPECT_EQ(guest_read_string(kBuf, 4), "back");
  host_net_close(far);
  // A refused relayed stream is "connection refused".
  peer.set_stream_script([](const tw_relay_frame&) { return tw_relay_push(0x8F, {0, 0, 0, 1}); });
  uint64_t c2 = net(sys_net_bnet_socket, 2, 10, 0);
  put_sockaddr(kSa, lo, kPortA);
  EXPECT_EQ(net(sys_net_bnet_connect, c2, kSa), sys_net_error(61));
}

TEST_F(P2pSockets, a_relayed_connect_wakes_a_call_blocked_in_the_socket_it_replaces) {
  connect();
  uint32_t lo = kTwLoopback;
  ubra_peer_add(kUserA, &lo, kPortA);
  peer.send(tw_relay_push(0xA7, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kUserA, 1}));
  ASSERT_TRUE(tw_pump_until([&] { return ubra_open_stream(&lo, kPortA) != -2; }));
  host_net_close(peer.take_stream());
  frozen_net_clock frozen;  // the holder below waits for its relay until the case moves the clock
  static std::atomic<int> takes{0};
  // The first take meets a relay that goes silent after the header; the rest are answered.
  peer.set_stream_script([](const tw_relay_frame& f) { return takes++ == 0 ? header_only(f) : tw_relay_push(0x96, {}); });
  // The replaced socket stays open while any call holds the row, so that its number
  // is not reused under that call, and is closed once the last one returns, whether
  // the row stays open or the guest closed it meanwhile.
  for (bool guest_closes : {false, true}) {
    SCOPED_TRACE(guest_closes ? "the guest closes the row" : "the row stays open");
    // A listener whose queue is full: a connect to it waits in the host socket.
    uint16_t full_port;
    int filler;
    int full = tw_full_listener(&full_port, &filler);
    ASSERT_GE(full, 0);
    uint64_t c = net(sys_net_bnet_socket, 2, 10, 0);
    static constexpr uint32_t kSaBlocked = kSa + 0x40;
    put_sockaddr(kSaBlocked, lo, full_port);
    put_sockaddr(kSa, lo, kPortA);
    std::atomic<bool> returned{false};
    std::thread blocked([&] {
      net(sys_net_bnet_connect, c, kSaBlocked);
      returned = true;
    });
    unsigned long replaced = 0;
    tw_wait_until([&] { return (replaced = tw_connect_under_way_inode(full_port)) != 0; }, 5000);
    bool returned_early = returned.load();
    // A second call holds the row past the swap: a relayed connect whose relay is silent.
    takes = 0;
    size_t frames_before = peer.frames().size();
    std::thread holder([&] { net(sys_net_bnet_connect, c, kSa); });
    bool held = tw_wait_until([&] { return peer.frames().size() > frames_before; }, 5000);
    bool swapped = net(sys_net_bnet_connect, c, kSa) == 0;
    bool woken = tw_wait_until([&] { return returned.load(); }, 5000);
    host_net_close(full);  // frees the blocked connect in any case
    blocked.join();
    host_net_close(filler);
    bool open_while_held = tw_socket_open(replaced);
    bool closed_by_guest = guest_closes && net(sys_net_bnet_close, c) == 0;
    bool open_after_guest_close = tw_socket_open(replaced);
    net_clock_advance_ms(12000);  // the holder's relay limit passes
    holder.join();
    bool closed_after = tw_wait_until([&] { return !tw_socket_open(replaced); }, 5000);
    ASSERT_NE(replaced, 0u);
    EXPECT_FALSE(returned_early);
    EXPECT_TRUE(held);
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(woken);
    EXPECT_TRUE(open_while_held);
    EXPECT_EQ(closed_by_guest, guest_closes);
    EXPECT_TRUE(open_after_guest_close);
    EXPECT_TRUE(closed_after);
    // The holder's far end, then the swap's.
    host_net_close(peer.take_stream());
    int far = peer.take_stream();
    ASSERT_GE(far, 0);
    if (!guest_closes) {
      // The row runs on the relayed stream.
      ASSERT_EQ(host_net_send(far, "swap", 4), 4);
      ASSERT_EQ(net(sys_net_bnet_recv, c, kBuf, 4, 0x40), 4u);
      EXPECT_EQ(guest_read_string(kBuf, 4), "swap");
      EXPECT_EQ(net(sys_net_bnet_close, c), 0u);
    }
    host_net_close(far);
  }
}

namespace {

// Advances the net clock in 1000 ms steps while alive, so that the waits on it pass.
struct clock_runner {
  std::atomic<bool> stop{false};
  std::thread t{[this] {
    while (!stop) {
      net_clock_advance_ms(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }};
  ~clock_runner() {
    stop = true;
    t.join();
  }
};
}  // namespace

TEST_F(P2p, a_stream_reply_that_stops_after_its_header_fails_within_the_one_limit) {
  connect();
  uint32_t lo = kTwLoopback;
  ubra_peer_add(kUserA, &lo, kPortA);
  peer.send(tw_relay_push(0xA7, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kUserA, 1}));
  ASSERT_TRUE(tw_pump_until([&] { return ubra_open_stream(&lo, kPortA) != -2; }));
  host_net_close(peer.take_stream());
  peer.set_stream_script(header_only);
  int s;
  {
    clock_runner clock;
    s = ubra_open_stream(&lo, kPortA);
  }
  EXPECT_EQ(s, -1);
}

namespace {
// Pumps as the game does, each timed and what it printed kept. A pump that waits on
// the relay is freed, once past the bound, by moving the net clock on, so that such
// a pump fails the case instead of holding it.
struct timed_pumps {
  static constexpr double kBoundMs = 500;  // far below an offer's 5000 ms, far above a pump
  std::string out;
  double longest_ms = 0;
  std::atomic<int64_t> running_since{0};  // steady-clock ms of the pump under way, 0 none
  std::atomic<bool> stop{false};
  static int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 1;
  }
  std::thread rescuer{[this] {
    while (!stop) {
      int64_t t = running_since.load();
      if (t && steady_ms() - t > kBoundMs) net_clock_advance_ms(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }};
  ~timed_pumps() {
    stop = true;
    rescuer.join();
  }
  void pump() {
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    running_since = steady_ms();
    ubra_relay_pump();
    running_since = 0;
    longest_ms = std::max(longest_ms, tw_ms_since(t0));
    out += testing::internal::GetCapturedStdout();
  }
  template <class Pred>
  bool until(Pred&& pred, int ms = 10000) {
    return tw_wait_until([&] {
      pump();
      return pred();
    }, ms);
  }
  size_t lines(uint32_t user, const char* outcome) const {
    return tw_count_of(out, "[ubra] stream from user " + std::to_string(user) + " through the relay: " + outcome);
  }
};

std::vector<uint8_t> offer(uint8_t stream, uint8_t caller) {
  return tw_relay_push(0xA6, {0, 0, 0, stream, 0, 0, 0, caller, 0, 0});
}
// The relay has seen the take (49) of this stream.
bool relay_saw_take(tw_relay_peer& peer, uint8_t stream) {
  for (const tw_relay_frame& f : peer.frames())
    if (f.type == 49 && f.payload.size() >= 12 && f.payload[11] == stream) return true;
  return false;
}

std::mutex g_accepted_lock;
std::vector<std::pair<int, uint16_t>> g_accepted;  // socket, port
void record_accepted(int s, const uint32_t*, uint16_t port) {
  std::lock_guard<std::mutex> lk(g_accepted_lock);
  g_accepted.push_back({s, port});
}
size_t accepted_count() {
  std::lock_guard<std::mutex> lk(g_accepted_lock);
  return g_accepted.size();
}

}  // namespace

TEST_F(P2p, stream_offers_are_taken_beside_the_pump_and_handed_on_by_a_later_one) {
  connect();
  uint32_t lo = kTwLoopback;
  ubra_peer_add(kUserA, &lo, kPortA);
  // Streams 1-3 meet a relay that goes silent after the header; stream 4 is answered.
  peer.set_stream_script([](const tw_relay_frame& f) {
    return f.payload.size() >= 12 && f.payload[11] == 4 ? tw_relay_push(0x96, {}) : header_only(f);
  });
  ubra_set_stream_acceptor(record_accepted);
  frozen_net_clock frozen;  // only the case moves it: the limits pass when it says
  const uint8_t callers[] = {31, 32, 33, kUserA};
  for (uint8_t n = 1; n <= 4; n++) peer.send(offer(n, callers[n - 1]));
  timed_pumps pumps;
  ASSERT_TRUE(pumps.until([&] { return relay_saw_take(peer, 1); }));
  // While the relay is silent and the limit has not passed, nothing is decided, and
  // the later offers wait their turn.
  for (int i = 0; i < 20; i++) {
    pumps.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(relay_saw_take(peer, 2));
  EXPECT_EQ(tw_count_of(pumps.out, "through the relay: "), 0u) << pumps.out;
  // Each silent offer fails once its 5000 ms have passed, and the next is taken.
  for (uint8_t n = 1; n <= 3; n++) {
    net_clock_advance_ms(5000);
    ASSERT_TRUE(pumps.until([&] { return pumps.lines(callers[n - 1], "failed") == 1 && relay_saw_take(peer, n + 1); }))
        << int(n) << "\n" << pumps.out;
  }
  ASSERT_TRUE(pumps.until([] { return accepted_count() == 1; })) << pumps.out;
  tw_expect_in_order(pumps.out, {"[ubra] stream from user 31 through the relay: failed",
                                 "[ubra] stream from user 32 through the relay: failed",
                                 "[ubra] stream from user 33 through the relay: failed",
                                 "[ubra] stream from user 20 through the relay: open"});
  EXPECT_EQ(tw_count_of(pumps.out, "through the relay: "), 4u) << pumps.out;
  EXPECT_LT(pumps.longest_ms, timed_pumps::kBoundMs);
  // The stream handed on is the answered one: the far end of stream 4 reaches it.
  int accepted = g_accepted[0].first;
  EXPECT_EQ(g_accepted[0].second, kPortA);
  int far = -1;
  for (int k = 0; k < 4; k++) {
    if (far >= 0) host_net_close(far);
    far = peer.take_stream();
  }
  ASSERT_GE(far, 0);
  EXPECT_TRUE(tw_stream_carries(far, accepted, "answered"));
  host_net_close(accepted);
  host_net_close(far);
}

TEST_F(P2p, stream_offers_past_those_in_flight_fail_at_once) {
  connect();
  peer.set_stream_script(header_only);
  ubra_set_stream_acceptor(record_accepted);
  frozen_net_clock frozen;  // those in flight stay undecided until the case moves it
  constexpr int kOffers = kUbraOffersInFlight + 2;
  for (int n = 1; n <= kOffers; n++) peer.send(offer(uint8_t(n), uint8_t(40 + n)));
  timed_pumps pumps;
  ASSERT_TRUE(pumps.until([&] { return tw_count_of(pumps.out, ": failed") == 2; })) << pumps.out;
  for (int n = 1; n <= kOffers; n++)
    EXPECT_EQ(pumps.lines(40 + n, "failed"), n > kUbraOffersInFlight ? 1u : 0u) << n << "\n" << pumps.out;
  // Once those in flight are decided the table takes offers again.
  ASSERT_TRUE(pumps.until([&] {
    net_clock_advance_ms(1000);
    return tw_count_of(pumps.out, ": failed") == size_t(kOffers);
  })) << pumps.out;
  peer.set_stream_script([](const tw_relay_frame&) { return tw_relay_push(0x96, {}); });
  peer.send(offer(9, 49));
  ASSERT_TRUE(pumps.until([] { return accepted_count() == 1; })) << pumps.out;
  EXPECT_EQ(pumps.lines(49, "open"), 1u) << pumps.out;
  EXPECT_LT(pumps.longest_ms, timed_pumps::kBoundMs);
  host_net_close(g_accepted[0].first);
}

TEST_F(P2p, the_offer_worker_comes_to_rest_at_the_end_also_in_a_silent_accept) {
  connect();
  peer.set_stream_script(header_only);
  ubra_set_stream_acceptor(record_accepted);
  frozen_net_clock frozen;  // the silent accept would never end by itself
  peer.send(offer(1, 31));
  timed_pumps pumps;
  ASSERT_TRUE(pumps.until([&] { return relay_saw_take(peer, 1); }));
  int far = peer.take_stream();
  ASSERT_GE(far, 0);
  EXPECT_TRUE(process_exit_stop_all());
  // It gave the accept up (the relay's end sees it close) and takes no further offer.
  uint8_t b;
  bool closed = host_net_wait(far, kHostPollIn, 10000) && host_net_recv(far, &b, 1, 0) == 0;
  host_net_close(far);
  EXPECT_TRUE(closed);
  peer.send(offer(2, 32));
  for (int i = 0; i < 20; i++) {
    pumps.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(relay_saw_take(peer, 2));
}
