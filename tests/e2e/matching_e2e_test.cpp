// Two runtime processes meet through tools/ubra_relay.py: one creates a room, the
// other finds it by search and joins; both see each other announced, a room message
// and P2P datagrams cross (directly, or through the relay when the relay reports
// addresses where nobody answers), and the joiner's leave reaches both.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "host/time.h"
#include "net/sys_net.h"
#include "net/ubra.h"
#include "tests/net/net_test_util.h"
#include "tests/net/np_test_util.h"
#include "tests/support/relay_tool.h"

namespace {

constexpr uint32_t kComm = 0x30000000, kCtxOut = 0x30000020, kOpt = 0x30000030, kReqId = 0x30000040,
                   kReq = 0x30000100, kAttr = 0x30000200, kMsg = 0x30000300, kSa = 0x30000400, kSaLen = 0x30000420,
                   kBuf = 0x30000500, kSt = 0x30000600, kData = 0x30100000;
constexpr uint32_t kCtxCb = 0x1000, kRoomCb = 0x1100, kMsgCb = 0x1200, kSigCb = 0x1300, kReqCb = 0x1400;
constexpr int kLimitMs = 30000;

// A player of the pair: its matching context, P2P socket and every callback so far.
struct MatchingE2e : NpFixture {
  uint64_t ctx = 0, sock = 0;
  std::vector<std::vector<uint64_t>> seen;
  void creator();
  void joiner();

