// The online relay client: settings and online identity, the one TCP connection to
// the relay server (login, framing, replies, keep-alive, loss), relayed streams,
// and the peer-to-peer routes with the pump that drains the connection. Called
// by the socket library and the network-platform libraries from any guest thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// One received frame. seq is 0 when the frame carries none; payload always has at
// least one byte allocated. The empty message (type 0, length 0) completes pending
// requests when the connection is lost.
struct ubra_message {
  uint8_t type = 0;
  uint32_t seq = 0;
  uint8_t* payload = nullptr;
  uint32_t length = 0;
};
void ubra_message_free(ubra_message* m);

using ubra_reply_fn = void (*)(void* context, const ubra_message* reply);
using ubra_room_fn = void (*)(const ubra_message* push);
using ubra_tick_fn = void (*)();
// Sends one UDP datagram from the game's P2P socket; addr in network order.
using ubra_datagram_sender = int (*)(const void* bytes, uint32_t length, const uint32_t* addr, uint16_t port);
// Hands a relayed stream (a connected host socket) to the game's listening P2P socket.
using ubra_stream_acceptor = void (*)(int host_socket, const uint32_t* addr, uint16_t port);

constexpr uint16_t kUbraDefaultPort = 36100;
constexpr uint16_t kUbraDefaultP2pPort = 3658;
constexpr uint32_t kUbraMaxPayload = 65531;
constexpr int kUbraPendingSlots = 64;
constexpr int kUbraPeerRows = 8;

// Settings and identity.
bool ubra_settings_online();
const char* ubra_online_id_or_null();
const char* ubra_online_id();  // never null: the id, else the fake user name
// The same copied whole under the name's lock: a reader never sees a half-changed
// fake user name.
void ubra_online_id_copy(char out[17]);
void ubra_set_fake_username(const char* name);
int ubra_p2p_port();

// The connection.
bool ubra_is_connected();
int ubra_ensure_connected(const char* communication_id);
uint32_t ubra_request(uint8_t type, const void* payload, uint32_t length, ubra_reply_fn callback, void* context);
void ubra_set_room_handler(ubra_room_fn handler);
void ubra_set_tick(ubra_tick_fn tick);
uint32_t ubra_login_failure();
bool ubra_relay_offered();
// The server's address and port as connected; false when not connected.
bool ubra_server_address(uint32_t* addr, uint16_t* port);
// Relayed streams over a second connection: a connected host socket, or -1.
int ubra_stream_request(uint32_t target_user, uint16_t target_port, uint32_t limit_ms);
// deadline_ms (net clock, 0 = none) caps the whole call, connect included; cancel
// (may be null) ends the wait for the relay's answer early.
int ubra_stream_accept(uint32_t stream_number, uint32_t limit_ms, uint64_t deadline_ms = 0,
                       const std::atomic<bool>* cancel = nullptr);

// Peer-to-peer routes and the pump.
void ubra_set_datagram_sender(ubra_datagram_sender sender);
void ubra_set_stream_acceptor(ubra_stream_acceptor acceptor);
void ubra_peer_add(uint32_t user_id, const uint32_t* addr, uint16_t port);
// 0: the game gets the datagram (possibly rewritten in place), 1: the relay consumed it.
int ubra_filter_datagram(uint8_t* buf, uint32_t* length, uint32_t* addr, uint16_t* port);
// 1: sent through the relay, 0: the caller sends it directly.
int ubra_send_relayed(const void* bytes, uint32_t length, const uint32_t* addr, uint16_t port);
// A connected socket, -1 when the relayed stream failed, -2 to connect directly.
int ubra_open_stream(const uint32_t* addr, uint16_t port);
// One pump hands on at most kUbraPumpBatch messages; the rest waits for the next
// pump. Offered streams are taken on a worker thread, so that no pump waits on a
// peer: at most kUbraOffersInFlight at a time (an offer past them fails at once),
// each outcome printed and its stream handed on by a later pump.
constexpr int kUbraPumpBatch = 64;
constexpr int kUbraOffersInFlight = 4;
void ubra_relay_pump();

// UDP datagrams with the server and peers (magic "UBRA", then the kind).
constexpr uint32_t kUbraHelloSize = 17, kUbraProbeSize = 9, kUbraDataHeader = 17;
void ubra_build_hello(uint8_t out[kUbraHelloSize], uint32_t user_id, uint32_t connection_id, uint32_t local_addr);
void ubra_build_probe(uint8_t out[kUbraProbeSize], uint32_t user_id);
bool ubra_is_datagram(const uint8_t* buf, uint32_t length);
bool ubra_parse_seen_at(const uint8_t* buf, uint32_t length, uint32_t* addr, uint16_t* port);
// out holds kUbraDataHeader + n bytes.
void ubra_wrap_data(uint8_t* out, uint32_t user_id, uint32_t connection_id, uint32_t target, const void* data,
                    uint32_t n);
// An incoming data datagram: sender and the offset and size of the game's bytes.
bool ubra_unwrap_data(const uint8_t* buf, uint32_t length, uint32_t* sender, uint32_t* offset, uint32_t* n);

// Tests: the sequence number the next frame counts on from.
void ubra_test_set_last_sequence(uint32_t seq);
// Tests: the receive buffer's capacity (0 when not connected).
size_t ubra_test_receive_capacity();
// Tests: back to before the first connection attempt (the connection closed, the
// pending requests and the peers forgotten), so that one process may connect again.
void ubra_test_reset();
