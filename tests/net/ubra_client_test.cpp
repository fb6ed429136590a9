// The relay client against a scripted relay server on loopback: login, framing,
// replies, keep-alive and loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/service_hooks.h"
#include "net/net_clock.h"
#include "system/cell_sysutil.h"
#include "tests/net/net_test_util.h"

namespace {

// A failed ASSERT inside connect() returns only from connect() itself, so the test body runs on
// and its own checks fail after it.
struct Relay : ::testing::Test {
  tw_relay_peer peer;
  void SetUp() override { tw_net_online_env(peer.server()); }
  void connect() { ASSERT_EQ(ubra_ensure_connected("NPWR12345_00"), 0); }
};

// The strlen bound leaves the terminator out, so "b" gives a one-byte payload.
std::vector<uint8_t> payload_of(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

// Replies arrive through a plain function pointer, so on_reply is static and finds its log through
// g_log; ctx is left free to carry a small number that tells requests apart. g_log must point to a
// live log before a pump can deliver a reply.
struct reply_log {
  std::mutex lock;
  std::vector<std::pair<int, ubra_message>> got;  // context id and a copy (payload kept in bytes)
  std::vector<std::vector<uint8_t>> bytes;
  static void on_reply(void* ctx, const ubra_message* m);
  size_t size() {
    std::lock_guard<std::mutex> lk(lock);
    return got.size();
  }
};
reply_log* g_log = nullptr;
void reply_log::on_reply(void* ctx, const ubra_message* m) {
  std::lock_guard<std::mutex> lk(g_log->lock);
  g_log->got.push_back({int(reinterpret_cast<intptr_t>(ctx)), *m});
  // Appended under the same lock as got, so bytes[i] always belongs to got[i]. The copy is needed
  // because the message struct holds only a pointer to its payload.
  g_log->bytes.emplace_back(m->payload, m->payload + m->length);
}

}  // namespace

TEST_F(Relay, login_frame_is_byte_exact_with_sequence_1) {
  connect();
  ASSERT_TRUE(peer.wait_frames(1));
  // Type 1, then a two-byte length and a four-byte sequence, both high byte first. The length
  // counts everything after itself: 4 sequence + 12 communication id + 16 online id + 2 port = 34,
  // which makes 37 bytes on the wire.
  std::vector<uint8_t> want{1, 0, 34, 0, 0, 0, 1};
  const char* comm = "NPWR12345_00";
  want.insert(want.end(), comm, comm + 12);
  const char* id = "Tester_1";
  // The id field has a fixed width of 16: "Tester_1" fills 8 bytes and zeros fill the other 8.
  std::vector<uint8_t> idf(16, 0);
  std::memcpy(idf.data(), id, std::strlen(id));
  want.insert(want.end(), idf.begin(), idf.end());
  uint16_t p2p = uint16_t(ubra_p2p_port());
  want.push_back(uint8_t(p2p >> 8));
  want.push_back(uint8_t(p2p));
  EXPECT_EQ(peer.bytes(), want);
  EXPECT_TRUE(ubra_is_connected());
  EXPECT_EQ(ubra_login_failure(), 0u);
}

TEST_F(Relay, sequence_after_0xFFFFFFFF_is_1) {
  connect();
  // The next sequence is 0xFFFFFFFF and the one after wraps. It must skip 0, since ubra_request
  // returns 0 to say that a request was refused.
  ubra_test_set_last_sequence(0xFFFFFFFEu);
  EXPECT_EQ(ubra_request(32, "a", 1, nullptr, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(ubra_request(32, "b", 1, nullptr, nullptr), 1u);
  ASSERT_TRUE(peer.wait_frames(3));
  auto f = peer.frames();
  EXPECT_EQ(f[1].seq, 0xFFFFFFFFu);
  EXPECT_EQ(f[2].seq, 1u);
  // Four sequence bytes plus the single payload byte. Index 0 of the frames is the login, so the
  // two requests are at 1 and 2.
  EXPECT_EQ(f[2].length, 5);
  EXPECT_EQ(f[2].payload, payload_of("b"));
}

TEST_F(Relay, second_attempt_after_a_failure_sends_nothing) {
  // Every frame gets a 0x8F refusal with reason 3, which ubra_login_failure then reports.
  peer.set_script([](const tw_relay_frame& f) {
    std::vector<uint8_t> r;
    tw_put_be32(r, 3);
    return tw_relay_reply(0x8F, f.seq, r);
  });
  EXPECT_EQ(ubra_ensure_connected("NPWR12345_00"), -1);
  EXPECT_EQ(ubra_login_failure(), 3u);
  // The failure sticks: the same -1 comes back, and the peer still counts one connection, so no
  // new one was opened.
  EXPECT_EQ(ubra_ensure_connected("NPWR12345_00"), -1);
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_EQ(ubra_request(16, "x", 1, nullptr, nullptr), 0u);
}

// Each login answer: connected or not, what the client took from it, and the line.
struct login_case {
  // gtest finds this by argument-dependent lookup and prints the case name in place of the raw
  // bytes of the struct.
  friend void PrintTo(const login_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::function<std::vector<uint8_t>(uint32_t seq)> answer;  // empty: silence
  bool connected;
  // The reason carried by a 0x8F answer; it stays 0 when the login fails without one, as with
  // silence or a malformed answer.
  uint32_t failure;
  // Expected in the hello datagram, not read from the client directly; 0 when the login answer is
  // too short to carry it.
  uint32_t connection_id;
  bool relay;
  // Searched for in stdout and stderr joined together, so a case need not say which stream the
  // line goes to.
  const char* line;
};

class LoginAnswer : public Relay, public ::testing::WithParamInterface<login_case> {};

std::vector<uint8_t> refused(uint32_t seq, uint32_t reason) {
  std::vector<uint8_t> r;
  tw_put_be32(r, reason);
  return tw_relay_reply(0x8F, seq, r);
}

// The accepted payloads grow from 8 bytes to 12 with a connection id and to 13 with the relay
// flag. Of the malformed ones, length 3 cannot hold the four-byte sequence, and a payload of 4 has
// the right sequence and a user number but is still under 8. Both end like silence, with failure
// 0.
const login_case kLoginCases[] = {
    {"payload_8", [](uint32_t s) { return tw_relay_login_ok(s, 41); }, true, 0, 0, false, "[ubra] connected to"},
    {"payload_12", [](uint32_t s) { return tw_relay_login_ok(s, 41, 0x1234); }, true, 0, 0x1234, false,
     "[ubra] connected to"},
    {"payload_13", [](uint32_t s) { return tw_relay_login_ok(s, 41, 0x1234, 1); }, true, 0, 0x1234, true,
     "[ubra] connected to"},
    {"length_3_has_no_sequence", [](uint32_t) { return tw_relay_push(0x81, {0, 0, 0}); }, false, 0, 0, false,
     "could not reach"},
    {"payload_under_8", [](uint32_t s) { return tw_relay_reply(0x81, s, {0, 0, 0, 41}); }, false, 0, 0, false,
     "could not reach"},
    {"refused_8", [](uint32_t s) { return refused(s, 8); }, false, 8, 0, false, "another player there is already"},
    {"refused_3", [](uint32_t s) { return refused(s, 3); }, false, 3, 0, false, "could not reach"},
    {"silence", nullptr, false, 0, 0, false, "could not reach"},
};

std::vector<uint8_t> g_hello;
int capture_hello(const void* b, uint32_t n, const uint32_t*, uint16_t) {
  const uint8_t* p = static_cast<const uint8_t*>(b);
  // Keeps only datagrams of hello size with 1 at offset 4; others are dropped but still reported
  // as fully sent.
  if (n == kUbraHelloSize && p[4] == 1) g_hello.assign(p, p + n);
  return int(n);
}

TEST_P(LoginAnswer, login_answer_decides_the_connection) {
  const login_case& c = GetParam();
  auto answer = c.answer;
  peer.set_script([answer](const tw_relay_frame& f) { return answer ? answer(f.seq) : std::vector<uint8_t>{}; });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::atomic<bool> done{false};
  // The login call blocks the main thread while it waits, so the clock has to be moved from a
  // second one.
  std::thread advance([&] {
    // Time moves only once the login is on the wire: the 5000 ms limit then passes at once.
    if (peer.wait_frames(1)) {
      while (!done) {
        net_clock_advance_ms(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  int r = ubra_ensure_connected("NPWR12345_00");
  done = true;
  advance.join();
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(r == 0, c.connected);
  EXPECT_EQ(ubra_is_connected(), c.connected);
  EXPECT_EQ(ubra_login_failure(), c.failure);
  EXPECT_NE(out.find(c.line), std::string::npos) << out;
  if (c.connected) {
    EXPECT_NE(out.find("user 41, seen from 127.0.0.1"), std::string::npos) << out;
    EXPECT_EQ(ubra_relay_offered(), c.relay);
    // The sender has to be in place before the pump, which is what sends the hello. Offsets 5 and
    // 9 hold the user number and the connection id, both big-endian.
    ubra_set_datagram_sender(capture_hello);
    ubra_relay_pump();
    ASSERT_EQ(g_hello.size(), kUbraHelloSize);
    EXPECT_EQ(tw_be32(&g_hello[5]), 41u);
    EXPECT_EQ(tw_be32(&g_hello[9]), c.connection_id);
  }
}

// The names become part of the gtest test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Relay, LoginAnswer, ::testing::ValuesIn(kLoginCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Relay, reply_fed_byte_by_byte_completes_once_whole) {
  connect();
  reply_log log;
  g_log = &log;
  uint32_t seq = ubra_request(33, "q", 1, reply_log::on_reply, reinterpret_cast<void*>(5));
  ASSERT_NE(seq, 0u);
  std::vector<uint8_t> frame = tw_relay_reply(0xB1, seq, payload_of("ranking!"));
  // Stops one byte short. The frame is 3 header + 4 sequence + 8 payload = 15 bytes, so 14 pumps
  // must deliver nothing before the last byte completes it.
  for (size_t i = 0; i + 1 < frame.size(); i++) {
    peer.send({frame[i]});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ubra_relay_pump();
    ASSERT_EQ(log.size(), 0u) << "delivered after byte " << i;
  }
  peer.send({frame.back()});
  ASSERT_TRUE(tw_pump_until([&] { return log.size() == 1; }));
  EXPECT_EQ(log.got[0].first, 5);
  EXPECT_EQ(log.got[0].second.type, 0xB1);
  EXPECT_EQ(log.bytes[0], payload_of("ranking!"));
}

TEST_F(Relay, frames_cut_at_every_offset_arrive_whole) {
  connect();
  std::vector<uint8_t> pushes = tw_relay_push(0xA1, payload_of("member"));
  auto second = tw_relay_push(0xA4, payload_of("hello room"));
  pushes.insert(pushes.end(), second.begin(), second.end());
  // Static so that the handler, a lambda without captures that can turn into a function pointer,
  // can reach it.
  static std::vector<std::vector<uint8_t>> seen;
  seen.clear();
  ubra_set_room_handler([](const ubra_message* m) {
    std::vector<uint8_t> b{m->type};
    b.insert(b.end(), m->payload, m->payload + m->length);
    seen.push_back(b);
  });
  // The pushes take 9 and 13 bytes, so the cut runs from 0 to 22. Cut 9 falls exactly between the
  // frames, and the two ends leave one half empty. From cut 9 on, the first pump may already
  // deliver the first push; seen keeps it until the second arrives.
  for (size_t cut = 0; cut <= pushes.size(); cut++) {
    seen.clear();
    peer.send(std::vector<uint8_t>(pushes.begin(), pushes.begin() + long(cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ubra_relay_pump();
    peer.send(std::vector<uint8_t>(pushes.begin() + long(cut), pushes.end()));
    ASSERT_TRUE(tw_pump_until([&] { return seen.size() == 2; })) << "cut at " << cut;
    EXPECT_EQ(seen[0], (std::vector<uint8_t>{0xA1, 'm', 'e', 'm', 'b', 'e', 'r'}));
    EXPECT_EQ(seen[1][0], 0xA4);
    // The type byte plus the 10 characters of "hello room".
    EXPECT_EQ(seen[1].size(), 11u);
  }
}

TEST_F(Relay, random_bytes_into_the_receive_path_do_no_harm) {
  connect();
  // Reading the last payload byte makes the handler touch the far end of what the reported length
  // claims.
  ubra_set_room_handler([](const ubra_message* m) { (void)m->payload[m->length ? m->length - 1 : 0]; });
  // A fixed seed gives the same bytes on each run. The 20 rounds send 81920 bytes, more than the
  // largest frame of 65538, so even a maximal length read from the junk can be completed.
  std::mt19937 rng(53);
  for (int round = 0; round < 20; round++) {
    std::vector<uint8_t> junk(4096);
    for (auto& b : junk) b = uint8_t(rng());
    peer.send(junk);
    ubra_relay_pump();
  }
  for (int i = 0; i < 50; i++) ubra_relay_pump();
  EXPECT_TRUE(ubra_is_connected());
}

TEST_F(Relay, the_65th_pending_request_is_refused_unsent) {
  // Only the login is answered, so each later request stays pending and takes up a table entry.
  peer.set_script([](const tw_relay_frame& f) {
    return f.type == 1 ? tw_relay_login_ok(f.seq, 7, 9, 1) : std::vector<uint8_t>{};
  });
  connect();
  for (int i = 0; i < 64; i++) ASSERT_NE(ubra_request(32, "s", 1, reply_log::on_reply, nullptr), 0u) << i;
  EXPECT_EQ(ubra_request(32, "s", 1, reply_log::on_reply, nullptr), 0u);
  // The login plus 64 requests. The short sleep then gives a wrongly sent 65th request time to
  // show up.
  ASSERT_TRUE(peer.wait_frames(65));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(peer.frames().size(), 65u);
}

TEST_F(Relay, loss_completes_pending_requests_in_table_order_with_the_empty_message) {
  connect();
  reply_log log;
  g_log = &log;
  for (int i = 1; i <= 3; i++)
    ASSERT_NE(ubra_request(16, "r", 1, reply_log::on_reply, reinterpret_cast<void*>(intptr_t(i))), 0u);
  // The login and three requests must all have reached the peer before the cut, so that all three
  // are pending when the connection goes.
  ASSERT_TRUE(peer.wait_frames(4));
  peer.cut();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(tw_pump_until([&] { return log.size() == 3; }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ubra] connection lost"), std::string::npos);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(log.got[size_t(i)].first, i + 1);
    // Type 0 with length 0 is how a callback learns that its request was lost and not answered.
    EXPECT_EQ(log.got[size_t(i)].second.type, 0);
    EXPECT_EQ(log.got[size_t(i)].second.length, 0u);
  }
  EXPECT_FALSE(ubra_is_connected());
  EXPECT_EQ(ubra_request(16, "r", 1, nullptr, nullptr), 0u);
  EXPECT_EQ(ubra_ensure_connected("NPWR12345_00"), -1);
}

TEST_F(Relay, unmatched_reply_reaches_neither_callback_nor_room_handler) {
  connect();
  reply_log log;
  g_log = &log;
  static std::atomic<int> room{0};
  ubra_set_room_handler([](const ubra_message*) { room++; });
  uint32_t seq = ubra_request(16, "r", 1, reply_log::on_reply, nullptr);
  // No pending request has this sequence. TCP keeps the order, so once the push behind it is seen,
  // this reply has been dealt with.
  peer.send(tw_relay_reply(0x93, seq + 100, {1, 2, 3, 4}));
  peer.send(tw_relay_push(0xA2, {9}));  // a marker that the first frame was handled
  ASSERT_TRUE(tw_pump_until([&] { return room.load() == 1; }));
  EXPECT_EQ(log.size(), 0u);
  peer.send(tw_relay_reply(0x93, seq, {1}));
  ASSERT_TRUE(tw_pump_until([&] { return log.size() == 1; }));
  // The matching reply went to its callback alone; the room count still holds just the marker.
  EXPECT_EQ(room.load(), 1);
}

TEST_F(Relay, the_system_utility_pump_runs_the_relay_pump) {
  EXPECT_EQ(g_sysutil_net.relay_pump, &ubra_relay_pump);
  EXPECT_EQ(g_net_online_id, &ubra_online_id_or_null);
  connect();
  reply_log log;
  g_log = &log;
  uint32_t seq = ubra_request(33, "q", 1, reply_log::on_reply, reinterpret_cast<void*>(9));
  peer.send(tw_relay_reply(0xB1, seq, {1}));
  ASSERT_TRUE(tw_wait_until([&] {
    // The relay pump is never called directly here, so the reply has to come by way of the hook
    // checked above.
    sysutil_pump();
    return log.size() == 1;
  }, 5000));
  EXPECT_EQ(log.got[0].first, 9);
}

TEST_F(Relay, keep_alive_goes_out_after_20_idle_seconds) {
  connect();
  ubra_relay_pump();
  // 18000 ms stays short of the limit and nothing goes out; 2000 more brings the idle time to 20
  // seconds.
  net_clock_advance_ms(18000);
  ubra_relay_pump();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(peer.frames().size(), 1u);
  net_clock_advance_ms(2000);
  ubra_relay_pump();
  ASSERT_TRUE(peer.wait_frames(2));
  auto f = peer.frames()[1];
  EXPECT_EQ(f.type, 2);
  // A keep-alive has no payload, only its sequence, and takes the next number after the login's 1.
  EXPECT_EQ(f.length, 4);
  EXPECT_EQ(f.seq, 2u);
  ubra_relay_pump();  // no second keep-alive right after
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(peer.frames().size(), 2u);
}

TEST_F(Relay, oversized_payload_is_refused_and_the_connection_stays_usable) {
  connect();
  // One byte too many: with the 4 sequence bytes the length would be 65536, which does not fit the
  // two-byte field. The largest payload is 65531, giving exactly 65535.
  std::vector<uint8_t> big(65532, 0x5A);
  EXPECT_EQ(ubra_request(21, big.data(), uint32_t(big.size()), nullptr, nullptr), 0u);
  EXPECT_NE(ubra_request(21, big.data(), kUbraMaxPayload, nullptr, nullptr), 0u);
  ASSERT_TRUE(peer.wait_frames(2));
  EXPECT_EQ(peer.frames()[1].length, 65535);
  EXPECT_EQ(peer.frames()[1].payload.size(), size_t(kUbraMaxPayload));
  EXPECT_TRUE(ubra_is_connected());
}

// Outside the fixture because the peer needs a constructor argument. Once the peer stops reading,
// the socket buffers fill and sends make no progress; at 2500 ms for each 50 ms step, the 10
// seconds pass in about four steps.
TEST(RelayStall, a_relay_that_stops_reading_is_dead_after_10_seconds_without_progress) {
  tw_relay_peer peer(true);
  tw_net_online_env(peer.server());
  ASSERT_EQ(ubra_ensure_connected("NPWR12345_00"), 0);
  peer.stop_reading();
  std::vector<uint8_t> big(kUbraMaxPayload, 1);
  std::atomic<bool> done{false};
  std::thread advance([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      net_clock_advance_ms(2500);
    }
  });
  bool refused = false;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2000 && !refused; i++) {
    uint32_t seq = ubra_request(21, big.data(), uint32_t(big.size()), nullptr, nullptr);
    refused = seq == 0;
    // The relay still answers (it only stopped reading), so the pending table never fills.
    if (!refused) peer.send(tw_relay_reply(0x93, seq, {}));
    ubra_relay_pump();
  }
  // The thread is joined before any ASSERT can leave the test, since destroying a joinable
  // std::thread ends the process.
  done = true;
  advance.join();
  EXPECT_TRUE(refused);
  ASSERT_TRUE(tw_pump_until([] { return !ubra_is_connected(); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("connection lost"), std::string::npos);
}

TEST_F(Relay, a_flooding_relay_is_read_a_frame_buffer_at_a_time_and_64_messages_a_pump) {
  connect();
  static std::vector<uint32_t> counters;
  static size_t large = 0;
  counters.clear();
  large = 0;
  ubra_set_room_handler([](const ubra_message* m) {
    if (m->length == 65535) large++;
    else if (m->length == 4) counters.push_back(tw_be32(m->payload));
  });
  constexpr uint32_t kLarge = 3, kSmall = 40000;
  std::vector<uint8_t> flood;
  for (uint32_t i = 0; i < kLarge; i++) {
    auto f = tw_relay_push(0xA4, std::vector<uint8_t>(65535, uint8_t(i)));
    flood.insert(flood.end(), f.begin(), f.end());
  }
  for (uint32_t i = 0; i < kSmall; i++) {
    std::vector<uint8_t> p;
    tw_put_be32(p, i);
    auto f = tw_relay_push(0xA4, p);
    flood.insert(flood.end(), f.begin(), f.end());
  }
  // The flood is about 476 KB and send may block until the client reads, so it runs beside the
  // pumping loop.
  std::thread sender([&] { peer.send(flood); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // much of it is waiting in the socket
  size_t most_per_pump = 0, most_capacity = 0;
  bool all = tw_wait_until([&] {
    // The difference in messages handled across one pump is the batch size. With 40003 messages
    // and 64 a pump, at least 626 pumps are needed.
    size_t before = counters.size() + large;
    ubra_relay_pump();
    most_per_pump = std::max(most_per_pump, counters.size() + large - before);
    most_capacity = std::max(most_capacity, ubra_test_receive_capacity());
    return counters.size() == kSmall;
  }, 20000);
  sender.join();
  ASSERT_TRUE(all) << counters.size();
  EXPECT_EQ(large, kLarge);
  EXPECT_LE(most_per_pump, size_t(kUbraPumpBatch));
  // One largest frame, 3 header bytes and 65535 of content: the receive buffer must not grow with
  // the backlog.
  EXPECT_LE(most_capacity, size_t(3 + 65535));
  for (uint32_t i = 0; i < kSmall; i++) ASSERT_EQ(counters[i], i) << "out of order at " << i;
  EXPECT_TRUE(ubra_is_connected());
}

TEST_F(Relay, the_login_waits_only_what_remains_of_the_attempts_deadline) {
  // A listener whose queue is full: the connect waits until the test frees it.
  uint16_t port;
  int filler;
  int l = tw_full_listener(&port, &filler);
  ASSERT_GE(l, 0);
  // Replaces the server set by the fixture, so the attempt goes to this listener and not to the
  // scripted peer.
  tw_net_online_env("127.0.0.1:" + std::to_string(port));
  net_clock_freeze(true);
  // A failed ASSERT returns early, and the destructor still sets the clock running again for later
  // tests.
  struct thaw { ~thaw() { net_clock_freeze(false); } } thaw_at_end;
  std::atomic<int> result{1};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  std::thread attempt([&] { result = ubra_ensure_connected("NPWR12345_00"); });
  ASSERT_TRUE(tw_wait_until([&] { return tw_connect_under_way(port); }, 5000));
  net_clock_advance_ms(4000);  // spent connecting
  host_net_close(host_net_accept(l, nullptr, nullptr));  // room for the client's next SYN
  host_net_close(filler);
  // The wait is in real time: the client's connect completes only when its system sends the SYN
  // again.
  ASSERT_TRUE(host_net_wait(l, kHostPollIn, 10000));
  int c = host_net_accept(l, nullptr, nullptr);
  ASSERT_GE(c, 0);
  uint8_t login[37];
  ASSERT_TRUE(host_net_wait(c, kHostPollIn, 5000));
  ASSERT_EQ(host_net_recv(c, login, sizeof login, kHostNetWaitAll), 37);
  // The answer comes 2000 ms later: past the attempt's 5000 ms, within a login's own 5000.
  net_clock_advance_ms(2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the client sees the time pass
  // The sequence sits after the type and length bytes. The answer itself is valid; only its time
  // is wrong, 4000 + 2000 = 6000 ms into an attempt that has 5000.
  auto ok = tw_relay_login_ok(tw_be32(login + 3), 41);
  host_net_send(c, ok.data(), ok.size());
  attempt.join();
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  host_net_close(c);
  host_net_close(l);
  EXPECT_EQ(result.load(), -1);
  EXPECT_FALSE(ubra_is_connected());
  EXPECT_NE(out.find("could not reach 127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
}
