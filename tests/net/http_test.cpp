// cellHttp and cellHttpUtil as the guest reaches them, against a scripted peer on
// loopback, Python's http.server and an openssl TLS server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/net.h"
#include "tests/support/guest_fixture.h"

namespace fs = std::filesystem;

namespace {
// Exercises the HTTP client and URI helper calls by name, passing strings, records and results
// through fixed areas of guest memory. In the client tests the fixture initialises the library and
// makes a client, transaction() builds a request record, and a peer on loopback answers from a
// thread or a separate process. A response is pulled by the status, length and receive calls after
// the send. kOut is shared by nearly all result words, so a value has to be read before the next
// call overwrites it.
constexpr uint32_t kStack = 0x18000, kOut = 0x00B00000, kRec = 0x00B00100, kText = 0x00B01000,
                   kPool = 0x00B02000, kBuf = 0x01000000;
constexpr uint32_t kLoopback = 0x0100007F;

// Error codes come back as negative 32-bit values widened to 64 bits: 0x80710109 is compared as
// 0xFFFFFFFF80710109. A plain 32-bit constant would never match.
uint64_t sext(uint32_t v) { return uint64_t(int64_t(int32_t(v))); }
uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args, kStack); }

// A one-connection peer: takes the request head (and as many body bytes as asked),
// then sends the script's pieces one by one and closes (or stays silent).
class scripted_peer {
 public:
  // Binding to port 0 lets the host choose, and the port is read back before the thread starts, so
  // port() is valid as soon as construction ends. Listening has also begun by then, so a client
  // may connect before the thread reaches accept. The script is captured by value because the
  // caller's vector is often a temporary.
  scripted_peer(std::vector<std::string> pieces, size_t body = 0, bool silent = false) {
    listen_ = host_net_socket(1, 0);
    host_net_bind(listen_, kLoopback, 0);
    host_net_listen(listen_, 1);
    host_net_sockname(listen_, nullptr, &port_);
    thread_ = std::thread([this, pieces, body, silent] {
      // A negative result is how the thread ends when no client ever came and the destructor shut
      // the listener down.
      int c = host_net_accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      // The search runs over everything gathered so far, so a blank line split between two reads
      // is still found.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        int64_t n = host_net_recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, size_t(n));
      }
      // Counts only what follows the blank line. For the POST row the head is 60 bytes, so with
      // body 5 the loop reads on until 65 have arrived.
      while (request_.size() - (request_.find("\r\n\r\n") + 4) < body) {
        int64_t n = host_net_recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, size_t(n));
      }
      for (const std::string& p : pieces) {
        host_net_send(c, p.data(), p.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // separate segments
      }
      // Holding the connection open gives the client neither data nor a close, which leaves its
      // time-out as the only way out.
      if (silent) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      host_net_close(c);
    });
  }
  // stop_ must be set before the join, or a silent peer would never finish. The shutdown releases
  // a thread still waiting in accept, and the join has to precede the end of the members the
  // thread uses.
  ~scripted_peer() {
    stop_ = true;
    host_net_shutdown(listen_, 2);
    host_net_close(listen_);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  // Joins first, so the text is complete and no longer being written. That also means it blocks
  // until a client has been served, and it would not return for a silent peer, whose stop_ is set
  // only in the destructor.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
  // Atomic because the test's thread sets it while the peer's thread polls it.
  std::atomic<bool> stop_{false};
};

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    hle_tables_reset();
    ppu_hle_register_all();
    ASSERT_EQ(call("cellHttpInit", {0, 0}), 0u);
    ASSERT_EQ(call("cellHttpCreateClient", {kOut}), 0u);
    // Taken out of kOut at once, since later calls write their results to the same word.
    client_ = guest_read32(kOut);
  }
  // Pairs with the init in SetUp; initialising twice without an end between is an error, as
  // limits_and_states checks.
  void TearDown() override { call("cellHttpEnd", {}); }
  // A transaction on host:port path.
  uint32_t transaction(const char* method, const std::string& host, uint16_t port, const std::string& path,
                       const char* scheme = "http") {
    // The record is six words: scheme, host, user, password, path and port. Clearing it leaves
    // user and password null, as they are not filled in below.
    guest_fill(kRec, 0, 24);
    tw_test_put_string(kText, scheme);
    // The strings share one area at fixed offsets, so the host has 0x1E0 bytes before the path and
    // the path 0x600 before the method. Longer text would run into its neighbour.
    tw_test_put_string(kText + 0x20, host);
    tw_test_put_string(kText + 0x200, path);
    tw_test_put_string(kText + 0x800, method);
    guest_write32(kRec, kText);
    guest_write32(kRec + 4, kText + 0x20);
    guest_write32(kRec + 16, kText + 0x200);
    guest_write32(kRec + 20, port);
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(call("cellHttpCreateTransaction", {kOut, client_, kText + 0x800, kRec}), 0u);
    return guest_read32(kOut);
  }
  // Reads the whole body in pieces of size bytes.
  std::string read_body(uint32_t t, uint32_t size) {
    std::string body;
    for (;;) {
      uint64_t r = call("cellHttpRecvResponse", {t, kBuf, size, kOut});
      EXPECT_EQ(r, 0u);
      uint32_t n = guest_read32(kOut);
      // A zero count marks the end of the body. Stopping on an error as well keeps a failing call
      // from looping forever.
      if (r || !n) break;
      std::string piece(n, '\0');
      guest_read_bytes(kBuf, piece.data(), n);
      body += piece;
    }
    return body;
  }
  uint32_t client_ = 0;
};

