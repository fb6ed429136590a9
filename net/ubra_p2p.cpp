// Peer-to-peer routes through the relay: the UDP datagrams with the server and the
// peers, the peer table and its probes, relayed datagrams and streams, and the pump
// that drains the relay connection.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/net_clock.h"
#include "net/ubra.h"
#include "net/ubra_state.h"

namespace {

constexpr int kProbes = 5;
constexpr uint64_t kProbeGapMs = 200, kSilentMs = 3000, kHelloFastMs = 500, kHelloSlowMs = 20000;
constexpr uint32_t kStreamAcceptMs = kUbraOfferBudgetMs, kStreamOpenMs = 12000;

std::atomic<ubra_datagram_sender> datagram_sender{nullptr};
std::atomic<ubra_stream_acceptor> stream_acceptor{nullptr};
std::atomic<bool> hello_seen{false};
std::atomic<uint64_t> next_hello{0};


void put_magic(uint8_t* out, uint8_t kind) {
  std::memcpy(out, "UBRA", 4);
  out[4] = kind;
}

ubra_peer* peer_by_user(uint32_t user) {
  for (ubra_peer& p : ubra_peers)
    if (p.user_id && p.user_id == user) return &p;
  return nullptr;
}
ubra_peer* peer_free_row() {
  for (ubra_peer& p : ubra_peers)
    if (!p.user_id) return &p;
  return nullptr;
}
ubra_peer* peer_find(uint32_t addr, uint16_t port) {
  for (ubra_peer& p : ubra_peers)
    if (p.user_id && p.port == port && p.addr == addr) return &p;
  return nullptr;
}

void note_direct(uint32_t addr, uint16_t port, uint64_t now) {
  std::lock_guard<std::mutex> lk(ubra_lock);
  if (ubra_peer* p = peer_find(addr, port)) p->last_direct = now;
}

void print_addr_line(const char* fmt, uint32_t addr, uint16_t port, const char* tail) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
  std::printf(fmt, b[0], b[1], b[2], b[3], unsigned(port), tail);
}

// Step 3 of the pump: the hello to the server, then the probes of the peers.
void pump_datagrams(ubra_datagram_sender send, uint64_t now) {
  uint32_t user = 0, conn = 0, local = 0, server = 0;
  uint16_t server_port = 0;
  bool offered = false;
  {
    std::lock_guard<std::mutex> lk(ubra_lock);
    if (!ubra_current) return;
    user = ubra_current->user_id;
    conn = ubra_current->connection_id;
    local = ubra_current->local_addr;
    server = ubra_current->server_addr;
    server_port = ubra_current->server_port;
    offered = ubra_current->relay_offered;
  }
  if (now >= next_hello.load()) {
    uint8_t hello[kUbraHelloSize];
    ubra_build_hello(hello, user, conn, local);
    send(hello, sizeof hello, &server, server_port);
    next_hello.store(now + (hello_seen.load() ? kHelloSlowMs : kHelloFastMs));
  }
  std::lock_guard<std::mutex> lk(ubra_lock);
  for (ubra_peer& p : ubra_peers) {
    if (!p.user_id) continue;
    if (p.probes_left > 0 && now >= p.next_probe) {
      uint8_t probe[kUbraProbeSize];
      ubra_build_probe(probe, user);
      send(probe, sizeof probe, &p.addr, p.port);
      if (!p.first_probe) p.first_probe = now;
      p.probes_left--;
      p.next_probe = now + kProbeGapMs;
    }
    if (!p.datagrams_relayed && !p.last_direct && p.first_probe && now - p.first_probe > kSilentMs && offered) {
      p.datagrams_relayed = true;
      print_addr_line("[ubra] nothing direct from %u.%u.%u.%u:%u; its datagrams go through the relay\n%s", p.addr,
                      p.port, "");
    }
  }
}

bool is_stream_offer(const ubra_message& m) { return m.seq == 0 && m.type == 0xA6 && m.length >= 10; }

// offers_end: the end of this pump's time for stream offers (net clock).
void handle_stream_offer(const ubra_message& m, uint64_t offers_end) {
  uint32_t stream = get_be32(m.payload), caller = get_be32(m.payload + 4);
  uint32_t addr = 0;
  uint16_t port = 0;
  bool connected;
  {
    std::lock_guard<std::mutex> lk(ubra_lock);
    if (ubra_peer* p = peer_by_user(caller)) {
      addr = p->addr;
      port = p->port;
    }
    connected = ubra_current != nullptr;
  }
  ubra_stream_acceptor accept = stream_acceptor.load();
  int s = -1;
  if (connected && accept) s = ubra_stream_accept(stream, kStreamAcceptMs, offers_end);
  std::printf("[ubra] stream from user %u through the relay: %s\n", caller, s >= 0 ? "open" : "failed");
  if (s >= 0) accept(s, &addr, port);
}