  void start(const char* name) {
    setenv("PS3_NET_ONLINE", "1", 1);
    setenv("UBRA_SERVER", std::getenv("TW_E2E_SERVER"), 1);
    setenv("PS3_NP_ONLINE_ID", name, 1);
    setenv("PS3_NP_SIGNALING_DELAY_MS", "0", 1);
    setenv("PS3_NET_P2P_PORT", std::to_string(tw_free_udp_port()).c_str(), 1);
    env_cache_reset();
    g_sysutil_net.relay_pump = ubra_relay_pump;
    // The P2P socket first: its hellos tell the relay where the player is seen.
    sock = net_call(sys_net_bnet_socket, 2, 6, 0);
    put_addr(0, 3658);
    ASSERT_EQ(net_call(sys_net_bnet_bind, sock, kSa), 0u);
    ASSERT_EQ(call("sceNpMatching2Init"), 0u);
    guest_fill(kComm, 0, 16);
    guest_write_bytes(kComm, "NPWR12345", 9);
    ASSERT_EQ(call("sceNpMatching2CreateContext", {0, kComm, 0, kCtxOut}), 0u);
    ctx = guest_read16(kCtxOut);
    call("sceNpMatching2RegisterContextCallback", {ctx, kCtxCb, 0});
    call("sceNpMatching2RegisterRoomEventCallback", {ctx, kRoomCb, 0});
    call("sceNpMatching2RegisterRoomMessageCallback", {ctx, kMsgCb, 0});
    call("sceNpMatching2RegisterSignalingCallback", {ctx, kSigCb, 0});
    guest_write32(kOpt, kReqCb);
    guest_write32(kOpt + 4, 0);
    call("sceNpMatching2SetDefaultRequestOptParam", {ctx, kOpt});
    ASSERT_EQ(call("sceNpMatching2ContextStart", {ctx}), 0u);
    ASSERT_TRUE(until([](const std::vector<uint64_t>& c) { return c[0] == kCtxCb && c[2] == 0x6F02; }));
    // A moment of pumping, so that the relay has seen the hello before the room lists us.
    uint64_t end = host_tick_ms() + 1500;
    while (host_tick_ms() < end) step();
  }
  template <class... A>
  static uint64_t net_call(hle_fn f, A... a) {
    uint64_t v[8] = {uint64_t(a)...};
    return f(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
  }
  static void put_addr(uint32_t addr, uint16_t port) {
    uint8_t sa[16] = {16, 2, uint8_t(port >> 8), uint8_t(port)};
    std::memcpy(sa + 4, &addr, 4);
    sa[9] = 1;  // virtual port 1
    guest_write_bytes(kSa, sa, 16);
  }
  // One pump; a datagram that arrived, if any.
  std::string step() {
    g_np_calls.clear();
    pump();
    seen.insert(seen.end(), g_np_calls.begin(), g_np_calls.end());
    guest_write32(kSaLen, 16);
    uint64_t n = net_call(sys_net_bnet_recvfrom, sock, kBuf, 64, 0x80, kSa, kSaLen);
    host_sleep_ms(2);
    return int64_t(n) > 0 && n <= 64 ? guest_read_string(kBuf, size_t(n)) : "";
  }
  template <class Pred>
  bool until(Pred&& pred) {
    uint64_t end = host_tick_ms() + kLimitMs;
    size_t from = 0;
    while (host_tick_ms() < end) {
      for (; from < seen.size(); from++)
        if (pred(seen[from])) return true;
      step();
    }
    return false;
  }
  // The request callback of the last request (its id in kReqId): its key, or ~0 after
  // a failure.
  uint64_t request(uint64_t event) {
    uint64_t key = ~0ull, id = guest_read32(kReqId);
    bool got = until([&](const std::vector<uint64_t>& c) {
      if (c[0] != kReqCb || c[2] != id || c[3] != event) return false;
      key = c[5] == 0 ? c[4] : ~0ull;
      return true;
    });
    return got ? key : ~0ull;
  }
  bool signal(uint64_t member, uint64_t event) {
    return until([&](const std::vector<uint64_t>& c) { return c[0] == kSigCb && c[3] == member && c[4] == event; });
  }
  bool room_event(uint64_t event) {
    return until([&](const std::vector<uint64_t>& c) { return c[0] == kRoomCb && c[3] == event; });
  }
  // Sends text to addr:port until a datagram comes back; what came back.
  std::string exchange(const std::string& text, uint32_t addr, uint16_t port) {
    uint64_t end = host_tick_ms() + kLimitMs, next = 0;
    while (host_tick_ms() < end) {
      if (host_tick_ms() >= next) {
        tw_test_put_string(kMsg, text);
        put_addr(addr, port);
        net_call(sys_net_bnet_sendto, sock, kMsg, text.size(), 0, kSa, 16);
        next = host_tick_ms() + 300;
      }
      std::string got = step();
      if (!got.empty()) return got;
    }
    return "";
  }
};

void MatchingE2e::creator() {
  MatchingE2e& p = *this;
  p.start("Creator");
  if (HasFatalFailure()) return;
  guest_fill(kReq, 0, 128);
  guest_write32(kReq + 16, 4);
  guest_write16(kAttr, 0x4C);
  guest_write32(kAttr + 4, 7);
  guest_write32(kReq + 32, kAttr);
  guest_write32(kReq + 36, 1);
  ASSERT_EQ(p.call("sceNpMatching2CreateJoinRoom", {p.ctx, kReq, 0, kReqId}), 0u);
  ASSERT_NE(p.request(0x0101), ~0ull);
  ASSERT_TRUE(p.room_event(0x1101)) << "nobody joined";
  ASSERT_TRUE(p.signal(2, 0x5102));
  ASSERT_TRUE(p.until([](const std::vector<uint64_t>& c) { return c[0] == kMsgCb && c[3] == 2; }));
  // The joiner pings; the pong goes back where the ping came from.
  std::string got;
  uint64_t end = host_tick_ms() + kLimitMs;
  while (got.empty() && host_tick_ms() < end) got = p.step();
  ASSERT_EQ(got, "ping");
  tw_test_put_string(kMsg, "pong");
  p.net_call(sys_net_bnet_sendto, p.sock, kMsg, 4, 0, kSa, 16);
  ASSERT_TRUE(p.room_event(0x1102)) << "the joiner never left";
  ASSERT_TRUE(p.signal(2, 0x5101));
  std::printf("e2e: creator done\n");
}

void MatchingE2e::joiner() {
  MatchingE2e& p = *this;
  p.start("Joiner");
  if (HasFatalFailure()) return;
  // Search until the creator's room is listed.
  uint64_t room = 0;
  for (int i = 0; i < 100 && !room; i++) {
    guest_fill(kReq, 0, 64);
    guest_write32(kReq + 20, 10);
    ASSERT_EQ(p.call("sceNpMatching2SearchRoom", {p.ctx, kReq, 0, kReqId}), 0u);
    uint64_t key = p.request(0x0106);
    ASSERT_NE(key, ~0ull);
    if (p.call("sceNpMatching2GetEventData", {p.ctx, key, kData, 0x10000}) > 16 && guest_read32(kData + 12))
      room = guest_read64(guest_read32(kData + 12) + 24);
    else
      host_sleep_ms(100);
  }
  ASSERT_NE(room, 0u) << "no room found";
  guest_fill(kReq, 0, 64);
  guest_write64(kReq, room);
  ASSERT_EQ(p.call("sceNpMatching2JoinRoom", {p.ctx, kReq, 0, kReqId}), 0u);
  ASSERT_NE(p.request(0x0102), ~0ull);
  ASSERT_TRUE(p.signal(1, 0x5102));
  // A room message to the creator.
  tw_test_put_string(kMsg, "hello");
  guest_fill(kReq, 0, 64);
  guest_write64(kReq, room);
  guest_write8(kReq + 8, 1);
  guest_write16(kReq + 12, 1);
  guest_write32(kReq + 20, kMsg);
  guest_write32(kReq + 24, 5);
  ASSERT_EQ(p.call("sceNpMatching2SendRoomMessage", {p.ctx, kReq, 0, kReqId}), 0u);
  ASSERT_NE(p.request(0x0108), ~0ull);
  // A datagram to where the relay says the creator is.
  ASSERT_EQ(p.call("sceNpMatching2SignalingGetConnectionStatus", {p.ctx, room, 1, kSt, kSt + 4, kSt + 8}), 0u);
  ASSERT_EQ(guest_read32(kSt), 2u);
  uint32_t addr;
  guest_read_bytes(kSt + 4, &addr, 4);
  EXPECT_EQ(p.exchange("ping", addr, guest_read16(kSt + 8)), "pong");
  guest_write64(kReq, room);
  ASSERT_EQ(p.call("sceNpMatching2LeaveRoom", {p.ctx, kReq, 0, kReqId}), 0u);
  ASSERT_NE(p.request(0x0103), ~0ull);
  ASSERT_TRUE(p.signal(1, 0x5101));
  std::printf("e2e: joiner done\n");
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs both players against a relay started with flags; their logs.
void run_pair(const std::string& flags, std::string* creator_log, std::string* joiner_log) {
  uint16_t port = 0;
  FILE* tool = tw_start_relay_tool(flags, &port);
  ASSERT_NE(tool, nullptr);
  // Logs of this process's own: the pair tests run at the same time under CTest.
  std::string dir = testing::TempDir() + "tw_matching_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::string self = std::string(TW_BIN_DIR) + "/tests/" + TW_TEST_EXE;
  auto cmd = [&](const char* role) {
    return "TW_E2E_ROLE=" + std::string(role) + " TW_E2E_SERVER=127.0.0.1:" + std::to_string(port) + " " +
           tw_sh_quote(self) + " --gtest_also_run_disabled_tests --gtest_filter=MatchingE2e.DISABLED_player >" +
           tw_sh_quote(dir + "/" + role + ".log") + " 2>&1; echo $?";
  };
  FILE* first = popen(cmd("creator").c_str(), "r");
  ASSERT_NE(first, nullptr);
  std::string out;
  int rc = tw_test_run(cmd("joiner"), &out);
  char status[16] = {};
  size_t n = fread(status, 1, sizeof status - 1, first);
  pclose(first);
  pclose(tool);
  *creator_log = slurp(dir + "/creator.log");
  *joiner_log = slurp(dir + "/joiner.log");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out.substr(0, 1), "0") << *joiner_log;
  EXPECT_EQ(std::string(status, n).substr(0, 1), "0") << *creator_log;
  EXPECT_NE(creator_log->find("e2e: creator done"), std::string::npos) << *creator_log;
  EXPECT_NE(joiner_log->find("e2e: joiner done"), std::string::npos) << *joiner_log;
}

bool have_python() { return std::system("python3 -c 'import socket' >/dev/null 2>&1") == 0; }

}  // namespace

// One side of the pair, run by the tests below in processes of their own.
TEST_F(MatchingE2e, DISABLED_player) {
  const char* role = std::getenv("TW_E2E_ROLE");
  ASSERT_NE(role, nullptr);
  if (std::string(role) == "creator") creator();
  else joiner();
}

TEST(MatchingPair, two_processes_meet_in_a_room_and_talk_directly) {
  if (!have_python()) GTEST_SKIP() << "no python3";
  std::string a, b;
  run_pair("", &a, &b);
  EXPECT_NE(a.find("created room 1 as member 1 (1/4)"), std::string::npos) << a;
  EXPECT_NE(b.find("joined room 1 as member 2 (2/4)"), std::string::npos) << b;
  EXPECT_EQ(b.find("go through the relay"), std::string::npos) << b;
}

TEST(MatchingPair, datagrams_take_the_relay_when_the_reported_address_never_answers) {
  if (!have_python()) GTEST_SKIP() << "no python3";
  std::string a, b;
  run_pair("--fake-member-address", &a, &b);
  EXPECT_NE(b.find("nothing direct from 127.0.0.1:9; its datagrams go through the relay"), std::string::npos) << b;
}
