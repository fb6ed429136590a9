// The relay client's connection: identity, connect and login, framing, requests,
// keep-alive and the stream connections.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/report.h"
#include "host/net.h"
#include "net/net_clock.h"
#include "net/ubra.h"
#include "net/ubra_state.h"

std::mutex ubra_lock;
ubra_client* ubra_current = nullptr;
ubra_pending ubra_pending_table[kUbraPendingSlots];
ubra_peer ubra_peers[kUbraPeerRows];
std::atomic<ubra_room_fn> ubra_room_handler{nullptr};
std::atomic<ubra_tick_fn> ubra_tick{nullptr};

namespace {

// One deadline for the whole connection attempt, counted from its start: every
// connect and the login share it, so the login waits what remains of it.
constexpr uint32_t kAttemptLimitMs = 5000;
constexpr uint32_t kConnectLimitMs = 5000;
// The receive buffer holds at most one largest frame (header and 65535 bytes): the
// rest of a flood stays in the socket and TCP holds the relay back.
constexpr size_t kFrameMax = 3 + 65535;
// Messages the login wait lets queue before it stops reading.
constexpr size_t kLoginQueueMax = 1024;
// A relay that accepts no byte for this long is taken for dead: waiting without
// limit under ubra_lock would freeze every thread that pumps.
constexpr uint64_t kSendStallMs = 10000;

bool attempted = false;  // under ubra_lock
uint32_t own_user_id = 0;
std::atomic<uint32_t> login_failure{0};

// Identity: configured once, read without a lock afterwards.
std::once_flag id_once;
char online_id[17];
bool id_configured = false;
std::mutex fake_lock;
char fake_username[17] = "PS3Player";


// Letters, digits, '_' and '-' of text, at most 16; valid when at least 3 and the
// first is a letter.
bool filter_id(const char* text, char out[17]) {
  size_t n = 0;
  for (const char* p = text; *p && n < 16; p++) {
    unsigned char ch = static_cast<unsigned char>(*p);
    if (std::isalnum(ch) || ch == '_' || ch == '-') out[n++] = char(ch);
  }
  out[n] = 0;
  return n >= 3 && std::isalpha(static_cast<unsigned char>(out[0]));
}

void configure() {
  const char* env = env_now("PS3_NP_ONLINE_ID");
  bool online = ubra_settings_online();
  if (env && *env) {
    if (filter_id(env, online_id)) {
      id_configured = true;
      std::printf("[ubra] player \"%s\"%s\n", online_id, online ? "" : " (offline)");
      return;
    }
    std::fprintf(stderr,
                 "[ubra] \"%s\" is not a valid online ID (3-16 letters, digits, - or _, starting with a letter)\n",
                 env);
  }
  if (!online) return;
  const char* user = env_now("USERNAME");
  if (!user || !filter_id(user, online_id)) std::strcpy(online_id, "PS3Player");
  id_configured = true;
  std::printf("[ubra] player \"%s\"\n", online_id);
}

void message_push(ubra_client* c, uint8_t type, uint32_t seq, const uint8_t* body, uint32_t n) {
  ubra_message m;
  m.type = type;
  m.seq = seq;
  m.length = n;
  m.payload = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!m.payload) return;
  if (n) std::memcpy(m.payload, body, n);
  c->queue.push_back(m);
}

// Every byte out, waiting for writability while the relay takes nothing.
bool send_all(ubra_client* c, const uint8_t* p, size_t n) {
  uint64_t progress = net_tick_ms();
  while (n) {
    int64_t r = host_net_send(c->sock, p, n);
    if (r > 0) {
      p += r;
      n -= size_t(r);
      progress = net_tick_ms();
      continue;
    }
    if (r == -kNetEagain || r == -kNetEintr) {
      if (net_tick_ms() - progress >= kSendStallMs) break;
      host_net_wait(c->sock, kHostPollOut, 100);
      continue;
    }
    break;
  }
  if (n) c->dead = true;
  return n == 0;
}

uint32_t ubra_send(ubra_client* c, uint8_t type, const void* payload, uint32_t length) {
  if (length > kUbraMaxPayload || c->dead) return 0;
  uint32_t seq = c->last_seq + 1;
  if (seq == 0) seq = 1;
  c->last_seq = seq;
  uint8_t hdr[7];
  hdr[0] = type;
  put_be16(hdr + 1, uint16_t(length + 4));
  put_be32(hdr + 3, seq);
  if (!send_all(c, hdr, sizeof hdr)) return 0;
  c->last_send_s = net_seconds();
  if (length && !send_all(c, static_cast<const uint8_t*>(payload), length)) return 0;
  c->last_send_s = net_seconds();
  return seq;
}

