// tools/ubra_relay.py against the relay client and a second, hand-driven player.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "host/net.h"
#include "host/time.h"
#include "net/net_services.h"
#include "net/sys_net.h"
#include "tests/net/net_test_util.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/relay_tool.h"

namespace {

// A player driven by hand: its own login connection and UDP socket.
struct hand_player {
  int tcp = -1, udp = -1;
  uint32_t user = 0, connection = 0;
  ~hand_player() {
    host_net_close(tcp);
    host_net_close(udp);
  }
  // Logs in; answers the reply type (0x81 or 0x8F) and keeps the ids.
  int login(uint16_t port, const char* id) {
    tcp = host_net_socket(1, 0);
    if (host_net_connect_limit(tcp, kTwLoopback, port, 5000) != 0) return -1;
    std::vector<uint8_t> p(30, 0);
    std::memcpy(p.data(), "NPWR12345_00", 12);
    std::memcpy(p.data() + 12, id, std::strlen(id));
    auto f = tw_relay_reply(1, 1, p);
    host_net_send(tcp, f.data(), f.size());
    uint8_t r[64];
    if (!host_net_wait(tcp, kHostPollIn, 5000)) return -1;
    int64_t n = host_net_recv(tcp, r, 7, kHostNetWaitAll);
    if (n != 7) return -1;
    size_t body = size_t(r[1] << 8 | r[2]) - 4;
    if (host_net_recv(tcp, r + 7, body, kHostNetWaitAll) != int64_t(body)) return -1;
    if (r[0] == 0x81) {
      user = tw_be32(r + 7);
      connection = tw_be32(r + 15);
    }
    udp = host_net_socket(2, 0);
    host_net_bind(udp, kTwLoopback, 0);
    return r[0];
  }
  // Sends one request frame.
  void request(uint8_t type, uint32_t seq, const std::vector<uint8_t>& payload) {
    auto f = tw_relay_reply(type, seq, payload);
    host_net_send(tcp, f.data(), f.size());
  }
  // The next frame {type, payload past the sequence number for replies}; type 0 on a time-out.
  std::pair<uint8_t, std::vector<uint8_t>> next() {
    uint8_t h[3];
    if (!host_net_wait(tcp, kHostPollIn, 5000) || host_net_recv(tcp, h, 3, kHostNetWaitAll) != 3) return {};
    std::vector<uint8_t> body(size_t(h[1] << 8 | h[2]));
    if (!body.empty() && host_net_recv(tcp, body.data(), body.size(), kHostNetWaitAll) != int64_t(body.size()))
      return {};
    if (h[0] < 0xA0 || h[0] > 0xAF) body.erase(body.begin(), body.begin() + 4);
    return {h[0], body};
  }
  uint16_t udp_port() const {
    uint16_t p = 0;
    host_net_sockname(udp, nullptr, &p);
    return p;
  }
};

}  // namespace