// The whole request is compared byte for byte, so header order and spelling count. Content-Length
// comes from the body size when none was set (5 for POST) and from the set value even without a
// body (77 for PUT), while GET carries none. Host is expected without the port, although the peer
// does not listen on 80.
TEST_F(Http, request_heads_are_exactly_the_platforms) {
  struct row {
    const char* method;
    uint32_t body;
    uint64_t set_length;
    int headers;
    std::string want;
  } rows[] = {
      {"GET", 0, 0, 0, "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"POST", 5, 0, 0, "POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"},
      {"PUT", 0, 77, 2, "PUT /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 77\r\nX-0: v0\r\nX-1: v1\r\n\r\n"},
  };
  for (const row& r : rows) {
    // The peer is told the body size so that it waits for "hello" too; otherwise it could answer
    // and close with only the head recorded.
    scripted_peer peer({"HTTP/1.1 204 No Content\r\n\r\n"}, r.body);
    uint32_t t = transaction(r.method, "127.0.0.1", peer.port(), "/p?q=1");
    if (r.set_length) {
      EXPECT_EQ(call("cellHttpSetRequestContentLength", {t, r.set_length}), 0u);
    }
    for (int i = 0; i < r.headers; ++i) {
      // Both headers go through the same two guest slots, so the expected X-0 and X-1 can appear
      // together only if the add call copies the text.
      tw_test_put_string(kText + 0x900, "X-" + std::to_string(i));
      tw_test_put_string(kText + 0x980, "v" + std::to_string(i));
      EXPECT_EQ(call("cellHttpAddRequestHeader", {t, kText + 0x900, kText + 0x980}), 0u);
    }
    tw_test_put_string(kBuf, "hello");
    EXPECT_EQ(call("cellHttpSendRequest", {t, r.body ? kBuf : 0, r.body, kOut}), 0u);
    // The count covers body bytes only, not the head: 5 for POST and 0 for the others.
    EXPECT_EQ(guest_read32(kOut), r.body);
    EXPECT_EQ(call("cellHttpResponseGetStatusCode", {t, kOut}), 0u);
    EXPECT_EQ(guest_read32(kOut), 204u);
    EXPECT_EQ(peer.request(), r.want);
    call("cellHttpDestroyTransaction", {t});
  }
}

TEST_F(Http, response_scripts) {
  // Twenty fixed characters and 8169 letters make 8189 bytes without a line end. Neither row built
  // from it contains the blank line that ends a head.
  std::string head8190 = "HTTP/1.1 200 OK\r\nX: " + std::string(8190 - 21, 'a');
  struct row {
    std::vector<std::string> pieces;
    // A nonzero code ends the row after the status check, so the columns after it are then unused.
    uint64_t status_rc;
    int status;
    uint64_t length_rc;
    // Compared at first only when length_rc is 0. ~0ull is expected for a Content-Length that does
    // not fit in 64 bits, and it also skips the body read, because that row's peer sends no body.
    uint64_t length;
    std::string body;
  } rows[] = {
      // The head split over reads, then the body.
      {{"HTTP/1.1 200 OK\r\nConte", "nt-Length: 4\r\n", "\r\nbody"}, 0, 200, 0, 4, "body"},
      // Head and body in one segment: the body comes from the leftover block.
      {{"HTTP/1.0 201 Created\r\ncontent-length:  3\r\n\r\nabc"}, 0, 201, 0, 3, "abc"},
      // Content-Length inside another header's value counts too.
      {{"HTTP/1.1 200 OK\r\nX-Note: CONTENT-LENGTH: 2\r\n\r\nxy"}, 0, 200, 0, 2, "xy"},
      // No length: the body ends at the close; the length is known afterwards.
      {{"HTTP/1.1 200 OK\r\n\r\n", "stream", "ed"}, 0, 200, sext(0x80710017), 0, "streamed"},
      // A chunked body is handed over with its framing.
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n"}, 0, 200,
       sext(0x80710017), 0, "3\r\nabc\r\n0\r\n\r\n"},
      {{"HTTX/1.1 200 OK\r\n\r\n"}, sext(0x80710109), 0, 0, 0, ""},
      {{head8190}, sext(0x80710109), 0, 0, 0, ""},
      {{head8190 + "\r\n"}, sext(0x80710109), 0, 0, 0, ""},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 123456789012345678901\r\n\r\n"}, 0, 200, 0, ~0ull, ""},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(i);
    scripted_peer peer(r.pieces);
    uint32_t t = transaction("GET", "127.0.0.1", peer.port(), "/");
    // Expected to succeed even for the rows with a bad head: the response is not examined until a
    // later call asks for it.
    ASSERT_EQ(call("cellHttpSendRequest", {t, 0, 0, 0}), 0u);
    EXPECT_EQ(call("cellHttpResponseGetStatusCode", {t, kOut}), r.status_rc);
    if (r.status_rc) {
      call("cellHttpDestroyTransaction", {t});
      continue;
    }
    EXPECT_EQ(guest_read32(kOut), uint32_t(r.status));
    EXPECT_EQ(call("cellHttpResponseGetContentLength", {t, kOut}), r.length_rc);
    if (!r.length_rc) {
      EXPECT_EQ(guest_read64(kOut), r.length);
    }
    if (r.length != ~0ull) {
      // Five bytes at a time is less than the longer bodies, so "streamed" needs at least two
      // calls and the position between them must be kept.
      EXPECT_EQ(read_body(t, 5), r.body);
    }
    // Once the close has been reached, the same query succeeds and gives the bytes handed over.
    // For the chunked row that is 13, framing included.
    if (r.length_rc) {
      EXPECT_EQ(call("cellHttpResponseGetContentLength", {t, kOut}), 0u);
      EXPECT_EQ(guest_read64(kOut), r.body.size());
    }
    call("cellHttpDestroyTransaction", {t});
  }
}

