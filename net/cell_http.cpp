// cellHttp and cellHttps: a plain HTTP/1.1 client on blocking host sockets, at most
// 8 clients and 32 transactions, one new connection per request, no TLS (an "https"
// URI goes out as plain TCP), no chunk decoding, no redirects, no reuse.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/net.h"
#include "net/http_uri.h"

namespace {
// The helpers read_head, read_body, recv_response and ensure_head return these codes raw, with 0
// for success. The entry points pass them through err() once on the way to the guest, so a helper
// must not wrap a code itself.
constexpr uint32_t kNotInit = 0x80710101, kAlreadyInit = 0x80710102, kNoSlot = 0x80710103, kBadId = 0x80710104,
                   kNullArg = 0x80710105, kTooMany = 0x80710106, kNoConnection = 0x80710107,
                   kSendFailed = 0x80710108, kRecvFailed = 0x80710109, kAborted = 0x8071010C,
                   kNoLength = 0x80710017;
constexpr uint32_t kHttpsNotInit = 0x80711101, kHttpsAlreadyInit = 0x80711102, kHttpsNoHandle = 0x80711103;
// The longest response head accepted, in bytes. The array in http_transaction has one byte more,
// so a terminating zero still fits when all 8191 are filled.
constexpr uint32_t kHeadMax = 8191;

// Time-outs are in microseconds and belong to the client, so its transactions share them: 30000000
// is 30 s and 120000000 is 120 s. A value of 0 means no time-out.
struct http_client {
  int32_t in_use = 0;
  uint32_t resolve_us = 30000000, connect_us = 30000000, send_us = 120000000, recv_us = 120000000;
};
struct http_header {
  std::string name, value;
};
// One slot of g_trans, addressed by the guest through its index. It moves from created to sent
// (socket set) to head_parsed, and a new send takes it back to the start. The destructor does not
// close the socket, so http_reset_connection has to run before a slot is rebuilt or given up.
struct http_transaction {
  int32_t in_use = 0;
  uint32_t client = 0;
  std::string method, url, host, path;
  uint32_t port = 0;
  int32_t status = 0;
  // Meaningful as the body's length only while length_known is set. It comes from the response
  // head or, when the head names no length, from the count of bytes received once the peer closes.
  uint64_t content_length = 0;
  int32_t length_known = 0;
  uint64_t request_length = 0;
  // A separate flag, because a request length of 0 is a valid setting and is sent as
  // "Content-Length: 0".
  int32_t request_length_set = 0;
  // Sticky: http_reset_connection leaves it alone, so an aborted transaction refuses to send and
  // receive until its slot is rebuilt.
  int32_t aborted = 0;
  std::vector<http_header> headers;
  // Owned by the transaction. It is set only after a whole request has gone out, and kHostSockNone
  // means there is nothing to receive from.
  int socket = kHostSockNone;
  int32_t head_parsed = 0;
  uint64_t body_received = 0;  // 64-bit: a body past 4 GiB keeps its count
  int32_t peer_closed = 0;
  char head[kHeadMax + 1] = {};
  // head_bytes counts all that was received into head, which may run on into the body; head_length
  // ends just after the blank line. Both are 0 after a reset.
  uint32_t head_bytes = 0, head_length = 0;
  // Body bytes that arrived in the same receive as the end of the head. read_body hands them out
  // before it touches the socket again.
  std::vector<uint8_t> leftover;
};

bool g_init = false, g_https_init = false;
http_client g_clients[8];
http_transaction g_trans[32];

uint64_t err(uint32_t code) { return lv2_err(code); }

// Drops everything tied to one connection, yet keeps the request (method, host, path, headers,
// request length), the aborted flag and the last status and content length. A transaction can
// therefore be sent again with the same headers. Calling it twice is harmless, since the socket is
// cleared after the close.
void http_reset_connection(http_transaction& t) {
  if (t.socket != kHostSockNone) host_net_close(t.socket);
  t.socket = kHostSockNone;
  t.head_bytes = t.head_length = 0;
  t.head_parsed = 0;
  t.body_received = 0;
  t.peer_closed = 0;
  t.leftover.clear();
  t.leftover.shrink_to_fit();
}

// Closes no socket, so open connections must be reset before this runs, as cellHttpEnd does.
void clear_tables() {
  for (auto& c : g_clients) c = http_client{};
  for (auto& t : g_trans) {
    // The slot is destroyed and rebuilt in place, which needs no temporary object carrying the 8
    // KiB head buffer.
    t.~http_transaction();
    new (&t) http_transaction();
  }
}

// 1-999 us count as 1 ms; 0 stays 0 (no time-out).
int timeout_ms(uint32_t us) { return us == 0 ? 0 : us < 1000 ? 1 : int(us / 1000); }

// An out word or a record the guest passes: 0 when null or outside the guest space.
bool out_ok(uint64_t ea, uint64_t size) { return ea && guest_range_ok(uint32_t(ea), size); }

// The full 64-bit id is compared, so a value with high bits set is refused instead of being cut
// down to a valid index. The result points into g_trans and is null for a free slot.
http_transaction* trans_of(uint64_t id) { return id <= 31 && g_trans[id].in_use ? &g_trans[id] : nullptr; }

// A guest text cut at max characters; "" for 0.
std::string text(uint32_t ea, size_t max) { return ea ? guest_read_string(ea, max) : std::string(); }

// A send may take only part of the data, so the loop goes on from where the last one stopped. A
// result of 0 counts as failure too; otherwise the loop could spin without progress.
bool send_all(int s, const uint8_t* p, size_t n) {
  while (n) {
    int64_t r = host_net_send(s, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Reads the response head; 0 or the error code (the connection reset on error).
uint32_t read_head(http_transaction& t, uint32_t id) {
  std::printf("[cellHttp] RecvResponse(trans=%u) - reading response headers\n", id);
  for (;;) {
    // Each receive appends to what is already there. The room left is at least one byte, because
    // the check at the end of the loop gives up once the buffer is full.
    int64_t r = host_net_recv(t.socket, t.head + t.head_bytes, kHeadMax - t.head_bytes, 0);
    if (r <= 0) {
      std::printf("[cellHttp]   recv() failed during header read (n=%d)\n", int(r < 0 ? -1 : 0));
      http_reset_connection(t);
      return kRecvFailed;
    }
    t.head_bytes += uint32_t(r);
    if (t.head_bytes >= 4) {
      // The search covers the whole buffer again on each pass, so a blank line split between two
      // receives is still found.
      const char* end = static_cast<const char*>(memmem(t.head, t.head_bytes, "\r\n\r\n", 4));
      if (end) {
        // The 4 counts the "\r\n\r\n" itself. With the match at offset 96, head_length is 100, and
        // if 120 bytes had arrived, the last 20 become leftover.
        t.head_length = uint32_t(end - t.head) + 4;
        break;
      }
    }
    if (t.head_bytes >= kHeadMax) {
      std::printf("[cellHttp]   Header buffer overflow, no \\r\\n\\r\\n found\n");
      http_reset_connection(t);
      return kRecvFailed;
    }
  }
  int major, minor, status;
  // A short copy that is sure to end in a zero, as sscanf needs; the receive buffer has no
  // terminator yet at this point.
  char line[64] = {};
  std::memcpy(line, t.head, std::min<size_t>(t.head_bytes, sizeof line - 1));
  // All three numbers must be read: "HTTP/1.1 404 Not Found" gives 1, 1 and 404. The reason text
  // is ignored.
  if (std::sscanf(line, "HTTP/%d.%d %d", &major, &minor, &status) < 3) {
    std::printf("[cellHttp]   Failed to parse status line\n");
    http_reset_connection(t);
    return kRecvFailed;
  }
  t.status = status;
  std::printf("[cellHttp]   Response status: %d\n", status);
  // Content-Length anywhere in the head, in any case (also inside another value).
  t.length_known = 0;
  // Terminates the buffer for strlen and strtoull below. head_bytes is at most 8191, the last
  // index of the array.
  t.head[t.head_bytes] = 0;
  // The lower-case copy has the same byte offsets as head, so a position found in it can be used
  // to read the number from the original.
  std::string lower(t.head, std::strlen(t.head));
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("content-length:");
  if (at != std::string::npos) {
    // 15 is the length of "content-length:", which puts p on the first character after the colon.
    const char* p = t.head + at + 15;
    while (*p == ' ') p++;
    t.content_length = std::strtoull(p, nullptr, 10);
    t.length_known = 1;
    std::printf("[cellHttp]   Content-Length: %llu\n", (unsigned long long)t.content_length);
  }
  if (t.head_bytes > t.head_length) t.leftover.assign(t.head + t.head_length, t.head + t.head_bytes);
  // Set last, so that a failed read never leaves the head marked as parsed. From here on the
  // getters answer from the stored data without touching the socket.
  t.head_parsed = 1;
  return 0;
}

// The body part of RecvResponse; 0 or an error code, *got the bytes placed.
uint32_t read_body(http_transaction& t, uint32_t buf, uint32_t size, uint32_t* got) {
  *got = 0;
  // These cases succeed with 0 bytes. ensure_head relies on the first one: it passes no buffer in
  // order to read the head and leave the body alone.
  if (!buf || !size || (t.length_known && t.body_received >= t.content_length) || t.peer_closed) return 0;
  uint32_t filled = 0;
  // Bytes that came with the head are earlier in the stream than anything still in the socket, so
  // they must go out first. When the guest's buffer is smaller, the rest stays for the next call.
  if (!t.leftover.empty()) {
    uint32_t n = uint32_t(std::min<size_t>(t.leftover.size(), size));
    guest_write_bytes(buf, t.leftover.data(), n);
    t.leftover.erase(t.leftover.begin(), t.leftover.begin() + n);
    filled += n;
    t.body_received += n;
  }
  while (filled < size) {
    uint64_t want = size - filled;
    // Asking for no more than the body still owes keeps the loop from blocking on a connection the
    // server holds open. With size 100, a length of 50 and 30 leftover bytes placed, want is
    // min(70, 20) = 20; after those arrive it is 0 and the loop ends. The inner min stops the
    // subtraction from wrapping.
    if (t.length_known) want = std::min<uint64_t>(want, t.content_length - std::min(t.content_length, t.body_received));
    if (!want) break;
    // The host writes straight into guest memory: commit the range first.
    guest_commit_range(buf + filled, want);
    int64_t r = host_net_recv(t.socket, guest_host_ptr(buf + filled), size_t(want), 0);
    if (r < 0) {
      // Bytes already placed are reported as a success, and a later call meets the error if it
      // persists. Returning the code here would lose them, because *got is still 0.
      if (filled) break;
      std::printf("[cellHttp]   recv() error during body read\n");
      return kRecvFailed;
    }
    if (r == 0) {
      t.peer_closed = 1;
      // Without a Content-Length the close marks the end of the body. The total received so far
      // becomes the length, so cellHttpResponseGetContentLength succeeds from now on.
      if (!t.length_known) {
        t.content_length = t.body_received;
        t.length_known = 1;
      }
      break;
    }
    // The receive wrote through a host pointer and not through guest_write_bytes, so the change is
    // reported here, for the r bytes that really arrived and not for the want bytes asked for.
    guest_notify_written(buf + filled, size_t(r));
    filled += uint32_t(r);
    t.body_received += uint64_t(r);
  }
  *got = filled;
  return 0;
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }
}  // namespace

// The guest's pool is only logged; the tables and buffers here live in host memory. A second call
// without cellHttpEnd between fails and leaves the existing clients and transactions untouched.
uint64_t cellHttpInit(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellHttp] Init(pool=%p, poolSize=%u)\n", reinterpret_cast<void*>(uintptr_t(uint32_t(r3))),
              uint32_t(r4));
  if (g_init) return err(kAlreadyInit);
  clear_tables();
  g_init = true;
  return 0;
}
TW_HLE_MAIN(cellHttpInit, cellHttpInit);

uint64_t cellHttpEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellHttp] End()\n");
  if (!g_init) return err(kNotInit);
  // Connections are closed while the table still holds their sockets. After clear_tables the
  // handles would be lost.
  for (auto& t : g_trans)
    if (t.in_use) http_reset_connection(t);
  clear_tables();
  g_init = false;
  return 0;
}
TW_HLE_MAIN(cellHttpEnd, cellHttpEnd);

