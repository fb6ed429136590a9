// Peer-to-peer routes through the relay: the UDP datagrams with the server and the
// peers, the peer table and its probes, relayed datagrams and streams, and the pump
// that drains the relay connection.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/process_exit.h"
#include "host/net.h"
#include "host/sync.h"
#include "host/thread.h"
#include "net/net_clock.h"
#include "net/ubra.h"
#include "net/ubra_state.h"

namespace {

// Probes go out 200 ms apart, so the fifth leaves about 800 ms after the first. The 3000 ms
// silence limit counts from the first probe, which leaves the last one roughly 2200 ms to bring an
// answer.
constexpr int kProbes = 5;
constexpr uint64_t kProbeGapMs = 200, kSilentMs = 3000, kHelloFastMs = 500, kHelloSlowMs = 20000;
constexpr uint32_t kStreamAcceptMs = 5000, kStreamOpenMs = 12000;

std::atomic<ubra_datagram_sender> datagram_sender{nullptr};
std::atomic<ubra_stream_acceptor> stream_acceptor{nullptr};
// Set by the first seen-at report from the server. Until then the hello repeats every 500 ms,
// afterwards every 20 s.
std::atomic<bool> hello_seen{false};
std::atomic<uint64_t> next_hello{0};


void put_magic(uint8_t* out, uint8_t kind) {
  std::memcpy(out, "UBRA", 4);
  out[4] = kind;
}

// The caller holds ubra_lock and uses the row only while holding it, since the row can be given to
// another user afterwards. The first test keeps a lookup of user 0 from matching a free row.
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

// One datagram from the peer's address is enough: a nonzero last_direct keeps pump_datagrams from
// moving that peer's datagrams to the relay.
void note_direct(uint32_t addr, uint16_t port, uint64_t now) {
  std::lock_guard<std::mutex> lk(ubra_lock);
  if (ubra_peer* p = peer_find(addr, port)) p->last_direct = now;
}

// fmt must take five unsigned values and then a string. The address bytes are printed in memory
// order, so addr has to be in network order.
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
    // The connection's fields are copied out because the hello is sent without the lock, when
    // another thread may already have closed the record.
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
  // This lock stays held while the probes are sent, so the sender must not call anything that
  // takes ubra_lock: the mutex is not recursive.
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
    // A peer first probed at 10000 and never heard from directly switches on the first pump after
    // 13000, provided the server offered a relay. The flag stays set until the row is rebuilt.
    if (!p.datagrams_relayed && !p.last_direct && p.first_probe && now - p.first_probe > kSilentMs && offered) {
      p.datagrams_relayed = true;
      print_addr_line("[ubra] nothing direct from %u.%u.%u.%u:%u; its datagrams go through the relay\n%s", p.addr,
                      p.port, "");
    }
  }
}

// Offered streams are taken on a worker of their own: the pump runs on the game's
// threads, and a caller whose relay never answers would hold one for the whole
// limit of every offer. The table bounds what a relay can queue.
enum class offer_state : uint8_t { free, queued, accepting, done };
// A slot goes from free to queued, accepting, done and back to free. It owns a socket only in
// done, and sock is negative there if the accept failed.
struct stream_offer {
  offer_state state = offer_state::free;
  uint32_t gen = 0;    // changes whenever the slot is freed: a late result finds its offer gone
  uint64_t order = 0;  // arrival, so that outcomes come in the order of the offers
  uint32_t stream = 0, caller = 0, addr = 0;
  uint16_t port = 0;
  int sock = -1;
};
std::mutex offers_lock;
stream_offer offers[kUbraOffersInFlight];  // under offers_lock
uint64_t offers_arrived = 0;               // under offers_lock
bool offer_worker_started = false;         // under offers_lock
// Never destroyed: the worker waits on it while the process ends.
host_event& offers_wake = *new host_event;
process_exit_rest offer_worker_rest;
std::atomic<bool> offer_worker_stopping{false};
constexpr int kOfferRestWaitMs = 2 * kStreamAcceptMs;  // an accept's connect included