TEST_F(Http, line_breaks_in_the_head_are_refused_before_anything_is_sent) {
  // This peer is not expected to get a connection, so its request() must not be called here; the
  // destructor ends the thread.
  scripted_peer peer({"HTTP/1.1 200 OK\r\n\r\n"});
  uint32_t t = transaction("GET", "127.0.0.1", peer.port(), "/a\r\nX-Evil: 1");
  // A planted value shows that the failing send still writes a zero count, rather than leaving the
  // word alone.
  guest_write32(kOut, 0x55);
  EXPECT_EQ(call("cellHttpSendRequest", {t, 0, 0, kOut}), sext(0x80710108));
  EXPECT_EQ(guest_read32(kOut), 0u);
  uint32_t t2 = transaction("GET", "127.0.0.1", peer.port(), "/ok");
  tw_test_put_string(kText + 0x900, "X");
  // A bare line feed is enough to be refused. The add call accepts the value, and the error
  // appears only at the send.
  tw_test_put_string(kText + 0x980, "v\nGET /other HTTP/1.1");
  ASSERT_EQ(call("cellHttpAddRequestHeader", {t2, kText + 0x900, kText + 0x980}), 0u);
  EXPECT_EQ(call("cellHttpSendRequest", {t2, 0, 0, 0}), sext(0x80710108));
  EXPECT_EQ(call("cellHttpRecvResponse", {t2, kBuf, 16, kOut}), sext(0x80710107));  // no socket
}