uint64_t cellHttpCreateClient(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!g_init) return err(kNotInit);
  if (!out_ok(r3, 4)) return err(kNullArg);
  for (uint32_t i = 0; i < 8; ++i)
    if (!g_clients[i].in_use) {
      // A reused slot starts again with the default time-outs, not those of the client that held
      // it before.
      g_clients[i] = http_client{};
      g_clients[i].in_use = 1;
      guest_write32(uint32_t(r3), i);
      std::printf("[cellHttp] CreateClient(id=%u)\n", i);
      return 0;
    }
  return err(kNoSlot);
}
TW_HLE_MAIN(cellHttpCreateClient, cellHttpCreateClient);

uint64_t cellHttpDestroyClient(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!g_init) return err(kNotInit);
  uint32_t id = uint32_t(r3);
  if (r3 > 7 || !g_clients[id].in_use) return err(kBadId);
  std::printf("[cellHttp] DestroyClient(id=%u)\n", id);
  // Transactions refer to their client by index. If they outlived it, the next
  // cellHttpCreateClient could take the same slot and they would silently work with the new
  // client's time-outs.
  for (auto& t : g_trans)
    if (t.in_use && t.client == id) {
      http_reset_connection(t);
      t.in_use = 0;
    }
  g_clients[id].in_use = 0;
  return 0;
}
TW_HLE_MAIN(cellHttpDestroyClient, cellHttpDestroyClient);

