// A 16 MiB response body through cellHttpRecvResponse into 64 KiB guest buffers,
// against a recv loop into a 64 KiB host buffer from the same kind of loopback peer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/nid.h"
#include "host/net.h"
#include "tests/support/guest_fixture.h"

namespace {
// A body_server thread on a loopback port sends the same 16 MiB body to whoever connects. One
// benchmark fetches it through the cellHttp calls, passing strings, a request record and results
// through guest memory; the other reads it from a plain socket. Each round makes a new request or
// connection and checks the total received, so setting up the exchange is part of the time.
constexpr uint32_t kLoopback = 0x0100007F, kBody = 16u << 20, kChunk = 64u << 10;
constexpr uint32_t kOut = 0x00B00000, kRec = 0x00B00100, kText = 0x00B01000, kBuf = 0x01000000;

// Serves each connection a response of kBody bytes (with its head when asked).
struct body_server {
  int listen = host_net_socket(1, 0);
  uint16_t port = 0;
  std::thread thread;
  explicit body_server(bool head) {
    host_net_bind(listen, kLoopback, 0);
    host_net_listen(listen, 8);
    // Binding to port 0 lets the system choose a free one, which is read back before the thread
    // starts and clients need it.
    host_net_sockname(listen, nullptr, &port);
    thread = std::thread([this, head] {
      std::vector<char> block(kChunk, 'x');
      for (;;) {
        int c = host_net_accept(listen, nullptr, nullptr);
        if (c < 0) return;
        char req[4096];
        // The plain loop sends no request, so waiting for one there would block both ends.
        if (head) host_net_recv(c, req, sizeof req, 0);
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
        if (head) host_net_send(c, h.data(), h.size());
        for (uint32_t sent = 0; sent < kBody; sent += kChunk) host_net_send(c, block.data(), kChunk);
        // Without a head, closing the connection is the only sign that the body has ended.
        host_net_close(c);
      }
    });
  }
  // The thread leaves its loop only when accept fails, so the listening socket is shut down and
  // closed before the join.
  ~body_server() {
    host_net_shutdown(listen, 2);
    host_net_close(listen);
    thread.join();
  }
};

uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args, 0x18000); }

void BM_HttpRecvResponse16MiB(benchmark::State& st) {
  tw_test_guest_space();
  hle_tables_reset();
  ppu_hle_register_all();
  body_server server(true);
  call("cellHttpInit", {0, 0});
  call("cellHttpCreateClient", {kOut});
  uint32_t client = guest_read32(kOut);
  for (auto _ : st) {
    // Clearing all 24 bytes leaves the words not written below at zero.
    guest_fill(kRec, 0, 24);
    tw_test_put_string(kText, "127.0.0.1");
    tw_test_put_string(kText + 0x100, "/");
    tw_test_put_string(kText + 0x200, "GET");
    guest_write32(kRec + 4, kText);
    guest_write32(kRec + 16, kText + 0x100);
    guest_write32(kRec + 20, server.port);
    call("cellHttpCreateTransaction", {kOut, client, kText + 0x200, kRec});
    // kOut receives the client, the transaction and then each byte count, so a handle must be read
    // before the next call overwrites it.
    uint32_t t = guest_read32(kOut);
    call("cellHttpSendRequest", {t, 0, 0, 0});
    uint64_t total = 0;
    for (;;) {
      call("cellHttpRecvResponse", {t, kBuf, kChunk, kOut});
      uint32_t n = guest_read32(kOut);
      if (!n) break;
      total += n;
    }
    if (total != kBody) st.SkipWithError("short body");
    call("cellHttpDestroyTransaction", {t});
  }
  call("cellHttpEnd", {});
}
BENCHMARK(BM_HttpRecvResponse16MiB)->Unit(benchmark::kMillisecond);

void BM_HostRecvLoop16MiB(benchmark::State& st) {
  body_server server(false);
  std::vector<char> buf(kChunk);
  for (auto _ : st) {
    int s = host_net_socket(1, 0);
    host_net_connect(s, kLoopback, server.port);
    uint64_t total = 0;
    for (;;) {
      int64_t n = host_net_recv(s, buf.data(), buf.size(), 0);
      // Zero is the peer's close and a negative value an error; the total check below tells a full
      // body from a broken one.
      if (n <= 0) break;
      total += uint64_t(n);
    }
    host_net_close(s);
    if (total != kBody) st.SkipWithError("short body");
  }
}
BENCHMARK(BM_HostRecvLoop16MiB)->Unit(benchmark::kMillisecond);
}  // namespace
