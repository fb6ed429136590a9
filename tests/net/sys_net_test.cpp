// The guest's socket library on loopback host sockets: types, flags, options,
// errors, the descriptor table, blocking calls woken by close, and the exports
// under the game's import names.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "core/hle.h"
#include "kernel/process.h"
#include "net/sys_net.h"
#include "tests/net/net_test_util.h"
#include "tests/support/guest_fixture.h"

namespace {

// Calls the socket functions directly through net, with arguments placed in guest memory, and
// compares results with guest errno values. The scratch addresses here are shared by the tests and
// the fixture's helpers: bound_udp and stream_pair overwrite kSa and kLen, so a test must read or
// refill them after calling a helper. Descriptors are rows numbered from 1, lowest free first, and
// several tests rely on exact numbers, which works because TearDown finalises the network. A
// derived fixture repeats the main paths through the registered import names.
constexpr uint32_t kBuf = 0x30000000, kBuf2 = 0x30010000, kSa = 0x30020000, kSa2 = 0x30020040, kLen = 0x30020080,
                   kOpt = 0x300200C0, kFds = 0x30020100, kSets = 0x30021000, kText = 0x30022000;

uint64_t err(uint32_t e) { return sys_net_error(e); }

// The port follows the length byte at offset 0 and the family byte at offset 1.
uint16_t sockaddr_port(uint32_t ea) { return guest_read16(ea + 2); }

// Gives each test a free P2P port and an empty descriptor table. The port is passed through the
// environment, so the cached settings must be reset after setenv for it to take effect.
struct SysNet : ::testing::Test {
  void SetUp() override {
    tw_test_guest_space();
    setenv("PS3_NET_P2P_PORT", std::to_string(tw_free_udp_port()).c_str(), 1);
    env_cache_reset();
  }
  // Closes whatever the test left open, so tests need not close their sockets and the next one
  // gets descriptor 1 again.
  void TearDown() override { net(sys_net_finalize_network); }
  static int64_t sock(int type) { return int64_t(net(sys_net_bnet_socket, 2, type, 0)); }
  // A UDP socket bound to 127.0.0.1 at a free port, which it answers.
  static int64_t bound_udp(uint16_t* port) {
    int64_t s = sock(2);
    // Port 0 lets the host choose. getsockname then writes the chosen address back to kSa, which
    // still holds it when the helper returns.
    put_sockaddr(kSa, kTwLoopback, 0);
    EXPECT_EQ(net(sys_net_bnet_bind, s, kSa), 0u);
    EXPECT_EQ(net(sys_net_bnet_getsockname, s, kSa, kLen), 0u);
    *port = sockaddr_port(kSa);
    return s;
  }
  // A connected pair of stream sockets through a listener on loopback.
  static void stream_pair(int64_t* client, int64_t* server) {
    // Results go out through pointers because ASSERT macros need a function that returns void. A
    // failed ASSERT leaves only this helper, not the test that called it. In an empty table the
    // listener takes row 1, the client 2 and the server 3, and row 1 is free again at the end.
    int64_t l = sock(1);
    put_sockaddr(kSa, kTwLoopback, 0);
    ASSERT_EQ(net(sys_net_bnet_bind, l, kSa), 0u);
    ASSERT_EQ(net(sys_net_bnet_listen, l, 4), 0u);
    // The listener was bound to port 0, so its real port has to be read back before the client can
    // connect.
    net(sys_net_bnet_getsockname, l, kSa, kLen);
    *client = sock(1);
    // A blocking connect finishes before accept is called because the host completes the handshake
    // for a listening socket's queue. One thread can therefore make both calls.
    ASSERT_EQ(net(sys_net_bnet_connect, *client, kSa), 0u);
    *server = int64_t(net(sys_net_bnet_accept, l, kSa2, kLen));
    ASSERT_GT(*server, 0);
    EXPECT_EQ(guest_read32(kLen), 16u);
    // Closing the listener does not affect the connection already accepted.
    net(sys_net_bnet_close, l);
  }
  // Counts this process's host descriptors. The one opened to read the directory is counted as
  // well, but equally in each call, so comparing two results is sound.
  static int open_fds() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
    return n;
  }
};

}  // namespace

TEST_F(SysNet, socket_types_map_onto_host_types) {
  // Types 6 and 10 are extra guest types that become host datagram (2) and stream (1) sockets.
  // Type 3, type 0 and family 3 are refused with 22.
  struct {
    int family, type, protocol;
    uint64_t want_errno;  // 0: created
    int so_type;
  } cases[] = {
      {2, 1, 0, 0, 1}, {2, 2, 0, 0, 2}, {2, 6, 17, 0, 2}, {2, 10, 0, 0, 1}, {2, 2, 17, 0, 2},
      {2, 3, 0, 22, 0}, {3, 1, 0, 22, 0}, {2, 0, 0, 22, 0},
  };
  for (auto& c : cases) {
    uint64_t d = net(sys_net_bnet_socket, c.family, c.type, c.protocol);
    if (c.want_errno) {
      EXPECT_EQ(d, err(uint32_t(c.want_errno))) << c.type;
      EXPECT_EQ(sys_net_last_errno(), c.want_errno);
      continue;
    }
    ASSERT_GE(d, 1u);
    ASSERT_LE(d, 127u);
    // Asks the host socket for its own type, so the check covers what was really created and not
    // just what the table recorded.
    ASSERT_EQ(net(sys_net_bnet_getsockopt, d, 0xFFFF, 0x1008, kOpt, kLen), 0u);
    EXPECT_EQ(int(guest_read32(kOpt)), c.so_type) << c.type;
    EXPECT_EQ(guest_read32(kLen), 4u);
    EXPECT_EQ(net(sys_net_bnet_close, d), 0u);
  }
}