uint64_t cellHttpCreateTransaction(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  if (!g_init) return err(kNotInit);
  // The out word, the method and the URI record are all required and are checked before a slot is
  // taken, so a bad argument changes nothing.
  if (!out_ok(r3, 4) || !out_ok(r5, 1) || !out_ok(r6, http_uri_record::kSize)) return err(kNullArg);
  uint32_t client = uint32_t(r4);
  if (r4 > 7 || !g_clients[client].in_use) return err(kBadId);
  int id = -1;
  for (int i = 0; i < 32; ++i)
    if (!g_trans[i].in_use) {
      id = i;
      break;
    }
  if (id < 0) return err(kNoSlot);
  http_transaction& t = g_trans[id];
  // The reset comes before the destructor, which would not close a socket.
  http_reset_connection(t);
  t.~http_transaction();
  new (&t) http_transaction();
  t.in_use = 1;
  t.client = client;
  t.method = text(uint32_t(r5), 15);
  uint32_t rec = uint32_t(r6);
  uint32_t host = guest_read32(rec + http_uri_record::kHost), path = guest_read32(rec + http_uri_record::kPath);
  uint32_t scheme = guest_read32(rec + http_uri_record::kScheme), port = guest_read32(rec + http_uri_record::kPort);
  t.host = host ? text(host, 255) : "unknown";
  t.path = path ? text(path, 511) : "/";
  t.port = port ? port : 80;
  std::string sch = scheme ? text(scheme, 1023) : "http";
  // The joined URL is used only in log lines, so cutting it at 1023 characters does not affect the
  // request, which is built from host, port and path.
  char url[1024];
  std::snprintf(url, sizeof url, "%s://%s:%u%s", sch.c_str(), t.host.c_str(), t.port, t.path.c_str());
  t.url = url;
  guest_write32(uint32_t(r3), uint32_t(id));
  std::printf("[cellHttp] CreateTransaction(client=%u, %s %s) -> trans=%u\n", client, t.method.c_str(), t.url.c_str(),
              uint32_t(id));
  return 0;
}
TW_HLE_MAIN(cellHttpCreateTransaction, cellHttpCreateTransaction);