// The oldest slot in state s, or -1; under offers_lock.
int offer_oldest(offer_state s) {
  // Free slots all have order 0, and the strict comparison then keeps the lowest index.
  int at = -1;
  for (int i = 0; i < kUbraOffersInFlight; i++)
    if (offers[i].state == s && (at < 0 || offers[i].order < offers[at].order)) at = i;
  return at;
}

// The generation outlives the reset: a slot freed at 4 comes back as 5, so a result still carrying
// 4 no longer matches. The socket is not closed here; the caller has to have closed or taken it
// first.
void offer_free(stream_offer& o) {
  uint32_t gen = o.gen + 1;
  o = stream_offer{};
  o.gen = gen;
}

void offer_worker(void*) {
  for (;;) {
    if (offer_worker_rest.asked()) offer_worker_rest.rest();
    int i;
    uint32_t stream = 0, gen = 0;
    {
      std::lock_guard<std::mutex> lk(offers_lock);
      if ((i = offer_oldest(offer_state::queued)) >= 0) {
        // Leaving queued stops the slot from being picked twice, and as it is not free either,
        // offer_queue cannot reuse it during the accept. The stream and generation are copied
        // because the accept runs without the lock.
        offers[i].state = offer_state::accepting;
        stream = offers[i].stream;
        gen = offers[i].gen;
      }
    }
    if (i < 0) {
      offers_wake.wait();
      continue;
    }
    int s = ubra_stream_accept(stream, kStreamAcceptMs, net_tick_ms() + kStreamAcceptMs, &offer_worker_stopping);
    {
      std::lock_guard<std::mutex> lk(offers_lock);
      // ubra_offers_forget may have freed the slot during the accept. A failed accept is stored
      // too, so that its outcome still gets printed.
      if (offers[i].gen == gen && offers[i].state == offer_state::accepting) {
        offers[i].sock = s;
        offers[i].state = offer_state::done;
        // The slot owns the socket now. If the offer was gone, s keeps its value and the worker
        // closes the stream below.
        s = -1;
      }
    }
    if (s >= 0) host_net_close(s);
  }
}

// Both requests are made before the wake-up. Were the event set first, the worker could wake, find
// nothing to do and go back to waiting.
bool offer_worker_stop() {
  offer_worker_stopping.store(true);
  offer_worker_rest.ask();
  offers_wake.set();
  return offer_worker_rest.wait(kOfferRestWaitMs, "the stream offer worker");
}

// False when the offers in flight fill the table or no worker could start.
bool offer_queue(uint32_t stream, uint32_t caller, uint32_t addr, uint16_t port) {
  std::lock_guard<std::mutex> lk(offers_lock);
  int i = offer_oldest(offer_state::free);
  if (i < 0) return false;
  // The first offer starts the worker, under offers_lock so that two callers cannot start two. If
  // the start fails the flag stays false and the next offer tries again.
  if (!offer_worker_started) {
    host_thread* t = host_thread_start(offer_worker, nullptr, 256u << 10, "ubra offers");
    if (!t) return false;
    host_thread_detach(t);
    process_exit_stop_add(offer_worker_stop);
    offer_worker_started = true;
  }
  stream_offer& o = offers[i];
  o.state = offer_state::queued;
  o.order = ++offers_arrived;
  o.stream = stream;
  o.caller = caller;
  o.addr = addr;
  o.port = port;
  offers_wake.set();
  return true;
}

void print_offer_outcome(uint32_t caller, bool open) {
  std::printf("[ubra] stream from user %u through the relay: %s\n", caller, open ? "open" : "failed");
}