// Reads nothing while queue_limit messages or more wait; otherwise fills the free
// space of the buffer once and splits it.
void ubra_receive(ubra_client* c, size_t queue_limit) {
  if (c->queue.size() >= queue_limit) return;
  for (;;) {
    if (c->buf.size() - c->filled <= 4095 && c->buf.size() < kFrameMax)
      c->buf.resize(std::min(kFrameMax, c->buf.empty() ? size_t(8192) : c->buf.size() * 2));
    if (c->filled == c->buf.size()) break;  // whole frames are held: split them first
    int64_t r = host_net_recv(c->sock, c->buf.data() + c->filled, c->buf.size() - c->filled, 0);
    if (r > 0) {
      c->filled += size_t(r);
      continue;
    }
    if (r == -kNetEagain || r == -kNetEintr) break;
    c->dead = true;
    break;
  }
  size_t at = 0;
  while (c->filled - at >= 3) {
    const uint8_t* f = c->buf.data() + at;
    uint32_t len = uint32_t(f[1]) << 8 | f[2];
    if (c->filled - at < 3 + size_t(len)) break;
    if ((f[0] >> 4) != 0xA && len >= 4) message_push(c, f[0], get_be32(f + 3), f + 7, len - 4);
    else message_push(c, f[0], 0, f + 3, len);
    at += 3 + len;
  }
  if (at) {
    std::memmove(c->buf.data(), c->buf.data() + at, c->filled - at);
    c->filled -= at;
  }
}

// 1 with the reply, 0 once the deadline (net clock) has passed, -1 when sending
// failed or the connection died.
int ubra_request_wait(ubra_client* c, uint8_t type, const void* payload, uint32_t length, uint64_t deadline,
                      ubra_message* out) {
  uint32_t seq = ubra_send(c, type, payload, length);
  if (!seq) return -1;
  for (;;) {
    if (!c->dead) ubra_receive(c, kLoginQueueMax);
    for (auto it = c->queue.begin(); it != c->queue.end(); ++it)
      if (it->seq == seq) {
        *out = *it;
        c->queue.erase(it);
        return 1;
      }
    if (c->dead) return -1;
    if (net_tick_ms() >= deadline) return 0;
    host_net_wait(c->sock, kHostPollIn, 10);
  }
}

void client_free(ubra_client* c) {
  host_net_close(c->sock);
  for (ubra_message& m : c->queue) ubra_message_free(&m);
  delete c;
}

ubra_client* ubra_connect(const char* host, uint16_t port, const char* comm_id, const char* id, uint16_t p2p_port,
                          uint32_t* seen_addr) {
  uint64_t deadline = net_tick_ms() + kAttemptLimitMs;
  uint32_t addrs[16];
  int n = host_net_resolve(host, port, 1, addrs, 16);
  int s = kHostSockNone;
  for (int i = 0; i < n && s < 0; i++) {
    uint64_t now = net_tick_ms();
    if (now >= deadline) break;
    s = host_net_socket(1, 0);
    if (s < 0) continue;
    if (host_net_connect_limit(s, addrs[i], port, uint32_t(deadline - now)) != 0) {
      host_net_close(s);
      s = kHostSockNone;
    }
  }
  if (s < 0) return nullptr;
  host_net_set_option(s, host_net_opt::tcp_nodelay, 1);
  host_net_set_nonblocking(s, true);
  auto* c = new ubra_client;
  c->sock = s;
  host_net_peername(s, &c->server_addr, &c->server_port);
  host_net_sockname(s, &c->local_addr, nullptr);

  uint8_t login[30] = {};
  // Zero-padded and not terminated when they fill their fields.
  std::memcpy(login, comm_id, strnlen(comm_id, 12));
  std::memcpy(login + 12, id, strnlen(id, 16));
  put_be16(login + 28, p2p_port);
  login_failure.store(0);
  ubra_message reply;
  int r = ubra_request_wait(c, 1, login, sizeof login, deadline, &reply);
  if (r == 1) {
    if (reply.type == 0x8F && reply.length >= 4) login_failure.store(get_be32(reply.payload));
    if (reply.type == 0x81 && reply.length >= 8) {
      c->user_id = get_be32(reply.payload);
      std::memcpy(seen_addr, reply.payload + 4, 4);
      if (reply.length >= 12) c->connection_id = get_be32(reply.payload + 8);
      if (reply.length >= 13) c->relay_offered = (reply.payload[12] & 1) != 0;
      ubra_message_free(&reply);
      return c;
    }
    ubra_message_free(&reply);
  }
  client_free(c);
  return nullptr;
}