uint64_t cellHttpDestroyTransaction(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  if (!g_init) return err(kNotInit);
  http_transaction* t = trans_of(r3);
  if (!t) return err(kBadId);
  std::printf("[cellHttp] DestroyTransaction(trans=%u)\n", uint32_t(r3));
  http_reset_connection(*t);
  // Only the flag is cleared. The strings and headers stay in the slot until
  // cellHttpCreateTransaction or clear_tables rebuilds it.
  t->in_use = 0;
  return 0;
}
TW_HLE_MAIN(cellHttpDestroyTransaction, cellHttpDestroyTransaction);

// Checks the arguments, drops any earlier connection, connects, sends head and body, and only then
// stores the socket for cellHttpRecvResponse. It blocks throughout. Sending again starts a new
// exchange and discards any unread part of the previous response.
uint64_t cellHttpSendRequest(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  if (!g_init) return err(kNotInit);
  http_transaction* tp = trans_of(r3);
  if (!tp) return err(kBadId);
  http_transaction& t = *tp;
  uint32_t id = uint32_t(r3), body = uint32_t(r4), size = uint32_t(r5), out = uint32_t(r6);
  if ((out && !out_ok(out, 4)) || (body && size && !guest_range_ok(body, size))) return err(kNullArg);
  if (t.aborted) {
    std::printf("[cellHttp] SendRequest(trans=%u) - transaction aborted\n", id);
    return err(kAborted);
  }
  std::printf("[cellHttp] SendRequest(trans=%u, %s %s, bodySize=%u)\n", id, t.method.c_str(), t.url.c_str(), size);
  http_reset_connection(t);
  // From this point each failure also sets the guest's out word to 0. The earlier returns leave
  // that word unwritten.
  auto fail = [&](uint32_t code) {
    if (out) guest_write32(out, 0);
    return err(code);
  };
  // A line break in any part of the head would add headers or a second request.
  bool breaks = has_line_break(t.method) || has_line_break(t.host) || has_line_break(t.path);
  for (const http_header& h : t.headers) breaks = breaks || has_line_break(h.name) || has_line_break(h.value);
  // Refusing happens before the connect, so there is no socket to close on this path.
  if (breaks) {
    std::printf("[cellHttp]   Refused: CR or LF in the request head\n");
    return fail(kSendFailed);
  }
  // The client is sure to be live, since cellHttpDestroyClient also ends its transactions.
  const http_client& c = g_clients[t.client];
  int gai = 0;
  int s = host_net_stream_connect(t.host.c_str(), uint16_t(t.port), timeout_ms(c.send_us), timeout_ms(c.recv_us), &gai);
  if (s == kHostNetNoName) {
    std::printf("[cellHttp]   getaddrinfo failed for '%s': %d\n", t.host.c_str(), gai);
    return fail(kNoConnection);
  }
  if (s == kHostNetNoSocket) {
    std::printf("[cellHttp]   socket() failed\n");
    return fail(kNoConnection);
  }
  if (s < 0) {
    std::printf("[cellHttp]   connect() failed to %s:%u\n", t.host.c_str(), t.port);
    return fail(kNoConnection);
  }
  std::printf("[cellHttp]   Connected to %s:%u\n", t.host.c_str(), t.port);
  std::string head = t.method + " " + t.path + " HTTP/1.1\r\nHost: " + t.host + "\r\n";
  char line[64];
  // A body size given with this call wins over the length from cellHttpSetRequestContentLength;
  // only one of the two lines is ever written. The longest, with 20 digits, takes 38 characters
  // and fits the buffer.
  if (size) {
    std::snprintf(line, sizeof line, "Content-Length: %u\r\n", size);
    head += line;
  } else if (t.request_length_set) {
    std::snprintf(line, sizeof line, "Content-Length: %llu\r\n", (unsigned long long)t.request_length);
    head += line;
  }
  for (const http_header& h : t.headers) head += h.name + ": " + h.value + "\r\n";
  head += "\r\n";
  if (!send_all(s, reinterpret_cast<const uint8_t*>(head.data()), head.size())) {
    std::printf("[cellHttp]   Failed to send request headers\n");
    // The socket still belongs to this function and not to the transaction, so each failing path
    // after the connect has to close it here.
    host_net_close(s);
    return fail(kSendFailed);
  }
  if (size && body) {
    // The host reads the body straight from guest memory: commit it first.
    guest_commit_range(body, size);
    if (!send_all(s, guest_host_ptr(body), size)) {
      std::printf("[cellHttp]   Failed to send request body\n");
      host_net_close(s);
      return fail(kSendFailed);
    }
  }
  std::printf("[cellHttp]   Request sent (%d header bytes + %u body bytes)\n", int(head.size()), size);
  // Ownership passes to the transaction only now. After a failed send it has no socket, and
  // cellHttpRecvResponse answers kNoConnection.
  t.socket = s;
  if (out) guest_write32(out, size);
  return 0;
}
TW_HLE_MAIN(cellHttpSendRequest, cellHttpSendRequest);