TEST_F(SysNet, host_errors_take_the_guest_numbering) {
  // The host numbers are Linux's, which differ from the guest's: EAGAIN is 11 on the host and 35
  // for the guest. The last two, ENOENT and EIO, both become 22, the same as EINVAL.
  struct {
    int host, guest;
  } cases[] = {{EAGAIN, 35},       {EINPROGRESS, 36}, {EALREADY, 37},   {ENOTSOCK, 38},     {EADDRINUSE, 48},
               {EADDRNOTAVAIL, 49}, {ENETUNREACH, 51}, {ECONNABORTED, 53}, {ECONNRESET, 54}, {ENOTCONN, 57},
               {ETIMEDOUT, 60},     {ECONNREFUSED, 61}, {EHOSTUNREACH, 65}, {EPIPE, 32},      {EINTR, 4},
               {EBADF, 9},          {EACCES, 13},      {EFAULT, 14},     {EINVAL, 22},      {EMFILE, 24},
               {ENOENT, 22},        {EIO, 22}};
  for (auto& c : cases) EXPECT_EQ(host_net_map_error(c.host), c.guest) << c.host;
}

TEST_F(SysNet, a_datagram_and_stream_bytes_come_back_over_loopback) {
  // The sender b is never bound; the host gives it a port at its first send.
  uint16_t port;
  int64_t a = bound_udp(&port), b = sock(2);
  guest_write_bytes(kBuf, "sixteen byte msg", 16);
  put_sockaddr(kSa, kTwLoopback, port);
  ASSERT_EQ(net(sys_net_bnet_sendto, b, kBuf, 16, 0, kSa), 16u);
  guest_fill(kBuf2, 0, 64);
  ASSERT_EQ(net(sys_net_bnet_recvfrom, a, kBuf2, 64, 0, kSa2, kLen), 16u);
  char got[17] = {};
  guest_read_bytes(kBuf2, got, 16);
  EXPECT_STREQ(got, "sixteen byte msg");
  // The sender's address comes back in guest form: length byte 16, family byte 2, then the address
  // word at offset 4.
  EXPECT_EQ(guest_read8(kSa2), 16);
  EXPECT_EQ(guest_read8(kSa2 + 1), 2);
  EXPECT_EQ(guest_read32(kSa2 + 4), 0x7F000001u);
  EXPECT_EQ(guest_read32(kLen), 16u);

  int64_t c, s;
  stream_pair(&c, &s);
  // The pattern is taken modulo 256, and as 7 is odd it repeats only after 256 bytes, so shifted
  // data would show.
  for (uint32_t i = 0; i < 4096; i++) guest_write8(kBuf + i, uint8_t(i * 7));
  ASSERT_EQ(net(sys_net_bnet_send, c, kBuf, 4096, 0), 4096u);
  guest_fill(kBuf2, 0, 4096);
  // A stream receive may return fewer bytes than asked. Flag 0x40 makes it wait for all 4096,
  // which the exact comparison needs.
  ASSERT_EQ(net(sys_net_bnet_recv, s, kBuf2, 4096, 0x40), 4096u);  // wait for all
  // Samples nine offsets, 0 to 4088. The step of 511 is not a multiple of 256, so the samples fall
  // on different points of the pattern.
  for (uint32_t i = 0; i < 4096; i += 511) EXPECT_EQ(guest_read8(kBuf2 + i), uint8_t(i * 7));
}

TEST_F(SysNet, peer_names_shutdown_and_the_trace_lines) {
  setenv("PS3_NET_TRACE", "", 1);  // presence is enough
  env_cache_reset();
  int64_t c, s;
  stream_pair(&c, &s);
  ASSERT_EQ(net(sys_net_bnet_getsockname, s, kSa, kLen), 0u);
  uint16_t server_port = sockaddr_port(kSa);
  ASSERT_EQ(net(sys_net_bnet_getpeername, c, kSa2, kLen), 0u);
  EXPECT_EQ(sockaddr_port(kSa2), server_port);
  EXPECT_EQ(guest_read32(kSa2 + 4), 0x7F000001u);
  EXPECT_EQ(guest_read32(kLen), 16u);
  // Capture starts after the pair is set up, so the text holds only the trace of the calls below.
  testing::internal::CaptureStdout();
  guest_write_bytes(kBuf, "bye", 3);
  ASSERT_EQ(net(sys_net_bnet_send, c, kBuf, 3, 0), 3u);
  ASSERT_EQ(net(sys_net_bnet_shutdown, c, 1), 0u);  // no more sends: the far end reads the end
  // The flag asks for all 64 bytes, but the shutdown ended the stream after 3, so the call returns
  // 3 instead of blocking. The next receive returns 0, the end of the stream.
  EXPECT_EQ(net(sys_net_bnet_recv, s, kBuf2, 64, 0x40), 3u);
  EXPECT_EQ(net(sys_net_bnet_recv, s, kBuf2, 64, 0), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  // The time stamp varies and is matched by digits only. These calls carry no address, so the
  // trace shows "-:0" in its place.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[sys_net \d\d:\d\d:\d\d\.\d\d\d\] send\()" +
                                                std::to_string(c) + R"(\) -:0 -> 3 \(host error 0\)\n)")))
      << out;
  EXPECT_NE(out.find("] recv(" + std::to_string(s) + ") -:0 -> 3 (host error 0)\n"), std::string::npos) << out;
}

