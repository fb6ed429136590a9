// HTTP responses from a peer on loopback through cellHttp: a transaction, its
// request, the status, the length, every header and the body read in pieces.
// Input: the guest's receive size (16 bits, 0 counts as 1), then the response bytes
// the peer sends once it has the request head, before it closes.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/guest_mem.h"
#include "host/net.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
constexpr uint32_t kOut = 0x00B00000, kRec = 0x00B00100, kText = 0x00B01000, kPool = 0x00B02000,
                   kBuf = 0x01000000;
constexpr uint32_t kLoopback = 0x0100007F;
constexpr uint32_t kPoolSize = 0x10000;
// A body past 1 MiB only repeats the reads before it.
constexpr uint32_t kMaxBody = 0x100000;
int g_listen = -1;
uint16_t g_port = 0;
uint32_t g_client = 0;

std::atomic<bool> g_stop{false};

// One connection: the request head, then the response, then the close; nothing
// when the transaction never connected.
void serve(const std::string& response) {
  while (!host_net_wait(g_listen, kHostPollIn, 5))
    if (g_stop) return;
  int c = host_net_accept(g_listen, nullptr, nullptr);
  if (c < 0) return;
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    int64_t n = host_net_recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, size_t(n));
  }
  host_net_send(c, response.data(), response.size());
  host_net_shutdown(c, 2);
  host_net_close(c);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  fuzz_require({"cellHttpInit", "cellHttpCreateClient", "cellHttpCreateTransaction", "cellHttpDestroyTransaction",
                "cellHttpSendRequest", "cellHttpRecvResponse", "cellHttpResponseGetStatusCode",
                "cellHttpResponseGetContentLength", "cellHttpResponseGetAllHeaders", "cellHttpSetRecvTimeOut"});
  g_listen = host_net_socket(1, 0);
  if (g_listen < 0 || host_net_bind(g_listen, kLoopback, 0) != 0 || host_net_listen(g_listen, 4) != 0 ||
      host_net_sockname(g_listen, nullptr, &g_port) != 0) {
    std::fprintf(stderr, "fuzz: no loopback listener\n");
    std::exit(2);
  }
  if (fuzz_call("cellHttpInit", {0, 0}) != 0 || fuzz_call("cellHttpCreateClient", {kOut}) != 0) {
    std::fprintf(stderr, "fuzz: cellHttp does not start\n");
    std::exit(2);
  }
  g_client = guest_read32(kOut);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  uint32_t piece = in.u16();
  if (!piece) piece = 1;
  std::string response = in.rest();
  std::thread peer(serve, response);
  guest_fill(kRec, 0, 24);
  const char* strings[] = {"http", "127.0.0.1", "/", "GET"};
  const uint32_t at[] = {kText, kText + 0x20, kText + 0x200, kText + 0x800};
  for (int i = 0; i < 4; ++i) guest_write_bytes(at[i], strings[i], std::strlen(strings[i]) + 1);
  guest_write32(kRec, kText);
  guest_write32(kRec + 4, kText + 0x20);
  guest_write32(kRec + 16, kText + 0x200);
  guest_write32(kRec + 20, g_port);
  if (fuzz_call("cellHttpCreateTransaction", {kOut, g_client, kText + 0x800, kRec}) == 0) {
    uint32_t t = guest_read32(kOut);
    fuzz_call("cellHttpSetRecvTimeOut", {t, 2000000});
    if (fuzz_call("cellHttpSendRequest", {t, 0, 0, 0}) == 0) {
      fuzz_call("cellHttpResponseGetStatusCode", {t, kOut});
      fuzz_call("cellHttpResponseGetContentLength", {t, kOut});
      guest_write32(kOut + 8, 0);
      fuzz_call("cellHttpResponseGetAllHeaders", {t, kOut, kOut + 4, 0, 0, kOut + 8});
      uint32_t need = guest_read32(kOut + 8);
      if (need <= kPoolSize) fuzz_call("cellHttpResponseGetAllHeaders", {t, kOut, kOut + 4, kPool, need, kOut + 8});
      for (uint32_t total = 0; total < kMaxBody;) {
        if (fuzz_call("cellHttpRecvResponse", {t, kBuf, piece, kOut}) != 0) break;
        uint32_t n = guest_read32(kOut);
        if (!n) break;
        total += n;
      }
      fuzz_call("cellHttpResponseGetContentLength", {t, kOut});
    }
    fuzz_call("cellHttpDestroyTransaction", {t});
  }
  g_stop = true;
  peer.join();
  g_stop = false;
  return 0;
}