namespace {
// RecvResponse's steps; *got the bytes placed in the buffer.
uint32_t recv_response(uint32_t id, http_transaction& t, uint32_t buf, uint32_t size, uint32_t* got) {
  *got = 0;
  if (t.aborted) {
    std::printf("[cellHttp] RecvResponse(trans=%u) - transaction aborted\n", id);
    return kAborted;
  }
  if (t.socket == kHostSockNone) {
    std::printf("[cellHttp] RecvResponse(trans=%u) - no socket (send first)\n", id);
    return kNoConnection;
  }
  // The first call after a send reads the head and then goes straight on to the body; later calls
  // only read the body.
  if (!t.head_parsed)
    if (uint32_t e = read_head(t, id)) return e;
  return read_body(t, buf, size, got);
}
}  // namespace

uint64_t cellHttpRecvResponse(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  if (!g_init) return err(kNotInit);
  http_transaction* t = trans_of(r3);
  if (!t) return err(kBadId);
  uint32_t buf = uint32_t(r4), size = uint32_t(r5), out = uint32_t(r6);
  if ((out && !out_ok(out, 4)) || (buf && size && !guest_range_ok(buf, size))) return err(kNullArg);
  uint32_t got = 0;
  uint32_t e = recv_response(uint32_t(r3), *t, buf, size, &got);
  // Written on failure too, where got is 0, so the guest never reads an old count.
  if (out) guest_write32(out, got);
  return e ? err(e) : 0;
}
TW_HLE_MAIN(cellHttpRecvResponse, cellHttpRecvResponse);