TEST_F(SysNet, receive_flags_peek_and_dont_wait) {
  uint16_t port;
  int64_t a = bound_udp(&port), b = sock(2);
  // Flag 0x80 turns an empty queue into errno 35 instead of a wait. Null address and length
  // pointers are accepted.
  EXPECT_EQ(net(sys_net_bnet_recvfrom, a, kBuf, 64, 0x80, 0, 0), err(35));
  EXPECT_EQ(net(sys_net_bnet_recv, a, kBuf, 64, 0x80), err(35));
  guest_write_bytes(kBuf, "peek", 4);
  put_sockaddr(kSa, kTwLoopback, port);
  ASSERT_EQ(net(sys_net_bnet_sendto, b, kBuf, 4, 0, kSa), 4u);
  EXPECT_EQ(net(sys_net_bnet_recv, a, kBuf2, 64, 0x2), 4u);  // stays queued
  EXPECT_EQ(net(sys_net_bnet_recv, a, kBuf2, 64, 0x80), 4u);
  // The peek returned the datagram without removing it and the second read took it, so the queue
  // must now be empty.
  EXPECT_EQ(net(sys_net_bnet_recv, a, kBuf2, 64, 0x80), err(35));
}

TEST_F(SysNet, socket_options_reach_the_host_socket) {
  uint16_t port;
  int64_t a = bound_udp(&port);
  // Non-blocking through option 0x1100, read back; an empty receive then would block.
  guest_write32(kOpt, 1);
  ASSERT_EQ(net(sys_net_bnet_setsockopt, a, 0xFFFF, 0x1100, kOpt, 4), 0u);
  ASSERT_EQ(net(sys_net_bnet_getsockopt, a, 0xFFFF, 0x1100, kOpt, kLen), 0u);
  EXPECT_EQ(guest_read32(kOpt), 1u);
  EXPECT_EQ(net(sys_net_bnet_recv, a, kBuf, 64, 0), err(35));
  // Blocking mode has to be restored: on a non-blocking socket the receives below would fail at
  // once with 35 and never reach their time-outs.
  guest_write32(kOpt, 0);
  ASSERT_EQ(net(sys_net_bnet_setsockopt, a, 0xFFFF, 0x1100, kOpt, 4), 0u);
  // Receive time-outs in ms (a word) and as a timeval: expiry is "timed out".
  guest_write32(kOpt, 10);
  ASSERT_EQ(net(sys_net_bnet_setsockopt, a, 0xFFFF, 0x1006, kOpt, 4), 0u);
  EXPECT_EQ(net(sys_net_bnet_recv, a, kBuf, 64, 0), err(60));
  guest_write64(kOpt, 0);
  // The second half of the timeval is in microseconds, so 15000 is 15 ms. The same option takes
  // either form, told apart by the length passed: 4 for a word of milliseconds, 16 for a timeval.
  guest_write64(kOpt + 8, 15000);
  ASSERT_EQ(net(sys_net_bnet_setsockopt, a, 0xFFFF, 0x1006, kOpt, 16), 0u);
  EXPECT_EQ(net(sys_net_bnet_recvfrom, a, kBuf, 64, 0, 0, 0), err(60));
  // Buffer sizes go through; the host reports at least what was asked.
  guest_write32(kOpt, 65536);
  ASSERT_EQ(net(sys_net_bnet_setsockopt, a, 0xFFFF, 0x1002, kOpt, 4), 0u);
  ASSERT_EQ(net(sys_net_bnet_getsockopt, a, 0xFFFF, 0x1002, kOpt, kLen), 0u);
  // Linux reserves double the requested buffer size and reports the doubled figure, so an equality
  // check would fail.
  EXPECT_GE(guest_read32(kOpt), 65536u);
  // Accepted, ignored or unknown: all succeed.
  guest_write32(kOpt, 1);
  guest_write32(kOpt + 4, 2);
  for (uint32_t opt : {0x4u, 0x200u, 0x8u, 0x20u, 0x80u, 0x1101u, 0x1102u, 0x7777u})
    EXPECT_EQ(net(sys_net_bnet_setsockopt, a, 0xFFFF, opt, kOpt, 8), 0u) << opt;
  EXPECT_EQ(net(sys_net_bnet_setsockopt, a, 17, 5, kOpt, 4), 0u);
  int64_t t = sock(1);
  EXPECT_EQ(net(sys_net_bnet_setsockopt, t, 6, 1, kOpt, 4), 0u);
  // The 99 is a marker: the unknown option must succeed and overwrite it with 0.
  guest_write32(kOpt, 99);
  EXPECT_EQ(net(sys_net_bnet_getsockopt, a, 0xFFFF, 0x4444, kOpt, kLen), 0u);
  EXPECT_EQ(guest_read32(kOpt), 0u);
}