// The offers the worker has finished, oldest first: the line, and the stream to the
// acceptor, with no lock held (the acceptor may call back into the client).
void offers_hand_over() {
  // One entry per slot is enough: each pass frees a slot, and the worker cannot finish another
  // while offers_lock is held.
  stream_offer ready[kUbraOffersInFlight];
  int n = 0;
  {
    std::lock_guard<std::mutex> lk(offers_lock);
    for (int i; (i = offer_oldest(offer_state::done)) >= 0;) {
      ready[n++] = offers[i];
      offer_free(offers[i]);
    }
  }
  for (int k = 0; k < n; k++) {
    const stream_offer& o = ready[k];
    // Read again for each offer, as it can change between two of them. Without an acceptor the
    // stream is closed and reported as failed; with one, the socket passes to the acceptor and is
    // not closed here.
    ubra_stream_acceptor accept = stream_acceptor.load();
    if (o.sock >= 0 && !accept) host_net_close(o.sock);
    bool open = o.sock >= 0 && accept;
    print_offer_outcome(o.caller, open);
    if (open) accept(o.sock, &o.addr, o.port);
  }
}

bool is_stream_offer(const ubra_message& m) { return m.seq == 0 && m.type == 0xA6 && m.length >= 10; }

// An offer from a user without a peer row is still queued, with address and port 0. Failure to
// queue is printed at once, while a queued offer gets its line from offers_hand_over.
void handle_stream_offer(const ubra_message& m) {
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
  if (connected && stream_acceptor.load() && offer_queue(stream, caller, addr, port)) return;
  print_offer_outcome(caller, false);
}

// The user is read from payload bytes 8 to 11 and the route from bit 0 of byte 12. A user not yet
// in the table gets a row without an address, so the flag is already there when ubra_peer_add
// supplies one.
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

// Offers or routes too short for their handlers fall through to the room handler, like other
// pushes.
void handle_push(const ubra_message& m) {
  if (is_stream_offer(m)) return handle_stream_offer(m);
  if (m.type == 0xA7 && m.length >= 13) return handle_stream_route(m);
  if (ubra_room_fn room = ubra_room_handler.load()) room(&m);
}

}  // namespace

// Layout: magic in bytes 0 to 3, kind in 4, user in 5 to 8, connection in 9 to 12, local address
// in 13 to 16. The ids are written big-endian, the address as it lies in memory.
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

// The address is copied raw, while the port is assembled from big-endian bytes: 0x1F 0x90 gives
// 8080. The outputs are untouched when the result is false.
bool ubra_parse_seen_at(const uint8_t* buf, uint32_t length, uint32_t* addr, uint16_t* port) {
  if (!ubra_is_datagram(buf, length) || buf[4] != 0x81 || length < 11) return false;
  std::memcpy(addr, buf + 5, 4);
  *port = uint16_t(buf[9] << 8 | buf[10]);
  return true;
}

// out needs room for kUbraDataHeader + n bytes. The header is written before the data is moved, so
// data may overlap the payload area but not the header bytes.
void ubra_wrap_data(uint8_t* out, uint32_t user_id, uint32_t connection_id, uint32_t target, const void* data,
                    uint32_t n) {
  put_magic(out, 3);
  put_be32(out + 5, user_id);
  put_be32(out + 9, connection_id);
  put_be32(out + 13, target);
  if (n) std::memmove(out + kUbraDataHeader, data, n);
}

// Incoming data has a shorter header than ubra_wrap_data writes: the sender's id, then the payload
// from byte 9. A length of 29 gives n = 20, and a length of 9 an empty payload.
bool ubra_unwrap_data(const uint8_t* buf, uint32_t length, uint32_t* sender, uint32_t* offset, uint32_t* n) {
  if (!ubra_is_datagram(buf, length) || buf[4] != 3 || length < 9) return false;
  *sender = get_be32(buf + 5);
  *offset = 9;
  *n = length - 9;
  return true;
}

// The reset makes the next pump send a hello at once through the new sender, and at the fast rate
// until the server reports back.
void ubra_set_datagram_sender(ubra_datagram_sender sender) {
  datagram_sender.store(sender);
  hello_seen.store(false);
  next_hello.store(0);
}