namespace {
// The head parsed first when it is not yet; 0 or the error.
uint32_t ensure_head(uint64_t id, http_transaction** out) {
  if (!g_init) return kNotInit;
  http_transaction* t = trans_of(id);
  if (!t) return kBadId;
  *out = t;
  if (t->head_parsed) return 0;
  uint32_t got;
  return recv_response(uint32_t(id), *t, 0, 0, &got);
}
}  // namespace

uint64_t cellHttpResponseGetStatusCode(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
  http_transaction* t;
  if (uint32_t e = ensure_head(r3, &t)) return err(e);
  if (!out_ok(r4, 4)) return err(kNullArg);
  guest_write32(uint32_t(r4), uint32_t(t->status));
  return 0;
}
TW_HLE_MAIN(cellHttpResponseGetStatusCode, cellHttpResponseGetStatusCode);

uint64_t cellHttpResponseGetContentLength(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
  http_transaction* t;
  if (uint32_t e = ensure_head(r3, &t)) return err(e);
  if (!out_ok(r4, 8)) return err(kNullArg);
  // A response without a Content-Length ends up here until its body has been read up to the peer's
  // close.
  if (!t->length_known) return err(kNoLength);
  guest_write64(uint32_t(r4), t->content_length);
  return 0;
}
TW_HLE_MAIN(cellHttpResponseGetContentLength, cellHttpResponseGetContentLength);

// Splits the stored head into name and value pairs and packs them into the guest's pool: first a
// table of 8-byte entries (name address, value address), then the zero-terminated texts. With a
// null pool it only reports the size needed, so the guest can ask first and call again with enough
// room.
uint64_t cellHttpResponseGetAllHeaders(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                       uint64_t r8, uint64_t, uint64_t) {
  http_transaction* t;
  if (uint32_t e = ensure_head(r3, &t)) return err(e);
  uint32_t out_headers = uint32_t(r4), out_items = uint32_t(r5), pool = uint32_t(r6), pool_size = uint32_t(r7);
  uint32_t out_required = uint32_t(r8);
  if ((out_headers && !out_ok(out_headers, 4)) || (out_items && !out_ok(out_items, 4)) ||
      (out_required && !out_ok(out_required, 4)) || (pool && pool_size && !guest_range_ok(pool, pool_size)))
    return err(kNullArg);
  if (t->head_bytes < 4 || !t->head_length) return err(kRecvFailed);
  std::vector<http_header> hs;
  // The status line is skipped by starting after the first line feed. The scan stops at
  // head_length, so body bytes behind the head are not taken for headers.
  const char* lf = static_cast<const char*>(std::memchr(t->head, '\n', t->head_length));
  for (const char* p = lf ? lf + 1 : t->head + t->head_length; p < t->head + t->head_length;) {
    const char* e = static_cast<const char*>(std::memchr(p, '\n', size_t(t->head + t->head_length - p)));
    if (!e) e = t->head + t->head_length;
    std::string line(p, size_t(e - p));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // Lines without a colon, such as the closing blank line, and lines that begin with one are
    // dropped.
    if (colon != std::string::npos && colon > 0) {
      size_t v = colon + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) v++;
      hs.push_back({line.substr(0, colon), line.substr(v)});
    }
    p = e + 1;
  }
  // 8 bytes of table per header plus both texts with their terminators. For "A: b" and "Cd: ef"
  // that is 16 + (1 + 1 + 2) + (2 + 2 + 2) = 26.
  uint64_t required = 8 * hs.size();
  for (const http_header& h : hs) required += h.name.size() + h.value.size() + 2;
  if (out_required) guest_write32(out_required, uint32_t(required));
  // The needed size has already been written, so a pool that is too small can be enlarged and the
  // call repeated. Nothing is placed in the pool in either case.
  if (!pool || pool_size < required) {
    if (out_items) guest_write32(out_items, 0);
    return pool ? err(kTooMany) : 0;
  }
  // Texts start right behind the table. In the example above, the first name goes to pool + 16,
  // its value to pool + 18, the second name to pool + 20 and its value to pool + 23, ending at
  // pool + 26.
  uint32_t text_at = pool + 8 * uint32_t(hs.size());
  for (size_t i = 0; i < hs.size(); ++i) {
    guest_write32(pool + 8 * uint32_t(i), text_at);
    guest_write_bytes(text_at, hs[i].name.c_str(), hs[i].name.size() + 1);
    text_at += uint32_t(hs[i].name.size() + 1);
    guest_write32(pool + 8 * uint32_t(i) + 4, text_at);
    guest_write_bytes(text_at, hs[i].value.c_str(), hs[i].value.size() + 1);
    text_at += uint32_t(hs[i].value.size() + 1);
  }
  if (out_headers) guest_write32(out_headers, pool);
  if (out_items) guest_write32(out_items, uint32_t(hs.size()));
  return 0;
}
TW_HLE_MAIN(cellHttpResponseGetAllHeaders, cellHttpResponseGetAllHeaders);