TEST_F(Http, limits_and_states) {
  // The loop starts at 1 because SetUp already made a client; seven more reach the limit of eight.
  for (int i = 1; i < 8; ++i) ASSERT_EQ(call("cellHttpCreateClient", {kOut}), 0u);
  EXPECT_EQ(call("cellHttpCreateClient", {kOut}), sext(0x80710103));
  // Port 1 is never contacted, since creating a transaction does not connect. The calls below name
  // handles 0, 1 and 2 directly, so they rely on numbering that starts at 0 after an init.
  for (int i = 0; i < 32; ++i) transaction("GET", "127.0.0.1", 1, "/");
  // Reuses the method string and record that the last transaction() call left in guest memory.
  EXPECT_EQ(call("cellHttpCreateTransaction", {kOut, client_, kText + 0x800, kRec}), sext(0x80710103));
  for (int i = 0; i < 16; ++i) ASSERT_EQ(call("cellHttpAddRequestHeader", {0, kText, kText}), 0u);
  EXPECT_EQ(call("cellHttpAddRequestHeader", {0, kText, kText}), sext(0x80710106));
  // After an abort the handle still exists but gives 0x8071010C, unlike the handle 40 below, which
  // was never created and gives 0x80710104.
  EXPECT_EQ(call("cellHttpAbortTransaction", {1}), 0u);
  EXPECT_EQ(call("cellHttpSendRequest", {1, 0, 0, 0}), sext(0x8071010C));
  EXPECT_EQ(call("cellHttpRecvResponse", {1, kBuf, 4, kOut}), sext(0x8071010C));
  EXPECT_EQ(call("cellHttpRecvResponse", {40, kBuf, 4, kOut}), sext(0x80710104));
  EXPECT_EQ(call("cellHttpInit", {0, 0}), sext(0x80710102));
  // Buffers outside the guest space: a bad argument before any host call.
  EXPECT_EQ(call("cellHttpSendRequest", {2, 0xFFFFFF00, 0x1000, 0}), sext(0x80710105));
  EXPECT_EQ(call("cellHttpsInit", {0, 0}), 0u);
  EXPECT_EQ(call("cellHttpsInit", {0, 0}), sext(0x80711102));
  EXPECT_EQ(call("cellHttpsSetCACert", {0, 0, 0}), sext(0x80711103));
}