void handle_stream_route(const ubra_message& m) {
  uint32_t user = get_be32(m.payload + 8);
  bool relayed = (m.payload[12] & 1) != 0;
  {
    std::lock_guard<std::mutex> lk(ubra_lock);
    ubra_peer* p = peer_by_user(user);
    if (!p && (p = peer_free_row())) {
      *p = ubra_peer{};
      p->user_id = user;
    }
    if (p) p->streams_relayed = relayed;
  }
  if (relayed) std::printf("[ubra] streams to user %u go through the relay\n", user);
}

void handle_push(const ubra_message& m, uint64_t offers_end) {
  if (is_stream_offer(m)) return handle_stream_offer(m, offers_end);
  if (m.type == 0xA7 && m.length >= 13) return handle_stream_route(m);
  if (ubra_room_fn room = ubra_room_handler.load()) room(&m);
}

}  // namespace

void ubra_build_hello(uint8_t out[kUbraHelloSize], uint32_t user_id, uint32_t connection_id, uint32_t local_addr) {
  put_magic(out, 1);
  put_be32(out + 5, user_id);
  put_be32(out + 9, connection_id);
  std::memcpy(out + 13, &local_addr, 4);
}

void ubra_build_probe(uint8_t out[kUbraProbeSize], uint32_t user_id) {
  put_magic(out, 2);
  put_be32(out + 5, user_id);
}

bool ubra_is_datagram(const uint8_t* buf, uint32_t length) { return length >= 5 && std::memcmp(buf, "UBRA", 4) == 0; }

bool ubra_parse_seen_at(const uint8_t* buf, uint32_t length, uint32_t* addr, uint16_t* port) {
  if (!ubra_is_datagram(buf, length) || buf[4] != 0x81 || length < 11) return false;
  std::memcpy(addr, buf + 5, 4);
  *port = uint16_t(buf[9] << 8 | buf[10]);
  return true;
}

void ubra_wrap_data(uint8_t* out, uint32_t user_id, uint32_t connection_id, uint32_t target, const void* data,
                    uint32_t n) {
  put_magic(out, 3);
  put_be32(out + 5, user_id);
  put_be32(out + 9, connection_id);
  put_be32(out + 13, target);
  if (n) std::memmove(out + kUbraDataHeader, data, n);
}

bool ubra_unwrap_data(const uint8_t* buf, uint32_t length, uint32_t* sender, uint32_t* offset, uint32_t* n) {
  if (!ubra_is_datagram(buf, length) || buf[4] != 3 || length < 9) return false;
  *sender = get_be32(buf + 5);
  *offset = 9;
  *n = length - 9;
  return true;
}

void ubra_set_datagram_sender(ubra_datagram_sender sender) {
  datagram_sender.store(sender);
  hello_seen.store(false);
  next_hello.store(0);
}

void ubra_set_stream_acceptor(ubra_stream_acceptor acceptor) { stream_acceptor.store(acceptor); }

void ubra_peer_add(uint32_t user_id, const uint32_t* addr, uint16_t port) {
  if (!port || !user_id) return;
  std::lock_guard<std::mutex> lk(ubra_lock);
  if (ubra_current && user_id == ubra_current->user_id) return;
  ubra_peer* p = peer_by_user(user_id);
  bool same_user = p != nullptr;
  if (!p && !(p = peer_free_row())) return;
  if (same_user && p->addr == *addr && p->port == port) {
    if (p->probes_left <= 0) {
      p->probes_left = kProbes;
      p->next_probe = 0;
    }
    return;
  }
  bool streams = same_user && p->streams_relayed;
  *p = ubra_peer{};
  p->user_id = user_id;
  p->addr = *addr;
  p->port = port;
  p->streams_relayed = streams;
  p->probes_left = kProbes;
}