// Unlike cellHttpResponseGetContentLength, this neither reads from the socket nor fails when the
// length is unknown; it returns the stored value, which is 0 in a new transaction.
uint64_t cellHttpGetResponseContentLength(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
  if (!g_init) return err(kNotInit);
  http_transaction* t = trans_of(r3);
  if (!t) return err(kBadId);
  if (!out_ok(r4, 8)) return err(kNullArg);
  guest_write64(uint32_t(r4), t->content_length);
  return 0;
}
TW_HLE_MAIN(cellHttpGetResponseContentLength, cellHttpGetResponseContentLength);

// Returns the stored status without waiting for a response: 0 before the first head is parsed, and
// the previous response's status after a resend until the new head is read.
uint64_t cellHttpGetStatusCode(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!g_init) return err(kNotInit);
  http_transaction* t = trans_of(r3);
  if (!t) return err(kBadId);
  if (!out_ok(r4, 4)) return err(kNullArg);
  guest_write32(uint32_t(r4), uint32_t(t->status));
  return 0;
}
TW_HLE_MAIN(cellHttpGetStatusCode, cellHttpGetStatusCode);

namespace {
enum class timeout_kind { resolve, connect, send, recv };
// The guest names a transaction, but the value is stored in its client and so applies to later
// requests of all that client's transactions.
uint64_t set_timeout(uint64_t id, uint64_t us, timeout_kind k) {
  if (!g_init) return err(kNotInit);
  http_transaction* t = trans_of(id);
  if (!t) return err(kBadId);
  static const char* const kNames[4] = {"SetResolveTimeOut", "SetConnectTimeOut", "SetSendTimeOut",
                                        "SetRecvTimeOut"};
  std::printf("[cellHttp] %s(trans=%u, %u us)\n", kNames[int(k)], uint32_t(id), uint32_t(us));
  http_client& c = g_clients[t->client];
  uint32_t v = uint32_t(us);
  switch (k) {
    case timeout_kind::resolve: c.resolve_us = v; break;
    case timeout_kind::connect: c.connect_us = v; break;
    case timeout_kind::send:
      c.send_us = v;
      // A connection already open was given its time-out at connect time, so it must be told of
      // the change. Open sockets of the client's other transactions keep their old value.
      if (t->socket != kHostSockNone) host_net_set_option(t->socket, host_net_opt::send_timeout_ms, timeout_ms(v));
      break;
    case timeout_kind::recv:
      c.recv_us = v;
      if (t->socket != kHostSockNone) host_net_set_option(t->socket, host_net_opt::receive_timeout_ms, timeout_ms(v));
      break;
  }
  return 0;
}
}  // namespace

uint64_t cellHttpSetResolveTimeOut(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  return set_timeout(r3, r4, timeout_kind::resolve);
}
TW_HLE_MAIN(cellHttpSetResolveTimeOut, cellHttpSetResolveTimeOut);
uint64_t cellHttpSetConnectTimeOut(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  return set_timeout(r3, r4, timeout_kind::connect);
}
TW_HLE_MAIN(cellHttpSetConnectTimeOut, cellHttpSetConnectTimeOut);
uint64_t cellHttpSetSendTimeOut(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  return set_timeout(r3, r4, timeout_kind::send);
}
TW_HLE_MAIN(cellHttpSetSendTimeOut, cellHttpSetSendTimeOut);
uint64_t cellHttpSetRecvTimeOut(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  return set_timeout(r3, r4, timeout_kind::recv);
}
TW_HLE_MAIN(cellHttpSetRecvTimeOut, cellHttpSetRecvTimeOut);