TEST_F(Http, https_without_a_port_goes_to_80_and_a_tls_server_ends_the_head_read) {
  // Filled by hand instead of through transaction(), so that the path pointer and the port stay 0.
  // The printed address then shows the defaults, "/" and 80.
  guest_fill(kRec, 0, 24);
  tw_test_put_string(kText, "https");
  tw_test_put_string(kText + 0x20, "127.0.0.1");
  guest_write32(kRec, kText);
  guest_write32(kRec + 4, kText + 0x20);
  tw_test_put_string(kText + 0x800, "GET");
  // The capture surrounds only the create call, because the address under test is printed there.
  testing::internal::CaptureStdout();
  ASSERT_EQ(call("cellHttpCreateTransaction", {kOut, client_, kText + 0x800, kRec}), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("GET https://127.0.0.1:80/"), std::string::npos) << out;
  // A TLS server answers a plain request by closing: the head read fails, no wait.
  fs::path dir = fs::temp_directory_path() / ("tw_tls_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string log;
  if (tw_test_run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                      (dir / "k.pem").string() + " -out " + (dir / "c.pem").string() + " 2>&1",
                  &log) != 0)
    GTEST_SKIP() << log;
  uint16_t port = 0;
  {
    // Binding to port 0 and closing again yields a port number that was just free, which s_server
    // needs on its command line.
    int s = host_net_socket(1, 0);
    host_net_bind(s, kLoopback, 0);
    host_net_sockname(s, nullptr, &port);
    host_net_close(s);
  }
  // The shell prints the background server's process id. The server's own output is discarded so
  // that pid holds nothing else.
  std::string cmd = "openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -key " +
                    (dir / "k.pem").string() + " -cert " + (dir / "c.pem").string() + " >/dev/null 2>&1 & echo $!";
  std::string pid;
  ASSERT_EQ(tw_test_run(cmd, &pid), 0);
  bool up = false;
  // Retries for about four seconds, with a new socket for each attempt, as the server needs time
  // to start listening.
  for (int i = 0; i < 200 && !up; ++i) {
    int s = host_net_socket(1, 0);
    up = host_net_connect(s, kLoopback, port) == 0;
    host_net_close(s);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up);
  // The port is passed explicitly here, as the https scheme alone would lead to port 80.
  uint32_t t = transaction("GET", "127.0.0.1", port, "/", "https");
  ASSERT_EQ(call("cellHttpSendRequest", {t, 0, 0, 0}), 0u);
  EXPECT_EQ(call("cellHttpRecvResponse", {t, kBuf, 16, kOut}), sext(0x80710109));
  tw_test_run("kill " + pid, &log);
  fs::remove_all(dir);
}

TEST_F(Http, a_silent_peer_ends_at_the_receive_time_out) {
  // With no pieces and silent set, the peer takes the request and then does nothing. The expected
  // code is the same one a malformed head gives, so it does not tell the two apart.
  scripted_peer peer({}, 0, true);
  uint32_t t = transaction("GET", "localhost", peer.port(), "/");  // ::1 first, then 127.0.0.1
  ASSERT_EQ(call("cellHttpSetRecvTimeOut", {t, 200000}), 0u);
  ASSERT_EQ(call("cellHttpSendRequest", {t, 0, 0, 0}), 0u);
  EXPECT_EQ(call("cellHttpRecvResponse", {t, kBuf, 16, kOut}), sext(0x80710109));
  EXPECT_EQ(guest_read32(kOut), 0u);
}