void ubra_set_stream_acceptor(ubra_stream_acceptor acceptor) { stream_acceptor.store(acceptor); }

void ubra_offers_forget() {
  std::lock_guard<std::mutex> lk(offers_lock);
  for (stream_offer& o : offers) {
    if (o.state == offer_state::done && o.sock >= 0) host_net_close(o.sock);
    // Freeing an offer still being accepted moves its generation on, so the worker closes that
    // stream itself.
    if (o.state != offer_state::free) offer_free(o);
  }
}

void ubra_peer_add(uint32_t user_id, const uint32_t* addr, uint16_t port) {
  if (!port || !user_id) return;
  std::lock_guard<std::mutex> lk(ubra_lock);
  if (ubra_current && user_id == ubra_current->user_id) return;
  ubra_peer* p = peer_by_user(user_id);
  bool same_user = p != nullptr;
  if (!p && !(p = peer_free_row())) return;
  // A repeated add keeps the probe and route history, and starts a new round only once the last
  // one has run out.
  if (same_user && p->addr == *addr && p->port == port) {
    if (p->probes_left <= 0) {
      p->probes_left = kProbes;
      p->next_probe = 0;
    }
    return;
  }
  // At a new address the direct path is judged afresh, but the stream route belongs to the user
  // and is carried over.
  bool streams = same_user && p->streams_relayed;
  *p = ubra_peer{};
  p->user_id = user_id;
  p->addr = *addr;
  p->port = port;
  p->streams_relayed = streams;
  p->probes_left = kProbes;
}

// Returns 1 when the datagram was consumed here, 0 when the caller should treat it as ordinary
// data. Relayed data is unwrapped in place and given the peer's own address, so it reads as if it
// had come directly.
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
    // With no row for the sender there is no address to present the data under, so it is dropped.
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
    // Only the first report prints and pushes the next hello out to 20 s.
    if (!hello_seen.exchange(true)) {
      next_hello.store(now + kHelloSlowMs);
      print_addr_line("[ubra] P2P socket seen at %u.%u.%u.%u:%u\n%s", seen_addr, seen_port, "");
    }
    return 1;
  }
  // A peer's probe ends here: it proves the direct path but is not passed on as data.
  note_direct(*addr, *port, now);
  return 1;
}

// Returns 1 once the datagram is handed to the sender. It returns 0 if the peer is unknown or not
// relayed, or if the connection, sender or memory is lacking.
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

// -2 means that no relayed route applies and nothing was tried. Other results come from the
// request, which runs without the lock because it may take up to 12 s.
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
  offers_hand_over();
  uint64_t now = net_tick_ms();
  ubra_datagram_sender send = datagram_sender.load();
  if (send) pump_datagrams(send, now);
  std::unique_lock<std::mutex> lk(ubra_lock);
  // A relay that keeps sending must not keep the pumping thread: a bounded batch
  // per pump.
  for (int handed = 0; ubra_current && handed < kUbraPumpBatch; handed++) {
    ubra_message m;
    int r = ubra_poll(ubra_current, now, &m);
    if (r < 0) {
      std::fprintf(stderr, "[ubra] connection lost\n");
      ubra_close(ubra_current);
      // Cleared before the callbacks run, so they already find the client disconnected. Each
      // pending request is then answered once with an empty message.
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
    ubra_pending taken;
    bool reply = m.seq != 0;
    if (reply)
      for (ubra_pending& p : ubra_pending_table)
        if (p.seq == m.seq) {
          // The slot is emptied under the lock before the callback runs, so a reply is delivered
          // once and the callback can issue a new request. A reply matching no slot leaves
          // taken.callback null and is just freed.
          taken = p;
          p = ubra_pending{};
          break;
        }
    lk.unlock();
    if (!reply) handle_push(m);
    else if (taken.callback) taken.callback(taken.context, &m);
    // The message is freed as soon as the handler returns, so handlers must copy whatever they
    // keep.
    ubra_message_free(&m);
    lk.lock();
  }
}