uint64_t cellHttpSetRequestContentLength(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
  if (!g_init) return err(kNotInit);
  http_transaction* t = trans_of(r3);
  if (!t) return err(kBadId);
  // Takes effect at the next cellHttpSendRequest, and only if that call passes a body size of 0.
  t->request_length = r4;
  t->request_length_set = 1;
  std::printf("[cellHttp] SetRequestContentLength(trans=%u, %llu)\n", uint32_t(r3), (unsigned long long)r4);
  return 0;
}
TW_HLE_MAIN(cellHttpSetRequestContentLength, cellHttpSetRequestContentLength);

uint64_t cellHttpAddRequestHeader(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  if (!g_init) return err(kNotInit);
  http_transaction* t = trans_of(r3);
  if (!t) return err(kBadId);
  if (!out_ok(r4, 1) || !out_ok(r5, 1)) return err(kNullArg);
  // At most 16 headers per transaction. They are kept across sends and cannot be removed singly,
  // so a header added before a resend joins the earlier ones.
  if (t->headers.size() >= 16) {
    std::printf("[cellHttp] AddRequestHeader - too many custom headers\n");
    return err(kTooMany);
  }
  // The name is cut at 127 characters and the value at 511. Line breaks are accepted here and make
  // cellHttpSendRequest fail later.
  t->headers.push_back({text(uint32_t(r4), 127), text(uint32_t(r5), 511)});
  std::printf("[cellHttp] AddRequestHeader(trans=%u, '%s: %s')\n", uint32_t(r3), t->headers.back().name.c_str(),
              t->headers.back().value.c_str());
  return 0;
}
TW_HLE_MAIN(cellHttpAddRequestHeader, cellHttpAddRequestHeader);

uint64_t cellHttpAbortTransaction(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  if (!g_init) return err(kNotInit);
  http_transaction* t = trans_of(r3);
  if (!t) return err(kBadId);
  std::printf("[cellHttp] AbortTransaction(trans=%u)\n", uint32_t(r3));
  // The flag outlives the reset below. Later sends and receives return kAborted, while destroying
  // the transaction still works.
  t->aborted = 1;
  http_reset_connection(*t);
  return 0;
}
TW_HLE_MAIN(cellHttpAbortTransaction, cellHttpAbortTransaction);

// ---- cellHttps: no certificate handle ever exists ----
uint64_t cellHttpsInit(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellHttps] Init(caCertNum=%u)\n", uint32_t(r3));
  // This state is separate from g_init: cellHttps can be started and ended without cellHttp, and
  // no request path looks at it.
  if (g_https_init) return err(kHttpsAlreadyInit);
  g_https_init = true;
  return 0;
}
TW_HLE_MAIN(cellHttpsInit, cellHttpsInit);

uint64_t cellHttpsEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellHttps] End()\n");
  if (!g_https_init) return err(kHttpsNotInit);
  g_https_init = false;
  return 0;
}
TW_HLE_MAIN(cellHttpsEnd, cellHttpsEnd);

// Like the four calls after it, this logs its arguments and fails for any handle, whether or not
// cellHttpsInit has run. No certificate setting is stored.
uint64_t cellHttpsSetCACert(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
  std::printf("[cellHttps] SetCACert(handle=%u, size=%u, type=%u)\n", uint32_t(r3), uint32_t(r4), uint32_t(r5));
  return err(kHttpsNoHandle);
}
TW_HLE_MAIN(cellHttpsSetCACert, cellHttpsSetCACert);
uint64_t cellHttpsSetClientCert(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  std::printf("[cellHttps] SetClientCert(handle=%u)\n", uint32_t(r3));
  return err(kHttpsNoHandle);
}
TW_HLE_MAIN(cellHttpsSetClientCert, cellHttpsSetClientCert);
uint64_t cellHttpsClearCerts(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellHttps] ClearCerts(handle=%u)\n", uint32_t(r3));
  return err(kHttpsNoHandle);
}
TW_HLE_MAIN(cellHttpsClearCerts, cellHttpsClearCerts);
uint64_t cellHttpsSetVerifyLevel(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  std::printf("[cellHttps] SetVerifyLevel(handle=%u, peer=%u, host=%u)\n", uint32_t(r3), uint32_t(r4), uint32_t(r5));
  return err(kHttpsNoHandle);
}
TW_HLE_MAIN(cellHttpsSetVerifyLevel, cellHttpsSetVerifyLevel);
uint64_t cellHttpsGetCertInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellHttps] GetCertInfo(handle=%u)\n", uint32_t(r3));
  return err(kHttpsNoHandle);
}
TW_HLE_MAIN(cellHttpsGetCertInfo, cellHttpsGetCertInfo);