TEST(UbraRelayTool, logs_players_in_and_relays_their_datagrams) {
  if (std::system("python3 -c 'import socket' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  tw_test_guest_space();
  uint16_t port = 0;
  FILE* tool = tw_start_relay_tool("--relay-streams", &port);
  ASSERT_NE(tool, nullptr);

  hand_player other;
  ASSERT_EQ(other.login(port, "Other"), 0x81);
  hand_player twin;
  EXPECT_EQ(twin.login(port, "Other"), 0x8F);  // the id is taken

  tw_net_online_env("127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(ubra_ensure_connected("NPWR12345_00"), 0);
  uint64_t p = net(sys_net_bnet_socket, 2, 6, 0);
  constexpr uint32_t kSa = 0x30020000, kBuf = 0x30000000, kLen = 0x30020080;
  put_sockaddr(kSa, 0, 3658, 1);
  ASSERT_EQ(net(sys_net_bnet_bind, p, kSa), 0u);
  // The hello is answered with a seen-at, which the socket consumes.
  std::string seen;
  for (int i = 0; i < 1000 && seen.find("P2P socket seen at 127.0.0.1") == std::string::npos; i++) {
    testing::internal::CaptureStdout();
    ubra_relay_pump();
    net(sys_net_bnet_recvfrom, p, kBuf, 64, 0x80, 0, 0);
    seen += testing::internal::GetCapturedStdout();
    host_sleep_ms(5);
  }
  ASSERT_NE(seen.find("P2P socket seen at 127.0.0.1"), std::string::npos) << seen;

  // The other player's hello, then a datagram relayed to us.
  std::vector<uint8_t> hello(kUbraHelloSize);
  ubra_build_hello(hello.data(), other.user, other.connection, kTwLoopback);
  host_net_sendto(other.udp, hello.data(), hello.size(), kTwLoopback, port);
  ASSERT_TRUE(host_net_wait(other.udp, kHostPollIn, 5000));  // its seen-at
  uint8_t tmp[64];
  host_net_recv(other.udp, tmp, sizeof tmp, 0);
  uint32_t lo = kTwLoopback;
  ubra_peer_add(other.user, &lo, other.udp_port());
  std::vector<uint8_t> data(kUbraDataHeader + 5);
  ubra_wrap_data(data.data(), other.user, other.connection, 2, "hello", 5);
  host_net_sendto(other.udp, data.data(), data.size(), kTwLoopback, port);
  uint64_t n = 0;
  ASSERT_TRUE(tw_wait_until([&] { return (n = net(sys_net_bnet_recvfrom, p, kBuf, 64, 0x80, kSa, kLen)) == 5u; },
                            10000));
  EXPECT_EQ(guest_read_string(kBuf, 5), "hello");
  EXPECT_EQ(guest_read16(kSa + 2), other.udp_port());
  // A datagram under a wrong connection id is not relayed.
  ubra_wrap_data(data.data(), other.user, other.connection + 1, 2, "forge", 5);
  host_net_sendto(other.udp, data.data(), data.size(), kTwLoopback, port);
  ubra_wrap_data(data.data(), other.user, other.connection, 2, "after", 5);
  host_net_sendto(other.udp, data.data(), data.size(), kTwLoopback, port);
  ASSERT_TRUE(tw_wait_until([&] { return net(sys_net_bnet_recvfrom, p, kBuf, 64, 0x80, kSa, kLen) == 5u; }, 10000));
  EXPECT_EQ(guest_read_string(kBuf, 5), "after");

  // A relayed stream to the other player: the tool offers it (0xA6), the other takes
  // it (49), and bytes then flow between the two ends.
  int taken = -1;
  std::thread other_side([&] {
    uint8_t h[64];
    // The tool's route push (0xA7) may come first: read frames until the offer.
    for (int i = 0; i < 4; i++) {
      if (!host_net_wait(other.tcp, kHostPollIn, 10000) || host_net_recv(other.tcp, h, 3, kHostNetWaitAll) != 3) return;
      size_t len = size_t(h[1] << 8 | h[2]);
      if (len > 60 || host_net_recv(other.tcp, h + 3, len, kHostNetWaitAll) != int64_t(len)) return;
      if (h[0] != 0xA6) continue;
      int s = host_net_socket(1, 0);
      if (host_net_connect_limit(s, kTwLoopback, port, 5000) != 0) return;
      std::vector<uint8_t> p;
      tw_put_be32(p, other.user);
      tw_put_be32(p, other.connection);
      p.insert(p.end(), h + 3, h + 7);  // the stream number
      auto f = tw_relay_reply(49, 1, p);
      host_net_send(s, f.data(), f.size());
      uint8_t ready[16];
      if (!host_net_wait(s, kHostPollIn, 10000) || host_net_recv(s, ready, 3, kHostNetWaitAll) != 3) return;
      size_t body = size_t(ready[1] << 8 | ready[2]);
      if (ready[0] == 0x96 && body <= 13 && host_net_recv(s, ready + 3, body, kHostNetWaitAll) == int64_t(body))
        taken = s;
      return;
    }
  });
  int mine = -2;
  ASSERT_TRUE(tw_pump_until([&] { return (mine = ubra_open_stream(&lo, other.udp_port())) != -2; }, 10000));
  other_side.join();
  ASSERT_GE(mine, 0);
  ASSERT_GE(taken, 0);
  EXPECT_TRUE(tw_stream_carries(mine, taken, "via relay"));
  host_net_close(mine);
  host_net_close(taken);
  net(sys_net_finalize_network);
  pclose(tool);
}

// Scores recorded through the score library land on the tool's board, ranked.
TEST(UbraRelayTool, keeps_score_boards_ranked_by_score) {
  if (std::system("python3 -c 'import socket' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  tw_test_guest_space();
  uint16_t port = 0;
  FILE* tool = tw_start_relay_tool("", &port);
  ASSERT_NE(tool, nullptr);
  tw_net_online_env("127.0.0.1:" + std::to_string(port), "Tester_1");
  hle_tables_reset();
  ppu_hle_register_all();
  npscore_register_ranking();
  constexpr uint32_t kComm = 0x30030000, kRank = 0x30030040, kRanks = 0x30040000, kTotal = 0x30030080,
                     kIds = 0x30050000, kStack = 0x30080000;
  auto call = [](const char* name, std::initializer_list<uint64_t> a) { return tw_test_hle_call(name, a, kStack); };
  call("sceNpInit", {0, 0});
  ASSERT_EQ(call("sceNpScoreInit", {}), 0u);
  guest_fill(kComm, 0, 16);
  guest_write_bytes(kComm, "NPWR12345", 9);
  uint64_t title = call("sceNpScoreCreateTitleCtx", {kComm, 0, 0});
  ASSERT_TRUE(ubra_is_connected());
  uint64_t t = call("sceNpScoreCreateTransactionCtx", {title});
  EXPECT_EQ(call("sceNpScoreRecordScore", {t, 3, 1234, 0, 0, kRank}), 0u);
  EXPECT_EQ(guest_read32(kRank), 1u);
  EXPECT_EQ(call("sceNpScoreRecordScore", {t, 3, 5000, 0, 0, kRank}), 0u);
  EXPECT_EQ(guest_read32(kRank), 1u);  // the higher score goes first
  EXPECT_EQ(call("sceNpScoreRecordScore", {t, 3, 10, 0, 0, kRank}), 0u);
  EXPECT_EQ(guest_read32(kRank), 3u);

  for (int i = 0; i < 4; i++) guest_write64(kStack + 0x70 + 8 * i, 0);
  guest_write64(kStack + 0x78, 2);  // array size
  guest_write64(kStack + 0x88, kTotal);
  EXPECT_EQ(call("sceNpScoreGetRankingByRange", {t, 3, 2, kRanks, 0, 0, 0, 0}), 2u);
  EXPECT_EQ(guest_read32(kTotal), 3u);
  EXPECT_EQ(guest_read32(kRanks + 92), 2u);
  EXPECT_EQ(guest_read64(kRanks + 104), 1234u);
  EXPECT_EQ(guest_read32(kRanks + 128 + 92), 3u);
  EXPECT_EQ(guest_read64(kRanks + 128 + 104), 10u);
  EXPECT_GT(guest_read64(kRanks + 120), 62135596800000000ull);  // a record date

  guest_fill(kIds, 0, 72);
  guest_write_bytes(kIds, "Tester_1", 8);
  guest_write_bytes(kIds + 36, "Nobody", 6);
  for (int i = 0; i < 5; i++) guest_write64(kStack + 0x70 + 8 * i, 0);
  guest_write64(kStack + 0x80, 2);
  EXPECT_EQ(call("sceNpScoreGetRankingByNpId", {t, 3, kIds, 0, kRanks, 0, 0, 0}), 2u);
  EXPECT_EQ(guest_read32(kRanks), 1u);
  EXPECT_EQ(guest_read32(kRanks + 8 + 92), 1u);
  EXPECT_EQ(guest_read64(kRanks + 8 + 104), 5000u);
  EXPECT_EQ(guest_read32(kRanks + 136), 0u);  // no record: no data
  pclose(tool);
}

// The tool's room rules: ids from 1 in order of arrival, the creator owns the room,
// then the lowest member id; only the owner kicks; a full room refuses a join; the
// other members hear of every change; a search lists every room.
TEST(UbraRelayTool, keeps_rooms_by_its_own_rules) {
  if (std::system("python3 -c 'import socket' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  uint16_t port = 0;
  FILE* tool = tw_start_relay_tool("", &port);
  ASSERT_NE(tool, nullptr);
  hand_player a, b, c;
  ASSERT_EQ(a.login(port, "Alice"), 0x81);
  ASSERT_EQ(b.login(port, "Bob"), 0x81);
  ASSERT_EQ(c.login(port, "Carol"), 0x81);
  const std::vector<uint8_t> room1 = {0, 0, 0, 0, 0, 0, 0, 1};
  auto with = [](std::vector<uint8_t> v, std::initializer_list<uint8_t> more) {
    v.insert(v.end(), more);
    return v;
  };
  // Alice creates a room of two slots with one external attribute.
  a.request(16, 2, {2, 0, 0, 0, 5, 0, 7, 0, 0x4C, 0, 0, 0, 0, 9, 0, 0, 0, 0});
  auto r = a.next();
  ASSERT_EQ(r.first, 0x90);
  EXPECT_EQ(std::vector<uint8_t>(r.second.begin(), r.second.begin() + 17),
            with(room1, {0, 1, 0, 1, 2, 0, 0, 0, 5}));
  ASSERT_GT(r.second.size(), 28u);
  EXPECT_EQ(r.second[28], 1);  // after the attribute blocks: one member, Alice, as member 1
  EXPECT_EQ(r.second[29] << 8 | r.second[30], 1);
  // Bob joins as member 2; Alice hears of it.
  b.request(18, 2, with(room1, {0, 0}));
  r = b.next();
  ASSERT_EQ(r.first, 0x90);
  EXPECT_EQ(std::vector<uint8_t>(r.second.begin() + 8, r.second.begin() + 12), (std::vector<uint8_t>{0, 2, 0, 1}));
  r = a.next();
  ASSERT_EQ(r.first, 0xA1);
  EXPECT_EQ(r.second[8] << 8 | r.second[9], 2);
  // Full: Carol is refused with reason 3. Bob may not kick: reason 2.
  c.request(18, 2, with(room1, {0, 0}));
  r = c.next();
  EXPECT_EQ(r, (std::pair<uint8_t, std::vector<uint8_t>>{0x8F, {0, 0, 0, 3}}));
  b.request(22, 3, with(room1, {0, 1}));
  r = b.next();
  EXPECT_EQ(r, (std::pair<uint8_t, std::vector<uint8_t>>{0x8F, {0, 0, 0, 2}}));
  // Alice leaves: Bob owns the room.
  a.request(19, 3, room1);
  EXPECT_EQ(a.next().first, 0x93);
  r = b.next();
  EXPECT_EQ(r, (std::pair<uint8_t, std::vector<uint8_t>>{0xA2, with(room1, {0, 1, 0, 2})}));
  // Carol's search lists the room with its owner, members, slots and attributes.
  c.request(17, 3, {0, 0, 0, 100});
  r = c.next();
  ASSERT_EQ(r.first, 0x91);
  std::vector<uint8_t> want = {0, 0, 0, 1};
  want = with(want, {0, 0, 0, 0, 0, 0, 0, 1, 'B', 'o', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0,
                     5, 0, 7, 0, 0x4C, 0, 0, 0, 0, 9});
  EXPECT_EQ(r.second, want);
  pclose(tool);
}

// With --cut the tool answers with the payload cut short, for the clients' bad-input paths.
TEST(UbraRelayTool, cuts_its_answers_on_request) {
  if (std::system("python3 -c 'import socket' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  uint16_t port = 0;
  FILE* tool = tw_start_relay_tool("--cut 10", &port);
  ASSERT_NE(tool, nullptr);
  hand_player a;
  ASSERT_EQ(a.login(port, "Alice"), 0x81);
  a.request(16, 2, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  auto r = a.next();
  EXPECT_EQ(r.first, 0x90);
  EXPECT_EQ(r.second, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, 1}));
  pclose(tool);
}

// Answers too long for a frame: a search lists the whole rooms that fit, another
// answer is refused, a push is dropped; the session lives on, and once it ends its
// online id is free again.
TEST(UbraRelayTool, answers_too_long_for_a_frame_leave_the_session_whole) {
  if (std::system("python3 -c 'import socket' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  uint16_t port = 0;
  FILE* tool = tw_start_relay_tool("", &port);
  ASSERT_NE(tool, nullptr);
  hand_player a, b;
  auto carol = std::make_unique<hand_player>();
  ASSERT_EQ(a.login(port, "Alice"), 0x81);
  ASSERT_EQ(b.login(port, "Bob"), 0x81);
  ASSERT_EQ(carol->login(port, "Carol"), 0x81);
  // Two rooms, each with an external attribute block of 40000 bytes: both together
  // pass the 65531 bytes of one answer.
  auto create = [](uint8_t room_tag) {
    std::vector<uint8_t> p{4, 0, 0, 0, room_tag};
    tw_put_be16(p, 40000);
    p.insert(p.end(), 40000, room_tag);
    p.insert(p.end(), {0, 0, 0, 0});  // no internal block, no member attributes
    return p;
  };
  a.request(16, 2, create(1));
  ASSERT_EQ(a.next().first, 0x90);
  b.request(16, 2, create(2));
  ASSERT_EQ(b.next().first, 0x90);
  carol->request(17, 2, {0, 0, 0, 100});
  auto r = carol->next();
  EXPECT_EQ(r.first, 0x91);
  EXPECT_EQ(r.second.size(), 4u + 32 + 40000);
  if (r.second.size() == 4u + 32 + 40000) {
    EXPECT_EQ(r.second[2] << 8 | r.second[3], 1);  // the count says one room
    EXPECT_EQ(r.second[11], 1);                    // the first room, whole
    EXPECT_EQ(r.second.back(), 1);
  }
  // Carol joins Alice's room with member attributes that fill a request: the room
  // answer cannot fit, so the join is refused and leaves her out of the room.
  using reply = std::pair<uint8_t, std::vector<uint8_t>>;
  std::vector<uint8_t> join{0, 0, 0, 0, 0, 0, 0, 1};
  tw_put_be16(join, 65521);
  join.insert(join.end(), 65521, 7);
  carol->request(18, 3, join);
  EXPECT_EQ(carol->next(), (reply{0x8F, {0, 0, 0, 1}}));
  // Carol's session goes on: her next search is answered.
  carol->request(17, 4, {0, 0, 0, 100});
  EXPECT_EQ(carol->next().first, 0x91);
  // She is no member: her room message is refused, and Alice was told of nothing
  // (her own search's answer is the next thing she gets).
  std::vector<uint8_t> msg{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 'h', 'i'};
  carol->request(21, 5, msg);
  EXPECT_EQ(carol->next(), (reply{0x8F, {0, 0, 0, 4}}));
  a.request(17, 3, {0, 0, 0, 100});
  EXPECT_EQ(a.next().first, 0x91);
  // A room whose answer cannot fit is not made: refused, its number not taken, and
  // once the other rooms are left a search lists only the room made after it.
  std::vector<uint8_t> huge{4, 0, 0, 0, 9};
  tw_put_be16(huge, 65520);
  huge.insert(huge.end(), 65520, 9);
  huge.insert(huge.end(), {0, 0, 0, 0});
  carol->request(16, 6, huge);
  EXPECT_EQ(carol->next(), (reply{0x8F, {0, 0, 0, 1}}));
  carol->request(16, 7, {4, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0});
  r = carol->next();
  EXPECT_EQ(r.first, 0x90);
  ASSERT_GE(r.second.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(r.second.begin(), r.second.begin() + 8), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 3}));
  a.request(19, 4, {0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(a.next(), (reply{0x93, {}}));
  b.request(19, 3, {0, 0, 0, 0, 0, 0, 0, 2});
  EXPECT_EQ(b.next(), (reply{0x93, {}}));
  carol->request(17, 8, {0, 0, 0, 100});
  r = carol->next();
  EXPECT_EQ(r.first, 0x91);
  ASSERT_GE(r.second.size(), 12u);
  EXPECT_EQ(r.second[2] << 8 | r.second[3], 1);  // one room
  EXPECT_EQ(r.second[11], 3);                    // the one made after the refusal
  // Carol leaves; her id is free again.
  carol.reset();
  bool again = tw_wait_until([&] {
    hand_player next;
    return next.login(port, "Carol") == 0x81;
  }, 5000);
  EXPECT_TRUE(again);
  pclose(tool);
}

// A fault in a request's handler ends that session alone, with its clean-up: the
// player leaves its room (the other member is told), its id is free again, and the
// tool serves the next login.
TEST(UbraRelayTool, a_fault_in_a_handler_ends_the_session_with_its_clean_up) {
  if (std::system("python3 -c 'import socket' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  uint16_t port = 0;
  FILE* tool = tw_start_relay_tool("--raise-in 21", &port);
  ASSERT_NE(tool, nullptr);
  using reply = std::pair<uint8_t, std::vector<uint8_t>>;
  const std::vector<uint8_t> room1 = {0, 0, 0, 0, 0, 0, 0, 1};
  auto with = [](std::vector<uint8_t> v, std::initializer_list<uint8_t> more) {
    v.insert(v.end(), more);
    return v;
  };
  hand_player a, bob;
  ASSERT_EQ(a.login(port, "Alice"), 0x81);
  ASSERT_EQ(bob.login(port, "Bob"), 0x81);
  a.request(16, 2, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(a.next().first, 0x90);
  bob.request(18, 2, with(room1, {0, 0}));
  ASSERT_EQ(bob.next().first, 0x90);
  ASSERT_EQ(a.next().first, 0xA1);
  // Bob's room message meets the fault: no answer, his connection is closed.
  bob.request(21, 3, with(room1, {0, 0, 0, 2, 'h', 'i'}));
  uint8_t byte;
  EXPECT_TRUE(host_net_wait(bob.tcp, kHostPollIn, 10000) && host_net_recv(bob.tcp, &byte, 1, 0) == 0);
  // He left the room: Alice, its owner still, is told.
  EXPECT_EQ(a.next(), (reply{0xA2, with(room1, {0, 2, 0, 1})}));
  // His id is free again, and the room takes him back as a new member.
  hand_player again;
  ASSERT_EQ(again.login(port, "Bob"), 0x81);
  again.request(18, 2, with(room1, {0, 0}));
  auto r = again.next();
  EXPECT_EQ(r.first, 0x90);
  ASSERT_GE(r.second.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(r.second.begin() + 8, r.second.begin() + 12), (std::vector<uint8_t>{0, 3, 0, 1}));
  EXPECT_EQ(a.next().first, 0xA1);
  pclose(tool);
}