// Reads exactly n bytes of a blocking stream, waiting for each piece until the end
// (net clock) or the cancel flag; false on time-out, cancel, error or close.
bool stream_read(int s, uint8_t* p, size_t n, uint64_t end, const std::atomic<bool>* cancel) {
  while (n) {
    while (!host_net_wait(s, kHostPollIn, 10))
      if (net_tick_ms() >= end || (cancel && cancel->load(std::memory_order_relaxed))) return false;
    int64_t r = host_net_recv(s, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// One limit covers the reply's header and body together (a relay that stops after
// the header must not hold the caller for ever); deadline (net clock, 0 = none)
// caps the whole call, connect included; cancel (may be null) ends the wait for the
// reply early.
int ubra_stream_connect(uint8_t type, const uint8_t* payload, uint32_t length, uint32_t limit_ms,
                        uint64_t deadline, const std::atomic<bool>* cancel) {
  uint32_t addr;
  uint16_t port;
  if (!ubra_server_address(&addr, &port)) return -1;
  uint32_t connect_ms = kConnectLimitMs;
  if (deadline) {
    uint64_t now = net_tick_ms();
    if (now >= deadline) return -1;
    connect_ms = uint32_t(std::min<uint64_t>(connect_ms, deadline - now));
  }
  int s = host_net_socket(1, 0);
  if (s < 0) return -1;
  if (host_net_connect_limit(s, addr, port, connect_ms) != 0) {
    host_net_close(s);
    return -1;
  }
  host_net_set_option(s, host_net_opt::tcp_nodelay, 1);
  uint8_t frame[7 + 16];
  frame[0] = type;
  put_be16(frame + 1, uint16_t(length + 4));
  put_be32(frame + 3, 1);
  std::memcpy(frame + 7, payload, length);
  bool ok = host_net_send(s, frame, 7 + length) == int64_t(7 + length);
  uint64_t end = net_tick_ms() + limit_ms;
  if (deadline && deadline < end) end = deadline;
  uint8_t hdr[3];
  ok = ok && stream_read(s, hdr, 3, end, cancel);
  uint32_t left = ok ? (uint32_t(hdr[1]) << 8 | hdr[2]) : 0;
  while (ok && left) {
    uint8_t skip[16];
    uint32_t piece = left < 16 ? left : 16;
    ok = stream_read(s, skip, piece, end, cancel);
    left -= piece;
  }
  if (ok && hdr[0] == 0x96) return s;
  host_net_close(s);
  return -1;
}

}  // namespace

void ubra_message_free(ubra_message* m) {
  std::free(m->payload);
  m->payload = nullptr;
}

bool ubra_settings_online() { return env_now("PS3_NET_ONLINE") && env_now("UBRA_SERVER"); }

const char* ubra_online_id_or_null() {
  std::call_once(id_once, configure);
  return id_configured ? online_id : nullptr;
}

const char* ubra_online_id() {
  if (const char* id = ubra_online_id_or_null()) return id;
  std::lock_guard<std::mutex> lk(fake_lock);
  return fake_username;
}

void ubra_online_id_copy(char out[17]) {
  if (const char* id = ubra_online_id_or_null()) {
    std::snprintf(out, 17, "%s", id);
    return;
  }
  std::lock_guard<std::mutex> lk(fake_lock);
  std::memcpy(out, fake_username, 17);
}

void ubra_set_fake_username(const char* name) {
  std::lock_guard<std::mutex> lk(fake_lock);
  std::snprintf(fake_username, sizeof fake_username, "%s", name ? name : "");
}

// Bind and login must agree on the port: a value that is no port at all takes the
// default in both, said once.
int ubra_p2p_port() {
  const char* text = env_now("PS3_NET_P2P_PORT");
  if (!text) return kUbraDefaultP2pPort;
  uint32_t v = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9' && v <= 65535; p++) v = v * 10 + uint32_t(*p - '0');
  if (p != text && !*p && v >= 1 && v <= 65535) return int(v);
  static report_cap cap{1};
  if (cap.take())
    std::fprintf(stderr, "[ubra] PS3_NET_P2P_PORT \"%s\" is not a port from 1 to 65535; using %u\n", text,
                 unsigned(kUbraDefaultP2pPort));
  return kUbraDefaultP2pPort;
}

bool ubra_is_connected() {
  std::lock_guard<std::mutex> lk(ubra_lock);
  return ubra_current != nullptr;
}

uint32_t ubra_login_failure() { return login_failure.load(); }

bool ubra_relay_offered() {
  std::lock_guard<std::mutex> lk(ubra_lock);
  return ubra_current && ubra_current->relay_offered;
}

bool ubra_server_address(uint32_t* addr, uint16_t* port) {
  std::lock_guard<std::mutex> lk(ubra_lock);
  if (!ubra_current) return false;
  *addr = ubra_current->server_addr;
  *port = ubra_current->server_port;
  return true;
}

int ubra_ensure_connected(const char* communication_id) {
  if (!ubra_settings_online()) return -1;
  std::unique_lock<std::mutex> lk(ubra_lock);
  if (ubra_current || attempted) return ubra_current ? 0 : -1;
  attempted = true;
  char host[256];
  std::snprintf(host, sizeof host, "%s", env_now("UBRA_SERVER"));
  uint16_t port = kUbraDefaultPort;
  if (char* colon = std::strrchr(host, ':')) {
    *colon = 0;
    port = uint16_t(std::strtoul(colon + 1, nullptr, 10));
  }
  uint16_t p2p = uint16_t(ubra_p2p_port());
  const char* id = ubra_online_id();
  uint32_t seen = 0;
  ubra_current = ubra_connect(host, port, communication_id, id, p2p, &seen);
  own_user_id = ubra_current ? ubra_current->user_id : 0;
  bool ok = ubra_current != nullptr;
  uint32_t user = own_user_id;
  lk.unlock();
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&seen);
  if (ok)
    std::printf("[ubra] connected to %s:%u as \"%s\" (%s), user %u, seen from %u.%u.%u.%u, p2p port %u\n", host,
                unsigned(port), id, communication_id, user, b[0], b[1], b[2], b[3], unsigned(p2p));
  else if (login_failure.load() == 8)
    std::fprintf(stderr,
                 "[ubra] %s:%u: another player there is already \"%s\" -- pick another with PS3_NP_ONLINE_ID. NP "
                 "stays offline\n",
                 host, unsigned(port), id);
  else
    std::fprintf(stderr, "[ubra] could not reach %s:%u -- NP stays offline\n", host, unsigned(port));
  return ok ? 0 : -1;
}

uint32_t ubra_request(uint8_t type, const void* payload, uint32_t length, ubra_reply_fn callback, void* context) {
  std::lock_guard<std::mutex> lk(ubra_lock);
  if (!ubra_current) return 0;
  for (ubra_pending& p : ubra_pending_table) {
    if (p.seq) continue;
    uint32_t seq = ubra_send(ubra_current, type, payload, length);
    if (!seq) return 0;
    p = {seq, callback, context};
    return seq;
  }
  return 0;
}

void ubra_set_room_handler(ubra_room_fn handler) { ubra_room_handler.store(handler); }
void ubra_set_tick(ubra_tick_fn tick) { ubra_tick.store(tick); }

int ubra_poll(ubra_client* c, uint64_t now_ms, ubra_message* out) {
  // now_ms may predate a send made since it was read: compare without subtracting.
  if (!c->dead && now_ms / 1000 >= c->last_send_s + 20) ubra_send(c, 2, nullptr, 0);
  if (!c->dead) ubra_receive(c, 1);
  if (!c->queue.empty()) {
    *out = c->queue.front();
    c->queue.pop_front();
    return 1;
  }
  return c->dead ? -1 : 0;
}

void ubra_close(ubra_client* c) {
  c->dead = true;
  client_free(c);
}

int ubra_stream_request(uint32_t target_user, uint16_t target_port, uint32_t limit_ms) {
  uint8_t p[14];
  {
    std::lock_guard<std::mutex> lk(ubra_lock);
    if (!ubra_current) return -1;
    put_be32(p, ubra_current->user_id);
    put_be32(p + 4, ubra_current->connection_id);
  }
  put_be32(p + 8, target_user);
  put_be16(p + 12, target_port);
  return ubra_stream_connect(48, p, sizeof p, limit_ms, 0, nullptr);
}

int ubra_stream_accept(uint32_t stream_number, uint32_t limit_ms, uint64_t deadline_ms,
                       const std::atomic<bool>* cancel) {
  uint8_t p[12];
  {
    std::lock_guard<std::mutex> lk(ubra_lock);
    if (!ubra_current) return -1;
    put_be32(p, ubra_current->user_id);
    put_be32(p + 4, ubra_current->connection_id);
  }
  put_be32(p + 8, stream_number);
  return ubra_stream_connect(49, p, sizeof p, limit_ms, deadline_ms, cancel);
}

void ubra_test_set_last_sequence(uint32_t seq) {
  std::lock_guard<std::mutex> lk(ubra_lock);
  if (ubra_current) ubra_current->last_seq = seq;
}

size_t ubra_test_receive_capacity() {
  std::lock_guard<std::mutex> lk(ubra_lock);
  return ubra_current ? ubra_current->buf.size() : 0;
}

void ubra_test_reset() {
  std::lock_guard<std::mutex> lk(ubra_lock);
  if (ubra_current) ubra_close(ubra_current);
  ubra_current = nullptr;
  attempted = false;
  own_user_id = 0;
  login_failure.store(0);
  for (ubra_pending& p : ubra_pending_table) p = ubra_pending{};
  for (ubra_peer& p : ubra_peers) p = ubra_peer{};
  ubra_offers_forget();
}