int ubra_filter_datagram(uint8_t* buf, uint32_t* length, uint32_t* addr, uint16_t* port) {
  uint64_t now = net_tick_ms();
  if (!ubra_is_datagram(buf, *length)) {
    note_direct(*addr, *port, now);
    return 0;
  }
  // Relayed data and seen-at reports count only from the relay server itself: from
  // anyone else they would let a stranger speak as a peer.
  uint32_t server = 0;
  uint16_t server_port = 0;
  bool from_server = ubra_server_address(&server, &server_port) && *addr == server && *port == server_port;
  uint32_t sender, offset, n;
  if (from_server && ubra_unwrap_data(buf, *length, &sender, &offset, &n)) {
    std::lock_guard<std::mutex> lk(ubra_lock);
    ubra_peer* p = peer_by_user(sender);
    if (!p) return 1;
    std::memmove(buf, buf + offset, n);
    *length = n;
    *addr = p->addr;
    *port = p->port;
    return 0;
  }
  uint32_t seen_addr;
  uint16_t seen_port;
  if (from_server && ubra_parse_seen_at(buf, *length, &seen_addr, &seen_port)) {
    if (!hello_seen.exchange(true)) {
      next_hello.store(now + kHelloSlowMs);
      print_addr_line("[ubra] P2P socket seen at %u.%u.%u.%u:%u\n%s", seen_addr, seen_port, "");
    }
    return 1;
  }
  note_direct(*addr, *port, now);
  return 1;
}

int ubra_send_relayed(const void* bytes, uint32_t length, const uint32_t* addr, uint16_t port) {
  uint32_t target, user, conn, server;
  uint16_t server_port;
  {
    std::lock_guard<std::mutex> lk(ubra_lock);
    ubra_peer* p = peer_find(*addr, port);
    if (!p || !p->datagrams_relayed) return 0;
    if (!ubra_current) return 0;
    target = p->user_id;
    user = ubra_current->user_id;
    conn = ubra_current->connection_id;
    server = ubra_current->server_addr;
    server_port = ubra_current->server_port;
  }
  ubra_datagram_sender send = datagram_sender.load();
  if (!send) return 0;
  uint8_t stack_buf[1536];
  uint8_t* out = stack_buf;
  if (length > sizeof stack_buf - kUbraDataHeader) {
    out = static_cast<uint8_t*>(std::malloc(size_t(length) + kUbraDataHeader));
    if (!out) return 0;
  }
  ubra_wrap_data(out, user, conn, target, bytes, length);
  send(out, length + kUbraDataHeader, &server, server_port);
  if (out != stack_buf) std::free(out);
  return 1;
}

int ubra_open_stream(const uint32_t* addr, uint16_t port) {
  uint32_t user;
  {
    std::lock_guard<std::mutex> lk(ubra_lock);
    ubra_peer* p = peer_find(*addr, port);
    if (!p || !p->streams_relayed || !ubra_current) return -2;
    user = p->user_id;
  }
  int s = ubra_stream_request(user, port, kStreamOpenMs);
  print_addr_line("[ubra] stream to %u.%u.%u.%u:%u through the relay: %s\n", *addr, port, s >= 0 ? "open" : "failed");
  return s;
}

void ubra_relay_pump() {
  if (ubra_tick_fn tick = ubra_tick.load()) tick();
  uint64_t now = net_tick_ms();
  ubra_datagram_sender send = datagram_sender.load();
  if (send) pump_datagrams(send, now);
  std::unique_lock<std::mutex> lk(ubra_lock);
  // A relay that keeps sending must not keep the pumping thread: a bounded batch
  // per pump, and one time budget for all stream offers of the pump.
  uint64_t offers_end = 0;
  for (int handed = 0; ubra_current && handed < kUbraPumpBatch; handed++) {
    ubra_message m;
    int r = ubra_poll(ubra_current, now, &m);
    if (r < 0) {
      std::fprintf(stderr, "[ubra] connection lost\n");
      ubra_close(ubra_current);
      ubra_current = nullptr;
      for (ubra_pending& p : ubra_pending_table) {
        if (!p.seq) continue;
        ubra_pending taken = p;
        p = ubra_pending{};
        lk.unlock();
        ubra_message empty;
        if (taken.callback) taken.callback(taken.context, &empty);
        lk.lock();
      }
      break;
    }
    if (r == 0) break;
    if (is_stream_offer(m)) {
      uint64_t t = net_tick_ms();
      if (!offers_end) {
        offers_end = t + kUbraOfferBudgetMs;
      } else if (t >= offers_end) {
        ubra_current->queue.push_front(m);  // first in line at the next pump
        break;
      }
    }
    ubra_pending taken;
    bool reply = m.seq != 0;
    if (reply)
      for (ubra_pending& p : ubra_pending_table)
        if (p.seq == m.seq) {
          taken = p;
          p = ubra_pending{};
          break;
        }
    lk.unlock();
    if (!reply) handle_push(m, offers_end);
    else if (taken.callback) taken.callback(taken.context, &m);
    ubra_message_free(&m);
    lk.lock();
  }
}