TEST_F(SysNet, a_refused_connection_reads_61_from_so_error) {
  uint16_t port;
  int64_t probe = bound_udp(&port);  // a TCP port nothing listens on: the UDP one's number
  int64_t s = sock(1);
  // Non-blocking, so the refusal can arrive after connect has returned and must then be fetched
  // from the socket.
  guest_write32(kOpt, 1);
  ASSERT_EQ(net(sys_net_bnet_setsockopt, s, 0xFFFF, 0x1100, kOpt, 4), 0u);
  put_sockaddr(kSa, kTwLoopback, port);
  uint64_t r = net(sys_net_bnet_connect, s, kSa);
  // The host may report the connection as in progress (36) or refuse it at once (61). Both are
  // correct, and only the first leaves an error to read from the socket.
  if (r == err(36)) {
    guest_write32(kFds, uint32_t(s));
    guest_write32(kFds + 4, 0x00040000);  // events 0x4
    // Waits up to a second for the attempt to settle. The error option read before that would not
    // yet hold the refusal.
    net(sys_net_bnet_poll, kFds, 1, 1000);
    ASSERT_EQ(net(sys_net_bnet_getsockopt, s, 0xFFFF, 0x1007, kOpt, kLen), 0u);
    EXPECT_EQ(guest_read32(kOpt), 61u);
  } else {
    EXPECT_EQ(r, err(61));
  }
  // On a blocking socket the same refusal is returned by connect itself.
  int64_t b = sock(1);
  EXPECT_EQ(net(sys_net_bnet_connect, b, kSa), err(61));
  net(sys_net_bnet_close, probe);
}

TEST_F(SysNet, dont_wait_send_on_a_full_blocking_socket_fails_at_once) {
  int64_t c, s;
  stream_pair(&c, &s);
  uint64_t r = 0;
  int i = 0;
  // Nothing reads at the far end, so 1024-byte sends fill the buffers on both sides until one is
  // refused. The limit of 100000 sends, about 102 MB, ends the loop if that never happens; r is
  // then 1024 and the check fails.
  for (; i < 100000; i++) {
    r = net(sys_net_bnet_sendto, c, kBuf, 1024, 0x80, 0);
    if (r != 1024) break;
  }
  EXPECT_EQ(r, err(35)) << "after " << i << " sends";
}

TEST_F(SysNet, the_128th_socket_fails_with_errno_12) {
  std::vector<uint64_t> open;
  // Fills rows 1 to 127, the whole table, and checks that they are given out in order.
  for (int i = 0; i < 127; i++) {
    uint64_t d = net(sys_net_bnet_socket, 2, 2, 0);
    ASSERT_EQ(d, uint64_t(i + 1));
    open.push_back(d);
  }
  // Taken with the table full. The failing call must leave this number unchanged, or each refused
  // socket would leak a host descriptor.
  int before = open_fds();
  EXPECT_EQ(net(sys_net_bnet_socket, 2, 2, 0), err(12));
  EXPECT_EQ(open_fds(), before);  // the host socket went back
  net(sys_net_bnet_close, 50);
  EXPECT_EQ(net(sys_net_bnet_socket, 2, 1, 0), 50u);  // the lowest free row
}