TEST_F(Http, python_server_body_reads_back_whole) {
  fs::path dir = fs::temp_directory_path() / ("tw_httpsrv_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<char> data(1 << 20);
  std::mt19937 rng(3);
  // The fixed seed gives the same megabyte on every run, and the random bytes include zeros and
  // line ends that a text-based copy would damage.
  for (char& c : data) c = char(rng());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts.
  std::ofstream(dir / "f.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));
  std::string pid, log;
  // Port 0 lets the server pick its own port, which it announces in its log. The -u option
  // matters, since buffered output might not reach the log while the server runs.
  ASSERT_EQ(tw_test_run("cd " + tw_sh_quote(dir.string()) +
                            " && (/usr/bin/python3 -u -m http.server --bind 127.0.0.1 0 > srv.log 2>&1 & echo $!)",
                        &pid),
            0);
  uint16_t port = 0;
  for (int i = 0; i < 300 && !port; ++i) {
    std::ifstream f(dir / "srv.log");
    std::string line;
    while (std::getline(f, line)) {
      // stoi stops at the first character that is not a digit, so "port 41235 (" gives 41235. The
      // log is reopened on each round because the line may not have been written yet.
      size_t at = line.find("port ");
      if (at != std::string::npos) port = uint16_t(std::stoi(line.substr(at + 5)));
    }
    if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(port, 0);
  // The first size does not divide the 1048576 bytes evenly and the second does, which covers both
  // a partial and a full last piece.
  for (uint32_t size : {1000u, 65536u}) {
    uint32_t t = transaction("GET", "127.0.0.1", port, "/f.bin");
    ASSERT_EQ(call("cellHttpSendRequest", {t, 0, 0, 0}), 0u);
    EXPECT_EQ(call("cellHttpResponseGetContentLength", {t, kOut}), 0u);
    EXPECT_EQ(guest_read64(kOut), data.size());
    std::string body = read_body(t, size);
    // The size test comes first to keep memcmp within both buffers. A plain comparison of strings
    // would print the whole megabyte on a mismatch.
    EXPECT_TRUE(body.size() == data.size() && std::memcmp(body.data(), data.data(), data.size()) == 0) << size;
    // All headers: a size query, a pool too small, then the full pool.
    guest_write32(kOut + 8, 0);
    EXPECT_EQ(call("cellHttpResponseGetAllHeaders", {t, kOut, kOut + 4, 0, 0, kOut + 8}), 0u);
    uint32_t need = guest_read32(kOut + 8);
    EXPECT_GT(need, 40u);
    // One byte less than the reported size must fail, which shows that the figure is exact and not
    // an estimate.
    EXPECT_EQ(call("cellHttpResponseGetAllHeaders", {t, kOut, kOut + 4, kPool, need - 1, kOut + 8}),
              sext(0x80710106));
    ASSERT_EQ(call("cellHttpResponseGetAllHeaders", {t, kOut, kOut + 4, kPool, need, kOut + 8}), 0u);
    uint32_t items = guest_read32(kOut + 4);
    bool found = false;
    for (uint32_t i = 0; i < items; ++i) {
      // The pool begins with one pair of 4-byte guest pointers per header, name then value, so
      // item i starts at 8 * i.
      std::string name = guest_read_string(guest_read32(kPool + 8 * i), 128);
      std::string value = guest_read_string(guest_read32(kPool + 8 * i + 4), 128);
      if (name == "Content-Length") found = value == std::to_string(data.size());
    }
    EXPECT_TRUE(found);
    call("cellHttpDestroyTransaction", {t});
  }
  tw_test_run("kill " + pid, &log);
  fs::remove_all(dir);
}

// ---- cellHttpUtil ----
class HttpUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    hle_tables_reset();
    ppu_hle_register_all();
  }
};

TEST_F(HttpUtil, parse_uri_splits_every_part_and_sizes_the_pool) {
  struct row {
    const char* uri;
    const char *scheme, *host, *path, *user, *password;
    uint32_t port;
  } rows[] = {
      {"http://me:pw@example.com:8080/a/b?x=1#frag", "http", "example.com", "/a/b?x=1", "me", "pw", 8080},
      {"https://example.com", "https", "example.com", "/", nullptr, nullptr, 443},
      {"http://host:/p", "http", "host", "/p", nullptr, nullptr, 0},
      {"ftp://host/p", "ftp", "host", "/p", nullptr, nullptr, 0},
      {"host.only/x", nullptr, "host.only", "/x", nullptr, nullptr, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.uri);
    tw_test_put_string(kText, r.uri);
    guest_write32(kOut, 0);
    // With no pool the call only reports the size it needs. The next two calls show that this size
    // is enough and one byte less is not.
    ASSERT_EQ(call("cellHttpUtilParseUri", {kRec, kText, 0, 0, kOut}), 0u);
    uint32_t need = guest_read32(kOut);
    EXPECT_EQ(call("cellHttpUtilParseUri", {kRec, kText, kPool, need - 1, 0}), sext(0x80711003));
    ASSERT_EQ(call("cellHttpUtilParseUri", {kRec, kText, kPool, need, 0}), 0u);
    // The record holds guest pointers into the pool. A null one means the part is absent, which is
    // kept distinct from an empty string.
    auto part = [](uint32_t off) {
      uint32_t p = guest_read32(kRec + off);
      return p ? guest_read_string(p, 2048) : std::string("(none)");
    };
    EXPECT_EQ(part(0), r.scheme ? r.scheme : "(none)");
    EXPECT_EQ(part(4), r.host);
    EXPECT_EQ(part(16), r.path);
    EXPECT_EQ(part(8), r.user ? r.user : "(none)");
    EXPECT_EQ(part(12), r.password ? r.password : "(none)");
    // With no port in the text the scheme decides: https gives 443 and ftp gives 0. An empty port
    // after the colon also gives 0, even for http.
    EXPECT_EQ(guest_read32(kRec + 20), r.port);
  }
  // Parts past their limits are cut: a 2000-character host keeps 255.
  tw_test_put_string(kText, "http://" + std::string(2000, 'h') + "/" + std::string(2000, 'p'));
  // The text is 4008 characters and a terminator, which still fits in the 4096 bytes between kText
  // and kPool.
  ASSERT_EQ(call("cellHttpUtilParseUri", {kRec, kText, 0, 0, kOut}), 0u);
  ASSERT_EQ(call("cellHttpUtilParseUri", {kRec, kText, kPool, guest_read32(kOut), 0}), 0u);
  EXPECT_EQ(guest_read_string(guest_read32(kRec + 4), 4096).size(), 255u);
  // The 1023 characters include the leading slash.
  EXPECT_EQ(guest_read_string(guest_read32(kRec + 16), 4096).size(), 1023u);
  // Built back: the default port is left out, another one kept.
  tw_test_put_string(kText, "https://example.com:444/p?q");
  ASSERT_EQ(call("cellHttpUtilParseUri", {kRec, kText, kPool, 256, 0}), 0u);
  ASSERT_EQ(call("cellHttpUtilBuildUri", {kBuf, 256, kRec, kOut}), 0u);
  EXPECT_EQ(guest_read_string(kBuf, 256), "https://example.com:444/p?q");
  // The address has 27 characters, so a 10-byte buffer is too small.
  EXPECT_EQ(call("cellHttpUtilBuildUri", {kBuf, 10, kRec, kOut}), sext(0x80711003));
  EXPECT_EQ(call("cellHttpUtilParseUri", {0, kText, 0, 0, kOut}), sext(0x80711001));
}

TEST_F(HttpUtil, escapes_and_base64_follow_the_edge_rules) {
  // Four bytes with no terminator, so the call has to go by the length it is given.
  const uint8_t in[4] = {'a', ' ', 'b', '~'};
  guest_write_bytes(kText, in, 4);
  // The filler makes any byte written past the expected end visible.
  guest_fill(kBuf, 0x55, 16);
  ASSERT_EQ(call("cellHttpUtilEscapeUri", {kBuf, 6, kText, 4, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 6u);
  EXPECT_EQ(guest_read_string(kBuf, 6), "a%20b~");
  EXPECT_EQ(guest_read8(kBuf + 6), 0x55u);  // no room, no terminator
  // "a%20b~" is six characters, so five is one short even though no terminator is required.
  EXPECT_EQ(call("cellHttpUtilEscapeUri", {kBuf, 5, kText, 4, kOut}), sext(0x80711003));
  tw_test_put_string(kText, "100%");
  ASSERT_EQ(call("cellHttpUtilUnescapeUri", {kBuf, 16, kText, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 4u);
  // A percent sign without two digits after it is kept as it stands.
  EXPECT_EQ(guest_read_string(kBuf, 4), "100%");
  guest_write_bytes(kText, "abc", 3);
  // Unlike the escape call, the encoder insists on room for a terminator: "YWJj" needs five bytes,
  // not four.
  EXPECT_EQ(call("cellHttpUtilBase64Encode", {kBuf, 4, kText, 3, kOut}), sext(0x80711003));
  ASSERT_EQ(call("cellHttpUtilBase64Encode", {kBuf, 5, kText, 3, kOut}), 0u);
  EXPECT_EQ(guest_read_string(kBuf, 5), "YWJj");
  // Padding in the second place is an error, since the first byte already needs bits from two
  // characters.
  tw_test_put_string(kText, "Y=Jj");
  EXPECT_EQ(call("cellHttpUtilBase64Decode", {kBuf, 16, kText, 4, kOut}), sext(0x80711004));
  // The fourth character alone gives the third byte, an absent third counting as 0.
  guest_fill(kBuf, 0x55, 16);
  tw_test_put_string(kText, "AB=C");
  // A, B and C stand for 0, 1 and 2. The first byte is 0 << 2 | 1 >> 4 = 0. The second is left out
  // because the third character is absent, and the last is 0 << 6 | 2 = 2, stored directly after
  // the first.
  ASSERT_EQ(call("cellHttpUtilBase64Decode", {kBuf, 16, kText, 4, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 2u);
  EXPECT_EQ(guest_read8(kBuf), 0x00u);
  EXPECT_EQ(guest_read8(kBuf + 1), 0x02u);
  EXPECT_EQ(guest_read8(kBuf + 2), 0x55u);
  tw_test_put_string(kText, "a");
  tw_test_put_string(kText + 0x10, "b c");
  ASSERT_EQ(call("cellHttpUtilFormUrlEncode", {kBuf, 16, kText, kText + 0x10, kOut}), 0u);
  // A space becomes %20 here, not the plus sign often seen in form data.
  EXPECT_EQ(guest_read_string(kBuf, 16), "a=b%20c");
  // A buffer that runs past the top of the space: a bad argument, nothing written.
  EXPECT_EQ(call("cellHttpUtilBase64Encode", {0xFFFFFFF0, 0x100, kText, 3, kOut}), sext(0x80711001));
}

TEST_F(HttpUtil, random_inputs_agree_with_base64_and_quote) {
  std::mt19937 rng(5);
  std::string inputs, want_b64, want_quote;
  std::vector<std::string> cases;
  for (int i = 0; i < 1000; ++i) {
    // Lengths run from 0 to 39, so empty input and all three base64 padding cases can occur.
    std::string s(rng() % 40, '\0');
    for (char& c : s) c = char(rng() % 256);
    cases.push_back(s);
  }
  // The oracles, over every case at once: one hexadecimal input per line.
  fs::path f = fs::temp_directory_path() / ("tw_b64_" + std::to_string(getpid()));
  {
    // The inner block closes the file, and so flushes it, before Python opens it.
    std::ofstream o(f);
    for (const std::string& s : cases) {
      for (unsigned char c : s) o << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
      o << "\n";
    }
  }
  std::string out;
  // safe='' makes quote escape the slash too, which it would otherwise leave alone.
  ASSERT_EQ(tw_test_run("/usr/bin/python3 -c " +
                            tw_sh_quote("import sys, base64, urllib.parse\n"
                                        "for line in open(sys.argv[1]):\n"
                                        "    b = bytes.fromhex(line.strip())\n"
                                        "    print(base64.b64encode(b).decode(), urllib.parse.quote(b, safe=''))\n") +
                            " " + tw_sh_quote(f.string()),
                        &out),
            0);
  fs::remove(f);
  std::istringstream lines(out);
  for (const std::string& s : cases) {
    std::string b64, quoted;
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // Neither encoding can contain a space, so the first one separates them. For empty input the
    // line is a single space and both parts are empty.
    size_t sp = line.find(' ');
    b64 = line.substr(0, sp);
    quoted = line.substr(sp + 1);
    guest_write_bytes(kText, s.data(), s.size());
    // 256 bytes is ample: 39 input bytes give at most 52 base64 characters or 117 escaped ones,
    // plus a terminator.
    ASSERT_EQ(call("cellHttpUtilBase64Encode", {kBuf, 256, kText, s.size(), kOut}), 0u);
    EXPECT_EQ(guest_read_string(kBuf, 256), b64);
    ASSERT_EQ(call("cellHttpUtilEscapeUri", {kBuf, 256, kText, s.size(), kOut}), 0u);
    EXPECT_EQ(guest_read_string(kBuf, 256), quoted);
    // And back.
    tw_test_put_string(kText + 0x400, b64);
    ASSERT_EQ(call("cellHttpUtilBase64Decode", {kBuf, 256, kText + 0x400, b64.size(), kOut}), 0u);
    EXPECT_EQ(guest_read32(kOut), s.size());
    // Compared by the known length, since the decoded bytes may contain zeros that would cut a
    // string read short.
    std::string back(s.size(), '\0');
    guest_read_bytes(kBuf, back.data(), back.size());
    EXPECT_EQ(back, s);
  }
}
}  // namespace