TEST_F(SysNet, threads_creating_sockets_at_once_get_distinct_rows) {
  // 8 threads with 15 sockets each make 120, below the 127 rows, so no call fails for lack of
  // room.
  constexpr int kThreads = 8, kEach = 15;
  std::vector<uint64_t> got[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&got, t] {
      // Each thread appends only to its own vector, so no lock is needed; the main thread reads
      // them after the joins.
      for (int i = 0; i < kEach; i++) got[t].push_back(net(sys_net_bnet_socket, 2, 2, 0));
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> rows;
  for (auto& v : got) rows.insert(v.begin(), v.end());
  // 120 distinct rows with lowest 1 and highest 120 mean that no row was given twice and none was
  // passed over.
  EXPECT_EQ(rows.size(), size_t(kThreads * kEach));
  EXPECT_EQ(*rows.begin(), 1u);
  EXPECT_EQ(*rows.rbegin(), uint64_t(kThreads * kEach));
}

TEST_F(SysNet, bad_descriptors_answer_errno_9) {
  int64_t d = sock(2);
  ASSERT_EQ(net(sys_net_bnet_close, d), 0u);
  // 0 and 128 lie just outside the valid rows 1 to 127, d was open and is now closed, -1 is what a
  // failed call might leave in the game, and 77 is in range but never opened.
  for (uint64_t bad : {uint64_t(0), uint64_t(128), uint64_t(d), uint64_t(-1), uint64_t(77)}) {
    EXPECT_EQ(net(sys_net_bnet_close, bad), err(9)) << bad;
    EXPECT_EQ(net(sys_net_bnet_recv, bad, kBuf, 4, 0), err(9)) << bad;
    EXPECT_EQ(net(sys_net_bnet_bind, bad, kSa), err(9)) << bad;
    EXPECT_EQ(net(sys_net_bnet_setsockopt, bad, 0xFFFF, 0x1100, kOpt, 4), err(9)) << bad;
  }
}

TEST_F(SysNet, guest_ranges_outside_the_space_answer_errno_14_and_null_addresses_22) {
  uint16_t port;
  int64_t a = bound_udp(&port);
  // 0xFFFFF000 + 0x2000 runs past the 32-bit space. The don't-wait flag keeps the call from
  // blocking on the empty socket should the range be accepted.
  EXPECT_EQ(net(sys_net_bnet_recv, a, 0xFFFFF000u, 0x2000, 0x80), err(14));
  EXPECT_EQ(net(sys_net_bnet_send, a, 0xFFFFFFF0u, 0x100, 0), err(14));
  // The payload is valid but only 4 bytes remain at the address, too few for the 16-byte socket
  // address.
  EXPECT_EQ(net(sys_net_bnet_sendto, a, kBuf, 4, 0, 0xFFFFFFFCu), err(14));
  // A poll entry takes 8 bytes, so four need 32 and only 8 remain.
  EXPECT_EQ(net(sys_net_bnet_poll, 0xFFFFFFF8u, 4, 0), err(14));
  EXPECT_EQ(net(sys_net_bnet_bind, a, 0), err(22));
  EXPECT_EQ(net(sys_net_bnet_connect, a, 0), err(22));
  EXPECT_EQ(net(sys_net_bnet_poll, 0, 1, 0), err(22));
  // An entry count of 65 is refused as an invalid argument, although the memory itself is in
  // range.
  EXPECT_EQ(net(sys_net_bnet_poll, kFds, 65, 0), err(22));
}

TEST_F(SysNet, close_wakes_a_blocked_recv_accept_or_recvfrom_with_errno_9) {
  int before = open_fds();
  // Kind 0 blocks in recv on a stream, kind 1 in accept on a listener and kind 2 in recvfrom on a
  // datagram socket.
  for (int kind = 0; kind < 3; kind++) {
    int64_t c = 0, s = 0, target;
    uint16_t port;
    if (kind == 0) {
      stream_pair(&c, &s);
      target = s;
    } else if (kind == 1) {
      target = sock(1);
      put_sockaddr(kSa, kTwLoopback, 0);
      ASSERT_EQ(net(sys_net_bnet_bind, target, kSa), 0u);
      ASSERT_EQ(net(sys_net_bnet_listen, target, 2), 0u);
    } else {
      target = bound_udp(&port);
    }
    std::atomic<uint64_t> result{0};
    std::atomic<bool> returned{false};
    // The thread captures this iteration's variables by reference, so it must be joined before the
    // iteration ends.
    std::thread waiter([&] {
      uint64_t r = kind == 0   ? net(sys_net_bnet_recv, target, kBuf, 64, 0)
                   : kind == 1 ? net(sys_net_bnet_accept, target, 0, 0)
                               : net(sys_net_bnet_recvfrom, target, kBuf, 64, 0, 0, 0);
      result = r;
      returned = true;
    });
    // Gives the thread time to enter the blocking call. The check that follows shows that it is
    // still waiting, so the later return is due to the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load()) << kind;
    EXPECT_EQ(net(sys_net_bnet_close, target), 0u);
    EXPECT_TRUE(tw_wait_until([&] { return returned.load(); }, 5000)) << kind;
    waiter.join();
    // The woken call must report a bad descriptor. A result of 0 would look to the game like the
    // normal end of a stream.
    EXPECT_EQ(result.load(), err(9)) << kind;
    // Only kind 0 has a client end. It must be closed too, or the descriptor count and the row
    // check after the loop would be off.
    if (c) net(sys_net_bnet_close, c);
  }
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(net(sys_net_bnet_socket, 2, 2, 0), 1u);  // every row is free again
}

TEST_F(SysNet, poll_reports_a_closed_descriptor_at_once) {
  uint16_t port;
  int64_t a = bound_udp(&port), gone = sock(2);
  net(sys_net_bnet_close, gone);
  // An entry is a descriptor word, then the requested events in the upper half of the second word
  // and the results in its lower half. The results are thus read at offsets 6 and 14.
  guest_write32(kFds, uint32_t(gone));
  guest_write32(kFds + 4, 0x00010000);
  guest_write32(kFds + 8, uint32_t(a));
  guest_write32(kFds + 12, 0x00050000);  // in and out
  auto t0 = std::chrono::steady_clock::now();
  // Counts two entries, the closed one and the writable one. The closed entry must not hold the
  // call for its 10 s time-out.
  EXPECT_EQ(net(sys_net_bnet_poll, kFds, 2, 10000), 2u);
  EXPECT_LT(tw_ms_since(t0), 5000);
  EXPECT_EQ(guest_read16(kFds + 6), 0x20);
  EXPECT_EQ(guest_read16(kFds + 14), 0x4);  // writable, nothing to read
  // No valid entry: the invalid ones count.
  EXPECT_EQ(net(sys_net_bnet_poll, kFds, 1, 0), 1u);
}

TEST_F(SysNet, select_over_descriptor_40_in_both_sets) {
  std::vector<int64_t> s;
  // Opens forty sockets to reach descriptor 40, which falls in the second 32-bit word of a set, so
  // mistakes in word indexing would show.
  for (int i = 0; i < 40; i++) s.push_back(sock(2));
  ASSERT_EQ(s.back(), 40);
  put_sockaddr(kSa, kTwLoopback, 0);
  ASSERT_EQ(net(sys_net_bnet_bind, 40, kSa), 0u);
  net(sys_net_bnet_getsockname, 40, kSa, kLen);
  uint32_t rset = kSets, wset = kSets + 128;
  // select overwrites the sets with its results, so they have to be filled again before each call.
  auto arm = [&] {
    guest_fill(kSets, 0, 256);
    guest_write32(rset + 4, 1u << 8);  // descriptor 40: word 1, bit 8
    guest_write32(wset + 4, 1u << 8);
  };
  arm();
  // A time-out of zero seconds and zero microseconds makes select return at once.
  guest_write64(kOpt, 0);
  guest_write64(kOpt + 8, 0);
  // The first argument is the highest descriptor plus one. The socket is bound with nothing
  // queued, so only its write bit counts and its read bit is cleared.
  EXPECT_EQ(net(sys_net_bnet_select, 41, rset, wset, 0, kOpt), 1u);  // writable only
  EXPECT_EQ(guest_read32(rset + 4), 0u);
  EXPECT_EQ(guest_read32(wset + 4), 1u << 8);
  // Readable too: a datagram waits.
  guest_write_bytes(kBuf, "x", 1);
  ASSERT_EQ(net(sys_net_bnet_sendto, 1, kBuf, 1, 0, kSa), 1u);
  arm();
  EXPECT_TRUE(tw_wait_until([&] {
    // The sets are filled on each try because a try made before the datagram arrives clears the
    // read bit. The result is 2 as one descriptor counts once in each set.
    arm();
    return net(sys_net_bnet_select, 41, rset, wset, 0, kOpt) == 2u;
  }, 5000));
  EXPECT_EQ(guest_read32(rset + 4), 1u << 8);
  // Only the read set: readable sets its bit; nothing asked, nothing set.
  guest_fill(kSets, 0, 256);
  guest_write32(rset + 4, 1u << 8);
  // The socket is writable as well, but with no write set passed only the read bit is counted.
  EXPECT_EQ(net(sys_net_bnet_select, 41, rset, 0, 0, kOpt), 1u);
  EXPECT_EQ(guest_read32(rset + 4), 1u << 8);
}

TEST_F(SysNet, address_texts_and_the_resolver) {
  tw_test_put_string(kText, "192.168.1.20");
  // The result has the first number in its top byte: 192, 168, 1 and 20 are C0, A8, 01 and 14.
  EXPECT_EQ(net(sys_net_bnet_inet_addr, kText), 0xC0A80114u);
  EXPECT_EQ(net(sys_net_bnet_inet_aton, kText, kOpt), 1u);
  EXPECT_EQ(guest_read32(kOpt), 0xC0A80114u);
  EXPECT_EQ(net(sys_net_bnet_inet_pton, 2, kText, kOpt + 4), 1u);
  EXPECT_EQ(guest_read32(kOpt + 4), 0xC0A80114u);
  // 300 does not fit a byte. The three functions report this differently: inet_addr with all ones,
  // inet_aton and inet_pton with 0.
  tw_test_put_string(kText, "300.1.1.1");
  EXPECT_EQ(net(sys_net_bnet_inet_addr, kText), 0xFFFFFFFFu);
  EXPECT_EQ(net(sys_net_bnet_inet_aton, kText, kOpt), 0u);
  EXPECT_EQ(net(sys_net_bnet_inet_pton, 2, kText, kOpt), 0u);
  // An unsupported family is an error with an errno (47), unlike a malformed text, which gives 0.
  // A null text is an error as well, with errno 14.
  EXPECT_EQ(net(sys_net_bnet_inet_pton, 10, kText, kOpt), ~0ull);
  EXPECT_EQ(sys_net_last_errno(), 47u);
  EXPECT_EQ(net(sys_net_bnet_inet_pton, 2, 0, kOpt), ~0ull);
  EXPECT_EQ(sys_net_last_errno(), 14u);
  // Without the exports there is no allocator: the calls that need guest words answer 0.
  EXPECT_EQ(net(sys_net_bnet_inet_ntoa, 0x7F000001), 0u);
  EXPECT_EQ(net(sys_net_errno_loc), 0u);
}

// Adds the exports on top of SysNet's setup. Order matters: PS3_NET_ONLINE must be set and the
// cache reset before registration, and the socket exports must go in before the offline group,
// since the first row registered under a name is the one that answers.
struct SysNetExports : SysNet {
  void SetUp() override {
    SysNet::SetUp();
    setenv("PS3_NET_ONLINE", "1", 1);
    env_cache_reset();
    testing::internal::CaptureStdout();
    hle_tables_reset();
    // The allocator supplies the guest memory that the errno words, address texts and host entries
    // are returned in.
    sys_net_register_exports(guest_bump_alloc);
    hle_register_group("net_offline");  // the offline rows come after, as at start-up
    out = testing::internal::GetCapturedStdout();
  }
  std::string out;
};

TEST_F(SysNetExports, the_exports_answer_the_import_names_before_the_offline_rows) {
  EXPECT_NE(out.find("[sys_net] PS3_NET_ONLINE: host sockets registered (28 exports)"), std::string::npos) << out;
  uint64_t a = tw_test_hle_call("socket", {2, 2, 0});
  ASSERT_EQ(a, 1u);
  put_sockaddr(kSa, kTwLoopback, 0);
  ASSERT_EQ(tw_test_hle_call("bind", {a, kSa}), 0u);
  ASSERT_EQ(tw_test_hle_call("getsockname", {a, kSa, kLen}), 0u);
  uint64_t b = tw_test_hle_call("socket", {2, 2, 0});
  guest_write_bytes(kBuf, "0123456789abcdef", 16);
  ASSERT_EQ(tw_test_hle_call("sendto", {b, kBuf, 16, 0, kSa}), 16u);
  EXPECT_EQ(tw_test_hle_call("recvfrom", {a, kBuf2, 64, 0, kSa2, kLen}), 16u);
  // A failure, then the errno word already holds it.
  EXPECT_EQ(tw_test_hle_call("recvfrom", {a, kBuf2, 64, 0x80, 0, 0}), err(35));
  // The word is fetched only after the failure and must already hold 35. After the next failure
  // the same address reads 9, so the game may keep the pointer.
  uint64_t w = tw_test_hle_call("_sys_net_errno_loc", {});
  ASSERT_NE(w, 0u);
  EXPECT_EQ(guest_read32(uint32_t(w)), 35u);
  EXPECT_EQ(tw_test_hle_call("socketclose", {77}), err(9));
  EXPECT_EQ(guest_read32(uint32_t(w)), 9u);
  tw_test_put_string(kText, "x");
  uint64_t ntoa = tw_test_hle_call("inet_ntoa", {0xC0A80001});
  ASSERT_NE(ntoa, 0u);
  EXPECT_EQ(guest_read_string(uint32_t(ntoa), 16), "192.168.0.1");
  EXPECT_EQ(tw_test_hle_call("sys_net_free_thread_context", {}), 0u);
  EXPECT_EQ(tw_test_hle_call("sys_net_finalize_network", {}), 0u);
  EXPECT_EQ(tw_test_hle_call("socketclose", {a}), err(9));  // finalisation closed it
}

TEST_F(SysNetExports, gethostbyname_fills_the_hostent_block_or_sets_h_errno) {
  tw_test_put_string(kText, "127.0.0.1");
  uint64_t h = tw_test_hle_call("gethostbyname", {kText});
  ASSERT_NE(h, 0u);
  // Everything lies in one block at b: the name text at 64, an empty alias list at 32, the address
  // list at 40 and the address at 48. The header's words point to these, and each list ends with a
  // null word.
  uint32_t b = uint32_t(h);
  EXPECT_EQ(guest_read32(b), b + 64);
  EXPECT_EQ(guest_read_string(b + 64, 64), "127.0.0.1");
  EXPECT_EQ(guest_read32(b + 4), b + 32);
  EXPECT_EQ(guest_read32(b + 32), 0u);
  EXPECT_EQ(guest_read32(b + 8), 2u);
  EXPECT_EQ(guest_read32(b + 12), 4u);
  EXPECT_EQ(guest_read32(b + 16), b + 40);
  EXPECT_EQ(guest_read32(b + 40), b + 48);
  EXPECT_EQ(guest_read32(b + 44), 0u);
  EXPECT_EQ(guest_read32(b + 48), 0x7F000001u);
  // The .invalid domain is reserved and never resolves, so the lookup fails with or without a
  // network.
  tw_test_put_string(kText, "nosuch.invalid");
  EXPECT_EQ(tw_test_hle_call("gethostbyname", {kText}), 0u);
  uint64_t he = tw_test_hle_call("_sys_net_h_errno_loc", {});
  ASSERT_NE(he, 0u);
  EXPECT_EQ(guest_read32(uint32_t(he)), 1u);
}

TEST_F(SysNet, p2p_datagram_sockets_bind_the_p2p_port_and_report_the_virtual_port) {
  int64_t p = int64_t(net(sys_net_bnet_socket, 2, 6, 17));
  // Asks for port 5000 and virtual port 3. The host socket is bound to the P2P port instead of
  // 5000, as getsockname shows.
  put_sockaddr(kSa, 0, 5000, 3);
  ASSERT_EQ(net(sys_net_bnet_bind, p, kSa), 0u);
  ASSERT_EQ(net(sys_net_bnet_getsockname, p, kSa, kLen), 0u);
  EXPECT_EQ(sockaddr_port(kSa), uint16_t(ubra_p2p_port()));
  int64_t b = sock(2);
  put_sockaddr(kSa, kTwLoopback, uint16_t(ubra_p2p_port()));
  guest_write_bytes(kBuf, "p2p!", 4);
  ASSERT_EQ(net(sys_net_bnet_sendto, b, kBuf, 4, 0, kSa), 4u);
  ASSERT_EQ(net(sys_net_bnet_recvfrom, p, kBuf2, 64, 0, kSa2, kLen), 4u);
  // The sender is an ordinary UDP socket with no virtual port of its own, so the 3 comes from the
  // receiving socket's bind.
  EXPECT_EQ(guest_read16(kSa2 + 8), 3);  // the row's virtual port
  EXPECT_EQ(guest_read32(kSa2 + 4), 0x7F000001u);
}

namespace {
// Runs a socket call on its own thread; false when it has not returned within 5 s
// (the thread is left behind: the case has failed and its process ends).
bool returns_in_time(std::function<uint64_t()> call, uint64_t* result) {
  // The flag and the value are shared with the thread by counted pointers, so they stay valid when
  // the thread is detached and this function returns.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto value = std::make_shared<std::atomic<uint64_t>>(0);
  std::thread t([=] {
    // The value is stored before the flag, so a caller that sees the flag also sees the value.
    value->store(call());
    done->store(true);
  });
  if (!tw_wait_until([&] { return done->load(); }, 5000)) {
    t.detach();
    return false;
  }
  t.join();
  *result = value->load();
  return true;
}
}  // namespace

TEST_F(SysNet, a_peeked_relay_datagram_is_taken_off_once_and_the_next_datagram_follows) {
  int64_t p = int64_t(net(sys_net_bnet_socket, 2, 6, 0));
  put_sockaddr(kSa, 0, 5000, 3);
  ASSERT_EQ(net(sys_net_bnet_bind, p, kSa), 0u);
  int64_t b = sock(2);
  put_sockaddr(kSa, kTwLoopback, uint16_t(ubra_p2p_port()));
  // Nine bytes starting with the magic, which the P2P datagram receive treats as relay traffic and
  // not as the game's.
  const uint8_t probe[9] = {'U', 'B', 'R', 'A', 2, 0, 0, 0, 20};
  auto send = [&](const void* bytes, uint32_t n) {
    guest_write_bytes(kBuf, bytes, n);
    ASSERT_EQ(net(sys_net_bnet_sendto, b, kBuf, n, 0, kSa), n);
  };
  // Fills the entry again on each call and waits up to a second, so that the receives below find
  // the datagram already queued.
  auto readable = [&] {
    guest_write32(kFds, uint32_t(p));
    guest_write32(kFds + 4, 0x00010000);
    return net(sys_net_bnet_poll, kFds, 1, 1000) == 1u;
  };
  send(probe, 9);
  ASSERT_TRUE(readable());
  // A peek leaves a datagram at the head of the queue, so a relay datagram that was only peeked
  // would be met again and again. The receive runs under a time limit to turn such an endless loop
  // into a failure.
  uint64_t r = 0;
  // Peek and don't wait with only the probe queued: consumed, then "would block".
  ASSERT_TRUE(returns_in_time([&] { return net(sys_net_bnet_recvfrom, p, kBuf2, 64, 0x82, kSa2, kLen); }, &r));
  EXPECT_EQ(r, err(35));
  // A probe, then the game's datagram: a peek passes the probe and shows the
  // game's datagram, which stays queued.
  send(probe, 9);
  send("game", 4);
  ASSERT_TRUE(readable());
  ASSERT_TRUE(returns_in_time([&] { return net(sys_net_bnet_recvfrom, p, kBuf2, 64, 0x2, kSa2, kLen); }, &r));
  EXPECT_EQ(r, 4u);
  EXPECT_EQ(guest_read_string(kBuf2, 4), "game");
  // A plain receive takes the datagram that the peek showed. The next call finds nothing, so
  // neither the probe nor a second copy is left.
  EXPECT_EQ(net(sys_net_bnet_recvfrom, p, kBuf2, 64, 0x80, kSa2, kLen), 4u);
  EXPECT_EQ(guest_read_string(kBuf2, 4), "game");
  EXPECT_EQ(net(sys_net_bnet_recvfrom, p, kBuf2, 64, 0x80, kSa2, kLen), err(35));
}

TEST_F(SysNet, p2p_stream_bytes_that_begin_with_the_relay_magic_are_the_games) {
  int64_t l = sock(1);
  put_sockaddr(kSa, kTwLoopback, 0);
  ASSERT_EQ(net(sys_net_bnet_bind, l, kSa), 0u);
  ASSERT_EQ(net(sys_net_bnet_listen, l, 4), 0u);
  net(sys_net_bnet_getsockname, l, kSa, kLen);
  // Type 10 is the P2P stream type. The other end is a plain listener, so the test controls every
  // byte that arrives.
  int64_t c = int64_t(net(sys_net_bnet_socket, 2, 10, 0));
  ASSERT_EQ(net(sys_net_bnet_connect, c, kSa), 0u);  // not relayed: a direct connection
  int64_t far = int64_t(net(sys_net_bnet_accept, l, kSa2, kLen));
  ASSERT_GT(far, 0);
  // The same nine bytes that the datagram receive swallows. On a stream they can be ordinary game
  // data and must come through whole.
  const uint8_t chunk[9] = {'U', 'B', 'R', 'A', 2, 0, 0, 0, 20};
  guest_write_bytes(kBuf, chunk, sizeof chunk);
  ASSERT_EQ(net(sys_net_bnet_send, far, kBuf, 9, 0), 9u);
  guest_write32(kFds, uint32_t(c));
  guest_write32(kFds + 4, 0x00010000);
  // The receive below does not wait, so the bytes must have arrived first.
  ASSERT_EQ(net(sys_net_bnet_poll, kFds, 1, 1000), 1u);
  guest_fill(kBuf2, 0, 16);
  EXPECT_EQ(net(sys_net_bnet_recvfrom, c, kBuf2, 16, 0x80, kSa2, kLen), 9u);
  uint8_t got[9];
  guest_read_bytes(kBuf2, got, 9);
  EXPECT_EQ(std::memcmp(got, chunk, 9), 0);
}
